// Copy-shader emulation over the real buffer cache: the multi-copy dispatch and plain copies
// between guest ranges, brought back into guest memory by a readback.

#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "video_core/buffer_cache/shader_hle_host.h"

namespace {

using namespace CacheTest;

TEST(ShaderHleHost, CopiesBetweenGuestRangesReachGuestMemory) {
    Cache c;
    VideoCore::BufferCacheHleHost host{*c.cache, c.runtime};
    const VAddr base = NewGuestRange(2ull << 20);
    FillGuest(base, 2ull << 20, 31);
    const VAddr src = base + 0x1000;
    const VAddr dst = base + 0x40000;
    const Vulkan::BufferSlice s = host.ObtainBuffer(src, 0xA000, false);
    const Vulkan::BufferSlice d = host.ObtainBuffer(dst, 0x8000, true);
    ASSERT_TRUE(s.buffer && d.buffer);
    EXPECT_TRUE(host.IsGpuWritten(dst, 0x100));
    EXPECT_TRUE(host.IsRegionGpuModified(dst, 0x100));
    // Two regions by dispatch, one by a copy command.
    const vk::BufferCopy regions[] = {
        {.srcOffset = s.offset, .dstOffset = d.offset, .size = 0x2000},
        {.srcOffset = s.offset + 0x4000, .dstOffset = d.offset + 0x2000, .size = 0x2000},
    };
    Vulkan::MultiCopy(host, s.buffer, d.buffer, regions);
    const vk::BufferCopy plain{
        .srcOffset = s.offset + 0x6000, .dstOffset = d.offset + 0x4000, .size = 0x4000};
    host.CopyBuffer(s.buffer, d.buffer, std::span{&plain, 1});
    c.scheduler.Flush();
    host.ReadMemory(dst, 0x8000);
    const auto in = GuestBytes(src, 0xA000);
    const auto out = GuestBytes(dst, 0x8000);
    EXPECT_EQ(std::memcmp(out.data(), in.data(), 0x2000), 0);
    EXPECT_EQ(std::memcmp(out.data() + 0x2000, in.data() + 0x4000, 0x2000), 0);
    EXPECT_EQ(std::memcmp(out.data() + 0x4000, in.data() + 0x6000, 0x4000), 0);
    EXPECT_FALSE(host.IsRegionGpuModified(dst, 0x8000));
    // Host-side copies go through the backing store and mark the destination CPU-written.
    ASSERT_TRUE(host.WriteGuest(base + 0x80000, src, 0x100));
    host.InvalidateMemory(base + 0x80000, 0x100);
    EXPECT_EQ(GuestBytes(base + 0x80000, 0x100), GuestBytes(src, 0x100));
    EXPECT_EQ(host.StorageAlignment(), c.instance.GetLimits().minStorageBufferOffsetAlignment);
}

} // namespace
