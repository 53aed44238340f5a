/*
 * Exercises the runtime's fault handling end to end. Most tests run inside EXPECT_EXIT, so a crash
 * report printed to stderr, with the child ending on exit code 3, can be matched by regular
 * expression. A FakeImage maps a small executable region at a fixed hint and fills it with
 * hand-written machine code. runtime_fault_set_image then makes faults inside that region print as
 * guest offsets. runtime_fault_install comes first in each child so the handler is in place before
 * the faulting call. Other groups cover guarded reads with jump-buffer recovery, the
 * priority-ordered access-violation handler registry, chaining to an earlier SIGSEGV handler, the
 * write log and the memory watch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/signals/signals.h"
#include "runtime/common/sanitizers.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/fault_internal.h"
#include "runtime/fault/write_log.h"
#include "runtime/memory.h"

// Lives in a separately built shared module, so a fault inside it lies outside both the guest
// image and this test program; the chaining tests depend on that.
extern "C" int fault_foreign_read(const volatile int* p);

namespace {

#ifdef KV8_SANITIZE_ADDRESS
// Fixed mapping hint for the fake image; OnlyOneReportAndDescribeAddress asserts that the mapping
// landed exactly here.
constexpr std::uintptr_t kFakeImageHint = 0x380000000000ULL;
#else
constexpr std::uintptr_t kFakeImageHint = 0x300000000ULL;
#endif

// A small executable "image" holding machine code, standing in for the game.
struct FakeImage {
    // Start of the 64 KiB read-write-execute mapping; once passed to runtime_fault_set_image,
    // guest offsets in reports are measured from it.
    std::uint8_t* base;
    FakeImage() {
        // Low in the address space, far from the shared libraries, so that no host code
        // lies within the guest span that follows the image (AddressSanitizer's shadow
        // takes the low range and its heap lies at 0x600000000000: its builds use a high
        // range between the two).
        base = static_cast<std::uint8_t*>(mmap(reinterpret_cast<void*>(kFakeImageHint), 0x10000,
                                               PROT_READ | PROT_WRITE | PROT_EXEC,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    }
    ~FakeImage() {
        munmap(base, 0x10000);
    }
    // Copies the bytes to base+offset and returns that address cast to the function type F, so a
    // test can call the code directly; the offset is what reports print as the guest offset.
    template <typename F>
    F code(std::size_t offset, std::initializer_list<std::uint8_t> bytes) {
        std::memcpy(base + offset, bytes.begin(), bytes.size());
        return reinterpret_cast<F>(base + offset);
    }
};

// A page with no access rights at all, so any read, write or execute of it faults; EXPECT_NE
// records a failed mapping without stopping the test.
void* no_access_page() {
    void* p = mmap(nullptr, 0x1000, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    return p;
}

// Formats a pointer the same way as %p, so the expected report text can embed the exact faulting
// address.
std::string hex(const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

// Regex for the two register lines that follow the first report line, with each value as exactly
// 16 hex digits.
const char kRegisterLines[] =
    "  rax=[0-9a-f]{16} rbx=[0-9a-f]{16} rcx=[0-9a-f]{16} rdx=[0-9a-f]{16}\n"
    "  rsi=[0-9a-f]{16} rdi=[0-9a-f]{16} rbp=[0-9a-f]{16} rsp=[0-9a-f]{16}\n";

// A read through rdi at guest offset 0x40 hits the no-access page; the report gives the address,
// the guest offset and the thread, then the register lines.
TEST(FaultReport, TrapPageReadFromGuestCode) {
    FakeImage image;
    void* trap = no_access_page();
    auto read =
        image.code<std::uint64_t (*)(void*)>(0x40, {0x48, 0x8B, 0x07, 0xC3}); // mov rax,[rdi]
    std::string expected = "Fault: read access to " + hex(trap) +
                           " at guest offset 0x40 \\(thread [0-9]+\\)\n" + kRegisterLines;
    EXPECT_EXIT(
        {
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            read(trap);
        },
        testing::ExitedWithCode(3), expected);
}

// A store into a read-only anonymous page must be classed as a write access; the store sits at
// guest offset 0x100, which the report must name.
TEST(FaultReport, WriteToReadOnlySegment) {
    FakeImage image;
    auto* ro = static_cast<std::uint8_t*>(
        mmap(nullptr, 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    auto write = image.code<void (*)(void*)>(0x100, {0x89, 0x07, 0xC3}); // mov [rdi],eax
    EXPECT_EXIT(
        {
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            write(ro + 8);
        },
        testing::ExitedWithCode(3),
        "Fault: write access to " + hex(ro + 8) + " at guest offset 0x100 \\(thread [0-9]+\\)\n");
}

// Calling straight into the no-access page faults on the instruction fetch itself, so the kind is
// execute; with no image set, the location prints as the raw address.
TEST(FaultReport, ExecuteAccessOutsideAnyModule) {
    void* page = no_access_page();
    EXPECT_EXIT(
        {
            runtime_fault_install();
            reinterpret_cast<void (*)()>(page)();
        },
        testing::ExitedWithCode(3),
        "Fault: execute access to " + hex(page) + " at " + hex(page) + " \\(thread");
}

// These bytes raise an illegal-instruction signal rather than an access fault, so the report uses
// the exception form with a code instead of an access kind.
TEST(FaultReport, IllegalInstructionUsesExceptionLine) {
    FakeImage image;
    auto ud2 = image.code<void (*)()>(0x20, {0x0F, 0x0B});
    EXPECT_EXIT(
        {
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            ud2();
        },
        testing::ExitedWithCode(3),
        "Fault: exception 0xc000001d at guest offset 0x20 \\(thread [0-9]+\\)\n");
}

TEST(FaultReport, IntegerDivideByZero) {
    FakeImage image;
    // xor edx,edx; mov eax,1; div edi (edi = 0)
    auto divide = image.code<void (*)(int)>(0x60, {0x31, 0xD2, 0xB8, 1, 0, 0, 0, 0xF7, 0xF7, 0xC3});
    // xor edx,edx takes two bytes and mov eax,1 five, so the div starts at 0x60 + 7 = 0x67, the
    // offset the report must name.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            divide(0);
        },
        testing::ExitedWithCode(3), "Fault: exception 0xc0000094 at guest offset 0x67 ");
}

TEST(FaultReport, BrokenStackIsReportedFromTheAlternateStack) {
    FakeImage image;
    void* trap = no_access_page();
    // mov rsp,rdi; push rax: the handler cannot use the thread's own stack.
    auto smash = image.code<void (*)(void*)>(0x80, {0x48, 0x89, 0xFC, 0x50});
    // With rsp at trap+0x800, the push writes at trap+0x7F8, still inside the no-access page; mov
    // rsp,rdi is three bytes, so the push is at 0x83.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            smash(static_cast<std::uint8_t*>(trap) + 0x800);
        },
        testing::ExitedWithCode(3), "Fault: write access to .* at guest offset 0x83 ");
}

TEST(FaultReport, FaultMemoryAndFrameChain) {
    FakeImage image;
    void* trap = no_access_page();
    // Recognisable values a0000000+i, so the dump of memory at rbx can be matched word for word,
    // eight words per line.
    alignas(16) static std::uint32_t words[64];
    for (int i = 0; i < 64; ++i) {
        words[i] = 0xA0000000u + i;
    }
    // A fake frame chain: rbp -> {next, return address}.
    alignas(16) static std::uint64_t frames[4];
    // mov rbx,rsi; mov rbp,rdx; mov rax,[rdi]
    auto read = image.code<void (*)(void*, void*, void*)>(
        0x10, {0x48, 0x89, 0xF3, 0x48, 0x89, 0xD5, 0x48, 0x8B, 0x07, 0xC3});
    // Frame #0: rbp points at frames[0], whose saved link is frames[2] and whose return address is
    // image+0x1234.
    frames[0] = reinterpret_cast<std::uint64_t>(&frames[2]);
    frames[1] = reinterpret_cast<std::uint64_t>(image.base + 0x1234);
    frames[2] = 0; // next frame not above: the walk ends after #1
    // Return address of frame #1, read from frames[3] next to the zero link that stops the walk.
    frames[3] = reinterpret_cast<std::uint64_t>(image.base + 0x5678);
    // VT_FAULT_MEMORY=1 is set in the child before the fault and asks the report to dump memory at
    // register values; rbx and rbp are loaded before the faulting read.
    EXPECT_EXIT(
        {
            setenv("VT_FAULT_MEMORY", "1", 1);
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            read(trap, words, frames);
        },
        testing::ExitedWithCode(3),
        std::string("  \\[rbx\\] [0-9a-f]{16}:\n    a0000000 a0000001 a0000002 a0000003 a0000004 "
                    "a0000005 a0000006 a0000007\n    a0000008 ") +
            ".*  #0 guest offset 0x1234\n  #1 guest offset 0x5678\n  unwind #0 ");
}

// Calls describe_address directly, without a fault. An image address prints as a lower-case guest
// offset, one inside a loaded shared library as its file name plus an offset, and one no module
// covers as plain hex.
TEST(FaultReport, OnlyOneReportAndDescribeAddress) {
    FakeImage image;
    // Elsewhere the guest span could cover the C library.
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(image.base), kFakeImageHint);
    // Runs in the test process itself, so the image is set here and cleared at the end, leaving
    // none registered for later in-process tests.
    runtime_fault_set_image(image.base);
    char text[kDescribeSize];
    describe_address(text, reinterpret_cast<std::uint64_t>(image.base) + 0x1F);
    EXPECT_STREQ(text, "guest offset 0x1f");
    // A function inside the C library itself (a function's address taken in the program
    // may be the program's own stub, and sanitizers put their own copies in front).
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(libc, nullptr);
    void* in_libc = dlsym(libc, "getpid");
    dlclose(libc);
    ASSERT_NE(in_libc, nullptr);
    describe_address(text, reinterpret_cast<std::uint64_t>(in_libc));
    // rfind with position 0 checks that the text starts with the library name followed by '+0x'.
    EXPECT_EQ(std::string(text).rfind("libc.so.6+0x", 0), 0u) << text;
    describe_address(text, 0x10);
    EXPECT_STREQ(text, "0x10");
    runtime_fault_set_image(nullptr);
}

// ---- Guarded access -----------------------------------------------------------

TEST(GuardedAccess, RecoversOnTheSameThreadThenFaultsFatally) {
    // Each failing step exits with its own code from 10 to 15, so a wrong code shows which step
    // broke; only the last, unguarded read may produce the report and exit 3.
    void* trap = no_access_page();
    EXPECT_EXIT(
        {
            runtime_fault_install();
            std::uint64_t value = 0;
            if (runtime_guarded_read(trap, &value, 8)) {
                std::_Exit(10);
            }
            std::uint64_t good = 0x1122334455667788;
            if (!runtime_guarded_read(&good, &value, 8) || value != good) {
                std::_Exit(11);
            }
            if (runtime_fault_recovery() != nullptr) {
                // Reached if a guarded read left its recovery buffer installed in the slot.
                std::_Exit(12);
            }
            // Explicit jump buffer: vt_setjmp returns 1 after the fault.
            VtJmpBuf buffer;
            volatile int passes = 0;
            int result = vt_setjmp(&buffer);
            passes = passes + 1;
            if (result == 0) {
                // The fault jumps back out of vt_setjmp with 1; passes is volatile, so the
                // increment made before the jump survives and the second return sees 2.
                runtime_fault_set_recovery(&buffer);
                (void)*static_cast<volatile int*>(trap);
                std::_Exit(13);
            }
            if (result != 1 || passes != 2 || runtime_fault_recovery() != nullptr) {
                // Reached if the jump did not return 1, came back other than once, or the slot was
                // not cleared when it was used.
                std::_Exit(14);
            }
            // The slot is clear now: the next fault is fatal.
            (void)*static_cast<volatile int*>(trap);
            std::_Exit(15);
        },
        testing::ExitedWithCode(3), "Fault: read access to ");
}

// As with longjmp, a value of zero arrives as 1 so the second return differs from the first; any
// other value, such as 7, is passed through.
TEST(GuardedAccess, LongjmpValueZeroBecomesOne) {
    VtJmpBuf buffer;
    // volatile so that after the jump it holds the value stored before it.
    volatile int calls = 0;
    int result = vt_setjmp(&buffer);
    calls = calls + 1;
    if (calls == 1) {
        vt_longjmp(&buffer, 0);
    }
    EXPECT_EQ(result, 1);
    // Reset so the same buffer serves the second round.
    calls = 0;
    result = vt_setjmp(&buffer);
    calls = calls + 1;
    if (calls == 1) {
        vt_longjmp(&buffer, 7);
    }
    EXPECT_EQ(result, 7);
}

// A non-canonical address can never be mapped; the guarded read must still recover and return
// false, which makes the child exit 0.
TEST(GuardedAccess, NonCanonicalAddressRecovers) {
    EXPECT_EXIT(
        {
            runtime_fault_install();
            std::uint64_t value;
            bool ok =
                runtime_guarded_read(reinterpret_cast<void*>(0x8000000000000000ull), &value, 8);
            std::_Exit(ok ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

// ---- Handler registry ------------------------------------------------------------

std::vector<int> g_calls;
// Start of the one page a claiming handler may unprotect; faults elsewhere are declined.
void* g_unprotect;

// Records its Id in call order. With Claim set it takes only faults inside g_unprotect's page. It
// first checks through the saved context that the fault is a write with a non-zero rip (exit 30
// otherwise), then makes the page writable.
template <int Id, bool Claim>
bool handler(void* context, void* address) {
    g_calls.push_back(Id);
    if (Claim && address >= g_unprotect && address < static_cast<char*>(g_unprotect) + 0x1000) {
        // The fault's address and kind come from the saved state.
        if (!Common::IsWriteError(context) || Common::GetRip(context) == 0) {
            std::_Exit(30);
        }
        // Granting access lets the interrupted store succeed when execution resumes at it.
        mprotect(g_unprotect, 0x1000, PROT_READ | PROT_WRITE);
        return true;
    }
    return false;
}

TEST(SignalDispatch, PriorityOrderAndDuplicates) {
    // Priorities 5, 3 and 1 install, and a second handler at priority 3 is refused, leaving three.
    // The write goes to priority 1 first, which declines, then to 3, which claims it. So 5 is
    // never called, g_calls is {1, 3}, and the retried store reads back 5.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
            g_unprotect = no_access_page();
            if (!dispatch->InstallAccessViolationHandler(&handler<5, false>, 5) ||
                !dispatch->InstallAccessViolationHandler(&handler<3, true>, 3) ||
                !dispatch->InstallAccessViolationHandler(&handler<1, false>, 1) ||
                dispatch->InstallAccessViolationHandler(&handler<9, true>, 3) ||
                dispatch->AccessViolationHandlerCount() != 3) {
                std::_Exit(20);
            }
            *static_cast<volatile int*>(g_unprotect) = 5;
            const std::vector<int> expected_calls({1, 3});
            bool ok = g_calls == expected_calls && *static_cast<volatile int*>(g_unprotect) == 5;
            std::_Exit(ok ? 0 : 21);
        },
        testing::ExitedWithCode(0), "");
}

// Counts calls across threads; relaxed ordering suffices because readers only compare totals that
// never decrease.
std::atomic<int> g_dispatched{0};
// Declines every fault, so each dispatch offers it to every installed handler.
bool CountingHandler(void*, void*) {
    g_dispatched.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// Registrations while other threads dispatch: every replaced set is freed once no
// dispatch can hold it (the sanitizer builds see a use after free otherwise, and a
// set kept for ever as a leak), and every dispatch sees a whole set.
TEST(SignalDispatch, ReplacedSetsAreFreedWhileOthersDispatch) {
    // A separate instance rather than the process singleton, so the installs here leave the real
    // dispatch untouched.
    static Core::SignalDispatch instance; // its live sets stay reachable, as the process's do
    auto* dispatch = &instance;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        // Each reader samples the handler count and the call total, then dispatches; a count above
        // kMaxHandlers or a total that went down counts as a torn read.
        readers.emplace_back([&] {
            while (!done.load()) {
                const int before = g_dispatched.load();
                const std::size_t count = dispatch->AccessViolationHandlerCount();
                dispatch->DispatchAccessViolation(nullptr, nullptr);
                if (count > Core::SignalDispatch::kMaxHandlers || g_dispatched.load() < before) {
                    ++torn;
                }
            }
        });
    }
    // Fills every priority from 0 to kMaxHandlers-1, yielding between installs so readers dispatch
    // while sets are being replaced.
    for (u32 priority = 0; priority < Core::SignalDispatch::kMaxHandlers; ++priority) {
        ASSERT_TRUE(dispatch->InstallAccessViolationHandler(&CountingHandler, priority));
        std::this_thread::yield();
    }
    EXPECT_FALSE(dispatch->InstallAccessViolationHandler(&CountingHandler, 99)); // full
    done = true;
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(dispatch->AccessViolationHandlerCount(), Core::SignalDispatch::kMaxHandlers);
    g_dispatched = 0;
    // With every handler declining, dispatch returns false after calling each of them exactly
    // once.
    EXPECT_FALSE(dispatch->DispatchAccessViolation(nullptr, nullptr));
    EXPECT_EQ(g_dispatched.load(), static_cast<int>(Core::SignalDispatch::kMaxHandlers));
}

TEST(SignalDispatch, UnclaimedFaultStillRecoversOrReports) {
    // The only handler declines, yet the guarded read must still fail softly, and that handler
    // must have been offered the fault exactly once.
    EXPECT_EXIT(
        {
            runtime_fault_install();
            auto* dispatch = Common::Singleton<Core::SignalDispatch>::Instance();
            dispatch->InstallAccessViolationHandler(&handler<1, false>, 1);
            g_unprotect = nullptr;
            void* trap = no_access_page();
            std::uint64_t value;
            bool ok = !runtime_guarded_read(trap, &value, 8) && g_calls == std::vector<int>{1};
            std::_Exit(ok ? 0 : 22);
        },
        testing::ExitedWithCode(0), "");
}

// ---- Chaining --------------------------------------------------------------------

void previous_handler(int, siginfo_t*, void*) {
    // write and _exit are async-signal-safe, unlike stdio and exit, so the marker text and code 42
    // come out reliably from inside a signal handler.
    const char text[] = "previous handler\n";
    (void)!write(2, text, sizeof(text) - 1);
    _exit(42);
}

// Called before runtime_fault_install, so the runtime finds this as the earlier SIGSEGV action.
void install_previous() {
    struct sigaction action {};
    action.sa_sigaction = &previous_handler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &action, nullptr);
}

// A fault inside the separate shared module is handed to the earlier handler, seen as exit code
// 42.
TEST(FaultChain, ForeignModuleFaultGoesToThePreviousHandler) {
    void* trap = no_access_page();
    EXPECT_EXIT(
        {
            install_previous();
            runtime_fault_install();
            fault_foreign_read(static_cast<const int*>(trap));
        },
        testing::ExitedWithCode(42), "previous handler");
}

// A fault in this test program itself is reported, naming the program plus an offset, even though
// an earlier handler exists.
TEST(FaultChain, HostProgramFaultIsReportedNotChained) {
    void* trap = no_access_page();
    EXPECT_EXIT(
        {
            install_previous();
            runtime_fault_install();
            (void)*static_cast<volatile int*>(trap);
        },
        testing::ExitedWithCode(3),
        "Fault: read access to " + hex(trap) + " at runtime_fault_test\\+0x");
}

// With the default action restored there is nothing to chain to, so even a foreign fault gets the
// report, which names the shared module.
TEST(FaultChain, ForeignFaultWithoutPreviousHandlerIsReported) {
    void* trap = no_access_page();
    EXPECT_EXIT(
        {
            signal(SIGSEGV, SIG_DFL);
            runtime_fault_install();
            fault_foreign_read(static_cast<const int*>(trap));
        },
        testing::ExitedWithCode(3), "at libfault_foreign.so\\+0x");
}

// ---- Write log and watch -----------------------------------------------------------

TEST(WriteLog, DumpedByTheFaultReport) {
    // VT_WRITE_LOG=1 turns logging on in the child. The log then holds the Note and the Record but
    // not the NoteIntent, so the report ends with '2 writes logged'.
    FakeImage image;
    void* trap = no_access_page();
    alignas(8) static std::uint64_t block[4];
    // rax receives the block's address for the report's 'rax=' line before the load through the
    // no-access page faults.
    auto read = image.code<void (*)(void*, void*)>(0x30, {0x48, 0x89, 0xF0, 0x48, 0x8B, 0x3F});
    // mov rax,rsi; mov rdi,[rdi]
    EXPECT_EXIT(
        {
            setenv("VT_WRITE_LOG", "1", 1);
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            std::uint64_t pattern = VtWriteLog::kPattern;
            auto address = reinterpret_cast<std::uint64_t>(&block[1]);
            VtWriteLog::Note(address, &pattern, 8, VtWriteLog::kBacking);
            VtWriteLog::NoteIntent(address, &pattern, 8, VtWriteLog::kFence); // mode 2 only
            std::uint32_t small = 0x53;
            VtWriteLog::Record(address + 0x100000, &small, 4, 9);
            std::memcpy(&block[1], &pattern, 8);
            read(trap, block);
        },
        testing::ExitedWithCode(3),
        "Write log: rax=0x[0-9a-f]+\n.*"
        "Write log: pattern backing 0x[0-9a-f]+ \\+8 first 0x5300000000 tid [0-9]+, "
        "[0-9]+\\.[0-9]{3} s before the fault\n"
        ".*Write log: \\[0x[0-9a-f]+\\] = 0x5300000000\n"
        ".*Write log: in block backing .*"
        "Write log: value 0x53 \\? 0x[0-9a-f]+ \\+4 first 0x53 tid.*"
        "Write log: value 0x53 backing .*"
        "Write log: near backing .*"
        "Write log: 2 writes logged\n");
}

TEST(WriteLog, ModeZeroRecordsOnlyThroughRecord) {
    // This process never sets VT_WRITE_LOG.
    ASSERT_EQ(VtWriteLog::Mode(), 0);
    EXPECT_FALSE(VtWriteLog::Enabled());
    std::uint64_t before = VtWriteLog::Count();
    std::uint64_t v = 1;
    // In mode 0, Note and NoteIntent record nothing, so the count does not move.
    VtWriteLog::Note(0x1000, &v, 8, 0);
    VtWriteLog::NoteIntent(0x1000, &v, 8, 0);
    EXPECT_EQ(VtWriteLog::Count(), before);
    // Record logs in any mode; its entry lands at index before.
    VtWriteLog::Record(0x2000, &v, 3, 4);
    VtWriteLog::Entry e;
    ASSERT_TRUE(VtWriteLog::Get(before, &e));
    EXPECT_EQ(e.address, 0x2000u);
    EXPECT_EQ(e.length, 3u);
    // first is 1, from v's low three bytes 01 00 00 on this little-endian target.
    EXPECT_EQ(e.first, 1u);
    EXPECT_STREQ(VtWriteLog::SourceName(4), "WriteData (decoded)");
    // A source id with no name prints as '?'.
    EXPECT_STREQ(VtWriteLog::SourceName(6), "?");
}

TEST(Watch, ParsesItsVariable) {
    // The variable is a hex offset and a hex size joined by a colon, with an optional ':rw';
    // without it rw is cleared, and text with no colon or empty text is rejected.
    std::uint64_t o = 0, k = 0;
    bool rw = true;
    EXPECT_FALSE(runtime_fault::parse_watch("1234", &o, &k, &rw));
    EXPECT_FALSE(runtime_fault::parse_watch("", &o, &k, &rw));
    ASSERT_TRUE(runtime_fault::parse_watch("1a0:18", &o, &k, &rw));
    EXPECT_EQ(o, 0x1a0u);
    EXPECT_EQ(k, 0x18u);
    EXPECT_FALSE(rw);
    ASSERT_TRUE(runtime_fault::parse_watch("10:8:rw", &o, &k, &rw));
    EXPECT_TRUE(rw);
}

TEST(Watch, ReportsEachWritingInstructionOnce) {
    FakeImage image;
    alignas(8) static std::uint32_t object[4];
    auto pointer = reinterpret_cast<std::uint64_t>(object);
    // image+0x200 holds a pointer to object, so VT_WATCH '200:8' watches object+8, the word
    // written by the store at offset 0x300.
    std::memcpy(image.base + 0x200, &pointer, 8);
    // mov dword [rdi+8], esi; ret
    auto store = image.code<void (*)(void*, std::uint32_t)>(0x300, {0x89, 0x77, 0x08, 0xC3});
    // dup2 sends stdout to stderr for EXPECT_EXIT to match. The anchored pattern allows a single
    // line. That is either one hit for the many writes, reported at 0x303 just past the 3-byte
    // store, or 'not available' where hardware breakpoints cannot be used.
    EXPECT_EXIT(
        {
            dup2(2, 1);
            runtime_fault_install();
            runtime_fault_set_image(image.base);
            std::atomic<bool> stop{false};
            std::thread writer([&] {
                // Per-thread setup on the writer, done before its first store.
                runtime_fault_thread_init();
                std::uint32_t n = 0;
                while (!stop.load()) {
                    // Alternates between two values about every millisecond, so the store keeps
                    // hitting the watched word.
                    store(object, 0x3F800000u + (n++ & 1));
                    usleep(1000);
                }
            });
            setenv("VT_WATCH", "200:8", 1);
            usleep(50000);
            runtime_watch_start();
            usleep(1300000);
            stop = true;
            writer.join();
            std::fflush(stdout);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0),
        "(Watch: 0x[0-9a-f]+ \\(object 0x[0-9a-f]+ \\+ 0x8\\)\n"
        "Watch: written by image\\+0x303 \\(after the write\\), value 0x3f80000[01] "
        "\\(1(\\.0000001)?\\), \\[rsp\\] image\\+0x[0-9a-f]+\n$"
        "|^Watch: not available \\(hardware breakpoints: [^)]+\\)\n$)");
}

} // namespace

namespace {

// A watch hit as the kernel reports it (SIGTRAP with si_code TRAP_PERF), sent to
// this thread so the handler runs without hardware breakpoints.
void send_perf_trap() {
    // rt_tgsigqueueinfo delivers to this exact thread with a caller-filled siginfo, which kill or
    // raise would not permit.
    siginfo_t info{};
    info.si_signo = SIGTRAP;
    info.si_code = 6; // TRAP_PERF
    syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), SIGTRAP,
            &info);
}

// Three traps from one place print one hit line, and the second watch_print_hits adds nothing, as
// the anchored pattern requires. Clearing the watch address makes the next trap fatal, ending in
// exit 3 with the exception line.
TEST(Watch, EachHitInstructionPrintsOnce) {
    EXPECT_EXIT(
        {
            dup2(2, 1);
            static std::uint32_t watched = 0x40490FDBu; // 3.14159274
            runtime_fault_install();
            runtime_fault_set_image(reinterpret_cast<void*>(0x1000));
            runtime_fault::watch_set_address(reinterpret_cast<std::uint64_t>(&watched));
            for (int i = 0; i < 3; ++i) {
                send_perf_trap(); // the same instruction each time
            }
            runtime_fault::watch_print_hits();
            runtime_fault::watch_print_hits();
            // Without an armed watch the trap is not the watch's: the report follows.
            runtime_fault::watch_set_address(0);
            std::fflush(stdout);
            send_perf_trap();
            std::_Exit(5);
        },
        testing::ExitedWithCode(3),
        "^Watch: written by image\\+0x[0-9a-f]+ \\(after the write\\), value 0x40490fdb "
        "\\(3\\.14159\\), \\[rsp\\] image\\+0x[0-9a-f]+\nFault: exception 0x80000003 at ");
}

} // namespace
