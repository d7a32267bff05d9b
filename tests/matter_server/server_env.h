// The device's side of the server tests against the in-process initiator:
// the IP and Matter stacks and the server with the device's providers, as
// the Matter service starts them, on the test wire.
#pragma once

#include "matter_initiator.h"
#include "test_fabric.h"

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

// The device joins `fabric` as `node` the way AddNOC does it, with `admin`
// administering.
inline void commission(const matter_test::TestFabric& fabric, chip::NodeId node, chip::NodeId admin) {
    matter_test::StackLock lock;
    chip::FabricTable& table = chip::Server::GetInstance().GetFabricTable();
    uint8_t csr[chip::Crypto::kMIN_CSR_Buffer_Size];
    chip::MutableByteSpan csrSpan(csr);
    ASSERT_EQ(table.AllocatePendingOperationalKey(csrSpan), CHIP_NO_ERROR);
    const matter_test::CertBytes noc = fabric.IssueNOC(
        node, fabric_test::PublicKeyOfCsr(matter_test::CertBytes(csrSpan.data(), csrSpan.data() + csrSpan.size())));
    ASSERT_EQ(table.AddNewPendingTrustedRootCert(chip::ByteSpan(fabric.rcac.data(), fabric.rcac.size())), CHIP_NO_ERROR);
    chip::FabricIndex index = chip::kUndefinedFabricIndex;
    ASSERT_EQ(table.AddNewFabric(chip::ByteSpan(noc.data(), noc.size()), chip::ByteSpan(fabric.icac.data(), fabric.icac.size()),
                                 0xFFF1, chip::ByteSpan(fabric.epochKey.data(), fabric.epochKey.size()), admin, index),
              CHIP_NO_ERROR);
    ASSERT_EQ(table.CommitPendingFabricData(), CHIP_NO_ERROR);
}

} // namespace server_test
