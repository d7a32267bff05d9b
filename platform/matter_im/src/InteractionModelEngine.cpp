/*
 * Runs the node's Interaction Model server. Each unsolicited message gets a free Handler from a
 * fixed pool, which drives its interaction over that exchange. A subscription made through a
 * Handler stays Priming until its first report is acknowledged, then becomes Active. Active
 * subscriptions report on exchanges of their own, started by one shared timer at their due times.
 * Attribute changes, urgent events, session releases and fabric removal all feed into the
 * subscription slots and reschedule that timer.
 */
#include <app/InteractionModelEngine.h>

#include <app-common/zap-generated/ids.h>
#include "GroupMessages.h"
#include "Registries.h"

#include <app/im/DataModel.h>
#include <app/im/EventLog.h>
#include <app/im/NodeLifecycle.h>
#include <app/reporting/reporting.h>
#include <credentials/GroupDataProvider.h>
#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ExchangeContext.h>
#include <protocols/Protocols.h>
#include <system/SystemLayer.h>

#include <algorithm>

namespace chip::app {

using Protocols::InteractionModel::MsgType;

namespace {

System::Clock::Timestamp Now() {
    return System::SystemClock().GetMonotonicTimestamp();
}

System::Layer& Timers() {
    return DeviceLayer::SystemLayer();
}

// Fails with CHIP_ERROR_INCORRECT_STATE when the exchange is already gone. A zero timeout is set
// when no reply is expected.
CHIP_ERROR SendOn(Messaging::ExchangeContext* exchange, MsgType type, ByteSpan payload, bool expectResponse) {
    if(exchange == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // The timer starts with the send: a peer that never answers frees the interaction.
    exchange->SetResponseTimeout(expectResponse ? InteractionModelEngine::kPeerTimeout : System::Clock::Timeout(0));
    return exchange->SendMessage(type, payload,
        expectResponse ? Messaging::SendFlags(Messaging::SendMessageFlags::kExpectResponse) : Messaging::SendFlags());
}

// Two descriptors name the same subscriber when fabric, subject and authentication mode all match.
bool SameSubscriber(const Access::SubjectDescriptor& a, const Access::SubjectDescriptor& b) {
    return a.fabricIndex == b.fabricIndex && a.subject == b.subject && a.authMode == b.authMode;
}

// The root endpoint's lists a fabric's coming or going changes beside
// Operational Credentials' own (which its server reports).
constexpr ConcreteAttributePath kFabricAttributes[] = {
    {0, Clusters::AccessControl::Id, Clusters::AccessControl::Attributes::ACL::Id}, // the administrator's entry
    {0, Clusters::GroupKeyManagement::Id, Clusters::GroupKeyManagement::Attributes::GroupKeyMap::Id}, // the IPK
};

void ReportFabricAttributes() {
    for(const ConcreteAttributePath& path : kFabricAttributes) MatterReportingAttributeChangeCallback(path);
}

// Optional hooks. They must be set before Init for load and started to run.
const im::NodeLifecycle* gLifecycle = nullptr;

} // namespace

namespace im {

void SetNodeLifecycle(const NodeLifecycle* lifecycle) {
    gLifecycle = lifecycle;
}

} // namespace im

// A function-local static, so every caller shares one engine.
InteractionModelEngine* InteractionModelEngine::GetInstance() {
    static InteractionModelEngine sInstance;
    return &sInstance;
}

// Fails when already initialised. The data model, event log and lifecycle state load before any
// handler is registered, so no message arrives first. Each failing registration undoes the earlier
// ones in reverse order.
CHIP_ERROR InteractionModelEngine::Init(Messaging::ExchangeManager* exchangeManager, PersistentStorageDelegate* storage,
    FabricTable* fabrics) {
    if(exchangeManager == nullptr || mExchangeManager != nullptr) return CHIP_ERROR_INCORRECT_STATE;
    im::InitDataModel(storage);
    InitEventLogging(storage);
    if(gLifecycle != nullptr) gLifecycle->load(storage, fabrics);
    CHIP_ERROR err = exchangeManager->RegisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id, this);
    if(err == CHIP_NO_ERROR) err = exchangeManager->RegisterSessionReleaseHandler(this);
    if(err != CHIP_NO_ERROR) {
        exchangeManager->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id);
        return err;
    }
    if(fabrics != nullptr && (err = fabrics->AddFabricDelegate(&mFabricChanges)) != CHIP_NO_ERROR) {
        exchangeManager->UnregisterSessionReleaseHandler(this);
        exchangeManager->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id);
        return err;
    }
    mExchangeManager = exchangeManager;
    mFabrics = fabrics;
    // Group data is initialised before group messaging starts, since the first membership sync
    // reads it.
    Credentials::GetGroupDataProvider().Init(storage, fabrics);
    if(SessionManager* sessions = exchangeManager->GetSessionManager()) im::StartGroupMessaging(*sessions);
    im::SetAttributeChangeListener([](const ConcreteAttributePath& path) { GetInstance()->OnAttributeChanged(path); });
    im::SetEventListener([](const im::EventRecord& event) { GetInstance()->OnEventLogged(event); });
    // started runs only after every registration succeeded.
    if(gLifecycle != nullptr) gLifecycle->started();
    return CHIP_NO_ERROR;
}

void InteractionModelEngine::Shutdown() {
    // These two run even when Init never succeeded; the rest only when it did.
    im::ForgetRegistrations();
    if(gLifecycle != nullptr) gLifecycle->halted();
    if(mExchangeManager == nullptr) return;
    im::SetAttributeChangeListener(nullptr);
    im::SetEventListener(nullptr);
    if(gLifecycle != nullptr) gLifecycle->stopped();
    // The report timer is cancelled before subscriptions end, so no report starts during teardown.
    Timers().CancelTimer(HandleReportTimer, this);
    for(SubscriptionSlot& s : mSubscriptions) EndSubscription(s);
    for(Handler& h : mHandlers) {
        // Abort closes the exchange, and Release then frees the handler and ends any subscription
        // it was priming.
        if(h.mInUse && h.mExchange != nullptr) h.mExchange->Abort();
        h.Release();
    }
    im::StopGroupMessaging();
    Credentials::GetGroupDataProvider().Shutdown();
    mExchangeManager->UnregisterSessionReleaseHandler(this);
    mExchangeManager->UnregisterUnsolicitedMessageHandlerForProtocol(Protocols::InteractionModel::Id);
    mExchangeManager = nullptr;
    if(mFabrics != nullptr) mFabrics->RemoveFabricDelegate(&mFabricChanges);
    mFabrics = nullptr;
}

void InteractionModelEngine::FabricChanges::OnFabricAdded(const FabricTable&, FabricIndex) {
    ReportFabricAttributes();
}

// Each subscription of the removed fabric ends before the lifecycle hook runs and the root lists
// are reported.
void InteractionModelEngine::FabricChanges::OnFabricRemoved(const FabricTable&, FabricIndex index) {
    // Nobody may read for a fabric that is gone.
    InteractionModelEngine* engine = GetInstance();
    for(SubscriptionSlot& s : engine->mSubscriptions) {
        if(s.mPhase != SubscriptionSlot::Phase::Free && s.mSubject.fabricIndex == index) engine->EndSubscription(s);
    }
    if(gLifecycle != nullptr) gLifecycle->fabricRemoved(index);
    ReportFabricAttributes();
}

// A handler is marked in use before its exchange exists; OnExchangeCreationFailed below gives it
// back. When every handler is busy, the message is refused with CHIP_ERROR_NO_MEMORY.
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

// Counts handlers in use, including ones whose exchange is not yet created.
size_t InteractionModelEngine::ActiveInteractions() const {
    size_t n = 0;
    for(const Handler& h : mHandlers) n += h.mInUse ? 1 : 0;
    return n;
}

// Counts Priming as well as Active subscriptions.
size_t InteractionModelEngine::ActiveSubscriptions() const {
    size_t n = 0;
    for(const SubscriptionSlot& s : mSubscriptions) n += s.mPhase != SubscriptionSlot::Phase::Free ? 1 : 0;
    return n;
}

// PASE sessions are granted Administer outright; any other session gets no grant from here.
std::optional<Access::Privilege> InteractionModelEngine::GrantedPrivilege(const Access::SubjectDescriptor& subject) {
    if(subject.authMode == Access::AuthMode::kPase) return Access::Privilege::kAdminister;
    return std::nullopt;
}

// A snapshot for one message or report: the session's subject, its granted privilege, its payload
// limit and the current time.
im::RequestContext InteractionModelEngine::ContextFor(const SessionHandle& session) {
    im::RequestContext context;
    context.subject = session.GetSubjectDescriptor();
    context.privilege = GrantedPrivilege(context.subject);
    context.maxPayload = session.GetMaxPayloadSize();
    context.now = Now();
    context.session = session;
    return context;
}

// The set of due slots may have shrunk, so the timer is recomputed.
void InteractionModelEngine::OnSessionReleased(const SessionHandle& session) {
    for(SubscriptionSlot& s : mSubscriptions) {
        if(s.mPhase != SubscriptionSlot::Phase::Free && s.mSession == session) EndSubscription(s);
    }
    ScheduleReports();
}

// Unless keepOthers, this subscriber's existing subscriptions end first, which frees slots before
// the counting below. A fabric already holding kMaxSubscriptionsPerFabric live subscriptions is
// refused even when free slots remain.
InteractionModelEngine::SubscriptionSlot* InteractionModelEngine::NewSubscription(Handler& primer, bool keepOthers) {
    const SessionHandle& session = primer.mExchange->GetSessionHandle();
    const Access::SubjectDescriptor subject = session.GetSubjectDescriptor();
    if(!keepOthers) {
        for(SubscriptionSlot& s : mSubscriptions) {
            if(s.mPhase != SubscriptionSlot::Phase::Free && SameSubscriber(s.mSubject, subject)) EndSubscription(s);
        }
    }
    size_t ofFabric = 0;
    SubscriptionSlot* free = nullptr;
    for(SubscriptionSlot& s : mSubscriptions) {
        if(s.mPhase == SubscriptionSlot::Phase::Free) {
            if(free == nullptr) free = &s;
        } else if(s.mSubject.fabricIndex == subject.fabricIndex) {
            ofFabric++;
        }
    }
    if(free == nullptr || ofFabric >= kMaxSubscriptionsPerFabric) {
        ChipLogError(DataManagement, "No room for another subscription");
        return nullptr;
    }
    // A random id, unique among the live ones.
    uint32_t id = 0;
    // Draws again until the id differs from every live subscription's. The slot being filled is
    // Free, so its old id does not count.
    for(bool taken = true; taken;) {
        id = static_cast<uint32_t>(Crypto::GetRandU64());
        taken = std::any_of(mSubscriptions.begin(), mSubscriptions.end(), [&](const SubscriptionSlot& s) {
            return s.mPhase != SubscriptionSlot::Phase::Free && s.mSubscription.id == id;
        });
    }
    free->mSubscription.Reset();
    free->mSubscription.id = id;
    // Priming slots are skipped by the timer; only OnReportAcknowledged of the primer makes them
    // Active.
    free->mPhase = SubscriptionSlot::Phase::Priming;
    free->mSession = session;
    free->mSubject = subject;
    free->mPrimer = &primer;
    free->mExchange = nullptr;
    free->mDelivered = false;
    // A zero not-before time places no limit on Due.
    free->mNotBefore = System::Clock::Timestamp(0);
    return free;
}

// Setting the phase to Free first makes calls made again while aborting return at once. The
// primer's link and mExchange are cleared before each Abort, so the closing callbacks do not act
// on this slot again.
void InteractionModelEngine::EndSubscription(SubscriptionSlot& slot) {
    if(slot.mPhase == SubscriptionSlot::Phase::Free) return;
    slot.mPhase = SubscriptionSlot::Phase::Free;
    if(Handler* primer = slot.mPrimer) {
        // Its priming exchange ends with it.
        slot.mPrimer = nullptr;
        primer->mSubscription = nullptr;
        primer->mInteraction.Close();
        if(primer->mExchange != nullptr) primer->mExchange->Abort();
    }
    if(Messaging::ExchangeContext* ec = slot.mExchange) {
        slot.mExchange = nullptr;
        slot.mReport.Close();
        ec->Abort();
    }
    slot.mReport.Close();
    slot.mSubscription.Reset();
    slot.mSession = SessionHandle();
    slot.mSubject = Access::SubjectDescriptor();
}

// A slot whose session is gone ends. When no exchange can be opened, the slot becomes due again
// kReportRetry from now, and the timer picks it up.
void InteractionModelEngine::StartReport(SubscriptionSlot& slot) {
    if(!slot.mSession) {
        EndSubscription(slot);
        return;
    }
    Messaging::ExchangeContext* ec = mExchangeManager->NewContext(slot.mSession, &slot);
    if(ec == nullptr) {
        slot.mNotBefore = Now() + kReportRetry;
        return;
    }
    slot.mExchange = ec;
    slot.mDelivered = false;
    slot.mLastReport = Now();
    // Pending changes move to the report being sent; changes arriving during it collect in dirty
    // for the next one.
    slot.mSubscription.reporting = slot.mSubscription.dirty;
    slot.mSubscription.dirty.Clear();
    slot.mSubscription.urgentEvent = false;
    // When the report cannot start, the exchange is cleared before Abort so OnExchangeClosing
    // ignores it, and the subscription ends here.
    if(!slot.mReport.StartReport(slot.mSubscription, ContextFor(slot.mSession), slot)) {
        // Nothing went out: the subscription cannot go on.
        slot.mExchange = nullptr;
        ec->Abort();
        EndSubscription(slot);
    }
}

// Marks each live subscription whose paths cover the change. The timer is recomputed only when at
// least one was marked.
void InteractionModelEngine::OnAttributeChanged(const ConcreteAttributePath& path) {
    bool marked = false;
    for(SubscriptionSlot& s : mSubscriptions) {
        if(s.mPhase == SubscriptionSlot::Phase::Free || !s.mSubscription.Covers(path)) continue;
        s.mSubscription.dirty.Add(path);
        marked = true;
    }
    if(marked) ScheduleReports();
}

// Access is checked with the subscriber's stored subject and granted privilege, since no session
// context is at hand.
void InteractionModelEngine::OnEventLogged(const im::EventRecord& event) {
    // Only an urgent path hurries a report; other events wait for the next one.
    bool marked = false;
    for(SubscriptionSlot& s : mSubscriptions) {
        if(s.mPhase == SubscriptionSlot::Phase::Free) continue;
        bool urgent = false;
        if(!im::RequestCoversEvent(s.mSubscription.Request(), im::kSubscribeLayout, event, urgent) || !urgent) continue;
        im::RequestContext reader;
        reader.subject = s.mSubject;
        reader.privilege = GrantedPrivilege(s.mSubject);
        if(!im::MayReadEvent(reader, event)) continue;
        s.mSubscription.urgentEvent = true;
        marked = true;
    }
    if(marked) ScheduleReports();
}

// One timer serves every slot. It is cancelled and restarted for the earliest due time among
// Active slots with no report in flight.
void InteractionModelEngine::ScheduleReports() {
    if(mExchangeManager == nullptr) return;
    Timers().CancelTimer(HandleReportTimer, this);
    std::optional<System::Clock::Timestamp> next;
    for(const SubscriptionSlot& s : mSubscriptions) {
        if(s.mPhase != SubscriptionSlot::Phase::Active || s.mExchange != nullptr) continue;
        if(!next || s.Due() < *next) next = s.Due();
    }
    if(!next) return;
    const System::Clock::Timestamp now = Now();
    // An overdue slot gets a zero delay rather than a negative one.
    const auto delay = *next > now ? *next - now : System::Clock::Timestamp(0);
    const CHIP_ERROR err =
        Timers().StartTimer(std::chrono::duration_cast<System::Clock::Timeout>(delay), HandleReportTimer, this);
    if(err != CHIP_NO_ERROR) ChipLogError(DataManagement, "Reports wait: no timer");
}

// Starts every Active, idle slot that is due, then rearms the timer for the rest.
void InteractionModelEngine::HandleReportTimer(System::Layer*, void* self) {
    auto* engine = static_cast<InteractionModelEngine*>(self);
    const System::Clock::Timestamp now = Now();
    for(SubscriptionSlot& s : engine->mSubscriptions) {
        if(s.mPhase == SubscriptionSlot::Phase::Active && s.mExchange == nullptr && s.Due() <= now) engine->StartReport(s);
    }
    engine->ScheduleReports();
}

// With pending changes or an urgent event, the minimum interval applies, otherwise the maximum,
// counted from the last report and never before mNotBefore. For example, last report at 100 s, min
// 2 and max 60: changes make it due at 102 s, none at 160 s, and mNotBefore at 105 s moves 102 to
// 105.
System::Clock::Timestamp InteractionModelEngine::SubscriptionSlot::Due() const {
    const bool pending = !mSubscription.dirty.Empty() || mSubscription.urgentEvent;
    const uint16_t seconds = pending ? mSubscription.minIntervalSeconds : mSubscription.maxIntervalSeconds;
    return std::max(mLastReport + System::Clock::Seconds32(seconds), mNotBefore);
}

CHIP_ERROR InteractionModelEngine::SubscriptionSlot::OnMessageReceived(Messaging::ExchangeContext* ec,
    const PayloadHeader& payloadHeader, ByteSpan payload) {
    // Messages on any exchange but this slot's current report exchange, or of another protocol,
    // are refused.
    if(ec != mExchange || payloadHeader.GetProtocolID() != Protocols::InteractionModel::Id) return CHIP_ERROR_INCORRECT_STATE;
    // Whatever does not keep the report going ends the exchange; unless the
    // report was taken, the subscription ends with it.
    mReport.OnMessage(static_cast<MsgType>(payloadHeader.GetMessageType()), payload, ContextFor(mSession), *this);
    return CHIP_NO_ERROR;
}

void InteractionModelEngine::SubscriptionSlot::OnResponseTimeout(Messaging::ExchangeContext* ec) {
    // Closing the report lets the exchange close; OnExchangeClosing then decides whether the
    // subscription lives on.
    if(ec == mExchange) mReport.Close();
}

void InteractionModelEngine::SubscriptionSlot::OnExchangeClosing(Messaging::ExchangeContext* ec) {
    if(ec != mExchange) return;
    mExchange = nullptr;
    mReport.Close();
    InteractionModelEngine* engine = GetInstance();
    // A report exchange that closes before its report was acknowledged ends the subscription.
    if(!mDelivered) {
        ChipLogError(DataManagement, "Subscription %08lx ends: its report was not taken",
            static_cast<unsigned long>(mSubscription.id));
        engine->EndSubscription(*this);
    }
    // Runs whether or not the subscription ended, so the slot's next report, or the other slots',
    // get a timer.
    engine->ScheduleReports();
}

CHIP_ERROR InteractionModelEngine::SubscriptionSlot::Send(MsgType type, ByteSpan payload, bool expectResponse) {
    return SendOn(mExchange, type, payload, expectResponse);
}

void InteractionModelEngine::SubscriptionSlot::OnReportAcknowledged(im::Subscription&) {
    // Read in OnExchangeClosing to keep the subscription alive.
    mDelivered = true;
}

CHIP_ERROR InteractionModelEngine::Handler::OnMessageReceived(Messaging::ExchangeContext* ec,
    const PayloadHeader& payloadHeader, ByteSpan payload) {
    mExchange = ec;
    // The interaction model runs on secure sessions only.
    if(!ec->GetSessionHandle().IsSecure() || payloadHeader.GetProtocolID() != Protocols::InteractionModel::Id) {
        mInteraction.Close();
        return CHIP_ERROR_INCORRECT_STATE;
    }
    mInteraction.OnMessage(static_cast<MsgType>(payloadHeader.GetMessageType()), payload,
        ContextFor(ec->GetSessionHandle()), *this);
    return CHIP_NO_ERROR;
}

CHIP_ERROR InteractionModelEngine::Handler::Send(MsgType type, ByteSpan payload, bool expectResponse) {
    return SendOn(mExchange, type, payload, expectResponse);
}

// Closing the interaction is enough here; the exchange's close then frees the handler through
// OnExchangeClosing.
void InteractionModelEngine::Handler::OnResponseTimeout(Messaging::ExchangeContext*) {
    // The peer went away in the middle of the interaction; the exchange closes.
    mInteraction.Close();
}

void InteractionModelEngine::Handler::OnExchangeClosing(Messaging::ExchangeContext*) {
    Release();
}

// One subscription per handler, and only while it has an exchange.
im::Subscription* InteractionModelEngine::Handler::NewSubscription(bool keepOthers) {
    if(mExchange == nullptr || mSubscription != nullptr) return nullptr;
    mSubscription = GetInstance()->NewSubscription(*this, keepOthers);
    return mSubscription ? &mSubscription->mSubscription : nullptr;
}

// Promotes the primed subscription. The max interval then counts from this acknowledgement, and
// from here on the handler no longer owns the slot.
void InteractionModelEngine::Handler::OnReportAcknowledged(im::Subscription&) {
    SubscriptionSlot* slot = mSubscription;
    if(slot == nullptr) return;
    // Primed: from now on the subscription reports on exchanges of its own.
    mSubscription = nullptr;
    slot->mPrimer = nullptr;
    slot->mPhase = SubscriptionSlot::Phase::Active;
    slot->mLastReport = Now();
    ChipLogProgress(DataManagement, "Subscription %08lx established, max interval %u s",
        static_cast<unsigned long>(slot->mSubscription.id), slot->mSubscription.maxIntervalSeconds);
    GetInstance()->ScheduleReports();
}

// Fields are cleared before EndSubscription, and the slot's primer link is cut. Otherwise
// EndSubscription would reach back into this handler and abort its exchange.
void InteractionModelEngine::Handler::Release() {
    SubscriptionSlot* slot = mSubscription;
    mSubscription = nullptr;
    mInteraction.Close();
    mExchange = nullptr;
    mInUse = false;
    // A priming report that was not taken ends its subscription.
    if(slot != nullptr) {
        slot->mPrimer = nullptr;
        GetInstance()->EndSubscription(*slot);
    }
}

} // namespace chip::app
