/* Wireless SDK: common Bluetooth calls. */
#ifndef RSI_BT_COMMON_APIS_H
#define RSI_BT_COMMON_APIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Six bytes, least significant first; 0 on success. */
int32_t rsi_bt_get_local_device_address(uint8_t* resp);

#ifdef __cplusplus
}
#endif

#endif
