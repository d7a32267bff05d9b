#pragma once
// What Groups' commands and Group Key Management's attributes share.
#include <app/ConcreteAttributePath.h>
#include <lib/core/CHIPError.h>
#include <protocols/interaction_model/StatusCode.h>

namespace chip::app::im {

// The status of a group data provider error.
Protocols::InteractionModel::Status StatusForGroupError(CHIP_ERROR err);
// The attributes changed: their subscribers hear of it.
void ReportGroupKeyMapChanged();
void ReportGroupTableChanged();
// Tells the cluster that keeps scenes per group (group 0: all of the fabric's).
void NotifyGroupRemoved(FabricIndex fabric, uint16_t group, EndpointId endpoint);

} // namespace chip::app::im
