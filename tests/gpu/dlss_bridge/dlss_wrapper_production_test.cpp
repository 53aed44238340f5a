// The host's DLSS wrapper as production builds it, on lavapipe: the vendor check stops it at
// "not an NVIDIA GPU", printed once, and no device extension is added for it; also when the
// runtime files are installed but NGX itself is not there (as on any GPU but NVIDIA's).

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace {

namespace fs = std::filesystem;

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

/// Runs `body` in a child process; its standard output and exit code come back.
std::pair<int, std::string> RunChild(int (*body)(const std::string&), const std::string& arg) {
    int fds[2];
    if (pipe(fds) != 0) {
        return {-1, {}};
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        const int code = body(arg);
        std::fflush(stdout);
        _exit(code);
    }
    close(fds[1]);
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), out};
}

/// The host's order: the instance query before the instance, the device step on its first GPU.
int NegotiateWithoutNgx(const std::string& folder) {
    Vulkan::Dlss dlss{folder};
    std::vector<const char*> names;
    dlss.AppendInstanceExtensions(names);
    static vk::DynamicLoader loader;
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
    const vk::ApplicationInfo app{.apiVersion = VK_API_VERSION_1_3};
    auto [r, instance] = vk::createInstance(vk::InstanceCreateInfo{.pApplicationInfo = &app});
    if (r != vk::Result::eSuccess) {
        return 2;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.init(instance);
    auto [r2, devices] = instance.enumeratePhysicalDevices();
    if (r2 != vk::Result::eSuccess || devices.empty()) {
        return 3;
    }
    std::vector<const char*> device_names;
    dlss.AppendDeviceExtensions(static_cast<VkInstance>(instance),
                                static_cast<VkPhysicalDevice>(devices[0]), device_names);
    dlss.Initialize(static_cast<VkInstance>(instance), static_cast<VkPhysicalDevice>(devices[0]),
                    VK_NULL_HANDLE);
    const bool ok = names.empty() && device_names.empty() && !dlss.Available() &&
                    dlss.Problem() == "not an NVIDIA GPU";
    dlss.Shutdown();
    instance.destroy();
    return ok ? 0 : 1;
}

// The runtime files installed beside the host, but no NGX (it comes only with NVIDIA's
// driver): the instance query fails before any GPU is known, and the reason printed is the
// GPU's vendor, once, without the query's own lines.
TEST(DlssWrapperProduction, WithoutNgxLavapipeStillEndsAtTheVendor) {
    const fs::path dir = fs::temp_directory_path() / ("dlss_no_ngx_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string host = Vulkan::Dlss::ExecutableDirectory();
    fs::copy_file(host + "/libvtport_dlss.so", dir / "libvtport_dlss.so",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(host + "/nvngx_dlss.dll", dir / "nvngx_dlss.dll",
                  fs::copy_options::overwrite_existing);
    ASSERT_FALSE(fs::exists(dir / "libnvsdk_ngx.so"));
    const auto [code, out] = RunChild(&NegotiateWithoutNgx, dir.string());
    EXPECT_EQ(code, 0) << out;
    const std::string line = "DLSS: unavailable (not an NVIDIA GPU)\n";
    const std::size_t first = out.find(line);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("nstance extension query"), std::string::npos) << out;
    EXPECT_EQ(out.find("DLSS: ready"), std::string::npos) << out;
    fs::remove_all(dir);
}

} // namespace
