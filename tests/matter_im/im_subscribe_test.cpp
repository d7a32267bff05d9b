// Subscriptions over a PASE session from the in-process initiator, on
// virtual time: the chunked priming report, keep-alives at the max interval,
// change reports after the min interval, and the ways a subscription ends.

#include "im_pase_env.h"

#include <app/im/DataModel.h>
#include "test_fabric.h"

#include <gtest/gtest.h>

namespace {

using namespace im_test;
using chip::Protocols::InteractionModel::MsgType;
using matter_test::MatterInitiator;

constexpr uint16_t kRoot = 0;
constexpr uint16_t kPlug = 1;
constexpr uint32_t kOnOff = 0x0006;
constexpr uint32_t kBasic = 0x0028;

// Returns the engine singleton without taking the stack lock: test-body callers wrap it in
// StackLock, while the predicates passed to run_loop_until call it bare.
chip::app::InteractionModelEngine& Engine() {
    return *chip::app::InteractionModelEngine::GetInstance();
}

// Reads the live subscription count under StackLock, so the test body can call it between loop
// runs.
size_t Subscriptions() {
    matter_test::StackLock lock;
    return Engine().ActiveSubscriptions();
}

// Reads the stack's monotonic clock under the lock. Under virtual time this is on the same scale
// as the timeMs stamps of received messages, so the two can be subtracted directly.
uint64_t NowMs() {
    matter_test::StackLock lock;
    return chip::System::SystemClock().GetMonotonicTimestamp().count();
}

// Builds a StatusResponse answer. expectResponse tells the initiator whether to keep the exchange
// open for another message after sending it.
MatterInitiator::Reply StatusReply(uint8_t status, bool expectResponse) {
    MatterInitiator::Reply reply;
    reply.msgType = static_cast<uint8_t>(MsgType::StatusResponse);
    reply.payload = StatusResponse(status);
    reply.expectResponse = expectResponse;
    return reply;
}

// What one SubscribeRequest produced: every message received on its exchange, plus the parsed
// grant when it succeeded.
struct Subscribed {
    Responses responses; // the priming chunks, then the SubscribeResponse or a StatusResponse
    std::optional<SubscribeResponseData> granted;
    // Stays 0 when the subscription was refused; otherwise it is the starting point for the min-
    // and max-interval timing checks.
    uint64_t atMs = 0; // when the SubscribeResponse arrived
};

// A subscription over the session; every priming chunk answered with
// `chunkStatus` (none: not answered).
Subscribed subscribe(PaseEnv& env, const Subscribe& request, std::optional<uint8_t> chunkStatus = 0) {
    // Answers each ReportData on the exchange with chunkStatus. A 0 status expects a further
    // message (the next chunk or the SubscribeResponse); a failure status expects nothing more.
    // SubscribeResponse and StatusResponse messages are never answered.
    Subscribed out;
    EXPECT_EQ(env.initiator.SendRequest(MsgType::SubscribeRequest, SubscribeRequest(request), out.responses,
                  [&](const MatterInitiator::Response& r) -> std::optional<MatterInitiator::Reply> {
                      if(!r.header.HasMessageType(MsgType::ReportData) || !chunkStatus) return std::nullopt;
                      return StatusReply(*chunkStatus, *chunkStatus == 0);
                  }),
        CHIP_NO_ERROR);
    // Only a final SubscribeResponse counts as granted. A refusal ends in a StatusResponse and
    // leaves granted empty and atMs 0.
    if(!out.responses.empty() && out.responses.back().header.HasMessageType(MsgType::SubscribeResponse)) {
        out.granted = ParseSubscribeResponse(out.responses.back().payload);
        out.atMs = out.responses.back().timeMs;
    }
    return out;
}

// The device's reports from now on answered with `status` (none: not answered).
void answer_reports(PaseEnv& env, std::optional<uint8_t> status) {
    // Answers reports that arrive outside a request exchange. expectResponse is the report's more
    // flag, so for a chunked report the initiator waits for the next chunk. A payload that does
    // not parse, or no status at all, gets no answer.
    env.initiator.AcceptReports([status](const MatterInitiator::Response& r) -> std::optional<MatterInitiator::Reply> {
        const auto report = ParseReportData(r.payload);
        if(!status || !report) return std::nullopt;
        return StatusReply(*status, report->more);
    });
}

// Returns nullopt both for an index past the end and for a non-ReportData message, so one
// ASSERT_TRUE covers both cases.
std::optional<ReportData> report_at(PaseEnv& env, size_t index) {
    const auto& reports = env.initiator.Reports();
    if(index >= reports.size() || !reports[index].header.HasMessageType(MsgType::ReportData)) return std::nullopt;
    return ParseReportData(reports[index].payload);
}

// The all-empty path is the full wildcard; min interval 0, max 60.
TEST(ImSubscribeOverPase, AWildcardPrimingReportComesInChunksEachAfterTheStatusResponse) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        constexpr uint32_t kDelayMs = 50;
        // Each direction of the wire is delayed 50 ms, which makes the chunk pacing visible in the
        // arrival stamps.
        env.wire.delayMs = kDelayMs;
        const Subscribed s = subscribe(env, {{{{}, {}, {}}}, 0, 60});
        ASSERT_TRUE(s.granted);
        EXPECT_EQ(s.granted->maxInterval, 60u);
        // The last message is the SubscribeResponse, so every message before it is a priming
        // chunk; a full wildcard must need at least three.
        const size_t chunks = s.responses.size() - 1;
        ASSERT_GT(chunks, 2u);
        size_t reports = 0;
        for(size_t i = 0; i < chunks; i++) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(s.responses[i].header.HasMessageType(MsgType::ReportData));
            EXPECT_LE(s.responses[i].payload.size(), env.initiator.Session().GetMaxPayloadSize());
            const auto chunk = ParseReportData(s.responses[i].payload);
            ASSERT_TRUE(chunk);
            EXPECT_EQ(chunk->subscriptionId, s.granted->id);
            // more is set on every chunk except the last: with 4 chunks, i = 0..2 carry more and i
            // = 3 does not.
            EXPECT_EQ(chunk->more, i + 1 < chunks);
            EXPECT_FALSE(chunk->suppress);
            reports += chunk->reports.size();
            // The next chunk left only once this side's status got there: a round trip later.
            if(i > 0) {
                // The device sends chunk i only after this side's status for chunk i-1 arrives, so
                // consecutive arrivals are at least 2 × 50 = 100 ms apart.
                EXPECT_GE(s.responses[i].timeMs - s.responses[i - 1].timeMs, 2 * kDelayMs);
            }
        }
        // The SubscribeResponse is paced the same way: it follows the status to the last chunk.
        EXPECT_GE(s.responses[chunks].timeMs - s.responses[chunks - 1].timeMs, 2 * kDelayMs);
        // Walks the data model, summing the attributes of every server cluster on every endpoint.
        // Together the chunks must carry exactly one report per attribute.
        size_t expected = 0;
        for(size_t e = 0; e < chip::app::im::EndpointCount(); e++) {
            const auto endpoint = chip::app::im::EndpointAt(e);
            for(size_t c = 0; c < chip::app::im::ServerClusterCount(endpoint); c++)
                expected += chip::app::im::AttributeCount(*chip::app::im::ServerClusterAt(endpoint, c));
        }
        EXPECT_EQ(reports, expected);
        EXPECT_EQ(Subscriptions(), 1u);
    });
}

// Two cases: a chunk left unanswered, and a chunk answered with a failure status. In both, the
// device must drop the subscription.
TEST(ImSubscribeOverPase, APrimingChunkNotTakenEndsTheSubscription) {
    struct Case {
        const char* name;
        std::optional<uint8_t> chunkStatus;
    };
    for(const Case& c : {Case{"no status", std::nullopt}, Case{"a failure", 0x01}}) {
        SCOPED_TRACE(c.name);
        matter_test::erase_store();
        with_pase_session([&](PaseEnv& env) {
            // All of the root endpoint needs more than one chunk, so the first chunk carries more
            // and is left waiting on this side's answer.
            const Subscribed s = subscribe(env, {{{kRoot, {}, {}}}, 0, 60}, c.chunkStatus);
            // Nothing follows the first chunk on the exchange: neither a second chunk nor a
            // SubscribeResponse.
            ASSERT_EQ(s.responses.size(), 1u);
            const auto chunk = ParseReportData(s.responses[0].payload);
            ASSERT_TRUE(chunk);
            EXPECT_TRUE(chunk->more);
            EXPECT_FALSE(s.granted);
            // The engine's peer timeout plus 5 s of slack. This bounds the unanswered case, which
            // can end only when that timeout expires.
            const uint32_t limit = static_cast<uint32_t>(chip::app::InteractionModelEngine::kPeerTimeout.count()) + 5000;
            EXPECT_TRUE(matter_test::run_loop_until([] { return Engine().ActiveSubscriptions() == 0; }, limit));
            matter_test::StackLock lock;
            // No interaction is left either, so the report handler went away along with the
            // subscription count.
            EXPECT_EQ(Engine().ActiveInteractions(), 0u);
        });
    }
}

TEST(ImSubscribeOverPase, NothingChangedAnEmptyReportComesAtTheMaxInterval) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        // Keep-alives are answered with success, so the subscription survives each one.
        answer_reports(env, 0x00);
        // One attribute that nothing changes, with max interval 5 s: reports should come at about
        // atMs + 5000 and + 10000.
        const Subscribed s = subscribe(env, {{{kPlug, kOnOff, 0x0000}}, 0, 5});
        ASSERT_TRUE(s.granted);
        ASSERT_EQ(s.granted->maxInterval, 5u);
        // 20 s of virtual time is enough for two 5 s intervals.
        ASSERT_TRUE(matter_test::run_loop_until([&] { return env.initiator.Reports().size() >= 2; }, 20000));
        uint64_t previous = s.atMs;
        for(size_t i = 0; i < 2; i++) {
            SCOPED_TRACE(i);
            const auto report = report_at(env, i);
            ASSERT_TRUE(report);
            EXPECT_EQ(report->subscriptionId, s.granted->id);
            EXPECT_FALSE(report->hasReports);
            EXPECT_FALSE(report->more);
            EXPECT_FALSE(report->suppress);
            const uint64_t at = env.initiator.Reports()[i].timeMs;
            // Each keep-alive comes between 5000 and 5100 ms after the previous one (or after the
            // SubscribeResponse, for the first).
            EXPECT_GE(at - previous, 5000u);
            EXPECT_LE(at - previous, 5100u);
            previous = at;
        }
        EXPECT_EQ(Subscriptions(), 1u);
    });
}

TEST(ImSubscribeOverPase, AChangeIsReportedOnceTheMinIntervalPassed) {
    struct Case {
        const char* name;
        Path path;
        std::function<void(PaseEnv&)> first;
        std::function<void(const Value&)> firstValue;
        std::function<void(PaseEnv&)> second;
        std::function<void(const Value&)> secondValue;
    };
    // Returns an action that invokes an On/Off command on the plug and expects exactly one
    // response carrying status 0.
    auto invoke = [](uint32_t command) {
        return [command](PaseEnv& env) {
            Responses r;
            EXPECT_EQ(env.initiator.SendRequest(MsgType::InvokeCommandRequest, InvokeRequest(kPlug, kOnOff, command), r),
                CHIP_NO_ERROR);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(ParseInvokeStatus(r[0].payload), 0x00);
        };
    };
    // Returns an action that writes the Basic cluster's attribute 0x0005 with the string under
    // context tag 2, and expects a single status of 0.
    auto writeLabel = [](std::string label) {
        return [label](PaseEnv& env) {
            Responses r;
            EXPECT_EQ(env.initiator.SendRequest(MsgType::WriteRequest,
                          WriteRequest(kRoot, kBasic, 0x0005,
                              [&](chip::TLV::TLVWriter& w) { w.PutString(chip::TLV::ContextTag(2), label.c_str()); }),
                          r),
                CHIP_NO_ERROR);
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(ParseWriteStatuses(r[0].payload), std::vector<uint8_t>{0x00});
        };
    };
    auto isOn = [](bool on) { return [on](const Value& v) { EXPECT_EQ(v.b, on); }; };
    auto isText = [](std::string text) { return [text](const Value& v) { EXPECT_EQ(v.text, text); }; };
    // Each case makes two changes to one path, plus a check for the value each change should
    // report. The On/Off path leaves the attribute as a wildcard.
    const std::vector<Case> cases = {
        {"On, then Toggle", {kPlug, kOnOff, {}}, invoke(0x01), isOn(true), invoke(0x02), isOn(false)},
        {"NodeLabel written twice", {kRoot, kBasic, 0x0005}, writeLabel("kitchen"), isText("kitchen"), writeLabel("hall"),
         isText("hall")},
    };
    // With min interval 2 s, a change made right after the previous report (or the grant) is held
    // until 2000 ms have passed since it.
    constexpr uint16_t kMinInterval = 2;
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        matter_test::erase_store();
        with_pase_session([&](PaseEnv& env) {
            answer_reports(env, 0x00);
            const Subscribed s = subscribe(env, {{c.path}, kMinInterval, 60});
            ASSERT_TRUE(s.granted);
            uint64_t previous = s.atMs;
            for(size_t i = 0; i < 2; i++) {
                SCOPED_TRACE(i);
                (i == 0 ? c.first : c.second)(env);
                ASSERT_TRUE(matter_test::run_loop_until([&] { return env.initiator.Reports().size() > i; }, 10000));
                const uint64_t at = env.initiator.Reports()[i].timeMs;
                // Report i lands between 2000 and 2100 ms after the previous report or the grant,
                // so it was held for the min interval.
                EXPECT_GE(at - previous, kMinInterval * 1000u);
                EXPECT_LE(at - previous, kMinInterval * 1000u + 100u);
                previous = at;
                const auto report = report_at(env, i);
                ASSERT_TRUE(report);
                EXPECT_EQ(report->subscriptionId, s.granted->id);
                // Only what changed: the changed attribute, never the unchanging revision.
                ASSERT_FALSE(report->reports.empty());
                const Report& r = report->reports[0];
                EXPECT_EQ(std::tie(r.endpoint, r.cluster), std::tie(*c.path.endpoint, *c.path.cluster));
                // For the On/Off wildcard path, value_or makes the first reported entry attribute
                // 0x0000.
                EXPECT_EQ(r.attribute, c.path.attribute.value_or(0x0000));
                (i == 0 ? c.firstValue : c.secondValue)(r.value);
                for(const Report& other : report->reports) EXPECT_NE(other.attribute, 0xFFFDu);
            }
            // Nothing more happened: nothing more comes before the max interval.
            matter_test::run_loop_until([] { return false; }, 5000);
            EXPECT_EQ(env.initiator.Reports().size(), 2u);
        });
    }
}

TEST(ImSubscribeOverPase, AReportNotTakenEndsTheSubscription) {
    // endsWithinMs counts from the keep-alive, which is due 3000 ms after the grant because the
    // max interval is 3.
    struct Case {
        const char* name;
        std::optional<uint8_t> status; // the answer to a report
        bool lost;                     // nothing from the device arrives
        uint32_t endsWithinMs;         // after the keep-alive was due
    };
    const uint32_t peerTimeout = static_cast<uint32_t>(chip::app::InteractionModelEngine::kPeerTimeout.count());
    // A failure status ends the subscription at once. No answer, or no packet arriving from the
    // device, ends it only after the peer timeout.
    const std::vector<Case> cases = {
        {"a failure", 0x01, false, 100},
        {"no status", std::nullopt, false, peerTimeout + 100},
        {"no acknowledgement", 0x00, true, peerTimeout + 100},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        matter_test::erase_store();
        with_pase_session([&](PaseEnv& env) {
            answer_reports(env, c.status);
            const Subscribed s = subscribe(env, {{{kPlug, kOnOff, 0x0000}}, 0, 3});
            ASSERT_TRUE(s.granted);
            EXPECT_EQ(Subscriptions(), 1u);
            // Drops every packet headed away from the device, so its keep-alive never reaches the
            // initiator.
            if(c.lost) env.wire.drop = [](const matter_test::WirePacket& p) { return !p.toDevice; };
            // Waits up to the expected end plus 1000 ms of slack; the exact bound is then checked
            // against the clock.
            EXPECT_TRUE(matter_test::run_loop_until([] { return Engine().ActiveSubscriptions() == 0; },
                3000 + c.endsWithinMs + 1000));
            // run_loop_until returns once the count reaches 0, so NowMs is close to the moment the
            // subscription ended. For the failure case that is at most 3000 + 100 ms after the
            // grant.
            EXPECT_LE(NowMs() - s.atMs, 3000 + c.endsWithinMs);
            // The one keep-alive arrives in the answered and unanswered cases; when packets are
            // lost, nothing is received.
            EXPECT_EQ(env.initiator.Reports().size(), c.lost ? 0u : 1u);
        });
    }
}

TEST(ImSubscribeOverPase, AReleasedSessionEndsItsSubscriptions) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        // Two subscriptions, both with the fourth request field set to true.
        for(int i = 0; i < 2; i++) ASSERT_TRUE(subscribe(env, {{{kPlug, kOnOff, 0x0000}}, 0, 60, true}).granted);
        EXPECT_EQ(Subscriptions(), 2u);
        matter_test::StackLock lock;
        // The device's local session id is the initiator's peer session id, which finds the
        // device-side end of the same session.
        const auto session =
            env.device.sessions.FindSecureSessionByLocalId(env.initiator.Session().AsSecureSession()->GetPeerSessionId());
        ASSERT_TRUE(session);
        env.device.sessions.ExpireSession(*session);
        // Expiring the session ends both subscriptions synchronously: the count is 0 with no loop
        // run in between.
        EXPECT_EQ(Engine().ActiveSubscriptions(), 0u);
    });
}

TEST(ImSubscribeOverPase, KeepSubscriptionsFalseEndsTheSubscribersEarlierOnes) {
    matter_test::erase_store();
    with_pase_session([](PaseEnv& env) {
        answer_reports(env, 0x00);
        // Fills the fabric to kMaxSubscriptionsPerFabric with the fourth field true, checking that
        // the count grows by one each time.
        for(size_t i = 1; i <= chip::app::InteractionModelEngine::kMaxSubscriptionsPerFabric; i++) {
            ASSERT_TRUE(subscribe(env, {{{kPlug, kOnOff, 0x0000}}, 0, 60, true}).granted);
            EXPECT_EQ(Subscriptions(), i);
        }
        // The fabric holds all it may: one more is refused.
        const Subscribed refused = subscribe(env, {{{kPlug, kOnOff, 0x0000}}, 0, 60, true});
        // The refusal is a lone StatusResponse with status 0x89; no priming chunk is sent.
        ASSERT_EQ(refused.responses.size(), 1u);
        EXPECT_EQ(ParseStatusResponse(refused.responses[0].payload), 0x89);
        // Same path, but the fourth field is false and the max interval is 2 s. It is granted even
        // though the fabric is full, and the count drops to 1.
        const Subscribed last = subscribe(env, {{{kPlug, kOnOff, 0x0000}}, 0, 2, false});
        ASSERT_TRUE(last.granted);
        EXPECT_EQ(Subscriptions(), 1u);
        // A 2 s max interval brings a keep-alive within 5 s, and it carries the new subscription's
        // id.
        ASSERT_TRUE(matter_test::run_loop_until([&] { return !env.initiator.Reports().empty(); }, 5000));
        const auto report = report_at(env, 0);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->subscriptionId, last.granted->id);
    });
}

TEST(ImSubscribeOverPase, AFabricAddedOrRemovedIsReported) {
    matter_test::erase_store();
    with_pase_session(
        [](PaseEnv& env) {
            answer_reports(env, 0x00);
            // Subscribes to attribute 0x0000 of two root clusters, 0x001F and 0x003F.
            const Subscribed s = subscribe(env, {{{kRoot, 0x001F, 0x0000}, {kRoot, 0x003F, 0x0000}}, 0, 60});
            ASSERT_TRUE(s.granted);
            fabric_test::TestCa ca;
            chip::FabricIndex index = 0;
            // Pass 0 commissions a fabric and pass 1 deletes it. Each pass must produce one report
            // listing both paths, in that order.
            for(size_t i = 0; i < 2; i++) {
                SCOPED_TRACE(i == 0 ? "added" : "removed");
                {
                    // The fabric table is changed under the stack lock, then the lock is released
                    // before the loop runs.
                    matter_test::StackLock lock;
                    if(i == 0) {
                        // Commissions with node 0x0D0D under a test CA. A returned index of 0
                        // means it failed.
                        index = fabric_test::CommissionFabric(env.fabrics, ca, 0x0D0D);
                        ASSERT_NE(index, 0);
                    } else {
                        ASSERT_EQ(env.fabrics.Delete(index), CHIP_NO_ERROR);
                    }
                }
                ASSERT_TRUE(matter_test::run_loop_until([&] { return env.initiator.Reports().size() > i; }, 5000));
                const auto report = report_at(env, i);
                ASSERT_TRUE(report);
                std::vector<std::pair<uint32_t, uint32_t>> paths;
                for(const Report& r : report->reports) paths.emplace_back(r.cluster, r.attribute);
                EXPECT_EQ(paths, (std::vector<std::pair<uint32_t, uint32_t>>{{0x001F, 0x0000}, {0x003F, 0x0000}}));
            }
        },
        true);
}

} // namespace
