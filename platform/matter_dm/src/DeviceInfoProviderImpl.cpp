// The example device-information provider.
#include <platform/DeviceInfoProvider.h>

#include <cstdio>
#include <cstring>

namespace chip::DeviceLayer {

namespace {

// Null until SetDeviceInfoProvider is called; GetDeviceInfoProvider returns whatever was last set.
DeviceInfoProvider* g_provider = nullptr;

// Every endpoint reports these same four fixed labels, because IterateFixedLabel ignores its
// endpoint.
constexpr const char* kFixedLabels[][2] = {
    {"room", "bedroom 2"}, {"orientation", "North"}, {"floor", "2"}, {"direction", "up"}};
constexpr const char* kLocales[] = {"en-US", "de-DE", "fr-FR", "en-GB", "es-ES", "zh-CN", "it-IT", "ja-JP"};

// The spans refer to static literals, so they stay valid for the whole program.
CharSpan Text(const char* s) {
    return CharSpan(s, strlen(s));
}

// Key of an endpoint's label count, with the endpoint in hex: endpoint 26 gives "g/userlbl/1a".
void LengthKey(char (&key)[32], EndpointId endpoint) {
    snprintf(key, sizeof(key), "g/userlbl/%x", static_cast<unsigned>(endpoint));
}

// Key of one label slot: endpoint 1, index 2 gives "g/userlbl/1/2"; snprintf cuts anything longer
// than 32 bytes.
void LabelKey(char (&key)[32], EndpointId endpoint, size_t index) {
    snprintf(key, sizeof(key), "g/userlbl/%x/%zx", static_cast<unsigned>(endpoint), index);
}

class FixedLabels : public DeviceInfoProvider::FixedLabelIterator {
public:
    size_t Count() override { return sizeof(kFixedLabels) / sizeof(kFixedLabels[0]); }
    bool Next(DeviceInfoProvider::LabelType& item) override {
        if(mIndex >= Count()) return false;
        item = {Text(kFixedLabels[mIndex][0]), Text(kFixedLabels[mIndex][1])};
        mIndex++;
        return true;
    }
    // Each iterator is created with new by its Iterate method, so Release frees it.
    void Release() override { delete this; }

private:
    size_t mIndex = 0;
};

// A stored label: name length, name, value (at most 16 bytes each).
struct StoredLabel {
    // 33 bytes: one name-length byte, then the name and the value with no terminators; the value
    // length is whatever is left of the record.
    uint8_t bytes[1 + DeviceInfoProvider::kMaxLabelNameLength + DeviceInfoProvider::kMaxLabelValueLength];
};

class UserLabels : public DeviceInfoProvider::UserLabelIterator {
public:
    UserLabels(PersistentStorageDelegate* storage, EndpointId endpoint, size_t count)
        : mStorage(storage), mEndpoint(endpoint), mCount(count) {}
    size_t Count() override { return mCount; }
    bool Next(DeviceInfoProvider::LabelType& item) override {
        if(mStorage == nullptr || mIndex >= mCount) return false;
        char key[32];
        LabelKey(key, mEndpoint, mIndex);
        // size starts as the buffer capacity and comes back as the stored record's length.
        uint16_t size = sizeof(mCurrent.bytes);
        // Iteration stops at the first missing or unreadable slot even if Count promised more. A
        // record is accepted only if its name-length byte lies inside the bytes read, so the value
        // length size - 1 - name is never negative.
        if(mStorage->SyncGetKeyValue(key, mCurrent.bytes, size) != CHIP_NO_ERROR || size < 1 || mCurrent.bytes[0] >= size)
            return false;
        const size_t name = mCurrent.bytes[0];
        // Example: the record {4,'r','o','o','m','b','e','d'} of size 8 gives name "room" and
        // value "bed"; both spans point into mCurrent, which the next call overwrites.
        item = {CharSpan(reinterpret_cast<const char*>(mCurrent.bytes + 1), name),
            CharSpan(reinterpret_cast<const char*>(mCurrent.bytes + 1 + name), size - 1 - name)};
        mIndex++;
        return true;
    }
    void Release() override { delete this; }

private:
    PersistentStorageDelegate* mStorage;
    EndpointId mEndpoint;
    size_t mCount;
    size_t mIndex = 0;
    StoredLabel mCurrent = {};
};

class Locales : public DeviceInfoProvider::SupportedLocalesIterator {
public:
    size_t Count() override { return sizeof(kLocales) / sizeof(kLocales[0]); }
    bool Next(CharSpan& item) override {
        if(mIndex >= Count()) return false;
        item = Text(kLocales[mIndex++]);
        return true;
    }
    void Release() override { delete this; }

private:
    size_t mIndex = 0;
};

class Calendars : public DeviceInfoProvider::SupportedCalendarTypesIterator {
public:
    // Twelve matches the CalendarType values 0 through 11, so each index casts to one enum value.
    size_t Count() override { return 12; }
    bool Next(DeviceInfoProvider::CalendarType& item) override {
        if(mIndex >= Count()) return false;
        item = static_cast<DeviceInfoProvider::CalendarType>(mIndex++);
        return true;
    }
    void Release() override { delete this; }

private:
    uint8_t mIndex = 0;
};

} // namespace

CHIP_ERROR DeviceInfoProvider::SetUserLabelList(EndpointId endpoint, const LabelType* labels, size_t count) {
    // All labels are validated before anything is written, so a bad argument leaves storage
    // untouched.
    if(count > kMaxUserLabels || (labels == nullptr && count != 0)) return CHIP_ERROR_INVALID_ARGUMENT;
    for(size_t i = 0; i < count; i++) {
        if(labels[i].label.size() > kMaxLabelNameLength || labels[i].value.size() > kMaxLabelValueLength)
            return CHIP_ERROR_INVALID_ARGUMENT;
    }
    size_t previous = 0;
    // A missing or unreadable count record is treated as an empty list.
    if(GetUserLabelLength(endpoint, previous) != CHIP_NO_ERROR) previous = 0;
    for(size_t i = 0; i < count; i++) {
        const CHIP_ERROR err = SetUserLabelAt(endpoint, i, labels[i]);
        if(err != CHIP_NO_ERROR) return err;
    }
    // Slots past the new count are removed; delete failures are ignored and do not stop the
    // update.
    for(size_t i = count; i < previous; i++) (void)DeleteUserLabelAt(endpoint, i);
    // The count is written last, so a failure while writing a slot returns before the stored
    // length changes.
    return SetUserLabelLength(endpoint, count);
}

CHIP_ERROR DeviceInfoProvider::ClearUserLabelList(EndpointId endpoint) {
    // Clearing replaces the list with zero labels: every previously counted slot is deleted and
    // the count set to 0.
    return SetUserLabelList(endpoint, nullptr, 0);
}

DeviceInfoProviderImpl& DeviceInfoProviderImpl::GetDefaultInstance() {
    // Function-local static built on the first call; it starts with no storage delegate.
    static DeviceInfoProviderImpl instance;
    return instance;
}

DeviceInfoProvider::FixedLabelIterator* DeviceInfoProviderImpl::IterateFixedLabel(EndpointId) {
    return new FixedLabels();
}

DeviceInfoProvider::UserLabelIterator* DeviceInfoProviderImpl::IterateUserLabel(EndpointId endpoint) {
    size_t count = 0;
    // The count is read once, here; a storage error yields an empty iterator rather than an error.
    if(GetUserLabelLength(endpoint, count) != CHIP_NO_ERROR) count = 0;
    return new UserLabels(mStorage, endpoint, count);
}

DeviceInfoProvider::SupportedLocalesIterator* DeviceInfoProviderImpl::IterateSupportedLocales() {
    return new Locales();
}

DeviceInfoProvider::SupportedCalendarTypesIterator* DeviceInfoProviderImpl::IterateSupportedCalendarTypes() {
    return new Calendars();
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelLength(EndpointId endpoint, size_t length) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    char key[32];
    LengthKey(key, endpoint);
    // The count fits in one byte because SetUserLabelList caps it at kMaxUserLabels.
    const uint8_t value = static_cast<uint8_t>(length);
    return mStorage->SyncSetKeyValue(key, &value, 1);
}

CHIP_ERROR DeviceInfoProviderImpl::GetUserLabelLength(EndpointId endpoint, size_t& length) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    char key[32];
    LengthKey(key, endpoint);
    uint8_t value = 0;
    uint16_t size = 1;
    const CHIP_ERROR err = mStorage->SyncGetKeyValue(key, &value, size);
    if(err != CHIP_NO_ERROR) return err;
    // Larger stored values are clamped to 4, so at most four slots are ever read or deleted.
    length = value <= kMaxUserLabels ? value : kMaxUserLabels;
    return CHIP_NO_ERROR;
}

CHIP_ERROR DeviceInfoProviderImpl::SetUserLabelAt(EndpointId endpoint, size_t index, const LabelType& label) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    StoredLabel stored = {};
    // Relies on SetUserLabelList having capped both lengths at 16, which keeps both copies inside
    // the 33-byte record.
    stored.bytes[0] = static_cast<uint8_t>(label.label.size());
    memcpy(stored.bytes + 1, label.label.data(), label.label.size());
    memcpy(stored.bytes + 1 + label.label.size(), label.value.data(), label.value.size());
    char key[32];
    LabelKey(key, endpoint, index);
    // Only the used bytes are stored: one plus the name length plus the value length.
    return mStorage->SyncSetKeyValue(key, stored.bytes, static_cast<uint16_t>(1 + label.label.size() + label.value.size()));
}

CHIP_ERROR DeviceInfoProviderImpl::DeleteUserLabelAt(EndpointId endpoint, size_t index) {
    if(mStorage == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    char key[32];
    LabelKey(key, endpoint, index);
    return mStorage->SyncDeleteKeyValue(key);
}

DeviceInfoProvider* GetDeviceInfoProvider() {
    return g_provider;
}

void SetDeviceInfoProvider(DeviceInfoProvider* provider) {
    g_provider = provider;
}

} // namespace chip::DeviceLayer
