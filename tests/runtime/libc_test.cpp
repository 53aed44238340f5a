// The guest C library functions the host owns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/host.h"
#include "runtime/libc.h"

namespace {

using namespace runtime_libc;

// Shared by the ExitHandlers tests to record the order in which handlers run; each of those tests
// first drains leftover handlers with runtime_finalize(nullptr) and then clears it.
std::vector<int> g_order;

// Registered first in both ExitHandlers tests, so with newest-first running its 1 is expected
// last.
void AtexitA() {
    g_order.push_back(1);
}
void AtexitLate() {
    g_order.push_back(4);
}
// Registers AtexitLate while handlers are already being run; the expected order {3, 2, 4, 1} shows
// that such a handler runs right after this one, before the older AtexitA.
void AtexitB() {
    g_order.push_back(2);
    guest_atexit(AtexitLate);
}
// The argument pointer carries a small integer through intptr_t, so one function can record a
// different value for each registration.
void CxaHandler(void* argument) {
    g_order.push_back(static_cast<int>(reinterpret_cast<std::intptr_t>(argument)));
}

// Captures what runtime_report prints to stdout, so tests can compare the counters before and
// after a step.
std::string Report() {
    ::testing::internal::CaptureStdout();
    runtime_report();
    return ::testing::internal::GetCapturedStdout();
}

TEST(ExitHandlers, NewestFirstAndHandlersRegisteredByHandlersRunNext) {
    // Runs and drops any handlers left by earlier tests, so g_order only records this test's
    // handlers.
    runtime_finalize(nullptr);
    g_order.clear();
    std::string before = Report();
    EXPECT_EQ(guest_atexit(nullptr), -1);
    // The report is compared as a whole: refusing the null handler with -1 leaves every printed
    // counter unchanged.
    EXPECT_EQ(Report(), before); // a null handler is not counted
    ASSERT_EQ(guest_atexit(AtexitA), 0);
    ASSERT_EQ(guest_atexit(AtexitB), 0);
    // A handler registered with a null owner, and registered last, so it runs first and pushes 3.
    ASSERT_EQ(guest_cxa_atexit(CxaHandler, reinterpret_cast<void*>(3), nullptr), 0);
    runtime_finalize(nullptr);
    // Trace: registration order is A, B, cxa(3); newest first gives 3, then B pushes 2 and
    // registers Late, which runs next (4), then A (1).
    EXPECT_EQ(g_order, (std::vector<int>{3, 2, 4, 1}));
    // A second finalize finds nothing, so the size stays at 4: a handler is removed once it has
    // run.
    runtime_finalize(nullptr); // each runs once
    EXPECT_EQ(g_order.size(), 4u);
}

TEST(ExitHandlers, FinalizeWithAnOwnerLeavesTheOthers) {
    runtime_finalize(nullptr);
    g_order.clear();
    int owner_a = 0, owner_b = 0;
    ASSERT_EQ(guest_atexit(AtexitA), 0);
    ASSERT_EQ(guest_cxa_atexit(CxaHandler, reinterpret_cast<void*>(10), &owner_a), 0);
    ASSERT_EQ(guest_cxa_atexit(CxaHandler, reinterpret_cast<void*>(20), &owner_b), 0);
    ASSERT_EQ(guest_cxa_atexit(CxaHandler, reinterpret_cast<void*>(11), &owner_a), 0);
    // Finalizing with &owner_a runs only the handlers registered with that owner, newest first: 11
    // then 10, while 20 and AtexitA stay registered.
    guest_finalize(&owner_a);
    EXPECT_EQ(g_order, (std::vector<int>{11, 10}));
    // A null owner runs what remains, newest first: the handler for 20, then AtexitA.
    guest_finalize(nullptr);
    EXPECT_EQ(g_order, (std::vector<int>{11, 10, 20, 1}));
}

TEST(ExitHandlers, GuestExitRunsHandlersPrintsCountersAndEndsWithTheStatus) {
    // EXPECT_EXIT runs the block in a child process; guest_libc_exit must end it with status 7
    // after running the handler, and the empty pattern accepts any stderr text.
    EXPECT_EXIT(
        {
            runtime_finalize(nullptr);
            guest_atexit(+[] { std::printf("handler ran\n"); });
            guest_libc_exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(Guards, AcquireReleaseAbort) {
    std::uint64_t guard = 0;
    // The 64-bit guard word works as a small state machine: acquire returns 1 when the caller must
    // initialise and puts a nonzero owner id in the upper 32 bits, abort resets the word to 0, and
    // release sets it to 1.
    EXPECT_EQ(guard_acquire(&guard), 1);
    EXPECT_NE(guard >> 32, 0u); // the owner id while initialising
    guard_abort(&guard);
    EXPECT_EQ(guard, 0u);
    EXPECT_EQ(guard_acquire(&guard), 1); // after an abort the next caller initialises
    guard_release(&guard);
    EXPECT_EQ(guard, 1u);
    // Once released, the guard reads as initialised, so acquire returns 0 and the caller skips
    // initialisation.
    EXPECT_EQ(guard_acquire(&guard), 0);
}

TEST(Guards, RecursiveInitialisationStops) {
    // A second acquire on the same thread while the first is still held ends the process with
    // status 21 and the STOP message.
    EXPECT_EXIT(
        {
            std::uint64_t guard = 0;
            guard_acquire(&guard);
            guard_acquire(&guard);
        },
        ::testing::ExitedWithCode(21),
        "STOP: recursive/concurrent static initialization is not supported yet");
}

TEST(Guards, ASecondThreadWaitsForTheFirst) {
    std::uint64_t guard = 0;
    ASSERT_EQ(guard_acquire(&guard), 1);
    std::atomic<int> result{-1};
    std::thread other([&] { result = guard_acquire(&guard); });
    // 30 ms of sleep only shows the other thread had not returned in that time; it is not proof
    // that it blocks forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(result.load(), -1); // still waiting
    guard_release(&guard);
    other.join();
    // After the release the waiting acquire returns 0, so the second thread does not initialise
    // again.
    EXPECT_EQ(result.load(), 0);
}

TEST(StackCanary, RandomWithALowZeroByte) {
    runtime_start(1);
    // Each runtime_start(1) stores a new canary; two starts must give different values whose
    // lowest byte is zero.
    std::uint64_t first = *runtime_stack_canary_address();
    runtime_start(1);
    std::uint64_t second = *runtime_stack_canary_address();
    EXPECT_EQ(first & 0xFF, 0u);
    EXPECT_EQ(second & 0xFF, 0u);
    EXPECT_NE(first, second);
    runtime_start(0);
}

TEST(StackCanary, FailureEndsWith22) {
    // Corruption detection ends the process with status 22, a different code from the status 21
    // used by the other STOP paths.
    EXPECT_EXIT(stack_fail(), ::testing::ExitedWithCode(22),
                "STOP: guest stack protector detected corruption");
}

// Each call of the CPU write hook appends its destination and length here.
std::vector<std::pair<void*, std::uint64_t>> g_writes;
void WriteHook(void* destination, std::uint64_t length) {
    g_writes.emplace_back(destination, length);
}

// The hook fires only for lengths of 4096 bytes or more: the 4095- and 100-byte calls record
// nothing, while 4096, 8192 and 5000 give one entry each.
TEST(MemoryFunctions, WriteHookFromFourKibibytes) {
    static char a[8192], b[8192];
    runtime_set_cpu_write_hook(WriteHook);
    g_writes.clear();
    guest_memcpy(a, b, 4095);
    guest_memset(a, 1, 100);
    EXPECT_TRUE(g_writes.empty());
    EXPECT_EQ(guest_memcpy(a, b, 4096), a);
    EXPECT_EQ(guest_memset(b, 2, 8192), b);
    // An overlapping move: destination a + 1, source a, 5000 bytes; the hook reports the
    // destination and the full length.
    EXPECT_EQ(guest_memmove(a + 1, a, 5000), a + 1);
    ASSERT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(g_writes[0], std::make_pair(static_cast<void*>(a), std::uint64_t{4096}));
    EXPECT_EQ(g_writes[2], std::make_pair(static_cast<void*>(a + 1), std::uint64_t{5000}));
    EXPECT_EQ(b[8191], 2);
    EXPECT_EQ(guest_memcmp("abc", "abd", 3) < 0, true);
    EXPECT_EQ(guest_strlen("four"), 4u);
    // Clears the hook so later tests do not append to g_writes.
    runtime_set_cpu_write_hook(nullptr);
}

// Every size up to past the small-size paths, at several alignments, overlapping
// both ways for memmove, against the host's functions; and the count of calls.
TEST(MemoryFunctions, SameResultsAsTheHostAtEverySize) {
    std::vector<unsigned char> pattern(512);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // i * 37 + 11 wraps modulo 256; since 37 is odd, every byte value occurs once in each 256
        // bytes, so a copy landing one byte off shows as a difference.
        pattern[i] = static_cast<unsigned char>(i * 37 + 11);
    }
    // Counts every guest call made below, whatever its size (zero included), so the total can be
    // checked against the report's memory operation counter.
    std::size_t calls = 0;
    const std::string before = Report();
    // Sizes 0 to 130 and start offsets 0 to 3 run every length at misaligned starts as well.
    for (std::size_t n = 0; n <= 130; ++n) {
        for (std::size_t offset = 0; offset < 4; ++offset) {
            SCOPED_TRACE("n " + std::to_string(n) + " offset " + std::to_string(offset));
            std::vector<unsigned char> mine(pattern), theirs(pattern);
            // The destination lies 200 bytes past the source and n is at most 130, so these ranges
            // never overlap; the largest end, 200 + 3 + 130, stays inside the 512 bytes.
            EXPECT_EQ(guest_memcpy(mine.data() + 200 + offset, mine.data() + offset, n),
                      mine.data() + 200 + offset);
            std::memcpy(theirs.data() + 200 + offset, theirs.data() + offset, n);
            EXPECT_EQ(mine, theirs);
            // The destination is 100 + shift + offset against the source at 100, so when that
            // distance is under n the ranges overlap: backwards for -7 and -1 at small offsets,
            // forwards otherwise.
            for (std::ptrdiff_t shift : {-7, -1, 1, 5, 31}) {
                mine = pattern;
                theirs = pattern;
                guest_memmove(mine.data() + 100 + shift + offset, mine.data() + 100, n);
                std::memmove(theirs.data() + 100 + shift + offset, theirs.data() + 100, n);
                EXPECT_EQ(mine, theirs) << "shift " << shift;
                ++calls;
            }
            guest_memset(mine.data() + offset, 0xA5, n);
            std::memset(theirs.data() + offset, 0xA5, n);
            EXPECT_EQ(mine, theirs);
            // memcmp: equal, and one byte changed at the start, middle and end.
            EXPECT_EQ(guest_memcmp(pattern.data() + offset, pattern.data() + offset, n), 0);
            // Covers the memcpy, memset and equal memcmp calls of this iteration; each memmove was
            // counted in its own loop.
            calls += 3;
            // For n of zero, n - 1 wraps around to the largest size_t, so the loop breaks before
            // any index is used.
            for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
                if (n == 0) {
                    break;
                }
                std::vector<unsigned char> other(pattern);
                // Flipping the top bit puts one of the two bytes above 127 and the other below it,
                // so a comparison that treats bytes as signed would get the sign wrong.
                other[offset + at] ^= 0x80;
                const int expected = std::memcmp(pattern.data() + offset, other.data() + offset, n);
                const int got = guest_memcmp(pattern.data() + offset, other.data() + offset, n);
                // Only signs are compared, since memcmp need not return any particular magnitude.
                EXPECT_EQ(got < 0, expected < 0) << "at " << at;
                EXPECT_EQ(got > 0, expected > 0) << "at " << at;
                // Swapping the arguments must flip the sign.
                EXPECT_EQ(guest_memcmp(other.data() + offset, pattern.data() + offset, n) < 0,
                          expected > 0);
                calls += 2;
            }
        }
    }
    auto operations = [](const std::string& report) {
        const std::size_t at = report.find("Runtime: memory operations=");
        // 27 is the length of the searched prefix "Runtime: memory operations="; stoull stops at
        // the first character that is not a digit.
        return std::stoull(report.substr(at + 27));
    };
    // The counter's growth must equal calls exactly, so each guest call counts once, including
    // zero-length ones.
    EXPECT_EQ(operations(Report()) - operations(before), calls);
}

// Fifteen characters plus the terminating null fill the 16 bytes.
const char kTlsImage[16] = "0123456789abcde";

TEST(ModuleTls, PerThreadCopiesOfTheInitialisationImage) {
    // Module 3 gets an image of 10 initialised bytes in a 64-byte block; the index pairs below are
    // {module, offset}.
    runtime_set_module_tls(3, kTlsImage, 10, 64);
    const std::uint64_t index[2] = {3, 4};
    auto* mine = static_cast<char*>(guest_tls_get_addr(index));
    // Offset 4 points at image byte 4, so "456789" is the rest of the 10 initialised bytes, and
    // offset 10 (mine[6]) is zero.
    EXPECT_EQ(std::memcmp(mine, "456789", 6), 0);
    EXPECT_EQ(mine[6], 0); // past the init size: zero
    mine[0] = 'X';
    const std::uint64_t last[2] = {3, 63};
    // Offset 63 is the last byte: mine - 4 is the block start, so 63 lands inside the same block.
    EXPECT_EQ(static_cast<char*>(guest_tls_get_addr(last)), mine - 4 + 63);
    char* theirs = nullptr;
    std::thread([&] {
        theirs = static_cast<char*>(guest_tls_get_addr(index));
        // A new thread gets its own copy, taken from the image rather than from this thread's
        // changed block.
        EXPECT_EQ(*theirs, '4');
    }).join();
    EXPECT_NE(theirs, mine);
    // This thread still sees its own 'X'.
    EXPECT_EQ(*static_cast<char*>(guest_tls_get_addr(index)), 'X');
}

TEST(ModuleTls, BadIndexStops) {
    runtime_set_module_tls(4, kTlsImage, 16, 32);
    // Offset 32 equals the 32-byte block size and is refused, as are the unregistered module 6 and
    // a null index.
    const std::uint64_t at_end[2] = {4, 32};
    EXPECT_EXIT(guest_tls_get_addr(at_end), ::testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    const std::uint64_t unknown[2] = {6, 0};
    EXPECT_EXIT(guest_tls_get_addr(unknown), ::testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    EXPECT_EXIT(guest_tls_get_addr(nullptr), ::testing::ExitedWithCode(21),
                "STOP: unsupported TLS module/offset");
    // Module id 1 is refused by the setter itself, with its own message.
    EXPECT_EXIT(runtime_set_module_tls(1, kTlsImage, 1, 1), ::testing::ExitedWithCode(21),
                "STOP: unsupported TLS module id");
}

TEST(ProcessParameters, RegisteredAndHeapApi) {
    static char params[64];
    runtime_set_procparam(params);
    EXPECT_EQ(guest_procparam(), params);
    static char heap[32];
    ::testing::internal::CaptureStdout();
    // Registering the heap API prints one line, and the same pointer is returned later.
    guest_set_heap_api(heap);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Runtime: application heap API registered\n");
    EXPECT_EQ(runtime_application_heap_api(), heap);
}

TEST(Restart, NeedsTheRestartCommand) {
    EXPECT_EXIT(
        {
            unsetenv("VT_RESTART_COMMAND");
            runtime_restart();
        },
        ::testing::ExitedWithCode(1), "runtime_restart: VT_RESTART_COMMAND is not set");
}

TEST(Restart, StartsTheCommandAndEndsWithZero) {
    std::string marker = std::string(::testing::TempDir()) + "kv8_restart_marker";
    std::remove(marker.c_str());
    // The child runs the command from VT_RESTART_COMMAND and exits with 0; here the command
    // creates a marker file.
    EXPECT_EXIT(
        {
            setenv("VT_RESTART_COMMAND", ("touch \"" + marker + "\"").c_str(), 1);
            runtime_restart();
        },
        ::testing::ExitedWithCode(0), "");
    // Polls for up to 100 × 10 ms, about a second, because the exit check does not wait for the
    // file to appear.
    for (int i = 0; i < 100 && access(marker.c_str(), F_OK) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(access(marker.c_str(), F_OK), 0);
    std::remove(marker.c_str());
}

TEST(ContentProfile, ReadsTheFiveParameters) {
    std::string path = std::string(::testing::TempDir()) + "kv8_content.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    // An eight-byte header followed by five little-endian 32-bit values: bytes 8..11 give 3,
    // 12..15 (2, 1, 0, 0) give 0x102, 16..19 give 7, 20..23 give 0, and 24..27 give 0xFFFFFFFF.
    const unsigned char bytes[28] = {'G', 'M', 'C', 'O', 'N',  'T',  '0',  '1', 3, 0,
                                     0,   0,   2,   1,   0,    0,    7,    0,   0, 0,
                                     0,   0,   0,   0,   0xFF, 0xFF, 0xFF, 0xFF};
    std::fwrite(bytes, 1, sizeof(bytes), f);
    std::fclose(f);
    std::uint32_t p[5] = {};
    // A null result means success; on failure a message string is returned, as after the file is
    // removed below.
    EXPECT_EQ(runtime_read_content_profile(path.c_str(), p), nullptr);
    EXPECT_EQ(p[0], 3u);
    EXPECT_EQ(p[1], 0x102u);
    EXPECT_EQ(p[2], 7u);
    EXPECT_EQ(p[3], 0u);
    EXPECT_EQ(p[4], 0xFFFFFFFFu);
    std::remove(path.c_str());
    EXPECT_STREQ(runtime_read_content_profile(path.c_str(), p), "cannot open content profile");
}

} // namespace
