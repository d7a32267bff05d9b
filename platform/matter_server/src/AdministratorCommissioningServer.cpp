// Administrator Commissioning (0x003C): an administrator opens an enhanced
// commissioning window for another commissioner with a PAKE verifier of
// its own, or revokes the window that is open.
#include "ClusterServers.h"

#include <app/server/Server.h>
#include <lib/support/logging/CHIPLogging.h>

namespace chip::app::Clusters::AdministratorCommissioning {

namespace {

using Protocols::InteractionModel::Status;

// The cluster's own status codes (with Failure).
enum StatusCode : uint8_t {
    kBusy = 2,
    kPAKEParameterError = 3,
    kWindowNotOpen = 4,
};

// w0 (32 bytes) || L (an uncompressed P-256 point, 65 bytes).
bool DecodeVerifier(ByteSpan serialized, Crypto::Spake2pVerifier& verifier) {
    if(serialized.size() != Crypto::kSpake2p_VerifierSerialized_Length) return false;
    if(serialized.data()[Crypto::kP256_FE_Length] != 0x04) return false;
    return verifier.Deserialize(serialized) == CHIP_NO_ERROR;
}

} // namespace

void HandleOpenCommissioningWindow(CommandHandler& handler, const ConcreteCommandPath& path,
    const Commands::OpenCommissioningWindow::DecodableType& command) {
    Server& server = Server::GetInstance();
    CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    FailSafeContext& failSafe = server.GetFailSafeContext();
    // One commissioning at a time: an open window or any armed fail-safe.
    if(window.IsCommissioningWindowOpen() || failSafe.IsFailSafeArmed() || failSafe.IsFailSafeBusy()) {
        handler.AddClusterSpecificFailure(path, kBusy);
        return;
    }
    Crypto::Spake2pVerifier verifier;
    const bool pakeValid = DecodeVerifier(command.PAKEPasscodeVerifier, verifier) &&
        command.Iterations >= Crypto::kSpake2p_Min_PBKDF_Iterations &&
        command.Iterations <= Crypto::kSpake2p_Max_PBKDF_Iterations &&
        command.Salt.size() >= Crypto::kSpake2p_Min_PBKDF_Salt_Length &&
        command.Salt.size() <= Crypto::kSpake2p_Max_PBKDF_Salt_Length;
    if(!pakeValid) {
        Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&verifier), sizeof verifier);
        handler.AddClusterSpecificFailure(path, kPAKEParameterError);
        return;
    }
    const System::Clock::Seconds32 timeout(command.CommissioningTimeout);
    if(timeout < CommissioningWindowManager::kMinCommissioningTimeout ||
        timeout > CommissioningWindowManager::kMaxCommissioningTimeout ||
        command.Discriminator > CommissioningWindowManager::kMaxDiscriminator) {
        Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&verifier), sizeof verifier);
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    const FabricIndex fabricIndex = handler.GetSubjectDescriptor().fabricIndex;
    const FabricInfo* fabric = server.GetFabricTable().FindFabricWithIndex(fabricIndex);
    const CHIP_ERROR err = fabric == nullptr ? CHIP_ERROR_INVALID_FABRIC_INDEX
                                             : window.OpenEnhancedCommissioningWindow(timeout, command.Discriminator, verifier,
                                                   command.Iterations, command.Salt, fabricIndex, fabric->GetVendorId());
    Crypto::ClearSecretData(reinterpret_cast<uint8_t*>(&verifier), sizeof verifier);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Enhanced commissioning window not opened: %lx", static_cast<unsigned long>(err));
        handler.AddStatus(path, Status::Failure);
        return;
    }
    handler.AddStatus(path, Status::Success);
}

void HandleRevokeCommissioning(CommandHandler& handler, const ConcreteCommandPath& path) {
    Server& server = Server::GetInstance();
    CommissioningWindowManager& window = server.GetCommissioningWindowManager();
    if(!window.IsCommissioningWindowOpen()) {
        handler.AddClusterSpecificFailure(path, kWindowNotOpen);
        return;
    }
    // While a window is open only its commissioner can have armed the
    // fail-safe (over CASE it is refused): that commissioning ends too.
    FailSafeContext& failSafe = server.GetFailSafeContext();
    if(failSafe.IsFailSafeArmed()) failSafe.ForceFailSafeTimerExpiry();
    window.CloseCommissioningWindow();
    ChipLogProgress(AppServer, "Commissioning window revoked");
    handler.AddStatus(path, Status::Success);
}

} // namespace chip::app::Clusters::AdministratorCommissioning
