#pragma once

// A texture cache on lavapipe over memfd guest memory, with the real buffer cache and page
// manager (real page protections and write faults). The rasterizer's part is played by
// TexHooks: a write fault on a watched page invalidates both caches, as the rasterizer's
// write-fault path does.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/types.h"
// (after the types it uses)
#include "../buffer_cache/guest_memory.h"
#include "../renderer_vulkan/vk_test_common.h"
#include "core/memory/memory.h"
#include "runtime/memory.h"
#include "shader_recompiler/resource.h"
#include "tests/gpu/quillon/video_core/buffer_cache/cpu_side_hooks.h"
#include "video_core/buffer_cache/arena_backend.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace TexTest {

using VideoCore::Buffer;
using VideoCore::Image;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::MemoryType;
using VideoCore::TextureCache;
using BindingType = TextureCache::BindingType;

/// The buffer cache is made before the texture cache; its hooks reach the texture cache here.
using ForwardHooks = VideoCore::TextureCacheHooksForwarder<TextureCache>;

struct TexHooks final : TestSupport::CpuSideHooks, Core::GpuMemoryObserver {
    bool IsGpuSideThread() const override {
        return false;
    }
    bool OnWriteFault(VAddr address, bool gpu) override {
        ++write_faults;
        textures->InvalidateMemory(address, 1);
        buffers->InvalidateMemory(address, 1, gpu);
        return true;
    }
    bool ReadMemory(VAddr address, u64 size, bool gpu) override {
        buffers->ReadMemory(address, size, false, gpu);
        return true;
    }
    void RegisterMemory(VAddr, u64) override {}
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    bool InvalidateMemory(VAddr, u64, int) override {
        return true;
    }

    TextureCache* textures = nullptr;
    VideoCore::BufferCache* buffers = nullptr;
    u32 write_faults = 0;
};

/// Distinct guest ranges for the tests of one program (64 MiB aligned, distinct backing).
inline VAddr NewGuestRange(u64 size) {
    static u64 next = 0;
    const u64 offset = next;
    next += (size + (64ull << 20) - 1) & ~((64ull << 20) - 1);
    const VAddr address = kRuntimeGuestBase + 0x400000000ull + offset;
    TrackTest::MapGuest(address, size, offset);
    return address;
}

/// A sampled surface from an image descriptor: data and number format, tile mode, levels,
/// layers (depth slices for a 3D type) and pitch (0: the width).
inline ImageInfo Surface(VAddr address, u32 width, u32 height, u32 data_format = 10,
                         u32 num_format = 0, u32 tile = 8, u32 levels = 1, u32 layers = 1,
                         AmdGpu::ImageType type = AmdGpu::ImageType::Color2D, u32 pitch = 0) {
    AmdGpu::Image d{};
    d.base_address = address >> 8;
    d.data_format = data_format;
    d.num_format = num_format;
    d.width = width - 1;
    d.height = height - 1;
    d.pitch = (pitch != 0 ? pitch : width) - 1;
    d.last_level = levels - 1;
    d.depth = layers - 1;
    d.type = static_cast<u64>(type);
    d.tiling_index = tile;
    d.dst_sel_x = 4;
    d.dst_sel_y = 5;
    d.dst_sel_z = 6;
    d.dst_sel_w = 7;
    return ImageInfo{d, Shader::ImageResource{}};
}

/// The surface read as depth (a D32 float image, with stencil when asked).
inline ImageInfo DepthSurface(VAddr address, u32 width, u32 height, bool stencil = false) {
    ImageInfo info = Surface(address, width, height, 4, 7);
    info.pixel_format = stencil ? vk::Format::eD32SfloatS8Uint : vk::Format::eD32Sfloat;
    info.properties.depth_format = 1;
    info.properties.has_stencil = stencil ? 1 : 0;
    return info;
}

inline TextureCache::ImageDesc Desc(const ImageInfo& info,
                                    BindingType type = BindingType::Texture) {
    TextureCache::ImageDesc desc;
    desc.info = info;
    desc.view_info.format = info.pixel_format;
    desc.view_info.range.extent.levels = info.levels;
    desc.type = type;
    return desc;
}

inline void FillGuest(VAddr address, u64 size, u32 seed) {
    std::vector<u8> bytes(size);
    u32 x = seed * 2654435761u + 1;
    for (u64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<u8>(x >> 24);
    }
    ASSERT_EQ(runtime_memory_write_backing(address, bytes.data(), size), 1);
}

inline std::vector<u8> GuestBytes(VAddr address, u64 size) {
    std::vector<u8> out(size);
    EXPECT_EQ(runtime_memory_read_backing(address, out.data(), size), 1);
    return out;
}

/// Small dense arenas over [0, 2^37) (the guest lies at 80 GiB).
inline VideoCore::DenseArenaBackend::Config SmallDense() {
    return {.log2_arena = 24, .log2_block = 16, .span = 1ull << 37};
}

struct TexCache {
    explicit TexCache(std::optional<TextureCache::DeviceFacts> facts = std::nullopt) {
        VideoCore::SetReadbacksModeForTesting(0);
        pm = std::make_unique<VideoCore::PageManager>(&hooks);
        VideoCore::BufferCacheOptions options;
        options.backend = std::make_shared<VideoCore::DenseArenaBackend>(instance, SmallDense());
        options.stream_buffer_size = 16ull << 20;
        buffers = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, nullptr,
                                                           forward, *pm, options);
        if (facts) {
            cache = std::make_unique<TextureCache>(instance, scheduler, runtime, nullptr, *buffers,
                                                   *pm, std::move(*facts));
        } else {
            cache = std::make_unique<TextureCache>(instance, scheduler, runtime, nullptr, *buffers,
                                                   *pm);
        }
        forward.target = cache.get();
        hooks.textures = cache.get();
        hooks.buffers = buffers.get();
        Core::MemoryManager::Instance().SetRasterizer(&hooks);
        scheduler.SetSubmitHook([this](Vulkan::SubmitInfo& info) {
            runtime.FlushBarriers();
            buffers->SubmitPendingArenaBinds(info);
        });
    }
    ~TexCache() {
        scheduler.Finish();
        Core::MemoryManager::Instance().SetRasterizer(nullptr);
        cache.reset();
        buffers.reset();
        pm.reset();
        VideoCore::SetReadbacksModeForTesting(-1);
    }

    Image& Get(ImageId id) {
        return cache->GetImage(id);
    }
    ImageId Find(const ImageInfo& info, BindingType type = BindingType::Texture,
                 bool exact = false) {
        auto desc = Desc(info, type);
        return cache->FindImage(desc, exact);
    }
    /// Finds, tracks and refreshes.
    ImageId FindAndUpdate(const ImageInfo& info) {
        const ImageId id = Find(info);
        cache->UpdateImage(id);
        return id;
    }
    /// Watchers of the page that holds the address.
    u32 Watchers(VAddr address) const {
        return pm->PageState(address) & 0x7F;
    }
    /// Completes all recorded work and runs the deferred operations.
    void Drain() {
        scheduler.Finish();
        scheduler.PopPendingOperations();
    }
    /// The bytes of one level as the image holds them, in the guest's linear row layout
    /// (rows of the level's pitch; texels past the width are left zero).
    std::vector<u8> ReadLevel(Image& image, u32 mip) {
        const ImageInfo& info = image.info;
        const VideoCore::MipInfo& level = info.mips_layout[mip];
        Buffer host{instance, 0, level.size, MemoryType::HostCached};
        std::memset(host.MappedData(), 0, level.size);
        host.Flush(0, level.size);
        const vk::BufferImageCopy copy{
            .bufferOffset = 0,
            .bufferRowLength = level.pitch,
            .bufferImageHeight = level.height,
            .imageSubresource = {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, mip, 0,
                                 info.layers},
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::min(std::max(info.width >> mip, 1u), level.pitch),
                            std::min(std::max(info.height >> mip, 1u), level.height), 1},
        };
        runtime.DownloadImage(image, host, std::span{&copy, 1});
        runtime.FlushBarriers();
        scheduler.Record([](vk::CommandBuffer cmdbuf) {
            const vk::MemoryBarrier2 barrier{
                .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmdbuf.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler.Finish();
        host.Invalidate(0, level.size);
        return {host.MappedData(), host.MappedData() + level.size};
    }
    /// The texels of one level (rows of `width` texels) out of rows of the level's pitch.
    static std::vector<u8> Texels(const ImageInfo& info, u32 mip, const u8* rows) {
        const VideoCore::MipInfo& level = info.mips_layout[mip];
        const u32 bpp = info.num_bits / 8;
        const u32 width = std::min(std::max(info.width >> mip, 1u), level.pitch);
        const u32 height = std::min(std::max(info.height >> mip, 1u), level.height);
        std::vector<u8> out;
        for (u32 layer = 0; layer < info.layers; ++layer) {
            for (u32 y = 0; y < height; ++y) {
                const u8* row = rows + (u64{layer} * level.height + y) * u64{level.pitch} * bpp;
                out.insert(out.end(), row, row + u64{width} * bpp);
            }
        }
        return out;
    }
    /// Fills a whole image with a colour on the GPU (it becomes GPU-modified).
    void Clear(Image& image, f32 value) {
        const vk::ClearValue clear{
            .color = {.float32 = std::array<f32, 4>{value, value, value, value}}};
        runtime.ClearImage(
            image, VideoCore::SubresourceRange{{0, 0}, {image.info.levels, image.info.layers}},
            clear);
    }

    Vulkan::Instance& instance = VkTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    ForwardHooks forward;
    TexHooks hooks;
    std::unique_ptr<VideoCore::PageManager> pm;
    std::unique_ptr<VideoCore::BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

/// Device facts of a device with the memory-budget extension, whose usage the test sets.
struct FakeBudgetDevice {
    TextureCache::DeviceFacts Facts(u32 max_samplers = 4000) {
        TextureCache::DeviceFacts facts;
        facts.memory_budget = true;
        facts.integrated = false;
        facts.driver_id = 13;
        facts.max_sampler_allocations = max_samplers;
        facts.budget = 16ll << 30;
        facts.usage_now = [this] { return usage; };
        facts.budget_now = [this] { return budget; };
        return facts;
    }
    u64 usage = 0;
    u64 budget = 0;
};

} // namespace TexTest
