/*
 * Creates and owns Vulkan buffers and runs a ring allocator over a mapped one. UniqueBuffer holds
 * the handle, its allocation (null for sparse buffers, which get no memory here) and its device
 * address, and releases them on Destroy, destruction or move-assignment. Buffer creates one with
 * AllBufferUsage, names it, and records its host mapping and whether the memory is coherent, which
 * decides whether Flush and Invalidate act at all. StreamBuffer hands out ring space through Map
 * followed by Commit, or through Reserve alone. Each commit records the offset reached under the
 * scheduler's current tick, and after a wrap those records hold back reuse of space until the GPU
 * passes that tick.
 */
#include "video_core/buffer_cache/buffer.h"

#include <numeric>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VideoCore {

namespace {

// The watch vectors grow by this many entries at a time.
constexpr u64 kWatchGrowth = 256;

constexpr u64 AlignUp(u64 value, u64 alignment) {
    // Alignment 0 means none; otherwise the value rounds up: AlignUp(100, 64) is 128.
    return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

} // namespace

std::string_view BufferTypeName(MemoryType type) {
    switch (type) {
    case MemoryType::DeviceLocal:
        return "DeviceLocal";
    case MemoryType::HostUncached:
        return "HostUncached";
    case MemoryType::HostCached:
        return "HostCached";
    case MemoryType::Stream:
        return "Stream";
    case MemoryType::Sparse:
        return "Sparse";
    }
    // Values outside the enum fall through to "Invalid".
    return "Invalid";
}

Vulkan::AllocationCreateInfo MemoryUsageInfo(MemoryType type) {
    using Vulkan::MemoryUsage;
    const auto coherent = vk::MemoryPropertyFlagBits::eHostCoherent;
    switch (type) {
    case MemoryType::DeviceLocal:
        return {.usage = MemoryUsage::DeviceLocal, .within_budget = true};
    case MemoryType::HostUncached:
        return {.usage = MemoryUsage::Upload,
                .mapped = true,
                .within_budget = true,
                .preferred = coherent};
    case MemoryType::HostCached:
        return {.usage = MemoryUsage::Download,
                .mapped = true,
                .within_budget = true,
                .preferred = coherent};
    case MemoryType::Stream:
        return {.usage = MemoryUsage::Stream,
                .mapped = true,
                .within_budget = true,
                .preferred = coherent};
    // Sparse buffers get no allocation, so they receive an empty info.
    case MemoryType::Sparse:
        break;
    }
    return {};
}

// UniqueBuffer

UniqueBuffer::UniqueBuffer(vk::Device device_, Vulkan::Allocator& allocator_)
    : device{device_}, allocator{&allocator_} {}

UniqueBuffer::~UniqueBuffer() {
    Destroy();
}

// The source is left with null handles, so its destructor frees nothing.
UniqueBuffer::UniqueBuffer(UniqueBuffer&& other) noexcept
    : device{other.device}, buffer{std::exchange(other.buffer, vk::Buffer{})},
      device_address{std::exchange(other.device_address, 0)}, allocator{other.allocator},
      allocation{std::exchange(other.allocation, nullptr)} {}

UniqueBuffer& UniqueBuffer::operator=(UniqueBuffer&& other) noexcept {
    // Guards against self-move, where Destroy would free the very buffer being taken.
    if (this != &other) {
        Destroy();
        device = other.device;
        allocator = other.allocator;
        buffer = std::exchange(other.buffer, vk::Buffer{});
        device_address = std::exchange(other.device_address, 0);
        allocation = std::exchange(other.allocation, nullptr);
    }
    return *this;
}

void UniqueBuffer::Create(const vk::BufferCreateInfo& info_in, MemoryType type,
                          Vulkan::AllocationInfo& out_info) {
    // Copied so that sparse flags can be added without touching the caller's info.
    vk::BufferCreateInfo info = info_in;
    const bool with_address =
        static_cast<bool>(info.usage & vk::BufferUsageFlagBits::eShaderDeviceAddress);
    // A sparse buffer is created directly on the device with no memory; allocation stays null,
    // which later tells Destroy to use destroyBuffer.
    if (type == MemoryType::Sparse) {
        info.flags |=
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
        auto [result, created] = device.createBuffer(info);
        Vulkan::Check(result);
        buffer = created;
    } else {
        Vulkan::AllocationCreateInfo alloc = MemoryUsageInfo(type);
        alloc.dedicated = with_address;
        vk::Buffer created{};
        Vulkan::Allocation* memory = nullptr;
        const vk::Result result = allocator->CreateBuffer(info, alloc, created, memory, &out_info);
        ASSERT_MSG(result == vk::Result::eSuccess, "Failed allocating buffer with error {}",
                   result);
        buffer = created;
        allocation = memory;
    }
    // Sparse buffers get their device address here too, before any memory is bound to them.
    if (with_address) {
        device_address = device.getBufferAddress(vk::BufferDeviceAddressInfo{.buffer = buffer});
        ASSERT_MSG(device_address != 0, "Failed to get buffer device address");
    }
}

void UniqueBuffer::Destroy() {
    // The allocator frees buffer and memory together; a sparse buffer has only its handle to
    // destroy.
    if (allocation != nullptr) {
        allocator->DestroyBuffer(buffer, allocation);
    } else if (buffer) {
        device.destroyBuffer(buffer);
    }
    // Resetting the fields makes a second Destroy, such as the destructor after a move-assign, do
    // nothing.
    allocation = nullptr;
    buffer = vk::Buffer{};
    device_address = 0;
}

// Buffer

Buffer::Buffer(const Vulkan::Instance& instance, u64 guest_address_, u64 size, MemoryType type_,
               std::string_view name)
    : guest_address{guest_address_}, size_bytes{size}, type{type_}, buffer{
                                                                        instance.GetDevice(),
                                                                        instance.GetAllocator()} {
    const vk::BufferCreateInfo info{
        .size = size,
        .usage = AllBufferUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    Vulkan::AllocationInfo allocation_info{};
    buffer.Create(info, type, allocation_info);
    if (name.empty()) {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "Buffer {:#x}:{:#x}",
                              guest_address, size);
    } else {
        Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, name);
    }
    // Sparse buffers have no allocation, so mapped_data stays empty and coherent stays false;
    // Flush and Invalidate then return at once.
    if (type != MemoryType::Sparse) {
        const auto properties =
            instance.GetAllocator().GetAllocationMemoryProperties(buffer.allocation);
        if (allocation_info.mapped_data != nullptr) {
            mapped_data = std::span<u8>{static_cast<u8*>(allocation_info.mapped_data), size};
        }
        coherent = static_cast<bool>(properties & vk::MemoryPropertyFlagBits::eHostCoherent);
    }
}

Buffer::~Buffer() = default;

void Buffer::Flush(u64 offset, u64 size) const {
    // Unmapped memory has no host writes to publish, and coherent memory needs no explicit flush.
    if (mapped_data.empty() || coherent) {
        return;
    }
    Vulkan::Check(buffer.allocator->Flush(buffer.allocation, offset, size));
}

void Buffer::Invalidate(u64 offset, u64 size) const {
    if (mapped_data.empty() || coherent) {
        return;
    }
    Vulkan::Check(buffer.allocator->Invalidate(buffer.allocation, offset, size));
}

// StreamBuffer

StreamBuffer::StreamBuffer(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler_,
                           MemoryType type_, u64 size)
    : Buffer{instance, 0, size, type_}, scheduler{scheduler_},
      atom_size{std::max<u64>(1, instance.GetLimits().nonCoherentAtomSize)} {
    Vulkan::SetObjectName(instance.GetDevice(), buffer.buffer, "StreamBuffer({}):{:#x}",
                          BufferTypeName(type), size);
    // Both watch lists start with kWatchGrowth entries, since a wrap swaps them.
    current_watches.resize(kWatchGrowth);
    ReserveWatches(previous_watches, kWatchGrowth);
}

StreamBuffer::~StreamBuffer() = default;

void StreamBuffer::ReserveWatches(std::vector<Watch>& watches, u64 count) {
    watches.resize(watches.size() + count);
}

// Pads for non-coherent mapped memory so flushed ranges cover whole atoms: with atom 64, size 100
// becomes 128, alignment 0 becomes 64, and alignment 96 becomes lcm 192.
bool StreamBuffer::PrepareMap(u64 size, u64 alignment, bool allow_wait) {
    if (!mapped_data.empty() && !coherent) {
        size = AlignUp(size, atom_size);
        alignment = alignment == 0 ? atom_size : std::lcm(alignment, atom_size);
    }
    // A request larger than the whole ring can never fit.
    if (size > size_bytes) {
        return false;
    }
    if (alignment != 0) {
        offset = AlignUp(offset, alignment);
    }
    u64 end = offset + size;
    // On a wrap, the watches of the finished lap become the previous list, wait_bound_count marks
    // how many of them are valid, and allocation restarts at offset 0.
    if (end > size_bytes) {
        wait_bound_count = current_watch_count;
        wrapped = true;
        current_watch_count = 0;
        offset = 0;
        std::swap(current_watches, previous_watches);
        wait_cursor = 0;
        wait_bound = 0;
        end = size;
    } else if (!wrapped) {
        mapped_size = size;
        return true;
    }
    // After a wrap, every previous-lap tick whose space overlaps [0, end) must have completed
    // first.
    if (!WaitPrevious(end, allow_wait)) {
        return false;
    }
    mapped_size = size;
    return true;
}

bool StreamBuffer::WaitPendingOperations(u64 end, bool allow_wait) {
    // Returns at once before any wrap or when earlier waits already cleared up to `end`.
    if (!wrapped || wait_bound >= end) {
        return true;
    }
    return WaitPrevious(end, allow_wait);
}

bool StreamBuffer::WaitPrevious(u64 end, bool allow_wait) {
    Vulkan::Semaphore& semaphore = *scheduler.GetMasterSemaphore();
    // Walks previous watches in order until their upper bounds cover `end`. With watches {t5,
    // 4096} and {t6, 8192}, an end of 6000 waits for t5 and then t6, and stops with a bound of
    // 8192. Returning false leaves the cursor in place, so a later call resumes from the same
    // watch.
    while (wait_bound < end && wait_cursor < wait_bound_count) {
        const Watch& watch = previous_watches[wait_cursor];
        if (!semaphore.IsFree(watch.tick)) {
            // Re-reads the semaphore before deciding whether it must block.
            semaphore.Refresh();
            if (!semaphore.IsFree(watch.tick) && !allow_wait) {
                return false;
            }
            scheduler.Wait(watch.tick);
        }
        wait_bound = watch.upper_bound;
        ++wait_cursor;
    }
    return true;
}

std::pair<u8*, u64> StreamBuffer::Map(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return {nullptr, 0};
    }
    // The offset is valid even when there is no host pointer.
    return {mapped_data.empty() ? nullptr : mapped_data.data() + offset, offset};
}

void StreamBuffer::Commit() {
    if (!mapped_data.empty() && !coherent) {
        // HostCached memory is read by the host, so the range is invalidated; other types are
        // written by the host and get flushed.
        if (type == MemoryType::HostCached) {
            Invalidate(offset, mapped_size);
        } else {
            Flush(offset, mapped_size);
        }
    }
    AdvanceAndWatch();
}

void StreamBuffer::AdvanceAndWatch() {
    offset += mapped_size;
    last_tick = scheduler.CurrentTick();
    // Commits within one tick share a watch by raising its upper bound; a new tick appends a
    // watch.
    if (current_watch_count > 0 && current_watches[current_watch_count - 1].tick == last_tick) {
        current_watches[current_watch_count - 1].upper_bound = offset;
        return;
    }
    // Grows when the last slot would be used, always keeping one spare entry.
    if (current_watch_count + 1 >= current_watches.size()) {
        ReserveWatches(current_watches, kWatchGrowth);
    }
    current_watches[current_watch_count++] = Watch{last_tick, offset};
}

std::optional<u64> StreamBuffer::Reserve(u64 size, u64 alignment, bool allow_wait) {
    if (!PrepareMap(size, alignment, allow_wait)) {
        return std::nullopt;
    }
    // Advances like Commit but with no flush or invalidate, because the host wrote nothing.
    const u64 reserved = offset;
    AdvanceAndWatch();
    return reserved;
}

} // namespace VideoCore
