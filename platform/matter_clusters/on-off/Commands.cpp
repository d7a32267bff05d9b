// On/Off's commands with the Lighting feature's effects and timed off,
// Identify's with its countdown, and Time Synchronization's SetUTCTime. Every
// other command has its handler beside its cluster's code; each one runs only
// once its fields decoded whole (a field missing or of the wrong type is
// InvalidCommand before any handler).
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/InteractionModelEngine.h>
#include <app/im/DataModel.h>
#include <app/clusters/Scenes.h>
#include <credentials/FabricTable.h>
#include <app/util/attribute-storage.h>
#include <system/SystemLayer.h>

#include <algorithm>

namespace chip::app::im {

namespace {

// Identify's cluster id, used with attribute 0x0000 in the countdown helpers below.
constexpr ClusterId kIdentify = Clusters::Identify::Id;
constexpr ClusterId kOnOff = Clusters::OnOff::Id;

// Identify's countdown: IdentifyTime falls by one every second until zero.
void IdentifyTick(System::Layer*, void* appState);

// Restarts an endpoint's one-second countdown. Any pending tick for the endpoint is cancelled
// first, so an endpoint never has two, and a remaining time of zero leaves none. The endpoint id
// itself serves as the timer's context pointer, which is how IdentifyTick and the cancel find the
// endpoint again.
void ScheduleIdentifyTick(EndpointId endpoint, uint16_t remaining) {
    void* state = reinterpret_cast<void*>(static_cast<uintptr_t>(endpoint));
    DeviceLayer::SystemLayer().CancelTimer(IdentifyTick, state);
    if(remaining > 0) DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(1000), IdentifyTick, state);
}

// Reads the two stored bytes low byte first, so {0x2C, 0x01} gives 300. If the read fails, the
// buffer stays zeroed and the result is 0.
uint16_t IdentifyTime(EndpointId endpoint) {
    uint8_t v[2] = {};
    emberAfReadAttribute(endpoint, kIdentify, 0x0000, v, sizeof(v));
    return static_cast<uint16_t>(v[0] | v[1] << 8);
}

// Stores the value low byte first, the order IdentifyTime reads it back in: 300 becomes {0x2C,
// 0x01}.
void SetIdentifyTime(EndpointId endpoint, uint16_t seconds) {
    const uint8_t v[2] = {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8)};
    SetAttribute(ConcreteAttributePath(endpoint, kIdentify, 0x0000), v, ZCL_INT16U_ATTRIBUTE_TYPE);
}

// Lowers the time by one and stops at zero. It does not start the next tick itself. That comes
// only from ScheduleIdentifyTick, which MatterIdentifyClusterServerAttributeChangedCallback below
// calls with the time it reads.
void IdentifyTick(System::Layer*, void* appState) {
    const auto endpoint = static_cast<EndpointId>(reinterpret_cast<uintptr_t>(appState));
    const uint16_t now = IdentifyTime(endpoint);
    if(now > 0) SetIdentifyTime(endpoint, static_cast<uint16_t>(now - 1));
}

// Only a stored 1 counts as true. A failed read leaves 0 and so reads as false.
bool ReadBool(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    uint8_t v = 0;
    emberAfReadAttribute(endpoint, cluster, attribute, &v, 1);
    return v == 1;
}

constexpr AttributeId kOnOffAttribute = Clusters::OnOff::Attributes::OnOff::Id;
constexpr AttributeId kGlobalSceneControl = Clusters::OnOff::Attributes::GlobalSceneControl::Id;
constexpr AttributeId kOnTime = Clusters::OnOff::Attributes::OnTime::Id;
constexpr AttributeId kOffWaitTime = Clusters::OnOff::Attributes::OffWaitTime::Id;
// OnTime and OffWaitTime at this value are not counted down.
constexpr uint16_t kUncountedTime = 0xFFFF;
// The only OnOffControl bit OnWithTimedOff accepts; any other bit set is a ConstraintError.
constexpr uint8_t kAcceptOnlyWhenOn = 0x01;
constexpr uint8_t kDyingLight = 0x01; // the last effect identifier

// Uses the same low-byte-first layout as IdentifyTime. The counted times are in tenths of a
// second, one per 100 ms tick, so 0x0032 lasts 5 s.
uint16_t ReadOnOffTime(EndpointId endpoint, AttributeId attribute) {
    uint8_t v[2] = {};
    emberAfReadAttribute(endpoint, kOnOff, attribute, v, sizeof(v));
    return static_cast<uint16_t>(v[0] | v[1] << 8);
}

Status WriteOnOffTime(EndpointId endpoint, AttributeId attribute, uint16_t tenths) {
    const uint8_t v[2] = {static_cast<uint8_t>(tenths), static_cast<uint8_t>(tenths >> 8)};
    return SetAttribute(ConcreteAttributePath(endpoint, kOnOff, attribute), v, ZCL_INT16U_ATTRIBUTE_TYPE);
}

Status WriteOnOffBool(EndpointId endpoint, AttributeId attribute, bool value) {
    const uint8_t v = value ? 1 : 0;
    return SetAttribute(ConcreteAttributePath(endpoint, kOnOff, attribute), &v, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
}

// OnWithTimedOff's countdown, every tenth of a second: the on time while on
// (at its end the node turns off), the off wait while off.
void OnOffTick(System::Layer*, void* appState);

// Says whether a tick is due. Nothing is counted when either time is kUncountedTime. Otherwise the
// count runs while on if OnTime is above zero, and while off if OffWaitTime is. For example, on
// with OnTime 0 means nothing to count.
bool OnOffCounting(EndpointId endpoint) {
    const uint16_t onTime = ReadOnOffTime(endpoint, kOnTime);
    const uint16_t offWait = ReadOnOffTime(endpoint, kOffWaitTime);
    if(onTime == kUncountedTime || offWait == kUncountedTime) return false;
    return ReadBool(endpoint, kOnOff, kOnOffAttribute) ? onTime > 0 : offWait > 0;
}

// As with Identify, the endpoint is the timer context, and any pending tick is cancelled before a
// new one is set 100 ms ahead. When OnOffCounting finds nothing running, no tick is set, which
// ends the countdown.
void ScheduleOnOffTick(EndpointId endpoint) {
    void* state = reinterpret_cast<void*>(static_cast<uintptr_t>(endpoint));
    DeviceLayer::SystemLayer().CancelTimer(OnOffTick, state);
    if(OnOffCounting(endpoint)) DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(100), OnOffTick, state);
}

void OnOffTick(System::Layer*, void* appState) {
    const auto endpoint = static_cast<EndpointId>(reinterpret_cast<uintptr_t>(appState));
    // The cluster may be gone from the endpoint, or the times may have changed since this tick was
    // set. In either case the tick ends here without rescheduling.
    if(FindCluster(endpoint, kOnOff) == nullptr || !OnOffCounting(endpoint)) return;
    if(ReadBool(endpoint, kOnOff, kOnOffAttribute)) {
        // OnOffCounting has just confirmed that OnTime is above zero, so this subtraction cannot
        // wrap.
        const auto onTime = static_cast<uint16_t>(ReadOnOffTime(endpoint, kOnTime) - 1);
        WriteOnOffTime(endpoint, kOnTime, onTime);
        // At the end of the on time, the off wait is cleared before turning off, so no off wait
        // follows. Trace: OnTime 1 becomes 0, OffWaitTime becomes 0, the node turns off, and the
        // reschedule below finds nothing to count.
        if(onTime == 0) {
            WriteOnOffTime(endpoint, kOffWaitTime, 0);
            SetOnOffState(endpoint, false);
        }
    } else {
        // While off, only the off wait runs, one tenth per tick, until it reaches zero.
        WriteOnOffTime(endpoint, kOffWaitTime, static_cast<uint16_t>(ReadOnOffTime(endpoint, kOffWaitTime) - 1));
    }
    // Reschedules from the values just written, so the countdown continues one tenth at a time
    // until the running time reaches zero.
    ScheduleOnOffTick(endpoint);
}

// The fabric of the session that sent the command; the global scene is stored and recalled per
// fabric.
FabricIndex AccessingFabric(const CommandHandler& handler) {
    return handler.GetSubjectDescriptor().fabricIndex;
}

} // namespace

// With the Lighting feature: On opens the global scene control and clears
// the off wait when no on time runs; Off ends the on time. A change leaves
// every fabric's current scene behind.
Status SetOnOffState(EndpointId endpoint, bool on) {
    // Read before the write, so a real change can be told apart from setting the same state again.
    const bool was = ReadBool(endpoint, kOnOff, kOnOffAttribute);
    Status status = WriteOnOffBool(endpoint, kOnOffAttribute, on);
    if(status == Status::Success && on) {
        status = WriteOnOffBool(endpoint, kGlobalSceneControl, true);
        if(status == Status::Success && ReadOnOffTime(endpoint, kOnTime) == 0)
            status = WriteOnOffTime(endpoint, kOffWaitTime, 0);
    } else if(status == Status::Success) {
        status = WriteOnOffTime(endpoint, kOnTime, 0);
    }
    // Current scenes are invalidated whenever the state flips, even if one of the later writes
    // failed. Setting the same state again keeps them.
    if(was != on) InvalidateCurrentScenes(endpoint);
    return status;
}

namespace {

// The status, failure included, goes into the response. Returning true marks the command as
// handled.
bool SetOnOff(CommandHandler* handler, const ConcreteCommandPath& path, bool on) {
    handler->AddStatus(path, SetOnOffState(path.mEndpointId, on));
    return true;
}

// The device shows no effect: it turns off at once, keeping its state as
// the fabric's global scene unless a previous effect already did.
Status OffWithEffect(CommandHandler& handler, EndpointId endpoint, uint8_t effect) {
    // Effect identifiers 0 and 1 are accepted. 2 and above give a ConstraintError with nothing
    // changed.
    if(effect > kDyingLight) return Status::ConstraintError;
    // Only the first OffWithEffect after an On stores the scene and closes the global scene
    // control. A second one finds the control closed and only turns off.
    if(ReadBool(endpoint, kOnOff, kGlobalSceneControl)) {
        StoreGlobalScene(AccessingFabric(handler), endpoint);
        const Status status = WriteOnOffBool(endpoint, kGlobalSceneControl, false);
        if(status != Status::Success) return status;
    }
    return SetOnOffState(endpoint, false);
}

// Only after an OffWithEffect: the global scene comes back, and the node is on.
Status OnWithRecallGlobalScene(CommandHandler& handler, EndpointId endpoint) {
    // While the control is still open, no OffWithEffect has stored a scene since the last On, so
    // the command succeeds and changes nothing.
    if(ReadBool(endpoint, kOnOff, kGlobalSceneControl)) return Status::Success;
    RecallGlobalScene(AccessingFabric(handler), endpoint);
    return SetOnOffState(endpoint, true);
}

// Times are in tenths of a second. kUncountedTime for either time is refused before anything is
// read.
Status OnWithTimedOff(EndpointId endpoint, uint8_t control, uint16_t onTime, uint16_t offWaitTime) {
    if((control & ~kAcceptOnlyWhenOn) != 0 || onTime == kUncountedTime || offWaitTime == kUncountedTime)
        return Status::ConstraintError;
    const bool on = ReadBool(endpoint, kOnOff, kOnOffAttribute);
    // AcceptOnlyWhenOn on a node that is off: the command succeeds and is ignored.
    if((control & kAcceptOnlyWhenOn) && !on) return Status::Success;
    const uint16_t offWait = ReadOnOffTime(endpoint, kOffWaitTime);
    Status status = Status::Success;
    // When the node is off with an off wait running, only the wait can shorten, to the smaller of
    // the two. Off wait 50 with a request of 30 gives 30; a request of 80 keeps 50. The node stays
    // off.
    if(offWait > 0 && !on) {
        status = WriteOnOffTime(endpoint, kOffWaitTime, std::min(offWait, offWaitTime));
    } else {
        // Otherwise the on time only grows: OnTime 20 with a request of 100 becomes 100, and a
        // request of 10 keeps 20. The off wait is taken as given, and then the node turns on.
        status = WriteOnOffTime(endpoint, kOnTime, std::max(ReadOnOffTime(endpoint, kOnTime), onTime));
        if(status == Status::Success) status = WriteOnOffTime(endpoint, kOffWaitTime, offWaitTime);
        if(status == Status::Success) status = SetOnOffState(endpoint, true);
    }
    // The countdown is started or restarted only after every write succeeded.
    if(status == Status::Success) ScheduleOnOffTick(endpoint);
    return status;
}

} // namespace

} // namespace chip::app::im

using chip::app::CommandHandler;
using chip::app::ConcreteAttributePath;
using chip::app::ConcreteCommandPath;
namespace Clusters = chip::app::Clusters;

bool emberAfOnOffClusterOffCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::OnOff::Commands::Off::DecodableType&) {
    return chip::app::im::SetOnOff(commandObj, commandPath, false);
}

bool emberAfOnOffClusterOnCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::OnOff::Commands::On::DecodableType&) {
    return chip::app::im::SetOnOff(commandObj, commandPath, true);
}

bool emberAfOnOffClusterToggleCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::OnOff::Commands::Toggle::DecodableType&) {
    // Toggle reads the current state and asks for the opposite.
    return chip::app::im::SetOnOff(commandObj, commandPath, !chip::app::im::ReadBool(commandPath.mEndpointId, 0x0006, 0x0000));
}

bool emberAfOnOffClusterOffWithEffectCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::OnOff::Commands::OffWithEffect::DecodableType& commandData) {
    commandObj->AddStatus(commandPath,
        chip::app::im::OffWithEffect(*commandObj, commandPath.mEndpointId, commandData.EffectIdentifier));
    return true;
}

bool emberAfOnOffClusterOnWithRecallGlobalSceneCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::OnOff::Commands::OnWithRecallGlobalScene::DecodableType&) {
    commandObj->AddStatus(commandPath, chip::app::im::OnWithRecallGlobalScene(*commandObj, commandPath.mEndpointId));
    return true;
}

bool emberAfOnOffClusterOnWithTimedOffCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::OnOff::Commands::OnWithTimedOff::DecodableType& commandData) {
    commandObj->AddStatus(commandPath, chip::app::im::OnWithTimedOff(commandPath.mEndpointId, commandData.OnOffControl,
                                           commandData.OnTime, commandData.OffWaitTime));
    return true;
}

// Cancels the endpoint's pending On/Off tick, using the same endpoint-as-pointer context that
// ScheduleOnOffTick set. A pending Identify tick is left as it is.
void MatterOnOffClusterServerShutdownCallback(chip::EndpointId endpoint) {
    chip::DeviceLayer::SystemLayer().CancelTimer(
        chip::app::im::OnOffTick, reinterpret_cast<void*>(static_cast<uintptr_t>(endpoint)));
}

bool emberAfIdentifyClusterIdentifyCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Identify::Commands::Identify::DecodableType& commandData) {
    // The new time is written as given. The countdown is started by the attribute-changed callback
    // below, and a time of 0 ends it.
    chip::app::im::SetIdentifyTime(commandPath.mEndpointId, commandData.IdentifyTime);
    commandObj->AddStatus(commandPath, chip::Protocols::InteractionModel::Status::Success);
    return true;
}

bool emberAfIdentifyClusterTriggerEffectCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Identify::Commands::TriggerEffect::DecodableType&) {
    // The device has no effect to show beyond identifying itself.
    commandObj->AddStatus(commandPath, chip::Protocols::InteractionModel::Status::Success);
    return true;
}

void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& path) {
    if(path.mAttributeId != Clusters::Identify::Attributes::IdentifyTime::Id) return;
    // Each change to this attribute, whether from a write, the Identify command or a tick,
    // restarts the timer from the stored value. At zero, no new timer is set.
    chip::app::im::ScheduleIdentifyTick(path.mEndpointId, chip::app::im::IdentifyTime(path.mEndpointId));
}

bool emberAfTimeSynchronizationClusterSetUTCTimeCallback(chip::app::CommandHandler* commandObj,
    const chip::app::ConcreteCommandPath& commandPath,
    const chip::app::Clusters::TimeSynchronization::Commands::SetUTCTime::DecodableType& commandData) {
    // Granularity is narrowed to 8 bits before it is passed on.
    const auto status = chip::app::im::SetUtcTime(commandData.UTCTime, static_cast<uint8_t>(commandData.Granularity));
    // An administrator's time is what the certificates are checked against
    // until the node starts again (SetUtcTime refused one past 32 bits).
    chip::FabricTable* fabrics = chip::app::InteractionModelEngine::GetInstance()->GetFabricTable();
    if(status == chip::Protocols::InteractionModel::Status::Success && fabrics != nullptr) {
        // UTCTime is in microseconds, and only whole seconds are kept: 2'000'000'500'000 becomes
        // 2'000'000. The results of both fabric-table calls are ignored, and the response carries
        // SetUtcTime's status.
        const chip::System::Clock::Seconds32 now(static_cast<uint32_t>(commandData.UTCTime / 1'000'000));
        (void)fabrics->SetCurrentChipEpochTime(now);
        (void)fabrics->CorrectLastKnownGoodChipEpochTime(now);
    }
    commandObj->AddStatus(commandPath, status);
    return true;
}
