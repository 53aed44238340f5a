/*
 * Builds one Vulkan graphics pipeline from a pipeline key, the per-slot shader infos, runtime
 * infos and modules, either as a fresh build from live guest state or as a rebuild from stored
 * data (`preloading`). The constructor runs in a fixed order. It copies the stage infos into
 * `stages`, builds the descriptor set layout and pipeline layout, then derives vertex input,
 * topology, rasterization, multisampling, dynamic state, the stage list, the attachment formats
 * and the blend states, and finally creates the pipeline. `SerializationSupport` is the shared
 * record: a fresh build writes the vertex input, multisample state and generated SPIR-V into it,
 * and a rebuild reads them back unchanged. `BlendAttachmentState` (static) and `GetVertexInputs`
 * (const) only read the key and `stages`, so they can also be called after construction for
 * per-draw state.
 */
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

#include <tuple>

#include <boost/container/small_vector.hpp>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/motion_vectors.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_layout_util.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

namespace {

// Primitive type values from the key; draws of these two types are routed through generated
// tessellation stages further down.
constexpr u32 RectList = 0x11;
constexpr u32 QuadList = 0x13;

// Logical stage slots.
constexpr std::size_t FragmentSlot = 0;
// Slot indices into `infos`, `runtime_infos`, `modules` and `stages`; `BuildDescSetLayout` maps
// each slot to its stage flag in this same order.
constexpr std::size_t HullSlot = 1;
constexpr std::size_t DomainSlot = 2;
constexpr std::size_t VertexSlot = 3;
constexpr std::size_t GeometrySlot = 4;

/// Guest number format of a vertex attribute, remapped for the host tables.
AmdGpu::NumberFormat VertexNumberFormat(u32 data_format, u32 number_format) {
    // Anything not listed passes through as the guest number format unchanged.
    switch (number_format) {
    case 0: // Unorm: the 32-bit component formats read as Uint
        return (data_format == 4 || data_format == 11 || data_format == 13 || data_format == 14)
                   ? AmdGpu::NumberFormat::Uint
                   : AmdGpu::NumberFormat::Unorm;
    case 2:
        return AmdGpu::NumberFormat::Uint;
    case 3:
    case 6:
        return AmdGpu::NumberFormat::Sint;
    case 7:
        // Only data format 1 is read as Uint here; every other data format gets Float.
        return data_format == 1 ? AmdGpu::NumberFormat::Uint : AmdGpu::NumberFormat::Float;
    default:
        return static_cast<AmdGpu::NumberFormat>(number_format);
    }
}

// Remaps two guest data formats before they are looked up in the host surface-format table; all
// others pass through unchanged.
u32 VertexDataFormat(u32 data_format) {
    if (data_format == 7) {
        return 6;
    }
    if (data_format == 8) {
        return 9;
    }
    return data_format;
}

} // namespace

GraphicsPipeline::GraphicsPipeline(const Instance& instance_, const PipelineCaps& caps_,
                                   Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                                   const Shader::Profile& profile_, const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache,
                                   std::span<const Shader::Info* const, MaxStages> infos,
                                   std::span<const Shader::RuntimeInfo, MaxStages> runtime_infos,
                                   std::optional<Shader::Gcn::FetchShaderData> fetch_shader_,
                                   std::span<const vk::ShaderModule, MaxStages> modules,
                                   SerializationSupport& support, bool preloading)
    : Pipeline{instance_, caps_, scheduler_, desc_heap_, profile_, pipeline_cache, false},
      key{key_}, fetch_shader{std::move(fetch_shader_)} {
    // The infos must be copied into `stages` first, because `BuildDescSetLayout` and
    // `GetVertexInputs` read `stages`, not the span.
    const vk::Device device = instance.GetDevice();
    std::copy(infos.begin(), infos.end(), stages.begin());

    // Sets `desc_layout` and `uses_push_descriptors`, and must run before the pipeline layout
    // below, which points at `desc_layout`.
    BuildDescSetLayout(preloading);
    const std::string debug = GetDebugString();

    // Pipeline layout: set 0 and the push-constant block for every graphics stage.
    const vk::PushConstantRange push_range{
        .stageFlags = static_cast<vk::ShaderStageFlags>(0x1F),
        .offset = 0,
        .size = PushConstantSize,
    };
    const vk::PipelineLayoutCreateInfo layout_info{
        .setLayoutCount = 1,
        .pSetLayouts = &desc_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    };
    // Creation failure is fatal even when preloading; only pipeline creation itself is allowed to
    // fail softly.
    auto [layout_result, layout] = device.createPipelineLayout(layout_info);
    ASSERT_MSG(layout_result == vk::Result::eSuccess,
               "Failed to create graphics pipeline layout: {}", ResultName(layout_result));
    pipeline_layout = layout;
    SetObjectName(device, pipeline_layout, "Graphics PipelineLayout {}", debug);

    // Vertex input.
    const Shader::RuntimeInfo& vs_runtime = runtime_infos[VertexSlot];
    // A fresh build with static vertex input fills `support` from the fetch shader. A rebuild uses
    // the stored lists, and with dynamic vertex input nothing is built because the state is set
    // per draw. The guest buffer list is only needed by the call and is dropped here.
    if (!preloading && !caps.vertex_input_dynamic) {
        AttributeList<AmdGpu::Buffer> guest_buffers;
        GetVertexInputs(support.vertex_attributes, support.vertex_bindings, support.vertex_divisors,
                        guest_buffers, vs_runtime.sw.vs_info.step_rate_0,
                        vs_runtime.sw.vs_info.step_rate_1);
    }
    // Chained only when at least one binding steps per instance, since only those bindings get
    // divisor entries.
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<u32>(support.vertex_divisors.size()),
        .pVertexBindingDivisors = support.vertex_divisors.data(),
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input_info{
        .pNext = support.vertex_divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<u32>(support.vertex_bindings.size()),
        .pVertexBindingDescriptions = support.vertex_bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<u32>(support.vertex_attributes.size()),
        .pVertexAttributeDescriptions = support.vertex_attributes.data(),
    };

    // Topology and tessellation.
    const u32 prim_type = key.PrimitiveType();
    // Rectangle and quad lists have no host topology of their own and are drawn as patches through
    // the generated tessellation stages.
    const bool rect_or_quad = prim_type == RectList || prim_type == QuadList;
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = LiverpoolToVK::PrimitiveType(prim_type),
        .primitiveRestartEnable = VK_FALSE,
    };
    // Rect lists use 3 control points per patch and quad lists 4; any other type takes the key's
    // own count, which only matters when the draw has a hull stage.
    const vk::PipelineTessellationStateCreateInfo tessellation_state{
        .patchControlPoints = prim_type == RectList   ? 3u
                              : prim_type == QuadList ? 4u
                                                      : key.patch_control_points,
    };

    // Rasterization.
    const bool depth_clamp =
        key.DepthClampEnable() && (!key.DepthClipEnable() || caps.depth_clip_enable);
    // Chained behind the provoking-vertex state when that is supported, or straight onto the
    // raster state otherwise.
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip_state{
        .depthClipEnable = key.DepthClipEnable(),
    };
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking_state{
        .pNext = caps.depth_clip_enable ? &depth_clip_state : nullptr,
        .provokingVertexMode = key.ProvokingVertexLast() ? vk::ProvokingVertexModeEXT::eLastVertex
                                                         : vk::ProvokingVertexModeEXT::eFirstVertex,
    };
    // Picks the head of the chain: the provoking-vertex state, which already links the depth-clip
    // state when supported, else the depth-clip state alone, else nothing.
    const void* raster_chain = caps.provoking_vertex ? static_cast<const void*>(&provoking_state)
                               : caps.depth_clip_enable
                                   ? static_cast<const void*>(&depth_clip_state)
                                   : nullptr;
    // Cull mode, front face, discard, depth bias and line width here are placeholders; all of them
    // are listed as dynamic state below.
    const vk::PipelineRasterizationStateCreateInfo raster_state{
        .pNext = raster_chain,
        .depthClampEnable = depth_clamp,
        .rasterizerDiscardEnable = VK_FALSE,
        .polygonMode = LiverpoolToVK::PolygonMode(key.PolygonMode()),
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .depthBiasEnable = VK_FALSE,
        .lineWidth = 1.0f,
    };

    // Multisampling.
    const vk::SampleCountFlags attachment_samples =
        caps.color_sample_counts & caps.depth_sample_counts & caps.stencil_sample_counts;
    // Only a fresh build derives the multisample state; a rebuild must reuse the stored one so
    // that it recreates the same pipeline.
    if (!preloading) {
        const u32 ps_input_addr = runtime_infos[FragmentSlot].hw.fs_info.ps_input_addr;
        support.multisample_state = vk::PipelineMultisampleStateCreateInfo{
            .rasterizationSamples = LiverpoolToVK::NumSamples(key.num_samples, attachment_samples),
            .sampleShadingEnable = (ps_input_addr & 0x11) != 0,
            .minSampleShading = 0.0f,
            .pSampleMask = nullptr,
            .alphaToCoverageEnable = VK_FALSE,
            .alphaToOneEnable = VK_FALSE,
        };
    }
    // Works on a copy whose pointer members are reset, so no pointer from the stored record ever
    // reaches the driver.
    vk::PipelineMultisampleStateCreateInfo multisample_state = support.multisample_state;
    multisample_state.pNext = nullptr;
    multisample_state.pSampleMask = nullptr;

    // Viewports and scissors are dynamic with count.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = !key.ClipSpace(),
    };
    // With counts of zero, the viewport and scissor counts come from the dynamic state set per
    // draw.
    const vk::PipelineViewportStateCreateInfo viewport_state{
        .pNext = caps.depth_clip_control ? &clip_control : nullptr,
        .viewportCount = 0,
        .scissorCount = 0,
    };

    // Dynamic state.
    boost::container::static_vector<vk::DynamicState, 24> dynamic_states{
        vk::DynamicState::eViewportWithCount,  vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,     vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,   vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,    vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,  vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask, vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,          vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,          vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,          vk::DynamicState::ePrimitiveRestartEnable,
    };
    // Each optional state is added only with its matching device capability. The 18 base entries
    // plus at most 4 optional ones stay within the capacity of 24.
    if (caps.depth_bounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    if (caps.color_write_mask_dynamic) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    if (caps.vertex_input_dynamic) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!support.vertex_bindings.empty()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic_info{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };

    // Shader stages.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{
        .requiredSubgroupSize = 64,
    };
    // When supported, every stage is pinned to a subgroup size of 64 through the same chained
    // struct.
    const void* stage_chain = caps.subgroup_size_64 ? &subgroup_size : nullptr;
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, MaxStages> shader_stages;
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        shader_stages.push_back(vk::PipelineShaderStageCreateInfo{
            .pNext = stage_chain,
            .stage = stage,
            .module = module,
            .pName = "main",
        });
    };
    // The generated stages' modules live only until the pipeline exists. Stored ones that the
    // driver refuses fail the rebuild instead of stopping.
    boost::container::static_vector<vk::ShaderModule, 3> generated_modules;
    bool refused = false;
    // A rebuild creates the module directly and records a driver refusal in `refused`, returning a
    // null module. The pipeline creation is then skipped rather than asserting. A fresh build
    // compiles through `CompileSPV`. Every module made here is tracked so it can be destroyed once
    // the pipeline exists; at most three are generated (TCS, TES and discard FS), matching the
    // capacity.
    const auto make_module = [&](std::span<const u32> words) {
        vk::ShaderModule module{};
        if (preloading) {
            auto [result, created] = device.createShaderModule(
                vk::ShaderModuleCreateInfo{.codeSize = words.size_bytes(), .pCode = words.data()});
            if (result != vk::Result::eSuccess) {
                refused = true;
                return module;
            }
            module = created;
        } else {
            module = CompileSPV(words, device);
        }
        generated_modules.push_back(module);
        return module;
    };
    // The generated tessellation stages are built from the fragment stage's hardware runtime info.
    const Shader::HwFragmentRuntimeInfo& fs_hw = runtime_infos[FragmentSlot].hw.fs_info;
    using Shader::Backend::SPIRV::AuxShaderType;
    // A vertex stage that captures positions for object motion reads the draw records and the
    // positions through their device addresses, supplied here (never part of the module).
    const bool motion_capture =
        stages[VertexSlot] != nullptr && vs_runtime.stage == Shader::SwStage::Vertex &&
        vs_runtime.hw_stage == Shader::HwStage::Vertex && vs_runtime.hw.vs_info.object_motion == 1;
    // Both addresses are read only for a capturing vertex stage; otherwise they stay zero.
    const std::array<u64, 2> motion_addresses{
        motion_capture ? Shader::MotionVectors::params_address.load(std::memory_order_acquire) : 0,
        motion_capture ? Shader::MotionVectors::positions_address.load(std::memory_order_acquire)
                       : 0};
    // The two 64-bit addresses sit back to back in the specialization data: params at byte offset
    // 0 and positions at byte offset 8, 16 bytes in all.
    const std::array<vk::SpecializationMapEntry, 2> motion_entries{
        vk::SpecializationMapEntry{Shader::MotionVectors::ParamsAddressSpecId, 0, sizeof(u64)},
        vk::SpecializationMapEntry{Shader::MotionVectors::PositionsAddressSpecId, sizeof(u64),
                                   sizeof(u64)}};
    const vk::SpecializationInfo motion_specialization{
        .mapEntryCount = static_cast<u32>(motion_entries.size()),
        .pMapEntries = motion_entries.data(),
        .dataSize = sizeof(motion_addresses),
        .pData = motion_addresses.data(),
    };
    if (stages[VertexSlot] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[VertexSlot]);
        // The specialization is attached only when both addresses are nonzero; otherwise the
        // vertex stage keeps its default constants.
        if (motion_capture && motion_addresses[0] != 0 && motion_addresses[1] != 0) {
            shader_stages.back().pSpecializationInfo = &motion_specialization;
        }
    }
    if (stages[GeometrySlot] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, modules[GeometrySlot]);
    }
    // A missing hull stage is replaced only for rect and quad lists. A fresh build emits the
    // SPIR-V into `support` so it can be stored, and a rebuild reuses the stored words.
    if (stages[HullSlot] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, modules[HullSlot]);
    } else if (rect_or_quad) {
        if (!preloading) {
            support.aux_tcs_spirv = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                prim_type == QuadList ? AuxShaderType::QuadListTCS : AuxShaderType::RectListTCS,
                fs_hw);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  make_module(support.aux_tcs_spirv));
    }
    // Same pattern as the hull slot, with a pass-through evaluation stage for both list types.
    if (stages[DomainSlot] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, modules[DomainSlot]);
    } else if (rect_or_quad) {
        if (!preloading) {
            support.aux_tes_spirv = Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                AuxShaderType::PassthroughTES, fs_hw);
        }
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  make_module(support.aux_tes_spirv));
    }
    // With no fragment program, a stage is generated only when clip distances are emulated, built
    // from the vertex stage's outputs; otherwise the pipeline has no fragment stage.
    if (stages[FragmentSlot] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eFragment, modules[FragmentSlot]);
    } else if (fs_hw.clip_distance_emulation == 1) {
        // A rebuild takes the stored shader (the record carries the stage and its code).
        if (!preloading) {
            support.discard_fs_spirv = Shader::Backend::SPIRV::EmitDiscardFragmentShader(
                runtime_infos[VertexSlot].hw.vs_info.outputs);
        }
        add_stage(vk::ShaderStageFlagBits::eFragment, make_module(support.discard_fs_spirv));
    }

    // Attachment formats.
    const vk::Format depth_format = instance.GetSupportedFormat(
        LiverpoolToVK::DepthFormat(
            static_cast<AmdGpu::DepthBuffer::ZFormat>(key.DepthFormat()),
            static_cast<AmdGpu::DepthBuffer::StencilFormat>(key.StencilPresent() ? 1 : 0)),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    // Clamped to 8, so a larger count in the key can never index past the format, sample and blend
    // arrays.
    const u32 num_color = std::min<u32>(key.num_color_attachments, MaxColorAttachments);
    std::array<vk::Format, MaxColorAttachments> color_formats{};
    for (u32 i = 0; i < num_color; ++i) {
        const u32 word = key.color_buffers[i].format;
        const vk::Format guest = LiverpoolToVK::SurfaceFormat(
            static_cast<AmdGpu::DataFormat>(GraphicsPipelineKey::DataFormat(word)),
            static_cast<AmdGpu::NumberFormat>(GraphicsPipelineKey::NumberFormat(word)));
        const vk::Format host =
            instance.GetSupportedFormat(guest, vk::FormatFeatureFlagBits2::eColorAttachment);
        // An unsupported host format is only logged; the pipeline is still built with it.
        if (!instance.IsFormatSupported(host, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            LOG_WARNING("Render.Vulkan",
                        "color buffer format {} does not support COLOR_ATTACHMENT_BIT", host);
        }
        color_formats[i] = host;
    }

    // Attachment sample counts (only where the device can mix them).
    std::array<vk::SampleCountFlagBits, MaxColorAttachments> color_sample_counts{};
    // All 8 entries are filled, with 1 sample for a count of zero, although only the first
    // `num_color` entries are passed to the driver.
    for (u32 i = 0; i < MaxColorAttachments; ++i) {
        color_sample_counts[i] =
            key.color_samples[i] != 0
                ? LiverpoolToVK::NumSamples(key.color_samples[i], caps.color_sample_counts)
                : vk::SampleCountFlagBits::e1;
    }
    const vk::AttachmentSampleCountInfoAMD sample_count_info{
        .colorAttachmentCount = num_color,
        .pColorAttachmentSamples = color_sample_counts.data(),
        .depthStencilAttachmentSamples = LiverpoolToVK::NumSamples(
            key.depth_samples, caps.depth_sample_counts & caps.stencil_sample_counts),
    };
    // The per-attachment sample counts are chained only where the device can mix them; otherwise
    // every attachment uses `rasterizationSamples`.
    const bool mixed_samples = caps.nv_mixed_samples || caps.amd_mixed_samples;
    const vk::PipelineRenderingCreateInfo rendering_info{
        .pNext = mixed_samples ? &sample_count_info : nullptr,
        .viewMask = 0,
        .colorAttachmentCount = num_color,
        .pColorAttachmentFormats = color_formats.data(),
        .depthAttachmentFormat = key.DepthFormat() != 0 ? depth_format : vk::Format::eUndefined,
        .stencilAttachmentFormat = key.StencilPresent() ? depth_format : vk::Format::eUndefined,
    };

    // Blending.
    std::array<vk::PipelineColorBlendAttachmentState, MaxColorAttachments> blend_states{};
    // Only the first `num_color` blend states are filled, matching `attachmentCount`.
    for (u32 i = 0; i < num_color; ++i) {
        blend_states[i] = BlendAttachmentState(key, i, caps.color_write_mask_dynamic);
    }
    // A key value of 0xCC leaves the logic op disabled, as does a device without logic op support;
    // in both cases the op is set to eCopy.
    const bool logic_op_enable = caps.logic_op && key.logic_op != 0xCC;
    const vk::PipelineColorBlendStateCreateInfo color_blending{
        .logicOpEnable = logic_op_enable,
        .logicOp = logic_op_enable ? LiverpoolToVK::LogicOp(key.logic_op) : vk::LogicOp::eCopy,
        .attachmentCount = num_color,
        .pAttachments = blend_states.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };

    // Every part of the depth-stencil state is dynamic. The all-zero state is passed on every
    // device: without it a pipeline with a depth format is invalid wherever the depth bounds are
    // not dynamic as well (no depth-bounds feature).
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil_state{};

    // The vertex input state is left out entirely when it is dynamic, since it is then bound per
    // draw.
    const vk::GraphicsPipelineCreateInfo pipeline_info{
        .pNext = &rendering_info,
        .stageCount = static_cast<u32>(shader_stages.size()),
        .pStages = shader_stages.data(),
        .pVertexInputState = caps.vertex_input_dynamic ? nullptr : &vertex_input_info,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = &tessellation_state,
        .pViewportState = &viewport_state,
        .pRasterizationState = &raster_state,
        .pMultisampleState = &multisample_state,
        .pDepthStencilState = &depth_stencil_state,
        .pColorBlendState = &color_blending,
        .pDynamicState = &dynamic_info,
        .layout = pipeline_layout,
    };
    // The result starts as a failure so that a refused module leads to the same soft-fail path as
    // a refused pipeline.
    vk::Result result = vk::Result::eErrorInitializationFailed;
    vk::Pipeline created{};
    if (!refused) {
        std::tie(result, created) = device.createGraphicsPipeline(pipeline_cache, pipeline_info);
    }
    // The generated modules are destroyed whether or not creation succeeded, because the pipeline
    // no longer needs them once it exists.
    for (const vk::ShaderModule module : generated_modules) {
        device.destroyShaderModule(module);
    }
    if (preloading && result != vk::Result::eSuccess) {
        // A stored pipeline the driver refuses is stale; the handle stays null.
        LOG_WARNING("Render.Vulkan", "Cached graphics pipeline {} refused: {}", debug,
                    ResultName(result));
        return;
    }
    // Outside preloading, a creation failure is fatal.
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create graphics pipeline: {}",
               ResultName(result));
    pipeline = created;
    SetObjectName(device, pipeline, "Graphics Pipeline {}", debug);
}

GraphicsPipeline::~GraphicsPipeline() = default;

// Decodes the blend control word as the shifts below read it. Bits 0–4 hold the color source
// factor, bits 5–7 the color op and bits 8–12 the color destination factor. Bits 16–20, 21–23 and
// 24–28 hold the alpha equivalents, bit 29 enables separate alpha and bit 30 enables blending.
// Example: 0x40000000 enables blending with every field taken from guest value 0.
vk::PipelineColorBlendAttachmentState
GraphicsPipeline::BlendAttachmentState(const GraphicsPipelineKey& key, u32 i,
                                       bool dynamic_write_mask) {
    using F = vk::BlendFactor;
    const u32 control = key.blend_controls[i];
    const u32 color_src_guest = control & 0x1F;
    const u32 color_dst_guest = (control >> 8) & 0x1F;
    F color_src = LiverpoolToVK::BlendFactor(color_src_guest);
    F color_dst = LiverpoolToVK::BlendFactor(color_dst_guest);
    const vk::BlendOp color_op = LiverpoolToVK::BlendOp((control >> 5) & 7);
    // Alpha mirrors the color equation unless bit 29 asks for separate alpha factors and an op.
    F alpha_src = color_src;
    F alpha_dst = color_dst;
    vk::BlendOp alpha_op = color_op;
    if ((control >> 29) & 1) {
        alpha_src = LiverpoolToVK::BlendFactor((control >> 16) & 0x1F);
        alpha_dst = LiverpoolToVK::BlendFactor((control >> 24) & 0x1F);
        alpha_op = LiverpoolToVK::BlendOp((control >> 21) & 7);
    }
    const auto is_min_max = [](vk::BlendOp op) {
        return op == vk::BlendOp::eMin || op == vk::BlendOp::eMax;
    };
    // MIN and MAX ignore the factors in Vulkan: express the two forms with a one and a zero
    // factor as additions.
    if (is_min_max(alpha_op)) {
        // Example: MAX with source ONE and destination ZERO becomes ADD with src×ONE + dst×ZERO,
        // while MIN in the same form becomes src×ZERO + dst×ZERO. The mirrored form (ZERO, ONE)
        // swaps which factor takes the value.
        const F one_or_zero = alpha_op == vk::BlendOp::eMax ? F::eOne : F::eZero;
        if (alpha_src == F::eOne && alpha_dst == F::eZero) {
            alpha_src = one_or_zero;
            alpha_dst = F::eZero;
            alpha_op = vk::BlendOp::eAdd;
        } else if (alpha_src == F::eZero && alpha_dst == F::eOne) {
            alpha_src = F::eZero;
            alpha_dst = one_or_zero;
            alpha_op = vk::BlendOp::eAdd;
        }
    }
    const bool emulated =
        (key.color_buffers[i].format & GraphicsPipelineKey::MinMaxEmulationBit) != 0;
    // Any remaining min/max op with a factor other than one is only logged. For color, this is
    // skipped when the attachment is marked for emulation.
    if ((is_min_max(alpha_op) && (alpha_src != F::eOne || alpha_dst != F::eOne)) ||
        (is_min_max(color_op) && (color_src != F::eOne || color_dst != F::eOne) && !emulated)) {
        LOG_WARNING("Render.Vulkan",
                    "Unimplemented use of min/max blend op with blend factor not equal to one.");
    }
    // For an emulated attachment, both color factors are forced to one, so the color op sees the
    // unscaled values.
    if (emulated) {
        LOG_WARNING("Render.Vulkan",
                    "Emulating scaled min/max blend with squared shader output on attachment {}",
                    i);
        color_src = F::eOne;
        color_dst = F::eOne;
    }
    // Targets without alpha: source alpha reads as one.
    if (((key.cb_shader_mask >> (4 * i + 3)) & 1) == 0) {
        const auto fix = [](u32 guest, F current) {
            if (guest == 4) { // SRC_ALPHA
                return F::eOne;
            }
            if (guest == 5) { // ONE_MINUS_SRC_ALPHA
                return F::eZero;
            }
            return current;
        };
        color_src = fix(color_src_guest, color_src);
        color_dst = fix(color_dst_guest, color_dst);
    }
    return vk::PipelineColorBlendAttachmentState{
        .blendEnable = ((control >> 30) & 1) != 0,
        .srcColorBlendFactor = color_src,
        .dstColorBlendFactor = color_dst,
        .colorBlendOp = color_op,
        .srcAlphaBlendFactor = alpha_src,
        .dstAlphaBlendFactor = alpha_dst,
        .alphaBlendOp = alpha_op,
        .colorWriteMask = dynamic_write_mask
                              ? static_cast<vk::ColorComponentFlags>(0xF)
                              : static_cast<vk::ColorComponentFlags>(key.write_masks[i]),
    };
}

void GraphicsPipeline::BuildDescSetLayout(bool preloading) {
    (void)preloading; // the layout reads image descriptors for their mip counts either way
    static constexpr std::array<vk::ShaderStageFlagBits, MaxStages> stage_flags{
        vk::ShaderStageFlagBits::eFragment,
        vk::ShaderStageFlagBits::eTessellationControl,
        vk::ShaderStageFlagBits::eTessellationEvaluation,
        vk::ShaderStageFlagBits::eVertex,
        vk::ShaderStageFlagBits::eGeometry,
        vk::ShaderStageFlagBits::eCompute,
    };
    boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32> bindings;
    u32 binding = 0;
    // Bindings from all present stages go into one set, numbered consecutively in slot order, so
    // the same shader gets different binding numbers depending on which stages precede it.
    for (std::size_t slot = 0; slot < MaxStages; ++slot) {
        if (stages[slot] != nullptr) {
            AppendStageBindings(*stages[slot], stage_flags[slot], binding, bindings);
        }
    }
    // Push descriptors are used only when the number of bindings stays below the device limit.
    uses_push_descriptors = binding < caps.max_push_descriptors;
    desc_layout = CreateDescriptorSetLayout(instance.GetDevice(), bindings, uses_push_descriptors,
                                            "Failed to create graphics descriptor set layout: {}");
}

template <typename Attribute, typename Binding>
void GraphicsPipeline::GetVertexInputs(
    AttributeList<Attribute>& attributes, AttributeList<Binding>& bindings,
    AttributeList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    AttributeList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const {
    // Without a fetch shader or its attributes nothing is appended, leaving the lists empty and
    // the pipeline with no vertex input bindings.
    if (!fetch_shader || fetch_shader->attributes.empty()) {
        return;
    }
    const Shader::Info& vs_info = *stages[VertexSlot];
    constexpr bool is_dynamic = std::is_same_v<Attribute, vk::VertexInputAttributeDescription2EXT>;
    for (const auto& attrib : fetch_shader->attributes) {
        const AmdGpu::Buffer buffer = attrib.GetSharp(vs_info);
        const u32 data_format = VertexDataFormat(buffer.data_format);
        const vk::Format format =
            LiverpoolToVK::SurfaceFormat(static_cast<AmdGpu::DataFormat>(data_format),
                                         VertexNumberFormat(data_format, buffer.num_format));
        // Each attribute gets its own binding numbered by its semantic slot, with offset 0, so the
        // stride alone locates each element in its buffer.
        const u32 semantic = attrib.slot;
        const u32 mode = attrib.index_vgpr;
        // Mode 0 steps per vertex. Mode 1 or 2 steps per instance using step rate 0 or 1, and any
        // other nonzero mode steps per instance with a divisor of 1. Example: mode 2 with
        // `step_rate_1` of 4 gives an instance-rate binding with a divisor of 4.
        const u32 divisor = mode == 1 ? step_rate_0 : mode == 2 ? step_rate_1 : 1;
        const auto rate = mode != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        // Dynamic vertex input carries the divisor inside the binding description.
        if constexpr (is_dynamic) {
            attributes.push_back(Attribute{
                .location = semantic, .binding = semantic, .format = format, .offset = 0});
            bindings.push_back(Binding{.binding = semantic,
                                       .stride = static_cast<u32>(buffer.stride),
                                       .inputRate = rate,
                                       .divisor = divisor});
        } else {
            attributes.push_back(Attribute{
                .location = semantic, .binding = semantic, .format = format, .offset = 0});
            bindings.push_back(Binding{
                .binding = semantic, .stride = static_cast<u32>(buffer.stride), .inputRate = rate});
            // In the core path, divisor entries are added only for instance-rate bindings and are
            // chained separately.
            if (mode != 0) {
                divisors.push_back(vk::VertexInputBindingDivisorDescriptionEXT{.binding = semantic,
                                                                               .divisor = divisor});
            }
        }
        // Appended in the same order as the attributes, so index `i` of `guest_buffers` belongs to
        // attribute `i`.
        guest_buffers.push_back(buffer);
    }
}

// Core descriptions, as used when the constructor fills `support` for static vertex input.
template void GraphicsPipeline::GetVertexInputs<vk::VertexInputAttributeDescription,
                                                vk::VertexInputBindingDescription>(
    AttributeList<vk::VertexInputAttributeDescription>&,
    AttributeList<vk::VertexInputBindingDescription>&,
    AttributeList<vk::VertexInputBindingDivisorDescriptionEXT>&, AttributeList<AmdGpu::Buffer>&,
    u32, u32) const;
// Dynamic vertex input descriptions, for callers that set vertex input per draw.
template void GraphicsPipeline::GetVertexInputs<vk::VertexInputAttributeDescription2EXT,
                                                vk::VertexInputBindingDescription2EXT>(
    AttributeList<vk::VertexInputAttributeDescription2EXT>&,
    AttributeList<vk::VertexInputBindingDescription2EXT>&,
    AttributeList<vk::VertexInputBindingDivisorDescriptionEXT>&, AttributeList<AmdGpu::Buffer>&,
    u32, u32) const;

} // namespace Vulkan
