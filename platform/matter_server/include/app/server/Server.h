// The node's server: its start parameters with their static resources, and
// the singleton that starts the data model, the transports and the
// commissioning window manager on them.
#pragma once

#include <app/FailSafeContext.h>
#include <app/server/CommissioningWindowManager.h>
#include <app/server/FabricTableCASEDelegate.h>
#include <credentials/FabricTable.h>
#include <protocols/secure_channel/CASEClient.h>
#include <credentials/GroupDataProvider.h>
#include <lib/core/CHIPError.h>
#include <lib/core/CHIPPersistentStorageDelegate.h>
#include <messaging/ExchangeMgr.h>
#include <transport/SessionManager.h>
#include <transport/raw/UDP.h>

#include <cstdint>

namespace chip {

inline constexpr uint16_t CHIP_PORT = 5540;
inline constexpr uint16_t CHIP_UDC_PORT = 5550;

// Resources that belong to operational credentials and fabrics; they stand
// empty until the node keeps certificates.
namespace Crypto {
class OperationalKeystore {};
class SessionKeystore {};
} // namespace Crypto
namespace Credentials {
class OperationalCertificateStore {};
} // namespace Credentials
namespace Access {
class AccessControlDelegate {};
} // namespace Access
class SessionResumptionStorage {};
namespace app {
class AclStorage {};
class SubscriptionResumptionStorage {};
namespace reporting {
class ReportScheduler {};
} // namespace reporting
} // namespace app

struct ServerInitParams {
    ServerInitParams() = default;
    ServerInitParams(const ServerInitParams&) = delete;
    ServerInitParams& operator=(const ServerInitParams&) = delete;

    uint16_t operationalServicePort = CHIP_PORT;
    uint16_t userDirectedCommissioningPort = CHIP_UDC_PORT;
    PersistentStorageDelegate* persistentStorageDelegate = nullptr;
    Crypto::OperationalKeystore* operationalKeystore = nullptr;
    Credentials::OperationalCertificateStore* opCertStore = nullptr;
    app::reporting::ReportScheduler* reportScheduler = nullptr;
    Crypto::SessionKeystore* sessionKeystore = nullptr;
    Credentials::GroupDataProvider* groupDataProvider = nullptr;
    SessionResumptionStorage* sessionResumptionStorage = nullptr;
    Access::AccessControlDelegate* accessDelegate = nullptr;
    app::AclStorage* aclStorage = nullptr;
    app::SubscriptionResumptionStorage* subscriptionResumptionStorage = nullptr;
};

// The start parameters of a usual device: storage on the key-value store and
// the default static resources.
struct CommonCaseDeviceServerInitParams : public ServerInitParams {
    // Needs the stack lock.
    CHIP_ERROR InitializeStaticResourcesBeforeServerInit();
};

class Server {
public:
    static Server& GetInstance();

    // Starts the server on `params` (their storage is required): fabrics,
    // the operational UDP port, sessions and exchanges, the interaction model
    // on the data model, the CASE responder; needs the stack lock. Opens no
    // commissioning window.
    CHIP_ERROR Init(const ServerInitParams& params);
    bool IsInitialized() const { return mInitialized; }

    PersistentStorageDelegate& GetPersistentStorage() { return *mDeviceStorage; }
    CommissioningWindowManager& GetCommissioningWindowManager() { return mCommissioningWindowManager; }
    FabricTable& GetFabricTable() { return mFabrics; }
    SessionManager& GetSecureSessionManager() { return mSessions; }
    Messaging::ExchangeManager& GetExchangeManager() { return mExchangeMgr; }
    app::FailSafeContext& GetFailSafeContext() { return mFailSafe; }

    // CommissioningComplete: keeps what the fail-safe held, disarms it,
    // ends the PASE sessions and closes the window.
    CHIP_ERROR CommitCommissioning();
    // The fabric table's mark of the fabric AddNOC stored under the
    // fail-safe, {0: fabric index (u8)}: a start under the fail-safe
    // reverts that fabric.
    static constexpr const char* kUncommittedFabricKey = FabricTable::kPendingFabricKey;
    uint16_t GetSecuredPort() const { return mOperationalServicePort; }
    uint16_t GetUserDirectedCommissioningPort() const { return mUserDirectedCommissioningPort; }

private:
    static void OnFailSafeExpired(void* self, FabricIndex fabricIndex, bool addNocInvoked);
    // The commissioner learns at once that its PASE session ends: a
    // CloseSession status report on each, then the sessions go.
    void ClosePASESessions();
    // What a fail-safe left behind when the node stopped under it.
    void RevertInterruptedCommissioning();
    // Looks up `node`'s operational address on `fabric`, then opens CASE to it.
    CHIP_ERROR OpenSessionTo(FabricIndex fabric, NodeId node, std::function<void(std::optional<SessionHandle>)> done);

    // Every fabric's operational service, from the table's changes.
    class OperationalAdvertising : public FabricTable::Delegate {
    public:
        void Init(Server& server);
        void OnFabricAdded(const FabricTable& table, FabricIndex index) override;
        void OnFabricRemoved(const FabricTable& table, FabricIndex index) override;
        void OnFabricUpdated(const FabricTable& table, FabricIndex index) override;

    private:
        void Advertise(const FabricInfo& fabric);
        struct Advertised {
            FabricIndex index = kUndefinedFabricIndex;
            uint64_t compressedFabricId = 0;
            NodeId nodeId = kUndefinedNodeId;
        };
        Server* mServer = nullptr;
        Advertised mAdvertised[FabricTable::kMaxFabrics];
    };

    PersistentStorageDelegate* mDeviceStorage = nullptr;
    FabricTable mFabrics;
    Transport::UDP mTransport;
    SessionManager mSessions;
    Messaging::ExchangeManager mExchangeMgr;
    CommissioningWindowManager mCommissioningWindowManager;
    FabricTableCASEDelegate mCASEFabrics{mFabrics};
    CASESession mCASEServer;
    CASEClient mCASEClient;
    app::FailSafeContext mFailSafe;
    OperationalAdvertising mOperationalAdvertising;
    uint16_t mOperationalServicePort = 0;
    uint16_t mUserDirectedCommissioningPort = 0;
    bool mInitialized = false;
};

namespace Test {
// Test builds only: the next Server::Init fails with `error` once its
// storage is set.
void FailServerInit(CHIP_ERROR error);
} // namespace Test

} // namespace chip
