// Submission, flips, compute doorbells and events of the graphics driver, against a
// FakeLiverpool standing in for the command processor, the fake video-out port and an
// interrupt controller of the test's own.

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/gnmdriver_init.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/kernel/kernel_time.h"
#include "core/loader/symbols_resolver.h"
#include "tests/gpu/quillon/core/libraries/gnmdriver/gnm_fakes.h"
#include "video_core/amdgpu/irq_controller.h"

using namespace Libraries::GnmDriver;
using kv8test::FakeLiverpool;
using kv8test::FakeVideoOut;
using Span = FakeLiverpool::Span;
using namespace std::chrono_literals;

namespace {

constexpr s32 kInvalidArgument = static_cast<s32>(0x80D11000);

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
    }

    void Register() {
        RegisterOptions options;
        options.irq = &irq;
        options.create_command_processor = [this] {
            auto fake = std::make_unique<FakeLiverpool>();
            lp = fake.get();
            return fake;
        };
        options.create_presenter = [this](CommandProcessor& cp) {
            presenter_for = &cp;
        };
        RegisterLib(&sym, options);
    }

    u32 sdk = 0x4508101;
    Platform::IrqController irq;
    Core::Loader::SymbolsResolver sym;
    FakeLiverpool* lp = nullptr;
    CommandProcessor* presenter_for = nullptr;
};

Span SpanOf(std::span<const u32> s) {
    return {s.data(), s.size()};
}

TEST_F(GnmSubmit, RegistrationMakesCommandProcessorThenPresenter) {
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(presenter_for, lp);
    EXPECT_EQ(sdk_version, sdk);
    EXPECT_EQ(sym.Count(), 254u);
}

TEST_F(GnmSubmit, PlainSubmitQueuesDefaultStateThenPairs) {
    u32 dcb0[8]{}, dcb1[4]{}, ccb0[2]{};
    u32* dcbs[] = {dcb0, dcb1};
    u32* ccbs[] = {ccb0, nullptr};
    const u32 dsizes[] = {32, 16};
    const u32 csizes[] = {8, 0};
    ASSERT_EQ(sceGnmSubmitCommandBuffers(2, dcbs, dsizes, ccbs, csizes), 0);
    const auto gfx = lp->Gfx();
    ASSERT_EQ(gfx.size(), 3u);
    EXPECT_EQ(gfx[0].dcb, SpanOf(InitSequence350()));
    EXPECT_EQ(gfx[0].ccb.size, 0u);
    EXPECT_EQ(gfx[1].dcb, (Span{dcb0, 8}));
    EXPECT_EQ(gfx[1].ccb, (Span{ccb0, 2}));
    EXPECT_EQ(gfx[2].dcb, (Span{dcb1, 4}));
    EXPECT_EQ(gfx[2].ccb.size, 0u);
    // The default state goes out once until the next submit-done.
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, dsizes, nullptr, nullptr), 0);
    EXPECT_EQ(lp->Gfx().size(), 4u);
}

TEST_F(GnmSubmit, CountZeroQueuesOnlyTheDueDefaultState) {
    u32* dcbs[] = {nullptr};
    const u32 sizes[] = {0};
    ASSERT_EQ(sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(lp->Gfx().size(), 1u);
}

TEST_F(GnmSubmit, SizeLimitsAndArgumentErrors) {
    u32 dcb[4]{}, ccb[4]{};
    u32* dcbs[] = {dcb};
    u32* ccbs[] = {ccb};
    struct Case {
        const char* name;
        u32 dsize;
        const u32* csizes;
        bool ccb_addrs;
        s32 result;
        size_t dcb_dwords;
        size_t ccb_dwords;
    };
    const u32 c0[] = {0}, c_max[] = {0x3FFFFC}, c_over[] = {0x3FFFFD}, c16[] = {16};
    const Case cases[] = {
        {"largest dcb", 0x3FFFFC, nullptr, false, 0, 0xFFFFF, 0},
        {"dcb over the limit", 0x3FFFFD, nullptr, false, kInvalidArgument, 0, 0},
        {"null dcb", 0, nullptr, false, kInvalidArgument, 0, 0},
        {"ccb size 0", 16, c0, true, 0, 4, 0},
        {"largest ccb", 16, c_max, true, 0, 4, 0xFFFFF},
        {"ccb over the limit", 16, c_over, true, kInvalidArgument, 0, 0},
        {"ccb addresses without sizes", 16, nullptr, true, 0, 4, 0},
        {"ccb sizes without addresses", 16, c16, false, kInvalidArgument, 0, 0},
        {"ccb zero sizes without addresses", 16, c0, false, 0, 4, 0},
        {"dcb size remainder dropped", 19, nullptr, false, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Register();
        const u32 dsizes[] = {c.dsize};
        EXPECT_EQ(
            sceGnmSubmitCommandBuffers(1, dcbs, dsizes, c.ccb_addrs ? ccbs : nullptr, c.csizes),
            c.result);
        const auto gfx = lp->Gfx();
        if (c.result != 0) {
            EXPECT_TRUE(gfx.empty());
            continue;
        }
        ASSERT_EQ(gfx.size(), 2u);
        EXPECT_EQ(gfx[1].dcb.size, c.dcb_dwords);
        EXPECT_EQ(gfx[1].ccb.size, c.ccb_dwords);
    }
    const u32 sizes[] = {16};
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, nullptr, sizes, nullptr, nullptr), kInvalidArgument);
    EXPECT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, nullptr, nullptr, nullptr), kInvalidArgument);
}

/// A last command buffer of 8 dwords of work followed by the prepare-flip packet.
struct FlipBuffer {
    static constexpr u32 kWork = 8;
    std::vector<u32> words;
    explicit FlipBuffer(u32 marker, u32 label_lo = 0x1000, u32 label_hi = 0x2, u32 value = 0x77,
                        u32 event = 0x2A, u32 event_ctl = 0x41) {
        words.resize(kWork + 64);
        for (size_t i = 0; i < words.size(); ++i) {
            words[i] = 0xB0B00000u | static_cast<u32>(i);
        }
        u32* p = Packet();
        p[0] = 0xC03E1000;
        p[1] = marker;
        p[2] = label_lo;
        p[3] = label_hi;
        p[4] = value;
        p[5] = event;
        p[6] = event_ctl;
    }
    u32* Packet() {
        return words.data() + kWork;
    }
    u32 Original(size_t p) const {
        return 0xB0B00000u | static_cast<u32>(kWork + p);
    }
};

s32 Flip(FlipBuffer& fb, u32 buf_idx = 3, u32 handle = FakeVideoOut::kHandle) {
    u32* dcbs[] = {fb.words.data()};
    const u32 sizes[] = {static_cast<u32>(fb.words.size() * 4)};
    return sceGnmSubmitAndFlipCommandBuffers(1, dcbs, sizes, nullptr, nullptr, handle, buf_idx, 1,
                                             0x1234);
}

TEST_F(GnmSubmit, FlipPatchByMarker) {
    const u64 label = reinterpret_cast<u64>(&kv8test::VideoOut().labels[3]);
    const std::vector<u32> lock = {0xC0033700, 0x500, static_cast<u32>(label),
                                   static_cast<u32>(label >> 32), 1};
    struct Case {
        u32 marker;
        u32 nop;                               // p5
        std::vector<std::pair<u32, u32>> tail; // written dwords after p6
        bool untouched_after_lock;             // p5 onward as the game wrote it
    };
    const Case cases[] = {
        {0x68750777, 0xC0391000, {}, false},
        {0x68750778,
         0xC0341000,
         {{59, 0xC0033700}, {60, 0x500}, {61, 0x1000}, {62, 0x2}, {63, 0x77}},
         false},
        {0x68750780,
         0xC0331000,
         {{58, 0xC0044700},
          {59, 0x500 + 0x2A + (0x01 << 12)},
          {60, 0},
          {61, 0x01000000},
          {62, 0},
          {63, 0}},
         false},
        {0x68750781,
         0xC0331000,
         {{58, 0xC0044700},
          {59, 0x500 + 0x2A + (0x01 << 12)},
          {60, 0x1000},
          {61, 0x22000002},
          {62, 0x77},
          {63, 0}},
         false},
        {0x68750779, 0, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.marker);
        FlipBuffer fb(c.marker, c.marker == 0x68750781 ? 0x1003 : 0x1000);
        ASSERT_EQ(Flip(fb), 0);
        u32* p = fb.Packet();
        EXPECT_EQ(std::vector<u32>(p, p + 5), lock);
        for (u32 i = 5; i < 64; ++i) {
            u32 want = fb.Original(i);
            if (c.untouched_after_lock) {
                // As the game wrote them: the event fields.
                want = i == 5 ? 0x2A : i == 6 ? 0x41 : want;
            } else {
                if (i == 5) {
                    want = c.nop;
                } else if (i == 6) {
                    want = 0x68750776;
                }
                for (auto [at, value] : c.tail) {
                    if (at == i) {
                        want = value;
                    }
                }
            }
            EXPECT_EQ(p[i], want) << "p" << i;
        }
        for (u32 i = 0; i < FlipBuffer::kWork; ++i) {
            EXPECT_EQ(fb.words[i], 0xB0B00000u | i);
        }
    }
    const auto flips = kv8test::VideoOut().Flips();
    ASSERT_EQ(flips.size(), std::size(cases));
    EXPECT_EQ(flips[0].buf_id, 3u);
    EXPECT_EQ(flips[0].mode, 1u);
    EXPECT_EQ(flips[0].arg, 0x1234);
    EXPECT_EQ(flips_submitted.load(), std::size(cases));
}

TEST_F(GnmSubmit, FlipFailuresLeaveThePacketAndSubmitNothing) {
    FlipBuffer fb(0x68750777);
    const std::vector<u32> before = fb.words;
    EXPECT_EQ(Flip(fb, 0, 7), static_cast<s32>(0x8029000B));
    kv8test::VideoOut().flip_result = static_cast<s32>(0x80290012);
    EXPECT_EQ(Flip(fb), static_cast<s32>(0x80D11081));
    kv8test::VideoOut().flip_result = static_cast<s32>(0x80290001);
    EXPECT_EQ(Flip(fb), static_cast<s32>(0x80290001));
    EXPECT_EQ(fb.words, before);
    EXPECT_TRUE(lp->Gfx().empty());
    EXPECT_EQ(flips_submitted.load(), 0u);
}

TEST_F(GnmSubmit, FlipArgumentErrorsBeforeAnyLock) {
    FlipBuffer fb(0x68750777);
    u32* dcbs[] = {fb.words.data()};
    const u32 short_size[] = {63 * 4};
    const u32 sizes[] = {static_cast<u32>(fb.words.size() * 4)};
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
    EXPECT_TRUE(kv8test::VideoOut().Flips().empty());
}

TEST_F(GnmSubmit, SubmitDoneWithBusyGpuHoldsTheNextSubmitUntilIdleInterrupt) {
    u32 dcb[4]{};
    u32* dcbs[] = {dcb};
    const u32 sizes[] = {16};
    lp->idle = false;
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(lp->submit_done.load(), 1);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 0);
    auto submit = std::async(std::launch::async, [&] {
        return sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr);
    });
    EXPECT_EQ(submit.wait_for(100ms), std::future_status::timeout);
    EXPECT_TRUE(lp->Gfx().empty());
    irq.Signal(Platform::InterruptId::GpuIdle);
    ASSERT_EQ(submit.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(submit.get(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    EXPECT_EQ(lp->Gfx().size(), 2u);
}

TEST_F(GnmSubmit, SubmitDoneWithIdleGpuDoesNotBlock) {
    u32 dcb[4]{};
    u32* dcbs[] = {dcb};
    const u32 sizes[] = {16};
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    EXPECT_EQ(sceGnmAreSubmitsAllowed(), 1);
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    ASSERT_EQ(sceGnmSubmitCommandBuffers(1, dcbs, sizes, nullptr, nullptr), 0);
    // Two submit-dones re-arm the default state; it is queued once.
    const auto gfx = lp->Gfx();
    ASSERT_EQ(gfx.size(), 3u);
    EXPECT_EQ(gfx[0].dcb.size, 126u);
}

TEST_F(GnmSubmit, DefaultStateFollowsSdkVersion) {
    u32* dcbs[] = {nullptr};
    const u32 sizes[] = {0};
    for (auto [version, dwords] : {std::pair{0u, 117u},
                                   {0x1FFFFFFu, 117u},
                                   {0x2000000u, 120u},
                                   {0x3FFFFFFu, 120u},
                                   {0x4000000u, 126u}}) {
        Libraries::Kernel::SetCompiledSdkVersion(version);
        Register();
        ASSERT_EQ(sceGnmSubmitCommandBuffers(0, dcbs, sizes, nullptr, nullptr), 0);
        ASSERT_EQ(lp->Gfx().size(), 1u);
        EXPECT_EQ(lp->Gfx()[0].dcb.size, dwords) << std::hex << version;
    }
}

TEST_F(GnmSubmit, FramesAheadThrottle) {
    setenv("VT_MAX_FRAMES_AHEAD", "2", 1);
    Register();
    FlipBuffer fb(0x68750777);
    for (int i = 0; i < 2; ++i) {
        FlipBuffer f(0x68750777);
        ASSERT_EQ(Flip(f), 0);
    }
    EXPECT_TRUE(kv8test::VideoOut().WaitTargets().empty());
    // The third flip waits until one flip reached the GPU.
    auto third = std::async(std::launch::async, [&] {
        return Flip(fb);
    });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    kv8test::VideoOut().FlipReached();
    ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(third.get(), 0);
    EXPECT_EQ(kv8test::VideoOut().WaitTargets(), std::vector<u64>{1});
    unsetenv("VT_MAX_FRAMES_AHEAD");
    Register();
    for (int i = 0; i < 4; ++i) {
        FlipBuffer f(0x68750777);
        ASSERT_EQ(Flip(f), 0);
    }
    EXPECT_EQ(kv8test::VideoOut().WaitTargets().size(), 1u);
}

struct alignas(256) Ring {
    u32 words[1024];
};

TEST_F(GnmSubmit, DingDongSplitsAtTheRingEnd) {
    auto ring = std::make_unique<Ring>();
    u32 rptr = 0xFFFF;
    const u64 base = reinterpret_cast<u64>(ring->words);
    const s32 vqid = sceGnmMapComputeQueue(1, 2, base, 1024, &rptr);
    ASSERT_EQ(vqid, 1);
    EXPECT_EQ(rptr, 0u);
    for (u32 offset : {100u, 1000u, 0u, 0u, 1000u, 10u}) {
        sceGnmDingDong(vqid, offset);
    }
    const u32* b = ring->words;
    const std::vector<Span> want = {{b, 100},  {b + 100, 900}, {b + 1000, 24},
                                    {b, 1000}, {b + 1000, 24}, {b, 10}};
    const auto asc = lp->Asc();
    ASSERT_EQ(asc.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(asc[i].vqid, 1u);
        EXPECT_EQ(asc[i].acb, want[i]) << i;
    }
    // Unmapped or impossible ids and offsets past the ring are refused.
    sceGnmDingDong(0, 5);
    sceGnmDingDong(2, 5);
    sceGnmDingDong(57, 5);
    sceGnmDingDong(0xFFFFFFFF, 5);
    sceGnmDingDong(vqid, 1025);
    EXPECT_EQ(lp->Asc().size(), want.size());
    // A new mapping of the slot starts at the ring's beginning.
    ASSERT_EQ(sceGnmUnmapComputeQueue(vqid), 0);
    ASSERT_EQ(sceGnmMapComputeQueue(1, 2, base, 1024, &rptr), 1);
    sceGnmDingDong(1, 50);
    ASSERT_EQ(lp->Asc().size(), want.size() + 1);
    EXPECT_EQ(lp->Asc().back().acb, (Span{b, 50}));
}

TEST_F(GnmSubmit, DingDongWaitsForTheSubmissionLock) {
    auto ring = std::make_unique<Ring>();
    u32 rptr = 0;
    const s32 vqid = sceGnmMapComputeQueue(0, 0, reinterpret_cast<u64>(ring->words), 1024, &rptr);
    lp->idle = false;
    ASSERT_EQ(sceGnmSubmitDone(), 0);
    auto bell = std::async(std::launch::async, [&] {
        sceGnmDingDong(vqid, 8);
    });
    EXPECT_EQ(bell.wait_for(100ms), std::future_status::timeout);
    irq.Signal(Platform::InterruptId::GpuIdle);
    ASSERT_EQ(bell.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(lp->Asc().size(), 1u);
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
    irq.Signal(Platform::InterruptId::GfxEop);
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
