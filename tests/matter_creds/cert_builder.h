#pragma once
// Operational certificates for the tests (matter_certs.h) and openssl's
// verdict on signatures.

#include "crypto_support.h"
#include "matter_certs.h"

#include <string>
#include <utility>
#include <vector>

namespace creds_test {

using crypto_test::Bytes;

using Name = matter_test::CertName;
using matter_test::BuildCert;
using matter_test::CertSpec;

// openssl's verdict on a raw signature (r || s) over `message` with the
// public key of a DER certificate.
bool OpensslVerifies(const Bytes& certDer, const Bytes& message, const Bytes& raw);

} // namespace creds_test
