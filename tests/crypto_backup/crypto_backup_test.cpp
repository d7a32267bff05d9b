// The back-up server on link channel 6, driven from the main processor's
// peer over the simulated USART0: streams, writes, wipes, holds, refused
// and malformed requests, a failing flash.
#include "system/crypto_backup_server/crypto_backup_server.h"

#include "backup_command.h"
#include "fw_test.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "nwp_sim.h"
#include "nwp_sim_crypto.h"

#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/thread.h"
#include "mivo_hal_crypto_storage.h"
#include "mivo_hal_init.h"
#include "mivo_hal_nwp.h"
#include "services/intercom/intercom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace intercom_peer;

namespace {

// Simulated time is counted in nanoseconds; kMs and kS scale to it.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;

// A key-store user on the device: asked by a test, it writes one record and
// says when the write is done.
bool g_store_write_asked = false;
// Both flags are shared between the test body and store_user_loop on the device: the test sets
// `asked` and then watches `done`.
bool g_store_write_done = false;

// Polls every millisecond and writes one 16-byte AES-128 record with id 42 through the key store's
// normal write path. It therefore competes with the back-up server for the store, which
// AStoreWriteWaitsForTheWholeStream relies on.
void store_user_loop() {
    for(;;) {
        if(g_store_write_asked) {
            g_store_write_asked = false;
            MivoHalCryptoKey* key = mivo_hal_crypto_storage_alloc(MivoHalCryptoPartitionMain);
            key->header.type = MivoHalCryptoKeyTypeAes128;
            key->header.id = 42;
            key->header.size = 16;
            EXPECT_EQ(mivo_hal_crypto_storage_write(key), MivoHalCryptoStatusOk);
            mivo_hal_crypto_storage_free(key);
            g_store_write_done = true;
        }
        mivo_delay_ms(1);
    }
}

std::vector<uint8_t> pattern_image() {
    std::vector<uint8_t> image(kBackupImageSize);
    // Without the `i / 512` term, every 512-byte block would be identical, because 512 × 7 is a
    // multiple of 256. The term makes a swapped or shifted block show as a mismatch. For example,
    // byte 513 is (3591 + 1) & 0xFF = 0x08.
    for(size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>((i * 7 + i / 512) & 0xFF);
    return image;
}

class CryptoBackupLink : public ::testing::Test {
protected:
    std::unique_ptr<SimDevice> device;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<BackupClient> client;

    // Each test starts on an erased in-memory flash and a fresh boot. The device starts the
    // intercom service and the back-up server, then stays in store_user_loop. The peer syncs with
    // it and lets 150 ms of simulated time pass before the test proper begins.
    void SetUp() override {
        nwp_sim::set_state_dir(nullptr);
        nwp_sim_crypto::erase_flash();
        g_store_write_asked = false;
        g_store_write_done = false;
        fw_test::BootOptions options;
        options.before_scheduler = [] { mivo_hal_init_early(); };
        fw_test::boot(
            [] {
                mivo_hal_init();
                mivo_log_set_level(MivoLogLevelTrace);
                mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
                crypto_backup_server_init();
                store_user_loop();
            },
            options);
        device = std::make_unique<SimDevice>();
        peer = std::make_unique<Peer>(*device, device.get());
        client = std::make_unique<BackupClient>(*peer, 2 * kS);
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        peer->run_until([] { return false; }, 150 * kMs);
    }

    // A halted simulation means the firmware stopped, so any test fails then and shows the device
    // log.
    void TearDown() override { EXPECT_FALSE(sim::is_halted()) << fw_test::log_text(); }

    BackupMessage request(BackupCmd cmd, uint32_t address = 0, uint32_t size = 0) {
        BackupMessage m;
        m.cmd = static_cast<uint32_t>(cmd);
        m.address = address;
        m.data_size = size;
        return m;
    }

    // One request and its one reply.
    std::optional<BackupMessage> ask(const BackupMessage& m) {
        client->send(m);
        return client->receive();
    }

    // A missing reply fails the test, and 0xDEAD is returned in its place.
    uint32_t reply_cmd(const BackupMessage& m) {
        const auto reply = ask(m);
        EXPECT_TRUE(reply.has_value());
        return reply ? reply->cmd : 0xDEAD;
    }

    // A hold is the NwpInit request; the server acknowledges it with Ask.
    void hold() { ASSERT_EQ(reply_cmd(request(BackupCmd::NwpInit)), uint32_t(BackupCmd::Ask)); }

    // No further message on the channel within `ns`.
    bool quiet(uint64_t ns) { return !peer->recv_channel(kBackupChannel, ns).has_value(); }

    const std::string& log() { return fw_test::log_text(); }
};

// The expected stream is one Ask and then 40 Read blocks of 512 bytes (40 × 512 = 20480, the whole
// image). Each block has address 0, whatever address and size the request named.
TEST_F(CryptoBackupLink, ReadStreamsTheWholeStoreInOrder) {
    hold();
    const std::vector<uint8_t> image = pattern_image();
    nwp_sim_crypto::set_flash(0, image);
    client->send(request(BackupCmd::Read, 0x1234, 99));
    std::vector<BackupMessage> messages;
    std::vector<uint64_t> arrivals;
    while(auto m = peer->recv_channel(kBackupChannel, kS)) {
        messages.push_back(*decode_backup(m->data));
        arrivals.push_back(sim::now_ns());
        // Stopping at 41 avoids waiting out another one-second timeout before the quiet check.
        if(messages.size() == 41) break;
    }
    ASSERT_EQ(messages.size(), 41u);
    EXPECT_TRUE(quiet(200 * kMs));
    EXPECT_EQ(messages[0].cmd, uint32_t(BackupCmd::Ask));
    EXPECT_EQ(messages[0].data_size, 0u);
    std::vector<uint8_t> got;
    for(size_t i = 1; i < messages.size(); i++) {
        EXPECT_EQ(messages[i].cmd, uint32_t(BackupCmd::Read));
        EXPECT_EQ(messages[i].address, 0u);
        EXPECT_EQ(messages[i].data_size, 512u);
        got.insert(got.end(), messages[i].data.begin(), messages[i].data.end());
        // 10 ms between sends, seen through the peer's 0.25 ms polling.
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 10 * kMs - 250000) << i;
    }
    EXPECT_EQ(got, image);
    EXPECT_NE(log().find("Transmitted 40 packets, 20480  bytes"), std::string::npos);
}

TEST_F(CryptoBackupLink, WipeWriteAndReadBackAnImage) {
    hold();
    // Zeroed bytes placed before the wipe make the erase visible: flash writes can only clear
    // bits, so without the wipe the image would not read back equal.
    nwp_sim_crypto::set_flash(0, std::vector<uint8_t>(64, 0x00));
    std::string error;
    ASSERT_TRUE(client->simple(BackupCmd::UserDataWipe, &error)) << error;
    const std::vector<uint8_t> image = pattern_image();
    ASSERT_TRUE(client->write(image, &error)) << error;
    std::vector<uint8_t> back;
    ASSERT_TRUE(client->read(&back, &error)) << error;
    EXPECT_EQ(back, image);
    EXPECT_EQ(nwp_sim_crypto::flash(), image);
    // 40 flash writes means one write per 512-byte block.
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), 40u);
    EXPECT_NE(log().find("Wiped NWP flash"), std::string::npos);
}

TEST_F(CryptoBackupLink, WithTheNwpDownReadWriteAndWipeAreRefused) {
    BackupMessage write = request(BackupCmd::Write, 0, 16);
    // Without a hold, Read and Write are answered with Nack before any flash access.
    EXPECT_EQ(reply_cmd(request(BackupCmd::Read)), uint32_t(BackupCmd::Nack));
    EXPECT_EQ(reply_cmd(write), uint32_t(BackupCmd::Nack));
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashRead), 0u);
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), 0u);
    // The wipe tries regardless, and the NWP cannot answer.
    EXPECT_EQ(reply_cmd(request(BackupCmd::UserDataWipe)), uint32_t(BackupCmd::Nack));
    // Exactly one erase is attempted even though the NWP is down.
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashErase), 1u);
    EXPECT_TRUE(quiet(100 * kMs));
    EXPECT_NE(log().find("NWP is not initialized"), std::string::npos);
    EXPECT_NE(log().find("Failed to wipe NWP flash: 0x00000011"), std::string::npos);
}

TEST_F(CryptoBackupLink, HoldsAndUnknownCommands) {
    // A drop without a hold is still done.
    EXPECT_EQ(reply_cmd(request(BackupCmd::NwpDeinit)), uint32_t(BackupCmd::Ask));
    hold();
    EXPECT_TRUE(nwp_sim::is_up());
    EXPECT_EQ(reply_cmd(request(BackupCmd::NwpDeinit)), uint32_t(BackupCmd::Ask));
    EXPECT_FALSE(nwp_sim::is_up());
    // Ask is not a request the server handles: it answers Error with no data, sends nothing
    // further, and logs the command's value, 5.
    const auto reply = ask(request(BackupCmd::Ask));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd, uint32_t(BackupCmd::Error));
    EXPECT_EQ(reply->data_size, 0u);
    EXPECT_TRUE(quiet(100 * kMs));
    EXPECT_NE(log().find("Unknown command: 5"), std::string::npos);
    // A failed boot: Nack.
    nwp_sim::fail_next(NwpSimCall::WifiInit, 0x99);
    EXPECT_EQ(reply_cmd(request(BackupCmd::NwpInit)), uint32_t(BackupCmd::Nack));
}

TEST_F(CryptoBackupLink, MalformedRequestsAreRefusedWithoutTouchingTheFlash) {
    hold();
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t reply;
    };
    // Builds a Write request that announces `size` bytes at `address`, then trims or zero-pads the
    // encoding to `sent` bytes. These cases treat the header as 12 bytes, so 524 = 12 + 512.
    auto write_bytes = [](uint32_t address, uint32_t size, size_t sent) {
        BackupMessage m;
        m.cmd = uint32_t(BackupCmd::Write);
        m.address = address;
        m.data_size = size;
        std::vector<uint8_t> bytes = encode_backup(m);
        bytes.resize(sent);
        return bytes;
    };
    // Each case breaks one rule: shorter than a header, a block over 512 bytes, a size beyond what
    // arrived, an end past 0x5000 (0x4FF0 + 32 = 0x5010), or an end that wraps 32 bits (0xFFFFFFF0
    // + 32 → 0x10). A zero-size write is accepted with Ask.
    const Case cases[] = {
        {"empty", {}, uint32_t(BackupCmd::Nack)},
        {"eleven bytes", std::vector<uint8_t>(11, 0), uint32_t(BackupCmd::Nack)},
        {"more than a block", write_bytes(0, 513, 524), uint32_t(BackupCmd::Nack)},
        {"more than was sent", write_bytes(0, 100, 12 + 50), uint32_t(BackupCmd::Nack)},
        {"past the store", write_bytes(0x4FF0, 32, 524), uint32_t(BackupCmd::Nack)},
        {"wrapping around", write_bytes(0xFFFFFFF0, 32, 524), uint32_t(BackupCmd::Nack)},
        {"nothing to write", write_bytes(0x100, 0, 12), uint32_t(BackupCmd::Ask)},
    };
    // Each reply is awaited before the next case is sent, so replies pair with cases in order.
    for(const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if(c.bytes.empty()) {
            // The peer cannot send an empty message; a frame with no data is one.
            peer->send_frame(kBackupChannel, {});
        } else {
            peer->send(kBackupChannel, c.bytes);
        }
        const auto reply = client->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->cmd, c.reply);
    }
    // No case reached the flash: there was no write call and every byte is still erased.
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), 0u);
    const std::vector<uint8_t> flash = nwp_sim_crypto::flash();
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_NE(log().find("Request too short: 0 bytes"), std::string::npos);
    EXPECT_NE(log().find("Write refused"), std::string::npos);

    // A short write inside the store is taken as sent.
    std::vector<uint8_t> bytes = write_bytes(0x4FF0, 16, 12 + 16);
    std::fill(bytes.begin() + 12, bytes.end(), 0x5A);
    peer->send(kBackupChannel, bytes);
    const auto reply = client->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->cmd, uint32_t(BackupCmd::Ask));
    EXPECT_EQ(nwp_sim_crypto::flash()[0x4FFF], 0x5A);
}

TEST_F(CryptoBackupLink, TwoRequestsBackToBackAreServedInOrder) {
    // Both requests are sent before any reply. The 42 messages are the hold's Ask, the stream's
    // Ask and 40 blocks, so the Read was served only after the NwpInit.
    client->send(request(BackupCmd::NwpInit));
    client->send(request(BackupCmd::Read));
    std::vector<uint32_t> cmds;
    while(auto m = peer->recv_channel(kBackupChannel, kS)) {
        cmds.push_back(decode_backup(m->data)->cmd);
        if(cmds.size() == 42) break;
    }
    ASSERT_EQ(cmds.size(), 42u);
    EXPECT_EQ(cmds[0], uint32_t(BackupCmd::Ask)); // the hold
    EXPECT_EQ(cmds[1], uint32_t(BackupCmd::Ask)); // the stream's start
    EXPECT_TRUE(std::all_of(cmds.begin() + 2, cmds.end(), [](uint32_t c) { return c == uint32_t(BackupCmd::Read); }));
}

TEST_F(CryptoBackupLink, AFailingBlockReadEndsTheStream) {
    hold();
    // Failing at 0x2000 lets blocks 0 through 15 arrive (0x2000 / 512 = 16) before the stream
    // stops.
    nwp_sim_crypto::fail_flash_at(0x2000, 0x4E);
    client->send(request(BackupCmd::Read));
    size_t data = 0;
    auto first = client->receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->cmd, uint32_t(BackupCmd::Ask));
    // The loop ends at the first 500 ms with no message on the channel.
    while(auto m = peer->recv_channel(kBackupChannel, 500 * kMs)) {
        EXPECT_EQ(decode_backup(m->data)->cmd, uint32_t(BackupCmd::Read));
        data++;
    }
    EXPECT_EQ(data, 16u);
    EXPECT_NE(log().find("Failed to read from NWP flash: 0x0000004e"), std::string::npos);
    // The server is free again.
    EXPECT_EQ(reply_cmd(request(BackupCmd::NwpDeinit)), uint32_t(BackupCmd::Ask));
}

TEST_F(CryptoBackupLink, AStoreWriteWaitsForTheWholeStream) {
    hold();
    client->send(request(BackupCmd::Read));
    ASSERT_TRUE(client->receive());
    std::vector<uint8_t> image;
    for(int i = 0; i < 40; i++) {
        // The store write is asked for while block 5 is awaited; from block 6 on it must still be
        // pending.
        if(i == 5) g_store_write_asked = true;
        // Still streaming: the writer waits for the store.
        if(i > 5) {
            EXPECT_FALSE(g_store_write_done) << i;
        }
        auto m = peer->recv_channel(kBackupChannel, kS);
        ASSERT_TRUE(m);
        const auto block = decode_backup(m->data);
        image.insert(image.end(), block->data.begin(), block->data.end());
    }
    // The record is not in the back-up: it was written after the stream.
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; }));
    // Once the stream ends, the writer proceeds, and its record leaves byte 0 no longer erased.
    ASSERT_TRUE(peer->run_until([] { return g_store_write_done; }, kS));
    EXPECT_NE(nwp_sim_crypto::flash()[0], 0xFF);
}

// The peer program's `backup` on its files: a back-up only its owner can
// read, an image read to its size and no further, and a restore that
// checks what the store took.
TEST_F(CryptoBackupLink, BackupCommandKeepsImagesPrivateBoundedAndChecked) {
    // mkdtemp fills in the XXXXXX in place, so `pattern` becomes the directory's name.
    char pattern[] = "/tmp/k37_backup_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string saved = dir + "/saved.bin";
    auto backup = [&](std::vector<const char*> args) {
        testing::internal::CaptureStderr();
        const int status = backup_command(*peer, args, 2 * kS);
        return std::pair{status, testing::internal::GetCapturedStderr()};
    };
    const std::vector<uint8_t> image = pattern_image();
    nwp_sim_crypto::set_flash(0, image);
    // A 022 umask alone would give 0644; a 0600 result shows the command restricts the mode
    // itself.
    const mode_t mask = umask(022);
    EXPECT_EQ(backup({"read", saved.c_str()}).first, 0);
    umask(mask);
    struct stat st {};
    ASSERT_EQ(stat(saved.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(static_cast<size_t>(st.st_size), kBackupImageSize);

    struct Refusal {
        const char* input;
        const char* says;
    };
    const std::string longer = dir + "/longer.bin";
    {
        std::vector<uint8_t> bytes = image;
        bytes.push_back(0);
        FILE* f = std::fopen(longer.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    const uint32_t writes = nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite);
    // Each input must be refused before any flash write: /dev/zero never ends, the copy is one
    // byte longer than an image, and a directory is not a file.
    for(const Refusal& r : {Refusal{"/dev/zero", "larger than an image"}, Refusal{longer.c_str(), "larger than an image"},
            Refusal{dir.c_str(), "is a directory"}}) {
        SCOPED_TRACE(r.input);
        const auto [status, said] = backup({"write", r.input});
        EXPECT_EQ(status, 1);
        EXPECT_NE(said.find(r.says), std::string::npos) << said;
    }
    EXPECT_EQ(nwp_sim_crypto::call_count(NwpSimCryptoCall::FlashWrite), writes);

    // Onto a store that still holds the image: the bits it cannot set stay.
    std::vector<uint8_t> other(kBackupImageSize, 0xFF);
    other[100] = 0x5A;
    const std::string other_file = dir + "/other.bin";
    {
        FILE* f = std::fopen(other_file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(other.data(), 1, other.size(), f);
        std::fclose(f);
    }
    // While the store still holds the image, a write of `other` is refused with a hint to wipe
    // first. After the wipe, the same file writes and the flash equals it.
    const auto [unwiped, said] = backup({"write", other_file.c_str()});
    EXPECT_EQ(unwiped, 1);
    EXPECT_NE(said.find("wipe it first"), std::string::npos) << said;
    EXPECT_EQ(backup({"wipe"}).first, 0);
    EXPECT_EQ(backup({"write", other_file.c_str()}).first, 0);
    EXPECT_EQ(nwp_sim_crypto::flash(), other);
    std::filesystem::remove_all(dir);
}

// The hold asked again before its answer came (a loaded device): every
// answer taken is a hold, and all of them are given back.
TEST_F(CryptoBackupLink, HoldAskedAgainBeforeItsAnswerIsGivenBackWhole) {
    // A 1 ms retry interval makes the client resend NwpInit before the first Ask arrives, so the
    // server logs the request more than once.
    client->set_retry_interval(1 * kMs);
    std::string error;
    ASSERT_TRUE(client->hold(2 * kS, &error)) << error;
    size_t asked = 0;
    for(size_t at = log().find("NWP Init command received"); at != std::string::npos;
        at = log().find("NWP Init command received", at + 1))
        asked++;
    EXPECT_GT(asked, 1u) << log();
    EXPECT_TRUE(quiet(200 * kMs));
    ASSERT_TRUE(client->release(&error)) << error;
    // A single release must bring the NWP down, even though several NwpInit requests were
    // received.
    EXPECT_FALSE(nwp_sim::is_up()) << log();
    EXPECT_TRUE(quiet(200 * kMs));
}

// `backup read` asks the server only what it defines and gives its hold
// back; a destination that cannot be written is found before the store is
// read, and a back-up that fails leaves an earlier one as it was.
TEST_F(CryptoBackupLink, BackupReadChecksItsDestinationFirst) {
    char pattern[] = "/tmp/k37_backup_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto backup = [&](const std::string& file) {
        testing::internal::CaptureStderr();
        const int status = backup_command(*peer, {"read", file.c_str()}, 2 * kS);
        return std::pair{status, testing::internal::GetCapturedStderr()};
    };
    // Counts the server's "Get command received" lines, i.e. how often the store was asked to be
    // read.
    auto reads = [&] {
        size_t n = 0;
        for(size_t at = log().find("Get command received"); at != std::string::npos;
            at = log().find("Get command received", at + 1))
            n++;
        return n;
    };
    const std::vector<uint8_t> image = pattern_image();
    nwp_sim_crypto::set_flash(0, image);
    const std::string saved = dir + "/saved.bin";
    ASSERT_EQ(backup(saved).first, 0);
    // The read must use only commands the server defines, and must release its hold at the end.
    EXPECT_EQ(log().find("Unknown command"), std::string::npos) << log();
    EXPECT_FALSE(nwp_sim::is_up()) << "the hold is given back\n" << log();

    // A symlink to the saved back-up, a directory and a path with no parent directory are all
    // refused as destinations. None of them may cause a store read.
    ASSERT_EQ(symlink(saved.c_str(), (dir + "/link.bin").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir + "/sub"));
    struct Refusal {
        std::string file;
        const char* says;
    };
    for(const Refusal& r : {Refusal{dir + "/nodir/x", "No such file or directory"},
            Refusal{dir + "/link.bin", "cannot write"}, Refusal{dir + "/sub", "cannot write"}}) {
        SCOPED_TRACE(r.file);
        const size_t before = reads();
        const auto [status, said] = backup(r.file);
        EXPECT_EQ(status, 1);
        EXPECT_NE(said.find(r.says), std::string::npos) << said;
        EXPECT_EQ(reads(), before) << "the store was read";
    }
    // A missing parent directory is not created.
    EXPECT_FALSE(std::filesystem::exists(dir + "/nodir"));

    // The stream breaks off where the flash fails: the earlier back-up
    // stays, a new file goes.
    nwp_sim_crypto::fail_flash_at(0x2000, 0x4E);
    // 0x2000 = 8192 bytes, the 16 blocks that arrive before the failing read.
    const std::string broken = "k37_peer: backup read: the stream was cut after 8192 bytes\n";
    EXPECT_EQ(backup(saved), std::pair(1, broken));
    // One byte beyond an image's size lets the read reveal a file that grew past the image.
    std::vector<uint8_t> kept(kBackupImageSize + 1);
    FILE* f = std::fopen(saved.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    kept.resize(std::fread(kept.data(), 1, kept.size(), f));
    std::fclose(f);
    EXPECT_EQ(kept, image);
    EXPECT_EQ(backup(dir + "/new.bin"), std::pair(1, broken));
    EXPECT_FALSE(std::filesystem::exists(dir + "/new.bin"));
    std::filesystem::remove_all(dir);
}

} // namespace
