// OTA Software Update Requestor (0x002A): AnnounceOTAProvider checked, then
// the image query to the announced provider, the download of an offered
// image into the staging region, its check, and the apply request.
#include <app-common/zap-generated/ids.h>
#include <app/clients/ClientExchange.h>
#include <app/clients/OtaRequestor.h>
#include <app/im/Messages.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>
#include <credentials/FabricTable.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>

#include <access/SubjectDescriptor.h>
#include <app/CommandHandler.h>
#include <app/EventLogging.h>
#include <app/InteractionModelEngine.h>
#include <app/clients/OtaRequestorSessions.h>
#include <app/im/Engine.h>
#include <app/reporting/reporting.h>
#include <crypto/chip_crypto.h>
#include <messaging/ExchangeContext.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConfigurationManager.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <protocols/secure_channel/Constants.h>
#include <protocols/secure_channel/StatusReport.h>
#include <system/SystemLayer.h>

#include <staging_flash.h>

#include <algorithm>
#include <array>
#include <functional>
#include <cstdio>
#include <cstring>
#include <optional>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::Status;
using TLV::ContextTag;

// Every attribute report and event of the requestor names this endpoint; the provider's own
// endpoint comes from the announcement or the default provider instead.
constexpr EndpointId kRootEndpoint = 0;
constexpr ClusterId kRequestor = Clusters::OtaSoftwareUpdateRequestor::Id;
constexpr ClusterId kProvider = Clusters::OtaSoftwareUpdateProvider::Id;
constexpr AttributeId kUpdateStateId = Clusters::OtaSoftwareUpdateRequestor::Attributes::UpdateState::Id;
constexpr AttributeId kUpdateStateProgressId = Clusters::OtaSoftwareUpdateRequestor::Attributes::UpdateStateProgress::Id;
constexpr CommandId kQueryImage = Clusters::OtaSoftwareUpdateProvider::Commands::QueryImage::Id;
constexpr CommandId kQueryImageResponse = Clusters::OtaSoftwareUpdateProvider::Commands::QueryImageResponse::Id;
constexpr CommandId kApplyUpdateRequest = Clusters::OtaSoftwareUpdateProvider::Commands::ApplyUpdateRequest::Id;
constexpr CommandId kApplyUpdateResponse = Clusters::OtaSoftwareUpdateProvider::Commands::ApplyUpdateResponse::Id;

constexpr uint8_t kUrgentUpdateAvailable = 2; // the last announcement reason
// A longer MetadataForNode makes OtaAnnounce answer ConstraintError; the metadata is otherwise not
// kept.
constexpr size_t kMaxMetadataForNode = 512;
// An announced or stored provider endpoint equal to this is refused by OtaAnnounce and
// ValidProvider.
constexpr uint16_t kInvalidEndpoint = 0xFFFF;
constexpr AttributeId kDefaultOtaProvidersId = Clusters::OtaSoftwareUpdateRequestor::Attributes::DefaultOTAProviders::Id;

// QueryImageResponse's Status and ApplyUpdateResponse's Action.
constexpr uint8_t kUpdateAvailable = 0, kBusy = 1, kNotAvailable = 2;
// ApplyUpdateResponse Action values: OnApplyResponse treats anything above kDiscontinue as
// malformed.
constexpr uint8_t kProceed = 0, kAwaitNextAction = 1, kDiscontinue = 2;
// The one transfer protocol listed in QueryImage's protocols-supported array.
constexpr uint8_t kBdxSynchronous = 0;

// BDX: receiver-driven, version 0.
constexpr uint8_t kBdxReceiveInit = 0x04, kBdxReceiveAccept = 0x05, kBdxBlockQuery = 0x10, kBdxBlock = 0x11,
                  kBdxBlockEof = 0x12, kBdxBlockAckEof = 0x14;
// The transfer-control byte: the high nibble carries this drive flag and the low nibble the
// version, which must be 0 in both directions.
constexpr uint8_t kBdxReceiverDrive = 0x20;
// Range-control bits of ReceiveAccept: a definite length follows the block size, in 8 bytes when
// kBdxRangeWide is set and in 4 otherwise.
constexpr uint8_t kBdxRangeDefiniteLength = 0x01, kBdxRangeWide = 0x10;
// Proposed in ReceiveInit as the largest block; a ReceiveAccept with a larger or zero block size
// is refused as kBadMessageContents.
constexpr uint16_t kBdxMaxBlock = 1024;

// What a failed transfer's StatusReport tells the provider.
enum class BdxStatus : uint16_t {
    kOk = 0x0000,
    kLengthTooLarge = 0x0012,
    kLengthMismatch = 0x0014,
    kBadMessageContents = 0x0016,
    kBadBlockCounter = 0x0017,
    kUnexpectedMessage = 0x0018,
    kTransferFailedUnknownError = 0x001F,
    kTransferMethodNotSupported = 0x0050,
    kVersionNotSupported = 0x0053,
};
// Pairs a failure status with the text that Fail logs for it.
struct BdxStatusText {
    BdxStatus status;
    const char* why;
};
constexpr BdxStatusText kBdxStatusTexts[] = {
    {BdxStatus::kLengthTooLarge, "the image is larger than the staging area"},
    {BdxStatus::kLengthMismatch, "the image is not as long as the provider said"},
    {BdxStatus::kBadMessageContents, "a malformed transfer message"},
    {BdxStatus::kBadBlockCounter, "a block out of order"},
    {BdxStatus::kUnexpectedMessage, "a transfer message out of turn"},
    {BdxStatus::kTransferFailedUnknownError, "the image could not be staged or does not verify"},
    {BdxStatus::kTransferMethodNotSupported, "the provider would drive the transfer"},
    {BdxStatus::kVersionNotSupported, "the provider's transfer version is unknown"},
};
// Linear lookup in kBdxStatusTexts; kOk or any status not listed falls back to the generic text.
const char* WhyTransferFailed(BdxStatus status) {
    for(const BdxStatusText& t : kBdxStatusTexts) {
        if(t.status == status) return t.why;
    }
    return "the transfer went wrong";
}

// The image file: identifier, total size, header size, header TLV, payload.
constexpr uint32_t kImageFileIdentifier = 0x1BEEF11E;
// 4-byte file identifier, 8-byte total size and 4-byte header size, all little-endian: 16 bytes
// before the header TLV.
constexpr size_t kImagePrefix = 4 + 8 + 4;
constexpr uint8_t kDigestSha256 = 1;

// Set by SendInvoke on each QueryImage and ApplyUpdateRequest exchange; a lapse reaches
// OnResponseTimeout and ends the round.
constexpr System::Clock::Timeout kQueryTimeout{30000};
// Busy and AwaitNextAction are tried again a few times, never sooner than this.
constexpr uint32_t kMinRetryDelayS = 120;
constexpr uint8_t kMaxRetries = 3;
// A provider's DelayedActionTime is waited, but never longer than this.
constexpr uint32_t kMaxProviderDelayS = 24 * 3600;

// A downloaded image goes into the flash's staging area, as large as it is.
constexpr size_t kStagingCapacity = staging_flash::kSize;
// The image header is read back whole to be checked.
constexpr size_t kMaxImageHeader = 1024;

// Which message the provider's exchange is waiting for; OnMessageReceived picks its parser by it,
// and None drops anything that still arrives.
enum class Phase : uint8_t { None, Query, Receive, Apply };

// Set through SetOtaSessionOpener and cleared on shutdown; while empty, Open fails whenever no
// CASE session to the provider exists.
app::OtaSessionOpener g_opener;
// What the requestor's timer starts.
enum class Next : uint8_t { Query, Download, Apply };

// Where the current round sends its commands: the fabric selects the CASE session, the endpoint
// goes into every command path. Reason is 0 for default-provider queries.
struct AnnouncedProvider {
    FabricIndex fabric = kUndefinedFabricIndex;
    uint64_t nodeId = 0;
    uint16_t endpoint = 0;
    uint8_t reason = 0;
};

// What QueryImageResponse offered: the version is checked against the staged header, the token
// goes back in ApplyUpdateRequest, and the designator (the URI after the provider prefix) names
// the file in ReceiveInit.
struct OfferedImage {
    uint32_t version = 0;
    std::array<uint8_t, 32> token{};
    size_t tokenLength = 0;
    std::array<char, 256> designator{};
    size_t designatorLength = 0;
};

// The single update state machine (g_requestor): Query, optional delay, Download, Apply, back to
// Idle, each step driven by its timer, an opened session or the provider's answer on mExchange.
class Requestor final : public Messaging::ExchangeDelegate {
public:
    // Read as UpdateState; every change goes through SetState so it is reported and emits
    // StateTransition.
    UpdateState mState = UpdateState::kIdle;
    // Null except while Downloading; read as UpdateStateProgress.
    std::optional<uint8_t> mProgress;
    // Replaced by each announcement and read by every later step, so a round already running
    // reaches the newly announced provider from its next Open on.
    std::optional<AnnouncedProvider> mProvider;

    // Only an idle requestor starts a query, at once; otherwise the running round keeps its state
    // and only the provider and retry count change.
    void Announced(const AnnouncedProvider& provider) {
        mProvider = provider;
        mRetries = 0;
        if(mState == UpdateState::kIdle) Schedule(System::Clock::Timeout(0), Next::Query);
    }

    void Reset() {
        // Bumping the attempt makes a session-opener callback still in flight return without
        // running its step.
        mAttempt++;
        DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
        // Drops the exchange without flushing, as the shutdown path of Release.
        Release(true);
        mProvider.reset();
        mState = UpdateState::kIdle;
        mProgress.reset();
        mRetries = 0;
        mReceived = 0;
    }

    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header, ByteSpan payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override;
    // Forgets the exchange the stack closes so SendBdxStatus, SendInvoke and OnBdx never use a
    // freed context.
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override {
        if(ec == mExchange) mExchange = nullptr;
    }

private:
    // One timer per requestor: cancelling first makes a new schedule replace a pending one, and
    // mNext holds the step because the timer callback only gets `this`.
    void Schedule(System::Clock::Timeout after, Next next) {
        mNext = next;
        DeviceLayer::SystemLayer().CancelTimer(HandleTimer, this);
        DeviceLayer::SystemLayer().StartTimer(after, HandleTimer, this);
    }
    static void HandleTimer(System::Layer*, void* self) {
        auto& r = *static_cast<Requestor*>(self);
        r.Run(r.mNext);
    }
    void Run(Next step) {
        switch(step) {
        case Next::Query: return Query();
        case Next::Download: return StartReceive();
        case Next::Apply: return SendApply();
        }
    }
    // Progress is recomputed first, so it is reported even when the state itself is unchanged; a
    // repeated state emits no event.
    void SetState(UpdateState next, ChangeReason reason) {
        const std::optional<uint8_t> progress =
            next == UpdateState::kDownloading ? std::optional<uint8_t>(Percent()) : std::nullopt;
        if(progress != mProgress) {
            mProgress = progress;
            MatterReportingAttributeChangeCallback(kRootEndpoint, kRequestor, kUpdateStateProgressId);
        }
        if(next == mState) return;
        const UpdateState previous = mState;
        mState = next;
        MatterReportingAttributeChangeCallback(kRootEndpoint, kRequestor, kUpdateStateId);
        // StateTransition carries the offered version as target only in these three states and
        // null elsewhere.
        const bool targeted = next == UpdateState::kDownloading || next == UpdateState::kApplying ||
                              next == UpdateState::kDelayedOnApply;
        OtaEmitStateTransition(previous, next, reason, targeted ? std::optional<uint32_t>(mImage.version) : std::nullopt);
    }
    uint8_t Percent() const {
        // Integer percentage of the announced length: 512 of 2048 bytes gives 25. Without a known
        // length it is 0.
        return mLength ? static_cast<uint8_t>(mReceived * 100 / *mLength) : 0;
    }
    // Lets go of the provider's exchange: closed with its acknowledgements
    // flushed, or dropped at once on shutdown.
    void Release(bool drop = false) {
        LetGoOfExchange(mExchange, drop);
        // Messages that still arrive on the released exchange no longer match mExchange and are
        // ignored.
        mPhase = Phase::None;
    }
    // Back to Idle, the provider's exchange let go; a transfer that fails
    // on our side first tells the provider why, while its session lasts.
    void Fail(ChangeReason reason, const char* why, BdxStatus report = BdxStatus::kOk) {
        mAttempt++; // a session still being opened for it is not waited for
        if(reason == ChangeReason::kSuccess) {
            // kSuccess is used for ordinary ends such as no update available or a discontinued
            // update, so they are logged as progress.
            ChipLogProgress(Zcl, "Software update: %s", why);
        } else {
            ChipLogError(Zcl, "Software update stopped: %s", why);
        }
        // DownloadError is emitted only when the failure interrupts a download; its percentage is
        // null when the provider sent no length.
        if(mState == UpdateState::kDownloading) {
            OtaEmitDownloadError(mImage.version, mReceived, mLength ? std::optional<uint8_t>(Percent()) : std::nullopt);
        }
        // Only during a transfer, before Release, while the exchange still exists; the provider
        // hears nothing for IM-phase failures.
        if(report != BdxStatus::kOk && mPhase == Phase::Receive) SendBdxStatus(report);
        Release();
        // Clears the count so a later Percent or DownloadError starts from zero.
        mReceived = 0;
        SetState(UpdateState::kIdle, reason);
    }
    // Retries a Busy provider or a delayed apply, a few times.
    void Delay(UpdateState delayed, uint32_t seconds) {
        // The fourth Busy or AwaitNextAction in a row ends the round; mRetries is reset by each
        // announcement, each accepted offer and each verified download.
        if(++mRetries > kMaxRetries) {
            Fail(ChangeReason::kTimeOut, "the provider kept delaying");
            return;
        }
        Release();
        SetState(delayed, ChangeReason::kDelayByProvider);
        // The provider's delay is clamped to 120 s..24 h: 30 s waits 120 s, 0 waits 120 s, 100000
        // s waits 86400 s. DelayedOnApply retries the apply, DelayedOnQuery the query.
        Schedule(System::Clock::Timeout(static_cast<uint64_t>(std::clamp(seconds, kMinRetryDelayS, kMaxProviderDelayS)) * 1000),
            delayed == UpdateState::kDelayedOnApply ? Next::Apply : Next::Query);
    }
    void SendBdxStatus(BdxStatus status) {
        // Nothing to send on when the exchange is already gone.
        if(mExchange == nullptr) return;
        const Protocols::SecureChannel::StatusReport report(Protocols::SecureChannel::GeneralStatusCode::kFailure,
            Protocols::BDX::Id, static_cast<uint16_t>(status));
        uint8_t buffer[Protocols::SecureChannel::StatusReport::kFixedLength];
        size_t written = 0;
        // An encoding failure skips the report; Fail goes on releasing the exchange.
        if(report.Encode(MutableByteSpan(buffer), written) != CHIP_NO_ERROR) return;
        // Nothing more is expected on the exchange: the provider may be gone.
        const CHIP_ERROR err = mExchange->SendMessage(Protocols::SecureChannel::Id,
            static_cast<uint8_t>(Protocols::SecureChannel::MsgType::StatusReport), ByteSpan(buffer, written));
        if(err != CHIP_NO_ERROR)
            ChipLogDetail(Zcl, "Transfer status not sent: %lx", static_cast<unsigned long>(err));
    }

    bool Open(Next step);
    CHIP_ERROR SendInvoke(CommandId command, const std::function<CHIP_ERROR(TLV::TLVWriter&)>& fields);
    void Query();
    void StartReceive();
    void SendApply();
    void OnQueryResponse(TLV::TLVReader& fields);
    void OnApplyResponse(TLV::TLVReader& fields);
    BdxStatus OnBdx(uint8_t type, ByteSpan payload);
    bool Stage(ByteSpan data);
    bool VerifyStaged() const;

    // Reset to None by every Release, set by the step that sends on a new exchange.
    Phase mPhase = Phase::None;
    Messaging::ExchangeContext* mExchange = nullptr;
    OfferedImage mImage;
    // Set only by a ReceiveAccept with a definite length; without it the transfer ends on BlockEOF
    // alone.
    std::optional<uint64_t> mLength;
    // Bytes staged so far, which is also the staging-area offset of the next block.
    uint64_t mReceived = 0;
    // The block counter the next Block or BlockEOF must carry; BlockQuery asks for it.
    uint32_t mNextBlock = 0;
    uint16_t mBlockSize = 0; // as the provider accepted; 0: not yet
    uint8_t mRetries = 0;
    Next mNext = Next::Query;
    uint32_t mAttempt = 0; // of opening a session; a later one or an end makes it stale
    // Always a multiple of the page size, the first offset whose page is not yet erased for this
    // transfer.
    size_t mErased = 0; // of the staging area, from its start
};

Requestor g_requestor;

// An exchange on a CASE session to the provider, on the fabric it was
// announced on: the one it holds, or one the node opens, after which
// `step` runs again. False when `step` cannot go on now: a session is being
// opened, or there is none and the update has failed.
bool Requestor::Open(Next step) {
    // Fails the round and returns false, so each failing branch reads as one return.
    const auto none = [this] {
        Fail(ChangeReason::kFailure, "no secure session to the provider");
        return false;
    };
    Messaging::ExchangeManager* exchanges = InteractionModelEngine::GetInstance()->GetExchangeManager();
    // Without an exchange manager or session manager no session can be found or opened.
    if(exchanges == nullptr || exchanges->GetSessionManager() == nullptr) return none();
    const std::optional<SessionHandle> session =
        exchanges->GetSessionManager()->FindCaseSessionForPeer(mProvider->fabric, mProvider->nodeId);
    if(session) {
        mExchange = exchanges->NewContext(*session, this);
        // NewContext returning null fails the round; otherwise the caller sends on mExchange at
        // once.
        return mExchange != nullptr || none();
    }
    if(!g_opener) return none();
    // This attempt's number: Fail, Reset and a later Open all bump mAttempt, which turns this
    // callback into a no-op.
    const uint32_t attempt = ++mAttempt;
    const CHIP_ERROR err = g_opener(mProvider->fabric, mProvider->nodeId, [this, attempt, step](std::optional<SessionHandle> s) {
        if(attempt != mAttempt) return;
        if(!s) return Fail(ChangeReason::kFailure, "no secure session to the provider could be opened");
        ChipLogProgress(Zcl, "Software update: a session to the provider is open");
        // Runs the same step again; this time FindCaseSessionForPeer is expected to find the new
        // session.
        Run(step);
    });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(Zcl, "Software update: no session to the provider opened: %lx", static_cast<unsigned long>(err));
        return none();
    }
    // A session is being opened: the caller stops here and its step runs again from the callback.
    return false;
}

CHIP_ERROR Requestor::SendInvoke(CommandId command, const std::function<CHIP_ERROR(TLV::TLVWriter&)>& fields) {
    // The whole InvokeRequest, including the caller's fields, must fit here; an overflow reaches
    // the caller as an error and fails the round.
    uint8_t buffer[700];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLV::TLVType message, requests, request, path, data;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message);
    // SuppressResponse and TimedRequest, both false: the provider must answer and no timed
    // interaction precedes.
    if(err == CHIP_NO_ERROR) err = w.PutBoolean(ContextTag(0), false);
    if(err == CHIP_NO_ERROR) err = w.PutBoolean(ContextTag(1), false);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(ContextTag(2), TLV::kTLVType_Array, requests);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, request);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(ContextTag(0), TLV::kTLVType_List, path);
    // The command path: the provider's endpoint, the provider cluster and the command.
    if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(0), mProvider->endpoint);
    if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(1), kProvider);
    if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(2), command);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(path);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(ContextTag(1), TLV::kTLVType_Structure, data);
    if(err == CHIP_NO_ERROR) err = fields(w);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(data);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(request);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(requests);
    // InteractionModelRevision closes the message at tag 0xFF.
    if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(0xFF), Protocols::InteractionModel::kInteractionModelRevision);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(message);
    if(err != CHIP_NO_ERROR) return err;
    // Each invoke waits at most kQueryTimeout for its response before OnResponseTimeout fails the
    // round.
    mExchange->SetResponseTimeout(kQueryTimeout);
    return mExchange->SendMessage(Protocols::InteractionModel::MsgType::InvokeCommandRequest,
        ByteSpan(buffer, w.GetLengthWritten()), Messaging::SendMessageFlags::kExpectResponse);
}

void Requestor::Query() {
    // A round without a provider (after Reset) does nothing, including a timer or opener callback
    // arriving late.
    if(!mProvider) return;
    // Querying is shown while a session is being opened; when Open re-runs Query this call leaves
    // the state unchanged.
    SetState(UpdateState::kQuerying, ChangeReason::kSuccess);
    if(!Open(Next::Query)) return;
    uint16_t vendor = 0, product = 0;
    uint32_t version = 0;
    DeviceLayer::DeviceInstanceInfoProvider* info = DeviceLayer::GetDeviceInstanceInfoProvider();
    // Vendor, product and current version fill QueryImage's first three fields; any of them
    // unreadable ends the round.
    if(info == nullptr || info->GetVendorId(vendor) != CHIP_NO_ERROR || info->GetProductId(product) != CHIP_NO_ERROR ||
        DeviceLayer::ConfigurationMgr().GetSoftwareVersion(version) != CHIP_NO_ERROR) {
        Fail(ChangeReason::kFailure, "the node's identity is unknown");
        return;
    }
    // Set before sending so the response is parsed as QueryImageResponse.
    mPhase = Phase::Query;
    const CHIP_ERROR err = SendInvoke(kQueryImage, [&](TLV::TLVWriter& w) {
        TLV::TLVType protocols;
        CHIP_ERROR e = w.Put(ContextTag(0), vendor);
        if(e == CHIP_NO_ERROR) e = w.Put(ContextTag(1), product);
        if(e == CHIP_NO_ERROR) e = w.Put(ContextTag(2), version);
        if(e == CHIP_NO_ERROR) e = w.StartContainer(ContextTag(3), TLV::kTLVType_Array, protocols);
        if(e == CHIP_NO_ERROR) e = w.Put(TLV::AnonymousTag(), kBdxSynchronous);
        if(e == CHIP_NO_ERROR) e = w.EndContainer(protocols);
        // The node never asks for user consent.
        if(e == CHIP_NO_ERROR) e = w.PutBoolean(ContextTag(6), false); // RequestorCanConsent
        return e;
    });
    if(err != CHIP_NO_ERROR) Fail(ChangeReason::kFailure, "the query could not be sent");
}

// The fields of the one command response on an InvokeResponse, or its status.
CHIP_ERROR FindResponse(ByteSpan payload, CommandId expected, TLV::TLVReader& fields, Status& status) {
    // Reads only the first entry of InvokeResponses (tag 1); a CommandDataIB (tag 0) must name the
    // expected command and yields its fields, while a CommandStatusIB yields its status.
    TLV::TLVReader r;
    r.Init(payload);
    TLV::TLVType message, responses, response, ib, path;
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    ReturnErrorOnFailure(r.EnterContainer(message));
    // Other top-level fields, such as SuppressResponse, are skipped.
    while(r.Next() == CHIP_NO_ERROR) {
        if(r.GetTag() != ContextTag(1) || r.GetType() != TLV::kTLVType_Array) continue;
        ReturnErrorOnFailure(r.EnterContainer(responses));
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
        ReturnErrorOnFailure(r.EnterContainer(response));
        ReturnErrorOnFailure(r.Next());
        const bool isCommand = r.GetTag() == ContextTag(0);
        if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_INVALID_ARGUMENT;
        ReturnErrorOnFailure(r.EnterContainer(ib));
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_List, ContextTag(0)));
        ReturnErrorOnFailure(r.EnterContainer(path));
        ClusterId cluster = 0;
        CommandId command = 0;
        while(r.Next() == CHIP_NO_ERROR) {
            if(r.GetTag() == ContextTag(1)) ReturnErrorOnFailure(r.Get(cluster));
            if(r.GetTag() == ContextTag(2)) ReturnErrorOnFailure(r.Get(command));
        }
        ReturnErrorOnFailure(r.ExitContainer(path));
        // A response naming another cluster is refused whether it carries data or a status.
        if(cluster != kProvider) return CHIP_ERROR_INVALID_ARGUMENT;
        ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, ContextTag(1)));
        if(isCommand) {
            if(command != expected) return CHIP_ERROR_INVALID_ARGUMENT;
            // The reader stops on the fields structure, not inside it; OnQueryResponse and
            // OnApplyResponse enter it themselves.
            fields = r;
            status = Status::Success;
            return CHIP_NO_ERROR;
        }
        TLV::TLVType statusIb;
        ReturnErrorOnFailure(r.EnterContainer(statusIb));
        uint8_t code = static_cast<uint8_t>(Status::Failure);
        if(r.Next(ContextTag(0)) == CHIP_NO_ERROR) ReturnErrorOnFailure(r.Get(code));
        // A status of 0 (Success) becomes Failure: a status-only answer never counts as the
        // expected response command.
        status = code == 0 ? Status::Failure : static_cast<Status>(code);
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_INVALID_ARGUMENT;
}

// QueryImageResponse: Status (tag 0), DelayedActionTime (1), ImageURI (2), SoftwareVersion (3) and
// UpdateToken (5); other tags are skipped, and a field that fails to decode marks the whole
// response bad.
void Requestor::OnQueryResponse(TLV::TLVReader& fields) {
    TLV::TLVType outer;
    std::optional<uint8_t> status;
    uint32_t delay = 0;
    std::optional<CharSpan> uri;
    std::optional<uint32_t> version;
    std::optional<ByteSpan> token;
    bool bad = fields.EnterContainer(outer) != CHIP_NO_ERROR;
    while(!bad && fields.Next() == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(fields.GetTag())) continue;
        switch(TLV::TagNumFromTag(fields.GetTag())) {
        case 0: bad = fields.Get(status.emplace()) != CHIP_NO_ERROR; break;
        case 1: bad = fields.Get(delay) != CHIP_NO_ERROR; break;
        case 2: bad = fields.Get(uri.emplace()) != CHIP_NO_ERROR; break;
        case 3: bad = fields.Get(version.emplace()) != CHIP_NO_ERROR; break;
        case 5: bad = fields.Get(token.emplace()) != CHIP_NO_ERROR; break;
        default: break;
        }
    }
    if(bad || !status) return Fail(ChangeReason::kFailure, "a malformed QueryImageResponse");
    // Busy waits the provider's DelayedActionTime (clamped in Delay) and queries again.
    if(*status == kBusy) return Delay(UpdateState::kDelayedOnQuery, delay);
    if(*status == kNotAvailable) return Fail(ChangeReason::kSuccess, "no update available");
    // Any status other than the three known ends the round as a failure.
    if(*status != kUpdateAvailable) return Fail(ChangeReason::kFailure, "the provider cannot serve the download");
    uint32_t current = 0;
    // The offer needs a URI, a version newer than the running one and a token of 8 to 32 bytes;
    // the token must fit mImage.token for the copy below.
    if(!uri || !version || !token || token->size() < 8 || token->size() > mImage.token.size() ||
        DeviceLayer::ConfigurationMgr().GetSoftwareVersion(current) != CHIP_NO_ERROR || *version <= current)
        return Fail(ChangeReason::kFailure, "an offer without a newer version, an image or a token");
    // "bdx://" the provider's node id in 16 hex digits "/" the file designator.
    char prefix[6 + 16 + 1 + 1];
    snprintf(prefix, sizeof prefix, "bdx://%016llX/", static_cast<unsigned long long>(mProvider->nodeId));
    const size_t prefixLength = strlen(prefix);
    // A URI of 32 characters on that prefix leaves a 9-character designator; a URI no longer than
    // the prefix leaves 0 and is refused.
    const size_t designator = uri->size() > prefixLength ? uri->size() - prefixLength : 0;
    // The prefix compares without case, so lower-case hex in the node id is accepted; the
    // designator must fit the 256-byte buffer that ReceiveInit sends.
    if(designator == 0 || designator > mImage.designator.size() || strncasecmp(uri->data(), prefix, prefixLength) != 0)
        return Fail(ChangeReason::kFailure, "an image URI not on this provider");
    mImage.version = *version;
    mImage.tokenLength = token->size();
    memcpy(mImage.token.data(), token->data(), token->size());
    mImage.designatorLength = designator;
    memcpy(mImage.designator.data(), uri->data() + prefixLength, designator);
    mRetries = 0;
    // No delay: the download starts on a fresh exchange at once; StartReceive releases the query
    // exchange first.
    if(delay == 0) return StartReceive();
    // The provider asks for the download to wait.
    const uint32_t wait = std::min(delay, kMaxProviderDelayS);
    ChipLogProgress(Zcl, "Software version %u offered; the download starts in %u s", static_cast<unsigned>(*version),
        static_cast<unsigned>(wait));
    Release();
    SetState(UpdateState::kDelayedOnQuery, ChangeReason::kDelayByProvider);
    Schedule(System::Clock::Timeout(static_cast<uint64_t>(wait) * 1000), Next::Download);
}

void Requestor::StartReceive() {
    // Also covers a timer-driven start after DelayedOnQuery; every transfer counter starts at
    // zero.
    Release();
    mReceived = 0;
    mLength.reset();
    mNextBlock = 0;
    mBlockSize = 0;
    mErased = 0;
    // Downloading with progress 0 is reported before any session exists.
    SetState(UpdateState::kDownloading, ChangeReason::kSuccess);
    if(!Open(Next::Download)) return;
    mPhase = Phase::Receive;
    // Two control bytes, two for the block size, two for the designator length and up to 256
    // designator bytes.
    uint8_t init[2 + 2 + 2 + 256];
    size_t n = 0;
    init[n++] = kBdxReceiverDrive; // version 0
    // Range control 0: no offset and no definite length proposed.
    init[n++] = 0;                 // the whole file from its start
    // Block size and designator length go out little-endian.
    init[n++] = static_cast<uint8_t>(kBdxMaxBlock);
    init[n++] = static_cast<uint8_t>(kBdxMaxBlock >> 8);
    init[n++] = static_cast<uint8_t>(mImage.designatorLength);
    init[n++] = static_cast<uint8_t>(mImage.designatorLength >> 8);
    memcpy(init + n, mImage.designator.data(), mImage.designatorLength);
    n += mImage.designatorLength;
    // The transfer's own timeout applies between each sent message and the provider's answer.
    mExchange->SetResponseTimeout(kOtaBdxTimeout);
    if(mExchange->SendMessage(Protocols::BDX::Id, kBdxReceiveInit, ByteSpan(init, n),
           Messaging::SendMessageFlags::kExpectResponse) != CHIP_NO_ERROR)
        Fail(ChangeReason::kFailure, "the transfer could not start");
}

// Little-endian value of the first `bytes` bytes (up to 4): {0x34, 0x12} read as 2 bytes gives
// 0x1234.
uint32_t ReadLe(const uint8_t* p, size_t bytes) {
    uint32_t v = 0;
    for(size_t i = bytes; i-- > 0;) v = v << 8 | p[i];
    return v;
}

// Into the staging area, each page erased before the first byte lands in it.
bool Requestor::Stage(ByteSpan data) {
    // Erases every page the block will touch: with pages of P bytes, staging 100 bytes at offset
    // P-50 erases the page at P and leaves mErased at 2P.
    while(mErased < mReceived + data.size()) {
        if(!staging_flash::erase_page(mErased)) {
            ChipLogError(Zcl, "Staging area: page at %u not erased", static_cast<unsigned>(mErased));
            return false;
        }
        mErased += staging_flash::kPageSize;
    }
    // Programs at mReceived, so blocks land back to back from the area's start.
    if(!staging_flash::program(static_cast<size_t>(mReceived), std::span<const uint8_t>(data.data(), data.size()))) {
        ChipLogError(Zcl, "Staging area: %u bytes at %u not programmed", static_cast<unsigned>(data.size()),
            static_cast<unsigned>(mReceived));
        return false;
    }
    mReceived += data.size();
    // Progress is reported on every change of percentage, also from a value computed without a
    // known length (0).
    const std::optional<uint8_t> progress = Percent();
    if(progress != mProgress) {
        mProgress = progress;
        MatterReportingAttributeChangeCallback(kRootEndpoint, kRequestor, kUpdateStateProgressId);
    }
    return true;
}

// Handles the transfer's BDX messages in order: one ReceiveAccept, then Blocks answered by
// BlockQuery, then BlockEOF, which is verified, acknowledged and followed by the apply request.
// Any other status than kOk makes the caller fail the round with that status.
BdxStatus Requestor::OnBdx(uint8_t type, ByteSpan payload) {
    const uint8_t* p = payload.data();
    if(type == kBdxReceiveAccept) {
        // A second ReceiveAccept after the block size was set is out of turn.
        if(mBlockSize != 0) return BdxStatus::kUnexpectedMessage;
        if(payload.size() < 4) return BdxStatus::kBadMessageContents;
        if((p[0] & 0x0F) != 0) return BdxStatus::kVersionNotSupported;
        if((p[0] & 0xF0) != kBdxReceiverDrive) return BdxStatus::kTransferMethodNotSupported;
        // Bytes 2 and 3 carry the block size the provider accepted; each later block's data must
        // not exceed it.
        const uint16_t block = static_cast<uint16_t>(ReadLe(p + 2, 2));
        if(block == 0 || block > kBdxMaxBlock) return BdxStatus::kBadMessageContents;
        if(p[1] & kBdxRangeDefiniteLength) {
            const size_t width = (p[1] & kBdxRangeWide) ? 8 : 4;
            if(payload.size() < 4 + width) return BdxStatus::kBadMessageContents;
            uint64_t length = 0;
            // Little-endian length of 4 or 8 bytes following the block size.
            for(size_t i = width; i-- > 0;) length = length << 8 | p[4 + i];
            // A length the staging area cannot hold is refused before any page is erased.
            if(length > kStagingCapacity) return BdxStatus::kLengthTooLarge;
            mLength = length;
        }
        mBlockSize = block;
    } else if(type == kBdxBlock || type == kBdxBlockEof) {
        if(mBlockSize == 0) return BdxStatus::kUnexpectedMessage;
        if(payload.size() < 4) return BdxStatus::kBadMessageContents;
        // Each block must carry exactly the counter that was asked for, starting at 0.
        if(ReadLe(p, 4) != mNextBlock) return BdxStatus::kBadBlockCounter;
        const ByteSpan data(payload.data() + 4, payload.size() - 4);
        if(data.size() > mBlockSize) return BdxStatus::kBadMessageContents;
        // mReceived never exceeds the capacity, so the subtraction cannot wrap.
        if(data.size() > kStagingCapacity - mReceived) return BdxStatus::kLengthTooLarge;
        // A block that runs past the announced length is refused before it is staged.
        if(mLength && mReceived + data.size() > *mLength) return BdxStatus::kLengthMismatch;
        if(!Stage(data)) return BdxStatus::kTransferFailedUnknownError;
        if(type == kBdxBlockEof) {
            // An early EOF against a definite length is a mismatch; without a length, whatever
            // arrived is taken as the file.
            if(mLength && mReceived != *mLength) return BdxStatus::kLengthMismatch;
            // Checked before the acknowledgement: a bad image is refused, not taken.
            if(!VerifyStaged()) return BdxStatus::kTransferFailedUnknownError;
            uint8_t ack[4];
            // BlockAckEOF echoes the EOF block's counter.
            memcpy(ack, p, 4);
            if(mExchange->SendMessage(Protocols::BDX::Id, kBdxBlockAckEof, ByteSpan(ack, 4)) != CHIP_NO_ERROR)
                return BdxStatus::kTransferFailedUnknownError;
            // The transfer exchange is let go before the apply request opens its own.
            Release();
            ChipLogProgress(Zcl, "Software version %u downloaded and verified (%u bytes)",
                static_cast<unsigned>(mImage.version), static_cast<unsigned>(mReceived));
            mRetries = 0;
            SendApply();
            return BdxStatus::kOk;
        }
        // Only ordinary blocks advance the counter; the BlockQuery below asks for the next one.
        mNextBlock++;
    } else {
        return BdxStatus::kUnexpectedMessage;
    }
    uint8_t query[4];
    // The counter goes out little-endian in 4 bytes.
    for(size_t i = 0; i < 4; i++) query[i] = static_cast<uint8_t>(mNextBlock >> (8 * i));
    return mExchange->SendMessage(Protocols::BDX::Id, kBdxBlockQuery, ByteSpan(query, 4),
               Messaging::SendMessageFlags::kExpectResponse) == CHIP_NO_ERROR
               ? BdxStatus::kOk
               : BdxStatus::kTransferFailedUnknownError;
}

// The staged file's header names this product at the offered version, and
// its payload has the header's SHA-256 digest; all as read back from the
// staging area.
bool Requestor::VerifyStaged() const {
    uint8_t f[kImagePrefix];
    // Fewer than 16 bytes or a wrong identifier fails before anything else is read.
    if(mReceived < kImagePrefix || !staging_flash::read(0, f) || ReadLe(f, 4) != kImageFileIdentifier) return false;
    uint64_t total = 0;
    for(size_t i = 8; i-- > 0;) total = total << 8 | f[4 + i];
    const uint32_t headerSize = ReadLe(f + 12, 4);
    // The total size must equal the bytes received, and the header must fit both the file and the
    // 1024-byte buffer.
    if(total != mReceived || headerSize > mReceived - kImagePrefix || headerSize > kMaxImageHeader) return false;
    // The header first, then the payload in chunks: one buffer for both.
    uint8_t buffer[kMaxImageHeader];
    // The header is read from offset 16, just after the fixed prefix.
    if(!staging_flash::read(kImagePrefix, std::span<uint8_t>(buffer, headerSize))) return false;
    TLV::TLVReader r;
    r.Init(buffer, headerSize);
    TLV::TLVType outer;
    if(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()) != CHIP_NO_ERROR || r.EnterContainer(outer) != CHIP_NO_ERROR)
        return false;
    uint16_t vendor = 0, product = 0, ourVendor = 0, ourProduct = 0;
    uint32_t version = 0;
    uint64_t payloadSize = 0;
    uint8_t digestType = 0;
    ByteSpan digest;
    // Header fields used: vendor (0), product (1), version (2), payload size (4), digest type (8)
    // and digest (9); a field of the wrong type fails the check.
    while(r.Next() == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) continue;
        CHIP_ERROR err = CHIP_NO_ERROR;
        switch(TLV::TagNumFromTag(r.GetTag())) {
        case 0: err = r.Get(vendor); break;
        case 1: err = r.Get(product); break;
        case 2: err = r.Get(version); break;
        case 4: err = r.Get(payloadSize); break;
        case 8: err = r.Get(digestType); break;
        case 9: err = r.Get(digest); break;
        default: break;
        }
        if(err != CHIP_NO_ERROR) return false;
    }
    DeviceLayer::DeviceInstanceInfoProvider* info = DeviceLayer::GetDeviceInstanceInfoProvider();
    if(info == nullptr || info->GetVendorId(ourVendor) != CHIP_NO_ERROR || info->GetProductId(ourProduct) != CHIP_NO_ERROR)
        return false;
    // Example: a 5000-byte file with a 100-byte header must declare a payload of 5000 - 16 - 100 =
    // 4884 bytes.
    if(vendor != ourVendor || product != ourProduct || version != mImage.version ||
        payloadSize != mReceived - kImagePrefix - headerSize || digestType != kDigestSha256 || digest.size() != 32)
        return false;
    uint8_t expected[32];
    // The digest points into the buffer, which the payload reads below overwrite, so it is copied
    // out first.
    memcpy(expected, digest.data(), sizeof expected);
    Crypto::Hash_SHA256_stream sha;
    if(sha.Begin() != CHIP_NO_ERROR) return false;
    // The payload is hashed in chunks of up to 1024 bytes, read back from flash rather than taken
    // from the received blocks.
    for(size_t at = kImagePrefix + headerSize; at < mReceived;) {
        const size_t n = std::min(sizeof buffer, static_cast<size_t>(mReceived - at));
        if(!staging_flash::read(at, std::span<uint8_t>(buffer, n)) || sha.AddData(ByteSpan(buffer, n)) != CHIP_NO_ERROR)
            return false;
        at += n;
    }
    uint8_t computed[32];
    MutableByteSpan out(computed);
    // Any flash, hash or length failure above makes the image unverified.
    return sha.Finish(out) == CHIP_NO_ERROR && memcmp(computed, expected, sizeof computed) == 0;
}

void Requestor::SendApply() {
    // Also reached from the timer after AwaitNextAction, so any previous exchange is let go first.
    Release();
    // DelayedOnApply is the state while the session opens and the request waits for its answer.
    SetState(UpdateState::kDelayedOnApply, ChangeReason::kSuccess);
    if(!Open(Next::Apply)) return;
    mPhase = Phase::Apply;
    const CHIP_ERROR err = SendInvoke(kApplyUpdateRequest, [&](TLV::TLVWriter& w) {
        // ApplyUpdateRequest carries the offer's UpdateToken (tag 0) and NewVersion (tag 1).
        CHIP_ERROR e = w.PutBytes(ContextTag(0), mImage.token.data(), static_cast<uint32_t>(mImage.tokenLength));
        return e == CHIP_NO_ERROR ? w.Put(ContextTag(1), mImage.version) : e;
    });
    if(err != CHIP_NO_ERROR) Fail(ChangeReason::kFailure, "the apply request could not be sent");
}

// ApplyUpdateResponse: Action (tag 0) and DelayedActionTime (tag 1); other tags are ignored.
void Requestor::OnApplyResponse(TLV::TLVReader& fields) {
    TLV::TLVType outer;
    std::optional<uint8_t> action;
    uint32_t delay = 0;
    bool bad = fields.EnterContainer(outer) != CHIP_NO_ERROR;
    while(!bad && fields.Next() == CHIP_NO_ERROR) {
        if(fields.GetTag() == ContextTag(0)) bad = fields.Get(action.emplace()) != CHIP_NO_ERROR;
        if(fields.GetTag() == ContextTag(1)) bad = fields.Get(delay) != CHIP_NO_ERROR;
    }
    if(bad || !action || *action > kDiscontinue) return Fail(ChangeReason::kFailure, "a malformed ApplyUpdateResponse");
    // AwaitNextAction asks again after the clamped delay, up to the retry limit.
    if(*action == kAwaitNextAction) return Delay(UpdateState::kDelayedOnApply, delay);
    if(*action == kDiscontinue) return Fail(ChangeReason::kSuccess, "the provider discontinued the update");
    static_assert(kProceed == 0); // what is left: Proceed
    // Proceed: the exchange is let go and Applying is reported before the round returns to Idle.
    Release();
    SetState(UpdateState::kApplying, ChangeReason::kSuccess);
    // The running program cannot be replaced: the staged image stays unused.
    ChipLogProgress(Zcl, "Would apply software version %u (%u bytes staged) after %u s; the running program stays",
        static_cast<unsigned>(mImage.version), static_cast<unsigned>(mReceived), static_cast<unsigned>(delay));
    // Zeroed so the next round's progress starts fresh.
    mReceived = 0;
    SetState(UpdateState::kIdle, ChangeReason::kSuccess);
}

CHIP_ERROR Requestor::OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header, ByteSpan payload) {
    // Messages on any exchange other than the current one, including a released one, are dropped.
    if(ec != mExchange) return CHIP_NO_ERROR;
    const bool im = header.GetProtocolID() == Protocols::InteractionModel::Id &&
                    header.GetMessageType() == static_cast<uint8_t>(Protocols::InteractionModel::MsgType::InvokeCommandResponse);
    // In the IM phases only an InvokeCommandResponse is accepted; anything else or a malformed one
    // ends the round.
    if(mPhase == Phase::Query || mPhase == Phase::Apply) {
        TLV::TLVReader fields;
        Status status = Status::Failure;
        const CommandId expected = mPhase == Phase::Query ? kQueryImageResponse : kApplyUpdateResponse;
        if(!im || FindResponse(payload, expected, fields, status) != CHIP_NO_ERROR) {
            Fail(ChangeReason::kFailure, "the provider's answer is not a command response");
        } else if(status != Status::Success) {
            Fail(ChangeReason::kFailure, "the provider refused the command");
        } else if(mPhase == Phase::Query) {
            OnQueryResponse(fields);
        } else {
            OnApplyResponse(fields);
        }
        return CHIP_NO_ERROR;
    }
    if(mPhase == Phase::Receive) {
        // A non-BDX message during the transfer ends it; only a message that is not the provider's
        // StatusReport is answered with kUnexpectedMessage.
        if(header.GetProtocolID() != Protocols::BDX::Id) {
            const bool report = header.HasMessageType(Protocols::SecureChannel::MsgType::StatusReport);
            // A provider's own StatusReport ends the transfer without an answer.
            Fail(ChangeReason::kFailure, "the provider ended the transfer",
                report ? BdxStatus::kOk : BdxStatus::kUnexpectedMessage);
        } else if(const BdxStatus status = OnBdx(header.GetMessageType(), payload); status != BdxStatus::kOk) {
            Fail(ChangeReason::kFailure, WhyTransferFailed(status), status);
        }
    }
    return CHIP_NO_ERROR;
}

void Requestor::OnResponseTimeout(Messaging::ExchangeContext* ec) {
    // A timeout on an exchange already let go is ignored.
    if(ec != mExchange) return;
    // The status is reported to the provider only during a transfer; in the IM phases Fail does
    // not send it.
    Fail(ChangeReason::kTimeOut, mPhase == Phase::Receive ? "the transfer timed out" : "the provider did not answer",
        BdxStatus::kTransferFailedUnknownError);
}

// DefaultOTAProviders: at most one ProviderLocation per fabric, each kept
// under "f/<fabric>/otap" as {0: provider node id, 1: endpoint}.
struct DefaultProvider {
    // A slot with kUndefinedFabricIndex is free.
    FabricIndex fabric = kUndefinedFabricIndex;
    uint64_t nodeId = 0;
    uint16_t endpoint = 0;
};
// Storage is null before InitOtaRequestor or when the node keeps no storage; the slots then live
// only in memory.
struct DefaultProviders {
    PersistentStorageDelegate* storage = nullptr;
    std::array<DefaultProvider, FabricTable::kMaxFabrics> slots{};
};
DefaultProviders g_defaults;

struct DefaultProviderKey {
    // Hex fabric index: fabric 10 gives "f/a/otap"; 16 bytes hold the largest index.
    explicit DefaultProviderKey(FabricIndex fabric) { snprintf(text, sizeof text, "f/%x/otap", static_cast<unsigned>(fabric)); }
    char text[16];
};

// Also finds a free slot when asked for kUndefinedFabricIndex.
DefaultProvider* FindDefaultProvider(FabricIndex fabric) {
    for(DefaultProvider& p : g_defaults.slots) {
        if(p.fabric == fabric) return &p;
    }
    return nullptr;
}

// Node id 0, ids above kMaxOperationalNodeId and the invalid endpoint are refused.
bool ValidProvider(uint64_t nodeId, uint16_t endpoint) {
    return nodeId != 0 && nodeId <= kMaxOperationalNodeId && endpoint != kInvalidEndpoint;
}

// One ProviderLocation of a write; the fabric is the writer's, whatever
// the entry says.
Status DecodeProviderLocation(TLV::TLVReader& r, FabricIndex fabric, DefaultProvider& out) {
    // On the wire ProviderNodeID is tag 1 and Endpoint tag 2, unlike the stored tags 0 and 1.
    std::optional<uint64_t> node;
    std::optional<uint16_t> endpoint;
    const CHIP_ERROR err = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        if(tag == 1) return f.Get(node.emplace());
        if(tag == 2) return f.Get(endpoint.emplace());
        return CHIP_NO_ERROR;
    });
    // A missing field or a decode error is InvalidDataType; present but out-of-range values are
    // ConstraintError.
    if(err != CHIP_NO_ERROR || !node || !endpoint) return Status::InvalidDataType;
    if(!ValidProvider(*node, *endpoint)) return Status::ConstraintError;
    out = DefaultProvider{fabric, *node, *endpoint};
    return Status::Success;
}

// The writer's fabric's entry: the whole list (at most one entry of its
// own) or one appended where the fabric has none yet.
Status WriteDefaultProviders(bool append, TLV::TLVReader& r, FabricIndex fabric) {
    // A write without a fabric, such as over PASE, has no entry to change.
    if(fabric == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    DefaultProvider* current = FindDefaultProvider(fabric);
    std::optional<DefaultProvider> next;
    Status status = Status::Success;
    auto decode = [&](TLV::TLVReader& element) -> CHIP_ERROR {
        // After a first error the remaining elements are skipped, and the iteration is never
        // stopped by an error return.
        if(status != Status::Success) return CHIP_NO_ERROR;
        if(next) {
            // A second entry for the writer's fabric is refused.
            status = Status::ConstraintError;
            return CHIP_NO_ERROR;
        }
        status = DecodeProviderLocation(element, fabric, next.emplace());
        return CHIP_NO_ERROR;
    };
    if(append) {
        // An append where the fabric already has an entry is refused; an append decodes the single
        // element it carries.
        if(current != nullptr) return Status::ConstraintError;
        decode(r);
    } else if(ForEachElement(r, decode) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
    }
    if(status != Status::Success) return status;
    const DefaultProviderKey key(fabric);
    PersistentStorageDelegate* storage = g_defaults.storage;
    // An empty list leaves `next` empty, which deletes the fabric's entry below.
    if(next) {
        // The fabric's own slot is overwritten; otherwise a free one is taken.
        DefaultProvider* slot = current != nullptr ? current : FindDefaultProvider(kUndefinedFabricIndex);
        if(slot == nullptr) return Status::ResourceExhausted;
        uint8_t buffer[32];
        TLV::TLVWriter w;
        w.Init(buffer, sizeof buffer);
        TLV::TLVType outer;
        CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(0), next->nodeId);
        if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(1), next->endpoint);
        if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
        if(err != CHIP_NO_ERROR) return Status::Failure;
        // Storage is written before the slot, so a failed save leaves the attribute unchanged.
        if(storage != nullptr &&
            storage->SyncSetKeyValue(key.text, buffer, static_cast<uint16_t>(w.GetLengthWritten())) != CHIP_NO_ERROR)
            return Status::Failure;
        *slot = *next;
    } else if(current != nullptr) {
        // A failed delete is ignored; the in-memory entry is cleared either way.
        if(storage != nullptr) (void)storage->SyncDeleteKeyValue(key.text);
        *current = DefaultProvider{};
    }
    MatterReportingAttributeChangeCallback(kRootEndpoint, kRequestor, kDefaultOtaProvidersId);
    return Status::Success;
}

// An unreadable or invalid stored entry is logged and skipped, never fatal.
std::optional<DefaultProvider> LoadDefaultProvider(PersistentStorageDelegate& storage, FabricIndex fabric) {
    const DefaultProviderKey key(fabric);
    uint8_t buffer[32];
    uint16_t size = sizeof buffer;
    if(storage.SyncGetKeyValue(key.text, buffer, size) != CHIP_NO_ERROR) return std::nullopt;
    TLV::TLVReader r;
    r.Init(buffer, size);
    std::optional<uint64_t> node;
    std::optional<uint16_t> endpoint;
    // Moves onto the stored structure so ForEachField can enter it.
    CHIP_ERROR err = r.Next();
    if(err == CHIP_NO_ERROR) err = ForEachField(r, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        if(tag == 0) return f.Get(node.emplace());
        if(tag == 1) return f.Get(endpoint.emplace());
        return CHIP_NO_ERROR;
    });
    if(err != CHIP_NO_ERROR || !node || !endpoint || !ValidProvider(*node, *endpoint)) {
        ChipLogError(Zcl, "Default software update provider of fabric %u unreadable; ignored", static_cast<unsigned>(fabric));
        return std::nullopt;
    }
    return DefaultProvider{fabric, *node, *endpoint};
}

// The requestor's own queries: every interval, the next default provider in
// turn, while no update runs.
uint32_t g_defaultQueryIntervalS = 24 * 3600;
// Index of the slot to try first on the next tick, so providers take turns.
size_t g_nextDefault = 0;

void HandleDefaultQueryTimer(System::Layer*, void*) {
    // Re-armed before anything else, so every return below keeps the cycle going.
    DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(uint64_t{g_defaultQueryIntervalS} * 1000),
        HandleDefaultQueryTimer, nullptr);
    // A tick during an update is skipped rather than deferred.
    if(g_requestor.mState != UpdateState::kIdle) return;
    const size_t n = g_defaults.slots.size();
    for(size_t i = 0; i < n; i++) {
        // Starting at g_nextDefault: with slot 0 free and slot 1 used, slot 1 is asked and the
        // next tick starts at slot 2 (mod the slot count).
        const DefaultProvider& p = g_defaults.slots[(g_nextDefault + i) % n];
        if(p.fabric == kUndefinedFabricIndex) continue;
        g_nextDefault = (g_nextDefault + i + 1) % n;
        ChipLogProgress(Zcl, "Software update: asking the default provider 0x%llx of fabric %u",
            static_cast<unsigned long long>(p.nodeId), static_cast<unsigned>(p.fabric));
        // Announcement reason 0, as if the provider had announced itself; the round runs through
        // the same Announced path.
        g_requestor.Announced(AnnouncedProvider{p.fabric, p.nodeId, p.endpoint, 0});
        return;
    }
}

void StartDefaultQueries() {
    // Cancels first so a restart never leaves two timers; without storage no queries run.
    DeviceLayer::SystemLayer().CancelTimer(HandleDefaultQueryTimer, nullptr);
    if(g_defaults.storage == nullptr) return;
    DeviceLayer::SystemLayer().StartTimer(System::Clock::Timeout(uint64_t{g_defaultQueryIntervalS} * 1000),
        HandleDefaultQueryTimer, nullptr);
}

CHIP_ERROR EncodeDefaultProviders(TLV::TLVWriter& w, TLV::Tag tag, const ReadScope& scope) {
    // The encoder decides fabric filtering from the read's scope and subject; entries are written
    // as ProviderNodeID tag 1 and Endpoint tag 2.
    AttributeValueEncoder encoder(w, tag, scope.subject, scope.fabricFiltered);
    return encoder.EncodeList([&](TLV::TLVWriter& list) {
        for(const DefaultProvider& p : g_defaults.slots) {
            if(p.fabric == kUndefinedFabricIndex) continue;
            const CHIP_ERROR err = encoder.EncodeFabricScopedEntry(list, p.fabric, [&](TLV::TLVWriter& entry, bool) {
                const CHIP_ERROR e = entry.Put(ContextTag(1), p.nodeId);
                return e == CHIP_NO_ERROR ? entry.Put(ContextTag(2), p.endpoint) : e;
            });
            if(err != CHIP_NO_ERROR) return err;
        }
        return CHIP_NO_ERROR;
    });
}

} // namespace

// The AnnounceOTAProvider command: checked, logged and passed to the requestor; a busy requestor
// only records the new provider.
Status OtaAnnounce(FabricIndex fabric, const Clusters::OtaSoftwareUpdateRequestor::Commands::AnnounceOTAProvider::DecodableType& d) {
    if(fabric == kUndefinedFabricIndex) return Status::UnsupportedAccess;
    // Reasons above UrgentUpdateAvailable, a zero or non-operational node id, the invalid endpoint
    // and metadata over 512 bytes are constraint errors.
    if(d.AnnouncementReason > kUrgentUpdateAvailable || d.ProviderNodeID == 0 || d.ProviderNodeID > kMaxOperationalNodeId ||
        d.Endpoint == kInvalidEndpoint || (d.MetadataForNode.HasValue() && d.MetadataForNode.Value().size() > kMaxMetadataForNode))
        return Status::ConstraintError;
    ChipLogProgress(Zcl, "Provider 0x%llx endpoint %u announced on fabric %u (reason %u)",
        static_cast<unsigned long long>(d.ProviderNodeID), static_cast<unsigned>(d.Endpoint), static_cast<unsigned>(fabric),
        static_cast<unsigned>(d.AnnouncementReason));
    g_requestor.Announced(AnnouncedProvider{fabric, d.ProviderNodeID, d.Endpoint, d.AnnouncementReason});
    return Status::Success;
}

// StateTransition (event 0): previous and new state, reason, and the target version or null.
void OtaEmitStateTransition(UpdateState previous, UpdateState next, ChangeReason reason, std::optional<uint32_t> target) {
    ChipLogProgress(Zcl, "StateTransition %u -> %u reason %u target %ld", static_cast<unsigned>(previous),
        static_cast<unsigned>(next), static_cast<unsigned>(reason), target ? static_cast<long>(*target) : -1L);
    // An error from the writer lambda is left to EmitEvent; the transition itself has already
    // happened.
    EmitEvent(EventOptions{kRootEndpoint, kRequestor, 0, PriorityLevel::Info}, "StateTransition", [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(ContextTag(0), static_cast<uint8_t>(previous));
        if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(1), static_cast<uint8_t>(next));
        if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(2), static_cast<uint8_t>(reason));
        if(err == CHIP_NO_ERROR) err = target ? w.Put(ContextTag(3), *target) : w.PutNull(ContextTag(3));
        return err;
    });
}

// DownloadError (event 2): version, bytes received, percentage or null, and a null PlatformCode.
void OtaEmitDownloadError(uint32_t version, uint64_t bytes, std::optional<uint8_t> percent) {
    // A download of unknown length has no percentage to tell.
    if(percent) {
        ChipLogProgress(Zcl, "DownloadError version %u after %llu bytes (%u%%)", static_cast<unsigned>(version),
            static_cast<unsigned long long>(bytes), static_cast<unsigned>(*percent));
    } else {
        ChipLogProgress(Zcl, "DownloadError version %u after %llu bytes", static_cast<unsigned>(version),
            static_cast<unsigned long long>(bytes));
    }
    EmitEvent(EventOptions{kRootEndpoint, kRequestor, 2, PriorityLevel::Info}, "DownloadError", [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(ContextTag(0), version);
        if(err == CHIP_NO_ERROR) err = w.Put(ContextTag(1), bytes);
        if(err == CHIP_NO_ERROR) err = percent ? w.Put(ContextTag(2), *percent) : w.PutNull(ContextTag(2));
        if(err == CHIP_NO_ERROR) err = w.PutNull(ContextTag(3)); // PlatformCode
        return err;
    });
}

// True when the attribute is one of the three served here, with the encoding result in `err`;
// false leaves the attribute to other handlers.
bool ReadOtaRequestor(AttributeId attribute, TLV::TLVWriter& writer, TLV::Tag tag, const ReadScope& scope, CHIP_ERROR& err) {
    switch(attribute) {
    case kDefaultOtaProvidersId:
        err = EncodeDefaultProviders(writer, tag, scope);
        return true;
    case kUpdateStateId:
        err = writer.Put(tag, static_cast<uint8_t>(g_requestor.mState));
        return true;
    case kUpdateStateProgressId:
        // Null outside Downloading.
        err = g_requestor.mProgress ? writer.Put(tag, *g_requestor.mProgress) : writer.PutNull(tag);
        return true;
    default:
        return false;
    }
}

// Only DefaultOTAProviders is writable here; the writer's fabric index decides which entry is
// changed.
bool WriteOtaRequestor(AttributeId attribute, bool append, TLV::TLVReader& reader, const Access::SubjectDescriptor& writer,
    Status& status) {
    if(attribute != kDefaultOtaProvidersId) return false;
    status = WriteDefaultProviders(append, reader, writer.fabricIndex);
    return true;
}

void InitOtaRequestor(PersistentStorageDelegate* storage, const FabricTable* fabrics) {
    // Clears every slot and the rotation before loading, so a second init starts from storage
    // alone.
    g_defaults = DefaultProviders{};
    g_defaults.storage = storage;
    g_nextDefault = 0;
    // The query timer runs only when storage is given, and is armed before the slots are filled.
    StartDefaultQueries();
    if(storage == nullptr || fabrics == nullptr) return;
    size_t n = 0;
    // Slots are packed in fabric-table order; a fabric whose entry is missing or unreadable takes
    // no slot.
    for(const FabricInfo& fabric : fabrics->Fabrics()) {
        if(n == g_defaults.slots.size()) break;
        if(const std::optional<DefaultProvider> p = LoadDefaultProvider(*storage, fabric.GetFabricIndex())) g_defaults.slots[n++] = *p;
    }
}

void OnOtaRequestorFabricRemoved(FabricIndex fabric) {
    // A round with a provider on the removed fabric is abandoned and the requestor returns to
    // Idle.
    if(g_requestor.mProvider && g_requestor.mProvider->fabric == fabric) g_requestor.Reset();
    DefaultProvider* p = FindDefaultProvider(fabric);
    if(p == nullptr) return;
    const DefaultProviderKey key(fabric);
    // The stored entry and the slot are cleared, and subscribers hear of the change.
    if(g_defaults.storage != nullptr) (void)g_defaults.storage->SyncDeleteKeyValue(key.text);
    *p = DefaultProvider{};
    MatterReportingAttributeChangeCallback(kRootEndpoint, kRequestor, kDefaultOtaProvidersId);
}

UpdateState OtaUpdateState() {
    return g_requestor.mState;
}

// Takes effect at once: the timer restarts with the new period, measured from now.
void OtaSetDefaultQueryInterval(uint32_t seconds) {
    g_defaultQueryIntervalS = seconds;
    StartDefaultQueries();
}

// Stops default queries, abandons any round, and forgets the opener until it is set again.
void OtaRequestorShutdown() {
    DeviceLayer::SystemLayer().CancelTimer(HandleDefaultQueryTimer, nullptr);
    g_requestor.Reset();
    g_opener = nullptr;
}

} // namespace chip::app::im

namespace chip::app {

// Replaces any opener set earlier; an empty one leaves the requestor using only sessions the
// providers already hold.
void SetOtaSessionOpener(OtaSessionOpener opener) {
    im::g_opener = std::move(opener);
}

} // namespace chip::app
