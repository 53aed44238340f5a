// Fibers on real threads: argument checks, state tables, run/switch/return
// flows, the MXCSR rule, stack checking and the fatal stops.

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include "runtime/fiber/fiber.h"
#include "runtime/thread/thread.h"

using namespace runtime_fiber;

namespace {

// Build value passed as the last argument of fiber_initialize and fiber_initialize_impl. At this
// value the fiber gets the extra 0x100 flag and starts with a fixed MXCSR. kNew - 1 gets neither,
// as the tests below check.
constexpr std::uint32_t kNew = 0x3500000;

// Owns a zero-filled block, aligned to 64 bytes, for use as a fiber context. aligned_alloc needs
// the size to be a multiple of 64, and every size used here is one. The fiber must be done with
// the block before the destructor frees it.
struct Stack {
    explicit Stack(std::size_t size_) : size(size_) {
        memory = std::aligned_alloc(64, size);
        std::memset(memory, 0, size);
    }
    ~Stack() {
        std::free(memory);
    }
    void* memory;
    std::size_t size;
};

// Hands 0 back to the running thread at once. An entry must never fall off its end, because a
// returning entry stops the process (see ReturningEntryStopsWith22).
void noop_entry(std::uint64_t, std::uint64_t) {
    fiber_return_to_thread(0, nullptr);
}

// Records what the entry saw and hands values back to the thread.
struct Trace {
    // Argument given to fiber_initialize, which arrives as the entry's first parameter.
    std::uint64_t init_arg = 0;
    // Slot 0 takes the first fiber_run argument. Slots 1 to 3 are filled through
    // fiber_return_to_thread's out pointer, each with the argument of the later fiber_run that
    // resumes the fiber.
    std::uint64_t run_args[4] = {};
    // State of g_fiber_a read from inside its own entry; kFiberRunning is expected.
    std::uint32_t state_inside = 0;
    GuestFiber* self = nullptr;
    // Result of calling fiber_run from inside a fiber; kFiberPermission is expected.
    std::uint32_t nested_run = 0;
    // Result of switching to the fiber that is already running; kFiberState is expected.
    std::uint32_t switch_self = 0;
    // Index of the last fiber_return_to_thread reached, so the test can tell how many resumes
    // happened.
    int steps = 0;
};
Trace g_trace;
// Fibers are global so entries can name them. alignas(8) is needed because fiber_initialize
// rejects a fiber address that is not 8-byte aligned.
GuestFiber g_fiber_a alignas(8);
GuestFiber g_fiber_b alignas(8);

// Each fiber_return_to_thread suspends the fiber here, with 100 + i as the value fiber_run hands
// back. The next fiber_run resumes inside the loop and stores its argument in run_args[i]. For
// example, runs with 11, 22 and 33 yield 101, 102 and 103 and fill run_args[0] to run_args[2].
void resumable_entry(std::uint64_t init, std::uint64_t run) {
    g_trace.init_arg = init;
    g_trace.run_args[0] = run;
    g_trace.state_inside = g_fiber_a.state;
    fiber_get_self(&g_trace.self);
    g_trace.nested_run = fiber_run(&g_fiber_b, 0, nullptr);
    g_trace.switch_self = fiber_switch(&g_fiber_a, 0, nullptr);
    for (int i = 1; i < 4; ++i) {
        g_trace.steps = i;
        fiber_return_to_thread(100 + i, &g_trace.run_args[i]);
    }
    // Runs after the third keep getting 999, so the entry never falls off its end.
    for (;;) {
        fiber_return_to_thread(999, nullptr);
    }
}

} // namespace

TEST(FiberInit, ArgumentTable) {
    Stack stack(4096);
    // stack.memory is 64-byte aligned, so ctx + 8 below gives the misaligned-context case.
    auto* ctx = static_cast<std::uint8_t*>(stack.memory);
    GuestFiberOption option alignas(8);
    ASSERT_EQ(fiber_opt_param_initialize(&option), kFiberOk);
    EXPECT_EQ(option.magic, kFiberOptionMagic);
    // Zero-filled, so its magic does not match kFiberOptionMagic.
    GuestFiberOption bad_option alignas(8){};
    alignas(16) std::uint8_t raw[sizeof(GuestFiber) + 16];
    // raw is 16-byte aligned, so raw + 4 is off by 4 for the fiber, option and opt_param alignment
    // checks.
    auto* misaligned_fiber = reinterpret_cast<GuestFiber*>(raw + 4);
    GuestFiber f alignas(8);
    struct Case {
        const char* what;
        std::uint32_t got;
        std::uint32_t want;
    };
    // Each entry calls its function in the initializer, in order, reusing f and ctx; only the
    // returned codes are compared afterwards. Sizes 511 and 1 fall below the 512 minimum and give
    // kFiberRange, while 520 passes that minimum yet gives kFiberInvalid. An address without a
    // size, or a size without an address, is invalid, but no context at all is accepted.
    const Case cases[] = {
        {"size 512", fiber_initialize(&f, "f", noop_entry, 0, ctx, 512, nullptr, 0), kFiberOk},
        {"size 511", fiber_initialize(&f, "f", noop_entry, 0, ctx, 511, nullptr, 0), kFiberRange},
        {"size 1", fiber_initialize(&f, "f", noop_entry, 0, ctx, 1, nullptr, 0), kFiberRange},
        {"size 520", fiber_initialize(&f, "f", noop_entry, 0, ctx, 520, nullptr, 0), kFiberInvalid},
        {"addr no size", fiber_initialize(&f, "f", noop_entry, 0, ctx, 0, nullptr, 0),
         kFiberInvalid},
        {"size no addr", fiber_initialize(&f, "f", noop_entry, 0, nullptr, 1024, nullptr, 0),
         kFiberInvalid},
        {"no context", fiber_initialize(&f, "f", noop_entry, 0, nullptr, 0, nullptr, 0), kFiberOk},
        {"null fiber", fiber_initialize(nullptr, "f", noop_entry, 0, nullptr, 0, nullptr, 0),
         kFiberNull},
        {"null name", fiber_initialize(&f, nullptr, noop_entry, 0, nullptr, 0, nullptr, 0),
         kFiberNull},
        {"null entry", fiber_initialize(&f, "f", nullptr, 0, nullptr, 0, nullptr, 0), kFiberNull},
        {"fiber align",
         fiber_initialize(misaligned_fiber, "f", noop_entry, 0, nullptr, 0, nullptr, 0),
         kFiberMisaligned},
        {"context align", fiber_initialize(&f, "f", noop_entry, 0, ctx + 8, 512, nullptr, 0),
         kFiberMisaligned},
        {"option align",
         fiber_initialize(&f, "f", noop_entry, 0, nullptr, 0,
                          reinterpret_cast<GuestFiberOption*>(raw + 4), 0),
         kFiberMisaligned},
        {"option magic", fiber_initialize(&f, "f", noop_entry, 0, nullptr, 0, &bad_option, 0),
         kFiberInvalid},
        {"option ok", fiber_initialize(&f, "f", noop_entry, 0, nullptr, 0, &option, 0), kFiberOk},
        {"opt null", fiber_opt_param_initialize(nullptr), kFiberNull},
        {"opt align", fiber_opt_param_initialize(reinterpret_cast<GuestFiberOption*>(raw + 4)),
         kFiberMisaligned},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }

    // The 41-character name is cut to 31 characters, and at build kNew the passed flags 0x1 come
    // back as 0x101.
    ASSERT_EQ(fiber_initialize_impl(&f, "a-very-long-fiber-name-over-31-characters", noop_entry, 42,
                                    ctx, 1024, nullptr, 0x1, kNew),
              kFiberOk);
    EXPECT_EQ(f.magic, kFiberMagic);
    EXPECT_EQ(f.end_magic, kFiberEndMagic);
    EXPECT_EQ(f.state, kFiberIdle);
    EXPECT_EQ(f.flags, 0x101u);
    EXPECT_EQ(std::strlen(f.name), 31u);
    EXPECT_EQ(f.argument_on_initialize, 42u);
    EXPECT_EQ(f.stack_low, reinterpret_cast<std::uint64_t>(ctx));
    EXPECT_EQ(f.stack_high, reinterpret_cast<std::uint64_t>(ctx) + 1024);
    EXPECT_EQ(f.suspended, 0u);
    // Initialization writes kFiberGuard into the lowest 8 bytes of the context, the word the stack
    // checks read later.
    std::uint64_t guard;
    std::memcpy(&guard, ctx, 8);
    EXPECT_EQ(guard, kFiberGuard);
    // With build kNew - 1 and flags 0, the 0x100 bit is not added.
    ASSERT_EQ(fiber_initialize(&f, "old", noop_entry, 0, nullptr, 0, nullptr, kNew - 1), kFiberOk);
    EXPECT_EQ(f.flags, 0u);
}

TEST(FiberState, FinalizeRenameAndChecksOutsideTheFiberWorld) {
    GuestFiber f alignas(8);
    ASSERT_EQ(fiber_initialize(&f, "f", noop_entry, 0, nullptr, 0, nullptr, 0), kFiberOk);
    EXPECT_EQ(fiber_rename(&f, "renamed"), kFiberOk);
    EXPECT_STREQ(f.name, "renamed");
    EXPECT_EQ(fiber_rename(&f, nullptr), kFiberNull);
    GuestFiber* self = nullptr;
    // Outside any fiber, calls that need a current fiber return kFiberPermission. A null out
    // pointer is reported as kFiberNull even there, so the null check comes before the permission
    // check.
    EXPECT_EQ(fiber_get_self(&self), kFiberPermission);
    EXPECT_EQ(fiber_get_self(nullptr), kFiberNull);
    EXPECT_EQ(fiber_switch(&f, 0, nullptr), kFiberPermission);
    EXPECT_EQ(fiber_return_to_thread(0, nullptr), kFiberPermission);
    std::uint64_t fp = 0;
    EXPECT_EQ(fiber_get_thread_frame_pointer_address(&fp), kFiberPermission);
    EXPECT_EQ(fiber_run(nullptr, 0, nullptr), kFiberNull);

    // Finalize moves the fiber to kFiberFinalized, after which a second finalize or a run gives
    // kFiberState.
    EXPECT_EQ(fiber_finalize(&f), kFiberOk);
    EXPECT_EQ(f.state, kFiberFinalized);
    EXPECT_EQ(fiber_finalize(&f), kFiberState);
    EXPECT_EQ(fiber_run(&f, 0, nullptr), kFiberState);
    EXPECT_EQ(fiber_finalize(nullptr), kFiberNull);
    // Clearing end_magic makes the fiber unrecognised. Finalize, rename and run then answer
    // kFiberInvalid rather than kFiberState, so the magic check comes before the state check.
    f.end_magic = 0;
    EXPECT_EQ(fiber_finalize(&f), kFiberInvalid);
    EXPECT_EQ(fiber_rename(&f, "x"), kFiberInvalid);
    EXPECT_EQ(fiber_run(&f, 0, nullptr), kFiberInvalid);
}

TEST(FiberRun, SuspendedFiberContinuesWithNewArgumentOnRun) {
    Stack a(256 * 1024);
    Stack b(64 * 1024);
    // Reset the shared trace so values left by another test cannot satisfy these checks.
    g_trace = {};
    ASSERT_EQ(fiber_initialize(&g_fiber_a, "A", resumable_entry, 7, a.memory, a.size, nullptr, 0),
              kFiberOk);
    ASSERT_EQ(fiber_initialize(&g_fiber_b, "B", noop_entry, 0, b.memory, b.size, nullptr, 0),
              kFiberOk);
    std::uint64_t back = 0;
    // The first run starts resumable_entry with init 7 and run 11. It stops at the first
    // fiber_return_to_thread, leaving A idle but suspended.
    ASSERT_EQ(fiber_run(&g_fiber_a, 11, &back), kFiberOk);
    EXPECT_EQ(back, 101u);
    EXPECT_EQ(g_trace.init_arg, 7u);
    EXPECT_EQ(g_trace.run_args[0], 11u);
    EXPECT_EQ(g_trace.state_inside, kFiberRunning);
    EXPECT_EQ(g_trace.self, &g_fiber_a);
    EXPECT_EQ(g_trace.nested_run, kFiberPermission);
    EXPECT_EQ(g_trace.switch_self, kFiberState);
    EXPECT_EQ(g_fiber_a.state, kFiberIdle);
    // A nonzero suspended marks a fiber that resumes where it stopped instead of restarting its
    // entry.
    EXPECT_NE(g_fiber_a.suspended, 0u);

    // The second run resumes inside the loop: 22 lands in run_args[1] and 102 comes back.
    ASSERT_EQ(fiber_run(&g_fiber_a, 22, &back), kFiberOk);
    EXPECT_EQ(back, 102u);
    EXPECT_EQ(g_trace.run_args[1], 22u);
    EXPECT_EQ(g_trace.steps, 2);

    // Resumed on another thread: the fiber reads that thread's context.
    std::thread([&] {
        std::uint64_t other = 0;
        // A suspended fiber can be resumed by a thread other than the one that first ran it. Here
        // 33 goes to run_args[2] and 103 comes back.
        EXPECT_EQ(fiber_run(&g_fiber_a, 33, &other), kFiberOk);
        EXPECT_EQ(other, 103u);
    }).join();
    EXPECT_EQ(g_trace.run_args[2], 33u);
    EXPECT_EQ(g_fiber_a.state, kFiberIdle);
    // An idle fiber can be finalized even while it is suspended.
    EXPECT_EQ(fiber_finalize(&g_fiber_a), kFiberOk);
}

namespace {

GuestFiber g_ping alignas(8);
GuestFiber g_pong alignas(8);
// Records the values each side receives, in the order the switches deliver them.
std::vector<int> g_order;
std::uint32_t g_ping_state_seen_by_pong = 0;
std::uint64_t g_pong_got = 0;

// ping and pong pass 1 to 4 back and forth with fiber_switch, whose argument appears in the other
// fiber's got. A run with 0 gives the order 0, 11, 2, 13, 4. Then ping returns 77 to the thread
// while pong stays suspended in its second switch.
void ping_entry(std::uint64_t, std::uint64_t run) {
    g_order.push_back(static_cast<int>(run));
    std::uint64_t got = 0;
    fiber_switch(&g_pong, 1, &got);
    g_order.push_back(static_cast<int>(got));
    fiber_switch(&g_pong, 3, &got);
    g_order.push_back(static_cast<int>(got));
    fiber_return_to_thread(77, nullptr);
}

// Starts from ping's first switch with run 1. It reads ping's state to show that the fiber being
// switched away from is already idle.
void pong_entry(std::uint64_t, std::uint64_t run) {
    g_pong_got = run;
    g_ping_state_seen_by_pong = g_ping.state;
    g_order.push_back(10 + static_cast<int>(run));
    std::uint64_t got = 0;
    fiber_switch(&g_ping, 2, &got);
    g_order.push_back(10 + static_cast<int>(got));
    fiber_switch(&g_ping, 4, &got);
    fiber_return_to_thread(0, nullptr);
}

// A fiber without a stack of its own runs on the thread's stack and starts afresh.
int g_fresh_starts = 0;
// Returns init + run without ever being resumed, so each run has to enter it anew.
void stackless_entry(std::uint64_t init, std::uint64_t run) {
    ++g_fresh_starts;
    fiber_return_to_thread(init + run, nullptr);
}

std::uint32_t g_mxcsr_seen = 0;
// Records MXCSR as the fiber starts, then raises the divide-by-zero flag to see whether that flag
// reaches the thread.
void mxcsr_entry(std::uint64_t, std::uint64_t) {
    g_mxcsr_seen = _mm_getcsr();
    // Raise the divide-by-zero flag inside the fiber.
    volatile float zero = 0.0f;
    volatile float one = 1.0f;
    // volatile keeps the division at run time, so the flag is really raised.
    volatile float r = one / zero;
    (void)r;
    fiber_return_to_thread(0, nullptr);
}

} // namespace

TEST(FiberSwitch, PingPongMarksThePreviousFiberIdle) {
    Stack a(64 * 1024), b(64 * 1024);
    g_order.clear();
    ASSERT_EQ(fiber_initialize(&g_ping, "ping", ping_entry, 0, a.memory, a.size, nullptr, 0),
              kFiberOk);
    ASSERT_EQ(fiber_initialize(&g_pong, "pong", pong_entry, 0, b.memory, b.size, nullptr, 0),
              kFiberOk);
    std::uint64_t back = 0;
    // Only ping is run. pong is entered through ping's first fiber_switch, not through fiber_run.
    ASSERT_EQ(fiber_run(&g_ping, 0, &back), kFiberOk);
    EXPECT_EQ(back, 77u);
    EXPECT_EQ(g_order, (std::vector<int>{0, 11, 2, 13, 4}));
    EXPECT_EQ(g_ping_state_seen_by_pong, kFiberIdle);
    EXPECT_EQ(g_ping.state, kFiberIdle);
    EXPECT_EQ(g_pong.state, kFiberIdle);
    // The counters are process-wide and other tests add to them, so only lower bounds are checked:
    // at least four switches and one run from this test.
    const RuntimeFiberCounters c = runtime_fiber_counters();
    EXPECT_GE(c.switches, 4u);
    EXPECT_GE(c.runs, 1u);
}

TEST(FiberRun, StacklessFiberStartsAfreshEachRun) {
    GuestFiber f alignas(8);
    ASSERT_EQ(fiber_initialize(&f, "stackless", stackless_entry, 5, nullptr, 0, nullptr, 0),
              kFiberOk);
    g_fresh_starts = 0;
    std::uint64_t back = 0;
    // The runs give 5 + 1 = 6 and then 5 + 2 = 7. g_fresh_starts reaches 2 because the entry
    // starts over each time.
    ASSERT_EQ(fiber_run(&f, 1, &back), kFiberOk);
    EXPECT_EQ(back, 6u);
    ASSERT_EQ(fiber_run(&f, 2, &back), kFiberOk);
    EXPECT_EQ(back, 7u);
    EXPECT_EQ(g_fresh_starts, 2);

    // A context can be given at run time, once.
    Stack s(64 * 1024);
    // A size of 100 is below 512 and gives kFiberRange. A size of 1000 passes that minimum but
    // still gives kFiberInvalid. An address 8 past a 64-byte boundary gives kFiberMisaligned.
    EXPECT_EQ(fiber_run_impl(&f, s.memory, 100, 0, nullptr), kFiberRange);
    EXPECT_EQ(fiber_run_impl(&f, s.memory, 1000, 0, nullptr), kFiberInvalid);
    EXPECT_EQ(fiber_run_impl(&f, static_cast<std::uint8_t*>(s.memory) + 8, 1024, 0, nullptr),
              kFiberMisaligned);
    // The valid context is accepted: the run returns 5 + 3 = 8 and context_size records the size.
    // Offering a context again afterwards gives kFiberInvalid.
    ASSERT_EQ(fiber_run_impl(&f, s.memory, s.size, 3, &back), kFiberOk);
    EXPECT_EQ(back, 8u);
    EXPECT_EQ(f.context_size, s.size);
    EXPECT_EQ(fiber_run_impl(&f, s.memory, s.size, 3, &back), kFiberInvalid);
}

TEST(FiberRun, NewAbiFiberStartsWithDefaultMxcsrAndThreadKeepsItsOwn) {
    Stack s(64 * 1024);
    // The test saves the thread's MXCSR and restores it after each run, so later tests see the
    // usual value.
    const std::uint32_t saved = _mm_getcsr();
    const std::uint32_t thread_csr = 0x3F80; // round toward zero, all masked
    GuestFiber f alignas(8);
    // kNew fibers start with MXCSR exactly 0x9FC0, whatever the thread uses. kNew - 1 fibers
    // inherit the thread's control bits.
    for (std::uint32_t build : {kNew, kNew - 1}) {
        _mm_setcsr(thread_csr);
        ASSERT_EQ(fiber_initialize(&f, "fp", mxcsr_entry, 0, nullptr, 0, nullptr, build), kFiberOk);
        ASSERT_EQ(fiber_run(&f, 0, nullptr), kFiberOk);
        const std::uint32_t after = _mm_getcsr();
        _mm_setcsr(saved);
        if (build == kNew) {
            EXPECT_EQ(g_mxcsr_seen, 0x9FC0u);
        } else {
            // Masking with ~0x3F drops the six exception flag bits, leaving the rounding and mask
            // bits to compare.
            EXPECT_EQ(g_mxcsr_seen & ~0x3Fu, thread_csr);
        }
        // The thread's control bits come back; the fiber's exception flag stays.
        EXPECT_EQ(after & ~0x3Fu, thread_csr);
        // 0x4 is the divide-by-zero flag raised inside mxcsr_entry; it survives the return to the
        // thread.
        EXPECT_NE(after & 0x4u, 0u);
    }
}

namespace {
GuestFiber g_deep alignas(8);
// Filled by fiber_get_thread_frame_pointer_address from inside the fiber, where that call is
// permitted.
std::uint64_t g_frame_pointer = 0;
std::uint32_t g_frame_pointer_result = 0;
// Not instrumented: AddressSanitizer may move the buffer off the stack. The empty asm takes
// the buffer's address, so the compiler keeps all of it (it may otherwise shrink it to the one
// byte written).
__attribute__((noinline, no_sanitize_address)) void use_stack(int depth) {
    // Each of the depth + 1 calls holds a 1 KiB buffer, so use_stack(16) puts about 17 KiB of
    // frames on the fiber's stack.
    volatile char buffer[1024];
    buffer[0] = static_cast<char>(depth);
    asm volatile("" : : "r"(buffer) : "memory");
    if (depth > 0) {
        use_stack(depth - 1);
    }
    (void)buffer[0];
}
// The first run returns right after reading the frame pointer. The second run resumes after that
// return and goes much deeper, so the measured margin must shrink between the two.
void deep_entry(std::uint64_t, std::uint64_t) {
    g_frame_pointer_result = fiber_get_thread_frame_pointer_address(&g_frame_pointer);
    fiber_return_to_thread(0, nullptr);
    // About 17 KiB, well past the depth of the first run (which under AddressSanitizer
    // includes its fiber-switch calls, some KiB).
    use_stack(16);
    fiber_return_to_thread(0, nullptr);
}
} // namespace

TEST(FiberStackCheck, MarginShrinksAsTheFiberUsesItsStack) {
    // Only 0 is accepted as the argument, and starting the check a second time gives kFiberState.
    EXPECT_EQ(fiber_start_context_size_check(1), kFiberInvalid);
    ASSERT_EQ(fiber_start_context_size_check(0), kFiberOk);
    EXPECT_EQ(fiber_start_context_size_check(0), kFiberState);
    Stack s(64 * 1024);
    ASSERT_EQ(fiber_initialize(&g_deep, "deep", deep_entry, 0, s.memory, s.size, nullptr, 0),
              kFiberOk);
    // A fiber initialized while checking is on carries flag 0x10.
    EXPECT_EQ(g_deep.flags & 0x10u, 0x10u);
    GuestFiberInfo info{};
    // The caller must set info.size; 128 is accepted and 64 is rejected further down.
    info.size = 128;
    ASSERT_EQ(fiber_get_info(&g_deep, &info), kFiberOk);
    // Before any run, the whole context except the 8-byte guard counts as unused.
    EXPECT_EQ(info.unused_stack, s.size - 8);
    EXPECT_EQ(info.context_size, s.size);
    EXPECT_STREQ(info.name, "deep");
    ASSERT_EQ(fiber_run(&g_deep, 0, nullptr), kFiberOk);
    EXPECT_EQ(g_frame_pointer_result, kFiberOk);
    ASSERT_EQ(fiber_get_info(&g_deep, &info), kFiberOk);
    const std::uint64_t first = info.unused_stack;
    EXPECT_LT(first, s.size - 8);
    ASSERT_EQ(fiber_run(&g_deep, 0, nullptr), kFiberOk);
    ASSERT_EQ(fiber_get_info(&g_deep, &info), kFiberOk);
    // The second run used more than 8 KiB beyond the deepest point of the first run.
    EXPECT_LT(info.unused_stack + 8 * 1024, first);
    // A broken guard reads as no margin.
    std::memset(s.memory, 0, 8);
    ASSERT_EQ(fiber_get_info(&g_deep, &info), kFiberOk);
    // Overwriting the guard makes the margin read as 0 instead of a measured value.
    EXPECT_EQ(info.unused_stack, 0u);
    info.size = 64;
    EXPECT_EQ(fiber_get_info(&g_deep, &info), kFiberInvalid);
    EXPECT_EQ(fiber_get_info(&g_deep, nullptr), kFiberNull);
    ASSERT_EQ(fiber_stop_context_size_check(), kFiberOk);
    EXPECT_EQ(fiber_stop_context_size_check(), kFiberState);

    // Without stack checking the margin is not measured.
    GuestFiber plain alignas(8);
    ASSERT_EQ(fiber_initialize(&plain, "plain", noop_entry, 0, s.memory, s.size, nullptr, 0),
              kFiberOk);
    info.size = 128;
    ASSERT_EQ(fiber_get_info(&plain, &info), kFiberOk);
    // A fiber initialized after checking stopped reports all ones, meaning the margin was not
    // measured.
    EXPECT_EQ(info.unused_stack, ~std::uint64_t{0});
}

namespace {
GuestFiber g_overflow alignas(8);
// Writes over the guard word at the lowest address of its context, as running off the stack would.
// It then returns to the thread, where the broken guard leads to the stop.
void overflow_entry(std::uint64_t, std::uint64_t) {
    // What running off the bottom of the stack does to the guard word.
    *reinterpret_cast<volatile std::uint64_t*>(g_overflow.context_address) = 0x1234;
    fiber_return_to_thread(0, nullptr);
}
// Returns from its entry, which the runtime treats as fatal.
void returning_entry(std::uint64_t, std::uint64_t) {}
} // namespace

TEST(FiberDeath, GuardOverflowStopsWith22) {
    // EXPECT_EXIT runs the block in a child process. It expects exit code 22 and a message naming
    // the fiber and its 16384-byte (0x4000) size.
    EXPECT_EXIT(
        {
            // Room for what the sanitizers' fiber-switch calls need on the fiber's stack.
            Stack s(16384);
            fiber_initialize(&g_overflow, "ovf", overflow_entry, 0, s.memory, s.size, nullptr, 0);
            fiber_run(&g_overflow, 0, nullptr);
        },
        testing::ExitedWithCode(22), "STOP: fiber 'ovf' overflowed its 0x4000-byte stack");
}

TEST(FiberDeath, ReturningEntryStopsWith22) {
    EXPECT_EXIT(
        {
            Stack s(64 * 1024);
            GuestFiber f alignas(8);
            fiber_initialize(&f, "quitter", returning_entry, 0, s.memory, s.size, nullptr, 0);
            fiber_run(&f, 0, nullptr);
        },
        testing::ExitedWithCode(22), "STOP: entry function of fiber 'quitter' returned");
}

TEST(FiberResolver, MatchesOnTheNidPart) {
    const char* nids[] = {"hVYD7Ou2pCQ", "7+OJIpko9RY", "asjUJJ+aa8s", "JeNX5F-NzQU",
                          "a0LLrZWac0M", "PFT2S-tJ7Uk", "p+zLIOg27zU", "B0ZX2hx9DMw",
                          "avfGJ94g36Q", "ZqhZFuzKT6U", "uq2Y5BFz0PE", "Lcqty+QNWFc",
                          "Kj4nXMpnM8Y", "JzyT91ucGDc", "0dy4JtMUcMQ"};
    for (const char* nid : nids) {
        // Every listed name resolves, and text from '#' on is ignored, so the suffixed name finds
        // the same function.
        EXPECT_NE(runtime_fiber_resolve(nid), nullptr) << nid;
        const std::string suffixed = std::string(nid) + "#p#J";
        EXPECT_EQ(runtime_fiber_resolve(suffixed.c_str()), runtime_fiber_resolve(nid)) << nid;
    }
    // The part before '#' alone picks the function; this one resolves to fiber_run.
    EXPECT_EQ(runtime_fiber_resolve("a0LLrZWac0M#libSceFiber"),
              reinterpret_cast<void*>(&fiber_run));
    // The whole part before '#' must match, so a shortened or lengthened name gives null.
    EXPECT_EQ(runtime_fiber_resolve("a0LLrZWac0"), nullptr);
    EXPECT_EQ(runtime_fiber_resolve("a0LLrZWac0MX#p#J"), nullptr);
    EXPECT_EQ(runtime_fiber_resolve(nullptr), nullptr);
}

namespace {
std::uint64_t g_tp_in_fiber = 0;
std::uint64_t g_tls_word_in_fiber = 0;
// Reads the 8 bytes at offset 0 of the gs segment, which these tests use as the thread pointer.
std::uint64_t read_thread_pointer() {
    std::uint64_t tp;
    __asm__ volatile("movq %%gs:0, %%rax" : "=a"(tp));
    return tp;
}
// Reads the thread pointer and the word 16 bytes below it while inside the fiber, to compare them
// with what the host thread set.
void tls_fiber_entry(std::uint64_t, std::uint64_t) {
    g_tp_in_fiber = read_thread_pointer();
    g_tls_word_in_fiber = *reinterpret_cast<std::uint64_t*>(g_tp_in_fiber - 16);
    fiber_return_to_thread(0, nullptr);
}
// Runs on a spawned guest thread. It stores the argument 16 bytes below its thread pointer, runs a
// kNew fiber on this thread, and returns the thread pointer, or null if the run failed.
void* guest_thread_with_fiber(void* argument) {
    const std::uint64_t tp = read_thread_pointer();
    *reinterpret_cast<std::uint64_t*>(tp - 16) = reinterpret_cast<std::uint64_t>(argument);
    Stack s(64 * 1024);
    GuestFiber f alignas(8);
    fiber_initialize(&f, "tls", tls_fiber_entry, 0, s.memory, s.size, nullptr, kNew);
    if (fiber_run(&f, 0, nullptr) != kFiberOk) {
        return nullptr;
    }
    return reinterpret_cast<void*>(tp);
}
} // namespace

TEST(FiberOnGuestThread, FiberSeesItsThreadsBlock) {
    static const std::uint8_t image[8] = {};
    runtime_set_main_tls(image, 0, 32, 16);
    GuestThread* t = nullptr;
    int marker = 0;
    ASSERT_EQ(runtime_thread_spawn(&t, guest_thread_with_fiber, &marker, 0, "fiber-host"), 0);
    void* tp = nullptr;
    ASSERT_EQ(runtime_thread_join_spawned(t, &tp), 0);
    EXPECT_NE(tp, nullptr);
    // The fiber must see the same thread pointer as its host thread, and the marker address stored
    // below that pointer.
    EXPECT_EQ(g_tp_in_fiber, reinterpret_cast<std::uint64_t>(tp));
    EXPECT_EQ(g_tls_word_in_fiber, reinterpret_cast<std::uint64_t>(&marker));
}
