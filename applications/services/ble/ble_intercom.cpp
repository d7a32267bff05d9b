/*
 * Validates a received message before anything is copied. It checks the message size against the
 * header size and the 503-byte maximum, and only then reads the header to check data_size. Extra
 * bytes beyond data_size are allowed.
 */
#include "services/ble/ble_intercom.h"

#include <cstring>

std::optional<BleIntercomFrameHeader> ble_intercom_check_message(
    std::span<const uint8_t> message, const char** reason) {
    const char* why = nullptr;
    BleIntercomFrameHeader header{};
    if(message.size() < kBleIntercomHeaderSize) {
        why = "short message";
    } else if(message.size() > kBleIntercomMaxMessage) {
        why = "oversized message";
    } else {
        std::memcpy(&header, message.data(), sizeof(header));
        // The subtraction cannot wrap because size is at least 8 here. Example: a 12-byte message
        // declaring 5 data bytes has room for only 4, so it is dropped.
        if(header.data_size > message.size() - kBleIntercomHeaderSize) why = "data size beyond the message";
    }
    if(reason) *reason = why;
    if(why) return std::nullopt;
    return header;
}
