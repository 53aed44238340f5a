// The shared import-table lookups of the runtime libraries, without the loader.

#include <gtest/gtest.h>

#include "runtime/common/resolver_table.h"

namespace {

int a, b, c;

const RuntimeEntry kTable[] = {
    {"AAAAAAAAAAA#p#J", &a},
    {"AAAAAAAAAAA#I#J", &b}, // same NID, other canonical form
    {"sceFirst", &c},
    {"AAAAAAAAAAA#p#J", &c}, // a later duplicate never wins
};

TEST(ResolverTable, ExactNamesPickTheFirstMatchingRow) {
    const struct {
        const char* name;
        void* want;
    } cases[] = {
        {"AAAAAAAAAAA#p#J", &a},
        {"AAAAAAAAAAA#I#J", &b},
        {"sceFirst", &c},
        {"AAAAAAAAAAA", nullptr},
        {"AAAAAAAAAAA#p#", nullptr},
        {"sceFirs", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(runtime_find_entry(kTable, t.name), t.want) << (t.name ? t.name : "(null)");
    }
}

TEST(ResolverTable, NidLookupIgnoresWhatFollowsTheFirstHash) {
    const RuntimeEntry bare[] = {{"hVYD7Ou2pCQ", &a}, {"7+OJIpko9RY", &b}};
    const struct {
        const char* name;
        void* want;
    } cases[] = {
        {"hVYD7Ou2pCQ", &a},         {"hVYD7Ou2pCQ#x#y", &a},   {"7+OJIpko9RY#libSceFiber", &b},
        {"hVYD7Ou2pC#x#y", nullptr}, {"hVYD7Ou2pCQQ", nullptr}, {"#hVYD7Ou2pCQ", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& t : cases) {
        EXPECT_EQ(runtime_find_entry_by_nid(bare, t.name), t.want) << (t.name ? t.name : "(null)");
    }
    // Canonical rows match any form of the same NID; the first row wins.
    EXPECT_EQ(runtime_find_entry_by_nid(kTable, "AAAAAAAAAAA#z#z"), &a);
}

TEST(ResolverTable, WithoutTheLoaderNamesStayAsGiven) {
    EXPECT_EQ(runtime_symbol_if_linked("cQke9UuBQOk#p#J"), nullptr);
    const char* name = "cQke9UuBQOk#p#J";
    EXPECT_EQ(runtime_symbol_or_name(name), name);
}

} // namespace
