// Commit sequences of the dynamic state. The vkCmdSet* entries of the process-wide dispatcher are
// replaced by fakes that write each call with its arguments into a list, so the exact calls are
// checked without a device.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "video_core/renderer_vulkan/vk_dynamic_state.h"

namespace {

using Vulkan::DynamicState;
using Caps = DynamicState::Capabilities;

// Text of every faked call. It lives at namespace scope because the fakes are captureless lambdas,
// and only captureless lambdas convert to the plain function pointers the dispatcher entries hold.
std::vector<std::string> calls;

// Names the face flags a stencil call got. A merged front-and-back call shows as "both"; any other
// combination shows as "?".
const char* Face(VkStencilFaceFlags faces) {
    switch (faces) {
    case VK_STENCIL_FACE_FRONT_BIT:
        return "front";
    case VK_STENCIL_FACE_BACK_BIT:
        return "back";
    case VK_STENCIL_FACE_FRONT_AND_BACK:
        return "both";
    default:
        return "?";
    }
}

// Points the vkCmdSet* entries of the default dispatcher at fakes that ignore the command buffer
// handle. Enums are cast to int, so the log holds their numeric Vulkan values (eLess is 1, eAlways
// is 7), and VkBool32 prints as 0 or 1. Running it again for each test stores the same pointers
// again.
void InstallFakes() {
    auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
    // Only the count and the first width are logged. SetUp gives viewport 0 a width of 640, so a
    // commit reads "viewports 1 w0=640".
    d.vkCmdSetViewportWithCount = [](VkCommandBuffer, uint32_t n, const VkViewport* v) {
        calls.push_back(fmt::format("viewports {} w0={}", n, v[0].width));
    };
    d.vkCmdSetScissorWithCount = [](VkCommandBuffer, uint32_t n, const VkRect2D* r) {
        calls.push_back(fmt::format("scissors {} w0={}", n, r[0].extent.width));
    };
    d.vkCmdSetDepthTestEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("depth test {}", e));
    };
    d.vkCmdSetDepthWriteEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("depth write {}", e));
    };
    d.vkCmdSetDepthCompareOp = [](VkCommandBuffer, VkCompareOp op) {
        calls.push_back(fmt::format("depth compare {}", static_cast<int>(op)));
    };
    d.vkCmdSetDepthBoundsTestEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("depth bounds test {}", e));
    };
    d.vkCmdSetDepthBounds = [](VkCommandBuffer, float lo, float hi) {
        calls.push_back(fmt::format("depth bounds {} {}", lo, hi));
    };
    d.vkCmdSetDepthBiasEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("depth bias enable {}", e));
    };
    d.vkCmdSetDepthBias = [](VkCommandBuffer, float c, float clamp, float s) {
        calls.push_back(fmt::format("depth bias {} {} {}", c, clamp, s));
    };
    d.vkCmdSetStencilTestEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("stencil test {}", e));
    };
    d.vkCmdSetStencilOp = [](VkCommandBuffer, VkStencilFaceFlags f, VkStencilOp fail,
                             VkStencilOp pass, VkStencilOp depth_fail, VkCompareOp op) {
        calls.push_back(fmt::format("stencil op {} {} {} {} {}", Face(f), static_cast<int>(fail),
                                    static_cast<int>(pass), static_cast<int>(depth_fail),
                                    static_cast<int>(op)));
    };
    d.vkCmdSetStencilReference = [](VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
        calls.push_back(fmt::format("stencil reference {} {:#x}", Face(f), v));
    };
    d.vkCmdSetStencilWriteMask = [](VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
        calls.push_back(fmt::format("stencil write mask {} {:#x}", Face(f), v));
    };
    d.vkCmdSetStencilCompareMask = [](VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
        calls.push_back(fmt::format("stencil compare mask {} {:#x}", Face(f), v));
    };
    d.vkCmdSetPrimitiveRestartEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("primitive restart {}", e));
    };
    d.vkCmdSetRasterizerDiscardEnable = [](VkCommandBuffer, VkBool32 e) {
        calls.push_back(fmt::format("rasterizer discard {}", e));
    };
    d.vkCmdSetCullMode = [](VkCommandBuffer, VkCullModeFlags m) {
        calls.push_back(fmt::format("cull mode {}", m));
    };
    d.vkCmdSetFrontFace = [](VkCommandBuffer, VkFrontFace f) {
        calls.push_back(fmt::format("front face {}", static_cast<int>(f)));
    };
    d.vkCmdSetBlendConstants = [](VkCommandBuffer, const float c[4]) {
        calls.push_back(fmt::format("blend constants {} {} {} {}", c[0], c[1], c[2], c[3]));
    };
    // Logs the first index, the count and masks 0 and 7, so a call covering eight attachments
    // reads "0 8 ...".
    d.vkCmdSetColorWriteMaskEXT = [](VkCommandBuffer, uint32_t first, uint32_t n,
                                     const VkColorComponentFlags* m) {
        calls.push_back(fmt::format("color write masks {} {} {:#x} {:#x}", first, n, m[0], m[7]));
    };
    d.vkCmdSetLineWidth = [](VkCommandBuffer, float w) {
        calls.push_back(fmt::format("line width {}", w));
    };
}

// Non-null handle that the fakes never use. Being non-null is what makes Commit issue calls,
// unlike the null buffer in NullCommandBufferClearsBitsOnly.
const vk::CommandBuffer kCmd{reinterpret_cast<VkCommandBuffer>(0x1000)};

class DynamicStateCommit : public ::testing::Test {
protected:
    // The fields are assigned directly, so no dirty bit is raised here and each test sets only the
    // bits it needs. The values are the ones the expected strings read: widths 640 and 320, line
    // width 1.
    void SetUp() override {
        InstallFakes();
        calls.clear();
        state.Reset();
        state.num_viewports = 1;
        state.viewports[0].width = 640;
        state.num_scissors = 1;
        state.scissors[0].extent.width = 320;
        state.line_width = 1.0f;
    }

    // Clears the log first, so the result holds only the calls of this one commit.
    std::vector<std::string> Commit(const Caps& caps) {
        calls.clear();
        state.Commit(caps, kCmd);
        return calls;
    }

    DynamicState state;
};

// With every bit dirty and both capabilities on, each state whose enable is off (all enables are 0
// after Reset) is left out, so there is no compare op, bounds, bias or stencil call.
TEST_F(DynamicStateCommit, FirstCommitOfACommandBufferSetsEverythingSupported) {
    state.MarkAllDirty();
    EXPECT_EQ(Commit({.depth_bounds = true, .color_write_mask = true}),
              (std::vector<std::string>{
                  "viewports 1 w0=640", "scissors 1 w0=320", "depth test 0", "depth write 0",
                  "depth bounds test 0", "depth bias enable 0", "stencil test 0",
                  "primitive restart 0", "rasterizer discard 0", "cull mode 0", "front face 0",
                  "blend constants 0 0 0 0", "color write masks 0 8 0x0 0x0", "line width 1"}));
    // The states that wait for their enable keep their bits; the feedback loop (not
    // supported) keeps its bit for ever.
    u32 waiting = 0;
    // Bits that wait for an enable, plus the feedback-loop bit.
    for (auto bit : {DynamicState::DepthCompareOp, DynamicState::DepthBounds,
                     DynamicState::DepthBias, DynamicState::AttachmentFeedbackLoop}) {
        waiting |= 1u << bit;
    }
    // The stencil bits are numbered contiguously, so this loop covers every bit from
    // StencilFrontOps to StencilBackCompareMask.
    for (u32 bit = DynamicState::StencilFrontOps; bit <= DynamicState::StencilBackCompareMask;
         ++bit) {
        waiting |= 1u << bit;
    }
    EXPECT_EQ(state.dirty, waiting);
    // A second commit emits nothing and leaves the waiting bits as they are, because their enables
    // are still off.
    EXPECT_TRUE(Commit({.depth_bounds = true, .color_write_mask = true}).empty());
    EXPECT_EQ(state.dirty, waiting);
}

TEST_F(DynamicStateCommit, CompareOpWaitsForTheDepthTest) {
    state.depth_compare_op = vk::CompareOp::eLess;
    state.SetDirty(DynamicState::DepthCompareOp);
    EXPECT_TRUE(Commit({}).empty());
    EXPECT_TRUE(state.IsDirty(DynamicState::DepthCompareOp));
    state.depth_test_enabled = true;
    state.SetDirty(DynamicState::DepthTestEnable);
    // Once the enable is committed in the same pass, the waiting compare op follows it (eLess is
    // 1), and both bits clear.
    EXPECT_EQ(Commit({}), (std::vector<std::string>{"depth test 1", "depth compare 1"}));
    EXPECT_EQ(state.dirty, 0u);
}

TEST_F(DynamicStateCommit, StencilFacesMergeWhenEqual) {
    state.stencil_test_enabled = true;
    state.stencil_front_reference = 0x80;
    state.stencil_back_reference = 0x80;
    state.SetDirty(DynamicState::StencilFrontReference);
    state.SetDirty(DynamicState::StencilBackReference);
    // Equal front and back values, with both bits dirty, give one call for
    // VK_STENCIL_FACE_FRONT_AND_BACK.
    EXPECT_EQ(Commit({}), (std::vector<std::string>{"stencil reference both 0x80"}));

    state.stencil_back_reference = 0x40;
    state.SetDirty(DynamicState::StencilFrontReference);
    state.SetDirty(DynamicState::StencilBackReference);
    EXPECT_EQ(Commit({}), (std::vector<std::string>{"stencil reference front 0x80",
                                                    "stencil reference back 0x40"}));

    state.stencil_back_write_mask = 0xF0;
    state.SetDirty(DynamicState::StencilBackWriteMask);
    // Only the back bit is dirty, so only the back face is sent.
    EXPECT_EQ(Commit({}), (std::vector<std::string>{"stencil write mask back 0xf0"}));

    // Operations compare all four members.
    state.stencil_front_ops = {vk::StencilOp::eReplace, vk::StencilOp::eKeep, vk::StencilOp::eKeep,
                               vk::CompareOp::eAlways};
    state.stencil_back_ops = state.stencil_front_ops;
    state.SetDirty(DynamicState::StencilFrontOps);
    state.SetDirty(DynamicState::StencilBackOps);
    // Printed as fail, pass, depth-fail, compare: eReplace is 2, eKeep is 0, eKeep is 0, eAlways
    // is 7.
    EXPECT_EQ(Commit({}), (std::vector<std::string>{"stencil op both 2 0 0 7"}));
    state.stencil_back_ops.compare_op = vk::CompareOp::eNever;
    state.SetDirty(DynamicState::StencilFrontOps);
    state.SetDirty(DynamicState::StencilBackOps);
    // Only compare_op differs (eNever is 0), and that alone splits the faces into two calls.
    EXPECT_EQ(Commit({}),
              (std::vector<std::string>{"stencil op front 2 0 0 7", "stencil op back 2 0 0 0"}));
    EXPECT_EQ(state.dirty, 0u);
}

TEST_F(DynamicStateCommit, StencilStatesWaitForTheStencilTest) {
    state.stencil_front_compare_mask = 0xFF;
    state.SetDirty(DynamicState::StencilFrontCompareMask);
    EXPECT_TRUE(Commit({}).empty());
    // The mask stays dirty while the stencil test is off; it goes out right after the enable in
    // the next commit.
    EXPECT_TRUE(state.IsDirty(DynamicState::StencilFrontCompareMask));
    state.stencil_test_enabled = true;
    state.SetDirty(DynamicState::StencilTestEnable);
    EXPECT_EQ(Commit({}),
              (std::vector<std::string>{"stencil test 1", "stencil compare mask front 0xff"}));
}

TEST_F(DynamicStateCommit, DepthBoundsFollowTheFeature) {
    state.depth_bounds_test_enabled = true;
    state.depth_bounds_min = 0.25f;
    state.depth_bounds_max = 0.75f;
    state.SetDirty(DynamicState::DepthBoundsTestEnable);
    state.SetDirty(DynamicState::DepthBounds);
    EXPECT_EQ(Commit({.depth_bounds = true}),
              (std::vector<std::string>{"depth bounds test 1", "depth bounds 0.25 0.75"}));
    // Without the feature: nothing is emitted and both bits clear (the bounds only while the
    // test is enabled).
    state.SetDirty(DynamicState::DepthBoundsTestEnable);
    state.SetDirty(DynamicState::DepthBounds);
    EXPECT_TRUE(Commit({}).empty());
    EXPECT_EQ(state.dirty, 0u);
    // With the test off and no feature, the enable bit clears but the bounds bit stays, waiting
    // for an enable.
    state.depth_bounds_test_enabled = false;
    state.SetDirty(DynamicState::DepthBoundsTestEnable);
    state.SetDirty(DynamicState::DepthBounds);
    EXPECT_TRUE(Commit({}).empty());
    EXPECT_EQ(state.dirty, 1u << DynamicState::DepthBounds);
}

TEST_F(DynamicStateCommit, DepthBiasAndWriteMasks) {
    state.depth_bias_enabled = true;
    state.depth_bias_constant = 2.0f;
    state.depth_bias_clamp = 0.5f;
    state.depth_bias_slope = 1.5f;
    state.SetDirty(DynamicState::DepthBiasEnable);
    state.SetDirty(DynamicState::DepthBias);
    // eR | eA is 0x1 | 0x8, which is logged as 0x9.
    state.color_write_masks.fill(vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eA);
    state.SetDirty(DynamicState::ColorWriteMasks);
    EXPECT_EQ(Commit({}), (std::vector<std::string>{"depth bias enable 1", "depth bias 2 0.5 1.5"}))
        << "no write-mask call without the capability";
    // The write-mask bit cleared without the capability, even though no call was made.
    EXPECT_EQ(state.dirty, 0u);
    state.SetDirty(DynamicState::ColorWriteMasks);
    EXPECT_EQ(Commit({.color_write_mask = true}),
              (std::vector<std::string>{"color write masks 0 8 0x9 0x9"}));
}

TEST_F(DynamicStateCommit, NullCommandBufferClearsBitsOnly) {
    state.MarkAllDirty();
    calls.clear();
    state.Commit(Caps{.depth_bounds = true}, vk::CommandBuffer{});
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(state.IsDirty(DynamicState::Viewports));
    EXPECT_FALSE(state.IsDirty(DynamicState::LineWidth));
    // The same rule as a real commit applies: a bit whose enable is off stays set.
    EXPECT_TRUE(state.IsDirty(DynamicState::DepthCompareOp));
}

// CommitWith hands out one closure per call, with values captured at commit time.
TEST_F(DynamicStateCommit, CommitWithCapturesValues) {
    state.line_width = 2.0f;
    state.SetDirty(DynamicState::LineWidth);
    std::vector<std::function<void(vk::CommandBuffer)>> recorded;
    // The sink gets each call as a callable and stores it as a std::function. Nothing reaches the
    // dispatcher until the closure is invoked with a command buffer.
    state.CommitWith(Caps{}, [&](auto&& call) { recorded.emplace_back(call); });
    state.line_width = 3.0f;
    ASSERT_EQ(recorded.size(), 1u);
    calls.clear();
    // Replaying after line_width became 3 still logs 2, so the value was copied when CommitWith
    // ran.
    recorded[0](kCmd);
    EXPECT_EQ(calls, (std::vector<std::string>{"line width 2"}));
}

} // namespace
