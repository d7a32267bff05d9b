// The CASE messages' TLV (Matter Core Specification 4.14.2): Sigma1, Sigma2,
// Sigma3, the encrypted and the signed data inside them, and the key
// schedule both ends compute (destination identifier, S2K, S3K, the session
// keys' salt). Decoding checks every field's type and length; spans in a
// decoded message point into the bytes it came from.
#pragma once

#include <access/SubjectDescriptor.h>
#include <credentials/CHIPCert.h>
#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <messaging/ReliableMessageProtocolConfig.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip::CASE {

inline constexpr size_t kRandomLength = 32;
inline constexpr size_t kDestinationIdLength = Crypto::kSHA256_Hash_Length;
inline constexpr size_t kPublicKeyLength = Crypto::kP256_PublicKey_Length;
inline constexpr size_t kSignatureLength = Crypto::kP256_ECDSA_Signature_Length_Raw;
inline constexpr size_t kResumptionIdLength = 16;
inline constexpr size_t kResumeMICLength = 16;
inline constexpr size_t kIPKLength = 16;
inline constexpr size_t kMICLength = 16;
inline constexpr size_t kNonceLength = 13;
inline constexpr uint8_t kSigma2Nonce[kNonceLength] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '2', 'N'};
inline constexpr uint8_t kSigma3Nonce[kNonceLength] = {'N', 'C', 'A', 'S', 'E', '_', 'S', 'i', 'g', 'm', 'a', '3', 'N'};

// Room for the largest encrypted and signed parts: two certificates and
// the rest, with TLV overhead.
inline constexpr size_t kMaxTBEDataLength = 2 * Credentials::kMaxCHIPCertLength + kSignatureLength + kResumptionIdLength + 32;
inline constexpr size_t kMaxTBSDataLength = 2 * Credentials::kMaxCHIPCertLength + 2 * kPublicKeyLength + 32;
inline constexpr size_t kMaxEncryptedLength = kMaxTBEDataLength + kMICLength;
// Sigma1 with parameters and resumption fields; Sigma2 around the largest
// encrypted part.
inline constexpr size_t kMaxSigma1Length = 256;
inline constexpr size_t kMaxSigma2Length = kRandomLength + kPublicKeyLength + kMaxEncryptedLength + 96;
inline constexpr size_t kMaxSigma3Length = kMaxEncryptedLength + 16;

struct Sigma1 {
    uint8_t initiatorRandom[kRandomLength] = {};
    uint16_t initiatorSessionId = 0;
    uint8_t destinationId[kDestinationIdLength] = {};
    uint8_t initiatorEphPubKey[kPublicKeyLength] = {};
    std::optional<SessionParameters> sessionParams;
    // Resumption is asked for only with both fields.
    bool hasResumption = false;
    uint8_t resumptionId[kResumptionIdLength] = {};
    uint8_t initiatorResumeMIC[kResumeMICLength] = {};
};

struct Sigma2 {
    uint8_t responderRandom[kRandomLength] = {};
    uint16_t responderSessionId = 0;
    uint8_t responderEphPubKey[kPublicKeyLength] = {};
    ByteSpan encrypted2; // TBEData2 and its MIC
    std::optional<SessionParameters> sessionParams;
};

struct Sigma3 {
    ByteSpan encrypted3; // TBEData3 and its MIC
};

// What Sigma2 and Sigma3 encrypt: the sender's certificates, its signature
// over the TBSData and, in Sigma2, a resumption id.
struct TBEData {
    ByteSpan noc;
    ByteSpan icac; // empty: none
    uint8_t signature[kSignatureLength] = {};
    bool hasResumptionId = false;
    uint8_t resumptionId[kResumptionIdLength] = {};
};

// What the sender signs: its certificates, its own ephemeral key, then the
// peer's.
struct TBSData {
    ByteSpan noc;
    ByteSpan icac;
    ByteSpan senderEphPubKey;
    ByteSpan receiverEphPubKey;
};

CHIP_ERROR Encode(const Sigma1& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, Sigma1& m);
CHIP_ERROR Encode(const Sigma2& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, Sigma2& m);
CHIP_ERROR Encode(const Sigma3& m, MutableByteSpan out, size_t& written);
CHIP_ERROR Decode(ByteSpan in, Sigma3& m);
// Sigma2's carries the resumption id (required there), Sigma3's none.
CHIP_ERROR Encode(const TBEData& m, MutableByteSpan out, size_t& written);
CHIP_ERROR DecodeTBEData2(ByteSpan in, TBEData& m);
CHIP_ERROR DecodeTBEData3(ByteSpan in, TBEData& m);
CHIP_ERROR Encode(const TBSData& m, MutableByteSpan out, size_t& written);

// HMAC-SHA256 keyed with the IPK over initiatorRandom || root public key ||
// fabric id (LE) || node id (LE).
CHIP_ERROR ComputeDestinationId(ByteSpan ipk, ByteSpan initiatorRandom, const Crypto::P256PublicKey& rootPublicKey,
                                uint64_t fabricId, NodeId nodeId, uint8_t (&out)[kDestinationIdLength]);
// S2K: HKDF(shared secret, IPK || responderRandom || responderEphPubKey ||
// SHA256(Sigma1), "Sigma2").
CHIP_ERROR DeriveSigma2Key(ByteSpan sharedSecret, ByteSpan ipk, ByteSpan responderRandom, ByteSpan responderEphPubKey,
                           ByteSpan sigma1Hash, Crypto::Aes128KeyHandle& out);
// S3K: HKDF(shared secret, IPK || SHA256(Sigma1 || Sigma2), "Sigma3").
CHIP_ERROR DeriveSigma3Key(ByteSpan sharedSecret, ByteSpan ipk, ByteSpan transcriptHash, Crypto::Aes128KeyHandle& out);
// The session keys' salt: IPK || SHA256(Sigma1 || Sigma2 || Sigma3).
inline constexpr size_t kSessionKeySaltLength = kIPKLength + Crypto::kSHA256_Hash_Length;
CHIP_ERROR SessionKeySalt(ByteSpan ipk, ByteSpan transcriptHash, uint8_t (&out)[kSessionKeySaltLength]);

// AES-CCM-128 with no associated data; `out` gets the text and its MIC.
CHIP_ERROR EncryptTBE(const Crypto::Aes128KeyHandle& key, const uint8_t (&nonce)[kNonceLength], ByteSpan plain,
                      MutableByteSpan& out);
// `out` gets the text; a wrong MIC is CHIP_ERROR_INVALID_CASE_PARAMETER.
CHIP_ERROR DecryptTBE(const Crypto::Aes128KeyHandle& key, const uint8_t (&nonce)[kNonceLength], ByteSpan encrypted,
                      MutableByteSpan& out);

// The peer's decrypted TBEData: its chain must lead to `rcac` (valid at
// `now`, when the node has a time), and its signature cover the TBSData of its
// certificates, its ephemeral key, then ours; `chain` gets what the NOC
// says. `tbsScratch` holds the TBSData (kMaxTBSDataLength).
CHIP_ERROR VerifyPeer(const TBEData& tbe, ByteSpan rcac, Credentials::CertCheckTime now, ByteSpan senderEphPubKey,
                      ByteSpan receiverEphPubKey, MutableByteSpan tbsScratch, Credentials::ChainInfo& chain);

} // namespace chip::CASE
