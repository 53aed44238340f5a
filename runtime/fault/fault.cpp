/*
 * Installs one handler for five fault signals, run on a per-thread alternate stack. Each fault is
 * routed in turn: SIGTRAP goes to the watch; access faults go first to vtgpu_handle_fault, then to
 * the thread's recovery slot, which the handler turns into a call of vt_longjmp. Anything left
 * ends the process with a report if the instruction pointer lies in the game, the host or no
 * module, and otherwise goes to the action installed before ours. runtime_fault_install must run
 * first: it creates what the handler touches and saves those earlier actions.
 */
#include "runtime/fault/fault.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include "core/signals/signals.h"
#include "runtime/fault/fault_internal.h"
#include "runtime/fault/safe_format.h"
#include "runtime/fault/write_log.h"

namespace runtime_fault {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP};
// The 512 MiB above the image base that counts as game code, in both ours and describe_address.
// For example, with the image at 0x140000000, rip 0x140001000 is offset 0x1000, below the span, so
// it counts as the game's.
constexpr std::uint64_t kGuestSpan = 512ull << 20;
// The default alternate stack size. runtime_fault_thread_init raises it to four times SIGSTKSZ
// when that is larger, then rounds it up to whole pages.
constexpr std::size_t kAltStackSize = 128 * 1024;

// Indexed by signal number and filled by the sigaction calls in runtime_fault_install; pass_on
// chains through these entries.
struct sigaction g_old_actions[NSIG];
bool g_installed = false;
std::atomic<const std::uint8_t*> g_image{nullptr};
const void* g_own_module = nullptr;
bool g_fault_memory = false;
// The first fatal report sets this to 1; any later fatal fault on another thread blocks for good
// instead of writing a second report.
std::atomic<std::uint32_t> g_fatal_flag{0};
// Nonblocking pipe used by probe_read's fallback; both ends stay -1 when pipe2 failed, which
// disables that fallback.
int g_probe_pipe[2] = {-1, -1};

thread_local VtJmpBuf* t_recovery = nullptr;

// Owns one thread's mapping: a guard page followed by the stack. At thread exit it disables the
// alternate stack only while it is still this one (its ss_sp is memory plus one page), then
// unmaps. This keeps the thread from holding an alternate stack that points into freed pages.
struct AltStack {
    void* memory = nullptr;
    std::size_t size = 0;
    ~AltStack() {
        if (!memory) {
            return;
        }
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 &&
            current.ss_sp == static_cast<char*>(memory) + sysconf(_SC_PAGESIZE)) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
        munmap(memory, size);
    }
};
thread_local AltStack t_alt_stack;

std::uint64_t reg(const ucontext_t* uc, int index) {
    return static_cast<std::uint64_t>(uc->uc_mcontext.gregs[index]);
}

// Load base of the module holding the address, or null when dladdr finds none; ours treats null as
// code outside any module.
const void* module_of(std::uint64_t address) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// The game's code, the host program and code outside any module get the report;
// other modules keep their own fault handling.
bool ours(std::uint64_t rip) {
    const std::uint8_t* image = g_image.load(std::memory_order_relaxed);
    if (image && rip >= reinterpret_cast<std::uint64_t>(image) &&
        rip - reinterpret_cast<std::uint64_t>(image) < kGuestSpan) {
        return true;
    }
    const void* module = module_of(rip);
    return module == nullptr || module == g_own_module;
}

// The exception code a Windows host would have seen, for the report.
std::uint32_t exception_code(const siginfo_t* info) {
    // SIGSEGV, and any signal not listed, gets the same code that SIGBUS gets for everything
    // except misalignment.
    switch (info->si_signo) {
    case SIGILL:
        return info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG ? 0xC0000096u
                                                                          : 0xC000001Du;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV:
            return 0xC0000094u;
        case FPE_INTOVF:
            return 0xC0000095u;
        case FPE_FLTDIV:
            return 0xC000008Eu;
        case FPE_FLTOVF:
            return 0xC0000091u;
        case FPE_FLTUND:
            return 0xC0000093u;
        case FPE_FLTRES:
            return 0xC000008Fu;
        default:
            return 0xC0000090u;
        }
    case SIGTRAP:
        return info->si_code == TRAP_TRACE ? 0x80000004u : 0x80000003u;
    case SIGBUS:
        return info->si_code == BUS_ADRALN ? 0x80000002u : 0xC0000005u;
    default:
        return 0xC0000005u;
    }
}

bool is_access_fault(const siginfo_t* info) {
    // A positive si_code keeps faults raised by the kernel. Signals sent with kill or sigqueue
    // carry si_code of zero or below, so they never reach the recovery or fault-memory paths.
    return (info->si_signo == SIGSEGV ||
            (info->si_signo == SIGBUS && info->si_code != BUS_ADRALN)) &&
           info->si_code > 0;
}

void unhandled(int sig, siginfo_t* info, void* raw) {
    Core::SignalContext context{info, static_cast<ucontext_t*>(raw)};
    fatal_exception(&context);
}

// Hands the signal to the action installed before ours ("continue the search").
void pass_on(int sig, siginfo_t* info, void* raw) {
    // Entries with SA_SIGINFO but no function fall through to the report. An ignored SIGTRAP is
    // dropped, and any other ignored or default-action signal also reaches the report.
    const struct sigaction& old = g_old_actions[sig];
    if (old.sa_flags & SA_SIGINFO) {
        if (old.sa_sigaction) {
            old.sa_sigaction(sig, info, raw);
            return;
        }
    } else if (old.sa_handler == SIG_IGN) {
        if (sig == SIGTRAP) {
            return;
        }
    } else if (old.sa_handler != SIG_DFL && old.sa_handler != nullptr) {
        old.sa_handler(sig);
        return;
    }
    // Nobody else handles it: the unhandled-fault report.
    unhandled(sig, info, raw);
}

void vectored_fault(int sig, siginfo_t* info, void* raw) {
    // errno is saved and restored on every return, because the calls made here (dladdr, the watch,
    // other handlers) may change it under the interrupted code.
    int saved_errno = errno;
    auto* uc = static_cast<ucontext_t*>(raw);
    Core::SignalContext context{info, uc};
    switch (sig) {
    case SIGTRAP:
        if (watch_on_trap(info, uc)) {
            errno = saved_errno;
            return;
        }
        // SIGTRAP never goes through the ours check; it reaches the report only through pass_on.
        pass_on(sig, info, raw);
        errno = saved_errno;
        return;
    case SIGSEGV:
    case SIGBUS:
        if (is_access_fault(info)) {
            // Claimed faults return here, and the faulting instruction runs again.
            if (vtgpu_handle_fault(&context, info->si_addr)) {
                errno = saved_errno;
                return;
            }
            if (VtJmpBuf* buffer = t_recovery) {
                // The slot is cleared before the redirect, so one buffer serves only one fault.
                t_recovery = nullptr;
                greg_t* g = uc->uc_mcontext.gregs;
                // The context is rewritten so that returning from the handler enters
                // vt_longjmp(buffer, 1): RDI and RSI carry the two arguments under the System V
                // convention. The new stack pointer is derived from the interrupted one and lies
                // below it on the thread's own stack, not on the alternate stack.
                g[REG_RSP] = static_cast<greg_t>((reg(uc, REG_RSP) & ~std::uint64_t{15}) - 0xA8);
                g[REG_RDI] = reinterpret_cast<greg_t>(buffer);
                g[REG_RSI] = 1;
                g[REG_RIP] = reinterpret_cast<greg_t>(&vt_longjmp);
                errno = saved_errno;
                return;
            }
        }
        break;
    default:
        break;
    }
    if (ours(reg(uc, REG_RIP))) {
        fatal_exception(&context);
    }
    // fatal_exception does not return, so this is reached only for faults outside ours.
    pass_on(sig, info, raw);
    errno = saved_errno;
}

bool probe_read(const void* source, void* destination, std::size_t length) {
    iovec local{destination, length};
    iovec remote{const_cast<void*>(source), length};
    // Reading our own pid through the kernel reports an error for unmapped source pages instead of
    // faulting. A short count is treated as unreadable.
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(length)) {
        return true;
    }
    // Only ENOSYS and EPERM, meaning the call is unavailable or refused, lead to the pipe
    // fallback. Any other error, or a partial read, gives false.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) {
        return false;
    }
    // Without process_vm_readv: a pipe write fails with EFAULT instead of faulting.
    if (g_probe_pipe[0] < 0) {
        return false;
    }
    auto* out = static_cast<std::uint8_t*>(destination);
    const auto* in = static_cast<const std::uint8_t*>(source);
    while (length > 0) {
        // Each round trip moves at most 4096 bytes and drains them before the next write, so the
        // nonblocking pipe never fills.
        std::size_t chunk = length < 4096 ? length : 4096;
        ssize_t w = ::write(g_probe_pipe[1], in, chunk);
        // An unreadable source makes write fail, so this returns false instead of faulting.
        if (w <= 0) {
            return false;
        }
        ssize_t r = ::read(g_probe_pipe[0], out, static_cast<std::size_t>(w));
        if (r != w) {
            return false;
        }
        in += w;
        out += w;
        length -= static_cast<std::size_t>(w);
    }
    return true;
}

void print_memory(const char* name, std::uint64_t value) {
    std::uint32_t words[64];
    // The dump covers 256 bytes (64 words, eight per line) at the register's value. The whole dump
    // is skipped when any of those bytes is unreadable, as when a register holds a small integer.
    if (!probe_read(reinterpret_cast<const void*>(value), words, sizeof(words))) {
        return;
    }
    SafeLine line{kReportFd};
    line.str("  [").str(name).str("] ").hex(value, 16).str(":");
    for (int i = 0; i < 64; ++i) {
        line.str(i % 8 == 0 ? "\n    " : " ").hex(words[i], 8);
    }
    line.str("\n");
}

} // namespace

const std::uint8_t* image_base() {
    return g_image.load(std::memory_order_relaxed);
}

} // namespace runtime_fault

using namespace runtime_fault;

void runtime_fault_set_image(const void* base) {
    g_image.store(static_cast<const std::uint8_t*>(base), std::memory_order_relaxed);
}

void runtime_fault_thread_init() {
    stack_t current{};
    // An enabled alternate stack already set on this thread is left in place, and AltStack then
    // owns nothing.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_sp != nullptr) {
        return;
    }
    long page = sysconf(_SC_PAGESIZE);
    std::size_t size = kAltStackSize;
    long minimum = sysconf(_SC_SIGSTKSZ);
    // For example, a SIGSTKSZ of 8192 gives 32768, below 128 KiB, so the default stays.
    if (minimum > 0 && static_cast<std::size_t>(minimum) * 4 > size) {
        size = static_cast<std::size_t>(minimum) * 4;
    }
    size = (size + page - 1) / page * page;
    // One guard page below the stack.
    void* memory =
        mmap(nullptr, size + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        return;
    }
    // A handler that overruns its stack hits this PROT_NONE page instead of the memory below.
    mprotect(memory, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(memory) + page;
    stack.ss_size = size;
    // On failure the mapping is released, and handlers on this thread run on the ordinary stack.
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size + page);
        return;
    }
    // AltStack is filled only after sigaltstack succeeds, so its destructor tears down only a
    // stack that was really installed.
    t_alt_stack.memory = memory;
    t_alt_stack.size = size + page;
}

void runtime_fault_install() {
    if (g_installed) {
        // Later calls only give the calling thread its alternate stack.
        runtime_fault_thread_init();
        return;
    }
    g_installed = true;
    // Everything the handler touches is created now, outside any signal.
    Common::Singleton<Core::SignalDispatch>::Instance();
    VtWriteLog::Mode();
    g_fault_memory = std::getenv("VT_FAULT_MEMORY") != nullptr;
    g_own_module = module_of(reinterpret_cast<std::uint64_t>(&runtime_fault_install));
    void* frames[2];
    backtrace(frames, 2); // loads the unwinder now
    // Nonblocking, so a write to a full pipe inside the handler fails rather than blocking;
    // close-on-exec keeps it out of child programs.
    if (pipe2(g_probe_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_probe_pipe[0] = g_probe_pipe[1] = -1;
    }
    runtime_fault_thread_init();

    struct sigaction action {};
    action.sa_sigaction = &vectored_fault;
    // SA_ONSTACK lets the handler run even when the thread's own stack has overflowed. Without
    // SA_RESETHAND, the handler stays installed after each delivery.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int sig : kSignals) {
        sigaction(sig, &action, &g_old_actions[sig]);
    }
}

void runtime_fault_set_recovery(VtJmpBuf* buffer) {
    // Signal fences keep the compiler from moving accesses across the slot store; the handler
    // reading the slot runs on this same thread.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_recovery = buffer;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

VtJmpBuf* runtime_fault_recovery() {
    return t_recovery;
}

bool runtime_fault_safe_read(const void* source, void* destination, std::size_t length) {
    return probe_read(source, destination, length);
}

bool runtime_guarded_read(const void* source, void* destination, std::size_t length) {
    VtJmpBuf buffer;
    VtJmpBuf* const previous = t_recovery;
    // vt_setjmp returns nonzero only when a fault was redirected into vt_longjmp(buffer, 1). The
    // previous slot is restored on both paths, so guarded reads nest.
    if (vt_setjmp(&buffer) != 0) {
        t_recovery = previous;
        return false;
    }
    t_recovery = &buffer;
    // The handler reads the slot: keep the stores where they are.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    // Volatile byte accesses keep each load inside the guarded window, where they cannot be merged
    // or moved out of it.
    auto* out = static_cast<volatile std::uint8_t*>(destination);
    const auto* in = static_cast<const volatile std::uint8_t*>(source);
    for (std::size_t i = 0; i < length; ++i) {
        out[i] = in[i];
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_recovery = previous;
    return true;
}

void describe_address(char* buffer, std::uint64_t address) {
    const std::uint8_t* image = g_image.load(std::memory_order_relaxed);
    char* end = buffer + kDescribeSize;
    auto append = [&](char*& p, const char* text) {
        // Appends stop one byte short of the end and terminate after every call, so the buffer is
        // always a valid, possibly truncated, string.
        while (*text && p + 1 < end) {
            *p++ = *text++;
        }
        *p = 0;
    };
    auto append_hex = [&](char*& p, std::uint64_t value) {
        char digits[17];
        int n = 0;
        do {
            digits[n++] = "0123456789abcdef"[value & 15];
            value >>= 4;
        } while (value);
        while (n > 0 && p + 1 < end) {
            *p++ = digits[--n];
        }
        *p = 0;
    };
    char* p = buffer;
    *p = 0;
    if (image && address >= reinterpret_cast<std::uint64_t>(image) &&
        address - reinterpret_cast<std::uint64_t>(image) < kGuestSpan) {
        append(p, "guest offset 0x");
        append_hex(p, address - reinterpret_cast<std::uint64_t>(image));
        return;
    }
    Dl_info info{};
    // Only the file's base name is kept, with the offset from the module's load base; for example,
    // 0x1234 past libc.so.6's base reads "libc.so.6+0x1234".
    if (address != 0 && dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_fname) {
        const char* name = info.dli_fname;
        if (const char* slash = std::strrchr(name, '/')) {
            name = slash + 1;
        }
        append(p, name);
        append(p, "+0x");
        append_hex(p, address - reinterpret_cast<std::uint64_t>(info.dli_fbase));
        return;
    }
    if (address == 0) {
        append(p, "(nil)");
        return;
    }
    append(p, "0x");
    append_hex(p, address);
}

void fatal_exception(void* raw_context) {
    auto* context = static_cast<Core::SignalContext*>(raw_context);
    const siginfo_t* info = context->info;
    const ucontext_t* uc = context->uc;
    // Only the first thread to get here writes a report. The others pause until this one calls
    // _exit, which ends the whole process.
    if (g_fatal_flag.exchange(1) != 0) {
        for (;;) {
            pause();
        }
    }
    char where[kDescribeSize];
    std::uint64_t rip = reg(uc, REG_RIP);
    describe_address(where, rip);
    auto tid = static_cast<std::uint64_t>(syscall(SYS_gettid));
    {
        SafeLine line{kReportFd};
        if (is_access_fault(info)) {
            std::uint64_t error = reg(uc, REG_ERR);
            // In the page-fault error code, bit 0x10 marks an instruction fetch and bit 2 a write;
            // anything else is reported as a read.
            const char* kind = (error & 0x10) ? "execute" : (error & 2) ? "write" : "read";
            line.str("Fault: ")
                .str(kind)
                .str(" access to ")
                .ptr(reinterpret_cast<std::uint64_t>(info->si_addr));
        } else {
            line.str("Fault: exception 0x").hex(exception_code(info), 8);
        }
        line.str(" at ").str(where).str(" (thread ").dec(tid).str(")\n");
        line.str("  rax=").hex(reg(uc, REG_RAX), 16).str(" rbx=").hex(reg(uc, REG_RBX), 16);
        line.str(" rcx=").hex(reg(uc, REG_RCX), 16).str(" rdx=").hex(reg(uc, REG_RDX), 16);
        line.str("\n  rsi=").hex(reg(uc, REG_RSI), 16).str(" rdi=").hex(reg(uc, REG_RDI), 16);
        line.str(" rbp=").hex(reg(uc, REG_RBP), 16).str(" rsp=").hex(reg(uc, REG_RSP), 16);
        line.str("\n");
    }
    if (g_fault_memory) {
        static const struct {
            const char* name;
            int index;
        } kRegisters[] = {{"rbx", REG_RBX}, {"rdi", REG_RDI}, {"rsi", REG_RSI}, {"r12", REG_R12},
                          {"r13", REG_R13}, {"r14", REG_R14}, {"r15", REG_R15}};
        for (const auto& r : kRegisters) {
            print_memory(r.name, reg(uc, r.index));
        }
    }
    vtgpu_dump_guest_writes(context);

    // Frame-pointer walk: each frame holds the saved rbp and then the return address. It stops
    // after 24 frames, at an unreadable frame, or when the next frame is not higher on the stack,
    // which also stops loops.
    std::uint64_t frame = reg(uc, REG_RBP);
    for (int i = 0; i < 24; ++i) {
        std::uint64_t record[2];
        if (!probe_read(reinterpret_cast<const void*>(frame), record, sizeof(record))) {
            break;
        }
        describe_address(where, record[1]);
        SafeLine{kReportFd}
            .str("  #")
            .dec(static_cast<std::uint64_t>(i))
            .str(" ")
            .str(where)
            .str("\n");
        if (record[0] <= frame) {
            break;
        }
        frame = record[0];
    }
    // The unwinder may itself touch unreadable memory (it reads the code at the
    // faulting address): let such a fault end the unwind instead of the process.
    sigset_t faults;
    sigemptyset(&faults);
    sigaddset(&faults, SIGSEGV);
    sigaddset(&faults, SIGBUS);
    // The delivered signal stays blocked while its handler runs. A fault inside backtrace would
    // then kill the process outright instead of reaching the recovery slot, so both signals are
    // unblocked first.
    pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
    void* frames[48];
    // volatile keeps count's value from being held only in a register, which vt_longjmp would
    // overwrite.
    volatile int count = 0;
    VtJmpBuf unwind_buffer;
    if (vt_setjmp(&unwind_buffer) == 0) {
        runtime_fault_set_recovery(&unwind_buffer);
        count = backtrace(frames, 48);
        runtime_fault_set_recovery(nullptr);
    } else {
        SafeLine{kReportFd}.str("  unwind stopped by a fault\n");
    }
    for (int i = 0; i < count; ++i) {
        describe_address(where, reinterpret_cast<std::uint64_t>(frames[i]));
        SafeLine{kReportFd}
            .str("  unwind #")
            .dec(static_cast<std::uint64_t>(i))
            .str(" ")
            .str(where)
            .str("\n");
    }
    // _exit skips atexit handlers and static destructors, which are not run from this state; exit
    // status 3 marks a fault.
    _exit(3);
}
