// The README's Matter section as a user runs it: `make run` in one terminal
// (its script, after the build), in a network namespace of its own where it
// runs as root and so gives the device a TAP; in a second terminal every
// command block of the section, copied from the README, in its order, each
// after the one before it. A block marked as coming after a restart follows
// one: the shell left (which stops the device) and `make run` again on the
// same run directory. Skips without /dev/net/tun, namespaces or the
// controller's Node.js.
#include "device_process.h"
#include "doc_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fw_test::BackgroundProcess;
using fw_test::CommandOutcome;

// A checkout as the README's paths see it: build/, scripts/ and tools/ of
// this tree, and a run directory of its own.
struct Checkout {
    fs::path root = fs::temp_directory_path() / ("k37_readme_matter_" + std::to_string(getpid()));
    Checkout() {
        fw_test::remove_tree(root);
        fs::create_directories(root);
        fs::create_directory_symlink(K37_BUILD_DIR, root / "build");
        for(const char* dir : {"scripts", "tools"}) fs::create_directory_symlink(fs::path(K37_SOURCE_DIR) / dir, root / dir);
    }
    ~Checkout() { fw_test::remove_tree(root); }
    // `command` run by bash in the checkout.
    std::vector<std::string> bash(const std::string& command) const {
        return {"bash", "-c", "cd '" + root.string() + "' && " + command};
    }
    std::string log() const { return doc_steps::text((root / "run/device.log").string()); }
};

// The first terminal: `make run`, up to its shell's prompt.
std::unique_ptr<BackgroundProcess> make_run(const Checkout& checkout) {
    std::vector<std::string> argv = fw_test::kNewNetworkNamespace;
    for(const std::string& word : checkout.bash("exec bash scripts/run.sh build")) argv.push_back(word);
    auto first = std::make_unique<BackgroundProcess>(argv);
    EXPECT_TRUE(first->wait_output("917>: ", 180s)) << first->output() << checkout.log();
    EXPECT_NE(first->output().find("Wi-Fi wired side: tap:tap0 (root with /dev/net/tun"), std::string::npos)
        << first->output();
    return first;
}

// What a block's output shows when it did what the README says of it.
std::vector<std::string> expected_output(const std::string& step) {
    const auto has = [&](const char* text) { return step.find(text) != std::string::npos; };
    std::vector<std::string> out;
    if(has("commission.mjs --code")) out.push_back("Commissioned\nOnOff: false\n");
    if(has("--phase reconnect")) out.push_back("OnOff: ");
    if(has("--phase open-window")) out.push_back("Manual pairing code: ");
    if(has("--phase remove-own")) out.push_back("Removed fabric 1\n");
    if(has("--phase read-all")) out.push_back("Failures: ");
    if(has("--phase check")) out.push_back("Location: ");
    if(has("ota_provider.mjs")) out.push_back("ApplyUpdateRequest: version ");
    if(has("time_source.mjs")) out.push_back("TimeSource: 3\n");
    return out;
}

TEST(ReadmeMatter, EveryStepOfTheReadmesMatterSectionRunsInOrderAsWritten) {
    std::string reason = fw_test::namespace_unavailable_reason();
    if(reason.empty()) reason = fw_test::controller_unavailable_reason(K37_SOURCE_DIR "/scripts/check_node.sh");
    if(!reason.empty()) GTEST_SKIP() << reason;
    const std::vector<doc_steps::Step> steps = doc_steps::section_steps(K37_SOURCE_DIR "/README.md", "## The Matter node");
    ASSERT_FALSE(steps.empty()) << "the README gives no Matter steps";
    Checkout checkout;
    std::unique_ptr<BackgroundProcess> first = make_run(checkout);
    ASSERT_FALSE(HasFailure());

    for(size_t i = 0; i < steps.size(); i++) {
        const doc_steps::Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + (step.where.empty() ? "" : " (" + step.where + ")") + ":\n" +
                     step.text);
        if(step.where == "after a restart") {
            // Leaving the shell stops the device; `make run` again.
            first->close_input();
            ASSERT_EQ(first->wait_exit(120s), 0) << first->output();
            first = make_run(checkout);
            ASSERT_FALSE(HasFailure());
        } else {
            ASSERT_EQ(step.where, "") << "a block that runs where this test does not know";
        }
        // The second terminal, on the same host, while the shell stays open.
        const std::vector<std::string> second = {"bash", "-e", "-c", "cd '" + checkout.root.string() + "'\n" + step.text};
        const CommandOutcome r = fw_test::run_command(fw_test::in_namespace_of(first->pid(), second), "", 600s);
        ASSERT_EQ(r.status, 0) << r.out << checkout.log();
        for(const std::string& text : expected_output(step.text)) EXPECT_NE(r.out.find(text), std::string::npos) << r.out;
    }

    // The shell answers still.
    ASSERT_TRUE(first->write_input("uptime\n"));
    EXPECT_TRUE(first->wait_output("Uptime: ", 60s)) << first->output();
    first->close_input();
    EXPECT_EQ(first->wait_exit(120s), 0) << first->output();

    // Every file of the run directory is in the device README's table with
    // the mode its row gives, the ones the stack wrote as it served included.
    EXPECT_EQ(doc_steps::unlisted_run_files((checkout.root / "run").string()), std::vector<std::string>{});
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(doc_steps::run_files_unlike_their_rows((checkout.root / "run").string(), mask), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_regular_file(checkout.root / "run/matter_setup.txt"));
}

} // namespace
