#pragma once
// The link's wire unit: every transfer is one 1024-byte frame holding one
// channel message or one piece of a longer one. Frame boundaries exist only
// because both ends count 1024 bytes from the last synchronisation.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

enum IntercomChannel : uint8_t {
    IntercomChannelInput = 0,
    IntercomChannelWifi = 1,
    IntercomChannelWifiData = 2,
    IntercomChannelStatusLights = 3,
    IntercomChannelCli = 4,
    IntercomChannelBle = 5,
    IntercomChannelCryptoBackup = 6,
    IntercomChannelDebug = 15,
    IntercomChannelMax = 16,
};

inline constexpr size_t kIntercomFrameSize = 1024;
// 1024 less channel, size and check: also the chunk size of every send.
inline constexpr size_t kIntercomFrameDataSize = 1019;

struct __attribute__((packed)) IntercomFrame {
    uint8_t channel;
    uint16_t data_size;
    uint8_t data[kIntercomFrameDataSize];
    uint16_t check;
};

static_assert(std::endian::native == std::endian::little, "the link is little-endian");
static_assert(sizeof(IntercomFrame) == kIntercomFrameSize);
static_assert(offsetof(IntercomFrame, channel) == 0);
static_assert(offsetof(IntercomFrame, data_size) == 1);
static_assert(offsetof(IntercomFrame, data) == 3);
static_assert(offsetof(IntercomFrame, check) == 1022);

// CRC-16, polynomial 0x0007, initial 0, unreflected, no final XOR.
uint16_t intercom_crc16(std::span<const uint8_t> bytes);

// CRC over channel, size and the used data bytes, as the frame's own
// data_size says; that size must be 1019 at most.
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

// A size of 1020 or more is invalid without looking at the CRC.
bool intercom_frame_is_valid(const IntercomFrame* frame);

// Writes channel, size, data and check; bytes past the data keep what the
// frame held before. At most 1019 data bytes.
void intercom_frame_fill(IntercomFrame* frame, uint8_t channel, std::span<const uint8_t> data);
