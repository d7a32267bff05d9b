#pragma once
// Shared, reference-counted bring-up of the network processor (NWP). Each
// user takes a hold with mivo_hal_nwp_init and drops it with
// mivo_hal_nwp_deinit; the first hold boots the NWP when it is down and the
// last drop shuts it down. Every user of the NWP (the services, the back-up
// server, the tools) holds it here, also when the SDK reports it already up,
// so none shuts it down under another.

#include "sl_wifi.h"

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
// As init and deinit, with the SDK's status: 0 when this hold booted the NWP,
// 18 when it was up already, the boot's failure otherwise; for a release, the
// shutdown's status (0 when other holds remain or nothing was shut down).
bool mivo_hal_nwp_hold(uint32_t* sdk_status);
bool mivo_hal_nwp_release(uint32_t* sdk_status);
// The state as last set (for diagnostics). Takes no lock.
MivoHalNwpState mivo_hal_nwp_get_state();

enum MivoHalNwpShare : uint8_t {
    MivoHalNwpShared = 0,    // joins the NWP in whatever configuration it runs
    MivoHalNwpExclusive = 1, // needs it booted in the caller's configuration
};
// A hold for a user with a boot configuration of its own (the tools). Shared:
// as mivo_hal_nwp_hold, booting in `configuration` when the NWP is down.
// Exclusive: refused with status 18, nothing changed, while the NWP is up or
// held; otherwise boots it in `configuration`.
bool mivo_hal_nwp_hold_configured(
    const sl_wifi_device_configuration_t* configuration, MivoHalNwpShare share, uint32_t* sdk_status);
// As mivo_hal_nwp_hold, but refused with status 18 while the NWP runs in a
// configuration other than the common one (a tool's).
bool mivo_hal_nwp_hold_own(uint32_t* sdk_status);
// True while the NWP runs in a tool's configuration. Takes no lock.
bool mivo_hal_nwp_is_foreign();
