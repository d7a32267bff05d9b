#pragma once
// Internals of the crypto layer shared by its units: the random source as
// Mbed TLS's f_rng, error logging, and scoped Mbed TLS objects.

#include "crypto/chip_crypto.h"

#include <lib/support/logging/CHIPLogging.h>

#include <mbedtls/bignum.h>
#include <mbedtls/ecp.h>

#include <cstddef>
#include <cstdint>

namespace chip::Crypto::Internal {

// Mbed TLS's f_rng over the random source the platform manager registered.
int RandomBytes(void* context, unsigned char* out, size_t length);

// Logs a failed Mbed TLS call; returns true when `result` is an error.
bool LogMbedTlsError(int result);

struct Mpi {
    mbedtls_mpi v;
    Mpi() { mbedtls_mpi_init(&v); }
    ~Mpi() { mbedtls_mpi_free(&v); }
    Mpi(const Mpi&) = delete;
    Mpi& operator=(const Mpi&) = delete;
};

struct EcPoint {
    mbedtls_ecp_point v;
    EcPoint() { mbedtls_ecp_point_init(&v); }
    ~EcPoint() { mbedtls_ecp_point_free(&v); }
    EcPoint(const EcPoint&) = delete;
    EcPoint& operator=(const EcPoint&) = delete;
};

// P-256, loaded for the length of one call.
struct P256Group {
    mbedtls_ecp_group v;
    int load_result;
    P256Group() {
        mbedtls_ecp_group_init(&v);
        load_result = mbedtls_ecp_group_load(&v, MBEDTLS_ECP_DP_SECP256R1);
    }
    ~P256Group() { mbedtls_ecp_group_free(&v); }
    P256Group(const P256Group&) = delete;
    P256Group& operator=(const P256Group&) = delete;
};

} // namespace chip::Crypto::Internal
