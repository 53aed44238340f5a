// The upscaler's redirect hooks as a draw of the UI phase calls them once warm (colour and depth
// attachments redirected to the UI images, a texture of the UI target sampled from the UI image,
// another texture left alone), against an uncontended mutex lock and unlock.

#include <cstdlib>
#include <mutex>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"
#include "video_core/renderer_vulkan/vk_camera_motion.h"
#include "video_core/renderer_vulkan/vk_temporal_upscaler.h"

namespace {

using RasterTest::RasterRig;
using VideoCore::ImageId;

// Every target is 24 x 12, the render size that main sets through VT_RENDER_RES; only format,
// address and depth flag differ.
ImageId MakeImage(RasterRig& rig, vk::Format format, u64 address, bool is_depth) {
    return UpscalerRoadTest::MakeTarget(rig, format, address, 24, 12, is_depth);
}

// Setup is untimed. A display pass, a frame start, a G-buffer pass with the depth target and one
// draw to the UI image bring the upscaler into its UI phase. If ui_active is still false after
// Finish, the benchmark reports an error instead of timing hooks that redirect nothing.
void BM_WarmRedirectHooks(benchmark::State& state) {
    // Settings are reset here and again at the end, so other code sees defaults.
    VtSettings::Reset();
    VtSettings::Get().upscaler.store(0);
    RasterRig rig{UpscalerRoadTest::UpscalerRigOptions()};
    auto* upscaler = dynamic_cast<Vulkan::TemporalUpscaler*>(rig.Raster().GetUpscaler());
    auto* camera = dynamic_cast<Vulkan::CameraMotion*>(rig.Raster().GetCamera());
    const ImageId ui = MakeImage(rig, vk::Format::eR8G8B8A8Unorm, 0x100000, false);
    const ImageId depth = MakeImage(rig, vk::Format::eD32Sfloat, 0x200000, true);
    const ImageId other = MakeImage(rig, vk::Format::eR8G8B8A8Unorm, 0x300000, false);
    rig.Gpu([&] {
        upscaler->OnDisplayPass();
        upscaler->OnFrameStart();
        camera->OnGBufferPass(depth);
        upscaler->OnDraw(0x34e8a281, ui, depth, false);
    });
    rig.Finish();
    if (!upscaler->ui_active) {
        state.SkipWithError("the UI phase did not start");
        return;
    }
    VideoCore::ImageViewInfo info{};
    info.format = vk::Format::eR8G8B8A8Unorm;
    // The timed loop runs inside rig.Gpu, so the hooks are called in the same context as the setup
    // draw.
    rig.Gpu([&] {
        for (auto _ : state) {
            Vulkan::UpscalerHooks::Target colour{};
            Vulkan::UpscalerHooks::Target depth_target{};
            vk::ImageView view{};
            vk::ImageLayout layout{};
            benchmark::DoNotOptimize(upscaler->RedirectColor(ui, info, colour));
            benchmark::DoNotOptimize(upscaler->RedirectDepth(depth, depth_target));
            // ui is the UI target and is redirected; other is a distinct image and is left alone,
            // so both paths of the sampled hook are timed.
            upscaler->RedirectSampled(ui, info, view, layout);
            upscaler->RedirectSampled(other, info, view, layout);
            benchmark::DoNotOptimize(view);
        }
    });
    rig.Finish();
    VtSettings::Reset();
}

void BM_UncontendedMutex(benchmark::State& state) {
    std::mutex mutex;
    for (auto _ : state) {
        mutex.lock();
        // Keeps the compiler from dropping or merging the lock and unlock, since memory may change
        // between them.
        benchmark::ClobberMemory();
        mutex.unlock();
    }
}

BENCHMARK(BM_WarmRedirectHooks);
BENCHMARK(BM_UncontendedMutex);

} // namespace

int main(int argc, char** argv) {
    // The first three use overwrite 0, so values already in the environment win. The last three
    // are always forced. All are set before Initialize and before any rig reads them.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    setenv("VT_PIPELINE_CACHE", "0", 0);
    setenv("VT_DRAW_PIPE", "0", 0);
    setenv("VT_RENDER_RES", "24x12", 1);
    setenv("VT_OUTPUT_RES", "48x24", 1);
    setenv("VT_DLSS", "0", 1);
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Warm redirect hooks of one draw (colour, depth, two textures) / uncontended "
                "mutex: %.2fx (aim <= 3x)\n",
                reporter.Ratio("BM_WarmRedirectHooks", "BM_UncontendedMutex"));
    benchmark::Shutdown();
    return 0;
}
