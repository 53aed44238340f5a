// Real faults on a memfd guest: watched pages are protected on the guest view, a guest write or
// read faults into the host's handler, the page manager routes it to the rasterizer's hooks, the
// hooks drop the watch, and the access is retried. /proc/self/maps must agree with the watches.
// Runs with VT_READBACK_LOG=2, so fault samples are taken. A read fault in a generated
// resource-table walker on the GPU command thread, with walker patching active, is answered from
// the backing store instead (and recorded as a pending patch) when it is the walker's dword load.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/mman.h>

#include "core/memory/memory.h"
#include "guest_memory.h"
#include "runtime/fault/fault.h"
#include "runtime/fault/walker_patch.h"
#include "runtime/memory.h"
#include "runtime/memory_internal.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/table_word_walker.h"
#include "shader_recompiler/walker_inputs.h"
#include "tests/gpu/quillon/video_core/buffer_cache/cpu_side_hooks.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"

namespace {

using namespace runtime_memory;
using VideoCore::PageManager;
using Bits = PageManager::RegionBits;
using TrackTest::MapGuest;
using TrackTest::MapsPermissions;

constexpr u64 kPage = 4096;

/// Drops the read watch of the page of `address`, as a readback does.
void DropReadWatch(PageManager& pm, VAddr address) {
    const VAddr base = address & ~((4ull << 20) - 1);
    Bits bit;
    bit.Set((address - base) / kPage);
    pm.UpdatePageWatchersForRegion<false, true>(base, bit);
}

/// Hooks that own every fault and drop the watch that caused it, as the caches would.
struct DroppingHooks final : TestSupport::CpuSideHooks {
    bool OnWriteFault(VAddr address, bool) override {
        writes.fetch_add(1);
        last.store(address);
        if (!owned) {
            return false;
        }
        pm->UpdatePageWatchers<false>(address & ~(kPage - 1), kPage);
        return true;
    }
    bool ReadMemory(VAddr address, u64, bool) override {
        reads.fetch_add(1);
        last.store(address);
        DropReadWatch(*pm, address);
        return true;
    }
    PageManager* pm = nullptr;
    bool owned = true;
    std::atomic<u32> writes{0};
    std::atomic<u32> reads{0};
    std::atomic<VAddr> last{0};
};

struct Fixture {
    explicit Fixture(VAddr offset) : base{kRuntimeGuestBase + offset} {
        MapGuest(base, 8ull << 20, offset & 0x3FFFFFFF);
        hooks.pm = &pm;
    }
    VAddr base;
    DroppingHooks hooks;
    PageManager pm{&hooks};
};

TEST(FaultRoundTrip, GuestWriteToAWatchedPage) {
    Fixture f{0x300000000};
    auto* word = reinterpret_cast<volatile u32*>(f.base + 3 * kPage + 16);
    *word = 1;
    f.pm.UpdatePageWatchers<true>(f.base + 3 * kPage, kPage);
    EXPECT_EQ(MapsPermissions(f.base + 3 * kPage), "r--");
    EXPECT_EQ(MapsPermissions(f.base + 2 * kPage), "rw-");
    *word = 2; // faults, the watch goes, the write is retried
    EXPECT_EQ(*word, 2u);
    EXPECT_EQ(f.hooks.writes.load(), 1u);
    EXPECT_EQ(f.hooks.last.load(), f.base + 3 * kPage + 16);
    EXPECT_EQ(MapsPermissions(f.base + 3 * kPage), "rw-");
    EXPECT_EQ(f.pm.PageState(f.base + 3 * kPage), 0);
    // The first write fault of the process was sampled as a guest thread's.
    const auto& sample = VtStats::readback_samples[0];
    EXPECT_EQ(sample.kind, 'g');
    EXPECT_EQ(sample.address, f.base + 3 * kPage + 16);
    EXPECT_EQ(sample.detail[5], 1); // one watcher before
    EXPECT_EQ(sample.detail[6], 0); // none after
}

TEST(FaultRoundTrip, ReadWatchFaultsReadsFromAnotherThread) {
    Fixture f{0x300800000};
    auto* word = reinterpret_cast<volatile u32*>(f.base + 5 * kPage);
    *word = 0xC0FFEE;
    Bits bit;
    bit.Set(5);
    f.pm.UpdatePageWatchers<true>(f.base + 5 * kPage, kPage);
    f.pm.UpdatePageWatchersForRegion<true, true>(f.base, bit);
    EXPECT_EQ(MapsPermissions(f.base + 5 * kPage), "---");
    u32 seen = 0;
    std::thread reader{[&] {
        runtime_fault_thread_init();
        seen = *word;
    }};
    reader.join();
    EXPECT_EQ(seen, 0xC0FFEEu);
    EXPECT_EQ(f.hooks.reads.load(), 1u);
    EXPECT_EQ(MapsPermissions(f.base + 5 * kPage), "r--"); // the write watcher stays
    *word = 7;
    EXPECT_EQ(f.hooks.writes.load(), 1u);
    EXPECT_EQ(MapsPermissions(f.base + 5 * kPage), "rw-");
}

TEST(FaultRoundTrip, ProtectionSkipsUnmappedHoles) {
    // Two mappings with a 64 KiB hole; one protection over the whole span.
    const VAddr base = kRuntimeGuestBase + 0x301000000;
    MapGuest(base, 0x100000, 0x3000000);
    MapGuest(base + 0x110000, 0x100000, 0x3200000);
    Core::AddressSpace::Protect(base, 0x210000, 1);
    EXPECT_EQ(MapsPermissions(base), "r--");
    EXPECT_EQ(MapsPermissions(base + 0x110000), "r--");
    EXPECT_EQ(MapsPermissions(base + 0x100000), "---"); // still the reservation
    Core::AddressSpace::Protect(base, 0x210000, 3);
    EXPECT_EQ(MapsPermissions(base + 0x1FF000), "rw-");
}

void WriteWithoutOwner() {
    Fixture f{0x302000000};
    f.hooks.owned = false;
    f.pm.UpdatePageWatchers<true>(f.base, kPage);
    *reinterpret_cast<volatile u32*>(f.base) = 1;
}

void FaultOnSmallSignalStack() {
    Fixture f{0x302800000};
    f.pm.UpdatePageWatchers<true>(f.base, kPage);
    std::thread t{[&] {
        static char small[16 * 1024];
        stack_t stack{};
        stack.ss_sp = small;
        stack.ss_size = sizeof(small);
        sigaltstack(&stack, nullptr);
        *reinterpret_cast<volatile u32*>(f.base) = 1;
    }};
    t.join();
}

TEST(FaultRoundTripDeathTest, UnclaimedFaultIsFatalAndSmallStacksStopLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The rasterizer does not own it: the next handler finds nothing, the fault is fatal.
    EXPECT_EXIT(WriteWithoutOwner(), testing::ExitedWithCode(3), "Fault: write access");
    // A thread whose signal stack cannot hold a blocking fault path.
    EXPECT_EXIT(FaultOnSmallSignalStack(), testing::ExitedWithCode(3), "below 64 KiB");
}

TEST(FaultRoundTrip, ThreadsGetSignalStacksOfAtLeast64KiB) {
    std::thread t{[] {
        runtime_fault_thread_init();
        stack_t stack{};
        ASSERT_EQ(sigaltstack(nullptr, &stack), 0);
        EXPECT_GE(stack.ss_size, 64u * 1024);
    }};
    t.join();
}

/// Hooks of the GPU-side threads (the command thread, stage A, or the recording thread): the
/// walker-code question goes to the check the walker registry installs, as the rasterizer's
/// does; which thread it is and whether patching is on are set by the test. A readback drops
/// the read watch.
struct WalkerHooks final : VideoCore::RasterizerHooks {
    bool OnStageA() const override {
        return stage_a;
    }
    bool IsGpuSideThread() const override {
        return true;
    }
    bool WalkerPatchActive() const override {
        return patching;
    }
    bool IsSrtWalkerCode(u64 rip) const override {
        return Shader::InWalkerCode(reinterpret_cast<const void*>(rip));
    }
    bool IsMapped(VAddr, u64) override {
        return true;
    }
    bool OnWriteFault(VAddr, bool) override {
        return false;
    }
    bool ReadMemory(VAddr address, u64, bool) override {
        reads.fetch_add(1);
        DropReadWatch(*pm, address);
        return true;
    }
    PageManager* pm = nullptr;
    bool stage_a = false;
    bool patching = false;
    std::atomic<u32> reads{0};
};

Shader::WalkerOp Op(u8 code, u32 value = 0, u32 a = 0, u32 b = 0, u16 slot = 0) {
    Shader::WalkerOp op{};
    op.code = code;
    op.value = value;
    op.args[0] = a;
    op.args[1] = b;
    op.slot = slot;
    return op;
}

/// The recompiler's walker: flat word 16 is word 0 of the table user-data words 8 and 9 point
/// to; with `nested`, that word and the next are a pointer and flat word 17 is word 0 of the
/// table it points to.
Shader::PersistentSrtInfo::Walker GenerateTableWalker(bool nested) {
    using W = Shader::WalkerOp;
    Shader::WalkerInputs inputs = Shader::TableWordWalkerInputs(8);
    if (nested) {
        inputs.ops.push_back(Op(W::ReadConst, 0, 2, 1));
        inputs.ops.push_back(Op(W::Store, 0, 4, 0, 17));
        inputs.flat_dwords = 18;
    }
    Shader::PersistentSrtInfo srt{};
    return Shader::GenerateWalker(inputs, srt) ? srt.walker : nullptr;
}

TEST(FaultRoundTrip, WalkerLoadsOnStageAAreAnsweredFromTheBackingStore) {
    struct Case {
        const char* name;
        bool stage_a;
        bool patching;
        bool nested;
        u32 answered;  // loads the page manager answered from the backing store
        u32 read_back; // faults handed to the rasterizer's readback
    };
    const Case cases[] = {
        {"stage A, patching", true, true, false, 1, 0},
        {"recording thread", false, true, false, 0, 1},
        {"patching off", true, false, false, 0, 1},
        // The dword copy of the pointer is answered; the pointer load itself is not a form the
        // emulation takes, so it is read back.
        {"table pointer", true, true, true, 1, 1},
    };
    const VAddr base = kRuntimeGuestBase + 0x303000000;
    MapGuest(base, 4ull << 20, 0x3400000);
    WalkerHooks hooks;
    PageManager pm{&hooks};
    hooks.pm = &pm;
    // What the walker's page test sees when it runs just before a read watch comes: no page
    // marked. Its direct loads then fault.
    void* const unmarked = mmap(nullptr, PageManager::NumPages, PROT_READ,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(unmarked, MAP_FAILED);
    u8* const marked = VtWalkerPatch::globals.page_table;
    ASSERT_NE(marked, nullptr);
    const Shader::PersistentSrtInfo::Walker flat_walker = GenerateTableWalker(false);
    const Shader::PersistentSrtInfo::Walker nested_walker = GenerateTableWalker(true);
    ASSERT_NE(flat_walker, nullptr);
    ASSERT_NE(nested_walker, nullptr);
    ASSERT_TRUE(hooks.IsSrtWalkerCode(reinterpret_cast<u64>(flat_walker)));

    VAddr next = base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VAddr table = next;
        const VAddr leaf = next + kPage;
        next += 2 * kPage;
        *reinterpret_cast<volatile u64*>(table) = c.nested ? leaf : 0x5EED;
        *reinterpret_cast<volatile u32*>(leaf) = 0x1EAF;
        const VAddr region = table & ~((4ull << 20) - 1);
        Bits bit;
        bit.Set((table - region) / kPage);
        pm.UpdatePageWatchersForRegion<true, true>(region, bit);
        ASSERT_EQ(MapsPermissions(table), "---");

        hooks.stage_a = c.stage_a;
        hooks.patching = c.patching;
        const u32 reads = hooks.reads.load();
        const u64 patches = VtStats::walker_patches.load();
        std::vector<u32> user_data(16, 0);
        user_data[8] = static_cast<u32>(table);
        user_data[9] = static_cast<u32>(table >> 32);
        std::vector<u32> flat(c.nested ? 18 : 17, 0);
        std::vector<VtWalkerPatch::Patch> pending;
        std::thread walk{[&] {
            runtime_fault_thread_init();
            VtWalkerPatch::globals.page_table = static_cast<u8*>(unmarked);
            (c.nested ? nested_walker : flat_walker)(user_data.data(), flat.data());
            VtWalkerPatch::globals.page_table = marked;
            pending = VtWalkerPatch::Pending();
            VtWalkerPatch::Clear();
        }};
        walk.join();

        EXPECT_EQ(VtStats::walker_patches.load() - patches, c.answered);
        EXPECT_EQ(hooks.reads.load() - reads, c.read_back);
        EXPECT_EQ(flat[16], static_cast<u32>(c.nested ? leaf : 0x5EED));
        if (c.nested) {
            EXPECT_EQ(flat[17], 0x1EAFu);
        }
        ASSERT_EQ(pending.size(), c.answered);
        if (c.answered != 0) {
            EXPECT_EQ(pending[0].destination_base, reinterpret_cast<u64>(flat.data()));
            EXPECT_EQ(pending[0].destination_offset, 16u * 4);
            EXPECT_EQ(pending[0].guest_address, table);
        }
        // An answered load leaves the watch in place; a readback drops it.
        EXPECT_EQ(MapsPermissions(table), c.read_back != 0 ? "rw-" : "---");
        if (c.read_back == 0) {
            pm.UpdatePageWatchersForRegion<false, true>(region, bit);
        }
    }
    munmap(unmarked, PageManager::NumPages);
}

} // namespace
