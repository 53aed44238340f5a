// Per-frame heap allocations of the FSR 4 code after warm-up: none in the front end, the model
// driver, the runtime and the 4.1.1 replay. An interposer counts malloc, calloc, realloc and
// operator new calls made from this program's own code (the FSR 4 libraries are linked into it)
// while a measurement window is open: the return address must lie in this program and follow a
// direct call of the allocator, and the nearest frames above it too. Calls from the Vulkan
// loader, driver and layers (shared libraries) are not counted, nor their tail calls that return
// into this program, nor this program's template code that they call.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include <execinfo.h>
#include <link.h>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_driver_rig.h"
#include "video_core/renderer_vulkan/fsr4/fsr411_replay.h"
#include "video_core/renderer_vulkan/fsr4/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};
uintptr_t g_begin = 0;
uintptr_t g_end = 0;

/// The address range of this program's loaded segments.
void FindProgramRange() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type == PT_LOAD) {
                    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
                    const uintptr_t end = start + ph.p_memsz;
                    g_begin = g_begin == 0 ? start : std::min(g_begin, start);
                    g_end = std::max(g_end, end);
                }
            }
            return 1; // the first entry is the program itself
        },
        nullptr);
}

uintptr_t g_allocators[6]{};

/// A direct call (E8 rel32) of one of our allocator functions ends right before `ret`.
bool CallsAllocator(uintptr_t ret) {
    const auto* p = reinterpret_cast<const uint8_t*>(ret);
    if (p[-5] != 0xE8) {
        return false;
    }
    int32_t rel;
    std::memcpy(&rel, p - 4, 4);
    const uintptr_t target = ret + static_cast<intptr_t>(rel);
    for (uintptr_t a : g_allocators) {
        if (a == target) {
            return true;
        }
    }
    return false;
}

bool InProgram(uintptr_t a) {
    return a >= g_begin + 5 && a < g_end;
}

thread_local bool t_noting = false;

inline void Note(void* caller) {
    if (!g_counting.load(std::memory_order_relaxed) || t_noting) {
        return;
    }
    const auto a = reinterpret_cast<uintptr_t>(caller);
    if (!InProgram(a) || !CallsAllocator(a)) {
        return;
    }
    // Template code of this program that a shared library (the driver's compiler) calls is not
    // ours: every one of the nearest frames must lie in this program.
    t_noting = true;
    void* frames[6];
    const int n = backtrace(frames, 6);
    t_noting = false;
    for (int i = 1; i < n; ++i) {
        if (!InProgram(reinterpret_cast<uintptr_t>(frames[i]))) {
            return;
        }
    }
    g_count.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {
void* malloc(size_t size) {
    Note(__builtin_return_address(0));
    return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
    Note(__builtin_return_address(0));
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
    Note(__builtin_return_address(0));
    return __libc_realloc(p, size);
}
void free(void* p) {
    __libc_free(p);
}
}

void* operator new(size_t size) {
    Note(__builtin_return_address(0));
    void* p = __libc_malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc{};
    }
    return p;
}
void* operator new[](size_t size) {
    Note(__builtin_return_address(0));
    void* p = __libc_malloc(size != 0 ? size : 1);
    if (p == nullptr) {
        throw std::bad_alloc{};
    }
    return p;
}
void operator delete(void* p) noexcept {
    __libc_free(p);
}
void operator delete[](void* p) noexcept {
    __libc_free(p);
}
void operator delete(void* p, size_t) noexcept {
    __libc_free(p);
}
void operator delete[](void* p, size_t) noexcept {
    __libc_free(p);
}

namespace {

using namespace Fsr4Test;

void FindAllocators() {
    FindProgramRange();
    void* warm[2];
    backtrace(warm, 2); // loads the unwinder before any measurement
    g_allocators[0] = reinterpret_cast<uintptr_t>(&malloc);
    g_allocators[1] = reinterpret_cast<uintptr_t>(&calloc);
    g_allocators[2] = reinterpret_cast<uintptr_t>(&realloc);
    g_allocators[3] = reinterpret_cast<uintptr_t>(static_cast<void* (*)(size_t)>(&::operator new));
    g_allocators[4] =
        reinterpret_cast<uintptr_t>(static_cast<void* (*)(size_t)>(&::operator new[]));
    g_allocators[5] = g_allocators[0];
}

/// Counts the allocations of `f` made from this program.
template <typename F>
uint64_t Allocations(F&& f) {
    g_count = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_count.load();
}

TEST(Fsr4Allocations, InterposerSeesThisProgram) {
    FindAllocators();
    ASSERT_LT(g_begin, g_end);
    const uint64_t n = Allocations([] {
        std::vector<int> v(100);
        v.push_back(1);
    });
    EXPECT_GE(n, 1u);
}

TEST(Fsr4Allocations, DriverAndRuntimeFramesAllocateNothing) {
    FindAllocators();
    const V07Assets assets;
    Driver drv{assets, 16, 16, 32, 32};
    ASSERT_EQ(drv.created, 0);
    const Fsr4ExternalImageState states[4] = {drv.color.State(false), drv.depth.State(false),
                                              drv.motion.State(false), drv.output.State(true)};
    uint64_t worst = 0;
    for (uint64_t n = 1; n <= 30; ++n) {
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
            Fsr4UpscaleDispatchDesc d = drv.Desc(cmd);
            d.enableSharpening = n % 2;
            d.sharpness = 0.5f;
            d.autoExposure = n % 3 == 0;
            int32_t result = -1;
            const uint64_t count = Allocations([&] {
                ASSERT_EQ(ffxFsr4VkBeginFrame(&drv.runtime.iface, n), VK_SUCCESS);
                for (const auto& s : states) {
                    ASSERT_EQ(ffxFsr4VkSetExternalImageState(&drv.runtime.iface, &s), VK_SUCCESS);
                }
                result = ffxFsr4V07Dispatch(&drv.context, &d.header);
            });
            ASSERT_EQ(result, 0);
            if (n > 5) {
                worst = std::max(worst, count);
            }
        });
        EXPECT_EQ(Allocations([&] { ffxFsr4VkRetireFrame(&drv.runtime.iface, n); }), 0u);
    }
    EXPECT_EQ(worst, 0u);
}

TEST(Fsr4Allocations, FrontEndAndReplayFramesAllocateNothing) {
    FindAllocators();
    const std::filesystem::path root{AssetRoot()};
    ::setenv("VT_FSR4_DIR", (root / "fsr4_shaders").c_str(), 1);
    ::setenv("VT_FSR411_DIR", (root / "fsr4_411").c_str(), 1);
    Vulkan::Scheduler scheduler{Instance()};
    Image color{vk::Format::eR16G16B16A16Sfloat, 16, 16, 8};
    Image depth{vk::Format::eR32Sfloat, 16, 16, 4};
    Image motion{vk::Format::eR16G16Sfloat, 16, 16, 4};
    Image output{vk::Format::eR16G16B16A16Sfloat, 32, 32, 8};
    for (u32 upscaler : {2u, 3u}) {
        VtSettings::Get().upscaler.store(upscaler);
        Vulkan::Fsr4Upscaler up{Instance(), scheduler};
        uint64_t worst = 0;
        for (int n = 0; n < 30; ++n) {
            Vulkan::Fsr4Upscaler::Frame f;
            f.command_buffer = scheduler.CommandBuffer();
            f.color = {color.image, color.view, 16, 16};
            f.depth = {depth.image, depth.view, 16, 16};
            f.motion = {motion.image, motion.view, 16, 16};
            f.output = {output.image, output.view, 32, 32};
            f.render_width = f.render_height = 16;
            f.preset = 1;
            f.reset = n == 0;
            f.sharpen = n % 2 == 0;
            f.sharpness = 0.5f;
            f.auto_exposure = n % 3 == 0;
            bool ok = false;
            const uint64_t count = Allocations([&] { ok = up.Record(f); });
            ASSERT_TRUE(ok) << up.Problem();
            if (n > 5) {
                worst = std::max(worst, count);
            }
            scheduler.Flush();
        }
        EXPECT_EQ(worst, 0u) << "upscaler " << upscaler;
        scheduler.Finish();
    }
    VtSettings::Get().upscaler.store(1);
}

} // namespace
