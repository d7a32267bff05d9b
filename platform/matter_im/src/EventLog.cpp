// The event log: numbered events in RAM, the numbering's epoch in storage,
// and their EventReports.
#include <app/im/EventLog.h>

#include <app/im/DataModel.h>
#include <app/util/attribute-storage.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/support/logging/CHIPLogging.h>
#include <system/SystemClock.h>

#include <array>
#include <cstring>

namespace chip::app {

namespace {

using im::EventRecord;

// Numbers below the stored one may be handed out; it moves on by an epoch
// when they run out, so that a restart goes on above every number used.
constexpr char kEventNumberKey[] = "g/im/ec";
// Each stored limit covers 0x10000 numbers, so the key is rewritten once per 65536 events logged,
// not once per event.
constexpr EventNumber kEventNumberEpoch = 0x10000;

// The whole log lives in this one global: records are slots in a fixed array, and a slot whose
// length is 0 is free.
struct Log {
    // When null, numbers are never persisted, and a restart counts again from 0.
    PersistentStorageDelegate* storage = nullptr;
    // The number the next logged event gets; it only ever grows while the node runs.
    EventNumber next = 0;
    // The limit last written to storage. Numbers below it may be given out without touching
    // storage.
    EventNumber limit = 0;
    std::array<EventRecord, im::kMaxEvents> records{};
    // Called with each event as soon as it is recorded.
    im::EventListener listener = nullptr;
};
// Kept across re-initialisation for its listener only; everything else is reset in
// InitEventLogging.
Log g_log;
// When unset, or when it yields no value, events carry only their monotonic system time.
im::EventEpochClock g_epochClock = nullptr;

// Writes the limit as 8 bytes, least significant first, the order InitEventLogging reads back. The
// in-memory limit moves only when the write succeeded, so a failed write is retried on the next
// reservation.
CHIP_ERROR StoreLimit(EventNumber limit) {
    uint8_t raw[8];
    for(size_t i = 0; i < sizeof(raw); i++) raw[i] = static_cast<uint8_t>(limit >> (8 * i));
    const CHIP_ERROR err = g_log.storage->SyncSetKeyValue(kEventNumberKey, raw, sizeof(raw));
    if(err == CHIP_NO_ERROR) g_log.limit = limit;
    return err;
}

// Room for one more number; false when the next epoch cannot be stored.
bool ReserveNumber() {
    // Without storage every number is allowed. Otherwise storage is touched only when next has
    // reached limit.
    if(g_log.storage == nullptr || g_log.next < g_log.limit) return true;
    // For example, with next at 0x20000 and limit at 0x20000, this stores 0x30000 and frees
    // 0x20000 to 0x2FFFF for use.
    const CHIP_ERROR err = StoreLimit(g_log.next + kEventNumberEpoch);
    if(err != CHIP_NO_ERROR) ChipLogError(DataManagement, "Event numbers not stored: %lx", static_cast<unsigned long>(err));
    return err == CHIP_NO_ERROR;
}

// A free slot, or the one of the oldest event of the lowest priority held.
EventRecord& SlotForNewEvent() {
    // Picks the slot to overwrite when none is free: the lowest priority wins, and within a
    // priority the smallest, that is oldest, number.
    EventRecord* victim = nullptr;
    for(EventRecord& r : g_log.records) {
        // A free slot is taken at once, even if a lower-priority event sits in a later slot.
        if(r.length == 0) return r;
        // For example, with priorities 0, 1, 0 and numbers 5, 3, 7 in full slots, the slot with
        // priority 0 and number 5 is chosen.
        if(victim == nullptr || r.priority < victim->priority ||
            (r.priority == victim->priority && r.number < victim->number))
            victim = &r;
    }
    return *victim;
}

} // namespace

// Restarts numbering above every number a previous run could have handed out. The stored limit
// becomes the first number, and a fresh epoch is reserved at once.
void InitEventLogging(PersistentStorageDelegate* storage) {
    // The listener is saved and restored around the reset, so one set before this call survives
    // it.
    const im::EventListener listener = g_log.listener;
    g_log = Log{};
    g_log.listener = listener;
    g_log.storage = storage;
    if(storage == nullptr) return;
    uint8_t raw[8] = {};
    uint16_t size = sizeof(raw);
    // The value counts only if exactly 8 bytes came back; a missing or short value leaves
    // numbering at 0.
    if(storage->SyncGetKeyValue(kEventNumberKey, raw, size) == CHIP_NO_ERROR && size == sizeof(raw)) {
        for(size_t i = 0; i < sizeof(raw); i++) g_log.next |= EventNumber{raw[i]} << (8 * i);
    }
    // Setting limit equal to next forces the ReserveNumber below to write next plus one epoch
    // before any number of it is used. Its failure only logs, and LogEvent retries the
    // reservation.
    g_log.limit = g_log.next;
    ReserveNumber();
}

void LogEventFailure(const char* name, CHIP_ERROR err) {
    ChipLogError(DataManagement, "%s not logged: %lx", name, static_cast<unsigned long>(err));
}

// The number the next event will get, not the last one given out.
EventNumber NextEventNumber() {
    return g_log.next;
}

// Encodes the caller's fields into a local buffer as one anonymous structure before any state
// changes. If encoding fails, no number is used and no slot is touched.
CHIP_ERROR LogEvent(const EventOptions& options, const EventDataEncoder& fields, EventNumber& number) {
    uint8_t data[im::kMaxEventData];
    TLV::TLVWriter w;
    w.Init(data, sizeof(data));
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = fields.Encode(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    // Reserving before taking a slot means a storage failure leaves the log as it was.
    if(!ReserveNumber()) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    // Once the log is full, this overwrites an older event; NextEvent then no longer returns it.
    EventRecord& r = SlotForNewEvent();
    r.number = g_log.next++;
    r.systemTimeMs = System::SystemClock().GetMonotonicMilliseconds64().count();
    // A clock result of 0 or no clock at all makes EncodeEvent report the system timestamp
    // instead.
    r.epochTimeMs = g_epochClock != nullptr ? g_epochClock().value_or(0) : 0;
    r.endpoint = options.endpoint;
    r.cluster = options.cluster;
    r.event = options.event;
    r.priority = options.priority;
    r.fabric = options.fabric;
    // An encoded structure is at least its start and end bytes, so a filled slot never has length
    // 0 and is never mistaken for a free one.
    r.length = static_cast<uint8_t>(w.GetLengthWritten());
    memcpy(r.data, data, r.length);
    number = r.number;
    ChipLogDetail(DataManagement, "Event 0x%lx of cluster 0x%lx on endpoint %u: number %llu",
        static_cast<unsigned long>(r.event), static_cast<unsigned long>(r.cluster), static_cast<unsigned>(r.endpoint),
        static_cast<unsigned long long>(r.number));
    // The listener runs synchronously and gets a reference to the slot, which a later LogEvent may
    // overwrite.
    if(g_log.listener != nullptr) g_log.listener(r);
    return CHIP_NO_ERROR;
}

namespace im {

namespace {

// Copies the reader's current element, under `tag`.
CHIP_ERROR CopyElement(TLV::TLVReader& r, TLV::TLVWriter& w, TLV::Tag tag) {
    // Scalar types are read and rewritten with the new tag. Containers recurse, and any type not
    // listed here fails with CHIP_ERROR_WRONG_TLV_TYPE.
    switch(r.GetType()) {
    case TLV::kTLVType_SignedInteger: {
        int64_t v = 0;
        const CHIP_ERROR err = r.Get(v);
        return err == CHIP_NO_ERROR ? w.Put(tag, v) : err;
    }
    case TLV::kTLVType_UnsignedInteger: {
        uint64_t v = 0;
        const CHIP_ERROR err = r.Get(v);
        return err == CHIP_NO_ERROR ? w.Put(tag, v) : err;
    }
    case TLV::kTLVType_Boolean: {
        bool v = false;
        const CHIP_ERROR err = r.Get(v);
        return err == CHIP_NO_ERROR ? w.PutBoolean(tag, v) : err;
    }
    case TLV::kTLVType_UTF8String: {
        CharSpan v;
        const CHIP_ERROR err = r.Get(v);
        return err == CHIP_NO_ERROR ? w.PutString(tag, v.data(), static_cast<uint32_t>(v.size())) : err;
    }
    case TLV::kTLVType_ByteString: {
        ByteSpan v;
        const CHIP_ERROR err = r.Get(v);
        return err == CHIP_NO_ERROR ? w.PutBytes(tag, v.data(), static_cast<uint32_t>(v.size())) : err;
    }
    case TLV::kTLVType_Null:
        return w.PutNull(tag);
    case TLV::kTLVType_Structure:
    case TLV::kTLVType_Array:
    case TLV::kTLVType_List: {
        TLV::TLVType outerWrite;
        TLV::TLVType outerRead;
        CHIP_ERROR err = w.StartContainer(tag, r.GetType(), outerWrite);
        if(err == CHIP_NO_ERROR) err = r.EnterContainer(outerRead);
        while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) err = CopyElement(r, w, r.GetTag());
        // Only the normal end of the container lets the copy go on; any other error, including a
        // failure inside a child, is returned as is.
        if(err != CHIP_END_OF_TLV) return err;
        err = r.ExitContainer(outerRead);
        return err == CHIP_NO_ERROR ? w.EndContainer(outerWrite) : err;
    }
    default:
        return CHIP_ERROR_WRONG_TLV_TYPE;
    }
}

// An absent path field is a wildcard that matches any value.
bool Covers(const EventRequestPath& p, const EventRecord& e) {
    return (!p.endpoint || *p.endpoint == e.endpoint) && (!p.cluster || *p.cluster == e.cluster) &&
           (!p.event || *p.event == e.event);
}

// Calls `each(path)` on every event path of the request.
template <typename Each>
CHIP_ERROR ForEachEventPath(ByteSpan request, ReportRequestLayout layout, Each each) {
    // A request without an events field yields no calls and no error.
    TLV::TLVReader paths;
    bool found = false;
    CHIP_ERROR err = FindField(request, layout.events, paths, found);
    if(err != CHIP_NO_ERROR || !found) return err;
    return ForEachElement(paths, [&](TLV::TLVReader& r) -> CHIP_ERROR {
        EventRequestPath p;
        const CHIP_ERROR e = DecodeEventPath(r, p);
        // A path that fails to decode stops the walk with its error, and each is not called for
        // it.
        return e == CHIP_NO_ERROR ? each(p) : e;
    });
}

// What an exactly named event path gets instead of events, if anything.
Status EventPathStatus(const EventRequestPath& p, const RequestContext& context) {
    if(!EndpointExists(*p.endpoint)) return Status::UnsupportedEndpoint;
    const EmberAfCluster* cluster = FindCluster(*p.endpoint, *p.cluster);
    if(cluster == nullptr) return Status::UnsupportedCluster;
    bool listed = false;
    // The whole event list is scanned even after a match, since listed is only ever turned on.
    for(uint16_t i = 0; i < cluster->eventCount; i++) listed = listed || cluster->eventList[i] == *p.event;
    if(!listed) return Status::UnsupportedEvent;
    if(!Allows(context.PrivilegeFor(*p.endpoint, *p.cluster), kReadEvent, *p.cluster, *p.event))
        return Status::UnsupportedAccess;
    return Status::Success;
}

// Writes the path as a list with endpoint, cluster and event under context tags 1, 2 and 3.
CHIP_ERROR EncodeEventPath(TLV::TLVWriter& w, TLV::Tag tag, EndpointId endpoint, ClusterId cluster, EventId event) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_List, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), endpoint);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), cluster);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(3), event);
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

// Wraps the path and status in a report structure whose status structure sits under context tag 0;
// EncodeEvent puts event data under tag 1 instead.
CHIP_ERROR EncodeEventStatus(TLV::TLVWriter& w, const EventRequestPath& p, Status status) {
    TLV::TLVType report;
    TLV::TLVType statusIB;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Structure, statusIB);
    if(err == CHIP_NO_ERROR) err = EncodeEventPath(w, TLV::ContextTag(0), *p.endpoint, *p.cluster, *p.event);
    if(err == CHIP_NO_ERROR) err = EncodeStatus(w, TLV::ContextTag(1), status);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(statusIB);
    return err == CHIP_NO_ERROR ? w.EndContainer(report) : err;
}

// One EventReportIB with its EventDataIB.
CHIP_ERROR EncodeEvent(TLV::TLVWriter& w, const EventRecord& e) {
    TLV::TLVType report;
    TLV::TLVType data;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, data);
    if(err == CHIP_NO_ERROR) err = EncodeEventPath(w, TLV::ContextTag(0), e.endpoint, e.cluster, e.event);
    // Context tags 1 and 2 carry the event number and the priority as one byte.
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), e.number);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), static_cast<uint8_t>(e.priority));
    // EpochTimestamp (3) or SystemTimestamp (4).
    if(err == CHIP_NO_ERROR)
        err = e.epochTimeMs != 0 ? w.Put(TLV::ContextTag(3), e.epochTimeMs) : w.Put(TLV::ContextTag(4), e.systemTimeMs);
    if(err == CHIP_NO_ERROR) {
        TLV::TLVReader fields;
        fields.Init(e.data, e.length);
        // Positions the reader on the anonymous structure LogEvent stored, which is then copied
        // under context tag 7.
        err = fields.Next();
        if(err == CHIP_NO_ERROR) err = CopyElement(fields, w, TLV::ContextTag(7));
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(data);
    return err == CHIP_NO_ERROR ? w.EndContainer(report) : err;
}

} // namespace

// Linear scan for the smallest number at or above from among filled slots. Null means there is
// nothing left. Calling it again with the last number plus one walks the log in number order.
const EventRecord* NextEvent(EventNumber from) {
    const EventRecord* best = nullptr;
    for(const EventRecord& r : g_log.records) {
        if(r.length == 0 || r.number < from) continue;
        if(best == nullptr || r.number < best->number) best = &r;
    }
    return best;
}

void SetEventListener(EventListener listener) {
    g_log.listener = listener;
}

void SetEventEpochClock(EventEpochClock clock) {
    g_epochClock = clock;
}

bool MayReadEvent(const RequestContext& context, const EventRecord& e) {
    // An event tied to a fabric is shown only to subjects of that same fabric. Events with
    // kUndefinedFabricIndex go on to the privilege check alone.
    if(e.fabric != kUndefinedFabricIndex && e.fabric != context.subject.fabricIndex) return false;
    return Allows(context.PrivilegeFor(e.endpoint, e.cluster), kReadEvent, e.cluster, e.event);
}

// Validates the request's event paths and filters, and reports whether it has events at all. The
// first error stops the checks.
CHIP_ERROR CheckEventRequests(ByteSpan request, ReportRequestLayout layout, bool& hasEvents) {
    TLV::TLVReader field;
    CHIP_ERROR err = FindField(request, layout.events, field, hasEvents);
    if(err == CHIP_NO_ERROR && hasEvents) {
        err = ForEachEventPath(request, layout, [](const EventRequestPath& p) -> CHIP_ERROR {
            // An event id means something only within its cluster.
            return p.event && !p.cluster ? CHIP_ERROR_INVALID_ARGUMENT : CHIP_NO_ERROR;
        });
    }
    bool hasFilters = false;
    // field is reused: from here on it reads the event filters, not the paths.
    if(err == CHIP_NO_ERROR) err = FindField(request, layout.eventFilters, field, hasFilters);
    if(err == CHIP_NO_ERROR && hasFilters) {
        err = ForEachElement(field, [](TLV::TLVReader& r) -> CHIP_ERROR {
            std::optional<EventNumber> min;
            // Only tag 1 is read; other fields of a filter are accepted and ignored.
            const CHIP_ERROR e = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
                if(tag == 1) return f.Get(min.emplace());
                return CHIP_NO_ERROR;
            });
            if(e != CHIP_NO_ERROR) return e;
            // A filter without a minimum number under tag 1 makes the whole request invalid.
            return min ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
        });
    }
    return err;
}

// Returns the largest minimum among the filters, so the strictest filter wins. For example,
// filters with minimums 4 and 9 give 9. With no filters, or if they cannot be found, the result is
// 0.
EventNumber RequestedEventMin(ByteSpan request, ReportRequestLayout layout) {
    TLV::TLVReader filters;
    bool found = false;
    EventNumber min = 0;
    if(FindField(request, layout.eventFilters, filters, found) != CHIP_NO_ERROR || !found) return 0;
    ForEachElement(filters, [&](TLV::TLVReader& r) -> CHIP_ERROR {
        return ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            EventNumber v = 0;
            // Unreadable minimums are skipped rather than failing, since CheckEventRequests is
            // expected to have rejected them already.
            if(tag == 1 && f.Get(v) == CHIP_NO_ERROR && v > min) min = v;
            return CHIP_NO_ERROR;
        });
    });
    return min;
}

// Covered if any path matches. Urgent if any matching path is marked urgent, even when another
// matching path is not.
bool RequestCoversEvent(ByteSpan request, ReportRequestLayout layout, const EventRecord& e, bool& urgent) {
    bool covered = false;
    urgent = false;
    ForEachEventPath(request, layout, [&](const EventRequestPath& p) -> CHIP_ERROR {
        if(!Covers(p, e)) return CHIP_NO_ERROR;
        covered = true;
        urgent = urgent || p.urgent;
        return CHIP_NO_ERROR;
    });
    return covered;
}

// Writes event statuses and events under context tag 2, starting at cursor, and moves cursor past
// each event examined. Sets more when the chunk filled before the log ran out. When nothing is
// written, the writer is rewound and no array is emitted.
CHIP_ERROR EncodeEventReports(TLV::TLVWriter& w, ByteSpan request, ReportRequestLayout layout, const RequestContext& context,
    bool withStatuses, bool chunkEmpty, EventNumber& cursor, bool& more) {
    more = false;
    // A copy of the writer is a checkpoint; assigning it back undoes everything written since.
    const TLV::TLVWriter start = w;
    TLV::TLVType reports;
    CHIP_ERROR err = w.StartContainer(TLV::ContextTag(2), TLV::kTLVType_Array, reports);
    // Not even the array's start fits: nothing is written and the caller is told to send the rest
    // later.
    if(err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        w = start;
        more = true;
        return CHIP_NO_ERROR;
    }
    // The array's end goes in last, whatever the events leave.
    if(err == CHIP_NO_ERROR) err = w.ReserveBuffer(1);
    if(err == CHIP_ERROR_BUFFER_TOO_SMALL) {
        w = start;
        more = true;
        return CHIP_NO_ERROR;
    }
    // Counts statuses as well as events, so a chunk holding only statuses is still emitted.
    size_t written = 0;
    if(err == CHIP_NO_ERROR && withStatuses) {
        err = ForEachEventPath(request, layout, [&](const EventRequestPath& p) -> CHIP_ERROR {
            // Wildcard paths get no status; only exact paths can be unsupported or denied.
            if(!p.IsConcrete()) return CHIP_NO_ERROR;
            const Status status = EventPathStatus(p, context);
            if(status == Status::Success) return CHIP_NO_ERROR;
            written++;
            return EncodeEventStatus(w, p, status);
        });
    }
    // The cursor moves forward inside the loop, so each NextEvent call returns a later event or
    // null.
    for(const EventRecord* e = NextEvent(cursor); err == CHIP_NO_ERROR && e != nullptr; e = NextEvent(cursor)) {
        bool urgent = false;
        const bool covered = RequestCoversEvent(request, layout, *e, urgent);
        if(covered && MayReadEvent(context, *e)) {
            const TLV::TLVWriter before = w;
            err = EncodeEvent(w, *e);
            // When the chunk already holds something, the event waits for the next chunk. Cursor
            // is not moved, so the same event is tried first there.
            if(err == CHIP_ERROR_BUFFER_TOO_SMALL && (written > 0 || !chunkEmpty)) {
                w = before;
                err = CHIP_NO_ERROR;
                more = true;
                break;
            }
            // Here the chunk was empty, so no later chunk would have more room: the event is
            // dropped and the cursor moves past it.
            if(err == CHIP_ERROR_BUFFER_TOO_SMALL) {
                // Too big for any chunk: passed over.
                w = before;
                err = CHIP_NO_ERROR;
                ChipLogError(DataManagement, "Event %llu too big to report", static_cast<unsigned long long>(e->number));
            } else {
                written++;
            }
        }
        // Events that are not covered, not readable or dropped all move the cursor too, so they
        // are not examined again.
        cursor = e->number + 1;
    }
    if(err != CHIP_NO_ERROR) return err;
    if(written == 0) {
        w = start;
        return CHIP_NO_ERROR;
    }
    // The byte reserved at the start is released just before the array's end is written, so the
    // end always fits.
    err = w.UnreserveBuffer(1);
    return err == CHIP_NO_ERROR ? w.EndContainer(reports) : err;
}

} // namespace im

} // namespace chip::app
