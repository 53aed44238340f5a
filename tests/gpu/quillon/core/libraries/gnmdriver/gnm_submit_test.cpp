// Submission, flips, compute doorbells and events of the graphics driver, on the command
// processor with an interrupt controller of the test's own, guest memory from the PM4 test
// kit, and the fake video-out port.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/gnmdriver/gnm_fakes.h"
#include "tests/gpu/quillon/video_core/amdgpu/kit/pm4_test_kit.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/liverpool_internal.h"

using namespace Libraries::GnmDriver;
using kv8test::FakeVideoOut;
using Pm4Kit::GuestArena;
using Pm4Kit::Pm4Builder;
using namespace std::chrono_literals;

namespace {

constexpr s32 kInvalidArgument = static_cast<s32>(0x80D11000);

template <typename T>
T Peek(const T* word) {
    return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}

class GnmSubmit : public testing::Test {
protected:
    void SetUp() override {
        kv8test::VideoOut().Reset();
        Libraries::Kernel::SetCompiledSdkVersion(sdk);
        Register();
    }
    void TearDown() override {
        // Nothing may stay blocked on the lock after a test.
        irq.Signal(Platform::InterruptId::GpuIdle);
        liverpool.reset();
    }

    void Register() {
        RegisterOptions options;
        options.irq = &irq;
        options.create_presenter = [this](AmdGpu::Liverpool& lp) { presenter_for = &lp; };
        RegisterLib(&sym, options);
        irqs.SetIdleProbe([p = liverpool.get()] { return p->IsGpuIdle(); });
    }

    /// Runs a call that submits and waits for the end of the GPU's work.
    template <typename Fn>
    auto Submitting(Fn&& fn) {
        const u32 quiet = irqs.QuietCount();
        auto result = fn();
        WaitGpuDone(quiet);
        return result;
    }
    /// Waits for a quiet GPU-idle interrupt after `quiet` of them, and until everything
    /// submitted so far has run (a call may submit several buffers; the GPU can go idle
    /// between two of them).
    void WaitGpuDone(u32 quiet) {
        EXPECT_TRUE(irqs.WaitQuiet(quiet)) << "the GPU did not go idle";
        for (int i = 0; i < 5000 && !liverpool->IsGpuIdle(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_TRUE(liverpool->IsGpuIdle());
    }

    /// A DCB that writes `tag` to `slot`.
    std::span<const u32> TagDcb(u32* slot, u32 tag) {
        Pm4Builder b;
        b.WriteData(GuestArena::Address(slot), {tag});
        return b.Place(arena);
    }
    /// A CCB that leaves `tag` at `slot` through the constant RAM.
    std::span<const u32> TagCcb(u32* slot, u32 tag) {
        Pm4Builder b;
        b.WriteConstRam(0, {tag}).DumpConstRam(0, 1, GuestArena::Address(slot));
        return b.Place(arena);
    }

    u32 sdk = 0x4508101;
    Platform::IrqController irq;
    Pm4Kit::IrqRecorder irqs{irq};
    Pm4Kit::GuestArena arena;
    Core::Loader::SymbolsResolver sym;
    AmdGpu::Liverpool* presenter_for = nullptr;
};

u32* Mutable(std::span<const u32> s) {
    return const_cast<u32*>(s.data());
}
u32 Bytes(std::span<const u32> s) {
    return static_cast<u32>(s.size_bytes());
}

TEST_F(GnmSubmit, RegistrationMakesCommandProcessorThenPresenter) {
    ASSERT_NE(liverpool, nullptr);
    EXPECT_EQ(presenter_for, liverpool.get());
    EXPECT_EQ(sdk_version, sdk);
    EXPECT_EQ(sym.Count(), 254u);
}

TEST_F(GnmSubmit, BuffersRunInOrderAfterTheDefaultState) {
    auto* log = arena.Alloc<u32>(4);
    const auto d0 = TagDcb(log, 1), d1 = TagDcb(log + 1, 2), c0 = TagCcb(log + 2, 3);
    u32* dcbs[] = {Mutable(d0), Mutable(d1)};
    u32* ccbs[] = {Mutable(c0), nullptr};
    const u32 dsizes[] = {Bytes(d0), Bytes(d1)};
    const u32 csizes[] = {Bytes(c0), 0};
    ASSERT_EQ(Submitting([&] { return sceGnmSubmitCommandBuffers(2, dcbs, dsizes, ccbs, csizes); }),
              0);
    EXPECT_EQ(std::vector<u32>(log, log + 3), (std::vector<u32>{1, 2, 3}));
    // The default state for SDK 4.50 was applied first: its last write.
    EXPECT_EQ(liverpool->regs[0xA2AA], 0xFFu);
    // Not again until the next submit-done: a register the game changed keeps its value.
    Pm4Builder b;
    b.SetContextReg(0x2AA, {0x55});
    const auto d2 = b.Place(arena);
    u32* more[] = {Mutable(d2)};
    const u32 more_sizes[] = {Bytes(d2)};
    ASSERT_EQ(Submitting([&] {
                  return sceGnmSubmitCommandBuffers(1, more, more_sizes, nullptr, nullptr);
              }),
              0);
    // Count 0 with nothing due submits nothing at all.
    ASSERT_EQ(sceGnmSubmitCommandBuffers(0, more, more_sizes, nullptr, nullptr), 0);
    const auto d3 = TagDcb(log + 3, 4);
    u32* last[] = {Mutable(d3)};
    const u32 last_sizes[] = {Bytes(d3)};
    ASSERT_EQ(Submitting([&] {
                  return sceGnmSubmitCommandBuffers(1, last, last_sizes, nullptr, nullptr);
              }),
              0);
    EXPECT_EQ(liverpool->regs[0xA2AA], 0x55u);
    EXPECT_EQ(Peek(log + 3), 4u);
}

TEST_F(GnmSubmit, DefaultStateFollowsSdkVersion) {
    u32* dcbs[] = {nullptr};
    const u32 sizes[] = {0};
    // Registers that tell the tables apart: 0x293 (0x06000000 only in the oldest), SH 0x047
    // (from 2.00), 0x2AA (written last from 3.50).
    struct Case {
        u32 version;
        u32 ctx_293, sh_047, ctx_2aa;
    } cases[] = {{0, 0x06000000, 0, 0x1000},
                 {0x1FFFFFF, 0x06000000, 0, 0x1000},
                 {0x2000000, 0x06020000, 0x1C, 0x1000},
                 {0x4000000, 0x06020000, 0x1C, 0xFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        Libraries::Kernel::SetCompiledSdkVersion(c.version);
        Register();
        ASSERT_EQ(Submitting(
                      [&] { return sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr); }),
                  0);
        EXPECT_EQ(liverpool->regs[0xA293], c.ctx_293);
        EXPECT_EQ(liverpool->regs[0x2C47], c.sh_047);
        EXPECT_EQ(liverpool->regs[0xA2AA], c.ctx_2aa);
    }
}

TEST_F(GnmSubmit, SizeLimitsAndArgumentErrors) {
    // The largest buffers: 0xFFFFF dwords of fillers (draw) and of NOPs (constant engine).
    std::vector<u32> fill(0xFFFFF, 0x80000000u);
    const auto big = arena.Place(fill);
    std::vector<u32> nops;
    while (nops.size() < 0xFFFFF) {
        const u32 words = std::min<u32>(16384, 0xFFFFF - static_cast<u32>(nops.size()));
        nops.push_back(0xC0001000u | ((words - 2) << 16));
        nops.resize(nops.size() + words - 1, 0);
    }
    const auto big_ccb = arena.Place(nops);
    auto* log = arena.Alloc<u32>(2);
    const auto small = TagDcb(log, 7);
    u32* bigs[] = {big.data()};
    u32* smalls[] = {Mutable(small)};
    u32* ccbs[] = {big_ccb.data()};
    u32* null_ccbs[] = {nullptr};
    u32* null_dcbs[] = {nullptr};
    const u32 c0[] = {0}, c_max[] = {0x3FFFFC}, c_over[] = {0x3FFFFD}, c16[] = {16};
    struct Case {
        const char* name;
        u32* const* dcbs;
        u32 dsize;
        u32* const* ccbs;
        const u32* csizes;
        s32 result;
    } cases[] = {
        {"largest dcb", bigs, 0x3FFFFC, nullptr, nullptr, 0},
        {"dcb over the limit", bigs, 0x3FFFFD, nullptr, nullptr, kInvalidArgument},
        {"null dcb", smalls, 0, nullptr, nullptr, kInvalidArgument},
        {"ccb size 0", smalls, Bytes(small), ccbs, c0, 0},
        {"largest ccb", smalls, Bytes(small), ccbs, c_max, 0},
        {"ccb over the limit", smalls, Bytes(small), ccbs, c_over, kInvalidArgument},
        {"ccb addresses without sizes", smalls, Bytes(small), ccbs, nullptr, 0},
        {"ccb sizes without addresses", smalls, Bytes(small), nullptr, c16, kInvalidArgument},
        {"ccb zero sizes without addresses", smalls, Bytes(small), nullptr, c0, 0},
        {"ccb size with a null address", smalls, Bytes(small), null_ccbs, c16, kInvalidArgument},
        {"ccb size 0 with a null address", smalls, Bytes(small), null_ccbs, c0, 0},
        {"dcb size with a null address", null_dcbs, 16, nullptr, nullptr, kInvalidArgument},
        {"dcb size with a null address, with a ccb", null_dcbs, 16, ccbs, c16, kInvalidArgument},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const u32 dsizes[] = {c.dsize};
        if (c.result != 0) {
            EXPECT_EQ(sceGnmSubmitCommandBuffers(1, c.dcbs, dsizes, c.ccbs, c.csizes), c.result);
            continue;
        }
        EXPECT_EQ(Submitting([&] {
                      return sceGnmSubmitCommandBuffers(1, c.dcbs, dsizes, c.ccbs, c.csizes);
                  }),
                  0);
    }
    EXPECT_EQ(Peek(log), 7u);
    const u32 sizes[] = {16};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, sizes, nullptr, nullptr), kInvalidArgument);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, smalls, nullptr, nullptr, nullptr), kInvalidArgument);
    // A null draw buffer after a good one: nothing of the submission is queued, and the
    // submit-and-flip export refuses one too (its flip packet would be read through it).
    const auto tagged = TagDcb(log + 1, 8);
    u32* good_then_null[] = {Mutable(tagged), nullptr};
    const u32 two_sizes[] = {Bytes(tagged), 16};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(2, good_then_null, two_sizes, nullptr, nullptr),
              kInvalidArgument);
    const u32 flip_sizes[] = {Bytes(tagged), 72 * 4};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(2, good_then_null, flip_sizes, nullptr, nullptr, 1,
                                                0, 0, 0),
              kInvalidArgument);
    EXPECT_TRUE(kv8test::VideoOut().Flips().empty());
    EXPECT_TRUE(liverpool->IsGpuIdle());
    EXPECT_EQ(Peek(log + 1), 0u);
}

/// A last command buffer of 8 filler dwords followed by the prepare-flip packet.
struct FlipBuffer {
    static constexpr u32 kWork = 8;
    u32* words;
    u32 size;
    FlipBuffer(GuestArena& arena, u32 marker, u32 label_lo, u32 label_hi, u32 value = 0x77,
               u32 p5 = 0x2A, u32 p6 = 0x41) {
        size = kWork + 64;
        words = arena.Alloc<u32>(size);
        for (u32 i = 0; i < size; ++i) {
            words[i] = Original(i); // type-2 fillers
        }
        u32* p = Packet();
        p[0] = 0xC03E1000;
        p[1] = marker;
        p[2] = label_lo;
        p[3] = label_hi;
        p[4] = value;
        p[5] = p5;
        p[6] = p6;
    }
    u32* Packet() {
        return words + kWork;
    }
    static u32 Original(u32 i) {
        return 0xB0B00000u | i;
    }
};

s32 Flip(FlipBuffer& fb, u32 buf_idx = 3, u32 handle = FakeVideoOut::kHandle) {
    u32* dcbs[] = {fb.words};
    const u32 sizes[] = {fb.size * 4};
    return sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, handle, buf_idx, 1,
                                             0x1234);
}

TEST_F(GnmSubmit, FlipPatchByMarker) {
    auto& labels = kv8test::VideoOut().labels;
    const u64 label = reinterpret_cast<u64>(&labels[3]);
    const std::vector<u32> lock = {0xC0033700, 0x500, static_cast<u32>(label),
                                   static_cast<u32>(label >> 32), 1};
    auto* game_label = arena.Alloc<u32>(2);
    const VAddr gl = GuestArena::Address(game_label);
    const u32 gl_lo = static_cast<u32>(gl), gl_hi = static_cast<u32>(gl >> 32);
    struct Case {
        u32 marker;
        u32 label_lo; // as the game writes it
        u32 p5, p6;
        u32 nop;
        std::vector<std::pair<u32, u32>> tail;
        bool untouched_after_lock;
        std::vector<u32> irqs;
        u32 game_label_value;
    };
    const Case cases[] = {
        {0x68750777, gl_lo | 2, 0x2A, 0x41, 0xC0391000, {}, false, {8}, 0},
        {0x68750778,
         gl_lo,
         0x2A,
         0x41,
         0xC0341000,
         {{59, 0xC0033700}, {60, 0x500}, {61, gl_lo}, {62, gl_hi}, {63, 0x77}},
         false,
         {8},
         0x77},
        {0x68750780,
         gl_lo,
         0x2A,
         0x41,
         0xC0331000,
         {{58, 0xC0044700},
          {59, 0x500 + 0x2A + (0x01 << 12)},
          {60, 0},
          {61, 0x01000000},
          {62, 0},
          {63, 0}},
         false,
         {8, 64},
         0},
        {0x68750781,
         gl_lo | 3,
         0x2A,
         0x41,
         0xC0331000,
         {{58, 0xC0044700},
          {59, 0x500 + 0x2A + (0x01 << 12)},
          {60, gl_lo},
          {61, (gl_hi & 0xFFFF) | 0x22000000},
          {62, 0x77},
          {63, 0}},
         false,
         {8, 64},
         0x77},
        // Any other marker: only the label lock; p5 onward run as the game wrote them.
        {0x68750779, gl_lo, 0x80000000, 0x80000000, 0, {}, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.marker);
        *game_label = 0;
        labels[3] = 0;
        irqs.ClearLog();
        FlipBuffer fb(arena, c.marker, c.label_lo, gl_hi, 0x77, c.p5, c.p6);
        ASSERT_EQ(Submitting([&] { return Flip(fb); }), 0);
        u32* p = fb.Packet();
        EXPECT_EQ(std::vector<u32>(p, p + 5), lock);
        for (u32 i = 5; i < 64; ++i) {
            u32 want = FlipBuffer::Original(FlipBuffer::kWork + i);
            if (c.untouched_after_lock) {
                want = i == 5 ? c.p5 : i == 6 ? c.p6 : want;
            } else {
                want = i == 5 ? c.nop : i == 6 ? 0x68750776 : want;
                for (auto [at, value] : c.tail) {
                    want = at == i ? value : want;
                }
            }
            EXPECT_EQ(p[i], want) << "p" << i;
        }
        // The GPU wrote the label lock and the game's label, and raised the interrupts.
        EXPECT_EQ(labels[3], 1u);
        EXPECT_EQ(*game_label, c.game_label_value);
        EXPECT_EQ(irqs.Log(), c.irqs);
    }
    const auto flips = kv8test::VideoOut().Flips();
    ASSERT_EQ(flips.size(), std::size(cases));
    EXPECT_EQ(flips[0].buf_id, 3u);
    EXPECT_EQ(flips[0].mode, 1u);
    EXPECT_EQ(flips[0].arg, 0x1234);
    EXPECT_EQ(flips_submitted.load(), std::size(cases));
}

TEST_F(GnmSubmit, FlipFailuresLeaveThePacketAndSubmitNothing) {
    FlipBuffer fb(arena, 0x68750777, 0, 0);
    const std::vector<u32> before(fb.words, fb.words + fb.size);
    EXPECT_EQ(Flip(fb, 0, 7), static_cast<s32>(0x8029000B));
    kv8test::VideoOut().flip_result = static_cast<s32>(0x80290012);
    EXPECT_EQ(Flip(fb), static_cast<s32>(0x80D11081));
    kv8test::VideoOut().flip_result = static_cast<s32>(0x80290001);
    EXPECT_EQ(Flip(fb), static_cast<s32>(0x80290001));
    EXPECT_EQ(std::vector<u32>(fb.words, fb.words + fb.size), before);
    EXPECT_EQ(flips_submitted.load(), 0u);
    EXPECT_TRUE(liverpool->IsGpuIdle());
    EXPECT_EQ(irqs.IdleCount(), 0u);
}

TEST_F(GnmSubmit, FlipArgumentErrorsBeforeAnyLock) {
    FlipBuffer fb(arena, 0x68750777, 0, 0);
    u32* dcbs[] = {fb.words};
    const u32 short_size[] = {63 * 4};
    const u32 sizes[] = {fb.size * 4};
    const u32 ccb_sizes[] = {0};
    // Held by this thread: an argument error must return without waiting for it.
    std::scoped_lock hold{m_submit_lock};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(0, dcbs, sizes, nullptr, nullptr, 1, 0, 0, 0),
              kInvalidArgument);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, short_size, nullptr, nullptr, 1, 0, 0, 0),
              kInvalidArgument);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, nullptr, sizes, nullptr, nullptr, 1, 0, 0, 0),
              kInvalidArgument);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, nullptr, nullptr, nullptr, 1, 0, 0, 0),
              kInvalidArgument);
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, ccb_sizes, 1, 0, 0, 0),
              kInvalidArgument);
    u32* null_ccbs[] = {nullptr};
    const u32 ccb_bytes[] = {16};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, null_ccbs, ccb_bytes, 1, 0, 0, 0),
              kInvalidArgument);
    // The buffer that carries the flip lies outside the game's memory: it is neither patched
    // nor submitted.
    std::vector<u32> host(fb.words, fb.words + fb.size);
    u32* host_dcbs[] = {host.data()};
    EXPECT_EQ(sceGnmSubmitAndFlipCommandBuffers(1, host_dcbs, sizes, nullptr, nullptr, 1, 0, 0, 0),
              kInvalidArgument);
    EXPECT_TRUE(std::equal(host.begin(), host.end(), fb.words));
    EXPECT_TRUE(kv8test::VideoOut().Flips().empty());
}

// A buffer that calls itself, or a chain of indirect buffers deeper than the command
// processor follows: the calls past the deepest level are skipped (logged once), every buffer
// runs the rest of its packets, and the queue goes on with later submissions.
TEST_F(GnmSubmit, IndirectBuffersNestOnlyToTheDepthLimit) {
    constexpr u32 kLevels = 8; // below the submitted buffer
    auto* log = arena.Alloc<u32>(16);
    auto submit = [&](std::span<const u32> dcb) {
        u32* dcbs[] = {Mutable(dcb)};
        const u32 sizes[] = {Bytes(dcb)};
        return Submitting(
            [&] { return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr); });
    };
    testing::internal::CaptureStderr();

    // Itself, then one count: each level adds one after its call returns.
    Pm4Builder self;
    self.IndirectBuffer({}).IncrementDeCounter();
    const auto looping = self.Place(arena);
    Pm4Kit::CallItself(looping, 0);
    ASSERT_EQ(submit(looping), 0);
    EXPECT_EQ(liverpool->de_count, kLevels + 1);

    // A chain of 12 buffers, each calling the next and then leaving its mark.
    constexpr u32 kChain = 12;
    std::span<const u32> next;
    for (u32 i = kChain; i-- > 0;) {
        Pm4Builder b;
        if (i + 1 < kChain) {
            b.IndirectBuffer(next);
        }
        b.WriteData(GuestArena::Address(log + i), {i + 1});
        next = b.Place(arena);
    }
    ASSERT_EQ(submit(next), 0);
    for (u32 i = 0; i < kChain; ++i) {
        EXPECT_EQ(Peek(log + i), i <= kLevels ? i + 1 : 0u) << "buffer " << i;
    }

    // The queue still runs what comes next.
    ASSERT_EQ(submit(TagDcb(log + kChain, 0x77)), 0);
    EXPECT_EQ(Peek(log + kChain), 0x77u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Pm4Kit::Occurrences(err, "nest deeper than 8 levels"), 1u) << err;
}

// A chained indirect buffer is a jump, and so is one that is the last packet of its buffer:
// chains of any length run whole, nesting no deeper and growing no stack (20000 segments, which
// as nested calls would overflow the GPU command thread's stack), and nothing after a chained
// buffer's packet runs. Padding after an indirect buffer (type-2 fillers, NOPs that carry
// nothing) leaves it the last packet; a marker NOP after it makes it a call. Calls still stop at
// the depth limit, and a chain that leads back to itself ends after the command processor's
// indirect-buffer budget.
TEST_F(GnmSubmit, ChainedAndLastIndirectBuffersAreJumps) {
    enum class Link { Chained, Last, Call, LastThenFillers, LastThenNops, LastThenMarker };
    constexpr u32 kMaxSegments = 20000;
    constexpr u32 kCallLevels = 8; // below the submitted buffer
    auto* log = arena.Alloc<u32>(kMaxSegments);
    auto* skipped = arena.Alloc<u32>();
    auto submit = [&](std::span<const u32> dcb) {
        u32* dcbs[] = {Mutable(dcb)};
        const u32 sizes[] = {Bytes(dcb)};
        return Submitting(
            [&] { return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr); });
    };
    struct Case {
        const char* name;
        Link link;
        u32 segments;
    } cases[] = {
        {"chained", Link::Chained, 12},
        {"last packet", Link::Last, 12},
        {"long chain", Link::Chained, kMaxSegments},
        {"long run of last packets", Link::Last, kMaxSegments},
        {"calls", Link::Call, 12},
        {"last packet, then fillers", Link::LastThenFillers, 12},
        {"last packet, then NOPs", Link::LastThenNops, 12},
        {"last packet, then a marker", Link::LastThenMarker, 12},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill_n(log, kMaxSegments, 0u);
        *skipped = 0;
        // Segment i leaves its mark, then links to segment i + 1; a chained link is followed by
        // a packet that must not run, a call by a count after the call returns.
        std::span<const u32> next;
        for (u32 i = c.segments; i-- > 0;) {
            Pm4Builder b;
            b.WriteData(GuestArena::Address(log + i), {i + 1});
            if (i + 1 < c.segments) {
                b.IndirectBuffer(next, c.link == Link::Chained);
                if (c.link == Link::Chained) {
                    b.WriteData(GuestArena::Address(skipped), {0xBAD});
                } else if (c.link == Link::Call) {
                    b.IncrementDeCounter();
                } else if (c.link == Link::LastThenFillers) {
                    b.Filler().Filler();
                } else if (c.link == Link::LastThenNops) {
                    b.Nop(3).Raw({0xC0001000u, 0x68750001u}); // a hint NOP (count 0) last
                } else if (c.link == Link::LastThenMarker) {
                    b.Marker(0x68750001u, "segment");
                }
            }
            next = b.Place(arena);
        }
        ASSERT_EQ(submit(next), 0);
        const bool calls = c.link == Link::Call || c.link == Link::LastThenMarker;
        const u32 ran = calls ? kCallLevels + 1 : c.segments;
        u32 wrong = 0;
        for (u32 i = 0; i < c.segments; ++i) {
            wrong += Peek(log + i) != (i < ran ? i + 1 : 0u);
        }
        EXPECT_EQ(wrong, 0u) << "segments run: "
                             << std::count_if(log, log + c.segments, [](u32 v) { return v != 0; });
        EXPECT_EQ(Peek(skipped), 0u);
        if (c.link == Link::Call) {
            // Each level counts once after its call returns; the deepest call was skipped.
            EXPECT_EQ(liverpool->de_count, kCallLevels + 1);
        }
    }

    // A chain back to itself: each pass adds one to a semaphore, until the jump budget of the
    // submitted buffer runs out; then the queue goes on.
    auto* count = arena.Alloc<u64>();
    Pm4Builder self;
    self.MemSemaphore(GuestArena::Address(count), true).IndirectBuffer({}, true);
    const auto looping = self.Place(arena);
    Pm4Kit::CallItself(looping, 3);
    ASSERT_EQ(submit(looping), 0);
    EXPECT_EQ(Peek(count), AmdGpu::MaxIndirectBuffers + 1u);
    ASSERT_EQ(submit(TagDcb(log, 0x77)), 0);
    EXPECT_EQ(Peek(log), 0x77u);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        fmt::format("graphics queue started more than {} times", AmdGpu::MaxIndirectBuffers);
    EXPECT_EQ(Pm4Kit::Occurrences(err, line), 1u) << err;
}

// A game that continues a command buffer in a chained segment pairs the draw and constant
// engines in every segment: the draw engine waits on the constant engine's counter, then uses
// the table the constant engine dumped for it. A jump carries the counters and the pairing on,
// whether chained, the last packet, or the last packet before padding.
TEST_F(GnmSubmit, TheConstantEngineStaysPairedThroughJumps) {
    enum class Link { Chained, Last, LastThenPadding };
    constexpr u32 kSegments = 12;
    auto* log = arena.Alloc<u32>(kSegments);
    auto* tables = arena.Alloc<u32>(kSegments);
    struct Case {
        const char* name;
        Link link;
    } cases[] = {
        {"chained", Link::Chained},
        {"last packet", Link::Last},
        {"last packet before padding", Link::LastThenPadding},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill_n(log, kSegments, 0u);
        std::fill_n(tables, kSegments, 0u);
        std::span<const u32> next_dcb, next_ccb;
        for (u32 i = kSegments; i-- > 0;) {
            // Draw engine: wait for the constant engine, then mark the segment only when its
            // table is there (the conditional skips the 5-dword write when it is 0).
            Pm4Builder d;
            d.WaitOnCeCounter()
                .CondExec(GuestArena::Address(tables + i), 5)
                .WriteData(GuestArena::Address(log + i), {i + 1})
                .IncrementDeCounter();
            // Constant engine: dump the segment's table, count, wait for the draw engine.
            Pm4Builder k;
            k.WriteConstRam(0x40, {1})
                .DumpConstRam(0x40, 1, GuestArena::Address(tables + i))
                .IncrementCeCounter()
                .WaitOnDeCounterDiff(1);
            if (i + 1 < kSegments) {
                d.IndirectBuffer(next_dcb, c.link == Link::Chained);
                k.IndirectBufferConst(next_ccb, c.link == Link::Chained);
                if (c.link == Link::LastThenPadding) {
                    d.Filler().Nop(2);
                    k.Nop(2);
                }
            }
            next_dcb = d.Place(arena);
            next_ccb = k.Place(arena);
        }
        u32* dcbs[] = {Mutable(next_dcb)};
        u32* ccbs[] = {Mutable(next_ccb)};
        const u32 dsizes[] = {Bytes(next_dcb)};
        const u32 csizes[] = {Bytes(next_ccb)};
        ASSERT_EQ(
            Submitting([&] { return sceGnmSubmitCommandBuffers(1, dcbs, dsizes, ccbs, csizes); }),
            0);
        u32 marked = 0;
        for (u32 i = 0; i < kSegments; ++i) {
            marked += Peek(log + i) == i + 1;
        }
        EXPECT_EQ(marked, kSegments);
        EXPECT_EQ(liverpool->de_count, kSegments);
        EXPECT_EQ(liverpool->ce_count, kSegments);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Pm4Kit::Occurrences(err, "Constant engine wait left"), 0u) << err;
}

// Buffers the game names outside its memory are not read: the driver skips a submitted buffer
// (the rest of the submission runs), the command processor an indirect buffer of any engine
// (at address 0 or in the host's own memory, called or chained: the buffer that names it goes
// on after a call), each with one error line.
TEST_F(GnmSubmit, BuffersOutsideTheGameMemoryAreSkipped) {
    auto* log = arena.Alloc<u32>(8);
    // Host memory: readable by this process, but not the game's.
    std::vector<u32> host;
    {
        Pm4Builder b;
        b.WriteData(GuestArena::Address(log), {0xBAD});
        host = b.Words();
    }
    auto ib = [&](Pm4Builder& b, const u32* at, bool chained, bool constant) {
        const VAddr a = reinterpret_cast<VAddr>(at);
        b.Packet(constant ? Pm4Builder::Op::IndirectBufferConst : Pm4Builder::Op::IndirectBuffer,
                 {static_cast<u32>(a), static_cast<u32>(a >> 32) & 0xFFFF,
                  static_cast<u32>(host.size()) | (chained ? 1u << 20 : 0u)});
    };
    testing::internal::CaptureStderr();
    struct Case {
        const char* name;
        const u32* at;
        bool chained;
    } cases[] = {
        {"null, called", nullptr, false},
        {"null, chained", nullptr, true},
        {"host memory, called", host.data(), false},
        {"host memory, chained", host.data(), true},
    };
    u32 skips = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::fill_n(log, 8, 0u);
        Pm4Builder d, k;
        ib(d, c.at, c.chained, false);
        d.WriteData(GuestArena::Address(log + 1), {1});
        ib(k, c.at, c.chained, true);
        k.WriteConstRam(0, {2}).DumpConstRam(0, 1, GuestArena::Address(log + 2));
        const auto dcb = d.Place(arena);
        const auto ccb = k.Place(arena);
        u32* dcbs[] = {Mutable(dcb)};
        u32* ccbs[] = {Mutable(ccb)};
        const u32 dsizes[] = {Bytes(dcb)};
        const u32 csizes[] = {Bytes(ccb)};
        ASSERT_EQ(
            Submitting([&] { return sceGnmSubmitCommandBuffers(1, dcbs, dsizes, ccbs, csizes); }),
            0);
        EXPECT_EQ(Peek(log), 0u);
        EXPECT_EQ(Peek(log + 1), c.chained ? 0u : 1u);
        EXPECT_EQ(Peek(log + 2), c.chained ? 0u : 2u);
        skips += 2;
    }
    // Submitted buffers in host memory: a draw buffer is skipped with its constant buffer, a
    // constant buffer alone; the other buffers of the submission run.
    std::fill_n(log, 8, 0u);
    const auto tag = TagDcb(log + 3, 3);
    const auto ccb = TagCcb(log + 4, 4);
    u32* dcbs[] = {host.data(), Mutable(tag), Mutable(tag)};
    u32* ccbs[] = {Mutable(ccb), host.data(), Mutable(ccb)};
    const u32 dsizes[] = {static_cast<u32>(host.size() * 4), Bytes(tag), Bytes(tag)};
    const u32 csizes[] = {Bytes(ccb), static_cast<u32>(host.size() * 4), Bytes(ccb)};
    ASSERT_EQ(Submitting([&] { return sceGnmSubmitCommandBuffers(3, dcbs, dsizes, ccbs, csizes); }),
              0);
    EXPECT_EQ(Peek(log), 0u);
    EXPECT_EQ(Peek(log + 3), 3u);
    EXPECT_EQ(Peek(log + 4), 4u);
    skips += 2;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Pm4Kit::Occurrences(err, "outside the g"), skips) << err;
}

// A buffer that calls itself at every level runs no more indirect buffers than the budget of
// its submitted buffer, calls and jumps together (32 calls a level would otherwise start 32^8
// buffers), logs one line, and the queue goes on.
TEST_F(GnmSubmit, SelfCallsEndAtTheIndirectBufferBudget) {
    auto* count = arena.Alloc<u64>();
    auto* log = arena.Alloc<u32>();
    Pm4Builder self;
    self.MemSemaphore(GuestArena::Address(count), true);
    constexpr u32 kCalls = 32;
    for (u32 i = 0; i < kCalls; ++i) {
        self.IndirectBuffer({});
    }
    self.IncrementDeCounter(); // after the calls, so that none is the last packet
    const auto looping = self.Place(arena);
    for (u32 i = 0; i < kCalls; ++i) {
        Pm4Kit::CallItself(looping, 3 + 4 * i);
    }
    testing::internal::CaptureStderr();
    u32* dcbs[] = {Mutable(looping)};
    const u32 sizes[] = {Bytes(looping)};
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(
        Submitting([&] { return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr); }),
        0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The submitted buffer's own run, and one run per indirect buffer started.
    EXPECT_EQ(Peek(count), AmdGpu::MaxIndirectBuffers + 1u);
    const auto tag = TagDcb(log, 0x77);
    u32* more[] = {Mutable(tag)};
    const u32 more_sizes[] = {Bytes(tag)};
    ASSERT_EQ(Submitting([&] {
                  return sceGnmSubmitCommandBuffers(1, more, more_sizes, nullptr, nullptr);
              }),
              0);
    EXPECT_EQ(Peek(log), 0x77u);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line =
        fmt::format("graphics queue started more than {} times", AmdGpu::MaxIndirectBuffers);
    EXPECT_EQ(Pm4Kit::Occurrences(err, line), 1u) << err;
}

// Tearing the command processor down ends a submission that is still starting indirect
// buffers: the GPU thread notices the stop at every one it starts.
TEST_F(GnmSubmit, DestroyingTheCommandProcessorEndsAtTheNextIndirectBuffer) {
    auto* count = arena.Alloc<u64>();
    // A chain back to itself through 100000 fillers a pass: its whole budget of passes would
    // take far longer than the wait below.
    Pm4Builder self;
    self.MemSemaphore(GuestArena::Address(count), true);
    for (u32 i = 0; i < 100000; ++i) {
        self.Filler();
    }
    const size_t at = self.Size();
    self.IndirectBuffer({}, true);
    const auto looping = self.Place(arena);
    Pm4Kit::CallItself(looping, at);
    u32* dcbs[] = {Mutable(looping)};
    const u32 sizes[] = {Bytes(looping)};
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    for (int i = 0; i < 5000 && Peek(count) < 2; ++i) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(Peek(count), 2u);
    irqs.SetIdleProbe(nullptr); // it would ask the command processor being destroyed
    auto teardown = std::async(std::launch::async, [&] { liverpool.reset(); });
    ASSERT_EQ(teardown.wait_for(5s), std::future_status::ready);
    EXPECT_LT(Peek(count), AmdGpu::MaxIndirectBuffers + 1u);
}

// Whole-size and semaphore fields: an indirect buffer of 0x10000 dwords and more runs whole,
// and a semaphore signal that sets it to one sets it to one however often it comes (a signal
// without that bit adds one each time).
TEST_F(GnmSubmit, LongIndirectBuffersAndSemaphoreSignals) {
    auto* log = arena.Alloc<u32>(2);
    auto* sems = arena.Alloc<u64>(2);
    for (bool chained : {false, true}) {
        SCOPED_TRACE(chained ? "chained" : "called");
        std::fill_n(log, 2, 0u);
        std::fill_n(sems, 2, 0ull);
        // 0x10003 fillers, then the mark and two signals of each kind.
        Pm4Builder body;
        for (u32 i = 0; i < 0x10003; ++i) {
            body.Filler();
        }
        body.WriteData(GuestArena::Address(log), {1})
            .MemSemaphore(GuestArena::Address(sems), true, true)
            .MemSemaphore(GuestArena::Address(sems), true, true)
            .MemSemaphore(GuestArena::Address(sems + 1), true)
            .MemSemaphore(GuestArena::Address(sems + 1), true);
        const auto big = body.Place(arena);
        ASSERT_GE(big.size(), 0x10000u);
        Pm4Builder d;
        d.IndirectBuffer(big, chained);
        if (!chained) {
            d.WriteData(GuestArena::Address(log + 1), {2});
        }
        const auto dcb = d.Place(arena);
        u32* dcbs[] = {Mutable(dcb)};
        const u32 sizes[] = {Bytes(dcb)};
        ASSERT_EQ(Submitting(
                      [&] { return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr); }),
                  0);
        EXPECT_EQ(Peek(log), 1u);
        EXPECT_EQ(Peek(log + 1), chained ? 0u : 2u);
        EXPECT_EQ(Peek(sems), 1u);
        EXPECT_EQ(Peek(sems + 1), 2u);
    }
}

TEST_F(GnmSubmit, SubmitDoneWithBusyGpuHoldsTheNextSubmitUntilIdleInterrupt) {
    auto* word = arena.Alloc<u32>();
    auto* log = arena.Alloc<u32>();
    Pm4Builder busy;
    busy.WaitRegMem(true, GuestArena::Address(word), 3, 1);
    const auto waiting = busy.Place(arena);
    const auto tagged = TagDcb(log, 9);
    u32* first[] = {Mutable(waiting)};
    u32* second[] = {Mutable(tagged)};
    const u32 first_sizes[] = {Bytes(waiting)};
    const u32 second_sizes[] = {Bytes(tagged)};
    const u32 quiet = irqs.QuietCount();
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, first, first_sizes, nullptr, nullptr), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    auto submit = std::async(std::launch::async, [&] {
        return sceGnmSubmitCommandBuffers(1, second, second_sizes, nullptr, nullptr);
    });
    EXPECT_EQ(submit.wait_for(100ms), std::future_status::timeout);
    // The GPU finishes its work; the idle interrupt releases the lock.
    __atomic_store_n(word, 1u, __ATOMIC_RELEASE);
    ASSERT_EQ(submit.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(submit.get(), 0);
    ASSERT_TRUE(irqs.WaitQuiet(quiet));
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    for (int i = 0; i < 100 && Peek(log) != 9; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Peek(log), 9u);
}

TEST_F(GnmSubmit, SubmitDoneWithIdleGpuDoesNotBlock) {
    auto* log = arena.Alloc<u32>();
    const auto dcb = TagDcb(log, 4);
    u32* dcbs[] = {Mutable(dcb)};
    const u32 sizes[] = {Bytes(dcb)};
    ASSERT_EQ(Submitting([] { return sceGnmSubmitDone(); }), 0);
    ASSERT_EQ(Submitting([] { return sceGnmSubmitDone(); }), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    ASSERT_EQ(
        Submitting([&] { return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr); }),
        0);
    EXPECT_EQ(Peek(log), 4u);
}

TEST_F(GnmSubmit, FramesAheadThrottle) {
    setenv("VT_MAX_FRAMES_AHEAD", "2", 1);
    Register();
    for (int i = 0; i < 2; ++i) {
        FlipBuffer f(arena, 0x68750777, 0, 0);
        ASSERT_EQ(Flip(f), 0);
    }
    EXPECT_TRUE(kv8test::VideoOut().WaitTargets().empty());
    // The third flip waits until one flip reached the GPU.
    FlipBuffer fb(arena, 0x68750777, 0, 0);
    auto third = std::async(std::launch::async, [&] { return Flip(fb); });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    kv8test::VideoOut().FlipReached();
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(third.get(), 0);
    EXPECT_EQ(kv8test::VideoOut().WaitTargets(), std::vector<u64>{1});
    unsetenv("VT_MAX_FRAMES_AHEAD");
    Register();
    for (int i = 0; i < 4; ++i) {
        FlipBuffer f(arena, 0x68750777, 0, 0);
        ASSERT_EQ(Flip(f), 0);
    }
    EXPECT_EQ(kv8test::VideoOut().WaitTargets().size(), 1u);
}

class GnmDoorbell : public GnmSubmit {
protected:
    /// Maps a ring of fillers; a WriteData of `value` to `out` at `at` when asked.
    s32 MapRing(u32 dwords) {
        ring = arena.Alloc<u32>(dwords);
        std::fill_n(ring, dwords, 0x80000000u);
        rptr = arena.Alloc<u32>();
        *rptr = 0xFFFF;
        return sceGnmMapComputeQueue(1, 2, GuestArena::Address(ring), dwords, rptr);
    }
    void Ring(u32 vqid, u32 offset) {
        const u32 quiet = irqs.QuietCount();
        sceGnmDingDong(vqid, offset);
        WaitGpuDone(quiet);
    }
    u32* ring = nullptr;
    u32* rptr = nullptr;
};

TEST_F(GnmDoorbell, DingDongSplitsAtTheRingEnd) {
    const s32 vqid = MapRing(1024);
    ASSERT_EQ(vqid, 1);
    EXPECT_EQ(*rptr, 0u);
    // The stretch after the wrap runs its tail first, then its head.
    auto* out = arena.Alloc<u32>();
    Pm4Builder tail, head;
    tail.WriteData(GuestArena::Address(out), {1});
    head.WriteData(GuestArena::Address(out), {2});
    for (auto [offset, rp] : {std::pair{100u, 100u}, {1000u, 1000u}, {0u, 0u}}) {
        Ring(vqid, offset);
        EXPECT_EQ(Peek(rptr), rp) << offset;
    }
    sceGnmDingDong(vqid, 0); // nothing new
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Peek(rptr), 0u);
    Ring(vqid, 1000);
    EXPECT_EQ(Peek(rptr), 1000u);
    std::copy(tail.Words().begin(), tail.Words().end(), ring + 1010);
    std::copy(head.Words().begin(), head.Words().end(), ring + 2);
    Ring(vqid, 10);
    EXPECT_EQ(Peek(rptr), 10u);
    EXPECT_EQ(Peek(out), 2u);
    // Unmapped or impossible ids and offsets past the ring are refused.
    for (u32 bad : {2u, 57u, 0xFFFFFFFFu}) {
        sceGnmDingDong(bad, 5);
    }
    sceGnmDingDong(vqid, 1025);
    sceGnmDingDong(0, 5);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Peek(rptr), 10u);
    // A new mapping of the slot starts at the ring's beginning.
    ASSERT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
    std::fill_n(ring, 1024, 0x80000000u);
    ASSERT_EQ(sceGnmMapComputeQueue(1, 2, GuestArena::Address(ring), 1024, rptr), 1);
    Ring(1, 50);
    EXPECT_EQ(Peek(rptr), 50u);
}

TEST_F(GnmDoorbell, DingDongWaitsForTheSubmissionLock) {
    const s32 vqid = MapRing(1024);
    auto* word = arena.Alloc<u32>();
    Pm4Builder busy;
    busy.WaitRegMem(true, GuestArena::Address(word), 3, 1);
    const auto waiting = busy.Place(arena);
    u32* first[] = {Mutable(waiting)};
    const u32 sizes[] = {Bytes(waiting)};
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, first, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    auto bell = std::async(std::launch::async, [&] { sceGnmDingDong(vqid, 8); });
    EXPECT_EQ(bell.wait_for(100ms), std::future_status::timeout);
    __atomic_store_n(word, 1u, __ATOMIC_RELEASE);
    ASSERT_EQ(bell.wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 100 && Peek(rptr) != 8; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(Peek(rptr), 8u);
}

// A null ring base is refused at the mapping; a ring outside the game's memory maps, but its
// stretches are not read (one error line each), and an indirect buffer at address 0 in a ring is
// skipped while the ring goes on.
TEST_F(GnmDoorbell, RingsAndIndirectBuffersOutsideTheGameMemoryAreNotRead) {
    u32 read = 5;
    EXPECT_EQ(sceGnmMapComputeQueue(1, 2, 0, 1024, &read), static_cast<s32>(0x80D17003));
    EXPECT_EQ(read, 5u);
    auto* out = arena.Alloc<u32>(2);
    testing::internal::CaptureStderr();
    // A ring in the host's own memory.
    std::vector<u32> host(1024 + 64, 0x80000000u);
    u32* const host_ring =
        reinterpret_cast<u32*>((reinterpret_cast<uintptr_t>(host.data()) + 255) & ~uintptr_t{255});
    Pm4Builder bad;
    bad.WriteData(GuestArena::Address(out), {0xBAD});
    std::copy(bad.Words().begin(), bad.Words().end(), host_ring);
    u32* host_rptr = arena.Alloc<u32>();
    const s32 host_vqid =
        sceGnmMapComputeQueue(1, 3, reinterpret_cast<VAddr>(host_ring), 1024, host_rptr);
    ASSERT_GT(host_vqid, 0);
    sceGnmDingDong(static_cast<u32>(host_vqid), static_cast<u32>(bad.Size()));
    // A ring in the game's memory whose indirect buffer lies at address 0.
    const s32 vqid = MapRing(64);
    ASSERT_GT(vqid, 0);
    Pm4Builder r;
    r.Packet(Pm4Builder::Op::IndirectBuffer, {0, 0, 16})
        .WriteData(GuestArena::Address(out + 1), {2});
    std::copy(r.Words().begin(), r.Words().end(), ring);
    Ring(static_cast<u32>(vqid), static_cast<u32>(r.Size()));
    EXPECT_EQ(Peek(out), 0u);
    EXPECT_EQ(Peek(out + 1), 2u);
    EXPECT_EQ(Peek(rptr), r.Size());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Pm4Kit::Occurrences(err, "outside the g"), 2u) << err;
}

TEST_F(GnmSubmit, MapErrorOrderAndSlotReuse) {
    u32 rptr = 1;
    u32* bad_rptr = reinterpret_cast<u32*>(reinterpret_cast<uintptr_t>(&rptr) + 2);
    EXPECT_EQ(sceGnmMapComputeQueue(7, 8, 0x10080, 3, bad_rptr), static_cast<s32>(0x80D17000));
    EXPECT_EQ(sceGnmMapComputeQueue(6, 8, 0x10080, 3, bad_rptr), static_cast<s32>(0x80D17001));
    EXPECT_EQ(sceGnmMapComputeQueue(6, 7, 0x10080, 3, bad_rptr), static_cast<s32>(0x80D17003));
    for (u32 size : {0u, 3u, 0x3000u}) {
        EXPECT_EQ(sceGnmMapComputeQueue(6, 7, 0x10000, size, bad_rptr),
                  static_cast<s32>(0x80D17002));
    }
    EXPECT_EQ(sceGnmMapComputeQueue(6, 7, 0x10000, 0x4000, bad_rptr), static_cast<s32>(0x80D17004));
    EXPECT_EQ(sceGnmMapComputeQueue(6, 7, 0x10000, 0x4000, nullptr), static_cast<s32>(0x80D17004));
    EXPECT_EQ(rptr, 1u);
    EXPECT_EQ(sceGnmMapComputeQueueWithPriority(0, 0, 0x10000, 0x4000, &rptr, 5), 1);
    EXPECT_EQ(rptr, 0u);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), 2);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), 3);
    ASSERT_EQ(sceGnmUnmapComputeQueue(1), 0);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), 1);
    // The slot freed last is reused first.
    ASSERT_EQ(sceGnmUnmapComputeQueue(3), 0);
    ASSERT_EQ(sceGnmUnmapComputeQueue(2), 0);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), 2);
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), 3);
    // Unmapping what is not mapped is refused.
    EXPECT_EQ(sceGnmUnmapComputeQueue(0), kInvalidArgument);
    EXPECT_EQ(sceGnmUnmapComputeQueue(9), kInvalidArgument);
    EXPECT_EQ(sceGnmUnmapComputeQueue(1000), kInvalidArgument);
    // The command processor serves 56 compute queues; a 57th mapping is refused.
    for (s32 expect = 4; expect <= 56; ++expect) {
        ASSERT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), expect);
    }
    EXPECT_EQ(sceGnmMapComputeQueue(0, 0, 0x10000, 0x4000, &rptr), static_cast<s32>(0x80D17001));
}

class GnmEvents : public GnmSubmit {
protected:
    void SetUp() override {
        GnmSubmit::SetUp();
        ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&eq, "gnm"), 0);
    }
    void TearDown() override {
        Libraries::Kernel::sceKernelDeleteEqueue(eq);
        GnmSubmit::TearDown();
    }
    /// Polls the queue once; the number of events and the first one.
    std::pair<int, Libraries::Kernel::OrbisKernelEvent> Poll() {
        Libraries::Kernel::OrbisKernelEvent ev[4]{};
        int count = 0;
        u32 timeout = 0;
        Libraries::Kernel::sceKernelWaitEqueue(eq, ev, 4, &count, &timeout);
        return {count, ev[0]};
    }
    Libraries::Kernel::SceKernelEqueue eq = 0;
};

TEST_F(GnmEvents, EndOfPipeEventFiresWithItsId) {
    int udata = 0;
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, &udata), 0);
    EXPECT_EQ(Poll().first, 0);
    // An end-of-pipe packet with an interrupt, run by the command processor.
    Pm4Builder b;
    b.EventWriteEop(0, 0, 1, 0);
    const auto dcb = b.Place(arena);
    u32* dcbs[] = {Mutable(dcb)};
    const u32 sizes[] = {Bytes(dcb)};
    ASSERT_EQ(
        Submitting([&] { return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr); }),
        0);
    const auto [count, ev] = Poll();
    ASSERT_EQ(count, 1);
    EXPECT_EQ(ev.ident, 64u);
    EXPECT_EQ(ev.filter, -14);
    EXPECT_EQ(ev.udata, reinterpret_cast<u64>(&udata));
    EXPECT_EQ(sceGnmGetEqEventType(&ev), 64u);
    ASSERT_EQ(sceGnmDeleteEqEvent(eq, 64), 0);
    irq.Signal(Platform::InterruptId::GfxEop);
    EXPECT_EQ(Poll().first, 0);
}

TEST_F(GnmEvents, FlipIdIsHookedButNeverTriggers) {
    ASSERT_EQ(sceGnmAddEqEvent(eq, 8, nullptr), 0);
    EXPECT_TRUE(
        irq.IsRegistered(Platform::InterruptId::GfxFlip, Libraries::Kernel::GetEqueue(eq).get()));
    irq.Signal(Platform::InterruptId::GfxFlip);
    EXPECT_EQ(Poll().first, 0);
    ASSERT_EQ(sceGnmAddEqEvent(eq, 3, nullptr), 0);
    irq.Signal(Platform::InterruptId::Compute3RelMem);
    EXPECT_EQ(Poll().first, 1);
}

TEST_F(GnmEvents, BadIdsQueuesAndSecondRegistrationsAreErrors) {
    EXPECT_EQ(sceGnmAddEqEvent(eq + 1000, 64, nullptr), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmDeleteEqEvent(eq + 1000, 64), static_cast<s32>(0x80020009));
    EXPECT_EQ(sceGnmAddEqEvent(eq, 65, nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceGnmAddEqEvent(eq, 0x100000040ull, nullptr), static_cast<s32>(0x80020016));
    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 65), static_cast<s32>(0x80020016));
    ASSERT_EQ(sceGnmAddEqEvent(eq, 64, nullptr), 0);
    EXPECT_EQ(sceGnmAddEqEvent(eq, 64, nullptr), static_cast<s32>(0x80020011));
    EXPECT_EQ(sceGnmDeleteEqEvent(eq, 7), 0);
}

TEST(GnmWorkloads, Codes) {
    u32 stream = 0;
    u64 workload = 9;
    EXPECT_EQ(sceGnmCreateWorkloadStream(0, &stream), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, nullptr), 3);
    EXPECT_EQ(sceGnmCreateWorkloadStream(1, &stream), 0);
    EXPECT_EQ(stream, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(1, nullptr), 3);
    EXPECT_EQ(sceGnmBeginWorkload(15, &workload), 0);
    EXPECT_EQ(workload, 1u);
    EXPECT_EQ(sceGnmBeginWorkload(16, &workload), 1);
    EXPECT_EQ(workload, 0u);
    EXPECT_EQ(sceGnmEndWorkload(1), 0);
    EXPECT_EQ(sceGnmEndWorkload(0), 2);
    EXPECT_EQ(sceGnmEndWorkload(0x0FFFFFFFFFFFFFFFull), 0);
    EXPECT_EQ(sceGnmEndWorkload(0x1000000000000000ull), 2);
}

TEST(GnmQueries, FixedAnswers) {
    EXPECT_EQ(sceGnmGetGpuCoreClockFrequency(), 800000000u);
    EXPECT_EQ(sceGnmGetTheTessellationFactorRingBufferBaseAddress(), 0x7F0000000u);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, 0x3F), 0x3F);
    EXPECT_EQ(sceGnmLogicalCuMaskToPhysicalCuMask(0, -1), -1);
}

} // namespace
