/*
 * Checks the Vulkan helpers. ResultName gives the enumerator name of a known result and an
 * "invalid" text with the value in hex for an unknown one. Check returns on success and otherwise
 * logs and exits with code 23. SetObjectName reaches the driver's debug-utils naming entry point
 * only when debug utils are enabled, a device is given and the entry point is loaded. The naming
 * test swaps the default dispatcher's pointer for FakeSetName and puts the saved pointer back at
 * its end, so later tests see the real one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_utils.h"

namespace {

TEST(VulkanUtils, ResultNames) {
    EXPECT_EQ(Vulkan::ResultName(vk::Result::eSuccess), "Success");
    EXPECT_EQ(Vulkan::ResultName(vk::Result::eErrorDeviceLost), "ErrorDeviceLost");
    EXPECT_EQ(Vulkan::ResultName(vk::Result::eTimeout), "Timeout");
    // A value outside the enumeration is printed as "invalid" with its bits in hex instead of
    // failing.
    EXPECT_EQ(Vulkan::ResultName(static_cast<vk::Result>(-77777)), "invalid ( fffed02f )");
    EXPECT_EQ(fmt::format("{}", vk::Format::eR8Unorm), "R8Unorm");
}

TEST(VulkanUtils, CheckReturnsOnSuccess) {
    Vulkan::Check(vk::Result::eSuccess);
    SUCCEED();
}

TEST(VulkanUtilsDeathTest, CheckStopsWithCode23) {
    // The threadsafe style re-executes the test program for the child, so the exit is checked in a
    // fresh process rather than in a fork of one that may already run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each pattern is a regular expression matched against the child's stderr: a failed Check logs
    // the result name and then a final STOP line.
    EXPECT_EXIT(Vulkan::Check(vk::Result::eErrorDeviceLost), testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> vk_utils.cpp:[0-9]+ Check: Assertion Failed!\n"
                "vk::Result=ErrorDeviceLost");
    EXPECT_EXIT(Vulkan::Check(vk::Result::eTimeout), testing::ExitedWithCode(23),
                "STOP: GPU library assertion failed \\(see GPU log above\\)");
}

// A stand-in for the driver's naming entry point that records what it is asked.
struct NameCall {
    VkDevice device;
    VkObjectType type;
    uint64_t handle;
    std::string name;
};
// A global, because FakeSetName is passed as a plain function pointer and cannot capture anything.
std::vector<NameCall> g_name_calls;
VkResult g_name_result = VK_SUCCESS;

VKAPI_ATTR VkResult VKAPI_CALL FakeSetName(VkDevice device,
                                           const VkDebugUtilsObjectNameInfoEXT* info) {
    // The name is copied into a std::string so the checks below do not depend on the lifetime of
    // the caller's buffer.
    g_name_calls.push_back({device, info->objectType, info->objectHandle, info->pObjectName});
    return g_name_result;
}

TEST(VulkanUtils, NamingGoesThroughDebugUtilsOnlyWhenEnabled) {
    auto& dispatcher = VULKAN_HPP_DEFAULT_DISPATCHER;
    const auto saved = dispatcher.vkSetDebugUtilsObjectNameEXT;
    dispatcher.vkSetDebugUtilsObjectNameEXT = &FakeSetName;
    // These handles are never used by a driver; FakeSetName only records them.
    const vk::Device device{reinterpret_cast<VkDevice>(0x1000)};
    const vk::Buffer buffer{reinterpret_cast<VkBuffer>(0x2000)};
    g_name_calls.clear();

    // Without debug utils on the instance nothing is named, even with an entry point.
    Vulkan::SetDebugUtilsEnabled(false);
    Vulkan::SetObjectName(device, buffer, "x {}", 1);
    EXPECT_TRUE(g_name_calls.empty());

    Vulkan::SetDebugUtilsEnabled(true);
    Vulkan::SetObjectName(device, buffer, "x {}", 1);
    Vulkan::SetObjectName(device, vk::Image{reinterpret_cast<VkImage>(0x3000)}, "plain");
    Vulkan::SetObjectName(vk::Device{}, buffer, "no device"); // skipped
    // A failing result from the entry point is still recorded as a call (the third one below) and
    // SetObjectName does not report it.
    g_name_result = VK_ERROR_OUT_OF_HOST_MEMORY;              // refused: ignored
    Vulkan::SetObjectName(device, buffer, "refused");
    g_name_result = VK_SUCCESS;
    ASSERT_EQ(g_name_calls.size(), 3u);
    EXPECT_EQ(g_name_calls[0].device, reinterpret_cast<VkDevice>(0x1000));
    EXPECT_EQ(g_name_calls[0].type, VK_OBJECT_TYPE_BUFFER);
    EXPECT_EQ(g_name_calls[0].handle, 0x2000u);
    EXPECT_EQ(g_name_calls[0].name, "x 1");
    EXPECT_EQ(g_name_calls[1].type, VK_OBJECT_TYPE_IMAGE);
    EXPECT_EQ(g_name_calls[1].name, "plain");
    EXPECT_EQ(g_name_calls[2].name, "refused");

    // An instance without the extension leaves the entry point unloaded.
    dispatcher.vkSetDebugUtilsObjectNameEXT = nullptr;
    Vulkan::SetObjectName(device, buffer, "unloaded");
    EXPECT_EQ(g_name_calls.size(), 3u);

    // Debug utils are switched off again so later tests start from the disabled state.
    Vulkan::SetDebugUtilsEnabled(false);
    dispatcher.vkSetDebugUtilsObjectNameEXT = saved;
}

} // namespace
