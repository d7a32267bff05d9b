// The SPAKE2+ context of PASE and this node's session parameters.
#include <protocols/secure_channel/PASEMessages.h>
#include "wire.h"

namespace chip::PASE {

namespace {
constexpr char kContextPrefix[] = "CHIP PAKE V1 Commissioning";
} // namespace

CHIP_ERROR ComputeContext(ByteSpan request, ByteSpan response, uint8_t (&out)[Crypto::kSHA256_Hash_Length]) {
    Crypto::Hash_SHA256_stream hash;
    ReturnErrorOnFailure(hash.Begin());
    // sizeof minus one leaves out the string's terminating NUL, so only the prefix characters are
    // hashed.
    ReturnErrorOnFailure(hash.AddData(ByteSpan(reinterpret_cast<const uint8_t*>(kContextPrefix), sizeof kContextPrefix - 1)));
    // The request and the response are hashed as the exact bytes seen on the wire, so both sides
    // derive the same SPAKE2+ context only if neither message was changed.
    ReturnErrorOnFailure(hash.AddData(request));
    ReturnErrorOnFailure(hash.AddData(response));
    MutableByteSpan digest(out);
    return hash.Finish(digest);
}

} // namespace chip::PASE

namespace chip {

const ReliableMessageProtocolConfig& GetLocalMRPConfig() {
    // A single default-constructed configuration is returned by reference on every call.
    static constexpr ReliableMessageProtocolConfig kConfig{};
    return kConfig;
}

// The parameters this node advertises in PASE: the local MRP configuration plus the fixed revision
// constants and the invoke path limit.
SessionParameters GetLocalSessionParameters() {
    SessionParameters p;
    p.mrp = GetLocalMRPConfig();
    p.dataModelRevision = kDataModelRevision;
    p.interactionModelRevision = kInteractionModelRevision;
    p.specificationVersion = kSpecificationVersion;
    p.maxPathsPerInvoke = kMaxPathsPerInvoke;
    return p;
}

} // namespace chip
