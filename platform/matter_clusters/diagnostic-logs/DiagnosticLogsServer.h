#pragma once
// Diagnostic Logs' command, as its handler calls it.
#include <app-common/zap-generated/cluster-objects.h>
#include <app/CommandHandler.h>

namespace chip::app::Clusters::DiagnosticLogs {

bool HandleRetrieveLogs(CommandHandler* handler, const ConcreteCommandPath& path,
    const Commands::RetrieveLogsRequest::DecodableType& request);

} // namespace chip::app::Clusters::DiagnosticLogs
