// VT_WATCH: a hardware write (or read-write) watch on one field of a game object,
// through perf breakpoints on every thread of the process. Hits are noted by the
// SIGTRAP handler and printed by the watch thread.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <dirent.h>
#include <linux/hw_breakpoint.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/fault/fault.h"
#include "runtime/fault/fault_internal.h"

namespace runtime_fault {
namespace {

// Compared with si_code to tell traps raised by perf breakpoints from other SIGTRAPs.
constexpr int kTrapPerf = 6;
constexpr std::size_t kMaxSeen = 256;

struct Hit {
    std::uint64_t rip;
    std::uint32_t value;
    std::uint64_t stack_word;
};

// The address currently watched; 0 makes watch_on_trap decline every trap that is not the probe's.
std::atomic<std::uint64_t> g_watch_address{0};
// True only while breakpoints_work has its probe breakpoint open, so the probe's trap is counted
// rather than reported.
std::atomic<bool> g_probing{false};
std::atomic<std::uint32_t> g_probe_hits{0};
volatile std::uint32_t g_probe_word = 0;
// g_seen, g_hits and g_hit_ready share slot numbers: remember claims a slot for a new rip, the
// trap handler fills the hit, then marks the slot ready.
std::atomic<std::uint64_t> g_seen[kMaxSeen];
std::atomic<std::size_t> g_seen_count{0};
Hit g_hits[kMaxSeen];
std::atomic<std::uint32_t> g_hit_ready[kMaxSeen];
// The next slot to print; only print_hits_now advances it.
std::size_t g_hits_printed = 0;

// Remembers rip; true when it was new (at most 256 are remembered).
bool remember(std::uint64_t rip, std::size_t* slot) {
    std::size_t count = g_seen_count.load(std::memory_order_acquire);
    for (;;) {
        for (std::size_t i = 0; i < count; ++i) {
            if (g_seen[i].load(std::memory_order_relaxed) == rip) {
                return false;
            }
        }
        if (count >= kMaxSeen) {
            return false;
        }
        // On failure count holds the current value, and the scan repeats over the longer list
        // before another claim is tried.
        if (g_seen_count.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel)) {
            g_seen[count].store(rip, std::memory_order_release);
            *slot = count;
            return true;
        }
    }
}

void print_hits_now() {
    const std::uint8_t* image = image_base();
    auto base = reinterpret_cast<std::uint64_t>(image);
    // Hits print in slot order and stop at the first slot not yet ready, so a later hit waits
    // until the earlier slots are filled.
    while (g_hits_printed < kMaxSeen &&
           g_hit_ready[g_hits_printed].load(std::memory_order_acquire) != 0) {
        const Hit& h = g_hits[g_hits_printed++];
        float as_float;
        std::memcpy(&as_float, &h.value, 4);
        std::printf("Watch: written by image+%#llx (after the write), value %#x (%g), [rsp] "
                    "image+%#llx\n",
                    static_cast<unsigned long long>(h.rip - base), h.value,
                    static_cast<double>(as_float),
                    static_cast<unsigned long long>(h.stack_word - base));
    }
}

perf_event_attr breakpoint(std::uint64_t address, bool read_write);

long perf_open(perf_event_attr* attr, pid_t tid) {
    // tid 0 means the calling thread, cpu -1 follows the thread on any CPU, and group -1 opens a
    // standalone event.
    return syscall(SYS_perf_event_open, attr, tid, -1, -1, PERF_FLAG_FD_CLOEXEC);
}

// Owns one breakpoint descriptor per thread; each arm closes all previous descriptors before
// opening new ones.
class Arming {
public:
    // Arms every other thread; false (with the reason) when breakpoints are unavailable.
    bool arm(std::uint64_t address, bool read_write, const char** reason) {
        for (auto& [tid, fd] : fds_) {
            close(fd);
        }
        fds_.clear();
        pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        DIR* dir = opendir("/proc/self/task");
        if (!dir) {
            *reason = std::strerror(errno);
            return false;
        }
        bool any = false;
        int last_error = 0;
        while (dirent* d = readdir(dir)) {
            // The "." and ".." entries parse to 0 and are skipped, as is the calling thread.
            pid_t tid = static_cast<pid_t>(std::atoi(d->d_name));
            if (tid <= 0 || tid == self) {
                continue;
            }
            perf_event_attr attr = breakpoint(address, read_write);
            long fd = perf_open(&attr, tid);
            if (fd < 0) {
                last_error = errno;
                continue;
            }
            fds_[tid] = static_cast<int>(fd);
            any = true;
        }
        closedir(dir);
        // Fails only when no thread got a breakpoint and some open failed; with no other threads
        // at all it succeeds.
        if (!any && last_error != 0) {
            *reason = std::strerror(last_error);
            return false;
        }
        return true;
    }

private:
    std::map<pid_t, int> fds_;
};

// sigtrap with sample_period 1 sends SIGTRAP to the accessing thread on every matched 4-byte
// access, in user mode only, and the breakpoint is dropped on exec.
perf_event_attr breakpoint(std::uint64_t address, bool read_write) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.bp_type = read_write ? HW_BREAKPOINT_RW : HW_BREAKPOINT_W;
    attr.bp_addr = address;
    attr.bp_len = HW_BREAKPOINT_LEN_4;
    attr.sample_period = 1;
    attr.sigtrap = 1;
    attr.remove_on_exec = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    return attr;
}

// Checks on the calling thread that a breakpoint can be set and that it fires (some
// virtual machines accept breakpoints that never trigger).
bool breakpoints_work(const char** reason) {
    perf_event_attr attr = breakpoint(reinterpret_cast<std::uint64_t>(&g_probe_word), false);
    // Probing is switched on before the open, so the trap raised by the write below is counted by
    // watch_on_trap.
    g_probing.store(true, std::memory_order_release);
    long fd = perf_open(&attr, 0);
    if (fd < 0) {
        *reason = std::strerror(errno);
        g_probing.store(false, std::memory_order_release);
        return false;
    }
    // This write to the probe word should trip the breakpoint on the calling thread before the
    // descriptor is closed.
    g_probe_word = g_probe_word + 1;
    close(static_cast<int>(fd));
    g_probing.store(false, std::memory_order_release);
    if (g_probe_hits.load(std::memory_order_acquire) == 0) {
        *reason = "they do not trigger on this machine";
        return false;
    }
    return true;
}

void watch_main(std::uint64_t object_offset, std::uint64_t field, bool read_write) {
    const std::uint8_t* image = image_base();
    if (!image) {
        return;
    }
    const char* why = nullptr;
    if (!breakpoints_work(&why)) {
        std::printf("Watch: not available (hardware breakpoints: %s)\n", why);
        return;
    }
    Arming arming;
    std::uint64_t armed = 0;
    unsigned round = 0;
    for (;; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        print_hits_now();
        std::uint64_t pointer = 0;
        // A round is skipped when the object pointer cannot be read or is null.
        if (!runtime_guarded_read(image + object_offset, &pointer, 8) || pointer == 0) {
            continue;
        }
        std::uint64_t address = pointer + field;
        bool changed = address != armed;
        // An unchanged address is re-armed every tenth round, about every 5 s (rounds 0, 10, 20,
        // ...), which also covers threads started since the last arm.
        if (!changed && round % 10 != 0) {
            continue;
        }
        if (changed) {
            std::printf(
                "Watch: %#llx (object %#llx + %#llx)\n", static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(pointer), static_cast<unsigned long long>(field));
        }
        // The address is published before arming, so a trap from a just-opened breakpoint already
        // finds it.
        g_watch_address.store(address, std::memory_order_release);
        const char* reason = nullptr;
        if (!arming.arm(address, read_write, &reason)) {
            std::printf("Watch: not available (hardware breakpoints: %s)\n", reason);
            // Clearing the address makes later traps fall through to the caller, and the watch
            // thread ends.
            g_watch_address.store(0, std::memory_order_release);
            return;
        }
        armed = address;
    }
}

} // namespace

void watch_set_address(std::uint64_t address) {
    g_watch_address.store(address, std::memory_order_release);
}

void watch_print_hits() {
    print_hits_now();
}

// Returns true when the trap belonged to the watch or the probe; false leaves the SIGTRAP to the
// caller.
bool watch_on_trap(const siginfo_t* info, const ucontext_t* uc) {
    if (info->si_code == kTrapPerf && g_probing.load(std::memory_order_acquire)) {
        g_probe_hits.fetch_add(1, std::memory_order_acq_rel);
        return true;
    }
    std::uint64_t address = g_watch_address.load(std::memory_order_acquire);
    if (address == 0 || info->si_code != kTrapPerf) {
        return false;
    }
    auto rip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    std::size_t slot;
    // Only the first trap at each rip is stored; repeats still return true but record nothing.
    if (remember(rip, &slot)) {
        Hit& h = g_hits[slot];
        h.rip = rip;
        h.value = 0;
        h.stack_word = 0;
        // The value is read after the write, and the stack word is the one at the trapping
        // thread's rsp; either stays 0 when it cannot be read.
        runtime_fault_safe_read(reinterpret_cast<const void*>(address), &h.value, 4);
        runtime_fault_safe_read(reinterpret_cast<const void*>(
                                    static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP])),
                                &h.stack_word, 8);
        // The release store pairs with the acquire in print_hits_now, so the hit's fields are
        // visible before the hit is printed.
        g_hit_ready[slot].store(1, std::memory_order_release);
    }
    return true;
}

// Parses a VT_WATCH value: "<object pointer offset>:<field offset>[:rw]" in hex.
bool parse_watch(const char* text, std::uint64_t* object_offset, std::uint64_t* field,
                 bool* read_write) {
    // Example: "1a0:38:rw" gives object offset 0x1a0, field 0x38 and a read-write watch; any ":rw"
    // in the text selects read-write.
    unsigned long long o = 0, k = 0;
    if (!text || std::sscanf(text, "%llx:%llx", &o, &k) != 2) {
        return false;
    }
    *object_offset = o;
    *field = k;
    *read_write = std::strstr(text, ":rw") != nullptr;
    return true;
}

} // namespace runtime_fault

void runtime_watch_start() {
    const char* value = std::getenv("VT_WATCH");
    if (!value) {
        return;
    }
    std::uint64_t object_offset, field;
    bool read_write;
    if (!runtime_fault::parse_watch(value, &object_offset, &field, &read_write)) {
        return;
    }
    // The detached thread runs for the life of the process unless breakpoints prove unavailable.
    std::thread(runtime_fault::watch_main, object_offset, field, read_write).detach();
}
