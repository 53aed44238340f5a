// Drawing on lavapipe through the rasterizer's render-target, render-pass and dynamic-state code:
// the pixels that change are exactly those of the viewport and scissor the registers describe.

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace RasterTest {
namespace {

// The colour target is a square of 64 by 64 pixels with four bytes each, so a whole readback is 64
// * 64 * 4 = 16384 bytes, and pixel (x, y) starts at byte (y * 64 + x) * 4.
constexpr u32 kSize = 64;
// The target's guest address when the fake texture cache is used; with the host's cache SetUp maps
// a guest range instead.
constexpr VAddr kTarget = 0x10000000;

// One row of the table: viewport 0 in pixels plus a generic scissor given as edges, where the
// check below treats left and top as inclusive and right and bottom as exclusive.
struct DrawCase {
    const char* what;
    f32 x, y, w, h;                                 // viewport 0
    u32 scissor_l, scissor_t, scissor_r, scissor_b; // generic scissor
};

// With the fake texture cache, and with the host's texture cache and scene targets (the target
// then lives in mapped guest memory).
class DrawTest : public testing::TestWithParam<bool> {
protected:
    // The rig is built from the parameter, so each instance runs either with the fake texture
    // cache (false) or the host's (true).
    DrawTest() : rig{RigOptions{.host_textures = GetParam()}} {}

    void SetUp() override {
        // Only the host's texture cache needs the target to lie in mapped guest memory, sized for
        // the whole 64 by 64 RGBA target.
        const VAddr target = GetParam() ? MapGuestRange(kSize * kSize * 4) : kTarget;
        rig.Gpu([&] {
            FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.vs_info.pgm_hash = 0xA1;
            g.fs_info.pgm_hash = 0xA2;
            g.fs_info.mrt_mask = 1;
            g.key = FakePipelines::SimpleKey(0xA1, 0xA2);
            // The pipeline is registered under 0x100, the same value the next line writes to the
            // pixel-shader program register.
            pipeline = rig.pipelines.AddGraphics(g, 0x100);
            rig.Regs()[FakePipelines::PsProgramLo] = 0x100;
            // The dynamic-state tests show that this value commits a line width of 1.
            rig.Regs()[R::PaSuLineCntl] = 8;
            rig.SetColorTarget(0, target, kSize, kSize);
        });
    }

    /// Draws one case into a target cleared to zero and returns its pixels.
    std::vector<u8> Draw(const DrawCase& c) {
        Readback readback{rig.instance, kSize * kSize * 4};
        rig.Gpu([&] {
            Vulkan::Rasterizer& raster = rig.Raster();
            // Viewport 0 comes from the case, while the other scissors cover the whole target, so
            // the generic scissor is the only one that cuts.
            rig.SetViewport(0, c.x, c.y, c.w, c.h);
            rig.SetScissors(kSize, kSize);
            // Each scissor register packs x in the low 16 bits and y in the high 16 bits.
            rig.Regs()[R::PaScGenericScissorTl] = c.scissor_l | (c.scissor_t << 16);
            rig.Regs()[R::PaScGenericScissorBr] = c.scissor_r | (c.scissor_b << 16);

            raster.PrepareRenderState(pipeline);
            // The colour slot is read only after PrepareRenderState has run for this pipeline.
            const VideoCore::ImageId id = raster.ColorSlots()[0].id;
            VideoCore::Image& image = raster.GetTextureCache().GetImage(id);
            // The target is cleared to zero before every case, which is why the check expects all
            // zero bytes outside the covered rectangle.
            rig.runtime->ClearImage(image, VideoCore::SubresourceRange{}, vk::ClearValue{});
            const Vulkan::RenderState state = raster.BeginRendering(pipeline);
            EXPECT_EQ(state.width, kSize);
            EXPECT_EQ(state.height, kSize);
            EXPECT_EQ(state.num_color_attachments, 1);
            // The false argument marks a non-indexed draw.
            raster.UpdateDynamicState(pipeline, false);
            // Pending barriers, such as any left by the clear, are flushed before the scheduler
            // begins rendering.
            rig.runtime->FlushBarriers();
            rig.scheduler->BeginRendering(state);
            // No vertex bindings or attributes are given, so the three vertices of the single
            // triangle come from the shader alone.
            rig.scheduler->Record([handle = pipeline->Handle()](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindPipeline(vk::PipelineBindPoint::eGraphics, handle);
                cmdbuf.setVertexInputEXT({}, {});
                cmdbuf.draw(3, 1, 0, 0);
            });
            rig.scheduler->EndRendering();
            // The image's layout is captured when the readback is recorded, after rendering has
            // ended.
            rig.scheduler->Record([&image, &readback,
                                   layout = image.backing->state.layout](vk::CommandBuffer cmdbuf) {
                RecordImageReadback(cmdbuf, image, layout, readback);
            });
            raster.ResetBindings(false);
            // Finish waits for the GPU, so the readback data can be read after rig.Gpu returns.
            rig.scheduler->Finish();
        });
        const u8* data = readback.Data();
        return std::vector<u8>(data, data + kSize * kSize * 4);
    }

    RasterRig rig;
    Vulkan::GraphicsPipeline* pipeline = nullptr;
};

TEST_P(DrawTest, PixelsCoverTheViewportWithinTheScissor) {
    // Worked case "scissor cuts the viewport": the viewport covers x 8..40 and y 16..40, the
    // scissor covers x 12..30 and y 20..36, so only x 12..29 and y 20..35 should change. With
    // "empty scissor", left 40 is past right 20, so no pixel is inside and the whole target must
    // stay zero.
    const DrawCase cases[] = {
        {"viewport inside the target", 8, 16, 32, 24, 0, 0, kSize, kSize},
        {"scissor cuts the viewport", 8, 16, 32, 24, 12, 20, 30, 36},
        {"whole target", 0, 0, kSize, kSize, 0, 0, kSize, kSize},
        {"empty scissor", 0, 0, kSize, kSize, 40, 40, 20, 20},
    };
    for (const DrawCase& c : cases) {
        const std::vector<u8> pixels = Draw(c);
        // The covered rectangle is the intersection of the viewport and the scissor: the larger of
        // the two left and top edges and the smaller of the two right and bottom edges.
        const u32 left = std::max<u32>(static_cast<u32>(c.x), c.scissor_l);
        const u32 top = std::max<u32>(static_cast<u32>(c.y), c.scissor_t);
        const u32 right = std::min<u32>(static_cast<u32>(c.x + c.w), c.scissor_r);
        const u32 bottom = std::min<u32>(static_cast<u32>(c.y + c.h), c.scissor_b);
        u32 wrong = 0;
        for (u32 y = 0; y < kSize; ++y) {
            for (u32 x = 0; x < kSize; ++x) {
                const bool inside = x >= left && x < right && y >= top && y < bottom;
                const u8* p = &pixels[(y * kSize + x) * 4];
                const std::array<u8, 4> expected =
                    inside ? std::array<u8, 4>{51, 102, 153, 255} : std::array<u8, 4>{0, 0, 0, 0};
                // The increment runs only on a mismatch, thanks to the short-circuit, so every
                // wrong pixel is counted but only the first four are reported in detail.
                if (std::memcmp(p, expected.data(), 4) != 0 && wrong++ < 4) {
                    ADD_FAILURE() << c.what << ": pixel " << x << "," << y << " is " << u32{p[0]}
                                  << " " << u32{p[1]} << " " << u32{p[2]} << " " << u32{p[3]};
                }
            }
        }
        EXPECT_EQ(wrong, 0u) << c.what;
    }
}

// Every test runs twice, once per texture cache, with the instance named after the cache it uses.
INSTANTIATE_TEST_SUITE_P(Textures, DrawTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "HostTextureCache" : "FakeTextureCache";
                         });

} // namespace
} // namespace RasterTest
