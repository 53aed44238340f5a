// Draws that are colour- or depth-block operations: fast-clear elimination (consumed once,
// re-armed by a fill), resolves with each buffer's own extent, depth-stencil copies of the view's
// layers, and full-screen post passes switched off by the user.

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_record_log.h"

namespace RasterTest {
namespace {

// The colour target's guest address; other images in these tests sit at offsets from it or at
// their own addresses.
constexpr VAddr kColor = 0x10000000;

// The spy gathers every region passed to vkCmdCopyImage into a static list, since the captureless
// lambda cannot hold state; the saved dispatcher is put back on destruction.
struct CopySpy {
    CopySpy() : saved{VULKAN_HPP_DEFAULT_DISPATCHER} {
        regions().clear();
        VULKAN_HPP_DEFAULT_DISPATCHER.vkCmdCopyImage =
            [](VkCommandBuffer, VkImage, VkImageLayout, VkImage, VkImageLayout, uint32_t n,
               const VkImageCopy* r) { regions().insert(regions().end(), r, r + n); };
    }
    ~CopySpy() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
    }
    static std::vector<VkImageCopy>& regions() {
        static std::vector<VkImageCopy> list;
        return list;
    }
    vk::DispatchLoaderDynamic saved;
};

class FilterTest : public testing::Test {
protected:
    // The fixture sets up one 64 by 64 colour target at kColor, viewport 0 over it, and a pipeline
    // whose fragment hash 0x52 is the one the post-pass test disables.
    void SetUp() override {
        rig.Gpu([&] {
            FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.vs_info.pgm_hash = 0x51;
            g.fs_info.pgm_hash = 0x52;
            g.fs_info.mrt_mask = 1;
            g.key = FakePipelines::SimpleKey(0x51, 0x52);
            pipeline = rig.pipelines.AddGraphics(g, 0x100);
            rig.Regs()[FakePipelines::PsProgramLo] = 0x100;
            rig.SetColorTarget(0, kColor, 64, 64);
            rig.SetViewport(0, 0, 0, 64, 64);
        });
    }

    /// Commands recorded while `f` runs on the GPU thread.
    std::size_t Recorded(const std::function<void()>& f) {
        Vulkan::RecordingLog log;
        rig.Gpu([&] {
            log.Attach(*rig.scheduler);
            f();
            log.Detach();
        });
        return log.Size();
    }

    RasterRig rig;
    Vulkan::GraphicsPipeline* pipeline = nullptr;
};

TEST_F(FilterTest, FastClearIsEliminatedOnceUntilAFillReArmsIt) {
    // The colour mask needs mapped guest memory, and its address also keys the fake cache's
    // fast-clear record checked below.
    const VAddr cmask = MapGuestRange(0x10000);
    rig.Gpu([&] {
        AmdGpu::Regs& r = rig.Regs();
        r[R::CbColor0Base + R::CbColorInfo] |= 1u << 13; // fast clear
        // The colour-mask register holds the address shifted right by 8.
        r[R::CbColor0Base + R::CbColorCmask] = static_cast<u32>(cmask >> 8);
        r[R::CbColor0Base + 11] = 0xFF00FF00; // clear words
        r[R::CbColorControl] = (2u << 4) | (0xCCu << 16);
    });
    const auto eliminate = [&] { rig.Raster().Draw(false, 0, nullptr); };
    // The first draw records the elimination and sets the clear mask to ~1u. The second draw
    // records nothing until FillBuffer over the colour-mask range sets the mask back to ~0u, after
    // which a draw records again.
    EXPECT_GT(Recorded(eliminate), 0u);
    EXPECT_EQ(rig.textures->fast_clears[cmask].clear_mask, ~1u);
    EXPECT_EQ(Recorded(eliminate), 0u);
    rig.Gpu([&] { rig.Raster().FillBuffer(cmask, 64, 0, false); });
    EXPECT_EQ(rig.textures->fast_clears[cmask].clear_mask, ~0u);
    EXPECT_GT(Recorded(eliminate), 0u);
}

TEST_F(FilterTest, ResolveLooksEachBufferUpWithItsOwnExtent) {
    rig.Gpu([&] {
        // A second target of 32 by 32 at a different address, so that each buffer is looked up
        // with its own extent.
        rig.SetColorTarget(1, kColor + 0x100000, 32, 32);
        rig.Regs()[R::CbColorControl] = (3u << 4) | (0xCCu << 16);
    });
    rig.textures->ClearLog();
    EXPECT_GT(Recorded([&] { rig.Raster().Draw(false, 0, nullptr); }), 0u);
    const auto log = rig.textures->Log();
    // The first two lookups are exact searches for target 0 and then target 1, and the images
    // created have 64 by 64 and 32 by 32 extents, each target's own.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], fmt::format("FindImage {:#x} R8G8B8A8Unorm exact true", kColor));
    EXPECT_EQ(log[1], fmt::format("FindImage {:#x} R8G8B8A8Unorm exact true", kColor + 0x100000));
    std::vector<std::pair<u32, u32>> sizes;
    for (const auto& entry : rig.textures->images) {
        sizes.emplace_back(entry.image->info.width, entry.image->info.height);
    }
    EXPECT_EQ(sizes, (std::vector<std::pair<u32, u32>>{{64, 64}, {32, 32}}));
}

TEST_F(FilterTest, DepthStencilCopyCoversTheViewLayers) {
    rig.Gpu([&] {
        AmdGpu::Regs& r = rig.Regs();
        rig.SetDepthTarget(0x40000000, 64, 64, false, 2, 5);
        // The write base differs from the depth target's address, so a second image at 0x41000000
        // is made as the copy's destination.
        r[R::DbZWriteBase] = 0x41000000 >> 8;
        r[R::DbRenderOverride] = (1u << 27) | (1u << 29);
        r[R::CbColorControl] = 0xCCu << 16; // colour off: MODE 0
    });
    rig.Gpu([&] {
        CopySpy spy;
        rig.Raster().Draw(false, 0, nullptr);
        // Exactly one copy command, with one region, is recorded. It starts at layer 2 and spans
        // four layers, 2 through 5, in both images.
        ASSERT_EQ(CopySpy::regions().size(), 1u);
        const VkImageCopy& region = CopySpy::regions()[0];
        EXPECT_EQ(region.srcSubresource.baseArrayLayer, 2u);
        EXPECT_EQ(region.srcSubresource.layerCount, 4u);
        EXPECT_EQ(region.dstSubresource.baseArrayLayer, 2u);
        EXPECT_EQ(region.dstSubresource.layerCount, 4u);
    });
    ASSERT_EQ(rig.textures->images.size(), 2u);
    EXPECT_EQ(rig.textures->images[0].image->info.guest_address, 0x40000000u);
    EXPECT_EQ(rig.textures->images[1].image->info.guest_address, 0x41000000u);
    // The destination image has six layers, enough to hold layer index 5.
    EXPECT_EQ(rig.textures->images[1].image->info.layers, 6u);
}

TEST_F(FilterTest, DisabledPostPassClearsItsTargetsInsteadOfDrawing) {
    // Disabling hash 0x52, the pipeline's fragment hash, makes this single-instance draw count as
    // a post pass that is switched off.
    rig.passes.disabled = {0x52};
    bool skipped = false;
    std::size_t commands = Recorded([&] {
        rig.Raster().PrepareRenderState(pipeline);
        skipped = rig.Raster().SkipPostPass(pipeline);
        rig.Raster().ResetBindings(false);
    });
    // When the pass is skipped, commands are still recorded, and one note is left with the
    // shader's hash, the target width of 64 and one target.
    EXPECT_TRUE(skipped);
    EXPECT_GT(commands, 0u);
    ASSERT_EQ(rig.passes.notes.size(), 1u);
    EXPECT_EQ(rig.passes.notes[0].hash, 0x52u);
    EXPECT_EQ(rig.passes.notes[0].width, 64u);
    EXPECT_EQ(rig.passes.notes[0].targets, 1u);

    // Two instances: not a full-screen post pass.
    rig.Gpu([&] { rig.Regs()[R::VgtNumInstances] = 2; });
    commands = Recorded([&] {
        rig.Raster().PrepareRenderState(pipeline);
        skipped = rig.Raster().SkipPostPass(pipeline);
        rig.Raster().ResetBindings(false);
    });
    EXPECT_FALSE(skipped);
    EXPECT_EQ(commands, 0u);

    // An enabled shader draws.
    rig.passes.disabled.clear();
    rig.Gpu([&] { rig.Regs()[R::VgtNumInstances] = 1; });
    rig.Gpu([&] {
        rig.Raster().PrepareRenderState(pipeline);
        EXPECT_FALSE(rig.Raster().SkipPostPass(pipeline));
        rig.Raster().ResetBindings(false);
    });
}

} // namespace
} // namespace RasterTest
