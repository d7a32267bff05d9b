/* Wireless SDK: the Wi-Fi radio's test and calibration calls (transmit test,
 * receive statistics, frequency, gain, crystal and EVM corrections, DPD) and
 * the antenna. Included by sl_wifi.h.
 *
 * The transmit test and every correction need the NWP booted in transmit-test
 * mode (oper_mode 8); in any other mode they answer SL_STATUS_NOT_SUPPORTED.
 * The transmit test and a statistics report exclude each other: starting one
 * while the other runs answers SL_STATUS_INVALID_STATE. */
#ifndef SL_WIFI_RF_TEST_H
#define SL_WIFI_RF_TEST_H

#include "sl_status.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The transmit-test request. `rate` is the NWP's rate code (0, 2, 4, 6 the
 * 802.11b rates, 0x88 to 0x8F the OFDM rates, 0x100 to 0x107 MCS0 to MCS7,
 * 0x307 MCS7 with the short guard interval); `power` 2 to 18 dBm or 127 for
 * the maximum; `mode` 0 burst, 1 continuous, 2 continuous wave, 3 and 4 the
 * wave 2.5 MHz below and 5 MHz above the centre; `channel` 1 to 14; `length`
 * 1 to 1500 bytes. The high-efficiency parameters stay zero. */
typedef struct {
    uint8_t enable;
    uint8_t power;
    uint16_t rate;
    uint16_t length;
    uint16_t mode;
    uint16_t channel;
    uint16_t rate_flags;
    uint16_t channel_bandwidth;
    uint16_t aggregation;
    uint16_t reserved;
    uint16_t packet_count; /* burst mode: 0 for no end */
    uint16_t delay_us;     /* burst mode: the gap between packets */
    uint8_t high_efficiency[30];
} sl_si91x_request_tx_test_info_t;

/* Starts the transmit test; SL_STATUS_INVALID_STATE while it runs already. */
sl_status_t sl_si91x_transmit_test_start(const sl_si91x_request_tx_test_info_t* request);
/* Stops it; 0 also when it does not run. */
sl_status_t sl_si91x_transmit_test_stop(void);

typedef struct {
    int32_t frequency_offset_in_khz;
} sl_si91x_freq_offset_t;

/* Corrects the carrier by the offset; the transmission goes on. */
sl_status_t sl_si91x_frequency_offset(const sl_si91x_freq_offset_t* offset);

/* Calibration targets: the NWP's e-fuse or its flash. */
#define SL_SI91X_CALIBRATION_TARGET_EFUSE ((uint8_t)0)
#define SL_SI91X_CALIBRATION_TARGET_FLASH ((uint8_t)1)
/* What a calibration write stores: the gain offsets (with the channel-14
 * one), the crystal tuning, the DPD data collected since the boot. Other
 * bits, or none, are refused (SL_STATUS_INVALID_PARAMETER). */
#define SL_SI91X_CALIBRATION_GAIN_OFFSET ((uint32_t)1u << 1)
#define SL_SI91X_CALIBRATION_XO_CTUNE ((uint32_t)1u << 2)
#define SL_SI91X_CALIBRATION_DPD ((uint32_t)1u << 8)

typedef struct {
    uint8_t target;
    uint8_t reserved0[3];
    uint32_t flags;
    int8_t gain_offset[3]; /* low, mid, high channels */
    int8_t xo_ctune;
    int8_t gain_offset_ch14;
    uint8_t reserved1[3];
} sl_si91x_calibration_write_t;

/* The read request (its `target`) and the values stored there. */
typedef struct {
    uint8_t target;
    uint8_t reserved0[3];
    int8_t gain_offset[3];
    int8_t xo_ctune;
    int8_t gain_offset_ch14;
    uint8_t reserved1[3];
} sl_si91x_calibration_read_t;

sl_status_t sl_si91x_calibration_write(sl_si91x_calibration_write_t calibration);
/* What the target holds; zeros where nothing was written. */
sl_status_t sl_si91x_calibration_read(sl_si91x_calibration_read_t target, sl_si91x_calibration_read_t* result);

/* One EVM offset, applied with the transmission stopped (else
 * SL_STATUS_INVALID_STATE); `evm_index` 0 to 4. */
typedef struct {
    uint8_t evm_index;
    int8_t evm_offset_val;
} sl_si91x_evm_offset_t;

sl_status_t sl_si91x_evm_offset(const sl_si91x_evm_offset_t* offset);

typedef struct {
    uint8_t target;
    uint8_t reserved0[3];
    uint32_t flags;
    uint8_t evm_offset_11B;
    uint8_t evm_offset_11G_36M_54M_11N_MCS3_MCS7;
    uint8_t evm_offset_11G_6M_24M_11N_MCS0_MCS2;
    uint8_t evm_offset_11N_MCS0;
    uint8_t evm_offset_11N_MCS7;
    uint8_t reserved1[3];
} sl_si91x_evm_write_t;

/* Stores the five EVM offsets in the target. */
sl_status_t sl_si91x_evm_write(const sl_si91x_evm_write_t* evm);

typedef struct {
    int8_t dpd_power_index;
} sl_si91x_get_dpd_calib_data_t;

/* Collects the DPD data of the channel last transmitted on, with the
 * transmission stopped (else SL_STATUS_INVALID_STATE; SL_STATUS_FAIL when
 * nothing was transmitted since the boot). */
sl_status_t sl_si91x_dpd_calibration(const sl_si91x_get_dpd_calib_data_t* dpd);

/* Receive statistics: once started (answer 5, in progress), the NWP reports
 * SL_WIFI_STATS_ASYNC_EVENT to the SL_WIFI_STATS_RESPONSE_EVENTS callback
 * until the report is stopped. */
typedef struct {
    uint16_t channel;
    uint8_t band;
    uint8_t bandwidth;
} sl_wifi_channel_t;

typedef struct {
    uint16_t tx_packets;
    uint16_t tx_retries;
    uint16_t crc_pass;
    uint16_t crc_fail;
    uint16_t cca_busy;
    uint16_t cca_idle;
    uint16_t packet_aborts;
    uint16_t rx_retries;
    uint16_t cal_rssi; /* the magnitude of the level in dBm */
    uint16_t reserved[7];
} sl_wifi_async_stats_response_t;

/* Channel 1 to 14; SL_STATUS_BUSY while a report runs. */
sl_status_t sl_wifi_start_statistic_report(sl_wifi_interface_t interface, sl_wifi_channel_t channel);
/* 0 also when none runs. */
sl_status_t sl_wifi_stop_statistic_report(sl_wifi_interface_t interface);

typedef enum {
    SL_WIFI_ANTENNA_INTERNAL = 0,
    SL_WIFI_ANTENNA_EXTERNAL = 1,
} sl_wifi_antenna_t;

sl_status_t sl_wifi_set_antenna(sl_wifi_interface_t interface, sl_wifi_antenna_t antenna);

#ifdef __cplusplus
}

static_assert(sizeof(sl_si91x_request_tx_test_info_t) == 52, "transmit-test request");
static_assert(offsetof(sl_si91x_request_tx_test_info_t, rate) == 2);
static_assert(offsetof(sl_si91x_request_tx_test_info_t, channel) == 8);
static_assert(offsetof(sl_si91x_request_tx_test_info_t, high_efficiency) == 22);
static_assert(sizeof(sl_si91x_freq_offset_t) == 4);
static_assert(sizeof(sl_si91x_calibration_write_t) == 16);
static_assert(offsetof(sl_si91x_calibration_write_t, gain_offset) == 8);
static_assert(sizeof(sl_si91x_calibration_read_t) == 12);
static_assert(sizeof(sl_si91x_evm_offset_t) == 2);
static_assert(sizeof(sl_si91x_evm_write_t) == 16);
static_assert(sizeof(sl_si91x_get_dpd_calib_data_t) == 1);
static_assert(sizeof(sl_wifi_channel_t) == 4);
static_assert(sizeof(sl_wifi_async_stats_response_t) == 32);
#endif

#endif
