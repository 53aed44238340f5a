/*
 * Builds the descriptor-set layout for set 0 by giving each stage's resources consecutive binding
 * numbers, then creating the layout from the finished list. Callers thread one running counter
 * through AppendStageBindings, once per stage, so stages get disjoint ranges in call order.
 * ImageBindingCount decides how many descriptors an image takes. CreateDescriptorSetLayout turns
 * the list into a device layout and stops on failure.
 */
#include "video_core/renderer_vulkan/vk_pipeline_layout_util.h"

#include "common/assert.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace Vulkan {

u32 ImageBindingCount(const Shader::ImageResource& image, const Shader::Info& info) {
    // Only mip mode 1 reads the image's current descriptor. Every other mode takes one descriptor.
    if (image.mip_mode != 1) {
        return 1;
    }
    const AmdGpu::Image desc = image.GetSharp(info);
    const u32 base = static_cast<u32>(desc.base_level);
    const u32 last = static_cast<u32>(desc.last_level);
    // The count spans the descriptor's mip range inclusively: base_level 2 and last_level 5 give
    // 4. A last level below the base gives 1, so the count is never zero.
    return last >= base ? last - base + 1 : 1;
}

void AppendStageBindings(const Shader::Info& info, vk::ShaderStageFlags stage, u32& binding,
                         LayoutBindings& bindings) {
    // Binding numbers follow this order within a stage: buffers first, then images, then samplers.
    // Changing the order renumbers every later resource.
    for (std::size_t i = 0; i < info.buffers.size(); ++i) {
        bindings.push_back(vk::DescriptorSetLayoutBinding{
            .binding = binding++,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = stage,
        });
    }
    for (const Shader::ImageResource& image : info.images) {
        const u32 count = ImageBindingCount(image, info);
        bindings.push_back(vk::DescriptorSetLayoutBinding{
            .binding = binding,
            .descriptorType = image.is_written ? vk::DescriptorType::eStorageImage
                                               : vk::DescriptorType::eSampledImage,
            .descriptorCount = count,
            .stageFlags = stage,
        });
        // The counter moves past every descriptor of the array, not past one binding. An image at
        // binding 3 with count 4 leaves the next resource at binding 7.
        binding += count;
    }
    for (std::size_t i = 0; i < info.samplers.size(); ++i) {
        bindings.push_back(vk::DescriptorSetLayoutBinding{
            .binding = binding++,
            .descriptorType = vk::DescriptorType::eSampler,
            .descriptorCount = 1,
            .stageFlags = stage,
        });
    }
}

vk::DescriptorSetLayout CreateDescriptorSetLayout(vk::Device device, const LayoutBindings& bindings,
                                                  bool push_descriptors,
                                                  fmt::format_string<std::string> failure_message) {
    const vk::DescriptorSetLayoutCreateInfo info{
        .flags = push_descriptors ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                                  : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    };
    auto [result, layout] = device.createDescriptorSetLayout(info);
    // The result's name fills the message's single placeholder.
    ASSERT_MSG(result == vk::Result::eSuccess, failure_message, ResultName(result));
    return layout;
}

} // namespace Vulkan
