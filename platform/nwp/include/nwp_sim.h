// The network processor model behind the wireless SDK stand-in: what tests
// and the device runner see of it.
//
// The NWP keeps its identity (Wi-Fi MAC, BLE address, firmware version) and
// the application core's flash boot record in files of the device's state
// directory, created with defaults on first use. Without a state directory
// (tests) both live in memory. Every reset of the core (sim::reset) powers
// the NWP down and clears counters and armed failures.
#pragma once

#include "sl_status.h"
#include "sl_wifi.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Entry points of the SDK that are counted and can be made to fail. A
// failure armed for WifiInit or WifiDeinit fails the NWP's boot or shutdown;
// for a query, the query.
enum class NwpSimCall : uint8_t {
    NetInit,
    NetDeinit,
    WifiInit,
    WifiDeinit,
    FirmwareVersion,
    MacAddress,
    BleAddress,
    Count,
};

struct NwpSimIdentity {
    sl_mac_address_t wifi_mac;
    uint8_t ble_address[6]; // least significant byte first, as the NWP reports it
    sl_wifi_firmware_version_t firmware;
};

// The flash boot record, read in place by the firmware over the chip bus.
constexpr uint32_t kNwpSimMbrAddress = 0x081F0000u;
constexpr size_t kNwpSimMbrSize = 496;
// The NWP's interrupt to the application core: a line of the vendor's
// start-up code (TASS_P2P), none of the board's own or empty handlers.
constexpr uint32_t kNwpSimIrqLine = 74;
// Its level on the core (host choice: the level of the most urgent dispatch slot).
constexpr uint8_t kNwpSimIrqLevel = 7;

// File names in the state directory.
constexpr const char* kNwpSimIdentityFile = "nwp_identity.txt";
constexpr const char* kNwpSimMbrFile = "nwp_mbr.bin";

namespace nwp_sim {

// nullptr: in memory. Kept across resets; the files are read at the next use.
// In device mode the device's run directory is used unless one is set here.
void set_state_dir(const char* dir);

bool is_up();
// Successful boots and shutdowns of the NWP since the reset.
uint32_t boot_count();
uint32_t shutdown_count();
// The configuration of the latest boot.
const sl_wifi_device_configuration_t& boot_config();

uint32_t call_count(NwpSimCall call);
// The next `times` calls of `call` fail with `status`.
void fail_next(NwpSimCall call, sl_status_t status, uint32_t times = 1);

NwpSimIdentity default_identity();
NwpSimIdentity identity();
// In memory only; the state files are left as they are.
void set_identity(const NwpSimIdentity& identity);
// Overwrites the boot record from `offset` on, in memory only.
void set_mbr(std::span<const uint8_t> bytes, size_t offset = 0);
std::span<const uint8_t> mbr();
// Why the state files were refused at their last reading ("" when they were
// read); the device program stops instead.
std::string load_error();
// The device program's start: every state file read as its first use would
// read it (missing ones made), so that a bad one ends the program before
// the firmware boots rather than at that use.
void check_run_files();

} // namespace nwp_sim
