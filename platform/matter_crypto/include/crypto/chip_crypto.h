/*
 * Fixed-size byte holders (CapacityBuffer, P256PublicKey, the key handles) carry keys, signatures
 * and secrets between calls, while classes with virtual methods (P256Keypair, HKDF_sha, HMAC_sha,
 * PBKDF2_sha256) let each primitive be overridden. Spake2p runs the protocol steps itself and
 * reaches the group only through pure virtual field and point operations on opaque void* slots;
 * Spake2p_P256_SHA256_HKDF_HMAC backs those with the byte arrays of Spake2p_Context and a
 * streaming SHA-256. Spake2pVerifier derives the w0 and L record that BeginVerifier consumes,
 * using a temporary Spake2p_P256_SHA256_HKDF_HMAC for the group math. A Spake2p object goes
 * through Init, a Begin call, ComputeRoundOne, ComputeRoundTwo and KeyConfirm in that order, each
 * step checking the state the previous one left.
 */
#pragma once
// The Matter stack's crypto interface: key pairs, signatures, ECDH, hashes,
// MACs, key derivation, AES-CCM and the SPAKE2+ group. The stack's own halves
// (the SPAKE2+ protocol, the certificate request) are in this library; the
// device supplies the primitives (the firmware's crypto layer).

#include <crypto/CHIPCryptoPAL.h>
#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>

#include <mbedtls/sha256.h>

#include <cstddef>
#include <cstdint>

namespace chip::Crypto {

// P-256 field elements and scalars are 32 bytes, big-endian.
inline constexpr size_t kP256_FE_Length = 32;
inline constexpr size_t kP256_PrivateKey_Length = 32;
// Uncompressed point: a 0x04 byte, then X and Y of 32 bytes each, 1 + 32 + 32 = 65.
inline constexpr size_t kP256_PublicKey_Length = 65;
inline constexpr size_t kP256_Point_Length = 65;
// Raw signature r || s, 32 bytes each; GenerateCertificateSigningRequest splits it at
// kP256_FE_Length to build the DER form.
inline constexpr size_t kP256_ECDSA_Signature_Length_Raw = 64;
inline constexpr size_t kP256_ECDH_Secret_Length = 32;
inline constexpr size_t kAES_CCM128_Key_Length = 16;
// 32 + 8 = 40 bytes, the width Generate hands to FELoad as w0s and to ComputeL as w1s; two of them
// make the 80-byte PBKDF2 output.
inline constexpr size_t kSpake2p_WS_Length = kP256_FE_Length + 8;
// 32 + 65 = 97 bytes: Serialize writes w0 first, then L.
inline constexpr size_t kSpake2p_VerifierSerialized_Length = kP256_FE_Length + kP256_Point_Length;
// Bounds on the PBKDF2 salt length in bytes and on the iteration count for the passcode verifier.
inline constexpr size_t kSpake2p_Min_PBKDF_Salt_Length = 16;
inline constexpr size_t kSpake2p_Max_PBKDF_Salt_Length = 32;
inline constexpr uint32_t kSpake2p_Min_PBKDF_Iterations = 1000;
inline constexpr uint32_t kSpake2p_Max_PBKDF_Iterations = 100000;
// GenerateCertificateSigningRequest returns CHIP_ERROR_BUFFER_TOO_SMALL for anything smaller,
// before writing a byte.
inline constexpr size_t kMIN_CSR_Buffer_Size = 255;

enum class ECPKeyTarget : uint8_t { ECDH, ECDSA };

// A fixed-capacity byte buffer with a current length.
template <size_t Capacity>
class CapacityBuffer {
public:
    // The template argument, readable without an instance.
    static constexpr size_t kCapacity = Capacity;
    uint8_t* Bytes() { return mBytes; }
    const uint8_t* ConstBytes() const { return mBytes; }
    size_t Capacity_() const { return Capacity; }
    size_t Length() const { return mLength; }
    // Only records how many leading bytes are valid; the bytes themselves are untouched, so
    // callers fill Bytes() first. A length above the capacity is rejected and leaves the old
    // length in place.
    CHIP_ERROR SetLength(size_t length) {
        if(length > Capacity) return CHIP_ERROR_INVALID_ARGUMENT;
        mLength = length;
        return CHIP_NO_ERROR;
    }
    // Implicit conversions let the buffer go wherever a raw byte pointer is taken, e.g.
    // signature.ConstBytes() in the request builder.
    operator uint8_t*() { return mBytes; }
    operator const uint8_t*() const { return mBytes; }

private:
    // Zero-filled, with length 0 until SetLength is called.
    uint8_t mBytes[Capacity] = {};
    size_t mLength = 0;
};

using P256ECDSASignature = CapacityBuffer<kP256_ECDSA_Signature_Length_Raw>;
using P256ECDHDerivedSecret = CapacityBuffer<kP256_ECDH_Secret_Length>;
using P256SerializedKeypair = CapacityBuffer<kP256_PublicKey_Length + kP256_PrivateKey_Length>;

class P256PublicKey : public Platform::HeapObject {
public:
    P256PublicKey() = default;
    explicit P256PublicKey(const uint8_t (&raw)[kP256_PublicKey_Length]);
    virtual ~P256PublicKey() = default;
    P256PublicKey& operator=(const P256PublicKey& other);
    // Copy construction goes through operator=, which copies all 65 bytes.
    P256PublicKey(const P256PublicKey& other) { *this = other; }

    // Always 65, whether or not a key was stored; a default-constructed key is 65 zero bytes.
    size_t Length() const { return kP256_PublicKey_Length; }
    uint8_t* Bytes() { return bytes; }
    const uint8_t* ConstBytes() const { return bytes; }
    operator uint8_t*() { return bytes; }
    operator const uint8_t*() const { return bytes; }

    virtual CHIP_ERROR ECDSA_validate_msg_signature(
        const uint8_t* msg, size_t msg_length, const P256ECDSASignature& signature) const;
    virtual CHIP_ERROR ECDSA_validate_hash_signature(
        const uint8_t* hash, size_t hash_length, const P256ECDSASignature& signature) const;

    uint8_t bytes[kP256_PublicKey_Length] = {};
};

// Raw key pair: private key, then the public point X || Y, big-endian.
struct P256KeypairContext {
    // The 32-byte private scalar.
    uint8_t private_key[kP256_PrivateKey_Length];
    // X || Y only, 64 bytes, without the 0x04 prefix that P256PublicKey keeps.
    uint8_t public_key[2 * kP256_FE_Length];
};
// Pins the layout at 32 + 64 = 96 bytes with no padding, so the struct can be handled as one flat
// block.
static_assert(sizeof(P256KeypairContext) == 96);

class P256Keypair : public Platform::HeapObject {
public:
    P256Keypair() = default;
    // Copying is deleted; pairs are passed by pointer or reference, as
    // GenerateCertificateSigningRequest takes one.
    P256Keypair(const P256Keypair&) = delete;
    P256Keypair& operator=(const P256Keypair&) = delete;
    virtual ~P256Keypair();

    virtual CHIP_ERROR NewCertificateSigningRequest(uint8_t* csr, size_t& csr_length) const;
    virtual CHIP_ERROR ECDSA_sign_msg(const uint8_t* msg, size_t msg_length, P256ECDSASignature& out_signature) const;
    virtual CHIP_ERROR ECDH_derive_secret(const P256PublicKey& remote_public_key, P256ECDHDerivedSecret& out_secret) const;
    // GenerateCertificateSigningRequest reads the public key through this, so an override changes
    // what goes into the request.
    virtual const P256PublicKey& Pubkey() const { return mPublicKey; }
    virtual CHIP_ERROR Initialize(ECPKeyTarget key_target);
    // P256SerializedKeypair holds up to 65 + 32 = 97 bytes.
    virtual CHIP_ERROR Serialize(P256SerializedKeypair& output) const;
    virtual CHIP_ERROR Deserialize(P256SerializedKeypair& input);

    void Clear();
    // Reports mInitialized, which starts false.
    bool IsInitialized() const { return mInitialized; }

protected:
    P256PublicKey mPublicKey;
    P256KeypairContext mKeypair = {};
    bool mInitialized = false;
};

// Builds a DER PKCS#10 request for the pair's public key (subject "O=CSA"),
// signed through the pair's ECDSA_sign_msg.
CHIP_ERROR GenerateCertificateSigningRequest(const P256Keypair* keypair, MutableByteSpan& csr_span);

// Incremental SHA-256 over an mbedtls context held by value; copying is deleted so a half-finished
// hash is never duplicated. Begin comes before AddData; the SPAKE2+ class calls Begin in InitImpl
// and Finish in HashFinalize to produce its transcript digest.
class Hash_SHA256_stream {
public:
    Hash_SHA256_stream();
    ~Hash_SHA256_stream();
    Hash_SHA256_stream(const Hash_SHA256_stream&) = delete;
    Hash_SHA256_stream& operator=(const Hash_SHA256_stream&) = delete;

    CHIP_ERROR Begin();
    CHIP_ERROR AddData(const ByteSpan data);
    CHIP_ERROR GetDigest(MutableByteSpan& out_buffer);
    CHIP_ERROR Finish(MutableByteSpan& out_buffer);
    void Clear();

private:
    mbedtls_sha256_context mContext;
};

class HKDF_sha : public Platform::HeapObject {
public:
    HKDF_sha() = default;
    virtual ~HKDF_sha() = default;
    // Spake2p's KDF calls this with a null salt of length 0 to split Ka into the confirmation
    // keys.
    virtual CHIP_ERROR HKDF_SHA256(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
        const uint8_t* info, size_t info_length, uint8_t* out_buffer, size_t out_length);
};

// The raw 16-byte symmetric key behind a key handle.
struct Symmetric128BitsKeyByteArray {
    uint8_t bytes[16];
};

class Aes128KeyHandle {
public:
    Symmetric128BitsKeyByteArray& AsMutable() { return mKey; }
    const Symmetric128BitsKeyByteArray& As() const { return mKey; }

private:
    Symmetric128BitsKeyByteArray mKey = {};
};
// Keeps the handle exactly the 16 key bytes, with nothing added.
static_assert(sizeof(Aes128KeyHandle) == 16);

class Hmac128KeyHandle {
public:
    Symmetric128BitsKeyByteArray& AsMutable() { return mKey; }
    const Symmetric128BitsKeyByteArray& As() const { return mKey; }

private:
    Symmetric128BitsKeyByteArray mKey = {};
};
static_assert(sizeof(Hmac128KeyHandle) == 16);

class HMAC_sha : public Platform::HeapObject {
public:
    HMAC_sha() = default;
    virtual ~HMAC_sha() = default;
    virtual CHIP_ERROR HMAC_SHA256(const uint8_t* key, size_t key_length, const uint8_t* message, size_t message_length,
        uint8_t* out_buffer, size_t out_length);
    virtual CHIP_ERROR HMAC_SHA256(const Hmac128KeyHandle& key, const uint8_t* message, size_t message_length,
        uint8_t* out_buffer, size_t out_length);
};

class PBKDF2_sha256 : public Platform::HeapObject {
public:
    PBKDF2_sha256() = default;
    virtual ~PBKDF2_sha256() = default;
    // ComputeWS calls this with the passcode as 4 bytes and an output of 80 bytes.
    virtual CHIP_ERROR pbkdf2_sha256(const uint8_t* password, size_t plen, const uint8_t* salt, size_t slen,
        unsigned int iteration_count, uint32_t key_length, uint8_t* output);
};

// The SPAKE2+ code wipes every temporary copy of a scalar, digest or passcode with this before
// returning.
void ClearSecretData(uint8_t* buf, size_t len);
bool IsBufferContentEqualConstantTime(const void* a, const void* b, size_t n);

CHIP_ERROR AES_CCM_encrypt(const uint8_t* plaintext, size_t plaintext_length, const uint8_t* aad, size_t aad_length,
    const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length, uint8_t* ciphertext, uint8_t* tag,
    size_t tag_length);
CHIP_ERROR AES_CCM_decrypt(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad, size_t aad_length,
    const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce, size_t nonce_length,
    uint8_t* plaintext);
// As AES_CCM_decrypt, for what arrives from outside: a tag that does not
// match gives CHIP_ERROR_INTERNAL with no log line (anyone can send such
// messages at will; the caller counts and logs what it drops).
CHIP_ERROR AES_CCM_decrypt_untrusted(const uint8_t* ciphertext, size_t ciphertext_length, const uint8_t* aad,
    size_t aad_length, const uint8_t* tag, size_t tag_length, const Aes128KeyHandle& key, const uint8_t* nonce,
    size_t nonce_length, uint8_t* plaintext);

// The SPAKE2+ exchange over an abstract group. The derived class supplies
// the field and point operations; the protocol runs here.
class Spake2p : public Platform::HeapObject {
public:
    // The role picks which share is ours (X for Prover, Y for Verifier), which constant (M or N)
    // masks it, and which confirmation key each side sends.
    enum class Role : uint8_t { Verifier, Prover };
    // Preinit until Init, Init until a Begin call, Started until round one, then R1, R2 and KC;
    // GetKeys works only in KC.
    enum class State : uint8_t { Preinit, Init, Started, R1, R2, KC };

    // ComputeRoundOne and ComputeRoundTwo use point_size for the shares on the wire and hash_size
    // as the smallest MAC output buffer they accept.
    Spake2p(size_t fe_size, size_t point_size, size_t hash_size);
    virtual ~Spake2p() = default;

    CHIP_ERROR Init(const uint8_t* context, size_t context_len);
    virtual void Clear() = 0;

    CHIP_ERROR BeginVerifier(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
        size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* Lin, size_t Lin_len);
    CHIP_ERROR BeginProver(const uint8_t* my_identity, size_t my_identity_len, const uint8_t* peer_identity,
        size_t peer_identity_len, const uint8_t* w0in, size_t w0in_len, const uint8_t* w1in, size_t w1in_len);
    CHIP_ERROR ComputeRoundOne(const uint8_t* pab, size_t pab_len, uint8_t* out, size_t* out_len);
    CHIP_ERROR ComputeRoundTwo(const uint8_t* in, size_t in_len, uint8_t* out, size_t* out_len);
    CHIP_ERROR KeyConfirm(const uint8_t* in, size_t in_len);
    // The shared key Ke (half the transcript hash).
    CHIP_ERROR GetKeys(uint8_t* out, size_t* out_len);

    virtual CHIP_ERROR Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len, MutableByteSpan& out_span) = 0;
    virtual CHIP_ERROR MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len, const uint8_t* in,
        size_t in_len) = 0;
    virtual CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, void* fe) = 0;
    virtual CHIP_ERROR FEWrite(const void* fe, uint8_t* out, size_t out_len) = 0;
    virtual CHIP_ERROR FEGenerate(void* fe) = 0;
    virtual CHIP_ERROR FEMul(void* fer, const void* fe1, const void* fe2) = 0;
    virtual CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, void* R) = 0;
    virtual CHIP_ERROR PointWrite(const void* R, uint8_t* out, size_t out_len) = 0;
    virtual CHIP_ERROR PointMul(void* R, const void* P1, const void* fe1) = 0;
    virtual CHIP_ERROR PointAddMul(void* R, const void* P1, const void* fe1, const void* P2, const void* fe2) = 0;
    virtual CHIP_ERROR PointInvert(void* R) = 0;
    virtual CHIP_ERROR PointCofactorMul(void* R) = 0;
    virtual CHIP_ERROR PointIsValid(void* R) = 0;
    // Spake2pVerifier::Generate uses this to turn w1s into the point L stored in the record.
    virtual CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) = 0;

    State GetState() const { return state; }

protected:
    virtual CHIP_ERROR InitImpl() = 0;
    virtual CHIP_ERROR Hash(const uint8_t* in, size_t in_len) = 0;
    virtual CHIP_ERROR HashFinalize(MutableByteSpan& out_span) = 0;
    virtual CHIP_ERROR KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
        const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) = 0;

    // Opaque group slots that the base class only hands to the virtual operations; they start
    // null, so storage for them comes from the derived class. G is the base point in round one.
    void* M = nullptr;
    void* N = nullptr;
    const void* G = nullptr;
    void* X = nullptr;
    void* Y = nullptr;
    void* L = nullptr;
    void* Z = nullptr;
    void* V = nullptr;
    void* w0 = nullptr;
    void* w1 = nullptr;
    // Our random scalar from round one, reused in round two for Z and, on the verifier side, V.
    void* xy = nullptr;
    void* order = nullptr;
    // Scratch scalar for the products xy·w0 and w1·w0.
    void* tempbn = nullptr;

    State state = State::Preinit;
    Role role = Role::Verifier;

private:
    CHIP_ERROR InternalHash(const uint8_t* in, size_t in_len);
    CHIP_ERROR WriteMN();
    CHIP_ERROR GenerateKeys();

    const size_t fe_size;
    const size_t point_size;
    const size_t hash_size;
    // The four 16-byte keys are halves of 32-byte outputs: Ka and Ke of the transcript digest, Kca
    // and Kcb of the HKDF expansion.
    uint8_t Kca[kSHA256_Hash_Length / 2] = {};
    uint8_t Kcb[kSHA256_Hash_Length / 2] = {};
    uint8_t Ka[kSHA256_Hash_Length / 2] = {};
    uint8_t Ke[kSHA256_Hash_Length / 2] = {};
};

// The group state as fixed big-endian buffers: points 0x04 || X || Y,
// scalars 32 bytes; nothing in it owns memory.
struct Spake2p_Context {
    // Set to the SHA-256 digest info by InitImpl.
    const void* md_info;
    uint8_t M[kP256_Point_Length];
    uint8_t N[kP256_Point_Length];
    uint8_t X[kP256_Point_Length];
    uint8_t Y[kP256_Point_Length];
    uint8_t L[kP256_Point_Length];
    uint8_t Z[kP256_Point_Length];
    uint8_t V[kP256_Point_Length];
    uint8_t w0[kP256_FE_Length];
    uint8_t w1[kP256_FE_Length];
    uint8_t xy[kP256_FE_Length];
    uint8_t tempbn[kP256_FE_Length];
};

class Spake2p_P256_SHA256_HKDF_HMAC : public Spake2p {
public:
    // P-256 with SHA-256: 32-byte scalars, 65-byte points, 32-byte hashes.
    Spake2p_P256_SHA256_HKDF_HMAC() : Spake2p(kP256_FE_Length, kP256_Point_Length, kSHA256_Hash_Length) {}
    // In a destructor the virtual call resolves to this class's Clear, so the group state is wiped
    // before the members are destroyed.
    ~Spake2p_P256_SHA256_HKDF_HMAC() override { Clear(); }

    void Clear() override;
    CHIP_ERROR Mac(const uint8_t* key, size_t key_len, const uint8_t* in, size_t in_len, MutableByteSpan& out_span) override;
    CHIP_ERROR MacVerify(const uint8_t* key, size_t key_len, const uint8_t* mac, size_t mac_len, const uint8_t* in,
        size_t in_len) override;
    CHIP_ERROR FELoad(const uint8_t* in, size_t in_len, void* fe) override;
    CHIP_ERROR FEWrite(const void* fe, uint8_t* out, size_t out_len) override;
    CHIP_ERROR FEGenerate(void* fe) override;
    CHIP_ERROR FEMul(void* fer, const void* fe1, const void* fe2) override;
    CHIP_ERROR PointLoad(const uint8_t* in, size_t in_len, void* R) override;
    CHIP_ERROR PointWrite(const void* R, uint8_t* out, size_t out_len) override;
    CHIP_ERROR PointMul(void* R, const void* P1, const void* fe1) override;
    CHIP_ERROR PointAddMul(void* R, const void* P1, const void* fe1, const void* P2, const void* fe2) override;
    CHIP_ERROR PointInvert(void* R) override;
    CHIP_ERROR PointCofactorMul(void* R) override;
    CHIP_ERROR PointIsValid(void* R) override;
    CHIP_ERROR ComputeL(uint8_t* Lout, size_t* L_len, const uint8_t* w1in, size_t w1in_len) override;

protected:
    CHIP_ERROR InitImpl() override;
    CHIP_ERROR Hash(const uint8_t* in, size_t in_len) override;
    CHIP_ERROR HashFinalize(MutableByteSpan& out_span) override;
    CHIP_ERROR KDF(const uint8_t* secret, size_t secret_length, const uint8_t* salt, size_t salt_length,
        const uint8_t* info, size_t info_length, uint8_t* out, size_t out_length) override;

private:
    CHIP_ERROR InitInternal();

    Spake2p_Context mSpake2pContext = {};
    // The running transcript hash, started by InitImpl and finished once in GenerateKeys.
    Hash_SHA256_stream sha256_hash_ctx;
};

// The verifier's record: w0 and L, derived from a passcode and salt.
class Spake2pVerifier {
public:
    // 32-byte scalar, serialized first.
    uint8_t mW0[kP256_FE_Length] = {};
    // 65-byte uncompressed point, serialized after mW0.
    uint8_t mL[kP256_Point_Length] = {};

    CHIP_ERROR Serialize(MutableByteSpan& out) const;
    CHIP_ERROR Deserialize(const ByteSpan& in);
    CHIP_ERROR Generate(uint32_t pbkdf2_iteration_count, const ByteSpan& salt, uint32_t setup_pin);
    // w0s || w1s = PBKDF2(passcode as 4 bytes little-endian, salt, iterations, 80).
    static CHIP_ERROR ComputeWS(uint32_t pbkdf2_iteration_count, const ByteSpan& salt, uint32_t setup_pin, uint8_t* ws,
        uint32_t ws_len);
};

} // namespace chip::Crypto
