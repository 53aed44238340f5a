#pragma once

// Shared pieces of the lavapipe tests of the scheduler and the transfer runtime.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "runtime/common/optimization_toggles.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

#include "tests/support/wait.h"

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
            Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Download,
                                         .mapped = true,
                                         .required = vk::MemoryPropertyFlagBits::eHostVisible |
                                                     vk::MemoryPropertyFlagBits::eHostCoherent},
            buffer, allocation, &info);
        Vulkan::Check(result);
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
        Vulkan::Check(allocator->Invalidate(allocation, 0, size));
    }

    Vulkan::Allocator* allocator;
    u64 size;
    vk::Buffer buffer{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo info{};
};

/// Records with `record` into a fresh command buffer of the graphics queue, submits it and waits
/// for the GPU; device writes are visible to the host when it returns.
inline void RunOnce(Vulkan::Instance& instance,
                    const std::function<void(vk::CommandBuffer)>& record) {
    const vk::Device device = instance.GetDevice();
    auto [r1, pool] = device.createCommandPool(
        vk::CommandPoolCreateInfo{.flags = vk::CommandPoolCreateFlagBits::eTransient,
                                  .queueFamilyIndex = instance.GetQueueFamilyIndex()});
    Vulkan::Check(r1);
    auto [r2, cmds] = device.allocateCommandBuffers(vk::CommandBufferAllocateInfo{
        .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1});
    Vulkan::Check(r2);
    const vk::CommandBuffer cmd = cmds[0];
    Vulkan::Check(cmd.begin(
        vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    record(cmd);
    const vk::MemoryBarrier2 to_host{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                                     .dstAccessMask = vk::AccessFlagBits2::eHostRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &to_host});
    Vulkan::Check(cmd.end());
    auto [r3, fence] = device.createFence({});
    Vulkan::Check(r3);
    Vulkan::Check(instance.GetGraphicsQueue().submit(
        vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}, fence));
    Vulkan::Check(device.waitForFences(fence, VK_TRUE, UINT64_MAX));
    device.destroyFence(fence);
    device.destroyCommandPool(pool);
}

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

using TestSupport::Gate;
using TestSupport::WaitUntil;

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
