// Operational Credentials' command handlers, as the generated dispatcher
// calls them. Alone in this unit: the data model's own tests put recorders
// in their place.
#include "ClusterServers.h"

#include <app-common/zap-generated/callbacks.h>

namespace OperationalCredentials = chip::app::Clusters::OperationalCredentials;
using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;

bool emberAfOperationalCredentialsClusterAttestationRequestCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const OperationalCredentials::Commands::AttestationRequest::DecodableType& commandData) {
    OperationalCredentials::HandleAttestationRequest(*commandObj, commandPath, commandData.AttestationNonce);
    return true;
}

bool emberAfOperationalCredentialsClusterCertificateChainRequestCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::CertificateChainRequest::DecodableType& commandData) {
    OperationalCredentials::HandleCertificateChainRequest(*commandObj, commandPath, commandData.CertificateType);
    return true;
}
