// The texture cache under concurrent use (built with ThreadSanitizer in the "tsan" run): write
// faults arrive on guest threads (here: threads that call the fault path's InvalidateMemory), an
// unmapping thread frees images, and readers query the metadata-surface map, while the recording
// thread looks images up, refreshes them, binds views and targets and collects garbage.
// Protections are recorded, not applied, and the surfaces lie in unmapped guest memory (which
// reads as zeros), so no real fault is taken.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../buffer_cache/tracking_common.h"
#include "../renderer_vulkan/vk_test_common.h"
#include "shader_recompiler/resource.h"
#include "video_core/buffer_cache/arena_backend.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;
using BindingType = TextureCache::BindingType;

constexpr VAddr kBase = 0x2000000000ull;
constexpr u32 kSurfaces = 24;
constexpr u64 kStride = 0x30000; // surfaces of 64 KiB, 192 KiB apart

ImageInfo Surface(u32 index) {
    AmdGpu::Image d{};
    d.base_address = (kBase + index * kStride) >> 8;
    d.data_format = 10;
    d.width = 127;
    d.height = 127;
    d.pitch = 127;
    d.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    d.tiling_index = 8;
    d.dst_sel_x = 4;
    d.dst_sel_y = 5;
    d.dst_sel_z = 6;
    d.dst_sel_w = 7;
    return ImageInfo{d, Shader::ImageResource{}};
}

using Forward = VideoCore::TextureCacheHooksForwarder<TextureCache>;

TEST(TextureCacheConcurrency, FaultsUnmapsAndMetadataReadersAgainstLookups) {
    Vulkan::Instance& instance = VkTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    TrackTest::FakeHooks hooks;
    TrackTest::ProtectRecorder protect;
    VideoCore::PageManager pm{&hooks, &TrackTest::ProtectRecorder::Record, &protect};
    Forward forward;
    VideoCore::BufferCacheOptions options;
    options.backend = std::make_shared<VideoCore::DenseArenaBackend>(
        instance, VideoCore::DenseArenaBackend::Config{
                      .log2_arena = 24, .log2_block = 16, .span = 1ull << 38});
    options.stream_buffer_size = 16ull << 20;
    VideoCore::SetReadbacksModeForTesting(0);
    VideoCore::BufferCache buffers{instance, scheduler, runtime, nullptr, forward, pm, options};
    TextureCache cache{instance, scheduler, runtime, nullptr, buffers, pm};
    forward.target = &cache;

    std::atomic<bool> stop{false};
    std::atomic<u64> faults{0};
    std::atomic<u64> meta_hits{0};
    std::vector<std::thread> threads;
    for (u32 t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 rng{t + 1};
            while (!stop.load()) {
                const VAddr at = kBase + rng() % (kSurfaces * kStride);
                cache.InvalidateMemory(at & ~3ull, 4);
                faults.fetch_add(1);
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop.load()) {
            for (u32 i = 0; i < kSurfaces; ++i) {
                const VAddr cmask = kBase + i * kStride + 0x20000;
                if (cache.FindMetaData(cmask).has_value()) {
                    meta_hits.fetch_add(1);
                }
                (void)cache.GetMetaData(cmask);
            }
        }
    });
    threads.emplace_back([&] {
        std::mt19937_64 rng{99};
        while (!stop.load()) {
            const u32 i = static_cast<u32>(rng() % kSurfaces);
            cache.UnmapMemory(kBase + i * kStride + 0x100, 0x10);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });

    for (u32 round = 0; round < 60; ++round) {
        for (u32 i = 0; i < kSurfaces; ++i) {
            ImageInfo info = Surface(i);
            const bool target = (i + round) % 3 == 0;
            if (target) {
                info.cmask_address = kBase + i * kStride + 0x20000;
            }
            TextureCache::ImageDesc desc;
            desc.info = info;
            desc.view_info.format = info.pixel_format;
            desc.type = target ? BindingType::RenderTarget : BindingType::Texture;
            const ImageId id = cache.FindImage(desc);
            ASSERT_TRUE(id);
            if (target) {
                (void)cache.FindRenderTarget(id, desc);
            } else {
                TextureCache::ViewMemo memo;
                (void)cache.FindTexture(id, desc, &memo);
                (void)cache.IsUpToDate(id);
            }
            (void)cache.FindImageFromRange(info.guest_address, info.guest_size, false);
        }
        cache.RunGarbageCollector();
        runtime.FlushBarriers();
        scheduler.Flush();
        scheduler.PopPendingOperations();
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    scheduler.Finish();
    EXPECT_GT(faults.load(), 0u);
    VideoCore::SetReadbacksModeForTesting(-1);
}

} // namespace
