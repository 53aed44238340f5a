#pragma once

#include <atomic>
#include <chrono>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

/// The GPU side's clock: one timeline semaphore with the tick the next submission will signal
/// and the highest tick the GPU is known to have reached. Tick 0 counts as completed from the
/// start; ticks 1, 2, 3... follow submission order.
class Semaphore {
public:
    explicit Semaphore(const Instance& instance);
    /// Over a bare device (the instance's device in the system; tests use it directly).
    explicit Semaphore(vk::Device device);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Raises `completed_tick` to the GPU's counter value; never lowers it.
    void Refresh();

    /// Returns once `completed_tick` >= tick. A lost device or another failed wait stops the
    /// process instead of waiting forever.
    void Wait(u64 tick);

    /// Waits at most `timeout` for the tick; true when it has completed. Errors stop the process
    /// as in Wait.
    bool WaitFor(u64 tick, std::chrono::nanoseconds timeout);

    /// True when the tick has completed (cached value only, no driver call).
    bool IsFree(u64 tick) const {
        return tick <= completed_tick.load(std::memory_order_acquire);
    }

    vk::Semaphore Handle() const {
        return *handle;
    }
    u64 CompletedTick() const {
        return completed_tick.load(std::memory_order_acquire);
    }
    u64 NextTick() const {
        return next_tick.load(std::memory_order_acquire);
    }

    vk::Device device;
    vk::UniqueSemaphore handle;
    std::atomic<u64> completed_tick{0};
    std::atomic<u64> next_tick{1};
};

} // namespace Vulkan
