#pragma once
// The interaction model on the exchange manager: takes every exchange a
// peer opens for the interaction model on a secure session and runs its
// interaction (app/im/Engine.h) with what the session grants.
#include <access/Privilege.h>
#include <access/SubjectDescriptor.h>
#include <app/im/Engine.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <messaging/ExchangeDelegate.h>
#include <messaging/ExchangeMgr.h>

#include <array>
#include <optional>

namespace chip {
class FabricTable;
} // namespace chip

namespace chip::app {

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler {
public:
    // Interactions that may run at once; a further one is refused.
    static constexpr size_t kMaxInteractions = 4;
    // How long an interaction waits for the peer's next message.
    static constexpr System::Clock::Timeout kPeerTimeout{30000};

    static InteractionModelEngine* GetInstance();

    // Loads the data model (non-volatile attributes from `storage`, which
    // may be null) and takes the interaction model's messages on
    // `exchangeManager`. Call with the stack lock held. `fabrics` is the
    // node's fabric table, for the clusters that report it.
    CHIP_ERROR Init(Messaging::ExchangeManager* exchangeManager, PersistentStorageDelegate* storage,
        FabricTable* fabrics = nullptr);
    FabricTable* GetFabricTable() const { return mFabrics; }
    // Ends every running interaction and gives the protocol back.
    void Shutdown();

    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
        Messaging::ExchangeDelegate*& newDelegate) override;
    void OnExchangeCreationFailed(Messaging::ExchangeDelegate* delegate) override;

    size_t ActiveInteractions() const;

    // What a session's subject may do where access control does not decide:
    // a PASE session administers (the commissioner); CASE subjects are
    // decided per path (RequestContext::PrivilegeFor), others get nothing.
    static std::optional<Access::Privilege> GrantedPrivilege(const Access::SubjectDescriptor& subject);

private:
    class Handler : public Messaging::ExchangeDelegate, public im::MessageSink {
    public:
        CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
            ByteSpan payload) override;
        void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
        void OnExchangeClosing(Messaging::ExchangeContext* ec) override;
        CHIP_ERROR Send(Protocols::InteractionModel::MsgType type, ByteSpan payload, bool expectResponse) override;
        void Release();

        bool mInUse = false;
        Messaging::ExchangeContext* mExchange = nullptr;
        im::Interaction mInteraction;
    };

    Messaging::ExchangeManager* mExchangeManager = nullptr;
    FabricTable* mFabrics = nullptr;
    std::array<Handler, kMaxInteractions> mHandlers;
};

} // namespace chip::app
