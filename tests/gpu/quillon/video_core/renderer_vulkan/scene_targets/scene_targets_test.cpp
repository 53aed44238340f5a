// Scene targets: the size and eligibility tables, the (valid, dirty) life of an entry on a
// scheduler whose commands are logged, and fills and resolves on lavapipe against a CPU
// nearest-neighbour reference: colour blits, depth through the resampling draw, stencil through
// the exported reference and through nine bitwise draws. Validation layer on.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/common/optimization_toggles.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

using namespace PassTest;
using Vulkan::SceneResolution;
using Vulkan::SceneTargets;

namespace {

// Builds level-0 image info at a fixed guest address; the guest size always counts four bytes per
// texel whatever the format, so 960x540 gives 2073600 bytes even for a stencil-bearing format.
VideoCore::ImageInfo Info(u32 width, u32 height, vk::Format format, u32 levels = 1,
                          bool depth = false, bool stencil = false) {
    VideoCore::ImageInfo info{};
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.guest_address = 0x100000;
    info.guest_size = width * height * 4;
    info.properties.depth_format = depth;
    info.properties.has_stencil = stencil;
    return info;
}

// Holds the Vulkan objects one test needs; the scene targets are created separately by
// MakeTargets, so a test can install a record log on the scheduler first and have the
// constructor's commands logged.
struct Rig {
    // The runtime takes the scheduler, so the scheduler must be declared, and hence built, before
    // it, as the member list below does.
    Rig() : scheduler{Shared(), false}, runtime{Shared(), scheduler} {}

    void MakeTargets() {
        // The lookup hands SceneTargets an image by slot: a slot past the end gives null, and a
        // nonzero id gives null unless it equals that image's uid, while id 0 accepts whatever
        // image sits in the slot.
        targets = std::make_unique<SceneTargets>(
            Shared(), scheduler, runtime, [this](u32 slot, unsigned long long id) {
                if (slot >= images.size()) {
                    return static_cast<VideoCore::Image*>(nullptr);
                }
                VideoCore::Image* image = images[slot].get();
                return id != 0 && image->uid != id ? nullptr : image;
            });
    }

    // The returned slot is the image's index in images; images only grows until the rig is
    // destroyed, so a slot stays valid for the whole test.
    u32 Add(const VideoCore::ImageInfo& info) {
        images.push_back(std::make_unique<VideoCore::Image>(Shared(), runtime, image_views, info));
        return static_cast<u32>(images.size() - 1);
    }

    /// Writes bytes into one aspect of a native image through the runtime's tracking.
    void UploadNative(u32 slot, vk::ImageAspectFlagBits aspect, const std::vector<u8>& bytes) {
        VideoCore::Image& image = *images[slot];
        auto staging = std::make_shared<HostBuffer>(bytes.size());
        std::memcpy(staging->Data(), bytes.data(), bytes.size());
        // The layout change is flushed before the copy is recorded so that its barrier precedes
        // the copy in the command stream.
        runtime.Transit(image, vk::ImageLayout::eTransferDstOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferWrite);
        runtime.FlushBarriers();
        const vk::Image target = image.backing->image.image;
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {image.info.width, image.info.height, 1}};
        const vk::Buffer buffer = staging->buffer;
        scheduler.Record([=](vk::CommandBuffer cmd) {
            cmd.copyBufferToImage(buffer, target, vk::ImageLayout::eTransferDstOptimal, region);
        });
        // Waiting here keeps the staging buffer, which the recorded copy reads, alive until the
        // GPU has consumed it.
        scheduler.Finish();
    }

    // Copies only the first rows of level 0 of one aspect, so a test can read a single row of a
    // large image.
    std::vector<u8> ReadNative(u32 slot, vk::ImageAspectFlagBits aspect, u32 texel_bytes,
                               u32 rows) {
        VideoCore::Image& image = *images[slot];
        // The byte count is formed in 64 bits; for example 960 x 540 x 4 is 2073600 bytes.
        HostBuffer staging{u64{image.info.width} * rows * texel_bytes};
        runtime.Transit(image, vk::ImageLayout::eTransferSrcOptimal,
                        vk::PipelineStageFlagBits2::eTransfer, vk::AccessFlagBits2::eTransferRead);
        runtime.FlushBarriers();
        const vk::Image source = image.backing->image.image;
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {image.info.width, rows, 1}};
        const vk::Buffer buffer = staging.buffer;
        scheduler.Record([=](vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(source, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        scheduler.Finish();
        return std::vector<u8>(staging.Data(), staging.Data() + staging.size);
    }

    // The proxy's layout is changed through the scene targets rather than the runtime, because the
    // entry tracks its own proxy state; image_aspect covers every aspect of the proxy for that
    // change, while aspect selects the one plane that is copied, since depth and stencil are read
    // separately.
    std::vector<u8> ReadProxy(SceneTargets::Entry& entry, vk::ImageAspectFlags image_aspect,
                              vk::ImageAspectFlagBits aspect, u32 texel_bytes) {
        // The extent comes from the proxy's creation info, so the readback follows whatever size
        // the entry was given rather than the native size.
        const vk::Extent3D extent = entry.proxy.image_ci.extent;
        HostBuffer staging{u64{extent.width} * extent.height * texel_bytes};
        targets->Transition(entry, image_aspect, vk::ImageLayout::eTransferSrcOptimal,
                            vk::PipelineStageFlagBits2::eTransfer,
                            vk::AccessFlagBits2::eTransferRead);
        const vk::Image source = entry.proxy.image;
        const vk::BufferImageCopy region{.imageSubresource = {aspect, 0, 0, 1},
                                         .imageExtent = {extent.width, extent.height, 1}};
        const vk::Buffer buffer = staging.buffer;
        scheduler.Record([=](vk::CommandBuffer cmd) {
            cmd.copyImageToBuffer(source, vk::ImageLayout::eTransferSrcOptimal, buffer, region);
        });
        scheduler.Finish();
        return std::vector<u8>(staging.Data(), staging.Data() + staging.size);
    }

    // Teardown order: the targets go first, the scheduler then drains every recorded command, and
    // only after that are the images freed.
    ~Rig() {
        targets.reset();
        scheduler.Finish();
        images.clear();
    }

    Vulkan::Scheduler scheduler;
    Vulkan::Runtime runtime;
    Common::SlotVector<VideoCore::ImageView> image_views;
    std::vector<std::unique_ptr<VideoCore::Image>> images;
    std::unique_ptr<SceneTargets> targets;
};

/// Nearest source index of a destination index, as a blit and the resampling draw sample it.
u32 Nearest(u32 dst, u32 dst_size, u32 src_size) {
    // Samples at the texel centre and truncates: Nearest(1, 640, 960) is 1.5 x 960 / 640 = 2.25,
    // giving 2.
    return static_cast<u32>((static_cast<double>(dst) + 0.5) * src_size / dst_size);
}

/// Whether the sample point falls exactly on a source texel edge, where either neighbour is a
/// correct nearest texel (the GPU's coordinate arithmetic decides).
bool OnEdge(u32 dst, u32 dst_size, u32 src_size) {
    // The sample point (2 dst + 1) x src_size / (2 dst_size) is a whole number exactly when the
    // remainder is zero; for dst 1 from 1280 to 1920 that is 3 x 1280 = 3840, a multiple of 3840,
    // so it is an edge, and Nearest gives 1.0, so index 0 or 1 is accepted.
    return (u64{2} * dst + 1) * src_size % (u64{2} * dst_size) == 0 && dst != 0;
}

/// Whether `got` is the nearest source index, or the one below it on an edge.
bool NearestOk(u32 got, u32 dst, u32 dst_size, u32 src_size) {
    const u32 n = Nearest(dst, dst_size, src_size);
    // Only on an edge is the index one below the computed nearest also accepted.
    return got == n || (OnEdge(dst, dst_size, src_size) && got + 1 == n);
}

TEST(SceneResolutionTable, ParseAndDivisor) {
    struct Case {
        const char* text;
        u32 w, h;
    };
    // Parsing accepts leading spaces and trailing text after the height, and rejects a zero width,
    // a missing height, an upper-case X and an empty string.
    const Case cases[] = {{"2560x1440", 2560, 1440}, {"1280x720 and more", 1280, 720},
                          {" 640x480", 640, 480},    {"0x1080", 0, 0},
                          {"1280x", 0, 0},           {"abc", 0, 0},
                          {"1280X720", 0, 0},        {"", 0, 0}};
    for (const Case& c : cases) {
        const auto size = SceneResolution::Parse(c.text);
        EXPECT_EQ(size.has_value(), c.w != 0) << c.text;
        if (size) {
            EXPECT_EQ(size->width, c.w) << c.text;
            EXPECT_EQ(size->height, c.h) << c.text;
        }
    }
    EXPECT_FALSE(SceneResolution::Parse(nullptr).has_value());
    ASSERT_EQ(SceneResolution::NativeScene(), (SceneResolution::Size{1920, 1080}));

    const auto full = Info(1920, 1080, vk::Format::eR8G8B8A8Unorm);
    const auto half = Info(960, 540, vk::Format::eR8G8B8A8Unorm);
    const auto other = Info(1280, 720, vk::Format::eR8G8B8A8Unorm);
    // The divisor is the factor by which the image is smaller than the native 1920x1080: 1 for the
    // full size, 2 for 960x540 when the raster halves evenly, and 0 when no whole factor fits.
    EXPECT_EQ(Vulkan::SizeDivisor(full, {1280, 720}), 1u);
    EXPECT_EQ(Vulkan::SizeDivisor(half, {1280, 720}), 2u);
    // 1281 cannot be halved, so the half-size image gets no divisor, yet the full-size image still
    // gets 1.
    EXPECT_EQ(Vulkan::SizeDivisor(half, {1281, 720}), 0u);
    EXPECT_EQ(Vulkan::SizeDivisor(full, {1281, 720}), 1u);
    EXPECT_EQ(Vulkan::SizeDivisor(other, {1280, 720}), 0u);
    {
        // The mask is global, so it is restored afterwards; while that bit is set, even an evenly
        // halving raster gives the half-size image no divisor.
        const u64 saved = runtime_disabled_optimizations.load();
        runtime_disabled_optimizations.store(saved | (1ull << 50));
        EXPECT_EQ(Vulkan::SizeDivisor(half, {1280, 720}), 0u);
        runtime_disabled_optimizations.store(saved);
    }
}

// Eligibility, as the cases show, needs a native-size image with a single level or a half-size
// image with any number of levels, and excludes block-compressed formats and any other size;
// EligibleScene takes only the full size.
TEST(SceneTargetsTable, EligibilityAndProxySizes) {
    Rig rig;
    rig.MakeTargets();
    auto& t = *rig.targets;
    t.size = {1280, 720};
    const u32 full = rig.Add(Info(1920, 1080, vk::Format::eR8G8B8A8Unorm));
    const u32 full_mips = rig.Add(Info(1920, 1080, vk::Format::eR8G8B8A8Unorm, 2));
    const u32 half_mips = rig.Add(Info(960, 540, vk::Format::eR8G8B8A8Unorm, 10));
    const u32 bc = rig.Add([] {
        auto info = Info(1920, 1080, vk::Format::eBc1RgbaUnormBlock);
        info.properties.block_compressed = 1;
        return info;
    }());
    const u32 odd = rig.Add(Info(1280, 720, vk::Format::eR8G8B8A8Unorm));
    EXPECT_TRUE(t.Eligible(*rig.images[full]));
    EXPECT_TRUE(t.EligibleScene(*rig.images[full]));
    EXPECT_FALSE(t.Eligible(*rig.images[full_mips])) << "full size with a mip chain";
    EXPECT_TRUE(t.Eligible(*rig.images[half_mips]));
    EXPECT_FALSE(t.EligibleScene(*rig.images[half_mips])) << "half size is not the scene";
    EXPECT_FALSE(t.Eligible(*rig.images[bc]));
    EXPECT_FALSE(t.Eligible(*rig.images[odd]));
    EXPECT_EQ(t.ProxySize(*rig.images[full], 0), (vk::Extent2D{1280, 720}));
    // The proxy is the raster divided by the divisor and then shifted by the level: 1280x720 / 2
    // is 640x360, and at level 3 that is 80x45.
    EXPECT_EQ(t.ProxySize(*rig.images[half_mips], 0), (vk::Extent2D{640, 360}));
    EXPECT_EQ(t.ProxySize(*rig.images[half_mips], 3), (vk::Extent2D{80, 45}));
    EXPECT_EQ(t.ProxySize(*rig.images[odd], 12), (vk::Extent2D{1, 1}));
    t.size = {1281, 720};
    EXPECT_FALSE(t.Eligible(*rig.images[half_mips])) << "an odd raster has no half size";
    EXPECT_TRUE(t.Eligible(*rig.images[full]));
    t.size = SceneResolution::NativeScene();
    // Once the raster equals the native scene, the targets are no longer reduced.
    EXPECT_FALSE(t.Reduced());
}

// Drives one entry through fill, draw, read, write and resize; every command type the scheduler
// records is logged, and copies are counted by the "Copy" in their type names.
TEST(SceneTargetsLife, ValidDirtyMachineOnALoggedScheduler) {
    Rig rig;
    std::vector<std::string> log;
    rig.scheduler.SetRecordLogForTesting(
        [&](const Vulkan::RecordedCommand& c) { log.emplace_back(c.type); });
    rig.MakeTargets();
    auto& t = *rig.targets;
    // SetSize prints a summary line, which is captured here and checked after the resize below.
    testing::internal::CaptureStdout();
    const bool changed = t.SetSize({1280, 720});
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(changed);
    const u32 slot = rig.Add(Info(960, 540, vk::Format::eR8G8B8A8Unorm));
    VideoCore::Image& image = *rig.images[slot];
    const auto blits = [&] {
        std::size_t n = 0;
        for (const auto& type : log) {
            n += type.find("Copy") != std::string::npos;
        }
        return n;
    };

    // The first Get of a slot fills its proxy from the native image: the entry becomes valid and
    // clean, and the proxy is half of 1280 wide.
    SceneTargets::Entry& entry = t.Get(slot, 0);
    EXPECT_TRUE(image.has_scene_proxy);
    EXPECT_TRUE(entry.valid);
    EXPECT_FALSE(entry.dirty);
    EXPECT_EQ(entry.proxy.image_ci.extent.width, 640u);
    const std::size_t after_fill = blits();
    EXPECT_EQ(after_fill, 1u) << "one blit for the colour aspect";

    // Taking the proxy as an attachment marks the entry dirty, and a later Get returns the same
    // entry without refilling it.
    const auto view = t.Attachment(slot, VideoCore::ImageViewInfo{});
    EXPECT_EQ(view.layout, vk::ImageLayout::eColorAttachmentOptimal);
    EXPECT_TRUE(entry.valid && entry.dirty);
    EXPECT_EQ(&t.Get(slot, 0), &entry);

    // Sampling a one-level view reads the proxy; a two-level view does not.
    auto sampled = t.SampleProxy(image, VideoCore::ImageViewInfo{});
    ASSERT_TRUE(sampled.has_value());
    EXPECT_EQ(sampled->layout, vk::ImageLayout::eShaderReadOnlyOptimal);
    VideoCore::ImageViewInfo two_levels{};
    two_levels.range.extent.levels = 2;
    EXPECT_FALSE(t.SampleProxy(image, two_levels).has_value());

    // A read of the native image resolves and keeps the proxy valid.
    t.NativeAccess(image, vk::AccessFlagBits2::eTransferRead);
    // A read of the native image costs exactly one copy, the resolve of the dirty proxy, and
    // leaves the proxy usable.
    EXPECT_EQ(blits(), after_fill + 1);
    EXPECT_TRUE(entry.valid);
    EXPECT_FALSE(entry.dirty);

    // A write resolves what is dirty, then invalidates; the next Get fills again.
    t.Attachment(slot, VideoCore::ImageViewInfo{});
    t.NativeAccess(image, vk::AccessFlagBits2::eTransferWrite);
    EXPECT_EQ(blits(), after_fill + 2);
    EXPECT_FALSE(entry.valid || entry.dirty);
    t.Get(slot, 0);
    EXPECT_EQ(blits(), after_fill + 3);
    EXPECT_TRUE(entry.valid);

    // Storage writes change the native image too: no stale proxy is left behind.
    t.NativeAccess(image, vk::AccessFlagBits2::eShaderStorageWrite);
    EXPECT_FALSE(entry.valid);
    t.Get(slot, 0);

    // Read always records its barrier, even in GENERAL already.
    std::size_t before = log.size();
    t.Read(slot, VideoCore::ImageViewInfo{}, vk::PipelineStageFlagBits2::eComputeShader,
           vk::AccessFlagBits2::eShaderRead);
    t.Read(slot, VideoCore::ImageViewInfo{}, vk::PipelineStageFlagBits2::eComputeShader,
           vk::AccessFlagBits2::eShaderRead);
    EXPECT_EQ(log.size(), before + 2);

    // The same size changes nothing; a new one resolves, waits and drops every entry.
    const u64 generation = t.generation;
    // A size equal to the current one returns false and leaves the generation unchanged.
    EXPECT_FALSE(t.SetSize({1280, 720}));
    EXPECT_EQ(t.generation, generation);
    // The entry is dirtied here so the resize has something to resolve: exactly one copy.
    t.Attachment(slot, VideoCore::ImageViewInfo{});
    before = blits();
    testing::internal::CaptureStdout();
    const bool resized = t.SetSize({1600, 900});
    out += testing::internal::GetCapturedStdout();
    EXPECT_TRUE(resized);
    EXPECT_EQ(blits(), before + 1);
    EXPECT_EQ(t.generation, generation + 1);
    EXPECT_EQ(t.NumEntries(), 0u);
    // Half of 1280x720 is 640x360 and half of 1600x900 is 800x450, as the two summary lines
    // report.
    EXPECT_NE(out.find("Scene resolution: raster 1280x720, half-resolution targets 640x360, "
                       "native 1920x1080 (live)\n"),
              std::string::npos);
    EXPECT_NE(out.find("Scene resolution: raster 1600x900, half-resolution targets 800x450, "
                       "native 1920x1080 (live)\n"),
              std::string::npos);

    // The debug line of a copy.
    t.debug = true;
    testing::internal::CaptureStdout();
    t.Get(slot, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Scene fill: R8G8B8A8Unorm 960x540 level 0\n");
    t.debug = false;
    rig.scheduler.SetRecordLogForTesting({});
}

// Random bytes fill a 960x540 native image; its 640x360 proxy must equal nearest-neighbour
// sampling exactly, and resolving it back must give the nearest proxy texel, or its lower
// neighbour on an edge.
TEST(SceneTargetsLavapipe, ColourFillAndResolveAreNearestNeighbour) {
    Rig rig;
    rig.MakeTargets();
    auto& t = *rig.targets;
    testing::internal::CaptureStdout();
    t.SetSize({1280, 720});
    testing::internal::GetCapturedStdout();
    const u32 slot = rig.Add(Info(960, 540, vk::Format::eR8G8B8A8Unorm));
    std::vector<u8> native(960 * 540 * 4);
    std::mt19937 rng{5};
    for (auto& b : native) {
        b = static_cast<u8>(rng());
    }
    rig.UploadNative(slot, vk::ImageAspectFlagBits::eColor, native);

    SceneTargets::Entry& entry = t.Get(slot, 0);
    const auto proxy =
        rig.ReadProxy(entry, vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eColor, 4);
    u32 mismatches = 0;
    for (u32 y = 0; y < 360; ++y) {
        for (u32 x = 0; x < 640; ++x) {
            const u32 sx = Nearest(x, 640, 960), sy = Nearest(y, 360, 540);
            mismatches +=
                std::memcmp(&proxy[(y * 640 + x) * 4], &native[(sy * 960 + sx) * 4], 4) != 0;
        }
    }
    EXPECT_EQ(mismatches, 0u);

    // Resolve the proxy back: each native pixel takes the nearest proxy pixel.
    entry.dirty = true;
    const auto resolved = rig.ReadNative(slot, vk::ImageAspectFlagBits::eColor, 4, 540);
    EXPECT_FALSE(entry.dirty);
    mismatches = 0;
    // Upscaling by 3/2 puts every third sample point on a texel edge: there either
    // neighbour is right.
    for (u32 y = 0; y < 540; ++y) {
        for (u32 x = 0; x < 960; ++x) {
            bool ok = false;
            // Both the nearest index and the one below are tried; for an index of 0 the one below
            // wraps to the largest u32 and is rejected by the bounds check.
            for (u32 py : {Nearest(y, 540, 360), Nearest(y, 540, 360) - 1}) {
                for (u32 px : {Nearest(x, 960, 640), Nearest(x, 960, 640) - 1}) {
                    if (py < 360 && px < 640 && NearestOk(px, x, 960, 640) &&
                        NearestOk(py, y, 540, 360) &&
                        std::memcmp(&resolved[(y * 960 + x) * 4], &proxy[(py * 640 + px) * 4], 4) ==
                            0) {
                        ok = true;
                    }
                }
            }
            mismatches += !ok;
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// With the transfer bits present but no blit bits, the depth format is forced onto the resampling
// draw, and both the fill and the resolve go through it.
TEST(SceneTargetsLavapipe, UnblittableDepthResolvesThroughTheResamplingDraw) {
    Rig rig;
    rig.MakeTargets();
    auto& t = *rig.targets;
    const vk::Format format = vk::Format::eD32Sfloat;
    t.OverrideFeaturesForTesting(format, vk::FormatFeatureFlagBits::eSampledImage |
                                             vk::FormatFeatureFlagBits::eDepthStencilAttachment |
                                             vk::FormatFeatureFlagBits::eTransferSrc |
                                             vk::FormatFeatureFlagBits::eTransferDst);
    testing::internal::CaptureStdout();
    t.SetSize({1280, 720});
    testing::internal::GetCapturedStdout();
    const u32 slot = rig.Add(Info(1920, 1080, format, 1, true));
    VideoCore::Image& image = *rig.images[slot];
    ASSERT_TRUE(t.ShaderResampled(image));
    ASSERT_TRUE(t.Eligible(image));
    std::vector<u8> depth(1920 * 1080 * 4);
    for (u32 y = 0; y < 1080; ++y) {
        for (u32 x = 0; x < 1920; ++x) {
            // In row 0 the value is x / 2048, exact in a float for x below 2048; other rows add a
            // multiple of 1/8, which row 0 of the proxy never samples, because Nearest(0, 720,
            // 1080) is 0.
            const float v = static_cast<float>(x) / 2048.0f + static_cast<float>(y % 4) / 8.0f;
            std::memcpy(&depth[(y * 1920 + x) * 4], &v, 4);
        }
    }
    rig.UploadNative(slot, vk::ImageAspectFlagBits::eDepth, depth);

    SceneTargets::Entry& entry = t.Get(slot, 0);
    const auto proxy = rig.ReadProxy(entry, image.aspect_mask, vk::ImageAspectFlagBits::eDepth, 4);
    for (u32 x : {0u, 1u, 2u, 639u, 1279u}) {
        float got;
        std::memcpy(&got, &proxy[x * 4], 4);
        // Proxy column 1 samples native column Nearest(1, 1280, 1920) = 2, so it must hold 2/2048.
        EXPECT_EQ(got, static_cast<float>(Nearest(x, 1280, 1920)) / 2048.0f) << x;
    }
    // Overwrite the proxy's meaning: resolve it as if it were drawn, then read row 0.
    entry.dirty = true;
    // Only row 0 is read back; native row 0 samples proxy row Nearest(0, 1080, 720) = 0.
    const auto resolved = rig.ReadNative(slot, vk::ImageAspectFlagBits::eDepth, 4, 1);
    const auto column = [&](u32 x) {
        float v;
        std::memcpy(&v, &resolved[x * 4], 4);
        return v;
    };
    const auto proxy_value = [&](u32 px) {
        float v;
        std::memcpy(&v, &proxy[px * 4], 4);
        return v;
    };
    EXPECT_EQ(column(0), proxy_value(0));
    // The outermost columns are checked directly, since they are never edges.
    EXPECT_EQ(column(1919), proxy_value(1279));
    for (u32 x = 0; x < 1920; ++x) {
        const u32 n = Nearest(x, 1920, 1280);
        const bool ok = column(x) == proxy_value(n) ||
                        (OnEdge(x, 1920, 1280) && column(x) == proxy_value(n - 1));
        ASSERT_TRUE(ok) << x;
    }
}

// Runs one stencil path: with the variable set the targets take the bitwise path; without it the
// format's features are narrowed so that the exported-reference path is taken.
void StencilCase(bool bits) {
    if (bits) {
        ::setenv("VT_SCENE_STENCIL_BITS", "1", 1);
    } else {
        ::unsetenv("VT_SCENE_STENCIL_BITS");
    }
    Rig rig;
    // The variable is removed right after the targets are built, so it cannot leak into later
    // tests.
    rig.MakeTargets();
    ::unsetenv("VT_SCENE_STENCIL_BITS");
    auto& t = *rig.targets;
    // The exported-reference path needs the export module, so without it the case is skipped; the
    // bitwise path is not.
    if (!bits && !t.HasExportModule()) {
        GTEST_SKIP() << "the device lacks stencil export";
    }
    const vk::Format format = vk::Format::eD32SfloatS8Uint;
    if (!bits) {
        // A device on which this format cannot be blitted takes the exported-reference path.
        t.OverrideFeaturesForTesting(format,
                                     vk::FormatFeatureFlagBits::eSampledImage |
                                         vk::FormatFeatureFlagBits::eDepthStencilAttachment);
    }
    testing::internal::CaptureStdout();
    t.SetSize({1280, 720});
    testing::internal::GetCapturedStdout();
    const u32 slot = rig.Add(Info(960, 540, format, 1, true, true));
    VideoCore::Image& image = *rig.images[slot];
    ASSERT_TRUE(t.ShaderResampled(image));
    std::vector<u8> stencil(960 * 540);
    std::vector<u8> depth(960 * 540 * 4);
    // The two cases use different seeds, so they do not check the same stencil bytes.
    std::mt19937 rng{bits ? 9u : 10u};
    for (auto& s : stencil) {
        s = static_cast<u8>(rng());
    }
    for (u32 i = 0; i < 960 * 540; ++i) {
        // Depth repeats every 977 texels, a period that does not line up with the 960-texel rows.
        const float v = static_cast<float>(i % 977) / 1024.0f;
        std::memcpy(&depth[i * 4], &v, 4);
    }
    rig.UploadNative(slot, vk::ImageAspectFlagBits::eDepth, depth);
    rig.UploadNative(slot, vk::ImageAspectFlagBits::eStencil, stencil);

    SceneTargets::Entry& entry = t.Get(slot, 0);
    const auto proxy_stencil =
        rig.ReadProxy(entry, image.aspect_mask, vk::ImageAspectFlagBits::eStencil, 1);
    const auto proxy_depth =
        rig.ReadProxy(entry, image.aspect_mask, vk::ImageAspectFlagBits::eDepth, 4);
    u32 stencil_mismatches = 0, depth_mismatches = 0;
    for (u32 y = 0; y < 360; ++y) {
        for (u32 x = 0; x < 640; ++x) {
            // Both aspects are sampled at the same nearest native texel and must match it exactly.
            const u32 s = Nearest(y, 360, 540) * 960 + Nearest(x, 640, 960);
            stencil_mismatches += proxy_stencil[y * 640 + x] != stencil[s];
            depth_mismatches += std::memcmp(&proxy_depth[(y * 640 + x) * 4], &depth[s * 4], 4) != 0;
        }
    }
    EXPECT_EQ(stencil_mismatches, 0u);
    EXPECT_EQ(depth_mismatches, 0u);
}

TEST(SceneTargetsLavapipe, BitwiseStencilEqualsTheSource) {
    StencilCase(true);
}

TEST(SceneTargetsLavapipe, ExportedStencilEqualsTheSource) {
    StencilCase(false);
}

} // namespace
