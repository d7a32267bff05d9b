// Basic Information's values from the device's providers.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <app/EventLogging.h>
#include <app/clusters/WiFiDiagnostics.h>
#include <app/reporting/reporting.h>
#include <lib/support/logging/CHIPLogging.h>
#include <messaging/ReliableMessageProtocolConfig.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConfigurationManager.h>
#include <platform/PlatformManager.h>

#include <cstdio>
#include <cstring>

namespace chip::app::im {

namespace {

using DeviceLayer::GetDeviceInstanceInfoProvider;
using Protocols::InteractionModel::Status;

// DataModelRevision, SpecificationVersion and MaxPathsPerInvoke are what
// the session parameters announce.
constexpr uint16_t kCaseSessionsPerFabric = 3;
// Together with kCaseSessionsPerFabric, this fills fields 0 and 1 of the CapabilityMinima
// structure.
constexpr uint16_t kSubscriptionsPerFabric = 3;

// `got` is the result of a getter that has already filled `text`. If it failed, the read gets
// Status::Failure and no encoding error, so nothing is written. Otherwise `text` is written up to
// its terminating NUL.
CHIP_ERROR PutText(TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR got, const char* text, Status& status) {
    if(got != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return w.PutString(tag, text);
}

// `get(value)` runs first; a getter's failure is the attribute's.
template <typename T, typename Get>
CHIP_ERROR PutNumber(TLV::TLVWriter& w, TLV::Tag tag, Get get, Status& status) {
    T value{};
    // Same rule as PutText: a failed getter becomes Status::Failure with CHIP_NO_ERROR, and
    // `value` is never encoded.
    if(get(value) != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return w.Put(tag, value);
}

constexpr ClusterId kBasicInformation = Clusters::BasicInformation::Id;
constexpr AttributeId kLocation = Clusters::BasicInformation::Attributes::Location::Id;
// Location must be exactly this many characters, both when read and when written.
constexpr size_t kCountryCodeLength = 2;
constexpr EventId kStartUp = Clusters::BasicInformation::Events::StartUp::Id;
constexpr EventId kShutDown = Clusters::BasicInformation::Events::ShutDown::Id;
constexpr EventId kLeave = Clusters::BasicInformation::Events::Leave::Id;

// `fields` is a callable that writes the event's payload into the given writer and returns its
// error.
void Log(EventId event, PriorityLevel priority, const char* name, auto fields) {
    EmitEvent(EventOptions{0, kBasicInformation, event, priority}, name, fields);
}

// The platform tells of the server's start and of a clean stop; a
// delegate installed before is told after the event.
class StartAndStop final : public DeviceLayer::PlatformManagerDelegate {
public:
    // StartUp carries the software version at context tag 0 at Critical priority. It is logged
    // before the chained delegate hears of the start.
    void OnStartup(uint32_t softwareVersion) override {
        Log(kStartUp, PriorityLevel::Critical, "StartUp",
            [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), softwareVersion); });
        if(mNext != nullptr) mNext->OnStartup(softwareVersion);
    }
    void OnShutDown() override {
        // ShutDown has no payload fields.
        Log(kShutDown, PriorityLevel::Critical, "ShutDown", [](TLV::TLVWriter&) { return CHIP_NO_ERROR; });
        if(mNext != nullptr) mNext->OnShutDown();
    }
    // The delegate that was installed before this one, set by StartClusterEvents and cleared by
    // StopClusterEvents.
    DeviceLayer::PlatformManagerDelegate* mNext = nullptr;
};
// One static instance, whose address tells whether it is the platform's current delegate.
StartAndStop gStartAndStop;

} // namespace

// If StartClusterEvents runs twice, the check on `current` stops mNext from pointing at
// gStartAndStop itself. Without it, OnStartup and OnShutDown would call themselves without end.
void StartClusterEvents() {
    DeviceLayer::PlatformManagerDelegate* current = DeviceLayer::PlatformMgr().GetDelegate();
    if(current != &gStartAndStop) gStartAndStop.mNext = current;
    DeviceLayer::PlatformMgr().SetDelegate(&gStartAndStop);
    LogBootReason();
    StartAccessControlEvents();
    Clusters::WiFiNetworkDiagnostics::ForgetConnectionStatus();
}

void StopClusterEvents() {
    // The previous delegate is restored only if this one is still installed, so a delegate set
    // later is not replaced. mNext is cleared either way.
    if(DeviceLayer::PlatformMgr().GetDelegate() == &gStartAndStop) DeviceLayer::PlatformMgr().SetDelegate(gStartAndStop.mNext);
    gStartAndStop.mNext = nullptr;
    StopAccessControlEvents();
}

// Leave is an Info event with the fabric index at context tag 0.
void LogLeave(FabricIndex fabric) {
    Log(kLeave, PriorityLevel::Info, "Leave", [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), fabric); });
}

static bool ReadBasicInformation(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
    namespace Attributes = Clusters::BasicInformation::Attributes;
    auto* info = GetDeviceInstanceInfoProvider();
    auto& config = DeviceLayer::ConfigurationMgr();
    // One buffer is shared by every string case, and each getter is given its full size.
    char text[260] = {};
    // `none` is an error only when there is no instance info provider. Every provider-backed case
    // tests it first (`none ? none : ...`), so `info` is never used when null. The values taken
    // from ConfigurationMgr are still served without a provider.
    const CHIP_ERROR none = info == nullptr ? CHIP_ERROR_INCORRECT_STATE : CHIP_NO_ERROR;
    switch(id) {
    case Attributes::DataModelRevision::Id:
        err = w.Put(tag, kDataModelRevision);
        return true;
    case Attributes::VendorName::Id:
        err = PutText(w, tag, none ? none : info->GetVendorName(text, sizeof(text)), text, status);
        return true;
    case Attributes::VendorID::Id:
        err = PutNumber<uint16_t>(w, tag, [&](uint16_t& v) { return none ? none : info->GetVendorId(v); }, status);
        return true;
    case Attributes::ProductName::Id:
        err = PutText(w, tag, none ? none : info->GetProductName(text, sizeof(text)), text, status);
        return true;
    case Attributes::ProductID::Id:
        err = PutNumber<uint16_t>(w, tag, [&](uint16_t& v) { return none ? none : info->GetProductId(v); }, status);
        return true;
    // Location comes from the stored country code. Anything that is missing or not two characters
    // long reads as "XX": for example, a stored "USA" (length 3) gives "XX".
    case kLocation: {
        size_t length = 0;
        const CHIP_ERROR got = config.GetCountryCode(text, sizeof(text), length);
        if(got == CHIP_NO_ERROR && length == kCountryCodeLength) {
            // Writes exactly two characters, whatever else is in the buffer.
            err = w.PutString(tag, text, kCountryCodeLength);
        } else {
            err = w.PutString(tag, "XX"); // not configured
        }
        return true;
    }
    case Attributes::HardwareVersion::Id:
        err = PutNumber<uint16_t>(w, tag, [&](uint16_t& v) { return none ? none : info->GetHardwareVersion(v); }, status);
        return true;
    case Attributes::HardwareVersionString::Id:
        err = PutText(w, tag, none ? none : info->GetHardwareVersionString(text, sizeof(text)), text, status);
        return true;
    case Attributes::SoftwareVersion::Id:
        err = PutNumber<uint32_t>(w, tag, [&](uint32_t& v) { return config.GetSoftwareVersion(v); }, status);
        return true;
    case Attributes::SoftwareVersionString::Id:
        err = PutText(w, tag, config.GetSoftwareVersionString(text, sizeof(text)), text, status);
        return true;
    case Attributes::ManufacturingDate::Id: {
        uint16_t year = 0;
        uint8_t month = 0;
        uint8_t day = 0;
        const CHIP_ERROR got = none ? none : info->GetManufacturingDate(year, month, day);
        // Formatted as a four-digit year followed by a two-digit month and day, all zero-padded.
        // On failure `text` stays empty, and PutText reports Failure without writing it.
        if(got == CHIP_NO_ERROR) snprintf(text, sizeof(text), "%04u%02u%02u", unsigned{year}, unsigned{month}, unsigned{day});
        err = PutText(w, tag, got, text, status);
        return true;
    }
    case Attributes::PartNumber::Id:
        err = PutText(w, tag, none ? none : info->GetPartNumber(text, sizeof(text)), text, status);
        return true;
    case Attributes::ProductURL::Id:
        err = PutText(w, tag, none ? none : info->GetProductURL(text, sizeof(text)), text, status);
        return true;
    case Attributes::ProductLabel::Id:
        err = PutText(w, tag, none ? none : info->GetProductLabel(text, sizeof(text)), text, status);
        return true;
    case Attributes::SerialNumber::Id:
        err = PutText(w, tag, none ? none : info->GetSerialNumber(text, sizeof(text)), text, status);
        return true;
    case Attributes::UniqueID::Id:
        err = PutText(w, tag, config.GetUniqueId(text, sizeof(text)), text, status);
        return true;
    case Attributes::CapabilityMinima::Id: {
        TLV::TLVType outer;
        // Each step runs only if the previous one succeeded, so err holds the first failure. Field
        // 0 is the CASE sessions count and field 1 the subscriptions count.
        err = w.StartContainer(tag, TLV::kTLVType_Structure, outer);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), kCaseSessionsPerFabric);
        if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(1), kSubscriptionsPerFabric);
        if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
        return true;
    }
    case Attributes::SpecificationVersion::Id:
        err = w.Put(tag, kSpecificationVersion);
        return true;
    case Attributes::MaxPathsPerInvoke::Id:
        err = w.Put(tag, kMaxPathsPerInvoke);
        return true;
    default:
        // Unknown attributes are left unserved here.
        return false;
    }
}

// Location is the node's country code, as General Commissioning keeps it.
static bool WriteBasicInformation(AttributeId id, TLV::TLVReader& r, Status& status) {
    // Location is the only attribute this write handler takes. False leaves every other attribute
    // unserved.
    if(id != kLocation) return false;
    CharSpan code;
    // Only a UTF-8 string of exactly two bytes is accepted. "US" passes, while "USA" or any
    // non-string gives ConstraintError.
    if(r.GetType() != TLV::kTLVType_UTF8String || r.Get(code) != CHIP_NO_ERROR || code.size() != kCountryCodeLength) {
        status = Status::ConstraintError;
        return true;
    }
    auto& config = DeviceLayer::ConfigurationMgr();
    char current[8] = {};
    size_t length = 0;
    // Any read failure, other length or different bytes counts as a change. An equal value
    // succeeds without storing and without a change report.
    const bool same = config.GetCountryCode(current, sizeof current, length) == CHIP_NO_ERROR &&
                      length == kCountryCodeLength && memcmp(current, code.data(), kCountryCodeLength) == 0;
    if(same) {
        status = Status::Success;
        return true;
    }
    // The change is reported on endpoint 0 only after the store succeeds. A failed store gives
    // Status::Failure.
    status = config.StoreCountryCode(code.data(), kCountryCodeLength) == CHIP_NO_ERROR ? Status::Success : Status::Failure;
    if(status == Status::Success) MatterReportingAttributeChangeCallback(0, kBasicInformation, kLocation);
    return true;
}

} // namespace chip::app::im

void emberAfBasicInformationClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::BasicInformation::Id,
        [](auto& path, auto&, auto& w, auto tag, auto& err, auto& status) {
            return ReadBasicInformation(path.mAttributeId, w, tag, err, status);
        },
        [](auto& path, auto& decoder, auto& status) { return WriteBasicInformation(path.mAttributeId, decoder.GetReader(), status); });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
    // Registering this cluster also installs the server node lifecycle that starts and stops the
    // events above.
    chip::app::im::SetServerNodeLifecycle();
}
