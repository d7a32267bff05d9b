// Network Commissioning without an instance: its commands answer
// UnsupportedCluster (nothing dispatches them), and so does a write, for
// what is written would be kept by no one.
#include <app-common/zap-generated/callbacks.h>
#include <app-common/zap-generated/ids.h>
#include <app/ServedAttributes.h>

void emberAfNetworkCommissioningClusterInitCallback(chip::EndpointId) {
    using Status = chip::app::ServedAttributes::Status;
    // Reads are the store's; every write is refused.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::NetworkCommissioning::Id, nullptr,
        [](auto&, auto&, Status& status) {
            status = Status::UnsupportedCluster;
            return true;
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
