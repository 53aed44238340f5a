// Host images, their barriers, views and samplers on lavapipe (validation on: any validation
// error stops the program).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../renderer_vulkan/vk_test_common.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/sampler.h"

namespace {

using VideoCore::Image;
using VideoCore::ImageBarrierList;
using VideoCore::ImageInfo;
using VideoCore::ImageView;
using VideoCore::ImageViewInfo;
using VideoCore::SubresourceRange;
using L = vk::ImageLayout;
using A = vk::AccessFlagBits2;
using P = vk::PipelineStageFlagBits2;

// Info builds a colour 2D ImageInfo with 32-bit texels and a pitch equal to the width, then calls
// UpdateSize so the stored size follows the extent, levels, layers and samples. Every test in this
// file uses it, so each image sits at the same guest address.
ImageInfo Info(vk::Format format, u32 width, u32 height, u32 levels = 1, u32 layers = 1,
               u32 samples = 1) {
    ImageInfo info;
    info.pixel_format = format;
    info.width = width;
    info.height = height;
    info.levels = levels;
    info.layers = layers;
    info.num_samples = samples;
    info.num_bits = 32;
    info.pitch = width;
    // ClampedOnceWithAMessage expects this address in its printed message, so changing it means
    // changing that string too.
    info.guest_address = 0x10000;
    info.type = AmdGpu::ImageType::Color2D;
    // Called after every other field is set, so the size it works out sees the final extent,
    // levels, layers and sample count.
    info.UpdateSize();
    return info;
}

// Starts from the colour description and only sets the depth and stencil bits; the type stays
// Color2D and the size is not worked out again after the bits change.
ImageInfo DepthInfo(vk::Format format, u32 width, u32 height, bool stencil) {
    ImageInfo info = Info(format, width, height);
    info.properties.depth_format = 1;
    info.properties.has_stencil = stencil ? 1 : 0;
    return info;
}

// One scheduler and runtime on the shared instance, plus the images and the view pool they share;
// members are built in declaration order, so each one sees those declared before it.
struct Rig {
    Vulkan::Instance& instance = VkTest::SharedInstance();
    Vulkan::Scheduler scheduler{instance};
    Vulkan::Runtime runtime{instance, scheduler};
    // Held through unique_ptr so the Image pointers returned by Make stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<Image>> images;
    // Every Image gets this same pool, and its views are stored here, which is why the view tests
    // count rig.views.Size().
    Common::SlotVector<ImageView> views;

    // The destructor body runs before any member is destroyed, so Finish completes before views
    // and images, declared last and so destroyed first, release their objects.
    ~Rig() {
        // Recorded work may still name the images.
        scheduler.Finish();
    }
    // Returns a raw pointer; the rig keeps ownership, and the pointer stays valid until the rig is
    // destroyed.
    Image* Make(const ImageInfo& info) {
        return images.emplace_back(std::make_unique<Image>(instance, runtime, views, info)).get();
    }
};

TEST(HostImage, CreationFlagsUsageAndIds) {
    Rig rig;
    ImageInfo undefined = Info(vk::Format::eUndefined, 4, 4);
    // The counter is read first so the undefined image can be shown not to consume a uid.
    const u64 before = Image::global_image_uid.load();
    auto none = rig.Make(undefined);
    EXPECT_EQ(none->backing, nullptr);
    EXPECT_EQ(none->uid, 0u);
    EXPECT_TRUE(none->backing_images.empty());
    EXPECT_EQ(Image::global_image_uid.load(), before);

    auto a = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 16, 16, 3));
    auto b = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 16, 16));
    // a and b are made back to back with nothing in between, so their uids are consecutive.
    EXPECT_EQ(b->uid, a->uid + 1);
    EXPECT_EQ(a->flags, VideoCore::Dirty);
    // One mip hash per level: a has 3 levels, so 3 hashes.
    EXPECT_EQ(a->mip_hashes.size(), 3u);
    ASSERT_NE(a->backing, nullptr);
    // backing points into backing_images, at its first element, rather than to a separate object.
    EXPECT_EQ(a->backing, &a->backing_images.front());
    EXPECT_TRUE(a->usage_flags & vk::ImageUsageFlagBits::eColorAttachment);
    EXPECT_TRUE(a->backing->image.image_ci.flags & vk::ImageCreateFlagBits::eMutableFormat);

    // A format without storage support of its own: with extended usage the image keeps the
    // storage usage its views may use, and is made without a validation error.
    auto packed = rig.Make(Info(vk::Format::eR5G6B5UnormPack16, 8, 8));
    // The Vulkan handle is non-null, so creation succeeded even though this format gets no storage
    // support of its own.
    EXPECT_TRUE(packed->backing_images.front().image.image);
    EXPECT_TRUE(packed->usage_flags & vk::ImageUsageFlagBits::eColorAttachment);

    // Depth: no storage, depth (and stencil) aspect.
    auto depth = rig.Make(DepthInfo(vk::Format::eD32SfloatS8Uint, 8, 8, true));
    // The stencil flag from DepthInfo adds the stencil aspect to the depth aspect.
    EXPECT_EQ(depth->aspect_mask,
              vk::ImageAspectFlagBits::eDepth | vk::ImageAspectFlagBits::eStencil);
    EXPECT_TRUE(depth->usage_flags & vk::ImageUsageFlagBits::eDepthStencilAttachment);
    EXPECT_FALSE(depth->usage_flags & vk::ImageUsageFlagBits::eStorage);

    // A volume is 2D-array compatible, and 2D-view compatible where the device allows it.
    ImageInfo volume = Info(vk::Format::eR8G8B8A8Unorm, 8, 8);
    volume.type = AmdGpu::ImageType::Color3D;
    volume.depth = 4;
    volume.properties.volume = 1;
    auto vol = rig.Make(volume);
    // The flags are read from the create info kept with the backing image.
    const auto flags = vol->backing->image.image_ci.flags;
    EXPECT_TRUE(flags & vk::ImageCreateFlagBits::e2DArrayCompatible);
    const auto& features = rig.instance.GetView2DOf3DFeatures();
    // The expectation is computed from this instance's extension and both features, so the test
    // holds whether or not the device supports 2D views of 3D images.
    const bool view_2d = rig.instance.GetExtensionFlags().has_ext_image_2d_view_of_3d &&
                         features.image2DViewOf3D && features.sampler2DViewOf3D;
    EXPECT_EQ(static_cast<bool>(flags & vk::ImageCreateFlagBits::e2DViewCompatibleEXT), view_2d);
}

// One forced creation failure is stored on the image as out-of-device-memory, with a null backing
// and no abort; the count is then used up, so the next image is created normally.
TEST(HostImage, AllocationFailureIsReportedToTheOwner) {
    Rig rig;
    VideoCore::UniqueImage::FailNextCreationsForTesting(1);
    auto failed = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8));
    EXPECT_EQ(failed->CreationResult(), vk::Result::eErrorOutOfDeviceMemory);
    EXPECT_EQ(failed->backing, nullptr);
    auto fine = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8));
    EXPECT_EQ(fine->CreationResult(), vk::Result::eSuccess);
    EXPECT_NE(fine->backing, nullptr);
}

// ---- Barriers ----

struct Barrier {
    // A flattened copy of one barrier's subresource range and layouts, so a whole list can be
    // checked field by field.
    u32 mip;
    u32 mips;
    u32 layer;
    u32 layers;
    L old_layout;
    L new_layout;
};

// Copies only the ranges and layouts, in list order; stage and access masks are left out.
std::vector<Barrier> Summary(const ImageBarrierList& list) {
    std::vector<Barrier> out;
    for (const auto& b : list) {
        out.push_back({b.subresourceRange.baseMipLevel, b.subresourceRange.levelCount,
                       b.subresourceRange.baseArrayLayer, b.subresourceRange.layerCount,
                       b.oldLayout, b.newLayout});
    }
    return out;
}

TEST(ImageBarriers, WholeImageRules) {
    Rig rig;
    auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8, 3, 2));
    ImageBarrierList list;
    // The first use has no known history: the old layout is Undefined, the source stage is all
    // commands, and the range covers every mip and layer.
    image->GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderRead, P::eFragmentShader);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].oldLayout, L::eUndefined);
    EXPECT_EQ(list[0].srcStageMask, P::eAllCommands);
    EXPECT_EQ(list[0].subresourceRange.levelCount, VK_REMAINING_MIP_LEVELS);
    EXPECT_EQ(list[0].subresourceRange.layerCount, VK_REMAINING_ARRAY_LAYERS);
    // A repeated read-only use appends nothing and keeps the old stages.
    image->GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderRead, P::eComputeShader);
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(image->backing->state.pl_stage, P::eFragmentShader);
    // Same layout, other read access: a barrier.
    image->GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderSampledRead, P::eFragmentShader);
    EXPECT_EQ(list.size(), 2u);
    // Writes always need one, even repeated.
    list.clear();
    image->GetBarriers(list, L::eTransferDstOptimal, A::eTransferWrite, P::eCopy);
    // The second write gets its own barrier, whose source access is the first write.
    image->GetBarriers(list, L::eTransferDstOptimal, A::eTransferWrite, P::eCopy);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].srcAccessMask, A::eTransferWrite);
}

TEST(ImageBarriers, PerSubresourceTracking) {
    Rig rig;
    auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8, 3, 2));
    ImageBarrierList list;
    // Moves the whole image to General first, so the later old layouts are General and not
    // Undefined.
    image->GetBarriers(list, L::eGeneral, A::eShaderRead, P::eComputeShader);
    list.clear();
    // Mip 1, layer 0: six states, one barrier, whole state updated as well.
    image->GetBarriers(list, L::eTransferDstOptimal, A::eTransferWrite, P::eCopy,
                       SubresourceRange{{1, 0}, {1, 1}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(image->backing->subresource_states.size(), 6u);
    EXPECT_EQ(list[0].subresourceRange.baseMipLevel, 1u);
    EXPECT_EQ(list[0].subresourceRange.levelCount, 1u);
    EXPECT_EQ(list[0].subresourceRange.baseArrayLayer, 0u);
    EXPECT_EQ(list[0].oldLayout, L::eGeneral);
    // The whole-image state takes on the latest layout even though only one subresource changed.
    EXPECT_EQ(image->backing->state.layout, L::eTransferDstOptimal);
    // A whole request to a third layout: one barrier per subresource, mip by mip.
    list.clear();
    // A whole-image request while states are split gives one barrier per subresource, mip by mip;
    // index 2 is mip 1, layer 0, the only one in TransferDst.
    image->GetBarriers(list, L::eShaderReadOnlyOptimal, A::eShaderRead, P::eFragmentShader);
    const auto got = Summary(list);
    ASSERT_EQ(got.size(), 6u);
    const u32 order[6][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {2, 0}, {2, 1}};
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(got[i].mip, order[i][0]);
        EXPECT_EQ(got[i].layer, order[i][1]);
        EXPECT_EQ(got[i].mips, 1u);
        EXPECT_EQ(got[i].layers, 1u);
        EXPECT_EQ(got[i].old_layout, i == 2 ? L::eTransferDstOptimal : L::eGeneral);
    }
    // Once every subresource agrees again, the per-subresource states are dropped.
    EXPECT_TRUE(image->backing->subresource_states.empty());
}

TEST(ImageBarriers, ZeroExtentRequest) {
    Rig rig;
    auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8, 3, 2));
    ImageBarrierList list;
    // A request with zero levels adds no barrier, yet it still splits the state into 6 entries and
    // sets the whole-image layout to General; subresource 0 stays Undefined.
    image->GetBarriers(list, L::eGeneral, A::eShaderWrite, P::eComputeShader,
                       SubresourceRange{{1, 1}, {0, 1}});
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(image->backing->subresource_states.size(), 6u);
    EXPECT_EQ(image->backing->state.layout, L::eGeneral);
    EXPECT_EQ(image->backing->subresource_states[0].layout, L::eUndefined);
}

TEST(ImageBarriersDeathTest, RangePastTheImageStops) {
    // The threadsafe style runs the death test in a fresh run of the test binary.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Rig rig;
            auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8, 2, 1));
            ImageBarrierList list;
            image->GetBarriers(list, L::eGeneral, A::eShaderRead, P::eComputeShader,
                               SubresourceRange{{1, 0}, {2, 1}});
            std::_Exit(0);
        },
        testing::ExitedWithCode(23), "Assertion Failed");
}

// ---- Views ----

TEST(ImageViews, FoundOncePerDescription) {
    Rig rig;
    auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 16, 16, 4));
    ImageViewInfo info;
    info.range.extent.levels = 4;
    ImageView& first = image->FindView(info, true);
    const vk::ImageView handle = first.image_view;
    EXPECT_EQ(image->FindView(info, true).image_view, handle);
    // Looking up the same description twice adds one view to the pool.
    EXPECT_EQ(rig.views.Size(), 1u);
    ImageViewInfo swizzled = info;
    swizzled.mapping.r = vk::ComponentSwizzle::eB;
    // A different swizzle is a different description, so it gets its own view.
    EXPECT_NE(image->FindView(swizzled, true).image_view, handle);
    ImageViewInfo storage = info;
    storage.is_storage = true;
    image->FindView(storage, true);
    EXPECT_EQ(rig.views.Size(), 3u);
    EXPECT_EQ(image->backing->image_view_infos.size(), 3u);
    // The earlier description is found again by search, and remembered.
    EXPECT_EQ(image->FindView(info, true).image_view, handle);
    // 0 is the position of the first description in image_view_infos, so last_view holds the index
    // of the latest hit.
    EXPECT_EQ(image->backing->last_view, 0u);
}

TEST(ImageViews, ClampedOnceWithAMessage) {
    Rig rig;
    auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 16, 16, 4));
    ImageViewInfo info;
    info.range.base.level = 3;
    info.range.extent.levels = 2;
    // Resetting the counter makes this test print its message no matter what earlier tests
    // reported.
    ImageView::reported.store(0);
    testing::internal::CaptureStdout();
    ImageView& view = image->FindView(info, true);
    image->FindView(info, true);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(view.info.range.base.level, 3u);
    // On a 4-level image, base level 3 leaves 4 - 3 = 1 level, so the 2 levels asked for are
    // clamped to 1.
    EXPECT_EQ(view.info.range.extent.levels, 1u);
    // The second, identical lookup prints nothing, so the captured output holds just this one
    // line.
    EXPECT_EQ(out, "Texture cache: clamped image view of 16x16x1 image at 0x10000 (4 mips, 1 "
                   "layers): asked for mips 3+2, layers 0+1\n");
    // The backing keeps the description as asked.
    EXPECT_EQ(image->backing->image_view_infos[0].range.extent.levels, 2u);
}

TEST(ImageViews, CubeArraysAndDepthStencilAspects) {
    Rig rig;
    auto cube = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 8));
    AmdGpu::Image descriptor{};
    descriptor.data_format = 10;
    descriptor.type = static_cast<u64>(AmdGpu::ImageType::Cube);
    descriptor.last_array = 7;
    descriptor.pow2pad = 1;
    descriptor.dst_sel_x = 4;
    descriptor.dst_sel_y = 5;
    descriptor.dst_sel_z = 6;
    descriptor.dst_sel_w = 7;
    const auto cube_info = ImageViewInfo::FromDescriptor(descriptor, false, false, false);
    ImageView& cube_view = cube->FindView(cube_info, true);
    // last_array 7 gives a view of all 8 layers of the image.
    EXPECT_EQ(cube_view.info.range.extent.layers, 8u);
    // The cube descriptor is seen as a 2D array view of the image.
    EXPECT_EQ(cube_view.info.type, AmdGpu::ImageType::Color2DArray);

    auto ds = rig.Make(DepthInfo(vk::Format::eD32SfloatS8Uint, 8, 8, true));
    ImageViewInfo as_float;
    as_float.format = vk::Format::eR32Sfloat;
    ImageViewInfo as_stencil;
    as_stencil.format = vk::Format::eR8Uint;
    EXPECT_TRUE(ds->FindView(as_float, true).image_view);
    EXPECT_TRUE(ds->FindView(as_stencil, true).image_view);
    // The float and the uint view of the depth-stencil image are separate views; with the cube
    // view, the pool holds 3.
    EXPECT_EQ(rig.views.Size(), 3u);
}

TEST(ImageViews, SamplingSwitchesBackToTheGuestSampleCount) {
    Rig rig;
    auto image = rig.Make(Info(vk::Format::eR8G8B8A8Unorm, 8, 8));
    auto* native = image->backing;
    // The runtime swaps the backing for another one with 4 samples.
    rig.runtime.SetBackingSamples(*image, 4, false);
    ASSERT_NE(image->backing, native);
    ImageViewInfo info;
    image->FindView(info, false);
    // A lookup with false keeps the 4-sample backing.
    EXPECT_EQ(image->backing->num_samples, 4u);
    rig.runtime.SetBackingSamples(*image, 4, false);
    image->FindView(info, true);
    // A lookup with true switches back to the backing the image was created with.
    EXPECT_EQ(image->backing, native);
}

// ---- Samplers ----

TEST(Samplers, MadeOnTheDevice) {
    Rig rig;
    AmdGpu::Sampler s{};
    s.xy_mag_filter = 1;
    s.xy_min_filter = 3;
    s.max_aniso_ratio = 4;
    s.mip_filter = 2;
    s.lod_bias = 0x2000;
    s.max_lod = 0xFFF;
    s.border_color_type = 3; // custom: the table is not mapped here, so transparent black
    VideoCore::Sampler sampler{rig.instance, s, AmdGpu::BorderColorBuffer{0x100}, false, 0.0f};
    EXPECT_TRUE(sampler.Handle());
    VideoCore::Sampler moved{std::move(sampler)};
    EXPECT_TRUE(moved.Handle());
    // After the move, only moved owns the sampler handle; the source holds a null handle.
    EXPECT_FALSE(sampler.Handle());
    const auto caps = VideoCore::SamplerCapsOf(rig.instance);
    // BuildSampler returns the create info without making a sampler, so its fields can be checked
    // directly.
    const auto build = VideoCore::BuildSampler(caps, s, {}, false, 0.0f, nullptr);
    // The bias from this descriptor ends up at the device's lowest allowed value.
    EXPECT_EQ(build.ci.mipLodBias, -caps.max_sampler_lod_bias);
    VideoCore::Sampler compare{rig.instance, s, {}, true, -1.0f};
    EXPECT_TRUE(compare.Handle());
}

} // namespace
