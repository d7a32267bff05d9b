#pragma once
// What the server clusters' code offers beside its attributes and commands:
// the kept state each loads, and what one cluster asks of another.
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

// Localization's ActiveLocale, one of the provider's locales: the first
// when the stored one is not (or none is); a write of another refused.
void InitActiveLocale(EndpointId endpoint);
Protocols::InteractionModel::Status CheckActiveLocale(const ConcreteAttributePath& path, const uint8_t* value);

// Binding's targets of the fabrics of `fabrics` from `storage` (either null:
// none kept); a removed fabric's go with it.
void InitBindings(PersistentStorageDelegate* storage, const FabricTable* fabrics);
void OnBindingFabricRemoved(FabricIndex fabric);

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
// The clusters' and the node's clients' part in the engine's start, a
// fabric's removal and the stop (app/im/NodeLifecycle.h), set at Basic
// Information's start.
void SetServerNodeLifecycle();

// Time Synchronization's settings from `storage` (null: none kept).
void InitTimeSynchronization(PersistentStorageDelegate* storage);
// A removed fabric's trusted time source goes with it.
void OnTimeSynchronizationFabricRemoved(FabricIndex fabric);

// The real time in ms since 1970 once the node holds a time (SetUTCTime).
std::optional<uint64_t> PosixTimeMs();

// SetUTCTime: `utcTimeUS` since 2000-01-01 into the real-time clock.
Protocols::InteractionModel::Status SetUtcTime(uint64_t utcTimeUS, uint8_t granularity);

// Switches the endpoint's On/Off as an On or Off command does, with the
// Lighting feature's effects on the global scene control and the timers.
Protocols::InteractionModel::Status SetOnOffState(EndpointId endpoint, bool on);

} // namespace chip::app::im
