// The GPU scaling probe: device choice and the live-resolution verdict over device tables, the
// whole program over scripted Vulkan devices (GM_GPU_ID, blit lines, exit codes), and the built
// program on lavapipe against vulkaninfo.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "probe/scaleprobe.h"

namespace {

using ScaleProbe::DeviceFacts;

constexpr uint32_t k13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr uint32_t k12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// Fills DeviceFacts from the arguments. Unless they are given, the vendor is 0x1002, there is no
// barycentric support and the name is "GPU".
DeviceFacts Dev(uint32_t api, VkPhysicalDeviceType type, uint64_t heap, uint32_t vendor = 0x1002,
                bool bary = false, const char* name = "GPU") {
    return {name, api, type, vendor, heap, bary};
}

// BetterDevice applies its rules in order: API version first, with 1.3 and 1.4 counted alike.
// Device type comes next, where discrete beats integrated and a CPU loses to a virtual GPU. Last
// is a strictly larger local heap, and a full tie keeps the current device.
TEST(ScaleProbeDecisions, BetterDeviceTable) {
    const auto disc = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const auto integ = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    const auto cpu = VK_PHYSICAL_DEVICE_TYPE_CPU;
    const auto virt = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    struct Case {
        DeviceFacts candidate, current;
        bool better;
        const char* what;
    };
    const Case cases[] = {
        {Dev(k13, integ, 1 * kGiB), Dev(k12, disc, 16 * kGiB), true, "API rule first"},
        {Dev(k12, disc, 16 * kGiB), Dev(k13, integ, 1 * kGiB), false, "API rule first (reverse)"},
        {Dev(k13, disc, 1 * kGiB), Dev(k13, integ, 8 * kGiB), true, "discrete beats integrated"},
        {Dev(k13, virt, 1 * kGiB), Dev(k13, cpu, 8 * kGiB), true, "CPU loses"},
        {Dev(k13, cpu, 8 * kGiB), Dev(k13, virt, 1 * kGiB), false, "CPU loses (reverse)"},
        {Dev(k13, disc, 8 * kGiB), Dev(k13, disc, 8 * kGiB), false, "tie keeps the current"},
        {Dev(k13, disc, 8 * kGiB + 1), Dev(k13, disc, 8 * kGiB), true, "strictly larger heap"},
        {Dev(VK_MAKE_API_VERSION(0, 1, 4, 0), integ, 1), Dev(k13, integ, 1), false,
         "1.4 and 1.3 tie"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScaleProbe::BetterDevice(c.candidate, c.current), c.better) << c.what;
    }
}

// The table gives 1 for a discrete device with vendor 0x1002 and a local heap of at least 7680
// MiB. MiB here is bytes / 1048576, so 8053063680 gives exactly 7680 and one byte less fails. The
// 0x10DE device gets 1 only with barycentric support, and the integrated device gets 0 despite its
// 16 GiB. The line names the device, its kind, its size and the verdict.
TEST(ScaleProbeDecisions, LiveResolutionTable) {
    const auto disc = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
    const uint64_t exact = 8053063680ull;
    std::string line;
    EXPECT_EQ(ScaleProbe::LiveResolutionSuits(Dev(k13, disc, exact, 0x1002, false, "Big"), line),
              1);
    EXPECT_EQ(line, "GPU: Big, discrete, 7680 MiB: live resolution changes on");
    EXPECT_EQ(ScaleProbe::LiveResolutionSuits(Dev(k13, disc, exact - 1), line), 0);
    EXPECT_EQ(ScaleProbe::LiveResolutionSuits(Dev(k13, disc, 8 * kGiB, 0x10DE, false, "NV"), line),
              0);
    EXPECT_EQ(
        line,
        "GPU: NV, discrete, 8192 MiB: live resolution changes off (startup resolution patch)");
    EXPECT_EQ(ScaleProbe::LiveResolutionSuits(Dev(k13, disc, 8 * kGiB, 0x10DE, true), line), 1);
    EXPECT_EQ(ScaleProbe::LiveResolutionSuits(Dev(k13, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                                                  16 * kGiB, 0x8086, false, "iGPU"),
                                              line),
              0);
    EXPECT_EQ(line, "GPU: iGPU, integrated or other, 16384 MiB: live resolution changes off "
                    "(startup resolution patch)");
}

// ---- scripted Vulkan (test setup) ----

struct ScriptDevice {
    DeviceFacts facts;
    // The formats this device can blit from but not to.
    std::vector<VkFormat> no_blit;
};
// The scripted device table, reset by each ScaleProbeRun test. Handle i refers to entry i.
std::vector<ScriptDevice> g_devices;
bool g_instance_fails = false;
// Counts instances created minus instances destroyed. RunScripted requires it to be back at 0
// after each run.
int g_instances_live = 0;

// Handles are fake pointer values 0x100 + index and are never dereferenced. Of subtracts 0x100 to
// find the entry, so 0x102 is device 2.
VkPhysicalDevice Handle(size_t i) {
    return reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x100 + i});
}
const ScriptDevice& Of(VkPhysicalDevice d) {
    return g_devices[reinterpret_cast<uintptr_t>(d) - 0x100];
}

// Checks what the probe requests: its application name, API version 0x403000 (equal to k13) and no
// layers or extensions. It fails on demand so the error path can be tested.
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info,
                                              const VkAllocationCallbacks*, VkInstance* out) {
    EXPECT_STREQ(info->pApplicationInfo->pApplicationName, "gmport scene scaling probe");
    EXPECT_EQ(info->pApplicationInfo->apiVersion, 0x403000u);
    EXPECT_EQ(info->enabledLayerCount, 0u);
    EXPECT_EQ(info->enabledExtensionCount, 0u);
    if (g_instance_fails) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    ++g_instances_live;
    *out = reinterpret_cast<VkInstance>(uintptr_t{0x42});
    return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance, const VkAllocationCallbacks*) {
    --g_instances_live;
}
// Follows Vulkan's two-call pattern: a null array asks for the count, and a second call fills that
// many handles.
VKAPI_ATTR VkResult VKAPI_CALL Enumerate(VkInstance, uint32_t* count, VkPhysicalDevice* out) {
    if (out) {
        for (uint32_t i = 0; i < *count; ++i) {
            out[i] = Handle(i);
        }
    } else {
        *count = static_cast<uint32_t>(g_devices.size());
    }
    return VK_SUCCESS;
}
// Zeroing first and copying at most size - 1 characters keeps the device name NUL-terminated.
VKAPI_ATTR void VKAPI_CALL Properties(VkPhysicalDevice d, VkPhysicalDeviceProperties* p) {
    *p = {};
    const DeviceFacts& f = Of(d).facts;
    p->apiVersion = f.api_version;
    p->deviceType = f.type;
    p->vendorID = f.vendor_id;
    std::strncpy(p->deviceName, f.name.c_str(), sizeof(p->deviceName) - 1);
}
// Heap 0 is the device's local heap, and heap 1 is a larger 64 GiB heap without the device-local
// flag. A probe that took the largest heap while ignoring flags would therefore report the wrong
// size.
VKAPI_ATTR void VKAPI_CALL Memory(VkPhysicalDevice d, VkPhysicalDeviceMemoryProperties* m) {
    *m = {};
    m->memoryHeapCount = 2;
    m->memoryHeaps[0] = {Of(d).facts.largest_local_heap, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
    m->memoryHeaps[1] = {64 * kGiB, 0};
}
// Every format supports blit as both source and destination unless it is listed in no_blit, in
// which case only the source bit stays.
VKAPI_ATTR void VKAPI_CALL Format(VkPhysicalDevice d, VkFormat f, VkFormatProperties* p) {
    *p = {};
    p->optimalTilingFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT;
    for (VkFormat missing : Of(d).no_blit) {
        if (missing == f) {
            p->optimalTilingFeatures = VK_FORMAT_FEATURE_BLIT_SRC_BIT;
        }
    }
}
// Reports VK_KHR_swapchain always and the barycentric extension only when the device has it, using
// the same count-then-fill pattern.
VKAPI_ATTR VkResult VKAPI_CALL Extensions(VkPhysicalDevice d, const char*, uint32_t* count,
                                          VkExtensionProperties* out) {
    const bool bary = Of(d).facts.has_barycentric;
    if (!out) {
        *count = bary ? 2 : 1;
        return VK_SUCCESS;
    }
    std::strcpy(out[0].extensionName, "VK_KHR_swapchain");
    if (bary && *count >= 2) {
        std::strcpy(out[1].extensionName, "VK_KHR_fragment_shader_barycentric");
    }
    return VK_SUCCESS;
}

// Aggregate initialization is positional, so these entries must follow the order of
// VulkanFunctions' members.
const ScaleProbe::VulkanFunctions kScripted{CreateInstance, Enumerate,  Properties,     Memory,
                                            Format,         Extensions, DestroyInstance};

struct Result {
    int code;
    std::string out, err;
};

// Runs the probe with "scaleprobe" as argv[0] and gpu_id as the GM_GPU_ID value, where null means
// unset. stdout and stderr go to temporary files, which are read back and closed afterwards.
Result RunScripted(std::vector<const char*> args, const char* gpu_id) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    args.insert(args.begin(), "scaleprobe");
    const int code = ScaleProbe::Run(int(args.size()), args.data(), gpu_id, kScripted, out, err);
    auto read = [](std::FILE* f) {
        std::string s;
        std::rewind(f);
        for (int c; (c = std::fgetc(f)) != EOF;) {
            s.push_back(char(c));
        }
        std::fclose(f);
        return s;
    };
    Result r{code, read(out), read(err)};
    EXPECT_EQ(g_instances_live, 0) << "instance not destroyed";
    return r;
}

class ScaleProbeRun : public ::testing::Test {
protected:
    void SetUp() override {
        g_instance_fails = false;
        g_instances_live = 0;
        // Old has the largest heap but only API 1.2, and Igp lacks blit destination support for
        // two formats. Nv is the discrete 1.3 device that the ranking picks.
        g_devices = {
            {Dev(k12, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 12 * kGiB, 0x1002, false, "Old"), {}},
            {Dev(k13, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 2 * kGiB, 0x8086, false, "Igp"),
             {VK_FORMAT_B10G11R11_UFLOAT_PACK32, VK_FORMAT_D32_SFLOAT_S8_UINT}},
            {Dev(k13, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 8 * kGiB, 0x10DE, false, "Nv"), {}},
        };
    }
};

// Nv wins because the API rule comes before Old's larger heap. Blit is supported, so only stderr
// gets a line and the exit code is 0.
TEST_F(ScaleProbeRun, ChoosesByRankAndReportsBlit) {
    const Result r = RunScripted({}, nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "GPU scene scaling: Nv supports live presets\n");
    EXPECT_EQ(r.out, "");
}

// GM_GPU_ID 1 selects Igp directly. Each lacking format gives its own line, and the exit code
// becomes 1.
TEST_F(ScaleProbeRun, TwoLackingFormatsTwoLines) {
    const Result r = RunScripted({}, "1");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "GPU scene scaling: Igp lacks blit support for B10G11R11\n"
                     "GPU scene scaling: Igp lacks blit support for D32S8\n");
}

// Nv without barycentric support prints 0 on stdout, and with it prints 1. Only the first argument
// is checked for --live-resolution, and later arguments are ignored.
TEST_F(ScaleProbeRun, LiveResolution) {
    Result r = RunScripted({"--live-resolution"}, nullptr);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "0\n");
    EXPECT_EQ(
        r.err,
        "GPU: Nv, discrete, 8192 MiB: live resolution changes off (startup resolution patch)\n");
    g_devices[2].facts.has_barycentric = true;
    r = RunScripted({"--live-resolution", "ignored"}, nullptr);
    EXPECT_EQ(r.out, "1\n");
    // As the second argument it has no effect.
    r = RunScripted({"--other", "--live-resolution"}, nullptr);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0);
}

TEST_F(ScaleProbeRun, GpuIdValues) {
    // -1 behaves as unset.
    Result r = RunScripted({}, "-1");
    EXPECT_EQ(r.err, "GPU scene scaling: Nv supports live presets\n");
    // Equal to the count: out of range.
    r = RunScripted({}, "3");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "GPU scene scaling: GM_GPU_ID is outside the device list\n");
    // Not a number reads as 0: the first device, chosen without further test.
    r = RunScripted({}, "abc");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "GPU scene scaling: Old supports live presets\n");
}

// A failed instance and an empty device list each exit with 1 and print a single stderr line. The
// empty list ends the run even in --live-resolution mode.
TEST_F(ScaleProbeRun, NoInstanceNoDevices) {
    g_instance_fails = true;
    Result r = RunScripted({}, nullptr);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "GPU scene scaling: cannot create Vulkan instance\n");
    g_instance_fails = false;
    g_devices.clear();
    r = RunScripted({"--live-resolution"}, nullptr);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "GPU scene scaling: no Vulkan device\n");
}

// ---- the built program on lavapipe ----

std::string Shell(const std::string& command, int* code) {
    // Returns everything the command prints on stdout. The exit status goes to code, or -1 if
    // popen fails or the shell did not exit normally.
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe)) {
        out += buffer;
    }
    const int status = pipe ? pclose(pipe) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Runs the built probe on the lavapipe device and compares its missing-blit lines and exit code
// with what a reference script derives from vulkaninfo.
TEST(ScaleProbeLavapipe, MatchesVulkaninfo) {
    int code = 0;
    const std::string expected =
        Shell(KV8_PYTHON " " + std::string(KV8_TEST_DATA_DIR) + "/probe/vulkaninfo_blit.py", &code);
    ASSERT_EQ(code, 0);
    // Redirections apply left to right: stderr goes to the pipe first, then stdout is discarded,
    // so only the probe's messages are captured.
    const std::string err = Shell(std::string{KV8_SCALEPROBE} + " 2>&1 >/dev/null", &code);
    std::string got;
    size_t at = 0;
    // Each match is reduced to "lacks <format>" up to the end of its line, which is the form the
    // reference script prints.
    while ((at = err.find("lacks blit support for ", at)) != std::string::npos) {
        at += std::strlen("lacks blit support for ");
        got += "lacks " + err.substr(at, err.find('\n', at) - at) + "\n";
    }
    got += "exit " + std::to_string(code) + "\n";
    EXPECT_EQ(got, expected);
    // Lavapipe's known answer.
    EXPECT_EQ(got, "lacks B10G11R11\nexit 1\n");
    // In --live-resolution mode the verdict goes to stdout, while stderr is discarded.
    const std::string out =
        Shell(std::string{KV8_SCALEPROBE} + " --live-resolution 2>/dev/null", &code);
    EXPECT_EQ(out, "0\n");
    EXPECT_EQ(code, 0);
}

} // namespace
