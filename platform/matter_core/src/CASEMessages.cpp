// TLV of the CASE messages and of the data they encrypt and sign.
#include <protocols/secure_channel/CASEMessages.h>

#include <cstring>
#include "secure_channel_tlv.h"

namespace chip::CASE {

using TLV::ContextTag;
using TLV::TLVReader;
using TLV::TLVWriter;
using namespace SecureChannelTLV;

namespace {

// Marks a tag as seen; a repeated one is refused.
CHIP_ERROR Once(uint16_t& seen, uint32_t tag) {
    // Only context tags 0 to 15 fit the 16-bit mask; higher tags are not tracked, so repeats of
    // them are not checked here.
    if(tag >= 16) return CHIP_NO_ERROR;
    // A second occurrence of a tracked tag fails the whole decode.
    if(seen & (1u << tag)) return CHIP_ERROR_INVALID_TLV_TAG;
    seen = static_cast<uint16_t>(seen | (1u << tag));
    return CHIP_NO_ERROR;
}

// Bit n for each tag n in 1..last.
constexpr uint16_t Tags(uint32_t last) { return static_cast<uint16_t>(((1u << last) - 1) << 1); }

// Every bit in required must be present in seen; extra seen tags are allowed.
CHIP_ERROR Required(uint16_t seen, uint16_t required) {
    return (seen & required) == required ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

CHIP_ERROR PutSpan(TLVWriter& w, uint8_t tag, ByteSpan bytes) {
    return w.PutBytes(ContextTag(tag), bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A certificate: a byte string no longer than a certificate can be.
CHIP_ERROR GetCert(const TLVReader& r, ByteSpan& out) {
    ReturnErrorOnFailure(r.Get(out));
    // An empty certificate or one longer than kMaxCHIPCertLength is rejected, so an absent ICAC is
    // represented by not having tag 2 at all.
    return out.empty() || out.size() > Credentials::kMaxCHIPCertLength ? CHIP_ERROR_INVALID_TLV_ELEMENT : CHIP_NO_ERROR;
}

// Shared by the Sigma2 and Sigma3 variants; the flag decides whether tag 4, the resumption id, is
// read and required.
CHIP_ERROR DecodeTBEData(ByteSpan in, TBEData& m, bool sigma2) {
    // Clears any earlier contents so fields of an absent optional tag are left empty, and
    // hasResumptionId is false unless tag 4 is read.
    m = TBEData{};
    uint16_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        // Counting runs before the switch, so even tags that are skipped, such as tag 4 in Sigma3
        // data, cannot repeat.
        ReturnErrorOnFailure(Once(seen, tag));
        switch(tag) {
        case 1: return GetCert(r, m.noc);
        case 2: return GetCert(r, m.icac);
        case 3: return GetFixed(r, m.signature, kSignatureLength);
        case 4:
            // In Sigma3 data a tag 4 is accepted and ignored.
            if(!sigma2) return CHIP_NO_ERROR;
            m.hasResumptionId = true;
            return GetFixed(r, m.resumptionId, kResumptionIdLength);
        default: return CHIP_NO_ERROR;
        }
    }));
    // The NOC (tag 1) and signature (tag 3) are always required; the ICAC (tag 2) stays optional.
    constexpr uint16_t kSignedBy = (1u << 1) | (1u << 3);
    return Required(seen, sigma2 ? static_cast<uint16_t>(kSignedBy | (1u << 4)) : kSignedBy);
}

} // namespace

// Tags 1 to 4 are always written; the resumption pair 6 and 7 is written together or not at all,
// which Decode requires.
CHIP_ERROR Encode(const Sigma1& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(PutSpan(w, 1, ByteSpan(m.initiatorRandom)));
        ReturnErrorOnFailure(w.Put(ContextTag(2), m.initiatorSessionId));
        ReturnErrorOnFailure(PutSpan(w, 3, ByteSpan(m.destinationId)));
        ReturnErrorOnFailure(PutSpan(w, 4, ByteSpan(m.initiatorEphPubKey)));
        if(m.sessionParams) ReturnErrorOnFailure(EncodeSessionParams(w, *m.sessionParams));
        if(m.hasResumption) {
            ReturnErrorOnFailure(PutSpan(w, 6, ByteSpan(m.resumptionId)));
            ReturnErrorOnFailure(PutSpan(w, 7, ByteSpan(m.initiatorResumeMIC)));
        }
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR Decode(ByteSpan in, Sigma1& m) {
    // Reset so that sessionParams is empty and hasResumption false when their tags are absent.
    m = Sigma1{};
    uint16_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        ReturnErrorOnFailure(Once(seen, tag));
        switch(tag) {
        case 1: return GetFixed(r, m.initiatorRandom, kRandomLength);
        case 2: return r.Get(m.initiatorSessionId);
        case 3: return GetFixed(r, m.destinationId, kDestinationIdLength);
        case 4: return GetFixed(r, m.initiatorEphPubKey, kPublicKeyLength);
        // The optional session parameters are created before decoding into them; a decode failure
        // leaves them engaged but fails the whole message.
        case 5: m.sessionParams.emplace(); return DecodeSessionParams(r, *m.sessionParams);
        case 6: return GetFixed(r, m.resumptionId, kResumptionIdLength);
        case 7: return GetFixed(r, m.initiatorResumeMIC, kResumeMICLength);
        // Unknown context tags are skipped without error.
        default: return CHIP_NO_ERROR;
        }
    }));
    // Random, session id, destination id and ephemeral key (tags 1 to 4) are all mandatory.
    ReturnErrorOnFailure(Required(seen, Tags(4)));
    // One of the two resumption fields without the other is malformed.
    const bool id = seen & (1u << 6);
    const bool mic = seen & (1u << 7);
    // Only both present or both absent is accepted; hasResumption then follows tag 6.
    if(id != mic) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    m.hasResumption = id;
    return CHIP_NO_ERROR;
}

CHIP_ERROR Encode(const Sigma2& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(PutSpan(w, 1, ByteSpan(m.responderRandom)));
        ReturnErrorOnFailure(w.Put(ContextTag(2), m.responderSessionId));
        ReturnErrorOnFailure(PutSpan(w, 3, ByteSpan(m.responderEphPubKey)));
        ReturnErrorOnFailure(PutSpan(w, 4, m.encrypted2));
        if(m.sessionParams) ReturnErrorOnFailure(EncodeSessionParams(w, *m.sessionParams));
        return CHIP_NO_ERROR;
    });
}

// Decoding mirrors Encode; tags 1 to 4 are required and tag 5 is optional.
CHIP_ERROR Decode(ByteSpan in, Sigma2& m) {
    m = Sigma2{};
    uint16_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        ReturnErrorOnFailure(Once(seen, tag));
        switch(tag) {
        case 1: return GetFixed(r, m.responderRandom, kRandomLength);
        case 2: return r.Get(m.responderSessionId);
        case 3: return GetFixed(r, m.responderEphPubKey, kPublicKeyLength);
        case 4:
            ReturnErrorOnFailure(r.Get(m.encrypted2));
            // The encrypted blob must exceed the MIC length, matching what DecryptTBE accepts, and
            // is capped at kMaxEncryptedLength.
            return m.encrypted2.size() <= kMICLength || m.encrypted2.size() > kMaxEncryptedLength
                       ? CHIP_ERROR_INVALID_TLV_ELEMENT
                       : CHIP_NO_ERROR;
        case 5: m.sessionParams.emplace(); return DecodeSessionParams(r, *m.sessionParams);
        default: return CHIP_NO_ERROR;
        }
    }));
    return Required(seen, Tags(4));
}

CHIP_ERROR Encode(const Sigma3& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) { return PutSpan(w, 1, m.encrypted3); });
}

// Only tag 1 is meaningful; any other tag is counted for duplicates and otherwise ignored.
CHIP_ERROR Decode(ByteSpan in, Sigma3& m) {
    m = Sigma3{};
    uint16_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        ReturnErrorOnFailure(Once(seen, tag));
        if(tag != 1) return CHIP_NO_ERROR;
        ReturnErrorOnFailure(r.Get(m.encrypted3));
        return m.encrypted3.size() <= kMICLength || m.encrypted3.size() > kMaxEncryptedLength
                   ? CHIP_ERROR_INVALID_TLV_ELEMENT
                   : CHIP_NO_ERROR;
    }));
    return Required(seen, Tags(1));
}

// The ICAC is omitted when empty; the resumption id only when hasResumptionId is set.
CHIP_ERROR Encode(const TBEData& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(PutSpan(w, 1, m.noc));
        if(!m.icac.empty()) ReturnErrorOnFailure(PutSpan(w, 2, m.icac));
        ReturnErrorOnFailure(PutSpan(w, 3, ByteSpan(m.signature)));
        if(m.hasResumptionId) ReturnErrorOnFailure(PutSpan(w, 4, ByteSpan(m.resumptionId)));
        return CHIP_NO_ERROR;
    });
}

// The Sigma2 form requires the resumption id; the Sigma3 form ignores it.
CHIP_ERROR DecodeTBEData2(ByteSpan in, TBEData& m) { return DecodeTBEData(in, m, true); }
CHIP_ERROR DecodeTBEData3(ByteSpan in, TBEData& m) { return DecodeTBEData(in, m, false); }

// Both the responder when signing Sigma2 and VerifyPeer when checking Sigma3 use this one encoder,
// so the signed bytes agree as long as the same inputs are given.
CHIP_ERROR Encode(const TBSData& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(PutSpan(w, 1, m.noc));
        // An empty ICAC is left out, so a chain without an intermediate signs a three-element
        // structure.
        if(!m.icac.empty()) ReturnErrorOnFailure(PutSpan(w, 2, m.icac));
        ReturnErrorOnFailure(PutSpan(w, 3, m.senderEphPubKey));
        return PutSpan(w, 4, m.receiverEphPubKey);
    });
}

} // namespace chip::CASE
