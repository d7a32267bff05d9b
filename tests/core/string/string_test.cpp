// MivoString over the core heap: results, growth and the misuse crashes.

#include "heap_test_support.h"

#include "mivo/core/memmgr.h"
#include "mivo/core/mivo_string.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

// Fixture for the string tests. Each test body runs through on_core except the misuse test, which
// builds its own heap with heap_test::fresh for every case.
class String : public heap_test::CoreTest {
protected:
    // A string holding text; the heap reset of the next test discards it.
    static MivoString* make(const char* text) { return mivo_string_alloc_set_str(text); }

    // Builds the std::string from the pointer and the reported size rather than from the
    // terminator, so comparisons catch a size that disagrees with the stored text.
    static std::string text(const MivoString* s) {
        return {mivo_string_get_cstr(s), mivo_string_size(s)};
    }
};

TEST_F(String, NewStringIsEmpty) {
    on_core([&] {
        // A string made with no text has size zero and still gives a readable empty C string.
        MivoString* s = mivo_string_alloc();
        EXPECT_EQ(mivo_string_size(s), 0u);
        EXPECT_TRUE(mivo_string_empty(s));
        EXPECT_STREQ(mivo_string_get_cstr(s), "");
        mivo_string_free(s);
    });
}

// The handle takes one 24-byte block; up to 6 bytes of text need nothing more.
TEST_F(String, ShortTextsNeedNoHeapBuffer) {
    on_core([&] {
        struct Case {
            const char* text;
            size_t heap_bytes;
        };
        // "abcdef" is the longest text that fits in the handle. "abcdefg" has one byte more, so a
        // second 24-byte block appears and the total is 48.
        const Case cases[] = {{"", 24}, {"abcdef", 24}, {"abcdefg", 24 + 24}};
        for(const Case& c : cases) {
            // Every case starts from the same heap state, so the free-heap differences compare
            // across cases.
            memmgr_heap_reset_for_test();
            mivo_free(mivo_malloc(1));
            MivoString* s = mivo_string_alloc_set_str(c.text);
            // The bytes taken are 142232 minus the free heap now. For "abcdefg" that is 48: the
            // handle plus one buffer block.
            EXPECT_EQ(142232u - memmgr_get_free_heap(), c.heap_bytes) << '"' << c.text << '"';
            EXPECT_EQ(text(s), c.text);
            mivo_string_free(s);
            // Freeing the string must give back the handle and any buffer, returning the free heap
            // to its starting value.
            EXPECT_EQ(memmgr_get_free_heap(), 142232u) << '"' << c.text << '"';
        }
    });
}

TEST_F(String, GrowsByPushBackAndCat) {
    on_core([&] {
        MivoString* s = make("");
        std::string expected;
        // 1000 single-character appends cycle through 'a'..'z'. This makes the string grow through
        // many buffer sizes.
        for(int i = 0; i < 1000; i++) {
            const char c = static_cast<char>('a' + i % 26);
            mivo_string_push_back(s, c);
            expected += c;
        }
        EXPECT_EQ(text(s), expected);
        // The string is appended to itself. The source is the destination, so its length must be
        // taken before growth moves or overwrites the text. The result is 2000 characters.
        mivo_string_cat(s, s);
        EXPECT_EQ(text(s), expected + expected);
        // The pointer aims into the string's own buffer at offset 1990, which holds its last 10
        // characters. In the first copy these match expected.substr(990). The result is 2010
        // characters.
        mivo_string_cat_str(s, mivo_string_get_cstr(s) + 1990);
        EXPECT_EQ(text(s), expected + expected + expected.substr(990));
    });
}

TEST_F(String, ResetReleasesTheBuffer) {
    on_core([&] {
        MivoString* s = make("");
        // A 100-digit result cannot fit in the handle, so this forces a heap buffer before the
        // reset.
        mivo_string_printf(s, "%0100d", 7);
        mivo_string_reset(s);
        EXPECT_TRUE(mivo_string_empty(s));
        // Only the 24-byte handle is left in use, which shows reset gave the buffer back.
        EXPECT_EQ(142232u - memmgr_get_free_heap(), 24u);
    });
}

TEST_F(String, Search) {
    on_core([&] {
        MivoString* s = make("abcabc");
        struct Case {
            const char* needle;
            size_t start;
            size_t found;
        };
        // The text is "abcabc" (size 6). "b" from 3 skips the first match and finds index 4. A
        // start of 6 equals the size, so it is accepted and simply finds nothing. A needle longer
        // than the text also fails.
        const Case cases[] = {
            {"b", 3, 4}, {"b", 0, 1}, {"bc", 2, 4}, {"x", 0, MIVO_STRING_FAILURE},
            {"b", 6, MIVO_STRING_FAILURE}, {"abcabcd", 0, MIVO_STRING_FAILURE},
        };
        for(const Case& c : cases) {
            EXPECT_EQ(mivo_string_search_str(s, c.needle, c.start), c.found)
                << c.needle << " from " << c.start;
            // A single-character needle is checked again through search_char, which must agree
            // with search_str.
            if(c.needle[1] == '\0') {
                EXPECT_EQ(mivo_string_search_char(s, c.needle[0], c.start), c.found)
                    << c.needle << " from " << c.start;
            }
        }
        // Pins the failure value to 0xFFFFFFFF in a size_t, so it is not the host's largest
        // size_t.
        EXPECT_EQ(MIVO_STRING_FAILURE, size_t{0xFFFFFFFF});
    });
}

TEST_F(String, LeftRightMid) {
    on_core([&] {
        struct Case {
            const char* op;
            size_t index;
            size_t size;
            const char* result;
        };
        // On "abc": left(n) keeps the first n characters, clipped to the size. right(n) keeps the
        // text from index n, so right(1) gives "bc" and any n of 3 or more gives "". mid(i, n)
        // keeps up to n characters from i, and is empty when i is past the end.
        const Case cases[] = {
            {"left", 2, 0, "ab"}, {"left", 10, 0, "abc"}, {"left", 0, 0, ""},
            {"right", 1, 0, "bc"}, {"right", 10, 0, ""}, {"right", 3, 0, ""},
            {"mid", 1, 1, "b"}, {"mid", 1, 10, "bc"}, {"mid", 5, 1, ""},
        };
        for(const Case& c : cases) {
            // Each case gets a fresh "abc", because these calls change the string in place.
            MivoString* s = make("abc");
            const std::string op = c.op;
            if(op == "left") mivo_string_left(s, c.index);
            if(op == "right") mivo_string_right(s, c.index);
            if(op == "mid") mivo_string_mid(s, c.index, c.size);
            EXPECT_EQ(text(s), c.result) << c.op << " " << c.index << " " << c.size;
        }
    });
}

TEST_F(String, Trim) {
    on_core([&] {
        struct Case {
            const char* text;
            const char* set;
            const char* result;
        };
        // Characters in the set are removed from both ends only; the inner space in "ab d" stays.
        // A text made only of set characters becomes empty, and an empty set changes nothing.
        const Case cases[] = {
            {"  ab d  ", " ", "ab d"},
            {"\r\n x \n", "\r\n ", "x"},
            {"    ", " ", ""},
            {"abc", "", "abc"},
            {"xxabcxx", "x", "abc"},
        };
        for(const Case& c : cases) {
            MivoString* s = make(c.text);
            mivo_string_trim(s, c.set);
            EXPECT_EQ(text(s), c.result) << '"' << c.text << '"';
        }
    });
}

TEST_F(String, SetAndSetN) {
    on_core([&] {
        MivoString* source = make("hello world");
        MivoString* s = make("x");
        mivo_string_set(s, source);
        EXPECT_TRUE(mivo_string_equal(s, source));

        struct Case {
            size_t offset;
            size_t length;
            const char* result;
        };
        // set_n copies up to length characters from offset, clipped to the source. So 6+100 gives
        // "world", an offset equal to the size (11) gives "", and a zero length gives "".
        const Case cases[] = {{0, 5, "hello"}, {6, 100, "world"}, {11, 3, ""}, {3, 0, ""}};
        for(const Case& c : cases) {
            mivo_string_set_n(s, source, c.offset, c.length);
            EXPECT_EQ(text(s), c.result) << c.offset << "+" << c.length;
        }
        // From itself.
        mivo_string_set_n(source, source, 6, 3);
        EXPECT_EQ(text(source), "wor");
        mivo_string_set_str(source, mivo_string_get_cstr(source) + 1);
        EXPECT_EQ(text(source), "or");
    });
}

TEST_F(String, Compare) {
    on_core([&] {
        MivoString* abc = make("abc");
        MivoString* abd = make("abd");
        MivoString* abc2 = make("abc");
        MivoString* empty = make("");
        EXPECT_LT(mivo_string_cmp(abc, abd), 0);
        EXPECT_GT(mivo_string_cmp(abd, abc), 0);
        EXPECT_EQ(mivo_string_cmp(abc, abc2), 0);
        EXPECT_EQ(mivo_string_cmp_str(abc, "abc"), 0);
        // A proper prefix orders before the longer text.
        EXPECT_LT(mivo_string_cmp_str(abc, "abcd"), 0);
        EXPECT_TRUE(mivo_string_equal(abc, abc2));
        EXPECT_FALSE(mivo_string_equal(abc, abd));
        EXPECT_EQ(mivo_string_hash(abc), mivo_string_hash(abc2));
        // Every string starts with the empty string. The empty string does not start with a
        // non-empty one.
        EXPECT_TRUE(mivo_string_start_with(abc, empty));
        EXPECT_TRUE(mivo_string_start_with(abc, abc2));
        EXPECT_FALSE(mivo_string_start_with(abc, abd));
        EXPECT_FALSE(mivo_string_start_with(empty, abc));
        EXPECT_EQ(mivo_string_get_char(abd, 2), 'd');
    });
}

TEST_F(String, MoveTakesTheTextAndFreesTheSource) {
    on_core([&] {
        MivoString* destination = make("old text that lives on the heap");
        // The test does not use source after the move, because move frees the source handle.
        MivoString* source = mivo_string_alloc_set_str("new text that lives on the heap");
        // Measured after both strings exist, so the change counts only what move releases.
        const size_t before = memmgr_get_free_heap();
        mivo_string_move(destination, source);
        EXPECT_EQ(text(destination), "new text that lives on the heap");
        // The destination's old buffer and the source handle are gone.
        EXPECT_EQ(memmgr_get_free_heap(), before + 24 + 40);
    });
}

TEST_F(String, Printf) {
    on_core([&] {
        MivoString* s = make("");
        // The return value is the number of characters written, here the 100 zero-padded digits.
        EXPECT_EQ(mivo_string_printf(s, "%0100d", 42), 100);
        EXPECT_EQ(mivo_string_size(s), 100u);
        EXPECT_EQ(text(s), std::string(98, '0') + "42");

        EXPECT_EQ(mivo_string_printf(s, "%s-%d", "ab", 5), 4);
        EXPECT_EQ(text(s), "ab-5");
        // The argument is the string's own text. The appended "[ab-5]" is 6 characters, and the
        // return counts only those, not the whole string.
        EXPECT_EQ(mivo_string_cat_printf(s, "[%s]", mivo_string_get_cstr(s)), 6);
        EXPECT_EQ(text(s), "ab-5[ab-5]");
        // Appending 200 digits to the 10 characters already there gives 210.
        EXPECT_EQ(mivo_string_cat_printf(s, "%0200d", 1), 200);
        EXPECT_EQ(mivo_string_size(s), 210u);

        // The string's own text as an argument, inline and on the heap, with
        // and without growth.
        struct SelfCase {
            const char* start;
            const char* format;
            std::string result;
        };
        const std::string forty(40, 'q');
        // "ab" is short enough to stay inline, while the 40-character text needs a heap buffer.
        // Output of 42 characters ("|" + forty + "|") needs more room, and "%.3s" shrinks the
        // text. In each case the argument points into the text being replaced.
        const SelfCase self_cases[] = {
            {"ab", "x%s", "xab"},
            {forty.c_str(), "%s", forty},
            {forty.c_str(), "|%s|", "|" + forty + "|"},
            {forty.c_str(), "%.3s", "qqq"},
        };
        for(const SelfCase& c : self_cases) {
            mivo_string_set_str(s, c.start);
            const int length = mivo_string_printf(s, c.format, mivo_string_get_cstr(s));
            EXPECT_EQ(text(s), c.result) << c.format;
            EXPECT_EQ(length, static_cast<int>(c.result.size())) << c.format;
        }

        // A formatting error empties the string and is returned as it is.
        mivo_string_set_str(s, "keep");
        // The wide-character conversion is made to fail. The case checks that the negative result
        // comes back and that the old text "keep" is gone.
        EXPECT_LT(mivo_string_printf(s, "%ls", L"\u00e9"), 0);
        EXPECT_TRUE(mivo_string_empty(s));
    });
}

TEST_F(String, ReplaceAt) {
    on_core([&] {
        struct Case {
            size_t pos;
            size_t len;
            const char* replacement;
            const char* result;
        };
        // On "abcdef": a zero length at 0 or 6 inserts at the front or back, and an empty
        // replacement deletes. A longer replacement grows the string, and replacing the whole
        // range leaves only the replacement.
        const Case cases[] = {
            {0, 0, ">", ">abcdef"},
            {6, 0, "<", "abcdef<"},
            {2, 2, "", "abef"},
            {1, 1, "0123456789", "a0123456789cdef"},
            {0, 6, "z", "z"},
        };
        for(const Case& c : cases) {
            MivoString* s = make("abcdef");
            mivo_string_replace_at(s, c.pos, c.len, c.replacement);
            EXPECT_EQ(text(s), c.result) << c.pos << "," << c.len << " " << c.replacement;
        }
        // With a replacement taken from its own text.
        MivoString* s = make("0123456789");
        // Replacing the first character with "56789" read from the string's own offset 5 gives
        // "56789" + "123456789".
        mivo_string_replace_at(s, 0, 1, mivo_string_get_cstr(s) + 5);
        EXPECT_EQ(text(s), "56789123456789");
    });
}

TEST_F(String, MisuseStopsTheSystem) {
    struct Case {
        const char* what;
        void (*body)();
        const char* crash;
    };
    // Static so the capture-less lambdas, which must convert to plain function pointers, can reach
    // the string.
    static MivoString* s;
    // Each crash text is the failed check's condition. The string is "abcabc" (size 6): index 6,
    // start 7, 4+3=7 and offset 7 all pass its limit by one.
    const Case cases[] = {
        {"NULL handle", [] { mivo_string_size(nullptr); }, "v != ((void *)0)"},
        {"NULL text", [] { mivo_string_set_str(s, nullptr); }, "str != ((void *)0)"},
        {"char beyond", [] { mivo_string_get_char(s, 6); }, "index < size"},
        {"search from 7", [] { mivo_string_search_str(s, "b", 7); }, "start <= size"},
        {"search char from 7", [] { mivo_string_search_char(s, 'b', 7); }, "start <= size"},
        {"replace beyond", [] { mivo_string_replace_at(s, 4, 3, "x"); }, "pos + len <= size"},
        {"offset beyond", [] { mivo_string_set_n(s, s, 7, 0); }, "offset <= size"},
        {"move onto itself", [] { mivo_string_move(s, s); }, "v1 != v2"},
        {"no memory to grow",
            [] {
                // Takes nearly all free heap, so the buffer that 20 digits need cannot be
                // allocated and the printf must stop the system.
                mivo_malloc(memmgr_get_free_heap() - 8);
                mivo_string_printf(s, "%020d", 1);
            },
            "out of memory"},
    };
    for(const Case& c : cases) {
        // A fresh heap per case, because a crashed case leaves the heap in an unknown state.
        heap_test::fresh();
        s = mivo_string_alloc_set_str("abcabc");
        EXPECT_EQ(heap_test::crash_text_of(c.body), c.crash) << c.what;
    }
}

} // namespace
