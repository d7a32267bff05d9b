// The handler of Diagnostic Logs' command, as the generated dispatcher calls
// it (a file of its own: a data-model test stands in for it).
#include "DiagnosticLogsServer.h"

#include <app-common/zap-generated/callbacks.h>

bool emberAfDiagnosticLogsClusterRetrieveLogsRequestCallback(chip::app::CommandHandler* commandObj,
    const chip::app::ConcreteCommandPath& commandPath,
    const chip::app::Clusters::DiagnosticLogs::Commands::RetrieveLogsRequest::DecodableType& commandData) {
    return chip::app::Clusters::DiagnosticLogs::HandleRetrieveLogs(commandObj, commandPath, commandData);
}
