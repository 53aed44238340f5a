#pragma once

// The rasterizer tests' rig: a rasterizer on lavapipe (validation on) with the real command
// processor, buffer cache, page manager and pipeline cache, and the fakes of raster_fakes.h. The
// texture cache and scene targets are fakes unless `host_textures` asks for the host's own (the
// fakes let tests set and log what the real parts decide themselves); the upscaler, camera
// motion and capture are fakes until those parts land. Tests set the command processor's register
// file and call the entry points on its GPU command thread (Gpu), as the command processor
// would.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_fakes.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/amdgpu/irq_controller.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace RasterTest {

namespace R = AmdGpu::RasterRegs;

/// One instance per test program, validation on (an error stops the program).
Vulkan::Instance& SharedInstance();

/// Sets bits of the disabled-optimizations mask for a scope.
struct VkTestMask : VkTest::ScopedMask {
    explicit VkTestMask(u64 set, u64 clear = 0) : VkTest::ScopedMask{set, clear} {}
};

/// Maps `size` bytes of guest memory (over the runtime's backing store, so page protections are
/// real) at a fresh 64 MiB-aligned address of this program and returns it.
VAddr MapGuestRange(u64 size);

struct RigOptions {
    /// The host's texture cache and scene targets instead of the fakes (`textures` and `scene`
    /// stay null).
    bool host_textures = false;
    /// The host's scene targets over the fake texture cache (`scene` stays null).
    bool host_scene_targets = false;
    bool scene_targets = true;
    bool upscaler = false;
    bool camera = false;
    bool capture = false;
    bool passes = true;
    /// The host's object and camera motion (the presenter's factories) instead of the fake
    /// camera.
    bool motion = false;
    /// The rasterizer's upscaler factory (the host's own, for instance) instead of the fake.
    Vulkan::RasterizerOptions::UpscalerFactory upscaler_factory;
    /// A recorder thread in the scheduler (commands stored in chunks).
    bool record_thread = false;
    std::function<void(std::string_view)> trace;
    std::function<int()> affinity;
    /// Another device (benchmarks run without the validation layer).
    Vulkan::Instance* instance = nullptr;
};

class RasterRig {
public:
    explicit RasterRig(RigOptions options = {});
    ~RasterRig();

    RasterRig(const RasterRig&) = delete;
    RasterRig& operator=(const RasterRig&) = delete;

    /// Runs `f` on the GPU command thread and waits for it.
    void Gpu(const std::function<void()>& f);
    /// Finishes the recorded work (on the GPU command thread).
    void Finish();

    AmdGpu::Regs& Regs() {
        return lp->regs;
    }
    Vulkan::Rasterizer& Raster() {
        return *raster;
    }

    // Register helpers (call on the GPU command thread or while it is idle).
    /// An 8_8_8_8 unorm linear colour target of `width` x `height` at `address` in slot `slot`
    /// (target mask all channels, colour mode normal).
    void SetColorTarget(u32 slot, VAddr address, u32 width, u32 height, u32 data_format = 10,
                        u32 number_type = 0);
    /// A 32-bit float depth target (with an 8-bit stencil when asked).
    void SetDepthTarget(VAddr address, u32 width, u32 height, bool stencil = false,
                        u32 slice_start = 0, u32 slice_max = 0);
    /// Viewport 0 covering x, y, w, h with depth 0..1 and every transform enabled.
    void SetViewport(u32 index, f32 x, f32 y, f32 w, f32 h);
    /// Window, generic and screen scissors at (0, 0)-(w, h).
    void SetScissors(u32 w, u32 h);
    void SetF32(u32 reg, f32 value);

    Vulkan::Instance& instance;
    Platform::IrqController irq;
    std::unique_ptr<AmdGpu::Liverpool> lp;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::Runtime> runtime;
    FakePipelines pipelines{*lp};
    FakeCapture capture;
    FakePasses passes;
    std::unique_ptr<Vulkan::Rasterizer> raster;
    // Owned by the rasterizer.
    FakeTextureCache* textures = nullptr;
    FakeSceneTargets* scene = nullptr;
    FakeUpscaler* upscaler = nullptr;
    FakeCamera* camera = nullptr;
};

/// A buffer resource of 32-bit words whose four descriptor words are user-data words `first` to
/// `first + 3`.
Shader::BufferResource UserDataBuffer(u16 first, bool written);

/// Sets the compute program to `groups_x` x 1 x 1 workgroups of 64 threads.
void SetWorkgroups(AmdGpu::ComputeProgram& cs, u32 groups_x);

/// Writes a buffer descriptor (base, stride, record count, fourth word) into compute user-data
/// words 0 to 3, where `UserDataBuffer(0, ...)` reads it.
void SetUserDataDescriptor(AmdGpu::ComputeProgram& cs, u64 base, u32 stride, u32 records,
                           u32 word3);

/// A host buffer to read images back into.
struct Readback {
    Readback(const Vulkan::Instance& instance, u64 size);
    ~Readback();
    Readback(const Readback&) = delete;
    Readback& operator=(const Readback&) = delete;
    const u8* Data() const;

    const Vulkan::Instance& instance;
    u64 size;
    vk::Buffer buffer{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo info{};
};

/// Records a copy of level 0, layer 0 of the image into the buffer, moving it from `layout` to
/// transfer-source and back.
void RecordImageReadback(vk::CommandBuffer cmdbuf, const VideoCore::Image& image,
                         vk::ImageLayout layout, const Readback& readback);

} // namespace RasterTest
