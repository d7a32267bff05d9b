// The PASE responder (Matter Core Specification 4.14.1): PBKDFParamRequest
// and Response, Pake1 to Pake3 on the window's SPAKE2+ verifier, one attempt
// at a time.
#include <protocols/secure_channel/PASESession.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/logging/CHIPLogging.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/StatusReport.h>

#include <cstring>
#include "secure_channel_status.h"
#include "wire.h"

namespace chip {

using Messaging::ExchangeContext;
using Messaging::SendMessageFlags;
using Protocols::SecureChannel::GeneralStatusCode;
using Protocols::SecureChannel::MsgType;
using Protocols::SecureChannel::StatusCode;
using Protocols::SecureChannel::SendBusy;
using Protocols::SecureChannel::SendStatusReport;
using Protocols::SecureChannel::StatusReport;

namespace {

// Large enough for PBKDFParamResponse with a 32-byte salt and parameters.
constexpr size_t kMaxPaseMessage = 256;

} // namespace

CHIP_ERROR PASESession::WaitForPairing(Messaging::ExchangeManager& exchangeManager,
                                       const Crypto::Spake2pVerifier& verifier, uint32_t pbkdf2IterCount, ByteSpan salt,
                                       uint16_t passcodeId, SessionEstablishmentDelegate* delegate) {
    // Only one pairing window at a time; a second call fails until Clear.
    if(IsWaitingForPairing()) return CHIP_ERROR_INCORRECT_STATE;
    // The salt and iteration count must lie inside the SPAKE2+ bounds; the salt is copied into a
    // fixed buffer below.
    if(!delegate || salt.size() < Crypto::kSpake2p_Min_PBKDF_Salt_Length ||
       salt.size() > Crypto::kSpake2p_Max_PBKDF_Salt_Length || pbkdf2IterCount < Crypto::kSpake2p_Min_PBKDF_Iterations ||
       pbkdf2IterCount > Crypto::kSpake2p_Max_PBKDF_Iterations)
        return CHIP_ERROR_INVALID_ARGUMENT;
    // The handler is registered before any state is stored, so a failed registration leaves the
    // session unchanged.
    ReturnErrorOnFailure(exchangeManager.RegisterUnsolicitedMessageHandlerForType(MsgType::PBKDFParamRequest, this));
    mVerifier = verifier;
    mIterations = pbkdf2IterCount;
    std::memcpy(mSalt, salt.data(), salt.size());
    mSaltLength = salt.size();
    mPasscodeId = passcodeId;
    mDelegate = delegate;
    mExchangeManager = &exchangeManager;
    return CHIP_NO_ERROR;
}

void PASESession::Clear() {
    if(mExchangeManager) {
        (void)mExchangeManager->UnregisterUnsolicitedMessageHandlerForType(MsgType::PBKDFParamRequest);
        // mExchange is cleared before Abort, so if Abort reports the close through
        // OnExchangeClosing, that call finds no current exchange and does not run Fail.
        ExchangeContext* ec = mExchange;
        mExchange = nullptr;
        if(ec) ec->Abort();
        // The slot of an attempt that did not finish goes back.
        if(mSecureSession) mExchangeManager->GetSessionManager()->ExpireSession(mSecureSession);
        ResetAttempt();
    }
    mExchangeManager = nullptr;
    mDelegate = nullptr;
    // The verifier secrets are wiped so they do not outlive the window.
    Crypto::ClearSecretData(mVerifier.mW0, sizeof mVerifier.mW0);
    Crypto::ClearSecretData(mVerifier.mL, sizeof mVerifier.mL);
    mIterations = 0;
    mSaltLength = 0;
}

void PASESession::ResetAttempt() {
    // The exchange is detached, so later events on it no longer reach this session.
    if(mExchange) mExchange->SetDelegate(nullptr);
    mExchange = nullptr;
    mStep = Step::kIdle;
    mSecureSession = SessionHandle();
    mLocalSessionId = 0;
    mSpake2p.Clear();
}

CHIP_ERROR PASESession::OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                                     Messaging::ExchangeDelegate*& newDelegate) {
    if(!payloadHeader.HasMessageType(MsgType::PBKDFParamRequest) || !IsWaitingForPairing())
        return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    newDelegate = this;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader, ByteSpan payload) {
    // A message on any exchange other than the current one can only start a new attempt, and only
    // if it is a PBKDFParamRequest received while a window is open.
    if(ec != mExchange) {
        if(!payloadHeader.HasMessageType(MsgType::PBKDFParamRequest) || !IsWaitingForPairing())
            return CHIP_ERROR_INVALID_MESSAGE_TYPE;
        // PASE is only over an unsecured session.
        if(ec->GetSessionHandle().IsSecure()) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
        // A second initiator is told to wait kBusyWaitMs while an attempt is running; the running
        // attempt is left alone.
        if(mExchange) {
            SendBusy(ec, kBusyWaitMs);
            return CHIP_ERROR_BUSY;
        }
        // The exchange is stored before handling, so Fail can send its status report on it.
        mExchange = ec;
        const CHIP_ERROR err = HandlePBKDFParamRequest(ec, payload);
        if(err != CHIP_NO_ERROR) Fail(err, true);
        return err;
    }

    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if(payloadHeader.HasMessageType(MsgType::StatusReport)) {
        // The initiator gave up.
        StatusReport report;
        // A peer status report ends the attempt without sending a reply; a failure report gives
        // CHIP_ERROR_INVALID_PASE_PARAMETER, anything else CHIP_ERROR_INVALID_MESSAGE_TYPE.
        err = report.Parse(payload) == CHIP_NO_ERROR && !report.IsSuccess() ? CHIP_ERROR_INVALID_PASE_PARAMETER
                                                                             : CHIP_ERROR_INVALID_MESSAGE_TYPE;
        Fail(err, false);
        return err;
    }
    // Each message is accepted only at its own step. For example, Pake3 arriving while the step is
    // kExpectPake1 leaves err at CHIP_ERROR_INVALID_MESSAGE_TYPE, so a failure status is sent and
    // the attempt is reset.
    if(mStep == Step::kExpectPake1 && payloadHeader.HasMessageType(MsgType::PASE_Pake1)) err = HandlePake1(payload);
    else if(mStep == Step::kExpectPake3 && payloadHeader.HasMessageType(MsgType::PASE_Pake3)) {
        err = HandlePake3(payload);
        // A successful Pake3 returns here because HandlePake3 has already reset the attempt.
        if(err == CHIP_NO_ERROR) return err;
    }
    if(err != CHIP_NO_ERROR) Fail(err, true);
    return err;
}

CHIP_ERROR PASESession::HandlePBKDFParamRequest(ExchangeContext* ec, ByteSpan payload) {
    PASE::PBKDFParamRequest request;
    ReturnErrorOnFailure(PASE::Decode(payload, request));
    if(request.passcodeId != mPasscodeId) return CHIP_ERROR_INVALID_PASE_PARAMETER;

    // Only the id for now: the slot is taken (and room made for it) once
    // the peer has proven the passcode.
    mLocalSessionId = mExchangeManager->GetSessionManager()->NewLocalSessionId();
    mPeerSessionId = request.initiatorSessionId;
    // Without session parameters from the peer, default MRP values are assumed; they are applied
    // to the unauthenticated session and later passed to the new secure session.
    mPeerMRP = request.sessionParams ? request.sessionParams->mrp : ReliableMessageProtocolConfig{};
    if(Transport::UnauthenticatedSession* u = ec->GetSessionHandle().AsUnauthenticatedSession())
        u->SetRemoteMRPConfig(mPeerMRP);

    PASE::PBKDFParamResponse response;
    std::memcpy(response.initiatorRandom, request.initiatorRandom, sizeof response.initiatorRandom);
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(response.responderRandom, sizeof response.responderRandom));
    response.responderSessionId = mLocalSessionId;
    // Iterations and salt are sent only when the initiator says it does not have them already.
    if(!request.hasPBKDFParameters) {
        response.iterations = mIterations;
        std::memcpy(response.salt, mSalt, mSaltLength);
        response.saltLength = mSaltLength;
    }
    response.sessionParams = GetLocalSessionParameters();
    uint8_t out[kMaxPaseMessage];
    size_t length = 0;
    // The response is encoded before the context is computed because the hash covers its exact
    // bytes.
    ReturnErrorOnFailure(PASE::Encode(response, MutableByteSpan(out), length));

    uint8_t context[Crypto::kSHA256_Hash_Length];
    ReturnErrorOnFailure(PASE::ComputeContext(payload, ByteSpan(out, length), context));
    // The context binds the SPAKE2+ exchange to this request and response, and the verifier uses
    // this window's w0 and L.
    ReturnErrorOnFailure(mSpake2p.Init(context, sizeof context));
    ReturnErrorOnFailure(mSpake2p.BeginVerifier(nullptr, 0, nullptr, 0, mVerifier.mW0, sizeof mVerifier.mW0, mVerifier.mL,
                                         sizeof mVerifier.mL));
    // The timeout is set before sending so that a silent initiator leads to OnResponseTimeout and
    // Fail.
    ec->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(ec->SendMessage(MsgType::PBKDFParamResponse, ByteSpan(out, length),
                                  SendMessageFlags::kExpectResponse));
    // The step advances only after the send succeeds; on any earlier failure the caller runs Fail.
    mStep = Step::kExpectPake1;
    mDelegate->OnSessionEstablishmentStarted();
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake1(ByteSpan payload) {
    PASE::Pake1 pake1;
    ReturnErrorOnFailure(PASE::Decode(payload, pake1));
    PASE::Pake2 pake2;
    size_t yLen = sizeof pake2.pB;
    // Round one produces pB from the peer's pA; round two produces this side's confirmation cB.
    ReturnErrorOnFailure(mSpake2p.ComputeRoundOne(pake1.pA, sizeof pake1.pA, pake2.pB, &yLen));
    size_t cLen = sizeof pake2.cB;
    ReturnErrorOnFailure(mSpake2p.ComputeRoundTwo(pake1.pA, sizeof pake1.pA, pake2.cB, &cLen));
    uint8_t out[kMaxPaseMessage];
    size_t length = 0;
    ReturnErrorOnFailure(PASE::Encode(pake2, MutableByteSpan(out), length));
    ReturnErrorOnFailure(mExchange->SendMessage(MsgType::PASE_Pake2, ByteSpan(out, length), SendMessageFlags::kExpectResponse));
    mStep = Step::kExpectPake3;
    return CHIP_NO_ERROR;
}

CHIP_ERROR PASESession::HandlePake3(ByteSpan payload) {
    PASE::Pake3 pake3;
    ReturnErrorOnFailure(PASE::Decode(payload, pake3));
    // A wrong passcode shows here: the initiator's confirmation does not match.
    if(mSpake2p.KeyConfirm(pake3.cA, sizeof pake3.cA) != CHIP_NO_ERROR) return CHIP_ERROR_INVALID_PASE_PARAMETER;
    SessionManager* sm = mExchangeManager->GetSessionManager();
    std::optional<SessionHandle> slot = sm->AllocateSecureSession(Transport::SecureSession::Type::kPASE, mLocalSessionId);
    if(!slot) return CHIP_ERROR_NO_MEMORY;
    mSecureSession = *slot;
    // ke holds half a SHA-256 digest, which is 16 bytes.
    uint8_t ke[Crypto::kSHA256_Hash_Length / 2];
    size_t keLen = sizeof ke;
    ReturnErrorOnFailure(mSpake2p.GetKeys(ke, &keLen));
    const CHIP_ERROR err =
        sm->ActivateSecureSession(mSecureSession, Transport::SecureSession::Role::kResponder, mPeerSessionId,
                                  ByteSpan(ke, keLen), mExchange->GetSessionHandle()->GetPeerAddress(), mPeerMRP);
    // The key bytes are wiped whether or not activation succeeded. If activation fails, the error
    // reaches Fail, which expires the slot because mSecureSession is already set.
    Crypto::ClearSecretData(ke, sizeof ke);
    ReturnErrorOnFailure(err);

    ExchangeContext* ec = mExchange;
    SendStatusReport(ec, GeneralStatusCode::kSuccess, StatusCode::kSessionEstablishmentSuccess);
    const SessionHandle session = mSecureSession;
    SessionEstablishmentDelegate* delegate = mDelegate;
    // mSecureSession is cleared so that ResetAttempt, Fail and Clear do not expire the session now
    // owned by the delegate.
    mSecureSession = SessionHandle(); // handed over: kept
    ResetAttempt();
    // One PASE session per window: no more attempts.
    (void)mExchangeManager->UnregisterUnsolicitedMessageHandlerForType(MsgType::PBKDFParamRequest);
    // With mExchangeManager null, a later Clear skips the unregister and expire steps that are
    // already done here.
    mExchangeManager = nullptr;
    ChipLogProgress(SecureChannel, "PASE session established");
    // The delegate is called last, when this object is already idle, using the values copied
    // above.
    delegate->OnSessionEstablished(session);
    return CHIP_NO_ERROR;
}

void PASESession::Fail(CHIP_ERROR error, bool sendStatus) {
    ChipLogError(SecureChannel, "PASE attempt failed: %lx", static_cast<unsigned long>(error));
    if(sendStatus && mExchange) SendStatusReport(mExchange, GeneralStatusCode::kFailure, StatusCode::kInvalidParameter);
    // Only a slot allocated in HandlePake3 is expired here; before that point only a local id was
    // reserved.
    if(mSecureSession && mExchangeManager) mExchangeManager->GetSessionManager()->ExpireSession(mSecureSession);
    ResetAttempt();
    if(mDelegate) mDelegate->OnSessionEstablishmentError(error);
}

void PASESession::OnResponseTimeout(ExchangeContext* ec) {
    // Timeouts on any other exchange are ignored; no status is sent because the initiator has gone
    // quiet.
    if(ec == mExchange) Fail(CHIP_ERROR_TIMEOUT, false);
}

void PASESession::OnExchangeClosing(ExchangeContext* ec) {
    // Closed under a running attempt (its session went away).
    if(ec == mExchange) {
        // mExchange is cleared before Fail, so no status report is sent on an exchange that is
        // already closing.
        mExchange = nullptr;
        Fail(CHIP_ERROR_CONNECTION_ABORTED, false);
    }
}

} // namespace chip
