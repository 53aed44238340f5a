/*
 * Builds a Vulkan rasterizer for tests around a Liverpool command processor, scheduler and
 * runtime, and plugs in a fake texture cache, scene targets, camera and upscaler as RigOptions
 * asks. Register writes and rasterizer calls go through Gpu, which hands a closure to the command
 * processor's thread and waits for it. Colour, depth, viewport and scissor helpers write raw
 * register words. Guest memory comes from MapGuestRange over the runtime's backing store. Readback
 * and RecordImageReadback copy a rendered image into a mapped host buffer so a test can inspect
 * its bytes.
 */
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

#include <bit>

#include "runtime/fault/fault.h"
#include "runtime/memory.h"
#include "shader_recompiler/info.h"
#include "tests/gpu/quillon/video_core/buffer_cache/guest_memory.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/pipelines/stub_recompiler.h"
#include "video_core/buffer_cache/arena_backend.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_motion_factories.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"

namespace RasterTest {

Vulkan::Instance& SharedInstance() {
    return VkTest::SharedInstance();
}

// A static cursor hands out ranges in 64 MiB steps, so ranges returned within one process never
// overlap; e.g. sizes of 1 MiB and then 100 MiB get offsets 0 and 64 MiB, and the cursor ends at
// 192 MiB.
VAddr MapGuestRange(u64 size) {
    static u64 next = 0;
    const u64 offset = next;
    // Rounds size up to a multiple of 64 MiB; a size of 0 leaves the cursor where it is, so the
    // next call gets the same address.
    next += (size + (64ull << 20) - 1) & ~((64ull << 20) - 1);
    // The guest address sits a fixed distance above kRuntimeGuestBase, and MapGuest receives the
    // same offset into the backing store.
    const VAddr address = kRuntimeGuestBase + 0x400000000ull + offset;
    TrackTest::MapGuest(address, size, offset);
    return address;
}

namespace {

// Turns the nonzero-on-success result of runtime_memory_read_backing into a bool so it can serve
// as the shader recompiler's guest memory reader.
bool ReadGuest(VAddr address, void* dst, std::size_t size) {
    return runtime_memory_read_backing(address, dst, size) != 0;
}

} // namespace

// The initializers depend on the header's member order: lp must exist before pipelines{*lp}, and
// scheduler must exist before runtime, which takes *scheduler.
RasterRig::RasterRig(RigOptions options)
    : instance{options.instance != nullptr ? *options.instance : SharedInstance()},
      lp{std::make_unique<AmdGpu::Liverpool>(irq)}, scheduler{std::make_unique<Vulkan::Scheduler>(
                                                        instance, options.record_thread)},
      runtime{std::make_unique<Vulkan::Runtime>(instance, *scheduler)}, pipelines{*lp} {
    // The pipeline cache links the recompiler's entry points: here the pipeline tests' stand-in
    // (the rasterizer's own pipelines come from GLSL).
    PipelineTest::ClearStubShaders();
    Shader::SetGuestMemoryReader(&ReadGuest);
    // The closure runs on the command processor's thread, the one that later runs every Gpu
    // closure, so that thread gets its fault initialization before any draw runs there.
    lp->SendCommand<true>([] { runtime_fault_thread_init(); });

    Vulkan::RasterizerOptions ro;
    if (!options.host_textures) {
        // The rasterizer calls this factory and owns the cache it returns; textures only keeps a
        // raw pointer, and it stays null if the factory is never called.
        ro.texture_cache = [this](const Vulkan::Instance& inst, Vulkan::Scheduler&,
                                  Vulkan::Runtime& rt, AmdGpu::Liverpool*, VideoCore::BufferCache&,
                                  VideoCore::PageManager&) {
            auto cache = std::make_unique<FakeTextureCache>(inst, rt);
            textures = cache.get();
            return cache;
        };
    }
    // This branch leaves ro.scene_targets unset, so the rasterizer builds its own scene targets
    // and scene stays null.
    if ((options.host_textures || options.host_scene_targets) && options.scene_targets) {
        // The rasterizer builds the host's scene targets.
    } else if (options.scene_targets) {
        ro.scene_targets = [this](const Vulkan::Instance&, Vulkan::Scheduler&, Vulkan::Runtime&,
                                  VideoCore::RasterTextureCache&) {
            auto fake = std::make_unique<FakeSceneTargets>();
            scene = fake.get();
            return fake;
        };
    } else {
        // With scene targets turned off, the factory returns an empty pointer.
        ro.scene_targets = [](const Vulkan::Instance&, Vulkan::Scheduler&, Vulkan::Runtime&,
                              VideoCore::RasterTextureCache&) {
            return std::unique_ptr<Vulkan::RasterSceneTargets>{};
        };
    }
    if (options.camera) {
        ro.camera_motion = [this](const Vulkan::Instance&, Vulkan::Scheduler&,
                                  VideoCore::RasterTextureCache&, Vulkan::Runtime&,
                                  Vulkan::ObjectMotionHooks*) {
            auto fake = std::make_unique<FakeCamera>();
            camera = fake.get();
            return fake;
        };
    }
    if (options.upscaler) {
        ro.upscaler = [this](const Vulkan::Instance&, Vulkan::Scheduler&,
                             VideoCore::RasterTextureCache&, Vulkan::Runtime&, Vulkan::CameraHooks*,
                             Vulkan::RasterSceneTargets*) {
            auto fake = std::make_unique<FakeUpscaler>();
            upscaler = fake.get();
            return fake;
        };
    }
    // Capture and passes are handed over as pointers to fakes that the rig owns, or as null when
    // they are turned off.
    ro.capture = options.capture ? &capture : nullptr;
    ro.passes = options.passes ? &passes : nullptr;
    ro.pipelines = &pipelines;
    ro.draw_preparation = false;
    // WithMotion takes and returns the whole options after the fake factories are set, so it can
    // replace any of them.
    if (options.motion) {
        ro = Vulkan::WithMotion(std::move(ro));
    }
    // This is applied after WithMotion, so a given upscaler_factory wins over both the fake
    // upscaler and anything WithMotion put there.
    if (options.upscaler_factory) {
        ro.upscaler = options.upscaler_factory;
    }
    ro.trace = options.trace;
    ro.affinity_count = options.affinity;
    // Sets up arenas of 2^24 bytes (16 MiB) cut into 2^16-byte (64 KiB) blocks over a span of 2^37
    // bytes (128 GiB).
    ro.buffer_cache.backend = std::make_shared<VideoCore::DenseArenaBackend>(
        instance, VideoCore::DenseArenaBackend::Config{
                      .log2_arena = 24, .log2_block = 16, .span = 1ull << 37});
    ro.buffer_cache.stream_buffer_size = 16ull << 20;
    raster = std::make_unique<Vulkan::Rasterizer>(instance, *scheduler, *runtime, lp.get(),
                                                  std::move(ro));
    // This has to run after raster exists, because it needs the rasterizer's pipeline cache.
    pipelines.Attach(raster->GetPipelineCache(), instance, *scheduler);

    // Defaults of a plain draw: triangle list, colour mode normal with copy, full-size scissors.
    Gpu([this] {
        AmdGpu::Regs& r = Regs();
        r[R::VgtPrimitiveType] = 4;
        r[R::CbColorControl] = (1u << 4) | (0xCCu << 16);
        r[R::VgtNumIndices] = 3;
        r[R::VgtNumInstances] = 1;
        r[R::PaClVteCntl] = 0x3F;
        r[R::PaClClipCntl] = 1u << 19;
    });
}

RasterRig::~RasterRig() {
    Finish();
    // The explicit resets destroy raster and then lp before the runtime, scheduler and fake
    // members, which is the opposite of what reverse declaration order would do for lp.
    raster.reset();
    lp.reset();
}

// Capturing f by reference depends on SendCommand<true> returning only after the closure has run.
void RasterRig::Gpu(const std::function<void()>& f) {
    lp->SendCommand<true>([&f] { f(); });
}

void RasterRig::Finish() {
    Gpu([this] { scheduler->Finish(); });
}

// Stores the IEEE-754 bit pattern of value, since the register file holds raw u32 words.
void RasterRig::SetF32(u32 reg, f32 value) {
    Regs()[reg] = std::bit_cast<u32>(value);
}

// Sizes are written in 8-pixel pitch units and 64-pixel slice units, each minus one, so width must
// be a multiple of 8; e.g. 64x64 gives pitch 7 and slice 63, and 1280x720 gives pitch 159 and
// slice 14399.
void RasterRig::SetColorTarget(u32 slot, VAddr address, u32 width, u32 height, u32 data_format,
                               u32 number_type) {
    AmdGpu::Regs& r = Regs();
    const u32 base = R::CbColor0Base + R::CbColorStride * slot;
    // The base register holds the address in 256-byte units, so address bits below 8 are dropped
    // here.
    r[base + 0] = static_cast<u32>(address >> 8);
    r[base + 1] = (width / 8) - 1;
    r[base + 2] = (width * height / 64) - 1;
    r[base + 3] = 0;
    // Format, number type, linear general.
    r[base + R::CbColorInfo] = (data_format << 2) | (number_type << 8) | (1u << 7);
    r[base + 5] = 0;
    // ORs in this slot's nibble (slot 2 sets 0xF00) and leaves the other slots' bits as they are.
    r[R::CbTargetMask] |= 0xFu << (4 * slot);
    // Packs width into the low 16 bits and height into the high 16 bits.
    lp->cb_extents[slot] = width | (height << 16);
}

void RasterRig::SetDepthTarget(VAddr address, u32 width, u32 height, bool stencil, u32 slice_start,
                               u32 slice_max) {
    AmdGpu::Regs& r = Regs();
    r[R::DbZInfo] = 3; // 32-bit float
    r[R::DbStencilInfo] = stencil ? 1 : 0;
    r[R::DbZReadBase] = static_cast<u32>(address >> 8);
    r[R::DbZWriteBase] = static_cast<u32>(address >> 8);
    // The stencil plane starts 0x10000 units of 256 bytes, which is 16 MiB, above the depth plane.
    r[R::DbStencilReadBase] = stencil ? static_cast<u32>((address >> 8) + 0x10000) : 0;
    r[R::DbStencilWriteBase] = r[R::DbStencilReadBase];
    // Packs pitch and height in 8-pixel units minus one, with the height starting at bit 11; 64x64
    // gives 7 | (7 << 11).
    r[R::DbZInfo + 6] = ((width / 8) - 1) | (((height / 8) - 1) << 11);
    r[R::DbZInfo + 7] = (width * height / 64) - 1;
    // The slice range is packed with its start in the low bits and its maximum from bit 13 up.
    r[R::DbDepthView] = slice_start | (slice_max << 13);
    lp->db_extent = width | (height << 16);
}

// index picks the viewport register block. The scale is half the extent and the offset is the
// centre, so x 0 and w 64 give an X scale of 32 and an X offset of 32.
void RasterRig::SetViewport(u32 index, f32 x, f32 y, f32 w, f32 h) {
    const u32 base = R::PaClVport0XScale + R::VportStride * index;
    // Z scale 1 with offset 0 keeps depth at 0..1.
    SetF32(base + R::VportXScale, w / 2.0f);
    SetF32(base + R::VportXOffset, x + w / 2.0f);
    SetF32(base + R::VportYScale, h / 2.0f);
    SetF32(base + R::VportYOffset, y + h / 2.0f);
    SetF32(base + R::VportZScale, 1.0f);
    SetF32(base + R::VportZOffset, 0.0f);
}

void RasterRig::SetScissors(u32 w, u32 h) {
    AmdGpu::Regs& r = Regs();
    r[R::PaScScreenScissorTl] = 0;
    // The bottom-right corner is packed as w | h << 16, e.g. 64x64 gives 0x00400040.
    r[R::PaScScreenScissorBr] = w | (h << 16);
    r[R::PaScWindowScissorTl] = 1u << 31;
    r[R::PaScWindowScissorBr] = w | (h << 16);
    r[R::PaScGenericScissorTl] = 0;
    r[R::PaScGenericScissorBr] = w | (h << 16);
}

// The descriptor's four words come from consecutive user-data words starting at first.
Shader::BufferResource UserDataBuffer(u16 first, bool written) {
    Shader::BufferResource buffer{};
    for (u16 w = 0; w < 4; ++w) {
        buffer.word_index[w] = static_cast<u16>(first + w);
    }
    buffer.word_from_flat = 0xF;
    buffer.used_types = Shader::IR::Type::U32;
    buffer.is_written = written;
    return buffer;
}

void SetWorkgroups(AmdGpu::ComputeProgram& cs, u32 groups_x) {
    cs.regs[1] = groups_x;
    cs.regs[2] = 1;
    cs.regs[3] = 1;
    cs.regs[AmdGpu::Reg::ComputeNumThreadX] = 64;
    cs.regs[8] = 1;
    cs.regs[9] = 1;
}

// Lays out a four-word descriptor. Word 0 holds the low 32 bits of base, and word 1 holds the high
// bits ORed with the stride shifted left by 16.
void SetUserDataDescriptor(AmdGpu::ComputeProgram& cs, u64 base, u32 stride, u32 records,
                           u32 word3) {
    cs.regs[AmdGpu::Reg::ComputeUserData0 + 0] = static_cast<u32>(base);
    // e.g. base 0x120000000 and stride 4 give word 0 = 0x20000000 and word 1 = 0x00040001.
    cs.regs[AmdGpu::Reg::ComputeUserData0 + 1] = static_cast<u32>(base >> 32) | (stride << 16);
    cs.regs[AmdGpu::Reg::ComputeUserData0 + 2] = records;
    cs.regs[AmdGpu::Reg::ComputeUserData0 + 3] = word3;
}

Readback::Readback(const Vulkan::Instance& instance_, u64 size_)
    : instance{instance_}, size{size_} {
    const vk::Result result = instance.GetAllocator().CreateBuffer(
        vk::BufferCreateInfo{.size = size, .usage = vk::BufferUsageFlagBits::eTransferDst},
        Vulkan::AllocationCreateInfo{.usage = Vulkan::MemoryUsage::Download, .mapped = true},
        buffer, allocation, &info);
    // On failure EXPECT_EQ only records an error, so the object is still built, with whatever the
    // allocator left in buffer and allocation.
    EXPECT_EQ(result, vk::Result::eSuccess);
}

Readback::~Readback() {
    instance.GetAllocator().DestroyBuffer(buffer, allocation);
}

// Invalidates the whole allocation before returning the mapped pointer, so the host sees the GPU's
// writes. The recorded copy must have finished on the GPU first, for example through Finish.
const u8* Readback::Data() const {
    EXPECT_EQ(instance.GetAllocator().Invalidate(allocation, 0, size), vk::Result::eSuccess);
    return static_cast<const u8*>(info.mapped_data);
}

void RecordImageReadback(vk::CommandBuffer cmdbuf, const VideoCore::Image& image,
                         vk::ImageLayout layout, const Readback& readback) {
    const vk::Image handle = image.backing->image.image;
    const vk::ImageSubresourceRange range{image.aspect_mask, 0, 1, 0, 1};
    // These barriers cover all commands and all memory, which is broad but keeps the helper free
    // of assumptions about the image's earlier use.
    const auto barrier = [&](vk::ImageLayout from, vk::ImageLayout to) {
        const vk::ImageMemoryBarrier2 b{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = from,
            .newLayout = to,
            .image = handle,
            .subresourceRange = range,
        };
        cmdbuf.pipelineBarrier2(
            vk::DependencyInfo{.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &b});
    };
    // The copy needs the transfer-source layout; the second barrier puts the caller's layout back
    // so later work sees the image as before.
    barrier(layout, vk::ImageLayout::eTransferSrcOptimal);
    // bufferRowLength and bufferImageHeight stay 0, which in Vulkan means the rows are tightly
    // packed; the stencil aspect is masked out because one copy region may name only one aspect,
    // so a depth-stencil image yields depth only.
    const vk::BufferImageCopy region{
        .bufferOffset = 0,
        .imageSubresource = {image.aspect_mask & ~vk::ImageAspectFlagBits::eStencil, 0, 0, 1},
        .imageExtent = {image.info.width, image.info.height, 1},
    };
    cmdbuf.copyImageToBuffer(handle, vk::ImageLayout::eTransferSrcOptimal, readback.buffer, region);
    barrier(vk::ImageLayout::eTransferSrcOptimal, layout);
    // Makes the transfer write available to host reads once the command buffer's completion has
    // been waited on.
    const vk::MemoryBarrier2 host{
        .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
        .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
        .dstStageMask = vk::PipelineStageFlagBits2::eHost,
        .dstAccessMask = vk::AccessFlagBits2::eHostRead,
    };
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &host});
}

} // namespace RasterTest
