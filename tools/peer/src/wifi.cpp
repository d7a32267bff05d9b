/*
 * Builds and reads the fixed-size Wi-Fi request and response records, turns responses into
 * readable text, and joins link pieces into whole frames. encode_request and encode_connect fill a
 * zeroed request at fixed offsets. decode_response checks the exact size and reads fields by type.
 * describe uses the name tables. FrameAssembler keeps bytes across feed calls until a frame is
 * complete.
 */
#include "intercom_peer/wifi.h"

#include <cstdio>
#include <cstring>

namespace intercom_peer::wifi {

namespace {

// Request offsets.
constexpr size_t kSsid = 4;
// The SSID field runs from byte 4 up to here (34 bytes) and the passphrase from here to kSecurity
// (64 bytes), so zero fill leaves each one NUL-terminated.
constexpr size_t kPassphrase = 38;
constexpr size_t kSecurity = 102;
constexpr size_t kIp = 104;
// Response offsets.
constexpr size_t kScanCount = 1012;
constexpr size_t kScanEntry = 36;
constexpr size_t kInfoSecurity = 38;
constexpr size_t kInfoIp = 40;
constexpr size_t kInfoState = 104;

// Stops at the first NUL or after `max` bytes; the caller must keep `at + max` inside `bytes`.
std::string text_at(std::span<const uint8_t> bytes, size_t at, size_t max) {
    size_t n = 0;
    while(n < max && bytes[at + n] != 0) n++;
    return std::string(reinterpret_cast<const char*>(bytes.data() + at), n);
}

uint16_t be16(std::span<const uint8_t> f, size_t at) {
    // Big-endian: bytes 0x12 0x34 give 0x1234.
    return static_cast<uint16_t>(f[at] << 8 | f[at + 1]);
}

// The length a frame announces of itself, 0 when it does not.
size_t own_length(std::span<const uint8_t> f) {
    if(f.size() < 14) return 0;
    const uint16_t type = be16(f, 12);
    // The 16-bit field at offset 16 counts from byte 14, so a field of 60 gives a frame of 74
    // bytes.
    if(type == 0x0800 && f.size() >= 18) return 14 + be16(f, 16);
    // The field at offset 18 counts bytes after a 40-byte header that follows the 14, so a field
    // of 8 gives 62.
    if(type == 0x86DD && f.size() >= 20) return 14 + 40 + be16(f, 18);
    if(type == 0x0806) return 42;
    return 0;
}

std::string ip4_text(const std::array<uint8_t, 4>& a) {
    char t[16];
    std::snprintf(t, sizeof(t), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return t;
}

std::string ip6_text(const std::array<uint8_t, 16>& a) {
    std::string out;
    char t[8];
    for(int i = 0; i < 16; i += 2) {
        // Groups print in hex with no leading zeros and no shortening of zero runs, so all eight
        // groups always appear.
        std::snprintf(t, sizeof(t), "%s%x", i ? ":" : "", a[i] << 8 | a[i + 1]);
        out += t;
    }
    return out;
}

} // namespace

std::vector<uint8_t> encode_request(RequestType type) {
    // Every byte the caller does not set stays zero.
    std::vector<uint8_t> r(kRequestSize, 0);
    r[0] = static_cast<uint8_t>(type);
    return r;
}

std::vector<uint8_t> encode_connect(const ConnectArgs& args, std::string* error) {
    // A failed check returns an empty vector and sets `error` only when it is given.
    if(args.ssid.empty() || args.ssid.size() > 32) {
        if(error) *error = "the SSID takes 1 to 32 bytes";
        return {};
    }
    if(args.passphrase.size() > 63) {
        if(error) *error = "the passphrase takes at most 63 bytes";
        return {};
    }
    std::vector<uint8_t> r = encode_request(RequestType::Connect);
    std::memcpy(r.data() + kSsid, args.ssid.data(), args.ssid.size());
    std::memcpy(r.data() + kPassphrase, args.passphrase.data(), args.passphrase.size());
    r[kSecurity] = args.security;
    r[kIp] = args.dhcp ? 1 : 0;
    r[kIp + 1] = args.v6 ? 1 : 0;
    // With DHCP the static address bytes stay zero.
    if(!args.dhcp) {
        std::memcpy(r.data() + kIp + 4, args.address4.data(), 4);
        std::memcpy(r.data() + kIp + 8, args.gateway4.data(), 4);
        std::memcpy(r.data() + kIp + 12, args.mask4.data(), 4);
        std::memcpy(r.data() + kIp + 32, args.global6.data(), 16);
        std::memcpy(r.data() + kIp + 48, args.gateway6.data(), 16);
    }
    return r;
}

std::optional<Response> decode_response(std::span<const uint8_t> bytes) {
    // Any other size is rejected, so every fixed offset below is in range.
    if(bytes.size() != kResponseSize) return std::nullopt;
    Response r;
    r.type = bytes[0];
    r.status = bytes[1];
    switch(r.type) {
    case static_cast<uint8_t>(RequestType::Init):
        std::memcpy(r.mac.data(), bytes.data() + 4, 6);
        break;
    case static_cast<uint8_t>(RequestType::Scan): {
        const uint8_t count = bytes[kScanCount];
        // More than 28 entries would run into the count byte at 1012.
        if(count > 28) return std::nullopt;
        for(uint8_t i = 0; i < count; i++) {
            const size_t at = 4 + kScanEntry * i;
            // Each 36-byte entry holds a name of up to 34 bytes followed by two single-byte
            // fields.
            r.scan.push_back({text_at(bytes, at, 34), bytes[at + 34], bytes[at + 35]});
        }
        break;
    }
    case static_cast<uint8_t>(RequestType::GetInfo):
        r.ssid = text_at(bytes, 4, 34);
        r.security = bytes[kInfoSecurity];
        r.mgmt = bytes[kInfoIp];
        r.ip_type = bytes[kInfoIp + 1];
        std::memcpy(r.address4.data(), bytes.data() + kInfoIp + 4, 4);
        std::memcpy(r.global6.data(), bytes.data() + kInfoIp + 32, 16);
        r.state = bytes[kInfoState];
        break;
    // Other types keep only type and status.
    default:
        break;
    }
    return r;
}

const char* type_name(uint8_t type) {
    static const char* const names[] = {"Init", "Deinit", "Scan", "Connect", "Disconnect", "GetInfo"};
    return type < 6 ? names[type] : "Unknown";
}

const char* status_name(uint8_t status) {
    static const char* const names[] = {"Ok",        "Error",           "NotInitialized",
                                        "AlreadyInitialized", "FailedToInitialize", "AlreadyConnected",
                                        "AccessPointNotFound", "NotValidForThisCommand"};
    return status < 8 ? names[status] : "Unknown";
}

const char* state_name(uint8_t state) {
    static const char* const names[] = {"Deinit", "Down", "Up"};
    return state < 3 ? names[state] : "Unknown";
}

const char* security_name(uint8_t security) {
    static const char* const names[] = {"Open", "WPA", "WPA2", "WEP", "WPA-Enterprise", "WPA2-Enterprise",
                                        "WPA/WPA2", "WPA3", "WPA3-Transition", "WPA3-Enterprise",
                                        "WPA3-Transition-Enterprise"};
    return security < 11 ? names[security] : "Unknown";
}

std::string describe(const Response& r) {
    std::string out = std::string(type_name(r.type)) + ": " + status_name(r.status);
    char t[64];
    // Status 3 is the "AlreadyInitialized" entry in status_name, which still carries a MAC.
    if(r.type == static_cast<uint8_t>(RequestType::Init) && (r.status == 0 || r.status == 3)) {
        std::snprintf(t, sizeof(t), " mac %02x:%02x:%02x:%02x:%02x:%02x", r.mac[0], r.mac[1], r.mac[2], r.mac[3],
                      r.mac[4], r.mac[5]);
        out += t;
    } else if(r.type == static_cast<uint8_t>(RequestType::Scan) && r.status == 0) {
        out += " " + std::to_string(r.scan.size()) + " networks";
        for(const ScanEntry& e : r.scan) {
            std::snprintf(t, sizeof(t), "\n  rssi %u security %s ssid ", e.rssi, security_name(e.security));
            out += t + e.ssid;
        }
    } else if(r.type == static_cast<uint8_t>(RequestType::GetInfo) && r.status == 0) {
        out += std::string(" state ") + state_name(r.state);
        // State 2 is "Up" in state_name; only then are the link details shown.
        if(r.state == 2) {
            out += std::string(" ssid ") + r.ssid + " security " + security_name(r.security);
            out += r.mgmt ? " dhcp" : " static";
            // A nonzero ip_type selects the IPv6 address and zero selects IPv4.
            out += r.ip_type ? " v6 address " + ip6_text(r.global6) : " v4 address " + ip4_text(r.address4);
        }
    }
    return out;
}

std::vector<std::vector<uint8_t>> FrameAssembler::feed(std::span<const uint8_t> piece) {
    std::vector<std::vector<uint8_t>> out;
    pending_.insert(pending_.end(), piece.begin(), piece.end());
    // An overflow throws away everything buffered so far and counts one drop; later bytes start a
    // new frame.
    if(pending_.size() > kMaxFrame) {
        dropped_++;
        pending_.clear();
        return out;
    }
    const size_t own = own_length(pending_);
    // A frame ends on a piece shorter than kPieceSize, or once the length the frame declares is
    // all here. Each call yields at most one frame, made of everything buffered.
    if(piece.size() < kPieceSize || (own != 0 && own <= pending_.size())) {
        out.push_back(std::move(pending_));
        // A moved-from vector has no guaranteed state, so it is cleared before reuse.
        pending_.clear();
    }
    return out;
}

} // namespace intercom_peer::wifi
