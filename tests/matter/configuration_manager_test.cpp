// The configuration manager: identity made once, boot count, fixed answers
// and the values it stores.
#include "matter_test.h"

#include <regex>
#include <vector>

namespace {

using namespace matter_test;
using chip::DeviceLayer::ConfigurationMgrImpl;

std::string unique_id() {
    char id[33] = {};
    EXPECT_EQ(ConfigurationMgrImpl().GetUniqueId(id, sizeof id), CHIP_NO_ERROR);
    return id;
}

uint32_t boot_count() {
    uint32_t n = 0;
    EXPECT_EQ(ConfigurationMgrImpl().GetRebootCount(n), CHIP_NO_ERROR);
    return n;
}

TEST(ConfigurationManager, UniqueIdIsMadeOnceAndTheBootCountGrows) {
    erase_store();
    std::string first;
    ASSERT_TRUE(run([&] {
        uint32_t n = 0;
        ASSERT_EQ(Config::Init(), CHIP_NO_ERROR);
        // Before start_stack nothing has stored a boot count yet.
        EXPECT_EQ(ConfigurationMgrImpl().GetRebootCount(n), CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND);
        start_stack();
        first = unique_id();
        EXPECT_EQ(boot_count(), 1u);
    }));
    EXPECT_TRUE(std::regex_match(first, std::regex("^[0-9A-F]{16}$"))) << first;
    // The store is not erased between runs. So the second boot sees the same unique ID and a boot
    // count of 2, and the ID is not made again.
    ASSERT_TRUE(run([&] {
        start_stack();
        EXPECT_EQ(unique_id(), first);
        EXPECT_EQ(boot_count(), 2u);
    }));
}

// One table row: the call, the error it must return and a check that runs after the call whatever
// it returned.
struct Answer {
    const char* name;
    std::function<CHIP_ERROR()> op;
    CHIP_ERROR expected;
    std::function<void()> check;
};

TEST(ConfigurationManager, Answers) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        auto& cm = ConfigurationMgrImpl();
        uint32_t u32 = 0;
        uint16_t u16 = 0;
        // Seeded with 0xAA, so the default 0 that the regulatory location read writes out is
        // visible.
        uint8_t u8 = 0xAA;
        char text[16];
        uint8_t mac[8];
        // One 8-byte buffer seen as a 6-byte span and as an 8-byte span. The 8-byte span is
        // rejected with INVALID_ARGUMENT.
        chip::MutableByteSpan mac6(mac, 6);
        chip::MutableByteSpan mac8(mac, 8);
        chip::System::Clock::Seconds32 build{};
        // Rows run in order, so later rows see earlier writes. Counter 0x105 written as 42 reads
        // back as 42 through 0x05. Keys 0x103 and 0x03 are both refused as the migration version.
        // "Test Kitchen" is 12 characters and needs 13 bytes with its terminator. The version text
        // "1" needs 2 bytes, and a zero-byte buffer for the pairing instruction is refused.
        const std::vector<Answer> rows = {
            {"operational hours, none stored", [&] { return cm.GetTotalOperationalHours(u32); }, CHIP_NO_ERROR,
             [&] { EXPECT_EQ(u32, 0u); }},
            {"regulatory location defaults and is stored", [&] { return cm.GetRegulatoryLocation(u8); }, CHIP_NO_ERROR,
             [&] {
                 // The default regulatory location is both returned and written to the store,
                 // where a u32 read finds 0.
                 EXPECT_EQ(u8, 0);
                 uint32_t stored = 9;
                 EXPECT_EQ(Config::ReadConfigValue(0x87309, stored), CHIP_NO_ERROR);
                 EXPECT_EQ(stored, 0u);
             }},
            {"device name into 12 bytes", [&] { return cm.GetCommissionableDeviceName(text, 12); },
             CHIP_ERROR_BUFFER_TOO_SMALL, [] {}},
            {"device name into 13 bytes", [&] { return cm.GetCommissionableDeviceName(text, 13); }, CHIP_NO_ERROR,
             [&] { EXPECT_STREQ(text, "Test Kitchen"); }},
            {"primary MAC, 6 bytes", [&] { return cm.GetPrimaryMACAddress(mac6); }, 0xD8,
             [&] {
                 for(int i = 0; i < 6; ++i) EXPECT_EQ(mac[i], 0);
             }},
            {"primary MAC, 8 bytes", [&] { return cm.GetPrimaryMACAddress(mac8); }, CHIP_ERROR_INVALID_ARGUMENT, [] {}},
            {"persisted counter 0x105 written", [&] { return cm.WritePersistedStorageValue(0x105, 42); }, CHIP_NO_ERROR,
             [] {}},
            {"persisted counter 0x05 is the same", [&] { return cm.ReadPersistedStorageValue(0x05, u32); },
             CHIP_NO_ERROR, [&] { EXPECT_EQ(u32, 42u); }},
            {"persisted counter missing", [&] { return cm.ReadPersistedStorageValue(0x06, u32); },
             CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND, [] {}},
            {"persisted counter 3 is the migration version (read)", [&] { return cm.ReadPersistedStorageValue(0x103, u32); },
             CHIP_ERROR_INVALID_ARGUMENT, [] {}},
            {"persisted counter 3 is the migration version (write)",
             [&] { return cm.WritePersistedStorageValue(0x03, 1); }, CHIP_ERROR_INVALID_ARGUMENT,
             [] {
                 // The refused write left the stored migration version at 4.
                 uint32_t v = 0;
                 EXPECT_EQ(Config::ReadConfigValue(0x87403, v), CHIP_NO_ERROR);
                 EXPECT_EQ(v, 4u);
             }},
            {"software version", [&] { return cm.GetSoftwareVersion(u32); }, CHIP_NO_ERROR,
             [&] { EXPECT_EQ(u32, 1u); }},
            {"software version text into 1 byte", [&] { return cm.GetSoftwareVersionString(text, 1); },
             CHIP_ERROR_BUFFER_TOO_SMALL, [] {}},
            {"software version text", [&] { return cm.GetSoftwareVersionString(text, 2); }, CHIP_NO_ERROR,
             [&] { EXPECT_STREQ(text, "1"); }},
            {"build time default", [&] { return cm.GetFirmwareBuildChipEpochTime(build); }, CHIP_NO_ERROR,
             [&] { EXPECT_EQ(build.count(), 750270532u); }},
            {"build time set", [&] { return cm.SetFirmwareBuildChipEpochTime(chip::System::Clock::Seconds32(800000000)); },
             CHIP_NO_ERROR,
             [&] {
                 // The set value replaces the default build time and reads back unchanged.
                 EXPECT_EQ(cm.GetFirmwareBuildChipEpochTime(build), CHIP_NO_ERROR);
                 EXPECT_EQ(build.count(), 800000000u);
             }},
            {"initial pairing hint", [&] { return cm.GetInitialPairingHint(u16); }, CHIP_NO_ERROR,
             [&] { EXPECT_EQ(u16, 33); }},
            {"secondary pairing hint", [&] { return cm.GetSecondaryPairingHint(u16); }, CHIP_NO_ERROR,
             [&] { EXPECT_EQ(u16, 36); }},
            {"pairing instruction into 0 bytes", [&] { return cm.GetInitialPairingInstruction(text, 0); },
             CHIP_ERROR_BUFFER_TOO_SMALL, [] {}},
            {"device type", [&] { return cm.GetDeviceTypeId(u32); }, CHIP_NO_ERROR, [&] { EXPECT_EQ(u32, 0xFFFFu); }},
            {"boot reason", [&] { return cm.GetBootReason(u32); }, CHIP_NO_ERROR, [&] { EXPECT_EQ(u32, 0u); }},
            {"store software version", [&] { return cm.StoreSoftwareVersion(2); }, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE,
             [] {}},
            {"store reboot count", [&] { return cm.StoreRebootCount(2); }, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE, [] {}},
            {"Wi-Fi MAC", [&] { return cm.GetPrimaryWiFiMACAddress(mac); }, CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE, [] {}},
            {"802.15.4 MAC", [&] { return cm.GetPrimary802154MACAddress(mac); }, CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND,
             [] {}},
            {"country code stored", [&] { return cm.StoreCountryCode("DE", 2); }, CHIP_NO_ERROR,
             [&] {
                 // Stored with length 2, the country code reads back as a terminated string.
                 size_t len = 0;
                 EXPECT_EQ(cm.GetCountryCode(text, sizeof text, len), CHIP_NO_ERROR);
                 EXPECT_STREQ(text, "DE");
             }},
            {"hardware version stored as u32", [&] { return cm.StoreHardwareVersion(7); }, CHIP_NO_ERROR,
             [] { EXPECT_EQ(stored_length(0x87218), 4u); }},
            {"fail-safe flag", [&] { return cm.SetFailSafeArmed(true); }, CHIP_NO_ERROR,
             [&] {
                 // The armed flag set just before reads back as true.
                 bool armed = false;
                 EXPECT_EQ(cm.GetFailSafeArmed(armed), CHIP_NO_ERROR);
                 EXPECT_TRUE(armed);
             }},
        };
        for(const auto& row : rows) {
            SCOPED_TRACE(row.name);
            EXPECT_EQ(row.op(), row.expected);
            row.check();
        }
        // After the table, only the fixed yes/no answers are checked: fully provisioned and able
        // to factory-reset, with both commissionable device type and name turned off.
        EXPECT_TRUE(cm.IsFullyProvisioned());
        EXPECT_TRUE(cm.CanFactoryReset());
        EXPECT_FALSE(cm.IsCommissionableDeviceTypeEnabled());
        EXPECT_FALSE(cm.IsCommissionableDeviceNameEnabled());
    }));
}

} // namespace
