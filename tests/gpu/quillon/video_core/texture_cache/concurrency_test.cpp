// The texture cache under concurrent use (built with ThreadSanitizer in the "tsan" run): write
// faults arrive on guest threads (here: threads that call the fault path's InvalidateMemory), an
// unmapping thread frees images, and readers query the metadata-surface map, while the recording
// thread looks images up, refreshes them, binds views and targets and collects garbage. Lookups
// answered by the memo without the cache mutex run on several threads while images are created
// (past the image slots' first capacity), unmapped, reaped and collected.
// Protections are recorded, not applied, and the surfaces lie in unmapped guest memory (which
// reads as zeros), so no real fault is taken.

#include <gtest/gtest.h>

#include <array>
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
    // On a loaded machine the lookups can finish before the other threads first run: let them
    // reach the cache before they stop.
    while (faults.load() < 64) {
        std::this_thread::yield();
    }
    stop.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    scheduler.Finish();
    EXPECT_GE(faults.load(), 64u);
    VideoCore::SetReadbacksModeForTesting(-1);
}

ImageInfo SquareSurface(VAddr address, u32 size) {
    AmdGpu::Image d{};
    d.base_address = address >> 8;
    d.data_format = 10;
    d.width = size - 1;
    d.height = size - 1;
    d.pitch = size - 1;
    d.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    d.tiling_index = 8;
    d.dst_sel_x = 4;
    d.dst_sel_y = 5;
    d.dst_sel_z = 6;
    d.dst_sel_w = 7;
    return ImageInfo{d, Shader::ImageResource{}};
}

/// A texture cache on lavapipe with recorded (not applied) protections.
struct CacheRig {
    CacheRig() {
        options.backend = std::make_shared<VideoCore::DenseArenaBackend>(
            instance, VideoCore::DenseArenaBackend::Config{
                          .log2_arena = 24, .log2_block = 16, .span = 1ull << 38});
        options.stream_buffer_size = 16ull << 20;
        VideoCore::SetReadbacksModeForTesting(0);
        buffers = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, nullptr,
                                                           forward, pm, options);
        cache = std::make_unique<TextureCache>(instance, scheduler, runtime, nullptr, *buffers, pm);
        forward.target = cache.get();
    }
    ~CacheRig() {
        scheduler.Finish();
        VideoCore::SetReadbacksModeForTesting(-1);
    }

    Vulkan::Instance& instance = VkTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    TrackTest::FakeHooks hooks;
    TrackTest::ProtectRecorder protect;
    VideoCore::PageManager pm{&hooks, &TrackTest::ProtectRecorder::Record, &protect};
    Forward forward;
    VideoCore::BufferCacheOptions options;
    std::unique_ptr<VideoCore::BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

// A memo hit stamps and touches the image as a full lookup does, also after the scheduler's tick
// or the collection tick moved on, and never answers with the image of an unmapped surface.
TEST(TextureCacheConcurrency, MemoHitsStampTouchAndForgetUnmappedImages) {
    CacheRig rig;
    TextureCache& cache = *rig.cache;
    const auto lookup = [&cache] {
        TextureCache::ImageDesc desc;
        desc.info = SquareSurface(kBase, 64);
        return cache.FindImage(desc);
    };
    const ImageId first = lookup();
    ASSERT_TRUE(first);
    EXPECT_EQ(lookup(), first);
    rig.scheduler.Flush();
    EXPECT_EQ(lookup(), first);
    EXPECT_EQ(cache.GetImage(first).last_gpu_tick, rig.scheduler.CurrentTick());
    EXPECT_EQ(cache.GetImage(first).tick_accessed_last.Load(), cache.GcTick());
    // A collection may free the image (the device's usage decides); whichever image answers
    // is touched at the new collection tick.
    cache.RunGarbageCollector();
    const ImageId collected = lookup();
    ASSERT_TRUE(collected);
    EXPECT_EQ(cache.GetImage(collected).tick_accessed_last.Load(), cache.GcTick());
    EXPECT_EQ(cache.GetImage(collected).last_gpu_tick, rig.scheduler.CurrentTick());
    EXPECT_EQ(lookup(), collected);

    // Other fields of the key miss the memo entry of the first.
    TextureCache::ImageDesc target;
    target.info = SquareSurface(kBase, 64);
    target.type = BindingType::RenderTarget;
    EXPECT_EQ(cache.FindImage(target), collected);
    EXPECT_NE(cache.FindImage(target, true), ImageId{}); // exact format: same surface here

    cache.UnmapMemory(kBase, 0x10000);
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
    TextureCache::ImageDesc after;
    after.info = SquareSurface(kBase, 64);
    const ImageId second = cache.FindImage(after);
    ASSERT_TRUE(second);
    EXPECT_EQ(cache.NumDeletedPending(), 0u);
    EXPECT_TRUE(cache.GetImage(second).flags & VideoCore::Registered);
    EXPECT_EQ(cache.GetImage(second).info.guest_address, kBase);
}

TEST(TextureCacheConcurrency, LockFreeMemoHitsWhileImagesComeAndGo) {
    CacheRig rig;
    TextureCache& cache = *rig.cache;
    constexpr u32 kStable = 8;
    constexpr VAddr kChurn = kBase + 0x10000000;
    std::array<ImageId, kStable> stable{};
    for (u32 i = 0; i < kStable; ++i) {
        TextureCache::ImageDesc desc;
        desc.info = SquareSurface(kBase + i * 0x10000, 64);
        stable[i] = cache.FindImage(desc);
        ASSERT_TRUE(stable[i]);
    }

    std::atomic<bool> stop{false};
    std::atomic<u64> lookups{0};
    std::atomic<u32> wrong{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937_64 rng{t + 7};
            while (!stop.load(std::memory_order_relaxed)) {
                const u32 i = static_cast<u32>(rng() % kStable);
                TextureCache::ImageDesc desc;
                desc.info = SquareSurface(kBase + i * 0x10000, 64);
                desc.type = (rng() & 1) ? BindingType::Texture : BindingType::Storage;
                if (cache.FindImage(desc) != stable[i]) {
                    wrong.fetch_add(1);
                }
                if (t == 0 && (rng() & 63) == 0) {
                    // Now and then a churned surface, which may need a new image.
                    TextureCache::ImageDesc churn;
                    churn.info = SquareSurface(kChurn + (rng() % 64) * 0x10000, 64);
                    (void)cache.FindImage(churn);
                }
                lookups.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }

    // The recording thread: waves of new images (the first wave past the slots' first 2048),
    // unmaps of all of them, reaping at the next lookup and new scheduler ticks. (No collection:
    // it may free the stable images when the device reports much memory in use.)
    for (u32 wave = 0; wave < 6; ++wave) {
        const u32 count = wave == 0 ? 2200 : 300;
        for (u32 i = 0; i < count; ++i) {
            TextureCache::ImageDesc desc;
            desc.info = SquareSurface(kChurn + u64{i} * 0x10000, 64);
            ASSERT_TRUE(cache.FindImage(desc));
            if (i % 256 == 0) {
                rig.scheduler.Flush();
                rig.scheduler.PopPendingOperations();
            }
        }
        cache.UnmapMemory(kChurn, u64{count} * 0x10000);
        rig.scheduler.Flush();
        rig.scheduler.PopPendingOperations();
    }
    rig.scheduler.Finish();
    rig.scheduler.PopPendingOperations();
    stop.store(true);
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_GT(lookups.load(), 0u);
    for (u32 i = 0; i < kStable; ++i) {
        TextureCache::ImageDesc desc;
        desc.info = SquareSurface(kBase + i * 0x10000, 64);
        EXPECT_EQ(cache.FindImage(desc), stable[i]);
    }
}

} // namespace
