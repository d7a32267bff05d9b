// The endpoints' group memberships as the clusters ask about them.
#include <app/im/Scenes.h>

namespace chip::app::im {

// The node keeps no group table yet: no endpoint is in any group.
bool EndpointInGroup(FabricIndex, GroupId, EndpointId) {
    return false;
}

} // namespace chip::app::im
