// Administrator Commissioning's attributes from the server's window: its
// kind, and the administrator who opened an enhanced one.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>
#include <app/clusters/CommissioningWindowStatus.h>
#include <app/im/DataModel.h>
#include <app/reporting/reporting.h>

namespace chip::app::im {

namespace {

constexpr EndpointId kRootEndpoint = 0;
constexpr ClusterId kAdministratorCommissioning = Clusters::AdministratorCommissioning::Id;

CommissioningWindowStatusSource gSource = nullptr;

CommissioningWindowState State() { return gSource ? gSource() : CommissioningWindowState{}; }

} // namespace

void SetCommissioningWindowStatusSource(CommissioningWindowStatusSource source) { gSource = source; }

void CommissioningWindowStatusChanged() {
    for(AttributeId attribute : {0x0000u, 0x0001u, 0x0002u})
        MatterReportingAttributeChangeCallback(kRootEndpoint, kAdministratorCommissioning, attribute);
}

static bool ReadAdministratorCommissioning(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
    switch(id) {
    case 0x0000:
        err = w.Put(tag, static_cast<uint8_t>(State().status));
        return true;
    case 0x0001: { // AdminFabricIndex
        const std::optional<FabricIndex> index = State().adminFabricIndex;
        err = index ? w.Put(tag, *index) : w.PutNull(tag);
        return true;
    }
    case 0x0002: { // AdminVendorId
        const std::optional<uint16_t> vendor = State().adminVendorId;
        err = vendor ? w.Put(tag, *vendor) : w.PutNull(tag);
        return true;
    }
    default:
        return false;
    }
}

namespace {

// The one way the engine reaches this cluster's code.
class AdministratorCommissioningAttributes final : public AttributeAccessInterface {
public:
    AdministratorCommissioningAttributes() : AttributeAccessInterface(std::nullopt, Clusters::AdministratorCommissioning::Id) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
            return ReadAdministratorCommissioning(path.mAttributeId, w, tag, err, status);
        });
    }
};

} // namespace

} // namespace chip::app::im

void emberAfAdministratorCommissioningClusterInitCallback(chip::EndpointId) {
    static chip::app::im::AdministratorCommissioningAttributes sAttributes;
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
