// The interaction model on the device's data model, message by message:
// read statuses and values, wildcard and chunked reads, data versions and
// their filters, invoke statuses, writes, timed interactions and requests
// that make no sense.

#include "im_device.h"

#include <app/clusters/CommissioningWindowStatus.h>
#include <app/util/attribute-storage.h>
#include <platform/DiagnosticDataProvider.h>
#include <system/SystemClock.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

namespace {

using namespace im_test;
using chip::TLV::ContextTag;
using chip::TLV::TLVWriter;

// Endpoint numbers and cluster ids shared by every test in this file. Paths in the tables below
// are built from them.
constexpr uint16_t kRoot = 0;
constexpr uint16_t kPlug = 1;
constexpr uint32_t kOnOff = 0x0006;
constexpr uint32_t kBasic = 0x0028;
constexpr uint32_t kDescriptor = 0x001D;
constexpr uint32_t kIdentify = 0x0003;
constexpr uint32_t kAdminCommissioning = 0x003C;
constexpr uint32_t kTimeSynchronization = 0x0038;

// One read expectation. The test dereferences every part of the path, so each case must give
// endpoint, cluster and attribute. A set status means the read must fail with it. The check runs
// only when the read returned a value.
struct ReadCase {
    const char* name;
    Path path;
    std::optional<uint8_t> status; // none: a value
    std::function<void(const Value&)> check;
};

TEST(ImRead, StatusesAndValuesOfNamedAttributes) {
    const std::vector<ReadCase> cases = {
        {"VendorID", {kRoot, kBasic, 0x0002}, {}, [](const Value& v) { EXPECT_EQ(v.u, 0xFFF1u); }},
        {"ProductID", {kRoot, kBasic, 0x0004}, {}, [](const Value& v) { EXPECT_EQ(v.u, 0x8001u); }},
        {"VendorName", {kRoot, kBasic, 0x0001}, {}, [](const Value& v) {
             EXPECT_EQ(v.type, chip::TLV::kTLVType_UTF8String);
             EXPECT_FALSE(v.text.empty());
         }},
        {"SpecificationVersion", {kRoot, kBasic, 0x0015}, {}, [](const Value& v) { EXPECT_EQ(v.u, 0x01040000u); }},
        {"CapabilityMinima", {kRoot, kBasic, 0x0013}, {}, [](const Value& v) { EXPECT_EQ(v.elements, (std::vector<uint64_t>{3, 3})); }},
        {"Basic ClusterRevision", {kRoot, kBasic, 0xFFFD}, {}, [](const Value& v) { EXPECT_EQ(v.u, 3u); }},
        {"OnOff after start", {kPlug, kOnOff, 0x0000}, {}, [](const Value& v) {
             EXPECT_EQ(v.type, chip::TLV::kTLVType_Boolean);
             EXPECT_FALSE(v.b);
         }},
        {"StartUpOnOff (nothing provides it)", {kPlug, kOnOff, 0x4003}, 0x01, {}},
        {"On/Off accepted commands", {kPlug, kOnOff, 0xFFF9}, {}, [](const Value& v) {
             EXPECT_EQ(v.elements, (std::vector<uint64_t>{0x00, 0x01, 0x02, 0x40, 0x41, 0x42}));
         }},
        {"On/Off generated commands", {kPlug, kOnOff, 0xFFF8}, {}, [](const Value& v) { EXPECT_EQ(v.count, 0u); }},
        {"On/Off attribute list", {kPlug, kOnOff, 0xFFFB}, {}, [](const Value& v) {
             EXPECT_EQ(v.elements, (std::vector<uint64_t>{0x0000, 0x4000, 0x4001, 0x4002, 0x4003, 0xFFF8, 0xFFF9, 0xFFFB,
                                       0xFFFC, 0xFFFD}));
         }},
        {"root device types", {kRoot, kDescriptor, 0x0000}, {}, [](const Value& v) { EXPECT_EQ(v.count, 1u); }},
        {"plug server list", {kPlug, kDescriptor, 0x0001}, {}, [](const Value& v) {
             EXPECT_EQ(v.elements, (std::vector<uint64_t>{0x0003, 0x0004, 0x0006, 0x001D, 0x0062}));
         }},
        {"root client list", {kRoot, kDescriptor, 0x0002}, {}, [](const Value& v) { EXPECT_EQ(v.elements, (std::vector<uint64_t>{0x0029})); }},
        {"root parts", {kRoot, kDescriptor, 0x0003}, {}, [](const Value& v) { EXPECT_EQ(v.elements, (std::vector<uint64_t>{1})); }},
        {"plug parts", {kPlug, kDescriptor, 0x0003}, {}, [](const Value& v) { EXPECT_EQ(v.count, 0u); }},
        {"no such endpoint", {7, kOnOff, 0x0000}, 0x7F, {}},
        {"no such cluster on the endpoint", {kRoot, kOnOff, 0x0000}, 0xC3, {}},
        {"no such attribute", {kPlug, kOnOff, 0x1234}, 0x86, {}},
    };
    // A fresh Client per case keeps the session or exchange state of one read from affecting the
    // next.
    on_device([&] {
        for(const ReadCase& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            const Report r = client.read_one(*c.path.endpoint, *c.path.cluster, *c.path.attribute);
            // The report must echo the concrete path that was asked for. This holds for status
            // reports as well as values.
            EXPECT_EQ(std::tie(r.endpoint, r.cluster, r.attribute), std::tie(*c.path.endpoint, *c.path.cluster, *c.path.attribute));
            EXPECT_EQ(r.status, c.status);
            if(c.check && !r.status) c.check(r.value);
        }
    });
}

// What a wildcard over endpoint 0 must report: every attribute of every
// server cluster there, the global lists included, each once, in order.
std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> root_attributes() {
    // Builds the expected order from the data model itself: endpoint 0's server clusters by index,
    // then each cluster's attributes by index. A change to the root's clusters changes the
    // expectation along with the device.
    std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> out;
    for(size_t c = 0; c < chip::app::im::ServerClusterCount(kRoot); c++) {
        const EmberAfCluster& cluster = *chip::app::im::ServerClusterAt(kRoot, c);
        for(size_t a = 0; a < chip::app::im::AttributeCount(cluster); a++)
            out.emplace_back(kRoot, cluster.clusterId, chip::app::im::AttributeAt(cluster, a));
    }
    return out;
}

TEST(ImRead, WildcardOverTheRootComesInChunksAndCoversEveryAttribute) {
    // Both payload limits must split the root wildcard into more than one ReportData. The smaller
    // limit forces more chunk boundaries, so any attribute lost or repeated at a boundary is more
    // likely to show.
    for(size_t maxPayload : {size_t{1200}, size_t{400}}) {
        SCOPED_TRACE(maxPayload);
        on_device([&] {
            Client client;
            client.context.maxPayload = maxPayload;
            size_t chunks = 0;
            // The Client caps each ReportData at maxPayload. The chunk count it fills in must
            // exceed one for the chunking check to mean anything.
            const ReportData r = client.read({{kRoot, {}, {}}}, {}, &chunks);
            EXPECT_GT(chunks, 1u);
            std::vector<std::tuple<uint16_t, uint32_t, uint32_t>> got;
            for(const Report& report : r.reports) got.emplace_back(report.endpoint, report.cluster, report.attribute);
            // The attributes joined from all chunks must equal the data model's list exactly:
            // nothing skipped or repeated across a cut, and nothing out of order.
            EXPECT_EQ(got, root_attributes());
            // After the last chunk, the engine's interaction must have ended.
            EXPECT_FALSE(client.interaction.IsActive());
        });
    }
}

TEST(ImRead, SeveralPathsInOneRequestAnswerInTheirOrder) {
    on_device([] {
        Client client;
        // Four paths are sent. The wildcard on endpoint 9, which does not exist, reports nothing.
        // The endpoint wildcard over On/Off's ClusterRevision yields only the plug, the one
        // endpoint serving On/Off. So there are three reports, in request order.
        const ReportData r = client.read({{kPlug, kOnOff, 0x0000}, {9, {}, {}}, {{}, kOnOff, 0xFFFD}, {kRoot, kBasic, 0x0002}});
        ASSERT_EQ(r.reports.size(), 3u); // the wildcard on a missing endpoint reports nothing
        EXPECT_EQ(r.reports[0].attribute, 0x0000u);
        EXPECT_EQ(std::tie(r.reports[1].endpoint, r.reports[1].attribute), std::make_tuple(kPlug, 0xFFFDu));
        EXPECT_EQ(r.reports[1].value.u, 6u);
        EXPECT_EQ(r.reports[2].value.u, 0xFFF1u);
    });
}

TEST(ImRead, ClientEndsAChunkedReadWithAFailure) {
    on_device([] {
        Client client;
        client.context.maxPayload = 400;
        // At 400 bytes the root wildcard needs several chunks, so after the first one the exchange
        // stays open, waiting for the client's status.
        auto out = client.send(MsgType::ReadRequest, ReadRequest({{kRoot, {}, {}}}));
        ASSERT_TRUE(client.open);
        // Answering a chunk with a failure instead of success ends the read. No further chunk is
        // sent, the exchange closes, and the interaction is no longer active.
        out = client.send(MsgType::StatusResponse, StatusResponse(0x01));
        EXPECT_TRUE(out.empty());
        EXPECT_FALSE(client.open);
        EXPECT_FALSE(client.interaction.IsActive());
    });
}

TEST(ImRead, EventPathsAreAnsweredWithNoEvents) {
    on_device([] {
        Client client;
        // A request with no paths at all gets a report with no attribute reports.
        const ReportData r = client.read({}, {}, nullptr);
        EXPECT_FALSE(r.hasReports);
        // The third argument adds event paths to the attribute path. The answer has the attribute
        // and no events, and its suppress flag is set, so no status is expected back.
        const auto out = client.answer(MsgType::ReadRequest, ReadRequest({{kPlug, kOnOff, 0}}, {}, 2), MsgType::ReportData);
        ASSERT_TRUE(out);
        const auto report = ParseReportData(*out);
        ASSERT_TRUE(report);
        EXPECT_FALSE(report->hasEvents);
        EXPECT_EQ(report->reports.size(), 1u);
        EXPECT_TRUE(report->suppress);
    });
}

TEST(ImRead, DataVersionFiltersLeaveOutClustersThatDidNotChange) {
    on_device([] {
        Client client;
        // The version of a read attribute is the data version of its cluster, which the filters
        // below are built from.
        const Report first = client.read_one(kPlug, kOnOff, 0x0000);
        const std::vector<Path> wholeCluster = {{kPlug, kOnOff, {}}};
        // A filter naming the cluster at its current version drops it entirely, for the
        // whole-cluster path and for a single attribute alike.
        EXPECT_TRUE(client.read(wholeCluster, {{kPlug, kOnOff, first.version}}).reports.empty());
        EXPECT_TRUE(client.read({{kPlug, kOnOff, 0x0000}}, {{kPlug, kOnOff, first.version}}).reports.empty());
        // Another cluster's filter, or a stale version, leaves the cluster in.
        EXPECT_EQ(client.read({{kPlug, kOnOff, 0x0000}}, {{kPlug, kIdentify, first.version}}).reports.size(), 1u);
        EXPECT_EQ(client.read({{kPlug, kOnOff, 0x0000}}, {{kPlug, kOnOff, first.version - 1}}).reports.size(), 1u);
        // Every attribute of a cluster carries the cluster's version.
        for(const Report& r : client.read(wholeCluster).reports) {
            // Status reports carry no data version, so only value reports are compared.
            if(!r.status) {
                EXPECT_EQ(r.version, first.version);
            }
        }
    });
}

// When fields is left empty, the request carries no command fields. Otherwise the writer fills
// them.
struct InvokeCase {
    const char* name;
    uint16_t endpoint;
    uint32_t cluster;
    uint32_t command;
    uint8_t status;
    std::function<void(TLVWriter&)> fields = {};
};

TEST(ImInvoke, StatusesInTheOrderTheChecksRun) {
    // The case names say what each request gets wrong. Each case passes the checks that an earlier
    // case fails (the endpoint exists, the command is accepted), so the expected statuses follow
    // the order in which the engine checks.
    const std::vector<InvokeCase> cases = {
        {"not in the accepted list (OpenBasicCommissioningWindow)", kRoot, kAdminCommissioning, 0x01, 0x81},
        {"no such endpoint", 0x22, kOnOff, 0x00, 0x7F},
        {"no such cluster on the endpoint", kPlug, 0x0101, 0x00, 0xC3},
        {"no such command", kPlug, kOnOff, 0x05, 0x81},
        {"needs a timed invoke", kRoot, kAdminCommissioning, 0x00, 0xC6},
        {"fields that do not decode", kPlug, kOnOff, 0x02, 0x85,
         [](TLVWriter& w) { w.Put(ContextTag(1), uint8_t{1}); }},
        {"Identify without its time", kPlug, kIdentify, 0x00, 0x85,
         [](TLVWriter& w) { w.Put(ContextTag(1), uint8_t{1}); }},
        {"a handler of the dispatcher that is not served", kRoot, 0x0034, 0x00, 0x01},
        {"a handler the stack registers", kRoot, 0x0030, 0x00, 0x01},
        {"Identify", kPlug, kIdentify, 0x00, 0x00,
         [](TLVWriter& w) {
             // The command fields sit under context tag 1 as a structure. In "fields that do not
             // decode", tag 1 holds a plain integer instead, which is refused with 0x85.
             chip::TLV::TLVType outer;
             w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
             w.Put(ContextTag(0), uint16_t{5});
             w.EndContainer(outer);
         }},
        {"On", kPlug, kOnOff, 0x01, 0x00},
    };
    on_device([&] {
        for(const InvokeCase& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            EXPECT_EQ(client.invoke(InvokeRequest(c.endpoint, c.cluster, c.command, false, c.fields)), c.status);
            // Whatever status the invoke gets, the exchange must be closed afterwards.
            EXPECT_FALSE(client.open);
        }
    });
}

TEST(ImInvoke, OffOnToggleChangeTheAttributeAndItsDataVersion) {
    struct Step {
        uint32_t command;
        bool on;
        uint32_t bump;
    };
    // Trace, starting from off: Off leaves it off (+0), On turns it on (+1), On again changes
    // nothing (+0), Toggle gives off (+1), Toggle gives on (+1), Off gives off (+1). The data
    // version moves only when the value actually changes.
    const Step steps[] = {{0x00, false, 0}, {0x01, true, 1}, {0x01, true, 0}, {0x02, false, 1}, {0x02, true, 1}, {0x00, false, 1}};
    on_device([&] {
        Client client;
        // The baseline version is read once. After that, each step's expectation is relative to
        // the version read in the step before.
        uint32_t version = client.read_one(kPlug, kOnOff, 0x0000).version;
        for(const Step& s : steps) {
            SCOPED_TRACE(s.command);
            EXPECT_EQ(client.invoke(InvokeRequest(kPlug, kOnOff, s.command)), 0x00);
            const Report r = client.read_one(kPlug, kOnOff, 0x0000);
            EXPECT_EQ(r.value.b, s.on);
            EXPECT_EQ(r.version, version + s.bump);
            version = r.version;
        }
    });
}

TEST(ImInvoke, MalformedAndUnsupportedRequestsGetAStatusResponse) {
    struct Case {
        const char* name;
        MsgType type;
        Bytes payload;
        uint8_t status;
    };
    const std::vector<Case> cases = {
        {"garbage", MsgType::InvokeCommandRequest, {0x01, 0x02, 0x03}, 0x80},
        {"a read that is not a structure", MsgType::ReadRequest, {0x04, 0x01}, 0x80},
        {"a subscription shaped like a read", MsgType::SubscribeRequest, ReadRequest({{kPlug, kOnOff, 0}}), 0x80},
        {"an answer's type", MsgType::ReportData, ReadRequest({{kPlug, kOnOff, 0}}), 0x80},
        {"timed flag without a timed request", MsgType::InvokeCommandRequest, InvokeRequest(kPlug, kOnOff, 0x01, true), 0xC9},
        {"a cluster wildcard on a cluster's attribute", MsgType::ReadRequest, ReadRequest({{kPlug, {}, 0x0000}}), 0x80},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            // answer returns nothing unless a StatusResponse comes back. Each malformed or
            // unexpected request must get that StatusResponse, and the exchange must be closed
            // after it.
            const auto out = client.answer(c.type, c.payload, MsgType::StatusResponse);
            ASSERT_TRUE(out);
            EXPECT_EQ(ParseStatusResponse(*out), c.status);
            EXPECT_FALSE(client.open);
        }
    });
}

TEST(ImTimed, TimedInvokeRunsInItsWindowOnly) {
    on_device([] {
        using chip::System::Clock::Timestamp;
        // In time: the timed request is accepted, the command is dispatched
        // (and its missing fields refused).
        Client client;
        // A timed request with a 500 ms window is answered with success and leaves the exchange
        // open for the action that follows.
        auto out = client.answer(MsgType::TimedRequest, TimedRequest(500), MsgType::StatusResponse);
        ASSERT_TRUE(out);
        EXPECT_EQ(ParseStatusResponse(*out), 0x00);
        EXPECT_TRUE(client.open);
        // At 500 the invoke is still inside the window. It reaches dispatch and fails only on its
        // missing fields, with 0x85.
        client.context.now = Timestamp(500);
        EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kAdminCommissioning, 0x00, true)), 0x85);

        // Too late.
        Client late;
        ASSERT_TRUE(late.answer(MsgType::TimedRequest, TimedRequest(500), MsgType::StatusResponse));
        // One millisecond later, at 501, the window has passed and the invoke is refused with
        // 0x94. The deadline is therefore inclusive.
        late.context.now = Timestamp(501);
        out = late.answer(MsgType::InvokeCommandRequest, InvokeRequest(kRoot, kAdminCommissioning, 0x00, true), MsgType::StatusResponse);
        ASSERT_TRUE(out);
        EXPECT_EQ(ParseStatusResponse(*out), 0x94);

        // The action after a timed request must say it is timed.
        Client mismatch;
        ASSERT_TRUE(mismatch.answer(MsgType::TimedRequest, TimedRequest(500), MsgType::StatusResponse));
        // An untimed invoke after a timed request gets 0xC9, the same status as a timed flag sent
        // without a timed request.
        out = mismatch.answer(MsgType::InvokeCommandRequest, InvokeRequest(kPlug, kOnOff, 0x01, false), MsgType::StatusResponse);
        ASSERT_TRUE(out);
        EXPECT_EQ(ParseStatusResponse(*out), 0xC9);
    });
}

TEST(ImWrite, StatusesOfWrites) {
    // Writes the attribute's data under context tag 2, the slot every write case fills, here with
    // a string.
    const auto label = [](const char* text) { return [text](TLVWriter& w) { w.PutString(ContextTag(2), text); }; };
    struct Case {
        const char* name;
        Path path;
        std::function<void(TLVWriter&)> data;
        uint8_t status;
        bool staleVersion = false;
    };
    const std::vector<Case> cases = {
        {"NodeLabel", {kRoot, kBasic, 0x0005}, label("kitchen"), 0x00},
        {"NodeLabel too long", {kRoot, kBasic, 0x0005}, label("a label that is longer than thirty-two bytes"), 0x87},
        {"NodeLabel of the wrong type", {kRoot, kBasic, 0x0005}, [](TLVWriter& w) { w.Put(ContextTag(2), uint8_t{1}); }, 0x87},
        {"NodeLabel on a stale data version", {kRoot, kBasic, 0x0005}, label("x"), 0x92, true},
        {"VendorID is read-only", {kRoot, kBasic, 0x0002}, [](TLVWriter& w) { w.Put(ContextTag(2), uint16_t{1}); }, 0x88},
        {"a global list", {kPlug, kOnOff, 0xFFFB}, [](TLVWriter& w) { w.Put(ContextTag(2), uint16_t{1}); }, 0x88},
        {"OnTime", {kPlug, kOnOff, 0x4001}, [](TLVWriter& w) { w.Put(ContextTag(2), uint16_t{300}); }, 0x00},
        {"OnTime out of range", {kPlug, kOnOff, 0x4001}, [](TLVWriter& w) { w.Put(ContextTag(2), uint32_t{70000}); }, 0x87},
        {"no such attribute", {kPlug, kOnOff, 0x7777}, [](TLVWriter& w) { w.Put(ContextTag(2), uint8_t{1}); }, 0x86},
        {"no such endpoint", {4, kOnOff, 0x4001}, [](TLVWriter& w) { w.Put(ContextTag(2), uint8_t{1}); }, 0x7F},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            std::optional<uint32_t> version;
            // Any attribute of Basic carries the cluster's data version, so one less than
            // ClusterRevision's version never matches, and the write is refused with 0x92. An
            // unset version writes without any check.
            if(c.staleVersion) version = client.read_one(*c.path.endpoint, *c.path.cluster, 0xFFFD).version - 1;
            EXPECT_EQ(client.write(WriteRequest(*c.path.endpoint, *c.path.cluster, *c.path.attribute, c.data, version)), c.status);
        }
        // Only successful writes stick. NodeLabel is "kitchen", because the later label writes
        // were refused. OnTime is 300, because 70000 does not fit in 16 bits and was refused with
        // 0x87.
        Client client;
        EXPECT_EQ(client.read_one(kRoot, kBasic, 0x0005).value.text, "kitchen");
        EXPECT_EQ(client.read_one(kPlug, kOnOff, 0x4001).value.u, 300u);
    });
}

TEST(ImWrite, AWrittenNodeLabelSurvivesARestart) {
    // Erasing the store makes NodeLabel start empty, so the later read of "hall" can only come
    // from this test's write.
    matter_test::erase_store();
    uint32_t version = 0;
    on_device([&] {
        Client client;
        EXPECT_EQ(client.read_one(kRoot, kBasic, 0x0005).value.text, "");
        version = client.read_one(kRoot, kBasic, 0x0005).version;
        // A write carrying the current data version passes that version check, and the version
        // then rises by exactly one.
        EXPECT_EQ(client.write(WriteRequest(kRoot, kBasic, 0x0005, [](TLVWriter& w) { w.PutString(ContextTag(2), "hall"); }, version)), 0x00);
        EXPECT_EQ(client.read_one(kRoot, kBasic, 0x0005).version, version + 1);
    });
    // A second on_device starts the device again. The label read here must come back from storage.
    on_device([] {
        Client client;
        EXPECT_EQ(client.read_one(kRoot, kBasic, 0x0005).value.text, "hall");
    });
}

TEST(ImAccess, ASessionWithoutPrivilegeSeesNothingAndChangesNothing) {
    on_device([] {
        Client client;
        // With no privilege, a concrete read gets 0x7E, while a wildcard read over the plug is
        // simply empty.
        client.context.privilege = std::nullopt;
        EXPECT_EQ(client.read_one(kPlug, kOnOff, 0x0000).status, 0x7E);
        EXPECT_TRUE(client.read({{kPlug, {}, {}}}).reports.empty());
        EXPECT_EQ(client.invoke(InvokeRequest(kPlug, kOnOff, 0x01)), 0x7E);
        // An operator may switch but not administer.
        client.context.privilege = chip::Access::Privilege::kOperate;
        EXPECT_EQ(client.invoke(InvokeRequest(kPlug, kOnOff, 0x01)), 0x00);
        EXPECT_EQ(client.invoke(InvokeRequest(kRoot, 0x0030, 0x00)), 0x7E);
    });
}

} // namespace

namespace {

TEST(ImInvoke, IdentifyCountsItsTimeDownOnTheStacksTimers) {
    // Runs on the real stack and its event loop, so that the Identify timer actually fires.
    ASSERT_TRUE(matter_test::run([] {
        matter_test::start_stack();
        Client client;
        {
            // Engine calls are made only while holding the stack lock. run_loop_for runs outside
            // the lock, so timers can fire in between.
            matter_test::StackLock lock;
            chip::app::im::InitDataModel(nullptr);
            const auto seconds = [](TLVWriter& w) {
                chip::TLV::TLVType outer;
                w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
                w.Put(ContextTag(0), uint16_t{3});
                w.EndContainer(outer);
            };
            // Identify for 3 seconds. IdentifyTime reads 3 right after the command.
            EXPECT_EQ(client.invoke(InvokeRequest(kPlug, kIdentify, 0x00, false, seconds)), 0x00);
            EXPECT_EQ(client.read_one(kPlug, kIdentify, 0x0000).value.u, 3u);
        }
        // After 1.5 s the count has dropped by one, from 3 to 2.
        matter_test::run_loop_for(1500);
        {
            matter_test::StackLock lock;
            EXPECT_EQ(client.read_one(kPlug, kIdentify, 0x0000).value.u, 2u);
        }
        // 6.5 s in all is well past the 3 s, and the time must stop at 0.
        matter_test::run_loop_for(5000);
        matter_test::StackLock lock;
        EXPECT_EQ(client.read_one(kPlug, kIdentify, 0x0000).value.u, 0u);
    }));
}

// SetUTCTime's fields: UTCTime (µs since 2000-01-01), Granularity.
std::function<void(TLVWriter&)> SetUtcTimeFields(uint64_t utcTimeUS, uint8_t granularity) {
    // The command fields are a structure under tag 1. Field 0 is the time in microseconds and
    // field 1 is the granularity.
    return [=](TLVWriter& w) {
        chip::TLV::TLVType outer;
        w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
        w.Put(ContextTag(0), utcTimeUS);
        w.Put(ContextTag(1), granularity);
        w.EndContainer(outer);
    };
}

TEST(ImTimeSynchronization, SetUtcTimeMovesTheRealTimeClock) {
    // Added to the command's microseconds, converted to milliseconds, this gives Unix milliseconds
    // for the real-time clock.
    constexpr uint64_t kUnixOfMatterEpochMs = 946684800000ull;
    constexpr uint64_t kSetUS = 850000000ull * 1000000u + 250000u; // some day in 2026, a quarter second in
    const auto realTimeMs = [] {
        chip::System::Clock::Milliseconds64 now{};
        EXPECT_EQ(chip::System::SystemClock().GetClock_RealTimeMS(now), CHIP_NO_ERROR);
        return now.count();
    };
    ASSERT_TRUE(matter_test::run([&] {
        matter_test::start_stack();
        Client client;
        {
            matter_test::StackLock lock;
            chip::app::im::InitDataModel(nullptr);
            EXPECT_EQ(client.read_one(kRoot, kTimeSynchronization, 0x0000).value.type, chip::TLV::kTLVType_Null);
            EXPECT_EQ(client.read_one(kRoot, kTimeSynchronization, 0x0001).value.u, 0u);
            // Before the command, the clock is below halfway to the target, so a clock that has
            // not been set cannot pass the later equality by chance.
            EXPECT_LT(realTimeMs(), kUnixOfMatterEpochMs + kSetUS / 1000u / 2u);
            // A granularity past MicrosecondsGranularity leaves the clock alone.
            EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kTimeSynchronization, 0x00, false, SetUtcTimeFields(kSetUS, 5))), 0x87);
            EXPECT_LT(realTimeMs(), kUnixOfMatterEpochMs + kSetUS / 1000u / 2u);
            EXPECT_EQ(client.invoke(InvokeRequest(kRoot, kTimeSynchronization, 0x00, false, SetUtcTimeFields(kSetUS, 4))), 0x00);
            // 850000000250000 µs / 1000 = 850000000250 ms past the epoch. This is exact because no
            // loop has run since the command.
            EXPECT_EQ(realTimeMs(), kUnixOfMatterEpochMs + kSetUS / 1000u);
            // UTCTime is derived from the clock in whole milliseconds, times 1000. Here that gives
            // the same 850000000250000, because the value has no sub-millisecond part.
            EXPECT_EQ(client.read_one(kRoot, kTimeSynchronization, 0x0000).value.u, kSetUS / 1000u * 1000u);
            EXPECT_EQ(client.read_one(kRoot, kTimeSynchronization, 0x0001).value.u, 4u);
        }
        matter_test::run_loop_for(1500);
        matter_test::StackLock lock;
        const uint64_t later = realTimeMs();
        // 1.5 s of loop moves the clock forward by at least 1500 ms and by less than 1600 ms.
        // UTCTime keeps following the clock, not the value that was set.
        EXPECT_GE(later, kUnixOfMatterEpochMs + kSetUS / 1000u + 1500u);
        EXPECT_LT(later, kUnixOfMatterEpochMs + kSetUS / 1000u + 1600u);
        EXPECT_EQ(client.read_one(kRoot, kTimeSynchronization, 0x0000).value.u, (later - kUnixOfMatterEpochMs) * 1000u);
    }));
}

namespace diagnostics {

namespace DL = chip::DeviceLayer;

constexpr uint32_t kGeneralDiagnostics = 0x0033;

// A provider with two interfaces, hardware faults, and no up time or radio
// faults to give; it counts the interface records it hands out and gets back.
class FakeDiagnostics : public DL::DiagnosticDataProvider {
public:
    // Counters of interface records: those built by GetNetworkInterfaces and those freed by
    // ReleaseNetworkInterfaces. The tests require them to be equal once reading is done.
    int handedOut = 0;
    int released = 0;

    // Each getter assigns its out value and then returns success, through the comma operator.
    CHIP_ERROR GetRebootCount(uint16_t& v) override { return v = 7, CHIP_NO_ERROR; }
    CHIP_ERROR GetTotalOperationalHours(uint32_t& v) override { return v = 12, CHIP_NO_ERROR; }
    CHIP_ERROR GetBootReason(DL::BootReasonType& v) override { return v = DL::BootReasonType::kUnspecified, CHIP_NO_ERROR; }
    // Two hardware faults, 2 and 5, which ActiveHardwareFaults must list in this order.
    CHIP_ERROR GetActiveHardwareFaults(DL::GeneralFaults<DL::kMaxHardwareFaults>& f) override {
        f.values[0] = 2;
        f.values[1] = 5;
        f.count = 2;
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetActiveNetworkFaults(DL::GeneralFaults<DL::kMaxNetworkFaults>&) override { return CHIP_NO_ERROR; }
    // Each record is pushed onto the head of the list, so "WL", built last, is first in the list.
    // The NetworkInterfaces test relies on this. Each call allocates new records that the caller
    // must hand back.
    CHIP_ERROR GetNetworkInterfaces(DL::NetworkInterface** head) override {
        *head = nullptr;
        for(const char* name : {"lo", "WL"}) {
            auto* i = new DL::NetworkInterface();
            std::snprintf(i->Name, sizeof i->Name, "%s", name);
            // The name span points into the record's own buffer, so it stays valid until the
            // record is released.
            i->name = chip::CharSpan(i->Name, std::strlen(i->Name));
            i->isOperational = true;
            i->type = name[0] == 'W' ? DL::InterfaceTypeEnum::kWiFi : DL::InterfaceTypeEnum::kUnspecified;
            if(i->type == DL::InterfaceTypeEnum::kWiFi) {
                // Only the Wi-Fi interface gets a MAC and one IPv6 address. The loopback's
                // hardware address stays empty, which the read shows as an empty byte string.
                const uint8_t mac[6] = {0x02, 0x4B, 0x37, 0x00, 0x00, 0x01};
                std::memcpy(i->MacAddress, mac, sizeof mac);
                i->hardwareAddress = chip::ByteSpan(i->MacAddress, sizeof mac);
                i->Ipv6AddressesBuffer[0][0] = 0xFE;
                i->Ipv6AddressesBuffer[0][1] = 0x80;
                i->Ipv6AddressSpans[0] = chip::ByteSpan(i->Ipv6AddressesBuffer[0], 16);
                i->IPv6Addresses = chip::Span<const chip::ByteSpan>(i->Ipv6AddressSpans, 1);
            }
            i->Next = *head;
            *head = i;
            handedOut++;
        }
        return CHIP_NO_ERROR;
    }
    // Walks the whole chain, freeing and counting each record. The next pointer is saved before
    // each delete.
    void ReleaseNetworkInterfaces(DL::NetworkInterface* i) override {
        while(i != nullptr) {
            DL::NetworkInterface* next = i->Next;
            delete i;
            released++;
            i = next;
        }
    }
};

// Installs `fake` for the body, the device's own provider again after.
void with_provider(DL::DiagnosticDataProvider& fake, const std::function<void()>& body) {
    // An ASSERT failing inside body returns from body only, so the provider is still reset
    // afterwards.
    DL::SetDiagnosticDataProvider(&fake);
    body();
    DL::SetDiagnosticDataProvider(nullptr);
}

TEST(ImGeneralDiagnostics, AttributesComeFromTheProviderAndItsFailuresAreStatuses) {
    const std::vector<ReadCase> cases = {
        {"RebootCount", {kRoot, kGeneralDiagnostics, 0x0001}, {}, [](const Value& v) { EXPECT_EQ(v.u, 7u); }},
        {"UpTime (not given: the stack's clock)", {kRoot, kGeneralDiagnostics, 0x0002}, {}, [](const Value& v) {
             EXPECT_EQ(v.type, chip::TLV::kTLVType_UnsignedInteger);
         }},
        {"TotalOperationalHours", {kRoot, kGeneralDiagnostics, 0x0003}, {}, [](const Value& v) { EXPECT_EQ(v.u, 12u); }},
        {"BootReason", {kRoot, kGeneralDiagnostics, 0x0004}, {}, [](const Value& v) {
             EXPECT_EQ(v.type, chip::TLV::kTLVType_UnsignedInteger);
             EXPECT_EQ(v.u, 0u);
         }},
        {"ActiveHardwareFaults", {kRoot, kGeneralDiagnostics, 0x0005}, {}, [](const Value& v) {
             EXPECT_EQ(v.elements, (std::vector<uint64_t>{2, 5}));
         }},
        {"ActiveRadioFaults (not given)", {kRoot, kGeneralDiagnostics, 0x0006}, 0x01, {}},
        {"ActiveNetworkFaults (none)", {kRoot, kGeneralDiagnostics, 0x0007}, {}, [](const Value& v) {
             EXPECT_EQ(v.type, chip::TLV::kTLVType_Array);
             EXPECT_EQ(v.count, 0u);
         }},
        {"TestEventTriggersEnabled", {kRoot, kGeneralDiagnostics, 0x0008}, {}, [](const Value& v) {
             EXPECT_EQ(v.type, chip::TLV::kTLVType_Boolean);
             EXPECT_FALSE(v.b);
         }},
        {"FeatureMap", {kRoot, kGeneralDiagnostics, 0xFFFC}, {}, [](const Value& v) { EXPECT_EQ(v.u, 0u); }},
        {"ClusterRevision", {kRoot, kGeneralDiagnostics, 0xFFFD}, {}, [](const Value& v) { EXPECT_EQ(v.u, 2u); }},
        {"NetworkInterfaces", {kRoot, kGeneralDiagnostics, 0x0000}, {}, [](const Value& v) {
             ASSERT_EQ(v.entries.size(), 2u);
             Fields wifi = v.entries[0]; // the provider's head comes first
             EXPECT_EQ(wifi[0].text, "WL");
             EXPECT_TRUE(wifi[1].b);
             EXPECT_EQ(wifi[2].type, chip::TLV::kTLVType_Null);
             EXPECT_EQ(wifi[3].type, chip::TLV::kTLVType_Null);
             EXPECT_EQ(wifi[4].bytes, (Bytes{0x02, 0x4B, 0x37, 0x00, 0x00, 0x01}));
             EXPECT_EQ(wifi[5].type, chip::TLV::kTLVType_Array);
             EXPECT_EQ(wifi[5].count, 0u);
             EXPECT_EQ(wifi[6].count, 1u);
             EXPECT_EQ(wifi[7].u, 1u);
             Fields loopback = v.entries[1];
             EXPECT_EQ(loopback[0].text, "lo");
             EXPECT_EQ(loopback[4].type, chip::TLV::kTLVType_ByteString);
             EXPECT_TRUE(loopback[4].bytes.empty());
         }},
    };
    on_device([&] {
        FakeDiagnostics fake;
        with_provider(fake, [&] {
            for(const ReadCase& c : cases) {
                SCOPED_TRACE(c.name);
                Client client;
                const Report r = client.read_one(*c.path.endpoint, *c.path.cluster, *c.path.attribute);
                EXPECT_EQ(r.status, c.status);
                if(c.check && !r.status) c.check(r.value);
            }
        });
        // Every interface list handed out during the reads must have been released by the time
        // they finish.
        EXPECT_EQ(fake.released, fake.handedOut);
    });
}

TEST(ImGeneralDiagnostics, EveryInterfaceListGoesBackToTheProviderAcrossChunks) {
    on_device([&] {
        bool cutOff = false; // some chunk size cuts the list off: it is asked for again in the next chunk
        // 26 payload sizes, from 150 to 400 in steps of 10. Basic's attributes come first, so the
        // interface list falls at a different offset in each chunk layout.
        for(size_t maxPayload = 150; maxPayload <= 400; maxPayload += 10) {
            SCOPED_TRACE(maxPayload);
            FakeDiagnostics fake;
            with_provider(fake, [&] {
                Client client;
                client.context.maxPayload = maxPayload;
                const ReportData all = client.read({{kRoot, kBasic, {}}, {kRoot, kGeneralDiagnostics, {}}});
                EXPECT_FALSE(all.reports.empty());
            });
            EXPECT_EQ(fake.released, fake.handedOut);
            // More than two records means the list was built more than once, which happens when a
            // chunk cut it off and the next chunk asked again. Every copy must still be released.
            cutOff |= fake.handedOut > 2;
        }
        EXPECT_TRUE(cutOff);
    });
}

TEST(ImGeneralDiagnostics, TheDevicesOwnProviderGivesNoFaultsAndUpTimeIsTheStacksClock) {
    on_device([&] {
        Client client;
        const Report upTime = client.read_one(kRoot, kGeneralDiagnostics, 0x0002);
        EXPECT_FALSE(upTime.status);
        // UpTime is the stack's monotonic milliseconds divided by 1000, so the read and this check
        // must fall in the same second.
        EXPECT_EQ(upTime.value.u, chip::System::SystemClock().GetMonotonicMilliseconds64().count() / 1000);
        for(uint32_t faults : {0x0005u, 0x0006u, 0x0007u}) {
            const Report r = client.read_one(kRoot, kGeneralDiagnostics, faults);
            EXPECT_FALSE(r.status);
            EXPECT_EQ(r.value.count, 0u);
        }
    });
}

} // namespace diagnostics

namespace window {

using chip::app::im::CommissioningWindowStatus;

// Source reports an open basic window only while gOpen is set; otherwise it returns the default
// state.
bool gOpen = false;
chip::app::im::CommissioningWindowState Source() {
    chip::app::im::CommissioningWindowState state;
    if(gOpen) state.status = CommissioningWindowStatus::kBasicWindowOpen;
    return state;
}

TEST(ImAdministratorCommissioning, WindowStatusFollowsTheWindowAndNamesNoAdministrator) {
    on_device([&] {
        Client client;
        // With no source installed, WindowStatus reads 0.
        chip::app::im::SetCommissioningWindowStatusSource(nullptr);
        EXPECT_EQ(client.read_one(kRoot, kAdminCommissioning, 0x0000).value.u, 0u);

        chip::app::im::SetCommissioningWindowStatusSource(&Source);
        const uint32_t closed = client.read_one(kRoot, kAdminCommissioning, 0x0000).version;
        gOpen = true;
        // The notification after gOpen changes is what moves the cluster's data version. A reader
        // filtering by version sees the change only because of it.
        chip::app::im::CommissioningWindowStatusChanged();
        const Report open = client.read_one(kRoot, kAdminCommissioning, 0x0000);
        EXPECT_EQ(open.value.u, 2u);
        // A reader filtering by data version sees the change.
        EXPECT_NE(open.version, closed);
        for(uint32_t nullable : {0x0001u, 0x0002u}) {
            const Report r = client.read_one(kRoot, kAdminCommissioning, nullable);
            EXPECT_FALSE(r.status);
            EXPECT_EQ(r.value.type, chip::TLV::kTLVType_Null);
        }
        // gOpen is cleared without any notification, and the status still reads 0. The value comes
        // from the source at every read.
        gOpen = false;
        EXPECT_EQ(client.read_one(kRoot, kAdminCommissioning, 0x0000).value.u, 0u);
        // The source is removed again so later tests get the behaviour with no source.
        chip::app::im::SetCommissioningWindowStatusSource(nullptr);
    });
}

} // namespace window

} // namespace

namespace {

TEST(ImSubscribe, RequestsAndTheIntervalsGranted) {
    struct Case {
        const char* name;
        Subscribe request;
        bool room;
        std::optional<uint8_t> status;   // refused with it
        uint16_t maxInterval;            // granted
    };
    // The request fields are paths, floor, then ceiling. A ceiling of 7200 is granted as 3600. A
    // floor of 5000 above that limit raises the granted maximum to 5000. Refused requests expect
    // the status and a granted maximum of 0.
    const std::vector<Case> cases = {
        {"floor and ceiling", {{{kPlug, kOnOff, 0}}, 2, 60}, true, {}, 60},
        {"a ceiling above the limit", {{{kPlug, kOnOff, 0}}, 0, 7200}, true, {}, 3600},
        {"a floor above the limit", {{{kPlug, kOnOff, 0}}, 5000, 5000}, true, {}, 5000},
        {"events only", {{}, 0, 10, true, {}, 1}, true, {}, 10},
        {"a floor above the ceiling", {{{kPlug, kOnOff, 0}}, 10, 5}, true, 0x80, 0},
        {"no paths", {{}, 0, 10}, true, 0x80, 0},
        {"a cluster wildcard on a cluster's attribute", {{{kPlug, {}, 0x0000}}, 0, 10}, true, 0x80, 0},
        {"no room", {{{kPlug, kOnOff, 0}}, 0, 10}, false, 0x89, 0},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            // room says whether the sink can take another subscription. Without it, the request is
            // refused with 0x89.
            client.sink.room = c.room;
            if(c.status) {
                const auto out = client.answer(MsgType::SubscribeRequest, SubscribeRequest(c.request), MsgType::StatusResponse);
                ASSERT_TRUE(out);
                EXPECT_EQ(ParseStatusResponse(*out), c.status);
                EXPECT_FALSE(client.open);
                continue;
            }
            // A valid subscription first gets a priming ReportData that expects a response. It has
            // one report per path, and nothing is acknowledged yet.
            const auto priming = client.answer(MsgType::SubscribeRequest, SubscribeRequest(c.request), MsgType::ReportData);
            ASSERT_TRUE(priming);
            EXPECT_TRUE(client.sink.sent[0].expectResponse);
            EXPECT_EQ(client.sink.keptOthers, c.request.keep);
            const auto report = ParseReportData(*priming);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->subscriptionId, 0x5EB5C0DEu);
            EXPECT_FALSE(report->suppress);
            EXPECT_EQ(report->reports.size(), c.request.paths.size());
            EXPECT_EQ(client.sink.acknowledged, 0u);
            // Answering the priming report with success brings the SubscribeResponse with the
            // granted maximum. The exchange closes, and the sink records the subscription as
            // acknowledged once.
            const auto response = client.answer(MsgType::StatusResponse, StatusResponse(0), MsgType::SubscribeResponse);
            ASSERT_TRUE(response);
            EXPECT_FALSE(client.sink.sent[0].expectResponse);
            EXPECT_FALSE(client.open);
            const auto granted = ParseSubscribeResponse(*response);
            ASSERT_TRUE(granted);
            EXPECT_EQ(granted->id, 0x5EB5C0DEu);
            EXPECT_EQ(granted->maxInterval, c.maxInterval);
            EXPECT_EQ(client.sink.subscription.minIntervalSeconds, c.request.floor);
            EXPECT_EQ(client.sink.subscription.maxIntervalSeconds, c.maxInterval);
            EXPECT_EQ(client.sink.acknowledged, 1u);
        }
    });
}

TEST(ImSubscribe, AChangeReportCarriesWhatChangedAndWaitsForTheStatus) {
    using chip::app::ConcreteAttributePath;
    struct Case {
        const char* name;
        std::vector<uint32_t> changed; // On/Off attributes
        uint8_t status;                // the subscriber's answer
        std::vector<uint32_t> reported;
    };
    // The On/Off attribute list in the order the device reports it, which is also the expectation
    // when the whole cluster is reported.
    const std::vector<uint32_t> allOnOff = {0x0000, 0x4000, 0x4001, 0x4002, 0x4003, 0xFFF8, 0xFFF9, 0xFFFB, 0xFFFC, 0xFFFD};
    const std::vector<Case> cases = {
        {"one attribute", {0x0000}, 0x00, {0x0000}},
        {"nothing: an empty report keeps it alive", {}, 0x00, {}},
        {"a failure: not taken", {0x0000, 0x4001}, 0x01, {0x0000, 0x4001}},
        {"more changes than it tracks: the whole cluster", {0x0000, 0x4000, 0x4001, 0x4002, 0x4003, 0xFFFC, 0xFFFD}, 0x00,
         allOnOff},
    };
    on_device([&] {
        for(const Case& c : cases) {
            SCOPED_TRACE(c.name);
            Client client;
            client.sink.room = true;
            // Subscribes to every cluster on the plug, so changes on the root stay outside its
            // paths.
            ASSERT_TRUE(client.subscribe({{{kPlug, {}, {}}}, 0, 60}));
            chip::app::im::Subscription& subscription = client.sink.subscription;
            // Marks the row's attributes as changed. The seven paths of the last row, plus the
            // Basic one, are more than reporting tracks, so the whole On/Off cluster is reported.
            for(uint32_t a : c.changed) subscription.reporting.Add(ConcreteAttributePath(kPlug, kOnOff, a));
            // Something outside the subscription's paths is never reported.
            if(!c.changed.empty()) subscription.reporting.Add(ConcreteAttributePath(kRoot, kBasic, 0x0005));
            client.sink.sent.clear();
            // StartReport must send exactly one ReportData that waits for the subscriber's status,
            // leaving the exchange open until that status arrives.
            client.open = client.interaction.StartReport(subscription, client.context, client.sink);
            ASSERT_EQ(client.sink.sent.size(), 1u);
            EXPECT_EQ(client.sink.sent[0].type, MsgType::ReportData);
            EXPECT_TRUE(client.sink.sent[0].expectResponse);
            EXPECT_TRUE(client.open);
            const auto report = ParseReportData(client.sink.sent[0].payload);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->subscriptionId, 0x5EB5C0DEu);
            EXPECT_FALSE(report->more);
            EXPECT_FALSE(report->suppress);
            std::vector<uint32_t> reported;
            for(const Report& r : report->reports) {
                EXPECT_EQ(std::tie(r.endpoint, r.cluster), std::tie(kPlug, kOnOff));
                reported.push_back(r.attribute);
            }
            EXPECT_EQ(reported, c.reported);
            // When nothing changed, the report has no attribute reports at all. It only keeps the
            // subscription alive.
            EXPECT_EQ(report->hasReports, !c.changed.empty());
            EXPECT_TRUE(client.send(MsgType::StatusResponse, StatusResponse(c.status)).empty());
            EXPECT_FALSE(client.open);
            // The priming report counted 1. A success status adds a second acknowledgement, and a
            // failure leaves the count at 1.
            EXPECT_EQ(client.sink.acknowledged, c.status == 0 ? 2u : 1u);
            // The subscription is reset so that the next case subscribes from scratch.
            subscription.Reset();
        }
    });
}

} // namespace
