// TLV of the PASE messages (Matter Core Specification 4.14.1) and the
// session parameters they carry.
#include <protocols/secure_channel/PASEMessages.h>

#include <cstring>
#include "secure_channel_tlv.h"

namespace chip::PASE {

using TLV::ContextTag;
using TLV::TLVReader;
using TLV::TLVType;
using TLV::TLVWriter;
using namespace SecureChannelTLV;

CHIP_ERROR Encode(const PBKDFParamRequest& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(w.PutBytes(ContextTag(1), m.initiatorRandom, kRandomLength));
        ReturnErrorOnFailure(w.Put(ContextTag(2), m.initiatorSessionId));
        ReturnErrorOnFailure(w.Put(ContextTag(3), m.passcodeId));
        ReturnErrorOnFailure(w.PutBoolean(ContextTag(4), m.hasPBKDFParameters));
        // Session parameters are optional; Decode reads them back from tag 5.
        if(m.sessionParams) ReturnErrorOnFailure(EncodeSessionParams(w, *m.sessionParams));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR Decode(ByteSpan in, PBKDFParamRequest& m) {
    // The output is reset first, so fields the peer leaves out read as defaults rather than stale
    // values.
    m = PBKDFParamRequest{};
    uint8_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        // One bit per known tag catches a repeated tag; unknown tags are skipped, so later
        // additions to the message do not break decoding.
        if(tag >= 1 && tag <= 5) {
            if(seen & (1u << tag)) return CHIP_ERROR_INVALID_TLV_TAG;
            seen |= static_cast<uint8_t>(1u << tag);
        }
        switch(tag) {
        case 1: return GetFixed(r, m.initiatorRandom, kRandomLength);
        case 2: return r.Get(m.initiatorSessionId);
        case 3: return r.Get(m.passcodeId);
        case 4: return r.Get(m.hasPBKDFParameters);
        case 5: m.sessionParams.emplace(); return DecodeSessionParams(r, *m.sessionParams);
        default: return CHIP_NO_ERROR;
        }
    }));
    // 0x1E is bits 1 to 4 (2+4+8+16), so every field except the session parameters must be
    // present.
    constexpr uint8_t kRequired = 0x1E; // tags 1..4
    return (seen & kRequired) == kRequired ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

CHIP_ERROR Encode(const PBKDFParamResponse& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(w.PutBytes(ContextTag(1), m.initiatorRandom, kRandomLength));
        ReturnErrorOnFailure(w.PutBytes(ContextTag(2), m.responderRandom, kRandomLength));
        ReturnErrorOnFailure(w.Put(ContextTag(3), m.responderSessionId));
        if(m.iterations) {
            TLVType outer;
            ReturnErrorOnFailure(w.StartContainer(ContextTag(4), TLV::kTLVType_Structure, outer));
            ReturnErrorOnFailure(w.Put(ContextTag(1), *m.iterations));
            ReturnErrorOnFailure(w.PutBytes(ContextTag(2), m.salt, static_cast<uint32_t>(m.saltLength)));
            ReturnErrorOnFailure(w.EndContainer(outer));
        }
        if(m.sessionParams) ReturnErrorOnFailure(EncodeSessionParams(w, *m.sessionParams));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR Decode(ByteSpan in, PBKDFParamResponse& m) {
    m = PBKDFParamResponse{};
    uint8_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        if(tag >= 1 && tag <= 5) {
            if(seen & (1u << tag)) return CHIP_ERROR_INVALID_TLV_TAG;
            seen |= static_cast<uint8_t>(1u << tag);
        }
        switch(tag) {
        case 1: return GetFixed(r, m.initiatorRandom, kRandomLength);
        case 2: return GetFixed(r, m.responderRandom, kRandomLength);
        case 3: return r.Get(m.responderSessionId);
        case 4: {
            // Tag 4 must be a structure; both the iteration count and the salt are required inside
            // it, and other inner tags are ignored.
            if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
            TLVType outer;
            ReturnErrorOnFailure(r.EnterContainer(outer));
            bool haveSalt = false;
            CHIP_ERROR err;
            while((err = r.Next()) == CHIP_NO_ERROR) {
                if(r.GetTag() == ContextTag(1)) {
                    uint32_t v = 0;
                    ReturnErrorOnFailure(r.Get(v));
                    m.iterations = v;
                } else if(r.GetTag() == ContextTag(2)) {
                    ByteSpan salt;
                    ReturnErrorOnFailure(r.Get(salt));
                    // The salt length is checked against the SPAKE2+ bounds before it is copied
                    // into the fixed buffer m.salt.
                    if(salt.size() < Crypto::kSpake2p_Min_PBKDF_Salt_Length ||
                       salt.size() > Crypto::kSpake2p_Max_PBKDF_Salt_Length)
                        return CHIP_ERROR_INVALID_TLV_ELEMENT;
                    std::memcpy(m.salt, salt.data(), salt.size());
                    m.saltLength = salt.size();
                    haveSalt = true;
                }
            }
            // The loop must end on CHIP_END_OF_TLV; any other error from Next is passed on.
            if(err != CHIP_END_OF_TLV) return err;
            if(!m.iterations || !haveSalt) return CHIP_ERROR_INVALID_TLV_ELEMENT;
            return r.ExitContainer(outer);
        }
        case 5: m.sessionParams.emplace(); return DecodeSessionParams(r, *m.sessionParams);
        default: return CHIP_NO_ERROR;
        }
    }));
    // 0x0E is bits 1 to 3, which are the two randoms and the responder session id; the PBKDF
    // parameters at tag 4 are optional.
    constexpr uint8_t kRequired = 0x0E; // tags 1..3
    return (seen & kRequired) == kRequired ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

namespace {

// A message of fixed-length byte strings at tags 1, 2, ...
CHIP_ERROR EncodeFixed(MutableByteSpan out, size_t& written, std::initializer_list<ByteSpan> fields) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        // Tags are numbered in list order from 1, so the order of fields fixes their tags.
        uint8_t tag = 1;
        for(const ByteSpan& f : fields)
            ReturnErrorOnFailure(w.PutBytes(ContextTag(tag++), f.data(), static_cast<uint32_t>(f.size())));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR DecodeFixed(ByteSpan in, std::initializer_list<MutableByteSpan> fields) {
    uint8_t seen = 0;
    const size_t count = fields.size();
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
        // Tags outside 1 to count are ignored, as in the other decoders.
        if(tag < 1 || tag > count) return CHIP_NO_ERROR;
        if(seen & (1u << tag)) return CHIP_ERROR_INVALID_TLV_TAG;
        seen |= static_cast<uint8_t>(1u << tag);
        const MutableByteSpan& f = fields.begin()[tag - 1];
        return GetFixed(r, f.data(), f.size());
    }));
    // The required mask holds bits 1 to count; for count = 2 it is ((1<<2)-1)<<1 = 6, meaning tags
    // 1 and 2.
    const uint8_t required = static_cast<uint8_t>(((1u << count) - 1) << 1);
    return (seen & required) == required ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

} // namespace

CHIP_ERROR Encode(const Pake1& m, MutableByteSpan out, size_t& written) {
    // Pake1 is pA at tag 1; Pake2 is pB at tag 1 and cB at tag 2; Pake3 is cA at tag 1.
    return EncodeFixed(out, written, {ByteSpan(m.pA)});
}
CHIP_ERROR Decode(ByteSpan in, Pake1& m) { return DecodeFixed(in, {MutableByteSpan(m.pA)}); }
CHIP_ERROR Encode(const Pake2& m, MutableByteSpan out, size_t& written) {
    return EncodeFixed(out, written, {ByteSpan(m.pB), ByteSpan(m.cB)});
}
CHIP_ERROR Decode(ByteSpan in, Pake2& m) { return DecodeFixed(in, {MutableByteSpan(m.pB), MutableByteSpan(m.cB)}); }
CHIP_ERROR Encode(const Pake3& m, MutableByteSpan out, size_t& written) {
    return EncodeFixed(out, written, {ByteSpan(m.cA)});
}
CHIP_ERROR Decode(ByteSpan in, Pake3& m) { return DecodeFixed(in, {MutableByteSpan(m.cA)}); }

} // namespace chip::PASE

