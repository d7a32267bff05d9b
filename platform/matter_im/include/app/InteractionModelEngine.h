#pragma once
// The interaction model on the exchange manager: takes every exchange a
// peer opens for the interaction model on a secure session and runs its
// interaction (app/im/Engine.h) with what the session grants; keeps the
// subscriptions and sends their reports on exchanges of its own.
#include <access/Privilege.h>
#include <access/SubjectDescriptor.h>
#include <app/im/Engine.h>
#include <credentials/FabricTable.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <messaging/ExchangeDelegate.h>
#include <messaging/ExchangeMgr.h>
#include <system/SystemLayer.h>
#include <transport/Session.h>

#include <array>
#include <optional>

namespace chip::app {

namespace im {
struct EventRecord;
} // namespace im

class InteractionModelEngine : public Messaging::UnsolicitedMessageHandler, public SessionReleaseDelegate {
public:
    // Interactions that may run at once; a further one is refused.
    static constexpr size_t kMaxInteractions = 4;
    // How long an interaction waits for the peer's next message.
    static constexpr System::Clock::Timeout kPeerTimeout{30000};
    // Subscriptions: three for each of the five fabrics and three for the
    // commissioner's PASE session; a fabric holds at most three.
    static constexpr size_t kMaxSubscriptions = 18;
    static constexpr size_t kMaxSubscriptionsPerFabric = 3;
    // A report that could not start (no free exchange) is tried again after this.
    static constexpr System::Clock::Timeout kReportRetry{1000};

    static InteractionModelEngine* GetInstance();

    // Loads the data model (non-volatile attributes from `storage`, which
    // may be null) and takes the interaction model's messages on
    // `exchangeManager`. Call with the stack lock held. `fabrics` is the
    // node's fabric table, for the clusters that report it; its changes are
    // reported and a removed fabric's subscriptions end.
    CHIP_ERROR Init(Messaging::ExchangeManager* exchangeManager, PersistentStorageDelegate* storage,
        FabricTable* fabrics = nullptr);
    FabricTable* GetFabricTable() const { return mFabrics; }
    Messaging::ExchangeManager* GetExchangeManager() const { return mExchangeManager; }
    // Ends every running interaction and gives the protocol back.
    void Shutdown();

    CHIP_ERROR OnUnsolicitedMessageReceived(const PayloadHeader& payloadHeader,
        Messaging::ExchangeDelegate*& newDelegate) override;
    void OnExchangeCreationFailed(Messaging::ExchangeDelegate* delegate) override;

    // SessionReleaseDelegate: the session's subscriptions end.
    void OnSessionReleased(const SessionHandle& session) override;

    size_t ActiveInteractions() const;
    // Subscriptions held, established or priming.
    size_t ActiveSubscriptions() const;

    // What a session's subject may do where access control does not decide:
    // a PASE session administers (the commissioner); CASE subjects are
    // decided per path (RequestContext::PrivilegeFor), others get nothing.
    static std::optional<Access::Privilege> GrantedPrivilege(const Access::SubjectDescriptor& subject);
    // What every message and report on `session` works with.
    static im::RequestContext ContextFor(const SessionHandle& session);

private:
    class Handler;

    class FabricChanges : public FabricTable::Delegate {
    public:
        void OnFabricAdded(const FabricTable& table, FabricIndex index) override;
        void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
    };

    class SubscriptionSlot : public Messaging::ExchangeDelegate, public im::MessageSink {
    public:
        enum class Phase : uint8_t { Free, Priming, Active };

        CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
            ByteSpan payload) override;
        void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
        void OnExchangeClosing(Messaging::ExchangeContext* ec) override;
        CHIP_ERROR Send(Protocols::InteractionModel::MsgType type, ByteSpan payload, bool expectResponse) override;
        void OnReportAcknowledged(im::Subscription& subscription) override;
        // When the next report is due (a change waits for the min interval,
        // a keep-alive for the max).
        System::Clock::Timestamp Due() const;

        Phase mPhase = Phase::Free;
        im::Subscription mSubscription;
        SessionHandle mSession;
        Access::SubjectDescriptor mSubject;
        Handler* mPrimer = nullptr;                    // the exchange priming it
        Messaging::ExchangeContext* mExchange = nullptr; // a report in flight
        im::Interaction mReport;
        bool mDelivered = false;
        System::Clock::Timestamp mLastReport{0};
        System::Clock::Timestamp mNotBefore{0};
    };

    class Handler : public Messaging::ExchangeDelegate, public im::MessageSink {
    public:
        CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& payloadHeader,
            ByteSpan payload) override;
        void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
        void OnExchangeClosing(Messaging::ExchangeContext* ec) override;
        CHIP_ERROR Send(Protocols::InteractionModel::MsgType type, ByteSpan payload, bool expectResponse) override;
        im::Subscription* NewSubscription(bool keepOthers) override;
        void OnReportAcknowledged(im::Subscription& subscription) override;
        void Release();

        bool mInUse = false;
        Messaging::ExchangeContext* mExchange = nullptr;
        im::Interaction mInteraction;
        SubscriptionSlot* mSubscription = nullptr; // being primed on this exchange
    };

    SubscriptionSlot* NewSubscription(Handler& primer, bool keepOthers);
    void EndSubscription(SubscriptionSlot& slot);
    void StartReport(SubscriptionSlot& slot);
    void OnAttributeChanged(const ConcreteAttributePath& path);
    void OnEventLogged(const im::EventRecord& event);
    // Arms the one timer for the earliest report due.
    void ScheduleReports();
    static void HandleReportTimer(System::Layer* layer, void* self);

    Messaging::ExchangeManager* mExchangeManager = nullptr;
    FabricTable* mFabrics = nullptr;
    FabricChanges mFabricChanges;
    std::array<Handler, kMaxInteractions> mHandlers;
    std::array<SubscriptionSlot, kMaxSubscriptions> mSubscriptions;
};

} // namespace chip::app
