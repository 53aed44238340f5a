// The texture cache's pure parts, without a device: slot storage, the LRU list, the registry's
// page table, the collection thresholds, view descriptions and view and sampler create-infos.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "shader_recompiler/resource.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/page_table.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using Common::SlotId;
using VideoCore::ImageViewInfo;
using VideoCore::TextureCache;
using ImageType = AmdGpu::ImageType;
using F = vk::Format;

// ---- Slot storage ----

struct Counted {
    // live counts constructions minus destructions, so a nonzero value after the storage is gone
    // means an element was never destroyed; moves counts how many elements were relocated.
    static inline int live = 0;
    static inline int moves = 0;
    explicit Counted(int v) : value{v} {
        ++live;
    }
    // The move constructor also increments live, because the moved-from object is destroyed later
    // and decrements it; without this increment the count would go negative after every growth.
    Counted(Counted&& other) noexcept : value{other.value} {
        ++live;
        ++moves;
    }
    ~Counted() {
        --live;
    }
    int value;
};

// Reserve(2048) sets the capacity to exactly 2048, so the 2049th insertion is the first to grow
// the storage, and the test expects that growth to double it to 4096.
TEST(SlotVector, HandsOutSlotsInOrderAndGrowsByDoubling) {
    Counted::live = 0;
    {
        Common::SlotVector<Counted> slots;
        slots.Reserve(2048);
        for (int i = 0; i < 2048; ++i) {
            // ASSERT stops the test at the first wrong index instead of reporting up to 2048
            // failures.
            ASSERT_EQ(slots.insert(i).index, static_cast<u32>(i));
        }
        EXPECT_EQ(slots.Capacity(), 2048u);
        const SlotId grown = slots.insert(2048);
        EXPECT_EQ(grown.index, 2048u);
        EXPECT_EQ(slots.Capacity(), 4096u);
        // Live elements moved into the same slots.
        for (u32 i = 0; i <= 2048; ++i) {
            EXPECT_EQ(slots[SlotId{i}].value, static_cast<int>(i));
        }
        // Freed slots come back last freed first, before the new ones.
        slots.erase(SlotId{5});
        slots.erase(SlotId{9});
        EXPECT_EQ(slots.insert(-1).index, 9u);
        EXPECT_EQ(slots.insert(-2).index, 5u);
        EXPECT_EQ(slots.insert(-3).index, 2049u);
        // Index 4000 lies inside the capacity of 4096 but was never inserted, so capacity alone
        // does not make a slot valid.
        EXPECT_FALSE(slots.is_valid(SlotId{4000}));
        EXPECT_TRUE(slots.is_valid(SlotId{2049}));
        u32 count = 0;
        u32 last = 0;
        // Iteration must visit only occupied slots, in strictly increasing index order.
        for (auto [id, element] : slots) {
            EXPECT_TRUE(count == 0 || id.index > last);
            last = id.index;
            ++count;
            (void)element;
        }
        // Indices 0 to 2049 are occupied: 2050 elements, with the two erased slots filled again.
        EXPECT_EQ(count, 2050u);
        // A live count equal to the element count shows that erasing destroyed its elements and
        // that relocation left no extra objects alive.
        EXPECT_EQ(Counted::live, 2050);
    }
    // Leaving the scope destroys the storage, and every element with it.
    EXPECT_EQ(Counted::live, 0);
}

// Starting from empty, the capacity goes 1, 2, 4, doubling each time a full storage receives
// another insertion.
TEST(SlotVector, FirstInsertionIntoEmptyStorageMakesOneSlot) {
    Common::SlotVector<int> slots;
    EXPECT_EQ(slots.insert(7).index, 0u);
    EXPECT_EQ(slots.Capacity(), 1u);
    EXPECT_EQ(slots.insert(8).index, 1u);
    EXPECT_EQ(slots.Capacity(), 2u);
    EXPECT_EQ(slots.insert(9).index, 2u);
    EXPECT_EQ(slots.Capacity(), 4u);
}

// ---- LRU list ----

std::vector<u64> Walk(Common::LeastRecentlyUsedCache<u64, u64>& lru, u64 tick) {
    std::vector<u64> seen;
    // Collects, in visiting order, the objects of items whose tick is at or below the bound;
    // Walk(lru, 2) sees the items inserted at ticks 1 and 2.
    lru.ForEachItemBelow(tick, [&](u64 object) { seen.push_back(object); });
    return seen;
}

TEST(LeastRecentlyUsed, WalksOldestFirstUpToTheTick) {
    Common::LeastRecentlyUsedCache<u64, u64> lru;
    // Insert takes the object and its tick and returns a handle, which Touch and Free take later.
    const u64 a = lru.Insert(100, 1);
    const u64 b = lru.Insert(200, 2);
    lru.Insert(300, 3);
    // Bound 0 lies below every tick (1, 2 and 3), so nothing is visited.
    EXPECT_TRUE(Walk(lru, 0).empty());
    EXPECT_EQ(Walk(lru, 2), (std::vector<u64>{100, 200}));
    // Touching with an older or equal tick changes nothing; a newer one moves the item.
    lru.Touch(a, 1);
    EXPECT_EQ(Walk(lru, 1), (std::vector<u64>{100}));
    // A newer tick moves the item to the newest end, so a walk up to 10 visits 200, 300 and then
    // 100.
    lru.Touch(a, 5);
    EXPECT_EQ(Walk(lru, 10), (std::vector<u64>{200, 300, 100}));
    // The callable may free the item it is given.
    lru.ForEachItemBelow(3, [&](u64 object) {
        if (object == 200) {
            lru.Free(b);
        }
    });
    EXPECT_EQ(Walk(lru, 10), (std::vector<u64>{300, 100}));
}

TEST(LeastRecentlyUsed, ReusesTheOldestFreedIndexFirst) {
    Common::LeastRecentlyUsedCache<SlotId, u64> lru;
    // Build creates an item without inserting an object.
    const u64 first = lru.Build();
    EXPECT_EQ(lru.ObjectAt(first), SlotId{}); // a new item names no slot
    const u64 i0 = lru.Insert(SlotId{1}, 0);
    const u64 i1 = lru.Insert(SlotId{2}, 0);
    const u64 i2 = lru.Insert(SlotId{3}, 0);
    // Freed in the order i2, i0, i1, the handles come back in that same order, first freed first.
    lru.Free(i2);
    lru.Free(i0);
    lru.Free(i1);
    EXPECT_EQ(lru.Insert(SlotId{4}, 1), i2);
    EXPECT_EQ(lru.Insert(SlotId{5}, 1), i0);
    EXPECT_EQ(lru.Insert(SlotId{6}, 1), i1);
    // Four items: the built one plus the three inserted again.
    EXPECT_EQ(lru.ItemCount(), 4u);
    // Signed comparison: a bound "below zero" sees nothing.
    std::vector<u32> seen;
    // Per the test's comment the bound is compared as signed, so ~0ull acts as -1 and lies below
    // ticks 0 and 1 of every item.
    lru.ForEachItemBelow(~0ull, [&](SlotId id) { seen.push_back(id.index); });
    EXPECT_TRUE(seen.empty());
}

// ---- Page table ----

TEST(RegistryPageTable, ReadsCreateNothing) {
    // The table is keyed by page number, with the page layout taken from TextureCache::Traits.
    VideoCore::MultiLevelPageTable<TextureCache::Traits> table;
    EXPECT_EQ(table.NumBlocks(), 0u);
    // Find on a page that was never written returns null and must not allocate a block.
    EXPECT_EQ(table.Find(0x12345), nullptr);
    EXPECT_EQ(table.Find(1ull << 20), nullptr); // past 2^40
    EXPECT_EQ(table.NumBlocks(), 0u);
    // operator[] allocates the whole block that holds the page, on demand.
    table[0x12345].push_back(SlotId{7});
    EXPECT_EQ(table.NumBlocks(), 1u);
    ASSERT_NE(table.Find(0x12345), nullptr);
    EXPECT_EQ(table.Find(0x12345)->size(), 1u);
    // Another page of the same block exists (empty); one of another block does not.
    ASSERT_NE(table.Find(0x12346), nullptr);
    EXPECT_TRUE(table.Find(0x12346)->empty());
    // A page 1024 further on lies in a block that has not been allocated.
    EXPECT_EQ(table.Find(0x12345 + 1024), nullptr);
    EXPECT_EQ(table.NumBlocks(), 1u);
}

// ---- Thresholds ----

TEST(GcThresholds, ForcedBudgetOf2048MiB) {
    // For a 2048 MiB budget (2147483648 bytes) the three thresholds rise in order and come to
    // roughly 70, 85 and 95 percent of it.
    const auto t = TextureCache::BudgetGcThresholds(2048ull << 20);
    EXPECT_EQ(t.trigger, 1'503'238'548u);
    EXPECT_EQ(t.pressure, 1'825'361'060u);
    EXPECT_EQ(t.critical, 2'040'109'420u);
}

TEST(GcThresholds, StartValuesFromTheBudget) {
    constexpr u64 GiB = 1ull << 30;
    constexpr u64 MiB = 1ull << 20;
    // Without the extension: fixed.
    EXPECT_EQ(TextureCache::InitialGcThresholds(false, 123),
              (TextureCache::GcThresholds{0, 0x60000000, 0xC0000000}));
    struct Case {
        u64 budget;
        TextureCache::GcThresholds expected;
    };
    // At 4 and 8 GiB, pressure is 40 percent and critical 80 percent of the budget (4 GiB gives
    // 1717986919 and 3435973837). Above 8 GiB the margins stay those of 8 GiB: 16 GiB minus 4.8
    // GiB gives pressure, 16 GiB minus 1.6 GiB gives critical, and the trigger becomes 4 GiB.
    const Case cases[] = {
        // Below 1 GiB the floors hold (the unsigned maximum would give about 2^64 here).
        {512 * MiB, {0, 3 * GiB / 2, 3 * GiB}},
        {1 * GiB, {0, 3 * GiB / 2, 3 * GiB}},
        {4 * GiB, {0, 1'717'986'919, 3'435'973'837}},
        {8 * GiB, {0, 8 * GiB - 6 * (8 * GiB) / 10, 8 * GiB - (8 * GiB) / 5}},
        {16 * GiB, {4 * GiB, 16 * GiB - 6 * (8 * GiB) / 10, 16 * GiB - (8 * GiB) / 5}},
    };
    for (const Case& c : cases) {
        const auto t = TextureCache::InitialGcThresholds(true, static_cast<s64>(c.budget));
        EXPECT_EQ(t, c.expected) << "budget " << (c.budget >> 20) << " MiB: " << t.trigger << " "
                                 << t.pressure << " " << t.critical;
        // At 512 MiB the 1.5 GiB pressure floor exceeds the budget, so the bound is the larger of
        // the budget and 3 GiB.
        EXPECT_LE(t.pressure, std::max<u64>(c.budget, 3 * GiB)) << (c.budget >> 20);
    }
}

TEST(GcThresholds, SamplerBudget) {
    EXPECT_EQ(TextureCache::SamplerBudget(28, 4000), 1024u);
    EXPECT_EQ(TextureCache::SamplerBudget(13, 4000), 4000u);
    // The sampler thresholds are 75, 87.5 and 93.75 percent of the budget: 768, 896 and 960 of
    // 1024, and 3000, 3500 and 3750 of 4000.
    EXPECT_EQ(TextureCache::SamplerGcThresholds(1024), (TextureCache::GcThresholds{768, 896, 960}));
    EXPECT_EQ(TextureCache::SamplerGcThresholds(4000),
              (TextureCache::GcThresholds{3000, 3500, 3750}));
}

// ---- View descriptions ----

AmdGpu::Image Descriptor(ImageType type, u32 data_format, u32 num_format, u32 depth, u32 base_array,
                         u32 last_array, u32 base_level, u32 last_level, bool pow2 = false) {
    // Builds an image descriptor with fixed address, size and tiling; the selectors 4 to 7 are
    // what FormatsAndSwizzles calls (R, G, B, A).
    AmdGpu::Image image{};
    image.base_address = 0x100000;
    image.data_format = data_format;
    image.num_format = num_format;
    image.width = 63;
    image.height = 63;
    image.dst_sel_x = 4;
    image.dst_sel_y = 5;
    image.dst_sel_z = 6;
    image.dst_sel_w = 7;
    image.type = static_cast<u64>(type);
    image.depth = depth;
    image.base_array = base_array;
    image.last_array = last_array;
    image.base_level = base_level;
    image.last_level = last_level;
    image.pow2pad = pow2;
    image.tiling_index = 8;
    return image;
}

TEST(ImageViewInfo, FromImageDescriptors) {
    struct Case {
        const char* name;
        AmdGpu::Image image;
        bool is_array;
        bool is_written;
        ImageType type;
        u32 base_layer;
        u32 layers;
        u32 base_level;
        u32 levels;
    };
    // A cube with last_array 7 gives a 6-layer 2D array, or 8 layers when padded to a power of
    // two. A 2D array viewed singly keeps only its base layer, and viewed as an array spans layers
    // 2 to 4, which is 3. A base of 9 against depth 3 becomes 3. Mips 2 to 5 give 4 levels, while
    // reversed bounds give one level at base 5. MSAA ignores last_level.
    const Case cases[] = {
        {"cube", Descriptor(ImageType::Cube, 10, 0, 0, 0, 7, 0, 0), false, false,
         ImageType::Color2DArray, 0, 6, 0, 1},
        {"cube pow2", Descriptor(ImageType::Cube, 10, 0, 0, 0, 7, 0, 0, true), false, false,
         ImageType::Color2DArray, 0, 8, 0, 1},
        {"2D array not as array", Descriptor(ImageType::Color2DArray, 10, 0, 5, 2, 4, 0, 0), false,
         false, ImageType::Color2D, 2, 1, 0, 1},
        {"2D array as array", Descriptor(ImageType::Color2DArray, 10, 0, 5, 2, 4, 0, 0), true,
         false, ImageType::Color2DArray, 2, 3, 0, 1},
        {"base array clamped", Descriptor(ImageType::Color2DArray, 10, 0, 3, 9, 9, 0, 0), true,
         false, ImageType::Color2DArray, 3, 1, 0, 1},
        {"mips", Descriptor(ImageType::Color2D, 10, 0, 0, 0, 0, 2, 5), false, false,
         ImageType::Color2D, 0, 1, 2, 4},
        {"mips reversed", Descriptor(ImageType::Color2D, 10, 0, 0, 0, 0, 5, 2), false, false,
         ImageType::Color2D, 0, 1, 5, 1},
        {"msaa", Descriptor(ImageType::Color2DMsaa, 10, 0, 0, 0, 0, 0, 2), false, false,
         ImageType::Color2DMsaa, 0, 1, 0, 1},
        {"1D array not as array", Descriptor(ImageType::Color1DArray, 10, 0, 3, 0, 3, 0, 0), false,
         false, ImageType::Color1D, 0, 1, 0, 1},
        {"3D", Descriptor(ImageType::Color3D, 10, 0, 7, 0, 0, 0, 0), false, true,
         ImageType::Color3D, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        // The second argument, false here, asks for a depth read, as in the R32 case of
        // FormatsAndSwizzles.
        const auto view = ImageViewInfo::FromDescriptor(c.image, false, c.is_array, c.is_written);
        EXPECT_EQ(view.type, c.type) << c.name;
        EXPECT_EQ(view.range.base.layer, c.base_layer) << c.name;
        EXPECT_EQ(view.range.extent.layers, c.layers) << c.name;
        EXPECT_EQ(view.range.base.level, c.base_level) << c.name;
        EXPECT_EQ(view.range.extent.levels, c.levels) << c.name;
        // Only the written 3D case expects a storage view.
        EXPECT_EQ(view.is_storage, c.is_written) << c.name;
    }
}

TEST(ImageViewInfo, FormatsAndSwizzles) {
    // A storage view of an sRGB descriptor: unorm, identity swizzle.
    auto storage = ImageViewInfo::FromDescriptor(
        Descriptor(ImageType::Color2D, 10, 9, 0, 0, 0, 0, 0), false, false, true);
    // The sRGB descriptor gives a unorm format with identity swizzle when viewed for storage, and
    // an sRGB format when sampled.
    EXPECT_EQ(storage.format, F::eR8G8B8A8Unorm);
    EXPECT_EQ(storage.mapping, vk::ComponentMapping{});
    auto sampled = ImageViewInfo::FromDescriptor(
        Descriptor(ImageType::Color2D, 10, 9, 0, 0, 0, 0, 0), false, false, false);
    EXPECT_EQ(sampled.format, F::eR8G8B8A8Srgb);
    // 4_4_4_4 with (R, G, B, A) selectors reads as (G, B, A, R).
    auto packed = ImageViewInfo::FromDescriptor(
        Descriptor(ImageType::Color2D, 19, 0, 0, 0, 0, 0, 0), false, false, false);
    using S = vk::ComponentSwizzle;
    EXPECT_EQ(packed.mapping, (vk::ComponentMapping{S::eG, S::eB, S::eA, S::eR}));
    // A depth read of an R32 float descriptor.
    auto depth = ImageViewInfo::FromDescriptor(Descriptor(ImageType::Color2D, 4, 7, 0, 0, 0, 0, 0),
                                               true, false, false);
    // A depth read turns the R32 float descriptor into the D32 float depth format.
    EXPECT_EQ(depth.format, F::eD32Sfloat);
    auto with_lod = Descriptor(ImageType::Color2D, 10, 0, 0, 0, 0, 0, 0);
    with_lod.min_lod = 0x180;
    // The view info keeps min_lod as the raw fixed-point value; BuildImageView converts it later,
    // 0x180 becoming 1.5.
    EXPECT_EQ(ImageViewInfo::FromDescriptor(with_lod, false, false, false).min_lod, 0x180u);
}

TEST(ImageViewInfo, FromTargets) {
    AmdGpu::ColorBuffer cb{};
    cb.info = (10u << 2) | (6u << 8); // 8_8_8_8 sRGB
    // The layers run from base 2 (low bits) to last 5 (from bit 13), which makes 4.
    cb.view = 2 | (5u << 13);
    const ImageViewInfo color{cb};
    EXPECT_EQ(color.format, F::eR8G8B8A8Srgb);
    EXPECT_EQ(color.type, ImageType::Color2DArray);
    EXPECT_EQ(color.range.base.layer, 2u);
    EXPECT_EQ(color.range.extent.layers, 4u);
    cb.info |= 1u << 7; // linear general: base layer 0
    // With the bit-7 flag the base is forced to 0, so last layer 2 gives 3 layers from 0.
    cb.view = 2 | (2u << 13);
    const ImageViewInfo general{cb};
    EXPECT_EQ(general.range.base.layer, 0u);
    EXPECT_EQ(general.range.extent.layers, 3u);

    AmdGpu::DepthBuffer db{};
    db.z_info = 3;       // Z32 float
    db.stencil_info = 1; // stencil 8
    // The view spans base 1 to last 1, one layer; with this depth control the view is expected to
    // be storage.
    const ImageViewInfo depth{db, AmdGpu::DepthView{1 | (1u << 13)}, AmdGpu::DepthControl{4}};
    EXPECT_EQ(depth.format, F::eD32SfloatS8Uint);
    EXPECT_TRUE(depth.is_storage);
    EXPECT_EQ(depth.type, ImageType::Color2D);
    EXPECT_EQ(depth.range.base.layer, 1u);
    EXPECT_EQ(depth.range.extent.layers, 1u);
}

// ---- View create-infos ----

VideoCore::ImageViewBuildInput Input(u32 levels, u32 layers) {
    VideoCore::ImageViewBuildInput in;
    in.image_levels = levels;
    in.image_layers = layers;
    in.pixel_format = F::eR8G8B8A8Unorm;
    // The usage offers both sampled and storage, so tests can see which of them the builder keeps.
    in.usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage;
    return in;
}

TEST(ImageViewBuild, ClampsRangesTheImageLacks) {
    auto in = Input(4, 1);
    // The image has levels 0 to 3, so base 3 leaves room for only 1 of the 2 requested levels.
    in.info.range.base.level = 3;
    in.info.range.extent.levels = 2;
    auto build = VideoCore::BuildImageView(in);
    EXPECT_TRUE(build.was_clamped);
    EXPECT_EQ(build.base_level, 3u);
    EXPECT_EQ(build.levels, 1u);
    EXPECT_EQ(build.clamped.range.extent.levels, 1u);
    // Zero counts become one; bases past the end become the last.
    in = Input(2, 3);
    // Bases 5 and 7 exceed the last level 1 and last layer 2 and are pulled back to them; zero
    // counts become 1.
    in.info.range = {{5, 7}, {0, 0}};
    build = VideoCore::BuildImageView(in);
    EXPECT_TRUE(build.was_clamped);
    EXPECT_EQ(build.base_level, 1u);
    EXPECT_EQ(build.levels, 1u);
    EXPECT_EQ(build.base_layer, 2u);
    EXPECT_EQ(build.layers, 1u);
    // A fitting range is left alone; storage usage only for storage views.
    in = Input(2, 3);
    in.info.range = {{0, 1}, {2, 2}};
    build = VideoCore::BuildImageView(in);
    EXPECT_FALSE(build.was_clamped);
    // A non-storage view drops the storage usage bit.
    EXPECT_EQ(build.usage, vk::ImageUsageFlagBits::eSampled);
    in.info.is_storage = true;
    EXPECT_EQ(VideoCore::BuildImageView(in).usage,
              vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage);
}

TEST(ImageViewBuild, DepthAndStencilAspects) {
    auto in = Input(1, 1);
    in.pixel_format = F::eD32SfloatS8Uint;
    in.aspect_mask = vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil;
    in.info.format = F::eR32Sfloat;
    // On a depth-stencil image the view's format only selects an aspect: R32 float selects depth
    // and R8 uint selects stencil, while the image's format is kept.
    auto build = VideoCore::BuildImageView(in);
    EXPECT_EQ(build.format, F::eD32SfloatS8Uint);
    EXPECT_EQ(build.aspect, vk::ImageAspectFlagBits::eDepth);
    in.info.format = F::eR8Uint;
    build = VideoCore::BuildImageView(in);
    EXPECT_EQ(build.format, F::eD32SfloatS8Uint);
    EXPECT_EQ(build.aspect, vk::ImageAspectFlagBits::eStencil);
    in.info.format = F::eR16G16Unorm;
    build = VideoCore::BuildImageView(in);
    EXPECT_EQ(build.format, F::eR16G16Unorm);
    // Any other view format is used as it is, with both aspects.
    EXPECT_EQ(build.aspect, vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
}

TEST(ImageViewBuild, MinimumLodNeedsTheExtension) {
    auto in = Input(4, 1);
    in.info.range.extent.levels = 4;
    in.info.min_lod = 0x180; // 1.5
    // Without the extension no minimum LOD is set, whatever the value.
    EXPECT_FALSE(VideoCore::BuildImageView(in).has_min_lod);
    // A device that has the extension (lavapipe does not).
    in.min_lod_extension = true;
    auto build = VideoCore::BuildImageView(in);
    EXPECT_TRUE(build.has_min_lod);
    // 0x180 divided by 256 is 1.5.
    EXPECT_EQ(build.min_lod, 1.5f);
    in.info.min_lod = 0xFFF; // 15.99..., limited to the last level
    // 0xFFF divided by 256 is about 15.996, which is limited to 3.0, the last of the 4 levels.
    EXPECT_EQ(VideoCore::BuildImageView(in).min_lod, 3.0f);
    in.info.min_lod = 0;
    // A zero value means no minimum LOD.
    EXPECT_FALSE(VideoCore::BuildImageView(in).has_min_lod);
}

TEST(ImageViewBuild, HdBackingFormatsAndMips) {
    auto in = Input(3, 1);
    in.pixel_format = F::eR8G8B8A8Srgb;
    in.info.format = F::eR8G8B8A8Srgb;
    in.info.range.extent.levels = 3;
    in.hd = true;
    in.hd_format = F::eBc7SrgbBlock;
    in.hd_mips = 5;
    // The HD format replaces the view's format, and hd_mips 5 overrides the 3 requested levels.
    auto build = VideoCore::BuildImageView(in);
    EXPECT_EQ(build.format, F::eBc7SrgbBlock);
    EXPECT_EQ(build.levels, 5u);
    in.info.format = F::eR8G8B8A8Unorm;
    in.info.range.extent.levels = 2;
    build = VideoCore::BuildImageView(in);
    // The unorm view selects the unorm block counterpart, and its 2 requested levels are kept
    // below hd_mips.
    EXPECT_EQ(build.format, F::eBc7UnormBlock);
    EXPECT_EQ(build.levels, 2u);
    // A storage view of an sRGB format uses its UNORM counterpart.
    in.hd = false;
    in.info.format = F::eB8G8R8A8Srgb;
    in.info.is_storage = true;
    // With hd cleared, the storage view of B8G8R8A8 sRGB takes its unorm counterpart.
    EXPECT_EQ(VideoCore::BuildImageView(in).format, F::eB8G8R8A8Unorm);
}

// ---- Sampler create-infos ----

constexpr VideoCore::SamplerCaps kAnisoDevice{.sampler_anisotropy = true,
                                              .max_sampler_anisotropy = 16.0f,
                                              .max_sampler_lod_bias = 16.0f,
                                              .custom_border_color = true};

AmdGpu::Sampler Bilinear() {
    // Both filters are set to 1; the Anisotropy test contrasts this with min filter 0 and 3.
    AmdGpu::Sampler s{};
    s.xy_mag_filter = 1;
    s.xy_min_filter = 1;
    return s;
}

struct ForcedLevel {
    // RAII sets the global forced anisotropy level and resets it to 0 in the destructor, so a
    // failing assertion does not leak the level into later tests.
    explicit ForcedLevel(s32 level) {
        VideoCore::SetForcedAnisotropy(level);
    }
    ~ForcedLevel() {
        VideoCore::SetForcedAnisotropy(0);
    }
};

TEST(SamplerBuild, Anisotropy) {
    {
        ForcedLevel forced{16};
        // A forced level of 16 enables anisotropy at 16 on a bilinear sampler.
        auto b = VideoCore::BuildSampler(kAnisoDevice, Bilinear(), {}, false, 0.0f, nullptr);
        EXPECT_TRUE(b.ci.anisotropyEnable);
        EXPECT_EQ(b.ci.maxAnisotropy, 16.0f);
        // With the fourth argument true, anisotropy stays off and maxAnisotropy is 1.
        b = VideoCore::BuildSampler(kAnisoDevice, Bilinear(), {}, true, 0.0f, nullptr);
        EXPECT_FALSE(b.ci.anisotropyEnable);
        EXPECT_EQ(b.ci.maxAnisotropy, 1.0f);
        auto point = Bilinear();
        point.xy_min_filter = 0;
        // Min filter 0 turns anisotropy off even under a forced level.
        EXPECT_FALSE(VideoCore::BuildSampler(kAnisoDevice, point, {}, false, 0, nullptr)
                         .ci.anisotropyEnable);
    }
    auto aniso = Bilinear();
    aniso.xy_min_filter = 3;
    aniso.max_aniso_ratio = 2;
    {
        ForcedLevel forced{8};
        // The forced level 8 replaces the sampler's own ratio.
        EXPECT_EQ(
            VideoCore::BuildSampler(kAnisoDevice, aniso, {}, false, 0, nullptr).ci.maxAnisotropy,
            8.0f);
    }
    // Unforced, a max_aniso_ratio of 2 gives 1 << 2 = 4.
    EXPECT_EQ(VideoCore::BuildSampler(kAnisoDevice, aniso, {}, false, 0, nullptr).ci.maxAnisotropy,
              4.0f);
    auto plain = kAnisoDevice;
    plain.sampler_anisotropy = false;
    // A device without anisotropy support disables it, whatever the sampler asks for.
    const auto b = VideoCore::BuildSampler(plain, aniso, {}, false, 0, nullptr);
    EXPECT_FALSE(b.ci.anisotropyEnable);
    EXPECT_EQ(b.ci.maxAnisotropy, 1.0f);
}

TEST(SamplerBuild, LodFieldsAndBias) {
    auto s = Bilinear();
    s.lod_bias = 0x2000; // -8192 / 256 = -32
    s.min_lod = 0x100;
    s.max_lod = 0xFFF;
    auto caps = kAnisoDevice;
    caps.max_sampler_lod_bias = 100.0f;
    auto b = VideoCore::BuildSampler(caps, s, {}, false, 0.0f, nullptr);
    EXPECT_EQ(b.ci.mipLodBias, -32.0f);
    // min_lod 0x100 / 256 is 1.0, and max_lod 0xFFF / 256 is 15.99609375.
    EXPECT_EQ(b.ci.minLod, 1.0f);
    EXPECT_EQ(b.ci.maxLod, 15.99609375f);
    // A maximum below the minimum is raised to it (Vulkan requires maxLod >= minLod).
    s.max_lod = 0x80;
    EXPECT_EQ(VideoCore::BuildSampler(caps, s, {}, false, 0.0f, nullptr).ci.maxLod, 1.0f);
    caps.max_sampler_lod_bias = 16.0f;
    // A bias of -32 plus 0.5 is -31.5, clamped to -16 by the device's limit of 16.
    EXPECT_EQ(VideoCore::BuildSampler(caps, s, {}, false, 0.5f, nullptr).ci.mipLodBias, -16.0f);
    s.lod_bias = 0x80; // +0.5
    // The fifth argument is added to the sampler's bias: 0.5 + 0.25 = 0.75.
    EXPECT_EQ(VideoCore::BuildSampler(caps, s, {}, false, 0.25f, nullptr).ci.mipLodBias, 0.75f);
}

TEST(SamplerBuild, CustomBorderFromTheGuestTable) {
    auto s = Bilinear();
    s.border_color_type = 3;
    s.border_color_ptr = 5;
    // The + turns the captureless lambda into a function pointer, so it records the address
    // through a static instead of a capture.
    static u64 read_at = 0;
    const auto reader = +[](u64 address, std::array<f32, 4>& color) {
        read_at = address;
        color = {0.25f, 0.5f, 0.75f, 1.0f};
        return true;
    };
    auto b = VideoCore::BuildSampler(kAnisoDevice, s, AmdGpu::BorderColorBuffer{0x1234}, false, 0,
                                     reader);
    // The entry address is the table base 0x1234 shifted left by 8, plus 16 bytes per entry times
    // index 5.
    EXPECT_EQ(read_at, 0x123400u + 16 * 5);
    ASSERT_TRUE(b.custom_border.has_value());
    EXPECT_EQ((*b.custom_border)[2], 0.75f);
    EXPECT_EQ(b.ci.borderColor, vk::BorderColor::eFloatCustomEXT);
    // An unmapped table entry gives transparent black instead of a fault.
    const auto unmapped = +[](u64, std::array<f32, 4>&) { return false; };
    b = VideoCore::BuildSampler(kAnisoDevice, s, {}, false, 0, unmapped);
    ASSERT_TRUE(b.custom_border.has_value());
    // When the reader reports failure, the border is all zeros.
    EXPECT_EQ(*b.custom_border, (std::array<f32, 4>{}));
    // Without the extension: opaque black.
    auto caps = kAnisoDevice;
    caps.custom_border_color = false;
    b = VideoCore::BuildSampler(caps, s, {}, false, 0, reader);
    // Without custom border support, the border color is not read and the fallback flag is set
    // instead.
    EXPECT_TRUE(b.border_fallback);
    EXPECT_FALSE(b.custom_border.has_value());
    EXPECT_EQ(b.ci.borderColor, vk::BorderColor::eFloatOpaqueBlack);
}

} // namespace
