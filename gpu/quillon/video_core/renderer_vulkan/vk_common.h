#pragma once

// The one way GPU code reaches Vulkan-Hpp. Every translation unit that uses Vulkan includes this
// header (it is also the precompiled header of the Vulkan libraries) so that all of them see the
// same configuration:
//   - all calls go through the process-wide default dynamic dispatcher, whose storage lives in
//     vk_common.cpp (global entries are loaded by Vulkan::CreateInstance, instance and device
//     entries after their creation);
//   - no exceptions: enhanced calls return vk::ResultValue and callers check the result;
//   - structures are aggregates: build them with designated initialisers
//     (vk::BufferCreateInfo{.size = 64, .usage = ...}); never use positional initialisers, the
//     first members are sType and pNext.
// The configuration macros are also set on the command line by the vk_common target, so including
// <vulkan/vulkan.hpp> through some other header cannot produce a second, different configuration.

#ifndef VULKAN_HPP_DISPATCH_LOADER_DYNAMIC
#define VULKAN_HPP_DISPATCH_LOADER_DYNAMIC 1
#endif
#ifndef VULKAN_HPP_NO_EXCEPTIONS
#define VULKAN_HPP_NO_EXCEPTIONS
#endif
#ifndef VULKAN_HPP_NO_CONSTRUCTORS
#define VULKAN_HPP_NO_CONSTRUCTORS
#endif
// Results are checked by the callers; a failed result must reach their messages, not abort().
#ifndef VULKAN_HPP_ASSERT_ON_RESULT
#define VULKAN_HPP_ASSERT_ON_RESULT(expr) static_cast<void>(0)
#endif

#include <vulkan/vulkan.hpp>

#include <fmt/format.h>

// Vulkan-Hpp values in log messages print under Vulkan-Hpp's own names (ErrorDeviceLost,
// R8Unorm, "{ SampledImage | TransferSrc }").
template <>
struct fmt::formatter<vk::Result> : fmt::formatter<std::string_view> {
    auto format(vk::Result value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vk::to_string(value), ctx);
    }
};

template <>
struct fmt::formatter<vk::Format> : fmt::formatter<std::string_view> {
    auto format(vk::Format value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vk::to_string(value), ctx);
    }
};

template <>
struct fmt::formatter<vk::FormatFeatureFlags2> : fmt::formatter<std::string_view> {
    auto format(vk::FormatFeatureFlags2 value, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(vk::to_string(value), ctx);
    }
};
