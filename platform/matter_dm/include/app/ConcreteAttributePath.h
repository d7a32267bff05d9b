#pragma once
// One attribute on one cluster of one endpoint.
#include <lib/core/DataModelTypes.h>

namespace chip::app {

struct ConcreteAttributePath {
    constexpr ConcreteAttributePath(EndpointId endpoint, ClusterId cluster, AttributeId attribute)
        : mEndpointId(endpoint), mClusterId(cluster), mAttributeId(attribute) {}
    bool operator==(const ConcreteAttributePath&) const = default;
    EndpointId mEndpointId;
    ClusterId mClusterId;
    AttributeId mAttributeId;
};

} // namespace chip::app
