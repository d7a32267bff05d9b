// The Wi-Fi data path: received frames split between the local IP stack and
// link channel 2, frames from the main processor to the radio, the
// interface's link output, receive buffers that lie, and the AP hooks.
#include "wifi_test_support.h"

#include "services/wifi/wifi_net.h"

#include "lwip/ip6_addr.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

#include "sl_net.h"

using namespace wifi_test;
using nwp_sim_wifi::Call;

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kStation[6] = {0x02, 0x4b, 0x37, 0x00, 0x00, 0x01};
const uint8_t kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
const uint8_t kAllNodes[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

Bytes ethernet(const uint8_t* dst, const uint8_t* src, uint16_t type, size_t length) {
    Bytes f(length, 0);
    std::memcpy(f.data(), dst, 6);
    std::memcpy(f.data() + 6, src, 6);
    f[12] = static_cast<uint8_t>(type >> 8);
    f[13] = static_cast<uint8_t>(type);
    for(size_t i = 14; i < length; i++) f[i] = static_cast<uint8_t>(i * 7);
    return f;
}

// Frames the device's IP stack took in through "WL".
// Test frames have an odd length of their own, apart from lwIP's echoes.
constexpr size_t kMarked = 97;
struct Seen {
    uint32_t frames = 0;
};
Seen seen;

err_t counting_input(struct pbuf* p, struct netif* netif) {
    if(p->tot_len == kMarked) seen.frames++;
    return tcpip_input(p, netif);
}

class WifiData : public WifiFixture {
protected:
    void SetUp() override {
        seen = {};
        boot();
        up();
        on_device([] { netif_find("WL0")->input = counting_input; });
        nwp_sim_wifi::take_sent();
    }

    void wait_preferred() {
        bool preferred = false;
        for(int i = 0; i < 100 && !preferred; i++) {
            run(100 * kMs);
            on_device([&] { preferred = netif_ip6_addr_state(netif_find("WL0"), 0) == IP6_ADDR_PREFERRED; });
        }
        ASSERT_TRUE(preferred);
    }

    std::vector<Bytes> channel2(uint64_t ns = 200 * kMs) {
        std::vector<Bytes> out;
        peer->run_until([] { return false; }, ns);
        while(auto f = peer->recv_channel(IntercomChannelWifiData, 0)) out.push_back(f->data);
        return out;
    }
};

TEST_F(WifiData, ShortArpGoesToTheMainProcessorAs60Bytes) {
    const Bytes arp = ethernet(kStation, kOther, 0x0806, 42);
    nwp_sim_wifi::inject_frame(arp);
    const auto frames = channel2();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 60u);
    EXPECT_TRUE(std::equal(arp.begin(), arp.end(), frames[0].begin()));
    for(size_t i = 42; i < 60; i++) EXPECT_EQ(frames[0][i], 0) << i;
}

TEST_F(WifiData, FullIpv4FrameGoesAsTwoPieces) {
    const Bytes ip4 = ethernet(kStation, kOther, 0x0800, 1514);
    nwp_sim_wifi::inject_frame(ip4);
    const auto frames = channel2();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].size(), 1019u);
    EXPECT_EQ(frames[1].size(), 495u);
    Bytes joined = frames[0];
    joined.insert(joined.end(), frames[1].begin(), frames[1].end());
    EXPECT_EQ(joined, ip4);
}

TEST_F(WifiData, OwnMulticastIsDroppedWhileTentativeAndPassesOncePreferred) {
    const uint32_t before = seen.frames;
    const size_t drops = count_of(log(), "Dropping packet");
    on_device([] {
        // Back to tentative for this check.
        netif_ip6_addr_set_state(netif_find("WL0"), 0, IP6_ADDR_TENTATIVE);
    });
    // A flood of its own multicasts (an access point repeating them) is
    // dropped whole but logged at most once.
    constexpr int kFlood = 20;
    for(int i = 0; i < kFlood; ++i) {
        nwp_sim_wifi::inject_frame(ethernet(kAllNodes, kStation, 0x86DD, kMarked));
        run(kMs);
    }
    // Addressed to the station itself: never dropped.
    nwp_sim_wifi::inject_frame(ethernet(kStation, kStation, 0x86DD, kMarked));
    // From another sender: never dropped.
    nwp_sim_wifi::inject_frame(ethernet(kAllNodes, kOther, 0x86DD, kMarked));
    run(50 * kMs);
    EXPECT_LE(count_of(log(), "Dropping packet"), drops + 1);
    EXPECT_EQ(seen.frames, before + 2);
    // A second later the next drop is logged with the count of all of them.
    run(1000 * kMs);
    nwp_sim_wifi::inject_frame(ethernet(kAllNodes, kStation, 0x86DD, kMarked));
    run(50 * kMs);
    const std::string text = log();
    const size_t last = text.rfind("Dropping packet (");
    ASSERT_NE(last, std::string::npos) << text;
    EXPECT_GE(std::stoul(text.substr(last + std::strlen("Dropping packet ("))), drops + kFlood + 1);
    EXPECT_EQ(seen.frames, before + 2);
    wait_preferred();
    const uint32_t preferred_before = seen.frames;
    nwp_sim_wifi::inject_frame(ethernet(kAllNodes, kStation, 0x86DD, kMarked));
    run(50 * kMs);
    EXPECT_EQ(seen.frames, preferred_before + 1);
    EXPECT_TRUE(channel2(10 * kMs).empty());
}

TEST_F(WifiData, TheLinkLocalAddressReachesPreferredDespiteItsReflectedSolicitation) {
    wait_preferred();
    EXPECT_GE(count_of(log(), "Dropping packet"), 1u);
}

TEST_F(WifiData, NoPoolBufferDropsTheFrameSilently) {
    static std::vector<struct pbuf*> held;
    held.clear();
    on_device([] {
        while(struct pbuf* p = pbuf_alloc(PBUF_RAW, 64, PBUF_POOL)) held.push_back(p);
    });
    const std::string before = log();
    nwp_sim_wifi::inject_frame(ethernet(kStation, kOther, 0x86DD, kMarked));
    run(50 * kMs);
    EXPECT_EQ(seen.frames, 0u);
    EXPECT_EQ(log(), before);
    on_device([] {
        for(struct pbuf* p : held) pbuf_free(p);
        held.clear();
    });
    nwp_sim_wifi::inject_frame(ethernet(kStation, kOther, 0x86DD, kMarked));
    run(50 * kMs);
    EXPECT_EQ(seen.frames, 1u);
}

Bytes buffer_with(uint16_t announced, const Bytes& frame) {
    Bytes b(kWifiNetDescriptorSize, 0);
    b[0] = static_cast<uint8_t>(announced);
    b[1] = static_cast<uint8_t>(announced >> 8);
    b.insert(b.end(), frame.begin(), frame.end());
    return b;
}

TEST_F(WifiData, ABufferThatCannotHoldItsLengthIsDroppedWithOneWarning) {
    const Bytes frame = ethernet(kStation, kOther, 0x0800, 100);
    nwp_sim_wifi::inject_buffer(buffer_with(1500, frame));        // more than it holds
    nwp_sim_wifi::inject_buffer(buffer_with(1600, Bytes(1600, 0))); // more than a frame
    nwp_sim_wifi::inject_buffer(Bytes(10, 0xFF));                 // not even a descriptor
    EXPECT_TRUE(channel2().empty());
    EXPECT_EQ(seen.frames, 0u);
    EXPECT_EQ(count_of(log(), "Dropped received frame"), 1u);
    // A buffer ending with a short frame: the padding is the path's own.
    const Bytes shorty = ethernet(kStation, kOther, 0x0806, 20);
    nwp_sim_wifi::inject_buffer(buffer_with(20, shorty));
    const auto frames = channel2();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_EQ(frames[0].size(), 60u);
    EXPECT_TRUE(std::equal(shorty.begin(), shorty.end(), frames[0].begin()));
    EXPECT_EQ(frames[0][59], 0);
}

TEST_F(WifiData, FrameLengthCheck) {
    struct Case {
        size_t available;
        uint16_t announced;
        size_t expect;
    };
    const Case cases[] = {
        {16 + 60, 60, 60}, {16 + 60, 61, 0}, {16 + 1518, 1518, 1518}, {16 + 1519, 1519, 0},
        {16, 0, 0},        {15, 0, 0},       {16 + 10, 10, 10},
    };
    for(const Case& c : cases) {
        Bytes b(c.available, 0);
        if(b.size() >= 2) {
            b[0] = static_cast<uint8_t>(c.announced);
            b[1] = static_cast<uint8_t>(c.announced >> 8);
        }
        EXPECT_EQ(wifi_net_frame_length(b.data(), b.size()), c.expect) << c.available << " " << c.announced;
    }
    EXPECT_EQ(wifi_net_frame_length(nullptr, 100), 0u);
}

// The radio SDK's thread that hands over received frames never waits on
// the link: what the link cannot take is dropped, counted and logged once
// a second, and the node's own IPv6 frames go on into lwIP, also with the
// link dead.
TEST_F(WifiData, AStalledLinkDropsFramesForTheMainProcessorNotTheNodesOwn) {
    const Bytes ip4 = ethernet(kStation, kOther, 0x0800, 1000);
    const Bytes ip6 = ethernet(kStation, kOther, 0x86DD, kMarked);
    peer->set_reading(false);
    for(int round = 0; round < 30; ++round) {
        for(int i = 0; i < 4; ++i) nwp_sim_wifi::inject_frame(ip4);
        nwp_sim_wifi::inject_frame(ip6);
        run(100 * kMs);
    }
    EXPECT_EQ(seen.frames, 30u);
    // Once now, then a second later with the count; the link meanwhile
    // declared the silent peer dead.
    EXPECT_GE(count_of(log(), "Dropped frame for the main processor"), 2u);
    EXPECT_LE(count_of(log(), "Dropped frame for the main processor"), 4u);
    EXPECT_NE(log().find("Other side has died"), std::string::npos);
    EXPECT_FALSE(sim::is_halted());
}

TEST_F(WifiData, FramesFromTheMainProcessorGoToTheRadioAsTheyCome) {
    const Bytes frame = ethernet(kOther, kStation, 0x0800, 300);
    peer->send(IntercomChannelWifiData, frame);
    run(20 * kMs);
    auto sent = nwp_sim_wifi::take_sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], frame);

    // Not connected: the radio refuses, nobody hears of it.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    const uint32_t calls = nwp_sim_wifi::call_count(Call::SendRaw);
    peer->send(IntercomChannelWifiData, frame);
    run(20 * kMs);
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::SendRaw), calls + 1);
    EXPECT_TRUE(nwp_sim_wifi::take_sent().empty());
    EXPECT_FALSE(sim::is_halted());
}

TEST_F(WifiData, AChainedUdpPacketLeavesAsOneFrame) {
    wait_preferred();
    nwp_sim_wifi::take_sent();
    err_t result = ERR_VAL;
    on_device([&] {
        LOCK_TCPIP_CORE();
        struct udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
        struct pbuf* head = pbuf_alloc(PBUF_TRANSPORT, 8, PBUF_RAM);
        struct pbuf* tail = pbuf_alloc(PBUF_RAW, 100, PBUF_RAM);
        std::memset(head->payload, 0xA1, 8);
        std::memset(tail->payload, 0xB2, 100);
        pbuf_cat(head, tail);
        ip_addr_t all_nodes;
        ipaddr_aton("ff02::1", &all_nodes);
        result = udp_sendto_if(pcb, head, &all_nodes, 9, netif_find("WL0"));
        pbuf_free(head);
        udp_remove(pcb);
        UNLOCK_TCPIP_CORE();
    });
    ASSERT_EQ(result, ERR_OK);
    run(20 * kMs);
    const auto sent = nwp_sim_wifi::take_sent();
    ASSERT_EQ(sent.size(), 1u);
    const Bytes& f = sent[0];
    ASSERT_EQ(f.size(), 14u + 40 + 8 + 108);
    EXPECT_EQ(f[12], 0x86);
    EXPECT_EQ(f[14 + 40 + 8], 0xA1);
    EXPECT_EQ(f[14 + 40 + 8 + 7], 0xA1);
    EXPECT_EQ(f[14 + 40 + 8 + 8], 0xB2);
    EXPECT_EQ(f.back(), 0xB2);
}

TEST_F(WifiData, AccessPointHooksAreNotSupported) {
    sl_status_t results[4] = {};
    on_device([&] {
        results[0] = sl_net_wifi_ap_init(SL_NET_WIFI_AP_1_INTERFACE, nullptr, nullptr, nullptr);
        results[1] = sl_net_wifi_ap_deinit(SL_NET_WIFI_AP_1_INTERFACE);
        results[2] = sl_net_wifi_ap_up(SL_NET_WIFI_AP_1_INTERFACE, 0);
        results[3] = sl_net_wifi_ap_down(SL_NET_WIFI_AP_1_INTERFACE);
    });
    for(sl_status_t r : results) EXPECT_EQ(r, 15u);
}

} // namespace
