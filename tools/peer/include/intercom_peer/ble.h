#pragma once
// Channel 5 as the main processor speaks it: the BLE service's requests,
// its replies and notifications, and the four GATT services by name.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace intercom_peer::ble {

enum class FrameType : uint8_t { Request = 0, Response = 1, Notification = 2 };

enum class Command : uint8_t {
    Enable = 0,
    Disable = 1,
    GetStatus = 2,
    ServiceInit = 3,
    ServiceRead = 4,
    ServiceWrite = 5,
    ServiceNotify = 6,
};

inline constexpr size_t kHeaderSize = 8;

struct Message {
    uint8_t frame_type = 0;
    uint8_t command = 0;
    uint8_t service_index = 0;
    uint32_t data_size = 0;
    std::vector<uint8_t> data; // what followed the header
};

// {type, command, index, 0, data_size LE} and `data`.
std::vector<uint8_t> encode(FrameType type, Command command, uint8_t service_index,
    std::span<const uint8_t> data = {});
std::optional<Message> decode(std::span<const uint8_t> bytes);

using Entry = std::pair<uint8_t, std::vector<uint8_t>>; // characteristic index, value
std::vector<uint8_t> service_init(uint8_t service_index, const std::vector<Entry>& entries);
std::vector<uint8_t> notify(uint8_t service_index, uint8_t characteristic, std::span<const uint8_t> value);

// "device_info", "battery", "uart", "hm10".
std::optional<uint8_t> service_by_name(std::string_view name);
const char* service_name(uint8_t index);
// "status 0" / "enable" / "init battery" / "notify uart 1 68656c6c6f" ...
std::string describe(const Message& message);

std::string to_hex(std::span<const uint8_t> bytes);
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

} // namespace intercom_peer::ble
