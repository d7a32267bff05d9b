#pragma once
// The Wi-Fi service's channel 1 messages and the channel 2 frame stream, as
// the main processor builds and reads them (byte offsets of its own, so the
// device's layout is checked, not shared).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace intercom_peer::wifi {

inline constexpr size_t kRequestSize = 168;
inline constexpr size_t kResponseSize = 1016;
inline constexpr size_t kPieceSize = 1019;
inline constexpr size_t kMaxFrame = 1518;

enum class RequestType : uint8_t { Init = 0, Deinit = 1, Scan = 2, Connect = 3, Disconnect = 4, GetInfo = 5 };

struct ConnectArgs {
    std::string ssid;
    std::string passphrase;
    uint8_t security = 0;
    bool dhcp = true;
    bool v6 = false;
    std::array<uint8_t, 4> address4{}, mask4{}, gateway4{};
    std::array<uint8_t, 16> global6{}, gateway6{};
};

std::vector<uint8_t> encode_request(RequestType type);
// Empty, with `error` set, for an SSID over 32 or a passphrase over 63 bytes.
std::vector<uint8_t> encode_connect(const ConnectArgs& args, std::string* error);

struct ScanEntry {
    std::string ssid;
    uint8_t security;
    uint8_t rssi;
};

struct Response {
    uint8_t type = 0;
    uint8_t status = 0;
    std::vector<ScanEntry> scan;          // Scan
    std::string ssid;                     // GetInfo
    uint8_t security = 0, mgmt = 0, ip_type = 0, state = 0;
    std::array<uint8_t, 4> address4{};
    std::array<uint8_t, 16> global6{};
    std::array<uint8_t, 6> mac{};         // Init
};

// Exactly 1016 bytes; a scan count above 28 is refused.
std::optional<Response> decode_response(std::span<const uint8_t> bytes);
const char* type_name(uint8_t type);
const char* status_name(uint8_t status);
const char* state_name(uint8_t state);
const char* security_name(uint8_t security);
// One answer, by name, as lines of text.
std::string describe(const Response& response);

// Joins channel 2 pieces into Ethernet frames: a piece shorter than 1019
// bytes ends a frame; one of 1019 ends it only when the frame's own length
// (IPv4 total length, IPv6 payload length, ARP size) says it is complete.
// What outgrows a frame is dropped.
class FrameAssembler {
public:
    std::vector<std::vector<uint8_t>> feed(std::span<const uint8_t> piece);
    uint64_t dropped() const { return dropped_; }

private:
    std::vector<uint8_t> pending_;
    uint64_t dropped_ = 0;
};

} // namespace intercom_peer::wifi
