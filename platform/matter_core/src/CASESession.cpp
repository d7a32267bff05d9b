// The CASE responder (Matter Core Specification 4.14.2): Sigma1 finds the
// fabric by its destination identifier, Sigma2 proves this node's operational
// identity, Sigma3 proves the initiator's against the same root; the session
// keys come from the ECDH secret, the IPK and the whole transcript.
#include <protocols/secure_channel/CASESession.h>

#include <credentials/CHIPCert.h>
#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/StatusReport.h>

#include <cstring>
#include "secure_channel_status.h"
#include <lib/support/CodeUtils.h>

namespace chip {

using Messaging::ExchangeContext;
using Messaging::SendMessageFlags;
using Protocols::SecureChannel::GeneralStatusCode;
using Protocols::SecureChannel::MsgType;
using Protocols::SecureChannel::SendBusy;
using Protocols::SecureChannel::SendStatusReport;
using Protocols::SecureChannel::StatusCode;
using Protocols::SecureChannel::StatusReport;

namespace {

// The transcript's hash so far; the stream goes on.
CHIP_ERROR TranscriptHash(Crypto::Hash_SHA256_stream& transcript, uint8_t (&out)[Crypto::kSHA256_Hash_Length]) {
    // Reads the digest of everything added so far without ending the stream, so more messages can
    // still be added afterwards.
    MutableByteSpan digest(out);
    return transcript.GetDigest(digest);
}

// The certificates Sigma2 carries, fetched into one scratch buffer.
struct FabricCerts {
    // Holds two maximum-size certificates: the first half for the ICAC and the second for the NOC.
    Platform::ScopedMemoryBuffer buffer{2 * Credentials::kMaxCHIPCertLength, true};
    MutableByteSpan icac, noc;

    // Fetch sets each span to a full half before fetching, so the delegate can shrink it to the
    // certificate's actual length.
    CHIP_ERROR Fetch(CASEFabricDelegate& fabrics, FabricIndex index) {
        // The allocation happens in the member initializer; an empty buffer here means it failed.
        if(buffer.empty()) return CHIP_ERROR_NO_MEMORY;
        constexpr size_t n = Credentials::kMaxCHIPCertLength;
        icac = MutableByteSpan(buffer.data(), n);
        noc = MutableByteSpan(buffer.data() + n, n);
        ReturnErrorOnFailure(fabrics.FetchICACert(index, icac));
        return fabrics.FetchNOCCert(index, noc);
    }
};

} // namespace

CHIP_ERROR CASESession::ListenForSessionEstablishment(Messaging::ExchangeManager& exchangeManager,
                                                      CASEFabricDelegate* fabrics,
                                                      SessionEstablishmentDelegate* delegate) {
    // A second listen without Shutdown is refused.
    if(IsListening()) return CHIP_ERROR_INCORRECT_STATE;
    if(!fabrics) return CHIP_ERROR_INVALID_ARGUMENT;
    // Registration happens before the pointers are stored, so a failure leaves this object not
    // listening and unchanged.
    ReturnErrorOnFailure(exchangeManager.RegisterUnsolicitedMessageHandlerForType(MsgType::CASE_Sigma1, this));
    mExchangeManager = &exchangeManager;
    mFabrics = fabrics;
    // The delegate may be null; every call to it is guarded.
    mDelegate = delegate;
    return CHIP_NO_ERROR;
}

// Ends every running attempt without calling Fail, so the delegate is not told of these attempts.
void CASESession::Shutdown() {
    if(mExchangeManager) {
        (void)mExchangeManager->UnregisterUnsolicitedMessageHandlerForType(MsgType::CASE_Sigma1);
        for(Attempt& a : mAttempts) {
            ExchangeContext* ec = a.exchange;
            if(!ec) continue;
            // The slot forgets its exchange before aborting it, so the closing callback cannot
            // find the attempt, and Reset later does not touch the aborted exchange.
            a.exchange = nullptr;
            ec->SetDelegate(nullptr);
            ec->Abort();
            // A session allocated for an unfinished handshake is expired, since it was never
            // activated.
            if(a.secureSession) mExchangeManager->GetSessionManager()->ExpireSession(a.secureSession);
            Reset(a);
        }
    }
    mExchangeManager = nullptr;
    mFabrics = nullptr;
    mDelegate = nullptr;
}

// A slot is counted as running exactly while it holds an exchange.
size_t CASESession::AttemptsRunning() const {
    size_t n = 0;
    for(const Attempt& a : mAttempts) n += a.exchange ? 1 : 0;
    return n;
}

CASESession::Attempt* CASESession::Find(const ExchangeContext* ec) {
    for(Attempt& a : mAttempts)
        if(a.exchange && a.exchange == ec) return &a;
    return nullptr;
}

// Returns the first slot with no exchange, or null when all are in use.
CASESession::Attempt* CASESession::FreeAttempt() {
    for(Attempt& a : mAttempts)
        if(!a.exchange) return &a;
    return nullptr;
}

// Returns the slot to its free state and wipes all secret material: IPK, ephemeral key, the whole
// ECDH secret buffer and the transcript.
void CASESession::Reset(Attempt& a) {
    // Detaching the delegate stops the exchange from calling back into this session after the
    // attempt is gone.
    if(a.exchange) a.exchange->SetDelegate(nullptr);
    a.exchange = nullptr;
    a.secureSession = SessionHandle();
    a.fabric = CASEFabricDelegate::Fabric{};
    Crypto::ClearSecretData(a.ipk, sizeof a.ipk);
    a.peerSessionId = 0;
    a.peerMRP = ReliableMessageProtocolConfig{};
    a.ephemeral.Clear();
    Crypto::ClearSecretData(a.sharedSecret.Bytes(), a.sharedSecret.Capacity_());
    (void)a.sharedSecret.SetLength(0);
    a.transcript.Clear();
}

CHIP_ERROR CASESession::OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
                                                     Messaging::ExchangeDelegate*& newDelegate) {
    // Only claims new exchanges that start with Sigma1 while listening; the attempt itself is
    // created on the first OnMessageReceived.
    if(!payloadHeader.HasMessageType(MsgType::CASE_Sigma1) || !IsListening()) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
    newDelegate = this;
    return CHIP_NO_ERROR;
}

CHIP_ERROR CASESession::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& payloadHeader, ByteSpan payload) {
    Attempt* attempt = Find(ec);
    if(!attempt) {
        // An exchange with no attempt can only start one with Sigma1.
        if(!payloadHeader.HasMessageType(MsgType::CASE_Sigma1) || !IsListening()) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
        // CASE is only over an unsecured session.
        if(ec->GetSessionHandle().IsSecure()) return CHIP_ERROR_INVALID_MESSAGE_TYPE;
        attempt = FreeAttempt();
        if(!attempt) {
            // When every attempt slot is taken the initiator is told to retry after kBusyWaitMs.
            SendBusy(ec, kBusyWaitMs);
            return CHIP_ERROR_BUSY;
        }
        attempt->exchange = ec;
        const CHIP_ERROR err = HandleSigma1(*attempt, payload);
        // Fail is a no-op if HandleSigma1 already failed the attempt itself, because Reset cleared
        // both the exchange and the session that Fail checks first.
        if(err != CHIP_NO_ERROR) Fail(*attempt, err, true);
        return err;
    }

    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if(payloadHeader.HasMessageType(MsgType::StatusReport)) {
        // The initiator gave up (it did not accept Sigma2).
        StatusReport report;
        // A parsed failure report becomes CHIP_ERROR_INVALID_CASE_PARAMETER; a success or
        // unparsable report is treated as an unexpected message. No status is sent back in either
        // case.
        err = report.Parse(payload) == CHIP_NO_ERROR && !report.IsSuccess() ? CHIP_ERROR_INVALID_CASE_PARAMETER
                                                                             : CHIP_ERROR_INVALID_MESSAGE_TYPE;
        Fail(*attempt, err, false);
        return err;
    }
    if(payloadHeader.HasMessageType(MsgType::CASE_Sigma3)) {
        err = HandleSigma3(*attempt, payload);
        if(err == CHIP_NO_ERROR) return err;
    }
    // Any other message type on a running attempt, including a second Sigma1, and any Sigma3
    // failure end the attempt with a status report.
    Fail(*attempt, err, true);
    return err;
}

CHIP_ERROR CASESession::FindFabric(const CASE::Sigma1& sigma1, Attempt& attempt) {
    CASEFabricDelegate::Fabric fabric;
    // Tries every IPK of every fabric; the delegate returns false to end each enumeration.
    for(size_t i = 0; mFabrics->GetFabric(i, fabric); ++i) {
        uint8_t ipk[CASE::kIPKLength];
        for(size_t k = 0; mFabrics->GetIPK(fabric.fabricIndex, k, ipk); ++k) {
            uint8_t candidate[CASE::kDestinationIdLength];
            CHIP_ERROR err = CASE::ComputeDestinationId(ByteSpan(ipk), ByteSpan(sigma1.initiatorRandom),
                                                        fabric.rootPublicKey, fabric.fabricId, fabric.nodeId, candidate);
            if(err == CHIP_NO_ERROR &&
               Crypto::IsBufferContentEqualConstantTime(candidate, sigma1.destinationId, sizeof candidate)) {
                attempt.fabric = fabric;
                // Only the matching IPK is kept in the attempt; the local copy is wiped on both
                // the matching and the non-matching path.
                std::memcpy(attempt.ipk, ipk, sizeof ipk);
                Crypto::ClearSecretData(ipk, sizeof ipk);
                return CHIP_NO_ERROR;
            }
            Crypto::ClearSecretData(ipk, sizeof ipk);
        }
    }
    // Reached when no fabric and IPK produces the received identifier, including when there are no
    // fabrics.
    return CHIP_ERROR_NO_SHARED_TRUSTED_ROOT;
}

CHIP_ERROR CASESession::HandleSigma1(Attempt& attempt, ByteSpan payload) {
    CASE::Sigma1 sigma1;
    ReturnErrorOnFailure(CASE::Decode(payload, sigma1));
    // Session id 0 is refused, since the initiator's id is later used as the peer id of the secure
    // session.
    if(sigma1.initiatorSessionId == 0) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    const CHIP_ERROR found = FindFabric(sigma1, attempt);
    if(found != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "CASE: no fabric answers the destination identifier");
        // This case reports kNoSharedTrustRoots itself and then fails the attempt without a second
        // status report.
        SendStatusReport(attempt.exchange, GeneralStatusCode::kFailure, StatusCode::kNoSharedTrustRoots);
        Fail(attempt, found, false);
        return found;
    }
    // Resumption is never performed; the handshake continues with a full Sigma2.
    if(sigma1.hasResumption) ChipLogProgress(SecureChannel, "CASE: resumption asked for; a full Sigma2 instead");

    SessionManager* sm = mExchangeManager->GetSessionManager();
    // The session is allocated before Sigma2 is built because its local id is sent in Sigma2 as
    // the responder session id.
    std::optional<SessionHandle> session = sm->AllocateSecureSession(Transport::SecureSession::Type::kCASE);
    if(!session) {
        SendBusy(attempt.exchange, kBusyWaitMs);
        Fail(attempt, CHIP_ERROR_NO_MEMORY, false);
        return CHIP_ERROR_NO_MEMORY;
    }
    attempt.secureSession = *session;
    attempt.peerSessionId = sigma1.initiatorSessionId;
    // Without session parameters from the initiator, default MRP values are used.
    attempt.peerMRP = sigma1.sessionParams ? sigma1.sessionParams->mrp : ReliableMessageProtocolConfig{};
    // Applying the peer's MRP values to the unsecured session makes retransmissions of Sigma2 use
    // the initiator's timing.
    if(Transport::UnauthenticatedSession* u = attempt.exchange->GetSessionHandle().AsUnauthenticatedSession())
        u->SetRemoteMRPConfig(attempt.peerMRP);
    // Kept for Sigma3, whose signed data must name this key as the sender's.
    std::memcpy(attempt.initiatorEphPubKey, sigma1.initiatorEphPubKey, sizeof attempt.initiatorEphPubKey);

    ReturnErrorOnFailure(attempt.ephemeral.Initialize(Crypto::ECPKeyTarget::ECDH));
    Crypto::P256PublicKey peerKey(sigma1.initiatorEphPubKey);
    // A point off the curve is the initiator's fault.
    if(attempt.ephemeral.ECDH_derive_secret(peerKey, attempt.sharedSecret) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_CASE_PARAMETER;
    // The transcript begins with the raw Sigma1 payload, so at this point its hash is the Sigma1
    // hash used for the Sigma2 key.
    ReturnErrorOnFailure(attempt.transcript.Begin());
    ReturnErrorOnFailure(attempt.transcript.AddData(payload));
    return SendSigma2(attempt, sigma1);
}

// Signs the TBS data with this fabric's operational key, encrypts NOC, ICAC, signature and a
// resumption id with the Sigma2 key, and sends the result; any error returned here makes the
// caller fail the attempt with a status report.
CHIP_ERROR CASESession::SendSigma2(Attempt& attempt, const CASE::Sigma1& sigma1) {
    FabricCerts certs;
    ReturnErrorOnFailure(certs.Fetch(*mFabrics, attempt.fabric.fabricIndex));
    const ByteSpan ownKey(attempt.ephemeral.Pubkey().ConstBytes(), CASE::kPublicKeyLength);

    // One buffer for the signed data, the encrypted data and the message.
    Platform::ScopedMemoryBuffer work(
        CASE::kMaxTBSDataLength + CASE::kMaxTBEDataLength + CASE::kMaxEncryptedLength + CASE::kMaxSigma2Length, true);
    if(work.empty()) return CHIP_ERROR_NO_MEMORY;
    uint8_t* const tbsBuf = work.data();
    uint8_t* const tbeBuf = tbsBuf + CASE::kMaxTBSDataLength;
    uint8_t* const encBuf = tbeBuf + CASE::kMaxTBEDataLength;
    uint8_t* const outBuf = encBuf + CASE::kMaxEncryptedLength;

    // Own ephemeral key as sender and the initiator's as receiver; HandleSigma3 checks the
    // initiator's signature with these roles swapped.
    CASE::TBSData tbs{certs.noc, certs.icac, ownKey, ByteSpan(sigma1.initiatorEphPubKey)};
    size_t tbsLength = 0;
    ReturnErrorOnFailure(CASE::Encode(tbs, MutableByteSpan(tbsBuf, CASE::kMaxTBSDataLength), tbsLength));
    Crypto::P256ECDSASignature signature;
    ReturnErrorOnFailure(mFabrics->SignWithOpKeypair(attempt.fabric.fabricIndex, ByteSpan(tbsBuf, tbsLength), signature));

    CASE::TBEData tbe;
    tbe.noc = certs.noc;
    tbe.icac = certs.icac;
    std::memcpy(tbe.signature, signature.ConstBytes(), sizeof tbe.signature);
    // Never used (no resumption), but the initiator expects one.
    tbe.hasResumptionId = true;
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(tbe.resumptionId, sizeof tbe.resumptionId));
    size_t tbeLength = 0;
    ReturnErrorOnFailure(CASE::Encode(tbe, MutableByteSpan(tbeBuf, CASE::kMaxTBEDataLength), tbeLength));

    CASE::Sigma2 sigma2;
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(sigma2.responderRandom, sizeof sigma2.responderRandom));
    sigma2.responderSessionId = attempt.secureSession.AsSecureSession()->GetLocalSessionId();
    std::memcpy(sigma2.responderEphPubKey, ownKey.data(), sizeof sigma2.responderEphPubKey);
    uint8_t sigma1Hash[Crypto::kSHA256_Hash_Length];
    // Taken before Sigma2 is added, so the key depends on Sigma1 alone.
    ReturnErrorOnFailure(TranscriptHash(attempt.transcript, sigma1Hash));
    Crypto::Aes128KeyHandle s2k;
    const CHIP_ERROR keyErr = CASE::DeriveSigma2Key(ByteSpan(attempt.sharedSecret.ConstBytes(), attempt.sharedSecret.Length()),
                                                    ByteSpan(attempt.ipk), ByteSpan(sigma2.responderRandom), ownKey,
                                                    ByteSpan(sigma1Hash), s2k);
    MutableByteSpan encrypted(encBuf, CASE::kMaxEncryptedLength);
    CHIP_ERROR err = keyErr;
    // Encryption runs only if the key was derived, and the key is wiped on every path before the
    // first error is returned.
    if(err == CHIP_NO_ERROR) err = CASE::EncryptTBE(s2k, CASE::kSigma2Nonce, ByteSpan(tbeBuf, tbeLength), encrypted);
    Crypto::ClearSecretData(s2k.AsMutable().bytes, sizeof s2k.AsMutable().bytes);
    ReturnErrorOnFailure(err);
    // encrypted has been shrunk by EncryptTBE to ciphertext plus MIC and still points into the
    // work buffer, which lives until the message is encoded.
    sigma2.encrypted2 = encrypted;
    sigma2.sessionParams = GetLocalSessionParameters();
    size_t length = 0;
    ReturnErrorOnFailure(CASE::Encode(sigma2, MutableByteSpan(outBuf, CASE::kMaxSigma2Length), length));
    // Sigma2 enters the transcript as encoded and before sending, so the Sigma3 key covers exactly
    // the bytes the initiator receives.
    ReturnErrorOnFailure(attempt.transcript.AddData(ByteSpan(outBuf, length)));

    // The timeout leads to OnResponseTimeout, which fails the attempt if Sigma3 does not come.
    attempt.exchange->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(
        attempt.exchange->SendMessage(MsgType::CASE_Sigma2, ByteSpan(outBuf, length), SendMessageFlags::kExpectResponse));
    if(mDelegate) mDelegate->OnSessionEstablishmentStarted();
    return CHIP_NO_ERROR;
}

// Decrypts and checks Sigma3 against the fabric found for Sigma1, then activates the session
// allocated in HandleSigma1 with keys salted by the IPK and the full transcript hash.
CHIP_ERROR CASESession::HandleSigma3(Attempt& attempt, ByteSpan payload) {
    CASE::Sigma3 sigma3;
    ReturnErrorOnFailure(CASE::Decode(payload, sigma3));
    uint8_t hash[Crypto::kSHA256_Hash_Length];
    // This hash covers Sigma1 and Sigma2 only; Sigma3 is added after it has been verified.
    ReturnErrorOnFailure(TranscriptHash(attempt.transcript, hash));
    const ByteSpan secret(attempt.sharedSecret.ConstBytes(), attempt.sharedSecret.Length());
    Crypto::Aes128KeyHandle s3k;
    ReturnErrorOnFailure(CASE::DeriveSigma3Key(secret, ByteSpan(attempt.ipk), ByteSpan(hash), s3k));

    Platform::ScopedMemoryBuffer work(CASE::kMaxTBEDataLength + CASE::kMaxTBSDataLength, true);
    if(work.empty()) return CHIP_ERROR_NO_MEMORY;
    MutableByteSpan plain(work.data(), CASE::kMaxTBEDataLength);
    const CHIP_ERROR decrypted = CASE::DecryptTBE(s3k, CASE::kSigma3Nonce, sigma3.encrypted3, plain);
    // The Sigma3 key is wiped before its decryption result is looked at.
    Crypto::ClearSecretData(s3k.AsMutable().bytes, sizeof s3k.AsMutable().bytes);
    ReturnErrorOnFailure(decrypted);
    CASE::TBEData tbe;
    // plain now spans only the decrypted bytes; the certificates in tbe refer into the work
    // buffer, which stays alive until the end of this method.
    ReturnErrorOnFailure(CASE::DecodeTBEData3(plain, tbe));

    // The initiator's chain must lead to this fabric's root, on this fabric.
    Credentials::ChainInfo chain;
    {
        // The root certificate buffer is freed at the end of this block; only the results in chain
        // are needed afterwards.
        Platform::ScopedMemoryBuffer rcacBuf(Credentials::kMaxCHIPCertLength, true);
        if(rcacBuf.empty()) return CHIP_ERROR_NO_MEMORY;
        MutableByteSpan rcac = rcacBuf.Span();
        ReturnErrorOnFailure(mFabrics->FetchRootCert(attempt.fabric.fabricIndex, rcac));
        const CHIP_ERROR err = CASE::VerifyPeer(tbe, rcac, mFabrics->GetCertCheckTime(),
                                                ByteSpan(attempt.initiatorEphPubKey),
                                                ByteSpan(attempt.ephemeral.Pubkey().ConstBytes(), CASE::kPublicKeyLength),
                                                MutableByteSpan(work.data() + CASE::kMaxTBEDataLength, CASE::kMaxTBSDataLength),
                                                chain);
        if(err != CHIP_NO_ERROR) {
            ChipLogError(SecureChannel, "CASE: the initiator's certificates or signature are refused: %lx",
                         static_cast<unsigned long>(err));
            return err;
        }
    }
    // A valid chain to the same root is not enough: the NOC's fabric id must equal the one the
    // destination identifier selected.
    if(chain.fabricId != attempt.fabric.fabricId) return CHIP_ERROR_FABRIC_MISMATCH;

    ReturnErrorOnFailure(attempt.transcript.AddData(payload));
    // The final hash covers Sigma1, Sigma2 and Sigma3, and with the IPK forms the session key
    // salt.
    ReturnErrorOnFailure(TranscriptHash(attempt.transcript, hash));
    uint8_t salt[CASE::kSessionKeySaltLength];
    ReturnErrorOnFailure(CASE::SessionKeySalt(ByteSpan(attempt.ipk), ByteSpan(hash), salt));
    SessionManager* sm = mExchangeManager->GetSessionManager();
    // The identity is set first; activation runs only if it succeeded, and the salt is wiped
    // before either error is returned.
    CHIP_ERROR err = sm->SetCASEIdentity(attempt.secureSession, attempt.fabric.fabricIndex, attempt.fabric.nodeId,
                                         chain.nodeId);
    if(err == CHIP_NO_ERROR)
        err = sm->ActivateSecureSession(attempt.secureSession, Transport::SecureSession::Role::kResponder,
                                        attempt.peerSessionId, secret,
                                        attempt.exchange->GetSessionHandle()->GetPeerAddress(), attempt.peerMRP,
                                        ByteSpan(salt));
    Crypto::ClearSecretData(salt, sizeof salt);
    ReturnErrorOnFailure(err);

    SendStatusReport(attempt.exchange, GeneralStatusCode::kSuccess, StatusCode::kSessionEstablishmentSuccess);
    const SessionHandle session = attempt.secureSession;
    // Clearing the handle first keeps Reset and any later Fail from expiring the now active
    // session.
    attempt.secureSession = SessionHandle(); // handed over: kept
    Reset(attempt);
    // The log and the delegate use the local copy, since the attempt has already been reset.
    ChipLogProgress(SecureChannel, "CASE session established on fabric index %u",
                    static_cast<unsigned>(session.AsSecureSession()->GetFabricIndex()));
    if(mDelegate) mDelegate->OnSessionEstablished(session);
    return CHIP_NO_ERROR;
}

void CASESession::Fail(Attempt& attempt, CHIP_ERROR error, bool sendStatus) {
    // An attempt that was already reset has neither, so a second Fail for the same attempt does
    // nothing and does not notify the delegate twice.
    if(!attempt.exchange && !attempt.secureSession) return;
    ChipLogError(SecureChannel, "CASE attempt failed: %lx", static_cast<unsigned long>(error));
    // The generic kInvalidParameter report goes out only when asked and only while an exchange is
    // still attached.
    if(sendStatus && attempt.exchange)
        SendStatusReport(attempt.exchange, GeneralStatusCode::kFailure, StatusCode::kInvalidParameter);
    if(attempt.secureSession && mExchangeManager)
        mExchangeManager->GetSessionManager()->ExpireSession(attempt.secureSession);
    Reset(attempt);
    if(mDelegate) mDelegate->OnSessionEstablishmentError(error);
}

// Only an exchange that still belongs to an attempt is failed; no status report is sent.
void CASESession::OnResponseTimeout(ExchangeContext* ec) {
    if(Attempt* a = Find(ec)) Fail(*a, CHIP_ERROR_TIMEOUT, false);
}

void CASESession::OnExchangeClosing(ExchangeContext* ec) {
    // Closed under a running attempt (its session went away).
    if(Attempt* a = Find(ec)) {
        // Dropping the exchange first keeps Fail from sending on it and Reset from touching its
        // delegate while it is closing.
        a->exchange = nullptr;
        Fail(*a, CHIP_ERROR_CONNECTION_ABORTED, false);
    }
}

} // namespace chip
