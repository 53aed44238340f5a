/*
 * Upscales one image on the GPU with an EASU compute pass and, when enabled, sharpens the result
 * with an RCAS compute pass. Both passes write 16-bit float RGBA images at the output size. Create
 * builds the sampler, a push-descriptor layout, the two pipelines and a ring of image slots whose
 * storage is allocated only on first use. Render then takes the next slot, recreates its images
 * when they are marked dirty, records barriers and dispatches into the caller's command buffer,
 * and returns the view to read. Create must run before Render, and the destructor does nothing if
 * Create never ran.
 */
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"

#include <array>
#include <bit>
#include <cmath>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/host_passes/fsr_easu_comp.h"
#include "video_core/renderer_vulkan/host_passes/fsr_rcas_comp.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan::HostPasses {

namespace {

// Unwraps a Vulkan create result, asserting with the given description and the result name when it
// is not success.
template <typename T>
T CheckCreate(vk::ResultValue<T> rv, const char* what) {
    ASSERT_MSG(rv.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", what,
               ResultName(rv.result));
    return rv.value;
}

// Reinterprets the float's bits unchanged, so the push constants carry exact float values in u32
// slots.
u32 Bits(f32 value) {
    return std::bit_cast<u32>(value);
}

// The format of both the intermediary and the output images, and of the views made on them.
constexpr vk::Format kWorkFormat = vk::Format::eR16G16B16A16Sfloat;

vk::ImageMemoryBarrier2 ColorBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                                     vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                                     vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access) {
    return MakeImageBarrier(image, from, to, src_stage, src_access, dst_stage, dst_access);
}

} // namespace

// Converts a float to half-precision bits by dropping the low mantissa bits rather than rounding.
// For example, 1.0f has bits 0x3F800000 and exponent 127, so e = 15 and the result is 15 << 10 =
// 0x3C00.
u16 FsrPass::HalfTruncated(f32 value) {
    const u32 bits = Bits(value);
    const u32 sign = (bits >> 16) & 0x8000u;
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFFu);
    const u32 mantissa = bits & 0x7FFFFFu;
    // Infinity keeps mantissa 0 and becomes half infinity, while any NaN keeps a set 0x200 bit so
    // it stays a NaN.
    if (exponent == 0xFF) {
        return static_cast<u16>(sign | 0x7C00u | (mantissa != 0 ? 0x200u : 0u));
    }
    // Moves the exponent from the float bias of 127 to the half bias of 15.
    const s32 e = exponent - 127 + 15;
    // Magnitudes at or beyond 2^16 do not fit in half and become signed infinity.
    if (e >= 31) {
        return static_cast<u16>(sign | 0x7C00u);
    }
    // Results below the smallest normal half become subnormals: the implicit leading bit is put
    // back and the value is shifted right by 14 - e.
    if (e <= 0) {
        // Below e = -10 every mantissa bit would be shifted out, so only the sign is kept.
        if (e < -10) {
            return static_cast<u16>(sign);
        }
        // With e = 0 (the float 2^-15), 0x800000 >> 14 gives 0x200, which is the half subnormal
        // 512 * 2^-24 = 2^-15.
        return static_cast<u16>(sign | ((mantissa | 0x800000u) >> (14 - e)));
    }
    // Normal case: the top 10 of the 23 mantissa bits are kept and the rest are dropped.
    return static_cast<u16>(sign | (static_cast<u32>(e) << 10) | (mantissa >> 13));
}

// A disabled pass never runs, whatever the sizes are.
bool FsrPass::Runs(vk::Extent2D in, vk::Extent2D out, const Settings& settings) {
    if (!settings.enable) {
        return false;
    }
    // The pass runs when either output dimension is larger than the input, or, at equal or smaller
    // size, only when sharpen_native asks for sharpening anyway.
    return out.width > in.width || out.height > in.height || settings.sharpen_native;
}

// Rounds up to whole 16x16 groups, so 1920x1080 gives 120 x 68 and the bottom group row extends
// past the image.
vk::Extent2D FsrPass::GroupCount(vk::Extent2D out) {
    return {(out.width + 15) / 16, (out.height + 15) / 16};
}

// Builds the EASU constants from float sizes. For 1280x720 to 1920x1080, const0 holds the scale
// 0.6667 in each axis and the offset 1280 * 0.5 / 1920 - 0.5 = -0.1667.
FsrPass::Constants FsrPass::EasuConstants(vk::Extent2D in, vk::Extent2D out, bool sample) {
    const f32 iw = static_cast<f32>(in.width);
    const f32 ih = static_cast<f32>(in.height);
    const f32 ow = static_cast<f32>(out.width);
    const f32 oh = static_cast<f32>(out.height);
    Constants c{};
    c.const0[0] = Bits(iw * (1.0f / ow));
    c.const0[1] = Bits(ih * (1.0f / oh));
    c.const0[2] = Bits(iw * 0.5f * (1.0f / ow) - 0.5f);
    c.const0[3] = Bits(ih * 0.5f * (1.0f / oh) - 0.5f);
    // const1 to const3 hold input texel steps: 1/width, 1/height and their signed multiples used
    // as sampling offsets.
    c.const1[0] = Bits(1.0f / iw);
    c.const1[1] = Bits(1.0f / ih);
    c.const1[2] = Bits(1.0f / iw);
    c.const1[3] = Bits(-1.0f / ih);
    c.const2[0] = Bits(-1.0f / iw);
    c.const2[1] = Bits(2.0f / ih);
    c.const2[2] = Bits(1.0f / iw);
    c.const2[3] = Bits(2.0f / ih);
    c.const3[0] = Bits(0.0f);
    c.const3[1] = Bits(4.0f / ih);
    c.const3[2] = Bits(0.0f);
    c.const3[3] = Bits(0.0f);
    // The sample flag is passed through as 0 or 1. Render sets it only for the pass that writes
    // the final output and only for HDR.
    c.sample[0] = sample ? 1u : 0u;
    return c;
}

// Turns an attenuation into a sharpness of 2^-attenuation. Attenuation 0 gives 1.0 and attenuation
// 1 gives 0.5.
FsrPass::Constants FsrPass::RcasConstants(f32 attenuation, bool sample) {
    const f32 sharpness = static_cast<f32>(std::exp2(-static_cast<double>(attenuation)));
    const u32 h = HalfTruncated(sharpness);
    Constants c{};
    c.const0[0] = Bits(sharpness);
    // The same sharpness is packed as a truncated half into both 16-bit halves. For sharpness 1.0
    // this is 0x3C00, so the word is 0x3C003C00.
    c.const0[1] = h | (h << 16);
    c.sample[0] = sample ? 1u : 0u;
    return c;
}

// A default device handle means Create never ran, and then there is nothing to destroy.
FsrPass::~FsrPass() {
    if (!device) {
        return;
    }
    // Views are destroyed before the images they were made on.
    for (Img& img : images) {
        device.destroyImageView(img.intermediary_image_view);
        device.destroyImageView(img.output_image_view);
        img.intermediary_image.Destroy();
        img.output_image.Destroy();
    }
    images.clear();
    device.destroyPipeline(rcas_pipeline);
    device.destroyPipeline(easu_pipeline);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroySampler(sampler);
    device.destroyDescriptorSetLayout(descriptor_set_layout);
}

// Sets up every device object and the slot ring, but allocates no image memory: each slot starts
// dirty and gets its images on its first Render.
void FsrPass::Create(vk::Device device_, Allocator& allocator, u32 num_images_) {
    device = device_;
    // A count of zero is raised to one, so Render always has a slot to index.
    num_images = num_images_ == 0 ? 1 : num_images_;

    sampler = CheckCreate(device.createSampler(vk::SamplerCreateInfo{
                              .magFilter = vk::Filter::eLinear,
                              .minFilter = vk::Filter::eLinear,
                              .mipmapMode = vk::SamplerMipmapMode::eNearest,
                              .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                              .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                              .addressModeW = vk::SamplerAddressMode::eClampToEdge,
                              .mipLodBias = 0.0f,
                              .anisotropyEnable = VK_FALSE,
                              .maxAnisotropy = 1.0f,
                              .compareEnable = VK_FALSE,
                              .minLod = -1000.0f,
                              .maxLod = 1000.0f,
                              .borderColor = vk::BorderColor::eFloatTransparentBlack,
                              .unnormalizedCoordinates = VK_FALSE,
                          }),
                          "create upscaling sampler");

    // Binding 0 is the sampled source, binding 1 the storage target and binding 2 the sampler.
    // These must match the writes that Render pushes for every dispatch.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0,
                                       .descriptorType = vk::DescriptorType::eSampledImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 1,
                                       .descriptorType = vk::DescriptorType::eStorageImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 2,
                                       .descriptorType = vk::DescriptorType::eSampler,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute,
                                       .pImmutableSamplers = &sampler},
    };
    // The push-descriptor flag means no descriptor pool or sets exist; Render pushes the bindings
    // into the command buffer. The sampler must already exist, because binding 2 points at it as
    // an immutable sampler.
    descriptor_set_layout =
        CheckCreate(device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
                        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
                        .bindingCount = static_cast<u32>(bindings.size()),
                        .pBindings = bindings.data(),
                    }),
                    "create fsr descriptor set layout");

    const vk::ShaderModule easu = CompileSPV(FSR_EASU_COMP, device);
    SetObjectName(device, easu, "fsr.comp [EASU]");
    const vk::ShaderModule rcas = CompileSPV(FSR_RCAS_COMP, device);
    SetObjectName(device, rcas, "fsr.comp [RCAS]");

    // A single range covers the whole Constants struct, and both EASU and RCAS use it through the
    // one shared layout.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Constants)};
    pipeline_layout = CheckCreate(device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
                                      .setLayoutCount = 1,
                                      .pSetLayouts = &descriptor_set_layout,
                                      .pushConstantRangeCount = 1,
                                      .pPushConstantRanges = &push_range,
                                  }),
                                  "fsp pipeline layout");
    SetObjectName(device, pipeline_layout, "fsr pipeline layout");

    const auto make_pipeline = [&](vk::ShaderModule module, const char* what) {
        return CheckCreate(
            device.createComputePipeline({},
                                         vk::ComputePipelineCreateInfo{
                                             .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                       .module = module,
                                                       .pName = "main"},
                                             .layout = pipeline_layout,
                                         }),
            what);
    };
    easu_pipeline = make_pipeline(easu, "fsp easu compute pipelines");
    SetObjectName(device, easu_pipeline, "fsr easu pipeline");
    rcas_pipeline = make_pipeline(rcas, "fsp rcas compute pipelines");
    SetObjectName(device, rcas_pipeline, "fsr rcas pipeline");

    // The shader modules are only needed while the pipelines are created, so they are released
    // right after.
    device.destroyShaderModule(easu);
    device.destroyShaderModule(rcas);

    images.clear();
    images.reserve(num_images);
    // Slot ids are stored as u8 and appear only in the debug names of the images and views.
    for (u32 i = 0; i < num_images; ++i) {
        Img& img = images.emplace_back();
        img.id = static_cast<u8>(i);
        img.dirty = true;
        img.intermediary_image = VideoCore::UniqueImage{device, allocator};
        img.output_image = VideoCore::UniqueImage{device, allocator};
    }
}

// Records the new output size and marks every slot dirty. Each slot is rebuilt only when Render
// next reaches it in the ring.
void FsrPass::ResizeAndInvalidate(u32 width, u32 height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : images) {
        img.dirty = true;
    }
}

// Rebuilds one slot at the current output size and clears its dirty flag first.
void FsrPass::CreateImages(Img& img) {
    img.dirty = false;
    // The old views and images are released, and the view handles reset, before the new ones are
    // created.
    device.destroyImageView(img.intermediary_image_view);
    device.destroyImageView(img.output_image_view);
    img.intermediary_image_view = vk::ImageView{};
    img.output_image_view = vk::ImageView{};
    img.intermediary_image.Destroy();
    img.output_image.Destroy();

    // The intermediary is sized to the output, not the input, because EASU already writes at
    // output resolution and RCAS only sharpens at that size.
    vk::ImageCreateInfo ci{
        .imageType = vk::ImageType::e2D,
        .format = kWorkFormat,
        .extent = {cur_size.width, cur_size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    img.intermediary_image.Create(ci);
    SetObjectName(device, img.intermediary_image.image, "FSR Intermediary Image #{}", img.id);
    // The output image also allows transfer reads and color attachment use, for consumers other
    // than these compute passes.
    ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
               vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image.Create(ci);
    SetObjectName(device, img.output_image.image, "FSR Output Image #{}", img.id);

    const auto make_view = [&](vk::Image image, const char* what) {
        return CheckCreate(device.createImageView(vk::ImageViewCreateInfo{
                               .image = image,
                               .viewType = vk::ImageViewType::e2D,
                               .format = kWorkFormat,
                               .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
                           }),
                           what);
    };
    img.intermediary_image_view =
        make_view(img.intermediary_image.image, "create fsr intermediary image view");
    SetObjectName(device, img.intermediary_image_view, "FSR Intermediary ImageView #{}", img.id);
    img.output_image_view = make_view(img.output_image.image, "create fsr output image view");
    SetObjectName(device, img.output_image_view, "FSR Output ImageView #{}", img.id);
}

// Returns the view that holds the result. That view stays in the returned read-only layout until
// the same slot comes round again in the ring.
vk::ImageView FsrPass::Render(vk::CommandBuffer cmd, vk::ImageView input, vk::Extent2D in,
                              vk::Extent2D out, Settings settings, bool hdr) {
    // When the pass does not run, the input view is returned unchanged and nothing is recorded.
    if (!Runs(in, out, settings)) {
        return input;
    }
    // Any change of output size invalidates every slot before one is chosen.
    if (out.width != cur_size.width || out.height != cur_size.height) {
        ResizeAndInvalidate(out.width, out.height);
    }
    Img& img = images[next_image];
    // Advances the ring index cyclically, so with 3 slots the calls use slots 0, 1, 2, 0, and so
    // on.
    next_image = next_image + 1 == static_cast<u32>(images.size()) ? 0 : next_image + 1;
    if (img.dirty) {
        CreateImages(img);
    }

    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled() && IsDebugUtilsEnabled();
    if (markers) {
        cmd.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = "Host/FSR"});
    }

    // Without RCAS, EASU writes straight into the output image, and the intermediary is left
    // untouched.
    const vk::Image easu_target =
        settings.use_rcas ? img.intermediary_image.image : img.output_image.image;
    const vk::ImageView easu_view =
        settings.use_rcas ? img.intermediary_image_view : img.output_image_view;
    {
        // Starting from Undefined discards the old contents, since EASU rewrites every pixel of
        // the image.
        const auto barrier = ColorBarrier(
            easu_target, vk::ImageLayout::eUndefined, vk::ImageLayout::eGeneral,
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead,
            vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderWrite);
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    // Both passes use the same group count, since EASU and RCAS each write one output-sized image.
    const vk::Extent2D groups = GroupCount(out);
    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source, vk::ImageView target,
                              const Constants& constants) {
        cmd.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        // The source is bound in the read-only shader layout. The caller's input view must already
        // be in that layout, as must the intermediary, which is moved there by the barrier before
        // RCAS.
        const vk::DescriptorImageInfo source_info{
            .imageView = source, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo target_info{.imageView = target,
                                                  .imageLayout = vk::ImageLayout::eGeneral};
        const vk::DescriptorImageInfo sampler_info{.sampler = sampler};
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &source_info},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageImage,
                                   .pImageInfo = &target_info},
            vk::WriteDescriptorSet{.dstBinding = 2,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampler,
                                   .pImageInfo = &sampler_info},
        };
        // Pushing the bindings for each dispatch lets the two passes use different source and
        // target views with one layout.
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, writes);
        cmd.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(Constants),
                          &constants);
        cmd.dispatch(groups.width, groups.height, 1);
    };

    // The HDR sample flag goes to EASU only when EASU writes the final output, which is when RCAS
    // is off.
    dispatch(easu_pipeline, input, easu_view, EasuConstants(in, out, hdr && !settings.use_rcas));

    if (settings.use_rcas) {
        // The intermediary must finish its EASU writes and move to read-only before RCAS samples
        // it. The output image is prepared at the same time for RCAS's storage writes.
        const std::array barriers{
            ColorBarrier(
                img.intermediary_image.image, vk::ImageLayout::eGeneral,
                vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eComputeShader,
                vk::AccessFlagBits2::eShaderStorageWrite,
                vk::PipelineStageFlagBits2::eComputeShader, vk::AccessFlagBits2::eShaderRead),
            ColorBarrier(img.output_image.image, vk::ImageLayout::eUndefined,
                         vk::ImageLayout::eGeneral, vk::PipelineStageFlagBits2::eTopOfPipe,
                         vk::AccessFlagBits2::eNone, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderStorageWrite),
        };
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = static_cast<u32>(barriers.size()),
                               .pImageMemoryBarriers = barriers.data()});
        dispatch(rcas_pipeline, img.intermediary_image_view, img.output_image_view,
                 RcasConstants(settings.rcas_attenuation, hdr));
    }

    {
        // Makes the result's writes visible to shader reads in any later stage, and leaves the
        // output image in the read-only layout that callers sample from.
        const auto barrier = ColorBarrier(
            img.output_image.image, vk::ImageLayout::eGeneral,
            vk::ImageLayout::eShaderReadOnlyOptimal, vk::PipelineStageFlagBits2::eComputeShader,
            vk::AccessFlagBits2::eShaderStorageWrite, vk::PipelineStageFlagBits2::eAllCommands,
            vk::AccessFlagBits2::eShaderRead);
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }
    if (markers) {
        cmd.endDebugUtilsLabelEXT();
    }
    return img.output_image_view;
}

} // namespace Vulkan::HostPasses
