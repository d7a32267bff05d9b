// The device layer's platform manager front: every call is passed on to the
// device's PlatformManagerImpl.
#pragma once

#include <lib/core/CHIPError.h>
#include <platform/CHIPDeviceEvent.h>

#include <cstdint>

namespace chip::DeviceLayer {

class PlatformManagerImpl;

using EventHandlerFunct = void (*)(const ChipDeviceEvent* event, intptr_t arg);

class PlatformManagerDelegate {
public:
    virtual ~PlatformManagerDelegate() = default;
    virtual void OnStartup(uint32_t softwareVersion) { (void)softwareVersion; }
    virtual void OnShutDown() {}
};

class PlatformManager {
public:
    CHIP_ERROR InitChipStack();
    CHIP_ERROR AddEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    void RemoveEventHandler(EventHandlerFunct handler, intptr_t arg = 0);
    void SetDelegate(PlatformManagerDelegate* delegate) { mDelegate = delegate; }
    PlatformManagerDelegate* GetDelegate() const { return mDelegate; }
    CHIP_ERROR ScheduleWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    CHIP_ERROR ScheduleBackgroundWork(AsyncWorkFunct workFunct, intptr_t arg = 0);
    void RunEventLoop();
    void LockChipStack();
    void UnlockChipStack();
    bool IsChipStackLockedByCurrentThread() const;
    CHIP_ERROR PostEvent(const ChipDeviceEvent* event);
    CHIP_ERROR PostBackgroundEvent(const ChipDeviceEvent* event);
    void DispatchEvent(const ChipDeviceEvent* event);
    CHIP_ERROR StartChipTimer(uint32_t durationMs);
    void HandleServerStarted();
    bool IsInitialized() const { return mInitialized; }

protected:
    PlatformManager() = default;

    bool mInitialized = false;
    PlatformManagerDelegate* mDelegate = nullptr;

private:
    PlatformManagerImpl* Impl();
    const PlatformManagerImpl* Impl() const;
};

PlatformManager& PlatformMgr();
PlatformManagerImpl& PlatformMgrImpl();

namespace Internal {
// Seeds the stack's own random source from the crypto layer.
CHIP_ERROR InitEntropy();
} // namespace Internal

} // namespace chip::DeviceLayer

namespace chip::Platform::Internal {
// Logs "Chip stack locking error at '<file>:<line>'. Code is unsafe/racy" and
// stops the system unless the calling thread holds the stack lock.
void AssertChipStackLockedByCurrentThread(const char* file, int line);
} // namespace chip::Platform::Internal
