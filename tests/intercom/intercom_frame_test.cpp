/*
 * Checks the frame check value and the fill and validity pair at byte level, and that misuse stops
 * with the check message. The raw layout these tests rely on is the channel in byte 0, the data
 * size little-endian in bytes 1 and 2, and data from byte 3. The check sits in bytes 1022 and
 * 1023, computed over the header and the used data bytes only. Frames start from zero_frame and
 * are inspected or corrupted through bytes_of, and misuse cases run under run_crashing, which
 * returns the crash text.
 */
#include "services/intercom/intercom_frame.h"
#include "services/intercom/intercom.h"

#include "fw_test.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

IntercomFrame zero_frame() {
    IntercomFrame f;
    memset(&f, 0, sizeof(f));
    return f;
}

const uint8_t* bytes_of(const IntercomFrame& f) { return reinterpret_cast<const uint8_t*>(&f); }

TEST(IntercomCrc, KnownValues) {
    const char digits[] = "123456789";
    EXPECT_EQ(intercom_crc16({reinterpret_cast<const uint8_t*>(digits), 9}), 0xEF6F);
    const uint8_t zeros[3] = {};
    EXPECT_EQ(intercom_crc16(zeros), 0x0000);
    // These seven bytes are exactly the covered part of the status-lights frame filled in the next
    // test: channel 3, size 4, then data 01 00 00 FF.
    const uint8_t led[] = {0x03, 0x04, 0x00, 0x01, 0x00, 0x00, 0xFF};
    EXPECT_EQ(intercom_crc16(led), 0xB8C9);
}

TEST(IntercomFrame, FillStoresCheckLittleEndianOverCoveredBytes) {
    IntercomFrame f = zero_frame();
    const uint8_t data[] = {0x01, 0x00, 0x00, 0xFF};
    intercom_frame_fill(&f, IntercomChannelStatusLights, data);
    const uint8_t* raw = bytes_of(f);
    EXPECT_EQ(raw[0], 3);
    EXPECT_EQ(raw[1], 4);
    EXPECT_EQ(raw[2], 0);
    // 0xB8C9 is stored low byte first, which matches the value KnownValues gives for the same
    // seven covered bytes.
    EXPECT_EQ(raw[1022], 0xC9);
    EXPECT_EQ(raw[1023], 0xB8);
    EXPECT_TRUE(intercom_frame_is_valid(&f));
}

TEST(IntercomFrame, EmptyFrameOnChannelZeroIsValidWithCheckZero) {
    IntercomFrame f = zero_frame();
    // Channel 0 with no data covers three zero bytes, whose check is 0, so an all-zero frame is
    // already valid.
    intercom_frame_fill(&f, IntercomChannelInput, {});
    EXPECT_EQ(f.check, 0x0000);
    EXPECT_TRUE(intercom_frame_is_valid(&f));
}

TEST(IntercomFrame, FullFrameCoversEverythingBeforeTheCheck) {
    IntercomFrame f = zero_frame();
    std::vector<uint8_t> data(kIntercomFrameDataSize);
    for(size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
    intercom_frame_fill(&f, IntercomChannelWifiData, data);
    // A full frame covers 3 header bytes plus 1019 data bytes, which is all 1022 bytes before the
    // check.
    EXPECT_EQ(f.check, intercom_crc16({bytes_of(f), 1022}));
    // The last data byte is covered.
    f.data[kIntercomFrameDataSize - 1] ^= 0x40;
    EXPECT_FALSE(intercom_frame_is_valid(&f));
}

TEST(IntercomFrame, UnusedBytesAreNotCoveredAndKeepOldContent) {
    IntercomFrame f = zero_frame();
    memset(f.data, 0x5A, sizeof(f.data));
    const uint8_t data[] = {1, 2, 3};
    intercom_frame_fill(&f, IntercomChannelCli, data);
    // Fill writes only the given bytes, and bytes beyond data_size are outside the check, so byte
    // 500 can change freely.
    EXPECT_EQ(f.data[3], 0x5A); // left as the buffer held it
    f.data[500] = 0x11;
    EXPECT_TRUE(intercom_frame_is_valid(&f));
}

struct CorruptCase {
    const char* name;
    size_t offset; // byte of the frame to change
    uint8_t mask;
};

class IntercomFrameCorrupt : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(IntercomFrameCorrupt, AnyCoveredBitOrCheckBitInvalidates) {
    IntercomFrame f = zero_frame();
    const uint8_t data[] = {9, 8, 7, 6, 5, 4};
    intercom_frame_fill(&f, IntercomChannelBle, data);
    // With six data bytes at offsets 3 to 8, offset 8 is the last covered byte.
    reinterpret_cast<uint8_t*>(&f)[GetParam().offset] ^= GetParam().mask;
    EXPECT_FALSE(intercom_frame_is_valid(&f));
}

INSTANTIATE_TEST_SUITE_P(Fields, IntercomFrameCorrupt,
    ::testing::Values(CorruptCase{"channel", 0, 0x01}, CorruptCase{"size_low", 1, 0x01},
        CorruptCase{"size_high", 2, 0x02}, CorruptCase{"first_data", 3, 0x80},
        CorruptCase{"last_data", 8, 0x01}, CorruptCase{"check_low", 1022, 0x01},
        CorruptCase{"check_high", 1023, 0x80}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IntercomFrame, OversizeIsInvalidEvenWithMatchingCheck) {
    for(const uint16_t size : {uint16_t{1020}, uint16_t{1021}, uint16_t{0xFFFF}}) {
        IntercomFrame f = zero_frame();
        // Sizes above 1019 must be rejected by the size alone, even though the check below matches
        // a 1022-byte span.
        f.data_size = size;
        // A check as a naive receiver would compute it over 1020+3 bytes.
        f.check = intercom_crc16({bytes_of(f), 1022});
        EXPECT_FALSE(intercom_frame_is_valid(&f)) << size;
    }
}

TEST(IntercomFrame, ChannelIsNotPartOfValidity) {
    IntercomFrame f = zero_frame();
    const uint8_t data[] = {0x42};
    // Channel 200 is no defined channel, yet the frame is valid: the channel is covered by the
    // check but not range-checked.
    intercom_frame_fill(&f, 200, data);
    EXPECT_TRUE(intercom_frame_is_valid(&f));
}

TEST(IntercomFrameMisuse, FillingMoreThanAFrameStops) {
    const std::string message = fw_test::run_crashing([] {
        static IntercomFrame f;
        static uint8_t data[kIntercomFrameDataSize + 1];
        // 1020 bytes is one more than a frame holds.
        intercom_frame_fill(&f, IntercomChannelWifiData, data);
    });
    EXPECT_EQ(message, "mivo_check failed");
}

} // namespace

namespace {

TEST(IntercomMisuse, BadArgumentsStop) {
    struct Case {
        const char* name;
        void (*body)();
    };
    alignas(8) static uint8_t storage[64];
    static Intercom* const some = reinterpret_cast<Intercom*>(storage);
    // Each case breaks one argument rule: channel 16 (one past the range the record accepts), a
    // null instance, null data with size 1, a zero-length send, or a null enable argument.
    const Case cases[] = {
        {"channel 16", [] { intercom_set_rx_callback(some, 16, nullptr, nullptr); }},
        {"null instance", [] { intercom_set_rx_callback(nullptr, 0, nullptr, nullptr); }},
        {"null data", [] { intercom_tx(some, 0, nullptr, 1, 0); }},
        {"empty send", [] {
             const uint8_t b = 0;
             intercom_tx(some, 0, &b, 0, 0);
         }},
        {"null enable", [] { intercom_error_handling_enable(nullptr); }},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(fw_test::run_crashing(c.body), "mivo_check failed") << c.name;
    }
}

} // namespace
