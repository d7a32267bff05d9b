#pragma once
// The interaction model without a transport: the messages of one exchange
// go in with what the session grants, the answers come out through a sink.
#include <access/Privilege.h>
#include <access/SubjectDescriptor.h>
#include <app/im/Subscription.h>
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <protocols/interaction_model/StatusCode.h>
#include <system/SystemClock.h>
#include <transport/Session.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace chip::Protocols::InteractionModel {
// The revision this device speaks, sent in every message.
inline constexpr uint8_t kInteractionModelRevision = 12;
} // namespace chip::Protocols::InteractionModel

namespace chip::app::im {

// What the exchange's session brings to each message.
struct RequestContext {
    // The privilege the session's subject holds (none: no access at all),
    // for subjects that access control does not decide.
    std::optional<Access::Privilege> privilege;
    // The largest payload one answer may carry; reports are chunked to it.
    size_t maxPayload = 0;
    System::Clock::Timestamp now{0};
    // Who asks, on which session (commands read both; fabric-scoped
    // attributes the subject's fabric).
    Access::SubjectDescriptor subject{};
    SessionHandle session{};

    // What the subject may do on the endpoint's cluster (none: no access):
    // a CASE subject's privilege comes from access control
    // (access/AccessControl.h), anyone else's is `privilege`.
    std::optional<Access::Privilege> PrivilegeFor(uint16_t endpoint, uint32_t cluster) const;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Sends one message on the exchange; `expectResponse` when the peer must answer it.
    virtual CHIP_ERROR Send(Protocols::InteractionModel::MsgType type, ByteSpan payload, bool expectResponse) = 0;
    // A subscription for the exchange's subscriber, with its id set; its
    // other subscriptions end first unless `keepOthers`. Null: no room.
    virtual Subscription* NewSubscription(bool keepOthers) {
        (void)keepOthers;
        return nullptr;
    }
    // The subscriber took a subscription's report, the last chunk
    // included (after the priming one, the SubscribeResponse went out).
    virtual void OnReportAcknowledged(Subscription& subscription) { (void)subscription; }
};

// One exchange's interaction: a request and whatever follows it on the same
// exchange (the client's status between report chunks, the action after a
// timed request, the next chunk of a write), or a subscription's report on
// an exchange this device opened.
class Interaction {
public:
    Interaction() = default;
    Interaction(const Interaction&) = delete;
    Interaction& operator=(const Interaction&) = delete;
    ~Interaction() { Close(); }

    // Handles one message and sends its answers. True while the interaction
    // waits for another message on the exchange.
    bool OnMessage(Protocols::InteractionModel::MsgType type, ByteSpan payload, const RequestContext& context,
        MessageSink& sink);
    // Sends the first chunk of `subscription`'s report of what it has in
    // `reporting` (nothing: an empty report, which keeps it alive). True
    // while the report waits for the subscriber's status.
    bool StartReport(Subscription& subscription, const RequestContext& context, MessageSink& sink);
    // Forgets the interaction (the exchange ended).
    void Close();
    bool IsActive() const { return mState != State::Idle; }

private:
    enum class State : uint8_t { Idle, ReportChunks, TimedAction, WriteChunks };
    enum class ReportKind : uint8_t { Read, Priming, Change };

    bool StartRead(ByteSpan payload, const RequestContext& context, MessageSink& sink);
    bool StartSubscription(ByteSpan payload, const RequestContext& context, MessageSink& sink);
    bool SendReportChunk(const RequestContext& context, MessageSink& sink);
    bool FinishReport(MessageSink& sink);
    ByteSpan ReportRequest() const;
    bool HandleWrite(ByteSpan payload, bool timed, const RequestContext& context, MessageSink& sink);
    bool HandleInvoke(ByteSpan payload, bool timed, const RequestContext& context, MessageSink& sink);
    bool HandleTimedRequest(ByteSpan payload, const RequestContext& context, MessageSink& sink);

    State mState = State::Idle;
    ReportKind mKind = ReportKind::Read;
    // The read request, kept while its report goes out in chunks.
    uint8_t* mRequest = nullptr;
    size_t mRequestLength = 0;
    // The subscription whose report goes out (it keeps its own request).
    Subscription* mSubscription = nullptr;
    size_t mReportsSent = 0;
    uint64_t mFiltered = 0; // clusters the request's data-version filters leave out
    bool mHasAttributes = false;
    bool mHasEvents = false;
    bool mEventStatusesSent = false; // exactly named event paths answered with their statuses
    uint64_t mEventCursor = 0;       // a read's next event number to look at
    bool mFabricFiltered = true;
    bool mLastChunkSent = false; // the subscriber's status to it ends the report
    System::Clock::Timestamp mTimedDeadline{0};
};

// Sends a StatusResponse carrying `status`.
CHIP_ERROR SendStatusResponse(MessageSink& sink, Protocols::InteractionModel::Status status, bool expectResponse = false);

} // namespace chip::app::im
