/*
 * Serves crypto-store backup requests that arrive on the intercom's crypto backup channel, one at
 * a time. The receive callback takes a one-count semaphore, copies the request into a zero-padded
 * buffer and starts a fresh worker thread for it. The thread's stopped-state callback frees the
 * thread and the buffer and only then releases the semaphore, so a new request blocks the
 * receiving side until the previous one is done. The worker dispatches on the command: a read
 * streams the whole NWP store block by block, a write puts one block into flash, and init, deinit
 * and wipe act on the NWP.
 */
#include "system/crypto_backup_server/crypto_backup_server.h"

#include "mivo_hal_crypto_storage.h"
#include "mivo_hal_nwp.h"
#include "services/intercom/intercom.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include "sl_si91x_crypto.h"

#include <cstring>

namespace {

constexpr const char* TAG = "CryptoBackupServer";
// Pause after each message of a read stream, the Ask included.
constexpr uint32_t kStreamGapMs = 10;
constexpr size_t kWorkerStack = 2048;

// The single server: init fills it and each callback gets it back as its context.
CryptoBackupServer crypto_backup_server;

// Holds the store still over a whole operation, so no store user writes
// between the blocks of a back-up.
struct StoreHold {
    StoreHold() { mivo_hal_crypto_storage_lock(); }
    ~StoreHold() { mivo_hal_crypto_storage_unlock(); }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
};

// Only cmd changes; the rest of the reply keeps what it held, which is zero for a fresh reply.
void reply_status(CryptoBackupEvent* reply, bool ok) {
    reply->cmd = ok ? CryptoBackupCmdAsk : CryptoBackupCmdNack;
}

bool nwp_ready() {
    if(mivo_hal_nwp_is_initialized()) return true;
    mivo_log_print_format(MivoLogLevelError, TAG, "NWP is not initialized");
    return false;
}

// Streams the whole store: an Ask, then 40 blocks in address order. A
// failed block read ends the stream without a further message.
void handle_read(CryptoBackupServer* server, CryptoBackupEvent* reply) {
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Get command received");
    if(!nwp_ready()) {
        reply_status(reply, false);
        crypto_backup_server_tx(server, reply);
        return;
    }
    // The hold lasts through the Ask, every block and every pause, and the destructor lets it go
    // on any return.
    StoreHold hold;
    reply_status(reply, true);
    // A failed send ends the stream and nothing more is tried.
    if(!crypto_backup_server_tx(server, reply)) return;
    mivo_delay_ms(kStreamGapMs);
    int32_t packets = 0;
    long bytes = 0;
    for(uint32_t address = 0; address < kCryptoBackupStoreSize; address += kCryptoBackupDataSize) {
        // Clearing the whole event each time keeps fields from the Ask or the previous block out
        // of this one.
        std::memset(reply, 0, sizeof(*reply));
        const sl_status_t status = sl_si91x_command_to_read_common_flash(address, kCryptoBackupDataSize, reply->data);
        if(status != SL_STATUS_OK) {
            mivo_log_print_format(
                MivoLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx", static_cast<unsigned long>(status));
            return;
        }
        reply->cmd = CryptoBackupCmdRead;
        reply->data_size = kCryptoBackupDataSize;
        if(!crypto_backup_server_tx(server, reply)) return;
        packets++;
        bytes += static_cast<long>(kCryptoBackupDataSize);
        mivo_log_print_format(MivoLogLevelTrace, TAG, "Transmitted %d packets, %ld  bytes", static_cast<int>(packets), bytes);
        mivo_delay_ms(kStreamGapMs);
    }
}

// Only whole, in-range writes reach the flash; an empty one is done at once.
bool write_request_valid(const CryptoBackupEvent* request, uint32_t received) {
    // The checks are ordered so no subtraction wraps: the worker already ensured received is at
    // least the header size, and address is checked against the store size before the store size
    // minus address is taken. Example: with address at the store size minus 10, a data_size of 20
    // is refused because 20 > 10; no address + size sum is ever formed.
    if(request->data_size > kCryptoBackupDataSize || request->data_size > received - kCryptoBackupHeaderSize ||
       request->address > kCryptoBackupStoreSize || request->data_size > kCryptoBackupStoreSize - request->address) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Write refused: %lu bytes at 0x%08lx, %lu received",
            static_cast<unsigned long>(request->data_size), static_cast<unsigned long>(request->address),
            static_cast<unsigned long>(received));
        return false;
    }
    return true;
}

// Only fills the reply; the worker sends it. An empty write still needs a ready NWP and a passing
// check, then gets Ask without touching flash.
void handle_write(const CryptoBackupEvent* request, uint32_t received, CryptoBackupEvent* reply) {
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Set command received");
    if(!nwp_ready() || !write_request_valid(request, received)) {
        reply_status(reply, false);
        return;
    }
    if(request->data_size == 0) {
        reply_status(reply, true);
        return;
    }
    // Taken only once the request has passed, and only around the flash write; the 16-bit cast
    // holds because data_size was bounded by kCryptoBackupDataSize.
    StoreHold hold;
    const sl_status_t status = sl_si91x_command_to_write_common_flash(request->address, request->data,
        static_cast<uint16_t>(request->data_size), SL_SI91X_COMMON_FLASH_WRITE);
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx", static_cast<unsigned long>(status));
    }
    reply_status(reply, status == SL_STATUS_OK);
}

// Erases the whole store from address 0 in one call, with no data buffer, under the store hold;
// Ask or Nack follows the erase status.
void handle_wipe(CryptoBackupEvent* reply) {
    mivo_log_print_format(MivoLogLevelDebug, TAG, "User Data Wipe command received");
    StoreHold hold;
    const sl_status_t status = sl_si91x_command_to_write_common_flash(
        0x0000, nullptr, static_cast<uint16_t>(kCryptoBackupStoreSize), SL_SI91X_COMMON_FLASH_ERASE);
    if(status == SL_STATUS_OK) {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Wiped NWP flash");
    } else {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to wipe NWP flash: 0x%08lx", static_cast<unsigned long>(status));
    }
    reply_status(reply, status == SL_STATUS_OK);
}

} // namespace

// The semaphore is allocated before the callback is registered, because the callback acquires it.
void crypto_backup_server_init() {
    CryptoBackupServer* server = &crypto_backup_server;
    mivo_log_print_format(MivoLogLevelInfo, TAG, "Server Init");
    server->access_semaphore = mivo_semaphore_alloc(1, 1);
    mivo_check(server->access_semaphore);
    server->buffer = nullptr;
    server->buffer_size = 0;
    server->intercom = static_cast<Intercom*>(mivo_record_open("intercom"));
    intercom_set_rx_callback(server->intercom, IntercomChannelCryptoBackup, crypto_backup_server_rx_callback, server);
}

// Blocks until the previous request's thread has stopped. buffer_size keeps the size that arrived,
// not the copied size: a request shorter than the header is kept with zeros after it so the worker
// can refuse it as short, and one longer than an event is cut to the event size.
void crypto_backup_server_rx_callback(const void* data, size_t data_size, void* context) {
    mivo_check(data);
    mivo_check(context);
    auto* server = static_cast<CryptoBackupServer*>(context);
    mivo_check(mivo_semaphore_acquire(server->access_semaphore, MivoWaitForever) == MivoStatusOk);
    // Always a whole event, zero past what arrived.
    server->buffer = static_cast<uint8_t*>(mivo_calloc(1, sizeof(CryptoBackupEvent)));
    mivo_check(server->buffer);
    std::memcpy(server->buffer, data, data_size < sizeof(CryptoBackupEvent) ? data_size : sizeof(CryptoBackupEvent));
    server->buffer_size = static_cast<uint32_t>(data_size);
    // The semaphore stays taken here; the thread's stopped-state callback releases it.
    crypto_backup_server_startup(server);
}

// One thread per request. The state context is the server, so the stop callback can free its
// buffer.
void crypto_backup_server_startup(void* context) {
    MivoThread* thread =
        mivo_thread_alloc_ex("CryptoBackup", kWorkerStack, crypto_backup_server_thread_callback, context);
    mivo_check(thread);
    mivo_thread_set_state_callback(thread, crypto_backup_server_thread_state_callback);
    thread->state_context = context;
    mivo_log_print_format(MivoLogLevelTrace, TAG, "Starting thread");
    mivo_thread_start(thread);
}

// Acts only on Stopped. The buffer is freed and its fields reset before the semaphore is released,
// so the next receive callback finds an empty server.
void crypto_backup_server_thread_state_callback(MivoThread* thread, MivoThreadState state, void* context) {
    mivo_assert(thread);
    if(state != MivoThreadStateStopped) return;
    auto* server = static_cast<CryptoBackupServer*>(context);
    mivo_thread_free(thread);
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Stop");
    mivo_free(server->buffer);
    server->buffer = nullptr;
    server->buffer_size = 0;
    mivo_check(mivo_semaphore_release(server->access_semaphore) == MivoStatusOk);
}

// Always sends the full event size whatever data_size holds, waiting without limit; true only if
// every byte went.
bool crypto_backup_server_tx(CryptoBackupServer* server, const CryptoBackupEvent* event) {
    mivo_check(server);
    mivo_check(event);
    const size_t sent =
        intercom_tx(server->intercom, IntercomChannelCryptoBackup, event, sizeof(*event), MivoWaitForever);
    if(sent == sizeof(*event)) return true;
    mivo_log_print_format(MivoLogLevelError, TAG, "Failed to send data");
    return false;
}

// The request stays in the server's buffer until the stop callback frees it; the reply is
// allocated separately and freed here.
int32_t crypto_backup_server_thread_callback(void* context) {
    mivo_assert(context);
    auto* server = static_cast<CryptoBackupServer*>(context);
    mivo_assert(server->buffer);
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Start");
    const auto* request = reinterpret_cast<const CryptoBackupEvent*>(server->buffer);
    auto* reply = static_cast<CryptoBackupEvent*>(mivo_calloc(1, sizeof(CryptoBackupEvent)));
    mivo_check(reply);

    // A request shorter than the header gets Nack without its cmd being looked at.
    if(server->buffer_size < kCryptoBackupHeaderSize) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Request too short: %lu bytes",
            static_cast<unsigned long>(server->buffer_size));
        reply_status(reply, false);
        crypto_backup_server_tx(server, reply);
    } else {
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Cmd: %d", static_cast<int>(request->cmd));
        switch(request->cmd) {
        case CryptoBackupCmdRead:
            // Read sends its own messages; every other command sends the reply after its handler
            // returns.
            handle_read(server, reply);
            break;
        case CryptoBackupCmdWrite:
            handle_write(request, server->buffer_size, reply);
            crypto_backup_server_tx(server, reply);
            break;
        case CryptoBackupCmdNwpInit:
            mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP Init command received");
            {
                // The reply follows whether mivo_hal_nwp_init succeeded.
                const bool held = mivo_hal_nwp_init();
                if(!held) mivo_log_print_format(MivoLogLevelError, TAG, "NWP is not initialized");
                reply_status(reply, held);
            }
            crypto_backup_server_tx(server, reply);
            break;
        case CryptoBackupCmdNwpDeinit:
            mivo_log_print_format(MivoLogLevelDebug, TAG, "NWP Deinit command received");
            // Deinit returns no status, so it is always answered with Ask.
            mivo_hal_nwp_deinit();
            reply_status(reply, true);
            crypto_backup_server_tx(server, reply);
            break;
        case CryptoBackupCmdUserDataWipe:
            handle_wipe(reply);
            crypto_backup_server_tx(server, reply);
            break;
        default:
            mivo_log_print_format(MivoLogLevelError, TAG, "Unknown command: %d", static_cast<int>(request->cmd));
            // An unknown command gets Error rather than Nack.
            reply->cmd = CryptoBackupCmdError;
            crypto_backup_server_tx(server, reply);
            break;
        }
    }
    mivo_free(reply);
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Stopping thread");
    return 0;
}
