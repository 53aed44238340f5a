#pragma once

// The pipeline tests' rig: guest memory at a low fixed address (with a second mapping of the same
// pages standing for the runtime's backing store, which reads pages whatever their protection),
// a register file the pipeline cache reads as the command processor's, the fixture shader placed
// with a footer per hash, and lavapipe targets that draws and dispatches can be read back from.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/pipeline_regs.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace PipelineTest {

/// The test program's environment: a user folder of its own (removed at the end), the fault
/// handlers and the game serial. Programs that use no other function of the rig name it once
/// at namespace scope so that it is registered.
testing::Environment* TestEnvironment();

/// One instance for the test program, validation on (an error stops the program).
Vulkan::Instance& SharedInstance();

class GuestSpace {
public:
    static constexpr u64 Base = 0x5000000000ull;
    static constexpr u64 Size = 16ull << 20;

    GuestSpace();
    ~GuestSpace();
    GuestSpace(const GuestSpace&) = delete;
    GuestSpace& operator=(const GuestSpace&) = delete;

    u64 Address(u64 offset) const {
        return Base + offset;
    }
    u32* Words(u64 offset) {
        return reinterpret_cast<u32*>(backing + offset);
    }
    /// Changes the protection of the guest view (the backing view stays readable).
    void Protect(u64 offset, u64 size, int prot);
    /// Places the fixture shader at `offset` (256-byte aligned) with its footer naming `hash`
    /// where its leading word announces it; returns the guest address.
    u64 PlaceShader(u64 offset, u64 hash);
    /// Writes a footer naming `hash` at word `word` of the code at `offset`.
    void PlaceFooter(u64 offset, u64 word, u64 hash, u32 code_words);

    /// Reads through the backing store so far.
    std::atomic<u64> reads{0};

private:
    int fd = -1;
    u8* guest = nullptr;
    u8* backing = nullptr;
};

/// The register state the cache reads.
class FakeGpu final : public Vulkan::GpuRegisterSource {
public:
    FakeGpu();
    const AmdGpu::Regs& Registers() const override {
        return *regs;
    }
    const AmdGpu::ComputeProgram& ActiveCompute() const override {
        return compute;
    }
    u64 RegisterHash() const override {
        return hash;
    }
    /// The write record, as the command processor keeps it (null when `track_writes` is off).
    AmdGpu::RegDirty* WriteRecord() override {
        return track_writes ? &dirty : nullptr;
    }

    /// A register to write: its group is marked written.
    u32& operator[](u32 index) {
        dirty.Mark(index, 1);
        return (*regs)[index];
    }
    void SetStage(u32 hw_stage, u64 address);
    void SetUserData(u32 hw_stage, u32 index, u32 value);
    void SetCompute(u64 address, u32 x, u32 y, u32 z);

    /// A single-sampled 8_8_8_8 unorm target at colour buffer n, all channels enabled.
    void SetColorBuffer(u32 n, u32 base = 0x1000);
    /// Vertex and pixel shaders, colour mode normal, triangle list, copy logic op.
    void BasicDraw(u64 vs, u64 ps);

    /// Written through operator[] and the setters above; a test that writes `regs` directly
    /// marks `dirty` itself.
    std::unique_ptr<AmdGpu::Regs> regs;
    AmdGpu::ComputeProgram compute{};
    u64 hash = 0;
    AmdGpu::RegDirty dirty;
    bool track_writes = true;
};

/// Device, scheduler and cache for one test.
struct CacheRig {
    /// The tests of compilation run without the disk cache.
    static Vulkan::PipelineCache::Options NoDiskCache();

    explicit CacheRig(const Vulkan::PipelineCache::Options& options = NoDiskCache(),
                      bool record_thread = false);
    ~CacheRig();

    Vulkan::Instance& instance;
    GuestSpace guest;
    FakeGpu gpu;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
    std::unique_ptr<Vulkan::PipelineCache> cache;
};

/// A device-local image with its view, and a host buffer to read it back.
struct Target {
    Target(vk::Format format, u32 width, u32 height, vk::ImageUsageFlags usage,
           vk::ImageAspectFlags aspect);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    /// Copies the image into the host buffer; wait with the scheduler before reading.
    void RecordReadback(vk::CommandBuffer cmd, vk::ImageLayout layout);
    const u8* Data() const {
        return static_cast<const u8*>(readback_info.mapped_data);
    }

    vk::Format format;
    u32 width;
    u32 height;
    vk::ImageAspectFlags aspect;
    vk::Image image{};
    Vulkan::Allocation* image_allocation = nullptr;
    vk::ImageView view{};
    vk::Buffer readback{};
    Vulkan::Allocation* readback_allocation = nullptr;
    Vulkan::AllocationInfo readback_info{};
};

/// A host-visible storage buffer.
struct HostBuffer {
    explicit HostBuffer(u64 size);
    ~HostBuffer();
    HostBuffer(const HostBuffer&) = delete;
    HostBuffer& operator=(const HostBuffer&) = delete;
    u32* Words() const {
        return static_cast<u32*>(info.mapped_data);
    }
    vk::Buffer buffer{};
    Vulkan::Allocation* allocation = nullptr;
    Vulkan::AllocationInfo info{};
    u64 size;
};

/// Sets every dynamic state a graphics pipeline of these capabilities lists.
void SetDynamicState(vk::CommandBuffer cmd, const Vulkan::PipelineCaps& caps, u32 width, u32 height,
                     bool depth_test);

/// A layout transition of a whole image.
void Transition(vk::CommandBuffer cmd, vk::Image image, vk::ImageAspectFlags aspect,
                vk::ImageLayout from, vk::ImageLayout to);

} // namespace PipelineTest
