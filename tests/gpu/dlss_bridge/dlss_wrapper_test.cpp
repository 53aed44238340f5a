// The host's DLSS wrapper on lavapipe, each case in a process of its own (the wrapper and the
// bridge hold process-wide state). This program is built with the NVIDIA stand-in for the vendor
// check, in a folder that holds the real bridge, the fake NGX and a stand-in super-resolution
// runtime file, as the host's folder would; stand-in bridges of table versions 1 and 4 sit in
// folders of their own.

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/exit_hooks.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace {

namespace fs = std::filesystem;
using Vulkan::Dlss;

// The child's combined output and exit code. Count advances one character after each match, so
// overlapping occurrences are counted too.
struct ChildResult {
    int code = -1;
    std::string out;
    bool Has(const std::string& text) const {
        return out.find(text) != std::string::npos;
    }
    std::size_t Count(const std::string& text) const {
        std::size_t n = 0;
        for (std::size_t at = out.find(text); at != std::string::npos;
             at = out.find(text, at + 1)) {
            ++n;
        }
        return n;
    }
};

/// Runs `body` in a child process; its standard output and error (where ThreadSanitizer
/// reports) and its exit code come back.
ChildResult RunChild(const std::function<int()>& body) {
    // If the pipe cannot be made, the result has code -1 and no output.
    int fds[2];
    if (pipe(fds) != 0) {
        return {};
    }
    // Flushing before fork stops buffered parent output from being written a second time by the
    // child.
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], 1);
        // Both standard output and standard error go into the pipe, so wrapper messages and
        // sanitizer reports reach the parent.
        dup2(fds[1], 2);
        const int code = body();
        std::fflush(stdout);
        // _exit ends the child without running the parent's exit-time handlers. Locals created
        // inside body, such as a Dlss, are already destroyed by the time it is reached.
        _exit(code);
    }
    close(fds[1]);
    ChildResult result;
    char buffer[4096];
    // Reads until EOF before waiting. EOF comes when the child exits and its write ends close, and
    // a child writing a lot never blocks on a full pipe.
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) {
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports 128 plus the signal number, for example 139 for signal
    // 11.
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string HostFolder() {
    return Dlss::ExecutableDirectory();
}

/// A folder holding `bridge` as the bridge, the fake NGX and the runtime file.
std::string MakeFolder(const std::string& name, const std::string& bridge) {
    const fs::path dir =
        fs::temp_directory_path() / ("dlss_" + name + "_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto copy = fs::copy_options::overwrite_existing;
    fs::copy_file(bridge, dir / "libvtport_dlss.so", copy);
    fs::copy_file(std::string(KV8_FAKE_NGX_DIR) + "/libnvsdk_ngx.so", dir / "libnvsdk_ngx.so",
                  copy);
    fs::copy_file(HostFolder() + "/nvngx_dlss.dll", dir / "nvngx_dlss.dll", copy);
    return dir.string();
}

/// The fake NGX of `folder` (the library the bridge there loads).
template <typename T>
T FakeFn(const std::string& folder, const char* name) {
    // Opens the fake by the same path the bridge there will use, so settings made through this
    // handle reach the copy the bridge calls. The handle is never closed, which keeps those
    // settings loaded.
    void* lib = dlopen((folder + "/libnvsdk_ngx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    return lib != nullptr ? reinterpret_cast<T>(dlsym(lib, name)) : nullptr;
}

// Sets the comma-separated name:version list the fake reports for the given query and feature.
void SetExtensions(const std::string& folder, const char* what, int feature, const char* names) {
    FakeFn<void (*)(const char*, std::int32_t, const char*)>(folder, "FakeNgxSetExtensions")(
        what, feature, names);
}

/// The dispatcher's global entry points (the host's instance creation loads them first).
void LoadVulkan() {
    // Static, so the Vulkan loader stays loaded for the life of the process. Global functions such
    // as instance creation become usable once the dispatcher is initialised with
    // vkGetInstanceProcAddr.
    static vk::DynamicLoader loader;
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
}

/// A bare lavapipe instance and its first physical device, with the dispatcher loaded.
struct RawVulkan {
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;

    explicit RawVulkan(const std::vector<const char*>& extensions) {
        LoadVulkan();
        const vk::ApplicationInfo app{.apiVersion = VK_API_VERSION_1_3};
        // The instance is created at API 1.3 with the given extensions. On failure both handles
        // stay VK_NULL_HANDLE.
        auto [r, made] = vk::createInstance(
            vk::InstanceCreateInfo{.pApplicationInfo = &app,
                                   .enabledExtensionCount = static_cast<u32>(extensions.size()),
                                   .ppEnabledExtensionNames = extensions.data()});
        if (r != vk::Result::eSuccess) {
            return;
        }
        // Loads the instance-level functions the physical-device enumeration needs.
        VULKAN_HPP_DEFAULT_DISPATCHER.init(made);
        instance = static_cast<VkInstance>(made);
        auto [r2, devices] = made.enumeratePhysicalDevices();
        if (r2 == vk::Result::eSuccess && !devices.empty()) {
            physical = static_cast<VkPhysicalDevice>(devices[0]);
        }
    }
};

/// Negotiation and initialisation of `dlss` without a logical device.
bool Negotiate(Dlss& dlss) {
    // Follows the host's order: instance extensions, instance creation, device extensions, then
    // Initialize with no logical device. It returns false only when no physical device is found.
    LoadVulkan();
    std::vector<const char*> names;
    dlss.AppendInstanceExtensions(names);
    RawVulkan vk{names};
    if (vk.physical == VK_NULL_HANDLE) {
        return false;
    }
    std::vector<const char*> device_names;
    dlss.AppendDeviceExtensions(vk.instance, vk.physical, device_names);
    dlss.Initialize(vk.instance, vk.physical, VK_NULL_HANDLE);
    return true;
}

TEST(DlssWrapper, QualityForScale) {
    // Scale steps up through the qualities: 1.0 and 1.01 give 0, 1.02 and 1.5 give 1, 1.65 and 1.7
    // give 2, 1.95 and 2.0 give 3, and 2.9 and 3.0 give 4. NaN and 0.5 give 0.
    const std::pair<f32, s32> cases[] = {{1.5f, 1},  {1.0f, 0},  {3.0f, 4}, {2.9f, 4},
                                         {2.0f, 3},  {1.95f, 3}, {1.7f, 2}, {1.65f, 2},
                                         {1.01f, 0}, {1.02f, 1}, {NAN, 0},  {0.5f, 0}};
    for (const auto& [scale, quality] : cases) {
        EXPECT_EQ(Dlss::QualityForScale(scale), quality) << scale;
    }
}

TEST(DlssWrapper, VtDlssZeroMeansNoWrapper) {
    // Each value runs in its own child because Get keeps one wrapper for the whole process. Every
    // one of these values must leave Get returning null.
    for (const char* value : {"0", "0ff", "00"}) {
        const ChildResult r = RunChild([value] {
            setenv("VT_DLSS", value, 1);
            return Dlss::Get() == nullptr ? 0 : 1;
        });
        EXPECT_EQ(r.code, 0) << value;
    }
    const ChildResult r = RunChild([] {
        setenv("VT_DLSS", "1", 1);
        // With VT_DLSS=1, Get returns the same non-null wrapper on every call.
        return Dlss::Get() != nullptr && Dlss::Get() == Dlss::Get() ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0);
}

TEST(DlssWrapper, BridgeOfAnotherVersionIsRejected) {
    const std::string folder = MakeFolder("v4", KV8_BRIDGE_V4);
    for (const std::string& dir : {folder, std::string("/nonexistent/folder")}) {
        const ChildResult r = RunChild([dir] {
            Dlss dlss{dir};
            std::vector<const char*> names;
            dlss.AppendInstanceExtensions(names);
            return !dlss.Available() && dlss.Abi() == 0 && names.empty() &&
                           dlss.Problem() == "vtport_dlss.dll is missing or from another version"
                       ? 0
                       : 1;
        });
        EXPECT_EQ(r.code, 0) << dir;
        EXPECT_EQ(r.Count("DLSS: unavailable (vtport_dlss.dll is missing or from another "
                          "version)\n"),
                  1u)
            << r.out;
        EXPECT_FALSE(r.Has("fake bridge: slot")) << r.out;
    }
    fs::remove_all(folder);
}

TEST(DlssWrapper, VersionOneHasNoFrameGenerationNorHairMask) {
    const std::string folder = MakeFolder("v1", KV8_BRIDGE_V1);
    const ChildResult r = RunChild([folder] {
        Dlss dlss{folder};
        // The ABI-1 bridge still negotiates and reports ready, but its frame-generation maximum is
        // 0.
        if (!Negotiate(dlss) || !dlss.Available() || dlss.Abi() != 1 ||
            dlss.FrameGenMaxCount() != 0) {
            return 1;
        }
        // Creation is refused before reaching the bridge, so none of slots 9 to 12 is ever called.
        if (dlss.CreateFrameGen(
                VK_NULL_HANDLE,
                Dlss::FrameGenDesc{1920, 1080, VK_FORMAT_B8G8R8A8_UNORM, 960, 540})) {
            return 2;
        }
        dlss.ReleaseFrameGen();
        const Dlss::FeatureDesc desc{960, 540, 1920, 1080, 3, false, 0};
        if (!dlss.CreateFeature(VK_NULL_HANDLE, desc) || !dlss.HasFeature(desc)) {
            return 3;
        }
        Dlss::Frame frame{};
        frame.hair_mask.image = reinterpret_cast<VkImage>(std::uintptr_t{0x1234});
        // Both evaluations pass hair mask 0 to the bridge, and the ABI warning is printed only
        // once across the two.
        dlss.Evaluate(VK_NULL_HANDLE, frame);
        dlss.Evaluate(VK_NULL_HANDLE, frame);
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(r.Has("DLSS: ready\n"));
    EXPECT_TRUE(r.Has("DLSS: vtport_dlss.dll predates Frame Generation (rebuild it with "
                      "packaging/windows/build_dlss.sh)\n"));
    for (int slot : {9, 10, 11, 12}) {
        EXPECT_FALSE(r.Has("fake bridge: slot " + std::to_string(slot) + "\n")) << slot;
    }
    EXPECT_EQ(r.Count("DLSS: vtport_dlss.dll is ABI 1; the hair mask needs ABI 3"), 1u);
    EXPECT_EQ(r.Count("fake bridge: hair mask 0\n"), 2u);
    EXPECT_TRUE(r.Has("fake bridge: slot 8\n")); // Shutdown from the destructor
    fs::remove_all(folder);
}

TEST(DlssWrapper, ExtensionsMustBeOfferedAtTheRequiredVersion) {
    const std::string folder = MakeFolder("ext", KV8_DLSS_BRIDGE);
    struct Case {
        const char* what;
        const char* names;
        const char* missing;
        const char* problem;
    };
    // The versions asked for here, 999 and 1000, are above what lavapipe offers. The wrapper
    // counts each extension as missing, names it once and gives the listed problem.
    const Case cases[] = {
        {"InstanceExtensions", "VK_KHR_get_surface_capabilities2:1,VK_KHR_surface:999",
         "VK_KHR_surface", "required Vulkan instance extensions are missing"},
        {"DeviceExtensions", "VK_KHR_push_descriptor:1000", "VK_KHR_push_descriptor",
         "required Vulkan device extensions are missing"},
    };
    for (const Case& c : cases) {
        const ChildResult r = RunChild([&] {
            SetExtensions(folder, c.what, 1, c.names);
            Dlss dlss{folder};
            Negotiate(dlss);
            return dlss.Available() || dlss.Problem() != c.problem ? 1 : 0;
        });
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.Count(std::string("DLSS: missing Vulkan extension ") + c.missing + "\n"), 1u)
            << r.out;
        EXPECT_EQ(r.Count(std::string("DLSS: unavailable (") + c.problem + ")\n"), 1u) << r.out;
    }
    // Names the caller already asks for are not appended again.
    const ChildResult r = RunChild([&] {
        SetExtensions(folder, "InstanceExtensions", 1, "VK_KHR_surface:1");
        SetExtensions(folder, "InstanceExtensions", 11, "VK_EXT_debug_utils:1");
        LoadVulkan();
        Dlss dlss{folder};
        std::vector<const char*> names{"VK_KHR_surface"};
        dlss.AppendInstanceExtensions(names);
        return names.size() == 2 && std::string(names[1]) == "VK_EXT_debug_utils" ? 0 : 1;
    });
    EXPECT_EQ(r.code, 0) << r.out;
    fs::remove_all(folder);
}

// Without NGX the instance query fails before any GPU is known; on an NVIDIA GPU (the stand-in
// here) that failure is the reason, printed once after the bridge's own line for it.
TEST(DlssWrapper, InstanceQueryFailureIsReportedOnceTheGpuIsNvidias) {
    const std::string folder = MakeFolder("no_ngx", KV8_DLSS_BRIDGE);
    // Without the fake NGX in the folder, every NGX call fails as if NGX were absent.
    fs::remove(fs::path(folder) / "libnvsdk_ngx.so");
    const ChildResult r = RunChild([&] {
        Dlss dlss{folder};
        std::vector<const char*> names;
        dlss.AppendInstanceExtensions(names);
        // Nothing is printed before the GPU is known.
        std::printf("-- GPU --\n");
        std::fflush(stdout);
        RawVulkan vk{names};
        std::vector<const char*> device_names;
        dlss.AppendDeviceExtensions(vk.instance, vk.physical, device_names);
        dlss.Initialize(vk.instance, vk.physical, VK_NULL_HANDLE);
        dlss.Shutdown();
        return !dlss.Available() && names.empty() && device_names.empty() &&
                       dlss.Problem() == "instance extension query failed"
                   ? 0
                   : 1;
    });
    EXPECT_EQ(r.code, 0) << r.out;
    // The expected order is the GPU marker, then the bridge's warning, then the wrapper's reason,
    // and "DLSS: unavailable" appears only once.
    const std::size_t gpu = r.out.find("-- GPU --\n");
    const std::size_t warning =
        r.out.find("DLSS: warning: Instance extension query failed: 0xbad00010\n");
    const std::size_t reason = r.out.find("DLSS: unavailable (instance extension query failed)\n");
    ASSERT_NE(gpu, std::string::npos) << r.out;
    EXPECT_NE(warning, std::string::npos) << r.out;
    EXPECT_NE(reason, std::string::npos) << r.out;
    EXPECT_LT(gpu, warning) << r.out;
    EXPECT_LT(warning, reason) << r.out;
    EXPECT_EQ(r.Count("DLSS: unavailable"), 1u) << r.out;
    fs::remove_all(folder);
}

TEST(DlssWrapper, TwoThreadsEvaluateThroughOneWrapper) {
    const std::string folder = MakeFolder("threads", KV8_DLSS_BRIDGE);
    const ChildResult r = RunChild([folder] {
        Dlss dlss{folder};
        if (!Negotiate(dlss) || !dlss.Available() ||
            !dlss.CreateFeature(VK_NULL_HANDLE, Dlss::FeatureDesc{960, 540, 1920, 1080, 3})) {
            return 1;
        }
        std::atomic<int> failures{0};
        // Each thread evaluates 200 times and checks HasFeature at i = 0, 50, 100 and 150. Any
        // failed call counts as a failure.
        auto work = [&] {
            for (int i = 0; i < 200; ++i) {
                Dlss::Frame frame{};
                frame.jitter_x = static_cast<f32>(i);
                if (!dlss.Evaluate(VK_NULL_HANDLE, frame)) {
                    ++failures;
                }
                if (i % 50 == 0 && !dlss.HasFeature(Dlss::FeatureDesc{960, 540, 1920, 1080, 3})) {
                    ++failures;
                }
            }
        };
        std::thread a{work};
        std::thread b{work};
        a.join();
        b.join();
        // Exit code 2 marks failed calls, apart from exit code 1 for setup.
        return failures.load() == 0 ? 0 : 2;
    });
    EXPECT_EQ(r.code, 0) << r.out;
    // A ThreadSanitizer report would arrive through standard error in the captured output.
    EXPECT_FALSE(r.Has("ThreadSanitizer")) << r.out;
    fs::remove_all(folder);
}

// The host's own road: instance and device creation ask the wrapper (from the program's folder),
// and an evaluation through the wrapper, the bridge and the fake blits the colour into the output.
TEST(DlssWrapper, HostRoadOnLavapipeUpscalesThroughTheFake) {
    const ChildResult r = RunChild([] {
        // Set on the host folder's fake before the instance exists, so the extension is offered
        // during device creation and must end up enabled.
        SetExtensions(HostFolder(), "DeviceExtensions", 1, "VK_KHR_push_descriptor:1");
        Vulkan::Instance instance{-1, true};
        Dlss* dlss = Dlss::Get();
        // The default fake is expected to give a frame-generation maximum of 3.
        if (dlss == nullptr || !dlss->Available() || dlss->FrameGenMaxCount() != 3) {
            return 1;
        }
        const auto& enabled = instance.GetEnabledExtensions();
        if (std::find(enabled.begin(), enabled.end(), "VK_KHR_push_descriptor") == enabled.end()) {
            return 2;
        }
        const vk::Device device = instance.GetDevice();
        // 2x2 colour of one value, upscaled into a 4x4 output.
        std::vector<vk::DeviceMemory> memories;
        auto make_image = [&](u32 w, u32 h) {
            auto [ri, image] = device.createImage(vk::ImageCreateInfo{
                .imageType = vk::ImageType::e2D,
                .format = vk::Format::eR16G16B16A16Sfloat,
                .extent = {w, h, 1},
                .mipLevels = 1,
                .arrayLayers = 1,
                .samples = vk::SampleCountFlagBits::e1,
                .tiling = vk::ImageTiling::eOptimal,
                .usage = vk::ImageUsageFlagBits::eTransferSrc |
                         vk::ImageUsageFlagBits::eTransferDst | vk::ImageUsageFlagBits::eStorage,
            });
            const vk::MemoryRequirements req = device.getImageMemoryRequirements(image);
            auto [rm, memory] = device.allocateMemory(vk::MemoryAllocateInfo{
                .allocationSize = req.size,
                .memoryTypeIndex = static_cast<u32>(std::countr_zero(req.memoryTypeBits))});
            static_cast<void>(device.bindImageMemory(image, memory, 0));
            memories.push_back(memory);
            return image;
        };
        const vk::Image color = make_image(2, 2);
        const vk::Image output = make_image(4, 4);
        // Room for 4x4 pixels at 8 bytes each, four 16-bit channels, which is 128 bytes.
        auto [rb, buffer] = device.createBuffer(vk::BufferCreateInfo{
            .size = 4 * 4 * 8, .usage = vk::BufferUsageFlagBits::eTransferDst});
        const vk::MemoryRequirements breq = device.getBufferMemoryRequirements(buffer);
        const auto props = instance.GetPhysicalDevice().getMemoryProperties();
        u32 type = 0;
        // Picks the first host-visible and host-coherent type, so the mapped data can be read
        // without a flush. If none matches, type stays 0.
        for (u32 i = 0; i < props.memoryTypeCount; ++i) {
            if ((breq.memoryTypeBits >> i & 1) &&
                (props.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eHostVisible) &&
                (props.memoryTypes[i].propertyFlags & vk::MemoryPropertyFlagBits::eHostCoherent)) {
                type = i;
                break;
            }
        }
        auto [rbm, bmem] = device.allocateMemory(
            vk::MemoryAllocateInfo{.allocationSize = breq.size, .memoryTypeIndex = type});
        static_cast<void>(device.bindBufferMemory(buffer, bmem, 0));
        auto [rp, pool] = device.createCommandPool(
            vk::CommandPoolCreateInfo{.queueFamilyIndex = instance.GetQueueFamilyIndex()});
        auto [rc, cmds] = device.allocateCommandBuffers(
            vk::CommandBufferAllocateInfo{.commandPool = pool,
                                          .level = vk::CommandBufferLevel::ePrimary,
                                          .commandBufferCount = 1});
        const vk::CommandBuffer cmd = cmds[0];
        static_cast<void>(cmd.begin(vk::CommandBufferBeginInfo{}));
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // Both images go to the General layout, which the clear, the evaluation and the copy all
        // use.
        const vk::ImageMemoryBarrier to_general[2] = {
            {.srcAccessMask = {},
             .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
             .oldLayout = vk::ImageLayout::eUndefined,
             .newLayout = vk::ImageLayout::eGeneral,
             .image = color,
             .subresourceRange = range},
            {.srcAccessMask = {},
             .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
             .oldLayout = vk::ImageLayout::eUndefined,
             .newLayout = vk::ImageLayout::eGeneral,
             .image = output,
             .subresourceRange = range}};
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe,
                            vk::PipelineStageFlagBits::eTransfer, {}, {}, {}, to_general);
        cmd.clearColorImage(color, vk::ImageLayout::eGeneral,
                            vk::ClearColorValue{std::array<float, 4>{0.5f, 0.25f, 1.0f, 1.0f}},
                            range);
        // QualityForScale(2.0f) gives 3, matching "quality 3, HDR input" in the expected status
        // line.
        const Dlss::FeatureDesc desc{2, 2, 4, 4, Dlss::QualityForScale(2.0f), true, 0};
        dlss->ReleaseFeature();
        if (!dlss->CreateFeature(cmd, desc)) {
            return 3;
        }
        Dlss::Frame frame{};
        frame.color = {
            color, VK_NULL_HANDLE, VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 2, 2};
        frame.output = {
            output, VK_NULL_HANDLE, VK_FORMAT_R16G16B16A16_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT, 4, 4};
        if (!dlss->Evaluate(cmd, frame)) {
            return 4;
        }
        cmd.copyImageToBuffer(
            output, vk::ImageLayout::eGeneral, buffer,
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {4, 4, 1}});
        static_cast<void>(cmd.end());
        static_cast<void>(instance.GetGraphicsQueue().submit(
            vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}));
        static_cast<void>(device.waitIdle());
        // waitIdle has finished the copy before mapping. Each pixel is four u16 values, and only
        // the first three channels are checked.
        auto [rmap, data] = device.mapMemory(bmem, 0, VK_WHOLE_SIZE);
        const auto* half = static_cast<const u16*>(data);
        // 0.5, 0.25, 1.0, 1.0 as half floats, in every pixel.
        for (int i = 0; i < 16; ++i) {
            if (half[i * 4] != 0x3800 || half[i * 4 + 1] != 0x3400 || half[i * 4 + 2] != 0x3C00) {
                return 5;
            }
        }
        device.unmapMemory(bmem);
        device.destroyCommandPool(pool);
        device.destroyBuffer(buffer);
        device.freeMemory(bmem);
        // The exit hooks run before the fake's log is printed, so the shutdown they cause appears
        // in it.
        Common::RunHostExitHooks();
        const auto count = FakeFn<std::size_t (*)()>(HostFolder(), "FakeNgxLogCount");
        const auto line = FakeFn<const char* (*)(std::size_t)>(HostFolder(), "FakeNgxLogLine");
        std::printf("fake log:");
        for (std::size_t i = 0; i < count(); ++i) {
            std::printf(" [%s]", line(i));
        }
        std::printf("\n");
        device.destroyImage(color);
        device.destroyImage(output);
        for (const vk::DeviceMemory m : memories) {
            device.freeMemory(m);
        }
        return 0;
    });
    EXPECT_EQ(r.code, 0) << r.out;
    // "DLSS: ready" must be printed exactly once along the whole host path.
    EXPECT_EQ(r.Count("DLSS: ready\n"), 1u) << r.out;
    EXPECT_TRUE(r.Has("DLSS: Frame Generation available (up to 4x)\n"));
    EXPECT_TRUE(r.Has("DLSS: DLSS 2x2 -> 4x4, quality 3, preset 0, HDR input\n"));
    EXPECT_TRUE(r.Has("[EvaluateFeature feature=1]"));
    EXPECT_TRUE(r.Has("[Shutdown]")) << r.out;
    EXPECT_FALSE(r.Has("DLSS: unavailable")) << r.out;
}

} // namespace
