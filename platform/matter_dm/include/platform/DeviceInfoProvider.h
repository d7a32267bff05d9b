/*
 * Declares the device-information interface: fixed labels, per-endpoint user labels, supported
 * locales and calendar types, each read through an iterator object that the caller ends with
 * Release. The base class implements SetUserLabelList and ClearUserLabelList on top of four
 * protected per-slot storage steps, which a subclass implements against mStorage. One process-wide
 * provider pointer is set and read through SetDeviceInfoProvider and GetDeviceInfoProvider.
 */
#pragma once
// Labels, locales and calendar types of the device; user labels kept
// through the persistent storage the application gives it.
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <lib/core/DataModelTypes.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

namespace chip::DeviceLayer {

class DeviceInfoProvider {
public:
    // Both spans only point at text held elsewhere; the impl's user-label spans live inside the
    // iterator and stay valid only until its next Next or Release.
    struct LabelType {
        CharSpan label;
        CharSpan value;
    };
    enum class CalendarType : uint8_t {
        kBuddhist = 0, kChinese = 1, kCoptic = 2, kEthiopian = 3, kGregorian = 4, kHebrew = 5, kIndian = 6,
        kIslamic = 7, kJapanese = 8, kKorean = 9, kPersian = 10, kTaiwanese = 11,
    };
    // SetUserLabelList enforces these limits: at most four labels, each name and each value at
    // most 16 bytes.
    static constexpr size_t kMaxUserLabels = 4;
    static constexpr size_t kMaxLabelNameLength = 16;
    static constexpr size_t kMaxLabelValueLength = 16;

    // Next fills item and returns true until the sequence is exhausted; the impl's iterators
    // delete themselves in Release, so none may be used after it.
    template <typename T>
    class Iterator {
    public:
        virtual ~Iterator() = default;
        virtual size_t Count() = 0;
        virtual bool Next(T& item) = 0;
        virtual void Release() = 0;
    };
    using FixedLabelIterator = Iterator<LabelType>;
    using UserLabelIterator = Iterator<LabelType>;
    using SupportedLocalesIterator = Iterator<CharSpan>;
    using SupportedCalendarTypesIterator = Iterator<CalendarType>;

    virtual ~DeviceInfoProvider() = default;
    // The delegate is not owned; until it is set, the impl's user-label steps return
    // CHIP_ERROR_INCORRECT_STATE.
    void SetStorageDelegate(PersistentStorageDelegate* storage) { mStorage = storage; }

    // Replaces an endpoint's user labels (at most kMaxUserLabels).
    CHIP_ERROR SetUserLabelList(EndpointId endpoint, const LabelType* labels, size_t count);
    CHIP_ERROR ClearUserLabelList(EndpointId endpoint);

    virtual FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) = 0;
    virtual UserLabelIterator* IterateUserLabel(EndpointId endpoint) = 0;
    virtual SupportedLocalesIterator* IterateSupportedLocales() = 0;
    virtual SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() = 0;

protected:
    // The label count is a separate record from the numbered label slots, and SetUserLabelList
    // orders writes to both.
    virtual CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t length) = 0;
    virtual CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& length) = 0;
    virtual CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const LabelType& label) = 0;
    virtual CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) = 0;

    PersistentStorageDelegate* mStorage = nullptr;
};

// The stack's example provider: fixed labels, stored user labels, a few
// locales and every calendar type.
class DeviceInfoProviderImpl : public DeviceInfoProvider {
public:
    static DeviceInfoProviderImpl& GetDefaultInstance();

    FixedLabelIterator* IterateFixedLabel(EndpointId endpoint) override;
    UserLabelIterator* IterateUserLabel(EndpointId endpoint) override;
    SupportedLocalesIterator* IterateSupportedLocales() override;
    SupportedCalendarTypesIterator* IterateSupportedCalendarTypes() override;

protected:
    CHIP_ERROR SetUserLabelLength(EndpointId endpoint, size_t length) override;
    CHIP_ERROR GetUserLabelLength(EndpointId endpoint, size_t& length) override;
    CHIP_ERROR SetUserLabelAt(EndpointId endpoint, size_t index, const LabelType& label) override;
    CHIP_ERROR DeleteUserLabelAt(EndpointId endpoint, size_t index) override;
};

DeviceInfoProvider* GetDeviceInfoProvider();
void SetDeviceInfoProvider(DeviceInfoProvider* provider);

} // namespace chip::DeviceLayer
