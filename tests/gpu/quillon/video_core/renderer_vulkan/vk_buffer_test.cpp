// GPU buffers, the stream-buffer ring and the staging pool on lavapipe.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/vk_utils.h"
#include "vk_test_common.h"

namespace {

using namespace std::chrono_literals;
using VideoCore::MemoryType;
using VkTest::SharedInstance;
using Vulkan::Scheduler;
using Vulkan::StagingBufferPool;

// Sizes below are written in MiB.
constexpr u64 MiB = 1ull << 20;
// The pair Map returns when it gives no space: a null pointer and offset 0.
const std::pair<u8*, u64> kNoSpace{nullptr, 0};

/// Captures debug names given to buffers while it lives.
class NameCapture {
public:
    // Swaps the dispatcher's vkSetDebugUtilsObjectNameEXT entry for a capturing wrapper and saves
    // the old one. A captureless lambda converts to a plain function pointer, so it reaches this
    // object only through the static active; only one NameCapture may live at a time.
    NameCapture() : saved{VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT} {
        active = this;
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT =
            [](VkDevice device, const VkDebugUtilsObjectNameInfoEXT* info) {
                // Records the name under the raw handle, then forwards to the saved function so
                // naming still happens.
                active->names[info->objectHandle] = info->pObjectName;
                return active->saved(device, info);
            };
    }
    ~NameCapture() {
        // Restores the saved entry so later tests call the dispatcher's function directly.
        VULKAN_HPP_DEFAULT_DISPATCHER.vkSetDebugUtilsObjectNameEXT = saved;
        active = nullptr;
    }
    std::string NameOf(vk::Buffer buffer) const {
        // The key is the raw VkBuffer handle as a u64, the same value objectHandle carries. A
        // buffer never named gives an empty string.
        const auto it = names.find(reinterpret_cast<u64>(static_cast<VkBuffer>(buffer)));
        return it == names.end() ? std::string{} : it->second;
    }

private:
    static inline NameCapture* active = nullptr;
    PFN_vkSetDebugUtilsObjectNameEXT saved;
    std::map<u64, std::string> names;
};

/// Holds the GPU at the next submission until Open().
struct GpuGate {
    explicit GpuGate(vk::Device device_) : device{device_} {
        // A timeline semaphore with no initial value set starts at 0, so a wait for value 1 blocks
        // until Open.
        const vk::SemaphoreTypeCreateInfo type{.semaphoreType = vk::SemaphoreType::eTimeline};
        handle = device.createSemaphore(vk::SemaphoreCreateInfo{.pNext = &type}).value;
    }
    ~GpuGate() {
        device.destroySemaphore(handle);
    }
    // Flushes the scheduler with a wait on value 1. The GPU work of that submission cannot run,
    // and its tick cannot complete, until Open.
    void HoldNextSubmission(Scheduler& scheduler) {
        Vulkan::SubmitInfo info{};
        info.AddWait(handle, 1);
        scheduler.Flush(info);
    }
    void Open() {
        // A host-side signal to 1 releases the held submission.
        Vulkan::Check(device.signalSemaphore({.semaphore = handle, .value = 1}));
    }
    vk::Device device;
    vk::Semaphore handle{};
};

TEST(BufferTypes, Names) {
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::DeviceLocal), "DeviceLocal");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::HostUncached), "HostUncached");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::HostCached), "HostCached");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Stream), "Stream");
    EXPECT_EQ(VideoCore::BufferTypeName(MemoryType::Sparse), "Sparse");
    // 5 lies outside the named values and maps to "Invalid".
    EXPECT_EQ(VideoCore::BufferTypeName(static_cast<MemoryType>(5)), "Invalid");
}

TEST(Buffers, KindsMappingAddressAndNames) {
    auto& instance = SharedInstance();
    NameCapture names;
    // Sparse is left out; the other four kinds are created and checked alike.
    for (MemoryType type : {MemoryType::DeviceLocal, MemoryType::HostUncached,
                            MemoryType::HostCached, MemoryType::Stream}) {
        VideoCore::Buffer buffer{instance, 0x1000, 0x200, type};
        EXPECT_TRUE(buffer.Handle());
        EXPECT_EQ(buffer.SizeBytes(), 0x200u);
        EXPECT_EQ(buffer.CpuAddr(), 0x1000u);
        EXPECT_NE(buffer.BufferDeviceAddress(), 0u);
        // The default debug name joins the CPU address and size in hex.
        EXPECT_EQ(names.NameOf(buffer.Handle()), "Buffer 0x1000:0x200");
        if (type == MemoryType::DeviceLocal) {
            // Lavapipe's only memory type is host-visible, but device-local buffers are not
            // mapped for the host.
            EXPECT_TRUE(buffer.Mapped().empty());
        } else {
            ASSERT_EQ(buffer.Mapped().size(), 0x200u);
            // Writes the last byte of the mapping, then flushes and invalidates the whole buffer,
            // exercising both over the full mapped size.
            buffer.Mapped()[0x1FF] = 0xAB;
            buffer.Flush(0, 0x200);
            buffer.Invalidate(0, 0x200);
            EXPECT_TRUE(buffer.IsCoherent());
        }
    }
    // An explicit name replaces the default "Buffer addr:size" form.
    VideoCore::Buffer named{instance, 0, 64, MemoryType::HostCached, "Readback"};
    EXPECT_EQ(names.NameOf(named.Handle()), "Readback");
}

TEST(Buffers, UniqueBufferMovesOwnership) {
    auto& instance = SharedInstance();
    VideoCore::UniqueBuffer a{instance.GetDevice(), instance.GetAllocator()};
    Vulkan::AllocationInfo info{};
    // The usage includes only transfer-dst, so no device address is expected.
    a.Create(vk::BufferCreateInfo{.size = 256, .usage = vk::BufferUsageFlagBits::eTransferDst},
             MemoryType::HostUncached, info);
    const vk::Buffer handle = a.Handle();
    VideoCore::UniqueBuffer b = std::move(a);
    // The moved-from object no longer holds the handle, so only b destroys it.
    EXPECT_FALSE(a.Handle());
    EXPECT_EQ(b.Handle(), handle);
    EXPECT_EQ(b.device_address, 0u) << "no address without the usage";
    // Destroy clears the handle.
    b.Destroy();
    EXPECT_FALSE(b.Handle());
}

TEST(StreamBuffers, OffsetsOnCoherentAndNonCoherentMemory) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    NameCapture names;
    VideoCore::StreamBuffer coherent{instance, scheduler, MemoryType::Stream, 4096};
    EXPECT_EQ(names.NameOf(coherent.Handle()), "StreamBuffer(Stream):0x1000");
    // The third argument lets Map wait. Commit advances the position by the mapped size, so 0 is
    // followed by 100.
    EXPECT_EQ(coherent.Map(100, 0, true).second, 0u);
    coherent.Commit();
    EXPECT_EQ(coherent.Map(100, 0, true).second, 100u);
    coherent.Commit();
    // Alignment raises the position.
    EXPECT_EQ(coherent.Map(8, 64, true).second, 256u);
    coherent.Commit();

    VideoCore::StreamBuffer loose{instance, scheduler, MemoryType::HostUncached, 4096};
    // Marks the memory non-coherent with a 64-byte atom, so committed ends round up to a multiple
    // of 64.
    loose.SetCoherencyForTesting(false, 64);
    const auto [first_ptr, first] = loose.Map(100, 0, true);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(first_ptr, loose.MappedData());
    loose.Commit();
    // The first commit ends at 100, which rounds to 128.
    EXPECT_EQ(loose.Map(100, 0, true).second, 128u);
    loose.Commit();
    // The second commit ends at 228, which rounds to 256; alignment lcm(24, 64) = 192 then raises
    // 256 to 384.
    EXPECT_EQ(loose.Map(8, 24, true).second, 384u) << "alignment lcm(24, 64) = 192";
    loose.Commit();
    scheduler.Finish();
}

TEST(StreamBuffers, TooLargeAndExactEnd) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    VideoCore::StreamBuffer ring{instance, scheduler, MemoryType::HostUncached, 4096};
    // 4097 exceeds the 4096-byte ring, so it fails even when waiting is allowed.
    EXPECT_EQ(ring.Map(4097, 0, true), kNoSpace);
    EXPECT_FALSE(ring.Reserve(4097, 0, true).has_value());
    // Reserve works like Map but returns only the offset, or nothing when there is no space.
    ASSERT_EQ(ring.Reserve(1024, 0, false), std::optional<u64>{0});
    // Ends exactly at the size: no wrap, no wait even though nothing was submitted.
    EXPECT_EQ(ring.Reserve(3072, 0, false), std::optional<u64>{1024});
    EXPECT_EQ(ring.Offset(), 4096u);
    // The next one wraps and must wait for the unsubmitted tick.
    EXPECT_FALSE(ring.Reserve(16, 0, false).has_value());
    scheduler.Finish();
    // After Finish the GPU is past the ring's tick, so the wrapped reservation starts at 0.
    EXPECT_EQ(ring.Reserve(16, 0, false), std::optional<u64>{0});
    scheduler.Finish();
}

// After a wrap: no space without waiting while the GPU is behind; with waiting, the call blocks
// until the GPU passes the previous lap's tick.
TEST(StreamBuffers, WrapWaitsForThePreviousLap) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    GpuGate gate{instance.GetDevice()};
    VideoCore::StreamBuffer ring{instance, scheduler, MemoryType::HostUncached, 4096};
    // This 3000 bytes is committed without waiting; tick records the tick the GPU must pass before
    // these bytes can be reused.
    ASSERT_NE(ring.Map(3000, 0, false).first, nullptr);
    ring.Commit();
    const u64 tick = ring.LastTick();
    // The held submission keeps the GPU from reaching tick until the gate opens.
    gate.HoldNextSubmission(scheduler);
    // 3000 more bytes do not fit after 3000 and would wrap onto memory the GPU is still behind on,
    // so without waiting there is no space.
    EXPECT_EQ(ring.Map(3000, 0, false), kNoSpace);
    std::thread opener{[&] {
        std::this_thread::sleep_for(60ms);
        gate.Open();
    }};
    const auto start = std::chrono::steady_clock::now();
    // This call blocks until the opener thread signals about 60 ms later.
    const auto [pointer, offset] = ring.Map(3000, 0, true);
    const auto waited = std::chrono::steady_clock::now() - start;
    opener.join();
    EXPECT_NE(pointer, nullptr);
    EXPECT_EQ(offset, 0u);
    // Checks at 40 ms, below the 60 ms sleep, to leave slack for timing.
    EXPECT_GE(waited, 40ms);
    EXPECT_GE(scheduler.GpuTick(), tick);
    ring.Commit();
    scheduler.Finish();
}

TEST(StreamBuffers, WaitingForTheCurrentTickSubmitsFirst) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    VideoCore::StreamBuffer ring{instance, scheduler, MemoryType::Stream, 4096};
    // 4000 of 4096 bytes leaves no room for 200, so the next Map must wrap onto memory used by the
    // still-unsubmitted current tick.
    ASSERT_NE(ring.Map(4000, 0, true).first, nullptr);
    ring.Commit();
    const u64 before = scheduler.CurrentTick();
    ASSERT_NE(ring.Map(200, 0, true).first, nullptr);
    // Waiting on an unsubmitted tick would never end, so Map submits it first; the current tick
    // advances by exactly one.
    EXPECT_EQ(scheduler.CurrentTick(), before + 1) << "the watched tick was submitted";
    EXPECT_GE(scheduler.GpuTick(), before);
    ring.Commit();
    scheduler.Finish();
}

TEST(StreamBuffers, CopyReturnsTheOffset) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    VideoCore::StreamBuffer ring{instance, scheduler, MemoryType::Stream, 4096};
    const u32 words[3] = {1, 2, 3};
    const float floats[2] = {0.5f, 2.0f};
    // The third argument is the alignment. The 12 bytes of words land at 0, so alignment 16 puts
    // floats at 16.
    EXPECT_EQ(ring.Copy(words, sizeof(words), 4), 0u);
    EXPECT_EQ(ring.Copy(floats, sizeof(floats), 16), 16u);
    // memcmp confirms both copies reached the mapped memory at the returned offsets.
    EXPECT_EQ(std::memcmp(ring.MappedData(), words, sizeof(words)), 0);
    EXPECT_EQ(std::memcmp(ring.MappedData() + 16, floats, sizeof(floats)), 0);
    scheduler.Finish();
}

// Staging pool.

TEST(StagingPool, LargeSizeRounding) {
    // Each pair is a request size and the buffer size it becomes. Nothing is smaller than 64 KiB;
    // 65536, 20 MiB and 128 MiB stay as they are; 17 MiB and 16 MiB + 1 become 20 MiB; 100 MiB
    // becomes 112 MiB.
    const std::pair<u64, u64> cases[] = {{0, 64 * 1024},           {1, 64 * 1024},
                                         {4096, 64 * 1024},        {65536, 65536},
                                         {65537, 131072},          {20 * MiB, 20 * MiB},
                                         {17 * MiB, 20 * MiB},     {100 * MiB, 112 * MiB},
                                         {16 * MiB + 1, 20 * MiB}, {128 * MiB, 128 * MiB}};
    for (const auto& [size, rounded] : cases) {
        EXPECT_EQ(StagingBufferPool::RoundedLargeSize(size), rounded) << size;
    }
}

TEST(StagingPool, SizeRoutingAndReuse) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    // A new pool starts with eight HostUncached ring blocks and none for HostCached.
    EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), 8u);
    EXPECT_EQ(pool.RingBlocks(MemoryType::HostCached), 0u);

    // A 16 MiB request is served from a 16 MiB ring block, and mapped points at that block's data
    // plus the offset.
    const auto ring = pool.Request(16 * MiB, MemoryType::HostUncached);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostUncached), 0u) << "16 MiB is a ring request";
    EXPECT_EQ(ring.buffer->SizeBytes(), 16 * MiB);
    EXPECT_EQ(ring.mapped, ring.buffer->MappedData() + ring.offset);

    // One byte over 16 MiB leaves the ring for a dedicated buffer, rounded to 20 MiB.
    const auto big = pool.Request(16 * MiB + 1, MemoryType::HostUncached);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostUncached), 1u);
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(big.size, 16 * MiB + 1);
    EXPECT_EQ(big.buffer->SizeBytes(), 20 * MiB);

    // The fourth argument holds the allocation until FreeDeferred. Even 4096 bytes then get their
    // own buffer, rounded up to 64 KiB.
    const auto held = pool.Request(4096, MemoryType::HostCached, 0, true);
    EXPECT_EQ(held.size, 4096u);
    EXPECT_EQ(held.offset, 0u);
    EXPECT_EQ(held.buffer->SizeBytes(), 64 * 1024u);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), 1u);

    // 20 MiB: reused by 17 MiB once the GPU is past it; 15 MiB goes to the ring.
    const auto twenty = pool.Request(20 * MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(twenty.buffer->SizeBytes(), 20 * MiB);
    EXPECT_EQ(twenty.mapped, nullptr);
    // 17 MiB also rounds to 20 MiB, but the 20 MiB buffer is still used by the unsubmitted tick,
    // so another buffer is created.
    const auto busy = pool.Request(17 * MiB, MemoryType::DeviceLocal);
    EXPECT_NE(busy.buffer, twenty.buffer) << "still in use by the unsubmitted tick";
    scheduler.Finish();
    // After Finish, either 20 MiB buffer can serve it, so the test accepts both.
    const auto seventeen = pool.Request(17 * MiB, MemoryType::DeviceLocal);
    EXPECT_TRUE(seventeen.buffer == twenty.buffer || seventeen.buffer == busy.buffer);
    const std::size_t dedicated = pool.LargeBuffers(MemoryType::DeviceLocal);
    // 15 MiB fits a ring block, so it creates the first DeviceLocal ring block and no dedicated
    // buffer.
    const auto fifteen = pool.Request(15 * MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::DeviceLocal), dedicated);
    EXPECT_EQ(pool.RingBlocks(MemoryType::DeviceLocal), 1u);
    EXPECT_EQ(fifteen.mapped, nullptr);

    // 100 MiB rounds to 112 MiB, as in LargeSizeRounding.
    const auto hundred = pool.Request(100 * MiB, MemoryType::DeviceLocal);
    EXPECT_EQ(hundred.buffer->SizeBytes(), 112 * MiB);

    // Alignment 16 is honoured in the ring.
    const auto aligned = pool.Request(24, MemoryType::HostCached, 16);
    EXPECT_EQ(aligned.offset % 16, 0u);
    // Releases the held buffer so the pool can reuse it once the GPU is past it.
    pool.FreeDeferred(held);
    scheduler.Finish();
}

TEST(StagingPool, FullRingGrowsInsteadOfWaiting) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    // Each request fills one of the eight 16 MiB blocks in the current tick.
    for (int i = 0; i < 8; ++i) {
        pool.Request(16 * MiB, MemoryType::HostUncached);
    }
    EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), 8u);
    // All blocks are busy, so the pool adds a ninth block and starts at its offset 0 instead of
    // waiting.
    const auto small = pool.Request(4096, MemoryType::HostUncached);
    EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), 9u);
    EXPECT_EQ(small.offset, 0u);
    scheduler.Finish();
}

TEST(StagingPool, TrimKeepsConfiguredBlocks) {
    auto& instance = SharedInstance();
    struct Case {
        const char* keep_mb;
        u64 keep_blocks;
    };
    // VT_STAGING_KEEP_MB is read when the pool is built and unset right after. Keep still reports
    // it: "0" gives 0 blocks, "100" gives 6 (100 / 16 rounded down), and an unset variable gives
    // 32.
    for (const Case& c : {Case{"0", 0}, Case{"100", 6}, Case{nullptr, 32}}) {
        if (c.keep_mb) {
            setenv("VT_STAGING_KEEP_MB", c.keep_mb, 1);
        } else {
            unsetenv("VT_STAGING_KEEP_MB");
        }
        Scheduler scheduler{instance};
        StagingBufferPool pool{instance, scheduler};
        unsetenv("VT_STAGING_KEEP_MB");
        EXPECT_EQ(pool.Keep(), c.keep_blocks);
        for (int i = 0; i < 3; ++i) {
            // These requests create the single HostCached ring block.
            pool.Request(1024, MemoryType::HostCached);
        }
        scheduler.Finish();
        // One tick short of IdleFrames, nothing is trimmed yet.
        for (u64 frame = 0; frame < StagingBufferPool::IdleFrames - 1; ++frame) {
            pool.TickFrame();
        }
        EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), 8u) << "not idle long enough";
        pool.TickFrame();
        // On the IdleFrames-th idle tick, each memory type keeps at most Keep blocks.
        EXPECT_EQ(pool.RingBlocks(MemoryType::HostUncached), std::min<u64>(8, c.keep_blocks));
        EXPECT_EQ(pool.RingBlocks(MemoryType::HostCached), std::min<u64>(1, c.keep_blocks));
    }
}

TEST(StagingPool, HeldBuffersSurviveTrimUntilReleased) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    const auto held = pool.Request(1 * MiB, MemoryType::HostCached, 0, true);
    scheduler.Finish();
    // Twice the idle period still does not free a held buffer.
    for (u64 frame = 0; frame < 2 * StagingBufferPool::IdleFrames; ++frame) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), 1u);
    // A second held request gets a new buffer, since the first is still held.
    const auto other = pool.Request(1 * MiB, MemoryType::HostCached, 0, true);
    EXPECT_NE(other.buffer, held.buffer) << "a held buffer is not handed out again";
    pool.FreeDeferred(other);
    pool.FreeDeferred(held);
    scheduler.Finish();
    // Once both are released and the GPU is past them, one idle period drops both dedicated
    // buffers.
    for (u64 frame = 0; frame < StagingBufferPool::IdleFrames; ++frame) {
        pool.TickFrame();
    }
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), 0u);
}

// FreeDeferred arrives from deferred operations on other threads while the recording thread
// requests memory.
TEST(StagingPool, ReleasesFromAnotherThread) {
    auto& instance = SharedInstance();
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    std::vector<Vulkan::StagingBufferRef> held;
    std::set<VideoCore::Buffer*> released;
    for (int i = 0; i < 64; ++i) {
        // 64 held 64 KiB requests, each in a separate buffer, as the set size then confirms.
        held.push_back(pool.Request(64 * 1024, MemoryType::HostCached, 0, true));
        released.insert(held.back().buffer);
    }
    ASSERT_EQ(released.size(), 64u);
    // Releases all 64 on another thread while the loop below keeps requesting.
    std::thread releaser{[&] {
        for (const auto& ref : held) {
            pool.FreeDeferred(ref);
        }
    }};
    // 250 deferred requests of 256 KiB, each its own buffer while held (a 64 KiB one is too
    // small for them), mixed with ring requests and frame ticks.
    std::set<VideoCore::Buffer*> deferred;
    for (int i = 0; i < 500; ++i) {
        pool.Request(4096, MemoryType::HostUncached);
        const auto ref = pool.Request(256 * 1024, MemoryType::HostCached, 0, i % 2 == 0);
        if (i % 2 == 0) {
            // Each even iteration holds a 256 KiB buffer, which must be new: not handed out before
            // and not one of the 64 released buffers.
            EXPECT_TRUE(deferred.insert(ref.buffer).second) << "a held buffer handed out twice";
            EXPECT_EQ(released.count(ref.buffer), 0u);
        }
        if (i % 100 == 0) {
            pool.TickFrame();
        }
    }
    releaser.join();
    scheduler.Finish();
    EXPECT_EQ(deferred.size(), 250u);
    // Dedicated buffers only grew: the 64 released ones plus the 250 held ones.
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), 64u + 250u);
    // Every release took effect: once the GPU is past them, the 64 buffers serve new
    // requests of their size and no buffer is added.
    std::set<VideoCore::Buffer*> reused;
    for (int i = 0; i < 64; ++i) {
        // Each of the 64 buffers serves one new request of its size, so the set of buffers reused
        // equals the set released.
        reused.insert(pool.Request(64 * 1024, MemoryType::HostCached, 0, true).buffer);
    }
    EXPECT_EQ(reused, released);
    EXPECT_EQ(pool.LargeBuffers(MemoryType::HostCached), 64u + 250u);
}

void FreeTwice() {
    // Runs in the death-test child, so it builds its own Instance and does not use the shared one.
    Vulkan::Instance instance{-1, true};
    Scheduler scheduler{instance};
    StagingBufferPool pool{instance, scheduler};
    const auto ref = pool.Request(4096, MemoryType::HostCached, 0, true);
    pool.FreeDeferred(ref);
    std::fprintf(stderr, "first release done\n");
    // The second release must stop the process with code 23. The _Exit(0) below would exit with
    // code 0 and fail the expectation if it did not.
    pool.FreeDeferred(ref);
    std::_Exit(0);
}

TEST(StagingPoolDeathTest, SecondReleaseStops) {
    // The threadsafe style re-executes the test binary for the child instead of using a plain
    // fork; gtest advises this when the process may run threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern requires the marker before the message, proving the first release succeeded and
    // the second one stopped the process.
    EXPECT_EXIT(FreeTwice(), testing::ExitedWithCode(23),
                "first release done(.|\n)*FreeDeferred on an allocation that is not held");
}

} // namespace
