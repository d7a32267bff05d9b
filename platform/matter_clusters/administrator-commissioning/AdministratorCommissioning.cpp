// Administrator Commissioning's attributes from the server's window: its
// kind, and the administrator who opened an enhanced one.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <app/clusters/CommissioningWindowStatus.h>
#include <app/im/DataModel.h>
#include <app/reporting/reporting.h>

namespace chip::app::im {

namespace {

// Reports for all three attributes are raised on endpoint 0 only.
constexpr EndpointId kRootEndpoint = 0;
constexpr ClusterId kAdministratorCommissioning = Clusters::AdministratorCommissioning::Id;

// Stays null until SetCommissioningWindowStatusSource is called, and State() falls back to a
// default state while it is null.
CommissioningWindowStatusSource gSource = nullptr;

// Calls the source on every use, so each attribute read takes its own snapshot. With no source it
// returns whatever a value-initialized CommissioningWindowState holds.
CommissioningWindowState State() { return gSource ? gSource() : CommissioningWindowState{}; }

} // namespace

// Passing nullptr sends later reads back to the default state.
void SetCommissioningWindowStatusSource(CommissioningWindowStatusSource source) { gSource = source; }

// All three attributes come from one window state, so all three are marked changed together
// whenever the window changes.
void CommissioningWindowStatusChanged() {
    namespace Attributes = Clusters::AdministratorCommissioning::Attributes;
    for(AttributeId attribute : {Attributes::WindowStatus::Id, Attributes::AdminFabricIndex::Id, Attributes::AdminVendorId::Id})
        MatterReportingAttributeChangeCallback(kRootEndpoint, kAdministratorCommissioning, attribute);
}

// Returns true when it served the attribute, with any encoding error in err, and false for any
// other attribute. The status argument is never set.
static bool ReadAdministratorCommissioning(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
    namespace Attributes = Clusters::AdministratorCommissioning::Attributes;
    switch(id) {
    case Attributes::WindowStatus::Id:
        // The window status is encoded as the enum's uint8_t value.
        err = w.Put(tag, static_cast<uint8_t>(State().status));
        return true;
    case Attributes::AdminFabricIndex::Id: {
        const std::optional<FabricIndex> index = State().adminFabricIndex;
        // An empty optional is encoded as null rather than left out, so the attribute is always
        // present.
        err = index ? w.Put(tag, *index) : w.PutNull(tag);
        return true;
    }
    case Attributes::AdminVendorId::Id: {
        const std::optional<uint16_t> vendor = State().adminVendorId;
        err = vendor ? w.Put(tag, *vendor) : w.PutNull(tag);
        return true;
    }
    default:
        return false;
    }
}

} // namespace chip::app::im

void emberAfAdministratorCommissioningClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::AdministratorCommissioning::Id,
        [](auto& path, auto&, auto& w, auto tag, auto& err, auto& status) {
            return ReadAdministratorCommissioning(path.mAttributeId, w, tag, err, status);
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
