#pragma once
// Channel 5 messages between the main processor and the BLE service:
// an 8-byte header and command-specific data, little-endian, natural
// alignment.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

enum BleIntercomFrameType : uint8_t {
    BleIntercomFrameTypeRequest = 0,
    BleIntercomFrameTypeResponse = 1,
    BleIntercomFrameTypeNotification = 2,
};

enum BleCommand : uint8_t {
    BleCommandEnable = 0,
    BleCommandDisable = 1,
    BleCommandGetStatus = 2,
    BleCommandServiceInit = 3,
    BleCommandServiceRead = 4,
    BleCommandServiceWrite = 5,
    BleCommandServiceNotify = 6,
    BleCommandServiceProcessFrame = 7, // internal only, never on the link
};

enum BleServiceIndex : uint8_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexUart = 2,
    BleServiceIndexSilabsUart = 3,
    BleServiceIndexCount = 4,
};

enum BleServiceState : uint8_t {
    BleServiceStateReset = 0,
    BleServiceStateInitialization = 1,
    BleServiceStateReady = 2,
    BleServiceStateAdvertising = 3,
    BleServiceStateConnected = 4,
    BleServiceStateError = 5,
};

struct BleIntercomFrameHeader {
    BleIntercomFrameType frame_type;
    BleCommand command;
    BleServiceIndex service_index;
    uint8_t padding;
    uint32_t data_size;
};

inline constexpr size_t kBleIntercomHeaderSize = 8;
inline constexpr size_t kBleIntercomGenericDataSize = 504;
// The largest message accepted from the link.
inline constexpr size_t kBleIntercomMaxMessage = 503;

struct BleIntercomFrameGeneric {
    BleIntercomFrameHeader header;
    uint8_t data[kBleIntercomGenericDataSize];
};

struct BleIntercomFrameStatus {
    BleIntercomFrameHeader header;
    BleServiceState state;
    uint8_t padding[3];
};

using BleCharacteristicCountType = uint8_t;

struct BleCharacteristicDataHeader {
    uint8_t index;
    uint8_t data_size;
};

struct BleCharacteristicData {
    BleCharacteristicDataHeader header;
    uint8_t data[];
};

struct BleIntercomServiceData {
    BleCharacteristicCountType char_count;
    uint8_t entries[]; // BleCharacteristicData, one after another
};

struct BleIntercomFrameServiceConfig {
    BleIntercomFrameHeader header;
    BleIntercomServiceData service_init;
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(BleIntercomFrameHeader) == kBleIntercomHeaderSize);
static_assert(offsetof(BleIntercomFrameHeader, frame_type) == 0);
static_assert(offsetof(BleIntercomFrameHeader, command) == 1);
static_assert(offsetof(BleIntercomFrameHeader, service_index) == 2);
static_assert(offsetof(BleIntercomFrameHeader, data_size) == 4);
static_assert(sizeof(BleIntercomFrameGeneric) == 512);
static_assert(sizeof(BleIntercomFrameStatus) == 12);
static_assert(offsetof(BleIntercomFrameStatus, state) == 8);
static_assert(sizeof(BleCharacteristicDataHeader) == 2);
static_assert(offsetof(BleIntercomFrameServiceConfig, service_init) == 8);
static_assert(offsetof(BleIntercomServiceData, entries) == 1);

// Checks a received channel 5 message: at least a header, at most 503 bytes,
// and a `data_size` within what arrived. Empty when it is to be dropped;
// `reason` then says why.
std::optional<BleIntercomFrameHeader> ble_intercom_check_message(
    std::span<const uint8_t> message, const char** reason);

// One characteristic entry {index, size, value} found by the walk.
struct BleIntercomEntry {
    uint8_t index;
    std::span<const uint8_t> value;
};

// Walks `count` entries packed in `data`, calling `visit` for each that fits
// whole; stops at the first that does not. Returns the entries visited.
template <typename Visit>
size_t ble_intercom_walk_entries(std::span<const uint8_t> data, size_t count, Visit&& visit) {
    size_t at = 0;
    size_t done = 0;
    for(; done < count; done++) {
        if(data.size() - at < sizeof(BleCharacteristicDataHeader)) break;
        const uint8_t index = data[at];
        const size_t size = data[at + 1];
        if(data.size() - at - sizeof(BleCharacteristicDataHeader) < size) break;
        visit(BleIntercomEntry{index, data.subspan(at + sizeof(BleCharacteristicDataHeader), size)});
        at += sizeof(BleCharacteristicDataHeader) + size;
    }
    return done;
}
