/* Wireless SDK: helpers of its own. */
#ifndef SL_UTILITY_H
#define SL_UTILITY_H

#include "sl_wifi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the version on the caller's standard output, one line. */
void print_firmware_version(const sl_wifi_firmware_version_t* version);

#ifdef __cplusplus
}
#endif

#endif
