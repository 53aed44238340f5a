#pragma once

// Test doubles for the graphics driver's neighbours.
//
// FakeVideoOut stands in for the video-out library (its flip, label and flip-count entry
// points are defined in gnm_fakes.cpp) until that library exists; FakeLiverpool stands in for
// the command processor: it records the spans handed to it and answers IsGpuIdle as the test
// scripts it.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include "common/types.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "video_core/amdgpu/asc_queue.h"

namespace kv8test {

struct FlipRequest {
    s32 handle;
    u32 buf_id;
    u32 mode;
    s64 arg;
};

class FakeVideoOut {
public:
    static constexpr s32 kHandle = 1;

    /// Forgets every call and resets the answers.
    void Reset();

    /// The port's display-buffer labels.
    alignas(8) u64 labels[16]{};
    /// When not 0, sceVideoOutSubmitEopFlip answers this.
    std::atomic<s32> flip_result{0};

    std::vector<FlipRequest> Flips();
    /// Targets WaitEopFlipsReached was called with.
    std::vector<u64> WaitTargets();
    /// Counts one end-of-pipe flip that reached the GPU.
    void FlipReached();

    // Entry points.
    s32 SubmitEopFlip(s32 handle, u32 buf_id, u32 mode, s64 arg);
    s32 GetBufferLabelAddress(s32 handle, u64* out);
    void WaitEopFlipsReached(u64 target, u32 timeout_ms);

private:
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<FlipRequest> flips;
    std::vector<u64> wait_targets;
    u64 reached = 0;
};

FakeVideoOut& VideoOut();

class FakeLiverpool final : public Libraries::GnmDriver::CommandProcessor {
public:
    struct Span {
        const u32* data;
        size_t size;
        bool operator==(const Span&) const = default;
    };
    struct GfxSubmit {
        Span dcb;
        Span ccb;
    };
    struct AscSubmit {
        u32 vqid;
        Span acb;
    };

    void SubmitGfx(std::span<const u32> dcb, std::span<const u32> ccb) override;
    void SubmitAsc(u32 vqid, std::span<const u32> acb) override;
    void SubmitDone() override;
    bool IsGpuIdle() const override {
        return idle.load();
    }
    void ReserveCopyBufferSpace() override {
        reserved = true;
    }
    AmdGpu::AscQueueTable& AscQueues() override {
        return asc;
    }

    std::vector<GfxSubmit> Gfx();
    std::vector<AscSubmit> Asc();

    std::atomic<bool> idle{true};
    std::atomic<int> submit_done{0};
    bool reserved = false;

private:
    mutable std::mutex mutex;
    std::vector<GfxSubmit> gfx;
    std::vector<AscSubmit> asc_submits;
    AmdGpu::AscQueueTable asc;
};

} // namespace kv8test
