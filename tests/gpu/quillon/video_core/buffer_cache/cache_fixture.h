#pragma once

// A buffer cache on lavapipe over memfd guest memory, with the fakes it needs until the real
// parts exist:
//   - FakeTextureCache stands in for VideoCore::TextureCache behind TextureCacheHooks;
//   - CacheHooks stands in for Vulkan::Rasterizer behind RasterizerHooks (and the memory
//     manager's observer): write faults invalidate and open the write window, other faults read
//     back, as the rasterizer's fault paths do;
//   - FakeSparseBackend stands in for a sparse-binding device (lavapipe has none): its arenas
//     are ordinary buffers, and it records the memory it is asked for and the binds, signalling
//     the bind semaphore from the host.
// The command processor is the real one: with it, recording runs on its GPU command thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "../renderer_vulkan/vk_test_common.h"
#include "core/memory/memory.h"
#include "guest_memory.h"
#include "tracking_common.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/arena_backend.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_hooks.h"
#include "video_core/buffer_cache/page_manager.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_utils.h"

namespace CacheTest {

using VideoCore::Buffer;
using VideoCore::BufferCache;
using VideoCore::MemoryType;

/// Dense arenas of 16 MiB with 64 KiB blocks over [0, 2^37) (the guest lies at 64 GiB).
inline VideoCore::DenseArenaBackend::Config SmallDense() {
    return {.log2_arena = 24, .log2_block = 16, .span = 1ull << 37};
}

class FakeTextureCache final : public VideoCore::TextureCacheHooks {
public:
    struct Image {
        ImageLayout layout;
        std::vector<ImageLayout::Level> levels;
        bool strict_ok = true;
    };

    u64 Generation() const override {
        return generation;
    }
    std::optional<MetaType> FindMetaData(VAddr address) const override {
        const auto it = meta.find(address);
        return it == meta.end() ? std::nullopt : std::optional{it->second};
    }
    u32 FindImageFromRange(VAddr address, u64, bool strict) override {
        ++lookups;
        for (u32 i = 0; i < images.size(); ++i) {
            if (images[i].layout.guest_address == address && (!strict || images[i].strict_ok)) {
                return i;
            }
        }
        return NullImage;
    }
    void TouchImage(u32 image) override {
        touched.push_back(image);
    }
    ImageLayout GetImageLayout(u32 image) const override {
        ImageLayout layout = images[image].layout;
        layout.levels = images[image].levels;
        return layout;
    }
    void TileImage(u32 image, std::span<const vk::BufferImageCopy> regions, const Buffer& buffer,
                   u64 offset) override {
        tiled.push_back({image, std::vector<vk::BufferImageCopy>(regions.begin(), regions.end()),
                         &buffer, offset});
    }

    struct Tiled {
        u32 image;
        std::vector<vk::BufferImageCopy> regions;
        const Buffer* buffer;
        u64 offset;
    };
    u64 generation = 1;
    std::map<VAddr, MetaType> meta;
    std::vector<Image> images;
    u32 lookups = 0;
    std::vector<u32> touched;
    std::vector<Tiled> tiled;
};

class CacheHooks final : public VideoCore::RasterizerHooks, public Core::GpuMemoryObserver {
public:
    // RasterizerHooks
    bool OnStageA() const override {
        return liverpool != nullptr && liverpool->IsGpuThread();
    }
    bool IsGpuSideThread() const override {
        return OnStageA();
    }
    bool WalkerPatchActive() const override {
        return false;
    }
    bool IsSrtWalkerCode(u64) const override {
        return false;
    }
    bool IsMapped(VAddr, u64) override {
        return true;
    }
    bool OnWriteFault(VAddr address, bool gpu) override {
        write_faults.fetch_add(1);
        cache->InvalidateMemory(address, 8, gpu);
        cache->ExtendWriteFault(address);
        return true;
    }
    bool ReadMemory(VAddr address, u64 size, bool gpu) override {
        read_faults.fetch_add(1);
        cache->ReadMemory(address, size, false, gpu);
        return true;
    }
    // GpuMemoryObserver
    void RegisterMemory(VAddr, u64) override {}
    void MapMemory(VAddr, u64) override {}
    void UnmapMemory(VAddr, u64) override {}
    bool InvalidateMemory(VAddr, u64, int) override {
        return true;
    }

    AmdGpu::Liverpool* liverpool = nullptr;
    BufferCache* cache = nullptr;
    std::atomic<u32> write_faults{0};
    std::atomic<u32> read_faults{0};
};

/// A sparse device as far as the cache can tell.
class FakeSparseBackend final : public VideoCore::ArenaBackend {
public:
    explicit FakeSparseBackend(const Vulkan::Instance& instance_) : instance{instance_} {}

    bool IsSparse() const override {
        return true;
    }
    VideoCore::ArenaGeometry Geometry() override {
        return {.log2_arena = 24, .log2_block = 16, .span = 1ull << 37, .memory_type = 0};
    }
    std::unique_ptr<Buffer> CreateArena(VAddr guest_address, u64 size) override {
        return std::make_unique<Buffer>(instance, guest_address, size, MemoryType::DeviceLocal);
    }
    vk::DeviceMemory AllocateBlocks(u64 size, u32) override {
        allocations.push_back(size);
        // A handle that is never given to the driver.
        return vk::DeviceMemory{reinterpret_cast<VkDeviceMemory>(0x1000 * allocations.size())};
    }
    void FreeBlocks(vk::DeviceMemory) override {
        ++freed;
    }
    vk::Result BindSparse(std::span<const vk::SparseBufferMemoryBindInfo> records,
                          vk::Semaphore signal, u64 value) override {
        Submission s{value, {}};
        for (const auto& record : records) {
            s.records.push_back(
                {record.buffer, std::vector<vk::SparseMemoryBind>(
                                    record.pBinds, record.pBinds + record.bindCount)});
        }
        submissions.push_back(std::move(s));
        // The queue would signal once the binds are done.
        Vulkan::Check(instance.GetDevice().signalSemaphore(
            vk::SemaphoreSignalInfo{.semaphore = signal, .value = value}));
        return result;
    }

    struct Record {
        vk::Buffer buffer;
        std::vector<vk::SparseMemoryBind> binds;
    };
    struct Submission {
        u64 value;
        std::vector<Record> records;
    };
    const Vulkan::Instance& instance;
    std::vector<u64> allocations;
    std::vector<Submission> submissions;
    u32 freed = 0;
    vk::Result result = vk::Result::eSuccess;
};

/// Distinct guest ranges for the tests of one program (64 MiB aligned, over distinct backing).
inline VAddr NewGuestRange(u64 size) {
    static u64 next = 0;
    const u64 offset = next;
    next += (size + (64ull << 20) - 1) & ~((64ull << 20) - 1);
    const VAddr address = kRuntimeGuestBase + 0x400000000ull + offset;
    TrackTest::MapGuest(address, size, offset);
    return address;
}

struct CacheSetup {
    std::shared_ptr<VideoCore::ArenaBackend> backend;
    bool with_liverpool = false;
    bool second_queue_is_main = false;
    int readbacks_mode = 2;
    VideoCore::UploadHooks* uploads = nullptr;
};

struct Cache {
    using Setup = CacheSetup;

    Cache() : Cache(CacheSetup{}) {}
    explicit Cache(CacheSetup setup) {
        VideoCore::SetReadbacksModeForTesting(setup.readbacks_mode);
        if (setup.with_liverpool) {
            liverpool = std::make_unique<AmdGpu::Liverpool>();
            hooks.liverpool = liverpool.get();
        }
        pm = std::make_unique<VideoCore::PageManager>(&hooks);
        VideoCore::BufferCacheOptions options;
        options.backend =
            setup.backend ? setup.backend
                          : std::make_shared<VideoCore::DenseArenaBackend>(instance, SmallDense());
        options.second_queue_is_main = setup.second_queue_is_main;
        options.stream_buffer_size = 16ull << 20;
        options.uploads = setup.uploads;
        cache = std::make_unique<BufferCache>(instance, scheduler, runtime, liverpool.get(),
                                              textures, *pm, options);
        hooks.cache = cache.get();
        Core::MemoryManager::Instance().SetRasterizer(&hooks);
        scheduler.SetSubmitHook([this](Vulkan::SubmitInfo& info) {
            runtime.FlushBarriers();
            cache->SubmitPendingArenaBinds(info);
            submit_waits.push_back(info.num_wait_semas);
        });
    }
    ~Cache() {
        Gpu([this] { scheduler.Finish(); });
        Core::MemoryManager::Instance().SetRasterizer(nullptr);
        cache.reset();
        pm.reset();
        liverpool.reset();
        VideoCore::SetReadbacksModeForTesting(-1);
    }

    /// Runs f where recording belongs: the GPU command thread when there is one.
    void Gpu(const std::function<void()>& f) {
        if (liverpool) {
            liverpool->SendCommand<true>([&f] { f(); });
        } else {
            f();
        }
    }

    /// The bytes of a buffer range as the GPU has them, after all recorded work.
    std::vector<u8> Download(const Buffer& buffer, u64 offset, u64 size) {
        std::vector<u8> out(size);
        Gpu([&] {
            Buffer host{instance, 0, size, MemoryType::HostCached};
            const vk::BufferCopy copy{.srcOffset = offset, .dstOffset = 0, .size = size};
            runtime.CopyBuffer(buffer, host, std::span{&copy, 1});
            runtime.FlushBarriers();
            scheduler.Record([](vk::CommandBuffer cmdbuf) {
                const vk::MemoryBarrier2 barrier{
                    .srcStageMask = vk::PipelineStageFlagBits2::eAllTransfer,
                    .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
                    .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                    .dstAccessMask = vk::AccessFlagBits2::eHostRead,
                };
                cmdbuf.pipelineBarrier2(
                    vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
            });
            scheduler.Finish();
            host.Invalidate(0, size);
            std::memcpy(out.data(), host.MappedData(), size);
        });
        return out;
    }

    /// The guest range as the GPU sees it through a fresh read-only request.
    std::vector<u8> ArenaBytes(VAddr address, u64 size) {
        std::pair<const Buffer*, u64> slot{};
        Gpu([&] {
            slot = cache->ObtainBuffer(address, static_cast<u32>(size), false, false, 0, 0);
        });
        EXPECT_NE(slot.first, nullptr);
        return Download(*slot.first, slot.second, size);
    }

    /// A GPU fill of a guest range obtained for writing, submitted.
    void GpuFill(VAddr address, u32 size, u32 value) {
        Gpu([&] {
            const auto [buffer, offset] = cache->ObtainBuffer(address, size, true, false, 0, 0);
            runtime.FillBuffer(*buffer, offset, size, value);
            scheduler.Flush();
        });
    }

    Vulkan::Instance& instance = VkTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance, false};
    Vulkan::Runtime runtime{instance, scheduler};
    FakeTextureCache textures;
    CacheHooks hooks;
    std::unique_ptr<AmdGpu::Liverpool> liverpool;
    std::unique_ptr<VideoCore::PageManager> pm;
    std::unique_ptr<BufferCache> cache;
    std::vector<u32> submit_waits;
};

inline std::vector<u8> GuestBytes(VAddr address, u64 size) {
    std::vector<u8> out(size);
    EXPECT_EQ(runtime_memory_read_backing(address, out.data(), size), 1);
    return out;
}

inline void FillGuest(VAddr address, u64 size, u32 seed) {
    std::vector<u8> bytes(size);
    u32 x = seed * 2654435761u + 1;
    for (u64 i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        bytes[i] = static_cast<u8>(x >> 24);
    }
    ASSERT_EQ(runtime_memory_write_backing(address, bytes.data(), size), 1);
}

} // namespace CacheTest
