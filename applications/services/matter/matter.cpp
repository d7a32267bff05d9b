#include "services/matter/matter.h"
#include "services/matter/matter_logs.h"

#include "services/network/network.h"
#include "services/wifi/wifi_messages.h"
#include "services/wifi/wifi_station.h"

#include "mivo/core/check.h"
#include "mivo/core/kernel.h"
#include "mivo/core/log.h"
#include "mivo/core/log_limit.h"
#include "mivo/core/pubsub.h"
#include "mivo/core/record.h"
#include "mivo/core/semaphore.h"
#include "mivo/core/thread.h"

#include <app/clusters/WiFiDiagnostics.h>
#include <app/server/OnboardingCodesUtil.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/examples/DeviceAttestationCredsExample.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInfoProvider.h>
#include <platform/PlatformManager.h>
#include <platform/zyn/providers/Providers.h>

namespace {

constexpr const char* kTag = "MatterSrv";
constexpr uint32_t kNetworkSettleMs = 3000;
constexpr auto kCommissioningWindowTimeout = chip::System::Clock::Seconds32(900);

void matter_wifi_state_callback(const void* message, void* context) {
    if(*static_cast<const uint8_t*>(message) != WifiStateUp) return;
    // Once nobody waits the count stays at 1; a full semaphore is no error.
    (void)mivo_semaphore_release(static_cast<MivoSemaphore*>(context));
}

// On the Matter thread, under the stack lock. A node that already belongs to
// a fabric opens no window: one administrator opens it for another.
void matter_open_commissioning_window(intptr_t) {
    chip::Server& server = chip::Server::GetInstance();
    if(server.GetFabricTable().FabricCount() != 0) return;
    (void)server.GetCommissioningWindowManager().OpenBasicCommissioningWindow(
        kCommissioningWindowTimeout, chip::CommissioningWindowAdvertisement::kAllSupported);
}

// The codes a person commissions the node by, from its commissioning data:
// in the log, and in the settings beside the secrets they come from.
void matter_onboarding_codes() {
    chip::OnboardingCodes codes;
    const CHIP_ERROR err = chip::GetOnboardingCodes(codes, chip::kRendezvousOnNetwork);
    if(err != CHIP_NO_ERROR) {
        mivo_log_print_format(MivoLogLevelError, kTag, "No pairing codes: 0x%lx", static_cast<unsigned long>(err));
        return;
    }
    chip::PrintOnboardingCodes(codes);
    chip::DeviceLayer::ZYN::GetCommissionableDataProvider()->StoreOnboardingCodes(codes.qrCode, codes.manualPairingCode);
}

// On the Matter thread: the station's state as Wi-Fi Network Diagnostics
// reports it.
void matter_wifi_state_changed(intptr_t state) {
    using chip::app::Clusters::WiFiNetworkDiagnostics::ConnectionStatusEnum;
    chip::app::Clusters::WiFiNetworkDiagnostics::OnConnectionStatusChanged(
        state == WifiStateUp ? ConnectionStatusEnum::kConnected : ConnectionStatusEnum::kNotConnected);
}

// What the Matter thread could not take of the station's changes.
MivoLogLimit wifi_changes_dropped;

// On the Wi-Fi service's thread: handed to the Matter thread; a full queue
// drops it.
void matter_wifi_schedule(chip::DeviceLayer::AsyncWorkFunct work, intptr_t arg) {
    if(chip::DeviceLayer::PlatformMgr().ScheduleWork(work, arg) == CHIP_NO_ERROR) return;
    mivo_log_print_limited(&wifi_changes_dropped, MivoLogLevelWarn, kTag, "Wi-Fi change not reported: the Matter queue is full");
}

void matter_wifi_change_callback(const void* message, void*) {
    matter_wifi_schedule(matter_wifi_state_changed, *static_cast<const uint8_t*>(message));
}

// A station event in one word: type, cause, 802.11 code.
intptr_t matter_wifi_station_pack(const WifiStationEvent& e) {
    return static_cast<intptr_t>(uint32_t{e.type} | uint32_t{e.cause} << 8 | uint32_t{e.code} << 16);
}

// On the Matter thread: Disconnection (and the status it leaves), or
// AssociationFailure.
void matter_wifi_station_event(intptr_t packed) {
    namespace WiFi = chip::app::Clusters::WiFiNetworkDiagnostics;
    const auto word = static_cast<uint32_t>(packed);
    const auto code = static_cast<uint16_t>(word >> 16);
    if((word & 0xFF) == WifiStationEventDisconnected) {
        WiFi::OnDisconnectionDetected(code);
        WiFi::OnConnectionStatusChanged(WiFi::ConnectionStatusEnum::kNotConnected);
        return;
    }
    WiFi::AssociationFailureCauseEnum cause = WiFi::AssociationFailureCauseEnum::kUnknown;
    switch(static_cast<WifiJoinFailure>((word >> 8) & 0xFF)) {
    case WifiJoinFailureAssociation: cause = WiFi::AssociationFailureCauseEnum::kAssociationFailed; break;
    case WifiJoinFailureAuthentication: cause = WiFi::AssociationFailureCauseEnum::kAuthenticationFailed; break;
    case WifiJoinFailureSsidNotFound: cause = WiFi::AssociationFailureCauseEnum::kSsidNotFound; break;
    case WifiJoinFailureUnknown: break;
    }
    WiFi::OnAssociationFailureDetected(cause, code);
}

void matter_wifi_station_callback(const void* message, void*) {
    matter_wifi_schedule(matter_wifi_station_event, matter_wifi_station_pack(*static_cast<const WifiStationEvent*>(message)));
}

// Holds the stack lock for the rest of the start.
struct StackLock {
    StackLock() { chip::DeviceLayer::PlatformMgr().LockChipStack(); }
    ~StackLock() { chip::DeviceLayer::PlatformMgr().UnlockChipStack(); }
    StackLock(const StackLock&) = delete;
    StackLock& operator=(const StackLock&) = delete;
};

} // namespace

void matter_wait_for_network() {
    mivo_log_print_format(MivoLogLevelInfo, kTag, "Waiting for network...");
    network_init_current_thread(mivo_record_open("network"));
    MivoPubSub* wifi = static_cast<MivoPubSub*>(mivo_record_open("wifi"));
    MivoSemaphore* up = mivo_semaphore_alloc(1, 0);
    mivo_pubsub_subscribe(wifi, matter_wifi_state_callback, up);
    mivo_check(mivo_semaphore_acquire(up, MivoWaitForever) == MivoStatusOk);
    mivo_delay_ms(kNetworkSettleMs);
}

CHIP_ERROR MatterSrv::init() {
    using namespace chip;
    matter_wait_for_network();
    CHIP_ERROR err = Platform::MemoryInit(nullptr, 0);
    if(err != CHIP_NO_ERROR) return err;
    err = DeviceLayer::PlatformMgr().InitChipStack();
    if(err != CHIP_NO_ERROR) return err;

    StackLock lock;
    DeviceLayer::SetDeviceInfoProvider(DeviceLayer::ZYN::GetDeviceInfoProvider());
    DeviceLayer::SetDeviceInstanceInfoProvider(DeviceLayer::ZYN::GetDeviceInstanceInfoProvider());
    DeviceLayer::SetCommissionableDataProvider(DeviceLayer::ZYN::GetCommissionableDataProvider());
    Credentials::SetDeviceAttestationCredentialsProvider(Credentials::Examples::GetExampleDACProvider());

    err = m_server_init_params.InitializeStaticResourcesBeforeServerInit();
    if(err != CHIP_NO_ERROR) return err;
    err = Server::GetInstance().Init(m_server_init_params);
    if(err != CHIP_NO_ERROR) return err;
    DeviceLayer::ZYN::GetDeviceInfoProvider()->SetStorageDelegate(&Server::GetInstance().GetPersistentStorage());
    matter_recent_log_provide();
    matter_onboarding_codes();

    (void)DeviceLayer::PlatformMgr().ScheduleWork(matter_open_commissioning_window, 0);
    // The station is up now; what changes from here on is reported.
    matter_wifi_state_changed(WifiStateUp);
    mivo_pubsub_subscribe(static_cast<MivoPubSub*>(mivo_record_open("wifi")), matter_wifi_change_callback, nullptr);
    mivo_pubsub_subscribe(static_cast<MivoPubSub*>(mivo_record_open("wifi_station")), matter_wifi_station_callback, nullptr);
    return CHIP_NO_ERROR;
}

int32_t matter_srv(void*) {
    matter_recent_log_start();
    MatterSrv* srv = new MatterSrv();
    const CHIP_ERROR err = srv->init();
    if(err != CHIP_NO_ERROR) {
        mivo_log_print_format(MivoLogLevelError, kTag, "Failed to start: 0x%lx", static_cast<unsigned long>(err));
        mivo_thread_suspend(mivo_thread_get_current_id());
        return 0;
    }
    chip::DeviceLayer::PlatformMgr().RunEventLoop();
    return 0;
}
