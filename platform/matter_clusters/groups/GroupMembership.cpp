// The endpoints' group memberships as the clusters ask about them.
#include <app/clusters/Scenes.h>

#include <credentials/GroupDataProvider.h>

namespace chip::app::im {

bool EndpointInGroup(FabricIndex fabric, GroupId group, EndpointId endpoint) {
    return Credentials::GetGroupDataProvider().HasEndpoint(fabric, group, endpoint);
}

} // namespace chip::app::im
