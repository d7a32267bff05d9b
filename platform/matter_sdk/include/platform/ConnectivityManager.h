// The device layer's connectivity manager front and the generic parts the
// device's class is built on.
#pragma once

#include <inet/UDPEndPointManager.h>
#include <lib/core/CHIPError.h>
#include <platform/CHIPDeviceEvent.h>

namespace chip::DeviceLayer {

class ConnectivityManagerImpl;

class ConnectivityManager {
public:
    CHIP_ERROR Init();
    void OnPlatformEvent(const ChipDeviceEvent* event);
    Inet::UDPEndPointManager& UDPEndPointManager();

protected:
    ConnectivityManager() = default;
};

ConnectivityManager& ConnectivityMgr();
ConnectivityManagerImpl& ConnectivityMgrImpl();

namespace Internal {

template<class ImplClass>
class GenericConnectivityManagerImpl {};

template<class ImplClass>
class GenericConnectivityManagerImpl_UDP {
public:
    // The stack's endpoints on the IP stack, built on first use.
    static Inet::UDPEndPointManager& _UDPEndPointManager() { return Inet::UDPEndPointManagerPool(); }
};

template<class ImplClass>
class GenericConnectivityManagerImpl_NoBLE {};
template<class ImplClass>
class GenericConnectivityManagerImpl_NoThread {};
template<class ImplClass>
class GenericConnectivityManagerImpl_NoWiFi {};

} // namespace Internal
} // namespace chip::DeviceLayer
