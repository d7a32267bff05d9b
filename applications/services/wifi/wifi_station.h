#pragma once
// What the Wi-Fi service tells of its station beyond the state: an
// association that ended and a join that failed. Each is published on the
// "wifi_station" hub (created before "wifi") as a pointer to one
// WifiStationEvent, valid during the subscriber's callback, on the service's
// thread.

#include <cstdint>

enum WifiStationEventType : uint8_t {
    WifiStationEventDisconnected = 0, // the association ended; `code` is its 802.11 reason
    WifiStationEventJoinFailed = 1,   // every attempt of a Connect failed; `code` is an 802.11 status
};

// Why a join failed, as far as the radio tells.
enum WifiJoinFailure : uint8_t {
    WifiJoinFailureUnknown = 0,
    WifiJoinFailureAssociation = 1,
    WifiJoinFailureAuthentication = 2,
    WifiJoinFailureSsidNotFound = 3,
};

// 802.11 reason codes: the access point went silent; the station left.
inline constexpr uint16_t kWifiReasonInactivity = 4;
inline constexpr uint16_t kWifiReasonLeaving = 8;
// 802.11 status code: unspecified failure (the radio tells no more).
inline constexpr uint16_t kWifiStatusUnspecified = 1;

struct WifiStationEvent {
    WifiStationEventType type;
    WifiJoinFailure cause; // JoinFailed only
    uint16_t code;
    uint32_t sdk_status; // the radio's own status (0 for a station that left)
};
