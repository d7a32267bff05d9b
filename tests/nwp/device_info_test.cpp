// The device-information report from a known NWP identity and boot record.

#include "nwp_test_support.h"

#include "mivo_hal_device_info.h"
#include "mivo_hal_nwp.h"
#include "wifi_config_client.h"

#include "sl_net.h"
#include "version/version.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Everything the info callback delivered for one report, kept in the order the pairs arrived.
struct Report {
    Pairs pairs;
    // Starts false, and collect only ever ORs into it, so it shows whether any pair at all came
    // flagged as the last.
    bool any_last = false;
};

// Callback handed to mivo_hal_info_get. The context is the Report passed as its last argument. Key
// and value are copied into std::string at once, so each pair outlives the call.
void collect(const char* key, const char* value, bool last, void* context) {
    auto* report = static_cast<Report*>(context);
    report->pairs.emplace_back(key, value);
    report->any_last = report->any_last || last;
}

// Fixed NWP identity from which the expected report strings are derived.
NwpSimIdentity known_identity() {
    NwpSimIdentity id{};
    const uint8_t mac[6] = {0x80, 0xc9, 0x55, 0x12, 0xab, 0x0f};
    const uint8_t ble[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xf6}; // least significant first
    std::copy(std::begin(mac), std::end(mac), id.wifi_mac.octet);
    std::copy(std::begin(ble), std::end(ble), id.ble_address);
    // With firmware 0x1a, 0x2, 3 … 890, the report prints "1a2.3.4.5.6.7.890": the first two
    // fields in hex with no separator between them, then the rest in decimal after dots.
    id.firmware = {0x1a, 0x2, 3, 4, 5, 6, 7, 890};
    return id;
}

class DeviceInfo : public testing::Test {
protected:
    Report report;
    // Boot-record bytes to patch, as (offset, value) pairs, before the program runs; when empty,
    // the simulator's record is left as it is.
    std::vector<std::pair<size_t, uint8_t>> mbr_bytes;
    // Optional hook run on the device just before the report, used to fail an NWP call or to take
    // a hold first.
    std::function<void()> before;

    // Boots the simulated program, which runs the hook and then the report with sep as the key
    // separator, and returns the collected pairs. The fixture's report is shared, so a second call
    // in one test appends to it unless it is cleared first.
    Report run_report(char sep) {
        nwp_test::boot([this, sep] {
            if(before) before();
            mivo_hal_info_get(&collect, sep, &report);
        });
        // The identity and boot-record patches are set after boot registers the lambda but before
        // run starts it, so the report reads them.
        nwp_sim::set_identity(known_identity());
        // Each patch is a one-byte span at its offset; value is a per-iteration copy that lives
        // for the whole call.
        for(auto [offset, value] : mbr_bytes) nwp_sim::set_mbr(std::span<const uint8_t>(&value, 1), offset);
        EXPECT_TRUE(nwp_test::run());
        return report;
    }

    // Returns the first value stored under key. A missing key yields a text that no expected value
    // here equals, so the failure names the missing key.
    static std::string value_of(const Report& r, const std::string& key) {
        for(const auto& [k, v] : r.pairs) {
            if(k == key) return v;
        }
        return "<missing " + key + ">";
    }
};

TEST_F(DeviceInfo, UnderscoreKeysInOrderWithTheNwpValues) {
    const Report r = run_report('_');
    const Version* v = version_get();
    const Pairs expected = {
        {"sl_firmware_commit", version_get_githash(v)},
        {"sl_firmware_commit_dirty", version_get_dirty_flag(v) ? "true" : "false"},
        {"sl_firmware_branch", version_get_gitbranch(v)},
        {"sl_firmware_version", version_get_version(v)},
        {"sl_firmware_builddate", version_get_builddate(v)},
        {"sl_firmware_target", "37"},
        {"sl_firmware_api_major", "0"},
        {"sl_firmware_api_minor", "0"},
        {"sl_firmware_origin_fork", version_get_firmware_origin(v)},
        {"sl_firmware_origin_git", version_get_git_origin(v)},
        {"sl_wifi_mac", "80:c9:55:12:ab:0f"},
        {"sl_ble_mac", "f6:05:04:03:02:01"},
        {"sl_nwp_firmware", "1a2.3.4.5.6.7.890"},
        {"sl_nwp_antirollback", "false"},
        {"sl_nwp_signature", "false"},
        {"sl_nwp_encrypt", "none"},
        {"sl_nwp_secureboot", "false"},
        {"sl_m4_antirollback", "false"},
        {"sl_m4_signature", "false"},
        {"sl_m4_encrypt", "false"},
        {"sl_m4_secureboot", "false"},
        {"sl_m4_encryptionmode", "none"},
        {"sl_m4_accessfromtass", "true"},
        {"sl_m4_debug", "true"},
        {"sl_nwp_debug", "true"},
        {"sl_mbr_variant", "00"},
    };
    // Keys, values and order are compared at once. The version fields come from the build's
    // version module, the addresses and firmware from known_identity, and the flags from the
    // untouched boot record. The BLE address is printed most significant byte first, reversing the
    // least-significant-first bytes of known_identity.
    EXPECT_EQ(r.pairs, expected);
    // No callback in this report passed last as true.
    EXPECT_FALSE(r.any_last);
    // The report's own hold booted the NWP and shut it down again.
    EXPECT_EQ(nwp_sim::boot_count(), 1u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
}

TEST_F(DeviceInfo, DotKeysUseTheirOwnNamesForCommitAndBranch) {
    const Report r = run_report('.');
    std::vector<std::string> keys;
    // Only the keys are checked here. With '.', most keys are the '_' keys with dots, but commit
    // and branch gain the suffixes hash and name.
    for(const auto& [k, v] : r.pairs) keys.push_back(k);
    const std::vector<std::string> expected = {
        "sl.firmware.commit.hash",   "sl.firmware.commit.dirty", "sl.firmware.branch.name",
        "sl.firmware.version",       "sl.firmware.builddate",    "sl.firmware.target",
        "sl.firmware.api.major",     "sl.firmware.api.minor",    "sl.firmware.origin.fork",
        "sl.firmware.origin.git",    "sl.wifi.mac",              "sl.ble.mac",
        "sl.nwp.firmware",           "sl.nwp.antirollback",      "sl.nwp.signature",
        "sl.nwp.encrypt",            "sl.nwp.secureboot",        "sl.m4.antirollback",
        "sl.m4.signature",           "sl.m4.encrypt",            "sl.m4.secureboot",
        "sl.m4.encryptionmode",      "sl.m4.accessfromtass",     "sl.m4.debug",
        "sl.nwp.debug",              "sl.mbr.variant",
    };
    EXPECT_EQ(keys, expected);
}

TEST_F(DeviceInfo, AnNwpThatCannotBootLeavesUnknownValuesAndAllPairs) {
    // Failing the Wi-Fi init makes the report's own boot fail, so the NWP never comes up.
    before = [] { nwp_sim::fail_next(NwpSimCall::WifiInit, SL_STATUS_FAIL); };
    const Report r = run_report('_');
    // Even without the NWP, all 26 pairs arrive; only the three values read from the NWP fall back
    // to "unknown".
    EXPECT_EQ(r.pairs.size(), 26u);
    EXPECT_EQ(value_of(r, "sl_wifi_mac"), "unknown");
    EXPECT_EQ(value_of(r, "sl_ble_mac"), "unknown");
    EXPECT_EQ(value_of(r, "sl_nwp_firmware"), "unknown");
    EXPECT_NE(fw_test::log_text().find("MivoHalInfo"), std::string::npos);
    EXPECT_NE(fw_test::log_text().find("NWP is not initialized"), std::string::npos);
}

struct QueryFailure {
    NwpSimCall call;
    const char* key;
    const char* log;
};

TEST_F(DeviceInfo, EachFailedQueryLeavesOnlyItsValueUnknown) {
    const QueryFailure cases[] = {
        {NwpSimCall::FirmwareVersion, "sl_nwp_firmware", "Failed to get firmware version: 0x00000021"},
        {NwpSimCall::BleAddress, "sl_ble_mac", "Failed to get local device address: 0x00000021"},
        {NwpSimCall::MacAddress, "sl_wifi_mac", "Failed to get WiFi MAC address: 0x00000021"},
    };
    for(const QueryFailure& c : cases) {
        SCOPED_TRACE(c.key);
        // run_report appends to the fixture's report, so it is cleared before each case.
        report = {};
        // Captures c by reference. c stays alive for the whole iteration, and before is replaced
        // on the next one.
        before = [&c] { nwp_sim::fail_next(c.call, SL_STATUS_INVALID_PARAMETER); };
        const Report r = run_report('_');
        EXPECT_EQ(r.pairs.size(), 26u);
        size_t unknown = 0;
        // Counting unknowns across the three NWP values shows that one failed query does not spoil
        // the other two.
        for(const char* key : {"sl_nwp_firmware", "sl_ble_mac", "sl_wifi_mac"}) {
            if(value_of(r, key) == "unknown") unknown++;
        }
        EXPECT_EQ(unknown, 1u);
        EXPECT_EQ(value_of(r, c.key), "unknown");
        // The log carries the failed status as eight hex digits after its message.
        EXPECT_NE(fw_test::log_text().find(c.log), std::string::npos);
    }
}

TEST_F(DeviceInfo, ReportLeavesAnNwpHeldByAServiceRunning) {
    // As the Wi-Fi or BLE service holds it.
    before = [] { mivo_hal_nwp_init(); };
    // The hook's hold is never dropped, so the report's own hold joins it, and the report's
    // release must leave the NWP running.
    const Report r = run_report('_');
    EXPECT_EQ(value_of(r, "sl_wifi_mac"), "80:c9:55:12:ab:0f");
    EXPECT_TRUE(nwp_sim::is_up());
    // No shutdown at all happens, because the report's drop was not the last one.
    EXPECT_EQ(nwp_sim::shutdown_count(), 0u);
}

struct MbrCase {
    const char* name;
    std::vector<std::pair<size_t, uint8_t>> bytes;
    std::vector<std::pair<std::string, std::string>> expect;
};

class DeviceInfoBootRecord : public DeviceInfo, public testing::WithParamInterface<MbrCase> {};

// Each case patches a few boot-record bytes and checks only the keys it lists; the other flags are
// not compared.
TEST_P(DeviceInfoBootRecord, DecodesFlags) {
    mbr_bytes = GetParam().bytes;
    const Report r = run_report('_');
    for(const auto& [key, value] : GetParam().expect) EXPECT_EQ(value_of(r, key), value) << key;
}

// The ReservedBitsAreIgnored bytes are the complements of the flag-setting bytes of the other
// cases: 0x3F against 0xC0 at 337, 0xCF against 0x30 at 345, 0xEB against 0x14 at 354, and 0xEF
// against 0x10 at 351. As a result, every flag stays at its default. EncryptionModes sets 0x04 and
// 0x10. The mode-three case adds one more bit to each, giving 0x06 and 0x30, and both then read as
// unknown. The variant byte at 404 prints as two lower-case hex digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceInfoBootRecord,
    testing::Values(
        MbrCase{"M4DebugAndTassAccessDisabled", {{354, 0x14}},
                {{"sl_m4_debug", "false"}, {"sl_m4_accessfromtass", "false"}, {"sl_nwp_debug", "true"}}},
        MbrCase{"NwpJtagDisabled", {{351, 0x10}}, {{"sl_nwp_debug", "false"}, {"sl_m4_debug", "true"}}},
        MbrCase{"NwpSecureBootAndAntiRollback", {{337, 0xC0}},
                {{"sl_nwp_secureboot", "true"}, {"sl_nwp_antirollback", "true"}, {"sl_nwp_signature", "false"}}},
        MbrCase{"SignaturesAndM4AntiRollback", {{338, 0x07}},
                {{"sl_nwp_signature", "true"}, {"sl_m4_antirollback", "true"}, {"sl_m4_signature", "true"}}},
        MbrCase{"M4SecureBootAndEncryption", {{345, 0x30}},
                {{"sl_m4_secureboot", "true"}, {"sl_m4_encrypt", "true"}}},
        MbrCase{"ReservedBitsAreIgnored", {{337, 0x3F}, {345, 0xCF}, {354, 0xEB}, {351, 0xEF}},
                {{"sl_nwp_secureboot", "false"}, {"sl_nwp_antirollback", "false"}, {"sl_m4_secureboot", "false"},
                 {"sl_m4_encrypt", "false"}, {"sl_m4_debug", "true"}, {"sl_m4_accessfromtass", "true"},
                 {"sl_nwp_debug", "true"}}},
        MbrCase{"EncryptionModes", {{343, 0x04}, {357, 0x10}},
                {{"sl_nwp_encrypt", "xts"}, {"sl_m4_encryptionmode", "ctr"}}},
        MbrCase{"EncryptionModeThreeIsUnknown", {{343, 0x06}, {357, 0x30}},
                {{"sl_nwp_encrypt", "unknown"}, {"sl_m4_encryptionmode", "unknown"}}},
        MbrCase{"Variant", {{404, 0x0a}}, {{"sl_mbr_variant", "0a"}}}),
    [](const testing::TestParamInfo<MbrCase>& info) { return std::string(info.param.name); });

} // namespace
