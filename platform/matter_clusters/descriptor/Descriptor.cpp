// The Descriptor cluster, made from the tables.
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app-common/zap-generated/ids.h>
#include <app/ServedAttributes.h>
#include <app/im/DataModel.h>

namespace chip::app::im {

namespace {

// Served for every attribute that has no case of its own.
constexpr uint16_t kDescriptorRevision = 2;

// Linear search of the generated endpoints, returning nullptr when none matches.
const EmberAfDefinedEndpoint* Defined(EndpointId endpoint) {
    for(size_t i = 0; i < kGeneratedDataModel.endpointCount; i++) {
        if(kGeneratedDataModel.endpoints[i].endpoint == endpoint) return &kGeneratedDataModel.endpoints[i];
    }
    return nullptr;
}

CHIP_ERROR ReadDescriptor(const ConcreteAttributePath& path, TLV::TLVWriter& w, TLV::Tag tag) {
    namespace Attributes = Clusters::Descriptor::Attributes;
    const EmberAfDefinedEndpoint& ep = *Defined(path.mEndpointId);
    const EmberAfEndpointType& type = kGeneratedDataModel.endpointTypes[ep.endpointTypeIndex];
    // Lists the IDs of the endpoint type's clusters whose mask has the `role` bit, in table order.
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
    case Attributes::DeviceTypeList::Id:
        // One structure per device type, with the device ID at tag 0 and its version, widened to
        // uint16_t, at tag 1.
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
    case Attributes::ServerList::Id:
        return clusters(CLUSTER_MASK_SERVER);
    case Attributes::ClientList::Id:
        return clusters(CLUSTER_MASK_CLIENT);
    // For example, with endpoints 0, 1 and 2 where 2's parent is 1, endpoint 0 lists [1, 2],
    // endpoint 1 lists [2] and endpoint 2 lists [].
    case Attributes::PartsList::Id: // the root holds every other endpoint, the others their children
        return EncodeArray(w, tag, [&] {
            for(size_t i = 0; i < EndpointCount(); i++) {
                const EndpointId other = EndpointAt(i);
                if(other == path.mEndpointId) continue;
                if(path.mEndpointId != 0 && Defined(other)->parentEndpointId != path.mEndpointId) continue;
                if(const CHIP_ERROR err = w.Put(TLV::AnonymousTag(), other)) return err;
            }
            return CHIP_NO_ERROR;
        });
    case Attributes::FeatureMap::Id:
        // No features are advertised.
        return w.Put(tag, uint32_t{0});
    default:
        // Any attribute without its own case reads as the cluster revision, 2.
        return w.Put(tag, kDescriptorRevision);
    }
}

} // namespace

} // namespace chip::app::im

void emberAfDescriptorClusterInitCallback(chip::EndpointId) {
    // Every attribute is the tables'; a failed encoding is the only error.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::Descriptor::Id,
        [](auto& path, auto&, auto& w, auto tag, auto& err, auto&) {
            // Every Descriptor attribute counts as served, and only an encoding failure is
            // reported.
            err = chip::app::im::ReadDescriptor(path, w, tag);
            return true;
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
