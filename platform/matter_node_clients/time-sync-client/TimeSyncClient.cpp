// Time Synchronization's client side. A round reads UTCTime and Granularity
// of the TrustedTimeSource over a CASE session (one the source holds with
// the node, or one the node opens as initiator); when that gives no time, it
// asks the DefaultNTP server by SNTP; when that gives none either, it emits
// TimeFailure. A time taken is corrected by half the round trip, and the
// Granularity says how far off it may be: no better than the source's, no
// better than milliseconds (the clock's step), and by the half round trip
// (the error it leaves): milliseconds within 50 ms, seconds within 5 s,
// minutes beyond.
#include <app-common/zap-generated/ids.h>
#include <app/clients/TimeSyncClient.h>

#include "TimeSourceReport.h"

#include <app/clients/ClientExchange.h>
#include <app/im/Messages.h>

#include <app/EventLogging.h>
#include <app/InteractionModelEngine.h>
#include <app/clients/OtaRequestorSessions.h>
#include <credentials/FabricTable.h>
#include <inet/SntpClient.h>
#include <lib/support/CodeUtils.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ExchangeContext.h>
#include <protocols/interaction_model/MessageTypes.h>
#include <system/SystemClock.h>
#include <system/SystemLayer.h>

#include <algorithm>
#include <string>

namespace chip::app::im {

namespace {

using Protocols::InteractionModel::MsgType;

constexpr ClusterId kTimeSynchronization = kTimeSourceCluster;
constexpr EventId kTimeFailure = Clusters::TimeSynchronization::Events::TimeFailure::Id;
constexpr uint64_t kMatterEpochUnixUS = 946684800000000ull;

// GranularityEnum.
constexpr uint8_t kNoTimeGranularity = 0, kMinutesGranularity = 1, kSecondsGranularity = 2, kMillisecondsGranularity = 3;
// How far off a time of each granularity may be, in µs.
constexpr uint64_t kSecondsErrorUs = 5'000'000;
constexpr uint64_t kMillisecondsErrorUs = 50'000;

// The node has just started: its network settles first.
constexpr System::Clock::Timeout kStartDelay{5000};
constexpr System::Clock::Timeout kReadTimeout{15000};
// Two attributes fit one report: a source that keeps sending more is not waited for.
constexpr uint8_t kMaxReportChunks = 4;
// The SNTP client asks three times in this long (after 0, 10 and 25 s).
constexpr System::Clock::Timeout kNtpWait{30000};
// The node's one CASE initiator may be opening a session for another.
constexpr System::Clock::Timeout kBusyRetry{2000};
constexpr uint8_t kBusyRetries = 10;

constexpr uint32_t kResyncS = 3600;
constexpr uint32_t kFirstRetryS = 60;
constexpr uint32_t kMaxRetryS = 3600;
uint32_t gResyncS = kResyncS;
uint32_t gFirstRetryS = kFirstRetryS;
uint32_t gMaxRetryS = kMaxRetryS;

OtaSessionOpener gOpener;

uint64_t NowMs() {
    return System::SystemClock().GetMonotonicMilliseconds64().count();
}

uint8_t GranularityFor(uint64_t errorUs) {
    if(errorUs <= kMillisecondsErrorUs) return kMillisecondsGranularity;
    if(errorUs <= kSecondsErrorUs) return kSecondsGranularity;
    return kMinutesGranularity;
}

// A time that cannot be right: before 2000, or before the last known good
// time the fabric table keeps (a lower bound of the time).
bool BeforeLastKnownGood(uint64_t unixUs) {
    if(unixUs < kMatterEpochUnixUS) return true;
    System::Clock::Seconds32 known(0);
    FabricTable* fabrics = InteractionModelEngine::GetInstance()->GetFabricTable();
    return fabrics != nullptr && fabrics->GetLastKnownGoodChipEpochTime(known) == CHIP_NO_ERROR &&
           (unixUs - kMatterEpochUnixUS) / 1'000'000 < known.count();
}

enum class Step : uint8_t { Idle, Trusted, Ntp };

// A held NTP server delays the next round only where no trusted source
// would be asked in it.
uint32_t HeldWait(uint32_t s) {
    return TrustedTimeSourceSetting() ? 0 : s;
}

class Client final : public Messaging::ExchangeDelegate {
public:
    bool mStarted = false;

    void Plan(System::Clock::Timeout after) {
        DeviceLayer::SystemLayer().CancelTimer(&OnRoundTimer, this);
        DeviceLayer::SystemLayer().StartTimer(after, &OnRoundTimer, this);
    }

    // Whatever runs is let go (`drop`: as End's); no timer stays.
    void Stop(bool drop) {
        End(drop);
        DeviceLayer::SystemLayer().CancelTimer(&OnRoundTimer, this);
        mRetryS = 0;
    }

    // What a Kiss-of-Death told goes with the stack.
    void Forget() {
        mHeldServer.clear();
        mHeldUntilMs = 0;
    }

    void AfterSettingsChanged() {
        Stop(false);
        Plan(System::Clock::Timeout(0));
    }

    CHIP_ERROR OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header, ByteSpan payload) override;
    void OnResponseTimeout(Messaging::ExchangeContext* ec) override {
        if(ec == mExchange) TrustedFailed("it did not answer");
    }
    void OnExchangeClosing(Messaging::ExchangeContext* ec) override {
        if(ec == mExchange) mExchange = nullptr;
    }

private:
    static void OnRoundTimer(System::Layer*, void* self) { static_cast<Client*>(self)->Begin(); }
    static void OnBusyTimer(System::Layer*, void* self) { static_cast<Client*>(self)->TryTrusted(); }
    static void OnNtpWait(System::Layer*, void* self) {
        auto& c = *static_cast<Client*>(self);
        Inet::SntpTime time;
        if(Inet::SntpTakeAnswer(time)) return c.NtpAnswered(time);
        c.RoundFailed("the NTP server did not answer");
    }
    static void OnNtpAnswer(const Inet::SntpTime& time, void* self) {
        auto& c = *static_cast<Client*>(self);
        DeviceLayer::SystemLayer().CancelTimer(&OnNtpWait, self);
        c.NtpAnswered(time);
    }

    // A round from the trusted source on, or nothing while no source is set.
    void Begin() {
        End();
        mBusyTries = 0;
        if(TrustedTimeSourceSetting()) return TryTrusted();
        if(!DefaultNtpSetting().empty()) return TryNtp();
    }

    // The round's exchange, SNTP and timers let go; `drop`: at once, the
    // stack going (its exchange aborted, lwIP not reached).
    void End(bool drop = false) {
        mRound++;
        LetGoOfExchange(mExchange, drop);
        if(mStep == Step::Ntp) {
            if(drop) {
                Inet::SntpAbandon();
            } else {
                Inet::SntpStop();
            }
        }
        DeviceLayer::SystemLayer().CancelTimer(&OnNtpWait, this);
        DeviceLayer::SystemLayer().CancelTimer(&OnBusyTimer, this);
        mStep = Step::Idle;
    }

    void TryTrusted();
    void SendRead(const SessionHandle& session);
    void TrustedFailed(const char* why);
    void TryNtp();
    void NtpAnswered(const Inet::SntpTime& time);
    void Succeeded(uint64_t unixUs, uint8_t granularity, uint8_t source);
    void RoundFailed(const char* why, uint32_t atLeastS = 0);

    Step mStep = Step::Idle;
    uint32_t mRound = 0; // a later round or an end makes a session being opened stale
    uint32_t mRetryS = 0; // the wait after the last failed round; 0 after a success
    uint8_t mBusyTries = 0;
    // A server's Kiss-of-Death holds it until then (monotonic ms; for good
    // when it denied access), whatever rounds come before.
    std::string mHeldServer;
    uint64_t mHeldUntilMs = 0;
    TimeSyncPeer mPeer;
    TimeSourceReport mSource; // what the read's chunks told so far
    uint8_t mChunks = 0;
    Messaging::ExchangeContext* mExchange = nullptr;
    uint64_t mSentMs = 0;
};

Client gClient;

void Client::TryTrusted() {
    const std::optional<TimeSyncPeer> peer = TrustedTimeSourceSetting();
    if(!peer) return TrustedFailed("none is set");
    mStep = Step::Trusted;
    mPeer = *peer;
    Messaging::ExchangeManager* exchanges = InteractionModelEngine::GetInstance()->GetExchangeManager();
    if(exchanges == nullptr || exchanges->GetSessionManager() == nullptr) return TrustedFailed("the node has no messaging");
    if(const std::optional<SessionHandle> session = exchanges->GetSessionManager()->FindCaseSessionForPeer(mPeer.fabric, mPeer.node))
        return SendRead(*session);
    if(!gOpener) return TrustedFailed("it holds no session with the node");
    const uint32_t round = mRound;
    const CHIP_ERROR err = gOpener(mPeer.fabric, mPeer.node, [this, round](std::optional<SessionHandle> session) {
        if(round != mRound || mStep != Step::Trusted) return;
        if(!session) return TrustedFailed("no session to it could be opened");
        SendRead(*session);
    });
    if(err == CHIP_ERROR_BUSY && mBusyTries++ < kBusyRetries) {
        DeviceLayer::SystemLayer().StartTimer(kBusyRetry, &OnBusyTimer, this);
        return;
    }
    if(err != CHIP_NO_ERROR) TrustedFailed("no session to it could be opened");
}

void Client::SendRead(const SessionHandle& session) {
    Messaging::ExchangeManager* exchanges = InteractionModelEngine::GetInstance()->GetExchangeManager();
    mExchange = exchanges != nullptr ? exchanges->NewContext(session, this) : nullptr;
    if(mExchange == nullptr) return TrustedFailed("no exchange to it could be opened");
    mSource = TimeSourceReport{};
    mChunks = 0;
    uint8_t buffer[96];
    TLV::TLVWriter w;
    w.Init(buffer, sizeof buffer);
    TLV::TLVType message, paths;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, message);
    if(err == CHIP_NO_ERROR) err = w.StartContainer(TLV::ContextTag(0), TLV::kTLVType_Array, paths);
    for(AttributeId attribute : {kTimeSourceUtcTime, kTimeSourceGranularity}) {
        if(err == CHIP_NO_ERROR) err = EncodeAttributePath(w, TLV::AnonymousTag(), mPeer.endpoint, kTimeSynchronization, attribute);
    }
    if(err == CHIP_NO_ERROR) err = w.EndContainer(paths);
    if(err == CHIP_NO_ERROR) err = w.PutBoolean(TLV::ContextTag(3), true);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0xFF), Protocols::InteractionModel::kInteractionModelRevision);
    if(err == CHIP_NO_ERROR) err = w.EndContainer(message);
    if(err == CHIP_NO_ERROR) {
        mExchange->SetResponseTimeout(kReadTimeout);
        mSentMs = NowMs();
        err = mExchange->SendMessage(MsgType::ReadRequest, ByteSpan(buffer, w.GetLengthWritten()),
            Messaging::SendMessageFlags::kExpectResponse);
    }
    if(err != CHIP_NO_ERROR) TrustedFailed("the read could not be sent");
}

CHIP_ERROR Client::OnMessageReceived(Messaging::ExchangeContext* ec, const PayloadHeader& header, ByteSpan payload) {
    if(ec != mExchange || mStep != Step::Trusted) return CHIP_NO_ERROR;
    TimeSourceReport& source = mSource;
    if(!header.HasMessageType(MsgType::ReportData) || ParseTimeSourceReport(payload, mPeer, source) != CHIP_NO_ERROR) {
        TrustedFailed("its answer is not a report");
        return CHIP_NO_ERROR;
    }
    if(source.more && ++mChunks >= kMaxReportChunks) {
        TrustedFailed("its report does not end");
        return CHIP_NO_ERROR;
    }
    if(source.more || !source.suppress) {
        // Each chunk is acknowledged; the next one comes on the exchange.
        uint8_t status[8];
        TLV::TLVWriter w;
        w.Init(status, sizeof status);
        TLV::TLVType outer;
        CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), uint8_t{0});
        if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
        if(err == CHIP_NO_ERROR)
            err = mExchange->SendMessage(MsgType::StatusResponse, ByteSpan(status, w.GetLengthWritten()),
                source.more ? Messaging::SendFlags(Messaging::SendMessageFlags::kExpectResponse) : Messaging::SendFlags());
        if(err != CHIP_NO_ERROR) {
            TrustedFailed("its report could not be acknowledged");
            return CHIP_NO_ERROR;
        }
        if(source.more) return CHIP_NO_ERROR;
    }
    const uint64_t roundTripMs = NowMs() - mSentMs;
    if(!source.utc || !source.granularity || *source.granularity == kNoTimeGranularity) {
        TrustedFailed("it holds no time");
        return CHIP_NO_ERROR;
    }
    const uint64_t halfTripUs = roundTripMs * 500;
    // Checked before the sum, which cannot wrap then.
    if(!FitsChipEpochSeconds(*source.utc) || !FitsChipEpochSeconds(*source.utc + halfTripUs)) {
        TrustedFailed("its time is past what the node can keep");
        return CHIP_NO_ERROR;
    }
    const uint64_t unixUs = *source.utc + halfTripUs + kMatterEpochUnixUS;
    if(BeforeLastKnownGood(unixUs)) {
        TrustedFailed("its time is before the node's last known good time");
        return CHIP_NO_ERROR;
    }
    const uint8_t granularity = std::min({GranularityFor(halfTripUs), *source.granularity, kMillisecondsGranularity});
    Succeeded(unixUs, granularity, kTimeSourceNodeTimeCluster);
    return CHIP_NO_ERROR;
}

void Client::TrustedFailed(const char* why) {
    ChipLogProgress(Zcl, "Time: no time from the trusted source 0x%llx on fabric %u: %s",
        static_cast<unsigned long long>(mPeer.node), static_cast<unsigned>(mPeer.fabric), why);
    End();
    if(!DefaultNtpSetting().empty()) return TryNtp();
    RoundFailed("the trusted source gave no time and no NTP server is set");
}

void Client::TryNtp() {
    const std::string server(DefaultNtpSetting());
    if(server == mHeldServer && NowMs() < mHeldUntilMs) {
        if(mHeldUntilMs == UINT64_MAX) return RoundFailed("the NTP server denied the node access");
        const auto leftS = static_cast<uint32_t>((mHeldUntilMs - NowMs() + 999) / 1000);
        return RoundFailed("the NTP server asked not to be asked yet", HeldWait(leftS));
    }
    mStep = Step::Ntp;
    if(Inet::SntpStart(server.c_str(), &OnNtpAnswer, this) != CHIP_NO_ERROR) {
        mStep = Step::Idle;
        return RoundFailed("the NTP server is not an address the node can reach");
    }
    DeviceLayer::SystemLayer().StartTimer(kNtpWait, &OnNtpWait, this);
}

void Client::NtpAnswered(const Inet::SntpTime& time) {
    if(mStep != Step::Ntp) return;
    mStep = Step::Idle; // the client has stopped itself
    // A Kiss-of-Death: that server is not asked again for the time it tells,
    // or at all when it denies access (until the stack starts again).
    if(time.kissCode[0] != '\0') {
        const std::string code(time.kissCode);
        mHeldServer = DefaultNtpSetting();
        mHeldUntilMs = code == "DENY" || code == "RSTR" ? UINT64_MAX : NowMs() + uint64_t{time.kissWaitS} * 1000;
        return RoundFailed(("the NTP server refused to answer: " + code).c_str(), HeldWait(time.kissWaitS));
    }
    const uint64_t halfTripUs = uint64_t{time.roundTripMs} * 500;
    const uint64_t sinceUs = (NowMs() - time.receivedMs) * 1000;
    const uint64_t unixUs = time.unixUs + halfTripUs + sinceUs;
    if(BeforeLastKnownGood(unixUs)) return RoundFailed("the NTP server's time is before the node's last known good time");
    Succeeded(unixUs, GranularityFor(halfTripUs), kTimeSourceNonMatterSntp);
}

void Client::Succeeded(uint64_t unixUs, uint8_t granularity, uint8_t source) {
    End();
    if(!SetClockTime(unixUs - kMatterEpochUnixUS, granularity, source)) return RoundFailed("the clock refused the time");
    // Only the trusted source's time, read over CASE, is good enough for the
    // certificates' checks: an SNTP answer is not authenticated, and would
    // let whoever forged one refuse every certificate until a restart.
    FabricTable* fabrics = InteractionModelEngine::GetInstance()->GetFabricTable();
    if(source == kTimeSourceNodeTimeCluster && fabrics != nullptr)
        (void)fabrics->SetCurrentChipEpochTime(
            System::Clock::Seconds32(static_cast<uint32_t>((unixUs - kMatterEpochUnixUS) / 1'000'000)));
    if(source == kTimeSourceNodeTimeCluster) {
        ChipLogProgress(Zcl, "Time synchronised from node 0x%llx on fabric %u (granularity %u)",
            static_cast<unsigned long long>(mPeer.node), static_cast<unsigned>(mPeer.fabric), static_cast<unsigned>(granularity));
    } else {
        const std::string server(DefaultNtpSetting());
        ChipLogProgress(Zcl, "Time synchronised from the NTP server %s (granularity %u)", server.c_str(),
            static_cast<unsigned>(granularity));
    }
    mRetryS = 0;
    Plan(System::Clock::Timeout(uint64_t{gResyncS} * 1000));
}

void Client::RoundFailed(const char* why, uint32_t atLeastS) {
    End();
    EmitEvent(EventOptions{0, kTimeSynchronization, kTimeFailure, PriorityLevel::Info}, "TimeFailure",
        [](TLV::TLVWriter&) { return CHIP_NO_ERROR; });
    mRetryS = std::max(mRetryS == 0 ? gFirstRetryS : std::min(mRetryS * 2, gMaxRetryS), atLeastS);
    ChipLogError(Zcl, "Time not synchronised: %s; trying again in %u s", why, static_cast<unsigned>(mRetryS));
    Plan(System::Clock::Timeout(uint64_t{mRetryS} * 1000));
}

} // namespace

void StartTimeSync() {
    gClient.Stop(false);
    gClient.mStarted = true;
    if(TrustedTimeSourceSetting() || !DefaultNtpSetting().empty()) gClient.Plan(kStartDelay);
}

void StopTimeSync() {
    gClient.mStarted = false;
    gClient.Stop(true);
    gClient.Forget();
    gOpener = nullptr;
    // A test's periods end with the stack.
    gResyncS = kResyncS;
    gFirstRetryS = kFirstRetryS;
    gMaxRetryS = kMaxRetryS;
}

void TimeSyncSettingsChanged() {
    if(gClient.mStarted) gClient.AfterSettingsChanged();
}

void SetTimeSyncPeriods(uint32_t resyncS, uint32_t firstRetryS, uint32_t maxRetryS) {
    if(resyncS != 0) gResyncS = resyncS;
    if(firstRetryS != 0) gFirstRetryS = firstRetryS;
    if(maxRetryS != 0) gMaxRetryS = maxRetryS;
}

} // namespace chip::app::im

namespace chip::app {

void SetTimeSyncSessionOpener(OtaSessionOpener opener) {
    im::gOpener = std::move(opener);
}

} // namespace chip::app
