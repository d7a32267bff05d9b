/*
 * Joins the radio SDK's data and station hooks to lwIP and the link. Received frames are checked
 * and padded. IPv6 ones go into the "WL" interface on the SDK's thread, and the rest are copied
 * into a queue that a dedicated thread sends on channel 2. lwIP output and channel 2 input both go
 * straight to the radio as raw frames. Work on the interface runs on the IP thread through
 * tcpip_callback while the caller blocks on tcpip_lock until the callback releases it.
 * wifi_net_tcpip_init must run first: it sets the instance, the queue and the thread the other
 * paths use.
 */
#include "services/wifi/wifi_net.h"

#include "services/intercom/intercom.h"
#include "services/wifi/wifi.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/log_limit.h"
#include "mivo/core/message_queue.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include "sl_net.h"
#include "sl_wifi.h"

#include <cstring>

namespace {

constexpr const char* kTag = "Wifi";
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr size_t kMacSize = 6;
constexpr uint32_t kJoinTimeoutMs = 120000;
// Frames for the main processor wait here, not on the radio SDK's thread,
// which also carries the device's own IPv6 traffic into lwIP.
constexpr uint32_t kToLinkDepth = 4;
// How long the sending thread lets intercom_tx wait for one frame before the frame counts as
// dropped.
constexpr uint32_t kToLinkTimeoutMs = 100;
constexpr size_t kToLinkStack = 1536;

// The Wi-Fi service's record; set at its start, never cleared.
Wifi* instance;

// Length plus bytes sized for the largest frame, so each queue slot holds a whole 1518-byte frame.
struct ToLinkFrame {
    uint16_t length;
    uint8_t bytes[kWifiNetMaxFrame];
};

MivoMessageQueue* to_link;
// Frames with a bad length; frames the link could not take; own frames
// dropped while the link-local address is tentative.
MivoLogLimit bad_lengths;
MivoLogLimit to_link_dropped;
MivoLogLimit tentative_drops;

// Crashes through mivo_check if wifi_net_tcpip_init has not yet set the instance.
Wifi* wifi_instance() {
    mivo_check(instance);
    return instance;
}

void wifi_net_report_bad_length(size_t announced, size_t available) {
    mivo_log_print_limited(&bad_lengths, MivoLogLevelWarn, kTag, "Dropped received frame of %lu bytes in %lu",
                           static_cast<unsigned long>(announced), static_cast<unsigned long>(available));
}

void wifi_net_report_to_link_drop() {
    mivo_log_print_limited(&to_link_dropped, MivoLogLevelWarn, kTag, "Dropped frame for the main processor, the link is busy");
}

void wifi_net_tcpip_unlock(Wifi* wifi) {
    mivo_check(mivo_semaphore_release(wifi->tcpip_lock) == MivoStatusOk);
}

// Runs `callback` on the IP thread and waits until it has released the lock.
void wifi_net_tcpip_callback(tcpip_callback_fn callback, void* context) {
    Wifi* wifi = wifi_instance();
    mivo_check(tcpip_callback(callback, context) == ERR_OK);
    // Each callback passed here must release tcpip_lock on every path, or this caller hangs.
    // Because of this wait, a context on the caller's stack stays valid for the callback.
    mivo_check(mivo_semaphore_acquire(wifi->tcpip_lock, MivoWaitForever) == MivoStatusOk);
}

err_t wifi_net_tcpip_output_callback(struct netif* netif, struct pbuf* p) {
    (void)netif;
    const void* frame = p->payload;
    // A chain goes out as one frame; only the IP thread sends here.
    static uint8_t joined[kWifiNetMaxFrame];
    // When len equals tot_len, one buffer holds the whole frame, and it is sent from its payload
    // without a copy.
    if(p->len != p->tot_len) {
        // A chain longer than 1518 bytes is refused as out of memory rather than cut.
        if(p->tot_len > sizeof(joined)) return ERR_MEM;
        pbuf_copy_partial(p, joined, p->tot_len, 0);
        frame = joined;
    }
    const sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, p->tot_len);
    return status == SL_STATUS_OK ? ERR_OK : ERR_MEM;
}

err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = 1500;
    // Only output_ip6 is set here: IPv4 traffic belongs to the main processor, which receives
    // every non-IPv6 frame.
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    netif->output_ip6 = ethip6_output;
    netif->linkoutput = wifi_net_tcpip_output_callback;
    return ERR_OK;
}

void wifi_net_tcpip_add(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    mivo_check(netif_add(&wifi->netif, nullptr, wifi_net_tcpip_netif_init_callback, tcpip_input) != nullptr);
    netif_set_default(&wifi->netif);
    wifi_net_tcpip_unlock(wifi);
}

struct UpContext {
    Wifi* wifi;
    sl_mac_address_t mac;
};

void wifi_net_tcpip_up(void* context) {
    auto* up = static_cast<UpContext*>(context);
    struct netif* netif = &up->wifi->netif;
    // The MAC is copied before the link-local address is made, since lwIP derives that address
    // from hwaddr.
    netif->hwaddr_len = kMacSize;
    std::memcpy(netif->hwaddr, up->mac.octet, kMacSize);
    netif_set_up(netif);
    netif_set_link_up(netif);
    netif_set_ip6_autoconfig_enabled(netif, 1);
    netif_create_ip6_linklocal_address(netif, 1);
    mivo_log_print_format(MivoLogLevelInfo, kTag, "IPv6 link-local addr: %s",
                          ip6addr_ntoa(netif_ip6_addr(netif, 0)));
    wifi_net_tcpip_unlock(up->wifi);
}

void wifi_net_tcpip_down(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    netif_set_link_down(&wifi->netif);
    netif_set_down(&wifi->netif);
    wifi_net_tcpip_unlock(wifi);
}

// Radio SDK thread. The drop rule keeps lwIP's own solicitations, which the
// access point repeats to the whole cell, from failing its duplicate-address
// detection while the link-local address is tentative.
void wifi_net_tcpip_input(Wifi* wifi, const uint8_t* frame, size_t length) {
    struct netif* netif = &wifi->netif;
    // Only address slot 0, the link-local one created in wifi_net_tcpip_up, is checked; once it is
    // preferred, every frame passes.
    if(netif_ip6_addr_state(netif, 0) != IP6_ADDR_PREFERRED) {
        // The destination MAC is bytes 0 to 5 and the source MAC bytes 6 to 11; the caller's
        // padding guarantees at least 60 bytes here.
        const bool from_self = std::memcmp(frame + kMacSize, netif->hwaddr, kMacSize) == 0;
        const bool to_self = std::memcmp(frame, netif->hwaddr, kMacSize) == 0;
        if(from_self && !to_self) {
            mivo_log_print_limited(&tentative_drops, MivoLogLevelWarn, kTag, "Dropping packet");
            return;
        }
    }
    struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_POOL);
    if(!p) return;
    mivo_check(pbuf_take(p, frame, static_cast<u16_t>(length)) == ERR_OK);
    // On error lwIP has not taken the pbuf, so it is freed here; on success lwIP owns it.
    if(netif->input(p, netif) != ERR_OK) pbuf_free(p);
}

// Radio SDK thread: never waits. What the link cannot take in time is the
// main processor's loss, as a busy wire's.
void wifi_net_intercom_input(const uint8_t* frame, size_t length) {
    static ToLinkFrame message; // only the radio SDK's thread delivers frames
    message.length = static_cast<uint16_t>(length);
    // length is at most 1518 from wifi_net_frame_length, or 60 after padding, so it fits bytes.
    std::memcpy(message.bytes, frame, length);
    // With a zero timeout, a full queue of 4 frames drops this one with a rate-limited warning
    // instead of blocking the SDK's thread.
    if(mivo_message_queue_put(to_link, &message, 0) != MivoStatusOk) wifi_net_report_to_link_drop();
}

int32_t wifi_net_to_link_thread(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    // Static, since only this thread uses it; this keeps the 1520-byte frame off the thread's
    // 1536-byte stack.
    static ToLinkFrame message;
    for(;;) {
        mivo_check(mivo_message_queue_get(to_link, &message, MivoWaitForever) == MivoStatusOk);
        const size_t sent =
            intercom_tx(wifi->intercom, IntercomChannelWifiData, message.bytes, message.length, kToLinkTimeoutMs);
        // A partial or timed-out send counts as a drop; the frame is not retried.
        if(sent != message.length) wifi_net_report_to_link_drop();
    }
}

} // namespace

void wifi_net_tcpip_init(Wifi* wifi) {
    mivo_check(wifi);
    instance = wifi;
    bad_lengths = {};
    to_link_dropped = {};
    tentative_drops = {};
    to_link = mivo_message_queue_alloc(kToLinkDepth, sizeof(ToLinkFrame));
    mivo_thread_start(mivo_thread_alloc_service("WifiToLink", kToLinkStack, wifi_net_to_link_thread, wifi));
    wifi_net_tcpip_callback(wifi_net_tcpip_add, wifi);
}

void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context) {
    (void)context;
    // Not queued or retried: the radio's refusal is the main processor's loss.
    (void)sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(data_size));
}

uint32_t wifi_net_client_down() {
    Wifi* wifi = wifi_instance();
    wifi_net_tcpip_callback(wifi_net_tcpip_down, wifi);
    // lwIP's side goes down before the radio leaves, and only the status of the leave is returned.
    return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

extern "C" {

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t interface, sl_wifi_buffer_t* buffer) {
    (void)interface;
    Wifi* wifi = wifi_instance();
    uint16_t available = 0;
    const auto* data = static_cast<const uint8_t*>(sl_si91x_host_get_buffer_data(buffer, 0, &available));
    size_t length = wifi_net_frame_length(data, available);
    if(length == 0) {
        // For the warning only: the announced length is read little-endian from the first two
        // bytes when they exist, and is 0 otherwise.
        wifi_net_report_bad_length(data && available >= 2 ? (data[0] | data[1] << 8) : 0, available);
        return SL_STATUS_OK;
    }
    const uint8_t* frame = data + kWifiNetDescriptorSize;
    // Short frames go on padded, from a copy: the buffer ends with the frame.
    uint8_t padded[kWifiNetMinFrame];
    // Example: a 42-byte frame is copied into the 60-byte buffer, followed by 18 zero bytes, and
    // goes on as 60 bytes.
    if(length < kWifiNetMinFrame) {
        std::memset(padded, 0, sizeof(padded));
        std::memcpy(padded, frame, length);
        frame = padded;
        length = kWifiNetMinFrame;
    }
    // Bytes 12 and 13 hold the EtherType, big-endian. 0x86DD goes to lwIP, and everything else,
    // IPv4 and ARP included, goes to the main processor.
    const uint16_t ether_type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    if(ether_type == kEtherTypeIpv6) {
        wifi_net_tcpip_input(wifi, frame, length);
    } else {
        wifi_net_intercom_input(frame, length);
    }
    return SL_STATUS_OK;
}

// Boot and shutdown need no Wi-Fi service: the bring-up module reaches them too.
sl_status_t sl_net_wifi_client_init(sl_net_interface_t interface, const void* configuration, void* context,
                                    sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)context;
    (void)event_handler;
    return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                        sl_wifi_default_event_handler);
}

sl_status_t sl_net_wifi_client_deinit(sl_net_interface_t interface) {
    (void)interface;
    return sl_wifi_deinit();
}

sl_status_t sl_net_wifi_client_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    Wifi* wifi = wifi_instance();
    if(profile_id == SL_NET_AUTO_JOIN) mivo_crash("Auto-join profile is not supported");
    sl_net_wifi_client_profile_t profile{};
    sl_status_t status = sl_net_get_profile(interface, profile_id, &profile);
    if(status != SL_STATUS_OK) return status;
    status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, kJoinTimeoutMs);
    // The profile holds the credentials, so it is wiped as soon as the join returns, before either
    // result is handled.
    std::memset(&profile, 0, sizeof(profile));
    if(status != SL_STATUS_OK) return status;
    UpContext up{wifi, {}};
    status = sl_wifi_get_mac_address(SL_WIFI_CLIENT_INTERFACE, &up.mac);
    if(status != SL_STATUS_OK) return status;
    // WL comes up only after a successful join and MAC read; any earlier failure leaves it down.
    wifi_net_tcpip_callback(wifi_net_tcpip_up, &up);
    return SL_STATUS_OK;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t interface) {
    (void)interface;
    return wifi_net_client_down();
}

sl_status_t sl_net_wifi_ap_init(sl_net_interface_t interface, const void* configuration, void* context,
                                sl_net_event_handler_t event_handler) {
    (void)interface;
    (void)configuration;
    (void)context;
    (void)event_handler;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_deinit(sl_net_interface_t interface) {
    (void)interface;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_up(sl_net_interface_t interface, sl_net_profile_id_t profile_id) {
    (void)interface;
    (void)profile_id;
    return SL_STATUS_NOT_SUPPORTED;
}

sl_status_t sl_net_wifi_ap_down(sl_net_interface_t interface) {
    (void)interface;
    return SL_STATUS_NOT_SUPPORTED;
}

} // extern "C"
