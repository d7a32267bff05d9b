// The CASE key schedule: destination identifier, the Sigma keys and the
// encryption of what Sigma2 and Sigma3 carry.
#include <protocols/secure_channel/CASEMessages.h>

#include "wire.h"

#include <cstring>

namespace chip::CASE {

namespace {

constexpr char kSigma2Info[] = "Sigma2";
constexpr char kSigma3Info[] = "Sigma3";

// Derives a 16-byte AES-128 key with HKDF-SHA256 directly into the key handle's storage; the
// output length is the handle's byte array, so no separate length can disagree with it.
CHIP_ERROR DeriveKey(ByteSpan sharedSecret, ByteSpan salt, const char* info, size_t infoLength,
                     Crypto::Aes128KeyHandle& out) {
    Crypto::HKDF_sha hkdf;
    // infoLength is passed by the callers as sizeof minus one, so the terminating NUL of "Sigma2"
    // or "Sigma3" is not part of the HKDF info.
    return hkdf.HKDF_SHA256(sharedSecret.data(), sharedSecret.size(), salt.data(), salt.size(),
                            reinterpret_cast<const uint8_t*>(info), infoLength, out.AsMutable().bytes,
                            sizeof out.AsMutable().bytes);
}

} // namespace

// The result is an HMAC-SHA256 keyed with the IPK over initiator random, root public key, fabric
// id and node id in that order; the responder recomputes it per fabric and IPK to learn which
// fabric the initiator addresses.
CHIP_ERROR ComputeDestinationId(ByteSpan ipk, ByteSpan initiatorRandom, const Crypto::P256PublicKey& rootPublicKey,
                                uint64_t fabricId, NodeId nodeId, uint8_t (&out)[kDestinationIdLength]) {
    // The length checks make the fixed-size message buffer below exactly fit the four fields, so
    // the writes fill it completely.
    if(ipk.size() != kIPKLength || initiatorRandom.size() != kRandomLength) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t message[kRandomLength + kPublicKeyLength + 2 * sizeof(uint64_t)];
    Encoding::Writer w{MutableByteSpan(message)};
    w.WriteBytes(initiatorRandom);
    w.WriteBytes(ByteSpan(rootPublicKey.ConstBytes(), kPublicKeyLength));
    w.Write(fabricId);
    w.Write(nodeId);
    Crypto::HMAC_sha hmac;
    return hmac.HMAC_SHA256(ipk.data(), ipk.size(), message, sizeof message, out, sizeof out);
}

CHIP_ERROR DeriveSigma2Key(ByteSpan sharedSecret, ByteSpan ipk, ByteSpan responderRandom, ByteSpan responderEphPubKey,
                           ByteSpan sigma1Hash, Crypto::Aes128KeyHandle& out) {
    // Each input must have its exact length, because the salt buffer is sized as their sum and is
    // concatenated without separators.
    if(ipk.size() != kIPKLength || responderRandom.size() != kRandomLength ||
       responderEphPubKey.size() != kPublicKeyLength || sigma1Hash.size() != Crypto::kSHA256_Hash_Length)
        return CHIP_ERROR_INVALID_ARGUMENT;
    // The salt is IPK, then responder random, then responder ephemeral public key, then the hash
    // of Sigma1; the initiator must build it in the same order to derive the same key.
    uint8_t salt[kIPKLength + kRandomLength + kPublicKeyLength + Crypto::kSHA256_Hash_Length];
    Encoding::Writer w{MutableByteSpan(salt)};
    w.WriteBytes(ipk);
    w.WriteBytes(responderRandom);
    w.WriteBytes(responderEphPubKey);
    w.WriteBytes(sigma1Hash);
    const CHIP_ERROR err = DeriveKey(sharedSecret, ByteSpan(salt), kSigma2Info, sizeof kSigma2Info - 1, out);
    // The salt holds the IPK, so it is wiped whether or not the derivation succeeded, and only
    // then is the error returned.
    Crypto::ClearSecretData(salt, sizeof salt);
    return err;
}

// Unlike the Sigma2 key, the salt here is the same IPK-plus-transcript-hash layout used for the
// session keys, built by SessionKeySalt; the caller passes the hash of Sigma1 and Sigma2 only.
CHIP_ERROR DeriveSigma3Key(ByteSpan sharedSecret, ByteSpan ipk, ByteSpan transcriptHash, Crypto::Aes128KeyHandle& out) {
    uint8_t salt[kSessionKeySaltLength];
    ReturnErrorOnFailure(SessionKeySalt(ipk, transcriptHash, salt));
    const CHIP_ERROR err = DeriveKey(sharedSecret, ByteSpan(salt), kSigma3Info, sizeof kSigma3Info - 1, out);
    Crypto::ClearSecretData(salt, sizeof salt);
    return err;
}

// The salt is the IPK followed by a SHA-256 transcript hash; both lengths are checked so the two
// copies exactly fill kSessionKeySaltLength.
CHIP_ERROR SessionKeySalt(ByteSpan ipk, ByteSpan transcriptHash, uint8_t (&out)[kSessionKeySaltLength]) {
    if(ipk.size() != kIPKLength || transcriptHash.size() != Crypto::kSHA256_Hash_Length)
        return CHIP_ERROR_INVALID_ARGUMENT;
    std::memcpy(out, ipk.data(), kIPKLength);
    std::memcpy(out + kIPKLength, transcriptHash.data(), Crypto::kSHA256_Hash_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR EncryptTBE(const Crypto::Aes128KeyHandle& key, const uint8_t (&nonce)[kNonceLength], ByteSpan plain,
                      MutableByteSpan& out) {
    // AES-CCM output is the same length as the input with the MIC appended, so n plain bytes need
    // n + kMICLength bytes of output.
    if(out.size() < plain.size() + kMICLength) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // No associated data is authenticated; the ciphertext goes to the start of out and the tag
    // directly after it.
    ReturnErrorOnFailure(Crypto::AES_CCM_encrypt(plain.data(), plain.size(), nullptr, 0, key, nonce, kNonceLength,
                                                 out.data(), out.data() + plain.size(), kMICLength));
    // Shrinks the caller's span to the bytes actually written.
    out.reduce_size(plain.size() + kMICLength);
    return CHIP_NO_ERROR;
}

CHIP_ERROR DecryptTBE(const Crypto::Aes128KeyHandle& key, const uint8_t (&nonce)[kNonceLength], ByteSpan encrypted,
                      MutableByteSpan& out) {
    // At least one byte beyond the MIC is required, so an empty ciphertext is refused as well as a
    // truncated one.
    if(encrypted.size() <= kMICLength) return CHIP_ERROR_INVALID_CASE_PARAMETER;
    // The last kMICLength bytes are the tag; everything before them is ciphertext, and the plain
    // text has that same length.
    const size_t length = encrypted.size() - kMICLength;
    if(out.size() < length) return CHIP_ERROR_BUFFER_TOO_SMALL;
    // Any decryption failure, including a tag mismatch, is reported as a bad CASE parameter rather
    // than the crypto layer's own error.
    if(Crypto::AES_CCM_decrypt(encrypted.data(), length, nullptr, 0, encrypted.data() + length, kMICLength, key, nonce,
                               kNonceLength, out.data()) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_CASE_PARAMETER;
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR VerifyPeer(const TBEData& tbe, ByteSpan rcac, Credentials::CertCheckTime now, ByteSpan senderEphPubKey,
                      ByteSpan receiverEphPubKey, MutableByteSpan tbsScratch, Credentials::ChainInfo& chain) {
    // The chain is validated first because it yields the node public key and identity in chain
    // that the signature check then uses.
    ReturnErrorOnFailure(Credentials::ValidateChipCertChain(tbe.noc, tbe.icac, rcac, now, chain));
    // The signed data is rebuilt locally from the sender's certificates and both ephemeral keys;
    // the responder passes the initiator's key as sender and its own as receiver, the mirror of
    // what it signs in Sigma2.
    const TBSData tbs{tbe.noc, tbe.icac, senderEphPubKey, receiverEphPubKey};
    size_t tbsLength = 0;
    // tbsScratch must be large enough for the encoded signed data; its contents are what the
    // signature is checked against.
    ReturnErrorOnFailure(Encode(tbs, tbsScratch, tbsLength));
    Crypto::P256ECDSASignature signature;
    // The signature travels as raw fixed-length bytes in the TBE data, so its length is set
    // explicitly before validation.
    std::memcpy(signature.Bytes(), tbe.signature, sizeof tbe.signature);
    ReturnErrorOnFailure(signature.SetLength(sizeof tbe.signature));
    // A signature mismatch is mapped to CHIP_ERROR_INVALID_SIGNATURE regardless of the underlying
    // error.
    if(chain.nodePublicKey.ECDSA_validate_msg_signature(tbsScratch.data(), tbsLength, signature) != CHIP_NO_ERROR)
        return CHIP_ERROR_INVALID_SIGNATURE;
    return CHIP_NO_ERROR;
}

} // namespace chip::CASE
