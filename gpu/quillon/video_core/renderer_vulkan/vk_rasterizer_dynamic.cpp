// Dynamic state: viewports and scissors, depth, stencil, primitive, rasterization and blending
// state derived from the draw's registers into the scheduler's dynamic-state record, whose
// changed groups are then recorded as commands.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include <boost/container/static_vector.hpp>

#include "common/log.h"
#include "video_core/amdgpu/raster_regs.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"

namespace Vulkan {

namespace R = AmdGpu::RasterRegs;

namespace {

using DS = DynamicState;

/// Floats compare unequal when either is NaN, so a NaN value is always stored again.
bool Same(f32 a, f32 b) {
    // Turns the draw's rasterizer, depth, stencil, primitive and blend registers into the
    // scheduler's DynamicState record and then commits it. UpdateDynamicState runs the five update
    // passes in a fixed order and then calls CommitWith, which is given the device capabilities
    // and a callback that records commands on the scheduler. Every field goes through Set or an
    // equivalent comparison that writes it and marks its dirty bit only when the new value
    // differs. As a result, a draw that repeats the previous state leaves the dirty bits
    // untouched. The scissor and viewport rectangles combine screen, window, generic and
    // per-viewport scissors with the optional raster scale and offset.
    return a == b;
}
// Compares field by field with the float overload, so a NaN in any field makes the viewports count
// as changed.
bool Same(const vk::Viewport& a, const vk::Viewport& b) {
    return Same(a.x, b.x) && Same(a.y, b.y) && Same(a.width, b.width) && Same(a.height, b.height) &&
           Same(a.minDepth, b.minDepth) && Same(a.maxDepth, b.maxDepth);
}
// All other field types, including arrays, enums and flag sets, compare with their own operator==.
template <typename T>
bool Same(const T& a, const T& b) {
    return a == b;
}

// The dirty bit is set only on a real change, so rewriting an unchanged value costs no command.
template <typename T>
void Set(DS& ds, T& field, const T& value, DS::DirtyBit bit) {
    if (!Same(field, value)) {
        field = value;
        ds.SetDirty(bit);
    }
}

/// A 15-bit (x in bits 0-14, y in bits 16-30) or 16-bit signed scissor corner.
struct Corner {
    s32 x;
    s32 y;
};
// Worked number: reg 0x00400080 gives x = 128 and y = 64; bits 15 and 31 are dropped, so the
// corner is never negative.
Corner Scissor15(u32 reg) {
    return {static_cast<s32>(reg & 0x7FFF), static_cast<s32>((reg >> 16) & 0x7FFF)};
}
Corner Scissor16(u32 reg) {
    // Each half is sign-extended, so a half of 0xFFF0 gives -16.
    return {static_cast<s16>(reg & 0xFFFF), static_cast<s16>(reg >> 16)};
}
s32 Add16(s32 a, s32 b) {
    // The sum wraps to a signed 16-bit value, so 32767 + 1 gives -32768.
    return static_cast<s16>(static_cast<u16>(a + b));
}
/// The integer nearest to v, halves away from zero.
s32 Nearest(f32 v) {
    return static_cast<s32>(std::round(v));
}

/// How VT_DEPTH_EQUAL rewrites an equal compare: 'l' less or equal, 'g' greater or equal.
char DepthEqualRule() {
    // The variable is read once and cached. Unset gives '\0', meaning no rewrite, and any first
    // character other than 'l' or 'g' gives '='. With '=', the equal compare is kept but still
    // counted in depth_equal_rewrites.
    static const char rule = [] {
        const char* v = std::getenv("VT_DEPTH_EQUAL");
        return v == nullptr ? '\0' : (v[0] == 'l' || v[0] == 'g' ? v[0] : '=');
    }();
    return rule;
}
// This is only a tally of rewritten compares, so relaxed increments are enough.
std::atomic<u64> depth_equal_rewrites{0};

bool IsListTopology(vk::PrimitiveTopology topology) {
    switch (topology) {
    case vk::PrimitiveTopology::ePointList:
    case vk::PrimitiveTopology::eLineList:
    case vk::PrimitiveTopology::eTriangleList:
    case vk::PrimitiveTopology::eLineListWithAdjacency:
    case vk::PrimitiveTopology::eTriangleListWithAdjacency:
        return true;
    default:
        return false;
    }
}

} // namespace

DynamicState::Capabilities Rasterizer::DynamicCaps() const {
    // A forced capability set replaces the one derived from the instance.
    if (forced_dynamic_caps) {
        return *forced_dynamic_caps;
    }
    return DynamicState::CapabilitiesOf(instance);
}

void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool is_indexed) const {
    // Each pass only updates the record; the commands come from the single CommitWith at the end,
    // after all passes have run.
    UpdateViewportScissorState();
    UpdateDepthStencilState();
    UpdatePrimitiveState(is_indexed);
    UpdateRasterizationState();
    UpdateColorBlendingState(pipeline);
    scheduler.GetDynamicState().CommitWith(
        DynamicCaps(), [this](auto&& command) { scheduler.Record(std::move(command)); });
}

void Rasterizer::UpdateViewportScissorState() const {
    const AmdGpu::Regs& regs = Regs();
    DS& ds = scheduler.GetDynamicState();

    const u32 window_offset = regs[R::PaScWindowOffset];
    // The offset is only reported here; it is not applied to vertices.
    if (((regs[R::PaSuScModeCntl] >> 16) & 1) && window_offset != 0) {
        LOG_ERROR("Render.Vulkan",
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    Corner offset{0, 0};
    // The window offset shifts the window and generic scissors only when bit 31 of the window
    // scissor's top-left register is clear.
    if (((regs[R::PaScWindowScissorTl] >> 31) & 1) == 0) {
        offset = Scissor16(window_offset);
    }
    const Corner screen_tl = Scissor16(regs[R::PaScScreenScissorTl]);
    const Corner screen_br = Scissor16(regs[R::PaScScreenScissorBr]);
    const Corner window_tl = Scissor15(regs[R::PaScWindowScissorTl]);
    const Corner window_br = Scissor15(regs[R::PaScWindowScissorBr]);
    const Corner generic_tl = Scissor15(regs[R::PaScGenericScissorTl]);
    const Corner generic_br = Scissor15(regs[R::PaScGenericScissorBr]);
    // The base rectangle is the intersection of the three scissors: the largest top-left and the
    // smallest bottom-right. The screen scissor is never offset.
    const Corner base_tl{
        std::max({screen_tl.x, Add16(window_tl.x, offset.x), Add16(generic_tl.x, offset.x)}),
        std::max({screen_tl.y, Add16(window_tl.y, offset.y), Add16(generic_tl.y, offset.y)}),
    };
    const Corner base_br{
        std::min({screen_br.x, Add16(window_br.x, offset.x), Add16(generic_br.x, offset.x)}),
        std::min({screen_br.y, Add16(window_br.y, offset.y), Add16(generic_br.y, offset.y)}),
    };

    const u32 vte = regs[R::PaClVteCntl];
    const u32 clip = regs[R::PaClClipCntl];
    const bool scissor_enable = (regs[R::PaScModeCntl0] >> 1) & 1;
    const bool no_transform = ((clip >> 16) & 1) || regs[R::VgtPrimitiveType] == 0x11;
    const bool unrestricted = instance.GetExtensionFlags().has_ext_depth_range_unrestricted;
    const f32 sx = raster_scale[0];
    const f32 sy = raster_scale[1];
    const bool unscaled = sx == 1.0f && sy == 1.0f;
    const auto& max_dims = instance.GetLimits().maxViewportDimensions;

    boost::container::static_vector<vk::Viewport, DS::MaxViewports> viewports;
    boost::container::static_vector<vk::Rect2D, DS::MaxViewports> scissors;
    // A viewport whose raw X scale is zero is skipped and not stored. The stored viewports are
    // therefore compacted, while the per-viewport scissor is still read from register index j.
    for (u32 j = 0; j < DS::MaxViewports; ++j) {
        const u32 base = R::PaClVport0XScale + R::VportStride * j;
        const f32 raw_xscale = R::F32(regs, base + R::VportXScale);
        if (raw_xscale == 0.0f) {
            continue;
        }
        vk::Viewport viewport{};
        const f32 zoffset = ((vte >> 5) & 1) ? R::F32(regs, base + R::VportZOffset) : 0.0f;
        const f32 zscale = ((vte >> 4) & 1) ? R::F32(regs, base + R::VportZScale) : 1.0f;
        // Clip bit 19 chooses a depth range from zoffset to zoffset + zscale; otherwise it runs
        // from zoffset - zscale. Worked number: with zscale 0.5 and zoffset 0.5, the range is 0.5
        // to 1.0 when the bit is set, and 0 to 1 when it is clear.
        viewport.minDepth = ((clip >> 19) & 1) ? zoffset : zoffset - zscale;
        viewport.maxDepth = zoffset + zscale;
        // Without the unrestricted depth range extension, Vulkan requires depths within 0 to 1, so
        // both ends are clamped.
        if (!unrestricted) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        if (!no_transform) {
            const f32 xoffset = ((vte >> 1) & 1) ? R::F32(regs, base + R::VportXOffset) : 0.0f;
            const f32 xscale = (vte & 1) ? raw_xscale : 1.0f;
            const f32 yoffset = ((vte >> 3) & 1) ? R::F32(regs, base + R::VportYOffset) : 0.0f;
            const f32 yscale = ((vte >> 2) & 1) ? R::F32(regs, base + R::VportYScale) : 1.0f;
            // The guest maps -1..1 to offset ± scale, so the left edge is offset - scale and the
            // width is 2 × scale, before the raster scale and offset apply. Worked number: xoffset
            // 960 and xscale 960 give x 0 and width 1920, or width 3840 with sx 2.
            viewport.x = (xoffset - xscale) * sx + raster_offset[0];
            viewport.y = (yoffset - yscale) * sy + raster_offset[1];
            viewport.width = 2.0f * xscale * sx;
            viewport.height = 2.0f * yscale * sy;
        } else {
            viewport.x = 0.0f;
            viewport.y = 0.0f;
            // With no transform, the viewport covers the device's maximum dimensions, capped at
            // 16384.
            viewport.width = static_cast<f32>(std::min<u32>(max_dims[0], 16384));
            viewport.height = static_cast<f32>(std::min<u32>(max_dims[1], 16384));
        }

        Corner tl = base_tl;
        Corner br = base_br;
        if (scissor_enable) {
            const Corner vport_tl = Scissor15(regs[R::PaScVportScissor0Tl + 2 * j]);
            const Corner vport_br = Scissor15(regs[R::PaScVportScissor0Tl + 2 * j + 1]);
            tl = {std::max(tl.x, vport_tl.x), std::max(tl.y, vport_tl.y)};
            // The bottom-right is clamped at zero before it meets the viewport scissor, so a
            // negative base corner cannot go below zero here.
            br = {std::min(std::max(br.x, 0), vport_br.x), std::min(std::max(br.y, 0), vport_br.y)};
        }
        // A scissor never starts left of or above the render area (negative offsets are not
        // valid scissors); what lies there is outside the area anyway.
        const s32 left = std::max(tl.x, 0);
        const s32 top = std::max(tl.y, 0);
        const s32 w = std::max(br.x, 0) - left;
        const s32 h = std::max(br.y, 0) - top;
        vk::Rect2D scissor{};
        if (unscaled) {
            scissor.offset = vk::Offset2D{left, top};
            scissor.extent =
                vk::Extent2D{static_cast<u32>(std::max(0, w)), static_cast<u32>(std::max(0, h))};
        } else {
            // Both corners are rounded, rather than the extent, so scissors that share an edge
            // still meet after scaling. Worked number: left 10, width 5 and sx 1.5 give x0 = 15,
            // x1 = round(22.5) = 23, width 8.
            const s32 x0 = Nearest(static_cast<f32>(left) * sx);
            const s32 y0 = Nearest(static_cast<f32>(top) * sy);
            const s32 x1 = Nearest(static_cast<f32>(left + w) * sx);
            const s32 y1 = Nearest(static_cast<f32>(top + h) * sy);
            scissor.offset = vk::Offset2D{x0, y0};
            scissor.extent = vk::Extent2D{static_cast<u32>(std::max(0, x1 - x0)),
                                          static_cast<u32>(std::max(0, y1 - y0))};
        }
        viewports.push_back(viewport);
        scissors.push_back(scissor);
    }
    if (viewports.empty()) {
        // When every viewport was skipped, one 1×1 placeholder viewport and scissor are stored so
        // the counts are never zero.
        viewports.push_back(vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f});
        scissors.push_back(vk::Rect2D{{0, 0}, {1, 1}});
    }

    bool viewports_same = ds.num_viewports == viewports.size();
    for (std::size_t i = 0; viewports_same && i < viewports.size(); ++i) {
        viewports_same = Same(ds.viewports[i], viewports[i]);
    }
    if (!viewports_same) {
        std::copy(viewports.begin(), viewports.end(), ds.viewports.begin());
        ds.num_viewports = viewports.size();
        ds.SetDirty(DS::Viewports);
    }
    // vk::Rect2D holds only integers, so a byte comparison matches a field comparison.
    const bool scissors_same =
        ds.num_scissors == scissors.size() &&
        std::memcmp(ds.scissors.data(), scissors.data(), scissors.size() * sizeof(vk::Rect2D)) == 0;
    if (!scissors_same) {
        std::copy(scissors.begin(), scissors.end(), ds.scissors.begin());
        ds.num_scissors = scissors.size();
        ds.SetDirty(DS::Scissors);
    }
}

void Rasterizer::UpdateDepthStencilState() const {
    const AmdGpu::Regs& regs = Regs();
    DS& ds = scheduler.GetDynamicState();
    const u32 depth = regs[R::DbDepthControl];
    const u32 render = regs[R::DbRenderControl];

    // Depth testing needs the enable bit, a nonzero Z read base and nonzero low two bits of Z
    // info; otherwise compare and write state are left as they were.
    const bool depth_test =
        ((depth >> 1) & 1) && regs[R::DbZReadBase] != 0 && (regs[R::DbZInfo] & 3) != 0;
    Set(ds, ds.depth_test_enabled, depth_test, DS::DepthTestEnable);
    if (depth_test) {
        // Writes are disabled whenever bit 0 of the render control register is set, even if the
        // depth control enables them.
        Set(ds, ds.depth_write_enabled, ((depth >> 2) & 1) != 0 && (render & 1) == 0,
            DS::DepthWriteEnable);
        vk::CompareOp op = LiverpoolToVK::CompareOp((depth >> 4) & 7);
        if (op == vk::CompareOp::eEqual && DepthEqualRule() != '\0') {
            if (DepthEqualRule() == 'l') {
                op = vk::CompareOp::eLessOrEqual;
            } else if (DepthEqualRule() == 'g') {
                op = vk::CompareOp::eGreaterOrEqual;
            }
            depth_equal_rewrites.fetch_add(1, std::memory_order_relaxed);
        }
        Set(ds, ds.depth_compare_op, op, DS::DepthCompareOp);
    }

    const bool bounds = (depth >> 3) & 1;
    Set(ds, ds.depth_bounds_test_enabled, bounds, DS::DepthBoundsTestEnable);
    if (bounds) {
        const f32 min = R::F32(regs, R::DbDepthBoundsMin);
        const f32 max = R::F32(regs, R::DbDepthBoundsMax);
        // Both bounds share one dirty bit, so a change to either one stores both.
        if (!Same(ds.depth_bounds_min, min) || !Same(ds.depth_bounds_max, max)) {
            ds.depth_bounds_min = min;
            ds.depth_bounds_max = max;
            ds.SetDirty(DS::DepthBounds);
        }
    }

    const u32 mode = regs[R::PaSuScModeCntl];
    // Bias is on when any of bits 11 to 13 is set. The front registers supply the values when bit
    // 11 is set, and the back registers otherwise; the slope is scaled by 1/16.
    const bool bias = ((mode >> 11) & 7) != 0;
    Set(ds, ds.depth_bias_enabled, bias, DS::DepthBiasEnable);
    if (bias) {
        const bool front = (mode >> 11) & 1;
        const f32 constant =
            R::F32(regs, front ? R::PaSuPolyOffsetFrontOffset : R::PaSuPolyOffsetBackOffset);
        const f32 slope =
            R::F32(regs, front ? R::PaSuPolyOffsetFrontScale : R::PaSuPolyOffsetBackScale) *
            0.0625f;
        const f32 clamp = R::F32(regs, R::PaSuPolyOffsetClamp);
        if (!Same(ds.depth_bias_constant, constant) || !Same(ds.depth_bias_clamp, clamp) ||
            !Same(ds.depth_bias_slope, slope)) {
            ds.depth_bias_constant = constant;
            ds.depth_bias_clamp = clamp;
            ds.depth_bias_slope = slope;
            ds.SetDirty(DS::DepthBias);
        }
    }

    // When bit 0 of depth control is clear, stencil testing is turned off and none of the stencil
    // fields are touched.
    if ((depth & 1) == 0) {
        Set(ds, ds.stencil_test_enabled, false, DS::StencilTestEnable);
        return;
    }
    const bool stencil = regs[R::DbStencilReadBase] != 0 && (regs[R::DbStencilInfo] & 1) != 0;
    Set(ds, ds.stencil_test_enabled, stencil, DS::StencilTestEnable);
    if (!stencil) {
        return;
    }
    const u32 s = regs[R::DbStencilControl];
    const bool back_enable = (depth >> 7) & 1;
    const auto field = [](u32 word, u32 shift) { return (word >> shift) & 0xF; };
    // Each operation is a 4-bit field. Without bit 7 of depth control, the back face reuses the
    // front face's fields, function and reference register.
    const std::array<u32, 3> front_raw{field(s, 0), field(s, 4), field(s, 8)};
    const std::array<u32, 3> back_raw =
        back_enable ? std::array<u32, 3>{field(s, 12), field(s, 16), field(s, 20)} : front_raw;
    const u32 front_func = (depth >> 8) & 7;
    const u32 back_func = back_enable ? (depth >> 20) & 7 : front_func;
    const auto ops = [](const std::array<u32, 3>& raw, u32 func) {
        return StencilOps{
            .fail_op = LiverpoolToVK::StencilOp(raw[0]),
            .pass_op = LiverpoolToVK::StencilOp(raw[1]),
            .depth_fail_op = LiverpoolToVK::StencilOp(raw[2]),
            .compare_op = LiverpoolToVK::CompareOp(func),
        };
    };
    Set(ds, ds.stencil_front_ops, ops(front_raw, front_func), DS::StencilFrontOps);
    Set(ds, ds.stencil_back_ops, ops(back_raw, back_func), DS::StencilBackOps);

    // The code reads the register as test value in bits 0 to 7, compare mask in bits 8 to 15,
    // write mask in bits 16 to 23 and op value in bits 24 to 31.
    const u32 front_t = regs[R::DbStencilRefMask];
    const u32 back_t = back_enable ? regs[R::DbStencilRefMaskBf] : front_t;
    const bool clear_stencil = (render >> 1) & 1;
    const auto replaces = [](const std::array<u32, 3>& raw) {
        // Raw operation 4 is the one treated as replace here; any face using it takes the op value
        // as its single reference.
        return raw[0] == 4 || raw[1] == 4 || raw[2] == 4;
    };
    const auto reference = [](u32 t, bool replace) { return replace ? t >> 24 : t & 0xFF; };
    const bool front_replace = replaces(front_raw);
    const bool back_replace = replaces(back_raw);
    Set(ds, ds.stencil_front_reference, reference(front_t, front_replace),
        DS::StencilFrontReference);
    Set(ds, ds.stencil_back_reference, reference(back_t, back_replace), DS::StencilBackReference);
    // When bit 1 of render control is set, both write masks become zero, so stencil writes are
    // suppressed.
    Set(ds, ds.stencil_front_write_mask, clear_stencil ? 0u : (front_t >> 16) & 0xFF,
        DS::StencilFrontWriteMask);
    Set(ds, ds.stencil_back_write_mask, clear_stencil ? 0u : (back_t >> 16) & 0xFF,
        DS::StencilBackWriteMask);
    Set(ds, ds.stencil_front_compare_mask, (front_t >> 8) & 0xFF, DS::StencilFrontCompareMask);
    Set(ds, ds.stencil_back_compare_mask, (back_t >> 8) & 0xFF, DS::StencilBackCompareMask);

    const auto conflict = [](bool replace, u32 func, u32 t) {
        // A clash is reported only when the face uses replace, its compare function is in 1 to 6,
        // and the test and op bytes differ, since Vulkan has one reference for both.
        return replace && func >= 1 && func <= 6 && (t & 0xFF) != (t >> 24);
    };
    if (conflict(front_replace, front_func, front_t) ||
        (back_enable && conflict(back_replace, back_func, back_t))) {
        LOG_WARNING("Render.Vulkan", "Stencil test requires test_val while ReplaceOp requires "
                                     "op_val; the stencil test will use op_val");
    }
}

void Rasterizer::UpdatePrimitiveState(bool is_indexed) const {
    const AmdGpu::Regs& regs = Regs();
    DS& ds = scheduler.GetDynamicState();
    const u32 prim = regs[R::VgtPrimitiveType];

    bool restart = false;
    // There are three cases. Without list-restart support, list topologies get no restart. With
    // both list and patch-list restart supported, every topology restarts. Otherwise, every type
    // except 0x9, 0x11 and 0x13 restarts.
    if (regs[R::VgtMultiPrimIbResetEn] & 1) {
        const auto& features = instance.GetListRestartFeatures();
        const bool list_restart =
            instance.GetExtensionFlags().has_ext_primitive_topology_list_restart &&
            features.primitiveTopologyListRestart;
        if (!list_restart && IsListTopology(LiverpoolToVK::PrimitiveType(prim))) {
            restart = false;
        } else if (list_restart && features.primitiveTopologyPatchListRestart) {
            restart = true;
        } else {
            restart = prim != 0x9 && prim != 0x11 && prim != 0x13;
        }
    }
    if (restart && is_indexed) {
        const u32 index = regs[R::VgtMultiPrimIbResetIndx];
        // Only the 16- and 32-bit all-ones indices are accepted silently. Any other index is
        // counted on every draw, but the warning is logged once per process.
        if (index != 0xFFFF && index != 0xFFFFFFFF) {
            // The restart index of the device is the all-ones value of the index type; the draw
            // goes on with that one.
            ++restart_index_warnings;
            static std::atomic<bool> warned{false};
            if (!warned.exchange(true)) {
                LOG_WARNING("Render.Vulkan",
                            "Primitive restart index {:#x} is not supported; all-ones is used",
                            index);
            }
        }
    }
    Set(ds, ds.primitive_restart_enable, restart, DS::PrimitiveRestartEnable);
    // Bit 22 of clip control switches rasterization off entirely.
    Set(ds, ds.rasterizer_discard_enable, ((regs[R::PaClClipCntl] >> 22) & 1) != 0,
        DS::RasterizerDiscardEnable);
    const u32 mode = regs[R::PaSuScModeCntl];
    // The cull mode applies only to primitive types that IsPrimitiveCulled accepts; all others are
    // never culled.
    const vk::CullModeFlags cull = LiverpoolToVK::IsPrimitiveCulled(prim)
                                       ? LiverpoolToVK::CullMode(mode & 3)
                                       : vk::CullModeFlagBits::eNone;
    Set(ds, ds.cull_mode, cull, DS::CullMode);
    Set(ds, ds.front_face, LiverpoolToVK::FrontFace((mode >> 2) & 1), DS::FrontFace);
}

void Rasterizer::UpdateRasterizationState() const {
    DS& ds = scheduler.GetDynamicState();
    // The whole register is taken in units of 1/8 pixel, so a value of 16 gives a width of 2.0.
    Set(ds, ds.line_width, static_cast<f32>(Regs()[R::PaSuLineCntl]) * 0.125f, DS::LineWidth);
}

void Rasterizer::UpdateColorBlendingState(const GraphicsPipeline* pipeline) const {
    const AmdGpu::Regs& regs = Regs();
    DS& ds = scheduler.GetDynamicState();
    // The four blend constants come from consecutive registers starting at CbBlendRed, in red,
    // green, blue, alpha order.
    const std::array<f32, 4> constants{R::F32(regs, R::CbBlendRed), R::F32(regs, R::CbBlendRed + 1),
                                       R::F32(regs, R::CbBlendRed + 2),
                                       R::F32(regs, R::CbBlendRed + 3)};
    bool constants_same = true;
    for (u32 i = 0; i < 4; ++i) {
        constants_same = constants_same && Same(ds.blend_constants[i], constants[i]);
    }
    if (!constants_same) {
        ds.blend_constants = constants;
        ds.SetDirty(DS::BlendConstants);
    }
    std::array<vk::ColorComponentFlags, DS::MaxColorAttachments> masks{};
    for (u32 i = 0; i < DS::MaxColorAttachments; ++i) {
        // The write masks come from the pipeline key rather than from registers, so they follow
        // whichever pipeline is bound for this draw.
        masks[i] = vk::ColorComponentFlags{pipeline->GetKey().write_masks[i]};
    }
    Set(ds, ds.color_write_masks, masks, DS::ColorWriteMasks);
    // The feedback-loop flag is stored as 0 or 1 in a u8 so that it compares like the other
    // fields.
    Set(ds, ds.attachment_feedback_loop, static_cast<u8>(feedback_loop ? 1 : 0),
        DS::AttachmentFeedbackLoop);
}

} // namespace Vulkan
