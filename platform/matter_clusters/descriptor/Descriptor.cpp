// The Descriptor cluster, made from the tables.
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app-common/zap-generated/ids.h>
#include <app/AttributeAccessInterface.h>
#include <app/im/DataModel.h>

namespace chip::app::im {

namespace {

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

class DescriptorAttributes final : public AttributeAccessInterface {
public:
    DescriptorAttributes() : AttributeAccessInterface(std::nullopt, Clusters::Descriptor::Id) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
            err = ReadDescriptor(path, w, tag);
            return true;
        });
    }
};

} // namespace

} // namespace chip::app::im

void emberAfDescriptorClusterInitCallback(chip::EndpointId) {
    static chip::app::im::DescriptorAttributes sAttributes;
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
