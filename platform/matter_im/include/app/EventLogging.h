#pragma once
// The node's event log. A cluster records an event with LogEvent; the log
// numbers it (numbers only grow, across restarts too), stamps it with the
// system time and keeps it until newer events need the room (the lowest
// priority goes first). Read and Subscribe requests with event paths read
// it back; subscriptions that cover an event report it.
#include <access/SubjectDescriptor.h>
#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>
#include <lib/core/TLV.h>

#include <cstdint>

namespace chip {
class PersistentStorageDelegate;
} // namespace chip

namespace chip::app {

using EventNumber = uint64_t;

enum class PriorityLevel : uint8_t { Debug = 0, Info = 1, Critical = 2 };

struct EventOptions {
    EndpointId endpoint = 0;
    ClusterId cluster = 0;
    EventId event = 0;
    PriorityLevel priority = PriorityLevel::Info;
    // A fabric-scoped event is read only on its own fabric.
    FabricIndex fabric = kUndefinedFabricIndex;
};

// Writes an event's fields, context-tagged, into its open structure.
class EventDataEncoder {
public:
    virtual ~EventDataEncoder() = default;
    virtual CHIP_ERROR Encode(TLV::TLVWriter& writer) const = 0;
};

// Records one event; `number` is its event number. Needs the stack lock.
// CHIP_ERROR_BUFFER_TOO_SMALL: the fields do not fit one event.
CHIP_ERROR LogEvent(const EventOptions& options, const EventDataEncoder& fields, EventNumber& number);

// LogEvent with `fields(writer)`.
template <typename Fields>
CHIP_ERROR LogEvent(const EventOptions& options, Fields&& fields, EventNumber& number) {
    struct Encoder final : EventDataEncoder {
        explicit Encoder(Fields& f) : mFields(f) {}
        CHIP_ERROR Encode(TLV::TLVWriter& writer) const override { return mFields(writer); }
        Fields& mFields;
    } encoder(fields);
    return LogEvent(options, static_cast<const EventDataEncoder&>(encoder), number);
}

// LogEvent for a cluster's own event: a failure is logged under `name`.
void LogEventFailure(const char* name, CHIP_ERROR err);
template <typename Fields>
void EmitEvent(const EventOptions& options, const char* name, Fields&& fields) {
    EventNumber number = 0;
    const CHIP_ERROR err = LogEvent(options, fields, number);
    if(err != CHIP_NO_ERROR) LogEventFailure(name, err);
}

// Loads the event numbering from `storage` (which may be null: numbers then
// start at 0 at every start) and empties the log. The interaction model
// engine calls it at its start.
void InitEventLogging(PersistentStorageDelegate* storage);

// The number the next event gets.
EventNumber NextEventNumber();

} // namespace chip::app
