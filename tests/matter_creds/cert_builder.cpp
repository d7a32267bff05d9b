/*
 * Checks a raw P-256 signature (r || s) against the public key of a DER certificate by running the
 * openssl command line. The signature is first rewrapped as DER, the form openssl dgst reads. All
 * three inputs are written to the scratch directory, and then the two openssl steps run in order:
 * key extraction, then verification.
 */
#include "cert_builder.h"

#include <crypto/DerWriter.h>

namespace creds_test {

namespace {

using namespace chip;
using crypto_test::scratch_dir;
using crypto_test::shell;
using crypto_test::write_file;

// r || s as the DER ECDSA-Sig-Value openssl reads.
Bytes SignatureDer(const Bytes& raw) {
    uint8_t out[80];
    Crypto::DerWriter w(out, sizeof(out));
    w.EcdsaSigValue(raw.data(), 32);
    return Bytes(out, out + w.Length());
}

} // namespace

bool OpensslVerifies(const Bytes& certDer, const Bytes& message, const Bytes& raw) {
    const std::string dir = scratch_dir();
    write_file(dir + "/cert.der", certDer);
    write_file(dir + "/message.bin", message);
    write_file(dir + "/signature.der", SignatureDer(raw));
    int status = -1;
    // A certificate openssl cannot parse gives a nonzero status here, so it reads as a failed
    // verification rather than an error.
    shell("openssl x509 -inform DER -in " + dir + "/cert.der -noout -pubkey > " + dir + "/key.pem", &status);
    if(status != 0) return false;
    shell("openssl dgst -sha256 -verify " + dir + "/key.pem -signature " + dir + "/signature.der " + dir +
              "/message.bin >/dev/null 2>&1",
        &status);
    return status == 0;
}

} // namespace creds_test
