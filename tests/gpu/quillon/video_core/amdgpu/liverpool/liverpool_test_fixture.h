#pragma once

// A command processor with its own interrupt controller, guest arena and (optionally) a fake
// rasterizer, and a way to run command buffers to the end of their batch.

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "tests/gpu/quillon/video_core/amdgpu/kit/pm4_test_kit.h"
#include "video_core/amdgpu/liverpool.h"

class LiverpoolTest : public testing::Test {
protected:
    /// Makes the command processor; with a rasterizer (whose draw pipe is on or off).
    void Start(bool with_rasterizer = true, bool draw_pipe = true) {
        lp.reset();
        raster.reset();
        lp = std::make_unique<AmdGpu::Liverpool>(irq);
        irqs.SetIdleProbe([p = lp.get()] { return p->IsGpuIdle(); });
        if (with_rasterizer) {
            raster = std::make_unique<Pm4Kit::FakeRasterizer>(draw_pipe);
            raster->liverpool = lp.get();
            lp->SetRasterizer(raster.get());
        }
    }

    /// Reads a guest word the GPU thread may be writing.
    template <typename T>
    static T Peek(const T* word) {
        return __atomic_load_n(word, __ATOMIC_ACQUIRE);
    }

    void TearDown() override {
        lp.reset();
        raster.reset();
    }

    /// Submits and waits until the GPU thread has gone idle with nothing pending.
    void Run(std::span<const u32> dcb, std::span<const u32> ccb = {}) {
        const u32 quiet = irqs.QuietCount();
        lp->SubmitGfx(dcb, ccb);
        ASSERT_TRUE(irqs.WaitQuiet(quiet)) << "the GPU did not go idle";
    }
    void Run(const Pm4Kit::Pm4Builder& b) {
        Run(b.Place(arena));
    }
    /// Waits for the end of whatever was submitted: a quiet GPU-idle interrupt after
    /// `quiet_before` of them, and every submitted task done (the GPU can go idle between two
    /// submissions).
    void WaitIdle(u32 quiet_before) {
        ASSERT_TRUE(irqs.WaitQuiet(quiet_before)) << "the GPU did not go idle";
        for (int i = 0; i < 5000 && !lp->IsGpuIdle(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(lp->IsGpuIdle());
    }

    /// The calls of the fake rasterizer, as text, leaving out the bookkeeping ones.
    std::vector<std::string> WorkCalls() const {
        std::vector<std::string> out;
        for (const auto& c : raster->Calls()) {
            if (c.what == "Flush" || c.what == "OnSubmit" || c.what == "NotePendingGpuWrite" ||
                c.what == "RunInOrder" || c.what == "Drain") {
                continue;
            }
            out.push_back(Pm4Kit::ToString(c));
        }
        return out;
    }

    Platform::IrqController irq;
    Pm4Kit::IrqRecorder irqs{irq};
    Pm4Kit::GuestArena arena;
    std::unique_ptr<Pm4Kit::FakeRasterizer> raster;
    std::unique_ptr<AmdGpu::Liverpool> lp;
};
