#pragma once

// Guest thread records and attribute objects, shared by the thread and kernel
// calls of this folder and their tests.

#include <csetjmp>
#include <cstdint>

#include <pthread.h>

#include "runtime/thread/thread.h"

inline constexpr std::uint32_t kThreadOk = 0;
inline constexpr std::uint32_t kThreadEsrch = 0x80020003;
inline constexpr std::uint32_t kThreadEdeadlk = 0x8002000B;
inline constexpr std::uint32_t kThreadEnomem = 0x8002000C;
inline constexpr std::uint32_t kThreadEinval = 0x80020016;
inline constexpr std::uint32_t kThreadEagain = 0x80020023;

inline constexpr std::uint32_t kAttrMagic = 0x41545452;
inline constexpr std::uint64_t kDefaultStack = 1ull << 20;
inline constexpr std::uint64_t kMinStack = 16 * 1024;
inline constexpr std::uint64_t kDefaultAffinity = 0x7F;
inline constexpr std::int32_t kDefaultPriority = 700;

// Size of the per-thread environment block whose address is the GS base: it
// covers the 64 TLS slots at 0x1480 + 8 x n.
inline constexpr std::uint32_t kTebSlotsOffset = 0x1480;
inline constexpr std::uint32_t kTebSize = kTebSlotsOffset + 64 * 8;

struct GuestThreadAttr {
    std::uint32_t magic;
    std::uint32_t detach_state; // 0 joinable, 1 detached
    std::uint32_t policy;       // 1 to 3
    std::int32_t priority;
    std::uint32_t inherit; // 0 or 4
    std::uint64_t stack_size;
    std::uint64_t guard_size;
    std::uint64_t affinity;
    GuestThreadAttr* next;
};

struct GuestThread {
    std::uint64_t thread_pointer;
    std::uint8_t* block;
    pthread_t host;
    runtime_thread_entry entry;
    void* argument;
    std::uint64_t exit_value;
    std::uint32_t detach_state;
    std::uint32_t policy;
    std::int32_t priority;
    std::uint32_t inherit;
    std::uint64_t stack_size;
    std::uint64_t guard_size;
    std::uint64_t affinity;
    char name[32];
    std::uint32_t detached;
    std::uint32_t exited;
    std::uint32_t joined;
    std::uint32_t host_owned;
    std::uint32_t id;
    jmp_buf exit_jump;
    GuestThread* next;
    std::uint32_t tls_generation; // template generation the block was built from
    std::uint32_t host_ready;     // set (atomically) once `host` is stored
};

// Guest entry points (System V convention, the console's calling convention here).
namespace runtime_thread {
GuestThread* thread_self();
int* guest_error();
std::uint32_t attr_init(GuestThreadAttr** attr);
std::uint32_t attr_destroy(GuestThreadAttr** attr);
std::uint32_t attr_get(GuestThread* thread, GuestThreadAttr** attr);
std::uint32_t attr_affinity(GuestThreadAttr** attr, std::uint64_t* mask);
std::uint32_t attr_set_stack(GuestThreadAttr** attr, std::uint64_t size);
std::uint32_t attr_set_stack_area(GuestThreadAttr** attr, void* address, std::uint64_t size);
std::uint32_t attr_set_detach(GuestThreadAttr** attr, int state);
std::uint32_t attr_set_policy(GuestThreadAttr** attr, int policy);
std::uint32_t attr_set_param(GuestThreadAttr** attr, const int* param);
std::uint32_t attr_set_affinity(GuestThreadAttr** attr, std::uint64_t mask);
std::uint32_t attr_set_inherit(GuestThreadAttr** attr, int inherit);
std::uint32_t attr_get_detach(GuestThreadAttr** attr, int* state);
std::uint32_t attr_get_stack(GuestThreadAttr** attr, std::uint64_t* size);
std::uint32_t attr_get_param(GuestThreadAttr** attr, int* param);
std::uint32_t attr_set_guard(GuestThreadAttr** attr, std::uint64_t size);
std::uint32_t thread_create(GuestThread** thread, GuestThreadAttr** attr,
                            runtime_thread_entry entry, void* argument, const char* name);
std::uint32_t thread_join(GuestThread* thread, void** value);
std::uint32_t thread_detach(GuestThread* thread);
[[noreturn]] void thread_exit(void* value);
std::uint32_t thread_yield();
std::uint32_t thread_get_prio(GuestThread* thread, int* priority);
int thread_get_threadid(GuestThread* thread);
std::uint32_t thread_set_prio(GuestThread* thread, int priority);
std::uint32_t thread_set_affinity(GuestThread* thread, std::uint64_t mask);
std::uint32_t thread_get_affinity(GuestThread* thread, std::uint64_t* mask);
std::uint32_t thread_rename(GuestThread* thread, const char* name);
int thread_equal(GuestThread* a, GuestThread* b);
int posix_attr_init(GuestThreadAttr** attr);
int posix_attr_destroy(GuestThreadAttr** attr);
int posix_attr_set_detach(GuestThreadAttr** attr, int state);
int posix_attr_set_stack(GuestThreadAttr** attr, std::uint64_t size);
int posix_attr_set_param(GuestThreadAttr** attr, const int* param);
int posix_create(GuestThread** thread, GuestThreadAttr** attr, runtime_thread_entry entry,
                 void* argument);
int posix_create_name(GuestThread** thread, GuestThreadAttr** attr, runtime_thread_entry entry,
                      void* argument, const char* name);
int posix_join(GuestThread* thread, void** value);
} // namespace runtime_thread

// Counters for tests and the report.
struct RuntimeThreadCounters {
    std::size_t created;
    std::size_t exited;
    std::size_t joined;
    std::size_t listed; // records in the list: live threads and ended ones not yet joined
};
RuntimeThreadCounters runtime_thread_counters();

// The calling thread's GS base (its environment block), or null when unset.
void* runtime_thread_environment_block();

// Prints a stop line (printf format) on standard error and ends the host.
[[noreturn]] void runtime_thread_stop(int code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
