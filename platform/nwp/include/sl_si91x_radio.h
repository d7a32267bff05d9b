/* Wireless SDK: region and radio switches of the NWP. */
#ifndef SL_SI91X_RADIO_H
#define SL_SI91X_RADIO_H

#include "sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The regulatory region of one operating mode and band. */
sl_status_t sl_si91x_set_device_region(sl_wifi_operation_mode_t mode, sl_wifi_band_mode_t band,
                                       sl_wifi_region_code_t region);
/* Switches the WLAN radio off; Bluetooth goes on. */
sl_status_t sl_si91x_disable_radio(void);

#ifdef __cplusplus
}
#endif

#endif
