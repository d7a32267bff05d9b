#pragma once
// One command on one cluster of one endpoint.
#include <lib/core/DataModelTypes.h>

namespace chip::app {

struct ConcreteCommandPath {
    ConcreteCommandPath(EndpointId endpoint, ClusterId cluster, CommandId command)
        : mEndpointId(endpoint), mClusterId(cluster), mCommandId(command) {}
    bool operator==(const ConcreteCommandPath&) const = default;
    EndpointId mEndpointId;
    ClusterId mClusterId;
    CommandId mCommandId;
};

} // namespace chip::app
