/*
 * Stores keys as records packed one after another in a partition of the NWP common flash. Each
 * record is a header followed by header.size data bytes, and the first erased header ends the
 * list. A write scans for a duplicate type and id and for the end of the list, optionally wraps
 * the key in place, checks that the target bytes are erased, writes header then data, and reads
 * the record back to compare. Reads and iteration walk the same chain. Public keys and CSRs are
 * derived through PSA and mbedTLS and stored as new records. Reads, writes, iteration, the gen
 * functions and random generation share one recursive mutex, created on first use.
 */
#include "mivo_hal_crypto_storage.h"

#include "mivo_hal_crypto.h"
#include "mivo_hal_crypto_config.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mutex.h"
#include "toolbox/crc32_calc.h"

#include "sl_si91x_crypto.h"

#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/x509_csr.h>
#include <psa/crypto.h>

#include <cstring>

namespace {

constexpr const char* TAG = "MivoHalCryptoStorage";
// A record's data follows its header directly, so the next record starts kHeaderSize + size bytes
// later.
constexpr uint32_t kHeaderSize = sizeof(MivoHalCryptoKeyHeader);
// An erased header reads as all ones, so free space has this value in its magic field.
constexpr uint32_t kErasedMagic = 0xFFFFFFFF;
constexpr size_t kCrcHeaderBytes = 24;
constexpr size_t kMaxRandom = 1024;
// TRNG reads are retried up to this many times while the engine reports a duplicate.
constexpr uint32_t kRandomAttempts = 10;
// This is the room the CSR writer gets. A result must also fit kMivoHalCryptoKeyDataSize to be
// stored.
constexpr size_t kCsrBufferSize = 2048;
// The padded (HMAC) wrap may report more than the key rounded up; the NWP
// never writes more than one transfer.
constexpr size_t kHmacWrapRoom = 1024;
constexpr uint16_t kPub224Size = 57;
constexpr uint16_t kPub256Size = 65;

struct Bounds {
    uint32_t first;
    uint32_t last;
};

// Returns the inclusive address range of a partition; for example, Main is 0x0000 to 0x3FFF. Any
// other partition is logged and crashes.
Bounds partition_bounds(MivoHalCryptoPartition partition) {
    switch(partition) {
    case MivoHalCryptoPartitionMain: return {0x0000, 0x3FFF};
    case MivoHalCryptoPartitionUser: return {0x4000, 0x4FFF};
    default: break;
    }
    mivo_log_print_format(MivoLogLevelError, TAG, "Unsupported partition for key storage: %d", partition);
    mivo_crash();
}

// ---------------------------------------------------------------------------
// The store lock: created once even when two threads make their first call
// together (the loser frees its own).

MivoMutex* g_store_mutex = nullptr;

// The fast path reads the pointer without locking. Otherwise a mutex is allocated outside the
// kernel lock, installed under it only if the pointer is still unset, and freed if another thread
// installed one first.
MivoMutex* store_mutex() {
    MivoMutex* existing = g_store_mutex;
    if(existing) return existing;
    MivoMutex* fresh = mivo_mutex_alloc(MivoMutexTypeRecursive);
    mivo_check(fresh);
    const int32_t lock = mivo_kernel_lock();
    mivo_check(lock >= 0);
    if(!g_store_mutex) g_store_mutex = fresh;
    MivoMutex* winner = g_store_mutex;
    mivo_check(mivo_kernel_restore_lock(lock) >= 0);
    if(winner != fresh) mivo_mutex_free(fresh);
    return winner;
}

// RAII guard around the public lock and unlock pair, so every early return in a locked function
// still releases the mutex.
struct StoreLock {
    StoreLock() { mivo_hal_crypto_storage_lock(); }
    ~StoreLock() { mivo_hal_crypto_storage_unlock(); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
};

// ---------------------------------------------------------------------------
// Flash access

MivoHalCryptoStatus flash_read(uint32_t address, void* out, size_t size) {
    // Sizes are narrowed to 16 bits for the SDK call.
    const sl_status_t status =
        sl_si91x_command_to_read_common_flash(address, static_cast<uint16_t>(size), static_cast<uint8_t*>(out));
    if(status == SL_STATUS_OK) return MivoHalCryptoStatusOk;
    mivo_log_print_format(
        MivoLogLevelError, TAG, "Failed to read from NWP flash: 0x%08lx\r\n", static_cast<unsigned long>(status));
    return MivoHalCryptoStatusFail;
}

MivoHalCryptoStatus flash_write(uint32_t address, const void* data, size_t size) {
    const sl_status_t status = sl_si91x_command_to_write_common_flash(
        address, static_cast<const uint8_t*>(data), static_cast<uint16_t>(size), SL_SI91X_COMMON_FLASH_WRITE);
    if(status == SL_STATUS_OK) return MivoHalCryptoStatusOk;
    mivo_log_print_format(
        MivoLogLevelError, TAG, "Failed to write to NWP flash: 0x%08lx\r\n", static_cast<unsigned long>(status));
    return MivoHalCryptoStatusFail;
}

// The CRC covers kCrcHeaderBytes of the header, then all kMivoHalCryptoKeyDataSize data bytes
// rather than just header.size. This is why the unused tail must be zero on both write and read.
uint32_t record_crc(const MivoHalCryptoKeyHeader& header, const uint8_t* data) {
    const uint32_t crc = crc32_calc_buffer(0, &header, kCrcHeaderBytes);
    return crc32_calc_buffer(crc, data, kMivoHalCryptoKeyDataSize);
}

// Loads the record at `address` into the object: its header (`known`, when
// the caller already read it), then `size` data bytes; the rest of the
// buffer is zero, as the CRC counts it. A size the buffer cannot hold is
// refused without reading past it.
MivoHalCryptoStatus load_at(MivoHalCryptoKey* key, uint32_t address, const MivoHalCryptoKeyHeader* known) {
    // Callers that already read the header, such as scan visitors and get_next_key, pass it in to
    // avoid a second flash read.
    if(known) {
        key->header = *known;
    } else if(MivoHalCryptoStatus status = flash_read(address, &key->header, kHeaderSize)) {
        return status;
    }
    if(key->header.size > key->length) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Key at 0x%08lx is larger than a record: %u",
            static_cast<unsigned long>(address), static_cast<unsigned>(key->header.size));
        return MivoHalCryptoStatusFail;
    }
    std::memset(key->data, 0, key->length);
    if(key->header.size == 0) return MivoHalCryptoStatusOk;
    return flash_read(address + kHeaderSize, key->data, key->header.size);
}

// ---------------------------------------------------------------------------
// Scan of a partition's records

enum class ScanEnd : uint8_t {
    End,     // the end of the records, at `address`
    NoRoom,  // no header fits any more
    Fail,    // a read failed or the area is not a key store
    Decided, // the visitor stopped the scan at `address`
};

struct ScanResult {
    ScanEnd end;
    uint32_t address;
};

// `visit` sees each record's header with its address and returns true to
// stop there. Records too large for a buffer are stepped over by their size.
template <typename Visit> ScanResult scan(MivoHalCryptoPartition partition, Visit&& visit) {
    // Walks from the partition's first address. Each step reads one header and classifies it with
    // mivo_hal_crypto_storage_slot.
    const Bounds bounds = partition_bounds(partition);
    uint32_t address = bounds.first;
    for(;;) {
        // A header that would pass the last address means no further record can start here.
        if(address + kHeaderSize > bounds.last) return {ScanEnd::NoRoom, address};
        MivoHalCryptoKeyHeader header;
        if(flash_read(address, &header, kHeaderSize) != MivoHalCryptoStatusOk) return {ScanEnd::Fail, address};
        switch(mivo_hal_crypto_storage_slot(header)) {
        case MivoHalCryptoSlot::Record:
            if(visit(header, address)) return {ScanEnd::Decided, address};
            // A record is stepped over by its stored size; whether its data is loaded is left to
            // the visitor.
            address += kHeaderSize + header.size;
            continue;
        // A torn header can be a partly programmed magic or a size of 0xFF00 or more. Its size
        // cannot be trusted, so only one header length is skipped.
        case MivoHalCryptoSlot::Torn: address += kHeaderSize; continue;
        case MivoHalCryptoSlot::Erased:
            // Erased space is the end of the list. If a header placed there would reach the last
            // address, the partition counts as full instead.
            if(address + kHeaderSize >= bounds.last) return {ScanEnd::NoRoom, address};
            return {ScanEnd::End, address};
        case MivoHalCryptoSlot::Foreign: break;
        }
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Corrupt key store at 0x%08lx", static_cast<unsigned long>(address));
        return {ScanEnd::Fail, address};
    }
}

// Rounds up to the 16-byte AES block: 28 becomes 32 and 32 stays 32.
size_t round16(size_t n) {
    return (n + 15) / 16 * 16;
}

// The HMAC key types must be contiguous from HmacSha1 to HmacSha512 and in the same order as the
// HMAC SHA modes, because wrap_in_place subtracts HmacSha1 to get the mode.
bool is_hmac(MivoHalCryptoKeyType type) {
    return type >= MivoHalCryptoKeyTypeHmacSha1 && type <= MivoHalCryptoKeyTypeHmacSha512;
}

// Wraps the object's key in place; Fail when the NWP refuses it or reports
// a size the record cannot hold. Nothing has been written then.
MivoHalCryptoStatus wrap_in_place(MivoHalCryptoKey* key) {
    // A non-HMAC wrap keeps the block-rounded length. For example, a 28-byte P-224 key is stored
    // as 32 wrapped bytes and its header size becomes 32.
    const size_t n = round16(key->header.size);
    mivo_check(n <= key->length);
    const bool hmac = is_hmac(key->header.type);
    const size_t room = hmac ? kHmacWrapRoom : n;
    auto* temporary = static_cast<uint8_t*>(mivo_calloc(1, room));
    mivo_check(temporary);
    size_t reported = 0;
    const sl_status_t status = mivo_hal_crypto_wrap_key_request(key->header.size, key->data, hmac,
        static_cast<MivoHalCryptoHmacShaMode>(hmac ? key->header.type - MivoHalCryptoKeyTypeHmacSha1 : 0), temporary,
        &reported);
    MivoHalCryptoStatus result = MivoHalCryptoStatusOk;
    if(status != SL_STATUS_OK) {
        result = MivoHalCryptoStatusFail;
    } else if(hmac ? reported > key->length : reported != key->header.size) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Wrapped key size refused: %lu", static_cast<unsigned long>(reported));
        result = MivoHalCryptoStatusFail;
    } else {
        const size_t size = hmac ? reported : n;
        std::memcpy(key->data, temporary, size);
        key->header.size = static_cast<uint16_t>(size);
    }
    // The temporary holds wrapped bytes, so it is wiped on every outcome.
    mbedtls_platform_zeroize(temporary, room);
    mivo_free(temporary);
    return result;
}

// The caller holds the store lock. The key object is changed here: wrapping replaces its data and
// size, the tail is zeroed and crc32 is filled in. key->address is set to the target address once
// the bytes have been written, even when the read-back fails.
MivoHalCryptoStatus write_locked(MivoHalCryptoKey* key) {
    mivo_check(key);
    mivo_check(key->header.size <= key->length);
    mivo_check(key->header.magic_number == kMivoHalCryptoKeyMagic);
    const Bounds bounds = partition_bounds(key->partition);

    // The visitor stops at the first record with the same type and id. Otherwise the scan runs to
    // the end of the list, and that address is where the new record goes.
    const ScanResult found = scan(key->partition, [key](const MivoHalCryptoKeyHeader& h, uint32_t) {
        return h.type == key->header.type && h.id == key->header.id;
    });
    switch(found.end) {
    case ScanEnd::Decided:
        mivo_log_print_format(MivoLogLevelError, TAG, "Key with type %d and id 0x%08lx already exists",
            static_cast<int>(key->header.type), static_cast<unsigned long>(key->header.id));
        return MivoHalCryptoStatusDuplicate;
    case ScanEnd::NoRoom:
        mivo_log_print_format(MivoLogLevelError, TAG, "No free space for key storage");
        return MivoHalCryptoStatusStorageFull;
    case ScanEnd::Fail:
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to find a clean place for key storage: %d", MivoHalCryptoStatusFail);
        return MivoHalCryptoStatusFail;
    case ScanEnd::End: break;
    }
    const uint32_t address = found.address;

    if(key->header.flags & MivoHalCryptoKeyFlagWrap) {
        if(MivoHalCryptoStatus status = wrap_in_place(key)) return status;
    }
    // What lies past the record counts as zero in the CRC and the read-back.
    std::memset(key->data + key->header.size, 0, key->length - key->header.size);

    // The bound is checked only after wrapping, because wrapping can grow the size, for example
    // from 28 to 32 bytes.
    const uint32_t slot = kHeaderSize + key->header.size;
    if(address + slot > bounds.last) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Key exceeds storage limits");
        mivo_log_print_format(MivoLogLevelError, TAG, "No free space for key storage");
        return MivoHalCryptoStatusStorageFull;
    }
    {
        // The whole target slot is read and must be 0xFF throughout, so a write never lands on
        // bytes that were programmed earlier.
        auto* probe = static_cast<uint8_t*>(mivo_malloc(slot));
        mivo_check(probe);
        MivoHalCryptoStatus status = flash_read(address, probe, slot);
        for(uint32_t i = 0; status == MivoHalCryptoStatusOk && i < slot; i++) {
            if(probe[i] != 0xFF) status = MivoHalCryptoStatusFail;
        }
        mivo_free(probe);
        if(status != MivoHalCryptoStatusOk) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Failed to find a clean place for key storage: %d", status);
            return MivoHalCryptoStatusFail;
        }
    }

    // crc32 is zeroed before the CRC is computed, so the field's old value never feeds into the
    // CRC.
    key->header.crc32 = 0;
    key->header.crc32 = record_crc(key->header, key->data);
    if(MivoHalCryptoStatus status = flash_write(address, &key->header, kHeaderSize)) return status;
    if(key->header.size != 0) {
        if(MivoHalCryptoStatus status = flash_write(address + kHeaderSize, key->data, key->header.size)) return status;
    }

    MivoHalCryptoStatus result = MivoHalCryptoStatusOk;
    // A fresh object is used so the comparison checks what is in flash, not the caller's buffer.
    // Both data buffers are compared in full, including the zeroed tail.
    MivoHalCryptoKey* check = mivo_hal_crypto_storage_alloc(key->partition);
    if(load_at(check, address, nullptr) != MivoHalCryptoStatusOk) {
        result = MivoHalCryptoStatusFail;
    } else if(std::memcmp(&check->header, &key->header, kHeaderSize) != 0 ||
              std::memcmp(check->data, key->data, key->length) != 0) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Failed to write key\r\n");
        result = MivoHalCryptoStatusFailWrite;
    }
    mivo_hal_crypto_storage_free(check);
    key->address = address;
    return result;
}

// The key pair of a plain ECDSA private key, imported into PSA.
struct ImportedKey {
    // Zero means nothing was imported. The destructor destroys a nonzero id on every exit path of
    // its owner.
    psa_key_id_t id = 0;
    ~ImportedKey() {
        if(id == 0) return;
        const psa_status_t status = psa_destroy_key(id);
        if(status != PSA_SUCCESS) {
            mivo_log_print_format(
                MivoLogLevelError, TAG, "Destroy Key failed with error : %ld", static_cast<long>(status));
        } else {
            mivo_log_print_format(MivoLogLevelDebug, TAG, "Destroy Key Success");
        }
    }
};

// Initialises PSA and imports the record's plain private key bytes as a SECP-R1 key pair for ECDSA
// with SHA-256. The key is 224 bits for EcdsaPriv224 and 256 bits otherwise. On failure
// imported.id stays 0, so the destructor does nothing.
bool import_private_key(const MivoHalCryptoKey* key, psa_key_usage_t usage, ImportedKey& imported) {
    psa_status_t status = psa_crypto_init();
    if(status != PSA_SUCCESS) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "PSA crypto library initialization failed with error: %ld", static_cast<long>(status));
        return false;
    }
    mivo_log_print_format(MivoLogLevelDebug, TAG, "PSA crypto library initialization Success");
    psa_key_attributes_t attributes = PSA_KEY_ATTRIBUTES_INIT;
    psa_set_key_type(&attributes, PSA_KEY_TYPE_ECC_KEY_PAIR(PSA_ECC_FAMILY_SECP_R1));
    psa_set_key_bits(&attributes, key->header.type == MivoHalCryptoKeyTypeEcdsaPriv224 ? 224 : 256);
    psa_set_key_algorithm(&attributes, PSA_ALG_ECDSA(PSA_ALG_SHA_256));
    psa_extend_key_usage_flags(&usage);
    psa_set_key_usage_flags(&attributes, usage);
    status = psa_import_key(&attributes, key->data, key->header.size, &imported.id);
    psa_reset_key_attributes(&attributes);
    if(status != PSA_SUCCESS) {
        imported.id = 0;
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Import Key failed with error: status %ld", static_cast<long>(status));
        return false;
    }
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Import Key success");
    return true;
}

// A record object that is freed (wiped) on every path.
struct OwnedKey {
    // Allocated by the constructor and wiped and freed by the destructor, so a derived public key
    // or CSR object lives only for the call that stores it.
    MivoHalCryptoKey* key;
    explicit OwnedKey(MivoHalCryptoPartition partition) : key(mivo_hal_crypto_storage_alloc(partition)) {}
    ~OwnedKey() { mivo_hal_crypto_storage_free(key); }
    OwnedKey(const OwnedKey&) = delete;
    OwnedKey& operator=(const OwnedKey&) = delete;
};

} // namespace

// Classifies a header read from flash. A good magic is a record unless its size is out of range,
// all ones is erased space, a partly written magic is torn, and anything else is foreign.
MivoHalCryptoSlot mivo_hal_crypto_storage_slot(const MivoHalCryptoKeyHeader& header) {
    if(header.magic_number == kMivoHalCryptoKeyMagic) {
        // No record is larger than 996 bytes.
        return header.size >= 0xFF00 ? MivoHalCryptoSlot::Torn : MivoHalCryptoSlot::Record;
    }
    if(header.magic_number == kErasedMagic) return MivoHalCryptoSlot::Erased;
    // One to three bytes of the magic as stored, then erased bytes only.
    static constexpr uint8_t kMagicBytes[4] = {0x56, 0x4C, 0x41, 0x54};
    // The header's bytes are compared in memory order against the magic as it is laid out in
    // flash.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&header);
    size_t programmed = 0;
    while(programmed < 4 && bytes[programmed] == kMagicBytes[programmed]) programmed++;
    if(programmed == 0) return MivoHalCryptoSlot::Foreign;
    for(size_t i = programmed; i < kHeaderSize; i++) {
        if(bytes[i] != 0xFF) return MivoHalCryptoSlot::Foreign;
    }
    return MivoHalCryptoSlot::Torn;
}

void mivo_hal_crypto_storage_lock() {
    mivo_check(mivo_mutex_acquire(store_mutex(), MivoWaitForever) == MivoStatusOk);
}

void mivo_hal_crypto_storage_unlock() {
    mivo_check(mivo_mutex_release(store_mutex()) == MivoStatusOk);
}

// The new object has the magic, all-ones reserved fields, and an address marking it as not yet in
// flash. Its data is a zeroed buffer of kMivoHalCryptoKeyDataSize bytes.
MivoHalCryptoKey* mivo_hal_crypto_storage_alloc(MivoHalCryptoPartition partition) {
    auto* key = static_cast<MivoHalCryptoKey*>(mivo_calloc(1, sizeof(MivoHalCryptoKey)));
    mivo_check(key);
    key->data = static_cast<uint8_t*>(mivo_calloc(1, kMivoHalCryptoKeyDataSize));
    mivo_check(key->data);
    key->header.magic_number = kMivoHalCryptoKeyMagic;
    key->header.reserved = 0xFFFF;
    key->header.reserved1 = 0xFFFFFFFF;
    key->length = kMivoHalCryptoKeyDataSize;
    key->partition = partition;
    key->address = kMivoHalCryptoAddressNone;
    return key;
}

// Both the key bytes and the header are wiped before they are freed.
void mivo_hal_crypto_storage_free(MivoHalCryptoKey* key) {
    mivo_check(key);
    mbedtls_platform_zeroize(key->data, key->length);
    mbedtls_platform_zeroize(&key->header, sizeof(key->header));
    mivo_free(key->data);
    mivo_free(key);
}

MivoHalCryptoStatus mivo_hal_crypto_storage_write(MivoHalCryptoKey* key) {
    StoreLock lock;
    return write_locked(key);
}

// Finds the first record with the given type and id, loads it and checks its CRC. It returns
// NotFound when no record matches, Fail on a read or corruption error, and ErrorCrc on a mismatch.
// key->address is set to where the scan stopped, which is the record's address only when it is
// found.
MivoHalCryptoStatus mivo_hal_crypto_storage_read(MivoHalCryptoKey* key, MivoHalCryptoKeyType type, uint32_t id) {
    StoreLock lock;
    mivo_check(key);
    MivoHalCryptoStatus result = MivoHalCryptoStatusNotFound;
    const ScanResult found = scan(key->partition, [&](const MivoHalCryptoKeyHeader& h, uint32_t address) {
        if(h.type != type || h.id != id) return false;
        result = load_at(key, address, &h);
        return true;
    });
    // A failed scan overrides any other result.
    if(found.end == ScanEnd::Fail) result = MivoHalCryptoStatusFail;
    if(result == MivoHalCryptoStatusOk && record_crc(key->header, key->data) != key->header.crc32) {
        mivo_log_print_format(MivoLogLevelError, TAG, "Error: Key CRC32 mismatch for read key\r\n");
        result = MivoHalCryptoStatusErrorCrc;
    }
    key->address = found.address;
    return result;
}

// Iterator over the partition. An object whose address is kMivoHalCryptoAddressNone starts at the
// partition's first address; otherwise it starts just past the record it holds, so the same object
// is passed back each time. Torn headers are stepped over one header at a time. It returns
// NotFound at erased space and StorageFull at the end of the partition.
MivoHalCryptoStatus mivo_hal_crypto_storage_get_next_key(MivoHalCryptoKey* key) {
    StoreLock lock;
    mivo_check(key);
    mivo_check(key->header.magic_number == kMivoHalCryptoKeyMagic);
    const Bounds bounds = partition_bounds(key->partition);
    uint32_t start =
        key->address == kMivoHalCryptoAddressNone ? bounds.first : key->address + kHeaderSize + key->header.size;
    MivoHalCryptoKeyHeader header;
    for(;; start += kHeaderSize) {
        if(start + kHeaderSize >= bounds.last) return MivoHalCryptoStatusStorageFull;
        if(MivoHalCryptoStatus status = flash_read(start, &header, kHeaderSize)) return status;
        const MivoHalCryptoSlot slot = mivo_hal_crypto_storage_slot(header);
        if(slot == MivoHalCryptoSlot::Record) break;
        if(slot == MivoHalCryptoSlot::Erased) return MivoHalCryptoStatusNotFound;
        if(slot == MivoHalCryptoSlot::Foreign) {
            mivo_log_print_format(
                MivoLogLevelError, TAG, "Corrupt key store at 0x%08lx", static_cast<unsigned long>(start));
            return MivoHalCryptoStatusFail;
        }
    }
    const MivoHalCryptoStatus status = load_at(key, start, &header);
    if(status == MivoHalCryptoStatusOk) key->address = start;
    return status;
}

MivoHalCryptoStatus mivo_hal_crypto_storage_make_asymmetric_pub_key(const MivoHalCryptoKey* key, MivoHalCryptoKey* pub) {
    mivo_check(key && pub);
    mivo_check(key->header.magic_number == kMivoHalCryptoKeyMagic);
    const bool p224 = key->header.type == MivoHalCryptoKeyTypeEcdsaPriv224;
    mivo_check(p224 || key->header.type == MivoHalCryptoKeyTypeEcdsaPriv256);
    // A record read back from flash with the wrap flag holds the NWP's
    // wrapped form, which is not a private key.
    if(key->address != kMivoHalCryptoAddressNone && (key->header.flags & MivoHalCryptoKeyFlagWrap)) {
        mivo_log_print_format(MivoLogLevelError, TAG, "The private key is wrapped");
        return MivoHalCryptoStatusFail;
    }
    const uint16_t pub_size = p224 ? kPub224Size : kPub256Size;
    pub->partition = key->partition;
    pub->header.type = p224 ? MivoHalCryptoKeyTypeEcdsaPub224 : MivoHalCryptoKeyTypeEcdsaPub256;
    pub->header.size = pub_size;
    pub->header.id = key->header.id;
    // The public record keeps the private key's flags except the wrap flag, so it is stored plain.
    pub->header.flags = key->header.flags & ~static_cast<uint32_t>(MivoHalCryptoKeyFlagWrap);

    ImportedKey imported;
    if(!import_private_key(key, PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE, imported)) {
        return MivoHalCryptoStatusFail;
    }
    size_t exported = 0;
    const psa_status_t status = psa_export_public_key(imported.id, pub->data, pub_size, &exported);
    if(status != PSA_SUCCESS) {
        mivo_log_print_format(MivoLogLevelError, TAG,
            "Exporting a Public Key from Private Key Failed with error: %ld", static_cast<long>(status));
        return MivoHalCryptoStatusFail;
    }
    // The exported length must equal the size already written into the header.
    mivo_check(exported == pub_size);
    mivo_log_print_format(MivoLogLevelDebug, TAG, "Export Public Key from Private Key Success");
    return MivoHalCryptoStatusOk;
}

// Derives the public key into a temporary object and stores it as a new record under the lock. An
// existing record with the same type and id gives Duplicate.
MivoHalCryptoStatus mivo_hal_crypto_storage_gen_asymmetric_pub_key(MivoHalCryptoKey* key) {
    StoreLock lock;
    // A null key still gives a valid partition here; the make call then fails its check.
    OwnedKey pub(key ? key->partition : MivoHalCryptoPartitionMain);
    if(MivoHalCryptoStatus status = mivo_hal_crypto_storage_make_asymmetric_pub_key(key, pub.key)) return status;
    return write_locked(pub.key);
}

// Builds a DER CSR signed by a plain P-256 private key and fills request as a CsrDerEcdsa256
// record with the key's id. Nothing is written to flash. Any failing step jumps to release with
// result still Fail.
MivoHalCryptoStatus mivo_hal_crypto_storage_make_csr_der_ecdsa256(
    const MivoHalCryptoKey* key, const char* subject_name, MivoHalCryptoKey* request) {
    mivo_check(key && request);
    mivo_check(key->header.magic_number == kMivoHalCryptoKeyMagic);
    mivo_check(key->header.type == MivoHalCryptoKeyTypeEcdsaPriv256);
    mivo_check(key->header.size == 32);
    mivo_check(!(key->header.flags & MivoHalCryptoKeyFlagWrap));
    mivo_check(subject_name);

    auto* buffer = static_cast<uint8_t*>(mivo_malloc(kCsrBufferSize));
    mivo_check(buffer);
    mbedtls_x509write_csr csr;
    mbedtls_x509write_csr_init(&csr);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    MivoHalCryptoStatus result = MivoHalCryptoStatusFail;
    int length = 0;
    {
        // The block limits the imported key's lifetime, so each goto leaves its scope and runs the
        // destructor instead of jumping over its construction.
        ImportedKey imported;
        if(!import_private_key(key,
               PSA_KEY_USAGE_SIGN_MESSAGE | PSA_KEY_USAGE_VERIFY_MESSAGE | PSA_KEY_USAGE_SIGN_HASH |
                   PSA_KEY_USAGE_VERIFY_HASH,
               imported)) {
            goto release;
        }
        int rc = mbedtls_x509write_csr_set_subject_name(&csr, subject_name);
        if(rc != 0) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Failed to set subject name for CSR: %d", rc);
            goto release;
        }
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Subject name set for CSR: %s", subject_name);
        mbedtls_x509write_csr_set_md_alg(&csr, MBEDTLS_MD_SHA256);
        rc = mbedtls_pk_setup_opaque(&pk, imported.id);
        if(rc != 0) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Failed to setup key context for CSR: %d", rc);
            goto release;
        }
        mivo_log_print_format(MivoLogLevelDebug, TAG, "Key context setup for CSR");
        mbedtls_x509write_csr_set_key(&csr, &pk);
        // The opaque key signs through PSA, which has its own random source.
        length = mbedtls_x509write_csr_der(&csr, buffer, kCsrBufferSize, nullptr, nullptr);
        if(length < 0) {
            mivo_log_print_format(MivoLogLevelError, TAG, "Failed to generate CSR DER: %d", length);
            goto release;
        }
        mivo_log_print_format(MivoLogLevelDebug, TAG, "CSR DER generated successfully");
    }
    if(length > kMivoHalCryptoKeyDataSize) {
        mivo_log_print_format(MivoLogLevelError, TAG, "CSR too large for a record: %d", length);
        goto release;
    }
    request->partition = key->partition;
    request->header.type = MivoHalCryptoKeyTypeCsrDerEcdsa256;
    request->header.id = key->header.id;
    request->header.flags = 0;
    // For example, a 400-byte CSR lies in buffer[1648..2047], and those bytes are copied into
    // request->data.
    request->header.size = static_cast<uint16_t>(length);
    // The writer fills its buffer from the end.
    std::memcpy(request->data, buffer + kCsrBufferSize - length, static_cast<size_t>(length));
    result = MivoHalCryptoStatusOk;
release:
    mbedtls_pk_free(&pk);
    mbedtls_x509write_csr_free(&csr);
    mivo_free(buffer);
    return result;
}

// Builds the CSR into a temporary object and stores it as a new record under the lock. An existing
// CSR record with the same id gives Duplicate.
MivoHalCryptoStatus mivo_hal_crypto_storage_gen_csr_der_ecdsa256(MivoHalCryptoKey* key, const char* subject_name) {
    StoreLock lock;
    OwnedKey request(key ? key->partition : MivoHalCryptoPartitionMain);
    if(MivoHalCryptoStatus status = mivo_hal_crypto_storage_make_csr_der_ecdsa256(key, subject_name, request.key)) {
        return status;
    }
    return write_locked(request.key);
}

// Fills buf with 1 to kMaxRandom TRNG bytes under the store lock. It checks entropy, programs the
// configured TRNG key, then reads while retrying on duplicate results. Ten duplicates in a row
// return Fail.
MivoHalCryptoStatus mivo_hal_crypto_storage_gen_random_buf(uint8_t* buf, size_t size) {
    mivo_check(buf);
    mivo_check(size != 0 && size <= kMaxRandom);
    StoreLock lock;
    sl_status_t status = sl_si91x_trng_entropy();
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to check TRNG entropy: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return MivoHalCryptoStatusFail;
    }
    uint32_t trng_key[4];
    std::memcpy(trng_key, mivo_hal_crypto_trng_key_setting, sizeof(trng_key));
    status = sl_si91x_trng_program_key(trng_key, 4);
    // The stack copy of the key is wiped before the status is checked, so it is cleared on the
    // failure path too.
    mbedtls_platform_zeroize(trng_key, sizeof(trng_key));
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to program TRNG key: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return MivoHalCryptoStatusFail;
    }
    status = SL_STATUS_TRNG_DUPLICATE;
    for(uint32_t attempt = 0; attempt < kRandomAttempts && status == SL_STATUS_TRNG_DUPLICATE; attempt++) {
        status = sl_si91x_trng_get_random_num(buf, static_cast<uint16_t>(size));
    }
    if(status != SL_STATUS_OK) {
        mivo_log_print_format(
            MivoLogLevelError, TAG, "Failed to get random numbers: 0x%08lx\r\n", static_cast<unsigned long>(status));
        return MivoHalCryptoStatusFail;
    }
    return MivoHalCryptoStatusOk;
}
