// Which clusters' code serves what, and the Descriptor cluster, made from
// the tables.
#include "Clusters.h"

#include <app/AttributeAccessInterface.h>
#include <app/CommandHandlerInterface.h>
#include <app/im/DataModel.h>

namespace chip::app::im {

namespace {

constexpr ClusterId kDescriptor = 0x001D;
constexpr ClusterId kBinding = 0x001E;
constexpr ClusterId kAccessControl = 0x001F;
constexpr ClusterId kBasicInformation = 0x0028;
constexpr ClusterId kOtaSoftwareUpdateRequestor = 0x002A;
constexpr ClusterId kLocalizationConfiguration = 0x002B;
constexpr ClusterId kNetworkCommissioning = 0x0031;
constexpr ClusterId kGeneralDiagnostics = 0x0033;
constexpr ClusterId kSoftwareDiagnostics = 0x0034;
constexpr ClusterId kThreadNetworkDiagnostics = 0x0035;
constexpr ClusterId kWiFiNetworkDiagnostics = 0x0036;
constexpr ClusterId kEthernetNetworkDiagnostics = 0x0037;
constexpr ClusterId kTimeSynchronization = 0x0038;
constexpr ClusterId kAdministratorCommissioning = 0x003C;
constexpr ClusterId kGroupKeyManagement = 0x003F;
constexpr ClusterId kFixedLabel = 0x0040;
constexpr ClusterId kUserLabel = 0x0041;
constexpr ClusterId kIcdManagement = 0x0046;

// Served by handlers of the stack's own (registered ahead of the dispatcher).
constexpr ClusterId kStackServedClusters[] = {0x0030 /* General Commissioning */, 0x0062 /* Scenes Management */};

constexpr uint16_t kDescriptorRevision = 2;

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

} // namespace

bool ReadClusterAttribute(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, const ReadScope& scope,
    CHIP_ERROR& err, Status& status) {
    if(AttributeAccessInterface* access = FindAttributeAccessOverride(path.mEndpointId, path.mClusterId)) {
        const TLV::TLVWriter before = writer;
        AttributeValueEncoder encoder(writer, tag, scope.subject, scope.fabricFiltered);
        const CHIP_ERROR e = access->Read(path, encoder);
        if(e == CHIP_ERROR_BUFFER_TOO_SMALL || e == CHIP_ERROR_NO_MEMORY) {
            writer = before;
            err = e;
            return true;
        }
        if(e != CHIP_NO_ERROR) {
            writer = before;
            status = Status::Failure;
            return true;
        }
        if(encoder.Encoded()) return true;
    }
    switch(path.mClusterId) {
    case kDescriptor:
        err = ReadDescriptor(path, writer, tag);
        return true;
    case kBasicInformation:
        return ReadBasicInformation(path.mAttributeId, writer, tag, err, status);
    case kGeneralDiagnostics:
        return ReadGeneralDiagnostics(path.mAttributeId, writer, tag, err, status);
    case kTimeSynchronization:
        return ReadTimeSynchronization(path.mAttributeId, writer, tag, err, status);
    case kAdministratorCommissioning:
        return ReadAdministratorCommissioning(path.mAttributeId, writer, tag, err, status);
    case kAccessControl:
        return ReadAccessControl(path.mAttributeId, writer, tag, scope, err);
    case kGroupKeyManagement:
        return ReadGroupKeyManagement(path.mAttributeId, writer, tag, scope, err);
    case kOtaSoftwareUpdateRequestor:
        return ReadOtaRequestor(path.mAttributeId, writer, tag, scope, err);
    case kSoftwareDiagnostics:
    case kThreadNetworkDiagnostics:
    case kWiFiNetworkDiagnostics:
    case kEthernetNetworkDiagnostics:
        return ReadDiagnostics(path, writer, tag, err);
    case kIcdManagement:
        return ReadIcdManagement(path.mAttributeId, writer, tag, err);
    case kFixedLabel:
    case kUserLabel:
    case kLocalizationConfiguration:
        return ReadLabels(path, writer, tag, err);
    case kBinding:
        return ReadBinding(path.mAttributeId, writer, tag, scope, err);
    default:
        return false;
    }
}

bool WriteClusterAttribute(const ConcreteAttributePath& path, bool append, TLV::TLVReader& reader,
    const Access::SubjectDescriptor& writer, Status& status) {
    switch(path.mClusterId) {
    case kAccessControl:
        return WriteAccessControl(path.mAttributeId, append, reader, writer, status);
    case kGroupKeyManagement:
        return WriteGroupKeyManagement(path.mAttributeId, reader, append, writer, status);
    case kOtaSoftwareUpdateRequestor:
        return WriteOtaRequestor(path.mAttributeId, append, reader, writer, status);
    case kBasicInformation:
        return WriteBasicInformation(path.mAttributeId, reader, status);
    case kUserLabel:
        return WriteLabels(path, append, reader, status);
    case kBinding:
        return WriteBinding(path.mAttributeId, append, reader, writer, status);
    case kNetworkCommissioning:
        // No instance serves it: what is written would be kept by no one.
        status = Status::UnsupportedCluster;
        return true;
    default:
        return false;
    }
}

bool InvokeStackCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields, CommandHandler& handler) {
    if(CommandHandlerInterface* served = FindCommandHandler(path.mEndpointId, path.mClusterId)) {
        CommandHandlerInterface::HandlerContext context{handler, path, fields};
        served->InvokeCommand(context);
        return true;
    }
    for(ClusterId cluster : kStackServedClusters) {
        if(cluster != path.mClusterId) continue;
        handler.AddStatus(path, Status::Failure);
        return true;
    }
    return false;
}

} // namespace chip::app::im

