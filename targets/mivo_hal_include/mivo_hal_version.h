#pragma once
// The build's version record, as the board reports it.

struct Version;

const Version* mivo_hal_version_get_firmware_version();
