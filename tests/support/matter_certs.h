// Operational certificates for the tests, in Matter TLV, signed by key
// pairs of the test's own with our certificate code's TBS form.
#pragma once

#include <crypto/chip_crypto.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace matter_test {

using CertBytes = std::vector<uint8_t>;

struct CertName {
    std::vector<std::pair<uint8_t, uint64_t>> ids; // Matter attributes
    std::string commonName; // none when empty
};

struct CertSpec {
    CertName subject;
    CertName issuer;
    uint32_t notBefore = 0;
    uint32_t notAfter = 0;
    bool isCA = false;
    int pathLen = -1; // none when negative
    uint16_t keyUsage = 0;
    std::vector<uint8_t> purposes;
    const chip::Crypto::P256Keypair* subjectKey = nullptr;
    // Certifies this key instead of subjectKey's (a key only its owner holds).
    const chip::Crypto::P256PublicKey* subjectPublicKey = nullptr;
    const chip::Crypto::P256Keypair* issuerKey = nullptr;
    bool corruptSignature = false;
};

// The certificate's TLV; runs on the booted core (it signs).
CertBytes BuildCert(const CertSpec& spec);

} // namespace matter_test
