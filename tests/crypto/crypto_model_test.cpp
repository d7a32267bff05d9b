// The NWP model's common flash, random generator and wrapping key as the
// SDK calls reach them: NOR programming, sector erases, limits, the files
// of the state directory, and the armed faults.
#include "crypto_test_support.h"

#include "sl_si91x_crypto.h"

#include "mivo/core/kernel.h"
#include "mivo/core/memmgr.h"

#include <mbedtls/platform.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace {

using namespace crypto_test;

// Passes the buffer's size narrowed to 16 bits, which is enough here because no test writes more
// than 1025 bytes.
sl_status_t write_flash(uint32_t address, const Bytes& data) {
    return sl_si91x_command_to_write_common_flash(
        address, data.data(), static_cast<uint16_t>(data.size()), SL_SI91X_COMMON_FLASH_WRITE);
}

// Erases take no data, so the pointer is null and the length counts bytes to erase, not bytes to
// program.
sl_status_t erase_flash(uint32_t address, uint16_t length) {
    return sl_si91x_command_to_write_common_flash(address, nullptr, length, SL_SI91X_COMMON_FLASH_ERASE);
}

// The second program ANDs into the first, so 0xF0 then 0x3C leaves 0x30, and 0x0F then 0xFF leaves
// 0x0F.
TEST(NwpCommonFlash, ProgrammingOnlyClearsBitsAndErasesWholeSectors) {
    std::vector<sl_status_t> results;
    ASSERT_TRUE(run_booted([&] {
        results.push_back(write_flash(0x10, {0xF0, 0x0F}));
        results.push_back(write_flash(0x10, {0x3C, 0xFF}));
        // Clears only the sector 0x1000..0x1FFF, so the bytes programmed at 0x10 keep their
        // values.
        results.push_back(erase_flash(0x1000, 0x1000));
    }));
    for(sl_status_t s : results) EXPECT_EQ(s, SL_STATUS_OK);
    const Bytes flash = nwp_sim_crypto::flash();
    ASSERT_EQ(flash.size(), kNwpSimFlashSize);
    EXPECT_EQ(flash[0x10], 0x30);
    EXPECT_EQ(flash[0x11], 0x0F);
    // A byte next to a programmed one stays erased at 0xFF.
    EXPECT_EQ(flash[0x0F], 0xFF);
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), 2u);
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashErase), 1u);

    // The flash kept its contents across the restart, so this full-range erase is what returns
    // every byte to 0xFF.
    ASSERT_TRUE(run_booted([&] { results = {erase_flash(0, 0x5000)}; }));
    EXPECT_EQ(results[0], SL_STATUS_OK);
    const Bytes erased = nwp_sim_crypto::flash();
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }));
}

// The model checks each limit before touching the flash: reads and writes of at most 1024 bytes
// that stay below 0x5000, and erases that start on a 0x1000 boundary and cover whole sectors.
TEST(NwpCommonFlash, RefusesWhatTheNwpRefuses) {
    struct Case {
        const char* what;
        std::function<sl_status_t()> call;
    };
    // Static so the captureless case lambdas can reach it; it is larger than any read the cases
    // ask for.
    static uint8_t buffer[1100];
    const Case cases[] = {
        {"read past the end", [] { return sl_si91x_command_to_read_common_flash(0x4FF0, 32, buffer); }},
        {"read outside", [] { return sl_si91x_command_to_read_common_flash(0x5000, 1, buffer); }},
        {"read above 1024", [] { return sl_si91x_command_to_read_common_flash(0, 1025, buffer); }},
        {"write above 1024", [] { return write_flash(0, Bytes(1025, 0)); }},
        {"write past the end", [] { return write_flash(0x4FFF, Bytes(2, 0)); }},
        {"erase unaligned", [] { return erase_flash(0x0800, 0x1000); }},
        {"erase part of a sector", [] { return erase_flash(0x1000, 0x0800); }},
        {"erase past the end", [] { return erase_flash(0x4000, 0x2000); }},
    };
    std::vector<sl_status_t> results;
    ASSERT_TRUE(run_booted([&] {
        for(const Case& c : cases) results.push_back(c.call());
        // 0x4C00 + 1024 ends exactly at 0x5000, so the largest read at the very end is accepted.
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x4C00, 1024, buffer), SL_STATUS_OK);
    }));
    for(size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(results[i], SL_STATUS_INVALID_PARAMETER) << cases[i].what;
    const Bytes flash = nwp_sim_crypto::flash();
    // None of the refused calls changed a byte, so every byte is still 0xFF.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));

    // With the NWP down nothing reaches the flash.
    sl_status_t down = SL_STATUS_OK;
    // The false argument boots with the NWP down, so the write is refused before it reaches the
    // flash.
    ASSERT_TRUE(run_booted([&] { down = write_flash(0, {0}); }, false));
    EXPECT_EQ(down, SL_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(nwp_sim_crypto::flash()[0], 0xFF);
}

TEST(NwpCommonFlash, LivesInTheStateDirectoryWithTheOwnerOnlyWrapKey) {
    TempDir dir;
    nwp_sim::set_state_dir(dir.path.c_str());
    Bytes wrapped_first(16), wrapped_again(16);
    const Bytes key = hex("000102030405060708090a0b0c0d0e0f");
    auto wrap_once = [&](Bytes& out) {
        sl_si91x_wrap_config_t* config = new sl_si91x_wrap_config_t{};
        config->key_size = 16;
        config->wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
        std::copy(key.begin(), key.end(), config->key_buffer);
        EXPECT_EQ(sl_si91x_wrap(config, out.data()), SL_STATUS_OK);
        // Wrapping must leave the caller's key size as it was.
        EXPECT_EQ(config->key_size, 16u);
        delete config;
    };
    ASSERT_TRUE(run_booted([&] {
        EXPECT_EQ(write_flash(0x4000, {0x12, 0x34}), SL_STATUS_OK);
        wrap_once(wrapped_first);
    }));
    // The file is a full image of the flash, so the offsets in it match flash addresses.
    const Bytes file = read_file(dir.file(kNwpSimFlashFile));
    ASSERT_EQ(file.size(), kNwpSimFlashSize);
    EXPECT_EQ(file[0x4000], 0x12);
    EXPECT_EQ(file[0x4001], 0x34);
    struct stat st {};
    ASSERT_EQ(stat(dir.file(kNwpSimWrapKeyFile).c_str(), &st), 0);
    // Only the owner may read or write the wrapping key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    EXPECT_NE(wrapped_first, key);

    // A restart keeps the flash and the wrapping key.
    Bytes back(2);
    ASSERT_TRUE(run_booted([&] {
        EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x4000, 2, back.data()), SL_STATUS_OK);
        wrap_once(wrapped_again);
    }));
    EXPECT_EQ(back, (Bytes{0x12, 0x34}));
    // The same key wrapped after the restart gives the same bytes, so the wrapping key was loaded
    // from its file and not created again.
    EXPECT_EQ(wrapped_again, wrapped_first);
    // Edited behind the NWP's back: read in place, nothing cached.
    Bytes edited = file;
    edited[0x4000] = 0x00;
    write_file(dir.file(kNwpSimFlashFile), edited);
    // The model reads the edited file, so it returns 0x00 instead of a copy held from the earlier
    // boot.
    ASSERT_TRUE(run_booted([&] { EXPECT_EQ(sl_si91x_command_to_read_common_flash(0x4000, 2, back.data()), SL_STATUS_OK); }));
    EXPECT_EQ(back[0], 0x00);
    nwp_sim::set_state_dir(nullptr);
}

// A wrapping key file that is not whole stops the NWP: a new key over it
// would lose every key wrapped so far.
TEST(NwpCommonFlashDeathTest, ADamagedWrapKeyFileStopsTheModel) {
    // Runs the dying child as a fresh run of the test binary instead of a fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    nwp_sim::set_state_dir(dir.path.c_str());
    const std::string key = dir.file(kNwpSimWrapKeyFile);
    const auto wrap = [] {
        (void)run_booted([] {
            // Static because the inner lambda captures nothing.
            static sl_si91x_wrap_config_t config{};
            static uint8_t wrapped[16];
            config.key_size = 16;
            config.wrap_iv_mode = SL_SI91X_WRAP_IV_CBC_MODE;
            (void)sl_si91x_wrap(&config, wrapped);
        });
    };
    // One byte short of a whole key, so the model must stop instead of writing a new key over this
    // file.
    write_file(key, Bytes(31, 0x6b));
    EXPECT_DEATH(wrap(), "nwp_wrap_key.bin: 31 bytes, not 32");
    // The damaged file is left exactly as it was.
    EXPECT_EQ(read_file(key), Bytes(31, 0x6b));
    ASSERT_EQ(unlink(key.c_str()), 0);
    ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    EXPECT_DEATH(wrap(), "nwp_wrap_key.bin: not a regular file");
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The fifo is still in place, so the model did not replace it with a new file.
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    nwp_sim::set_state_dir(nullptr);
}

TEST(NwpCommonFlash, ArmedFaults) {
    std::vector<sl_status_t> results;
    ASSERT_TRUE(run_booted([&] {
        static uint8_t buffer[512];
        // Resets the flash to 0xFF so the corrupted byte can be told apart from the bytes that
        // were programmed.
        nwp_sim_crypto::erase_flash();
        nwp_sim_crypto::fail_flash_at(0x2000, 0x4E);
        // 0x1E00 + 512 ends at 0x2000 without covering it, so this read succeeds; the next read
        // spans 0x1F00..0x20FF and fails with the armed status.
        results.push_back(sl_si91x_command_to_read_common_flash(0x1E00, 512, buffer));
        results.push_back(sl_si91x_command_to_read_common_flash(0x1F00, 512, buffer));
        // The write still reports success, but the byte at offset 1 (address 0x101) does not hold
        // 0x00.
        nwp_sim_crypto::corrupt_next_write(1);
        results.push_back(write_flash(0x100, {0x00, 0x00, 0x00}));
        // Arms two failures: the first two writes return 0x33, and the third write goes through.
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::FlashWrite, 0x33, 2);
        results.push_back(write_flash(0x200, {0x00}));
        results.push_back(write_flash(0x200, {0x00}));
        results.push_back(write_flash(0x200, {0x00}));
    }));
    EXPECT_EQ(results[0], SL_STATUS_OK);
    EXPECT_EQ(results[1], 0x4Eu);
    EXPECT_EQ(results[2], SL_STATUS_OK);
    EXPECT_EQ(results[3], 0x33u);
    EXPECT_EQ(results[4], 0x33u);
    EXPECT_EQ(results[5], SL_STATUS_OK);
    const Bytes flash = nwp_sim_crypto::flash();
    EXPECT_EQ(flash[0x100], 0x00);
    EXPECT_NE(flash[0x101], 0x00);
    EXPECT_EQ(flash[0x102], 0x00);
}

TEST(NwpCommonFlash, AWriteDelayHoldsTheCallerBack) {
    uint32_t plain_ms = 0, delayed_ms = 0;
    ASSERT_TRUE(run_booted([&] {
        uint32_t start = mivo_get_tick();
        EXPECT_EQ(write_flash(0x000, Bytes(16, 0)), SL_STATUS_OK);
        plain_ms = mivo_get_tick() - start;
        // The delay is given in nanoseconds, and the caller's tick count must show at least the 50
        // ms.
        nwp_sim_crypto::set_write_delay_ns(50 * sim::kNsPerMs);
        start = mivo_get_tick();
        EXPECT_EQ(write_flash(0x100, Bytes(16, 0)), SL_STATUS_OK);
        delayed_ms = mivo_get_tick() - start;
    }));
    EXPECT_LT(plain_ms, 5u);
    EXPECT_GE(delayed_ms, 50u);
}

TEST(NwpCommonFlash, PowerCutTearsOneProgramAndSilencesTheFlash) {
    std::vector<sl_status_t> results;
    ASSERT_TRUE(run_booted([&] {
        nwp_sim_crypto::erase_flash();
        // Cuts the second program after 3 bytes have landed: 0x100..0x102 take 0x22, 0x103 stays
        // 0xFF, and nothing after the cut reaches the flash.
        nwp_sim_crypto::cut_power_at(2, 3);
        results.push_back(write_flash(0x000, Bytes(8, 0x11)));
        results.push_back(write_flash(0x100, Bytes(8, 0x22)));
        results.push_back(write_flash(0x200, Bytes(8, 0x33)));
    }));
    EXPECT_EQ(results[0], SL_STATUS_OK);
    EXPECT_TRUE(nwp_sim_crypto::power_was_cut());
    // Once the power is cut, later writes fail and leave 0x200 erased.
    EXPECT_EQ(results[2], SL_STATUS_FAIL);
    const Bytes flash = nwp_sim_crypto::flash();
    EXPECT_EQ(flash[0x007], 0x11);
    EXPECT_EQ(flash[0x102], 0x22);
    EXPECT_EQ(flash[0x103], 0xFF);
    EXPECT_EQ(flash[0x200], 0xFF);
}

TEST(NwpTrng, SeededAfterEachResetAndRetriedDuplicates) {
    Bytes first(64), second(64);
    std::vector<sl_status_t> results;
    ASSERT_TRUE(run_booted([&] {
        EXPECT_EQ(sl_si91x_trng_get_random_num(first.data(), 64), SL_STATUS_OK);
        // The three armed duplicates each come back to the caller, and the fourth call succeeds.
        nwp_sim_crypto::fail_next(NwpSimCryptoCall::TrngRandom, SL_STATUS_TRNG_DUPLICATE, 3);
        uint8_t b[4];
        for(int i = 0; i < 4; i++) results.push_back(sl_si91x_trng_get_random_num(b, 4));
        uint32_t key[4] = {1, 2, 3, 4};
        EXPECT_EQ(sl_si91x_trng_program_key(key, 4), SL_STATUS_OK);
    }));
    // The count of programmed keys is still readable after that boot has ended.
    EXPECT_EQ(nwp_sim_crypto::trng_keys_programmed(), 1u);
    ASSERT_TRUE(run_booted([&] { EXPECT_EQ(sl_si91x_trng_get_random_num(second.data(), 64), SL_STATUS_OK); }));
    // Each boot seeds the generator the same way, so the first 64 bytes repeat from one boot to
    // the next.
    EXPECT_EQ(first, second);
    EXPECT_NE(first, Bytes(64, 0));
    EXPECT_EQ(results, (std::vector<sl_status_t>{0xB62, 0xB62, 0xB62, SL_STATUS_OK}));
}

TEST(FirmwareMbedtls, AllocatesFromTheCoreHeapOnceStarted) {
    size_t before = 0, during = 0, after = 0;
    ASSERT_TRUE(run_booted([&] {
        before = memmgr_get_free_heap();
        void* block = mbedtls_calloc(1, 4000);
        during = memmgr_get_free_heap();
        mbedtls_free(block);
        after = memmgr_get_free_heap();
    }));
    // The heap loses at least the 4000 bytes asked for, and freeing the block gives every byte
    // back.
    EXPECT_GE(before - during, 4000u);
    EXPECT_EQ(after, before);
}

} // namespace
