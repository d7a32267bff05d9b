#pragma once
// The hardware key store: an append-only log of records (keys, certificate
// requests, provisioning data) in two partitions of the NWP's common flash.
// Every operation needs the NWP up (mivo_hal_nwp_init); callers make sure
// of it. Each public operation runs under one recursive store lock, which
// users that need several operations to stand together (a back-up stream)
// take around them with mivo_hal_crypto_storage_lock/unlock.

#include <cstddef>
#include <cstdint>

enum MivoHalCryptoPartition : uint8_t {
    MivoHalCryptoPartitionMain = 0, // 0x0000 to 0x3FFF
    MivoHalCryptoPartitionUser = 1, // 0x4000 to 0x4FFF
    MivoHalCryptoPartitionMax = 2,
};

enum MivoHalCryptoKeyType : uint32_t {
    MivoHalCryptoKeyTypeAes128 = 0,
    MivoHalCryptoKeyTypeAes192 = 1,
    MivoHalCryptoKeyTypeAes256 = 2,
    MivoHalCryptoKeyTypeHmacSha1 = 3,
    MivoHalCryptoKeyTypeHmacSha256 = 4,
    MivoHalCryptoKeyTypeHmacSha384 = 5,
    MivoHalCryptoKeyTypeHmacSha512 = 6,
    MivoHalCryptoKeyTypeEcdsaPriv224 = 7,
    MivoHalCryptoKeyTypeEcdsaPriv256 = 8,
    MivoHalCryptoKeyTypeEcdsaPub224 = 9,
    MivoHalCryptoKeyTypeEcdsaPub256 = 10,
    MivoHalCryptoKeyTypeCsrDerEcdsa256 = 11,
    MivoHalCryptoKeyTypeCrtDerEcdsa256 = 12,
    MivoHalCryptoKeyTypeMatterDAC = 13,
    MivoHalCryptoKeyTypeMatterPAI = 14,
    MivoHalCryptoKeyTypeMatterCD = 15,
    MivoHalCryptoKeyTypeMatterVID_PID = 16,
    MivoHalCryptoKeyTypeMatterSPAKE2 = 17,
    MivoHalCryptoKeyTypeNone = 0xFFFFFFFF,
};

// Only bit 0 is looked at: set (Wrap and None alike) stores the key wrapped.
enum MivoHalCryptoKeyFlag : uint32_t {
    MivoHalCryptoKeyFlagWrap = 1,
    MivoHalCryptoKeyFlagNone = 0xFFFFFFFF,
};

enum MivoHalCryptoStatus : uint8_t {
    MivoHalCryptoStatusOk = 0,
    MivoHalCryptoStatusFail = 1,
    MivoHalCryptoStatusFailWrite = 2, // the read-back differs
    MivoHalCryptoStatusStorageFull = 3,
    MivoHalCryptoStatusDuplicate = 4,
    MivoHalCryptoStatusNotFound = 5,
    MivoHalCryptoStatusErrorCrc = 6,
};

constexpr uint32_t kMivoHalCryptoKeyMagic = 0x54414C56; // "TALV"
constexpr uint32_t kMivoHalCryptoAddressNone = 0xFFFFFFFF;
constexpr uint16_t kMivoHalCryptoKeyDataSize = 996;

// The record header on flash, little-endian.
struct __attribute__((packed)) MivoHalCryptoKeyHeader {
    uint32_t magic_number;
    uint16_t reserved; // 0xFFFF
    uint16_t size;     // data bytes after the header
    MivoHalCryptoKeyType type;
    uint32_t flags; // MivoHalCryptoKeyFlag bits
    uint32_t id;
    uint32_t reserved1; // 0xFFFFFFFF
    uint32_t crc32;     // over bytes 0 to 23 and the data zero-padded to 996 bytes
};
static_assert(sizeof(MivoHalCryptoKeyHeader) == 28, "the record header is 28 bytes");
static_assert(offsetof(MivoHalCryptoKeyHeader, size) == 6);
static_assert(offsetof(MivoHalCryptoKeyHeader, type) == 8);
static_assert(offsetof(MivoHalCryptoKeyHeader, id) == 16);
static_assert(offsetof(MivoHalCryptoKeyHeader, crc32) == 24);

// What a header read from flash is. A power cut while a header was being
// programmed leaves a prefix of it: part of the magic with erased bytes to
// the header's end, or the magic with the size's high byte still erased.
// Such a torn header holds no record; scans step over its 28 bytes.
enum class MivoHalCryptoSlot : uint8_t {
    Record,  // the next one is 28 + size bytes on
    Torn,    // the next one is 28 bytes on
    Erased,  // the end of the records
    Foreign, // not a key store
};
MivoHalCryptoSlot mivo_hal_crypto_storage_slot(const MivoHalCryptoKeyHeader& header);

// One record at a time; `address` is the flash address of the record last
// read or written (kMivoHalCryptoAddressNone for none), the cursor of a walk.
struct __attribute__((packed)) MivoHalCryptoKey {
    MivoHalCryptoKeyHeader header;
    uint16_t length; // room in `data`: 996
    uint8_t* data;
    MivoHalCryptoPartition partition;
    uint32_t address;
};

MivoHalCryptoKey* mivo_hal_crypto_storage_alloc(MivoHalCryptoPartition partition);
// Wipes and frees.
void mivo_hal_crypto_storage_free(MivoHalCryptoKey* key);

// Appends the record the object describes (size, type, flags, id, data).
MivoHalCryptoStatus mivo_hal_crypto_storage_write(MivoHalCryptoKey* key);
// Loads the record (type, id) of the object's partition.
MivoHalCryptoStatus mivo_hal_crypto_storage_read(MivoHalCryptoKey* key, MivoHalCryptoKeyType type, uint32_t id);
// Loads the record after the one the object holds (the first when none).
MivoHalCryptoStatus mivo_hal_crypto_storage_get_next_key(MivoHalCryptoKey* key);
// Stores the public key of the plain ECDSA private key in the object.
MivoHalCryptoStatus mivo_hal_crypto_storage_gen_asymmetric_pub_key(MivoHalCryptoKey* key);
// Stores a DER certificate signing request signed by the plain P-256 key.
MivoHalCryptoStatus mivo_hal_crypto_storage_gen_csr_der_ecdsa256(MivoHalCryptoKey* key, const char* subject_name);
// The same records worked out into `out` (a fresh object of any partition)
// without writing them, so that a caller can write several only once all
// are known.
MivoHalCryptoStatus mivo_hal_crypto_storage_make_asymmetric_pub_key(const MivoHalCryptoKey* key, MivoHalCryptoKey* out);
MivoHalCryptoStatus mivo_hal_crypto_storage_make_csr_der_ecdsa256(
    const MivoHalCryptoKey* key, const char* subject_name, MivoHalCryptoKey* out);
// `size` random bytes (1 to 1024) from the NWP's generator.
MivoHalCryptoStatus mivo_hal_crypto_storage_gen_random_buf(uint8_t* buf, size_t size);

// The store lock (recursive): every public operation takes it; a user may
// hold it across several of them. Never held while waiting for link input.
void mivo_hal_crypto_storage_lock();
void mivo_hal_crypto_storage_unlock();
