/*
 * Simulates a staging flash of staging_flash::kSize bytes with NOR rules: erase sets an aligned
 * page to 0xFF, program can only clear bits, read copies out. One Area, a function-local static,
 * holds the bytes, an optional file descriptor and a count of armed failures. Erases and programs
 * are mirrored into the attached file through sim_flash_file. A reset hook disarms failures and,
 * in device mode, attaches ota_staging.bin in the run directory at its first run.
 */
#include "staging_flash.h"
#include "sim_flash_file.h"

#include <device_env.h>
#include <sim_reset.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

struct Area {
    std::array<uint8_t, staging_flash::kSize> bytes;
    int fd = -1;
    uint32_t failures = 0; // operations still to fail

    Area() { bytes.fill(0xFF); }
    // Each erase or program consumes one armed failure; after fail_next(2) the next two return
    // false and the third succeeds. Reads never consume one.
    bool fails() {
        if(failures == 0) return false;
        failures--;
        return true;
    }
    void write_through(size_t at, size_t length) { sim_flash_file::write_through(fd, bytes, at, length, "ota_staging"); }
};

Area& area() {
    static Area a;
    return a;
}

bool within(size_t offset, size_t length) {
    // Comparing length with kSize - offset avoids overflowing offset + length; offset kSize with
    // length 0 passes, with length 1 fails.
    return offset <= staging_flash::kSize && length <= staging_flash::kSize - offset;
}

void restart_state(void*) {
    area().failures = 0;
    // The device program keeps the area in the run directory.
    static bool attached = false;
    sim_flash_file::attach_run_file_once(attached, "ota_staging.bin", &staging_flash_sim::attach_file);
}

struct Registration {
    // Constructing this static object registers the reset hook when the program starts.
    Registration() { sim_reset_hook_add(&restart_state, nullptr); }
} registration;

} // namespace

namespace staging_flash {

bool erase_page(size_t offset) {
    // Alignment and range are checked first, so an invalid call does not use up an armed failure.
    if(offset % kPageSize != 0 || !within(offset, kPageSize) || area().fails()) return false;
    std::fill_n(area().bytes.begin() + static_cast<long>(offset), kPageSize, uint8_t{0xFF});
    area().write_through(offset, kPageSize);
    return true;
}

bool program(size_t offset, std::span<const uint8_t> data) {
    if(!within(offset, data.size()) || area().fails()) return false;
    // Programming 0x0F over 0xF0 leaves 0x00; only erase_page brings bits back to 1.
    for(size_t i = 0; i < data.size(); i++) area().bytes[offset + i] &= data[i]; // bits only clear
    area().write_through(offset, data.size());
    return true;
}

bool read(size_t offset, std::span<uint8_t> out) {
    if(!within(offset, out.size())) return false;
    std::memcpy(out.data(), area().bytes.data() + offset, out.size());
    return true;
}

} // namespace staging_flash

namespace staging_flash_sim {

void erase_all() {
    area().bytes.fill(0xFF);
    area().write_through(0, staging_flash::kSize);
}

std::span<const uint8_t> contents() { return area().bytes; }

void fail_next(uint32_t count) { area().failures = count; }

bool attach_file(const char* path, std::string* error) {
    Area& a = area();
    const int fd = sim_flash_file::attach(path, a.bytes, error);
    if(fd < 0) return false;
    // The old descriptor is closed only once the new file is open, so a failed attach leaves the
    // previous file attached.
    if(a.fd >= 0) ::close(a.fd);
    a.fd = fd;
    return true;
}

} // namespace staging_flash_sim
