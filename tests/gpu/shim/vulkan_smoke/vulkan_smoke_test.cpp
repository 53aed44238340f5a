/*
 * Runs vulkan_smoke with VK_ICD_FILENAMES choosing the Vulkan driver. With the software driver
 * named by lvp_icd it must return 0 and print a PASS line for a 4096-byte readback that names
 * llvmpipe. With a driver file that does not exist it must exit with 1 and write a "Vulkan:"
 * message to stderr.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu/shim/vulkan_smoke/vulkan_smoke.h"

namespace {

TEST(VulkanSmokeDeathTest, PassesOnTheSoftwareDriver) {
    EXPECT_EXIT(
        {
            setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
            std::_Exit(vulkan_smoke());
        },
        testing::ExitedWithCode(0), "");
    // The result line goes to standard output; check it in a child with captured output.
    testing::internal::CaptureStdout();
    // The run is repeated in this process so its stdout can be captured, and VK_ICD_FILENAMES
    // stays set for the rest of the process.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    const int result = vulkan_smoke();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("llvmpipe"), std::string::npos) << out;
    EXPECT_NE(out.find("; command submission + 4096-byte readback PASS\n"), std::string::npos)
        << out;
}

TEST(VulkanSmokeDeathTest, NoDriverIsAClearMessageAndExitCode1) {
    // The pattern accepts either failure: vkCreateInstance returning -9, which the Vulkan standard
    // defines as VK_ERROR_INCOMPATIBLE_DRIVER, or an instance with no physical device.
    EXPECT_EXIT(
        {
            setenv("VK_ICD_FILENAMES", "/nonexistent/icd.json", 1);
            std::_Exit(vulkan_smoke());
        },
        testing::ExitedWithCode(1),
        "Vulkan: (vkCreateInstance\\(&ici, NULL, &instance\\) returned -9|no physical devices)");
}

} // namespace
