// AnnounceOTAProvider's handler, apart from the requestor so that a data
// model with handlers of its own can still take the requestor's state.
#include <app/clients/OtaRequestor.h>

#include <app-common/zap-generated/callbacks.h>
#include <access/SubjectDescriptor.h>
#include <app/CommandHandler.h>

bool emberAfOtaSoftwareUpdateRequestorClusterAnnounceOTAProviderCallback(chip::app::CommandHandler* commandObj,
    const chip::app::ConcreteCommandPath& commandPath,
    const chip::app::Clusters::OtaSoftwareUpdateRequestor::Commands::AnnounceOTAProvider::DecodableType& commandData) {
    commandObj->AddStatus(commandPath, chip::app::im::OtaAnnounce(commandObj->GetSubjectDescriptor().fabricIndex, commandData));
    return true;
}
