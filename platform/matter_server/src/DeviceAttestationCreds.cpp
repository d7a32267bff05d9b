/*
 * Keeps the process's device attestation credentials provider in one global pointer, set and read
 * through the accessors. A simulator reset hook, registered when the file's static object is
 * built, returns the pointer to null. The example provider lookup is routed to the provider chosen
 * by the attestation setting.
 */
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/DeviceAttestationProvider.h>
#include <credentials/examples/DeviceAttestationCredsExample.h>

#include <sim_reset.h>

namespace chip::Credentials {

namespace {

DeviceAttestationCredentialsProvider* sProvider = nullptr;

struct Registration {
    // The hook is added once, during static initialisation, so every later simulator reset clears
    // the provider.
    Registration() { sim_reset_hook_add([](void*) { sProvider = nullptr; }, nullptr); }
} registration;

} // namespace

DeviceAttestationCredentialsProvider* GetDeviceAttestationCredentialsProvider() { return sProvider; }
void SetDeviceAttestationCredentialsProvider(DeviceAttestationCredentialsProvider* provider) { sProvider = provider; }

// The example provider is the one over the attestation setting.
DeviceAttestationCredentialsProvider* Examples::GetExampleDACProvider() { return GetSettingDACProvider(); }

} // namespace chip::Credentials
