// The commissionable-data and device-instance providers: buffer rules, the
// commissioning settings and their checks, the settings file.

#include "../../lib/matter_glue/platform/zyn/providers/Providers.h"
#include "crypto_support.h"
#include "fw_test.h"
#include "memory_storage.h"
#include "mivo/core/log.h"
#include "setup_settings.h"

#include <lib/support/Base64.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace chip::DeviceLayer;
using crypto_test::Bytes;
using crypto_test::in_firmware;
using crypto_test::to_hex;

constexpr char kDefaultVerifier[] =
    "M7ZSleDAryQM4g6PzLYyeFtlctg2FHPBYtZ9OG5TdOIEBLrHJnDpNlY2SgstgObYaGGDdBLNKmsNW/E0gpEMLYH3yCmVB34GchCWHq0eF7VlRQL0Q18zDIilfaysRbj0yA==";

// Each case calls one string getter through a member pointer with a buffer cut to `size` bytes and
// checks three things: the result code, the exact bytes written up to `size`, and that nothing
// lands past it. For example, "TEST_VENDOR" has 11 characters and needs 12 bytes with its
// terminator. With 11 bytes the getter fails, yet all 11 characters are still copied and there is
// no terminator. With 12 bytes it succeeds and ends in a NUL.
TEST(Providers, BufferRules) {
    struct Case {
        const char* name;
        CHIP_ERROR (DeviceInstanceInfoProviderImpl::*get)(char*, size_t);
        size_t size;
        CHIP_ERROR expected;
        // Expected contents of the first `size` bytes, embedded NULs included. The explicit
        // lengths keep those NULs in the std::string.
        std::string text; // what the buffer holds, up to `size`
    };
    const Case cases[] = {
        {"vendor 11", &DeviceInstanceInfoProviderImpl::GetVendorName, 11, CHIP_ERROR_BUFFER_TOO_SMALL, "TEST_VENDOR"},
        {"vendor 12", &DeviceInstanceInfoProviderImpl::GetVendorName, 12, CHIP_NO_ERROR, std::string("TEST_VENDOR\0", 12)},
        {"vendor 5", &DeviceInstanceInfoProviderImpl::GetVendorName, 5, CHIP_ERROR_BUFFER_TOO_SMALL, "TEST_"},
        {"product 12", &DeviceInstanceInfoProviderImpl::GetProductName, 12, CHIP_ERROR_BUFFER_TOO_SMALL, "TEST_PRODUCT"},
        {"product 14", &DeviceInstanceInfoProviderImpl::GetProductName, 14, CHIP_NO_ERROR, std::string("TEST_PRODUCT\0\0", 14)},
        {"serial 10", &DeviceInstanceInfoProviderImpl::GetSerialNumber, 10, CHIP_ERROR_BUFFER_TOO_SMALL, "1234567890"},
        {"serial 11", &DeviceInstanceInfoProviderImpl::GetSerialNumber, 11, CHIP_NO_ERROR, std::string("1234567890\0", 11)},
        {"hardware 12", &DeviceInstanceInfoProviderImpl::GetHardwareVersionString, 12, CHIP_ERROR_BUFFER_TOO_SMALL, "TEST_VERSION"},
        {"hardware 13", &DeviceInstanceInfoProviderImpl::GetHardwareVersionString, 13, CHIP_NO_ERROR, std::string("TEST_VERSION\0", 13)},
        {"part number 4", &DeviceInstanceInfoProviderImpl::GetPartNumber, 4, CHIP_NO_ERROR, std::string("ZYN\0", 4)},
        {"label 3", &DeviceInstanceInfoProviderImpl::GetProductLabel, 3, CHIP_NO_ERROR, std::string("Or\0", 3)},
        {"label 9", &DeviceInstanceInfoProviderImpl::GetProductLabel, 6, CHIP_NO_ERROR, std::string("Orvel\0", 6)},
    };
    // The provider is a process-wide instance, so every case reads the same compiled-in values.
    DeviceInstanceInfoProviderImpl& info = *ZYN::GetDeviceInstanceInfoProvider();
    for(const Case& c : cases) {
        char buf[32];
        // The 'X' fill is what exposes writes outside the granted `size` bytes; `size` never
        // exceeds 14, so buf[size] is always inside the 32-byte array.
        memset(buf, 'X', sizeof(buf));
        EXPECT_EQ((info.*c.get)(buf, c.size), c.expected) << c.name;
        EXPECT_EQ(std::string(buf, c.size), c.text) << c.name;
        EXPECT_EQ(buf[c.size], 'X') << c.name;
    }
    char url[64];
    EXPECT_EQ(info.GetProductURL(url, sizeof(url)), CHIP_NO_ERROR);
    EXPECT_STREQ(url, "https://orvel.example/products/orvel");
    uint16_t id = 0, year = 0, hw = 0;
    uint8_t month = 0, day = 0, finish = 0;
    EXPECT_EQ(info.GetVendorId(id), CHIP_NO_ERROR);
    EXPECT_EQ(id, 0xFFF1);
    EXPECT_EQ(info.GetProductId(id), CHIP_NO_ERROR);
    EXPECT_EQ(id, 0x8001);
    EXPECT_EQ(info.GetManufacturingDate(year, month, day), CHIP_NO_ERROR);
    // The three date parts are packed into one decimal number so a single comparison covers year,
    // month and day.
    EXPECT_EQ(year * 10000 + month * 100 + day, 20250818);
    EXPECT_EQ(info.GetHardwareVersion(hw), CHIP_NO_ERROR);
    EXPECT_EQ(hw, 1);
    EXPECT_EQ(info.GetProductFinish(&finish), CHIP_ERROR_NOT_IMPLEMENTED);
    EXPECT_EQ(info.GetProductPrimaryColor(&finish), CHIP_ERROR_NOT_IMPLEMENTED);
    // Only the first byte is set to 9 and the rest are zero. The test expects success, a span
    // still 16 bytes long, and that first byte unchanged.
    uint8_t unique[16] = {9};
    chip::MutableByteSpan unique_span(unique);
    EXPECT_EQ(info.GetRotatingDeviceIdUniqueId(unique_span), CHIP_NO_ERROR);
    EXPECT_EQ(unique_span.size(), 16u);
    EXPECT_EQ(unique[0], 9);
}

TEST(Providers, CommissionableDataDefaults) {
    // A null text means no settings are present, so every value below comes from the provider's
    // built-in defaults.
    setup_settings::set_memory_text(nullptr);
    in_firmware([] {
        // Debug level is needed so the message that SetSetupPasscode emits appears in the captured
        // firmware log checked after the lambda.
        mivo_log_set_level(MivoLogLevelDebug);
        CommissionableDataProviderImpl& data = *ZYN::GetCommissionableDataProvider();
        // ReloadSettings re-reads the (now empty) settings; the provider is shared, and an earlier
        // test may have loaded other text.
        data.ReloadSettings();
        uint16_t discriminator = 0;
        // The set call reports success, but the next get still returns 3840, not 1234.
        EXPECT_EQ(data.SetSetupDiscriminator(1234), CHIP_NO_ERROR);
        EXPECT_EQ(data.GetSetupDiscriminator(discriminator), CHIP_NO_ERROR);
        EXPECT_EQ(discriminator, 3840);
        uint32_t iterations = 0, passcode = 0;
        EXPECT_EQ(data.GetSpake2pIterationCount(iterations), CHIP_NO_ERROR);
        EXPECT_EQ(iterations, 1000u);
        EXPECT_EQ(data.GetSetupPasscode(passcode), CHIP_NO_ERROR);
        EXPECT_EQ(passcode, 24681357u);
        EXPECT_EQ(data.SetSetupPasscode(20202021), CHIP_ERROR_NOT_IMPLEMENTED);

        uint8_t buf[100];
        chip::MutableByteSpan salt15(buf, 15);
        // A 15-byte span is too small for the salt: the call fails and leaves the span's size at
        // 15 rather than shrinking it.
        EXPECT_EQ(data.GetSpake2pSalt(salt15), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(salt15.size(), 15u);
        chip::MutableByteSpan salt32(buf, 32);
        ASSERT_EQ(data.GetSpake2pSalt(salt32), CHIP_NO_ERROR);
        // On success the span is shrunk to the salt's length. The bytes are compared as text
        // against the expected default salt.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), salt32.size()), "Orvelan SPAKE2+ ");
        size_t length = 0;
        chip::MutableByteSpan verifier64(buf, 64);
        // When the buffer is too small, `length` still reports the size needed: 97 bytes, which is
        // the 32-byte w0 followed by the 65-byte point L, as serialized in the SPAKE2+ tests.
        EXPECT_EQ(data.GetSpake2pVerifier(verifier64, length), CHIP_ERROR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 97u);
        chip::MutableByteSpan verifier(buf, sizeof(buf));
        ASSERT_EQ(data.GetSpake2pVerifier(verifier, length), CHIP_NO_ERROR);
        EXPECT_EQ(verifier.size(), 97u);
        char text[140];
        // 97 bytes encode to 33 groups of 4, giving 132 Base64 characters, which fits in the
        // 140-byte buffer. The returned count places the terminator.
        text[chip::Base64Encode32(buf, 97, text)] = 0;
        EXPECT_STREQ(text, kDefaultVerifier);
    });
    const std::string& log = crypto_test::firmware_log();
    // The refused SetSetupPasscode call must leave a debug line naming its full signature.
    EXPECT_NE(log.find("\b[DL] virtual CHIP_ERROR chip::DeviceLayer::CommissionableDataProviderImpl::SetSetupPasscode(uint32_t)"),
        std::string::npos)
        << log;
    // The passcode itself must never reach the log.
    EXPECT_EQ(log.find("24681357"), std::string::npos);
}

TEST(Providers, SettingsChecks) {
    // The one salt line used by the valid cases; it is reused by most cases so that each case
    // varies a single setting.
    const std::string salt = "salt=T3J2ZWxhbiBTUEFLRTIrIA==\n";
    const std::string verifier = std::string("verifier=") + kDefaultVerifier + "\n";
    struct Case {
        std::string text;
        // Any invalid setting makes all three getters fail, not just the one it belongs to.
        const char* invalid; // the setting named in the log, or null
        uint32_t passcode;
        // Checked only when non-null; left null where the value, such as "1" or all zeros, would
        // occur in the log anyway.
        const char* secret;  // a value that must not reach the log
    };
    const Case cases[] = {
        {"passcode=24681357\n" + salt + verifier, nullptr, 24681357, "24681357"},
        {"# derived when absent\npasscode=24681357\r\n" + salt, nullptr, 24681357, "24681357"},
        {"passcode=20202021\n" + salt, nullptr, 20202021, "20202021"},
        {"passcode=1\n" + salt, nullptr, 1, nullptr},
        {"passcode=20202021\n" + salt + verifier, "verifier", 0, "20202021"},
        {"passcode=11111111\n" + salt, "passcode", 0, "11111111"},
        {"passcode=99999999\n" + salt, "passcode", 0, "99999999"},
        {"passcode=12345678\n" + salt, "passcode", 0, "12345678"},
        {"passcode=87654321\n" + salt, "passcode", 0, "87654321"},
        {"passcode=00000000\n" + salt, "passcode", 0, nullptr},
        {"passcode=100000000\n" + salt, "passcode", 0, "100000000"},
        {"passcode=2468135x\n" + salt, "passcode", 0, "2468135x"},
        {salt, "passcode", 0, nullptr},
        {"passcode=24681357\nsalt=T3J2ZWxhbiBTUEFLRTIr\n", "salt", 0, "24681357"},               // 15 bytes
        {"passcode=24681357\nsalt=T3J2ZWxhbiBTUEFLRTIrIE9ydmVsYW4gU1BBS0UyKyBP\n", "salt", 0, "T3J2"}, // 33 bytes
        {"passcode=24681357\nsalt=not base64!!\n", "salt", 0, "base64"},
        {"passcode=24681357\n" + salt + "verifier=AAAA\n", "verifier", 0, "24681357"},
    };
    for(const Case& c : cases) {
        // The settings text is installed before entering the firmware, where ReloadSettings parses
        // it again for each case.
        setup_settings::set_memory_text(c.text.c_str());
        uint32_t passcode = 0;
        // These are captured by reference from the firmware lambda and checked afterwards, outside
        // it, next to the log.
        CHIP_ERROR salt_result = 0, verifier_result = 0, passcode_result = 0;
        in_firmware([&] {
            CommissionableDataProviderImpl& data = *ZYN::GetCommissionableDataProvider();
            data.ReloadSettings();
            uint8_t buf[100];
            size_t length = 0;
            // The salt span gets 32 bytes and the verifier span gets 100, which is enough for a
            // 97-byte verifier.
            chip::MutableByteSpan s(buf, 32), v(buf, sizeof(buf));
            passcode_result = data.GetSetupPasscode(passcode);
            salt_result = data.GetSpake2pSalt(s);
            verifier_result = data.GetSpake2pVerifier(v, length);
        });
        const std::string& log = crypto_test::firmware_log();
        if(c.invalid == nullptr) {
            EXPECT_EQ(passcode_result, CHIP_NO_ERROR) << c.text << log;
            EXPECT_EQ(salt_result, CHIP_NO_ERROR) << c.text;
            EXPECT_EQ(verifier_result, CHIP_NO_ERROR) << c.text;
            EXPECT_EQ(passcode, c.passcode) << c.text;
            EXPECT_EQ(log.find("Invalid commissioning setting"), std::string::npos) << c.text << log;
        } else {
            EXPECT_EQ(passcode_result, CHIP_ERROR_INVALID_ARGUMENT) << c.text;
            EXPECT_EQ(salt_result, CHIP_ERROR_INVALID_ARGUMENT) << c.text;
            EXPECT_EQ(verifier_result, CHIP_ERROR_INVALID_ARGUMENT) << c.text;
            // The log must name the offending setting in quotes, e.g. 'salt', so a user can find
            // the bad line.
            EXPECT_NE(log.find(std::string("Invalid commissioning setting '") + c.invalid + "'"), std::string::npos)
                << c.text << log;
        }
        if(c.secret) {
            EXPECT_EQ(log.find(c.secret), std::string::npos) << c.text << log;
        }
    }
    // Clears the installed text so later tests start without settings.
    setup_settings::set_memory_text(nullptr);
}

TEST(Providers, SettingsFileIsWrittenOnceWithTheDefaults) {
    const std::string path = crypto_test::scratch_dir() + "/matter_setup.txt";
    char out[256];
    // The file is absent at first, so read_file writes the default text to it and returns that
    // text.
    ASSERT_TRUE(setup_settings::read_file(path.c_str(), "passcode=1\n", out, sizeof(out)));
    EXPECT_STREQ(out, "passcode=1\n");
    struct stat st = {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The created file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    crypto_test::write_file(path, crypto_test::ascii("passcode=20202021\n"));
    // Once the file exists, its own text is returned and the default is ignored.
    ASSERT_TRUE(setup_settings::read_file(path.c_str(), "passcode=1\n", out, sizeof(out)));
    EXPECT_STREQ(out, "passcode=20202021\n");
    std::string error;
    // The output buffer also holds the terminator, so a 4-byte buffer accepts at most 3 bytes of
    // file. The error text says exactly that and names the path.
    EXPECT_FALSE(setup_settings::read_file(path.c_str(), "passcode=1\n", out, 4, &error));
    EXPECT_EQ(error, path + ": larger than 3 bytes");
}

// The pairing codes put beside the secrets: the file replaced whole by a new
// one (mode 0600) only when its text changes; one that cannot be read, is
// missing or would grow too large stays as it was.
TEST(Providers, SettingsFileTakesNewLinesByAWholeNewFile) {
    const std::string path = crypto_test::scratch_dir() + "/matter_setup.txt";
    const SetupSetting codes[] = {{"qrcode", "MT:X"}, {"manualcode", "123"}};
    std::string error;
    // Starts from no file: put_file, unlike read_file, does not create one and reports the path as
    // missing.
    std::remove(path.c_str());
    EXPECT_FALSE(setup_settings::put_file(path.c_str(), codes, &error));
    EXPECT_EQ(error, path + ": missing");

    // The old manualcode value is replaced by the new one rather than kept twice, and the passcode
    // line stays where it was.
    crypto_test::write_file(path, crypto_test::ascii("passcode=20202021\nmanualcode=9\n"));
    // Starting from 0644 shows that the replacement file gets 0600 regardless of the old mode.
    chmod(path.c_str(), 0644);
    struct stat before = {}, after = {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(setup_settings::put_file(path.c_str(), codes, &error)) << error;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A different inode shows that the file was replaced by a new one rather than rewritten in
    // place.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    char out[256];
    ASSERT_TRUE(setup_settings::read_file(path.c_str(), "", out, sizeof(out)));
    // Existing keys keep their order with updated values; qrcode, which was not in the file, is
    // appended last.
    EXPECT_STREQ(out, "passcode=20202021\nmanualcode=123\nqrcode=MT:X\n");
    // Nothing new: the file stays.
    ASSERT_TRUE(setup_settings::put_file(path.c_str(), codes, &error)) << error;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // The file is 18 + 1 + (max − 30) + 1 = max − 10 bytes long. Adding the 12-byte
    // "qrcode=MT:X\n" alone would pass the limit.
    const std::string large = "passcode=20202021\n#" + std::string(kSetupSettingsTextMax - 30, 'x') + "\n";
    crypto_test::write_file(path, crypto_test::ascii(large));
    EXPECT_FALSE(setup_settings::put_file(path.c_str(), codes, &error));
    EXPECT_EQ(error, path + ": would be larger than 512 bytes");
    std::ifstream in(path);
    // On that failure the file's contents are left byte for byte as they were.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), large);
    std::remove(path.c_str());
    // The path is a symbolic link to a name that does not exist; put_file refuses it rather than
    // writing through it.
    ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
    EXPECT_FALSE(setup_settings::put_file(path.c_str(), codes, &error));
    EXPECT_EQ(error, path + ": a symbolic link, not a file");
    std::remove(path.c_str());
    // No file of its own is left beside it.
    for(const auto& entry : std::filesystem::directory_iterator(crypto_test::scratch_dir()))
        EXPECT_EQ(entry.path().filename().string().rfind("matter_setup.txt.", 0), std::string::npos) << entry.path();
}

TEST(Providers, DeviceInfoLabelsLocalesAndCalendars) {
    fw_test::MemoryStorage storage;
    DeviceInfoProviderImpl& info = *ZYN::GetDeviceInfoProvider();
    // User labels are stored through this delegate, so the test can inspect its keys directly.
    info.SetStorageDelegate(&storage);
    auto text = [](chip::CharSpan s) { return std::string(s.data(), s.size()); };
    // The second label has an empty value, which is stored and returned as an empty string.
    const DeviceInfoProvider::LabelType labels[] = {{{"room", 4}, {"kitchen", 7}}, {{"zone", 4}, {"", 0}}};
    ASSERT_EQ(info.SetUserLabelList(1, labels, 2), CHIP_NO_ERROR);
    // Every iterator obtained below is handed back with Release once it has been read.
    auto* users = info.IterateUserLabel(1);
    ASSERT_EQ(users->Count(), 2u);
    DeviceInfoProvider::LabelType label;
    ASSERT_TRUE(users->Next(label));
    EXPECT_EQ(text(label.label) + "=" + text(label.value), "room=kitchen");
    ASSERT_TRUE(users->Next(label));
    EXPECT_EQ(text(label.label) + "=" + text(label.value), "zone=");
    EXPECT_FALSE(users->Next(label));
    users->Release();
    // Shrinking the list to one entry must also delete the stored key of the second entry on
    // endpoint 1.
    ASSERT_EQ(info.SetUserLabelList(1, labels, 1), CHIP_NO_ERROR);
    EXPECT_EQ(storage.values.count("g/userlbl/1/1"), 0u);
    EXPECT_EQ(info.SetUserLabelList(1, labels, 5), CHIP_ERROR_INVALID_ARGUMENT);

    auto* fixed = info.IterateFixedLabel(0);
    // Endpoint 0 has four fixed labels.
    EXPECT_EQ(fixed->Count(), 4u);
    fixed->Release();
    auto* locales = info.IterateSupportedLocales();
    chip::CharSpan locale;
    ASSERT_TRUE(locales->Next(locale));
    EXPECT_EQ(text(locale), "en-US");
    locales->Release();
    auto* calendars = info.IterateSupportedCalendarTypes();
    EXPECT_EQ(calendars->Count(), 12u);
    calendars->Release();
    // Detaches the stack-local storage from the shared provider before it goes out of scope.
    info.SetStorageDelegate(nullptr);
}

} // namespace
