// Software, Thread, Wi-Fi and Ethernet Network Diagnostics' attributes: the
// platform's figures where it has them; the node has no Thread or Ethernet
// interface, so those read as a node without them reads.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/ServedAttributes.h>
#include <app/util/attribute-storage.h>
#include <platform/DiagnosticDataProvider.h>

#include <optional>

namespace chip::app::im {

namespace {

using DeviceLayer::DiagnosticDataProvider;
using Protocols::InteractionModel::Status;

constexpr ClusterId kSoftwareDiagnostics = Clusters::SoftwareDiagnostics::Id;
constexpr ClusterId kThreadNetworkDiagnostics = Clusters::ThreadNetworkDiagnostics::Id;
constexpr ClusterId kWiFiNetworkDiagnostics = Clusters::WiFiNetworkDiagnostics::Id;
constexpr ClusterId kEthernetNetworkDiagnostics = Clusters::EthernetNetworkDiagnostics::Id;

constexpr AttributeId kCurrentHeapHighWatermark = Clusters::SoftwareDiagnostics::Attributes::CurrentHeapHighWatermark::Id;
constexpr CommandId kResetWatermarks = Clusters::SoftwareDiagnostics::Commands::ResetWatermarks::Id;
// This is bit 0 of Software Diagnostics' FeatureMap. ReadSoftwareDiagnostics writes either this
// value or 0.
constexpr uint32_t kWatermarksFeature = 0x1;

// The provider is looked up on every call, not cached.
DiagnosticDataProvider& Provider() {
    return DeviceLayer::GetDiagnosticDataProvider();
}

// The value of an attribute with nothing behind it: null where it may be,
// else zero, false or empty.
CHIP_ERROR PutAbsent(TLV::TLVWriter& w, TLV::Tag tag, const EmberAfAttributeMetadata& m) {
    // Nullability is checked before type, so a nullable attribute of any type reads null.
    // Otherwise an array reads as an empty array and a struct as an empty structure. A string or
    // octet string reads empty and a boolean reads false. The two listed signed types read signed
    // 0, and every other type reads unsigned 0.
    if(m.mask & ATTRIBUTE_MASK_NULLABLE) return w.PutNull(tag);
    switch(m.attributeType) {
    case ZCL_ARRAY_ATTRIBUTE_TYPE:
        return EncodeArray(w, tag, [] { return CHIP_NO_ERROR; });
    case ZCL_STRUCT_ATTRIBUTE_TYPE: {
        TLV::TLVType outer;
        const CHIP_ERROR err = w.StartContainer(tag, TLV::kTLVType_Structure, outer);
        return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
    }
    case ZCL_BOOLEAN_ATTRIBUTE_TYPE:
        return w.PutBoolean(tag, false);
    case ZCL_CHAR_STRING_ATTRIBUTE_TYPE:
    case ZCL_LONG_CHAR_STRING_ATTRIBUTE_TYPE:
        return w.PutString(tag, "", 0);
    case ZCL_OCTET_STRING_ATTRIBUTE_TYPE:
        return w.PutBytes(tag, nullptr, 0);
    case ZCL_INT8S_ATTRIBUTE_TYPE:
    case ZCL_INT32S_ATTRIBUTE_TYPE:
        return w.Put(tag, int64_t{0});
    default:
        return w.Put(tag, uint64_t{0});
    }
}

// The provider's figure; none when it has none.
template <typename T>
std::optional<T> Figure(CHIP_ERROR (DiagnosticDataProvider::*get)(T&)) {
    // The value is dropped whenever the getter fails, so a figure the getter only partly wrote is
    // never returned.
    T value{};
    if((Provider().*get)(value) != CHIP_NO_ERROR) return std::nullopt;
    return value;
}

template <typename T>
CHIP_ERROR PutOrNull(TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR (DiagnosticDataProvider::*get)(T&)) {
    const std::optional<T> value = Figure(get);
    // For example, a failing GetWiFiRssi writes null at the tag. A succeeding one writes the value
    // in the type the getter fills.
    return value ? w.Put(tag, *value) : w.PutNull(tag);
}

// The provider's list, handed back to it however the encoding ends.
class ThreadMetricsList {
public:
    // A failed fetch is kept as a null head. PutThreadMetrics then writes an empty array, and the
    // destructor releases nothing.
    ThreadMetricsList() {
        if(Provider().GetThreadMetrics(&mHead) != CHIP_NO_ERROR) mHead = nullptr;
    }
    // The destructor hands the list back on every path out of PutThreadMetrics, including an
    // encoding error partway through the loop.
    ~ThreadMetricsList() {
        if(mHead != nullptr) Provider().ReleaseThreadMetrics(mHead);
    }
    // A copy would release the same list twice.
    ThreadMetricsList(const ThreadMetricsList&) = delete;
    ThreadMetricsList& operator=(const ThreadMetricsList&) = delete;
    const DeviceLayer::ThreadMetrics* head() const { return mHead; }

private:
    DeviceLayer::ThreadMetrics* mHead = nullptr;
};

CHIP_ERROR PutThreadMetrics(TLV::TLVWriter& w, TLV::Tag tag) {
    const ThreadMetricsList list;
    return EncodeArray(w, tag, [&] {
        // Each entry becomes one structure. Only the id in tag 0 is always written; the name and
        // the three stack figures (tags 1 to 4) are written only when present. The first error
        // ends the whole array.
        for(const DeviceLayer::ThreadMetrics* t = list.head(); t != nullptr; t = t->Next) {
            TLV::TLVType outer;
            CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
            if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(0), t->id);
            if(err == CHIP_NO_ERROR && t->name != nullptr) err = w.PutString(TLV::ContextTag(1), t->name);
            if(err == CHIP_NO_ERROR && t->stackFreeCurrent) err = w.Put(TLV::ContextTag(2), *t->stackFreeCurrent);
            if(err == CHIP_NO_ERROR && t->stackFreeMinimum) err = w.Put(TLV::ContextTag(3), *t->stackFreeMinimum);
            if(err == CHIP_NO_ERROR && t->stackSize) err = w.Put(TLV::ContextTag(4), *t->stackSize);
            if(err == CHIP_NO_ERROR) err = w.EndContainer(outer);
            if(err != CHIP_NO_ERROR) return err;
        }
        return CHIP_NO_ERROR;
    });
}

// A heap figure the provider does not give reads 0.
CHIP_ERROR PutHeapFigure(TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR (DiagnosticDataProvider::*get)(uint64_t&)) {
    // A heap figure the provider lacks encodes as 0, unlike the Wi-Fi figures, which read null.
    return w.Put(tag, Figure(get).value_or(0));
}

bool ReadSoftwareDiagnostics(const ConcreteAttributePath& path, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err) {
    namespace Attributes = Clusters::SoftwareDiagnostics::Attributes;
    switch(path.mAttributeId) {
    case Attributes::ThreadMetrics::Id:
        err = PutThreadMetrics(w, tag);
        return true;
    case Attributes::CurrentHeapFree::Id:
        err = PutHeapFigure(w, tag, &DiagnosticDataProvider::GetCurrentHeapFree);
        return true;
    case Attributes::CurrentHeapUsed::Id:
        err = PutHeapFigure(w, tag, &DiagnosticDataProvider::GetCurrentHeapUsed);
        return true;
    case Attributes::CurrentHeapHighWatermark::Id:
        err = PutHeapFigure(w, tag, &DiagnosticDataProvider::GetCurrentHeapHighWatermark);
        return true;
    case Attributes::FeatureMap::Id: {
        // Watermarks: the tables list the high watermark and its reset.
        const EmberAfCluster* cluster = FindCluster(path.mEndpointId, path.mClusterId);
        // The feature bit comes from the endpoint's cluster table, which must list both the
        // high-watermark attribute and the ResetWatermarks command. With only one of them listed,
        // or with no cluster found, FeatureMap reads 0.
        const bool watermarks = cluster != nullptr && HasAttribute(*cluster, kCurrentHeapHighWatermark) &&
                                IsCommandAccepted(*cluster, kResetWatermarks);
        err = w.Put(tag, watermarks ? kWatermarksFeature : uint32_t{0});
        return true;
    }
    default:
        // Returning false leaves this attribute unanswered by this function.
        return false;
    }
}

CHIP_ERROR PutBssId(TLV::TLVWriter& w, TLV::Tag tag) {
    // The span starts at six bytes, and whatever size it has after GetWiFiBssId is what gets
    // written. If the getter fails, the attribute reads null.
    uint8_t bytes[6];
    MutableByteSpan bssid(bytes, sizeof bytes);
    if(Provider().GetWiFiBssId(bssid) != CHIP_NO_ERROR) return w.PutNull(tag);
    return w.PutBytes(tag, bssid.data(), static_cast<uint32_t>(bssid.size()));
}

// Every attribute of the cluster is nullable: what the station does not
// report, or does not count, reads null.
bool ReadWiFiNetworkDiagnostics(AttributeId attribute, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err) {
    namespace Attributes = Clusters::WiFiNetworkDiagnostics::Attributes;
    // Only the attribute id is passed, because the cluster is already fixed by the caller's
    // switch.
    switch(attribute) {
    case Attributes::BSSID::Id:
        err = PutBssId(w, tag);
        return true;
    case Attributes::SecurityType::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiSecurityType);
        return true;
    case Attributes::WiFiVersion::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiVersion);
        return true;
    case Attributes::ChannelNumber::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiChannelNumber);
        return true;
    case Attributes::RSSI::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiRssi);
        return true;
    case Attributes::BeaconLostCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiBeaconLostCount);
        return true;
    case Attributes::BeaconRxCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiBeaconRxCount);
        return true;
    case Attributes::PacketMulticastRxCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiPacketMulticastRxCount);
        return true;
    case Attributes::PacketMulticastTxCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiPacketMulticastTxCount);
        return true;
    case Attributes::PacketUnicastRxCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiPacketUnicastRxCount);
        return true;
    case Attributes::PacketUnicastTxCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiPacketUnicastTxCount);
        return true;
    case Attributes::CurrentMaxRate::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiCurrentMaxRate);
        return true;
    case Attributes::OverrunCount::Id:
        err = PutOrNull(w, tag, &DiagnosticDataProvider::GetWiFiOverrunCount);
        return true;
    default:
        return false;
    }
}

// Every attribute the code supplies (the store keeps the global ones).
bool ReadAbsentInterface(const ConcreteAttributePath& path, TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err) {
    // Only attributes marked for external storage are answered here. The rest, such as the global
    // ones, return false and are left to the attribute store, as is an attribute missing from the
    // endpoint's table.
    const EmberAfAttributeMetadata* m = emberAfLocateAttributeMetadata(path.mEndpointId, path.mClusterId, path.mAttributeId);
    if(m == nullptr || !(m->mask & ATTRIBUTE_MASK_EXTERNAL_STORAGE)) return false;
    err = PutAbsent(w, tag, *m);
    return true;
}

} // namespace

// Routes reads by cluster. Software and Wi-Fi diagnostics are read from the provider, and Thread
// and Ethernet get the absent-interface defaults. Any other cluster returns false.
static bool ReadDiagnostics(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, CHIP_ERROR& err) {
    switch(path.mClusterId) {
    case kSoftwareDiagnostics:
        return ReadSoftwareDiagnostics(path, writer, tag, err);
    case kWiFiNetworkDiagnostics:
        return ReadWiFiNetworkDiagnostics(path.mAttributeId, writer, tag, err);
    case kThreadNetworkDiagnostics:
    case kEthernetNetworkDiagnostics:
        return ReadAbsentInterface(path, writer, tag, err);
    default:
        return false;
    }
}

// Software, Thread, Wi-Fi and Ethernet diagnostics alike.
constexpr ServedAttributes::ReadFunction kReadDiagnostics = [](auto& path, auto&, auto& w, auto tag, auto& err, auto&) {
    // The scope and status arguments are unused, so every failure here is reported through err,
    // never as a status.
    return ReadDiagnostics(path, w, tag, err);
};

} // namespace chip::app::im

void emberAfSoftwareDiagnosticsClusterInitCallback(chip::EndpointId) {
    // The static is built on the first call only, so every endpoint that initialises this cluster
    // registers the same object. The registration result is discarded.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::SoftwareDiagnostics::Id, chip::app::im::kReadDiagnostics);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}

void emberAfThreadNetworkDiagnosticsClusterInitCallback(chip::EndpointId) {
    // Uses the same shared reader and the same one-time static as the Software Diagnostics
    // callback.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::ThreadNetworkDiagnostics::Id, chip::app::im::kReadDiagnostics);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}

void emberAfWiFiNetworkDiagnosticsClusterInitCallback(chip::EndpointId) {
    // Uses the same shared reader and the same one-time static as the Software Diagnostics
    // callback.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::WiFiNetworkDiagnostics::Id, chip::app::im::kReadDiagnostics);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}

void emberAfEthernetNetworkDiagnosticsClusterInitCallback(chip::EndpointId) {
    // Uses the same shared reader and the same one-time static as the Software Diagnostics
    // callback.
    static chip::app::ServedAttributes sAttributes(chip::app::Clusters::EthernetNetworkDiagnostics::Id, chip::app::im::kReadDiagnostics);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
