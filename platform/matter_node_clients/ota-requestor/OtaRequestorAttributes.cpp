// OTA Software Update Requestor's attributes as the engine reaches them
// (its own file: a data-model test stands in for the command's handler).
#include <app/clients/OtaRequestor.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>

void emberAfOtaSoftwareUpdateRequestorClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::OtaSoftwareUpdateRequestor::Id,
        [](auto& path, auto& scope, auto& w, auto tag, auto& err, auto&) { return ReadOtaRequestor(path.mAttributeId, w, tag, scope, err); },
        [](auto& path, auto& decoder, auto& status) {
            return WriteOtaRequestor(path.mAttributeId, decoder.IsListAppend(), decoder.GetReader(), decoder.GetSubjectDescriptor(), status);
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
