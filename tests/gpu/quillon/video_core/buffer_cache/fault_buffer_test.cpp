// The GPU fault buffer's parser on lavapipe: set bits become merged block ranges handed to the
// buffer cache, the bits are cleared, and a ninth run waits for the first.

#include <gtest/gtest.h>

#include <vector>

#include "cache_fixture.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"

namespace {

using namespace CacheTest;
using VideoCore::FaultManager;

struct ParserFixture {
    ParserFixture() {
        manager().SetObtainForTesting(
            [this](VAddr address, u64 size) { obtained.emplace_back(address, size); });
    }
    FaultManager& manager() {
        return c.cache->GetFaultManager();
    }
    u32 Shift() const {
        return c.cache->Log2BlockSize();
    }
    /// Sets the fault bits of the given blocks (what shaders would do).
    void SetBits(const std::vector<u64>& blocks) {
        std::map<u64, u32> words;
        for (u64 b : blocks) {
            words[b >> 5] |= 1u << (b & 31);
        }
        for (const auto& [index, word] : words) {
            const auto ref = c.runtime.GetStaging().Request(4, MemoryType::HostUncached);
            std::memcpy(ref.mapped, &word, 4);
            ref.buffer->Flush(ref.offset, 4);
            const vk::BufferCopy copy{.srcOffset = ref.offset, .dstOffset = index * 4, .size = 4};
            c.runtime.CopyBuffer(*ref.buffer, manager().GetFaultBuffer(), std::span{&copy, 1});
        }
        c.runtime.FlushBarriers();
    }
    /// One parser run, waited for, with its completion step.
    void RunAndComplete() {
        manager().ProcessFaultBuffer();
        c.scheduler.Finish();
        c.scheduler.PopPendingOperations();
    }

    Cache c;
    std::vector<std::pair<VAddr, u64>> obtained;
};

TEST(FaultBuffer, RangesFromBits) {
    ParserFixture f;
    const u64 block = 1ull << f.Shift();
    f.RunAndComplete(); // nothing set
    EXPECT_TRUE(f.obtained.empty());
    EXPECT_EQ(f.manager().SlotTick(0), 0u);

    f.SetBits({100, 101});
    f.RunAndComplete();
    EXPECT_EQ(f.obtained, (std::vector<std::pair<VAddr, u64>>{{100 * block, 2 * block}}));
    f.obtained.clear();

    f.SetBits({70000, 5, 31, 32}); // distant, and adjacent across a word edge
    f.RunAndComplete();
    EXPECT_EQ(f.obtained,
              (std::vector<std::pair<VAddr, u64>>{
                  {5 * block, block}, {31 * block, 2 * block}, {70000 * block, block}}));
    f.obtained.clear();

    f.RunAndComplete(); // the first run cleared the bits
    EXPECT_TRUE(f.obtained.empty());
}

TEST(FaultBuffer, AtMost1023FaultsPerRun) {
    ParserFixture f;
    std::vector<u64> blocks;
    for (u64 b = 0; b < 1100; ++b) {
        blocks.push_back(b * 3); // distant: one range each
    }
    f.SetBits(blocks);
    f.RunAndComplete();
    EXPECT_EQ(f.obtained.size(), 1023u);
    f.obtained.clear();
    f.RunAndComplete(); // the dropped ones were cleared too: they fault again on next use
    EXPECT_TRUE(f.obtained.empty());
}

TEST(FaultBuffer, NinthRunWaitsForTheFirst) {
    ParserFixture f;
    f.SetBits({9});
    for (int run = 0; run < 8; ++run) {
        f.manager().ProcessFaultBuffer(); // recorded, not submitted
    }
    EXPECT_TRUE(f.obtained.empty());
    EXPECT_EQ(f.manager().CurrentSlot(), 0u);
    f.manager().ProcessFaultBuffer(); // slot 0 again: waits and completes the first eight
    EXPECT_EQ(f.obtained.size(), 1u);
    EXPECT_NE(f.manager().SlotTick(0), 0u);
    EXPECT_EQ(f.manager().SlotTick(1), 0u);
    EXPECT_EQ(f.manager().CurrentSlot(), 1u);
    f.c.scheduler.Finish();
    f.c.scheduler.PopPendingOperations();
}

TEST(FaultBuffer, FaultedBlocksBecomeResident) {
    Cache c;
    const VAddr base = NewGuestRange(1ull << 20);
    const u32 shift = c.cache->Log2BlockSize();
    const u64 block = base >> shift;
    const auto ref = c.runtime.GetStaging().Request(4, MemoryType::HostUncached);
    const u32 word = 1u << (block & 31);
    std::memcpy(ref.mapped, &word, 4);
    ref.buffer->Flush(ref.offset, 4);
    const vk::BufferCopy copy{.srcOffset = ref.offset, .dstOffset = (block >> 5) * 4, .size = 4};
    c.runtime.CopyBuffer(*ref.buffer, c.cache->GetFaultManager().GetFaultBuffer(),
                         std::span{&copy, 1});
    c.runtime.FlushBarriers();
    c.cache->ProcessFaultBuffer();
    c.scheduler.Finish();
    c.scheduler.PopPendingOperations();
    const auto& resident = c.cache->ResidentBlocks().Entries();
    ASSERT_EQ(resident.size(), 1u);
    EXPECT_EQ(resident[0].start, block);
    EXPECT_EQ(resident[0].end, block + 1);
}

} // namespace
