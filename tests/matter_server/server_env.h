// The device's side of the server tests against the in-process initiator:
// the IP and Matter stacks and the server with the device's providers, as
// the Matter service starts them, on the test wire.
#pragma once

#include "matter_initiator.h"

#include <app/server/Server.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/DeviceAttestationProvider.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/zyn/providers/Providers.h>
#include <setup_settings.h>

#include "services/network/network.h"

namespace server_test {

// The wire comes up before the server, whose mDNS joins every interface
// there is then. A window of `windowSeconds` opens unless it is 0.
inline void start_server(matter_test::TestWire& wire, uint32_t windowSeconds) {
    namespace DL = chip::DeviceLayer;
    setup_settings::set_memory_text(nullptr); // the defaults
    network_on_system_start();
    matter_test::start_stack();
    wire.Init();
    matter_test::StackLock lock;
    DL::SetCommissionableDataProvider(DL::ZYN::GetCommissionableDataProvider());
    DL::ZYN::GetCommissionableDataProvider()->ReloadSettings();
    DL::SetDeviceInstanceInfoProvider(DL::ZYN::GetDeviceInstanceInfoProvider());
    chip::Credentials::SetDeviceAttestationCredentialsProvider(chip::Credentials::GetSettingDACProvider());
    chip::CommonCaseDeviceServerInitParams params;
    EXPECT_EQ(params.InitializeStaticResourcesBeforeServerInit(), CHIP_NO_ERROR);
    EXPECT_EQ(chip::Server::GetInstance().Init(params), CHIP_NO_ERROR);
    if(windowSeconds == 0) return;
    EXPECT_EQ(chip::Server::GetInstance().GetCommissioningWindowManager().OpenBasicCommissioningWindow(
                  chip::System::Clock::Seconds32(windowSeconds)),
        CHIP_NO_ERROR);
}

} // namespace server_test
