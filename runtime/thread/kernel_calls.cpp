// The kernel's small calls: thread-specific keys, one-time initialization,
// recorded signals, resource usage, sysctl, exit and debug requests, and the
// kernel library's table (which also carries the time calls).

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <sched.h>
#include <unistd.h>

#include "runtime/common/stop.h"
#include "runtime/compat/compat.h"
#include "runtime/import_names.h"
#include "runtime/thread/kernel_calls.h"
#include "runtime/thread/thread_internal.h"
#include "runtime/time/time.h"

namespace {

// Keys run from 1 to 255, and slot 0 of every array is never handed out, so 0 is never a valid
// key.
constexpr int kKeyCount = 256;

// There is one process-wide slot per key, and both fields are atomic so that key_set and the
// thread-end cleanup can read them without taking g_key_lock.
struct KeyEntry {
    std::atomic<std::uint32_t> in_use{0};
    std::atomic<runtime_key_destructor> destructor{nullptr};
};

// Serializes only key creation and deletion, so two creators cannot claim the same free slot.
std::mutex g_key_lock;
KeyEntry g_keys[kKeyCount];
// Each thread's values, indexed by key; a value set on one thread is invisible to the others.
thread_local void* t_key_values[kKeyCount] = {};

// Handlers are recorded per signal number from 1 to 127 and handed back by the next signal call;
// nothing here invokes them.
std::atomic<void*> g_handlers[128] = {};
// Four 32-bit words, 128 bits, per thread; sigfillset and sigemptyset write the same 16 bytes.
thread_local std::uint32_t t_signal_mask[4] = {};

// Kernel calls report failure by writing console numbers here, for example 22, the value
// runtime_guest_errno gives EINVAL.
void set_errno(int value) {
    *runtime_errno() = value;
}

bool key_valid(int key) {
    return key >= 1 && key < kKeyCount;
}

} // namespace

// Runs the destructors of the calling thread's non-null values at thread end, for up to four
// passes, because a destructor may set another key; a pass that runs no destructor ends the loop
// early.
void runtime_thread_keys_cleanup() {
    for (int pass = 0; pass < 4; ++pass) {
        bool ran = false;
        for (int key = 1; key < kKeyCount; ++key) {
            void* value = t_key_values[key];
            if (!value || !g_keys[key].in_use.load(std::memory_order_acquire)) {
                continue;
            }
            runtime_key_destructor destructor =
                g_keys[key].destructor.load(std::memory_order_acquire);
            if (!destructor) {
                continue;
            }
            // The slot is cleared before the call so the value is not destroyed twice, and a
            // destructor that sets it again gets another pass.
            t_key_values[key] = nullptr;
            destructor(value);
            ran = true;
        }
        if (!ran) {
            break;
        }
    }
}

namespace runtime_kernel {

// Accepted and ignored: both calls report success without touching the memory.
int name_range(void*, std::uint64_t, const char*) {
    return 0;
}

int lock_range(void*, std::uint64_t) {
    return 0;
}

int get_pagesize() {
    return 16384;
}

int get_pid() {
    return 1000;
}

int yield() {
    sched_yield();
    return 0;
}

// Prints the exit report and flushes both streams first, because _exit skips atexit handlers and
// stdio flushing.
void hard_exit(int code) {
    std::printf("Runtime: guest requested _exit(%d)\n", code);
    runtime_exit_report();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

// Any debug exception ends the host with code 23 after the report; the code and argument are only
// printed.
void raise_exception(std::uint32_t code, std::uint64_t argument) {
    std::fflush(stdout);
    std::fprintf(stderr, "STOP: guest raised debug exception code=0x%x argument=0x%llx\n", code,
                 static_cast<unsigned long long>(argument));
    runtime_exit_report();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(23);
}

int print_backtrace() {
    std::fprintf(stderr, "Runtime: guest requested a backtrace (not available)\n");
    return 0;
}

// An out-of-range number gives -1 with errno 22; otherwise the new handler replaces the old one,
// which is returned (null the first time).
void* guest_signal(int signal, void* handler) {
    if (signal < 1 || signal > 127) {
        set_errno(22);
        return reinterpret_cast<void*>(-1);
    }
    void* previous = g_handlers[signal].exchange(handler, std::memory_order_relaxed);
    std::printf("Runtime: guest signal(%d) handler recorded (host signals are not forwarded)\n",
                signal);
    return previous;
}

int guest_sigprocmask(int how, const std::uint32_t* set, std::uint32_t* old_set) {
    if (old_set) {
        std::memcpy(old_set, t_signal_mask, sizeof(t_signal_mask));
    }
    // A null set makes the call a pure query of the current mask.
    if (!set) {
        return 0;
    }
    for (int i = 0; i < 4; ++i) {
        // how 1 adds the bits, 2 removes them and 3 replaces the mask, so mask 0x5 with how 2 and
        // set 0x4 leaves 0x1. An unknown how fails at i 0, before any word has changed.
        switch (how) {
        case 1:
            t_signal_mask[i] |= set[i];
            break;
        case 2:
            t_signal_mask[i] &= ~set[i];
            break;
        case 3:
            t_signal_mask[i] = set[i];
            break;
        default:
            set_errno(22);
            return -1;
        }
    }
    return 0;
}

int guest_sigfillset(std::uint32_t* set) {
    if (!set) {
        set_errno(22);
        return -1;
    }
    std::memset(set, 0xFF, 16);
    return 0;
}

int guest_sigemptyset(std::uint32_t* set) {
    if (!set) {
        set_errno(22);
        return -1;
    }
    std::memset(set, 0, 16);
    return 0;
}

// who must be 0 or 1 and is passed on as the same selector to compat_cpu_times.
int guest_getrusage(int who, void* record) {
    if (!record || (who != 0 && who != 1)) {
        set_errno(22);
        return -1;
    }
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    if (compat_cpu_times(who == 1 ? 1 : 0, &user, &system) != 0) {
        set_errno(runtime_guest_errno(errno));
        return -1;
    }
    // The times are split as microseconds: a user time of 2500000 gives the words 2 and 500000.
    std::int64_t words[4] = {
        static_cast<std::int64_t>(user / 1000000), static_cast<std::int64_t>(user % 1000000),
        static_cast<std::int64_t>(system / 1000000), static_cast<std::int64_t>(system % 1000000)};
    // Zeroes 144 bytes of the guest's record and then fills its first four 64-bit words, so the
    // record must hold at least 144 bytes.
    std::memset(record, 0, 144);
    std::memcpy(record, words, sizeof(words));
    return 0;
}

int guest_sysctl(const int* name, std::uint32_t name_length, void* old_value,
                 std::size_t* old_length, const void* new_value, std::size_t new_length) {
    // Read-only: any new value fails with 22, as does a name shorter than two elements.
    if (!name || name_length < 2 || new_value) {
        set_errno(22);
        return -1;
    }
    // Two fixed names are answered with a 4-byte int; with a null old_value only the length 4 is
    // reported, so a caller can ask for the size first.
    if (name_length == 2 && name[0] == 6 && (name[1] == 3 || name[1] == 7)) {
        if (!old_length) {
            set_errno(22);
            return -1;
        }
        if (old_value) {
            // A buffer under 4 bytes fails with 12, the number the errno table gives ENOMEM, and
            // *old_length is left unchanged.
            if (*old_length < 4) {
                set_errno(12);
                return -1;
            }
            const int answer = name[1] == 3 ? 7 : 16384;
            std::memcpy(old_value, &answer, 4);
        }
        *old_length = 4;
        return 0;
    }
    if (name_length == 2 && name[0] == 1 && name[1] == 37) {
        if (!old_value || !old_length) {
            set_errno(22);
            return -1;
        }
        // Fills exactly *old_length bytes with random data and leaves the length as it was; a
        // failing source gives 5.
        if (compat_random(old_value, *old_length) != 0) {
            set_errno(5);
            return -1;
        }
        return 0;
    }
    // Any other name stops the host with code 21, printing at most eight of its elements.
    std::fflush(stdout);
    std::fprintf(stderr, "STOP: unsupported sysctl mib");
    for (std::uint32_t i = 0; i < name_length && i < 8; ++i) {
        std::fprintf(stderr, " %d", name[i]);
    }
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    _exit(21);
}

// The control word goes from 0 (not run) to 2 (running) to 1 (done). Only the caller whose
// exchange wins runs the routine; the others yield until the word reads 1, so none returns before
// the routine has finished.
std::uint32_t thread_once(std::uint32_t* control, void (*routine)()) {
    if (!control || !routine) {
        return kThreadEinval;
    }
    std::atomic_ref<std::uint32_t> word(*control);
    for (;;) {
        std::uint32_t value = word.load(std::memory_order_acquire);
        if (value == 0) {
            std::uint32_t expected = 0;
            if (word.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
                routine();
                word.store(1, std::memory_order_release);
                return 0;
            }
            continue;
        }
        if (value == 1) {
            return 0;
        }
        sched_yield();
    }
}

// The posix forms return the low 16 bits of the console code.
int posix_once(std::uint32_t* control, void (*routine)()) {
    return static_cast<int>(thread_once(control, routine) & 0xFFFF);
}

// Takes the lowest free key. The destructor is stored before in_use is released, so a thread that
// sees in_use with acquire also sees the destructor. When all 255 keys are taken the call gives
// kThreadEagain.
std::uint32_t key_create(int* key, runtime_key_destructor destructor) {
    if (!key) {
        return kThreadEinval;
    }
    std::lock_guard guard(g_key_lock);
    for (int k = 1; k < kKeyCount; ++k) {
        if (!g_keys[k].in_use.load(std::memory_order_relaxed)) {
            g_keys[k].destructor.store(destructor, std::memory_order_relaxed);
            g_keys[k].in_use.store(1, std::memory_order_release);
            *key = k;
            return 0;
        }
    }
    return kThreadEagain;
}

int posix_key_create(int* key, runtime_key_destructor destructor) {
    return static_cast<int>(key_create(key, destructor) & 0xFFFF);
}

// Deleting clears the slot but not the values threads still hold under the key; the cleanup skips
// those values because in_use is 0.
std::uint32_t key_delete(int key) {
    if (!key_valid(key)) {
        return kThreadEinval;
    }
    std::lock_guard guard(g_key_lock);
    if (!g_keys[key].in_use.load(std::memory_order_relaxed)) {
        return kThreadEinval;
    }
    g_keys[key].in_use.store(0, std::memory_order_release);
    g_keys[key].destructor.store(nullptr, std::memory_order_relaxed);
    return 0;
}

int posix_key_delete(int key) {
    return static_cast<int>(key_delete(key) & 0xFFFF);
}

// Stores for the calling thread only; a deleted or never-created key fails with kThreadEinval.
std::uint32_t key_set(int key, const void* value) {
    if (!key_valid(key) || !g_keys[key].in_use.load(std::memory_order_acquire)) {
        return kThreadEinval;
    }
    t_key_values[key] = const_cast<void*>(value);
    return 0;
}

int posix_key_set(int key, const void* value) {
    return static_cast<int>(key_set(key, value) & 0xFFFF);
}

void* key_get(int key) {
    if (!key_valid(key)) {
        return nullptr;
    }
    return t_key_values[key];
}

} // namespace runtime_kernel

namespace {

// Casts a function pointer of any signature to void* so that one table can hold them all.
template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

using namespace runtime_kernel;
using namespace runtime_time;

// Maps each import name to its handler. A posix name and a console name may share one function,
// and the time entries come from runtime_time.
const RuntimeSymbolEntry kKernelTable[] = {
    {"sceKernelSetVirtualRangeName", address_of(&name_range)},
    {"sceKernelMlock", address_of(&lock_range)},
    {"getpagesize", address_of(&get_pagesize)},
    {"getpid", address_of(&get_pid)},
    {"sched_yield", address_of(&yield)},
    {"_exit", address_of(&hard_exit)},
    {"sceKernelDebugRaiseException", address_of(&raise_exception)},
    {"sceKernelDebugRaiseExceptionOnReleaseMode", address_of(&raise_exception)},
    {"sceKernelPrintBacktraceWithModuleInfo", address_of(&print_backtrace)},
    {"signal", address_of(&guest_signal)},
    {"sigprocmask", address_of(&guest_sigprocmask)},
    {"_sigprocmask", address_of(&guest_sigprocmask)},
    {"sigfillset", address_of(&guest_sigfillset)},
    {"sigemptyset", address_of(&guest_sigemptyset)},
    {"getrusage", address_of(&guest_getrusage)},
    {"sysctl", address_of(&guest_sysctl)},
    {"scePthreadOnce", address_of(&thread_once)},
    {"pthread_once", address_of(&posix_once)},
    {"scePthreadKeyCreate", address_of(&key_create)},
    {"pthread_key_create", address_of(&posix_key_create)},
    {"scePthreadKeyDelete", address_of(&key_delete)},
    {"pthread_key_delete", address_of(&posix_key_delete)},
    {"scePthreadSetspecific", address_of(&key_set)},
    {"pthread_setspecific", address_of(&posix_key_set)},
    {"scePthreadGetspecific", address_of(&key_get)},
    {"pthread_getspecific", address_of(&key_get)},
    {"sceKernelClockGettime", address_of(&kernel_clock_gettime)},
    {"clock_gettime", address_of(&posix_clock_gettime)},
    {"clock_getres", address_of(&posix_clock_getres)},
    {"sceKernelGetProcessTime", address_of(&process_time)},
    {"sceKernelGetProcessTimeCounter", address_of(&process_time_counter)},
    {"sceKernelGetProcessTimeCounterFrequency", address_of(&process_time_frequency)},
    {"sceKernelReadTsc", address_of(&read_tsc)},
    {"sceKernelGetTscFrequency", address_of(&tsc_frequency)},
    {"sceKernelUsleep", address_of(&kernel_usleep)},
    {"usleep", address_of(&posix_usleep)},
    {"sleep", address_of(&posix_sleep)},
    {"sceKernelSleep", address_of(&kernel_sleep)},
    {"nanosleep", address_of(&posix_nanosleep)},
    {"sceKernelNanosleep", address_of(&kernel_nanosleep)},
    {"sceKernelGettimezone", address_of(&kernel_gettimezone)},
    {"gettimeofday", address_of(&posix_gettimeofday)},
    {"sceKernelGettimeofday", address_of(&kernel_gettimeofday)},
    {"time", address_of(&posix_time)},
    {"sceKernelConvertUtcToLocaltime", address_of(&convert_utc_to_local)},
    {"sceKernelConvertLocaltimeToUtc", address_of(&convert_local_to_utc)},
};
// Fails the build when an entry is added or removed without this count being updated.
static_assert(sizeof(kKernelTable) / sizeof(kKernelTable[0]) == 46);

} // namespace

const RuntimeSymbolEntry* runtime_kernel_table(std::size_t* count) {
    *count = sizeof(kKernelTable) / sizeof(kKernelTable[0]);
    return kKernelTable;
}

// A null name gives null without searching the table.
void* runtime_kernel_resolve(const char* canonical_name) {
    if (!canonical_name) {
        return nullptr;
    }
    std::size_t count = 0;
    const RuntimeSymbolEntry* table = runtime_kernel_table(&count);
    return runtime_lookup(table, count, canonical_name);
}
