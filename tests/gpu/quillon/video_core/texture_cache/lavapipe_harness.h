#pragma once

// Small helpers for the texture tests that run on lavapipe: the shared instance (validation on,
// so any validation error stops the program), mapped buffers and one-shot command buffers.

#include <cstring>
#include <functional>
#include <memory>

#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace LavapipeHarness {

inline Vulkan::Instance& Shared() {
    static Vulkan::Instance instance{-1, true};
    return instance;
}

/// A host-visible, coherent, mapped buffer.
struct MappedBuffer {
    Vulkan::Allocator* allocator = nullptr;
    vk::Buffer buffer{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo info{};
    u64 size = 0;

    MappedBuffer(u64 size_, vk::BufferUsageFlags usage) : size{size_} {
        allocator = &Shared().GetAllocator();
        const vk::Result r = allocator->CreateBuffer(
            vk::BufferCreateInfo{.size = size, .usage = usage},
            Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Download,
                                         .mapped = true,
                                         .required = vk::MemoryPropertyFlagBits::eHostVisible |
                                                     vk::MemoryPropertyFlagBits::eHostCoherent},
            buffer, allocation, &info);
        Vulkan::Check(r);
    }
    ~MappedBuffer() {
        allocator->DestroyBuffer(buffer, allocation);
    }
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;

    u8* Data() const {
        return static_cast<u8*>(info.mapped_data);
    }
};

inline constexpr vk::BufferUsageFlags kStorage = vk::BufferUsageFlagBits::eStorageBuffer |
                                                 vk::BufferUsageFlagBits::eTransferSrc |
                                                 vk::BufferUsageFlagBits::eTransferDst;

/// Records with `record` into a fresh command buffer, submits it and waits for the GPU.
inline void RunOnce(const std::function<void(vk::CommandBuffer)>& record) {
    auto& inst = Shared();
    const vk::Device device = inst.GetDevice();
    auto [r1, pool] = device.createCommandPool(
        vk::CommandPoolCreateInfo{.flags = vk::CommandPoolCreateFlagBits::eTransient,
                                  .queueFamilyIndex = inst.GetQueueFamilyIndex()});
    Vulkan::Check(r1);
    auto [r2, cmds] = device.allocateCommandBuffers(vk::CommandBufferAllocateInfo{
        .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1});
    Vulkan::Check(r2);
    const vk::CommandBuffer cmd = cmds[0];
    Vulkan::Check(cmd.begin(
        vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
    record(cmd);
    const vk::MemoryBarrier to_host{.srcAccessMask = vk::AccessFlagBits::eMemoryWrite,
                                    .dstAccessMask = vk::AccessFlagBits::eHostRead};
    cmd.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eHost,
                        {}, to_host, {}, {});
    Vulkan::Check(cmd.end());
    auto [r3, fence] = device.createFence({});
    Vulkan::Check(r3);
    Vulkan::Check(inst.GetGraphicsQueue().submit(
        vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}, fence));
    Vulkan::Check(device.waitForFences(fence, VK_TRUE, UINT64_MAX));
    device.destroyFence(fence);
    device.destroyCommandPool(pool);
}

} // namespace LavapipeHarness
