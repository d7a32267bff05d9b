// The event log through the interaction model: numbers that only grow (also
// over a restart, from the stored epoch), reads by event path and EventMin,
// statuses of exactly named paths, fabric-scoped events, chunked event
// reports, the ACL written and its AccessControlEntryChanged events, and
// subscriptions that report events (urgent ones after the min interval).

#include "im_device.h"
#include "im_pase_env.h"
#include "memory_storage.h"

#include <access/AccessControl.h>
#include <credentials/FabricTable.h>
#include <app/EventLogging.h>
#include <app/clusters/ServerClusters.h>
#include <app/clusters/WiFiDiagnostics.h>

#include <gtest/gtest.h>

#include <array>

namespace {

using namespace im_test;
using chip::TLV::AnonymousTag;
using chip::TLV::ContextTag;
using chip::TLV::TLVReader;
using chip::TLV::TLVType;
using chip::TLV::TLVWriter;
using chip::app::EventNumber;
using chip::app::PriorityLevel;

// Tests the device's event log through interaction-model messages: local builders encode read and
// subscribe requests as TLV, and ReadEvents sends them through a Client and gathers every chunk's
// EventReportIBs via ParseEvents. Each test first resets the log with InitEventLogging, then fills
// it with Log or with cluster hooks (Wi-Fi diagnostics, access-control writes) before reading back
// numbers, priorities, timestamps, fields and statuses. The access-control tests also build ACL
// and extension writes and check the AccessControlEntryChanged and extension-changed events these
// produce. The subscription test runs over a PASE session, acknowledges each report and measures
// when a new event is reported.
constexpr uint16_t kRoot = 0;
constexpr uint32_t kAccessControl = 0x001F;
constexpr uint32_t kBasic = 0x0028;
constexpr uint32_t kGeneralDiagnostics = 0x0033;
constexpr uint32_t kOnOff = 0x0006;

// One requested event path; an absent endpoint, cluster or event is left out of the encoded path
// and so acts as a wildcard, and urgent adds member 4 set to true.
struct EventPath {
    std::optional<uint16_t> endpoint;
    std::optional<uint32_t> cluster;
    std::optional<uint32_t> event;
    bool urgent = false;
};

// One EventReportIB: a status or the event with its fields (unsigned
// scalars by tag; a null or a structure is counted in `nulls` / `structs`).
struct EventReport {
    // Set only when the report was an EventStatusIB; the path members are then taken from the
    // status's path and the rest stay zero.
    std::optional<uint8_t> status;
    uint16_t endpoint = 0;
    uint32_t cluster = 0;
    uint32_t event = 0;
    uint64_t number = 0;
    uint8_t priority = 0;
    // Which timestamp the device chose is shown by which of these two optionals is engaged: the
    // UTC test expects exactly one per event.
    std::optional<uint64_t> systemMs;
    std::optional<uint64_t> epochMs;
    // Data members by context tag: unsigned integers are stored here, and a member of any other
    // type leaves no entry, so at() on its tag throws.
    std::map<uint32_t, uint64_t> fields;
    std::set<uint32_t> nulls;
    std::set<uint32_t> structs;
};

// Opens a container, runs body to fill it and closes it; an ASSERT failure returns from this
// helper at once, so a failed start never reaches EndContainer.
template <typename Body>
void Container(TLVWriter& w, chip::TLV::Tag tag, TLVType type, Body body) {
    TLVType outer;
    ASSERT_EQ(w.StartContainer(tag, type, outer), CHIP_NO_ERROR);
    body();
    ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
}

// Writes an array of event paths under the given context tag; each path is a TLV list with
// endpoint at 1, cluster at 2, event at 3 and urgency at 4.
void PutEventPaths(TLVWriter& w, uint8_t tag, const std::vector<EventPath>& paths) {
    Container(w, ContextTag(tag), chip::TLV::kTLVType_Array, [&] {
        for(const EventPath& p : paths) {
            Container(w, AnonymousTag(), chip::TLV::kTLVType_List, [&] {
                if(p.endpoint) w.Put(ContextTag(1), *p.endpoint);
                if(p.cluster) w.Put(ContextTag(2), *p.cluster);
                if(p.event) w.Put(ContextTag(3), *p.event);
                if(p.urgent) w.PutBoolean(ContextTag(4), true);
            });
        }
    });
}

// With no min nothing is written, so the request has no filter member at all; otherwise one filter
// structure holds the number at context tag 1.
void PutEventMin(TLVWriter& w, uint8_t tag, std::optional<EventNumber> min) {
    if(!min) return;
    Container(w, ContextTag(tag), chip::TLV::kTLVType_Array, [&] {
        Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] { w.Put(ContextTag(1), *min); });
    });
}

// Wraps body's members in one anonymous structure and appends the context tag 0xFF member each
// request here ends with; the 1200-byte buffer is cut to the bytes actually written.
template <typename Body>
Bytes Message(Body body) {
    Bytes out(1200);
    TLVWriter w;
    w.Init(out.data(), out.size());
    Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
        body(w);
        w.Put(ContextTag(0xFF), uint8_t{12});
    });
    out.resize(w.GetLengthWritten());
    return out;
}

// Event paths at tag 1, an optional EventMin filter at tag 2 and tag 3 set to true, the same tag
// the fabric-scoped test sets to pick fabric filtering.
Bytes EventReadRequest(const std::vector<EventPath>& paths, std::optional<EventNumber> min = {}) {
    return Message([&](TLVWriter& w) {
        PutEventPaths(w, 1, paths);
        PutEventMin(w, 2, min);
        w.PutBoolean(ContextTag(3), true);
    });
}

// floor and ceiling are the min and max intervals in seconds; tag 0 is false, paths and filter
// move to tags 4 and 5, and tag 7 is true.
Bytes EventSubscribeRequest(const std::vector<EventPath>& paths, uint16_t floor, uint16_t ceiling,
    std::optional<EventNumber> min = {}) {
    return Message([&](TLVWriter& w) {
        w.PutBoolean(ContextTag(0), false);
        w.Put(ContextTag(1), floor);
        w.Put(ContextTag(2), ceiling);
        PutEventPaths(w, 4, paths);
        PutEventMin(w, 5, min);
        w.PutBoolean(ContextTag(7), true);
    });
}

// Walks the members of the container r is on, giving each one's tag number to each; it fails on
// the first member each rejects and succeeds only if the end is reached and the container exits
// cleanly.
template <typename Each>
bool Members(TLVReader& r, Each each) {
    TLVType outer;
    if(r.EnterContainer(outer) != CHIP_NO_ERROR) return false;
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        if(!each(chip::TLV::TagNumFromTag(r.GetTag()), r)) return false;
    }
    return err == CHIP_END_OF_TLV && r.ExitContainer(outer) == CHIP_NO_ERROR;
}

// Unknown path members are skipped rather than refused, so only endpoint, cluster and event are
// checked for type.
bool ParsePath(TLVReader& r, EventReport& e) {
    return Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag == 1) return f.Get(e.endpoint) == CHIP_NO_ERROR;
        if(tag == 2) return f.Get(e.cluster) == CHIP_NO_ERROR;
        if(tag == 3) return f.Get(e.event) == CHIP_NO_ERROR;
        return true;
    });
}

// The event reports of one ReportData (none when it has no EventReports).
std::vector<EventReport> ParseEvents(const Bytes& message) {
    std::vector<EventReport> out;
    TLVReader r;
    r.Init(message.data(), message.size());
    // Only member 2 of the ReportData, its event reports, is entered; any other member, attribute
    // reports included, is passed over.
    bool ok = r.Next() == CHIP_NO_ERROR && Members(r, [&](uint32_t tag, TLVReader& f) {
        if(tag != 2) return true;
        return Members(f, [&](uint32_t, TLVReader& ib) {
            EventReport e;
            const bool good = Members(ib, [&](uint32_t which, TLVReader& g) {
                // Member 0 of an EventReportIB is a status: its path fills endpoint, cluster and
                // event, and every member of its StatusIB is read into status.
                if(which == 0) {
                    return Members(g, [&](uint32_t field, TLVReader& s) {
                        if(field == 0) return ParsePath(s, e);
                        return Members(s, [&](uint32_t, TLVReader& st) { return st.Get(e.status.emplace()) == CHIP_NO_ERROR; });
                    });
                }
                // Any other member is taken as event data: path 0, number 1, priority 2, epoch
                // timestamp 3, system timestamp 4 and the data structure 7.
                return Members(g, [&](uint32_t field, TLVReader& d) {
                    switch(field) {
                    case 0:
                        return ParsePath(d, e);
                    case 1:
                        return d.Get(e.number) == CHIP_NO_ERROR;
                    case 2:
                        return d.Get(e.priority) == CHIP_NO_ERROR;
                    case 3:
                        return d.Get(e.epochMs.emplace()) == CHIP_NO_ERROR;
                    case 4:
                        return d.Get(e.systemMs.emplace()) == CHIP_NO_ERROR;
                    case 7:
                        return Members(d, [&](uint32_t t, TLVReader& v) {
                            if(v.GetType() == chip::TLV::kTLVType_Null) e.nulls.insert(t);
                            if(v.GetType() == chip::TLV::kTLVType_Structure) e.structs.insert(t);
                            if(v.GetType() == chip::TLV::kTLVType_UnsignedInteger) v.Get(e.fields[t]);
                            return true;
                        });
                    default:
                        return true;
                    }
                });
            });
            // The report is kept even when one of its members failed to parse; the failure still
            // surfaces through ok and the EXPECT below.
            out.push_back(e);
            return good;
        });
    });
    EXPECT_TRUE(ok) << "malformed event reports";
    return out;
}

// A whole read, every chunk acknowledged; the events of all chunks.
std::vector<EventReport> ReadEvents(Client& client, const Bytes& request, size_t* chunks = nullptr) {
    std::vector<EventReport> all;
    auto out = client.send(MsgType::ReadRequest, request);
    // n counts the chunks: each reply must be a single ReportData no larger than the client's
    // maxPayload, and a chunk that says more is acknowledged with a success StatusResponse to draw
    // the next one.
    for(size_t n = 1;; n++) {
        EXPECT_EQ(out.size(), 1u);
        if(out.size() != 1 || out[0].type != MsgType::ReportData) return all;
        EXPECT_LE(out[0].payload.size(), client.context.maxPayload);
        const auto events = ParseEvents(out[0].payload);
        all.insert(all.end(), events.begin(), events.end());
        // A chunk that does not parse ends the read as if it were the last, and its count is still
        // reported.
        const auto chunk = ParseReportData(out[0].payload);
        if(!chunk || !chunk->more) {
            if(chunks) *chunks = n;
            return all;
        }
        out = client.send(MsgType::StatusResponse, StatusResponse(0));
    }
}

// Logs one event whose data holds value at context tag 0 and returns the number the log gave it; a
// fabric index other than kUndefinedFabricIndex makes the event fabric-scoped.
EventNumber Log(uint16_t endpoint, uint32_t cluster, uint32_t event, PriorityLevel priority, uint64_t value = 0,
    chip::FabricIndex fabric = chip::kUndefinedFabricIndex) {
    chip::app::EventOptions options;
    options.endpoint = endpoint;
    options.cluster = cluster;
    options.event = event;
    options.priority = priority;
    options.fabric = fabric;
    EventNumber number = 0;
    EXPECT_EQ(chip::app::LogEvent(options, [&](TLVWriter& w) { return w.Put(ContextTag(0), value); }, number),
        CHIP_NO_ERROR);
    return number;
}

// Status reports carry no event number and are dropped, so an empty result means no event reached
// the reader, whatever statuses did.
std::vector<uint64_t> Numbers(const std::vector<EventReport>& events) {
    std::vector<uint64_t> out;
    for(const EventReport& e : events) {
        if(!e.status) out.push_back(e.number);
    }
    return out;
}

TEST(ImEvents, ReadsTakeTheirPathsAndEventMin) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        // Three events in a known order on endpoint 0: two on Basic and one on General
        // Diagnostics, so a cluster filter splits them two to one.
        const EventNumber startUp = Log(kRoot, kBasic, 0x00, PriorityLevel::Critical, 7);
        const EventNumber boot = Log(kRoot, kGeneralDiagnostics, 0x03, PriorityLevel::Critical, 1);
        const EventNumber leave = Log(kRoot, kBasic, 0x02, PriorityLevel::Info, 2);
        EXPECT_LT(startUp, boot);
        EXPECT_LT(boot, leave);
        struct Case {
            const char* name;
            std::vector<EventPath> paths;
            std::optional<EventNumber> min;
            std::vector<uint64_t> numbers;
        };
        // Each case lists the expected numbers in log order; the duplicate-path case expects
        // startUp once, so one event matched by two paths is reported only once.
        const std::vector<Case> cases = {
            {"every event", {{}}, {}, {startUp, boot, leave}},
            {"one cluster", {{kRoot, kBasic, {}}}, {}, {startUp, leave}},
            {"one event on any endpoint", {{{}, kGeneralDiagnostics, 0x03}}, {}, {boot}},
            {"two paths naming one event twice", {{kRoot, kBasic, 0x00}, {{}, kBasic, {}}}, {}, {startUp, leave}},
            {"from an event number on", {{}}, boot, {boot, leave}},
            {"past the last", {{}}, leave + 1, {}},
            {"an endpoint without these events", {{1, {}, {}}}, {}, {}},
        };
        // A new Client per case starts each read from a fresh exchange; every returned event must
        // carry a System timestamp, since no UTC time is set in this test.
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            const auto events = ReadEvents(client, EventReadRequest(c.paths, c.min));
            EXPECT_EQ(Numbers(events), c.numbers);
            for(const EventReport& e : events) EXPECT_TRUE(e.systemMs);
        }
        Client client;
        const auto events = ReadEvents(client, EventReadRequest({{kRoot, kBasic, 0x00}}));
        ASSERT_EQ(events.size(), 1u);
        // The Critical StartUp event is encoded with priority 2, and its value 7 comes back as
        // data member 0.
        EXPECT_EQ(events[0].priority, 2u);
        EXPECT_EQ(events[0].fields.at(0), 7u);
        EXPECT_EQ(events[0].cluster, kBasic);
        // No event: no EventReports at all.
        const auto out = client.answer(MsgType::ReadRequest, EventReadRequest({{1, kOnOff, {}}}), MsgType::ReportData);
        ASSERT_TRUE(out);
        // An endpoint with no matching events yields a ReportData with no EventReports member,
        // which differs from an empty array.
        EXPECT_FALSE(ParseReportData(*out)->hasEvents);
    });
}

// Once the node has UTC time (SetUTCTime) its events carry Epoch timestamps;
// those before keep their System ones.
TEST(ImEvents, EventsTakeEpochTimestampsOnceTheNodeHasUtcTime) {
    // kSetUS is 850,000,000 seconds in microseconds; divided by 1000 it adds 850,000,000,000 ms to
    // the Unix time of the Matter epoch, giving the lower bound of the checked window.
    constexpr uint64_t kUnixOfMatterEpochMs = 946684800000ull;
    constexpr uint64_t kSetUS = 850000000ull * 1000000u;
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        const EventNumber before = Log(kRoot, kBasic, 0x00, PriorityLevel::Critical, 7);
        Client client;
        // Command 0x00 on cluster 0x0038 at endpoint 0 with a structure holding the microsecond
        // time at tag 0 and the value 4 at tag 1; a zero status means the node accepted the time.
        EXPECT_EQ(client.invoke(InvokeRequest(kRoot, 0x0038, 0x00, false, [](TLVWriter& w) {
            TLVType outer;
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            w.Put(ContextTag(0), kSetUS);
            w.Put(ContextTag(1), uint8_t{4});
            w.EndContainer(outer);
        })),
            0x00);
        const EventNumber after = Log(kRoot, kBasic, 0x02, PriorityLevel::Info, 2);
        const auto events = ReadEvents(client, EventReadRequest({{kRoot, kBasic, {}}}));
        ASSERT_EQ(Numbers(events), (std::vector<uint64_t>{before, after}));
        EXPECT_TRUE(events[0].systemMs);
        EXPECT_FALSE(events[0].epochMs);
        EXPECT_FALSE(events[1].systemMs);
        ASSERT_TRUE(events[1].epochMs);
        // The event's epoch timestamp must fall within one second after the set time, allowing for
        // the time that passes between the command and Log.
        EXPECT_GE(*events[1].epochMs, kUnixOfMatterEpochMs + kSetUS / 1000u);
        EXPECT_LT(*events[1].epochMs, kUnixOfMatterEpochMs + kSetUS / 1000u + 1000u);
    });
}

TEST(ImEvents, MalformedEventRequestsAreRefused) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        // Each request is malformed in a different way, and each must be refused with one
        // StatusResponse carrying 0x80 rather than a ReportData.
        const std::vector<Bytes> requests = {
            // an event id without its cluster
            EventReadRequest({{kRoot, {}, 0x00}}),
            // a filter without EventMin
            Message([](TLVWriter& w) {
                // The filter structure is empty, so it has no EventMin member at tag 1.
                PutEventPaths(w, 1, {{}});
                Container(w, ContextTag(2), chip::TLV::kTLVType_Array,
                    [&] { Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [] {}); });
            }),
            // a path that is not a list
            Message([](TLVWriter& w) {
                // The array's element is an unsigned integer where a path list is expected.
                Container(w, ContextTag(1), chip::TLV::kTLVType_Array, [&] { w.Put(AnonymousTag(), uint8_t{1}); });
            }),
        };
        for(size_t i = 0; i < requests.size(); i++) {
            SCOPED_TRACE(i);
            Client client;
            const auto out = client.answer(MsgType::ReadRequest, requests[i], MsgType::StatusResponse);
            ASSERT_TRUE(out);
            EXPECT_EQ(ParseStatusResponse(*out), 0x80);
        }
    });
}

TEST(ImEvents, ExactlyNamedPathsThatCannotBeReadGetAStatus) {
    struct Case {
        const char* name;
        EventPath path;
        chip::Access::Privilege privilege;
        // When set, the read must return exactly one status report; otherwise `events` counts the
        // event reports expected.
        std::optional<uint8_t> status; // none: the events
        size_t events;
    };
    // A status comes only for a path naming endpoint, cluster and event exactly; the wildcard case
    // with a viewer expects just StartUp, so the access-control event it cannot read is skipped
    // without a status.
    const std::vector<Case> cases = {
        {"no such endpoint", {7, kBasic, 0x00}, chip::Access::Privilege::kAdminister, 0x7F, 0},
        {"no such cluster there", {kRoot, kOnOff, 0x00}, chip::Access::Privilege::kAdminister, 0xC3, 0},
        {"an event the cluster lacks", {kRoot, kBasic, 0x05}, chip::Access::Privilege::kAdminister, 0xC7, 0},
        {"access control's events to a viewer", {kRoot, kAccessControl, 0x00}, chip::Access::Privilege::kView, 0x7E, 0},
        {"access control's events to an administrator", {kRoot, kAccessControl, 0x00},
         chip::Access::Privilege::kAdminister, {}, 1},
        {"a wildcard passes over them for a viewer", {kRoot, {}, {}}, chip::Access::Privilege::kView, {}, 1},
        {"StartUp to a viewer", {kRoot, kBasic, 0x00}, chip::Access::Privilege::kView, {}, 1},
    };
    on_device([&] {
        chip::app::InitEventLogging(nullptr);
        // A fabric-1 access-control event and a plain Basic StartUp, so every case has one event
        // of each kind to find.
        Log(kRoot, kAccessControl, 0x00, PriorityLevel::Info, 0, 1);
        Log(kRoot, kBasic, 0x00, PriorityLevel::Critical, 1);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            // The reader's privilege and fabric 1 are set per case, so the fabric-scoped event is
            // withheld only by privilege, not by fabric.
            client.context.privilege = c.privilege;
            client.context.subject.fabricIndex = 1;
            const auto events = ReadEvents(client, EventReadRequest({c.path}));
            ASSERT_EQ(events.size(), c.status ? 1u : c.events);
            if(c.status) {
                EXPECT_EQ(events[0].status, c.status);
                // The status report echoes the requested endpoint and event; every case with a
                // status names both, so dereferencing them is sound.
                EXPECT_EQ(events[0].endpoint, *c.path.endpoint);
                EXPECT_EQ(events[0].event, *c.path.event);
            }
        }
    });
}

TEST(ImEvents, AFabricScopedEventIsReadOnItsOwnFabricOnly) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        const EventNumber own = Log(kRoot, kAccessControl, 0x00, PriorityLevel::Info, 0, 1);
        // The fabric-2 event is never expected by any reader here, so its number is not kept.
        Log(kRoot, kAccessControl, 0x00, PriorityLevel::Info, 0, 2);
        const EventNumber plain = Log(kRoot, kBasic, 0x00, PriorityLevel::Critical);
        struct Case {
            const char* name;
            chip::FabricIndex reader;
            std::vector<uint64_t> numbers;
        };
        // A PASE reader has fabric index 0 and sees only the event that is not fabric-scoped.
        for(const Case& c : {Case{"fabric 1", 1, {own, plain}}, Case{"no fabric (PASE)", 0, {plain}}}) {
            SCOPED_TRACE(c.name);
            Client client;
            client.context.subject.fabricIndex = c.reader;
            // Fabric-filtered or not: another fabric's events stay out.
            for(bool filtered : {true, false}) {
                // The same wildcard read built by hand with tag 3 set either way, showing fabric
                // filtering does not decide whether another fabric's events appear.
                const Bytes request = Message([&](TLVWriter& w) {
                    PutEventPaths(w, 1, {{}});
                    w.PutBoolean(ContextTag(3), filtered);
                });
                EXPECT_EQ(Numbers(ReadEvents(client, request)), c.numbers);
            }
        }
    });
}

// A read of one attribute (Basic Information's VendorID) ahead of every event.
Bytes AttributeThenEveryEvent() {
    // One attribute path at tag 0 (endpoint 0, Basic, attribute 2) before the wildcard event path,
    // so the first chunk spends room on an attribute report before any event.
    return Message([](TLVWriter& w) {
        Container(w, ContextTag(0), chip::TLV::kTLVType_Array, [&] {
            Container(w, AnonymousTag(), chip::TLV::kTLVType_List, [&] {
                w.Put(ContextTag(2), kRoot);
                w.Put(ContextTag(3), kBasic);
                w.Put(ContextTag(4), uint32_t{0x0002});
            });
        });
        PutEventPaths(w, 1, {{}});
    });
}

TEST(ImEvents, ManyEventsComeInChunksEachOnce) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        std::vector<uint64_t> logged;
        // Values from 0xFFFFFFFF upward: all but the first exceed 32 bits, so each event's data
        // takes an eight-byte integer and the events are larger.
        for(int i = 0; i < 20; i++) logged.push_back(Log(kRoot, kBasic, 0x02, PriorityLevel::Info, 0xFFFFFFFFull + i));
        Client client;
        // With 250 bytes per message the 20 events cannot fit in two chunks; more than two are
        // expected, and the numbers must come back in log order with none repeated or lost.
        client.context.maxPayload = 250;
        size_t chunks = 0;
        const Bytes request = AttributeThenEveryEvent();
        EXPECT_EQ(Numbers(ReadEvents(client, request, &chunks)), logged);
        EXPECT_GT(chunks, 2u);
    });
}

// Whatever room a chunk has, an event that fills it to the last byte still
// leaves room to close the chunk.
TEST(ImEvents, EveryChunkSizeCarriesEveryEventOnce) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        std::vector<uint64_t> logged;
        for(int i = 0; i < 6; i++) logged.push_back(Log(kRoot, kBasic, 0x02, PriorityLevel::Info, 0xFFFFFFFFull + i));
        const Bytes request = AttributeThenEveryEvent();
        // Every payload size from 120 to 320 bytes is tried, 201 in all, so every point at which
        // an event can fall against a chunk's end is met at least once.
        for(uint16_t room = 120; room <= 320; room++) {
            SCOPED_TRACE(room);
            Client client;
            client.context.maxPayload = room;
            ASSERT_EQ(Numbers(ReadEvents(client, request)), logged);
        }
    });
}

TEST(ImEvents, TheLogGivesUpItsLowestPriorityFirst) {
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        const EventNumber critical = Log(kRoot, kBasic, 0x00, PriorityLevel::Critical);
        const EventNumber debug = Log(kRoot, kBasic, 0x02, PriorityLevel::Debug);
        std::vector<uint64_t> infos;
        // 42 events are logged in all; only 32 come back: the Critical one and the 31 latest Info
        // events, so the Debug event and the nine oldest Info events are dropped.
        for(int i = 0; i < 40; i++) infos.push_back(Log(kRoot, kBasic, 0x02, PriorityLevel::Info));
        Client client;
        const auto numbers = Numbers(ReadEvents(client, EventReadRequest({{}})));
        ASSERT_FALSE(numbers.empty());
        EXPECT_EQ(numbers.front(), critical);
        EXPECT_EQ(std::count(numbers.begin(), numbers.end(), debug), 0);
        // The last logged Info event must survive, so it is the oldest Info events that are
        // dropped, not the newest.
        EXPECT_EQ(numbers.back(), infos.back());
        EXPECT_EQ(numbers.size(), 32u);
    });
}

// Memory storage whose writes can be made to fail, to test how logging reacts when the
// event-number epoch cannot be stored.
struct FailingStorage : fw_test::MemoryStorage {
    bool failWrites = false;
    CHIP_ERROR SyncSetKeyValue(const char* key, const void* value, uint16_t size) override {
        if(failWrites) return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        return MemoryStorage::SyncSetKeyValue(key, value, size);
    }
};

TEST(ImEvents, NumbersGoOnAboveTheStoredEpochAfterARestart) {
    on_device([] {
        FailingStorage storage;
        chip::app::InitEventLogging(&storage);
        // Numbers start at 0 with fresh storage, and the stored epoch is written when logging
        // starts or the first event is logged.
        EXPECT_EQ(Log(kRoot, kBasic, 0x00, PriorityLevel::Critical), 0u);
        EXPECT_EQ(Log(kRoot, kBasic, 0x00, PriorityLevel::Critical), 1u);
        ASSERT_EQ(storage.values.count("g/im/ec"), 1u);
        // The eight stored bytes read little-endian are 0x10000: the next number after a restart,
        // as the check below confirms.
        EXPECT_EQ(storage.values["g/im/ec"], (Bytes{0x00, 0x00, 0x01, 0, 0, 0, 0, 0}));
        // A restart: the log is empty, numbering goes on past everything handed out.
        chip::app::InitEventLogging(&storage);
        Client client;
        EXPECT_TRUE(Numbers(ReadEvents(client, EventReadRequest({{}}))).empty());
        EXPECT_EQ(Log(kRoot, kBasic, 0x00, PriorityLevel::Critical), 0x10000u);
        // Taking numbers from 0x10000 stores the next epoch, 0x20000, before any of them can be
        // handed out twice.
        EXPECT_EQ(storage.values["g/im/ec"], (Bytes{0x00, 0x00, 0x02, 0, 0, 0, 0, 0}));
        // An epoch that cannot be stored: no number is handed out twice.
        storage.failWrites = true;
        // With writes failing, a restart cannot store its epoch, so LogEvent refuses with the
        // storage error rather than hand out a number.
        chip::app::InitEventLogging(&storage);
        chip::app::EventNumber number = 0;
        chip::app::EventOptions options;
        EXPECT_EQ(chip::app::LogEvent(options, [](TLVWriter&) { return CHIP_NO_ERROR; }, number),
            CHIP_ERROR_PERSISTED_STORAGE_FAILED);
        // Fields too big for one event are refused.
        storage.failWrites = false;
        // 200 bytes of data do not fit one event's buffer, so LogEvent returns
        // CHIP_ERROR_BUFFER_TOO_SMALL after storage works again.
        const std::array<uint8_t, 200> big{};
        EXPECT_EQ(chip::app::LogEvent(options,
                      [&](TLVWriter& w) { return w.PutBytes(ContextTag(0), big.data(), static_cast<uint32_t>(big.size())); },
                      number),
            CHIP_ERROR_BUFFER_TOO_SMALL);
    });
}

TEST(ImEvents, WiFiDiagnosticsReportsWhatThePlatformTellsOfTheStation) {
    namespace WiFi = chip::app::Clusters::WiFiNetworkDiagnostics;
    on_device([] {
        chip::app::InitEventLogging(nullptr);
        // Six hook calls give five events: the third call repeats the previous status, so it logs
        // nothing.
        WiFi::OnConnectionStatusChanged(WiFi::ConnectionStatusEnum::kConnected);
        WiFi::OnConnectionStatusChanged(WiFi::ConnectionStatusEnum::kNotConnected);
        WiFi::OnConnectionStatusChanged(WiFi::ConnectionStatusEnum::kNotConnected); // no change: no event
        WiFi::OnDisconnectionDetected(8);
        WiFi::OnAssociationFailureDetected(WiFi::AssociationFailureCauseEnum::kSsidNotFound, 17);
        WiFi::OnConnectionStatusChanged(WiFi::ConnectionStatusEnum::kConnected);
        Client client;
        const auto events = ReadEvents(client, EventReadRequest({{kRoot, 0x0036, {}}}));
        ASSERT_EQ(events.size(), 5u);
        // events[1] is the change to NotConnected, encoded as 1 at data member 0; the later change
        // back to Connected carries 0.
        EXPECT_EQ(events[1].event, 2u);
        EXPECT_EQ(events[1].fields.at(0), 1u);
        EXPECT_EQ(events[2].event, 0u);
        EXPECT_EQ(events[2].fields.at(0), 8u);
        // The association failure carries its cause at member 0 (kSsidNotFound, encoded 3) and the
        // status 17 at member 1.
        EXPECT_EQ(events[3].event, 1u);
        EXPECT_EQ(events[3].fields.at(0), 3u);
        EXPECT_EQ(events[3].fields.at(1), 17u);
        EXPECT_EQ(events[4].event, 2u);
        EXPECT_EQ(events[4].fields.at(0), 0u);
        // Every Wi-Fi diagnostics event here is logged with priority 1, the Info level.
        for(const EventReport& e : events) EXPECT_EQ(e.priority, 1u);
    });
}

// The ACL of fabric 1 as an administrator of it writes it.
namespace acl {

// The node id of fabric 1's administrator, both in the starting ACL and as the CASE subject that
// writes it.
constexpr chip::NodeId kAdmin = 0x1111;

// Writes one ACL entry structure: privilege at 1, auth mode at 2, subjects at 3, and at 4 either
// null or one target (cluster 0x0006, endpoint 1, null device type).
void PutEntry(TLVWriter& w, uint8_t privilege, uint8_t authMode, std::vector<uint64_t> subjects, bool target = false) {
    Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
        w.Put(ContextTag(1), privilege);
        w.Put(ContextTag(2), authMode);
        Container(w, ContextTag(3), chip::TLV::kTLVType_Array, [&] {
            for(uint64_t s : subjects) w.Put(AnonymousTag(), s);
        });
        if(target) {
            Container(w, ContextTag(4), chip::TLV::kTLVType_Array, [&] {
                Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
                    w.Put(ContextTag(0), uint32_t{0x0006});
                    w.Put(ContextTag(1), uint16_t{1});
                    w.PutNull(ContextTag(2));
                });
            });
        } else {
            w.PutNull(ContextTag(4));
        }
        // Fabric index 3 is written on purpose; the written entry must end up on the writer's
        // fabric, as the event checks of fabric 1 show.
        w.Put(ContextTag(0xFE), uint8_t{3}); // the writer's fabric counts, not this
    });
}

struct Entry {
    uint8_t privilege;
    uint8_t authMode;
    std::vector<uint64_t> subjects;
    bool target = false;
};

// Replaces attribute 0 of access control with the whole list of entries.
Bytes WriteAcl(const std::vector<Entry>& entries) {
    return WriteRequest(kRoot, kAccessControl, 0x0000, [&](TLVWriter& w) {
        Container(w, ContextTag(2), chip::TLV::kTLVType_Array, [&] {
            for(const Entry& e : entries) PutEntry(w, e.privilege, e.authMode, e.subjects, e.target);
        });
    });
}

// Writes a single entry rather than a list: the attribute path ends with a null member 5, which
// this test expects to append the entry to fabric 1's list.
Bytes AppendAcl(const Entry& e) {
    return Message([&](TLVWriter& w) {
        w.PutBoolean(ContextTag(0), false);
        Container(w, ContextTag(2), chip::TLV::kTLVType_Array, [&] {
            Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure, [&] {
                Container(w, ContextTag(1), chip::TLV::kTLVType_List, [&] {
                    w.Put(ContextTag(2), kRoot);
                    w.Put(ContextTag(3), kAccessControl);
                    w.Put(ContextTag(4), uint32_t{0});
                    w.PutNull(ContextTag(5));
                });
                // The element as DataIB's data.
                TLVWriter& inner = w;
                TLVType outer;
                inner.StartContainer(ContextTag(2), chip::TLV::kTLVType_Structure, outer);
                inner.Put(ContextTag(1), e.privilege);
                inner.Put(ContextTag(2), e.authMode);
                Container(inner, ContextTag(3), chip::TLV::kTLVType_Array, [&] {
                    for(uint64_t s : e.subjects) inner.Put(AnonymousTag(), s);
                });
                inner.PutNull(ContextTag(4));
                inner.EndContainer(outer);
            });
        });
    });
}

// Privilege 5 with auth mode 2 for kAdmin, the same entry the test creates through CreateEntry
// before each write.
const Entry kAdminEntry{5, 2, {kAdmin}};

} // namespace acl

TEST(ImAccessControlWrite, TheAclIsWrittenWholeOrByAppendAndEachChangeIsAnEvent) {
    using acl::Entry;
    // One write per case; entries is fabric 1's entry count after it, and changes are the
    // ChangeType values of the resulting events, 99 where an event lacks one.
    struct Case {
        const char* name;
        std::function<Bytes()> request;
        bool caseAdmin;        // the writer is fabric 1's CASE administrator (else PASE, no fabric)
        uint8_t status;
        size_t entries;        // the fabric's entries afterwards
        std::vector<uint64_t> changes; // the events' ChangeType, in order
    };
    // Writing the existing admin entry again with one new entry gives one Added event only;
    // rewriting the one entry gives Changed (0) and an empty list gives Removed (2).
    const std::vector<Case> cases = {
        {"the same entry and one more", [] { return acl::WriteAcl({acl::kAdminEntry, {3, 2, {0x2222}, true}}); }, true, 0x00,
         2, {1}},
        {"one entry appended", [] { return acl::AppendAcl({4, 2, {0x3333}}); }, true, 0x00, 2, {1}},
        {"the admin's privilege changed and a CAT added",
         [] { return acl::WriteAcl({{5, 2, {acl::kAdmin, 0xFFFFFFFD00010001ull}}}); }, true, 0x00, 1, {0}},
        {"an empty list", [] { return acl::WriteAcl({}); }, true, 0x00, 0, {2}},
        {"a PASE entry", [] { return acl::WriteAcl({acl::kAdminEntry, {5, 1, {}}}); }, true, 0x87, 1, {}},
        {"an invalid subject", [] { return acl::WriteAcl({{5, 2, {0}}}); }, true, 0x87, 1, {}},
        {"an unknown privilege", [] { return acl::WriteAcl({{9, 2, {acl::kAdmin}}}); }, true, 0x87, 1, {}},
        {"five entries", [] { return acl::WriteAcl(std::vector<Entry>(5, acl::kAdminEntry)); }, true, 0x89, 1, {}},
        {"five subjects",
         [] { return acl::WriteAcl({{5, 2, {acl::kAdmin, 2, 3, 4, 5}}}); }, true, 0x89, 1, {}},
        {"not a list", [] {
             return WriteRequest(kRoot, kAccessControl, 0x0000, [](TLVWriter& w) { w.Put(ContextTag(2), uint8_t{1}); });
         }, true, 0x8D, 1, {}},
        {"no fabric to write for", [] { return acl::WriteAcl({acl::kAdminEntry}); }, false, 0x7E, 1, {}},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case starts from new storage and an ACL holding only the admin entry on fabric
            // 1, so no case sees another case's entries.
            fw_test::MemoryStorage storage;
            const std::array<chip::FabricIndex, 1> fabrics = {1};
            chip::Access::AccessControl& control = chip::Access::GetAccessControl();
            ASSERT_EQ(control.Init(&storage, fabrics), CHIP_NO_ERROR);
            chip::Access::Entry admin;
            admin.fabricIndex = 1;
            admin.privilege = chip::Access::Privilege::kAdminister;
            admin.subjectCount = 1;
            admin.subjects[0] = acl::kAdmin;
            ASSERT_EQ(control.CreateEntry(admin), CHIP_NO_ERROR);
            // The log is reset before access-control events start, so only this case's write
            // produces events.
            chip::app::InitEventLogging(nullptr);
            chip::app::im::StartAccessControlEvents();
            Client client;
            // Without caseAdmin the client stays a PASE subject with no fabric, and the write is
            // refused.
            if(c.caseAdmin) client.context.subject = {1, chip::Access::AuthMode::kCase, acl::kAdmin};
            EXPECT_EQ(client.write(c.request()), c.status);
            EXPECT_EQ(control.EntryCount(1), c.entries);
            Client reader;
            reader.context.subject.fabricIndex = 1;
            const auto events = ReadEvents(reader, EventReadRequest({{kRoot, kAccessControl, 0x00}}));
            std::vector<uint64_t> changes;
            for(const EventReport& e : events) {
                // Each event must name kAdmin at member 1, carry a null at member 2 and a
                // structure at member 4, and belong to fabric 1 at member 0xFE.
                changes.push_back(e.fields.count(3) ? e.fields.at(3) : 99);
                EXPECT_EQ(e.fields.at(1), acl::kAdmin);    // AdminNodeID
                EXPECT_EQ(e.nulls.count(2), 1u);            // AdminPasscodeID
                EXPECT_EQ(e.structs.count(4), 1u);          // LatestValue
                EXPECT_EQ(e.fields.at(0xFE), 1u);           // the fabric
            }
            EXPECT_EQ(changes, c.changes);
            // Events stop and the ACL shuts down so the next case's Init and CreateEntry start
            // clean.
            chip::app::im::StopAccessControlEvents();
            control.Shutdown();
        }
    });
}

namespace extension {

// An extension's Data: an anonymous list of `elements` profile-tagged bytes
// (or, with `contextTag`, one context-tagged element).
Bytes Data(size_t elements, bool contextTag = false) {
    // An eight-byte zero string per element, tagged fully qualified under profile 0xFFF1 with tag
    // number i, or with context tag 1 when contextTag is set.
    Bytes out(400);
    TLVWriter w;
    w.Init(out.data(), out.size());
    Container(w, AnonymousTag(), chip::TLV::kTLVType_List, [&] {
        for(size_t i = 0; i < elements; i++) {
            const uint8_t value[8] = {};
            w.PutBytes(contextTag ? ContextTag(1) : chip::TLV::ProfileTag(0xFFF1, 1, static_cast<uint32_t>(i)), value, sizeof(value));
        }
    });
    out.resize(w.GetLengthWritten());
    return out;
}

// Replaces attribute 1 of access control with one extension structure per given Data, each holding
// the encoded bytes at context tag 1.
Bytes Write(const std::vector<Bytes>& extensions) {
    return WriteRequest(kRoot, kAccessControl, 0x0001, [&](TLVWriter& w) {
        Container(w, ContextTag(2), chip::TLV::kTLVType_Array, [&] {
            for(const Bytes& d : extensions) {
                Container(w, AnonymousTag(), chip::TLV::kTLVType_Structure,
                    [&] { w.PutBytes(ContextTag(1), d.data(), static_cast<uint32_t>(d.size())); });
            }
        });
    });
}

} // namespace extension

TEST(ImAccessControlWrite, OneExtensionPerFabricAndEachChangeIsAnEvent) {
    struct Case {
        const char* name;
        Bytes request;
        chip::FabricIndex writer;
        uint8_t status;
        std::vector<uint64_t> changes; // AccessControlExtensionChanged's ChangeType, in order
        size_t stored;                 // the writer's fabric's extensions afterwards
    };
    // The cases run in order against one store: "replaced" changes the extension "one" left, and
    // "removed" deletes it, so reordering breaks the expected changes.
    const std::vector<Case> cases = {
        {"one", extension::Write({extension::Data(1)}), 1, 0x00, {1}, 1},
        {"replaced", extension::Write({extension::Data(2)}), 1, 0x00, {0}, 1},
        {"removed", extension::Write({}), 1, 0x00, {2}, 0},
        {"two", extension::Write({extension::Data(1), extension::Data(1)}), 1, 0x89, {}, 0},
        {"data longer than 128 bytes", extension::Write({extension::Data(12)}), 1, 0x87, {}, 0},
        {"data that is not fully qualified", extension::Write({extension::Data(1, true)}), 1, 0x87, {}, 0},
        {"no fabric to write for", extension::Write({extension::Data(1)}), 0, 0x7E, {}, 0},
        {"another fabric's", extension::Write({extension::Data(3)}), 2, 0x00, {}, 0},
    };
    on_device([&] {
        fw_test::MemoryStorage storage;
        // The store is set up once outside the loop, so extension state carries from case to case
        // while the event log is reset per case.
        chip::app::im::InitAccessControlExtensions(&storage, nullptr);
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            chip::app::InitEventLogging(nullptr);
            Client client;
            client.context.subject.fabricIndex = c.writer;
            EXPECT_EQ(client.write(c.request), c.status);
            Client reader;
            reader.context.subject.fabricIndex = 1;
            std::vector<uint64_t> changes;
            for(const EventReport& e : ReadEvents(reader, EventReadRequest({{kRoot, kAccessControl, 0x01}}))) {
                changes.push_back(e.fields.at(3));
                EXPECT_EQ(e.structs.count(4), 1u);
                EXPECT_EQ(e.fields.at(0xFE), 1u);
            }
            EXPECT_EQ(changes, c.changes);
            // Read back fabric-filtered: the reader's own only.
            const Report r = reader.read_one(kRoot, kAccessControl, 0x0001);
            EXPECT_EQ(r.value.count, c.stored);
        }
        // Kept per fabric: fabric 2's is there, and goes with its fabric.
        EXPECT_EQ(storage.values.count("f/2/ac/1/0"), 1u);
        chip::app::im::OnAccessControlFabricRemoved(2);
        EXPECT_EQ(storage.values.count("f/2/ac/1/0"), 0u);
        // Detaches the extensions from the local storage before it goes out of scope.
        chip::app::im::InitAccessControlExtensions(nullptr, nullptr);
    });
}

TEST(ImAccessControlWrite, AnOperatorMayNotWriteIt) {
    on_device([] {
        Client client;
        client.context.privilege = chip::Access::Privilege::kOperate;
        client.context.subject.fabricIndex = 1;
        // Operate privilege on fabric 1 is not enough to write the ACL; the write gets the same
        // status as the fabric-less writer.
        EXPECT_EQ(client.write(acl::WriteAcl({acl::kAdminEntry})), 0x7E);
    });
}

// Over PASE: the engine reports events to its subscriptions.
std::optional<std::vector<EventReport>> events_at(PaseEnv& env, size_t index) {
    // Reports are those the device pushed after the subscription was set up; an index not yet
    // reached gives nullopt rather than an empty list.
    const auto& reports = env.initiator.Reports();
    if(index >= reports.size()) return std::nullopt;
    return ParseEvents(reports[index].payload);
}

// The device's reports from now on each taken with a success status.
void answer_reports(PaseEnv& env) {
    // Replies expect a further message only when the report says more chunks follow; a payload
    // that is not a ReportData gets no reply.
    env.initiator.AcceptReports([](const matter_test::MatterInitiator::Response& r)
                                    -> std::optional<matter_test::MatterInitiator::Reply> {
        const auto report = ParseReportData(r.payload);
        if(!report) return std::nullopt;
        matter_test::MatterInitiator::Reply reply;
        reply.msgType = static_cast<uint8_t>(MsgType::StatusResponse);
        reply.payload = StatusResponse(0);
        reply.expectResponse = report->more;
        return reply;
    });
}

// Logs an Info event with the stack lock held, since the stack runs the log while the test thread
// calls in.
void log_locked(uint32_t cluster, uint32_t event) {
    matter_test::StackLock lock;
    Log(kRoot, cluster, event, PriorityLevel::Info);
}

TEST(ImEventSubscriptions, ThePrimingReportCarriesTheLogAndLaterEventsFollow) {
    struct Case {
        const char* name;
        bool urgent;
        // afterMs and byMs bound the time from logging the second Basic event to the report that
        // carries it.
        uint32_t afterMs; // the earliest the report with the new event may come, after it was logged
        uint32_t byMs;    // and the latest
    };
    constexpr uint16_t kMin = 2;
    constexpr uint16_t kMax = 20;
    // An urgent event waits only for the 2 s min interval, within 300 ms either way; otherwise it
    // waits for the next report at the 20 s max interval.
    const std::vector<Case> cases = {
        {"urgent: after the min interval", true, kMin * 1000 - 300, kMin * 1000 + 300},
        {"not urgent: with the next report, at the max interval", false, (kMax - 1) * 1000, kMax * 1000 + 300},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store is erased so each case starts with no leftover session or subscription state.
        matter_test::erase_store();
        with_pase_session([&](PaseEnv& env) {
            // The StartUp event is logged before subscribing, so the priming report must include
            // it.
            log_locked(kBasic, 0x00);
            answer_reports(env);
            Responses responses;
            ASSERT_EQ(env.initiator.SendRequest(MsgType::SubscribeRequest,
                          EventSubscribeRequest({{kRoot, kBasic, {}, c.urgent}}, kMin, kMax), responses,
                          [](const matter_test::MatterInitiator::Response& r)
                              -> std::optional<matter_test::MatterInitiator::Reply> {
                              // The priming ReportData is acknowledged expecting a further reply,
                              // which draws the SubscribeResponse; the two make up responses.
                              if(!r.header.HasMessageType(MsgType::ReportData)) return std::nullopt;
                              matter_test::MatterInitiator::Reply reply;
                              reply.msgType = static_cast<uint8_t>(MsgType::StatusResponse);
                              reply.payload = StatusResponse(0);
                              reply.expectResponse = true;
                              return reply;
                          }),
                CHIP_NO_ERROR);
            ASSERT_EQ(responses.size(), 2u);
            // The priming report: StartUp, not BootReason (another cluster).
            const auto priming = ParseEvents(responses[0].payload);
            ASSERT_EQ(priming.size(), 1u);
            EXPECT_EQ(priming[0].cluster, kBasic);
            // The monotonic time, read under the stack lock, just before the new events are
            // logged, is what the report times are measured from.
            const uint64_t loggedAt = [] {
                matter_test::StackLock lock;
                return static_cast<uint64_t>(chip::System::SystemClock().GetMonotonicTimestamp().count());
            }();
            // General Diagnostics is not subscribed, so its event neither appears nor makes the
            // report come early.
            log_locked(kGeneralDiagnostics, 0x03); // not covered: nothing hurries
            log_locked(kBasic, 0x02);
            ASSERT_TRUE(matter_test::run_loop_until([&] { return !env.initiator.Reports().empty(); }, 30000));
            const auto report = events_at(env, 0);
            ASSERT_TRUE(report);
            ASSERT_EQ(report->size(), 1u);
            EXPECT_EQ((*report)[0].event, 0x02u);
            // The reported event is numbered above the priming one, as it was logged after it.
            EXPECT_GT((*report)[0].number, priming[0].number);
            const uint64_t at = env.initiator.Reports()[0].timeMs;
            EXPECT_GE(at - loggedAt, c.afterMs);
            EXPECT_LE(at - loggedAt, c.byMs);
            // Reported once: the next keep-alive carries no event.
            ASSERT_TRUE(matter_test::run_loop_until([&] { return env.initiator.Reports().size() >= 2; }, 30000));
            EXPECT_TRUE(events_at(env, 1)->empty());
        });
    }
}

} // namespace
