#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/examples/DeviceAttestationCredsExample.h>

#include <sim_reset.h>

namespace chip::Credentials {

namespace {

DeviceAttestationCredentialsProvider* sProvider = nullptr;

struct Registration {
    Registration() { sim_reset_hook_add([](void*) { sProvider = nullptr; }, nullptr); }
} registration;

// The test credentials come with operational certificates; until then the
// provider has no certificate or key to give.
class ExampleDACProvider : public DeviceAttestationCredentialsProvider {
public:
    CHIP_ERROR GetCertificationDeclaration(MutableByteSpan&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetFirmwareInformation(MutableByteSpan& outBuffer) override {
        // No firmware information is kept: an empty one is valid.
        outBuffer.reduce_size(0);
        return CHIP_NO_ERROR;
    }
    CHIP_ERROR GetDeviceAttestationCert(MutableByteSpan&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR GetProductAttestationIntermediateCert(MutableByteSpan&) override { return CHIP_ERROR_NOT_IMPLEMENTED; }
    CHIP_ERROR SignWithDeviceAttestationKey(const ByteSpan&, MutableByteSpan&) override {
        return CHIP_ERROR_NOT_IMPLEMENTED;
    }
};

ExampleDACProvider sExampleDACProvider;

} // namespace

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() { return sProvider; }
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) { sProvider = provider; }

DeviceAttestationCredentialsProvider* Examples::GetExampleDACProvider() { return &sExampleDACProvider; }

} // namespace chip::Credentials
