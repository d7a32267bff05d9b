// The device's other run-directory files (the Wi-Fi world, the commissioning
// settings, the NWP's common flash): each is read whole or
// refused with the reason, a missing one is created with its defaults, and
// an existing one is never replaced nor applied in part.

#include "nwp_sim.h"
#include "nwp_sim_crypto.h"
#include "nwp_sim_wifi.h"
#include "nwp_test_support.h"
#include "setup_settings.h"
#include "sim_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// What stands in place of a file.
enum class Shape : uint8_t { Fifo, Directory, Text, Link };

struct Refusal {
    const char* name;
    Shape shape;
    std::string text; // Shape::Text
    const char* reason;
};

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class RunFiles : public nwp_test::TempDirTest {
protected:
    // Puts `r` in place of `path`; after a refusal it must be there as it was.
    void make(const fs::path& path, const Refusal& r) {
        fs::remove_all(path);
        switch(r.shape) {
        case Shape::Fifo: ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); break;
        case Shape::Directory: fs::create_directory(path); break;
        case Shape::Text: std::ofstream(path, std::ios::binary) << r.text; break;
        case Shape::Link:
            std::ofstream(dir / "elsewhere") << "not to be read";
            fs::create_symlink(dir / "elsewhere", path);
            break;
        }
    }

    void expect_unchanged(const fs::path& path, const Refusal& r) {
        switch(r.shape) {
        case Shape::Fifo: EXPECT_TRUE(fs::is_fifo(path)); break;
        case Shape::Directory: EXPECT_TRUE(fs::is_directory(path)); break;
        case Shape::Text: EXPECT_EQ(contents(path), r.text); break;
        case Shape::Link: EXPECT_TRUE(fs::is_symlink(path)); break;
        }
    }
};

TEST_F(RunFiles, WorldFileIsCreatedReadWholeOrRefused) {
    const fs::path path = dir / kNwpSimWifiWorldFile;
    std::string text, error;
    ASSERT_TRUE(nwp_sim_wifi::load_world_file(path, &text, &error)) << error;
    EXPECT_EQ(text, nwp_sim_wifi::default_world_text());
    EXPECT_EQ(contents(path), nwp_sim_wifi::default_world_text());

    const std::string one = "# mine\nssid=Lab security=0 rssi=0xA0\n";
    std::ofstream(path) << one;
    ASSERT_TRUE(nwp_sim_wifi::load_world_file(path, &text, &error)) << error;
    EXPECT_EQ(text, one);

    const Refusal cases[] = {
        {"a malformed line", Shape::Text, "ssid=Lab security=0\n\nssid=Bad rssi=0x1FF\n", "line 3: bad rssi"},
        {"an open quote", Shape::Text, "ssid=\"Lab security=0\n", "line 1"},
        {"a link", Shape::Link, "", "symbolic link"},
        {"a FIFO", Shape::Fifo, "", "not a regular file"},
        {"a directory", Shape::Directory, "", "not a regular file"},
        {"a file without end", Shape::Text, std::string(64 * 1024 + 1, '#'), "larger than 65536 bytes"},
    };
    for(const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        make(path, c);
        error.clear();
        EXPECT_FALSE(nwp_sim_wifi::load_world_file(path, &text, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_NE(error.find(path.string()), std::string::npos) << error;
        expect_unchanged(path, c);
    }
}

// A running device meets a bad line at its next scan or join: the last good
// world stays, the error is logged once, naming the line and the key but
// never a passphrase.
TEST_F(RunFiles, WorldFileGoneBadMidRunKeepsTheLastGoodWorld) {
    const fs::path path = dir / kNwpSimWifiWorldFile;
    const std::string good = "ssid=Lab security=2 rssi=0x40 passphrase=\"open sesame\"\n";
    std::ofstream(path) << good;
    std::string error;
    ASSERT_TRUE(nwp_sim_wifi::check_world_file(path, &error)) << error;
    std::ofstream(path) << good << "ssid=Lab2 passphrase=\"hunter two\" security=x\n";
    testing::internal::CaptureStderr();
    EXPECT_EQ(nwp_sim_wifi::world_file_text(path), good);
    EXPECT_EQ(nwp_sim_wifi::world_file_text(path), good);
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    EXPECT_NE(logged.find("line 2: bad security"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("hunter"), std::string::npos) << logged;
    const std::string fixed = "ssid=Lab3 security=0\n";
    std::ofstream(path) << fixed;
    EXPECT_EQ(nwp_sim_wifi::world_file_text(path), fixed);
}

// Levels as the processor reports them: the magnitude in dBm, so a radio's
// -30 to -100 dBm.
TEST_F(RunFiles, DefaultWorldLevelsAreMagnitudes) {
    const auto world = nwp_sim_wifi::parse_world(nwp_sim_wifi::default_world_text());
    ASSERT_FALSE(world.empty());
    for(const auto& ap : world) {
        EXPECT_GE(ap.rssi, 30) << ap.ssid;
        EXPECT_LE(ap.rssi, 100) << ap.ssid;
    }
}

TEST_F(RunFiles, SettingsFileIsCreatedSecretReadWholeOrRefused) {
    const fs::path path = dir / "matter_setup.txt";
    char out[64];
    std::string error;
    ASSERT_TRUE(setup_settings::read_file(path.c_str(), "passcode=1\n", out, sizeof(out), &error)) << error;
    EXPECT_STREQ(out, "passcode=1\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Refusal cases[] = {
        {"a FIFO", Shape::Fifo, "", "not a regular file"},
        {"a directory", Shape::Directory, "", "not a regular file"},
        {"more than fits", Shape::Text, std::string(64, 'x'), "larger than 63 bytes"},
    };
    for(const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        make(path, c);
        error.clear();
        EXPECT_FALSE(setup_settings::read_file(path.c_str(), "passcode=1\n", out, sizeof(out), &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        expect_unchanged(path, c);
    }
}

using RunFilesDeathTest = RunFiles;

// The NWP stops at a flash file it cannot take; it never reads one
// as erased or makes a new one over it.
TEST_F(RunFilesDeathTest, FlashFileIsTheWholeFlashOrTheModelStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nwp_sim::set_state_dir(dir.c_str());
    const fs::path flash = dir / kNwpSimFlashFile;
    EXPECT_EQ(nwp_sim_crypto::flash(), std::vector<uint8_t>(kNwpSimFlashSize, 0xFF));
    EXPECT_EQ(contents(flash), std::string(kNwpSimFlashSize, '\xFF'));
    struct stat st {};
    ASSERT_EQ(stat(flash.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const Refusal cases[] = {
        {"a short flash", Shape::Text, std::string(100, '\0'), "100 bytes, not 20480"},
        {"an empty flash", Shape::Text, "", "0 bytes, not 20480"},
        {"a longer flash", Shape::Text, std::string(kNwpSimFlashSize + 1, '\xFF'), "larger than 20480 bytes"},
        {"a FIFO", Shape::Fifo, "", "not a regular file"},
        {"a directory", Shape::Directory, "", "not a regular file"},
    };
    for(const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        make(flash, c);
        EXPECT_DEATH((void)nwp_sim_crypto::flash(), c.reason);
        EXPECT_DEATH(nwp_sim_crypto::erase_flash(), c.reason);
        expect_unchanged(flash, c);
    }

}

} // namespace
