#pragma once

// Copy-shader emulation: a few of the game's compute shaders only copy memory. The list-driven
// copy shader becomes batched buffer copies on the GPU (copy regions, or one dispatch of a
// small multi-copy shader for batches of many regions); the two scalar copy shaders become a
// copy in guest memory made by the host, when switched on and when neither side holds data the
// GPU wrote.

#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct Info;
}
namespace AmdGpu {
struct Regs;
struct ComputeProgram;
} // namespace AmdGpu

namespace Vulkan {

class Instance;
class Scheduler;

/// A GPU buffer and the offset of a range in it.
struct BufferSlice {
    vk::Buffer buffer;
    u64 offset;
};

/// What copy-shader emulation uses of the rasterizer's buffer cache, transfer runtime,
/// stream buffer and scheduler. The rasterizer implements it.
class ShaderHleHost {
public:
    virtual ~ShaderHleHost() = default;

    // Buffer cache.
    /// The GPU buffer holding a guest range, brought up to date for reading or writing.
    virtual BufferSlice ObtainBuffer(VAddr address, u32 size, bool written) = 0;
    virtual bool IsRegionGpuModified(VAddr address, u64 size) = 0;
    virtual bool IsGpuWritten(VAddr address, u64 size) = 0;
    /// Downloads the range's GPU-written data into guest memory at once.
    virtual void ReadMemory(VAddr address, u64 size) = 0;
    /// Marks the range as changed by the CPU.
    virtual void InvalidateMemory(VAddr address, u64 size) = 0;
    virtual void SyncImageToBuffer(VAddr address, u32 size) = 0;
    /// Copies the words into the stream buffer at the alignment; the buffer and offset.
    virtual BufferSlice UploadParameters(std::span<const u32> words, u64 alignment) = 0;

    // Transfer runtime.
    virtual void CopyBuffer(vk::Buffer src, vk::Buffer dst,
                            std::span<const vk::BufferCopy> regions) = 0;
    virtual bool IsBufferAccessed(vk::Buffer buffer, u64 offset, u64 size, bool write) = 0;
    virtual void FlushBarriers() = 0;
    virtual void AccessBuffer(vk::Buffer buffer, u64 offset, u64 size,
                              vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) = 0;

    // Device and scheduler.
    virtual const Instance& GetInstance() const = 0;
    /// The device's minimum storage-buffer offset alignment.
    virtual u64 StorageAlignment() const = 0;
    virtual Scheduler& GetScheduler() = 0;

    /// Writes bytes into guest memory from the host; false when they could not be written.
    virtual bool WriteGuest(VAddr dst, VAddr src, u64 size) = 0;
};

/// Program hashes of the recognised shaders.
constexpr u64 CopyListShaderHash = 0xFEFEBF9F;
constexpr u64 ScalarCopyShaderHash1 = 0x2D215C3B;  // one word per thread group
constexpr u64 ScalarCopyShaderHash64 = 0x6A6422A9; // 64 words per thread group

/// True for the scalar copy shaders when VT_SCALAR_COPY_HLE is on: their dispatches are to be
/// recorded at once on the GPU command thread, in order with the command stream.
bool IsGuestMemoryShaderHLE(u64 program_hash);
/// VT_SCALAR_COPY_HLE.
bool ScalarCopyEnabled();

/// Does a recognised copy shader's work; true when the dispatch must not be recorded.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& cs, ShaderHleHost& host);

/// The largest byte span a batch of copy regions may cover on either side (VT_COPY_MERGE_KB,
/// 64 KiB by default).
u64 MaxDistanceForMerge();

/// Consecutive regions that one batch takes.
struct CopyBatch {
    u32 first;
    u32 count;
    u64 src_begin, src_end;
    u64 dst_begin, dst_end;
};
/// Splits regions, in order, into batches whose source and destination spans stay within
/// `max_distance`.
std::vector<CopyBatch> BatchCopies(std::span<const vk::BufferCopy> regions, u64 max_distance);

/// Copies the regions of one batch between two buffers with one dispatch of the multi-copy
/// shader (every offset and size a multiple of 4).
void MultiCopy(ShaderHleHost& host, vk::Buffer src, vk::Buffer dst,
               std::span<const vk::BufferCopy> regions);

/// The multi-copy shader's SPIR-V.
std::span<const u32> MultiCopyShaderCode();

} // namespace Vulkan
