// The typed configuration store and the migrations of stored data.
#include "matter_test.h"

#include <cstring>
#include <vector>

namespace {

using namespace matter_test;
using chip::DeviceLayer::Silabs::MigrationManager;

// One table row: a label printed on failure, the call to make and the CHIP_ERROR it must return.
struct StoreRow {
    const char* name;
    std::function<CHIP_ERROR()> op;
    CHIP_ERROR expected;
};

TEST(ConfigStore, TypedStringAndBinaryAccess) {
    erase_store();
    ASSERT_TRUE(run([] {
        ASSERT_EQ(Config::Init(), CHIP_NO_ERROR);
        const uint16_t two = 0x0101;
        // Two raw bytes are written straight to nvm3 under a key that is then read as a bool, so
        // the typed read sees the wrong size and returns INVALID_ARGUMENT.
        ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87306, &two, 2), NVM3_OK);
        ASSERT_EQ(Config::WriteConfigValueStr(0x8730A, "", 0), CHIP_NO_ERROR);
        ASSERT_EQ(Config::WriteConfigValueStr(0x87200, "SN1234", 0), CHIP_NO_ERROR);
        const uint8_t ten[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        ASSERT_EQ(Config::WriteConfigValueBin(0x87204, ten, sizeof ten), CHIP_NO_ERROR);

        bool flag = false;
        // Seeded with 77, so the check after the table shows that every failing read into u32 left
        // it untouched.
        uint32_t u32 = 77;
        char text[16];
        size_t len = 99;
        uint8_t bin[8];
        // The rows run in order on the values written above. Reading a 6-character string into 6
        // bytes fails, because the terminator needs a seventh. At offset 10 of the 10-byte value a
        // read succeeds and returns nothing, while offset 11 is rejected. Offset 1 leaves 9 bytes
        // for an 8-byte buffer. A typed write to an invalid key returns INVALID_ARGUMENT, but a
        // string write to the same key returns CONFIG_NOT_FOUND.
        const std::vector<StoreRow> rows = {
            {"bool from two bytes", [&] { return Config::ReadConfigValue(0x87306, flag); }, CHIP_ERROR_INVALID_ARGUMENT},
            {"missing u32", [&] { return Config::ReadConfigValue(0x87309, u32); }, CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND},
            {"invalid key read", [&] { return Config::ReadConfigValue(0x10000, u32); },
             CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND},
            {"typed write, invalid key", [] { return Config::WriteConfigValue(0x10000, uint32_t{1}); },
             CHIP_ERROR_INVALID_ARGUMENT},
            {"string write, invalid key", [] { return Config::WriteConfigValueStr(0x10000, "x", 1); },
             CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND},
            {"string write, no text", [] { return Config::WriteConfigValueStr(0x87200, nullptr, 0); },
             CHIP_ERROR_INVALID_ARGUMENT},
            {"binary write, no data", [] { return Config::WriteConfigValueBin(0x87204, nullptr, 3); },
             CHIP_ERROR_INVALID_ARGUMENT},
            {"string exactly as long as the buffer", [&] { return Config::ReadConfigValueStr(0x87200, text, 6, len); },
             CHIP_ERROR_BUFFER_TOO_SMALL},
            {"binary at offset == length", [&] { return Config::ReadConfigValueBin(0x87204, bin, 8, len, 10); },
             CHIP_NO_ERROR},
            {"binary beyond the end", [&] { return Config::ReadConfigValueBin(0x87204, bin, 8, len, 11); },
             CHIP_ERROR_INVALID_ARGUMENT},
            {"binary partial", [&] { return Config::ReadConfigValueBin(0x87204, bin, 8, len, 1); },
             CHIP_ERROR_BUFFER_TOO_SMALL},
            {"store failure 0x31",
             [&] {
                 // The next Info operation in nvm3 fails with 0x31. The expected error 0x05B00031
                 // carries that code in its low bits.
                 nvm3_sim::fail_next(0x31, 1, nvm3_sim::Op::Info);
                 return Config::ReadConfigValue(0x87309, u32);
             },
             0x05B00031},
            {"missing counter", [&] { return Config::ReadConfigValueCounter(9, u32); },
             CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND},
        };
        for(const auto& row : rows) EXPECT_EQ(row.op(), row.expected) << row.name;
        EXPECT_EQ(u32, 77u); // failed reads leave the output alone

        ASSERT_EQ(Config::ReadConfigValueStr(0x8730A, text, sizeof text, len), CHIP_NO_ERROR);
        EXPECT_EQ(len, 0u);
        EXPECT_STREQ(text, "");
        EXPECT_EQ(stored_length(0x8730A), 1u); // the empty string is one zero byte
        // A null buffer of size 0 only reports the stored string's length, 6.
        ASSERT_EQ(Config::ReadConfigValueStr(0x87200, nullptr, 0, len), CHIP_NO_ERROR);
        EXPECT_EQ(len, 6u);
        ASSERT_EQ(Config::ReadConfigValueStr(0x87200, text, 7, len), CHIP_NO_ERROR);
        EXPECT_STREQ(text, "SN1234");
        ASSERT_EQ(Config::ReadConfigValueBin(0x87204, bin, 8, len, 10), CHIP_NO_ERROR);
        EXPECT_EQ(len, 0u);
        // Even though the result is BUFFER_TOO_SMALL, the buffer is filled with the 8 bytes
        // starting at offset 1. So len is 8, bin[0] is 1 and bin[7] is 8.
        ASSERT_EQ(Config::ReadConfigValueBin(0x87204, bin, 8, len, 1), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(len, 8u);
        EXPECT_EQ(bin[0], 1);
        EXPECT_EQ(bin[7], 8);

        // Counter 9 is kept under key 0x87409, as exists shows, and ClearConfigValue on that key
        // removes it.
        ASSERT_EQ(Config::WriteConfigValueCounter(9, 41), CHIP_NO_ERROR);
        ASSERT_EQ(Config::ReadConfigValueCounter(9, u32), CHIP_NO_ERROR);
        EXPECT_EQ(u32, 41u);
        EXPECT_TRUE(exists(0x87409));
        EXPECT_EQ(Config::ClearConfigValue(0x87409), CHIP_NO_ERROR);
        EXPECT_FALSE(exists(0x87409));
    }));
}

// Crafted images: the objects an older firmware left behind.
struct MigrationCase {
    const char* name;
    // craft writes raw objects after Config::Init. check runs after applyMigrations in the same
    // run.
    std::function<void()> craft;
    std::function<void()> check;
};

// Writes 4 raw bytes past Config. An ASSERT failure here returns only from this helper; the
// calling case goes on.
void put_u32(uint32_t key, uint32_t v) { ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, key, &v, 4), NVM3_OK); }
uint32_t get_u32(uint32_t key) {
    // The test has already failed if the read fails; the sentinel only keeps the returned value
    // from being 0.
    uint32_t v = 0xDEADBEEF;
    EXPECT_EQ(Config::ReadConfigValue(key, v), CHIP_NO_ERROR) << std::hex << key;
    return v;
}

// Each case starts from an erased store, crafts an image, applies the migrations once and then
// checks the result.
TEST(ConfigStore, MigrationsFromCraftedImages) {
    const std::vector<MigrationCase> cases = {
        {"empty store: all four run, 4 stored", [] {},
         [] { EXPECT_EQ(get_u32(0x87403), 4u); }},
        {"version 0 (missing): credentials leave before the counters move in",
         [] {
             // Eight values at 0x87321 to 0x87328 must reach 0x87220 onward. The counters at
             // 0x87400 and 0x87401 then land on 0x87321 and 0x87322. The counters could only be
             // read back correctly if the old values had left those keys first.
             for(uint32_t i = 0; i < 8; ++i) put_u32(0x87321 + i, 100 + i);
             put_u32(0x87400, 7);
             put_u32(0x87401, 9);
             const uint16_t hw = 3;
             // A 2-byte value at 0x87308 that the check reads back as a uint16 from 0x87218.
             ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87308, &hw, 2), NVM3_OK);
         },
         [] {
             for(uint32_t i = 0; i < 8; ++i) EXPECT_EQ(get_u32(0x87220 + i), 100 + i);
             EXPECT_EQ(get_u32(0x87321), 7u);
             EXPECT_EQ(get_u32(0x87322), 9u);
             EXPECT_FALSE(exists(0x87400));
             // The third old key is gone. Its value moved to 0x87222, and no counter was moved
             // onto 0x87323.
             EXPECT_FALSE(exists(0x87323));
             uint16_t hw = 0;
             EXPECT_EQ(Config::ReadConfigValue(0x87218, hw), CHIP_NO_ERROR);
             EXPECT_EQ(hw, 3);
             EXPECT_EQ(get_u32(0x87403), 4u);
         }},
        {"version 2: only 3 and 4 run",
         [] {
             // Stored version 2 means migration 2 is skipped. So 0x87324 stays where it is and no
             // 0x87223 appears.
             put_u32(0x87403, 2);
             put_u32(0x87322, 55); // moved over by migration 3
             put_u32(0x87400, 7);
             put_u32(0x87401, 9);
             put_u32(0x87324, 123); // would be a credential for migration 2
         },
         [] {
             EXPECT_EQ(get_u32(0x87321), 7u);
             EXPECT_EQ(get_u32(0x87322), 9u);
             EXPECT_EQ(get_u32(0x87324), 123u);
             EXPECT_FALSE(exists(0x87223));
             EXPECT_EQ(get_u32(0x87403), 4u);
         }},
        {"unreadable version: nothing runs, the version stays",
         [] {
             // A 2-byte version does not read as a u32. No migration runs: 0x87400 stays, 0x87321
             // never appears, and the version keeps its 2-byte length.
             const uint16_t bad = 2;
             ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87403, &bad, 2), NVM3_OK);
             put_u32(0x87400, 7);
         },
         [] {
             EXPECT_EQ(get_u32(0x87400), 7u);
             EXPECT_FALSE(exists(0x87321));
             EXPECT_EQ(stored_length(0x87403), 2u);
         }},
    };
    for(const auto& c : cases) {
        SCOPED_TRACE(c.name);
        erase_store();
        ASSERT_TRUE(run([&] {
            ASSERT_EQ(Config::Init(), CHIP_NO_ERROR);
            c.craft();
            MigrationManager::applyMigrations();
            c.check();
        }));
    }
}

} // namespace
