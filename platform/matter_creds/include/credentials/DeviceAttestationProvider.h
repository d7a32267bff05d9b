#pragma once
// The device attestation credentials from the attestation setting.
#include <credentials/DeviceAttestationCredsProvider.h>

namespace chip::Credentials {

// The provider over the setting: the declaration, the DAC and the PAI as
// stored, no firmware information, signatures (raw r || s, P-256 ECDSA
// with SHA-256) with the stored DAC key. The key is read for each
// signature and wiped after it; it is never logged.
DeviceAttestationCredentialsProvider* GetSettingDACProvider();

} // namespace chip::Credentials
