// The clusters this device serves with code of its own: Descriptor and
// Basic Information values, the On/Off and Identify commands. Every other
// handler answers Failure.
#include "Clusters.h"

#include <app-common/zap-generated/callbacks.h>
#include <app/im/DataModel.h>
#include <app/util/attribute-storage.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConfigurationManager.h>
#include <system/SystemLayer.h>

#include <cstdio>
#include <cstring>

namespace chip::app::im {

namespace {

using DeviceLayer::GetDeviceInstanceInfoProvider;

constexpr ClusterId kDescriptor = 0x001D;
constexpr ClusterId kBasicInformation = 0x0028;
constexpr ClusterId kIdentify = 0x0003;
constexpr ClusterId kOnOff = 0x0006;

// Served by handlers of the stack's own (registered ahead of the dispatcher).
constexpr ClusterId kStackServedClusters[] = {0x0030 /* General Commissioning */, 0x0062 /* Scenes Management */};

constexpr uint16_t kDataModelRevision = 18;
constexpr uint32_t kSpecificationVersion = 0x01040000;
constexpr uint16_t kMaxPathsPerInvoke = 1;
constexpr uint16_t kCaseSessionsPerFabric = 3;
constexpr uint16_t kSubscriptionsPerFabric = 3;
constexpr uint16_t kDescriptorRevision = 2;

template <typename Each>
CHIP_ERROR EncodeArray(TLV::TLVWriter& w, TLV::Tag tag, Each each) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Array, outer);
    if(err == CHIP_NO_ERROR) err = each();
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

const EmberAfDefinedEndpoint* Defined(EndpointId endpoint) {
    for(size_t i = 0; i < kGeneratedDataModel.endpointCount; i++) {
        if(kGeneratedDataModel.endpoints[i].endpoint == endpoint) return &kGeneratedDataModel.endpoints[i];
    }
    return nullptr;
}

CHIP_ERROR ReadDescriptor(const ConcreteAttributePath& path, TLV::TLVWriter& w, TLV::Tag tag) {
    const EmberAfDefinedEndpoint& ep = *Defined(path.mEndpointId);
    const EmberAfEndpointType& type = kGeneratedDataModel.endpointTypes[ep.endpointTypeIndex];
    auto clusters = [&](uint8_t role) {
        return EncodeArray(w, tag, [&] {
            for(uint8_t c = 0; c < type.clusterCount; c++) {
                if(!(type.cluster[c].mask & role)) continue;
                if(const CHIP_ERROR err = w.Put(TLV::AnonymousTag(), type.cluster[c].clusterId)) return err;
            }
            return CHIP_NO_ERROR;
        });
    };
    switch(path.mAttributeId) {
    case 0x0000: // DeviceTypeList
        return EncodeArray(w, tag, [&] {
            for(uint8_t i = 0; i < ep.deviceTypeCount; i++) {
                TLV::TLVType outer;
                CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
                if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), ep.deviceTypes[i].deviceId);
                if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), uint16_t{ep.deviceTypes[i].deviceVersion});
                if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
                if(err != CHIP_NO_ERROR) return err;
            }
            return CHIP_NO_ERROR;
        });
    case 0x0001:
        return clusters(CLUSTER_MASK_SERVER);
    case 0x0002:
        return clusters(CLUSTER_MASK_CLIENT);
    case 0x0003: // PartsList: the root holds every other endpoint, the others their children
        return EncodeArray(w, tag, [&] {
            for(size_t i = 0; i < EndpointCount(); i++) {
                const EndpointId other = EndpointAt(i);
                if(other == path.mEndpointId) continue;
                if(path.mEndpointId != 0 && Defined(other)->parentEndpointId != path.mEndpointId) continue;
                if(const CHIP_ERROR err = w.Put(TLV::AnonymousTag(), other)) return err;
            }
            return CHIP_NO_ERROR;
        });
    case 0xFFFC:
        return w.Put(tag, uint32_t{0});
    default:
        return w.Put(tag, kDescriptorRevision);
    }
}

CHIP_ERROR PutText(TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR got, const char* text, Status& status) {
    if(got != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return w.PutString(tag, text);
}

// `get(value)` runs first; a getter's failure is the attribute's.
template <typename T, typename Get>
CHIP_ERROR PutNumber(TLV::TLVWriter& w, TLV::Tag tag, Get get, Status& status) {
    T value{};
    if(get(value) != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return w.Put(tag, value);
}

// Basic Information's values from the device's providers; false for the
// attributes the store keeps (NodeLabel, LocalConfigDisabled, the globals).
bool ReadBasicInformation(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
    auto* info = GetDeviceInstanceInfoProvider();
    auto& config = DeviceLayer::ConfigurationMgr();
    char text[260] = {};
    const CHIP_ERROR none = info == nullptr ? CHIP_ERROR_INCORRECT_STATE : CHIP_NO_ERROR;
    switch(id) {
    case 0x0000:
        err = w.Put(tag, kDataModelRevision);
        return true;
    case 0x0001:
        err = PutText(w, tag, none ? none : info->GetVendorName(text, sizeof(text)), text, status);
        return true;
    case 0x0002:
        err = PutNumber<uint16_t>(w, tag, [&](uint16_t& v) { return none ? none : info->GetVendorId(v); }, status);
        return true;
    case 0x0003:
        err = PutText(w, tag, none ? none : info->GetProductName(text, sizeof(text)), text, status);
        return true;
    case 0x0004:
        err = PutNumber<uint16_t>(w, tag, [&](uint16_t& v) { return none ? none : info->GetProductId(v); }, status);
        return true;
    case 0x0006: {
        size_t length = 0;
        const CHIP_ERROR got = config.GetCountryCode(text, sizeof(text), length);
        if(got == CHIP_NO_ERROR && length == 2) {
            err = w.PutString(tag, text, 2);
        } else {
            err = w.PutString(tag, "XX"); // not configured
        }
        return true;
    }
    case 0x0007:
        err = PutNumber<uint16_t>(w, tag, [&](uint16_t& v) { return none ? none : info->GetHardwareVersion(v); }, status);
        return true;
    case 0x0008:
        err = PutText(w, tag, none ? none : info->GetHardwareVersionString(text, sizeof(text)), text, status);
        return true;
    case 0x0009:
        err = PutNumber<uint32_t>(w, tag, [&](uint32_t& v) { return config.GetSoftwareVersion(v); }, status);
        return true;
    case 0x000A:
        err = PutText(w, tag, config.GetSoftwareVersionString(text, sizeof(text)), text, status);
        return true;
    case 0x000B: {
        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        const CHIP_ERROR got = none ? none : info->GetManufacturingDate(year, month, day);
        if(got == CHIP_NO_ERROR) snprintf(text, sizeof(text), "%04u%02u%02u", unsigned{year}, unsigned{month}, unsigned{day});
        err = PutText(w, tag, got, text, status);
        return true;
    }
    case 0x000C:
        err = PutText(w, tag, none ? none : info->GetPartNumber(text, sizeof(text)), text, status);
        return true;
    case 0x000D:
        err = PutText(w, tag, none ? none : info->GetProductURL(text, sizeof(text)), text, status);
        return true;
    case 0x000E:
        err = PutText(w, tag, none ? none : info->GetProductLabel(text, sizeof(text)), text, status);
        return true;
    case 0x000F:
        err = PutText(w, tag, none ? none : info->GetSerialNumber(text, sizeof(text)), text, status);
        return true;
    case 0x0012:
        err = PutText(w, tag, config.GetUniqueId(text, sizeof(text)), text, status);
        return true;
    case 0x0013: {
        TLV::TLVType outer;
        err = w.StartContainer(tag, TLV::kTLVType_Structure, outer);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), kCaseSessionsPerFabric);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), kSubscriptionsPerFabric);
        if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
        return true;
    }
    case 0x0015:
        err = w.Put(tag, kSpecificationVersion);
        return true;
    case 0x0016:
        err = w.Put(tag, kMaxPathsPerInvoke);
        return true;
    default:
        return false;
    }
}

// Identify's countdown: IdentifyTime falls by one every second until zero.
void IdentifyTick(System::Layer*, void* appState);

void ScheduleIdentifyTick(EndpointId endpoint, uint16_t remaining) {
    void* state = reinterpret_cast<void*>(static_cast<uintptr_t>(endpoint));
    DeviceLayer::SystemLayer().CancelTimer(IdentifyTick, state);
    if(remaining > 0) DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(1000), IdentifyTick, state);
}

uint16_t IdentifyTime(EndpointId endpoint) {
    uint8_t v[2] = {};
    emberAfReadAttribute(endpoint, kIdentify, 0x0000, v, sizeof(v));
    return static_cast<uint16_t>(v[0] | v[1] << 8);
}

void SetIdentifyTime(EndpointId endpoint, uint16_t seconds) {
    const uint8_t v[2] = {static_cast<uint8_t>(seconds), static_cast<uint8_t>(seconds >> 8)};
    SetAttribute(ConcreteAttributePath(endpoint, kIdentify, 0x0000), v, ZCL_INT16U_ATTRIBUTE_TYPE);
}

void IdentifyTick(System::Layer*, void* appState) {
    const auto endpoint = static_cast<EndpointId>(reinterpret_cast<uintptr_t>(appState));
    const uint16_t now = IdentifyTime(endpoint);
    if(now > 0) SetIdentifyTime(endpoint, static_cast<uint16_t>(now - 1));
}

bool ReadBool(EndpointId endpoint, ClusterId cluster, AttributeId attribute) {
    uint8_t v = 0;
    emberAfReadAttribute(endpoint, cluster, attribute, &v, 1);
    return v == 1;
}

// On/Off with the Lighting feature: On opens the global scene control and
// clears the off wait when no on time runs; Off ends the on time.
bool SetOnOff(CommandHandler* handler, const ConcreteCommandPath& path, bool on) {
    const uint8_t value = on ? 1 : 0;
    Status status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x0000), &value, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
    const uint8_t zero[2] = {};
    if(status == Status::Success && on) {
        const uint8_t one = 1;
        status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x4000), &one, ZCL_BOOLEAN_ATTRIBUTE_TYPE);
        uint8_t on_time[2] = {};
        emberAfReadAttribute(path.mEndpointId, kOnOff, 0x4001, on_time, sizeof(on_time));
        if(status == Status::Success && on_time[0] == 0 && on_time[1] == 0)
            status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x4002), zero, ZCL_INT16U_ATTRIBUTE_TYPE);
    } else if(status == Status::Success) {
        status = SetAttribute(ConcreteAttributePath(path.mEndpointId, kOnOff, 0x4001), zero, ZCL_INT16U_ATTRIBUTE_TYPE);
    }
    handler->AddStatus(path, status);
    return true;
}

} // namespace

bool ReadClusterAttribute(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, CHIP_ERROR& err,
    Status& status) {
    switch(path.mClusterId) {
    case kDescriptor:
        err = ReadDescriptor(path, writer, tag);
        return true;
    case kBasicInformation:
        return ReadBasicInformation(path.mAttributeId, writer, tag, err, status);
    default:
        return false;
    }
}

bool InvokeStackCommand(const ConcreteCommandPath& path, CommandHandler& handler) {
    for(ClusterId cluster : kStackServedClusters) {
        if(cluster != path.mClusterId) continue;
        handler.AddStatus(path, Status::Failure);
        return true;
    }
    return false;
}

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
    return chip::app::im::SetOnOff(commandObj, commandPath, !chip::app::im::ReadBool(commandPath.mEndpointId, 0x0006, 0x0000));
}

bool emberAfIdentifyClusterIdentifyCallback(CommandHandler* commandObj, const ConcreteCommandPath& commandPath,
    const Clusters::Identify::Commands::Identify::DecodableType& commandData) {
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
    if(path.mAttributeId == 0x0000) chip::app::im::ScheduleIdentifyTick(path.mEndpointId, chip::app::im::IdentifyTime(path.mEndpointId));
}
