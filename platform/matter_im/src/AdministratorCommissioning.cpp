// Administrator Commissioning's attributes from the server's window. Only
// basic windows are opened, and those name no administrator.
#include "Clusters.h"

#include <app/im/CommissioningWindowStatus.h>
#include <app/im/DataModel.h>
#include <app/reporting/reporting.h>

namespace chip::app::im {

namespace {

constexpr EndpointId kRootEndpoint = 0;
constexpr ClusterId kAdministratorCommissioning = 0x003C;

// Set by SetCommissioningWindowStatusSource; while null, every read shows the window as not open.
CommissioningWindowStatusSource gSource = nullptr;

} // namespace

void SetCommissioningWindowStatusSource(CommissioningWindowStatusSource source) { gSource = source; }

void CommissioningWindowStatusChanged() {
    // Reports WindowStatus (attribute 0) on the root endpoint, so subscribers read the new state
    // through the source.
    MatterReportingAttributeChangeCallback(kRootEndpoint, kAdministratorCommissioning, 0x0000);
}

bool ReadAdministratorCommissioning(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
    switch(id) {
    case 0x0000: {
        const CommissioningWindowStatus status = gSource ? gSource() : CommissioningWindowStatus::kWindowNotOpen;
        err = w.Put(tag, static_cast<uint8_t>(status));
        return true;
    }
    // Both are always null, because a basic window records no administrator.
    case 0x0001: // AdminFabricIndex
    case 0x0002: // AdminVendorId
        err = w.PutNull(tag);
        return true;
    default:
        return false;
    }
}

} // namespace chip::app::im
