// TLV: every element type and tag form through the writer and the reader,
// the wide encodings the writer never picks, and malformed input.

#include <lib/core/TLV.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace chip::TLV;
using Bytes = std::vector<uint8_t>;

// Writes one structure holding each tag form and element type and checks the writer's refusals. It
// then reads everything back in the same order.
TEST(Tlv, EveryTypeAndTagFormRoundTrips) {
    uint8_t buf[512];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    // The reader sets the same id, so tags written under this profile read back as the same full
    // tags.
    w.ImplicitProfileId = 0xFFF10001;
    TLVType outer, inner;
    ASSERT_EQ(w.StartContainer(AnonymousTag(), kTLVType_Structure, outer), CHIP_NO_ERROR);
    // Context and common tags, tags of the implicit profile with a small and a larger number, and
    // tags of another profile with a small and a larger number, each carrying the value 7.
    const Tag tags[] = {ContextTag(1), CommonTag(0x1234), CommonTag(0x12345678), ProfileTag(0xFFF10001, 7),
        ProfileTag(0xFFF10001, 0x10000), ProfileTag(0x1234, 0x5678, 9), ProfileTag(0x1234, 0x5678, 0xABCDEF)};
    for(const Tag& t : tags) ASSERT_EQ(w.Put(t, uint8_t{7}), CHIP_NO_ERROR);
    // -2 fits a byte and -40000 does not. So the reads below get -2 into int8_t, while -40000
    // gives CHIP_ERROR_INVALID_INTEGER_VALUE until read as int64_t.
    EXPECT_EQ(w.Put(ContextTag(2), int64_t{-2}), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(3), int64_t{-40000}), CHIP_NO_ERROR);
    // 0x123456789A needs more than 32 bits, so reading it into uint32_t fails. Being unsigned, it
    // is refused as int64_t with CHIP_ERROR_WRONG_TLV_TYPE.
    EXPECT_EQ(w.Put(ContextTag(4), uint64_t{0x123456789A}), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutBoolean(ContextTag(5), true), CHIP_NO_ERROR);
    // A float then a double; reading the double into a float is refused as wrong type.
    EXPECT_EQ(w.Put(ContextTag(6), 1.5f), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(7), -2.25), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutString(ContextTag(8), "hello"), CHIP_NO_ERROR);
    // 300 characters need a length wider than one byte; the read checks only the length.
    const std::string long_text(300, 'x');
    EXPECT_EQ(w.PutString(ContextTag(9), long_text.data(), static_cast<uint32_t>(long_text.size())), CHIP_NO_ERROR);
    const uint8_t bytes[] = {1, 2, 3};
    EXPECT_EQ(w.PutBytes(ContextTag(10), bytes, 3), CHIP_NO_ERROR);
    EXPECT_EQ(w.PutNull(ContextTag(11)), CHIP_NO_ERROR);
    // The array refuses a context-tagged member, while the list below takes both anonymous and
    // tagged ones.
    ASSERT_EQ(w.StartContainer(ContextTag(12), kTLVType_Array, inner), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(1), uint8_t{1}), CHIP_ERROR_INVALID_TLV_TAG); // arrays hold anonymous elements
    EXPECT_EQ(w.Put(AnonymousTag(), uint8_t{1}), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(inner), CHIP_NO_ERROR);
    ASSERT_EQ(w.StartContainer(ContextTag(13), kTLVType_List, inner), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(AnonymousTag(), uint8_t{1}), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(ContextTag(2), uint8_t{2}), CHIP_NO_ERROR);
    EXPECT_EQ(w.EndContainer(inner), CHIP_NO_ERROR);
    EXPECT_EQ(w.Put(AnonymousTag(), uint8_t{1}), CHIP_ERROR_INVALID_TLV_TAG); // structures hold tagged ones
    // Finalize is refused while the structure is still open and succeeds once it is closed.
    EXPECT_EQ(w.Finalize(), CHIP_ERROR_INCORRECT_STATE);
    ASSERT_EQ(w.EndContainer(outer), CHIP_NO_ERROR);
    ASSERT_EQ(w.Finalize(), CHIP_NO_ERROR);

    // The tag forms' control bytes, in order.
    EXPECT_EQ(buf[0], 0x15);
    EXPECT_EQ(buf[1], 0x24); // context
    // The first member takes 3 bytes (control, context tag 1, value 7), so the second starts at
    // index 4.
    EXPECT_EQ(buf[4], 0x44); // common, 2 bytes

    TLVReader r;
    r.Init(buf, w.GetLengthWritten());
    r.ImplicitProfileId = 0xFFF10001;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    ASSERT_EQ(r.GetType(), kTLVType_Structure);
    ASSERT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR);
    // Each tagged element reads back with its own tag and the value 7.
    for(const Tag& t : tags) {
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
        EXPECT_EQ(r.GetTag(), t);
        uint8_t v = 0;
        EXPECT_EQ(r.Get(v), CHIP_NO_ERROR);
        EXPECT_EQ(v, 7);
    }
    int64_t s = 0;
    int8_t s8 = 0;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(s8), CHIP_NO_ERROR);
    EXPECT_EQ(s8, -2);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // A failed narrow read leaves the element current, so the int64_t read that follows still gets
    // it.
    EXPECT_EQ(r.Get(s8), CHIP_ERROR_INVALID_INTEGER_VALUE);
    EXPECT_EQ(r.Get(s), CHIP_NO_ERROR);
    EXPECT_EQ(s, -40000);
    uint64_t u = 0;
    uint32_t u32 = 0;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(s), CHIP_ERROR_WRONG_TLV_TYPE);
    EXPECT_EQ(r.Get(u32), CHIP_ERROR_INVALID_INTEGER_VALUE);
    EXPECT_EQ(r.Get(u), CHIP_NO_ERROR);
    EXPECT_EQ(u, 0x123456789Au);
    bool b = false;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(b), CHIP_NO_ERROR);
    EXPECT_TRUE(b);
    float f = 0;
    double d = 0;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(f), CHIP_NO_ERROR);
    EXPECT_EQ(f, 1.5f);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(f), CHIP_ERROR_WRONG_TLV_TYPE);
    EXPECT_EQ(r.Get(d), CHIP_NO_ERROR);
    EXPECT_EQ(d, -2.25);
    chip::CharSpan text;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Get(text), CHIP_NO_ERROR);
    EXPECT_EQ(std::string(text.data(), text.size()), "hello");
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.GetLength(), 300u);
    chip::ByteSpan span;
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    // A byte string is not a character string: the CharSpan read is refused and the ByteSpan read
    // gives 3 bytes.
    EXPECT_EQ(r.Get(text), CHIP_ERROR_WRONG_TLV_TYPE);
    EXPECT_EQ(r.Get(span), CHIP_NO_ERROR);
    EXPECT_EQ(span.size(), 3u);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.GetType(), kTLVType_Null);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR); // the array, stepped over unread
    EXPECT_EQ(r.GetType(), kTLVType_Array);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.GetType(), kTLVType_List);
    ASSERT_EQ(r.EnterContainer(inner), CHIP_NO_ERROR);
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.ExitContainer(inner), CHIP_NO_ERROR); // skips the rest
    // After leaving the list the structure has no members left, and Next keeps answering
    // CHIP_END_OF_TLV. Once the structure is exited, the top level is at its end too.
    EXPECT_EQ(r.Next(), CHIP_END_OF_TLV);
    EXPECT_EQ(r.Next(), CHIP_END_OF_TLV);
    EXPECT_EQ(r.ExitContainer(outer), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_END_OF_TLV);
}

// Values stored wider than they need still decode. Value bytes follow least significant first, as
// 0x34, 0x12 giving 0x1234 shows, and 8 bytes holding 1 give 1. The last case has a context tag
// before its value.
TEST(Tlv, WideEncodingsRead) {
    struct Case {
        Bytes bytes;
        uint64_t value;
    };
    const Case cases[] = {
        {{0x05, 0x34, 0x12}, 0x1234},
        {{0x06, 0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {{0x07, 1, 0, 0, 0, 0, 0, 0, 0}, 1}, // a small value in 8 bytes
        {{0x24, 0x01, 0x09}, 9},
    };
    for(const Case& c : cases) {
        TLVReader r;
        r.Init(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
        uint64_t v = 0;
        EXPECT_EQ(r.Get(v), CHIP_NO_ERROR);
        EXPECT_EQ(v, c.value);
    }
    // Strings with 2-, 4- and 8-byte lengths.
    for(const Bytes& b : {Bytes{0x0D, 2, 0, 'h', 'i'}, Bytes{0x0E, 2, 0, 0, 0, 'h', 'i'},
            Bytes{0x0F, 2, 0, 0, 0, 0, 0, 0, 0, 'h', 'i'}, Bytes{0x11, 2, 0, 'h', 'i'}}) {
        // Each string reports length 2 however many bytes its length field takes, and nothing
        // follows it.
        TLVReader r;
        r.Init(b.data(), b.size());
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
        EXPECT_EQ(r.GetLength(), 2u);
        EXPECT_EQ(r.Next(), CHIP_END_OF_TLV);
    }
}

// Each case is a complete top-level input together with the error the first Next must return.
TEST(Tlv, MalformedInputIsRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        CHIP_ERROR next; // of the first Next
    };
    const Case cases[] = {
        {"reserved element type", {0x19}, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"end of container at the top", {0x18}, CHIP_ERROR_INVALID_TLV_ELEMENT},
        {"integer cut short", {0x05, 0x01}, CHIP_ERROR_TLV_UNDERRUN},
        {"string longer than the buffer", {0x0C, 5, 'a'}, CHIP_ERROR_TLV_UNDERRUN},
        {"8-byte length beyond all", {0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, CHIP_ERROR_TLV_UNDERRUN},
        {"tag cut short", {0xC4, 0x01}, CHIP_ERROR_TLV_UNDERRUN},
        {"implicit tag without a profile", {0x84, 0x01, 0x00, 0x05}, CHIP_ERROR_UNKNOWN_IMPLICIT_TLV_TAG},
    };
    for(const Case& c : cases) {
        TLVReader r;
        r.Init(c.bytes.data(), c.bytes.size());
        // A fresh reader per case, so one case's position can't affect the next.
        EXPECT_EQ(r.Next(), c.next) << c.name;
    }
    // Here the outer container reads and enters fine, and the error comes from the first Next
    // inside it.
    struct InContainer {
        const char* name;
        Bytes bytes;
        CHIP_ERROR inner; // of the first Next inside
    };
    const InContainer inside[] = {
        {"anonymous member of a structure", {0x15, 0x04, 0x01, 0x18}, CHIP_ERROR_INVALID_TLV_TAG},
        {"tagged element of an array", {0x16, 0x24, 0x01, 0x01, 0x18}, CHIP_ERROR_INVALID_TLV_TAG},
        {"container never closed", {0x15}, CHIP_ERROR_TLV_UNDERRUN},
        {"tagged end of container", {0x17, 0x38, 0x01}, CHIP_ERROR_INVALID_TLV_TAG},
    };
    for(const InContainer& c : inside) {
        TLVReader r;
        r.Init(c.bytes.data(), c.bytes.size());
        ASSERT_EQ(r.Next(), CHIP_NO_ERROR) << c.name;
        TLVType outer;
        ASSERT_EQ(r.EnterContainer(outer), CHIP_NO_ERROR) << c.name;
        EXPECT_EQ(r.Next(), c.inner) << c.name;
    }
    // An unclosed container that is stepped over.
    const Bytes unclosed = {0x15, 0x24, 0x01, 0x01};
    // The structure has its one member but no end, so stepping past the structure runs out of
    // input.
    TLVReader r;
    r.Init(unclosed.data(), unclosed.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_ERROR_TLV_UNDERRUN);
    // Deep nesting is stepped over without recursion.
    Bytes deep(100000, 0x16);
    // 100000 array starts followed by 100000 ends make one deeply nested array. Skip must step
    // over it whole, after which the input is at its end.
    deep.insert(deep.end(), 100000, 0x18);
    r.Init(deep.data(), deep.size());
    ASSERT_EQ(r.Next(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Skip(), CHIP_NO_ERROR);
    EXPECT_EQ(r.Next(), CHIP_END_OF_TLV);
}

// In a 4-byte buffer, a context-tagged 0x10000 is refused and writes nothing. "abcd" also fails,
// while a common-tagged uint8 fills exactly 4 bytes.
TEST(Tlv, WriterRefusesWhatDoesNotFit) {
    uint8_t buf[4];
    TLVWriter w;
    w.Init(buf, sizeof(buf));
    EXPECT_EQ(w.Put(ContextTag(1), uint32_t{0x10000}), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.GetLengthWritten(), 0u);
    EXPECT_EQ(w.PutString(AnonymousTag(), "abcd"), CHIP_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(w.Put(CommonTag(1), uint8_t{1}), CHIP_NO_ERROR);
    EXPECT_EQ(w.GetLengthWritten(), 4u);
    TLVType outer = kTLVType_NotSpecified;
    // No container is open, so EndContainer is refused with CHIP_ERROR_INCORRECT_STATE.
    EXPECT_EQ(w.EndContainer(outer), CHIP_ERROR_INCORRECT_STATE);
}

} // namespace
