// Which clusters' code serves what, and the Descriptor cluster, made from
// the tables.
#include "Clusters.h"

#include <app-common/zap-generated/ids.h>
#include <app/AttributeAccessInterface.h>
#include <app/CommandHandlerInterface.h>
#include <app/im/DataModel.h>

namespace chip::app::im {

namespace {

// Served by handlers of the stack's own (registered ahead of the dispatcher).
constexpr ClusterId kStackServedClusters[] = {Clusters::GeneralCommissioning::Id, Clusters::ScenesManagement::Id};

constexpr uint16_t kDescriptorRevision = 2;

// A linear search of the generated endpoint table; null for an endpoint that the table does not
// define.
const EmberAfDefinedEndpoint* Defined(EndpointId endpoint) {
    for(size_t i = 0; i < kGeneratedDataModel.endpointCount; i++) {
        if(kGeneratedDataModel.endpoints[i].endpoint == endpoint) return &kGeneratedDataModel.endpoints[i];
    }
    return nullptr;
}

CHIP_ERROR ReadDescriptor(const ConcreteAttributePath& path, TLV::TLVWriter& w, TLV::Tag tag) {
    // Defined() is dereferenced without a check, so this depends on the caller passing an endpoint
    // from the generated table.
    const EmberAfDefinedEndpoint& ep = *Defined(path.mEndpointId);
    const EmberAfEndpointType& type = kGeneratedDataModel.endpointTypes[ep.endpointTypeIndex];
    // Writes the IDs of the endpoint type's clusters whose mask holds `role`, so a single helper
    // serves both ServerList (server mask) and ClientList (client mask).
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
                // The device type's version is written as a 16-bit unsigned value, matching the
                // struct's revision field.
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
    // With endpoint 0, endpoint 1, and endpoint 2 whose parent is 1: the root lists [1, 2],
    // endpoint 1 lists [2], and endpoint 2 lists [].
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
    // Any other attribute ID, ClusterRevision among them, gets the revision.
    default:
        return w.Put(tag, kDescriptorRevision);
    }
}

} // namespace

// An AttributeAccessInterface override registered for the endpoint and cluster is asked first; the
// built-in cluster readers below run only when no override is registered or when it encoded
// nothing. False means no code here serves the cluster.
bool ReadClusterAttribute(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, const ReadScope& scope,
    CHIP_ERROR& err, Status& status) {
    if(AttributeAccessInterface* access = FindAttributeAccessOverride(path.mEndpointId, path.mClusterId)) {
        // The writer is copied first so that a failed override read can be undone and nothing
        // partial stays in the report.
        const TLV::TLVWriter before = writer;
        AttributeValueEncoder encoder(writer, tag, scope.subject, scope.fabricFiltered);
        const CHIP_ERROR e = access->Read(path, encoder);
        // Running out of buffer or memory is passed up in `err` rather than being turned into an
        // attribute status.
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
        // An override that returns success but encodes nothing falls through to the built-in
        // reader for the same path.
        if(encoder.Encoded()) return true;
    }
    switch(path.mClusterId) {
    case Clusters::Descriptor::Id:
        err = ReadDescriptor(path, writer, tag);
        return true;
    case Clusters::BasicInformation::Id:
        return ReadBasicInformation(path.mAttributeId, writer, tag, err, status);
    case Clusters::GeneralDiagnostics::Id:
        return ReadGeneralDiagnostics(path.mAttributeId, writer, tag, err, status);
    case Clusters::TimeSynchronization::Id:
        return ReadTimeSynchronization(path.mAttributeId, writer, tag, err, status);
    case Clusters::AdministratorCommissioning::Id:
        return ReadAdministratorCommissioning(path.mAttributeId, writer, tag, err, status);
    case Clusters::AccessControl::Id:
        return ReadAccessControl(path.mAttributeId, writer, tag, scope, err);
    case Clusters::GroupKeyManagement::Id:
        return ReadGroupKeyManagement(path.mAttributeId, writer, tag, scope, err);
    case Clusters::OtaSoftwareUpdateRequestor::Id:
        return ReadOtaRequestor(path.mAttributeId, writer, tag, scope, err);
    case Clusters::SoftwareDiagnostics::Id:
    case Clusters::ThreadNetworkDiagnostics::Id:
    case Clusters::WiFiNetworkDiagnostics::Id:
    case Clusters::EthernetNetworkDiagnostics::Id:
        return ReadDiagnostics(path, writer, tag, err);
    case Clusters::IcdManagement::Id:
        return ReadIcdManagement(path.mAttributeId, writer, tag, err);
    case Clusters::FixedLabel::Id:
    case Clusters::UserLabel::Id:
    case Clusters::LocalizationConfiguration::Id:
        return ReadLabels(path, writer, tag, err);
    case Clusters::Binding::Id:
        return ReadBinding(path.mAttributeId, writer, tag, scope, err);
    default:
        return false;
    }
}

// False means no code here serves the cluster; true means `status` holds the outcome of the write.
bool WriteClusterAttribute(const ConcreteAttributePath& path, bool append, TLV::TLVReader& reader,
    const Access::SubjectDescriptor& writer, Status& status) {
    switch(path.mClusterId) {
    case Clusters::AccessControl::Id:
        return WriteAccessControl(path.mAttributeId, append, reader, writer, status);
    case Clusters::GroupKeyManagement::Id:
        return WriteGroupKeyManagement(path.mAttributeId, reader, append, writer, status);
    case Clusters::OtaSoftwareUpdateRequestor::Id:
        return WriteOtaRequestor(path.mAttributeId, append, reader, writer, status);
    case Clusters::BasicInformation::Id:
        return WriteBasicInformation(path.mAttributeId, reader, status);
    case Clusters::UserLabel::Id:
        return WriteLabels(path, append, reader, status);
    case Clusters::Binding::Id:
        return WriteBinding(path.mAttributeId, append, reader, writer, status);
    case Clusters::NetworkCommissioning::Id:
        // No instance serves it: what is written would be kept by no one.
        status = Status::UnsupportedCluster;
        return true;
    default:
        return false;
    }
}

// A registered command handler for the endpoint and cluster gets the command first.
bool InvokeStackCommand(const ConcreteCommandPath& path, TLV::TLVReader& fields, CommandHandler& handler) {
    if(CommandHandlerInterface* served = FindCommandHandler(path.mEndpointId, path.mClusterId)) {
        CommandHandlerInterface::HandlerContext context{handler, path, fields};
        served->InvokeCommand(context);
        return true;
    }
    // For a cluster the stack's own handlers serve when none is registered for this endpoint, the
    // command answers Failure instead of false, so it is never handed to the generated dispatcher.
    for(ClusterId cluster : kStackServedClusters) {
        if(cluster != path.mClusterId) continue;
        handler.AddStatus(path, Status::Failure);
        return true;
    }
    // False: the command is left to the caller's other handlers.
    return false;
}

} // namespace chip::app::im

