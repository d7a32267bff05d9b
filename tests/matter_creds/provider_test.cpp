// The attestation provider over the setting: what it hands out, signatures
// checked by openssl with the DAC's public key, and the run-directory files.

#include "cert_builder.h"

#include <credentials/DeviceAttestationProvider.h>
#include <credentials/attestation_settings.h>

#include "device_env.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

namespace {

using namespace chip;
using creds_test::OpensslVerifies;
using crypto_test::Bytes;
using crypto_test::in_firmware;
using crypto_test::read_file;
using crypto_test::scratch_dir;
using crypto_test::shell;
using crypto_test::to_hex;
using crypto_test::write_file;

const std::string kMaterial = MATERIAL_DIR;

// Reads a file from the committed attestation material by name.
Bytes Committed(const char* name) {
    return read_file(kMaterial + "/" + name);
}

// Leaves result as it was when null. The signature is empty when the provider fails, so callers
// can check either one.
Bytes Sign(const Bytes& message, CHIP_ERROR* result = nullptr) {
    Bytes signature;
    in_firmware([&] {
        uint8_t out[64];
        MutableByteSpan span(out);
        const CHIP_ERROR err = Credentials::GetSettingDACProvider()->SignWithDeviceAttestationKey(
            ByteSpan(message.data(), message.size()), span);
        if(result) *result = err;
        if(err == CHIP_NO_ERROR) signature.assign(span.data(), span.data() + span.size());
    });
    return signature;
}

// Each getter is reached through a member pointer, so one loop covers all four. Firmware
// information has no file and must come back empty.
TEST(AttestationProvider, HandsOutTheCommittedMaterial) {
    struct Case {
        const char* file;
        CHIP_ERROR (Credentials::DeviceAttestationCredentialsProvider::*get)(MutableByteSpan&);
    };
    const Case cases[] = {
        {"dac.der", &Credentials::DeviceAttestationCredentialsProvider::GetDeviceAttestationCert},
        {"pai.der", &Credentials::DeviceAttestationCredentialsProvider::GetProductAttestationIntermediateCert},
        {"cd.der", &Credentials::DeviceAttestationCredentialsProvider::GetCertificationDeclaration},
        {nullptr, &Credentials::DeviceAttestationCredentialsProvider::GetFirmwareInformation},
    };
    for(const Case& tc : cases) {
        SCOPED_TRACE(tc.file ? tc.file : "firmware information");
        // 600 bytes holds each committed file, since the full-size calls must succeed.
        uint8_t out[600];
        MutableByteSpan span(out);
        ASSERT_EQ((Credentials::GetSettingDACProvider()->*tc.get)(span), CHIP_NO_ERROR);
        EXPECT_EQ(Bytes(span.data(), span.data() + span.size()), tc.file ? Committed(tc.file) : Bytes{});
        // Too small a buffer is refused as such, not cut.
        if(tc.file == nullptr) continue;
        MutableByteSpan small(out, 100);
        EXPECT_EQ((Credentials::GetSettingDACProvider()->*tc.get)(small), CHIP_ERROR_BUFFER_TOO_SMALL);
    }
}

TEST(AttestationProvider, SignsWithTheStoredKey) {
    const Bytes message = crypto_test::ascii("attestation elements || challenge");
    const Bytes signature = Sign(message);
    // 64 bytes, the raw r || s form that OpensslVerifies expects.
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(OpensslVerifies(Committed("dac.der"), message, signature));
    Bytes changed = message;
    changed[0] ^= 1;
    EXPECT_FALSE(OpensslVerifies(Committed("dac.der"), changed, signature));
    // The private key is nowhere in the log.
    const Bytes key = Committed("dac_key.der");
    // In a SEC1 DER key the private scalar follows 7 header bytes (SEQUENCE, version INTEGER,
    // OCTET STRING tag and length), so bytes 7 to 38 are the 32 secret bytes; their hex must not
    // appear in the log.
    EXPECT_EQ(crypto_test::firmware_log().find(to_hex(Bytes(key.begin() + 7, key.begin() + 39))), std::string::npos);

    // Another key set in the setting signs instead.
    const std::string dir = scratch_dir();
    int status = -1;
    // ecparam writes a new P-256 key as SEC1 DER, and req wraps its public key in a self-signed
    // certificate so that OpensslVerifies can check signatures made with it.
    shell("openssl ecparam -name prime256v1 -genkey -noout -outform DER -out " + dir + "/other_key.der && "
          "openssl req -new -x509 -key " + dir + "/other_key.der -keyform DER -subj /CN=other -days 1 -outform DER -out " +
              dir + "/other.der 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    const Bytes other = read_file(dir + "/other_key.der");
    // Replacing the key item in memory is enough to change which key signs, with no restart of the
    // provider.
    attestation_settings::set_memory(attestation_settings::kDacKey, other.data(), other.size());
    const Bytes second = Sign(message);
    EXPECT_TRUE(OpensslVerifies(read_file(dir + "/other.der"), message, second));
    EXPECT_FALSE(OpensslVerifies(Committed("dac.der"), message, second));

    // A key that is no SEC1 P-256 key signs nothing.
    const Bytes broken(other.begin(), other.end() - 3);
    attestation_settings::set_memory(attestation_settings::kDacKey, broken.data(), broken.size());
    CHIP_ERROR err = CHIP_NO_ERROR;
    EXPECT_TRUE(Sign(message, &err).empty());
    EXPECT_EQ(err, CHIP_ERROR_INVALID_ARGUMENT);
    // Sets the key item to an empty value before the test ends.
    attestation_settings::set_memory(attestation_settings::kDacKey, nullptr, 0);
}

TEST(AttestationSettings, RunDirectoryFilesWrittenOnFirstRunThenKept) {
    const std::string dir = scratch_dir() + "/run";
    // mkdir must succeed, so the run directory starts out new and empty.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    device_env::set(dir.c_str(), true);
    struct Case {
        attestation_settings::Item item;
        const char* file;
        const char* committed;
    };
    const Case cases[] = {
        {attestation_settings::kDacKey, "matter_dac_key.der", "dac_key.der"},
        {attestation_settings::kDac, "matter_dac.der", "dac.der"},
        {attestation_settings::kPai, "matter_pai.der", "pai.der"},
        {attestation_settings::kCd, "matter_cd.der", "cd.der"},
    };
    for(const Case& tc : cases) {
        SCOPED_TRACE(tc.file);
        uint8_t out[600];
        size_t length = 0;
        // The first read writes the committed material into the run directory as a file readable
        // only by its owner (0600).
        ASSERT_TRUE(attestation_settings::read(tc.item, out, sizeof(out), &length));
        EXPECT_EQ(Bytes(out, out + length), Committed(tc.committed));
        const std::string path = dir + "/" + tc.file;
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(path), Committed(tc.committed));
        // What the file holds now serves, not the built-in material.
        const Bytes replaced = {0x30, 0x03, 0x02, 0x01, 0x07};
        // Any bytes that differ from the committed file show which source the next read serves.
        write_file(path, replaced);
        ASSERT_TRUE(attestation_settings::read(tc.item, out, sizeof(out), &length));
        EXPECT_EQ(Bytes(out, out + length), replaced);
    }
    // A directory in a file's place is refused.
    ASSERT_EQ(unlink((dir + "/matter_cd.der").c_str()), 0);
    // A directory now sits where matter_cd.der was, so the read must fail instead of writing over
    // it or falling back.
    ASSERT_EQ(mkdir((dir + "/matter_cd.der").c_str(), 0700), 0);
    uint8_t out[600];
    size_t length = 0;
    EXPECT_FALSE(attestation_settings::read(attestation_settings::kCd, out, sizeof(out), &length));
    device_env::set("./run", false);
}

} // namespace
