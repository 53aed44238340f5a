// The transfer runtime's buffer operations and barriers on lavapipe, with synchronization
// validation: a missing barrier stops the program.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "vk_test_common.h"

namespace {

using VideoCore::Buffer;
using VideoCore::MemoryType;
using VkTest::ScopedMask;
using VkTest::SharedInstance;
using Vulkan::Runtime;
using Vulkan::Scheduler;

// Shorthands used when a test registers an access by hand through AccessBuffer as if it were a
// transfer read or write.
constexpr auto kCopy = vk::PipelineStageFlagBits2::eCopy;
constexpr auto kRead = vk::AccessFlagBits2::eTransferRead;
constexpr auto kWrite = vk::AccessFlagBits2::eTransferWrite;

// Owns one scheduler and a runtime bound to it. The scheduler is declared first, so it is built
// before the runtime that takes it and destroyed after it. threaded chooses whether the scheduler
// records through its recorder thread.
struct Fixture {
    explicit Fixture(bool threaded = true)
        : scheduler{SharedInstance(), threaded}, runtime{SharedInstance(), scheduler} {}
    // Host-uncached memory, so the tests can read results through MappedData after FinishForHost.
    std::unique_ptr<Buffer> MakeBuffer(u64 size) {
        return std::make_unique<Buffer>(SharedInstance(), 0, size, MemoryType::HostUncached);
    }
    /// Makes transfer writes visible to host reads and waits for the GPU.
    void FinishForHost() {
        // Pending runtime barriers are flushed first, so the host barrier recorded next comes
        // after every transfer they order. Without this, the host barrier could precede a barrier
        // still held in the runtime.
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
        // Submits and waits for the GPU, after which the mapped bytes hold the transfers' results.
        scheduler.Finish();
    }
    Scheduler scheduler;
    Runtime runtime;
};

// Every pair of accesses to one range: a barrier exactly when one of them writes and they
// overlap. The first access is remembered through AccessBuffer, the second is a transfer.
TEST(RuntimeBarriers, HazardMatrix) {
    Fixture f;
    auto a = f.MakeBuffer(4096);
    auto b = f.MakeBuffer(4096);
    // The first access always covers [0,256) of a, as a read or a write. The second touches 4
    // bytes at second_offset. barrier is how many barriers the second access is expected to add.
    struct Case {
        bool first_writes;
        bool second_writes;
        u64 second_offset;
        bool barrier;
    };
    // Offset 256 gives [256,260), which touches [0,256) without overlapping it, so there is no
    // barrier even for write after write. 252 gives [252,256), sharing four bytes. 255 gives
    // [255,259), sharing one byte. Two reads never need a barrier.
    const Case cases[] = {
        {false, false, 0, false}, {false, true, 0, true},    {true, false, 0, true},
        {true, true, 0, true},    {false, true, 256, false}, {true, false, 256, false},
        {true, true, 256, false}, {true, true, 252, true},   {false, true, 252, true},
        {true, false, 255, true},
    };
    for (const Case& c : cases) {
        // Clears whatever the previous case left pending, so each case starts empty and counts
        // only its own barrier.
        f.runtime.FlushBarriers();
        f.runtime.AccessBuffer(*a, 0, 256, kCopy, c.first_writes ? kWrite : kRead);
        // Taken after AccessBuffer, so only a barrier raised by the second access is measured.
        const u64 before = f.runtime.BarriersRecorded();
        if (c.second_writes) {
            // A fill writes a. A copy reads a at the offset and writes b, which has nothing
            // pending after the flush, so any barrier comes from a.
            f.runtime.FillBuffer(*a, c.second_offset, 4, 1);
        } else {
            const vk::BufferCopy copy{.srcOffset = c.second_offset, .dstOffset = 0, .size = 4};
            f.runtime.CopyBuffer(*a, *b, std::span{&copy, 1});
        }
        EXPECT_EQ(f.runtime.BarriersRecorded() - before, c.barrier ? 1u : 0u)
            << (c.first_writes ? "write" : "read") << " then "
            << (c.second_writes ? "write" : "read") << " at " << c.second_offset;
    }
    f.FinishForHost();
}

TEST(RuntimeBarriers, CopiesFillsAndReads) {
    Fixture f;
    auto a = f.MakeBuffer(8192);
    auto b = f.MakeBuffer(8192);
    // Two copies writing disjoint ranges of B: no barrier between them.
    const vk::BufferCopy first{.srcOffset = 0, .dstOffset = 0, .size = 512};
    const vk::BufferCopy second{.srcOffset = 0, .dstOffset = 1024, .size = 512};
    f.runtime.CopyBuffer(*a, *b, std::span{&first, 1});
    // Taken after the first copy, so only the second copy's barriers are counted.
    const u64 start = f.runtime.BarriersRecorded();
    f.runtime.CopyBuffer(*a, *b, std::span{&second, 1});
    EXPECT_EQ(f.runtime.BarriersRecorded(), start);
    // A third reading the first's destination flushes once.
    const vk::BufferCopy back{.srcOffset = 256, .dstOffset = 4096, .size = 64};
    f.runtime.CopyBuffer(*b, *a, std::span{&back, 1});
    EXPECT_EQ(f.runtime.BarriersRecorded(), start + 1);

    // A fill over a range that was only read since the flush still flushes.
    f.runtime.FlushBarriers();
    // A vertex-shader read of [0,64) of A, registered by hand with no transfer involved.
    f.runtime.AccessBuffer(*a, 0, 64, vk::PipelineStageFlagBits2::eVertexShader,
                           vk::AccessFlagBits2::eShaderRead);
    // Only reads pending: the barrier has a source stage but no source access.
    EXPECT_EQ(f.runtime.PendingMemoryBarrier().srcStageMask,
              vk::PipelineStageFlagBits2::eVertexShader);
    EXPECT_FALSE(f.runtime.PendingMemoryBarrier().srcAccessMask);
    // The last argument decides whether pending reads count. The range has a read and no write, so
    // it shows up only when reads are included.
    EXPECT_FALSE(f.runtime.IsBufferAccessed(*a, 0, 16, false));
    EXPECT_TRUE(f.runtime.IsBufferAccessed(*a, 0, 16, true));
    const u64 before_fill = f.runtime.BarriersRecorded();
    // Write after read: the fill over [0,64) must wait for the vertex-shader read, so one barrier.
    f.runtime.FillBuffer(*a, 0, 64, 7);
    EXPECT_EQ(f.runtime.BarriersRecorded(), before_fill + 1);
    // After the fill's flush the range holds a pending write, which counts even when reads are
    // left out.
    EXPECT_TRUE(f.runtime.IsBufferAccessed(*a, 60, 4, false));
    f.runtime.InlineData(*a, 100, 0xDEADBEEF);
    EXPECT_EQ(f.runtime.BarriersRecorded(), before_fill + 1) << "disjoint from the fill";
    // Four bytes at 60 overlap the last word of the fill's [0,64), so write after write costs a
    // second barrier.
    f.runtime.InlineData(*a, 60, 0x12345678);
    EXPECT_EQ(f.runtime.BarriersRecorded(), before_fill + 2);
    f.FinishForHost();
    // Expected words: 60 holds the inline value written after the fill, 100 the first inline
    // value, and 0 the fill value 7, which the fill repeats in every 4-byte word.
    u32 word = 0;
    std::memcpy(&word, a->MappedData() + 60, 4);
    EXPECT_EQ(word, 0x12345678u);
    std::memcpy(&word, a->MappedData() + 100, 4);
    EXPECT_EQ(word, 0xDEADBEEFu);
    std::memcpy(&word, a->MappedData() + 0, 4);
    EXPECT_EQ(word, 7u);
}

TEST(RuntimeBarriers, NothingPendingRecordsNothing) {
    Fixture f;
    // A 16x16 single-layer state, value-initialized otherwise, is enough to put the scheduler into
    // rendering.
    Vulkan::RenderState state{};
    state.width = 16;
    state.height = 16;
    state.num_layers = 1;
    f.scheduler.BeginRendering(state);
    const u64 before = f.runtime.BarriersRecorded();
    // Nothing is pending, so no barrier is recorded and the open pass is not ended for one.
    f.runtime.FlushBarriers();
    EXPECT_EQ(f.runtime.BarriersRecorded(), before);
    EXPECT_TRUE(f.scheduler.IsRendering()) << "an empty flush leaves the pass open";
    int hook_calls = 0;
    // The hook receives the user pointer. It runs on a flush even with nothing pending, as the
    // count of one shows.
    f.runtime.SetPreAccessHook([](void* count) { ++*static_cast<int*>(count); }, &hook_calls);
    f.runtime.FlushBarriers();
    EXPECT_EQ(hook_calls, 1);
    // Cleared so the runtime keeps no pointer to the local counter.
    f.runtime.SetPreAccessHook(nullptr, nullptr);
    // Ends the pass opened above before Finish waits for the work.
    f.scheduler.EndRendering();
    f.scheduler.Finish();
}

TEST(RuntimeBarriers, FullBarrierAndEpochs) {
    Fixture f;
    auto a = f.MakeBuffer(4096);
    // A pending write before the full barrier. The epoch is read after this access.
    f.runtime.AccessBuffer(*a, 0, 16, kCopy, kWrite);
    const u32 epoch = f.runtime.BarrierEpoch();
    // Flushes everything and starts a new epoch, so the write is no longer tracked, even with
    // reads counted.
    f.runtime.FullBarrier();
    EXPECT_EQ(f.runtime.BarrierEpoch(), epoch + 1);
    EXPECT_FALSE(f.runtime.IsBufferAccessed(*a, 0, 16, true));
    // The same range again after the flush reaches the tracker again (the table of recent
    // ranges is per epoch).
    f.runtime.AccessBuffer(*a, 0, 16, kCopy, kWrite);
    // Only a fresh registration can make this true, since the full barrier cleared the first one.
    EXPECT_TRUE(f.runtime.IsBufferAccessed(*a, 0, 16, false));
    f.runtime.FlushBarriers();
    f.scheduler.Finish();
}

TEST(RuntimeBarriers, ReadsWidenToPagesWhenBit11IsClear) {
    Fixture f;
    auto a = f.MakeBuffer(16384);
    {
        // ScopedMask's first argument sets bits and its second clears them. Here the exact-read
        // bit is set, so the read stays at [4100,4108) and 4096 is not covered.
        ScopedMask exact{1ull << Vulkan::kExactReadRangesBit, 0};
        f.runtime.AccessBuffer(*a, 4100, 8, kCopy, kRead);
        EXPECT_FALSE(f.runtime.IsBufferAccessed(*a, 4096, 4, true));
        f.runtime.FlushBarriers();
    }
    {
        // With the bit cleared, reads widen to whole 4096-byte pages: [4100,4108) becomes
        // [4096,8192). So 4096 and 8191 are covered and 8192 is not.
        ScopedMask widen{0, 1ull << Vulkan::kExactReadRangesBit};
        f.runtime.AccessBuffer(*a, 4100, 8, kCopy, kRead);
        EXPECT_TRUE(f.runtime.IsBufferAccessed(*a, 4096, 4, true));
        EXPECT_TRUE(f.runtime.IsBufferAccessed(*a, 8191, 1, true));
        EXPECT_FALSE(f.runtime.IsBufferAccessed(*a, 8192, 1, true));
        // Writes stay exact.
        f.runtime.AccessBuffer(*a, 12300, 8, kCopy, kWrite);
        // The write [12300,12308) does not reach back to 12288, the start of its page.
        EXPECT_FALSE(f.runtime.IsBufferAccessed(*a, 12288, 4, false));
        // Drops the widened read and the write so the zero-byte check below starts empty.
        f.runtime.FlushBarriers();
    }
    // Zero bytes are no access.
    f.runtime.AccessBuffer(*a, 0, 0, kCopy, kWrite);
    // Checked over the whole buffer with reads counted. The earlier accesses were cleared by the
    // flushes.
    EXPECT_FALSE(f.runtime.IsBufferAccessed(*a, 0, 16384, true));
    f.scheduler.Finish();
}

// Random copies, fills and inline writes over three buffers, checked against a host model; the
// program's synchronization validation stops it on any missing barrier.
TEST(RuntimeBarriers, RandomOperationsReadBackExactly) {
    // Every combination of recorder thread and tracker mode runs its own sequence.
    for (bool threaded : {true, false}) {
        for (bool table : {true, false}) {
            // table true clears the every-access bit and false sets it, using the same
            // set-then-clear argument order as above.
            ScopedMask mask{table ? 0 : 1ull << Vulkan::kTrackerEveryAccessBit,
                            table ? 1ull << Vulkan::kTrackerEveryAccessBit : 0};
            Fixture f{threaded};
            constexpr u64 kSize = 8192;
            std::vector<std::unique_ptr<Buffer>> buffers;
            // Host model of the three buffers, all zero to match the GPU fills issued just below.
            std::vector<std::vector<u8>> model(3, std::vector<u8>(kSize, 0));
            for (int i = 0; i < 3; ++i) {
                buffers.push_back(f.MakeBuffer(kSize));
                // Zeroed on the GPU first, so the buffers and the zeroed model agree from the
                // start.
                f.runtime.FillBuffer(*buffers[i], 0, kSize, 0);
            }
            // A distinct fixed seed per combination, 0 to 3, keeps each run reproducible.
            std::mt19937 rng{static_cast<u32>(threaded * 2 + table)};
            for (int step = 0; step < 300; ++step) {
                // op 0 to 5 copies, 6 to 8 fills, and 9 writes one inline word.
                const u32 op = rng() % 10;
                const u32 x = rng() % 3;
                if (op < 6) {
                    // y is x+1 or x+2 mod 3, never x, so a copy never reads and writes the same
                    // buffer.
                    const u32 y = (x + 1 + rng() % 2) % 3;
                    // Up to 7 regions in separate 1 KiB slots of the destination.
                    const u32 count = 1 + rng() % 7;
                    std::vector<vk::BufferCopy> copies;
                    // Shuffled slot numbers give each region its own 1 KiB destination slot. A
                    // size of at most 1024 fits inside one, so the regions of one copy never
                    // overlap.
                    std::vector<u32> slots{0, 1, 2, 3, 4, 5, 6, 7};
                    std::shuffle(slots.begin(), slots.end(), rng);
                    for (u32 k = 0; k < count; ++k) {
                        // Sizes are multiples of 4 from 4 to 1024.
                        const u64 size = 4 * (1 + rng() % 256);
                        // srcOffset stays below kSize - size. For size 1024 it is 4 * (rng %
                        // 1792), at most 7164, so the region ends at 8188.
                        copies.push_back({.srcOffset = 4 * (rng() % ((kSize - size) / 4)),
                                          .dstOffset = slots[k] * 1024,
                                          .size = size});
                    }
                    // A snapshot of the source buffer's model is what the model copies from.
                    const std::vector<u8> source = model[x];
                    for (const auto& c : copies) {
                        std::memcpy(model[y].data() + c.dstOffset, source.data() + c.srcOffset,
                                    c.size);
                    }
                    // All regions go out in one CopyBuffer call.
                    f.runtime.CopyBuffer(*buffers[x], *buffers[y], copies);
                } else if (op < 9) {
                    // offset is any word from 0 to 8188. size runs from 4 up to what is left: for
                    // example, offset 8188 leaves (8192-8188)/4 = 1 word.
                    const u64 offset = 4 * (rng() % (kSize / 4));
                    const u64 size = 4 * (1 + rng() % ((kSize - offset) / 4));
                    const u32 value = rng();
                    // The value repeats in every 4-byte word, as the fill writes it.
                    for (u64 i = 0; i < size; i += 4) {
                        std::memcpy(model[x].data() + offset + i, &value, 4);
                    }
                    f.runtime.FillBuffer(*buffers[x], offset, size, value);
                } else {
                    const u64 offset = 4 * (rng() % (kSize / 4));
                    const u32 value = rng();
                    std::memcpy(model[x].data() + offset, &value, 4);
                    f.runtime.InlineData(*buffers[x], offset, value);
                }
                // At steps 0, 97, 194 and 291 the work so far is submitted mid-sequence, while
                // runtime barriers may still be pending.
                if (step % 97 == 0) {
                    f.scheduler.Flush(); // the hook would flush barriers; here the submission
                }
            }
            // Flushes barriers, makes writes host-visible and waits before comparing.
            f.FinishForHost();
            for (int i = 0; i < 3; ++i) {
                // Any byte that differs from the model fails, and ASSERT stops at the first bad
                // buffer.
                ASSERT_EQ(std::memcmp(buffers[i]->MappedData(), model[i].data(), kSize), 0)
                    << "buffer " << i << (threaded ? " threaded" : " direct")
                    << (table ? " with table" : " without table");
            }
        }
    }
}

} // namespace
