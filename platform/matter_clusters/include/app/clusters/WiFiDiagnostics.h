#pragma once
// What the platform tells Wi-Fi Network Diagnostics of the station: each
// becomes the cluster's event. Need the stack lock.
#include <cstdint>

namespace chip::app::Clusters::WiFiNetworkDiagnostics {

enum class ConnectionStatusEnum : uint8_t { kConnected = 0, kNotConnected = 1 };
enum class AssociationFailureCauseEnum : uint8_t { kUnknown = 0, kAssociationFailed = 1, kAuthenticationFailed = 2, kSsidNotFound = 3 };

// The stack starts again: no status was told yet.
void ForgetConnectionStatus();
// ConnectionStatus, when the status differs from the one last told.
void OnConnectionStatusChanged(ConnectionStatusEnum status);
// Disconnection, with the 802.11 reason code.
void OnDisconnectionDetected(uint16_t reasonCode);
// AssociationFailure, with the 802.11 status code.
void OnAssociationFailureDetected(AssociationFailureCauseEnum cause, uint16_t status);

} // namespace chip::app::Clusters::WiFiNetworkDiagnostics
