#pragma once
// What code that changes an attribute calls: the cluster's data version
// moves on and every subscription covering the attribute reports it after
// its min interval. Call with the stack lock held.
#include <app/ConcreteAttributePath.h>
#include <lib/core/DataModelTypes.h>

void MatterReportingAttributeChangeCallback(chip::EndpointId endpoint, chip::ClusterId clusterId,
    chip::AttributeId attributeId);
void MatterReportingAttributeChangeCallback(const chip::app::ConcreteAttributePath& path);
