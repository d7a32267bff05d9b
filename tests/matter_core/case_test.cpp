// The CASE responder against the in-process initiator: sessions on one of
// several fabrics, with and without intermediates, what it refuses and with
// which status, a pool of attempts; the messages' decoding and the
// destination identifier against python's HMAC.
#include "messaging_env.h"

#include <lib/core/TLV.h>
#include <protocols/secure_channel/CASEMessages.h>
#include <protocols/secure_channel/CASESession.h>
#include <protocols/secure_channel/Constants.h>
#include <transport/raw/MessageHeader.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using namespace matter_core_test;
namespace SC = chip::Protocols::SecureChannel;

// Runs a CASE responder on the simulated device against an in-process initiator. with_case_device
// puts a CaseDevice on the heap holding a fabric, device and controller identities, a fabric
// table, an attempt recorder and the responder. It starts listening under the stack lock, runs the
// test body, and shuts the responder down. Tests establish sessions on one or two fabrics, check
// refusals and their status reports, fill the attempt pool and the session table, and close
// sessions by status report. Decoder tests read hand-built TLV and captured messages, and two
// tests compare results with python3 run through popen.
constexpr uint64_t kFabricId = 0xFAB000000000001Dull;
constexpr chip::NodeId kDeviceNode = 0xDEDEDEDE00010001ull;
constexpr chip::NodeId kControllerNode = 0x000000000001B669ull;

// The device on one fabric, its CASE responder listening.
struct CaseDevice {
    // Members are initialised in declaration order. fabric comes first, so the initialisers of
    // device and controller can call fabric.Issue.
    explicit CaseDevice(bool withIcac) : fabric(kFabricId, withIcac) {}
    TestFabric fabric;
    OperationalIdentity device = fabric.Issue(kDeviceNode);
    OperationalIdentity controller = fabric.Issue(kControllerNode);
    TestFabrics fabrics;
    PairingRecorder attempts;
    chip::CASESession responder;
};

void with_case_device(bool withIcac, const std::function<void(Env&, CaseDevice&)>& body) {
    with_device([&](Env& env) {
        auto d = std::make_unique<CaseDevice>(withIcac);
        // The device's fabric is added first and gets fabric index 1, which the session tests
        // expect.
        d->fabrics.Add(d->fabric, d->device);
        {
            StackLock lock;
            ASSERT_EQ(d->responder.ListenForSessionEstablishment(env.device.exchanges, &d->fabrics, &d->attempts),
                      CHIP_NO_ERROR);
        }
        body(env, *d);
        // Runs even when the body ends early on a failed ASSERT, since that only returns from the
        // body lambda.
        StackLock lock;
        d->responder.Shutdown();
    });
}

// The secure channel message type of an unsecured datagram, 0 for others.
uint8_t channel_type(const WirePacket& p) {
    chip::PacketHeader header;
    size_t n = 0;
    // Returns 0 when the header does not decode or the message is encrypted, so secured traffic
    // never counts as a Sigma.
    if(header.Decode(ByteSpan(p.payload.data(), p.payload.size()), n) != CHIP_NO_ERROR || header.IsEncrypted()) return 0;
    // Reads the byte at n + 1, where n is the decoded header length. A payload too short for it
    // gives 0.
    return n + 1 < p.payload.size() ? p.payload[n + 1] : 0;
}

// The echo over the session: who the device's side says the peer is.
chip::Access::SubjectDescriptor echo_subject(Env& env) {
    // Only one echo response is expected. The subject comes from what the device's echo handler
    // recorded, not from the response.
    std::vector<MatterInitiator::Response> responses;
    EXPECT_EQ(env.initiator.SendRequest(kEcho, 0x01, {1, 2, 3}, responses), CHIP_NO_ERROR);
    EXPECT_EQ(responses.size(), 1u);
    return env.echo.subject;
}

// Checks general code, protocol id and protocol code of the last report, so a report from another
// protocol with the same number fails.
void expect_status(const MatterInitiator& initiator, SC::GeneralStatusCode general, SC::StatusCode code) {
    ASSERT_TRUE(initiator.LastStatusReport().has_value());
    EXPECT_EQ(initiator.LastStatusReport()->GetGeneralCode(), general);
    EXPECT_EQ(initiator.LastStatusReport()->GetProtocolId(), SC::Id);
    EXPECT_EQ(initiator.LastStatusReport()->GetProtocolCode(), static_cast<uint16_t>(code));
}

TEST(Case, SessionOnTheFabricWithAndWithoutIntermediate) {
    for(bool withIcac : {false, true}) {
        SCOPED_TRACE(withIcac ? "with ICAC" : "without ICAC");
        with_case_device(withIcac, [](Env& env, CaseDevice& d) {
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR)
                << fw_test::log_text();
            expect_status(env.initiator, SC::GeneralStatusCode::kSuccess, SC::StatusCode::kSessionEstablishmentSuccess);
            ASSERT_EQ(d.attempts.sessions.size(), 1u);
            EXPECT_TRUE(d.attempts.errors.empty());
            const chip::SessionHandle& session = d.attempts.sessions[0];
            ASSERT_TRUE(session.IsCASE());
            // The device's peer session id must equal the initiator's local id, which shows both
            // ends bound the same session.
            EXPECT_EQ(session.AsSecureSession()->GetPeerSessionId(),
                      env.initiator.Session().AsSecureSession()->GetLocalSessionId());
            EXPECT_EQ(session.AsSecureSession()->GetLocalNodeId(), kDeviceNode);

            // Messages flow both ways; the device sees the controller's node
            // on fabric index 1.
            const chip::Access::SubjectDescriptor subject = echo_subject(env);
            EXPECT_EQ(subject.authMode, chip::Access::AuthMode::kCase);
            EXPECT_EQ(subject.fabricIndex, 1);
            EXPECT_EQ(subject.subject, kControllerNode);
            StackLock lock;
            // A finished handshake must not keep an attempt slot in use.
            EXPECT_EQ(d.responder.AttemptsRunning(), 0u);
        });
    }
}

TEST(Case, EachFabricAnswersItsOwnDestination) {
    with_case_device(false, [](Env& env, CaseDevice& d) {
        const TestFabric other(kFabricId + 1, true);
        const OperationalIdentity onOther = other.Issue(kDeviceNode + 7);
        const OperationalIdentity controller = other.Issue(kControllerNode);
        // Add returns the new fabric index, 2. The responder then chooses a fabric by the
        // destination identifier of each Sigma1.
        EXPECT_EQ(d.fabrics.Add(other, onOther), 2);
        ASSERT_EQ(env.initiator.EstablishCase(other, controller, kDeviceNode + 7), CHIP_NO_ERROR);
        EXPECT_EQ(echo_subject(env).fabricIndex, 2);
        ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR);
        EXPECT_EQ(echo_subject(env).fabricIndex, 1);
        EXPECT_EQ(d.attempts.sessions.size(), 2u);
    });
}

TEST(Case, Sigma1AskingForResumptionGetsAFullSigma2) {
    with_case_device(false, [](Env& env, CaseDevice& d) {
        MatterInitiator::CaseOptions options;
        options.askResumption = true;
        ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode, options), CHIP_NO_ERROR);
        int sigma2 = 0, resumed = 0;
        // Counts the secure channel type of every unsecured packet in Sent(false). Exactly one
        // full Sigma2 and no Sigma2Resume must appear.
        for(const WirePacket& p : env.wire.Sent(false)) {
            sigma2 += channel_type(p) == static_cast<uint8_t>(SC::MsgType::CASE_Sigma2);
            resumed += channel_type(p) == static_cast<uint8_t>(SC::MsgType::CASE_Sigma2Resume);
        }
        EXPECT_EQ(sigma2, 1);
        EXPECT_EQ(resumed, 0);
        EXPECT_EQ(echo_subject(env).subject, kControllerNode);
    });
}

TEST(Case, RefusedWithTheirStatusAndTheResponderGoesOn) {
    struct Row {
        const char* name;
        std::function<CHIP_ERROR(Env&, CaseDevice&)> attempt;
        SC::StatusCode code;
    };
    // Every row fails with the same initiator error. The rows differ in the status code of the
    // report: the first two, where the destination does not match, get kNoSharedTrustRoots, and
    // the three with a bad Sigma3 or certificate get kInvalidParameter.
    const Row rows[] = {
        {"a fabric the device is not on",
         [](Env& env, CaseDevice&) {
             const TestFabric stranger(kFabricId, false); // same id, another root
             return env.initiator.EstablishCase(stranger, stranger.Issue(kControllerNode), kDeviceNode);
         },
         SC::StatusCode::kNoSharedTrustRoots},
        {"another node id on the fabric",
         [](Env& env, CaseDevice& d) { return env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode + 1); },
         SC::StatusCode::kNoSharedTrustRoots},
        {"a wrong Sigma3 signature",
         [](Env& env, CaseDevice& d) {
             MatterInitiator::CaseOptions options;
             options.corruptSignature = true;
             return env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode, options);
         },
         SC::StatusCode::kInvalidParameter},
        {"the initiator's NOC past its notAfter",
         [](Env& env, CaseDevice& d) {
             // The identity is issued with a date one before kTestLastKnownGood, which the test
             // treats as a notAfter already in the past.
             const OperationalIdentity expired = d.fabric.Issue(kControllerNode, kTestLastKnownGood - 1);
             return env.initiator.EstablishCase(d.fabric, expired, kDeviceNode);
         },
         SC::StatusCode::kInvalidParameter},
        {"the initiator's NOC from another root",
         [](Env& env, CaseDevice& d) {
             const TestFabric stranger(kFabricId, false);
             return env.initiator.EstablishCase(d.fabric, stranger.Issue(kControllerNode), kDeviceNode);
         },
         SC::StatusCode::kInvalidParameter},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        with_case_device(false, [&](Env& env, CaseDevice& d) {
            EXPECT_EQ(row.attempt(env, d), CHIP_ERROR_INVALID_CASE_PARAMETER);
            expect_status(env.initiator, SC::GeneralStatusCode::kFailure, row.code);
            // The idle second lets the responder record its failure, which arrives after the
            // initiator already has the report.
            idle(1000);
            EXPECT_EQ(d.attempts.errors.size(), 1u);
            EXPECT_TRUE(d.attempts.sessions.empty());
            EXPECT_EQ(env.device.sessions.SecureSessionsInUse(), 0u);
            // A proper attempt after the refusal succeeds, so a refused attempt leaves the
            // responder listening.
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR);
            EXPECT_EQ(d.attempts.sessions.size(), 1u);
        });
    }
}

TEST(Case, AttemptsBeyondThePoolAreAnsweredBusy) {
    with_case_device(false, [](Env& env, CaseDevice& d) {
        // Sigma1s whose initiators never send Sigma3.
        auto sigma1 = [&] {
            chip::Crypto::P256Keypair eph;
            EXPECT_EQ(eph.Initialize(chip::Crypto::ECPKeyTarget::ECDH), CHIP_NO_ERROR);
            chip::CASE::Sigma1 m;
            chip::Crypto::DRBG_get_bytes(m.initiatorRandom, sizeof m.initiatorRandom);
            m.initiatorSessionId = 0x1234;
            EXPECT_EQ(chip::CASE::ComputeDestinationId(ByteSpan(d.fabric.ipk.data(), d.fabric.ipk.size()),
                                                       ByteSpan(m.initiatorRandom), d.fabric.rootPublicKey, kFabricId,
                                                       kDeviceNode, m.destinationId),
                      CHIP_NO_ERROR);
            std::memcpy(m.initiatorEphPubKey, eph.Pubkey().ConstBytes(), sizeof m.initiatorEphPubKey);
            uint8_t out[chip::CASE::kMaxSigma1Length];
            size_t length = 0;
            EXPECT_EQ(chip::CASE::Encode(m, chip::MutableByteSpan(out), length), CHIP_NO_ERROR);
            return Bytes(out, out + length);
        };
        const uint64_t started = now_ms();
        for(size_t i = 0; i < chip::CASESession::kMaxAttempts; ++i) {
            std::vector<MatterInitiator::Response> responses;
            // Each Sigma1 takes one of the kMaxAttempts slots and gets a Sigma2, and no Sigma3
            // ever follows.
            ASSERT_EQ(env.initiator.SendUnsecured(SC::MsgType::CASE_Sigma1, sigma1(), responses), CHIP_NO_ERROR);
            ASSERT_EQ(responses.size(), 1u);
            EXPECT_TRUE(responses[0].header.HasMessageType(SC::MsgType::CASE_Sigma2));
        }
        // With every slot taken, a full attempt is answered with a busy report carrying
        // kBusyWaitMs.
        EXPECT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_ERROR_BUSY);
        expect_status(env.initiator, SC::GeneralStatusCode::kBusy, SC::StatusCode::kBusy);
        uint16_t wait = 0;
        EXPECT_TRUE(env.initiator.LastStatusReport()->GetBusyWaitTime(wait));
        EXPECT_EQ(wait, chip::CASESession::kBusyWaitMs);
        EXPECT_TRUE(d.attempts.errors.empty()); // a busy answer is no failed attempt

        // The stalled attempts end 30 s after their Sigma2; then CASE works.
        run_loop_until([&] { return d.attempts.errors.size() == chip::CASESession::kMaxAttempts; }, 40000);
        EXPECT_GE(now_ms() - started, 29000u);
        for(CHIP_ERROR e : d.attempts.errors) EXPECT_EQ(e, CHIP_ERROR_TIMEOUT);
        EXPECT_EQ(env.device.sessions.SecureSessionsInUse(), 0u);
        EXPECT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR);
    });
}

TEST(Case, ANewSessionTakesThePlaceOfTheLeastRecentlyHeardOne) {
    with_case_device(false, [](Env& env, CaseDevice& d) {
        // Establishing one session more than the table holds forces one eviction.
        const size_t slots = chip::SessionManager::kMaxSecureSessions;
        for(size_t i = 0; i <= slots; ++i) {
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR) << i;
            // The 10 ms apart give every session a different time last heard from, so the oldest
            // is clearly the least recent.
            idle(10);
        }
        ASSERT_EQ(d.attempts.sessions.size(), slots + 1);
        // The first session's handle becomes empty once it is evicted, and the other slots stay
        // held.
        EXPECT_FALSE(d.attempts.sessions[0]);
        for(size_t i = 1; i <= slots; ++i) EXPECT_TRUE(d.attempts.sessions[i]) << i;
        EXPECT_EQ(env.device.sessions.ActiveSecureSessionCount(), slots);
        EXPECT_EQ(echo_subject(env).subject, kControllerNode);
    });
}

TEST(Case, APaseForTheWindowMakesRoomAsANewCaseSessionDoes) {
    with_case_device(false, [](Env& env, CaseDevice& d) {
        const size_t slots = chip::SessionManager::kMaxSecureSessions;
        for(size_t i = 0; i < slots; ++i) {
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR) << i;
            idle(10);
        }
        ASSERT_EQ(env.device.sessions.ActiveSecureSessionCount(), slots);
        // The least recently heard is busy: an exchange of the device works on it.
        ExchangeContext* busy = nullptr;
        {
            StackLock lock;
            // An exchange the device opens on the oldest session keeps that session busy, so the
            // eviction below must pass it over.
            busy = env.device.exchanges.NewContext(d.attempts.sessions[0], &env.echo);
            ASSERT_NE(busy, nullptr);
        }
        // A new commissioner, whose own table is empty: without the passcode
        // it makes no room, with it it pairs with the window.
        env.initiator.Shutdown();
        MatterInitiator commissioner(env.wire);
        ASSERT_EQ(commissioner.Init(), CHIP_NO_ERROR);
        // Skipping the responder check lets the wrong passcode run on the device until it fails
        // there, which is recorded as a PASE error without evicting any CASE session.
        commissioner.SetSkipResponderCheck(true);
        EXPECT_EQ(commissioner.EstablishPase(kTestPasscode + 1), CHIP_ERROR_INVALID_PASE_PARAMETER);
        for(size_t i = 0; i < slots; ++i) EXPECT_TRUE(d.attempts.sessions[i]) << i;
        commissioner.SetSkipResponderCheck(false);
        EXPECT_EQ(commissioner.EstablishPase(), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(env.pairing.errors, std::vector<CHIP_ERROR>{CHIP_ERROR_INVALID_PASE_PARAMETER});
        ASSERT_EQ(env.pairing.sessions.size(), 1u);
        EXPECT_TRUE(env.pairing.sessions[0]);
        EXPECT_TRUE(d.attempts.sessions[0]) << "the busy one stays";
        // The PASE session took the place of sessions[1], the idle one heard from least recently.
        EXPECT_FALSE(d.attempts.sessions[1]) << "the idle one heard from least recently went";
        for(size_t i = 2; i < slots; ++i) EXPECT_TRUE(d.attempts.sessions[i]) << i;
        EXPECT_EQ(env.device.sessions.ActiveSecureSessionCount(), slots);
        {
            StackLock lock;
            // Closing the exchange under the lock and starting env.initiator again leave the
            // environment as with_case_device's cleanup expects.
            busy->Close();
        }
        commissioner.Shutdown();
        ASSERT_EQ(env.initiator.Init(), CHIP_NO_ERROR);
    });
}

// A secure channel status report on a new exchange of the initiator's
// session, acknowledged or not (as a peer that closes sends it).
void send_status(Env& env, SC::GeneralStatusCode general, SC::StatusCode code, bool reliable) {
    const chip::Protocols::SecureChannel::StatusReport report(general, SC::Id, static_cast<uint16_t>(code));
    uint8_t payload[chip::Protocols::SecureChannel::StatusReport::kFixedLength];
    size_t length = 0;
    ASSERT_EQ(report.Encode(chip::MutableByteSpan(payload), length), CHIP_NO_ERROR);
    StackLock lock;
    // The exchange has no delegate, and it is closed right after sending, so any acknowledgement
    // is handled by the exchange layer.
    ExchangeContext* ec = env.initiator.Exchanges().NewContext(env.initiator.Session(), nullptr);
    ASSERT_NE(ec, nullptr);
    // Without a reliable send, kNoAutoRequestAck keeps the report from asking for an
    // acknowledgement.
    ASSERT_EQ(ec->SendMessage(SC::MsgType::StatusReport, ByteSpan(payload, length),
                  reliable ? chip::Messaging::SendMessageFlags::kNone : chip::Messaging::SendMessageFlags::kNoAutoRequestAck),
        CHIP_NO_ERROR);
    ec->Close();
}

TEST(Case, APeersCloseSessionFreesItsSessionAtOnce) {
    struct Row {
        const char* name;
        SC::GeneralStatusCode general;
        SC::StatusCode code;
        bool reliable;
        bool closes;
    };
    // Only a success general code with kCloseSession closes the session. Another code, or
    // kCloseSession under a failure, leaves both sessions.
    const Row rows[] = {
        {"CloseSession", SC::GeneralStatusCode::kSuccess, SC::StatusCode::kCloseSession, false, true},
        {"CloseSession asking for an acknowledgement", SC::GeneralStatusCode::kSuccess, SC::StatusCode::kCloseSession,
            true, true},
        {"another status", SC::GeneralStatusCode::kSuccess, SC::StatusCode::kSessionEstablishmentSuccess, false, false},
        {"CloseSession's code with a failure", SC::GeneralStatusCode::kFailure, SC::StatusCode::kCloseSession, false,
            false},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        with_case_device(false, [&](Env& env, CaseDevice& d) {
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR);
            // Two sessions of the same peer, so that closing the newer one shows the other is
            // untouched.
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR);
            ASSERT_EQ(env.device.sessions.ActiveSecureSessionCount(), 2u);
            // Marks the wire log, so that only the device's packets after the status report are
            // counted.
            const size_t from = env.wire.log.size();
            send_status(env, row.general, row.code, row.reliable);
            idle(300);
            ASSERT_EQ(d.attempts.sessions.size(), 2u);
            EXPECT_TRUE(d.attempts.sessions[0]) << "another session of the same peer stays";
            EXPECT_EQ(static_cast<bool>(d.attempts.sessions[1]), !row.closes);
            EXPECT_EQ(env.device.sessions.ActiveSecureSessionCount(), row.closes ? 1u : 2u);
            // Acknowledged when asked (before the session went), else unanswered.
            EXPECT_EQ(sent_since(env.wire, from, false).size(), row.reliable ? 1u : 0u);
        });
    }
}

TEST(Case, NoneOnceTheResponderStopped) {
    with_case_device(false, [](Env& env, CaseDevice& d) {
        {
            StackLock lock;
            d.responder.Shutdown();
            EXPECT_FALSE(d.responder.IsListening());
        }
        // The 5000 ms timeout runs out with no reply at all, not even a status report, since
        // nothing listens any more.
        EXPECT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode, {}, 5000), CHIP_ERROR_TIMEOUT);
        EXPECT_FALSE(env.initiator.LastStatusReport().has_value());
        EXPECT_EQ(env.device.sessions.SecureSessionsInUse(), 0u);
    });
}

// Declared here for the oracle test and defined with the message tests below.
std::string hex(ByteSpan b);

// Python's own key schedule (case_oracle.py) on what the initiator saw:
// Sigma2 decrypts and carries the device's valid signature, and the session
// keys agree (their attestation challenge).
TEST(Case, KeyScheduleAgreesWithAnIndependentOracle) {
    for(bool withIcac : {false, true}) {
        SCOPED_TRACE(withIcac ? "with ICAC" : "without ICAC");
        with_case_device(withIcac, [](Env& env, CaseDevice& d) {
            ASSERT_EQ(env.initiator.EstablishCase(d.fabric, d.controller, kDeviceNode), CHIP_NO_ERROR);
            ASSERT_EQ(d.attempts.sessions.size(), 1u);
            const auto& t = env.initiator.LastCaseTranscript();
            auto span = [](const Bytes& b) { return ByteSpan(b.data(), b.size()); };
            // The oracle receives the IPK, the initiator's ephemeral private key and the three
            // Sigma messages in hex. 2>&1 folds any python error into out, so it shows when pclose
            // is nonzero.
            const std::string command = std::string("python3 ") + CASE_ORACLE + " " +
                                        hex(ByteSpan(d.fabric.ipk.data(), d.fabric.ipk.size())) + " " +
                                        hex(span(t.ephemeralPrivateKey)) + " " + hex(span(t.sigma1)) + " " +
                                        hex(span(t.sigma2)) + " " + hex(span(t.sigma3)) + " 2>&1";
            FILE* p = popen(command.c_str(), "r");
            ASSERT_NE(p, nullptr);
            std::string out;
            char line[256];
            while(fgets(line, sizeof line, p)) out += line;
            EXPECT_EQ(pclose(p), 0) << out;
            StackLock lock;
            // The oracle's one output line must be the device session's attestation challenge in
            // hex, which holds only if both key schedules agree.
            EXPECT_EQ(out, hex(d.attempts.sessions[0].AsSecureSession()->GetAttestationChallenge()) + "\n");
        });
    }
}

// ---------------------------------------------------------------------------
// The messages and the key schedule

std::string hex(ByteSpan b) {
    // Two lowercase hex digits per byte, in the same form that bytes.fromhex reads in the python
    // commands.
    std::string s;
    char two[3];
    for(uint8_t v : b) {
        std::snprintf(two, sizeof two, "%02x", v);
        s += two;
    }
    return s;
}

TEST(CaseMessages, DestinationIdentifierAgreesWithPythonsHmac) {
    ASSERT_TRUE(run([&] {
        start_stack();
        uint8_t ipk[16], random[32];
        chip::Crypto::P256Keypair root;
        ASSERT_EQ(root.Initialize(chip::Crypto::ECPKeyTarget::ECDSA), CHIP_NO_ERROR);
        chip::Crypto::DRBG_get_bytes(ipk, sizeof ipk);
        chip::Crypto::DRBG_get_bytes(random, sizeof random);
        uint8_t id[32];
        ASSERT_EQ(chip::CASE::ComputeDestinationId(ByteSpan(ipk), ByteSpan(random), root.Pubkey(), kFabricId,
                                                   kDeviceNode, id),
                  CHIP_NO_ERROR);
        // The script computes HMAC-SHA256 keyed by the IPK over the random, the 65-byte root
        // public key, and fabric id and node id packed as two little-endian 64-bit integers.
        const std::string script =
            "python3 -c \"import hmac,hashlib,struct,sys; a=sys.argv; "
            "print(hmac.new(bytes.fromhex(a[1]), bytes.fromhex(a[2])+bytes.fromhex(a[3])+struct.pack('<QQ',int(a[4]),"
            "int(a[5])), hashlib.sha256).hexdigest())\" " +
            hex(ByteSpan(ipk)) + " " + hex(ByteSpan(random)) + " " +
            hex(ByteSpan(root.Pubkey().ConstBytes(), 65)) + " " + std::to_string(kFabricId) + " " +
            std::to_string(kDeviceNode);
        FILE* p = popen(script.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        // fgets keeps the newline, so only the first 64 characters (32 bytes in hex) are compared
        // with the computed id.
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        EXPECT_EQ(std::string(line).substr(0, 64), hex(ByteSpan(id)));
    }));
}

// A Sigma1 of the given context-tagged fields, as raw TLV.
Bytes tlv_struct(const Bytes& fields) {
    // Wraps the fields between the structure's opening and closing bytes, with nothing else added.
    Bytes b{0x15};
    b.insert(b.end(), fields.begin(), fields.end());
    b.push_back(0x18);
    return b;
}

Bytes bytes_field(uint8_t tag, size_t n, uint8_t fill = 0x11) {
    // The length is a single byte, so n must be at most 255. The 65-byte key and the 200-byte NOC
    // fit.
    Bytes b{0x30, tag, static_cast<uint8_t>(n)};
    b.insert(b.end(), n, fill);
    return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for(const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(CaseMessages, Sigma1DecodingTable) {
    const Bytes random = bytes_field(1, 32);
    // This session field decodes to 0x1234, which every successful row checks.
    const Bytes session = {0x25, 0x02, 0x34, 0x12};
    const Bytes dest = bytes_field(3, 32);
    const Bytes key = bytes_field(4, 65, 0x04);
    struct Row {
        const char* name;
        Bytes message;
        CHIP_ERROR expected;
        bool resumption;
    };
    // The rows cover a resumption id that needs its MIC, the required ephemeral key, exact field
    // lengths (31 bytes of random fail), duplicate tags and an unknown later field that is
    // skipped.
    const Row rows[] = {
        {"the four fields", tlv_struct(concat({random, session, dest, key})), CHIP_NO_ERROR, false},
        {"with resumption", tlv_struct(concat({random, session, dest, key, bytes_field(6, 16), bytes_field(7, 16)})),
         CHIP_NO_ERROR, true},
        {"resumption id without its MIC", tlv_struct(concat({random, session, dest, key, bytes_field(6, 16)})),
         CHIP_ERROR_INVALID_TLV_ELEMENT, false},
        {"no ephemeral key", tlv_struct(concat({random, session, dest})), CHIP_ERROR_INVALID_TLV_ELEMENT, false},
        {"a short random", tlv_struct(concat({bytes_field(1, 31), session, dest, key})), CHIP_ERROR_INVALID_TLV_ELEMENT,
         false},
        {"a field twice", tlv_struct(concat({random, random, session, dest, key})), CHIP_ERROR_INVALID_TLV_TAG, false},
        {"a later field is skipped", tlv_struct(concat({random, session, dest, key, {0x24, 0x09, 0x01}})), CHIP_NO_ERROR,
         false},
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        chip::CASE::Sigma1 m;
        EXPECT_EQ(chip::CASE::Decode(ByteSpan(row.message.data(), row.message.size()), m), row.expected);
        if(row.expected == CHIP_NO_ERROR) {
            EXPECT_EQ(m.initiatorSessionId, 0x1234);
            EXPECT_EQ(m.hasResumption, row.resumption);
        }
    }
    // Anything after the structure is refused.
    Bytes trailing = tlv_struct(concat({random, session, dest, key}));
    // One extra byte after the closing of the structure is enough to refuse the whole message.
    trailing.push_back(0x18);
    chip::CASE::Sigma1 m;
    EXPECT_EQ(chip::CASE::Decode(ByteSpan(trailing.data(), trailing.size()), m), CHIP_ERROR_INVALID_TLV_ELEMENT);
}

TEST(CaseMessages, EncryptedDataNeedsItsFields) {
    const Bytes noc = bytes_field(1, 200);
    const Bytes signature = bytes_field(3, 64);
    const Bytes resumption = bytes_field(4, 16);
    chip::CASE::TBEData m;
    const Bytes sigma2 = tlv_struct(concat({noc, signature, resumption}));
    // Sigma2's encrypted data is accepted with NOC, signature and resumption id and no ICAC.
    EXPECT_EQ(chip::CASE::DecodeTBEData2(ByteSpan(sigma2.data(), sigma2.size()), m), CHIP_NO_ERROR);
    EXPECT_TRUE(m.hasResumptionId);
    EXPECT_TRUE(m.icac.empty());
    const Bytes sigma3 = tlv_struct(concat({noc, signature}));
    // Without the resumption id, the Sigma2 decoder refuses data that the Sigma3 decoder accepts.
    EXPECT_EQ(chip::CASE::DecodeTBEData2(ByteSpan(sigma3.data(), sigma3.size()), m), CHIP_ERROR_INVALID_TLV_ELEMENT);
    EXPECT_EQ(chip::CASE::DecodeTBEData3(ByteSpan(sigma3.data(), sigma3.size()), m), CHIP_NO_ERROR);
    const Bytes unsigned_ = tlv_struct(concat({noc}));
    EXPECT_EQ(chip::CASE::DecodeTBEData3(ByteSpan(unsigned_.data(), unsigned_.size()), m), CHIP_ERROR_INVALID_TLV_ELEMENT);
    // A certificate longer than any certificate.
    Bytes big{0x31, 0x01, 0x00, 0x02};
    big.insert(big.end(), 512, 0x22);
    const Bytes tooLong = tlv_struct(concat({big, signature}));
    EXPECT_EQ(chip::CASE::DecodeTBEData3(ByteSpan(tooLong.data(), tooLong.size()), m), CHIP_ERROR_INVALID_TLV_ELEMENT);
}

// What a real controller sent, and a reference node answered, in CASE: our
// decoders read every field of them.
TEST(CaseMessages, ReadsARealControllersMessages) {
    struct Row {
        const char* name;
        const char* hex;
    };
    const Row rows[] = {
        {"Sigma1",
         "1530012054cd381c7b8c1496bd8d3535cf7f689ad4e5fab843c63fff57df452b5a9da9fa2502716d300320e5384bba200427"
         "68138dcec80a4d737bb8cfc94817a83c51ceac649db2efedcc30044104f9f2790cba17ef60f00999d9c020da1b2cb98cd13f"
         "8fbe6eb05de55af05afdf7a815ad4ab28038c6cf4b77767a84e404532e3fe03b1a4c9c37114bf653af69cf35052501f40125"
         "022c012503a00f24041524050c26060000060124070a2408001818"},
        {"Sigma2",
         "1530012033930c4082b8fa691306a304b332dc8785d9d49fa7e8e1888666208e6cf21d45250211c93003410439c4ac79710f"
         "a490c10370312e47f0edab5f00f1630897fc2972a17bb7113390cc794df834e51feb8e05a56e7f4801dd6d64a5a091a7b259"
         "d09a7fa73aeae19031046301bfc148c430c1a2d7652e98534a96755f007811d4d8205757a7635465a781f8d2367e1434c558"
         "73cf7a212e96657ac066ff1d32bb818021e2f7125365ff0b0d32860ebe1e7a58d669abd14b9a92110f77dd6fc52bb289d49e"
         "7cf0cfe8f558ecd6661e7b1b25a8590433a39a2ff96bc6725f60b20c56620c4ff86f532a36fa5a085e4c9762c99fb65493cd"
         "b0e9be23dde3407732fcfd21770f9452e3d9843081cc0e7489eb54a5d90677e486ef25793a3077e129406407a9e7753475e0"
         "42e828ff0d02e97c8eb81ba84bfd3831d6877db09c588dbd2313615aaf01c0ff7a8932e359a0f724a7ab678fc2f0d15154ab"
         "c5e2d4f56e96ba9ec92f43db3d7d78796b776fdcefe8b345f088e1aa2fa4994cf419c6d4336594eb30f8a2d6f29548339924"
         "2280fbb9ce7e0c0f4088f6ff886b81e36ed06b4391c3144c0cec084be1fd75d4a10d4bf29058ade0285f94d7e13d2d53be1b"
         "a2178937e0a93143b49466bb801b25602535052501f40125022c012503a00f24041524050c26060000060124070a24080018"
         "18"},
        {"Sigma3",
         "153101570162c6fd1ee05197073d402d8fc714d25977ae4fabafeb7814dd5f41265d0bf89ddb73e32521bc5bf61572453251"
         "2167b4e4296d91759255f1620a69e05387958435c4f1c7e0837613667866d49b411a74f33e270b930834829d01ead3754ae1"
         "2050337d4585bd6b0d723fda23a88bf28f60a3ea8853bbed7a87c6e8179fdec99ad733c31c4a5a15b2643742a0f848407840"
         "e3de85c1bdbe7db746db22c67d0d0147da71372b8bfdd90f27b3a9773e899ed477aa26d7c76069d6273946fdcda37148e57e"
         "02377fcb70f757635a517da4ddc4679c44160fcf575084660361ef67bff8458d262d20fede7a121bd43a4562fb1b0c839f9a"
         "57a604e096c385d7344f8273df208c4a3bee5572cca4e2eae40e06ae04083df44e9a35f6ca7a39a534ebb98c55797d409ee1"
         "5a4baa9931ede34bfc403a34b07db92ed44f90faa9898b59cc7a709b0b85a782c57f3a2e036b567793cf0587a9575ad518"},
        {"Sigma1Resume",
         "1530012084e9a42a751b3cc4812d563a118fae9a2b71f5770326b18f6f1d80a55053b0512502dd16300320d0adcb1e52d392"
         "066cb9902f4030005119eae681924857ea50d5b3f45b2418e730044104163af2345b3c993f2e722c3e00152b9ec676ca9498"
         "70abbcde059ccfd4560b9968af2a1b066a554b8a843a4a0ed09d922c03c43f5f765b82f150d430f0e2f70f35052501f40125"
         "022c012503a00f24041524050c26060000060124070a24080018300610642c36140f3ee0cbe50c783b4636fd163007102c01"
         "f00e4eebc3c1b1c36a0a3feb9fca18"},
    };
    // Turns each pair of hex characters into a byte and stops before a lone last character.
    auto bytes = [](const char* hex) {
        Bytes b;
        for(size_t i = 0; hex[i] && hex[i + 1]; i += 2)
            b.push_back(static_cast<uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
        return b;
    };
    for(const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Bytes m = bytes(row.hex);
        const ByteSpan in(m.data(), m.size());
        const std::string name = row.name;
        // The prefix test sends both Sigma1 and Sigma1Resume to the Sigma1 decoder, and only the
        // latter may report resumption.
        if(name.rfind("Sigma1", 0) == 0) {
            chip::CASE::Sigma1 s;
            ASSERT_EQ(chip::CASE::Decode(in, s), CHIP_NO_ERROR);
            EXPECT_EQ(s.hasResumption, name == "Sigma1Resume");
            ASSERT_TRUE(s.sessionParams.has_value());
            // The captured Sigma1s carry session parameters of 500 ms idle, 300 ms active and a
            // 4000 ms active threshold.
            EXPECT_EQ(s.sessionParams->mrp.mIdleRetransTimeout.count(), 500u);
            EXPECT_EQ(s.sessionParams->mrp.mActiveRetransTimeout.count(), 300u);
            EXPECT_EQ(s.sessionParams->mrp.mActiveThresholdTime.count(), 4000u);
        } else if(name == "Sigma2") {
            chip::CASE::Sigma2 s;
            ASSERT_EQ(chip::CASE::Decode(in, s), CHIP_NO_ERROR);
            // The encrypted part must be longer than its MIC, so some ciphertext is present
            // besides the tag.
            EXPECT_GT(s.encrypted2.size(), chip::CASE::kMICLength);
            EXPECT_TRUE(s.sessionParams.has_value());
        } else {
            chip::CASE::Sigma3 s;
            ASSERT_EQ(chip::CASE::Decode(in, s), CHIP_NO_ERROR);
            EXPECT_GT(s.encrypted3.size(), chip::CASE::kMICLength);
        }
    }
}

} // namespace
