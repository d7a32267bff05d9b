// OTA Software Update Requestor (0x002A): AnnounceOTAProvider checked and
// the announced provider kept for the image query.
#include <app-common/zap-generated/callbacks.h>
#include <lib/support/logging/CHIPLogging.h>

#include <access/SubjectDescriptor.h>
#include <app/CommandHandler.h>

#include <optional>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::Status;

constexpr uint8_t kUrgentUpdateAvailable = 2; // the last announcement reason
constexpr size_t kMaxMetadataForNode = 512;
constexpr uint64_t kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;
constexpr uint16_t kInvalidEndpoint = 0xFFFF;

struct AnnouncedProvider {
    FabricIndex fabric = kUndefinedFabricIndex;
    uint64_t nodeId = 0;
    uint16_t endpoint = 0;
    uint8_t reason = 0;
};

// The latest announcement, which the image query will go to.
std::optional<AnnouncedProvider> g_announced;

Status Announce(FabricIndex fabric, const Clusters::OtaSoftwareUpdateRequestor::Commands::AnnounceOTAProvider::DecodableType& d) {
    if(fabric == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    if(d.AnnouncementReason > kUrgentUpdateAvailable || d.ProviderNodeID == 0 || d.ProviderNodeID > kMaxOperationalNodeId ||
        d.Endpoint == kInvalidEndpoint || (d.MetadataForNode.HasValue() && d.MetadataForNode.Value().size() > kMaxMetadataForNode))
        return Status::ConstraintError;
    g_announced = AnnouncedProvider{fabric, d.ProviderNodeID, d.Endpoint, d.AnnouncementReason};
    // No image query follows yet: the announcement waits for it.
    ChipLogProgress(Zcl, "Provider 0x%llx endpoint %u announced on fabric %u (reason %u)",
        static_cast<unsigned long long>(d.ProviderNodeID), static_cast<unsigned>(d.Endpoint), static_cast<unsigned>(fabric),
        static_cast<unsigned>(d.AnnouncementReason));
    return Status::Success;
}

} // namespace

} // namespace chip::app::im

bool emberAfOtaSoftwareUpdateRequestorClusterAnnounceOTAProviderCallback(chip::app::CommandHandler* commandObj,
    const chip::app::ConcreteCommandPath& commandPath,
    const chip::app::Clusters::OtaSoftwareUpdateRequestor::Commands::AnnounceOTAProvider::DecodableType& commandData) {
    commandObj->AddStatus(commandPath, chip::app::im::Announce(commandObj->GetSubjectDescriptor().fabricIndex, commandData));
    return true;
}
