// A Matter initiator of our own for in-process tests on virtual time: it
// reaches the device's UDP endpoint through a test interface of the IP stack
// (device fd00::1, initiator fd00::2), over a wire with injectable loss,
// delay and duplication, and runs PASE or CASE, reliable messaging and
// requests on the secure session with its own session and exchange managers.
//
// Everything runs on the test's thread, which is the stack's loop thread:
// start the stack (matter_test::start_stack), then start_ip_stack(), then
// the device's objects, then the initiator. The blocking calls run the event
// loop until their answer (or the limit, in virtual milliseconds).
#pragma once

#include "matter_fabric.h"
#include "matter_test.h"

#include <messaging/ExchangeMgr.h>
#include <protocols/secure_channel/PASESession.h>
#include <protocols/secure_channel/StatusReport.h>
#include <transport/SessionManager.h>
#include <transport/raw/UDP.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

struct netif;

namespace matter_test {

inline constexpr uint32_t kTestPasscode = 20202021;
inline constexpr uint8_t kTestSalt[16] = {'S', 'P', 'A', 'K', 'E', '2', 'P', ' ', 'K', 'e', 'y', ' ', 'S', 'a', 'l', 't'};

// Starts the IP stack's thread ("LwipWorker"), once per boot.
void start_ip_stack();
// Runs the loop until `done` holds (checked after every event and timer
// batch, at least every millisecond) or `limit_ms` passed; returns `done()`.
bool run_loop_until(const std::function<bool()>& done, uint32_t limit_ms);

// One UDP datagram on the test wire.
struct WirePacket {
    bool toDevice = false;
    uint16_t srcPort = 0;
    uint16_t dstPort = 0;
    std::vector<uint8_t> payload; // the UDP payload: one Matter message
    uint64_t timeMs = 0;          // when it entered the wire
};

// The test interface of the device's IP stack and the wire behind it.
class TestWire {
public:
    // Decides per datagram (before delay): true drops it. Counted in `log`
    // either way.
    std::function<bool(const WirePacket&)> drop;
    // Added to every datagram's way, each direction.
    uint32_t delayMs = 0;
    // Every datagram that entered the wire, in order.
    std::vector<WirePacket> log;

    void Init();
    void Shutdown();
    // Puts bytes on the device's way as if the initiator sent them (from
    // its port), past loss and delay: for duplicates and replays.
    void InjectToDevice(const std::vector<uint8_t>& payload, uint16_t srcPort, uint16_t dstPort = 5540);
    // Datagrams of one direction seen so far.
    std::vector<WirePacket> Sent(bool toDevice) const;
    // Puts a datagram on the wire (loss, then delay).
    void Send(WirePacket packet, bool lossless = false);

    // Where the initiator's side receives (set by MatterInitiator).
    std::function<void(const WirePacket&)> deliverToInitiator;
    struct netif* Netif() const { return mNetif; }

private:
    friend struct WireAccess;
    void Arm();
    static void HandleTimer(chip::System::Layer*, void* self);
    void Deliver(const WirePacket& packet);
    struct Pending {
        uint64_t dueMs;
        WirePacket packet;
    };
    std::vector<Pending> mPending;
    struct netif* mNetif = nullptr;
};

// The device's messaging objects as the server builds them: the UDP
// transport on [::]:port, the session and exchange managers, a PASE
// responder.
struct DeviceMessaging {
    chip::Transport::UDP udp;
    chip::SessionManager sessions;
    chip::Messaging::ExchangeManager exchanges;
    chip::PASESession pase;

    CHIP_ERROR Init(uint16_t port = chip::Transport::kDefaultMatterPort);
    void Shutdown();
    // Waits for PASE with a verifier from `passcode` and kTestSalt at 1000
    // iterations.
    CHIP_ERROR OpenPase(chip::SessionEstablishmentDelegate* delegate, uint32_t passcode = kTestPasscode);
};

class MatterInitiator : public chip::Transport::Base {
public:
    struct Response {
        chip::PayloadHeader header;
        std::vector<uint8_t> payload;
        uint64_t timeMs = 0; // when it arrived
    };
    // What to send on the exchange after a response (nothing: none).
    struct Reply {
        chip::Protocols::Id protocolId = chip::Protocols::InteractionModel::Id;
        uint8_t msgType = 0;
        std::vector<uint8_t> payload;
        bool expectResponse = true;
    };
    using ReplyFn = std::function<std::optional<Reply>(const Response&)>;

    static constexpr uint16_t kPort = 5541;

    explicit MatterInitiator(TestWire& wire) : mWire(wire) {}
    CHIP_ERROR Init();
    void Shutdown();

    // Sends Pake3 without checking the device's confirmation first, so that
    // a wrong passcode is found (and reported) by the device.
    void SetSkipResponderCheck(bool skip) { mSkipResponderCheck = skip; }
    // The reliable messaging parameters the initiator announces in PASE.
    void SetLocalMRPConfig(const chip::ReliableMessageProtocolConfig& config) { mLocalMRP = config; }
    // PASE with the device; CHIP_NO_ERROR once the session is up. A
    // StatusReport the device answered with is kept in LastStatusReport().
    CHIP_ERROR EstablishPase(uint32_t passcode = kTestPasscode, uint32_t limit_ms = 60000);
    // How a CASE attempt departs from the rules, to see the device refuse.
    struct CaseOptions {
        bool askResumption = false;       // Sigma1 carries a resumption id and MIC
        bool corruptSignature = false;    // Sigma3's signature does not verify
    };
    // CASE with the device as `self` on `fabric`, the device being node
    // `peerNodeId` there: Sigma1 with the destination identifier, Sigma2's
    // chain and signature checked against the fabric's root, Sigma3 with
    // `self`'s certificates. CHIP_NO_ERROR once the session is up; the
    // device's StatusReport is kept as with PASE.
    CHIP_ERROR EstablishCase(const TestFabric& fabric, const OperationalIdentity& self, chip::NodeId peerNodeId,
                             const CaseOptions& options, uint32_t limit_ms = 60000);
    CHIP_ERROR EstablishCase(const TestFabric& fabric, const OperationalIdentity& self, chip::NodeId peerNodeId) {
        return EstablishCase(fabric, self, peerNodeId, CaseOptions{});
    }
    // What the last CASE attempt sent and received, and its ephemeral
    // private key: for an independent check of the key schedule.
    struct CaseTranscript {
        std::vector<uint8_t> sigma1, sigma2, sigma3;
        std::vector<uint8_t> ephemeralPrivateKey;
    };
    const CaseTranscript& LastCaseTranscript() const { return mCaseTranscript; }
    // The secure session last established (PASE or CASE).
    const chip::SessionHandle& Session() const { return mSecureSession; }
    const std::optional<chip::Protocols::SecureChannel::StatusReport>& LastStatusReport() const { return mStatus; }
    // The raw bytes of that report's protocol data, kept.
    const std::vector<uint8_t>& LastStatusData() const { return mStatusData; }

    // Sends one request on a new exchange of the secure session and collects
    // every response until the exchange ends (no reply asked for) or times
    // out. CHIP_ERROR_TIMEOUT when the device never answered.
    CHIP_ERROR SendRequest(chip::Protocols::Id protocolId, uint8_t msgType, const std::vector<uint8_t>& payload,
                           std::vector<Response>& responses, const ReplyFn& reply = {},
                           uint32_t limit_ms = 30000);
    template<typename MessageType>
    CHIP_ERROR SendRequest(MessageType msgType, const std::vector<uint8_t>& payload,
                           std::vector<Response>& responses, const ReplyFn& reply = {},
                           uint32_t limit_ms = 30000) {
        return SendRequest(chip::Protocols::MessageTypeTraits<MessageType>::ProtocolId(),
                           static_cast<uint8_t>(msgType), payload, responses, reply, limit_ms);
    }

    // One message on a new exchange of a fresh unsecured session, as an
    // initiator's first step (a raw Sigma1, say); responses as SendRequest.
    CHIP_ERROR SendUnsecured(chip::Protocols::SecureChannel::MsgType msgType, const std::vector<uint8_t>& payload,
                             std::vector<Response>& responses, const ReplyFn& reply = {}, uint32_t limit_ms = 30000);
    // Takes the exchanges the device opens for the interaction model (a
    // subscription's reports): every message is kept in Reports(), and
    // `answer` decides what goes back (nullopt: nothing). Call without the
    // stack lock.
    void AcceptReports(ReplyFn answer);
    const std::vector<Response>& Reports() const { return mReportListener.received; }

    chip::SessionManager& Sessions() { return mSessions; }
    chip::Messaging::ExchangeManager& Exchanges() { return mExchanges; }
    static chip::Transport::PeerAddress DeviceAddress(uint16_t port = chip::Transport::kDefaultMatterPort);

    // Transport::Base
    CHIP_ERROR SendMessage(const chip::Transport::PeerAddress& address, chip::ByteSpan message) override;

private:
    struct PaseInitiator;
    struct CaseInitiator;
    struct RequestExchange;
    CHIP_ERROR RunExchange(const chip::SessionHandle& session, chip::Protocols::Id protocolId, uint8_t msgType,
                           const std::vector<uint8_t>& payload, std::vector<Response>& responses,
                           const ReplyFn& reply, uint32_t limit_ms);
    // Keeps a StatusReport the device answered with.
    CHIP_ERROR KeepStatus(chip::ByteSpan payload, chip::Protocols::SecureChannel::StatusReport& report);
    struct ReportListener : chip::Messaging::UnsolicitedMessageHandler, chip::Messaging::ExchangeDelegate {
        ReplyFn answer;
        std::vector<Response> received;
        CHIP_ERROR OnUnsolicitedMessageReceived(const chip::PayloadHeader&,
                                                chip::Messaging::ExchangeDelegate*& newDelegate) override {
            newDelegate = this;
            return CHIP_NO_ERROR;
        }
        CHIP_ERROR OnMessageReceived(chip::Messaging::ExchangeContext* ec, const chip::PayloadHeader& header,
                                     chip::ByteSpan payload) override;
        void OnResponseTimeout(chip::Messaging::ExchangeContext*) override {}
    };
    ReportListener mReportListener;
    TestWire& mWire;
    chip::SessionManager mSessions;
    chip::Messaging::ExchangeManager mExchanges;
    chip::SessionHandle mSecureSession;
    std::optional<chip::Protocols::SecureChannel::StatusReport> mStatus;
    std::vector<uint8_t> mStatusData;
    CaseTranscript mCaseTranscript;
    bool mSkipResponderCheck = false;
    chip::ReliableMessageProtocolConfig mLocalMRP;
};

} // namespace matter_test
