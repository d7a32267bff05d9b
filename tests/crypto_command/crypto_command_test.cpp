// The `crypto` command as a person or a factory script sees it: lines typed
// into fresh shells over the simulated link, on virtual time.
#include "crypto_test_support.h"

#include "backup_command.h"
#include "intercom_peer/peer.h"
#include "intercom_peer/sim_device.h"
#include "intercom_peer/terminal.h"

#include "cli/cli.h"
#include "mivo/core/memmgr.h"
#include "mivo/core/thread.h"
#include "mivo_hal_crypto_storage.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/cli_intercom/cli_intercom.h"
#include "services/intercom/intercom.h"
#include "system/crypto_backup_server/crypto_backup_server.h"
#include "mivo_hal_crypto.h"

#include <psa/crypto.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>
#include <memory>
#include <string>
#include <vector>

using namespace intercom_peer;
using namespace crypto_test;

namespace {

// One millisecond in the virtual clock's nanoseconds; `set_write_delay_ns(300 * kMs)` further down
// relies on this to mean 300 ms.
constexpr uint64_t kMs = 1000000;
constexpr uint64_t kS = 1000 * kMs;
// A bound for one whole shell line in virtual time. It is generous because some lines are slowed
// on purpose, such as the delayed writes in the back-up test, and a line that runs out reports
// `complete` as false.
constexpr uint64_t kLineTimeout = 60 * kS;

// ANSI colour escapes: red for errors, green for success, yellow for warnings, and a reset. The
// expected transcripts include them byte for byte, so a change of colour in the command breaks
// every row that uses them.
const std::string R = "\033[31m";
const std::string G = "\033[32m";
const std::string Y = "\033[33m";
const std::string O = "\033[0m";
// Every command ends with one of these two lines. Transcripts relies on the presence of "RET: " in
// an expected output to decide whether the parsed `ok` must have a value.
const std::string kRet0 = "RET: 0\r\n";
const std::string kRet1 = "RET: 1\r\n";
const std::string kInitialised = G + "NWP initialized\r\n" + O + kRet0;
// Printed after every stored record, so successful `gen` and `gen_csr` transcripts also end with
// it.
const std::string kWritten = G + "Key write successfully\r\n" + O + kRet0;
const std::string kListHead = "\t<part>\t<type>\t<id>\r\n";

// The red prefix covers only "Error: Failed to <name> key ", and the reason follows after the
// reset. For example, failed("read", "Key not found") yields R + "Error: Failed to read key " + O
// + "Key not found\r\n" + "RET: 1\r\n".
std::string failed(const std::string& name, const std::string& text) {
    return R + "Error: Failed to " + name + " key " + O + text + "\r\n" + kRet1;
}

// `rest` is the argument text from the first word the parser refused to the end of the line. For
// "crypto write 0 0 1 0 2 abc" it is "abc"; when the arguments run out it is empty, giving
// "illegal option -- " followed directly by a line break.
std::string usage(const std::string& command, const std::string& usage_text, const std::string& rest) {
    return command + ": illegal option -- " + rest + "\r\nusage: " + command + " " + usage_text + kRet1;
}

// Printed whole when `crypto` is given no subcommand or an unknown one.
const std::string kUsageText = "Usage:\r\n"
                               "crypto <cmd> <args>\r\n"
                               "Cmd list:\r\n"
                               "\tcrypto init Initialize NWP.\r\n"
                               "\tcrypto wipe <partition> Clear crypto storage.\r\n"
                               "\tcrypto dump Dump crypto storage.\r\n"
                               "\tcrypto read <partition> <type> <id: in HEX> Read key from NWP flash.\r\n"
                               "\tcrypto write <partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in Byte> "
                               "Write key from NWP flash\r\n"
                               "\tcrypto gen <partition> <type> <id: in HEX> <flags: in HEX> Generate key from NWP flash\r\n"
                               "\tcrypto gen_csr <partition> <id: in HEX> <flags: in HEX> <subject_name> Generate CSR "
                               "from NWP flash\r\n"
                               "\tcrypto list <partition> List keys from NWP flash\r\n"
                               "\tcrypto deinit Deinitialize NWP.\r\n"
                               "\t\t<partition> 0-partition_main, 1-partition_user.\r\n";
// Usage tail shared by `list` and `wipe`, which take only a partition.
const std::string kUsageP = "<partition> 0-partition_main, 1-partition_user\r\n";
const std::string kUsageWrite = "<partition> <type> <id: in HEX> <flags: in HEX> <size> <data: in byte>\r\n";

const std::string kKey16 = "000102030405060708090a0b0c0d0e0f";
// Writes kKey16 as type 0, id 1, flags 0 into partition 0, the main partition at address 0.
// GoldenRecordIsWithheldFromReadAndDump compares the 44 bytes this produces.
const std::string kWriteGolden = "crypto write 0 0 1 0 16 " + kKey16;

// n digits encode n/2 bytes. Rows use this to give data whose length agrees with the stated size,
// so only the size check can refuse the line.
std::string digits(size_t n) {
    return std::string(n, 'a');
}

// Code a test runs on the device's own thread; cleared once it has run.
std::function<void()> g_on_device;

// The device: link service, main shell registry, the terminal service and
// the back-up server, as it starts them; PSA and the store lock are up
// before any row so their one-time set-up is not counted against the command.
class CryptoCommand : public ::testing::Test {
protected:
    // Constructed in this order in SetUp because the peer refers to the device and the terminal to
    // the peer.
    std::unique_ptr<SimDevice> device;
    std::unique_ptr<Peer> peer;
    std::unique_ptr<Terminal> term;

    // Boots the firmware with its own main body, then builds the host side of the link and lets
    // the device settle before any test line is typed.
    void SetUp() override {
        fw_test::BootOptions options;
        // Runs the early HAL set-up before the scheduler starts; the full `mivo_hal_init` follows
        // on the main thread.
        options.before_scheduler = [] { mivo_hal_init_early(); };
        fw_test::boot(
            [] {
                mivo_hal_init();
                EXPECT_EQ(psa_crypto_init(), PSA_SUCCESS);
                // The store lock is made on first use and kept.
                mivo_hal_crypto_storage_lock();
                mivo_hal_crypto_storage_unlock();
                // Starts the services in the order the device itself does: link service, main
                // shell registry, shell over the link, then the back-up server.
                mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
                cli_on_system_start();
                mivo_thread_start(mivo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
                crypto_backup_server_init();
                // The main thread then polls g_on_device every 10 ms, so a job handed over by
                // on_device runs at most about one poll later.
                for(;;) {
                    if(g_on_device) {
                        g_on_device();
                        // Clearing the job after it has run is the completion signal that
                        // on_device waits for.
                        g_on_device = nullptr;
                    }
                    mivo_delay_ms(10);
                }
            },
            options);
        // The host side exists only after boot, so the peer's first sync sees services already
        // started.
        device = std::make_unique<SimDevice>();
        peer = std::make_unique<Peer>(*device, device.get());
        term = std::make_unique<Terminal>(*peer);
        ASSERT_TRUE(peer->wait_sync(2 * kS));
        // A predicate that is never true makes this a plain 150 ms wait for the services to finish
        // starting.
        peer->run_until([] { return false; }, 150 * kMs);
    }

    void TearDown() override {
        EXPECT_FALSE(sim::is_halted()) << fw_test::log_text();
        // gtest evaluates the streamed message only when the expectation fails, so `front()` is
        // reached only when `faults` is not empty.
        EXPECT_TRUE(term->faults.empty()) << term->faults.front();
    }

    // One line in a fresh shell; the shell is gone again when it returns.
    LineResult run(const std::string& line) {
        // Opens a fresh shell, types the line, and waits up to kLineTimeout for it to finish. The
        // result carries the output and the parsed RET value.
        LineResult result = run_shell_line(*term, line, kLineTimeout);
        EXPECT_TRUE(result.complete) << line << "\n" << term->text << fw_test::log_text();
        // Gives the shell 200 ms to close, so the next line starts in a new shell.
        term->run(200 * kMs);
        return result;
    }
    std::string out(const std::string& line) {
        return run(line).output;
    }
    // Runs `job` on the device's thread and waits until it has run.
    void on_device(std::function<void()> job) {
        g_on_device = std::move(job);
        // The predicate becomes true once the device loop has cleared g_on_device after running
        // the job.
        ASSERT_TRUE(peer->run_until([] { return !g_on_device; }, kLineTimeout));
    }
};

// One transcript case: setup lines, optional fault injection, the line under test, and its exact
// expected output.
struct Row {
    const char* name;
    std::vector<std::string> before; // lines run first, each must succeed
    std::function<void()> arm;       // faults armed right before the line
    std::string line;
    std::string output;
    // Switched off for `init` and `deinit`, whose lines change lasting NWP state and so move the
    // free heap on purpose.
    bool check_heap = true;
};

std::vector<Row> rows() {
    const std::vector<std::string> up = {"crypto init"};
    // Prefixes the given lines with "crypto init".
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> all = up;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    // 996 data bytes as 1992 digits into partition 1, type 12. With its 28-byte header each record
    // takes 1024 bytes, so three fill 3072 of the user partition's 4096, and StorageFull expects
    // the fourth to be refused. The id is substituted in decimal, which equals its hex reading for
    // ids 1 to 4.
    const std::string big = "crypto write 1 12 %x 0 996 " + std::string(1992, '5');
    auto big_record = [&](int id) {
        std::string line = big;
        line.replace(line.find("%x"), 2, std::to_string(id));
        return line;
    };
    // Size limits run from a plain 996 bytes accepted (big) and 997 refused, to wrapped records
    // with flags 1 being refused already at 993 and at 0. TrngDuplicate rows show that nine
    // duplicate TRNG results are tolerated and a tenth ends `gen` with an error.
    return {
        {"NoWordPrintsUsage", {}, nullptr, "crypto", kUsageText},
        {"UnknownWordPrintsUsage", {}, nullptr, "crypto nope", kUsageText},
        {"GuardBeforeInit", {}, nullptr, "crypto read 0 8 1",
            R + "Error: NWP is not initialized, please run 'crypto init' first\r\n" + O + kRet1},
        {"Init", {}, nullptr, "crypto init", kInitialised, false},
        {"DeinitDropsTheHold", up, nullptr, "crypto deinit", G + "NWP deinitialized\r\n" + O + kRet0, false},
        {"HoldOutlivesInit", up, nullptr, "crypto list 0", kListHead + kRet0},
        {"WriteWrapped", up, nullptr, "crypto write 0 0 1 ffffffff 16 " + kKey16, kWritten},
        {"SizeAboveRecord", up, nullptr, "crypto write 0 0 1 0 997 00",
            usage("crypto write", "<size> of range\r\n", "997 00")},
        {"SizeAboveSixteenBits", up, nullptr, "crypto write 0 0 1 0 70000 00",
            usage("crypto write", "<size> of range\r\n", "70000 00")},
        {"WrappedSizeAboveRecord", up, nullptr, "crypto write 0 0 1 1 993 " + digits(1986),
            usage("crypto write", "<size> of range\r\n", "993 " + digits(1986))},
        {"WrappedSizeZero", up, nullptr, "crypto write 0 0 1 1 0",
            usage("crypto write", "<size> of range\r\n", "0")},
        {"DataOneDigitShort", up, nullptr, "crypto write 0 0 1 0 2 abc", usage("crypto write", kUsageWrite, "abc")},
        {"DataOneDigitLong", up, nullptr, "crypto write 0 0 1 0 2 abcde",
            usage("crypto write", kUsageWrite, "abcde")},
        {"NumberWithTrailingLetter", up, nullptr, "crypto write 0 1z 1 0 2 abcd",
            usage("crypto write", kUsageWrite, "1z 1 0 2 abcd")},
        {"ArgumentsRunOut", up, nullptr, "crypto write 0 0 1", usage("crypto write", kUsageWrite, "")},
        {"NoArgumentsOwnUsage", up, nullptr, "crypto read",
            usage("crypto read", "<partition> <type> <id: in HEX> Read key from NWP flash.\r\n", "")},
        {"PartitionNotANumber", up, nullptr, "crypto list x", usage("crypto list", kUsageP, "x")},
        {"Duplicate", with({kWriteGolden}), nullptr, kWriteGolden, failed("write", "Duplicate key")},
        {"KeyNotFound", up, nullptr, "crypto read 0 8 1", failed("read", "Key not found")},
        {"StorageFull", with({big_record(1), big_record(2), big_record(3)}), nullptr, big_record(4),
            failed("write", "Storage full")},
        {"FlashReadFails", up,
            [] { nwp_sim_crypto::fail_next(NwpSimCryptoCall::FlashRead, SL_STATUS_FAIL); }, "crypto read 0 8 1",
            failed("read", "Fail")},
        {"WriteChangesAByte", up, [] { nwp_sim_crypto::corrupt_next_write(3); }, kWriteGolden,
            failed("write", "Write error")},
        {"RefusedWrap", up, [] { nwp_sim_crypto::fail_next(NwpSimCryptoCall::Wrap, SL_STATUS_FAIL); },
            "crypto write 0 0 1 1 16 " + kKey16, failed("write", "Fail")},
        {"WipeBadPartition", up, nullptr, "crypto wipe 2", usage("crypto wipe", kUsageP, "2")},
        {"WipeNoPartition", up, nullptr, "crypto wipe", usage("crypto wipe", kUsageP, "")},
        {"WipeUser", up, nullptr, "crypto wipe 1", G + "Wipe NWP flash partition_user\r\n" + O + kRet0},
        {"ListErased", up, nullptr, "crypto list 1", kListHead + kRet0},
        {"GenUnsupported", up, nullptr, "crypto gen 0 11 1 0", R + "Error: Unsupported key type: 11\r\n" + O + kRet1},
        {"TrngDuplicateNineTimes", up,
            [] { nwp_sim_crypto::fail_next(NwpSimCryptoCall::TrngRandom, SL_STATUS_TRNG_DUPLICATE, 9); },
            "crypto gen 0 0 1 0", G + "Generated private key successfully\r\n" + O + kWritten},
        {"TrngDuplicateTenTimes", up,
            [] { nwp_sim_crypto::fail_next(NwpSimCryptoCall::TrngRandom, SL_STATUS_TRNG_DUPLICATE, 10); },
            "crypto gen 0 0 1 0", R + "Error: Failed to generate random buffer: " + O + "1\r\n" + kRet1},
    };
}

// Runs every row in one booted device, resetting NWP state and flash between rows instead of
// rebooting.
TEST_F(CryptoCommand, Transcripts) {
    for(const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        // Each row on an erased store with the NWP down.
        while(mivo_hal_nwp_is_initialized()) {
            ASSERT_TRUE(run("crypto deinit").ok.value_or(false));
        }
        // Erased so a row never sees records from an earlier row. The Duplicate and StorageFull
        // rows create their own through `before`.
        nwp_sim_crypto::erase_flash();
        for(const std::string& line : row.before) {
            ASSERT_EQ(run(line).ok, std::optional<bool>(true)) << line;
        }
        // Sampled after the setup lines and before the faults are armed, so only the row's own
        // line is measured for leaks.
        const size_t free_before = memmgr_get_free_heap();
        // Armed last so injected failures hit this line's calls and not the setup lines.
        if(row.arm) row.arm();
        const LineResult result = run(row.line);
        EXPECT_EQ(result.output, row.output);
        // A line that prints no RET trailer must also leave `ok` empty, and the reverse holds too.
        const bool has_ret = row.output.find("RET: ") != std::string::npos;
        EXPECT_EQ(result.ok.has_value(), has_ret);
        if(row.check_heap) {
            EXPECT_EQ(memmgr_get_free_heap(), free_before);
        }
        EXPECT_FALSE(sim::is_halted()) << fw_test::log_text();
        // Later rows would run against a halted simulator and only add noise, so the loop stops
        // here.
        if(sim::is_halted()) return;
    }
}

// The bytes of the hex lines ("%08lx: xx xx ... ") of a dump or a read, by
// the address each line gives; "xx" comes back as -1.
std::vector<std::pair<uint32_t, std::vector<int>>> hex_lines(const std::string& text) {
    // Returns pairs of (address, bytes). Non-hex lines such as banners and read headers are
    // skipped.
    std::vector<std::pair<uint32_t, std::vector<int>>> lines;
    size_t at = 0;
    while(at < text.size()) {
        size_t end = text.find("\r\n", at);
        if(end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        // Requires eight lowercase hex digits followed by ':'. `find_first_not_of` returning 8
        // proves the first eight characters are hex digits, and the length check guarantees the ":
        // " before the bytes. For example, "00004000: 56 ..." passes, while "key_size: 16" fails.
        if(line.size() < 10 || line[8] != ':' || line.find_first_not_of("0123456789abcdef") != 8) continue;
        std::vector<int> bytes;
        // Bytes start at column 10 in steps of three, skipping the separating space. `i + 2 < size
        // + 1` means both digits of a pair must fit, so a trailing space does not produce a half
        // byte.
        for(size_t i = 10; i + 2 < line.size() + 1; i += 3) {
            const std::string two = line.substr(i, 2);
            // A withheld byte becomes -1, which no real byte value 0 to 255 can match.
            bytes.push_back(two == "xx" ? -1 : std::stoi(two, nullptr, 16));
        }
        lines.emplace_back(static_cast<uint32_t>(std::stoul(line.substr(0, 8), nullptr, 16)), bytes);
    }
    return lines;
}

// The data bytes a `read` printed.
Bytes read_data(const std::string& text) {
    Bytes out;
    for(const auto& [offset, bytes] : hex_lines(text)) {
        // The read's hex lines must be contiguous from offset 0, each starting where the previous
        // one ended.
        EXPECT_EQ(offset, out.size());
        for(int b : bytes) out.push_back(static_cast<uint8_t>(b));
    }
    return out;
}

// Builds the header block that `read` prints before the data. The magic and both reserved fields
// are fixed, and the rest comes from the arguments.
std::string read_head(int partition, int size, int type, const char* name, uint32_t flags, uint32_t id, uint32_t crc) {
    char text[512];
    std::snprintf(text, sizeof(text),
        "partition: %d\r\nmagic_number: 0x54414c56\r\nkey_reserved: 0xFFFF\r\nkey_size: %d\r\nkey_type: %d\r\n"
        "key_type_name: %s\r\nkey_flags: 0x%08X\r\nkey_id: 0x%08X\r\nkey_reserved1: 0xFFFFFFFF\r\n"
        "key_crc32: 0x%08X\r\n",
        partition, size, type, name, flags, id, crc);
    return text;
}

TEST_F(CryptoCommand, GoldenRecordIsWithheldFromReadAndDump) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    ASSERT_EQ(out(kWriteGolden), kWritten);
    const Bytes flash = nwp_sim_crypto::flash();
    // 28 bytes of header followed by the 16 key bytes in the clear, compared exactly as they lie
    // in flash.
    EXPECT_EQ(to_hex(flash.data(), 44),
        "564c4154ffff1000000000000000000001000000ffffffff9a371fea000102030405060708090a0b0c0d0e0f");

    // An unwrapped secret gets its header printed and its data replaced by the withheld line.
    EXPECT_EQ(out("crypto read 0 0 1"), read_head(0, 16, 0, "MivoHalCryptoKeyTypeAes128", 0, 1, 0xEA1F379A) +
                                            "key_data: withheld (unwrapped secret key)\r\n" + G +
                                            "Key read successfully\r\n" + O + kRet0);

    const std::string dump = out("crypto dump");
    // 20 banners over the 0x5000-byte flash means one per 0x400 bytes, so the last banner is at
    // 0x4c00.
    EXPECT_EQ(count_of(dump, G + "Read data from NWP flash address: " + O), 20u);
    EXPECT_NE(dump.find(G + "Read data from NWP flash address: " + O + "0x00004c00\r\n"), std::string::npos);
    EXPECT_EQ(dump.substr(dump.size() - kRet0.size()), kRet0);
    const auto lines = hex_lines(dump);
    // 0x5000 / 32 = 640 hex lines of 32 bytes each.
    ASSERT_EQ(lines.size(), 0x5000u / 32);
    for(const auto& [address, bytes] : lines) {
        ASSERT_EQ(bytes.size(), 32u);
        for(size_t i = 0; i < 32; i++) {
            const uint32_t a = address + static_cast<uint32_t>(i);
            // Addresses 0x1C to 0x2B are the 16 key bytes after the 28-byte header at 0, and the
            // dump must mask exactly these; every other byte matches flash.
            const bool secret = a >= 0x1C && a < 0x2C;
            EXPECT_EQ(bytes[i], secret ? -1 : flash[a]) << std::hex << a;
        }
    }
}

// With flags ffffffff the stored bytes are wrapped. `read` shows them, they differ from the plain
// key, and the dump masks nothing.
TEST_F(CryptoCommand, WrappedWriteShowsTheWrappedBytes) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    ASSERT_EQ(out("crypto write 0 0 1 ffffffff 16 " + kKey16), kWritten);
    const std::string read = out("crypto read 0 0 1");
    EXPECT_NE(read.find("key_size: 16\r\n"), std::string::npos) << read;
    EXPECT_NE(read.find("key_flags: 0xFFFFFFFF\r\n"), std::string::npos) << read;
    const Bytes data = read_data(read);
    EXPECT_EQ(data.size(), 16u);
    EXPECT_NE(to_hex(data), kKey16);
    const Bytes flash = nwp_sim_crypto::flash();
    // Flash bytes 28 to 43 are the record's data after its header.
    EXPECT_EQ(data, Bytes(flash.begin() + 28, flash.begin() + 44));
    const std::string dump = out("crypto dump");
    EXPECT_EQ(count_of(dump, "xx"), 0u);
}

TEST_F(CryptoCommand, PlainSecretsAreWithheldAndTheRestShown) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    struct Kind {
        int type;
        bool secret;
    };
    // For each key type, whether `read` withholds a plain (flags 0) record of that type. Five of
    // the eight are withheld.
    const Kind kinds[] = {{2, true}, {3, true}, {7, true}, {8, true}, {9, false}, {12, false}, {16, false}, {17, true}};
    for(const Kind& k : kinds) {
        SCOPED_TRACE(k.type);
        ASSERT_EQ(out("crypto write 1 " + std::to_string(k.type) + " 1 0 16 " + kKey16), kWritten);
        const std::string read = out("crypto read 1 " + std::to_string(k.type) + " 1");
        EXPECT_EQ(read.find("key_data: withheld (unwrapped secret key)\r\n") != std::string::npos, k.secret) << read;
        EXPECT_EQ(read_data(read).empty(), k.secret);
    }
    // Eight records of 44 bytes from 0x4000: the secrets' data shows as xx.
    const std::string dump = out("crypto dump");
    size_t hidden = 0;
    for(const auto& [address, bytes] : hex_lines(dump)) {
        for(size_t i = 0; i < bytes.size(); i++) {
            if(bytes[i] != -1) continue;
            // Records are 28 + 16 = 44 bytes from 0x4000, so the byte's record index picks its
            // kind. For example, address 0x4000 + 2 * 44 + 28 falls in record 2, which is type 7.
            const uint32_t record = (address + static_cast<uint32_t>(i) - 0x4000) / 44;
            EXPECT_TRUE(kinds[record].secret) << std::hex << address + i;
            hidden++;
        }
    }
    // Five withheld kinds times 16 data bytes.
    EXPECT_EQ(hidden, 5u * 16);
}

TEST_F(CryptoCommand, GenEcdsa224StoresPublicThenPrivate) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    EXPECT_EQ(out("crypto gen 1 7 2a 0"), G + "Generated public key successfully\r\n" + O + G +
                                              "Generated private key successfully\r\n" + O + kWritten);
    // `gen` of type 7 stores a type 9 record with the same id first, then the type 7 record.
    EXPECT_EQ(out("crypto list 1"), kListHead + "key:\t1\t9\t0x0000002A\r\n" + "key:\t1\t7\t0x0000002A\r\n" + kRet0);
    const Bytes flash = nwp_sim_crypto::flash();
    auto header_at = [&](uint32_t a) {
        MivoHalCryptoKeyHeader h;
        std::memcpy(&h, flash.data() + a, sizeof(h));
        return h;
    };
    // The public record's 57 bytes put the next header at 0x4000 + 28 + 57 = 0x4055. The private
    // record's 28 bytes end at 0x4055 + 28 + 28 = 0x408D.
    const MivoHalCryptoKeyHeader pub = header_at(0x4000), priv = header_at(0x4055);
    EXPECT_EQ(pub.magic_number, kMivoHalCryptoKeyMagic);
    EXPECT_EQ(pub.type, MivoHalCryptoKeyTypeEcdsaPub224);
    EXPECT_EQ(pub.size, 57);
    EXPECT_EQ(priv.magic_number, kMivoHalCryptoKeyMagic);
    EXPECT_EQ(priv.type, MivoHalCryptoKeyTypeEcdsaPriv224);
    EXPECT_EQ(priv.size, 28);
    EXPECT_EQ(priv.flags, 0u);
    EXPECT_EQ(priv.id, 0x2Au);
    EXPECT_EQ(flash[0x408D], 0xFF);
    EXPECT_NE(flash[0x408C], 0xFF); // the records end right there (erased bytes follow)
    const Bytes rest(flash.begin() + 0x408D, flash.begin() + 0x5000);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), 0xFF), static_cast<long>(rest.size()));

    // Over the existing private key nothing is written, not even a public key.
    ASSERT_EQ(out("crypto wipe 0"), G + "Wipe NWP flash partition_main\r\n" + O + kRet0);
    EXPECT_EQ(out("crypto gen 1 7 2a 0"), failed("write", "Duplicate key"));
    EXPECT_EQ(nwp_sim_crypto::flash(), flash);
}

TEST_F(CryptoCommand, GenOverAPrivateKeyLeavesTheStoreAlone) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    // A 32-byte type 8 record with id 3. The following `gen` and `gen_csr` on that id both target
    // type 8 and must both be refused without writing.
    ASSERT_EQ(out("crypto write 0 8 3 0 32 " + kKey16 + kKey16), kWritten);
    const Bytes flash = nwp_sim_crypto::flash();
    EXPECT_EQ(out("crypto gen 0 8 3 0"), failed("write", "Duplicate key"));
    EXPECT_EQ(out("crypto gen_csr 0 3 0 CN=x"), failed("write", "Duplicate key"));
    EXPECT_EQ(nwp_sim_crypto::flash(), flash);
}

// A subject the writer refuses, or a request too large for a record: no
// record is left behind, so the same id takes a corrected retry.
TEST_F(CryptoCommand, GenCsrThatCannotBeMadeWritesNothing) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    const Bytes erased = nwp_sim_crypto::flash();
    // CSR creation reports its own error first, then the shared write failure.
    const std::string cannot = R + "Error: Failed to generate CSR" + O + "\r\n" + failed("write", "Fail");
    // The second subject, over 1200 characters, cannot fit a 996-byte record.
    for(const std::string& subject : {std::string("notasubject"), "CN=" + std::string(1200, 'x')}) {
        SCOPED_TRACE(subject.substr(0, 16));
        EXPECT_EQ(out("crypto gen_csr 0 30 0 " + subject), cannot);
        EXPECT_EQ(nwp_sim_crypto::flash(), erased);
    }
    EXPECT_EQ(out("crypto gen_csr 0 30 0 CN=retried"),
        G + "Generated public key successfully\r\n" + O + G + "Generated CSR successfully\r\n" + O + G +
            "Generated private key successfully\r\n" + O + kWritten);
    // `gen_csr` stores three records under one id, in the order 10, 11, then 8.
    EXPECT_EQ(out("crypto list 0"), kListHead + "key:\t0\t10\t0x00000030\r\nkey:\t0\t11\t0x00000030\r\n"
                                                 "key:\t0\t8\t0x00000030\r\n" + kRet0);
}

struct CsrCase {
    std::string line;
    int partition;
    uint32_t id;
    std::string subject; // as openssl prints it
    bool default_subject;
};

// For each case, checks the transcript, the record order, and the sizes, then verifies the stored
// request and a signature made with the stored private key using openssl.
TEST_F(CryptoCommand, GenCsrRequestsVerifyWithOpenssl) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    const std::vector<CsrCase> cases = {
        {"crypto gen_csr 0 5 0", 0, 5, "CN = Default Subject, O = Default Org, C = Default Country", true},
        {"crypto gen_csr 1 6 0 CN=dev-0001,O=Acme", 1, 6, "CN = dev-0001, O = Acme", false},
        {"crypto gen_csr 0 7 1", 0, 7, "CN = Default Subject, O = Default Org, C = Default Country", true},
    };
    TempDir dir;
    for(const CsrCase& c : cases) {
        SCOPED_TRACE(c.line);
        std::string expected = G + "Generated public key successfully\r\n" + O + G + "Generated CSR successfully\r\n" +
                               O + G + "Generated private key successfully\r\n" + O + kWritten;
        // Without a subject the command warns, then uses the default and otherwise prints the same
        // success lines.
        if(c.default_subject) {
            expected = Y + "Warning: Subject name is required for CSR generation\r\n" + O +
                       "Using default subject name: CN=Default Subject, O=Default Org, C=Default Country\r\n" +
                       expected;
        }
        EXPECT_EQ(out(c.line), expected);
        char id[16];
        std::snprintf(id, sizeof(id), "%x", c.id);
        const std::string p = std::to_string(c.partition) + " ";
        const std::string list = out("crypto list " + std::to_string(c.partition));
        // The ids in these cases are single hex digits, so seven zeros pad them to the eight
        // digits that `list` prints.
        const std::string ids = std::string("0x0000000") + id;
        const size_t t10 = list.find("key:\t" + std::to_string(c.partition) + "\t10\t" + ids);
        const size_t t11 = list.find("key:\t" + std::to_string(c.partition) + "\t11\t" + ids);
        const size_t t8 = list.find("key:\t" + std::to_string(c.partition) + "\t8\t" + ids);
        ASSERT_NE(t10, std::string::npos) << list;
        EXPECT_LT(t10, t11);
        EXPECT_LT(t11, t8);
        EXPECT_NE(t8, std::string::npos);

        const std::string priv = out("crypto read " + p + "8 " + id);
        EXPECT_NE(priv.find("key_size: 32\r\n"), std::string::npos) << priv;
        // The private record carries flags 1 in every case, including the lines given flags 0.
        EXPECT_NE(priv.find("key_flags: 0x00000001\r\n"), std::string::npos) << priv;
        EXPECT_EQ(read_data(priv).size(), 32u);

        const Bytes request = read_data(out("crypto read " + p + "11 " + id));
        // The type 10 record holds the 65-byte public point, which public_key_der wraps for
        // comparison with openssl's output.
        const Bytes point = read_data(out("crypto read " + p + "10 " + id));
        ASSERT_EQ(point.size(), 65u);
        const std::string req = dir.file(std::string("req") + id + ".der");
        write_file(req, request);
        std::string verified;
        EXPECT_EQ(crypto_test::run("openssl req -inform DER -in " + req + " -verify -noout -subject", &verified), 0)
            << verified;
        EXPECT_NE(verified.find("subject=" + c.subject), std::string::npos) << verified;
        const std::string pub = dir.file(std::string("pub") + id + ".der");
        std::string ignored;
        EXPECT_EQ(crypto_test::run("openssl req -inform DER -in " + req + " -noout -pubkey | openssl pkey -pubin -outform DER -out " +
                          pub,
                      &ignored),
            0)
            << ignored;
        EXPECT_EQ(read_file(pub), public_key_der(point));

        // The private key, stored wrapped, signs through the ECDSA handle
        // with wrapping on, and the public key of the same run checks it.
        const Bytes wrapped = read_data(priv);
        const std::string message = "signed by the stored key";
        Bytes signature(80);
        size_t length = signature.size();
        bool signed_ok = false;
        // The HAL signing calls run on the device's thread; on_device returns only after the job
        // has finished.
        on_device([&] {
            MivoHalCryptoEcdsa* signer = mivo_hal_crypto_ecdsa_sign_init(
                MivoHalCryptoEcdsaModeSha256, wrapped.data(), wrapped.size(), MivoHalCryptoWrappingModeOn);
            signed_ok = mivo_hal_crypto_ecdsa_sign(signer, reinterpret_cast<const uint8_t*>(message.data()),
                static_cast<uint16_t>(message.size()), signature.data(), &length);
            mivo_hal_crypto_ecdsa_deinit(signer);
        });
        ASSERT_TRUE(signed_ok);
        signature.resize(length);
        const std::string msg = dir.file(std::string("msg") + id);
        const std::string sig = dir.file(std::string("sig") + id + ".der");
        write_file(msg, text_bytes(message));
        write_file(sig, signature);
        std::string checked;
        EXPECT_EQ(crypto_test::run("openssl dgst -sha256 -keyform DER -verify " + pub + " -signature " + sig + " " + msg,
                      &checked),
            0)
            << checked;
        EXPECT_NE(checked.find("Verified OK"), std::string::npos) << checked;
    }
}

// A back-up taken while `gen_csr` writes its three records waits for the
// store: the image holds all three or none, never a public key alone.
TEST_F(CryptoCommand, BackUpDuringGenCsrSeesTheStoreBeforeOrAfter) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    const Bytes before = nwp_sim_crypto::flash();
    constexpr uint32_t kMagic = 0x54414C56;
    // Walks partition 0 from address 0. Each record has a 28-byte header with a 16-bit
    // little-endian size at bytes 6 and 7, and the walk stops at the first word that is not the
    // magic. For example, a 65-byte record sends the walk to offset 93.
    const auto records_in_main = [] {
        const Bytes flash = nwp_sim_crypto::flash();
        size_t n = 0;
        for(uint32_t at = 0; at + 28 <= 0x4000;) {
            uint32_t magic, size;
            std::memcpy(&magic, &flash[at], 4);
            if(magic != kMagic) break;
            size = flash[at + 6] | flash[at + 7] << 8;
            at += 28 + size;
            n++;
        }
        return n;
    };
    // Each flash write then takes 300 ms, so the typed line can be caught between its records.
    nwp_sim_crypto::set_write_delay_ns(300 * kMs);
    ASSERT_TRUE(term->open(kLineTimeout));
    // Typed without waiting for completion, so the command runs while the test continues below.
    term->type("crypto gen_csr 0 7 1 CN=held\r");
    // Held between its records: the public key is there, the rest is not.
    ASSERT_TRUE(peer->run_until([&] { return records_in_main() == 1; }, kLineTimeout));
    // The back-up is read over the same peer while the shell line is still stalled on the store.
    BackupClient client(*peer, kLineTimeout);
    Bytes image;
    std::string error;
    ASSERT_TRUE(client.read(&image, &error)) << error;
    // Removing the delay lets `gen_csr` finish its remaining records.
    nwp_sim_crypto::set_write_delay_ns(0);
    ASSERT_TRUE(peer->run_until([&] { return records_in_main() == 3; }, kLineTimeout));
    // The shell's output went by while the back-up was read.
    term->disconnect();
    term->run(200 * kMs);
    const Bytes after = nwp_sim_crypto::flash();
    ASSERT_NE(after, before);
    EXPECT_TRUE(image == before || image == after);
    EXPECT_EQ(out("crypto list 0"), kListHead + "key:\t0\t10\t0x00000007\r\nkey:\t0\t11\t0x00000007\r\n"
                                                 "key:\t0\t8\t0x00000007\r\n" + kRet0);
}

TEST_F(CryptoCommand, DamagedRecordAndDamagedStore) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    ASSERT_EQ(out("crypto write 0 10 1 0 2 abcd"), kWritten);
    // Byte 28 is the first data byte of the record at address 0. Flipping one bit breaks its CRC
    // but leaves the header intact, so `list` still shows it.
    const uint8_t flipped = static_cast<uint8_t>(nwp_sim_crypto::flash()[28] ^ 0x01);
    nwp_sim_crypto::set_flash(28, std::span<const uint8_t>(&flipped, 1));
    EXPECT_EQ(out("crypto read 0 10 1"), failed("read", "CRC error"));
    EXPECT_EQ(out("crypto list 0"), kListHead + "key:\t0\t10\t0x00000001\r\n" + kRet0);
    // A partition that is no key store.
    const uint8_t bad[4] = {0x12, 0x34, 0x56, 0x78};
    // Overwrites the first word of partition 1 so it does not begin with a record. `list` prints
    // its head before failing, and `gen_csr` warns about the subject before its write fails.
    nwp_sim_crypto::set_flash(0x4000, bad);
    EXPECT_EQ(out("crypto list 1"), kListHead + failed("read", "Fail"));
    EXPECT_EQ(out("crypto read 1 10 1"), failed("read", "Fail"));
    EXPECT_EQ(out("crypto gen_csr 1 1 0"), Y + "Warning: Subject name is required for CSR generation\r\n" + O +
                                               "Using default subject name: CN=Default Subject, O=Default Org, "
                                               "C=Default Country\r\n" + failed("write", "Fail"));
}

TEST_F(CryptoCommand, WipeErasesExactlyItsPartition) {
    ASSERT_EQ(out("crypto init"), kInitialised);
    // Partition 0 spans 0x0000 to 0x4000 and partition 1 spans 0x4000 to 0x5000.
    for(const auto& [partition, first, end] : {std::tuple{0, 0x0000u, 0x4000u}, std::tuple{1, 0x4000u, 0x5000u}}) {
        const Bytes filled(kNwpSimFlashSize, 0x00);
        // Zeros across the whole flash make any byte the wipe touches outside its partition show
        // as 0xFF.
        nwp_sim_crypto::set_flash(0, filled);
        const std::string name = partition == 0 ? "partition_main" : "partition_user";
        EXPECT_EQ(out("crypto wipe " + std::to_string(partition)), G + "Wipe NWP flash " + name + "\r\n" + O + kRet0);
        const Bytes flash = nwp_sim_crypto::flash();
        for(uint32_t a = 0; a < kNwpSimFlashSize; a++) {
            ASSERT_EQ(flash[a], a >= first && a < end ? 0xFF : 0x00) << std::hex << a;
        }
    }
}

} // namespace
