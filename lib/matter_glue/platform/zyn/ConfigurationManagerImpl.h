// The device's configuration manager on the configuration store.
#pragma once

#include <platform/internal/GenericConfigurationManagerImpl.h>
#include <platform/zyn/SilabsConfig.h>

namespace chip::DeviceLayer {

// Builds on the generic configuration manager specialised with SilabsConfig, so the overrides
// below replace that generic behaviour for this device.
class ConfigurationManagerImpl final
    : public Internal::GenericConfigurationManagerImpl<Internal::SilabsConfig> {
public:
    // The constructor is private, so this static accessor and ConfigurationMgrImpl() are the only
    // ways other code reaches the object.
    static ConfigurationManagerImpl& GetDefaultInstance();

    CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan& buf) override;
    // Takes a bare pointer with no length, so the caller's buffer must already be large enough for
    // the whole address.
    CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) override;
    // Like the Wi-Fi form, this gives no length, so the caller's buffer must hold the full
    // address.
    CHIP_ERROR GetPrimary802154MACAddress(uint8_t* buf) override;
    CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) override;
    CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) override;
    CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) override;
    CHIP_ERROR GetRegulatoryLocation(uint8_t& location) override;
    CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) override;
    CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) override;
    CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) override;
    CHIP_ERROR StoreSoftwareVersion(uint32_t softwareVer) override;
    CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) override;
    CHIP_ERROR StoreRegulatoryLocation(uint8_t location) override;
    CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) override;
    // The count is 32-bit here, but the diagnostics provider narrows it to 16 bits and rejects
    // values above 0xFFFF.
    CHIP_ERROR GetRebootCount(uint32_t& rebootCount) override;
    CHIP_ERROR StoreRebootCount(uint32_t rebootCount) override;
    CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) override;
    CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) override;
    // The reason is stored as 32 bits, and the diagnostics provider rejects any value above 0xFF
    // before casting it to BootReasonType.
    CHIP_ERROR GetBootReason(uint32_t& bootReason) override;
    CHIP_ERROR StoreBootReason(uint32_t bootReason) override;
    CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) override;
    CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) override;
    CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) override;
    CHIP_ERROR GetFailSafeArmed(bool& val) override;
    CHIP_ERROR SetFailSafeArmed(bool val) override;
    CHIP_ERROR GetBLEDeviceIdentificationInfo(Ble::ChipBLEDeviceIdentificationInfo& deviceIdInfo) override;
    bool IsFullyProvisioned() override;
    void InitiateFactoryReset() override;
    void LogDeviceConfig() override;
    bool IsCommissionableDeviceTypeEnabled() override;
    CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) override;
    bool IsCommissionableDeviceNameEnabled() override;
    CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) override;
    CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) override;
    CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) override;
    CHIP_ERROR GetLocationCapability(uint8_t& location) override;
    CHIP_ERROR Init() override;
    bool CanFactoryReset() override;
    // Persisted counters use a uint32_t value under a config Key, the same key type used by the
    // ReadConfigValue overloads below.
    CHIP_ERROR ReadPersistedStorageValue(Key key, uint32_t& value) override;
    CHIP_ERROR WritePersistedStorageValue(Key key, uint32_t value) override;
    ~ConfigurationManagerImpl() override = default;

    // These typed read and write overloads form the key-value layer that the getters and setters
    // above build on; each value type has its own overload.
    CHIP_ERROR ReadConfigValue(Key key, bool& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint32_t& val) override;
    CHIP_ERROR ReadConfigValue(Key key, uint64_t& val) override;
    CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) override;
    CHIP_ERROR WriteConfigValue(Key key, bool val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint32_t val) override;
    CHIP_ERROR WriteConfigValue(Key key, uint64_t val) override;
    CHIP_ERROR WriteConfigValueStr(Key key, const char* str) override;
    CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen) override;
    CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) override;
    void RunConfigUnitTest() override;

    // This is not an override, so only code that holds the concrete ConfigurationManagerImpl type
    // can call it.
    CHIP_ERROR IncreaseBootCount();
    // It is static and takes one intptr_t, which matches the AsyncWorkFunct form accepted by the
    // platform manager's ScheduleWork.
    static void DoFactoryReset(intptr_t arg);

private:
    // Being private, this constructor stops any code from making a second instance with its own
    // copy of the state.
    ConfigurationManagerImpl() = default;
};

// Other platform files, such as the diagnostics provider, use this free accessor to reach the
// single configuration manager.
ConfigurationManagerImpl& ConfigurationMgrImpl();

} // namespace chip::DeviceLayer
