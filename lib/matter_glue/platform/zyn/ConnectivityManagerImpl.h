// The device's connectivity manager: only the UDP endpoints on the IP stack
// (the Wi-Fi station is run by the Wi-Fi service).
#pragma once

#include <platform/ConnectivityManager.h>

namespace chip::DeviceLayer {

class ConnectivityManagerImpl final : public ConnectivityManager,
                                      public Internal::GenericConnectivityManagerImpl<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_UDP<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_NoBLE<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_NoThread<ConnectivityManagerImpl>,
                                      public Internal::GenericConnectivityManagerImpl_NoWiFi<ConnectivityManagerImpl> {
    friend ConnectivityManagerImpl& ConnectivityMgrImpl();

public:
    CHIP_ERROR _Init();
    void _OnPlatformEvent(const ChipDeviceEvent* event);

    static ConnectivityManagerImpl sInstance;

private:
    constexpr ConnectivityManagerImpl() = default;
};

} // namespace chip::DeviceLayer
