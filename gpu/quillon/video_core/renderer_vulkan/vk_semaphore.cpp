/*
 * Creates one timeline semaphore whose counter starts at 0 and keeps the highest counter value
 * seen in `completed_tick`, so that `IsFree` and the early checks below need no driver call.
 * `Refresh` is the only place that raises this cached value, and it never lowers it, even when
 * threads race. `Wait` and `WaitFor` try the cache first, then the driver, and call `Refresh`
 * afterwards so the cache shows the tick they reached.
 */
#include "video_core/renderer_vulkan/vk_semaphore.h"

#include <algorithm>
#include <limits>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace Vulkan {

Semaphore::Semaphore(const Instance& instance) : Semaphore(instance.GetDevice()) {}

Semaphore::Semaphore(vk::Device device_) : device{device_} {
    // A timeline semaphore is needed so a numbered tick can be both waited on and queried; the
    // initial value 0 is why tick 0 counts as completed from the start.
    const vk::SemaphoreTypeCreateInfo type_info{
        .semaphoreType = vk::SemaphoreType::eTimeline,
        .initialValue = 0,
    };
    const vk::SemaphoreCreateInfo info{.pNext = &type_info};
    auto [result, semaphore] = device.createSemaphoreUnique(info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create master semaphore: {}", result);
    handle = std::move(semaphore);
}

Semaphore::~Semaphore() = default;

void Semaphore::Refresh() {
    u64 current = completed_tick.load(std::memory_order_acquire);
    while (true) {
        const auto [result, value] = device.getSemaphoreCounterValue(*handle);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed to get master semaphore value: {}",
                   result);
        if (value < current) {
            // Another thread already stored a newer value.
            return;
        }
        // On failure the exchange reloads `current` with the stored value, and the loop queries
        // the driver again. For example, with a cache of 5 and a driver value of 7, if another
        // thread stores 8 in between, the exchange fails, `current` becomes 8, and the next query
        // must return at least 8 before a store can succeed. The weak form may also fail
        // spuriously, which the loop absorbs.
        if (completed_tick.compare_exchange_weak(current, value, std::memory_order_acq_rel,
                                                 std::memory_order_acquire)) {
            return;
        }
    }
}

void Semaphore::Wait(u64 tick) {
    if (completed_tick.load(std::memory_order_acquire) >= tick) {
        return;
    }
    // Refreshing before the blocking wait skips the driver wait when the GPU has already passed
    // the tick but the cache was stale.
    Refresh();
    if (completed_tick.load(std::memory_order_acquire) >= tick) {
        return;
    }
    const vk::Semaphore semaphore = *handle;
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &semaphore,
        .pValues = &tick,
    };
    while (true) {
        // The maximum timeout asks the driver to wait indefinitely; an early time-out just repeats
        // the wait.
        const vk::Result result = device.waitSemaphores(wait_info, std::numeric_limits<u64>::max());
        if (result == vk::Result::eSuccess) {
            break;
        }
        // A time-out may be reported early by some drivers; any error means the tick will
        // never come.
        ASSERT_MSG(result == vk::Result::eTimeout, "Failed to wait for master semaphore: {}",
                   result);
    }
    // Raises the cache to at least `tick`, so later `IsFree` checks by any thread see the wait's
    // result.
    Refresh();
}

bool Semaphore::WaitFor(u64 tick, std::chrono::nanoseconds timeout) {
    if (completed_tick.load(std::memory_order_acquire) >= tick) {
        return true;
    }
    const vk::Semaphore semaphore = *handle;
    const vk::SemaphoreWaitInfo wait_info{
        .semaphoreCount = 1,
        .pSemaphores = &semaphore,
        .pValues = &tick,
    };
    const vk::Result result =
        device.waitSemaphores(wait_info, static_cast<u64>(std::max<s64>(0, timeout.count())));
    ASSERT_MSG(result == vk::Result::eSuccess || result == vk::Result::eTimeout,
               "Failed to wait for master semaphore: {}", result);
    Refresh();
    // The answer comes from the refreshed cache, not from `result`, so a time-out that raced with
    // completion still returns true.
    return completed_tick.load(std::memory_order_acquire) >= tick;
}

} // namespace Vulkan
