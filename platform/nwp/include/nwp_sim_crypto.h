// The NWP model's crypto engines, random generator and common flash: what
// tests and the device runner see of them.
//
// The common flash lives in `nwp_common_flash.bin` of the state directory
// (nwp_sim::set_state_dir; the run directory in device mode), 0x5000 bytes,
// made erased (0xFF) on first use and read and written in place on every
// call, with no cache. The NWP's own wrapping key lives in an owner-only
// `nwp_wrap_key.bin` there; without a state directory both stay in memory
// for the life of the process. A reset of the core clears the counts and
// the armed faults and seeds the random generator afresh.
#pragma once

#include "sl_status.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

enum class NwpSimCryptoCall : uint8_t {
    Aes,
    Ecdsa,
    Hmac,
    Sha,
    Wrap,
    TrngEntropy,
    TrngProgramKey,
    TrngRandom,
    FlashRead,
    FlashWrite, // mode 0
    FlashErase, // mode 1
    Count,
};

constexpr uint32_t kNwpSimFlashSize = 0x5000;
constexpr uint32_t kNwpSimFlashSector = 0x1000;
constexpr size_t kNwpSimFlashMaxTransfer = 1024;
constexpr const char* kNwpSimFlashFile = "nwp_common_flash.bin";
constexpr const char* kNwpSimWrapKeyFile = "nwp_wrap_key.bin";

namespace nwp_sim_crypto {

// Calls that reached the NWP (a call refused because the NWP is down is not
// counted).
uint32_t call_count(NwpSimCryptoCall call);
// The next `times` calls of `call` answer `status` and do nothing else.
void fail_next(NwpSimCryptoCall call, sl_status_t status, uint32_t times = 1);
// Every read, write or erase that covers `address` answers `status`, until
// the next reset (SL_STATUS_OK disarms it).
void fail_flash_at(uint32_t address, sl_status_t status);
// Extra time each flash write or erase takes.
void set_write_delay_ns(uint64_t ns);
// The next write answers 0 but its byte at `offset` (from the write's start)
// reaches the flash with its bits inverted (what the NOR rule lets through).
void corrupt_next_write(size_t offset);
// The next padded (HMAC) wrap reports `size` bytes and writes that many.
void oversize_next_wrap(uint32_t size);
// Power cut: the `nth` flash program or erase from now (1 the next) reaches
// the flash only in its first `prefix` bytes; from then on every flash call
// answers an error, as an NWP without power would, until the next reset.
void cut_power_at(uint32_t nth, size_t prefix);
bool power_was_cut();
// Programs and erases since the reset.
uint32_t program_count();

// Seeds the random generator (a reset seeds it with 1 in tests).
void seed_trng(uint64_t seed);
// Keys programmed into the generator since the reset (the calls, not the keys).
uint32_t trng_keys_programmed();

// The common flash as the NWP holds it.
std::vector<uint8_t> flash();
void set_flash(uint32_t address, std::span<const uint8_t> bytes);
void erase_flash();

} // namespace nwp_sim_crypto
