/*
 * Returns the firmware version record from the version module.
 */
#include "mivo_hal_version.h"

#include "version/version.h"

const Version* mivo_hal_version_get_firmware_version() {
    return version_get();
}
