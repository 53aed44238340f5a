// Image lookup: the memo, exact matches, replacement of images with too few levels, movie
// frames, copies by range, and every branch of overlap resolution.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/libraries/videodec/vt_movie.h"
#include "tex_cache_fixture.h"

namespace TexTest {
namespace {

using VideoCore::Dirty;
using VideoCore::GpuModified;
using VideoCore::Registered;

/// Sets and restores bits of the disabled-optimizations mask.
using Mask = VkTest::ScopedMask;

// The memo returns the same id for a repeated description, and it stays right after other images
// change the registry.
TEST(TextureLookup, MemoHitsAndRevalidation) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo info = Surface(base, 64, 64);
    const ImageId first = t.Find(info);
    EXPECT_TRUE(first);
    EXPECT_EQ(t.Find(info), first);
    // Creating any other image raises this epoch, which forces memo entries to be checked again.
    const u64 epoch = t.cache->RegistryEpoch();
    // Another image changes the epoch; the entry without a subresource revalidates.
    const ImageId other = t.Find(Surface(base + 0x40000, 32, 32));
    EXPECT_NE(other, first);
    EXPECT_GT(t.cache->RegistryEpoch(), epoch);
    EXPECT_EQ(t.Find(info), first);
    // The memo off: the slow path gives the same answers.
    {
        // The mask bit is restored when the block ends, so only these two lookups skip the memo.
        const Mask off{1ull << 7, 0};
        EXPECT_EQ(t.Find(info), first);
        EXPECT_EQ(t.Find(Surface(base + 0x40000, 32, 32)), other);
    }
    // Each binding type has its own entry, with the same image.
    EXPECT_EQ(t.Find(info, BindingType::Storage), first);
}

TEST(TextureLookup, ExactFormatMakesATwin) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo unorm = Surface(base, 64, 64, 10, 0);
    const ImageInfo srgb = Surface(base, 64, 64, 10, 9);
    const ImageId a = t.Find(unorm);
    EXPECT_EQ(t.Find(srgb), a); // compatible format, same image
    // Asking for the exact format gives a second image at the same address instead of reusing the
    // compatible one.
    const ImageId twin = t.Find(srgb, BindingType::Texture, true);
    EXPECT_NE(twin, a);
    EXPECT_EQ(t.Get(twin).info.pixel_format, vk::Format::eR8G8B8A8Srgb);
    EXPECT_TRUE(t.Get(a).flags & Registered);
    EXPECT_TRUE(t.Get(twin).flags & Registered);
    // Both images are registered on the same page.
    EXPECT_EQ(t.cache->PageImages(base).size(), 2u);
    // The exact lookup finds its twin again.
    EXPECT_EQ(t.Find(srgb, BindingType::Texture, true), twin);
}

TEST(TextureLookup, TooFewLevelsAreReplaced) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo one = Surface(base, 64, 64);
    const ImageId old = t.Find(one);
    ImageInfo three = one;
    three.levels = 3; // same address and size, more levels
    // Same address and size but more levels: the old image is unregistered, and only the new one
    // stays on the page.
    const ImageId replaced = t.Find(three);
    EXPECT_NE(replaced, old);
    EXPECT_EQ(t.Get(replaced).info.levels, 3u);
    EXPECT_FALSE(t.Get(old).flags & Registered);
    EXPECT_EQ(t.cache->PageImages(base), std::vector<ImageId>{replaced});
}

TEST(TextureLookup, NoImageAboveTheTable) {
    TexCache t;
    ImageInfo info = Surface(0x1000, 64, 64);
    // An address at or above 1 << 40 gets no image.
    info.guest_address = (1ull << 40) + 0x1000;
    auto desc = Desc(info);
    EXPECT_FALSE(t.cache->FindImage(desc));
    info.guest_address = (1ull << 40) - 0x100; // its end crosses the limit
    desc = Desc(info);
    EXPECT_FALSE(t.cache->FindImage(desc));
    // Neither rejected request allocated a registry block.
    EXPECT_EQ(t.cache->NumRegistryBlocks(), 0u);
}

// Clears VtMovie's global frame slots and decode time both when built and when destroyed, so movie
// state cannot leak into other tests.
struct MovieSlots {
    MovieSlots() {
        Reset();
    }
    ~MovieSlots() {
        Reset();
    }
    static void Reset() {
        for (int i = 0; i < VtMovie::kSlots; ++i) {
            VtMovie::frame_begin[i] = 0;
            VtMovie::frame_end[i] = 0;
            VtMovie::frame_width[i] = 0;
            VtMovie::frame_height[i] = 0;
        }
        VtMovie::last_decode_ns = 0;
    }
};

TEST(TextureLookup, MovieFramesTakeTheDecodedSize) {
    TexCache t;
    const MovieSlots slots;
    const VAddr base = NewGuestRange(4 << 20);
    constexpr u32 W = 1280;
    constexpr u32 H = 720;
    // Slot 3 covers 3 MiB from base and holds a 1280x720 frame that was just decoded.
    VtMovie::frame_begin[3] = base;
    VtMovie::frame_end[3] = base + (3u << 20);
    VtMovie::frame_width[3] = W;
    VtMovie::frame_height[3] = H;
    VtMovie::last_decode_ns = VtMovie::Now();

    // The luma plane, described at the wrong size.
    testing::internal::CaptureStdout();
    auto luma = Desc(Surface(base, 640, 360, 1, 0));
    const ImageId y = t.cache->FindImage(luma);
    // FindImage rewrites the caller's description itself, not just the image, to the decoded size,
    // with pitch 1280.
    EXPECT_EQ(luma.info.width, W);
    EXPECT_EQ(luma.info.height, H);
    EXPECT_EQ(luma.info.pitch, 1280u);
    EXPECT_EQ(t.Get(y).info.width, W);
    // The chroma plane, found from the luma size below it.
    const VAddr chroma_guess = base + 1280ull * 768; // align(2w,64) x align(2h,64)
    auto chroma = Desc(Surface(chroma_guess, W / 2, H / 2, 3, 0));
    (void)t.cache->FindImage(chroma);
    // The chroma address is moved to base + 1280 * 720, right after a luma plane of 720 rows of
    // 1280 bytes. Its size is halved, the pitch is 640, and the 3 levels asked for become 1.
    EXPECT_EQ(chroma.info.guest_address, base + 720ull * 1280);
    EXPECT_EQ(chroma.info.width, W / 2);
    EXPECT_EQ(chroma.info.height, H / 2);
    EXPECT_EQ(chroma.info.pitch, 640u);
    EXPECT_EQ(chroma.info.levels, 1u);
    const std::string out = testing::internal::GetCapturedStdout();
    // Both resizes together print a single line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("Video: frame textures resized to the decoded 1280x720 frame"),
              std::string::npos);

    // Long after the last decode, nothing changes.
    VtMovie::last_decode_ns = VtMovie::Now() - 300'000'000;
    auto late = Desc(Surface(base, 640, 360, 1, 0));
    (void)t.cache->FindImage(late);
    EXPECT_EQ(late.info.width, 640u);
}

TEST(TextureLookup, FindImageFromRange) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId small = t.Find(Surface(base, 32, 32));
    // A hit returns the image's slot index; base + 256 is not an image's start, so it gives
    // NullImage.
    EXPECT_EQ(t.cache->FindImageFromRange(base, 1, false), small.index);
    EXPECT_EQ(t.cache->FindImageFromRange(base + 256, 1, false), TextureCache::NullImage);
    // Only GPU-rendered, clean images count for GPU copies.
    EXPECT_EQ(t.cache->FindImageFromRange(base, 1, true), TextureCache::NullImage);
    // Setting the flags directly also clears Dirty, which makes the image count as clean and
    // GPU-rendered.
    t.Get(small).flags = GpuModified | Registered;
    EXPECT_EQ(t.cache->FindImageFromRange(base, 1, true), small.index);
    // Two images at the address: the one of the exact size, else none.
    const ImageInfo big_info = Surface(base, 32, 32, 12, 7); // 64-bit texels, twice the size
    const ImageId big = t.Find(big_info);
    ASSERT_NE(big, small);
    // Two images start at base, and the size picks between them; a size that matches neither gives
    // NullImage.
    EXPECT_EQ(t.cache->FindImageFromRange(base, big_info.guest_size, false), big.index);
    EXPECT_EQ(t.cache->FindImageFromRange(base, 12345, false), TextureCache::NullImage);
}

// ---- Overlaps ----

/// Makes the scheduler's tick large enough that an unused image counts as old.
void AgeScheduler(TexCache& t) {
    for (int i = 0; i < 40; ++i) {
        t.scheduler.Flush();
    }
}

TEST(TextureOverlap, SameAddressOtherGrid) {
    TexCache t;
    AgeScheduler(t);
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId young = t.Find(Surface(base, 64, 64));
    // Another pitch: the young image stays, a new one is made.
    const ImageId other =
        t.Find(Surface(base, 64, 64, 10, 0, 8, 1, 1, AmdGpu::ImageType::Color2D, 128));
    EXPECT_NE(other, young);
    EXPECT_TRUE(t.Get(young).flags & Registered);
    // Once old, it is freed.
    t.Get(young).last_gpu_tick = 0;
    const ImageId third = t.Find(Surface(base, 64, 32));
    EXPECT_FALSE(t.Get(young).flags & Registered);
    EXPECT_NE(third, young);
}

TEST(TextureOverlap, DepthAndColourAtOneAddress) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId depth = t.Find(DepthSurface(base, 64, 64), BindingType::DepthTarget);
    // Sampling the depth image as R32 float keeps it.
    EXPECT_EQ(t.Find(Surface(base, 64, 64, 4, 7)), depth);
    // As R16G16 unorm it is made again as a colour image, with the contents copied.
    const ImageId colour = t.Find(Surface(base, 64, 64, 5, 0));
    EXPECT_NE(colour, depth);
    EXPECT_FALSE(t.Get(depth).flags & Registered);
    EXPECT_EQ(t.Get(colour).info.pixel_format, vk::Format::eR16G16Unorm);
    // The contents were copied, so the new colour image is not Dirty, and it carries no htile
    // clear mask.
    EXPECT_EQ(t.Get(colour).flags & Dirty, 0u);
    EXPECT_EQ(t.Get(colour).info.htile_clear_mask, 0u);
}

TEST(TextureOverlap, DepthTargetWithOtherStencilIsRemade) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId with_stencil = t.Find(DepthSurface(base, 64, 64, true), BindingType::DepthTarget);
    const ImageId without = t.Find(DepthSurface(base, 64, 64, false), BindingType::DepthTarget);
    EXPECT_NE(without, with_stencil);
    EXPECT_FALSE(t.Get(with_stencil).flags & Registered);
    // A depth target with a different stencil setting replaces the old image, and the new one is
    // D32Sfloat.
    EXPECT_EQ(t.Get(without).info.pixel_format, vk::Format::eD32Sfloat);
}

TEST(TextureOverlap, SmallerRequestUsesTheCachedImage) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId array =
        t.Find(Surface(base, 64, 64, 10, 0, 8, 1, 4, AmdGpu::ImageType::Color2DArray));
    EXPECT_EQ(t.Find(Surface(base, 64, 64, 10, 0, 8, 1, 2, AmdGpu::ImageType::Color2DArray)),
              array);
}

TEST(TextureOverlap, MoreLevelsExpandWithTheCachedContents) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo chain = Surface(base, 64, 64, 10, 0, 8, 3);
    FillGuest(base, chain.guest_size, 7);
    const ImageId one = t.FindAndUpdate(Surface(base, 64, 64));
    // Clearing to 1.0 fills level 0 with 0xFF bytes, which are checked after the expansion.
    t.Clear(t.Get(one), 1.0f); // what the GPU rendered
    const ImageId expanded = t.Find(chain);
    EXPECT_NE(expanded, one);
    EXPECT_FALSE(t.Get(one).flags & Registered);
    Image& image = t.Get(expanded);
    EXPECT_EQ(image.info.levels, 3u);
    // The tracked range spans the whole expanded image.
    EXPECT_EQ(image.track_addr.Load(), image.guest_address);
    EXPECT_EQ(image.track_addr_end.Load(), image.guest_address_end);
    // Level 0 holds the rendered contents, level 1 the guest bytes.
    const auto level0 = TexCache::Texels(image.info, 0, t.ReadLevel(image, 0).data());
    EXPECT_TRUE(std::all_of(level0.begin(), level0.end(), [](u8 b) { return b == 0xFF; }));
    const auto guest = GuestBytes(base, chain.guest_size);
    const auto level1 = TexCache::Texels(image.info, 1, t.ReadLevel(image, 1).data());
    // Level 1 matches the guest bytes at the chain's mip-1 offset.
    EXPECT_EQ(level1, TexCache::Texels(image.info, 1, guest.data() + chain.mips_layout[1].offset));
}

TEST(TextureOverlap, LevelImagesCopyIntoTheMergedChain) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo chain = Surface(base, 128, 128, 10, 0, 8, 2);
    FillGuest(base, chain.guest_size, 3);
    const ImageId level0 = t.FindAndUpdate(Surface(base, 128, 128));
    const ImageInfo level1_info = Surface(base + chain.mips_layout[1].offset, 64, 64);
    // Checks that this description lies exactly at mip 1 of the chain before relying on that.
    ASSERT_EQ(level1_info.MipOf(chain), 1);
    const ImageId level1 = t.FindAndUpdate(level1_info);
    t.Clear(t.Get(level1), 1.0f);
    const ImageId merged = t.Find(chain);
    EXPECT_NE(merged, level0);
    EXPECT_FALSE(t.Get(level0).flags & Registered);
    EXPECT_FALSE(t.Get(level1).flags & Registered);
    const auto copied =
        TexCache::Texels(t.Get(merged).info, 1, t.ReadLevel(t.Get(merged), 1).data());
    // Mip 1 of the merged image holds the 0xFF contents cleared into the level-1 image, and both
    // old images are unregistered.
    EXPECT_TRUE(std::all_of(copied.begin(), copied.end(), [](u8 b) { return b == 0xFF; }));
}

TEST(TextureOverlap, LevelImageWithoutAMergedImageStays) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo chain = Surface(base, 128, 128, 10, 0, 8, 2);
    const ImageId level1 = t.Find(Surface(base + chain.mips_layout[1].offset, 64, 64));
    const ImageId whole = t.Find(chain);
    EXPECT_NE(whole, level1);
    // With no level-0 image to merge with, the level-1 image stays registered next to the whole
    // chain.
    EXPECT_TRUE(t.Get(level1).flags & Registered);
}

TEST(TextureOverlap, BoundTargetInsideTheRequestIsRebound) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo chain = Surface(base, 128, 128, 10, 0, 8, 2);
    const ImageId level0 = t.Find(Surface(base, 128, 128));
    const ImageId level1 = t.Find(Surface(base + chain.mips_layout[1].offset, 64, 64));
    // Marking it as a bound target makes the merge flag it for rebinding and give the target
    // binding to the merged image.
    t.Get(level1).binding |= Image::BindingTarget;
    const ImageId merged = t.Find(chain);
    EXPECT_NE(merged, level0);
    EXPECT_TRUE(t.Get(level1).binding & Image::BindingNeedsRebind);
    EXPECT_FALSE(t.Get(level1).flags & Registered);
    EXPECT_TRUE(t.Get(merged).binding & Image::BindingTarget);
}

TEST(TextureOverlap, SubresourceOfACachedImage) {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    const ImageInfo chain = Surface(base, 128, 128, 10, 0, 8, 3);
    const ImageId whole = t.Find(chain);
    auto desc = Desc(Surface(base + chain.mips_layout[2].offset, 32, 32));
    EXPECT_EQ(t.cache->FindImage(desc), whole);
    // The hit also writes the mip level into the caller's view description.
    EXPECT_EQ(desc.view_info.range.base.level, 2u);
    // The memo answers the same, with the level.
    auto again = Desc(Surface(base + chain.mips_layout[2].offset, 32, 32));
    EXPECT_EQ(t.cache->FindImage(again), whole);
    EXPECT_EQ(again.view_info.range.base.level, 2u);
    // Inside the image but no subresource: no image from it, even with a merged one.
    const ImageId odd = t.Find(Surface(base + 0x100, 16, 16));
    EXPECT_NE(odd, whole);
    EXPECT_TRUE(t.Get(whole).flags & Registered); // young: kept
}

TEST(TextureOverlap, DifferentTileModesFreeTheOldImage) {
    TexCache t;
    AgeScheduler(t);
    const VAddr base = NewGuestRange(1 << 20);
    const ImageId linear = t.Find(Surface(base, 64, 64));
    // The scheduler is aged and the tick is 0, so the linear image counts as old and is freed when
    // the overlapping volume is made.
    t.Get(linear).last_gpu_tick = 0;
    // Same grid, larger, other type, other tile mode.
    const ImageId volume =
        t.Find(Surface(base, 64, 64, 10, 0, 13, 1, 2, AmdGpu::ImageType::Color3D));
    EXPECT_NE(volume, linear);
    EXPECT_FALSE(t.Get(linear).flags & Registered);
}

// Two images at one address with equal tile modes cannot be resolved; _Exit(0) runs only if that
// fatal error never happens.
void UnresolvableOverlap() {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    (void)t.Find(Surface(base, 64, 64));
    (void)t.Find(Surface(base, 64, 64, 10, 0, 8, 1, 2, AmdGpu::ImageType::Color3D));
    std::_Exit(0);
}

TEST(TextureOverlapDeathTest, EqualTileModesAtOneAddressStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(UnresolvableOverlap(), testing::ExitedWithCode(23),
                "Unresolvable image overlap with equal memory address");
}

// ---- Allocation failures ----

TEST(TextureAllocation, FailureEvictsUnusedImagesAndRetries) {
    FakeBudgetDevice device; // no collection on its own: usage stays below the trigger
    TexCache t{device.Facts()};
    const VAddr base = NewGuestRange(8 << 20);
    std::vector<ImageId> old;
    for (u32 i = 0; i < 4; ++i) {
        old.push_back(t.Find(Surface(base + i * 0x100000, 64, 64)));
    }
    // A touch marks old[3] as used in this tick, so the collector runs below and the eviction
    // after the failure both keep it.
    t.cache->TouchImage(t.Get(old[3])); // in use this tick: stays
    for (int i = 0; i < 3; ++i) {
        t.cache->RunGarbageCollector();
    }
    t.cache->TouchImage(t.Get(old[3]));
    // The single failure makes the cache evict unused images and try once more, and that second
    // try succeeds.
    VideoCore::UniqueImage::FailNextCreationsForTesting(1);
    const ImageId fresh = t.Find(Surface(base + 0x500000, 64, 64));
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(t.Get(fresh).backing != nullptr);
    for (u32 i = 0; i < 3; ++i) {
        EXPECT_TRUE(t.cache->PageImages(base + i * 0x100000).empty()) << i;
    }
    EXPECT_EQ(t.cache->PageImages(base + 3 * 0x100000), std::vector<ImageId>{old[3]});
    // The three untouched images are gone, old[3] is left, and the new image sits at the 5 MiB
    // offset.
    EXPECT_EQ(t.cache->PageImages(base + 5 * 0x100000), std::vector<ImageId>{fresh});
}

void FailTwice() {
    TexCache t;
    const VAddr base = NewGuestRange(1 << 20);
    // Two failures in a row also fail the retry, so the program stops with code 23.
    VideoCore::UniqueImage::FailNextCreationsForTesting(2);
    (void)t.Find(Surface(base, 64, 64));
    std::_Exit(0);
}

TEST(TextureAllocationDeathTest, SecondFailureStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(FailTwice(), testing::ExitedWithCode(23), "Failed allocating image");
}

} // namespace
} // namespace TexTest
