// A file of the run directory that backs a simulated flash (host only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sim_flash_file {

// Opens `path` and reads it whole into `bytes`; a missing file is created
// erased (0xFF), mode 0600. Never through a link: a link, anything but a
// regular file, or a file of another size than `bytes` is refused and left
// as it is: -1, with `error` naming the file and why. Otherwise the open
// descriptor, for writing through.
int attach(const char* path, std::span<uint8_t> bytes, std::string* error);

// Writes bytes [at, at + length) of the flash through to its file.
void write_through(int fd, std::span<const uint8_t> bytes, size_t at, size_t length, const char* what);

// In the device program only, and once (`attached` remembers): attaches
// `name` of the run directory with `attach`; a refused file ends the
// program with its reason.
void attach_run_file_once(bool& attached, const char* name, bool (*attach)(const char* path, std::string* error));

} // namespace sim_flash_file
