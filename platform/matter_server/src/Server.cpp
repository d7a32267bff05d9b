/*
 * Keeps the one Server object in static storage, builds it with placement new at start-up and
 * again after each core reset, and brings it up in Init in order: fabric table, UDP transport,
 * sessions, exchanges, the interaction model, commissioning windows, CASE listening, then the
 * cluster servers and advertising. A fail-safe left armed across a restart is reverted during
 * Init; one that expires at run time reverts pending fabric data and closes PASE sessions, while
 * CommitCommissioning is the successful end of the same sequence. OperationalAdvertising keeps an
 * mDNS record per fabric in step with the fabric table through its delegate callbacks, and
 * OpenSessionTo resolves a node and opens a CASE session for the OTA and time-sync clients.
 */
#include <app/server/Server.h>

#include <app/clients/OtaRequestorSessions.h>

#include "ClusterServers.h"

#include <app/InteractionModelEngine.h>
#include <lib/dnssd/Advertiser.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/ConfigurationManager.h>
#include <platform/ConnectivityManager.h>
#include <platform/PlatformManager.h>
#include <protocols/secure_channel/StatusReport.h>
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
SessionResumptionStorage sSessionResumptionStorage;
Access::AccessControlDelegate sAccessDelegate;
app::AclStorage sAclStorage;
app::SubscriptionResumptionStorage sSubscriptionResumptionStorage;

// A one-shot error for the next Init: set by Test::FailServerInit, cleared when Init returns it
// and whenever the server is rebuilt.
CHIP_ERROR sInjectedInitFailure = CHIP_NO_ERROR;

// Constructs over the old bytes without running a destructor, so a reset starts with default
// members and no pending injected failure.
void build_server() {
    new(sServerStorage) Server();
    sInjectedInitFailure = CHIP_NO_ERROR;
}

// Runs as a reset hook: the interaction model engine is shut down first so it drops its exchanges
// before the server that owns them is rebuilt.
void reset_state(void*) {
    // The interaction model outlives a core reset: it lets go of the old
    // server's exchanges before the server is built again.
    app::InteractionModelEngine::GetInstance()->Shutdown();
    build_server();
}

// A static object whose constructor builds the first server and registers reset_state, so the
// server exists before any code can call GetInstance.
struct Registration {
    Registration() {
        build_server();
        sim_reset_hook_add(&reset_state, nullptr);
    }
} registration;

} // namespace

// std::launder is needed because the storage is reused by placement new at each reset; the pointer
// must reach the object living there now.
Server& Server::GetInstance() { return *std::launder(reinterpret_cast<Server*>(sServerStorage)); }

// Points every parameter at this file's static resources, except the group data provider, which
// comes from the credentials library; nothing here can fail.
CHIP_ERROR CommonCaseDeviceServerInitParams::InitializeStaticResourcesBeforeServerInit() {
    persistentStorageDelegate = &sKvsPersistentStorageDelegate;
    operationalKeystore = &sOperationalKeystore;
    opCertStore = &sOpCertStore;
    reportScheduler = &sReportScheduler;
    sessionKeystore = &sSessionKeystore;
    groupDataProvider = &Credentials::GetGroupDataProvider();
    sessionResumptionStorage = &sSessionResumptionStorage;
    accessDelegate = &sAccessDelegate;
    aclStorage = &sAclStorage;
    subscriptionResumptionStorage = &sSubscriptionResumptionStorage;
    return CHIP_NO_ERROR;
}

// Parameters are stored before the injected failure is checked, so a test failure leaves them set
// but mInitialized false, and Init can be called again.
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

    // The fabric table loads first, because the interaction model, CASE and advertising all read
    // it.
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
    // Sessions sit on the transport and exchanges on the sessions, so each must succeed before the
    // next; any failure returns before mInitialized is set.
    if((err = mSessions.Init(&DeviceLayer::SystemLayer(), &mTransport)) != CHIP_NO_ERROR) return err;
    if((err = mExchangeMgr.Init(&mSessions)) != CHIP_NO_ERROR) return err;

    // The data model with its stored attributes, then reads, writes and
    // commands on the exchanges.
    err = app::InteractionModelEngine::GetInstance()->Init(&mExchangeMgr, mDeviceStorage, &mFabrics);
    if(err != CHIP_NO_ERROR) return err;

    err = mCommissioningWindowManager.Init(this);
    if(err != CHIP_NO_ERROR) return err;

    // CASE for every fabric of the node, window or not, as long as it runs.
    if((err = mCASEServer.ListenForSessionEstablishment(mExchangeMgr, &mCASEFabrics)) != CHIP_NO_ERROR) return err;

    // The handler is set before RevertInterruptedCommissioning and the cluster servers, so any
    // fail-safe expiry from here on reverts through OnFailSafeExpired.
    mFailSafe.SetExpiryHandler(&OnFailSafeExpired, this);
    RevertInterruptedCommissioning();
    if((err = app::Clusters::RegisterGeneralCommissioningServer()) != CHIP_NO_ERROR) return err;
    if((err = app::Clusters::OperationalCredentials::RegisterServer()) != CHIP_NO_ERROR) return err;

    // Without mDNS the node is still reached by its address.
    Dnssd::ServiceAdvertiser& advertiser = Dnssd::ServiceAdvertiser::Instance();
    // An advertiser already running is kept; a failure to start it is only logged and Init goes
    // on.
    if(!advertiser.IsInitialized() &&
        (err = advertiser.Init(DeviceLayer::ConnectivityMgr().UDPEndPointManager())) != CHIP_NO_ERROR)
        ChipLogError(AppServer, "mDNS responder not started: %lx", static_cast<unsigned long>(err));

    mOperationalAdvertising.Init(*this);

    // A software update provider or a trusted time source with no session
    // to the node is reached at the address its operational service gives.
    const app::OtaSessionOpener opener = [this](FabricIndex fabric, NodeId node,
                                             std::function<void(std::optional<SessionHandle>)> done) -> CHIP_ERROR {
        // The lambda captures this, so the opener calls into whichever server was running when
        // Init ran.
        return OpenSessionTo(fabric, node, std::move(done));
    };
    app::SetOtaSessionOpener(opener);
    app::SetTimeSyncSessionOpener(opener);

    mInitialized = true;
    ChipLogProgress(AppServer, "Server listening on UDP port %u", static_cast<unsigned>(mOperationalServicePort));
    DeviceLayer::PlatformMgr().HandleServerStarted();
    return CHIP_NO_ERROR;
}

// Only one CASE establishment runs at a time, so a second request is refused with busy. Resolution
// failure or a failed session both end with done(nullopt); an error from ResolveOperational itself
// is returned instead, and done is not called then.
CHIP_ERROR Server::OpenSessionTo(FabricIndex fabric, NodeId node, std::function<void(std::optional<SessionHandle>)> done) {
    const FabricInfo* info = mFabrics.FindFabricWithIndex(fabric);
    if(info == nullptr) return CHIP_ERROR_KEY_NOT_FOUND;
    if(mCASEClient.IsRunning()) return CHIP_ERROR_BUSY;
    return Dnssd::ServiceAdvertiser::Instance().ResolveOperational(info->GetCompressedFabricId(), node,
        [this, fabric, node, done](CHIP_ERROR err, const Dnssd::ServiceAdvertiser::ResolvedAddress& at) {
            if(err == CHIP_NO_ERROR)
                err = mCASEClient.EstablishSession(mExchangeMgr, mCASEFabrics, fabric, node,
                    Transport::PeerAddress::UDP(at.ip, at.port, at.interface),
                    [done](CHIP_ERROR result, std::optional<SessionHandle> session) {
                        done(result == CHIP_NO_ERROR ? session : std::nullopt);
                    });
            if(err != CHIP_NO_ERROR) done(std::nullopt);
        });
}

// Runs only when the stored fail-safe flag reads true; a read error counts as not armed.
void Server::RevertInterruptedCommissioning() {
    bool armed = false;
    if(DeviceLayer::ConfigurationMgr().GetFailSafeArmed(armed) != CHIP_NO_ERROR || !armed) return;
    ChipLogProgress(AppServer, "The fail-safe was armed when the node stopped: reverting");
    // The table loaded the fabric AddNOC stored as still uncommitted.
    const std::optional<FabricIndex> uncommitted = mFabrics.UncommittedFabricIndex();
    mFabrics.RevertPendingFabricData();
    if(uncommitted) ChipLogProgress(AppServer, "Uncommitted fabric %u removed", static_cast<unsigned>(*uncommitted));
    const CHIP_ERROR err = DeviceLayer::ConfigurationMgr().SetFailSafeArmed(false);
    if(err != CHIP_NO_ERROR) ChipLogError(AppServer, "Failed to clear the fail-safe flag: %lx", static_cast<unsigned long>(err));
}

// self is the Server given to SetExpiryHandler.
void Server::OnFailSafeExpired(void* self, FabricIndex fabricIndex, bool addNocInvoked) {
    Server& server = *static_cast<Server*>(self);
    ChipLogProgress(AppServer, "Fail-safe expired: reverting%s", addNocInvoked ? " the new fabric" : "");
    // Root, key, fabric, its IPK and access entries; an updated NOC.
    const bool updated = server.mFabrics.PendingUpdateFabricIndex().has_value();
    server.mFabrics.RevertPendingFabricData();
    server.ClosePASESessions();
    // Sessions of a fabric AddNOC created are expired, since that fabric has just been reverted.
    if(addNocInvoked) server.mSessions.ExpireAllSessionsForFabric(fabricIndex);
    app::Clusters::SetBreadcrumb(0);
    // Subscribers are told only when a fabric or NOC that readers could see was rolled back.
    if(addNocInvoked || updated) app::Clusters::OperationalCredentials::FabricsChanged();
}

void Server::ClosePASESessions() {
    using namespace Protocols::SecureChannel;
    // The CloseSession report is encoded once and sent to every PASE session; if encoding fails,
    // none is sent, but the sessions still expire below.
    const StatusReport report(GeneralStatusCode::kSuccess, Protocols::SecureChannel::Id,
        static_cast<uint16_t>(StatusCode::kCloseSession));
    uint8_t payload[StatusReport::kFixedLength];
    size_t length = 0;
    if(report.Encode(MutableByteSpan(payload), length) == CHIP_NO_ERROR) {
        mSessions.ForEachPASESession([&](const SessionHandle& session) {
            Messaging::ExchangeContext* exchange = mExchangeMgr.NewContext(session, nullptr);
            if(exchange == nullptr) return;
            // Not acknowledged: the session is gone before an answer could come.
            const CHIP_ERROR err = exchange->SendMessage(MsgType::StatusReport, ByteSpan(payload, length),
                Messaging::SendMessageFlags::kNoAutoRequestAck);
            if(err != CHIP_NO_ERROR) ChipLogError(AppServer, "CloseSession not sent: %lx", static_cast<unsigned long>(err));
            exchange->Close();
        });
    }
    mSessions.ExpireAllPASESessions();
}

// A failed commit returns before the fail-safe is disarmed, so it stays armed and its expiry later
// reverts the pending data.
CHIP_ERROR Server::CommitCommissioning() {
    if(mFailSafe.AddNocCommandHasBeenInvoked() || mFailSafe.UpdateNocCommandHasBeenInvoked()) {
        const CHIP_ERROR err = mFabrics.CommitPendingFabricData();
        if(err != CHIP_NO_ERROR) return err;
    }
    mFailSafe.DisarmFailSafe();
    mSessions.ExpireAllPASESessions();
    app::Clusters::SetBreadcrumb(0);
    mCommissioningWindowManager.CloseCommissioningWindow();
    return CHIP_NO_ERROR;
}

// Clears the slots, advertises each fabric already in the table, then subscribes to table changes.
void Server::OperationalAdvertising::Init(Server& server) {
    mServer = &server;
    for(Advertised& a : mAdvertised) a = Advertised{};
    for(const FabricInfo& fabric : server.mFabrics.Fabrics()) Advertise(fabric);
    const CHIP_ERROR err = server.mFabrics.AddFabricDelegate(this);
    if(err != CHIP_NO_ERROR) ChipLogError(AppServer, "Fabric changes not advertised: %lx", static_cast<unsigned long>(err));
}

// The slot chosen is the one already holding this fabric's index, or else the first empty one;
// when every slot is taken by other fabrics the advertisement still goes out but is not remembered
// for removal.
void Server::OperationalAdvertising::Advertise(const FabricInfo& fabric) {
    Dnssd::OperationalAdvertisingParameters params;
    params.port = mServer->GetSecuredPort();
    params.compressedFabricId = fabric.GetCompressedFabricId();
    params.nodeId = fabric.GetNodeId();
    const CHIP_ERROR err = Dnssd::ServiceAdvertiser::Instance().AddOperational(params);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Operational advertisement failed: %lx", static_cast<unsigned long>(err));
        return;
    }
    Advertised* slot = nullptr;
    for(Advertised& a : mAdvertised) {
        if(a.index == fabric.GetFabricIndex()) slot = &a;
        if(slot == nullptr && a.index == kUndefinedFabricIndex) slot = &a;
    }
    if(slot != nullptr) *slot = Advertised{fabric.GetFabricIndex(), params.compressedFabricId, params.nodeId};
}

void Server::OperationalAdvertising::OnFabricAdded(const FabricTable& table, FabricIndex index) {
    if(const FabricInfo* fabric = table.FindFabricWithIndex(index)) Advertise(*fabric);
}

// Only a record whose node id differs from the fabric's current one is withdrawn; if the fabric is
// gone, every record for the index is withdrawn.
void Server::OperationalAdvertising::OnFabricUpdated(const FabricTable& table, FabricIndex index) {
    // Its node id may have changed: the old identity goes.
    const FabricInfo* fabric = table.FindFabricWithIndex(index);
    for(Advertised& a : mAdvertised) {
        if(a.index != index || (fabric != nullptr && a.nodeId == fabric->GetNodeId())) continue;
        Dnssd::ServiceAdvertiser::Instance().RemoveOperational(a.compressedFabricId, a.nodeId);
        a = Advertised{};
    }
    if(fabric != nullptr) Advertise(*fabric);
}

// Clears every slot with this index, so a fabric advertised twice under different node ids is
// fully withdrawn.
void Server::OperationalAdvertising::OnFabricRemoved(const FabricTable&, FabricIndex index) {
    for(Advertised& a : mAdvertised) {
        if(a.index != index) continue;
        Dnssd::ServiceAdvertiser::Instance().RemoveOperational(a.compressedFabricId, a.nodeId);
        a = Advertised{};
    }
}

// The error is returned by the next Server::Init only; a core reset clears it as well.
void Test::FailServerInit(CHIP_ERROR error) { sInjectedInitFailure = error; }

} // namespace chip
