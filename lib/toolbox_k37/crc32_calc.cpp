/*
 * Computes the zlib CRC-32 four bits at a time from a 16-entry table built at compile time,
 * feeding each byte low nibble first to match the reflected bit order.
 */
#include "toolbox/crc32_calc.h"

#include <array>

#include "mivo/core/check.h"

namespace {

// Nibble-wise table: 64 bytes of constants instead of 1 KiB.
constexpr std::array<uint32_t, 16> make_nibble_table() {
    std::array<uint32_t, 16> table{};
    for(uint32_t n = 0; n < 16; n++) {
        uint32_t crc = n;
        for(int bit = 0; bit < 4; bit++) {
            // One reflected bit step: shift right, and XOR the polynomial when the dropped bit was
            // 1.
            crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        table[n] = crc;
    }
    return table;
}

constexpr std::array<uint32_t, 16> crc32_nibble_table = make_nibble_table();
// Pins two table entries so a change to the generator fails the build.
static_assert(crc32_nibble_table[1] == 0x1DB71064u && crc32_nibble_table[15] == 0xBDBDF21Cu);

} // namespace

uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size) {
    mivo_check(buffer || size == 0);
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // Inverting on entry and exit lets a chained call resume the raw register from the previous
    // result.
    crc = ~crc;
    for(size_t i = 0; i < size; i++) {
        const uint8_t byte = bytes[i];
        crc = crc32_nibble_table[(crc ^ byte) & 0x0F] ^ (crc >> 4);
        crc = crc32_nibble_table[(crc ^ (byte >> 4)) & 0x0F] ^ (crc >> 4);
    }
    return ~crc;
}
