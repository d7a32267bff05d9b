// The device's platform manager.
#pragma once

#include <platform/PlatformManager.h>
#include <platform/zyn/GenericPlatformManagerImpl_Mivo.h>
#include <system/SystemLayer.h>

struct MivoMutex;

namespace chip::DeviceLayer {

class PlatformManagerImpl final : public PlatformManager,
                                  public Internal::GenericPlatformManagerImpl_Mivo<PlatformManagerImpl> {
    friend PlatformManager;
    friend Internal::GenericPlatformManagerImpl_Mivo<PlatformManagerImpl>;
    friend PlatformManagerImpl& PlatformMgrImpl();
    friend PlatformManager& PlatformMgr();
    friend struct Internal::PlatformManagerTestAccess;

public:
    // The stack start: storage, real-time clock, random source, the generic
    // start, then the operational-hours timer.
    CHIP_ERROR _InitChipStack();

    static void UpdateOperationalHours(System::Layer* systemLayer, void* appState);

    static PlatformManagerImpl sInstance;

private:
    constexpr PlatformManagerImpl() = default;
};

// Serialises the crypto layer's random source.
extern MivoMutex* rngMutexHandle;
int uECC_RNG_Function(uint8_t* dest, unsigned size);

} // namespace chip::DeviceLayer
