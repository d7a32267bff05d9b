// The NWP model's state files: defaults written on first use, identity and
// boot record read back.

#include "nwp_sim.h"
#include "sim_harness.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class NwpStateFiles : public testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        char pattern[] = "/tmp/nwp_state_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        sim::reset();
        nwp_sim::set_state_dir(dir.c_str());
    }

    void TearDown() override {
        nwp_sim::set_state_dir(nullptr);
        fs::remove_all(dir);
    }
};

TEST_F(NwpStateFiles, FirstUseWritesDefaultsThatReadBackTheSame) {
    const NwpSimIdentity first = nwp_sim::identity();
    ASSERT_TRUE(fs::exists(dir / kNwpSimIdentityFile));
    ASSERT_TRUE(fs::exists(dir / kNwpSimMbrFile));
    EXPECT_EQ(fs::file_size(dir / kNwpSimMbrFile), kNwpSimMbrSize);

    const NwpSimIdentity defaults = nwp_sim::default_identity();
    nwp_sim::set_state_dir(dir.c_str()); // read the files back
    const NwpSimIdentity again = nwp_sim::identity();
    for(const NwpSimIdentity* id : {&first, &again}) {
        EXPECT_EQ(0, std::memcmp(id->wifi_mac.octet, defaults.wifi_mac.octet, 6));
        EXPECT_EQ(0, std::memcmp(id->ble_address, defaults.ble_address, 6));
        EXPECT_EQ(id->firmware.build_num, defaults.firmware.build_num);
        EXPECT_EQ(id->firmware.chip_id, defaults.firmware.chip_id);
    }
}

TEST_F(NwpStateFiles, ExistingFilesAreRead) {
    std::ofstream(dir / kNwpSimIdentityFile) << "wifi_mac=80:c9:55:12:ab:0f\n"
                                                "ble_address=f6:05:04:03:02:01\n"
                                                "firmware_major=9\n"
                                                "firmware_build_num=1234\n"
                                                "garbage line\n";
    std::string mbr(405, '\0');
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
    // Beyond a short file the record reads erased.
    EXPECT_EQ(record[405], 0xFF);
    EXPECT_EQ(record[kNwpSimMbrSize - 1], 0xFF);
}

} // namespace
