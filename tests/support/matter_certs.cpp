// Test certificates: the TLV laid out field by field, signed over the DER
// TBS our certificate code derives from it.
#include "matter_certs.h"

#include <credentials/CHIPCert.h>
#include <lib/core/TLV.h>

#include <gtest/gtest.h>

#include <cstring>

namespace matter_test {

namespace {

using namespace chip;
using namespace chip::Credentials;
using TLV::ContextTag;
using Bytes = CertBytes;

// A key identifier: the first 20 bytes of the public key's SHA-256.
const Crypto::P256PublicKey& SubjectKey(const CertSpec& spec) {
    // subjectPublicKey takes precedence; at least one of the two pointers must be set.
    return spec.subjectPublicKey ? *spec.subjectPublicKey : spec.subjectKey->Pubkey();
}

// Hashes the raw public key bytes and keeps only the first kKeyIdentifierLength bytes of the
// digest.
Bytes KeyId(const Crypto::P256PublicKey& key) {
    Crypto::Hash_SHA256_stream sha;
    uint8_t digest[32];
    MutableByteSpan out(digest);
    sha.Begin();
    sha.AddData(ByteSpan(key.ConstBytes(), Crypto::kP256_PublicKey_Length));
    sha.Finish(out);
    return Bytes(digest, digest + kKeyIdentifierLength);
}

// Writes the common name first when it is non-empty, then each id in the order given, all inside
// one list under `tag`.
void PutName(TLV::TLVWriter& w, uint8_t tag, const CertName& name) {
    TLV::TLVType outer;
    w.StartContainer(ContextTag(tag), TLV::kTLVType_List, outer);
    if(!name.commonName.empty())
        w.PutString(ContextTag(kDNAttr_CommonName), name.commonName.data(), static_cast<uint32_t>(name.commonName.size()));
    for(const auto& [attr, value] : name.ids) {
        // CASE Authenticated Tag values go through the 32-bit Put overload; every other attribute
        // is written from its 64-bit value.
        if(attr == kDNAttr_MatterCASEAuthTag) {
            w.Put(ContextTag(attr), static_cast<uint32_t>(value));
        } else {
            w.Put(ContextTag(attr), value);
        }
    }
    w.EndContainer(outer);
}

// Lays out every field in a fixed order and takes the signature bytes as given. BuildCert calls it
// twice, so both passes produce the same fields.
Bytes Encode(const CertSpec& spec, const uint8_t (&signature)[64]) {
    uint8_t buffer[kMaxCHIPCertLength];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof(buffer));
    TLV::TLVType top, list;
    w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, top);
    const uint8_t serial[] = {0x3A, 0x01, 0x5C};
    w.PutBytes(ContextTag(kTag_SerialNumber), serial, sizeof(serial));
    w.Put(ContextTag(kTag_SignatureAlgorithm), uint8_t{1});
    PutName(w, kTag_Issuer, spec.issuer);
    w.Put(ContextTag(kTag_NotBefore), spec.notBefore);
    w.Put(ContextTag(kTag_NotAfter), spec.notAfter);
    PutName(w, kTag_Subject, spec.subject);
    w.Put(ContextTag(kTag_PublicKeyAlgorithm), uint8_t{1});
    w.Put(ContextTag(kTag_EllipticCurveIdentifier), uint8_t{1});
    w.PutBytes(ContextTag(kTag_EllipticCurvePublicKey), SubjectKey(spec).ConstBytes(),
        Crypto::kP256_PublicKey_Length);
    w.StartContainer(ContextTag(kTag_Extensions), TLV::kTLVType_List, list);
    {
        TLV::TLVType bc;
        w.StartContainer(ContextTag(kTag_BasicConstraints), TLV::kTLVType_Structure, bc);
        w.PutBoolean(ContextTag(kTag_BasicConstraints_IsCA), spec.isCA);
        // A negative pathLen omits the constraint; values above 255 wrap when narrowed to uint8_t.
        if(spec.pathLen >= 0) w.Put(ContextTag(kTag_BasicConstraints_PathLenConstraint), static_cast<uint8_t>(spec.pathLen));
        w.EndContainer(bc);
    }
    w.Put(ContextTag(kTag_KeyUsage), spec.keyUsage);
    // With no purposes, the extended key usage extension is left out entirely.
    if(!spec.purposes.empty()) {
        TLV::TLVType eku;
        w.StartContainer(ContextTag(kTag_ExtendedKeyUsage), TLV::kTLVType_Array, eku);
        for(uint8_t p : spec.purposes) w.Put(TLV::AnonymousTag(), p);
        w.EndContainer(eku);
    }
    const Bytes skid = KeyId(SubjectKey(spec));
    // Requires issuerKey; for a self-signed spec, where the issuer key is also the subject key,
    // both identifiers come out equal.
    const Bytes akid = KeyId(spec.issuerKey->Pubkey());
    w.PutBytes(ContextTag(kTag_SubjectKeyIdentifier), skid.data(), static_cast<uint32_t>(skid.size()));
    w.PutBytes(ContextTag(kTag_AuthorityKeyIdentifier), akid.data(), static_cast<uint32_t>(akid.size()));
    w.EndContainer(list);
    w.PutBytes(ContextTag(kTag_ECDSASignature), signature, 64);
    w.EndContainer(top);
    // A failed Finalize records a test failure but still returns whatever bytes were written.
    EXPECT_EQ(w.Finalize(), CHIP_NO_ERROR);
    return Bytes(buffer, buffer + w.GetLengthWritten());
}

} // namespace

// Signs in two passes: encodes with a zeroed signature, decodes that, derives the DER TBS from the
// decoded data, signs it with the issuer key, then encodes again with the real signature. The
// signature is not part of the TBS, so the zeroed first pass yields the TBS the final certificate
// carries.
Bytes BuildCert(const CertSpec& spec) {
    uint8_t signature[64] = {};
    const Bytes unsigned_cert = Encode(spec, signature);
    ChipCertificateData data;
    EXPECT_EQ(DecodeChipCert(ByteSpan(unsigned_cert.data(), unsigned_cert.size()), data), CHIP_NO_ERROR);
    uint8_t tbs[kMaxDERCertLength];
    MutableByteSpan tbs_span(tbs);
    EXPECT_EQ(EncodeTBSCert(data, tbs_span), CHIP_NO_ERROR);
    Crypto::P256ECDSASignature sig;
    EXPECT_EQ(spec.issuerKey->ECDSA_sign_msg(tbs_span.data(), tbs_span.size(), sig), CHIP_NO_ERROR);
    memcpy(signature, sig.ConstBytes(), sizeof(signature));
    // Flips one bit after signing, so the certificate still parses but its signature no longer
    // verifies.
    if(spec.corruptSignature) signature[10] ^= 0x01;
    return Encode(spec, signature);
}

} // namespace matter_test
