// The main processor's channel 1 codec and channel 2 frame assembler.
#include "intercom_peer/wifi.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace intercom_peer::wifi;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a frame of `size` bytes filled with 0x5A, with the EtherType big-endian at bytes 12-13.
// Only IPv4 and IPv6 get a length field: IPv4 at bytes 16-17 and IPv6 at 18-19, which follow a
// 14-byte Ethernet header. For example, frame_of(0x0800, 1514, 1500) gives 1500 + 14 = 1514, and
// frame_of(0x86DD, 1019, 965) gives 965 + 40 + 14 = 1019. Any other type carries no length the
// assembler could use.
Bytes frame_of(uint16_t ether_type, size_t size, uint16_t own_length_field = 0) {
    Bytes f(size, 0x5A);
    f[12] = static_cast<uint8_t>(ether_type >> 8);
    f[13] = static_cast<uint8_t>(ether_type);
    if(ether_type == 0x0800) {
        f[16] = static_cast<uint8_t>(own_length_field >> 8);
        f[17] = static_cast<uint8_t>(own_length_field);
    }
    if(ether_type == 0x86DD) {
        f[18] = static_cast<uint8_t>(own_length_field >> 8);
        f[19] = static_cast<uint8_t>(own_length_field);
    }
    return f;
}

// Cuts a frame into kPieceSize chunks in order, the last one shorter or exactly full. An empty
// frame gives no pieces.
std::vector<Bytes> pieces_of(const Bytes& f) {
    std::vector<Bytes> out;
    for(size_t at = 0; at < f.size(); at += kPieceSize) {
        out.emplace_back(f.begin() + at, f.begin() + std::min(f.size(), at + kPieceSize));
    }
    return out;
}

// `expected` is how many frames must come out. When it equals frames.size(), the frames must also
// match byte for byte.
struct AssemblyCase {
    const char* name;
    std::vector<Bytes> frames;
    size_t expected;
};

class PeerWifiAssembly : public ::testing::TestWithParam<AssemblyCase> {};

// A single assembler takes every piece of every frame in sending order, so a frame that fails to
// end runs into the next frame's pieces.
TEST_P(PeerWifiAssembly, JoinsPiecesIntoTheFramesSent) {
    FrameAssembler a;
    std::vector<Bytes> out;
    for(const Bytes& f : GetParam().frames) {
        for(const Bytes& p : pieces_of(f)) {
            for(auto& done : a.feed(p)) out.push_back(done);
        }
    }
    ASSERT_EQ(out.size(), GetParam().expected);
    if(GetParam().expected == GetParam().frames.size()) {
        EXPECT_EQ(out, GetParam().frames);
    }
}

// Each length field matches its frame, so the assembler can close IPv4 and IPv6 frames at a piece
// boundary. A 0x88B5 frame has no length field: it swallows the ARP that follows. With two such
// frames before the ARP, only one frame comes out.
INSTANTIATE_TEST_SUITE_P(
    Cases, PeerWifiAssembly,
    ::testing::Values(
        AssemblyCase{"ShortFrames", {frame_of(0x0806, 60), frame_of(0x0800, 98, 84)}, 2},
        AssemblyCase{"FullIpv4ThenArp", {frame_of(0x0800, 1514, 1500), frame_of(0x0806, 60)}, 2},
        AssemblyCase{"Ipv4OfExactly1019", {frame_of(0x0800, 1019, 1005), frame_of(0x0806, 60)}, 2},
        AssemblyCase{"Ipv6OfExactly1019", {frame_of(0x86DD, 1019, 965), frame_of(0x0806, 60)}, 2},
        // An unknown frame of 1019 bytes runs into the next one.
        AssemblyCase{"Unknown1019RunsOn", {frame_of(0x88B5, 1019), frame_of(0x0806, 60)}, 1},
        AssemblyCase{"OutgrownIsDropped", {frame_of(0x88B5, 1019), frame_of(0x88B5, 1019), frame_of(0x0806, 60)},
                     1}),
    [](const auto& info) { return std::string(info.param.name); });

// Layout checked by offset: type 3 at 0, SSID at 4, passphrase at 38, security at 102, and bytes
// 104 and 105 zero for static IPv4. Then address at 108, gateway at 112 and mask at 116, which is
// not the order the args were set in. A 64-character passphrase, or a 33-character SSID, makes
// encode_connect return an empty vector. The passphrase is cleared first, so only the SSID can
// fail the second call.
TEST(PeerWifi, ConnectRequestLayout) {
    ConnectArgs c;
    c.ssid = "Home 37";
    c.passphrase = "correct horse";
    c.security = 2;
    c.dhcp = false;
    c.address4 = {169, 254, 37, 2};
    c.mask4 = {255, 255, 0, 0};
    c.gateway4 = {169, 254, 37, 1};
    std::string error;
    const Bytes r = encode_connect(c, &error);
    ASSERT_EQ(r.size(), kRequestSize);
    EXPECT_EQ(r[0], 3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[4])), "Home 37");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[38])), "correct horse");
    EXPECT_EQ(r[102], 2);
    EXPECT_EQ(r[104], 0);
    EXPECT_EQ(r[105], 0);
    EXPECT_EQ(Bytes(r.begin() + 108, r.begin() + 112), (Bytes{169, 254, 37, 2}));
    EXPECT_EQ(Bytes(r.begin() + 112, r.begin() + 116), (Bytes{169, 254, 37, 1}));
    EXPECT_EQ(Bytes(r.begin() + 116, r.begin() + 120), (Bytes{255, 255, 0, 0}));
    c.passphrase = std::string(64, 'p');
    EXPECT_TRUE(encode_connect(c, &error).empty());
    c.passphrase.clear();
    c.ssid = std::string(33, 's');
    EXPECT_TRUE(encode_connect(c, &error).empty());
}

// A scan entry starts at byte 4: security at +34 and rssi at +35, with the count at byte 1012. A
// count of 29 fails to decode, and so does a 1015-byte response.
TEST(PeerWifi, ResponsesDecodeByName) {
    Bytes scan(kResponseSize, 0);
    scan[0] = 2;
    scan[1] = 0;
    std::memcpy(&scan[4], "Home 37", 7);
    scan[4 + 34] = 2;
    scan[4 + 35] = 0xC4;
    scan[1012] = 1;
    auto r = decode_response(scan);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->scan.size(), 1u);
    EXPECT_EQ(describe(*r), "Scan: Ok 1 networks\n  rssi 196 security WPA2 ssid Home 37");
    scan[1012] = 29;
    EXPECT_FALSE(decode_response(scan));
    EXPECT_FALSE(decode_response(Bytes(1015, 0)));

    // GetInfo is type 5. The bytes set here (SSID, security, state, management, address) must
    // yield exactly the text below.
    Bytes info(kResponseSize, 0);
    info[0] = 5;
    std::memcpy(&info[4], "Home 37", 7);
    info[38] = 2;
    info[40] = 1;
    info[41] = 0;
    info[44] = 169;
    info[45] = 254;
    info[46] = 37;
    info[47] = 20;
    info[104] = 2;
    r = decode_response(info);
    ASSERT_TRUE(r);
    EXPECT_EQ(describe(*r), "GetInfo: Ok state Up ssid Home 37 security WPA2 dhcp v4 address 169.254.37.20");
    // Status 6 in byte 1 describes as AccessPointNotFound, with no other fields.
    Bytes failed(kResponseSize, 0);
    failed[0] = 3;
    failed[1] = 6;
    EXPECT_EQ(describe(*decode_response(failed)), "Connect: AccessPointNotFound");
}

} // namespace
