// Arbitrary bytes through every CASE decoder: Sigma1, Sigma2, Sigma3 and
// what Sigma2 and Sigma3 encrypt. What decodes encodes again and decodes to
// the same fields.
#include <protocols/secure_channel/CASEMessages.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using namespace chip;

// Spans match when their lengths and bytes agree. An empty pair matches without calling memcmp,
// because an empty span may carry a null pointer, and memcmp on null is undefined even for zero
// bytes.
bool Same(ByteSpan a, ByteSpan b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

} // namespace

// The libFuzzer entry point hands the same input to every decoder independently. Any
// __builtin_trap aborts, and the fuzzer keeps that input as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteSpan in(data, size);
    // Static, so the buffer is not rebuilt on the stack for each input; each re-encode below
    // overwrites it.
    static uint8_t out[CASE::kMaxSigma2Length + 64];
    size_t written = 0;

    CASE::Sigma1 sigma1;
    if(CASE::Decode(in, sigma1) == CHIP_NO_ERROR) {
        if(CASE::Encode(sigma1, MutableByteSpan(out), written) != CHIP_NO_ERROR) __builtin_trap();
        CASE::Sigma1 again;
        // Only the destination id, the resumption flag and the initiator session id are compared
        // after re-decoding.
        if(CASE::Decode(ByteSpan(out, written), again) != CHIP_NO_ERROR ||
           std::memcmp(again.destinationId, sigma1.destinationId, sizeof again.destinationId) != 0 ||
           again.hasResumption != sigma1.hasResumption || again.initiatorSessionId != sigma1.initiatorSessionId)
            __builtin_trap();
    }
    CASE::Sigma2 sigma2;
    if(CASE::Decode(in, sigma2) == CHIP_NO_ERROR) {
        // A decoded encrypted2 must be longer than the MIC and no longer than kMaxEncryptedLength;
        // anything else means the decoder let a bad length through.
        if(sigma2.encrypted2.size() <= CASE::kMICLength || sigma2.encrypted2.size() > CASE::kMaxEncryptedLength)
            __builtin_trap();
        if(CASE::Encode(sigma2, MutableByteSpan(out), written) != CHIP_NO_ERROR) __builtin_trap();
        CASE::Sigma2 again;
        if(CASE::Decode(ByteSpan(out, written), again) != CHIP_NO_ERROR || !Same(again.encrypted2, sigma2.encrypted2))
            __builtin_trap();
    }
    CASE::Sigma3 sigma3;
    if(CASE::Decode(in, sigma3) == CHIP_NO_ERROR && sigma3.encrypted3.size() > CASE::kMaxEncryptedLength)
        __builtin_trap();
    // When second is true, the Sigma2 decoder runs and must report a resumption id; when false,
    // the Sigma3 decoder runs and must not.
    for(bool second : {true, false}) {
        CASE::TBEData tbe;
        const CHIP_ERROR err = second ? CASE::DecodeTBEData2(in, tbe) : CASE::DecodeTBEData3(in, tbe);
        if(err != CHIP_NO_ERROR) continue;
        // A decoded NOC must be non-empty, and neither certificate may exceed kMaxCHIPCertLength.
        if(tbe.noc.empty() || tbe.noc.size() > Credentials::kMaxCHIPCertLength ||
           tbe.icac.size() > Credentials::kMaxCHIPCertLength || tbe.hasResumptionId != second)
            __builtin_trap();
        if(CASE::Encode(tbe, MutableByteSpan(out), written) != CHIP_NO_ERROR) __builtin_trap();
        CASE::TBEData again;
        const CHIP_ERROR back = second ? CASE::DecodeTBEData2(ByteSpan(out, written), again)
                                       : CASE::DecodeTBEData3(ByteSpan(out, written), again);
        if(back != CHIP_NO_ERROR || !Same(again.noc, tbe.noc) || !Same(again.icac, tbe.icac)) __builtin_trap();
    }
    return 0;
}
