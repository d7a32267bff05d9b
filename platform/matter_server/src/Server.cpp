#include <app/server/Server.h>

#include <app/util/attribute-storage.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConnectivityManager.h>
#include <platform/PlatformManager.h>
#include <system/SystemLayer.h>

#include <sim_reset.h>

#include <new>

namespace chip {

namespace {

// Built afresh at every core reset and never destroyed: nothing of it runs
// after the core stops.
alignas(Server) unsigned char sServerStorage[sizeof(Server)];

// The static resources of the common case; the storage is the key-value
// store's delegate.
KvsPersistentStorageDelegate sKvsPersistentStorageDelegate;
Crypto::OperationalKeystore sOperationalKeystore;
Credentials::OperationalCertificateStore sOpCertStore;
app::reporting::ReportScheduler sReportScheduler;
Crypto::SessionKeystore sSessionKeystore;
Credentials::GroupDataProvider sGroupDataProvider;
SessionResumptionStorage sSessionResumptionStorage;
Access::AccessControlDelegate sAccessDelegate;
app::AclStorage sAclStorage;
app::SubscriptionResumptionStorage sSubscriptionResumptionStorage;

CHIP_ERROR sInjectedInitFailure = CHIP_NO_ERROR;

void reset_state(void*) {
    new(sServerStorage) Server();
    sInjectedInitFailure = CHIP_NO_ERROR;
}

struct Registration {
    Registration() {
        reset_state(nullptr);
        sim_reset_hook_add(&reset_state, nullptr);
    }
} registration;

} // namespace

Server& Server::GetInstance() { return *std::launder(reinterpret_cast<Server*>(sServerStorage)); }

CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    persistentStorageDelegate = &sKvsPersistentStorageDelegate;
    operationalKeystore = &sOperationalKeystore;
    opCertStore = &sOpCertStore;
    reportScheduler = &sReportScheduler;
    sessionKeystore = &sSessionKeystore;
    groupDataProvider = &sGroupDataProvider;
    sessionResumptionStorage = &sSessionResumptionStorage;
    accessDelegate = &sAccessDelegate;
    aclStorage = &sAclStorage;
    subscriptionResumptionStorage = &sSubscriptionResumptionStorage;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Server::Init(const ServerInitParams& params) {
    if(mInitialized) return CHIP_ERROR_INCORRECT_STATE;
    if(params.persistentStorageDelegate == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    mDeviceStorage = params.persistentStorageDelegate;
    mOperationalServicePort = params.operationalServicePort;
    mUserDirectedCommissioningPort = params.userDirectedCommissioningPort;

    if(sInjectedInitFailure != CHIP_NO_ERROR) {
        const CHIP_ERROR err = sInjectedInitFailure;
        sInjectedInitFailure = CHIP_NO_ERROR;
        return err;
    }

    CHIP_ERROR err = mFabrics.Init(mDeviceStorage);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Failed to load the fabric table: %lx", static_cast<unsigned long>(err));
        return err;
    }

    err = mTransport.Init(DeviceLayer::ConnectivityMgr().UDPEndPointManager(), mOperationalServicePort);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Failed to open UDP port %u: %lx", static_cast<unsigned>(mOperationalServicePort),
            static_cast<unsigned long>(err));
        return err;
    }
    if((err = mSessions.Init(&DeviceLayer::SystemLayer(), &mTransport)) != CHIP_NO_ERROR) return err;
    if((err = mExchangeMgr.Init(&mSessions)) != CHIP_NO_ERROR) return err;

    emberAfInit(mDeviceStorage);

    err = mCommissioningWindowManager.Init(this);
    if(err != CHIP_NO_ERROR) return err;

    mInitialized = true;
    ChipLogProgress(AppServer, "Server listening on UDP port %u", static_cast<unsigned>(mOperationalServicePort));
    DeviceLayer::PlatformMgr().HandleServerStarted();
    return CHIP_NO_ERROR;
}

void Test::FailServerInit(CHIP_ERROR error) { sInjectedInitFailure = error; }

} // namespace chip
