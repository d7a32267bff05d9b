// The PASE responder against the in-process initiator: the right and the
// wrong passcode, one attempt at a time, none once it stopped.
#include "messaging_env.h"

#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/PASEMessages.h>
#include <transport/raw/MessageHeader.h>

#include <gtest/gtest.h>

namespace {

using namespace matter_core_test;
namespace SC = chip::Protocols::SecureChannel;

// The PASE message type of an unsecured datagram, 0 for anything else.
uint8_t pase_type(const WirePacket& p) {
    // Returns 0 for a datagram whose header fails to decode, that is encrypted, or that ends
    // before the byte at n + 1. Otherwise it returns that byte, the message type in the payload
    // header after the packet header.
    chip::PacketHeader header;
    size_t n = 0;
    if(header.Decode(ByteSpan(p.payload.data(), p.payload.size()), n) != CHIP_NO_ERROR || header.IsEncrypted()) return 0;
    return n + 1 < p.payload.size() ? p.payload[n + 1] : 0;
}

TEST(Pase, RightPasscodeGivesTheSameSecureSessionOnBothSides) {
    with_device([](Env& env) {
        ASSERT_EQ(env.initiator.EstablishPase(), CHIP_NO_ERROR) << fw_test::log_text();
        // The device's last status report to the initiator is a success.
        ASSERT_TRUE(env.initiator.LastStatusReport().has_value());
        EXPECT_TRUE(env.initiator.LastStatusReport()->IsSuccess());
        EXPECT_EQ(env.pairing.started, 1);
        EXPECT_TRUE(env.pairing.errors.empty());
        ASSERT_EQ(env.pairing.sessions.size(), 1u);
        const chip::SessionHandle& session = env.pairing.sessions[0];
        EXPECT_TRUE(session.IsPASE());
        // Each side's peer session id is the other side's local id, in both directions.
        EXPECT_EQ(session.AsSecureSession()->GetPeerSessionId(),
                  env.initiator.Session().AsSecureSession()->GetLocalSessionId());
        EXPECT_EQ(env.initiator.Session().AsSecureSession()->GetPeerSessionId(),
                  session.AsSecureSession()->GetLocalSessionId());
        // Once paired, the responder no longer waits for an attempt.
        EXPECT_FALSE(env.device.pase.IsWaitingForPairing());

        // The response carried the window's 1000 iterations and salt.
        bool sawResponse = false;
        // Sent(false) lists the datagrams the device sent; only the PBKDF parameter response is
        // decoded.
        for(const WirePacket& p : env.wire.Sent(false)) {
            if(pase_type(p) != static_cast<uint8_t>(SC::MsgType::PBKDFParamResponse)) continue;
            chip::PacketHeader packetHeader;
            chip::PayloadHeader payloadHeader;
            size_t a = 0, b = 0;
            ASSERT_EQ(packetHeader.Decode(ByteSpan(p.payload.data(), p.payload.size()), a), CHIP_NO_ERROR);
            ASSERT_EQ(payloadHeader.Decode(ByteSpan(p.payload.data() + a, p.payload.size() - a), b), CHIP_NO_ERROR);
            // Decoded from the bytes after both headers.
            chip::PASE::PBKDFParamResponse m;
            ASSERT_EQ(chip::PASE::Decode(ByteSpan(p.payload.data() + a + b, p.payload.size() - a - b), m),
                      CHIP_NO_ERROR);
            // The iterations and salt are the ones the device's PASE window was opened with.
            EXPECT_EQ(m.iterations, 1000u);
            EXPECT_EQ(Bytes(m.salt, m.salt + m.saltLength), Bytes(std::begin(kTestSalt), std::end(kTestSalt)));
            sawResponse = true;
        }
        EXPECT_TRUE(sawResponse);

        // One PASE per window: a further attempt gets no answer.
        MatterInitiator second(env.wire);
        // The first initiator is shut down before the second starts on the same wire. It is
        // initialised again afterwards so that with_device's own Shutdown finds it running.
        env.initiator.Shutdown();
        ASSERT_EQ(second.Init(), CHIP_NO_ERROR);
        // The attempt runs out its 5000 ms: the device sends nothing back, not even a status
        // report.
        EXPECT_EQ(second.EstablishPase(kTestPasscode, 5000), CHIP_ERROR_TIMEOUT);
        EXPECT_FALSE(second.LastStatusReport().has_value());
        second.Shutdown();
        ASSERT_EQ(env.initiator.Init(), CHIP_NO_ERROR);
    });
}

TEST(Pase, WrongPasscodeFailsWithAFailureReportAndTheResponderWaitsOn) {
    struct Row {
        const char* name;
        bool initiatorChecksFirst;
    };
    for(const Row& row : {Row{"found by the device", false}, Row{"found by the initiator", true}}) {
        SCOPED_TRACE(row.name);
        with_device([&](Env& env) {
            // Per the row names, skipping the check leaves the wrong passcode for the device to
            // find and report; otherwise the initiator finds it first.
            env.initiator.SetSkipResponderCheck(!row.initiatorChecksFirst);
            // The passcode is off by one, and the call ends in INVALID_PASE_PARAMETER in both
            // rows.
            EXPECT_EQ(env.initiator.EstablishPase(kTestPasscode + 1), CHIP_ERROR_INVALID_PASE_PARAMETER);
            if(!row.initiatorChecksFirst) {
                // The device's report: Failure, secure channel, invalid parameter.
                ASSERT_TRUE(env.initiator.LastStatusReport().has_value());
                EXPECT_EQ(env.initiator.LastStatusReport()->GetGeneralCode(), SC::GeneralStatusCode::kFailure);
                EXPECT_EQ(env.initiator.LastStatusReport()->GetProtocolId(), SC::Id);
                EXPECT_EQ(env.initiator.LastStatusReport()->GetProtocolCode(),
                          static_cast<uint16_t>(SC::StatusCode::kInvalidParameter));
            }
            // Lets the device finish its side of the failed attempt before its state is checked.
            idle(1000);
            // One failed attempt is recorded and no session kept, and the responder still waits,
            // so the right passcode succeeds afterwards.
            ASSERT_EQ(env.pairing.errors.size(), 1u);
            EXPECT_EQ(env.pairing.errors[0], CHIP_ERROR_INVALID_PASE_PARAMETER);
            EXPECT_TRUE(env.pairing.sessions.empty());
            EXPECT_EQ(env.device.sessions.ActiveSecureSessionCount(), 0u);
            EXPECT_TRUE(env.device.pase.IsWaitingForPairing());
            env.initiator.SetSkipResponderCheck(false);
            EXPECT_EQ(env.initiator.EstablishPase(), CHIP_NO_ERROR);
            EXPECT_EQ(env.pairing.sessions.size(), 1u);
        });
    }
}

TEST(Pase, SecondAttemptWhileOneRunsIsAnsweredBusy) {
    with_device([](Env& env) {
        // The first initiator never gets its Pake1 through.
        env.wire.drop = [](const WirePacket& p) {
            // Dropping Pake1 leaves the device in the middle of an attempt that does not go on.
            return p.toDevice && pase_type(p) == static_cast<uint8_t>(SC::MsgType::PASE_Pake1);
        };
        // The initiator gives up after 2000 ms while the device is still pairing.
        EXPECT_EQ(env.initiator.EstablishPase(kTestPasscode, 2000), CHIP_ERROR_TIMEOUT);
        EXPECT_TRUE(env.device.pase.IsPairing());
        env.wire.drop = nullptr;

        const uint64_t started = now_ms();
        // A new attempt is refused at once with Busy.
        EXPECT_EQ(env.initiator.EstablishPase(), CHIP_ERROR_BUSY);
        ASSERT_TRUE(env.initiator.LastStatusReport().has_value());
        EXPECT_EQ(env.initiator.LastStatusReport()->GetGeneralCode(), SC::GeneralStatusCode::kBusy);
        EXPECT_EQ(env.initiator.LastStatusReport()->GetProtocolCode(), static_cast<uint16_t>(SC::StatusCode::kBusy));
        uint16_t wait = 0;
        EXPECT_TRUE(env.initiator.LastStatusReport()->GetBusyWaitTime(wait));
        // The Busy report asks the initiator to wait 1000 ms.
        EXPECT_EQ(wait, 1000);
        EXPECT_TRUE(env.pairing.errors.empty()); // a busy answer is no failed attempt

        // The stalled attempt fails 30 s after its last step; then PASE works.
        run_loop_until([&] { return !env.pairing.errors.empty(); }, 40000);
        ASSERT_EQ(env.pairing.errors.size(), 1u);
        EXPECT_EQ(env.pairing.errors[0], CHIP_ERROR_TIMEOUT);
        // The device's last step came within the initiator's 2000 ms before started, so 30 s after
        // it is at least 28 s after started; 27000 leaves a margin.
        EXPECT_GE(now_ms() - started, 27000u);
        EXPECT_EQ(env.initiator.EstablishPase(), CHIP_NO_ERROR);
        // The first and the last attempt count as started; the one answered Busy does not.
        EXPECT_EQ(env.pairing.started, 2);
    });
}

TEST(Pase, AttemptSurvivesAFloodOfNewUnsecuredPeers) {
    with_device([](Env& env) {
        env.wire.drop = [](const WirePacket& p) {
            return p.toDevice && pase_type(p) == static_cast<uint8_t>(SC::MsgType::PASE_Pake1);
        };
        // The initiator gives up after 1000 ms and leaves the device's attempt open.
        EXPECT_EQ(env.initiator.EstablishPase(kTestPasscode, 1000), CHIP_ERROR_TIMEOUT);
        // More new peers than unsecured sessions: none evicts the attempt's.
        for(chip::NodeId peer = 1; peer <= 8; ++peer)
            env.wire.InjectToDevice(unsecured_message(peer, SC::Id, static_cast<uint8_t>(SC::MsgType::MsgCounterSyncReq)),
                                    MatterInitiator::kPort);
        // Gives the device time to handle all eight messages.
        idle(500);
        StackLock lock;
        // The attempt's unsecured session outlived the eight new peers, and no error was recorded.
        EXPECT_TRUE(env.device.pase.IsPairing());
        EXPECT_TRUE(env.pairing.errors.empty());
    });
}

TEST(Pase, NoneOnceTheResponderStopped) {
    with_device([](Env& env) {
        // Stopped in the middle of an attempt, and before the next one.
        env.wire.drop = [](const WirePacket& p) {
            return p.toDevice && pase_type(p) == static_cast<uint8_t>(SC::MsgType::PASE_Pake1);
        };
        EXPECT_EQ(env.initiator.EstablishPase(kTestPasscode, 1000), CHIP_ERROR_TIMEOUT);
        env.wire.drop = nullptr;
        {
            StackLock lock;
            EXPECT_TRUE(env.device.pase.IsPairing());
            // Clear stops the responder in the middle of the open attempt and ends its waiting.
            env.device.pase.Clear();
            EXPECT_FALSE(env.device.pase.IsWaitingForPairing());
        }
        // No answer comes: the attempt runs out its 5000 ms without a status report.
        EXPECT_EQ(env.initiator.EstablishPase(kTestPasscode, 5000), CHIP_ERROR_TIMEOUT);
        EXPECT_FALSE(env.initiator.LastStatusReport().has_value());
        // Clearing records no error and establishes no session.
        EXPECT_TRUE(env.pairing.errors.empty());
        EXPECT_TRUE(env.pairing.sessions.empty());
        EXPECT_EQ(env.device.sessions.SecureSessionsInUse(), 0u); // the stopped attempt's slot went back
    });
}

} // namespace
