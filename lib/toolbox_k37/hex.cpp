/*
 * Maps one ASCII hex digit to its value, in either letter case.
 */
#include "toolbox/hex.h"

#include "mivo/core/check.h"

bool hex_char_to_hex_nibble(char c, uint8_t* nibble) {
    // Checked before any branch, so a NULL pointer stops the system even for a non-hex character.
    mivo_check(nibble);
    if(c >= '0' && c <= '9') {
        *nibble = static_cast<uint8_t>(c - '0');
    } else if(c >= 'A' && c <= 'F') {
        *nibble = static_cast<uint8_t>(c - 'A' + 10);
    } else if(c >= 'a' && c <= 'f') {
        *nibble = static_cast<uint8_t>(c - 'a' + 10);
    } else {
        return false;
    }
    return true;
}
