/*
 * Defines the fixed wire layout of channel 1: request and response types, their state and status
 * codes, the Connect payload of credentials and IP settings, and the scan and info answers. The
 * static_asserts pin each offset the other processor relies on, so a field change that moves bytes
 * fails to compile. wifi_request_check ties these enums to the wire, using WifiRequestTypeMax,
 * WifiSecurityModeMax and the last members of the IP enums as upper bounds.
 */
#pragma once
// Channel 1 messages between the main processor and the Wi-Fi service, and
// the checks a request passes before the service acts on it. Free of the
// runtime, so the main processor's tools and the fuzzer share it.

#include <cstddef>
#include <cstdint>

enum WifiRequestType : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeDeinit = 1,
    WifiRequestTypeScan = 2,
    WifiRequestTypeConnect = 3,
    WifiRequestTypeDisconnect = 4,
    WifiRequestTypeGetInfo = 5,
    // An upper bound only: wifi_request_check rejects any type byte at or above it.
    WifiRequestTypeMax = 6,
};

enum WifiState : uint8_t {
    WifiStateDeinit = 0,
    WifiStateDown = 1,
    WifiStateUp = 2,
    WifiStateMax = 3,
};

enum WifiSecurityMode : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaEnterprise = 4,
    WifiSecurityModeWpa2Enterprise = 5,
    WifiSecurityModeWpaWpa2Mixed = 6,
    WifiSecurityModeWpa3 = 7,
    WifiSecurityModeWpa3Transition = 8,
    WifiSecurityModeWpa3Enterprise = 9,
    WifiSecurityModeWpa3TransitionEnterprise = 10,
    // wifi_request_check rejects a security byte at or above this value.
    WifiSecurityModeMax = 11,
};

enum WifiIpManagement : uint8_t {
    WifiIpManagementStatic = 0,
    // wifi_request_check accepts management bytes up to this member, so a mode added after it is
    // rejected until the check names it.
    WifiIpManagementDynamic = 1,
};

enum WifiIpType : uint8_t {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
};

enum WifiStatus : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusNotInitialized = 2,
    WifiStatusAlreadyInitialized = 3,
    WifiStatusFailedToInitialize = 4,
    WifiStatusAlreadyConnected = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusNotValidForThisCommand = 7,
};

union WifiIpv4 {
    uint32_t value;
    uint8_t bytes[4];
};

union WifiIpv6 {
    uint32_t value[4];
    uint8_t bytes[16];
};

struct WifiIpv4Settings {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
};

struct WifiIpv6Settings {
    WifiIpv6 local;
    WifiIpv6 global;
    WifiIpv6 gateway;
};

struct WifiIpConfig {
    WifiIpManagement mgmt;
    WifiIpType type;
    uint8_t padding[2];
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
};

struct WifiCredentials {
    char ssid[34];
    // All 64 bytes are usable text. For any mode but Open, the check requires a NUL somewhere
    // inside, so at most 63 characters get through.
    char passphrase[64];
    WifiSecurityMode security_mode;
};

struct WifiScanResult {
    char ssid[34];
    WifiSecurityMode security_mode;
    uint8_t rssi;
};

struct WifiConnectRequest {
    WifiCredentials credentials;
    // Puts ip at request offset 104: the credentials start at 4 and take 99 bytes, and this byte
    // brings the IP config to a four-byte boundary.
    uint8_t padding;
    WifiIpConfig ip;
};

struct WifiRequest {
    WifiRequestType type;
    uint8_t padding[3];
    // Only Connect carries a payload, yet every request type is sent at the full 168 bytes, since
    // the check requires that exact size.
    union {
        WifiConnectRequest connect_request;
    };
};

inline constexpr size_t kWifiScanResultsMax = 28;

struct WifiScanResults {
    WifiScanResult data[kWifiScanResultsMax];
    // 28 entries of 36 bytes end at payload byte 1008, so after the 4-byte header the count falls
    // at response offset 1012, as asserted.
    uint8_t count;
    uint8_t padding[3];
};

struct WifiInfo {
    char ssid[34];
    WifiSecurityMode securiy_mode;
    uint8_t padding;
    WifiIpConfig ip_config;
    WifiState state;
};

struct WifiHardwareAddress {
    uint8_t bytes[6];
};

struct WifiResponse {
    WifiRequestType type;
    WifiStatus status;
    uint8_t padding[2];
    // The scan results are the largest member, so they set the response size at 1016 bytes
    // whatever the type.
    union {
        WifiScanResults scan_results;
        WifiInfo info;
        WifiHardwareAddress hw_address;
    };
};

static_assert(sizeof(WifiIpv4) == 4 && sizeof(WifiIpv6) == 16);
static_assert(sizeof(WifiIpConfig) == 64);
static_assert(offsetof(WifiIpConfig, type) == 1 && offsetof(WifiIpConfig, ip4) == 4);
static_assert(offsetof(WifiIpConfig, ip6) == 16 && offsetof(WifiIpv6Settings, global) == 16);
static_assert(offsetof(WifiIpConfig, ip6) + offsetof(WifiIpv6Settings, gateway) == 48);
static_assert(sizeof(WifiCredentials) == 99);
static_assert(offsetof(WifiCredentials, passphrase) == 34 && offsetof(WifiCredentials, security_mode) == 98);
static_assert(sizeof(WifiScanResult) == 36);
// 168 = 4-byte header + 99 bytes of credentials + 1 padding byte + 64 bytes of IP config.
static_assert(sizeof(WifiRequest) == 168);
static_assert(offsetof(WifiRequest, connect_request) == 4);
static_assert(offsetof(WifiRequest, connect_request.credentials.passphrase) == 38);
static_assert(offsetof(WifiRequest, connect_request.credentials.security_mode) == 102);
static_assert(offsetof(WifiRequest, connect_request.ip) == 104);
static_assert(sizeof(WifiResponse) == 1016);
static_assert(offsetof(WifiResponse, scan_results) == 4);
static_assert(offsetof(WifiResponse, scan_results.count) == 1012);
static_assert(offsetof(WifiResponse, info.securiy_mode) == 38);
static_assert(offsetof(WifiResponse, info.ip_config) == 40);
static_assert(offsetof(WifiResponse, info.state) == 104);
static_assert(offsetof(WifiResponse, hw_address) == 4);

// What a channel 1 message asks for: the type to answer with (0 when the
// message is empty) and whether it may be acted on: exactly 168 bytes, a
// known type, and for Connect a known security mode, IP management and IP
// type, and (unless Open) a passphrase ending within its 64 bytes.
struct WifiRequestCheck {
    uint8_t type;
    bool valid;
};
WifiRequestCheck wifi_request_check(const void* data, size_t size);
