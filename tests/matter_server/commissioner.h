// A commissioner's side of the server tests, on the in-process initiator:
// invokes (timed ones too) and reads over its secure session, the fail-safe
// and sessions as the device has them, and the steps of Operational
// Credentials that add a fabric.
#pragma once

#include "im_client.h"
#include "matter_fabric.h"
#include "matter_initiator.h"
#include "server_env.h"
#include "test_fabric.h"

#include <app/server/Server.h>
#include <lib/dnssd/Advertiser.h>
#include <platform/ConfigurationManager.h>
#include <protocols/interaction_model/MessageTypes.h>

#include <functional>
#include <memory>
#include <optional>

namespace commissioner {

using namespace matter_test;
using chip::Server;
using im_test::Bytes;
using im_test::Fields;
using im_test::InvokeAnswer;
using chip::TLV::ContextTag;
using chip::TLV::TLVWriter;
using MsgType = chip::Protocols::InteractionModel::MsgType;
namespace DL = chip::DeviceLayer;

// The same passcode serves the first PASE session in start_commissioning and any later one a test
// opens, so the server's commissionable data must carry it or EstablishPase fails.
constexpr uint32_t kPasscode = 24681357; // the default commissioning settings'
// invoke, invoke_raw and read use this endpoint unless given another.
constexpr uint16_t kRoot = 0;
constexpr uint32_t kGeneralCommissioning = 0x0030;
constexpr uint32_t kOperationalCredentials = 0x003E;

// What the test writes into a command's fields (context-tagged members).
using FieldWriter = std::function<void(TLVWriter&)>;

// wire is declared before initiator, which is built on a reference to it, so wire is constructed
// first and destroyed last; stop shuts the two down in that same order, initiator first.
struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};

    // A command of the root endpoint (or `endpoint`); `timed`: after a timed
    // request on the same exchange.
    std::optional<InvokeAnswer> invoke(uint32_t cluster, uint32_t command, const FieldWriter& fields = {},
        bool timed = false, uint16_t endpoint = kRoot) {
        // The caller's fields always sit inside a structure under context tag 1; with no writer
        // the command still carries an empty structure, not a missing fields element.
        return invoke_raw(cluster, command, [&](TLVWriter& w) {
            chip::TLV::TLVType outer;
            w.StartContainer(ContextTag(1), chip::TLV::kTLVType_Structure, outer);
            if(fields) fields(w);
            w.EndContainer(outer);
        }, timed, endpoint);
    }

    // As invoke, with `commandFields` writing the command's fields element
    // (context tag 1) itself, whatever it holds.
    std::optional<InvokeAnswer> invoke_raw(uint32_t cluster, uint32_t command, const FieldWriter& commandFields,
        bool timed = false, uint16_t endpoint = kRoot) {
        // The request is built once; `timed` goes into the invoke itself as well, so its timed
        // flag agrees with how the exchange is opened.
        const Bytes request = im_test::InvokeRequest(endpoint, cluster, command, timed, commandFields);
        std::vector<MatterInitiator::Response> responses;
        // Timed: the TimedRequest opens the exchange and the callback answers with the prepared
        // invoke on that same exchange, only for a StatusResponse and only while `responses` holds
        // one entry, so the invoke goes out at most once; untimed, the invoke goes out alone.
        const CHIP_ERROR err = timed
            ? initiator.SendRequest(MsgType::TimedRequest, im_test::TimedRequest(1000), responses,
                  [&](const MatterInitiator::Response& answer) -> std::optional<MatterInitiator::Reply> {
                      if(!answer.header.HasMessageType(MsgType::StatusResponse) || responses.size() != 1) return std::nullopt;
                      MatterInitiator::Reply reply;
                      reply.msgType = static_cast<uint8_t>(MsgType::InvokeCommandRequest);
                      reply.payload = request;
                      return reply;
                  })
            : initiator.SendRequest(MsgType::InvokeCommandRequest, request, responses);
        // A transport error, no message at all, or a last message that is not an
        // InvokeCommandResponse (a refused timed request ends on a StatusResponse) gives nullopt;
        // a refusal of the command itself comes back as the parsed answer's status instead.
        if(err != CHIP_NO_ERROR || responses.empty() || !responses.back().header.HasMessageType(MsgType::InvokeCommandResponse))
            return std::nullopt;
        return im_test::ParseInvokeResponse(responses.back().payload);
    }

    // One attribute of the root endpoint (or `endpoint`).
    std::optional<im_test::Report> read(uint32_t cluster, uint32_t attribute, uint16_t endpoint = kRoot) {
        std::vector<MatterInitiator::Response> responses;
        // One path is asked for, so only the first message is parsed and it must hold exactly one
        // attribute report; anything else, an error status included if it comes without a report,
        // gives nullopt.
        const Bytes request = im_test::ReadRequest({{endpoint, cluster, attribute}});
        if(initiator.SendRequest(MsgType::ReadRequest, request, responses) != CHIP_NO_ERROR || responses.empty())
            return std::nullopt;
        const auto report = im_test::ParseReportData(responses.front().payload);
        if(!report || report->reports.size() != 1) return std::nullopt;
        return report->reports[0];
    }

    // The bytes are copied under the stack lock, because the span points into the session's own
    // storage. It needs a secure session on the initiator, PASE or CASE, since the result of
    // AsSecureSession is dereferenced without a check.
    Bytes challenge() {
        StackLock lock;
        const chip::ByteSpan c = initiator.Session().AsSecureSession()->GetAttestationChallenge();
        return Bytes(c.begin(), c.end());
    }
};

// The IP and Matter stacks, the server with its providers and an open
// window, and a PASE session from the initiator.
inline std::unique_ptr<Env> start_commissioning() {
    // Env stays on the heap so the initiator's reference to `wire` stays valid when the pointer is
    // returned and moved.
    auto env = std::make_unique<Env>();
    server_test::start_server(env->wire, 900);
    // EXPECT rather than ASSERT, as gtest's ASSERT_* can only be used in functions returning void;
    // a failed PASE is reported, and the Env is still returned for the body to run on.
    EXPECT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
    EXPECT_EQ(env->initiator.EstablishPase(kPasscode), CHIP_NO_ERROR);
    return env;
}

inline void stop(Env& env) {
    env.initiator.Shutdown();
    env.wire.Shutdown();
}

// `armed` is what the FailSafeContext holds in memory and `flag` the fail-safe-armed flag kept by
// the ConfigurationManager, so a test can check that arming and expiry change both.
struct FailSafeState {
    bool armed = false;
    bool flag = false;
    uint32_t remainingMs = 0;
};

inline FailSafeState fail_safe() {
    StackLock lock;
    FailSafeState s;
    chip::app::FailSafeContext& context = Server::GetInstance().GetFailSafeContext();
    s.armed = context.IsFailSafeArmed();
    // RemainingTime is a duration in milliseconds; on virtual time a fresh 60 s arming reads
    // between 59 000 and 60 000.
    s.remainingMs = context.RemainingTime().count();
    EXPECT_EQ(DL::ConfigurationMgr().GetFailSafeArmed(s.flag), CHIP_NO_ERROR);
    return s;
}

inline size_t device_sessions() {
    StackLock lock;
    // Counts the device's secure sessions, PASE and CASE together, which is how the tests see a
    // session end on expiry or commit.
    return Server::GetInstance().GetSecureSessionManager().ActiveSecureSessionCount();
}

// {0: ErrorCode, 1: DebugText} of a General Commissioning response.
inline std::optional<uint64_t> error_code(const std::optional<InvokeAnswer>& answer, uint32_t response) {
    // nullopt when there is no answer, when the answer is an IM status or a command other than
    // `response`, or when field 0 is missing. For example, an answer with command 0x01 and field 0
    // equal to 4, checked against 0x01, gives 4.
    if(!answer || answer->command != response) return std::nullopt;
    return answer->fields.count(0) ? std::optional(answer->fields.at(0).u) : std::nullopt;
}

// Field 0 is the expiry in seconds, field 1 the breadcrumb; the tests read the breadcrumb back
// from attribute 0 of General Commissioning.
inline FieldWriter arm(uint16_t seconds, uint64_t breadcrumb) {
    return [=](TLVWriter& w) {
        w.Put(ContextTag(0), seconds);
        w.Put(ContextTag(1), breadcrumb);
    };
}

constexpr chip::NodeId kDeviceNodeId = 0x0000'0000'0000'0A11;
constexpr chip::NodeId kAdminNodeId = 0x0000'0000'0001'ADD0;
constexpr uint16_t kAdminVendorId = 0xFFF1;

// Captures `b` by value, so the writer can outlive the argument it was made from.
inline FieldWriter with_bytes(uint8_t tag, const Bytes& b) {
    return [=](TLVWriter& w) { w.PutBytes(ContextTag(tag), b.data(), static_cast<uint32_t>(b.size())); };
}

// A fixed 32-byte nonce, 0x50 through 0x6F; the tests only need the length, since a nonce one byte
// shorter is refused.
inline Bytes nonce32() {
    Bytes n;
    for(uint8_t i = 0; i < 32; i++) n.push_back(static_cast<uint8_t>(0x50 + i));
    return n;
}

inline std::optional<chip::Crypto::P256PublicKey> csr_public_key(const Bytes& csr) {
    // A failed csr_of returns an empty Bytes, which stops here instead of being parsed as a CSR.
    if(csr.empty()) return std::nullopt;
    return fabric_test::PublicKeyOfCsr(csr);
}

// {1: CSR, 2: nonce} of NOCSR elements.
inline Bytes csr_of(const Bytes& elements) {
    chip::TLV::TLVReader r;
    r.Init(elements.data(), elements.size());
    chip::TLV::TLVType outer;
    chip::ByteSpan csr;
    // Next(ContextTag(1)) fails if the structure's first member carries any other tag, so the CSR
    // must come first. Any failure gives an empty Bytes, which csr_public_key turns into nullopt.
    if(r.Next() != CHIP_NO_ERROR || r.EnterContainer(outer) != CHIP_NO_ERROR || r.Next(ContextTag(1)) != CHIP_NO_ERROR ||
        r.Get(csr) != CHIP_NO_ERROR)
        return {};
    return Bytes(csr.begin(), csr.end());
}

// With `icac` set to nullopt, field 1 is left out of AddNOC; `admin` is the subject the device
// will let administer the new fabric over CASE.
struct AddNocFields {
    Bytes noc;
    std::optional<Bytes> icac;
    Bytes ipk;
    chip::NodeId admin = kAdminNodeId;
};

// Captures the fields by value. Field 0 is the NOC, field 1 the ICAC when present, 2 the IPK, 3
// the admin subject and 4 the vendor id that the fabrics attribute reports back.
inline FieldWriter add_noc(const AddNocFields& f) {
    return [=](TLVWriter& w) {
        w.PutBytes(ContextTag(0), f.noc.data(), static_cast<uint32_t>(f.noc.size()));
        if(f.icac) w.PutBytes(ContextTag(1), f.icac->data(), static_cast<uint32_t>(f.icac->size()));
        w.PutBytes(ContextTag(2), f.ipk.data(), static_cast<uint32_t>(f.ipk.size()));
        w.Put(ContextTag(3), uint64_t{f.admin});
        w.Put(ContextTag(4), kAdminVendorId);
    };
}

// The steps of a commissioner: its answers as it saw them.
struct Steps {
    std::optional<InvokeAnswer> csr;
    std::optional<InvokeAnswer> root;
    std::optional<InvokeAnswer> noc;
    Bytes csrDer;
    std::optional<chip::Crypto::P256PublicKey> deviceKey;
};

// Sends the CSR request and then the root certificate, always both and in that order, so the root
// is added even if the CSR step failed. deviceKey is set only for a 0x05 answer whose CSR parses,
// so callers should test deviceKey, not csr.
inline Steps csr_and_root(Env& env, const TestFabric& fabric) {
    Steps s;
    s.csr = env.invoke(kOperationalCredentials, 0x04, with_bytes(0, nonce32()));
    if(s.csr && s.csr->command == 0x05u) {
        s.csrDer = csr_of(s.csr->fields[0].bytes);
        s.deviceKey = csr_public_key(s.csrDer);
    }
    s.root = env.invoke(kOperationalCredentials, 0x0B, with_bytes(0, fabric.rcac));
    return s;
}

inline AddNocFields noc_for(const TestFabric& fabric, const chip::Crypto::P256PublicKey& key) {
    AddNocFields f;
    // The NOC is for kDeviceNodeId and binds the key the device sent in its CSR; any other key
    // makes AddNOC refuse it.
    f.noc = fabric.IssueNOC(kDeviceNodeId, key);
    f.icac = fabric.withIcac ? fabric.icac : Bytes{}; // "none" comes as an empty one
    // The IPK is the fabric's epoch key, taken byte for byte.
    f.ipk.assign(fabric.epochKey.begin(), fabric.epochKey.end());
    return f;
}

// The whole of AddNOC's part; the new fabric's index (0: refused).
inline chip::FabricIndex add_fabric(Env& env, const TestFabric& fabric, Steps* out = nullptr) {
    Steps s = csr_and_root(env, fabric);
    // Returns before AddNOC when there is no key, and in that case `out` is left untouched.
    if(!s.deviceKey) return 0;
    s.noc = env.invoke(kOperationalCredentials, 0x06, add_noc(noc_for(fabric, *s.deviceKey)));
    // Success needs a 0x08 answer whose field 0 is 0; field 1 then holds the new fabric index, so
    // a refusal returns 0 even though `out` still gets the steps.
    const bool ok = s.noc && s.noc->command == 0x08u && s.noc->fields[0].u == 0;
    const chip::FabricIndex index = ok ? static_cast<chip::FabricIndex>(s.noc->fields[1].u) : 0;
    if(out) *out = s;
    return index;
}

// UpdateNOC's steps: the CSRRequest (for an update or not), the update,
// the device's key from a CSRResponse.
constexpr chip::NodeId kUpdatedNodeId = 0x0000'0000'0000'0B12;

// Field 1 is written every time, even when false; each call writes a fresh copy of the same
// 32-byte nonce.
inline FieldWriter csr_request(bool forUpdate) {
    return [=](TLVWriter& w) {
        const Bytes nonce = nonce32();
        w.PutBytes(ContextTag(0), nonce.data(), static_cast<uint32_t>(nonce.size()));
        w.PutBoolean(ContextTag(1), forUpdate);
    };
}

// With `icac` set to nullopt, field 1 is left out altogether rather than written empty.
inline FieldWriter update_noc(const Bytes& noc, const std::optional<Bytes>& icac) {
    return [=](TLVWriter& w) {
        w.PutBytes(ContextTag(0), noc.data(), static_cast<uint32_t>(noc.size()));
        if(icac) w.PutBytes(ContextTag(1), icac->data(), static_cast<uint32_t>(icac->size()));
    };
}

inline std::optional<chip::Crypto::P256PublicKey> csr_key(const std::optional<InvokeAnswer>& a) {
    // Only a 0x05 answer is read; field 0 holds the NOCSR elements, whose CSR gives the key.
    if(!a || a->command != 0x05u) return std::nullopt;
    return csr_public_key(csr_of(a->fields.at(0).bytes));
}

// Like the other probes of the device's state, this one reads under the stack lock, because the
// server is only touched from the stack's context.
inline uint8_t fabric_count() {
    StackLock lock;
    return Server::GetInstance().GetFabricTable().FabricCount();
}

inline size_t operational_services() {
    StackLock lock;
    return chip::Dnssd::ServiceAdvertiser::Instance().OperationalCount();
}

inline bool window_open() {
    StackLock lock;
    return Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen();
}

} // namespace commissioner
