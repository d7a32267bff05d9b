// The NWP model's state files: defaults written on first use, identity and
// boot record read back.

#include "nwp_sim.h"
#include "nwp_test_support.h"
#include "sim_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

class NwpStateFiles : public nwp_test::TempDirTest {
protected:
    // Each test points the simulator at its own empty directory, so any files come only from the
    // test.
    void SetUp() override {
        TempDirTest::SetUp();
        nwp_sim::set_state_dir(dir.c_str());
    }
};

TEST_F(NwpStateFiles, FirstUseWritesDefaultsThatReadBackTheSame) {
    // Asking for the identity is what writes the two default files.
    const NwpSimIdentity first = nwp_sim::identity();
    ASSERT_TRUE(fs::exists(dir / kNwpSimIdentityFile));
    ASSERT_TRUE(fs::exists(dir / kNwpSimMbrFile));
    EXPECT_EQ(fs::file_size(dir / kNwpSimMbrFile), kNwpSimMbrSize);

    const NwpSimIdentity defaults = nwp_sim::default_identity();
    // Pointing at the same directory again reads back the files just written, instead of the
    // defaults.
    nwp_sim::set_state_dir(dir.c_str()); // read the files back
    const NwpSimIdentity again = nwp_sim::identity();
    // Both the first identity and the one read back must match the defaults in the fields checked.
    for(const NwpSimIdentity* id : {&first, &again}) {
        EXPECT_EQ(0, std::memcmp(id->wifi_mac.octet, defaults.wifi_mac.octet, 6));
        EXPECT_EQ(0, std::memcmp(id->ble_address, defaults.ble_address, 6));
        EXPECT_EQ(id->firmware.build_num, defaults.firmware.build_num);
        EXPECT_EQ(id->firmware.chip_id, defaults.firmware.chip_id);
    }
}

TEST_F(NwpStateFiles, ExistingFilesAreRead) {
    // The BLE address is written most significant byte first and read back into
    // least-significant-first bytes.
    std::ofstream(dir / kNwpSimIdentityFile) << "wifi_mac=80:c9:55:12:ab:0f\n"
                                                "ble_address=f6:05:04:03:02:01\n"
                                                "firmware_major=9\n"
                                                "firmware_build_num=1234\n";
    // The boot record must be exactly kNwpSimMbrSize bytes long; only two of its bytes are set.
    std::string mbr(kNwpSimMbrSize, '\0');
    mbr[354] = 0x14;
    mbr[404] = 0x5a;
    std::ofstream(dir / kNwpSimMbrFile, std::ios::binary) << mbr;
    nwp_sim::set_state_dir(dir.c_str());

    const NwpSimIdentity id = nwp_sim::identity();
    const uint8_t mac[6] = {0x80, 0xc9, 0x55, 0x12, 0xab, 0x0f};
    const uint8_t ble[6] = {0x01, 0x02, 0x03, 0x04, 0x05, 0xf6};
    EXPECT_EQ(0, std::memcmp(id.wifi_mac.octet, mac, 6));
    EXPECT_EQ(0, std::memcmp(id.ble_address, ble, 6));
    EXPECT_EQ(id.firmware.major, 9);
    EXPECT_EQ(id.firmware.build_num, 1234);
    // Keys the file leaves out keep their defaults.
    EXPECT_EQ(id.firmware.chip_id, nwp_sim::default_identity().firmware.chip_id);

    const auto record = nwp_sim::mbr();
    EXPECT_EQ(record[354], 0x14);
    EXPECT_EQ(record[404], 0x5a);
    EXPECT_EQ(record[0], 0x00);
    // An empty load error means both files were accepted.
    EXPECT_EQ(nwp_sim::load_error(), "");
}

// A file that cannot be read, or holds a line that cannot, is refused whole
// (the device program stops with the reason) and is never replaced.
TEST_F(NwpStateFiles, UnreadableOrMalformedFilesAreRefusedWhole) {
    struct Case {
        const char* name;
        const char* identity;     // nullptr: a FIFO in its place
        size_t mbr_size;
        const char* reason;
    };
    const Case cases[] = {
        {"address with a long group", "firmware_major=9\nwifi_mac=aa:bb:cc:1ff:00:01\n", kNwpSimMbrSize, "line 2"},
        {"value out of range", "firmware_major=300\n", kNwpSimMbrSize, "line 1"},
        {"not a number", "firmware_minor=3x\n", kNwpSimMbrSize, "line 1"},
        {"not key=value", "firmware_major=9\ngarbage\n", kNwpSimMbrSize, "line 2"},
        {"unknown key", "firmware_colour=3\n", kNwpSimMbrSize, "unknown key"},
        {"short boot record", "firmware_major=9\n", 405, "405 bytes"},
        {"empty boot record", "firmware_major=9\n", 0, "0 bytes"},
        {"FIFO in place of the identity", nullptr, kNwpSimMbrSize, "not a regular file"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so mkfifo can create the FIFO and no earlier case's file is left behind.
        fs::remove(dir / kNwpSimIdentityFile);
        if(c.identity) {
            std::ofstream(dir / kNwpSimIdentityFile) << c.identity;
        } else {
            ASSERT_EQ(mkfifo((dir / kNwpSimIdentityFile).c_str(), 0600), 0);
        }
        // Rewritten for each case at the case's size. The cases that fault the identity use the
        // full size, so only the identity is at fault.
        std::ofstream(dir / kNwpSimMbrFile, std::ios::binary | std::ios::trunc) << std::string(c.mbr_size, '\x5a');
        nwp_sim::set_state_dir(dir.c_str());
        // The reason names the line, the key or the record's size, as each case expects.
        EXPECT_NE(nwp_sim::load_error().find(c.reason), std::string::npos) << nwp_sim::load_error();
        // Nothing of the file was applied, and the file is as it was.
        EXPECT_EQ(nwp_sim::identity().firmware.major, nwp_sim::default_identity().firmware.major);
        // The FIFO has no content to compare, so only the written files are checked for being
        // untouched.
        if(c.identity) {
            std::ifstream in(dir / kNwpSimIdentityFile);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.identity);
        }
        // The boot record keeps its size too, whether short or not.
        EXPECT_EQ(fs::file_size(dir / kNwpSimMbrFile), c.mbr_size);
    }
}

} // namespace
