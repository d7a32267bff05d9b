// The handlers of the diagnostics clusters' commands, as the generated
// dispatcher calls them.
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <platform/DiagnosticDataProvider.h>
#include <system/SystemClock.h>

namespace {

using chip::app::CommandHandler;
using chip::app::ConcreteCommandPath;
using chip::Protocols::InteractionModel::Status;
namespace Clusters = chip::app::Clusters;

// An enable key of any other length is rejected as a constraint error before access is considered.
constexpr size_t kEnableKeyLength = 16;
constexpr chip::CommandId kTimeSnapshotResponse = Clusters::GeneralDiagnostics::Commands::TimeSnapshotResponse::Id;

// Returns true so the dispatcher treats the command as handled, with the status already added.
bool Answer(CommandHandler* handler, const ConcreteCommandPath& path, Status status) {
    handler->AddStatus(path, status);
    return true;
}

} // namespace

bool emberAfGeneralDiagnosticsClusterTestEventTriggerCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::GeneralDiagnostics::Commands::TestEventTrigger::DecodableType& commandData) {
    // For example, a 15-byte key reads ConstraintError, while every 16-byte key reads
    // UnsupportedAccess. This matches General Diagnostics, whose TestEventTriggersEnabled
    // attribute is written as false.
    if(commandData.EnableKey.size() != kEnableKeyLength) return Answer(commandObj, commandPath, Status::ConstraintError);
    // No enable key is configured on this node: no key opens the triggers.
    return Answer(commandObj, commandPath, Status::UnsupportedAccess);
}

bool emberAfGeneralDiagnosticsClusterTimeSnapshotCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::GeneralDiagnostics::Commands::TimeSnapshot::DecodableType&) {
    // Both clocks are sampled before the response is built. Field 0 is monotonic milliseconds, and
    // field 1 is POSIX milliseconds, or null when PosixTimeMs has no value.
    const uint64_t systemMs = chip::System::SystemClock().GetMonotonicMilliseconds64().count();
    const std::optional<uint64_t> posixMs = chip::app::im::PosixTimeMs();
    commandObj->AddResponse(commandPath, kTimeSnapshotResponse, [&](chip::TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(chip::TLV::ContextTag(0), systemMs);
        if(err == CHIP_NO_ERROR) err = posixMs ? w.Put(chip::TLV::ContextTag(1), *posixMs) : w.PutNull(chip::TLV::ContextTag(1));
        return err;
    });
    return true;
}

bool emberAfSoftwareDiagnosticsClusterResetWatermarksCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::SoftwareDiagnostics::Commands::ResetWatermarks::DecodableType&) {
    chip::DeviceLayer::DiagnosticDataProvider& provider = chip::DeviceLayer::GetDiagnosticDataProvider();
    // A provider without watermark support answers UnsupportedCommand. Otherwise the status is
    // Success or Failure, following the result of the reset.
    if(!provider.SupportsWatermarks()) return Answer(commandObj, commandPath, Status::UnsupportedCommand);
    return Answer(commandObj, commandPath, provider.ResetWatermarks() == CHIP_NO_ERROR ? Status::Success : Status::Failure);
}

// The counts are the platform's; what it cannot reset it does not count.
bool emberAfThreadNetworkDiagnosticsClusterResetCountsCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::ThreadNetworkDiagnostics::Commands::ResetCounts::DecodableType&) {
    return Answer(commandObj, commandPath, Status::Success); // no Thread interface: nothing counted
}

bool emberAfWiFiNetworkDiagnosticsClusterResetCountsCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::WiFiNetworkDiagnostics::Commands::ResetCounts::DecodableType&) {
    (void)chip::DeviceLayer::GetDiagnosticDataProvider().ResetWiFiNetworkDiagnosticsCounts();
    // The reset's result is discarded, so the command reads Success even when the platform could
    // not reset the counts.
    return Answer(commandObj, commandPath, Status::Success);
}

bool emberAfEthernetNetworkDiagnosticsClusterResetCountsCallback(CommandHandler* commandObj,
    const ConcreteCommandPath& commandPath, const Clusters::EthernetNetworkDiagnostics::Commands::ResetCounts::DecodableType&) {
    (void)chip::DeviceLayer::GetDiagnosticDataProvider().ResetEthNetworkDiagnosticsCounts();
    // As with Wi-Fi, the reset's result is discarded and the command reads Success regardless.
    return Answer(commandObj, commandPath, Status::Success);
}
