// Cases that skip the way the suite's tests do where a facility is missing. Run only by the
// small CTest project of skipped_tests_test.cpp, never registered with the suite itself.

#include <gtest/gtest.h>

TEST(Fixture, NoNamespaces) {
    GTEST_SKIP() << "no private network namespaces here";
}

TEST(Fixture, NoTimer) {
    GTEST_SKIP() << "no timer here";
}

TEST(Fixture, Passes) {
    EXPECT_EQ(1 + 1, 2);
}
