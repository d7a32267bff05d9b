#pragma once
// Decoding TLV into the decoded forms of commands: scalars, strings,
// optional and nullable fields, lists and structures.
#include <lib/core/TLV.h>

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

// A member the structure cannot go without never came.
inline constexpr CHIP_ERROR CHIP_ERROR_MISSING_TLV_ELEMENT = 0x27;

namespace chip {

template <typename T>
class Optional {
public:
    bool HasValue() const { return mHasValue; }
    const T& Value() const { return mValue; }
    T& Emplace() {
        mHasValue = true;
        mValue = T{};
        return mValue;
    }

private:
    bool mHasValue = false;
    T mValue{};
};

} // namespace chip

namespace chip::app::DataModel {

template <typename T>
class Nullable {
public:
    bool IsNull() const { return mNull; }
    const T& Value() const { return mValue; }
    void SetNull() { mNull = true; }
    T& SetNonNull() {
        mNull = false;
        return mValue;
    }

private:
    bool mNull = true;
    T mValue{};
};

inline CHIP_ERROR Decode(TLV::TLVReader& r, bool& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, uint8_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, uint16_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, uint32_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, uint64_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, int8_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, int16_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, int32_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, int64_t& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, ByteSpan& v) {
    return r.Get(v);
}
inline CHIP_ERROR Decode(TLV::TLVReader& r, CharSpan& v) {
    return r.Get(v);
}

template <typename T>
    requires requires(T& t, TLV::TLVReader& r) { t.Decode(r); }
CHIP_ERROR Decode(TLV::TLVReader& r, T& v) {
    return v.Decode(r);
}

template <typename T>
CHIP_ERROR Decode(TLV::TLVReader& r, Optional<T>& v) {
    return Decode(r, v.Emplace());
}

template <typename T>
CHIP_ERROR Decode(TLV::TLVReader& r, Nullable<T>& v) {
    if(r.GetType() == TLV::kTLVType_Null) {
        v.SetNull();
        return CHIP_NO_ERROR;
    }
    return Decode(r, v.SetNonNull());
}

// A list field: every element is decoded once to check it; the count is kept,
// and ForEach decodes them again, in order.
template <typename T>
class DecodableList {
public:
    size_t Count() const { return mCount; }
    // `each(const T&)` for every element; stops at the first error it returns
    // (an `each` that returns nothing walks them all).
    template <typename Each>
    CHIP_ERROR ForEach(Each each) const {
        TLV::TLVReader r = mList;
        TLV::TLVType outer;
        CHIP_ERROR err = mCount == 0 ? CHIP_END_OF_TLV : r.EnterContainer(outer);
        while(err == CHIP_NO_ERROR && (err = r.Next()) == CHIP_NO_ERROR) {
            T item{};
            err = DataModel::Decode(r, item);
            if(err != CHIP_NO_ERROR) break;
            if constexpr(std::is_void_v<std::invoke_result_t<Each&, const T&>>) {
                each(item);
            } else {
                err = each(item);
            }
        }
        return err == CHIP_END_OF_TLV ? CHIP_NO_ERROR : err;
    }
    CHIP_ERROR Decode(TLV::TLVReader& r) {
        if(r.GetType() != TLV::kTLVType_Array && r.GetType() != TLV::kTLVType_List) return CHIP_ERROR_WRONG_TLV_TYPE;
        mList = r;
        TLV::TLVType outer;
        CHIP_ERROR err = r.EnterContainer(outer);
        if(err != CHIP_NO_ERROR) return err;
        mCount = 0;
        while((err = r.Next()) == CHIP_NO_ERROR) {
            T item{};
            err = DataModel::Decode(r, item);
            if(err != CHIP_NO_ERROR) return err;
            mCount++;
        }
        if(err != CHIP_END_OF_TLV) return err;
        return r.ExitContainer(outer);
    }

private:
    size_t mCount = 0;
    TLV::TLVReader mList; // on the list, in the command's payload
};

// A structure: `field(tag, reader)` for each context-tagged member; other
// tags are skipped.
template <typename Field>
CHIP_ERROR DecodeStruct(TLV::TLVReader& r, Field field) {
    if(r.GetType() != TLV::kTLVType_Structure) return CHIP_ERROR_WRONG_TLV_TYPE;
    TLV::TLVType outer;
    CHIP_ERROR err = r.EnterContainer(outer);
    if(err != CHIP_NO_ERROR) return err;
    while((err = r.Next()) == CHIP_NO_ERROR) {
        if(!TLV::IsContextTag(r.GetTag())) continue;
        err = field(static_cast<uint8_t>(TLV::TagNumFromTag(r.GetTag())), r);
        if(err != CHIP_NO_ERROR) return err;
    }
    if(err != CHIP_END_OF_TLV) return err;
    return r.ExitContainer(outer);
}

// The context tags (below 64) a structure cannot go without, as the mask
// DecodeStruct takes.
constexpr uint64_t MandatoryTags(std::initializer_list<uint8_t> tags) {
    uint64_t mask = 0;
    for(const uint8_t tag : tags) mask |= uint64_t{1} << tag;
    return mask;
}

// As above, and every tag of `mandatory` must come (a null counts where the
// member is nullable): a member left out is not taken as zero or empty.
template <typename Field>
CHIP_ERROR DecodeStruct(TLV::TLVReader& r, uint64_t mandatory, Field field) {
    uint64_t seen = 0;
    const CHIP_ERROR err = DecodeStruct(r, [&](uint8_t tag, TLV::TLVReader& member) -> CHIP_ERROR {
        if(tag < 64) seen |= uint64_t{1} << tag;
        return field(tag, member);
    });
    if(err != CHIP_NO_ERROR) return err;
    return (seen & mandatory) == mandatory ? CHIP_NO_ERROR : CHIP_ERROR_MISSING_TLV_ELEMENT;
}

} // namespace chip::app::DataModel
