#pragma once
// CRC-32 as used by zlib (reflected polynomial 0xEDB88320, initial value and
// final XOR 0xFFFFFFFF).

#include <cstddef>
#include <cstdint>

// Continues `crc` over the buffer; a computation starts from 0. Chaining the
// results over pieces of a buffer gives the value of one call over the whole.
uint32_t crc32_calc_buffer(uint32_t crc, const void* buffer, size_t size);
