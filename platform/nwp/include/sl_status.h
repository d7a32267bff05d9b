/* Results of the wireless SDK: every call returns an sl_status_t, 0 on
 * success. */
#ifndef SL_STATUS_H
#define SL_STATUS_H

#include <stdint.h>

/* An unsigned 32-bit code: the Wi-Fi station codes below reach 0x10011, beyond 16 bits, so the
   type must stay wider than a 16-bit integer. */
typedef uint32_t sl_status_t;

#define SL_STATUS_OK                  ((sl_status_t)0x0000)
#define SL_STATUS_FAIL                ((sl_status_t)0x0001)
#define SL_STATUS_INVALID_STATE       ((sl_status_t)0x0002)
/* The start of a receive statistics report answers this (5), so a caller has to count it as a
   started report rather than as an error. */
#define SL_STATUS_IN_PROGRESS         ((sl_status_t)0x0005)
#define SL_STATUS_TIMEOUT             ((sl_status_t)0x0007)
#define SL_STATUS_INITIALIZATION_FAILED ((sl_status_t)0x0010)
#define SL_STATUS_NOT_INITIALIZED     ((sl_status_t)0x0011)
/* Equals 18, the answer sl_wifi_init gives when the NWP is up already. */
#define SL_STATUS_ALREADY_INITIALIZED ((sl_status_t)0x0012)
#define SL_STATUS_INVALID_PARAMETER   ((sl_status_t)0x0021)
#define SL_STATUS_NULL_POINTER        ((sl_status_t)0x0022)
#define SL_STATUS_BUSY                ((sl_status_t)0x0004)
#define SL_STATUS_NOT_FOUND           ((sl_status_t)0x000C)
#define SL_STATUS_NOT_SUPPORTED       ((sl_status_t)0x000F)
#define SL_STATUS_WOULD_OVERFLOW      ((sl_status_t)0x0019)
/* Wi-Fi station. */
#define SL_STATUS_WIFI_ALREADY_CONNECTED  ((sl_status_t)0x10002)
/* Station codes keep the generic low bits under 0x10000 (0x10021 against 0x0021), so compare the
   full value, never a masked one. */
#define SL_STATUS_WIFI_NO_AP_FOUND        ((sl_status_t)0x10003)
#define SL_STATUS_WIFI_AUTH_FAILED        ((sl_status_t)0x10009)
#define SL_STATUS_WIFI_NOT_CONNECTED      ((sl_status_t)0x10010)
#define SL_STATUS_WIFI_CONNECTION_LOST    ((sl_status_t)0x10011)
#define SL_STATUS_WIFI_INVALID_COMMAND    ((sl_status_t)0x10021)
/* Answers of particular calls that their callers accept or retry. */
#define SL_STATUS_BLE_PHY_ACCEPTED    ((sl_status_t)0x4E0C)
#define SL_STATUS_TRNG_DUPLICATE      ((sl_status_t)0x0B62)

#endif
