#pragma once
// Time Synchronization's client side (TimeSyncClient and NTPClient): the
// node reads UTCTime from its TrustedTimeSource over CASE and, failing that,
// asks the DefaultNTP server by SNTP; TimeFailure when no source answers.
// Stack thread, under the stack lock.
#include <access/SubjectDescriptor.h>
#include <lib/core/DataModelTypes.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace chip::app::im {

// TimeSourceEnum values this node sets.
inline constexpr uint8_t kTimeSourceNone = 0;
inline constexpr uint8_t kTimeSourceAdmin = 2;
inline constexpr uint8_t kTimeSourceNodeTimeCluster = 3;
inline constexpr uint8_t kTimeSourceNonMatterSntp = 4;

struct TimeSyncPeer {
    FabricIndex fabric = kUndefinedFabricIndex;
    NodeId node = 0;
    EndpointId endpoint = 0;
};

// The settings, as Time Synchronization keeps them (TimeSynchronization.cpp).
std::optional<TimeSyncPeer> TrustedTimeSourceSetting();
// The DefaultNTP text; empty when none is set.
std::string_view DefaultNtpSetting();
// Whether `utcTimeUS` (since 2000-01-01) fits the seconds the node keeps
// (32 bits: until 2136).
inline bool FitsChipEpochSeconds(uint64_t utcTimeUS) { return utcTimeUS / 1'000'000 <= UINT32_MAX; }
// Sets the real-time clock (`utcTimeUS` since 2000-01-01) with what set it;
// false when the clock refused.
bool SetClockTime(uint64_t utcTimeUS, uint8_t granularity, uint8_t source);

// The interaction model's start and end: synchronises at start once a source
// is known, then every hour; a round that finds no source answering emits
// TimeFailure and is tried again after a minute, then less often.
void StartTimeSync();
void StopTimeSync();
// The trusted time source or the NTP server changed: a new round at once.
void TimeSyncSettingsChanged();

// For tests: the periods in seconds (0 leaves one as it is), until the stop.
void SetTimeSyncPeriods(uint32_t resyncS, uint32_t firstRetryS, uint32_t maxRetryS);

} // namespace chip::app::im
