#pragma once

// Small helpers for the texture tests that run on lavapipe: the shared instance (validation on,
// so any validation error stops the program), mapped buffers and one-shot command buffers.

#include <cstring>
#include <functional>
#include <memory>

#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"

namespace LavapipeHarness {

inline Vulkan::Instance& Shared() {
    return VkTest::SharedInstance();
}

/// A host-visible, coherent, mapped buffer.
struct MappedBuffer : VkTest::HostBuffer {
    MappedBuffer(u64 size_, vk::BufferUsageFlags usage) : HostBuffer{Shared(), size_, usage} {}
};

inline constexpr vk::BufferUsageFlags kStorage = vk::BufferUsageFlagBits::eStorageBuffer |
                                                 vk::BufferUsageFlagBits::eTransferSrc |
                                                 vk::BufferUsageFlagBits::eTransferDst;

/// Records with `record` into a fresh command buffer, submits it and waits for the GPU.
inline void RunOnce(const std::function<void(vk::CommandBuffer)>& record) {
    VkTest::RunOnce(Shared(), record);
}

} // namespace LavapipeHarness
