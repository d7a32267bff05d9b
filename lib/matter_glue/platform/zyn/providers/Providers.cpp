// Commissioning secrets and device identity.
#include "Providers.h"

#include <crypto/chip_crypto.h>
#include <lib/support/Base64.h>
#include <lib/support/logging/CHIPLogging.h>
#include <setup_payload/SetupPayload.h>

#include "setup_settings.h"

#include <cstring>

#ifndef K37_MATTER_PRODUCT_URL
// The build may define its own product URL in place of this default.
#define K37_MATTER_PRODUCT_URL "https://orvel.example/products/orvel"
#endif

namespace chip::DeviceLayer {

namespace {

constexpr uint16_t kDiscriminator = 3840;
// Used both to derive the verifier in LoadSettings and as the value GetSpake2pIterationCount
// reports, so the two always agree.
constexpr uint32_t kIterationCount = 1000;
constexpr size_t kVerifierLength = Crypto::kSpake2p_VerifierSerialized_Length;
constexpr size_t kSettingsTextMax = kSetupSettingsTextMax;

// What a first run writes: our passcode, salt and its verifier.
constexpr char kDefaultSettings[] =
    "# Commissioning secrets of this device (setup passcode, SPAKE2+ salt and verifier).\n"
    "passcode=24681357\n"
    "salt=T3J2ZWxhbiBTUEFLRTIrIA==\n"
    "verifier=M7ZSleDAryQM4g6PzLYyeFtlctg2FHPBYtZ9OG5TdOIEBLrHJnDpNlY2SgstgObYaGGDdBLNKmsNW/E0gpEMLYH3yCmVB34GchCWHq0eF7VlRQL0Q18zDIilfaysRbj0yA==\n";

constexpr char kVendorName[] = "TEST_VENDOR";
constexpr char kProductName[] = "TEST_PRODUCT";
constexpr char kPartNumber[] = "ZYN0001";
constexpr char kProductLabel[] = "Orvel";
constexpr char kSerialNumber[] = "1234567890";
constexpr char kHardwareVersionString[] = "TEST_VERSION";

// Points into the settings text and is not NUL-terminated. The length excludes trailing CR and
// space characters.
struct Setting {
    const char* name;
    const char* value;
    size_t length;
};

// Finds `name=` at a line start; comments (#) and blank lines are skipped.
bool FindSetting(const char* text, const char* name, Setting& out) {
    // The first matching line wins. Leading spaces are not skipped, so "passcode =" does not match
    // "passcode".
    const size_t name_length = strlen(name);
    const char* line = text;
    while(*line) {
        const char* end = strchr(line, '\n');
        const size_t length = end ? static_cast<size_t>(end - line) : strlen(line);
        // "saltx=1" does not match "salt" because the character after the name must be '='.
        // "salt=abc\r" gives value "abc" with length 3 after trimming, and "salt=" gives an empty
        // value.
        if(length > name_length && line[0] != '#' && strncmp(line, name, name_length) == 0 && line[name_length] == '=') {
            out.name = name;
            out.value = line + name_length + 1;
            out.length = length - name_length - 1;
            while(out.length && (out.value[out.length - 1] == '\r' || out.value[out.length - 1] == ' ')) out.length--;
            return true;
        }
        // A last line with no newline ends the scan.
        if(!end) break;
        line = end + 1;
    }
    return false;
}

// At most 8 digits keeps v at or below 99999999, so the uint32 cannot overflow. passcode is
// written even when IsValidSetupPIN rejects the value, and LoadSettings then zeroes it.
bool ParsePasscode(const Setting& s, uint32_t& passcode) {
    if(s.length == 0 || s.length > 8) return false;
    uint32_t v = 0;
    for(size_t i = 0; i < s.length; i++) {
        if(s.value[i] < '0' || s.value[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(s.value[i] - '0');
    }
    passcode = v;
    return PayloadContents::IsValidSetupPIN(v);
}

// Decodes base64 of at most `capacity` bytes.
bool DecodeSetting(const Setting& s, uint8_t* out, size_t capacity, size_t& length) {
    // Sized for the longest accepted text, since every 4 base64 characters give at most 3 bytes.
    uint8_t decoded[(kSettingsTextMax / 4) * 3];
    // Only padded base64, whose length is a multiple of 4, is accepted; 24 characters decode to at
    // most 18 bytes.
    if(s.length > kSettingsTextMax || s.length % 4 != 0) return false;
    const uint32_t n = Base64Decode32(s.value, static_cast<uint32_t>(s.length), decoded);
    // Base64Decode32 returns UINT32_MAX for bad input. On any failure, out and length are left
    // untouched.
    const bool ok = n != UINT32_MAX && n <= capacity;
    if(ok) {
        memcpy(out, decoded, n);
        length = n;
    }
    // The scratch copy is wiped on both success and failure.
    Crypto::ClearSecretData(decoded, sizeof(decoded));
    return ok;
}

void InvalidSetting(const char* name) {
    ChipLogError(DeviceLayer, "Invalid commissioning setting '%s': no commissioning window opens", name);
}

// minimum is the literal's size including its NUL, so a buffer too short for that gets
// CHIP_ERROR_BUFFER_TOO_SMALL. The partial copy is still made.
CHIP_ERROR CopyText(const char* text, char* buf, size_t bufSize, size_t minimum) {
    if(buf == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    strncpy(buf, text, bufSize);
    return bufSize < minimum ? CHIP_ERROR_BUFFER_TOO_SMALL : CHIP_NO_ERROR;
}

// Cuts silently to bufSize - 1 characters and always terminates, so "ZYN0001" in a 4-byte buffer
// becomes "ZYN" with no error.
CHIP_ERROR CopyTerminated(const char* text, char* buf, size_t bufSize) {
    if(buf == nullptr || bufSize == 0) return CHIP_ERROR_INVALID_ARGUMENT;
    const size_t n = strlen(text) < bufSize - 1 ? strlen(text) : bufSize - 1;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return CHIP_NO_ERROR;
}

} // namespace

// ---------------------------------------------------------------------------
// Commissionable data

void CommissionableDataProviderImpl::LoadSettings() {
    // mLoaded is set first, so a failed load is not retried by each getter. Only ReloadSettings
    // clears it.
    mLoaded = true;
    mValid = false;
    char text[kSettingsTextMax + 1];
    // A read failure leaves mValid false and every secret at its prior value.
    if(!setup_settings_read(kDefaultSettings, text, sizeof(text))) {
        InvalidSetting("file");
        return;
    }
    Setting passcode, salt, verifier;
    bool valid = true;
    // The passcode and salt are both checked even if the first fails, so each bad setting gets its
    // own log line.
    if(!FindSetting(text, "passcode", passcode) || !ParsePasscode(passcode, mPasscode)) {
        InvalidSetting("passcode");
        valid = false;
    }
    // A salt below the minimum is refused here. One too long for mSalt is already refused by
    // DecodeSetting.
    if(!FindSetting(text, "salt", salt) || !DecodeSetting(salt, mSalt, sizeof(mSalt), mSaltLength) ||
        mSaltLength < Crypto::kSpake2p_Min_PBKDF_Salt_Length) {
        InvalidSetting("salt");
        valid = false;
    }
    // The verifier is always derived from the passcode and salt. A "verifier" line is optional,
    // and when it is absent the derived one is used.
    if(valid) {
        // The verifier the passcode and salt give; a stored one must equal it.
        Crypto::Spake2pVerifier derived;
        uint8_t serialized[kVerifierLength];
        MutableByteSpan span(serialized);
        if(derived.Generate(kIterationCount, ByteSpan(mSalt, mSaltLength), mPasscode) != CHIP_NO_ERROR ||
            derived.Serialize(span) != CHIP_NO_ERROR) {
            InvalidSetting("verifier");
            valid = false;
        } else if(FindSetting(text, "verifier", verifier)) {
            uint8_t given[kVerifierLength];
            size_t given_length = 0;
            if(!DecodeSetting(verifier, given, sizeof(given), given_length) || given_length != kVerifierLength ||
                !Crypto::IsBufferContentEqualConstantTime(given, serialized, kVerifierLength)) {
                InvalidSetting("verifier");
                valid = false;
            }
            Crypto::ClearSecretData(given, sizeof(given));
        }
        // mVerifier is written only when every check passed.
        if(valid) memcpy(mVerifier, serialized, sizeof(mVerifier));
        Crypto::ClearSecretData(serialized, sizeof(serialized));
    }
    // The text held the passcode in plain form, so it is wiped whatever the outcome.
    Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(text), sizeof(text));
    mValid = valid;
    // On failure the salt, verifier and passcode are cleared, so no partly checked secret stays in
    // the object.
    if(!valid) {
        Crypto::ClearSecretData(mSalt, sizeof(mSalt));
        Crypto::ClearSecretData(mVerifier, sizeof(mVerifier));
        mPasscode = 0;
    }
}

void CommissionableDataProviderImpl::StoreOnboardingCodes(const char* qrCode, const char* manualPairingCode) {
    const SetupSetting codes[] = {{"qrcode", qrCode}, {"manualcode", manualPairingCode}};
    char why[160];
    // why receives the reason text from setup_settings_put and is logged only when storing fails.
    if(!setup_settings_put(codes, why, sizeof why)) ChipLogError(DeviceLayer, "Pairing codes not stored: %s", why);
}

CHIP_ERROR CommissionableDataProviderImpl::GetSetupDiscriminator(uint16_t& setupDiscriminator) {
    setupDiscriminator = kDiscriminator;
    return CHIP_NO_ERROR;
}

// The value is discarded, so GetSetupDiscriminator keeps returning kDiscriminator.
CHIP_ERROR CommissionableDataProviderImpl::SetSetupDiscriminator(uint16_t) {
    return CHIP_NO_ERROR;
}

CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pIterationCount(uint32_t& iterationCount) {
    iterationCount = kIterationCount;
    return CHIP_NO_ERROR;
}

// Loads on first use and returns CHIP_ERROR_INVALID_ARGUMENT while the settings are invalid. The
// span is shrunk to the real salt length.
CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pSalt(MutableByteSpan& saltBuf) {
    if(!mLoaded) LoadSettings();
    if(!mValid) return CHIP_ERROR_INVALID_ARGUMENT;
    if(saltBuf.size() < mSaltLength) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(saltBuf.data(), mSalt, mSaltLength);
    saltBuf.reduce_size(mSaltLength);
    return CHIP_NO_ERROR;
}

// outVerifierLen is set before the size check, so a caller learns the needed size even on
// CHIP_ERROR_BUFFER_TOO_SMALL.
CHIP_ERROR CommissionableDataProviderImpl::GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) {
    if(!mLoaded) LoadSettings();
    if(!mValid) return CHIP_ERROR_INVALID_ARGUMENT;
    outVerifierLen = kVerifierLength;
    if(verifierBuf.size() < kVerifierLength) return CHIP_ERROR_BUFFER_TOO_SMALL;
    memcpy(verifierBuf.data(), mVerifier, kVerifierLength);
    verifierBuf.reduce_size(kVerifierLength);
    return CHIP_NO_ERROR;
}

// Gives the checked passcode only when the whole set loaded as valid.
CHIP_ERROR CommissionableDataProviderImpl::GetSetupPasscode(uint32_t& setupPasscode) {
    if(!mLoaded) LoadSettings();
    if(!mValid) return CHIP_ERROR_INVALID_ARGUMENT;
    setupPasscode = mPasscode;
    return CHIP_NO_ERROR;
}

// Always returns CHIP_ERROR_NOT_IMPLEMENTED after logging its own signature.
CHIP_ERROR CommissionableDataProviderImpl::SetSetupPasscode(uint32_t) {
    ChipLogDetail(DeviceLayer, "%s",
        "virtual CHIP_ERROR chip::DeviceLayer::CommissionableDataProviderImpl::SetSetupPasscode(uint32_t)");
    return CHIP_ERROR_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Device instance

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorName(char* buf, size_t bufSize) {
    // The vendor name, product name, serial number and hardware version string use CopyText and
    // report a short buffer.
    return CopyText(kVendorName, buf, bufSize, sizeof(kVendorName));
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetVendorId(uint16_t& vendorId) {
    vendorId = 0xFFF1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductName(char* buf, size_t bufSize) {
    return CopyText(kProductName, buf, bufSize, sizeof(kProductName));
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductId(uint16_t& productId) {
    productId = 0x8001;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetPartNumber(char* buf, size_t bufSize) {
    // The part number, product URL and label use CopyTerminated, which truncates without an error.
    return CopyTerminated(kPartNumber, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductURL(char* buf, size_t bufSize) {
    return CopyTerminated(K37_MATTER_PRODUCT_URL, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetProductLabel(char* buf, size_t bufSize) {
    return CopyTerminated(kProductLabel, buf, bufSize);
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetSerialNumber(char* buf, size_t bufSize) {
    return CopyText(kSerialNumber, buf, bufSize, sizeof(kSerialNumber));
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) {
    year = 2025;
    month = 8;
    day = 18;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersion(uint16_t& hardwareVersion) {
    hardwareVersion = 1;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetHardwareVersionString(char* buf, size_t bufSize) {
    return CopyText(kHardwareVersionString, buf, bufSize, sizeof(kHardwareVersionString));
}

CHIP_ERROR DeviceInstanceInfoProviderImpl::GetRotatingDeviceIdUniqueId(MutableByteSpan&) {
    return CHIP_NO_ERROR;
}

namespace ZYN {

// The function-local static is built on the first call, and the settings then load on the first
// getter.
CommissionableDataProviderImpl* GetCommissionableDataProvider() {
    static CommissionableDataProviderImpl instance;
    return &instance;
}

DeviceInstanceInfoProviderImpl* GetDeviceInstanceInfoProvider() {
    static DeviceInstanceInfoProviderImpl instance;
    return &instance;
}

// Hands out the library's default instance rather than one of its own.
DeviceInfoProviderImpl* GetDeviceInfoProvider() {
    return &DeviceInfoProviderImpl::GetDefaultInstance();
}

} // namespace ZYN

} // namespace chip::DeviceLayer
