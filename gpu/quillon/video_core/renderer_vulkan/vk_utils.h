#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

/// Name of a result as Vulkan-Hpp prints it ("ErrorDeviceLost"; unknown values as
/// "invalid ( 0x... )").
std::string ResultName(vk::Result result);

/// Stops the process (Critical "Assertion Failed!\nvk::Result={}" on "Debug", exit code 23) unless
/// the result is success.
void Check(vk::Result result);

/// Creates a shader module from SPIR-V words; the caller owns it. A refused module stops the
/// process ("Failed to compile SPIR-V shader: {}").
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

/// Creates a push-descriptor set layout with one descriptor per binding, numbered from 0 in the
/// order of `types`, visible to `stages`; the caller owns it. A refusal stops the process
/// ("Failed to create descriptor set layout: {}").
vk::DescriptorSetLayout CreatePushDescriptorLayout(vk::Device device,
                                                   std::span<const vk::DescriptorType> types,
                                                   vk::ShaderStageFlags stages);

/// Records whether the instance was created with "VK_EXT_debug_utils"; naming and the messenger
/// are skipped without it (the loader may hand out entry points of extensions never enabled).
void SetDebugUtilsEnabled(bool enabled);
bool IsDebugUtilsEnabled();

namespace Detail {
/// Sets a debug name through vkSetDebugUtilsObjectNameEXT. `name` must be NUL-terminated. Does
/// nothing when the entry point is not loaded (the debug-utils extension is missing); a refused
/// name is logged at Debug and otherwise ignored.
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name);
} // namespace Detail

/// Gives a Vulkan object a debug name. Any Vulkan-Hpp handle type works; it supplies its own
/// object type.
template <typename HandleType>
void SetObjectName(vk::Device device, const HandleType& handle, std::string_view name) {
    using CType = typename HandleType::CType;
    const std::string owned{name};
    Detail::SetObjectNameRaw(device, HandleType::objectType,
                             reinterpret_cast<u64>(static_cast<CType>(handle)), owned.c_str());
}

/// Formats the name with "{}" placeholders, then names the object.
template <typename HandleType, typename Arg, typename... Args>
void SetObjectName(vk::Device device, const HandleType& handle,
                   fmt::format_string<Arg, Args...> fmt_str, Arg&& arg, Args&&... args) {
    const std::string name =
        fmt::format(fmt_str, std::forward<Arg>(arg), std::forward<Args>(args)...);
    SetObjectName(device, handle, std::string_view{name});
}

/// A barrier on levels 0 and `layers` layers from 0 of one aspect of an image, queue families
/// unchanged.
inline vk::ImageMemoryBarrier2
MakeImageBarrier(vk::Image image, vk::ImageLayout from, vk::ImageLayout to,
                 vk::PipelineStageFlags2 src_stage, vk::AccessFlags2 src_access,
                 vk::PipelineStageFlags2 dst_stage, vk::AccessFlags2 dst_access,
                 vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor, u32 layers = 1) {
    return vk::ImageMemoryBarrier2{
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = from,
        .newLayout = to,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {aspect, 0, 1, 0, layers},
    };
}

/// Records one image barrier.
inline void RecordImageBarrier(vk::CommandBuffer cmd, const vk::ImageMemoryBarrier2& barrier) {
    cmd.pipelineBarrier2(
        vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
}

} // namespace Vulkan
