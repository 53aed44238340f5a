#pragma once

// Rasterizer hooks for tests and benchmarks that run without GPU-side threads or walker code:
// every range counts as mapped, and each user says what a fault does.

#include "video_core/buffer_cache/memory_hooks.h"

namespace TestSupport {

struct CpuSideHooks : VideoCore::RasterizerHooks {
    bool OnStageA() const override {
        return false;
    }
    bool IsGpuSideThread() const override {
        return false;
    }
    bool WalkerPatchActive() const override {
        return false;
    }
    bool IsSrtWalkerCode(u64) const override {
        return false;
    }
    bool IsMapped(VAddr, u64) override {
        return true;
    }
};

} // namespace TestSupport
