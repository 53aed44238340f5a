/*
 * Serves copy-shader emulation by forwarding each request to the buffer cache or the transfer
 * runtime. Buffers leave this host only as Vulkan handles. Remember records each handle against
 * the cache's Buffer, and Lookup resolves a handle back to that Buffer when CopyBuffer,
 * IsBufferAccessed or AccessBuffer names it. A handle therefore has to come from ObtainBuffer or
 * UploadParameters first. WriteGuest copies guest bytes to guest bytes through the backing store.
 */
#include "video_core/buffer_cache/shader_hle_host.h"

#include <vector>

#include "common/assert.h"
#include "core/memory/memory.h"
#include "runtime/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace VideoCore {

BufferCacheHleHost::BufferCacheHleHost(BufferCache& cache_, Vulkan::Runtime& runtime_)
    : cache{cache_}, runtime{runtime_} {}

// A null buffer yields an empty slice and records nothing, so no later Lookup can find it.
Vulkan::BufferSlice BufferCacheHleHost::Remember(const Buffer* buffer, u64 offset) {
    if (buffer == nullptr) {
        return {};
    }
    // emplace leaves an existing entry in place, so handing out the same buffer again, such as the
    // stream buffer on each upload, adds no entry.
    buffers.emplace(static_cast<VkBuffer>(buffer->Handle()), buffer);
    return {buffer->Handle(), offset};
}

const Buffer& BufferCacheHleHost::Lookup(vk::Buffer handle) const {
    const auto it = buffers.find(static_cast<VkBuffer>(handle));
    // A handle that never went through Remember stops here instead of reaching the runtime.
    ASSERT_MSG(it != buffers.end(), "Copy-shader emulation used a buffer it was not given");
    return *it->second;
}

Vulkan::BufferSlice BufferCacheHleHost::ObtainBuffer(VAddr address, u32 size, bool written) {
    // The returned buffer is recorded so that later copies and barriers naming only its handle can
    // find it.
    const auto [buffer, offset] = cache.ObtainBuffer(address, size, written, false, 0, 0);
    return Remember(buffer, offset);
}

bool BufferCacheHleHost::IsRegionGpuModified(VAddr address, u64 size) {
    return cache.IsRegionGpuModified(address, size);
}

bool BufferCacheHleHost::IsGpuWritten(VAddr address, u64 size) {
    return cache.IsGpuWritten(address, size);
}

void BufferCacheHleHost::ReadMemory(VAddr address, u64 size) {
    cache.ReadMemory(address, size, false, true);
}

void BufferCacheHleHost::InvalidateMemory(VAddr address, u64 size) {
    cache.InvalidateMemory(address, size, true);
}

void BufferCacheHleHost::SyncImageToBuffer(VAddr address, u32 size) {
    cache.SyncImageToBuffer(address, size);
}

Vulkan::BufferSlice BufferCacheHleHost::UploadParameters(std::span<const u32> words,
                                                         u64 alignment) {
    StreamBuffer& stream = cache.GetStreamBuffer();
    // Copy places the words in the cache's stream buffer and returns their offset. The stream
    // buffer is then remembered like any obtained buffer.
    const u64 offset = stream.Copy(words.data(), words.size_bytes(), alignment);
    return Remember(&stream, offset);
}

void BufferCacheHleHost::CopyBuffer(vk::Buffer src, vk::Buffer dst,
                                    std::span<const vk::BufferCopy> regions) {
    runtime.CopyBuffer(Lookup(src), Lookup(dst), regions);
}

bool BufferCacheHleHost::IsBufferAccessed(vk::Buffer buffer, u64 offset, u64 size, bool write) {
    return runtime.IsBufferAccessed(Lookup(buffer), offset, size, write);
}

void BufferCacheHleHost::FlushBarriers() {
    runtime.FlushBarriers();
}

void BufferCacheHleHost::AccessBuffer(vk::Buffer buffer, u64 offset, u64 size,
                                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    runtime.AccessBuffer(Lookup(buffer), offset, size, stage, access);
}

const Vulkan::Instance& BufferCacheHleHost::GetInstance() const {
    return runtime.GetInstance();
}

u64 BufferCacheHleHost::StorageAlignment() const {
    // This is the Vulkan device limit: a storage buffer bound at an offset needs a multiple of it,
    // e.g. 0, 256 or 512 when the limit is 256.
    return runtime.GetInstance().GetLimits().minStorageBufferOffsetAlignment;
}

Vulkan::Scheduler& BufferCacheHleHost::GetScheduler() {
    return runtime.GetScheduler();
}

bool BufferCacheHleHost::WriteGuest(VAddr dst, VAddr src, u64 size) {
    // Through the backing store: neither side's page protection is touched.
    std::vector<u8> bytes(size);
    // Staging through a vector lets source and destination overlap. A read result other than 1
    // means failure, and then nothing is written.
    if (runtime_memory_read_backing(src, bytes.data(), size) != 1) {
        return false;
    }
    return Core::MemoryManager::Instance().TryWriteBacking(dst, bytes.data(), size);
}

} // namespace VideoCore
