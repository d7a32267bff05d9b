// Wi-Fi Network Diagnostics' events, as the platform learns of the changes.
#include <app-common/zap-generated/ids.h>
#include <app/EventLogging.h>
#include <app/clusters/WiFiDiagnostics.h>
#include <lib/support/logging/CHIPLogging.h>

#include <optional>

namespace chip::app::Clusters::WiFiNetworkDiagnostics {

namespace {

constexpr ClusterId kWiFiNetworkDiagnostics = Clusters::WiFiNetworkDiagnostics::Id;
constexpr EventId kDisconnection = Clusters::WiFiNetworkDiagnostics::Events::Disconnection::Id;
constexpr EventId kAssociationFailure = Clusters::WiFiNetworkDiagnostics::Events::AssociationFailure::Id;
constexpr EventId kConnectionStatus = Clusters::WiFiNetworkDiagnostics::Events::ConnectionStatus::Id;

// The last ConnectionStatus emitted. It is empty at start and after ForgetConnectionStatus.
std::optional<ConnectionStatusEnum> gLastStatus;

template <typename Fields>
void Log(EventId event, const char* name, Fields fields) {
    EmitEvent(EventOptions{0, kWiFiNetworkDiagnostics, event, PriorityLevel::Info}, name, fields);
}

} // namespace

// After this call, the next status report emits an event even if it equals the last one.
void ForgetConnectionStatus() {
    gLastStatus.reset();
}

void OnConnectionStatusChanged(ConnectionStatusEnum status) {
    // For example, reporting Connected, Connected, then NotConnected emits two events. Calling
    // ForgetConnectionStatus between the two Connected reports makes it three.
    if(gLastStatus == status) return;
    gLastStatus = status;
    Log(kConnectionStatus, "ConnectionStatus",
        [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status)); });
}

void OnDisconnectionDetected(uint16_t reasonCode) {
    // Not deduplicated: each call emits one event.
    Log(kDisconnection, "Disconnection", [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), reasonCode); });
}

void OnAssociationFailureDetected(AssociationFailureCauseEnum cause, uint16_t status) {
    // The cause goes in field 0 and the status code in field 1. Each call emits one event.
    Log(kAssociationFailure, "AssociationFailure", [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(cause));
        return err == CHIP_NO_ERROR ? w.Put(TLV::ContextTag(1), status) : err;
    });
}

} // namespace chip::app::Clusters::WiFiNetworkDiagnostics
