// The presentation passes at 1080p on lavapipe against one vkCmdBlitImage of the same size, and
// the frame-capture hooks while capturing is off against an empty function. Besides wall time,
// the 1080p pass and its blit report the CPU time of the whole process (lavapipe's threads
// included) per frame, which a loaded machine disturbs less.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>

#include "bench/support/ratio_reporter.h"

#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "video_core/capture/vk_frame_capture.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"

using namespace PassTest;

namespace {

constexpr u32 kWidth = 1920;
constexpr u32 kHeight = 1080;
constexpr vk::ImageUsageFlags kUsage =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eColorAttachment;

struct Images {
    TestImage source{vk::Format::eR8G8B8A8Unorm, 1280, 720, vk::ImageUsageFlagBits::eSampled};
    TestImage native{vk::Format::eR8G8B8A8Unorm, kWidth, kHeight, vk::ImageUsageFlagBits::eSampled};
    // Mutable, with an sRGB view for post-processing's store encoding, as the presenter's.
    TestImage frame{vk::Format::eR8G8B8A8Unorm,
                    kWidth,
                    kHeight,
                    kUsage,
                    vk::Format::eUndefined,
                    vk::ImageCreateFlagBits::eMutableFormat};
    vk::ImageView frame_srgb{};

    Images() {
        auto [r, v] = Shared().GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = frame.image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR8G8B8A8Srgb,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Vulkan::Check(r);
        frame_srgb = v;
        std::vector<u8> texels(1280 * 720 * 4, 0x80);
        source.Upload(texels.data(), texels.size(), vk::ImageLayout::eShaderReadOnlyOptimal);
        std::vector<u8> full(kWidth * kHeight * 4, 0x40);
        native.Upload(full.data(), full.size(), vk::ImageLayout::eShaderReadOnlyOptimal);
    }
    Vulkan::Frame Frame() const {
        Vulkan::Frame f{};
        f.width = kWidth;
        f.height = kHeight;
        f.image = frame.image.image;
        f.image_view = frame.view;
        f.srgb_view = frame_srgb;
        return f;
    }
    ~Images() {
        Shared().GetDevice().destroyImageView(frame_srgb);
    }
};

double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

/// Process CPU time per iteration of the loop that follows, as the counter "process_cpu_ms".
struct ProcessCpuCounter {
    explicit ProcessCpuCounter(benchmark::State& state_) : state{state_}, start{ProcessCpuMs()} {}
    ~ProcessCpuCounter() {
        state.counters["process_cpu_ms"] = benchmark::Counter(
            (ProcessCpuMs() - start) / static_cast<double>(std::max<u64>(state.iterations(), 1)));
    }
    benchmark::State& state;
    double start;
};

void BM_BlitReference(benchmark::State& state) {
    Images images;
    const ProcessCpuCounter cpu{state};
    for (auto _ : state) {
        RunOnce([&](vk::CommandBuffer cmd) {
            Barrier(cmd, images.native.image.image, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
            Barrier(cmd, images.frame.image.image, vk::ImageLayout::eUndefined,
                    vk::ImageLayout::eTransferDstOptimal);
            const vk::ImageBlit region{
                .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .srcOffsets =
                    std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{int(kWidth), int(kHeight), 1}},
                .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                .dstOffsets =
                    std::array{vk::Offset3D{0, 0, 0}, vk::Offset3D{int(kWidth), int(kHeight), 1}},
            };
            cmd.blitImage(images.native.image.image, vk::ImageLayout::eTransferSrcOptimal,
                          images.frame.image.image, vk::ImageLayout::eTransferDstOptimal, region,
                          vk::Filter::eLinear);
            Barrier(cmd, images.native.image.image, vk::ImageLayout::eTransferSrcOptimal,
                    vk::ImageLayout::eShaderReadOnlyOptimal);
        });
    }
}
BENCHMARK(BM_BlitReference)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

/// Post-processing into the 1080p frame from the 1080p picture (or the 720p one, stretched),
/// with the game's gamma.
void PostProcessing(benchmark::State& state, f32 gamma, bool stretched) {
    Images images;
    Vulkan::HostPasses::PostProcessingPass pass;
    pass.Create(Shared().GetDevice(), vk::Format::eR8G8B8A8Unorm);
    const auto frame = images.Frame();
    const TestImage& input = stretched ? images.source : images.native;
    const auto record = [&](vk::CommandBuffer cmd) {
        Barrier(cmd, frame.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(cmd, input.view, {input.width, input.height}, frame, {.gamma = gamma});
    };
    RunOnce(record); // warm-up: the driver compiles the shaders on first use
    const ProcessCpuCounter cpu{state};
    for (auto _ : state) {
        RunOnce(record);
    }
}

void BM_PostProcessing1080p(benchmark::State& state) {
    PostProcessing(state, 1.0f, false);
}
BENCHMARK(BM_PostProcessing1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// Another gamma: the shader encodes with three powers per pixel.
void BM_PostProcessingGamma1080p(benchmark::State& state) {
    PostProcessing(state, 1.4f, false);
}
BENCHMARK(BM_PostProcessingGamma1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// A 720p picture stretched over the frame: four texels per pixel.
void BM_PostProcessing720pTo1080p(benchmark::State& state) {
    PostProcessing(state, 1.0f, true);
}
BENCHMARK(BM_PostProcessing720pTo1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

void BM_EasuRcasPostProcessing720pTo1080p(benchmark::State& state) {
    Images images;
    Vulkan::HostPasses::PostProcessingPass pass;
    pass.Create(Shared().GetDevice(), vk::Format::eR8G8B8A8Unorm);
    Vulkan::HostPasses::FsrPass fsr;
    fsr.Create(Shared().GetDevice(), Shared().GetAllocator(), 3);
    const auto frame = images.Frame();
    const auto record = [&](vk::CommandBuffer cmd) {
        const vk::ImageView sharpened =
            fsr.Render(cmd, images.source.view, {1280, 720}, {kWidth, kHeight},
                       {.enable = true, .use_rcas = true}, false);
        Barrier(cmd, frame.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(cmd, sharpened, {kWidth, kHeight}, frame, {.gamma = 1.0f});
    };
    // Warm-up: the driver compiles the shaders on first use, and the passes make their images.
    RunOnce(record);
    for (auto _ : state) {
        RunOnce(record);
    }
}
BENCHMARK(BM_EasuRcasPostProcessing720pTo1080p)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.5);

// The rasterizer's per-draw cost of the capture while it is off: one read of the state and of
// the light log, and the display-buffer test.
[[gnu::noinline]] void EmptyHook(u64, u64, u32, u32) {
    benchmark::ClobberMemory();
}

void BM_EmptyFunctionPerDraw(benchmark::State& state) {
    for (auto _ : state) {
        EmptyHook(1, 2, 3, 1);
    }
}
BENCHMARK(BM_EmptyFunctionPerDraw);

void BM_CaptureHooksOffPerDraw(benchmark::State& state) {
    namespace FC = Vulkan::FrameCapture;
    for (u64 i = 0; i < 4; ++i) {
        FC::AddDisplayBuffer(0x10000000 + i * 0x400000);
    }
    u64 address = 0x20000000;
    for (auto _ : state) {
        FC::Poll();
        if (FC::state.load(std::memory_order_relaxed) != 0 ||
            FC::light_file.load(std::memory_order_relaxed) != nullptr) {
            FC::Draw(1, 2, 3, 1);
        }
        benchmark::DoNotOptimize(FC::IsDisplayBuffer(address));
    }
}
BENCHMARK(BM_CaptureHooksOffPerDraw);

} // namespace

int main(int argc, char** argv) {
    return Bench::RunWithRatios(
        argc, argv,
        {{"Post-processing 1080p / blit 1080p", "BM_PostProcessing1080p", "BM_BlitReference"},
         {"Post-processing 1080p / blit 1080p, process CPU time", "BM_PostProcessing1080p",
          "BM_BlitReference", "", "process_cpu_ms"},
         {"Post-processing 1080p, gamma 1.4 / blit 1080p", "BM_PostProcessingGamma1080p",
          "BM_BlitReference"},
         {"Post-processing 720p to 1080p / blit 1080p", "BM_PostProcessing720pTo1080p",
          "BM_BlitReference"},
         {"EASU + RCAS 720p to 1080p and post-processing / blit 1080p",
          "BM_EasuRcasPostProcessing720pTo1080p", "BM_BlitReference"},
         {"Capture hooks off per draw / empty function", "BM_CaptureHooksOffPerDraw",
          "BM_EmptyFunctionPerDraw"}});
}
