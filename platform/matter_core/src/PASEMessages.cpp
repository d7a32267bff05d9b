// TLV of the PASE messages (Matter Core Specification 4.14.1) and the
// session parameters they carry.
#include <protocols/secure_channel/PASEMessages.h>

#include <lib/core/TLV.h>

#include <cstring>
#include "wire.h"

namespace chip::PASE {

using TLV::ContextTag;
using TLV::TLVReader;
using TLV::TLVType;
using TLV::TLVWriter;

namespace {

CHIP_ERROR GetFixed(const TLVReader& r, uint8_t* out, size_t length) {
    ByteSpan v;
    ReturnErrorOnFailure(r.Get(v));
    if(v.size() != length) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    std::memcpy(out, v.data(), length);
    return CHIP_NO_ERROR;
}

CHIP_ERROR EncodeSessionParams(TLVWriter& w, const SessionParameters& p) {
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(ContextTag(5), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(w.Put(ContextTag(1), p.mrp.mIdleRetransTimeout.count()));
    ReturnErrorOnFailure(w.Put(ContextTag(2), p.mrp.mActiveRetransTimeout.count()));
    ReturnErrorOnFailure(w.Put(ContextTag(3), static_cast<uint16_t>(p.mrp.mActiveThresholdTime.count())));
    if(p.dataModelRevision) ReturnErrorOnFailure(w.Put(ContextTag(4), *p.dataModelRevision));
    if(p.interactionModelRevision) ReturnErrorOnFailure(w.Put(ContextTag(5), *p.interactionModelRevision));
    if(p.specificationVersion) ReturnErrorOnFailure(w.Put(ContextTag(6), *p.specificationVersion));
    if(p.maxPathsPerInvoke) ReturnErrorOnFailure(w.Put(ContextTag(7), *p.maxPathsPerInvoke));
    return w.EndContainer(outer);
}

// Intervals beyond an hour are the peer's error; they are capped.
System::Clock::Milliseconds32 CapInterval(uint32_t ms) {
    return System::Clock::Milliseconds32(ms > kMRPMaxRetransInterval.count() ? kMRPMaxRetransInterval.count() : ms);
}

CHIP_ERROR DecodeSessionParams(TLVReader& r, SessionParameters& p) {
    if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLVType outer;
    ReturnErrorOnFailure(r.EnterContainer(outer));
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) continue;
        switch(TLV::TagNumFromTag(r.GetTag())) {
        case 1: {
            uint32_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.mrp.mIdleRetransTimeout = CapInterval(v);
            break;
        }
        case 2: {
            uint32_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.mrp.mActiveRetransTimeout = CapInterval(v);
            break;
        }
        case 3: {
            uint16_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.mrp.mActiveThresholdTime = System::Clock::Milliseconds32(v);
            break;
        }
        case 4: {
            uint16_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.dataModelRevision = v;
            break;
        }
        case 5: {
            uint16_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.interactionModelRevision = v;
            break;
        }
        case 6: {
            uint32_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.specificationVersion = v;
            break;
        }
        case 7: {
            uint16_t v = 0;
            ReturnErrorOnFailure(r.Get(v));
            p.maxPathsPerInvoke = v;
            break;
        }
        default:
            break; // later revisions' fields
        }
    }
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

// Opens the message's anonymous structure.
CHIP_ERROR EnterMessage(TLVReader& r, ByteSpan in, TLVType& outer) {
    r.Init(in);
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    return r.EnterContainer(outer);
}

// Closes it; nothing may follow.
CHIP_ERROR LeaveMessage(TLVReader& r, TLVType outer) {
    ReturnErrorOnFailure(r.ExitContainer(outer));
    return r.Next() == CHIP_END_OF_TLV ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

template<typename Body>
CHIP_ERROR WriteMessage(MutableByteSpan out, size_t& written, Body body) {
    TLVWriter w;
    w.Init(out.data(), out.size());
    TLVType outer;
    ReturnErrorOnFailure(w.StartContainer(TLV::AnonymousTag(), TLV::kTLVType_Structure, outer));
    ReturnErrorOnFailure(body(w));
    ReturnErrorOnFailure(w.EndContainer(outer));
    ReturnErrorOnFailure(w.Finalize());
    written = w.GetLengthWritten();
    return CHIP_NO_ERROR;
}

// Reads every element of the message's structure; `field` handles one
// context tag and returns false for tags it does not know (skipped).
template<typename Field>
CHIP_ERROR ReadMessage(ByteSpan in, Field field) {
    TLVReader r;
    TLVType outer;
    ReturnErrorOnFailure(EnterMessage(r, in, outer));
    CHIP_ERROR err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) return CHIP_ERROR_INVALID_TLV_TAG;
        ReturnErrorOnFailure(field(r, TLV::TagNumFromTag(r.GetTag())));
    }
    if(err != CHIP_END_OF_TLV) return err;
    return LeaveMessage(r, outer);
}

} // namespace

CHIP_ERROR Encode(const PBKDFParamRequest& m, MutableByteSpan out, size_t& written) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
        ReturnErrorOnFailure(w.PutBytes(ContextTag(1), m.initiatorRandom, kRandomLength));
        ReturnErrorOnFailure(w.Put(ContextTag(2), m.initiatorSessionId));
        ReturnErrorOnFailure(w.Put(ContextTag(3), m.passcodeId));
        ReturnErrorOnFailure(w.PutBoolean(ContextTag(4), m.hasPBKDFParameters));
        if(m.sessionParams) ReturnErrorOnFailure(EncodeSessionParams(w, *m.sessionParams));
        return CHIP_NO_ERROR;
    });
}

CHIP_ERROR Decode(ByteSpan in, PBKDFParamRequest& m) {
    m = PBKDFParamRequest{};
    uint8_t seen = 0;
    ReturnErrorOnFailure(ReadMessage(in, [&](TLVReader& r, uint32_t tag) -> CHIP_ERROR {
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
                    if(salt.size() < Crypto::kSpake2p_Min_PBKDF_Salt_Length ||
                       salt.size() > Crypto::kSpake2p_Max_PBKDF_Salt_Length)
                        return CHIP_ERROR_INVALID_TLV_ELEMENT;
                    std::memcpy(m.salt, salt.data(), salt.size());
                    m.saltLength = salt.size();
                    haveSalt = true;
                }
            }
            if(err != CHIP_END_OF_TLV) return err;
            if(!m.iterations || !haveSalt) return CHIP_ERROR_INVALID_TLV_ELEMENT;
            return r.ExitContainer(outer);
        }
        case 5: m.sessionParams.emplace(); return DecodeSessionParams(r, *m.sessionParams);
        default: return CHIP_NO_ERROR;
        }
    }));
    constexpr uint8_t kRequired = 0x0E; // tags 1..3
    return (seen & kRequired) == kRequired ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

namespace {

// A message of fixed-length byte strings at tags 1, 2, ...
CHIP_ERROR EncodeFixed(MutableByteSpan out, size_t& written, std::initializer_list<ByteSpan> fields) {
    return WriteMessage(out, written, [&](TLVWriter& w) {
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
        if(tag < 1 || tag > count) return CHIP_NO_ERROR;
        if(seen & (1u << tag)) return CHIP_ERROR_INVALID_TLV_TAG;
        seen |= static_cast<uint8_t>(1u << tag);
        const MutableByteSpan& f = fields.begin()[tag - 1];
        return GetFixed(r, f.data(), f.size());
    }));
    const uint8_t required = static_cast<uint8_t>(((1u << count) - 1) << 1);
    return (seen & required) == required ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

} // namespace

CHIP_ERROR Encode(const Pake1& m, MutableByteSpan out, size_t& written) {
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

