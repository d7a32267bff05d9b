/*
 * Boots the simulated device with the intercom link and its shell, then drives nested tool shells
 * from the host terminal on virtual time. boot starts the firmware services in a set order, then
 * builds the device, peer and terminal. enter, nested and leave type lines and wait for the
 * prompts that frame each command's output. without_notifications strips notification blocks so
 * echoes and prompts can be found, with a map back to raw offsets for later reads of term->text.
 * on_device hands a function to a firmware thread through two globals shared with job_runner.
 */
#include "tool_shell.h"

#include "cli/cli.h"
#include "mivo/core/kernel.h"
#include "mivo/core/thread.h"
#include "mivo_hal_init.h"
#include "services/cli_commands_common/cli_commands.h"
#include "services/cli_intercom/cli_intercom.h"
#include "services/intercom/intercom.h"

#include <atomic>
#include <cstring>
#include <regex>

using namespace intercom_peer;

namespace tool_shell {

namespace {

// Jobs the test hands to the device (on_device).
std::function<void()> device_job;
// Set by job_runner after the job returns. on_device clears it before publishing a job and then
// polls it to learn the job has finished.
std::atomic<bool> device_job_done{false};

// Polls once per millisecond of device time. A job runs once and then stays stored until on_device
// replaces it with nullptr.
int32_t job_runner(void*) {
    for(;;) {
        // The done flag keeps the same job from running again on the next poll.
        if(device_job && !device_job_done.load()) {
            device_job();
            device_job_done.store(true);
        }
        mivo_delay_ms(1);
    }
}

} // namespace

Plain without_notifications(const std::string& text, size_t from) {
    // Matches one or more tagged notification lines, each colour-wrapped and ending with
    // erase-to-end and CRLF. After them comes the redrawn input line with its prompt and a final
    // cursor-column move. The whole run is removed as one unit.
    static const std::regex block(R"(\x1b\[1G(\x1b\[96m\[[^\]]*\]\x1b\[0m [^\r]*\x1b\[0m\x1b\[0K\r\n)+)"
                                  R"(\x1b\[1G[^\x1b]*>: [^\x1b]*\x1b\[0K\x1b\[[0-9]+G)");
    Plain plain;
    // kept_to is the first raw byte not yet copied or skipped.
    size_t kept_to = from;
    // Copies raw bytes [kept_to, end) and records each one's raw offset, so plain.raw[i] is where
    // plain.text[i] came from.
    auto keep = [&](size_t end) {
        for(size_t i = kept_to; i < end; i++) {
            plain.text += text[i];
            plain.raw.push_back(i);
        }
    };
    for(std::sregex_iterator it(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), block), done;
        it != done; ++it) {
        // position() counts from the iterator's start, so from is added back to get a raw offset.
        const size_t at = from + static_cast<size_t>(it->position());
        keep(at);
        kept_to = at + static_cast<size_t>(it->length());
    }
    keep(text.size());
    // A final entry past the last kept byte lets callers map an index equal to plain.text.size().
    // For example, "ab" from 0 with no blocks gives text "ab" and raw {0, 1, 2}.
    plain.raw.push_back(text.size());
    return plain;
}

size_t count(const std::string& text, const std::string& needle, size_t from) {
    size_t n = 0;
    // Advancing by one instead of by the needle's length counts overlapping matches: "aa" in "aaa"
    // counts 2.
    for(size_t at = text.find(needle, from); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

void ToolShellTest::boot(std::function<void()> extra) {
    // The objects are reset in reverse of their construction order, since term refers to peer and
    // peer refers to device.
    term.reset();
    peer.reset();
    device.reset();
    // Drops any job a previous test left behind, before the new firmware threads start polling.
    device_job = nullptr;
    device_job_done = false;
    fw_test::BootOptions options;
    // Runs before the scheduler starts; everything in the lambda below runs later, on the scenario
    // thread.
    options.before_scheduler = [] { mivo_hal_init_early(); };
    fw_test::boot(
        [extra] {
            mivo_hal_init();
            mivo_thread_start(mivo_thread_alloc_service("IntercomSrv", 2048, intercom_srv, nullptr));
            cli_on_system_start();
            if(extra) extra();
            mivo_thread_start(mivo_thread_alloc_service("CliIntercomSrv", 2048, cli_intercom_srv, nullptr));
            mivo_thread_start(mivo_thread_alloc_ex("TestJobs", 4096, job_runner, nullptr));
            // The scenario thread must not return, so it idles here.
            for(;;) mivo_delay_ms(1000);
        },
        options);
    device = std::make_unique<SimDevice>();
    peer = std::make_unique<Peer>(*device, device.get());
    term = std::make_unique<Terminal>(*peer);
    // The link must synchronise within two seconds of virtual time before anything is typed.
    ASSERT_TRUE(peer->wait_sync(2 * kS));
    // The condition never holds, so this just runs 150 ms to let startup output settle.
    peer->run_until([] { return false; }, 150 * kMs);
}

void ToolShellTest::TearDown() {
    EXPECT_FALSE(sim::is_halted()) << fw_test::log_text();
    if(term) {
        // Any fault the terminal recorded fails the test, and the first one is shown.
        EXPECT_TRUE(term->faults.empty()) << term->faults.front();
    }
}

size_t ToolShellTest::enter(const std::string& command, const std::string& prompt) {
    // Stored for nested() and its callers, which wait for exactly this prompt after each line.
    nested_prompt_ = "\r\n" + prompt + ">: ";
    const std::optional<size_t> opened = term->open(kDeadline);
    EXPECT_TRUE(opened.has_value()) << term->text;
    // The offset is taken after opening, so the returned start leaves out the main prompt.
    const size_t from = term->text.size();
    term->type(command + "\r");
    EXPECT_TRUE(term->wait_for(nested_prompt_, kDeadline, from)) << term->text.substr(from);
    return from;
}

std::string ToolShellTest::nested(const std::string& line, size_t* end) {
    const size_t from = term->text.size();
    term->type(line + "\r");
    // Searching for the echo with its CRLF finds the start of the command's output, not a partial
    // echo.
    const std::string echo = line + "\r\n";
    Plain plain;
    size_t start = std::string::npos;
    size_t stop = std::string::npos;
    const bool done = term->run_until(
        [&] {
            // Re-filtered from scratch on each poll, because a notification can arrive at any
            // moment while waiting.
            plain = without_notifications(term->text, from);
            start = plain.text.find(echo);
            if(start == std::string::npos) return false;
            start += echo.size();
            stop = plain.text.find(nested_prompt_, start);
            return stop != std::string::npos;
        },
        kDeadline);
    EXPECT_TRUE(done) << line << ": " << term->text.substr(from) << fw_test::log_text();
    if(!done) return {};
    // stop indexes plain.text; plain.raw turns it back into a raw offset, and the prompt's length
    // is added to reach its end.
    if(end) *end = plain.raw[stop] + nested_prompt_.size();
    return plain.text.substr(start, stop - start);
}

size_t ToolShellTest::leave() {
    const size_t from = term->text.size();
    term->type("exit\r");
    EXPECT_TRUE(term->wait_for(kShellPrompt, kDeadline, from)) << term->text.substr(from);
    const Plain plain = without_notifications(term->text, from);
    const size_t echo = plain.text.find("exit\r\n");
    EXPECT_NE(echo, std::string::npos) << term->text.substr(from);
    // 6 is the length of "exit\r\n", so this is the raw offset just past the echo. If no echo is
    // found, the offset where "exit" was typed is returned instead.
    return echo == std::string::npos ? from : plain.raw[echo + 6];
}

void ToolShellTest::on_device(std::function<void()> job) {
    // The flag is cleared before the job is published, so job_runner never sees the new job next
    // to a stale true.
    device_job_done = false;
    device_job = std::move(job);
    EXPECT_TRUE(term->run_until([] { return device_job_done.load(); }, kDeadline));
    device_job = nullptr;
}

} // namespace tool_shell
