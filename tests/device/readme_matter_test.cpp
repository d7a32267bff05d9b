// The README's Matter steps as a user runs them: `make run` in one terminal
// (its script, after the build), in a network namespace of its own where it
// runs as root and so gives the device a TAP; in a second terminal the
// README's block, copied from the README; the controller commissions the
// node. Skips without /dev/net/tun, namespaces or the controller's Node.js.
#include "device_process.h"
#include "doc_steps.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

TEST(ReadmeMatter, TheReadmesStepsCommissionTheNodeOfMakeRun) {
    std::string reason = fw_test::namespace_unavailable_reason();
    if(reason.empty()) reason = fw_test::controller_unavailable_reason(K37_SOURCE_DIR "/scripts/check_node.sh");
    if(!reason.empty()) GTEST_SKIP() << reason;
    const std::string steps = doc_steps::block(K37_SOURCE_DIR "/README.md", "matter-steps");
    ASSERT_NE(steps, "") << "the README gives no Matter steps";
    Checkout checkout;

    // The first terminal.
    std::vector<std::string> make_run = fw_test::kNewNetworkNamespace;
    for(const std::string& word : checkout.bash("exec bash scripts/run.sh build")) make_run.push_back(word);
    BackgroundProcess first(make_run);
    ASSERT_TRUE(first.wait_output("917>: ", 180s)) << first.output() << checkout.log();
    EXPECT_NE(first.output().find("Wi-Fi wired side: tap:tap0 (root with /dev/net/tun"), std::string::npos)
        << first.output();

    // The second terminal, on the same host, while the shell stays open.
    std::vector<std::string> second = {"bash", "-e", "-c", "cd '" + checkout.root.string() + "'\n" + steps};
    const CommandOutcome r = fw_test::run_command(fw_test::in_namespace_of(first.pid(), second), "", 600s);
    ASSERT_EQ(r.status, 0) << r.out << checkout.log();
    EXPECT_NE(r.out.find("Commissioned\nOnOff: false\n"), std::string::npos) << r.out;

    // The shell answers still.
    ASSERT_TRUE(first.write_input("uptime\n"));
    EXPECT_TRUE(first.wait_output("Uptime: ", 60s)) << first.output();
    first.close_input();
    EXPECT_EQ(first.wait_exit(120s), 0) << first.output();

    // Every file of the run directory is in the device README's table with
    // the mode its row gives, the ones the stack wrote as it served included.
    EXPECT_EQ(doc_steps::unlisted_run_files((checkout.root / "run").string()), std::vector<std::string>{});
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(doc_steps::run_files_unlike_their_rows((checkout.root / "run").string(), mask), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_regular_file(checkout.root / "run/matter_setup.txt"));
}

} // namespace
