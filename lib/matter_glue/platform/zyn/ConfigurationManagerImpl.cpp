// The device's configuration manager: fixed answers, and the stored values
// through the configuration store.
#include <platform/zyn/ConfigurationManagerImpl.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/support/BytesToHex.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/PlatformManager.h>

#include <cstring>
#include <optional>

namespace chip::DeviceLayer {

using Internal::SilabsConfig;

namespace {

// Empty until SetFirmwareBuildChipEpochTime is called. It lives in RAM only, so after a restart
// the getter falls back to kDefaultBuildChipEpochTime again.
std::optional<System::Clock::Seconds32> sFirmwareBuildChipEpochTime;

constexpr uint32_t kSoftwareVersion = 1;
constexpr char kSoftwareVersionString[] = "1";
constexpr uint32_t kDefaultBuildChipEpochTime = 750270532; // 2023-10-10 16:28:52 UTC
constexpr char kCommissionableDeviceName[] = "Test Kitchen";
// Large enough for the 16 uppercase hex characters that GenerateUniqueId makes from 8 random
// bytes, plus the terminator, with room to spare.
constexpr size_t kUniqueIdBufferSize = 33;

// A fixed text into a caller's buffer, which must hold it and its terminator.
CHIP_ERROR copy_text(const char* text, char* buf, size_t bufSize) {
    // Example: "1" has length 1, so bufSize must be at least 2; an empty text still needs one
    // byte. A null buffer gets the same error as a short one.
    const size_t len = std::strlen(text);
    if(!buf || bufSize <= len) return CHIP_ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buf, text, len + 1);
    return CHIP_NO_ERROR;
}

// The low byte of the key selects the counter. Example: key 0x0A05 selects counter 5, and the
// higher bits are ignored.
uint32_t persisted_counter(ConfigurationManager::Key key) { return key & 0xFFu; }

} // namespace

ConfigurationManagerImpl& ConfigurationManagerImpl::GetDefaultInstance() {
    // Constructed on first use and shared by every caller, ConfigurationMgrImpl included.
    static ConfigurationManagerImpl sInstance;
    return sInstance;
}

ConfigurationManagerImpl& ConfigurationMgrImpl() { return ConfigurationManagerImpl::GetDefaultInstance(); }

CHIP_ERROR ConfigurationManagerImpl::Init() {
    char uniqueId[kUniqueIdBufferSize];
    // A missing or unreadable ID is replaced by a fresh random one, which is then stored; an
    // existing ID is kept. A failure on that path ends Init before the boot count is touched.
    if(GetUniqueId(uniqueId, sizeof uniqueId) != CHIP_NO_ERROR) {
        CHIP_ERROR err = GenerateUniqueId(uniqueId, sizeof uniqueId);
        if(err != CHIP_NO_ERROR) return err;
        err = StoreUniqueId(uniqueId, std::strlen(uniqueId));
        if(err != CHIP_NO_ERROR) return err;
    }
    (void)IncreaseBootCount();
    // A failed boot-count write does not make Init fail.
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::IncreaseBootCount() {
    uint32_t count = 0;
    // A missing or unreadable count restarts from zero, so the first boot stores 1.
    if(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, count) != CHIP_NO_ERROR) count = 0;
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_BootCount, count + 1);
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryMACAddress(MutableByteSpan& buf) {
    // Only a six-byte span is accepted. The span is zeroed before the lookup, so a failure leaves
    // zeros rather than stale bytes.
    if(buf.size() != 6) return CHIP_ERROR_INVALID_ARGUMENT;
    std::memset(buf.data(), 0, buf.size());
    if(GetPrimaryWiFiMACAddress(buf.data()) == CHIP_NO_ERROR) {
        ChipLogDetail(DeviceLayer, "Using WiFi MAC for hostname");
        return CHIP_NO_ERROR;
    }
    return CHIP_ERROR_NO_PRIMARY_MAC_ADDRESS;
}

CHIP_ERROR ConfigurationManagerImpl::GetPrimaryWiFiMACAddress(uint8_t*) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }
CHIP_ERROR ConfigurationManagerImpl::GetPrimary802154MACAddress(uint8_t*) { return CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND; }

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersionString(char* buf, size_t bufSize) {
    return copy_text(kSoftwareVersionString, buf, bufSize);
}

CHIP_ERROR ConfigurationManagerImpl::GetSoftwareVersion(uint32_t& softwareVer) {
    softwareVer = kSoftwareVersion;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) {
    buildTime = sFirmwareBuildChipEpochTime.value_or(System::Clock::Seconds32(kDefaultBuildChipEpochTime));
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) {
    sFirmwareBuildChipEpochTime = buildTime;
    return CHIP_NO_ERROR;
}

// A stored value wins and is narrowed to eight bits. Otherwise the location capability becomes the
// answer and is stored so later calls read it back. A failed store is only logged, and the call
// still succeeds.
CHIP_ERROR ConfigurationManagerImpl::GetRegulatoryLocation(uint8_t& location) {
    uint32_t stored = 0;
    if(SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_RegulatoryLocation, stored) == CHIP_NO_ERROR) {
        location = static_cast<uint8_t>(stored);
        return CHIP_NO_ERROR;
    }
    const CHIP_ERROR err = GetLocationCapability(location);
    if(err != CHIP_NO_ERROR) return err;
    if(StoreRegulatoryLocation(location) != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Failed to store RegulatoryLocation");
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) {
    return SilabsConfig::ReadConfigValueStr(SilabsConfig::kConfigKey_CountryCode, buf, bufSize, codeLen);
}

CHIP_ERROR ConfigurationManagerImpl::StoreSerialNumber(const char* serialNum, size_t serialNumLen) {
    return SilabsConfig::WriteConfigValueStr(SilabsConfig::kConfigKey_SerialNum, serialNum, serialNumLen);
}

CHIP_ERROR ConfigurationManagerImpl::StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) {
    return SilabsConfig::WriteConfigValueStr(SilabsConfig::kConfigKey_ManufacturingDate, mfgDate, mfgDateLen);
}

// Software version, reboot count and boot reason cannot be stored; their getters answer from
// constants or from the boot counter that Init keeps.
CHIP_ERROR ConfigurationManagerImpl::StoreSoftwareVersion(uint32_t) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

CHIP_ERROR ConfigurationManagerImpl::StoreHardwareVersion(uint16_t hardwareVer) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_HardwareVersion, static_cast<uint32_t>(hardwareVer));
}

CHIP_ERROR ConfigurationManagerImpl::StoreRegulatoryLocation(uint8_t location) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_RegulatoryLocation, static_cast<uint32_t>(location));
}

CHIP_ERROR ConfigurationManagerImpl::StoreCountryCode(const char* code, size_t codeLen) {
    return SilabsConfig::WriteConfigValueStr(SilabsConfig::kConfigKey_CountryCode, code, codeLen);
}

// Reads the same key that Init increments, so this counts the recorded Init runs.
CHIP_ERROR ConfigurationManagerImpl::GetRebootCount(uint32_t& rebootCount) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_BootCount, rebootCount);
}

CHIP_ERROR ConfigurationManagerImpl::StoreRebootCount(uint32_t) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

CHIP_ERROR ConfigurationManagerImpl::GetTotalOperationalHours(uint32_t& totalOperationalHours) {
    const CHIP_ERROR err =
        SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, totalOperationalHours);
    // A value never written counts as zero hours; any other read error is passed on unchanged.
    if(err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND) {
        totalOperationalHours = 0;
        return CHIP_NO_ERROR;
    }
    return err;
}

CHIP_ERROR ConfigurationManagerImpl::StoreTotalOperationalHours(uint32_t totalOperationalHours) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_TotalOperationalHours, totalOperationalHours);
}

CHIP_ERROR ConfigurationManagerImpl::GetBootReason(uint32_t& bootReason) {
    // Always reported as 0, whatever caused the last reset.
    bootReason = 0;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::StoreBootReason(uint32_t) { return CHIP_ERROR_UNSUPPORTED_CHIP_FEATURE; }

CHIP_ERROR ConfigurationManagerImpl::GetUniqueId(char* buf, size_t bufSize) {
    size_t len = 0;
    // Fails if the store has no ID or the text does not fit. It also requires a terminator at
    // `len`, so callers get a usable C string.
    const CHIP_ERROR err = SilabsConfig::ReadConfigValueStr(SilabsConfig::kConfigKey_UniqueId, buf, bufSize, len);
    if(err != CHIP_NO_ERROR) return err;
    if(len >= bufSize) return CHIP_ERROR_BUFFER_TOO_SMALL;
    if(buf[len] != '\0') return CHIP_ERROR_INVALID_STRING_LENGTH;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) {
    return SilabsConfig::WriteConfigValueStr(SilabsConfig::kConfigKey_UniqueId, uniqueId, uniqueIdLen);
}

CHIP_ERROR ConfigurationManagerImpl::GenerateUniqueId(char* buf, size_t bufSize) {
    // Eight random bytes become 16 uppercase hex characters plus a terminator, so the buffer needs
    // at least 17 bytes. The bytes are taken in the machine's own order.
    const uint64_t random = Crypto::GetRandU64();
    uint8_t bytes[sizeof random];
    std::memcpy(bytes, &random, sizeof bytes);
    return Encoding::BytesToHex(bytes, sizeof bytes, buf, bufSize, Encoding::HexFlags::kUppercaseAndNullTerminate);
}

CHIP_ERROR ConfigurationManagerImpl::GetFailSafeArmed(bool& val) {
    return SilabsConfig::ReadConfigValue(SilabsConfig::kConfigKey_FailSafeArmed, val);
}

CHIP_ERROR ConfigurationManagerImpl::SetFailSafeArmed(bool val) {
    return SilabsConfig::WriteConfigValue(SilabsConfig::kConfigKey_FailSafeArmed, val);
}

CHIP_ERROR ConfigurationManagerImpl::GetBLEDeviceIdentificationInfo(Ble::ChipBLEDeviceIdentificationInfo& deviceIdInfo) {
    // The info is reset first and then filled field by field; the first failing lookup returns
    // with the earlier fields already set.
    deviceIdInfo.Init();
    DeviceInstanceInfoProvider* instance = GetDeviceInstanceInfoProvider();
    CommissionableDataProvider* commissionable = GetCommissionableDataProvider();
    // Both providers must be registered, or nothing is filled.
    if(!instance || !commissionable) return CHIP_ERROR_INCORRECT_STATE;
    uint16_t id = 0;
    CHIP_ERROR err = instance->GetVendorId(id);
    if(err != CHIP_NO_ERROR) return err;
    deviceIdInfo.SetVendorId(id);
    err = instance->GetProductId(id);
    if(err != CHIP_NO_ERROR) return err;
    deviceIdInfo.SetProductId(id);
    uint16_t discriminator = 0;
    err = commissionable->GetSetupDiscriminator(discriminator);
    if(err != CHIP_NO_ERROR) return err;
    // Only the low 12 bits of the discriminator are kept; for example, 0x1F40 becomes 0xF40.
    deviceIdInfo.SetDeviceDiscriminator(discriminator & 0xFFF);
    return CHIP_NO_ERROR;
}

bool ConfigurationManagerImpl::IsFullyProvisioned() { return true; }

// A factory reset erases nothing on this device.
void ConfigurationManagerImpl::DoFactoryReset(intptr_t) {}

// The reset runs later on the platform's work queue, and a failure to schedule it is ignored.
void ConfigurationManagerImpl::InitiateFactoryReset() { (void)PlatformMgr().ScheduleWork(DoFactoryReset, 0); }

void ConfigurationManagerImpl::LogDeviceConfig() {
    ChipLogProgress(DeviceLayer, "Device Configuration:");
    // Each field is logged even when its provider or lookup fails, using a placeholder or zero,
    // and nothing here returns an error.
    DeviceInstanceInfoProvider* instance = GetDeviceInstanceInfoProvider();
    CommissionableDataProvider* commissionable = GetCommissionableDataProvider();
    // One 64-byte buffer is reused, first for the serial number and then for the product name.
    char text[64];
    if(instance && instance->GetSerialNumber(text, sizeof text) == CHIP_NO_ERROR) {
        ChipLogProgress(DeviceLayer, "  Serial Number: %s", text);
    } else {
        ChipLogProgress(DeviceLayer, "  Serial Number: (not set)");
    }
    uint16_t vendorId = 0;
    if(!instance || instance->GetVendorId(vendorId) != CHIP_NO_ERROR) vendorId = 0;
    ChipLogProgress(DeviceLayer, "  Vendor Id: %u (0x%X)", vendorId, vendorId);
    uint16_t productId = 0;
    if(!instance || instance->GetProductId(productId) != CHIP_NO_ERROR) productId = 0;
    ChipLogProgress(DeviceLayer, "  Product Id: %u (0x%X)", productId, productId);
    const CHIP_ERROR nameErr = instance ? instance->GetProductName(text, sizeof text) : CHIP_ERROR_INCORRECT_STATE;
    if(nameErr == CHIP_NO_ERROR) {
        ChipLogProgress(DeviceLayer, "  Product Name: %s", text);
    } else {
        // Only a product-name failure is logged as an error, with its CHIP_ERROR value in hex.
        ChipLogError(DeviceLayer, "  Product Name: n/a (%lx)", static_cast<unsigned long>(nameErr));
    }
    uint16_t hardwareVersion = 0;
    if(!instance || instance->GetHardwareVersion(hardwareVersion) != CHIP_NO_ERROR) hardwareVersion = 0;
    ChipLogProgress(DeviceLayer, "  Hardware Version: %u", hardwareVersion);
    uint16_t discriminator = 0xFFFF;
    if(!commissionable || commissionable->GetSetupDiscriminator(discriminator) != CHIP_NO_ERROR) discriminator = 0xFFFF;
    ChipLogProgress(DeviceLayer, "  Setup Discriminator (0xFFFF for UNKNOWN/ERROR): %u (0x%X)", discriminator,
                    discriminator);
    uint16_t year = 0;
    uint8_t month = 0;
    uint8_t day = 0;
    if(instance && instance->GetManufacturingDate(year, month, day) == CHIP_NO_ERROR) {
        ChipLogProgress(DeviceLayer, "  Manufacturing Date: %04u-%02u-%02u", year, month, day);
    } else {
        ChipLogProgress(DeviceLayer, "  Manufacturing Date: (not set)");
    }
    // The device type comes from GetDeviceTypeId, whose fixed answer is what gets logged.
    uint32_t deviceType = 0;
    (void)GetDeviceTypeId(deviceType);
    ChipLogProgress(DeviceLayer, "  Device Type: %lu (0x%lX)", static_cast<unsigned long>(deviceType),
                    static_cast<unsigned long>(deviceType));
}

bool ConfigurationManagerImpl::IsCommissionableDeviceTypeEnabled() { return false; }

CHIP_ERROR ConfigurationManagerImpl::GetDeviceTypeId(uint32_t& deviceType) {
    deviceType = 0xFFFF;
    return CHIP_NO_ERROR;
}

bool ConfigurationManagerImpl::IsCommissionableDeviceNameEnabled() { return false; }

// Answers even though IsCommissionableDeviceNameEnabled reports false.
CHIP_ERROR ConfigurationManagerImpl::GetCommissionableDeviceName(char* buf, size_t bufSize) {
    return copy_text(kCommissionableDeviceName, buf, bufSize);
}

CHIP_ERROR ConfigurationManagerImpl::GetInitialPairingHint(uint16_t& pairingHint) {
    pairingHint = 33;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetInitialPairingInstruction(char* buf, size_t bufSize) {
    // copy_text writes just the terminator here, so any buffer of one byte or more succeeds.
    return copy_text("", buf, bufSize);
}

CHIP_ERROR ConfigurationManagerImpl::GetSecondaryPairingHint(uint16_t& pairingHint) {
    pairingHint = 36;
    return CHIP_NO_ERROR;
}

CHIP_ERROR ConfigurationManagerImpl::GetSecondaryPairingInstruction(char* buf, size_t bufSize) {
    return copy_text("", buf, bufSize);
}

CHIP_ERROR ConfigurationManagerImpl::GetLocationCapability(uint8_t& location) {
    location = 0; // indoor
    return CHIP_NO_ERROR;
}

bool ConfigurationManagerImpl::CanFactoryReset() { return true; }

// The key and the migration counter key are compared by their low bytes only, so any key whose low
// byte matches is refused. A missing counter is reported with the persisted-storage not-found code
// instead of the configuration store's code.
CHIP_ERROR ConfigurationManagerImpl::ReadPersistedStorageValue(Key key, uint32_t& value) {
    // Counter 3 of the page is the migration version, not a counter.
    if(persisted_counter(key) == (SilabsConfig::kConfigKey_MigrationCounter & 0xFFu)) return CHIP_ERROR_INVALID_ARGUMENT;
    const CHIP_ERROR err = SilabsConfig::ReadConfigValueCounter(static_cast<uint8_t>(persisted_counter(key)), value);
    return err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND : err;
}

// Uses the same low-byte mapping and refusal as the read, so both directions agree on which
// counter a key names.
CHIP_ERROR ConfigurationManagerImpl::WritePersistedStorageValue(Key key, uint32_t value) {
    if(persisted_counter(key) == (SilabsConfig::kConfigKey_MigrationCounter & 0xFFu)) return CHIP_ERROR_INVALID_ARGUMENT;
    const CHIP_ERROR err = SilabsConfig::WriteConfigValueCounter(static_cast<uint8_t>(persisted_counter(key)), value);
    return err == CHIP_DEVICE_ERROR_CONFIG_NOT_FOUND ? CHIP_ERROR_PERSISTED_STORAGE_VALUE_NOT_FOUND : err;
}

// These accessors pass keys straight to the configuration store, without the low-byte mapping used
// for persisted counters.
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, bool& val) { return SilabsConfig::ReadConfigValue(key, val); }
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint32_t& val) { return SilabsConfig::ReadConfigValue(key, val); }
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValue(Key key, uint64_t& val) { return SilabsConfig::ReadConfigValue(key, val); }
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueStr(key, buf, bufSize, outLen);
}
CHIP_ERROR ConfigurationManagerImpl::ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen) {
    return SilabsConfig::ReadConfigValueBin(key, buf, bufSize, outLen, 0);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, bool val) { return SilabsConfig::WriteConfigValue(key, val); }
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint32_t val) { return SilabsConfig::WriteConfigValue(key, val); }
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValue(Key key, uint64_t val) { return SilabsConfig::WriteConfigValue(key, val); }
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(Key key, const char* str) {
    // A null text is written with length 0 instead of being passed to strlen.
    return SilabsConfig::WriteConfigValueStr(key, str, str ? std::strlen(str) : 0);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueStr(Key key, const char* str, size_t strLen) {
    return SilabsConfig::WriteConfigValueStr(key, str, strLen);
}
CHIP_ERROR ConfigurationManagerImpl::WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen) {
    return SilabsConfig::WriteConfigValueBin(key, data, dataLen);
}
void ConfigurationManagerImpl::RunConfigUnitTest() {}

} // namespace chip::DeviceLayer
