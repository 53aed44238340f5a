#pragma once

// Test double for the graphics driver's video-out neighbour: FakeVideoOut stands in for the
// video-out library (its flip, label and flip-count entry points are defined in gnm_fakes.cpp)
// until that library exists.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <vector>

#include "common/types.h"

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

} // namespace kv8test
