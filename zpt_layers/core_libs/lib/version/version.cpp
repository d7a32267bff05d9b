/*
 * Holds this build's single constant version record, filled from generated build-info macros. Each
 * getter reads one field from a given record, or from the build's own record when given null.
 */
#include "version/version.h"

// Generated into the build tree on every build (see cmake/version.cmake).
#include "version_build_info.h"

namespace {

constexpr uint8_t version_target = 37; // k37

// Fields are set in Version's declaration order; constexpr makes the record a constant in the
// image with no run-time setup.
constexpr Version build_version = {
    .magic = VERSION_MAGIC,
    .major = VERSION_MAJOR,
    .minor = VERSION_MINOR,
    .git_hash = VERSION_BUILD_GIT_HASH,
    .git_branch = VERSION_BUILD_GIT_BRANCH,
    .build_date = VERSION_BUILD_DATE,
    .version = VERSION_BUILD_VERSION,
    .target = version_target,
    .build_is_dirty = VERSION_BUILD_IS_DIRTY,
    .firmware_origin = VERSION_BUILD_FIRMWARE_ORIGIN,
    .git_origin = VERSION_BUILD_GIT_ORIGIN,
};

// Null maps to the build's own record; any other pointer is read as given, without checking its
// magic.
const Version& record(const Version* v) {
    return v ? *v : build_version;
}

} // namespace

// Always the address of the build's own record, never null.
const Version* version_get() {
    return &build_version;
}

const char* version_get_githash(const Version* v) {
    return record(v).git_hash;
}

const char* version_get_gitbranch(const Version* v) {
    return record(v).git_branch;
}

const char* version_get_builddate(const Version* v) {
    return record(v).build_date;
}

const char* version_get_version(const Version* v) {
    return record(v).version;
}

uint8_t version_get_target(const Version* v) {
    return record(v).target;
}

bool version_get_dirty_flag(const Version* v) {
    return record(v).build_is_dirty;
}

const char* version_get_firmware_origin(const Version* v) {
    return record(v).firmware_origin;
}

const char* version_get_git_origin(const Version* v) {
    return record(v).git_origin;
}
