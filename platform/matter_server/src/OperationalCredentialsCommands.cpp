// Operational Credentials' command handlers, as the generated dispatcher
// calls them. Alone in this unit: the data model's own tests put recorders
// in their place.
#include "ClusterServers.h"

#include <app-common/zap-generated/callbacks.h>

namespace OperationalCredentials = chip::app::Clusters::OperationalCredentials;
using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;

// Every callback returns true, so the dispatcher treats the command as handled; the handler it
// calls adds the status or the response itself. The callback only unpacks the decoded fields.
bool emberAfOperationalCredentialsClusterAttestationRequestCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const OperationalCredentials::Commands::AttestationRequest::DecodableType& commandData) {
    // The nonce goes on unchecked; HandleAttestationRequest refuses any length other than the
    // expected nonce size.
    OperationalCredentials::HandleAttestationRequest(*commandObj, commandPath, commandData.AttestationNonce);
    return true;
}

bool emberAfOperationalCredentialsClusterCertificateChainRequestCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::CertificateChainRequest::DecodableType& commandData) {
    // The raw certificate type goes on as sent; HandleCertificateChainRequest answers
    // InvalidCommand for values other than the DAC and PAI types.
    OperationalCredentials::HandleCertificateChainRequest(*commandObj, commandPath, commandData.CertificateType);
    return true;
}

bool emberAfOperationalCredentialsClusterCSRRequestCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::CSRRequest::DecodableType& commandData) {
    // An absent IsForUpdateNOC counts as false, so a bare CSRRequest prepares for AddNOC rather
    // than UpdateNOC.
    const bool forUpdate = commandData.IsForUpdateNOC.HasValue() && commandData.IsForUpdateNOC.Value();
    OperationalCredentials::HandleCSRRequest(*commandObj, commandPath, commandData.CSRNonce, forUpdate);
    return true;
}

bool emberAfOperationalCredentialsClusterAddTrustedRootCertificateCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::AddTrustedRootCertificate::DecodableType& commandData) {
    OperationalCredentials::HandleAddTrustedRootCertificate(*commandObj, commandPath, commandData.RootCACertificate);
    return true;
}

bool emberAfOperationalCredentialsClusterAddNOCCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::AddNOC::DecodableType& commandData) {
    // The whole decoded command goes on, because AddNOC needs the NOC, the optional ICAC, the IPK,
    // the admin subject and the vendor id together.
    OperationalCredentials::HandleAddNOC(*commandObj, commandPath, commandData);
    return true;
}

bool emberAfOperationalCredentialsClusterUpdateNOCCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::UpdateNOC::DecodableType& commandData) {
    OperationalCredentials::HandleUpdateNOC(*commandObj, commandPath, commandData);
    return true;
}

bool emberAfOperationalCredentialsClusterUpdateFabricLabelCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::UpdateFabricLabel::DecodableType& commandData) {
    // The label length is checked in HandleUpdateFabricLabel, not here.
    OperationalCredentials::HandleUpdateFabricLabel(*commandObj, commandPath, commandData.Label);
    return true;
}

bool emberAfOperationalCredentialsClusterRemoveFabricCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const OperationalCredentials::Commands::RemoveFabric::DecodableType& commandData) {
    // The fabric index comes from the command's payload, not from the invoker's session, so any
    // fabric may be named.
    OperationalCredentials::HandleRemoveFabric(*commandObj, commandPath, commandData.FabricIndex);
    return true;
}
