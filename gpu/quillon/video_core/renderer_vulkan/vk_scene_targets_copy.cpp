// The GPU work of the scene targets: fills and resolves between a native image and its proxy,
// proxy layout transitions, and the resampling draws of depth and stencil.

#include <array>
#include <cstdio>

#include "common/assert.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/renderer_vulkan/host_passes/depth_resample_frag.h"
#include "video_core/renderer_vulkan/host_passes/depth_stencil_bits_frag.h"
#include "video_core/renderer_vulkan/host_passes/depth_stencil_resample_frag.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

// Passes the Vulkan result to Check before handing back the value, so creation calls can be
// written as single expressions.
template <typename T>
T CheckValue(vk::ResultValue<T> rv) {
    Check(rv.result);
    return rv.value;
}

// Depth may be read or written in either the early or the late fragment tests, so barriers into
// depth-attachment use name both stages.
constexpr vk::PipelineStageFlags2 kDepthStages = vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                                 vk::PipelineStageFlagBits2::eLateFragmentTests;
constexpr vk::AccessFlags2 kDepthAccess = vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                                          vk::AccessFlagBits2::eDepthStencilAttachmentWrite;

} // namespace

// Compiles the full-screen-triangle vertex module and one depth-only fragment module, plus exactly
// one of the two stencil modules. The stencil-export module is used only when the device has
// shader stencil export and stencil_bits is off; otherwise the one-bit-per-draw module is used.
// Resample and ResamplePipeline tell the two stencil paths apart by whether
// depth_stencil_resample_frag is null.
void SceneTargets::CreateResampleResources() {
    const vk::Device device = instance->GetDevice();
    fs_tri_vert = CompileSPV(FS_TRI_VERT, device);
    depth_resample_frag = CompileSPV(DEPTH_RESAMPLE_FRAG, device);
    if (instance->GetExtensionFlags().has_ext_shader_stencil_export && !stencil_bits) {
        depth_stencil_resample_frag = CompileSPV(DEPTH_STENCIL_RESAMPLE_FRAG, device);
    }
    if (!depth_stencil_resample_frag) {
        depth_stencil_bits_frag = CompileSPV(DEPTH_STENCIL_BITS_FRAG, device);
    }
    // Binding 0 is the sampled depth view and binding 1 the sampled stencil view; Resample pushes
    // only binding 0 when the image has no stencil.
    constexpr std::array types{vk::DescriptorType::eSampledImage,
                               vk::DescriptorType::eSampledImage};
    descriptor_set_layout =
        CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eFragment);
    // Four bytes of push constant carry the stencil bit that the bitwise path draws at each step.
    const vk::PushConstantRange range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment, .offset = 0, .size = 4};
    pipeline_layout = CheckValue(device.createPipelineLayout(
        vk::PipelineLayoutCreateInfo{.setLayoutCount = 1,
                                     .pSetLayouts = &descriptor_set_layout,
                                     .pushConstantRangeCount = 1,
                                     .pPushConstantRanges = &range}));
}

// Barriers are recorded outside dynamic rendering, so any open rendering is ended first. The
// source scope is every command with memory read and write, because the proxy's previous use is
// not tracked. Only mip 0, layer 0 is covered, since the proxy has a single level and layer.
void SceneTargets::Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                              vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    scheduler->EndRendering();
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
        .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
        .dstStageMask = stage,
        .dstAccessMask = access,
        .oldLayout = entry.layout,
        .newLayout = layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = entry.proxy.image,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    };
    // The barrier is captured by value because the lambda runs when the scheduler records, after
    // this frame is gone.
    scheduler->Record([barrier](vk::CommandBuffer cmd) {
        cmd.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    });
    // The tracked layout changes at record time, so later Transition calls must be recorded in the
    // same order they are made, or oldLayout will not match.
    entry.layout = layout;
}

// With to_native false this fills the proxy from the native image (scaling down); with to_native
// true it resolves the proxy back into the native image (scaling up). Only a fill marks the proxy
// valid; both directions clear dirty. busy is set for the duration of the copy.
void SceneTargets::Copy(Entry& entry, VideoCore::Image& image, bool to_native) {
    busy = true;
    scheduler->EndRendering();
    Runtime::TransferMark mark{*runtime, to_native ? "scene proxy resolve" : "scene proxy fill",
                               image};
    if (debug) {
        std::printf("Scene %s: %s %ux%u level %u\n", to_native ? "resolve" : "fill",
                    vk::to_string(image.info.pixel_format).c_str(), image.info.width,
                    image.info.height, entry.level);
    }
    // The native side is the image's backing Vulkan image, not the proxy.
    const vk::Image native = image.backing->image.image;
    const vk::Image proxy = entry.proxy.image;
    const vk::Image source = to_native ? proxy : native;
    const vk::Image destination = to_native ? native : proxy;
    const vk::Extent2D proxy_extent{entry.proxy.image_ci.extent.width,
                                    entry.proxy.image_ci.extent.height};

    // Depth formats that cannot be blitted are copied by a draw. The source is put in shader-read
    // layout and the destination in depth-attachment layout, with the roles of native and proxy
    // swapped by direction.
    if (ShaderResampled(image)) {
        if (to_native) {
            runtime->Transit(image, vk::ImageLayout::eDepthStencilAttachmentOptimal, kDepthStages,
                             kDepthAccess);
        } else {
            runtime->Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                             vk::PipelineStageFlagBits2::eFragmentShader,
                             vk::AccessFlagBits2::eShaderSampledRead);
        }
        // Flushing records the native image's barrier before the proxy barrier and the draw that
        // depend on it.
        runtime->FlushBarriers();
        if (to_native) {
            Transition(entry, image.aspect_mask, vk::ImageLayout::eShaderReadOnlyOptimal,
                       vk::PipelineStageFlagBits2::eFragmentShader,
                       vk::AccessFlagBits2::eShaderSampledRead);
        } else {
            Transition(entry, image.aspect_mask, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                       kDepthStages, kDepthAccess);
        }
        // When resolving, the draw covers the native base size, e.g. 1920x1080 from a 960x540
        // proxy. When filling, it covers the proxy's own extent.
        const vk::Extent2D extent =
            to_native ? vk::Extent2D{image.info.width, image.info.height} : proxy_extent;
        Resample(source, destination, image, extent);
    } else {
        // The blit path moves only entry.level of the native image, so only that mip level is
        // transitioned.
        const VideoCore::SubresourceRange range{.base = {.level = entry.level, .layer = 0},
                                                .extent = {.levels = 1, .layers = 1}};
        runtime->Transit(
            image,
            to_native ? vk::ImageLayout::eTransferDstOptimal : vk::ImageLayout::eTransferSrcOptimal,
            vk::PipelineStageFlagBits2::eTransfer,
            to_native ? vk::AccessFlagBits2::eTransferWrite : vk::AccessFlagBits2::eTransferRead,
            range);
        runtime->FlushBarriers();
        Transition(
            entry, image.aspect_mask,
            to_native ? vk::ImageLayout::eTransferSrcOptimal : vk::ImageLayout::eTransferDstOptimal,
            vk::PipelineStageFlagBits2::eTransfer,
            to_native ? vk::AccessFlagBits2::eTransferRead : vk::AccessFlagBits2::eTransferWrite);
        // This is the mip size of the native level, clamped to at least 1: width 1920 at level 2
        // gives 480, and width 1 at level 3 gives 1.
        const s32 native_w = static_cast<s32>(std::max(1u, image.info.width >> entry.level));
        const s32 native_h = static_cast<s32>(std::max(1u, image.info.height >> entry.level));
        const s32 proxy_w = static_cast<s32>(proxy_extent.width);
        const s32 proxy_h = static_cast<s32>(proxy_extent.height);
        // Each aspect the image has gets its own blit region, so a depth-stencil image is blitted
        // twice, once for depth and once for stencil.
        for (const auto aspect : {vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eDepth,
                                  vk::ImageAspectFlagBits::eStencil}) {
            if (!(image.aspect_mask & aspect)) {
                continue;
            }
            const vk::ImageSubresourceLayers native_layers{aspect, entry.level, 0, 1};
            const vk::ImageSubresourceLayers proxy_layers{aspect, 0, 0, 1};
            const std::array<vk::Offset3D, 2> native_box{vk::Offset3D{0, 0, 0},
                                                         vk::Offset3D{native_w, native_h, 1}};
            const std::array<vk::Offset3D, 2> proxy_box{vk::Offset3D{0, 0, 0},
                                                        vk::Offset3D{proxy_w, proxy_h, 1}};
            // The two boxes differ in size, so the blit scales. Nearest filtering is required
            // whenever a blitted image has a depth or stencil format.
            const vk::ImageBlit region{
                .srcSubresource = to_native ? proxy_layers : native_layers,
                .srcOffsets = to_native ? proxy_box : native_box,
                .dstSubresource = to_native ? native_layers : proxy_layers,
                .dstOffsets = to_native ? native_box : proxy_box,
            };
            scheduler->Record([source, destination, region](vk::CommandBuffer cmd) {
                cmd.blitImage(source, vk::ImageLayout::eTransferSrcOptimal, destination,
                              vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
            });
        }
    }
    // A resolve leaves valid untouched because the proxy still holds the same contents afterwards.
    if (!to_native) {
        entry.valid = true;
    }
    entry.dirty = false;
    busy = false;
}

// Draws a full-screen triangle that samples source and writes destination as a depth (and stencil)
// attachment over extent. The views it uses are created per call.
void SceneTargets::Resample(vk::Image source, vk::Image destination, const VideoCore::Image& image,
                            vk::Extent2D extent) {
    const vk::Device device = instance->GetDevice();
    // The view format follows the backing image's actual create format when a backing exists, else
    // the image's declared pixel format.
    const vk::Format format =
        image.backing != nullptr ? image.backing->image.image_ci.format : image.info.pixel_format;
    const bool has_stencil =
        static_cast<bool>(image.aspect_mask & vk::ImageAspectFlagBits::eStencil);
    // Without the export module, stencil cannot be written from the shader, so it is rebuilt one
    // bit per draw.
    const bool bitwise = has_stencil && !depth_stencil_resample_frag;

    const auto make_view = [&](vk::Image target, vk::ImageAspectFlags aspect,
                               vk::ImageUsageFlags usage) {
        // The usage struct limits each view to sampling or to attachment use, whichever that view
        // needs.
        const vk::ImageViewUsageCreateInfo usage_info{.usage = usage};
        return CheckValue(device.createImageView(vk::ImageViewCreateInfo{
            .pNext = &usage_info,
            .image = target,
            .viewType = vk::ImageViewType::e2D,
            .format = format,
            .subresourceRange = {aspect, 0, 1, 0, 1},
        }));
    };
    const vk::ImageView src_depth =
        make_view(source, vk::ImageAspectFlagBits::eDepth, vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView src_stencil =
        has_stencil
            ? make_view(source, vk::ImageAspectFlagBits::eStencil, vk::ImageUsageFlagBits::eSampled)
            : vk::ImageView{};
    const vk::ImageView dst_view =
        make_view(destination, image.aspect_mask, vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The views are still referenced by commands that have not run yet, so their destruction is
    // handed to the scheduler's deferred operations.
    scheduler->DeferOperation([device, src_depth, src_stencil, dst_view] {
        device.destroyImageView(src_depth);
        device.destroyImageView(src_stencil);
        device.destroyImageView(dst_view);
    });

    const vk::Pipeline pipeline = ResamplePipeline(format, has_stencil);
    const vk::PipelineLayout layout = pipeline_layout;
    scheduler->Record([=](vk::CommandBuffer cmd) {
        // Depth contents are not loaded, since the triangle with an always-pass compare overwrites
        // every pixel in the render area.
        const vk::RenderingAttachmentInfo depth_attachment{
            .imageView = dst_view,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
        };
        // The bitwise path clears stencil to 0 first, because each draw can only set its own bit,
        // and bits that are never written must read as 0.
        const vk::RenderingAttachmentInfo stencil_attachment{
            .imageView = dst_view,
            .imageLayout = vk::ImageLayout::eDepthStencilAttachmentOptimal,
            .loadOp = bitwise ? vk::AttachmentLoadOp::eClear : vk::AttachmentLoadOp::eDontCare,
            .storeOp = vk::AttachmentStoreOp::eStore,
            .clearValue = vk::ClearValue{.depthStencil = {0.0f, 0}},
        };
        cmd.beginRendering(vk::RenderingInfo{
            .renderArea = {{0, 0}, extent},
            .layerCount = 1,
            .pDepthAttachment = &depth_attachment,
            .pStencilAttachment = has_stencil ? &stencil_attachment : nullptr,
        });
        const vk::DescriptorImageInfo depth_info{
            .imageView = src_depth, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo stencil_info{
            .imageView = src_stencil, .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &depth_info},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &stencil_info},
        };
        // Without stencil only binding 0 is written, matching the one-image count.
        cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, layout, 0,
                                 std::span{writes.data(), has_stencil ? 2u : 1u});
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
        const vk::Viewport viewport{
            0.0f, 0.0f, static_cast<f32>(extent.width), static_cast<f32>(extent.height),
            0.0f, 1.0f};
        // Viewport and scissor are dynamic with count, so the pipeline carries no static viewport
        // state.
        cmd.setViewportWithCount(viewport);
        cmd.setScissorWithCount(vk::Rect2D{{0, 0}, extent});
        if (bitwise) {
            // The first value, 0, gives a zero write mask, so that draw writes depth but no
            // stencil. Each following draw sets write mask and reference to one bit (e.g. 4 gives
            // 0b100), so the Replace ops can change only that bit; the shader receives the same
            // bit as a push constant.
            for (const u32 bit : {0u, 1u, 2u, 4u, 8u, 16u, 32u, 64u, 128u}) {
                cmd.pushConstants(layout, vk::ShaderStageFlagBits::eFragment, 0, 4, &bit);
                cmd.setStencilWriteMask(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmd.setStencilReference(vk::StencilFaceFlagBits::eFrontAndBack, bit);
                cmd.draw(3, 1, 0, 0);
            }
        } else {
            cmd.draw(3, 1, 0, 0);
        }
        cmd.endRendering();
    });
    // The resampling draw bound its own pipeline, viewport, scissor and stencil state, so the
    // scheduler's tracked dynamic state no longer matches the command buffer.
    scheduler->GetDynamicState().MarkAllDirty();
}

// Pipelines are cached in a linear list keyed by format and stencil presence, and are created on
// first request.
vk::Pipeline SceneTargets::ResamplePipeline(vk::Format format, bool has_stencil) {
    for (const auto& [key, pipeline] : pipelines) {
        if (key.first == format && key.second == has_stencil) {
            return pipeline;
        }
    }
    // No stencil selects the depth-only module; with stencil, the export module is used when it
    // exists, else the bits module.
    const vk::ShaderModule fragment = !has_stencil                  ? depth_resample_frag
                                      : depth_stencil_resample_frag ? depth_stencil_resample_frag
                                                                    : depth_stencil_bits_frag;
    const bool bitwise = has_stencil && !depth_stencil_resample_frag;
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = fs_tri_vert, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    const vk::PipelineViewportStateCreateInfo viewport_state{};
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .lineWidth = 1.0f,
    };
    // The resampling draw renders to single-sample attachments only.
    const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples =
                                                                 vk::SampleCountFlagBits::e1};
    // Stencil is replaced wherever a fragment is drawn, since compare is always. The reference and
    // write mask given here are static unless the bitwise path makes them dynamic.
    const vk::StencilOpState stencil_ops{
        .failOp = vk::StencilOp::eReplace,
        .passOp = vk::StencilOp::eReplace,
        .depthFailOp = vk::StencilOp::eReplace,
        .compareOp = vk::CompareOp::eAlways,
        .compareMask = 0xFF,
        .writeMask = 0xFF,
        .reference = 0,
    };
    // Depth writes happen only with the depth test enabled, so the test is on and always passes.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = VK_TRUE,
        .depthWriteEnable = VK_TRUE,
        .depthCompareOp = vk::CompareOp::eAlways,
        .depthBoundsTestEnable = VK_FALSE,
        .stencilTestEnable = has_stencil ? VK_TRUE : VK_FALSE,
        .front = stencil_ops,
        .back = stencil_ops,
    };
    // There are no colour attachments, so the blend state is empty.
    const vk::PipelineColorBlendStateCreateInfo color_blend{};
    std::vector<vk::DynamicState> dynamic_states{vk::DynamicState::eViewportWithCount,
                                                 vk::DynamicState::eScissorWithCount};
    // Only the bitwise path changes write mask and reference between draws, so only it declares
    // them dynamic.
    if (bitwise) {
        dynamic_states.push_back(vk::DynamicState::eStencilWriteMask);
        dynamic_states.push_back(vk::DynamicState::eStencilReference);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic{.dynamicStateCount =
                                                         static_cast<u32>(dynamic_states.size()),
                                                     .pDynamicStates = dynamic_states.data()};
    // These formats must match the attachments Resample begins rendering with: the stencil format
    // is set only when the view includes stencil.
    const vk::PipelineRenderingCreateInfo rendering{
        .depthAttachmentFormat = format,
        .stencilAttachmentFormat = has_stencil ? format : vk::Format::eUndefined,
    };
    const vk::Pipeline pipeline = CheckValue(instance->GetDevice().createGraphicsPipeline(
        {}, vk::GraphicsPipelineCreateInfo{
                .pNext = &rendering,
                .stageCount = static_cast<u32>(stages.size()),
                .pStages = stages.data(),
                .pVertexInputState = &vertex_input,
                .pInputAssemblyState = &input_assembly,
                .pViewportState = &viewport_state,
                .pRasterizationState = &rasterization,
                .pMultisampleState = &multisample,
                .pDepthStencilState = &depth_stencil,
                .pColorBlendState = &color_blend,
                .pDynamicState = &dynamic,
                .layout = pipeline_layout,
            }));
    pipelines.emplace_back(std::pair{format, has_stencil}, pipeline);
    return pipeline;
}

} // namespace Vulkan
