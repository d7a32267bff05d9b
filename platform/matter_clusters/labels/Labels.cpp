// Fixed Label, User Label and Localization Configuration over the device's
// information provider: its fixed labels, the user labels it keeps and its
// locales, of which ActiveLocale must be one.
#include <app-common/zap-generated/ids.h>
#include <app/clusters/ServerClusters.h>
#include <app/im/Messages.h>

#include <app-common/zap-generated/callbacks.h>
#include <app/AttributeAccessInterface.h>
#include <app/reporting/reporting.h>
#include <app/util/attribute-storage.h>
#include <platform/DeviceInfoProvider.h>

#include <array>
#include <cstring>

namespace chip::app::im {

namespace {

using DeviceLayer::DeviceInfoProvider;
using DeviceLayer::GetDeviceInfoProvider;
using Protocols::InteractionModel::Status;

constexpr ClusterId kLocalizationConfiguration = Clusters::LocalizationConfiguration::Id;
constexpr ClusterId kFixedLabel = Clusters::FixedLabel::Id;
constexpr ClusterId kUserLabel = Clusters::UserLabel::Id;
constexpr AttributeId kActiveLocale = Clusters::LocalizationConfiguration::Attributes::ActiveLocale::Id;
constexpr AttributeId kSupportedLocales = Clusters::LocalizationConfiguration::Attributes::SupportedLocales::Id;
constexpr AttributeId kLabelList = Clusters::UserLabel::Attributes::LabelList::Id;
// Locale buffers below hold a length byte followed by up to this many characters.
constexpr size_t kMaxLocaleLength = 35;

// An iterator of the provider's, released however the walk ends.
template <typename T>
class Iterated {
public:
    // A null iterator is allowed: `Next` then yields nothing, and there is nothing to release.
    explicit Iterated(DeviceInfoProvider::Iterator<T>* it) : mIt(it) {}
    ~Iterated() {
        if(mIt != nullptr) mIt->Release();
    }
    // Copying is deleted, so `Release` runs exactly once, from the single owner.
    Iterated(const Iterated&) = delete;
    Iterated& operator=(const Iterated&) = delete;
    bool Next(T& item) { return mIt != nullptr && mIt->Next(item); }

private:
    DeviceInfoProvider::Iterator<T>* mIt;
};

// A list of what `it` gives (none: empty), each element as `each` writes it.
template <typename T, typename Each>
CHIP_ERROR EncodeIterated(TLV::TLVWriter& w, TLV::Tag tag, DeviceInfoProvider::Iterator<T>* it, Each each) {
    // The iterator is released when this call returns, whether `each` fails or the list ends.
    Iterated<T> items(it);
    return EncodeArray(w, tag, [&] {
        T item{};
        while(items.Next(item)) {
            // The first error from `each` ends the list and is returned. Later items are not read.
            if(const CHIP_ERROR err = each(item)) return err;
        }
        return CHIP_NO_ERROR;
    });
}

// Each label is an anonymous struct: the label at tag 0 and the value at tag 1.
CHIP_ERROR PutLabel(TLV::TLVWriter& w, const DeviceInfoProvider::LabelType& label) {
    TLV::TLVType outer;
    CHIP_ERROR err = w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer);
    if(err == CHIP_NO_ERROR)
        err = w.PutString(TLV::ContextTag(0), label.label.data(), static_cast<uint32_t>(label.label.size()));
    if(err == CHIP_NO_ERROR)
        err = w.PutString(TLV::ContextTag(1), label.value.data(), static_cast<uint32_t>(label.value.size()));
    return err == CHIP_NO_ERROR ? w.EndContainer(outer) : err;
}

CHIP_ERROR EncodeLabels(TLV::TLVWriter& w, TLV::Tag tag, DeviceInfoProvider::Iterator<DeviceInfoProvider::LabelType>* it) {
    return EncodeIterated(w, tag, it, [&](const DeviceInfoProvider::LabelType& label) { return PutLabel(w, label); });
}

// Null when the device has no information provider. Callers then see an empty locale list.
DeviceInfoProvider::SupportedLocalesIterator* Locales() {
    DeviceInfoProvider* provider = GetDeviceInfoProvider();
    return provider != nullptr ? provider->IterateSupportedLocales() : nullptr;
}

// Byte-for-byte, case-sensitive comparison of the whole string. With no provider, no locale is
// supported.
bool IsSupportedLocale(CharSpan locale) {
    Iterated<CharSpan> locales(Locales());
    CharSpan supported;
    while(locales.Next(supported)) {
        if(supported.size() == locale.size() && memcmp(supported.data(), locale.data(), locale.size()) == 0) return true;
    }
    return false;
}

// A user label as the provider keeps it, held while the list is rebuilt.
struct HeldLabel {
    // Fixed buffers, so a label stays valid after the reader or iterator it came from moves on.
    char label[DeviceInfoProvider::kMaxLabelNameLength];
    char value[DeviceInfoProvider::kMaxLabelValueLength];
    size_t labelLength = 0;
    size_t valueLength = 0;

    bool Set(CharSpan l, CharSpan v) {
        // A label or value longer than its buffer is refused, and the held label is left
        // unchanged.
        if(l.size() > sizeof label || v.size() > sizeof value) return false;
        memcpy(label, l.data(), l.size());
        memcpy(value, v.data(), v.size());
        labelLength = l.size();
        valueLength = v.size();
        return true;
    }
    // The spans point into this object's buffers, so the object must outlive any use of the spans.
    DeviceInfoProvider::LabelType Span() const { return {CharSpan(label, labelLength), CharSpan(value, valueLength)}; }
};

Status DecodeLabel(TLV::TLVReader& element, HeldLabel& out) {
    std::optional<CharSpan> label;
    std::optional<CharSpan> value;
    // Unknown tags are skipped. A duplicate tag overwrites the earlier value.
    const CHIP_ERROR err = ForEachField(element, TLV::kTLVType_Structure, [&](uint8_t tag, TLV::TLVReader& f) -> CHIP_ERROR {
        if(tag == 0) return f.Get(label.emplace());
        if(tag == 1) return f.Get(value.emplace());
        return CHIP_NO_ERROR;
    });
    // Both the label and the value are required. A missing field or a bad TLV gives
    // InvalidDataType. A field too long for the buffers gives ConstraintError.
    if(err != CHIP_NO_ERROR || !label || !value) return Status::InvalidDataType;
    return out.Set(*label, *value) ? Status::Success : Status::ConstraintError;
}

// The whole list, or one label appended to what the endpoint has.
Status WriteUserLabels(EndpointId endpoint, bool append, TLV::TLVReader& r) {
    DeviceInfoProvider* provider = GetDeviceInfoProvider();
    if(provider == nullptr) return Status::Failure;
    // The new list is built completely before anything is stored. A failed write leaves the
    // provider's list as it was.
    std::array<HeldLabel, DeviceInfoProvider::kMaxUserLabels> labels{};
    size_t count = 0;
    Status status = Status::Success;
    // Keeps the first failing status and skips later elements. It always returns no error, so
    // ForEachElement fails only on malformed TLV.
    auto add = [&](TLV::TLVReader& element) -> CHIP_ERROR {
        if(status != Status::Success) return CHIP_NO_ERROR;
        HeldLabel label;
        status = DecodeLabel(element, label);
        // More labels than kMaxUserLabels fail with ResourceExhausted rather than being cut short.
        if(status == Status::Success && count == labels.size()) status = Status::ResourceExhausted;
        if(status == Status::Success) labels[count++] = label;
        return CHIP_NO_ERROR;
    };
    // Append copies the endpoint's current labels, then decodes one label from the reader.
    // Example: 2 stored plus 1 appended stores 3. A list already full gives ResourceExhausted.
    if(append) {
        Iterated<DeviceInfoProvider::LabelType> current(provider->IterateUserLabel(endpoint));
        DeviceInfoProvider::LabelType label;
        while(count < labels.size() && current.Next(label)) labels[count++].Set(label.label, label.value);
        add(r);
    } else if(ForEachElement(r, add) != CHIP_NO_ERROR) {
        return Status::InvalidDataType;
    }
    if(status != Status::Success) return status;
    // The spans point into `labels`, which stays alive through the SetUserLabelList call.
    std::array<DeviceInfoProvider::LabelType, DeviceInfoProvider::kMaxUserLabels> spans{};
    for(size_t i = 0; i < count; i++) spans[i] = labels[i].Span();
    if(provider->SetUserLabelList(endpoint, spans.data(), count) != CHIP_NO_ERROR) return Status::Failure;
    // The change is reported only after the provider accepted the whole list.
    MatterReportingAttributeChangeCallback(endpoint, kUserLabel, kLabelList);
    return Status::Success;
}

} // namespace

// Returns false for attributes it does not serve, so the engine handles those from its own
// storage. With no provider, each list reads as empty.
static bool ReadLabels(const ConcreteAttributePath& path, TLV::TLVWriter& writer, TLV::Tag tag, CHIP_ERROR& err) {
    DeviceInfoProvider* provider = GetDeviceInfoProvider();
    switch(path.mClusterId) {
    case kFixedLabel:
        // Fixed Label and User Label share the LabelList attribute ID, which is why both cases
        // compare against kLabelList.
        if(path.mAttributeId != kLabelList) return false;
        err = EncodeLabels(writer, tag, provider != nullptr ? provider->IterateFixedLabel(path.mEndpointId) : nullptr);
        return true;
    case kUserLabel:
        if(path.mAttributeId != kLabelList) return false;
        err = EncodeLabels(writer, tag, provider != nullptr ? provider->IterateUserLabel(path.mEndpointId) : nullptr);
        return true;
    case kLocalizationConfiguration:
        if(path.mAttributeId != kSupportedLocales) return false;
        err = EncodeIterated(writer, tag, Locales(),
            [&](const CharSpan& locale) { return writer.PutString(TLV::AnonymousTag(), locale.data(), static_cast<uint32_t>(locale.size())); });
        return true;
    default:
        return false;
    }
}

// Only User Label's LabelList is writable here. Every other path returns false and is left to the
// engine.
static bool WriteLabels(const ConcreteAttributePath& path, bool append, TLV::TLVReader& reader, Status& status) {
    if(path.mClusterId != kUserLabel || path.mAttributeId != kLabelList) return false;
    status = WriteUserLabels(path.mEndpointId, append, reader);
    return true;
}

// The active locale is one of the supported ones: a stored one that is not
// (none at the first start) gives way to the first.
void InitActiveLocale(EndpointId endpoint) {
    // The attribute is stored as a length-prefixed string: byte 0 holds the length, and the
    // characters follow.
    uint8_t stored[1 + kMaxLocaleLength] = {};
    // A stored locale that reads back and is supported is kept as it is.
    if(emberAfReadAttribute(endpoint, kLocalizationConfiguration, kActiveLocale, stored, sizeof stored) == Status::Success &&
        IsSupportedLocale(CharSpan(reinterpret_cast<const char*>(stored + 1), stored[0])))
        return;
    Iterated<CharSpan> locales(Locales());
    CharSpan first;
    // With no locales, or a first locale longer than the buffer, nothing is written.
    if(!locales.Next(first) || first.size() > kMaxLocaleLength) return;
    uint8_t value[1 + kMaxLocaleLength];
    // Example: a first locale of "en-US" is written as length 5 followed by its five characters.
    value[0] = static_cast<uint8_t>(first.size());
    memcpy(value + 1, first.data(), first.size());
    (void)emberAfWriteAttribute(endpoint, kLocalizationConfiguration, kActiveLocale, value, ZCL_CHAR_STRING_ATTRIBUTE_TYPE);
}

Status CheckActiveLocale(const ConcreteAttributePath& path, const uint8_t* value) {
    // Any other attribute passes this check unchanged.
    if(path.mClusterId != kLocalizationConfiguration || path.mAttributeId != kActiveLocale) return Status::Success;
    // The written value is length-prefixed like the stored one. Anything outside the provider's
    // list gives ConstraintError.
    return IsSupportedLocale(CharSpan(reinterpret_cast<const char*>(value + 1), value[0])) ? Status::Success
                                                                                          : Status::ConstraintError;
}

namespace {

// The one way the engine reaches this cluster's code.
class LabelAttributes final : public AttributeAccessInterface {
public:
    // No endpoint is given, so one instance serves its cluster on every endpoint.
    explicit LabelAttributes(ClusterId cluster) : AttributeAccessInterface(std::nullopt, cluster) {}
    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        return encoder.EncodeServed([&](TLV::TLVWriter& w, TLV::Tag tag, CHIP_ERROR& err, Status&) {
            return ReadLabels(path, w, tag, err);
        });
    }
    CHIP_ERROR Write(const ConcreteAttributePath& path, AttributeValueDecoder& decoder) override {
        Status status = Status::Success;
        // The decoder's status is set only for paths this class handles. Returning CHIP_NO_ERROR
        // passes a refused write back through that status rather than as an error.
        if(WriteLabels(path, decoder.IsListAppend(), decoder.GetReader(), status)) decoder.SetStatus(status);
        return CHIP_NO_ERROR;
    }
};

} // namespace

} // namespace chip::app::im

void emberAfLocalizationConfigurationClusterInitCallback(chip::EndpointId) {
    // The function-local static is built once, on the first endpoint's init, and the same object
    // is registered on every call.
    static chip::app::im::LabelAttributes sAttributes(chip::app::Clusters::LocalizationConfiguration::Id);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}

void emberAfFixedLabelClusterInitCallback(chip::EndpointId) {
    static chip::app::im::LabelAttributes sAttributes(chip::app::Clusters::FixedLabel::Id);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}

void emberAfUserLabelClusterInitCallback(chip::EndpointId) {
    static chip::app::im::LabelAttributes sAttributes(chip::app::Clusters::UserLabel::Id);
    (void)chip::app::RegisterAttributeAccessOverride(&sAttributes);
}
