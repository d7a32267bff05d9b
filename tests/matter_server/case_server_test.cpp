// CASE against the server, from the in-process initiator on virtual time:
// a fabric in the server's table answers CASE for its node, the interaction
// model then checks the fabric's access control entries, and a restart
// keeps it all.
#include "im_client.h"
#include "matter_initiator.h"
#include "server_env.h"
#include "test_fabric.h"

#include <app/server/Server.h>
#include <platform/zyn/providers/Providers.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <setup_settings.h>

#include "services/network/network.h"

#include <memory>
#include <optional>

namespace {

using namespace matter_test;
using chip::Server;
using MsgType = chip::Protocols::InteractionModel::MsgType;
namespace DL = chip::DeviceLayer;

constexpr uint64_t kFabricId = 0xFAB000000000001Dull;
constexpr chip::NodeId kDeviceNode = 0xDEDEDEDE00010001ull;
constexpr chip::NodeId kAdminNode = 0x000000000001B669ull;
constexpr chip::NodeId kOtherNode = 0x000000000001B66Aull;
constexpr uint8_t kUnsupportedAccess = 0x7E;

struct Env {
    TestWire wire;
    MatterInitiator initiator{wire};
};

// The IP and Matter stacks and the server, as the device starts them (no
// window), and the initiator.
std::unique_ptr<Env> start_server() {
    setup_settings::set_memory_text(nullptr);
    network_on_system_start();
    start_stack();
    auto env = std::make_unique<Env>();
    env->wire.Init();
    {
        StackLock lock;
        DL::SetDeviceInstanceInfoProvider(DL::ZYN::GetDeviceInstanceInfoProvider());
        chip::CommonCaseDeviceServerInitParams params;
        EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
    }
    EXPECT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
    return env;
}

void stop(Env& env) {
    env.initiator.Shutdown();
    env.wire.Shutdown();
}

void commission(const TestFabric& fabric, chip::NodeId admin) {
    server_test::commission(fabric, kDeviceNode, admin);
}

// OnOff of endpoint 1: its value, or the status the read got instead.
struct OnOff {
    std::optional<bool> value;
    std::optional<uint8_t> status;
};

OnOff read_on_off(Env& env) {
    std::vector<MatterInitiator::Response> responses;
    OnOff out;
    if(env.initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{1, 0x0006, 0x0000}}), responses) !=
           CHIP_NO_ERROR ||
       responses.empty())
        return out;
    const auto report = im_test::ParseReportData(responses.front().payload);
    if(!report || report->reports.size() != 1) return out;
    out.status = report->reports[0].status;
    if(!out.status) out.value = report->reports[0].value.b;
    return out;
}

std::optional<uint8_t> invoke_on(Env& env) {
    std::vector<MatterInitiator::Response> responses;
    if(env.initiator.SendRequest(MsgType::InvokeCommandRequest, im_test::InvokeRequest(1, 0x0006, 0x01), responses) !=
           CHIP_NO_ERROR ||
       responses.empty())
        return std::nullopt;
    return im_test::ParseInvokeStatus(responses.back().payload);
}

TEST(MatterCase, TheAdministratorReadsAndCommandsAndAnotherNodeIsRefused) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_server();
        const TestFabric fabric(kFabricId, true);
        commission(fabric, kAdminNode);

        ASSERT_EQ(env->initiator.EstablishCase(fabric, fabric.Issue(kAdminNode), kDeviceNode), CHIP_NO_ERROR)
            << fw_test::log_text();
        OnOff r = read_on_off(*env);
        EXPECT_FALSE(r.status.has_value());
        EXPECT_EQ(r.value, false);
        EXPECT_EQ(invoke_on(*env), 0x00);
        EXPECT_EQ(read_on_off(*env).value, true);

        // The fabric's root vouches for the other node, but no entry names it.
        ASSERT_EQ(env->initiator.EstablishCase(fabric, fabric.Issue(kOtherNode), kDeviceNode), CHIP_NO_ERROR);
        r = read_on_off(*env);
        EXPECT_EQ(r.status, kUnsupportedAccess);
        EXPECT_FALSE(r.value.has_value());
        EXPECT_EQ(invoke_on(*env), kUnsupportedAccess);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

TEST(MatterCase, AStoredFabricAnswersAfterARestart) {
    erase_store();
    std::unique_ptr<TestFabric> fabric;
    std::unique_ptr<OperationalIdentity> admin;
    ASSERT_TRUE(run([&] {
        auto env = start_server();
        fabric = std::make_unique<TestFabric>(kFabricId, false);
        admin = std::make_unique<OperationalIdentity>(fabric->Issue(kAdminNode));
        commission(*fabric, kAdminNode);
        stop(*env);
    }, 600 * sim::kNsPerS));
    ASSERT_TRUE(run([&] {
        auto env = start_server();
        ASSERT_EQ(env->initiator.EstablishCase(*fabric, *admin, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(read_on_off(*env).value, false);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

} // namespace
