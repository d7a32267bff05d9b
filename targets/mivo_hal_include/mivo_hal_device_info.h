#pragma once
// What is known about this co-processor, as a flat list of key/value pairs:
// the firmware build, the NWP's firmware version and addresses, and the
// security configuration of the flash boot record. Keys are parts joined by
// the caller's separator; every key begins with "sl".

#include "toolbox/property.h"

#include <cstdint>

// Emits the pairs on the caller's thread; `sep` is '_' or '.'.
void mivo_hal_info_get(PropertyValueCallback out, char sep, void* context);
void mivo_hal_info_get_api_version(uint8_t* major, uint8_t* minor);
// "none", "ctr", "xts", "unknown" for the boot record's two-bit modes.
const char* mivo_hal_info_get_encryption_mode(uint8_t mode);
