/*
 * Serves the device attestation items from attestation_settings and signs with the stored DAC key.
 * CopyItem copies the declaration, DAC and PAI straight into the caller's buffer. For each
 * signature, the SEC1 DER key is read into a stack buffer and parsed by DerElement and
 * ParseSec1Key into a serialized P-256 key pair. That key is loaded, used once and cleared, and
 * WipeOnExit wipes both buffers on every return. One static provider instance is shared by all
 * callers.
 */
#include "credentials/DeviceAttestationProvider.h"

#include "credentials/attestation_settings.h"

#include <crypto/chip_crypto.h>

#include <cstring>

namespace chip::Credentials {

namespace {

// Relies on read reporting the item's size in `length` when it does not fit. That tells a short
// buffer apart from a missing or unreadable item.
CHIP_ERROR CopyItem(attestation_settings::Item item, MutableByteSpan& out) {
    size_t length = 0;
    if(!attestation_settings::read(item, out.data(), out.size(), &length)) {
        return length > out.size() ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_ERROR_PERSISTED_STORAGE_FAILED;
    }
    out.reduce_size(length);
    return CHIP_NO_ERROR;
}

// One DER element's header at `pos`: its tag, and where its content lies.
bool DerElement(const uint8_t* der, size_t size, size_t& pos, uint8_t tag, size_t& start, size_t& length) {
    // Accepts only a short-form length or one 0x81 length byte, so content is at most 255 bytes;
    // on success `pos` moves past the whole element. Example: 04 20 followed by 32 bytes gives
    // start pos + 2 and length 32.
    if(pos + 2 > size || der[pos] != tag) return false;
    size_t p = pos + 1;
    length = der[p++];
    if(length == 0x81) {
        if(p >= size) return false;
        length = der[p++];
    } else if(length > 0x81) {
        return false;
    }
    // The content must lie within `size`. p is at most `size` here, so the subtraction cannot
    // wrap.
    if(length > size - p) return false;
    start = p;
    pos = p + length;
    return true;
}

// The private scalar and public point of a SEC1 ECPrivateKey (RFC 5915)
// on P-256, as the key pair's serialized form (point, then scalar).
bool ParseSec1Key(const uint8_t* der, size_t size, Crypto::P256SerializedKeypair& out) {
    size_t pos = 0, start, length;
    // The outer SEQUENCE must cover the whole input, with no trailing bytes.
    if(!DerElement(der, size, pos, 0x30, start, length) || pos != size) return false;
    pos = start;
    // The version must be the one-byte INTEGER 1.
    if(!DerElement(der, size, pos, 0x02, start, length) || length != 1 || der[start] != 1) return false;
    if(!DerElement(der, size, pos, 0x04, start, length) || length != Crypto::kP256_PrivateKey_Length) return false;
    // The scalar goes after the public point's slot, matching the serialized key pair layout.
    memcpy(out.Bytes() + Crypto::kP256_PublicKey_Length, der + start, length);
    static constexpr uint8_t kPrime256v1[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
    // The [0] parameters and the [1] public key are both required here, in that order. The
    // parameters must be exactly the P-256 curve OID element.
    if(!DerElement(der, size, pos, 0xA0, start, length) || length != sizeof(kPrime256v1) ||
        memcmp(der + start, kPrime256v1, length) != 0)
        return false;
    if(!DerElement(der, size, pos, 0xA1, start, length)) return false;
    // Reads the BIT STRING inside [1]: 66 content bytes, the first being a 0 unused-bit count and
    // the rest the uncompressed point.
    size_t bits = start;
    if(!DerElement(der, size, bits, 0x03, start, length) || length != Crypto::kP256_PublicKey_Length + 1 || der[start] != 0)
        return false;
    memcpy(out.Bytes(), der + start + 1, Crypto::kP256_PublicKey_Length);
    // The length is set only after both parts are filled.
    return out.SetLength(Crypto::kP256_PublicKey_Length + Crypto::kP256_PrivateKey_Length) == CHIP_NO_ERROR;
}

// Wipes a secret buffer however the function leaves.
struct WipeOnExit {
    // Both fields must describe the whole secret buffer; the destructor runs on every return,
    // including early errors.
    uint8_t* data;
    size_t size;
    ~WipeOnExit() { Crypto::ClearSecretData(data, size); }
};

class SettingDACProvider : public DeviceAttestationCredentialsProvider {
public:
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& out) override { return CopyItem(attestation_settings::kCd, out); }
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& out) override {
        // No firmware information is kept: an empty one is valid.
        out.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& out) override { return CopyItem(attestation_settings::kDac, out); }
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& out) override {
        return CopyItem(attestation_settings::kPai, out);
    }
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& message, MutableByteSpan& out) override {
        if(message.empty()) return CHIP_ERROR_INVALID_ARGUMENT;
        if(out.size() < Crypto::kP256_ECDSA_Signature_Length_Raw) return CHIP_ERROR_BUFFER_TOO_SMALL;
        // A stored key larger than this fails the read and is reported as a storage failure, not
        // as a short buffer.
        uint8_t der[160];
        // Declared right after the buffer so that every later return wipes it.
        const WipeOnExit wipeDer{der, sizeof(der)};
        size_t length = 0;
        if(!attestation_settings::read(attestation_settings::kDacKey, der, sizeof(der), &length))
            return CHIP_ERROR_PERSISTED_STORAGE_FAILED;
        Crypto::P256SerializedKeypair serialized;
        const WipeOnExit wipeSerialized{serialized.Bytes(), Crypto::P256SerializedKeypair::kCapacity};
        // A key that is not in the exact SEC1 shape ParseSec1Key expects is reported as an invalid
        // argument.
        if(!ParseSec1Key(der, length, serialized)) return CHIP_ERROR_INVALID_ARGUMENT;
        Crypto::P256Keypair key;
        CHIP_ERROR err = key.Deserialize(serialized);
        if(err != CHIP_NO_ERROR) return err;
        Crypto::P256ECDSASignature signature;
        err = key.ECDSA_sign_msg(message.data(), message.size(), signature);
        // The loaded key is cleared before the result is checked, so a failed signature also
        // clears it.
        key.Clear();
        if(err != CHIP_NO_ERROR) return err;
        // The output is the raw r || s form, exactly kP256_ECDSA_Signature_Length_Raw bytes.
        memcpy(out.data(), signature.ConstBytes(), Crypto::kP256_ECDSA_Signature_Length_Raw);
        out.reduce_size(Crypto::kP256_ECDSA_Signature_Length_Raw);
        return CHIP_NO_ERROR;
    }
};

// A single instance with static storage; GetSettingDACProvider returns its address, so all callers
// share it.
SettingDACProvider sProvider;

} // namespace

DeviceAttestationCredentialsProvider* GetSettingDACProvider() {
    return &sProvider;
}

} // namespace chip::Credentials
