// The server's commissioning window against the in-process initiator, on
// virtual time through the device's UDP endpoint: PASE while the window is
// open, none once it has timed out or after twenty failed attempts.
#include "matter_initiator.h"
#include "server_env.h"

#include <app/server/Server.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/zyn/providers/Providers.h>
#include <setup_settings.h>

#include "services/network/network.h"

#include <memory>

namespace {

using namespace matter_test;
using chip::Server;
using Seconds = chip::System::Clock::Seconds32;
namespace DL = chip::DeviceLayer;
namespace SC = chip::Protocols::SecureChannel;

constexpr uint32_t kPasscode = 24681357; // the default commissioning settings'

struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};
};

// The IP and Matter stacks, the test wire, the server with its providers and
// an open window; the initiator ready.
std::unique_ptr<Env> start_with_window(uint32_t seconds = 900) {
    auto env = std::make_unique<Env>();
    server_test::start_server(env->wire, seconds);
    EXPECT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
    return env;
}

bool window_open() {
    StackLock lock;
    return Server::GetInstance().GetCommissioningWindowManager().IsCommissioningWindowOpen();
}

TEST(MatterWindow, PairsWhileOpenAndAgainAfterASessionIsUp) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_with_window();
        ASSERT_EQ(env->initiator.EstablishPase(kPasscode), CHIP_NO_ERROR);
        EXPECT_TRUE(window_open());
        // The responder waits again for the next commissioner.
        MatterInitiator second(env->wire);
        env->initiator.Shutdown();
        ASSERT_EQ(second.Init(), CHIP_NO_ERROR);
        EXPECT_EQ(second.EstablishPase(kPasscode), CHIP_NO_ERROR);
        second.Shutdown();
        env->wire.Shutdown();
    }, 600 * sim::kNsPerS));
}

TEST(MatterWindow, TwentyWrongPasscodesCloseTheWindowAndTheRightOneFindsNoResponder) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_with_window();
        env->initiator.SetSkipResponderCheck(true); // the device finds the wrong passcode
        for(int i = 0; i < 20; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(env->initiator.EstablishPase(kPasscode + 1), CHIP_ERROR_INVALID_PASE_PARAMETER);
            ASSERT_TRUE(env->initiator.LastStatusReport().has_value());
            EXPECT_EQ(env->initiator.LastStatusReport()->GetProtocolCode(),
                static_cast<uint16_t>(SC::StatusCode::kInvalidParameter));
            EXPECT_EQ(window_open(), i < 19);
        }
        env->initiator.SetSkipResponderCheck(false);
        EXPECT_EQ(env->initiator.EstablishPase(kPasscode, 20000), CHIP_ERROR_TIMEOUT);
        EXPECT_FALSE(env->initiator.LastStatusReport().has_value());
        env->initiator.Shutdown();
        env->wire.Shutdown();
    }, 3600 * sim::kNsPerS));
    EXPECT_NE(fw_test::log_text().find("Too many failed PASE attempts"), std::string::npos);
}

TEST(MatterWindow, NoPairingOnceTheWindowTimedOut) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_with_window(180);
        run_loop_for(181'000);
        EXPECT_FALSE(window_open());
        EXPECT_EQ(env->initiator.EstablishPase(kPasscode, 20000), CHIP_ERROR_TIMEOUT);
        EXPECT_FALSE(env->initiator.LastStatusReport().has_value());
        env->initiator.Shutdown();
        env->wire.Shutdown();
    }, 600 * sim::kNsPerS));
}

} // namespace
