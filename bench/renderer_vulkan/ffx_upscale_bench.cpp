// The FSR 3.1 upscale context on lavapipe: a 960 x 540 -> 1920 x 1080 upscale (recorded,
// submitted and waited for) against a bilinear copy shader doing the same resize, and the CPU
// cost of recording one upscale through the bridge's jobs (per-dispatch constant buffer,
// descriptor pools and views) against recording the same number of passes with prebuilt
// descriptor sets.

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"

#include <cstdio>
#include <functional>
#include <vector>

#include "video_core/renderer_vulkan/ffx/ffx_modules.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

#include "bilinear_upscale_comp.h"

namespace {

// Times an FSR 3.1 upscale context against a plain bilinear resize, and compares the CPU cost of
// recording one upscale with recording six prebuilt compute passes; both ratios are printed at the
// end. Image owns one allocated image and its view. Submitter owns a reusable command buffer and
// fence. ToLayout puts a fresh image into the layout its reader expects. Upscale and Bilinear each
// build their images and resources, then record and wait for their layout transitions in the
// constructor, so every benchmark loop starts from images already in their working layouts. The
// render size 960 x 540 is half the 1920 x 1080 output on each axis.
constexpr uint32_t kRW = 960, kRH = 540, kOW = 1920, kOH = 1080;

// Built on the first call and then shared by every benchmark, constructor and destructor below.
// C++ makes that first construction thread-safe, and as a function-local static it outlives every
// Image and Submitter made inside the benchmarks.
Vulkan::Instance& SharedInstance() {
    static Vulkan::Instance instance{-1, false};
    return instance;
}

// Owns one 2D image with a single mip level and layer, its memory from the shared allocator, and a
// view over that one subresource. The constructor stops through Vulkan::Check if either creation
// fails. Format, size, usage and aspect are kept so Record can describe the image to the portable
// interface.
struct Image {
    Image(vk::Format format_, uint32_t w, uint32_t h, vk::ImageUsageFlags usage_,
          vk::ImageAspectFlags aspect_)
        : format{format_}, width{w}, height{h}, usage{usage_}, aspect{aspect_} {
        Vulkan::Check(SharedInstance().GetAllocator().CreateImage(
            vk::ImageCreateInfo{.imageType = vk::ImageType::e2D,
                                .format = format,
                                .extent = {w, h, 1},
                                .mipLevels = 1,
                                .arrayLayers = 1,
                                .usage = usage},
            Vulkan::AllocationCreateInfo{}, image, allocation));
        // The view covers the same aspect, mip 0 and layer 0 as the image, so a depth image must
        // be given eDepth and a colour image eColor.
        auto [r, v] = SharedInstance().GetDevice().createImageView(
            vk::ImageViewCreateInfo{.image = image,
                                    .viewType = vk::ImageViewType::e2D,
                                    .format = format,
                                    .subresourceRange = {aspect, 0, 1, 0, 1}});
        Vulkan::Check(r);
        view = v;
    }
    // The view is destroyed before the image it refers to; the image and its allocation are then
    // freed together.
    ~Image() {
        SharedInstance().GetDevice().destroyImageView(view);
        SharedInstance().GetAllocator().DestroyImage(image, allocation);
    }
    // Packs the stored handle and properties, with the caller's state value, into the portable
    // image record. The casts are needed because that interface takes plain C Vulkan types rather
    // than vulkan.hpp wrappers.
    FfxVkPortableImage Record(uint32_t state) const {
        return ffxVkPortableMakeImage(static_cast<VkImage>(image), static_cast<VkFormat>(format),
                                      width, height, static_cast<VkImageUsageFlags>(usage),
                                      static_cast<VkImageAspectFlags>(aspect), state);
    }
    vk::Format format;
    uint32_t width, height;
    vk::ImageUsageFlags usage;
    vk::ImageAspectFlags aspect;
    vk::Image image{};
    vk::ImageView view{};
    Vulkan::Allocation* allocation = nullptr;
};

/// A command pool, one command buffer and a fence for repeated submissions.
struct Submitter {
    // The pool is created with eResetCommandBuffer so Record can reset the single command buffer
    // on every call. The fence is created unsignalled, as SubmitAndWait expects.
    Submitter() {
        const vk::Device d = SharedInstance().GetDevice();
        pool = d.createCommandPool({.flags = vk::CommandPoolCreateFlagBits::eResetCommandBuffer,
                                    .queueFamilyIndex = SharedInstance().GetQueueFamilyIndex()})
                   .value;
        cmd = d.allocateCommandBuffers({.commandPool = pool,
                                        .level = vk::CommandBufferLevel::ePrimary,
                                        .commandBufferCount = 1})
                  .value[0];
        fence = d.createFence({}).value;
    }
    // The command buffer needs no separate free, because destroying the pool frees it.
    ~Submitter() {
        const vk::Device d = SharedInstance().GetDevice();
        d.destroyFence(fence);
        d.destroyCommandPool(pool);
    }
    // Resets and begins the one command buffer as one-time-submit, lets body record into it, and
    // ends it. A previous recording is discarded even if it was never submitted, which the
    // record-only benchmarks rely on.
    void Record(const std::function<void(vk::CommandBuffer)>& body) {
        Vulkan::Check(cmd.reset());
        Vulkan::Check(cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        body(cmd);
        Vulkan::Check(cmd.end());
    }
    // Submits the buffer to the graphics queue and blocks with no timeout until the fence signals.
    // It then resets the fence so the next submit can signal it again; without the reset, the next
    // wait would return at once.
    void SubmitAndWait() {
        const vk::Device d = SharedInstance().GetDevice();
        Vulkan::Check(SharedInstance().GetGraphicsQueue().submit(
            vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}, fence));
        Vulkan::Check(d.waitForFences(fence, VK_TRUE, UINT64_MAX));
        Vulkan::Check(d.resetFences(fence));
    }
    vk::CommandPool pool{};
    vk::CommandBuffer cmd{};
    vk::Fence fence{};
};

// Transitions the image's single subresource from eUndefined, which discards its contents, so it
// is used only once on fresh images during setup. The all-commands masks are broad, but they run
// outside any timed loop.
void ToLayout(vk::CommandBuffer cmd, const Image& img, vk::ImageLayout layout) {
    const vk::ImageMemoryBarrier2 b{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                    .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                    .dstAccessMask = vk::AccessFlagBits2::eMemoryRead |
                                                     vk::AccessFlagBits2::eMemoryWrite,
                                    .oldLayout = vk::ImageLayout::eUndefined,
                                    .newLayout = layout,
                                    .image = img.image,
                                    .subresourceRange = {img.aspect, 0, 1, 0, 1}};
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
}

// Owns an upscale context for 960 x 540 to 1920 x 1080 with four images. Colour, depth and motion
// are inputs at render size and are sampled only. The output is at display size and is also a
// storage image.
struct Upscale {
    // Members are built in declaration order, so the four images and the submitter exist before
    // the body creates the context and records their transitions. The body waits for these, so the
    // first timed frame sees the inputs in eShaderReadOnlyOptimal and the output in eGeneral.
    Upscale()
        : color{vk::Format::eR16G16B16A16Sfloat, kRW, kRH, vk::ImageUsageFlagBits::eSampled,
                vk::ImageAspectFlagBits::eColor},
          depth{vk::Format::eD32Sfloat, kRW, kRH, vk::ImageUsageFlagBits::eSampled,
                vk::ImageAspectFlagBits::eDepth},
          motion{vk::Format::eR16G16Sfloat, kRW, kRH, vk::ImageUsageFlagBits::eSampled,
                 vk::ImageAspectFlagBits::eColor},
          output{vk::Format::eR16G16B16A16Sfloat, kOW, kOH,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled,
                 vk::ImageAspectFlagBits::eColor} {
        FfxVkPortableDeviceInfo device{};
        device.structSize = sizeof(device);
        device.physicalDevice = static_cast<VkPhysicalDevice>(SharedInstance().GetPhysicalDevice());
        device.device = static_cast<VkDevice>(SharedInstance().GetDevice());
        // The context resolves device functions through the same dispatcher vulkan.hpp uses in
        // this file, so both call commands for the same device.
        device.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        device.upscaleEnabled = 1;
        const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, kRW, kRH, kOW, kOH};
        // Any non-zero result stops the program, since no benchmark using Upscale can run without
        // a context.
        if (ffxVkPortableUpscaleContextCreate(&device, &create, &context) != 0) {
            std::abort();
        }
        submitter.Record([&](vk::CommandBuffer cmd) {
            ToLayout(cmd, color, vk::ImageLayout::eShaderReadOnlyOptimal);
            ToLayout(cmd, depth, vk::ImageLayout::eShaderReadOnlyOptimal);
            ToLayout(cmd, motion, vk::ImageLayout::eShaderReadOnlyOptimal);
            ToLayout(cmd, output, vk::ImageLayout::eGeneral);
        });
        submitter.SubmitAndWait();
    }
    // The context is destroyed in the body, before the members. It is therefore gone before the
    // images it was given and the command pool it recorded into are destroyed.
    ~Upscale() {
        ffxVkPortableUpscaleContextDestroy(context);
    }
    // Records one upscale for frame tick into cmd, which must already be begun. Every input comes
    // from the images owned here, with fixed camera values, since the output is never read back.
    void Record(vk::CommandBuffer cmd, uint64_t tick) {
        FfxVkPortableUpscaleDispatchInfo d{};
        d.structSize = sizeof(d);
        d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
        d.color = color.Record(2);
        d.depth = depth.Record(2);
        d.motionVectors = motion.Record(2);
        // The exposure, reactive and transparency masks get only their struct size; their other
        // fields stay zero from the value-initialisation of d.
        d.exposure.structSize = d.reactiveMask.structSize =
            d.transparencyAndCompositionMask.structSize = sizeof(FfxVkPortableImage);
        d.output = output.Record(3);
        // Cycles the jitter through four sub-pixel offsets. A tick % 4 of 0, 1, 2 or 3 gives x =
        // -0.375, -0.125, 0.125 or 0.375, and y is the negation of x.
        d.jitterOffset[0] = 0.25f * float(tick % 4) - 0.375f;
        d.jitterOffset[1] = -d.jitterOffset[0];
        d.motionVectorScale[0] = d.motionVectorScale[1] = 1.0f;
        d.renderSize = {kRW, kRH};
        d.outputSize = {kOW, kOH};
        d.frameTimeDelta = 16.6f;
        d.preExposure = 1.0f;
        d.cameraNear = 0.1f;
        d.cameraFar = 1000.0f;
        d.cameraFovAngleVertical = 1.0f;
        d.viewSpaceToMetersFactor = 1.0f;
        // BeginFrame takes the same tick that the benchmarks later pass to RetireFrames, so both
        // calls must use one counter.
        ffxVkPortableUpscaleContextBeginFrame(context, tick);
        if (ffxVkPortableUpscaleContextRecordDispatch(context, &d) != 0) {
            std::abort();
        }
    }
    Image color, depth, motion, output;
    Submitter submitter;
    FfxVkPortableUpscaleContext* context = nullptr;
};

// Times a full upscale: CPU recording, submission, the wait for the GPU, and retiring that tick.
// MinTime(2.0) keeps the benchmark running for at least two seconds, because each iteration takes
// milliseconds.
void BM_Fsr3Upscale(benchmark::State& state) {
    Upscale up;
    uint64_t tick = 1;
    for (auto _ : state) {
        up.submitter.Record([&](vk::CommandBuffer cmd) { up.Record(cmd, tick); });
        up.submitter.SubmitAndWait();
        // The tick is retired only after SubmitAndWait has returned, so the GPU has finished with
        // that frame's work.
        ffxVkPortableUpscaleContextRetireFrames(up.context, tick);
        ++tick;
    }
}
BENCHMARK(BM_Fsr3Upscale)->Unit(benchmark::kMillisecond)->MinTime(2.0);

/// The bilinear copy shader with its own pipeline and descriptor set.
struct Bilinear {
    // Builds the reference resize. A linear, clamp-to-edge sampler reads the 960 x 540 colour
    // image, and a compute shader writes the 1920 x 1080 storage output through one descriptor set
    // written here once. The two images are then moved to their layouts and waited for.
    Bilinear()
        : color{vk::Format::eR16G16B16A16Sfloat, kRW, kRH, vk::ImageUsageFlagBits::eSampled,
                vk::ImageAspectFlagBits::eColor},
          output{vk::Format::eR16G16B16A16Sfloat, kOW, kOH, vk::ImageUsageFlagBits::eStorage,
                 vk::ImageAspectFlagBits::eColor} {
        const vk::Device d = SharedInstance().GetDevice();
        sampler = d.createSampler({.magFilter = vk::Filter::eLinear,
                                   .minFilter = vk::Filter::eLinear,
                                   .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                                   .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                                   .addressModeW = vk::SamplerAddressMode::eClampToEdge})
                      .value;
        const vk::DescriptorSetLayoutBinding bindings[2] = {
            {.binding = 0,
             .descriptorType = vk::DescriptorType::eCombinedImageSampler,
             .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute},
            {.binding = 1,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .descriptorCount = 1,
             .stageFlags = vk::ShaderStageFlagBits::eCompute}};
        set_layout = d.createDescriptorSetLayout({.bindingCount = 2, .pBindings = bindings}).value;
        layout = d.createPipelineLayout({.setLayoutCount = 1, .pSetLayouts = &set_layout}).value;
        module = d.createShaderModule(
                      {.codeSize = sizeof(kBilinearUpscaleComp), .pCode = kBilinearUpscaleComp})
                     .value;
        pipeline =
            d.createComputePipeline({}, {.stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                   .module = module,
                                                   .pName = "main"},
                                         .layout = layout})
                .value;
        // The pool holds exactly one set with one descriptor of each type, matching the layout's
        // two bindings.
        const vk::DescriptorPoolSize sizes[2] = {{vk::DescriptorType::eCombinedImageSampler, 1},
                                                 {vk::DescriptorType::eStorageImage, 1}};
        pool =
            d.createDescriptorPool({.maxSets = 1, .poolSizeCount = 2, .pPoolSizes = sizes}).value;
        set = d.allocateDescriptorSets(
                   {.descriptorPool = pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout})
                  .value[0];
        // These layouts must match the transitions at the end of this constructor:
        // eShaderReadOnlyOptimal for the sampled input and eGeneral for the storage output.
        const vk::DescriptorImageInfo in{sampler, color.view,
                                         vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo out{{}, output.view, vk::ImageLayout::eGeneral};
        const vk::WriteDescriptorSet writes[2] = {
            {.dstSet = set,
             .dstBinding = 0,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eCombinedImageSampler,
             .pImageInfo = &in},
            {.dstSet = set,
             .dstBinding = 1,
             .descriptorCount = 1,
             .descriptorType = vk::DescriptorType::eStorageImage,
             .pImageInfo = &out}};
        d.updateDescriptorSets(writes, {});
        submitter.Record([&](vk::CommandBuffer cmd) {
            ToLayout(cmd, color, vk::ImageLayout::eShaderReadOnlyOptimal);
            ToLayout(cmd, output, vk::ImageLayout::eGeneral);
        });
        submitter.SubmitAndWait();
    }
    // Destroying the pool also frees the set. The pipeline goes before the module and layout it
    // was built from. The images and submitter are destroyed after this body.
    ~Bilinear() {
        const vk::Device d = SharedInstance().GetDevice();
        d.destroyDescriptorPool(pool);
        d.destroyPipeline(pipeline);
        d.destroyShaderModule(module);
        d.destroyPipelineLayout(layout);
        d.destroyDescriptorSetLayout(set_layout);
        d.destroySampler(sampler);
    }
    Image color, output;
    Submitter submitter;
    vk::Sampler sampler{};
    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout layout{};
    vk::ShaderModule module{};
    vk::Pipeline pipeline{};
    vk::DescriptorPool pool{};
    vk::DescriptorSet set{};
};

// Records the same bind and dispatch each iteration and waits for it, so consecutive dispatches
// never overlap and need no barrier between them.
void BM_BilinearCopy(benchmark::State& state) {
    Bilinear b;
    for (auto _ : state) {
        b.submitter.Record([&](vk::CommandBuffer cmd) {
            cmd.bindPipeline(vk::PipelineBindPoint::eCompute, b.pipeline);
            cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, b.layout, 0, b.set, {});
            // This gives 240 x 135 groups. The rounding up only matters for heights not divisible
            // by 8; here (1080 + 7) / 8 = 1087 / 8 = 135, the same as 1080 / 8.
            cmd.dispatch(kOW / 8, (kOH + 7) / 8, 1);
        });
        b.submitter.SubmitAndWait();
    }
}
BENCHMARK(BM_BilinearCopy)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// CPU cost of recording one upscale (never submitted; its frame is retired right away).
void BM_RecordThroughBridgeJobs(benchmark::State& state) {
    // Records the full upscale each iteration without submitting it. RetireFrames and the tick
    // advance are paused so that only recording is timed, and the next Record resets the
    // unsubmitted buffer.
    Upscale up;
    uint64_t tick = 1;
    for (auto _ : state) {
        up.submitter.Record([&](vk::CommandBuffer cmd) { up.Record(cmd, tick); });
        state.PauseTiming();
        ffxVkPortableUpscaleContextRetireFrames(up.context, tick);
        ++tick;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecordThroughBridgeJobs)->Unit(benchmark::kMicrosecond);

// The same number of compute passes (six, with a barrier before each) recorded with a pipeline
// and a descriptor set made once.
void BM_RecordPrebuiltSets(benchmark::State& state) {
    Upscale up; // for its images and command buffer
    const VkDevice device = static_cast<VkDevice>(SharedInstance().GetDevice());
    (void)Ffx::GetDeviceFunctions(device, VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr);
    const uint32_t* code = nullptr;
    uint32_t words = 0;
    ffxVkFsr3_3_1_5GetEmbeddedModule(10, 7, &code, &words); // reactive-mask generation
    const FfxVkFsr3_3_1_5PipelineCreateInfo info{40, device, nullptr, code, words};
    FfxVkFsr3_3_1_5BridgePipeline pipeline{};
    if (ffxVkFsr3_3_1_5CreatePipeline(&info, &pipeline) != 0) {
        std::abort();
    }
    // A 256-byte uniform buffer that the first entry binds in full as the module's constant
    // buffer. Nothing is written to it, because the passes are only recorded.
    const vk::Buffer cb =
        SharedInstance()
            .GetDevice()
            .createBuffer({.size = 256, .usage = vk::BufferUsageFlagBits::eUniformBuffer})
            .value;
    // Each entry names a binding of the module and gives either an image view with its layout or a
    // buffer with an offset and range. The views reuse the Upscale images, so their layouts match
    // the transitions its constructor made.
    const FfxVkFsr3_3_1_5DescriptorEntry entries[4] = {
        {"cbGenerateReactive", VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED, static_cast<VkBuffer>(cb),
         0, 256},
        {"r_input_opaque_only", static_cast<VkImageView>(up.color.view),
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_NULL_HANDLE, 0, 0},
        {"r_input_color_jittered", static_cast<VkImageView>(up.color.view),
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_NULL_HANDLE, 0, 0},
        {"rw_output_autoreactive", static_cast<VkImageView>(up.output.view),
         VK_IMAGE_LAYOUT_GENERAL, VK_NULL_HANDLE, 0, 0}};
    FfxVkFsr3_3_1_5DescriptorSet set{};
    // The output view is RGBA16F where the module writes r8: recorded only, never run.
    if (ffxVkFsr3_3_1_5CreateDescriptorSet(&pipeline, entries, 4, &set) != 0) {
        std::abort();
    }
    // Only recording is timed; the buffer is never submitted, and the next Record resets it.
    for (auto _ : state) {
        up.submitter.Record([&](vk::CommandBuffer cmd) {
            // Each pass binds the pipeline and set again behind its own barrier, as separate
            // passes would, so the comparison counts per-pass overhead.
            for (int pass = 0; pass < 6; ++pass) {
                const vk::MemoryBarrier2 b{
                    .srcStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                    .srcAccessMask = vk::AccessFlagBits2::eShaderWrite,
                    .dstStageMask = vk::PipelineStageFlagBits2::eComputeShader,
                    .dstAccessMask = vk::AccessFlagBits2::eShaderRead};
                cmd.pipelineBarrier2(
                    vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &b});
                cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline.pipeline);
                cmd.bindDescriptorSets(vk::PipelineBindPoint::eCompute, pipeline.layout, 0,
                                       vk::DescriptorSet{set.set}, {});
                // This gives 120 x 68 groups: 960 / 8 = 120, and 540 / 8 = 67.5, rounded up to 68.
                cmd.dispatch(120, 68, 1);
            }
        });
    }
    // The set is destroyed before the pipeline whose layout it was made from. The buffer goes
    // last, and the Upscale is destroyed when the function returns.
    ffxVkFsr3_3_1_5DestroyDescriptorSet(&set);
    ffxVkFsr3_3_1_5DestroyPipeline(&pipeline);
    SharedInstance().GetDevice().destroyBuffer(cb);
}
BENCHMARK(BM_RecordPrebuiltSets)->Unit(benchmark::kMicrosecond);

} // namespace

// The reporter keeps each benchmark's result by name, so both ratios can be printed after all
// runs. A ratio at or under the printed aim meets the target.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("FSR 3.1 upscale 960x540->1920x1080 / bilinear copy shader: %.2fx (aim <= 8x)\n",
                reporter.Ratio("BM_Fsr3Upscale", "BM_BilinearCopy"));
    std::printf("Recording through bridge jobs / prebuilt sets: %.2fx (aim <= 4x)\n",
                reporter.Ratio("BM_RecordThroughBridgeJobs", "BM_RecordPrebuiltSets"));
    benchmark::Shutdown();
    return 0;
}
