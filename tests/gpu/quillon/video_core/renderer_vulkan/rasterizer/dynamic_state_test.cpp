// Dynamic state from the registers: one table of register settings and the Vulkan calls the
// commit records for them, seen through the dispatcher (the calls are caught before they reach
// the driver), plus the capability-dependent groups with forced capabilities.

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "solid_frag_spv.h"
#include "solid_vert_spv.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/rasterizer/raster_rig.h"

namespace RasterTest {
namespace {

// The recorders are captureless lambdas turned into plain function pointers, so they cannot hold
// state and write to this function-local static list instead.
std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

// Any flag value other than front-and-back or front alone prints as "back".
std::string Faces(VkStencilFaceFlags faces) {
    return faces == VK_STENCIL_FACE_FRONT_AND_BACK ? "both"
           : faces == VK_STENCIL_FACE_FRONT_BIT    ? "front"
                                                   : "back";
}

/// Replaces the dispatcher's dynamic-state entry points with recorders for its lifetime.
class DynamicCallSpy {
public:
    // The whole dispatcher is copied, so the destructor can put every entry point back, including
    // the ones replaced below.
    DynamicCallSpy() : saved{VULKAN_HPP_DEFAULT_DISPATCHER} {
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        Calls().clear();
        // Each viewport prints as x, y, width, height, min depth and max depth, so the table's
        // expected strings read in that order.
        d.vkCmdSetViewportWithCount = [](VkCommandBuffer, uint32_t n, const VkViewport* v) {
            std::string s = fmt::format("viewports {}", n);
            for (u32 i = 0; i < n; ++i) {
                s += fmt::format(" [{} {} {} {} {} {}]", v[i].x, v[i].y, v[i].width, v[i].height,
                                 v[i].minDepth, v[i].maxDepth);
            }
            Calls().push_back(s);
        };
        // Each scissor prints as offset x and y, then extent width and height.
        d.vkCmdSetScissorWithCount = [](VkCommandBuffer, uint32_t n, const VkRect2D* r) {
            std::string s = fmt::format("scissors {}", n);
            for (u32 i = 0; i < n; ++i) {
                s += fmt::format(" [{} {} {} {}]", r[i].offset.x, r[i].offset.y, r[i].extent.width,
                                 r[i].extent.height);
            }
            Calls().push_back(s);
        };
        d.vkCmdSetDepthTestEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("depth test {}", e));
        };
        d.vkCmdSetDepthWriteEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("depth write {}", e));
        };
        d.vkCmdSetDepthCompareOp = [](VkCommandBuffer, VkCompareOp op) {
            Calls().push_back(fmt::format("depth compare {}", static_cast<int>(op)));
        };
        d.vkCmdSetDepthBoundsTestEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("bounds test {}", e));
        };
        d.vkCmdSetDepthBounds = [](VkCommandBuffer, float lo, float hi) {
            Calls().push_back(fmt::format("bounds {} {}", lo, hi));
        };
        d.vkCmdSetDepthBiasEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("bias enable {}", e));
        };
        d.vkCmdSetDepthBias = [](VkCommandBuffer, float c, float clamp, float slope) {
            Calls().push_back(fmt::format("bias {} {} {}", c, clamp, slope));
        };
        d.vkCmdSetStencilTestEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("stencil test {}", e));
        };
        // The stencil op prints the faces, then the fail, pass, depth-fail and compare values as
        // integers.
        d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags f, VkStencilOp fail,
                                 VkStencilOp pass, VkStencilOp zfail, VkCompareOp cmp) {
            Calls().push_back(fmt::format("stencil op {} {} {} {} {}", Faces(f),
                                          static_cast<int>(fail), static_cast<int>(pass),
                                          static_cast<int>(zfail), static_cast<int>(cmp)));
        };
        d.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
            Calls().push_back(fmt::format("stencil ref {} {}", Faces(f), v));
        };
        d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
            Calls().push_back(fmt::format("stencil write {} {}", Faces(f), v));
        };
        d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
            Calls().push_back(fmt::format("stencil compare {} {}", Faces(f), v));
        };
        d.vkCmdSetPrimitiveRestartEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("restart {}", e));
        };
        d.vkCmdSetRasterizerDiscardEnable = [](VkCommandBuffer, VkBool32 e) {
            Calls().push_back(fmt::format("discard {}", e));
        };
        d.vkCmdSetCullMode = [](VkCommandBuffer, VkCullModeFlags m) {
            Calls().push_back(fmt::format("cull {}", m));
        };
        d.vkCmdSetFrontFace = [](VkCommandBuffer, VkFrontFace f) {
            Calls().push_back(fmt::format("front face {}", static_cast<int>(f)));
        };
        // Blend constants print as the four components in order.
        d.vkCmdSetBlendConstants = [](VkCommandBuffer, const float c[4]) {
            Calls().push_back(fmt::format("blend {} {} {} {}", c[0], c[1], c[2], c[3]));
        };
        // Only the first mask is printed, in hex, after the first attachment index and the count.
        d.vkCmdSetColorWriteMaskEXT = [](VkCommandBuffer, uint32_t first, uint32_t n,
                                         const VkColorComponentFlags* m) {
            Calls().push_back(fmt::format("write masks {} {} {:x}", first, n, m[0]));
        };
        d.vkCmdSetLineWidth = [](VkCommandBuffer, float w) {
            Calls().push_back(fmt::format("line width {}", w));
        };
    }
    // The saved dispatcher is restored so that commands recorded after the spy reach the driver
    // again.
    ~DynamicCallSpy() {
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
    }

private:
    vk::DispatchLoaderDynamic saved;
};

class DynamicStateTest : public testing::Test {
protected:
    // The pipeline and a 64 by 64 viewport and scissor are set on the GPU thread, then one commit
    // takes up the first full record, so each test sees only the changes it makes.
    void SetUp() override {
        rig.Gpu([&] {
            FakePipelines::Graphics g{.vs = k_solid_vert, .fs = k_solid_frag};
            g.fs_info.mrt_mask = 1;
            g.key = FakePipelines::SimpleKey(1, 2);
            pipeline = rig.pipelines.AddGraphics(g, 0x100);
            rig.Regs()[R::PaSuLineCntl] = 8;
            rig.SetViewport(0, 0, 0, 64, 64);
            rig.SetScissors(64, 64);
        });
        // The first commit after the scheduler's creation records every group.
        Commit();
    }

    /// Runs the registers through UpdateDynamicState and returns the recorded calls.
    std::vector<std::string> Commit(bool indexed = false) {
        std::vector<std::string> out;
        rig.Gpu([&] {
            // The spy exists only inside this GPU-thread call, so the list holds just the calls
            // UpdateDynamicState makes; its constructor clears the list from the previous commit.
            DynamicCallSpy spy;
            rig.Raster().UpdateDynamicState(pipeline, indexed);
            out = Calls();
        });
        return out;
    }

    /// Changes registers on the GPU thread, then commits.
    std::vector<std::string> After(const std::function<void(AmdGpu::Regs&)>& change,
                                   bool indexed = false) {
        // The change and the commit each run through rig.Gpu, so registers are written on the GPU
        // thread before UpdateDynamicState reads them.
        rig.Gpu([&] { change(rig.Regs()); });
        return Commit(indexed);
    }

    void Viewport(AmdGpu::Regs& r, u32 j, f32 xscale, f32 xoffset, f32 yscale, f32 yoffset,
                  f32 zscale = 1.0f, f32 zoffset = 0.0f) {
        // Viewport j's six registers start at its base plus j times the stride and are written as
        // float bit patterns, in the order x scale, x offset, y scale, y offset, z scale, z
        // offset.
        const u32 base = R::PaClVport0XScale + R::VportStride * j;
        r[base + 0] = std::bit_cast<u32>(xscale);
        r[base + 1] = std::bit_cast<u32>(xoffset);
        r[base + 2] = std::bit_cast<u32>(yscale);
        r[base + 3] = std::bit_cast<u32>(yoffset);
        r[base + 4] = std::bit_cast<u32>(zscale);
        r[base + 5] = std::bit_cast<u32>(zoffset);
    }

    RasterRig rig;
    Vulkan::GraphicsPipeline* pipeline = nullptr;
};

using V = std::vector<std::string>;

// Two commits in a row with no register change must both record nothing.
TEST_F(DynamicStateTest, UnchangedRegistersRecordNothing) {
    EXPECT_EQ(Commit(), V{});
    EXPECT_EQ(Commit(), V{});
}

// The cases run in order on the same registers, so each one starts from the state the cases before
// it left.
TEST_F(DynamicStateTest, ViewportAndScissorTable) {
    struct Case {
        const char* what;
        std::function<void(AmdGpu::Regs&)> set;
        V expected;
    };
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    std::vector<Case> cases{
        {"only viewport 3",
         [&](AmdGpu::Regs& r) {
             // Viewport 0 is zeroed, so viewport 3 is the only one used. Its x scale and offset of
             // 16 give x 0 and width 32, and its y scale and offset of 8 give y 0 and height 16.
             Viewport(r, 0, 0, 0, 0, 0);
             Viewport(r, 3, 16, 16, 8, 8);
             r[R::PaScModeCntl0] = 2; // viewport scissors on
             // The scissor pair at offsets 6 and 7 is viewport 3's. Its edges (1, 2) and (30, 40)
             // give an extent of 29 by 38.
             r[R::PaScVportScissor0Tl + 6] = 1 | (2u << 16);
             r[R::PaScVportScissor0Tl + 7] = 30 | (40u << 16);
         },
         {"viewports 1 [0 0 32 16 0 1]", "scissors 1 [1 2 29 38]"}},
        {"no viewport",
         [&](AmdGpu::Regs& r) {
             // With every viewport zeroed, the commit records the small viewport from -1 to 0 and
             // a 1 by 1 scissor shown in the expected strings.
             Viewport(r, 3, 0, 0, 0, 0);
             r[R::PaScModeCntl0] = 0;
         },
         {"viewports 1 [-1 -1 1 1 0 1]", "scissors 1 [0 0 1 1]"}},
        {"transform off (VTE 0)",
         [&](AmdGpu::Regs& r) {
             // With the transform off, the viewport registers are ignored and a fixed viewport
             // from -1 to 1 is recorded. The scissor is back to 64 by 64 because the previous case
             // turned viewport scissors off.
             Viewport(r, 0, 32, 32, 32, 32, 0.5f, 0.5f);
             r[R::PaClVteCntl] = 0;
         },
         {"viewports 1 [-1 -1 2 2 0 1]", "scissors 1 [0 0 64 64]"}},
        {"GL clip space: depth 0..1 from zoffset 0.5, zscale 0.5",
         [&](AmdGpu::Regs& r) {
             // With viewport 0 set to scale and offset 32, x and y run from 0 to 64. The z offset
             // and scale of 0.5 give a depth range of 0.5 - 0.5 = 0 to 0.5 + 0.5 = 1, and the
             // scissor is unchanged, so only the viewport is recorded.
             r[R::PaClVteCntl] = 0x3F;
             r[R::PaClClipCntl] = 0;
         },
         {"viewports 1 [0 0 64 64 0 1]"}},
        {"inverted scissor",
         [&](AmdGpu::Regs& r) {
             // An inverted scissor keeps its offset (40, 40), and its extent is clamped at zero
             // where the edges cross: width max(20 - 40, 0) = 0 and height 50 - 40 = 10.
             r[R::PaScGenericScissorTl] = 40 | (40u << 16);
             r[R::PaScGenericScissorBr] = 20 | (50u << 16);
         },
         {"scissors 1 [40 40 0 10]"}},
        {"signed 16-bit screen scissor and window offset",
         [&](AmdGpu::Regs& r) {
             r[R::PaScGenericScissorTl] = 0;
             r[R::PaScGenericScissorBr] = 64 | (64u << 16);
             // The screen scissor's fields are read as signed 16-bit numbers, so it starts left
             // and above the target.
             r[R::PaScScreenScissorTl] = 0xFFE0u | (0xFFF0u << 16); // (-32, -16)
             r[R::PaScWindowScissorTl] = 0;                         // offset applies
             // The generic rectangle 0..64 moved by (-8, 4) covers x -8..56 and y 4..68. Kept
             // within 0..64, that gives the expected [0 4 56 60].
             r[R::PaScWindowOffset] = 0xFFF8u | (4u << 16);         // (-8, 4)
         },
         {"scissors 1 [0 4 56 60]"}},
        {"NaN scale counts as used and is stored again",
         [&](AmdGpu::Regs& r) {
             // Here bit 31 is set in the window scissor register, where the previous case left it
             // zero so that the offset applied. The expected scissor is again the full 64 by 64.
             r[R::PaScWindowScissorTl] = 1u << 31;
             r[R::PaScScreenScissorTl] = 0;
             r[R::PaScWindowOffset] = 0;
             // A NaN x scale makes the x position and width NaN, while y with scale and offset 32
             // still spans 0..64.
             Viewport(r, 0, nan, 0, 32, 32, 0.5f, 0.5f);
         },
         {"viewports 1 [nan 0 nan 64 0 1]", "scissors 1 [0 0 64 64]"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(After(c.set), c.expected) << c.what;
    }
    // The NaN viewport differs from itself: committed again with unchanged registers.
    EXPECT_EQ(Commit(), V{"viewports 1 [nan 0 nan 64 0 1]"});
}

// At a scale of 0.5, edges that fall on a half round away from zero: top-left (3, 5) becomes (1.5,
// 2.5), then (2, 3), and bottom-right (10, 9) becomes (5, 4.5), then (5, 5). That gives an extent
// of 3 by 2, and the viewport shrinks to 32 by 32.
TEST_F(DynamicStateTest, ScaledScissorsRoundHalvesAwayAndNeverGoNegative) {
    rig.Gpu([&] { rig.Raster().SetRasterScaleForTesting(0.5f, 0.5f); });
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  r[R::PaScGenericScissorTl] = 3 | (5u << 16);
                  r[R::PaScGenericScissorBr] = 10 | (9u << 16);
              }),
              (V{"viewports 1 [0 0 32 32 0 1]", "scissors 1 [2 3 3 2]"}));
    // Crossed edges at half scale become (20, 20) and (10, 10), and the negative extent is clamped
    // to 0 by 0.
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  r[R::PaScGenericScissorTl] = 40 | (40u << 16);
                  r[R::PaScGenericScissorBr] = 20 | (20u << 16);
              }),
              (V{"scissors 1 [20 20 0 0]"}));
}

// While the depth test is off, only the compare function changes and nothing is recorded. The
// held-back compare value appears with the first commit that turns the test on.
TEST_F(DynamicStateTest, DepthCompareWaitsForTheDepthTest) {
    // Depth test off: a compare-function change is held back.
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::DbDepthControl] = 3u << 4; }), V{});
    // The first draw with the depth test on records it.
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  // The expected strings show these bits turning on the depth test and depth
                  // writes; the depth buffer is described by the read base and info registers
                  // written with them.
                  r[R::DbDepthControl] = (3u << 4) | 2 | 4;
                  r[R::DbZReadBase] = 0x1000;
                  r[R::DbZInfo] = 3;
              }),
              (V{"depth test 1", "depth write 1", "depth compare 3"}));
    // DEPTH_CLEAR_ENABLE turns depth writes off.
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::DbRenderControl] = 1; }), V{"depth write 0"});
}

TEST_F(DynamicStateTest, StencilFacesCollapseWhenEqual) {
    // Both faces get the same reference, compare mask and write mask (0x11 = 17, 0xFF = 255, 0xF0
    // = 240), so every stencil state is recorded once for both faces.
    const auto setup = [](AmdGpu::Regs& r) {
        r[R::DbStencilReadBase] = 0x2000;
        r[R::DbStencilInfo] = 1;
        // Stencil on, front compare ALWAYS (7), back face enabled with the same.
        r[R::DbDepthControl] = 1 | (7u << 8) | (1u << 7) | (7u << 20);
        r[R::DbStencilControl] = 0;
        r[R::DbStencilRefMask] = 0x11 | (0xFFu << 8) | (0xF0u << 16);
        r[R::DbStencilRefMaskBf] = 0x11 | (0xFFu << 8) | (0xF0u << 16);
    };
    const V first = After(setup);
    EXPECT_EQ(first, (V{"stencil test 1", "stencil op both 0 0 0 7", "stencil ref both 17",
                        "stencil write both 240", "stencil compare both 255"}));
    // Different references: one command per face.
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  // Only the back reference changes, to 0x22 = 34, so a single back-face command
                  // is recorded and the front is not repeated.
                  r[R::DbStencilRefMaskBf] = 0x22 | (0xFFu << 8) | (0xF0u << 16);
              }),
              (V{"stencil ref back 34"}));
    // Op code 4 (replace with the op value) on the front face: its reference is bits 24-31.
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  // With op code 4, the front face's pass op becomes 2 and its reference is taken
                  // from bits 24 to 31, 0x5A = 90.
                  r[R::DbStencilControl] = 4u << 4;
                  r[R::DbStencilRefMask] = 0x11 | (0xFFu << 8) | (0xF0u << 16) | (0x5Au << 24);
              }),
              (V{"stencil op front 0 2 0 7", "stencil ref front 90"}));
    // STENCIL_CLEAR_ENABLE zeroes both write masks.
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::DbRenderControl] = 2; }),
              (V{"stencil write both 0"}));
    // Stencil off: only the enable changes.
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::DbDepthControl] = 0; }), V{"stencil test 0"});
}

TEST_F(DynamicStateTest, PrimitiveRasterizationAndBlend) {
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  // The expected strings show a line control of 16 committing a width of 2, and
                  // the setup's 8 committing 1.
                  r[R::PaSuLineCntl] = 16;
                  r[R::CbBlendRed] = std::bit_cast<u32>(0.25f);
                  r[R::PaSuScModeCntl] = 2 | 4; // cull back, clockwise front faces
                  r[R::PaClClipCntl] = (1u << 19) | (1u << 22);
              }),
              (V{"discard 1", "cull 2", "front face 1", "blend 0.25 0 0 0", "line width 2"}));
    // A rectangle list is not culled and draws without the viewport transform.
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::VgtPrimitiveType] = 0x11; }),
              (V{"viewports 1 [0 0 16384 16384 0 1]", "cull 0"}));
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  r[R::PaSuLineCntl] = 8;
                  r[R::VgtPrimitiveType] = 4;
              }),
              (V{"viewports 1 [0 0 64 64 0 1]", "cull 2", "line width 1"}));
}

TEST_F(DynamicStateTest, DepthBiasFromTheFrontOrBackPair) {
    // Only the back-face pair is set. The expected bias shows the constant 3 and clamp 0.5 passed
    // as they are, and the scale of 32 recorded as a slope of 2.
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  r[R::PaSuScModeCntl] = 1u << 12; // back only
                  r[R::PaSuPolyOffsetBackOffset] = std::bit_cast<u32>(3.0f);
                  r[R::PaSuPolyOffsetBackScale] = std::bit_cast<u32>(32.0f);
                  r[R::PaSuPolyOffsetClamp] = std::bit_cast<u32>(0.5f);
              }),
              (V{"bias enable 1", "bias 3 0.5 2"}));
}

// The warning counter is compared against its value before the test, not against zero.
TEST_F(DynamicStateTest, RestartIndexOtherThanAllOnesWarnsAndDraws) {
    const u64 before = rig.Raster().RestartIndexWarnings();
    EXPECT_EQ(After(
                  [](AmdGpu::Regs& r) {
                      r[R::VgtMultiPrimIbResetEn] = 1;
                      // A restart index other than 0xFFFF adds one warning, and primitive restart
                      // is still enabled for the indexed draw.
                      r[R::VgtMultiPrimIbResetIndx] = 0x1234;
                      r[R::VgtPrimitiveType] = 5; // triangle strip
                  },
                  true),
              (V{"restart 1"}));
    EXPECT_EQ(rig.Raster().RestartIndexWarnings(), before + 1);
    // Switching to 0xFFFF and committing again leaves the warning count where it was.
    rig.Gpu([&] { rig.Regs()[R::VgtMultiPrimIbResetIndx] = 0xFFFF; });
    Commit(true);
    EXPECT_EQ(rig.Raster().RestartIndexWarnings(), before + 1);
}

TEST_F(DynamicStateTest, CapabilityGroupsWithForcedCapabilities) {
    // Without the depth-bounds feature the groups are dropped, with it they are recorded.
    rig.Gpu([&] {
        // While depth bounds are reported unsupported, the enable bit and the bounds values below
        // record nothing.
        rig.Raster().SetDynamicCapsForTesting(Vulkan::DynamicState::Capabilities{
            .depth_bounds = false, .color_write_mask = true, .attachment_feedback_loop = false});
    });
    EXPECT_EQ(After([](AmdGpu::Regs& r) {
                  r[R::DbDepthControl] = 1u << 3;
                  r[R::DbDepthBoundsMin] = std::bit_cast<u32>(0.25f);
                  r[R::DbDepthBoundsMax] = std::bit_cast<u32>(0.75f);
              }),
              V{});
    rig.Gpu([&] {
        rig.Raster().SetDynamicCapsForTesting(Vulkan::DynamicState::Capabilities{
            .depth_bounds = true, .color_write_mask = true, .attachment_feedback_loop = true});
    });
    // Once the capability is on, changing the maximum records the bounds 0.25 to 0.5, and the next
    // change to the depth control records only the bounds test being turned off.
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::DbDepthBoundsMax] = std::bit_cast<u32>(0.5f); }),
              (V{"bounds 0.25 0.5"}));
    EXPECT_EQ(After([](AmdGpu::Regs& r) { r[R::DbDepthControl] = 0; }), V{"bounds test 0"});

    // The feedback-loop group waits for its capability.
    auto& ds = rig.scheduler->GetDynamicState();
    rig.Gpu([&] {
        rig.Raster().SetDynamicCapsForTesting(Vulkan::DynamicState::Capabilities{
            .depth_bounds = false, .color_write_mask = true, .attachment_feedback_loop = false});
        // The feedback-loop group is marked dirty by hand while its capability is off. The commit
        // leaves it dirty, and it is cleared only by the first commit after the capability is
        // turned on.
        ds.SetDirty(Vulkan::DynamicState::AttachmentFeedbackLoop);
    });
    Commit();
    EXPECT_TRUE(ds.IsDirty(Vulkan::DynamicState::AttachmentFeedbackLoop));
    rig.Gpu([&] {
        rig.Raster().SetDynamicCapsForTesting(Vulkan::DynamicState::Capabilities{
            .depth_bounds = false, .color_write_mask = true, .attachment_feedback_loop = true});
    });
    Commit();
    EXPECT_FALSE(ds.IsDirty(Vulkan::DynamicState::AttachmentFeedbackLoop));
}

} // namespace
} // namespace RasterTest
