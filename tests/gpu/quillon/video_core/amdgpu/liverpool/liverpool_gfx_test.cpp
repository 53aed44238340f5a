// The graphics queue, fences and interrupts, and the constant engine, driven with synthetic
// command buffers on a command processor of the test's own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include <sys/mman.h>

#include "runtime/common/optimization_toggles.h"
#include "tests/gpu/quillon/video_core/amdgpu/liverpool/liverpool_test_fixture.h"
#include "video_core/amdgpu/liverpool_internal.h"
#include "video_core/amdgpu/pm4_cmds.h"

using namespace std::chrono_literals;
using AmdGpu::Liverpool;
using Op = AmdGpu::PM4ItOpcode;
using Pm4Kit::GuestArena;
using Pm4Kit::Pm4Builder;

namespace {

/// Guest markers (VT_VK_MARKERS) are read when a command processor is made; on for this
/// program.
const bool kMarkersOn = [] {
    // setenv runs during static initialization, before any test calls Start, so every command
    // processor made in this program sees markers on; the third argument 1 replaces any value
    // already in the environment, and the lambda's result exists only to force the call at
    // namespace scope.
    setenv("VT_VK_MARKERS", "1", 1);
    return true;
}();

/// One graphics case: a DCB built in the arena, the rasterizer calls, the interrupts and the
/// memory words it must leave.
struct GfxCase {
    const char* name;
    // build fills the builder with DCB packets, may take guest words from the arena, and appends
    // (word, expected value) pairs; the loop below reads each of these words only after Run
    // returns.
    std::function<void(Pm4Builder&, GuestArena&, std::vector<std::pair<const u32*, u32>>&)> build;
    // Expected rasterizer calls, in order, as WorkCalls reports them once FillBuffer and
    // CopyBuffer entries are filtered out; irqs is the interrupt log expected in order, and an
    // empty vector means none may be raised.
    std::vector<std::string> calls;
    std::vector<u32> irqs;
};

// The fixture supplies Start, Run, WorkCalls, WaitIdle, Peek and the arena, irqs, raster and lp
// members through LiverpoolTest.
class LiverpoolGfx : public LiverpoolTest {};

TEST_F(LiverpoolGfx, CommandBufferTable) {
    using Mem = std::vector<std::pair<const u32*, u32>>;
    const GfxCase cases[] = {
        {"draws",
         [](Pm4Builder& b, GuestArena&, Mem&) {
             // Per the expected strings, the first Draw argument is 0 for the auto draw and 1 for
             // both indexed packets, and the second is the index offset, 4 for DrawIndexOffset2
             // and 0 otherwise.
             b.DrawIndexAuto(3).DrawIndex2(36, 0x12345600).DrawIndexOffset2(10, 4);
         },
         {"Draw(0x0, 0x0)", "Draw(0x1, 0x0)", "Draw(0x1, 0x4)"},
         {}},
        {"indirect draws from the indirect base",
         [](Pm4Builder& b, GuestArena&, Mem&) {
             // Every DrawIndirect call reports the base 0x5500000 set here. Per the expected
             // strings, the stride is 0x10 for non-indexed and 0x14 for indexed packets, the count
             // is 1 for single draws and the packet's count for multi draws, and the sixth
             // argument is the count address, 0 when none is given. Only the first packet passes
             // its last two values, 0x4c and 0x4d.
             b.SetBase(0x5500000)
                 .DrawIndirect(false, 0x10, 0x4C, 0x4D)
                 .DrawIndirect(true, 0x20, 0, 0)
                 .DrawIndirectMulti(false, 0x30, 7, 0x10)
                 .DrawIndirectMulti(true, 0x40, 3, 0x14)
                 .DrawIndexIndirectCountMulti(0x50, 9, 0x6600000, 0x14)
                 .DrawIndexIndirectCountMulti(0x60, 2, 0, 0x14);
         },
         {"DrawIndirect(0x0, 0x5500000, 0x10, 0x10, 0x1, 0x0, 0x4c, 0x4d)",
          "DrawIndirect(0x1, 0x5500000, 0x20, 0x14, 0x1, 0x0, 0x0, 0x0)",
          "DrawIndirect(0x0, 0x5500000, 0x30, 0x10, 0x7, 0x0, 0x0, 0x0)",
          "DrawIndirect(0x1, 0x5500000, 0x40, 0x14, 0x3, 0x0, 0x0, 0x0)",
          "DrawIndirect(0x1, 0x5500000, 0x50, 0x14, 0x9, 0x6600000, 0x0, 0x0)",
          "DrawIndirect(0x1, 0x5500000, 0x60, 0x14, 0x2, 0x0, 0x0, 0x0)"},
         {}},
        {"dispatches follow the initiator in the compute registers",
         [](Pm4Builder& b, GuestArena&, Mem&) {
             // The third dispatch passes an initiator of 0 and, per the expected calls, neither it
             // nor the indirect dispatch after it reaches the rasterizer. The case name ties the
             // indirect one to the initiator left in the compute registers by the packet before
             // it.
             b.SetBase(0x7700000)
                 .DispatchDirect(4, 5, 6)
                 .DispatchIndirect(0x18)
                 .DispatchDirect(1, 1, 1, 0)
                 .DispatchIndirect(0x24);
         },
         {"DispatchDirect(0x4, 0x5, 0x6)", "DispatchIndirect(0x7700000, 0x18, 0xc)"},
         {}},
        {"CondExec skips when its flag is zero",
         [](Pm4Builder& b, GuestArena& a, Mem&) {
             // off is never written, so the case relies on a fresh arena word reading zero.
             auto* off = a.Alloc<u32>();
             auto* on = a.Alloc<u32>();
             *on = 1;
             // The count 3 covers the DrawIndexAuto packet that follows, so with a zero flag that
             // draw is skipped and only the draw behind the flag of 1 runs.
             b.CondExec(GuestArena::Address(off), 3).DrawIndexAuto(1);
             b.CondExec(GuestArena::Address(on), 3).DrawIndexAuto(2);
         },
         {"Draw(0x0, 0x0)"},
         {}},
        {"indirect buffers nest",
         [](Pm4Builder& b, GuestArena& a, Mem&) {
             // Three levels: the DCB calls ib, ib draws and calls inner, inner draws, and control
             // then returns to the DCB for its last draw. Three Draw calls show that each level
             // ran and returned.
             Pm4Builder inner;
             inner.DrawIndexAuto(5);
             // Place puts the built words in the arena and returns their span, which the
             // IndirectBuffer packet in the next level references.
             const auto inner_span = inner.Place(a);
             Pm4Builder ib;
             ib.DrawIndexAuto(4).IndirectBuffer(inner_span);
             b.IndirectBuffer(ib.Place(a)).DrawIndexAuto(6);
         },
         {"Draw(0x0, 0x0)", "Draw(0x0, 0x0)", "Draw(0x0, 0x0)"},
         {}},
        {"data and end-of-pipe writes",
         [](Pm4Builder& b, GuestArena& a, Mem& mem) {
             // data has four words but WriteData gets three values; the expectation that data[3]
             // stays 0 shows the write is limited to its payload.
             auto* data = a.Alloc<u32>(4);
             auto* fence = a.Alloc<u32>(4);
             b.WriteData(GuestArena::Address(data), {0x11, 0x22, 0x33});
             // Data select 2 stores the 64-bit value low half first (fence[0] = 0x12345678,
             // fence[1] = 0xAABBCCDD), and interrupt select 2 raises the first 64 in the log.
             b.EventWriteEop(GuestArena::Address(fence), 2, 2, 0xAABBCCDD12345678ull);
             // Data select 1 writes only the low 32 bits, 0x99 into fence[2], and interrupt select
             // 0 raises nothing.
             b.EventWriteEop(GuestArena::Address(fence + 2), 1, 0, 0x99);
             // Address 0 with data select 0 writes no memory; interrupt select 1 raises the second
             // 64. The death cases show that select 1 combined with data stops the process.
             b.EventWriteEop(0, 0, 1, 0);
             mem = {{data, 0x11},        {data + 1, 0x22},        {data + 2, 0x33}, {data + 3, 0},
                    {fence, 0x12345678}, {fence + 1, 0xAABBCCDD}, {fence + 2, 0x99}};
         },
         {},
         {64, 64}},
        {"end-of-shader writes and DMA",
         [](Pm4Builder& b, GuestArena& a, Mem& mem) {
             // Four separate arena blocks; src is filled by the host before Run and dst is checked
             // afterwards for the copy.
             auto* eos = a.Alloc<u32>(2);
             auto* fill = a.Alloc<u32>(4);
             auto* src = a.Alloc<u32>(2);
             auto* dst = a.Alloc<u32>(2);
             src[0] = 0x5151;
             src[1] = 0x6262;
             b.EventWriteEos(GuestArena::Address(eos), 2, 0xE05);
             // Source select 2 fills with the constant: 16 bytes are four words, and the checks
             // cover the first word and fill + 3.
             b.DmaData(2, 0, 0xF1F1F1F1, GuestArena::Address(fill), 16);
             // Source select 0 copies 8 bytes, which is two words, from src to dst.
             b.DmaData(0, 0, GuestArena::Address(src), GuestArena::Address(dst), 8);
             b.DmaData(2, 0, 7, 0x3022C, 4); // ignored
             mem = {{eos, 0xE05},
                    {fill, 0xF1F1F1F1},
                    {fill + 3, 0xF1F1F1F1},
                    {dst, 0x5151},
                    {dst + 1, 0x6262}};
         },
         {},
         {}},
        {"flip request",
         [](Pm4Builder& b, GuestArena&, Mem&) { b.DrawIndexAuto(3).FlipNop(); },
         {"Draw(0x0, 0x0)"},
         {8}},
        {"guest markers",
         [](Pm4Builder& b, GuestArena&, Mem&) {
             // Per the expected calls, the first marker opens a scope named scene, the colour
             // marker inserts mark with its colour, and the second marker closes the scope. The
             // third marker leaves no call. All of these depend on kMarkersOn.
             b.Marker(0x68750001, "scene").ColorMarker("mark", 0xFF00FF00);
             b.Marker(0x68750002, "").Marker(0x68750003, "ignored");
         },
         {"ScopeMarkerBegin:scene(0x1)", "ScopedMarkerInsertColor:mark(0xff00ff00, 0x1)",
          "ScopeMarkerEnd(0x1)"},
         {}},
        {"NOP of count 0 and unknown NOP payloads",
         [](Pm4Builder& b, GuestArena&, Mem&) {
             b.Raw({0xC0001000, 0x68750776}); // count 0: a two-dword NOP, no flip
             // None of these packets may reach the rasterizer or raise an interrupt; the case
             // expects empty lists for both.
             b.Nop(3).Filler().Packet(Op::ContextControl, {0x80000000, 0x80000000});
         },
         {},
         {}},
    };
    // Each case starts a fresh command processor with a rasterizer and no draw pipe, so calls,
    // interrupts and registers do not carry over between cases.
    for (const GfxCase& c : cases) {
        SCOPED_TRACE(c.name);
        Start(true, /*draw_pipe=*/false);
        Pm4Builder b;
        std::vector<std::pair<const u32*, u32>> mem;
        c.build(b, arena, mem);
        // Cleared after Start and build, so the log holds only what Run produces.
        irqs.ClearLog();
        Run(b);
        // DMA calls carry arena addresses: their effect is checked in memory instead.
        std::vector<std::string> calls;
        for (const std::string& call : WorkCalls()) {
            // rfind with position 0 is a prefix test: an entry is dropped only when it begins with
            // one of the two DMA names.
            if (call.rfind("FillBuffer(", 0) != 0 && call.rfind("CopyBuffer(", 0) != 0) {
                calls.push_back(call);
            }
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(irqs.Log(), c.irqs);
        // The word checks follow Run, so they rely on Run having finished the whole batch,
        // including end-of-pipe and DMA writes.
        for (auto [word, value] : mem) {
            EXPECT_EQ(*word, value) << "at " << word;
        }
    }
}

TEST_F(LiverpoolGfx, WithoutRasterizerFlipsAndEndOfPipeHappenAtOnce) {
    // With no rasterizer there is no pipe to wait on. The fence and both interrupts are in place
    // as soon as Run returns, in packet order: 64 for end of pipe, then 8 for the flip.
    Start(false);
    auto* fence = arena.Alloc<u64>();
    Pm4Builder b;
    b.DrawIndexAuto(3).EventWriteEop(GuestArena::Address(fence), 2, 2, 0x1234).FlipNop();
    Run(b);
    EXPECT_EQ(*fence, 0x1234u);
    EXPECT_EQ(irqs.Log(), (std::vector<u32>{64, 8}));
}

// A DrawIndexOffset2 too short for its index offset, at the very end of a buffer that an
// inaccessible page follows: skipped, nothing read past the packet.
TEST_F(LiverpoolGfx, ShortDrawIndexOffsetAtTheBufferEndIsNotReadPast) {
    Start();
    constexpr size_t kPage = 4096;
    // Two page-aligned pages. The second is made inaccessible, so any read past the first page
    // faults the whole test process rather than failing an expectation.
    auto* region = static_cast<u8*>(arena.Alloc(2 * kPage, kPage));
    ASSERT_EQ(mprotect(region + kPage, kPage, PROT_NONE), 0);
    // With payload 1 the packet holds only the max size and is too short for an index offset; with
    // payload 2 it carries the offset 6.
    for (const u32 payload : {1u, 2u}) {
        Pm4Builder b;
        b.DrawIndexAuto(3);
        std::vector<u32> words = b.Words();
        // Header with count field payload - 1, then the payload (max size, index offset).
        words.push_back(0xC0000000u | ((payload - 1) << 16) | (u32(Op::DrawIndexOffset2) << 8));
        for (u32 i = 0; i < payload; ++i) {
            // Word 0 is the max size 64 and word 1 the index offset 6.
            words.push_back(i == 1 ? 6u : 64u);
        }
        // The buffer starts words.size() * 4 bytes before the guard page, so its last dword is the
        // last accessible dword and the packet ends right at the protected page.
        auto* dcb = reinterpret_cast<u32*>(region + kPage - words.size() * 4);
        std::copy(words.begin(), words.end(), dcb);
        // Cleared on each pass, so the count below covers only this buffer's draws.
        raster->ClearCalls();
        Run(std::span<const u32>(dcb, words.size()));
        const auto draws = raster->Calls("Draw");
        // The short packet is skipped; with its offset it draws from it.
        ASSERT_EQ(draws.size(), payload == 1 ? 1u : 2u) << payload;
        if (payload == 2) {
            EXPECT_EQ(draws[1].args.at(1), 6u);
        }
    }
    // Access is restored before the arena is used again or released.
    ASSERT_EQ(mprotect(region + kPage, kPage, PROT_READ | PROT_WRITE), 0);
}

TEST_F(LiverpoolGfx, EndOfPipeClockSelects) {
    Start(false);
    auto* fence = arena.Alloc<u64>(2);
    // Select 3 writes a steady-clock nanosecond value, so it must fall between the host readings
    // taken before and after Run.
    const u64 before = AmdGpu::SteadyNs();
    Pm4Builder b;
    b.EventWriteEop(GuestArena::Address(fence), 3, 0, 0);
    b.EventWriteEop(GuestArena::Address(fence + 1), 4, 0, 0);
    Run(b);
    const u64 after = AmdGpu::SteadyNs();
    EXPECT_GE(fence[0], before);
    EXPECT_LE(fence[0], after);
    // 800 MHz from the time-stamp counter.
    const u64 gpu = AmdGpu::GpuClock();
    // Select 4 writes a GPU clock value, which must be non-zero and no later than the clock read
    // after Run. Neither select raises an interrupt, because interrupt select is 0.
    EXPECT_GT(fence[1], 0u);
    EXPECT_LE(fence[1], gpu);
    EXPECT_TRUE(irqs.Log().empty());
}

TEST(GpuClock, MatchesWideArithmetic) {
    // The GPU clock is t * g / f without overflow; check the formula against 128-bit maths.
    const u64 g = 800000000ull;
    for (u64 f : {1000000000ull, 2999999999ull, 3700000000ull}) {
        for (u64 t : {0ull, 1ull, 123456789ull, 0xFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull}) {
            // Writing t = q·f + r, the product t·g/f equals q·g + floor(r·g/f), and r·g =
            // r·(g/f)·f + r·(g%f), so the last two terms are exact. The only partial product,
            // (g%f)·(t%f), is below f², which is about 1.4e19 for f = 3.7e9 and fits in u64. For t
            // = 1 and f = 1e9, every term is 0, and so is 8e8/1e9.
            const u64 ours = (t / f) * g + (g / f) * (t % f) + ((g % f) * (t % f)) / f;
            // unsigned __int128 is a GCC/Clang extension; it gives the reference result with no
            // overflow for any t and g below 2^64.
            const auto wide = static_cast<u64>((static_cast<unsigned __int128>(t) * g) / f);
            EXPECT_EQ(ours, wide) << t << " " << f;
        }
    }
}

TEST_F(LiverpoolGfx, FlipWaitsForEarlierDrawsOnThePipe) {
    // The draw pipe is on, and drains_consume false stops drains from running the queued work, so
    // ops stay queued until ConsumePipe.
    Start(true, true);
    raster->drains_consume = false;
    Pm4Builder b;
    b.DrawIndexAuto(3).FlipNop().DrawIndexAuto(4);
    Run(b);
    // The flip queued behind the first draw, so no interrupt may appear until the pipe is
    // consumed.
    EXPECT_TRUE(irqs.Log().empty()) << "the flip must wait for the recorded draws";
    EXPECT_EQ(raster->QueuedOps(), 1u);
    raster->ConsumePipe();
    EXPECT_EQ(irqs.Log(), std::vector<u32>{8});
}

TEST_F(LiverpoolGfx, OneShotFlipHandlersRunOldestFirst) {
    Start(false);
    std::vector<int> order;
    // Both handlers wait on the same interrupt; each flip below runs only the oldest remaining
    // one, and each handler runs once.
    irq.RegisterOnce(Platform::InterruptId::GfxFlip, [&](auto) { order.push_back(1); });
    irq.RegisterOnce(Platform::InterruptId::GfxFlip, [&](auto) { order.push_back(2); });
    Pm4Builder one;
    one.FlipNop();
    Run(one);
    EXPECT_EQ(order, std::vector<int>{1});
    Run(one);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(LiverpoolGfx, WaitOnAQueuedWriteContinuesWithoutWaiting) {
    Start(true, true);
    raster->drains_consume = false;
    auto* label = arena.Alloc<u32>();
    Pm4Builder b;
    // WriteData is queued on the pipe and does not reach memory yet, as the check of *label
    // afterwards shows.
    b.WriteData(GuestArena::Address(label), {5});
    // The wait is met from the queued write rather than from memory, so nothing is drained before
    // the draw.
    b.WaitRegMem(true, GuestArena::Address(label), 3, 5);
    b.DrawIndexAuto(3);
    Run(b);
    // The write is still queued behind the pipe, yet the wait was met.
    EXPECT_EQ(*label, 0u);
    EXPECT_EQ(raster->Calls("Draw").size(), 1u);
    // Only the end of the batch asked for the pipe.
    EXPECT_EQ(raster->Calls("Drain").size(), 1u);
    EXPECT_EQ(raster->Calls("Drain")[0].args[0], 259u);
    // The WriteData stays counted as pending until ConsumePipe applies it and *label becomes 5.
    EXPECT_EQ(lp->NumPendingWrites(), 1u);
    raster->ConsumePipe();
    EXPECT_EQ(*label, 5u);
}

TEST_F(LiverpoolGfx, WithPendingLookupsOffTheWaitDrainsThePipe) {
    Start(true, true);
    const u64 saved = runtime_disabled_optimizations.load();
    // The test name ties bit 39 to pending lookups. The saved value is restored right after Run,
    // before any ASSERT can return early, so later tests see the original toggles.
    runtime_disabled_optimizations = saved | (1ull << 39);
    auto* label = arena.Alloc<u32>();
    Pm4Builder b;
    b.WriteData(GuestArena::Address(label), {5});
    b.WaitRegMem(true, GuestArena::Address(label), 3, 5);
    b.DrawIndexAuto(3);
    Run(b);
    runtime_disabled_optimizations = saved;
    EXPECT_EQ(*label, 5u);
    const auto drains = raster->Calls("Drain");
    ASSERT_FALSE(drains.empty());
    EXPECT_EQ(drains[0].args[0], 60u); // the wait drained the pipe, before the draw
    EXPECT_EQ(raster->Calls("Draw").size(), 1u);
}

TEST_F(LiverpoolGfx, PendingWritesAnswerHighHalvesNewestFirst) {
    Start(true, true);
    raster->drains_consume = false;
    auto* fence = arena.Alloc<u64>();
    Pm4Builder b;
    // Data select 2 writes 64 bits, high half 7 and low half 3; the later WriteData replaces only
    // the low half with 9.
    b.EventWriteEop(GuestArena::Address(fence), 2, 0, 0x0000000700000003ull);
    b.WriteData(GuestArena::Address(fence), {9});
    // The high half of the 8-byte fence, and the newer low half.
    b.WaitRegMem(true, GuestArena::Address(fence) + 4, 3, 7);
    // Both waits are met from the pending writes, the high half from the end-of-pipe write and the
    // low half from the newer WriteData, so the draw below runs without a drain.
    b.WaitRegMem(true, GuestArena::Address(fence), 3, 9);
    b.DrawIndexAuto(1);
    Run(b);
    EXPECT_EQ(raster->Calls("Draw").size(), 1u);
    u32 value = 0;
    // The GPU thread is idle; look the pending write up from it.
    std::promise<std::pair<bool, u32>> found;
    // The promise carries the result back to the test thread, and get() below blocks until the
    // command has run on the GPU thread.
    lp->SendCommand<true>([&] {
        u32 v = 0;
        const bool hit = lp->PendingFenceValue(GuestArena::Address(fence) + 4, v);
        found.set_value({hit, v});
    });
    const auto [hit, high] = found.get_future().get();
    EXPECT_TRUE(hit);
    EXPECT_EQ(high, 7u);
    raster->ConsumePipe();
    // After ConsumePipe, both queued writes have landed in order, giving high half 7 from the
    // end-of-pipe write and low half 9 from WriteData.
    EXPECT_EQ(*fence, 0x0000000700000009ull);
    // Consumed writes no longer answer.
    lp->SendCommand<true>(
        [&] { EXPECT_FALSE(lp->PendingFenceValue(GuestArena::Address(fence), value)); });
}

TEST_F(LiverpoolGfx, MemSemaphoreAcrossQueues) {
    Start(false);
    auto* sem = arena.Alloc<u64>();
    auto* done = arena.Alloc<u32>();
    Pm4Builder gfx;
    // false makes this a wait on the semaphore; the WriteData behind it runs only after the
    // compute queue signals.
    gfx.MemSemaphore(GuestArena::Address(sem), false).WriteData(GuestArena::Address(done), {1});
    // Taken before submission, so WaitIdle(quiet) waits for a quiet point after this work rather
    // than an earlier one.
    const u32 quiet = irqs.QuietCount();
    lp->SubmitGfx(gfx.Place(arena), {});
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(Peek(done), 0u);
    EXPECT_FALSE(lp->IsGpuIdle());
    // A compute queue signals the semaphore.
    auto* ring = arena.Alloc<u32>(64);
    auto* rptr = arena.Alloc<u32>();
    // A 64-dword ring with its read pointer. SubmitAsc is given slot + 1, and the death test shows
    // that 0 is not a valid queue id.
    const auto slot = lp->AscQueues().Insert(GuestArena::Address(ring), rptr, 64, 0);
    ASSERT_TRUE(slot);
    Pm4Builder signal;
    signal.MemSemaphore(GuestArena::Address(sem), true);
    std::copy(signal.Words().begin(), signal.Words().end(), ring);
    lp->SubmitAsc(*slot + 1, {ring, signal.Size()});
    WaitIdle(quiet);
    EXPECT_EQ(*done, 1u);
    // The signal was consumed by the waiting graphics queue, leaving 0; the read pointer advanced
    // by the dwords of the signal packet.
    EXPECT_EQ(*sem, 0u);
    EXPECT_EQ(*rptr, signal.Size());
}

TEST_F(LiverpoolGfx, WaitRegMemOnARegisterAndOutsideTheFile) {
    Start(false);
    Pm4Builder b;
    b.SetContextReg(0x1B1, {0x42});
    // The wait reads the same register through its register-file index, 0xA000 above the context
    // offset 0x1B1, and 0x42 already matches, so it passes at once.
    b.WaitRegMem(false, 0xA1B1, 3, 0x42);
    b.WaitRegMem(false, 0xFFFF, 3, 1); // outside the register file: not waited for
    auto* done = arena.Alloc<u32>();
    b.WriteData(GuestArena::Address(done), {1});
    Run(b);
    EXPECT_EQ(*done, 1u);
}

TEST_F(LiverpoolGfx, ALongWaitCostsLittleCpu) {
    Start(false);
    auto* word = arena.Alloc<u32>();
    auto* done = arena.Alloc<u32>();
    Pm4Builder b;
    // word stays 0 until the host sets it, so the GPU thread waits for the full 200 ms sleep.
    b.WaitRegMem(true, GuestArena::Address(word), 3, 1).WriteData(GuestArena::Address(done), {1});
    const u32 quiet = irqs.QuietCount();
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu0);
    lp->SubmitGfx(b.Place(arena), {});
    std::this_thread::sleep_for(200ms);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu1);
    EXPECT_EQ(Peek(done), 0u);
    // An atomic store, so the waiting GPU thread reads the word without a data race.
    __atomic_store_n(word, 1u, __ATOMIC_RELEASE);
    WaitIdle(quiet);
    EXPECT_EQ(*done, 1u);
    // The nanosecond difference may be negative; the seconds term offsets it, so the sum is the
    // true elapsed CPU time.
    const double used_ms = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
    // 60 ms of CPU over a 200 ms wait rules out a thread that keeps polling flat out.
    EXPECT_LT(used_ms, 60.0) << "CPU spent while the GPU thread waited 200 ms";
}

TEST_F(LiverpoolGfx, IdleFollowsPendingTasks) {
    Start(false);
    EXPECT_TRUE(lp->IsGpuIdle());
    auto* word = arena.Alloc<u32>();
    Pm4Builder b;
    b.WaitRegMem(true, GuestArena::Address(word), 3, 1);
    const u32 quiet = irqs.QuietCount();
    lp->SubmitGfx(b.Place(arena), {});
    // Checked right after SubmitGfx: submitted work counts as pending even before the GPU thread
    // has picked it up.
    EXPECT_FALSE(lp->IsGpuIdle());
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(lp->IsGpuIdle());
    __atomic_store_n(word, 1u, __ATOMIC_RELEASE);
    WaitIdle(quiet);
    EXPECT_TRUE(lp->IsGpuIdle());
}

TEST_F(LiverpoolGfx, SubmitDoneEndsTheFrameWithTheIdleInterrupt) {
    Start(true, false);
    const u32 idle = irqs.IdleCount();
    const u32 quiet = irqs.QuietCount();
    lp->SubmitDone();
    WaitIdle(quiet);
    // SubmitDone raises the idle interrupt, and the rasterizer's last two calls are OnSubmit and
    // then Flush.
    EXPECT_GT(irqs.IdleCount(), idle);
    const auto calls = raster->Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].what, "OnSubmit");
    EXPECT_EQ(calls.back().what, "Flush");
}

TEST_F(LiverpoolGfx, HostCommandsRunOnTheGpuThread) {
    Start(false);
    std::thread::id ran_on;
    const u32 quiet = irqs.QuietCount();
    // The true argument makes the call wait for the command; the check of ran_on right after it
    // relies on that.
    lp->SendCommand<true>([&] {
        ran_on = std::this_thread::get_id();
        EXPECT_TRUE(lp->IsGpuThread());
        // From the GPU thread a command runs at once.
        bool inner = false;
        // Issued from the GPU thread, the command runs inline; queueing it there while the outer
        // command blocks would stall the thread.
        lp->SendCommand<true>([&] { inner = true; });
        EXPECT_TRUE(inner);
    });
    EXPECT_NE(ran_on, std::this_thread::get_id());
    WaitIdle(quiet);
}

TEST_F(LiverpoolGfx, RenderTargetExtentHints) {
    Start(false);
    Pm4Builder b;
    // Thirteen colour-buffer registers from 0x318, then a NOP whose payload is read as colour
    // buffer 0's extent hint.
    b.SetContextReg(0x318, std::initializer_list<u32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    b.Raw({0xC0001000, 0x04380780});
    // Colour buffers are 15 registers apart, so this writes from register 7 of buffer 2, and its
    // hint goes to cb_extents[2].
    b.SetContextReg(0x318 + 15 * 2 + 7, {1, 2, 3, 4});
    b.Raw({0xC0001000, 0x02D00500});
    b.SetContextReg(0x318 + 15, {0}); // no hint: extent 0
    // Depth: the hint lies 22 dwords after the header of a count-8 setup.
    b.SetContextReg(0x010, {0, 0, 0, 0, 0, 0, 0, 0});
    b.Nop(11);
    b.Raw({0xC0001000, 0x01E00280});
    Run(b);
    EXPECT_EQ(lp->cb_extents[0], 0x04380780u);
    EXPECT_EQ(lp->cb_extents[1], 0u);
    EXPECT_EQ(lp->cb_extents[2], 0x02D00500u);
    EXPECT_EQ(lp->db_extent, 0x01E00280u);
}

TEST_F(LiverpoolGfx, OcclusionDumpWritesPairs) {
    Start(false);
    auto* out = arena.Alloc<u64>(16);
    Pm4Builder b;
    // Each event-57 write dumps eight pairs to out, and both writes use the same address;
    // pixel_counter adds 0x2FFFFFF for each dump, 2 × 0x2FFFFFF in total.
    b.EventWrite(57, 1, GuestArena::Address(out)).EventWrite(57, 1, GuestArena::Address(out));
    Run(b);
    for (u32 i = 0; i < 8; ++i) {
        EXPECT_EQ(out[2 * i], 0x2FFFFFFull | (1ull << 63));
        EXPECT_EQ(out[2 * i + 1], 0u);
    }
    EXPECT_EQ(lp->pixel_counter, 2ull * 0x2FFFFFF);
}

TEST_F(LiverpoolGfx, OutOfBoundsWritesStayInside) {
    Start(false);
    Pm4Builder b;
    // regs[78] and regs[79] show that compute offset 0x24E is index 78 of 80, so of the five
    // values only 1 and 2 land; 0x250 is index 80 and writes nothing.
    b.SetShReg(0x24E, {1, 2, 3, 4, 5}); // runs past the 80 compute registers
    b.SetShReg(0x250, {9});             // one past them
    // Per the checks, uconfig offset 0xFFE is register 0xCFFE; 7 and 8 fill the last two entries
    // and 9 is dropped.
    b.SetUconfigReg(0xFFE, {7, 8, 9});  // runs past the register file
    b.Raw({0xFFFF6900});                // count 0x3FFF: no payload, no write
    Pm4Builder ccb;
    // Only 0xAB is checked at 0xBFFC, while the log records the overrun.
    ccb.WriteConstRam(0xBFFC, {0xAB, 0xCD}); // runs past the constant RAM
    testing::internal::CaptureStderr();
    Run(b.Place(arena), ccb.Place(arena));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lp->QueueComputeProgram(0).regs[78], 1u);
    EXPECT_EQ(lp->QueueComputeProgram(0).regs[79], 2u);
    EXPECT_EQ(lp->regs[0xCFFE], 7u);
    EXPECT_EQ(lp->regs[0xCFFF], 8u);
    EXPECT_NE(log.find("runs past the compute registers"), std::string::npos) << log;
    EXPECT_NE(log.find("runs past the register file"), std::string::npos) << log;
    EXPECT_NE(log.find("runs past the constant RAM"), std::string::npos) << log;
    EXPECT_EQ(lp->constants_heap[0xBFFC], 0xABu);
}

TEST_F(LiverpoolGfx, ABufferEndingInsideAPacketStopsThere) {
    Start(true, false);
    Pm4Builder b;
    b.DrawIndexAuto(3);
    // Count field 5 means 6 payload dwords plus the header, 7 in all, but only the header and two
    // values remain. Processing stops there, and the draw before the packet still runs.
    b.Raw({0xC0052C00, 1, 2}); // claims 7 dwords, 3 remain
    testing::internal::CaptureStderr();
    Run(b);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(WorkCalls(), (std::vector<std::string>{"Draw(0x0, 0x0)"}));
    EXPECT_NE(log.find("Packet dword count=7, remaining submission dwords=3"), std::string::npos)
        << log;
}

// ---- The constant engine ----

TEST_F(LiverpoolGfx, ConstantRamRoundTrip) {
    Start(true, false);
    auto* dst = arena.Alloc<u32>(4);
    Pm4Builder ccb;
    // The constant engine writes four values to constant RAM, dumps them to dst and counts once;
    // the draw engine waits for that count before it counts and draws.
    ccb.WriteConstRam(0x100, {1, 2, 3, 4}).DumpConstRam(0x100, 4, GuestArena::Address(dst));
    ccb.IncrementCeCounter();
    Pm4Builder dcb;
    dcb.WaitOnCeCounter().IncrementDeCounter().DrawIndexAuto(3);
    Run(dcb.Place(arena), ccb.Place(arena));
    EXPECT_EQ(std::vector<u32>(dst, dst + 4), (std::vector<u32>{1, 2, 3, 4}));
    EXPECT_EQ(lp->ce_count, 1u);
    EXPECT_EQ(lp->de_count, 1u);
}

TEST_F(LiverpoolGfx, ConstantEngineWaitsForTheDrawEngine) {
    Start(false);
    auto* dst = arena.Alloc<u32>(2);
    // The constant engine runs ahead by one, then waits until the draw engine catches up.
    Pm4Builder ccb;
    // The constant engine counts once, then waits on the draw engine's counter; the draw engine
    // first waits until dst still reads 0, that is before the dump, then counts and waits for the
    // second constant count.
    ccb.IncrementCeCounter().WaitOnDeCounterDiff(1);
    ccb.WriteConstRam(0, {8}).DumpConstRam(0, 1, GuestArena::Address(dst)).IncrementCeCounter();
    Pm4Builder dcb;
    dcb.WaitRegMem(true, GuestArena::Address(dst), 3, 0); // not dumped yet
    dcb.IncrementDeCounter().WaitOnCeCounter();
    Run(dcb.Place(arena), ccb.Place(arena));
    EXPECT_EQ(dst[0], 8u);
    EXPECT_EQ(lp->ce_count, 2u);
}

TEST_F(LiverpoolGfx, AConstantEngineWaitLeftAtTheEndIsDropped) {
    Start(false);
    auto* dst = arena.Alloc<u32>();
    Pm4Builder ccb;
    // The draw buffer never counts, so this wait can never be met; the write and dump after it
    // never run, and dst stays 0.
    ccb.IncrementCeCounter().WaitOnDeCounterDiff(1);
    ccb.WriteConstRam(0, {5}).DumpConstRam(0, 1, GuestArena::Address(dst));
    Pm4Builder dcb;
    dcb.Nop(1);
    testing::internal::CaptureStderr();
    Run(dcb.Place(arena), ccb.Place(arena));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(*dst, 0u);
    EXPECT_NE(log.find("Constant engine wait left at the end"), std::string::npos) << log;
}

// Each engine waits on the other's counter and neither can move: on the console that buffer
// pair hangs the queue; here the draw engine's wait is dropped and the queue goes idle.
TEST_F(LiverpoolGfx, EnginesWaitingOnEachOtherDoNotHangTheQueue) {
    // Each case produces a deadlock under the rules below. Case 1: DE - CE is 0, which is at least
    // 0, and 0 ≥ 0. Case 2: 2 - 1 is at least 1, and 2 ≥ 1. Case 3: 3 - 2 is at least 1, and 3 ≥
    // 2.
    struct Case {
        const char* name;
        u32 ce_increments;
        u32 de_increments;
        u32 diff;
    };
    // The constant engine waits while DE - CE >= diff, the draw engine while DE >= CE.
    const Case cases[] = {
        {"a difference of 0 is never reached", 0, 0, 0},
        {"the draw engine ran ahead by one", 1, 2, 1},
        {"the draw engine overtook a constant engine two ahead", 2, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(true, false);
        Pm4Builder ccb;
        ccb.WriteConstRam(0x10, {1});
        for (u32 i = 0; i < c.ce_increments; ++i) {
            ccb.IncrementCeCounter();
        }
        ccb.WaitOnDeCounterDiff(c.diff);
        Pm4Builder dcb;
        for (u32 i = 0; i < c.de_increments; ++i) {
            dcb.IncrementDeCounter();
        }
        dcb.WaitOnCeCounter().DrawIndexAuto(3);
        testing::internal::CaptureStderr();
        Run(dcb.Place(arena), ccb.Place(arena));
        const std::string log = testing::internal::GetCapturedStderr();
        // The draw after the dropped wait still runs, and the deadlock is logged.
        EXPECT_EQ(WorkCalls(), (std::vector<std::string>{"Draw(0x0, 0x0)"}));
        EXPECT_NE(log.find("wait on each other"), std::string::npos) << log;
    }
}

// A constant buffer that calls itself runs 8 levels below the submitted one; the deeper call
// is skipped (logged once) and every level counts once after its call returns.
TEST_F(LiverpoolGfx, ConstantIndirectBuffersNestOnlyToTheDepthLimit) {
    Start(true, false);
    Pm4Builder ccb;
    ccb.IndirectBufferConst({}).IncrementCeCounter();
    const auto looping = ccb.Place(arena);
    // CallItself points the placeholder IndirectBufferConst at the buffer's own span, so every
    // call enters another level.
    Pm4Kit::CallItself(looping, 0);
    Pm4Builder dcb;
    dcb.DrawIndexAuto(3);
    testing::internal::CaptureStderr();
    Run(dcb.Place(arena), looping);
    Run(dcb.Place(arena), looping);
    const std::string log = testing::internal::GetCapturedStderr();
    // Nine levels count once each. After two runs the counter reads 9, not 18, so the count does
    // not carry over between submissions, and the depth warning is logged only once.
    EXPECT_EQ(lp->ce_count, 9u);
    EXPECT_EQ(WorkCalls(), (std::vector<std::string>{"Draw(0x0, 0x0)", "Draw(0x0, 0x0)"}));
    const std::string line = "constant engine nest deeper than 8 levels";
    EXPECT_EQ(Pm4Kit::Occurrences(log, line), 1u) << log;
}

// Constant buffers that are chained, or the last packet of their buffer (plain NOPs after it
// aside), are jumps: chains of
// any length run whole without nesting and nothing after a chained packet runs; a chain back
// to itself ends after the jump budget (logged once).
TEST_F(LiverpoolGfx, ConstantIndirectBufferChainsAreJumps) {
    Start(true, false);
    struct Case {
        const char* name;
        bool chained;
        u32 segments; // 0: one segment that chains back to itself
        u32 counts;
        bool padding = false; // plain NOPs after the link
    } cases[] = {
        {"chained", true, 12, 12},
        {"last packet", false, 12, 12},
        {"long chain", true, 20000, 20000},
        {"long run of last packets", false, 20000, 20000},
        {"chain back to itself", true, 0, AmdGpu::MaxIndirectBuffers + 1},
        {"last packet, then NOPs", false, 12, 12, true},
    };
    Pm4Builder dcb;
    dcb.DrawIndexAuto(3);
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each segment counts once, then links to the next; after a chained link comes a count
        // that must not run.
        std::span<const u32> next;
        // Segments are built from last to first so each can link to the span of its successor;
        // with segments 0, max gives a single pass with i = 0.
        for (u32 i = std::max(c.segments, 1u); i-- > 0;) {
            Pm4Builder b;
            b.IncrementCeCounter();
            // Every segment except the last links on; in the self-loop case the only segment links
            // too, with an empty span that CallItself patches afterwards.
            if (i + 1 < c.segments || c.segments == 0) {
                b.IndirectBufferConst(next, c.chained);
                if (c.chained) {
                    b.IncrementCeCounter();
                }
                if (c.padding) {
                    // Padding is Nop(2) followed by a count-0 NOP, both plain NOPs, so the link
                    // stays the last packet that does anything.
                    b.Nop(2).Raw({0xC0001000u, 0});
                }
            }
            next = b.Place(arena);
        }
        if (c.segments == 0) {
            Pm4Kit::CallItself(next, 2);
        }
        Run(dcb.Place(arena), next);
        // No new Start between cases, yet the counts match each case alone, so the counter starts
        // over with each submission.
        EXPECT_EQ(lp->ce_count, c.counts);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line =
        fmt::format("constant engine started more than {} times", AmdGpu::MaxIndirectBuffers);
    // Across all six cases only the self-chain reaches the jump budget, so the line appears once.
    EXPECT_EQ(Pm4Kit::Occurrences(log, line), 1u) << log;
}

TEST_F(LiverpoolGfx, IndirectBuffersResetTheEngineCounters) {
    Start(false);
    Pm4Builder ib;
    ib.IncrementDeCounter();
    Pm4Builder dcb;
    // A packet after the indirect buffer makes it a call (the last packet would be a jump, which
    // carries the counters on).
    dcb.IncrementDeCounter()
        .IncrementDeCounter()
        .IndirectBuffer(ib.Place(arena))
        .WriteData(GuestArena::Address(arena.Alloc<u32>()), {1});
    // The draw engine counts twice, the indirect buffer resets the counters and counts once, and
    // the count stays at 1 after the call returns.
    Run(dcb);
    EXPECT_EQ(lp->de_count, 1u);
}

// ---- Copy arenas ----

TEST_F(LiverpoolGfx, CopyArenasHoldCopiesUntilSubmitDone) {
    Start(false);
    // The copies come from the reserved space; the overflow death test shows that a DCB of 524288
    // + 1 dwords does not fit.
    lp->ReserveCopyBufferSpace();
    const std::vector<u32> dcb(100, 0xC0001000), ccb(10, 7);
    const auto [d, c] = lp->CopyCmdBuffers(dcb, ccb);
    EXPECT_NE(d.data(), dcb.data());
    EXPECT_TRUE(std::equal(d.begin(), d.end(), dcb.begin(), dcb.end()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), ccb.begin(), ccb.end()));
    const auto [d2, c2] = lp->CopyCmdBuffers(dcb, {});
    // The second copy starts right after the first one's 100 words, and an empty CCB yields an
    // empty span.
    EXPECT_EQ(d2.data(), d.data() + 100);
    EXPECT_TRUE(c2.empty());
}

// ---- Stops ----

class LiverpoolGfxDeathTest : public LiverpoolTest {
protected:
    void SetUp() override {
        // The threadsafe style re-runs the test binary for each death child, so the threads Start
        // creates exist only in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    /// Runs the DCB in a child and expects the stop.
    void ExpectStop(const std::function<void(Pm4Builder&, GuestArena&)>& build, bool rasterizer,
                    const std::string& message) {
        // Stops exit with code 23; if no stop happens within 5 s the child exits with 0, which
        // fails the expectation.
        EXPECT_EXIT(
            {
                Start(rasterizer, false);
                Pm4Builder b;
                build(b, arena);
                lp->SubmitGfx(b.Place(arena), {});
                std::this_thread::sleep_for(5s);
                std::_Exit(0);
            },
            testing::ExitedWithCode(23), message);
    }
};

TEST_F(LiverpoolGfxDeathTest, FatalPackets) {
    struct Case {
        const char* name;
        std::function<void(Pm4Builder&, GuestArena&)> build;
        bool rasterizer;
        const char* message;
    };
    const Case cases[] = {
        {"type 0",
         [](Pm4Builder& b, GuestArena&) {
             // The message reports base register field 0x100 as 256, and count field 1 as a size
             // of 2.
             b.Raw({0x00010100, 0, 0});
         },
         false, "Unimplemented PM4 type 0, base reg: 256, size: 2"},
        {"type 1", [](Pm4Builder& b, GuestArena&) { b.Raw({0x40000000}); }, false,
         "Wrong PM4 type 1"},
        {"unknown opcode",
         [](Pm4Builder& b, GuestArena&) {
             // Opcode 0x30 is reported with the count field 0 plus one.
             b.Raw({0xC0003000, 0});
         },
         false, "Unknown PM4 type 3 opcode 0x30 with count 1"},
        {"SetBase index 2",
         [](Pm4Builder& b, GuestArena&) {
             b.Packet(Op::SetBase, {2, 0, 0});
         },
         false, "Assertion Failed!"},
        {"CB setup without its hint",
         [](Pm4Builder& b, GuestArena&) {
             // Two plain NOP dwords follow the colour-buffer setup instead of the extent hint that
             // RenderTargetExtentHints supplies.
             b.SetContextReg(0x318, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}).Nop(2);
         },
         false, "NOP hint is missing in CB setup sequence"},
        {"interrupt-only end of pipe with data",
         [](Pm4Builder& b, GuestArena& a) {
             b.EventWriteEop(GuestArena::Address(a.Alloc<u32>()), 1, 1, 0);
         },
         false, "Assertion Failed!"},
        {"end-of-pipe interrupt select 3",
         [](Pm4Builder& b, GuestArena&) { b.EventWriteEop(0, 0, 3, 0); }, false,
         "Unreachable code!"},
        {"end of shader from GDS with two dwords",
         [](Pm4Builder& b, GuestArena& a) {
             b.EventWriteEos(GuestArena::Address(a.Alloc<u32>()), 1, 0x20000);
         },
         true, "Assertion Failed!"},
        {"WriteData to a register",
         [](Pm4Builder& b, GuestArena&) {
             // The first payload word 0 selects a register destination, as the case name says.
             b.Packet(Op::WriteData, {0x000, 0, 0, 1});
         },
         false, "Assertion Failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectStop(c.build, c.rasterizer, c.message);
    }
}

TEST_F(LiverpoolGfxDeathTest, ComputeQueueIdsOutsideTheRange) {
    // 0 and 57 are both rejected; valid ids lie between them, consistent with the slot + 1 used in
    // MemSemaphoreAcrossQueues.
    for (u32 vqid : {0u, 57u}) {
        EXPECT_EXIT(
            {
                Start(false);
                const u32 w = 0x80000000;
                lp->SubmitAsc(vqid, {&w, 1});
            },
            testing::ExitedWithCode(23), "Invalid virtual ASC queue index");
    }
}

TEST_F(LiverpoolGfxDeathTest, CopyArenaOverflow) {
    EXPECT_EXIT(
        {
            Start(false);
            lp->ReserveCopyBufferSpace();
            const std::vector<u32> big(524288 + 1);
            lp->CopyCmdBuffers(big, {});
        },
        testing::ExitedWithCode(23), "dcb copy buffer out of reserved space");
}

} // namespace

namespace {

/// The main video-out port's flip labels, which the test frees as a flip would.
class FakePort final : public AmdGpu::VideoPortInterface {
public:
    // Returns the test's array, so label values the guest waits on come from arena memory that the
    // test controls.
    const volatile u64* FlipLabels() const override {
        return labels;
    }
    // Each call counts one slice under the mutex and waits up to timeout_us; wait_for with a
    // predicate returns the predicate's last result, so false means the time ran out.
    bool WaitVoLabel(const std::function<bool()>& test, u32 timeout_us) override {
        std::unique_lock lk{signal_mutex};
        ++slices;
        return label_cv.wait_for(lk, std::chrono::microseconds(timeout_us), test);
    }
    void Free(u32 index) {
        std::scoped_lock lk{signal_mutex};
        // The label is stored while the mutex is held, before the notify, so a waiter testing
        // under the lock cannot miss the change.
        __atomic_store_n(&labels[index], 0ull, __ATOMIC_RELEASE);
        label_cv.notify_all();
    }
    u64* labels;
    std::mutex signal_mutex;
    std::condition_variable label_cv;
    u32 slices = 0;
};

TEST_F(LiverpoolGfx, FlipLabelWaitBlocksInSlicesAndServesHostCommands) {
    Start(false);
    FakePort port;
    port.labels = arena.Alloc<u64>(16);
    // A non-zero label blocks the wait below until Free(2) clears it.
    port.labels[2] = 1;
    lp->SetVideoPort(&port);
    auto* done = arena.Alloc<u32>();
    Pm4Builder b;
    b.WaitRegMem(true, GuestArena::Address(&port.labels[2]), 3, 0)
        .WriteData(GuestArena::Address(done), {1});
    const u32 quiet = irqs.QuietCount();
    lp->SubmitGfx(b.Place(arena), {});
    // While the GPU thread waits for the flip, host commands still run.
    bool ran = false;
    // The command returns while the GPU thread is still waiting on the label, so the wait serves
    // host commands between slices.
    lp->SendCommand<true>([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(Peek(done), 0u);
    port.Free(2);
    WaitIdle(quiet);
    EXPECT_EQ(*done, 1u);
    // slices is incremented under this mutex by the GPU thread, so it is read under the same lock.
    std::scoped_lock lk{port.signal_mutex};
    EXPECT_GE(port.slices, 1u);
}

} // namespace
