#pragma once
// The build's version record: generated from the checkout at build time,
// constant in the image, read through the getters.
//
// Every getter given NULL returns the running build's own value, so callers
// may pass a record or NULL. The getters do not check `magic`.

#include <cstdint>

constexpr uint16_t VERSION_MAGIC = 0xBE40;
constexpr uint8_t VERSION_MAJOR = 1;
constexpr uint8_t VERSION_MINOR = 1;

struct Version {
    uint16_t magic; // VERSION_MAGIC; with major and minor, the record layout
    uint8_t major;
    uint8_t minor;
    const char* git_hash; // first 8 lowercase hex digits of the commit
    const char* git_branch;
    const char* build_date; // YYYY-MM-DD
    const char* version; // release version text, "unknown" without one
    uint8_t target; // hardware target number
    bool build_is_dirty; // the tree had uncommitted changes
    const char* firmware_origin;
    const char* git_origin; // repository address, without credentials
};

const Version* version_get();
const char* version_get_githash(const Version* v);
const char* version_get_gitbranch(const Version* v);
const char* version_get_builddate(const Version* v);
const char* version_get_version(const Version* v);
uint8_t version_get_target(const Version* v);
bool version_get_dirty_flag(const Version* v);
const char* version_get_firmware_origin(const Version* v);
const char* version_get_git_origin(const Version* v);
