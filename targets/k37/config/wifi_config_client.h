#pragma once
// The NWP's boot configuration, shared by every part that boots it (the
// bring-up module, the Wi-Fi service, the BLE service): whichever boots
// second is answered "already initialised".

#include "sl_wifi.h"

extern const sl_wifi_device_configuration_t wifi_config_client;
