/*
 * Keeps one state byte per 4 KiB guest page below 2^40 in one anonymous mapping, followed by one
 * spin lock per 1024 pages, and turns changes in watcher counts into host protection calls.
 * PageManager methods forward to Impl. Its range updates take the locks covering the range, change
 * each page byte with AddDelta, and let Walk merge the pages that crossed a threshold into few
 * Protect calls. The constructor publishes the table, stores the Impl in a static atomic and
 * registers GuestFaultSignalHandler, and the destructor clears those before the mapping goes. The
 * handler sends write faults to OnWriteFault and all other faults to ReadMemory, with optional
 * logging, sampling and timing.
 */
#include "video_core/buffer_cache/page_manager.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <csignal>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include "common/assert.h"
#include "common/log.h"
#include "common/singleton.h"
#include "common/spin_lock.h"
#include "core/signals/signals.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/walker_patch.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_hooks.h"

namespace VideoCore {

using Core::MemoryPermission;

namespace {

// Bit 7 of a state byte is the read watch and the low seven bits count write watchers, so one page
// holds at most 127 of them.
constexpr u8 kReadWatch = 0x80;
constexpr u8 kCountMask = 0x7F;
// Sizes of the two parts of the single mapping: 2^40 >> 12 = 2^28 page state bytes, then the lock
// area for 2^28 / 1024 = 2^18 locks.
constexpr u64 kStateBytes = PageManager::NumPages;
constexpr u64 kLockBytes = PageManager::NumLocks;
/// The fault path may block (readbacks post to the GPU command thread and wait): it needs this
/// much signal stack.
constexpr std::size_t kMinSignalStack = 64 * 1024;

/// VT_READBACK_LOG: '1' read logging, '2' sampling (first character only; read once).
char ReadbackLogMode() {
    // Initialised on the first call only. An unset variable gives '\0', which matches neither '1'
    // nor '2', so logging and sampling stay off.
    static const char mode = [] {
        const char* v = std::getenv("VT_READBACK_LOG");
        return v != nullptr ? v[0] : '\0';
    }();
    return mode;
}

// Monotonic nanoseconds, used only as differences for the fault timing counters.
u64 NowNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

// The read watch overrides the count. For example, 0x83 (read watch plus three writers) gives
// None, 0x03 gives Read and 0x00 gives ReadWrite.
MemoryPermission PermissionOf(u8 state) {
    if (state & kReadWatch) {
        return MemoryPermission::None;
    }
    return (state & kCountMask) != 0 ? MemoryPermission::Read : MemoryPermission::ReadWrite;
}

// The default ProtectFn ignores the context and passes the permission on as its integer value.
void DefaultProtect(void*, VAddr address, u64 size, MemoryPermission permission) {
    Core::AddressSpace::Protect(address, size, static_cast<u32>(permission));
}

/// Changes one page's byte; true when the page crossed its threshold (needs a new protection).
template <bool add, bool read>
bool AddDelta(u8& byte) {
    // A relaxed load and store rather than a read-modify-write, because writers hold the page's
    // block lock. atomic_ref lets the lock-free readers of State and PageStates see a whole value.
    const u8 old = std::atomic_ref<u8>(byte).load(std::memory_order_relaxed);
    u8 next;
    bool crossed;
    if constexpr (!read) {
        const u8 count = old & kCountMask;
        if constexpr (add) {
            ASSERT_MSG(count < kCountMask, "Too many watchers");
            next = old + 1;
            // The page crosses its threshold only when the count goes from 0 to 1 (read-write to
            // read-only). Removing a watcher crosses it only when the count goes from 1 to 0.
            crossed = count == 0;
        } else {
            ASSERT_MSG(count != 0, "Not enough watchers");
            next = old - 1;
            crossed = count == 1;
        }
    } else if constexpr (add) {
        // A second read watch changes nothing (callers hold at most one per page).
        crossed = (old & kReadWatch) == 0;
        next = old | kReadWatch;
    } else {
        ASSERT_MSG((old & kReadWatch) != 0, "Not enough watchers");
        next = old & ~kReadWatch;
        // Removing the read watch always reports a crossing, because the permission leaves None.
        crossed = true;
    }
    std::atomic_ref<u8>(byte).store(next, std::memory_order_relaxed);
    return crossed;
}

/// Writes whatever the fault handler reports, without allocating.
void WriteError(const char* text) {
    // Uses only strlen and write, so it can run inside the handler. It loops over partial writes
    // and gives up, without retrying, on an error or a zero-byte write.
    std::size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = ::write(2, text, n);
        if (w <= 0) {
            return;
        }
        text += w;
        n -= static_cast<std::size_t>(w);
    }
}

/// A fault path that may wait must not run on a small alternate signal stack. A thread's stack
/// is asked about once (threads do not change their alternate stack after setting it up).
thread_local bool t_stack_checked = false;
void CheckSignalStack() {
    if (t_stack_checked) {
        return;
    }
    // Passing nullptr only queries the stack. SS_ONSTACK tells whether this handler is running on
    // the alternate stack right now.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_ONSTACK) != 0 &&
        current.ss_size < kMinSignalStack) {
        WriteError("STOP: a watched-page fault arrived on a signal stack below 64 KiB "
                   "(the thread skipped runtime_fault_thread_init)\n");
        // _exit ends the process with status 3 at once, running no atexit handlers or destructors.
        _exit(3);
    }
    t_stack_checked = true;
}

} // namespace

class PageManager::Impl {
public:
    // MAP_NORESERVE lets the 2^28 state bytes cost backing memory only once pages are touched. A
    // failed mmap becomes std::bad_alloc. The rasterizer is stored with release so that the
    // handler's acquire load sees it.
    Impl(RasterizerHooks* rasterizer_, ProtectFn protect_, void* protect_context_)
        : protect{protect_}, protect_context{protect_context_} {
        const u64 bytes = kStateBytes + kLockBytes;
        void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (block == MAP_FAILED) {
            throw std::bad_alloc{};
        }
        block_bytes = bytes;
        states = static_cast<u8*>(block);
        // Zero bytes are free locks and unwatched pages: no fill is needed.
        locks = reinterpret_cast<Common::SpinLock*>(states + kStateBytes);
        rasterizer.store(rasterizer_, std::memory_order_release);
    }

    ~Impl() {
        munmap(states, block_bytes);
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // Both are empty because the tables already span the whole tracked space.
    void OnMap(VAddr, u64) {}
    void OnUnmap(VAddr, u64) {}

    void Protect(VAddr address, u64 size, MemoryPermission permission) {
        protect(protect_context, address, size, permission);
    }

    template <bool add, bool read>
    void UpdatePageWatchers(VAddr address, u64 size) {
        if (size == 0) {
            return;
        }
        // A range that starts at or above the limit is only counted and logged.
        if (address >= AddressLimit) {
            RefuseHigh(address, size);
            return;
        }
        // A range that crosses 2^40 or wraps past zero is cut at the limit, and the part above it
        // is refused. For example, address 2^40-0x1000 with size 0x3000 refuses 0x2000 bytes at
        // 2^40 and tracks the single page 2^28-1.
        VAddr end = address + size;
        if (end > AddressLimit || end < address) {
            RefuseHigh(AddressLimit, end - AddressLimit);
            end = AddressLimit;
        }
        const u64 p0 = address >> PageBits;
        // The end is rounded up so a partly covered page counts. For example, address 0x1800 with
        // size 0x1000 gives p0 = 1 and p1 = 3, which is pages 1 and 2.
        const u64 p1 = (end + PageSize - 1) >> PageBits;
        // Lock indices run over [p0/1024, ceil(p1/1024)). Pages 1000 to 1030, for example, take
        // locks 0 and 1, and all of them are held across the Protect calls.
        Common::RangeLockGuard guard{locks, p0 / PagesPerLock,
                                     (p1 + PagesPerLock - 1) / PagesPerLock};
        // An unmapped or partly mapped range only raises a warning, and tracking goes ahead.
        if (RasterizerHooks* r = rasterizer.load(std::memory_order_acquire);
            r != nullptr && !r->IsMapped(p0 << PageBits, (p1 - p0) << PageBits)) {
            LOG_WARNING("Render",
                        "Tracking memory region {:#x} - {:#x} which is not fully GPU mapped.",
                        p0 << PageBits, p1 << PageBits);
        }
        Walk(p0, p1, [&](u64 page) { return AddDelta<add, read>(states[page]); });
    }

    template <bool add, bool read>
    void UpdatePageWatchersForRegion(VAddr base, const RegionBits& mask) {
        if (mask.None()) {
            return;
        }
        const auto [s0, e0] = mask.FirstRange();
        const auto [s1, e1] = mask.LastRange();
        // When the first and last runs end at the same bit, the mask is a single run and goes
        // through the ordinary byte-range path.
        if (e0 == e1) {
            UpdatePageWatchers<add, read>(base + (s0 << PageBits), (e0 - s0) << PageBits);
            return;
        }
        // Otherwise the region must be exactly one lock block, 1024 pages of 4 KiB, so a single
        // lock guards every page the mask can name.
        ASSERT_MSG(base % (PagesPerLock << PageBits) == 0,
                   "Region base {:#x} is not a multiple of 4 MiB", base);
        if (base >= AddressLimit) {
            RefuseHigh(base, PagesPerLock << PageBits);
            return;
        }
        const u64 first_page = base >> PageBits;
        Common::SpinLock& lock = locks[first_page / PagesPerLock];
        std::scoped_lock guard{lock};
        // Walks from the first set bit to the end of the last run. The && short-circuits, so pages
        // with a clear bit keep their byte and report no crossing, and Walk still stretches a run
        // across them when their permission is unchanged.
        Walk(first_page + s0, first_page + e1, [&](u64 page) {
            return mask.Get(page - first_page) && AddDelta<add, read>(states[page]);
        });
    }

    // A relaxed snapshot that needs no lock, and may be stale by the time it is used.
    u8 State(u64 page) const {
        return std::atomic_ref<u8>(states[page]).load(std::memory_order_relaxed);
    }

    // states is the start of the mapping and is what munmap releases; locks points into the same
    // mapping just after the state bytes.
    u8* states = nullptr;
    Common::SpinLock* locks = nullptr;
    u64 block_bytes = 0;
    ProtectFn protect;
    void* protect_context;

    /// The rasterizer the fault handler reaches (a plain function, so through this pointer).
    static std::atomic<RasterizerHooks*> rasterizer;
    /// The live page manager's tables (null while there is none).
    static std::atomic<Impl*> active;

private:
    /// Walks pages [p_start, p_end): `apply` changes a page and reports whether it crossed its
    /// threshold. Protection calls cover maximal stretches of pages that end with the same
    /// permission, begin and end with pages that crossed, and include the pages between them
    /// that kept that permission.
    template <typename Apply>
    void Walk(u64 p_start, u64 p_end, Apply&& apply) {
        // perm starts from the first page's state before it is changed. Example: counts 0,1,0,0 on
        // four pages gain a writer each. Page 0 turns Read and starts a run, page 1 extends
        // potential, and pages 2 and 3 cross and set length, giving one Protect(0, 16 KiB, Read).
        MemoryPermission perm = PermissionOf(State(p_start));
        u64 run_start = 0;
        u64 length = 0;
        // potential is the byte length from run_start through the current page. length is the byte
        // length up to the last crossed page, so unchanged pages after it are never included.
        u64 potential = 0;
        for (u64 page = p_start; page < p_end; ++page) {
            const bool crossed = apply(page);
            const MemoryPermission now = PermissionOf(State(page));
            if (now != perm) {
                if (length != 0) {
                    Protect(run_start << PageBits, length, perm);
                }
                length = 0;
                potential = 0;
                perm = now;
            } else if (length != 0) {
                potential += PageSize;
            }
            if (crossed) {
                if (length == 0) {
                    run_start = page;
                    potential = PageSize;
                }
                length = potential;
            }
        }
        if (length != 0) {
            Protect(run_start << PageBits, length, perm);
        }
    }

    // Every refusal is counted, but only the first eight are logged.
    static void RefuseHigh(VAddr address, u64 size) {
        if (VtStats::untracked_high_addresses.fetch_add(1, std::memory_order_relaxed) < 8) {
            LOG_WARNING("Render", "Refusing to watch {:#x} + {:#x}: guest addresses end at 2^40",
                        address, size);
        }
    }
};

std::atomic<RasterizerHooks*> PageManager::Impl::rasterizer{nullptr};
std::atomic<PageManager::Impl*> PageManager::Impl::active{nullptr};

PageManager::PageManager(RasterizerHooks* rasterizer)
    : PageManager(rasterizer, &DefaultProtect, nullptr) {}

PageManager::PageManager(RasterizerHooks* rasterizer, ProtectFn protect, void* protect_context) {
    ReadbackLogMode(); // read the switch now, not inside a signal handler
    impl = std::make_unique<Impl>(rasterizer, protect, protect_context);
    // The table is published to the walker patch and the memory manager, and active is stored with
    // release, all before the handler is installed, so any fault it handles finds complete tables.
    VtWalkerPatch::globals.page_table = impl->states;
    Core::MemoryManager::Instance().SetGpuPageTable(impl->states, NumPages);
    Impl::active.store(impl.get(), std::memory_order_release);
    // A second page manager finds the handler registered already (same function, same
    // priority): the registry keeps the first entry.
    Common::Singleton<Core::SignalDispatch>::Instance()->InstallAccessViolationHandler(
        &GuestFaultSignalHandler, 0);
}

PageManager::~PageManager() {
    // Clearing both statics first makes the handler return false. The Impl and its mapping are
    // freed only after this body, when the impl member is destroyed.
    Impl::active.store(nullptr, std::memory_order_release);
    Impl::rasterizer.store(nullptr, std::memory_order_release);
    Core::MemoryManager::Instance().SetGpuPageTable(nullptr, 0);
    VtWalkerPatch::globals.page_table = nullptr;
}

void PageManager::OnGpuMap(VAddr address, u64 size) const {
    impl->OnMap(address, size);
}

void PageManager::OnGpuUnmap(VAddr address, u64 size) const {
    impl->OnUnmap(address, size);
}

template <bool track>
void PageManager::UpdatePageWatchers(VAddr address, u64 size) const {
    impl->UpdatePageWatchers<track, false>(address, size);
}

template <bool add, bool read>
void PageManager::UpdatePageWatchersForRegion(VAddr region_base, const RegionBits& mask) const {
    impl->UpdatePageWatchersForRegion<add, read>(region_base, mask);
}

template void PageManager::UpdatePageWatchers<true>(VAddr, u64) const;
template void PageManager::UpdatePageWatchers<false>(VAddr, u64) const;
template void PageManager::UpdatePageWatchersForRegion<true, false>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, false>(VAddr,
                                                                     const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<true, true>(VAddr, const RegionBits&) const;
template void PageManager::UpdatePageWatchersForRegion<false, true>(VAddr, const RegionBits&) const;

// Addresses out of range return 0 without indexing the table.
u8 PageManager::PageState(VAddr address) const {
    if (address >= AddressLimit) {
        return 0;
    }
    return impl->State(address >> PageBits);
}

const u8* PageManager::PageStates() const {
    return impl->states;
}

namespace {

u64 Reg(void* context, int index) {
    auto* c = static_cast<Core::SignalContext*>(context);
    // Reads a general register from the saved ucontext; index is one of the REG_* constants such
    // as REG_RBP or REG_RSP.
    return static_cast<u64>(c->uc->uc_mcontext.gregs[index]);
}

// Fills only the head of the sample; each caller fills or clears detail itself.
void FillSampleHead(VtStats::ReadbackSample& s, u64 address, u64 rip, u8 kind) {
    s.address = address;
    s.second = rip;
    s.kind = kind;
}

/// The first 40 read faults (read logging): where they came from.
void LogReadFault(void* context, u64 address, bool gpu) {
    static std::atomic<u32> printed{0};
    // fetch_add on a shared counter keeps the output at 40 lines even when faults come in from
    // several threads.
    if (printed.fetch_add(1, std::memory_order_relaxed) >= 40) {
        return;
    }
    char line[512];
    int n =
        std::snprintf(line, sizeof(line), "Readback: read fault at %#llx (gpu thread %d) rip %#llx",
                      static_cast<unsigned long long>(address), gpu ? 1 : 0,
                      static_cast<unsigned long long>(Common::GetRip(context)));
    // Follows frame pointers, reading each frame as {saved frame, return address} through the
    // fault-safe reader. It stops after six frames, on a failed read, when the next frame is not
    // higher and 8-aligned, or when fewer than 32 bytes of the line remain.
    u64 frame = Reg(context, REG_RBP);
    if (frame >= 0x10001 && frame % 8 == 0) {
        for (int i = 0; i < 6 && n > 0 && n < static_cast<int>(sizeof(line)) - 32; ++i) {
            u64 record[2];
            if (!runtime_fault_safe_read(reinterpret_cast<const void*>(frame), record,
                                         sizeof(record))) {
                break;
            }
            n += std::snprintf(line + n, sizeof(line) - static_cast<std::size_t>(n), " <- %#llx",
                               static_cast<unsigned long long>(record[1]));
            if (record[0] <= frame || record[0] % 8 != 0) {
                break;
            }
            frame = record[0];
        }
    }
    std::fprintf(stderr, "%s\n", line);
}

void LogReadValue(u64 address) {
    static std::atomic<u32> printed{0};
    if (printed.fetch_add(1, std::memory_order_relaxed) >= 60) {
        return;
    }
    u32 bits = 0;
    // Reads the first four bytes after the readback and prints them both as a float (through
    // memcpy) and as raw bits, for at most 60 lines.
    if (!runtime_fault_safe_read(reinterpret_cast<const void*>(address), &bits, sizeof(bits))) {
        return;
    }
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    std::fprintf(stderr, "Readback: value at %#llx after download: %g (%#x)\n",
                 static_cast<unsigned long long>(address), static_cast<double>(value), bits);
}

bool SampleThis(std::atomic<u64>& counter) {
    // True for calls 1, 201, 401 and so on, which is one sample in every 200.
    return counter.fetch_add(1, std::memory_order_relaxed) % 200 == 0;
}

std::atomic<u64> g_write_samples{0};
std::atomic<u64> g_read_samples{0};

} // namespace

bool PageManager::GuestFaultSignalHandler(void* context, void* fault_address) {
    Impl* impl = Impl::active.load(std::memory_order_acquire);
    RasterizerHooks* r = Impl::rasterizer.load(std::memory_order_acquire);
    const auto address = reinterpret_cast<VAddr>(fault_address);
    // Returns false without touching the table when there is no live manager or rasterizer, or
    // when the address is beyond the tracked range.
    if (impl == nullptr || r == nullptr || address >= AddressLimit) {
        return false; // not ours; never indexed past the table
    }
    const bool gpu = r->IsGpuSideThread();
    if (gpu) {
        VtStats::gpu_signal_faults.fetch_add(1, std::memory_order_relaxed);
    }
    const bool timing = VtStats::TimingEnabled();
    const char log_mode = ReadbackLogMode();
    const u64 page = address >> PageBits;

    if (Common::IsWriteError(context)) {
        const u64 start = timing ? NowNs() : 0;
        // Cleared before the rasterizer call, so detail[7] of a sample holds only what this fault
        // left in it.
        VtStats::fault_touch = 0;
        const u8 before = impl->State(page);
        // The destructor adds the elapsed time on every exit, including an exception thrown by
        // OnWriteFault.
        struct Timer {
            bool on;
            u64 start;
            ~Timer() {
                if (on) {
                    VtStats::t_write_faults.fetch_add(NowNs() - start, std::memory_order_relaxed);
                }
            }
        } timer{timing, start};
        CheckSignalStack();
        // The flag is raised around OnWriteFault and lowered again before an exception is
        // rethrown.
        VtStats::in_write_fault = 1;
        bool handled;
        try {
            handled = r->OnWriteFault(address, gpu);
        } catch (...) {
            VtStats::in_write_fault = 0;
            throw;
        }
        VtStats::in_write_fault = 0;
        const u8 after = impl->State(page);
        if (log_mode == '2' && SampleThis(g_write_samples)) {
            auto& s = VtStats::NextReadbackSample();
            // Lowercase kinds mark write samples and uppercase kinds mark read samples: a/A for
            // stage A, b/B for the GPU-side thread, g/G for any other thread.
            const u8 kind = r->OnStageA() ? 'a' : gpu ? 'b' : 'g';
            FillSampleHead(s, address, Common::GetRip(context), kind);
            u64 top = 0;
            runtime_fault_safe_read(reinterpret_cast<const void*>(Reg(context, REG_RSP)), &top,
                                    sizeof(top));
            // detail holds the first five bytes of the word at the top of the guest stack, the
            // page byte before and after the fault, and fault_touch.
            std::memcpy(s.detail, &top, 5);
            s.detail[5] = before;
            s.detail[6] = after;
            s.detail[7] = VtStats::fault_touch;
            VtStats::CommitReadbackSample();
        }
        return handled;
    }

    // Any fault that is not a write is counted and handled as a read of a read-watched page.
    VtStats::read_faults.fetch_add(1, std::memory_order_relaxed);
    const bool stage_a = r->OnStageA();
    if (log_mode == '1') {
        LogReadFault(context, address, gpu);
    } else if (log_mode == '2' && SampleThis(g_read_samples)) {
        auto& s = VtStats::NextReadbackSample();
        const u64 rip = Common::GetRip(context);
        FillSampleHead(s, address, rip, stage_a ? 'A' : gpu ? 'B' : 'G');
        std::memset(s.detail, 0, sizeof(s.detail));
        if (stage_a) {
            // For stage A read samples, the bytes at the faulting instruction pointer are kept.
            runtime_fault_safe_read(reinterpret_cast<const void*>(rip), s.detail, sizeof(s.detail));
        }
        VtStats::CommitReadbackSample();
    }
    // When the walker patch takes the fault through Defer, it counts as handled without a
    // readback.
    if (stage_a && r->WalkerPatchActive() && r->IsSrtWalkerCode(Common::GetRip(context)) &&
        VtWalkerPatch::Defer(context, fault_address)) {
        VtStats::walker_patches.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    if (stage_a) {
        VtStats::read_faults_cmd.fetch_add(1, std::memory_order_relaxed);
    }
    const u64 start = timing ? NowNs() : 0;
    CheckSignalStack();
    // The readback covers eight bytes at the faulting address. Its time is added to the stage A
    // counter or the general one.
    const bool handled = r->ReadMemory(address, 8, gpu);
    if (log_mode == '1' && handled) {
        LogReadValue(address);
    }
    if (timing) {
        (stage_a ? VtStats::t_read_faults_cmd : VtStats::t_read_faults)
            .fetch_add(NowNs() - start, std::memory_order_relaxed);
    }
    return handled;
}

} // namespace VideoCore
