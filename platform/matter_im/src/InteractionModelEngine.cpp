#include <app/InteractionModelEngine.h>

#include "Clusters.h"

#include <app/im/DataModel.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ExchangeContext.h>
#include <protocols/Protocols.h>

namespace chip::app {

using Protocols::InteractionModel::MsgType;

InteractionModelEngine* InteractionModelEngine::GetInstance() {
    static InteractionModelEngine sInstance;
    return &sInstance;
}

CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* exchangeManager, PersistentStorageDelegate* storage,
    FabricTable* fabrics) {
    if(exchangeManager == nullptr || mExchangeManager != nullptr) return CHIP_ERROR_INCORRECT_STATE;
    im::InitDataModel(storage);
    const CHIP_ERROR err =
        exchangeManager->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id, this);
    if(err != CHIP_NO_ERROR) return err;
    mExchangeManager = exchangeManager;
    mFabrics = fabrics;
    return CHIP_NO_ERROR;
}

void InteractionModelEngine::Shutdown() {
    im::ForgetRegistrations();
    if(mExchangeManager == nullptr) return;
    for(Handler& h : mHandlers) {
        if(h.mInUse && h.mExchange != nullptr) h.mExchange->Abort();
        h.Release();
    }
    mExchangeManager->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id);
    mExchangeManager = nullptr;
    mFabrics = nullptr;
}

CHIP_ERROR InteractionModelEngine::OnUnsolicitedMessageReceived(const PayloadHeader&,
    Messaging::ExchangeDelegate*& newDelegate) {
    for(Handler& h : mHandlers) {
        if(h.mInUse) continue;
        h.mInUse = true;
        newDelegate = &h;
        return CHIP_NO_ERROR;
    }
    ChipLogError(DataManagement, "No room for another interaction");
    return CHIP_ERROR_NO_MEMORY;
}

void InteractionModelEngine::OnExchangeCreationFailed(Messaging::ExchangeDelegate* delegate) {
    for(Handler& h : mHandlers) {
        if(&h == delegate) h.Release();
    }
}

size_t InteractionModelEngine::ActiveInteractions() const {
    size_t n = 0;
    for(const Handler& h : mHandlers) n += h.mInUse ? 1 : 0;
    return n;
}

std::optional<Access::Privilege> InteractionModelEngine::GrantedPrivilege(const Access::SubjectDescriptor& subject) {
    if(subject.authMode == Access::AuthMode::kPase) return Access::Privilege::kAdminister;
    return std::nullopt;
}

CHIP_ERROR InteractionModelEngine::Handler::OnMessageReceived(Messaging::ExchangeContext* ec,
    const PayloadHeader& payloadHeader, ByteSpan payload) {
    mExchange = ec;
    // The interaction model runs on secure sessions only.
    if(!ec->GetSessionHandle().IsSecure() || payloadHeader.GetProtocolID() != Protocols::InteractionModel::Id) {
        mInteraction.Close();
        return CHIP_ERROR_INCORRECT_STATE;
    }
    im::RequestContext context;
    context.subject = ec->GetSessionHandle().GetSubjectDescriptor();
    context.privilege = GrantedPrivilege(context.subject);
    context.maxPayload = ec->GetSessionHandle().GetMaxPayloadSize();
    context.now = System::SystemClock().GetMonotonicTimestamp();
    context.session = ec->GetSessionHandle();
    mInteraction.OnMessage(static_cast<MsgType>(payloadHeader.GetMessageType()), payload, context, *this);
    return CHIP_NO_ERROR;
}

CHIP_ERROR InteractionModelEngine::Handler::Send(MsgType type, ByteSpan payload, bool expectResponse) {
    if(mExchange == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // The timer starts with the send: a peer that never answers frees the interaction.
    mExchange->SetResponseTimeout(expectResponse ? kPeerTimeout : System::Clock::Timeout(0));
    return mExchange->SendMessage(type, payload,
        expectResponse ? Messaging::SendFlags(Messaging::SendMessageFlags::kExpectResponse) : Messaging::SendFlags());
}

void InteractionModelEngine::Handler::OnResponseTimeout(Messaging::ExchangeContext*) {
    // The peer went away in the middle of the interaction; the exchange closes.
    mInteraction.Close();
}

void InteractionModelEngine::Handler::OnExchangeClosing(Messaging::ExchangeContext*) {
    Release();
}

void InteractionModelEngine::Handler::Release() {
    mInteraction.Close();
    mExchange = nullptr;
    mInUse = false;
}

} // namespace chip::app
