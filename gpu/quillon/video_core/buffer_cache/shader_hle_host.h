#pragma once

// Copy-shader emulation over the real buffer cache: the command processor's copy shaders reach
// guest memory through BufferCacheHleHost, which forwards to the buffer cache, the transfer
// runtime and the main scheduler. The rasterizer owns one and hands it to ExecuteShaderHLE.

#include <mutex>
#include <unordered_map>

#include "video_core/renderer_vulkan/vk_shader_hle.h"

namespace Vulkan {
class Runtime;
}

namespace VideoCore {

class Buffer;
class BufferCache;

class BufferCacheHleHost final : public Vulkan::ShaderHleHost {
public:
    BufferCacheHleHost(BufferCache& cache, Vulkan::Runtime& runtime);

    Vulkan::BufferSlice ObtainBuffer(VAddr address, u32 size, bool written) override;
    bool IsRegionGpuModified(VAddr address, u64 size) override;
    bool IsGpuWritten(VAddr address, u64 size) override;
    void ReadMemory(VAddr address, u64 size) override;
    void InvalidateMemory(VAddr address, u64 size) override;
    void SyncImageToBuffer(VAddr address, u32 size) override;
    Vulkan::BufferSlice UploadParameters(std::span<const u32> words, u64 alignment) override;
    void CopyBuffer(vk::Buffer src, vk::Buffer dst,
                    std::span<const vk::BufferCopy> regions) override;
    bool IsBufferAccessed(vk::Buffer buffer, u64 offset, u64 size, bool write) override;
    void FlushBarriers() override;
    void AccessBuffer(vk::Buffer buffer, u64 offset, u64 size, vk::PipelineStageFlags2 stage,
                      vk::AccessFlags2 access) override;
    const Vulkan::Instance& GetInstance() const override;
    u64 StorageAlignment() const override;
    Vulkan::Scheduler& GetScheduler() override;
    bool WriteGuest(VAddr dst, VAddr src, u64 size) override;

private:
    /// The cache's buffer behind a handle this host handed out.
    const Buffer& Lookup(vk::Buffer handle) const;
    Vulkan::BufferSlice Remember(const Buffer* buffer, u64 offset);

    BufferCache& cache;
    Vulkan::Runtime& runtime;
    std::unordered_map<VkBuffer, const Buffer*> buffers;
};

} // namespace VideoCore
