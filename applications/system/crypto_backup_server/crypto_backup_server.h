#pragma once
// The key store's back-up server on link channel 6: the main processor backs
// up, restores and wipes the NWP common flash of both partitions as raw
// bytes, and takes or drops an NWP hold for it. One request at a time, each
// handled by a short-lived worker thread.

#include "mivo/core/thread.h"

#include <cstddef>
#include <cstdint>

struct Intercom;
struct MivoSemaphore;

enum CryptoBackupCmd : uint32_t {
    CryptoBackupCmdRead = 0,        // back up the store; also each data reply
    CryptoBackupCmdWrite = 1,       // write bytes into the store
    CryptoBackupCmdNwpInit = 2,     // take an NWP hold
    CryptoBackupCmdNwpDeinit = 3,   // drop an NWP hold
    CryptoBackupCmdUserDataWipe = 4, // erase the whole store
    CryptoBackupCmdAsk = 5,         // reply: accepted / done
    CryptoBackupCmdNack = 6,        // reply: refused / failed
    CryptoBackupCmdMax = 7,
    CryptoBackupCmdError = 0xFFFFFFFF, // reply: unknown command
};

constexpr size_t kCryptoBackupDataSize = 512;
constexpr size_t kCryptoBackupHeaderSize = 12;
constexpr uint32_t kCryptoBackupStoreSize = 0x5000;

// The same layout both ways, little-endian.
struct CryptoBackupEvent {
    CryptoBackupCmd cmd;
    uint32_t address;   // requests; 0 in every reply
    uint32_t data_size; // valid bytes in `data`
    uint8_t data[kCryptoBackupDataSize];
};
static_assert(sizeof(CryptoBackupEvent) == 524, "a back-up message is 524 bytes");
static_assert(offsetof(CryptoBackupEvent, data) == kCryptoBackupHeaderSize);

struct CryptoBackupServer {
    Intercom* intercom;
    MivoSemaphore* access_semaphore; // free when no request is being handled
    uint32_t buffer_size;            // bytes received
    uint8_t* buffer;                 // the request being handled: a zeroed 524-byte event
};

// Start hook: opens the link and installs the channel's receive callback.
void crypto_backup_server_init();

void crypto_backup_server_rx_callback(const void* data, size_t data_size, void* context);
void crypto_backup_server_startup(void* context);
void crypto_backup_server_thread_state_callback(MivoThread* thread, MivoThreadState state, void* context);
int32_t crypto_backup_server_thread_callback(void* context);
// False (logged) when the link did not take the whole message.
bool crypto_backup_server_tx(CryptoBackupServer* server, const CryptoBackupEvent* event);
