/* Wireless SDK: common Bluetooth calls. */
#ifndef RSI_BT_COMMON_APIS_H
#define RSI_BT_COMMON_APIS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Six bytes, least significant first; 0 on success. */
int32_t rsi_bt_get_local_device_address(uint8_t* resp);

typedef struct {
    uint8_t name_len;
    uint8_t name[50]; /* NUL-terminated */
    uint8_t reserved;
} rsi_bt_resp_get_local_name_t;

int32_t rsi_bt_get_local_name(rsi_bt_resp_get_local_name_t* resp);
/* The connected peer's signal strength, in dBm. */
int32_t rsi_bt_get_rssi(const uint8_t* dev_addr, int8_t* resp);

/* PER counters since the running test started; 16-bit counters wrap. */
typedef struct {
    uint16_t crc_fail_cnt;
    uint16_t crc_pass_cnt;
    uint16_t tx_dones;
    int8_t rssi; /* of the last packet received */
    uint8_t reserved;
} rsi_bt_per_stats_t;

#define RSI_BT_PER_STATS_READ 8

int32_t rsi_bt_per_stats(uint8_t cmd_type, rsi_bt_per_stats_t* stats);

#ifdef __cplusplus
static_assert(sizeof(rsi_bt_resp_get_local_name_t) == 52, "local name answer layout");
static_assert(sizeof(rsi_bt_per_stats_t) == 8, "PER counters layout");
#endif

#ifdef __cplusplus
}
#endif

#endif
