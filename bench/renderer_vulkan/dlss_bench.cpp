// DLSS evaluation through the host's wrapper and the bridge library, against the same evaluation
// called straight on the NGX library (the fake NGX, logging off) as an application linking NGX
// would call it: the cost of the wrapper's lock and records and the bridge's parameter writes,
// and the heap allocations per call (none expected).

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/ratio_reporter.h"
#include "gpu/dlss_bridge/ngx_api.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_dlss.h"

namespace {

// Counts every call to the replaced global operator new in the process, from any thread or library
// that allocates through it.
std::atomic<u64> g_allocations{0};

} // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// A zero-byte request is turned into malloc(1), because new must return a distinct non-null
// pointer. Failure throws as the standard operator new does. The default array new forwards here,
// while aligned new is not counted.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc{};
}
// Both deletes free with free() to match the malloc above.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
using Vulkan::Dlss;

struct Setup {
    std::string folder;
    Dlss* dlss = nullptr;
    NgxHandle* handle = nullptr;
    NgxParameter* parameters = nullptr;
    NgxResult (*direct)(u64, NgxHandle*, NgxParameter*, const NgxResourceVk*) = nullptr;
};

// One setup shared by Prepare and the benchmarks. main fills it before any benchmark runs.
Setup& State() {
    static Setup setup;
    return setup;
}

bool Prepare() {
    Setup& s = State();
    // The process id in the folder name keeps concurrent runs apart.
    s.folder = (fs::temp_directory_path() / ("dlss_bench_" + std::to_string(getpid()))).string();
    fs::create_directories(s.folder);
    const auto copy = fs::copy_options::overwrite_existing;
    // The bridge and the fake NGX are copied into the folder that the wrapper is later given.
    fs::copy_file(KV8_DLSS_BRIDGE, s.folder + "/libvtport_dlss.so", copy);
    fs::copy_file(std::string(KV8_FAKE_NGX_DIR) + "/libnvsdk_ngx.so", s.folder + "/libnvsdk_ngx.so",
                  copy);
    // RTLD_LOCAL keeps the fake's symbols out of the global namespace, so the direct path reaches
    // it only through the dlsym lookups below.
    void* fake = dlopen((s.folder + "/libnvsdk_ngx.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (fake == nullptr) {
        return false;
    }
    reinterpret_cast<void (*)(int)>(dlsym(fake, "FakeNgxSetLogging"))(0);
    s.direct = reinterpret_cast<decltype(s.direct)>(dlsym(fake, "FakeNgxDirectEvaluate"));
    auto allocate = reinterpret_cast<PFN_NgxAllocateParameters>(
        dlsym(fake, "NVSDK_NGX_VULKAN_AllocateParameters"));
    auto create =
        reinterpret_cast<PFN_NgxCreateFeature>(dlsym(fake, "NVSDK_NGX_VULKAN_CreateFeature"));
    allocate(&s.parameters);
    // The creation parameters the bridge writes, so both blocks hold the same names.
    auto set_ui = reinterpret_cast<PFN_NgxParameterSetUI>(dlsym(fake, "NVSDK_NGX_Parameter_SetUI"));
    auto set_i = reinterpret_cast<PFN_NgxParameterSetI>(dlsym(fake, "NVSDK_NGX_Parameter_SetI"));
    // Each name is set to 1, with unsigned or signed setters according to how the bridge writes
    // it.
    for (const char* name :
         {"DLSS.Hint.Render.Preset.DLAA", "DLSS.Hint.Render.Preset.Quality",
          "DLSS.Hint.Render.Preset.Balanced", "DLSS.Hint.Render.Preset.Performance",
          "DLSS.Hint.Render.Preset.UltraPerformance", "DLSS.Hint.Render.Preset.UltraQuality",
          "CreationNodeMask", "VisibilityNodeMask", "Width", "Height", "OutWidth", "OutHeight"}) {
        set_ui(s.parameters, name, 1);
    }
    for (const char* name :
         {"PerfQualityValue", "DLSS.Feature.Create.Flags", "DLSS.Enable.Output.Subrects"}) {
        set_i(s.parameters, name, 1);
    }
    create(0, kNgxFeatureSuperSampling, s.parameters, &s.handle);

    // Static so the loaded Vulkan library outlives this function, because the dispatcher keeps
    // function pointers into it.
    static vk::DynamicLoader loader;
    // The dispatcher is set up in two steps: global functions first so createInstance works, then
    // instance-level ones once the instance exists.
    VULKAN_HPP_DEFAULT_DISPATCHER.init(
        loader.getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr"));
    s.dlss = new Dlss{s.folder};
    std::vector<const char*> names;
    s.dlss->AppendInstanceExtensions(names);
    const vk::ApplicationInfo app{.apiVersion = VK_API_VERSION_1_3};
    auto [r, instance] = vk::createInstance(
        vk::InstanceCreateInfo{.pApplicationInfo = &app,
                               .enabledExtensionCount = static_cast<u32>(names.size()),
                               .ppEnabledExtensionNames = names.data()});
    if (r != vk::Result::eSuccess) {
        return false;
    }
    VULKAN_HPP_DEFAULT_DISPATCHER.init(instance);
    auto [r2, devices] = instance.enumeratePhysicalDevices();
    if (r2 != vk::Result::eSuccess || devices.empty()) {
        return false;
    }
    std::vector<const char*> device_names;
    // Device extensions are gathered but no logical device is created. The wrapper is initialized
    // with the first physical device and VK_NULL_HANDLE for the device.
    s.dlss->AppendDeviceExtensions(static_cast<VkInstance>(instance),
                                   static_cast<VkPhysicalDevice>(devices[0]), device_names);
    s.dlss->Initialize(static_cast<VkInstance>(instance), static_cast<VkPhysicalDevice>(devices[0]),
                       VK_NULL_HANDLE);
    // Ready only if the wrapper reports itself available and creates a 1280×720 to 1920×1080
    // feature, the sizes used by the frames below.
    return s.dlss->Available() &&
           s.dlss->CreateFeature(VK_NULL_HANDLE, Dlss::FeatureDesc{1280, 720, 1920, 1080, 1});
}

Dlss::Resource Res(u64 image, u32 w, u32 h) {
    // The handles are plain numbers, never real Vulkan objects, with the view one above the image.
    // For example, 0x10 gives image 0x10 and view 0x11, the same pairs as the direct path's table.
    return Dlss::Resource{reinterpret_cast<VkImage>(image),
                          reinterpret_cast<VkImageView>(image + 1),
                          VK_FORMAT_R16G16B16A16_SFLOAT,
                          VK_IMAGE_ASPECT_COLOR_BIT,
                          w,
                          h};
}

void BM_WrapperEvaluate(benchmark::State& state) {
    Setup& s = State();
    Dlss::Frame frame{};
    frame.color = Res(0x10, 1280, 720);
    frame.depth = Res(0x20, 1280, 720);
    frame.motion = Res(0x30, 1280, 720);
    frame.output = Res(0x40, 1920, 1080);
    frame.jitter_x = 0.25f;
    frame.jitter_y = -0.25f;
    frame.frame_time_ms = 16.6f;
    // Allocations are counted from just before the timed loop and divided by the iteration count,
    // so any thread's allocations during the loop are included.
    const u64 before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.dlss->Evaluate(VK_NULL_HANDLE, frame));
    }
    state.counters["allocs_per_call"] = static_cast<double>(g_allocations.load() - before) /
                                        static_cast<double>(state.iterations());
}

void BM_NgxDirectEvaluate(benchmark::State& state) {
    Setup& s = State();
    // The same four resources in the order color, depth, motion and output, with the same handle
    // pairs and sizes as the wrapper's frame.
    const NgxResourceVk images[4] = {{0x11, 0x10, 1, 0, 1, 0, 1, 97, 1280, 720, 0},
                                     {0x21, 0x20, 2, 0, 1, 0, 1, 126, 1280, 720, 0},
                                     {0x31, 0x30, 1, 0, 1, 0, 1, 83, 1280, 720, 0},
                                     {0x41, 0x40, 1, 0, 1, 0, 1, 97, 1920, 1080, 1}};
    const u64 before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.direct(0, s.handle, s.parameters, images));
    }
    state.counters["allocs_per_call"] = static_cast<double>(g_allocations.load() - before) /
                                        static_cast<double>(state.iterations());
}

BENCHMARK(BM_WrapperEvaluate);
BENCHMARK(BM_NgxDirectEvaluate);

} // namespace

int main(int argc, char** argv) {
    // With overwrite 0 the variable is only set when absent, so a caller's own ICD choice is kept.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
    // Prepare runs before benchmark::Initialize, and a failed setup returns 1 without running any
    // benchmark.
    if (!Prepare()) {
        std::printf("DLSS bench: the wrapper did not become ready\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    Bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("Evaluate through wrapper and bridge / NGX direct: %.2fx (aim <= 1.5x); "
                "allocations per wrapper call: %.2f\n",
                reporter.Ratio("BM_WrapperEvaluate", "BM_NgxDirectEvaluate"),
                reporter.Counter("BM_WrapperEvaluate", "allocs_per_call"));
    // Removes the temporary folder holding the bridge and fake NGX copies.
    fs::remove_all(State().folder);
    return 0;
}
