// Keys, once, signals, sysctl, resource usage, exit requests, the errno table
// and the kernel library's table.

#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/imports.h"
#include "runtime/thread/kernel_calls.h"
#include "runtime/thread/thread_internal.h"

using namespace runtime_kernel;

namespace {
// kEinval and kEagain are the console-form codes that the key and once calls return. The posix_
// forms return the plain numbers 22 and 35 for the same failures, as the tests below compare.
constexpr std::uint32_t kEinval = 0x80020016;
constexpr std::uint32_t kEagain = 0x80020023;
} // namespace

// Each row pairs a host errno, written by symbol so the host's own value is what gets mapped, with
// the console number runtime_guest_errno must give. EAGAIN and EWOULDBLOCK both give 35. Codes
// without an entry of their own, such as ENOTBLK, EPROTO, 200 and -1, all give 5.
TEST(GuestErrno, HostValuesMapBySymbol) {
    struct Row {
        int host;
        int console;
    };
    const Row rows[] = {
        {0, 0},        {EPERM, 1},         {ENOENT, 2},     {EINTR, 4},      {EIO, 5},
        {EBADF, 9},    {ECHILD, 10},       {ENOMEM, 12},    {EACCES, 13},    {EFAULT, 14},
        {EBUSY, 16},   {EEXIST, 17},       {EINVAL, 22},    {ENOTTY, 25},    {EFBIG, 27},
        {ENOSPC, 28},  {EPIPE, 32},        {ERANGE, 34},    {EAGAIN, 35},    {EWOULDBLOCK, 35},
        {EDEADLK, 11}, {ENAMETOOLONG, 63}, {ENOSYS, 78},    {ENOTEMPTY, 66}, {ECANCELED, 85},
        {ELOOP, 62},   {EOVERFLOW, 84},    {ETIMEDOUT, 60}, {ENOTBLK, 5},    {ETXTBSY, 5},
        {EDOM, 5},     {ECONNRESET, 5},    {EPROTO, 5},     {200, 5},        {-1, 5},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(runtime_guest_errno(r.host), r.console) << "host errno " << r.host;
    }
}

// runtime_errno returns a per-thread word. A new thread starts at 0, and its write of 9 does not
// reach the main thread's 7.
TEST(GuestErrno, WordIsPerThread) {
    *runtime_errno() = 7;
    std::thread([] {
        EXPECT_EQ(*runtime_errno(), 0);
        *runtime_errno() = 9;
    }).join();
    EXPECT_EQ(*runtime_errno(), 7);
}

// Creation takes the lowest free index: once a and a+1 exist and a is deleted, the next create
// hands out a again. Deleting twice, deleting 0 or 256, and a null output pointer all fail with
// kEinval, or 22 through the posix_ forms.
TEST(Keys, LowestFreeKeyIsReused) {
    int a = 0, b = 0, c = 0;
    ASSERT_EQ(key_create(&a, nullptr), 0u);
    ASSERT_EQ(key_create(&b, nullptr), 0u);
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(key_delete(a), 0u);
    ASSERT_EQ(key_create(&c, nullptr), 0u);
    EXPECT_EQ(c, a);
    EXPECT_EQ(key_delete(c), 0u);
    EXPECT_EQ(key_delete(b), 0u);
    // b was already deleted above, so this second delete is an error, not a no-op.
    EXPECT_EQ(key_delete(b), kEinval);
    EXPECT_EQ(posix_key_delete(b), 22);
    // 0 and 256 lie outside the usable indices, which the other key tests show start at 1 and hold
    // 255 keys.
    EXPECT_EQ(key_delete(0), kEinval);
    EXPECT_EQ(key_delete(256), kEinval);
    EXPECT_EQ(key_create(nullptr, nullptr), kEinval);
    EXPECT_EQ(posix_key_create(nullptr, nullptr), 22);
}

// This only holds if every earlier test deleted its keys, so the table is empty and creation
// starts from 1.
TEST(Keys, FirstKeyIsOneInAFreshTable) {
    int k = 0;
    ASSERT_EQ(key_create(&k, nullptr), 0u);
    EXPECT_EQ(k, 1);
    EXPECT_EQ(key_delete(k), 0u);
}

// Creates keys until one fails. The ASSERT stops the test if more than 255 succeed, instead of
// looping forever. The failing create must report kEagain, and posix_key_create on the full table
// returns 35. Every key made is deleted again so later tests see an empty table.
TEST(Keys, TableFullGivesEagain) {
    std::vector<int> keys;
    for (;;) {
        int k = 0;
        std::uint32_t r = key_create(&k, nullptr);
        if (r != 0) {
            EXPECT_EQ(r, kEagain);
            break;
        }
        keys.push_back(k);
        ASSERT_LE(keys.size(), 255u);
    }
    EXPECT_EQ(keys.size(), 255u);
    int k = 0;
    EXPECT_EQ(posix_key_create(&k, nullptr), 35);
    for (int key : keys) {
        EXPECT_EQ(key_delete(key), 0u);
    }
}

// Values are per thread: a new thread reads null for a key the main thread set, and its own set
// leaves the main thread's value alone. Out-of-range keys read as null and cannot be set.
TEST(Keys, SetAndGetArePerThread) {
    int k = 0;
    ASSERT_EQ(key_create(&k, nullptr), 0u);
    int x = 0, y = 0;
    EXPECT_EQ(key_set(k, &x), 0u);
    std::thread([&] {
        EXPECT_EQ(key_get(k), nullptr);
        EXPECT_EQ(posix_key_set(k, &y), 0);
        EXPECT_EQ(key_get(k), &y);
    }).join();
    EXPECT_EQ(key_get(k), &x);
    EXPECT_EQ(key_get(0), nullptr);
    EXPECT_EQ(key_get(256), nullptr);
    EXPECT_EQ(key_get(-5), nullptr);
    EXPECT_EQ(key_set(0, &x), kEinval);
    EXPECT_EQ(key_set(256, &x), kEinval);
    // Deleting the key keeps the value; a key never created cannot be set.
    EXPECT_EQ(key_delete(k), 0u);
    EXPECT_EQ(key_get(k), &x);
    EXPECT_EQ(key_set(k, &y), kEinval);
    EXPECT_EQ(posix_key_set(k, &y), 22);
    // Creating again and setting null clears this thread's value at whatever index create returns;
    // with the lowest-free reuse shown above, that is the index just deleted.
    key_create(&k, nullptr);
    key_set(k, nullptr);
    key_delete(k);
}

namespace {
// Key whose destructor puts its value back every time, so cleanup keeps finding a non-null value
// and can only stop at its pass limit.
int g_again_key = 0;
std::atomic<int> g_again_calls{0};
int g_token = 0;
// Sets its value again every time: called in each of the four passes.
void again_destructor(void* value) {
    g_again_calls.fetch_add(1);
    key_set(g_again_key, value);
}
// Counts plain_destructor calls. That destructor does not re-set its value, so it should run only
// in the first pass.
std::atomic<int> g_once_calls{0};
void plain_destructor(void*) {
    g_once_calls.fetch_add(1);
}
} // namespace

// runtime_thread_keys_cleanup walks the calling thread's keys in passes. again_destructor runs
// four times because it keeps re-setting, plain_destructor runs once, and the key without a
// destructor is left holding its value. The counters are reset after the creates so only this
// thread's cleanup is counted.
TEST(Keys, DestructorsRunInAtMostFourPasses) {
    ASSERT_EQ(key_create(&g_again_key, again_destructor), 0u);
    int plain = 0;
    ASSERT_EQ(key_create(&plain, plain_destructor), 0u);
    int no_destructor = 0;
    ASSERT_EQ(key_create(&no_destructor, nullptr), 0u);
    g_again_calls = 0;
    g_once_calls = 0;
    std::thread([&] {
        key_set(g_again_key, &g_token);
        key_set(plain, &g_token);
        key_set(no_destructor, &g_token);
        runtime_thread_keys_cleanup();
        // The value set by the last destructor call stays.
        EXPECT_EQ(key_get(g_again_key), &g_token);
        // After its single destructor call, the plain key reads null, while no_destructor still
        // holds the pointer it was given.
        EXPECT_EQ(key_get(plain), nullptr);
        EXPECT_EQ(key_get(no_destructor), &g_token);
    }).join();
    EXPECT_EQ(g_again_calls.load(), 4);
    EXPECT_EQ(g_once_calls.load(), 1);

    // Null values and deleted keys are skipped.
    g_once_calls = 0;
    // A fresh thread's keys start null, and plain is set to null explicitly, so cleanup has
    // nothing to destroy and the counter stays 0.
    std::thread([&] {
        key_set(plain, nullptr);
        runtime_thread_keys_cleanup();
    }).join();
    EXPECT_EQ(g_once_calls.load(), 0);
    // Deleting the three keys returns their indices for later tests.
    key_delete(g_again_key);
    key_delete(plain);
    key_delete(no_destructor);
}

namespace {
// The 20 ms sleep keeps the routine running long enough for the other seven threads to arrive
// while it is still in progress.
std::atomic<int> g_routine_calls{0};
void once_routine() {
    g_routine_calls.fetch_add(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
} // namespace

// Eight threads race on one control word. thread_once must run the routine exactly once and hold
// every other caller until it finishes; each thread checks after returning that control already
// reads 1. A later posix_once on the finished control returns 0 without running the routine, and a
// null control or routine fails with kEinval or 22.
TEST(Once, RoutineRunsOnceAndLateCallersWaitForIt) {
    std::uint32_t control = 0;
    std::atomic<int> returned_before_done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            EXPECT_EQ(thread_once(&control, once_routine), 0u);
            // atomic_ref reads the plain uint32_t while other threads may still be updating it
            // inside thread_once.
            if (std::atomic_ref<std::uint32_t>(control).load() != 1) {
                returned_before_done.fetch_add(1);
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(g_routine_calls.load(), 1);
    EXPECT_EQ(returned_before_done.load(), 0);
    EXPECT_EQ(control, 1u);
    EXPECT_EQ(posix_once(&control, once_routine), 0);
    EXPECT_EQ(g_routine_calls.load(), 1);
    EXPECT_EQ(thread_once(nullptr, once_routine), kEinval);
    EXPECT_EQ(posix_once(&control, nullptr), 22);
}

// Each case gives the name, whether value and length pointers are passed, the input length,
// whether a new value is offered, and the expected return, errno, output length and value. For
// {6,7}: 8 bytes of room gets 16384 and length shrinks to 4; 2 bytes fails with 12, leaving length
// 2 and the value untouched; no value buffer only reports length 4. A missing length, a new value,
// or a one-element name fails with 22.
TEST(Sysctl, ServedNamesAndTheirErrors) {
    struct Case {
        std::vector<int> name;
        bool give_value;
        std::size_t length_in;
        bool give_length;
        bool give_new;
        int result;
        int err;
        std::size_t length_out;
        int value;
    };
    const Case cases[] = {
        {{6, 3}, true, 4, true, false, 0, 0, 4, 7},
        {{6, 7}, true, 8, true, false, 0, 0, 4, 16384},
        {{6, 7}, true, 2, true, false, -1, 12, 2, -1},
        {{6, 7}, false, 0, true, false, 0, 0, 4, -1},
        {{6, 3}, true, 4, false, false, -1, 22, 0, -1},
        {{6, 3}, true, 4, true, true, -1, 22, 4, -1},
        {{6}, true, 4, true, false, -1, 22, 4, -1},
    };
    for (const Case& c : cases) {
        int value = -1;
        std::size_t length = c.length_in;
        int new_value = 0;
        *runtime_errno() = 0;
        int r = guest_sysctl(c.name.data(), static_cast<std::uint32_t>(c.name.size()),
                             c.give_value ? &value : nullptr, c.give_length ? &length : nullptr,
                             c.give_new ? &new_value : nullptr, 0);
        EXPECT_EQ(r, c.result) << c.name[0];
        EXPECT_EQ(*runtime_errno(), c.err);
        if (c.give_length) {
            EXPECT_EQ(length, c.length_out);
        }
        EXPECT_EQ(value, c.value);
    }
    // A null name fails even with a nonzero length.
    EXPECT_EQ(guest_sysctl(nullptr, 2, nullptr, nullptr, nullptr, 0), -1);
}

// Two reads of the same name into 64-byte buffers must differ, and a null output buffer fails with
// errno 22.
TEST(Sysctl, RandomBytes) {
    const int name[2] = {1, 37};
    std::uint8_t a[64] = {}, b[64] = {};
    std::size_t length = sizeof(a);
    ASSERT_EQ(guest_sysctl(name, 2, a, &length, nullptr, 0), 0);
    ASSERT_EQ(guest_sysctl(name, 2, b, &length, nullptr, 0), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    *runtime_errno() = 0;
    EXPECT_EQ(guest_sysctl(name, 2, nullptr, &length, nullptr, 0), -1);
    EXPECT_EQ(*runtime_errno(), 22);
}

// An unserved name ends the process with code 21 and a STOP line. The expected text lists only
// elements 1 through 8 of the ten passed. A two-element name outside the served set also stops,
// even with valid buffers.
TEST(SysctlDeath, UnknownNameStops) {
    const int name[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EXIT(guest_sysctl(name, 10, nullptr, nullptr, nullptr, 0), testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 1 2 3 4 5 6 7 8\n");
    const int other[2] = {6, 4};
    std::size_t length = 4;
    int value = 0;
    EXPECT_EXIT(guest_sysctl(other, 2, &value, &length, nullptr, 0), testing::ExitedWithCode(21),
                "STOP: unsupported sysctl mib 6 4\n");
}

// Signal 0 and 128 are rejected with (void*)-1 and errno 22, while 127 is accepted. Otherwise the
// new handler is stored and the previous one is returned, null the first time.
TEST(Signals, HandlersAreRecordedAndMasksArePerThread) {
    *runtime_errno() = 0;
    auto fail = reinterpret_cast<void*>(-1);
    EXPECT_EQ(guest_signal(0, nullptr), fail);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(guest_signal(128, nullptr), fail);
    int h1 = 0, h2 = 0;
    EXPECT_EQ(guest_signal(5, &h1), nullptr);
    EXPECT_EQ(guest_signal(5, &h2), &h1);
    EXPECT_EQ(guest_signal(127, nullptr), nullptr);

    // Signal sets are four 32-bit words; fill sets every bit and empty clears them.
    std::uint32_t all[4], none[4], old[4];
    ASSERT_EQ(guest_sigfillset(all), 0);
    ASSERT_EQ(guest_sigemptyset(none), 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(all[i], 0xFFFFFFFFu);
        EXPECT_EQ(none[i], 0u);
    }
    *runtime_errno() = 0;
    EXPECT_EQ(guest_sigfillset(nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);

    // Traced: how 3 with the empty set leaves the mask at 0. How 1 adds set, so old then reads 0x5
    // and bit 31 of word 3. How 2 removes clear, leaving 0x4. How 1 with a null set only reports
    // the mask, and how 7 is rejected with 22.
    std::uint32_t set[4] = {0x5, 0, 0, 0x80000000u};
    std::uint32_t clear[4] = {0x1, 0, 0, 0};
    EXPECT_EQ(guest_sigprocmask(3, none, nullptr), 0);
    EXPECT_EQ(guest_sigprocmask(1, set, old), 0);
    EXPECT_EQ(old[0], 0u);
    EXPECT_EQ(guest_sigprocmask(2, clear, old), 0);
    EXPECT_EQ(old[0], 0x5u);
    EXPECT_EQ(old[3], 0x80000000u);
    EXPECT_EQ(guest_sigprocmask(1, nullptr, old), 0);
    EXPECT_EQ(old[0], 0x4u);
    *runtime_errno() = 0;
    EXPECT_EQ(guest_sigprocmask(7, set, nullptr), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    // A new thread does not inherit the main thread's 0x4 mask; its word 0 reads 0.
    std::thread([] {
        std::uint32_t mask[4] = {1, 1, 1, 1};
        guest_sigprocmask(1, nullptr, mask);
        EXPECT_EQ(mask[0], 0u);
    }).join();
}

// The spin makes the user time nonzero. The first four 64-bit words are read as two
// seconds/microseconds pairs, with both microsecond fields below one million. Bytes 32 to 143 must
// be zero and byte 144 must still hold the 0xAA fill, so exactly 144 bytes are written. Who values
// 0 and 1 succeed, 2 fails with 22, and a null record fails.
TEST(ResourceUsage, WhoAndRecord) {
    std::uint8_t record[160];
    std::memset(record, 0xAA, sizeof(record));
    // volatile keeps the compiler from removing the loop.
    volatile std::uint64_t spin = 0;
    for (int i = 0; i < 20000000; ++i) {
        spin = spin + i;
    }
    ASSERT_EQ(guest_getrusage(0, record), 0);
    std::int64_t words[4];
    std::memcpy(words, record, sizeof(words));
    EXPECT_GT(words[0] * 1000000 + words[1], 0);
    EXPECT_LT(words[1], 1000000);
    EXPECT_LT(words[3], 1000000);
    for (int i = 32; i < 144; ++i) {
        EXPECT_EQ(record[i], 0) << i;
    }
    EXPECT_EQ(record[144], 0xAA);
    EXPECT_EQ(guest_getrusage(1, record), 0);
    *runtime_errno() = 0;
    EXPECT_EQ(guest_getrusage(2, record), -1);
    EXPECT_EQ(*runtime_errno(), 22);
    EXPECT_EQ(guest_getrusage(0, nullptr), -1);
}

// Fixed answers: page size 16384 and pid 1000. yield, name_range and lock_range return 0 even with
// null pointers and zero lengths.
TEST(KernelCalls, Constants) {
    EXPECT_EQ(get_pagesize(), 16384);
    EXPECT_EQ(get_pid(), 1000);
    EXPECT_EQ(yield(), 0);
    EXPECT_EQ(name_range(nullptr, 0, "x"), 0);
    EXPECT_EQ(lock_range(nullptr, 0), 0);
}

// hard_exit ends the process with the given status. raise_exception stops with code 23 and prints
// its code and argument in hex.
TEST(KernelCallsDeath, ExitAndDebugException) {
    EXPECT_EXIT(hard_exit(3), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(raise_exception(0x42, 0x1234), testing::ExitedWithCode(23),
                "STOP: guest raised debug exception code=0x42 argument=0x1234");
}

// The table has 46 entries, each with a non-null address and a distinct symbol, mixing plain names
// such as sysctl and _exit with encoded ones. runtime_lookup on the table and
// runtime_kernel_resolve agree on the entry for key_set. A symbol served by the thread table, and
// null, both resolve to null here.
TEST(KernelTable, Has46UniqueRowsAndResolvesThroughTheNameTable) {
    std::size_t count = 0;
    const RuntimeSymbolEntry* table = runtime_kernel_table(&count);
    EXPECT_EQ(count, 46u);
    std::set<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_NE(table[i].address, nullptr) << table[i].symbol;
        names.insert(table[i].symbol);
    }
    EXPECT_EQ(names.size(), 46u);
    for (const char* n : {"scePthreadKeyCreate", "sysctl", "sceKernelClockGettime", "nanosleep",
                          "sceKernelConvertLocaltimeToUtc", "_exit", "pthread_getspecific"}) {
        EXPECT_EQ(names.count(n), 1u) << n;
    }
    EXPECT_EQ(runtime_lookup(table, count, "+BzXYkqYeLE#p#J"), reinterpret_cast<void*>(&key_set));
    EXPECT_EQ(runtime_kernel_resolve("+BzXYkqYeLE#p#J"), reinterpret_cast<void*>(&key_set));
    EXPECT_EQ(runtime_kernel_resolve("aI+OeCz8xrQ#p#J"), nullptr);
    EXPECT_EQ(runtime_kernel_resolve(nullptr), nullptr);
}
