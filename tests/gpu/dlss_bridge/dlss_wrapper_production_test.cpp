// The host's DLSS wrapper as production builds it, on lavapipe: the vendor check stops it at
// "not an NVIDIA GPU", printed once, and no device extension is added for it.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

TEST(DlssWrapperProduction, LavapipeIsNotAnNvidiaGpu) {
    testing::internal::CaptureStdout();
    {
        Vulkan::Instance instance{-1, true};
        Vulkan::Dlss* dlss = Vulkan::Dlss::Get();
        ASSERT_NE(dlss, nullptr);
        EXPECT_FALSE(dlss->Available());
        EXPECT_EQ(dlss->Problem(), "not an NVIDIA GPU");
        std::vector<const char*> names;
        dlss->AppendDeviceExtensions(static_cast<VkInstance>(instance.GetInstance()),
                                     static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
                                     names);
        dlss->Initialize(static_cast<VkInstance>(instance.GetInstance()),
                         static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice()),
                         static_cast<VkDevice>(instance.GetDevice()));
        EXPECT_TRUE(names.empty());
        EXPECT_EQ(dlss->FrameGenMaxCount(), 0);
        EXPECT_FALSE(dlss->CreateFeature(VK_NULL_HANDLE, Vulkan::Dlss::FeatureDesc{}));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "DLSS: unavailable (not an NVIDIA GPU)\n";
    const std::size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("DLSS: ready"), std::string::npos);
}

} // namespace
