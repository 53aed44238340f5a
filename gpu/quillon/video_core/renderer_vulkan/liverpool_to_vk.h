#pragma once

// The register-to-Vulkan tables: each small enumerated field of the console GPU's depth,
// stencil, blend, rasterisation and sampler state turned into the Vulkan value with the same
// effect. Values Vulkan cannot express either fall back to the nearest one (with a warning) or,
// when the console GPU does not define them, stop the process.

#include <array>

#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/target_regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk_formats.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan::LiverpoolToVK {

// Register field values are passed as their numeric encodings.

vk::StencilOp StencilOp(u32 stencil_func);
vk::CompareOp CompareOp(u32 compare_func);
/// True for the primitive types whose primitives have faces (culling applies to them).
bool IsPrimitiveCulled(u32 primitive_type);
vk::PrimitiveTopology PrimitiveType(u32 primitive_type);
vk::PolygonMode PolygonMode(u32 polygon_mode);
vk::CullModeFlags CullMode(u32 cull_mode);
vk::FrontFace FrontFace(u32 front_face);
vk::BlendFactor BlendFactor(u32 blend_factor);
/// True for the second-source colour and alpha factors (15 to 18).
bool IsDualSourceBlendFactor(u32 blend_factor);
vk::BlendOp BlendOp(u32 blend_func);
/// `rop3` is the 8-bit raster-operation code of the colour control register.
vk::LogicOp LogicOp(u32 rop3);
vk::SamplerAddressMode ClampMode(u32 clamp_mode);
vk::CompareOp DepthCompare(u32 depth_compare);
vk::Filter Filter(u32 filter);
vk::SamplerReductionMode FilterMode(u32 filter_mode);
vk::SamplerMipmapMode MipFilter(u32 mip_filter);
vk::BorderColor BorderColor(u32 border_color);
/// Only the low 8 bits count.
vk::ComponentSwizzle ComponentSwizzle(u32 swizzle);
vk::ComponentMapping ComponentMapping(AmdGpu::CompMapping mapping);

/// A power of two below 32 as its sample-count bit; anything else stops.
vk::SampleCountFlagBits RawNumSamples(u32 num_samples);
/// The largest supported sample count not above the requested one; one sample when none is.
vk::SampleCountFlagBits NumSamples(u32 num_samples, vk::SampleCountFlags supported);

/// The clear colour of a colour target's two clear words, by its format and component mapping.
vk::ClearColorValue ColorBufferClearValue(const AmdGpu::ColorBuffer& color_buffer);

} // namespace Vulkan::LiverpoolToVK
