// P-256 key pairs, ECDSA, ECDH and the SPAKE2+ group on Mbed TLS. Keys and
// group state stay plain big-endian bytes; Mbed TLS objects live for one
// call. Scalar products are blinded with the random source.

#include "crypto_mbedtls.h"

#include <mbedtls/ecdsa.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>

#include <cstdio>
#include <cstring>

namespace chip::Crypto {

using Internal::EcPoint;
using Internal::LogMbedTlsError;
using Internal::Mpi;
using Internal::P256Group;
using Internal::RandomBytes;

namespace {

// This is the upper bound on FELoad input. Anything from 1 to 64 bytes is reduced modulo the group
// order n.
constexpr size_t kMaxFELoadLength = 64;

// The generator, uncompressed.
constexpr uint8_t kP256_G[kP256_Point_Length] = {0x04, 0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC,
    0xE6, 0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB, 0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8,
    0x98, 0xC2, 0x96, 0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB, 0x4A, 0x7C, 0x0F, 0x9E, 0x16,
    0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31, 0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

// Loads 0x04 || X || Y; true on success (no curve check).
bool LoadPoint(const P256Group& group, const uint8_t* point, EcPoint& out) {
    return !LogMbedTlsError(mbedtls_ecp_point_read_binary(&group.v, &out.v, point, kP256_Point_Length));
}

bool IsValidPoint(const P256Group& group, const uint8_t* point) {
    // The 0x04 prefix is required before parsing, so compressed encodings and the single-byte zero
    // point are refused. Parse failures return silently, while an off-curve or out-of-range point
    // is logged by check_pubkey.
    if(point[0] != 0x04) return false;
    EcPoint p;
    if(mbedtls_ecp_point_read_binary(&group.v, &p.v, point, kP256_Point_Length) != 0) return false;
    return !LogMbedTlsError(mbedtls_ecp_check_pubkey(&group.v, &p.v));
}

// Writes a finite point as 0x04 || X || Y.
bool WritePoint(const P256Group& group, const EcPoint& point, uint8_t* out) {
    // The point at infinity has no 65-byte uncompressed form, so it is refused here with its own
    // log line before writing.
    if(mbedtls_ecp_is_zero(const_cast<mbedtls_ecp_point*>(&point.v))) {
        ChipLogError(Crypto, "mbedTLS error: %s", "point at infinity");
        return false;
    }
    size_t length = 0;
    const int result = mbedtls_ecp_point_write_binary(
        &group.v, &point.v, MBEDTLS_ECP_PF_UNCOMPRESSED, &length, out, kP256_Point_Length);
    // The length check ensures that exactly 65 bytes were produced.
    return !LogMbedTlsError(result) && length == kP256_Point_Length;
}

bool WriteScalar(const Mpi& value, uint8_t* out) {
    // The value is written big-endian and left-padded with zeros to 32 bytes. A value longer than
    // 32 bytes fails.
    return !LogMbedTlsError(mbedtls_mpi_write_binary(&value.v, out, kP256_FE_Length));
}

bool ReadScalar(const uint8_t* in, size_t length, Mpi& value) {
    // Accepts any length, big-endian, so both 32-byte scalars and the 40-byte SPAKE2+ inputs can
    // be read.
    return !LogMbedTlsError(mbedtls_mpi_read_binary(&value.v, in, length));
}

// R = k·P with the blinded multiplication.
bool Multiply(P256Group& group, EcPoint& R, const Mpi& k, const EcPoint& P) {
    // Passing RandomBytes as f_rng makes Mbed TLS randomise the computation. The group, not k, is
    // mutated through its internal cache.
    return !LogMbedTlsError(mbedtls_ecp_mul(&group.v, &R.v, &k.v, &P.v, &RandomBytes, nullptr));
}

// This struct only validates a key: ok is true when the bytes parse and check_privkey accepts the
// scalar. The scalar is wiped with the Mpi when the struct goes out of scope.
struct KeyScalar {
    Mpi d;
    bool ok;
    KeyScalar(const P256Group& group, const uint8_t* private_key)
        : ok(ReadScalar(private_key, kP256_PrivateKey_Length, d) &&
             mbedtls_ecp_check_privkey(&group.v, &d.v) == 0) {}
};

} // namespace

// ---------------------------------------------------------------------------
// Public key

CHIP_ERROR P256PublicKey::ECDSA_validate_msg_signature(
    const uint8_t* msg, size_t msg_length, const P256ECDSASignature& signature) const {
    // Empty or null messages are rejected before hashing. Verification then runs on the SHA-256
    // digest.
    if(msg == nullptr || msg_length == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t digest[kSHA256_Hash_Length];
    if(LogMbedTlsError(mbedtls_sha256(msg, msg_length, digest, 0))) return CHIP_ERROR_INTERNAL;
    return ECDSA_validate_hash_signature(digest, sizeof(digest), signature);
}

CHIP_ERROR P256PublicKey::ECDSA_validate_hash_signature(
    const uint8_t* hash, size_t hash_length, const P256ECDSASignature& signature) const {
    // Only a raw r || s signature of 64 bytes and a 32-byte digest are accepted.
    if(hash == nullptr || hash_length != kSHA256_Hash_Length ||
        signature.Length() != kP256_ECDSA_Signature_Length_Raw)
        return CHIP_ERROR_INVALID_ARGUMENT;
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    // A key that is not a curve point verifies nothing.
    if(!IsValidPoint(group, bytes)) return CHIP_ERROR_INVALID_SIGNATURE;
    EcPoint q;
    Mpi r, s;
    if(!LoadPoint(group, bytes, q) || !ReadScalar(signature.ConstBytes(), kP256_FE_Length, r) ||
        !ReadScalar(signature.ConstBytes() + kP256_FE_Length, kP256_FE_Length, s))
        return CHIP_ERROR_INTERNAL;
    const int result = mbedtls_ecdsa_verify(&group.v, hash, hash_length, &q.v, &r.v, &s.v);
    // Every verify failure, including a plain mismatch, is reported as
    // CHIP_ERROR_INVALID_SIGNATURE.
    return LogMbedTlsError(result) ? CHIP_ERROR_INVALID_SIGNATURE : CHIP_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Key pair

P256Keypair::~P256Keypair() {
    Clear();
}

void P256Keypair::Clear() {
    // Zeroes only an initialised pair. mPublicKey is left as it was.
    if(!mInitialized) return;
    mbedtls_platform_zeroize(&mKeypair, sizeof(mKeypair));
    mInitialized = false;
}

CHIP_ERROR P256Keypair::Initialize(ECPKeyTarget) {
    // Clearing first means any failure below leaves the pair uninitialised. The key target
    // argument is ignored.
    Clear();
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    Mpi d;
    EcPoint q;
    uint8_t public_key[kP256_PublicKey_Length];
    if(LogMbedTlsError(mbedtls_ecp_gen_keypair(&group.v, &d.v, &q.v, &RandomBytes, nullptr)) ||
        !WritePoint(group, q, public_key) || !WriteScalar(d, mKeypair.private_key)) {
        // The private key is written straight into mKeypair, so a later failure must wipe it.
        mbedtls_platform_zeroize(&mKeypair, sizeof(mKeypair));
        return CHIP_ERROR_INTERNAL;
    }
    // mKeypair.public_key holds X || Y without the 0x04 prefix, which is 64 bytes. mPublicKey
    // keeps all 65 bytes.
    memcpy(mKeypair.public_key, public_key + 1, sizeof(mKeypair.public_key));
    memcpy(mPublicKey.bytes, public_key, sizeof(public_key));
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const {
    if(!mInitialized) return CHIP_ERROR_UNINITIALIZED;
    if(msg == nullptr || msg_length == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t digest[kSHA256_Hash_Length];
    if(LogMbedTlsError(mbedtls_sha256(msg, msg_length, digest, 0))) return CHIP_ERROR_INTERNAL;
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    Mpi d, r, s;
    if(!ReadScalar(mKeypair.private_key, kP256_PrivateKey_Length, d)) return CHIP_ERROR_INTERNAL;
    // Signs the SHA-256 digest. r and s are each written as 32 big-endian bytes, giving a 64-byte
    // signature.
    const int result = mbedtls_ecdsa_sign(&group.v, &r.v, &s.v, &d.v, digest, sizeof(digest), &RandomBytes, nullptr);
    if(LogMbedTlsError(result) || !WriteScalar(r, out_signature.Bytes()) ||
        !WriteScalar(s, out_signature.Bytes() + kP256_FE_Length))
        return CHIP_ERROR_INTERNAL;
    out_signature.SetLength(kP256_ECDSA_Signature_Length_Raw);
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::ECDH_derive_secret(const P256PublicKey& remote_public_key, P256ECDHDerivedSecret& out_secret) const {
    if(!mInitialized) return CHIP_ERROR_UNINITIALIZED;
    // A length of 0 means "use the full 32 bytes". Any preset length must not exceed 32.
    if(out_secret.Length() > kP256_ECDH_Secret_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    // An invalid peer key is reported as CHIP_ERROR_INTERNAL, not as an argument error.
    if(!IsValidPoint(group, remote_public_key.ConstBytes())) return CHIP_ERROR_INTERNAL;
    EcPoint q, shared;
    Mpi d;
    if(!LoadPoint(group, remote_public_key.ConstBytes(), q) ||
        !ReadScalar(mKeypair.private_key, kP256_PrivateKey_Length, d) || !Multiply(group, shared, d, q))
        return CHIP_ERROR_INTERNAL;
    // The shared secret is the X coordinate of d·Q, written as 32 bytes.
    if(LogMbedTlsError(mbedtls_mpi_write_binary(&shared.v.MBEDTLS_PRIVATE(X), out_secret.Bytes(), kP256_ECDH_Secret_Length)))
        return CHIP_ERROR_INTERNAL;
    // A preset nonzero length is kept even though all 32 bytes are written.
    if(out_secret.Length() == 0) out_secret.SetLength(kP256_ECDH_Secret_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Serialize(P256SerializedKeypair& output) const {
    // A length of 0 stands for the buffer's capacity. Either way it must be 65 + 32 = 97 bytes:
    // the public key first, then the private key.
    const size_t length = output.Length() == 0 ? P256SerializedKeypair::kCapacity : output.Length();
    if(length != kP256_PublicKey_Length + kP256_PrivateKey_Length) return CHIP_ERROR_INTERNAL;
    uint8_t private_key[kP256_PrivateKey_Length];
    memcpy(private_key, mKeypair.private_key, sizeof(private_key));
    memcpy(output.Bytes(), mPublicKey.ConstBytes(), kP256_PublicKey_Length);
    memcpy(output.Bytes() + kP256_PublicKey_Length, private_key, sizeof(private_key));
    // The private key passes through a stack copy, which is wiped before returning.
    mbedtls_platform_zeroize(private_key, sizeof(private_key));
    output.SetLength(length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::Deserialize(P256SerializedKeypair& input) {
    // Clearing first means rejected input leaves the pair uninitialised.
    Clear();
    if(input.Length() != kP256_PublicKey_Length + kP256_PrivateKey_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    // A private key outside [1, n-1] would sign with a degenerate scalar.
    if(!KeyScalar(group, input.ConstBytes() + kP256_PublicKey_Length).ok) return CHIP_ERROR_INVALID_ARGUMENT;
    memcpy(mPublicKey.bytes, input.ConstBytes(), kP256_PublicKey_Length);
    memcpy(mKeypair.public_key, input.ConstBytes() + 1, sizeof(mKeypair.public_key));
    memcpy(mKeypair.private_key, input.ConstBytes() + kP256_PublicKey_Length, sizeof(mKeypair.private_key));
    mInitialized = true;
    return CHIP_NO_ERROR;
}

CHIP_ERROR P256Keypair::NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const {
    // csr_length is the capacity on entry and the written size on return, or 0 on failure.
    MutableByteSpan span(csr, csr_length);
    const CHIP_ERROR err = GenerateCertificateSigningRequest(this, span);
    if(err != CHIP_NO_ERROR) {
        csr_length = 0;
        return err;
    }
    csr_length = span.size();
    char line[2 * 32 + 1];
    // The CSR is logged as hex in rows of 32 bytes, using 64 characters plus the terminator. A
    // 250-byte CSR gives 8 rows, and the last one holds 26 bytes.
    for(size_t at = 0; at < csr_length; at += 32) {
        size_t n = csr_length - at < 32 ? csr_length - at : 32;
        for(size_t i = 0; i < n; i++) snprintf(line + 2 * i, 3, "%02X", csr[at + i]);
        ChipLogDetail(Crypto, "CSR: %s", line);
    }
    return CHIP_NO_ERROR;
}

// ---------------------------------------------------------------------------
// SPAKE2+ group

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::InitInternal() {
    // The context is zeroed, then the base class's pointers are aimed at its fields. Scalars are
    // 32 bytes and points are 65 bytes; G points at the constant generator.
    mbedtls_platform_zeroize(&mSpake2pContext, sizeof(mSpake2pContext));
    M = mSpake2pContext.M;
    N = mSpake2pContext.N;
    X = mSpake2pContext.X;
    Y = mSpake2pContext.Y;
    L = mSpake2pContext.L;
    Z = mSpake2pContext.Z;
    V = mSpake2pContext.V;
    w0 = mSpake2pContext.w0;
    w1 = mSpake2pContext.w1;
    xy = mSpake2pContext.xy;
    tempbn = mSpake2pContext.tempbn;
    G = kP256_G;
    return CHIP_NO_ERROR;
}

void Spake2p_P256_SHA256_HKDF_HMAC::Clear() {
    // Skips the wipe in Preinit; otherwise it zeroes the context and returns to Preinit.
    if(state == State::Preinit) return;
    mbedtls_platform_zeroize(&mSpake2pContext, sizeof(mSpake2pContext));
    G = nullptr;
    state = State::Preinit;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Mac(
    const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len, MutableByteSpan& out_span) {
    // Needs room for 32 bytes and shrinks the span to exactly 32 on success.
    if(out_span.size() < kSHA256_Hash_Length) return CHIP_ERROR_BUFFER_TOO_SMALL;
    HMAC_sha hmac;
    const CHIP_ERROR err = hmac.HMAC_SHA256(key, key_len, in, in_len, out_span.data(), kSHA256_Hash_Length);
    if(err == CHIP_NO_ERROR) out_span.reduce_size(kSHA256_Hash_Length);
    return err;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::MacVerify(
    const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len, const uint8_t* in, size_t in_len) {
    if(mac == nullptr || mac_len != kSHA256_Hash_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t computed[kSHA256_Hash_Length];
    MutableByteSpan span(computed);
    const CHIP_ERROR err = Mac(key, key_len, in, in_len, span);
    if(err != CHIP_NO_ERROR) return err;
    // The comparison runs in constant time. The computed MAC is wiped before returning, and a
    // mismatch is reported as CHIP_ERROR_INTERNAL.
    const bool equal = IsBufferContentEqualConstantTime(mac, computed, sizeof(computed));
    ClearSecretData(computed, sizeof(computed));
    return equal ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FELoad(const uint8_t* in, size_t in_len, void* fe) {
    // The whole input is reduced: w0s and w1s are 40 bytes.
    if(in == nullptr || in_len == 0 || in_len > kMaxFELoadLength || fe == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    Mpi a, r;
    // Example: a 40-byte w0s is read whole, reduced modulo n to a value below n, and stored as 32
    // bytes.
    if(!ReadScalar(in, in_len, a) || LogMbedTlsError(mbedtls_mpi_mod_mpi(&r.v, &a.v, &group.v.N)) ||
        !WriteScalar(r, static_cast<uint8_t*>(fe)))
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEWrite(const void* fe, uint8_t* out, size_t out_len) {
    if(fe == nullptr || out == nullptr || out_len < kP256_FE_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    // Copies exactly 32 bytes. Any part of out beyond that is left untouched.
    memcpy(out, fe, kP256_FE_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEGenerate(void* fe) {
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    Mpi d;
    // gen_privkey yields a scalar in [1, n-1].
    if(LogMbedTlsError(mbedtls_ecp_gen_privkey(&group.v, &d.v, &RandomBytes, nullptr)) ||
        !WriteScalar(d, static_cast<uint8_t*>(fe)))
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::FEMul(void* fer, const void* fe1, const void* fe2) {
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    Mpi a, b, product, r;
    if(!ReadScalar(static_cast<const uint8_t*>(fe1), kP256_FE_Length, a) ||
        !ReadScalar(static_cast<const uint8_t*>(fe2), kP256_FE_Length, b) ||
        LogMbedTlsError(mbedtls_mpi_mul_mpi(&product.v, &a.v, &b.v)) ||
        LogMbedTlsError(mbedtls_mpi_mod_mpi(&r.v, &product.v, &group.v.N)) ||
        !WriteScalar(r, static_cast<uint8_t*>(fer)))
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointLoad(const uint8_t* in, size_t in_len, void* R) {
    // Only the length is checked, and the prefix is forced to 0x04 whatever the input's first byte
    // was. Curve membership is left to PointIsValid.
    if(in == nullptr || in_len != kP256_Point_Length || R == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    auto* out = static_cast<uint8_t*>(R);
    out[0] = 0x04;
    memcpy(out + 1, in + 1, kP256_Point_Length - 1);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointWrite(const void* R, uint8_t* out, size_t out_len) {
    if(R == nullptr || out == nullptr || out_len < kP256_Point_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    // The whole buffer is zeroed first, so bytes beyond the 65-byte point read as 0.
    memset(out, 0, out_len);
    memcpy(out, R, kP256_Point_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointMul(void* R, const void* P1, const void* fe1) {
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    EcPoint p, r;
    Mpi k;
    // Computes R = fe1·P1. A product at infinity fails in WritePoint.
    if(!LoadPoint(group, static_cast<const uint8_t*>(P1), p) ||
        !ReadScalar(static_cast<const uint8_t*>(fe1), kP256_FE_Length, k) || !Multiply(group, r, k, p) ||
        !WritePoint(group, r, static_cast<uint8_t*>(R)))
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointAddMul(
    void* R, const void* P1, const void* fe1, const void* P2, const void* fe2) {
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    EcPoint p1, p2, r1, r2, sum;
    Mpi k1, k2, one;
    if(!LoadPoint(group, static_cast<const uint8_t*>(P1), p1) ||
        !LoadPoint(group, static_cast<const uint8_t*>(P2), p2) ||
        !ReadScalar(static_cast<const uint8_t*>(fe1), kP256_FE_Length, k1) ||
        !ReadScalar(static_cast<const uint8_t*>(fe2), kP256_FE_Length, k2) || !Multiply(group, r1, k1, p1) ||
        !Multiply(group, r2, k2, p2))
        return CHIP_ERROR_INTERNAL;
    // Only the sum of the two blinded products: scalars 1 and 1.
    if(LogMbedTlsError(mbedtls_mpi_lset(&one.v, 1)) ||
        LogMbedTlsError(mbedtls_ecp_muladd(&group.v, &sum.v, &one.v, &r1.v, &one.v, &r2.v)) ||
        !WritePoint(group, sum, static_cast<uint8_t*>(R)))
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointInvert(void* R) {
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    auto* point = static_cast<uint8_t*>(R);
    Mpi y, inverted;
    // Negation keeps x and replaces y with (p − y) mod p. For example, y = 5 becomes p − 5, and
    // the modulo maps y = 0 to 0 rather than p.
    if(!ReadScalar(point + 1 + kP256_FE_Length, kP256_FE_Length, y) ||
        LogMbedTlsError(mbedtls_mpi_sub_mpi(&inverted.v, &group.v.P, &y.v)) ||
        LogMbedTlsError(mbedtls_mpi_mod_mpi(&y.v, &inverted.v, &group.v.P)) ||
        !WriteScalar(y, point + 1 + kP256_FE_Length))
        return CHIP_ERROR_INTERNAL;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointCofactorMul(void*) {
    // The cofactor of P-256 is 1, so there is nothing to multiply.
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::PointIsValid(void* R) {
    P256Group group;
    if(LogMbedTlsError(group.load_result)) return CHIP_ERROR_INTERNAL;
    return IsValidPoint(group, static_cast<const uint8_t*>(R)) ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) {
    if(Lout == nullptr || L_len == nullptr || *L_len < kP256_Point_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t w1_reduced[kP256_FE_Length];
    // Computes L = w1·G after reducing w1 modulo n. On input, *L_len is the capacity; it is
    // updated to 65 only on success.
    CHIP_ERROR err = FELoad(w1in, w1in_len, w1_reduced);
    if(err == CHIP_NO_ERROR) {
        P256Group group;
        EcPoint generator, l;
        Mpi k;
        if(LogMbedTlsError(group.load_result) || LogMbedTlsError(mbedtls_ecp_copy(&generator.v, &group.v.G)) ||
            !ReadScalar(w1_reduced, sizeof(w1_reduced), k) || !Multiply(group, l, k, generator) ||
            !WritePoint(group, l, Lout))
            err = CHIP_ERROR_INTERNAL;
    }
    // The reduced w1 is wiped on every path, including failures.
    ClearSecretData(w1_reduced, sizeof(w1_reduced));
    if(err == CHIP_NO_ERROR) *L_len = kP256_Point_Length;
    return err;
}

} // namespace chip::Crypto
