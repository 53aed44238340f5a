// Copy-shader emulation: batching of copy lists into copy regions or multi-copy dispatches,
// the multi-copy shader against memmove on lavapipe (validation on), and the scalar copies in
// guest memory with a fake buffer cache.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "tests/gpu/quillon/video_core/amdgpu/kit/pm4_test_kit.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/vk_test_common.h"
#include "video_core/amdgpu/regs.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_hle.h"

using Pm4Kit::GuestArena;
using Vulkan::BufferSlice;

namespace {

/// Bit 43 of the disabled-optimizations mask turns the multi-copy dispatch and the scalar
/// copies off; it is set at start.
constexpr u64 kNoCopyHle = 1ull << 43;

// The scalar copies are switched on for this program (read once, on first use).
const bool kScalarOn = [] {
    // The variables are set while static data is initialised, before any test can read them;
    // VT_COPY_MERGE_KB is cleared so the merge distance keeps its default, which BatchingTable
    // asserts is 65536.
    setenv("VT_SCALAR_COPY_HLE", "1", 1);
    unsetenv("VT_COPY_MERGE_KB");
    return true;
}();

/// A buffer descriptor as the shader's resources carry it.
Shader::BufferResource Resource(VAddr base, u32 stride, u32 records) {
    // Word 0 holds the low 32 bits of the base; word 1 holds base bits 32 to 47 in its low half
    // and the stride in its high half, so stride 12 puts 0xC0000 above those base bits; word 2
    // holds the record count.
    Shader::BufferResource r{};
    r.inline_words[0] = static_cast<u32>(base);
    r.inline_words[1] = static_cast<u32>((base >> 32) & 0xFFFF) | (stride << 16);
    r.inline_words[2] = records;
    r.inline_words[3] = 0;
    r.word_from_flat = 0;
    r.buffer_type = Shader::BufferType::Guest;
    return r;
}

void Add(Shader::Info& info, const Shader::BufferResource& r) {
    // The expectation fails if the shader info has no room left for another buffer.
    EXPECT_TRUE(info.buffers.try_push_back(r));
}

/// Guest memory below 2^40 for the copy list and the two sides, with the GPU buffers that
/// mirror the sides.
struct GuestSides {
    // Each side is 1 MiB; the list has room for 65536 records of three words, and both sides are
    // aligned to 4096 bytes.
    static constexpr u64 kSide = 1 << 20;
    GuestArena arena{16ull << 20};
    u32* list = arena.Alloc<u32>(3 * 65536);
    u8* src = static_cast<u8*>(arena.Alloc(kSide, 4096));
    u8* dst = static_cast<u8*>(arena.Alloc(kSide, 4096));
};

/// The rasterizer's side of copy-shader emulation: guest ranges map to two GPU buffers that
/// mirror the source and destination sides; transfers are recorded on a real scheduler.
class TestHost final : public Vulkan::ShaderHleHost {
public:
    TestHost(GuestSides& sides_, u64 alignment_)
        : sides(sides_), alignment(alignment_), instance(VkTest::SharedInstance()),
          scheduler(instance), src_buf(instance, GuestSides::kSide, kUsage),
          dst_buf(instance, GuestSides::kSide, kUsage), param_buf(instance, 1 << 20, kUsage) {
        // The GPU buffers start as copies of the guest sides, so a GPU result can be compared with
        // a CPU copy made from the same bytes.
        std::memcpy(src_buf.Data(), sides.src, GuestSides::kSide);
        std::memcpy(dst_buf.Data(), sides.dst, GuestSides::kSide);
    }

    // Every lookup is recorded in order; an address inside the source side maps to the source
    // buffer at its offset, and anything else must lie inside the destination side.
    BufferSlice ObtainBuffer(VAddr address, u32 size, bool written) override {
        obtained.push_back({address, size, written});
        const VAddr src = GuestArena::Address(sides.src), dst = GuestArena::Address(sides.dst);
        if (address >= src && address + size <= src + GuestSides::kSide) {
            return {src_buf.buffer, address - src};
        }
        EXPECT_TRUE(address >= dst && address + size <= dst + GuestSides::kSide);
        return {dst_buf.buffer, address - dst};
    }
    bool IsRegionGpuModified(VAddr address, u64 size) override {
        return false;
    }
    bool IsGpuWritten(VAddr, u64) override {
        return false;
    }
    void ReadMemory(VAddr, u64) override {}
    void InvalidateMemory(VAddr, u64) override {}
    void SyncImageToBuffer(VAddr, u32) override {}
    BufferSlice UploadParameters(std::span<const u32> words, u64 align) override {
        // The offset is rounded up to the requested alignment, so 40 with an alignment of 256
        // becomes 256; each upload is also kept for the tests to inspect.
        param_offset = (param_offset + align - 1) / align * align;
        std::memcpy(param_buf.Data() + param_offset, words.data(), words.size_bytes());
        const BufferSlice slice{param_buf.buffer, param_offset};
        uploads.emplace_back(words.begin(), words.end());
        param_offset += words.size_bytes();
        return slice;
    }
    void CopyBuffer(vk::Buffer src, vk::Buffer dst,
                    std::span<const vk::BufferCopy> regions) override {
        copy_calls.emplace_back(regions.begin(), regions.end());
        // The regions are copied into a vector held by the lambda, because the span does not own
        // its data and the command is recorded to run later.
        std::vector<vk::BufferCopy> list(regions.begin(), regions.end());
        scheduler.Record(
            [src, dst, list](vk::CommandBuffer cmd) { cmd.copyBuffer(src, dst, list); });
    }
    bool IsBufferAccessed(vk::Buffer, u64, u64, bool) override {
        return false;
    }
    void FlushBarriers() override {}
    void AccessBuffer(vk::Buffer, u64, u64, vk::PipelineStageFlags2, vk::AccessFlags2) override {}
    const Vulkan::Instance& GetInstance() const override {
        return instance;
    }
    u64 StorageAlignment() const override {
        return alignment;
    }
    Vulkan::Scheduler& GetScheduler() override {
        return scheduler;
    }
    bool WriteGuest(VAddr, VAddr, u64) override {
        return false;
    }

    /// Finishes the GPU work and returns the destination side as the GPU left it.
    std::vector<u8> Result() {
        scheduler.Record([](vk::CommandBuffer cmd) {
            // Compute and transfer writes are made visible to host reads before the wait; the
            // mapped memory is then invalidated so the CPU sees what the GPU wrote.
            const vk::MemoryBarrier2 barrier{
                .srcStageMask =
                    vk::PipelineStageFlagBits2::eComputeShader | vk::PipelineStageFlagBits2::eCopy,
                .srcAccessMask =
                    vk::AccessFlagBits2::eShaderWrite | vk::AccessFlagBits2::eTransferWrite,
                .dstStageMask = vk::PipelineStageFlagBits2::eHost,
                .dstAccessMask = vk::AccessFlagBits2::eHostRead,
            };
            cmd.pipelineBarrier2(
                vk::DependencyInfo{.memoryBarrierCount = 1, .pMemoryBarriers = &barrier});
        });
        scheduler.Finish();
        dst_buf.Invalidate();
        return {dst_buf.Data(), dst_buf.Data() + GuestSides::kSide};
    }

    struct Obtained {
        VAddr address;
        u32 size;
        bool written;
    };
    std::vector<Obtained> obtained;
    std::vector<std::vector<vk::BufferCopy>> copy_calls;
    std::vector<std::vector<u32>> uploads;

private:
    static constexpr vk::BufferUsageFlags kUsage = vk::BufferUsageFlagBits::eStorageBuffer |
                                                   vk::BufferUsageFlagBits::eTransferSrc |
                                                   vk::BufferUsageFlagBits::eTransferDst;
    GuestSides& sides;
    u64 alignment;
    Vulkan::Instance& instance;
    Vulkan::Scheduler scheduler;
    VkTest::HostBuffer src_buf;
    VkTest::HostBuffer dst_buf;
    VkTest::HostBuffer param_buf;
    u64 param_offset = 0;
};

// One list entry of three words: destination element, source element, and element count minus one.
struct Record {
    u32 dst_index, src_index, count_minus_one;
};

/// A copy-list dispatch over the records, with elements of `stride` bytes.
struct CopyList {
    Shader::Info info;
    AmdGpu::Regs* regs = nullptr;
    AmdGpu::ComputeProgram cs{};

    // Writes the records as three-word entries into the guest list and binds three buffers: the
    // list with a 12-byte stride, then the source and destination with the element stride.
    CopyList(GuestSides& sides, std::span<const Record> records, u32 stride) {
        info.pgm_hash = Vulkan::CopyListShaderHash;
        for (size_t i = 0; i < records.size(); ++i) {
            sides.list[3 * i] = records[i].dst_index;
            sides.list[3 * i + 1] = records[i].src_index;
            sides.list[3 * i + 2] = records[i].count_minus_one;
        }
        Add(info, Resource(GuestArena::Address(sides.list), 12, 0));
        Add(info, Resource(GuestArena::Address(sides.src), stride, 0));
        Add(info, Resource(GuestArena::Address(sides.dst), stride, 0));
        cs.regs[1] = static_cast<u32>(records.size()); // thread groups in X
    }
    bool Run(Vulkan::ShaderHleHost& host) {
        // The register block is not consulted by these copies, so a single shared block serves
        // every run.
        static AmdGpu::Regs unused{};
        return Vulkan::ExecuteShaderHLE(info, unused, cs, host);
    }
};

TEST(ShaderHle, BatchingTable) {
    const u64 max = Vulkan::MaxDistanceForMerge();
    // The merge distance must be its default here, since the table's sizes are chosen around
    // 65536.
    ASSERT_EQ(max, 65536u);
    struct Case {
        const char* name;
        std::vector<vk::BufferCopy> regions;
        std::vector<u32> batch_sizes;
    };
    const Case cases[] = {
        {"union of 65536 bytes on both sides", {{0, 0, 4}, {65532, 65532, 4}}, {2}},
        {"65537 on the source side", {{0, 0, 4}, {65533, 100, 4}}, {1, 1}},
        {"65537 on the destination side", {{0, 0, 4}, {100, 65533, 4}}, {1, 1}},
        {"a large first region still opens its batch", {{0, 0, 200000}, {0, 0, 4}}, {1, 1}},
        {"spans are measured from the lowest start",
         {{1000, 1000, 4}, {0, 0, 4}, {65530, 0, 6}},
         {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<u32> sizes;
        for (const auto& b : Vulkan::BatchCopies(c.regions, max)) {
            sizes.push_back(b.count);
        }
        EXPECT_EQ(sizes, c.batch_sizes);
    }
}

/// n records of 4 words each, 16 words apart, starting at word `first`.
std::vector<Record> Records(u32 n, u32 first = 0) {
    // Record i copies four elements from element first + 16i + 4 to element first + 16i, so
    // neither side's regions overlap.
    std::vector<Record> r;
    for (u32 i = 0; i < n; ++i) {
        r.push_back({first + 16 * i, first + 16 * i + 4, 3});
    }
    return r;
}

TEST(ShaderHle, CopyRegionsOrMultiCopy) {
    struct Case {
        const char* name;
        std::vector<Record> records;
        u32 stride;
        u64 mask_bits;
        bool multi;
    };
    std::vector<Record> odd = Records(8);
    odd[3].dst_index += 1; // at an offset of 2 modulo 4 with 2-byte elements
    // Eight aligned regions take the multi-copy dispatch with one parameter upload, and seven take
    // copy regions; the odd record starts at (48 + 1) x 2 = 98 bytes, which falls back to copy
    // regions, as does disabling the fast path through the mask.
    const Case cases[] = {
        {"seven aligned regions", Records(7), 4, 0, false},
        {"eight aligned regions", Records(8), 4, 0, true},
        {"eight with one region at an odd offset", odd, 2, 0, false},
        {"eight with the fast path off", Records(8), 4, kNoCopyHle, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GuestSides sides;
        TestHost host(sides, 256);
        VkTest::ScopedMask mask(c.mask_bits, c.mask_bits ? 0 : kNoCopyHle);
        CopyList list(sides, c.records, c.stride);
        ASSERT_TRUE(list.Run(host));
        EXPECT_EQ(host.uploads.size(), c.multi ? 1u : 0u);
        EXPECT_EQ(host.copy_calls.size(), c.multi ? 0u : 1u);
        // One lookup pair per batch: the source read, the destination written.
        ASSERT_EQ(host.obtained.size(), 2u);
        EXPECT_FALSE(host.obtained[0].written);
        EXPECT_TRUE(host.obtained[1].written);
        // The result is collected so recorded work finishes before the host and its buffers are
        // destroyed.
        host.Result();
    }
}

TEST(ShaderHle, MultiCopyBindsFromTheAlignedBase) {
    VkTest::ScopedMask mask(0, kNoCopyHle);
    GuestSides sides;
    TestHost host(sides, 256);
    // Source offsets from 0x1234: the binding starts at 0x1200, the region at word 13.
    std::vector<Record> records;
    for (u32 i = 0; i < 8; ++i) {
        // Each record copies two words, and the sources advance by 8 words.
        records.push_back({16 * i, 0x1234 / 4 + 8 * i, 1});
    }
    CopyList list(sides, records, 4);
    ASSERT_TRUE(list.Run(host));
    ASSERT_EQ(host.uploads.size(), 1u);
    const auto& p = host.uploads[0];
    // Four parameter words per region for eight regions: p[0] is the source word within the
    // aligned binding, p[1] the destination word and p[2] the length in words (count_minus_one 1,
    // so 2), and the next region starts at p[4].
    ASSERT_EQ(p.size(), 32u);
    EXPECT_EQ(p[0], 0x34u / 4);
    EXPECT_EQ(p[1], 0u);
    EXPECT_EQ(p[2], 2u);
    EXPECT_EQ(p[4], 0x34u / 4 + 8);
    host.Result();
}

TEST(ShaderHle, EmptyListsAndRegionsBeyondThirtyTwoBits) {
    VkTest::ScopedMask mask(0, kNoCopyHle);
    GuestSides sides;
    TestHost host(sides, 256);
    CopyList empty(sides, {}, 4);
    EXPECT_TRUE(empty.Run(host));
    // An empty list finishes without looking up any buffer.
    EXPECT_TRUE(host.obtained.empty());
    // {10, 2, 0} with stride 16: 16 bytes from source offset 32 to destination offset 160.
    const Record one[] = {{10, 2, 0}};
    CopyList single(sides, one, 16);
    ASSERT_TRUE(single.Run(host));
    ASSERT_EQ(host.copy_calls.size(), 1u);
    EXPECT_EQ(host.copy_calls[0][0].srcOffset, 32u);
    EXPECT_EQ(host.copy_calls[0][0].dstOffset, 160u);
    EXPECT_EQ(host.copy_calls[0][0].size, 16u);
    // An element index times the stride past 4 GiB: the shader runs on the GPU instead.
    const Record far[] = {{0, 0x10000000, 0}};
    CopyList wide(sides, far, 16);
    // 0x10000000 x 16 is 2^32 bytes, one past the 32-bit range.
    EXPECT_FALSE(wide.Run(host));
    host.Result();
}

/// Random regions on lavapipe against a CPU memmove of the same regions.
TEST(ShaderHle, RandomRegionsMatchMemmove) {
    // Three rounds: sorted with sources near their destinations, the same shuffled, and random
    // sources with 2-byte elements.
    VkTest::ScopedMask mask(0, kNoCopyHle);
    std::mt19937 rng(42);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        GuestSides sides;
        for (u64 i = 0; i < GuestSides::kSide; ++i) {
            sides.src[i] = static_cast<u8>(rng());
            sides.dst[i] = static_cast<u8>(rng());
        }
        // Destination regions never overlap; sorted rounds batch into multi-copies.
        const u32 stride = round == 2 ? 2 : 4;
        const u32 elements = static_cast<u32>(GuestSides::kSide / stride);
        std::vector<Record> records;
        u32 next_dst = 0;
        // Destination gaps of 0 to 63 elements and counts of 1 to 200 elements, up to 600 records,
        // stopping at the first region that would pass the end.
        while (records.size() < 600) {
            const u32 count = 1 + rng() % 200;
            next_dst += rng() % 64;
            if (next_dst + count > elements) {
                break;
            }
            // Sorted rounds read near where they write, so that batches gather many regions.
            const u32 src_index =
                round == 0
                    ? std::min<u32>(next_dst + static_cast<u32>(rng() % 512), elements - count)
                    : static_cast<u32>(rng() % (elements - count));
            records.push_back({next_dst, src_index, count - 1});
            next_dst += count;
        }
        if (round == 1) {
            std::shuffle(records.begin(), records.end(), rng);
        }
        // The expected result applies the copies in list order on the CPU; source and destination
        // are separate buffers, so no copy reads another's output.
        std::vector<u8> expected(sides.dst, sides.dst + GuestSides::kSide);
        for (const Record& r : records) {
            std::memmove(expected.data() + u64{r.dst_index} * stride,
                         sides.src + u64{r.src_index} * stride,
                         u64{r.count_minus_one + 1} * stride);
        }
        // The host uses the device's real storage-buffer offset alignment, so the multi-copy
        // bindings are aligned as on a real device.
        TestHost host(sides, VkTest::SharedInstance().GetLimits().minStorageBufferOffsetAlignment);
        CopyList list(sides, records, stride);
        ASSERT_TRUE(list.Run(host));
        if (round == 0) {
            EXPECT_FALSE(host.uploads.empty()) << "sorted regions use the multi-copy shader";
        }
        EXPECT_TRUE(host.Result() == expected);
    }
}

// ---- Scalar copies ----

/// A buffer cache that knows which guest ranges hold GPU data, and writes guest memory.
class ScalarHost final : public Vulkan::ShaderHleHost {
public:
    // The scalar path is expected to work on guest memory alone: lookups return empty slices, and
    // GetScheduler aborts the test if it is ever reached.
    BufferSlice ObtainBuffer(VAddr, u32, bool) override {
        return {};
    }
    bool IsRegionGpuModified(VAddr address, u64 size) override {
        // Only a range that starts exactly at the chosen address reports GPU data.
        return address == gpu_modified;
    }
    bool IsGpuWritten(VAddr address, u64) override {
        return address == gpu_written;
    }
    void ReadMemory(VAddr address, u64 size) override {
        read_back.push_back(address);
    }
    void InvalidateMemory(VAddr address, u64 size) override {
        invalidated.push_back({address, size});
    }
    void SyncImageToBuffer(VAddr, u32) override {}
    BufferSlice UploadParameters(std::span<const u32>, u64) override {
        return {};
    }
    void CopyBuffer(vk::Buffer, vk::Buffer, std::span<const vk::BufferCopy>) override {}
    bool IsBufferAccessed(vk::Buffer, u64, u64, bool) override {
        return false;
    }
    void FlushBarriers() override {}
    void AccessBuffer(vk::Buffer, u64, u64, vk::PipelineStageFlags2, vk::AccessFlags2) override {}
    const Vulkan::Instance& GetInstance() const override {
        return VkTest::SharedInstance();
    }
    u64 StorageAlignment() const override {
        return 256;
    }
    Vulkan::Scheduler& GetScheduler() override {
        std::abort();
    }
    // Guest addresses are plain pointers into the arena, so the write is a direct memmove.
    bool WriteGuest(VAddr dst, VAddr src, u64 size) override {
        writes.push_back({dst, size});
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), size);
        return true;
    }

    VAddr gpu_modified = 0;
    VAddr gpu_written = 0;
    std::vector<VAddr> read_back;
    std::vector<std::pair<VAddr, u64>> invalidated;
    std::vector<std::pair<VAddr, u64>> writes;
};

struct ScalarCopy {
    Shader::Info info;
    std::vector<u32> user_data;
    AmdGpu::ComputeProgram cs{};

    // Binds source and destination with the given stride and record count, puts ud6 in user-data
    // word 6 of eight, and sets the group count.
    ScalarCopy(u64 hash, VAddr src, VAddr dst, u32 ud6, u32 groups, u32 records = 100000,
               u32 stride = 4) {
        info.pgm_hash = hash;
        Add(info, Resource(src, stride, records));
        Add(info, Resource(dst, stride, records));
        user_data.assign(8, 0);
        user_data[6] = ud6;
        info.user_data = user_data;
        cs.regs[1] = groups;
    }
    bool Run(Vulkan::ShaderHleHost& host) {
        static AmdGpu::Regs unused{};
        return Vulkan::ExecuteShaderHLE(info, unused, cs, host);
    }
};

TEST(ShaderHle, ScalarCopyWordCounts) {
    VkTest::ScopedMask mask(0, kNoCopyHle);
    GuestArena arena;
    auto* src = arena.Alloc<u32>(256);
    auto* dst = arena.Alloc<u32>(256);
    for (u32 i = 0; i < 256; ++i) {
        src[i] = i + 1;
    }
    const VAddr s = GuestArena::Address(src), d = GuestArena::Address(dst);
    struct Case {
        u64 hash;
        u32 ud6, groups, records;
        u64 words;
    } cases[] = {{Vulkan::ScalarCopyShaderHash64, 100, 1, 100000, 64},
                 {Vulkan::ScalarCopyShaderHash64, 100, 2, 100000, 100},
                 {Vulkan::ScalarCopyShaderHash1, 100, 7, 100000, 7},
                 {Vulkan::ScalarCopyShaderHash64, 100, 2, 30, 30}};
    for (const auto& c : cases) {
        std::fill_n(dst, 256, 0);
        ScalarHost host;
        ScalarCopy copy(c.hash, s, d, c.ud6, c.groups, c.records);
        ASSERT_TRUE(copy.Run(host));
        ASSERT_EQ(host.writes.size(), 1u);
        EXPECT_EQ(host.writes[0].second, 4 * c.words);
        // src[i] is i + 1, so the last copied word equals the count, and the word after it stays
        // zero.
        EXPECT_EQ(dst[c.words - 1], c.words);
        EXPECT_EQ(dst[c.words], 0u);
        ASSERT_EQ(host.invalidated.size(), 1u);
        EXPECT_EQ(host.invalidated[0], (std::pair<VAddr, u64>{d, 4 * c.words}));
    }
    // Shaders the copy does not fit run on the GPU.
    ScalarHost host;
    // A stride of 8, a third buffer, or a zero count in word 6 each leave the shape this copy
    // handles; the first two run on the GPU, while the zero count finishes with nothing written.
    ScalarCopy stride8(Vulkan::ScalarCopyShaderHash64, s, d, 10, 1, 100, 8);
    EXPECT_FALSE(stride8.Run(host));
    ScalarCopy three(Vulkan::ScalarCopyShaderHash64, s, d, 10, 1);
    Add(three.info, Resource(s, 4, 10));
    EXPECT_FALSE(three.Run(host));
    ScalarCopy zero(Vulkan::ScalarCopyShaderHash64, s, d, 0, 1);
    EXPECT_TRUE(zero.Run(host)); // nothing to copy: done
    EXPECT_TRUE(host.writes.empty());
    EXPECT_TRUE(Vulkan::IsGuestMemoryShaderHLE(Vulkan::ScalarCopyShaderHash1));
    EXPECT_TRUE(Vulkan::IsGuestMemoryShaderHLE(Vulkan::ScalarCopyShaderHash64));
    EXPECT_FALSE(Vulkan::IsGuestMemoryShaderHLE(Vulkan::CopyListShaderHash));
}

TEST(ShaderHle, ScalarCopyNextToGpuData) {
    VkTest::ScopedMask mask(0, kNoCopyHle);
    GuestArena arena;
    auto* src = arena.Alloc<u32>(64);
    auto* dst = arena.Alloc<u32>(64);
    std::fill_n(src, 64, 7u);
    const VAddr s = GuestArena::Address(src), d = GuestArena::Address(dst);
    ScalarHost host;
    // The destination is flagged as holding GPU data, so the guest write leaves the cache alone:
    // nothing is invalidated, and the dispatch also runs on the GPU.
    host.gpu_modified = d; // the destination holds GPU data
    ScalarCopy copy(Vulkan::ScalarCopyShaderHash64, s, d, 64, 1);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(copy.Run(host)); // the dispatch still runs
    const std::string out = testing::internal::GetCapturedStdout();
    // Also copied in guest memory, and reported.
    ASSERT_EQ(host.writes.size(), 1u);
    EXPECT_EQ(dst[63], 7u);
    EXPECT_TRUE(host.invalidated.empty());
    EXPECT_NE(out.find("next to GPU data: copied on the GPU and in guest memory (1 so far, 0 with "
                       "GPU-written sources)"),
              std::string::npos)
        << out;
}

} // namespace
