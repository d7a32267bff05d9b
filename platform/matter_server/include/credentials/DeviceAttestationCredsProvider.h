// The device's attestation credentials: certification declaration, firmware
// information, device and intermediate certificates, and signing with the
// device attestation key.
#pragma once

#include <lib/core/CHIPError.h>
#include <lib/support/CHIPMem.h>
#include <lib/support/Span.h>

namespace chip::Credentials {

class DeviceAttestationCredentialsProvider : public Platform::HeapObject {
public:
    virtual ~DeviceAttestationCredentialsProvider() = default;
    virtual CHIP_ERROR GetCertificationDeclaration(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetFirmwareInformation(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan& outBuffer) = 0;
    virtual CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan& messageToSign, MutableByteSpan& outSignBuffer) = 0;
};

// The installed provider; null until set.
DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider();
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider);

} // namespace chip::Credentials
