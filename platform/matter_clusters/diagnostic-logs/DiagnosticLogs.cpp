// Diagnostic Logs: RetrieveLogsRequest answered with the log inline; the
// node transfers nothing by BDX, so a log that does not fit a response is
// refused when BDX is asked for.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include "DiagnosticLogsServer.h"

#include <app/clusters/DiagnosticLogs.h>
#include <lib/support/ScopedBuffer.h>
#include <system/SystemClock.h>

namespace chip::app::Clusters::DiagnosticLogs {

namespace {

// Set only by SetLogProvider. While it is null, every request that passes the checks is answered
// kNoLogs.
LogProvider* gProvider = nullptr;

enum class StatusEnum : uint8_t { kSuccess = 0, kExhausted = 1, kNoLogs = 2, kBusy = 3, kDenied = 4 };
enum class TransferProtocolEnum : uint8_t { kResponsePayload = 0, kBdx = 1 };

constexpr CommandId kRetrieveLogsResponse = Clusters::DiagnosticLogs::Commands::RetrieveLogsResponse::Id;
constexpr size_t kMaxFileDesignator = 32;

// Sends one RetrieveLogsResponse with four fields. The status goes in tag 0 and the content in tag
// 1, which is empty by default. The UTC stamp goes in tag 2 only when the node holds a time at or
// after the Matter epoch, and microseconds since boot go in tag 3.
void Respond(CommandHandler* handler, const ConcreteCommandPath& path, StatusEnum status, ByteSpan content = ByteSpan()) {
    const uint64_t sinceBootUs = System::SystemClock().GetMonotonicMicroseconds64().count();
    const std::optional<uint64_t> posixMs = im::PosixTimeMs();
    handler->AddResponse(path, kRetrieveLogsResponse, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
        if(err == CHIP_NO_ERROR) err = w.PutBytes(TLV::ContextTag(1), content.data(), static_cast<uint32_t>(content.size()));
        // UTCTimeStamp on the Matter epoch, when the node holds a time.
        constexpr uint64_t kMatterEpochUnixMs = 946684800000ull;
        // The epoch offset is subtracted from the Unix milliseconds, and the difference is then
        // multiplied by 1000, giving microseconds since the Matter epoch. A time before the epoch
        // leaves tag 2 out.
        if(err == CHIP_NO_ERROR && posixMs && *posixMs >= kMatterEpochUnixMs)
            err = w.Put(TLV::ContextTag(2), (*posixMs - kMatterEpochUnixMs) * 1000);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(3), sinceBootUs);
        return err;
    });
}

} // namespace

void SetLogProvider(LogProvider* provider) {
    gProvider = provider;
}

bool HandleRetrieveLogs(CommandHandler* handler, const ConcreteCommandPath& path,
    const Commands::RetrieveLogsRequest::DecodableType& request) {
    using Protocols::InteractionModel::Status;
    // The checks run in a fixed order: intent and protocol first, then the designator's length,
    // then its presence for BDX. So a request with a bad protocol and no designator reads
    // ConstraintError, not InvalidCommand.
    if(request.Intent > static_cast<uint8_t>(IntentEnum::kCrashLogs) ||
        request.RequestedProtocol > static_cast<uint8_t>(TransferProtocolEnum::kBdx)) {
        handler->AddStatus(path, Status::ConstraintError);
        return true;
    }
    const bool bdx = request.RequestedProtocol == static_cast<uint8_t>(TransferProtocolEnum::kBdx);
    if(request.TransferFileDesignator.HasValue() && request.TransferFileDesignator.Value().size() > kMaxFileDesignator) {
        handler->AddStatus(path, Status::ConstraintError);
        return true;
    }
    if(bdx && !request.TransferFileDesignator.HasValue()) {
        handler->AddStatus(path, Status::InvalidCommand);
        return true;
    }
    // One buffer of kMaxLogContentSize is allocated per request and freed when the handler
    // returns. A failed allocation is answered in the response as kBusy, not as an interaction
    // status.
    Platform::ScopedMemoryBuffer content(kMaxLogContentSize);
    if(content.data() == nullptr) {
        Respond(handler, path, StatusEnum::kBusy);
        return true;
    }
    MutableByteSpan log(content.data(), content.size());
    bool whole = false;
    // The size log has after CopyLog is what gets sent. An empty result counts as no logs, just as
    // a refused copy or a missing provider does.
    if(gProvider == nullptr || !gProvider->CopyLog(static_cast<IntentEnum>(request.Intent), log, whole) || log.empty()) {
        Respond(handler, path, StatusEnum::kNoLogs);
        return true;
    }
    // Inline serves whatever fits; a longer log would need BDX, which this node does not run.
    if(bdx && !whole) {
        Respond(handler, path, StatusEnum::kDenied);
        return true;
    }
    // This line is reached with a whole log under either protocol. It is also reached with a
    // partial log under ResponsePayload, where the part that fit is sent with kSuccess.
    Respond(handler, path, StatusEnum::kSuccess, log);
    return true;
}

} // namespace chip::app::Clusters::DiagnosticLogs
