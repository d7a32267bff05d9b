// The shared NWP bring-up over the SDK stand-in: holds, boots and shutdowns,
// failures, an NWP started elsewhere, and the SDK's threads.

#include "text.h"
#include "nwp_test_support.h"

#include "mivo_hal_nwp.h"
#include "wifi_config_client.h"

#include "sl_net.h"
#include "sim_cpu.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using nwp_test::find_thread;
using nwp_test::run_booted;
using nwp_test::threads_now;

using fw_test::count_of;

// Two inits share one boot. The first boots the NWP, the second only counts, and the NWP stays up
// until the second deinit.
TEST(NwpBringUp, TwoHoldsBootOnceAndTheLastDropShutsDownOnce) {
    bool results[4] = {};
    bool up_after_first_drop = false;
    ASSERT_TRUE(run_booted([&] {
        results[0] = mivo_hal_nwp_init();
        results[1] = mivo_hal_nwp_init();
        results[2] = mivo_hal_nwp_deinit();
        // Checked inside the run, between the two drops, because by the end the NWP is down again.
        up_after_first_drop = nwp_sim::is_up() && mivo_hal_nwp_is_initialized();
        results[3] = mivo_hal_nwp_deinit();
    }));
    for(bool r : results) EXPECT_TRUE(r);
    EXPECT_TRUE(up_after_first_drop);
    EXPECT_FALSE(nwp_sim::is_up());
    // A single NetInit and a single NetDeinit show that neither the second hold nor the first drop
    // reached the SDK.
    EXPECT_EQ(nwp_sim::call_count(NwpSimCall::NetInit), 1u);
    EXPECT_EQ(nwp_sim::call_count(NwpSimCall::NetDeinit), 1u);
    EXPECT_EQ(nwp_sim::boot_count(), 1u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
    const std::string& log = fw_test::log_text();
    EXPECT_EQ(count_of(log, "NWP initialized"), 1u);
    EXPECT_EQ(count_of(log, "NWP is already initialized"), 1u);
    EXPECT_EQ(count_of(log, "NWP is still in use by other components"), 1u);
    EXPECT_EQ(count_of(log, "NWP deinitialized"), 1u);
    // The refused first drop must be logged before the real shutdown.
    EXPECT_LT(log.find("NWP is still in use by other components"), log.find("NWP deinitialized"));
}

TEST(NwpBringUp, BootsWithTheClientConfiguration) {
    ASSERT_TRUE(run_booted([] {
        mivo_hal_nwp_init();
        mivo_hal_nwp_deinit();
    }));
    // The simulator keeps the configuration of the last boot. Each field below pins the client
    // configuration the module boots with, so any change to it shows up here.
    const sl_wifi_device_configuration_t& c = nwp_sim::boot_config();
    EXPECT_EQ(c.boot_option, 0x31);
    EXPECT_EQ(c.mac_address, nullptr);
    EXPECT_EQ(c.band, SL_WIFI_BAND_MODE_2_4GHZ);
    EXPECT_EQ(c.region_code, 4);
    EXPECT_EQ(c.boot_config.oper_mode, 0);
    EXPECT_EQ(c.boot_config.coex_mode, 13);
    EXPECT_EQ(c.boot_config.feature_bit_map, 0x37u);
    EXPECT_EQ(c.boot_config.tcp_ip_feature_bit_map, 0x80000001u);
    EXPECT_EQ(c.boot_config.custom_feature_bit_map, 0x81000000u);
    EXPECT_EQ(c.boot_config.ext_custom_feature_bit_map, 0xA0402000u);
    EXPECT_EQ(c.boot_config.bt_feature_bit_map, 0xC0000000u);
    EXPECT_EQ(c.boot_config.ext_tcp_ip_feature_bit_map, 0x80000000u);
    EXPECT_EQ(c.boot_config.ble_feature_bit_map, 0xC81E1A50u);
    EXPECT_EQ(c.boot_config.ble_ext_feature_bit_map, 0x802u);
    EXPECT_EQ(c.boot_config.config_feature_bit_map, 0x1u);
    EXPECT_EQ(c.ta_pool.tx_ratio_in_buffer_pool, 1);
    EXPECT_EQ(c.ta_pool.rx_ratio_in_buffer_pool, 1);
    EXPECT_EQ(c.ta_pool.global_ratio_in_buffer_pool, 1);
    EXPECT_EQ(c.efuse_data_type, 0);
    EXPECT_EQ(c.nwp_fw_image_number, 0);
}

TEST(NwpBringUp, FailedBootLeavesErrorAndTheNextInitBootsAgain) {
    bool first = true;
    MivoHalNwpState after_failure = MivoHalNwpIdle;
    bool drop_while_down = false;
    uint32_t net_deinit_after_drop = 1;
    bool sdk_threads_after_failure = true;
    bool second = false;
    ASSERT_TRUE(run_booted([&] {
        // Armed before the first init, so the SDK's Wi-Fi init fails on that boot only and the
        // second init goes through.
        nwp_sim::fail_next(NwpSimCall::WifiInit, SL_STATUS_FAIL);
        first = mivo_hal_nwp_init();
        after_failure = mivo_hal_nwp_get_state();
        // Taken right after the failure: the SDK threads must be gone, not left running from the
        // failed boot.
        const auto threads = threads_now();
        sdk_threads_after_failure = find_thread(threads, "si91x_async_rx_event") ||
                                    find_thread(threads, "sli_wifi_command_engine");
        // A drop while nothing is up returns true and sends no NetDeinit.
        drop_while_down = mivo_hal_nwp_deinit();
        net_deinit_after_drop = nwp_sim::call_count(NwpSimCall::NetDeinit);
        second = mivo_hal_nwp_init();
        mivo_hal_nwp_deinit();
    }));
    EXPECT_FALSE(first);
    EXPECT_EQ(after_failure, MivoHalNwpError);
    EXPECT_FALSE(sdk_threads_after_failure);
    EXPECT_TRUE(drop_while_down);
    EXPECT_EQ(net_deinit_after_drop, 0u);
    EXPECT_TRUE(second);
    // Two NetInit calls but one boot: the simulator counted only the boot that succeeded, and that
    // one was shut down.
    EXPECT_EQ(nwp_sim::call_count(NwpSimCall::NetInit), 2u);
    EXPECT_EQ(nwp_sim::boot_count(), 1u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
    // The status passed to fail_next appears in hex in the log.
    EXPECT_NE(fw_test::log_text().find("Failed to initialise NWP: 0x00000001"), std::string::npos);
}

TEST(NwpBringUp, AnNwpStartedThroughTheSdkIsHeldAndTheLastDropShutsItDown) {
    sl_status_t direct = 0;
    bool held = false;
    MivoHalNwpState state_held = MivoHalNwpIdle;
    bool released = false;
    MivoHalNwpState state_released = MivoHalNwpError;
    ASSERT_TRUE(run_booted([&] {
        // As a radio tool boots it, outside the count.
        direct = sl_net_init(SL_NET_WIFI_CLIENT_1_INTERFACE, &wifi_config_client, nullptr, nullptr);
        // The module finds the NWP already up and holds it instead of booting it again.
        held = mivo_hal_nwp_init();
        state_held = mivo_hal_nwp_get_state();
        // With the module's count back at zero, its drop shuts down even an NWP it did not boot,
        // and the state returns to Idle.
        released = mivo_hal_nwp_deinit();
        state_released = mivo_hal_nwp_get_state();
    }));
    EXPECT_EQ(direct, SL_STATUS_OK);
    EXPECT_TRUE(held);
    EXPECT_EQ(state_held, MivoHalNwpIsInitialized);
    EXPECT_TRUE(released);
    EXPECT_EQ(state_released, MivoHalNwpIdle);
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(nwp_sim::boot_count(), 1u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
    // When the hold joins, the SDK's answer that the NWP was already up is logged.
    EXPECT_NE(fw_test::log_text().find("NWP already initialized"), std::string::npos);
}

TEST(NwpBringUp, NoUserShutsTheNwpDownWhileAnotherHoldsIt) {
    // The first user boots it; a later one is told it is up already (18) and
    // joins the count; whichever drops last shuts it down.
    uint32_t first_status = 1;
    // Each status starts at a value the call must overwrite, so a call that writes nothing fails
    // its check.
    uint32_t second_status = 0;
    uint32_t first_release = 1;
    bool up_after_first_release = false;
    uint32_t last_release = 1;
    ASSERT_TRUE(run_booted([&] {
        mivo_hal_nwp_hold(&first_status);
        mivo_hal_nwp_hold(&second_status);
        mivo_hal_nwp_release(&first_release);
        up_after_first_release = nwp_sim::is_up();
        mivo_hal_nwp_release(&last_release);
    }));
    EXPECT_EQ(first_status, SL_STATUS_OK);
    EXPECT_EQ(second_status, SL_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(first_release, SL_STATUS_OK);
    EXPECT_TRUE(up_after_first_release);
    EXPECT_EQ(last_release, SL_STATUS_OK);
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(nwp_sim::boot_count(), 1u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
}

// A tool's own configuration: refused while another user holds the NWP,
// booted in it when the NWP is down; the tool's drop lets go of its hold
// only, and the common-configuration users wait until the tool's boot is
// shut down.
TEST(NwpBringUp, AToolHoldsTheNwpInItsOwnConfigurationOnlyWhenNoOneElseDoes) {
    // A copy of the client configuration that differs only in its operating mode.
    sl_wifi_device_configuration_t tool = wifi_config_client;
    tool.boot_config.oper_mode = SL_WIFI_TRANSMIT_TEST_MODE;
    // Starts with the opposite of each expected outcome, so a refused hold that wrote nothing is
    // caught.
    struct Seen {
        bool held = true;
        uint32_t status = 0;
        uint32_t holders_up = 0;
    } refused;
    bool tool_held = false;
    uint8_t booted_mode = 0xFF;
    bool crypto_joined = false;
    bool own_refused_while_foreign = true;
    uint32_t own_status = 0;
    bool up_after_tool_drop = false;
    bool own_after_shutdown = false;
    uint8_t rebooted_mode = 0xFF;
    ASSERT_TRUE(run_booted([&] {
        // The Wi-Fi service holds the NWP: the tool is refused and nothing moves.
        mivo_hal_nwp_init();
        const uint32_t inits = nwp_sim::call_count(NwpSimCall::NetInit);
        // Exclusive hold while the Wi-Fi service's boot is up. It is refused with
        // SL_STATUS_ALREADY_INITIALIZED, and the NetInit count taken before and after shows no
        // boot was tried.
        refused.held = mivo_hal_nwp_hold_configured(&tool, MivoHalNwpExclusive, &refused.status);
        refused.holders_up = nwp_sim::call_count(NwpSimCall::NetInit) - inits;
        mivo_hal_nwp_deinit();

        // The NWP is down now, so the tool's configuration is booted; a null status pointer is
        // accepted.
        tool_held = mivo_hal_nwp_hold_configured(&tool, MivoHalNwpExclusive, nullptr);
        booted_mode = nwp_sim::boot_config().boot_config.oper_mode;
        crypto_joined = mivo_hal_nwp_init(); // any configuration serves the crypto engines
        // Refused while the NWP runs the tool's configuration, even though a plain init has just
        // joined it.
        own_refused_while_foreign = !mivo_hal_nwp_hold_own(&own_status);
        mivo_hal_nwp_deinit(); // the tool's exit
        up_after_tool_drop = nwp_sim::is_up();
        mivo_hal_nwp_deinit(); // the crypto user's, the last
        // After the last drop the NWP is down, so hold_own boots it again, this time in the client
        // operating mode.
        own_after_shutdown = mivo_hal_nwp_hold_own(nullptr);
        rebooted_mode = nwp_sim::boot_config().boot_config.oper_mode;
        mivo_hal_nwp_deinit();
    }));
    EXPECT_FALSE(refused.held);
    EXPECT_EQ(refused.status, SL_STATUS_ALREADY_INITIALIZED);
    EXPECT_EQ(refused.holders_up, 0u);
    EXPECT_TRUE(tool_held);
    EXPECT_EQ(booted_mode, SL_WIFI_TRANSMIT_TEST_MODE);
    EXPECT_TRUE(crypto_joined);
    EXPECT_TRUE(own_refused_while_foreign);
    EXPECT_EQ(own_status, SL_STATUS_ALREADY_INITIALIZED);
    EXPECT_TRUE(up_after_tool_drop);
    EXPECT_TRUE(own_after_shutdown);
    EXPECT_EQ(rebooted_mode, SL_WIFI_CLIENT_MODE);
    EXPECT_FALSE(nwp_sim::is_up());
    // Three boots, each shut down in turn: the Wi-Fi service's, the tool's, and the one from
    // hold_own.
    EXPECT_EQ(nwp_sim::boot_count(), 3u);
    EXPECT_EQ(nwp_sim::shutdown_count(), 3u);
}

TEST(NwpBringUp, FailedShutdownLeavesErrorAndTheNextLastDropShutsDown) {
    bool failed_drop = true;
    MivoHalNwpState after = MivoHalNwpIdle;
    bool up_after_failure = false;
    bool again = false;
    bool final_drop = false;
    ASSERT_TRUE(run_booted([&] {
        mivo_hal_nwp_init();
        // Armed after the boot, so only the SDK's next Wi-Fi deinit fails.
        nwp_sim::fail_next(NwpSimCall::WifiDeinit, SL_STATUS_TIMEOUT);
        failed_drop = mivo_hal_nwp_deinit();
        after = mivo_hal_nwp_get_state();
        // The failed drop leaves the NWP running and the state at Error.
        up_after_failure = nwp_sim::is_up();
        // Still this module's boot: the SDK answers "already initialised".
        again = mivo_hal_nwp_init();
        // The release after the rejoin brings the count to zero again. This time the shutdown
        // succeeds, and it is the only shutdown the simulator counts.
        final_drop = mivo_hal_nwp_deinit();
    }));
    EXPECT_FALSE(failed_drop);
    EXPECT_EQ(after, MivoHalNwpError);
    EXPECT_TRUE(up_after_failure);
    EXPECT_TRUE(again);
    EXPECT_TRUE(final_drop);
    EXPECT_FALSE(nwp_sim::is_up());
    EXPECT_EQ(nwp_sim::shutdown_count(), 1u);
    EXPECT_NE(fw_test::log_text().find("Failed to deinitialise NWP: 0x00000007"), std::string::npos);
}

TEST(NwpBringUp, SdkThreadsRunWhileTheNwpIsUpAndCommandsCompleteByInterrupt) {
    std::vector<nwp_test::ThreadSeen> while_up;
    std::vector<nwp_test::ThreadSeen> after_shutdown;
    // Booted and run by hand, rather than with run_booted, so that tracing can be switched on in
    // between.
    nwp_test::boot([&] {
        mivo_hal_nwp_init();
        while_up = threads_now();
        mivo_hal_nwp_deinit();
        after_shutdown = threads_now();
    });
    // Enabled before run, so the whole program's thread switches and interrupts are in the trace.
    sim::trace_enable(true);
    ASSERT_TRUE(nwp_test::run());

    const auto* rx = find_thread(while_up, "si91x_async_rx_event");
    const auto* engine = find_thread(while_up, "sli_wifi_command_engine");
    ASSERT_NE(rx, nullptr);
    ASSERT_NE(engine, nullptr);
    // The priorities and stack sizes of the two SDK threads are pinned as created.
    EXPECT_EQ(rx->priority, 27u);
    EXPECT_EQ(rx->stack_size, 1536u);
    EXPECT_EQ(engine->priority, 26u);
    EXPECT_EQ(engine->stack_size, 1636u);
    // The shutdown removes both threads.
    EXPECT_EQ(find_thread(after_shutdown, "si91x_async_rx_event"), nullptr);
    EXPECT_EQ(find_thread(after_shutdown, "sli_wifi_command_engine"), nullptr);

    // Each NWP answer enters the wireless interrupt, whose flag set is then
    // carried out on the timer task before the command engine runs.
    const std::string trace = sim::trace_text(false);
    // Entry line for the NWP's interrupt, in the trace's exception numbering.
    const std::string irq_entry = " enter " + std::to_string(SIM_EXC_IRQ(kNwpSimIrqLine)) + "\n";
    const size_t entry = trace.find(irq_entry);
    ASSERT_NE(entry, std::string::npos) << trace;
    // Each search starts where the previous one matched, so the three events must appear in this
    // order.
    const size_t timers = trace.find(" switch TimersSrv\n", entry);
    ASSERT_NE(timers, std::string::npos);
    EXPECT_NE(trace.find(" switch sli_wifi_command_engine\n", timers), std::string::npos);
}

} // namespace
