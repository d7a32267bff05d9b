// Sessions, exchanges and reliable messaging through the device's UDP
// endpoint: requests on the PASE session, piggy-backed and standalone
// acknowledgements, retransmission under loss and delay, duplicates and
// replays.
#include "messaging_env.h"

#include <lib/support/CHIPMem.h>
#include <messaging/ReliableMessageMgr.h>
#include <platform/ConnectivityManager.h>
#include <transport/raw/MessageHeader.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace {

using namespace matter_core_test;
using chip::Messaging::ReliableMessageMgr;
using chip::Messaging::SendMessageFlags;

// The size of a datagram from the device that carries only an acknowledgement and no payload:
// three fixed header parts plus the MIC. The tests below tell a standalone ack apart from an
// answer by this length alone.
constexpr size_t kStandaloneAckLength = 8 + 6 + 4 + chip::kMICLength;

// Runs PASE with the default passcode and requires exactly one session on the device side. Later
// steps reach that session as env.pairing.sessions[0].
void pair(Env& env) {
    ASSERT_EQ(env.initiator.EstablishPase(), CHIP_NO_ERROR) << fw_test::log_text();
    ASSERT_EQ(env.pairing.sessions.size(), 1u);
}

TEST(Messaging, RequestOnThePaseSessionReachesTheHandlerWithItsSubject) {
    with_device([](Env& env) {
        pair(env);
        std::vector<MatterInitiator::Response> responses;
        // Echo answers type 7 with type 8 and returns the same payload. responses collects what
        // the initiator received for this one request.
        ASSERT_EQ(env.initiator.SendRequest(kEcho, 7, {1, 2, 3}, responses), CHIP_NO_ERROR);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_TRUE(responses[0].header.HasMessageType(kEcho, 8));
        EXPECT_EQ(responses[0].payload, (Bytes{1, 2, 3}));
        // The answer carried the request's acknowledgement.
        EXPECT_TRUE(responses[0].header.GetAckMessageCounter().has_value());
        // Echo copied the subject and the maximum payload of the session the request came on. A
        // PASE session has no fabric yet, so its index is the undefined one.
        EXPECT_EQ(env.echo.subject.authMode, chip::Access::AuthMode::kPase);
        EXPECT_EQ(env.echo.subject.fabricIndex, chip::kUndefinedFabricIndex);
        EXPECT_EQ(env.echo.subject.subject, 0xFFFFFFFB00000000ull);
        EXPECT_EQ(env.echo.maxPayload, 1180u);
        // Received on the IP stack's thread, handled on the stack's under its lock.
        EXPECT_TRUE(env.echo.onTheStackThread);

        // The largest payload goes, one byte more is refused.
        StackLock lock;
        // The StackLock above stays held for these calls and until the lambda returns. Nothing is
        // appended to env.pairing meanwhile, so this reference stays valid.
        const chip::SessionHandle& session = env.pairing.sessions[0];
        ExchangeContext* ec = env.device.exchanges.NewContext(session, &env.echo);
        ASSERT_NE(ec, nullptr);
        // One byte over the session's limit, so 1181 bytes against the 1180 checked above. The
        // first send is refused with MESSAGE_TOO_LONG; the second, exactly at the limit, is
        // accepted.
        std::vector<uint8_t> big(session.GetMaxPayloadSize() + 1, 0x5A);
        EXPECT_EQ(ec->SendMessage(kEcho, 1, ByteSpan(big.data(), big.size())), CHIP_ERROR_MESSAGE_TOO_LONG);
        EXPECT_EQ(ec->SendMessage(kEcho, 1, ByteSpan(big.data(), big.size() - 1)), CHIP_NO_ERROR);
    });
}

TEST(Messaging, LateAnswerIsPrecededByAStandaloneAck) {
    with_device([](Env& env) {
        pair(env);
        // Echo holds its answer for 500 ms, longer than the device waits before it acknowledges on
        // its own.
        env.echo.lateMs = 500;
        // The log index before the request, so that sent_since sees only this exchange's
        // datagrams.
        const size_t from = env.wire.log.size();
        std::vector<MatterInitiator::Response> responses;
        ASSERT_EQ(env.initiator.SendRequest(kEcho, 1, {9}, responses), CHIP_NO_ERROR);
        ASSERT_EQ(responses.size(), 1u);
        // The acknowledgement already went out alone, so the late answer carries no ack counter.
        EXPECT_FALSE(responses[0].header.GetAckMessageCounter().has_value());
        const auto request = sent_since(env.wire, from, true);
        const auto device = sent_since(env.wire, from, false);
        ASSERT_GE(request.size(), 1u);
        ASSERT_GE(device.size(), 2u);
        // The first device datagram is the standalone ack, at 200 ms after the request. The answer
        // follows at the 500 ms Echo waited.
        EXPECT_EQ(device[0].payload.size(), kStandaloneAckLength);
        EXPECT_EQ(device[0].timeMs - request[0].timeMs, 200u);
        EXPECT_EQ(device[1].timeMs - request[0].timeMs, 500u);
    });
}

// The device opens an exchange towards the initiator (which has no handler
// for it and only acknowledges); returns when the exchange ended.
struct DeviceSender : chip::Messaging::ExchangeDelegate {
    bool timedOut = false;
    bool closed = false;
    uint64_t timeoutAt = 0;
    bool answerTimeout = false; // sends one more message from the time-out
    // The result of the extra send made from the time-out; it stays empty unless answerTimeout was
    // set and the time-out ran.
    std::optional<CHIP_ERROR> lastWord;
    CHIP_ERROR OnMessageReceived(ExchangeContext*, const chip::PayloadHeader&, ByteSpan) override {
        return CHIP_NO_ERROR;
    }
    // Called when the exchange gives up on the device's message. timeoutAt uses the same clock as
    // the wire log's times, so the two can be subtracted.
    void OnResponseTimeout(ExchangeContext* ec) override {
        timedOut = true;
        timeoutAt = now_ms();
        if(answerTimeout) lastWord = ec->SendMessage(kEcho, 1, ByteSpan());
    }
    void OnExchangeClosing(ExchangeContext*) override { closed = true; }
};

// Times of the device's transmissions of its first message since `from`,
// relative to the first.
std::vector<uint64_t> transmissions(const TestWire& wire, size_t from) {
    // Retransmissions are the device datagrams byte-equal to the first one; acks and other
    // messages differ and are skipped. The first entry matches itself, so times starts with 0.
    const auto sent = sent_since(wire, from, false);
    std::vector<uint64_t> times;
    for(const auto& p : sent)
        if(p.payload == sent.front().payload) times.push_back(p.timeMs - sent.front().timeMs);
    return times;
}

// Each row sends one reliable message from the device. It then checks when each copy went out and
// whether, and when, the exchange failed.
TEST(ReliableMessaging, BackoffTheLastTryAndFailure) {
    struct Row {
        const char* name;
        int acksLost;          // -1: every one
        float jitter;
        uint32_t quietBeforeMs; // since the initiator was last heard
        uint32_t activeMs;      // the initiator's announced active interval
        // Offsets in ms of each transmission from the first one.
        std::vector<uint64_t> times;
        int64_t failsAfterLastMs; // -1: acknowledged
    };
    // The rows' numbers, with a 300 ms active interval: the gaps are 330, 330, 528 and 844 ms,
    // each after the second 1.6 times the one before. Failure comes 1351 ms after the fifth copy.
    // Full jitter makes every gap 1.25 times longer (412, 412, 660, 1056, then 1689). An idle peer
    // starts from 550 ms, and a 1000 ms interval gives 1100.
    const std::vector<Row> rows = {
        {"acknowledged at once", 0, 0.0f, 0, 300, {0}, -1},
        {"two acks lost", 2, 0.0f, 0, 300, {0, 330, 660}, -1},
        {"the last try acknowledged", 4, 0.0f, 0, 300, {0, 330, 660, 1188, 2032}, -1},
        {"every ack lost", -1, 0.0f, 0, 300, {0, 330, 660, 1188, 2032}, 1351},
        {"every ack lost, full jitter", -1, 1.0f, 0, 300, {0, 412, 824, 1484, 2540}, 1689},
        {"idle peer: the idle interval", -1, 0.0f, 5000, 300, {0, 550, 1100, 1980, 3388}, 2252},
        {"the peer's own active interval", 1, 0.0f, 0, 1000, {0, 1100}, -1},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        with_device([&](Env& env) {
            chip::ReliableMessageProtocolConfig config;
            config.mActiveRetransTimeout = chip::System::Clock::Milliseconds32(row.activeMs);
            // The interval the initiator announces, which sets the device's waits. It is set
            // before pair so that the session carries it.
            env.initiator.SetLocalMRPConfig(config);
            pair(env);
            // A fixed jitter makes the times exact: 0.0 adds none, and 1.0 is the row named full
            // jitter.
            ReliableMessageMgr::SetJitterForTest(row.jitter);
            // Leaving the initiator quiet this long makes the device use the idle interval for it,
            // as in the idle-peer row.
            if(row.quietBeforeMs) idle(row.quietBeforeMs);
            int lost = 0;
            // Drops datagrams towards the device, that is the initiator's acks. lost is counted
            // only for those, so with acksLost 2 the first two acks are dropped and the third
            // passes, which gives three transmissions.
            env.wire.drop = [&](const WirePacket& p) { return p.toDevice && (row.acksLost < 0 || lost++ < row.acksLost); };
            DeviceSender sender;
            const size_t from = env.wire.log.size();
            ExchangeContext* ec = nullptr;
            {
                StackLock lock;
                // kExpectResponse keeps the exchange open after the ack, waiting for an answer the
                // initiator does not send.
                ec = env.device.exchanges.NewContext(env.pairing.sessions[0], &sender);
                ASSERT_NE(ec, nullptr);
                ASSERT_EQ(ec->SendMessage(kEcho, 0x42, ByteSpan(), SendMessageFlags::kExpectResponse), CHIP_NO_ERROR);
            }
            // Ends on failure. In the acknowledged rows it ends after 10 s, well past their last
            // transmission.
            run_loop_until([&] { return sender.timedOut; }, 10000);
            // Set back right after the run, so that later rows and tests do not keep the fixed
            // jitter.
            ReliableMessageMgr::SetJitterForTest(-1.0f);
            EXPECT_EQ(transmissions(env.wire, from), row.times);
            EXPECT_EQ(sender.timedOut, row.failsAfterLastMs >= 0);
            if(row.failsAfterLastMs >= 0) {
                const uint64_t first = sent_since(env.wire, from, false).front().timeMs;
                // Time from the last transmission to the failure: 1351 ms without jitter, 1689 ms
                // with full jitter.
                EXPECT_EQ(sender.timeoutAt - first - row.times.back(), static_cast<uint64_t>(row.failsAfterLastMs));
                EXPECT_NE(fw_test::log_text().find("Failed to Send CHIP MessageCounter:"), std::string::npos);
                EXPECT_TRUE(sender.closed);
            }
            StackLock lock;
            // Whether the message was acknowledged or failed, nothing is left waiting for
            // retransmission.
            EXPECT_EQ(env.device.exchanges.GetReliableMessageMgr()->PendingCount(), 0u);
            if(!sender.closed) ec->Abort(); // still waiting for an answer that never comes
        });
    }
}

TEST(ReliableMessaging, DelayBeyondTheBackoffStillDeliversOnceAndAcksTheDuplicate) {
    with_device([](Env& env) {
        pair(env);
        ReliableMessageMgr::SetJitterForTest(0.0f);
        // Delay is applied in each direction, so the request arrives at 250 ms and the answer,
        // carrying the ack, arrives back at 500 ms.
        env.wire.delayMs = 250; // a round trip of 500 ms against a first wait of 330 ms
        const size_t from = env.wire.log.size();
        std::vector<MatterInitiator::Response> responses;
        ASSERT_EQ(env.initiator.SendRequest(kEcho, 3, {4, 5}, responses), CHIP_NO_ERROR);
        // Three seconds let the retransmitted request, the ack for the copy and the answer's own
        // ack finish on both sides.
        idle(3000);
        ReliableMessageMgr::SetJitterForTest(-1.0f);
        // The request went twice, the handler saw it once, and the copy was
        // acknowledged again.
        const auto toDevice = sent_since(env.wire, from, true);
        // The original goes at 0 and one copy at 330 ms. The ack arrives at 500 ms, before the
        // next copy would be due at 660 ms.
        EXPECT_EQ(std::count_if(toDevice.begin(), toDevice.end(),
                                [&](const WirePacket& p) { return p.payload == toDevice.front().payload; }),
                  2);
        // The copy carried a counter the device had already taken, so Echo ran once only.
        EXPECT_EQ(env.echo.received, 1);
        EXPECT_EQ(responses.size(), 1u);
        const auto fromDevice = sent_since(env.wire, from, false);
        // The device acknowledged the copy on its own, which shows up as a datagram of
        // standalone-ack length.
        EXPECT_TRUE(std::any_of(fromDevice.begin(), fromDevice.end(),
                                [](const WirePacket& p) { return p.payload.size() == kStandaloneAckLength; }));
        StackLock lock;
        EXPECT_EQ(env.device.exchanges.GetReliableMessageMgr()->PendingCount(), 0u);
        EXPECT_EQ(env.initiator.Exchanges().GetReliableMessageMgr()->PendingCount(), 0u);
    });
}

TEST(Messaging, DuplicatesAreAckedReplaysAndForgeriesRefused) {
    with_device([](Env& env) {
        pair(env);
        size_t from = env.wire.log.size();
        std::vector<MatterInitiator::Response> responses;
        ASSERT_EQ(env.initiator.SendRequest(kEcho, 1, {1}, responses), CHIP_NO_ERROR);
        // The encrypted request exactly as the initiator sent it. It is reused below as the
        // duplicate, as the base of the corrupted copies and as the later replay.
        const Bytes first = sent_since(env.wire, from, true).front().payload;
        idle(500);
        ASSERT_EQ(env.echo.received, 1);

        struct Row {
            const char* name;
            std::function<Bytes()> make;
            bool acked;
        };
        // acked means the device answers with exactly one standalone ack; otherwise nothing comes
        // back.
        const std::vector<Row> rows = {
            {"the same message again", [&] { return first; }, true},
            {"a changed byte", [&] { Bytes b = first; b[b.size() / 2] ^= 0x01; return b; }, false},
            {"a changed counter", [&] { Bytes b = first; b[4] ^= 0x80; return b; }, false},
            {"cut short", [&] { return Bytes(first.begin(), first.begin() + 20); }, false},
        };
        // The log length before the rows, so the finds below search only what the rows caused.
        const size_t mark = fw_test::log_text().size();
        for(const Row& row : rows) {
            SCOPED_TRACE(row.name);
            from = env.wire.log.size();
            env.wire.InjectToDevice(row.make(), MatterInitiator::kPort);
            idle(500);
            // Echo's count stays 1: the duplicate is acknowledged but not handed on, and the
            // altered or short ones are dropped.
            EXPECT_EQ(env.echo.received, 1);
            const auto answers = sent_since(env.wire, from, false);
            EXPECT_EQ(answers.size(), row.acked ? 1u : 0u);
            if(row.acked && !answers.empty()) {
                EXPECT_EQ(answers[0].payload.size(), kStandaloneAckLength);
            }
        }
        // A forgery is the session manager's line, not one of the crypto layer.
        EXPECT_NE(fw_test::log_text().find("failed authentication", mark), std::string::npos);
        EXPECT_EQ(fw_test::log_text().find("mbedTLS error", mark), std::string::npos) << fw_test::log_text().substr(mark);

        // 40 more requests move the window past the first counter: the
        // replay is refused (acknowledged, never handed on).
        for(int i = 0; i < 40; ++i) {
            responses.clear();
            // Each request takes a new counter on the session; the loop stops the test at the
            // first failure and reports its index.
            ASSERT_EQ(env.initiator.SendRequest(kEcho, 1, {2}, responses), CHIP_NO_ERROR) << i;
        }
        const int before = env.echo.received;
        // The first request's counter now lies behind the window.
        env.wire.InjectToDevice(first, MatterInitiator::kPort);
        idle(500);
        // The replay does not reach Echo again.
        EXPECT_EQ(env.echo.received, before);
    });
}

TEST(Messaging, UnsecuredMessagesReachOnlyTheSecureChannel) {
    with_device([](Env& env) {
        // Echo handles kEcho on secured sessions only; this message is unsecured, from the
        // ephemeral node 0x1234, and asks for an ack.
        const Bytes message = unsecured_message(0x1234, kEcho, 1);
        const size_t from = env.wire.log.size();
        env.wire.InjectToDevice(message, MatterInitiator::kPort);
        idle(500);
        EXPECT_EQ(env.echo.received, 0);
        // Nothing goes back, not even an ack.
        EXPECT_TRUE(sent_since(env.wire, from, false).empty());
    });
}

TEST(Messaging, ReleasedSessionEndsItsExchangesAndItsHandles) {
    with_device([](Env& env) {
        pair(env);
        DeviceSender sender;
        // From its time-out the sender tries one more message on the session being released.
        sender.answerTimeout = true;
        // Every ack is dropped, so the message stays pending until the session goes.
        env.wire.drop = [](const WirePacket& p) { return p.toDevice; };
        StackLock lock;
        const chip::SessionHandle session = env.pairing.sessions[0];
        ExchangeContext* ec = env.device.exchanges.NewContext(session, &sender);
        ASSERT_NE(ec, nullptr);
        ASSERT_EQ(ec->SendMessage(kEcho, 1, ByteSpan(), SendMessageFlags::kExpectResponse), CHIP_NO_ERROR);
        // With the lock held and no loop run, expiry itself runs the exchange's time-out and close
        // before the checks below.
        env.device.sessions.ExpireAllPASESessions();
        EXPECT_TRUE(sender.timedOut);
        EXPECT_EQ(sender.lastWord, std::optional<CHIP_ERROR>(CHIP_ERROR_INCORRECT_STATE)) << "nothing goes out on it";
        EXPECT_TRUE(sender.closed);
        // The copied handle outlives the session but reports it gone: false, a maximum payload of
        // 0, and no new exchange opens on it.
        EXPECT_FALSE(static_cast<bool>(session));
        EXPECT_EQ(session.GetMaxPayloadSize(), 0u);
        EXPECT_EQ(env.device.exchanges.NewContext(session, &sender), nullptr);
        EXPECT_EQ(env.device.exchanges.GetReliableMessageMgr()->PendingCount(), 0u);
        EXPECT_EQ(env.device.exchanges.GetNumActiveExchanges(), 0u);
    });
}

TEST(UdpEndPoint, PoolBindingAndGroups) {
    erase_store();
    ASSERT_TRUE(run([] {
        start_stack();
        start_ip_stack();
        TestWire wire; // an interface to join groups on
        wire.Init();
        StackLock lock;
        auto& manager = chip::DeviceLayer::ConnectivityMgr().UDPEndPointManager();
        std::vector<chip::Inet::UDPEndPoint*> taken;
        chip::Inet::UDPEndPoint* ep = nullptr;
        while(manager.NewEndPoint(&ep) == CHIP_NO_ERROR) taken.push_back(ep);
        // The pool holds 64 endpoints; one more is refused with ENDPOINT_POOL_FULL.
        EXPECT_EQ(taken.size(), 64u);
        EXPECT_EQ(manager.NewEndPoint(&ep), CHIP_ERROR_ENDPOINT_POOL_FULL);
        // Every taken endpoint is freed, which the count of 0 confirms, before the single endpoint
        // used below.
        for(auto* e : taken) e->Free();
        EXPECT_EQ(manager.EndPointsInUse(), 0u);

        ASSERT_EQ(manager.NewEndPoint(&ep), CHIP_NO_ERROR);
        ASSERT_EQ(ep->Bind(chip::Inet::IPAddressType::kIPv6, chip::Inet::kAnyAddress, 0), CHIP_NO_ERROR);
        // Binding to port 0 gets an ephemeral port.
        EXPECT_NE(ep->GetBoundPort(), 0); // an ephemeral port
        chip::Inet::IPAddress group{};
        group.Addr[0] = 0xFF;
        group.Addr[1] = 0x02;
        group.Addr[15] = 0xFB;
        // Joining and leaving without a given interface (nullptr); the wire provides the interface
        // to join on.
        EXPECT_EQ(ep->JoinMulticastGroup(nullptr, group), CHIP_NO_ERROR);
        EXPECT_EQ(ep->LeaveMulticastGroup(nullptr, group), CHIP_NO_ERROR);
        // The unspecified address is no group and is refused.
        EXPECT_EQ(ep->JoinMulticastGroup(nullptr, chip::Inet::kAnyAddress), CHIP_ERROR_INVALID_ADDRESS);
        chip::Inet::IPAddress linkLocal{};
        linkLocal.Addr[0] = 0xFE;
        linkLocal.Addr[1] = 0x80;
        linkLocal.Addr[15] = 1;
        const uint8_t byte = 0;
        // No interface to reach a link-local peer by.
        EXPECT_EQ(ep->SendTo(linkLocal, 5540, ByteSpan(&byte, 1)), CHIP_ERROR_INVALID_ADDRESS);
        ep->Free();
        // wire.Shutdown runs with the stack lock released. The lock is taken again so the
        // StackLock's release at the end of the scope stays balanced.
        PlatformMgr().UnlockChipStack();
        wire.Shutdown();
        PlatformMgr().LockChipStack();
    }));
}

} // namespace
