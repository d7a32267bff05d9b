// TLV pieces shared by the secure channel's messages: fixed-length byte
// strings, the session parameters (context tag 5) and a message's anonymous
// structure, read strictly (nothing may follow it).
#pragma once

#include <lib/core/TLV.h>
#include <lib/support/Span.h>
#include <messaging/ReliableMessageProtocolConfig.h>

#include <cstring>
#include <lib/support/CodeUtils.h>

namespace chip::SecureChannelTLV {

using TLV::ContextTag;
using TLV::TLVReader;
using TLV::TLVType;
using TLV::TLVWriter;

// Accepts only a byte string of exactly `length` bytes; on any error `out` is left untouched, and
// it must have room for `length` bytes.
inline CHIP_ERROR GetFixed(const TLVReader& r, uint8_t* out, size_t length) {
    ByteSpan v;
    ReturnErrorOnFailure(r.Get(v));
    if(v.size() != length) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    std::memcpy(out, v.data(), length);
    return CHIP_NO_ERROR;
}

// Writes the parameters as a structure under context tag 5. Tags 1 to 3 (the retransmission
// timings) are always written; tags 4 to 7 are written only when their optional holds a value. The
// active threshold is written as 16 bits, the width DecodeSessionParams reads for tag 3.
inline CHIP_ERROR EncodeSessionParams(TLVWriter& w, const SessionParameters& p) {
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
inline System::Clock::Milliseconds32 CapInterval(uint32_t ms) {
    // A value at or below kMRPMaxRetransInterval passes unchanged; anything larger is replaced by
    // kMRPMaxRetransInterval itself.
    return System::Clock::Milliseconds32(ms > kMRPMaxRetransInterval.count() ? kMRPMaxRetransInterval.count() : ms);
}

// The reader must already be positioned on the parameters element. Fields the peer leaves out keep
// what `p` held before, so the caller should pass defaults. Non-context tags and unknown tag
// numbers are skipped, and a repeated tag overwrites the earlier value.
inline CHIP_ERROR DecodeSessionParams(TLVReader& r, SessionParameters& p) {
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
    // CHIP_END_OF_TLV marks the normal end of the structure; any other error comes from a
    // malformed element.
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

// Opens the message's anonymous structure.
inline CHIP_ERROR EnterMessage(TLVReader& r, ByteSpan in, TLVType& outer) {
    r.Init(in);
    // The top-level element must be an anonymous structure; any other type or tag fails here.
    ReturnErrorOnFailure(r.Next(TLV::kTLVType_Structure, TLV::AnonymousTag()));
    return r.EnterContainer(outer);
}

// Closes it; nothing may follow.
inline CHIP_ERROR LeaveMessage(TLVReader& r, TLVType outer) {
    ReturnErrorOnFailure(r.ExitContainer(outer));
    // After the structure is closed, a further element such as a second structure makes the
    // message invalid.
    return r.Next() == CHIP_END_OF_TLV ? CHIP_NO_ERROR : CHIP_ERROR_INVALID_TLV_ELEMENT;
}

// `body` writes the fields inside the anonymous structure. Finalize flushes the writer before its
// length is read, and `written` is set only when every step succeeds, so it stays unchanged on
// error.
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
        // Unlike DecodeSessionParams, a non-context tag at the top level fails the whole message
        // instead of being skipped.
        if(!TLV::IsContextTag(r.GetTag())) return CHIP_ERROR_INVALID_TLV_TAG;
        // An error from the callback stops the read and is returned as it is.
        ReturnErrorOnFailure(field(r, TLV::TagNumFromTag(r.GetTag())));
    }
    if(err != CHIP_END_OF_TLV) return err;
    return LeaveMessage(r, outer);
}

} // namespace chip::SecureChannelTLV
