#pragma once
// Mbed TLS mutex type (MBEDTLS_THREADING_ALT): a core-runtime mutex, created
// and taken by the hooks the firmware passes to mbedtls_threading_set_alt.

struct MivoMutex;

typedef struct mbedtls_threading_mutex_t {
    struct MivoMutex* mutex;
} mbedtls_threading_mutex_t;
