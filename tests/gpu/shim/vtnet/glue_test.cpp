// The kernel-style services of the online libraries: console errno results, mutex holds
// and refusals, condition waits with and without time-outs, clocks, the system version,
// flexible memory, runtime threads, the initial user and the system-event line.

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/libraries/kernel/equeue.h"
#include "gpu/shim/vtnet/vtnet_glue.h"
#include "runtime/common/sanitizers.h"
#include "runtime/thread/thread.h"

using namespace Libraries::Kernel;
using namespace std::chrono_literals;

namespace {

// Codes 1 to 65535 become 0x80020000 plus the code, so 22 gives 0x80020016 and 60 gives
// 0x8002003c. 0, negative codes and codes above 65535 come back unchanged.
TEST(VtNetGlue, ErrnoToKernelError) {
    const std::pair<int, s32> cases[] = {
        {22, static_cast<s32>(0x80020016)},
        {60, static_cast<s32>(0x8002003c)},
        {1, static_cast<s32>(0x80020001)},
        {65535, static_cast<s32>(0x8002ffff)},
        {0, 0},
        {-5, -5},
        {65536, 65536},
        {70000, 70000},
    };
    for (const auto& [code, want] : cases) {
        EXPECT_EQ(ErrnoToSceKernelError(code), want) << code;
    }
}

// Whether another thread can take the mutex right now (it lets go again at once).
bool FreeForOthers(VtNetMutexHandle* m) {
    int r = -1;
    // A separate thread is needed because the caller may already hold the mutex and would be
    // refused. The join makes r safe to read afterwards.
    std::thread([&] {
        r = posix_pthread_mutex_trylock(m);
        if (r == 0) {
            // Releases at once, so the probe leaves the mutex as it found it.
            posix_pthread_mutex_unlock(m);
        }
    }).join();
    return r == 0;
}

// A default mutex answers its owner's second lock with 11 and its try-lock with 16. Unlocking when
// the mutex is not held, or when another thread holds it, returns 1. An attribute set to type 2
// gives a mutex that counts holds.
TEST(VtNetGlue, MutexHoldsAndRefusals) {
    VtNetMutexHandle plain = nullptr;
    ASSERT_EQ(scePthreadMutexInit(&plain, nullptr, "plain"), 0);
    EXPECT_EQ(posix_pthread_mutex_lock(&plain), 0);
    EXPECT_EQ(posix_pthread_mutex_lock(&plain), 11);    // not recursive: refused ...
    EXPECT_EQ(posix_pthread_mutex_trylock(&plain), 16); // ... and by try-lock
    EXPECT_FALSE(FreeForOthers(&plain));                // still held once
    EXPECT_EQ(posix_pthread_mutex_unlock(&plain), 0);
    EXPECT_TRUE(FreeForOthers(&plain));
    EXPECT_EQ(posix_pthread_mutex_unlock(&plain), 1); // not held: refused, not undefined
    EXPECT_EQ(posix_pthread_mutex_trylock(&plain), 0);
    int other = -1;
    std::thread([&] { other = posix_pthread_mutex_unlock(&plain); }).join();
    EXPECT_EQ(other, 1); // another thread's hold cannot be released from here
    EXPECT_EQ(posix_pthread_mutex_unlock(&plain), 0);

    VtNetMutexAttrHandle attr = nullptr;
    ASSERT_EQ(posix_pthread_mutexattr_init(&attr), 0);
    // A fresh attribute holds type 1. Setting type 2 makes the next mutex created from it
    // recursive.
    EXPECT_EQ(attr->type, 1u);
    ASSERT_EQ(posix_pthread_mutexattr_settype(&attr, 2), 0);
    VtNetMutexHandle recursive = nullptr;
    ASSERT_EQ(scePthreadMutexInit(&recursive, &attr, nullptr), 0);
    EXPECT_EQ(posix_pthread_mutexattr_destroy(&attr), 0);
    // Destroy also nulls the handle, which is why the settype on it further down returns 22.
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(posix_pthread_mutex_lock(&recursive), 0);
    // The owner's try-lock succeeds on the recursive mutex and adds a second hold.
    EXPECT_EQ(posix_pthread_mutex_trylock(&recursive), 0);
    EXPECT_EQ(posix_pthread_mutex_unlock(&recursive), 0);
    EXPECT_FALSE(FreeForOthers(&recursive)); // two holds need two releases
    EXPECT_EQ(posix_pthread_mutex_unlock(&recursive), 0);
    EXPECT_TRUE(FreeForOthers(&recursive));

    // Null pointers and handles.
    VtNetMutexHandle none = nullptr;
    // Each null pointer or null handle gives 22, except destroying an attribute whose handle is
    // already null, which returns 0.
    EXPECT_EQ(scePthreadMutexInit(nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(posix_pthread_mutex_lock(nullptr), 22);
    EXPECT_EQ(posix_pthread_mutex_lock(&none), 22);
    EXPECT_EQ(posix_pthread_mutex_trylock(&none), 22);
    EXPECT_EQ(posix_pthread_mutex_unlock(&none), 22);
    EXPECT_EQ(posix_pthread_mutex_destroy(&none), 22);
    EXPECT_EQ(posix_pthread_mutexattr_init(nullptr), 22);
    EXPECT_EQ(posix_pthread_mutexattr_settype(&attr, 2), 22);
    EXPECT_EQ(posix_pthread_mutexattr_destroy(&attr), 0); // a null handle is accepted
    EXPECT_EQ(posix_pthread_mutex_destroy(&plain), 0);
    // Destroying a mutex nulls its handle, just as destroying an attribute does.
    EXPECT_EQ(plain, nullptr);
    EXPECT_EQ(posix_pthread_mutex_destroy(&recursive), 0);
}

TEST(VtNetGlue, ConditionWaits) {
    VtNetMutexHandle m = nullptr;
    VtNetCondHandle c = nullptr;
    VtNetCondAttrHandle ca = nullptr;
    ASSERT_EQ(scePthreadMutexInit(&m, nullptr, nullptr), 0);
    ASSERT_EQ(posix_pthread_condattr_init(&ca), 0);
    ASSERT_EQ(scePthreadCondInit(&c, &ca, "c"), 0);
    EXPECT_EQ(posix_pthread_condattr_destroy(&ca), 0);

    // A timed wait without a signal: 60 after about a millisecond, the mutex held again.
    ASSERT_EQ(posix_pthread_mutex_lock(&m), 0);
    const auto start = std::chrono::steady_clock::now();
    // The timeout is in microseconds: 1000 times out after at least a millisecond with 60.
    EXPECT_EQ(posix_pthread_cond_reltimedwait_np(&c, &m, 1000), 60);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1ms);
    EXPECT_LT(took, 2s);
    // After a timeout the waiter holds the mutex again, so no other thread can take it.
    EXPECT_FALSE(FreeForOthers(&m));
    EXPECT_EQ(posix_pthread_mutex_unlock(&m), 0);

    // A signal sent after the waiter gave up the mutex is never lost.
    for (int round = 0; round < 100; ++round) {
        // Repeated 100 times to give a lost wake-up many chances to show.
        std::atomic<bool> waiting{false};
        int result = -1;
        ASSERT_EQ(posix_pthread_mutex_lock(&m), 0);
        std::thread signaller([&] {
            while (!waiting) {
                std::this_thread::yield();
            }
            // The waiter held the mutex when it said so; once we can take it, it waits.
            posix_pthread_mutex_lock(&m);
            posix_pthread_mutex_unlock(&m);
            // If the wait gave up the mutex before it was ready to be woken, this signal could be
            // missed. The wait would then end with a timeout after five seconds instead of
            // returning 0.
            posix_pthread_cond_signal(&c);
        });
        // Set while this thread still holds the mutex, which the signaller relies on.
        waiting = true;
        result = posix_pthread_cond_reltimedwait_np(&c, &m, 5'000'000);
        EXPECT_EQ(result, 0) << round;
        EXPECT_EQ(posix_pthread_mutex_unlock(&m), 0);
        signaller.join();
    }

    // A recursive mutex held twice keeps one hold during the wait.
    VtNetMutexAttrHandle attr = nullptr;
    posix_pthread_mutexattr_init(&attr);
    posix_pthread_mutexattr_settype(&attr, 2);
    VtNetMutexHandle r = nullptr;
    scePthreadMutexInit(&r, &attr, nullptr);
    posix_pthread_mutexattr_destroy(&attr);
    posix_pthread_mutex_lock(&r);
    // Held twice. The probe's try-lock during the wait must still get 16, so the wait did not
    // release every hold.
    posix_pthread_mutex_lock(&r);
    std::atomic<int> seen{-1};
    std::thread probe([&] {
        // The 5 ms sleep puts the try-lock inside the 30 ms wait.
        std::this_thread::sleep_for(5ms);
        seen = posix_pthread_mutex_trylock(&r);
    });
    EXPECT_EQ(posix_pthread_cond_reltimedwait_np(&c, &r, 30'000), 60);
    probe.join();
    EXPECT_EQ(seen, 16);
    // Two unlocks succeed after the wait, so both holds were still there.
    EXPECT_EQ(posix_pthread_mutex_unlock(&r), 0);
    EXPECT_EQ(posix_pthread_mutex_unlock(&r), 0);

    VtNetCondHandle none = nullptr;
    EXPECT_EQ(posix_pthread_cond_wait(&none, &m), 22);
    EXPECT_EQ(posix_pthread_cond_wait(&c, nullptr), 22);
    EXPECT_EQ(posix_pthread_cond_signal(&none), 22);
    EXPECT_EQ(posix_pthread_cond_reltimedwait_np(nullptr, &m, 1), 22);
    EXPECT_EQ(scePthreadCondInit(nullptr, nullptr, nullptr), 22);
    EXPECT_EQ(posix_pthread_cond_destroy(&c), 0);
    EXPECT_EQ(c, nullptr);
    // A second destroy sees the nulled handle and returns 22.
    EXPECT_EQ(posix_pthread_cond_destroy(&c), 22);
    posix_pthread_mutex_destroy(&m);
    posix_pthread_mutex_destroy(&r);
}

TEST(VtNetGlue, ClocksAndSystemVersion) {
    OrbisKernelTimespec a{}, b{};
    // A null result pointer is refused before any clock is read.
    EXPECT_EQ(sceKernelClockGettime(4, nullptr), static_cast<s32>(0x8002000e));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(sceKernelClockGettime(4, &a), 0);
        ASSERT_EQ(sceKernelClockGettime(4, &b), 0);
        // Across 1000 pairs, clock 4 does not go backwards, and its nanoseconds stay below one
        // second.
        ASSERT_GE(b.tv_sec * 1000000000 + b.tv_nsec, a.tv_sec * 1000000000 + a.tv_nsec);
        ASSERT_LT(b.tv_nsec, 1000000000);
    }
    for (u32 id : {0u, 9u, 10u, 13u}) {
        // Ids 0, 9, 10 and 13 read within a second of the wall clock, at whole microseconds.
        ASSERT_EQ(sceKernelClockGettime(id, &a), 0);
        const auto wall = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
        EXPECT_LE(std::llabs(a.tv_sec - wall), 1) << id;
        EXPECT_EQ(a.tv_nsec % 1000, 0) << id; // microsecond resolution
    }
    ASSERT_EQ(sceKernelClockGettime(77, &a), 0); // unknown ids read the monotonic clock
    // The monotonic clock counts from an earlier start, so its seconds stay more than 1000000
    // (about eleven and a half days) below the wall clock's.
    EXPECT_LT(a.tv_sec, std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                                .count() -
                            1000000);

    SwVersionStruct v;
    // Filling with 0x7F first shows which bytes the call writes. The string must be zero from byte
    // 11 to the end of its array, and size must stay as the caller set it.
    std::memset(&v, 0x7F, sizeof(v));
    v.size = 40;
    EXPECT_EQ(sceKernelGetSystemSwVersion(&v), 0);
    EXPECT_EQ(v.size, 40u);
    EXPECT_STREQ(v.version_string, "11.000.000");
    for (std::size_t i = 11; i < sizeof(v.version_string); ++i) {
        EXPECT_EQ(v.version_string[i], 0) << i;
    }
    EXPECT_EQ(v.version, 0x11000001u);
    EXPECT_EQ(sceKernelGetSystemSwVersion(nullptr), static_cast<s32>(0x80020016));
}

// Mapped flexible memory reads as zeros. A null out pointer or a zero length is refused, an
// impossible length gets a different error, and munmap accepts only a block it mapped, and only
// once.
TEST(VtNetGlue, FlexibleMemoryAndInitialUser) {
    void* block = nullptr;
    ASSERT_EQ(sceKernelMapNamedFlexibleMemory(&block, 4096, 3, 0, "np"), 0);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(static_cast<u8*>(block)[i], 0);
    }
    EXPECT_EQ(sceKernelMapNamedFlexibleMemory(nullptr, 16, 0, 0, nullptr),
              static_cast<s32>(0x80020016));
    void* none = nullptr;
    EXPECT_EQ(sceKernelMapNamedFlexibleMemory(&none, 0, 0, 0, nullptr),
              static_cast<s32>(0x80020016));
#if !defined(KV8_SANITIZE_THREAD) && !defined(KV8_SANITIZE_ADDRESS)
    // (Sanitizer allocators stop the process on such a request instead of failing it.)
    EXPECT_EQ(sceKernelMapNamedFlexibleMemory(&none, ~0ull, 0, 0, nullptr),
              static_cast<s32>(0x8002000c));
#endif
    int local = 0;
    EXPECT_EQ(sceKernelMunmap(&local, 4), static_cast<s32>(0x80020016)); // not ours: refused
    EXPECT_EQ(sceKernelMunmap(block, 4096), 0);
    EXPECT_EQ(sceKernelMunmap(block, 4096), static_cast<s32>(0x80020016)); // twice: refused

    int user = 0;
    // The initial user is 1, and a null out pointer gets its own error.
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetInitialUser(&user), 0);
    EXPECT_EQ(user, 1);
    EXPECT_EQ(Libraries::UserService::sceUserServiceGetInitialUser(nullptr),
              static_cast<s32>(0x80960009));

    testing::internal::CaptureStdout();
    // The event is not delivered. A line naming it is printed instead.
    Libraries::SystemService::PushSystemServiceEvent({0x10000004});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Co-op: system service event 0x10000004 not delivered (invitations are not "
              "ported)\n");
}

// Stores the name of the thread it runs on and returns a marker for the join to check.
void* ThreadEntry(void* argument) {
    auto* out = static_cast<std::string*>(argument);
    *out = runtime_thread_name(runtime_thread_current());
    return reinterpret_cast<void*>(0x1234);
}

// The attribute setters accept their values, including a null sched param. A thread with no name
// given is named np, and a given name is used as is. A 100-byte stack, a null thread pointer or a
// null entry makes creation return 22.
TEST(VtNetGlue, RuntimeThreads) {
    VtNetThreadAttrHandle attr = nullptr;
    ASSERT_EQ(posix_pthread_attr_init(&attr), 0);
    EXPECT_EQ(attr->stack_size, 0u);
    EXPECT_EQ(posix_pthread_attr_setstacksize(&attr, 1 << 20), 0);
    EXPECT_EQ(posix_pthread_attr_setinheritsched(&attr, 1), 0);
    EXPECT_EQ(posix_pthread_attr_setschedpolicy(&attr, 2), 0);
    EXPECT_EQ(posix_pthread_attr_setschedparam(&attr, nullptr), 0);
    EXPECT_EQ(scePthreadAttrSetaffinity(&attr, 0xFF), 0);

    std::string name;
    GuestThread* thread = nullptr;
    ASSERT_EQ(posix_pthread_create_name_np(&thread, &attr, &ThreadEntry, &name, nullptr), 0);
    void* result = nullptr;
    ASSERT_EQ(posix_pthread_join(thread, &result), 0);
    EXPECT_EQ(name, "np");
    EXPECT_EQ(result, reinterpret_cast<void*>(0x1234));

    // A null attribute is accepted here, and the explicit name replaces np.
    ASSERT_EQ(posix_pthread_create_name_np(&thread, nullptr, &ThreadEntry, &name, "NpWorker"), 0);
    ASSERT_EQ(posix_pthread_join(thread, &result), 0);
    EXPECT_EQ(name, "NpWorker");

    EXPECT_EQ(posix_pthread_attr_setstacksize(&attr, 100), 0);
    EXPECT_EQ(posix_pthread_create_name_np(&thread, &attr, &ThreadEntry, &name, nullptr), 22);
    EXPECT_EQ(posix_pthread_create_name_np(nullptr, nullptr, &ThreadEntry, &name, nullptr), 22);
    EXPECT_EQ(posix_pthread_create_name_np(&thread, nullptr, nullptr, &name, nullptr), 22);
    EXPECT_EQ(posix_pthread_attr_destroy(&attr), 0);
    EXPECT_EQ(attr, nullptr);
    // The destroyed handle is null, so the setter returns 22.
    EXPECT_EQ(posix_pthread_attr_setstacksize(&attr, 1), 22);
}

} // namespace
