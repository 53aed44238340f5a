#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/vk_utils.h"

namespace {

TEST(VulkanUtils, ResultNames) {
    EXPECT_EQ(Vulkan::ResultName(vk::Result::eSuccess), "Success");
    EXPECT_EQ(Vulkan::ResultName(vk::Result::eErrorDeviceLost), "ErrorDeviceLost");
    EXPECT_EQ(Vulkan::ResultName(vk::Result::eTimeout), "Timeout");
    EXPECT_EQ(Vulkan::ResultName(static_cast<vk::Result>(-77777)), "invalid ( fffed02f )");
    EXPECT_EQ(fmt::format("{}", vk::Format::eR8Unorm), "R8Unorm");
}

TEST(VulkanUtils, CheckReturnsOnSuccess) {
    Vulkan::Check(vk::Result::eSuccess);
    SUCCEED();
}

TEST(VulkanUtilsDeathTest, CheckStopsWithCode23) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(Vulkan::Check(vk::Result::eErrorDeviceLost), testing::ExitedWithCode(23),
                "GPU \\[Debug\\] <Critical> vk_utils.cpp:[0-9]+ Check: Assertion Failed!\n"
                "vk::Result=ErrorDeviceLost");
    EXPECT_EXIT(Vulkan::Check(vk::Result::eTimeout), testing::ExitedWithCode(23),
                "STOP: GPU library assertion failed \\(see GPU log above\\)");
}

TEST(VulkanUtils, NamingWithoutDebugUtilsIsSkipped) {
    // No instance enabled debug utils in this program: naming must not touch the dispatcher.
    Vulkan::SetObjectName(vk::Device{}, vk::Buffer{}, "x {}", 1);
    Vulkan::SetObjectName(vk::Device{}, vk::Buffer{}, "plain");
    SUCCEED();
}

} // namespace
