// UpdateNOC's flow, from the fail-safe to the commit, cut by a power loss
// at every flash operation in turn, the cut one torn: after the restart the
// fabric answers CASE with either its old or its new credentials, and a
// further update goes through.
#include "commissioner.h"

#include <nvm3_sim.h>

#include <gtest/gtest.h>

namespace {

using namespace commissioner;

constexpr chip::NodeId kOldNodeId = kDeviceNodeId;
constexpr chip::NodeId kNewNodeId = kUpdatedNodeId;

// Which identity of the node CASE reached: 0 when neither.
chip::NodeId reach(Env& env, const TestFabric& fabric) {
    for(chip::NodeId node : {kOldNodeId, kNewNodeId}) {
        if(env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), node, {}, 10000) != CHIP_NO_ERROR) continue;
        // The session carries requests, and the node's key signs for it.
        const auto read = env.read(kOperationalCredentials, 0x0005); // CurrentFabricIndex
        return read && !read->status && read->value.u == 1 ? node : 0;
    }
    return 0;
}

// The server started on the store as it is, no window, the initiator ready.
std::unique_ptr<Env> start(const TestFabric* commissionFirst) {
    auto env = std::make_unique<Env>();
    server_test::start_server(env->wire, 0);
    if(commissionFirst) server_test::commission(*commissionFirst, kOldNodeId, kAdminNodeId);
    EXPECT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
    return env;
}

// Over the administrator's CASE session: the fail-safe, CSRRequest for an
// update, UpdateNOC to `node`; true when the node took it.
bool update_to(Env& env, const TestFabric& fabric, chip::NodeId from, chip::NodeId node) {
    if(env.initiator.EstablishCase(fabric, fabric.Issue(kAdminNodeId), from) != CHIP_NO_ERROR) return false;
    if(error_code(env.invoke(kGeneralCommissioning, 0x00, arm(60, 1)), 0x01) != 0u) return false;
    const auto key = csr_key(env.invoke(kOperationalCredentials, 0x04, csr_request(true)));
    if(!key) return false;
    const auto answer = env.invoke(kOperationalCredentials, 0x07, update_noc(fabric.IssueNOC(node, *key), fabric.icac));
    return answer && answer->command == 0x08u && answer->fields.count(0) && answer->fields.at(0).u == 0;
}

TEST(UpdateNocPowerCut, EveryFlashOperationOfTheFlowCutInTurn) {
    // Made on the started stack (its random source), kept across the restarts.
    std::unique_ptr<TestFabric> made;
    // The flow's flash operations, to the last one the commit leaves for
    // later; those before the commit.
    uint64_t total = 0, beforeCommit = 0;
    erase_store();
    ASSERT_TRUE(run([&] {
        auto env = start(nullptr);
        made = std::make_unique<TestFabric>(0x0000'0000'0000'C07F, true);
        const TestFabric& fabric = *made;
        server_test::commission(fabric, kOldNodeId, kAdminNodeId);
        const uint64_t before = nvm3_sim::flash_ops();
        ASSERT_TRUE(update_to(*env, fabric, kOldNodeId, kNewNodeId));
        beforeCommit = nvm3_sim::flash_ops() - before;
        ASSERT_EQ(error_code(env->invoke(kGeneralCommissioning, 0x04), 0x05), 0u);
        run_loop_for(5000);
        total = nvm3_sim::flash_ops() - before;
        stop(*env);
    }, 600 * sim::kNsPerS));
    ASSERT_GE(total - beforeCommit, 3u) << "the key, the ICAC and the NOC at least";
    const TestFabric& fabric = *made;

    size_t old_ones = 0, new_ones = 0;
    for(uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("cut at flash operation " + std::to_string(n) + " of " + std::to_string(total));
        erase_store();
        bool cut = false;
        ASSERT_TRUE(run([&] {
            auto env = start(&fabric);
            nvm3_sim::cut_power_at(n, (n * 53) % 300);
            // The running node goes on without its flash, as far as it can.
            if(update_to(*env, fabric, kOldNodeId, kNewNodeId)) (void)env->invoke(kGeneralCommissioning, 0x04);
            run_loop_for(5000);
            cut = nvm3_sim::power_lost();
            stop(*env);
        }, 600 * sim::kNsPerS));
        ASSERT_TRUE(cut);
        chip::NodeId reached = 0, again = 0;
        ASSERT_TRUE(run([&] {
            auto env = start(nullptr);
            reached = reach(*env, fabric);
            // Whichever it has, it takes the next update and commits it.
            if(reached != 0 && update_to(*env, fabric, reached, reached == kOldNodeId ? kNewNodeId : kOldNodeId) &&
                error_code(env->invoke(kGeneralCommissioning, 0x04), 0x05) == 0u)
                again = reach(*env, fabric);
            stop(*env);
        }, 600 * sim::kNsPerS));
        ASSERT_NE(reached, 0u) << "CASE with neither the old nor the new credentials\n" << fw_test::log_text();
        EXPECT_EQ(again, reached == kOldNodeId ? kNewNodeId : kOldNodeId);
        (reached == kOldNodeId ? old_ones : new_ones)++;
    }
    // The cuts fell before and after the commit took hold.
    EXPECT_GT(old_ones, 0u);
    EXPECT_GT(new_ones, 0u);
}

} // namespace
