// The command dispatcher: every dispatched command reaches its handler, and
// unknown clusters and commands, undecodable payloads and declining
// handlers are each answered with one status and one log line.

#include <access/SubjectDescriptor.h>
#include <app-common/zap-generated/callbacks.h>
#include <app/recording.h>
#include <transport/Session.h>

#include "fw_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using chip::Protocols::InteractionModel::Status;
using namespace chip::app;

// Keeps each status the dispatcher adds, together with its path, so tests can count them; the text
// argument is dropped. It refuses response data with CHIP_ERROR_INCORRECT_STATE and returns
// default subject, session and challenge values.
struct TestHandler : CommandHandler {
    // Statuses are kept in call order, and each test expects exactly one per dispatch.
    std::vector<std::pair<ConcreteCommandPath, Status>> statuses;
    void AddStatus(const ConcreteCommandPath& path, Status status, const char*) override {
        statuses.emplace_back(path, status);
    }
    CHIP_ERROR AddResponseData(const ConcreteCommandPath&, chip::CommandId, const CommandResponseEncoder&) override {
        // Because of this error, a command can't answer with data through this handler, so it can
        // only report a status.
        return CHIP_ERROR_INCORRECT_STATE;
    }
    chip::Access::SubjectDescriptor GetSubjectDescriptor() const override { return {}; }
    chip::SessionHandle GetSession() const override { return {}; }
    chip::ByteSpan GetAttestationChallenge() const override { return {}; }
};

// A fixed 64-byte TLV buffer plus the count of bytes written. length stays 0 until a writer fills
// it.
struct Payload {
    uint8_t bytes[64];
    size_t length = 0;
};

// An anonymous structure with no members. It is the payload of a command without fields, and for a
// command that needs fields it is missing every one of them.
Payload empty_structure() {
    Payload p;
    chip::TLV::TLVWriter w;
    w.Init(p.bytes, sizeof(p.bytes));
    chip::TLV::TLVType outer;
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    w.EndContainer(outer);
    p.length = w.GetLengthWritten();
    return p;
}

// Every field the command cannot go without, at its zero.
Payload mandatory_fields(const Clusters::DispatchedCommand& c) {
    // Asks the generated encoder for the command's required fields at zero values. A failed encode
    // is recorded as a test failure, but whatever was written is still returned.
    Payload p;
    chip::TLV::TLVWriter w;
    w.Init(p.bytes, sizeof(p.bytes));
    EXPECT_EQ(Clusters::EncodeMandatoryFieldsForTest(c.cluster, c.command, w, chip::TLV::AnonymousTag()), CHIP_NO_ERROR);
    p.length = w.GetLengthWritten();
    return p;
}

// A top-level anonymous unsigned 1 rather than a structure, used for the case where the payload
// has the wrong shape.
Payload unsigned_value() {
    Payload p;
    chip::TLV::TLVWriter w;
    w.Init(p.bytes, sizeof(p.bytes));
    w.Put(chip::TLV::AnonymousTag(), uint8_t{1});
    p.length = w.GetLengthWritten();
    return p;
}

// What one dispatch left behind: the statuses the handler received, the handler callbacks that
// were recorded, and the log text.
struct Result {
    std::vector<std::pair<ConcreteCommandPath, Status>> statuses;
    std::vector<std::string> handlers;
    std::string log;
};

// Dispatches inside fw_test::run_booted. When accept is false the recorded handlers decline, which
// the refusal cases expect to show up as InvalidCommand with TLVError=0. Recording is cleared
// before and after, so only this dispatch's calls are collected.
Result dispatch(ConcreteCommandPath path, const Payload& payload, bool accept = true) {
    Result result;
    EXPECT_TRUE(fw_test::run_booted([&] {
        Recording::Clear();
        Recording::SetHandlersAccept(accept);
        chip::TLV::TLVReader reader;
        reader.Init(payload.bytes, payload.length);
        // DispatchSingleClusterCommand gets the reader already positioned on the top-level
        // element, so Next must succeed here first.
        EXPECT_EQ(reader.Next(), CHIP_NO_ERROR);
        TestHandler handler;
        DispatchSingleClusterCommand(path, reader, &handler);
        result.statuses = handler.statuses;
        for(size_t i = 0; i < Recording::CallCount(); i++) result.handlers.push_back(Recording::CallAt(i).name);
        Recording::Clear();
    }));
    // The log is read after run_booted returns, so it covers the whole booted run and not just the
    // dispatch.
    result.log = fw_test::log_text();
    return result;
}

TEST(Dispatch, OffReachesItsHandler) {
    // OnOff command 0 with an empty structure reaches the Off handler and yields one Success.
    const ConcreteCommandPath path(1, 0x0006, 0x00);
    const Result r = dispatch(path, empty_structure());
    ASSERT_EQ(r.handlers, std::vector<std::string>{"emberAfOnOffClusterOffCallback"});
    ASSERT_EQ(r.statuses.size(), 1u);
    EXPECT_EQ(r.statuses[0].second, Status::Success);
}

TEST(Dispatch, EveryDispatchedCommandReachesOneHandler) {
    std::vector<std::string> names;
    // Each command in kDispatchedCommands goes to endpoint 1 with only its mandatory fields.
    // Exactly one handler and one Success must come back, and cluster/command are printed in hex
    // on failure.
    for(const auto& c : Clusters::kDispatchedCommands) {
        const Result r = dispatch(ConcreteCommandPath(1, c.cluster, c.command), mandatory_fields(c));
        ASSERT_EQ(r.handlers.size(), 1u) << std::hex << c.cluster << "/" << c.command;
        ASSERT_EQ(r.statuses.size(), 1u);
        EXPECT_EQ(r.statuses[0].second, Status::Success);
        names.push_back(r.handlers[0]);
    }
    // The count and the first and last handler names pin the length and the order of
    // kDispatchedCommands.
    EXPECT_EQ(names.size(), 41u);
    EXPECT_EQ(names.front(), "emberAfIdentifyClusterIdentifyCallback");
    EXPECT_EQ(names.back(), "emberAfGroupKeyManagementClusterKeySetReadAllIndicesCallback");
}

// A command left without a field it cannot go without reaches no handler.
TEST(Dispatch, AMissingMandatoryFieldIsInvalidCommandBeforeAnyHandler) {
    // Counts the commands that have required fields, so the test can't pass by skipping all of
    // them.
    size_t withFields = 0;
    for(const auto& c : Clusters::kDispatchedCommands) {
        // A command whose mandatory-field payload is as long as the empty structure has no
        // required fields and is skipped. Each of the others is sent the empty structure instead.
        if(mandatory_fields(c).length == empty_structure().length) continue;
        withFields++;
        const Result r = dispatch(ConcreteCommandPath(1, c.cluster, c.command), empty_structure());
        EXPECT_TRUE(r.handlers.empty()) << std::hex << c.cluster << "/" << c.command;
        ASSERT_EQ(r.statuses.size(), 1u);
        EXPECT_EQ(r.statuses[0].second, Status::InvalidCommand);
        // The line carries the decode error number, 27 here, and no handler name appears because
        // decoding failed first.
        EXPECT_NE(r.log.find("\b[ZCL] Failed to dispatch command, TLVError=27"), std::string::npos) << r.log;
    }
    EXPECT_GT(withFields, 0u);
}

TEST(Dispatch, RefusalsAnswerOneStatusAndLogOneLine) {
    struct Case {
        const char* name;
        ConcreteCommandPath path;
        Payload payload;
        bool accept;
        Status status;
        const char* line;
    };
    // Each case gives the path, payload, handler acceptance, expected status and a log fragment.
    // Note the Network Commissioning case: the cluster is in the tables (its FeatureMap reads as
    // 2), yet with no instance dispatch answers UnsupportedCluster. The payload and decline cases
    // differ in TLVError: 26 for the bad payload, and 0 when decoding worked and the handler
    // declined.
    const Case cases[] = {
        {"unknown command", {1, 0x0003, 0x01}, empty_structure(), true, Status::UnsupportedCommand,
            "[E][Matter] \033[0m\b[ZCL] Unknown command 0x0000_0001 for cluster 0x0000_0003"},
        {"basic commissioning window", {0, 0x003C, 0x01}, empty_structure(), true, Status::UnsupportedCommand,
            "Unknown command 0x0000_0001 for cluster 0x0000_003C"},
        {"payload not a structure", {1, 0x0006, 0x02}, unsigned_value(), true, Status::InvalidCommand,
            "\b[ZCL] Failed to dispatch command, TLVError=26"},
        {"handler declines", {1, 0x0006, 0x02}, empty_structure(), false, Status::InvalidCommand,
            "\b[ZCL] Failed to dispatch command, TLVError=0"},
        {"unknown cluster", {1, 0x0101, 0x00}, empty_structure(), true, Status::UnsupportedCluster,
            "[E][Matter] \033[0m\b[ZCL] Unknown cluster 0x0000_0101"},
        {"no network commissioning instance", {0, 0x0031, 0x00}, empty_structure(), true, Status::UnsupportedCluster,
            "Unknown cluster 0x0000_0031"},
    };
    for(const Case& c : cases) {
        const Result r = dispatch(c.path, c.payload, c.accept);
        ASSERT_EQ(r.statuses.size(), 1u) << c.name;
        // The status must be reported on the same path that was dispatched.
        EXPECT_EQ(r.statuses[0].first, c.path) << c.name;
        EXPECT_EQ(r.statuses[0].second, c.status) << c.name;
        // Fragments are searched anywhere in the log text. The longer ones also pin the error
        // prefix and the colour reset sequence before "[ZCL]".
        EXPECT_NE(r.log.find(c.line), std::string::npos) << c.name << "\n" << r.log;
    }
}

// Builds payloads by hand and decodes them with the generated DecodableType classes directly,
// without the dispatcher.
TEST(Dispatch, DecodersReadTheirFields) {
    uint8_t buf[256];
    chip::TLV::TLVWriter w;
    w.Init(buf, sizeof(buf));
    chip::TLV::TLVType outer, list, item;
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    w.StartContainer(chip::TLV::ContextTag(0), chip::TLV::kTLVType_Array, list);
    // Two zone entries, each with fields 0 and 1; only the second has field 2. Both carry tag 9,
    // which the decoder must skip, so both decode and Count is 2.
    for(int i = 0; i < 2; i++) {
        w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, item);
        w.Put(chip::TLV::ContextTag(0), int32_t{-3600});
        w.Put(chip::TLV::ContextTag(1), uint64_t{5});
        if(i == 1) w.PutString(chip::TLV::ContextTag(2), "Europe/Paris");
        w.Put(chip::TLV::ContextTag(9), uint8_t{0}); // unknown members are skipped
        w.EndContainer(item);
    }
    w.EndContainer(list);
    w.EndContainer(outer);
    chip::TLV::TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    Clusters::TimeSynchronization::Commands::SetTimeZone::DecodableType zones;
    ASSERT_EQ(zones.Decode(r), CHIP_NO_ERROR);
    EXPECT_EQ(zones.TimeZone.Count(), 2u);

    // An element without a member it cannot go without fails the decode.
    w.Init(buf, sizeof(buf));
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    w.StartContainer(chip::TLV::ContextTag(0), chip::TLV::kTLVType_Array, list);
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, item);
    // The entry has only field 0; field 1 is missing, so Decode returns
    // CHIP_ERROR_MISSING_TLV_ELEMENT.
    w.Put(chip::TLV::ContextTag(0), int32_t{0});
    w.EndContainer(item);
    w.EndContainer(list);
    w.EndContainer(outer);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    Clusters::TimeSynchronization::Commands::SetTimeZone::DecodableType noValidAt;
    EXPECT_EQ(noValidAt.Decode(r), CHIP_ERROR_MISSING_TLV_ELEMENT);

    w.Init(buf, sizeof(buf));
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    // Fields 0, 1 and 2 carry 1, 300 and 60, and come back in OnOffControl, OnTime and
    // OffWaitTime.
    w.Put(chip::TLV::ContextTag(0), uint8_t{1});
    w.Put(chip::TLV::ContextTag(1), uint16_t{300});
    w.Put(chip::TLV::ContextTag(2), uint16_t{60});
    w.EndContainer(outer);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    Clusters::OnOff::Commands::OnWithTimedOff::DecodableType timed;
    ASSERT_EQ(timed.Decode(r), CHIP_NO_ERROR);
    EXPECT_EQ(timed.OnOffControl, 1);
    EXPECT_EQ(timed.OnTime, 300);
    EXPECT_EQ(timed.OffWaitTime, 60);

    w.Init(buf, sizeof(buf));
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    // A null at tag 0 decodes into DefaultNTP, which then reports IsNull.
    w.PutNull(chip::TLV::ContextTag(0));
    w.EndContainer(outer);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    Clusters::TimeSynchronization::Commands::SetDefaultNTP::DecodableType ntp;
    ASSERT_EQ(ntp.Decode(r), CHIP_NO_ERROR);
    EXPECT_TRUE(ntp.DefaultNTP.IsNull());

    // A field of the wrong type fails the decode.
    w.Init(buf, sizeof(buf));
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    // A string at tag 0 where ViewGroup expects another type makes the decode return
    // CHIP_ERROR_WRONG_TLV_TYPE.
    w.PutString(chip::TLV::ContextTag(0), "x");
    w.EndContainer(outer);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    Clusters::Groups::Commands::ViewGroup::DecodableType view;
    EXPECT_EQ(view.Decode(r), CHIP_ERROR_WRONG_TLV_TYPE);

    // An optional field present.
    w.Init(buf, sizeof(buf));
    w.StartContainer(chip::TLV::AnonymousTag(), chip::TLV::kTLVType_Structure, outer);
    const uint8_t nonce[32] = {};
    // The 32-byte field is at tag 0 and the optional boolean at tag 1. HasValue shows that the
    // optional was filled when present.
    w.PutBytes(chip::TLV::ContextTag(0), nonce, 32);
    w.PutBoolean(chip::TLV::ContextTag(1), true);
    w.EndContainer(outer);
    r.Init(buf, w.GetLengthWritten());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    Clusters::OperationalCredentials::Commands::CSRRequest::DecodableType csr;
    ASSERT_EQ(csr.Decode(r), CHIP_NO_ERROR);
    EXPECT_EQ(csr.CSRNonce.size(), 32u);
    ASSERT_TRUE(csr.IsForUpdateNOC.HasValue());
    EXPECT_TRUE(csr.IsForUpdateNOC.Value());
}

} // namespace
