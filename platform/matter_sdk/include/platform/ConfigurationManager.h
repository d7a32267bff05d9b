// The device layer's configuration manager interface.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>
#include <system/SystemClock.h>

#include <cstddef>
#include <cstdint>

namespace chip::Ble {
// The BLE advertisement's identification record.
struct ChipBLEDeviceIdentificationInfo {
    // First of the record's eight single-byte fields, laid out in the order they appear.
    uint8_t OpCode;
    // Two bytes, little-endian: the low 12 bits of the word are the discriminator, and the top
    // four bits of byte [1] carry the advertisement version.
    uint8_t DeviceDiscriminatorAndAdvVersion[2];
    uint8_t DeviceVendorId[2];
    uint8_t DeviceProductId[2];
    uint8_t AdditionalDataFlag;

    // Assigns a value-initialised record, zeroing all eight bytes, including the version nibble.
    void Init() { *this = ChipBLEDeviceIdentificationInfo{}; }
    // Rebuilds the little-endian word and masks it to 12 bits, dropping the version: bytes {0x34,
    // 0xA2} give 0xA234 & 0xFFF = 0x234.
    uint16_t GetDeviceDiscriminator() const {
        return static_cast<uint16_t>((DeviceDiscriminatorAndAdvVersion[0] | DeviceDiscriminatorAndAdvVersion[1] << 8) &
                                     0xFFF);
    }
    void SetDeviceDiscriminator(uint16_t d) {
        // Keeps only the version nibble of byte [1], shifted back into bits 12 to 15, so setting
        // the discriminator never changes the version.
        const uint16_t adv = static_cast<uint16_t>(DeviceDiscriminatorAndAdvVersion[1] & 0xF0) << 8;
        // The discriminator is cut to 12 bits before merging. For d = 0x1F00 with version nibble
        // 0xA0, the result is 0xF00 | 0xA000 = 0xAF00, stored as bytes {0x00, 0xAF}.
        const uint16_t v = static_cast<uint16_t>((d & 0xFFF) | adv);
        DeviceDiscriminatorAndAdvVersion[0] = static_cast<uint8_t>(v);
        DeviceDiscriminatorAndAdvVersion[1] = static_cast<uint8_t>(v >> 8);
    }
    // Vendor and product IDs are little-endian too: bytes {0xF1, 0xFF} read back as 0xFFF1, and
    // SetVendorId(0xFFF1) writes them back in that order.
    uint16_t GetVendorId() const { return static_cast<uint16_t>(DeviceVendorId[0] | DeviceVendorId[1] << 8); }
    void SetVendorId(uint16_t v) {
        DeviceVendorId[0] = static_cast<uint8_t>(v);
        DeviceVendorId[1] = static_cast<uint8_t>(v >> 8);
    }
    uint16_t GetProductId() const { return static_cast<uint16_t>(DeviceProductId[0] | DeviceProductId[1] << 8); }
    void SetProductId(uint16_t v) {
        DeviceProductId[0] = static_cast<uint8_t>(v);
        DeviceProductId[1] = static_cast<uint8_t>(v >> 8);
    }
};
// Every field is a byte or a byte array, so there is no padding. The assert pins the record at the
// eight bytes carried in the advertisement.
static_assert(sizeof(ChipBLEDeviceIdentificationInfo) == 8);
} // namespace chip::Ble

namespace chip::DeviceLayer {

// Abstract configuration store with no default bodies: a device class must implement every
// Get/Store pair, the factory-reset and provisioning queries, and Init.
class ConfigurationManager : public Platform::HeapObject {
public:
    using Key = uint32_t;

    virtual CHIP_ERROR GetPrimaryMACAddress(MutableByteSpan& buf) = 0;
    virtual CHIP_ERROR GetPrimaryWiFiMACAddress(uint8_t* buf) = 0;
    virtual CHIP_ERROR GetPrimary802154MACAddress(uint8_t* buf) = 0;
    virtual CHIP_ERROR GetSoftwareVersionString(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSoftwareVersion(uint32_t& softwareVer) = 0;
    virtual CHIP_ERROR GetFirmwareBuildChipEpochTime(System::Clock::Seconds32& buildTime) = 0;
    virtual CHIP_ERROR SetFirmwareBuildChipEpochTime(System::Clock::Seconds32 buildTime) = 0;
    virtual CHIP_ERROR GetRegulatoryLocation(uint8_t& location) = 0;
    // The country code's length comes back through codeLen, apart from the buffer size the caller
    // passes in.
    virtual CHIP_ERROR GetCountryCode(char* buf, size_t bufSize, size_t& codeLen) = 0;
    virtual CHIP_ERROR StoreSerialNumber(const char* serialNum, size_t serialNumLen) = 0;
    virtual CHIP_ERROR StoreManufacturingDate(const char* mfgDate, size_t mfgDateLen) = 0;
    virtual CHIP_ERROR StoreSoftwareVersion(uint32_t softwareVer) = 0;
    virtual CHIP_ERROR StoreHardwareVersion(uint16_t hardwareVer) = 0;
    virtual CHIP_ERROR StoreRegulatoryLocation(uint8_t location) = 0;
    virtual CHIP_ERROR StoreCountryCode(const char* code, size_t codeLen) = 0;
    virtual CHIP_ERROR GetRebootCount(uint32_t& rebootCount) = 0;
    virtual CHIP_ERROR StoreRebootCount(uint32_t rebootCount) = 0;
    virtual CHIP_ERROR GetTotalOperationalHours(uint32_t& totalOperationalHours) = 0;
    virtual CHIP_ERROR StoreTotalOperationalHours(uint32_t totalOperationalHours) = 0;
    virtual CHIP_ERROR GetBootReason(uint32_t& bootReason) = 0;
    virtual CHIP_ERROR StoreBootReason(uint32_t bootReason) = 0;
    virtual CHIP_ERROR GetUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR StoreUniqueId(const char* uniqueId, size_t uniqueIdLen) = 0;
    virtual CHIP_ERROR GenerateUniqueId(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetFailSafeArmed(bool& val) = 0;
    virtual CHIP_ERROR SetFailSafeArmed(bool val) = 0;
    virtual CHIP_ERROR GetBLEDeviceIdentificationInfo(Ble::ChipBLEDeviceIdentificationInfo& deviceIdInfo) = 0;
    virtual bool IsFullyProvisioned() = 0;
    virtual void InitiateFactoryReset() = 0;
    virtual void LogDeviceConfig() = 0;
    virtual bool IsCommissionableDeviceTypeEnabled() = 0;
    virtual CHIP_ERROR GetDeviceTypeId(uint32_t& deviceType) = 0;
    virtual bool IsCommissionableDeviceNameEnabled() = 0;
    virtual CHIP_ERROR GetCommissionableDeviceName(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetInitialPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetInitialPairingInstruction(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetSecondaryPairingHint(uint16_t& pairingHint) = 0;
    virtual CHIP_ERROR GetSecondaryPairingInstruction(char* buf, size_t bufSize) = 0;
    virtual CHIP_ERROR GetLocationCapability(uint8_t& location) = 0;
    virtual CHIP_ERROR Init() = 0;
    virtual bool CanFactoryReset() = 0;
    // These take the numeric Key alias (a uint32_t), not a string key, and move one 32-bit value
    // at a time.
    virtual CHIP_ERROR ReadPersistedStorageValue(Key key, uint32_t& value) = 0;
    virtual CHIP_ERROR WritePersistedStorageValue(Key key, uint32_t value) = 0;
    virtual ~ConfigurationManager() = default;
};

// Returns a reference, so callers never handle a null manager.
ConfigurationManager& ConfigurationMgr();

} // namespace chip::DeviceLayer
