// Frame generation on lavapipe: one FSR 3.1 generation at 1280 x 720 (all optical-flow and
// interpolation passes, recorded, submitted and waited for) against a copy shader of that size;
// the CPU cost of recording one steady-state `Generate` (bridge jobs, per-frame imports,
// constant buffers and descriptor sets) against recording the same number of dispatches directly
// with a prebuilt descriptor set; and the heap in use over 1,000 generated frames.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <malloc.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/vk_frame_generator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "video_core/texture_cache/image.h"

#include "passthrough_copy_rgba8_comp.h"

namespace {

// Measures the frame generator at 1280 x 720 output from a 640 x 360 capture against a copy
// compute shader. It compares the GPU time of a whole generation, the CPU time of recording it
// against recording 33 plain dispatches, and whether heap use keeps growing over 1,000 frames.
// Generation owns the generator with its scheduler, its depth and frame inputs, and three output
// images. Copy owns the reference pipeline with a descriptor set written once. Generation
// transitions its depth and frame images, and Copy both of its images, to eGeneral through their
// own scheduler and a Finish before any benchmark records.
constexpr u32 kW = 1280, kH = 720, kRw = 640, kRh = 360;
/// Dispatches of one FSR generation at this size: optical flow 18 (four levels), preparation 2,
/// interpolation 12 (the inpainting pyramid down and back up), and the depth copy of the capture
/// (besides two clears and a copy).
constexpr int kDispatches = 33;

// Created on the first call and shared by every scheduler, image and generator below; as a
// function-local static it outlives them all.
Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

// Holds a colour image with one mip and layer, plus a view over it. Only the view is destroyed
// here; the image is held by the UniqueImage member, which is destroyed after this body.
struct Image {
    Image(vk::Format format, u32 w, u32 h, vk::ImageUsageFlags usage)
        : image{SharedInstance().GetDevice(), SharedInstance().GetAllocator()} {
        image.Create(vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                         .format = format,
                                         .extent = {w, h, 1},
                                         .mipLevels = 1,
                                         .arrayLayers = 1,
                                         .usage = usage});
        auto [r, v] = SharedInstance().GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        Vulkan::Check(r);
        view = v;
    }
    ~Image() {
        SharedInstance().GetDevice().destroyImageView(view);
    }
    VideoCore::UniqueImage image;
    vk::ImageView view{};
};

// Moves a fresh image from eUndefined, discarding its contents, to eGeneral. It is called only
// once per image during setup.
void ToGeneral(vk::CommandBuffer cmd, vk::Image image) {
    const vk::ImageMemoryBarrier2 b{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .oldLayout = vk::ImageLayout::eUndefined,
        .newLayout = vk::ImageLayout::eGeneral,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
}

// Sampled, storage and both transfer usages, so one image can be read, written by compute, and
// copied in either direction. Used for the frame and for the three outputs.
constexpr vk::ImageUsageFlags kUsage =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
    vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;

/// The generator in FSR mode with its inputs and targets.
struct Generation {
    // Members are built in declaration order: the sizes, the scheduler, depth at render size and
    // frame at output size. The outputs are made here and the generator last, which also makes the
    // generator the first member destroyed.
    explicit Generation(u32 w = kW, u32 h = kH, u32 rw = kRw, u32 rh = kRh)
        : width{w}, height{h}, render_width{rw}, render_height{rh},
          depth{vk::Format::eR32Sfloat, rw, rh, vk::ImageUsageFlagBits::eSampled},
          frame{vk::Format::eR8G8B8A8Unorm, w, h, kUsage} {
        // A process-wide setting: it stays at 1 for every later Generation, including the heap
        // test in main.
        VtSettings::Get().frame_gen.store(1);
        for (u32 i = 0; i < 3; ++i) {
            outputs[i] = std::make_unique<Image>(vk::Format::eR8G8B8A8Unorm, w, h, kUsage);
            // Each target pairs an output image with its view; all three are passed to Generate on
            // every Record.
            targets[i] = {outputs[i]->image.image, outputs[i]->view};
        }
        // The generator is given this object's scheduler, and the member order destroys the
        // generator before that scheduler.
        generator = std::make_unique<Vulkan::FrameGenerator>(SharedInstance(), scheduler, nullptr);
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        ToGeneral(cmd, depth.image.image);
        ToGeneral(cmd, frame.image.image);
        scheduler.Finish();
    }
    // Records one capture and one generation into the scheduler's current command buffer without
    // submitting it; callers call Finish afterwards.
    void Record() {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        // EndCapture follows only when BeginCapture returned true for the depth view at render
        // size.
        if (generator->BeginCapture(cmd, depth.view, render_width, render_height)) {
            generator->EndCapture(cmd, {0.0f, 0.0f}, true);
        }
        // Anything but exactly one generated frame stops the program, since each iteration must
        // stand for one generation.
        if (generator->Generate(cmd, frame.image.image, frame.view, kUsage, {}, {}, width, height,
                                targets) != 1) {
            std::abort();
        }
    }
    u32 width, height, render_width, render_height;
    Vulkan::Scheduler scheduler{SharedInstance()};
    Image depth;
    Image frame;
    std::array<std::unique_ptr<Image>, 3> outputs;
    std::array<Vulkan::FrameGenerator::Output, 3> targets{};
    std::unique_ptr<Vulkan::FrameGenerator> generator;
};

// One untimed Record and Finish come first, so the loop measures steady-state frames. Each timed
// iteration includes Finish, and a fixed 20 iterations bounds the run time.
void BM_FsrGeneration(benchmark::State& state) {
    Generation g;
    g.Record();
    g.scheduler.Finish();
    for (auto _ : state) {
        g.Record();
        g.scheduler.Finish();
    }
}
BENCHMARK(BM_FsrGeneration)->Unit(benchmark::kMillisecond)->Iterations(20);

/// The copy shader with its pipeline and a prebuilt descriptor set.
struct Copy {
    // Builds the reference: two 1280 x 720 storage images bound to a compute pipeline through one
    // set written here once. Both images are then moved to eGeneral to match their descriptors.
    Copy()
        : src{vk::Format::eR8G8B8A8Unorm, kW, kH, kUsage}, dst{vk::Format::eR8G8B8A8Unorm, kW, kH,
                                                               kUsage} {
        const vk::Device d = SharedInstance().GetDevice();
        const vk::DescriptorSetLayoutBinding bindings[2] = {
            {.binding = 0,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute},
            {.binding = 1,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute}};
        set_layout = d.createDescriptorSetLayout({.bindingCount = 2, .pBindings = bindings}).value;
        layout = d.createPipelineLayout({.setLayoutCount = 1, .pSetLayouts = &set_layout}).value;
        module = d.createShaderModule({.codeSize = sizeof(kPassthroughCopyRgba8Comp),
                                       .pCode = kPassthroughCopyRgba8Comp})
                     .value;
        pipeline =
            d.createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                   .module = module,
                                                   .pName = "main"},
                                         .layout = layout})
                .value;
        // Room for one set with two storage-image descriptors, exactly the layout's two bindings.
        const vk::DescriptorPoolSize size{vk::DescriptorType::eStorageImage, 2};
        pool =
            d.createDescriptorPool({.maxSets = 1, .poolSizeCount = 1, .pPoolSizes = &size}).value;
        set = d.allocateDescriptorSets(
                   {.descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout})
                  .value[0];
        const vk::DescriptorImageInfo in{{}, src.view, vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo out{{}, dst.view, vk::ImageLayout::eGeneral};
        const vk::WriteDescriptorSet writes[2] = {
            {.dstSet = set,
             .dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &in},
            {.dstSet = set,
             .dstBinding = 1,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &out}};
        d.updateDescriptorSets(writes, {});
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        ToGeneral(cmd, src.image.image);
        ToGeneral(cmd, dst.image.image);
        scheduler.Finish();
    }
    ~Copy() {
        const vk::Device d = SharedInstance().GetDevice();
        d.destroyDescriptorPool(pool);
        d.destroyPipeline(pipeline);
        d.destroyShaderModule(module);
        d.destroyPipelineLayout(layout);
        d.destroyDescriptorSetLayout(set_layout);
    }
    // Records the given number of copies into the scheduler's buffer. Each copy sits behind a
    // compute write-to-read barrier and binds the pipeline and set again, with 160 x 90 groups
    // from 1280 / 8 and 720 / 8.
    void Record(int dispatches) {
        const vk::CommandBuffer cmd = scheduler.CommandBuffer();
        for (int i = 0; i < dispatches; ++i) {
            const vk::MemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                       .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                                       .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                       .dstAccessMask = vk::AccessFlagBits2::eShaderRead};
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &b});
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
            cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, layout, 0, set, {});
            cmd.dispatch(kW / 8, kH / 8, 1);
        }
    }
    Vulkan::Scheduler scheduler{SharedInstance()};
    Image src, dst;
    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout layout{};
    vk::ShaderModule module{};
    vk::Pipeline pipeline{};
    vk::DescriptorPool pool{};
    vk::DescriptorSet set{};
};

// One recorded and finished copy per iteration, repeated for a fixed 200 iterations.
void BM_CopyShader(benchmark::State& state) {
    Copy c;
    for (auto _ : state) {
        c.Record(1);
        c.scheduler.Finish();
    }
}
BENCHMARK(BM_CopyShader)->Unit(benchmark::kMillisecond)->Iterations(200);

// CPU cost of recording one steady-state generation (submitted outside the timing). At the size
// of the reference's dispatch count: smaller frames have fewer optical-flow levels.
void BM_RecordGenerate(benchmark::State& state) {
    // The warm-up frame keeps the first generation out of the timing, and Finish is paused so that
    // only recording counts.
    Generation g;
    g.Record();
    g.scheduler.Finish();
    for (auto _ : state) {
        g.Record();
        state.PauseTiming();
        g.scheduler.Finish();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordGenerate)->Unit(benchmark::kMicrosecond)->Iterations(60);

// Records kDispatches = 33 copies per iteration, so the ratio compares equal dispatch counts.
void BM_RecordDirect(benchmark::State& state) {
    Copy c;
    for (auto _ : state) {
        c.Record(kDispatches);
        state.PauseTiming();
        c.scheduler.Finish();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordDirect)->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace

// Both ratios are printed after every benchmark has run; a value at or under the printed aim meets
// the target.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("FSR 3.1 frame generation 1280x720 / copy shader: %.2fx (aim <= 20x)\n",
                reporter.Ratio("BM_FsrGeneration", "BM_CopyShader"));
    std::printf("Recording Generate / direct recording of %d dispatches: %.2fx (aim <= 3x)\n",
                kDispatches, reporter.Ratio("BM_RecordGenerate", "BM_RecordDirect"));
    // The heap in use after 100 and after 1,000 generated frames (small frames: the count
    // matters, not the size).
    {
        // A 320 x 180 frame from a 160 x 90 capture keeps the 1,000 generations quick. Frames 1 to
        // 100 let the heap settle, so a ratio near 1.0 between frames 100 and 1,000 means no
        // per-frame growth.
        Generation g{320, 180, 160, 90};
        std::size_t at100 = 0;
        for (int frame = 1; frame <= 1000; ++frame) {
            g.Record();
            g.scheduler.Finish();
            if (frame == 100) {
                // The uordblks field of glibc's mallinfo2 is the number of bytes in heap blocks
                // currently allocated.
                at100 = mallinfo2().uordblks;
            }
        }
        const std::size_t at1000 = mallinfo2().uordblks;
        std::printf("Heap in use after 100 / 1,000 generated frames: %zu / %zu bytes (%.3fx)\n",
                    at100, at1000, static_cast<double>(at1000) / static_cast<double>(at100));
    }
    // The same for the direct recording, as the reference of what the scheduler and the driver
    // keep by themselves.
    {
        // The same loop with 33 direct dispatches per frame, so any growth here comes without the
        // generator.
        Copy c;
        std::size_t at100 = 0;
        for (int frame = 1; frame <= 1000; ++frame) {
            c.Record(kDispatches);
            c.scheduler.Finish();
            if (frame == 100) {
                at100 = mallinfo2().uordblks;
            }
        }
        const std::size_t at1000 = mallinfo2().uordblks;
        std::printf("Heap in use after 100 / 1,000 direct frames: %zu / %zu bytes (%.3fx)\n", at100,
                    at1000, static_cast<double>(at1000) / static_cast<double>(at100));
    }
    benchmark::Shutdown();
    return 0;
}
