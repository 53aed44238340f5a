/*
 * Supplies the guest's C library runtime pieces. It keeps an exit-handler registry that finalize
 * runs newest first, and static-initialization guards keyed by a per-thread owner id. It provides
 * memset, memcpy, memmove and memcmp that do up to 64 bytes inline and hand larger or
 * first-on-thread calls to counting host wrappers. It allocates module TLS blocks per thread on
 * first access, and holds process-wide values (capabilities, stack canary, procparam, heap API
 * table). guest_libc_exit ties these together: it runs handlers, then host exit hooks, then every
 * report, then ends the process.
 */
#include "runtime/libc.h"
#include "runtime/audio/ajm.h"
#include "runtime/audio/audio_out.h"
#include "runtime/audio/audiodec.h"
#include "runtime/audio/ngs2.h"
#include "runtime/fiber/fiber.h"
#include "runtime/fs/fs.h"
#include "runtime/input/pad.h"
#include "runtime/kernel/eventflag.h"
#include "runtime/kernel/mutex.h"
#include "runtime/kernel/rwlock.h"
#include "runtime/kernel/sema.h"
#include "runtime/savedata/savedata.h"
#include "runtime/services/content.h"
#include "runtime/services/services.h"
#include "runtime/thread/thread.h"
#include "runtime/ult/ult.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <mutex>
#include <sched.h>
#include <unistd.h>

#include "common/exit_hooks.h"
#include "runtime/common/thread_counter.h"
#include "runtime/compat/compat.h"
#include "runtime/memory.h"

namespace {

// One atexit or __cxa_atexit registration. runtime_finalize clears active before calling it, so
// each entry runs at most once; atexit entries store a null argument, which finalize passes
// anyway.
struct ExitHandler {
    void* function;
    void* argument;
    void* owner;
    std::uint32_t takes_argument;
    std::uint32_t active;
};

// Capacity doubles from 64, reaching exactly this value after 14 doublings (64 * 2^14); the next
// doubling exceeds it and registration fails.
constexpr std::size_t kMaxHandlers = 1048576;

std::uint64_t g_capabilities = 0;
// Stays zero unless runtime_start is given capability bit 0.
std::uint64_t g_stack_canary = 0;
// Starts at 1; this file only hands out its address.
std::uint32_t g_need_libc_internal = 1;
void* g_procparam = nullptr;
// Release store in guest_set_heap_api and acquire load in runtime_application_heap_api let a
// reader see the table the setter published.
std::atomic<void*> g_heap_api{nullptr};

// Guards g_handlers, the count, the capacity and every entry's active flag.
std::mutex g_handler_mutex;
ExitHandler* g_handlers = nullptr;
std::size_t g_handler_count = 0;
std::size_t g_handler_capacity = 0;

// Indexed by module id 2 to 7; a null image means the id was never registered. The first init_size
// bytes come from image and the rest of total_size stays zero.
struct ModuleTls {
    const void* image;
    std::uint64_t init_size;
    std::uint64_t total_size;
};
ModuleTls g_module_tls[8] = {};

// Each thread's TLS blocks, freed by the destructor when the thread ends.
struct ThreadTlsBlocks {
    void* blocks[8] = {};
    ~ThreadTlsBlocks() {
        for (void* b : blocks) {
            std::free(b);
        }
    }
};
thread_local ThreadTlsBlocks t_tls;

// Ids start at 1, so a zero t_owner_id means unassigned and a claimed guard word (id in its upper
// half) is never 0.
std::atomic<std::uint32_t> g_next_owner_id{1};
thread_local std::uint32_t t_owner_id = 0;

std::atomic<std::size_t> g_init_env_calls{0};
std::atomic<std::size_t> g_atexit_calls{0};
std::atomic<std::size_t> g_cxa_atexit_calls{0};
std::atomic<std::size_t> g_registered{0};
std::atomic<std::size_t> g_guards_acquired{0};
std::atomic<std::size_t> g_guards_released{0};
// Counted per thread: every guest memcpy, memset, memmove and memcmp adds one.
runtime::ThreadCounter g_memory_operations;

// Flushes stdout first so earlier output precedes the message. _exit skips atexit handlers and
// static destructors, so nothing of the guest runs after a stop.
[[noreturn]] void stop(int code, const char* message) {
    std::fflush(stdout);
    std::fputs(message, stderr);
    std::fflush(stderr);
    _exit(code);
}

// Returns 0 on success and -1 when the limit is hit or realloc fails. A failed realloc leaves
// g_handlers and its entries untouched.
int add_handler(void* function, void* argument, void* owner, std::uint32_t takes_argument) {
    std::lock_guard guard(g_handler_mutex);
    if (g_handler_count == g_handler_capacity) {
        std::size_t capacity = g_handler_capacity ? g_handler_capacity * 2 : 64;
        if (capacity > kMaxHandlers) {
            return -1;
        }
        auto* grown =
            static_cast<ExitHandler*>(std::realloc(g_handlers, capacity * sizeof(ExitHandler)));
        if (!grown) {
            return -1;
        }
        g_handlers = grown;
        g_handler_capacity = capacity;
    }
    g_handlers[g_handler_count++] = {function, argument, owner, takes_argument, 1};
    g_registered.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

// Tells the GPU side about a large write (the call itself is counted by the caller).
void note_write(void* destination, std::size_t length) {
    // Only writes of 4096 bytes or more reach the hook; smaller ones are not reported.
    if (length >= 4096) {
        if (runtime_cpu_write_hook hook = runtime_cpu_write_hook_current()) {
            hook(destination, length);
        }
    }
}

// Small operations, the bulk of what a game does, are done here without a second
// call: loads first, then stores, so overlapping ranges (memmove) are right too.
using Block16 = __m128i;

inline Block16 load16(const void* p) {
    return _mm_loadu_si128(static_cast<const Block16*>(p));
}
inline void store16(void* p, Block16 v) {
    _mm_storeu_si128(static_cast<Block16*>(p), v);
}

// Moves n bytes, at most 64, as blocks that may overlap each other.
inline void move_small(char* d, const char* s, std::size_t n) {
    // Example n = 40: loads at 0, 16, 8 and 24 cover bytes 0 to 39. The overlapping stores write
    // the same bytes twice with equal values, and all loads come before any store.
    if (n >= 32) {
        const Block16 a = load16(s), b = load16(s + 16);
        const Block16 c = load16(s + n - 32), e = load16(s + n - 16);
        store16(d, a);
        store16(d + 16, b);
        store16(d + n - 32, c);
        store16(d + n - 16, e);
    } else if (n >= 16) {
        const Block16 a = load16(s), b = load16(s + n - 16);
        store16(d, a);
        store16(d + n - 16, b);
    } else if (n >= 8) {
        std::uint64_t head, tail;
        __builtin_memcpy(&head, s, 8);
        __builtin_memcpy(&tail, s + n - 8, 8);
        __builtin_memcpy(d, &head, 8);
        __builtin_memcpy(d + n - 8, &tail, 8);
    } else if (n >= 4) {
        std::uint32_t head, tail;
        __builtin_memcpy(&head, s, 4);
        __builtin_memcpy(&tail, s + n - 4, 4);
        __builtin_memcpy(d, &head, 4);
        __builtin_memcpy(d + n - 4, &tail, 4);
    } else if (n != 0) {
        // For n = 3 this touches bytes 0, 1 and 2; for n = 2 it touches bytes 0, 1, 1; for n = 1
        // it touches byte 0 three times.
        const char first = s[0], middle = s[n / 2], last = s[n - 1];
        d[0] = first;
        d[n / 2] = middle;
        d[n - 1] = last;
    }
}

// Fills n bytes, at most 64.
inline void fill_small(char* d, int value, std::size_t n) {
    // Multiplying by 0x0101010101010101 repeats the byte eight times, e.g. 0xAB becomes
    // 0xABABABABABABABAB.
    const std::uint64_t v = 0x0101010101010101ull * static_cast<unsigned char>(value);
    // From 16 to 31 bytes the stores at 0 and n-16 cover the range. From 32 to 64 the stores at 0,
    // 16, n-32 and n-16 cover it, and d is stored twice harmlessly.
    if (n >= 16) {
        const Block16 block = _mm_set1_epi8(static_cast<char>(value));
        if (n >= 32) {
            store16(d, block);
            store16(d + 16, block);
            store16(d + n - 32, block);
        }
        store16(d + n - 16, block);
        store16(d, block);
    } else if (n >= 8) {
        __builtin_memcpy(d, &v, 8);
        __builtin_memcpy(d + n - 8, &v, 8);
    } else if (n >= 4) {
        __builtin_memcpy(d, &v, 4);
        __builtin_memcpy(d + n - 4, &v, 4);
    } else if (n != 0) {
        d[0] = d[n / 2] = d[n - 1] = static_cast<char>(value);
    }
}

// The bytes of two 16-byte blocks that differ, one bit each.
inline unsigned differing(const unsigned char* a, const unsigned char* b) {
    // movemask sets one bit per equal byte; inverting and keeping the low 16 bits leaves one bit
    // per differing byte.
    const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(load16(a), load16(b)));
    return ~static_cast<unsigned>(equal) & 0xFFFFu;
}

// Compares n bytes, at most 64: the difference of the first unequal bytes, 0 when
// all are equal. From 16 bytes on, four blocks at rising offsets cover the range;
// a block overlapping an earlier one repeats bytes that were equal there, so the
// first differing bit in block order names the first differing byte.
inline int compare_small(const unsigned char* a, const unsigned char* b, std::size_t n) {
    if (n >= 16) {
        const std::size_t last = n - 16;
        // Example n = 40: last = 24, so the offsets are {0, 16, 24, 24}. Example n = 20: last = 4,
        // giving {0, 4, 4, 4}.
        const std::size_t at[4] = {0, 16 < last ? 16 : last, 32 < last ? 32 : last, last};
        const std::uint64_t differ =
            static_cast<std::uint64_t>(differing(a, b)) |
            static_cast<std::uint64_t>(differing(a + at[1], b + at[1])) << 16 |
            static_cast<std::uint64_t>(differing(a + at[2], b + at[2])) << 32 |
            static_cast<std::uint64_t>(differing(a + at[3], b + at[3])) << 48;
        if (differ == 0) {
            return 0;
        }
        const unsigned bit = static_cast<unsigned>(__builtin_ctzll(differ));
        // Example: bit 37 lies in block 37 / 16 = 2 at byte 37 % 16 = 5, so j = at[2] + 5.
        const std::size_t j = at[bit / 16] + bit % 16;
        // Bytes are compared unsigned, so the result lies between -255 and 255.
        return static_cast<int>(a[j]) - static_cast<int>(b[j]);
    }
    for (std::size_t j = 0; j < n; ++j) {
        if (a[j] != b[j]) {
            return static_cast<int>(a[j]) - static_cast<int>(b[j]);
        }
    }
    return 0;
}

// The whole way: counts (making the thread's counter block), tells the GPU side
// about large writes, and leaves the work to the host's functions.
[[gnu::noinline]] void* memset_other(void* destination, int value, std::size_t length) {
    g_memory_operations.add();
    note_write(destination, length);
    return std::memset(destination, value, length);
}
[[gnu::noinline]] void* memcpy_other(void* destination, const void* source, std::size_t length) {
    g_memory_operations.add();
    note_write(destination, length);
    return std::memcpy(destination, source, length);
}
[[gnu::noinline]] void* memmove_other(void* destination, const void* source, std::size_t length) {
    g_memory_operations.add();
    note_write(destination, length);
    return std::memmove(destination, source, length);
}
// Unlike the writing wrappers, it only counts, since memcmp writes nothing for the hook to hear
// about.
[[gnu::noinline]] int memcmp_other(const void* a, const void* b, std::size_t length) {
    g_memory_operations.add();
    return std::memcmp(a, b, length);
}

// Assigned on a thread's first call and kept for the thread's life.
std::uint32_t owner_id() {
    if (t_owner_id == 0) {
        t_owner_id = g_next_owner_id.fetch_add(1, std::memory_order_relaxed);
    }
    return t_owner_id;
}

// The per-library reports, in the order they are printed at exit.
// TODO(lead): wire each library's report here as it lands.
struct LibraryReport {
    const char* library;
    void (*report)();
};
const LibraryReport kReports[] = {
    {"threads", runtime_thread_report},
    {"mutexes", runtime_mutex_report},
    {"read-write locks", runtime_rwlock_report},
    {"semaphores", runtime_sema_report},
    {"event flags", runtime_eventflag_report},
    {"user-level threads", runtime_ult_report},
    {"NGS2", runtime_ngs2_report},
    {"audio decoder", runtime_audiodec_report},
    {"fibers", runtime_fiber_report},
    {"app content", runtime_content_report},
    {"memory", runtime_memory_report},
    {"AJM", runtime_ajm_report},
    {"audio output", runtime_audio_report},
    {"pad", runtime_pad_report},
    {"save data", runtime_savedata_report},
    {"files", runtime_file_report},
};

} // namespace

void runtime_start(std::uint64_t capabilities) {
    g_capabilities = capabilities;
    // Bit 0 asks for a stack canary made of two 32-bit random reads. If either read fails, the
    // process stops with code 1, and the lowest canary byte is always cleared to zero.
    if (capabilities & 1) {
        std::uint32_t low = 0;
        std::uint32_t high = 0;
        if (compat_random(&low, sizeof(low)) != 0 || compat_random(&high, sizeof(high)) != 0) {
            stop(1, "Cannot initialize stack canary\n");
        }
        g_stack_canary = ((static_cast<std::uint64_t>(high) << 32) | low) & ~0xFFULL;
    }
}

std::uint64_t runtime_capabilities() {
    return g_capabilities;
}

void runtime_set_procparam(void* address) {
    g_procparam = address;
}

void* runtime_procparam() {
    return g_procparam;
}

void* runtime_application_heap_api() {
    return g_heap_api.load(std::memory_order_acquire);
}

void runtime_set_module_tls(std::uint64_t id, const void* image, std::uint64_t init_size,
                            std::uint64_t total_size) {
    // Ids 0 and 1 are refused even though g_module_tls has room for them.
    if (id < 2 || id > 7) {
        stop(21, "STOP: unsupported TLS module id\n");
    }
    g_module_tls[id] = {image, init_size, total_size};
}

void runtime_set_libc_tls(const void* image, std::uint64_t init_size, std::uint64_t total_size) {
    // The libc's own TLS is always module 2.
    runtime_set_module_tls(2, image, init_size, total_size);
}

// Runs handlers newest first, matching owner (a null owner matches all). function and argument are
// copied before unlocking because a handler may register more handlers, and a realloc would move
// the entry. The scan restarts from the end each time, so handlers added during a run are also
// run.
void runtime_finalize(void* owner) {
    std::unique_lock guard(g_handler_mutex);
    for (;;) {
        ExitHandler* found = nullptr;
        for (std::size_t i = g_handler_count; i-- > 0;) {
            ExitHandler& h = g_handlers[i];
            if (h.active && (owner == nullptr || h.owner == owner)) {
                found = &h;
                break;
            }
        }
        if (!found) {
            return;
        }
        void* function = found->function;
        void* argument = found->argument;
        found->active = 0;
        guard.unlock();
        reinterpret_cast<void (*)(void*)>(function)(argument);
        guard.lock();
    }
}

void runtime_report() {
    std::printf("Runtime: _init_env=%zu, atexit=%zu, __cxa_atexit=%zu, registered handlers=%zu\n",
                g_init_env_calls.load(), g_atexit_calls.load(), g_cxa_atexit_calls.load(),
                g_registered.load());
    std::printf("Runtime: static guards acquired=%zu, released=%zu\n", g_guards_acquired.load(),
                g_guards_released.load());
    for (const LibraryReport& r : kReports) {
        // Entries with a null report are skipped.
        if (r.report) {
            r.report();
        }
    }
    std::printf("Runtime: memory operations=%zu\n", g_memory_operations.get());
}

std::uint64_t* runtime_stack_canary_address() {
    return &g_stack_canary;
}

std::uint32_t* runtime_need_libc_internal_address() {
    return &g_need_libc_internal;
}

namespace runtime_libc {

void init_env() {
    g_init_env_calls.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: _init_env returned (verified libc implementation: RET)\n");
}

int guest_atexit(void (*function)()) {
    // A null function fails with -1 and is not counted.
    if (!function) {
        return -1;
    }
    g_atexit_calls.fetch_add(1, std::memory_order_relaxed);
    return add_handler(reinterpret_cast<void*>(function), nullptr, nullptr, 0);
}

int guest_cxa_atexit(void (*function)(void*), void* argument, void* owner) {
    if (!function) {
        return -1;
    }
    g_cxa_atexit_calls.fetch_add(1, std::memory_order_relaxed);
    return add_handler(reinterpret_cast<void*>(function), argument, owner, 1);
}

// Flushes both streams before _exit, since _exit does not flush stdio and host atexit handlers
// never run.
void guest_libc_exit(int status) {
    std::printf("Runtime: guest requested exit(%d)\n", status);
    runtime_finalize(nullptr);
    Common::RunHostExitHooks();
    runtime_report();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

void guest_finalize(void* owner) {
    runtime_finalize(owner);
}

// Guard word: 0 means untouched, the upper 32 bits hold the owner id of the thread initializing,
// and exactly 1 means done. Returns 1 when the caller must run the initializer and 0 when it is
// already done. A thread held off by another owner yields until release sets 1 or abort returns
// the word to 0.
int guard_acquire(std::uint64_t* guard) {
    std::uint32_t me = owner_id();
    auto* word = reinterpret_cast<std::atomic<std::uint64_t>*>(guard);
    if (word->load(std::memory_order_acquire) & 1) {
        return 0;
    }
    for (;;) {
        std::uint64_t expected = 0;
        if (word->compare_exchange_strong(expected, static_cast<std::uint64_t>(me) << 32,
                                          std::memory_order_acq_rel)) {
            g_guards_acquired.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
        if (expected & 1) {
            return 0;
        }
        // The word already carries this thread's own id, so the initializer re-entered itself.
        if ((expected >> 32) == me) {
            stop(21, "STOP: recursive/concurrent static initialization is not supported yet\n");
        }
        sched_yield();
        if (word->load(std::memory_order_acquire) & 1) {
            return 0;
        }
    }
}

void guard_release(std::uint64_t* guard) {
    reinterpret_cast<std::atomic<std::uint64_t>*>(guard)->store(1, std::memory_order_release);
    g_guards_released.fetch_add(1, std::memory_order_relaxed);
}

// Keeps the low 32 bits and drops the owner id. Since bit 0 is not set during initialization the
// word goes back to 0, and a waiting thread's compare-and-swap can claim it.
void guard_abort(std::uint64_t* guard) {
    reinterpret_cast<std::atomic<std::uint64_t>*>(guard)->fetch_and(0xFFFFFFFFULL,
                                                                    std::memory_order_acq_rel);
}

void stack_fail() {
    stop(22, "STOP: guest stack protector detected corruption\n");
}

// Up to 64 bytes the work is done here, in a leaf function; beyond that (and on a
// thread's first count) the host's function does it.
void* guest_memset(void* destination, int value, std::size_t length) {
    // add_if_ready counts the call when it succeeds; when it fails, memset_other counts it
    // instead, so every call is counted once.
    if (length <= 64 && g_memory_operations.add_if_ready()) [[likely]] {
        fill_small(static_cast<char*>(destination), value, length);
        return destination;
    }
    return memset_other(destination, value, length);
}

void* guest_memcpy(void* destination, const void* source, std::size_t length) {
    if (length <= 64 && g_memory_operations.add_if_ready()) [[likely]] {
        move_small(static_cast<char*>(destination), static_cast<const char*>(source), length);
        return destination;
    }
    return memcpy_other(destination, source, length);
}

void* guest_memmove(void* destination, const void* source, std::size_t length) {
    if (length <= 64 && g_memory_operations.add_if_ready()) [[likely]] {
        move_small(static_cast<char*>(destination), static_cast<const char*>(source), length);
        return destination;
    }
    return memmove_other(destination, source, length);
}

int guest_memcmp(const void* a, const void* b, std::size_t length) {
    if (length <= 64 && g_memory_operations.add_if_ready()) [[likely]] {
        return compare_small(static_cast<const unsigned char*>(a),
                             static_cast<const unsigned char*>(b), length);
    }
    return memcmp_other(a, b, length);
}

std::size_t guest_strlen(const char* text) {
    return std::strlen(text);
}

// index points to two words: the module id and an offset within its block. Example: id 3, offset 8
// returns this thread's module-3 block plus 8. The block is made on first use by zero-filling
// total_size bytes and copying init_size bytes from the image.
void* guest_tls_get_addr(const std::uint64_t* index) {
    if (!index) {
        stop(21, "STOP: unsupported TLS module/offset\n");
    }
    std::uint64_t id = index[0];
    std::uint64_t offset = index[1];
    // Stops with code 21 for ids outside 2 to 7, unregistered modules, or offsets at or past
    // total_size.
    if (id < 2 || id > 7 || !g_module_tls[id].image || offset >= g_module_tls[id].total_size) {
        stop(21, "STOP: unsupported TLS module/offset\n");
    }
    void*& block = t_tls.blocks[id];
    if (!block) {
        const ModuleTls& m = g_module_tls[id];
        block = std::calloc(1, m.total_size);
        if (!block) {
            stop(1, "Cannot allocate module TLS\n");
        }
        std::memcpy(block, m.image, m.init_size);
    }
    return static_cast<std::uint8_t*>(block) + offset;
}

void* guest_procparam() {
    return g_procparam;
}

void guest_set_heap_api(void* table) {
    g_heap_api.store(table, std::memory_order_release);
    std::printf("Runtime: application heap API registered\n");
}

} // namespace runtime_libc
