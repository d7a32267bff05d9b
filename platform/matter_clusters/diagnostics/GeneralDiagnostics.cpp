// General Diagnostics from the platform's diagnostic data provider.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <app/EventLogging.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/DiagnosticDataProvider.h>
#include <system/SystemClock.h>

namespace chip::app::im {

namespace {

using DeviceLayer::DiagnosticDataProvider;
using DeviceLayer::NetworkInterface;
using Protocols::InteractionModel::Status;

// The value written for ClusterRevision.
constexpr uint16_t kGeneralDiagnosticsRevision = 2;

// The provider's list, handed back to it however the encoding ends.
class InterfaceList {
public:
    // The fetch result is stored so the reader can check error() before touching head().
    explicit InterfaceList(DiagnosticDataProvider& provider) : mProvider(provider) {
        mError = provider.GetNetworkInterfaces(&mHead);
    }
    ~InterfaceList() {
        // The list is released only when the provider handed one back. The destructor runs on
        // every return from ReadNetworkInterfaces, including an encoding error inside the loop.
        if(mHead != nullptr) mProvider.ReleaseNetworkInterfaces(mHead);
    }
    InterfaceList(const InterfaceList&) = delete;
    InterfaceList& operator=(const InterfaceList&) = delete;

    CHIP_ERROR error() const { return mError; }
    const NetworkInterface* head() const { return mHead; }

private:
    // Held by reference, so the provider must outlive the list.
    DiagnosticDataProvider& mProvider;
    NetworkInterface* mHead = nullptr;
    CHIP_ERROR mError;
};

// An empty optional, meaning reachability is unknown, encodes as null.
CHIP_ERROR PutNullableBool(TLV::TLVWriter& w, TLV::Tag tag, const std::optional<bool>& v) {
    return v ? w.PutBoolean(tag, *v) : w.PutNull(tag);
}

// Each address becomes one anonymous byte string in the array, so an empty span gives an empty
// array.
CHIP_ERROR PutAddresses(TLV::TLVWriter& w, TLV::Tag tag, Span<const ByteSpan> addresses) {
    return EncodeArray(w, tag, [&] {
        for(const ByteSpan& a : addresses) {
            if(const CHIP_ERROR err = w.PutBytes(TLV::AnonymousTag(), a.data(), static_cast<uint32_t>(a.size())))
                return err;
        }
        return CHIP_NO_ERROR;
    });
}

// Fields are written in tag order 0 to 7. The first failing step skips the rest, and its error is
// returned without closing the container.
CHIP_ERROR PutInterface(TLV::TLVWriter& w, const NetworkInterface& i) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR) err = w.PutString(TLV::ContextTag(0), i.name.data(), static_cast<uint32_t>(i.name.size()));
    if(err == CHIP_NO_ERROR) err = w.PutBoolean(TLV::ContextTag(1), i.isOperational);
    if(err == CHIP_NO_ERROR) err = PutNullableBool(w, TLV::ContextTag(2), i.offPremiseServicesReachableIPv4);
    if(err == CHIP_NO_ERROR) err = PutNullableBool(w, TLV::ContextTag(3), i.offPremiseServicesReachableIPv6);
    if(err == CHIP_NO_ERROR)
        err = w.PutBytes(TLV::ContextTag(4), i.hardwareAddress.data(), static_cast<uint32_t>(i.hardwareAddress.size()));
    if(err == CHIP_NO_ERROR) err = PutAddresses(w, TLV::ContextTag(5), i.IPv4Addresses);
    if(err == CHIP_NO_ERROR) err = PutAddresses(w, TLV::ContextTag(6), i.IPv6Addresses);
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(7), static_cast<uint8_t>(i.type));
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

CHIP_ERROR ReadNetworkInterfaces(DiagnosticDataProvider& provider, TLV::TLVWriter& w, TLV::Tag tag, Status& status) {
    const InterfaceList list(provider);
    // A provider failure sets status to Failure and returns CHIP_NO_ERROR with nothing written.
    // The failure therefore travels in status, not in err.
    if(list.error() != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return EncodeArray(w, tag, [&] {
        for(const NetworkInterface* i = list.head(); i != nullptr; i = i->Next) {
            if(const CHIP_ERROR err = PutInterface(w, *i)) return err;
        }
        return CHIP_NO_ERROR;
    });
}

template <size_t N>
CHIP_ERROR ReadFaults(CHIP_ERROR (DiagnosticDataProvider::*get)(DeviceLayer::GeneralFaults<N>&),
    DiagnosticDataProvider& provider, TLV::TLVWriter& w, TLV::Tag tag, Status& status) {
    DeviceLayer::GeneralFaults<N> faults;
    if((provider.*get)(faults) != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return EncodeArray(w, tag, [&] {
        // The loop is bounded by both the provider's count and N, so a count above the array's
        // capacity never reads past values.
        for(size_t i = 0; i < faults.size() && i < N; i++) {
            if(const CHIP_ERROR err = w.Put(TLV::AnonymousTag(), faults.values[i])) return err;
        }
        return CHIP_NO_ERROR;
    });
}

// A scalar from the provider; its failure is the attribute's.
template <typename T, typename Wire = T>
CHIP_ERROR ReadScalar(CHIP_ERROR (DiagnosticDataProvider::*get)(T&), DiagnosticDataProvider& provider,
    TLV::TLVWriter& w, TLV::Tag tag, Status& status) {
    // For example, ReadScalar<BootReasonType, uint8_t> reads the enum and encodes it as a uint8_t.
    // When Wire is left out, the value keeps its own type.
    T value{};
    if((provider.*get)(value) != CHIP_NO_ERROR) {
        status = Status::Failure;
        return CHIP_NO_ERROR;
    }
    return w.Put(tag, static_cast<Wire>(value));
}

constexpr ClusterId kGeneralDiagnostics = Clusters::GeneralDiagnostics::Id;
constexpr EventId kBootReasonEvent = Clusters::GeneralDiagnostics::Events::BootReason::Id;

} // namespace

// Emits BootReason at Critical priority on endpoint 0, with the reason in field 0. If the provider
// cannot give the reason, the failure is logged and no event is emitted.
void LogBootReason() {
    DeviceLayer::BootReasonType reason{};
    const CHIP_ERROR err = DeviceLayer::GetDiagnosticDataProvider().GetBootReason(reason);
    if(err != CHIP_NO_ERROR) {
        LogEventFailure("BootReason", err);
        return;
    }
    EmitEvent(EventOptions{0, kGeneralDiagnostics, kBootReasonEvent, PriorityLevel::Critical}, "BootReason",
        [&](TLV::TLVWriter& w) { return w.Put(TLV::ContextTag(0), static_cast<uint8_t>(reason)); });
}

static bool ReadGeneralDiagnostics(AttributeId id, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status& status) {
    namespace Attributes = Clusters::GeneralDiagnostics::Attributes;
    DiagnosticDataProvider& provider = DeviceLayer::GetDiagnosticDataProvider();
    switch(id) {
    case Attributes::NetworkInterfaces::Id:
        err = ReadNetworkInterfaces(provider, w, tag, status);
        return true;
    case Attributes::RebootCount::Id:
        err = ReadScalar(&DiagnosticDataProvider::GetRebootCount, provider, w, tag, status);
        return true;
    case Attributes::UpTime::Id: {
        // The platform's figure, else the stack's clock, which runs from the reset.
        uint64_t seconds = 0;
        // For example, with no platform figure and 125,400 ms on the stack's clock, UpTime reads
        // 125, the division truncating. Unlike the other scalars, a provider failure here never
        // becomes a Failure status.
        if(provider.GetUpTime(seconds) != CHIP_NO_ERROR) seconds = System::SystemClock().GetMonotonicMilliseconds64().count() / 1000;
        err = w.Put(tag, seconds);
        return true;
    }
    case Attributes::TotalOperationalHours::Id:
        err = ReadScalar(&DiagnosticDataProvider::GetTotalOperationalHours, provider, w, tag, status);
        return true;
    case Attributes::BootReason::Id:
        err = ReadScalar<DeviceLayer::BootReasonType, uint8_t>(&DiagnosticDataProvider::GetBootReason, provider, w, tag,
            status);
        return true;
    case Attributes::ActiveHardwareFaults::Id:
        err = ReadFaults(&DiagnosticDataProvider::GetActiveHardwareFaults, provider, w, tag, status);
        return true;
    case Attributes::ActiveRadioFaults::Id:
        err = ReadFaults(&DiagnosticDataProvider::GetActiveRadioFaults, provider, w, tag, status);
        return true;
    case Attributes::ActiveNetworkFaults::Id:
        err = ReadFaults(&DiagnosticDataProvider::GetActiveNetworkFaults, provider, w, tag, status);
        return true;
    case Attributes::TestEventTriggersEnabled::Id: // no test event triggers on this device
        // Matches the TestEventTrigger handler, which refuses every key.
        err = w.PutBoolean(tag, false);
        return true;
    case Attributes::FeatureMap::Id:
        // No optional features are claimed.
        err = w.Put(tag, uint32_t{0});
        return true;
    case Attributes::ClusterRevision::Id:
        err = w.Put(tag, kGeneralDiagnosticsRevision);
        return true;
    default:
        return false;
    }
}

} // namespace chip::app::im

void emberAfGeneralDiagnosticsClusterInitCallback(chip::EndpointId) {
    using namespace chip::app::im;
    // Unlike the other diagnostics readers, this one passes status through. Provider failures in
    // ReadScalar, ReadFaults and ReadNetworkInterfaces therefore reach the caller as a status.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::GeneralDiagnostics::Id,
        [](auto& path, auto&, auto& w, auto tag, auto& err, auto& status) {
            return ReadGeneralDiagnostics(path.mAttributeId, w, tag, err, status);
        });
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
