#include "video_core/renderer_vulkan/vk_utils.h"

#include "common/assert.h"
#include "common/log.h"

#include <atomic>

namespace Vulkan {

namespace {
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

vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device) {
    const vk::ShaderModuleCreateInfo info{
        .codeSize = code.size() * sizeof(u32),
        .pCode = code.data(),
    };
    const auto [result, module] = device.createShaderModule(info);
    if (result != vk::Result::eSuccess) [[unlikely]] {
        if (module) {
            device.destroyShaderModule(module);
        }
        ASSERT_MSG(false, "Failed to compile SPIR-V shader: {}", result);
    }
    return module;
}

namespace Detail {
void SetObjectNameRaw(vk::Device device, vk::ObjectType type, u64 handle, const char* name) {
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
    if (result != vk::Result::eSuccess) {
        LOG_DEBUG("Render.Vulkan", "Could not set object debug name: {}", result);
    }
}
} // namespace Detail

} // namespace Vulkan
