#pragma once
// Hexadecimal digits.

#include <cstdint>

// 0-9, A-F and a-f give true and their value in *nibble; anything else gives
// false and leaves *nibble unchanged. A NULL nibble pointer stops the system.
bool hex_char_to_hex_nibble(char c, uint8_t* nibble);
