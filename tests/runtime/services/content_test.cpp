// System module reference counts, the content profile and the app-content entries.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/services/content.h"

namespace {

using namespace Kv8Content;

constexpr std::uint32_t kProfile[5] = {1, 7, 0xFFFFFFFFu, 3, 4};

class ContentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test starts and ends with the service state cleared, because module counts, profile
        // and initialisation are process-wide; references left over would make a later configure
        // call count as late.
        ResetForTests();
    }
    void TearDown() override {
        ResetForTests();
    }
    static void Configure() {
        // This must run before any app-content module load, Initialize or parameter query, since
        // without a profile those calls stop with the content-profile message.
        runtime_content_configure(kProfile);
    }
    // Profile, module loaded, app content initialised.
    static void Ready() {
        Configure();
        // Ready leaves exactly one reference on the app-content module, which the unload tests
        // count down from.
        ASSERT_EQ(LoadModule(kAppContentModule), 0);
        unsigned char init[32] = {};
        unsigned char boot[40];
        // Initialize takes a 32-byte init block whose byte 31 must be zero and fills the 40-byte
        // boot block with zeros, as InitializeChecksArguments shows.
        ASSERT_EQ(Initialize(init, boot), 0);
    }
};

// Only the exact import strings in the table map to entry points; the same leading NID under
// another suffix, without a suffix, with a library name, a plain symbol name, the empty string and
// null all resolve to nothing.
TEST_F(ContentTest, ResolverMatchesTheFullImportTextOnly) {
    struct Row {
        const char* text;
        void* expected;
    } rows[] = {
        {"g8cM39EUZ6o#M#N", reinterpret_cast<void*>(&LoadModule)},
        {"fMP5NHUOaMk#M#N", reinterpret_cast<void*>(&IsLoaded)},
        {"eR2bZFAAU0Q#M#N", reinterpret_cast<void*>(&UnloadModule)},
        {"R9lA82OraNs#c#d", reinterpret_cast<void*>(&Initialize)},
        {"99b82IKXpH4#c#d", reinterpret_cast<void*>(&AppParamGetInt)},
        {"xnd8BJzAxmk#c#d", reinterpret_cast<void*>(&GetAddcontInfoList)},
        // Same NID under another suffix, no suffix, symbol names: not ours.
        {"g8cM39EUZ6o#M#M", nullptr},
        {"g8cM39EUZ6o", nullptr},
        {"g8cM39EUZ6o#libSceSysmodule", nullptr},
        {"sceSysmoduleLoadModule", nullptr},
        {"", nullptr},
    };
    for (const Row& r : rows) {
        // Streaming r.text names the failing row in the test output.
        EXPECT_EQ(runtime_content_resolve(r.text), r.expected) << r.text;
    }
    EXPECT_EQ(runtime_content_resolve(nullptr), nullptr);
}

// Module IDs are matched on their low 16 bits, so 0x80, 0x10080 and 0x20080 share one counter,
// while ID 0 is invalid for load, query and unload alike.
TEST_F(ContentTest, ModuleCountsUseTheLow16Bits) {
    EXPECT_EQ(LoadModule(0), kSysmoduleInvalidId);
    EXPECT_EQ(IsLoaded(0), kSysmoduleInvalidId);
    EXPECT_EQ(UnloadModule(0), kSysmoduleInvalidId);

    // Before any load the count is 0, so both the query and the unload report not loaded instead
    // of taking the count below zero.
    EXPECT_EQ(IsLoaded(0x80), kSysmoduleNotLoaded);
    EXPECT_EQ(UnloadModule(0x80), kSysmoduleNotLoaded);
    EXPECT_EQ(LoadModule(0x80), 0);
    EXPECT_EQ(LoadModule(0x10080), 0); // same module
    EXPECT_EQ(ModuleRefs(0x80), 2u);
    EXPECT_EQ(IsLoaded(0x20080), 0);
    // Each unload removes one reference, so the module stays loaded until the second unload takes
    // the count from 2 to 0.
    EXPECT_EQ(UnloadModule(0x80), 0);
    EXPECT_EQ(IsLoaded(0x80), 0);
    EXPECT_EQ(UnloadModule(0x80), 0);
    EXPECT_EQ(IsLoaded(0x80), kSysmoduleNotLoaded);
    EXPECT_EQ(UnloadModule(0x80), kSysmoduleNotLoaded);
    EXPECT_EQ(ModuleRefs(0x80), 0u);
}

// Eight threads each loading 500 times must leave exactly 4000 references, so no increment may be
// lost under contention.
TEST_F(ContentTest, CountsHoldUnderConcurrentLoadsAndUnloads) {
    constexpr int kThreads = 8;
    constexpr int kEach = 500;
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; ++i) {
                // Each load of 0x95 prints the host implementation line, which is why stdout is
                // captured around these threads.
                LoadModule(0x95);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ModuleRefs(0x95), static_cast<std::uint32_t>(kThreads * kEach));
    threads.clear();
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            // Each thread unloads ten more times than its share, 8 × 510 = 4080 calls against 4000
            // references, so exactly 80 calls must fail.
            for (int i = 0; i < kEach + 10; ++i) {
                if (UnloadModule(0x95) != 0) {
                    ++failures[t];
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    int total = 0;
    for (int f : failures) {
        total += f;
    }
    EXPECT_EQ(total, kThreads * 10); // never below zero
    EXPECT_EQ(ModuleRefs(0x95), 0u);
}

// 0x10095 reduces to 0x95 and prints the generic line, while 0x100B4 and kAppContentModule both
// count on the app-content module, which prints its own line with the running count.
TEST_F(ContentTest, LoadingPrintsTheHostImplementationLine) {
    Configure();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(LoadModule(0x10095), 0);
    EXPECT_EQ(LoadModule(0x100B4), 0); // counts on the app-content module
    EXPECT_EQ(LoadModule(kAppContentModule), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: system module 0x95 loaded (host implementation)\n"
              "Runtime: AppContent host provider loaded; references=1\n"
              "Runtime: AppContent host provider loaded; references=2\n");
    // Refs follows the app-content count on its own and agrees with ModuleRefs here, both reading
    // 2.
    EXPECT_EQ(Refs(), 2u);
    EXPECT_EQ(ModuleRefs(kAppContentModule), 2u);
}

// With two references, one unload leaves initialisation and parameter reads in place; only the
// unload that reaches zero clears Initialized.
TEST_F(ContentTest, TwoLoadsOneUnloadKeepAppContentInitialised) {
    Ready();
    ASSERT_EQ(LoadModule(kAppContentModule), 0);
    ASSERT_EQ(UnloadModule(kAppContentModule), 0);
    EXPECT_TRUE(Initialized());
    EXPECT_EQ(Refs(), 1u);
    std::int32_t value = 0;
    EXPECT_EQ(AppParamGetInt(1, &value), 0);
    // 7 is kProfile[1], read through the still-initialised service.
    EXPECT_EQ(value, 7);
    ASSERT_EQ(UnloadModule(kAppContentModule), 0);
    EXPECT_FALSE(Initialized());
    EXPECT_EQ(Refs(), 0u);
}

TEST_F(ContentTest, QueryAfterTheLastUnloadStops) {
    Ready();
    ASSERT_EQ(UnloadModule(kAppContentModule), 0);
    // Refs are 0 now: the module check comes first.
    std::int32_t value;
    // The last unload also cleared initialisation, so the reload below does not restore it and
    // later queries stop on the initialisation check instead.
    EXPECT_EXIT(AppParamGetInt(0, &value), ::testing::ExitedWithCode(21),
                "^STOP: AppContent called before module load\n$");
    // Loaded again but not initialised again.
    ASSERT_EQ(LoadModule(kAppContentModule), 0);
    EXPECT_EXIT(AppParamGetInt(0, &value), ::testing::ExitedWithCode(21),
                "^STOP: AppContent query before initialization\n$");
    // The add-on list query goes through the same initialisation guard as the parameter query.
    EXPECT_EXIT(GetAddcontInfoList(0, nullptr, 0, nullptr), ::testing::ExitedWithCode(21),
                "^STOP: AppContent query before initialization\n$");
}

// The guards fire in a fixed order, profile first, then module load, then service label, and each
// failure ends the process with code 21 and a STOP line.
TEST_F(ContentTest, StopPaths) {
    unsigned char init[32] = {};
    unsigned char boot[40];
    std::int32_t value;
    // No profile.
    EXPECT_EXIT(LoadModule(kAppContentModule), ::testing::ExitedWithCode(21),
                "^STOP: AppContent needs --content-profile\n$");
    EXPECT_EXIT(Initialize(init, boot), ::testing::ExitedWithCode(21),
                "^STOP: AppContent needs --content-profile\n$");
    EXPECT_EXIT(AppParamGetInt(0, &value), ::testing::ExitedWithCode(21),
                "^STOP: AppContent needs --content-profile\n$");
    // Profile, no module.
    Configure();
    EXPECT_EXIT(Initialize(init, boot), ::testing::ExitedWithCode(21),
                "^STOP: AppContent called before module load\n$");
    // A service label.
    ASSERT_EQ(LoadModule(kAppContentModule), 0);
    ASSERT_EQ(Initialize(init, boot), 0);
    std::uint32_t hits;
    // Only service label 0 is served; label 1 stops even after a successful Initialize.
    EXPECT_EXIT(GetAddcontInfoList(1, nullptr, 0, &hits), ::testing::ExitedWithCode(21),
                "^STOP: nonzero AppContent service label unsupported\n$");
}

// 0xFFFFFFFE plus one reaches the 32-bit maximum, and one more load would wrap, so it stops
// instead.
TEST_F(ContentTest, ModuleReferenceOverflowStops) {
    SetModuleRefsForTests(0x95, 0xFFFFFFFEu);
    EXPECT_EQ(LoadModule(0x95), 0);
    EXPECT_EQ(ModuleRefs(0x95), 0xFFFFFFFFu);
    EXPECT_EXIT(LoadModule(0x95), ::testing::ExitedWithCode(21),
                "^STOP: module reference overflow\n$");
    Configure();
    // Configure runs first so that the profile guard passes and the overflow guard on the
    // app-content module is what stops.
    SetModuleRefsForTests(kAppContentModule, 0xFFFFFFFFu);
    EXPECT_EXIT(LoadModule(kAppContentModule), ::testing::ExitedWithCode(21),
                "^STOP: module reference overflow\n$");
}

// A first profile value of 2 or 0 ends the process with code 1, as does any configure call once
// the app-content module holds references; a first value of 3 is accepted.
TEST_F(ContentTest, ConfigureRejectsBadOrLateProfiles) {
    const std::uint32_t two[5] = {2, 0, 0, 0, 0};
    EXPECT_EXIT(runtime_content_configure(two), ::testing::ExitedWithCode(1),
                "^ERROR: invalid or late content profile\n$");
    const std::uint32_t zero[5] = {0, 0, 0, 0, 0};
    EXPECT_EXIT(runtime_content_configure(zero), ::testing::ExitedWithCode(1),
                "^ERROR: invalid or late content profile\n$");
    const std::uint32_t three[5] = {3, 0, 0, 0, 0};
    runtime_content_configure(three);
    EXPECT_TRUE(Configured());
    // Late: the module already has references.
    ASSERT_EQ(LoadModule(kAppContentModule), 0);
    EXPECT_EXIT(runtime_content_configure(kProfile), ::testing::ExitedWithCode(1),
                "^ERROR: invalid or late content profile\n$");
}

TEST_F(ContentTest, InitializeChecksArguments) {
    Configure();
    ASSERT_EQ(LoadModule(kAppContentModule), 0);
    unsigned char init[32] = {};
    unsigned char boot[40];
    std::memset(boot, 0xAB, sizeof(boot));
    // Null pointers return the parameter error instead of stopping.
    EXPECT_EQ(Initialize(nullptr, boot), kAppContentParameter);
    EXPECT_EQ(Initialize(init, nullptr), kAppContentParameter);
    init[31] = 1;
    // A nonzero byte 31 is refused before boot is written, which boot[0] keeping 0xAB confirms.
    EXPECT_EQ(Initialize(init, boot), kAppContentParameter);
    EXPECT_EQ(boot[0], 0xAB);
    init[31] = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(Initialize(init, boot), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: AppContent initialized; offline base-game profile, no mounted add-ons\n");
    // On success every one of the 40 boot bytes is cleared.
    for (unsigned char b : boot) {
        EXPECT_EQ(b, 0);
    }
    // A second Initialize while already initialised reports busy.
    EXPECT_EQ(Initialize(init, boot), kAppContentBusy);
}

TEST_F(ContentTest, ParametersComeFromTheProfile) {
    Ready();
    ::testing::internal::CaptureStdout();
    for (std::uint32_t i = 0; i < 5; ++i) {
        // The 12345 seed shows that each value was written by the call and not left over.
        std::int32_t value = 12345;
        EXPECT_EQ(AppParamGetInt(i, &value), 0);
        EXPECT_EQ(value, static_cast<std::int32_t>(kProfile[i]));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Runtime: AppContent parameter 0 = 1\n"
                                                        "Runtime: AppContent parameter 1 = 7\n"
                                                        "Runtime: AppContent parameter 2 = -1\n"
                                                        "Runtime: AppContent parameter 3 = 3\n"
                                                        "Runtime: AppContent parameter 4 = 4\n");
    std::int32_t value = 99;
    // Index 5 lies past the five-entry profile, so the call fails and leaves value at 99.
    EXPECT_EQ(AppParamGetInt(5, &value), kAppContentParameter);
    EXPECT_EQ(value, 99);
    EXPECT_EQ(AppParamGetInt(0, nullptr), kAppContentParameter);
    // Only the five successful reads are counted; the two refused calls are not.
    EXPECT_EQ(Queries(), 5u);
}

TEST_F(ContentTest, AddOnListReportsNone) {
    Ready();
    std::uint32_t hits = 77;
    // The add-on list always reports zero entries through the count pointer.
    EXPECT_EQ(GetAddcontInfoList(0, nullptr, 0, &hits), 0);
    EXPECT_EQ(hits, 0u);
    // With no count pointer, a list buffer of nonzero capacity is required, and even then nothing
    // is written to it.
    EXPECT_EQ(GetAddcontInfoList(0, nullptr, 0, nullptr), kAppContentParameter);
    unsigned char list[64];
    std::memset(list, 0x5A, sizeof(list));
    EXPECT_EQ(GetAddcontInfoList(0, list, 0, nullptr), kAppContentParameter);
    EXPECT_EQ(GetAddcontInfoList(0, list, 1, nullptr), 0);
    EXPECT_EQ(list[0], 0x5A); // untouched
    // Lists counts only the two calls that succeeded.
    EXPECT_EQ(Lists(), 2u);
}

TEST_F(ContentTest, AddOnServiceEntries) {
    // These entries need neither profile nor module: mount and download report not mounted,
    // unmount succeeds, and the space query needs only its output pointer.
    EXPECT_EQ(AddcontMount(0, nullptr, nullptr), kAppContentNotMounted);
    EXPECT_EQ(AddcontEnqueueDownload(0, nullptr), kAppContentNotMounted);
    EXPECT_EQ(AddcontUnmount(nullptr), 0);
    EXPECT_EQ(DownloadDataGetAvailableSpaceKb(nullptr, nullptr), kAppContentParameter);
    std::uint64_t space = 0;
    EXPECT_EQ(DownloadDataGetAvailableSpaceKb(nullptr, &space), 0);
    // The available space is a fixed value, not read from any real device.
    EXPECT_EQ(space, 16777216u);
}

TEST_F(ContentTest, Report) {
    Ready();
    std::int32_t value;
    ::testing::internal::CaptureStdout();
    AppParamGetInt(0, &value);
    // The report sums up the state: one reference, initialised, one parameter query and no list
    // query.
    runtime_content_report();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: AppContent parameter 0 = 1\n"
              "Runtime: AppContent references=1, initialized=1, parameter queries=1, "
              "list queries=0\n");
}

} // namespace
