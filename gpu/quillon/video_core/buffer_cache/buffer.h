#pragma once

#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/assert.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/vk_allocator.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

/// Memory kinds of GPU buffers.
enum class MemoryType : u8 {
    DeviceLocal = 0,  ///< GPU memory, not mapped.
    HostUncached = 1, ///< Host-visible, written sequentially by the host (uploads).
    HostCached = 2,   ///< Host-visible, read back by the host (downloads).
    Stream = 3,       ///< Device memory the host maps and writes sequentially.
    Sparse = 4,       ///< No memory of its own; bound page by page elsewhere.
};

/// "DeviceLocal", "HostUncached", "HostCached", "Stream", "Sparse", or "Invalid".
std::string_view BufferTypeName(MemoryType type);

/// How a memory kind is allocated (the allocator's usage, mapping and preferences).
Vulkan::AllocationCreateInfo MemoryUsageInfo(MemoryType type);

/// Usage of every VideoCore::Buffer: transfer source and destination, uniform, storage, index,
/// vertex and indirect buffer, and shader device address.
inline constexpr vk::BufferUsageFlags AllBufferUsage =
    vk::BufferUsageFlagBits::eTransferSrc | vk::BufferUsageFlagBits::eTransferDst |
    vk::BufferUsageFlagBits::eUniformBuffer | vk::BufferUsageFlagBits::eStorageBuffer |
    vk::BufferUsageFlagBits::eIndexBuffer | vk::BufferUsageFlagBits::eVertexBuffer |
    vk::BufferUsageFlagBits::eIndirectBuffer | vk::BufferUsageFlagBits::eShaderDeviceAddress;

/// One Vulkan buffer and its memory. Move-only.
class UniqueBuffer {
public:
    UniqueBuffer(vk::Device device, Vulkan::Allocator& allocator);
    ~UniqueBuffer();

    UniqueBuffer(const UniqueBuffer&) = delete;
    UniqueBuffer& operator=(const UniqueBuffer&) = delete;
    UniqueBuffer(UniqueBuffer&& other) noexcept;
    UniqueBuffer& operator=(UniqueBuffer&& other) noexcept;

    /// Creates the buffer (with memory, except for Sparse); `out_info` receives the
    /// allocation's information. Failures stop the process.
    void Create(const vk::BufferCreateInfo& info, MemoryType type,
                Vulkan::AllocationInfo& out_info);
    /// Destroys buffer and memory now.
    void Destroy();

    vk::Buffer Handle() const {
        return buffer;
    }
    operator vk::Buffer() const {
        return buffer;
    }

    vk::Device device;
    vk::Buffer buffer{};
    u64 device_address = 0;
    Vulkan::Allocator* allocator;
    Vulkan::Allocation* allocation = nullptr;
};

/// A named GPU buffer of a given size and memory kind, optionally standing for a range of guest
/// memory, with its persistent host mapping when the memory is host-visible.
class Buffer {
public:
    /// `name` empty gives "Buffer {guest address:#x}:{size:#x}".
    Buffer(const Vulkan::Instance& instance, u64 guest_address, u64 size, MemoryType type,
           std::string_view name = {});
    virtual ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    /// Makes host writes of the range visible to the device (non-coherent mapped memory only).
    void Flush(u64 offset, u64 size) const;
    /// Makes device writes of the range visible to the host (non-coherent mapped memory only).
    void Invalidate(u64 offset, u64 size) const;

    vk::Buffer Handle() const {
        return buffer.buffer;
    }
    u64 CpuAddr() const {
        return guest_address;
    }
    u64 SizeBytes() const {
        return size_bytes;
    }
    MemoryType Type() const {
        return type;
    }
    bool IsCoherent() const {
        return coherent;
    }
    /// The host mapping (empty when the memory is not host-visible).
    std::span<u8> Mapped() const {
        return mapped_data;
    }
    u8* MappedData() const {
        return mapped_data.data();
    }
    /// The device address; stops the process for a buffer without one.
    u64 BufferDeviceAddress() const {
        ASSERT_MSG(buffer.device_address != 0, "Can't get BDA from a non BDA buffer");
        return buffer.device_address;
    }

protected:
    u64 guest_address;
    u64 size_bytes;
    std::span<u8> mapped_data;
    bool coherent = false;
    MemoryType type;
    UniqueBuffer buffer;
};

/// A ring over a mapped buffer for data written by the host each frame. Space committed in one
/// lap is handed out again in the next only after the GPU has reached the tick of the
/// submission that used it. One thread uses a stream buffer at a time.
class StreamBuffer : public Buffer {
public:
    struct Watch {
        u64 tick;
        u64 upper_bound; ///< Ring offset up to which data was written for the tick.
    };

    StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler, MemoryType type,
                 u64 size);
    ~StreamBuffer() override;

    /// Reserves `size` bytes at the alignment for the host to write; {host pointer (null for
    /// unmapped memory), offset}, or {null, 0} when no space could be had (too large, or the GPU
    /// still uses it and `allow_wait` is false).
    std::pair<u8*, u64> Map(u64 size, u64 alignment = 0, bool allow_wait = true);
    /// Publishes the bytes reserved by Map under the current tick.
    void Commit();
    /// Reserves space the GPU will write, without a host pointer; empty when none could be had.
    std::optional<u64> Reserve(u64 size, u64 alignment = 0, bool allow_wait = true);

    /// Copies `bytes` bytes into the ring at the alignment (waiting for the GPU where the ring
    /// wraps) and returns their offset.
    template <typename T>
    u64 Copy(const T* data, u64 bytes, u64 alignment = 0) {
        const auto [pointer, offset] = Map(bytes, alignment, true);
        ASSERT_MSG(pointer != nullptr, "Failed to copy {:#x} bytes", bytes);
        std::memcpy(pointer, data, bytes);
        Commit();
        return offset;
    }

    bool PrepareMap(u64 size, u64 alignment, bool allow_wait);
    bool WaitPendingOperations(u64 end, bool allow_wait);
    void AdvanceAndWatch();
    static void ReserveWatches(std::vector<Watch>& watches, u64 count);

    u64 Offset() const {
        return offset;
    }
    u64 LastTick() const {
        return last_tick;
    }
    u64 AtomSize() const {
        return atom_size;
    }
    /// Test support: treat the memory as non-coherent with the given atom size.
    void SetCoherencyForTesting(bool coherent_, u64 atom_size_) {
        coherent = coherent_;
        atom_size = atom_size_;
    }

private:
    bool WaitPrevious(u64 end, bool allow_wait);

    Vulkan::Scheduler& scheduler;
    u64 atom_size;
    u64 offset = 0;
    u64 mapped_size = 0;
    u64 last_tick = 0;
    std::vector<Watch> current_watches;
    u64 current_watch_count = 0;
    u64 wait_bound_count = 0;
    bool wrapped = false;
    std::vector<Watch> previous_watches;
    u64 wait_cursor = 0;
    u64 wait_bound = 0;
};

} // namespace VideoCore
