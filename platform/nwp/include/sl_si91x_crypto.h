/* Wireless SDK: the NWP's crypto engines, its random generator and its
 * common flash. Every call needs the NWP up and blocks the calling thread
 * until the NWP answers. */
#ifndef SL_SI91X_CRYPTO_H
#define SL_SI91X_CRYPTO_H

#include "sl_status.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Key types of the engines' key configurations. */
#define SL_SI91X_TRANSPARENT_KEY 0
#define SL_SI91X_WRAPPED_KEY     1
/* The one wrap-IV mode: CBC with the request's IV. */
#define SL_SI91X_WRAP_IV_CBC_MODE 1
#define SL_SI91X_IV_SIZE          16

/* AES */
#define SL_SI91X_AES_CBC 1
#define SL_SI91X_AES_ECB 2
#define SL_SI91X_AES_CTR 3
#define SL_SI91X_AES_ENCRYPT 1
#define SL_SI91X_AES_DECRYPT 2
#define SL_SI91X_AES_KEY_BUFFER_SIZE 32

typedef struct {
    uint32_t key_type;
    uint32_t key_size; /* plain size in bytes: 16, 24 or 32 */
    uint32_t key_slot;
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_AES_KEY_BUFFER_SIZE];
} sl_si91x_aes_key_config_t;

typedef struct {
    uint8_t aes_mode;
    uint8_t encrypt_decrypt;
    uint16_t msg_length;
    const uint8_t* msg;
    const uint8_t* iv; /* 16 bytes; CBC and CTR */
    sl_si91x_aes_key_config_t key_config;
} sl_si91x_aes_config_t;

/* `output` receives msg_length bytes. */
sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output);

/* ECDSA */
#define SL_SI91X_ECDSA_SIGN   2
#define SL_SI91X_ECDSA_VERIFY 3
#define SL_SI91X_ECC_SECP256R1 7
#define SL_SI91X_ECC_SECP224R1 14
#define SL_SI91X_ECDSA_SHA_256 1
#define SL_SI91X_ECDSA_SHA_384 2
#define SL_SI91X_ECDSA_SHA_512 3

typedef struct {
    uint32_t key_type;
    uint32_t key_size;
    uint32_t key_slot;
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint32_t reserved;
} sl_si91x_ecdsa_key_config_t;

typedef struct {
    uint8_t ecdsa_operation;
    uint8_t curve_id;
    uint8_t sha_mode;
    uint8_t private_key_length;
    uint8_t public_key_length;
    uint8_t signature_length; /* sign: room on entry, DER length on return */
    const uint8_t* private_key;
    const uint8_t* public_key; /* uncompressed point */
    const uint8_t* signature;  /* verify: the DER signature */
    const uint8_t* msg;
    uint32_t msg_length;
    sl_si91x_ecdsa_key_config_t key_config;
} sl_si91x_ecdsa_config_t;

/* Sign: `output` receives the DER signature. Verify: output[0] receives the
 * verdict, 1 for a valid signature, 0 otherwise. */
sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output);

/* HMAC */
#define SL_SI91X_HMAC_SHA_1   1
#define SL_SI91X_HMAC_SHA_256 2
#define SL_SI91X_HMAC_SHA_384 3
#define SL_SI91X_HMAC_SHA_512 4

typedef struct {
    uint32_t key_type;
    uint32_t key_size;
    uint32_t key_slot;
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    const uint8_t* key;
} sl_si91x_hmac_key_config_t;

typedef struct {
    uint8_t hmac_sha_mode;
    const uint8_t* msg;
    uint32_t msg_length;
    sl_si91x_hmac_key_config_t key_config;
} sl_si91x_hmac_config_t;

/* `output` receives the digest of the mode. */
sl_status_t sl_si91x_hmac(const sl_si91x_hmac_config_t* config, uint8_t* output);

/* SHA */
#define SL_SI91X_SHA_1   1
#define SL_SI91X_SHA_256 2
#define SL_SI91X_SHA_384 3
#define SL_SI91X_SHA_512 4
#define SL_SI91X_SHA_224 5

sl_status_t sl_si91x_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest);

/* Key wrapping */
#define SL_SI91X_WRAP_KEY_BUFFER_SIZE 1400

typedef struct {
    uint32_t key_type;
    uint16_t padding;       /* 1: report the padded size (HMAC keys) */
    uint16_t hmac_sha_mode; /* HMAC keys only */
    uint32_t key_size;      /* on return: the size of the wrapped key */
    uint32_t wrap_iv_mode;
    uint8_t wrap_iv[SL_SI91X_IV_SIZE];
    uint8_t key_buffer[SL_SI91X_WRAP_KEY_BUFFER_SIZE];
} sl_si91x_wrap_config_t;

/* `output` receives the key zero-padded to a multiple of 16, encrypted. */
sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output);

/* True random generator */
sl_status_t sl_si91x_trng_entropy(void);
sl_status_t sl_si91x_trng_program_key(uint32_t* trng_key, uint16_t key_length);
/* `length` bytes. */
sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length);

/* Common flash */
#define SL_SI91X_COMMON_FLASH_WRITE 0
#define SL_SI91X_COMMON_FLASH_ERASE 1

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, uint16_t length, uint8_t* output_buffer);
/* Mode 1 erases `length` bytes from `address` (data NULL). */
sl_status_t sl_si91x_command_to_write_common_flash(
    uint32_t address, const uint8_t* data, uint16_t length, uint8_t flash_mode);

#ifdef __cplusplus
}
#endif

#endif
