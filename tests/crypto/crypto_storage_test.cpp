// The hardware key store on the NWP's common flash: the record format, the
// scans and their edge cases, wrapping, damaged flash, public keys and
// certificate requests checked by outside tools, and its lock.
#include "crypto_test_support.h"

#include "mivo_hal_crypto.h"
#include "mivo_hal_crypto_storage.h"

#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace crypto_test;

// Exercises the key store in the crypto HAL against the NWP simulator, one boot per test, and
// checks statuses, raw flash bytes, simulator call counts and log text afterwards. write_record
// and read_record wrap the alloc, fill, write or read, free sequence so that each test states only
// a record. walk lists the ids a partition yields. Records are packed from each partition's start
// (main at 0, user at 0x4000) as a 28-byte header followed by the data bytes. The simulator's
// flash and counters last only for a boot unless a state directory is set. Each fail_next or
// oversize_next_wrap call arms the simulator for the store call right after it, so it must be made
// just before that call.
struct Record {
    MivoHalCryptoKeyType type;
    // Bit zero (MivoHalCryptoKeyFlagWrap) asks the store to wrap the data; the tests expect the
    // other bits to be stored as given.
    uint32_t flags;
    uint32_t id;
    Bytes data;
};

// Writes one record through a freshly allocated key and always frees it, whatever the status. The
// optional outputs are read after the write, because the write picks the slot and can change the
// size.
MivoHalCryptoStatus write_record(MivoHalCryptoPartition partition, const Record& r, uint32_t* address = nullptr,
                                 uint16_t* size = nullptr) {
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(partition);
    key->header.type = r.type;
    key->header.flags = r.flags;
    key->header.id = r.id;
    // The store stops the firmware above 996 bytes (see MisuseStops), so the 16-bit cast never
    // truncates in these tests.
    key->header.size = static_cast<uint16_t>(r.data.size());
    std::copy(r.data.begin(), r.data.end(), key->data);
    const MivoHalCryptoStatus status = mivo_hal_crypto_storage_write(key);
    if(address) *address = key->address;
    // After wrapping this can differ from r.data.size(), for example 24 plain bytes stored as 32.
    if(size) *size = key->header.size;
    mivo_hal_crypto_storage_free(key);
    return status;
}

// A copy of the results taken before the key is freed, so the assertions can run outside the
// booted firmware.
struct Loaded {
    MivoHalCryptoStatus status;
    uint32_t address;
    MivoHalCryptoKeyHeader header;
    Bytes data;
};

Loaded read_record(MivoHalCryptoPartition partition, MivoHalCryptoKeyType type, uint32_t id) {
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(partition);
    // A missing record leaves address at 0 (ReadAndWalkEnds relies on this).
    Loaded out{mivo_hal_crypto_storage_read(key, type, id), key->address, key->header, {}};
    // The data is kept whatever the status, so a CRC failure still shows the bytes. The min stops
    // a header size larger than the buffer from reading past it.
    out.data.assign(key->data, key->data + std::min<size_t>(key->header.size, key->length));
    mivo_hal_crypto_storage_free(key);
    return out;
}

// Walks a partition: the ids seen and the status that ended the walk.
std::pair<std::vector<uint32_t>, MivoHalCryptoStatus> walk(MivoHalCryptoPartition partition) {
    std::vector<uint32_t> ids;
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(partition);
    MivoHalCryptoStatus status;
    while((status = mivo_hal_crypto_storage_get_next_key(key)) == MivoHalCryptoStatusOk) ids.push_back(key->header.id);
    mivo_hal_crypto_storage_free(key);
    return {ids, status};
}

// Values wrap modulo 256. counting(16) gives 00..0f and counting(4, 0x40) gives 40 41 42 43.
Bytes counting(size_t n, uint8_t from = 0) {
    Bytes b(n);
    for(size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Copies the whole simulated flash and slices it, so address + size must stay within the flash.
Bytes flash_at(uint32_t address, size_t size) {
    const Bytes flash = nwp_sim_crypto::flash();
    return Bytes(flash.begin() + address, flash.begin() + address + static_cast<std::ptrdiff_t>(size));
}

// Pins the exact bytes of one record and shows that records are packed back to back.
TEST(KeyStore, GoldenRecordAndTheNextOneRightAfterIt) {
    std::vector<uint32_t> addresses(3);
    ASSERT_TRUE(run_booted([&] {
        EXPECT_EQ(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 1, counting(16)}, &addresses[0]),
            MivoHalCryptoStatusOk);
        EXPECT_EQ(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 2, counting(16)}, &addresses[1]),
            MivoHalCryptoStatusOk);
        EXPECT_EQ(write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeAes128, 0, 1, counting(16)}, &addresses[2]),
            MivoHalCryptoStatusOk);
    }));
    // There are 28 header bytes, then the data 00..0f. Bytes 6-7 hold the size little-endian (1000
    // is 16) and bytes 16-19 hold the id (01000000 is 1).
    EXPECT_EQ(to_hex(flash_at(0, 44)),
        "564c4154ffff1000000000000000000001000000ffffffff9a371fea000102030405060708090a0b0c0d0e0f");
    // The second main record starts at 28 + 16 = 0x2C. The user partition's first record starts at
    // 0x4000.
    EXPECT_EQ(addresses, (std::vector<uint32_t>{0x0000, 0x002C, 0x4000}));
    // The bytes are the same in both partitions, so nothing in a record depends on its partition
    // or its address.
    EXPECT_EQ(flash_at(0x4000, 44), flash_at(0, 44));
}

TEST(KeyStore, DuplicatesAreRefusedWithinAPartitionOnly) {
    MivoHalCryptoStatus again = MivoHalCryptoStatusOk, other = MivoHalCryptoStatusFail;
    uint32_t writes_before = 0, writes_after = 0;
    ASSERT_TRUE(run_booted([&] {
        // This write has no expectation of its own: it is only the first of the pair.
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeHmacSha256, 0, 7, counting(32)});
        writes_before = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite);
        again = write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeHmacSha256, 0, 7, counting(32, 9)});
        writes_after = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite);
        other = write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeHmacSha256, 0, 7, counting(32, 9)});
    }));
    EXPECT_EQ(again, MivoHalCryptoStatusDuplicate);
    // A duplicate is found by the scan and is refused before any program reaches the NWP.
    EXPECT_EQ(writes_after, writes_before);
    EXPECT_EQ(other, MivoHalCryptoStatusOk);
    // The log gives the type as its enum number and the id as eight hex digits.
    EXPECT_NE(fw_test::log_text().find("Key with type 4 and id 0x00000007 already exists"), std::string::npos);
}

// Writes each case and reads it back at once. Wrapping is detected by the stored bytes no longer
// starting with the plain key.
TEST(KeyStore, FlagBitZeroWrapsTheKey) {
    struct Case {
        MivoHalCryptoKeyType type;
        uint32_t flags;
        size_t plain;
        uint16_t stored;
        bool wrapped;
    };
    // Wrapped sizes come back as multiples of 16 (20, 24 and 28 become 32; 16 and 64 stay). The
    // AES-192 row sets no flag, yet it expects a 32-byte stored form that differs from the key.
    // The flags 0x3 row has bit zero set and is wrapped.
    const Case cases[] = {
        {MivoHalCryptoKeyTypeAes128, 0, 16, 16, false},
        {MivoHalCryptoKeyTypeAes128, MivoHalCryptoKeyFlagWrap, 16, 16, true},
        {MivoHalCryptoKeyTypeAes192, MivoHalCryptoKeyFlagNone, 24, 32, true},
        {MivoHalCryptoKeyTypeEcdsaPriv224, MivoHalCryptoKeyFlagWrap, 28, 32, true},
        {MivoHalCryptoKeyTypeHmacSha1, MivoHalCryptoKeyFlagWrap, 20, 32, true},
        {MivoHalCryptoKeyTypeHmacSha512, 0x3, 64, 64, true},
    };
    std::vector<Loaded> loaded;
    ASSERT_TRUE(run_booted([&] {
        uint32_t id = 1;
        for(const Case& c : cases) {
            EXPECT_EQ(write_record(MivoHalCryptoPartitionMain, {c.type, c.flags, id, counting(c.plain, 0x40)}),
                MivoHalCryptoStatusOk);
            loaded.push_back(read_record(MivoHalCryptoPartitionMain, c.type, id++));
        }
    }));
    for(size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(loaded[i].status, MivoHalCryptoStatusOk);
        EXPECT_EQ(loaded[i].header.size, cases[i].stored);
        EXPECT_EQ(loaded[i].header.flags, cases[i].flags); // stored unchanged
        const Bytes plain = counting(cases[i].plain, 0x40);
        // The stored length is never shorter than the plain length in this table, so comparing the
        // plain length of bytes stays within loaded data.
        const bool same = std::equal(plain.begin(), plain.end(), loaded[i].data.begin());
        EXPECT_EQ(same, !cases[i].wrapped);
    }
}

// Two separate boots share the simulator's state through a temporary directory. The second boot
// uses only the stored wrapped bytes.
TEST(KeyStore, WrappedKeysSurviveARestartAndWorkInTheEngines) {
    TempDir dir;
    // Without a state directory, the second boot would start from fresh flash and the read would
    // find nothing.
    nwp_sim::set_state_dir(dir.path.c_str());
    const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
    const Bytes block = hex("6bc1bee22e409f96e93d7e117393172a");
    ASSERT_TRUE(run_booted([&] {
        EXPECT_EQ(write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeAes128, MivoHalCryptoKeyFlagWrap, 5, key}),
            MivoHalCryptoStatusOk);
    }));
    Bytes cipher(16);
    Loaded loaded{};
    ASSERT_TRUE(run_booted([&] {
        loaded = read_record(MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeAes128, 5);
        MivoHalCryptoAes* aes =
            mivo_hal_crypto_aes_init(MivoHalCryptoAesModeECB, loaded.data.data(), 16, MivoHalCryptoWrappingModeOn);
        EXPECT_TRUE(mivo_hal_crypto_aes_encrypt(aes, nullptr, block.data(), 16, cipher.data()));
        mivo_hal_crypto_aes_deinit(aes);
    }));
    // Cleared so that later tests boot with fresh flash again.
    nwp_sim::set_state_dir(nullptr);
    EXPECT_EQ(loaded.status, MivoHalCryptoStatusOk);
    EXPECT_NE(loaded.data, key);
    // This is the ciphertext the plain key gives for this block. The wrapped form therefore still
    // stands for that key after the restart.
    EXPECT_EQ(to_hex(cipher), "3ad77bb40d7a3660a89ecaf32466ef97");
}

TEST(KeyStore, ChangedDataReadsAsCrcErrorAndStillWalks) {
    Loaded loaded{};
    std::pair<std::vector<uint32_t>, MivoHalCryptoStatus> walked;
    ASSERT_TRUE(run_booted([&] {
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes256, 0, 1, counting(32)});
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes256, 0, 2, counting(32)});
        const uint8_t zero = 0;
        // Offset 28 + 5 is data byte 5 of the first record, which counting set to 5.
        nwp_sim_crypto::set_flash(28 + 5, {&zero, 1});
        loaded = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes256, 1);
        walked = walk(MivoHalCryptoPartitionMain);
    }));
    EXPECT_EQ(loaded.status, MivoHalCryptoStatusErrorCrc);
    // The read reports the CRC error but still hands back the changed data. Byte 6 is untouched.
    EXPECT_EQ(loaded.data[5], 0);
    EXPECT_EQ(loaded.data[6], 6);
    EXPECT_NE(fw_test::log_text().find("Error: Key CRC32 mismatch for read key"), std::string::npos);
    // Walking does not check CRCs: both ids appear, and the walk ends at the erased flash after
    // record 2.
    EXPECT_EQ(walked.first, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(walked.second, MivoHalCryptoStatusNotFound);
}

TEST(KeyStore, ReadAndWalkEnds) {
    Loaded missing{};
    std::pair<std::vector<uint32_t>, MivoHalCryptoStatus> empty, full;
    ASSERT_TRUE(run_booted([&] {
        missing = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 1);
        empty = walk(MivoHalCryptoPartitionMain);
        // Three records of 28 + 996 = 1024 bytes, then one of 28 + 995 = 1023, fill 4095 of the
        // user partition's 4096 bytes.
        for(uint32_t id = 0; id < 4; id++) {
            write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeMatterDAC, 0, id, counting(id < 3 ? 996 : 995)});
        }
        full = walk(MivoHalCryptoPartitionUser);
    }));
    EXPECT_EQ(missing.status, MivoHalCryptoStatusNotFound);
    // A failed lookup leaves the address at zero.
    EXPECT_EQ(missing.address, 0u);
    EXPECT_EQ(empty.second, MivoHalCryptoStatusNotFound);
    EXPECT_TRUE(empty.first.empty());
    EXPECT_EQ(full.first.size(), 4u);
    // With no erased header left to end on, the walk reports StorageFull instead of NotFound.
    EXPECT_EQ(full.second, MivoHalCryptoStatusStorageFull);
}

// Three 1024-byte records end at 0x4C00. A fourth of 996 bytes would reach 0x4FFF, the partition's
// last byte, so it is refused; one of 995 bytes stops at 0x4FFE.
TEST(KeyStore, TheLastByteOfAPartitionIsNeverUsed) {
    MivoHalCryptoStatus fits = MivoHalCryptoStatusFail, one_more = MivoHalCryptoStatusOk;
    uint32_t writes = 0;
    ASSERT_TRUE(run_booted([&] {
        for(uint32_t id = 0; id < 3; id++) write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeMatterCD, 0, id, counting(996)});
        // 0x4C00 + 28 + 995 is the partition's last address.
        one_more = write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeMatterCD, 0, 3, counting(996)});
        // There are two programs per stored record (see FlashCallsPerOperation), so 6 means the
        // refused fourth record wrote nothing.
        writes = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite);
        fits = write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeMatterCD, 0, 4, counting(995)});
    }));
    EXPECT_EQ(one_more, MivoHalCryptoStatusStorageFull);
    EXPECT_EQ(writes, 6u);
    EXPECT_EQ(fits, MivoHalCryptoStatusOk);
    const std::string& log = fw_test::log_text();
    const size_t exceeds = log.find("Key exceeds storage limits");
    ASSERT_NE(exceeds, std::string::npos);
    // The second message is searched for after the first, so the order of the log lines is checked
    // too.
    EXPECT_NE(log.find("No free space for key storage", exceeds), std::string::npos);
    // The partition's last byte stays erased even after the 995-byte record fits.
    EXPECT_EQ(nwp_sim_crypto::flash()[0x4FFF], 0xFF);
}

TEST(KeyStore, BytesPastTheSizeAreZeroedBeforeTheCrc) {
    MivoHalCryptoStatus written = MivoHalCryptoStatusFail;
    Loaded loaded{};
    ASSERT_TRUE(run_booted([&] {
        // The key is built by hand so that the buffer past the size can be filled before the
        // write.
        MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
        key->header.type = MivoHalCryptoKeyTypeAes128;
        key->header.id = 1;
        key->header.size = 16;
        std::memset(key->data, 0xA5, key->length); // an earlier, longer record's leftovers
        written = mivo_hal_crypto_storage_write(key);
        mivo_hal_crypto_storage_free(key);
        loaded = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 1);
    }));
    EXPECT_EQ(written, MivoHalCryptoStatusOk);
    // The read uses a fresh buffer and still passes its CRC, so the stored CRC does not depend on
    // the 0xA5 bytes past the size.
    EXPECT_EQ(loaded.status, MivoHalCryptoStatusOk);
    // Only 28 + 16 bytes reach the flash. The four bytes after the record are still erased.
    EXPECT_EQ(flash_at(44, 4), Bytes(4, 0xFF));
}

TEST(KeyStore, RefusedOrOversizeWrapsWriteNothing) {
    std::vector<MivoHalCryptoStatus> results;
    ASSERT_TRUE(run_booted([&] {
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Wrap, 0x61);
        // Flags 1 request wrapping, so every write here passes through the NWP's wrap call.
        results.push_back(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes256, 1, 1, counting(32)}));
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::Wrap, 0x62);
        results.push_back(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeHmacSha384, 1, 2, counting(48)}));
        // A wrapped result of 1008 bytes cannot fit the 996-byte data buffer, so the write fails.
        nwp_sim_crypto::oversize_next_wrap(1008);
        results.push_back(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeHmacSha384, 1, 3, counting(48)}));
        // A 96-byte result fits. The record then stores 96 bytes instead of the 48 plain ones.
        nwp_sim_crypto::oversize_next_wrap(96);
        results.push_back(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeHmacSha384, 1, 4, counting(48)}));
    }));
    EXPECT_EQ(results, (std::vector<MivoHalCryptoStatus>{MivoHalCryptoStatusFail, MivoHalCryptoStatusFail,
                           MivoHalCryptoStatusFail, MivoHalCryptoStatusOk}));
    // The first three writes made no program. Both programs belong to the record for id 4, which
    // therefore sits at address 0.
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), 2u);
    EXPECT_EQ(flash_at(0, 28)[6], 96); // the size the NWP reported
}

// A header as a foreign writer (or damage) left it.
Bytes header_bytes(uint32_t magic, uint16_t size, uint32_t type, uint32_t id) {
    MivoHalCryptoKeyHeader h{magic, 0xFFFF, size, static_cast<MivoHalCryptoKeyType>(type), 0, id, 0xFFFFFFFF, 0};
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    return Bytes(p, p + sizeof(h));
}

TEST(KeyStore, ARecordTooLargeForABufferIsSteppedOverAndLoadsAsFail) {
    Loaded big{}, after{};
    std::pair<std::vector<uint32_t>, MivoHalCryptoStatus> walked;
    uint32_t appended = 0;
    ASSERT_TRUE(run_booted([&] {
        // A size of 1000 is more than the 996-byte buffer that alloc provides.
        nwp_sim_crypto::set_flash(0, header_bytes(kMivoHalCryptoKeyMagic, 1000, MivoHalCryptoKeyTypeMatterPAI, 1));
        const Bytes zeros(1000, 0);
        nwp_sim_crypto::set_flash(28, zeros);
        // The scan steps over the oversized record by its header size, so the new record lands at
        // 28 + 1000.
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 2, counting(16)}, &appended);
        big = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeMatterPAI, 1);
        after = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 2);
        walked = walk(MivoHalCryptoPartitionMain);
    }));
    EXPECT_EQ(appended, 28u + 1000u);
    // The oversized record is found but cannot be loaded into the buffer, so the read fails.
    EXPECT_EQ(big.status, MivoHalCryptoStatusFail);
    // The record after the oversized one is still found by stepping over it.
    EXPECT_EQ(after.status, MivoHalCryptoStatusOk);
    EXPECT_TRUE(walked.first.empty());
    // The walk stops at the first record with Fail and yields no id.
    EXPECT_EQ(walked.second, MivoHalCryptoStatusFail);
}

TEST(KeyStore, AForeignMagicIsReportedNotACrash) {
    std::vector<MivoHalCryptoStatus> results;
    ASSERT_TRUE(run_booted([&] {
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 1, counting(16)});
        // The foreign magic sits at 0x2C, right after the valid first record.
        nwp_sim_crypto::set_flash(44, header_bytes(0x12345678, 16, 0, 2));
        results.push_back(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 3, counting(16)}));
        results.push_back(read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 3).status);
        results.push_back(read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 1).status);
        results.push_back(walk(MivoHalCryptoPartitionMain).second);
    }));
    // Any scan that must go past 0x2C fails: the write of id 3, the read of id 3 and the walk. Id
    // 1 is found before the damage and reads Ok.
    EXPECT_EQ(results, (std::vector<MivoHalCryptoStatus>{MivoHalCryptoStatusFail, MivoHalCryptoStatusFail,
                           MivoHalCryptoStatusOk, MivoHalCryptoStatusFail}));
    EXPECT_NE(fw_test::log_text().find("Corrupt key store at 0x0000002c"), std::string::npos);
}

TEST(KeyStore, UncleanSlotFailedProgramAndTornHeader) {
    std::vector<MivoHalCryptoStatus> results;
    uint32_t torn_next = 0;
    Loaded torn{};
    ASSERT_TRUE(run_booted([&] {
        // Something left past the end of the records.
        const uint8_t zero = 0;
        // Byte 40 lies inside the 44-byte slot a 16-byte record would take at address 0. The write
        // needs the whole slot erased, so it fails.
        nwp_sim_crypto::set_flash(40, {&zero, 1});
        results.push_back(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 1, counting(16)}));
        // A program that answers 0 but changes a byte.
        nwp_sim_crypto::corrupt_next_write(20);
        results.push_back(write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeAes128, 0, 1, counting(16)}));
        // A program the NWP refuses.
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::FlashWrite, 0x44);
        results.push_back(write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeAes128, 0, 2, counting(16)}));
        // A header whose data never reached the flash.
        nwp_sim_crypto::set_flash(0x402C, header_bytes(kMivoHalCryptoKeyMagic, 16, MivoHalCryptoKeyTypeAes128, 2));
        // The torn record is stepped over by its header's size.
        results.push_back(write_record(MivoHalCryptoPartitionUser, {MivoHalCryptoKeyTypeAes192, 0, 3, counting(24)}, &torn_next));
        // The torn record's data reads back as erased bytes, which fail the header's CRC.
        torn = read_record(MivoHalCryptoPartitionUser, MivoHalCryptoKeyTypeAes128, 2);
    }));
    EXPECT_EQ(results, (std::vector<MivoHalCryptoStatus>{MivoHalCryptoStatusFail, MivoHalCryptoStatusFailWrite,
                           MivoHalCryptoStatusFail, MivoHalCryptoStatusOk}));
    EXPECT_NE(fw_test::log_text().find("Failed to find a clean place for key storage: 1"), std::string::npos);
    EXPECT_NE(fw_test::log_text().find("Failed to write key"), std::string::npos);
    EXPECT_NE(fw_test::log_text().find("Failed to write to NWP flash: 0x00000044"), std::string::npos);
    EXPECT_EQ(torn.status, MivoHalCryptoStatusErrorCrc);
    // The new record lands after two 44-byte slots: the damaged record and the torn one.
    EXPECT_EQ(torn_next, 0x4000u + 2 * 44);
}

TEST(KeyStore, FlashCallsPerOperation) {
    uint32_t reads_write = 0, writes_write = 0, reads_read = 0;
    ASSERT_TRUE(run_booted([&] {
        for(uint32_t id = 0; id < 3; id++) write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, id, counting(16)});
        // Counts are taken after three records exist, so the next write scans three headers plus
        // the erased one.
        const uint32_t r0 = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashRead);
        const uint32_t w0 = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite);
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 3, counting(16)});
        reads_write = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashRead) - r0;
        writes_write = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite) - w0;
        const uint32_t r1 = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashRead);
        // Id 2 is the third record, so the scan reads three headers before loading its data.
        read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeAes128, 2);
        reads_read = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashRead) - r1;
    }));
    // Four headers, the slot, then header and data back.
    EXPECT_EQ(reads_write, 4u + 1 + 2);
    EXPECT_EQ(writes_write, 2u);
    // Three headers up to the record, then its data (its header was just read).
    EXPECT_EQ(reads_read, 3u + 1);
}

TEST(KeyStore, RandomBytes) {
    Bytes first(1024);
    MivoHalCryptoStatus ok = MivoHalCryptoStatusFail, retried = MivoHalCryptoStatusFail, failed = MivoHalCryptoStatusOk;
    ASSERT_TRUE(run_booted([&] {
        // 1024 bytes in one call are accepted. The crash check below shows that 1025 are not.
        ok = mivo_hal_crypto_storage_gen_random_buf(first.data(), first.size());
        uint8_t b[8];
        // Nine duplicate answers in a row are ridden out. Ten make the call fail with the status
        // in the log.
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::TrngRandom, SL_STATUS_TRNG_DUPLICATE, 9);
        retried = mivo_hal_crypto_storage_gen_random_buf(b, sizeof(b));
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::TrngRandom, SL_STATUS_TRNG_DUPLICATE, 10);
        failed = mivo_hal_crypto_storage_gen_random_buf(b, sizeof(b));
    }));
    EXPECT_EQ(ok, MivoHalCryptoStatusOk);
    EXPECT_EQ(retried, MivoHalCryptoStatusOk);
    EXPECT_EQ(failed, MivoHalCryptoStatusFail);
    EXPECT_NE(fw_test::log_text().find("Failed to get random numbers: 0x00000b62"), std::string::npos);
    // The test expects the simulator to count three TRNG key programmings over the three calls
    // above.
    EXPECT_EQ(nwp_sim_crypto::trng_keys_programmed(), 3u);
    EXPECT_EQ(run_crashing([] {
        static uint8_t b[1025];
        mivo_hal_crypto_storage_gen_random_buf(b, sizeof(b));
    }),
        "mivo_check failed");
}

TEST(KeyStore, MisuseStops) {
    EXPECT_EQ(run_crashing([] {
        // Partition index 2 is past the last supported partition. The write, not the alloc, stops
        // the firmware and logs the index.
        MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMax);
        mivo_hal_crypto_storage_write(key);
    }),
        "Fatal Error");
    EXPECT_NE(fw_test::log_text().find("Unsupported partition for key storage: 2"), std::string::npos);
    EXPECT_EQ(run_crashing([] {
        MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
        // 997 is one byte past the largest data size the store accepts.
        key->header.size = 997;
        mivo_hal_crypto_storage_write(key);
    }),
        "mivo_check failed");
    EXPECT_EQ(run_crashing([] { mivo_hal_crypto_storage_free(nullptr); }), "mivo_check failed");
}

// The P-256 key of the shared deterministic vectors.
const Bytes kPriv256 = hex("C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721");
// A 28-byte P-224 private scalar.
const Bytes kPriv224 = hex("F220266E1105BFE3083E03EC7A3A654651F45E37167E88600BF257C1");

// Needs /usr/bin/python3 with the cryptography package. It prints the uncompressed X9.62 point as
// lower-case hex, the form to_hex gives.
std::string python_point(const Bytes& priv, const char* curve) {
    std::string out;
    run("/usr/bin/python3 -c \"from cryptography.hazmat.primitives.asymmetric import ec;"
        "from cryptography.hazmat.primitives import serialization as s;"
        "k=ec.derive_private_key(int('" + to_hex(priv) + "',16), ec." + curve + "());"
        "print(k.public_key().public_bytes(s.Encoding.X962, s.PublicFormat.UncompressedPoint).hex())\"",
        &out);
    while(!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Builds a private-key record in memory without storing it. Passes it to the store, which stores
// the public point under the matching public type with the same id.
MivoHalCryptoStatus derive_public(MivoHalCryptoKeyType type, const Bytes& priv, uint32_t id, uint32_t flags = 0) {
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
    key->header.type = type;
    key->header.size = static_cast<uint16_t>(priv.size());
    key->header.id = id;
    key->header.flags = flags;
    std::copy(priv.begin(), priv.end(), key->data);
    const MivoHalCryptoStatus status = mivo_hal_crypto_storage_gen_asymmetric_pub_key(key);
    mivo_hal_crypto_storage_free(key);
    return status;
}

TEST(KeyStore, PublicKeysAreThePointsPythonDerives) {
    Loaded p224{}, p256{}, wrapped{};
    MivoHalCryptoStatus from_wrapped = MivoHalCryptoStatusOk;
    ASSERT_TRUE(run_booted([&] {
        EXPECT_EQ(derive_public(MivoHalCryptoKeyTypeEcdsaPriv224, kPriv224, 1), MivoHalCryptoStatusOk);
        // Flags 0x2 are given so the test can check that the public record carries them over.
        EXPECT_EQ(derive_public(MivoHalCryptoKeyTypeEcdsaPriv256, kPriv256, 2, 0x2), MivoHalCryptoStatusOk);
        p224 = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPub224, 1);
        p256 = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPub256, 2);
        // A key stored wrapped and read back is the NWP's form, not a key.
        write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeEcdsaPriv256, MivoHalCryptoKeyFlagWrap, 3, kPriv256});
        MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
        // The data read back is the NWP's wrapped form, so deriving a point from it fails and
        // stores nothing.
        EXPECT_EQ(mivo_hal_crypto_storage_read(key, MivoHalCryptoKeyTypeEcdsaPriv256, 3), MivoHalCryptoStatusOk);
        from_wrapped = mivo_hal_crypto_storage_gen_asymmetric_pub_key(key);
        mivo_hal_crypto_storage_free(key);
        wrapped = read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPub256, 3);
    }));
    ASSERT_EQ(p224.status, MivoHalCryptoStatusOk);
    ASSERT_EQ(p256.status, MivoHalCryptoStatusOk);
    // The sizes are 1 + 2 × 28 = 57 and 1 + 2 × 32 = 65 bytes: a prefix byte plus both
    // coordinates.
    EXPECT_EQ(p224.header.size, 57);
    EXPECT_EQ(p256.header.size, 65);
    EXPECT_EQ(p256.header.flags, 0x2u);
    EXPECT_EQ(to_hex(p224.data), python_point(kPriv224, "SECP224R1"));
    EXPECT_EQ(to_hex(p256.data), python_point(kPriv256, "SECP256R1"));
    EXPECT_EQ(from_wrapped, MivoHalCryptoStatusFail);
    EXPECT_EQ(wrapped.status, MivoHalCryptoStatusNotFound);
    EXPECT_NE(fw_test::log_text().find("Export Public Key from Private Key Success"), std::string::npos);
}

// Builds an unstored P-256 private key. The store generates the request and stores it as
// MivoHalCryptoKeyTypeCsrDerEcdsa256 under the same id.
MivoHalCryptoStatus make_csr(const Bytes& priv, uint32_t id, const char* subject) {
    MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
    key->header.type = MivoHalCryptoKeyTypeEcdsaPriv256;
    key->header.size = 32;
    key->header.id = id;
    std::copy(priv.begin(), priv.end(), key->data);
    const MivoHalCryptoStatus status = mivo_hal_crypto_storage_gen_csr_der_ecdsa256(key, subject);
    mivo_hal_crypto_storage_free(key);
    return status;
}

TEST(KeyStore, CertificateRequestsPassOpensslWithTheStoredPublicKey) {
    const char* subjects[] = {"CN=k37 device,O=Orvel,C=DE", "CN=second"};
    std::vector<Loaded> csrs, pubs;
    ASSERT_TRUE(run_booted([&] {
        for(uint32_t id = 0; id < 2; id++) {
            // The second request uses a different key, a scalar of all 0x01 bytes, so the two
            // results cannot match by chance.
            const Bytes priv = id == 0 ? kPriv256 : hex("0101010101010101010101010101010101010101010101010101010101010101");
            EXPECT_EQ(make_csr(priv, id, subjects[id]), MivoHalCryptoStatusOk);
            EXPECT_EQ(derive_public(MivoHalCryptoKeyTypeEcdsaPriv256, priv, id), MivoHalCryptoStatusOk);
            csrs.push_back(read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeCsrDerEcdsa256, id));
            pubs.push_back(read_record(MivoHalCryptoPartitionMain, MivoHalCryptoKeyTypeEcdsaPub256, id));
        }
    }));
    TempDir dir;
    for(size_t i = 0; i < csrs.size(); i++) {
        SCOPED_TRACE(subjects[i]);
        ASSERT_EQ(csrs[i].status, MivoHalCryptoStatusOk);
        EXPECT_EQ(csrs[i].header.flags, 0u);
        write_file(dir.file("csr.der"), csrs[i].data);
        std::string out;
        // -verify checks the request's signature against the public key inside it.
        EXPECT_EQ(run("openssl req -inform DER -in " + dir.file("csr.der") + " -verify -noout -subject -nameopt RFC2253", &out), 0)
            << out;
        EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
        std::string rfc2253 = subjects[i];
        // openssl prints the names most significant last.
        if(i == 0) rfc2253 = "C=DE,O=Orvel,CN=k37 device";
        EXPECT_NE(out.find("subject=" + rfc2253), std::string::npos) << out;
        // The request's public key is re-encoded as DER, to be compared with the point the store
        // derived separately for the same private key.
        EXPECT_EQ(run("openssl req -inform DER -in " + dir.file("csr.der") + " -pubkey -noout | openssl pkey -pubin -outform DER -out " +
                      dir.file("pub.der")),
            0);
        EXPECT_EQ(read_file(dir.file("pub.der")), public_key_der(pubs[i].data));
    }
}

TEST(KeyStore, OversizeCertificateRequestWritesNothing) {
    MivoHalCryptoStatus status = MivoHalCryptoStatusOk;
    ASSERT_TRUE(run_booted([&] {
        // A subject of 1003 characters cannot fit a request in a record, so the store must fail
        // before programming.
        static std::string subject = "CN=" + std::string(1000, 'x');
        status = make_csr(kPriv256, 1, subject.c_str());
    }));
    EXPECT_EQ(status, MivoHalCryptoStatusFail);
    // The count starts from zero in this boot, so zero means no byte was programmed.
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), 0u);
}

// The main thread takes the lock twice, then starts a second thread whose write must wait until
// both holds are released.
TEST(KeyStore, TheLockIsRecursiveAndHoldsOtherUsersBack) {
    std::vector<std::string> order;
    ASSERT_TRUE(run_booted([&] {
        // The thread function is a capture-free lambda, so it reaches order through this static
        // pointer.
        static std::vector<std::string>* seen;
        seen = &order;
        mivo_hal_crypto_storage_lock();
        mivo_hal_crypto_storage_lock();
        MivoThread* other = mivo_thread_alloc_ex(
            "Other", 4096,
            [](void*) -> int32_t {
                // This write blocks on the store's lock while the main thread holds it.
                write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 2, counting(16)});
                seen->push_back("other wrote");
                return 0;
            },
            nullptr);
        mivo_thread_start(other);
        // Gives the other thread time to start and reach the lock.
        mivo_delay_ms(50);
        // This write succeeds while the same thread already holds the lock twice, which needs the
        // lock to be recursive.
        EXPECT_EQ(write_record(MivoHalCryptoPartitionMain, {MivoHalCryptoKeyTypeAes128, 0, 1, counting(16)}),
            MivoHalCryptoStatusOk);
        order.push_back("holder wrote");
        mivo_hal_crypto_storage_unlock();
        // One unlock still leaves one hold, so the other thread keeps waiting through this delay.
        mivo_delay_ms(50);
        order.push_back("still held");
        mivo_hal_crypto_storage_unlock();
        // The join is made only after the last unlock. Joining earlier would wait on a thread that
        // is itself waiting for the lock.
        EXPECT_TRUE(mivo_thread_join(other));
        mivo_thread_free(other);
    }));
    // "other wrote" coming last shows that the second thread ran only after the final unlock.
    EXPECT_EQ(order, (std::vector<std::string>{"holder wrote", "still held", "other wrote"}));
}

} // namespace
