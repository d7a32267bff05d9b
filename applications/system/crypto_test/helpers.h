#pragma once
// Output helpers of the crypto self-test: one line per buffer, through the
// calling thread's standard output.

#include <cstdint>

// The tag, every byte as "%02X", then the end of the line.
void crypto_common_print_buffer_hex(const char* tag, const uint8_t* buffer, uint16_t length);
// The tag, every byte as itself ("[00]" for a zero byte), then the end of the line.
void crypto_common_print_buffer_char(const char* tag, const uint8_t* buffer, uint16_t length);
