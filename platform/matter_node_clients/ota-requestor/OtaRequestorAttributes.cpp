// OTA Software Update Requestor's attributes as the engine reaches them
// (its own file: a data-model test stands in for the command's handler).
#include <app/clients/OtaRequestor.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>

namespace chip::app::im {

namespace {

// The one way the engine reaches this cluster's code.
class OtaRequestorAttributes final : public AttributeAccessInterface {
public:
    OtaRequestorAttributes() : AttributeAccessInterface(std::nullopt, Clusters::OtaSoftwareUpdateRequestor::Id) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        const ReadScope scope{encoder.GetSubjectDescriptor(), encoder.IsFabricFiltered()};
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
            return ReadOtaRequestor(path.mAttributeId, w, tag, scope, err);
        });
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) override {
        Status status = Status::Success;
        const bool served = WriteOtaRequestor(path.mAttributeId, decoder.IsListAppend(), decoder.GetReader(),
            decoder.GetSubjectDescriptor(), status);
        if(served) decoder.SetStatus(status);
        return CHIP_NO_ERROR;
    }
};

} // namespace

} // namespace chip::app::im

void emberAfOtaSoftwareUpdateRequestorClusterInitCallback(chip::EndpointId) {
    static chip::app::im::OtaRequestorAttributes sAttributes;
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
