#pragma once
// The device's commissionable-data, device-instance and device-information
// providers. The setup passcode, salt and verifier come from the
// commissioning settings (matter_setup.txt), checked at first use.
#include <platform/CommissionableDataProvider.h>
#include <platform/DeviceInfoProvider.h>

#include <cstddef>
#include <cstdint>

namespace chip::DeviceLayer {

class CommissionableDataProviderImpl : public CommissionableDataProvider {
public:
    CHIP_ERROR GetSetupDiscriminator(uint16_t& setupDiscriminator) override;
    CHIP_ERROR SetSetupDiscriminator(uint16_t setupDiscriminator) override;
    CHIP_ERROR GetSpake2pIterationCount(uint32_t& iterationCount) override;
    CHIP_ERROR GetSpake2pSalt(MutableByteSpan& saltBuf) override;
    CHIP_ERROR GetSpake2pVerifier(MutableByteSpan& verifierBuf, size_t& outVerifierLen) override;
    CHIP_ERROR GetSetupPasscode(uint32_t& setupPasscode) override;
    CHIP_ERROR SetSetupPasscode(uint32_t setupPasscode) override;

    // Puts the pairing codes these settings give beside them in the
    // settings; an error is logged.
    void StoreOnboardingCodes(const char* qrCode, const char* manualPairingCode);

    // Forgets the loaded settings; the next getter reads them again (tests).
    void ReloadSettings() { mLoaded = false; }

private:
    void LoadSettings();

    bool mLoaded = false;
    bool mValid = false;
    uint32_t mPasscode = 0;
    uint8_t mSalt[32] = {};
    size_t mSaltLength = 0;
    uint8_t mVerifier[97] = {};
};

class DeviceInstanceInfoProviderImpl : public DeviceInstanceInfoProvider {
public:
    CHIP_ERROR GetVendorName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetVendorId(uint16_t& vendorId) override;
    CHIP_ERROR GetProductName(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductId(uint16_t& productId) override;
    CHIP_ERROR GetPartNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductURL(char* buf, size_t bufSize) override;
    CHIP_ERROR GetProductLabel(char* buf, size_t bufSize) override;
    CHIP_ERROR GetSerialNumber(char* buf, size_t bufSize) override;
    CHIP_ERROR GetManufacturingDate(uint16_t& year, uint8_t& month, uint8_t& day) override;
    CHIP_ERROR GetHardwareVersion(uint16_t& hardwareVersion) override;
    CHIP_ERROR GetHardwareVersionString(char* buf, size_t bufSize) override;
    CHIP_ERROR GetRotatingDeviceIdUniqueId(MutableByteSpan& uniqueIdSpan) override;
};

namespace ZYN {
CommissionableDataProviderImpl* GetCommissionableDataProvider();
DeviceInstanceInfoProviderImpl* GetDeviceInstanceInfoProvider();
DeviceInfoProviderImpl* GetDeviceInfoProvider();
} // namespace ZYN

} // namespace chip::DeviceLayer
