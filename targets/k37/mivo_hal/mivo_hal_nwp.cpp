/*
 * Shares one network processor among several users by counting holds under a lazily created mutex.
 * The hold functions boot it through sl_net_init or, when it is already up, only add to
 * holders_count. mivo_hal_nwp_release drops one hold and calls sl_net_deinit when the count
 * reaches zero. state and foreign record how it was booted, so hold_own can refuse an NWP running
 * another configuration and an exclusive hold can refuse any existing user.
 */
#include "mivo_hal_nwp.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/mutex.h"
#include "wifi_config_client.h"

#include "sl_net.h"

namespace {

constexpr const char* TAG = "MivoHalNwp";

struct MivoHalNwp {
    // Up means MivoHalNwpInit (booted here) or MivoHalNwpIsInitialized (found already running by
    // the SDK); see state_is_up.
    volatile MivoHalNwpState state;
    // Holds taken and not yet released; shut-down happens only when a release brings this to zero.
    uint32_t holders_count;
    MivoMutex* mutex;
    // Booted in a configuration other than the common one (a tool's), until
    // it is shut down.
    volatile bool foreign;
};

MivoHalNwp nwp;

bool state_is_up(MivoHalNwpState state) {
    return state == MivoHalNwpIsInitialized || state == MivoHalNwpInit;
}

// Created once even when two threads make their first call together: the
// loser of the race frees its own mutex.
MivoMutex* nwp_mutex() {
    // Read without the kernel lock. The pointer is only ever set once, while it is still null, so
    // a non-null value can be used directly.
    MivoMutex* existing = nwp.mutex;
    if(existing) return existing;
    MivoMutex* fresh = mivo_mutex_alloc(MivoMutexTypeNormal);
    mivo_check(fresh);
    const int32_t lock = mivo_kernel_lock();
    mivo_check(lock >= 0);
    if(!nwp.mutex) nwp.mutex = fresh;
    MivoMutex* winner = nwp.mutex;
    mivo_check(mivo_kernel_restore_lock(lock) >= 0);
    if(winner != fresh) mivo_mutex_free(fresh);
    return winner;
}

struct NwpLock {
    MivoMutex* mutex;
    NwpLock() : mutex(nwp_mutex()) {
        // Waits without limit; a failed acquire or release stops in mivo_check.
        mivo_check(mivo_mutex_acquire(mutex, MivoWaitForever) == MivoStatusOk);
    }
    ~NwpLock() { mivo_check(mivo_mutex_release(mutex) == MivoStatusOk); }
    NwpLock(const NwpLock&) = delete;
    NwpLock& operator=(const NwpLock&) = delete;
};

// Every user of the NWP holds it through this count, so the last drop is the
// last user whoever booted it.
bool shut_down(uint32_t* sdk_status) {
    const sl_status_t status = sl_net_deinit(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if(sdk_status) *sdk_status = status;
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to deinitialise NWP: 0x%08lx", static_cast<unsigned long>(status));
        // On failure holders_count is already zero and the state becomes Error, which counts as
        // down, so a later hold tries sl_net_init again.
        nwp.state = MivoHalNwpError;
        return false;
    }
    mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP deinitialized");
    nwp.state = MivoHalNwpIdle;
    nwp.foreign = false;
    return true;
}

// With the lock held: a hold on the running NWP, else a boot in
// `configuration`. An exclusive hold is refused when the SDK finds the NWP up
// (booted around this module): nothing changes then.
bool hold_locked(const sl_wifi_device_configuration_t* configuration, bool exclusive, uint32_t* sdk_status) {
    // An NWP that is up is shared whatever configuration the caller asks for.
    if(state_is_up(nwp.state)) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is already initialized");
        nwp.holders_count++;
        if(sdk_status) *sdk_status = SL_STATUS_ALREADY_INITIALIZED;
        return true;
    }
    const sl_status_t status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, configuration, nullptr, nullptr);
    if(sdk_status) *sdk_status = status;
    if(status == SL_STATUS_ALREADY_INITIALIZED && exclusive) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is in use by other components");
        return false;
    }
    // Booted outside this module: the call counts as a hold, and foreign keeps its last value.
    if(status == SL_STATUS_ALREADY_INITIALIZED) {
        nwp.state = MivoHalNwpIsInitialized;
        nwp.holders_count++;
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP already initialized");
        return true;
    }
    if(status == SL_STATUS_OK) {
        nwp.state = MivoHalNwpInit;
        // Only a boot with a configuration other than wifi_config_client marks the NWP foreign.
        nwp.foreign = configuration != &wifi_config_client;
        nwp.holders_count++;
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP initialized");
        return true;
    }
    mivo_log_print_format(
        MivoLogLevelError, TAG, "Failed to initialise NWP: 0x%08lx", static_cast<unsigned long>(status));
    nwp.state = MivoHalNwpError;
    return false;
}

} // namespace

bool mivo_hal_nwp_is_initialized() {
    return state_is_up(nwp.state);
}

MivoHalNwpState mivo_hal_nwp_get_state() {
    return nwp.state;
}

bool mivo_hal_nwp_init() {
    return mivo_hal_nwp_hold(nullptr);
}

bool mivo_hal_nwp_hold(uint32_t* sdk_status) {
    NwpLock lock;
    return hold_locked(&wifi_config_client, false, sdk_status);
}

bool mivo_hal_nwp_hold_own(uint32_t* sdk_status) {
    NwpLock lock;
    // Refuses before touching the count, so the holders of a foreign NWP stay as they were.
    if(state_is_up(nwp.state) && nwp.foreign) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is running in another configuration");
        if(sdk_status) *sdk_status = SL_STATUS_ALREADY_INITIALIZED;
        return false;
    }
    return hold_locked(&wifi_config_client, false, sdk_status);
}

bool mivo_hal_nwp_hold_configured(
    const sl_wifi_device_configuration_t* configuration, MivoHalNwpShare share, uint32_t* sdk_status) {
    mivo_check(configuration);
    NwpLock lock;
    // An exclusive hold needs no user at all, whether the NWP is up or only counted.
    if(share == MivoHalNwpExclusive && (state_is_up(nwp.state) || nwp.holders_count > 0)) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is in use by other components");
        if(sdk_status) *sdk_status = SL_STATUS_ALREADY_INITIALIZED;
        return false;
    }
    return hold_locked(configuration, share == MivoHalNwpExclusive, sdk_status);
}

bool mivo_hal_nwp_is_foreign() {
    return state_is_up(nwp.state) && nwp.foreign;
}

bool mivo_hal_nwp_deinit() {
    return mivo_hal_nwp_release(nullptr);
}

bool mivo_hal_nwp_release(uint32_t* sdk_status) {
    if(sdk_status) *sdk_status = SL_STATUS_OK;
    // Tested before taking the lock. A release of a down NWP, Error included, reports success and
    // changes nothing.
    if(!state_is_up(nwp.state)) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is not initialized");
        return true;
    }
    NwpLock lock;
    // The guard keeps an extra release from wrapping the count. Example: two holds give 2, the
    // first release leaves 1 and returns, and the second reaches 0 and shuts the NWP down.
    if(nwp.holders_count > 0) nwp.holders_count--;
    if(nwp.holders_count > 0) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is still in use by other components");
        return true;
    }
    switch(nwp.state) {
    case MivoHalNwpIdle:
        mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP is not initialized");
        return true;
    case MivoHalNwpError:
        mivo_log_print_format(MivoLogLevelError, TAG, "NWP is in error state, cannot deinitialize");
        return false;
    case MivoHalNwpIsInitialized:
    case MivoHalNwpInit:
        return shut_down(sdk_status);
    }
    return false;
}
