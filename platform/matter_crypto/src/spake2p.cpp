// The SPAKE2+ exchange of PASE: transcript, key schedule and confirmation,
// over the group operations of the derived class.

#include "crypto/chip_crypto.h"

#include <mbedtls/hkdf.h>
#include <mbedtls/md.h>

#include <cstring>
#include <initializer_list>

namespace chip::Crypto {

namespace {

// The P-256 constants M and N, uncompressed.
constexpr uint8_t kSpake2p_M_P256[kP256_Point_Length] = {0x04, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba,
    0x9d, 0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3, 0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33,
    0x3d, 0x8f, 0xa1, 0x2f, 0x5f, 0xf3, 0x55, 0x16, 0x3e, 0x43, 0xce, 0x22, 0x4e, 0x0b, 0x0e, 0x65, 0xff, 0x02, 0xac,
    0x8e, 0x5c, 0x7b, 0xe0, 0x94, 0x19, 0xc7, 0x85, 0xe0, 0xca, 0x54, 0x7d, 0x55, 0xa1, 0x2e, 0x2d, 0x20};
constexpr uint8_t kSpake2p_N_P256[kP256_Point_Length] = {0x04, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0,
    0x4d, 0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01, 0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba,
    0xa1, 0x29, 0x2b, 0x49, 0x07, 0xd6, 0x0a, 0xa6, 0xbf, 0xad, 0xe4, 0x50, 0x08, 0xa6, 0x36, 0x33, 0x7f, 0x51, 0x68,
    0xc6, 0x4d, 0x9b, 0xd3, 0x60, 0x34, 0x80, 0x8c, 0xd5, 0x64, 0x49, 0x0b, 0x1e, 0x65, 0x6e, 0xdb, 0xe7};

// HKDF info for the confirmation keys; sizeof minus 1 leaves out the terminating NUL, giving 16
// bytes.
constexpr char kConfirmationKeys[] = "ConfirmationKeys";

#define RETURN_IF_ERROR(expr)                        \
    do {                                             \
        const CHIP_ERROR err_ = (expr);              \
        if(err_ != CHIP_NO_ERROR) return err_;       \
    } while(0)

} // namespace

Spake2p::Spake2p(size_t fe_size_, size_t point_size_, size_t hash_size_)
    : fe_size(fe_size_), point_size(point_size_), hash_size(hash_size_) {}

// Init on a used object clears it and starts over. The context becomes the first transcript entry.
CHIP_ERROR Spake2p::Init(const uint8_t* context, size_t context_len) {
    if(state != State::Preinit) {
        Clear();
        state = State::Preinit;
    }
    if(context == nullptr && context_len != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    RETURN_IF_ERROR(InitImpl());
    RETURN_IF_ERROR(InternalHash(context, context_len));
    state = State::Init;
    return CHIP_NO_ERROR;
}

// Each transcript entry is its length as 8 bytes little-endian, then its bytes; e.g. a 65-byte
// point adds 41 00 00 00 00 00 00 00 and the 65 bytes. An empty entry adds only the 8 zero bytes,
// so a null pointer with length 0 never reaches Hash.
CHIP_ERROR Spake2p::InternalHash(const uint8_t* in, size_t in_len) {
    uint8_t length[8];
    uint64_t value = in_len;
    for(uint8_t& b : length) {
        b = static_cast<uint8_t>(value);
        value >>= 8;
    }
    RETURN_IF_ERROR(Hash(length, sizeof(length)));
    if(in_len != 0) RETURN_IF_ERROR(Hash(in, in_len));
    return CHIP_NO_ERROR;
}

// M and N enter the transcript right after the two identities, and are loaded into the group slots
// for the rounds.
CHIP_ERROR Spake2p::WriteMN() {
    RETURN_IF_ERROR(InternalHash(kSpake2p_M_P256, sizeof(kSpake2p_M_P256)));
    RETURN_IF_ERROR(InternalHash(kSpake2p_N_P256, sizeof(kSpake2p_N_P256)));
    RETURN_IF_ERROR(PointLoad(kSpake2p_M_P256, sizeof(kSpake2p_M_P256), M));
    return PointLoad(kSpake2p_N_P256, sizeof(kSpake2p_N_P256), N);
}

// The verifier hashes the peer's identity before its own and the prover does the reverse, so both
// transcripts list the prover first. L is checked with PointIsValid before it is used.
CHIP_ERROR Spake2p::BeginVerifier(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
    size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* Lin, size_t Lin_len) {
    if(state != State::Init) return CHIP_ERROR_INTERNAL;
    if(w0in == nullptr || Lin == nullptr || Lin_len != point_size) return CHIP_ERROR_INVALID_ARGUMENT;
    RETURN_IF_ERROR(InternalHash(peer_identity, peer_identity_len));
    RETURN_IF_ERROR(InternalHash(my_identity, my_identity_len));
    RETURN_IF_ERROR(WriteMN());
    RETURN_IF_ERROR(FELoad(w0in, w0in_len, w0));
    RETURN_IF_ERROR(PointLoad(Lin, Lin_len, L));
    RETURN_IF_ERROR(PointIsValid(L));
    role = Role::Verifier;
    state = State::Started;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::BeginProver(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
    size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* w1in, size_t w1in_len) {
    if(state != State::Init) return CHIP_ERROR_INTERNAL;
    if(w0in == nullptr || w1in == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    RETURN_IF_ERROR(InternalHash(my_identity, my_identity_len));
    RETURN_IF_ERROR(InternalHash(peer_identity, peer_identity_len));
    RETURN_IF_ERROR(WriteMN());
    RETURN_IF_ERROR(FELoad(w0in, w0in_len, w0));
    RETURN_IF_ERROR(FELoad(w1in, w1in_len, w1));
    role = Role::Prover;
    state = State::Started;
    return CHIP_NO_ERROR;
}

// Our share is xy·G + w0·M for the prover (X) or xy·G + w0·N for the verifier (Y), with xy a fresh
// random scalar.
CHIP_ERROR Spake2p::ComputeRoundOne(const uint8_t* /*pab*/, size_t /*pab_len*/, uint8_t* out, size_t* out_len) {
    if(state != State::Started) return CHIP_ERROR_INTERNAL;
    if(out == nullptr || out_len == nullptr || *out_len < point_size) return CHIP_ERROR_INVALID_ARGUMENT;
    RETURN_IF_ERROR(FEGenerate(xy));
    void* share = role == Role::Prover ? X : Y;
    RETURN_IF_ERROR(PointAddMul(share, G, xy, role == Role::Prover ? M : N, w0));
    RETURN_IF_ERROR(PointWrite(share, out, point_size));
    *out_len = point_size;
    state = State::R1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len) {
    if(state != State::R1) return CHIP_ERROR_INTERNAL;
    if(in == nullptr || in_len != point_size || out == nullptr || out_len == nullptr || *out_len < hash_size)
        return CHIP_ERROR_INVALID_ARGUMENT;

    // Z = h·xy·(peer − w0·K) with K the peer's constant; V = h·w1·(Y − w0·N)
    // for the prover, h·y·L for the verifier.
    void* peer = role == Role::Prover ? Y : X;
    void* constant = role == Role::Prover ? N : M;
    // The peer's share is validated on the curve before any arithmetic uses it.
    RETURN_IF_ERROR(PointLoad(in, in_len, peer));
    RETURN_IF_ERROR(PointIsValid(peer));
    RETURN_IF_ERROR(FEMul(tempbn, xy, w0));
    // Negating the constant lets PointAddMul subtract: Z = xy·peer + (xy·w0)·(−K). The second
    // PointInvert below restores M or N.
    RETURN_IF_ERROR(PointInvert(constant));
    RETURN_IF_ERROR(PointAddMul(Z, peer, xy, constant, tempbn));
    RETURN_IF_ERROR(PointCofactorMul(Z));
    if(role == Role::Prover) {
        RETURN_IF_ERROR(FEMul(tempbn, w1, w0));
        RETURN_IF_ERROR(PointAddMul(V, peer, w1, constant, tempbn));
    } else {
        RETURN_IF_ERROR(PointMul(V, L, xy));
    }
    RETURN_IF_ERROR(PointCofactorMul(V));
    RETURN_IF_ERROR(PointInvert(constant));

    uint8_t point[kP256_Point_Length];
    // After context, identities, M and N, both roles hash X, Y, Z, V and then w0 in the same
    // order, so their digests match only if Z and V agree.
    for(void* p : {X, Y, Z, V}) {
        RETURN_IF_ERROR(PointWrite(p, point, point_size));
        RETURN_IF_ERROR(InternalHash(point, point_size));
    }
    uint8_t fe[kP256_FE_Length];
    RETURN_IF_ERROR(FEWrite(w0, fe, fe_size));
    RETURN_IF_ERROR(InternalHash(fe, fe_size));
    ClearSecretData(fe, sizeof(fe));

    RETURN_IF_ERROR(GenerateKeys());

    MutableByteSpan mac(out, *out_len);
    // The prover confirms Y with KcA, the verifier X with KcB.
    if(role == Role::Prover) {
        RETURN_IF_ERROR(PointWrite(Y, point, point_size));
        RETURN_IF_ERROR(Mac(Kca, sizeof(Kca), point, point_size, mac));
    } else {
        RETURN_IF_ERROR(PointWrite(X, point, point_size));
        RETURN_IF_ERROR(Mac(Kcb, sizeof(Kcb), point, point_size, mac));
    }
    *out_len = mac.size();
    state = State::R2;
    return CHIP_NO_ERROR;
}

// Ka is the first 16 bytes of the transcript digest and Ke the last 16; HKDF over Ka with no salt
// and info "ConfirmationKeys" gives 32 bytes, split into Kca then Kcb.
CHIP_ERROR Spake2p::GenerateKeys() {
    uint8_t digest[kSHA256_Hash_Length];
    MutableByteSpan span(digest);
    RETURN_IF_ERROR(HashFinalize(span));
    memcpy(Ka, digest, sizeof(Ka));
    memcpy(Ke, digest + sizeof(Ka), sizeof(Ke));
    ClearSecretData(digest, sizeof(digest));

    uint8_t confirmation[sizeof(Kca) + sizeof(Kcb)];
    RETURN_IF_ERROR(KDF(Ka, sizeof(Ka), nullptr, 0, reinterpret_cast<const uint8_t*>(kConfirmationKeys),
        sizeof(kConfirmationKeys) - 1, confirmation, sizeof(confirmation)));
    memcpy(Kca, confirmation, sizeof(Kca));
    memcpy(Kcb, confirmation + sizeof(Kca), sizeof(Kcb));
    ClearSecretData(confirmation, sizeof(confirmation));
    return CHIP_NO_ERROR;
}

// Each side checks the MAC the other sent in round two: the prover expects Kcb over X, the
// verifier Kca over Y. On a mismatch the state stays at R2.
CHIP_ERROR Spake2p::KeyConfirm(const uint8_t* in, size_t in_len) {
    if(state != State::R2) return CHIP_ERROR_INTERNAL;
    if(in == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    uint8_t point[kP256_Point_Length];
    if(role == Role::Prover) {
        RETURN_IF_ERROR(PointWrite(X, point, point_size));
        RETURN_IF_ERROR(MacVerify(Kcb, sizeof(Kcb), in, in_len, point, point_size));
    } else {
        RETURN_IF_ERROR(PointWrite(Y, point, point_size));
        RETURN_IF_ERROR(MacVerify(Kca, sizeof(Kca), in, in_len, point, point_size));
    }
    state = State::KC;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p::GetKeys(uint8_t* out, size_t* out_len) {
    if(state != State::KC) return CHIP_ERROR_INTERNAL;
    if(out == nullptr || out_len == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // Ke is 16 bytes; a smaller buffer is refused and left untouched.
    if(*out_len < sizeof(Ke)) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(out, Ke, sizeof(Ke));
    *out_len = sizeof(Ke);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::InitImpl() {
    // The hash is started before InitInternal, and Init hashes the context into it right after.
    RETURN_IF_ERROR(sha256_hash_ctx.Begin());
    RETURN_IF_ERROR(InitInternal());
    mSpake2pContext.md_info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::Hash(const uint8_t* in, size_t in_len) {
    return sha256_hash_ctx.AddData(ByteSpan(in, in_len));
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::HashFinalize(MutableByteSpan& out_span) {
    return sha256_hash_ctx.Finish(out_span);
}

CHIP_ERROR Spake2p_P256_SHA256_HKDF_HMAC::KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt,
    size_t salt_length, const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) {
    HKDF_sha hkdf;
    return hkdf.HKDF_SHA256(secret, secret_length, salt, salt_length, info, info_length, out, out_length);
}

CHIP_ERROR Spake2pVerifier::ComputeWS(
    uint32_t pbkdf2_iteration_count, const ByteSpan& salt, uint32_t setup_pin, uint8_t* ws, uint32_t ws_len) {
    uint8_t pin[4];
    // The passcode as 4 bytes little-endian, e.g. 0x01020304 becomes 04 03 02 01.
    for(size_t i = 0; i < sizeof(pin); i++) pin[i] = static_cast<uint8_t>(setup_pin >> (8 * i));
    PBKDF2_sha256 pbkdf2;
    const CHIP_ERROR err =
        pbkdf2.pbkdf2_sha256(pin, sizeof(pin), salt.data(), salt.size(), pbkdf2_iteration_count, ws_len, ws);
    ClearSecretData(pin, sizeof(pin));
    return err;
}

CHIP_ERROR Spake2pVerifier::Generate(uint32_t pbkdf2_iteration_count, const ByteSpan& salt, uint32_t setup_pin) {
    // 80 bytes: w0s in the first 40, w1s in the last 40.
    uint8_t ws[2 * kSpake2p_WS_Length];
    RETURN_IF_ERROR(ComputeWS(pbkdf2_iteration_count, salt, setup_pin, ws, sizeof(ws)));

    Spake2p_P256_SHA256_HKDF_HMAC spake2p;
    // Init runs InitImpl, which sets up the group before ComputeL and FELoad are called.
    CHIP_ERROR err = spake2p.Init(nullptr, 0);
    uint8_t w0[kP256_FE_Length];
    if(err == CHIP_NO_ERROR) {
        size_t l_len = sizeof(mL);
        err = spake2p.ComputeL(mL, &l_len, ws + kSpake2p_WS_Length, kSpake2p_WS_Length);
    }
    // w0 = w0s mod n through the group's own field load.
    if(err == CHIP_NO_ERROR) err = spake2p.FELoad(ws, kSpake2p_WS_Length, w0);
    if(err == CHIP_NO_ERROR) err = spake2p.FEWrite(w0, mW0, sizeof(mW0));
    // Both buffers are wiped whether or not any step failed.
    ClearSecretData(ws, sizeof(ws));
    ClearSecretData(w0, sizeof(w0));
    return err;
}

CHIP_ERROR Spake2pVerifier::Serialize(MutableByteSpan& out) const {
    if(out.size() < kSpake2p_VerifierSerialized_Length) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(out.data(), mW0, sizeof(mW0));
    memcpy(out.data() + sizeof(mW0), mL, sizeof(mL));
    out.reduce_size(kSpake2p_VerifierSerialized_Length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR Spake2pVerifier::Deserialize(const ByteSpan& in) {
    // Requires exactly 97 bytes and copies L without validating it; BeginVerifier runs
    // PointIsValid on it.
    if(in.size() != kSpake2p_VerifierSerialized_Length) return CHIP_ERROR_INVALID_ARGUMENT;
    memcpy(mW0, in.data(), sizeof(mW0));
    memcpy(mL, in.data() + sizeof(mW0), sizeof(mL));
    return CHIP_NO_ERROR;
}

} // namespace chip::Crypto
