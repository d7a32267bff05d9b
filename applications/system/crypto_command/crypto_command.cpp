/*
 * Runs the "crypto" CLI command: it reads the first word as a subcommand, runs init and deinit
 * directly, and runs every other subcommand only once the NWP is up. Subcommands pull their
 * arguments through Args, which cuts words off the front of the caller's string, so a usage line
 * can show the text from the word that failed. Key operations go through the HAL key store, inside
 * a StoreHold so that checks and writes are not interleaved with other users. Dump instead reads
 * the raw common flash and prints "xx" over the data of plain secret records. Each subcommand ends
 * with one "RET: 0" or "RET: 1" line.
 */
#include "system/crypto_command/crypto_command.h"

#include "mivo_hal_nwp.h"

#include "mivo/core/check.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"
#include "toolbox/strint.h"

#include "sl_si91x_crypto.h"

#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstring>

namespace {

// Trimmed after each consumed word, so the next word always starts at index 0 of the string.
constexpr const char* kTrimSet = " \n\r\t";
// Spans both entries of kPartitions (0x4000 + 0x1000 bytes), so dump prints 20 blocks of 1024
// bytes, each as 32 lines of 32 bytes.
constexpr uint32_t kFlashSize = 0x5000;
constexpr uint32_t kDumpBlock = 1024;
constexpr uint32_t kDumpLine = 32;
constexpr uint32_t kHeaderSize = sizeof(MivoHalCryptoKeyHeader);
constexpr uint32_t kWrapBit = MivoHalCryptoKeyFlagWrap;

constexpr const char* kUsagePartition = "<partition> 0-partition_main, 1-partition_user\r\n";
constexpr const char* kUsageWrite = "<partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in byte>\r\n";
constexpr const char* kUsageSize = "<size> of range\r\n";
constexpr const char* kUsageRead = "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n";
constexpr const char* kUsageGen = "<partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash.\r\n";
constexpr const char* kUsageGenCsr =
    "<partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash.\r\n";
constexpr const char* kUsageList = "<partition> List keys from NWP flash.\r\n";
constexpr const char* kDefaultSubject = "CN=Default Subject, O=Default Org, C=Default Country";

// Lines end in "\r" because puts adds the newline.
constexpr const char* kUsage[] = {
    "Usage:\r",
    "crypto <cmd> <args>\r",
    "Cmd list:\r",
    "\tcrypto init Initialize NWP.\r",
    "\tcrypto wipe <partition> Clear crypto storage.\r",
    "\tcrypto dump Dump crypto storage.\r",
    "\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r",
    "\tcrypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte> Write key from NWP flash\r",
    "\tcrypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash\r",
    "\tcrypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR from NWP flash\r",
    "\tcrypto list <partition> List keys from NWP flash\r",
    "\tcrypto deinit Deinitialize NWP.\r",
    "\t\t<partition> 0-partition_main, 1-partition_user.\r",
};

constexpr const char* kTypeNames[] = {
    "MivoHalCryptoKeyTypeAes128",
    "MivoHalCryptoKeyTypeAes192",
    "MivoHalCryptoKeyTypeAes256",
    "MivoHalCryptoKeyTypeHmacSha1",
    "MivoHalCryptoKeyTypeHmacSha256",
    "MivoHalCryptoKeyTypeHmacSha384",
    "MivoHalCryptoKeyTypeHmacSha512",
    "MivoHalCryptoKeyTypeEcdsaPriv224",
    "MivoHalCryptoKeyTypeEcdsaPriv256",
    "MivoHalCryptoKeyTypeEcdsaPub224",
    "MivoHalCryptoKeyTypeEcdsaPub256",
    "MivoHalCryptoKeyTypeCsrDerEcdsa256",
    "MivoHalCryptoKeyTypeCrtDerEcdsa256",
    "MivoHalCryptoKeyTypeMatterDAC",
    "MivoHalCryptoKeyTypeMatterPAI",
    "MivoHalCryptoKeyTypeMatterCD",
    "MivoHalCryptoKeyTypeMatterVID_PID",
    "MivoHalCryptoKeyTypeMatterSPAKE2",
};
// Ties the name table to the last key type, so a type added without a name fails to compile.
static_assert(std::size(kTypeNames) == MivoHalCryptoKeyTypeMatterSPAKE2 + 1);

// Key sizes `gen` makes, by type; 0 for a type it does not make.
constexpr uint16_t kGenSizes[] = {16, 24, 32, 20, 32, 48, 64, 28, 32};

// Prints the result line that ends a subcommand: "RET: 0" on success, "RET: 1" on failure.
void ret(bool ok) {
    puts(ok ? "RET: 0\r" : "RET: 1\r");
}

// Holds the key store still over a sequence of operations.
struct StoreHold {
    // Locks in the constructor and unlocks in the destructor, so every early return releases the
    // store. Copying is deleted so each lock gets exactly one unlock.
    StoreHold() { mivo_hal_crypto_storage_lock(); }
    ~StoreHold() { mivo_hal_crypto_storage_unlock(); }
    StoreHold(const StoreHold&) = delete;
    StoreHold& operator=(const StoreHold&) = delete;
};

// A record object freed (wiped) on every path.
struct KeyObject {
    MivoHalCryptoKey* key;
    // Copying is deleted so the record is never freed twice.
    explicit KeyObject(MivoHalCryptoPartition partition) : key(mivo_hal_crypto_storage_alloc(partition)) {}
    ~KeyObject() { mivo_hal_crypto_storage_free(key); }
    KeyObject(const KeyObject&) = delete;
    KeyObject& operator=(const KeyObject&) = delete;
};

// A record whose stored bytes are a plain secret: symmetric keys, ECDSA
// private keys and the passcode verifier, stored unwrapped.
bool is_plain_secret(uint32_t type, uint32_t flags) {
    // Wrapped records never count as secret. Types up to EcdsaPriv256 cover the AES, HMAC and
    // ECDSA private types in kTypeNames order; SPAKE2 is the one later type added.
    if(flags & kWrapBit) return false;
    return type <= MivoHalCryptoKeyTypeEcdsaPriv256 || type == MivoHalCryptoKeyTypeMatterSPAKE2;
}

// The arguments left, for the usage line: from the word that failed on.
struct Args {
    // Borrowed from the caller and never freed here; each consumed word is cut from its front.
    MivoString* text;

    const char* rest() const { return mivo_string_get_cstr(text); }

    // A number must fill its whole word ("1z" is no number). `consume`
    // false leaves the word for the usage line.
    template <typename T, typename Parse> bool number(T* out, uint8_t base, Parse parse, bool consume = true) {
        // The first word's length bounds the parse: "12 ab" gives length 2, and the parse must
        // stop exactly at start + 2. An empty word fails at once.
        const size_t length = args_get_first_word_length(text);
        if(length == 0) return false;
        const char* start = mivo_string_get_cstr(text);
        char* end = nullptr;
        T value = 0;
        if(parse(start, &end, &value, base) != StrintParseNoError || end != start + length) return false;
        *out = value;
        if(consume) skip();
        return true;
    }
    void skip() {
        // Cuts the first word, then trims the separators after it, so the next call sees the next
        // word at the start.
        mivo_string_right(text, args_get_first_word_length(text));
        mivo_string_trim(text, kTrimSet);
    }
    bool u32(uint32_t* out, uint8_t base) { return number(out, base, strint_to_uint32); }
    bool u16(uint16_t* out, uint8_t base, bool consume = true) { return number(out, base, strint_to_uint16, consume); }

    bool partition(MivoHalCryptoPartition* out) {
        // Parsed without consuming, so an out-of-range value stays at the front of the text the
        // usage line shows. The word is skipped only once it is valid.
        uint16_t value = 0;
        if(!u16(&value, 10, false) || value >= MivoHalCryptoPartitionMax) return false;
        skip();
        *out = static_cast<MivoHalCryptoPartition>(value);
        return true;
    }
};

// Prints the subcommand's usage with the unparsed rest, then "RET: 1".
void usage_error(const char* command, const char* usage, const Args& args) {
    cli_print_usage(command, usage, args.rest());
    ret(false);
}

// Parses the partition; no arguments at all give the subcommand's `usage`.
bool take_partition(const char* command, const char* usage, Args& args, MivoHalCryptoPartition* out) {
    if(args.partition(out)) return true;
    // With no text left at all the user gets the subcommand's full usage; a bad partition word
    // gets the partition line only.
    usage_error(command, mivo_string_size(args.text) == 0 ? usage : kUsagePartition, args);
    return false;
}

void print_usage() {
    for(const char* line : kUsage) puts(line);
}

// Writes the hex of `bytes` (or "xx" where `hidden`) after the line's
// address, as one line of the dump or of a record's data.
void print_hex_line(uint32_t address, const uint8_t* bytes, size_t count, const bool* hidden) {
    // The buffer holds three characters per byte for at most kDumpLine bytes, plus the terminator,
    // so count must not exceed 32. For example, byte 0xAB becomes "ab ". The puts of "\r" ends the
    // line with "\r\n".
    static constexpr char kDigits[] = "0123456789abcdef";
    char line[kDumpLine * 3 + 1];
    size_t at = 0;
    for(size_t i = 0; i < count; i++) {
        if(hidden && hidden[i]) {
            line[at++] = 'x';
            line[at++] = 'x';
        } else {
            line[at++] = kDigits[bytes[i] >> 4];
            line[at++] = kDigits[bytes[i] & 0xF];
        }
        line[at++] = ' ';
    }
    line[at] = '\0';
    printf("%08lx: %s", static_cast<unsigned long>(address), line);
    puts("\r");
}

struct Bounds {
    uint32_t first;
    uint32_t end;
};

// Main covers 0x0000 to 0x4000 and user covers 0x4000 to 0x5000. The array is indexed by partition
// number in command_wipe.
constexpr Bounds kPartitions[] = {{0x0000, 0x4000}, {0x4000, 0x5000}};

// Marks the data of every plain secret record in `hidden` (one flag per
// flash byte), walking each partition's headers as the store does (over
// torn ones) up to the end of its records. False when a read fails.
bool mark_secrets(bool* hidden) {
    for(const Bounds& bounds : kPartitions) {
        uint32_t address = bounds.first;
        // Stops once a full header no longer fits before the partition's end.
        while(address + kHeaderSize <= bounds.end) {
            MivoHalCryptoKeyHeader header;
            const sl_status_t status = sl_si91x_command_to_read_common_flash(
                address, kHeaderSize, reinterpret_cast<uint8_t*>(&header));
            if(status != SL_STATUS_OK) {
                printf("\033[31mError: Failed to read from NWP flash: \033[0m0x%08lx\r\n",
                    static_cast<unsigned long>(status));
                return false;
            }
            const MivoHalCryptoSlot slot = mivo_hal_crypto_storage_slot(header);
            // A torn header has no usable size, so the walk steps over just the header.
            if(slot == MivoHalCryptoSlot::Torn) {
                address += kHeaderSize;
                continue;
            }
            // Any slot other than torn or record ends the walk of this partition.
            if(slot != MivoHalCryptoSlot::Record) break;
            const uint32_t data = address + kHeaderSize;
            // Clamped to the partition end, so a size field running past it marks nothing beyond.
            // For example, with end 0x4000, data 0x3FF0 and size 0x40, data_end is 0x4000.
            const uint32_t data_end = data + header.size < bounds.end ? data + header.size : bounds.end;
            if(is_plain_secret(header.type, header.flags)) {
                // hidden is indexed by absolute flash address, so it needs kFlashSize entries.
                for(uint32_t a = data; a < data_end; a++) hidden[a] = true;
            }
            // The next header follows the data directly. An oversized record moves address past
            // the end, which ends the loop.
            address = data + header.size;
        }
    }
    return true;
}

void command_init() {
    // init and deinit are the only subcommands that run without the NWP-initialized check.
    if(mivo_hal_nwp_init()) {
        printf("\033[32mNWP initialized\r\n\033[0m");
        ret(true);
    } else {
        printf("\033[31mError: Failed to initialize NWP\r\n\033[0m");
        ret(false);
    }
}

void command_deinit() {
    if(mivo_hal_nwp_deinit()) {
        printf("\033[32mNWP deinitialized\r\n\033[0m");
        ret(true);
    } else {
        printf("\033[31mError: Failed to deinitialize NWP\r\n\033[0m");
        ret(false);
    }
}

void command_dump() {
    // Held for the whole dump, so records cannot change between marking the secrets and reading
    // the bytes.
    StoreHold hold;
    // Zeroed memory means no byte is hidden until mark_secrets flags it.
    auto* hidden = static_cast<bool*>(mivo_calloc(kFlashSize, sizeof(bool)));
    auto* block = static_cast<uint8_t*>(mivo_malloc(kDumpBlock));
    mivo_check(hidden && block);
    // A failed marking skips the dump entirely, through the loop condition, and reports "RET: 1".
    bool ok = mark_secrets(hidden);
    for(uint32_t address = 0; ok && address < kFlashSize; address += kDumpBlock) {
        printf("\033[32mRead data from NWP flash address: \033[0m0x%08lx\r\n", static_cast<unsigned long>(address));
        const sl_status_t status = sl_si91x_command_to_read_common_flash(address, kDumpBlock, block);
        if(status != SL_STATUS_OK) {
            printf("\033[31mError: Failed to read from NWP flash: \033[0m0x%08lx\r\n",
                static_cast<unsigned long>(status));
            ok = false;
            break;
        }
        for(uint32_t line = 0; line < kDumpBlock; line += kDumpLine) {
            // The flag pointer is offset by the same absolute address as the line, so each mask
            // lines up with its bytes.
            print_hex_line(address + line, block + line, kDumpLine, hidden + address + line);
        }
    }
    // The block held raw flash, secrets included, so it is zeroized before it is freed.
    mbedtls_platform_zeroize(block, kDumpBlock);
    mivo_free(block);
    mivo_free(hidden);
    ret(ok);
}

void command_wipe(Args& args) {
    MivoHalCryptoPartition partition;
    if(!take_partition("crypto wipe", kUsagePartition, args, &partition)) return;
    const Bounds bounds = kPartitions[partition];
    const char* name = partition == MivoHalCryptoPartitionMain ? "partition_main" : "partition_user";
    sl_status_t status;
    {
        StoreHold hold;
        // Erases the whole partition range in one call: 0x4000 bytes for main or 0x1000 for user,
        // both of which fit the 16-bit length.
        status = sl_si91x_command_to_write_common_flash(
            bounds.first, nullptr, static_cast<uint16_t>(bounds.end - bounds.first), SL_SI91X_COMMON_FLASH_ERASE);
    }
    // Reported after the hold's scope ends, so printing does not keep the store locked.
    if(status == SL_STATUS_OK) {
        printf("\033[32mWipe NWP flash %s\r\n\033[0m", name);
        ret(true);
    } else {
        printf("\033[31mError: Failed to wipe NWP flash %s: \033[0m0x%08lx\r\n", name,
            static_cast<unsigned long>(status));
        ret(false);
    }
}

void command_write(Args& args) {
    constexpr const char* kName = "crypto write";
    MivoHalCryptoPartition partition;
    if(!take_partition(kName, kUsageWrite, args, &partition)) return;
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t size = 0;
    // The type is decimal, and the id and flags are hex. The first bad word stays in the rest
    // shown by the usage line.
    if(!args.u32(&type, 10) || !args.u32(&id, 16) || !args.u32(&flags, 16)) {
        usage_error(kName, kUsageWrite, args);
        return;
    }
    // A number too large for 16 bits is out of range all the same.
    if(!args.number(&size, 10, strint_to_uint32, false)) {
        usage_error(kName, kUsageWrite, args);
        return;
    }
    // The NWP wraps whole 16-byte blocks of at least one byte.
    const bool wrap = flags & kWrapBit;
    // A wrapped size is rounded up to 16 bytes before the limit check. For example, 20 becomes (20
    // + 15) / 16 * 16 = 32, which must not exceed kMivoHalCryptoKeyDataSize. A wrapped size of 0
    // is refused.
    if(size > kMivoHalCryptoKeyDataSize || (wrap && (size == 0 || (size + 15u) / 16u * 16u > kMivoHalCryptoKeyDataSize))) {
        usage_error(kName, kUsageSize, args);
        return;
    }
    // The size word is consumed only after it passed the range check; the hex bytes follow it.
    args.skip();
    KeyObject key(partition);
    if(!args_read_hex_bytes(args.text, key.key->data, size)) {
        usage_error(kName, kUsageWrite, args);
        return;
    }
    key.key->header.type = static_cast<MivoHalCryptoKeyType>(type);
    key.key->header.id = id;
    key.key->header.flags = flags;
    // The 16-bit cast relies on the range check above.
    key.key->header.size = static_cast<uint16_t>(size);
    crypto_command_show_status(mivo_hal_crypto_storage_write(key.key), "write");
}

void command_read(Args& args) {
    constexpr const char* kName = "crypto read";
    MivoHalCryptoPartition partition;
    if(!take_partition(kName, kUsageRead, args, &partition)) return;
    uint32_t type = 0;
    uint32_t id = 0;
    if(!args.u32(&type, 10) || !args.u32(&id, 16)) {
        usage_error(kName, kUsageRead, args);
        return;
    }
    KeyObject key(partition);
    // On success the record's header and data are filled into key.key.
    const MivoHalCryptoStatus status =
        mivo_hal_crypto_storage_read(key.key, static_cast<MivoHalCryptoKeyType>(type), id);
    if(status == MivoHalCryptoStatusOk) {
        const MivoHalCryptoKeyHeader& h = key.key->header;
        printf("partition: %d\r\n", static_cast<int>(partition));
        printf("magic_number: 0x%08lx\r\n", static_cast<unsigned long>(h.magic_number));
        printf("key_reserved: 0x%04X\r\n", static_cast<unsigned>(h.reserved));
        printf("key_size: %d\r\n", static_cast<int>(h.size));
        printf("key_type: %ld\r\n", static_cast<long>(h.type));
        printf("key_type_name: %s\r\n", crypto_command_show_type(h.type));
        printf("key_flags: 0x%08lX\r\n", static_cast<unsigned long>(h.flags));
        printf("key_id: 0x%08lX\r\n", static_cast<unsigned long>(h.id));
        printf("key_reserved1: 0x%08lX\r\n", static_cast<unsigned long>(h.reserved1));
        printf("key_crc32: 0x%08lX\r\n", static_cast<unsigned long>(h.crc32));
        // Plain secrets are never printed; wrapped records and public data are shown.
        if(is_plain_secret(h.type, h.flags)) {
            printf("key_data: withheld (unwrapped secret key)\r\n");
        } else {
            puts("key_data:\r");
            // Prints the data 32 bytes per line, with offsets from 0. For example, size 70 gives
            // lines at 0 and 32, then 6 bytes at 64.
            for(uint32_t at = 0; at < h.size; at += kDumpLine) {
                const uint32_t n = h.size - at < kDumpLine ? h.size - at : kDumpLine;
                print_hex_line(at, key.key->data + at, n, nullptr);
            }
            puts("\r");
        }
    }
    crypto_command_show_status(status, "read");
}

// Duplicate when any of the (type, id) pairs is in the partition; a record
// that reads back damaged is there all the same. Caller holds the store.
MivoHalCryptoStatus check_absent(MivoHalCryptoPartition partition, uint32_t id, const MivoHalCryptoKeyType* types,
    size_t count) {
    // A single probe record is reused for every type tried.
    KeyObject probe(partition);
    for(size_t i = 0; i < count; i++) {
        const MivoHalCryptoStatus status = mivo_hal_crypto_storage_read(probe.key, types[i], id);
        // A CRC failure still means a record with this type and id occupies the slot.
        if(status == MivoHalCryptoStatusOk || status == MivoHalCryptoStatusErrorCrc) {
            return MivoHalCryptoStatusDuplicate;
        }
        // Any status other than not-found, such as a read failure, is passed straight to the
        // caller.
        if(status != MivoHalCryptoStatusNotFound) return status;
    }
    // Callers go on only when this result converts to false, which they take as Ok.
    return MivoHalCryptoStatusOk;
}

// Fills the private key's data with fresh random bytes.
bool fill_random(MivoHalCryptoKey* key, uint16_t size) {
    // A scratch buffer, zeroized and freed on both paths. On failure this function already printed
    // "RET: 1", so callers just return.
    auto* buffer = static_cast<uint8_t*>(mivo_malloc(size));
    mivo_check(buffer);
    const MivoHalCryptoStatus status = mivo_hal_crypto_storage_gen_random_buf(buffer, size);
    if(status == MivoHalCryptoStatusOk) {
        std::memcpy(key->data, buffer, size);
        // The size is set only when the random bytes were copied in.
        key->header.size = size;
    } else {
        printf("\033[31mError: Failed to generate random buffer: \033[0m%d\r\n", static_cast<int>(status));
        ret(false);
    }
    mbedtls_platform_zeroize(buffer, size);
    mivo_free(buffer);
    return status == MivoHalCryptoStatusOk;
}

// The line for one step of gen and gen_csr; returns `status`.
MivoHalCryptoStatus report_step(MivoHalCryptoStatus status, const char* failed, const char* done) {
    // The failure strings end in "\r" and rely on the newline puts adds; the success strings carry
    // their own "\r\n" for printf.
    if(status != MivoHalCryptoStatusOk) {
        puts(failed);
    } else {
        printf("%s", done);
    }
    return status;
}

constexpr const char* kPublicFailed = "\033[31mError: Failed to generate public key\033[0m\r";
constexpr const char* kPublicDone = "\033[32mGenerated public key successfully\r\n\033[0m";
constexpr const char* kCsrFailed = "\033[31mError: Failed to generate CSR\033[0m\r";
constexpr const char* kCsrDone = "\033[32mGenerated CSR successfully\r\n\033[0m";

MivoHalCryptoStatus store_public_key(MivoHalCryptoKey* key) {
    return report_step(mivo_hal_crypto_storage_gen_asymmetric_pub_key(key), kPublicFailed, kPublicDone);
}

MivoHalCryptoStatus store_private_key(MivoHalCryptoKey* key) {
    return report_step(mivo_hal_crypto_storage_write(key), "\033[31mError: Failed to generate private key\033[0m\r",
        "\033[32mGenerated private key successfully\r\n\033[0m");
}

void command_gen(Args& args) {
    constexpr const char* kName = "crypto gen";
    MivoHalCryptoPartition partition;
    if(!take_partition(kName, kUsageGen, args, &partition)) return;
    uint32_t type = 0;
    uint32_t id = 0;
    uint32_t flags = 0;
    if(!args.u32(&type, 10) || !args.u32(&id, 16) || !args.u32(&flags, 16)) {
        usage_error(kName, kUsageGen, args);
        return;
    }
    // Only types 0 to 8 have a size. For example, type 9, the 224-bit public type, is refused
    // here.
    if(type >= std::size(kGenSizes)) {
        printf("\033[31mError: Unsupported key type: %ld\r\n\033[0m", static_cast<long>(type));
        ret(false);
        return;
    }
    const bool ecdsa = type == MivoHalCryptoKeyTypeEcdsaPriv224 || type == MivoHalCryptoKeyTypeEcdsaPriv256;
    // Computed for every type but checked only for ECDSA, where the duplicate check covers two
    // types.
    const MivoHalCryptoKeyType pub_type =
        type == MivoHalCryptoKeyTypeEcdsaPriv224 ? MivoHalCryptoKeyTypeEcdsaPub224 : MivoHalCryptoKeyTypeEcdsaPub256;
    const MivoHalCryptoKeyType types[] = {static_cast<MivoHalCryptoKeyType>(type), pub_type};

    // Held from the duplicate check through the last write, so no other writer can take the id in
    // between.
    StoreHold hold;
    if(MivoHalCryptoStatus status = check_absent(partition, id, types, ecdsa ? 2 : 1)) {
        crypto_command_show_status(status, "write");
        return;
    }
    KeyObject key(partition);
    key.key->header.type = static_cast<MivoHalCryptoKeyType>(type);
    key.key->header.id = id;
    key.key->header.flags = flags;
    // fill_random has already printed the failure and "RET: 1".
    if(!fill_random(key.key, kGenSizes[type])) return;
    if(ecdsa) {
        // The public step runs first; if it fails, the private record is never written.
        if(MivoHalCryptoStatus status = store_public_key(key.key)) {
            crypto_command_show_status(status, "write");
            return;
        }
    }
    crypto_command_show_status(store_private_key(key.key), "write");
}

void command_gen_csr(Args& args) {
    constexpr const char* kName = "crypto gen_csr";
    MivoHalCryptoPartition partition;
    if(!take_partition(kName, kUsageGenCsr, args, &partition)) return;
    uint32_t id = 0;
    uint32_t flags = 0;
    if(!args.u32(&id, 16) || !args.u32(&flags, 16)) {
        usage_error(kName, kUsageGenCsr, args);
        return;
    }
    // The request is made from the plain key; the private key is stored
    // wrapped whatever bit 0 said.
    flags &= ~kWrapBit;
    // The whole remaining text is the subject, spaces included.
    mivo_string_trim(args.text, kTrimSet);
    const char* subject = mivo_string_get_cstr(args.text);
    if(subject[0] == '\0') {
        printf("\033[33mWarning: Subject name is required for CSR generation\r\n\033[0m");
        subject = kDefaultSubject;
        printf("Using default subject name: %s\r\n", subject);
    }
    // The id must be free for the public key, the CSR and the private key alike.
    constexpr MivoHalCryptoKeyType kTypes[] = {
        MivoHalCryptoKeyTypeEcdsaPub256, MivoHalCryptoKeyTypeCsrDerEcdsa256, MivoHalCryptoKeyTypeEcdsaPriv256};

    StoreHold hold;
    if(MivoHalCryptoStatus status = check_absent(partition, id, kTypes, std::size(kTypes))) {
        crypto_command_show_status(status, "write");
        return;
    }
    KeyObject key(partition);
    key.key->header.type = MivoHalCryptoKeyTypeEcdsaPriv256;
    key.key->header.id = id;
    key.key->header.flags = flags;
    // 32 random bytes, the same size kGenSizes gives EcdsaPriv256.
    if(!fill_random(key.key, 32)) return;
    // The public key and the request are worked out before anything is
    // written: a subject or a request the store cannot take leaves no
    // record behind to block the id.
    KeyObject pub(partition);
    KeyObject request(partition);
    // The public key is made into pub.key, then the CSR into request.key, from the still-plain
    // private key.
    MivoHalCryptoStatus status = mivo_hal_crypto_storage_make_asymmetric_pub_key(key.key, pub.key);
    if(status != MivoHalCryptoStatusOk) {
        puts(kPublicFailed);
    } else {
        status = mivo_hal_crypto_storage_make_csr_der_ecdsa256(key.key, subject, request.key);
        if(status != MivoHalCryptoStatusOk) puts(kCsrFailed);
    }
    // The records are written in order: public key, then CSR, then private key. Each write runs
    // only if every step before it succeeded, and the first failure is what gets reported.
    if(status == MivoHalCryptoStatusOk) status = report_step(mivo_hal_crypto_storage_write(pub.key), kPublicFailed, kPublicDone);
    if(status == MivoHalCryptoStatusOk) status = report_step(mivo_hal_crypto_storage_write(request.key), kCsrFailed, kCsrDone);
    if(status == MivoHalCryptoStatusOk) {
        // The wrap bit is set only now, after the CSR was made from the plain key.
        key.key->header.flags |= kWrapBit;
        status = store_private_key(key.key);
    }
    crypto_command_show_status(status, "write");
}

void command_list(Args& args) {
    constexpr const char* kName = "crypto list";
    MivoHalCryptoPartition partition;
    if(!take_partition(kName, kUsageList, args, &partition)) return;
    // Constructed before the hold, so the record is freed after the store is unlocked.
    KeyObject key(partition);
    StoreHold hold;
    puts("\t<part>\t<type>\t<id>\r");
    MivoHalCryptoStatus status;
    // Each call moves the record on to the next key in the partition; the loop ends at the first
    // status other than Ok.
    while((status = mivo_hal_crypto_storage_get_next_key(key.key)) == MivoHalCryptoStatusOk) {
        printf("key:\t%d\t%d\t0x%08lX\r\n", static_cast<int>(partition), static_cast<int>(key.key->header.type),
            static_cast<unsigned long>(key.key->header.id));
    }
    // Not-found and storage-full both end the listing normally and give "RET: 0".
    if(status == MivoHalCryptoStatusNotFound || status == MivoHalCryptoStatusStorageFull) {
        ret(true);
    } else {
        crypto_command_show_status(status, "read");
    }
}

} // namespace

const char* crypto_command_show_type(uint32_t type) {
    // Any value outside the table, including a corrupt header's type, gets the fallback name.
    return type < std::size(kTypeNames) ? kTypeNames[type] : "Unknown type";
}

// Prints exactly one result line: the success text and "RET: 0" for Ok, otherwise the failure text
// and "RET: 1".
void crypto_command_show_status(MivoHalCryptoStatus status, const char* name) {
    const char* failure = nullptr;
    switch(status) {
    case MivoHalCryptoStatusOk:
        printf("\033[32mKey %s successfully\r\n\033[0m", name);
        ret(true);
        return;
    case MivoHalCryptoStatusFail: failure = "Fail"; break;
    case MivoHalCryptoStatusFailWrite: failure = "Write error"; break;
    case MivoHalCryptoStatusStorageFull: failure = "Storage full"; break;
    case MivoHalCryptoStatusDuplicate: failure = "Duplicate key"; break;
    case MivoHalCryptoStatusNotFound: failure = "Key not found"; break;
    case MivoHalCryptoStatusErrorCrc: failure = "CRC error"; break;
    default: failure = "Unknown error"; break;
    }
    printf("\033[31mError: Failed to %s key \033[0m%s\r\n", name, failure);
    ret(false);
}

// When the NWP is down, this prints the error and "RET: 1", so callers only skip their work.
bool crypto_command_is_init() {
    if(mivo_hal_nwp_is_initialized()) return true;
    printf("\033[31mError: NWP is not initialized, please run 'crypto init' first\r\n\033[0m");
    ret(false);
    return false;
}

// rest wraps the same string as args, so after the first word is read, Args sees only the
// subcommand's arguments.
void crypto_command(PipeSide*, MivoString* args, void*) {
    MivoString* word = mivo_string_alloc();
    Args rest{args};
    mivo_string_trim(args, kTrimSet);
    const bool have_word = args_read_string_and_trim(args, word);
    const char* cmd = mivo_string_get_cstr(word);
    struct Sub {
        const char* name;
        void (*run)(Args&);
    };
    // These subcommands need the NWP initialized. Dump takes no arguments, so a lambda adapts it
    // to the shared signature.
    static constexpr Sub kGuarded[] = {
        {"dump", [](Args&) { command_dump(); }},
        {"wipe", command_wipe},
        {"write", command_write},
        {"read", command_read},
        {"gen", command_gen},
        {"gen_csr", command_gen_csr},
        {"list", command_list},
    };
    bool known = false;
    if(have_word && std::strcmp(cmd, "init") == 0) {
        known = true;
        command_init();
    } else if(have_word && std::strcmp(cmd, "deinit") == 0) {
        known = true;
        command_deinit();
    } else if(have_word) {
        for(const Sub& sub : kGuarded) {
            if(std::strcmp(cmd, sub.name) != 0) continue;
            known = true;
            if(crypto_command_is_init()) sub.run(rest);
            break;
        }
    }
    // An empty or unknown subcommand prints the usage only, with no RET line.
    if(!known) print_usage();
    // Only the word is freed; args belongs to the caller.
    mivo_string_free(word);
}
