// The stack's timer service: 32 timers in one sorted list, one platform timer
// armed for the earliest.
#pragma once

#include <system/SystemLayer.h>

namespace chip::System {

class LayerImplMivo final : public Layer {
public:
    static constexpr size_t kTimerPoolSize = 32;

    constexpr LayerImplMivo() = default;
    ~LayerImplMivo() override = default;

    CHIP_ERROR Init() override;
    void Shutdown() override;
    bool IsInitialized() const override { return mLayerState.IsInitialized(); }
    CHIP_ERROR StartTimer(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) override;
    CHIP_ERROR ExtendTimerTo(Clock::Timeout delay, TimerCompleteCallback onComplete, void* appState) override;
    bool IsTimerActive(TimerCompleteCallback onComplete, void* appState) override;
    Clock::Timeout GetRemainingTime(TimerCompleteCallback onComplete, void* appState) override;
    void CancelTimer(TimerCompleteCallback onComplete, void* appState) override;
    CHIP_ERROR ScheduleWork(TimerCompleteCallback onComplete, void* appState) override;

    // Called by the event loop when the chip timer expired.
    CHIP_ERROR HandlePlatformTimer();
    CHIP_ERROR StartPlatformTimer(Clock::Timeout delay);

private:
    TimerPool<kTimerPoolSize> mTimerPool;
    TimerList mTimerList;
    bool mHandlingTimerComplete = false;
    ObjectLifeCycle mLayerState;
};

} // namespace chip::System

namespace chip::DeviceLayer {
System::LayerImplMivo& SystemLayerImpl();
} // namespace chip::DeviceLayer
