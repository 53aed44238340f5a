/*
 * Implements the final post-processing pass. Create builds a push-descriptor layout, a 4-byte
 * fragment push constant for the gamma, two samplers, and up to four graphics pipelines. The
 * pipelines come from one vertex and one fragment shader and differ only in two specialization
 * constants and the attachment format. Render needs Create to have run first. It picks one
 * pipeline from the settings, pushes the input image and the clamped gamma, and draws one
 * three-vertex triangle with dynamic rendering into the frame image. It ends with a barrier that
 * moves that image to GENERAL. The destructor frees the handles Create made and does nothing if
 * Create never ran.
 */
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"

#include <array>
#include <cmath>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/host_shaders/fs_tri_vert.h"
#include "video_core/renderer_vulkan/host_passes/post_process_frag.h"
#include "video_core/renderer_vulkan/vk_frame.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan::HostPasses {

namespace {

// Unwraps a Vulkan-Hpp result and value pair, asserting that creation succeeded; `what` completes
// the message "Failed to ...", and the value is returned after the assertion.
template <typename T>
T CheckCreate(vk::ResultValue<T> rv, const char* what) {
    ASSERT_MSG(rv.result == vk::Result::eSuccess, "Failed to {}: vk::Result={}", what,
               ResultName(rv.result));
    return rv.value;
}

} // namespace

// NaN is tested first because every comparison with NaN is false, so the clamp below would hand it
// back unchanged. Otherwise the value is clamped to [MinGamma, MaxGamma]: 0.0 gives 0.1, 2.2 gives
// 2.0, and 1.0 stays exactly 1.0, so it still selects the sRGB paths in Render.
f32 PostProcessingPass::ClampGamma(f32 gamma) {
    if (std::isnan(gamma)) {
        return 1.0f;
    }
    return gamma < MinGamma ? MinGamma : (gamma > MaxGamma ? MaxGamma : gamma);
}

// A pass that never reached Create holds a null device and no handles, so there is nothing to
// free. srgb_copy_pipeline stays null when the format has no sRGB twin, and Vulkan accepts a null
// handle in its destroy calls.
PostProcessingPass::~PostProcessingPass() {
    if (!device) {
        return;
    }
    device.destroySampler(linear_sampler);
    device.destroySampler(nearest_sampler);
    device.destroyDescriptorSetLayout(descriptor_set_layout);
    device.destroyPipelineLayout(pipeline_layout);
    device.destroyPipeline(copy_pipeline);
    device.destroyPipeline(srgb_copy_pipeline);
    device.destroyPipeline(encode_pipeline);
    device.destroyPipeline(decode_encode_pipeline);
}

// Only the two 8-bit four-channel UNORM orders have a twin here; eUndefined tells Create to skip
// the sRGB copy pipeline.
vk::Format PostProcessingPass::SrgbTwin(vk::Format format) {
    switch (format) {
    case vk::Format::eR8G8B8A8Unorm:
        return vk::Format::eR8G8B8A8Srgb;
    case vk::Format::eB8G8R8A8Unorm:
        return vk::Format::eB8G8R8A8Srgb;
    default:
        return vk::Format::eUndefined;
    }
}

void PostProcessingPass::Create(vk::Device device_, vk::Format format) {
    // Kept for the destructor, which also uses it as the sign that the handles exist.
    device = device_;

    // One combined image sampler at binding 0, filled by pushDescriptorSetKHR in Render, so no
    // descriptor sets are allocated or reset per frame.
    constexpr std::array types{vk::DescriptorType::eCombinedImageSampler};
    descriptor_set_layout =
        CreatePushDescriptorLayout(device, types, vk::ShaderStageFlagBits::eFragment);

    const vk::ShaderModule vert = CompileSPV(FS_TRI_VERT, device);
    SetObjectName(device, vert, "fs_tri.vert");
    const vk::ShaderModule frag = CompileSPV(POST_PROCESS_FRAG, device);
    SetObjectName(device, frag, "post_process.frag");

    // Must cover the four bytes Render pushes at offset 0 for the fragment stage.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
        .offset = 0,
        .size = sizeof(f32), // the gamma
    };
    pipeline_layout = CheckCreate(device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
                                      .setLayoutCount = 1,
                                      .pSetLayouts = &descriptor_set_layout,
                                      .pushConstantRangeCount = 1,
                                      .pPushConstantRanges = &push_range,
                                  }),
                                  "create pp pipeline layout");

    const std::array stages{
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eVertex, .module = vert, .pName = "main"},
        vk::PipelineShaderStageCreateInfo{
            .stage = vk::ShaderStageFlagBits::eFragment, .module = frag, .pName = "main"},
    };
    // No vertex buffers or attributes; the three vertices drawn in Render carry no data of their
    // own.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{};
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = vk::PrimitiveTopology::eTriangleList,
        .primitiveRestartEnable = VK_FALSE,
    };
    // Viewport and scissor are dynamic states, so these 1 x 1 values only fill the required
    // counts; Render sets the frame's real size before drawing.
    const vk::Viewport viewport{
        .x = 0, .y = 0, .width = 1, .height = 1, .minDepth = 0, .maxDepth = 1};
    const vk::Rect2D scissor{.offset = {0, 0}, .extent = {1, 1}};
    const vk::PipelineViewportStateCreateInfo viewport_state{
        .viewportCount = 1, .pViewports = &viewport, .scissorCount = 1, .pScissors = &scissor};
    const vk::PipelineRasterizationStateCreateInfo rasterization{
        .depthClampEnable = VK_FALSE,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = vk::PolygonMode::eFill,
        .cullMode = vk::CullModeFlagBits::eBack,
        .frontFace = vk::FrontFace::eClockwise,
        .depthBiasEnable = VK_FALSE,
        .lineWidth = 1.0f,
    };
    const vk::PipelineMultisampleStateCreateInfo multisample{.rasterizationSamples =
                                                                 vk::SampleCountFlagBits::e1};
    const vk::PipelineColorBlendAttachmentState blend_attachment{
        .blendEnable = VK_FALSE,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA,
    };
    const vk::PipelineColorBlendStateCreateInfo color_blend{
        .logicOpEnable = VK_FALSE,
        .logicOp = vk::LogicOp::eCopy,
        .attachmentCount = 1,
        .pAttachments = &blend_attachment,
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };
    // Makes one pipeline for an attachment format. `encode` and `decode_input` become fragment
    // specialization constants 0 and 1, packed as consecutive Bool32 values at offsets 0 and 4.
    // The stage array is copied so each pipeline points at its own specialization info, which
    // lives only until createGraphicsPipeline returns. PipelineRenderingCreateInfo in pNext makes
    // a dynamic-rendering pipeline with no render pass, matching beginRendering in Render.
    const auto build = [&](vk::Format attachment_format, bool encode, bool decode_input) {
        const std::array<vk::Bool32, 2> constants{encode ? VK_TRUE : VK_FALSE,
                                                  decode_input ? VK_TRUE : VK_FALSE};
        const std::array entries{
            vk::SpecializationMapEntry{.constantID = 0, .offset = 0, .size = sizeof(vk::Bool32)},
            vk::SpecializationMapEntry{
                .constantID = 1, .offset = sizeof(vk::Bool32), .size = sizeof(vk::Bool32)},
        };
        const vk::SpecializationInfo specialization{.mapEntryCount =
                                                        static_cast<u32>(entries.size()),
                                                    .pMapEntries = entries.data(),
                                                    .dataSize = sizeof(constants),
                                                    .pData = constants.data()};
        std::array stage_infos = stages;
        stage_infos[1].pSpecializationInfo = &specialization;
        const vk::PipelineRenderingCreateInfo rendering{
            .colorAttachmentCount = 1,
            .pColorAttachmentFormats = &attachment_format,
        };
        return CheckCreate(
            device.createGraphicsPipeline({},
                                          vk::GraphicsPipelineCreateInfo{
                                              .pNext = &rendering,
                                              .stageCount = static_cast<u32>(stage_infos.size()),
                                              .pStages = stage_infos.data(),
                                              .pVertexInputState = &vertex_input,
                                              .pInputAssemblyState = &input_assembly,
                                              .pViewportState = &viewport_state,
                                              .pRasterizationState = &rasterization,
                                              .pMultisampleState = &multisample,
                                              .pDepthStencilState = nullptr,
                                              .pColorBlendState = &color_blend,
                                              .pDynamicState = &dynamic,
                                              .layout = pipeline_layout,
                                          }),
            "create post process pipeline");
    };
    // Every format gets copy (neither flag), encode, and decode-then-encode. There is no
    // decode-only variant, and Render never selects one.
    copy_pipeline = build(format, false, false);
    encode_pipeline = build(format, true, false);
    decode_encode_pipeline = build(format, true, true);
    // Built only when the format has a twin, so it stays null otherwise; Render checks it before
    // choosing it.
    if (const vk::Format twin = SrgbTwin(format); twin != vk::Format::eUndefined) {
        srgb_copy_pipeline = build(twin, false, false);
    }

    // The modules are needed only while pipelines are created and can be destroyed once all of
    // them exist.
    device.destroyShaderModule(vert);
    device.destroyShaderModule(frag);

    // Both samplers clamp U and V to the edge, so taps past the border repeat edge texels; maxLod
    // 0 keeps reads on the base level.
    const auto make_sampler = [&](vk::Filter filter) {
        return CheckCreate(device.createSampler(vk::SamplerCreateInfo{
                               .magFilter = filter,
                               .minFilter = filter,
                               .mipmapMode = vk::SamplerMipmapMode::eNearest,
                               .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                               .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                               .addressModeW = vk::SamplerAddressMode::eRepeat,
                               .mipLodBias = 0.0f,
                               .anisotropyEnable = VK_FALSE,
                               .compareEnable = VK_FALSE,
                               .minLod = 0.0f,
                               .maxLod = 0.0f,
                               .borderColor = vk::BorderColor::eFloatTransparentBlack,
                               .unnormalizedCoordinates = VK_FALSE,
                           }),
                           "create pp sampler");
    };
    linear_sampler = make_sampler(vk::Filter::eLinear);
    // Each pixel centre of a frame as large as the input lies on a texel centre: the nearest
    // texel is the bilinear result, found with one read instead of four.
    nearest_sampler = make_sampler(vk::Filter::eNearest);
}

void PostProcessingPass::Render(vk::CommandBuffer cmd, vk::ImageView input, vk::Extent2D input_size,
                                const Frame& frame, Settings settings) {
    // Labels are recorded only when host markers are enabled and debug utils are on; the end call
    // at the bottom tests the same flag, so begin and end stay paired.
    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled() && IsDebugUtilsEnabled();
    if (markers) {
        cmd.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = "Host/Post processing"});
    }
    const f32 gamma = ClampGamma(settings.gamma);
    // Gamma 1 is the standard sRGB encoding: the exact inverse of an sRGB input's decoding, and
    // done by an sRGB view's store exactly enough for 8-bit colour and much faster than three
    // powers per pixel.
    const bool decode = settings.srgb_input != 0;
    // Set only on the sRGB-view path, where the attachment chosen below must be the sRGB view.
    bool store_encodes = false;
    // Defaults to encoding, with a decode first for an sRGB input. HDR always takes the plain
    // copy, as does gamma 1 with an sRGB input, where decoding and encoding cancel. Examples:
    // gamma 2.2 (clamped to 2.0) with srgb_input set uses decode_encode_pipeline. Gamma 1 with a
    // linear input and a frame that has srgb_view uses srgb_copy_pipeline. The same frame without
    // srgb_view falls back to encode_pipeline.
    vk::Pipeline pipeline = decode ? decode_encode_pipeline : encode_pipeline;
    // Exact float equality works because ClampGamma returns 1.0 unchanged.
    if (settings.hdr != 0 || (gamma == 1.0f && decode)) {
        pipeline = copy_pipeline;
    } else if (gamma == 1.0f && srgb_copy_pipeline && frame.srgb_view) {
        pipeline = srgb_copy_pipeline;
        store_encodes = true;
    }
    cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, pipeline);
    // Viewport and scissor span the whole frame whatever the input size, so the input is stretched
    // to fill it.
    const vk::Viewport viewport{.x = 0.0f,
                                .y = 0.0f,
                                .width = static_cast<f32>(frame.width),
                                .height = static_cast<f32>(frame.height),
                                .minDepth = 0.0f,
                                .maxDepth = 1.0f};
    cmd.setViewport(0, viewport);
    const vk::Rect2D area{.offset = {0, 0}, .extent = {frame.width, frame.height}};
    cmd.setScissor(0, area);

    // Nearest is used only on an exact size match: a 1920 x 1080 input into a 1920 x 1080 frame is
    // read texel for texel, while 1280 x 720 into that frame is filtered linearly.
    const vk::DescriptorImageInfo image_info{
        .sampler = input_size == vk::Extent2D{frame.width, frame.height} ? nearest_sampler
                                                                         : linear_sampler,
        .imageView = input,
        .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal,
    };
    const vk::WriteDescriptorSet write{
        .dstBinding = 0,
        .descriptorCount = 1,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .pImageInfo = &image_info,
    };
    // Set 0, binding 0 of the single-binding layout from Create, which every pipeline here shares.
    cmd.pushDescriptorSetKHR(vk::PipelineBindPoint::eGraphics, pipeline_layout, 0, write);
    // The clamped gamma is pushed, never the raw setting: 4 bytes at offset 0, as the push range
    // declares.
    cmd.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eFragment, 0, sizeof(gamma),
                      &gamma);

    // With store_encodes the target is the sRGB view, so the store converts the linear colour the
    // copy pipeline writes; otherwise the frame's own view is written.
    const vk::RenderingAttachmentInfo attachment{
        .imageView = store_encodes ? frame.srgb_view : frame.image_view,
        .imageLayout = vk::ImageLayout::eColorAttachmentOptimal,
        // The triangle covers the whole render area and writes every component unblended, so
        // the old contents need neither loading nor clearing (a clear is a full extra pass
        // over the frame on a software rasterizer).
        .loadOp = vk::AttachmentLoadOp::eDontCare,
        .storeOp = vk::AttachmentStoreOp::eStore,
    };
    cmd.beginRendering(vk::RenderingInfo{
        .renderArea = area,
        .layerCount = 1,
        .viewMask = 0,
        .colorAttachmentCount = 1,
        .pColorAttachments = &attachment,
    });
    // Three vertices and one instance: the single triangle that the load-op reasoning above relies
    // on to cover the render area.
    cmd.draw(3, 1, 0, 0);
    cmd.endRendering();

    // Makes the colour writes visible to fragment-shader reads recorded later and leaves the image
    // in GENERAL, as the header states. It covers mip 0, layer 0 only.
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
        .srcAccessMask = vk::AccessFlagBits2::eColorAttachmentWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eFragmentShader,
        .dstAccessMask = vk::AccessFlagBits2::eShaderRead,
        .oldLayout = vk::ImageLayout::eColorAttachmentOptimal,
        .newLayout = vk::ImageLayout::eGeneral,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = frame.image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    if (markers) {
        cmd.endDebugUtilsLabelEXT();
    }
}

} // namespace Vulkan::HostPasses
