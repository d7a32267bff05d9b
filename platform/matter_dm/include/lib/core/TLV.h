/*
 * A TLV reader and writer that work in place over buffers the caller supplies and keeps alive. The
 * reader holds a position and the decoded header of its current element. Next moves to the
 * following element in the current container, and the Get calls read that element without moving.
 * EnterContainer and ExitContainer step in and out, and the caller keeps the outer type between
 * them. Copying a reader copies only its pointer and position, so the copy is an independent
 * cursor over the same bytes. The writer appends at its position and keeps any reserved tail out
 * of reach; each StartContainer must be closed before Finalize.
 */
#pragma once
// Matter TLV: a reader and a writer over caller buffers, every element type
// and every tag form. Integers and lengths are little-endian.
#include <lib/core/CHIPError.h>
#include <lib/support/Span.h>

#include <cstddef>
#include <cstdint>

inline constexpr CHIP_ERROR CHIP_END_OF_TLV = 0x21;
inline constexpr CHIP_ERROR CHIP_ERROR_TLV_UNDERRUN = 0x22;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_ELEMENT = 0x23;
inline constexpr CHIP_ERROR CHIP_ERROR_INVALID_TLV_TAG = 0x24;
inline constexpr CHIP_ERROR CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG = 0x25;
inline constexpr CHIP_ERROR CHIP_ERROR_WRONG_TLV_TYPE = 0x26;
// 0x27 is absent here because Decode.h gives it to CHIP_ERROR_MISSING_TLV_ELEMENT; a new code must
// not reuse it.
inline constexpr CHIP_ERROR CHIP_ERROR_UNEXPECTED_TLV_ELEMENT_TAG = 0x28;

namespace chip::TLV {

// Element types; kTLVType_NotSpecified stands for no current element and for the top level outside
// any container.
enum TLVType : int8_t {
    kTLVType_NotSpecified = -1,
    kTLVType_SignedInteger = 0x00,
    kTLVType_UnsignedInteger = 0x04,
    kTLVType_Boolean = 0x08,
    kTLVType_FloatingPointNumber = 0x0A,
    kTLVType_UTF8String = 0x0C,
    kTLVType_ByteString = 0x10,
    kTLVType_Null = 0x14,
    kTLVType_Structure = 0x15,
    kTLVType_Array = 0x16,
    kTLVType_List = 0x17,
};

inline constexpr uint32_t kProfileIdNotSpecified = 0xFFFFFFFF;

// A tag: anonymous, context-specific (0..255) or a profile tag, whose
// profile id is vendor << 16 | profile (0 is the common profile).
struct Tag {
    enum Kind : uint8_t { Anonymous, Context, Profile };
    Kind kind = Anonymous;
    uint32_t profileId = 0;
    uint32_t number = 0;
    // Compares kind, profileId and number, so ContextTag(1) and CommonTag(1) differ even though
    // both carry number 1.
    constexpr bool operator==(const Tag&) const = default;
};

constexpr Tag AnonymousTag() {
    return {};
}
constexpr Tag ContextTag(uint8_t number) {
    return {Tag::Context, 0, number};
}
constexpr Tag CommonTag(uint32_t number) {
    return {Tag::Profile, 0, number};
}
constexpr Tag ProfileTag(uint32_t profileId, uint32_t number) {
    return {Tag::Profile, profileId, number};
}
// Puts the vendor in the high 16 bits: vendor 1 with profile 2 gives profile id 0x00010002.
constexpr Tag ProfileTag(uint16_t vendorId, uint16_t profileNum, uint32_t number) {
    return {Tag::Profile, static_cast<uint32_t>(vendorId) << 16 | profileNum, number};
}
constexpr bool IsContextTag(Tag tag) {
    return tag.kind == Tag::Context;
}
constexpr bool IsProfileTag(Tag tag) {
    return tag.kind == Tag::Profile;
}
// Returns the number whatever the kind (0 for an anonymous tag), so callers check IsContextTag
// first, as DecodeStruct does.
constexpr uint32_t TagNumFromTag(Tag tag) {
    return tag.number;
}
constexpr uint32_t ProfileIdFromTag(Tag tag) {
    return tag.profileId;
}

class TLVReader {
public:
    void Init(const uint8_t* data, size_t length);
    void Init(ByteSpan data) { Init(data.data(), data.size()); }

    // The next element of the current container; CHIP_END_OF_TLV at its end.
    CHIP_ERROR Next();
    CHIP_ERROR Next(Tag expectedTag);
    CHIP_ERROR Next(TLVType expectedType, Tag expectedTag);

    // On a new reader this is kTLVType_NotSpecified until a Next succeeds, since mType starts
    // there.
    TLVType GetType() const { return mType; }
    Tag GetTag() const { return mTag; }
    // Bytes of a string element.
    uint32_t GetLength() const;
    TLVType GetContainerType() const { return mContainerType; }
    // The offset mPos, counted from the start of the buffer given to Init.
    size_t GetLengthRead() const { return mPos; }

    // Each Get reads only the current element; being const, none of them moves the reader, so the
    // same element can be read again.
    CHIP_ERROR Get(bool& v) const;
    CHIP_ERROR Get(int8_t& v) const;
    CHIP_ERROR Get(int16_t& v) const;
    CHIP_ERROR Get(int32_t& v) const;
    CHIP_ERROR Get(int64_t& v) const;
    CHIP_ERROR Get(uint8_t& v) const;
    CHIP_ERROR Get(uint16_t& v) const;
    CHIP_ERROR Get(uint32_t& v) const;
    CHIP_ERROR Get(uint64_t& v) const;
    CHIP_ERROR Get(float& v) const;
    CHIP_ERROR Get(double& v) const;
    CHIP_ERROR Get(ByteSpan& v) const;
    CHIP_ERROR Get(CharSpan& v) const;
    CHIP_ERROR GetDataPtr(const uint8_t*& data) const;

    // Stores the enclosing type in outerContainerType; that same value must be handed to the
    // matching ExitContainer, and pairs nest as in DecodableList::Decode.
    CHIP_ERROR EnterContainer(TLVType& outerContainerType);
    CHIP_ERROR ExitContainer(TLVType outerContainerType);
    // Steps over the current element (a container with all it holds).
    CHIP_ERROR Skip();

    uint32_t ImplicitProfileId = kProfileIdNotSpecified;

private:
    // The decoded fields of one element's header; ReadHeader is const and fills this out without
    // touching the reader's state.
    struct Header {
        uint8_t control;
        Tag tag;
        uint64_t value; // integer bits, or a string's length
        size_t valuePos;
        size_t next; // just past the element (past the header for containers)
    };
    CHIP_ERROR ReadHeader(size_t pos, Header& h) const;
    // Moves only the caller's pos past a container's contents; const, so the reader itself stays
    // put.
    CHIP_ERROR SkipContainerContents(size_t& pos) const;
    CHIP_ERROR GetSigned(int64_t& v) const;
    CHIP_ERROR GetUnsigned(uint64_t& v) const;

    // The caller's buffer, not owned; it must outlive the reader and every copy of it.
    const uint8_t* mBuf = nullptr;
    size_t mLen = 0;
    size_t mPos = 0;
    uint8_t mControl = 0xFF; // 0xFF: no current element
    Tag mTag;
    TLVType mType = kTLVType_NotSpecified;
    // mValue and mValuePos mirror the current element's Header value and valuePos.
    uint64_t mValue = 0;
    size_t mValuePos = 0;
    TLVType mContainerType = kTLVType_NotSpecified;
    bool mContainerOpen = false;
};

class TLVWriter {
public:
    void Init(uint8_t* buffer, size_t length);
    // Each signed put widens to int64_t and each unsigned one to uint64_t, so one helper for each
    // encodes every width.
    CHIP_ERROR Put(Tag tag, int8_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, int16_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, int32_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, int64_t v) { return PutSigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint8_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint16_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint32_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, uint64_t v) { return PutUnsigned(tag, v); }
    CHIP_ERROR Put(Tag tag, float v);
    CHIP_ERROR Put(Tag tag, double v);
    CHIP_ERROR PutBoolean(Tag tag, bool v);
    CHIP_ERROR PutString(Tag tag, const char* text);
    CHIP_ERROR PutString(Tag tag, const char* text, uint32_t length);
    CHIP_ERROR PutBytes(Tag tag, const uint8_t* data, uint32_t length);
    CHIP_ERROR PutNull(Tag tag);
    // outerContainerType receives the enclosing type and must be handed back to the matching
    // EndContainer.
    CHIP_ERROR StartContainer(Tag tag, TLVType type, TLVType& outerContainerType);
    CHIP_ERROR EndContainer(TLVType outerContainerType);
    // Fails while a container is open.
    CHIP_ERROR Finalize();
    // Bytes written so far, counted from the start of the buffer given to Init.
    size_t GetLengthWritten() const { return mPos; }
    // Keeps `bytes` at the end of the buffer out of reach (room for what
    // closes a message), and gives them back.
    CHIP_ERROR ReserveBuffer(size_t bytes);
    CHIP_ERROR UnreserveBuffer(size_t bytes);

    uint32_t ImplicitProfileId = kProfileIdNotSpecified;

private:
    CHIP_ERROR PutSigned(Tag tag, int64_t v);
    CHIP_ERROR PutUnsigned(Tag tag, uint64_t v);
    CHIP_ERROR WriteHeader(Tag tag, uint8_t elementType);
    CHIP_ERROR PutFixed(Tag tag, uint8_t elementType, uint64_t bits, size_t width);
    CHIP_ERROR WriteString(Tag tag, uint8_t baseType, const uint8_t* data, uint32_t length);
    // Writes the low `width` bytes of v, lowest first: 0x0102 with width 2 becomes the bytes 02
    // 01.
    CHIP_ERROR WriteLE(uint64_t v, size_t width);

    uint8_t* mBuf = nullptr;
    size_t mLen = 0;
    size_t mPos = 0;
    // Tail bytes held back by ReserveBuffer and returned by UnreserveBuffer.
    size_t mReserved = 0;
    // Type of the innermost open container; on a new writer it is kTLVType_NotSpecified, the top
    // level.
    TLVType mContainerType = kTLVType_NotSpecified;
    uint32_t mDepth = 0;
};

} // namespace chip::TLV
