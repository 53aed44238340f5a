#include "extras/vtport_sampler.h"

#include "common/exit_hooks.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <link.h>
#include <mutex>
#include <pthread.h>
#include <semaphore.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <ucontext.h>
#include <unistd.h>
#include <vector>

namespace VtSampler {
namespace {

constexpr int kSignal = SIGPROF;
constexpr std::size_t kMaxFrames = 24;
constexpr std::uint64_t kScanBytes = 0x20000; // 128 KiB above the stack pointer
constexpr std::size_t kMaxWords = kScanBytes / 8;
constexpr std::size_t kMaxModules = 1024;
constexpr long kAnswerNs = 2'000'000; // a thread that does not answer in 2 ms is skipped

pid_t Tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

struct Target {
    std::string name;
    pid_t tid = 0;
    std::uint64_t stack_base = 0;
    std::uint64_t serial = 0;
};

std::mutex targets_mutex;
std::vector<Target> targets;   // guarded by targets_mutex
std::uint64_t next_serial = 1; // guarded by targets_mutex
std::once_flag start_once;

// The one request slot shared by the sampler and the interrupted thread's handler. The sampler
// asks one thread at a time. A request is armed by storing the asked thread's id in `state`, so
// that a handler claims it (id -> kBusy) only for its own thread, in one step: a late handler of
// a withdrawn request can never take the next thread's request and scan up to that thread's
// stack base.
enum : std::int64_t { kIdle = 0, kBusy = -1, kDone = -2 };
struct Slot {
    std::atomic<std::int64_t> state{kIdle};
    std::atomic<std::uint64_t> stack_base{0};
    std::uint64_t ip = 0;
    std::uint64_t sp = 0;
    std::size_t count = 0;
    std::uint64_t words[kMaxWords];
    sem_t answered;
};
Slot* slot = nullptr; // allocated once, before the handler is installed

void Handler(int, siginfo_t*, void* context) {
    const int saved_errno = errno;
    Slot* s = slot;
    std::int64_t expected = Tid();
    if (s != nullptr &&
        s->state.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        s->ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
        s->sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
        const std::uint64_t base = s->stack_base.load(std::memory_order_relaxed);
        std::uint64_t address = s->sp & ~std::uint64_t{7};
        const std::uint64_t limit = s->sp + kScanBytes;
        std::size_t n = 0;
        while (n < kMaxWords && address + 8 <= base && address < limit) {
            s->words[n++] = *reinterpret_cast<const std::uint64_t*>(address);
            address += 8;
        }
        s->count = n;
        s->state.store(kDone, std::memory_order_release);
        sem_post(&s->answered);
    }
    errno = saved_errno;
}

struct Range {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};
struct Module {
    std::string name;
    std::uint64_t base = 0;
    Range range;
};

std::string LastComponent(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExecutableName() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return "?";
    }
    return LastComponent(std::string(buffer, static_cast<std::size_t>(n)));
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (s.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

struct ModuleScan {
    std::vector<Module>* modules;
    std::vector<Range>* code; // the executable's readable, executable segments
    std::string exe_name;
    bool first = true;
};

int OnModule(dl_phdr_info* info, std::size_t, void* data) {
    auto* scan = static_cast<ModuleScan*>(data);
    const bool executable = scan->first;
    scan->first = false;
    std::string name =
        executable ? scan->exe_name : LastComponent(info->dlpi_name ? info->dlpi_name : "");
    if (name.empty() && !executable) {
        return 0; // the vDSO and other unnamed objects
    }
    Module module{name, info->dlpi_addr, {~std::uint64_t{0}, 0}};
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) {
            continue;
        }
        const std::uint64_t begin = info->dlpi_addr + ph.p_vaddr;
        const std::uint64_t end = begin + ph.p_memsz;
        module.range.begin = std::min(module.range.begin, begin);
        module.range.end = std::max(module.range.end, end);
        if (executable && scan->code != nullptr && (ph.p_flags & PF_R) && (ph.p_flags & PF_X) &&
            ph.p_filesz >= 16) {
            // Only the file-backed, readable bytes; the first 16 are left out so that the call
            // test's reads before a candidate stay inside the segment.
            scan->code->push_back({begin + 16, begin + ph.p_filesz});
        }
    }
    if (module.range.end == 0 || StartsWithNoCase(name, "nv") ||
        StartsWithNoCase(name, "vtport_dlss") || scan->modules->size() >= kMaxModules) {
        return 0;
    }
    scan->modules->push_back(std::move(module));
    return 0;
}

void ScanModules(std::vector<Module>& modules, std::vector<Range>* code, const std::string& exe) {
    modules.clear();
    ModuleScan scan{&modules, code, exe};
    dl_iterate_phdr(OnModule, &scan);
}

bool InCode(const std::vector<Range>& code, std::uint64_t v) {
    for (const Range& r : code) {
        if (v >= r.begin && v < r.end) {
            return true;
        }
    }
    return false;
}

void AppendFrame(std::string& line, const std::vector<Module>& modules, std::uint64_t address) {
    char text[64];
    for (const Module& m : modules) {
        if (address >= m.range.begin && address < m.range.end) {
            std::snprintf(text, sizeof(text), "+%llx",
                          static_cast<unsigned long long>(address - m.base));
            line += ' ';
            line += m.name;
            line += text;
            return;
        }
    }
    std::snprintf(text, sizeof(text), " ?+%llx", static_cast<unsigned long long>(address));
    line += text;
}

// Asks one thread for its registers and stack; false when it does not answer in time.
bool Interrupt(const Target& target) {
    Slot& s = *slot;
    const std::int64_t armed = target.tid;
    s.stack_base.store(target.stack_base, std::memory_order_relaxed);
    s.state.store(armed, std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), target.tid, kSignal) != 0) {
        s.state.store(kIdle, std::memory_order_relaxed);
        return false;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_nsec += kAnswerNs;
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        ++deadline.tv_sec;
    }
    for (;;) {
        if (sem_timedwait(&s.answered, &deadline) == 0) {
            break;
        }
        if (errno == EINTR) {
            continue;
        }
        // No answer in time: withdraw the request unless the handler has already taken it,
        // in which case it is running and its answer is awaited.
        std::int64_t expected = armed;
        if (s.state.compare_exchange_strong(expected, kIdle, std::memory_order_acq_rel)) {
            return false;
        }
        while (sem_wait(&s.answered) != 0 && errno == EINTR) {
        }
        break;
    }
    s.state.store(kIdle, std::memory_order_relaxed);
    return true;
}

// The open samples file, for the flush when the host ends (it ends without closing files).
std::atomic<std::FILE*> samples_file{nullptr};

void FlushSamplesAtExit() {
    if (std::FILE* f = samples_file.load(std::memory_order_acquire)) {
        std::fflush(f);
    }
}

void Run(std::string path) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::fprintf(stderr, "Sampler: cannot write %s\n", path.c_str());
        return;
    }
    samples_file.store(out, std::memory_order_release);
    Common::AtHostExit(&FlushSamplesAtExit);
    std::fprintf(stderr, "Sampler: writing samples to %s\n", path.c_str());
    const std::string exe = ExecutableName();
    std::vector<Module> modules;
    std::vector<Range> code;
    ScanModules(modules, &code, exe);
    std::vector<Target> copy;
    std::vector<std::uint64_t> frames;
    frames.reserve(kMaxFrames);
    std::string line;
    std::uint64_t tick = 1;
    std::uint64_t lines = 0;
    for (;;) {
        ++tick;
        timespec pause{0, 1'000'000};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
        if (tick % 2048 == 0) {
            ScanModules(modules, nullptr, exe);
        }
        if (tick % 512 == 0) {
            std::fprintf(out, "# t=%lld\n", static_cast<long long>(std::time(nullptr)));
        }
        {
            std::lock_guard lock{targets_mutex};
            copy = targets;
        }
        for (const Target& target : copy) {
            bool answered = false;
            {
                // Held while the thread is asked, so that a thread ending in between (its id
                // may then be reused) has left the list before it can be signalled.
                std::lock_guard lock{targets_mutex};
                const bool present =
                    std::any_of(targets.begin(), targets.end(),
                                [&](const Target& t) { return t.serial == target.serial; });
                if (!present) {
                    continue;
                }
                answered = Interrupt(target);
            }
            if (!answered) {
                continue;
            }
            frames.clear();
            frames.push_back(slot->ip);
            for (std::size_t i = 0; i < slot->count && frames.size() < kMaxFrames; ++i) {
                const std::uint64_t v = slot->words[i];
                if (InCode(code, v) && EndsCall(reinterpret_cast<const std::uint8_t*>(v - 6))) {
                    frames.push_back(v);
                }
            }
            line = target.name;
            for (const std::uint64_t f : frames) {
                AppendFrame(line, modules, f);
            }
            line += '\n';
            std::fwrite(line.data(), 1, line.size(), out);
            if (++lines % 4096 == 0) {
                std::fflush(out);
            }
        }
    }
}

void Start(std::string path) {
    slot = new Slot();
    sem_init(&slot->answered, 0, 0);
    struct sigaction action {};
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(kSignal, &action, nullptr);
    std::thread(Run, std::move(path)).detach();
}

// Unregisters a registered thread when it ends.
struct Registration {
    std::uint64_t serial = 0;
    ~Registration() {
        UnregisterCurrentThread();
    }
};
thread_local Registration registration;

} // namespace

bool EndsCall(const std::uint8_t* before) {
    // before[i] is the byte at v - 6 + i.
    const auto reg = [](std::uint8_t modrm) { return (modrm >> 3) & 7; };
    return before[1] == 0xE8 || (before[0] == 0xFF && reg(before[1]) == 2) ||
           (before[3] == 0xFF && reg(before[4]) == 2) ||
           (before[4] == 0xFF && before[5] >= 0xD0 && before[5] <= 0xD7);
}

void RegisterCurrentThread(const char* name) {
    const char* path = std::getenv("VT_SAMPLE_PROFILE");
    if (path == nullptr || *path == '\0' || registration.serial != 0) {
        return;
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return;
    }
    void* stack = nullptr;
    std::size_t size = 0;
    const int got = pthread_attr_getstack(&attr, &stack, &size);
    pthread_attr_destroy(&attr);
    if (got != 0) {
        return;
    }
    std::call_once(start_once, Start, std::string(path));
    std::lock_guard lock{targets_mutex};
    registration.serial = next_serial++;
    targets.push_back({name != nullptr ? name : "?", Tid(),
                       reinterpret_cast<std::uint64_t>(stack) + size, registration.serial});
}

void UnregisterCurrentThread() {
    if (registration.serial == 0) {
        return;
    }
    std::lock_guard lock{targets_mutex};
    const std::uint64_t serial = registration.serial;
    targets.erase(std::remove_if(targets.begin(), targets.end(),
                                 [&](const Target& t) { return t.serial == serial; }),
                  targets.end());
    registration.serial = 0;
}

std::size_t RegisteredCount() {
    std::lock_guard lock{targets_mutex};
    return targets.size();
}

} // namespace VtSampler
