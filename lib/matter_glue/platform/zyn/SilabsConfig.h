// The typed configuration store on the object store: keys, encodings and
// status mapping.
#pragma once

#include <lib/core/CHIPError.h>

#include <cstddef>
#include <cstdint>

namespace chip::DeviceLayer::Internal {

// Object keys of the Matter layer: 0x87000 | base << 8 | id.
constexpr uint32_t SilabsConfigKeyOf(uint8_t keyBaseOffset, uint8_t id) {
    // Each base selects a block of 256 ids and the id picks the entry inside it. Because << binds
    // tighter than |, base 0x02 with id 0x05 gives 0x87000 | 0x200 | 0x05 = 0x87205. For the bases
    // used here, 0x02 to 0x06, the block bits stay clear of the fixed 0x87000 part, so every key
    // is a plain sum.
    return 0x87000u | static_cast<uint32_t>(keyBaseOffset) << 8 | id;
}

// This is a static-only interface over the object store. Keys are plain 32-bit numbers grouped by
// base: factory data at 0x872xx, configuration at 0x873xx, counters at 0x874xx, and the key-value
// store at 0x875xx and 0x876xx. The read and write overloads are chosen by the C++ type of the
// value.
class SilabsConfig {
public:
    using Key = uint32_t;

    // It computes the same value as SilabsConfigKeyOf but is reachable through the class. Both are
    // constexpr, so either can initialise the key constants at compile time.
    static constexpr Key SilabsConfigKey(uint8_t keyBaseOffset, uint8_t id) { return SilabsConfigKeyOf(keyBaseOffset, id); }

    // These are block selectors for SilabsConfigKeyOf. Bases 0x02 to 0x06 place all keys between
    // 0x87200 and 0x876FF.
    static constexpr uint8_t kMatterFactory_KeyBase = 0x02;
    static constexpr uint8_t kMatterConfig_KeyBase = 0x03;
    static constexpr uint8_t kMatterCounter_KeyBase = 0x04;
    static constexpr uint8_t kMatterKvs_KeyBase = 0x05;
    // This is the second block of the key-value store. The store therefore spans two bases, and
    // its key range ends at 0x876FF rather than 0x875FF.
    static constexpr uint8_t kMatterKvs_ExtendedRange = 0x06;

    // Factory and device data.
    static constexpr Key kConfigKey_SerialNum = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x00);
    static constexpr Key kConfigKey_MfrDeviceId = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x01);
    static constexpr Key kConfigKey_MfrDeviceCert = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x02);
    static constexpr Key kConfigKey_MfrDevicePrivateKey = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x03);
    static constexpr Key kConfigKey_ManufacturingDate = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x04);
    static constexpr Key kConfigKey_SetupPayloadBitSet = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x05);
    static constexpr Key kConfigKey_MfrDeviceICACerts = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x06);
    static constexpr Key kConfigKey_SetupDiscriminator = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x07);
    static constexpr Key kConfigKey_Spake2pIterationCount = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x08);
    static constexpr Key kConfigKey_Spake2pSalt = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x09);
    static constexpr Key kConfigKey_Spake2pVerifier = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x0A);
    static constexpr Key kConfigKey_ProductId = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x0B);
    static constexpr Key kConfigKey_VendorId = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x0C);
    static constexpr Key kConfigKey_VendorName = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x0D);
    static constexpr Key kConfigKey_ProductName = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x0E);
    static constexpr Key kConfigKey_HardwareVersionString = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x0F);
    // Ids in the factory block are not contiguous: 0x10 and 0x1A to 0x1E carry no key.
    // Neighbouring names therefore do not imply neighbouring keys.
    static constexpr Key kConfigKey_ProductURL = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x11);
    static constexpr Key kConfigKey_PartNumber = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x12);
    static constexpr Key kConfigKey_CACerts = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x13);
    static constexpr Key kConfigKey_DeviceCerts = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x14);
    static constexpr Key kConfigKey_hostname = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x15);
    static constexpr Key kConfigKey_clientid = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x16);
    static constexpr Key kConfigKey_Test_Event_Trigger_Key = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x17);
    static constexpr Key kConfigKey_HardwareVersion = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x18);
    static constexpr Key kConfigKey_SoftwareVersionString = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x19);
    static constexpr Key kConfigKey_PersistentUniqueId = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x1F);
    // The credential-location keys fill ids 0x20 to 0x27, one per value: key id, base address,
    // then offset and size for each of DAC, PAI and CD.
    static constexpr Key kConfigKey_Creds_KeyId = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x20);
    static constexpr Key kConfigKey_Creds_Base_Addr = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x21);
    static constexpr Key kConfigKey_Creds_DAC_Offset = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x22);
    static constexpr Key kConfigKey_Creds_DAC_Size = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x23);
    static constexpr Key kConfigKey_Creds_PAI_Offset = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x24);
    static constexpr Key kConfigKey_Creds_PAI_Size = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x25);
    static constexpr Key kConfigKey_Creds_CD_Offset = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x26);
    static constexpr Key kConfigKey_Creds_CD_Size = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x27);
    // The provisioning request and version close the factory block at ids 0x28 and 0x29 (keys
    // 0x87228 and 0x87229), below its 0x30 bound.
    static constexpr Key kConfigKey_Provision_Request = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x28);
    static constexpr Key kConfigKey_Provision_Version = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x29);

    // Configuration.
    static constexpr Key kConfigKey_ServiceConfig = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x01);
    static constexpr Key kConfigKey_PairedAccountId = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x02);
    static constexpr Key kConfigKey_ServiceId = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x03);
    // Id 0x04 is skipped here, and so are 0x08, 0x0B and 0x19 to 0x1D further down.
    static constexpr Key kConfigKey_LastUsedEpochKeyId = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x05);
    static constexpr Key kConfigKey_FailSafeArmed = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x06);
    static constexpr Key kConfigKey_GroupKey = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x07);
    static constexpr Key kConfigKey_RegulatoryLocation = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x09);
    static constexpr Key kConfigKey_CountryCode = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x0A);
    static constexpr Key kConfigKey_WiFiSSID = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x0C);
    static constexpr Key kConfigKey_WiFiPSK = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x0D);
    static constexpr Key kConfigKey_WiFiSEC = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x0E);
    static constexpr Key kConfigKey_GroupKeyBase = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x0F);
    static constexpr Key kConfigKey_LockUser = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x10);
    static constexpr Key kConfigKey_Credential = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x11);
    static constexpr Key kConfigKey_LockUserName = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x12);
    static constexpr Key kConfigKey_CredentialData = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x13);
    static constexpr Key kConfigKey_UserCredentials = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x14);
    static constexpr Key kConfigKey_WeekDaySchedules = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x15);
    static constexpr Key kConfigKey_YearDaySchedules = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x16);
    static constexpr Key kConfigKey_HolidaySchedules = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x17);
    static constexpr Key kConfigKey_UniqueId = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x18);
    static constexpr Key kConfigKey_GroupKeyMax = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x1E);
    static constexpr Key kConfigKey_OpKeyMap = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x20);
    // BootCount is 0x87321 and TotalOperationalHours is 0x87322. The latter equals
    // kMaxConfigKey_MatterConfig, so it sits on the config block's upper bound.
    static constexpr Key kConfigKey_BootCount = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x21);
    static constexpr Key kConfigKey_TotalOperationalHours = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x22);

    // Counters and the migration version.
    static constexpr Key kConfigKey_LifeTimeCounter = SilabsConfigKeyOf(kMatterCounter_KeyBase, 0x02);
    // Counter keys start at id 0x02 (0x87402 and 0x87403), although the counter bounds run from id
    // 0x00 to 0x1F.
    static constexpr Key kConfigKey_MigrationCounter = SilabsConfigKeyOf(kMatterCounter_KeyBase, 0x03);

    // Key-value store: the key map, its entries, and the reserved range.
    static constexpr Key kConfigKey_KvsStringKeyMap = SilabsConfigKeyOf(kMatterKvs_KeyBase, 0x00);
    // Entry slots take ids 0x01 to 0xFF, which is 255 keys from 0x87501 to 0x875FF. Id 0x00 is
    // left to the string key map.
    static constexpr Key kConfigKey_KvsFirstKeySlot = SilabsConfigKeyOf(kMatterKvs_KeyBase, 0x01);
    static constexpr Key kConfigKey_KvsLastKeySlot = SilabsConfigKeyOf(kMatterKvs_KeyBase, 0xFF);
    // One length byte per entry slot, in the reserved range (see the store).
    static constexpr Key kConfigKey_KvsKeyLengths = SilabsConfigKeyOf(kMatterKvs_ExtendedRange, 0x00);

    // These are per-block bounds expressed as keys: factory 0x87200 to 0x87230, config 0x87300 to
    // 0x87322, and counters 0x87400 to 0x8741F.
    static constexpr Key kMinConfigKey_MatterFactory = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x00);
    static constexpr Key kMaxConfigKey_MatterFactory = SilabsConfigKeyOf(kMatterFactory_KeyBase, 0x30);
    static constexpr Key kMinConfigKey_MatterConfig = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x00);
    static constexpr Key kMaxConfigKey_MatterConfig = SilabsConfigKeyOf(kMatterConfig_KeyBase, 0x22);
    static constexpr Key kMinConfigKey_MatterCounter = SilabsConfigKeyOf(kMatterCounter_KeyBase, 0x00);
    static constexpr Key kMaxConfigKey_MatterCounter = SilabsConfigKeyOf(kMatterCounter_KeyBase, 0x1F);
    // The key-value bounds cross two bases, 0x87500 to 0x876FF, so both the entry slots and the
    // length bytes at 0x876xx fall between them.
    static constexpr Key kMinConfigKey_MatterKvs = SilabsConfigKeyOf(kMatterKvs_KeyBase, 0x00);
    static constexpr Key kMaxConfigKey_MatterKvs = SilabsConfigKeyOf(kMatterKvs_ExtendedRange, 0xFF);

    static CHIP_ERROR Init();

    // Overload resolution picks by the declared type of val. A uint8_t or int variable binds to
    // none of these references and will not compile.
    static CHIP_ERROR ReadConfigValue(Key key, bool& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint16_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint32_t& val);
    static CHIP_ERROR ReadConfigValue(Key key, uint64_t& val);
    // bufSize is the caller's capacity, and outLen is an out-parameter filled in by the call.
    static CHIP_ERROR ReadConfigValueStr(Key key, char* buf, size_t bufSize, size_t& outLen);
    // offset defaults to 0, so callers that omit it read from the start of the stored value.
    static CHIP_ERROR ReadConfigValueBin(Key key, uint8_t* buf, size_t bufSize, size_t& outLen, size_t offset = 0);
    // Counters are addressed by a one-byte index instead of a full Key.
    static CHIP_ERROR ReadConfigValueCounter(uint8_t counterIdx, uint32_t& val);
    // Writes are also chosen by argument type. A bare literal such as 5 is an int, which converts
    // equally well to bool and to each unsigned width, so the call is ambiguous until it is cast.
    static CHIP_ERROR WriteConfigValue(Key key, bool val);
    static CHIP_ERROR WriteConfigValue(Key key, uint16_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint32_t val);
    static CHIP_ERROR WriteConfigValue(Key key, uint64_t val);
    static CHIP_ERROR WriteConfigValueStr(Key key, const char* str, size_t strLen);
    static CHIP_ERROR WriteConfigValueBin(Key key, const uint8_t* data, size_t dataLen);
    static CHIP_ERROR WriteConfigValueCounter(uint8_t counterIdx, uint32_t val);
    static CHIP_ERROR ClearConfigValue(Key key);
    static bool ConfigValueExists(Key key);
    // This overload also reports the stored length through dataLen.
    static bool ConfigValueExists(Key key, size_t& dataLen);
    static bool ValidConfigKey(Key key);

    static CHIP_ERROR MapNvm3Error(uint32_t nvm3Res);
};

} // namespace chip::DeviceLayer::Internal

namespace chip::DeviceLayer::Silabs {

// Versioned migrations of the stored data, run once at the store's start.
class MigrationManager {
public:
    // The constructor is private, so outside the class this accessor is the only way to obtain an
    // instance.
    static MigrationManager& GetMigrationInstance();
    static void applyMigrations();
    // The old and new keys are raw 32-bit numbers, the same form as SilabsConfig::Key.
    static CHIP_ERROR MigrateUint32(uint32_t old_key, uint32_t new_key);
    static CHIP_ERROR MigrateUint16(uint32_t old_key, uint32_t new_key);

private:
    constexpr MigrationManager() = default;
};

CHIP_ERROR MigrateKvsMap();
CHIP_ERROR MigrateDacProvider();
CHIP_ERROR MigrateCounterConfigs();
CHIP_ERROR MigrateHardwareVersion();

} // namespace chip::DeviceLayer::Silabs
