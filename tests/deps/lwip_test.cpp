// lwIP as configured for the device: address text, packet buffers from the
// pool and the heap, and an Ethernet interface that sends IPv6 frames.
#include "deps_stubs.h"

#include <gtest/gtest.h>

#include "lwip/ethip6.h"
#include "lwip/init.h"
#include "lwip/ip6_addr.h"
#include "lwip/nd6.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"
#include "netif/ethernet.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every suite here derives from this fixture; the function-local flag is shared by all of them, so
// lwip_init runs once per process.
class Lwip : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool started = false;
        if(!started) lwip_init();
        started = true;
    }
};

// ---------------------------------------------------------------------------
// Address text: what the Wi-Fi service logs for the link-local address.

struct AddressText {
    const char* input;
    const char* text; // ip6addr_ntoa of the parsed address
};

class LwipAddressText : public Lwip, public ::testing::WithParamInterface<AddressText> {};

// Parse, print, then parse the printed text; the two addresses are compared without their zones.
TEST_P(LwipAddressText, ParsesAndPrintsBack) {
    ip6_addr_t addr;
    ASSERT_EQ(ip6addr_aton(GetParam().input, &addr), 1);
    const char* text = ip6addr_ntoa(&addr);
    EXPECT_STREQ(text, GetParam().text);

    ip6_addr_t again;
    ASSERT_EQ(ip6addr_aton(text, &again), 1);
    EXPECT_TRUE(ip6_addr_cmp_zoneless(&addr, &again));
}

// Printed in upper case with leading zeros dropped (0200 becomes 200); only a run of two or more
// zero groups becomes "::", and of two equal runs the first is taken, as in 2001:DB8::1:0:0:1.
INSTANTIATE_TEST_SUITE_P(
    Forms, LwipAddressText,
    ::testing::Values(AddressText{"fe80::1", "FE80::1"},
                      AddressText{"FE80:0:0:0:0200:5eff:fe00:5301", "FE80::200:5EFF:FE00:5301"},
                      AddressText{"2001:db8::", "2001:DB8::"},
                      AddressText{"::", "::"},
                      AddressText{"ff02::fb", "FF02::FB"},
                      AddressText{"2001:db8:0:1:1:1:1:1", "2001:DB8:0:1:1:1:1:1"},
                      AddressText{"2001:db8:0:0:1:0:0:1", "2001:DB8::1:0:0:1"}));

// A second "::" or a ninth group must both fail.
TEST_F(Lwip, RejectsMalformedAddresses) {
    for(const char* input : {"fe80::1::2", "1:2:3:4:5:6:7:8:9", "1::2::3"}) {
        ip6_addr_t addr;
        EXPECT_EQ(ip6addr_aton(input, &addr), 0) << input;
    }
}

// ---------------------------------------------------------------------------
// Packet buffers

TEST_F(Lwip, PoolChainCarriesAFullFrame) {
    // 14 bytes of Ethernet header plus the 1500-byte MTU; i*7 keeps neighbouring bytes different,
    // so a shifted copy would not compare equal.
    std::array<uint8_t, 1514> frame;
    for(size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 7);

    // Larger than one pool buffer, so this comes back as a chain.
    pbuf* p = pbuf_alloc(PBUF_RAW, frame.size(), PBUF_POOL);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->tot_len, frame.size());
    ASSERT_EQ(pbuf_take(p, frame.data(), frame.size()), ERR_OK);

    std::array<uint8_t, 1514> back{};
    EXPECT_EQ(pbuf_copy_partial(p, back.data(), back.size(), 0), back.size());
    EXPECT_EQ(back, frame);

    // With no other reference held, freeing releases every buffer of the chain, and pbuf_free
    // returns that count.
    const u16_t buffers = pbuf_clen(p);
    EXPECT_EQ(pbuf_free(p), buffers);
}

TEST_F(Lwip, ExhaustedPoolRefusesInsteadOfStopping) {
    std::vector<pbuf*> held;
    // Full-sized buffers until the pool returns null; the bound stops the loop if it never does.
    while(pbuf* p = pbuf_alloc(PBUF_RAW, PBUF_POOL_BUFSIZE, PBUF_POOL)) {
        held.push_back(p);
        ASSERT_LE(held.size(), size_t{PBUF_POOL_SIZE});
    }
    EXPECT_EQ(held.size(), size_t{PBUF_POOL_SIZE});
    for(pbuf* p : held) pbuf_free(p);

    // Once freed, the pool serves again.
    pbuf* p = pbuf_alloc(PBUF_RAW, 64, PBUF_POOL);
    ASSERT_NE(p, nullptr);
    pbuf_free(p);
}

// A RAM pbuf of 600 bytes is one block from the counted core-heap stub, given back when the pbuf
// is freed.
TEST_F(Lwip, RamBuffersComeFromTheCoreHeap) {
    const HeapStubCounters before = heap_stub_counters();
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 600, PBUF_RAM);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(heap_stub_counters().allocations, before.allocations + 1);
    EXPECT_EQ(heap_stub_counters().outstanding, before.outstanding + 1);
    pbuf_free(p);
    EXPECT_EQ(heap_stub_counters().outstanding, before.outstanding);
}

// ---------------------------------------------------------------------------
// Ethernet interface

constexpr std::array<uint8_t, 6> kMac{0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kIpv6Header = 40;

// Filled by capture_frame and cleared at each test's start.
std::vector<std::vector<uint8_t>> sent_frames;

// Flattens the whole chain into one vector, so frames can be checked by byte offset.
err_t capture_frame(netif*, pbuf* p) {
    std::vector<uint8_t> frame(p->tot_len);
    pbuf_copy_partial(p, frame.data(), p->tot_len, 0);
    sent_frames.push_back(std::move(frame));
    return ERR_OK;
}

// output_ip6 goes through ethip6_output, which builds the Ethernet header and then calls
// linkoutput; the MLD6 flag lets the interface take multicast traffic.
err_t station_init(netif* n) {
    n->name[0] = 'W';
    n->name[1] = 'L';
    n->mtu = 1500;
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
    n->output_ip6 = ethip6_output;
    n->linkoutput = capture_frame;
    n->hwaddr_len = ETH_HWADDR_LEN;
    std::memcpy(n->hwaddr, kMac.data(), kMac.size());
    return ERR_OK;
}

// A big-endian 16-bit field at `at`.
uint16_t be16(const std::vector<uint8_t>& f, size_t at) {
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

class LwipStation : public Lwip {
protected:
    void SetUp() override {
        sent_frames.clear();
        ASSERT_NE(netif_add(&station, nullptr, station_init, ethernet_input), nullptr);
        netif_set_up(&station);
        netif_set_link_up(&station);
        netif_set_ip6_autoconfig_enabled(&station, 1);
        // Built from the MAC into address slot 0, where it starts out tentative.
        netif_create_ip6_linklocal_address(&station, 1);
    }
    // Removing the interface lets the next test add the same `station` again.
    void TearDown() override {
        netif_set_link_down(&station);
        netif_set_down(&station);
        netif_remove(&station);
    }

    // Runs neighbour discovery until duplicate-address detection is over.
    void settle() {
        // Each nd6_tmr call moves duplicate-address detection one step; ten steps bound the wait.
        for(int i = 0; i < 10 && !ip6_addr_ispreferred(netif_ip6_addr_state(&station, 0)); i++) nd6_tmr();
        ASSERT_TRUE(ip6_addr_ispreferred(netif_ip6_addr_state(&station, 0)));
    }

    netif station{};
};

TEST_F(LwipStation, LinkLocalAddressFromMacBecomesPreferredAfterDad) {
    // The MAC 02:00:00:12:34:56 with its universal/local bit flipped (02 becomes 00) and FF:FE put
    // in the middle gives ::FF:FE12:3456.
    EXPECT_STREQ(ip6addr_ntoa(netif_ip6_addr(&station, 0)), "FE80::FF:FE12:3456");
    EXPECT_TRUE(ip6_addr_istentative(netif_ip6_addr_state(&station, 0)));

    settle();
    // The exact state byte, so any extra state bit would fail here as well.
    EXPECT_EQ(netif_ip6_addr_state(&station, 0), 0x30); // the Wi-Fi path checks this value

    // Duplicate-address detection asked the solicited-node group (ICMPv6 135).
    bool solicited = false;
    for(const auto& f : sent_frames) {
        // EtherType at byte 12; IPv6 next header 58 (ICMPv6) at offset 6; the ICMPv6 type is the
        // first byte after the IPv6 header.
        if(f.size() > kEthernetHeader + kIpv6Header && be16(f, 12) == kEtherTypeIpv6 &&
           f[kEthernetHeader + 6] == 58 && f[kEthernetHeader + kIpv6Header] == 135) {
            // 33:33 followed by the last four bytes of the solicited-node group FF02::1:FF12:3456.
            const std::array<uint8_t, 6> group{0x33, 0x33, 0xFF, 0x12, 0x34, 0x56};
            EXPECT_TRUE(std::equal(group.begin(), group.end(), f.begin()));
            solicited = true;
        }
    }
    EXPECT_TRUE(solicited);
}

struct UdpCase {
    const char* name;
    size_t payload;
    size_t frames; // an IPv6 packet above the MTU is fragmented
};

class LwipStationUdp : public LwipStation, public ::testing::WithParamInterface<UdpCase> {};

TEST_P(LwipStationUdp, MulticastDatagramLeavesAsEthernetFrames) {
    settle();
    sent_frames.clear();

    udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V6);
    ASSERT_NE(pcb, nullptr);
    ip_addr_t group;
    ASSERT_EQ(ipaddr_aton("ff02::fb", &group), 1);
    // ff02:: is link-scoped, so it is tied to the station's zone.
    ip6_addr_assign_zone(ip_2_ip6(&group), IP6_MULTICAST, &station);

    const size_t size = GetParam().payload;
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(size), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> payload(size);
    for(size_t i = 0; i < size; i++) payload[i] = static_cast<uint8_t>(i);
    pbuf_take(p, payload.data(), static_cast<u16_t>(size));

    EXPECT_EQ(udp_sendto_if(pcb, p, &group, 5353, &station), ERR_OK);
    // The send does not keep the buffer, so it is freed here.
    pbuf_free(p);
    udp_remove(pcb);

    ASSERT_EQ(sent_frames.size(), GetParam().frames);
    for(const auto& f : sent_frames) {
        // 33:33 followed by the group's last 32 bits, 00:00:00:FB.
        const std::array<uint8_t, 6> mac{0x33, 0x33, 0x00, 0x00, 0x00, 0xFB};
        EXPECT_TRUE(std::equal(mac.begin(), mac.end(), f.begin()));
        EXPECT_TRUE(std::equal(kMac.begin(), kMac.end(), f.begin() + 6));
        EXPECT_EQ(be16(f, 12), kEtherTypeIpv6);
        // No frame may be larger than the header plus the MTU, 1514 bytes.
        EXPECT_LE(f.size(), kEthernetHeader + 1500);
    }

    const auto& first = sent_frames.front();
    const size_t ip = kEthernetHeader;
    if(GetParam().frames == 1) {
        // Next header 17 means UDP; the destination port sits two bytes into the UDP header.
        ASSERT_EQ(first[ip + 6], 17); // UDP right after the IPv6 header
        EXPECT_EQ(be16(first, ip + kIpv6Header + 2), 5353);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), first.begin() + ip + kIpv6Header + 8));
    } else {
        // Next header 44 means an 8-byte fragment header follows the IPv6 header.
        EXPECT_EQ(first[ip + 6], 44); // fragment header
        size_t carried = 0;
        // Each frame carries its fragment after 14 + 40 + 8 bytes of headers; 2000 bytes of
        // payload plus 8 of UDP header make 2008, more than the 1452 bytes a 1500-byte MTU leaves,
        // so they are split across two frames.
        for(const auto& f : sent_frames) carried += f.size() - kEthernetHeader - kIpv6Header - 8;
        EXPECT_EQ(carried, size + 8); // the UDP header and payload, split
    }
}

// Each case is named after its `name` field.
INSTANTIATE_TEST_SUITE_P(Sizes, LwipStationUdp,
                         ::testing::Values(UdpCase{"fits", 100, 1}, UdpCase{"fragmented", 2000, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
