// Operational Credentials (0x003E): the device's attestation, its
// operational key's request, the fabrics a commissioner adds under the
// fail-safe, and the cluster's attributes.
#include "ClusterServers.h"

#include <app/AttributeAccessInterface.h>
#include <app/server/Server.h>
#include <credentials/CHIPCert.h>
#include <credentials/DeviceAttestationConstructor.h>
#include <credentials/DeviceAttestationCredsProvider.h>
#include <lib/support/ScopedBuffer.h>
#include <lib/support/logging/CHIPLogging.h>

namespace chip::app::Clusters::OperationalCredentials {

namespace {

using Protocols::InteractionModel::Status;

constexpr CommandId kAttestationResponse = 0x01;
constexpr CommandId kCertificateChainResponse = 0x03;

constexpr AttributeId kSupportedFabrics = 0x0002;
constexpr AttributeId kCommissionedFabrics = 0x0003;
constexpr AttributeId kCurrentFabricIndex = 0x0005;

constexpr size_t kMaxCertificationDeclarationLength = 600;
constexpr size_t kMaxFirmwareInformationLength = 128;
constexpr size_t kSignatureLength = 64;

enum CertificateChainType : uint8_t { kDACCertificate = 1, kPAICertificate = 2 };

CHIP_ERROR PutBytes(TLV::TLVWriter& w, uint8_t tag, ByteSpan bytes) {
    return w.PutBytes(TLV::ContextTag(tag), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// {0: elements, 1: the DAC's signature over elements || challenge}, the
// form of AttestationResponse and CSRResponse.
void RespondSigned(CommandHandler& handler, const ConcreteCommandPath& path, CommandId response, ByteSpan elements) {
    Credentials::DeviceAttestationCredentialsProvider* provider = Credentials::GetDeviceAttestationCredentialsProvider();
    const ByteSpan challenge = handler.GetAttestationChallenge();
    uint8_t signature[kSignatureLength];
    MutableByteSpan signatureSpan(signature);
    if(provider == nullptr || challenge.size() != Credentials::kAttestationChallengeSize ||
        Credentials::SignElementsWithDAC(*provider, elements, challenge, signatureSpan) != CHIP_NO_ERROR) {
        handler.AddStatus(path, Status::Failure);
        return;
    }
    handler.AddResponse(path, response, [&](TLV::TLVWriter& w) {
        const CHIP_ERROR err = PutBytes(w, 0, elements);
        return err == CHIP_NO_ERROR ? PutBytes(w, 1, ByteSpan(signatureSpan.data(), signatureSpan.size())) : err;
    });
}

class OperationalCredentialsAttributes final : public AttributeAccessInterface {
public:
    OperationalCredentialsAttributes() : AttributeAccessInterface(kRootEndpoint, Id) {}

    CHIP_ERROR Read(const ConcreteAttributePath& path, AttributeValueEncoder& encoder) override {
        FabricTable& fabrics = Server::GetInstance().GetFabricTable();
        switch(path.mAttributeId) {
        case kSupportedFabrics:
            return encoder.Encode(static_cast<uint8_t>(FabricTable::kMaxFabrics));
        case kCommissionedFabrics:
            return encoder.Encode(fabrics.FabricCount());
        case kCurrentFabricIndex:
            return encoder.Encode(encoder.AccessingFabricIndex());
        default:
            return CHIP_NO_ERROR; // the globals
        }
    }
};

OperationalCredentialsAttributes sAttributes;

} // namespace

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
    RespondSigned(handler, path, kAttestationResponse, ByteSpan(elementsSpan.data(), elementsSpan.size()));
}

void HandleCertificateChainRequest(CommandHandler& handler, const ConcreteCommandPath& path, uint8_t type) {
    if(type != kDACCertificate && type != kPAICertificate) {
        handler.AddStatus(path, Status::InvalidCommand);
        return;
    }
    Credentials::DeviceAttestationCredentialsProvider* provider = Credentials::GetDeviceAttestationCredentialsProvider();
    Platform::ScopedMemoryBuffer certificate(Credentials::kMaxDERCertLength);
    MutableByteSpan span = certificate.Span();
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

CHIP_ERROR RegisterServer() {
    return RegisterAttributeAccessOverride(&sAttributes);
}

} // namespace chip::app::Clusters::OperationalCredentials
