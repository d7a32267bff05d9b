#pragma once
// What other clusters ask of the group table (Scenes keeps scenes per group).
#include <access/SubjectDescriptor.h>

#include <cstdint>

namespace chip::app::Clusters::Groups {

// Whether the endpoint is in the group on the fabric.
bool IsEndpointInGroup(FabricIndex fabric, uint16_t group, uint16_t endpoint);

// Told after a group left an endpoint (RemoveGroup), or every group of the
// fabric did (RemoveAllGroups: group 0).
using GroupRemovedListener = void (*)(FabricIndex fabric, uint16_t group, uint16_t endpoint);
void SetGroupRemovedListener(GroupRemovedListener listener);

} // namespace chip::app::Clusters::Groups
