// Test and device controls of the object store's flash (host only).
//
// The flash persists across a core reset (sim::reset, an in-process
// restart): only the store's RAM state is lost, as on a power cycle. In the
// device program the flash is the file nvm3.bin of the run directory.
#pragma once

#include "nvm3.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace nvm3_sim {

constexpr size_t kFlashSize = 40 * 1024;
constexpr size_t kPageSize = 8 * 1024;
constexpr size_t kPageCount = kFlashSize / kPageSize;

// The whole flash erased (0xFF) and the store closed.
void erase_flash();
// A copy of the flash, and putting one back (the store is closed first).
std::span<const uint8_t> flash();
void load_flash(std::span<const uint8_t> image);

// A power cycle: the RAM state is dropped, power is back, the flash is kept.
void restart();

// The n-th flash program or erase from now (1 = the next) lands only its
// first `landed_bytes` bytes, then power is gone: further flash operations
// change nothing and every store operation returns NVM3_ERR_FLASH until
// restart(). 0 cancels a pending cut.
void cut_power_at(uint64_t n, size_t landed_bytes);
bool power_lost();

enum class Op : uint8_t { Any, Open, Info, Read, Write, Delete, Counter, Enum, Erase, Close };
// After `skip` operations of the kind, the next `count` of them return
// `status` without touching the flash. An enumeration that fails lists
// nothing (0); a close that fails leaves the store open.
void fail_next(Ecode_t status, uint32_t count = 1, Op op = Op::Any, uint32_t skip = 0);

struct Stats {
    uint64_t programs;      // program operations
    uint64_t program_bytes; // bytes programmed
    uint64_t erases;        // page erases
};
Stats stats();
void reset_stats();

// Flash operations (programs and erases) since program start.
uint64_t flash_ops();

// Backs the flash with a file (created erased when missing, mode 0600);
// every program and erase is written through. A link, anything but a
// regular file, or a file of another size than the flash is refused and
// left as it is: false, with `error` naming the file and why. The device
// program attaches run/nvm3.bin and stops when it is refused.
bool attach_file(const char* path, std::string* error);

} // namespace nvm3_sim
