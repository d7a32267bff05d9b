// Stop-gap implementations of the base, on the core runtime.
#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/logging/CHIPLogging.h>

#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"

#include <mbedtls/sha256.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace chip {

namespace Platform {
// A zero size is raised to one, so a zero-byte request reaches mivo_malloc as a one-byte request.
void* MemoryAlloc(size_t size) { return mivo_malloc(size == 0 ? 1 : size); }
// Each zero count or size is raised to one in the same way, so at least one byte is requested.
void* MemoryCalloc(size_t num, size_t size) { return mivo_calloc(num == 0 ? 1 : num, size == 0 ? 1 : size); }
void MemoryFree(void* p) {
    // A null pointer is skipped, so freeing null does nothing.
    if(p) mivo_free(p);
}
} // namespace Platform

namespace Logging {
void Log(uint8_t module, uint8_t category, const char* msg, ...) {
    char text[256];
    va_list v;
    va_start(v, msg);
    // Messages longer than 255 characters are cut off by vsnprintf, which always leaves the buffer
    // terminated.
    vsnprintf(text, sizeof(text), msg, v);
    va_end(v);
    // Only Crypto, Zcl and DeviceLayer get a short tag. AppServer, NotSpecified and any other
    // value are printed as "-".
    const char* name = module == kLogModule_Crypto ? "CR" : module == kLogModule_Zcl ? "ZCL" : module == kLogModule_DeviceLayer ? "DL" : "-";
    // Error maps to error, Progress to info, and every other category, including Detail and None,
    // to debug.
    const MivoLogLevel level = category == kLogCategory_Error ? MivoLogLevelError
                               : category == kLogCategory_Progress ? MivoLogLevelInfo
                                                                  : MivoLogLevelDebug;
    mivo_log_print_format(level, "Matter", "\b[%s] %s", name, text);
}
} // namespace Logging

namespace Crypto {
namespace {
// Atomic, so a source set on one thread is seen whole by another. It stays null until
// SetRandomSource is called.
std::atomic<RandomSource> g_source{nullptr};
}
void SetRandomSource(RandomSource source) { g_source.store(source); }
RandomSource GetRandomSource() { return g_source.load(); }
CHIP_ERROR Hash_SHA256(const uint8_t* data, size_t data_length, uint8_t* out_buffer) {
    // Null pointers are rejected even when data_length is zero.
    if(data == nullptr || out_buffer == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // The final 0 selects SHA-256 rather than SHA-224. Any nonzero mbedtls result becomes
    // CHIP_ERROR_INTERNAL.
    return mbedtls_sha256(data, data_length, out_buffer, 0) == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INTERNAL;
}
} // namespace Crypto

} // namespace chip
