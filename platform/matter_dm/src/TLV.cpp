// Matter TLV reader and writer.
#include <lib/core/TLV.h>

#include <cstring>
#include <limits>

namespace chip::TLV {

namespace {

// Element-type code of the one-byte end-of-container marker, which the reader requires to carry an
// anonymous tag.
constexpr uint8_t kEndOfContainer = 0x18;
// Value of mControl when no element is current; Skip refuses to act in this state.
constexpr uint8_t kNoElement = 0xFF;

// Values of the top three bits of the control byte, which select how the tag is encoded.
enum TagControl : uint8_t {
    kAnonymous = 0,
    kContext = 1,
    kCommon2 = 2,
    kCommon4 = 3,
    kImplicit2 = 4,
    kImplicit4 = 5,
    kFull6 = 6,
    kFull8 = 7,
};

// Tag bytes after the control byte, indexed by TagControl; kFull8 holds two 2-byte fields and a
// 4-byte tag number.
constexpr size_t kTagLength[8] = {0, 1, 2, 4, 2, 4, 6, 8};

// Little-endian read of up to 8 bytes; callers check bounds first.
uint64_t ReadLE(const uint8_t* p, size_t width) {
    uint64_t v = 0;
    for(size_t i = 0; i < width; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Bytes of the value field (integers, floats) or of the length field
// (strings) of an element type.
size_t FieldWidth(uint8_t type) {
    // Integer codes 0x00-0x07 use 1, 2, 4 or 8 bytes chosen by their low two bits (0x06 gives 4),
    // and string codes 0x0C-0x13 use the same rule for their length field; booleans, null and
    // containers have no field.
    if(type <= 0x07) return size_t{1} << (type & 3);
    if(type == 0x0A) return 4;
    if(type == 0x0B) return 8;
    if(type >= 0x0C && type <= 0x13) return size_t{1} << (type & 3);
    return 0;
}

bool IsContainer(uint8_t type) {
    // Relies on structure, array and list being one contiguous range of TLVType values.
    return type >= kTLVType_Structure && type <= kTLVType_List;
}

// Folds each width variant into a single TLVType; null and container codes are cast through as
// their own value.
TLVType TypeOf(uint8_t elementType) {
    if(elementType <= 0x03) return kTLVType_SignedInteger;
    if(elementType <= 0x07) return kTLVType_UnsignedInteger;
    if(elementType <= 0x09) return kTLVType_Boolean;
    if(elementType <= 0x0B) return kTLVType_FloatingPointNumber;
    if(elementType <= 0x0F) return kTLVType_UTF8String;
    if(elementType <= 0x13) return kTLVType_ByteString;
    return static_cast<TLVType>(elementType);
}

} // namespace

// ---------------------------------------------------------------------------
// Reader

void TLVReader::Init(const uint8_t* data, size_t length) {
    *this = TLVReader();
    // The reset above returns every field to its default, so a reused reader starts at offset 0 at
    // top level.
    mBuf = data;
    // A null buffer becomes an empty one, so the first Next returns CHIP_END_OF_TLV.
    mLen = data ? length : 0;
}

// Decodes the element at pos without changing the reader: control byte, tag, value or length
// field, and for strings the payload, with next set just past the whole element. Each length is
// checked against mLen before it is read, so truncated input gives CHIP_ERROR_TLV_UNDERRUN.
CHIP_ERROR TLVReader::ReadHeader(size_t pos, Header& h) const {
    if(pos >= mLen) return CHIP_ERROR_TLV_UNDERRUN;
    h.control = mBuf[pos++];
    const uint8_t type = h.control & 0x1F;
    const uint8_t tagControl = h.control >> 5;
    // tagControl has only three bits, so it always indexes within kTagLength.
    if(type > kEndOfContainer) return CHIP_ERROR_INVALID_TLV_ELEMENT;
    if(type == kEndOfContainer && tagControl != kAnonymous) return CHIP_ERROR_INVALID_TLV_TAG;
    if(mLen - pos < kTagLength[tagControl]) return CHIP_ERROR_TLV_UNDERRUN;
    const uint8_t* t = mBuf + pos;
    switch(tagControl) {
    case kAnonymous:
        h.tag = AnonymousTag();
        break;
    case kContext:
        h.tag = ContextTag(t[0]);
        break;
    case kCommon2:
    case kCommon4:
        h.tag = CommonTag(static_cast<uint32_t>(ReadLE(t, kTagLength[tagControl])));
        break;
    case kImplicit2:
    case kImplicit4:
        // Implicit tags take their profile from ImplicitProfileId, which the caller must have set.
        if(ImplicitProfileId == kProfileIdNotSpecified) return CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG;
        h.tag = ProfileTag(ImplicitProfileId, static_cast<uint32_t>(ReadLE(t, kTagLength[tagControl])));
        break;
    default:
        h.tag = ProfileTag(static_cast<uint16_t>(ReadLE(t, 2)), static_cast<uint16_t>(ReadLE(t + 2, 2)),
            static_cast<uint32_t>(ReadLE(t + 4, kTagLength[tagControl] - 4)));
        break;
    }
    pos += kTagLength[tagControl];
    const size_t width = FieldWidth(type);
    if(mLen - pos < width) return CHIP_ERROR_TLV_UNDERRUN;
    // Without a value field, h.value is 1 for boolean true (0x09) and 0 otherwise, which is what
    // Get(bool) reads.
    h.value = width ? ReadLE(mBuf + pos, width) : (type == 0x09 ? 1 : 0);
    pos += width;
    h.valuePos = pos;
    // For strings h.value is the payload length: 0x0C 0x03 'a' 'b' 'c' gives valuePos 2 and next
    // 5.
    if(type >= 0x0C && type <= 0x13) {
        if(h.value > mLen - pos) return CHIP_ERROR_TLV_UNDERRUN;
        pos += static_cast<size_t>(h.value);
    }
    h.next = pos;
    return CHIP_NO_ERROR;
}

// Moves pos past the end marker of the container whose header was just read, counting nested
// starts and ends; contents {struct, end, end} take depth from 1 to 2 and then down to 0.
CHIP_ERROR TLVReader::SkipContainerContents(size_t& pos) const {
    // Iterative, so that deep nesting costs no stack.
    uint64_t depth = 1;
    while(depth > 0) {
        Header h;
        const CHIP_ERROR err = ReadHeader(pos, h);
        if(err != CHIP_NO_ERROR) return err;
        const uint8_t type = h.control & 0x1F;
        if(type == kEndOfContainer) {
            depth--;
        } else if(IsContainer(type)) {
            depth++;
        }
        pos = h.next;
    }
    return CHIP_NO_ERROR;
}

// Inside a container only an end marker ends the sequence, while at top level running out of bytes
// does. mPos stays on that marker, so repeated calls keep returning CHIP_END_OF_TLV and
// ExitContainer can step over it.
CHIP_ERROR TLVReader::Next() {
    if(mContainerOpen) {
        // Step over the container that was not entered.
        size_t pos = mPos;
        const CHIP_ERROR err = SkipContainerContents(pos);
        if(err != CHIP_NO_ERROR) return err;
        mPos = pos;
        mContainerOpen = false;
    }
    // Cleared before reading, so that after any error no element is current.
    mControl = kNoElement;
    mType = kTLVType_NotSpecified;
    if(mContainerType == kTLVType_NotSpecified && mPos >= mLen) return CHIP_END_OF_TLV;
    Header h;
    const CHIP_ERROR err = ReadHeader(mPos, h);
    if(err != CHIP_NO_ERROR) return err;
    const uint8_t type = h.control & 0x1F;
    if(type == kEndOfContainer) {
        // An end marker at top level has no container to close.
        if(mContainerType == kTLVType_NotSpecified) return CHIP_ERROR_INVALID_TLV_ELEMENT;
        return CHIP_END_OF_TLV;
    }
    // Arrays hold anonymous elements, structures tagged ones.
    if(mContainerType == kTLVType_Array && h.tag.kind != Tag::Anonymous) return CHIP_ERROR_INVALID_TLV_TAG;
    if(mContainerType == kTLVType_Structure && h.tag.kind == Tag::Anonymous) return CHIP_ERROR_INVALID_TLV_TAG;
    mControl = h.control;
    mTag = h.tag;
    mType = TypeOf(type);
    mValue = h.value;
    mValuePos = h.valuePos;
    mPos = h.next;
    // A container is only marked open; the caller either enters it or the next Next or Skip steps
    // over it.
    mContainerOpen = IsContainer(type);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Next(Tag expectedTag) {
    const CHIP_ERROR err = Next();
    if(err != CHIP_NO_ERROR) return err;
    // On a tag mismatch the element is still current and the reader has already moved past it.
    return mTag == expectedTag ? CHIP_NO_ERROR : CHIP_ERROR_UNEXPECTED_TLV_ELEMENT_TAG;
}

CHIP_ERROR TLVReader::Next(TLVType expectedType, Tag expectedTag) {
    const CHIP_ERROR err = Next(expectedTag);
    if(err != CHIP_NO_ERROR) return err;
    return mType == expectedType ? CHIP_NO_ERROR : CHIP_ERROR_WRONG_TLV_TYPE;
}

uint32_t TLVReader::GetLength() const {
    if(mType != kTLVType_UTF8String && mType != kTLVType_ByteString) return 0;
    return static_cast<uint32_t>(mValue);
}

CHIP_ERROR TLVReader::GetSigned(int64_t& v) const {
    if(mType != kTLVType_SignedInteger) return CHIP_ERROR_WRONG_TLV_TYPE;
    // Sign-extends from the encoded width: a one-byte 0xFF has bits 8 and bit 7 set, so the high
    // 56 bits are filled and the result is -1.
    const unsigned bits = 8u << (mControl & 3);
    uint64_t raw = mValue;
    if(bits < 64 && (raw >> (bits - 1)) & 1) raw |= ~uint64_t{0} << bits;
    v = static_cast<int64_t>(raw);
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetUnsigned(uint64_t& v) const {
    if(mType != kTLVType_UnsignedInteger) return CHIP_ERROR_WRONG_TLV_TYPE;
    v = mValue;
    return CHIP_NO_ERROR;
}

namespace {

template <typename T>
CHIP_ERROR Narrow(CHIP_ERROR err, int64_t wide, T& v) {
    if(err != CHIP_NO_ERROR) return err;
    // Values that do not fit the requested type, such as 300 into int8_t, are rejected instead of
    // truncated.
    if(wide < std::numeric_limits<T>::min() || wide > std::numeric_limits<T>::max()) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    v = static_cast<T>(wide);
    return CHIP_NO_ERROR;
}

template <typename T>
CHIP_ERROR NarrowU(CHIP_ERROR err, uint64_t wide, T& v) {
    if(err != CHIP_NO_ERROR) return err;
    if(wide > std::numeric_limits<T>::max()) return CHIP_ERROR_INVALID_INTEGER_VALUE;
    v = static_cast<T>(wide);
    return CHIP_NO_ERROR;
}

} // namespace

CHIP_ERROR TLVReader::Get(bool& v) const {
    if(mType != kTLVType_Boolean) return CHIP_ERROR_WRONG_TLV_TYPE;
    v = mValue != 0;
    return CHIP_NO_ERROR;
}

// Each overload reads at full 64-bit width, and Narrow or NarrowU then range-checks the value into
// the caller's type.
#define SIGNED_GET(T)                        \
    CHIP_ERROR TLVReader::Get(T& v) const {  \
        int64_t wide = 0;                    \
        const CHIP_ERROR err = GetSigned(wide); \
        return Narrow(err, wide, v);         \
    }
#define UNSIGNED_GET(T)                      \
    CHIP_ERROR TLVReader::Get(T& v) const {  \
        uint64_t wide = 0;                   \
        const CHIP_ERROR err = GetUnsigned(wide); \
        return NarrowU(err, wide, v);        \
    }
SIGNED_GET(int8_t)
SIGNED_GET(int16_t)
SIGNED_GET(int32_t)
SIGNED_GET(int64_t)
UNSIGNED_GET(uint8_t)
UNSIGNED_GET(uint16_t)
UNSIGNED_GET(uint32_t)
UNSIGNED_GET(uint64_t)
#undef SIGNED_GET
#undef UNSIGNED_GET

CHIP_ERROR TLVReader::Get(double& v) const {
    if(mType != kTLVType_FloatingPointNumber) return CHIP_ERROR_WRONG_TLV_TYPE;
    // Code 0x0A stores 4 float bytes, which are reinterpreted as a float and widened; otherwise
    // the 8 stored bytes are taken as a double.
    if((mControl & 0x1F) == 0x0A) {
        float f;
        const uint32_t bits = static_cast<uint32_t>(mValue);
        memcpy(&f, &bits, sizeof(f));
        v = f;
    } else {
        memcpy(&v, &mValue, sizeof(v));
    }
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(float& v) const {
    if(mType != kTLVType_FloatingPointNumber) return CHIP_ERROR_WRONG_TLV_TYPE;
    // A double element is refused rather than narrowed.
    if((mControl & 0x1F) != 0x0A) return CHIP_ERROR_WRONG_TLV_TYPE;
    const uint32_t bits = static_cast<uint32_t>(mValue);
    memcpy(&v, &bits, sizeof(v));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(ByteSpan& v) const {
    if(mType != kTLVType_ByteString) return CHIP_ERROR_WRONG_TLV_TYPE;
    // The span points into the reader's input buffer, which must outlive it.
    v = ByteSpan(mBuf + mValuePos, static_cast<size_t>(mValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Get(CharSpan& v) const {
    if(mType != kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
    v = CharSpan(reinterpret_cast<const char*>(mBuf + mValuePos), static_cast<size_t>(mValue));
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::GetDataPtr(const uint8_t*& data) const {
    if(mType != kTLVType_ByteString && mType != kTLVType_UTF8String) return CHIP_ERROR_WRONG_TLV_TYPE;
    data = mBuf + mValuePos;
    return CHIP_NO_ERROR;
}

// Valid only right after Next lands on a container; mPos already points at the first inner
// element, and outerContainerType must be kept for ExitContainer.
CHIP_ERROR TLVReader::EnterContainer(TLVType& outerContainerType) {
    if(!mContainerOpen) return CHIP_ERROR_INCORRECT_STATE;
    outerContainerType = mContainerType;
    mContainerType = mType;
    mContainerOpen = false;
    mControl = kNoElement;
    mType = kTLVType_NotSpecified;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::ExitContainer(TLVType outerContainerType) {
    if(mContainerType == kTLVType_NotSpecified) return CHIP_ERROR_INCORRECT_STATE;
    CHIP_ERROR err;
    // Steps over every remaining inner element, unentered nested containers included, until Next
    // stops on the end marker.
    while((err = Next()) == CHIP_NO_ERROR) {
    }
    if(err != CHIP_END_OF_TLV) return err;
    mPos++; // the end-of-container element
    mContainerType = outerContainerType;
    mControl = kNoElement;
    mType = kTLVType_NotSpecified;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVReader::Skip() {
    if(mControl == kNoElement) return CHIP_ERROR_INCORRECT_STATE;
    if(mContainerOpen) {
        size_t pos = mPos;
        const CHIP_ERROR err = SkipContainerContents(pos);
        if(err != CHIP_NO_ERROR) return err;
        mPos = pos;
        mContainerOpen = false;
    }
    mControl = kNoElement;
    mType = kTLVType_NotSpecified;
    return CHIP_NO_ERROR;
}

// ---------------------------------------------------------------------------
// Writer

void TLVWriter::Init(uint8_t* buffer, size_t length) {
    *this = TLVWriter();
    // As in the reader, all fields are reset first; a null buffer gives zero capacity, so each Put
    // fails with CHIP_ERROR_BUFFER_TOO_SMALL.
    mBuf = buffer;
    mLen = buffer ? length : 0;
}

CHIP_ERROR TLVWriter::WriteLE(uint64_t v, size_t width) {
    // mLen is the usable end, already reduced by ReserveBuffer, and mPos never passes it.
    if(mLen - mPos < width) return CHIP_ERROR_BUFFER_TOO_SMALL;
    for(size_t i = 0; i < width; i++) mBuf[mPos++] = static_cast<uint8_t>(v >> (8 * i));
    return CHIP_NO_ERROR;
}

// Picks the tag form: common for profile 0, implicit when the profile equals ImplicitProfileId,
// fully qualified otherwise, with 4-byte tag numbers only above 0xFFFF. On failure mPos is
// restored, so no partial header remains.
CHIP_ERROR TLVWriter::WriteHeader(Tag tag, uint8_t elementType) {
    if(mContainerType == kTLVType_Array && tag.kind != Tag::Anonymous) return CHIP_ERROR_INVALID_TLV_TAG;
    if(mContainerType == kTLVType_Structure && tag.kind == Tag::Anonymous) return CHIP_ERROR_INVALID_TLV_TAG;
    uint8_t control;
    size_t start = mPos;
    CHIP_ERROR err = CHIP_NO_ERROR;
    const bool wide = tag.number > 0xFFFF;
    switch(tag.kind) {
    case Tag::Anonymous:
        err = WriteLE(elementType, 1);
        break;
    case Tag::Context:
        if(tag.number > 0xFF) return CHIP_ERROR_INVALID_TLV_TAG;
        err = WriteLE(static_cast<uint8_t>(kContext << 5 | elementType), 1);
        if(err == CHIP_NO_ERROR) err = WriteLE(tag.number, 1);
        break;
    case Tag::Profile:
        if(tag.profileId == 0) {
            control = wide ? kCommon4 : kCommon2;
        } else if(tag.profileId == ImplicitProfileId) {
            control = wide ? kImplicit4 : kImplicit2;
        } else {
            control = wide ? kFull8 : kFull6;
        }
        err = WriteLE(static_cast<uint8_t>(control << 5 | elementType), 1);
        if(err == CHIP_NO_ERROR && (control == kFull6 || control == kFull8)) {
            // Fully qualified forms store the upper 16 bits of profileId first, then the lower 16.
            err = WriteLE(tag.profileId >> 16, 2);
            if(err == CHIP_NO_ERROR) err = WriteLE(tag.profileId & 0xFFFF, 2);
        }
        if(err == CHIP_NO_ERROR) err = WriteLE(tag.number, wide ? 4 : 2);
        break;
    }
    if(err != CHIP_NO_ERROR) mPos = start;
    return err;
}

CHIP_ERROR TLVWriter::PutSigned(Tag tag, int64_t v) {
    uint8_t type = 3;
    // Uses the smallest width that holds v: -200 lies outside int8 but inside int16, so type 1
    // with bytes 0x38 0xFF.
    if(v >= INT8_MIN && v <= INT8_MAX) {
        type = 0;
    } else if(v >= INT16_MIN && v <= INT16_MAX) {
        type = 1;
    } else if(v >= INT32_MIN && v <= INT32_MAX) {
        type = 2;
    }
    return PutFixed(tag, type, static_cast<uint64_t>(v), size_t{1} << type);
}

CHIP_ERROR TLVWriter::PutUnsigned(Tag tag, uint64_t v) {
    uint8_t width = 3;
    if(v <= 0xFF) {
        width = 0;
    } else if(v <= 0xFFFF) {
        width = 1;
    } else if(v <= 0xFFFFFFFF) {
        width = 2;
    }
    // Unsigned codes are 0x04 plus the width index: 300 gives 0x05 with bytes 0x2C 0x01.
    return PutFixed(tag, static_cast<uint8_t>(0x04 | width), v, size_t{1} << width);
}

CHIP_ERROR TLVWriter::PutFixed(Tag tag, uint8_t elementType, uint64_t bits, size_t width) {
    const size_t start = mPos;
    CHIP_ERROR err = WriteHeader(tag, elementType);
    if(err == CHIP_NO_ERROR) err = WriteLE(bits, width);
    // Rolls back the header when the value does not fit, so the buffer always ends on an element
    // boundary.
    if(err != CHIP_NO_ERROR) mPos = start;
    return err;
}

CHIP_ERROR TLVWriter::Put(Tag tag, float v) {
    uint32_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return PutFixed(tag, 0x0A, bits, 4);
}

CHIP_ERROR TLVWriter::Put(Tag tag, double v) {
    uint64_t bits;
    memcpy(&bits, &v, sizeof(bits));
    return PutFixed(tag, 0x0B, bits, 8);
}

CHIP_ERROR TLVWriter::PutBoolean(Tag tag, bool v) {
    // A boolean's value is in its type code, so only the header is written.
    return WriteHeader(tag, v ? 0x09 : 0x08);
}

CHIP_ERROR TLVWriter::WriteString(Tag tag, uint8_t baseType, const uint8_t* data, uint32_t length) {
    if(data == nullptr && length != 0) return CHIP_ERROR_INVALID_ARGUMENT;
    const size_t start = mPos;
    // The length field takes one byte up to 255, two up to 65535 and four beyond that; 300 bytes
    // of text give type 0x0D.
    const uint8_t width = length <= 0xFF ? 0 : length <= 0xFFFF ? 1 : 2;
    CHIP_ERROR err = WriteHeader(tag, static_cast<uint8_t>(baseType | width));
    if(err == CHIP_NO_ERROR) err = WriteLE(length, size_t{1} << width);
    // Room for the payload is checked before copying, and on any failure the whole element is
    // undone.
    if(err == CHIP_NO_ERROR && mLen - mPos < length) err = CHIP_ERROR_BUFFER_TOO_SMALL;
    if(err != CHIP_NO_ERROR) {
        mPos = start;
        return err;
    }
    if(length) memcpy(mBuf + mPos, data, length);
    mPos += length;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text) {
    if(text == nullptr) return CHIP_ERROR_INVALID_ARGUMENT;
    // The text is written without its terminator.
    return PutString(tag, text, static_cast<uint32_t>(strlen(text)));
}

CHIP_ERROR TLVWriter::PutString(Tag tag, const char* text, uint32_t length) {
    return WriteString(tag, 0x0C, reinterpret_cast<const uint8_t*>(text), length);
}

CHIP_ERROR TLVWriter::PutBytes(Tag tag, const uint8_t* data, uint32_t length) {
    return WriteString(tag, 0x10, data, length);
}

CHIP_ERROR TLVWriter::PutNull(Tag tag) {
    return WriteHeader(tag, 0x14);
}

CHIP_ERROR TLVWriter::StartContainer(Tag tag, TLVType type, TLVType& outerContainerType) {
    // Only container types are accepted; WriteHeader also checks the tag against the enclosing
    // container.
    if(!IsContainer(static_cast<uint8_t>(type))) return CHIP_ERROR_WRONG_TLV_TYPE;
    const CHIP_ERROR err = WriteHeader(tag, static_cast<uint8_t>(type));
    if(err != CHIP_NO_ERROR) return err;
    // The caller keeps outerContainerType for EndContainer; mDepth counts open containers for
    // Finalize.
    outerContainerType = mContainerType;
    mContainerType = type;
    mDepth++;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::EndContainer(TLVType outerContainerType) {
    if(mDepth == 0) return CHIP_ERROR_INCORRECT_STATE;
    // If the marker does not fit, the container stays open and nothing changes.
    const CHIP_ERROR err = WriteLE(kEndOfContainer, 1);
    if(err != CHIP_NO_ERROR) return err;
    mContainerType = outerContainerType;
    mDepth--;
    return CHIP_NO_ERROR;
}

// Takes bytes off the usable end so later writes leave room for them; fails if they are not free.
CHIP_ERROR TLVWriter::ReserveBuffer(size_t bytes) {
    if(mLen - mPos < bytes) return CHIP_ERROR_BUFFER_TOO_SMALL;
    mLen -= bytes;
    mReserved += bytes;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::UnreserveBuffer(size_t bytes) {
    // Only bytes that were previously reserved can be given back.
    if(bytes > mReserved) return CHIP_ERROR_INCORRECT_STATE;
    mLen += bytes;
    mReserved -= bytes;
    return CHIP_NO_ERROR;
}

CHIP_ERROR TLVWriter::Finalize() {
    // Reports only whether every started container was ended; it writes nothing.
    return mDepth == 0 ? CHIP_NO_ERROR : CHIP_ERROR_INCORRECT_STATE;
}

} // namespace chip::TLV
