// The handlers of Time Synchronization's commands, as the generated
// dispatcher calls them (SetUTCTime's is beside On/Off's and Identify's).
#include "TimeSynchronization.h"

#include <app-common/zap-generated/callbacks.h>

using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;
namespace Clusters = chip::app::Clusters;

// Each of these four callbacks has the name the generated dispatcher calls for one command. It
// forwards all three arguments untouched to the matching chip::app::im handler and returns that
// handler's bool as its own.
bool emberAfTimeSynchronizationClusterSetTrustedTimeSourceCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::TimeSynchronization::Commands::SetTrustedTimeSource::DecodableType& commandData) {
    // The callback adds no status of its own. Any response to the command comes only from what the
    // handler does with commandObj.
    return chip::app::im::HandleSetTrustedTimeSource(commandObj, commandPath, commandData);
}

bool emberAfTimeSynchronizationClusterSetTimeZoneCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::TimeSynchronization::Commands::SetTimeZone::DecodableType& commandData) {
    return chip::app::im::HandleSetTimeZone(commandObj, commandPath, commandData);
}

bool emberAfTimeSynchronizationClusterSetDSTOffsetCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::TimeSynchronization::Commands::SetDSTOffset::DecodableType& commandData) {
    return chip::app::im::HandleSetDSTOffset(commandObj, commandPath, commandData);
}

// These names must match the declarations in callbacks.h exactly. Renaming one breaks the link
// between the dispatcher's call and this definition.
bool emberAfTimeSynchronizationClusterSetDefaultNTPCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::TimeSynchronization::Commands::SetDefaultNTP::DecodableType& commandData) {
    return chip::app::im::HandleSetDefaultNTP(commandObj, commandPath, commandData);
}
