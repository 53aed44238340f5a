/*
 * Builds and records the upscaler's own compute passes. MakePass turns a list of descriptor types
 * into a push-descriptor set layout plus a pipeline layout with one compute push-constant range,
 * and MakePipeline compiles SPIR-V into a compute pipeline on that layout. CreatePipelines builds
 * merge, reactive, both sharpen variants and TAA once, making the merge pipeline last so that
 * Created() reports the whole set; CreateFxaa builds FXAA on its own. Each Record method fills one
 * image info per binding, pushes them as set 0 with binding i matching the i-th type given to
 * MakePass, pushes its constants and dispatches one 8 x 8 group per tile. The destructor releases
 * everything.
 */
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"

#include "video_core/renderer_vulkan/host_passes/fxaa_comp.h"
#include "video_core/renderer_vulkan/host_passes/taa_comp.h"
#include "video_core/renderer_vulkan/host_passes/taa_sharpen_comp.h"
#include "video_core/renderer_vulkan/host_passes/taa_sharpen_ldr_comp.h"
#include "video_core/renderer_vulkan/host_passes/upscale_merge_comp.h"
#include "video_core/renderer_vulkan/host_passes/upscale_reactive_comp.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

using DT = vk::DescriptorType;

// Rounds up so that edge pixels still get a group. For example, 1920 gives 240 groups and 1081
// gives (1081 + 7) / 8 = 136.
constexpr u32 Groups(u32 n) {
    return (n + 7) / 8;
}

// Write for one storage image binding. No set is named because the writes go through
// pushDescriptorSetKHR.
vk::WriteDescriptorSet Storage(u32 binding, const vk::DescriptorImageInfo* info) {
    return vk::WriteDescriptorSet{.dstBinding = binding,
                                  .descriptorCount = 1,
                                  .descriptorType = DT::eStorageImage,
                                  .pImageInfo = info};
}

// Every caller in this file passes eCombinedImageSampler, so the info must then carry a sampler.
vk::WriteDescriptorSet Sampled(u32 binding, const vk::DescriptorImageInfo* info,
                               DT type = DT::eSampledImage) {
    return vk::WriteDescriptorSet{
        .dstBinding = binding, .descriptorCount = 1, .descriptorType = type, .pImageInfo = info};
}

// Clamps at the edges and has maxLod 0, so only mip level 0 is ever read. Each call makes a new
// sampler, and the destructor destroys it.
vk::Sampler MakeSampler(vk::Device device, vk::Filter filter) {
    auto [r, sampler] = device.createSampler(vk::SamplerCreateInfo{
        .magFilter = filter,
        .minFilter = filter,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .compareEnable = VK_FALSE,
        .minLod = 0.0f,
        .maxLod = 0.0f,
    });
    Check(r);
    return sampler;
}

} // namespace

// Holds only the device; no Vulkan object exists until CreatePipelines or CreateFxaa runs.
UpscalerPasses::UpscalerPasses(vk::Device device_) : device{device_} {}

// Destroying a null handle does nothing in Vulkan, so parts never created (such as FXAA) are
// harmless here. sharpen_ldr shares sharpen's layout, so only its pipeline is destroyed
// separately.
UpscalerPasses::~UpscalerPasses() {
    device.destroySampler(fxaa_sampler);
    Destroy(fxaa);
    device.destroySampler(taa_sampler);
    Destroy(taa);
    device.destroyPipeline(sharpen_ldr);
    Destroy(sharpen);
    Destroy(reactive);
    Destroy(merge);
}

// Destroys the pipeline before the layouts it was built on. Resetting to null handles makes
// Created() false for merge and makes a second Destroy harmless.
void UpscalerPasses::Destroy(Pass& pass) {
    device.destroyPipeline(pass.pipeline);
    device.destroyPipelineLayout(pass.layout);
    device.destroyDescriptorSetLayout(pass.set_layout);
    pass = {};
}

// push_bytes must equal the size the Record method pushes. The type order fixes the binding
// numbers that the Record methods write.
UpscalerPasses::Pass UpscalerPasses::MakePass(std::span<const vk::DescriptorType> types,
                                              u32 push_bytes) {
    Pass pass;
    pass.set_layout = CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eCompute);
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = push_bytes};
    // The layout has one set (index 0, the push set) and one push range starting at offset 0.
    auto [r, layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &pass.set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &range,
    });
    Check(r);
    pass.layout = layout;
    return pass;
}

vk::Pipeline UpscalerPasses::MakePipeline(vk::PipelineLayout layout, std::span<const u32> code) {
    // The module is needed only while the pipeline is created, so it is destroyed right after.
    const vk::ShaderModule module = CompileSPV(code, device);
    auto [r, pipeline] =
        device.createComputePipeline({}, vk::ComputePipelineCreateInfo{
                                             .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                                                       .module = module,
                                                       .pName = "main"},
                                             .layout = layout,
                                         });
    Check(r);
    device.destroyShaderModule(module);
    return pipeline;
}

// The guard makes repeated calls free once the merge pipeline, built last below, exists.
void UpscalerPasses::CreatePipelines() {
    if (Created()) {
        return;
    }
    // Bindings 0 to 2 are storage images (upscaled, scene, reactive) and 3 to 5 are sampled
    // (motion, objects, hair), in RecordMerge's order.
    static constexpr std::array<DT, 6> merge_types{
        DT::eStorageImage,         DT::eStorageImage,         DT::eStorageImage,
        DT::eCombinedImageSampler, DT::eCombinedImageSampler, DT::eCombinedImageSampler};
    static constexpr std::array<DT, 3> reactive_types{DT::eStorageImage, DT::eStorageImage,
                                                      DT::eStorageImage};
    static constexpr std::array<DT, 2> sharpen_types{DT::eStorageImage, DT::eStorageImage};
    // Bindings 0 to 3 are sampled (colour, depth, motion, history), 4 to 6 are storage (result,
    // next history, diagnostic) and 7 is sampled hair, in RecordTaa's order.
    static constexpr std::array<DT, 8> taa_types{
        DT::eCombinedImageSampler, DT::eCombinedImageSampler, DT::eCombinedImageSampler,
        DT::eCombinedImageSampler, DT::eStorageImage,         DT::eStorageImage,
        DT::eStorageImage,         DT::eCombinedImageSampler};
    // The merge's sampled images are read with fetches through the nearest sampler.
    taa_sampler = MakeSampler(device, vk::Filter::eNearest);
    // Four push bytes hold the u32 mode that RecordMerge pushes. sharpen's four bytes likewise
    // hold RecordSharpen's f32 strength.
    merge = MakePass(merge_types, 4);
    reactive = MakePass(reactive_types, sizeof(ReactiveParams));
    reactive.pipeline = MakePipeline(reactive.layout, UPSCALE_REACTIVE_COMP);
    sharpen = MakePass(sharpen_types, 4);
    sharpen.pipeline = MakePipeline(sharpen.layout, TAA_SHARPEN_COMP);
    // The 8-bit variant reuses sharpen's layout because bindings and push range are the same; only
    // the shader differs.
    sharpen_ldr = MakePipeline(sharpen.layout, TAA_SHARPEN_LDR_COMP);
    taa = MakePass(taa_types, sizeof(TaaParams));
    taa.pipeline = MakePipeline(taa.layout, TAA_COMP);
    // Last: its existence marks the set complete.
    merge.pipeline = MakePipeline(merge.layout, UPSCALE_MERGE_COMP);
}

// Returns false without work when FXAA exists. Unlike TAA's sampler, its sampler filters linearly.
bool UpscalerPasses::CreateFxaa() {
    if (fxaa.pipeline) {
        return false;
    }
    static constexpr std::array<DT, 2> types{DT::eCombinedImageSampler, DT::eStorageImage};
    fxaa_sampler = MakeSampler(device, vk::Filter::eLinear);
    fxaa = MakePass(types, sizeof(FxaaParams));
    fxaa.pipeline = MakePipeline(fxaa.layout, FXAA_COMP);
    return true;
}

// Storage bindings carry no sampler. For example, a 3840 x 2160 result dispatches 480 x 270
// groups. taa.pipeline must exist, that is CreatePipelines has run.
void UpscalerPasses::RecordTaa(vk::CommandBuffer cmd, const TaaViews& v, const TaaParams& params,
                               u32 width, u32 height) const {
    const auto general = vk::ImageLayout::eGeneral;
    const std::array<vk::DescriptorImageInfo, 8> infos{
        vk::DescriptorImageInfo{taa_sampler, v.color, general},
        vk::DescriptorImageInfo{taa_sampler, v.depth, general},
        vk::DescriptorImageInfo{taa_sampler, v.motion, general},
        vk::DescriptorImageInfo{taa_sampler, v.history, general},
        vk::DescriptorImageInfo{{}, v.result, general},
        vk::DescriptorImageInfo{{}, v.next_history, general},
        vk::DescriptorImageInfo{{}, v.diagnostic, general},
        vk::DescriptorImageInfo{taa_sampler, v.hair, general},
    };
    const std::array<vk::WriteDescriptorSet, 8> writes{
        Sampled(0, &infos[0], DT::eCombinedImageSampler),
        Sampled(1, &infos[1], DT::eCombinedImageSampler),
        Sampled(2, &infos[2], DT::eCombinedImageSampler),
        Sampled(3, &infos[3], DT::eCombinedImageSampler),
        Storage(4, &infos[4]),
        Storage(5, &infos[5]),
        Storage(6, &infos[6]),
        Sampled(7, &infos[7], DT::eCombinedImageSampler),
    };
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, taa.pipeline);
    // Replaces all eight bindings of set 0 for this dispatch; nothing persists between dispatches.
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, taa.layout, 0, writes);
    // Pushes the whole 64-byte params block, matching the range given to MakePass.
    cmd.pushConstants(taa.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    cmd.dispatch(Groups(width), Groups(height), 1);
}

// Both pipelines share sharpen.layout, so the same push of descriptors and strength fits either
// choice.
void UpscalerPasses::RecordSharpen(vk::CommandBuffer cmd, bool ldr, vk::ImageView resolved,
                                   vk::ImageView result, f32 strength, u32 width,
                                   u32 height) const {
    const std::array<vk::DescriptorImageInfo, 2> infos{
        vk::DescriptorImageInfo{{}, resolved, vk::ImageLayout::eGeneral},
        vk::DescriptorImageInfo{{}, result, vk::ImageLayout::eGeneral},
    };
    const std::array<vk::WriteDescriptorSet, 2> writes{Storage(0, &infos[0]),
                                                       Storage(1, &infos[1])};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, ldr ? sharpen_ldr : sharpen.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, sharpen.layout, 0, writes);
    // The 4 bytes are exactly the f32 strength, the size of sharpen's push range.
    cmd.pushConstants(sharpen.layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &strength);
    cmd.dispatch(Groups(width), Groups(height), 1);
}

// Binding order follows merge_types: three storage images, then three combined image samplers
// through the nearest sampler.
void UpscalerPasses::RecordMerge(vk::CommandBuffer cmd, vk::ImageView upscaled, vk::ImageView scene,
                                 vk::ImageView reactive_view, vk::ImageView motion,
                                 vk::ImageView objects, vk::ImageView hair, u32 mode, u32 width,
                                 u32 height) const {
    const auto general = vk::ImageLayout::eGeneral;
    const std::array<vk::DescriptorImageInfo, 6> infos{
        vk::DescriptorImageInfo{{}, upscaled, general},
        vk::DescriptorImageInfo{{}, scene, general},
        vk::DescriptorImageInfo{{}, reactive_view, general},
        vk::DescriptorImageInfo{taa_sampler, motion, general},
        vk::DescriptorImageInfo{taa_sampler, objects, general},
        vk::DescriptorImageInfo{taa_sampler, hair, general},
    };
    const std::array<vk::WriteDescriptorSet, 6> writes{
        Storage(0, &infos[0]),
        Storage(1, &infos[1]),
        Storage(2, &infos[2]),
        Sampled(3, &infos[3], DT::eCombinedImageSampler),
        Sampled(4, &infos[4], DT::eCombinedImageSampler),
        Sampled(5, &infos[5], DT::eCombinedImageSampler),
    };
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, merge.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, merge.layout, 0, writes);
    // mode goes as the pass's only 4-byte push constant.
    cmd.pushConstants(merge.layout, vk::ShaderStageFlagBits::eCompute, 0, 4, &mode);
    cmd.dispatch(Groups(width), Groups(height), 1);
}

// All three images are storage images in General, bound 0 to 2 as in reactive_types.
void UpscalerPasses::RecordReactive(vk::CommandBuffer cmd, vk::ImageView opaque,
                                    vk::ImageView scene, vk::ImageView reactive_view,
                                    const ReactiveParams& params, u32 width, u32 height) const {
    const auto general = vk::ImageLayout::eGeneral;
    const std::array<vk::DescriptorImageInfo, 3> infos{
        vk::DescriptorImageInfo{{}, opaque, general},
        vk::DescriptorImageInfo{{}, scene, general},
        vk::DescriptorImageInfo{{}, reactive_view, general},
    };
    const std::array<vk::WriteDescriptorSet, 3> writes{Storage(0, &infos[0]), Storage(1, &infos[1]),
                                                       Storage(2, &infos[2])};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, reactive.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, reactive.layout, 0, writes);
    // The push size is sizeof(ReactiveParams), the same size MakePass was given.
    cmd.pushConstants(reactive.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params),
                      &params);
    cmd.dispatch(Groups(width), Groups(height), 1);
}

// Needs CreateFxaa first, since fxaa.pipeline is null until then. Only this pass expects its
// source in eShaderReadOnlyOptimal; every other image here is in General.
void UpscalerPasses::RecordFxaa(vk::CommandBuffer cmd, vk::ImageView source, vk::ImageView target,
                                const FxaaParams& params, u32 width, u32 height) const {
    const std::array<vk::DescriptorImageInfo, 2> infos{
        vk::DescriptorImageInfo{fxaa_sampler, source, vk::ImageLayout::eShaderReadOnlyOptimal},
        vk::DescriptorImageInfo{{}, target, vk::ImageLayout::eGeneral},
    };
    const std::array<vk::WriteDescriptorSet, 2> writes{
        Sampled(0, &infos[0], DT::eCombinedImageSampler), Storage(1, &infos[1])};
    cmd.bindPipeline(vk::PipelineBindPoint::eCompute, fxaa.pipeline);
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, fxaa.layout, 0, writes);
    cmd.pushConstants(fxaa.layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(params), &params);
    cmd.dispatch(Groups(width), Groups(height), 1);
}

} // namespace Vulkan
