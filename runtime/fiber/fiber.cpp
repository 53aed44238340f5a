// The fiber library: initialization, run, switch, return to the thread, the
// stack guard and the information calls.

#include "runtime/fiber/fiber.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <unistd.h>

#include "runtime/common/resolver_table.h"
#include "runtime/common/sanitizers.h"

#ifdef KV8_SANITIZE_ADDRESS
#include <sanitizer/common_interface_defs.h>
#endif

// Set during static initialisation from the CPU's AVX support.
extern "C" unsigned char vt_fiber_use_avx;

namespace {

// Where the thread continues when a fiber hands control back, and the fiber
// world's bookkeeping; lives in the frame of the run call.
struct ThreadFiberContext {
    // Filled by setjmp in fiber_run_impl; fiber_return_to_thread and vt_fiber_force_quit jump back
    // here. Its saved rsp is also the start stack for fibers without a context, and its rbp is
    // what the frame-pointer query returns.
    FiberJumpBuffer jump;
    GuestFiber* current;
    // The fiber just switched away from. It stays Running until the next fiber is under way, and
    // is then set Idle, either in resumed or through the start record.
    GuestFiber* previous;
    std::uint64_t argument_on_run;
    std::uint64_t argument_on_return;
    // Nonzero when the fiber's entry returned through vt_fiber_force_quit; fiber_run_impl then
    // stops the process.
    std::uint64_t quit_code;
    // The thread's own stack and what AddressSanitizer keeps of it while fibers run.
    const void* thread_stack = nullptr;
    std::size_t thread_stack_size = 0;
    void* thread_fake_stack = nullptr;
};

// AddressSanitizer must hear of every move of a thread from one stack to another, or
// it takes the new stack for an overflow of the old one. A move starts where a context
// leaves its stack (keeping what the sanitizer holds for it in `save`, or dropping it
// with a null save when the context is left for good) and finishes on the new stack.
// Moves between a thread and a fiber without a stack of its own (which runs on the
// thread's stack) are no moves and are not told.
#ifdef KV8_SANITIZE_ADDRESS
thread_local bool t_switch_started = false;

// The flag pairs each start with one finish, so arrive_on_stack after a move that was never
// announced does nothing.
void leave_stack(void** save, const void* bottom, std::size_t size) {
    t_switch_started = true;
    __sanitizer_start_switch_fiber(save, bottom, size);
}

void arrive_on_stack(void* save) {
    if (t_switch_started) {
        t_switch_started = false;
        __sanitizer_finish_switch_fiber(save, nullptr, nullptr);
    }
}

// The fields stay null when the thread's attributes cannot be read.
void note_thread_stack(ThreadFiberContext* ctx) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* bottom = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attr, &bottom, &size);
        pthread_attr_destroy(&attr);
        ctx->thread_stack = bottom;
        ctx->thread_stack_size = size;
    }
}
#else
inline void leave_stack(void**, const void*, std::size_t) {}
inline void arrive_on_stack(void*) {}
inline void note_thread_stack(ThreadFiberContext*) {}
#endif

// The stack a fiber runs on: its own, or (without one) the thread's.
void fiber_stack(const GuestFiber* f, const ThreadFiberContext* ctx, const void** bottom,
                 std::size_t* size) {
    if (f->context_address) {
        *bottom = reinterpret_cast<const void*>(f->context_address);
        *size = f->context_size;
    } else {
        *bottom = ctx->thread_stack;
        *size = ctx->thread_stack_size;
    }
}

// Non-null only while fiber_run_impl is active on this thread; every other call finds the fiber
// world through it.
thread_local ThreadFiberContext* thread_fiber_slot = nullptr;

// 1 while context size checks are on. It is read at initialisation, so it affects only fibers
// initialised afterwards.
std::atomic<std::uint32_t> g_context_size_check{0};
std::atomic<std::size_t> g_fibers_initialized{0};
std::atomic<std::size_t> g_runs{0};
std::atomic<std::size_t> g_switches{0};

constexpr std::uint16_t kDefaultFpuControl = 0x37F;
constexpr std::uint32_t kDefaultMxcsr = 0x9FC0;
// Bits of GuestFiber::flags: one fills the stack for usage measurement, and the other selects the
// entry convention passed to vt_fiber_switch_entry.
constexpr std::uint32_t kFlagStackCheck = 0x10;
constexpr std::uint32_t kFlagNewAbi = 0x100;

// Runs during static initialisation, so the AVX flag is set before any fiber starts.
[[maybe_unused]] const bool g_avx_probed = [] {
    vt_fiber_use_avx = __builtin_cpu_supports("avx") ? 1 : 0;
    return true;
}();

// A fiber may resume on another thread than the one it suspended on: read the
// thread's slot through a call so no address is cached across a switch.
__attribute__((noinline)) ThreadFiberContext* current_context() {
    return thread_fiber_slot;
}

__attribute__((noinline)) void set_current_context(ThreadFiberContext* context) {
    thread_fiber_slot = context;
}

// Stops the process with code 22 after the message. It may run on a fiber whose stack has just
// overflowed, so the message is put together by hand in a static buffer and written with one
// system call: printf's own buffers on that stack would run past it into other memory.
[[noreturn]] void stop22(const char* format, const char* name, unsigned long long size = 0) {
    // Static, so nothing is placed on a possibly overflowed stack; output past 512 bytes is cut
    // off.
    static char message[512];
    std::size_t n = 0;
    const auto put = [&](char c) {
        if (n < sizeof(message)) {
            message[n++] = c;
        }
    };
    // Only %s and %llx are expanded, and a null name prints nothing. Every other character,
    // including a lone %, is copied as is.
    for (const char* p = format; *p != '\0'; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            for (const char* q = name; q != nullptr && *q != '\0'; ++q) {
                put(*q);
            }
            ++p;
        } else if (p[0] == '%' && p[1] == 'l' && p[2] == 'l' && p[3] == 'x') {
            char digits[16];
            int count = 0;
            unsigned long long v = size;
            // A do-while, so a size of 0 still prints "0"; 0x4000 prints "4000" after the format's
            // own "0x".
            do {
                digits[count++] = "0123456789abcdef"[v & 15];
                v >>= 4;
            } while (v != 0);
            while (count > 0) {
                put(digits[--count]);
            }
            p += 3;
        } else {
            put(*p);
        }
    }
    // Buffered stdout is flushed first, so earlier output comes before the message.
    std::fflush(stdout);
    std::size_t written = 0;
    while (written < n) {
        const ssize_t r = write(STDERR_FILENO, message + written, n - written);
        if (r <= 0) {
            break;
        }
        written += static_cast<std::size_t>(r);
    }
    // _exit ends the process without atexit handlers or stdio flushing.
    _exit(22);
}

// The alignment must be a power of two. A null pointer passes every check, which lets an absent
// context or option through.
bool aligned(const void* p, std::uintptr_t alignment) {
    return (reinterpret_cast<std::uintptr_t>(p) & (alignment - 1)) == 0;
}

bool magic_ok(const GuestFiber* f) {
    return f->magic == kFiberMagic && f->end_magic == kFiberEndMagic;
}

void copy_name(char (&out)[32], const char* name) {
    std::strncpy(out, name, 31);
    out[31] = '\0';
}

// The lowest word holds the guard. Stacks grow down from stack_high, so the guard is overwritten
// once the stack is exhausted. With stack checking on, every other word is filled so
// fiber_get_info can measure the untouched part.
void assign_context(GuestFiber* f, void* context, std::uint64_t size) {
    auto low = reinterpret_cast<std::uint64_t>(context);
    f->context_address = low;
    f->context_size = size;
    f->stack_low = low;
    f->stack_high = low + size;
    auto* words = static_cast<std::uint64_t*>(context);
    words[0] = kFiberGuard;
    if (f->flags & kFlagStackCheck) {
        for (std::uint64_t i = 1; i < size / 8; ++i) {
            words[i] = kFiberFill;
        }
    }
}

// Checks of an optional context passed to run or switch.
std::uint32_t check_context(GuestFiber* f, void* context, std::uint64_t size) {
    // No context is fine, and sizes 1 to 511 are a range error. Otherwise a null context, a zero
    // size, a size not a multiple of 16, or a fiber that already has a context is invalid, so a
    // fiber gets a context at most once.
    if (!context && size == 0) {
        return kFiberOk;
    }
    if (size >= 1 && size <= 511) {
        return kFiberRange;
    }
    if (size == 0 || !context || size % 16 != 0 || f->context_address != 0) {
        return kFiberInvalid;
    }
    assign_context(f, context, size);
    return kFiberOk;
}

// A compare-exchange on the state word, so only one caller can move a fiber out of a given state.
bool claim(GuestFiber* f, std::uint32_t from, std::uint32_t to) {
    std::atomic_ref<std::uint32_t> state(f->state);
    return state.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void set_state(GuestFiber* f, std::uint32_t value) {
    std::atomic_ref<std::uint32_t>(f->state).store(value, std::memory_order_release);
}

// Called just before a fiber with its own stack is left; a changed guard word stops the process.
void check_guard(const GuestFiber* f) {
    if (f->context_address &&
        *reinterpret_cast<const std::uint64_t*>(f->context_address) != kFiberGuard) {
        stop22("STOP: fiber '%s' overflowed its 0x%llx-byte stack\n", f->name,
               static_cast<unsigned long long>(f->context_size));
    }
}

// Starts or resumes f with the argument; never returns. The caller's stack is left
// keeping its sanitizer state in `save` (null: left for good); `from_own_stack` says
// whether the caller runs on a stack other than the thread's.
[[noreturn]] void start_or_resume(GuestFiber* f, std::uint64_t argument, ThreadFiberContext* ctx,
                                  void** save, bool from_own_stack) {
    // The sanitizer is told only when the stack really changes: the caller runs on its own stack,
    // or the target has one.
    if (from_own_stack || f->context_address) {
        const void* bottom = nullptr;
        std::size_t size = 0;
        fiber_stack(f, ctx, &bottom, &size);
        leave_stack(save, bottom, size);
    }
    // Resuming needs both a context and a saved jump buffer. A fiber without its own stack never
    // sets suspended, so it always starts again from its entry.
    if (f->context_address && f->suspended) {
        ctx->argument_on_run = argument;
        vt_fiber_longjmp(reinterpret_cast<FiberJumpBuffer*>(f->suspended));
    }
    FiberStartRecord record{};
    record.entry = f->entry;
    record.argument_on_initialize = f->argument_on_initialize;
    record.argument_on_run = argument;
    // Without its own stack, the fiber starts on the thread stack below the run call's saved rsp,
    // rounded down to 16: 0x7ffc1238 becomes 0x7ffc1230.
    record.stack_top = f->context_address ? f->context_address + f->context_size
                                          : (ctx->jump.rsp & ~std::uint64_t{15});
    // The previous fiber's state word is handed to the entry code along with the start values; it
    // is null when no fiber preceded this one.
    record.state = ctx->previous ? &ctx->previous->state : nullptr;
    record.fpu_control = kDefaultFpuControl;
    record.mxcsr = kDefaultMxcsr;
    // The previous fiber becomes idle as this one starts.
    ctx->previous = nullptr;
    vt_fiber_switch_entry(&record, (f->flags & kFlagNewAbi) ? 1 : 0);
}

// Runs after a suspended fiber was resumed by run or switch, on its own stack again.
std::uint32_t resumed(void* save, std::uint64_t* argument_on_run_out) {
    // Finishes the sanitizer move, then marks Idle the fiber that switched here, now that its
    // stack is no longer in use.
    arrive_on_stack(save);
    ThreadFiberContext* ctx = current_context();
    if (ctx->previous) {
        set_state(ctx->previous, kFiberIdle);
        ctx->previous = nullptr;
    }
    if (argument_on_run_out) {
        *argument_on_run_out = ctx->argument_on_run;
    }
    return kFiberOk;
}

} // namespace

// A new fiber's first step on its stack (called by vt_fiber_switch_entry).
extern "C" void vt_fiber_arrived() {
    // A null save, because a new fiber has no earlier state on this stack to restore.
    arrive_on_stack(nullptr);
}

// Jumps to the run call's buffer; fiber_run_impl treats a nonzero code as the entry having
// returned and stops the process.
extern "C" void vt_fiber_force_quit(std::uint64_t code) {
    ThreadFiberContext* ctx = current_context();
    ctx->quit_code = code;
    // The returned fiber's stack is left for good.
    if (ctx->current && ctx->current->context_address) {
        leave_stack(nullptr, ctx->thread_stack, ctx->thread_stack_size);
    }
    vt_fiber_longjmp(&ctx->jump);
}

RuntimeFiberCounters runtime_fiber_counters() {
    return {g_fibers_initialized.load(), g_runs.load(), g_switches.load()};
}

void runtime_fiber_report() {
    RuntimeFiberCounters c = runtime_fiber_counters();
    std::printf("Runtime: fibers initialized=%zu, runs=%zu, switches=%zu\n", c.initialized, c.runs,
                c.switches);
}

namespace runtime_fiber {

// Checks run in the order null, alignment, range, consistency, and only the first failure is
// returned. A 256-byte context is a range error; 520 bytes is invalid because it is not a multiple
// of 16.
std::uint32_t fiber_initialize_impl(GuestFiber* fiber, const char* name, GuestFiberEntry entry,
                                    std::uint64_t argument, void* context,
                                    std::uint64_t context_size, const GuestFiberOption* option,
                                    std::uint32_t flags, std::uint32_t build_version) {
    if (!fiber || !name || !entry) {
        return kFiberNull;
    }
    if (!aligned(fiber, 8) || (option && !aligned(option, 8)) || !aligned(context, 16)) {
        return kFiberMisaligned;
    }
    if (context_size >= 1 && context_size <= 511) {
        return kFiberRange;
    }
    if (context_size % 16 != 0 || (context && context_size == 0) ||
        (!context && context_size != 0) || (option && option->magic != kFiberOptionMagic)) {
        return kFiberInvalid;
    }
    // Builds at or above this value get the new entry convention.
    if (build_version >= 0x3500000) {
        flags |= kFlagNewAbi;
    }
    // The stack check is fixed at initialisation; starting or stopping checks later does not
    // change existing fibers.
    if (g_context_size_check.load(std::memory_order_relaxed)) {
        flags |= kFlagStackCheck;
    }
    // Zeroing the whole structure clears the suspended, state and context fields before the fields
    // below are set.
    std::memset(fiber, 0, sizeof(GuestFiber));
    copy_name(fiber->name, name);
    fiber->entry = reinterpret_cast<std::uint64_t>(entry);
    fiber->argument_on_initialize = argument;
    fiber->suspended = 0;
    fiber->flags = flags;
    fiber->magic = kFiberMagic;
    fiber->end_magic = kFiberEndMagic;
    if (context) {
        assign_context(fiber, context, context_size);
    }
    // Idle is published last, with release ordering, after every other field is written.
    set_state(fiber, kFiberIdle);
    g_fibers_initialized.fetch_add(1, std::memory_order_relaxed);
    return kFiberOk;
}

std::uint32_t fiber_initialize(GuestFiber* fiber, const char* name, GuestFiberEntry entry,
                               std::uint64_t argument, void* context, std::uint64_t context_size,
                               const GuestFiberOption* option, std::uint32_t build_version) {
    return fiber_initialize_impl(fiber, name, entry, argument, context, context_size, option, 0,
                                 build_version);
}

std::uint32_t fiber_opt_param_initialize(GuestFiberOption* option) {
    if (!option) {
        return kFiberNull;
    }
    if (!aligned(option, 8)) {
        return kFiberMisaligned;
    }
    option->magic = kFiberOptionMagic;
    return kFiberOk;
}

// Only an Idle fiber can be finalized; a Running or already finalized fiber gives kFiberState.
std::uint32_t fiber_finalize(GuestFiber* fiber) {
    if (!fiber) {
        return kFiberNull;
    }
    if (!aligned(fiber, 8)) {
        return kFiberMisaligned;
    }
    if (!magic_ok(fiber)) {
        return kFiberInvalid;
    }
    return claim(fiber, kFiberIdle, kFiberFinalized) ? kFiberOk : kFiberState;
}

std::uint32_t fiber_run_impl(GuestFiber* fiber, void* context, std::uint64_t context_size,
                             std::uint64_t argument_on_run, std::uint64_t* argument_on_return) {
    if (!fiber) {
        return kFiberNull;
    }
    if (!aligned(fiber, 8) || !aligned(context, 16)) {
        return kFiberMisaligned;
    }
    if (!magic_ok(fiber)) {
        return kFiberInvalid;
    }
    // A thread already inside fiber_run cannot start another run; fibers move between each other
    // with fiber_switch.
    if (current_context()) {
        return kFiberPermission;
    }
    if (std::uint32_t r = check_context(fiber, context, context_size); r != kFiberOk) {
        return r;
    }
    // Claimed after the context checks; only an Idle fiber starts.
    if (!claim(fiber, kFiberIdle, kFiberRunning)) {
        return kFiberState;
    }
    g_runs.fetch_add(1, std::memory_order_relaxed);

    // The context lives in this frame, so the fiber world ends when this call returns.
    ThreadFiberContext context_record{};
    // Volatile, so the pointer is still valid when setjmp returns a second time.
    ThreadFiberContext* volatile ctx = &context_record;
    ctx->current = fiber;
    note_thread_stack(ctx);
    set_current_context(ctx);
    if (vt_fiber_setjmp(&ctx->jump) == 0) {
        start_or_resume(fiber, argument_on_run, ctx, &ctx->thread_fake_stack, false);
    }
    // A fiber handed control back to the thread.
    ThreadFiberContext* back = ctx;
    // Finishes the move back to the thread's stack, restoring what was saved when run first left
    // it.
    arrive_on_stack(back->thread_fake_stack);
    GuestFiber* last = back->current;
    back->current = nullptr;
    if (last) {
        set_state(last, kFiberIdle);
    }
    if (back->quit_code != 0) {
        stop22("STOP: entry function of fiber '%s' returned\n", last ? last->name : "");
    }
    if (argument_on_return) {
        *argument_on_return = back->argument_on_return;
    }
    // Clearing the slot lets this thread call fiber_run again.
    set_current_context(nullptr);
    return kFiberOk;
}

std::uint32_t fiber_run(GuestFiber* fiber, std::uint64_t argument_on_run,
                        std::uint64_t* argument_on_return) {
    return fiber_run_impl(fiber, nullptr, 0, argument_on_run, argument_on_return);
}

std::uint32_t fiber_switch_impl(GuestFiber* fiber, void* context, std::uint64_t context_size,
                                std::uint64_t argument_on_run, std::uint64_t* argument_on_run_out) {
    if (!fiber) {
        return kFiberNull;
    }
    if (!aligned(fiber, 8) || !aligned(context, 16)) {
        return kFiberMisaligned;
    }
    if (!magic_ok(fiber)) {
        return kFiberInvalid;
    }
    ThreadFiberContext* ctx = current_context();
    if (!ctx) {
        return kFiberPermission;
    }
    if (std::uint32_t r = check_context(fiber, context, context_size); r != kFiberOk) {
        return r;
    }
    if (!claim(fiber, kFiberIdle, kFiberRunning)) {
        return kFiberState;
    }
    g_switches.fetch_add(1, std::memory_order_relaxed);
    // The running fiber. It is suspended only if it has its own stack; otherwise its frame is
    // abandoned, and a later run or switch restarts it from its entry.
    GuestFiber* self = ctx->current;
    FiberJumpBuffer here;
    void* volatile save = nullptr; // this stack's sanitizer state while it is left
    const bool own_stack = self && self->context_address;
    if (own_stack) {
        // here lives in this frame, which stays intact while the fiber is suspended on its own
        // stack.
        self->suspended = reinterpret_cast<std::uint64_t>(&here);
        check_guard(self);
        if (vt_fiber_setjmp(&here) != 0) {
            // Reached when a later run or switch resumes this fiber; returns kFiberOk and the new
            // argument.
            return resumed(save, argument_on_run_out);
        }
    }
    // previous is marked Idle only once the target is under way, so it cannot be claimed while its
    // stack is still in use.
    ctx->previous = self;
    ctx->current = fiber;
    start_or_resume(fiber, argument_on_run, ctx, own_stack ? const_cast<void**>(&save) : nullptr,
                    own_stack);
}

std::uint32_t fiber_switch(GuestFiber* fiber, std::uint64_t argument_on_run,
                           std::uint64_t* argument_on_run_out) {
    return fiber_switch_impl(fiber, nullptr, 0, argument_on_run, argument_on_run_out);
}

std::uint32_t fiber_return_to_thread(std::uint64_t argument_on_return,
                                     std::uint64_t* argument_on_run_out) {
    ThreadFiberContext* ctx = current_context();
    if (!ctx) {
        return kFiberPermission;
    }
    GuestFiber* self = ctx->current;
    FiberJumpBuffer here;
    void* volatile save = nullptr; // this stack's sanitizer state while it is left
    // A fiber on the thread's stack cannot suspend: it hands control back and later starts over.
    if (self && self->context_address) {
        self->suspended = reinterpret_cast<std::uint64_t>(&here);
        check_guard(self);
        if (vt_fiber_setjmp(&here) != 0) {
            return resumed(save, argument_on_run_out);
        }
        // Leaves this stack for the thread's, keeping its sanitizer state in save for resumed.
        leave_stack(const_cast<void**>(&save), ctx->thread_stack, ctx->thread_stack_size);
    }
    ctx->argument_on_return = argument_on_return;
    vt_fiber_longjmp(&ctx->jump);
}

std::uint32_t fiber_get_self(GuestFiber** fiber) {
    if (!fiber) {
        return kFiberNull;
    }
    ThreadFiberContext* ctx = current_context();
    if (!ctx) {
        return kFiberPermission;
    }
    *fiber = ctx->current;
    return kFiberOk;
}

// Returns the rbp saved when fiber_run_impl set up the fiber world.
std::uint32_t fiber_get_thread_frame_pointer_address(std::uint64_t* value) {
    if (!value) {
        return kFiberNull;
    }
    ThreadFiberContext* ctx = current_context();
    if (!ctx) {
        return kFiberPermission;
    }
    *value = ctx->jump.rbp;
    return kFiberOk;
}

std::uint32_t fiber_rename(GuestFiber* fiber, const char* name) {
    if (!fiber || !name) {
        return kFiberNull;
    }
    if (!aligned(fiber, 8)) {
        return kFiberMisaligned;
    }
    if (!magic_ok(fiber)) {
        return kFiberInvalid;
    }
    copy_name(fiber->name, name);
    return kFiberOk;
}

// unused_stack is all ones when nothing is measured (no stack check or no context) and 0 when the
// guard was overwritten. Otherwise it counts the bytes of untouched fill after the guard: a
// 1024-byte context with fill in words 1 to 99 gives i = 100 and 792 bytes.
std::uint32_t fiber_get_info(GuestFiber* fiber, GuestFiberInfo* info) {
    if (!fiber || !info) {
        return kFiberNull;
    }
    if (!aligned(fiber, 8) || !aligned(info, 8)) {
        return kFiberMisaligned;
    }
    if (info->size != sizeof(GuestFiberInfo) || !magic_ok(fiber)) {
        return kFiberInvalid;
    }
    info->entry = fiber->entry;
    info->argument_on_initialize = fiber->argument_on_initialize;
    info->context_address = fiber->context_address;
    info->context_size = fiber->context_size;
    std::memcpy(info->name, fiber->name, sizeof(info->name));
    info->unused_stack = ~std::uint64_t{0};
    if ((fiber->flags & kFlagStackCheck) && fiber->context_address) {
        const auto* words = reinterpret_cast<const std::uint64_t*>(fiber->context_address);
        const std::uint64_t count = fiber->context_size / 8;
        if (words[0] != kFiberGuard) {
            info->unused_stack = 0;
        } else {
            std::uint64_t i = 1;
            while (i < count && words[i] == kFiberFill) {
                ++i;
            }
            info->unused_stack = (i - 1) * 8;
        }
    }
    return kFiberOk;
}

// Only flags 0 is accepted. Starting twice gives kFiberState, and so does stopping when checks
// were never started.
std::uint32_t fiber_start_context_size_check(std::uint32_t flags) {
    if (flags != 0) {
        return kFiberInvalid;
    }
    std::uint32_t expected = 0;
    return g_context_size_check.compare_exchange_strong(expected, 1) ? kFiberOk : kFiberState;
}

std::uint32_t fiber_stop_context_size_check() {
    std::uint32_t expected = 1;
    return g_context_size_check.compare_exchange_strong(expected, 0) ? kFiberOk : kFiberState;
}

} // namespace runtime_fiber

namespace {

template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

using namespace runtime_fiber;

// Maps each resolver identifier to its function; runtime_fiber_resolve looks names up here.
const RuntimeEntry kFiberTable[] = {
    {"hVYD7Ou2pCQ", address_of(&fiber_initialize)},
    {"7+OJIpko9RY", address_of(&fiber_initialize_impl)},
    {"asjUJJ+aa8s", address_of(&fiber_opt_param_initialize)},
    {"JeNX5F-NzQU", address_of(&fiber_finalize)},
    {"a0LLrZWac0M", address_of(&fiber_run)},
    {"PFT2S-tJ7Uk", address_of(&fiber_switch)},
    {"p+zLIOg27zU", address_of(&fiber_get_self)},
    {"B0ZX2hx9DMw", address_of(&fiber_return_to_thread)},
    {"avfGJ94g36Q", address_of(&fiber_run_impl)},
    {"ZqhZFuzKT6U", address_of(&fiber_switch_impl)},
    {"uq2Y5BFz0PE", address_of(&fiber_get_info)},
    {"Lcqty+QNWFc", address_of(&fiber_start_context_size_check)},
    {"Kj4nXMpnM8Y", address_of(&fiber_stop_context_size_check)},
    {"JzyT91ucGDc", address_of(&fiber_rename)},
    {"0dy4JtMUcMQ", address_of(&fiber_get_thread_frame_pointer_address)},
};
// Keeps the table at exactly 15 entries.
static_assert(sizeof(kFiberTable) / sizeof(kFiberTable[0]) == 15);

} // namespace

// Returns what runtime_find_entry_by_nid finds for the name in kFiberTable.
void* runtime_fiber_resolve(const char* canonical_name) {
    return runtime_find_entry_by_nid(kFiberTable, canonical_name);
}
