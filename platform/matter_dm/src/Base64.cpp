/*
 * Converts between bytes and padded base64 text. The encoder emits four characters per three-byte
 * group, writing '=' for missing bytes. The decoder reverses this and accepts padding only as the
 * last one or two characters of the final group.
 */
#include <lib/support/Base64.h>

namespace chip {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one alphabet character to its 6-bit value, or -1 for any other character, '=' included.
int Value(char c) {
    if(c >= 'A' && c <= 'Z') return c - 'A';
    if(c >= 'a' && c <= 'z') return c - 'a' + 26;
    if(c >= '0' && c <= '9') return c - '0' + 52;
    if(c == '+') return 62;
    if(c == '/') return 63;
    return -1;
}

} // namespace

uint32_t Base64Decode32(const char* in, uint32_t inLen, uint8_t* out) {
    // Text whose length is not a multiple of four is rejected before any byte is written.
    if(inLen % 4 != 0) return UINT32_MAX;
    uint32_t n = 0;
    for(uint32_t i = 0; i < inLen; i += 4) {
        const bool last = i + 4 == inLen;
        int v[4];
        int pad = 0;
        for(int k = 0; k < 4; k++) {
            const char c = in[i + k];
            // Example: a final group "QQ==" gives pad 2, so only the top byte 0x41 of the 24-bit
            // word is emitted.
            if(c == '=' && last && k >= 2) {
                v[k] = 0;
                pad++;
                continue;
            }
            // A data character after '=' in the same group is rejected.
            if(pad > 0) return UINT32_MAX;
            v[k] = Value(c);
            if(v[k] < 0) return UINT32_MAX;
        }
        const uint32_t word = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        out[n++] = static_cast<uint8_t>(word >> 16);
        if(pad < 2) out[n++] = static_cast<uint8_t>(word >> 8);
        if(pad < 1) out[n++] = static_cast<uint8_t>(word);
    }
    return n;
}

uint32_t Base64Encode32(const uint8_t* in, uint32_t inLen, char* out) {
    uint32_t n = 0;
    for(uint32_t i = 0; i < inLen; i += 3) {
        const uint32_t rest = inLen - i;
        // Bytes past the end count as zero; a lone final byte 0x41 gives word 0x410000, encoded
        // "QQ==".
        const uint32_t word = static_cast<uint32_t>(in[i]) << 16 | (rest > 1 ? in[i + 1] << 8 : 0) | (rest > 2 ? in[i + 2] : 0);
        out[n++] = kAlphabet[word >> 18 & 63];
        out[n++] = kAlphabet[word >> 12 & 63];
        out[n++] = rest > 1 ? kAlphabet[word >> 6 & 63] : '=';
        out[n++] = rest > 2 ? kAlphabet[word & 63] : '=';
    }
    return n;
}

} // namespace chip
