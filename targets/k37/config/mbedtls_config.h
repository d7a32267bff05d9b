#pragma once
// Mbed TLS configuration of the firmware (MBEDTLS_CONFIG_FILE).
//
// What it serves: the Matter crypto layer (SHA-256, HMAC, HKDF, PBKDF2,
// AES-CCM, P-256 key pairs, ECDSA, ECDH and the big-number and point
// arithmetic of SPAKE2+), and the key store and crypto tools (PSA key import,
// public-key export, sign and verify, opaque PK contexts and the certificate
// request writer). PSA mechanisms follow from the modules enabled here.
//
// Hooks the firmware installs at start, before any other Mbed TLS call:
// - mbedtls_platform_set_calloc_free: allocation from the core heap (until
//   then the C library's calloc and free serve);
// - mbedtls_threading_set_alt: mutexes of the core runtime (threading_alt.h);
//   until then every lock fails, and with it psa_crypto_init;
// - mbedtls_psa_external_get_random: the random source of PSA (and of the
//   legacy calls through mbedtls_psa_get_random); it must fill the whole
//   buffer and be safe to call from several threads.
// No entropy module, no file system, no network and no clock.

// ---------------------------------------------------------------------------
// System support
#define MBEDTLS_PLATFORM_C
#define MBEDTLS_PLATFORM_MEMORY
#define MBEDTLS_NO_PLATFORM_ENTROPY
#define MBEDTLS_THREADING_C
#define MBEDTLS_THREADING_ALT
#define MBEDTLS_ERROR_C

// ---------------------------------------------------------------------------
// PSA Crypto, with the random generator outside the library and volatile keys
// only (no key storage).
#define MBEDTLS_PSA_CRYPTO_C
#define MBEDTLS_PSA_CRYPTO_EXTERNAL_RNG
#define MBEDTLS_USE_PSA_CRYPTO
// Location 1: ECDSA keys the NWP holds wrapped, imported as their wrapped
// form and signed with by the NWP's engine (the wireless SDK's opaque driver,
// dispatched through the patched wrappers of cmake/deps/mbedtls).
#define MIVO_PSA_WRAPPED_KEY_DRIVER

// ---------------------------------------------------------------------------
// Hashes and key derivation
#define MBEDTLS_MD_C
#define MBEDTLS_SHA256_C
// The NWP stand-in's engines: SHA-1/224/384/512 digests and HMACs.
#define MBEDTLS_SHA1_C
#define MBEDTLS_SHA224_C
#define MBEDTLS_SHA384_C
#define MBEDTLS_SHA512_C
#define MBEDTLS_HKDF_C
#define MBEDTLS_PKCS5_C

// ---------------------------------------------------------------------------
// AES-CCM
#define MBEDTLS_CIPHER_C
#define MBEDTLS_AES_C
#define MBEDTLS_AES_ROM_TABLES
// CBC and CTR: the NWP stand-in's AES engine and key wrapping.
#define MBEDTLS_CIPHER_MODE_CBC
#define MBEDTLS_CIPHER_MODE_CTR
#define MBEDTLS_CCM_C

// ---------------------------------------------------------------------------
// Elliptic curves. P-224 serves the key store's P-224 ECDSA keys.
#define MBEDTLS_BIGNUM_C
#define MBEDTLS_ECP_C
#define MBEDTLS_ECP_DP_SECP256R1_ENABLED
#define MBEDTLS_ECP_DP_SECP224R1_ENABLED
#define MBEDTLS_ECP_NIST_OPTIM
#define MBEDTLS_ECDSA_C
// Deterministic signatures of the NWP stand-in's ECDSA engine.
#define MBEDTLS_ECDSA_DETERMINISTIC
#define MBEDTLS_HMAC_DRBG_C
#define MBEDTLS_ECDH_C

// ---------------------------------------------------------------------------
// Keys, ASN.1 and certificate requests
#define MBEDTLS_ASN1_PARSE_C
#define MBEDTLS_ASN1_WRITE_C
#define MBEDTLS_OID_C
#define MBEDTLS_PK_C
#define MBEDTLS_PK_PARSE_C
#define MBEDTLS_PK_WRITE_C
#define MBEDTLS_X509_CREATE_C
#define MBEDTLS_X509_CSR_WRITE_C
#define MBEDTLS_BASE64_C
#define MBEDTLS_PEM_WRITE_C
