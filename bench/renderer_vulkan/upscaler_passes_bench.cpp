// The temporal upscaler's passes on lavapipe at 1920 x 1080 (recorded, submitted and waited for)
// against a pass-through copy dispatch of the same size: merge and reactive mask (expected at
// most 2x the copy), FXAA (6x) and TAA with its sharpen step (10x). Run with LP_NUM_THREADS set
// to 2 and to 8.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <array>
#include <cstdio>
#include <functional>
#include <memory>

#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"
#include "video_core/renderer_vulkan/vk_utils.h"

#include "passthrough_copy_comp.h"

namespace {

// Every image and every dispatch uses this size, so each pass and the copy it is compared with
// cover the same pixel count.
constexpr u32 kW = 1920;
constexpr u32 kH = 1080;

// Function-local static, so it is built on the first call. Its construction completes inside the
// first Image's or the rig's, which means that at exit the rig is destroyed before it and the
// destructors below still find a live device.
Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

// Owns one 1920 x 1080 2D image with one mip level and one layer, plus a colour view over it; both
// are released in the destructor.
struct Image {
    Image(vk::Format format, vk::ImageUsageFlags usage) {
        Vulkan::Check(SharedInstance().GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = format,
                                .extent = {kW, kH, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .usage = usage},
            Vulkan::AllocationCreateInfo{}, image, allocation));
        // With this call style, creation returns a result and the view as a pair; the result is
        // checked before the view is kept.
        auto [r, v] = SharedInstance().GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = image,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}});
        Vulkan::Check(r);
        view = v;
    }
    // The view refers to the image, so it is destroyed first.
    ~Image() {
        SharedInstance().GetDevice().destroyImageView(view);
        SharedInstance().GetAllocator().DestroyImage(image, allocation);
    }
    vk::Image image{};
    Vulkan::Allocation* allocation = nullptr;
    vk::ImageView view{};
};

/// Every image of the passes, moved to General (FXAA's source to shader-read-only) once.
struct Rig {
    using U = vk::ImageUsageFlagBits;
    static constexpr vk::ImageUsageFlags kUsage = U::eStorage | U::eSampled;

    // The constructor body runs after every member has been built, because the images are declared
    // with their own initialisers. This is why Run below can already move all of them to their
    // layouts.
    Rig() : passes{SharedInstance().GetDevice()} {
        passes.CreatePipelines();
        passes.CreateFxaa();
        const vk::Device device = SharedInstance().GetDevice();
        // The reset-command-buffer flag lets the single command buffer be begun again in each Run
        // without resetting the whole pool.
        auto [r1, p] = device.createCommandPool(
            vk::CommandPoolCreateInfo{.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                      .queueFamilyIndex = SharedInstance().GetQueueFamilyIndex()});
        Vulkan::Check(r1);
        pool = p;
        auto [r2, cmds] = device.allocateCommandBuffers(
            vk::CommandBufferAllocateInfo{.commandPool = pool,
                                          .level = vk::CommandBufferLevel::ePrimary,
                                          .commandBufferCount = 1});
        Vulkan::Check(r2);
        cmd = cmds[0];
        auto [r3, f] = device.createFence({});
        Vulkan::Check(r3);
        fence = f;
        // Binding 0 and binding 1 are the two storage images that Copy pushes: 0 is the source and
        // 1 the target.
        copy_layout = Vulkan::CreatePushDescriptorLayout(
            device,
            std::array{vk::DescriptorType::eStorageImage, vk::DescriptorType::eStorageImage},
            vk::ShaderStageFlagBits::eCompute);
        auto [r4, layout] = device.createPipelineLayout(
            vk::PipelineLayoutCreateInfo{.setLayoutCount = 1, .pSetLayouts = &copy_layout});
        Vulkan::Check(r4);
        copy_pipeline_layout = layout;
        // The module is only needed while the pipeline is created, so it is destroyed right after.
        const vk::ShaderModule module = Vulkan::CompileSPV(kPassthroughCopyComp, device);
        auto [r5, pipeline] = device.createComputePipeline(
            {}, vk::ComputePipelineCreateInfo{.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                        .module = module,
                                                        .pName = "main"},
                                              .layout = copy_pipeline_layout});
        Vulkan::Check(r5);
        copy_pipeline = pipeline;
        device.destroyShaderModule(module);
        // These transitions are made once, outside any timing, so the timed runs record no layout
        // changes. The transition is from Undefined, so the images' contents are not kept.
        Run([&](vk::CommandBuffer c) {
            for (Image* image : {&color, &depth, &motion, &history, &next, &result, &diagnostic,
                                 &hair, &opaque, &reactive, &ldr}) {
                Barrier(c, image->image, vk::ImageLayout::eGeneral);
            }
            Barrier(c, ldr_source.image, vk::ImageLayout::eShaderReadOnlyOptimal);
        });
    }
    // The pipeline is destroyed before its layout, and the layout before the set layout it uses.
    // Destroying the pool also frees cmd. The images and passes are destroyed after this body, in
    // reverse declaration order.
    ~Rig() {
        const vk::Device device = SharedInstance().GetDevice();
        device.destroyPipeline(copy_pipeline);
        device.destroyPipelineLayout(copy_pipeline_layout);
        device.destroyDescriptorSetLayout(copy_layout);
        device.destroyFence(fence);
        device.destroyCommandPool(pool);
    }

    // The old layout is always Undefined, so this fits only the first transition of an image. It
    // waits on all commands on both sides and makes no earlier writes visible.
    static void Barrier(vk::CommandBuffer c, vk::Image image, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 b{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = to,
            .image = image,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1}};
        c.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    }

    // Each call records, submits to the graphics queue and blocks on the fence with no timeout. A
    // timed iteration therefore covers recording, submission and the GPU finishing the work. The
    // fence is reset afterwards because the next submit needs it unsignalled.
    void Run(const std::function<void(vk::CommandBuffer)>& record) {
        const vk::Device device = SharedInstance().GetDevice();
        Vulkan::Check(cmd.begin(
            vk::CommandBufferBeginInfo{.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        record(cmd);
        Vulkan::Check(cmd.end());
        Vulkan::Check(SharedInstance().GetGraphicsQueue().submit(
            vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}, fence));
        Vulkan::Check(device.waitForFences(fence, VK_TRUE, UINT64_MAX));
        Vulkan::Check(device.resetFences(fence));
    }

    // Reads opaque and writes result, both already in General from the constructor. Push
    // descriptors mean no descriptor set is allocated per iteration.
    void Copy(vk::CommandBuffer c) {
        const std::array<vk::DescriptorImageInfo, 2> infos{
            vk::DescriptorImageInfo{{}, opaque.view, vk::ImageLayout::eGeneral},
            vk::DescriptorImageInfo{{}, result.view, vk::ImageLayout::eGeneral}};
        const std::array<vk::WriteDescriptorSet, 2> writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageImage,
                                   .pImageInfo = &infos[0]},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageImage,
                                   .pImageInfo = &infos[1]}};
        c.bindPipeline(vk::PipelineBindPoint::eCompute, copy_pipeline);
        c.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, copy_pipeline_layout, 0, writes);
        // Rounds up so a partial last group is still dispatched: (1920 + 7) / 8 = 240 and (1080 +
        // 7) / 8 = 135.
        c.dispatch((kW + 7) / 8, (kH + 7) / 8, 1);
    }

    // Declared first, so it is built before the images and destroyed after them.
    Vulkan::UpscalerPasses passes;
    Image color{vk::Format::eR16G16B16A16Sfloat, kUsage};
    Image depth{vk::Format::eR32Sfloat, kUsage};
    Image motion{vk::Format::eR16G16Sfloat, kUsage};
    Image history{vk::Format::eR32G32B32A32Sfloat, kUsage};
    Image next{vk::Format::eR32G32B32A32Sfloat, kUsage};
    Image result{vk::Format::eR16G16B16A16Sfloat, kUsage};
    Image diagnostic{vk::Format::eR16G16B16A16Sfloat, kUsage};
    Image hair{vk::Format::eR8Unorm, kUsage};
    Image opaque{vk::Format::eR16G16B16A16Sfloat, kUsage};
    Image reactive{vk::Format::eR8Unorm, kUsage};
    Image ldr{vk::Format::eR8G8B8A8Unorm, kUsage};
    // A separate image from ldr, so FXAA reads one and writes the other. It is the only image kept
    // in shader-read-only layout.
    Image ldr_source{vk::Format::eR8G8B8A8Unorm, kUsage};
    vk::CommandPool pool{};
    vk::CommandBuffer cmd{};
    vk::Fence fence{};
    vk::DescriptorSetLayout copy_layout{};
    vk::PipelineLayout copy_pipeline_layout{};
    vk::Pipeline copy_pipeline{};
};

// The rig is built by whichever benchmark runs first and is shared by all of them, so pipeline and
// image creation stay out of every timing.
Rig& TheRig() {
    static std::unique_ptr<Rig> rig = std::make_unique<Rig>();
    return *rig;
}

// The reference time; main divides each pass's time by this one.
void BM_PassThroughCopy(benchmark::State& state) {
    Rig& rig = TheRig();
    for (auto _ : state) {
        rig.Run([&](vk::CommandBuffer c) { rig.Copy(c); });
    }
}
// Each benchmark runs for at least one second.
BENCHMARK(BM_PassThroughCopy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Merge(benchmark::State& state) {
    Rig& rig = TheRig();
    for (auto _ : state) {
        rig.Run([&](vk::CommandBuffer c) {
            // Each iteration records only this pass, so its time is measured in the same way as
            // the copy's. The motion view fills two of the inputs.
            rig.passes.RecordMerge(c, rig.result.view, rig.opaque.view, rig.reactive.view,
                                   rig.motion.view, rig.motion.view, rig.hair.view, 0, kW, kH);
        });
    }
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Reactive(benchmark::State& state) {
    Rig& rig = TheRig();
    for (auto _ : state) {
        rig.Run([&](vk::CommandBuffer c) {
            rig.passes.RecordReactive(c, rig.opaque.view, rig.color.view, rig.reactive.view,
                                      {1.0f, 0.9f, 0.2f}, kW, kH);
        });
    }
}
BENCHMARK(BM_Reactive)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_Fxaa(benchmark::State& state) {
    Rig& rig = TheRig();
    for (auto _ : state) {
        rig.Run([&](vk::CommandBuffer c) {
            // Reads ldr_source, which is in shader-read-only layout, and writes ldr, which is in
            // General. The fourth argument is left default-constructed.
            rig.passes.RecordFxaa(c, rig.ldr_source.view, rig.ldr.view, {}, kW, kH);
        });
    }
}
BENCHMARK(BM_Fxaa)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_TaaWithSharpen(benchmark::State& state) {
    Rig& rig = TheRig();
    // The parameters are set once, outside the loop. prev_proj equals proj, so the projection is
    // the same across frames.
    Vulkan::UpscalerPasses::TaaParams params;
    params.jitter = {0.25f, -0.1f};
    params.proj = {1.2f, 2.1f, 1.0f, -0.1f};
    params.prev_proj = params.proj;
    params.previous_z = {0.0f, 0.0f, 1.0f, 0.0f};
    for (auto _ : state) {
        rig.Run([&](vk::CommandBuffer c) {
            rig.passes.RecordTaa(c,
                                 {rig.color.view, rig.depth.view, rig.motion.view, rig.history.view,
                                  rig.result.view, rig.next.view, rig.diagnostic.view,
                                  rig.hair.view},
                                 params, kW, kH);
            // Orders the TAA dispatch's storage writes before the sharpen dispatch's storage
            // reads; without it the sharpen could read next before the TAA pass has written it.
            const vk::MemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                       .srcAccessMask = vk::AccessFlagBits2::eShaderStorageWrite,
                                       .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                                       .dstAccessMask = vk::AccessFlagBits2::eShaderStorageRead};
            c.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &b});
            rig.passes.RecordSharpen(c, false, rig.next.view, rig.result.view, 0.5f, kW, kH);
        });
    }
}
BENCHMARK(BM_TaaWithSharpen)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The variable is only read here, to label the output. Setting the thread count is left to
    // whoever runs the program.
    const char* threads = std::getenv("LP_NUM_THREADS");
    std::printf("LP_NUM_THREADS=%s, 1920x1080, time over the pass-through copy:\n",
                threads != nullptr ? threads : "(default)");
    for (const char* name : {"BM_Merge", "BM_Reactive", "BM_Fxaa", "BM_TaaWithSharpen"}) {
        // Each line shows a pass's time over the copy's, matching the heading printed above.
        std::printf("  %-18s %.2fx\n", name, reporter.Ratio(name, "BM_PassThroughCopy"));
    }
    benchmark::Shutdown();
    return 0;
}
