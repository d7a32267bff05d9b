// The CASE initiator (Matter Core Specification 4.14.2), the responder's
// counterpart on the same messages and key schedule.
#include <protocols/secure_channel/CASEClient.h>

#include <credentials/CHIPCert.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/StatusReport.h>
#include <transport/SessionManager.h>

#include <cstring>

#include "secure_channel_status.h"

namespace chip {

using Messaging::ExchangeContext;
using Messaging::SendMessageFlags;
using Protocols::SecureChannel::GeneralStatusCode;
using Protocols::SecureChannel::MsgType;
using Protocols::SecureChannel::SendStatusReport;
using Protocols::SecureChannel::StatusCode;
using Protocols::SecureChannel::StatusReport;

// Refuses while an attempt is running or without a session manager or callback. It looks the
// fabric up by scanning the delegate's fabrics until `GetFabric` returns false or the index
// matches. Then it stores the attempt's state and sends Sigma1. A synchronous failure aborts the
// exchange and runs Clear, which drops `mDone`: the caller gets the error as the return value and
// the callback is never called.
CHIP_ERROR CASEClient::EstablishSession(Messaging::ExchangeManager& exchanges, CASEFabricDelegate& fabrics,
                                        FabricIndex fabric, NodeId peer, const Transport::PeerAddress& address, Done done) {
    if(IsRunning()) return CHIP_ERROR_BUSY;
    if(exchanges.GetSessionManager() == nullptr || !done) return CHIP_ERROR_INCORRECT_STATE;
    CASEFabricDelegate::Fabric found;
    bool known = false;
    for(size_t i = 0; !known && fabrics.GetFabric(i, found); ++i) known = found.fabricIndex == fabric;
    // The fabric's current IPK (the first the delegate gives).
    if(!known || !fabrics.GetIPK(fabric, 0, mIpk)) {
        // Erased on refusal so no key bytes stay in the member once the attempt is refused.
        Crypto::ClearSecretData(mIpk, sizeof mIpk);
        return CHIP_ERROR_KEY_NOT_FOUND;
    }
    mExchanges = &exchanges;
    mFabrics = &fabrics;
    mFabric = found;
    mPeer = peer;
    mAddress = address;
    mDone = std::move(done);
    const CHIP_ERROR err = SendSigma1();
    if(err != CHIP_NO_ERROR) {
        if(mExchange) mExchange->Abort();
        Clear();
    }
    return err;
}

// Opens an unsecured session to the peer and reserves a CASE secure slot. The slot's local session
// id is what Sigma1 tells the responder to use. Sigma1 carries a fresh ECDH ephemeral key, random
// bytes and a destination id that binds the IPK, the random, the fabric's root key, fabric id and
// peer node id.
CHIP_ERROR CASEClient::SendSigma1() {
    SessionManager& sessions = *mExchanges->GetSessionManager();
    CASE::Sigma1 m;
    m.sessionParams = GetLocalSessionParameters();
    const std::optional<SessionHandle> unsecured = sessions.CreateUnauthenticatedSession(mAddress, m.sessionParams->mrp);
    const std::optional<SessionHandle> slot = sessions.AllocateSecureSession(Transport::SecureSession::Type::kCASE);
    if(!unsecured || !slot) return CHIP_ERROR_NO_MEMORY;
    // Kept before anything else can fail, so Finish or Abort can expire the slot.
    mSecure = *slot;
    mExchange = mExchanges->NewContext(*unsecured, this);
    if(!mExchange) return CHIP_ERROR_NO_MEMORY;
    // A silent responder ends the attempt through OnResponseTimeout.
    mExchange->SetResponseTimeout(kStepTimeout);
    ReturnErrorOnFailure(mEphemeral.Initialize(Crypto::ECPKeyTarget::ECDH));
    ReturnErrorOnFailure(Crypto::DRBG_get_bytes(m.initiatorRandom, sizeof m.initiatorRandom));
    m.initiatorSessionId = mSecure.AsSecureSession()->GetLocalSessionId();
    ReturnErrorOnFailure(CASE::ComputeDestinationId(ByteSpan(mIpk), ByteSpan(m.initiatorRandom), mFabric.rootPublicKey,
                                                    mFabric.fabricId, mPeer, m.destinationId));
    std::memcpy(m.initiatorEphPubKey, mEphemeral.Pubkey().ConstBytes(), sizeof m.initiatorEphPubKey);
    uint8_t out[CASE::kMaxSigma1Length];
    size_t length = 0;
    ReturnErrorOnFailure(CASE::Encode(m, MutableByteSpan(out), length));
    // The transcript starts with exactly the encoded bytes sent; every later digest and the
    // session key salt depend on them matching what the responder hashed.
    ReturnErrorOnFailure(mTranscript.Begin());
    ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(out, length)));
    return mExchange->SendMessage(MsgType::CASE_Sigma1, ByteSpan(out, length), SendMessageFlags::kExpectResponse);
}

// Runs Sigma2 through to sending Sigma3. It derives the ECDH secret and S2K, decrypts and checks
// the responder's credentials, then signs and encrypts this node's credentials under S3K.
CHIP_ERROR CASEClient::HandleSigma2(ByteSpan payload) {
    CASE::Sigma2 m;
    ReturnErrorOnFailure(CASE::Decode(payload, m));
    mPeerSessionId = m.responderSessionId;
    // A Sigma2 without session parameters leaves the peer at the default MRP config.
    mPeerMRP = m.sessionParams ? m.sessionParams->mrp : ReliableMessageProtocolConfig{};
    const ByteSpan ownKey(mEphemeral.Pubkey().ConstBytes(), CASE::kPublicKeyLength);
    // A point off the curve is the responder's fault.
    if(mEphemeral.ECDH_derive_secret(Crypto::P256PublicKey(m.responderEphPubKey), mSecret) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_CASE_PARAMETER;
    const ByteSpan secret(mSecret.ConstBytes(), mSecret.Length());
    uint8_t hash[Crypto::kSHA256_Hash_Length];
    MutableByteSpan digest(hash);
    // The digest here covers Sigma1 only, because Sigma2 is added to the transcript only after it
    // is verified.
    ReturnErrorOnFailure(mTranscript.GetDigest(digest));
    Crypto::Aes128KeyHandle s2k;
    ReturnErrorOnFailure(CASE::DeriveSigma2Key(secret, ByteSpan(mIpk), ByteSpan(m.responderRandom),
                                               ByteSpan(m.responderEphPubKey), ByteSpan(hash), s2k));

    // One buffer: the peer's encrypted data, then the signed data, the
    // certificates, our encrypted data and the message.
    constexpr size_t kCert = Credentials::kMaxCHIPCertLength;
    // One allocation carved in this order: Sigma2 plaintext, TBS data (reused for both checking
    // and signing), root, NOC and ICAC certificates, Sigma3 plaintext, Sigma3 ciphertext, encoded
    // Sigma3. Each pointer below is the previous one plus its region's maximum length.
    Platform::ScopedMemoryBuffer work(CASE::kMaxTBEDataLength + CASE::kMaxTBSDataLength + 3 * kCert +
                                          CASE::kMaxTBEDataLength + CASE::kMaxEncryptedLength + CASE::kMaxSigma3Length,
                                      true);
    if(work.empty()) return CHIP_ERROR_NO_MEMORY;
    uint8_t* const plainBuf = work.data();
    uint8_t* const tbsBuf = plainBuf + CASE::kMaxTBEDataLength;
    uint8_t* const rcacBuf = tbsBuf + CASE::kMaxTBSDataLength;
    uint8_t* const nocBuf = rcacBuf + kCert;
    uint8_t* const icacBuf = nocBuf + kCert;
    uint8_t* const tbeBuf = icacBuf + kCert;
    uint8_t* const encBuf = tbeBuf + CASE::kMaxTBEDataLength;
    uint8_t* const outBuf = encBuf + CASE::kMaxEncryptedLength;

    MutableByteSpan plain(plainBuf, CASE::kMaxTBEDataLength);
    const CHIP_ERROR decrypted = CASE::DecryptTBE(s2k, CASE::kSigma2Nonce, m.encrypted2, plain);
    // The key is erased before the result is checked, so it is gone on failure as well.
    Crypto::ClearSecretData(s2k.AsMutable().bytes, sizeof s2k.AsMutable().bytes);
    ReturnErrorOnFailure(decrypted);
    CASE::TBEData tbe2;
    ReturnErrorOnFailure(CASE::DecodeTBEData2(plain, tbe2));

    // The responder must be the node asked for, under this fabric's root.
    MutableByteSpan rcac(rcacBuf, kCert);
    ReturnErrorOnFailure(mFabrics->FetchRootCert(mFabric.fabricIndex, rcac));
    Credentials::ChainInfo chain;
    // Checks the chain against the fabric's root at the delegate's time, and the signature over
    // both ephemeral keys.
    const CHIP_ERROR valid = CASE::VerifyPeer(tbe2, rcac, mFabrics->GetCertCheckTime(),
                                              ByteSpan(m.responderEphPubKey), ownKey,
                                              MutableByteSpan(tbsBuf, CASE::kMaxTBSDataLength), chain);
    if(valid != CHIP_NO_ERROR) {
        ChipLogError(SecureChannel, "CASE: the responder's certificates or signature are refused: %lx",
                     static_cast<unsigned long>(valid));
        return valid;
    }
    // A valid chain is not enough; it must name the fabric and node that EstablishSession was
    // asked for.
    if(chain.fabricId != mFabric.fabricId || chain.nodeId != mPeer) return CHIP_ERROR_WRONG_NODE_ID;
    // Added only after verification, so the S3K digest below covers Sigma1 and Sigma2.
    ReturnErrorOnFailure(mTranscript.AddData(payload));

    // Sigma3: this node's certificates and its signature, under S3K.
    MutableByteSpan noc(nocBuf, kCert), icac(icacBuf, kCert);
    ReturnErrorOnFailure(mFabrics->FetchNOCCert(mFabric.fabricIndex, noc));
    ReturnErrorOnFailure(mFabrics->FetchICACert(mFabric.fabricIndex, icac));
    // Own NOC, ICAC and ephemeral key, then the responder's key: the reverse of what the responder
    // signed.
    const CASE::TBSData tbs3{noc, icac, ownKey, ByteSpan(m.responderEphPubKey)};
    size_t tbsLength = 0;
    ReturnErrorOnFailure(CASE::Encode(tbs3, MutableByteSpan(tbsBuf, CASE::kMaxTBSDataLength), tbsLength));
    Crypto::P256ECDSASignature signature;
    ReturnErrorOnFailure(mFabrics->SignWithOpKeypair(mFabric.fabricIndex, ByteSpan(tbsBuf, tbsLength), signature));
    CASE::TBEData tbe3;
    tbe3.noc = noc;
    tbe3.icac = icac;
    std::memcpy(tbe3.signature, signature.ConstBytes(), sizeof tbe3.signature);
    size_t tbeLength = 0;
    ReturnErrorOnFailure(CASE::Encode(tbe3, MutableByteSpan(tbeBuf, CASE::kMaxTBEDataLength), tbeLength));
    digest = MutableByteSpan(hash);
    ReturnErrorOnFailure(mTranscript.GetDigest(digest));
    Crypto::Aes128KeyHandle s3k;
    ReturnErrorOnFailure(CASE::DeriveSigma3Key(secret, ByteSpan(mIpk), ByteSpan(hash), s3k));
    MutableByteSpan encrypted(encBuf, CASE::kMaxEncryptedLength);
    const CHIP_ERROR sealed = CASE::EncryptTBE(s3k, CASE::kSigma3Nonce, ByteSpan(tbeBuf, tbeLength), encrypted);
    Crypto::ClearSecretData(s3k.AsMutable().bytes, sizeof s3k.AsMutable().bytes);
    ReturnErrorOnFailure(sealed);
    CASE::Sigma3 sigma3;
    sigma3.encrypted3 = encrypted;
    size_t length = 0;
    ReturnErrorOnFailure(CASE::Encode(sigma3, MutableByteSpan(outBuf, CASE::kMaxSigma3Length), length));
    // The transcript now holds all three sigmas, which is what Activate's salt is derived from.
    ReturnErrorOnFailure(mTranscript.AddData(ByteSpan(outBuf, length)));
    // From here a Sigma2 is refused, and a success status report activates the session.
    mSentSigma3 = true;
    return mExchange->SendMessage(MsgType::CASE_Sigma3, ByteSpan(outBuf, length), SendMessageFlags::kExpectResponse);
}

// The salt comes from the IPK and the digest of all three sigmas. The CASE identity is set before
// activation because the session's nonces carry the node ids. The session is then activated as
// initiator with the responder's session id and MRP. The salt is erased whether or not activation
// succeeds.
CHIP_ERROR CASEClient::Activate() {
    uint8_t hash[Crypto::kSHA256_Hash_Length];
    MutableByteSpan digest(hash);
    ReturnErrorOnFailure(mTranscript.GetDigest(digest));
    uint8_t salt[CASE::kSessionKeySaltLength];
    ReturnErrorOnFailure(CASE::SessionKeySalt(ByteSpan(mIpk), ByteSpan(hash), salt));
    SessionManager& sessions = *mExchanges->GetSessionManager();
    CHIP_ERROR err = sessions.SetCASEIdentity(mSecure, mFabric.fabricIndex, mFabric.nodeId, mPeer);
    if(err == CHIP_NO_ERROR)
        err = sessions.ActivateSecureSession(mSecure, Transport::SecureSession::Role::kInitiator, mPeerSessionId,
                                             ByteSpan(mSecret.ConstBytes(), mSecret.Length()), mAddress, mPeerMRP,
                                             ByteSpan(salt));
    Crypto::ClearSecretData(salt, sizeof salt);
    return err;
}

// Handles only the attempt's own exchange. Any status report ends the attempt: non-success becomes
// BUSY or INVALID_CASE_PARAMETER, and success is valid only after Sigma3, when it triggers
// Activate. Any other message, or a Sigma2 after Sigma3, stays INVALID_MESSAGE_TYPE.
CHIP_ERROR CASEClient::OnMessageReceived(ExchangeContext* ec, const PayloadHeader& header, ByteSpan payload) {
    if(ec != mExchange) return CHIP_ERROR_INCORRECT_STATE;
    CHIP_ERROR err = CHIP_ERROR_INVALID_MESSAGE_TYPE;
    if(header.HasMessageType(MsgType::StatusReport)) {
        StatusReport report;
        err = report.Parse(payload);
        if(err == CHIP_NO_ERROR && !report.IsSuccess())
            err = report.GetGeneralCode() == GeneralStatusCode::kBusy ? CHIP_ERROR_BUSY : CHIP_ERROR_INVALID_CASE_PARAMETER;
        if(err == CHIP_NO_ERROR) err = mSentSigma3 ? Activate() : CHIP_ERROR_INVALID_MESSAGE_TYPE;
        Finish(err);
        return err;
    }
    if(header.HasMessageType(MsgType::CASE_Sigma2) && !mSentSigma3) err = HandleSigma2(payload);
    // Failures outside the status-report path end the attempt too; a failed status report is not
    // answered.
    if(err != CHIP_NO_ERROR) {
        // The responder hears that its answer was refused.
        SendStatusReport(mExchange, GeneralStatusCode::kFailure, StatusCode::kInvalidParameter);
        Finish(err);
    }
    return err;
}

void CASEClient::OnResponseTimeout(ExchangeContext* ec) {
    if(ec == mExchange) Finish(CHIP_ERROR_TIMEOUT);
}

void CASEClient::OnExchangeClosing(ExchangeContext* ec) {
    // Closed under a running attempt (its session went away).
    if(ec != mExchange) return;
    // Nulled first so Finish does not close an exchange that is already closing.
    mExchange = nullptr;
    Finish(CHIP_ERROR_CONNECTION_ABORTED);
}

// Runs at most once: the callback is taken out of `mDone`, so re-entry returns at the check above.
// Success hands over the secure slot, while failure expires it. The exchange's delegate is
// detached before Close so no callback comes back into this object. State is cleared before the
// callback runs.
void CASEClient::Finish(CHIP_ERROR result) {
    if(!mDone) return;
    Done done = std::move(mDone);
    // Reset explicitly so the early-return check holds whatever state the move left behind.
    mDone = nullptr;
    std::optional<SessionHandle> session;
    if(result == CHIP_NO_ERROR) {
        session = mSecure;
        ChipLogProgress(SecureChannel, "CASE session to node 0x%llx established on fabric index %u",
                        static_cast<unsigned long long>(mPeer), static_cast<unsigned>(mFabric.fabricIndex));
    } else {
        ChipLogError(SecureChannel, "CASE session to node 0x%llx failed: %lx", static_cast<unsigned long long>(mPeer),
                     static_cast<unsigned long>(result));
        // The handle is tested first; Clear leaves it empty.
        if(mSecure) mExchanges->GetSessionManager()->ExpireSession(mSecure);
    }
    if(mExchange) {
        mExchange->SetDelegate(nullptr);
        mExchange->Close();
    }
    Clear();
    done(result, session);
}

// Ends an attempt without calling its callback, since Clear drops `mDone` unused. Does nothing
// when no attempt runs and no slot is held.
void CASEClient::Abort() {
    if(!IsRunning() && !mSecure) return;
    if(mExchange) {
        mExchange->SetDelegate(nullptr);
        mExchange->Abort();
    }
    // `mExchanges` is checked because it is only set once an attempt has started.
    if(mSecure && mExchanges) mExchanges->GetSessionManager()->ExpireSession(mSecure);
    Clear();
}

// Resets the attempt and erases its secrets: IPK, ephemeral key, shared secret and transcript. The
// exchange manager and fabric delegate pointers are kept.
void CASEClient::Clear() {
    mExchange = nullptr;
    mDone = nullptr;
    mSecure = SessionHandle();
    mFabric = CASEFabricDelegate::Fabric{};
    mPeer = kUndefinedNodeId;
    Crypto::ClearSecretData(mIpk, sizeof mIpk);
    mPeerSessionId = 0;
    mPeerMRP = ReliableMessageProtocolConfig{};
    mEphemeral.Clear();
    // The whole capacity is erased, not just the used length, before the length is zeroed.
    Crypto::ClearSecretData(mSecret.Bytes(), mSecret.Capacity_());
    (void)mSecret.SetLength(0);
    mTranscript.Clear();
    mSentSigma3 = false;
}

} // namespace chip
