#include "backup_server_stubs.h"

#include "system/crypto_backup_server/crypto_backup_server.h"

#include "mivo_hal_crypto_storage.h"
#include "mivo_hal_nwp.h"
#include "services/intercom/intercom.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"

#include "sl_si91x_crypto.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <span>

namespace {

backup_stubs::State& s() {
    return backup_stubs::state();
}

struct Worker {
    MivoThreadCallback callback;
    void* context;
};

} // namespace

[[noreturn]] void __mivo_crash_implementation(uintptr_t) { abort(); }
// Each line is formatted into 256 bytes, so longer lines are cut. A newline is appended so tests
// can search State::log line by line.
void mivo_log_print_format(MivoLogLevel, const char*, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    s().log += line;
    s().log += "\n";
}
// A zero size is raised to one, so malloc is never asked for zero bytes.
void* mivo_malloc(size_t size) { return malloc(size ? size : 1); }
void* mivo_calloc(size_t count, size_t size) { return calloc(count ? count : 1, size ? size : 1); }
void mivo_free(void* ptr) { free(ptr); }
void mivo_delay_ms(uint32_t) {}
void* mivo_record_open(const char*) { return &s(); }

// Every semaphore is the shared State, whose `semaphore` field is 1 when free and 0 when taken.
MivoSemaphore* mivo_semaphore_alloc(uint32_t, uint32_t) { return reinterpret_cast<MivoSemaphore*>(&s()); }
// Acquire never waits: it only takes a free semaphore and returns Ok.
MivoStatus mivo_semaphore_acquire(MivoSemaphore*, uint32_t) {
    if(s().semaphore != 1) abort(); // a second request while one is handled
    s().semaphore = 0;
    return MivoStatusOk;
}
MivoStatus mivo_semaphore_release(MivoSemaphore*) {
    s().semaphore = 1;
    return MivoStatusOk;
}

MivoThread* mivo_thread_alloc_ex(const char*, size_t, MivoThreadCallback callback, void* context) {
    // The Worker lives right after the MivoThread in the same calloc block, so `thread + 1`
    // addresses it and mivo_thread_free releases both.
    auto* thread = static_cast<MivoThread*>(calloc(1, sizeof(MivoThread) + sizeof(Worker)));
    auto* worker = reinterpret_cast<Worker*>(thread + 1);
    *worker = {callback, context};
    return thread;
}
void mivo_thread_set_state_callback(MivoThread* thread, MivoThreadStateCallback callback) {
    thread->state_callback = callback;
}
// The worker runs to its end at once, then reports Stopped, as the reaper would.
void mivo_thread_start(MivoThread* thread) {
    const Worker worker = *reinterpret_cast<Worker*>(thread + 1);
    worker.callback(worker.context);
    thread->state_callback(thread, MivoThreadStateStopped, thread->state_context);
}
void mivo_thread_free(MivoThread* thread) { free(thread); }

void mivo_hal_crypto_storage_lock() { s().locks++; }
void mivo_hal_crypto_storage_unlock() {
    // `locks` counts the current nesting; dropping below zero means an unlock without a lock,
    // which aborts.
    if(--s().locks < 0) abort();
}
bool mivo_hal_nwp_is_initialized() { return s().nwp_up; }
bool mivo_hal_nwp_init() {
    s().nwp_up = true;
    return true;
}
bool mivo_hal_nwp_deinit() {
    s().nwp_up = false;
    return true;
}

size_t intercom_tx(Intercom*, uint8_t channel, const void* data, size_t data_size, uint32_t) {
    s().tx_calls++;
    // Every reply must go out on the back-up channel as one whole CryptoBackupEvent, with address
    // 0 and a size no larger than kCryptoBackupDataSize.
    if(channel != IntercomChannelCryptoBackup || data_size != sizeof(CryptoBackupEvent)) abort();
    const auto* event = static_cast<const CryptoBackupEvent*>(data);
    if(event->address != 0 || event->data_size > kCryptoBackupDataSize) abort();
    for(size_t i = event->data_size; i < kCryptoBackupDataSize; i++) {
        if(event->data[i] != 0) abort(); // bytes past the size are zero in replies
    }
    // When tx_take is below the event size, the short count is returned and `replies` is not
    // incremented, modelling a link that took only part of the reply. The default SIZE_MAX takes
    // every reply whole.
    if(s().tx_take < data_size) return s().tx_take;
    s().replies++;
    return data_size;
}
void intercom_set_rx_callback(Intercom*, uint8_t channel, IntercomRxCallback callback, void* context) {
    if(channel != IntercomChannelCryptoBackup) abort();
    // Kept so that deliver can call the server's receive callback directly.
    s().callback = callback;
    s().context = context;
}

extern "C" {

sl_status_t sl_si91x_command_to_read_common_flash(uint32_t address, uint16_t length, uint8_t* out) {
    // A read must stay inside the 0x5000-byte store and ask for at most 1024 bytes; every byte it
    // returns is 0xA5.
    if(address >= 0x5000 || length > 0x5000 - address || length > 1024) abort();
    memset(out, 0xA5, length);
    s().reads++;
    return SL_STATUS_OK;
}

sl_status_t sl_si91x_command_to_write_common_flash(uint32_t address, const uint8_t* data, uint16_t length, uint8_t mode) {
    if(mode == SL_SI91X_COMMON_FLASH_ERASE) {
        // An erase must start at 0, cover the whole 0x5000 bytes and pass no data.
        if(address != 0 || length != 0x5000 || data) abort();
        return SL_STATUS_OK;
    }
    // A write must be non-empty, fit one data block and lie within the store, including its end.
    if(length == 0 || length > kCryptoBackupDataSize || address >= 0x5000 || length > 0x5000 - address) abort();
    // Only bytes that arrived, taken from the request's data.
    if(s().payload_size < kCryptoBackupHeaderSize + length) abort();
    // The written bytes are compared with the data that follows the request's header, from its
    // start. For example, a 100-byte write needs a payload of at least kCryptoBackupHeaderSize +
    // 100 bytes whose data matches.
    if(memcmp(data, s().payload + kCryptoBackupHeaderSize, length) != 0) abort();
    return SL_STATUS_OK;
}

} // extern "C"


namespace backup_stubs {

State& state() {
    // A function-local static, built on first use, so every stub and test shares one State.
    static State instance;
    return instance;
}

void deliver(const uint8_t* data, size_t size) {
    static bool started = false;
    // The server is started only once per process, so its registered callback stays in State
    // across tests.
    if(!started) {
        crypto_backup_server_init();
        started = true;
    }
    // The payload is recorded before the callback, so the flash-write stub can check written bytes
    // against what arrived.
    state().payload = data;
    state().payload_size = size;
    state().callback(data, size, state().context);
}

} // namespace backup_stubs
