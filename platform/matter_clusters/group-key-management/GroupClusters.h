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

} // namespace chip::app::im
