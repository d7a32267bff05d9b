// The device layer's fronts: every SDK entry point passed on to the device's
// implementation, and the SDK's own common pieces around them.
#include <lib/support/logging/CHIPLogging.h>
#include <platform/CommissionableDataProvider.h>
#include <platform/ConfigurationManager.h>
#include <platform/ConnectivityManager.h>
#include <platform/DiagnosticDataProvider.h>
#include <platform/PlatformManager.h>
#include <platform/internal/GenericPlatformManagerImpl.h>

#include <platform/zyn/ConfigurationManagerImpl.h>
#include <platform/zyn/ConnectivityManagerImpl.h>
#include <platform/zyn/DiagnosticDataProviderImpl.h>
#include <platform/zyn/KeyValueStoreManagerImpl.h>
#include <platform/zyn/PlatformManagerImpl.h>
#include <platform/zyn/SystemLayerImplMivo.h>
#include <platform/zyn/SystemTimeSupport.h>

#include <crypto/CHIPCryptoPAL.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>

#include <sim_reset.h>

#include <cstdlib>

namespace chip::DeviceLayer {

namespace {

// Provider stored by SetCommissionableDataProvider. It is null until a provider is set, and null
// again after each simulator reset.
CommissionableDataProvider* sCommissionableDataProvider = nullptr;
DeviceInstanceInfoProvider* sDeviceInstanceInfoProvider = nullptr;
DiagnosticDataProvider* sDiagnosticDataProvider = nullptr;

// Holds at most one pending start-step failure, armed by Test::FailStackStartStep. A later
// FailStackStartStep call replaces the pending one rather than queueing beside it.
struct StepFailure {
    bool armed = false;
    Internal::StackStartStep step{};
    CHIP_ERROR error = CHIP_NO_ERROR;
} sStepFailure;

// Runs as a simulator reset hook. It clears all three provider pointers and disarms any pending
// step failure, so each reset starts with the default diagnostic provider and no injected errors.
void reset_state(void*) {
    sCommissionableDataProvider = nullptr;
    sDeviceInstanceInfoProvider = nullptr;
    sDiagnosticDataProvider = nullptr;
    sStepFailure = StepFailure{};
}

// Constructing this namespace-scope object registers reset_state during static initialization, so
// the hook is in place before any code in this file can run.
struct Registration {
    Registration() { sim_reset_hook_add(&reset_state, nullptr); }
} registration;

// If the armed failure names this step, it is disarmed and its stored error is returned without
// calling run. Otherwise the real step runs. Example: after FailStackStartStep(UDP, X), the next
// GenericInitChipStack runs entropy, system layer and configuration manager, then returns X. A
// second call runs all five steps.
CHIP_ERROR injected(Internal::StackStartStep step, CHIP_ERROR (*run)()) {
    if(sStepFailure.armed && sStepFailure.step == step) {
        sStepFailure.armed = false;
        return sStepFailure.error;
    }
    return run();
}

} // namespace

// Impl downcasts to PlatformManagerImpl. This relies on the object being a PlatformManagerImpl, as
// the instance PlatformMgr returns is.
PlatformManagerImpl* PlatformManager::Impl() { return static_cast<PlatformManagerImpl*>(this); }
const PlatformManagerImpl* PlatformManager::Impl() const { return static_cast<const PlatformManagerImpl*>(this); }

// Succeeds at most once: after a success, later calls return CHIP_NO_ERROR without touching the
// implementation. A failure leaves mInitialized false, so the next call runs _InitChipStack again
// from the start.
CHIP_ERROR PlatformManager::InitChipStack() {
    if(mInitialized) return CHIP_NO_ERROR;
    const CHIP_ERROR err = Impl()->_InitChipStack();
    mInitialized = err == CHIP_NO_ERROR;
    return err;
}
// This method and the PlatformManager methods after it pass their arguments and results straight
// through to the matching underscore method of the implementation.
CHIP_ERROR PlatformManager::AddEventHandler(EventHandlerFunct h, intptr_t arg) { return Impl()->_AddEventHandler(h, arg); }
void PlatformManager::RemoveEventHandler(EventHandlerFunct h, intptr_t arg) { Impl()->_RemoveEventHandler(h, arg); }
CHIP_ERROR PlatformManager::ScheduleWork(AsyncWorkFunct f, intptr_t arg) { return Impl()->_ScheduleWork(f, arg); }
CHIP_ERROR PlatformManager::ScheduleBackgroundWork(AsyncWorkFunct f, intptr_t arg) {
    return Impl()->_ScheduleBackgroundWork(f, arg);
}
void PlatformManager::RunEventLoop() { Impl()->_RunEventLoop(); }
void PlatformManager::LockChipStack() { Impl()->_LockChipStack(); }
void PlatformManager::UnlockChipStack() { Impl()->_UnlockChipStack(); }
bool PlatformManager::IsChipStackLockedByCurrentThread() const { return Impl()->_IsChipStackLockedByCurrentThread(); }
CHIP_ERROR PlatformManager::PostEvent(const ChipDeviceEvent* e) { return Impl()->_PostEvent(e); }
CHIP_ERROR PlatformManager::PostBackgroundEvent(const ChipDeviceEvent* e) { return Impl()->_PostBackgroundEvent(e); }
void PlatformManager::DispatchEvent(const ChipDeviceEvent* e) { Impl()->_DispatchEvent(e); }
CHIP_ERROR PlatformManager::StartChipTimer(uint32_t ms) { return Impl()->_StartChipTimer(ms); }
void PlatformManager::HandleServerStarted() { Impl()->_HandleServerStarted(); }

// Both accessors return the same static instance, one typed as the base and one as the
// implementation.
PlatformManager& PlatformMgr() { return PlatformManagerImpl::sInstance; }
PlatformManagerImpl& PlatformMgrImpl() { return PlatformManagerImpl::sInstance; }

System::Layer& SystemLayer() { return SystemLayerImpl(); }

ConfigurationManager& ConfigurationMgr() { return ConfigurationMgrImpl(); }

// The same downcast pattern as PlatformManager. It assumes this object is
// ConnectivityManagerImpl::sInstance, as ConnectivityMgr returns.
CHIP_ERROR ConnectivityManager::Init() { return static_cast<ConnectivityManagerImpl*>(this)->_Init(); }
void ConnectivityManager::OnPlatformEvent(const ChipDeviceEvent* e) {
    static_cast<ConnectivityManagerImpl*>(this)->_OnPlatformEvent(e);
}
Inet::UDPEndPointManager& ConnectivityManager::UDPEndPointManager() {
    return static_cast<ConnectivityManagerImpl*>(this)->_UDPEndPointManager();
}
ConnectivityManager& ConnectivityMgr() { return ConnectivityManagerImpl::sInstance; }
ConnectivityManagerImpl& ConnectivityMgrImpl() { return ConnectivityManagerImpl::sInstance; }

DiagnosticDataProvider& GetDiagnosticDataProviderImpl() { return DiagnosticDataProviderImpl::GetDefaultInstance(); }
// Returns the provider set through SetDiagnosticDataProvider, or the default instance while none
// is set. Passing nullptr to the setter restores the default.
DiagnosticDataProvider& GetDiagnosticDataProvider() {
    return sDiagnosticDataProvider ? *sDiagnosticDataProvider : GetDiagnosticDataProviderImpl();
}
void SetDiagnosticDataProvider(DiagnosticDataProvider* p) { sDiagnosticDataProvider = p; }

// Unlike the diagnostic provider, these two have no fallback. The getters return null until a
// setter has been called, so callers must handle null.
CommissionableDataProvider* GetCommissionableDataProvider() { return sCommissionableDataProvider; }
void SetCommissionableDataProvider(CommissionableDataProvider* p) { sCommissionableDataProvider = p; }
DeviceInstanceInfoProvider* GetDeviceInstanceInfoProvider() { return sDeviceInstanceInfoProvider; }
void SetDeviceInstanceInfoProvider(DeviceInstanceInfoProvider* p) { sDeviceInstanceInfoProvider = p; }

namespace PersistedStorage {
// Thin forwards to KeyValueStoreManagerImpl. The read count and offset pass through untouched; a
// plain static_cast is used, as in the other fronts.
CHIP_ERROR KeyValueStoreManager::Get(const char* key, void* value, size_t size, size_t* read, size_t offset) {
    return static_cast<KeyValueStoreManagerImpl*>(this)->_Get(key, value, size, read, offset);
}
CHIP_ERROR KeyValueStoreManager::Put(const char* key, const void* value, size_t size) {
    return static_cast<KeyValueStoreManagerImpl*>(this)->_Put(key, value, size);
}
CHIP_ERROR KeyValueStoreManager::Delete(const char* key) {
    return static_cast<KeyValueStoreManagerImpl*>(this)->_Delete(key);
}
KeyValueStoreManager& KeyValueStoreMgr() { return KeyValueStoreManagerImpl::sInstance; }
KeyValueStoreManagerImpl& KeyValueStoreMgrImpl() { return KeyValueStoreManagerImpl::sInstance; }
} // namespace PersistedStorage

namespace Internal {

// The eight bytes drawn are discarded. Only the DRBG call's status matters, and a failure here
// aborts stack start.
CHIP_ERROR InitEntropy() {
    // The stack's own pseudo-random numbers start from the crypto layer's source.
    uint8_t seed[8];
    return Crypto::DRBG_get_bytes(seed, sizeof seed);
}

// Brings up the layers in a fixed order: entropy, system layer, configuration manager, UDP
// endpoint manager, connectivity manager. The first failing step is logged and its error returned,
// and steps that already succeeded are not undone. msgLayerWasActive is always reported false.
CHIP_ERROR GenericInitChipStack(bool& msgLayerWasActive) {
    msgLayerWasActive = false;
    RegisterCHIPLayerErrorFormatter();
    RegisterDeviceLayerErrorFormatter();

    CHIP_ERROR err = injected(StackStartStep::Entropy, [] { return InitEntropy(); });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Entropy initialization failed: %lx", static_cast<unsigned long>(err));
        return err;
    }
    err = injected(StackStartStep::SystemLayer, [] { return SystemLayer().Init(); });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "SystemLayer initialization failed: %lx", static_cast<unsigned long>(err));
        return err;
    }
    err = injected(StackStartStep::ConfigurationManager, [] { return ConfigurationMgr().Init(); });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Configuration Manager initialization failed: %lx", static_cast<unsigned long>(err));
        return err;
    }
    // Must follow the system layer step, because the UDP endpoint manager stores the reference to
    // the system layer it is handed here.
    err = injected(StackStartStep::UDP, [] { return ConnectivityMgr().UDPEndPointManager().Init(SystemLayer()); });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "UDP initialization failed: %lx", static_cast<unsigned long>(err));
        return err;
    }
    err = injected(StackStartStep::ConnectivityManager, [] { return ConnectivityMgr().Init(); });
    if(err != CHIP_NO_ERROR) {
        ChipLogError(DeviceLayer, "Connectivity Manager initialization failed: %lx", static_cast<unsigned long>(err));
        return err;
    }
    return CHIP_NO_ERROR;
}

// Arms a one-shot failure: only the next run of that step fails, and the later steps of that start
// are not reached.
void Test::FailStackStartStep(StackStartStep step, CHIP_ERROR error) { sStepFailure = StepFailure{true, step, error}; }

} // namespace Internal

} // namespace chip::DeviceLayer

namespace chip::Platform::Internal {

// The file and line come from the caller and are only logged. If the calling thread does not hold
// the stack lock, the whole process aborts.
void AssertChipStackLockedByCurrentThread(const char* file, int line) {
    if(DeviceLayer::PlatformMgr().IsChipStackLockedByCurrentThread()) return;
    ChipLogError(DeviceLayer, "Chip stack locking error at '%s:%d'. Code is unsafe/racy", file, line);
    abort();
}

} // namespace chip::Platform::Internal

namespace chip::System {

// Wraps the bridge in a kChipLambdaEvent and posts it to the platform event queue. The result is
// PostEvent's status.
CHIP_ERROR Layer::ScheduleLambdaBridge(const DeviceLayer::LambdaBridge& bridge) {
    DeviceLayer::ChipDeviceEvent event{};
    event.Type = DeviceLayer::DeviceEventType::kChipLambdaEvent;
    event.LambdaEvent = bridge;
    return DeviceLayer::PlatformMgr().PostEvent(&event);
}

// The timeout's tick count is passed on as the millisecond argument of StartChipTimer, narrowed to
// uint32_t.
CHIP_ERROR PlatformEventing::StartTimer(Layer&, Clock::Timeout aTimeout) {
    return DeviceLayer::PlatformMgr().StartChipTimer(aTimeout.count());
}

namespace Clock::Internal {
// Every clock query through gClockBase reaches gClockImpl, declared in SystemTimeSupport.h.
ClockBase* gClockBase = &gClockImpl;
} // namespace Clock::Internal

} // namespace chip::System

namespace chip {

// Probes with a null buffer of size 0. A key holding data answers BUFFER_TOO_SMALL, and a key with
// an empty value answers NO_ERROR; both count as present. Any other error, including not found,
// counts as absent.
bool PersistentStorageDelegate::SyncDoesKeyExist(const char* key) {
    uint16_t size = 0;
    const CHIP_ERROR err = SyncGetKeyValue(key, nullptr, size);
    return err == CHIP_NO_ERROR || err == CHIP_ERROR_BUFFER_TOO_SMALL;
}

// On entry size is the buffer's capacity; on return it is the number of bytes Get reported
// reading, narrowed to uint16_t. If Get does not set the count, size becomes 0.
CHIP_ERROR KvsPersistentStorageDelegate::SyncGetKeyValue(const char* key, void* buffer, uint16_t& size) {
    size_t read = 0;
    const CHIP_ERROR err = DeviceLayer::PersistedStorage::KeyValueStoreMgr().Get(key, buffer, size, &read);
    size = static_cast<uint16_t>(read);
    return err;
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncSetKeyValue(const char* key, const void* value, uint16_t size) {
    return DeviceLayer::PersistedStorage::KeyValueStoreMgr().Put(key, value, size);
}

CHIP_ERROR KvsPersistentStorageDelegate::SyncDeleteKeyValue(const char* key) {
    return DeviceLayer::PersistedStorage::KeyValueStoreMgr().Delete(key);
}

} // namespace chip
