#pragma once

// The descriptor-set layout numbering shared by graphics and compute pipelines.

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Shader {
struct ImageResource;
struct Info;
} // namespace Shader

namespace Vulkan {

using LayoutBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

/// Descriptors an image resource takes: one per mip level of its current descriptor in mip
/// fallback mode 1, else one.
[[nodiscard]] u32 ImageBindingCount(const Shader::ImageResource& image, const Shader::Info& info);

/// Appends a stage's bindings from `binding` on: its buffers (storage buffers), its images
/// (storage images when written, else sampled images) and its samplers; advances `binding` by
/// the descriptors taken.
void AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32& binding,
                         LayoutBindings& bindings);

/// Creates set 0's layout, with the push-descriptor flag when asked; a failure stops with
/// `failure_message` (one placeholder for the result's name).
[[nodiscard]] vk::DescriptorSetLayout
CreateDescriptorSetLayout(vk::Device device, const LayoutBindings& bindings, bool push_descriptors,
                          fmt::format_string<std::string> failure_message);

} // namespace Vulkan
