#pragma once

// Where the buffer cache's arenas come from. The arenas mirror guest memory: every guest address
// of the covered span [0, span) has one fixed offset in one arena buffer.
//   - Sparse: arenas are sparse buffers of 1 to 4 GiB over the whole 40-bit space, with device
//     memory bound block by block the first time a range is used (vkQueueBindSparse).
//   - Dense: for devices without sparse binding (lavapipe): each arena is one ordinary buffer
//     with one allocation, made when the arena is first used; arena size, block size and the
//     covered span are configurable, and the page table covers only the span.

#include <memory>
#include <optional>
#include <span>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
} // namespace Vulkan

namespace VideoCore {

class Buffer;

/// Sizes of the arenas and blocks.
struct ArenaGeometry {
    u32 log2_arena = 32;   ///< Arena size.
    u32 log2_block = 14;   ///< Sparse block (the page table's granule).
    u64 span = 1ull << 40; ///< Covered guest addresses [0, span); a multiple of the arena size.
    u32 memory_type = 0;   ///< Memory type of sparse block memory.
};

class ArenaBackend {
public:
    virtual ~ArenaBackend() = default;

    /// Sparse arenas bind memory per block; dense ones come with their memory.
    virtual bool IsSparse() const = 0;
    /// The geometry for the device (asked once, by the buffer cache's constructor).
    virtual ArenaGeometry Geometry() = 0;
    /// A new arena buffer mirroring [guest_address, guest_address + size).
    virtual std::unique_ptr<Buffer> CreateArena(VAddr guest_address, u64 size) = 0;
    /// Device memory for sparse blocks; a failure stops the process.
    virtual vk::DeviceMemory AllocateBlocks(u64 size, u32 memory_type) = 0;
    /// Gives block memory back (at destruction, after the arenas are gone).
    virtual void FreeBlocks(vk::DeviceMemory memory) = 0;
    /// Submits the binds; called inside a queue submission, under the submit lock.
    virtual vk::Result BindSparse(std::span<const vk::SparseBufferMemoryBindInfo> binds,
                                  vk::Semaphore signal, u64 value) = 0;
};

/// log2 of the arena size for a driver buffer limit: 4 GiB arenas when the driver accepts
/// 8 GiB buffers, 2 GiB when it accepts 4 GiB, 1 GiB otherwise.
u32 ChooseLog2ArenaSize(u64 max_buffer_size);
/// The sparse block size for a sparse buffer's memory alignment: max(alignment, 16 KiB) rounded
/// up to a multiple of the alignment. A result that is not a power of two stops the process.
u64 SparseBlockSize(u64 alignment);
/// The lowest memory type below the count whose bit is in `type_bits` and whose flags hold all
/// of `wanted`.
std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 type_bits);

/// Sparse arenas over the instance's device (the graphics queue binds).
class SparseArenaBackend final : public ArenaBackend {
public:
    explicit SparseArenaBackend(const Vulkan::Instance& instance);
    /// Whether the device can bind sparse buffer memory.
    static bool Supported(const Vulkan::Instance& instance);

    bool IsSparse() const override {
        return true;
    }
    ArenaGeometry Geometry() override;
    std::unique_ptr<Buffer> CreateArena(VAddr guest_address, u64 size) override;
    vk::DeviceMemory AllocateBlocks(u64 size, u32 memory_type) override;
    void FreeBlocks(vk::DeviceMemory memory) override;
    vk::Result BindSparse(std::span<const vk::SparseBufferMemoryBindInfo> binds,
                          vk::Semaphore signal, u64 value) override;

private:
    const Vulkan::Instance& instance;
};

/// Dense arenas: one device-local allocation per arena.
class DenseArenaBackend final : public ArenaBackend {
public:
    struct Config {
        u32 log2_arena = 28;   ///< 256 MiB arenas.
        u32 log2_block = 18;   ///< 256 KiB page-table granule.
        u64 span = 1ull << 40; ///< Covered guest addresses.
    };
    DenseArenaBackend(const Vulkan::Instance& instance, const Config& config);
    /// The configuration from VT_DENSE_ARENA_MB and VT_DENSE_SPAN_GB (powers of two), clipped
    /// to the device's buffer limit.
    static Config DefaultConfig(const Vulkan::Instance& instance);

    bool IsSparse() const override {
        return false;
    }
    ArenaGeometry Geometry() override;
    std::unique_ptr<Buffer> CreateArena(VAddr guest_address, u64 size) override;
    vk::DeviceMemory AllocateBlocks(u64, u32) override {
        return {};
    }
    void FreeBlocks(vk::DeviceMemory) override {}
    vk::Result BindSparse(std::span<const vk::SparseBufferMemoryBindInfo>, vk::Semaphore,
                          u64) override {
        return vk::Result::eSuccess;
    }

private:
    const Vulkan::Instance& instance;
    Config config;
};

/// The backend for the instance: sparse when the device supports it, dense otherwise.
std::shared_ptr<ArenaBackend> MakeDefaultArenaBackend(const Vulkan::Instance& instance);

} // namespace VideoCore
