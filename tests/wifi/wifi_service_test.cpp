// The Wi-Fi service over link channel 1: requests, answers, state and its
// publication, the NWP hold, and requests it must refuse.
#include "wifi_test_support.h"

#include "mivo/core/memmgr.h"
#include "mivo_hal_nwp.h"
#include "wifi_config_client.h"

#include "sl_net.h"
#include "sl_status.h"
#include "system/wifi_cli_test/wifi_cli_define.h"

#include <tuple>

using namespace wifi_test;
using nwp_sim_wifi::Call;

namespace {

// All setup comes from WifiFixture. Each test drives the service only through channel 1 requests
// and device-side hooks.
class WifiService : public WifiFixture {};

// On a fresh service, Init returns the NWP's own MAC and publishes exactly one state, Down. It
// also leaves the NWP running and writes the debug "Init" line, colour escape included.
TEST_F(WifiService, InitOnAFreshServiceGoesDownOnceWithTheMacAddress) {
    auto r = ask(make_request(WifiRequestTypeInit));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, WifiRequestTypeInit);
    EXPECT_EQ(r->status, WifiStatusOk);
    const NwpSimIdentity id = nwp_sim::identity();
    EXPECT_EQ(0, std::memcmp(r->hw_address.bytes, id.wifi_mac.octet, 6));
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown}));
    EXPECT_TRUE(nwp_sim::is_up());
    EXPECT_NE(log().find("[D][Wifi] \033[0mInit"), std::string::npos) << log();
}

// up() reaches Up after Down. GetInfo on DHCP v4 shows the simulated lease with a zero gateway and
// mask.
TEST_F(WifiService, ConnectGetInfoAndDisconnectWithDhcpV4) {
    up();
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateUp}));
    EXPECT_NE(log().find(std::string("IPv6 link-local addr: ") + kLinkLocal), std::string::npos) << log();
    // The passphrase never reaches the log.
    EXPECT_EQ(log().find("correct horse"), std::string::npos);

    auto info = ask(make_request(WifiRequestTypeGetInfo));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, WifiStatusOk);
    EXPECT_STREQ(info->info.ssid, "Home 37");
    EXPECT_EQ(info->info.securiy_mode, WifiSecurityModeWpa2);
    EXPECT_EQ(info->info.state, WifiStateUp);
    EXPECT_EQ(info->info.ip_config.mgmt, WifiIpManagementDynamic);
    EXPECT_EQ(info->info.ip_config.type, WifiIpTypeV4);
    const uint8_t lease[4] = {169, 254, 37, 20};
    EXPECT_EQ(0, std::memcmp(info->info.ip_config.ip4.address.bytes, lease, 4));
    EXPECT_EQ(info->info.ip_config.ip4.gateway.value, 0u);
    EXPECT_EQ(info->info.ip_config.ip4.mask.value, 0u);

    // A second Disconnect still answers Ok but publishes nothing more, so only one Down follows
    // Up.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateUp, WifiStateDown}));
    EXPECT_FALSE(nwp_sim_wifi::associated());
}

// What the "wifi_station" hub told: {type, cause, code, radio status} each.
std::vector<std::tuple<int, int, int, uint32_t>> told() {
    std::vector<std::tuple<int, int, int, uint32_t>> out;
    // Flattens each recorded event into a tuple so that whole sequences compare with EXPECT_EQ.
    for(const WifiStationEvent& e : device_side.station) out.emplace_back(e.type, e.cause, e.code, e.sdk_status);
    return out;
}

// Once the access point leaves the world, 2.5 s of simulated time is enough for the station to
// lose it. Exactly one Disconnected event is sent, with the inactivity reason and the
// connection-lost SDK status. The published state stays Up, with no Down after it.
TEST_F(WifiService, AnAccessPointThatGoesAwayIsToldAsALostAssociationAndTheStateStaysUp) {
    up();
    EXPECT_TRUE(told().empty());
    // "Home 37" leaves the world: no more beacons.
    nwp_sim_wifi::set_world("ssid=\"Open Cafe\" security=0\n");
    run(2500 * kMs);
    EXPECT_FALSE(nwp_sim_wifi::associated());
    using T = std::tuple<int, int, int, uint32_t>;
    EXPECT_EQ(told(), (std::vector<T>{{WifiStationEventDisconnected, 0, kWifiReasonInactivity, SL_STATUS_WIFI_CONNECTION_LOST}}));
    EXPECT_NE(log().find("Wifi connection lost: 10011"), std::string::npos) << log();
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateUp}));
    // The main processor recovers: its Disconnect leaves nothing more to tell.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    EXPECT_EQ(told().size(), 1u);
    // Each Connect that follows needs its own join. A Disconnect from Up tells Leaving once, and a
    // Disconnect while already down tells nothing. Deinit of a joined station tells Leaving as
    // well, giving three events in all.
    EXPECT_EQ(status_of(make_connect("Open Cafe", "", 0)), WifiStatusOk);
    // A station that leaves on request tells so, once; Deinit of a joined one too.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    EXPECT_EQ(status_of(make_connect("Open Cafe", "", 0)), WifiStatusOk);
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusOk);
    EXPECT_EQ(told(), (std::vector<T>{{WifiStationEventDisconnected, 0, kWifiReasonInactivity, SL_STATUS_WIFI_CONNECTION_LOST},
                          {WifiStationEventDisconnected, 0, kWifiReasonLeaving, 0},
                          {WifiStationEventDisconnected, 0, kWifiReasonLeaving, 0}}));
}

// The world gives one access point that joins, one that refuses with a given code and one that
// never answers.
TEST_F(WifiService, AConnectWhoseAttemptsAllFailTellsWhyOnce) {
    boot("ssid=Home security=2 passphrase=\"correct horse\"\n"
         "ssid=Refusing security=2 passphrase=\"correct horse\" join=fail:0x21\n"
         "ssid=Quiet security=2 passphrase=\"correct horse\" join=silent\n");
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    struct Case {
        const char* ssid;
        const char* passphrase;
        WifiJoinFailure cause;
        uint32_t status;
    };
    const Case cases[] = {
        {"Elsewhere", "correct horse", WifiJoinFailureSsidNotFound, SL_STATUS_WIFI_NO_AP_FOUND},
        {"Home", "wrong horse", WifiJoinFailureAuthentication, SL_STATUS_WIFI_AUTH_FAILED},
        {"Refusing", "correct horse", WifiJoinFailureUnknown, SL_STATUS_INVALID_PARAMETER},
        {"Quiet", "correct horse", WifiJoinFailureAssociation, SL_STATUS_TIMEOUT},
    };
    // For each case the event list is cleared first, and the answer's status is not checked. The
    // case checks only that one JoinFailed event arrives, with its cause, an unspecified code and
    // the SDK status. The wait is 400 s because a silent join can take three full timeouts.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.ssid);
        device_side.station.clear();
        peer->send(IntercomChannelWifi, bytes_of(make_connect(c.ssid, c.passphrase, 2)));
        ASSERT_TRUE(response(400 * kS).has_value());
        EXPECT_EQ(told(), (std::vector<std::tuple<int, int, int, uint32_t>>{
                              {WifiStationEventJoinFailed, c.cause, kWifiStatusUnspecified, c.status}}));
    }
    // A join that goes through tells nothing.
    device_side.station.clear();
    EXPECT_EQ(status_of(make_connect("Home", "correct horse", 2)), WifiStatusOk);
    EXPECT_TRUE(told().empty());
}

// The link-local field is filled with 0xFE in the request. GetInfo must still return only the
// global address as sent: the first word of `local` reads zero.
TEST_F(WifiService, GetInfoWithStaticV6GivesTheGlobalAddressOnly) {
    WifiRequest connect = make_connect("Home 37", "correct horse", 2, WifiIpManagementStatic, WifiIpTypeV6);
    for(int i = 0; i < 16; i++) {
        connect.connect_request.ip.ip6.global.bytes[i] = static_cast<uint8_t>(0x20 + i);
        connect.connect_request.ip.ip6.local.bytes[i] = 0xFE;
    }
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    ASSERT_EQ(status_of(connect), WifiStatusOk);
    auto info = ask(make_request(WifiRequestTypeGetInfo));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->info.ip_config.mgmt, WifiIpManagementStatic);
    EXPECT_EQ(info->info.ip_config.type, WifiIpTypeV6);
    EXPECT_EQ(0, std::memcmp(info->info.ip_config.ip6.global.bytes, connect.connect_request.ip.ip6.global.bytes, 16));
    EXPECT_EQ(info->info.ip_config.ip6.local.value[0], 0u);
}

// Connect while Up answers AlreadyConnected before any profile is set, and it publishes no state.
TEST_F(WifiService, ConnectWhileUpIsAlreadyConnectedWithoutAnSdkCall) {
    up();
    const uint32_t profiles = nwp_sim_wifi::call_count(Call::SetProfile);
    const size_t published = device_side.published.size();
    EXPECT_EQ(status_of(make_connect("Home 37", "correct horse", 2)), WifiStatusAlreadyConnected);
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::SetProfile), profiles);
    EXPECT_EQ(device_side.published.size(), published);
}

// Init on an Up station answers AlreadyInitialized and leaves the join untouched. Connect then
// sees the same station, and Disconnect publishes the one Down.
TEST_F(WifiService, InitWhileUpKeepsTheJoinedStationUp) {
    up();
    auto r = ask(make_request(WifiRequestTypeInit));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, WifiStatusAlreadyInitialized);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateUp}));
    EXPECT_TRUE(nwp_sim_wifi::associated());
    auto info = ask(make_request(WifiRequestTypeGetInfo));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->info.state, WifiStateUp);
    EXPECT_STREQ(info->info.ssid, "Home 37");
    // Still this service's station: Connect knows it, Disconnect takes it down.
    EXPECT_EQ(status_of(make_connect("Home 37", "correct horse", 2)), WifiStatusAlreadyConnected);
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateUp, WifiStateDown}));
    EXPECT_FALSE(nwp_sim_wifi::associated());
}

// Security 0 skips the credential call even when a passphrase is given.
TEST_F(WifiService, OpenNetworkSetsNoCredential) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    EXPECT_EQ(status_of(make_connect("Open Cafe", "ignored, ignored", 0)), WifiStatusOk);
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::SetCredential), 0u);
    EXPECT_EQ(nwp_sim_wifi::associated_ssid(), "Open Cafe");
}

// A 34-character SSID reaches every SetProfile and Connect call cut to 32 characters. Three
// attempts, each followed by a 250 ms pause, take at least 750 ms. The log carries the SDK code,
// and no Up is published.
TEST_F(WifiService, UnknownLongSsidIsCutTo32AndNotFoundAfterThreeAttempts) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    const std::string ssid(34, 'x');
    const uint64_t start = sim::now_ns();
    EXPECT_EQ(status_of(make_connect(ssid, "correct horse", 2), 30 * kS), WifiStatusAccessPointNotFound);
    EXPECT_EQ(nwp_sim_wifi::call_count(Call::Connect), 3u);
    for(const auto& c : nwp_sim_wifi::calls()) {
        if(c.call == Call::SetProfile || c.call == Call::Connect) {
            EXPECT_EQ(c.ssid, std::string(32, 'x'));
        }
    }
    // A pause of 250 ms after every failed attempt, the last one too.
    EXPECT_GE(sim::now_ns() - start, 750 * kMs);
    EXPECT_NE(log().find("Failed to bring Wifi interface UP: 10003"), std::string::npos);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown}));
}

// Each of the three Connect calls is given a 120000 ms timeout, so the answer comes no sooner than
// 360 s. The channel is polled every 50 ms for up to 400 s, and byte 1 of the raw answer is the
// status.
TEST_F(WifiService, SilentAccessPointCostsThreeFullJoinTimeouts) {
    boot("ssid=Quiet security=2 passphrase=\"correct horse\" join=silent\n");
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    const uint64_t start = sim::now_ns();
    peer->send(IntercomChannelWifi, bytes_of(make_connect("Quiet", "correct horse", 2)));
    std::optional<intercom_peer::Frame> frame;
    ASSERT_TRUE(peer->run_until(
        [&] { return (frame = peer->recv_channel(IntercomChannelWifi, 0)).has_value(); }, 400 * kS, 50 * kMs));
    EXPECT_GE(sim::now_ns() - start, 360 * kS);
    EXPECT_EQ(frame->data[1], WifiStatusError);
    std::vector<uint32_t> timeouts;
    for(const auto& c : nwp_sim_wifi::calls()) {
        if(c.call == Call::Connect) timeouts.push_back(c.timeout_ms);
    }
    EXPECT_EQ(timeouts, (std::vector<uint32_t>{120000, 120000, 120000}));
}

// Forty access points named "Net 0" to "Net 39", with security i % 3 (0 to 2) and rssi 160 + i
// (160 to 199).
std::string forty_access_points() {
    std::string world;
    for(int i = 0; i < 40; i++) {
        world += "ssid=\"Net " + std::to_string(i) + "\" security=" + std::to_string(i % 3) +
                 " rssi=" + std::to_string(160 + i) + "\n";
    }
    return world;
}

// The scan is sent without waiting for it. A GetInfo sent 50 ms later is answered first, with its
// own type and state Down.
TEST_F(WifiService, ScanOfFortyNetworksAnswersTheFirst28AndARequestMeanwhileItsOwn) {
    boot(forty_access_points());
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    peer->send(IntercomChannelWifi, bytes_of(make_request(WifiRequestTypeScan)));
    run(50 * kMs);
    // The scan is still running: this answer comes first, with its own type.
    auto info = ask(make_request(WifiRequestTypeGetInfo));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, WifiRequestTypeGetInfo);
    EXPECT_EQ(info->info.state, WifiStateDown);
    auto scan = response(5 * kS);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->type, WifiRequestTypeScan);
    EXPECT_EQ(scan->status, WifiStatusOk);
    // Out of forty networks, only the first 28 come back, in world order and with their own
    // security and rssi.
    ASSERT_EQ(scan->scan_results.count, 28u);
    for(int i = 0; i < 28; i++) {
        EXPECT_STREQ(scan->scan_results.data[i].ssid, ("Net " + std::to_string(i)).c_str());
        EXPECT_EQ(scan->scan_results.data[i].security_mode, i % 3);
        EXPECT_EQ(scan->scan_results.data[i].rssi, 160 + i);
    }
    // The stored results were emptied; the next answer carries nothing of them.
    auto after = ask(make_request(WifiRequestTypeGetInfo));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->info.ssid[0], '\0');
    const auto* raw = reinterpret_cast<const uint8_t*>(&*after);
    for(size_t i = 4; i < sizeof(WifiResponse); i++) {
        if(i != offsetof(WifiResponse, info.state)) {
            ASSERT_EQ(raw[i], 0) << i;
        }
    }
}

// A failed ScanEnd is answered with the mapped status; invalid command becomes
// NotValidForThisCommand.
TEST_F(WifiService, FailedScanEndIsAnsweredWithItsStatus) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    nwp_sim_wifi::fail_next(Call::ScanEnd, SL_STATUS_WIFI_INVALID_COMMAND);
    auto scan = ask(make_request(WifiRequestTypeScan), 5 * kS);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->type, WifiRequestTypeScan);
    EXPECT_EQ(scan->status, WifiStatusNotValidForThisCommand);
}

// `wifi_cli_test wifi_scan` on the station's processor takes the scan
// callback for its run; the service's scans are answered afterwards, also
// after Deinit and Init.
TEST_F(WifiService, ScansAreAnsweredAfterTheCliToolScanned) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    sl_status_t tool = SL_STATUS_FAIL;
    on_device([&] {
        console_args_t arguments{};
        tool = wifi_scan_command_handler(&arguments);
    });
    EXPECT_EQ(tool, SL_STATUS_OK);
    // Two rounds, each scanning and then re-initialising. The second scan therefore runs after a
    // Deinit and Init as well as after the tool.
    for(int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        auto scan = ask(make_request(WifiRequestTypeScan), 5 * kS);
        ASSERT_TRUE(scan);
        EXPECT_EQ(scan->type, WifiRequestTypeScan);
        EXPECT_EQ(scan->status, WifiStatusOk);
        EXPECT_GT(scan->scan_results.count, 0u);
        ASSERT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusOk);
        ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    }
}

TEST_F(WifiService, ScanBeforeInitIsNotInitialized) {
    EXPECT_EQ(status_of(make_request(WifiRequestTypeScan)), WifiStatusNotInitialized);
}

// A raw request, and the type byte that its Error answer must echo.
struct BadRequest {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t type;
};

// Starts from a valid WPA2 connect request and lets `edit` break one field.
std::vector<uint8_t> connect_bytes(void (*edit)(WifiRequest&)) {
    WifiRequest r = make_connect("Home 37", "correct horse", 2);
    edit(r);
    const auto b = bytes_of(r);
    return {b.begin(), b.end()};
}

// All-zero bytes with `type` in the first byte. A size of 0 gives an empty request.
std::vector<uint8_t> sized(size_t size, uint8_t type) {
    std::vector<uint8_t> bytes(size, 0);
    if(size) bytes[0] = type;
    return bytes;
}

class WifiBadRequest : public WifiFixture, public ::testing::WithParamInterface<BadRequest> {};

// Sent raw, so the length is not corrected. A bad request must cause no SDK call and publish
// nothing beyond Init's Down.
TEST_P(WifiBadRequest, IsAnsweredWithErrorAndNothingElseHappens) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    const size_t calls = nwp_sim_wifi::calls().size();
    peer->send_frame(IntercomChannelWifi, GetParam().bytes);
    auto r = response();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, GetParam().type);
    EXPECT_EQ(r->status, WifiStatusError);
    EXPECT_EQ(nwp_sim_wifi::calls().size(), calls);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown}));
}

// 167 and 169 bytes are both refused, so only 168 is accepted. Types 6 and 0xFF are unknown, and
// an empty request is answered with type 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, WifiBadRequest,
    ::testing::Values(
        BadRequest{"Empty", sized(0, 0), 0},
        BadRequest{"Short", sized(167, WifiRequestTypeScan), WifiRequestTypeScan},
        BadRequest{"Long", sized(169, WifiRequestTypeInit), WifiRequestTypeInit},
        BadRequest{"UnknownType", sized(168, 6), 6},
        BadRequest{"TypeFF", sized(168, 0xFF), 0xFF},
        BadRequest{"SecurityAbove10",
                   connect_bytes([](WifiRequest& r) {
                       // Security 11 is rejected; byte 104 above 1 and byte 105 above 1 are
                       // rejected too.
                       reinterpret_cast<uint8_t*>(&r)[offsetof(WifiRequest, connect_request.credentials.security_mode)] = 11;
                   }),
                   WifiRequestTypeConnect},
        BadRequest{"MgmtAbove1",
                   connect_bytes([](WifiRequest& r) { reinterpret_cast<uint8_t*>(&r)[104] = 2; }),
                   WifiRequestTypeConnect},
        BadRequest{"IpTypeAbove1",
                   connect_bytes([](WifiRequest& r) { reinterpret_cast<uint8_t*>(&r)[105] = 2; }),
                   WifiRequestTypeConnect},
        BadRequest{"PassphraseWithoutEnd",
                   connect_bytes([](WifiRequest& r) {
                       // A passphrase that fills its whole field leaves no terminating zero.
                       std::memset(r.connect_request.credentials.passphrase, 'p',
                                   sizeof(r.connect_request.credentials.passphrase));
                   }),
                   WifiRequestTypeConnect}),
    [](const auto& info) { return std::string(info.param.name); });

// With security 0, a passphrase with no terminator is accepted, unlike the WPA2 case above.
TEST_F(WifiService, OpenConnectMayCarryAPassphraseWithoutEnd) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    WifiRequest r = make_connect("Open Cafe", "", 0);
    std::memset(r.connect_request.credentials.passphrase, 'p', sizeof(r.connect_request.credentials.passphrase));
    EXPECT_EQ(status_of(r), WifiStatusOk);
}

// The join occupies the service loop for 20 ms before five GetInfo requests arrive.
TEST_F(WifiService, AFifthRequestWaitingIsDroppedWithAWarning) {
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    // The join keeps the loop busy while five more arrive.
    peer->send(IntercomChannelWifi, bytes_of(make_connect("Home 37", "correct horse", 2)));
    run(20 * kMs);
    for(int i = 0; i < 5; i++) peer->send(IntercomChannelWifi, bytes_of(make_request(WifiRequestTypeGetInfo)));
    std::vector<uint8_t> types;
    while(auto r = response(2 * kS)) types.push_back(r->type);
    EXPECT_EQ(types, (std::vector<uint8_t>{3, 5, 5, 5, 5}));
    EXPECT_EQ(count_of(log(), "Request dropped"), 1u);
}

// Another holder started the NWP first. Init answers AlreadyInitialized but still returns the MAC
// and publishes Down.
TEST_F(WifiService, InitMeetingAnNwpHeldElsewhereAndDeinitKeepingItForTheOtherHolder) {
    on_device([] { mivo_hal_nwp_init(); });
    auto r = ask(make_request(WifiRequestTypeInit));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, WifiStatusAlreadyInitialized);
    const NwpSimIdentity id = nwp_sim::identity();
    EXPECT_EQ(0, std::memcmp(r->hw_address.bytes, id.wifi_mac.octet, 6));
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown}));
    // A second Init takes no second hold.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusAlreadyInitialized);

    // Deinit publishes Deinit but releases only the service's own hold. The NWP stays up until the
    // other holder deinitialises it.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusOk);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateDeinit}));
    EXPECT_TRUE(nwp_sim::is_up());
    on_device([] { mivo_hal_nwp_deinit(); });
    EXPECT_FALSE(nwp_sim::is_up());
}

// A radio tool running the processor in its own mode keeps the station off
// it: Init fails and changes nothing; once the tool lets go, Init boots the
// processor in the station's mode.
TEST_F(WifiService, InitWhileAToolRunsTheProcessorFailsUntilTheToolLetsGo) {
    // A copy of the client configuration set to transmit-test mode, held exclusively as a radio
    // tool would.
    sl_wifi_device_configuration_t tool = wifi_config_client;
    tool.boot_config.oper_mode = SL_WIFI_TRANSMIT_TEST_MODE;
    bool tool_held = false;
    on_device([&] { tool_held = mivo_hal_nwp_hold_configured(&tool, MivoHalNwpExclusive, nullptr); });
    ASSERT_TRUE(tool_held);
    // Two attempts each fail with FailedToInitialize and leave nothing published. The boot mode is
    // still the tool's.
    for(int attempt = 0; attempt < 2; attempt++) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusFailedToInitialize);
    }
    EXPECT_NE(log().find("Failed to initialise Wifi: 12"), std::string::npos) << log();
    EXPECT_TRUE(device_side.published.empty());
    EXPECT_EQ(nwp_sim::boot_config().boot_config.oper_mode, SL_WIFI_TRANSMIT_TEST_MODE);
    // Nothing of the station's was taken: Deinit finds nothing to let go of.
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusNotInitialized);

    // After the tool releases the NWP, Init boots it again in the client's mode and a join
    // succeeds.
    on_device([] { mivo_hal_nwp_deinit(); }); // the tool's exit
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    EXPECT_EQ(nwp_sim::boot_config().boot_config.oper_mode, wifi_config_client.boot_config.oper_mode);
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown}));
    EXPECT_EQ(status_of(make_connect("Home 37", "correct horse", 2)), WifiStatusOk);
}

// A hold taken and released while Wifi is Up leaves the NWP running and associated. The service's
// Deinit then shuts it down exactly once.
TEST_F(WifiService, AHoldTakenAfterWifiDoesNotShutTheNwpDownUnderIt) {
    up();
    on_device([] {
        mivo_hal_nwp_init();
        mivo_hal_nwp_deinit();
    });
    EXPECT_TRUE(nwp_sim::is_up());
    EXPECT_TRUE(nwp_sim_wifi::associated());
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusOk);
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
}

// With the NWP held only by another holder, Deinit answers NotInitialized and does not stop the
// NWP.
TEST_F(WifiService, DeinitWithoutInitIsNotInitialized) {
    on_device([] { mivo_hal_nwp_init(); });
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusNotInitialized);
    EXPECT_TRUE(nwp_sim::is_up());
    EXPECT_TRUE(device_side.published.empty());
}

// The interface state is read under the TCPIP core lock. After Deinit, WL0 is neither up nor
// link-up, and Down then Deinit are published.
TEST_F(WifiService, DeinitFromUpTakesTheInterfaceDownAndLeaves) {
    up();
    bool netif_up = true;
    bool link_up = true;
    EXPECT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusOk);
    on_device([&] {
        LOCK_TCPIP_CORE();
        struct netif* wl = netif_find("WL0");
        netif_up = wl && netif_is_up(wl);
        link_up = wl && netif_is_link_up(wl);
        UNLOCK_TCPIP_CORE();
    });
    EXPECT_FALSE(netif_up);
    EXPECT_FALSE(link_up);
    EXPECT_FALSE(nwp_sim_wifi::associated());
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown, WifiStateUp, WifiStateDown, WifiStateDeinit}));
}

// Each case fails one SDK call once. The answer carries the mapped status, the log carries the SDK
// code and the state stays Down. A wrong passphrase is answered within 10 s.
TEST_F(WifiService, FailuresAreAnsweredWithTheMappedStatusAndLeaveTheState) {
    struct Case {
        Call call;
        sl_status_t status;
        WifiRequest request;
        WifiStatus expect;
        const char* log;
    };
    ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
    const Case cases[] = {
        {Call::SetProfile, SL_STATUS_FAIL, make_connect("Home 37", "correct horse", 2), WifiStatusError,
         "Failed to set Wifi profile: 1"},
        {Call::SetCredential, SL_STATUS_INVALID_PARAMETER, make_connect("Home 37", "correct horse", 2),
         WifiStatusError, "Failed to set Wifi passphrase: 21"},
        {Call::StartScan, SL_STATUS_WIFI_INVALID_COMMAND, make_request(WifiRequestTypeScan),
         WifiStatusNotValidForThisCommand, "10021"},
    };
    for(const Case& c : cases) {
        nwp_sim_wifi::fail_next(c.call, c.status);
        EXPECT_EQ(status_of(c.request), c.expect) << c.log;
        EXPECT_NE(log().find(c.log), std::string::npos) << c.log;
    }
    EXPECT_EQ(device_side.published, (std::vector<uint8_t>{WifiStateDown}));
    // A wrong passphrase is a plain error.
    EXPECT_EQ(status_of(make_connect("Home 37", "wrong horse", 2), 10 * kS), WifiStatusError);
}

// The first round runs before the measurement, so allocations made only once are not counted.
// Twenty more rounds must then leave free heap exactly equal.
TEST_F(WifiService, TwentyRoundsLeaveTheHeapAsItWas) {
    auto round = [&] {
        ASSERT_EQ(status_of(make_request(WifiRequestTypeInit)), WifiStatusOk);
        ASSERT_EQ(status_of(make_connect("Home 37", "correct horse", 2)), WifiStatusOk);
        ASSERT_EQ(status_of(make_request(WifiRequestTypeDisconnect)), WifiStatusOk);
        ASSERT_EQ(status_of(make_request(WifiRequestTypeDeinit)), WifiStatusOk);
    };
    round();
    size_t before = 0;
    on_device([&] { before = memmgr_get_free_heap(); });
    for(int i = 0; i < 20; i++) round();
    size_t after = 0;
    on_device([&] { after = memmgr_get_free_heap(); });
    EXPECT_EQ(after, before);
}

struct CrashCase {
    const char* name;
    void (*edit)(sl_net_wifi_client_profile_t&);
    const char* message;
};

class WifiInvalidProfile : public WifiFixture, public ::testing::WithParamInterface<CrashCase> {};

// The stored profile is read, one field is set out of range, and the profile is written back. The
// next GetInfo must then stop the system with the matching message.
TEST_P(WifiInvalidProfile, StopsTheSystem) {
    up();
    static void (*edit)(sl_net_wifi_client_profile_t&);
    edit = GetParam().edit;
    on_device([] {
        sl_net_wifi_client_profile_t p{};
        sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, 0, &p);
        edit(p);
        sl_net_set_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, 0, &p);
    });
    peer->send(IntercomChannelWifi, bytes_of(make_request(WifiRequestTypeGetInfo)));
    run(100 * kMs);
    EXPECT_EQ(fw_test::crash_message(log()), GetParam().message);
}

// Management 3, IP type 6 and unknown security each give their own crash message.
INSTANTIATE_TEST_SUITE_P(
    Cases, WifiInvalidProfile,
    ::testing::Values(
        CrashCase{"Management", [](sl_net_wifi_client_profile_t& p) { p.ip.mode = static_cast<sl_ip_management_t>(3); },
                  "Invalid sl_ip_management_t value"},
        CrashCase{"IpType", [](sl_net_wifi_client_profile_t& p) { p.ip.type = static_cast<sl_ip_address_type_t>(6); },
                  "Invalid sl_ip_address_type_t value"},
        CrashCase{"Security", [](sl_net_wifi_client_profile_t& p) { p.config.security = SL_WIFI_SECURITY_UNKNOWN; },
                  "Invalid sl_wifi_security_t value"}),
    [](const auto& info) { return std::string(info.param.name); });

// network_init_current_thread hands back the pointer it was given.
TEST_F(WifiService, NetworkRecordAndPerThreadHook) {
    int token = 0;
    void* returned = nullptr;
    on_device([&] { returned = network_init_current_thread(&token); });
    EXPECT_EQ(returned, &token);
}

} // namespace
