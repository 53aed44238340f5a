/*
 * Small Vulkan helpers: a process-wide flag that gates debug object naming, result formatting and
 * checking, SPIR-V shader module creation, and push-descriptor set layout creation. Creation
 * failures end in ASSERT_MSG, while naming failures are only logged. Names requested before
 * SetDebugUtilsEnabled(true) are silently dropped.
 */
#include "video_core/renderer_vulkan/vk_utils.h"

#include "common/assert.h"
#include "common/log.h"

#include <array>
#include <atomic>

namespace Vulkan {

namespace {
// Relaxed atomic, so any thread can read or flip the switch without a data race, but it orders no
// other memory.
std::atomic<bool> g_debug_utils_enabled{false};
} // namespace

void SetDebugUtilsEnabled(bool enabled) {
    g_debug_utils_enabled.store(enabled, std::memory_order_relaxed);
}

bool IsDebugUtilsEnabled() {
    return g_debug_utils_enabled.load(std::memory_order_relaxed);
}

std::string ResultName(vk::Result result) {
    return vk::to_string(result);
}

void Check(vk::Result result) {
    if (result != vk::Result::eSuccess) [[unlikely]] {
        ASSERT_MSG(false, "vk::Result={}", result);
    }
}

// codeSize is in bytes while the span holds 32-bit words, so 300 words give 1200 bytes.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size() * sizeof(u32),
        .pCode = code.data(),
    };
    const auto [result, module] = device.createShaderModule(info);
    if (result != vk::Result::eSuccess) [[unlikely]] {
        // Any handle returned alongside an error is destroyed before the assert fires.
        if (module) {
            device.destroyShaderModule(module);
        }
        ASSERT_MSG(false, "Failed to compile SPIR-V shader: {}", result);
    }
    return module;
}

vk::DescriptorSetLayout CreatePushDescriptorLayout(vk::Device device,
                                                   std::span<const vk::DescriptorType> types,
                                                   vk::ShaderStageFlags stages) {
    // Fixed room for 16 bindings, and each binding number equals its index in types, so {uniform,
    // storage} become bindings 0 and 1.
    std::array<vk::DescriptorSetLayoutBinding, 16> bindings{};
    ASSERT_MSG(types.size() <= bindings.size(), "Too many push descriptors: {}", types.size());
    for (u32 i = 0; i < types.size(); ++i) {
        bindings[i] = vk::DescriptorSetLayoutBinding{
            .binding = i, .descriptorType = types[i], .descriptorCount = 1, .stageFlags = stages};
    }
    // The push-descriptor flag makes this layout for pushed bindings rather than pool-allocated
    // sets.
    auto [result, layout] = device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(types.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               ResultName(result));
    return layout;
}

namespace Detail {
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name) {
    // Returns without naming when the device is null, the flag is off, or the dispatcher has no
    // entry point.
    if (!device || !IsDebugUtilsEnabled() ||
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT == nullptr) {
        // Without the debug-utils extension there is nothing to name through.
        return;
    }
    const vk::DebugUtilsObjectNameInfoEXT info{
        .objectType = type,
        .objectHandle = handle,
        .pObjectName = name,
    };
    const vk::Result result = device.setDebugUtilsObjectNameEXT(info);
    // Unlike the creation helpers, a naming failure only logs at debug level and carries on.
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG("Render.Vulkan", "Could not set object debug name: {}", result);
    }
}
} // namespace Detail

} // namespace Vulkan
