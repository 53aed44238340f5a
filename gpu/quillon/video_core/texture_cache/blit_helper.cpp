/*
 * Performs multisample blits by drawing a full-screen triangle that samples one image and writes
 * another: color into a multisampled color image, or color reinterpreted into a multisampled depth
 * image. The constructor builds the shared push-descriptor layout, the pipeline layout and four
 * shader modules. Pipelines are built on first need per key and kept in two lists that the
 * destructor frees. Each operation makes throwaway views, begins rendering with a cleared
 * attachment and finds or builds its pipeline; Draw then records the blit and ends the rendering.
 */
#include "video_core/texture_cache/blit_helper.h"

#include <array>
#include <cstdint>

#include "common/assert.h"
#include "video_core/host_shaders/color_to_ms_depth_frag.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/host_shaders/ms_image_blit_frag.h"
#include "video_core/host_shaders/ms_image_blit_msaa_frag.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VideoCore {

// Only the five Vulkan sample counts map to a flag; any other count, such as 3, stops in
// UNREACHABLE_MSG.
vk::SampleCountFlagBits ToSampleCount(u32 num_samples) {
    switch (num_samples) {
    case 1:
        return vk::SampleCountFlagBits::e1;
    case 2:
        return vk::SampleCountFlagBits::e2;
    case 4:
        return vk::SampleCountFlagBits::e4;
    case 8:
        return vk::SampleCountFlagBits::e8;
    case 16:
        return vk::SampleCountFlagBits::e16;
    default:
        UNREACHABLE_MSG("Unknown samples count = {}", num_samples);
    }
}

BlitHelper::BlitHelper(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_} {
    const vk::Device device = instance.GetDevice();
    constexpr std::array types{vk::DescriptorType::eSampledImage};
    // One sampled image at binding 0, visible only to the fragment stage; Draw pushes it for each
    // blit, so no descriptor sets are allocated.
    single_texture_descriptor_set_layout =
        Vulkan::CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eFragment);
    auto [layout_result, pl_layout] = device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
        .setLayoutCount = 1,
        .pSetLayouts = &single_texture_descriptor_set_layout,
    });
    // A failed layout stops the process through the assertion, as do failures of the shader and
    // pipeline creations.
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", Vulkan::ResultName(layout_result));
    single_texture_pl_layout = pl_layout;
    Vulkan::SetObjectName(device, single_texture_pl_layout, "Single texture pipeline layout");

    // The modules live as long as the helper, and every pipeline built here shares fs_tri_vertex.
    fs_tri_vertex = Vulkan::CompileSPV(FS_TRI_VERT, device);
    color_to_ms_depth_frag = Vulkan::CompileSPV(COLOR_TO_MS_DEPTH_FRAG, device);
    src_msaa_copy_frag = Vulkan::CompileSPV(MS_IMAGE_BLIT_MSAA_FRAG, device);
    src_non_msaa_copy_frag = Vulkan::CompileSPV(MS_IMAGE_BLIT_FRAG, device);
}

BlitHelper::~BlitHelper() {
    const vk::Device device = instance.GetDevice();
    device.destroyShaderModule(fs_tri_vertex);
    device.destroyShaderModule(color_to_ms_depth_frag);
    device.destroyShaderModule(src_msaa_copy_frag);
    device.destroyShaderModule(src_non_msaa_copy_frag);
    // Every cached pipeline is destroyed before the layout it was built with.
    for (const auto& [key, pipeline] : color_to_ms_depth_pipelines) {
        device.destroyPipeline(pipeline);
    }
    for (const auto& [key, pipeline] : ms_copy_pipelines) {
        device.destroyPipeline(pipeline);
    }
    device.destroyPipelineLayout(single_texture_pl_layout);
    device.destroyDescriptorSetLayout(single_texture_descriptor_set_layout);
}

vk::Pipeline BlitHelper::CreatePipeline(const MsPipelineKey& key, bool to_depth) {
    const vk::Device device = instance.GetDevice();
    // to_depth takes precedence over src_msaa, so depth pipelines use one fragment shader
    // regardless of src_msaa. Copy pipelines pick the multisample-reading shader only when the
    // source is multisampled.
    const vk::ShaderModule fragment = to_depth       ? color_to_ms_depth_frag
                                      : key.src_msaa ? src_msaa_copy_frag
                                                     : src_non_msaa_copy_frag;
    const std::array<vk::PipelineShaderStageCreateInfo, 2> stages{{
        {.stage = vk::ShaderStageFlagBits::eVertex, .module = fs_tri_vertex, .pName = "main"},
        {.stage = vk::ShaderStageFlagBits::eFragment, .module = fragment, .pName = "main"},
    }};
    // No vertex buffers are used: Draw issues three vertices and their positions come from the
    // vertex shader alone.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
    };
    // The viewport and scissor counts come from dynamic state (ViewportWithCount,
    // ScissorWithCount), so the static viewport state stays empty.
    const vk::PipelineViewportStateCreateInfo viewport{};
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .depthBiasEnable = VK_FALSE,
        .lineWidth = 1.0f,
    };
    // The sample count must match the destination attachment, since the pipeline's and the
    // rendering attachment's sample counts have to agree.
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = ToSampleCount(key.num_samples),
        .sampleShadingEnable = VK_FALSE,
    };
    // Vulkan writes depth only while the depth test is enabled, so the test is on with CompareOp
    // Always and every fragment passes and writes its depth.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{
        .depthTestEnable = to_depth ? VK_TRUE : VK_FALSE,
        .depthWriteEnable = to_depth ? VK_TRUE : VK_FALSE,
        .depthCompareOp = vk::CompareOp::eAlways,
    };
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = VK_FALSE,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    // A depth pipeline has no color attachment, so the blend state lists none.
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = VK_FALSE,
        .attachmentCount = to_depth ? 0u : 1u,
        .pAttachments = to_depth ? nullptr : &blend_attachment,
    };
    const std::array<vk::DynamicState, 2> dynamic_states{vk::DynamicState::eViewportWithCount,
                                                         vk::DynamicState::eScissorWithCount};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    const vk::Format color_format = key.attachment_format;
    // Dynamic rendering: these formats must match the views bound in BeginRendering.
    // attachment_format fills the color slot for copies and the depth slot for depth.
    const vk::PipelineRenderingCreateInfo rendering{
        .colorAttachmentCount = to_depth ? 0u : 1u,
        .pColorAttachmentFormats = to_depth ? nullptr : &color_format,
        .depthAttachmentFormat = to_depth ? key.attachment_format : vk::Format::eUndefined,
        .stencilAttachmentFormat = vk::Format::eUndefined,
    };
    const vk::GraphicsPipelineCreateInfo info{
        .pNext = &rendering,
        .stageCount = static_cast<u32>(stages.size()),
        .pStages = stages.data(),
        .pVertexInputState = &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisample,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &color_blend,
        .pDynamicState = &dynamic,
        .layout = single_texture_pl_layout,
    };
    auto [result, pipeline] = device.createGraphicsPipeline({}, info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               Vulkan::ResultName(result));
    // The name carries the sample count, for example "Color to MS Depth 4".
    if (to_depth) {
        Vulkan::SetObjectName(device, pipeline, "Color to MS Depth {}", key.num_samples);
    } else {
        Vulkan::SetObjectName(device, pipeline, "Non MS Image to MS Image {}", key.num_samples);
    }
    return pipeline;
}

vk::Pipeline BlitHelper::CreateColorToMSDepthPipeline(const MsPipelineKey& key) {
    const vk::Pipeline pipeline = CreatePipeline(key, true);
    // Callers look up the key first, so each key is built and stored once; the list owns the
    // pipeline until the destructor.
    color_to_ms_depth_pipelines.emplace_back(key, pipeline);
    return pipeline;
}

vk::Pipeline BlitHelper::CreateMsCopyPipeline(const MsPipelineKey& key) {
    const vk::Pipeline pipeline = CreatePipeline(key, false);
    ms_copy_pipelines.emplace_back(key, pipeline);
    return pipeline;
}

namespace {

vk::ImageView MakeView(vk::Device device, vk::Image image, vk::Format format,
                       vk::ImageAspectFlags aspect, vk::ImageUsageFlags usage) {
    // The usage chain narrows the view to one usage, so the view's format needs to support only
    // that usage, not every usage the image was created with.
    const vk::ImageViewUsageCreateInfo view_usage{.usage = usage};
    auto [result, view] = device.createImageView(vk::ImageViewCreateInfo{
        .pNext = &view_usage,
        .image = image,
        .viewType = vk::ImageViewType::e2D,
        .format = format,
        .subresourceRange = {.aspectMask = aspect,
                             .baseMipLevel = 0,
                             .levelCount = 1,
                             .baseArrayLayer = 0,
                             .layerCount = 1},
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create image view: {}",
               Vulkan::ResultName(result));
    return view;
}

vk::Pipeline
FindPipeline(const std::vector<std::pair<BlitHelper::MsPipelineKey, vk::Pipeline>>& list,
             const BlitHelper::MsPipelineKey& key) {
    // A linear search over a short list; a null handle means no pipeline exists yet for this key.
    for (const auto& [k, pipeline] : list) {
        if (k == key) {
            return pipeline;
        }
    }
    return {};
}

} // namespace

void BlitHelper::Draw(u32 width, u32 height, vk::ImageView source_view, vk::Pipeline pipeline) {
    const vk::CommandBuffer cmdbuf = scheduler.CommandBuffer();
    const vk::DescriptorImageInfo image_info{
        .imageView = source_view,
        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
    };
    const vk::WriteDescriptorSet write{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eSampledImage,
        .pImageInfo = &image_info,
    };
    // Set 0, binding 0 matches the single-texture layout. The image is read in shader-read-only
    // layout and no barrier is recorded here, so the caller must have the source in that layout
    // when the commands run.
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, single_texture_pl_layout, 0,
                                write);
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    const vk::Viewport viewport{.x = 0.0f,
                                .y = 0.0f,
                                .width = static_cast<float>(width),
                                .height = static_cast<float>(height),
                                .minDepth = 0.0f,
                                .maxDepth = 1.0f};
    const vk::Rect2D scissor{.offset = {0, 0}, .extent = {width, height}};
    cmdbuf.setViewportWithCount(viewport);
    cmdbuf.setScissorWithCount(scissor);
    cmdbuf.draw(3, 1, 0, 0);
    // Ends the rendering the caller began, so Draw must follow BeginRendering.
    scheduler.EndRendering();
    // The pipeline, push descriptor, viewport and scissor were set outside the scheduler's tracked
    // dynamic state; marking everything dirty makes the next draw re-emit its own state.
    scheduler.GetDynamicState().MarkAllDirty();
}

void BlitHelper::ReinterpretColorAsMsDepth(u32 width, u32 height, u32 num_samples,
                                           vk::Format src_pixel_format, vk::Format dst_pixel_format,
                                           vk::Image source, vk::Image dest) {
    const vk::Device device = instance.GetDevice();
    const vk::ImageView src_view =
        MakeView(device, source, src_pixel_format, vk::ImageAspectFlagBits::eColor,
                 vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        MakeView(device, dest, dst_pixel_format, vk::ImageAspectFlagBits::eDepth,
                 vk::ImageUsageFlagBits::eDepthStencilAttachment);
    // The views go to DeferOperation instead of being destroyed here, because the commands
    // recorded below still use them.
    scheduler.DeferOperation([device, src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });

    Vulkan::RenderState state{};
    state.depth_view = dst_view;
    state.depth_layout = vk::ImageLayout::eDepthAttachmentOptimal;
    // The depth attachment is cleared to 0.0 when rendering begins, and then the draw overwrites
    // it.
    state.depth_clear_value = 0.0f;
    state.has_depth = 1;
    state.clear_depth = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    scheduler.BeginRendering(state);

    // src_msaa is always false for depth keys, which matches CreatePipeline ignoring it in that
    // case, so lookups stay consistent.
    const MsPipelineKey key{num_samples, dst_pixel_format, false};
    vk::Pipeline pipeline = FindPipeline(color_to_ms_depth_pipelines, key);
    if (!pipeline) {
        pipeline = CreateColorToMSDepthPipeline(key);
    }
    Draw(width, height, src_view, pipeline);
}

void BlitHelper::CopyBetweenMsImages(u32 width, u32 height, u32 num_samples,
                                     vk::Format pixel_format, bool src_msaa, vk::Image source,
                                     vk::Image dest) {
    const vk::Device device = instance.GetDevice();
    const vk::ImageView src_view =
        MakeView(device, source, pixel_format, vk::ImageAspectFlagBits::eColor,
                 vk::ImageUsageFlagBits::eSampled);
    const vk::ImageView dst_view =
        MakeView(device, dest, pixel_format, vk::ImageAspectFlagBits::eColor,
                 vk::ImageUsageFlagBits::eColorAttachment);
    scheduler.DeferOperation([device, src_view, dst_view] {
        device.destroyImageView(src_view);
        device.destroyImageView(dst_view);
    });

    Vulkan::RenderState state{};
    state.color_attachments[0].image_view = dst_view;
    state.color_attachments[0].layout = vk::ImageLayout::eColorAttachmentOptimal;
    // The default ClearValue clears the color target to zero before the draw overwrites it.
    state.color_attachments[0].clear_value = vk::ClearValue{};
    state.color_attachments[0].clear = 1;
    state.num_color_attachments = 1;
    state.width = static_cast<u16>(width);
    state.height = static_cast<u16>(height);
    state.num_layers = 1;
    scheduler.BeginRendering(state);

    // src_msaa belongs to the key because it selects the fragment shader; a multisampled source
    // with the same sample count and format needs its own pipeline.
    const MsPipelineKey key{num_samples, pixel_format, src_msaa};
    vk::Pipeline pipeline = FindPipeline(ms_copy_pipelines, key);
    if (!pipeline) {
        pipeline = CreateMsCopyPipeline(key);
    }
    Draw(width, height, src_view, pipeline);
}

} // namespace VideoCore
