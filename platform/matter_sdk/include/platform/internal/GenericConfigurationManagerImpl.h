// The stack's generic configuration manager over a typed configuration
// store; the device class overrides what it serves itself.
#pragma once

#include <platform/ConfigurationManager.h>

namespace chip::DeviceLayer::Internal {

// Still abstract: it adds typed read and write hooks for the configuration store as pure virtuals.
// A device class must implement them together with the remaining ConfigurationManager members.
template<class ConfigClass>
class GenericConfigurationManagerImpl : public ConfigurationManager {
public:
    // Answers of the generic part for what the device class overrides.
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t*) override { return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND; }
    // Reboot count, operational hours and boot reason are unsupported in the generic part. A
    // device that tracks one of them must override both its Get and its Store.
    CHIP_ERROR GetRebootCount(uint32_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR StoreRebootCount(uint32_t) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetTotalOperationalHours(uint32_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR StoreTotalOperationalHours(uint32_t) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR GetBootReason(uint32_t&) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    CHIP_ERROR StoreBootReason(uint32_t) override { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
    // A no-op here, so nothing is reset unless the device class overrides it.
    void InitiateFactoryReset() override {}

    virtual CHIP_ERROR ReadConfigValue(Key key, bool& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint32_t& val) = 0;
    virtual CHIP_ERROR ReadConfigValue(Key key, uint64_t& val) = 0;
    // String and binary reads report the stored length through outLen, separately from the buffer
    // size passed in.
    virtual CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) = 0;
    virtual CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, bool val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint32_t val) = 0;
    virtual CHIP_ERROR WriteConfigValue(Key key, uint64_t val) = 0;
    virtual CHIP_ERROR WriteConfigValueStr(Key key, const char* str) = 0;
    // Overloaded with the NUL-terminated form above; this one writes exactly strLen characters.
    virtual CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen) = 0;
    virtual CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) = 0;
    virtual void RunConfigUnitTest() = 0;
};

} // namespace chip::DeviceLayer::Internal
