// The test attestation credentials for vendor 0xFFF1, product 0x8001.
#pragma once

#include <credentials/DeviceAttestationCredsProvider.h>

namespace chip::Credentials::Examples {

DeviceAttestationCredentialsProvider* GetExampleDACProvider();

} // namespace chip::Credentials::Examples
