// Read, Subscribe, Write, Invoke and Timed interactions over the data model.
#include <app/im/Engine.h>

#include "Registries.h"
#include <app/im/EventLog.h>
#include <app/im/Messages.h>

#include <app-common/zap-generated/callbacks.h>
#include <access/AccessControl.h>
#include <app/AttributeAccessInterface.h>
#include <app/im/DataModel.h>
#include <app/util/attribute-storage.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>

#include <cstring>
#include <optional>

namespace chip::app::im {

using Protocols::InteractionModel::kInteractionModelRevision;
using Protocols::InteractionModel::MsgType;

namespace {

// This is the revision field's context tag, which PutRevision writes near the end of every message
// this file builds.
constexpr uint8_t kRevisionTag = 0xFF;
// What closes a report chunk: the end of the report list, one flag, the
// revision and the end of the message.
constexpr size_t kReportTrailer = 1 + 2 + 3 + 1;
// A second command path in one invoke request makes HandleInvoke answer InvalidAction.
constexpr size_t kMaxPathsPerInvoke = 1;
// What closes an invoke response: the end of the response list, the
// revision and the end of the message.
constexpr size_t kInvokeTrailer = 1 + 3 + 1;

struct TimedCommand {
    ClusterId cluster;
    CommandId command;
};
// Commands that only a timed invoke may carry (Administrator Commissioning's OpenCommissioningWindow
// and RevokeCommissioning).
constexpr TimedCommand kTimedCommands[] = {{0x003C, 0x00}, {0x003C, 0x02}};

// Matches on both cluster and command: (0x003C, 0x02) needs a timed invoke, while (0x003C, 0x01)
// does not.
bool NeedsTimed(ClusterId cluster, CommandId command) {
    for(const TimedCommand& c : kTimedCommands) {
        if(c.cluster == cluster && c.command == command) return true;
    }
    return false;
}

// One answer's buffer from the stack's heap, freed with the scope.
using AnswerBuffer = Platform::ScopedMemoryBuffer;

CHIP_ERROR PutRevision(TLV::TLVWriter& w) {
    return w.Put(TLV::ContextTag(kRevisionTag), kInteractionModelRevision);
}

// One reported attribute: its path and whether the request named it
// exactly (errors are reported) or through a wildcard (only what exists).
struct ReportItem {
    ConcreteAttributePath path;
    // A concrete item is checked by PathStatus and may report an error status. A wildcard item was
    // already limited to what exists and may be read.
    bool concrete;
};

// The clusters a read's data-version filters leave out (their version matched).
using ClusterMask = uint64_t;
// One bit per cluster slot must fit in the 64-bit mask. InitDataModel aborts when the table has
// more clusters than kMaxClusters.
static_assert(kMaxClusters <= 64);

CHIP_ERROR FilteredClusters(ByteSpan request, ReportRequestLayout layout, ClusterMask& mask) {
    mask = 0;
    TLV::TLVReader filters;
    bool found = false;
    CHIP_ERROR err = FindField(request, layout.versionFilters, filters, found);
    if(err != CHIP_NO_ERROR || !found) return err;
    return ForEachElement(filters, [&](TLV::TLVReader& r) -> CHIP_ERROR {
        RequestPath cluster;
        std::optional<DataVersion> version;
        const CHIP_ERROR e = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            if(tag == 0) return DecodeClusterPath(f, cluster);
            if(tag == 1) return f.Get(version.emplace());
            return CHIP_NO_ERROR;
        });
        if(e != CHIP_NO_ERROR) return e;
        // Each filter must carry an endpoint, a cluster and a version. If any is missing, the
        // whole request is rejected.
        if(!cluster.endpoint || !cluster.cluster || !version) return CHIP_ERROR_INVALID_ARGUMENT;
        const auto index = ClusterIndex(*cluster.endpoint, *cluster.cluster);
        // Sets the cluster's bit only when the endpoint is enabled, the cluster is served and the
        // versions match exactly. A matching cluster in slot 3 sets bit 3 (0x8). A stale version
        // or an unknown cluster leaves the cluster reported.
        if(index && GetDataVersion(*cluster.endpoint, *cluster.cluster) == *version) mask |= ClusterMask{1} << *index;
        return CHIP_NO_ERROR;
    });
}

bool Filtered(ClusterMask mask, EndpointId endpoint, ClusterId cluster) {
    const auto index = ClusterIndex(endpoint, cluster);
    return index && (mask >> *index & 1);
}

// Expands one requested path into the attributes it reports, in endpoint,
// cluster and attribute order. `each` returns false to stop.
template <typename Each>
bool ExpandPath(const RequestPath& p, const RequestContext& access, ClusterMask filtered, Each each) {
    if(p.IsConcrete()) {
        // A filtered concrete path is skipped, but expansion goes on because true is returned.
        if(Filtered(filtered, *p.endpoint, *p.cluster)) return true;
        // A concrete path is passed on without any existence or access check. EncodeReport makes
        // those checks and reports the errors.
        return each(ReportItem{ConcreteAttributePath(*p.endpoint, *p.cluster, *p.item), true});
    }
    // Walks enabled endpoints in table order, then their server clusters, then AttributeAt's
    // order. Every pass yields the same sequence, which SendReportChunk's counting of already-sent
    // items relies on.
    for(size_t e = 0; e < EndpointCount(); e++) {
        const EndpointId endpoint = EndpointAt(e);
        if(p.endpoint && *p.endpoint != endpoint) continue;
        for(size_t c = 0; c < ServerClusterCount(endpoint); c++) {
            const EmberAfCluster& cluster = *ServerClusterAt(endpoint, c);
            if(p.cluster && *p.cluster != cluster.clusterId) continue;
            if(Filtered(filtered, endpoint, cluster.clusterId)) continue;
            for(size_t a = 0; a < AttributeCount(cluster); a++) {
                const AttributeId attribute = AttributeAt(cluster, a);
                if(p.item && *p.item != attribute) continue;
                // A wildcard passes over what the subject may not read.
                if(!Allows(access.PrivilegeFor(endpoint, cluster.clusterId), kReadAttribute, cluster.clusterId, attribute))
                    continue;
                // Returning false here ends the whole expansion, and ForEachReportItem stops
                // expanding later paths.
                if(!each(ReportItem{ConcreteAttributePath(endpoint, cluster.clusterId, attribute), false})) return false;
            }
        }
    }
    return true;
}

// Checks a read or subscribe request's paths and filters; `hasAttributes`
// and `hasEvents` when it asks for them, `filtered` the clusters its
// data-version filters leave out.
CHIP_ERROR CheckReportRequest(ByteSpan request, ReportRequestLayout layout, bool& hasAttributes, bool& hasEvents,
    ClusterMask& filtered) {
    TLV::TLVReader paths;
    CHIP_ERROR err = FindField(request, layout.attributes, paths, hasAttributes);
    if(err == CHIP_NO_ERROR && hasAttributes) {
        err = ForEachElement(paths, [](TLV::TLVReader& r) -> CHIP_ERROR {
            RequestPath p;
            const CHIP_ERROR e = DecodeAttributePath(r, p);
            if(e != CHIP_NO_ERROR) return e;
            // A cluster wildcard names only global attributes; a read takes whole lists.
            if(!p.cluster && p.item && *p.item < 0xF000) return CHIP_ERROR_INVALID_ARGUMENT;
            return p.listIndex ? CHIP_ERROR_INVALID_ARGUMENT : CHIP_NO_ERROR;
        });
    }
    // Both outputs get defined values before their checks run, even when an earlier step failed.
    hasEvents = false;
    if(err == CHIP_NO_ERROR) err = CheckEventRequests(request, layout, hasEvents);
    filtered = 0;
    if(err == CHIP_NO_ERROR) err = FilteredClusters(request, layout, filtered);
    return err;
}

template <typename Each>
CHIP_ERROR ForEachReportItem(ByteSpan request, ReportRequestLayout layout, const RequestContext& access,
    ClusterMask filtered, Each each) {
    TLV::TLVReader paths;
    bool found = false;
    CHIP_ERROR err = FindField(request, layout.attributes, paths, found);
    if(err != CHIP_NO_ERROR || !found) return err;
    // Once `each` asks to stop, later paths are still decoded, so a malformed one still fails the
    // walk, but they are no longer expanded.
    bool go = true;
    return ForEachElement(paths, [&](TLV::TLVReader& r) -> CHIP_ERROR {
        RequestPath p;
        const CHIP_ERROR e = DecodeAttributePath(r, p);
        if(e == CHIP_NO_ERROR && go) go = ExpandPath(p, access, filtered, each);
        return e;
    });
}

// The status an exactly named attribute gets before its value is read.
Status PathStatus(const ConcreteAttributePath& path, const RequestContext& access, EmberAfAccessOperation op) {
    // The first failing check gives the status, in this order: endpoint, cluster, attribute, then
    // access. An unknown cluster on an existing endpoint gets UnsupportedCluster even for a
    // subject with no privilege.
    if(!EndpointExists(path.mEndpointId)) return Status::UnsupportedEndpoint;
    const EmberAfCluster* cluster = FindCluster(path.mEndpointId, path.mClusterId);
    if(cluster == nullptr) return Status::UnsupportedCluster;
    if(!HasAttribute(*cluster, path.mAttributeId)) return Status::UnsupportedAttribute;
    if(!Allows(access.PrivilegeFor(path.mEndpointId, path.mClusterId), op, path.mClusterId, path.mAttributeId))
        return Status::UnsupportedAccess;
    return Status::Success;
}

// One AttributeReportIB: the value with its data version, or a status.
CHIP_ERROR EncodeReport(TLV::TLVWriter& w, const ReportItem& item, const RequestContext& access, const ReadScope& scope) {
    const ConcreteAttributePath& path = item.path;
    // Wildcard items skip PathStatus, since ExpandPath already kept only readable attributes that
    // exist.
    Status status = item.concrete ? PathStatus(path, access, kReadAttribute) : Status::Success;
    TLV::TLVType report;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, report);
    if(err != CHIP_NO_ERROR) return err;
    if(status == Status::Success) {
        // Marks the rollback point for an unreadable value, so that only the status remains inside
        // the report.
        const TLV::TLVWriter before = w;
        TLV::TLVType data;
        err = w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, data);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), GetDataVersion(path.mEndpointId, path.mClusterId));
        if(err == CHIP_NO_ERROR)
            err = EncodeAttributePath(w, TLV::ContextTag(1), path.mEndpointId, path.mClusterId, path.mAttributeId);
        if(err == CHIP_NO_ERROR) err = ReadAttribute(path, w, TLV::ContextTag(2), status, scope);
        // A coding error such as BUFFER_TOO_SMALL returns without closing the report. The caller
        // restores its own copy of the writer.
        if(err != CHIP_NO_ERROR) return err;
        if(status == Status::Success) {
            err = w.EndContainer(data);
        } else {
            // ReadAttribute set a non-Success status without an error code, so the half-written
            // data structure is dropped.
            w = before;
        }
    }
    // The status form puts an AttributeStatusIB under tag 0 in place of the data under tag 1.
    if(err == CHIP_NO_ERROR && status != Status::Success)
        err = EncodeAttributeStatus(w, TLV::ContextTag(0), path.mEndpointId, path.mClusterId, path.mAttributeId, status);
    return err == CHIP_NO_ERROR ? w.EndContainer(report) : err;
}

// Writes the one InvokeResponseIB of a command into the answer: the
// handler's status or response command, whichever it gives first.
class InvokeHandler : public CommandHandler {
public:
    InvokeHandler(TLV::TLVWriter& writer, std::optional<uint16_t> ref, const RequestContext& context)
        : mWriter(writer), mRef(ref), mContext(context) {}

    void AddStatus(const ConcreteCommandPath& path, Status status, const char*) override { Answer(path, status, std::nullopt); }
    void AddClusterSpecificFailure(const ConcreteCommandPath& path, uint8_t clusterStatus) override {
        Answer(path, Status::Failure, clusterStatus);
    }

    void Answer(const ConcreteCommandPath& path, Status status, std::optional<uint8_t> clusterStatus) {
        // Only the first answer is written. A later AddStatus, such as InvokeOne's fallback
        // Failure, is ignored once a handler has answered or encoding has failed.
        if(mAnswered || mError != CHIP_NO_ERROR) return;
        mAnswered = true;
        // An encoding failure stays in mError for HandleInvoke, which then answers
        // ResourceExhausted. mAnswered is already set, so no second attempt follows.
        mError = Encode([&](TLV::TLVWriter& w) {
            TLV::TLVType commandStatus;
            CHIP_ERROR err = w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, commandStatus);
            if(err == CHIP_NO_ERROR)
                err = EncodeCommandPath(w, TLV::ContextTag(0), path.mEndpointId, path.mClusterId, path.mCommandId);
            if(err == CHIP_NO_ERROR) err = EncodeStatus(w, TLV::ContextTag(1), status, clusterStatus);
            // The request's command ref is echoed only when the request carried one.
            if(err == CHIP_NO_ERROR && mRef) err = w.Put(TLV::ContextTag(2), *mRef);
            return err == CHIP_NO_ERROR ? w.EndContainer(commandStatus) : err;
        });
    }

    CHIP_ERROR AddResponseData(const ConcreteCommandPath& request, CommandId responseId,
        const CommandResponseEncoder& fields) override {
        // Response data sent after an answer is refused with INCORRECT_STATE and written nowhere.
        if(mAnswered || mError != CHIP_NO_ERROR) return CHIP_ERROR_INCORRECT_STATE;
        const CHIP_ERROR err = Encode([&](TLV::TLVWriter& w) {
            TLV::TLVType data;
            TLV::TLVType inner;
            CHIP_ERROR e = w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Structure, data);
            if(e == CHIP_NO_ERROR)
                e = EncodeCommandPath(w, TLV::ContextTag(0), request.mEndpointId, request.mClusterId, responseId);
            if(e == CHIP_NO_ERROR) e = w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Structure, inner);
            if(e == CHIP_NO_ERROR) e = fields.Encode(w);
            if(e == CHIP_NO_ERROR) e = w.EndContainer(inner);
            if(e == CHIP_NO_ERROR && mRef) e = w.Put(TLV::ContextTag(2), *mRef);
            return e == CHIP_NO_ERROR ? w.EndContainer(data) : e;
        });
        // A failed response leaves mAnswered false and nothing in the writer. The handler may
        // still answer with a status, or InvokeOne answers Failure.
        if(err == CHIP_NO_ERROR) mAnswered = true;
        return err;
    }

    Access::SubjectDescriptor GetSubjectDescriptor() const override { return mContext.subject; }
    SessionHandle GetSession() const override { return mContext.session; }
    // A session that is not secure gives an empty challenge.
    ByteSpan GetAttestationChallenge() const override {
        const Transport::SecureSession* secure = mContext.session.AsSecureSession();
        return secure != nullptr ? secure->GetAttestationChallenge() : ByteSpan();
    }

    bool Answered() const { return mAnswered; }
    CHIP_ERROR Error() const { return mError; }

private:
    // One InvokeResponseIB around `body`; nothing of it stays on an error.
    template <typename Body>
    CHIP_ERROR Encode(Body body) {
        // The writer is restored from this copy on any error, so a half-written response never
        // stays in the message.
        const TLV::TLVWriter before = mWriter;
        TLV::TLVType response;
        CHIP_ERROR err = mWriter.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, response);
        if(err == CHIP_NO_ERROR) err = body(mWriter);
        if(err == CHIP_NO_ERROR) err = mWriter.EndContainer(response);
        if(err != CHIP_NO_ERROR) mWriter = before;
        return err;
    }

    // Refers to HandleInvoke's writer, which is created in the same scope as the handler and
    // outlives it.
    TLV::TLVWriter& mWriter;
    std::optional<uint16_t> mRef;
    const RequestContext& mContext;
    bool mAnswered = false;
    CHIP_ERROR mError = CHIP_NO_ERROR;
};

// A write the cluster's code takes or refuses, else the store.
Status WriteServed(const ConcreteAttributePath& path, TLV::TLVReader& data, const Access::SubjectDescriptor& subject,
    bool append) {
    // The cluster's registered code gets the write first. The decoder carries the subject and
    // whether the path asked for a list append.
    if(AttributeAccessInterface* access = FindAttributeAccessOverride(path.mEndpointId, path.mClusterId)) {
        AttributeValueDecoder decoder(data, subject, append);
        // Any error from the override becomes Failure, whatever the error code.
        if(access->Write(path, decoder) != CHIP_NO_ERROR) return Status::Failure;
        // An override that set a status decides the answer. One that returned no status falls
        // through to the store.
        if(const std::optional<Status> answer = decoder.GetStatus()) return *answer;
    }
    return WriteAttribute(path, data);
}

// The fields of a command with none: an empty structure.
constexpr uint8_t kEmptyStructure[] = {0x15, 0x18};

// The status a command gets before any handler runs; none when it goes on.
std::optional<Status> CheckInvoke(const ConcreteCommandPath& path, bool timed, const RequestContext& access) {
    // Checks run in this order: endpoint, cluster, accepted command, access, and the timed
    // requirement last. A non-timed OpenCommissioningWindow from a subject who may not invoke it
    // therefore gets UnsupportedAccess, not NeedsTimedInteraction.
    if(!EndpointExists(path.mEndpointId)) return Status::UnsupportedEndpoint;
    const EmberAfCluster* cluster = FindCluster(path.mEndpointId, path.mClusterId);
    if(cluster == nullptr) return Status::UnsupportedCluster;
    if(!IsCommandAccepted(*cluster, path.mCommandId)) return Status::UnsupportedCommand;
    if(!Allows(access.PrivilegeFor(path.mEndpointId, path.mClusterId), kInvokeCommand, path.mClusterId, path.mCommandId))
        return Status::UnsupportedAccess;
    if(NeedsTimed(path.mClusterId, path.mCommandId) && !timed) return Status::NeedsTimedInteraction;
    return std::nullopt;
}

void InvokeOne(const ConcreteCommandPath& path, TLV::TLVReader& fields, bool timed, const RequestContext& context,
    InvokeHandler& handler) {
    if(const std::optional<Status> refused = CheckInvoke(path, timed, context)) {
        handler.AddStatus(path, *refused, nullptr);
        return;
    }
    // The stack's own handlers come first, and the generated dispatcher takes the command only
    // when they decline it.
    if(!InvokeStackCommand(path, fields, handler)) DispatchSingleClusterCommand(path, fields, &handler);
    // Every command that passed its checks gets an answer: Failure when no handler answered.
    if(!handler.Answered()) handler.AddStatus(path, Status::Failure, nullptr);
}

// Sends only the bytes the writer produced, not the whole buffer.
CHIP_ERROR SendAnswer(MessageSink& sink, MsgType type, const AnswerBuffer& buffer, const TLV::TLVWriter& w, bool expectResponse) {
    return sink.Send(type, ByteSpan(buffer.data(), w.GetLengthWritten()), expectResponse);
}

// Fabric-scoped lists give only the reader's fabric's entries unless the
// request asks for all.
bool IsFabricFiltered(ByteSpan request, ReportRequestLayout layout) {
    bool fabricFiltered = true;
    TLV::TLVReader field;
    bool found = false;
    // A missing or unreadable flag leaves the request fabric-filtered.
    if(FindField(request, layout.fabricFiltered, field, found) == CHIP_NO_ERROR && found &&
        field.Get(fabricFiltered) != CHIP_NO_ERROR)
        fabricFiltered = true;
    return fabricFiltered;
}

// An unsigned field that must be there.
template <typename T>
CHIP_ERROR GetRequired(ByteSpan message, uint8_t tag, T& value) {
    TLV::TLVReader field;
    bool found = false;
    const CHIP_ERROR err = FindField(message, tag, field, found);
    if(err != CHIP_NO_ERROR) return err;
    // A missing field gives INVALID_ARGUMENT, so a subscribe request without its intervals is
    // refused.
    return found ? field.Get(value) : CHIP_ERROR_INVALID_ARGUMENT;
}

CHIP_ERROR SendSubscribeResponse(MessageSink& sink, const Subscription& subscription) {
    // Holds only the subscription id, the granted maximum interval and the revision.
    uint8_t buffer[24];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof(buffer));
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), subscription.id);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), subscription.maxIntervalSeconds);
    if(err == CHIP_NO_ERROR) err = PutRevision(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    // Sent without expecting an answer, because it closes the priming exchange.
    return sink.Send(MsgType::SubscribeResponse, ByteSpan(buffer, w.GetLengthWritten()), false);
}

} // namespace

std::optional<Access::Privilege> RequestContext::PrivilegeFor(uint16_t endpoint, uint32_t cluster) const {
    // CASE and group subjects get their privilege from the access control entries. Any other
    // session, such as PASE, uses the privilege carried in the context.
    if(subject.authMode == Access::AuthMode::kCase || subject.authMode == Access::AuthMode::kGroup)
        return Access::GetAccessControl().GrantedPrivilege(subject, endpoint, cluster);
    return privilege;
}

// Runs the named command on each listed endpoint that has the cluster. Nothing is ever sent back.
void HandleGroupInvoke(ByteSpan payload, std::span<const uint16_t> endpoints, const RequestContext& context) {
    // What a group's command answers goes nowhere.
    class Silent final : public CommandHandler {
    public:
        explicit Silent(const RequestContext& c) : mContext(c) {}
        // Answers are only noted, never sent.
        void AddStatus(const ConcreteCommandPath&, Status, const char*) override { mAnswered = true; }
        CHIP_ERROR AddResponseData(const ConcreteCommandPath&, CommandId, const CommandResponseEncoder&) override {
            mAnswered = true;
            return CHIP_NO_ERROR;
        }
        Access::SubjectDescriptor GetSubjectDescriptor() const override { return mContext.subject; }
        SessionHandle GetSession() const override { return mContext.session; }
        ByteSpan GetAttestationChallenge() const override { return ByteSpan(); }
        bool mAnswered = false;

    private:
        const RequestContext& mContext;
    };
    TLV::TLVReader requests;
    bool found = false;
    bool timed = false;
    // A group cannot take part in a timed interaction.
    if(FindField(payload, 2, requests, found) != CHIP_NO_ERROR || !found || GetFlag(payload, 1, timed) != CHIP_NO_ERROR || timed)
        return;
    ForEachElement(requests, [&](TLV::TLVReader r) -> CHIP_ERROR {
        RequestPath path;
        TLV::TLVReader fields;
        // Default fields for a command sent without any: Next() moves onto the empty structure, so
        // handlers decode as if fields were present.
        fields.Init(kEmptyStructure, sizeof(kEmptyStructure));
        fields.Next();
        const CHIP_ERROR e = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            if(tag == 0) return DecodeCommandPath(f, path);
            if(tag == 1) fields = f;
            return CHIP_NO_ERROR;
        });
        // A group's path names no endpoint.
        if(e != CHIP_NO_ERROR || path.endpoint || !path.cluster || !path.item) return CHIP_NO_ERROR;
        for(const uint16_t endpoint : endpoints) {
            const ConcreteCommandPath command(endpoint, *path.cluster, *path.item);
            if(!EndpointExists(endpoint) || FindCluster(endpoint, *path.cluster) == nullptr) continue;
            // Any refusal, including access, just skips that endpoint with no status.
            if(CheckInvoke(command, false, context)) continue;
            Silent handler(context);
            // Each endpoint reads from a fresh copy of the fields, since a handler moves its
            // reader forward.
            TLV::TLVReader each = fields;
            if(!InvokeStackCommand(command, each, handler)) DispatchSingleClusterCommand(command, each, &handler);
        }
        return CHIP_NO_ERROR;
    });
}

// Success is sent only to accept a timed request, and only then with expectResponse set. Every
// other use reports an error.
CHIP_ERROR SendStatusResponse(MessageSink& sink, Status status, bool expectResponse) {
    uint8_t buffer[8];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof(buffer));
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
    if(err == CHIP_NO_ERROR) err = PutRevision(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    return sink.Send(MsgType::StatusResponse, ByteSpan(buffer, w.GetLengthWritten()), expectResponse);
}

// Returns to Idle and frees the request copy. The subscription is only forgotten, not released.
// mTimedDeadline, mFiltered and mHasAttributes keep their values until whatever starts next sets
// them.
void Interaction::Close() {
    Platform::MemoryFree(mRequest);
    mRequest = nullptr;
    mRequestLength = 0;
    mSubscription = nullptr;
    mKind = ReportKind::Read;
    mReportsSent = 0;
    mHasEvents = false;
    mEventStatusesSent = false;
    mEventCursor = 0;
    mLastChunkSent = false;
    mState = State::Idle;
}

// A subscription's chunks re-read the request the subscription keeps. A read's chunks re-read the
// copy StartRead made.
ByteSpan Interaction::ReportRequest() const {
    return mSubscription ? mSubscription->Request() : ByteSpan(mRequest, mRequestLength);
}

// Returns true while the interaction waits for the peer's next message, and false once the
// interaction is over.
bool Interaction::OnMessage(MsgType type, ByteSpan payload, const RequestContext& context, MessageSink& sink) {
    // The state is copied first because the cases below call Close, which resets mState.
    const State state = mState;
    switch(state) {
    case State::ReportChunks: {
        TLV::TLVReader field;
        bool found = false;
        uint8_t status = 0xFF;
        // Only a StatusResponse carrying Success moves the report on. After the last chunk it
        // finishes the report instead of sending another chunk.
        if(type == MsgType::StatusResponse && FindField(payload, 0, field, found) == CHIP_NO_ERROR && found &&
            field.Get(status) == CHIP_NO_ERROR && status == static_cast<uint8_t>(Status::Success))
            return mLastChunkSent ? FinishReport(sink) : SendReportChunk(context, sink);
        // The client ended the report (or said something else): it gets no more.
        if(type != MsgType::StatusResponse) SendStatusResponse(sink, Status::InvalidAction);
        // Any other answer, including a StatusResponse with an error status, ends the report with
        // no further chunk.
        Close();
        return false;
    }
    case State::TimedAction: {
        // A timed request covers one action only. The state is cleared first, so the message after
        // this one starts fresh whatever happens here.
        Close();
        if(type != MsgType::WriteRequest && type != MsgType::InvokeCommandRequest) {
            SendStatusResponse(sink, Status::InvalidAction);
            return false;
        }
        bool timed = false;
        if(GetFlag(payload, 1, timed) != CHIP_NO_ERROR) {
            SendStatusResponse(sink, Status::InvalidAction);
        } else if(!timed) {
            SendStatusResponse(sink, Status::TimedRequestMismatch);
        } else if(context.now > mTimedDeadline) {
            SendStatusResponse(sink, Status::Timeout);
        } else {
            return type == MsgType::WriteRequest ? HandleWrite(payload, true, context, sink)
                                                 : HandleInvoke(payload, true, context, sink);
        }
        return false;
    }
    // Later chunks of a write are handled as plain writes with timed false. Any other message ends
    // the write with InvalidAction.
    case State::WriteChunks:
        Close();
        if(type == MsgType::WriteRequest) return HandleWrite(payload, false, context, sink);
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    case State::Idle:
        break;
    }
    switch(type) {
    case MsgType::ReadRequest:
        return StartRead(payload, context, sink);
    case MsgType::SubscribeRequest:
        return StartSubscription(payload, context, sink);
    case MsgType::WriteRequest:
    case MsgType::InvokeCommandRequest: {
        bool timed = false;
        if(GetFlag(payload, 1, timed) != CHIP_NO_ERROR) {
            SendStatusResponse(sink, Status::InvalidAction);
            return false;
        }
        // A timed action must follow its own timed request.
        if(timed) {
            SendStatusResponse(sink, Status::TimedRequestMismatch);
            return false;
        }
        return type == MsgType::WriteRequest ? HandleWrite(payload, false, context, sink)
                                             : HandleInvoke(payload, false, context, sink);
    }
    case MsgType::TimedRequest:
        return HandleTimedRequest(payload, context, sink);
    case MsgType::StatusResponse:
        return false; // nothing waits for it
    default:
        // Anything else this device does not take.
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    }
}

bool Interaction::StartRead(ByteSpan payload, const RequestContext& context, MessageSink& sink) {
    bool hasAttributes = false;
    bool hasEvents = false;
    ClusterMask filtered = 0;
    // A request that fails its checks is answered before anything is allocated.
    if(CheckReportRequest(payload, kReadLayout, hasAttributes, hasEvents, filtered) != CHIP_NO_ERROR) {
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    }
    // The request is copied because later chunks re-expand it after this payload's buffer is gone.
    mRequest = static_cast<uint8_t*>(Platform::MemoryAlloc(payload.size()));
    if(mRequest == nullptr) {
        SendStatusResponse(sink, Status::ResourceExhausted);
        return false;
    }
    memcpy(mRequest, payload.data(), payload.size());
    mRequestLength = payload.size();
    mReportsSent = 0;
    mFiltered = filtered;
    mHasAttributes = hasAttributes;
    mHasEvents = hasEvents;
    mEventStatusesSent = false;
    // Events are read from the request's minimum event number.
    mEventCursor = RequestedEventMin(payload, kReadLayout);
    mFabricFiltered = IsFabricFiltered(payload, kReadLayout);
    mKind = ReportKind::Read;
    mState = State::ReportChunks;
    // The first chunk goes out at once, and each later chunk waits for the peer's Success.
    return SendReportChunk(context, sink);
}

bool Interaction::StartSubscription(ByteSpan payload, const RequestContext& context, MessageSink& sink) {
    bool hasAttributes = false;
    bool hasEvents = false;
    bool keep = false;
    uint16_t floor = 0;
    uint16_t ceiling = 0;
    ClusterMask filtered = 0;
    CHIP_ERROR err = CheckReportRequest(payload, kSubscribeLayout, hasAttributes, hasEvents, filtered);
    // Tag 0 is whether to keep existing subscriptions, tag 1 the minimum interval and tag 2 the
    // maximum interval. Both intervals must be present.
    if(err == CHIP_NO_ERROR) err = GetFlag(payload, 0, keep);
    if(err == CHIP_NO_ERROR) err = GetRequired(payload, 1, floor);
    if(err == CHIP_NO_ERROR) err = GetRequired(payload, 2, ceiling);
    // A request asking for nothing, or with a floor above its ceiling (for example 30 and 10), is
    // refused before any subscription is made.
    if(err != CHIP_NO_ERROR || (!hasAttributes && !hasEvents) || floor > ceiling) {
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    }
    Subscription* subscription = sink.NewSubscription(keep);
    if(subscription == nullptr || !subscription->KeepRequest(payload)) {
        SendStatusResponse(sink, Status::ResourceExhausted);
        return false;
    }
    subscription->minIntervalSeconds = floor;
    subscription->maxIntervalSeconds = GrantedMaxInterval(floor, ceiling);
    subscription->fabricFiltered = IsFabricFiltered(payload, kSubscribeLayout);
    subscription->eventCursor = RequestedEventMin(payload, kSubscribeLayout);
    // The priming report carries everything; what changes meanwhile follows it.
    subscription->dirty.Clear();
    subscription->reporting.Clear();
    // Version filters apply only to this priming report, because StartReport clears mFiltered.
    mFiltered = filtered;
    mHasAttributes = hasAttributes;
    mHasEvents = hasEvents;
    mEventStatusesSent = false;
    mSubscription = subscription;
    mKind = ReportKind::Priming;
    mState = State::ReportChunks;
    return SendReportChunk(context, sink);
}

bool Interaction::StartReport(Subscription& subscription, const RequestContext& context, MessageSink& sink) {
    // Clears the earlier interaction first, which also resets mReportsSent, so each change report
    // starts at its first item.
    Close();
    TLV::TLVReader paths;
    bool hasPaths = false;
    // Attributes are reported only when something is marked as changed and the subscription asked
    // for attribute paths.
    mHasAttributes = !subscription.reporting.Empty() &&
                     FindField(subscription.Request(), kSubscribeLayout.attributes, paths, hasPaths) == CHIP_NO_ERROR &&
                     hasPaths;
    TLV::TLVReader events;
    if(FindField(subscription.Request(), kSubscribeLayout.events, events, mHasEvents) != CHIP_NO_ERROR) mHasEvents = false;
    mEventStatusesSent = true; // the priming report answered them
    // Change reports ignore data-version filters, so a changed cluster is reported whatever
    // version the client holds.
    mFiltered = 0;
    mSubscription = &subscription;
    mKind = ReportKind::Change;
    mState = State::ReportChunks;
    return SendReportChunk(context, sink);
}

bool Interaction::FinishReport(MessageSink& sink) {
    Subscription* subscription = mSubscription;
    const bool priming = mKind == ReportKind::Priming;
    Close();
    if(subscription == nullptr) return false;
    // The SubscribeResponse goes out only after the priming report is fully acknowledged. If
    // sending it fails, the sink is never told the report was acknowledged.
    if(priming && SendSubscribeResponse(sink, *subscription) != CHIP_NO_ERROR) return false;
    // The sink hears of the acknowledgement for priming and change reports alike. Returning false
    // ends the exchange.
    sink.OnReportAcknowledged(*subscription);
    return false;
}

bool Interaction::SendReportChunk(const RequestContext& context, MessageSink& sink) {
    // The answer buffer is as large as the session's largest payload.
    AnswerBuffer buffer(context.maxPayload);
    TLV::TLVWriter w;
    w.Init(buffer.data(), buffer.size());
    TLV::TLVType message;
    TLV::TLVType reports;
    const bool subscribed = mKind != ReportKind::Read;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message);
    if(err == CHIP_NO_ERROR && subscribed) err = w.Put(TLV::ContextTag(0), mSubscription->id);
    if(err == CHIP_NO_ERROR && mHasAttributes) err = w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Array, reports);
    // Trailer space is held back while items go in, so the closing elements always fit. It is
    // released just before they are written.
    if(err == CHIP_NO_ERROR) err = w.ReserveBuffer(kReportTrailer);
    size_t index = 0;
    size_t written = 0;
    bool more = false;
    std::optional<ConcreteAttributePath> failed;
    const ReportRequestLayout layout = subscribed ? kSubscribeLayout : kReadLayout;
    if(err == CHIP_NO_ERROR && mHasAttributes) {
        err = ForEachReportItem(ReportRequest(), layout, context, mFiltered, [&](const ReportItem& item) {
            // A change report carries only what changed.
            if(mKind == ReportKind::Change && !mSubscription->reporting.Contains(item.path)) return true;
            // Items sent in earlier chunks are skipped by count. With 10 items of which 4 fit the
            // first chunk, mReportsSent becomes 4 and the next call starts at the fifth item.
            // Change items not in `reporting` are skipped before counting and never use up an
            // index.
            if(index++ < mReportsSent) return true;
            const TLV::TLVWriter before = w;
            CHIP_ERROR e = EncodeReport(w, item, context,
                ReadScope{context.subject, mSubscription ? mSubscription->fabricFiltered : mFabricFiltered});
            // An item that does not fit even as the first item of a chunk never will. It is
            // replaced by a ResourceExhausted status so the report can go on.
            if(e == CHIP_ERROR_BUFFER_TOO_SMALL && written == 0) {
                // Too big for any chunk: the attribute is reported as such.
                w = before;
                TLV::TLVType r;
                e = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, r);
                if(e == CHIP_NO_ERROR)
                    e = EncodeAttributeStatus(w, TLV::ContextTag(0), item.path.mEndpointId, item.path.mClusterId,
                        item.path.mAttributeId, Status::ResourceExhausted);
                if(e == CHIP_NO_ERROR) e = w.EndContainer(r);
            }
            // A later item that does not fit ends this chunk, and the next chunk starts with that
            // item.
            if(e == CHIP_ERROR_BUFFER_TOO_SMALL) {
                w = before;
                more = true;
                return false;
            }
            // Any other error stops the walk and fails the whole report. The path is kept for the
            // log.
            if(e != CHIP_NO_ERROR) {
                err = e;
                failed = item.path;
                return false;
            }
            written++;
            return true;
        });
    }
    if(err == CHIP_NO_ERROR) err = w.UnreserveBuffer(kReportTrailer);
    if(err == CHIP_NO_ERROR && mHasAttributes) err = w.EndContainer(reports);
    // Events follow the attributes, once they are all out.
    if(err == CHIP_NO_ERROR && mHasEvents && !more) {
        // Measured to tell whether any event data or status went into this chunk.
        const size_t before = w.GetLengthWritten();
        // The attribute list is already closed, so one byte less is held back.
        err = w.ReserveBuffer(kReportTrailer - 1);
        if(err == CHIP_NO_ERROR)
            err = EncodeEventReports(w, ReportRequest(), layout, context, !mEventStatusesSent, written == 0,
                subscribed ? mSubscription->eventCursor : mEventCursor, more);
        if(err == CHIP_NO_ERROR) err = w.UnreserveBuffer(kReportTrailer - 1);
        // Event statuses go out only once: with the first chunk into which anything event-wise was
        // written.
        mEventStatusesSent = mEventStatusesSent || w.GetLengthWritten() != before;
    }
    // A read's last chunk wants no answer; every chunk of a subscription's does.
    if(err == CHIP_NO_ERROR && (more || !subscribed)) err = w.PutBoolean(TLV::ContextTag(more ? 3 : 4), true);
    if(err == CHIP_NO_ERROR) err = PutRevision(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(message);
    if(err != CHIP_NO_ERROR) {
        // The peer learns only ResourceExhausted; the log says why.
        if(failed) {
            ChipLogError(DataManagement, "No report: 0x%lx at %u/0x%lx/0x%lx", static_cast<unsigned long>(err),
                static_cast<unsigned>(failed->mEndpointId), static_cast<unsigned long>(failed->mClusterId),
                static_cast<unsigned long>(failed->mAttributeId));
        } else {
            ChipLogError(DataManagement, "No report: 0x%lx (an answer of %u bytes)", static_cast<unsigned long>(err),
                static_cast<unsigned>(buffer.size()));
        }
        Close();
        SendStatusResponse(sink, Status::ResourceExhausted);
        return false;
    }
    // Only items actually written are counted, so a chunk cut short resumes at the first missing
    // item.
    mReportsSent += written;
    // A read's final chunk ends the interaction, and so does a failed send.
    if(SendAnswer(sink, MsgType::ReportData, buffer, w, more || subscribed) != CHIP_NO_ERROR || (!more && !subscribed)) {
        Close();
        return false;
    }
    // When this was the last chunk, the next Success finishes the report instead of asking for
    // another chunk.
    mLastChunkSent = !more;
    return true;
}

bool Interaction::HandleWrite(ByteSpan payload, bool timed, const RequestContext& context, MessageSink& sink) {
    TLV::TLVReader requests;
    bool found = false;
    bool moreChunks = false;
    // Every path must be exact before anything is written.
    CHIP_ERROR err = FindField(payload, 2, requests, found);
    // A write with no request list is InvalidAction.
    if(err == CHIP_NO_ERROR && !found) err = CHIP_ERROR_INVALID_ARGUMENT;
    // Tag 3 says more write chunks follow. This answer then expects the next chunk.
    if(err == CHIP_NO_ERROR) err = GetFlag(payload, 3, moreChunks);
    struct DataIB {
        RequestPath path;
        std::optional<DataVersion> version;
        std::optional<TLV::TLVReader> data;
    };
    auto decode = [](TLV::TLVReader r, DataIB& ib) -> CHIP_ERROR {
        bool hasPath = false;
        const CHIP_ERROR e = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            if(tag == 0) return f.Get(ib.version.emplace());
            if(tag == 1) {
                hasPath = true;
                return DecodeAttributePath(f, ib.path);
            }
            if(tag == 2) ib.data = f;
            return CHIP_NO_ERROR;
        });
        if(e != CHIP_NO_ERROR) return e;
        // A DataIB needs a concrete path and data. The version is optional.
        return hasPath && ib.path.IsConcrete() && ib.data ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
    };
    // The first pass only validates. Nothing is written unless every DataIB is good, so one bad
    // entry refuses the whole message with InvalidAction.
    if(err == CHIP_NO_ERROR) err = ForEachElement(requests, [&](TLV::TLVReader& r) {
        DataIB ib;
        return decode(r, ib);
    });
    if(err != CHIP_NO_ERROR) {
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    }
    AnswerBuffer buffer(context.maxPayload);
    TLV::TLVWriter w;
    w.Init(buffer.data(), buffer.size());
    TLV::TLVType message;
    TLV::TLVType responses;
    err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Array, responses);
    if(err == CHIP_NO_ERROR) err = ForEachElement(requests, [&](TLV::TLVReader& r) {
        DataIB ib;
        // The first pass already validated this entry, so the result is not checked again.
        decode(r, ib);
        const ConcreteAttributePath path(*ib.path.endpoint, *ib.path.cluster, *ib.path.item);
        Status status = PathStatus(path, context, kWriteAttribute);
        const EmberAfAttributeMetadata* m = emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
        // An attribute marked for timed writes is refused outside a timed interaction.
        if(status == Status::Success && m != nullptr && (m->mask & ATTRIBUTE_MASK_MUST_USE_TIMED_WRITE) && !timed)
            status = Status::NeedsTimedInteraction;
        // A DataVersion in the request must equal the cluster's current version. If earlier
        // entries of this message moved the version from 5 to 6, a later entry carrying 5 gets
        // DataVersionMismatch.
        if(status == Status::Success && ib.version && *ib.version != GetDataVersion(path.mEndpointId, path.mClusterId))
            status = Status::DataVersionMismatch;
        if(status == Status::Success) status = WriteServed(path, *ib.data, context.subject, ib.path.listAppend);
        // Every entry gets its own status, in request order.
        return EncodeAttributeStatus(w, TLV::AnonymousTag(), path.mEndpointId, path.mClusterId, path.mAttributeId, status);
    });
    if(err == CHIP_NO_ERROR) err = w.EndContainer(responses);
    if(err == CHIP_NO_ERROR) err = PutRevision(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(message);
    if(err != CHIP_NO_ERROR) {
        SendStatusResponse(sink, Status::ResourceExhausted);
        return false;
    }
    // A last chunk ends the interaction. Otherwise the interaction waits in WriteChunks for the
    // next chunk.
    if(SendAnswer(sink, MsgType::WriteResponse, buffer, w, moreChunks) != CHIP_NO_ERROR || !moreChunks) return false;
    mState = State::WriteChunks;
    return true;
}

bool Interaction::HandleInvoke(ByteSpan payload, bool timed, const RequestContext& context, MessageSink& sink) {
    TLV::TLVReader requests;
    bool found = false;
    CHIP_ERROR err = FindField(payload, 2, requests, found);
    size_t count = 0;
    RequestPath path;
    std::optional<uint16_t> ref;
    TLV::TLVReader fields;
    fields.Init(kEmptyStructure, sizeof(kEmptyStructure));
    fields.Next();
    if(err == CHIP_NO_ERROR && !found) err = CHIP_ERROR_INVALID_ARGUMENT;
    if(err == CHIP_NO_ERROR) err = ForEachElement(requests, [&](TLV::TLVReader r) -> CHIP_ERROR {
        // Elements past the first are only counted, not decoded.
        if(++count > kMaxPathsPerInvoke) return CHIP_NO_ERROR;
        bool hasPath = false;
        const CHIP_ERROR e = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
            if(tag == 0) {
                hasPath = true;
                return DecodeCommandPath(f, path);
            }
            if(tag == 1) fields = f;
            if(tag == 2) return f.Get(ref.emplace());
            return CHIP_NO_ERROR;
        });
        if(e != CHIP_NO_ERROR) return e;
        return hasPath && path.IsConcrete() ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_ARGUMENT;
    });
    // Exactly one concrete command path is taken. None or more gives InvalidAction.
    if(err != CHIP_NO_ERROR || count == 0 || count > kMaxPathsPerInvoke) {
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    }
    const ConcreteCommandPath command(*path.endpoint, *path.cluster, *path.item);
    AnswerBuffer buffer(context.maxPayload);
    TLV::TLVWriter w;
    w.Init(buffer.data(), buffer.size());
    TLV::TLVType message;
    TLV::TLVType responses;
    err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message);
    // The response's tag 0 flag is always written false.
    if(err == CHIP_NO_ERROR) err = w.PutBoolean(TLV::ContextTag(0), false);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(1), TLV::kTLVType_Array, responses);
    // Room for what closes the message, whatever the handler writes.
    if(err == CHIP_NO_ERROR) err = w.ReserveBuffer(kInvokeTrailer);
    if(err == CHIP_NO_ERROR) {
        InvokeHandler handler(w, ref, context);
        InvokeOne(command, fields, timed, context, handler);
        // An encoding failure inside the handler becomes ResourceExhausted below.
        err = handler.Error();
    }
    if(err == CHIP_NO_ERROR) err = w.UnreserveBuffer(kInvokeTrailer);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(responses);
    if(err == CHIP_NO_ERROR) err = PutRevision(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(message);
    if(err != CHIP_NO_ERROR) {
        SendStatusResponse(sink, Status::ResourceExhausted);
        return false;
    }
    // The send's result is not checked. The exchange ends either way, since an invoke response
    // expects no answer.
    SendAnswer(sink, MsgType::InvokeCommandResponse, buffer, w, false);
    return false;
}

bool Interaction::HandleTimedRequest(ByteSpan payload, const RequestContext& context, MessageSink& sink) {
    TLV::TLVReader field;
    bool found = false;
    uint16_t timeoutMs = 0;
    // Tag 0 carries the timeout in milliseconds as 16 bits, so at most 65535 ms.
    if(FindField(payload, 0, field, found) != CHIP_NO_ERROR || !found || field.Get(timeoutMs) != CHIP_NO_ERROR) {
        SendStatusResponse(sink, Status::InvalidAction);
        return false;
    }
    // With now at 10000 ms and a 500 ms timeout, the deadline is 10500 ms.
    mTimedDeadline = context.now + System::Clock::Milliseconds64(timeoutMs);
    if(SendStatusResponse(sink, Status::Success, true) != CHIP_NO_ERROR) return false;
    // Only after Success has gone out does the next message count as the timed action.
    mState = State::TimedAction;
    return true;
}

} // namespace chip::app::im
