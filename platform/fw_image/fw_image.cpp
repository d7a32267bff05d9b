#include "fw_image.h"

#include <cstddef>
#include <cstdlib>

extern "C" char __fw_state_start[];
extern "C" char __fw_state_end[];

namespace {

char* snapshot;

// Byte loops on volatile pointers: the range holds sanitizer redzones between
// globals, which checked copies would report.
__attribute__((no_sanitize("address", "undefined"))) void copy_bytes(
    volatile char* to, const volatile char* from, size_t size) {
    for(size_t i = 0; i < size; i++) to[i] = from[i];
}

size_t image_size() {
    return static_cast<size_t>(__fw_state_end - __fw_state_start);
}

// Taken at the first restore, before any boot: after the static
// constructors, as the target's data stands when `main` starts.
void take_snapshot() {
    snapshot = static_cast<char*>(std::malloc(image_size() + 1));
    copy_bytes(snapshot, __fw_state_start, image_size());
}

} // namespace

namespace fw_image {

void restore() {
    if(!snapshot) {
        take_snapshot();
        return;
    }
    copy_bytes(__fw_state_start, snapshot, image_size());
}

} // namespace fw_image
