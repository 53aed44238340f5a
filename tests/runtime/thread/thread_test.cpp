// Guest threads on real host threads: thread blocks reached through GS, the
// thread and attribute calls with their console codes, exit and join values.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include "runtime/thread/kernel_calls.h"
#include "runtime/thread/thread_internal.h"

using namespace runtime_thread;

namespace {

// Console-form codes from the thread calls. The posix_ forms give 3, 11 and 22 for the same cases,
// as compared below.
constexpr std::uint32_t kEsrch = 0x80020003;
constexpr std::uint32_t kEdeadlk = 0x8002000B;
constexpr std::uint32_t kEinval = 0x80020016;

// The game's thread-pointer load after the rewrite: mov rax, gs:[disp32].
// Built as machine code so the exact rewritten instruction form is exercised.
using LoadFn = std::uint64_t (*)();
// Maps a fresh page, copies in the instruction bytes, writes disp into the four bytes starting at
// offset 5, and makes the page read/execute before returning it as a callable function.
LoadFn make_rewritten_load(std::uint32_t disp) {
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    auto* code = static_cast<std::uint8_t*>(page);
    const std::uint8_t bytes[] = {0x65, 0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0, 0xC3};
    std::memcpy(code, bytes, sizeof(bytes));
    std::memcpy(code + 5, &disp, 4);
    mprotect(page, 4096, PROT_READ | PROT_EXEC);
    return reinterpret_cast<LoadFn>(page);
}

LoadFn rewritten_load() {
    // Built once, using runtime_thread_tcb_offset as the displacement; the static caches it, which
    // only works because the slot test shows the offset stays the same across calls.
    static LoadFn fn = make_rewritten_load(runtime_thread_tcb_offset());
    return fn;
}

LoadFn original_load() {
    // The same load with displacement 0. The thread tests expect it to return the same thread
    // pointer as the rewritten form.
    static LoadFn fn = make_rewritten_load(0);
    return fn;
}

// Static TLS template: 24 initialised bytes of a 64-byte area.
alignas(16) const std::uint8_t kTemplate[24] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
// Each thread's static area is 64 bytes ending right at the thread pointer; bytes past the 24-byte
// template must be zero.
constexpr std::uint64_t kTlsTotal = 64;

// Filled in by each tls_worker and checked by the main thread after the join.
struct TlsResult {
    std::uint64_t tp_slot;
    std::uint64_t tp_zero;
    std::uint64_t self_word;
    bool template_ok;
    bool zero_tail;
    std::uint64_t own_value;
    std::uint32_t record_id;
    GuestThread* record;
};

// Reads the thread pointer through both loads and records whether the word at the pointer points
// back to itself. Compares the area below the pointer with the template and takes the thread
// record from word 2 of the block. Returns the pointer so the join can check the exit value.
void* tls_worker(void* argument) {
    auto* r = static_cast<TlsResult*>(argument);
    const std::uint64_t tp = rewritten_load()();
    r->tp_slot = tp;
    r->tp_zero = original_load()();
    r->self_word = *reinterpret_cast<std::uint64_t*>(tp);
    auto* area = reinterpret_cast<std::uint8_t*>(tp) - kTlsTotal;
    r->template_ok = std::memcmp(area, kTemplate, sizeof(kTemplate)) == 0;
    r->zero_tail = true;
    for (std::uint64_t i = sizeof(kTemplate); i < kTlsTotal; ++i) {
        r->zero_tail &= area[i] == 0;
    }
    // Each thread writes its own TLS word and reads it back after the others ran.
    auto* word = reinterpret_cast<std::uint64_t*>(area + 32);
    *word = reinterpret_cast<std::uint64_t>(argument);
    // The yield and sleep let the other workers write their own words before this one reads its
    // word back.
    sched_yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r->own_value = *word;
    // The block's third 64-bit word holds the GuestThread pointer; the test compares it with the
    // handle that create returned.
    auto* record = reinterpret_cast<GuestThread*>(reinterpret_cast<std::uint64_t*>(tp)[2]);
    r->record_id = runtime_thread_id(record);
    r->record = record;
    return reinterpret_cast<void*>(tp);
}

// Polls until the condition holds or two seconds pass.
template <typename F>
bool kv8test_eventually(F f) {
    // Up to 2000 polls, 1 ms apart. The final f() decides the result, so a condition that becomes
    // true during the last sleep still counts.
    for (int i = 0; i < 2000 && !f(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
}

// Only its address is used, as a value the join must hand back.
std::uint64_t g_join_value = 0;
void* return_value_worker(void* argument) {
    return argument;
}

// The thread joins itself through both call forms and stores the codes for the main thread to
// check.
void* self_join_worker(void* argument) {
    auto* codes = static_cast<int*>(argument);
    GuestThread* self = thread_self();
    codes[0] = static_cast<int>(thread_join(self, nullptr));
    codes[1] = posix_join(self, nullptr);
    return nullptr;
}

std::atomic<int> g_destructor_calls{0};
void count_destructor(void*) {
    g_destructor_calls.fetch_add(1);
}
int g_exit_key = 0;
// Sets a key with a destructor, then leaves through thread_exit instead of returning. The test can
// then check that this exit path runs key destructors and hands 0x1234 to the join.
void* exit_worker(void* argument) {
    runtime_kernel::key_set(g_exit_key, argument);
    thread_exit(reinterpret_cast<void*>(0x1234));
}

// Stores the host stack size of the thread it runs on through the argument pointer.
void* stack_worker(void* argument) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    *static_cast<std::size_t*>(argument) = size;
    return nullptr;
}

// wait_worker spins until this is true. Tests use it to keep a thread alive while they inspect or
// detach it, and must set it true before finishing.
std::atomic<bool> g_release{false};
void* wait_worker(void*) {
    while (!g_release.load()) {
        sched_yield();
    }
    return nullptr;
}

} // namespace

// The offset must fall on an 8-byte boundary within 64 slots from 0x1480, and must stay the same
// because rewritten_load caches it.
TEST(GuestThread, SlotOffsetIsInsideTheFixedSlotArray) {
    const std::uint32_t offset = runtime_thread_tcb_offset();
    EXPECT_GE(offset, 0x1480u);
    EXPECT_LT(offset, 0x1480u + 64 * 8);
    EXPECT_EQ((offset - 0x1480u) % 8, 0u);
    EXPECT_EQ(runtime_thread_tcb_offset(), offset);
}

TEST(GuestThread, ThreadsReadTheirOwnTlsThroughRewrittenLoads) {
    // Installs the 24-byte template in a 64-byte area with 16-byte alignment, then creates six
    // threads through the resolver's create and join entries. Each thread must see its own aligned
    // block, its own TLS word and its own record, and the sorted pointers must all differ. The
    // template is cleared at the end so later tests start without one.
    runtime_set_main_tls(kTemplate, sizeof(kTemplate), kTlsTotal, 16);
    auto create_fn =
        reinterpret_cast<decltype(&thread_create)>(runtime_thread_resolve("6UgtwV+0zb4#p#J"));
    auto join_fn =
        reinterpret_cast<decltype(&thread_join)>(runtime_thread_resolve("onNY9Byn-W8#p#J"));
    ASSERT_NE(create_fn, nullptr);
    ASSERT_NE(join_fn, nullptr);
    constexpr int kThreads = 6;
    std::vector<TlsResult> results(kThreads);
    std::vector<GuestThread*> handles(kThreads);
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_EQ(create_fn(&handles[i], nullptr, tls_worker, &results[i], "tls"), 0u);
    }
    std::vector<std::uint64_t> tps;
    for (int i = 0; i < kThreads; ++i) {
        const int id = thread_get_threadid(handles[i]); // the record goes with the join
        void* value = nullptr;
        ASSERT_EQ(join_fn(handles[i], &value), 0u);
        const TlsResult& r = results[i];
        EXPECT_EQ(reinterpret_cast<std::uint64_t>(value), r.tp_slot);
        EXPECT_EQ(r.record, handles[i]);
        EXPECT_EQ(r.tp_zero, r.tp_slot);
        EXPECT_EQ(r.self_word, r.tp_slot);
        EXPECT_EQ(r.tp_slot % 16, 0u);
        EXPECT_TRUE(r.template_ok);
        EXPECT_TRUE(r.zero_tail);
        EXPECT_EQ(r.own_value, reinterpret_cast<std::uint64_t>(&results[i]));
        EXPECT_EQ(static_cast<int>(r.record_id), id);
        tps.push_back(r.tp_slot);
    }
    std::sort(tps.begin(), tps.end());
    EXPECT_EQ(std::unique(tps.begin(), tps.end()), tps.end());
    runtime_set_main_tls(nullptr, 0, 0, 0);
}

// runtime_thread_attach_host gives a plain std::thread a guest record. That means a block
// reachable through the rewritten load, the given name, an id of at least 100, host_owned set to
// 1, and the defaults priority 700, 1 MiB stack and affinity 0x7F.
TEST(GuestThread, AttachedHostThreadGetsBlockAndSlot) {
    std::uint64_t tp = 0, loaded = 0;
    std::string name;
    std::uint32_t id = 0;
    std::thread host([&] {
        GuestThread* t = runtime_thread_attach_host("worker-host");
        tp = t->thread_pointer;
        loaded = rewritten_load()();
        name = runtime_thread_name(t);
        id = runtime_thread_current_id();
        EXPECT_EQ(runtime_thread_current(), t);
        EXPECT_EQ(thread_self(), t);
        EXPECT_EQ(t->host_owned, 1u);
        EXPECT_EQ(t->priority, 700);
        EXPECT_EQ(t->stack_size, 1u << 20);
        EXPECT_EQ(t->affinity, 0x7Fu);
    });
    host.join();
    EXPECT_NE(tp, 0u);
    EXPECT_EQ(loaded, tp);
    EXPECT_EQ(name, "worker-host");
    EXPECT_GE(id, 100u);
}

// A host thread that called runtime_thread_current before any template existed already has a
// block. Attaching after runtime_set_main_tls must give it a new block holding the template, so
// the two pointers differ.
TEST(GuestThread, AttachAfterTemplateRebuildsAnEarlyBlock) {
    runtime_set_main_tls(nullptr, 0, 0, 0);
    bool image_seen = false;
    std::uint64_t early_tp = 0, late_tp = 0;
    std::thread([&] {
        early_tp = runtime_thread_current()->thread_pointer;
        runtime_set_main_tls(kTemplate, sizeof(kTemplate), kTlsTotal, 16);
        GuestThread* t = runtime_thread_attach_host("late");
        late_tp = rewritten_load()();
        EXPECT_EQ(late_tp, t->thread_pointer);
        image_seen = std::memcmp(reinterpret_cast<std::uint8_t*>(late_tp) - kTlsTotal, kTemplate,
                                 sizeof(kTemplate)) == 0;
    }).join();
    runtime_set_main_tls(nullptr, 0, 0, 0);
    EXPECT_NE(early_tp, late_tp);
    EXPECT_TRUE(image_seen);
}

// Ids rise in creation order across created and attached threads: a host thread that first asks
// for runtime_thread_current between two creates gets an id between theirs. thread_get_threadid
// returns 0 for a pointer that is not a record.
TEST(GuestThread, IdsFollowCreationOrderIncludingAttachedThreads) {
    GuestThread* a = nullptr;
    ASSERT_EQ(thread_create(&a, nullptr, return_value_worker, nullptr, "a"), 0u);
    std::uint32_t host_id = 0;
    std::thread([&] { host_id = runtime_thread_current()->id; }).join();
    GuestThread* b = nullptr;
    ASSERT_EQ(thread_create(&b, nullptr, return_value_worker, nullptr, "b"), 0u);
    EXPECT_GE(a->id, 100u);
    EXPECT_LT(a->id, host_id);
    EXPECT_LT(host_id, b->id);
    EXPECT_EQ(thread_get_threadid(a), static_cast<int>(a->id));
    EXPECT_EQ(thread_get_threadid(reinterpret_cast<GuestThread*>(&host_id)), 0);
    EXPECT_EQ(thread_join(a, nullptr), 0u);
    EXPECT_EQ(thread_join(b, nullptr), 0u);
}

TEST(GuestThread, JoinDetachAndSelfJoinCodes) {
    // Joining yourself: deadlock (POSIX form 11).
    int codes[2] = {};
    GuestThread* t = nullptr;
    ASSERT_EQ(thread_create(&t, nullptr, self_join_worker, codes, "selfjoin"), 0u);
    ASSERT_EQ(thread_join(t, nullptr), 0u);
    // The thread joining itself gets kEdeadlk from thread_join and 11 from posix_join.
    EXPECT_EQ(static_cast<std::uint32_t>(codes[0]), kEdeadlk);
    EXPECT_EQ(codes[1], 11);

    // Joined value; a second join and a detach after the join are invalid.
    GuestThread* v = nullptr;
    ASSERT_EQ(thread_create(&v, nullptr, return_value_worker, &g_join_value, nullptr), 0u);
    // A null name becomes "guest".
    EXPECT_STREQ(v->name, "guest");
    void* value = nullptr;
    ASSERT_EQ(thread_join(v, &value), 0u);
    EXPECT_EQ(value, &g_join_value);
    // After a join the record is gone, yet a second join or detach gives kEinval rather than
    // kEsrch.
    EXPECT_EQ(thread_join(v, nullptr), kEinval);
    EXPECT_EQ(posix_join(v, nullptr), 22);
    EXPECT_EQ(thread_detach(v), kEinval);

    // The main (host-owned) thread cannot be joined: no such thread.
    GuestThread* main_thread = runtime_thread_current();
    EXPECT_EQ(thread_join(main_thread, nullptr), kEsrch);
    EXPECT_EQ(posix_join(main_thread, nullptr), 3);

    // Unknown handles.
    int not_a_thread = 0;
    auto* bogus = reinterpret_cast<GuestThread*>(&not_a_thread);
    // Addresses that are not records, and null, get kEsrch from join, detach, get_prio and rename.
    EXPECT_EQ(thread_join(bogus, nullptr), kEsrch);
    EXPECT_EQ(thread_detach(bogus), kEsrch);
    EXPECT_EQ(thread_join(nullptr, nullptr), kEsrch);
    int prio = 0;
    EXPECT_EQ(thread_get_prio(bogus, &prio), kEsrch);
    EXPECT_EQ(thread_rename(bogus, "x"), kEsrch);

    // Detached thread: join is invalid, detaching again is invalid.
    g_release = false;
    GuestThread* d = nullptr;
    ASSERT_EQ(thread_create(&d, nullptr, wait_worker, nullptr, "detach"), 0u);
    EXPECT_EQ(thread_detach(d), 0u);
    // A second detach and a join of a detached thread both give kEinval. The thread keeps spinning
    // until g_release is set at the end of the test.
    EXPECT_EQ(thread_detach(d), kEinval);
    EXPECT_EQ(thread_join(d, nullptr), kEinval);

    // A thread created detached through its attribute (held until checked: a detached
    // thread's record goes when it ends).
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0u);
    ASSERT_EQ(attr_set_detach(&attr, 1), 0u);
    GuestThread* dd = nullptr;
    ASSERT_EQ(thread_create(&dd, &attr, wait_worker, nullptr, "detached"), 0u);
    EXPECT_EQ(dd->detached, 1u);
    EXPECT_EQ(thread_join(dd, nullptr), kEinval);
    EXPECT_EQ(attr_destroy(&attr), 0u);
    g_release = true;
}

TEST(GuestThread, CreateArgumentErrors) {
    GuestThread* t = nullptr;
    // thread_create rejects a null output, a null entry, a null attribute handle and a destroyed
    // attribute with kEinval, and attr_destroy nulls the caller's handle. runtime_thread_spawn
    // reports in POSIX form and rejects a stack of 16 KiB minus one.
    EXPECT_EQ(thread_create(nullptr, nullptr, return_value_worker, nullptr, "x"), kEinval);
    EXPECT_EQ(thread_create(&t, nullptr, nullptr, nullptr, "x"), kEinval);
    GuestThreadAttr* null_attr = nullptr;
    EXPECT_EQ(thread_create(&t, &null_attr, return_value_worker, nullptr, "x"), kEinval);
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0u);
    GuestThreadAttr* stale = attr;
    ASSERT_EQ(attr_destroy(&attr), 0u);
    EXPECT_EQ(attr, nullptr);
    EXPECT_EQ(thread_create(&t, &stale, return_value_worker, nullptr, "x"), kEinval);
    EXPECT_EQ(posix_create(&t, &stale, return_value_worker, nullptr), 22);
    EXPECT_EQ(runtime_thread_spawn(&t, return_value_worker, nullptr, 16 * 1024 - 1, "x"), 22);
}

// The value given to thread_exit is what the join returns, and the key set before the exit has its
// destructor run exactly once.
TEST(GuestThread, ExitValueIsJoinedAndKeyDestructorsRun) {
    ASSERT_EQ(runtime_kernel::key_create(&g_exit_key, count_destructor), 0u);
    g_destructor_calls = 0;
    GuestThread* t = nullptr;
    int marker = 0;
    ASSERT_EQ(thread_create(&t, nullptr, exit_worker, &marker, "exiter"), 0u);
    void* value = nullptr;
    ASSERT_EQ(thread_join(t, &value), 0u);
    EXPECT_EQ(value, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(g_destructor_calls.load(), 1);
    EXPECT_EQ(runtime_kernel::key_delete(g_exit_key), 0u);
}

// Joined threads leave the list and give their record and guest thread block back;
// so do detached threads when they end. Their handles still answer "invalid".
TEST(GuestThread, JoinedAndEndedDetachedThreadsAreFreed) {
    static const std::uint8_t kBigTemplate[16] = {1, 2, 3};
    // 1 MiB blocks make a leak across 80 threads large enough to show in the heap totals; uordblks
    // plus hblkhd covers both arena and mmap allocations in use. Afterwards each joined handle
    // gives kEinval for join and detach but kEsrch for get_prio.
    runtime_set_main_tls(kBigTemplate, sizeof(kBigTemplate), 1u << 20, 16); // 1 MiB blocks
    auto heap = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const std::size_t listed = runtime_thread_counters().listed;
    const std::size_t before = heap();
    for (int i = 0; i < 64; ++i) {
        GuestThread* t = nullptr;
        ASSERT_EQ(thread_create(&t, nullptr, return_value_worker, nullptr, "freed"), 0u);
        ASSERT_EQ(thread_join(t, nullptr), 0u);
        EXPECT_EQ(thread_join(t, nullptr), kEinval);
        EXPECT_EQ(thread_detach(t), kEinval);
        int prio = 0;
        EXPECT_EQ(thread_get_prio(t, &prio), kEsrch);
    }
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0u);
    ASSERT_EQ(attr_set_detach(&attr, 1), 0u);
    for (int i = 0; i < 16; ++i) {
        GuestThread* t = nullptr;
        ASSERT_EQ(thread_create(&t, &attr, return_value_worker, nullptr, "detached"), 0u);
    }
    attr_destroy(&attr);
    // Detached threads free themselves when they end, so the list count is polled until it is back
    // at its starting value.
    EXPECT_TRUE(kv8test_eventually([&] { return runtime_thread_counters().listed <= listed; }));
    // 80 blocks of 1 MiB kept would show; a few host allocations may stay cached.
    EXPECT_LT(heap(), before + (8u << 20));
    runtime_set_main_tls(nullptr, 0, 0, 0);
}

// Joining or detaching a brand-new handle waits for the host thread; creations on
// several threads at once do not wait for each other.
TEST(GuestThread, ConcurrentCreationJoinAndDetach) {
    // Four creators each make 50 threads, joining when (i + c) is even and detaching otherwise, so
    // the join or detach comes right after create while the host thread may still be starting. Any
    // failed call or wrong join value is counted in bad.
    std::vector<std::thread> creators;
    std::atomic<int> bad{0};
    for (int c = 0; c < 4; ++c) {
        creators.emplace_back([&, c] {
            for (int i = 0; i < 50; ++i) {
                GuestThread* t = nullptr;
                if (thread_create(&t, nullptr, return_value_worker, &g_join_value, "busy") != 0u) {
                    ++bad;
                    continue;
                }
                if ((i + c) % 2 == 0) {
                    void* value = nullptr;
                    if (thread_join(t, &value) != 0u || value != &g_join_value) {
                        ++bad;
                    }
                } else if (thread_detach(t) != 0u) {
                    ++bad;
                }
            }
        });
    }
    for (auto& t : creators) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

// The 16 KiB request reads back unchanged through attr_get even though the host stack is larger.
// runtime_thread_spawn with size 0 gets at least 1 MiB plus the 256 KiB margin, and a second
// runtime_thread_join_spawned on the same handle fails with 22.
TEST(GuestThread, SmallStackGetsPaddedHostStack) {
    GuestThreadAttr* attr = nullptr;
    ASSERT_EQ(attr_init(&attr), 0u);
    ASSERT_EQ(attr_set_stack(&attr, 16 * 1024), 0u);
    std::size_t size = 0;
    GuestThread* t = nullptr;
    ASSERT_EQ(thread_create(&t, &attr, stack_worker, &size, "small"), 0u);
    GuestThreadAttr* seen = nullptr;
    ASSERT_EQ(attr_init(&seen), 0u);
    ASSERT_EQ(attr_get(t, &seen), 0u);
    std::uint64_t stack = 0;
    EXPECT_EQ(attr_get_stack(&seen, &stack), 0u);
    EXPECT_EQ(stack, 16u * 1024);
    attr_destroy(&seen);
    ASSERT_EQ(thread_join(t, nullptr), 0u);
    // 16 KiB asked: at least 64 KiB plus the 256 KiB host margin (the host
    // library may hand out a larger cached stack).
    EXPECT_GE(size, 320u * 1024);
    attr_destroy(&attr);

    GuestThread* s = nullptr;
    ASSERT_EQ(runtime_thread_spawn(&s, stack_worker, &size, 0, "spawned"), 0);
    ASSERT_EQ(runtime_thread_join_spawned(s, nullptr), 0);
    EXPECT_GE(size, (1024u + 256u) * 1024);
    EXPECT_EQ(runtime_thread_join_spawned(s, nullptr), 22);
}

TEST(GuestThreadAttr, DefaultsRangesAndNullOutputs) {
    GuestThreadAttr* attr = nullptr;
    // attr_init defaults: joinable, 1 MiB stack, affinity 0x7F, priority 700, guard 4096, inherit
    // 4 and policy 1.
    ASSERT_EQ(attr_init(&attr), 0u);
    int detach = -1;
    std::uint64_t stack = 0, mask = 0;
    int param = 0;
    EXPECT_EQ(attr_get_detach(&attr, &detach), 0u);
    EXPECT_EQ(detach, 0);
    EXPECT_EQ(attr_get_stack(&attr, &stack), 0u);
    EXPECT_EQ(stack, 1u << 20);
    EXPECT_EQ(attr_affinity(&attr, &mask), 0u);
    EXPECT_EQ(mask, 0x7Fu);
    EXPECT_EQ(attr_get_param(&attr, &param), 0u);
    EXPECT_EQ(param, 700);
    EXPECT_EQ(attr->guard_size, 4096u);
    EXPECT_EQ(attr->inherit, 4u);
    EXPECT_EQ(attr->policy, 1u);

    struct Case {
        const char* what;
        std::uint32_t got;
        std::uint32_t want;
    };
    int p = 123;
    int stack_area[4];
    // The calls run in order as the array is built, so later cases see earlier settings. Traced:
    // inherit takes 0 and 4 but not 1; policy takes 3 but not 0 or 4; stacks start at 16 KiB; a
    // stack area needs a non-null pointer, with 1 KiB rejected and 64 KiB accepted. The end state
    // is a 64 KiB stack, priority 123 and affinity 0x3.
    const Case cases[] = {
        {"inherit 0", attr_set_inherit(&attr, 0), 0},
        {"inherit 4", attr_set_inherit(&attr, 4), 0},
        {"inherit 1", attr_set_inherit(&attr, 1), kEinval},
        {"detach 2", attr_set_detach(&attr, 2), kEinval},
        {"policy 0", attr_set_policy(&attr, 0), kEinval},
        {"policy 3", attr_set_policy(&attr, 3), 0},
        {"policy 4", attr_set_policy(&attr, 4), kEinval},
        {"stack 16K-1", attr_set_stack(&attr, 16 * 1024 - 1), kEinval},
        {"stack 16K", attr_set_stack(&attr, 16 * 1024), 0},
        {"area null", attr_set_stack_area(&attr, nullptr, 1 << 20), kEinval},
        {"area small", attr_set_stack_area(&attr, stack_area, 1024), kEinval},
        {"area", attr_set_stack_area(&attr, stack_area, 64 * 1024), 0},
        {"param", attr_set_param(&attr, &p), 0},
        {"param null", attr_set_param(&attr, nullptr), kEinval},
        {"affinity", attr_set_affinity(&attr, 0x3), 0},
        {"guard", attr_set_guard(&attr, 0), 0},
        {"get detach null", attr_get_detach(&attr, nullptr), kEinval},
        {"get stack null", attr_get_stack(&attr, nullptr), kEinval},
        {"get param null", attr_get_param(&attr, nullptr), kEinval},
        {"affinity null", attr_affinity(&attr, nullptr), kEinval},
        {"null handle ptr", attr_set_policy(nullptr, 1), kEinval},
        {"init null", attr_init(nullptr), kEinval},
        {"destroy null", attr_destroy(nullptr), kEinval},
        {"posix detach 2", static_cast<std::uint32_t>(posix_attr_set_detach(&attr, 2)), 22},
        {"posix stack small", static_cast<std::uint32_t>(posix_attr_set_stack(&attr, 100)), 22},
        {"posix param", static_cast<std::uint32_t>(posix_attr_set_param(&attr, &p)), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
    EXPECT_EQ(attr_get_stack(&attr, &stack), 0u);
    EXPECT_EQ(stack, 64u * 1024);
    EXPECT_EQ(attr_get_param(&attr, &param), 0u);
    EXPECT_EQ(param, 123);
    EXPECT_EQ(attr->affinity, 0x3u);

    // The attribute of a running thread.
    GuestThread* t = nullptr;
    g_release = false;
    // The running thread's attribute carries the stack, priority, policy and affinity set above.
    ASSERT_EQ(thread_create(&t, &attr, wait_worker, nullptr, "attr"), 0u);
    GuestThreadAttr* other = nullptr;
    ASSERT_EQ(attr_init(&other), 0u);
    EXPECT_EQ(attr_get(t, &other), 0u);
    EXPECT_EQ(other->stack_size, 64u * 1024);
    EXPECT_EQ(other->priority, 123);
    EXPECT_EQ(other->policy, 3u);
    EXPECT_EQ(other->affinity, 0x3u);
    int bogus = 0;
    EXPECT_EQ(attr_get(reinterpret_cast<GuestThread*>(&bogus), &other), kEsrch);
    // Priority and affinity can be changed on the running thread and read back; null outputs give
    // kEinval.
    EXPECT_EQ(thread_set_prio(t, 256), 0u);
    int prio = 0;
    EXPECT_EQ(thread_get_prio(t, &prio), 0u);
    EXPECT_EQ(prio, 256);
    EXPECT_EQ(thread_get_prio(t, nullptr), kEinval);
    mask = 0;
    EXPECT_EQ(thread_set_affinity(t, 0x10), 0u);
    EXPECT_EQ(thread_get_affinity(t, &mask), 0u);
    EXPECT_EQ(mask, 0x10u);
    EXPECT_EQ(thread_get_affinity(t, nullptr), kEinval);
    EXPECT_EQ(thread_rename(t, nullptr), kEinval);
    // Names keep their first 31 characters, so the longer name comes back cut short.
    EXPECT_EQ(thread_rename(t, "a-name-that-is-longer-than-thirty-one-chars"), 0u);
    EXPECT_EQ(std::string(t->name), "a-name-that-is-longer-than-thir");
    // thread_equal gives 1 for the same handle and 0 against null.
    EXPECT_EQ(thread_equal(t, t), 1);
    EXPECT_EQ(thread_equal(t, nullptr), 0);
    g_release = true;
    EXPECT_EQ(thread_join(t, nullptr), 0u);

    // Destroyed handles are unknown afterwards.
    GuestThreadAttr* stale = attr;
    EXPECT_EQ(attr_destroy(&attr), 0u);
    // A copy of a destroyed handle is unknown afterwards: destroying it again or setting through
    // it gives kEinval.
    EXPECT_EQ(attr_destroy(&stale), kEinval);
    EXPECT_EQ(attr_set_policy(&stale, 1), kEinval);
    EXPECT_EQ(attr_destroy(&other), 0u);
}

// Each of the 39 symbols must resolve. Lookups compare the whole string, so a different suffix or
// a bare prefix does not match. The entry that resolves to guest_error returns the per-thread
// errno word: the same pointer as runtime_errno on this thread, a different one on another thread.
TEST(GuestThread, ResolverHoldsThe39Entries) {
    const char* nids[] = {
        "aI+OeCz8xrQ#p#J", "EotR8a3ASf4#I#J", "9BcDykPmo1I#p#J", "nsYoNRywwNg#p#J",
        "62KCwEMmzcM#p#J", "x1X76arYMxU#p#J", "8+s5BzZjxSg#p#J", "UTXzJbWhhTE#p#J",
        "Bvn74vj6oLo#p#J", "-Wreprtu0Qs#p#J", "4+h9EzwKF4I#p#J", "DzES9hQF4f4#p#J",
        "3qxgM4ezETA#p#J", "eXbUSpEaTsA#p#J", "JaRMy+QcpeU#p#J", "-fA+7ZlGDQs#p#J",
        "FXPWHNk8Of0#p#J", "El+cQ20DynU#p#J", "6UgtwV+0zb4#p#J", "onNY9Byn-W8#p#J",
        "4qGrR6eoP9Y#p#J", "3kg7rT0NQIs#p#J", "T72hz6ffq08#p#J", "1tKyG7RlMJo#p#J",
        "EI-5-jlq2dE#p#J", "W0Hpm2X0uPE#p#J", "bt3CTBKmGyI#p#J", "rcrVFJsQWRY#p#J",
        "GBUY7ywdULE#p#J", "3PtV6p3QNX4#p#J", "wtkt-teR1so#I#J", "zHchY8ft5pk#I#J",
        "E+tyo3lp5Lw#I#J", "2Q0z6rnBrTE#I#J", "euKRgm0Vn2M#I#J", "OxhIB8LB-PQ#I#J",
        "Jmi+9w9u0E4#I#J", "h9CcP3J0oVM#I#J", "FJrT5LuUBAU#I#J"};
    for (const char* nid : nids) {
        EXPECT_NE(runtime_thread_resolve(nid), nullptr) << nid;
    }
    // Exact comparison: another suffix or a bare NID is not this table's.
    EXPECT_EQ(runtime_thread_resolve("aI+OeCz8xrQ#I#J"), nullptr);
    EXPECT_EQ(runtime_thread_resolve("aI+OeCz8xrQ"), nullptr);
    EXPECT_EQ(runtime_thread_resolve(nullptr), nullptr);
    EXPECT_EQ(runtime_thread_resolve("9BcDykPmo1I#p#J"), reinterpret_cast<void*>(&guest_error));
    auto errno_fn = reinterpret_cast<int* (*)()>(runtime_thread_resolve("9BcDykPmo1I#p#J"));
    EXPECT_EQ(errno_fn(), runtime_errno());
    int* other = nullptr;
    std::thread([&] { other = errno_fn(); }).join();
    EXPECT_NE(other, runtime_errno());
}

// The threadsafe style runs the body in a fresh child, so ids start over there. The attached main
// thread must get 100 and the name "main", and the next created thread 101.
TEST(GuestThreadDeath, FirstRecordOfAProcessHasId100) {
    // A fresh process: the first record made (here the attached main thread) is 100.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            GuestThread* main_thread = runtime_thread_attach_main();
            std::fprintf(stderr, "id=%u name=%s\n", main_thread->id, main_thread->name);
            GuestThread* t = nullptr;
            thread_create(&t, nullptr, return_value_worker, nullptr, "second");
            const int id = thread_get_threadid(t);
            thread_join(t, nullptr);
            _exit(main_thread->id == 100 && id == 101 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "id=100 name=main");
}

// thread_exit on the attached main thread stops the process with code 21 instead of ending the
// thread.
TEST(GuestThreadDeath, ExitOnHostOwnedThreadStops) {
    EXPECT_EXIT(
        {
            runtime_thread_attach_main();
            thread_exit(nullptr);
        },
        testing::ExitedWithCode(21), "STOP: pthread_exit on host-owned/main thread");
}

namespace {
std::uint64_t g_affinity_seen = 0;
// Turns the thread's host affinity into a bitmask of processors 0 to 63.
void* affinity_worker(void*) {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    std::uint64_t mask = 0;
    for (int i = 0; i < 64; ++i) {
        if (CPU_ISSET(i, &set)) {
            mask |= 1ull << i;
        }
    }
    g_affinity_seen = mask;
    return nullptr;
}
} // namespace

// With VT_AFFINITY set to 1, console mask 0x3 must map only to host processors 0 and 2, and
// processor 0 must be set. The expected text only checks that the mask line was printed; the
// verdict is the exit code.
TEST(GuestThreadDeath, AffinityMapsConsoleCoresToEveryOtherHostProcessor) {
    // VT_AFFINITY is read once per process, so the case runs in a fresh child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("VT_AFFINITY", "1", 1);
            GuestThreadAttr* attr = nullptr;
            attr_init(&attr);
            attr_set_affinity(&attr, 0x3);
            GuestThread* t = nullptr;
            thread_create(&t, &attr, affinity_worker, nullptr, "pinned");
            thread_join(t, nullptr);
            // Host processors 0 and 2 (those that exist).
            const bool ok = (g_affinity_seen & ~0x5ull) == 0 && (g_affinity_seen & 1);
            std::fprintf(stderr, "mask=0x%llx\n", static_cast<unsigned long long>(g_affinity_seen));
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "mask=0x");
}
