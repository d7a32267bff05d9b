// Run by gtest_main_test.sh with filters: a pass, a skip with a reason and a
// failure, in every mix, through the shared main.
#include <gtest/gtest.h>

TEST(Probe, Passes) { EXPECT_EQ(1 + 1, 2); }

TEST(Probe, Skips) { GTEST_SKIP() << "needs a thing\nthis machine lacks"; }

TEST(Probe, Fails) { EXPECT_EQ(1 + 1, 3); }

// Skipped part-way: what ran passed, the rest was not tried.
TEST(Probe, SkipsAfterChecks) {
    EXPECT_TRUE(true);
    GTEST_SKIP() << "needs another thing";
}

// A failure before the skip: a failure.
TEST(Probe, FailsThenSkips) {
    ADD_FAILURE() << "wrong";
    GTEST_SKIP() << "needs a thing";
}
