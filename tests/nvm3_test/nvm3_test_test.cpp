// nvm3_test as a developer uses it: typed into over the simulated link, on
// a store holding what the Matter stack keeps there.
#include "tool_shell.h"

#include "mivo_hal_nwp.h"
#include "nvm3.h"
#include "nvm3_sim.h"
#include "nwp_sim.h"
#include "sl_net.h"
#include "wifi_config_client.h"

#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

using namespace tool_shell;

namespace {

// Prompt the tool's shell shows; enter waits for it.
const std::string kPrompt = "crypto_test";
// Exact output of a fully passing test command, compared byte for byte.
const std::string kTestOk = "Wrire-Read key 1 OK\r\nDelete key 1 OK\r\nCounter 10 OK\r\n";
// The tool prints keys in decimal, so the expected keys are built the same way.
const std::string kSerialKey = std::to_string(0x87200);
const std::string kBootCountKey = std::to_string(0x87321);
const std::string kKvsKey = std::to_string(0x87501);
// Matter's data objects show their size only; its counters their value.
const std::string kMatterObjects = "> " + kSerialKey + ": <7 bytes>\r\n" +
                                   "> " + kBootCountKey + ": <4 bytes>\r\n" +
                                   "> " + std::to_string(0x87403) + ": 4\r\n" +
                                   "> " + kKvsKey + ": <65 bytes>\r\n";

// What the Matter stack leaves in the store: its serial number, a boot
// count, the migration counter and a key-value entry with a key in it.
void store_matter_objects() {
    // Opens the store and leaves it open for the boot lambda in start.
    ASSERT_EQ(nvm3_initDefault(), NVM3_OK);
    const char serial[] = "SN-0042";
    // Stored without the terminating zero: 7 bytes, shown as "<7 bytes>".
    ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87200, serial, sizeof serial - 1), NVM3_OK);
    const uint32_t boots = 3;
    // The boot count is a 4-byte data object, not a counter, so print shows its size rather than
    // its value.
    ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87321, &boots, sizeof boots), NVM3_OK);
    ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, 0x87403, 4), NVM3_OK);
    // 65 bytes, which print shows as "<65 bytes>" rather than as contents.
    std::vector<uint8_t> secret(65, 0x5A);
    ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 0x87501, secret.data(), secret.size()), NVM3_OK);
}

struct Boot {
    bool matter_open = true; // the store stays open, as under a running Matter stack
    bool wifi_up = false;    // the Wi-Fi service has brought the processor up
    // Number of extra counters, written at keys 0x100 upward with the value i.
    size_t extra_objects = 0;
};

class Nvm3Test : public ToolShellTest {
protected:
    // Erases the flash, then boots with a lambda that lays down the Matter objects and applies the
    // Boot settings. b is captured by value because the lambda runs on the device.
    void start(Boot b = {}) {
        nvm3_sim::erase_flash();
        boot([b] {
            store_matter_objects();
            for(size_t i = 0; i < b.extra_objects; i++) {
                const uint32_t value = static_cast<uint32_t>(i);
                ASSERT_EQ(nvm3_writeCounter(nvm3_defaultHandle, static_cast<nvm3_ObjectKey_t>(0x100 + i), value),
                    NVM3_OK);
            }
            // With matter_open false, the store is closed again before the tool starts, so the
            // tool must open it itself.
            if(!b.matter_open) {
                ASSERT_EQ(nvm3_deinitDefault(), NVM3_OK);
            }
            // As the Wi-Fi service holds it: through the bring-up's count.
            if(b.wifi_up) {
                ASSERT_TRUE(mivo_hal_nwp_init());
            }
        });
    }

    // Asks the device thread whether the default store is open.
    bool store_open() {
        bool open = false;
        on_device([&] { open = nvm3_defaultIsOpen(); });
        return open;
    }

    // Waits until the Wi-Fi interface init line, with its trailing escape codes, has been printed.
    // Returns everything shown since from.
    std::string start_lines(size_t from) {
        const std::string needle = "interface init\033[0m\033[0K\r\n";
        term->wait_for(needle, kDeadline, from);
        return term->text.substr(from);
    }
};

TEST_F(Nvm3Test, TestPrintErasePrintOnAFreshStore) {
    start();
    const size_t from = enter("nvm3_test", kPrompt);
    const std::string banner = term->text.substr(from);
    EXPECT_NE(banner.find("\r\n+-----------------------------+\r\n| Welcome to nvm3 test shell! |\r\n"
                          "+-----------------------------+\r\n\r\n"
                          "Read the manual: docs/tools/nvm3_test.md\r\n"
                          "Read the manual: docs/tools/nvm3_store.md\r\n"),
        std::string::npos)
        << banner;
    EXPECT_NE(start_lines(from).find("\033[96m[crypto_test]\033[0m Wi-Fi APSTA interface init"), std::string::npos);

    // The test command leaves key 1 deleted, and key 2 and counter 10 stored.
    EXPECT_EQ(nested("test"), kTestOk);
    const std::string printed = nested("print");
    EXPECT_EQ(printed, "Keys of objects deleted from NVM3:\r\n> 1\r\n"
                       "Keys and contents of objects stored in NVM3:\r\n"
                       "> 2: ZYN NVM3 Test\r\n> 10: 7\r\n" +
                           kMatterObjects);
    // The keys as the store itself lists them, in its order.
    std::string dump;
    // Builds the store's own listing in a compact form: deleted keys as "> k\r\n", live keys as ">
    // k:".
    on_device([&] {
        nvm3_ObjectKey_t keys[16];
        size_t n = nvm3_enumDeletedObjects(nvm3_defaultHandle, keys, 16, NVM3_KEY_MIN, NVM3_KEY_MAX);
        for(size_t i = 0; i < n; i++) dump += "> " + std::to_string(keys[i]) + "\r\n";
        n = nvm3_enumObjects(nvm3_defaultHandle, keys, 16, NVM3_KEY_MIN, NVM3_KEY_MAX);
        for(size_t i = 0; i < n; i++) dump += "> " + std::to_string(keys[i]) + ":";
    });
    std::string listed;
    // Reduces the printed text to the same form. Each "> key" is cut at the first ':' or '\r'. A
    // ':' marks a live entry, so "> 10: 7\r\n" becomes "> 10:", while "> 1\r\n" stays as it is.
    // Equal strings mean the tool lists keys in the store's order.
    for(size_t at = printed.find("> "); at != std::string::npos; at = printed.find("> ", at + 1)) {
        const size_t end = printed.find_first_of(":\r", at);
        listed += printed.substr(at, end - at) + (printed[end] == ':' ? ":" : "\r\n");
    }
    EXPECT_EQ(listed, dump);
    // A second run overwrites what the first left.
    EXPECT_EQ(nested("test"), kTestOk);
    // After erase, both lists are empty.
    EXPECT_EQ(nested("erase"), "Erasing nvm storage\r\nnvm storage erased successfully\r\n");
    EXPECT_EQ(nested("print"), "No deleted objects found\r\nNo stored objects found\r\n");
    leave();
    // The tool logs its start and stop; both lines are checked after leave.
    EXPECT_NE(fw_test::log_text().find("[NVM3 Test] \033[0mStarting"), std::string::npos) << fw_test::log_text();
    EXPECT_NE(fw_test::log_text().find("[NVM3 Test] \033[0mStopping"), std::string::npos);
}

// Each counter operation failing in turn: exactly one line of the ladder.
TEST_F(Nvm3Test, CounterLadderStopsAtTheFirstFailure) {
    start();
    enter("nvm3_test", kPrompt);
    const std::vector<std::string> lines = {
        "Failed to write counter 10",
        "Failed to read counter 10",
        "Failed to increment counter 10",
        "Failed to read counter 10",
        "Failed to increment counter 10",
        "Failed to read counter 10",
    };
    for(uint32_t step = 0; step < lines.size(); step++) {
        SCOPED_TRACE(step);
        // The fourth argument lets step counter operations pass before one fails. For example,
        // step 2 fails the third counter call, the first increment. Data operations never use up
        // the armed failure.
        nvm3_sim::fail_next(NVM3_ERR_FLASH, 1, nvm3_sim::Op::Counter, step);
        // The data and delete lines are unaffected. The counter part stops at the line of the
        // failed call.
        EXPECT_EQ(nested("test"), "Wrire-Read key 1 OK\r\nDelete key 1 OK\r\n" + lines[step] + "\r\n");
    }
    // With nothing armed the ladder passes again.
    EXPECT_EQ(nested("test"), kTestOk);
    leave();
}

TEST_F(Nvm3Test, TestReportsEachFailedStep) {
    start();
    enter("nvm3_test", kPrompt);
    struct Case {
        nvm3_sim::Op op;
        uint32_t skip;
        std::string output;
    };
    // Each case fails one call of the given kind after skip passing calls. Write skip 0 hits the
    // write of key 2; skip 1 hits the write of key 1. Each output is the tool's exact report.
    const std::vector<Case> cases = {
        {nvm3_sim::Op::Write, 0, "Failed to write data to key 2\r\nFailed to delete key 1\r\nCounter 10 OK\r\n"},
        {nvm3_sim::Op::Write, 1, "Failed to write data to key 1\r\nFailed to delete key 1\r\nCounter 10 OK\r\n"},
        {nvm3_sim::Op::Read, 0, "Failed to read data from key 1\r\nDelete key 1 OK\r\nCounter 10 OK\r\n"},
        {nvm3_sim::Op::Delete, 0, "Wrire-Read key 1 OK\r\nFailed to delete key 1\r\nCounter 10 OK\r\n"},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.output);
        nvm3_sim::fail_next(NVM3_ERR_FLASH, 1, c.op, c.skip);
        EXPECT_EQ(nested("test"), c.output);
    }
    EXPECT_EQ(nested("erase"), "Erasing nvm storage\r\nnvm storage erased successfully\r\n");
    // A failed erase is reported after the "Erasing" line.
    nvm3_sim::fail_next(NVM3_ERR_FLASH, 1, nvm3_sim::Op::Erase);
    EXPECT_EQ(nested("erase"), "Erasing nvm storage\r\nFailed to erase nvm storage\r\n");
    leave();
}

// A key that cannot be read is reported and the list goes on.
TEST_F(Nvm3Test, PrintGoesOnPastAFailedRead) {
    start();
    enter("nvm3_test", kPrompt);
    EXPECT_EQ(nested("test"), kTestOk);
    // The first data read, key 2, fails: a red line takes its place, and counter 10 and the Matter
    // objects still follow.
    nvm3_sim::fail_next(NVM3_ERR_FLASH, 1, nvm3_sim::Op::Read);
    EXPECT_EQ(nested("print"), "Keys of objects deleted from NVM3:\r\n> 1\r\n"
                               "Keys and contents of objects stored in NVM3:\r\n"
                               "\033[31mFailed to read key 2\033[0m\r\n> 10: 7\r\n" +
                                   kMatterObjects);
    // Failing the counter read instead puts the red line at key 10, between key 2 and the serial
    // key.
    nvm3_sim::fail_next(NVM3_ERR_FLASH, 1, nvm3_sim::Op::Counter);
    const std::string counter_failed = nested("print");
    EXPECT_NE(counter_failed.find("> 2: ZYN NVM3 Test\r\n\033[31mFailed to read key 10\033[0m\r\n> " + kSerialKey),
        std::string::npos)
        << counter_failed;
    leave();
}

TEST_F(Nvm3Test, PrintShowsTheFirstHundred) {
    // 120 extra counters plus the Matter objects give more stored objects than print shows.
    start({.extra_objects = 120});
    enter("nvm3_test", kPrompt);
    const std::string out = nested("print");
    const size_t stored = out.find("Keys and contents of objects stored in NVM3:\r\n");
    ASSERT_NE(stored, std::string::npos) << out;
    // The stored header ends in "\r\n", so every shown entry is counted by its "\r\n> ", the first
    // included. Exactly 100 are shown: keys 0x100 to 0x100 + 99. Neither key 0x100 + 100 nor the
    // serial key appears.
    EXPECT_EQ(count(out, "\r\n> ", stored), 100u);
    EXPECT_NE(out.find("> " + std::to_string(0x100 + 99) + ": 99\r\n"), std::string::npos);
    EXPECT_EQ(out.find("> " + std::to_string(0x100 + 100) + ":"), std::string::npos);
    EXPECT_EQ(out.find(kSerialKey), std::string::npos);
    leave();
}

// The largest object the store holds is shown whole: the buffer has room
// for it and its end mark.
TEST_F(Nvm3Test, PrintShowsTheLargestObjectWhole) {
    start();
    // The object is written directly on the device, before the tool starts.
    on_device([] {
        const std::string big(NVM3_MAX_OBJECT_SIZE, 'q');
        ASSERT_EQ(nvm3_writeData(nvm3_defaultHandle, 3, big.data(), big.size()), NVM3_OK);
    });
    enter("nvm3_test", kPrompt);
    EXPECT_EQ(nested("print"), "No deleted objects found\r\nKeys and contents of objects stored in NVM3:\r\n> 3: " +
                                   std::string(NVM3_MAX_OBJECT_SIZE, 'q') + "\r\n" + kMatterObjects);
    leave();
}

// Another user inside an operation: the tool's operation waits for it.
TEST_F(Nvm3Test, WaitsForAnOperationOfAnotherThread) {
    start();
    enter("nvm3_test", kPrompt);
    nested("help"); // answered once the start is through
    // Static, so the captureless thread function can reach them; reset here for each run.
    static std::atomic<bool> release{false};
    static std::atomic<bool> held{false};
    release = false;
    held = false;
    on_device([] {
        mivo_thread_start(mivo_thread_alloc_ex(
            "Holder", 2048,
            [](void*) -> int32_t {
                // The holder takes the store's lock and keeps it, polling every millisecond, until
                // release is set.
                nvm3_lockBegin();
                held = true;
                while(!release) mivo_delay_ms(1);
                nvm3_lockEnd();
                return 0;
            },
            nullptr));
    });
    // The erase is typed only once the holder owns the lock.
    ASSERT_TRUE(term->run_until([] { return held.load(); }, kDeadline));
    const size_t from = term->text.size();
    term->type("erase\r");
    // After 500 ms the erase has printed its header but not its result, because it is waiting for
    // the lock.
    term->run(500 * tool_shell::kMs);
    EXPECT_NE(term->text.find("Erasing nvm storage\r\n", from), std::string::npos);
    EXPECT_EQ(term->text.find("erased successfully", from), std::string::npos);
    // Releasing the lock lets the waiting erase finish.
    release = true;
    EXPECT_TRUE(term->wait_for("nvm storage erased successfully\r\n", kDeadline, from));
    leave();
}

// up_after and open_after are the Wi-Fi and store states expected once the tool has exited.
struct StopCase {
    const char* name;
    Boot boot;
    bool up_after;
    bool open_after;
};

// The stop undoes only what the tool itself brought up.
TEST_F(Nvm3Test, StopLeavesOthersUsersAlone) {
    // While it runs, the tool brings up whatever is down. On exit, only what was already up before
    // it started stays up. For example, NothingUp ends with both down, while MatterOpenWifiUp ends
    // with both still up.
    const std::vector<StopCase> cases = {
        {"MatterOpenWifiDown", {.matter_open = true, .wifi_up = false}, false, true},
        {"MatterOpenWifiUp", {.matter_open = true, .wifi_up = true}, true, true},
        {"NothingUp", {.matter_open = false, .wifi_up = false}, false, false},
        {"WifiUpStoreClosed", {.matter_open = false, .wifi_up = true}, true, false},
    };
    for(const StopCase& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.boot);
        const size_t from = enter("nvm3_test", kPrompt);
        start_lines(from);
        // While the tool runs, Wi-Fi and the store are up in every case.
        EXPECT_TRUE(nwp_sim::is_up());
        EXPECT_TRUE(store_open());
        EXPECT_EQ(nested("test"), kTestOk);
        leave();
        EXPECT_EQ(nwp_sim::is_up(), c.up_after);
        EXPECT_EQ(store_open(), c.open_after);
        // Each case must also leave the simulated system running, not halted.
        EXPECT_FALSE(sim::is_halted()) << fw_test::log_text();
    }
}

// The tool opened the store first; the Matter stack opens it while the tool
// runs and keeps using it after the tool's exit.
TEST_F(Nvm3Test, AStoreOpenedBeforeTheMatterStackStaysOpenForIt) {
    // The store starts closed, so the tool opens it first.
    start({.matter_open = false, .wifi_up = true});
    const size_t from = enter("nvm3_test", kPrompt);
    start_lines(from);
    // The Matter stack opens the store while the tool is still running.
    on_device([] { ASSERT_EQ(nvm3_initDefault(), NVM3_OK); });
    leave();
    // After the tool's exit, the store is still open and takes writes.
    EXPECT_TRUE(store_open());
    Ecode_t written = NVM3_ERR_NOT_OPENED;
    on_device([&] {
        const uint8_t flag = 1;
        written = nvm3_writeData(nvm3_defaultHandle, 0x87600, &flag, sizeof flag);
    });
    EXPECT_EQ(written, NVM3_OK);
    // The stack's own close is the last.
    on_device([] { ASSERT_EQ(nvm3_deinitDefault(), NVM3_OK); });
    EXPECT_FALSE(store_open());
}

TEST_F(Nvm3Test, FailedStartsShowRedLinesAndTheShellStaysUseful) {
    start({.matter_open = false});
    // Wi-Fi init fails with 0x21. The tool reports it in red and its start goes no further, so the
    // store is never opened.
    nwp_sim::fail_next(NwpSimCall::WifiInit, 0x21);
    size_t from = enter("nvm3_test", kPrompt);
    EXPECT_TRUE(term->wait_for("\033[96m[crypto_test]\033[0m \033[31mFailed to start Wi-Fi client interface: 0x21",
        kDeadline, from));
    // The store was never opened: its operations say so.
    EXPECT_EQ(nested("test"), "Failed to write data to key 2\r\nFailed to delete key 1\r\nFailed to write counter 10\r\n");
    leave();
    EXPECT_FALSE(nwp_sim::is_up());

    // The store's open fails once: a red line is shown, and print still answers with empty lists.
    nvm3_sim::fail_next(NVM3_ERR_FLASH, 1, nvm3_sim::Op::Open);
    from = enter("nvm3_test", kPrompt);
    EXPECT_TRUE(term->wait_for("\033[31mFailed to init NVM3\033[0m", kDeadline, from));
    EXPECT_EQ(nested("print"), "No deleted objects found\r\nNo stored objects found\r\n");
    leave();
}

} // namespace
