// Boots for the NWP tests: the firmware on the simulated core with the NWP
// model reset, and helpers the tests share.
#pragma once

#include "fw_test.h"
#include "nwp_sim.h"

#include "mivo/core/log.h"
#include "mivo/core/thread_list.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace nwp_test {

// A test with a fresh directory for the NWP's files, removed afterwards;
// the model starts from a reset and keeps no state directory.
class TempDirTest : public testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        char pattern[] = "/tmp/nwp_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        sim::reset();
    }

    void TearDown() override {
        nwp_sim::set_state_dir(nullptr);
        std::filesystem::remove_all(dir);
    }
};

// Boots `scenario` (the reset puts the NWP model back too) with the log at
// Debug, as the device's main sets it.
inline void boot(std::function<void()> scenario, fw_test::BootOptions options = {}) {
    fw_test::boot(
        [scenario = std::move(scenario)] {
            mivo_log_set_level(MivoLogLevelDebug);
            scenario();
        },
        options);
}

inline ::testing::AssertionResult run() {
    const sim::RunResult result = fw_test::run_scenario();
    if(result.halted()) return ::testing::AssertionFailure() << "crashed:\n" << fw_test::log_text();
    if(!fw_test::scenario_done()) return ::testing::AssertionFailure() << "the scenario did not finish";
    return ::testing::AssertionSuccess();
}

inline ::testing::AssertionResult run_booted(std::function<void()> scenario) {
    boot(std::move(scenario));
    return run();
}

inline std::string run_crashing(std::function<void()> scenario) {
    boot(std::move(scenario));
    fw_test::run_scenario();
    return fw_test::crash_message(fw_test::log_text());
}

struct ThreadSeen {
    std::string name;
    unsigned priority;
    uint32_t stack_size;
};

// Names, priorities and stacks of every task now (called on a core thread).
inline std::vector<ThreadSeen> threads_now() {
    std::vector<ThreadSeen> seen;
    MivoThreadList* list = mivo_thread_list_alloc();
    mivo_thread_enumerate(list);
    for(size_t i = 0; i < mivo_thread_list_size(list); i++) {
        const MivoThreadListItem* item = mivo_thread_list_get_at(list, i);
        seen.push_back({item->name, static_cast<unsigned>(item->priority), item->stack_size});
    }
    mivo_thread_list_free(list);
    return seen;
}

inline const ThreadSeen* find_thread(const std::vector<ThreadSeen>& threads, const std::string& name) {
    for(const ThreadSeen& t : threads) {
        if(t.name == name) return &t;
    }
    return nullptr;
}

} // namespace nwp_test
