#pragma once
// Operational certificates for the tests, in Matter TLV, signed by a key
// pair of the test's own; signatures checked by openssl.

#include "crypto_support.h"

#include <string>
#include <utility>
#include <vector>

namespace creds_test {

using crypto_test::Bytes;

struct Name {
    std::vector<std::pair<uint8_t, uint64_t>> ids; // Matter attributes
    std::string commonName; // none when empty
};

struct CertSpec {
    Name subject;
    Name issuer;
    uint32_t notBefore = 0;
    uint32_t notAfter = 0;
    bool isCA = false;
    int pathLen = -1; // none when negative
    uint16_t keyUsage = 0;
    std::vector<uint8_t> purposes;
    const chip::Crypto::P256Keypair* subjectKey = nullptr;
    const chip::Crypto::P256Keypair* issuerKey = nullptr;
    bool corruptSignature = false;
};

// The certificate's TLV; runs on the booted core (it signs).
Bytes BuildCert(const CertSpec& spec);

// openssl's verdict on a raw signature (r || s) over `message` with the
// public key of a DER certificate.
bool OpensslVerifies(const Bytes& certDer, const Bytes& message, const Bytes& raw);

} // namespace creds_test
