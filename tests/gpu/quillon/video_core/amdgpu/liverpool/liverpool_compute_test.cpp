// The compute queues: ring stretches, the read pointer, packets carried over from one
// stretch to the next, DMA-patched dispatches, releases and their interrupts.

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "tests/gpu/quillon/video_core/amdgpu/liverpool/liverpool_test_fixture.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_cmds.h"

using namespace std::chrono_literals;
using Op = AmdGpu::PM4ItOpcode;
using Pm4Kit::GuestArena;
using Pm4Kit::Pm4Builder;

namespace {

class LiverpoolCompute : public LiverpoolTest {
protected:
    /// Maps a ring of `dwords` in the arena on pipe `pipe`; returns the vqid.
    u32 MapRing(u32 dwords, u32 pipe = 3) {
        ring = arena.Alloc<u32>(dwords);
        rptr = arena.Alloc<u32>();
        ring_dwords = dwords;
        const auto slot = lp->AscQueues().Insert(GuestArena::Address(ring), rptr, dwords, pipe);
        EXPECT_TRUE(slot.has_value());
        return *slot + 1;
    }
    /// Hands the ring's words [begin, end) to the queue as one stretch each, and waits.
    void RunStretches(u32 vqid, std::initializer_list<std::pair<u32, u32>> stretches) {
        const u32 quiet = irqs.QuietCount();
        for (auto [begin, end] : stretches) {
            lp->SubmitAsc(vqid, {ring + begin, end - begin});
        }
        WaitIdle(quiet);
    }

    u32* ring = nullptr;
    u32* rptr = nullptr;
    u32 ring_dwords = 0;
};

TEST_F(LiverpoolCompute, ASplitAtAnyWordGivesTheSameEffects) {
    // Outputs live at fixed arena places, zeroed before every run.
    Start(true, false);
    auto* out = arena.Alloc<u32>(16);
    auto* dispatch_args = arena.Alloc<u32>(3);
    dispatch_args[0] = 7, dispatch_args[1] = 8, dispatch_args[2] = 9;
    const u32 vqid = MapRing(256);

    // The stream: fillers, register writes, a DMA that patches a later dispatch, a release.
    Pm4Builder b;
    b.Filler().WriteData(GuestArena::Address(out), {0x11, 0x22});
    b.SetShReg(0x240, {0xAAAA, 0xBBBB}, 1); // compute user data
    b.SetShReg(0x100, {0x1234}, 1);         // a graphics SH register
    const u32 dma_at = static_cast<u32>(b.Size());
    b.DmaData(0, 0, GuestArena::Address(dispatch_args), 0, 12); // destination set below
    b.Nop(2).Filler();
    const u32 patched_dispatch = static_cast<u32>(b.Size());
    b.DispatchDirect(1, 1, 1);
    b.DispatchDirect(2, 3, 4);
    b.ReleaseMem(GuestArena::Address(out + 2), 1, 2, 0x5150);
    b.WriteData(GuestArena::Address(out + 3), {0x33});
    std::vector<u32> words = b.Words();
    const VAddr target = GuestArena::Address(ring + patched_dispatch + 1);
    words[dma_at + 4] = static_cast<u32>(target);
    words[dma_at + 5] = static_cast<u32>(target >> 32);
    const u32 n = static_cast<u32>(words.size());
    std::copy(words.begin(), words.end(), ring);

    struct Effects {
        std::vector<u32> out;
        std::vector<std::string> calls;
        std::vector<u32> irqs;
        u32 rptr;
        u32 user_data0;
        u32 sh_100;
        u64 hash;
        bool operator==(const Effects&) const = default;
    };
    auto run = [&](std::initializer_list<std::pair<u32, u32>> stretches) {
        Start(true, false);
        std::copy(words.begin(), words.end(), ring); // an unpatched copy may have written it
        std::fill_n(out, 16, 0);
        *rptr = 0;
        lp->AscQueues().Insert(GuestArena::Address(ring), rptr, ring_dwords, 3);
        irqs.ClearLog();
        RunStretches(vqid, stretches);
        return Effects{
            std::vector<u32>(out, out + 4),           WorkCalls(),      irqs.Log(),  *rptr,
            lp->QueueComputeProgram(vqid).regs[0x40], lp->regs[0x2D00], lp->reg_hash};
    };
    const Effects whole = run({{0, n}});
    EXPECT_EQ(whole.out, (std::vector<u32>{0x11, 0x22, 0x5150, 0x33}));
    EXPECT_EQ(whole.calls,
              (std::vector<std::string>{fmt::format("DispatchIndirect({:#x}, 0x0, 0xc)",
                                                    GuestArena::Address(dispatch_args)),
                                        "DispatchDirect(0x2, 0x3, 0x4)"}));
    EXPECT_EQ(whole.irqs, std::vector<u32>{3});
    EXPECT_EQ(whole.rptr, n);
    EXPECT_EQ(whole.user_data0, 0xAAAAu);
    EXPECT_EQ(whole.sh_100, 0x1234u);
    for (u32 k = 1; k < n; ++k) {
        SCOPED_TRACE(k);
        Effects split = run({{0, k}, {k, n}});
        // A patch is found only by a dispatch of its own stretch: when the DMA completes in
        // the first stretch and the dispatch in the second, the DMA is an ordinary copy.
        if (k >= dma_at + 7 && k < patched_dispatch + 5) {
            ASSERT_FALSE(split.calls.empty());
            EXPECT_EQ(split.calls.front().rfind("CopyBuffer(", 0), 0u) << split.calls.front();
            split.calls = whole.calls;
        }
        EXPECT_EQ(split, whole);
    }
}

TEST_F(LiverpoolCompute, ReadPointerWrapsAndCarriedPacketsComplete) {
    Start(false);
    auto* out = arena.Alloc<u32>(2);
    const u32 vqid = MapRing(16);
    // A 5-word WriteData cut after 3 of its words by the end of the ring.
    Pm4Builder b;
    b.Nop(10).WriteData(GuestArena::Address(out), {0x77});
    ASSERT_EQ(b.Size(), 16u);
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    RunStretches(vqid, {{0, 14}});
    EXPECT_EQ(*rptr, 14u);
    EXPECT_EQ(out[0], 0u);
    RunStretches(vqid, {{14, 16}});
    EXPECT_EQ(out[0], 0x77u);
    EXPECT_EQ(*rptr, 0u); // 16 mod 16
}

TEST_F(LiverpoolCompute, EmptyStretchesAndFillers) {
    Start(false);
    const u32 vqid = MapRing(8);
    ring[0] = 0x80000000;
    *rptr = 0;
    RunStretches(vqid, {{0, 0}});
    EXPECT_EQ(*rptr, 0u);
    RunStretches(vqid, {{0, 1}});
    EXPECT_EQ(*rptr, 1u);
}

TEST_F(LiverpoolCompute, CarriedPacketsThatCannotCompleteAreDropped) {
    Start(false);
    auto* out = arena.Alloc<u32>(2);
    const u32 vqid = MapRing(4096);
    // Not completed by the next stretch either.
    Pm4Builder b;
    b.WriteData(GuestArena::Address(out), {1, 2, 3, 4, 5, 6});
    std::copy(b.Words().begin(), b.Words().end(), ring);
    testing::internal::CaptureStderr();
    RunStretches(vqid, {{0, 3}, {3, 5}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("is not completed by the next stretch"), std::string::npos) << log;
    EXPECT_EQ(*rptr, 5u);
    EXPECT_EQ(out[0], 0u);

    // A packet longer than the carry-over buffer: dropped; its second half, fillers here,
    // and what follows run in the next stretch.
    std::vector<u32> big(1100, 0);
    big[0] = AmdGpu::PM4Type3Header(Op::Nop, 1099);
    std::fill(big.begin() + 600, big.end(), 0x80000000u);
    std::copy(big.begin(), big.end(), ring + 8);
    Pm4Builder after;
    after.WriteData(GuestArena::Address(out + 1), {9});
    std::copy(after.Words().begin(), after.Words().end(), ring + 8 + 1100);
    const u32 end = 8 + 1100 + static_cast<u32>(after.Size());
    *rptr = 8;
    testing::internal::CaptureStderr();
    RunStretches(vqid, {{8, 8 + 600}, {8 + 600, end}});
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("runs past the end of a compute stretch"), std::string::npos) << log;
    EXPECT_EQ(lp->AscQueues().Get(vqid - 1)->partial_dwords, 0u);
    EXPECT_EQ(out[1], 9u);
    EXPECT_EQ(*rptr, end);
}

// An indirect buffer that calls itself runs 8 levels below the ring; the deeper call is
// skipped (logged once), and each level and the ring go on after it.
TEST_F(LiverpoolCompute, IndirectBuffersNestOnlyToTheDepthLimit) {
    Start(false);
    auto* out = arena.Alloc<u32>(2);
    const u32 vqid = MapRing(64);
    Pm4Builder ib;
    ib.IndirectBuffer({}).WriteData(GuestArena::Address(out), {1});
    const auto looping = ib.Place(arena);
    Pm4Kit::CallItself(looping, 0);
    Pm4Builder b;
    b.IndirectBuffer(looping).WriteData(GuestArena::Address(out + 1), {2});
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    testing::internal::CaptureStderr();
    RunStretches(vqid, {{0, static_cast<u32>(b.Size())}, {0, static_cast<u32>(b.Size())}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 2u);
    const std::string line = "compute queues nest deeper than 8 levels";
    EXPECT_EQ(Pm4Kit::Occurrences(log, line), 1u) << log;
}

// In an indirect buffer of a compute queue, a chained indirect buffer or one that is the last
// packet (fillers and plain NOPs after it aside) is a jump: chains of any length run whole and
// nothing after a chained packet runs; a
// chain back to itself ends after the jump budget (logged once). The ring's own
// call goes on after it.
TEST_F(LiverpoolCompute, IndirectBufferChainsAreJumps) {
    Start(false);
    constexpr u32 kMaxSegments = 20000;
    auto* log = arena.Alloc<u32>(kMaxSegments);
    auto* after = arena.Alloc<u32>();
    auto* skipped = arena.Alloc<u32>();
    auto* count = arena.Alloc<u64>();
    const u32 vqid = MapRing(64);
    struct Case {
        const char* name;
        bool chained;
        u32 segments;         // 0: one segment that chains back to itself
        bool padding = false; // fillers and a plain NOP after the link
    } cases[] = {
        {"chained", true, 12},
        {"last packet", false, 12},
        {"long chain", true, kMaxSegments},
        {"long run of last packets", false, kMaxSegments},
        {"chain back to itself", true, 0},
        {"last packet, then padding", false, 12, true},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill_n(log, kMaxSegments, 0u);
        *after = 0;
        *skipped = 0;
        *count = 0;
        // Each segment counts on the semaphore and leaves its mark, then links to the next;
        // after a chained link comes a mark that must not be left.
        std::span<const u32> next;
        for (u32 i = std::max(c.segments, 1u); i-- > 0;) {
            Pm4Builder b;
            b.MemSemaphore(GuestArena::Address(count), true);
            b.WriteData(GuestArena::Address(log + i), {i + 1});
            if (i + 1 < c.segments || c.segments == 0) {
                b.IndirectBuffer(next, c.chained);
                if (c.chained) {
                    b.WriteData(GuestArena::Address(skipped), {0xBAD});
                }
                if (c.padding) {
                    b.Filler().Nop(2).Filler();
                }
            }
            next = b.Place(arena);
        }
        if (c.segments == 0) {
            Pm4Kit::CallItself(next, 3 + 5);
        }
        Pm4Builder r;
        r.IndirectBuffer(next).WriteData(GuestArena::Address(after), {7});
        std::copy(r.Words().begin(), r.Words().end(), ring);
        *rptr = 0;
        RunStretches(vqid, {{0, static_cast<u32>(r.Size())}});
        const u32 segments = std::max(c.segments, 1u);
        u32 wrong = 0;
        for (u32 i = 0; i < segments; ++i) {
            wrong += log[i] != i + 1;
        }
        EXPECT_EQ(wrong, 0u);
        // The ring's call of the first segment counts toward the budget too.
        EXPECT_EQ(*count, c.segments == 0 ? AmdGpu::MaxIndirectBuffers : c.segments);
        EXPECT_EQ(*skipped, 0u);
        EXPECT_EQ(*after, 7u);
        EXPECT_EQ(*rptr, r.Size());
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        fmt::format("compute queues started more than {} times", AmdGpu::MaxIndirectBuffers);
    EXPECT_EQ(Pm4Kit::Occurrences(err, line), 1u) << err;
}

TEST_F(LiverpoolCompute, IndirectBuffersDoNotCarryOver) {
    Start(false);
    auto* out = arena.Alloc<u32>(2);
    const u32 vqid = MapRing(64);
    Pm4Builder ib;
    ib.WriteData(GuestArena::Address(out), {1}).Raw({0xC0053700, 0}); // cut WriteData
    const auto ib_span = ib.Place(arena);
    Pm4Builder b;
    b.IndirectBuffer(ib_span).WriteData(GuestArena::Address(out + 1), {2});
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    testing::internal::CaptureStderr();
    RunStretches(vqid, {{0, static_cast<u32>(b.Size())}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("runs past the end of a compute indirect buffer"), std::string::npos) << log;
    EXPECT_EQ(out[0], 1u);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(lp->AscQueues().Get(vqid - 1)->partial_dwords, 0u);
    EXPECT_EQ(*rptr, b.Size());
}

TEST_F(LiverpoolCompute, PatchOnlyForTwelveByteCopiesIntoTheSameStretch) {
    Start(true, false);
    auto* args = arena.Alloc<u32>(4);
    args[0] = 5, args[1] = 6, args[2] = 7, args[3] = 1;
    const u32 vqid = MapRing(128);
    auto build = [&](u32 bytes, bool same_stretch) {
        Pm4Builder b;
        b.DmaData(0, 0, GuestArena::Address(args), 0, bytes);
        b.DispatchDirect(5, 6, 7);
        std::vector<u32> w = b.Words();
        const VAddr target = GuestArena::Address(ring + 8);
        w[4] = static_cast<u32>(target);
        w[5] = static_cast<u32>(target >> 32);
        std::copy(w.begin(), w.end(), ring);
        return same_stretch ? std::vector<std::pair<u32, u32>>{{0, 12}}
                            : std::vector<std::pair<u32, u32>>{{0, 7}, {7, 12}};
    };
    struct Case {
        u32 bytes;
        bool same;
        bool patched;
    } cases[] = {{12, true, true}, {16, true, false}, {12, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto stretches = build(c.bytes, c.same);
        raster->ClearCalls();
        *rptr = 0;
        const u32 quiet = irqs.QuietCount();
        for (auto [b, e] : stretches) {
            lp->SubmitAsc(vqid, {ring + b, e - b});
        }
        WaitIdle(quiet);
        const auto calls = WorkCalls();
        if (c.patched) {
            EXPECT_EQ(calls, std::vector<std::string>{fmt::format(
                                 "DispatchIndirect({:#x}, 0x0, 0xc)", GuestArena::Address(args))});
        } else {
            ASSERT_EQ(calls.size(), 2u);
            EXPECT_EQ(calls[0].rfind("CopyBuffer(", 0), 0u);
            EXPECT_EQ(calls[1].rfind("DispatchDirect(", 0), 0u);
        }
    }
}

TEST_F(LiverpoolCompute, ReleaseSelects) {
    Start(false);
    auto* fence = arena.Alloc<u64>(4);
    const u32 vqid = MapRing(64, 3);
    Pm4Builder b;
    b.ReleaseMem(GuestArena::Address(fence), 1, 2, 0x1111222233334444ull);
    b.ReleaseMem(GuestArena::Address(fence + 1), 2, 3, 0x1111222233334444ull);
    b.ReleaseMem(GuestArena::Address(fence + 2), 3, 0, 0);
    b.ReleaseMem(GuestArena::Address(fence + 3), 4, 0, 0);
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    RunStretches(vqid, {{0, static_cast<u32>(b.Size())}});
    EXPECT_EQ(fence[0], 0x33334444u);
    EXPECT_EQ(fence[1], 0x1111222233334444u);
    EXPECT_GT(fence[2], 0u);
    EXPECT_GT(fence[3], 0u);
    EXPECT_EQ(irqs.Log(), (std::vector<u32>{3, 3}));
}

TEST_F(LiverpoolCompute, RegisterWritesAndTheHash) {
    Start(false);
    const u32 vqid = MapRing(64);
    Pm4Builder b;
    b.SetShReg(0x204, {1, 2, 3}, 1).SetShReg(0x100, {9, 8, 7}, 1);
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    RunStretches(vqid, {{0, static_cast<u32>(b.Size())}});
    const auto& cs = lp->QueueComputeProgram(vqid);
    EXPECT_EQ(cs.regs[4], 1u);
    EXPECT_EQ(cs.regs[6], 3u);
    EXPECT_EQ(lp->regs[0x2D00], 9u);
    EXPECT_EQ(lp->regs[0x2D02], 7u);
    // The graphics registers' group is marked for the draw pipe and the pipeline lookup; the
    // queue's own registers are not in the file.
    const u32 group = 0x2D00 / 32;
    for (u32 g = 0; g < AmdGpu::RegDirty::NumGroups; ++g) {
        EXPECT_EQ(lp->reg_dirty.Test(g), g == group) << g;
        EXPECT_EQ((lp->reg_dirty.since_lookup[g / 64] >> (g % 64)) & 1, g == group ? 1u : 0u) << g;
    }
    const u32* second = b.Words().data() + 5;
    EXPECT_EQ(lp->reg_hash, AmdGpu::Liverpool::HashRegisterPacket(0xA5C0A5C0A5C0ull, second, 5));
}

TEST_F(LiverpoolCompute, SemaphoresWaitsAndRewind) {
    Start(false);
    auto* sem = arena.Alloc<u64>();
    auto* word = arena.Alloc<u32>();
    auto* out = arena.Alloc<u32>();
    *sem = 2;
    const u32 vqid = MapRing(64);
    Pm4Builder b;
    b.MemSemaphore(GuestArena::Address(sem), false); // 2: continues, leaves 1
    b.Rewind(false);                                 // no rasterizer: no wait
    b.WaitRegMem(true, GuestArena::Address(word), 3, 1);
    b.WriteData(GuestArena::Address(out), {1});
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    const u32 quiet = irqs.QuietCount();
    lp->SubmitAsc(vqid, {ring, b.Size()});
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(Peek(sem), 1u);
    EXPECT_EQ(Peek(out), 0u);
    EXPECT_EQ(Peek(rptr), 5u); // the waiting packet is not counted yet
    __atomic_store_n(word, 1u, __ATOMIC_RELEASE);
    WaitIdle(quiet);
    EXPECT_EQ(*out, 1u);
    EXPECT_EQ(*rptr, b.Size());
}

TEST_F(LiverpoolCompute, DispatchIndirectReadsTheInitiatorFromTheRegisters) {
    Start(true, false);
    auto* args = arena.Alloc<u32>(3);
    const u32 vqid = MapRing(64);
    Pm4Builder b;
    b.DispatchDirect(1, 1, 1, 0);                      // initiator 0 in the registers
    b.DispatchIndirectAddr(GuestArena::Address(args)); // its own initiator is 1
    b.Packet(Op::SetQueueReg, {(5u << 16) | 0x12});
    std::copy(b.Words().begin(), b.Words().end(), ring);
    *rptr = 0;
    testing::internal::CaptureStderr();
    RunStretches(vqid, {{0, static_cast<u32>(b.Size())}});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(WorkCalls().empty());
    EXPECT_NE(log.find("Encountered compute SetQueueReg: vqid = 5, reg_offset = 0x12"),
              std::string::npos)
        << log;
}

TEST_F(LiverpoolCompute, ALaterQueueWidensTheRotation) {
    Start(false);
    auto* out = arena.Alloc<u32>();
    ring = arena.Alloc<u32>(64);
    rptr = arena.Alloc<u32>();
    // Slot 4 is queue 5.
    for (int i = 0; i < 5; ++i) {
        lp->AscQueues().Insert(GuestArena::Address(ring), rptr, 64, 0);
    }
    Pm4Builder b;
    b.WriteData(GuestArena::Address(out), {5});
    std::copy(b.Words().begin(), b.Words().end(), ring);
    RunStretches(5, {{0, static_cast<u32>(b.Size())}});
    EXPECT_EQ(*out, 5u);
}

class LiverpoolComputeDeathTest : public LiverpoolCompute {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(LiverpoolComputeDeathTest, FatalPackets) {
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&, VAddr)> build;
        const char* message;
    };
    const Case cases[] = {
        {"release data select 0", [](Pm4Builder& b, VAddr) { b.ReleaseMem(0, 0, 0, 0); },
         "Unreachable code!"},
        {"release interrupt select 1",
         [](Pm4Builder& b, VAddr scratch) { b.ReleaseMem(scratch, 1, 1, 0); }, "Unreachable code!"},
        {"a draw on a compute queue", [](Pm4Builder& b, VAddr) { b.DrawIndexAuto(3); },
         "Unknown PM4 type 3 opcode 0x2d with count 2"},
        {"type 0",
         [](Pm4Builder& b, VAddr) {
             b.Raw({0x00000100, 0});
         },
         "Invalid PM4 type 0"},
        {"WaitRegMem on the prefetch engine",
         [](Pm4Builder& b, VAddr) {
             b.Packet(Op::WaitRegMem, {0x100, 0, 0, 0, 0, 10});
         },
         "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                Start(true, false);
                const u32 vqid = MapRing(64);
                Pm4Builder b;
                c.build(b, GuestArena::Address(arena.Alloc<u64>()));
                std::copy(b.Words().begin(), b.Words().end(), ring);
                lp->SubmitAsc(vqid, {ring, b.Size()});
                std::this_thread::sleep_for(5s);
                std::_Exit(0);
            },
            testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
