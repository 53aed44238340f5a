// The video-out library: export codes and check orders, event data, gamma, the pacing rules as
// functions of injected time, and flips of both roads through a real command processor to a
// fake presenter (vblank at 1000 Hz): event order, labels, flip status, label waits, the
// 17-flip limit and command-stream order. Also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>

#include "common/elf_info.h"
#include "core/libraries/kernel/equeue.h"
#include "core/libraries/videoout/driver.h"
#include "core/libraries/videoout/frame_stats.h"
#include "core/libraries/videoout/video_out.h"
#include "core/loader/symbols_resolver.h"
#include "core/memory/copy_stats.h"
#include "tests/gpu/quillon/core/libraries/videoout/fake_presenter.h"
#include "tests/gpu/quillon/video_core/amdgpu/kit/pm4_test_kit.h"
#include "video_core/amdgpu/gpu_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_stats.h"

using namespace Libraries::VideoOut;
using Pm4Kit::GuestArena;
using Pm4Kit::Pm4Builder;

namespace {

constexpr s32 kHandle = 1;

class VideoOutTest : public testing::Test {
protected:
    void SetUp() override {
        Core::Emulator::FillElfInfo("KVXX00001", "test", 0x4508101, 0); // no HDR attribute
        SetPresenter(&presenter);
        lp = std::make_unique<AmdGpu::Liverpool>(irq);
        RegisterLib(&symbols, &irq, lp.get());
    }
    void TearDown() override {
        // The command processor goes first: its thread may still be running a flip of the
        // driver's.
        SetCommandProcessor(nullptr);
        lp.reset();
        driver.reset();
        SetPresenter(nullptr);
    }

    s32 OpenWithBuffers(u32 count = 3, u32 format = 0x80002200) {
        const s32 handle = sceVideoOutOpen(255, 0, 0, nullptr);
        BufferAttribute attribute{};
        sceVideoOutSetBufferAttribute(&attribute, format, 1, 0, 64, 32, 64);
        std::vector<const void*> addresses;
        for (u32 i = 0; i < count; ++i) {
            addresses.push_back(arena.Alloc(64 * 32 * 4));
        }
        buffers = addresses;
        EXPECT_EQ(sceVideoOutRegisterBuffers(handle, 0, addresses.data(), count, &attribute), 0);
        return handle;
    }

    u64* Labels() {
        u64 address = 0;
        EXPECT_EQ(sceVideoOutGetBufferLabelAddress(kHandle, &address), 16);
        return reinterpret_cast<u64*>(address);
    }

    FlipStatus Status() {
        FlipStatus status{};
        EXPECT_EQ(sceVideoOutGetFlipStatus(kHandle, &status), 0);
        return status;
    }

    template <typename Pred>
    static bool WaitFor(Pred pred, int ms = 5000) {
        for (int i = 0; i < ms; ++i) {
            if (pred()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{1});
        }
        return pred();
    }

    /// The submit-and-flip shape: arm the flip interrupt, write 1 to the label, flip.
    void SubmitAndFlip(u32 index, s64 arg, Pm4Builder prefix = {}) {
        ASSERT_EQ(sceVideoOutSubmitEopFlip(kHandle, index, 1, arg, nullptr), 0);
        prefix.WriteData(reinterpret_cast<VAddr>(Labels() + index), {1, 0}).FlipNop();
        lp->SubmitGfx(prefix.Place(arena), {});
    }

    Platform::IrqController irq;
    GuestArena arena;
    Core::Loader::SymbolsResolver symbols;
    FakePresenter presenter;
    std::unique_ptr<AmdGpu::Liverpool> lp;
    std::vector<const void*> buffers;
};

TEST_F(VideoOutTest, ExportsAreBoundInOrder) {
    ASSERT_EQ(symbols.Count(), 30u);
    EXPECT_EQ(symbols.Symbols()[0].nid, "SbU3dwp80lQ");
    EXPECT_EQ(symbols.Symbols()[29].nid, "IOdgHlCGU-k");
    EXPECT_EQ(symbols.Symbols()[7].address, symbols.Symbols()[8].address)
        << "the resolution status is bound under two NIDs";
    EXPECT_EQ(symbols.FindByNid("Up36PTk687E")->address, reinterpret_cast<u64>(&sceVideoOutOpen));
}

TEST_F(VideoOutTest, OpenCloseAndHandleChecks) {
    EXPECT_EQ(sceVideoOutOpen(255, 0, 1, nullptr), static_cast<s32>(0x80290001));
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), static_cast<s32>(0x80290009));
    FlipStatus status{};
    EXPECT_EQ(sceVideoOutGetFlipStatus(2, &status), static_cast<s32>(0x8029000B));
    EXPECT_EQ(sceVideoOutGetFlipStatus(1, nullptr), static_cast<s32>(0x80290002));
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 16, 1, 0), static_cast<s32>(0x8029000A));
    EXPECT_EQ(sceVideoOutSubmitFlip(1, 3, 1, 0), static_cast<s32>(0x8029000A)) << "unregistered";
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -2, 1, 0), static_cast<s32>(0x8029000A));
    EXPECT_EQ(sceVideoOutSubmitFlip(1, -1, 2, 0), 0) << "a blank flip, mode 2 only warns";
    u64 labels = 0;
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, nullptr), static_cast<s32>(0x80290002));
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(7, &labels), static_cast<s32>(0x8029000B));
    EXPECT_EQ(sceVideoOutGetBufferLabelAddress(1, &labels), 16);
    SceVideoOutResolutionStatus resolution{};
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, &resolution), 0);
    EXPECT_EQ(resolution.fullWidth, 1920u);
    EXPECT_EQ(resolution.refreshRate, 3u);
    EXPECT_EQ(resolution.screenSizeInInch, 50.0f);
    sceVideoOutClose(1);
    EXPECT_EQ(sceVideoOutGetResolutionStatus(1, &resolution), static_cast<s32>(0x8029000B));
    EXPECT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1) << "a closed port opens again";
    EXPECT_EQ(Status().flipArg, -1);
}

TEST_F(VideoOutTest, RegisterBuffersChecksInOrder) {
    ASSERT_EQ(sceVideoOutOpen(255, 0, 0, nullptr), 1);
    std::vector<const void*> addresses(20, arena.Alloc(4096));
    BufferAttribute a{};
    sceVideoOutSetBufferAttribute(&a, 0x80000000, 1, 0, 64, 32, 64);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, nullptr, 1, &a), static_cast<s32>(0x80290002));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 1, nullptr),
              static_cast<s32>(0x80290002));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 10, addresses.data(), 7, &a),
              static_cast<s32>(0x80290001));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, -1, addresses.data(), 1, &a),
              static_cast<s32>(0x80290001));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), -3, &a),
              static_cast<s32>(0x80290001));
    BufferAttribute bad = a;
    bad.reserved1 = 1;
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 1, &bad),
              static_cast<s32>(0x80290001));
    bad = a;
    bad.aspectRatio = 1;
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 1, &bad),
              static_cast<s32>(0x80290008));
    bad = a;
    bad.pitchInPixel = 63;
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 1, &bad),
              static_cast<s32>(0x80290004));
    bad = a;
    bad.tilingMode = 2;
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 1, &bad),
              static_cast<s32>(0x80290007));
    // Pitch equal to the width is fine.
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 2, &a), 0);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 1, addresses.data(), 1, &a),
              static_cast<s32>(0x80290010));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 16, addresses.data(), 0, &a), 1)
        << "no buffers still takes a group";
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 2, addresses.data(), 1, &a), 2);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 3, addresses.data(), 1, &a), 3);
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 4, addresses.data(), 20, &a),
              static_cast<s32>(0x8029000F))
        << "no free group is reported before the range";
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 4), static_cast<s32>(0x80290001));
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 0), 0);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(1, 0), static_cast<s32>(0x80290001));
    EXPECT_EQ(sceVideoOutRegisterBuffers(1, 0, addresses.data(), 2, &a), 0)
        << "the slots of an unregistered group are free again";
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 5, &a), static_cast<s32>(0x80290001));
    bad = a;
    bad.tilingMode = 9;
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &bad), static_cast<s32>(0x80290007));
    EXPECT_EQ(sceVideoOutSubmitChangeBufferAttribute(1, 0, &a), 0);
    EXPECT_EQ(presenter.Calls("register").size(), 6u);
}

TEST_F(VideoOutTest, GammaEventsAndModes) {
    SceVideoOutColorSettings settings{};
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 0.1f), 0);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 2.0f), 0);
    EXPECT_EQ(settings.gamma, 2.0f);
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, 0.09f), static_cast<s32>(0x80290001));
    EXPECT_EQ(sceVideoOutColorSettingsSetGamma(&settings, std::nanf("")),
              static_cast<s32>(0x80290001));
    EXPECT_EQ(settings.gamma, 2.0f);
    EXPECT_EQ(sceVideoOutAdjustColor(1, &settings), 0);
    EXPECT_EQ(presenter.gamma.load(), 2.0f);

    Libraries::Kernel::OrbisKernelEvent ev{};
    ev.filter = -13;
    ev.ident = 7;
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 1);
    ev.ident = 0x58;
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 12);
    ev.ident = 9;
    EXPECT_EQ(sceVideoOutGetEventId(&ev), static_cast<s32>(0x8029000D));
    ev.filter = -14;
    EXPECT_EQ(sceVideoOutGetEventId(&ev), static_cast<s32>(0x8029000D));
    EXPECT_EQ(sceVideoOutGetEventCount(&ev), static_cast<s32>(0x8029000D));
    EXPECT_EQ(sceVideoOutGetEventId(nullptr), static_cast<s32>(0x80290002));

    Mode mode{};
    sceVideoOutModeSetAny_(&mode, sizeof(Mode));
    EXPECT_EQ(mode.size, sizeof(Mode));
    EXPECT_EQ(mode.colorimetry, 0xFF);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), 0);
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 1, &mode, nullptr, 0, 0),
              static_cast<s32>(0x80290001));
    mode.colorimetry = 12; // HDR: the game's attributes lack the HDR bit here
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0), 0);
    EXPECT_FALSE(driver->GetPort(1)->hdr_output.load());
    mode.colorimetry = 3;
    EXPECT_EQ(sceVideoOutConfigureOutputMode_(1, 0, &mode, nullptr, 0, 0),
              static_cast<s32>(0x80290001));
    SceVideoOutDeviceCapabilityInfo caps{};
    EXPECT_EQ(sceVideoOutGetDeviceCapabilityInfo(1, &caps), 0);
    EXPECT_EQ(caps.capability, 0u);
    EXPECT_EQ(sceVideoOutSetFlipRate(1, -1), 0);
}

// Null guest pointers: every export that writes through one answers 0x80290002 and
// writes nothing; the two without a result only skip the write.
TEST_F(VideoOutTest, NullRecordsAreRefused) {
    const s32 handle = OpenWithBuffers(2);
    Libraries::Kernel::OrbisKernelEvent ev{};
    ev.filter = -13;
    ev.ident = 6;
    const struct {
        const char* name;
        s32 result;
    } cases[] = {
        {"sceVideoOutGetFlipStatus", sceVideoOutGetFlipStatus(handle, nullptr)},
        {"sceVideoOutGetVblankStatus", sceVideoOutGetVblankStatus(handle, nullptr)},
        {"sceVideoOutGetResolutionStatus", sceVideoOutGetResolutionStatus(handle, nullptr)},
        {"sceVideoOutGetBufferLabelAddress", sceVideoOutGetBufferLabelAddress(handle, nullptr)},
        {"sceVideoOutGetEventData", sceVideoOutGetEventData(&ev, nullptr)},
        {"sceVideoOutGetEventData event", sceVideoOutGetEventData(nullptr, nullptr)},
        {"sceVideoOutGetDeviceCapabilityInfo", sceVideoOutGetDeviceCapabilityInfo(0, nullptr)},
        {"sceVideoOutColorSettingsSetGamma", sceVideoOutColorSettingsSetGamma(nullptr, 1.0f)},
        {"sceVideoOutAdjustColor", sceVideoOutAdjustColor(handle, nullptr)},
        {"sceVideoOutSubmitChangeBufferAttribute",
         sceVideoOutSubmitChangeBufferAttribute(handle, 0, nullptr)},
        {"sceVideoOutRegisterBuffers",
         sceVideoOutRegisterBuffers(handle, 4, buffers.data(), 1, nullptr)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, static_cast<s32>(0x80290002)) << c.name;
    }
    sceVideoOutSetBufferAttribute(nullptr, 0x80002200, 1, 0, 64, 32, 64);
    sceVideoOutModeSetAny_(nullptr, sizeof(Mode));
    Mode mode{};
    sceVideoOutModeSetAny_(&mode, 2); // too small for its own size field: left alone
    EXPECT_EQ(mode.size, 0u);
}

TEST_F(VideoOutTest, FlipEventsCarryTheArgumentAndTheVblankCount) {
    Libraries::Kernel::SceKernelEqueue eq = 0;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&eq, "vo"), 0);
    const s32 handle = OpenWithBuffers(2);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, handle, reinterpret_cast<void*>(0x1234)), 0);
    EXPECT_EQ(sceVideoOutAddFlipEvent(eq + 100, handle, nullptr), static_cast<s32>(0x8029000C));
    EXPECT_EQ(sceVideoOutDeleteVblankEvent(eq, handle), 0) << "never added: nothing removed";
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, -1), 0);
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    Libraries::Kernel::OrbisKernelEvent ev{};
    const u32 timeout = 2'000'000;
    bool cancelled = false;
    ASSERT_EQ(queue->WaitForEvents(&ev, 1, &timeout, &cancelled), 1);
    EXPECT_EQ(ev.ident, 6u);
    EXPECT_EQ(ev.udata, 0x1234u);
    s64 data = 0;
    EXPECT_EQ(sceVideoOutGetEventData(&ev, &data), 0);
    EXPECT_EQ(data, (s64{1} << 48) - 1) << "flip argument -1: 48 one bits";
    EXPECT_EQ(sceVideoOutGetEventId(&ev), 0);
    EXPECT_EQ(sceVideoOutDeleteFlipEvent(eq, handle), 0);

    ASSERT_EQ(sceVideoOutAddVblankEvent(eq, handle, nullptr), 0);
    ev = {};
    ASSERT_EQ(queue->WaitForEvents(&ev, 1, &timeout, &cancelled), 1);
    EXPECT_EQ(ev.ident, 7u);
    EXPECT_EQ(sceVideoOutWaitVblank(handle), 0);
    sceVideoOutClose(handle);
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
}

TEST_F(VideoOutTest, SubmitAndFlipThroughTheCommandProcessor) {
    const s32 handle = OpenWithBuffers(3);
    u64* labels = Labels();
    const u64 guest_flips = VtStats::guest_flips.load();
    for (u32 frame = 0; frame < 6; ++frame) {
        SubmitAndFlip(frame % 3, 100 + frame);
        ASSERT_TRUE(WaitFor([&] { return Status().count == frame + 1; })) << frame;
    }
    // Every flip counts as the process's frame (with its flip status, under the same lock).
    EXPECT_EQ(VtStats::guest_flips.load() - guest_flips, 6u);
    const FlipStatus status = Status();
    EXPECT_EQ(status.flipArg, 105);
    EXPECT_EQ(status.currentBuffer, 2);
    EXPECT_EQ(status.flipPendingNum, 0);
    EXPECT_EQ(status.gcQueueNum, 0);
    // The interrupt road counts a flip as reached once its request is queued, which the present
    // thread may already have taken and counted.
    EXPECT_TRUE(WaitFor([] { return EopFlipsReached() >= 6; }));
    // The buffer on screen keeps its label; the others were freed by later flips, before
    // those flips were counted.
    EXPECT_EQ(__atomic_load_n(&labels[0], __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(__atomic_load_n(&labels[1], __ATOMIC_ACQUIRE), 0u);
    EXPECT_EQ(__atomic_load_n(&labels[2], __ATOMIC_ACQUIRE), 1u);
    ASSERT_TRUE(WaitFor([&] { return presenter.presents.load() >= 6; }));
    const auto prepared = presenter.Calls("prepare");
    ASSERT_EQ(prepared.size(), 6u);
    EXPECT_EQ(prepared[0], "prepare " + std::to_string(reinterpret_cast<u64>(buffers[0])));
    EXPECT_EQ(prepared[4], "prepare " + std::to_string(reinterpret_cast<u64>(buffers[1])));

    // A command buffer that waits for buffer 2's label goes on only after the next flip takes
    // buffer 2 off the screen.
    auto* fence = arena.Alloc<u32>();
    Pm4Builder wait;
    wait.WaitRegMem(true, reinterpret_cast<VAddr>(&labels[2]), 3, 0)
        .WriteData(GuestArena::Address(fence), {7});
    lp->SubmitGfx(wait.Place(arena), {});
    std::this_thread::sleep_for(std::chrono::milliseconds{30});
    EXPECT_FALSE(lp->IsGpuIdle()) << "the command buffer waits for the label";
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 9), 0);
    // Guest memory is read only once the GPU is done with it.
    EXPECT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); }));
    EXPECT_EQ(*fence, 7u);
}

TEST_F(VideoOutTest, AFlipFreesTheBufferItTookOffTheScreenBeforeItIsCounted) {
    // A game waits for the flip (its event or status), then renders into the other buffer
    // again: its GPU writes 1 to that buffer's label and the flip interrupt requires that 1. The
    // label must therefore be cleared before the game can learn of the flip, or a late clear
    // wipes the new 1 and the next flip interrupt stops the host ("Out of order flip IRQ").
    Libraries::Kernel::SceKernelEqueue eq = 0;
    ASSERT_EQ(Libraries::Kernel::sceKernelCreateEqueue(&eq, "vo"), 0);
    const s32 handle = OpenWithBuffers(2);
    ASSERT_EQ(sceVideoOutAddFlipEvent(eq, handle, nullptr), 0);
    const auto queue = Libraries::Kernel::GetEqueue(eq);
    u64* labels = Labels();
    VideoOutPort* port = driver->GetPort(kHandle);
    ASSERT_NE(port, nullptr);
    const auto wait_flip_event = [&] {
        Libraries::Kernel::OrbisKernelEvent ev{};
        const u32 timeout = 5'000'000;
        bool cancelled = false;
        return queue->WaitForEvents(&ev, 1, &timeout, &cancelled) == 1 && ev.ident == 6u;
    };

    // The game's pattern through the flip interrupt: each frame waits for the previous flip's
    // event, then flips the other buffer; the label of the buffer taken off the screen is 0 as
    // soon as the event is there.
    for (u32 frame = 0; frame < 4; ++frame) {
        SubmitAndFlip(frame % 2, frame);
        ASSERT_TRUE(wait_flip_event()) << frame;
        EXPECT_EQ(__atomic_load_n(&labels[frame % 2], __ATOMIC_ACQUIRE), 1u) << frame;
        if (frame > 0) {
            EXPECT_EQ(__atomic_load_n(&labels[(frame + 1) % 2], __ATOMIC_ACQUIRE), 0u) << frame;
        }
    }

    // The order, held still: the flip of buffer 0 cannot count itself while the status lock is
    // held here, yet buffer 1, which it takes off the screen, is free already.
    __atomic_store_n(&labels[0], u64{1}, __ATOMIC_RELEASE); // as the GPU writes it
    ASSERT_EQ(__atomic_load_n(&labels[1], __ATOMIC_ACQUIRE), 1u);
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    lp->SendCommand<false>([&] {
        std::unique_lock lock{gate_mutex};
        gate_cv.wait(lock, [&] { return open; });
    });
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 4), 0);
    {
        std::unique_lock status_lock{port->status_mutex};
        {
            std::scoped_lock lock{gate_mutex};
            open = true;
        }
        gate_cv.notify_all();
        EXPECT_TRUE(WaitFor([&] { return __atomic_load_n(&labels[1], __ATOMIC_ACQUIRE) == 0; }))
            << "the flip was counted before the buffer it took off the screen was freed";
        EXPECT_EQ(port->flip_status.count, 4u);
    }
    ASSERT_TRUE(wait_flip_event());
    EXPECT_EQ(Status().count, 5u);
    EXPECT_EQ(Status().currentBuffer, 0);
    EXPECT_EQ(__atomic_load_n(&labels[0], __ATOMIC_ACQUIRE), 1u);
    sceVideoOutClose(handle);
    Libraries::Kernel::sceKernelDeleteEqueue(eq);
}

TEST_F(VideoOutTest, EndOfPipeFlipRefusesIndicesOutsideTheRegisteredSlots) {
    OpenWithBuffers(3);
    u64* labels = Labels();
    VideoOutPort* port = driver->GetPort(kHandle);
    ASSERT_NE(port, nullptr);
    const auto slots_before = port->buffer_slots;
    std::array<u64, kMaxDisplayBuffers> labels_before{};
    std::copy(labels, labels + kMaxDisplayBuffers, labels_before.begin());
    // Slot 5 is free: it would pass a range check alone but has nothing to show.
    for (const u32 index : {16u, 17u, 0xFFFFFFFFu, static_cast<u32>(-7), 0x80000000u, 5u}) {
        EXPECT_EQ(sceVideoOutSubmitEopFlip(kHandle, index, 1, 1, nullptr),
                  static_cast<s32>(0x8029000A))
            << index;
    }
    EXPECT_EQ(std::memcmp(labels, labels_before.data(), sizeof(labels_before)), 0);
    for (u32 i = 0; i < kMaxDisplayBuffers; ++i) {
        EXPECT_EQ(port->buffer_slots[i].group_index, slots_before[i].group_index) << i;
        EXPECT_EQ(port->buffer_slots[i].address_left, slots_before[i].address_left) << i;
    }
    EXPECT_EQ(Status().flipPendingNum, 0);
    // No handler was armed by the refused calls: the next flip interrupt serves a good flip.
    SubmitAndFlip(1, 42);
    ASSERT_TRUE(WaitFor([&] { return Status().count == 1; }));
    EXPECT_EQ(Status().currentBuffer, 1);
    EXPECT_EQ(Status().flipArg, 42);
}

TEST_F(VideoOutTest, SeventeenPendingFlipsThenOnlyBlankOnes) {
    const s32 handle = OpenWithBuffers(2);
    // Hold the GPU command thread so that export flips stay pending.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    lp->SendCommand<false>([&] {
        std::unique_lock lock{gate_mutex};
        gate_cv.wait(lock, [&] { return open; });
    });
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(handle, i % 2, 1, i), 0) << i;
    }
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 0, 1, 17), static_cast<s32>(0x80290012));
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 17);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, -1, 1, 18), 0) << "a blank flip is never refused";
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 18);
    {
        std::scoped_lock lock{gate_mutex};
        open = true;
    }
    gate_cv.notify_all();
    EXPECT_TRUE(WaitFor([&] { return Status().count == 18; }));
    EXPECT_EQ(Status().currentBuffer, -1);
    EXPECT_EQ(sceVideoOutIsFlipPending(handle), 0);
}

TEST_F(VideoOutTest, ExportFlipKeepsTheBufferItAcceptedAndFollowsFinishedWork) {
    const s32 handle = OpenWithBuffers(2);
    auto* fence = arena.Alloc<u32>();
    std::atomic<u32> fence_at_prepare{0xFFFFFFFF};
    presenter.on_prepare = [&] { fence_at_prepare = __atomic_load_n(fence, __ATOMIC_ACQUIRE); };
    // Hold the GPU command thread behind a command buffer that runs to its end, then queue an
    // export flip and unregister the flipped buffer before the flip runs.
    std::mutex gate_mutex;
    std::condition_variable gate_cv;
    bool open = false;
    Pm4Builder b;
    for (u32 i = 1; i <= 64; ++i) {
        b.WriteData(GuestArena::Address(fence), {i});
    }
    lp->SubmitGfx(b.Place(arena), {});
    ASSERT_TRUE(WaitFor([&] { return lp->IsGpuIdle(); }));
    ASSERT_EQ(*fence, 64u);
    lp->SendCommand<false>([&] {
        std::unique_lock lock{gate_mutex};
        gate_cv.wait(lock, [&] { return open; });
    });
    ASSERT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 3), 0);
    EXPECT_EQ(sceVideoOutUnregisterBuffers(handle, 0), 0);
    EXPECT_EQ(sceVideoOutSubmitFlip(handle, 1, 1, 4), static_cast<s32>(0x8029000A));
    {
        std::scoped_lock lock{gate_mutex};
        open = true;
    }
    gate_cv.notify_all();
    ASSERT_TRUE(WaitFor([&] { return Status().count == 1; }));
    EXPECT_EQ(fence_at_prepare.load(), 64u);
    EXPECT_EQ(presenter.Calls("prepare").back(),
              "prepare " + std::to_string(reinterpret_cast<u64>(buffers[1])));
    presenter.on_prepare = nullptr;
}

TEST_F(VideoOutTest, FlipsWithoutAFrameStillLeaveThePendingCount) {
    const s32 handle = OpenWithBuffers(2);
    SetPresenter(nullptr); // no frames: every request is dropped
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sceVideoOutSubmitFlip(handle, i % 2, 1, i), 0);
    }
    EXPECT_TRUE(WaitFor([&] { return sceVideoOutIsFlipPending(handle) == 0; }));
    EXPECT_EQ(Status().count, 0u) << "a dropped request is not a flip";
    SetPresenter(&presenter);
}

// ---- Pacing as a function of time ----

TEST(VblankPacingRules, FlipRateLimitStallMovieAndHighRates) {
    constexpr s64 ms = 1'000'000;
    {
        VblankPacing p{60, 0, true};
        p.UpdateLimit(0, 0, 0, false);
        EXPECT_TRUE(p.FlipDue(0, 0, 1));
        EXPECT_FALSE(p.FlipDue(0, 1, 1)) << "flip rate 1: even vblanks only";
        EXPECT_TRUE(p.FlipDue(0, 2, 1));
        EXPECT_TRUE(p.FlipDue(0, 7, -1)) << "a negative rate acts as 0";
        EXPECT_EQ(VblankPacing::Divisor(-1), 1u);
        EXPECT_EQ(VblankPacing::Divisor(0x7FFFFFFF), 0x80000000u);
        EXPECT_FALSE(p.FastFlips(1, 0)) << "no fast flips below 61 Hz";
    }
    {
        // A limit of 30 at 60 Hz: flips at about every second vblank.
        VblankPacing p{60, 0, true};
        EXPECT_EQ(p.UpdateLimit(30, 0, 0, false), nullptr);
        EXPECT_EQ(p.frame_ns, 33'333'333);
        int flips = 0;
        for (int v = 0; v < 60; ++v) {
            const s64 t = v * p.period;
            if (p.FlipDue(t, v, 0)) {
                p.FlipTaken(t);
                ++flips;
            }
        }
        EXPECT_EQ(flips, 30);
        // After a stall of 200 ms the next flip sets the schedule one frame behind the clock,
        // so flips may follow at consecutive vblanks until it is ahead again.
        const s64 late = 60 * p.period + 200 * ms;
        ASSERT_TRUE(p.FlipDue(late, 0, 0));
        p.FlipTaken(late);
        EXPECT_EQ(p.next_flip_time, late - p.frame_ns + 0 * ms);
        EXPECT_TRUE(p.FlipDue(late + p.period, 1, 0));
    }
    {
        // Movies hold a high vblank rate to 60 flips a second, with one line per change.
        VblankPacing p{240, 0, true};
        EXPECT_TRUE(p.FastFlips(0, 0));
        EXPECT_FALSE(p.FastFlips(0, 1));
        const s64 now = 10'000 * ms;
        EXPECT_STREQ(p.UpdateLimit(0, now - 100 * ms, now, false), "video playing, held to 60 FPS");
        EXPECT_EQ(p.frame_ns, 16'666'666);
        EXPECT_EQ(p.UpdateLimit(0, now - 100 * ms, now, false), nullptr);
        EXPECT_STREQ(p.UpdateLimit(0, now - 250 * ms, now, false),
                     "video finished, frame limit restored");
        EXPECT_EQ(p.frame_ns, 0);
        EXPECT_EQ(p.UpdateLimit(30, now, now, false), nullptr) << "a limit below 61 wins";
        EXPECT_EQ(p.frame_ns, 33'333'333);
    }
    {
        VblankPacing p{60, 0, true};
        EXPECT_EQ(p.UpdateLimit(0, 5 * ms, 6 * ms, false), nullptr) << "no hold below 61 Hz";
        EXPECT_FALSE(p.movie_hold);
    }
}

/// The lines a statistics step wrote.
class StatsOutput {
public:
    StatsOutput() : file{open_memstream(&data, &size)} {}
    ~StatsOutput() {
        std::fclose(file);
        std::free(data);
    }
    std::FILE* File() {
        return file;
    }
    /// What was written since the last call.
    std::string Take() {
        std::fflush(file);
        std::string text{data, size};
        std::string out = text.substr(taken);
        taken = text.size();
        return out;
    }

private:
    char* data = nullptr;
    std::size_t size = 0;
    std::size_t taken = 0;
    std::FILE* file;
};

// The statistics of the flips, driven with given times and counters: a long flip is explained
// from what happened since the previous flip, the window report comes once five seconds have
// passed, rates are growth over the window, and the counters the report resets start again.
TEST(FrameStatsReport, StallLinesWindowReportAndPacing) {
    std::atomic<u64> draws{0}, images{0}, direct{0}, waits{0}, reduced{0}, scene{0};
    std::atomic<u32> compiles{0};
    std::atomic<u64> compile_ns{0};
    RendererCounters counters{};
    counters.draws = &draws;
    counters.images_registered = &images;
    counters.direct_recordings = &direct;
    counters.host_copy_waits = &waits;
    counters.reduced_draws = &reduced;
    counters.scene_draws = &scene;
    counters.compiles = &compiles;
    counters.compile_ns = &compile_ns;
    SetRendererCounters(counters);
    // This thread stands in for the GPU command thread.
    clockid_t clock{};
    ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &clock), 0);
    VtStats::gpu_thread_clock = static_cast<s64>(clock);

    constexpr s64 ms = 1'000'000;
    FrameStats stats;
    StatsOutput out;
    s64 t = 1'000 * ms;
    stats.Step(t, 60, out.File());
    EXPECT_EQ(out.Take(), "") << "the first flip only starts the clocks";
    // 16 ms flips with 3 draws each: nothing to report yet.
    for (int i = 0; i < 3; ++i) {
        draws += 3;
        t += 16 * ms;
        stats.Step(t, 60, out.File());
    }
    EXPECT_EQ(out.Take(), "");
    // A 50 ms flip with two read faults and a registered image since the previous one.
    const u64 read_faults = VtStats::read_faults.load();
    VtStats::read_faults += 2;
    images += 1;
    draws += 5;
    t += 50 * ms;
    stats.Step(t, 60, out.File());
    const std::string stall = out.Take();
    EXPECT_EQ(stall.find("       fault handlers: 2 read faults "), 0u) << stall;
    EXPECT_NE(stall.find("\nStall: 50.0 ms frame; GPU thread on CPU "), std::string::npos) << stall;
    EXPECT_NE(stall.find(" ms; 1 images registered, 0.0 MB image uploads, "), std::string::npos)
        << stall;
    EXPECT_NE(stall.find("\n       5 draws, 0 dispatches, "), std::string::npos) << stall;
    EXPECT_NE(stall.find("\n       ms in: resident "), std::string::npos) << stall;
    EXPECT_NE(stall.find("\n       GPU thread page faults "), std::string::npos) << stall;
    EXPECT_EQ(stall.find("guest copies"), std::string::npos) << "no large copies: no copy line";

    // More flips until five seconds have passed since the first: 20 ms apart, 4 draws each.
    compiles = 7;
    compile_ns = 2'500'000;
    direct = 3;
    waits = 10;
    reduced = 20;
    scene = 40;
    const s64 start = 1'000 * ms;
    u32 frames = 4;
    while (t - start < 5'000 * ms) {
        draws += 4;
        t += 20 * ms;
        stats.Step(t, 60, out.File());
        ++frames;
    }
    const std::string report = out.Take();
    const double ws = static_cast<double>(t - start) / 1e9;
    char expected[512];
    std::snprintf(expected, sizeof(expected),
                  "Read faults (readbacks): %.0f/s; command thread 0/s, 0 ms/s; others 0 ms/s\n",
                  2 / ws);
    EXPECT_EQ(report.find(expected), 0u) << report;
    EXPECT_EQ(read_faults + 2, VtStats::read_faults.load());
    const u64 total_draws = 9 + 5 + 4 * (frames - 4);
    std::snprintf(expected, sizeof(expected),
                  "Frame stats: %.1f FPS, worst frame 50.0 ms (vblank 60 Hz); 7 shader/pipeline "
                  "compiles, 2.5 ms; 3 recorder syncs; ",
                  (frames + 1) / ws);
    EXPECT_NE(report.find(expected), std::string::npos) << report;
    std::snprintf(expected, sizeof(expected), " us/draw, %.0f draws/frame, idle ",
                  static_cast<double>(total_draws) / (frames + 1));
    EXPECT_NE(report.find(expected), std::string::npos) << report;
    std::snprintf(
        expected, sizeof(expected),
        "(%.0f/frame), copy threads 0.0%%, GPU ticks 0.0%%; reduced-size draws %.0f/frame "
        "of %.0f in the scene\n",
        10.0 / (frames + 1), 20.0 / (frames + 1), 40.0 / (frames + 1));
    EXPECT_NE(report.find(expected), std::string::npos) << report;
    // Intervals 0, 16, 16, 16, 50 and 20 for the rest: median 20, p99 50 (one over 30).
    std::vector<double> intervals = {0, 16, 16, 16, 50};
    for (u32 i = 5; i <= frames; ++i) {
        intervals.push_back(20);
    }
    double sum = 0, squares = 0;
    for (const double x : intervals) {
        sum += x;
        squares += x * x;
    }
    const double n = static_cast<double>(intervals.size());
    std::snprintf(expected, sizeof(expected),
                  "Frame pacing: median 20.00 ms, stddev %.2f ms, p99 20.00 ms, 1 frames over "
                  "1.5x median\n",
                  std::sqrt(squares / n - (sum / n) * (sum / n)));
    EXPECT_NE(report.find(expected), std::string::npos) << report;
    for (const char* line :
         {"\nReadbacks by last GPU write: ", "\nPage tracking: ", "\nSubmission lag ",
          "\nDmaData sources: ", "\nReadback queue copies: ", "\nVertex ranges: "}) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n" << report;
    }
    // Counters the report takes start again from 0; the others keep counting.
    EXPECT_EQ(compiles.load(), 0u);
    EXPECT_EQ(direct.load(), 0u);
    EXPECT_EQ(waits.load(), 0u);
    EXPECT_EQ(scene.load(), 0u);
    EXPECT_EQ(draws.load(), total_draws);

    // The next window: two flips are too few for a pacing line. The first is long and had a
    // large guest copy: its stall lines end with the copy's.
    Core::CopyStats& copies = Core::GetCopyStats();
    copies.copy_bytes += 4'000'000;
    copies.t_copy_ns += 2'000'000;
    copies.t_copy_cpu_ns += 1'500'000;
    copies.copy_sys_us += 500;
    copies.copy_minflt += 7;
    t += 2'600 * ms;
    stats.Step(t, 60, out.File());
    const std::string copy_stall = out.Take();
    EXPECT_NE(
        copy_stall.find("\n       guest copies 4.0 MB in 2.0 thread-ms, 1.5 ms on CPU (kernel "
                        "0.5 ms, 7 page faults in large copies) (2.00 GB/s per thread)\n"),
        std::string::npos)
        << copy_stall;
    t += 2'600 * ms;
    stats.Step(t, 60, out.File());
    const std::string second = copy_stall + out.Take();
    EXPECT_NE(second.find("Frame stats: 0.4 FPS, worst frame 2600.0 ms"), std::string::npos)
        << second;
    EXPECT_EQ(second.find("Frame pacing"), std::string::npos) << second;
    VtStats::gpu_thread_clock = -1;
    SetRendererCounters({});
}

} // namespace
