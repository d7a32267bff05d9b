// General Commissioning (0x0030): the fail-safe's arming, the regulatory
// configuration and the end of commissioning.
#include "ClusterServers.h"

#include <app-common/zap-generated/ids.h>
#include <app/AttributeAccessInterface.h>
#include <app/CommandHandlerInterface.h>
#include <app/data-model/Decode.h>
#include <app/im/DataModel.h>
#include <app/server/Server.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConfigurationManager.h>

namespace chip::app::Clusters {

namespace {

using Protocols::InteractionModel::Status;

namespace Ids = GeneralCommissioning;
constexpr ClusterId kGeneralCommissioning = Ids::Id;

constexpr CommandId kArmFailSafe = Ids::Commands::ArmFailSafe::Id;
constexpr CommandId kArmFailSafeResponse = Ids::Commands::ArmFailSafeResponse::Id;
constexpr CommandId kSetRegulatoryConfig = Ids::Commands::SetRegulatoryConfig::Id;
constexpr CommandId kSetRegulatoryConfigResponse = Ids::Commands::SetRegulatoryConfigResponse::Id;
constexpr CommandId kCommissioningComplete = Ids::Commands::CommissioningComplete::Id;
constexpr CommandId kCommissioningCompleteResponse = Ids::Commands::CommissioningCompleteResponse::Id;

constexpr AttributeId kBreadcrumb = Ids::Attributes::Breadcrumb::Id;
constexpr AttributeId kBasicCommissioningInfo = Ids::Attributes::BasicCommissioningInfo::Id;
constexpr AttributeId kRegulatoryConfig = Ids::Attributes::RegulatoryConfig::Id;
constexpr AttributeId kLocationCapability = Ids::Attributes::LocationCapability::Id;
constexpr AttributeId kSupportsConcurrentConnection = Ids::Attributes::SupportsConcurrentConnection::Id;

constexpr uint16_t kFailSafeExpiryLengthSeconds = 60;

// Values of the ErrorCode field in the three responses.
enum CommissioningError : uint8_t {
    kOk = 0,
    kValueOutsideRange = 1,
    kInvalidAuthentication = 2,
    kNoFailSafe = 3,
    kBusyWithOtherAdmin = 4,
};

// Regulatory locations; kIndoorOutdoor as a capability means any location is accepted.
enum RegulatoryLocation : uint8_t { kIndoor = 0, kOutdoor = 1, kIndoorOutdoor = 2 };

// {0: ErrorCode, 1: DebugText}, the form of all three responses.
void Respond(CommandHandler& handler, const ConcreteCommandPath& path, CommandId response, CommissioningError code,
    const char* debugText = "") {
    // The DebugText is written only if the ErrorCode was written, and the first error is returned.
    handler.AddResponse(path, response, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(code));
        return err == CHIP_NO_ERROR ? w.PutString(TLV::ContextTag(1), debugText) : err;
    });
}

bool IsCase(const Access::SubjectDescriptor& subject) {
    return subject.authMode == Access::AuthMode::kCase;
}

void ArmFailSafe(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
    uint16_t expiry = 0;
    uint64_t breadcrumb = 0;
    // Both fields are mandatory, and a missing or mistyped field answers InvalidCommand. Unknown
    // tags are skipped.
    const CHIP_ERROR err = DataModel::DecodeStruct(fields, DataModel::MandatoryTags({0, 1}), [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if(tag == 0) return r.Get(expiry);
        if(tag == 1) return r.Get(breadcrumb);
        return CHIP_NO_ERROR;
    });
    if(err != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    Server& server = Server::GetInstance();
    FailSafeContext& failSafe = server.GetFailSafeContext();
    const Access::SubjectDescriptor subject = handler.GetSubjectDescriptor();
    // An open window belongs to the commissioner that comes by PASE.
    if(!failSafe.IsFailSafeArmed() && server.GetCommissioningWindowManager().IsCommissioningWindowOpen() && IsCase(subject)) {
        Respond(handler, path, kArmFailSafeResponse, kBusyWithOtherAdmin, "commissioning window open");
        return;
    }
    // The fail-safe is refused while a revert is pending or while another fabric holds it.
    if(failSafe.IsFailSafeBusy() || (failSafe.IsFailSafeArmed() && !failSafe.MatchesFabricIndex(subject.fabricIndex))) {
        Respond(handler, path, kArmFailSafeResponse, kBusyWithOtherAdmin, "armed by another fabric");
        return;
    }
    // A disarm request with nothing armed succeeds without touching the fail-safe or the
    // breadcrumb.
    if(expiry == 0 && !failSafe.IsFailSafeArmed()) {
        Respond(handler, path, kArmFailSafeResponse, kOk);
        return;
    }
    if(failSafe.ArmFailSafe(subject.fabricIndex, System::Clock::Seconds32(expiry)) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    // Disarming reverted everything and left the breadcrumb at zero.
    if(failSafe.IsFailSafeArmed()) SetBreadcrumb(breadcrumb);
    Respond(handler, path, kArmFailSafeResponse, kOk);
}

void SetRegulatoryConfig(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
    uint8_t location = kIndoor;
    CharSpan country;
    uint64_t breadcrumb = 0;
    const CHIP_ERROR err = DataModel::DecodeStruct(fields, DataModel::MandatoryTags({0, 1, 2}), [&](uint8_t tag, TLV::TLVReader& r) -> CHIP_ERROR {
        if(tag == 0) return r.Get(location);
        if(tag == 1) return r.Get(country);
        if(tag == 2) return r.Get(breadcrumb);
        return CHIP_NO_ERROR;
    });
    if(err != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    // Location must be 0 to 2 and the country code exactly two characters.
    if(location > kIndoorOutdoor || country.size() != 2) {
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
    uint8_t capability = kIndoor;
    if(config.GetLocationCapability(capability) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    // For example, an indoor-only device (capability 0) given location 1 answers
    // ValueOutsideRange, while an IndoorOutdoor device accepts 0, 1 or 2.
    if(capability != kIndoorOutdoor && location != capability) {
        Respond(handler, path, kSetRegulatoryConfigResponse, kValueOutsideRange, "location not supported");
        return;
    }
    // The location is stored before the country code. If the country code fails, the location is
    // already stored and the command answers Failure.
    if(config.StoreRegulatoryLocation(location) != CHIP_NO_ERROR ||
        config.StoreCountryCode(country.data(), country.size()) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    ReportAttributeChanged(ConcreteAttributePath(kRootEndpoint, kGeneralCommissioning, kRegulatoryConfig));
    // The breadcrumb is set only after both values are stored.
    SetBreadcrumb(breadcrumb);
    Respond(handler, path, kSetRegulatoryConfigResponse, kOk);
}

void CommissioningComplete(CommandHandler& handler, const ConcreteCommandPath& path, TLV::TLVReader& fields) {
    // No fields, but they must still be a structure.
    if(DataModel::DecodeStruct(fields, 0, [](uint8_t, TLV::TLVReader&) { return CHIP_NO_ERROR; }) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    Server& server = Server::GetInstance();
    FailSafeContext& failSafe = server.GetFailSafeContext();
    const Access::SubjectDescriptor subject = handler.GetSubjectDescriptor();
    // Without an armed fail-safe there is nothing to commit.
    if(!failSafe.IsFailSafeArmed()) {
        Respond(handler, path, kCommissioningCompleteResponse, kNoFailSafe);
        return;
    }
    // Only the new fabric's admin, over CASE, ends the commissioning.
    if(!IsCase(subject) || !failSafe.MatchesFabricIndex(subject.fabricIndex)) {
        Respond(handler, path, kCommissioningCompleteResponse, kInvalidAuthentication);
        return;
    }
    // A commit failure answers a plain Failure status rather than an ErrorCode response.
    if(server.CommitCommissioning() != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    ChipLogProgress(AppServer, "Commissioning complete for fabric %u", static_cast<unsigned>(subject.fabricIndex));
    Respond(handler, path, kCommissioningCompleteResponse, kOk);
}

// Serves both the cluster's commands and its computed attributes on the root endpoint from one
// static instance.
class GeneralCommissioningServer final : public CommandHandlerInterface, public AttributeAccessInterface {
public:
    GeneralCommissioningServer()
        : CommandHandlerInterface(kRootEndpoint, kGeneralCommissioning), AttributeAccessInterface(kRootEndpoint, kGeneralCommissioning) {}

    void InvokeCommand(HandlerContext& context) override {
        const ConcreteCommandPath& path = context.mRequestPath;
        switch(path.mCommandId) {
        case kArmFailSafe:
            ArmFailSafe(context.mCommandHandler, path, context.mPayload);
            return;
        case kSetRegulatoryConfig:
            SetRegulatoryConfig(context.mCommandHandler, path, context.mPayload);
            return;
        case kCommissioningComplete:
            CommissioningComplete(context.mCommandHandler, path, context.mPayload);
            return;
        default:
            // Any other command id on this cluster answers UnsupportedCommand.
            context.mCommandHandler.AddStatus(path, Status::UnsupportedCommand);
            return;
        }
    }

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        DeviceLayer::ConfigurationManager& config = DeviceLayer::ConfigurationMgr();
        uint8_t location = kIndoor;
        CHIP_ERROR err = CHIP_NO_ERROR;
        switch(path.mAttributeId) {
        case kBasicCommissioningInfo:
            // BasicCommissioningInfo is {0: fail-safe expiry length of 60 s, 1: the cumulative
            // fail-safe maximum in seconds, narrowed to 16 bits}.
            return encoder.EncodeContainer(TLV::kTLVType_Structure, [](TLV::TLVWriter& w) {
                CHIP_ERROR err = w.Put(TLV::ContextTag(0), kFailSafeExpiryLengthSeconds);
                if(err == CHIP_NO_ERROR)
                    err = w.Put(TLV::ContextTag(1), static_cast<uint16_t>(FailSafeContext::kMaxCumulativeFailsafe.count()));
                return err;
            });
        case kRegulatoryConfig:
            err = config.GetRegulatoryLocation(location);
            return err == CHIP_NO_ERROR ? encoder.Encode(location) : err;
        case kLocationCapability:
            err = config.GetLocationCapability(location);
            return err == CHIP_NO_ERROR ? encoder.Encode(location) : err;
        case kSupportsConcurrentConnection:
            // Always reported as supported.
            return encoder.Encode(true);
        default:
            return CHIP_NO_ERROR; // the store's (Breadcrumb, the globals)
        }
    }
};

GeneralCommissioningServer sServer;

} // namespace

void SetBreadcrumb(uint64_t value) {
    uint8_t stored[8];
    // Stored little-endian: 0x0102 becomes bytes 02 01 00 00 00 00 00 00.
    for(size_t i = 0; i < sizeof stored; i++) stored[i] = static_cast<uint8_t>(value >> (8 * i));
    (void)im::SetAttribute(ConcreteAttributePath(kRootEndpoint, kGeneralCommissioning, kBreadcrumb), stored,
        ZCL_INT64U_ATTRIBUTE_TYPE);
}

CHIP_ERROR RegisterGeneralCommissioningServer() {
    const CHIP_ERROR err = RegisterCommandHandler(&sServer);
    // The attribute override is registered only if the command handler registered.
    return err == CHIP_NO_ERROR ? RegisterAttributeAccessOverride(&sServer) : err;
}

} // namespace chip::app::Clusters
