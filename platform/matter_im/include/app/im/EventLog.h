#pragma once
// The event log as the engine reads it: the stored events, event paths and
// filters of report requests, and the EventReports of a report chunk.
#include <app/im/Messages.h>

#include <app/EventLogging.h>
#include <app/im/Engine.h>

#include <cstddef>
#include <optional>

namespace chip::app::im {

// The most bytes one event's fields take (an access control entry with its
// subjects and targets fits).
inline constexpr size_t kMaxEventData = 176;
inline constexpr size_t kMaxEvents = 32;

struct EventRecord {
    EventNumber number = 0;
    uint64_t systemTimeMs = 0;
    // POSIX ms when the node had UTC time as the event came (its Epoch
    // timestamp); 0: it had none, and the event keeps its System timestamp.
    uint64_t epochTimeMs = 0;
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    EventId event = 0;
    PriorityLevel priority = PriorityLevel::Debug;
    FabricIndex fabric = kUndefinedFabricIndex;
    uint8_t length = 0; // 0: a free slot
    uint8_t data[kMaxEventData] = {}; // the fields: one anonymous structure
};

// The stored event with the smallest number not below `from`; null: none.
const EventRecord* NextEvent(EventNumber from);

// The node's UTC time in POSIX ms once it has one, for the Epoch timestamps
// of the events logged from then on (Time Synchronization sets it at its
// start); null: every event keeps its System timestamp.
using EventEpochClock = std::optional<uint64_t> (*)();
void SetEventEpochClock(EventEpochClock clock);
// Told of every event logged (the engine, for its subscriptions); null: nobody.
using EventListener = void (*)(const EventRecord& event);
void SetEventListener(EventListener listener);

// Whether the context's subject may read the event: the privilege its
// cluster asks for, and its own fabric's when the event is fabric-scoped.
bool MayReadEvent(const RequestContext& context, const EventRecord& event);

// Checks a report request's event paths and filters (`hasEvents` when it
// names event paths).
CHIP_ERROR CheckEventRequests(ByteSpan request, ReportRequestLayout layout, bool& hasEvents);
// The lowest event number the request's filters ask for (0: every event).
EventNumber RequestedEventMin(ByteSpan request, ReportRequestLayout layout);
// Whether one of the request's event paths covers the event; `urgent` when
// an urgent one does.
bool RequestCoversEvent(ByteSpan request, ReportRequestLayout layout, const EventRecord& event, bool& urgent);

// Writes the EventReports field of a report chunk: first, when
// `withStatuses`, the statuses of exactly named paths that cannot be read,
// then the events from `cursor` on that the paths cover and the subject may
// read. `cursor` moves past every event looked at; `more` when one did not
// fit (`chunkEmpty`: the chunk holds nothing else, so an event too big for
// it is passed over). Nothing at all is written when there is nothing to
// report.
CHIP_ERROR EncodeEventReports(TLV::TLVWriter& w, ByteSpan request, ReportRequestLayout layout, const RequestContext& context,
    bool withStatuses, bool chunkEmpty, EventNumber& cursor, bool& more);

} // namespace chip::app::im
