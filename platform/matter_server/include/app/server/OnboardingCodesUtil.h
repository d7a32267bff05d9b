// The node's onboarding codes from its commissioning data, as the installed
// providers give it: a person commissions the node by one of them.
#pragma once

#include <lib/core/CHIPError.h>
#include <setup_payload/SetupPayload.h>

#include <cstdint>

namespace chip {

struct OnboardingCodes {
    char qrCode[kQRCodeLength + 1] = {};
    char manualPairingCode[kManualPairingCodeLength + 1] = {};
};

// Passcode and discriminator from the commissionable-data provider, vendor
// and product ids from the device-instance provider, the standard flow and
// the discovery capabilities `rendezvous`. The first provider error is
// returned; CHIP_ERROR_INCORRECT_STATE while a provider is missing.
CHIP_ERROR GetPayloadContents(PayloadContents& payload, uint8_t rendezvous);
CHIP_ERROR GetOnboardingCodes(OnboardingCodes& codes, uint8_t rendezvous);

// Logs both codes, one line each (application-server module, progress).
void PrintOnboardingCodes(const OnboardingCodes& codes);

} // namespace chip
