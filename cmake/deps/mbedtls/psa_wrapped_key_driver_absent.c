/* Location 1 without the wireless SDK linked in (programs that use Mbed TLS
 * alone): no key of that location can be made or used. The SDK's strong
 * definitions replace these wherever it is linked. */
#include "sl_si91x_psa_driver.h"

__attribute__((weak)) psa_status_t sl_si91x_psa_wrapped_key_buffer_size(
    const psa_key_attributes_t* attributes, size_t* key_buffer_size)
{
    (void) attributes;
    *key_buffer_size = 0;
    return PSA_ERROR_NOT_SUPPORTED;
}

__attribute__((weak)) psa_status_t sl_si91x_psa_wrapped_import_key(const psa_key_attributes_t* attributes,
    const uint8_t* data, size_t data_length, uint8_t* key_buffer, size_t key_buffer_size, size_t* key_buffer_length,
    size_t* bits)
{
    (void) attributes;
    (void) data;
    (void) data_length;
    (void) key_buffer;
    (void) key_buffer_size;
    (void) key_buffer_length;
    (void) bits;
    return PSA_ERROR_NOT_SUPPORTED;
}

__attribute__((weak)) psa_status_t sl_si91x_psa_wrapped_sign_message(const psa_key_attributes_t* attributes,
    const uint8_t* key_buffer, size_t key_buffer_size, psa_algorithm_t alg, const uint8_t* input,
    size_t input_length, uint8_t* signature, size_t signature_size, size_t* signature_length)
{
    (void) attributes;
    (void) key_buffer;
    (void) key_buffer_size;
    (void) alg;
    (void) input;
    (void) input_length;
    (void) signature;
    (void) signature_size;
    *signature_length = 0;
    return PSA_ERROR_NOT_SUPPORTED;
}
