// The commands this device serves itself: On/Off's Off, On and Toggle, and
// Identify with its countdown, Time Synchronization's SetUTCTime. The
// stack's other handlers answer Failure.
#include "Clusters.h"

#include <app-common/zap-generated/callbacks.h>
#include <app/InteractionModelEngine.h>
#include <app/im/DataModel.h>
#include <credentials/FabricTable.h>
#include <app/util/attribute-storage.h>
#include <system/SystemLayer.h>

namespace chip::app::im {

namespace {

constexpr ClusterId kIdentify = 0x0003;
constexpr ClusterId kOnOff = 0x0006;

// Identify's countdown: IdentifyTime falls by one every second until zero.
void IdentifyTick(System::Layer*, void* appState);

// Keeps at most one pending tick per endpoint. The endpoint is the timer's context, so cancelling
// with the same callback and context drops an earlier tick before a new one is armed. A remaining
// time of zero only cancels.
void ScheduleIdentifyTick(EndpointId endpoint, uint16_t remaining) {
    // The endpoint id travels inside the pointer value itself, not behind it. IdentifyTick turns
    // it back the same way.
    void* state = reinterpret_cast<void*>(static_cast<uintptr_t>(endpoint));
    DeviceLayer::SystemLayer().CancelTimer(IdentifyTick, state);
    if(remaining > 0) DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(1000), IdentifyTick, state);
}

// The two stored bytes are read little-endian: bytes 0x2C, 0x01 give 0x012C, which is 300 seconds.
// The buffer starts zeroed.
uint16_t IdentifyTime(EndpointId endpoint) {
    uint8_t v[2] = {};
    emberAfReadAttribute(endpoint, kIdentify, 0x0000, v, sizeof(v));
    return static_cast<uint16_t>(v[0] | v[1] << 8);
}

void SetIdentifyTime(EndpointId endpoint, uint16_t seconds) {
    const uint8_t v[2] = {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8)};
    SetAttribute(ConcreteAttributePath(endpoint, kIdentify, 0x0000), v, ZCL_INT16U_ATTRIBUTE_TYPE);
}

// Steps the countdown by one second and does not rearm the timer itself. Rearming is left to
// ScheduleIdentifyTick, which MatterIdentifyClusterServerAttributeChangedCallback calls whenever
// IdentifyTime changes.
void IdentifyTick(System::Layer*, void* appState) {
    const auto endpoint = static_cast<EndpointId>(reinterpret_cast<uintptr_t>(appState));
    const uint16_t now = IdentifyTime(endpoint);
    // At zero nothing is written, so a tick that fires after the countdown ended changes nothing.
    if(now > 0) SetIdentifyTime(endpoint, static_cast<uint16_t>(now - 1));
}

// True only for a stored byte of exactly 1. Both 0 and a nullable boolean's 0xFF read as false.
bool ReadBool(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    uint8_t v = 0;
    emberAfReadAttribute(endpoint, cluster, attribute, &v, 1);
    return v == 1;
}

// On/Off with the Lighting feature: On opens the global scene control and
// clears the off wait when no on time runs; Off ends the on time.
bool SetOnOff(CommandHandler* handler, const ConcreteCommandPath& path, bool on) {
    // OnOff is written first. The Lighting attributes change only if that write succeeded, and
    // each later step runs only while status is still Success, so the reported status is the first
    // failure.
    const uint8_t value = on ? 1 : 0;
    Status status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x0000), &value, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
    const uint8_t zero[2] = {};
    if(status == Status::Success && on) {
        const uint8_t one = 1;
        // Every successful On sets the global scene control (0x4000) true.
        status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x4000), &one, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
        uint8_t on_time[2] = {};
        // When both bytes of the on time (0x4001) are zero, no on time runs, and the off wait
        // (0x4002) is cleared.
        emberAfReadAttribute(path.mEndpointId, kOnOff, 0x4001, on_time, sizeof(on_time));
        if(status == Status::Success && on_time[0] == 0 && on_time[1] == 0)
            status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x4002), zero, ZCL_INT16U_ATTRIBUTE_TYPE);
    } else if(status == Status::Success) {
        // Off, including a Toggle that turns the light off, clears the on time. The off wait is
        // left as it is.
        status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x4001), zero, ZCL_INT16U_ATTRIBUTE_TYPE);
    }
    handler->AddStatus(path, status);
    return true;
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
    // Toggle reads the current OnOff and asks for the opposite. A stored null (0xFF) reads as off,
    // so Toggle turns it on.
    return chip::app::im::SetOnOff(commandObj, commandPath, !chip::app::im::ReadBool(commandPath.mEndpointId, 0x0006, 0x0000));
}

bool emberAfIdentifyClusterIdentifyCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Identify::Commands::Identify::DecodableType& commandData) {
    // Only stores the new time. The countdown is driven from the attribute-changed callback below,
    // not from here.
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

// Any change of IdentifyTime (attribute 0x0000) rearms or cancels the endpoint's tick from the
// value now stored. Changes to other Identify attributes are ignored.
void MatterIdentifyClusterServerAttributeChangedCallback(const ConcreteAttributePath& path) {
    if(path.mAttributeId == 0x0000) chip::app::im::ScheduleIdentifyTick(path.mEndpointId, chip::app::im::IdentifyTime(path.mEndpointId));
}

bool emberAfTimeSynchronizationClusterSetUTCTimeCallback(chip::app::CommandHandler* commandObj,
    const chip::app::ConcreteCommandPath& commandPath,
    const chip::app::Clusters::TimeSynchronization::Commands::SetUTCTime::DecodableType& commandData) {
    const auto status = chip::app::im::SetUtcTime(commandData.UTCTime, static_cast<uint8_t>(commandData.Granularity));
    // A commissioner's time is the best the certificates' checks can have
    // (it only ever moves forward).
    chip::FabricTable* fabrics = chip::app::InteractionModelEngine::GetInstance()->GetFabricTable();
    // Only a successful set moves the last-known-good time. The microseconds are divided down to
    // whole seconds of the same 2000-based count, so 86,400,000,000 µs becomes 86,400 s. The
    // result of that call does not change the command's answer.
    if(status == chip::Protocols::InteractionModel::Status::Success && fabrics != nullptr)
        (void)fabrics->SetLastKnownGoodChipEpochTime(
            chip::System::Clock::Seconds32(static_cast<uint32_t>(commandData.UTCTime / 1'000'000)));
    // The command answers with SetUtcTime's status either way.
    commandObj->AddStatus(commandPath, status);
    return true;
}
