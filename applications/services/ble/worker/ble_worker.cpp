/*
 * Drives the radio's BLE peripheral. ble_worker_init takes the NWP hold, registers the event
 * callbacks and loads the name and advertising record; ble_worker_register_service then builds
 * each attribute table, and ble_worker_start begins advertising and starts the thread. Radio
 * callbacks copy each payload into the single BleWorker and raise a thread flag, and the thread
 * handles every pending flag in a fixed order. A connection gets an MTU request and new
 * parameters, then a data-length request, then a 2M PHY request, each retried after a pause.
 * ble_worker_stop sets the stop flag and joins the thread.
 */
#include "services/ble/worker/ble_worker.h"

#include "services/ble/service/target/ble_service_target.h"
#include "services/ble/worker/ble_advertise_config.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo_hal_nwp.h"

#include "rsi_ble_apis.h"
#include "sl_status.h"

#include <cstring>

namespace {

constexpr const char* kTag = "BleWorker";
constexpr size_t kStackSize = 2048;

// Thread-flag bits: the thread waits on BleWorkerFlagAll and handles every bit present in one
// wake, so two events of one kind that arrive before it runs collapse into one pass.
enum BleWorkerFlag : uint32_t {
    BleWorkerFlagStop = 0x001,
    BleWorkerFlagAdvReport = 0x002,
    BleWorkerFlagConnect = 0x004,
    BleWorkerFlagDisconnect = 0x008,
    BleWorkerFlagPhyUpdate = 0x010,
    BleWorkerFlagConnUpdate = 0x020,
    BleWorkerFlagDataLength = 0x040,
    BleWorkerFlagRemoteFeatures = 0x080,
    BleWorkerFlagMoreData = 0x100,
    BleWorkerFlagWrite = 0x200,
    BleWorkerFlagMtu = 0x800,
    BleWorkerFlagAll = 0xFFF,
};

// MTU asked for in the exchange sent on each connection.
constexpr uint16_t kMtu = 200;
constexpr uint16_t kConnInterval = 8;    // 10 ms
constexpr uint16_t kConnLatency = 0;
constexpr uint16_t kConnTimeout = 2000;  // 20 s
// Passed together to rsi_ble_set_data_len as the octets and time requested.
constexpr uint16_t kDataLengthOctets = 251;
constexpr uint16_t kDataLengthTime = 17040;
// Requested for both TX and RX in rsi_ble_setphy.
constexpr uint8_t kPhy2M = 2;
// Passed to rsi_ble_set_wo_resp_notify_buf_info once the MTU event arrives.
constexpr uint8_t kBufMode = 1;
constexpr uint8_t kBufCount = 25;
// Pause before each retry and the failure count at which a request is dropped; with 5, a request
// is tried at most five times.
constexpr uint32_t kRetryMs = 500;
constexpr uint32_t kMaxFailures = 5;
// ble_worker_init searches handles 1..kAppearanceLastHandle for this characteristic UUID, then
// overwrites its value with kAppearanceValue.
constexpr uint16_t kAppearanceUuid = 0x2A01;
constexpr uint16_t kAppearanceLastHandle = 30;
constexpr uint8_t kAppearanceValue[2] = {0xC0, 0x00};
// Cap on a value written at registration; longer data is cut, so a data_size of 300 stores 240
// bytes.
constexpr size_t kMaxValue = 240;

// State of the single worker. Callbacks write the event copies and the peer address, and the
// thread reads them after the matching flag wakes it; a newer event of the same kind overwrites a
// copy the thread has not read yet.
struct BleWorker {
    MivoThread* thread;
    // Set by the thread on connect; cleared by the thread on disconnect, or by the disconnect
    // callback while stopped. ble_worker_notify sends only while it is set.
    bool connected;
    uint8_t device_found;
    uint8_t conn_params_updated;
    char remote_name[31];
    uint8_t remote_addr_type;
    char remote_dev_str_addr[18];
    uint8_t remote_dev_bd_addr[6];
    char str_remote_address[18];
    // Peer address from the last connect, disconnect or connection-update event; every
    // per-connection request goes to it.
    uint8_t remote_dev_address[6];
    rsi_ble_event_phy_update_t app_phy_update_complete;
    rsi_ble_event_data_length_update_t data_length_update;
    rsi_ble_event_conn_update_t event_conn_update_complete;
    rsi_ble_event_remote_features_t remote_dev_feature;
    rsi_ble_event_write_t app_ble_write_event;
    rsi_ble_event_mtu_t app_ble_mtu_event;
    // Set up once the radio answered every set-up step; running while the
    // thread may take flags; the NWP hold taken by the set-up.
    bool ready;
    // Read from callback context; ble_worker_raise and the stop path both touch it under the
    // kernel lock.
    volatile bool running;
    bool holds_nwp;
    // Per-connection failure counts, reset on each connect and counted by ble_worker_retry.
    uint32_t data_length_failures;
    uint32_t phy_failures;
};

// Created once by ble_worker_init and never released; null until then, so callbacks and API calls
// check it first.
BleWorker* ble_worker_instance = nullptr;

// Radio events only reach a running thread; a stopped one ignores them.
void ble_worker_raise(uint32_t flags) {
    BleWorker* worker = ble_worker_instance;
    if(!worker) return;
    // The lock keeps the running check and the flag set together against the thread clearing
    // running as it stops.
    const int32_t lock = mivo_kernel_lock();
    if(worker->running) mivo_thread_flags_set(mivo_thread_get_id(worker->thread), flags);
    mivo_kernel_restore_lock(lock);
}

// Unlocked check made before an event is copied into the worker; ble_worker_raise checks running
// again under the lock.
bool ble_worker_accepts_events() {
    return ble_worker_instance && ble_worker_instance->running;
}

// Callers have already checked that the worker exists; this dereferences it directly.
void ble_worker_set_peer(const uint8_t* address) {
    std::memcpy(ble_worker_instance->remote_dev_address, address, 6);
    rsi_6byte_dev_address_to_ascii(reinterpret_cast<uint8_t*>(ble_worker_instance->str_remote_address), address);
}

void ble_worker_on_adv_report_event(rsi_ble_event_adv_report_t* event) {
    (void)event;
    ble_worker_raise(BleWorkerFlagAdvReport);
}

void ble_worker_on_connect_event(rsi_ble_event_conn_status_t* event) {
    if(!ble_worker_accepts_events()) return;
    // The address is stored before the flag is raised, so the thread's connect handler sends its
    // requests to this peer.
    ble_worker_set_peer(event->dev_addr);
    ble_worker_raise(BleWorkerFlagConnect);
}

void ble_worker_on_enhance_conn_status_event(rsi_ble_event_enhance_conn_status_t* event) {
    if(!ble_worker_accepts_events()) return;
    ble_worker_set_peer(event->dev_addr);
    ble_worker_raise(BleWorkerFlagConnect);
}

void ble_worker_on_disconnect_event(rsi_ble_event_disconnect_t* event, uint16_t reason) {
    (void)reason;
    BleWorker* worker = ble_worker_instance;
    if(!worker) return;
    if(!worker->running) {
        // No thread to tell: a stopped worker only stops notifying.
        worker->connected = false;
        return;
    }
    // Stored so the disconnect log line names the peer that left.
    ble_worker_set_peer(event->dev_addr);
    ble_worker_raise(BleWorkerFlagDisconnect);
}

void ble_worker_phy_update_complete_event(rsi_ble_event_phy_update_t* event) {
    if(!ble_worker_accepts_events()) return;
    // The payload is copied because the thread reads it later, after the callback has returned.
    ble_worker_instance->app_phy_update_complete = *event;
    ble_worker_raise(BleWorkerFlagPhyUpdate);
}

void ble_worker_data_length_change_event(rsi_ble_event_data_length_update_t* event) {
    if(!ble_worker_accepts_events()) return;
    ble_worker_instance->data_length_update = *event;
    ble_worker_raise(BleWorkerFlagDataLength);
}

void ble_worker_on_conn_update_complete_event(rsi_ble_event_conn_update_t* event, uint16_t status) {
    (void)status;
    if(!ble_worker_accepts_events()) return;
    ble_worker_instance->event_conn_update_complete = *event;
    // Besides the copy, this takes the event's address as the peer.
    ble_worker_set_peer(event->dev_addr);
    ble_worker_raise(BleWorkerFlagConnUpdate);
}

void ble_worker_simple_peripheral_on_remote_features_event(rsi_ble_event_remote_features_t* event) {
    if(!ble_worker_accepts_events()) return;
    ble_worker_instance->remote_dev_feature = *event;
    ble_worker_raise(BleWorkerFlagRemoteFeatures);
}

void ble_worker_more_data_req_event(rsi_ble_event_le_dev_buf_ind_t* event) {
    (void)event;
    ble_worker_raise(BleWorkerFlagMoreData);
}

void ble_worker_on_gatt_write_event(uint16_t event_id, rsi_ble_event_write_t* event) {
    (void)event_id;
    if(!ble_worker_accepts_events()) return;
    ble_worker_instance->app_ble_write_event = *event;
    ble_worker_raise(BleWorkerFlagWrite);
}

void ble_worker_on_mtu_event(rsi_ble_event_mtu_t* event) {
    if(!ble_worker_accepts_events()) return;
    ble_worker_instance->app_ble_mtu_event = *event;
    // Refreshes only the text form; remote_dev_address keeps its last value.
    rsi_6byte_dev_address_to_ascii(reinterpret_cast<uint8_t*>(ble_worker_instance->str_remote_address),
        event->dev_addr);
    ble_worker_raise(BleWorkerFlagMtu);
}

void ble_worker_start_advertising() {
    // Failure is only logged, and callers carry on either way.
    const int32_t status = rsi_ble_start_advertising();
    if(status != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to start advertising, error code : 0x%08lx",
            static_cast<unsigned long>(status));
    } else {
        mivo_log_print_format(MivoLogLevelInfo, kTag, "Start advertising...");
    }
}

// Waits out a retry's pause; false when a disconnection or stop came first
// (their flags stay set for the next pass).
bool ble_worker_retry_pause() {
    // MivoFlagNoClear leaves a disconnect or stop flag in place for the main loop. A timeout
    // reports MivoFlagError, which here means the full pause elapsed.
    const uint32_t flags = mivo_thread_flags_wait(
        BleWorkerFlagDisconnect | BleWorkerFlagStop, MivoFlagWaitAny | MivoFlagNoClear, mivo_ms_to_ticks(kRetryMs));
    return (flags & MivoFlagError) != 0;
}

// Counts a failure of one kind; true while it is still to be retried.
bool ble_worker_retry(uint32_t* failures, const char* what) {
    (*failures)++;
    // With kMaxFailures at 5, failures 1 to 4 return true, and the fifth logs and returns false.
    if(*failures < kMaxFailures) return true;
    mivo_log_print_format(MivoLogLevelWarn, kTag, "Giving up on %s after %lu failures", what,
        static_cast<unsigned long>(*failures));
    return false;
}

void ble_worker_request_phy(BleWorker* worker) {
    // Asks the current peer for the 2M PHY on both TX and RX.
    const int32_t status = rsi_ble_setphy(reinterpret_cast<const int8_t*>(worker->remote_dev_address), kPhy2M,
        kPhy2M, 0);
    if(status == 0) return;
    if(static_cast<sl_status_t>(status) == SL_STATUS_BLE_PHY_ACCEPTED) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to set phy, error code : 0x%08lx",
            static_cast<unsigned long>(status));
        return;
    }
    // A retry re-raises the data-length flag, so the loop calls ble_worker_on_data_length, which
    // pauses and then calls this again.
    if(ble_worker_retry(&worker->phy_failures, "the 2M PHY")) mivo_thread_flags_set(
        mivo_thread_get_id(worker->thread), BleWorkerFlagDataLength);
}

bool ble_worker_peer_has_2m_phy(const BleWorker* worker) {
    // Bit 0x01 of the second byte of the last stored remote-features event decides whether a PHY
    // request is made.
    return worker->remote_dev_feature.remote_features[1] & 0x01;
}

// Runs for each connect flag. It resets both retry counts, then asks for MTU kMtu and, when
// conn_params_updated is zero, for kConnInterval as both bounds with the latency and timeout
// above. Any failure is only logged.
void ble_worker_on_connect(BleWorker* worker) {
    worker->connected = true;
    worker->data_length_failures = 0;
    worker->phy_failures = 0;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Connected, str_remote_address : %s", worker->str_remote_address);
    int32_t status = rsi_ble_mtu_exchange_event(worker->remote_dev_address, kMtu);
    if(status != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "MTU request cmd failed with error code = 0x%08lx",
            static_cast<unsigned long>(status));
    }
    if(!worker->conn_params_updated) {
        status = rsi_ble_conn_params_update(
            worker->remote_dev_address, kConnInterval, kConnInterval, kConnLatency, kConnTimeout);
        if(status != 0) {
            mivo_log_print_format(MivoLogLevelWarn, kTag,
                "Failed to update connection parameters, error code : 0x%08lx", static_cast<unsigned long>(status));
        }
    }
}

// Clears per-connection state and restarts advertising so a new central can connect.
void ble_worker_on_disconnect(BleWorker* worker) {
    worker->connected = false;
    mivo_log_print_format(
        MivoLogLevelInfo, kTag, "Disconnected, str_remote_address : %s", worker->str_remote_address);
    worker->device_found = 0;
    worker->conn_params_updated = 0;
    ble_worker_start_advertising();
}

// The first feature byte picks the path. With bit 0x20 set, it sends a data-length request, whose
// answer later leads to the PHY request; otherwise it goes straight to the PHY request when the
// peer supports it.
void ble_worker_on_remote_features(BleWorker* worker) {
    const uint8_t* features = worker->remote_dev_feature.remote_features;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Feature received is 0x%x", static_cast<unsigned>(features[0]));
    if(!worker->connected) return;
    if(features[0] & 0x20) {
        // Retries come back through this handler, so a nonzero count means a pause first; a
        // disconnect or stop during the pause drops the attempt.
        if(worker->data_length_failures > 0 && !ble_worker_retry_pause()) return;
        const int32_t status = rsi_ble_set_data_len(worker->remote_dev_address, kDataLengthOctets, kDataLengthTime);
        if(status == 0) return;
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to set data length, error code : 0x%08lx",
            static_cast<unsigned long>(status));
        if(ble_worker_retry(&worker->data_length_failures, "the data length")) {
            // Raising the flag on its own thread makes the next loop pass retry using the stored
            // feature event.
            mivo_thread_flags_set(mivo_thread_get_id(worker->thread), BleWorkerFlagRemoteFeatures);
        }
    } else if(ble_worker_peer_has_2m_phy(worker)) {
        ble_worker_request_phy(worker);
    }
}

void ble_worker_on_data_length(BleWorker* worker) {
    const rsi_ble_event_data_length_update_t& d = worker->data_length_update;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Max_tx_octets: %d\r\nMax_tx_time: %d\r\nMax_rx_octets: %d\r\nMax_rx_time: %d",
        d.MaxTxOctets, d.MaxTxTime, d.MaxRxOctets, d.MaxRxTime);
    // The PHY request follows a data-length answer only while connected and only when the peer
    // supports it; the pause runs even before the first attempt.
    if(!worker->connected || !ble_worker_peer_has_2m_phy(worker)) return;
    if(!ble_worker_retry_pause()) return;
    ble_worker_request_phy(worker);
}

void ble_worker_on_mtu(BleWorker* worker) {
    mivo_log_print_format(MivoLogLevelInfo, kTag, "MTU size received from remote device(%s) is %u",
        worker->str_remote_address, static_cast<unsigned>(worker->app_ble_mtu_event.mtu_size));
    // Set per peer once the MTU exchange has completed; failure is only logged.
    const int32_t status = rsi_ble_set_wo_resp_notify_buf_info(worker->remote_dev_address, kBufMode, kBufCount);
    if(status != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to set the buffer configuration mode, error: 0x%08lx",
            static_cast<unsigned long>(status));
    } else {
        mivo_log_print_format(MivoLogLevelInfo, kTag,
            "Buffer configuration done for notify and set_att cmds buf mode = %d , max buff count =%d", kBufMode,
            kBufCount);
    }
}

int32_t ble_worker_thread_callback(void* context) {
    auto* worker = static_cast<BleWorker*>(context);
    mivo_check(worker);
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Worker Thread Start");
    for(;;) {
        // Waits for any flag and clears the ones it returns; the checks below then run in this
        // order on every wake.
        const uint32_t flags = mivo_thread_flags_wait(BleWorkerFlagAll, MivoFlagWaitAny, MivoWaitForever);
        mivo_check(!(flags & MivoFlagError));
        // Connect and disconnect run before the tuning handlers, so a connect and its remote
        // features in one wake already see connected set.
        if(flags & BleWorkerFlagConnect) ble_worker_on_connect(worker);
        if(flags & BleWorkerFlagDisconnect) ble_worker_on_disconnect(worker);
        // A stop or a disconnection that came while a request was with the
        // radio ends its retries.
        const bool stopping = flags & BleWorkerFlagStop;
        if(!stopping && (flags & BleWorkerFlagRemoteFeatures)) ble_worker_on_remote_features(worker);
        if(!stopping && (flags & BleWorkerFlagDataLength)) ble_worker_on_data_length(worker);
        if(flags & BleWorkerFlagPhyUpdate) {
            mivo_log_print_format(MivoLogLevelInfo, kTag, "Tx Phy rate = 0x%x  and Rx Phy rate = 0x%x",
                static_cast<unsigned>(worker->app_phy_update_complete.TxPhy),
                static_cast<unsigned>(worker->app_phy_update_complete.RxPhy));
        }
        if(flags & BleWorkerFlagConnUpdate) {
            const rsi_ble_event_conn_update_t& u = worker->event_conn_update_complete;
            mivo_log_print_format(MivoLogLevelInfo, kTag,
                "Connection parameters update completed \r\n Connection interval = %d, Latency = %d, Supervision Timeout = %d",
                u.conn_interval, u.conn_latency, u.timeout);
        }
        if(flags & BleWorkerFlagMtu) ble_worker_on_mtu(worker);
        if(flags & BleWorkerFlagWrite) {
            mivo_log_print_format(MivoLogLevelInfo, kTag, "Received packet type = %u",
                static_cast<unsigned>(worker->app_ble_write_event.pkt_type));
        }
        // Stop comes last, so the other flags of the same wake are handled first. Clearing running
        // under the lock makes ble_worker_raise drop later events; the thread then returns to
        // ble_worker_stop's join.
        if(flags & BleWorkerFlagStop) {
            (void)rsi_ble_stop_advertising();
            const int32_t lock = mivo_kernel_lock();
            worker->running = false;
            mivo_kernel_restore_lock(lock);
            return 0;
        }
    }
}

// Registers every radio callback in this file; the fields it does not set stay value-initialised
// by the {} initialisers.
void ble_worker_register_callbacks() {
    rsi_ble_gap_callbacks_t gap{};
    gap.adv_report = ble_worker_on_adv_report_event;
    gap.connect = ble_worker_on_connect_event;
    gap.disconnect = ble_worker_on_disconnect_event;
    gap.phy_update = ble_worker_phy_update_complete_event;
    gap.data_length_update = ble_worker_data_length_change_event;
    gap.enhance_connect = ble_worker_on_enhance_conn_status_event;
    gap.conn_update_complete = ble_worker_on_conn_update_complete_event;
    rsi_ble_gap_register_callbacks(&gap);
    rsi_ble_gap_extended_callbacks_t extended{};
    extended.remote_features = ble_worker_simple_peripheral_on_remote_features_event;
    extended.more_data_request = ble_worker_more_data_req_event;
    rsi_ble_gap_extended_register_callbacks(&extended);
    rsi_ble_gatt_callbacks_t gatt{};
    gatt.write = ble_worker_on_gatt_write_event;
    gatt.mtu = ble_worker_on_mtu_event;
    rsi_ble_gatt_register_callbacks(&gatt);
}

// The NWP hold comes from the shared bring-up, so no other user shuts the
// NWP down under the radio. While a tool runs it in a configuration of its
// own the set-up waits (state Error) and never touches the tool's radio.
bool ble_worker_take_nwp(BleWorker* worker) {
    // A later set-up attempt reuses a hold kept from an earlier one instead of taking another.
    if(worker->holds_nwp) return true;
    uint32_t status = 0;
    if(!mivo_hal_nwp_hold_own(&status)) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Wi-Fi Initialization Failed, Error Code : 0x0x%08lx",
            static_cast<unsigned long>(status));
        return false;
    }
    worker->holds_nwp = true;
    // An already-initialised NWP still counts as held.
    if(status == SL_STATUS_ALREADY_INITIALIZED) mivo_log_print_format(MivoLogLevelInfo, kTag, "Already initialized");
    return true;
}

// Runs the set-up in order: NWP hold, local address (logged only), callbacks, local name,
// advertising data. On a false return ble_worker_init releases the hold.
bool ble_hw_config(BleWorker* worker) {
    if(!ble_worker_take_nwp(worker)) return false;
    uint8_t address[6] = {};
    int32_t status = rsi_bt_get_local_device_address(address);
    if(status != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Get local device address failed = 0x%08lx",
            static_cast<unsigned long>(status));
        return false;
    }
    char text[18] = {};
    rsi_6byte_dev_address_to_ascii(reinterpret_cast<uint8_t*>(text), address);
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Local device address %s", text);
    ble_worker_register_callbacks();
    // Gives the radio the same NUL-ended name that the advertising record carries.
    status = rsi_bt_set_local_name(reinterpret_cast<const uint8_t*>(advertise_config.local_name.value));
    if(status != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to set local name, error code : 0x%08lx",
            static_cast<unsigned long>(status));
        return false;
    }
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Flags: %d", advertise_config.flags.value);
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Appearance: %04X", static_cast<unsigned>(advertise_config.appearance.value));
    mivo_log_print_format(
        MivoLogLevelInfo, kTag, "Manufacturer: %04X", static_cast<unsigned>(advertise_config.manufacturer.value));
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Local Name: %s", advertise_config.local_name.value);
    // Passes the whole 25-byte record as laid out; a failure here is only logged, and set-up still
    // succeeds.
    status = rsi_ble_set_advertise_data(reinterpret_cast<const uint8_t*>(&advertise_config), sizeof(advertise_config));
    if(status != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to set advertise data, error code : 0x%08lx",
            static_cast<unsigned long>(status));
    }
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Wireless Initialization Success");
    return true;
}

// Turns attribute bytes read back from the radio into a BleUuid. Two bytes are read as
// little-endian, so {0x01, 0x2A} gives 0x2A01; sixteen are stored in reverse order. Any other size
// keeps uuid_size but leaves the value zero.
BleUuid ble_uuid_from_air(const uint8_t* bytes, size_t size) {
    BleUuid u{};
    u.uuid_size = static_cast<uint8_t>(size);
    if(size == 2) {
        u.uuid.Char_UUID_16 = static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
    } else if(size == 16) {
        for(size_t i = 0; i < 16; i++) u.uuid.Char_UUID_128[i] = bytes[15 - i];
    }
    return u;
}

} // namespace

// The 128-bit form the radio SDK takes (see ble_prepare_uuid).
uuid128_t ble_worker_prepare_128bit_uuid(const uint8_t* b) {
    uuid128_t u{};
    u.data1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
              static_cast<uint32_t>(b[2]) << 8 | b[3];
    u.data2 = static_cast<uint16_t>(b[4] << 8 | b[5]);
    u.data3 = static_cast<uint16_t>(b[6] << 8 | b[7]);
    const uint8_t order[8] = {9, 8, 11, 10, 15, 14, 13, 12};
    for(size_t i = 0; i < 8; i++) u.data4[i] = b[order[i]];
    return u;
}

uuid_t ble_prepare_uuid(const Char_UUID_t& uuid, uint8_t size) {
    // Any size other than 2 or 16 fails mivo_check.
    mivo_check(size == 2 || size == 16);
    uuid_t out{};
    out.size = size;
    if(size == 2) {
        out.val.val16 = uuid.Char_UUID_16;
    } else {
        out.val.val128 = ble_worker_prepare_128bit_uuid(uuid.Char_UUID_128);
    }
    return out;
}

// Walks the handles with step as its state. Step 0 expects a bare UUID of 2, 16 or 32 bytes and
// treats anything else as a declaration. Step 1 reads a declaration as properties, value handle
// (low byte first), then UUID, and jumps to the value handle. Steps 2 and 3 skip the value, plus
// one more handle when notify or indicate is set.
bool ble_find_characteristic_value_handle_by_uiid(const BleUuid& uuid, uint16_t last_handle, uint16_t* output_handle) {
    mivo_check(output_handle);
    uint8_t step = 0;
    bool matched = false;
    uint16_t handle = 1;
    // One response buffer serves every handle and is freed after the loop, which every path leaves
    // through a break.
    auto* value = static_cast<rsi_ble_resp_local_att_value_t*>(mivo_malloc(sizeof(rsi_ble_resp_local_att_value_t)));
    for(;;) {
        if(handle > last_handle) {
            mivo_log_print_format(MivoLogLevelInfo, "BLE", "Exit");
            break;
        }
        std::memset(value, 0, sizeof(*value));
        const int32_t status = rsi_ble_get_local_att_value(handle, value);
        // A handle that fails to read, or comes back with handle 0, is skipped without changing
        // step.
        if(status != 0 || value->handle == 0) {
            mivo_log_print_format(MivoLogLevelInfo, "BLE", "Take next handle");
            handle++;
            continue;
        }
        const size_t length = value->data_len;
        if(step == 0) {
            if(length == 2 || length == 16 || length == 32) {
                // A bare UUID is compared too, so matched can become true here; the next
                // declaration's comparison overwrites it.
                matched = ble_compare_uuid(ble_uuid_from_air(value->data, length), uuid);
                step = 1;
                handle++;
                continue;
            }
            // Falls through to step 1 on this same handle.
            step = 1;
        }
        if(step == 1) {
            if(length >= 3) {
                // Example: a declaration read back as {0x02, 0x03, 0x00, 0x01, 0x2A} has
                // properties 0x02, value handle 0x0003 and UUID 0x2A01, so that target yields
                // output_handle 3.
                matched = ble_compare_uuid(ble_uuid_from_air(value->data + 3, length - 3), uuid);
                const uint16_t value_handle = static_cast<uint16_t>(value->data[1] | value->data[2] << 8);
                if(matched) {
                    *output_handle = value_handle;
                    break;
                }
                step = (value->data[0] & (BleCharPropertyNotify | BleCharPropertyIndicate)) ? 2 : 3;
                // A zero value handle falls back to the next handle so the walk still moves
                // forward.
                handle = value_handle ? value_handle : static_cast<uint16_t>(handle + 1);
            } else {
                handle++;
            }
            continue;
        }
        // At the value handle, step 2 becomes 3 to skip one more handle, and step 3 returns to 0.
        step = step == 2 ? 3 : 0;
        handle++;
    }
    mivo_free(value);
    return matched;
}

bool ble_worker_init() {
    if(!ble_worker_instance) {
        // The worker is zero-allocated, so ready, running, holds_nwp, connected and the counts all
        // start false or zero.
        auto* worker = static_cast<BleWorker*>(mivo_calloc(1, sizeof(BleWorker)));
        worker->thread = mivo_thread_alloc_ex("BleWorker", kStackSize, ble_worker_thread_callback, worker);
        ble_worker_instance = worker;
    }
    BleWorker* worker = ble_worker_instance;
    // Once set-up has succeeded, later calls do nothing more.
    if(worker->ready) return true;
    if(!ble_hw_config(worker)) {
        // A later attempt starts from a fresh bring-up.
        if(worker->holds_nwp && mivo_hal_nwp_deinit()) worker->holds_nwp = false;
        return false;
    }
    worker->ready = true;
    BleUuid appearance{};
    appearance.uuid.Char_UUID_16 = kAppearanceUuid;
    appearance.uuid_size = 2;
    uint16_t handle = 0;
    // Searches handles up to 30 for the appearance characteristic; when found, writes
    // kAppearanceValue there and only logs the status. A miss still returns true.
    if(ble_find_characteristic_value_handle_by_uiid(appearance, kAppearanceLastHandle, &handle)) {
        mivo_log_print_format(MivoLogLevelInfo, kTag, "Handle found: %04X", static_cast<unsigned>(handle));
        const int32_t status = rsi_ble_set_local_att_value(handle, sizeof(kAppearanceValue), kAppearanceValue);
        mivo_log_print_format(MivoLogLevelInfo, kTag, "Status: %lX", static_cast<unsigned long>(status));
    }
    return true;
}

bool ble_worker_is_ready() {
    return ble_worker_instance && ble_worker_instance->ready;
}

void ble_worker_start() {
    BleWorker* worker = ble_worker_instance;
    // Needs a finished set-up; a second start while running does nothing.
    if(!worker || !worker->ready || worker->running) return;
    // Advertising starts before running is set and the thread started; only the thread clears
    // running again, when it stops.
    ble_worker_start_advertising();
    worker->running = true;
    mivo_thread_start(worker->thread);
}

void ble_worker_stop() {
    BleWorker* worker = ble_worker_instance;
    if(!worker || !worker->running) return;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Stopping BLE...");
    // A stop flag raised while the thread waits in a retry pause ends that pause at once, and the
    // join then waits for the loop to return.
    mivo_thread_flags_set(mivo_thread_get_id(worker->thread), BleWorkerFlagStop);
    mivo_thread_join(worker->thread);
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Stopped");
}

// Requires a finished set-up, which is checked. It adds the service and keeps its handler and
// start handle in the object. Each characteristic then gets a declaration, its value and, for
// notify or indicate, a CCCD at consecutive handles. An attribute failure is only logged, and the
// call still returns true.
bool ble_worker_register_service(BleServiceObject* service) {
    mivo_check(service && ble_worker_is_ready());
    const BleServiceDescriptor* desc = service->desc;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "register_service");
    rsi_ble_resp_add_serv_t response{};
    const int32_t added = rsi_ble_add_service(ble_prepare_uuid(desc->uuid, desc->uuid_size), &response);
    if(added != 0) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Failed to add service %s, error code : 0x%08lx", desc->name,
            static_cast<unsigned long>(added));
        return false;
    }
    service->service_handler = response.serv_handler;
    service->start_handle = response.start_handle;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Serv: 0x%04X", static_cast<unsigned>(response.start_handle));

    // One request buffer, reused by add for every attribute and freed at the end.
    auto* request = static_cast<rsi_ble_req_add_att_t*>(mivo_malloc(sizeof(rsi_ble_req_add_att_t)));
    auto add = [&](uint16_t handle, const uuid_t& type, uint8_t property, const uint8_t* data, size_t size) {
        std::memset(request, 0, sizeof(*request));
        request->serv_handler = service->service_handler;
        request->handle = handle;
        request->att_uuid = type;
        request->property = property;
        request->config_bitmap = 0;
        request->data_len = static_cast<uint16_t>(size);
        if(size) std::memcpy(request->data, data, size);
        const int32_t status = rsi_ble_add_attribute(request);
        if(status != 0) {
            mivo_log_print_format(MivoLogLevelWarn, kTag, "Status: %04lX", static_cast<unsigned long>(status));
        }
        return status;
    };
    auto uuid16 = [](uint16_t value) {
        uuid_t u{};
        u.size = 2;
        u.val.val16 = value;
        return u;
    };

    // Handles follow from start_handle. With a start of 0x10 and the UART service, Rx gets
    // declaration 0x11 and value 0x12; Tx gets declaration 0x13, value 0x14 and CCCD 0x15.
    uint16_t h = response.start_handle;
    for(uint8_t i = 0; i < desc->char_count; i++) {
        BleCharacteristicObject* c = ble_service_get_char(service, static_cast<uint8_t>(i));
        // A missing characteristic object is skipped and uses no handles.
        if(!c) continue;
        const BleCharacteristicDescriptor* d = c->descriptor;
        const uuid_t type = ble_prepare_uuid(d->uuid, d->uuid_size);
        // The value sits right after its declaration, which goes at h + 1.
        const uint16_t value_handle = static_cast<uint16_t>(h + 2);

        // Declaration: {properties, 0, value handle, UUID in the radio's form}.
        uint8_t declaration[20] = {d->char_properties, 0, static_cast<uint8_t>(value_handle),
            static_cast<uint8_t>(value_handle >> 8)};
        if(d->uuid_size == 2) {
            declaration[4] = static_cast<uint8_t>(d->uuid.Char_UUID_16);
            declaration[5] = static_cast<uint8_t>(d->uuid.Char_UUID_16 >> 8);
        } else {
            // Example: for a UUID written b0..b15, bytes 4..19 become b3 b2 b1 b0 b5 b4 b7 b6 b9
            // b8 b11 b10 b15 b14 b13 b12, that is data1..data3 low byte first and then data4 as
            // stored.
            const uuid128_t& w = type.val.val128;
            const uint8_t radio[8] = {static_cast<uint8_t>(w.data1), static_cast<uint8_t>(w.data1 >> 8),
                static_cast<uint8_t>(w.data1 >> 16), static_cast<uint8_t>(w.data1 >> 24), static_cast<uint8_t>(w.data2),
                static_cast<uint8_t>(w.data2 >> 8), static_cast<uint8_t>(w.data3), static_cast<uint8_t>(w.data3 >> 8)};
            std::memcpy(declaration + 4, radio, 8);
            std::memcpy(declaration + 12, w.data4, 8);
        }
        mivo_log_print_format(MivoLogLevelInfo, kTag, "Add char %s att handle: %04X", d->name,
            static_cast<unsigned>(h + 1));
        // The length is the UUID size plus the four leading bytes: 6 for a 16-bit UUID, 20 for a
        // 128-bit one.
        add(static_cast<uint16_t>(h + 1), uuid16(0x2803), BleCharPropertyRead, declaration,
            static_cast<size_t>(d->uuid_size) + 4);

        mivo_log_print_format(MivoLogLevelInfo, kTag, "Add char %s val att handle: %04X", d->name,
            static_cast<unsigned>(value_handle));
        // The characteristic gets its value handle before the value is added, whatever add then
        // returns.
        ble_characteristic_set_handle(c, value_handle);
        const size_t size = c->data_size > kMaxValue ? kMaxValue : c->data_size;
        add(value_handle, type, d->char_properties, c->data, size);
        // h tracks the last handle used, so the next declaration goes right after it.
        h = value_handle;

        if(d->char_properties & (BleCharPropertyNotify | BleCharPropertyIndicate)) {
            const uint8_t cccd[2] = {0, 0};
            // The descriptor starts with both bytes zero and is readable and writable.
            const int32_t status = add(static_cast<uint16_t>(h + 1), uuid16(0x2902),
                BleCharPropertyRead | BleCharPropertyWrite, cccd, sizeof(cccd));
            mivo_log_print_format(MivoLogLevelInfo, kTag, "Add CCCD handle: %04X, Ret: %lX",
                static_cast<unsigned>(h + 1), static_cast<unsigned long>(status));
            h = static_cast<uint16_t>(h + 1);
        }
    }
    mivo_free(request);
    return true;
}

void ble_worker_set_value(uint16_t handle, uint8_t data_size, const uint8_t* data) {
    // Needs a finished set-up; a zero handle is ignored.
    if(!ble_worker_is_ready() || handle == 0) return;
    (void)rsi_ble_set_local_att_value(handle, data_size, data);
}

void ble_worker_notify(uint16_t handle, uint8_t data_size, const uint8_t* data) {
    BleWorker* worker = ble_worker_instance;
    // The value is stored even with no central connected, so a later read gets it; a notification
    // goes to the stored peer only while connected.
    if(!worker || !worker->ready) return;
    (void)rsi_ble_set_local_att_value(handle, data_size, data);
    if(!worker->connected) return;
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Notify value of 0x%04X", static_cast<unsigned>(handle));
    (void)rsi_ble_notify_value(worker->remote_dev_address, handle, data_size, data);
}
