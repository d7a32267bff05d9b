// The SDK's crypto, random-generator and common-flash calls: each one is a
// single NWP command through the command engine, its request on the
// caller's stack for the time the caller waits.
#include "crypto_model.h"
#include "nwp_sdk.h"

#include <psa/crypto.h>

#include <algorithm>

namespace {

using crypto_model::latency_ns;

// Counts the call even if the SDK is down, then issues it with a latency scaled by the byte count.
// The request can sit on the caller's stack because nwp_sdk_command blocks until the NWP answers.
template <typename Request>
sl_status_t issue(NwpSimCryptoCall call, nwp_model::FamilyFn fn, Request& request, uint32_t bytes) {
    crypto_model::count(call);
    return nwp_sdk_command(fn, &request, latency_ns(call, bytes));
}

} // namespace

extern "C" {

sl_status_t sl_si91x_aes(const sl_si91x_aes_config_t* config, uint8_t* output) {
    if(!config || !output) return SL_STATUS_NULL_POINTER;
    crypto_model::AesRequest request{config, output};
    return issue(NwpSimCryptoCall::Aes, &crypto_model::aes, request, config->msg_length);
}

sl_status_t sl_si91x_ecdsa(sl_si91x_ecdsa_config_t* config, uint8_t* output) {
    if(!config || !output) return SL_STATUS_NULL_POINTER;
    crypto_model::EcdsaRequest request{config, output};
    return issue(NwpSimCryptoCall::Ecdsa, &crypto_model::ecdsa, request, config->msg_length);
}

sl_status_t sl_si91x_hmac(const sl_si91x_hmac_config_t* config, uint8_t* output) {
    if(!config || !output) return SL_STATUS_NULL_POINTER;
    crypto_model::HmacRequest request{config, output};
    return issue(NwpSimCryptoCall::Hmac, &crypto_model::hmac, request, config->msg_length);
}

sl_status_t sl_si91x_sha(uint8_t sha_mode, const uint8_t* msg, uint16_t msg_length, uint8_t* digest) {
    // Only the digest pointer is checked here; msg is passed through as given.
    if(!digest) return SL_STATUS_NULL_POINTER;
    crypto_model::ShaRequest request{sha_mode, msg, msg_length, digest};
    return issue(NwpSimCryptoCall::Sha, &crypto_model::sha, request, msg_length);
}

sl_status_t sl_si91x_wrap(sl_si91x_wrap_config_t* config, uint8_t* output) {
    if(!config || !output) return SL_STATUS_NULL_POINTER;
    crypto_model::WrapRequest request{config, output};
    return issue(NwpSimCryptoCall::Wrap, &crypto_model::wrap, request, config->key_size);
}

sl_status_t sl_si91x_trng_entropy(void) {
    // The entropy call takes no request, so an unused int goes as the context.
    int unused = 0;
    return issue(NwpSimCryptoCall::TrngEntropy, &crypto_model::trng_entropy, unused, 0);
}

sl_status_t sl_si91x_trng_program_key(uint32_t* trng_key, uint16_t key_length) {
    if(!trng_key) return SL_STATUS_NULL_POINTER;
    if(key_length != 4) return SL_STATUS_INVALID_PARAMETER;
    int unused = 0;
    // The latency is figured on 16 bytes, the four 32-bit words that key_length must be.
    return issue(NwpSimCryptoCall::TrngProgramKey, &crypto_model::trng_program_key, unused, 16);
}

sl_status_t sl_si91x_trng_get_random_num(uint8_t* random_number, uint16_t length) {
    if(!random_number) return SL_STATUS_NULL_POINTER;
    crypto_model::TrngRequest request{random_number, length};
    return issue(NwpSimCryptoCall::TrngRandom, &crypto_model::trng_random, request, length);
}

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, uint16_t length, uint8_t* output_buffer) {
    if(!output_buffer) return SL_STATUS_NULL_POINTER;
    // A read carries mode 0 and no input, only the output buffer.
    crypto_model::FlashRequest request{address, length, 0, nullptr, output_buffer};
    return issue(NwpSimCryptoCall::FlashRead, &crypto_model::flash_read, request, length);
}

sl_status_t sl_si91x_command_to_write_common_flash(
    uint32_t address, const uint8_t* data, uint16_t length, uint8_t flash_mode) {
    // An erase needs no data, so a null pointer is accepted then. Erase and write are counted
    // apart but go through the same model function.
    const bool erase = flash_mode == SL_SI91X_COMMON_FLASH_ERASE;
    if(!erase && !data) return SL_STATUS_NULL_POINTER;
    crypto_model::FlashRequest request{address, length, flash_mode, data, nullptr};
    return issue(erase ? NwpSimCryptoCall::FlashErase : NwpSimCryptoCall::FlashWrite, &crypto_model::flash_write,
                 request, length);
}

} // extern "C"

// The SDK's random source for PSA Crypto: the NWP's generator, drawn in
// pieces of what one request carries; a duplicate draw (0xB62) is retried.
extern "C" psa_status_t mbedtls_psa_external_get_random(
    mbedtls_psa_external_random_context_t* context, uint8_t* output, size_t output_size, size_t* output_length) {
    (void)context;
    // Each piece gets up to 10 tries while the NWP reports a duplicate draw.
    constexpr uint32_t kAttempts = 10;
    size_t done = 0;
    while(done < output_size) {
        // Pieces are at most kNwpSimFlashMaxTransfer bytes. With that limit L, 2L+5 bytes go as L,
        // L and 5, and a zero-size request skips the loop and returns success with length 0.
        const auto piece = static_cast<uint16_t>(std::min(output_size - done, kNwpSimFlashMaxTransfer));
        sl_status_t status = SL_STATUS_TRNG_DUPLICATE;
        for(uint32_t attempt = 0; attempt < kAttempts && status == SL_STATUS_TRNG_DUPLICATE; attempt++) {
            status = sl_si91x_trng_get_random_num(output + done, piece);
        }
        // Any other failure, or 10 duplicates in a row, ends the fill, and output_length reports
        // only the bytes already filled.
        if(status != SL_STATUS_OK) {
            *output_length = done;
            return PSA_ERROR_INSUFFICIENT_ENTROPY;
        }
        done += piece;
    }
    *output_length = done;
    return PSA_SUCCESS;
}
