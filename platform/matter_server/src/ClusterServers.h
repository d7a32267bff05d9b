// The root node's commissioning clusters, served by the server: General
// Commissioning, Administrator Commissioning and Operational Credentials.
#pragma once

#include <app-common/zap-generated/cluster-objects.h>
#include <access/SubjectDescriptor.h>
#include <app/CommandHandler.h>
#include <app/ConcreteAttributePath.h>
#include <lib/core/CHIPError.h>
#include <lib/core/DataModelTypes.h>

#include <cstdint>

namespace chip {

class Server;

namespace app::Clusters {

inline constexpr EndpointId kRootEndpoint = 0;

// Registers the cluster's command handlers and attribute overrides.
CHIP_ERROR RegisterGeneralCommissioningServer();

// General Commissioning's Breadcrumb (0 after the fail-safe ends).
void SetBreadcrumb(uint64_t value);

// A value served by the clusters' code changed: subscriptions report it.
void ReportAttributeChanged(const ConcreteAttributePath& path);

// Administrator Commissioning's commands come through the generated dispatcher.
namespace AdministratorCommissioning {
void HandleOpenCommissioningWindow(CommandHandler& handler, const ConcreteCommandPath& path,
    const Commands::OpenCommissioningWindow::DecodableType& command);
void HandleRevokeCommissioning(CommandHandler& handler, const ConcreteCommandPath& path);
} // namespace AdministratorCommissioning

// Operational Credentials' commands come through the generated dispatcher.
namespace OperationalCredentials {
CHIP_ERROR RegisterServer();
// The fabric lists changed (added, removed, reverted).
void FabricsChanged();
void HandleAttestationRequest(CommandHandler& handler, const ConcreteCommandPath& path, ByteSpan nonce);
void HandleCertificateChainRequest(CommandHandler& handler, const ConcreteCommandPath& path, uint8_t type);
void HandleCSRRequest(CommandHandler& handler, const ConcreteCommandPath& path, ByteSpan nonce, bool forUpdateNoc);
void HandleAddTrustedRootCertificate(CommandHandler& handler, const ConcreteCommandPath& path, ByteSpan rcac);
void HandleAddNOC(CommandHandler& handler, const ConcreteCommandPath& path, const Commands::AddNOC::DecodableType& command);
void HandleUpdateNOC(CommandHandler& handler, const ConcreteCommandPath& path, const Commands::UpdateNOC::DecodableType& command);
void HandleUpdateFabricLabel(CommandHandler& handler, const ConcreteCommandPath& path, CharSpan label);
void HandleRemoveFabric(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex index);
} // namespace OperationalCredentials

} // namespace app::Clusters
} // namespace chip
