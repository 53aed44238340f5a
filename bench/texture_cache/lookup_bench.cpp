// The texture cache's lookup path:
//   BM_FindImageMemoHit:    FindImage of a registered surface answered by the lookup memo;
//   BM_UnorderedMapLookup:  std::unordered_map lookup of the same 64-bit key (reference);
//   BM_FindImageSlowPath:   FindImage with the memo off (page walk and exact match) while
//                           2048 images are registered, 16 to a 1 MiB page.
// The program prints the ratios at the end. Run with VK_ICD_FILENAMES naming lavapipe.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/common/optimization_toggles.h"
#include "shader_recompiler/resource.h"
#include "tests/gpu/quillon/video_core/buffer_cache/cpu_side_hooks.h"
#include "video_core/buffer_cache/arena_backend.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::ImageInfo;
using VideoCore::TextureCache;

constexpr VAddr kBase = 0x2000000000ull;
constexpr u32 kImages = 2048;

// All indices get the same format, size, tiling and channel selects, so surfaces differ only by
// address. Addresses sit 0x10000 apart from kBase and are stored shifted right by 8. For example,
// index 1000 lies at kBase + 0x3E80000, in 1 MiB page 62 counted from 0.
ImageInfo Surface(u32 index) {
    AmdGpu::Image d{};
    d.base_address = (kBase + u64{index} * 0x10000) >> 8;
    d.data_format = 10;
    d.width = 63;
    d.height = 63;
    d.pitch = 63;
    d.type = static_cast<u64>(AmdGpu::ImageType::Color2D);
    d.tiling_index = 8;
    d.dst_sel_x = 4;
    d.dst_sel_y = 5;
    d.dst_sel_z = 6;
    d.dst_sel_w = 7;
    return ImageInfo{d, Shader::ImageResource{}};
}

// Hooks that answer every query with no, nothing or an empty value, so the caches run without
// guest memory: writes are not handled, reads fail, the generation stays 0 and range lookups give
// NullImage.
struct NoHooks final : TestSupport::CpuSideHooks, VideoCore::TextureCacheHooks {
    bool OnWriteFault(VAddr, bool) override {
        return false;
    }
    bool ReadMemory(VAddr, u64, bool) override {
        return false;
    }
    u64 Generation() const override {
        return 0;
    }
    std::optional<MetaType> FindMetaData(VAddr) const override {
        return std::nullopt;
    }
    u32 FindImageFromRange(VAddr, u64, bool) override {
        return NullImage;
    }
    void TouchImage(u32) override {}
    ImageLayout GetImageLayout(u32) const override {
        return {};
    }
    void TileImage(u32, std::span<const vk::BufferImageCopy>, const VideoCore::Buffer&,
                   u64) override {}
};

// Protection callback for the page manager that changes no host permissions.
void NoProtect(void*, VAddr, u64, Core::MemoryPermission) {}

/// One cache with 2048 registered images for the whole program.
struct Rig {
    // The members below are built in declaration order before this body runs: instance, scheduler,
    // runtime, hooks, then the page manager. cache is declared last, so it is destroyed before the
    // buffer cache and page manager it was given.
    Rig() {
        VideoCore::BufferCacheOptions options;
        // A dense arena backend with 2^24-byte arenas, 2^16-byte blocks and a 2^38-byte span, plus
        // a 16 MiB stream buffer.
        options.backend = std::make_shared<VideoCore::DenseArenaBackend>(
            instance, VideoCore::DenseArenaBackend::Config{
                          .log2_arena = 24, .log2_block = 16, .span = 1ull << 38});
        options.stream_buffer_size = 16ull << 20;
        buffers = std::make_unique<VideoCore::BufferCache>(instance, scheduler, runtime, nullptr,
                                                           hooks, pm, options);
        cache = std::make_unique<TextureCache>(instance, scheduler, runtime, nullptr, *buffers, pm);
        // Each surface goes through FindImage once, so all 2048 are registered before any timed
        // loop; the returned value is not needed.
        for (u32 i = 0; i < kImages; ++i) {
            TextureCache::ImageDesc desc;
            desc.info = Surface(i);
            (void)cache->FindImage(desc);
        }
    }

    Vulkan::Instance instance{-1, false};
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    NoHooks hooks;
    VideoCore::PageManager pm{&hooks, &NoProtect, nullptr};
    std::unique_ptr<VideoCore::BufferCache> buffers;
    std::unique_ptr<TextureCache> cache;
};

// Built on first call, before the caller's timed loop, and kept for the whole program, so the 2048
// registrations are paid once whichever benchmark runs first.
Rig& Shared() {
    static Rig rig;
    return rig;
}

// Asks for image 1000 on every iteration; the rig already registered it, so each call repeats an
// identical lookup of an existing image.
void BM_FindImageMemoHit(benchmark::State& state) {
    Rig& rig = Shared();
    TextureCache::ImageDesc desc;
    desc.info = Surface(1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.cache->FindImage(desc));
    }
}

void BM_UnorderedMapLookup(benchmark::State& state) {
    std::unordered_map<u64, u32> map;
    for (u32 i = 0; i < kImages; ++i) {
        // Keys put the index into bits 40 and up. Surface addresses stay below 2^40 (kBase is
        // 2^37, plus at most 2047 * 0x10000), so all 2048 keys differ.
        map.emplace(Surface(i).guest_address ^ (u64{i} << 40), i);
    }
    const u64 key = Surface(1000).guest_address ^ (u64{1000} << 40);
    for (auto _ : state) {
        benchmark::DoNotOptimize(map.find(key));
    }
}

void BM_FindImageSlowPath(benchmark::State& state) {
    Rig& rig = Shared();
    // Adds bit 7 to the disabled-optimization mask only for this loop and restores the saved mask
    // after it. Other bits are kept, and the benchmarks that follow see the mask as it was.
    const u64 saved = runtime_disabled_optimizations.load();
    runtime_disabled_optimizations.store(saved | (1ull << 7));
    TextureCache::ImageDesc desc;
    desc.info = Surface(1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(rig.cache->FindImage(desc));
    }
    runtime_disabled_optimizations.store(saved);
}

BENCHMARK(BM_FindImageMemoHit);
BENCHMARK(BM_UnorderedMapLookup);
BENCHMARK(BM_FindImageSlowPath);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // true: ratios compare CPU time. A ratio prints as 0.00 when a command-line filter left either
    // benchmark out, since Ratio returns 0 for a missing run.
    Bench::RatioReporter reporter{true};
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("FindImage memo hit / unordered_map lookup: %.2fx\n",
                reporter.Ratio("BM_FindImageMemoHit", "BM_UnorderedMapLookup"));
    std::printf("FindImage without the memo (2048 images) / memo hit: %.2fx\n",
                reporter.Ratio("BM_FindImageSlowPath", "BM_FindImageMemoHit"));
    benchmark::Shutdown();
    return 0;
}
