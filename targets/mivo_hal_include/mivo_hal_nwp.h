#pragma once
// Shared, reference-counted bring-up of the network processor (NWP). Each
// user takes a hold with mivo_hal_nwp_init and drops it with
// mivo_hal_nwp_deinit; the first hold boots the NWP when it is down. The
// last drop shuts it down only when this module booted it: an NWP that the
// Wi-Fi or BLE service started stays up for them.

#include <cstdint>

enum MivoHalNwpState : uint8_t {
    MivoHalNwpIdle = 0,          // not booted by this module
    MivoHalNwpIsInitialized = 1, // the SDK reported it already up when asked
    MivoHalNwpInit = 2,          // booted by this module
    MivoHalNwpError = 3,         // the last boot or shutdown failed
};

// True when the NWP counts as up (IsInitialized or Init). Takes no lock.
bool mivo_hal_nwp_is_initialized();
// Takes a hold, booting the NWP if it is down; true when the caller holds it.
bool mivo_hal_nwp_init();
// Drops a hold; true unless a shutdown was refused or failed.
bool mivo_hal_nwp_deinit();
// The state as last set (for diagnostics). Takes no lock.
MivoHalNwpState mivo_hal_nwp_get_state();
