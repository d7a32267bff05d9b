// Hexadecimal digits and the CRC-32.

#include "toolbox/crc32_calc.h"
#include "toolbox/hex.h"

#include "crash_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

namespace {

// Walks all 256 char values, including the negative ones where char is signed. The expected nibble
// is derived independently of the code under test.
TEST(Hex, EveryCharacter) {
    for(int i = 0; i < 256; i++) {
        const char c = static_cast<char>(i);
        int expected = -1;
        if(c >= '0' && c <= '9') expected = c - '0';
        if(c >= 'a' && c <= 'f') expected = c - 'a' + 10;
        if(c >= 'A' && c <= 'F') expected = c - 'A' + 10;
        // 0xEE is a sentinel: for a rejected character, the output must be left as it was.
        uint8_t nibble = 0xEE;
        const bool ok = hex_char_to_hex_nibble(c, &nibble);
        EXPECT_EQ(ok, expected >= 0) << "char " << i;
        EXPECT_EQ(nibble, expected >= 0 ? expected : 0xEE) << "char " << i;
    }
}

TEST(Hex, NullNibbleStopsTheSystem) {
    // A null output pointer must halt through mivo_check instead of being written.
    EXPECT_EQ(crash_text_of([] { hex_char_to_hex_nibble('1', nullptr); }), "mivo_check failed");
}

TEST(Crc32, KnownValues) {
    struct Case {
        std::string_view data;
        uint32_t crc;
    };
    // The empty input gives 0, and "123456789" gives 0xCBF43926, the usual CRC-32 check value,
    // with a seed of 0.
    const Case cases[] = {
        {"", 0},
        {"123456789", 0xCBF43926},
        {std::string_view("\0", 1), 0xD202EF8D},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(crc32_calc_buffer(0, c.data.data(), c.data.size()), c.crc) << '"' << c.data << '"';
    }
}

TEST(Crc32, ChainedPiecesEqualOneCall) {
    const std::string_view data = "The quick brown fox jumps over the lazy dog";
    const uint32_t whole = crc32_calc_buffer(0, data.data(), data.size());
    // split runs from 0 up to the full length, so an empty first part and an empty second part are
    // both covered.
    for(size_t split = 0; split <= data.size(); split++) {
        // Passing the first part's result back in as the seed must continue the same CRC.
        const uint32_t first = crc32_calc_buffer(0, data.data(), split);
        EXPECT_EQ(crc32_calc_buffer(first, data.data() + split, data.size() - split), whole)
            << "split at " << split;
    }
}

// The key store's use: a header, then data zero-padded to a fixed length.
TEST(Crc32, ZeroPaddingChangesTheValue) {
    const uint8_t zeros[8] = {};
    const uint32_t header = crc32_calc_buffer(0, "TALV", 4);
    // Trailing zero bytes change the value, so the padding is covered by the checksum.
    EXPECT_NE(crc32_calc_buffer(header, zeros, sizeof zeros), header);
    // A zero-length update with a null pointer returns the seed unchanged.
    EXPECT_EQ(crc32_calc_buffer(header, nullptr, 0), header);
}

} // namespace
