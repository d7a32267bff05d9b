// The stack's generic part of the platform manager: the application event
// handlers and the common start of the stack's layers.
#pragma once

#include <lib/core/CHIPError.h>
#include <platform/PlatformManager.h>

#include <cstdint>

namespace chip::DeviceLayer::Internal {

struct AppEventHandler {
    AppEventHandler* Next;
    EventHandlerFunct Handler;
    intptr_t Arg;
};

// The steps of the common start, in order.
enum class StackStartStep : uint8_t { Entropy, SystemLayer, ConfigurationManager, UDP, ConnectivityManager };

template<class ImplClass>
class GenericPlatformManagerImpl {
protected:
    AppEventHandler* mAppEventHandlerList = nullptr;
    bool mMsgLayerWasActive = false;

    // Entropy, the system layer, the configuration manager, the UDP endpoint
    // manager and the connectivity manager, each failure logged.
    CHIP_ERROR _InitChipStack();
};

// Runs the common start; defined where the device's managers are known.
CHIP_ERROR GenericInitChipStack(bool& msgLayerWasActive);

template<class ImplClass>
CHIP_ERROR GenericPlatformManagerImpl<ImplClass>::_InitChipStack() {
    return GenericInitChipStack(mMsgLayerWasActive);
}

namespace Test {
// Makes the next common start fail at `step` with `error` (the steps that
// the device cannot be made to fail otherwise).
void FailStackStartStep(StackStartStep step, CHIP_ERROR error);
} // namespace Test

} // namespace chip::DeviceLayer::Internal
