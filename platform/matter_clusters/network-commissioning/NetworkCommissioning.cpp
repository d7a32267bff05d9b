// Network Commissioning without an instance: its commands answer
// UnsupportedCluster (nothing dispatches them), and so does a write, for
// what is written would be kept by no one.
#include <app-common/zap-generated/callbacks.h>
#include <app-common/zap-generated/ids.h>
#include <app/AttributeAccessInterface.h>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::Status;

class NetworkCommissioningAttributes final : public AttributeAccessInterface {
public:
    NetworkCommissioningAttributes() : AttributeAccessInterface(std::nullopt, Clusters::NetworkCommissioning::Id) {}
    CHIP_ERROR Read(const ConcreteAttributePath&, AttributeValueEncoder&) override { return CHIP_NO_ERROR; }
    CHIP_ERROR Write(const ConcreteAttributePath&, AttributeValueDecoder& decoder) override {
        decoder.SetStatus(Status::UnsupportedCluster);
        return CHIP_NO_ERROR;
    }
};

} // namespace

} // namespace chip::app::im

void emberAfNetworkCommissioningClusterInitCallback(chip::EndpointId) {
    static chip::app::im::NetworkCommissioningAttributes sAttributes;
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
