// The platform manager on the core runtime: the stack lock, the event queue,
// the event loop and its single chip timer.
#pragma once

#include <platform/internal/GenericPlatformManagerImpl.h>

#include <FreeRTOS.h>
#include <task.h>

#include <atomic>
#include <cstdint>

struct MivoThread;
struct MivoMutex;
struct MivoMessageQueue;

namespace chip::DeviceLayer::Internal {

template<class ImplClass>
class GenericPlatformManagerImpl_Mivo : public GenericPlatformManagerImpl<ImplClass> {
protected:
    TimeOut_t mNextTimerBaseTime{};
    uint32_t mNextTimerDurationTicks = 0;
    bool mChipTimerActive = false;
    MivoThread* mEventLoopTask = nullptr;
    MivoMutex* mChipStackLock = nullptr;
    MivoMessageQueue* mChipEventQueue = nullptr;
    std::atomic<bool> mShouldRunEventLoop{false};

    CHIP_ERROR _InitChipStack();
    void _LockChipStack();
    void _UnlockChipStack();
    bool _IsChipStackLockedByCurrentThread() const;
    CHIP_ERROR _PostEvent(const ChipDeviceEvent* event);
    CHIP_ERROR _PostBackgroundEvent(const ChipDeviceEvent* event);
    CHIP_ERROR _ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg);
    CHIP_ERROR _ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg);
    void _RunEventLoop();
    CHIP_ERROR _StartChipTimer(uint32_t durationMs);
    CHIP_ERROR _AddEventHandler(EventHandlerFunct handler, intptr_t arg);
    void _RemoveEventHandler(EventHandlerFunct handler, intptr_t arg);
    void _HandleServerStarted();
    void _DispatchEvent(const ChipDeviceEvent* event);

private:
    ImplClass* Impl() { return static_cast<ImplClass*>(this); }
    void DispatchToAppHandlers(const ChipDeviceEvent* event);

    // Handlers removed while they are being called are unlinked at the end
    // of the pass, so the pass never follows a freed node.
    int mDispatchDepth = 0;
    bool mRemovalDeferred = false;

    friend struct PlatformManagerTestAccess;
};

// Test builds reach the loop's run flag through this (defined by tests only).
struct PlatformManagerTestAccess;

} // namespace chip::DeviceLayer::Internal
