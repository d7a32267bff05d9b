// The crypto and common-flash family between the SDK calls and the model:
// one request record per command, filled on the calling thread and carried
// out on the model (host side) after the command's latency.
#pragma once

#include "nwp_sim_crypto.h"
#include "sl_si91x_crypto.h"

#include <cstdint>

namespace crypto_model {

struct AesRequest {
    const sl_si91x_aes_config_t* config;
    uint8_t* output;
};

struct EcdsaRequest {
    sl_si91x_ecdsa_config_t* config;
    uint8_t* output;
};

struct HmacRequest {
    const sl_si91x_hmac_config_t* config;
    uint8_t* output;
};

struct ShaRequest {
    uint8_t mode;
    const uint8_t* msg;
    uint16_t length;
    uint8_t* digest;
};

struct WrapRequest {
    sl_si91x_wrap_config_t* config;
    uint8_t* output;
};

struct TrngRequest {
    uint8_t* output;
    uint16_t length;
};

struct FlashRequest {
    uint32_t address;
    uint16_t length;
    uint8_t mode; // FlashRead: unused
    const uint8_t* data;
    uint8_t* output;
};

// The wrapping key's and the common flash's files, checked as their first
// use would (a missing flash is created erased); a bad one stops as there.
void check_files();

// Counted on the calling side, before the SDK knows whether the NWP is up.
void count(NwpSimCryptoCall call);

// Command bodies (nwp_model::FamilyFn).
sl_status_t aes(void* request);
sl_status_t ecdsa(void* request);
sl_status_t hmac(void* request);
sl_status_t sha(void* request);
sl_status_t wrap(void* request);
sl_status_t trng_entropy(void* request);
sl_status_t trng_program_key(void* request);
sl_status_t trng_random(void* request);
sl_status_t flash_read(void* request);
sl_status_t flash_write(void* request);

// How long each command takes on the NWP.
uint64_t latency_ns(NwpSimCryptoCall call, uint32_t bytes);

} // namespace crypto_model
