#pragma once

#include <array>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

class Instance;

struct StencilOps {
    vk::StencilOp fail_op{};
    vk::StencilOp pass_op{};
    vk::StencilOp depth_fail_op{};
    vk::CompareOp compare_op{};

    bool operator==(const StencilOps&) const = default;
};

/// The dynamic pipeline state of the command buffer a scheduler records: one value per state and
/// one dirty bit per state. Producers write values and set bits; Commit emits a vkCmdSet* call
/// per dirty state, in a fixed order, merging equal front and back stencil settings into one
/// call and skipping states the device cannot set. The scheduler marks every state dirty each
/// time it begins a command buffer.
struct DynamicState {
    enum DirtyBit : u32 {
        Viewports = 0,
        Scissors = 1,
        DepthTestEnable = 2,
        DepthWriteEnable = 3,
        DepthCompareOp = 4,
        DepthBoundsTestEnable = 5,
        DepthBounds = 6,
        DepthBiasEnable = 7,
        DepthBias = 8,
        StencilTestEnable = 9,
        StencilFrontOps = 10,
        StencilFrontReference = 11,
        StencilFrontWriteMask = 12,
        StencilFrontCompareMask = 13,
        StencilBackOps = 14,
        StencilBackReference = 15,
        StencilBackWriteMask = 16,
        StencilBackCompareMask = 17,
        PrimitiveRestartEnable = 18,
        RasterizerDiscardEnable = 19,
        CullMode = 20,
        FrontFace = 21,
        BlendConstants = 22,
        ColorWriteMasks = 23,
        LineWidth = 24,
        AttachmentFeedbackLoop = 25,
        NumDirtyBits = 26,
    };
    static constexpr u32 AllDirty = (1u << NumDirtyBits) - 1;
    static constexpr std::size_t MaxViewports = 16;
    static constexpr std::size_t MaxColorAttachments = 8;

    /// What the device can set dynamically (read from the instance by Commit).
    struct Capabilities {
        bool depth_bounds = false;             ///< Core depthBounds feature.
        bool color_write_mask = false;         ///< Extended dynamic state 3 with its write mask.
        bool attachment_feedback_loop = false; ///< Feedback-loop layout and dynamic state.
    };

    u32 dirty = 0;

    std::array<vk::Viewport, MaxViewports> viewports{};
    u64 num_viewports = 0;
    std::array<vk::Rect2D, MaxViewports> scissors{};
    u64 num_scissors = 0;

    bool depth_test_enabled = false;
    bool depth_write_enabled = false;
    vk::CompareOp depth_compare_op{};

    bool depth_bounds_test_enabled = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 0.0f;

    bool depth_bias_enabled = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;

    bool stencil_test_enabled = false;
    StencilOps stencil_front_ops{};
    u32 stencil_front_reference = 0;
    u32 stencil_front_write_mask = 0;
    u32 stencil_front_compare_mask = 0;
    StencilOps stencil_back_ops{};
    u32 stencil_back_reference = 0;
    u32 stencil_back_write_mask = 0;
    u32 stencil_back_compare_mask = 0;

    bool primitive_restart_enable = false;
    bool rasterizer_discard_enable = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face{};

    std::array<f32, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, MaxColorAttachments> color_write_masks{};
    f32 line_width = 0.0f;
    u8 attachment_feedback_loop = 0; ///< Aspect mask (vk::ImageAspectFlags).

    bool IsDirty(DirtyBit bit) const {
        return (dirty >> bit) & 1u;
    }
    void SetDirty(DirtyBit bit) {
        dirty |= 1u << bit;
    }
    void ClearDirty(DirtyBit bit) {
        dirty &= ~(1u << bit);
    }
    void MarkAllDirty() {
        dirty |= AllDirty;
    }
    /// Every value zero, no bit set.
    void Reset() {
        *this = DynamicState{};
    }

    static Capabilities CapabilitiesOf(const Instance& instance);

    /// Emits the calls for the dirty states into the command buffer and clears their bits; with
    /// a null command buffer the bits are cleared the same way and nothing is emitted.
    void Commit(const Instance& instance, vk::CommandBuffer cmdbuf);
    void Commit(const Capabilities& caps, vk::CommandBuffer cmdbuf);

    /// The commit algorithm over any emitter: `emit` receives one closure over a
    /// vk::CommandBuffer per Vulkan call, in commit order, each with its values captured by copy.
    /// The rasterizer passes the scheduler's Record to get one recorded command per call.
    template <typename Emit>
    void CommitWith(const Capabilities& caps, Emit&& emit);
};

template <typename Emit>
void DynamicState::CommitWith(const Capabilities& caps, Emit&& emit) {
    if (IsDirty(Viewports)) {
        ClearDirty(Viewports);
        emit([count = num_viewports, list = viewports](vk::CommandBuffer cmdbuf) {
            cmdbuf.setViewportWithCount(static_cast<u32>(count), list.data());
        });
    }
    if (IsDirty(Scissors)) {
        ClearDirty(Scissors);
        emit([count = num_scissors, list = scissors](vk::CommandBuffer cmdbuf) {
            cmdbuf.setScissorWithCount(static_cast<u32>(count), list.data());
        });
    }
    if (IsDirty(DepthTestEnable)) {
        ClearDirty(DepthTestEnable);
        emit([enable = depth_test_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthTestEnable(enable);
        });
    }
    if (IsDirty(DepthWriteEnable)) {
        ClearDirty(DepthWriteEnable);
        emit([enable = depth_write_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthWriteEnable(enable);
        });
    }
    // The compare operation only matters while the depth test runs; it waits until then.
    if (IsDirty(DepthCompareOp) && depth_test_enabled) {
        ClearDirty(DepthCompareOp);
        emit([op = depth_compare_op](vk::CommandBuffer cmdbuf) { cmdbuf.setDepthCompareOp(op); });
    }
    if (caps.depth_bounds) {
        if (IsDirty(DepthBoundsTestEnable)) {
            ClearDirty(DepthBoundsTestEnable);
            emit([enable = depth_bounds_test_enabled](vk::CommandBuffer cmdbuf) {
                cmdbuf.setDepthBoundsTestEnable(enable);
            });
        }
        if (IsDirty(DepthBounds) && depth_bounds_test_enabled) {
            ClearDirty(DepthBounds);
            emit([min = depth_bounds_min, max = depth_bounds_max](vk::CommandBuffer cmdbuf) {
                cmdbuf.setDepthBounds(min, max);
            });
        }
    } else {
        ClearDirty(DepthBoundsTestEnable);
        if (depth_bounds_test_enabled) {
            ClearDirty(DepthBounds);
        }
    }
    if (IsDirty(DepthBiasEnable)) {
        ClearDirty(DepthBiasEnable);
        emit([enable = depth_bias_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setDepthBiasEnable(enable);
        });
    }
    if (IsDirty(DepthBias) && depth_bias_enabled) {
        ClearDirty(DepthBias);
        emit([constant = depth_bias_constant, clamp = depth_bias_clamp, slope = depth_bias_slope](
                 vk::CommandBuffer cmdbuf) { cmdbuf.setDepthBias(constant, clamp, slope); });
    }
    if (IsDirty(StencilTestEnable)) {
        ClearDirty(StencilTestEnable);
        emit([enable = stencil_test_enabled](vk::CommandBuffer cmdbuf) {
            cmdbuf.setStencilTestEnable(enable);
        });
    }
    if (stencil_test_enabled) {
        // One call for both faces when both are dirty and equal, else one per dirty face.
        const auto pair = [&](DirtyBit front_bit, DirtyBit back_bit, const auto& front_value,
                              const auto& back_value, auto&& make) {
            const bool front = IsDirty(front_bit);
            const bool back = IsDirty(back_bit);
            if (front && back && front_value == back_value) {
                emit(make(vk::StencilFaceFlagBits::eFrontAndBack, front_value));
            } else {
                if (front) {
                    emit(make(vk::StencilFaceFlagBits::eFront, front_value));
                }
                if (back) {
                    emit(make(vk::StencilFaceFlagBits::eBack, back_value));
                }
            }
            ClearDirty(front_bit);
            ClearDirty(back_bit);
        };
        pair(StencilFrontOps, StencilBackOps, stencil_front_ops, stencil_back_ops,
             [](vk::StencilFaceFlags faces, StencilOps ops) {
                 return [faces, ops](vk::CommandBuffer cmdbuf) {
                     cmdbuf.setStencilOp(faces, ops.fail_op, ops.pass_op, ops.depth_fail_op,
                                         ops.compare_op);
                 };
             });
        pair(StencilFrontReference, StencilBackReference, stencil_front_reference,
             stencil_back_reference, [](vk::StencilFaceFlags faces, u32 value) {
                 return [faces, value](vk::CommandBuffer cmdbuf) {
                     cmdbuf.setStencilReference(faces, value);
                 };
             });
        pair(StencilFrontWriteMask, StencilBackWriteMask, stencil_front_write_mask,
             stencil_back_write_mask, [](vk::StencilFaceFlags faces, u32 value) {
                 return [faces, value](vk::CommandBuffer cmdbuf) {
                     cmdbuf.setStencilWriteMask(faces, value);
                 };
             });
        pair(StencilFrontCompareMask, StencilBackCompareMask, stencil_front_compare_mask,
             stencil_back_compare_mask, [](vk::StencilFaceFlags faces, u32 value) {
                 return [faces, value](vk::CommandBuffer cmdbuf) {
                     cmdbuf.setStencilCompareMask(faces, value);
                 };
             });
    }
    if (IsDirty(PrimitiveRestartEnable)) {
        ClearDirty(PrimitiveRestartEnable);
        emit([enable = primitive_restart_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setPrimitiveRestartEnable(enable);
        });
    }
    if (IsDirty(RasterizerDiscardEnable)) {
        ClearDirty(RasterizerDiscardEnable);
        emit([enable = rasterizer_discard_enable](vk::CommandBuffer cmdbuf) {
            cmdbuf.setRasterizerDiscardEnable(enable);
        });
    }
    if (IsDirty(CullMode)) {
        ClearDirty(CullMode);
        emit([mode = cull_mode](vk::CommandBuffer cmdbuf) { cmdbuf.setCullMode(mode); });
    }
    if (IsDirty(FrontFace)) {
        ClearDirty(FrontFace);
        emit([face = front_face](vk::CommandBuffer cmdbuf) { cmdbuf.setFrontFace(face); });
    }
    if (IsDirty(BlendConstants)) {
        ClearDirty(BlendConstants);
        emit([constants = blend_constants](vk::CommandBuffer cmdbuf) {
            cmdbuf.setBlendConstants(constants.data());
        });
    }
    if (IsDirty(ColorWriteMasks)) {
        ClearDirty(ColorWriteMasks);
        if (caps.color_write_mask) {
            emit([masks = color_write_masks](vk::CommandBuffer cmdbuf) {
                cmdbuf.setColorWriteMaskEXT(0, static_cast<u32>(masks.size()), masks.data());
            });
        }
    }
    if (IsDirty(LineWidth)) {
        ClearDirty(LineWidth);
        emit([width = line_width](vk::CommandBuffer cmdbuf) { cmdbuf.setLineWidth(width); });
    }
    if (IsDirty(AttachmentFeedbackLoop) && caps.attachment_feedback_loop) {
        ClearDirty(AttachmentFeedbackLoop);
#ifdef VK_EXT_attachment_feedback_loop_dynamic_state
        emit([aspect = attachment_feedback_loop](vk::CommandBuffer cmdbuf) {
            cmdbuf.setAttachmentFeedbackLoopEnableEXT(vk::ImageAspectFlags{aspect});
        });
#endif
    }
}

} // namespace Vulkan
