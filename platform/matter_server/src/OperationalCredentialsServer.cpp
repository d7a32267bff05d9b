// Operational Credentials (0x003E): the device's attestation, its
// operational key's request, the fabrics a commissioner adds under the
// fail-safe, and the cluster's attributes.
#include "ClusterServers.h"

#include <app-common/zap-generated/ids.h>
#include <app/AttributeAccessInterface.h>
#include <app/reporting/reporting.h>
#include <app/server/Server.h>
#include <credentials/CHIPCert.h>
#include <credentials/DeviceAttestationConstructor.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <credentials/GroupKeyStore.h>
#include <crypto/chip_crypto.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>
#include <platform/PlatformManager.h>

namespace chip::app::Clusters {

// Hands the path to the reporting engine so that subscriptions covering this attribute pick up the
// new value. FabricsChanged and the label update both report through it.
void ReportAttributeChanged(const ConcreteAttributePath& path) {
    MatterReportingAttributeChangeCallback(path);
}

namespace OperationalCredentials {

namespace {

using Protocols::InteractionModel::Status;

// Command ids of the responses; RespondSigned, RespondNoc and the chain handler take them as the
// response's command id.
constexpr CommandId kAttestationResponse = Commands::AttestationResponse::Id;
constexpr CommandId kCertificateChainResponse = Commands::CertificateChainResponse::Id;
constexpr CommandId kCSRResponse = Commands::CSRResponse::Id;
constexpr CommandId kNOCResponse = Commands::NOCResponse::Id;

// The attribute ids that Read switches on; FabricsChanged reports all of them except
// SupportedFabrics, which does not change at run time.
constexpr AttributeId kNOCs = Attributes::NOCs::Id;
constexpr AttributeId kFabrics = Attributes::Fabrics::Id;
constexpr AttributeId kSupportedFabrics = Attributes::SupportedFabrics::Id;
constexpr AttributeId kCommissionedFabrics = Attributes::CommissionedFabrics::Id;
constexpr AttributeId kTrustedRootCertificates = Attributes::TrustedRootCertificates::Id;
constexpr AttributeId kCurrentFabricIndex = Attributes::CurrentFabricIndex::Id;

// Room for the NOCSR elements: the request and the nonce.
constexpr size_t kMaxNocsrElementsLength = 400;

// Sizes of the heap buffers that HandleAttestationRequest fills from the attestation provider; a
// longer declaration or firmware blob makes the provider's call fail, and the request then gets
// Failure.
constexpr size_t kMaxCertificationDeclarationLength = 600;
constexpr size_t kMaxFirmwareInformationLength = 128;

// The values CertificateChainRequest accepts; any other byte is answered with InvalidCommand.
enum CertificateChainType : uint8_t { kDACCertificate = 1, kPAICertificate = 2 };

// Writes a byte string under a context tag; the size is narrowed to 32 bits, as the TLV writer
// takes it.
CHIP_ERROR PutBytes(TLV::TLVWriter& w, uint8_t tag, ByteSpan bytes) {
    return w.PutBytes(TLV::ContextTag(tag), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// {0: elements, 1: the DAC's signature over elements || challenge}, the
// form of AttestationResponse and CSRResponse.
void RespondSigned(CommandHandler& handler, const ConcreteCommandPath& path, CommandId response, ByteSpan elements) {
    // The challenge comes from the invoking session. With no provider, a challenge of the wrong
    // size or a failed signature, the command gets a Failure status and no response at all.
    Credentials::DeviceAttestationCredentialsProvider* provider = Credentials::GetDeviceAttestationCredentialsProvider();
    const ByteSpan challenge = handler.GetAttestationChallenge();
    uint8_t signature[Crypto::kP256_ECDSA_Signature_Length_Raw];
    MutableByteSpan signatureSpan(signature);
    if(provider == nullptr || challenge.size() != Credentials::kAttestationChallengeSize ||
        Credentials::SignElementsWithDAC(*provider, elements, challenge, signatureSpan) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    // Field 0 is written first; when it fails its error is returned and the signature is not
    // written.
    handler.AddResponse(path, response, [&](TLV::TLVWriter& w) {
        const CHIP_ERROR err = PutBytes(w, 0, elements);
        return err == CHIP_NO_ERROR ? PutBytes(w, 1, ByteSpan(signatureSpan.data(), signatureSpan.size())) : err;
    });
}

// Each call goes through Server::GetInstance, so after a core reset it reaches the rebuilt
// server's table rather than an old reference.
FabricTable& Fabrics() {
    return Server::GetInstance().GetFabricTable();
}

FailSafeContext& FailSafe() {
    return Server::GetInstance().GetFailSafeContext();
}

// NOCResponse: {0: StatusCode, 1: FabricIndex (when it names one)}.
void RespondNoc(CommandHandler& handler, const ConcreteCommandPath& path, NodeOperationalCertStatus status,
    FabricIndex fabric = kUndefinedFabricIndex) {
    // Callers that answer with a status only leave fabric at its default, so field 1 is left out,
    // as in the kMissingCsr replies.
    handler.AddResponse(path, kNOCResponse, [&](TLV::TLVWriter& w) {
        CHIP_ERROR err = w.Put(TLV::ContextTag(0), static_cast<uint8_t>(status));
        if(err == CHIP_NO_ERROR && fabric != kUndefinedFabricIndex) err = w.Put(TLV::ContextTag(1), fabric);
        return err;
    });
}

// A table error as NOCResponse, or Failure for what is not about the request.
void RespondNocError(CommandHandler& handler, const ConcreteCommandPath& path, CHIP_ERROR err) {
    // Errors NocStatusForError maps become a NOCResponse with that status and no fabric index;
    // anything it does not map becomes a plain Failure status.
    if(const std::optional<NodeOperationalCertStatus> status = NocStatusForError(err)) {
        RespondNoc(handler, path, *status);
    } else {
        handler.AddStatus(path, Status::Failure);
    }
}

// The commands that change credentials run under the invoker's fail-safe.
bool CheckFailSafe(CommandHandler& handler, const ConcreteCommandPath& path) {
    // The fail-safe must be armed for the invoking subject's fabric index; otherwise
    // FailsafeRequired is added here and the caller must return without answering again.
    if(FailSafe().IsFailSafeArmed(handler.GetSubjectDescriptor().fabricIndex)) return true;
    handler.AddStatus(path, Status::FailsafeRequired);
    return false;
}

// Writes the descriptor's fields 1 to 5 in order and stops at the first failed write; an empty
// label is still written as an empty string.
CHIP_ERROR PutFabricDescriptor(TLV::TLVWriter& w, const FabricInfo& fabric) {
    const Crypto::P256PublicKey& root = fabric.GetRootPubkey();
    CHIP_ERROR err = w.PutBytes(TLV::ContextTag(1), root.ConstBytes(), static_cast<uint32_t>(root.Length()));
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(2), fabric.GetVendorId());
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(3), fabric.GetFabricId());
    if(err == CHIP_NO_ERROR) err = w.Put(TLV::ContextTag(4), fabric.GetNodeId());
    if(err == CHIP_NO_ERROR) {
        const CharSpan label = fabric.GetFabricLabel();
        err = w.PutString(TLV::ContextTag(5), label.data(), static_cast<uint32_t>(label.size()));
    }
    return err;
}

// The NOC and ICAC share one stack buffer: the NOC is written into the TLV before the buffer is
// fetched into again for the ICAC. A fabric whose ICAC comes back empty gets null at tag 2.
CHIP_ERROR PutNocEntry(TLV::TLVWriter& w, FabricIndex index) {
    uint8_t cert[Credentials::kMaxCHIPCertLength];
    MutableByteSpan noc(cert);
    CHIP_ERROR err = Fabrics().FetchNOCCert(index, noc);
    if(err == CHIP_NO_ERROR) err = PutBytes(w, 1, ByteSpan(noc.data(), noc.size()));
    MutableByteSpan icac(cert);
    if(err == CHIP_NO_ERROR) err = Fabrics().FetchICACert(index, icac);
    if(err != CHIP_NO_ERROR) return err;
    return icac.empty() ? w.PutNull(TLV::ContextTag(2)) : PutBytes(w, 2, ByteSpan(icac.data(), icac.size()));
}

// After RemoveFabric answered: the fabric's sessions end (the invoker's
// too), and a node left without fabrics is open for commissioning again.
void AfterFabricRemoved(FabricIndex index) {
    // Sessions of the removed fabric expire first. A basic commissioning window opens only when
    // the table is now empty and no window is already open; a failure to open it is only logged.
    Server& server = Server::GetInstance();
    server.GetSecureSessionManager().ExpireAllSessionsForFabric(index);
    if(server.GetFabricTable().FabricCount() != 0) return;
    CommissioningWindowManager& windows = server.GetCommissioningWindowManager();
    if(windows.IsCommissioningWindowOpen()) return;
    const CHIP_ERROR err = windows.OpenBasicCommissioningWindow();
    if(err != CHIP_NO_ERROR) ChipLogError(AppServer, "No window after the last fabric went: %lx", static_cast<unsigned long>(err));
}

// Serves this cluster's list and count attributes on the root endpoint from the live fabric table,
// so nothing is cached and each read sees the table as it is.
class OperationalCredentialsAttributes final : public AttributeAccessInterface {
public:
    OperationalCredentialsAttributes() : AttributeAccessInterface(kRootEndpoint, Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        FabricTable& fabrics = Fabrics();
        switch(path.mAttributeId) {
        // Each fabric yields an entry; the callback writes the certificates only when own is true,
        // so other fabrics' entries carry none of them.
        case kNOCs:
            return encoder.EncodeList([&](TLV::TLVWriter& w) {
                for(const FabricInfo& fabric : fabrics.Fabrics()) {
                    const FabricIndex index = fabric.GetFabricIndex();
                    // The certificates are the fabric's own business.
                    const CHIP_ERROR err = encoder.EncodeFabricScopedEntry(w, index, [&](TLV::TLVWriter& e, bool own) {
                        return own ? PutNocEntry(e, index) : CHIP_NO_ERROR;
                    });
                    if(err != CHIP_NO_ERROR) return err;
                }
                return CHIP_NO_ERROR;
            });
        // Unlike NOCs, the descriptor is written whatever own says, so every reader sees every
        // fabric's root key, ids and label.
        case kFabrics:
            return encoder.EncodeList([&](TLV::TLVWriter& w) {
                for(const FabricInfo& fabric : fabrics.Fabrics()) {
                    const CHIP_ERROR err = encoder.EncodeFabricScopedEntry(w, fabric.GetFabricIndex(),
                        [&](TLV::TLVWriter& e, bool) { return PutFabricDescriptor(e, fabric); });
                    if(err != CHIP_NO_ERROR) return err;
                }
                return CHIP_NO_ERROR;
            });
        // The span is rebuilt from the whole buffer on each pass, because FetchRootCert shrinks it
        // to the certificate it wrote. Roots go out as anonymous byte strings, not fabric-scoped
        // entries.
        case kTrustedRootCertificates:
            return encoder.EncodeList([&](TLV::TLVWriter& w) {
                uint8_t cert[Credentials::kMaxCHIPCertLength];
                for(const FabricInfo& fabric : fabrics.Fabrics()) {
                    MutableByteSpan root(cert);
                    CHIP_ERROR err = fabrics.FetchRootCert(fabric.GetFabricIndex(), root);
                    if(err == CHIP_NO_ERROR) err = w.PutBytes(TLV::AnonymousTag(), root.data(), static_cast<uint32_t>(root.size()));
                    if(err != CHIP_NO_ERROR) return err;
                }
                return CHIP_NO_ERROR;
            });
        case kSupportedFabrics:
            // The table's capacity, narrowed to the attribute's 8-bit type.
            return encoder.Encode(static_cast<uint8_t>(FabricTable::kMaxFabrics));
        case kCommissionedFabrics:
            return encoder.Encode(fabrics.FabricCount());
        case kCurrentFabricIndex:
            // The reader's own fabric index, taken from the encoder rather than from the table.
            return encoder.Encode(encoder.AccessingFabricIndex());
        default:
            return CHIP_NO_ERROR; // the globals
        }
    }
};

// The single instance that RegisterServer registers; it is a static because the registry keeps
// only its address.
OperationalCredentialsAttributes sAttributes;

} // namespace

// Called after AddNOC, UpdateNOC and RemoveFabric, and when a fail-safe reverts a fabric, so that
// subscribers re-read each list and count the change touched.
void FabricsChanged() {
    for(AttributeId attribute : {kNOCs, kFabrics, kCommissionedFabrics, kTrustedRootCertificates, kCurrentFabricIndex})
        ReportAttributeChanged(ConcreteAttributePath(kRootEndpoint, Id, attribute));
}

// The nonce size is checked before anything is allocated. The three buffers are on the heap; a
// missing provider or any failed allocation becomes CHIP_ERROR_NO_MEMORY, and each later step runs
// only while err is still CHIP_NO_ERROR.
void HandleAttestationRequest(CommandHandler& handler, const ConcreteCommandPath& path, ByteSpan nonce) {
    if(nonce.size() != Credentials::kExpectedAttestationNonceSize) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    Credentials::DeviceAttestationCredentialsProvider* provider = Credentials::GetDeviceAttestationCredentialsProvider();
    Platform::ScopedMemoryBuffer declaration(kMaxCertificationDeclarationLength);
    Platform::ScopedMemoryBuffer firmware(kMaxFirmwareInformationLength);
    Platform::ScopedMemoryBuffer elements(Credentials::kMaxRspLen);
    MutableByteSpan declarationSpan = declaration.Span();
    MutableByteSpan firmwareSpan = firmware.Span();
    MutableByteSpan elementsSpan = elements.Span();
    CHIP_ERROR err = provider == nullptr || declaration.empty() || firmware.empty() || elements.empty()
        ? CHIP_ERROR_NO_MEMORY
        : provider->GetCertificationDeclaration(declarationSpan);
    if(err == CHIP_NO_ERROR) err = provider->GetFirmwareInformation(firmwareSpan);
    // No clock the commissioner could trust: the timestamp stays 0.
    if(err == CHIP_NO_ERROR)
        err = Credentials::ConstructAttestationElements(ByteSpan(declarationSpan.data(), declarationSpan.size()), nonce, 0,
            ByteSpan(firmwareSpan.data(), firmwareSpan.size()), elementsSpan);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Attestation elements not made: %lx", static_cast<unsigned long>(err));
        handler.AddStatus(path, Status::Failure);
        return;
    }
    // The elements are final here, but signing can still fail, and RespondSigned then answers
    // Failure instead.
    RespondSigned(handler, path, kAttestationResponse, ByteSpan(elementsSpan.data(), elementsSpan.size()));
}

// Only the requested certificate is returned, one per command; a commissioner asks twice to get
// both DAC and PAI.
void HandleCertificateChainRequest(CommandHandler& handler, const ConcreteCommandPath& path, uint8_t type) {
    if(type != kDACCertificate && type != kPAICertificate) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    Credentials::DeviceAttestationCredentialsProvider* provider = Credentials::GetDeviceAttestationCredentialsProvider();
    Platform::ScopedMemoryBuffer certificate(Credentials::kMaxDERCertLength);
    MutableByteSpan span = certificate.Span();
    // A missing provider or failed allocation counts as out of memory; otherwise the type already
    // checked picks DAC or PAI.
    CHIP_ERROR err = provider == nullptr || certificate.empty() ? CHIP_ERROR_NO_MEMORY
        : type == kDACCertificate                               ? provider->GetDeviceAttestationCert(span)
                                                                : provider->GetProductAttestationIntermediateCert(span);
    if(err != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    handler.AddResponse(path, kCertificateChainResponse,
        [&](TLV::TLVWriter& w) { return PutBytes(w, 0, ByteSpan(span.data(), span.size())); });
}

// The checks run in order: nonce size, armed fail-safe, CASE for an update, then no NOC command
// yet in this fail-safe. Only then is a new operational key made.
void HandleCSRRequest(CommandHandler& handler, const ConcreteCommandPath& path, ByteSpan nonce, bool forUpdateNoc) {
    if(nonce.size() != Credentials::kExpectedCsrNonceSize) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    if(!CheckFailSafe(handler, path)) return;
    // A node added by PASE has no fabric whose certificate could be updated.
    if(forUpdateNoc && handler.GetSubjectDescriptor().authMode != Access::AuthMode::kCase) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    if(FailSafe().AddNocCommandHasBeenInvoked() || FailSafe().UpdateNocCommandHasBeenInvoked()) {
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    uint8_t csr[Crypto::kMIN_CSR_Buffer_Size];
    MutableByteSpan csrSpan(csr);
    Platform::ScopedMemoryBuffer elements(kMaxNocsrElementsLength);
    MutableByteSpan elementsSpan = elements.Span();
    // AllocatePendingOperationalKey creates the pending key in the fabric table and writes its CSR
    // into csrSpan; that key is what AddNOC or UpdateNOC later binds the certificate to.
    CHIP_ERROR err = elements.empty() ? CHIP_ERROR_NO_MEMORY : Fabrics().AllocatePendingOperationalKey(csrSpan);
    if(err == CHIP_NO_ERROR)
        err = Credentials::ConstructNOCSRElements(ByteSpan(csrSpan.data(), csrSpan.size()), nonce, elementsSpan);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "No operational key request: %lx", static_cast<unsigned long>(err));
        handler.AddStatus(path, Status::Failure);
        return;
    }
    // Recorded only after the key and elements exist and before the answer. AddNOC and UpdateNOC
    // read this flag: with forUpdateNoc true, a later AddNOC gets ConstraintError, and with it
    // false, UpdateNOC does.
    FailSafe().SetCsrRequested(forUpdateNoc);
    RespondSigned(handler, path, kCSRResponse, ByteSpan(elementsSpan.data(), elementsSpan.size()));
}

void HandleAddTrustedRootCertificate(CommandHandler& handler, const ConcreteCommandPath& path, ByteSpan rcac) {
    if(!CheckFailSafe(handler, path)) return;
    // One root per fail-safe, and only before any NOC was added or updated; a certificate longer
    // than the CHIP certificate limit is refused before the table sees it.
    if(FailSafe().AddTrustedRootCertHasBeenInvoked() || FailSafe().AddNocCommandHasBeenInvoked() ||
        FailSafe().UpdateNocCommandHasBeenInvoked() || rcac.size() > Credentials::kMaxCHIPCertLength) {
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    const CHIP_ERROR err = Fabrics().AddNewPendingTrustedRootCert(rcac);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Root certificate refused: %lx", static_cast<unsigned long>(err));
        // The table's error decides the status: incorrect state is a constraint error, no memory
        // is resource exhaustion, and anything else is an invalid command.
        handler.AddStatus(path, err == CHIP_ERROR_INCORRECT_STATE ? Status::ConstraintError
                : err == CHIP_ERROR_NO_MEMORY                     ? Status::ResourceExhausted
                                                                  : Status::InvalidCommand);
        return;
    }
    // Marked only on success, so a refused root can be sent again within the same fail-safe.
    FailSafe().SetAddTrustedRootCertInvoked();
    handler.AddStatus(path, Status::Success);
}

// Order matters for the reply: state conflicts give ConstraintError, then a missing CSR or root
// gives a NOCResponse status, then a wrong IPK length gives InvalidCommand. For example, AddNOC
// after a CSRRequest for update gets ConstraintError even though a CSR exists.
void HandleAddNOC(CommandHandler& handler, const ConcreteCommandPath& path, const Commands::AddNOC::DecodableType& command) {
    if(!CheckFailSafe(handler, path)) return;
    FailSafeContext& failSafe = FailSafe();
    if(failSafe.AddNocCommandHasBeenInvoked() || failSafe.UpdateNocCommandHasBeenInvoked() ||
        (failSafe.CsrRequestHasBeenInvoked() && failSafe.IsCsrRequestForUpdateNoc())) {
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    if(!failSafe.CsrRequestHasBeenInvoked()) {
        RespondNoc(handler, path, NodeOperationalCertStatus::kMissingCsr);
        return;
    }
    // Without a root of its own the chain could never be checked.
    if(!failSafe.AddTrustedRootCertHasBeenInvoked()) {
        RespondNoc(handler, path, NodeOperationalCertStatus::kInvalidNOC);
        return;
    }
    if(command.IPKValue.size() != Credentials::kGroupEpochKeyLength) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    // A commissioner without an intermediate sends an empty one.
    const ByteSpan icac = command.ICACValue.HasValue() ? command.ICACValue.Value() : ByteSpan();
    FabricIndex index = kUndefinedFabricIndex;
    // AddNewFabric fills index with the new fabric's index on success; on failure index stays
    // undefined and nothing is recorded in the fail-safe.
    const CHIP_ERROR err =
        Fabrics().AddNewFabric(command.NOCValue, icac, command.AdminVendorId, command.IPKValue, command.CaseAdminSubject, index);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Operational certificate refused: %lx", static_cast<unsigned long>(err));
        RespondNocError(handler, path, err);
        return;
    }
    // The fail-safe keeps the new index so that its expiry, and RemoveFabric, can find the fabric
    // this commissioning added.
    failSafe.SetAddNocCommandInvoked(index);
    // The commissioner's PASE session now speaks for the new fabric.
    if(Transport::SecureSession* secure = handler.GetSession().AsSecureSession(); secure != nullptr && secure->IsPASE())
        secure->SetFabricIndex(index);
    ChipLogProgress(AppServer, "Fabric %u added, not yet committed", static_cast<unsigned>(index));
    // Reported before the response, so the NOCs, Fabrics and count attributes already show the
    // uncommitted fabric.
    FabricsChanged();
    RespondNoc(handler, path, NodeOperationalCertStatus::kOk, index);
}

// Mirrors AddNOC, except that the CSR must have been made for an update and no new root is needed.
void HandleUpdateNOC(CommandHandler& handler, const ConcreteCommandPath& path, const Commands::UpdateNOC::DecodableType& command) {
    if(!CheckFailSafe(handler, path)) return;
    FailSafeContext& failSafe = FailSafe();
    if(failSafe.AddNocCommandHasBeenInvoked() || failSafe.UpdateNocCommandHasBeenInvoked() ||
        (failSafe.CsrRequestHasBeenInvoked() && !failSafe.IsCsrRequestForUpdateNoc())) {
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    if(!failSafe.CsrRequestHasBeenInvoked()) {
        RespondNoc(handler, path, NodeOperationalCertStatus::kMissingCsr);
        return;
    }
    // The fabric updated is the one the CASE session speaks for.
    const FabricIndex index = handler.GetSubjectDescriptor().fabricIndex;
    const ByteSpan icac = command.ICACValue.HasValue() ? command.ICACValue.Value() : ByteSpan();
    // A session without a fabric becomes CHIP_ERROR_INVALID_FABRIC_INDEX and goes through the same
    // error mapping as a table failure.
    const CHIP_ERROR err = index == kUndefinedFabricIndex ? CHIP_ERROR_INVALID_FABRIC_INDEX
                                                          : Fabrics().UpdatePendingFabric(index, command.NOCValue, icac);
    if(err != CHIP_NO_ERROR) {
        ChipLogError(AppServer, "Updated operational certificate refused: %lx", static_cast<unsigned long>(err));
        RespondNocError(handler, path, err);
        return;
    }
    failSafe.SetUpdateNocCommandInvoked();
    FabricsChanged();
    RespondNoc(handler, path, NodeOperationalCertStatus::kOk, index);
}

// The label applies to the invoker's own fabric. Success answers with a NOCResponse carrying kOk
// and that index, and reports only the Fabrics attribute.
void HandleUpdateFabricLabel(CommandHandler& handler, const ConcreteCommandPath& path, CharSpan label) {
    if(label.size() > kFabricLabelMaxLengthInBytes) {
        handler.AddStatus(path, Status::ConstraintError);
        return;
    }
    const FabricIndex index = handler.GetSubjectDescriptor().fabricIndex;
    const CHIP_ERROR err = index == kUndefinedFabricIndex ? CHIP_ERROR_INVALID_FABRIC_INDEX : Fabrics().SetFabricLabel(index, label);
    if(err != CHIP_NO_ERROR) {
        RespondNocError(handler, path, err);
        return;
    }
    ReportAttributeChanged(ConcreteAttributePath(kRootEndpoint, Id, kFabrics));
    RespondNoc(handler, path, NodeOperationalCertStatus::kOk, index);
}

// An unknown index is a NOCResponse status, kInvalidFabricIndex, not an error status.
void HandleRemoveFabric(CommandHandler& handler, const ConcreteCommandPath& path, FabricIndex index) {
    FabricTable& fabrics = Fabrics();
    if(!fabrics.HasFabricIndex(index)) {
        RespondNoc(handler, path, NodeOperationalCertStatus::kInvalidFabricIndex);
        return;
    }
    const CHIP_ERROR err = fabrics.Delete(index);
    if(err != CHIP_NO_ERROR) {
        RespondNocError(handler, path, err);
        return;
    }
    ChipLogProgress(AppServer, "Fabric %u removed", static_cast<unsigned>(index));
    // A fail-safe that held this fabric has nothing left to revert.
    FailSafeContext& failSafe = FailSafe();
    // Expiry is forced only when this fail-safe's AddNOC created the fabric just removed, so
    // reverting does not act on a fabric that is already gone.
    if(failSafe.IsFailSafeArmed() && failSafe.AddNocCommandHasBeenInvoked() && failSafe.MatchesFabricIndex(index))
        failSafe.ForceFailSafeTimerExpiry();
    Server::GetInstance().GetCommissioningWindowManager().OnFabricRemoved(index);
    FabricsChanged();
    RespondNoc(handler, path, NodeOperationalCertStatus::kOk, index);
    // Once the answer is out.
    const CHIP_ERROR scheduled = DeviceLayer::SystemLayer().ScheduleLambda([index] { AfterFabricRemoved(index); });
    if(scheduled != CHIP_NO_ERROR) AfterFabricRemoved(index);
}

// Server::Init calls this after the fail-safe handler is set; a failed registration makes Init
// fail.
CHIP_ERROR RegisterServer() {
    return RegisterAttributeAccessOverride(&sAttributes);
}

} // namespace OperationalCredentials
} // namespace chip::app::Clusters
