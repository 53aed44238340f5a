// The frame generator (see vk_frame_generator.h).

#include "video_core/renderer_vulkan/vk_frame_generator.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gpu/dlss_bridge/dlss_files.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/ffx/ffx_fg_context.h"
#include "video_core/renderer_vulkan/host_passes/frame_gen_inputs_comp.h"
#include "video_core/renderer_vulkan/host_passes/frame_gen_ui_comp.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

using DT = vk::DescriptorType;

constexpr const char* kPrefix = "Frame generation: ";

// Uses the steady clock so that the differences Generate takes never go negative when the wall
// clock changes.
s64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

VtSettings::Values& Settings() {
    return VtSettings::Get();
}

// Records image barriers only; the memory and buffer barrier counts stay zero.
void Barriers(vk::CommandBuffer cmd, std::span<const vk::ImageMemoryBarrier2> barriers) {
    cmd.pipelineBarrier2(vk::DependencyInfo{
        .imageMemoryBarrierCount = static_cast<u32>(barriers.size()),
        .pImageMemoryBarriers = barriers.data(),
    });
}

// The view covers mip 0 and layer 0 of the colour aspect only, matching the single-level,
// single-layer images this file creates.
vk::ImageView MakeView(vk::Device device, vk::Image image, vk::Format format,
                       vk::ComponentMapping components = {}) {
    auto [r, view] = device.createImageView(vk::ImageViewCreateInfo{
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .components = components,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    });
    Check(r);
    return view;
}

/// "R8G8B8A8Unorm" and so on; "invalid ( <hex> )" for a value Vulkan-Hpp does not know.
std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

} // namespace

// Publishes the highest multiplier as the DLSS generated count plus one, so 3 generated frames
// give 4 and a missing DLSS gives 1. It then reads the depth-inversion override, switches a DLSS
// request down to FSR 3.1 when DLSS cannot generate frames, and prints the mode in use.
FrameGenerator::FrameGenerator(const Instance& instance_, Scheduler& scheduler_,
                               FrameGenDlss* dlss_)
    : instance{instance_}, scheduler{scheduler_}, dlss{dlss_},
      depth_input{instance_.GetDevice(), instance_.GetAllocator()},
      motion_input{instance_.GetDevice(), instance_.GetAllocator()}, hudless_image{
                                                                         instance_.GetDevice(),
                                                                         instance_.GetAllocator()} {
    auto& settings = Settings();
    const s32 n = dlss ? dlss->FrameGenMaxCount() : 0;
    settings.frame_gen_max.store(static_cast<u32>(n + 1), std::memory_order_relaxed);
    // Only a leading '1' sets depth_inverted; any other value set in the variable clears it.
    if (const char* v = std::getenv("VT_DEPTH_INVERTED")) {
        depth_inverted = v[0] == '1';
    }
    // The mode values are 2 for DLSS, 1 for FSR 3.1 and 0 for off, as the printouts here and in
    // Fail show. A DLSS request with no generated frames available is moved to FSR.
    if (n < 1 && settings.frame_gen.load(std::memory_order_relaxed) == 2) {
        // The reasons name this platform's library files.
        char reason[160];
        // snprintf truncates any reason longer than the 160-byte buffer instead of overrunning it.
        if (!dlss) {
            std::snprintf(reason, sizeof(reason), "%s and %s are not installed", DlssFiles::kBridge,
                          DlssFiles::kRuntime);
        } else if (dlss->Available()) {
            std::snprintf(reason, sizeof(reason),
                          "GeForce RTX 40 or newer, %s and a current driver are needed",
                          DlssFiles::kFrameGeneration);
        } else {
            std::snprintf(reason, sizeof(reason), "DLSS is unavailable on this system");
        }
        std::printf("%sDLSS Frame Generation unavailable (%s); using FSR 3.1\n", kPrefix, reason);
        settings.frame_gen_message.store("DLSS Frame Generation needs a GeForce RTX 40 or newer",
                                         std::memory_order_relaxed);
        settings.frame_gen.store(1, std::memory_order_relaxed);
    }
    const u32 mode = settings.frame_gen.load(std::memory_order_relaxed);
    if (mode != 0) {
        const u32 multiplier = settings.frame_gen_multiplier.load(std::memory_order_relaxed);
        // FSR adds one frame per real frame, so its ceiling is 2; for DLSS the ceiling is n + 1.
        // With FSR and a multiplier of 4, the printout says 2x.
        const u32 most = mode == 2 ? static_cast<u32>(n + 1) : 2u;
        std::printf("%s%s, %ux\n", kPrefix, mode == 2 ? "DLSS" : "FSR 3.1",
                    std::min(most, multiplier));
    }
    std::fflush(stdout);
}

FrameGenerator::~FrameGenerator() {
    // The FSR context goes first, while the scheduler and device it waits on still exist.
    // Destroying a null Vulkan handle is allowed, so passes and views that were never created are
    // fine here.
    DestroyFsr3();
    if (dlss) {
        dlss->ReleaseFrameGen();
    }
    const vk::Device device = instance.GetDevice();
    DestroyHudless();
    for (Pass* pass : {&input_pass, &compose_pass}) {
        device.destroyPipeline(pass->pipeline);
        device.destroyPipelineLayout(pass->layout);
        device.destroyDescriptorSetLayout(pass->set_layout);
    }
    device.destroyImageView(depth_input_view);
    device.destroyImageView(motion_input_view);
}

f32 FrameGenerator::FrameTimeMs(s64 elapsed_ns) {
    const f32 t = static_cast<f32>(static_cast<f64>(elapsed_ns) / 1'000'000.0);
    // Converts nanoseconds to milliseconds, so 8'333'333 ns gives about 8.33. A non-positive
    // result, such as on the first call when last_time is zero, or one of 200 ms or more, falls
    // back to 16.6.
    return t > 0.0f && t < 200.0f ? t : 16.6f;
}

bool FrameGenerator::Wanted() const {
    return Settings().frame_gen.load(std::memory_order_relaxed) != 0;
}

void FrameGenerator::CreatePipeline() {
    // Pipelines are built lazily on first use. A non-null input pipeline means both passes already
    // exist, which is why it is built last.
    if (input_pass.pipeline) {
        return;
    }
    const vk::Device device = instance.GetDevice();
    auto make = [&](Pass& pass, std::span<const DT> types, std::span<const u32> code) {
        pass.set_layout =
            CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
        // Eight bytes of push constants: two f32 sizes for the input pass, and two s32 sizes for
        // the compose pass.
        const vk::PushConstantRange range{
            .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 8};
        auto [r, layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &pass.set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &range,
        });
        Check(r);
        pass.layout = layout;
        const vk::ShaderModule module = CompileSPV(code, device);
        auto [pr, pipeline] = device.createComputePipeline(
            {}, vk::ComputePipelineCreateInfo{
                    .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                              .module = module,
                              .pName = "main"},
                    .layout = pass.layout,
                });
        Check(pr);
        // The pipeline no longer needs the module once it has been created, so the module is
        // destroyed straight away.
        device.destroyShaderModule(module);
        pass.pipeline = pipeline;
    };
    // The binding order matches the writes in ComposeUi: 0 is the storage target, 1 the real
    // picture and 2 the picture before the UI. The input pass samples at 0 and stores at 1.
    static constexpr std::array<DT, 3> compose_types{DT::eStorageImage, DT::eSampledImage,
                                                     DT::eSampledImage};
    static constexpr std::array<DT, 2> input_types{DT::eSampledImage, DT::eStorageImage};
    make(compose_pass, compose_types, FRAME_GEN_UI_COMP);
    // Last: its existence marks both made.
    make(input_pass, input_types, FRAME_GEN_INPUTS_COMP);
}

// Recreates both input images only when the size changes. The reset flag is set because history at
// the old size can no longer be used.
void FrameGenerator::EnsureInputs(u32 width, u32 height) {
    if (depth_input.image && input_width == width && input_height == height) {
        return;
    }
    // Waits on work already submitted before destroying images that this work may still be
    // reading.
    scheduler.WaitSubmitted();
    const vk::Device device = instance.GetDevice();
    const auto make = [&](VideoCore::UniqueImage& image, vk::ImageView& view, vk::Format format) {
        device.destroyImageView(view);
        view = vk::ImageView{};
        image.Destroy();
        image.Create(vk::ImageCreateInfo{
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
                     vk::ImageUsageFlagBits::eTransferSrc,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        view = MakeView(device, image.image, format);
    };
    // Depth is held as one 32-bit float per texel and motion as two 16-bit floats per texel. Both
    // images are sampled, storage and transfer-source capable.
    make(depth_input, depth_input_view, vk::Format::eR32Sfloat);
    make(motion_input, motion_input_view, vk::Format::eR16G16Sfloat);
    input_width = width;
    input_height = height;
    reset = true;
}

vk::ImageView FrameGenerator::BeginCapture(vk::CommandBuffer cmd, vk::ImageView depth_view,
                                           u32 width, u32 height) {
    // A null view tells the caller that nothing was captured this frame, and EndCapture then has
    // nothing to finish.
    if (!Wanted() || !depth_view || width == 0 || height == 0) {
        return {};
    }
    CreatePipeline();
    EnsureInputs(width, height);
    // The undefined old layout discards the previous frame's contents. Earlier reads by any stage
    // must finish before this frame's compute writes begin.
    const std::array barriers{
        MakeImageBarrier(depth_input.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                         vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite),
        MakeImageBarrier(motion_input.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
                         vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite),
    };
    Barriers(cmd, barriers);
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, input_pass.pipeline);
    const vk::DescriptorImageInfo source{.imageView = depth_view,
                                         .imageLayout = vk::ImageLayout::eGeneral};
    const vk::DescriptorImageInfo target{.imageView = depth_input_view,
                                         .imageLayout = vk::ImageLayout::eGeneral};
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = DT::eSampledImage,
                               .pImageInfo = &source},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = DT::eStorageImage,
                               .pImageInfo = &target},
    };
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, input_pass.layout, 0, writes);
    // The depth source size is pushed as floats, for example 1920.0 and 1080.0.
    const std::array<f32, 2> size{static_cast<f32>(width), static_cast<f32>(height)};
    cmd.pushConstants(input_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(size),
                      size.data());
    // Work groups are 8x8, rounded up: 1920x1080 gives 240x135 groups, and a width of 1001 gives
    // 126.
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
    // Returns the motion-vector image's view to the caller; BeginCapture itself writes only
    // depth_input.
    return motion_input_view;
}

void FrameGenerator::EndCapture(vk::CommandBuffer cmd, std::array<f32, 2> jitter_,
                                bool camera_valid) {
    // Makes the compute writes to both inputs visible to later shader reads by any stage.
    const std::array barriers{
        MakeImageBarrier(
            depth_input.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead),
        MakeImageBarrier(
            motion_input.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead),
    };
    Barriers(cmd, barriers);
    DumpIfRequested(cmd, depth_input.image, input_width, input_height, "depth");
    DumpIfRequested(cmd, motion_input.image, input_width, input_height, "motion");
    // An invalid camera sets reset, so the next generation starts without history.
    if (!camera_valid) {
        reset = true;
    }
    // Generate uses these inputs only while this flag is set, and the jitter stored here goes to
    // both back ends.
    inputs_captured = true;
    jitter = jitter_;
}

void FrameGenerator::DumpIfRequested(vk::CommandBuffer cmd, vk::Image image, u32 width, u32 height,
                                     const char* name) {
    // The variable is read once per process, but the file's existence is checked on every call, so
    // creating the file turns dumps on at run time.
    static const char* const trigger = std::getenv("VT_FRAME_DUMP_TRIGGER");
    if (!trigger || trigger[0] == '\0' || !image || width == 0 || height == 0) {
        return;
    }
    std::error_code ec;
    if (!std::filesystem::exists(trigger, ec)) {
        return;
    }
    Allocator& allocator = instance.GetAllocator();
    // Four bytes per texel fits both R32Sfloat and R16G16Sfloat, so 1920x1080 needs 8'294'400
    // bytes.
    const u64 bytes = u64{width} * height * 4;
    vk::Buffer buffer{};
    Allocation* allocation = nullptr;
    AllocationInfo info{};
    if (allocator.CreateBuffer(
            vk::BufferCreateInfo{.size = bytes, .usage = vk::BufferUsageFlagBits::eTransferDst},
            AllocationCreateInfo{.usage = MemoryUsage::Download,
                                 .mapped = true,
                                 .required = vk::MemoryPropertyFlagBits::eHostVisible},
            buffer, allocation, &info) != vk::Result::eSuccess) {
        // If the buffer cannot be created, the dump is silently skipped.
        return;
    }
    // This broad barrier orders every earlier write before the transfer read of the copy.
    const vk::MemoryBarrier2 barrier{.srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
                                     .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
                                     .dstStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                                     .dstAccessMask = vk::AccessFlagBits2::eTransferRead};
    cmd.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
    const vk::BufferImageCopy region{
        .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .imageExtent = {width, height, 1},
    };
    // The image is read in General layout, which is where EndCapture leaves it.
    cmd.copyImageToBuffer(image, vk::ImageLayout::eGeneral, buffer, region);
    const char* dir = std::getenv("VT_DUMP_DIR");
    char path[512];
    std::snprintf(path, sizeof(path), "%s/fg_%s_%ux%u.raw", dir && dir[0] ? dir : "out/dump", name,
                  width, height);
    // The copy is only recorded at this point, so reading the bytes and freeing the buffer are
    // handed to the scheduler for later. Everything is captured by value except the allocator.
    scheduler.DeferPriorityOperation(
        [&allocator, buffer, allocation, data = info.mapped_data, bytes, file = std::string(path)] {
            (void)allocator.Invalidate(allocation, 0, bytes);
            if (std::FILE* f = std::fopen(file.c_str(), "wb")) {
                std::fwrite(data, 1, bytes, f);
                std::fclose(f);
            }
            allocator.DestroyBuffer(buffer, allocation);
        });
}

void FrameGenerator::DestroyHudless() {
    const vk::Device device = instance.GetDevice();
    // Views are destroyed before the image they refer to.
    for (const HudlessView& v : hudless_views) {
        device.destroyImageView(v.view);
    }
    hudless_views.clear();
    hudless_image.Destroy();
}

void FrameGenerator::CaptureHudless(vk::CommandBuffer cmd, vk::Image source, vk::Format format,
                                    u32 width, u32 height) {
    // The copy happens at most once per frame, and only after inputs were captured. Generate
    // clears both flags.
    if (!Wanted() || !inputs_captured || width == 0 || height == 0 || hudless_captured) {
        return;
    }
    if (!hudless_image.image || hudless_format != format || hudless_width != width ||
        hudless_height != height) {
        scheduler.WaitSubmitted();
        DestroyHudless();
        // Recreated when format or size changes. MutableFormat lets Hudless create views in
        // formats other than the creation format.
        hudless_image.Create(vk::ImageCreateInfo{
            .flags = vk::ImageCreateFlagBits::eMutableFormat,
            .imageType = vk::ImageType::e2D,
            .format = format,
            .extent = {width, height, 1},
            .mipLevels = 1,
            .arrayLayers = 1,
            .samples = vk::SampleCountFlagBits::e1,
            .tiling = vk::ImageTiling::eOptimal,
            .usage = vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eSampled,
            .sharingMode = vk::SharingMode::eExclusive,
            .initialLayout = vk::ImageLayout::eUndefined,
        });
        hudless_format = format;
        hudless_width = width;
        hudless_height = height;
    }
    // The undefined old layout is used because the copy replaces the whole image.
    const std::array to_copy{MakeImageBarrier(
        hudless_image.image, vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal,
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead,
        vk::PipelineStageFlagBits2::eAllTransfer, vk::AccessFlagBits2::eTransferWrite)};
    Barriers(cmd, to_copy);
    const vk::ImageCopy region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
        .extent = {width, height, 1},
    };
    // The source must already be in TransferSrcOptimal; this function adds no barrier for it.
    cmd.copyImage(source, vk::ImageLayout::eTransferSrcOptimal, hudless_image.image,
                  vk::ImageLayout::eTransferDstOptimal, region);
    const std::array to_read{MakeImageBarrier(
        hudless_image.image, vk::ImageLayout::eTransferDstOptimal,
        vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eAllTransfer,
        vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eAllCommands,
        vk::AccessFlagBits2::eShaderRead)};
    Barriers(cmd, to_read);
    hudless_captured = true;
    // A function-local static, so the message prints once per process, not once per generator.
    static bool printed = false;
    if (!printed) {
        printed = true;
        std::printf("%sthe picture before the UI, %ux%u %s\n", kPrefix, width, height,
                    FormatName(format).c_str());
        std::fflush(stdout);
    }
}

vk::ImageView FrameGenerator::Hudless(vk::Format format, vk::Extent2D& extent) {
    // Returns a null view, and leaves extent untouched, unless both the picture and the inputs of
    // this frame were captured.
    if (!hudless_captured || !inputs_captured || !hudless_image.image) {
        return {};
    }
    extent = vk::Extent2D{hudless_width, hudless_height};
    // Views are cached one per format and kept until DestroyHudless runs.
    for (const HudlessView& v : hudless_views) {
        if (v.format == format) {
            return v.view;
        }
    }
    const vk::ImageView view = MakeView(instance.GetDevice(), hudless_image.image, format,
                                        vk::ComponentMapping{.a = vk::ComponentSwizzle::eOne});
    hudless_views.push_back({format, view});
    return view;
}

void FrameGenerator::ComposeUi(vk::CommandBuffer cmd, vk::ImageView real_view,
                               vk::ImageView hudless_view, const Output& target, u32 width,
                               u32 height) {
    // The target is already in General after Generate's output barrier; this barrier only orders
    // earlier writes before the compute read and write.
    const std::array barrier{MakeImageBarrier(
        target.image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
        vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderWrite,
        vk::PipelineStageFlagBits2::eComputeShader,
        vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite)};
    Barriers(cmd, barrier);
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, compose_pass.pipeline);
    const vk::DescriptorImageInfo infos[3] = {
        {.imageView = target.view, .imageLayout = vk::ImageLayout::eGeneral},
        {.imageView = real_view, .imageLayout = vk::ImageLayout::eGeneral},
        {.imageView = hudless_view, .imageLayout = vk::ImageLayout::eGeneral},
    };
    const std::array writes{
        vk::WriteDescriptorSet{.dstBinding = 0,
                               .descriptorCount = 1,
                               .descriptorType = DT::eStorageImage,
                               .pImageInfo = &infos[0]},
        vk::WriteDescriptorSet{.dstBinding = 1,
                               .descriptorCount = 1,
                               .descriptorType = DT::eSampledImage,
                               .pImageInfo = &infos[1]},
        vk::WriteDescriptorSet{.dstBinding = 2,
                               .descriptorCount = 1,
                               .descriptorType = DT::eSampledImage,
                               .pImageInfo = &infos[2]},
    };
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, compose_pass.layout, 0, writes);
    // The size is pushed as signed integers, unlike the float sizes of the input pass.
    const std::array<s32, 2> size{static_cast<s32>(width), static_cast<s32>(height)};
    cmd.pushConstants(compose_pass.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(size),
                      size.data());
    cmd.dispatch((width + 7) / 8, (height + 7) / 8, 1);
}

void FrameGenerator::SkipFrame() {
    // Drops this frame's captures and forces the next generation to start without history.
    hudless_captured = false;
    inputs_captured = false;
    reset = true;
}

// Returns how many outputs were written, up to three. On any skip or failure it returns 0 and sets
// reset. Only a success clears reset, so history carries over only between consecutive successful
// frames.
u32 FrameGenerator::Generate(vk::CommandBuffer cmd, vk::Image image, vk::ImageView view,
                             vk::ImageUsageFlags usage, vk::Image hud_image, vk::ImageView hud_view,
                             u32 width, u32 height, std::span<const Output> outputs) {
    const s64 now = NowNs();
    const s64 elapsed = now - last_time;
    last_time = now;

    // Free the FSR frames the GPU has finished, without waiting.
    Semaphore* timeline = scheduler.GetMasterSemaphore();
    // Retires the FSR frames the GPU has finished, oldest first. The timeline is refreshed only
    // when the cached value says a frame is still busy. The loop stops at the first frame that is
    // still unfinished, because frames were queued in tick order.
    while (fsr_context && !pending.empty()) {
        if (!timeline->IsFree(pending.front().tick)) {
            timeline->Refresh();
            if (!timeline->IsFree(pending.front().tick)) {
                break;
            }
        }
        ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(fsr_context, pending.front().frame_id);
        pending.pop_front();
    }

    const s32 mode = static_cast<s32>(Settings().frame_gen.load(std::memory_order_relaxed));
    // The flag is read before both captures are cleared, so each set of captured inputs feeds at
    // most one Generate.
    const bool captured = inputs_captured;
    hudless_captured = false;
    inputs_captured = false;
    if (mode != last_mode) {
        last_mode = mode;
        reset = true;
    }
    // The UI counts as kept out only when both an image and a view of the picture before the UI
    // are given. Switching between the two cases resets history.
    const bool kept_out = hud_image && hud_view;
    if (kept_out != ui_kept_out) {
        ui_kept_out = kept_out;
        reset = true;
        std::printf("%s%s\n", kPrefix,
                    kept_out ? "UI kept out of the generated frames"
                             : "frames without a picture before the UI");
        std::fflush(stdout);
    }
    // Early exit: the mode is off, nothing was captured, the size is zero or there are no outputs.
    // Reset stays set for the next frame.
    if (mode == 0 || !captured || width == 0 || height == 0 || outputs.empty()) {
        reset = true;
        return 0;
    }
    // Waits for transfer, colour-attachment or shader writes by any stage before shader reads of
    // the source. The layout stays General.
    const auto source_barrier = [&](vk::Image target) {
        const std::array b{MakeImageBarrier(
            target, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
            vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eTransferWrite | vk::AccessFlagBits2::eColorAttachmentWrite |
                vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderRead)};
        Barriers(cmd, b);
    };
    source_barrier(image);
    if (kept_out) {
        source_barrier(hud_image);
    }
    // At most three outputs are used, the size of the barrier arrays.
    const u32 k = std::min<u32>(static_cast<u32>(outputs.size()), 3u);
    std::array<vk::ImageMemoryBarrier2, 3> out_barriers{};
    for (u32 i = 0; i < k; ++i) {
        out_barriers[i] =
            MakeImageBarrier(outputs[i].image, vk::ImageLayout::eUndefined,
                             vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eAllCommands,
                             vk::AccessFlagBits2::eNone, vk::PipelineStageFlagBits2::eAllCommands,
                             vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite);
    }
    Barriers(cmd, std::span{out_barriers.data(), k});

    u32 result = 0;
    if (mode == 2) {
        const u32 m = Settings().frame_gen_multiplier.load(std::memory_order_relaxed);
        const s32 max_count = dlss ? dlss->FrameGenMaxCount() : 0;
        const u32 c = dlss ? std::min<u32>(k, static_cast<u32>(std::max(max_count, 0))) : 0u;
        // Example: multiplier 4, a DLSS maximum of 3 and three outputs give c = 3 and count =
        // min(3, 3) = 3. A multiplier below 2 gives 1, even when c is 0.
        const u32 count = m >= 2 ? std::min(c, m - 1) : 1u;
        result = GenerateDlss(cmd, image, view, kept_out ? hud_image : vk::Image{},
                              kept_out ? hud_view : vk::ImageView{}, width, height, outputs, count);
    } else {
        const f32 t = FrameTimeMs(elapsed);
        if (kept_out) {
            // With the UI kept out, FSR interpolates the picture before the UI. The compose pass
            // then writes outputs[0] from the real view and the view before the UI.
            if (GenerateFsr3(cmd, hud_image, usage, width, height, outputs[0], t) == 0) {
                reset = true;
                return 0;
            }
            ComposeUi(cmd, view, hud_view, outputs[0], width, height);
            result = 1;
        } else {
            result = GenerateFsr3(cmd, image, usage, width, height, outputs[0], t);
        }
    }
    if (result == 0) {
        reset = true;
        return 0;
    }
    reset = false;
    std::array<vk::ImageMemoryBarrier2, 3> done{};
    // Only outputs that were actually written get the barrier that makes them readable by
    // transfer.
    const u32 n = std::min<u32>(result, k);
    for (u32 i = 0; i < n; ++i) {
        done[i] = MakeImageBarrier(
            outputs[i].image, vk::ImageLayout::eGeneral, vk::ImageLayout::eGeneral,
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eShaderWrite,
            vk::PipelineStageFlagBits2::eAllCommands, vk::AccessFlagBits2::eTransferRead);
    }
    Barriers(cmd, std::span{done.data(), n});
    return result;
}

u32 FrameGenerator::GenerateDlss(vk::CommandBuffer cmd, vk::Image image, vk::ImageView view,
                                 vk::Image hud_image, vk::ImageView hud_view, u32 width, u32 height,
                                 std::span<const Output> outputs, u32 count) {
    // Without DLSS frame generation, Fail switches to FSR 3.1 and the frame yields nothing.
    if (!dlss || dlss->FrameGenMaxCount() <= 0) {
        Fail(2, "DLSS Frame Generation is unavailable");
        return 0;
    }
    const FrameGenDlss::Desc desc{width, height, VK_FORMAT_R8G8B8A8_UNORM, input_width,
                                  input_height};
    // The feature is rebuilt whenever the output size or input size changes. The wait comes first
    // because recorded work may still use the old feature.
    if (!dlss->HasFrameGen(desc)) {
        scheduler.WaitSubmitted();
        dlss->ReleaseFrameGen();
        if (!dlss->CreateFrameGen(static_cast<VkCommandBuffer>(cmd), desc)) {
            Fail(2, "DLSS Frame Generation feature creation failed");
            return 0;
        }
        // A newly created feature has no history.
        reset = true;
    }
    // A count of 0 still creates the feature but generates nothing.
    if (count == 0) {
        return 0;
    }
    const auto resource = [](vk::Image img, vk::ImageView v, VkFormat format, u32 w, u32 h) {
        return FrameGenDlss::Resource{static_cast<VkImage>(img),
                                      static_cast<VkImageView>(v),
                                      format,
                                      VK_IMAGE_ASPECT_COLOR_BIT,
                                      w,
                                      h};
    };
    // One evaluation per output; index runs from 1 to count and each evaluation writes outputs[i].
    // Any failure ends the frame with 0, even if earlier outputs were written.
    for (u32 i = 0; i < count; ++i) {
        FrameGenDlss::Frame frame{};
        frame.backbuffer = resource(image, view, VK_FORMAT_R8G8B8A8_UNORM, width, height);
        frame.depth = resource(depth_input.image, depth_input_view, VK_FORMAT_R32_SFLOAT,
                               input_width, input_height);
        frame.motion = resource(motion_input.image, motion_input_view, VK_FORMAT_R16G16_SFLOAT,
                                input_width, input_height);
        frame.output =
            resource(outputs[i].image, outputs[i].view, VK_FORMAT_R8G8B8A8_UNORM, width, height);
        if (hud_image) {
            frame.hudless = resource(hud_image, hud_view, VK_FORMAT_R8G8B8A8_UNORM, width, height);
        }
        frame.jitter_x = jitter[0];
        frame.jitter_y = jitter[1];
        // The same fixed near, far and field-of-view values are also given to FSR 3.1.
        frame.near_plane = 0.1f;
        frame.far_plane = 10000.0f;
        frame.fov = 1.0f;
        frame.depth_inverted = depth_inverted;
        frame.reset = reset;
        frame.count = count;
        frame.index = i + 1;
        if (!dlss->EvaluateFrameGen(static_cast<VkCommandBuffer>(cmd), frame)) {
            Fail(2, "DLSS Frame Generation evaluation failed");
            return 0;
        }
    }
    return count;
}

u32 FrameGenerator::GenerateFsr3(vk::CommandBuffer cmd, vk::Image image, vk::ImageUsageFlags usage,
                                 u32 width, u32 height, const Output& output, f32 frame_time) {
    // The context is sized for fixed output and input sizes, so any change destroys it and the
    // code below rebuilds it.
    if (fsr_context && (fsr_output_width != width || fsr_output_height != height ||
                        fsr_input_size != std::array<u32, 2>{input_width, input_height})) {
        DestroyFsr3();
    }
    if (!fsr_context) {
        const FfxVkFsr3_3_1_6FrameGenerationCreateInfo info{
            .physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
            .device = static_cast<VkDevice>(instance.GetDevice()),
            .maxRenderWidth = input_width,
            .maxRenderHeight = input_height,
            .displayWidth = width,
            .displayHeight = height,
            .backBufferFormat = VK_FORMAT_R8G8B8A8_UNORM,
        };
        // A non-zero return means failure; Fail then turns frame generation off.
        if (ffxVkFsr3_3_1_6FrameGenerationContextCreate(&info, &fsr_context) != 0) {
            fsr_context = nullptr;
            Fail(1, "FSR 3.1 frame generation context creation failed");
            return 0;
        }
        fsr_output_width = width;
        fsr_output_height = height;
        fsr_input_size = {input_width, input_height};
        reset = true;
        uint64_t usage_bytes[2]{};
        ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(fsr_context, usage_bytes);
        // Prints the first usage value in megabytes of 1'000'000 bytes.
        std::printf("%sFSR 3.1 %ux%u (depth and motion %ux%u), %.1f MB\n", kPrefix, width, height,
                    input_width, input_height, static_cast<f64>(usage_bytes[0]) / 1'000'000.0);
        std::fflush(stdout);
    }
    // Ids start at 1 and grow by one per call; retirement and DestroyFsr3 use them.
    const u64 id = ++frame_counter;
    const u32 color_usage = static_cast<u32>(usage);
    // Depth and motion are declared sampled and storage, usages their images were created with in
    // EnsureInputs.
    const u32 input_usage =
        static_cast<u32>(vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage);
    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo prepare{};
    prepare.commandBuffer = static_cast<VkCommandBuffer>(cmd);
    prepare.color = {static_cast<VkImage>(image),
                     VK_FORMAT_R8G8B8A8_UNORM,
                     width,
                     height,
                     VK_IMAGE_LAYOUT_GENERAL,
                     color_usage};
    prepare.depth = {static_cast<VkImage>(depth_input.image),
                     VK_FORMAT_R32_SFLOAT,
                     input_width,
                     input_height,
                     VK_IMAGE_LAYOUT_GENERAL,
                     input_usage};
    prepare.motionVectors = {static_cast<VkImage>(motion_input.image),
                             VK_FORMAT_R16G16_SFLOAT,
                             input_width,
                             input_height,
                             VK_IMAGE_LAYOUT_GENERAL,
                             input_usage};
    prepare.renderWidth = input_width;
    prepare.renderHeight = input_height;
    prepare.jitterX = jitter[0];
    prepare.jitterY = jitter[1];
    prepare.motionVectorScaleX = 1.0f;
    prepare.motionVectorScaleY = 1.0f;
    prepare.frameTimeMs = frame_time;
    prepare.minLuminance = 0.0f;
    prepare.maxLuminance = 1.0f;
    prepare.transferFunction = 0;
    prepare.cameraNear = 0.1f;
    prepare.cameraFar = 10000.0f;
    prepare.metersPerUnit = 1.0f;
    prepare.verticalFov = 1.0f;
    // Unit axes: up is +Y, right is +X and forward is +Z.
    prepare.cameraUp[1] = 1.0f;
    prepare.cameraRight[0] = 1.0f;
    prepare.cameraForward[2] = 1.0f;
    prepare.frameId = id;
    prepare.reset = reset ? 1u : 0u;
    if (ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(fsr_context, &prepare) != 0) {
        // Even a failed prepare queues the id, so it is retired once its tick completes.
        pending.push_back({id, scheduler.CurrentTick()});
        Fail(1, "FSR 3.1 frame generation (prepare) failed");
        return 0;
    }
    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo dispatch{};
    dispatch.commandBuffer = static_cast<VkCommandBuffer>(cmd);
    dispatch.color = prepare.color;
    dispatch.output = {static_cast<VkImage>(output.image),
                       VK_FORMAT_R8G8B8A8_UNORM,
                       width,
                       height,
                       VK_IMAGE_LAYOUT_GENERAL,
                       static_cast<u32>(vk::ImageUsageFlagBits::eTransferSrc |
                                        vk::ImageUsageFlagBits::eSampled |
                                        vk::ImageUsageFlagBits::eStorage)};
    dispatch.displayWidth = width;
    dispatch.displayHeight = height;
    dispatch.frameTimeMs = frame_time;
    dispatch.cameraNear = 0.1f;
    dispatch.cameraFar = 10000.0f;
    dispatch.metersPerUnit = 1.0f;
    dispatch.verticalFov = 1.0f;
    dispatch.minLuminance = 0.0f;
    dispatch.maxLuminance = 1.0f;
    dispatch.transferFunction = 0;
    dispatch.frameId = id;
    dispatch.reset = reset ? 1u : 0u;
    const int rc = ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(fsr_context, &dispatch);
    // Queued whether or not the dispatch succeeded, so that every recorded id is retired later.
    pending.push_back({id, scheduler.CurrentTick()});
    if (rc != 0) {
        Fail(1, "FSR 3.1 frame generation (dispatch) failed");
        return 0;
    }
    return 1;
}

void FrameGenerator::DestroyFsr3() {
    if (!fsr_context) {
        return;
    }
    // Waits for submitted work, retires the newest id, then destroys the context. Pending ids are
    // cleared because they belonged to that context.
    scheduler.WaitSubmitted();
    ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(fsr_context, frame_counter);
    ffxVkFsr3_3_1_6FrameGenerationContextDestroy(fsr_context);
    fsr_context = nullptr;
    pending.clear();
}

void FrameGenerator::Fail(u32 mode, const char* reason) {
    std::printf("%s%s; %s\n", kPrefix, reason, mode == 2 ? "using FSR 3.1" : "off");
    std::fflush(stdout);
    auto& settings = Settings();
    settings.frame_gen_message.store(reason, std::memory_order_relaxed);
    // A DLSS failure moves to FSR 3.1, and an FSR failure turns frame generation off. The reason
    // is stored for display.
    settings.frame_gen.store(mode == 2 ? 1u : 0u, std::memory_order_relaxed);
    reset = true;
}

} // namespace Vulkan

namespace Vulkan {

namespace {

/// DLSS Frame Generation through the DLSS wrapper.
class WrapperFrameGen final : public FrameGenDlss {
public:
    // Adapts the FrameGenDlss calls to Dlss, copying each description and resource field by field.
    explicit WrapperFrameGen(Dlss& dlss_) : dlss{dlss_} {}

    bool Available() const override {
        return dlss.Available();
    }
    s32 FrameGenMaxCount() const override {
        return dlss.FrameGenMaxCount();
    }
    bool HasFrameGen(const Desc& d) const override {
        return dlss.HasFrameGen(Convert(d));
    }
    bool CreateFrameGen(VkCommandBuffer cmd, const Desc& d) override {
        return dlss.CreateFrameGen(cmd, Convert(d));
    }
    bool EvaluateFrameGen(VkCommandBuffer cmd, const Frame& f) override {
        Dlss::FrameGenFrame frame{};
        frame.backbuffer = Convert(f.backbuffer);
        frame.depth = Convert(f.depth);
        frame.motion = Convert(f.motion);
        frame.output = Convert(f.output);
        frame.hudless = Convert(f.hudless);
        frame.jitter_x = f.jitter_x;
        frame.jitter_y = f.jitter_y;
        frame.near_plane = f.near_plane;
        frame.far_plane = f.far_plane;
        frame.fov = f.fov;
        frame.depth_inverted = f.depth_inverted;
        frame.reset = f.reset;
        frame.count = f.count;
        frame.index = f.index;
        return dlss.EvaluateFrameGen(cmd, frame);
    }
    void ReleaseFrameGen() override {
        dlss.ReleaseFrameGen();
    }

private:
    // Converted positionally into aggregates, so the field order here must match the order of the
    // Dlss types.
    static Dlss::FrameGenDesc Convert(const Desc& d) {
        return {d.width, d.height, d.backbuffer_format, d.internal_width, d.internal_height};
    }
    static Dlss::Resource Convert(const Resource& r) {
        return {r.image, r.view, r.format, r.aspect, r.width, r.height};
    }

    Dlss& dlss;
};

} // namespace

FrameGenDlss* ProductFrameGenDlss() {
    // Returns null when no Dlss exists. Otherwise one static wrapper, bound to the Dlss of the
    // first call, is shared by every later call.
    Dlss* dlss = Dlss::Get();
    if (!dlss) {
        return nullptr;
    }
    static WrapperFrameGen wrapper{*dlss};
    return &wrapper;
}

} // namespace Vulkan
