/*
 * Builds and checks link frames with one CRC-16 over channel, size and the used data bytes;
 * filling and validation share that checksum.
 */
#include "services/intercom/intercom_frame.h"

#include "mivo/core/check.h"

#include <cstring>

uint16_t intercom_crc16(std::span<const uint8_t> bytes) {
    // x^16 = x^2 + x + 1, and a byte times that stays below 2^16: no table needed.
    uint16_t crc = 0;
    for(const uint8_t b : bytes) {
        // The incoming byte is folded into the CRC's top byte, which the shift below pushes out.
        const uint16_t a = static_cast<uint16_t>(b ^ (crc >> 8));
        crc = static_cast<uint16_t>((crc << 8) ^ a ^ (a << 1) ^ (a << 2));
    }
    return crc;
}

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
    mivo_check(frame);
    const size_t data_size = frame->data_size;
    mivo_check(data_size <= kIntercomFrameDataSize);
    // Channel and size take the first 3 bytes: a size of 10 covers bytes 0 to 12, never the check
    // field.
    return intercom_crc16(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame), data_size + 3));
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
    mivo_check(frame);
    // Tested first, since the checksum call would fail its own size check on an oversized frame.
    if(frame->data_size > kIntercomFrameDataSize) return false;
    return intercom_frame_get_checksum(frame) == frame->check;
}

void intercom_frame_fill(IntercomFrame* frame, uint8_t channel, std::span<const uint8_t> data) {
    mivo_check(frame);
    mivo_check(data.size() <= kIntercomFrameDataSize);
    frame->channel = channel;
    frame->data_size = static_cast<uint16_t>(data.size());
    if(!data.empty()) memcpy(frame->data, data.data(), data.size());
    // Computed last, because the CRC covers the channel and size just written.
    frame->check = intercom_frame_get_checksum(frame);
}
