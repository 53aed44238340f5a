// Refresh from guest memory, page tracking with real write faults, write-back, garbage
// collection, samplers and metadata surfaces.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tex_cache_fixture.h"
#include "tiling_reference.h"
#include "video_core/texture_cache/tex_replace.h"
#include "video_core/texture_cache/texture_cache_stats.h"

namespace TexTest {
namespace {

using VideoCore::CpuDirty;
using VideoCore::Dirty;
using VideoCore::GpuDirty;
using VideoCore::GpuModified;
using VideoCore::MaybeCpuDirty;
using VideoCore::Registered;

// Reads the global count of uploaded image bytes. The tests take it before and after UpdateImage,
// and an unchanged value means the refresh uploaded nothing.
u64 Uploads() {
    return VtStats::image_upload_bytes.load();
}

// ---- Refresh ----

TEST(TextureRefresh, LinearUploadReadsBackTheGuestBytes) {
    // Tile mode 8 is the mode the garbage-collection test below calls linear. A 100x60 image with
    // three levels gives level sizes that are not powers of two. Each level is compared through
    // Texels on both sides, with the guest side read at that level's mips_layout offset.
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 100, 60, 10, 0, 8, 3);
    FillGuest(base, info.guest_size, 11);
    const ImageId id = t.FindAndUpdate(info);
    Image& image = t.Get(id);
    // FindAndUpdate must leave the new image fully refreshed, with none of the Dirty bits set.
    EXPECT_EQ(image.flags & Dirty, 0u);
    const auto guest = GuestBytes(base, info.guest_size);
    for (u32 m = 0; m < 3; ++m) {
        const auto held = t.ReadLevel(image, m);
        EXPECT_EQ(TexCache::Texels(info, m, held.data()),
                  TexCache::Texels(info, m, guest.data() + info.mips_layout[m].offset))
            << "level " << m;
    }
}

// Each case is uploaded by the cache and compared, level by level, with TilingReference's
// independent CPU detiling of the same guest bytes.
TEST(TextureRefresh, TiledUploadMatchesTheCpuDetiler) {
    TexCache t;
    const VAddr base = NewGuestRange(4 << 20);
    struct Case {
        u32 tile;
        u32 data_format;
        u32 width;
        u32 height;
        u32 levels;
    };
    const Case cases[] = {
        {13, 10, 64, 64, 2},  // Thin1DThin, 32-bit
        {14, 10, 128, 64, 1}, // Thin2DThin, 32-bit
        {10, 3, 64, 32, 1},   // Display2DThin, 16-bit
    };
    VAddr at = base;
    for (const Case& c : cases) {
        const ImageInfo info = Surface(at, c.width, c.height, c.data_format, 0, c.tile, c.levels);
        // Seeding the fill with the tile mode gives each case different guest contents.
        FillGuest(at, info.guest_size, c.tile);
        const auto tiled = GuestBytes(at, info.guest_size);
        const auto linear =
            TilingReference::Detile(TilingReference::TiledLayout(info, info.levels), tiled);
        const ImageId id = t.FindAndUpdate(info);
        for (u32 m = 0; m < c.levels; ++m) {
            const auto held = t.ReadLevel(t.Get(id), m);
            EXPECT_EQ(TexCache::Texels(info, m, held.data()),
                      TexCache::Texels(info, m, linear.data() + info.mips_layout[m].offset))
                << "tile " << c.tile << " level " << m;
        }
        // Rounds the guest size up to a whole MiB so each case starts on its own MiB boundary. For
        // example, a case of 0x8000 bytes moves the next one 0x100000 further on.
        at += (info.guest_size + 0xFFFFF) & ~0xFFFFFull;
    }
}

/// An image of 64x64 RGBA8 rows (four pages) that starts 256 bytes into a page.
struct Offset {
    // With a lead of 0x100, the 16 KiB of texels end at 0x4100. The image therefore touches five
    // pages, and its first page also holds 256 bytes that are not part of it.
    static constexpr u64 kLead = 0x100;
};

// A write outside the image, in one of its watched pages, only makes it MaybeCpuDirty. The refresh
// then finds the contents unchanged and uploads nothing.
TEST(TextureRefresh, UnchangedMaybeDirtyImageIsNotUploaded) {
    TexCache t;
    const VAddr page = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(page + Offset::kLead, 64, 64);
    // Fills the 0x100-byte lead as well as the whole image, so both the write below the image and
    // the later hash see known bytes.
    FillGuest(page, 0x8000, 5);
    const ImageId id = t.FindAndUpdate(info);
    // A write just below the image in its first page: that page is unwatched.
    *reinterpret_cast<volatile u32*>(page) = 0x12345678;
    EXPECT_EQ(t.hooks.write_faults, 1u);
    Image& image = t.Get(id);
    EXPECT_TRUE(image.flags & MaybeCpuDirty);
    // Only the written page loses its watcher; the image's other pages stay watched.
    EXPECT_EQ(t.Watchers(page), 0u);
    EXPECT_EQ(t.Watchers(page + 0x1000), 1u);
    const u64 before = Uploads();
    t.cache->UpdateImage(id);
    EXPECT_EQ(Uploads(), before);
    EXPECT_EQ(image.flags & Dirty, 0u);
    // After the refresh the first page is watched again, so the next write there faults again.
    EXPECT_EQ(t.Watchers(page), 1u);
}

// Once the first page is unwatched, later writes to it raise no fault, so the refresh of a
// MaybeCpuDirty image must check more than the bytes near the first write. Row 12 starts at 0x100
// + 12 × 256 = 0xD00, still inside that page.
TEST(TextureRefresh, WritesPastTheFirstTexelsAreNotMissed) {
    TexCache t;
    const VAddr page = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(page + Offset::kLead, 64, 64);
    FillGuest(page, 0x8000, 6);
    const ImageId id = t.FindAndUpdate(info);
    *reinterpret_cast<volatile u32*>(page) = 1; // unwatches the first page
    // Row 12 lies in the unwatched page: this write faults nowhere.
    const VAddr row12 = info.guest_address + 12 * 64 * 4;
    ASSERT_LT(row12, page + 0x1000);
    *reinterpret_cast<volatile u32*>(row12) = 0xCAFEF00D;
    // The count still holds only the fault from the first write.
    EXPECT_EQ(t.hooks.write_faults, 1u);
    const u64 before = Uploads();
    t.cache->UpdateImage(id);
    EXPECT_GT(Uploads(), before);
    const auto held = t.ReadLevel(t.Get(id), 0);
    u32 texel = 0;
    // Row 12 of level 0 starts 12 × 64 × 4 = 3072 bytes into the level's data, which must now hold
    // the written value.
    std::memcpy(&texel, held.data() + 12 * 64 * 4, 4);
    EXPECT_EQ(texel, 0xCAFEF00Du);
}

// A GPU-modified image is refreshed by hashing each level. Only a level whose guest bytes changed
// is uploaded again, so GPU rendering in unchanged levels survives.
TEST(TextureRefresh, GpuModifiedImageUploadsOnlyChangedLevels) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 64, 64, 10, 0, 8, 2);
    FillGuest(base, info.guest_size, 9);
    const ImageId id = t.Find(info);
    Image& image = t.Get(id);
    // The flags are set by hand so the first UpdateImage takes the GPU-modified path and hashes
    // both levels.
    image.flags = Registered | GpuModified | CpuDirty;
    t.cache->UpdateImage(id); // both levels hashed and uploaded
    t.Clear(image, 0.0f);     // the GPU renders zeros
    // Marks the image CPU-dirty again so the second UpdateImage compares each level's hash with
    // guest memory.
    image.flags |= CpuDirty;
    // Only level 1 of the guest memory changes.
    FillGuest(base + info.mips_layout[1].offset, info.mips_layout[1].size, 99);
    t.cache->UpdateImage(id);
    const auto level0 = TexCache::Texels(info, 0, t.ReadLevel(image, 0).data());
    // Level 0's guest bytes did not change, so its texels are still the zeros from the clear
    // rather than the seed-9 fill.
    EXPECT_TRUE(std::all_of(level0.begin(), level0.end(), [](u8 b) { return b == 0; }));
    const auto guest = GuestBytes(base, info.guest_size);
    EXPECT_EQ(TexCache::Texels(info, 1, t.ReadLevel(image, 1).data()),
              TexCache::Texels(info, 1, guest.data() + info.mips_layout[1].offset));
}

// A four-sample image is not filled from guest memory: UpdateImage uploads nothing and leaves
// every Dirty bit set.
TEST(TextureRefresh, MultisampledImagesAreNotRefreshed) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    ImageInfo info = Surface(base, 32, 32);
    info.num_samples = 4;
    const ImageId id = t.Find(info);
    const u64 before = Uploads();
    t.cache->UpdateImage(id);
    EXPECT_EQ(Uploads(), before);
    EXPECT_EQ(t.Get(id).flags & Dirty, Dirty);
}

// ---- Tracking ----

TEST(TextureTracking, OneByteWriteDirtiesAndUnwatchesTheImage) {
    // A write inside a tracked image sets CpuDirty and drops the watchers on all of its pages at
    // once, unlike a write beside it in a shared page. The refresh puts the watchers back.
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 64, 64); // four pages
    const ImageId id = t.FindAndUpdate(info);
    for (u64 p = 0; p < 4; ++p) {
        EXPECT_EQ(t.Watchers(base + p * 0x1000), 1u) << p;
    }
    EXPECT_TRUE(t.cache->IsUpToDate(id));
    *reinterpret_cast<volatile u8*>(base + 0x2345) = 1;
    Image& image = t.Get(id);
    // The byte at 0x2345 lies in the third of the four pages, yet every page loses its watcher
    // below.
    EXPECT_TRUE(image.flags & CpuDirty);
    EXPECT_FALSE(image.IsTracked());
    EXPECT_FALSE(t.cache->IsUpToDate(id));
    for (u64 p = 0; p < 4; ++p) {
        EXPECT_EQ(t.Watchers(base + p * 0x1000), 0u) << p;
    }
    t.cache->UpdateImage(id);
    // UpdateImage watches the pages again and clears all Dirty bits.
    EXPECT_EQ(t.Watchers(base), 1u);
    EXPECT_EQ(image.flags & Dirty, 0u);
}

// Writes outside the image in its head or tail page narrow the tracked range instead of dirtying
// the image. FreeImage then releases the watchers on every page.
TEST(TextureTracking, HeadAndTailPagesAndWatchersAfterDelete) {
    TexCache t;
    const VAddr page = NewGuestRange(1 << 20);
    // 64 rows of 256 bytes from 0x100: pages 0 to 4, the last one partly.
    const ImageInfo info = Surface(page + 0x100, 64, 64);
    const ImageId id = t.FindAndUpdate(info);
    Image& image = t.Get(id);
    // Finds the page holding the last byte: guest_address_end is page + 0x4100, so page + 0x40FF
    // masked to 4 KiB gives page + 0x4000.
    const VAddr last_page = (image.guest_address_end - 1) & ~0xFFFull;
    EXPECT_EQ(last_page, page + 0x4000);
    t.cache->InvalidateMemory(page + 0x10, 4); // below the image, in its first page
    EXPECT_EQ(t.Watchers(page), 0u);
    // The tracked range now starts at the next page boundary, the first page lying wholly inside
    // the image.
    EXPECT_EQ(image.track_addr.Load(), page + 0x1000);
    EXPECT_FALSE(image.flags & CpuDirty);
    // The hash is kept, so a later refresh can still tell whether the image's bytes changed.
    EXPECT_NE(image.hash, 0u);
    t.cache->InvalidateMemory(last_page + 0x800, 4); // past its end, in its last page
    EXPECT_EQ(t.Watchers(last_page), 0u);
    // The tracked end is exclusive, so it drops back to the start of the last page.
    EXPECT_EQ(image.track_addr_end.Load(), last_page);
    for (u64 p = 1; p < 4; ++p) {
        EXPECT_EQ(t.Watchers(page + p * 0x1000), 1u) << p;
    }
    EXPECT_FALSE(image.flags & CpuDirty);
    // Deleting it gives every watcher back.
    t.cache->FreeImage(id);
    for (u64 p = 0; p <= 4; ++p) {
        EXPECT_EQ(t.Watchers(page + p * 0x1000), 0u) << p;
    }
}

// An image smaller than a page: a write beside it leaves it MaybeCpuDirty. Because its only page
// is now unwatched, the image is not tracked at all.
TEST(TextureTracking, SmallImageInsideTheWrittenPage) {
    TexCache t;
    const VAddr page = NewGuestRange(1 << 20);
    FillGuest(page, 0x1000, 1);
    const ImageInfo info = Surface(page + 0x400, 8, 8); // 256 bytes in the middle of a page
    const ImageId id = t.FindAndUpdate(info);
    EXPECT_EQ(t.Watchers(page), 1u);
    *reinterpret_cast<volatile u32*>(page + 0x10) = 7;
    Image& image = t.Get(id);
    EXPECT_TRUE(image.flags & MaybeCpuDirty);
    EXPECT_FALSE(image.flags & CpuDirty);
    EXPECT_FALSE(image.IsTracked());
    EXPECT_NE(image.hash, 0u);
    EXPECT_EQ(t.Watchers(page), 0u);
}

// A GPU write range that starts inside the image but not at its guest address leaves the image
// clean. A range starting at the address sets GpuDirty alone, without CpuDirty.
TEST(TextureTracking, GpuWritesMarkOnlyTheImageAtTheAddress) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId id = t.FindAndUpdate(Surface(base, 64, 64));
    Image& image = t.Get(id);
    t.cache->InvalidateMemoryFromGPU(base + 256, 64);
    EXPECT_EQ(image.flags & Dirty, 0u);
    t.cache->InvalidateMemoryFromGPU(base, 64);
    EXPECT_EQ(image.flags & Dirty, GpuDirty);
}

// Unmapping any part of an image removes the whole image: it is unregistered and its watchers and
// page entries go at once. Its slot stays valid until the reap that follows Drain.
TEST(TextureTracking, UnmapDeletesWholeImages) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId id = t.FindAndUpdate(Surface(base, 64, 64));
    t.cache->UnmapMemory(base + 0x1000, 0x10);
    EXPECT_FALSE(t.Get(id).flags & Registered);
    EXPECT_EQ(t.Watchers(base), 0u);
    EXPECT_TRUE(t.cache->PageImages(base).empty());
    t.Drain();
    t.cache->ReapDeletedImages();
    EXPECT_FALSE(t.cache->Images().is_valid(id));
}

// ---- Write-back ----

TEST(TextureWriteBack, LinearStorageImagesUnderTheSwitch) {
    // A storage binding of a linear image queues a download to guest memory only while
    // SetReadbackLinearForTesting is on. ProcessDownloadImages writes the image's current contents
    // back.
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 32, 32);
    FillGuest(base, info.guest_size, 2);
    const ImageId id = t.FindAndUpdate(info);
    auto desc = Desc(info, BindingType::Storage);
    desc.view_info.is_storage = true;
    (void)t.cache->FindTexture(id, desc);
    EXPECT_EQ(t.cache->NumPendingDownloads(), 0u); // switch off
    t.cache->SetReadbackLinearForTesting(true);
    (void)t.cache->FindTexture(id, desc);
    EXPECT_EQ(t.cache->NumPendingDownloads(), 1u);
    t.Clear(t.Get(id), 1.0f);
    t.cache->ProcessDownloadImages();
    EXPECT_EQ(t.cache->NumPendingDownloads(), 0u);
    const auto guest = GuestBytes(base, info.guest_size);
    // The clear to 1.0 reaches guest memory as 0xFF in every byte of the image.
    EXPECT_TRUE(std::all_of(guest.begin(), guest.end(), [](u8 b) { return b == 0xFF; }));
    // A queued image that is deleted is not written.
    (void)t.cache->FindTexture(id, desc);
    EXPECT_EQ(t.cache->NumPendingDownloads(), 1u);
    // Freeing the image also drops its queued download.
    t.cache->FreeImage(id);
    EXPECT_EQ(t.cache->NumPendingDownloads(), 0u);
}

// ---- Garbage collection ----

/// Registers `count` images of 1 MiB (guest size) at tick 0.
std::vector<ImageId> MegabyteImages(TexCache& t, u32 count, u32 tile = 8) {
    // Format 10 is 32 bits per texel in the tiling cases above, so 512 × 512 × 4 bytes is 1 MiB.
    // Each image gets its own MiB of guest range.
    const VAddr base = NewGuestRange(u64{count} << 20);
    std::vector<ImageId> ids;
    for (u32 i = 0; i < count; ++i) {
        ids.push_back(t.Find(Surface(base + (u64{i} << 20), 512, 512, 10, 0, tile)));
    }
    return ids;
}

// Counts how many of the ids are still registered. Eviction shows as a cleared Registered flag
// while the slot stays readable through Get.
u32 Registered_(TexCache& t, const std::vector<ImageId>& ids) {
    u32 n = 0;
    for (const ImageId id : ids) {
        n += (t.Get(id).flags & Registered) ? 1 : 0;
    }
    return n;
}

// Each RunGarbageCollector call advances the cache's tick by one, which the young-tick test below
// relies on.
void AdvanceTicks(TexCache& t, u32 n) {
    for (u32 i = 0; i < n; ++i) {
        t.cache->RunGarbageCollector();
    }
}

// Sets the static forced budget for this scope and writes ~0ull back on destruction, so the forced
// value does not carry over to later tests in the same process.
struct ForcedBudget {
    explicit ForcedBudget(u64 bytes) {
        TextureCache::SetForcedGcBudgetForTesting(bytes);
    }
    ~ForcedBudget() {
        TextureCache::SetForcedGcBudgetForTesting(~0ull);
    }
};

// The three thresholds come out close to 70, 85 and 95 percent of the forced 2048 MiB. For
// example, 0.7 × 2,147,483,648 is about 1,503,238,554.
TEST(TextureGc, ForcedBudgetSetsTheThresholds) {
    FakeBudgetDevice device;
    TexCache t{device.Facts()};
    const ForcedBudget forced{2048ull << 20};
    t.cache->RunGarbageCollector();
    EXPECT_EQ(t.cache->ImageThresholds(),
              (TextureCache::GcThresholds{1'503'238'548, 1'825'361'060, 2'040'109'420}));
}

// Without the memory-budget extension the forced budget is ignored, and the thresholds keep their
// values for such a device, with a trigger of zero.
TEST(TextureGc, ForcedBudgetWithoutTheExtensionChangesNothing) {
    TexCache t; // lavapipe: no memory-budget extension
    const ForcedBudget forced{2048ull << 20};
    t.cache->RunGarbageCollector();
    EXPECT_EQ(t.cache->ImageThresholds(), (TextureCache::GcThresholds{0, 0x60000000, 0xC0000000}));
}

// 69 MiB is below the 70 MiB trigger of a 100 MiB budget, so 200 collections evict nothing even
// though all four images are old.
TEST(TextureGc, NothingBelowTheTrigger) {
    FakeBudgetDevice device;
    TexCache t{device.Facts()};
    const ForcedBudget forced{100ull << 20};
    const auto ids = MegabyteImages(t, 4);
    device.usage = 69ull << 20;
    AdvanceTicks(t, 200);
    EXPECT_EQ(Registered_(t, ids), 4u);
}

// All 30 images share tick 0, so after 100 ticks each is old enough, and the eviction order
// checked below is their creation order.
TEST(TextureGc, PressureEvictsAndHalvesTheBudget) {
    FakeBudgetDevice device;
    TexCache t{device.Facts()};
    const ForcedBudget forced{100ull << 20}; // trigger 70, pressure 85, critical 95 MiB
    const auto ids = MegabyteImages(t, 30);
    AdvanceTicks(t, 100);
    device.usage = 90ull << 20;
    // 6 evictions bring 90 MiB below 85, then the remaining 14 of the budget halve to 7.
    t.cache->RunGarbageCollector();
    EXPECT_EQ(Registered_(t, ids), 30u - 13u);
    // The oldest went first.
    for (u32 i = 0; i < 13; ++i) {
        EXPECT_FALSE(t.Get(ids[i]).flags & Registered) << i;
    }
}

// After 34 evictions the usage counts as 120 − 34 = 86 MiB, the figure the report prints against
// the 85 MiB pressure threshold. Stdout is captured to read that report.
TEST(TextureGc, CriticalUseRunsTheAggressivePass) {
    FakeBudgetDevice device;
    TexCache t{device.Facts()};
    const ForcedBudget forced{100ull << 20};
    const auto ids = MegabyteImages(t, 60);
    AdvanceTicks(t, 200);
    device.usage = 120ull << 20;
    testing::internal::CaptureStdout();
    t.cache->RunGarbageCollector();
    const std::string out = testing::internal::GetCapturedStdout();
    // First pass: 20 (down to 100 MiB). Aggressive pass: 5 to 95, the 6th below critical
    // quarters the remaining 34 to 8: 14 in all.
    EXPECT_EQ(Registered_(t, ids), 60u - 34u);
    EXPECT_NE(out.find("Texture cache: memory pressure, 86 of 85 MiB (critical 95): 34 images "
                       "evicted, 0 written back since the last report"),
              std::string::npos)
        << out;
}

// Collection starts at tick 0, so images made before the first collection are old enough at once.
// Images made at tick 1 outlive ten more collections but not twenty.
TEST(TextureGc, YoungTicksOnlyFreeTickZero) {
    TexCache t; // without the extension every collection walks
    const auto first = MegabyteImages(t, 2);
    t.cache->RunGarbageCollector(); // tick 0: images of tick 0 may go
    EXPECT_EQ(Registered_(t, first), 0u);
    const auto second = MegabyteImages(t, 2); // made at tick 1
    AdvanceTicks(t, 10);
    EXPECT_EQ(Registered_(t, second), 2u);
    AdvanceTicks(t, 10);
    EXPECT_EQ(Registered_(t, second), 0u);
}

// GPU-only-modified images are evicted only under pressure. Even then, only the linear one (tile
// 8) is evicted and written back to guest memory; the tiled one (tile 14) stays registered.
TEST(TextureGc, RenderedImagesAreWrittenBackOnlyWhenLinearAndPressured) {
    FakeBudgetDevice device;
    TexCache t{device.Facts()};
    const ForcedBudget forced{100ull << 20};
    const auto linear = MegabyteImages(t, 1, 8);
    const auto tiled = MegabyteImages(t, 1, 14);
    for (const ImageId id : {linear[0], tiled[0]}) {
        // Setting the flags to Registered alone drops the dirty bits, so after the clear the image
        // is modified by the GPU only.
        t.Get(id).flags = Registered;
        t.Clear(t.Get(id), 1.0f);
        ASSERT_TRUE(t.Get(id).IsGpuOnlyModified());
    }
    AdvanceTicks(t, 100);
    // 75 MiB lies between the 70 MiB trigger and the 85 MiB pressure threshold.
    device.usage = 75ull << 20; // above the trigger, not pressured
    t.cache->RunGarbageCollector();
    EXPECT_TRUE(t.Get(linear[0]).flags & Registered);
    EXPECT_TRUE(t.Get(tiled[0]).flags & Registered);
    device.usage = 90ull << 20;
    testing::internal::CaptureStdout();
    t.cache->RunGarbageCollector();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(t.Get(linear[0]).flags & Registered);
    EXPECT_TRUE(t.Get(tiled[0]).flags & Registered);
    const Image& written = t.Get(linear[0]);
    // Only the first 512 × 4 bytes are checked, which is one row of the written-back image, all
    // 0xFF from the clear.
    const auto guest = GuestBytes(written.guest_address, 512 * 4);
    EXPECT_TRUE(std::all_of(guest.begin(), guest.end(), [](u8 b) { return b == 0xFF; }));
    EXPECT_NE(out.find("1 images evicted, 1 written back"), std::string::npos) << out;
}

// When the replacement glyph set changes, the next collection marks CPU-dirty only the images that
// carry a replacement_key, so they get uploaded again. An image without a key is left alone.
TEST(TextureGc, ReplacementSwitchesRedirtyReplacedImages) {
    FakeBudgetDevice device;
    TexCache t{device.Facts()};
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId replaced = t.FindAndUpdate(Surface(base, 64, 64));
    const ImageId plain = t.FindAndUpdate(Surface(base + 0x10000, 64, 64));
    t.Get(replaced).replacement_key = 0x1234;
    t.cache->RunGarbageCollector(); // notes the current generation
    EXPECT_FALSE(t.Get(replaced).flags & CpuDirty);
    VideoCore::TexReplace::SetGlyphSet(12345);
    t.cache->TouchImage(t.Get(replaced));
    t.cache->TouchImage(t.Get(plain));
    t.cache->RunGarbageCollector();
    EXPECT_TRUE(t.Get(replaced).flags & CpuDirty);
    EXPECT_FALSE(t.Get(plain).flags & CpuDirty);
}

// ---- Samplers ----

TEST(TextureSamplers, KeyedWithoutTheBorderTableAndCollected) {
    // Border-colour buffers are not part of the sampler key, but the boolean argument, the float
    // argument and the forced anisotropy are. That gives four samplers for the five requests
    // below.
    FakeBudgetDevice device;
    TexCache t{device.Facts(16)}; // sampler thresholds 12, 14, 15
    EXPECT_EQ(t.cache->SamplerThresholds(), (TextureCache::GcThresholds{12, 14, 15}));
    AdvanceTicks(t, 5); // samplers of tick 0 could go at once
    AmdGpu::Sampler s{};
    s.xy_mag_filter = 1;
    s.xy_min_filter = 1;
    const vk::Sampler a = t.cache->GetSampler(s, AmdGpu::BorderColorBuffer{0x10}, false, 0.0f);
    EXPECT_EQ(t.cache->GetSampler(s, AmdGpu::BorderColorBuffer{0x20}, false, 0.0f), a);
    EXPECT_NE(t.cache->GetSampler(s, {}, true, 0.0f), a);
    EXPECT_NE(t.cache->GetSampler(s, {}, false, 0.5f), a);
    VideoCore::SetForcedAnisotropy(4);
    EXPECT_NE(t.cache->GetSampler(s, {}, false, 0.0f), a);
    VideoCore::SetForcedAnisotropy(0);
    EXPECT_EQ(t.cache->NumSamplers(), 4u);
    for (u32 i = 0; i < 9; ++i) {
        // Each min_lod from 1 to 9 is a new key, so nine more samplers are made, for 13 in all.
        s.min_lod = i + 1;
        (void)t.cache->GetSampler(s, {}, false, 0.0f);
    }
    EXPECT_EQ(t.cache->NumSamplers(), 13u);
    AdvanceTicks(t, 10);
    EXPECT_EQ(t.cache->NumSamplers(), 13u); // none old enough
    AdvanceTicks(t, 8);
    EXPECT_EQ(t.cache->NumSamplers(), 3u); // ten went, deferred until the GPU passed
    t.Drain();
}

// ---- Targets and metadata surfaces ----

TEST(TextureTargets, MetadataSurfacesAndStencilImages) {
    // Binding a render target keeps a CMask record inserted beforehand, with its clear mask.
    // Binding a depth target adds an HTile record and one stencil image at stencil_address, linked
    // back to the depth image. Freeing the colour target removes its CMask record.
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    ImageInfo colour = Surface(base, 64, 64);
    colour.cmask_address = base + 0x80000;
    const ImageId target = t.Find(colour, BindingType::RenderTarget);
    auto desc = Desc(colour, BindingType::RenderTarget);
    ASSERT_TRUE(t.cache->InsertMetaData(base + 0x80000, {TextureCache::MetaType::CMask, 5}));
    (void)t.cache->FindRenderTarget(target, desc);
    // A present record is left as it was.
    EXPECT_EQ(t.cache->GetMetaData(base + 0x80000)->clear_mask, 5u);
    EXPECT_EQ(t.cache->FindMetaData(base + 0x80000), TextureCache::MetaType::CMask);
    EXPECT_EQ(t.Get(target).info.cmask_address, base + 0x80000);
    EXPECT_TRUE(t.Get(target).usage & Image::UsageRenderTarget);
    EXPECT_TRUE(t.Get(target).flags & GpuModified);

    ImageInfo depth = DepthSurface(base + 0x40000, 32, 32, true);
    depth.htile_address = base + 0x90000;
    depth.stencil_address = base + 0xA0000;
    depth.stencil_size = 32 * 32;
    const ImageId depth_id = t.Find(depth, BindingType::DepthTarget);
    auto depth_desc = Desc(depth, BindingType::DepthTarget);
    depth_desc.view_info.format = vk::Format::eD32SfloatS8Uint;
    (void)t.cache->FindDepthTarget(depth_id, depth_desc);
    EXPECT_EQ(t.cache->FindMetaData(base + 0x90000), TextureCache::MetaType::HTile);
    // Collects the images from PageImages(base) that start at the stencil address, so the test can
    // check that there is exactly one.
    const auto at_stencil = [&] {
        std::vector<ImageId> found;
        for (const ImageId id : t.cache->PageImages(base)) {
            if (t.Get(id).guest_address == base + 0xA0000) {
                found.push_back(id);
            }
        }
        return found;
    };
    const auto stencil_images = at_stencil();
    ASSERT_EQ(stencil_images.size(), 1u);
    const Image& stencil = t.Get(stencil_images[0]);
    EXPECT_EQ(stencil.guest_address, base + 0xA0000);
    // The stencil image records both the depth image's slot index and its uid.
    EXPECT_EQ(stencil.depth_link_id, depth_id.index);
    EXPECT_EQ(stencil.depth_link_uid, t.Get(depth_id).uid);
    EXPECT_EQ(stencil.backing, nullptr); // an undefined format has no host image
    (void)t.cache->FindDepthTarget(depth_id, depth_desc);
    // A second FindDepthTarget reuses the existing stencil image rather than making another.
    EXPECT_EQ(at_stencil(), stencil_images);

    // Deleting the targets removes their records.
    t.cache->FreeImage(target);
    EXPECT_FALSE(t.cache->FindMetaData(base + 0x80000).has_value());
}

// A ViewMemo filled by FindTexture returns the same view on later calls, including while bit 33 of
// the scoped mask is cleared. A different swizzle on a fresh memo gives a different view.
TEST(TextureViews, ViewMemoAndTheMemoSwitch) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 64, 64);
    const ImageId id = t.FindAndUpdate(info);
    const auto desc = Desc(info);
    TextureCache::ViewMemo memo;
    const vk::ImageView first = t.cache->FindTexture(id, desc, &memo).image_view;
    EXPECT_EQ(memo.image_id, id.index);
    EXPECT_NE(memo.view_id, Common::SlotId::INVALID_INDEX);
    EXPECT_EQ(t.cache->FindTexture(id, desc, &memo).image_view, first);
    {
        const VkTest::ScopedMask off{1ull << 33, 0};
        EXPECT_EQ(t.cache->FindTexture(id, desc, &memo).image_view, first);
    }
    auto other = desc;
    other.view_info.mapping.r = vk::ComponentSwizzle::eA;
    TextureCache::ViewMemo memo2;
    EXPECT_NE(t.cache->FindTexture(id, other, &memo2).image_view, first);
}

} // namespace
} // namespace TexTest
