// The interaction model behind the device's exchange manager, reached by the
// in-process initiator over PASE on virtual time.
#pragma once

#include "im_client.h"
#include "matter_initiator.h"

#include <app/InteractionModelEngine.h>
#include <credentials/FabricTable.h>
#include <platform/zyn/providers/Providers.h>
#include <protocols/secure_channel/SessionEstablishmentDelegate.h>

#include <functional>
#include <memory>

namespace im_test {

struct NoteSessions : chip::SessionEstablishmentDelegate {
    void OnSessionEstablishmentStarted() override {}
    void OnSessionEstablishmentError(CHIP_ERROR) override {}
    void OnSessionEstablished(const chip::SessionHandle&) override {}
};

struct PaseEnv {
    matter_test::TestWire wire;
    matter_test::DeviceMessaging device;
    matter_test::MatterInitiator initiator{wire};
    NoteSessions sessions;
    chip::KvsPersistentStorageDelegate storage;
    chip::FabricTable fabrics; // the engine's, when asked for
};

// Boots a device with the engine on its exchange manager, opens a PASE
// session from the initiator and runs `body` on the stack's thread (without
// the stack lock, as the initiator's blocking calls want). With `fabrics`
// the engine gets the env's fabric table.
inline void with_pase_session(const std::function<void(PaseEnv&)>& body, bool fabrics = false) {
    ASSERT_TRUE(matter_test::run(
        [&] {
            matter_test::start_stack();
            matter_test::start_ip_stack();
            auto env = std::make_unique<PaseEnv>();
            env->wire.Init();
            ASSERT_EQ(env->device.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(env->initiator.Init(), CHIP_NO_ERROR);
            ASSERT_EQ(env->device.OpenPase(&env->sessions), CHIP_NO_ERROR);
            {
                matter_test::StackLock lock;
                chip::DeviceLayer::SetDeviceInstanceInfoProvider(chip::DeviceLayer::ZYN::GetDeviceInstanceInfoProvider());
                if(fabrics) {
                    ASSERT_EQ(env->fabrics.Init(&env->storage), CHIP_NO_ERROR);
                }
                ASSERT_EQ(chip::app::InteractionModelEngine::GetInstance()->Init(&env->device.exchanges, &env->storage,
                                                                                 fabrics ? &env->fabrics : nullptr),
                          CHIP_NO_ERROR);
            }
            ASSERT_EQ(env->initiator.EstablishPase(), CHIP_NO_ERROR);
            body(*env);
            {
                matter_test::StackLock lock;
                chip::app::InteractionModelEngine::GetInstance()->Shutdown();
            }
            env->initiator.Shutdown();
            env->device.Shutdown();
            env->wire.Shutdown();
        },
        600 * sim::kNsPerS));
}

using Responses = std::vector<matter_test::MatterInitiator::Response>;

// A read over the initiator's session, every chunk acknowledged with a
// StatusResponse.
inline Responses read_acknowledged(matter_test::MatterInitiator& initiator, const Bytes& request) {
    using chip::Protocols::InteractionModel::MsgType;
    Responses out;
    const CHIP_ERROR err = initiator.SendRequest(
        MsgType::ReadRequest, request, out,
        [](const matter_test::MatterInitiator::Response& r) -> std::optional<matter_test::MatterInitiator::Reply> {
            const auto report = ParseReportData(r.payload);
            if(!report || !report->more) return std::nullopt;
            matter_test::MatterInitiator::Reply reply;
            reply.msgType = static_cast<uint8_t>(MsgType::StatusResponse);
            reply.payload = StatusResponse(0);
            reply.expectResponse = true;
            return reply;
        });
    EXPECT_EQ(err, CHIP_NO_ERROR);
    return out;
}

inline Responses read_over_pase(PaseEnv& env, const Bytes& request) {
    return read_acknowledged(env.initiator, request);
}

} // namespace im_test
