/*
 * Builds the onboarding payload from the commissionable data and device instance providers, and
 * turns it into QR and manual pairing codes for logging. GetPayloadContents fills the passcode,
 * discriminator, vendor and product, stopping at the first provider error. GetOnboardingCodes then
 * generates both strings and blanks them all if any step fails.
 */
#include <app/server/OnboardingCodesUtil.h>

#include <lib/support/logging/CHIPLogging.h>
#include <platform/CommissionableDataProvider.h>

namespace chip {

CHIP_ERROR GetPayloadContents(PayloadContents& payload, uint8_t rendezvous) {
    DeviceLayer::CommissionableDataProvider* commissionable = DeviceLayer::GetCommissionableDataProvider();
    DeviceLayer::DeviceInstanceInfoProvider* instance = DeviceLayer::GetDeviceInstanceInfoProvider();
    // Both providers are required; neither is used if either is missing.
    if(commissionable == nullptr || instance == nullptr) return CHIP_ERROR_INCORRECT_STATE;
    // The payload is reset first, so fields not set here keep their default values.
    payload = PayloadContents{};
    payload.commissioningFlow = CommissioningFlow::kStandard;
    payload.rendezvousInformation = rendezvous;
    CHIP_ERROR err = commissionable->GetSetupPasscode(payload.setUpPINCode);
    if(err == CHIP_NO_ERROR) err = commissionable->GetSetupDiscriminator(payload.discriminator);
    if(err == CHIP_NO_ERROR) err = instance->GetVendorId(payload.vendorID);
    if(err == CHIP_NO_ERROR) err = instance->GetProductId(payload.productID);
    return err;
}

CHIP_ERROR GetOnboardingCodes(OnboardingCodes& codes, uint8_t rendezvous) {
    PayloadContents payload;
    CHIP_ERROR err = GetPayloadContents(payload, rendezvous);
    MutableCharSpan qr(codes.qrCode);
    MutableCharSpan manual(codes.manualPairingCode);
    if(err == CHIP_NO_ERROR) err = GenerateQRCode(payload, qr);
    if(err == CHIP_NO_ERROR) err = GenerateManualPairingCode(payload, manual);
    // The passcode is cleared from the local payload once both codes are generated.
    payload.setUpPINCode = 0;
    // On any failure both strings are cleared, so a caller never sees one code without the other.
    if(err != CHIP_NO_ERROR) codes = OnboardingCodes{};
    return err;
}

void PrintOnboardingCodes(const OnboardingCodes& codes) {
    // Both fields are printed as C strings.
    ChipLogProgress(AppServer, "QR code payload: %s", codes.qrCode);
    ChipLogProgress(AppServer, "Manual pairing code: %s", codes.manualPairingCode);
}

} // namespace chip
