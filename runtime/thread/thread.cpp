// Guest threads, their thread blocks and the console's thread and attribute calls.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <asm/prctl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/common/resolver_table.h"
#include "runtime/common/stop.h"
#include "runtime/compat/compat.h"
#include "runtime/fault/fault.h"
#include "runtime/thread/thread_internal.h"

namespace {

// The slot this process uses inside every environment block. On Linux the block
// is our own, so the slot is fixed; it is handed out once like a TLS index.
constexpr std::uint32_t kSlot = 0;

std::mutex g_lock;
GuestThread* g_threads = nullptr;
GuestThreadAttr* g_attributes = nullptr;
std::size_t g_created = 0;
std::size_t g_exited = 0;
std::size_t g_joined_count = 0;
std::atomic<std::uint32_t> g_next_id{100};

std::atomic<bool> g_slot_taken{false};

std::atomic<std::uint32_t> g_tls_generation{0};
const void* g_tls_template = nullptr;
std::uint64_t g_tls_filesz = 0;
std::uint64_t g_tls_memsz = 0;
std::uint64_t g_tls_align = 16;

// The process-wide dynamic-TLS vector every control block points at.
alignas(64) std::uint64_t g_dtv_zero[64] = {};

thread_local GuestThread* t_current = nullptr;
thread_local std::uint8_t* t_teb = nullptr;

// Environment blocks of ended spawned threads, reused by later threads.
std::mutex g_teb_lock;
std::uint8_t* g_free_tebs = nullptr;

std::uint64_t round_up(std::uint64_t value, std::uint64_t align) {
    return (value + align - 1) / align * align;
}

void copy_name(char (&out)[32], const char* name) {
    std::strncpy(out, name, 31);
    out[31] = '\0';
}

void name_host_thread(const char* name) {
    // The kernel keeps at most 15 characters of a thread's name.
    char short_name[16]{};
    std::memcpy(short_name, name, std::min<std::size_t>(std::strlen(name), 15));
    pthread_setname_np(pthread_self(), short_name);
}

std::uint8_t* take_teb() {
    {
        std::lock_guard guard(g_teb_lock);
        if (g_free_tebs) {
            std::uint8_t* teb = g_free_tebs;
            std::memcpy(&g_free_tebs, teb, sizeof(void*));
            std::memset(teb, 0, kTebSize);
            return teb;
        }
    }
    auto* teb = static_cast<std::uint8_t*>(std::aligned_alloc(64, round_up(kTebSize, 64)));
    if (teb) {
        std::memset(teb, 0, kTebSize);
    }
    return teb;
}

void give_back_teb(std::uint8_t* teb) {
    std::lock_guard guard(g_teb_lock);
    std::memcpy(teb, &g_free_tebs, sizeof(void*));
    g_free_tebs = teb;
}

// Gives a host thread's environment block back when the thread ends (guest threads
// give theirs back themselves, before their record may go).
struct TebReturn {
    ~TebReturn() {
        if (std::uint8_t* teb = t_teb) {
            t_teb = nullptr;
            give_back_teb(teb);
        }
    }
};

// Gives the calling thread its environment block as GS base (once) and stores
// the thread pointer in the slot.
void set_slot(std::uint64_t thread_pointer) {
    if (!t_teb) {
        static thread_local TebReturn give_back_at_exit;
        (void)&give_back_at_exit;
        std::uint8_t* teb = take_teb();
        if (!teb) {
            runtime_thread_stop(1, "Cannot allocate guest TLS\n");
        }
        if (syscall(SYS_arch_prctl, ARCH_SET_GS, teb) != 0) {
            runtime_thread_stop(21, "STOP: TlsSetValue failed (%lu)\n",
                                static_cast<unsigned long>(errno));
        }
        t_teb = teb;
        // Faults on this thread are handled on a stack of their own, so that a guest
        // stack overflow still reaches the fault report.
        runtime_fault_thread_init();
    }
    const std::uint32_t offset = runtime_thread_tcb_offset();
    std::memcpy(t_teb + offset, &thread_pointer, 8);
    // Loads of GS offset 0 that no rewrite reached see the same pointer.
    std::memcpy(t_teb, &thread_pointer, 8);
}

// Builds the guest thread block on the calling thread and makes the record current.
void attach(GuestThread* t) {
    const std::uint64_t align = g_tls_align < 64 ? 64 : g_tls_align;
    const std::uint64_t area = round_up(g_tls_memsz, g_tls_align);
    const std::uint64_t size = round_up(area + 256, align);
    auto* block = static_cast<std::uint8_t*>(std::aligned_alloc(align, size));
    if (!block) {
        runtime_thread_stop(1, "Cannot allocate guest TLS\n");
    }
    std::memset(block, 0, size);
    if (g_tls_template && g_tls_filesz) {
        std::memcpy(block, g_tls_template, g_tls_filesz);
    }
    auto* tcb = reinterpret_cast<std::uint64_t*>(block + area);
    tcb[0] = reinterpret_cast<std::uint64_t>(tcb);
    tcb[1] = reinterpret_cast<std::uint64_t>(g_dtv_zero);
    tcb[2] = reinterpret_cast<std::uint64_t>(t);
    t->block = block;
    t->tls_generation = g_tls_generation.load(std::memory_order_acquire);
    t->thread_pointer = tcb[0];
    set_slot(t->thread_pointer);
    t_current = t;
}

// Handles of the last records freed after a join or a detached thread's end: a
// later join or detach of one of them answers "invalid" (joined or detached), as
// it did while the record was kept. Under the lock.
constexpr std::size_t kGoneHandles = 1024;
GuestThread* g_gone[kGoneHandles] = {};
std::size_t g_gone_next = 0;

bool gone_locked(GuestThread* handle) {
    for (GuestThread* g : g_gone) {
        if (g == handle && handle != nullptr) {
            return true;
        }
    }
    return false;
}

// A new record may get the address of a freed one: that handle is live again.
void forget_gone_locked(GuestThread* t) {
    for (GuestThread*& g : g_gone) {
        if (g == t) {
            g = nullptr;
        }
    }
}

// Takes a record off the list (it is freed next) and remembers its handle; called
// under the lock.
void unlink_locked(GuestThread* t) {
    for (GuestThread** link = &g_threads; *link; link = &(*link)->next) {
        if (*link == t) {
            *link = t->next;
            break;
        }
    }
    g_gone[g_gone_next++ % kGoneHandles] = t;
}

GuestThread* new_record() {
    auto* t = static_cast<GuestThread*>(std::calloc(1, sizeof(GuestThread)));
    if (t) {
        t->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    }
    return t;
}

GuestThread* attach_host(const char* name) {
    if (GuestThread* t = t_current) {
        copy_name(t->name, name);
        // A thread attached on demand before the game's TLS template was registered
        // gets a block built from the template now (no game code has used it yet).
        if (t->tls_generation != g_tls_generation.load(std::memory_order_acquire)) {
            std::uint8_t* early = t->block;
            attach(t);
            std::free(early);
        }
        return t;
    }
    GuestThread* t = new_record();
    if (!t) {
        runtime_thread_stop(1, "Cannot allocate guest thread\n");
    }
    t->host = pthread_self();
    t->host_owned = 1;
    t->policy = 1;
    t->priority = kDefaultPriority;
    t->inherit = 4;
    t->stack_size = kDefaultStack;
    t->affinity = kDefaultAffinity;
    copy_name(t->name, name);
    attach(t);
    std::lock_guard guard(g_lock);
    forget_gone_locked(t);
    t->next = g_threads;
    g_threads = t;
    return t;
}

// Both lookups run under g_lock.
GuestThreadAttr* find_attr_locked(GuestThreadAttr* handle) {
    if (!handle) {
        return nullptr;
    }
    for (GuestThreadAttr* a = g_attributes; a; a = a->next) {
        if (a == handle) {
            return a->magic == kAttrMagic ? a : nullptr;
        }
    }
    return nullptr;
}

GuestThread* find_thread_locked(GuestThread* handle) {
    if (!handle) {
        return nullptr;
    }
    for (GuestThread* t = g_threads; t; t = t->next) {
        if (t == handle) {
            return t;
        }
    }
    return nullptr;
}

// Runs f on the record under the lock; ESRCH when the handle names none.
template <typename F>
std::uint32_t with_thread(GuestThread* handle, F&& f) {
    std::lock_guard guard(g_lock);
    GuestThread* t = find_thread_locked(handle);
    if (!t) {
        return kThreadEsrch;
    }
    return f(*t);
}

// Frees a record that is off the list and whose thread has ended, with its guest
// thread block.
void free_record(GuestThread* t) {
    std::free(t->block);
    std::free(t);
}

std::atomic_ref<std::uint32_t> host_ready(GuestThread* t) {
    return std::atomic_ref<std::uint32_t>(t->host_ready);
}

// The creator stores the host handle after the host thread started; callers that
// need it (join, detach) wait for that, which takes at most the host's creation.
void wait_host_ready(GuestThread* t) {
    while (host_ready(t).load(std::memory_order_acquire) == 0) {
        compat_wait_address(&t->host_ready, 0, nullptr, false);
    }
}

void* host_start(void* argument) {
    auto* t = static_cast<GuestThread*>(argument);
    attach(t);
    char name[sizeof(t->name)];
    {
        // A rename from another thread may be writing the name right now.
        std::lock_guard guard(g_lock);
        std::memcpy(name, t->name, sizeof(name));
    }
    name_host_thread(name);
    apply_affinity_here(t);
    if (_setjmp(t->exit_jump) == 0) {
        t->exit_value = reinterpret_cast<std::uint64_t>(t->entry(t->argument));
    }
    runtime_thread_keys_cleanup();
    std::uint8_t* teb = t_teb;
    const std::uint64_t value = t->exit_value;
    bool gone = false;
    {
        // After this a joiner or a detach may free the record: it is not touched again.
        std::lock_guard guard(g_lock);
        t->exited = 1;
        ++g_exited;
        if (t->detached) {
            unlink_locked(t); // nobody can join it: its record goes with the thread
            gone = true;
        }
    }
    t_current = nullptr;
    // Nothing reads GS on this thread any more: the block can serve the next thread.
    t_teb = nullptr;
    give_back_teb(teb);
    if (gone) {
        free_record(t);
    }
    return reinterpret_cast<void*>(value);
}

std::uint32_t create(GuestThread** handle, GuestThreadAttr** attr, runtime_thread_entry entry,
                     void* argument, const char* name) {
    if (!handle || !entry) {
        return kThreadEinval;
    }
    GuestThreadAttr copy{};
    if (attr) {
        std::lock_guard guard(g_lock);
        GuestThreadAttr* a = find_attr_locked(*attr);
        if (!a) {
            return kThreadEinval;
        }
        copy = *a;
    } else {
        copy.policy = 1;
        copy.priority = kDefaultPriority;
        copy.stack_size = kDefaultStack;
        copy.affinity = kDefaultAffinity;
    }
    GuestThread* t = static_cast<GuestThread*>(std::calloc(1, sizeof(GuestThread)));
    if (!t) {
        return kThreadEnomem;
    }
    t->id = g_next_id.fetch_add(1, std::memory_order_relaxed);
    t->detach_state = copy.detach_state;
    t->policy = copy.policy;
    t->priority = copy.priority;
    t->inherit = copy.inherit;
    t->stack_size = copy.stack_size;
    t->guard_size = copy.guard_size;
    t->affinity = copy.affinity;
    t->entry = entry;
    t->argument = argument;
    t->detached = copy.detach_state == 1 ? 1 : 0;
    copy_name(t->name, name ? name : "guest");

    std::uint64_t stack = copy.stack_size < 64 * 1024 ? 64 * 1024 : copy.stack_size;
    // The record may be joined and freed as soon as the host thread runs.
    char created_name[sizeof(t->name)];
    std::memcpy(created_name, t->name, sizeof(created_name));
    const int priority = t->priority;
    const bool created_detached = t->detached != 0;
    {
        std::lock_guard guard(g_lock);
        forget_gone_locked(t);
        t->next = g_threads;
        g_threads = t;
        ++g_created;
    }
    *handle = t;

    pthread_attr_t host_attr;
    pthread_attr_init(&host_attr);
    pthread_attr_setstacksize(&host_attr, stack + 256 * 1024);
    if (t->detached) {
        pthread_attr_setdetachstate(&host_attr, PTHREAD_CREATE_DETACHED);
    }
    // No lock across the host's creation: handle users that need the host handle
    // (join, detach) wait for it on the record instead.
    pthread_t host{};
    const int error = pthread_create(&host, &host_attr, host_start, t);
    pthread_attr_destroy(&host_attr);
    if (error != 0) {
        runtime_thread_stop(21, "STOP: host pthread_create failed: %d\n", error);
    }
    std::printf("Runtime: guest thread '%s' created (stack=%llu, prio=%d)\n", created_name,
                static_cast<unsigned long long>(stack), priority);
    bool detach_host = false;
    {
        std::lock_guard guard(g_lock);
        if (find_thread_locked(t) != nullptr) {
            t->host = host;
            // A detach that came before the handle was stored left the host part to us.
            detach_host = t->detached && !created_detached;
            host_ready(t).store(1, std::memory_order_release);
            // Under the lock: a joiner frees the record only after taking it.
            compat_wake_address(&t->host_ready, -1);
        } else {
            // Detached and ended already (a joinable record stays until joined).
            detach_host = !created_detached;
        }
    }
    if (detach_host) {
        pthread_detach(host);
    }
    return kThreadOk;
}

bool affinity_enabled() {
    static const bool enabled = [] {
        const char* v = std::getenv("VT_AFFINITY");
        return v && v[0] == '1';
    }();
    return enabled;
}

int posix_code(std::uint32_t code) {
    return static_cast<int>(code & 0xFFFF);
}

// Looks the attribute handle up and applies the change under the lock.
template <typename F>
std::uint32_t with_attr(GuestThreadAttr** attr, F&& f) {
    if (!attr) {
        return kThreadEinval;
    }
    std::lock_guard guard(g_lock);
    GuestThreadAttr* a = find_attr_locked(*attr);
    if (!a) {
        return kThreadEinval;
    }
    return f(*a);
}

} // namespace

void runtime_thread_stop(int code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    runtime_stop_va(code, format, args);
}

std::uint32_t runtime_thread_tcb_offset() {
    if (!g_slot_taken.exchange(true, std::memory_order_acq_rel)) {
        if (kSlot >= 64) {
            runtime_thread_stop(21, "STOP: no TEB TLS slot below 64 (got %lu)\n",
                                static_cast<unsigned long>(kSlot));
        }
    }
    return kTebSlotsOffset + 8 * kSlot;
}

void runtime_set_main_tls(const void* image, std::uint64_t init_size, std::uint64_t total_size,
                          std::uint64_t alignment) {
    g_tls_template = image;
    g_tls_filesz = init_size;
    g_tls_memsz = total_size;
    g_tls_align = alignment == 0 ? 16 : alignment;
    g_tls_generation.fetch_add(1, std::memory_order_acq_rel);
}

GuestThread* runtime_thread_current() {
    if (GuestThread* t = t_current) {
        return t;
    }
    return attach_host("host");
}

GuestThread* runtime_thread_attach_main() {
    return attach_host("main");
}

GuestThread* runtime_thread_attach_host(const char* name) {
    return attach_host(name ? name : "host");
}

int runtime_thread_spawn(GuestThread** handle, runtime_thread_entry entry, void* argument,
                         std::uint64_t stack_size, const char* name) {
    if (stack_size != 0 && stack_size < kMinStack) {
        return 22;
    }
    if (!handle || !entry) {
        return 22;
    }
    GuestThreadAttr* attr = nullptr;
    std::uint32_t code = runtime_thread::attr_init(&attr);
    if (code != kThreadOk) {
        return posix_code(code);
    }
    if (stack_size != 0) {
        runtime_thread::attr_set_stack(&attr, stack_size);
    }
    code = create(handle, &attr, entry, argument, name);
    runtime_thread::attr_destroy(&attr);
    return posix_code(code);
}

int runtime_thread_join_spawned(GuestThread* handle, void** value) {
    return posix_code(runtime_thread::thread_join(handle, value));
}

std::uint32_t runtime_thread_id(const GuestThread* thread) {
    return thread ? thread->id : 0;
}

std::uint32_t runtime_thread_current_id() {
    return runtime_thread_current()->id;
}

std::uint64_t runtime_thread_pointer() {
    return runtime_thread_current()->thread_pointer;
}

const char* runtime_thread_name(const GuestThread* thread) {
    return thread ? thread->name : "";
}

void* runtime_thread_environment_block() {
    return t_teb;
}

void apply_affinity_here(GuestThread* t) {
    if (!t || !affinity_enabled() || t->affinity == kDefaultAffinity) {
        return;
    }
    std::uint64_t host_mask = 0;
    for (int i = 0; i < 7; ++i) {
        if (t->affinity & (1ull << i)) {
            host_mask |= 1ull << (2 * i);
        }
    }
    if (host_mask == 0) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < 64; ++i) {
        if (host_mask & (1ull << i)) {
            CPU_SET(i, &set);
        }
    }
    const bool ok = pthread_setaffinity_np(pthread_self(), sizeof(set), &set) == 0;
    std::printf("Runtime: thread '%s' on PS4 cores 0x%llx (host mask 0x%llx)%s\n", t->name,
                static_cast<unsigned long long>(t->affinity),
                static_cast<unsigned long long>(host_mask), ok ? "" : " failed");
}

RuntimeThreadCounters runtime_thread_counters() {
    std::lock_guard guard(g_lock);
    std::size_t listed = 0;
    for (GuestThread* t = g_threads; t; t = t->next) {
        ++listed;
    }
    return {g_created, g_exited, g_joined_count, listed};
}

void runtime_thread_report() {
    RuntimeThreadCounters c = runtime_thread_counters();
    std::printf("Runtime: guest threads created=%zu, exited=%zu, joined=%zu\n", c.created, c.exited,
                c.joined);
}

namespace runtime_thread {

GuestThread* thread_self() {
    return runtime_thread_current();
}

int* guest_error() {
    return runtime_errno();
}

std::uint32_t attr_init(GuestThreadAttr** attr) {
    if (!attr) {
        return kThreadEinval;
    }
    auto* a = static_cast<GuestThreadAttr*>(std::calloc(1, sizeof(GuestThreadAttr)));
    if (!a) {
        return kThreadEnomem;
    }
    a->magic = kAttrMagic;
    a->policy = 1;
    a->priority = kDefaultPriority;
    a->inherit = 4;
    a->stack_size = kDefaultStack;
    a->guard_size = 4096;
    a->affinity = kDefaultAffinity;
    std::lock_guard guard(g_lock);
    a->next = g_attributes;
    g_attributes = a;
    *attr = a;
    return kThreadOk;
}

std::uint32_t attr_destroy(GuestThreadAttr** attr) {
    if (!attr) {
        return kThreadEinval;
    }
    GuestThreadAttr* found = nullptr;
    {
        std::lock_guard guard(g_lock);
        found = find_attr_locked(*attr);
        if (!found) {
            return kThreadEinval;
        }
        for (GuestThreadAttr** link = &g_attributes; *link; link = &(*link)->next) {
            if (*link == found) {
                *link = found->next;
                break;
            }
        }
        found->magic = 0;
    }
    std::free(found);
    *attr = nullptr;
    return kThreadOk;
}

std::uint32_t attr_get(GuestThread* thread, GuestThreadAttr** attr) {
    if (!attr) {
        return kThreadEinval;
    }
    std::lock_guard guard(g_lock);
    GuestThreadAttr* a = find_attr_locked(*attr);
    if (!a) {
        return kThreadEinval;
    }
    GuestThread* t = find_thread_locked(thread);
    if (!t) {
        return kThreadEsrch;
    }
    a->detach_state = t->detached ? 1 : 0;
    a->policy = t->policy;
    a->priority = t->priority;
    a->inherit = t->inherit;
    a->stack_size = t->stack_size;
    a->guard_size = t->guard_size;
    a->affinity = t->affinity;
    return kThreadOk;
}

std::uint32_t attr_affinity(GuestThreadAttr** attr, std::uint64_t* mask) {
    if (!mask) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        *mask = a.affinity;
        return kThreadOk;
    });
}

std::uint32_t attr_set_stack(GuestThreadAttr** attr, std::uint64_t size) {
    if (size < kMinStack) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.stack_size = size;
        return kThreadOk;
    });
}

std::uint32_t attr_set_stack_area(GuestThreadAttr** attr, void* address, std::uint64_t size) {
    if (!address || size < kMinStack) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.stack_size = size;
        return kThreadOk;
    });
}

std::uint32_t attr_set_detach(GuestThreadAttr** attr, int state) {
    if (state != 0 && state != 1) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.detach_state = static_cast<std::uint32_t>(state);
        return kThreadOk;
    });
}

std::uint32_t attr_set_policy(GuestThreadAttr** attr, int policy) {
    if (policy < 1 || policy > 3) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.policy = static_cast<std::uint32_t>(policy);
        return kThreadOk;
    });
}

std::uint32_t attr_set_param(GuestThreadAttr** attr, const int* param) {
    if (!param) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.priority = param[0];
        return kThreadOk;
    });
}

std::uint32_t attr_set_affinity(GuestThreadAttr** attr, std::uint64_t mask) {
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.affinity = mask;
        return kThreadOk;
    });
}

std::uint32_t attr_set_inherit(GuestThreadAttr** attr, int inherit) {
    if (inherit != 0 && inherit != 4) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.inherit = static_cast<std::uint32_t>(inherit);
        return kThreadOk;
    });
}

std::uint32_t attr_get_detach(GuestThreadAttr** attr, int* state) {
    if (!state) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        *state = static_cast<int>(a.detach_state);
        return kThreadOk;
    });
}

std::uint32_t attr_get_stack(GuestThreadAttr** attr, std::uint64_t* size) {
    if (!size) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        *size = a.stack_size;
        return kThreadOk;
    });
}

std::uint32_t attr_get_param(GuestThreadAttr** attr, int* param) {
    if (!param) {
        return kThreadEinval;
    }
    return with_attr(attr, [&](GuestThreadAttr& a) {
        param[0] = a.priority;
        return kThreadOk;
    });
}

std::uint32_t attr_set_guard(GuestThreadAttr** attr, std::uint64_t size) {
    return with_attr(attr, [&](GuestThreadAttr& a) {
        a.guard_size = size;
        return kThreadOk;
    });
}

std::uint32_t thread_create(GuestThread** thread, GuestThreadAttr** attr,
                            runtime_thread_entry entry, void* argument, const char* name) {
    return create(thread, attr, entry, argument, name);
}

std::uint32_t thread_join(GuestThread* thread, void** value) {
    GuestThread* self = t_current;
    {
        std::lock_guard guard(g_lock);
        GuestThread* t = find_thread_locked(thread);
        if (!t || t->host_owned) {
            return t == nullptr && gone_locked(thread) ? kThreadEinval : kThreadEsrch;
        }
        if (t == self) {
            return kThreadEdeadlk;
        }
        if (t->detached || t->joined) {
            return kThreadEinval;
        }
        // From here only this call frees the record.
        t->joined = 1;
    }
    wait_host_ready(thread);
    int error = pthread_join(thread->host, nullptr);
    if (error != 0) {
        runtime_thread_stop(21, "STOP: host pthread_join failed: %d\n", error);
    }
    if (value) {
        *value = reinterpret_cast<void*>(thread->exit_value);
    }
    {
        std::lock_guard guard(g_lock);
        unlink_locked(thread);
        ++g_joined_count;
    }
    free_record(thread);
    return kThreadOk;
}

std::uint32_t thread_detach(GuestThread* thread) {
    GuestThread* gone = nullptr;
    pthread_t host{};
    bool detach_host = false;
    {
        std::lock_guard guard(g_lock);
        GuestThread* t = find_thread_locked(thread);
        if (!t) {
            return gone_locked(thread) ? kThreadEinval : kThreadEsrch;
        }
        // A joined thread's host handle is gone; detaching it again would hand the
        // host library a dead handle.
        if (t->detached || t->joined) {
            return kThreadEinval;
        }
        t->detached = 1;
        if (!t->host_owned) {
            // A brand-new thread's host handle may not be stored yet; then its
            // creator detaches the host thread when it stores the handle.
            if (host_ready(t).load(std::memory_order_acquire) != 0) {
                host = t->host;
                detach_host = true;
            }
            if (t->exited) {
                unlink_locked(t); // already ended: nobody can join it any more
                gone = t;
            }
        }
    }
    if (detach_host) {
        pthread_detach(host);
    }
    if (gone != nullptr) {
        free_record(gone);
    }
    return kThreadOk;
}

void thread_exit(void* value) {
    GuestThread* t = t_current;
    if (!t || t->host_owned) {
        runtime_thread_stop(21, "STOP: pthread_exit on host-owned/main thread\n");
    }
    t->exit_value = reinterpret_cast<std::uint64_t>(value);
    _longjmp(t->exit_jump, 1);
}

std::uint32_t thread_yield() {
    sched_yield();
    return kThreadOk;
}

// Records of joined or ended detached threads are freed: fields are read and
// written under the lock, while the handle is known to name a record.
std::uint32_t thread_get_prio(GuestThread* thread, int* priority) {
    return with_thread(thread, [&](GuestThread& t) {
        if (!priority) {
            return kThreadEinval;
        }
        *priority = t.priority;
        return kThreadOk;
    });
}

int thread_get_threadid(GuestThread* thread) {
    int id = 0;
    with_thread(thread, [&](GuestThread& t) {
        id = static_cast<int>(t.id);
        return kThreadOk;
    });
    return id;
}

std::uint32_t thread_set_prio(GuestThread* thread, int priority) {
    return with_thread(thread, [&](GuestThread& t) {
        t.priority = priority;
        return kThreadOk;
    });
}

std::uint32_t thread_set_affinity(GuestThread* thread, std::uint64_t mask) {
    const std::uint32_t code = with_thread(thread, [&](GuestThread& t) {
        t.affinity = mask;
        return kThreadOk;
    });
    if (code == kThreadOk && thread == t_current) {
        apply_affinity_here(thread); // the caller's own record cannot go away meanwhile
    }
    return code;
}

std::uint32_t thread_get_affinity(GuestThread* thread, std::uint64_t* mask) {
    return with_thread(thread, [&](GuestThread& t) {
        if (!mask) {
            return kThreadEinval;
        }
        *mask = t.affinity;
        return kThreadOk;
    });
}

std::uint32_t thread_rename(GuestThread* thread, const char* name) {
    char copy[sizeof(thread->name)];
    {
        std::lock_guard guard(g_lock);
        if (find_thread_locked(thread) == nullptr) {
            return kThreadEsrch;
        }
        if (!name) {
            return kThreadEinval;
        }
        copy_name(thread->name, name);
        std::memcpy(copy, thread->name, sizeof(copy));
    }
    if (thread == t_current) {
        name_host_thread(copy);
    }
    return kThreadOk;
}

int thread_equal(GuestThread* a, GuestThread* b) {
    return a == b ? 1 : 0;
}

int posix_attr_init(GuestThreadAttr** attr) {
    return posix_code(attr_init(attr));
}

int posix_attr_destroy(GuestThreadAttr** attr) {
    return posix_code(attr_destroy(attr));
}

int posix_attr_set_detach(GuestThreadAttr** attr, int state) {
    return posix_code(attr_set_detach(attr, state));
}

int posix_attr_set_stack(GuestThreadAttr** attr, std::uint64_t size) {
    return posix_code(attr_set_stack(attr, size));
}

int posix_attr_set_param(GuestThreadAttr** attr, const int* param) {
    return posix_code(attr_set_param(attr, param));
}

int posix_create(GuestThread** thread, GuestThreadAttr** attr, runtime_thread_entry entry,
                 void* argument) {
    return posix_code(create(thread, attr, entry, argument, "posix"));
}

int posix_create_name(GuestThread** thread, GuestThreadAttr** attr, runtime_thread_entry entry,
                      void* argument, const char* name) {
    return posix_code(create(thread, attr, entry, argument, name));
}

int posix_join(GuestThread* thread, void** value) {
    return posix_code(thread_join(thread, value));
}

} // namespace runtime_thread

namespace {

template <typename F>
void* address_of(F* function) {
    return reinterpret_cast<void*>(function);
}

using namespace runtime_thread;

const RuntimeEntry kThreadTable[] = {
    {"aI+OeCz8xrQ#p#J", address_of(&thread_self)},
    {"EotR8a3ASf4#I#J", address_of(&thread_self)},
    {"9BcDykPmo1I#p#J", address_of(&guest_error)},
    {"nsYoNRywwNg#p#J", address_of(&attr_init)},
    {"62KCwEMmzcM#p#J", address_of(&attr_destroy)},
    {"x1X76arYMxU#p#J", address_of(&attr_get)},
    {"8+s5BzZjxSg#p#J", address_of(&attr_affinity)},
    {"UTXzJbWhhTE#p#J", address_of(&attr_set_stack)},
    {"Bvn74vj6oLo#p#J", address_of(&attr_set_stack_area)},
    {"-Wreprtu0Qs#p#J", address_of(&attr_set_detach)},
    {"4+h9EzwKF4I#p#J", address_of(&attr_set_policy)},
    {"DzES9hQF4f4#p#J", address_of(&attr_set_param)},
    {"3qxgM4ezETA#p#J", address_of(&attr_set_affinity)},
    {"eXbUSpEaTsA#p#J", address_of(&attr_set_inherit)},
    {"JaRMy+QcpeU#p#J", address_of(&attr_get_detach)},
    {"-fA+7ZlGDQs#p#J", address_of(&attr_get_stack)},
    {"FXPWHNk8Of0#p#J", address_of(&attr_get_param)},
    {"El+cQ20DynU#p#J", address_of(&attr_set_guard)},
    {"6UgtwV+0zb4#p#J", address_of(&thread_create)},
    {"onNY9Byn-W8#p#J", address_of(&thread_join)},
    {"4qGrR6eoP9Y#p#J", address_of(&thread_detach)},
    {"3kg7rT0NQIs#p#J", address_of(&thread_exit)},
    {"T72hz6ffq08#p#J", address_of(&thread_yield)},
    {"1tKyG7RlMJo#p#J", address_of(&thread_get_prio)},
    {"EI-5-jlq2dE#p#J", address_of(&thread_get_threadid)},
    {"W0Hpm2X0uPE#p#J", address_of(&thread_set_prio)},
    {"bt3CTBKmGyI#p#J", address_of(&thread_set_affinity)},
    {"rcrVFJsQWRY#p#J", address_of(&thread_get_affinity)},
    {"GBUY7ywdULE#p#J", address_of(&thread_rename)},
    {"3PtV6p3QNX4#p#J", address_of(&thread_equal)},
    {"wtkt-teR1so#I#J", address_of(&posix_attr_init)},
    {"zHchY8ft5pk#I#J", address_of(&posix_attr_destroy)},
    {"E+tyo3lp5Lw#I#J", address_of(&posix_attr_set_detach)},
    {"2Q0z6rnBrTE#I#J", address_of(&posix_attr_set_stack)},
    {"euKRgm0Vn2M#I#J", address_of(&posix_attr_set_param)},
    {"OxhIB8LB-PQ#I#J", address_of(&posix_create)},
    {"Jmi+9w9u0E4#I#J", address_of(&posix_create_name)},
    {"h9CcP3J0oVM#I#J", address_of(&posix_join)},
    {"FJrT5LuUBAU#I#J", address_of(&thread_exit)},
};
static_assert(sizeof(kThreadTable) / sizeof(kThreadTable[0]) == 39);

} // namespace

void* runtime_thread_resolve(const char* canonical_name) {
    return runtime_find_entry(kThreadTable, canonical_name);
}
