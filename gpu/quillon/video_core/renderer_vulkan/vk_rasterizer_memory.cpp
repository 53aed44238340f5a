// Guest memory hooks and DMA operations: the set of GPU-mapped guest ranges, map, unmap and
// invalidate from any thread, write and read faults, and the memory fills and copies of the
// command buffers.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "common/recursive_lock.h"
#include "runtime/common/optimization_toggles.h"
#include "runtime/memory.h"
#include "video_core/amdgpu/gpu_stats.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_rasterizer_stats.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VtStats {
std::atomic<u64> dma_src_image{0};
std::atomic<u64> dma_src_gpu{0};
std::atomic<u64> dma_src_page_only{0};
std::atomic<u64> dma_src_cpu{0};
std::atomic<u64> dma_refused{0};
} // namespace VtStats

namespace Vulkan {

namespace {

using Interval = boost::icl::interval_set<u64>::interval_type;

// Bit indices passed to runtime_optimization_disabled in CopyBuffer; the second one's state is
// forwarded as the flag of the refresh that the first one enables.
constexpr unsigned kRefreshDmaSourceBit = 58;
constexpr unsigned kForceDmaRefreshBit = 59;

// Reads VT_DMA_LOG once, on the first call. Only a value beginning with '1' turns on CopyBuffer's
// printed trace, and later changes to the environment are not seen.
bool DmaLog() {
    static const bool on = [] {
        const char* v = std::getenv("VT_DMA_LOG");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

// Read once like DmaLog; a value beginning with '1' enables the camera constants hook in
// CopyBuffer.
bool VextralCamera() {
    static const bool on = [] {
        const char* v = std::getenv("VT_VEXTRAL_CAMERA");
        return v != nullptr && v[0] == '1';
    }();
    return on;
}

} // namespace

// Forwards a new GPU mapping to the page manager only; the range enters mapped_ranges through
// MapMemory, not here.
void Rasterizer::RegisterMemory(VAddr address, u64 size) {
    page_manager->OnGpuMap(address, size);
}

// Adds [address, address + size) under the exclusive lock. Zero sizes and wrapping ranges, e.g.
// 0xFFFFFFFFFFFFF000 with size 0x2000, are ignored. The interval set joins touching intervals, so
// mapping [0x1000,0x2000) and then [0x2000,0x3000) leaves one interval [0x1000,0x3000).
void Rasterizer::MapMemory(VAddr address, u64 size) {
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock{mapped_lock};
    mapped_ranges.add(Interval::right_open(address, address + size));
}

// The caches drop the range on the GPU command thread first, inline when already there, and only
// afterwards is it removed from mapped_ranges. Until the caches have released it, IsMapped keeps
// reporting it.
void Rasterizer::UnmapMemory(VAddr address, u64 size) {
    if (liverpool->IsGpuThread()) {
        DrainDrawPipe(261, __LINE__, "operator()");
        buffer_cache->UnpinMemory(address, size);
        buffer_cache->InvalidateMemory(address, size, true);
        texture_cache->UnmapMemory(address, size);
    } else {
        // The caches' work of an unmap belongs to the GPU command thread; wait until it ran.
        liverpool->SendCommand<true>([this, address, size] {
            DrainDrawPipe(261, __LINE__, "operator()");
            buffer_cache->UnpinMemory(address, size);
            buffer_cache->InvalidateMemory(address, size, true);
            texture_cache->UnmapMemory(address, size);
        });
    }
    if (size == 0 || address + size < address) {
        return;
    }
    std::scoped_lock lock{mapped_lock};
    mapped_ranges.subtract(Interval::right_open(address, address + size));
}

// The caller must hold mapped_lock. find gives the one interval that contains address, and the
// range counts as mapped only if it ends inside that same interval. With [0x1000,0x3000) mapped,
// (0x2800, 0x800) passes and (0x2800, 0x1000) fails.
bool Rasterizer::IsMappedLocked(VAddr address, u64 size) {
    const auto it = mapped_ranges.find(address);
    return it != mapped_ranges.end() && it->lower() <= address && address + size <= it->upper();
}

// Empty and wrapping ranges are rejected before the shared lock is taken, so a zero-size query is
// false even inside a mapped range.
bool Rasterizer::IsMapped(VAddr address, u64 size) {
    if (size == 0 || address + size < address) {
        return false;
    }
    Common::RecursiveSharedLock lock{mapped_lock};
    return IsMappedLocked(address, size);
}

// Any nonzero gpu_side counts as true.
bool Rasterizer::InvalidateMemory(VAddr address, u64 size, int gpu_side) {
    return InvalidateMemoryImpl(address, size, gpu_side != 0);
}

bool Rasterizer::InvalidateMemoryImpl(VAddr address, u64 size, bool gpu_side) {
    DrainDrawPipe(261, __LINE__, "InvalidateMemory");
    // A range not wholly inside one mapped interval returns false with no cache work done.
    if (!IsMapped(address, size)) {
        return false;
    }
    buffer_cache->InvalidateMemory(address, size, gpu_side);
    texture_cache->InvalidateMemory(address, size);
    return true;
}

// A write fault is handled as an 8-byte invalidation at the faulting address in both caches. Only
// after that invalidation does the buffer cache get ExtendWriteFault for the address.
bool Rasterizer::OnWriteFault(VAddr address, bool gpu_side) {
    DrainDrawPipe(261, __LINE__, "OnWriteFault");
    DrainDrawPipe(261, __LINE__, "InvalidateMemory");
    if (!IsMapped(address, 8)) {
        return false;
    }
    buffer_cache->InvalidateMemory(address, 8, gpu_side);
    texture_cache->InvalidateMemory(address, 8);
    buffer_cache->ExtendWriteFault(address);
    return true;
}

bool Rasterizer::ReadMemory(VAddr address, u64 size, bool gpu_side) {
    DrainDrawPipe(261, __LINE__, "ReadMemory");
    // Only a mapped range reaches the buffer cache; otherwise nothing is read and false is
    // returned.
    if (!IsMapped(address, size)) {
        return false;
    }
    buffer_cache->ReadMemory(address, size, false, gpu_side);
    return true;
}

void Rasterizer::ProcessDownloadImages() {
    DrainDrawPipe(261, __LINE__, "ProcessDownloadImages");
    texture_cache->ProcessDownloadImages();
}

// The bound is checked in 64 bits so that an offset such as 0xFFFFFFFE does not wrap to 2 and
// pass. An out-of-range read logs and returns 0, which a caller cannot tell from a stored zero.
u32 Rasterizer::ReadDataFromGds(u32 gds_offset) {
    DrainDrawPipe(261, __LINE__, "ReadDataFromGds");
    const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
    if (u64{gds_offset} + 4 > gds.SizeBytes()) {
        LOG_ERROR("Render.Vulkan", "GDS read at {:#x} lies outside the global data share",
                  gds_offset);
        return 0;
    }
    // The four bytes are invalidated on the buffer before its mapped pointer is read. memcpy
    // copies them without assuming gds_offset is aligned for a u32.
    gds.Invalidate(gds_offset, 4);
    u32 value;
    std::memcpy(&value, gds.MappedData() + gds_offset, sizeof(value));
    return value;
}

// Takes one of three paths. With is_gds, address is an offset into the GDS buffer. Without
// GPU-modified data in the range, the write goes straight into guest memory. Otherwise the fill is
// recorded on the GPU into the cache's buffer.
void Rasterizer::FillBuffer(VAddr address, u32 num_bytes, u32 value, bool is_gds) {
    DrainDrawPipe(261, __LINE__, "FillBuffer");
    ASSERT_MSG(address % 4 == 0 && num_bytes % 4 == 0,
               "FillBuffer address and size must be a multiple of 4 bytes");
    if (is_gds) {
        const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
        if (address + num_bytes > gds.SizeBytes()) {
            LOG_ERROR("Render.Vulkan", "GDS fill of {:#x} bytes at {:#x} refused", num_bytes,
                      address);
            VtStats::dma_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        runtime.FillBuffer(gds, address, num_bytes, value);
        return;
    }
    // Each non-GDS fill first sets the metadata clear mask at address to all ones, whichever path
    // then writes the data.
    texture_cache->SetMetaClearMask(address, ~0u);
    if (!buffer_cache->IsRegionGpuModified(address, num_bytes)) {
        if (num_bytes < 4) {
            return;
        }
        // The command buffer names the range: fill only mapped guest memory.
        if (memory.ClampRangeSize(address, num_bytes) != num_bytes) {
            LOG_ERROR("Render.Vulkan",
                      "Memory fill of {:#x} bytes at {:#x} reaches unmapped memory", num_bytes,
                      address);
            VtStats::dma_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // Guest addresses are used directly as host pointers here; a 16-byte fill writes four
        // words.
        u32* words = reinterpret_cast<u32*>(address);
        for (u32 i = 0; i < num_bytes / 4; ++i) {
            words[i] = value;
        }
        return;
    }
    // A null buffer ends the fill with nothing written and nothing counted as refused.
    const auto [buffer, offset] = buffer_cache->ObtainBuffer(address, num_bytes, true, false, 0, 0);
    if (buffer == nullptr) {
        return;
    }
    runtime.FillBuffer(*buffer, offset, num_bytes, value);
}

// After the GDS bounds check, a copy goes through the CPU only if no side is GDS, neither range
// holds GPU-modified data and no image lies over the source. Every other copy is recorded on the
// GPU through the buffer cache.
void Rasterizer::CopyBuffer(VAddr dst, VAddr src, u32 num_bytes, bool dst_gds, bool src_gds) {
    DrainDrawPipe(261, __LINE__, "CopyBuffer");
    if (num_bytes == 0) {
        return;
    }
    // Used only by the log line: names a side gds, gpu (GPU-modified) or cpu.
    const auto side = [this](VAddr address, u32 size, bool gds) {
        return gds ? "gds" : buffer_cache->IsRegionGpuModified(address, size) ? "gpu" : "cpu";
    };
    if (DmaLog()) {
        // The counter is shared by all threads and keeps rising, so at most 400 lines are printed
        // over the process's life.
        static std::atomic<u32> printed{0};
        if (printed.fetch_add(1, std::memory_order_relaxed) < 400) {
            std::printf("DMA: %#llx -> %#llx %u bytes, src %s, dst %s\n",
                        static_cast<unsigned long long>(src), static_cast<unsigned long long>(dst),
                        num_bytes, side(src, num_bytes, src_gds), side(dst, num_bytes, dst_gds));
        }
    }
    const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
    // Ends are computed in 64 bits: with a GDS of 0x1000 bytes, src 0xFFF8 and 16 bytes ends at
    // 0x10008 and is refused.
    if ((src_gds && u64{src} + num_bytes > gds.SizeBytes()) ||
        (dst_gds && u64{dst} + num_bytes > gds.SizeBytes())) {
        LOG_ERROR("Render.Vulkan", "DMA of {:#x} bytes refused: it leaves the global data share",
                  num_bytes);
        VtStats::dma_refused.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // The hook only reads: a copy of 256 to 1024 bytes, in 16-byte multiples, from a non-GPU
    // source below 2^40 is read as floats for the camera. The copy still proceeds. The 1024 limit
    // fits the 256-float array, and 512 bytes give 128 floats.
    if (VextralCamera() && camera != nullptr && camera->WantsGpuCamera() && num_bytes % 16 == 0 &&
        num_bytes >= 256 && num_bytes <= 1024 && !src_gds && src < (1ull << 40) &&
        !buffer_cache->IsRegionGpuModified(src, num_bytes)) {
        f32 constants[256];
        if (runtime_memory_read_backing(src, constants, num_bytes) != 0) {
            // A zero dimension of the scene size falls back to 1920 or 1080.
            const u32 width = camera->scene_size[0] != 0 ? camera->scene_size[0] : 1920;
            const u32 height = camera->scene_size[1] != 0 ? camera->scene_size[1] : 1080;
            camera->OnVextralConstants(constants, num_bytes / 4, width, height);
        }
    }
    if (!dst_gds && !src_gds && !buffer_cache->IsRegionGpuModified(src, num_bytes) &&
        !buffer_cache->IsRegionGpuModified(dst, num_bytes) &&
        texture_cache->FindImageFromRange(src, num_bytes, true) == VideoCore::NullImageId.index) {
        // The command buffer names both ranges: copy only between mapped guest memory.
        if (memory.ClampRangeSize(src, num_bytes) != num_bytes ||
            memory.ClampRangeSize(dst, num_bytes) != num_bytes) {
            LOG_ERROR("Render.Vulkan",
                      "DMA of {:#x} bytes from {:#x} to {:#x} reaches unmapped "
                      "memory",
                      num_bytes, src, dst);
            VtStats::dma_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        // memmove because source and destination may overlap.
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), num_bytes);
        return;
    }
    // Texture cache images over the destination are invalidated as GPU-written before the copy is
    // recorded.
    if (!dst_gds) {
        texture_cache->InvalidateMemoryFromGPU(dst, num_bytes);
    }
    // Each counted copy lands in exactly one bucket, tested in order: image over the source,
    // GPU-written data, pages only marked modified, otherwise CPU.
    if (VtStats::Enabled() && !src_gds) {
        if (texture_cache->FindImageFromRange(src, num_bytes, false) !=
            VideoCore::NullImageId.index) {
            VtStats::dma_src_image.fetch_add(1, std::memory_order_relaxed);
        } else if (buffer_cache->IsGpuWritten(src, num_bytes)) {
            VtStats::dma_src_gpu.fetch_add(1, std::memory_order_relaxed);
        } else if (buffer_cache->IsRegionGpuModified(src, num_bytes)) {
            VtStats::dma_src_page_only.fetch_add(1, std::memory_order_relaxed);
        } else {
            VtStats::dma_src_cpu.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // A GDS side uses the GDS buffer with the raw address as its offset, already bounds-checked
    // above.
    const VideoCore::Buffer* src_buffer = &gds;
    u64 src_offset = src;
    if (!src_gds) {
        if (runtime_optimization_disabled(kRefreshDmaSourceBit)) {
            buffer_cache->RefreshFromGuest(src, num_bytes,
                                           runtime_optimization_disabled(kForceDmaRefreshBit));
        }
        std::tie(src_buffer, src_offset) =
            buffer_cache->ObtainBuffer(src, num_bytes, false, true, 0, 0);
    }
    const VideoCore::Buffer* dst_buffer = &gds;
    u64 dst_offset = dst;
    if (!dst_gds) {
        std::tie(dst_buffer, dst_offset) =
            buffer_cache->ObtainBuffer(dst, num_bytes, true, true, 0, 0);
    }
    // If either buffer cannot be obtained, the copy is dropped silently, even though the
    // destination was already invalidated in the texture cache.
    if (src_buffer == nullptr || dst_buffer == nullptr) {
        return;
    }
    const vk::BufferCopy region{
        .srcOffset = src_offset, .dstOffset = dst_offset, .size = num_bytes};
    runtime.CopyBuffer(*src_buffer, *dst_buffer, std::span{&region, 1});
}

} // namespace Vulkan
