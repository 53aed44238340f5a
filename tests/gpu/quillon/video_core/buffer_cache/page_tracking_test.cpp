// Page watches with a recording protection function, the region tracker against a reference
// model, run scans, and the interval lists against boost::icl. No real faults here (see
// fault_roundtrip_test.cpp).

#include <gtest/gtest.h>

#include <random>
#include <set>

#include <boost/icl/interval_set.hpp>
#include <ucontext.h>

#include "common/bit_array.h"
#include "core/signals/signals.h"
#include "runtime/common/optimization_toggles.h"
#include "tracking_common.h"
#include "video_core/buffer_cache/interval_list.h"
#include "video_core/buffer_cache/memory_tracker.h"

namespace {

using Core::MemoryPermission;
using TrackTest::FakeClock;
using TrackTest::FakeHooks;
using TrackTest::ProtectCall;
using TrackTest::ProtectRecorder;
using VideoCore::MemoryTracker;
using VideoCore::PageManager;
using VideoCore::RegionManager;
using Bits = Common::BitArray<1024>;

// A region covers 1024 pages of 4 KiB, and a region's index is the address shifted right by 22, so
// kBase starts region 1024 (0x100000000 >> 22 = 0x400) at page 0 of that region.
constexpr VAddr kBase = 0x100000000ull; // a 4 MiB-aligned region
constexpr u64 kPage = 4096;
constexpr auto R = MemoryPermission::Read;
constexpr auto RW = MemoryPermission::ReadWrite;
constexpr auto NONE = MemoryPermission::None;

// Null hooks plus the recorder as the protection function. Each permission change the page manager
// makes lands in rec, where Take() drains it for comparison.
struct PageFixture {
    ProtectRecorder rec;
    PageManager pm{nullptr, &ProtectRecorder::Record, &rec};
};

// ---- Run scans ----

TEST(BitArray, RunScansMatchANaiveWalk) {
    // A fixed seed makes each failing round reproducible from the round number printed by the
    // assertion.
    std::mt19937_64 rng{7};
    for (int round = 0; round < 400; ++round) {
        Bits bits;
        // Runs that start and end at word edges and inside words.
        const int runs = static_cast<int>(rng() % 6);
        for (int i = 0; i < runs; ++i) {
            // Every fifth round starts runs on 64-bit word edges, so the scan's word-boundary
            // paths are hit, while other rounds start anywhere.
            const std::size_t a = round % 5 == 0 ? (rng() % 17) * 64 : rng() % 1024;
            // Every third round uses length 64, so a word-aligned start fills exactly one word.
            const std::size_t len = round % 3 == 0 ? 64 : rng() % 200;
            bits.SetRange(a, a + len);
        }
        std::vector<std::pair<std::size_t, std::size_t>> naive;
        // The reference walks bit by bit and records each maximal run of set bits as a half-open
        // [i, j) pair, the same shape ForEachRange reports.
        for (std::size_t i = 0; i < 1024;) {
            if (!bits.Get(i)) {
                ++i;
                continue;
            }
            std::size_t j = i;
            while (j < 1024 && bits.Get(j)) {
                ++j;
            }
            naive.emplace_back(i, j);
            i = j;
        }
        std::vector<std::pair<std::size_t, std::size_t>> scanned;
        bits.ForEachRange([&](std::size_t a, std::size_t b) { scanned.emplace_back(a, b); });
        ASSERT_EQ(scanned, naive) << "round " << round;
        // With no bits set, FirstRange reports the end sentinel {1024, 1024} and LastRange reports
        // {0, 0}.
        if (naive.empty()) {
            EXPECT_EQ(bits.FirstRange(), (Bits::Range{1024, 1024}));
            EXPECT_EQ(bits.LastRange(), (Bits::Range{0, 0}));
        } else {
            EXPECT_EQ(bits.FirstRange(), naive.front());
            EXPECT_EQ(bits.LastRange(), naive.back());
            // FirstRangeFrom(n) should return the first run that ends after n, clipped to start no
            // earlier than n. For runs {(10, 20)}, n = 15 gives {15, 20} and n = 25 gives {1024,
            // 1024}.
            const std::size_t n = rng() % 1024;
            auto want =
                std::find_if(naive.begin(), naive.end(), [&](auto r) { return r.second > n; });
            Bits::Range expect{1024, 1024};
            if (want != naive.end()) {
                expect = {std::max(want->first, n), want->second};
            }
            EXPECT_EQ(bits.FirstRangeFrom(n), expect) << n;
        }
        std::size_t count = 0;
        for (auto [a, b] : naive) {
            count += b - a;
        }
        EXPECT_EQ(bits.Count(), count);
        // e can reach 1323, past the 1024 bits. The reference stops at 1024, so AnyInRangeRelaxed
        // must ignore the part past the end.
        const std::size_t s = rng() % 1024, e = s + rng() % 300;
        bool any = false;
        for (std::size_t i = s; i < std::min<std::size_t>(e, 1024); ++i) {
            any = any || bits.Get(i);
        }
        EXPECT_EQ(bits.AnyInRangeRelaxed(s, e), any);
    }
}

// ---- Page manager ----

TEST(PageManager, WatcherCountsGiveOneCallPerThreshold) {
    PageFixture f;
    // A fresh page: read-only with one call; a second watcher and its removal: no call; the
    // last removal: read-write with one call.
    f.pm.UpdatePageWatchers<true>(kBase, kPage);
    EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{kBase, kPage, R}}));
    f.pm.UpdatePageWatchers<true>(kBase, kPage);
    f.pm.UpdatePageWatchers<false>(kBase, kPage);
    EXPECT_TRUE(f.rec.Take().empty());
    f.pm.UpdatePageWatchers<false>(kBase, kPage);
    EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{kBase, kPage, RW}}));
    // With every watcher removed, the page's state byte returns to 0.
    EXPECT_EQ(f.pm.PageState(kBase), 0);
}

TEST(PageManager, CountsZeroOneZeroGiveOneCallOverThreePages) {
    PageFixture f;
    f.pm.UpdatePageWatchers<true>(kBase + kPage, kPage);
    f.rec.Take();
    // Unaligned range touching the three pages.
    f.pm.UpdatePageWatchers<true>(kBase + 100, 3 * kPage - 200);
    EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{kBase, 3 * kPage, R}}));
    EXPECT_EQ(f.pm.PageState(kBase), 1);
    EXPECT_EQ(f.pm.PageState(kBase + kPage), 2);
    EXPECT_EQ(f.pm.PageState(kBase + 2 * kPage), 1);
    // Size 0 touches nothing.
    f.pm.UpdatePageWatchers<true>(kBase + 5 * kPage + 8, 0);
    EXPECT_TRUE(f.rec.Take().empty());
}

TEST(PageManager, TwoRunRegionMaskGivesTwoCallsOrOne) {
    Bits mask;
    // Two runs, pages 0-9 and 20-29, with a gap of ten pages between them.
    mask.SetRange(0, 10);
    mask.SetRange(20, 30);
    {
        PageFixture f; // pages 10-19 read-write
        // The gap pages are read-write, so the read-only span cannot be joined across them and two
        // calls result.
        f.pm.UpdatePageWatchersForRegion<true, false>(kBase, mask);
        EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{kBase, 10 * kPage, R},
                                                          {kBase + 20 * kPage, 10 * kPage, R}}));
    }
    {
        PageFixture f; // pages 10-19 already read-only
        // Making pages 10-19 read-only first lets one call span pages 0-29. Page 15 keeps state 1
        // because the mask does not add to it.
        f.pm.UpdatePageWatchers<true>(kBase + 10 * kPage, 10 * kPage);
        f.rec.Take();
        f.pm.UpdatePageWatchersForRegion<true, false>(kBase, mask);
        EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{kBase, 30 * kPage, R}}));
        EXPECT_EQ(f.pm.PageState(kBase + 15 * kPage), 1);
    }
}

TEST(PageManager, ReadWatchStates) {
    PageFixture f;
    Bits one;
    one.Set(3);
    const VAddr page = kBase + 3 * kPage;
    // Page 3 starts with one write watcher: state 1, read-only.
    f.pm.UpdatePageWatchers<true>(page, kPage);
    f.rec.Take();
    struct Step {
        bool add;
        bool read;
        MemoryPermission expect;
    } steps[] = {
        {true, true, NONE}, // read watch over a write watcher: inaccessible
        {false, true, R},   // cleared: read-only again
        {false, false, RW}, // last write watcher gone
        {true, true, NONE}, // read watch alone
        {false, true, RW},  // cleared on a page without writers: read-write
    };
    for (const Step& s : steps) {
        if (s.read) {
            s.add ? f.pm.UpdatePageWatchersForRegion<true, true>(kBase, one)
                  : f.pm.UpdatePageWatchersForRegion<false, true>(kBase, one);
        } else {
            s.add ? f.pm.UpdatePageWatchersForRegion<true, false>(kBase, one)
                  : f.pm.UpdatePageWatchersForRegion<false, false>(kBase, one);
        }
        EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{page, kPage, s.expect}}));
    }
    // An empty mask touches no page and makes no call.
    f.pm.UpdatePageWatchersForRegion<true, false>(kBase, Bits{});
    EXPECT_TRUE(f.rec.Take().empty());
}

TEST(PageManager, SingleRunMaskWarnsWhenNotMapped) {
    FakeHooks hooks;
    hooks.mapped = false;
    ProtectRecorder rec;
    PageManager pm{&hooks, &ProtectRecorder::Record, &rec};
    Bits mask;
    mask.SetRange(4, 6);
    testing::internal::CaptureStderr();
    // Unmapped hooks only produce the stderr warning. The pages are still protected. The logged
    // range is kBase + 4 pages to kBase + 6 pages.
    pm.UpdatePageWatchersForRegion<true, false>(kBase, mask);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Tracking memory region 0x100004000 - 0x100006000 which is not fully GPU "
                       "mapped."),
              std::string::npos)
        << log;
    EXPECT_EQ(rec.Take(), (std::vector<ProtectCall>{{kBase + 4 * kPage, 2 * kPage, R}}));
}

TEST(PageManager, AddressesAt2To40AreRefusedNeverIndexed) {
    PageFixture f;
    // The counter is process-wide, so the test compares a difference rather than an absolute
    // value.
    const u64 before = VtStats::untracked_high_addresses.load();
    f.pm.UpdatePageWatchers<true>(1ull << 40, kPage);
    // The end of this range is exactly ~0, so start plus size does not wrap.
    f.pm.UpdatePageWatchers<true>(~u64{0} - kPage, kPage);
    EXPECT_TRUE(f.rec.Take().empty());
    // A range that crosses the limit keeps its part below.
    f.pm.UpdatePageWatchers<true>((1ull << 40) - kPage, 2 * kPage);
    EXPECT_EQ(f.rec.Take(), (std::vector<ProtectCall>{{(1ull << 40) - kPage, kPage, R}}));
    EXPECT_EQ(VtStats::untracked_high_addresses.load() - before, 3u);
    EXPECT_EQ(f.pm.PageState(1ull << 40), 0);
}

// Runs inside the death-test child: removing a write watcher from a page with none.
void RemoveMissingWriteWatcher() {
    PageFixture f;
    f.pm.UpdatePageWatchers<false>(kBase, kPage);
}

// Runs inside the death-test child: clearing a read watch that was never set on page 0.
void RemoveMissingReadWatch() {
    PageFixture f;
    Bits one;
    one.Set(0);
    f.pm.UpdatePageWatchersForRegion<false, true>(kBase, one);
}

TEST(PageManagerDeathTest, RemovingAMissingWatcherStops) {
    // The threadsafe style re-executes the test binary for the child instead of forking the
    // current process as it stands.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Both underflows must end the process with exit code 23 and the "Not enough watchers"
    // message.
    EXPECT_EXIT(RemoveMissingWriteWatcher(), testing::ExitedWithCode(23), "Not enough watchers");
    EXPECT_EXIT(RemoveMissingReadWatch(), testing::ExitedWithCode(23), "Not enough watchers");
}

/// A signal context the handler can read: write or read access.
struct FakeFault {
    explicit FakeFault(bool write) {
        // 6 and 4 differ in bit 1, the x86 page-fault write bit. That bit is what sends a fault to
        // the write or the read path below.
        uc.uc_mcontext.gregs[REG_ERR] = write ? 6 : 4;
        uc.uc_mcontext.gregs[REG_RIP] = 0x1234;
        // context points into this object's own info and uc members. A copy or move would leave
        // those pointers aimed at the old object, so each FakeFault is used in place.
        context.info = &info;
        context.uc = &uc;
    }
    siginfo_t info{};
    ucontext_t uc{};
    Core::SignalContext context{};
};

TEST(PageManager, FaultHandlerRoutesByAccessAndOwnership) {
    FakeHooks hooks;
    ProtectRecorder rec;
    PageManager pm{&hooks, &ProtectRecorder::Record, &rec};
    FakeFault write{true};
    FakeFault read{false};
    // An address inside a page rather than on its start: the hooks receive it unchanged.
    auto* at = reinterpret_cast<void*>(kBase + 40);
    EXPECT_TRUE(PageManager::GuestFaultSignalHandler(&write.context, at));
    EXPECT_EQ(hooks.write_faults, (std::vector<VAddr>{kBase + 40}));
    EXPECT_TRUE(PageManager::GuestFaultSignalHandler(&read.context, at));
    EXPECT_EQ(hooks.read_faults, (std::vector<VAddr>{kBase + 40}));
    EXPECT_EQ(hooks.last_size, 8u);
    // When the hooks do not own the address and report it as GPU-side, the handler declines the
    // fault by returning false. It counts the fault in gpu_signal_faults.
    hooks.owned = false;
    hooks.gpu_side = true;
    const u64 gpu_faults = VtStats::gpu_signal_faults.load();
    EXPECT_FALSE(PageManager::GuestFaultSignalHandler(&write.context, at));
    EXPECT_TRUE(hooks.last_gpu);
    EXPECT_EQ(VtStats::gpu_signal_faults.load() - gpu_faults, 1u);
    // Past the table: never asked.
    hooks.owned = true;
    EXPECT_FALSE(
        PageManager::GuestFaultSignalHandler(&write.context, reinterpret_cast<void*>(1ull << 40)));
    EXPECT_EQ(hooks.write_faults.size(), 2u);
    // The handler is registered once, at priority 0, with the process's dispatcher.
    EXPECT_GE(Common::Singleton<Core::SignalDispatch>::Instance()->AccessViolationHandlerCount(),
              1u);
}

// ---- Region tracker ----

/// Per-page reference of the region-side state.
struct Model {
    // A page with no entry reads as CPU-modified, matching a freshly created region where every
    // page starts CPU-modified.
    std::map<u64, bool> cpu; // absent: created-region default (true)
    // Pages whose latest upload was for a written buffer and that have not been read back since.
    std::set<u64> gpu;
    // Pages pinned so that uploads leave them CPU-modified and writable.
    std::set<u64> pinned;
    std::set<u64> created_regions;

    bool Cpu(u64 page) const {
        auto it = cpu.find(page);
        return it == cpu.end() || it->second;
    }
};

struct TrackerFixture {
    TrackerFixture() {
        // Readbacks mode 2 enables read watches on GPU-written pages, and hot pages are switched
        // off. The destructor passes -1 to both setters so the overrides end with the fixture.
        VideoCore::SetReadbacksModeForTesting(2);
        VideoCore::SetHotPagesForTesting(0);
    }
    ~TrackerFixture() {
        VideoCore::SetReadbacksModeForTesting(-1);
        VideoCore::SetHotPagesForTesting(-1);
    }
    ProtectRecorder rec;
    PageManager pm{nullptr, &ProtectRecorder::Record, &rec};
    // Member order matters: rec must exist before pm records into it, and pm before tracker, which
    // is constructed from pm.
    MemoryTracker tracker{pm};

    // Gathers the upload runs through the tracker's context-pointer callback. A written upload is
    // then finished, as the cache does after a GPU write.
    std::vector<std::pair<VAddr, u64>> Upload(VAddr address, u64 size, bool written) {
        std::vector<std::pair<VAddr, u64>> runs;
        tracker.ForEachUploadRange(
            address, size, written,
            [](void* ctx, VAddr a, u64 l) {
                static_cast<std::vector<std::pair<VAddr, u64>>*>(ctx)->emplace_back(a, l);
            },
            &runs);
        if (written) {
            tracker.FinishWrittenUpload(address, size);
        }
        return runs;
    }
};

TEST(MemoryTracker, RandomOperationsKeepTheInvariants) {
    TrackerFixture f;
    Model m;
    std::mt19937_64 rng{2024};
    // Three neighbouring regions; ranges cross region edges.
    const VAddr lo = kBase;
    const u64 pages = 3 * 1024;
    auto random_range = [&](u64& first, u64& count) {
        first = rng() % pages;
        // One range in four may be up to 1500 pages, longer than a 1024-page region, so the
        // tracker's region-crossing code is exercised.
        count = 1 + rng() % (rng() % 4 == 0 ? 1500 : 40);
        count = std::min(count, pages - first);
    };
    for (int step = 0; step < 3000; ++step) {
        u64 first, count;
        random_range(first, count);
        // Half the time the start lands inside its first page. The size is cut by the same offset
        // so the end stays on a page edge: first = 5 with offset 100 gives size count * 4096 -
        // 100.
        const VAddr address = lo + first * kPage + (rng() % 2 ? rng() % kPage : 0);
        const u64 size = count * kPage - (address - lo - first * kPage);
        const u64 p0 = (address - lo) / kPage;
        // p1 rounds the end up, so [p0, p1) covers every page the byte range touches.
        const u64 p1 = (address - lo + size + kPage - 1) / kPage;
        const int op = static_cast<int>(rng() % 7);
        // A page counts only if its region exists, and regions are created by uploads rather than
        // by marks.
        auto exists = [&](u64 page) { return f.tracker.GetRegion((lo >> 22) + page / 1024); };
        switch (op) {
        case 0: // CPU write (missing regions skipped)
            f.tracker.MarkRegionAsCpuModified(address, size);
            for (u64 p = p0; p < p1; ++p) {
                if (exists(p)) {
                    m.cpu[p] = true;
                }
            }
            break;
        case 1:
        case 2: { // upload, written or not
            const bool written = op == 2;
            // The pending set is taken before the upload, because the upload itself changes the
            // CPU state that decides it.
            std::vector<bool> pending(p1 - p0);
            for (u64 p = p0; p < p1; ++p) {
                pending[p - p0] = m.Cpu(p);
            }
            const auto runs = f.Upload(address, size, written);
            std::vector<std::pair<VAddr, u64>> want;
            for (u64 p = p0; p < p1; ++p) {
                if (!pending[p - p0]) {
                    continue;
                }
                const VAddr at = lo + p * kPage;
                // Runs are cut at region edges.
                if (!want.empty() && want.back().first + want.back().second == at &&
                    p % 1024 != 0) {
                    want.back().second += kPage;
                } else {
                    want.emplace_back(at, kPage);
                }
            }
            ASSERT_EQ(runs, want) << "step " << step;
            // Per region part: nothing changes when no page of it was pending (unless the
            // upload is for a written buffer).
            for (u64 r = p0 / 1024; r <= (p1 - 1) / 1024; ++r) {
                const u64 a = std::max(p0, r * 1024), b = std::min(p1, (r + 1) * 1024);
                bool any = false;
                for (u64 p = a; p < b; ++p) {
                    any = any || pending[p - p0];
                }
                if (!any && !written) {
                    continue;
                }
                for (u64 p = a; p < b; ++p) {
                    // After an upload, only pinned pages that are not GPU-modified stay
                    // CPU-modified. A written upload clears CPU state on every page and marks it
                    // GPU-modified.
                    m.cpu[p] = !written && m.pinned.count(p) && !m.gpu.count(p);
                    if (written) {
                        m.gpu.insert(p);
                    }
                }
            }
            break;
        }
        case 3: // readback done
            f.tracker.UnmarkRegionAsGpuModified(address, size);
            for (u64 p = p0; p < p1; ++p) {
                m.gpu.erase(p);
            }
            break;
        case 4: { // pin whole pages
            f.tracker.PinRegion(address, size);
            // Pinning rounds inward, so w0 rounds up and w1 rounds down, and only fully covered
            // pages are pinned. GPU-modified pages are left unpinned.
            const u64 w0 = (address - lo + kPage - 1) / kPage;
            const u64 w1 = (address - lo + size) / kPage;
            for (u64 p = w0; p < w1; ++p) {
                if (!m.pinned.count(p) && !m.gpu.count(p)) {
                    m.pinned.insert(p);
                    m.cpu[p] = true;
                }
            }
            break;
        }
        case 5:
            // Unpinning rounds outward: any touched page of an existing region loses its pin.
            f.tracker.UnpinRegion(address, size);
            for (u64 p = p0; p < p1; ++p) {
                if (exists(p)) {
                    m.pinned.erase(p);
                }
            }
            break;
        case 6: // write window
            f.tracker.ExtendWriteFault(address, size);
            for (u64 p = p0; p < p1; ++p) {
                // The write window makes pages writable but skips GPU-modified ones, which keep
                // their protection.
                if (exists(p) && !m.gpu.count(p)) {
                    m.cpu[p] = true;
                }
            }
            break;
        }
        // Invariants over every page of existing regions.
        for (u64 p = 0; p < pages; ++p) {
            const RegionManager* region = f.tracker.GetRegion((lo >> 22) + p / 1024);
            if (region == nullptr) {
                continue;
            }
            const u64 i = p % 1024;
            const bool cpu = m.Cpu(p);
            const bool gpu = m.gpu.count(p) != 0;
            ASSERT_EQ(region->CpuModified().Get(i), cpu) << "step " << step << " page " << p;
            ASSERT_EQ(region->GpuModified().Get(i), gpu) << "step " << step << " page " << p;
            // The region's writable set must equal its CPU-modified set, and its readable set must
            // be the complement of its GPU-modified set.
            ASSERT_EQ(region->Writeable(), region->CpuModified());
            ASSERT_EQ(region->Readable(), ~region->GpuModified());
            const VAddr at = lo + p * kPage;
            const u8 state = f.pm.PageState(at);
            // The state byte holds the write watcher in bit 0 and the read watch in 0x80.
            // Protection follows from them: GPU-modified gives none, otherwise CPU-modified gives
            // read-write, otherwise read-only.
            ASSERT_EQ(state, (cpu ? 0 : 1) | (gpu ? 0x80 : 0)) << "step " << step << " page " << p;
            const MemoryPermission want = gpu ? NONE : cpu ? RW : R;
            ASSERT_EQ(f.rec.Permission(at), want) << "step " << step << " page " << p;
        }
    }
}

TEST(MemoryTracker, ModeOtherThanTwoSetsNoReadWatch) {
    TrackerFixture f;
    // Modes other than 2 skip the read watch. A written page keeps only its write watcher, and a
    // readback has no read watch to clear.
    VideoCore::SetReadbacksModeForTesting(1);
    f.Upload(kBase, 8 * kPage, true);
    const RegionManager* region = f.tracker.GetRegion(kBase >> 22);
    EXPECT_TRUE(region->GpuModified().Get(3));
    EXPECT_EQ(f.pm.PageState(kBase + 3 * kPage), 1); // write watcher only
    EXPECT_EQ(f.rec.Permission(kBase + 3 * kPage), R);
    f.tracker.UnmarkRegionAsGpuModified(kBase, 8 * kPage);
    EXPECT_EQ(f.pm.PageState(kBase + 3 * kPage), 1);
}

TEST(MemoryTracker, NewRegionUploadsPerRunAndProtects) {
    TrackerFixture f;
    // Before any upload, a region that does not exist yet reads as CPU-modified.
    EXPECT_TRUE(f.tracker.IsRegionCpuModified(kBase + 0x1000, 16));
    // [kBase + 0x1800, kBase + 0x3800) widens to whole pages, giving one run [kBase + 0x1000,
    // kBase + 0x4000) of 0x3000 bytes.
    const auto runs = f.Upload(kBase + 0x1800, 0x2000, false);
    EXPECT_EQ(runs, (std::vector<std::pair<VAddr, u64>>{{kBase + 0x1000, 0x3000}}));
    EXPECT_EQ(f.rec.Permission(kBase + 0x2000), R);
    EXPECT_FALSE(f.tracker.IsRegionCpuModified(kBase + 0x1000, 0x3000));
    // The pages are clean now, so a second upload finds nothing to copy.
    EXPECT_TRUE(f.Upload(kBase + 0x1800, 0x2000, false).empty());
    // Marking a clean page counts one tracker fault, marking it again none.
    const u64 faults = VtStats::tracker_faults.load();
    f.tracker.MarkRegionAsCpuModified(kBase + 0x2000, 4);
    f.tracker.MarkRegionAsCpuModified(kBase + 0x2000, 4);
    // Only the transition from clean to CPU-modified counts as a tracker fault. The second mark
    // finds the page already modified.
    EXPECT_EQ(VtStats::tracker_faults.load() - faults, 1u);
    EXPECT_EQ(f.rec.Permission(kBase + 0x2000), RW);
}

TEST(MemoryTracker, WriteSequenceGuardsTheUnmark) {
    TrackerFixture f;
    f.Upload(kBase, 0x80000, true);
    const u64 seq = f.tracker.GpuWriteSeq(kBase, 0x80000);
    f.Upload(kBase + 0x1000, 0x1000, true); // a GPU write after the sequence was read
    // A stale sequence refuses the unmark, so a GPU write that lands between reading the sequence
    // and finishing the readback is not lost.
    EXPECT_FALSE(f.tracker.TryUnmarkRegionAsGpuModified(kBase, 0x80000, seq));
    EXPECT_TRUE(f.tracker.IsRegionGpuModified(kBase, 0x80000));
    EXPECT_TRUE(f.tracker.TryUnmarkRegionAsGpuModified(kBase, 0x80000, seq + 1));
    EXPECT_FALSE(f.tracker.IsRegionGpuModified(kBase, 0x80000));
    // A range in a region that was never created, or of zero size, reports no GPU modification.
    EXPECT_FALSE(f.tracker.IsRegionGpuModified(kBase + (64ull << 22), 0x1000)); // no region
    EXPECT_FALSE(f.tracker.IsRegionGpuModified(kBase, 0));
}

TEST(MemoryTracker, HotPagesStayWritableFor20Seconds) {
    TrackerFixture f;
    FakeClock clock;
    TrackTest::ScopedMask mask{0, 1ull << 15}; // the hot-page rule is off by default
    VideoCore::SetHotPagesForTesting(1);
    const VAddr page = kBase + 5 * kPage;
    f.Upload(kBase, 16 * kPage, false);
    const u64 hot_before = VtStats::hot_pages.load();
    for (int fault = 0; fault < 3; ++fault) {
        EXPECT_EQ(f.rec.Permission(page), R);
        // Each loop marks page 5, counting a fault 1 ms apart. Page 5 is then the only
        // CPU-modified page, so each upload yields one run.
        f.tracker.MarkRegionAsCpuModified(page, 4); // a counted fault
        clock.AdvanceMs(1);
        const auto runs = f.Upload(kBase, 16 * kPage, false);
        EXPECT_EQ(runs.size(), 1u);
    }
    // The third fault made it hot: the upload copied it and left it writable.
    EXPECT_EQ(VtStats::hot_pages.load() - hot_before, 1u);
    EXPECT_EQ(f.rec.Permission(page), RW);
    EXPECT_EQ(f.Upload(kBase, 16 * kPage, false).size(), 1u); // still uploaded every time
    EXPECT_EQ(f.rec.Permission(page), RW);
    // 20001 ms passes the 20-second hot window. The next upload reprotects the page, and the hot
    // count and global counter drop back.
    clock.AdvanceMs(20001);
    f.Upload(kBase, 16 * kPage, false);
    EXPECT_EQ(f.rec.Permission(page), R);
    EXPECT_EQ(f.tracker.GetRegion(kBase >> 22)->HotCount(), 0u);
    EXPECT_EQ(VtStats::hot_pages.load(), hot_before);
}

TEST(MemoryTracker, WriteWindowSkipsGpuAndWritablePagesAndCountsEarlyReprotects) {
    TrackerFixture f;
    FakeClock clock;
    f.Upload(kBase, 16 * kPage, false);
    f.Upload(kBase + 2 * kPage, kPage, true);                // page 2 GPU-modified
    f.tracker.MarkRegionAsCpuModified(kBase + 3 * kPage, 4); // page 3 already writable
    const u64 pages_before = VtStats::write_window_pages.load();
    // Of pages 0-7, page 2 is GPU-modified and page 3 already writable, so six pages enter the
    // window.
    f.tracker.ExtendWriteFault(kBase, 8 * kPage);
    EXPECT_EQ(VtStats::write_window_pages.load() - pages_before, 6u);
    EXPECT_EQ(f.rec.Permission(kBase + 2 * kPage), NONE);
    EXPECT_EQ(f.rec.Permission(kBase + 5 * kPage), RW);
    const u64 early = VtStats::write_window_early.load();
    clock.AdvanceMs(1);
    // Pages 0 and 1 are reprotected 1 ms after the window opened, which counts as early. Pages 2
    // and 3 were never in the window.
    f.Upload(kBase, 4 * kPage, false); // pages 0, 1 within 3 ms
    EXPECT_EQ(VtStats::write_window_early.load() - early, 2u);
    clock.AdvanceMs(10);
    // Pages 4-7 are reprotected 11 ms in, too late to count as early. All six window pages end
    // reprotected and none remain in the window.
    f.Upload(kBase + 4 * kPage, 4 * kPage, false);
    EXPECT_EQ(VtStats::write_window_early.load() - early, 2u);
    EXPECT_EQ(f.tracker.GetRegion(kBase >> 22)->ReprotectedCount(), 6u);
    EXPECT_EQ(f.tracker.GetRegion(kBase >> 22)->WindowCount(), 0u);
}

TEST(MemoryTracker, PinningUsesWholePagesAndUnpinningAnyPart) {
    TrackerFixture f;
    f.Upload(kBase, 16 * kPage, false);
    // [kBase + 0x800, kBase + 0x3800) fully covers only pages 1 and 2. Pages 0 and 3 are partial,
    // so they stay unpinned.
    f.tracker.PinRegion(kBase + 0x800, 3 * kPage); // whole pages 1 and 2 only
    const RegionManager* region = f.tracker.GetRegion(kBase >> 22);
    EXPECT_FALSE(region->Pinned().Get(0));
    EXPECT_TRUE(region->Pinned().Get(1));
    EXPECT_TRUE(region->Pinned().Get(2));
    EXPECT_FALSE(region->Pinned().Get(3));
    EXPECT_EQ(f.rec.Permission(kBase + kPage), RW);
    // An upload keeps pinned pages CPU-modified and writable.
    EXPECT_EQ(f.Upload(kBase, 4 * kPage, false).size(), 1u);
    EXPECT_EQ(f.rec.Permission(kBase + 2 * kPage), RW);
    // One byte inside page 2 is enough to unpin the whole page.
    f.tracker.UnpinRegion(kBase + 2 * kPage + 100, 1);
    EXPECT_FALSE(region->Pinned().Get(2));
    EXPECT_TRUE(region->Pinned().Get(1));
    EXPECT_EQ(region->PinnedCount(), 1u);
    f.Upload(kBase, 4 * kPage, false);
    // Page 2 is no longer pinned, so the upload cleans it and it goes back to read-only.
    EXPECT_EQ(f.rec.Permission(kBase + 2 * kPage), R);
}

// ---- Interval lists ----

TEST(IntervalList, PlainListsAgreeWithBoostIcl) {
    std::mt19937_64 rng{11};
    for (int round = 0; round < 200; ++round) {
        VideoCore::IntervalList<VideoCore::Interval> list;
        boost::icl::interval_set<u64> ref;
        for (int i = 0; i < 60; ++i) {
            const u64 a = rng() % 500;
            const u64 b = a + rng() % 40;
            list.Add({a, b});
            // The reference skips empty intervals, so list.Add must ignore a == b as well.
            // Touching right-open intervals join in both.
            if (a < b) {
                ref.add(boost::icl::interval<u64>::right_open(a, b));
            }
            std::vector<VideoCore::Interval> want;
            for (const auto& iv : ref) {
                want.push_back({iv.lower(), iv.upper()});
            }
            ASSERT_EQ(list.Entries(), want) << "round " << round << " step " << i;
        }
    }
}

TEST(IntervalList, EdgeCases) {
    VideoCore::IntervalList<VideoCore::Interval> list;
    list.Add({10, 20});
    list.Add({20, 30});
    // Touching intervals merge, an interval inside an existing one changes nothing, and an empty
    // one is ignored.
    EXPECT_EQ(list.Entries(), (std::vector<VideoCore::Interval>{{10, 30}}));
    list.Add({5, 10});
    EXPECT_EQ(list.Entries(), (std::vector<VideoCore::Interval>{{5, 30}}));
    list.Add({12, 18});
    EXPECT_EQ(list.Entries(), (std::vector<VideoCore::Interval>{{5, 30}}));
    list.Add({40, 40});
    EXPECT_EQ(list.Size(), 1u);
}

TEST(IntervalList, BackingCasesInUnitsAndBlocks) {
    using VideoCore::Backing;
    // Two distinct handle values that the list compares to decide whether neighbours share memory.
    auto A = reinterpret_cast<VkDeviceMemory>(0xA0);
    auto B = reinterpret_cast<VkDeviceMemory>(0xB0);
    {
        VideoCore::IntervalList<Backing> list; // offsets in the same unit as start and end
        list.Add({10, 20, A, 100});
        list.Add({12, 18, B, 0});
        // The right remainder keeps A with its offset moved by the split: 100 + (18 - 10) = 108.
        EXPECT_EQ(list.Entries(),
                  (std::vector<Backing>{{10, 12, A, 100}, {12, 18, B, 0}, {18, 20, A, 108}}));
    }
    struct Case {
        Backing second;
        std::size_t entries;
    } cases[] = {{{20, 30, A, 110}, 1}, {{20, 30, A, 200}, 2}, {{20, 30, B, 110}, 2}};
    for (const Case& c : cases) {
        VideoCore::IntervalList<Backing> list;
        list.Add({10, 20, A, 100});
        list.Add(c.second);
        EXPECT_EQ(list.Size(), c.entries);
    }
    // Blocks of 16 KiB with byte offsets: neighbours in one memory merge, and a right remainder
    // keeps the byte offset of its first block.
    constexpr u64 kBlock = 16384;
    // With 16 KiB blocks, offsets are bytes. The second entry continues the first because 0 + (20
    // - 10) * kBlock = 10 * kBlock.
    VideoCore::IntervalList<Backing> blocks{kBlock};
    blocks.Add({10, 20, A, 0});
    blocks.Add({20, 30, A, 10 * kBlock});
    EXPECT_EQ(blocks.Entries(), (std::vector<Backing>{{10, 30, A, 0}}));
    blocks.Add({12, 18, B, 0});
    // The remainder from 18 keeps A at (18 - 10) * kBlock = 8 * kBlock.
    EXPECT_EQ(blocks.Entries(),
              (std::vector<Backing>{{10, 12, A, 0}, {12, 18, B, 0}, {18, 30, A, 8 * kBlock}}));
}

} // namespace
