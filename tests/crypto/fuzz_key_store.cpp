// Fuzz target: the key store's scans, reads, walks and an append over an
// arbitrary common-flash image. The flash calls land on the image with
// their bounds checked; a read or write outside the store, a write outside
// the partition being written, or any stop of the system is a finding.
#include "mivo_hal_crypto.h"
#include "mivo_hal_crypto_storage.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"

#include <psa/crypto.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kStoreSize = 0x5000;
std::vector<uint8_t> g_flash;
uint32_t g_write_first = 0, g_write_last = 0; // the partition a write may touch

} // namespace

// The store reaches the crash report only on misuse, which this target avoids.
[[noreturn]] void __mivo_crash_implementation(uintptr_t) { abort(); }
void mivo_log_print_format(MivoLogLevel, const char*, const char*, ...) {}
void* mivo_malloc(size_t size) { return malloc(size ? size : 1); }
void* mivo_calloc(size_t count, size_t size) { return calloc(count ? count : 1, size ? size : 1); }
void mivo_free(void* ptr) { free(ptr); }
MivoMutex* mivo_mutex_alloc(MivoMutexType) { return reinterpret_cast<MivoMutex*>(&g_flash); }
void mivo_mutex_free(MivoMutex*) {}
MivoStatus mivo_mutex_acquire(MivoMutex*, uint32_t) { return MivoStatusOk; }
MivoStatus mivo_mutex_release(MivoMutex*) { return MivoStatusOk; }
int32_t mivo_kernel_lock() { return 0; }
int32_t mivo_kernel_restore_lock(int32_t) { return 0; }

sl_status_t mivo_hal_crypto_wrap_key_request(size_t key_size, const uint8_t* key, bool, MivoHalCryptoHmacShaMode,
    uint8_t* wrapped_key, size_t* wrapped_key_size) {
    const size_t padded = (key_size + 15) / 16 * 16;
    memset(wrapped_key, 0x5A, padded);
    memcpy(wrapped_key, key, key_size);
    *wrapped_key_size = key_size;
    return SL_STATUS_OK;
}

extern "C" {

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, uint16_t length, uint8_t* out) {
    if(length == 0 || length > 1024 || address >= kStoreSize || length > kStoreSize - address) abort();
    memcpy(out, g_flash.data() + address, length);
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data, uint16_t length, uint8_t mode) {
    if(mode != SL_SI91X_COMMON_FLASH_WRITE || length == 0 || length > 1024) abort();
    if(address < g_write_first || address + length - 1 > g_write_last) abort();
    for(uint16_t i = 0; i < length; i++) g_flash[address + i] &= data[i];
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_trng_entropy(void) { return SL_STATUS_OK; }
sl_status_t sl_si91x_trng_program_key(uint32_t*, uint16_t) { return SL_STATUS_OK; }
sl_status_t sl_si91x_trng_get_random_num(uint8_t* out, uint16_t length) {
    memset(out, 0x42, length);
    return SL_STATUS_OK;
}

psa_status_t mbedtls_psa_external_get_random(
    mbedtls_psa_external_random_context_t*, uint8_t* output, size_t size, size_t* length) {
    memset(output, 0x42, size);
    *length = size;
    return PSA_SUCCESS;
}

} // extern "C"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if(size < 8) return 0;
    const uint8_t control = data[0];
    uint32_t id;
    memcpy(&id, data + 1, 4);
    const auto type = static_cast<MivoHalCryptoKeyType>(data[5] % 18);
    const uint16_t write_size = static_cast<uint16_t>((data[6] | (data[7] << 8)) % 997);
    g_flash.assign(kStoreSize, 0xFF);
    memcpy(g_flash.data(), data + 8, std::min<size_t>(size - 8, kStoreSize));

    const auto partition = static_cast<MivoHalCryptoPartition>(control & 1);
    g_write_first = partition == MivoHalCryptoPartitionMain ? 0x0000 : 0x4000;
    g_write_last = partition == MivoHalCryptoPartitionMain ? 0x3FFF : 0x4FFF;
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(partition);

    // A walk ends, whatever the image holds.
    for(int steps = 0; steps < 2000; steps++) {
        if(mivo_hal_crypto_storage_get_next_key(key) != MivoHalCryptoStatusOk) break;
        if(key->header.size > key->length) abort();
        if(steps == 1999) abort();
    }
    mivo_hal_crypto_storage_free(key);

    key = mivo_hal_crypto_storage_alloc(partition);
    // A refused load may leave a foreign header; ASan sees any overrun.
    (void)mivo_hal_crypto_storage_read(key, type, id);
    mivo_hal_crypto_storage_free(key);

    if(control & 2) {
        key = mivo_hal_crypto_storage_alloc(partition);
        key->header.type = type;
        key->header.id = id;
        key->header.flags = (control & 4) ? MivoHalCryptoKeyFlagWrap : 0;
        // A wrapped key must fit the buffer once rounded up (misuse otherwise).
        key->header.size = (control & 4) ? write_size % 993 : write_size;
        memset(key->data, control, key->length);
        (void)mivo_hal_crypto_storage_write(key);
        mivo_hal_crypto_storage_free(key);
    }
    return 0;
}
