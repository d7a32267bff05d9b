#pragma once
// The node's OTA Software Update Requestor: it asks its providers for a
// newer image, downloads it over BDX and applies it, and serves its
// cluster's attributes and AnnounceOTAProvider.
#include <app-common/zap-generated/cluster-objects.h>
#include <access/SubjectDescriptor.h>
#include <app/im/DataModel.h>
#include <lib/core/TLV.h>
#include <protocols/interaction_model/StatusCode.h>
#include <system/SystemClock.h>

#include <optional>

namespace chip {
class FabricTable;
class PersistentStorageDelegate;
} // namespace chip

namespace chip::app::im {

// OTA Software Update Requestor: its state as the cluster enumerates it.
enum class UpdateState : uint8_t {
    kUnknown = 0, kIdle = 1, kQuerying = 2, kDelayedOnQuery = 3, kDownloading = 4, kApplying = 5, kDelayedOnApply = 6,
};
enum class ChangeReason : uint8_t { kUnknown = 0, kSuccess = 1, kFailure = 2, kTimeOut = 3, kDelayByProvider = 4 };
// DefaultOTAProviders, UpdateState and UpdateStateProgress from the requestor.
bool ReadOtaRequestor(AttributeId attribute, TLV::TLVWriter& writer, TLV::Tag tag, const ReadScope& scope, CHIP_ERROR& err);
// DefaultOTAProviders for the writer's fabric.
bool WriteOtaRequestor(AttributeId attribute, bool append, TLV::TLVReader& reader, const Access::SubjectDescriptor& writer,
    Protocols::InteractionModel::Status& status);
// The default providers of the fabrics of `fabrics` from `storage` (either
// null: none kept); a removed fabric's goes with it, and so does an update
// it announced.
// With storage, the requestor also asks its default providers in turn on its
// own, every interval (a day; tests set it).
void InitOtaRequestor(PersistentStorageDelegate* storage, const FabricTable* fabrics);
void OtaSetDefaultQueryInterval(uint32_t seconds);
void OnOtaRequestorFabricRemoved(FabricIndex fabric);
UpdateState OtaUpdateState();
// AnnounceOTAProvider from `fabric`: checked, then the image query.
Protocols::InteractionModel::Status OtaAnnounce(FabricIndex fabric,
    const Clusters::OtaSoftwareUpdateRequestor::Commands::AnnounceOTAProvider::DecodableType& announcement);
// Forgets the provider and drops a running update.
void OtaRequestorShutdown();
// How long a provider may leave the download waiting.
inline constexpr System::Clock::Timeout kOtaBdxTimeout{60000};
// The requestor's events, into the node's event log.
void OtaEmitStateTransition(UpdateState previous, UpdateState next, ChangeReason reason, std::optional<uint32_t> target);
void OtaEmitDownloadError(uint32_t version, uint64_t bytes, std::optional<uint8_t> percent);

} // namespace chip::app::im
