// Administrator Commissioning's command handlers, as the generated
// dispatcher calls them. Alone in this unit: the data model's own tests put
// recorders in their place.
#include "ClusterServers.h"

#include <app-common/zap-generated/callbacks.h>

namespace AdministratorCommissioning = chip::app::Clusters::AdministratorCommissioning;
using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;

bool emberAfAdministratorCommissioningClusterOpenCommissioningWindowCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath,
    const AdministratorCommissioning::Commands::OpenCommissioningWindow::DecodableType& commandData) {
    AdministratorCommissioning::HandleOpenCommissioningWindow(*commandObj, commandPath, commandData);
    return true;
}

bool emberAfAdministratorCommissioningClusterRevokeCommissioningCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const AdministratorCommissioning::Commands::RevokeCommissioning::DecodableType&) {
    AdministratorCommissioning::HandleRevokeCommissioning(*commandObj, commandPath);
    return true;
}
