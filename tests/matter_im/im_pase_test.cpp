// The interaction model over a PASE session from the in-process initiator:
// what a commissioner reads and invokes first, a chunked read of the root
// endpoint, a timed invoke, and a client that walks away mid-read.

#include "im_pase_env.h"

#include <app/im/DataModel.h>

#include <gtest/gtest.h>

namespace {

using namespace im_test;
using chip::Protocols::InteractionModel::MsgType;

// Endpoint that every invoke in this file targets and that the switch test reads the on/off
// attribute from.
constexpr uint16_t kPlug = 1;
constexpr uint32_t kOnOff = 0x0006;

// Sends a one-path read through read_over_pase, which acknowledges chunks, and returns the single
// attribute report. It returns nullopt unless there is exactly one response, that response is a
// ReportData, it parses, and it holds exactly one report, so callers must ASSERT_TRUE the result.
// Only the response count is checked here on its own.
std::optional<Report> read_one(PaseEnv& env, uint16_t endpoint, uint32_t cluster, uint32_t attribute) {
    const Responses r = read_over_pase(env, ReadRequest({{endpoint, cluster, attribute}}));
    EXPECT_EQ(r.size(), 1u);
    if(r.size() != 1 || !r[0].header.HasMessageType(MsgType::ReportData)) return std::nullopt;
    const auto report = ParseReportData(r[0].payload);
    if(!report || report->reports.size() != 1) return std::nullopt;
    return report->reports[0];
}

// Sends the command to kPlug's kOnOff cluster with no reply callback, so the exchange ends at the
// first response. It returns the parsed status, or nullopt when the answer is not exactly one
// InvokeCommandResponse.
std::optional<uint8_t> invoke(PaseEnv& env, uint32_t command) {
    Responses r;
    EXPECT_EQ(env.initiator.SendRequest(MsgType::InvokeCommandRequest, InvokeRequest(kPlug, kOnOff, command), r), CHIP_NO_ERROR);
    if(r.size() != 1 || !r[0].header.HasMessageType(MsgType::InvokeCommandResponse)) return std::nullopt;
    return ParseInvokeStatus(r[0].payload);
}

// erase_store runs before the device boots, so the on/off state starts from what the store gives a
// fresh node.
TEST(ImOverPase, ACommissionerReadsAndSwitches) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        const auto vendor = read_one(env, 0, 0x0028, 0x0002);
        ASSERT_TRUE(vendor);
        EXPECT_EQ(vendor->value.u, 0xFFF1u);
        struct Step {
            std::optional<uint32_t> command; // none: read only
            bool on;
        };
        // The first step only reads and expects off. Command 0x01 must then report status 0x00 and
        // read on, and command 0x02 must report 0x00 and read off. Each read comes after its
        // invoke, so it sees the invoke's effect.
        for(const Step& s : {Step{{}, false}, Step{0x01, true}, Step{0x02, false}}) {
            if(s.command) {
                EXPECT_EQ(invoke(env, *s.command), 0x00);
            }
            const auto onOff = read_one(env, kPlug, kOnOff, 0x0000);
            ASSERT_TRUE(onOff);
            EXPECT_EQ(onOff->value.b, s.on);
        }
        // A command id other than the two above must come back with a non-zero status, 0x81,
        // rather than a missing response.
        EXPECT_EQ(invoke(env, 0x05), 0x81);
    });
}

TEST(ImOverPase, TheRootEndpointComesInChunksThatFitTheSession) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        // A wildcard cluster and attribute on endpoint 0 asks for every attribute of the root
        // endpoint at once.
        const Responses r = read_over_pase(env, ReadRequest({{0, {}, {}}}));
        // More than one response shows the engine split the report.
        ASSERT_GT(r.size(), 1u);
        size_t reports = 0;
        for(size_t i = 0; i < r.size(); i++) {
            ASSERT_TRUE(r[i].header.HasMessageType(MsgType::ReportData));
            // Each chunk must fit the payload limit of the PASE session it travels on.
            EXPECT_LE(r[i].payload.size(), env.initiator.Session().GetMaxPayloadSize());
            const auto chunk = ParseReportData(r[i].payload);
            ASSERT_TRUE(chunk);
            // The more flag is set on every chunk but the last, which is how read_acknowledged
            // knows when to stop acknowledging.
            EXPECT_EQ(chunk->more, i + 1 < r.size());
            reports += chunk->reports.size();
        }
        // The expected total comes from the data model itself: the attribute counts summed over
        // endpoint 0's server clusters. This must equal the reports gathered across all chunks.
        size_t expected = 0;
        for(size_t c = 0; c < chip::app::im::ServerClusterCount(0); c++)
            expected += chip::app::im::AttributeCount(*chip::app::im::ServerClusterAt(0, c));
        EXPECT_EQ(reports, expected);
        // The engine is queried under the stack lock; once the last chunk is acknowledged, no
        // interaction may remain open.
        matter_test::StackLock lock;
        EXPECT_EQ(chip::app::InteractionModelEngine::GetInstance()->ActiveInteractions(), 0u);
    });
}

TEST(ImOverPase, ATimedInvokeFollowsItsTimedRequestOnTheSameExchange) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        Responses r;
        // The callback sends the invoke on the same exchange only when the timed request is
        // answered with a StatusResponse. Any other answer ends the exchange without it.
        ASSERT_EQ(env.initiator.SendRequest(MsgType::TimedRequest, TimedRequest(1000), r,
                      [](const matter_test::MatterInitiator::Response& answer) -> std::optional<matter_test::MatterInitiator::Reply> {
                          if(!answer.header.HasMessageType(MsgType::StatusResponse)) return std::nullopt;
                          matter_test::MatterInitiator::Reply reply;
                          reply.msgType = static_cast<uint8_t>(MsgType::InvokeCommandRequest);
                          reply.payload = InvokeRequest(0, 0x003C, 0x00, true);
                          return reply;
                      }),
            CHIP_NO_ERROR);
        // One status for the timed request and one InvokeCommandResponse for the command that
        // followed it.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(ParseStatusResponse(r[0].payload), 0x00);
        ASSERT_TRUE(r[1].header.HasMessageType(MsgType::InvokeCommandResponse));
        // Past the timed request the command is dispatched, and its missing fields refused.
        EXPECT_EQ(ParseInvokeStatus(r[1].payload), 0x85);
    });
}

} // namespace

namespace {

TEST(ImOverPase, AReadTheClientAbandonsIsDroppedAfterItsTimeout) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        Responses r;
        // No StatusResponse after the first chunk.
        ASSERT_EQ(env.initiator.SendRequest(MsgType::ReadRequest, ReadRequest({{0, {}, {}}}), r), CHIP_NO_ERROR);
        ASSERT_EQ(r.size(), 1u);
        auto* engine = chip::app::InteractionModelEngine::GetInstance();
        {
            matter_test::StackLock lock;
            // While it waits for the acknowledgement, the engine still holds that read.
            EXPECT_EQ(engine->ActiveInteractions(), 1u);
        }
        // The predicate never becomes true, so the loop runs the engine's full peer timeout plus a
        // margin of 1000 in the same units.
        matter_test::run_loop_until([] { return false; },
            static_cast<uint32_t>(chip::app::InteractionModelEngine::kPeerTimeout.count()) + 1000);
        matter_test::StackLock lock;
        // After the timeout the engine has dropped the abandoned read.
        EXPECT_EQ(engine->ActiveInteractions(), 0u);
    });
}

} // namespace
