// Localization Configuration's cluster functions, as the generated tables
// call them (a unit of their own: the data model's tests put recorders in
// their place).
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>

void emberAfLocalizationConfigurationClusterServerInitCallback(chip::EndpointId endpoint) {
    chip::app::im::InitActiveLocale(endpoint);
}

chip::Protocols::InteractionModel::Status MatterLocalizationConfigurationClusterServerPreAttributeChangedCallback(
    const chip::app::ConcreteAttributePath& path, EmberAfAttributeType, uint16_t, uint8_t* value) {
    return chip::app::im::CheckActiveLocale(path, value);
}
