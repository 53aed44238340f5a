/*
 * Provides the buffer cache's arena storage in two forms, picked by MakeDefaultArenaBackend:
 * sparse buffers whose device memory is allocated and bound block by block, or dense buffers that
 * each carry one device-local allocation. Geometry derives the arena size, block size, span and
 * memory type, from the device's buffer limit and sparse memory requirements on the sparse side,
 * or from an environment-driven Config on the dense side. On the sparse path, AllocateBlocks,
 * BindSparse (which signals a timeline semaphore value) and FreeBlocks manage block memory, while
 * the dense backend implements them as no-ops.
 */
#include "video_core/buffer_cache/arena_backend.h"

#include <bit>
#include <cstdlib>
#include <stdexcept>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace VideoCore {

// Tries 32, then 31, and takes the first arena size whose double still fits the limit: a 5 GiB
// limit fails 8 GiB but passes 4 GiB, giving 31 (2 GiB arenas).
u32 ChooseLog2ArenaSize(u64 max_buffer_size) {
    for (u32 log2 = 32; log2 > 30; --log2) {
        if (max_buffer_size >= 2 * (1ull << log2)) {
            return log2;
        }
    }
    // Returned whatever the limit is, even a limit below 1 GiB.
    return 30;
}

u64 SparseBlockSize(u64 alignment) {
    // A zero alignment counts as 1. For example, 4096 gives 16384, 65536 gives 65536, and 24576
    // stays 24576, which is not a power of two and trips the assert.
    const u64 a = alignment == 0 ? 1 : alignment;
    u64 size = std::max<u64>(a, 16384);
    size = (size + a - 1) / a * a;
    ASSERT_MSG(std::has_single_bit(size), "Sparse block size {} is not a power of 2", size);
    return size;
}

std::optional<u32> FindMemoryType(const vk::PhysicalDeviceMemoryProperties& properties,
                                  vk::MemoryPropertyFlags wanted, u32 type_bits) {
    // Bit i of type_bits allows type i, and types are scanned in index order, so the lowest match
    // wins.
    for (u32 i = 0; i < properties.memoryTypeCount; ++i) {
        if ((type_bits & (1u << i)) != 0 &&
            (properties.memoryTypes[i].propertyFlags & wanted) == wanted) {
            return i;
        }
    }
    return std::nullopt;
}

// SparseArenaBackend

SparseArenaBackend::SparseArenaBackend(const Vulkan::Instance& instance_) : instance{instance_} {}

bool SparseArenaBackend::Supported(const Vulkan::Instance& instance) {
    const auto& features = instance.GetCoreFeatures();
    // Arenas are created with both sparse binding and sparse residency flags, so the device needs
    // both features.
    return features.sparseBinding && features.sparseResidencyBuffer;
}

ArenaGeometry SparseArenaBackend::Geometry() {
    ArenaGeometry g;
    const u64 limit = instance.GetVulkan13Properties().maxBufferSize;
    g.log2_arena = ChooseLog2ArenaSize(limit);
    // Logged only when the driver limit forces arenas below 4 GiB.
    if (g.log2_arena < 32) {
        LOG_INFO("Render.Vulkan", "Buffer arenas of {} MiB (driver buffer limit {} MiB)",
                 (1ull << g.log2_arena) >> 20, limit >> 20);
    }
    // Describes an arena buffer so its memory requirements can be queried without creating one.
    const vk::BufferCreateInfo info{
        .flags =
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency,
        .size = 1ull << g.log2_arena,
        .usage = AllBufferUsage,
        .sharingMode = vk::SharingMode::eExclusive,
    };
    const vk::DeviceBufferMemoryRequirements query{.pCreateInfo = &info};
    const vk::MemoryRequirements2 req = instance.GetDevice().getBufferMemoryRequirements(query);
    const u64 block = SparseBlockSize(req.memoryRequirements.alignment);
    // The block is a power of two (SparseBlockSize asserts it), so its trailing zero count is its
    // log2: 65536 gives 16.
    g.log2_block = static_cast<u32>(std::countr_zero(block));
    g.span = 1ull << 40;
    const auto type =
        FindMemoryType(instance.GetMemoryProperties(), vk::MemoryPropertyFlagBits::eDeviceLocal,
                       req.memoryRequirements.memoryTypeBits);
    // Without a device-local type that the sparse buffer accepts, no block can be allocated, so
    // construction fails outright.
    if (!type) {
        throw std::runtime_error("no device-local memory type for sparse buffer arenas");
    }
    g.memory_type = *type;
    return g;
}

std::unique_ptr<Buffer> SparseArenaBackend::CreateArena(VAddr guest_address, u64 size) {
    return std::make_unique<Buffer>(instance, guest_address, size, MemoryType::Sparse);
}

vk::DeviceMemory SparseArenaBackend::AllocateBlocks(u64 size, u32 memory_type) {
    // Arena buffers carry shader device address usage (AllBufferUsage), so memory bound to them is
    // allocated with the device address flag.
    const vk::MemoryAllocateFlagsInfo flags{.flags = vk::MemoryAllocateFlagBits::eDeviceAddress};
    auto [result, memory] = instance.GetDevice().allocateMemory(vk::MemoryAllocateInfo{
        .pNext = &flags, .allocationSize = size, .memoryTypeIndex = memory_type});
    Vulkan::Check(result);
    return memory;
}

void SparseArenaBackend::FreeBlocks(vk::DeviceMemory memory) {
    instance.GetDevice().freeMemory(memory);
}

vk::Result SparseArenaBackend::BindSparse(std::span<const vk::SparseBufferMemoryBindInfo> binds,
                                          vk::Semaphore signal, u64 value) {
    // Sets the timeline value that the single signal semaphore reaches when the binds complete;
    // `value` lives for the whole call.
    const vk::TimelineSemaphoreSubmitInfo timeline{
        .signalSemaphoreValueCount = 1,
        .pSignalSemaphoreValues = &value,
    };
    const vk::BindSparseInfo info{
        .pNext = &timeline,
        .bufferBindCount = static_cast<u32>(binds.size()),
        .pBufferBinds = binds.data(),
        .signalSemaphoreCount = 1,
        .pSignalSemaphores = &signal,
    };
    // No fence is used, so completion is observed only through the semaphore.
    return instance.GetGraphicsQueue().bindSparse(info, vk::Fence{});
}

// DenseArenaBackend

DenseArenaBackend::DenseArenaBackend(const Vulkan::Instance& instance_, const Config& config_)
    : instance{instance_}, config{config_} {
    // Enforces that a block fits in an arena and that the span is a nonzero whole number of
    // arenas, at most 1 TiB.
    ASSERT_MSG(config.log2_block <= config.log2_arena && config.span != 0 &&
                   config.span % (1ull << config.log2_arena) == 0 && config.span <= (1ull << 40),
               "Bad dense arena configuration");
}

DenseArenaBackend::Config DenseArenaBackend::DefaultConfig(const Vulkan::Instance& instance) {
    Config c;
    // Converts a power-of-two count in MiB or GiB to log2 bytes: "512" with shift 20 gives 9 + 20
    // = 29. A missing, empty, zero, non-numeric or non-power-of-two value gives the fallback.
    auto log2_of = [](const char* name, u32 shift, u32 fallback) {
        const char* v = std::getenv(name);
        if (v == nullptr || *v == '\0') {
            return fallback;
        }
        const unsigned long long n = std::strtoull(v, nullptr, 10);
        if (n == 0 || !std::has_single_bit(n)) {
            return fallback;
        }
        return static_cast<u32>(std::countr_zero(n)) + shift;
    };
    // Arenas range from 4 MiB to 4 GiB, with 256 MiB by default.
    c.log2_arena = std::clamp<u32>(log2_of("VT_DENSE_ARENA_MB", 20, 28), 22, 32);
    const u64 limit = instance.GetVulkan13Properties().maxBufferSize;
    // Halves the arena until it fits maxBufferSize, stopping at 4 MiB: a 100 MiB limit takes 256
    // MiB down to 64 MiB (26).
    while (c.log2_arena > 22 && (1ull << c.log2_arena) > limit) {
        --c.log2_arena;
    }
    // Clamping to at least one arena keeps the span, like the arena size a power of two, a whole
    // number of arenas as the constructor requires; "16" gives 4 + 30 = 34.
    c.span = 1ull << std::clamp<u32>(log2_of("VT_DENSE_SPAN_GB", 30, 40), c.log2_arena, 40);
    c.log2_block = std::min(c.log2_block, c.log2_arena);
    return c;
}

// The memory type is left at 0 because dense arenas never allocate blocks.
ArenaGeometry DenseArenaBackend::Geometry() {
    return ArenaGeometry{
        .log2_arena = config.log2_arena,
        .log2_block = config.log2_block,
        .span = config.span,
        .memory_type = 0,
    };
}

std::unique_ptr<Buffer> DenseArenaBackend::CreateArena(VAddr guest_address, u64 size) {
    return std::make_unique<Buffer>(instance, guest_address, size, MemoryType::DeviceLocal,
                                    fmt::format("Arena {:#x}:{:#x}", guest_address, size));
}

std::shared_ptr<ArenaBackend> MakeDefaultArenaBackend(const Vulkan::Instance& instance) {
    // Dense arenas are the fallback whenever sparse buffer binding is missing.
    if (SparseArenaBackend::Supported(instance)) {
        return std::make_shared<SparseArenaBackend>(instance);
    }
    LOG_INFO("Render.Vulkan", "No sparse binding: buffer arenas are dense");
    return std::make_shared<DenseArenaBackend>(instance,
                                               DenseArenaBackend::DefaultConfig(instance));
}

} // namespace VideoCore
