/*
 * Serves Wi-Fi requests arriving on the link's Wifi channel. The link's receive thread copies each
 * message into a fixed ring under the kernel lock and sets a custom event. The event loop's thread
 * then takes the messages in order, checks each one and dispatches it by type to a handler, which
 * sends exactly one response. A finished scan and a lost association come from the radio SDK's
 * thread in the same way, as custom events the loop handles. State changes are published on "wifi"
 * and association changes on "wifi_station"; Init holds the network processor and Deinit releases
 * it.
 */
#include "services/wifi/wifi.h"

#include "services/intercom/intercom.h"
#include "services/wifi/wifi_net.h"
#include "services/wifi/wifi_station.h"

#include "mivo/core/check.h"
#include "mivo/core/event_loop.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"
#include "mivo_hal_nwp.h"
#include "wifi_config_client.h"

#include "sl_net.h"
#include "sl_wifi.h"

#include <cstring>

namespace {

constexpr const char* kTag = "Wifi";
// The event values are separate bits, so several waiting events arrive together in one mask.
constexpr uint32_t kEventRequest = 1;
constexpr uint32_t kEventScanDone = 2;
constexpr uint32_t kEventStationLost = 4;
// A join is tried up to three times, with a 250 ms pause after each failed sl_net_up.
constexpr uint32_t kConnectAttempts = 3;
constexpr uint32_t kConnectRetryMs = 250;

// Credentials must not outlive their use; a plain memset may be dropped as a
// dead store.
void wipe(void* data, size_t size) {
    // Volatile stores cannot be removed, so every byte is written even when the buffer is never
    // read again.
    volatile auto* p = static_cast<volatile uint8_t*>(data);
    for(size_t i = 0; i < size; i++) p[i] = 0;
}

// A scoped kernel lock: the queue is shared with the link's receive thread,
// the lost association with the radio's.
struct QueueLock {
    int32_t lock;
    // The value saved by the lock is restored when the scope ends, so every early return still
    // unlocks.
    QueueLock() : lock(mivo_kernel_lock()) { mivo_check(lock >= 0); }
    ~QueueLock() { mivo_check(mivo_kernel_restore_lock(lock) >= 0); }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
};

// "<what>: <status in hexadecimal>"
void log_failure(const char* what, uint32_t status) {
    mivo_log_print_format(MivoLogLevelError, kTag, "%s: %lX", what, static_cast<unsigned long>(status));
}

void wifi_set_state(Wifi* wifi, WifiState state) {
    // Publishing happens only on a change. Subscribers get a pointer to the field itself.
    if(wifi->state == state) return;
    wifi->state = state;
    mivo_pubsub_publish(wifi->event_pubsub, &wifi->state);
}

void wifi_publish_station(Wifi* wifi, WifiStationEvent event) {
    // The event lives in this stack frame, so the pointer it publishes is valid only during the
    // publish call.
    mivo_pubsub_publish(wifi->station_pubsub, &event);
}

// The association this service made has ended, with its 802.11 reason.
void wifi_station_left(Wifi* wifi, uint16_t reason, uint32_t sdk_status) {
    // The associated flag keeps one association from being reported twice, for example when a lost
    // event and a Disconnect request both arrive.
    if(!wifi->associated) return;
    wifi->associated = false;
    wifi_publish_station(wifi, {WifiStationEventDisconnected, WifiJoinFailureUnknown, reason, sdk_status});
}

// What the radio's last refusal tells of why the join failed.
WifiStationEvent wifi_join_failure(uint32_t status) {
    // Any other status keeps Unknown as the cause, and the raw status goes along in the event.
    WifiJoinFailure cause = WifiJoinFailureUnknown;
    switch(status) {
    case SL_STATUS_WIFI_NO_AP_FOUND: cause = WifiJoinFailureSsidNotFound; break;
    case SL_STATUS_WIFI_AUTH_FAILED: cause = WifiJoinFailureAuthentication; break;
    case SL_STATUS_TIMEOUT: cause = WifiJoinFailureAssociation; break;
    default: break;
    }
    // A join failure has no 802.11 reason, so it carries the unspecified value.
    return {WifiStationEventJoinFailed, cause, kWifiStatusUnspecified, status};
}

// On the radio SDK's thread: a join event with the failure bit is the
// association lost.
sl_status_t wifi_join_callback(uint32_t event, void* data, uint32_t data_length, void* arg) {
    auto* wifi = static_cast<Wifi*>(arg);
    mivo_check(wifi);
    // Join events without the failure bit are left alone.
    if((event & SL_WIFI_EVENT_FAIL_INDICATION) == 0) return 0;
    sl_status_t status = SL_STATUS_FAIL;
    // The status stays SL_STATUS_FAIL when the event carries no data or too few bytes.
    if(data && data_length >= sizeof(sl_status_t)) std::memcpy(&status, data, sizeof(status));
    {
        // The lock is needed because wifi_handle_station_lost reads and clears these two fields on
        // the loop's thread.
        QueueLock lock;
        wifi->lost = true;
        wifi->lost_status = status;
    }
    // This thread publishes nothing; the loop reports the loss.
    mivo_event_loop_set_custom_event(wifi->event_loop, kEventStationLost);
    return 1;
}

void wifi_handle_station_lost(Wifi* wifi) {
    uint32_t status = 0;
    {
        QueueLock lock;
        // A loss that has already been handled, or an event with no loss waiting, ends here.
        if(!wifi->lost) return;
        wifi->lost = false;
        status = wifi->lost_status;
    }
    // A loss seen with no association is dropped once its flag is cleared, for example after a
    // Disconnect.
    if(!wifi->associated) return;
    mivo_log_print_format(MivoLogLevelWarn, kTag, "Wifi connection lost: %lX", static_cast<unsigned long>(status));
    wifi_station_left(wifi, kWifiReasonInactivity, status);
}

// The union goes out clean: no answer carries bytes of an earlier one.
void wifi_clear_response(Wifi* wifi, uint8_t type) {
    // Each handler runs after this call, because wifi_handle_request clears the response before
    // dispatching.
    std::memset(&wifi->response, 0, sizeof(wifi->response));
    wifi->response.type = static_cast<WifiRequestType>(type);
}

void wifi_send_response(Wifi* wifi, WifiStatus status) {
    wifi->response.status = status;
    const size_t sent =
        intercom_tx(wifi->intercom, IntercomChannelWifi, &wifi->response, sizeof(wifi->response), MivoWaitForever);
    mivo_check(sent == sizeof(wifi->response));
}

void wifi_answer(Wifi* wifi, uint32_t sl_status) {
    wifi_send_response(wifi, wifi_decode_sl_status(sl_status));
}

void wifi_init_request_handler(Wifi* wifi) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Init");
    uint32_t status = SL_STATUS_OK;
    if(wifi->nwp_held) {
        // Held already: the SDK answers that it is up.
        status = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client, wifi, nullptr);
    } else {
        // A hold is taken only on success, and status reports why it failed.
        wifi->nwp_held = mivo_hal_nwp_hold_own(&status);
        // ALREADY_INITIALIZED without a hold means someone else owns the processor, and it gets a
        // fixed FailedToInitialize answer.
        if(!wifi->nwp_held && status == SL_STATUS_ALREADY_INITIALIZED) {
            // A tool runs the processor in its own mode: no station can come
            // up on it until the tool lets go.
            log_failure("Failed to initialise Wifi", status);
            wifi_send_response(wifi, WifiStatusFailedToInitialize);
            return;
        }
    }
    // ALREADY_INITIALIZED counts as success and goes back in the answer, where it decodes to
    // WifiStatusAlreadyInitialized.
    if(status != SL_STATUS_OK && status != SL_STATUS_ALREADY_INITIALIZED) {
        log_failure("Failed to initialise Wifi", status);
        wifi_answer(wifi, status);
        return;
    }
    sl_mac_address_t mac{};
    const sl_status_t mac_status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &mac);
    if(mac_status != SL_STATUS_OK) {
        log_failure("Failed to get MAC address", mac_status);
        wifi_answer(wifi, mac_status);
        return;
    }
    // The MAC goes into the cleared response before the answer is sent, both on a first Init and
    // on a repeat.
    std::memcpy(wifi->response.hw_address.bytes, mac.octet, sizeof(mac.octet));
    // This service's own station stays joined: a repeated Init leaves it Up.
    if(wifi->state != WifiStateUp) wifi_set_state(wifi, WifiStateDown);
    wifi_answer(wifi, status);
}

void wifi_deinit_request_handler(Wifi* wifi) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Deinit");
    // Deinit without a hold is answered as NOT_INITIALIZED, and nothing changes.
    if(!wifi->nwp_held) {
        log_failure("Failed to deinitialise Wifi", SL_STATUS_NOT_INITIALIZED);
        wifi_answer(wifi, SL_STATUS_NOT_INITIALIZED);
        return;
    }
    if(wifi->state == WifiStateUp) {
        // Others may keep the NWP up: the station leaves on its own.
        const uint32_t down = wifi_net_client_down();
        if(down != SL_STATUS_OK) log_failure("Failed to bring Wifi interface DOWN", down);
        // Disconnected with the Leaving reason is published before the state drops to Down.
        wifi_station_left(wifi, kWifiReasonLeaving, 0);
        wifi_set_state(wifi, WifiStateDown);
    }
    uint32_t status = SL_STATUS_OK;
    const bool released = mivo_hal_nwp_release(&status);
    // The count has dropped this hold whatever the shutdown did.
    wifi->nwp_held = false;
    // A pending scan is dropped. Its later scan-done event finds scanning false and sends nothing.
    wifi->scanning = false;
    if(!released) {
        // A failed release that still reports OK is answered as FAIL, so the answer never looks
        // like success.
        if(status == SL_STATUS_OK) status = SL_STATUS_FAIL;
        log_failure("Failed to deinitialise Wifi", status);
        wifi_answer(wifi, status);
        return;
    }
    // The state becomes Deinit only after a clean release. After a failure it stays as it was.
    wifi_set_state(wifi, WifiStateDeinit);
    wifi_answer(wifi, SL_STATUS_OK);
}

// Declared here because the scan handler registers this callback.
sl_status_t wifi_scan_callback(uint32_t event, void* data, uint32_t data_length, void* arg);

void wifi_scan_request_handler(Wifi* wifi) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Scan");
    // A tool's scan on the shared processor may have taken the callback.
    mivo_check(sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi) == SL_STATUS_OK);
    sl_wifi_scan_configuration_t configuration = default_wifi_scan_configuration;
    configuration.type = SL_WIFI_SCAN_TYPE_EXTENDED;
    const sl_status_t status = sl_wifi_start_scan(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, nullptr, &configuration);
    // IN_PROGRESS means the results come later through the callback. The answer is then sent by
    // wifi_prepare_scan_response, not here.
    if(status == SL_STATUS_IN_PROGRESS) {
        wifi->scanning = true;
        return;
    }
    if(status != SL_STATUS_OK) log_failure("Failed to start Wifi scan", status);
    // Any other status, OK included, is answered at once and leaves scanning false.
    wifi_answer(wifi, status);
}

// On the radio SDK's thread.
sl_status_t wifi_scan_callback(uint32_t event, void* data, uint32_t data_length, void* arg) {
    auto* wifi = static_cast<Wifi*>(arg);
    mivo_check(wifi);
    const bool failed = (event & SL_WIFI_EVENT_FAIL_INDICATION) != 0;
    sl_status_t status = SL_STATUS_OK;
    if(failed) {
        status = SL_STATUS_FAIL;
        if(data && data_length >= sizeof(sl_status_t)) std::memcpy(&status, data, sizeof(status));
    }
    // The callback only stores the decoded status and sets the event; the results are fetched on
    // the loop's thread.
    wifi->scan_status = wifi_decode_sl_status(status);
    mivo_event_loop_set_custom_event(wifi->event_loop, kEventScanDone);
    return failed ? 1 : 0;
}

void wifi_prepare_scan_response(Wifi* wifi) {
    // The scanning flag lets only one response go out for each started scan.
    if(!wifi->scanning) return;
    wifi->scanning = false;
    wifi_clear_response(wifi, WifiRequestTypeScan);
    WifiStatus status = static_cast<WifiStatus>(wifi->scan_status);
    auto* results = static_cast<sl_wifi_extended_scan_result_t*>(
        mivo_calloc(kWifiScanResultsMax, sizeof(sl_wifi_extended_scan_result_t)));
    uint16_t count = 0;
    sl_wifi_extended_scan_result_parameters_t parameters{results, kWifiScanResultsMax, &count};
    const sl_status_t fetched = sl_wifi_get_stored_scan_results(SL_WIFI_CLIENT_2_4GHZ_INTERFACE, &parameters);
    WifiScanResults& out = wifi->response.scan_results;
    if(fetched != SL_STATUS_OK) {
        log_failure("Failed to get Wifi scan results", fetched);
        status = wifi_decode_sl_status(fetched);
        out.count = 0;
    } else {
        // The count is clamped so the copy never writes past out.data.
        if(count > kWifiScanResultsMax) count = kWifiScanResultsMax;
        for(uint16_t i = 0; i < count; i++) {
            // Names shorter than the field get their trailing zeros from the cleared response.
            std::strncpy(out.data[i].ssid, reinterpret_cast<const char*>(results[i].ssid), sizeof(out.data[i].ssid));
            out.data[i].security_mode = static_cast<WifiSecurityMode>(results[i].security_mode);
            out.data[i].rssi = results[i].rssi;
        }
        out.count = static_cast<uint8_t>(count);
    }
    // The SDK's stored results are flushed on both paths, after the copy and before the answer.
    sli_wifi_flush_scan_results_database();
    mivo_free(results);
    wifi_send_response(wifi, status);
}

sl_ip_management_t wifi_encode_ip_management(uint8_t mgmt) {
    // Any value other than Static is treated as DHCP.
    return mgmt == WifiIpManagementStatic ? SL_IP_MANAGEMENT_STATIC_IP : SL_IP_MANAGEMENT_DHCP;
}

sl_ip_address_type_t wifi_encode_ip_type(uint8_t type) {
    // Any value other than V4 is treated as IPv6.
    return type == WifiIpTypeV4 ? SL_IPV4 : SL_IPV6;
}

WifiIpManagement wifi_decode_ip_management(sl_ip_management_t mode) {
    switch(mode) {
    case SL_IP_MANAGEMENT_STATIC_IP: return WifiIpManagementStatic;
    case SL_IP_MANAGEMENT_DHCP: return WifiIpManagementDynamic;
    }
    // An unknown SDK mode crashes instead of sending a made-up value.
    mivo_crash("Invalid sl_ip_management_t value");
}

WifiIpType wifi_decode_ip_type(sl_ip_address_type_t type) {
    switch(type) {
    case SL_IPV4: return WifiIpTypeV4;
    case SL_IPV6: return WifiIpTypeV6;
    }
    mivo_crash("Invalid sl_ip_address_type_t value");
}

WifiSecurityMode wifi_decode_security(sl_wifi_security_t security) {
    // Any value below Max is used as the WifiSecurityMode number directly. Anything else crashes.
    if(static_cast<uint32_t>(security) >= WifiSecurityModeMax) mivo_crash("Invalid sl_wifi_security_t value");
    return static_cast<WifiSecurityMode>(security);
}

sl_status_t wifi_connect(Wifi* wifi, sl_net_wifi_client_profile_t& profile) {
    const WifiConnectRequest& c = wifi->request.connect_request;
    // The length is bounded by the profile's SSID buffer, and no terminator is copied. The
    // caller's zeroed profile fills the rest.
    const size_t ssid_length = strnlen(c.credentials.ssid, sizeof(profile.config.ssid.value));
    std::memcpy(profile.config.ssid.value, c.credentials.ssid, ssid_length);
    profile.config.ssid.length = static_cast<uint8_t>(ssid_length);
    // The link's security number is handed to the SDK as it stands.
    profile.config.security = static_cast<sl_wifi_security_t>(c.credentials.security_mode);
    profile.config.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
    profile.ip.mode = wifi_encode_ip_management(c.ip.mgmt);
    profile.ip.type = wifi_encode_ip_type(c.ip.type);
    // For a static setup both the v4 and the v6 addresses are copied, whatever the type. With DHCP
    // they stay zero.
    if(c.ip.mgmt == WifiIpManagementStatic) {
        std::memcpy(profile.ip.ip.v4.ip_address.bytes, c.ip.ip4.address.bytes, 4);
        std::memcpy(profile.ip.ip.v4.gateway.bytes, c.ip.ip4.gateway.bytes, 4);
        std::memcpy(profile.ip.ip.v4.netmask.bytes, c.ip.ip4.mask.bytes, 4);
        std::memcpy(profile.ip.ip.v6.link_local_address.bytes, c.ip.ip6.local.bytes, 16);
        std::memcpy(profile.ip.ip.v6.global_address.bytes, c.ip.ip6.global.bytes, 16);
        std::memcpy(profile.ip.ip.v6.gateway.bytes, c.ip.ip6.gateway.bytes, 16);
    }
    sl_status_t status = sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID, &profile);
    if(status != SL_STATUS_OK) {
        log_failure("Failed to set Wifi profile", status);
        return status;
    }
    // An open network gets no credential.
    if(c.credentials.security_mode != WifiSecurityModeOpen) {
        // Checked on arrival: the text ends within its 64 bytes.
        const size_t length = strnlen(c.credentials.passphrase, sizeof(c.credentials.passphrase));
        status = sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK,
                                       c.credentials.passphrase, static_cast<uint32_t>(length));
        if(status != SL_STATUS_OK) {
            log_failure("Failed to set Wifi passphrase", status);
            return status;
        }
    }
    // A tool on the shared processor may have taken the callback.
    mivo_check(sl_wifi_set_callback(SL_WIFI_JOIN_EVENTS, wifi_join_callback, wifi) == SL_STATUS_OK);
    for(uint32_t attempt = 0; attempt < kConnectAttempts; attempt++) {
        status = sl_net_up(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID);
        if(status == SL_STATUS_OK) break;
        mivo_delay_ms(kConnectRetryMs);
    }
    if(status != SL_STATUS_OK) {
        log_failure("Failed to bring Wifi interface UP", status);
        // The failure is published with its cause, and the state is not touched.
        wifi_publish_station(wifi, wifi_join_failure(status));
        return status;
    }
    {
        // A loss told before this join is not this association's.
        QueueLock lock;
        wifi->lost = false;
    }
    // Only a successful join sets associated, which later lets one Disconnected event go out.
    wifi->associated = true;
    wifi_set_state(wifi, WifiStateUp);
    return SL_STATUS_OK;
}

void wifi_connect_request_handler(Wifi* wifi) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Connect");
    if(wifi->state == WifiStateUp) {
        mivo_log_print_format(MivoLogLevelError, kTag, "Wifi already connected");
        // The request is wiped on this path too, so rejected credentials do not linger either.
        wipe(&wifi->request, sizeof(wifi->request));
        wifi_answer(wifi, SL_STATUS_WIFI_ALREADY_CONNECTED);
        return;
    }
    sl_net_wifi_client_profile_t profile{};
    const sl_status_t status = wifi_connect(wifi, profile);
    // Both the profile copy and the request are wiped on every path once the attempt ends, success
    // or failure.
    wipe(&profile, sizeof(profile));
    wipe(&wifi->request, sizeof(wifi->request));
    wifi_answer(wifi, status);
}

void wifi_disconnect_request_handler(Wifi* wifi) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "Disconnect");
    // Down is tried whatever the state. On failure nothing is published and the state stays as it
    // was.
    const sl_status_t status = sl_net_down(SL_NET_WIFI_CLIENT_1_INTERFACE);
    if(status != SL_STATUS_OK) {
        log_failure("Failed to bring Wifi interface DOWN", status);
    } else {
        wifi_station_left(wifi, kWifiReasonLeaving, 0);
        wifi_set_state(wifi, WifiStateDown);
    }
    wifi_answer(wifi, status);
}

void wifi_get_info_request_handler(Wifi* wifi) {
    mivo_log_print_format(MivoLogLevelDebug, kTag, "GetInfo");
    WifiInfo& info = wifi->response.info;
    info.state = wifi->state;
    // When not Up, only the state is filled in and the other info fields stay zero.
    if(wifi->state != WifiStateUp) {
        wifi_answer(wifi, SL_STATUS_OK);
        return;
    }
    sl_net_wifi_client_profile_t profile{};
    const sl_status_t status =
        sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, SL_NET_DEFAULT_WIFI_CLIENT_PROFILE_ID, &profile);
    if(status != SL_STATUS_OK) {
        log_failure("Failed to get Wifi profile", status);
        wifi_answer(wifi, status);
        return;
    }
    // The SDK's length is clamped to the SSID buffer before it is copied.
    size_t length = profile.config.ssid.length;
    if(length > sizeof(profile.config.ssid.value)) length = sizeof(profile.config.ssid.value);
    std::memcpy(info.ssid, profile.config.ssid.value, length);
    info.ssid[length] = '\0';
    info.ip_config.mgmt = wifi_decode_ip_management(profile.ip.mode);
    info.ip_config.type = wifi_decode_ip_type(profile.ip.type);
    // Only the address of the profile's family is copied; the other stays zero.
    if(info.ip_config.type == WifiIpTypeV4) {
        std::memcpy(info.ip_config.ip4.address.bytes, profile.ip.ip.v4.ip_address.bytes, 4);
    } else {
        std::memcpy(info.ip_config.ip6.global.bytes, profile.ip.ip.v6.global_address.bytes, 16);
    }
    info.securiy_mode = wifi_decode_security(profile.config.security);
    wifi_answer(wifi, SL_STATUS_OK);
}

using WifiRequestHandler = void (*)(Wifi* wifi);
// The order must match the WifiRequestType numbers, since wifi_handle_request indexes this table
// by type.
constexpr WifiRequestHandler wifi_request_handlers[WifiRequestTypeMax] = {
    wifi_init_request_handler,
    wifi_deinit_request_handler,
    wifi_scan_request_handler,
    wifi_connect_request_handler,
    wifi_disconnect_request_handler,
    wifi_get_info_request_handler,
};

// The oldest waiting message into `request`; its slot is wiped.
bool wifi_take_request(Wifi* wifi, uint32_t& size) {
    QueueLock lock;
    if(wifi->queue_count == 0) return false;
    // The oldest message sits at the head. The whole copy happens under the lock, so the receive
    // thread never sees a half-taken slot.
    WifiQueuedRequest& slot = wifi->queue[wifi->queue_head];
    size = slot.size;
    std::memcpy(&wifi->request, &slot.request, sizeof(wifi->request));
    // The slot is wiped so that credentials do not stay in the ring after they are copied out.
    wipe(&slot, sizeof(slot));
    wifi->queue_head = static_cast<uint8_t>((wifi->queue_head + 1) % kWifiRequestQueueLength);
    wifi->queue_count--;
    return true;
}

void wifi_handle_request(Wifi* wifi, uint32_t size) {
    const WifiRequestCheck check = wifi_request_check(&wifi->request, size);
    // The response carries the checked type even when the request is refused.
    wifi_clear_response(wifi, check.type);
    if(!check.valid) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Invalid request: type %u, %lu bytes",
                              static_cast<unsigned>(check.type), static_cast<unsigned long>(size));
        wipe(&wifi->request, sizeof(wifi->request));
        wifi_send_response(wifi, WifiStatusError);
        return;
    }
    // Only a request that passed the check reaches the table.
    wifi_request_handlers[check.type](wifi);
}

void wifi_custom_event_callback(uint32_t events, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    mivo_check(wifi);
    // A loss is handled first, then scan results, then requests. The ring is drained until it is
    // empty, so one event covers any number of queued messages.
    if(events & kEventStationLost) wifi_handle_station_lost(wifi);
    if(events & kEventScanDone) wifi_prepare_scan_response(wifi);
    if(events & kEventRequest) {
        uint32_t size = 0;
        while(wifi_take_request(wifi, size)) wifi_handle_request(wifi, size);
    }
}

// On the link's receive thread: copy and wake the loop.
void wifi_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    mivo_check(wifi);
    bool queued = false;
    {
        QueueLock lock;
        // When the ring is full the message is dropped, so this thread never waits on the loop.
        if(wifi->queue_count < kWifiRequestQueueLength) {
            WifiQueuedRequest& slot =
                wifi->queue[(wifi->queue_head + wifi->queue_count) % kWifiRequestQueueLength];
            // The received size is kept even when it is larger than the slot, so the check can
            // refuse it. Only the copy is clamped.
            slot.size = static_cast<uint32_t>(data_size);
            const size_t copied = data_size < sizeof(slot.request) ? data_size : sizeof(slot.request);
            // A null or empty message still takes a slot, with a recorded size of 0.
            if(data && copied) std::memcpy(&slot.request, data, copied);
            wifi->queue_count++;
            queued = true;
        }
    }
    if(!queued) {
        mivo_log_print_format(MivoLogLevelWarn, kTag, "Request dropped: %lu waiting",
                              static_cast<unsigned long>(kWifiRequestQueueLength));
        return;
    }
    // The loop is woken only after the lock is released.
    mivo_event_loop_set_custom_event(wifi->event_loop, kEventRequest);
}

Wifi* wifi_alloc() {
    // calloc zeroes every field, so the state, the ring, the hold and all the flags start at zero.
    auto* wifi = static_cast<Wifi*>(mivo_calloc(1, sizeof(Wifi)));
    wifi->event_loop = mivo_event_loop_alloc();
    wifi->event_pubsub = mivo_pubsub_alloc();
    wifi->station_pubsub = mivo_pubsub_alloc();
    wifi->intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
    wifi->tcpip_lock = mivo_semaphore_alloc(1, 0);
    // The opened record is not kept; its existence marks the IP stack as running.
    mivo_record_open("network");
    mivo_event_loop_set_custom_event_callback(wifi->event_loop, wifi_custom_event_callback, wifi);
    // Every callback is set before either record is created.
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifi, wifi_intercom_rx_callback, wifi);
    intercom_set_rx_callback(wifi->intercom, IntercomChannelWifiData, wifi_net_intercom_rx_callback, wifi);
    mivo_check(sl_wifi_set_callback(SL_WIFI_SCAN_RESULT_EVENTS, wifi_scan_callback, wifi) == SL_STATUS_OK);
    mivo_check(sl_wifi_set_callback(SL_WIFI_JOIN_EVENTS, wifi_join_callback, wifi) == SL_STATUS_OK);
    wifi_net_tcpip_init(wifi);
    // Whoever found "wifi" finds this one without waiting.
    mivo_record_create("wifi_station", wifi->station_pubsub);
    mivo_record_create("wifi", wifi->event_pubsub);
    return wifi;
}

} // namespace

// Any status not listed maps to WifiStatusError.
WifiStatus wifi_decode_sl_status(uint32_t status) {
    switch(status) {
    case SL_STATUS_OK: return WifiStatusOk;
    case SL_STATUS_NOT_INITIALIZED: return WifiStatusNotInitialized;
    case SL_STATUS_ALREADY_INITIALIZED: return WifiStatusAlreadyInitialized;
    case SL_STATUS_INITIALIZATION_FAILED: return WifiStatusFailedToInitialize;
    case SL_STATUS_WIFI_ALREADY_CONNECTED: return WifiStatusAlreadyConnected;
    case SL_STATUS_WIFI_NO_AP_FOUND: return WifiStatusAccessPointNotFound;
    case SL_STATUS_WIFI_INVALID_COMMAND: return WifiStatusNotValidForThisCommand;
    default: return WifiStatusError;
    }
}

int32_t wifi_srv(void* arg) {
    (void)arg;
    Wifi* wifi = wifi_alloc();
    // The loop runs on the service's own thread. If it ever returns, the device crashes.
    mivo_event_loop_run(wifi->event_loop);
    mivo_crash("WifiSrv loop ended");
}
