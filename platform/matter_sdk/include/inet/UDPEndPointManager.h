// The pool of UDP endpoints on the IP stack.
#pragma once

#include <inet/UDPEndPoint.h>
#include <lib/core/CHIPError.h>
#include <system/SystemLayer.h>

#include <cstddef>

namespace chip::Inet {

class UDPEndPointManager {
public:
    // Once; a second Init without Shutdown is CHIP_ERROR_INCORRECT_STATE.
    CHIP_ERROR Init(System::Layer& systemLayer);
    void Shutdown();
    System::Layer* SystemLayer() const { return mSystemLayer; }
    bool IsInitialized() const { return mLayerState.IsInitialized(); }
    // An endpoint from the pool; CHIP_ERROR_ENDPOINT_POOL_FULL when none is
    // left, CHIP_ERROR_INCORRECT_STATE before Init.
    CHIP_ERROR NewEndPoint(UDPEndPoint** retEndPoint);
    size_t EndPointsInUse() const;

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
