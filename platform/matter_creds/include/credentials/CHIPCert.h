#pragma once
// Operational certificates in their Matter TLV form (Matter Core
// Specification 6.5): decoding, the X.509 DER they stand for (whose TBS part
// carries the signature), RCAC -> (ICAC) -> NOC chains and the compressed
// fabric id.

#include <crypto/chip_crypto.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>
#include <optional>

inline constexpr CHIP_ERROR CHIP_ERROR_UNSUPPORTED_CERT_FORMAT = 0x50;
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_EXPIRED = 0x51;
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_CERT_TYPE = 0x52;
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_USAGE_NOT_ALLOWED = 0x53;
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_NOT_TRUSTED = 0x54;
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_NODE_ID = 0x55;
inline constexpr CHIP_ERROR CHIP_ERROR_FABRIC_MISMATCH = 0x56;
inline constexpr CHIP_ERROR CHIP_ERROR_CERT_NOT_VALID_YET = 0x5E;

namespace chip::Credentials {

inline constexpr size_t kMaxCHIPCertLength = 400;
inline constexpr size_t kMaxDERCertLength = 600;
inline constexpr size_t kKeyIdentifierLength = 20;
inline constexpr size_t kMaxChipDNAttributes = 5;
inline constexpr size_t kMaxCertExtensions = 8;

// Context tags of the certificate structure.
enum CertTag : uint8_t {
    kTag_SerialNumber = 1,
    kTag_SignatureAlgorithm = 2,
    kTag_Issuer = 3,
    kTag_NotBefore = 4,
    kTag_NotAfter = 5,
    kTag_Subject = 6,
    kTag_PublicKeyAlgorithm = 7,
    kTag_EllipticCurveIdentifier = 8,
    kTag_EllipticCurvePublicKey = 9,
    kTag_Extensions = 10,
    kTag_ECDSASignature = 11,
};

enum ExtensionTag : uint8_t {
    kTag_BasicConstraints = 1,
    kTag_KeyUsage = 2,
    kTag_ExtendedKeyUsage = 3,
    kTag_SubjectKeyIdentifier = 4,
    kTag_AuthorityKeyIdentifier = 5,
    kTag_FutureExtension = 6,
};

enum BasicConstraintsTag : uint8_t { kTag_BasicConstraints_IsCA = 1, kTag_BasicConstraints_PathLenConstraint = 2 };

// Distinguished-name attribute tags; the standard ones (1..16) with 0x80
// added are PrintableString instead of UTF8String.
enum DNAttrTag : uint8_t {
    kDNAttr_CommonName = 1,
    kDNAttr_DomainComponent = 16,
    kDNAttr_MatterNodeId = 17,
    kDNAttr_MatterFirmwareSigningId = 18,
    kDNAttr_MatterICACId = 19,
    kDNAttr_MatterRCACId = 20,
    kDNAttr_MatterFabricId = 21,
    kDNAttr_MatterCASEAuthTag = 22,
    kDNAttr_PrintableFlag = 0x80,
};

enum KeyUsageFlags : uint16_t {
    kKeyUsage_DigitalSignature = 0x0001,
    kKeyUsage_KeyCertSign = 0x0020,
    kKeyUsage_CRLSign = 0x0040,
};

enum KeyPurpose : uint8_t {
    kKeyPurpose_ServerAuth = 1,
    kKeyPurpose_ClientAuth = 2,
    kKeyPurpose_CodeSigning = 3,
    kKeyPurpose_EmailProtection = 4,
    kKeyPurpose_TimeStamping = 5,
    kKeyPurpose_OCSPSigning = 6,
};

enum CertType : uint8_t { kCertType_NotSpecified, kCertType_Root, kCertType_ICA, kCertType_Node, kCertType_FirmwareSigning };

struct ChipRDN {
    uint8_t tag = 0; // DNAttrTag, with the printable flag where set
    uint64_t value = 0; // Matter attributes
    CharSpan string; // the others
};

struct ChipDN {
    ChipRDN rdn[kMaxChipDNAttributes];
    uint8_t count = 0;

    bool operator==(const ChipDN& other) const;
    // The value of a Matter attribute; false when the name has none.
    bool Find(DNAttrTag tag, uint64_t& value) const;
    CertType Type() const;
};

// A decoded certificate; its spans point into the TLV it came from.
struct ChipCertificateData {
    ByteSpan serialNumber;
    ChipDN issuer;
    ChipDN subject;
    uint32_t notBefore = 0; // seconds since 2000-01-01
    uint32_t notAfter = 0; // 0: no expiry
    ByteSpan publicKey; // 0x04 || X || Y
    bool hasBasicConstraints = false;
    bool isCA = false;
    bool hasPathLen = false;
    uint8_t pathLen = 0;
    bool hasKeyUsage = false;
    uint16_t keyUsage = 0;
    bool hasExtendedKeyUsage = false;
    uint8_t keyPurposes = 0; // bit (1 << KeyPurpose)
    uint8_t keyPurposeOrder[kKeyPurpose_OCSPSigning] = {};
    uint8_t keyPurposeCount = 0;
    ByteSpan subjectKeyId;
    ByteSpan authorityKeyId;
    // The extensions in the order they were given, and the opaque ones.
    uint8_t extensionOrder[kMaxCertExtensions] = {};
    uint8_t extensionCount = 0;
    ByteSpan futureExtensions[kMaxCertExtensions];
    uint8_t futureExtensionCount = 0;
    ByteSpan signature; // r || s
};

// Decodes a Matter TLV certificate.
CHIP_ERROR DecodeChipCert(ByteSpan chipCert, ChipCertificateData& out);
// The X.509 DER TBSCertificate the certificate stands for.
CHIP_ERROR EncodeTBSCert(const ChipCertificateData& cert, MutableByteSpan& out);
// The whole X.509 DER certificate, signature included.
CHIP_ERROR ConvertChipCertToX509Cert(ByteSpan chipCert, MutableByteSpan& out);
// Checks `cert`'s signature against `issuerPublicKey`.
CHIP_ERROR VerifyCertSignature(const ChipCertificateData& cert, ByteSpan issuerPublicKey);

// What a valid chain says about its node.
struct ChainInfo {
    uint64_t nodeId = 0;
    uint64_t fabricId = 0;
    Crypto::P256PublicKey rootPublicKey;
    Crypto::P256PublicKey nodePublicKey;
};

// What a certificate's validity is checked against: the UTC time (seconds
// since 2000-01-01) the node has this start from a source it trusts, or none.
// Without one neither end of the validity is checked: the last known good
// time is a lower bound of the time, not the time, and an expiry checked
// against it would refuse for good once a wrong time had moved it on.
using CertCheckTime = std::optional<uint32_t>;

// Validates NOC <- (ICAC, empty when absent) <- RCAC; with a time, each
// certificate must be valid at it (NotBefore to NotAfter).
CHIP_ERROR ValidateChipCertChain(ByteSpan noc, ByteSpan icac, ByteSpan rcac, CertCheckTime now, ChainInfo& out);
// Validates a root certificate alone (self-signed, a CA, able to sign).
CHIP_ERROR ValidateChipRCAC(ByteSpan rcac, CertCheckTime now);

// HKDF-SHA256 of the root public key (without its 0x04) with the fabric id
// (big-endian) as salt and "CompressedFabric" as info, 8 bytes big-endian.
CHIP_ERROR GenerateCompressedFabricId(const Crypto::P256PublicKey& rootPublicKey, uint64_t fabricId, uint64_t& out);

inline constexpr uint64_t kMinOperationalNodeId = 0x0000000000000001ull;
inline constexpr uint64_t kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;

} // namespace chip::Credentials
