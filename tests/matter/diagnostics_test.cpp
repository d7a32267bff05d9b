// Diagnostics answers, the network interface list over the IP stack, and the
// log bridge's bytes.
#include "matter_test.h"

#include <inet/InetInterface.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/zyn/DiagnosticDataProviderImpl.h>

#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo_hal_nwp.h"
#include "sl_net.h"
#include "sl_wifi.h"

#include <lwip/init.h>
#include <lwip/ip6_addr.h>
#include <lwip/netif.h>

#include <cstring>
#include <vector>

namespace {

using namespace matter_test;
using namespace chip::DeviceLayer;

struct LogRow {
    uint8_t category;
    const char* expected;
};

TEST(LogBridge, BytesPerCategoryAndTextKeptAsItIs) {
    ASSERT_TRUE(run([] {
        // Debug is set first so that Detail-category lines pass the filter and the Detail row can
        // be checked; the level is lowered again at the end.
        mivo_log_set_level(MivoLogLevelDebug);
        // Four categories but only three distinct prefixes: Automation is emitted with the same
        // [I] prefix as Progress. Every row logs through the AppServer module, hence the [SVR] tag
        // after the backspace.
        const LogRow rows[] = {
            {chip::Logging::kLogCategory_Error, "\033[0;31m[E][Matter] \033[0m\b[SVR] Server initializing...\r\n"},
            {chip::Logging::kLogCategory_Progress, "\033[0;32m[I][Matter] \033[0m\b[SVR] Server initializing...\r\n"},
            {chip::Logging::kLogCategory_Detail, "\033[0;34m[D][Matter] \033[0m\b[SVR] Server initializing...\r\n"},
            {chip::Logging::kLogCategory_Automation, "\033[0;32m[I][Matter] \033[0m\b[SVR] Server initializing...\r\n"},
        };
        for(const auto& row : rows) {
            // Cleared before each row so that find() can only match what this one call wrote.
            fw_test::log_clear();
            chip::Logging::Log(chip::Logging::kLogModule_AppServer, row.category, "Server initializing...");
            EXPECT_NE(fw_test::log_text().find(row.expected), std::string::npos) << fw_test::log_text();
        }
        fw_test::log_clear();
        // The format is expanded once: "%%" becomes "%", and the "%d" inside the %s argument stays
        // literal, so the bridge never formats the expanded text a second time.
        ChipLogProgress(DeviceLayer, "100%% of %s", "a %d text");
        EXPECT_NE(fw_test::log_text().find("\b[DL] 100% of a %d text\r\n"), std::string::npos) << fw_test::log_text();
        fw_test::log_clear();
        ChipLogError(Crypto, "e");
        ChipLogError(Zcl, "z");
        // Each module has its own tag: Crypto gives CR, Zcl gives ZCL, DeviceLayer gives DL.
        EXPECT_NE(fw_test::log_text().find("\b[CR] e"), std::string::npos);
        EXPECT_NE(fw_test::log_text().find("\b[ZCL] z"), std::string::npos);
        // Detail lines stay out below Debug.
        mivo_log_set_level(MivoLogLevelInfo);
        fw_test::log_clear();
        ChipLogDetail(DeviceLayer, "quiet");
        // At Info, Detail-category output is dropped whole, so not even the message text reaches
        // the log.
        EXPECT_EQ(fw_test::log_text().find("quiet"), std::string::npos);
    }));
}

TEST(Diagnostics, CountsAndFixedAnswers) {
    // Erased flash, so no boot count has been stored yet and the first GetRebootCount finds no
    // key.
    erase_store();
    ASSERT_TRUE(run([] {
        auto& diag = GetDiagnosticDataProvider();
        // The generic accessor must hand back the platform's default instance, so every call below
        // reaches that one object.
        ASSERT_EQ(&diag, &DiagnosticDataProviderImpl::GetDefaultInstance());
        uint16_t reboots = 0;
        ASSERT_EQ(Config::Init(), CHIP_NO_ERROR);
        // Config::Init must come first; with no boot-count key the answer is not found, not a
        // count of zero.
        EXPECT_EQ(diag.GetRebootCount(reboots), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        ASSERT_EQ(Config::WriteConfigValue(Config::kConfigKey_BootCount, uint32_t{70000}), CHIP_NO_ERROR);
        // The count is stored as 32 bits but answered as 16: 70000 exceeds 65535 and is refused,
        // not truncated to 4464 (70000 mod 65536).
        EXPECT_EQ(diag.GetRebootCount(reboots), CHIP_ERROR_INVALID_INTEGER_VALUE);
        ASSERT_EQ(Config::WriteConfigValue(Config::kConfigKey_BootCount, uint32_t{65535}), CHIP_NO_ERROR);
        // 65535, the largest value that fits, passes through unchanged.
        EXPECT_EQ(diag.GetRebootCount(reboots), CHIP_NO_ERROR);
        EXPECT_EQ(reboots, 65535);
        uint64_t u64 = 0;
        uint32_t u32 = 9;
        EXPECT_EQ(diag.GetUpTime(u64), 0x86u);
        EXPECT_EQ(diag.GetTotalOperationalHours(u32), CHIP_NO_ERROR);
        // u32 held 9 before the call, so the 0 read here was written by the call and is not
        // leftover input.
        EXPECT_EQ(u32, 0u);
        BootReasonType reason{};
        EXPECT_EQ(diag.GetBootReason(reason), CHIP_NO_ERROR);
        EXPECT_EQ(reason, BootReasonType::kUnspecified);
        GeneralFaults<kMaxHardwareFaults> faults;
        EXPECT_EQ(diag.GetActiveHardwareFaults(faults), CHIP_NO_ERROR);
        EXPECT_EQ(faults.size(), 0u);
        EXPECT_TRUE(diag.SupportsWatermarks());
        // The core heap's figures; its low-water mark is never reset.
        uint64_t used = 0;
        uint64_t high = 0;
        EXPECT_EQ(diag.GetCurrentHeapFree(u64), CHIP_NO_ERROR);
        EXPECT_EQ(diag.GetCurrentHeapUsed(used), CHIP_NO_ERROR);
        EXPECT_EQ(diag.GetCurrentHeapHighWatermark(high), CHIP_NO_ERROR);
        EXPECT_EQ(u64 + used, memmgr_get_total_heap());
        // The high-water mark is derived, not tracked: total minus the lowest free figure ever
        // seen. For example, a 100 kB heap whose free figure once fell to 30 kB reports 70 kB.
        EXPECT_EQ(high, memmgr_get_total_heap() - memmgr_get_minimum_free_heap());
        // The low-water mark can't be reset, so this reports unsupported even though
        // SupportsWatermarks is true.
        EXPECT_EQ(diag.ResetWatermarks(), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        EXPECT_EQ(diag.GetAverageWearCount(u32), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        // No station here: no figure of it yet, though the figure is supported.
        int8_t rssi = 0;
        EXPECT_EQ(diag.GetWiFiRssi(rssi), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_EQ(diag.GetWiFiBeaconRxCount(u32), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        EXPECT_EQ(diag.GetEthPacketRxCount(u64), CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE);
        // metrics starts as a non-null sentinel, so the check below proves the call wrote nullptr
        // and did not just leave the pointer alone.
        ThreadMetrics* metrics = reinterpret_cast<ThreadMetrics*>(1);
        EXPECT_EQ(diag.GetThreadMetrics(&metrics), CHIP_NO_ERROR);
        EXPECT_EQ(metrics, nullptr);
    }));
}

// The station's figures as the network processor reports its association:
// the radio world's "Workshop" (its second access point, WPA3, -74 dBm).
TEST(Diagnostics, WiFiFiguresAreTheStationsAssociation) {
    ASSERT_TRUE(run([] {
        auto& diag = GetDiagnosticDataProvider();
        uint32_t status = 0;
        // The network processor is held for the whole scenario; the release at the end takes it
        // down, and the last check relies on that.
        ASSERT_TRUE(mivo_hal_nwp_hold(&status));
        const char psk[] = "battery staple";
        // The length excludes the terminating NUL: sizeof psk is 15, so 14 bytes are sent.
        ASSERT_EQ(sl_net_set_credential(SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID, SL_NET_WIFI_PSK, psk, sizeof psk - 1), SL_STATUS_OK);
        sl_wifi_client_configuration_t ap{};
        // The SSID is a byte array with an explicit length and no terminator; 8 is the length of
        // "Workshop".
        memcpy(ap.ssid.value, "Workshop", 8);
        ap.ssid.length = 8;
        ap.security = SL_WIFI_WPA3;
        ap.credential_id = SL_NET_DEFAULT_WIFI_CLIENT_CREDENTIAL_ID;
        uint8_t bytes[8] = {};
        chip::MutableByteSpan bssid(bytes);
        // The buffer is 8 bytes, more than an address needs; after a successful call the span is
        // narrowed to the address itself.
        EXPECT_EQ(diag.GetWiFiBssId(bssid), CHIP_ERROR_INCORRECT_STATE); // not joined yet
        ASSERT_EQ(sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &ap, 10000), SL_STATUS_OK);

        ASSERT_EQ(diag.GetWiFiBssId(bssid), CHIP_NO_ERROR);
        // Only six bytes come back, because GetWiFiBssId shrinks the span to the address length.
        EXPECT_EQ(std::vector<uint8_t>(bssid.begin(), bssid.end()), (std::vector<uint8_t>{0x02, 0x37, 0xA9, 0x00, 0x00, 0x01}));
        uint8_t security = 0;
        uint8_t version = 0;
        uint16_t channel = 0;
        int8_t rssi = 0;
        EXPECT_EQ(diag.GetWiFiSecurityType(security), CHIP_NO_ERROR);
        // The answer is the diagnostics cluster's security value, not the SDK's SL_WIFI_WPA3
        // constant.
        EXPECT_EQ(security, 5); // WPA3
        EXPECT_EQ(diag.GetWiFiVersion(version), CHIP_NO_ERROR);
        EXPECT_EQ(version, 3); // 802.11n
        EXPECT_EQ(diag.GetWiFiChannelNumber(channel), CHIP_NO_ERROR);
        EXPECT_EQ(channel, 6);
        EXPECT_EQ(diag.GetWiFiRssi(rssi), CHIP_NO_ERROR);
        EXPECT_EQ(rssi, -74);

        ASSERT_EQ(sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE), SL_STATUS_OK);
        // The processor is still held here, so this state error comes from the missing association
        // alone.
        EXPECT_EQ(diag.GetWiFiRssi(rssi), CHIP_ERROR_INCORRECT_STATE);
        EXPECT_TRUE(mivo_hal_nwp_release(&status));
        // After the release even the channel query fails, not only the association figures.
        EXPECT_EQ(diag.GetWiFiChannelNumber(channel), CHIP_ERROR_INCORRECT_STATE); // the processor is down
    }));
}

// Test interfaces on the IP stack: the Wi-Fi station's name and a second one.
err_t netif_init_stub(struct netif*) { return ERR_OK; }

// Registers n with lwIP, then sets by hand its two-letter name, a six-byte MAC ending in mac_last
// and `addresses` link-local IPv6 addresses. The init stub does nothing, which is why these fields
// are filled in afterwards.
void add_netif(struct netif& n, const char name[2], uint8_t mac_last, int addresses) {
    // Zeroed first because the static netifs are reused and netif_add must not see stale fields.
    std::memset(&n, 0, sizeof n);
    ASSERT_NE(netif_add(&n, nullptr, netif_init_stub, netif_input), nullptr);
    n.name[0] = name[0];
    n.name[1] = name[1];
    n.hwaddr_len = 6;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, mac_last};
    std::memcpy(n.hwaddr, mac, 6);
    for(int i = 0; i < addresses; ++i) {
        ip6_addr_t a;
        // Each address is fe80:: with the low 32 bits set to mac_last << 8 | i. For example,
        // mac_last 0xA1 and i 1 give 0x0000A101, so byte 0 is 0xFE and byte 15 is i, which the
        // checks below read.
        IP6_ADDR(&a, PP_HTONL(0xFE800000u), 0, 0, PP_HTONL(static_cast<uint32_t>(mac_last << 8 | i)));
        netif_ip6_addr_set(&n, static_cast<s8_t>(i), &a);
        // The state is set directly, so no duplicate-address detection has to run before the
        // address counts.
        n.ip6_addr_state[i] = IP6_ADDR_PREFERRED;
    }
}

// Address-source callback: it fills entry `index` as fd00::index, with byte 15 holding the index,
// and always succeeds.
bool ten_addresses(size_t index, chip::Inet::IPAddress& out) {
    std::memset(out.Addr, 0, sizeof out.Addr);
    out.Addr[0] = 0xFD;
    out.Addr[15] = static_cast<uint8_t>(index);
    return true;
}

TEST(Diagnostics, NetworkInterfacesOverTheIpStack) {
    ASSERT_TRUE(run([] {
        lwip_init();
        // Static because lwIP keeps pointers to them in netif_list after add_netif returns.
        static struct netif wl, ts;
        add_netif(wl, "WL", 0xA1, 2);
        add_netif(ts, "TS", 0xB2, 3);
        std::vector<struct netif*> stack_order;
        // The stack's own order is recorded so the reversal check below doesn't depend on how lwIP
        // inserts interfaces.
        for(struct netif* n = netif_list; n; n = n->next) stack_order.push_back(n);
        ASSERT_EQ(stack_order.size(), 2u);

        auto& diag = GetDiagnosticDataProvider();
        // Taken before the list is built; the free figure must return to exactly this value, so
        // ReleaseNetworkInterfaces must free every record GetNetworkInterfaces allocated.
        const size_t heap_before = memmgr_get_free_heap();
        NetworkInterface* list = nullptr;
        ASSERT_EQ(diag.GetNetworkInterfaces(&list), CHIP_NO_ERROR);
        // The records come out in the reverse of the IP stack's order.
        std::vector<std::string> names;
        for(NetworkInterface* r = list; r; r = r->Next) names.emplace_back(r->name.data(), r->name.size());
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0].substr(0, 2), std::string(stack_order[1]->name, 2));
        EXPECT_EQ(names[1].substr(0, 2), std::string(stack_order[0]->name, 2));
        for(NetworkInterface* r = list; r; r = r->Next) {
            const bool is_wl = std::strncmp(r->Name, "WL", 2) == 0;
            EXPECT_TRUE(r->isOperational);
            EXPECT_FALSE(r->offPremiseServicesReachableIPv6.has_value());
            // Only the "WL" interface is typed Wi-Fi; every other name gets unspecified.
            EXPECT_EQ(r->type, is_wl ? InterfaceTypeEnum::kWiFi : InterfaceTypeEnum::kUnspecified);
            ASSERT_EQ(r->hardwareAddress.size(), 6u);
            EXPECT_EQ(r->hardwareAddress[5], is_wl ? 0xA1 : 0xB2);
            EXPECT_EQ(r->IPv6Addresses.size(), is_wl ? 2u : 3u);
            EXPECT_EQ(r->IPv4Addresses.size(), 0u);
            EXPECT_EQ(r->IPv6Addresses[0][0], 0xFE);
            // These follow add_netif's layout: byte 0 of every address is 0xFE, and the second
            // address has index 1 in byte 15.
            EXPECT_EQ(r->IPv6Addresses[1][15], 1);
        }
        diag.ReleaseNetworkInterfaces(list);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);

        // Ten addresses on one interface: the first eight are reported.
        const chip::Inet::Test::AddressSource source{&wl, 10, ten_addresses};
        chip::Inet::Test::SetAddressSource(&source);
        ASSERT_EQ(diag.GetNetworkInterfaces(&list), CHIP_NO_ERROR);
        for(NetworkInterface* r = list; r; r = r->Next) {
            if(std::strncmp(r->Name, "WL", 2) != 0) continue;
            ASSERT_EQ(r->IPv6Addresses.size(), 8u);
            // Capped at eight: indices 0 to 7 are kept in order and 8 and 9 are dropped.
            for(size_t i = 0; i < 8; ++i) EXPECT_EQ(r->IPv6Addresses[i][15], i);
        }
        diag.ReleaseNetworkInterfaces(list);
        // Reset before the removal below, so the source no longer points at wl once it leaves the
        // stack.
        chip::Inet::Test::SetAddressSource(nullptr);
        EXPECT_EQ(memmgr_get_free_heap(), heap_before);

        netif_remove(&wl);
        netif_remove(&ts);
        ASSERT_EQ(diag.GetNetworkInterfaces(&list), CHIP_NO_ERROR);
        // With no interfaces the call still succeeds and yields an empty list, not an error.
        EXPECT_EQ(list, nullptr);
    }));
}

} // namespace
