// Render-target preparation: when a colour or depth slot is on, the per-slot and shared key
// caches (with the key hash checked against a Python model), generations, and the classification
// of passes for the camera motion and the upscaler.

#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "core/libraries/videodec/vt_movie.h"
#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"

namespace RasterTest {
namespace {

constexpr VAddr kColor = 0x10000000;

/// A pipeline writing the colour targets of `mask` (every target an 8_8_8_8 unorm).
Vulkan::GraphicsPipeline* MaskPipeline(RasterRig& rig, u32 mask, u32 select) {
    FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
    g.fs_info.mrt_mask = 1;
    g.key = FakePipelines::SimpleKey(1, 2);
    g.key.mrt_mask = mask;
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

class TargetsTest : public testing::Test {
protected:
    void SetUp() override {
        rig.Gpu([&] {
            one = MaskPipeline(rig, 0b1, 0x100);
            three = MaskPipeline(rig, 0b101, 0x200);
            rig.SetColorTarget(0, kColor, 64, 64);
            rig.SetColorTarget(1, kColor + 0x100000, 64, 64);
            rig.SetColorTarget(2, kColor + 0x200000, 64, 64);
        });
    }

    /// Prepares the targets of a draw with `pipeline` and returns the slot ids (colour 0-7,
    /// then depth); the binding lists are reset afterwards.
    std::array<VideoCore::ImageId, 9> Prepare(const Vulkan::GraphicsPipeline* pipeline) {
        std::array<VideoCore::ImageId, 9> ids{};
        rig.Gpu([&] {
            rig.Raster().PrepareRenderState(pipeline);
            for (u32 i = 0; i < 8; ++i) {
                ids[i] = rig.Raster().ColorSlots()[i].id;
            }
            ids[8] = rig.Raster().DepthSlot().id;
            rig.Raster().ResetBindings(false);
        });
        return ids;
    }

    RasterRig rig;
    Vulkan::GraphicsPipeline* one = nullptr;
    Vulkan::GraphicsPipeline* three = nullptr;
};

TEST_F(TargetsTest, SlotRules) {
    struct Case {
        const char* what;
        std::function<void(AmdGpu::Regs&)> change;
        bool on;
    };
    const u32 info = R::CbColor0Base + R::CbColorInfo;
    const std::vector<Case> cases{
        {"a plain target", [](AmdGpu::Regs&) {}, true},
        {"format 0", [&](AmdGpu::Regs& r) { r[info] &= ~(0x1Fu << 2); }, false},
        {"base 0", [](AmdGpu::Regs& r) { r[R::CbColor0Base] = 0; }, false},
        {"target mask nibble 0", [](AmdGpu::Regs& r) { r[R::CbTargetMask] &= ~0xFu; }, false},
        {"colour mode 0", [](AmdGpu::Regs& r) { r[R::CbColorControl] &= ~(7u << 4); }, false},
    };
    for (const Case& c : cases) {
        rig.Gpu([&] {
            rig.SetColorTarget(0, kColor, 64, 64);
            rig.Regs()[R::CbColorControl] = (1u << 4) | (0xCCu << 16);
            c.change(rig.Regs());
        });
        EXPECT_EQ(Prepare(one)[0] != NullImageId, c.on) << c.what;
    }
    // Slot 1 lies inside the mask's range with its bit clear: off. Slots above the highest bit
    // keep what they held.
    rig.Gpu([&] {
        rig.SetColorTarget(0, kColor, 64, 64);
        rig.Regs()[R::CbColorControl] = (1u << 4) | (0xCCu << 16);
    });
    const auto ids = Prepare(three);
    EXPECT_NE(ids[0], NullImageId);
    EXPECT_EQ(ids[1], NullImageId);
    EXPECT_NE(ids[2], NullImageId);
    EXPECT_EQ(Prepare(one)[2], ids[2]);
}

TEST_F(TargetsTest, BoundTargetsCarryTheRenderTargetBitUntilTheReset) {
    rig.Gpu([&] {
        rig.Raster().PrepareRenderState(three);
        const auto& bound = rig.Raster().BoundImages();
        ASSERT_EQ(bound.size(), 2u);
        for (const VideoCore::ImageId id : bound) {
            EXPECT_EQ(rig.textures->GetImage(id).binding, VideoCore::BindingRenderTarget);
        }
        rig.Raster().ResetBindings(false);
        EXPECT_TRUE(rig.Raster().BoundImages().empty());
        EXPECT_EQ(rig.textures->GetImage(rig.Raster().ColorSlots()[0].id).binding, 0u);
    });
}

TEST_F(TargetsTest, DepthTargetFromTheDepthOrTheStencilTest) {
    rig.Gpu([&] {
        rig.SetDepthTarget(0x20000000, 64, 64, true);
        rig.Regs()[R::DbDepthControl] = 1; // stencil on, depth test off
    });
    EXPECT_NE(Prepare(one)[8], NullImageId);
    rig.Gpu([&] { rig.Regs()[R::DbStencilInfo] = 0; }); // stencil test without a stencil buffer
    EXPECT_EQ(Prepare(one)[8], NullImageId);
    rig.Gpu([&] { rig.Regs()[R::DbDepthControl] = 2; }); // depth test on
    EXPECT_NE(Prepare(one)[8], NullImageId);
    rig.Gpu([&] { rig.Regs()[R::DbZReadBase] = 0; }); // without a depth buffer
    EXPECT_EQ(Prepare(one)[8], NullImageId);
}

TEST_F(TargetsTest, KeyCachesSpareLookups) {
    // Two slots with the same registers and extent. The lookup that created the image changed
    // the image set, so it is not remembered and the second slot looks up again.
    const auto two_same = MaskPipeline(rig, 0b11, 0x300);
    rig.Gpu([&] { rig.SetColorTarget(1, kColor, 64, 64); });
    u32 before = rig.textures->find_image_calls;
    auto ids = Prepare(two_same);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(rig.textures->find_image_calls - before, 2u);
    // The same draw again: the first slot finds the second's entry in the shared cache, the
    // second hits its own.
    before = rig.textures->find_image_calls;
    EXPECT_EQ(Prepare(two_same), ids);
    EXPECT_EQ(rig.textures->find_image_calls - before, 0u);
    // A new movie frame invalidates every entry.
    VtMovie::generation.fetch_add(1);
    before = rig.textures->find_image_calls;
    EXPECT_EQ(Prepare(two_same), ids);
    EXPECT_EQ(rig.textures->find_image_calls - before, 1u);
    // A changed image set (texture-cache generation) as well.
    rig.Gpu([&] { ++rig.textures->generation; });
    before = rig.textures->find_image_calls;
    Prepare(two_same);
    EXPECT_EQ(rig.textures->find_image_calls - before, 1u);
    // Bit 10 turns both caches off.
    {
        VkTestMask mask{1ull << 10};
        before = rig.textures->find_image_calls;
        Prepare(two_same);
        EXPECT_EQ(rig.textures->find_image_calls - before, 2u);
    }
}

TEST_F(TargetsTest, KeyHashMatchesThePythonModel) {
    std::mt19937_64 random{7};
    std::vector<std::vector<u8>> keys;
    for (u32 i = 0; i < 64; ++i) {
        std::vector<u8> key(i % 2 == 0 ? 68 : 56);
        for (u8& b : key) {
            b = static_cast<u8>(random());
        }
        keys.push_back(key);
    }
    char path[] = "/tmp/raster_keysXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "w");
    for (const auto& key : keys) {
        for (const u8 b : key) {
            std::fprintf(file, "%02x", b);
        }
        std::fprintf(file, "\n");
    }
    std::fclose(file);
    const std::string command =
        fmt::format("{} {}/target_key_hash.py < {}", KV8_PYTHON, KV8_RASTER_TEST_DIR, path);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    for (const auto& key : keys) {
        unsigned expected = 999;
        ASSERT_EQ(std::fscanf(pipe, "%u", &expected), 1);
        EXPECT_EQ(Vulkan::Rasterizer::TargetKeyHashIndex(key.data(), static_cast<u32>(key.size())),
                  expected);
    }
    pclose(pipe);
    std::remove(path);
}

TEST(TargetsClassification, GBufferAndCameraPasses) {
    RigOptions options;
    options.camera = true;
    options.upscaler = true;
    RasterRig rig{options};
    Vulkan::GraphicsPipeline* five = nullptr;
    Vulkan::GraphicsPipeline* three = nullptr;
    rig.Gpu([&] {
        five = MaskPipeline(rig, 0b11111, 0x100);
        three = MaskPipeline(rig, 0b111, 0x200);
        for (u32 i = 0; i < 5; ++i) {
            rig.SetColorTarget(i, kColor + i * 0x1000000, 1280, 720);
        }
        rig.SetDepthTarget(0x40000000, 1280, 720);
        rig.Regs()[R::DbDepthControl] = 2 | 4; // depth test and writes
        rig.Regs()[R::VgtNumIndices] = 300;
        rig.SetViewport(0, 0, 0, 1280, 720);
    });
    rig.camera->enabled = true;
    rig.Gpu([&] {
        rig.Raster().PrepareRenderState(five);
        EXPECT_TRUE(rig.Raster().GBufferPass());
        EXPECT_FALSE(rig.Raster().CameraPass());
        rig.Raster().ResetBindings(false);
        // Three targets, full view, depth written, many indices: a camera pass.
        rig.Raster().PrepareRenderState(three);
        EXPECT_FALSE(rig.Raster().GBufferPass());
        EXPECT_TRUE(rig.Raster().CameraPass());
        EXPECT_FLOAT_EQ(rig.Raster().PassViewport()[0], 640.0f);
        rig.Raster().ResetBindings(false);
        // A viewport that does not cover the target is no camera pass.
        rig.SetViewport(0, 0, 0, 1000, 720);
        rig.Raster().PrepareRenderState(three);
        EXPECT_FALSE(rig.Raster().CameraPass());
        rig.Raster().ResetBindings(false);
    });
    ASSERT_EQ(rig.camera->gbuffer_passes.size(), 2u);
    EXPECT_EQ(rig.camera->gbuffer_passes[0], rig.camera->gbuffer_passes[1]);
}

TEST(TargetsClassification, UpscalerHooksSeeSceneColourAndComposites) {
    RigOptions options;
    options.camera = true;
    options.upscaler = true;
    RasterRig rig{options};
    Vulkan::GraphicsPipeline* one = nullptr;
    rig.Gpu([&] {
        one = MaskPipeline(rig, 0b1, 0x100);
        rig.SetColorTarget(0, kColor, 64, 64, 12, 7); // 16_16_16_16 float
        rig.SetDepthTarget(0x40000000, 64, 64);
        rig.Regs()[R::DbDepthControl] = 2;
        rig.Regs()[R::VgtNumIndices] = 3;
    });
    rig.upscaler->enabled = true;
    rig.Gpu([&] {
        rig.Raster().PrepareRenderState(one);
        rig.camera->gbuffer_depth = rig.Raster().DepthSlot().id;
        rig.Raster().ResetBindings(false);
        rig.Raster().PrepareRenderState(one);
        rig.Raster().ResetBindings(false);
    });
    const VideoCore::ImageId color = rig.Raster().ColorSlots()[0].id;
    EXPECT_EQ(rig.upscaler->calls, (std::vector<std::string>{fmt::format("OnColorTarget {}", color),
                                                             fmt::format("OnColorTarget {}", color),
                                                             fmt::format("OnSceneColor {}", color),
                                                             "OnSceneComposite"}));
}

} // namespace
} // namespace RasterTest

namespace RasterTest {
namespace {

// The camera's frame boundary at a display draw sees that draw's own colour target (where its
// debug overlay draws), not the target of the draw before it.
TEST(TargetsClassification, CameraFrameBoundaryTakesTheDisplayDrawsTarget) {
    RigOptions options;
    options.camera = true;
    options.upscaler = true;
    options.capture = true;
    RasterRig rig{options};
    constexpr VAddr kDisplay = 0x50000000;
    rig.capture.display_buffers.push_back(kDisplay);
    rig.camera->enabled = true;
    rig.upscaler->enabled = true;
    VideoCore::ImageId scene{};
    VideoCore::ImageId shown{};
    rig.Gpu([&] {
        MaskPipeline(rig, 0b1, 0x100);
        rig.Regs()[FakePipelines::PsProgramLo] = 0x100;
        rig.SetViewport(0, 0, 0, 64, 64);
        rig.SetScissors(64, 64);
        rig.SetColorTarget(0, kColor, 64, 64);
        rig.Raster().Draw(false, 0, nullptr);
        scene = rig.Raster().ColorSlots()[0].id;
        rig.SetColorTarget(0, kDisplay, 64, 64);
        rig.Raster().Draw(false, 0, nullptr);
        shown = rig.Raster().ColorSlots()[0].id;
    });
    rig.Finish();
    ASSERT_EQ(rig.camera->display_passes.size(), 1u);
    EXPECT_NE(scene, shown);
    EXPECT_EQ(rig.camera->display_passes[0], shown);
}

} // namespace
} // namespace RasterTest
