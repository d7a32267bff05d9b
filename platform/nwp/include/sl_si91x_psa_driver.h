/* Wireless SDK: the PSA opaque driver for keys the NWP holds wrapped
 * (location 1). The key buffer of such a key is its wrapped form as the
 * NWP's wrap returned it; signing hands that blob to the ECDSA engine, so
 * the plain key never reaches this core. The library's dispatch calls these
 * for location 1 only; without the SDK they answer "not supported". */
#ifndef SL_SI91X_PSA_DRIVER_H
#define SL_SI91X_PSA_DRIVER_H

#include <psa/crypto.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SL_SI91X_PSA_KEY_LOCATION_WRAPPED ((psa_key_location_t) 0x000001)
/* Every wrapped ECDSA private key is one 32-byte unit, P-224 as P-256. */
#define SL_SI91X_PSA_WRAPPED_KEY_SIZE 32

/* The key buffer a key of `attributes` needs: its wrapped form. */
psa_status_t sl_si91x_psa_wrapped_key_buffer_size(const psa_key_attributes_t* attributes, size_t* key_buffer_size);

psa_status_t sl_si91x_psa_wrapped_import_key(const psa_key_attributes_t* attributes, const uint8_t* data,
    size_t data_length, uint8_t* key_buffer, size_t key_buffer_size, size_t* key_buffer_length, size_t* bits);

/* ECDSA over the message on the NWP; the signature comes back as PSA's r||s. */
psa_status_t sl_si91x_psa_wrapped_sign_message(const psa_key_attributes_t* attributes, const uint8_t* key_buffer,
    size_t key_buffer_size, psa_algorithm_t alg, const uint8_t* input, size_t input_length, uint8_t* signature,
    size_t signature_size, size_t* signature_length);

#ifdef __cplusplus
}
#endif

#endif
