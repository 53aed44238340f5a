// Render-pass setup: the memo, load clears, depth layouts, reduced passes into scene proxies,
// passes the upscaler redirects, and the draws that cannot be rendered (refused, not stopped).

#include <bit>

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace RasterTest {
namespace {

// Guest addresses of the surfaces. Further colour targets sit at 1 MiB steps above kColor, and the
// stencil-bearing depth target sits 16 MiB above kDepth, so no two surfaces share an address.
constexpr VAddr kColor = 0x10000000;
constexpr VAddr kDepth = 0x40000000;
constexpr VAddr kCmask = 0x50000000;

// Registers under `select` a graphics pipeline whose key enables the colour attachments set in
// `mask`. Each enabled attachment copies attachment 0's format, writes all four channels and takes
// one sample.
Vulkan::GraphicsPipeline* MaskPipeline(RasterRig& rig, u32 mask, u32 select) {
    FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
    g.fs_info.mrt_mask = 1;
    g.key = FakePipelines::SimpleKey(1, 2);
    g.key.mrt_mask = mask;
    // The count runs to the highest set bit, gaps included: 0b1111 gives 4, 0b11 gives 2, 0 gives
    // none.
    g.key.num_color_attachments = static_cast<u32>(std::bit_width(mask));
    for (u32 i = 0; i < 8; ++i) {
        if ((mask >> i) & 1) {
            g.key.color_buffers[i] = g.key.color_buffers[0];
            g.key.write_masks[i] = 0xF;
            g.key.color_samples[i] = 1;
        }
    }
    return rig.pipelines.AddGraphics(g, select);
}

// Fixture whose rig starts with three pipelines (one, two and no colour attachments, at selects
// 0x100, 0x200 and 0x300), two 64x64 colour targets and a 64x64 viewport.
class PassesTest : public testing::Test {
protected:
    explicit PassesTest(RigOptions options = {}) : rig{options} {}

    // Registration and register writes run inside rig.Gpu, so they take place on the GPU thread
    // like every Pass.
    void SetUp() override {
        rig.Gpu([&] {
            one = MaskPipeline(rig, 0b1, 0x100);
            two = MaskPipeline(rig, 0b11, 0x200);
            none = MaskPipeline(rig, 0, 0x300);
            rig.SetColorTarget(0, kColor, 64, 64);
            rig.SetColorTarget(1, kColor + 0x100000, 64, 64);
            rig.SetViewport(0, 0, 0, 64, 64);
        });
    }

    /// One draw's render-pass setup: targets, pass, the scheduler's pass begun, bindings reset.
    Vulkan::RenderState Pass(const Vulkan::GraphicsPipeline* pipeline, bool begin = true,
                             const std::function<void()>& before = {}) {
        Vulkan::RenderState state{};
        rig.Gpu([&] {
            rig.Raster().PrepareRenderState(pipeline);
            if (before) {
                before();
            }
            state = rig.Raster().BeginRendering(pipeline);
            // Read inside the same GPU-thread task, between BeginRendering and ResetBindings, so
            // the flag belongs to this draw.
            refused = rig.Raster().DrawRefused();
            if (begin && !refused) {
                // Pending barriers are flushed before the pass begins, as Vulkan does not allow
                // ordinary image barriers inside a render pass instance.
                rig.runtime->FlushBarriers();
                rig.scheduler->BeginRendering(state);
            }
            // Every Pass ends with the bindings reset, so each call starts from nothing bound.
            rig.Raster().ResetBindings(false);
        });
        return state;
    }

    RasterRig rig;
    Vulkan::GraphicsPipeline* one = nullptr;
    Vulkan::GraphicsPipeline* two = nullptr;
    Vulkan::GraphicsPipeline* none = nullptr;
    // Whether the last Pass was refused; tests read it after each call.
    bool refused = false;
};

// Arms one pending CMASK clear on slice 0. The first pass consumes it, the second differs only in
// the clear flag, and the third repeats the second.
TEST_F(PassesTest, PendingClearIsConsumedThenTheMemoHits) {
    rig.Gpu([&] {
        // The register holds the address shifted right by 8: 0x50000000 becomes 0x500000.
        rig.Regs()[R::CbColor0Base + 7] = static_cast<u32>(kCmask >> 8);
        rig.textures->fast_clears[kCmask] = {VideoCore::MetaDataInfo::CMask, 1};
    });
    const u64 hits = rig.Raster().MemoHits();
    const u64 misses = rig.Raster().MemoMisses();
    const Vulkan::RenderState first = Pass(one);
    EXPECT_EQ(first.color_attachments[0].clear, 1u);
    const Vulkan::RenderState second = Pass(one);
    EXPECT_EQ(second.color_attachments[0].clear, 0u);
    const Vulkan::RenderState third = Pass(one);
    EXPECT_EQ(third, second);
    // The first two states differ, so both miss; only the third, equal to the second, hits.
    EXPECT_EQ(rig.Raster().MemoMisses() - misses, 2u);
    EXPECT_EQ(rig.Raster().MemoHits() - hits, 1u);
    EXPECT_EQ(rig.textures->fast_clears[kCmask].clear_mask, 0u);

    // DEPTH_CLEAR_ENABLE keeps the memo out for that draw even with the same signature.
    rig.Gpu([&] { rig.Regs()[R::DbRenderControl] = 1; });
    // Same signature as the remembered pass, yet the hit count stays at one.
    Pass(one);
    EXPECT_EQ(rig.Raster().MemoHits() - hits, 1u);
    rig.Gpu([&] { rig.Regs()[R::DbRenderControl] = 0; });
    Pass(one);
    EXPECT_EQ(rig.Raster().MemoHits() - hits, 2u);
}

// A fast clear armed again while the pass that consumed it is still open (a skipped metadata
// update between two draws) gives the next draw a state byte-identical to the open pass's; the
// open pass is ended so that the clear takes place in a new one.
TEST_F(PassesTest, ClearArmedAgainInsideItsPassBeginsANewPass) {
    rig.Gpu([&] {
        rig.Regs()[R::CbColor0Base + 7] = static_cast<u32>(kCmask >> 8);
        rig.textures->fast_clears[kCmask] = {VideoCore::MetaDataInfo::CMask, 1};
    });
    const Vulkan::RenderState first = Pass(one);
    EXPECT_EQ(first.color_attachments[0].clear, 1u);
    bool open = false;
    rig.Gpu([&] {
        open = rig.scheduler->IsRendering();
        // Re-arms every slice while the pass that consumed the clear is still open.
        rig.textures->fast_clears[kCmask].clear_mask = ~0u;
    });
    EXPECT_TRUE(open);
    const Vulkan::RenderState second = Pass(one, false);
    // With begin false this call opens nothing, so the false IsRendering below shows the open pass
    // was ended.
    EXPECT_EQ(second, first);
    rig.Gpu([&] { open = rig.scheduler->IsRendering(); });
    EXPECT_FALSE(open);
    // Slice 0 was consumed again and the other bits stay armed: ~0 with bit 0 cleared.
    EXPECT_EQ(rig.textures->fast_clears[kCmask].clear_mask, ~1u);
    // Without a clear the open pass goes on.
    Pass(one);
    const Vulkan::RenderState third = Pass(one, false);
    EXPECT_EQ(third.color_attachments[0].clear, 0u);
    rig.Gpu([&] { open = rig.scheduler->IsRendering(); });
    EXPECT_TRUE(open);
}

TEST_F(PassesTest, ColourTargetSampledByTheDrawIsNotRemembered) {
    // Marks colour target 0 as bound for sampling between PrepareRenderState and BeginRendering,
    // which gives the draw a feedback loop.
    const auto sampled = [&] {
        rig.textures->GetImage(rig.Raster().ColorSlots()[0].id).binding |= VideoCore::BindingBound;
    };
    const Vulkan::RenderState state = Pass(one, true, sampled);
    EXPECT_TRUE(rig.Raster().FeedbackLoop());
    const bool feedback = rig.instance.GetExtensionFlags().has_ext_attachment_feedback_loop;
    EXPECT_EQ(state.color_attachments[0].layout,
              feedback ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                       : vk::ImageLayout::eGeneral);
    const u64 misses = rig.Raster().MemoMisses();
    Pass(one, true, sampled);
    // The sampled pass misses again even with an identical setup.
    EXPECT_EQ(rig.Raster().MemoMisses() - misses, 1u);
    // Without the sampling the pass is an ordinary one again.
    const Vulkan::RenderState plain = Pass(one);
    EXPECT_FALSE(rig.Raster().FeedbackLoop());
    EXPECT_EQ(plain.color_attachments[0].layout, vk::ImageLayout::eColorAttachmentOptimal);
}

// With neither colour nor depth the size comes from the device limits, capped at 0xFFFF: a limit
// of 16384 gives 16384, one of 65536 gives 65535.
TEST_F(PassesTest, EmptyPassTakesTheDeviceLimits) {
    const Vulkan::RenderState state = Pass(none, false);
    EXPECT_EQ(state.num_color_attachments, 0);
    EXPECT_EQ(state.has_depth, 0);
    const auto& limits = rig.instance.GetLimits();
    EXPECT_EQ(state.width, std::min<u32>(limits.maxFramebufferWidth, 0xFFFF));
    EXPECT_EQ(state.height, std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    EXPECT_EQ(state.num_layers, 1);
}

// In the depth-control words written below, 2 is always set, 4 is set for depth writes, and 1 is
// set for stencil.
TEST_F(PassesTest, DepthLayouts) {
    struct Case {
        bool has_stencil;
        bool stencil_enabled;
        bool depth_written;
        vk::ImageLayout layout;
    };
    const Case cases[] = {
        {false, false, true, vk::ImageLayout::eDepthAttachmentOptimal},
        {false, true, false, vk::ImageLayout::eDepthReadOnlyOptimal},
        {true, true, true, vk::ImageLayout::eDepthStencilAttachmentOptimal},
        {true, true, false, vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal},
        {true, false, true, vk::ImageLayout::eDepthStencilAttachmentOptimal},
        {true, false, false, vk::ImageLayout::eDepthStencilReadOnlyOptimal},
    };
    for (const Case& c : cases) {
        rig.Gpu([&] {
            // Stencil and non-stencil targets use separate addresses, so the two kinds of surface
            // never share one.
            rig.SetDepthTarget(kDepth + (c.has_stencil ? 0x1000000 : 0), 64, 64, c.has_stencil);
            rig.Regs()[R::DbDepthControl] =
                2 | (c.depth_written ? 4u : 0u) | (c.stencil_enabled ? 1u : 0u);
        });
        const Vulkan::RenderState state = Pass(one, false);
        EXPECT_EQ(state.depth_layout, c.layout)
            << c.has_stencil << c.stencil_enabled << c.depth_written;
        EXPECT_EQ(state.has_depth, 1);
        EXPECT_EQ(state.has_stencil, c.has_stencil ? 1 : 0);
    }
    // A depth clear from the register when the depth test and writes are on.
    rig.Gpu([&] {
        // Clear enable plus test and write: the state carries the register's clear value.
        rig.Regs()[R::DbRenderControl] = 1;
        rig.Regs()[R::DbDepthClear] = std::bit_cast<u32>(0.75f);
        rig.Regs()[R::DbDepthControl] = 2 | 4;
    });
    const Vulkan::RenderState cleared = Pass(one, false);
    EXPECT_EQ(cleared.clear_depth, 1);
    EXPECT_FLOAT_EQ(cleared.depth_clear_value, 0.75f);
}

TEST_F(PassesTest, UnrenderableDrawsAreRefusedAndCounted) {
    // A colour target the draw also binds for writing.
    const auto written = [&] {
        // Target 0 is both bound and written by the draw, which the pass refuses.
        rig.textures->GetImage(rig.Raster().ColorSlots()[0].id).binding |=
            VideoCore::BindingBound | VideoCore::BindingWritten;
    };
    u64 before = rig.Raster().GetRefusals().storage_and_target;
    Pass(one, false, written);
    EXPECT_TRUE(refused);
    EXPECT_EQ(rig.Raster().GetRefusals().storage_and_target, before + 1);
    // Without the written binding the same pass is accepted again.
    Pass(one, false);
    EXPECT_FALSE(refused);

    // A depth view of several levels, and a depth image replaced while bound.
    rig.Gpu([&] {
        rig.SetDepthTarget(kDepth, 64, 64);
        rig.Regs()[R::DbDepthControl] = 2 | 4;
        // A depth view with two levels gets the first depth_view refusal.
        rig.textures->depth_view_levels = 2;
    });
    before = rig.Raster().GetRefusals().depth_view;
    Pass(one, false);
    EXPECT_TRUE(refused);
    rig.Gpu([&] { rig.textures->depth_view_levels = 0; });
    rig.Gpu([&] { rig.Regs()[R::DbDepthView] = 0; }); // a new key: looked up again
    Pass(one, false);
    EXPECT_FALSE(refused);
    // Marks the bound depth image for rebinding after PrepareRenderState: the second depth_view
    // refusal.
    Pass(one, false, [&] {
        rig.textures->GetImage(rig.Raster().DepthSlot().id).binding |= VideoCore::BindingRebind;
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(rig.Raster().GetRefusals().depth_view, before + 2);
    rig.Gpu([&] { rig.Regs()[R::DbDepthControl] = 0; });

    // A bound-image list that is already full.
    before = rig.Raster().GetRefusals().bound_list_full;
    rig.Gpu([&] {
        // 64 entries fill the bound-image list, so the next PrepareRenderState is refused.
        for (u32 i = 0; i < 64; ++i) {
            rig.Raster().AddBoundImage(rig.Raster().ColorSlots()[0].id);
        }
        rig.Raster().PrepareRenderState(one);
        EXPECT_TRUE(rig.Raster().DrawRefused());
        rig.Raster().ResetBindings(false);
    });
    EXPECT_EQ(rig.Raster().GetRefusals().bound_list_full, before + 1);
}

TEST_F(PassesTest, AllSlotScanSkipsImagesTheCacheDropped) {
    // Fills colour slots 0 to 3 with a four-target pass, then drops slot 3's image from the cache.
    const auto four = MaskPipeline(rig, 0b1111, 0x400);
    rig.Gpu([&] {
        rig.SetColorTarget(2, kColor + 0x200000, 64, 64);
        rig.SetColorTarget(3, kColor + 0x300000, 64, 64);
    });
    Pass(four, false);
    const VideoCore::ImageId stale = rig.Raster().ColorSlots()[3].id;
    rig.Gpu([&] { rig.textures->Drop(stale); });
    // Kept alive for the single-target pass that follows.
    VkTestMask all_slots{1ull << 47};
    const Vulkan::RenderState state = Pass(one, false);
    EXPECT_EQ(state.num_color_attachments, 1);
    // The dropped image leaves slot 3 null rather than a stale id, and the pass still has one
    // attachment.
    EXPECT_EQ(rig.Raster().ColorSlots()[3].id, NullImageId);
}

class ScenePassesTest : public PassesTest {
protected:
    // Turns on both the upscaler and the camera in the rig.
    static RigOptions Options() {
        RigOptions options;
        options.upscaler = true;
        options.camera = true;
        return options;
    }
    ScenePassesTest() : PassesTest{Options()} {}
};

TEST_F(ScenePassesTest, ReducedPassDrawsIntoTheProxies) {
    rig.upscaler->raster_scaling = true;
    rig.Gpu([&] {
        rig.SetDepthTarget(kDepth, 64, 64);
        rig.Regs()[R::DbDepthControl] = 2 | 4;
        rig.Regs()[R::VgtNumIndices] = 30;
    });
    rig.scene->eligible_scene = {kDepth};
    rig.scene->eligible = {kColor, kColor + 0x100000, kDepth};
    rig.scene->proxy_sizes[kColor] = vk::Extent2D{24, 20};
    rig.scene->proxy_sizes[kColor + 0x100000] = vk::Extent2D{24, 20};
    rig.scene->proxy_sizes[kDepth] = vk::Extent2D{24, 20};
    rig.scene->scene = vk::Extent2D{960, 540};
    rig.scene->native = vk::Extent2D{1920, 1080};

    // All three proxies are 24x20, so the pass shrinks to that size. The scale is scene over
    // native: 960/1920 = 0.5 and 540/1080 = 0.5.
    const Vulkan::RenderState reduced = Pass(two, false);
    EXPECT_TRUE(rig.Raster().SceneLatch());
    EXPECT_EQ(reduced.width, 24);
    EXPECT_EQ(reduced.height, 20);
    const VideoCore::ImageId c0 = rig.Raster().ColorSlots()[0].id;
    EXPECT_EQ(reduced.color_attachments[0].image_view,
              vk::ImageView{reinterpret_cast<VkImageView>(0x9000 + u64{c0.index})});
    EXPECT_EQ(rig.Raster().RasterScale(), (std::array<f32, 2>{0.5f, 0.5f}));

    // Proxies of different sizes: not reduced.
    rig.scene->proxy_sizes[kColor + 0x100000] = vk::Extent2D{32, 20};
    // One 32x20 proxy among 24x20 ones: the pass keeps the native 64 and a scale of 1.
    const Vulkan::RenderState mixed = Pass(two, false);
    EXPECT_EQ(mixed.width, 64);
    EXPECT_EQ(rig.Raster().RasterScale(), (std::array<f32, 2>{1.0f, 1.0f}));
    rig.scene->proxy_sizes[kColor + 0x100000] = vk::Extent2D{24, 20};

    // A target that starts at layer 1: not reduced.
    rig.Gpu([&] { rig.Regs()[R::CbColor0Base + 3] = 1 | (1u << 13); });
    const Vulkan::RenderState layered = Pass(two, false);
    // The layer condition alone blocks the reduction, even though the proxy sizes match again.
    EXPECT_NE(layered.width, 24);
}

TEST_F(ScenePassesTest, RedirectedPassTakesTheUpscalerTargetAndScale) {
    rig.upscaler->enabled = true;
    rig.Gpu([&] {
        rig.SetColorTarget(0, kColor, 2560, 1440);
        rig.SetViewport(0, 0, 0, 1920, 1080);
    });
    const vk::ImageView scene_view{reinterpret_cast<VkImageView>(0x7777)};
    rig.Gpu([&] {
        // A preparation run fills colour slot 0, so its image id is known before the upscaler
        // target is registered for it.
        rig.Raster().PrepareRenderState(one);
        rig.Raster().ResetBindings(false);
    });
    const VideoCore::ImageId c0 = rig.Raster().ColorSlots()[0].id;
    rig.upscaler->color_targets[c0] = Vulkan::UpscalerHooks::Target{
        scene_view, vk::ImageLayout::eColorAttachmentOptimal, 1280, 720, true};

    const Vulkan::RenderState state = Pass(one, false);
    EXPECT_EQ(state.color_attachments[0].image_view, scene_view);
    EXPECT_EQ(state.width, 1280);
    EXPECT_EQ(state.height, 720);
    // The scale is target over viewport: 1280/1920 ≈ 0.667 and 720/1080 ≈ 0.667.
    EXPECT_NEAR(rig.Raster().RasterScale()[0], 1280.0f / 1920.0f, 1e-6f);
    EXPECT_NEAR(rig.Raster().RasterScale()[1], 720.0f / 1080.0f, 1e-6f);

    // Another viewport: the scale follows the native size of the redirected image.
    rig.Gpu([&] { rig.SetViewport(0, 0, 0, 2560, 1440); });
    Pass(one, false);
    // 1280/2560 = 0.5: the scale follows the new viewport width.
    EXPECT_NEAR(rig.Raster().RasterScale()[0], 0.5f, 1e-6f);

    // A pass that also writes a second target cannot be redirected: undone, and reported at most
    // eight times per process.
    rig.Gpu([&] { rig.SetColorTarget(1, kColor + 0x100000, 2560, 1440); });
    testing::internal::CaptureStdout();
    Vulkan::RenderState undone{};
    // Ten tries are more than the cap of eight, so the process-wide count must stop at exactly
    // eight.
    for (u32 i = 0; i < 10; ++i) {
        undone = Pass(two, false);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(undone.color_attachments[0].image_view, scene_view);
    EXPECT_EQ(rig.Raster().RasterScale(), (std::array<f32, 2>{1.0f, 1.0f}));
    std::size_t printed = 0;
    // Counts occurrences: the first search needs the full prefix, and later ones advance one
    // character past each match.
    for (std::size_t at = out.find("Upscaler: pass not redirected (color yes: ");
         at != std::string::npos; at = out.find("Upscaler: pass not redirected", at + 1)) {
        ++printed;
    }
    EXPECT_GE(printed, 1u);
    EXPECT_LE(Vulkan::Rasterizer::RedirectWarnings(), 8u);
    EXPECT_EQ(Vulkan::Rasterizer::RedirectWarnings(), 8u);
}

} // namespace
} // namespace RasterTest
