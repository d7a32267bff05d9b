// The flash area a downloaded software image is staged in, apart from the
// object store's: 8 KB pages, erase gives 0xFF, programming only clears
// bits, as on the chip. Every call returns false on a failed or
// out-of-range operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace staging_flash {

inline constexpr size_t kSize = 512 * 1024;
inline constexpr size_t kPageSize = 8 * 1024;

// Erases the page that starts at `offset`.
bool erase_page(size_t offset);
bool program(size_t offset, std::span<const uint8_t> data);
bool read(size_t offset, std::span<uint8_t> out);

} // namespace staging_flash

// Test and device controls (host only). The area persists across a core
// reset; in the device program it is the file ota_staging.bin of the run
// directory.
namespace staging_flash_sim {

void erase_all();
std::span<const uint8_t> contents();
// The next `count` programs or erases fail and change nothing.
void fail_next(uint32_t count = 1);

// Backs the area with a file, as the object store's flash is backed (a
// link, anything but a regular file or another size is refused and left
// as it is). The device program attaches run/ota_staging.bin and stops
// when it is refused.
bool attach_file(const char* path, std::string* error);

} // namespace staging_flash_sim
