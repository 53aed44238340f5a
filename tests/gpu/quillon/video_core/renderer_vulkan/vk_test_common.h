#pragma once

// Shared pieces of the lavapipe tests of the scheduler and the transfer runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VkTest {

/// One instance per test program, with the validation layer on: a validation error (and, where
/// the program runs with VK_LAYER_ENABLES naming synchronization validation, a hazard) stops the
/// program with code 24.
inline Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{-1, true};
    return instance;
}

/// A buffer in mapped host-visible memory.
struct HostBuffer {
    HostBuffer(Vulkan::Instance& instance, u64 size_,
               vk::BufferUsageFlags usage = vk::BufferUsageFlagBits::eTransferSrc |
                                            vk::BufferUsageFlagBits::eTransferDst)
        : allocator{&instance.GetAllocator()}, size{size_} {
        const vk::Result result = allocator->CreateBuffer(
            vk::BufferCreateInfo{.size = size, .usage = usage},
            Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Download, .mapped = true},
            buffer, allocation, &info);
        EXPECT_EQ(result, vk::Result::eSuccess);
    }
    ~HostBuffer() {
        allocator->DestroyBuffer(buffer, allocation);
    }
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;

    u8* Data() const {
        return static_cast<u8*>(info.mapped_data);
    }
    /// Makes device writes visible to the host.
    void Invalidate() const {
        EXPECT_EQ(allocator->Invalidate(allocation, 0, size), vk::Result::eSuccess);
    }

    Vulkan::Allocator* allocator;
    u64 size;
    vk::Buffer buffer{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo info{};
};

/// Sets and clears bits of the disabled-optimizations mask for a scope.
class ScopedMask {
public:
    ScopedMask(u64 set, u64 clear) : saved{runtime_disabled_optimizations.load()} {
        runtime_disabled_optimizations.store((saved | set) & ~clear);
    }
    ~ScopedMask() {
        runtime_disabled_optimizations.store(saved);
    }

private:
    u64 saved;
};

/// A one-shot gate.
class Gate {
public:
    void Open() {
        {
            std::scoped_lock lock{mutex};
            open = true;
        }
        cv.notify_all();
    }
    void Wait() {
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
};

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds{5000}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{1});
    }
    return true;
}

/// Aborts the program when the scope outlives the limit (a deadlock would otherwise hang it).
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread{[this, limit] {
              std::unique_lock lock{mutex};
              if (!cv.wait_for(lock, limit, [this] { return done; })) {
                  std::fprintf(stderr, "Watchdog: the test did not finish in time\n");
                  std::abort();
              }
          }} {}
    ~Watchdog() {
        {
            std::scoped_lock lock{mutex};
            done = true;
        }
        cv.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::thread thread;
};

} // namespace VkTest
