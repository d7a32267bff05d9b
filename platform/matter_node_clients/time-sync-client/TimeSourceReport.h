#pragma once
// What the node reads of its trusted time source: the ReportData chunks that
// answer its read of Time Synchronization's UTCTime and Granularity.
#include <app-common/zap-generated/ids.h>
#include <app/clients/TimeSyncClient.h>

#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>
#include <lib/support/Span.h>

#include <cstdint>
#include <optional>

namespace chip::app::im {

inline constexpr ClusterId kTimeSourceCluster = Clusters::TimeSynchronization::Id;
inline constexpr AttributeId kTimeSourceUtcTime = Clusters::TimeSynchronization::Attributes::UTCTime::Id;
inline constexpr AttributeId kTimeSourceGranularity = Clusters::TimeSynchronization::Attributes::Granularity::Id;

// What the chunks told of the source's clock so far.
struct TimeSourceReport {
    std::optional<uint64_t> utc; // null: the source holds none
    std::optional<uint8_t> granularity;
    bool more = false;
    bool suppress = false;
};

// One chunk into `out`: the two attributes of the peer's endpoint (others
// and statuses pass over; a status leaves its attribute unknown) and the
// chunk's MoreChunkedMessages and SuppressResponse.
CHIP_ERROR ParseTimeSourceReport(ByteSpan payload, const TimeSyncPeer& peer, TimeSourceReport& out);

} // namespace chip::app::im
