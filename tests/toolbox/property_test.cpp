// Key/value emission: key joining, formatted and plain values, pass-through.

#include "toolbox/property.h"

#include "crash_capture.h"
#include "mivo/core/memmgr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds each callback's arguments as strings. context is kept so a test can check it arrives
// unchanged.
struct Emitted {
    std::string key;
    std::string value;
    bool last;
    void* context;
};

// Matches the output-callback signature. context is the vector to append to, as SetUp sets it.
void record(const char* key, const char* value, bool last, void* context) {
    static_cast<std::vector<Emitted>*>(context)->push_back({key, value, last, context});
}

class Property : public ::testing::Test {
protected:
    void SetUp() override {
        // A fresh heap, also after a crash test left the core halted.
        sim::reset();
        memmgr_heap_reset_for_test();
        // key and value are the buffers property_value_out fills; TearDown frees them.
        ctx.key = mivo_string_alloc();
        ctx.value = mivo_string_alloc();
        ctx.out = record;
        // '_' is the separator unless a test changes it.
        ctx.sep = '_';
        ctx.last = false;
        ctx.context = &emitted;
    }
    void TearDown() override {
        mivo_string_free(ctx.key);
        mivo_string_free(ctx.value);
    }

    PropertyValueContext ctx{};
    std::vector<Emitted> emitted;
};

TEST_F(Property, KeyPartsJoinedBySeparator) {
    struct Case {
        char sep;
        std::string key;
    };
    const Case cases[] = {{'_', "sl_firmware_commit_hash"}, {'.', "sl.firmware.commit.hash"}};
    for(const Case& c : cases) {
        ctx.sep = c.sep;
        // The 4 says how many of the following arguments are key parts. With a null format, the
        // fifth is the value.
        property_value_out(&ctx, nullptr, 4, "sl", "firmware", "commit", "hash", "1a2b3c4d");
        ASSERT_FALSE(emitted.empty());
        EXPECT_EQ(emitted.back().key, c.key);
        EXPECT_EQ(emitted.back().value, "1a2b3c4d");
    }
}

TEST_F(Property, KeyIsRebuiltOnEveryCall) {
    // Key part counts of 3, 1 and 0. With 0 the only argument is the value and the key comes out
    // empty, so nothing from an earlier key is kept.
    property_value_out(&ctx, nullptr, 3, "sl", "firmware", "builddate", "2025-09-04");
    property_value_out(&ctx, nullptr, 1, "sl", "x");
    property_value_out(&ctx, nullptr, 0, "no key");
    ASSERT_EQ(emitted.size(), 3u);
    EXPECT_EQ(emitted[1].key, "sl");
    EXPECT_EQ(emitted[1].value, "x");
    EXPECT_EQ(emitted[2].key, "");
    EXPECT_EQ(emitted[2].value, "no key");
}

TEST_F(Property, FormatAppliesToTheArgumentsAfterTheParts) {
    // The old, longer value must be replaced outright: "37" has to come out alone.
    mivo_string_set_str(ctx.value, "previous text that is longer");
    // With a format, the arguments after the key parts feed it: here 37 for "%d".
    property_value_out(&ctx, "%d", 3, "sl", "firmware", "target", 37);
    property_value_out(&ctx, "%s-%u", 2, "a", "b", "rev", 7u);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0].key, "sl_firmware_target");
    EXPECT_EQ(emitted[0].value, "37");
    EXPECT_EQ(emitted[1].key, "a_b");
    EXPECT_EQ(emitted[1].value, "rev-7");
}

TEST_F(Property, PlainValueIsNotFormatted) {
    // Without a format the value is copied as it is, so "%d" stays literal.
    property_value_out(&ctx, nullptr, 1, "load", "100%d");
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].value, "100%d");
}

TEST_F(Property, LastAndContextPassedThrough) {
    property_value_out(&ctx, nullptr, 1, "a", "1");
    ctx.last = true;
    property_value_out(&ctx, nullptr, 1, "b", "2");
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_FALSE(emitted[0].last);
    EXPECT_TRUE(emitted[1].last);
    // The context that reaches the callback is ctx.context, the vector's address.
    EXPECT_EQ(emitted[1].context, &emitted);
}

TEST(PropertyMisuse, NullContextStopsTheSystem) {
    // A null context must halt through mivo_check.
    EXPECT_EQ(crash_text_of([] { property_value_out(nullptr, nullptr, 1, "a", "b"); }), "mivo_check failed");
}

} // namespace
