// The pool of UDP endpoints on the IP stack.
#pragma once

#include <lib/core/CHIPError.h>
#include <system/SystemLayer.h>

#include <cstddef>

namespace chip::Inet {

class UDPEndPointImplLwIP;

class UDPEndPointManager {
public:
    // Once; a second Init without Shutdown is CHIP_ERROR_INCORRECT_STATE.
    CHIP_ERROR Init(System::Layer& systemLayer);
    void Shutdown();
    System::Layer* SystemLayer() const { return mSystemLayer; }
    bool IsInitialized() const { return mLayerState.IsInitialized(); }

private:
    ObjectLifeCycle mLayerState;
    System::Layer* mSystemLayer = nullptr;
};

template<class EndPointImpl, size_t N = 64>
class EndPointManagerImplPool : public UDPEndPointManager {
public:
    static constexpr size_t kCapacity = N;
};

// The one pool of the stack's UDP endpoints, built on first use.
UDPEndPointManager& UDPEndPointManagerPool();

} // namespace chip::Inet
