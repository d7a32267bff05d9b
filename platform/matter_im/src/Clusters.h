#pragma once
// The clusters' own code, as the data model and the engine reach it.
#include <app/CommandHandler.h>
#include <app/ConcreteAttributePath.h>
#include <app-common/zap-generated/cluster-objects.h>
#include <app/im/DataModel.h>
#include <lib/core/TLV.h>
#include <protocols/interaction_model/StatusCode.h>
#include <system/SystemClock.h>

#include <optional>

namespace chip {
class FabricTable;
} // namespace chip

namespace chip::app::im {

// An array element tagged `tag` whose members `each()` writes.
template <typename Each>
CHIP_ERROR EncodeArray(TLV::TLVWriter& w, TLV::Tag tag, Each each) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Array, outer);
    if(err == CHIP_NO_ERROR) err = each();
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

// Localization's ActiveLocale, one of the provider's locales: the first
// when the stored one is not (or none is); a write of another refused.
void InitActiveLocale(EndpointId endpoint);
Protocols::InteractionModel::Status CheckActiveLocale(const ConcreteAttributePath& path, const uint8_t* value);

// Binding's targets of the fabrics of `fabrics` from `storage` (either null:
// none kept); a removed fabric's go with it.
void InitBindings(PersistentStorageDelegate* storage, const FabricTable* fabrics);
void OnBindingFabricRemoved(FabricIndex fabric);

// The largest operational node id.
inline constexpr uint64_t kMaxOperationalNodeId = 0xFFFFFFEFFFFFFFFFull;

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

// The clusters' events from the node's start on: General Diagnostics'
// BootReason at once, Basic Information's StartUp once the server has
// started (ShutDown at a clean stop), Access Control's entry changes.
void StartClusterEvents();
void StopClusterEvents();
void StartAccessControlEvents();
void StopAccessControlEvents();
// Access Control's extensions of the fabrics of `fabrics` from `storage`
// (either null: none kept); a removed fabric's go with it.
void InitAccessControlExtensions(PersistentStorageDelegate* storage, const FabricTable* fabrics);
void OnAccessControlFabricRemoved(FabricIndex fabric);
void LogBootReason();
// Basic Information's Leave: the node left the fabric.
void LogLeave(FabricIndex fabric);

// Time Synchronization's settings from `storage` (null: none kept).
void InitTimeSynchronization(PersistentStorageDelegate* storage);
// A removed fabric's trusted time source goes with it.
void OnTimeSynchronizationFabricRemoved(FabricIndex fabric);

// The real time in ms since 1970 once the node holds a time (SetUTCTime).
std::optional<uint64_t> PosixTimeMs();

// SetUTCTime: `utcTimeUS` since 2000-01-01 into the real-time clock.
Protocols::InteractionModel::Status SetUtcTime(uint64_t utcTimeUS, uint8_t granularity);

// The storage the data model was started with (null: none).
PersistentStorageDelegate* DataModelStorage();

// Switches the endpoint's On/Off as an On or Off command does, with the
// Lighting feature's effects on the global scene control and the timers.
Protocols::InteractionModel::Status SetOnOffState(EndpointId endpoint, bool on);

// Answers a command of a cluster the stack serves itself (registered
// command handlers first), ahead of the generated dispatcher; false when
// the dispatcher takes it.
bool InvokeStackCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields, CommandHandler& handler);

// Drops every registered command handler and attribute override (the
// server that registered them is gone).
void ForgetRegistrations();

} // namespace chip::app::im
