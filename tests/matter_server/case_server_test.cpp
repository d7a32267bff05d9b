// CASE against the server, from the in-process initiator on virtual time:
// a fabric in the server's table answers CASE for its node, the interaction
// model then checks the fabric's access control entries, and a restart
// keeps it all; the stack's own CASE initiator against the server.
#include "im_client.h"
#include "im_pase_env.h"
#include "matter_initiator.h"
#include "server_env.h"
#include "test_fabric.h"

#include <app/im/DataModel.h>
#include <app/server/Server.h>
#include <platform/zyn/providers/Providers.h>
#include <messaging/ExchangeContext.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <protocols/secure_channel/CASEClient.h>
#include <setup_settings.h>

#include "services/network/network.h"

#include <memory>
#include <optional>
#include <set>
#include <tuple>

namespace {

using namespace matter_test;
using chip::Server;
using MsgType = chip::Protocols::InteractionModel::MsgType;
namespace DL = chip::DeviceLayer;

// Runs the server on simulated time and drives it through the in-process MatterInitiator over a
// TestWire. Each test erases the store, starts the stacks with start_server, commissions a
// TestFabric, then opens CASE and sends Interaction Model reads and invokes. read_on_off and
// invoke_on reduce the initiator's responses to the OnOff value or a status. request_on does the
// same for a session that chip::CASEClient opened instead of the initiator. Every body runs inside
// run() with a virtual-time limit and, on its normal path, ends with stop before the run is over.
constexpr uint64_t kFabricId = 0xFAB000000000001Dull;
constexpr chip::NodeId kDeviceNode = 0xDEDEDEDE00010001ull;
constexpr chip::NodeId kAdminNode = 0x000000000001B669ull;
constexpr chip::NodeId kOtherNode = 0x000000000001B66Aull;
// The status the server reports in place of a value or a command status when no access control
// entry grants the subject; both read and invoke results are compared against it.
constexpr uint8_t kUnsupportedAccess = 0x7E;

// initiator is constructed from wire, so wire is declared first and is therefore constructed
// before it.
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
        // Server setup runs under StackLock. The providers are installed before Server::Init, and
        // the device info provider gets the server's persistent storage after Init.
        StackLock lock;
        DL::SetDeviceInstanceInfoProvider(DL::ZYN::GetDeviceInstanceInfoProvider());
        DL::SetDeviceInfoProvider(DL::ZYN::GetDeviceInfoProvider());
        chip::CommonCaseDeviceServerInitParams params;
        // EXPECT_EQ rather than ASSERT_EQ, because gtest's ASSERT_* macros can only be used in
        // functions returning void.
        EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
        EXPECT_EQ(Server::GetInstance().Init(params), CHIP_NO_ERROR);
        DL::ZYN::GetDeviceInfoProvider()->SetStorageDelegate(&Server::GetInstance().GetPersistentStorage());
    }
    EXPECT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
    return env;
}

// Shuts the initiator down before the wire it was built from. The server itself is left running.
void stop(Env& env) {
    env.initiator.Shutdown();
    env.wire.Shutdown();
}

// Always commissions the server as kDeviceNode, with admin as the node the fabric's access control
// entry names.
void commission(const TestFabric& fabric, chip::NodeId admin) {
    server_test::commission(fabric, kDeviceNode, admin);
}

// OnOff of endpoint 1: its value, or the status the read got instead.
struct OnOff {
    std::optional<bool> value;
    // Set when the attribute report carries a status, and value is then left empty. Both stay
    // empty when sending fails, nothing answers, or the report does not hold exactly one
    // attribute.
    std::optional<uint8_t> status;
};

OnOff read_on_off(Env& env) {
    std::vector<MatterInitiator::Response> responses;
    OnOff out;
    if(env.initiator.SendRequest(MsgType::ReadRequest, im_test::ReadRequest({{1, 0x0006, 0x0000}}), responses) !=
           CHIP_NO_ERROR ||
       responses.empty())
        return out;
    // Only the first response is parsed, since a single-path read is expected to fit in one
    // report.
    const auto report = im_test::ParseReportData(responses.front().payload);
    if(!report || report->reports.size() != 1) return out;
    out.status = report->reports[0].status;
    // value.b is read only when no status came back, so a refused read leaves value empty.
    if(!out.status) out.value = report->reports[0].value.b;
    return out;
}

// Sends command 0x01 of cluster 0x0006 to endpoint 1 and returns the status parsed from the last
// response. Returns nullopt when sending fails or no response arrives.
std::optional<uint8_t> invoke_on(Env& env) {
    std::vector<MatterInitiator::Response> responses;
    if(env.initiator.SendRequest(MsgType::InvokeCommandRequest, im_test::InvokeRequest(1, 0x0006, 0x01), responses) !=
           CHIP_NO_ERROR ||
       responses.empty())
        return std::nullopt;
    return im_test::ParseInvokeStatus(responses.back().payload);
}

// On a fresh store the admin session reads OnOff as false, invokes with status 0x00, and reads
// true. A second session, certified by the same root for kOtherNode, passes CASE but is refused by
// access control on both the read and the invoke.
TEST(MatterCase, TheAdministratorReadsAndCommandsAndAnotherNodeIsRefused) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_server();
        const TestFabric fabric(kFabricId, true);
        commission(fabric, kAdminNode);

        // Streaming the log text makes a failed handshake print the stack's log.
        ASSERT_EQ(env->initiator.EstablishCase(fabric, fabric.Issue(kAdminNode), kDeviceNode), CHIP_NO_ERROR)
            << fw_test::log_text();
        OnOff r = read_on_off(*env);
        EXPECT_FALSE(r.status.has_value());
        EXPECT_EQ(r.value, false);
        EXPECT_EQ(invoke_on(*env), 0x00);
        EXPECT_EQ(read_on_off(*env).value, true);

        // The fabric's root vouches for the other node, but no entry names it.
        ASSERT_EQ(env->initiator.EstablishCase(fabric, fabric.Issue(kOtherNode), kDeviceNode), CHIP_NO_ERROR);
        // This read reaches the server as kOtherNode, so it gets a status and no value.
        r = read_on_off(*env);
        EXPECT_EQ(r.status, kUnsupportedAccess);
        EXPECT_FALSE(r.value.has_value());
        EXPECT_EQ(invoke_on(*env), kUnsupportedAccess);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

// The fabric and admin identity live in unique_ptrs outside both lambdas. The second run, after a
// new start_server and with no erase_store between, therefore presents the same keys to whatever
// the first run stored.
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
        // Nothing commissions in this run, so CASE and the read rely on the fabric and its entries
        // kept from the first run.
        ASSERT_EQ(env->initiator.EstablishCase(*fabric, *admin, kDeviceNode), CHIP_NO_ERROR) << fw_test::log_text();
        EXPECT_EQ(read_on_off(*env).value, false);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

// One request on `session` of the initiator's stack; the answer's payload.
std::optional<std::vector<uint8_t>> request_on(Env& env, const chip::SessionHandle& session, MsgType type,
    const std::vector<uint8_t>& payload) {
    // A one-shot delegate that sets done on either a message or the response timeout, so the wait
    // below ends in both cases; on a timeout, answer stays empty.
    struct Exchange : chip::Messaging::ExchangeDelegate {
        std::optional<std::vector<uint8_t>> answer;
        bool done = false;
        CHIP_ERROR OnMessageReceived(chip::Messaging::ExchangeContext*, const chip::PayloadHeader&,
            chip::ByteSpan p) override {
            answer.emplace(p.begin(), p.end());
            done = true;
            return CHIP_NO_ERROR;
        }
        void OnResponseTimeout(chip::Messaging::ExchangeContext*) override { done = true; }
    } exchange;
    {
        StackLock lock;
        // Opens the context on the initiator's exchange manager with the caller's session, under
        // the stack lock like every other stack call here.
        chip::Messaging::ExchangeContext* ec = env.initiator.Exchanges().NewContext(session, &exchange);
        if(ec == nullptr) return std::nullopt;
        // System::Clock::Timeout is a millisecond duration, so the exchange gives up after 10000
        // ms.
        ec->SetResponseTimeout(chip::System::Clock::Timeout(10000));
        if(ec->SendMessage(type, chip::ByteSpan(payload.data(), payload.size()),
               chip::Messaging::SendMessageFlags::kExpectResponse) != CHIP_NO_ERROR) {
            // On a failed send the context is aborted, so it no longer refers to the local
            // delegate once this function returns.
            ec->Abort();
            return std::nullopt;
        }
    }
    // The wait runs outside the lock so the stack can process the response.
    run_loop_until([&] { return exchange.done; }, 20000);
    return exchange.answer;
}

// Uses chip::CASEClient with the initiator's own fabric table instead of EstablishCase. Three
// attempts must fail in set ways, then one must succeed, which is checked at both ends and with a
// read.
TEST(MatterCase, TheStacksInitiatorOpensASessionWithTheNodeAndIsRefusedWhereItShouldBe) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_server();
        const TestFabric fabric(kFabricId, true);
        commission(fabric, kAdminNode);
        TestFabrics mine;
        // mine is the initiator's fabric table. index is the fabric index CASEClient must be given
        // to use this fabric and the admin identity.
        const chip::FabricIndex index = mine.Add(fabric, fabric.Issue(kAdminNode));

        struct Outcome {
            std::optional<CHIP_ERROR> result;
            std::optional<chip::SessionHandle> session;
        };
        chip::CASEClient client;
        // Starts a session and waits for the callback only if the start succeeded. outcome is a
        // shared_ptr captured by the callback, so it stays alive whenever that callback runs.
        // started is an out-parameter.
        const auto establish = [&](chip::FabricIndex f, chip::NodeId peer, uint16_t port, CHIP_ERROR& started) {
            auto outcome = std::make_shared<Outcome>();
            {
                StackLock lock;
                started = client.EstablishSession(env->initiator.Exchanges(), mine, f, peer,
                    MatterInitiator::DeviceAddress(port), [outcome](CHIP_ERROR result, std::optional<chip::SessionHandle> s) {
                        outcome->result = result;
                        outcome->session = s;
                    });
            }
            if(started == CHIP_NO_ERROR) run_loop_until([&] { return outcome->result.has_value(); }, 120000);
            return outcome;
        };

        struct Case {
            const char* name;
            chip::FabricIndex fabric;
            chip::NodeId peer;
            uint16_t port;
            CHIP_ERROR started;
            CHIP_ERROR result;
        };
        // Fabric index 7 is absent from mine, so the start itself fails with
        // CHIP_ERROR_KEY_NOT_FOUND and result is never looked at. kDeviceNode + 1 reaches a server
        // that is another node and ends in CHIP_ERROR_INVALID_CASE_PARAMETER. Port 5541 has no
        // listener and ends in CHIP_ERROR_TIMEOUT.
        const Case refused[] = {
            {"a fabric this side lacks", 7, kDeviceNode, chip::Transport::kDefaultMatterPort, CHIP_ERROR_KEY_NOT_FOUND,
                CHIP_NO_ERROR},
            {"a node the responder is not", index, kDeviceNode + 1, chip::Transport::kDefaultMatterPort, CHIP_NO_ERROR,
                CHIP_ERROR_INVALID_CASE_PARAMETER},
            {"nobody answering", index, kDeviceNode, 5541, CHIP_NO_ERROR, CHIP_ERROR_TIMEOUT},
        };
        for(const Case& c : refused) {
            SCOPED_TRACE(c.name);
            CHIP_ERROR started = CHIP_NO_ERROR;
            const auto outcome = establish(c.fabric, c.peer, c.port, started);
            EXPECT_EQ(started, c.started);
            // An attempt that never started has no callback, so only started is compared.
            if(started != CHIP_NO_ERROR) continue;
            ASSERT_TRUE(outcome->result.has_value());
            EXPECT_EQ(*outcome->result, c.result);
            EXPECT_FALSE(outcome->session.has_value());
            // After each failure the client must be idle again, which also lets the next case
            // reuse the same client.
            EXPECT_FALSE(client.IsRunning());
        }

        CHIP_ERROR started = CHIP_NO_ERROR;
        const auto outcome = establish(index, kDeviceNode, chip::Transport::kDefaultMatterPort, started);
        ASSERT_EQ(started, CHIP_NO_ERROR);
        ASSERT_EQ(outcome->result, std::optional<CHIP_ERROR>(CHIP_NO_ERROR)) << fw_test::log_text();
        ASSERT_TRUE(outcome->session.has_value());
        {
            StackLock lock;
            // The server side must also hold a CASE session with kAdminNode, looked up in fabric
            // index 1 of the server's table.
            const auto there = Server::GetInstance().GetSecureSessionManager().FindCaseSessionForPeer(1, kAdminNode);
            EXPECT_TRUE(there.has_value()) << "the node holds the session too";
        }
        // Both ends hold the same keys: the administrator reads.
        const auto answer = request_on(*env, *outcome->session, MsgType::ReadRequest, im_test::ReadRequest({{1, 0x0006, 0x0000}}));
        ASSERT_TRUE(answer.has_value());
        const auto report = im_test::ParseReportData(*answer);
        ASSERT_TRUE(report && report->reports.size() == 1);
        EXPECT_FALSE(report->reports[0].status.has_value());
        EXPECT_EQ(report->reports[0].value.b, false);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

// The whole node by one wildcard path: every attribute each cluster lists
// answers a value, but StartUpOnOff (nothing provides it) and Network
// Commissioning's networks (the cluster has no instance).
TEST(MatterCase, EveryListedAttributeOfTheNodeReadsAValue) {
    erase_store();
    ASSERT_TRUE(run([] {
        auto env = start_server();
        const TestFabric fabric(kFabricId, true);
        commission(fabric, kAdminNode);
        ASSERT_EQ(env->initiator.EstablishCase(fabric, fabric.Issue(kAdminNode), kDeviceNode), CHIP_NO_ERROR);
        // The empty path {{}, {}, {}} leaves endpoint, cluster and attribute all unset, a wildcard
        // over the whole node.
        const im_test::Responses responses = im_test::read_acknowledged(env->initiator, im_test::ReadRequest({{{}, {}, {}}}));
        // listed walks every endpoint and every server cluster of the data model and counts their
        // attributes. Each of them must produce exactly one report.
        size_t listed = 0;
        for(size_t e = 0; e < chip::app::im::EndpointCount(); e++) {
            const uint16_t endpoint = chip::app::im::EndpointAt(e);
            for(size_t c = 0; c < chip::app::im::ServerClusterCount(endpoint); c++)
                listed += chip::app::im::AttributeCount(*chip::app::im::ServerClusterAt(endpoint, c));
        }
        // The two paths expected to fail, as endpoint, cluster, attribute: StartUpOnOff and
        // Network Commissioning's networks, per the comment above.
        const std::set<std::tuple<uint16_t, uint32_t, uint32_t>> failing = {{1, 0x0006, 0x4003}, {0, 0x0031, 0x0001}};
        std::set<std::tuple<uint16_t, uint32_t, uint32_t>> failed;
        size_t reports = 0;
        for(const MatterInitiator::Response& r : responses) {
            const auto chunk = im_test::ParseReportData(r.payload);
            ASSERT_TRUE(chunk);
            for(const im_test::Report& report : chunk->reports) {
                reports++;
                if(!report.status) continue;
                failed.emplace(report.endpoint, report.cluster, report.attribute);
                // Every failed attribute must carry status 0x01 and no other.
                EXPECT_EQ(*report.status, 0x01);
            }
        }
        EXPECT_EQ(reports, listed);
        // Each unexpected failure is printed with its path before the set comparison, which alone
        // would not show which entry differs.
        for(const auto& [endpoint, cluster, attribute] : failed) {
            EXPECT_TRUE(failing.count({endpoint, cluster, attribute}))
                << "failed: " << endpoint << "/0x" << std::hex << cluster << "/0x" << attribute;
        }
        EXPECT_EQ(failed, failing);
        stop(*env);
    }, 600 * sim::kNsPerS));
}

} // namespace
