/*
 * Routes the components of vertex position exports to the attributes they stand for, and gives
 * export slots printable names for log messages. ExportPosition writes position 0 directly. For
 * positions 1 to 3 it looks up the stage's output map by position and component, then sends the
 * value to a point-size, layer, viewport, cull-distance or clip-distance attribute. Under
 * tessellation-based primitive emulation, the point-size, layer and viewport slots are dropped
 * with a warning.
 */
#pragma once

#include <string_view>

#include "common/assert.h"
#include "common/log.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {

/// Name of a vertex export slot in messages.
[[nodiscard]] constexpr std::string_view NameOf(Output output) {
    // Indexed by the Output value, so entries must stay in the enumerators' numeric order; for
    // example, CullDist0 is entry 7.
    constexpr std::string_view kNames[] = {
        "None",          "PointSize", "EdgeFlag",  "KillFlag",  "GsCutFlag", "RenderTargetIndex",
        "ViewportIndex", "CullDist0", "CullDist1", "CullDist2", "CullDist3", "CullDist4",
        "CullDist5",     "CullDist6", "CullDist7", "ClipDist0", "ClipDist1", "ClipDist2",
        "ClipDist3",     "ClipDist4", "ClipDist5", "ClipDist6", "ClipDist7",
    };
    const auto index = static_cast<std::size_t>(output);
    // A value past the table yields an empty name instead of reading past the array.
    return index < std::size(kNames) ? kNames[index] : std::string_view{};
}

/// Writes one component of a position export. Position 0 is the position itself; positions 1 to
/// 3 carry the slots the stage's output map names (point size, layer, viewport, clip and cull
/// distances).
template <typename StageInfo>
void ExportPosition(IREmitter& ir, const StageInfo& stage, bool emulation, Attribute attribute,
                    u32 component, const F32& value) {
    if (attribute == Attribute::Position0) {
        ir.SetAttribute(attribute, value, component);
        return;
    }
    // Position1 maps to outputs[0], Position2 to outputs[1] and so on. For example, Position3
    // component 2 reads stage.outputs[2][2].
    const u32 index = static_cast<u32>(attribute) - static_cast<u32>(Attribute::Position1);
    const Output output = stage.outputs[index][component];
    if (emulation && (output == Output::PointSize || output == Output::RenderTargetIndex ||
                      output == Output::ViewportIndex)) {
        LOG_WARNING("Render",
                    "{} is exported in vertex shader but tessellation-based primitive emulation "
                    "is active. Not implemented yet.",
                    NameOf(output));
        return;
    }
    const u32 code = static_cast<u32>(output);
    const u32 cull0 = static_cast<u32>(Output::CullDist0);
    const u32 clip0 = static_cast<u32>(Output::ClipDist0);
    switch (output) {
    case Output::None:
        // `component & 3` keeps the index inside "xyzw"; component 5 would print 'y'.
        LOG_WARNING("Render.Recompiler", "The {} component of {} isn't mapped, skipping",
                    "xyzw"[component & 3], NameOf(attribute));
        return;
    case Output::PointSize:
        // These three are single-value built-ins, so the value always goes to component 0,
        // whichever component it came from.
        ir.SetAttribute(Attribute::PointSize, value, 0);
        return;
    case Output::RenderTargetIndex:
        ir.SetAttribute(Attribute::RenderTargetIndex, value, 0);
        return;
    case Output::ViewportIndex:
        ir.SetAttribute(Attribute::ViewportIndex, value, 0);
        return;
    default:
        break;
    }
    // Cull and clip distances are runs of eight, and the offset from the first picks the array
    // element. For example, CullDist3 writes element 3 of CullDistance.
    if (code >= cull0 && code <= static_cast<u32>(Output::CullDist7)) {
        ir.SetAttribute(Attribute::CullDistance, value, code - cull0);
        return;
    }
    if (code >= clip0 && code <= static_cast<u32>(Output::ClipDist7)) {
        ir.SetAttribute(Attribute::ClipDistance, value, code - clip0);
        return;
    }
    UNREACHABLE_MSG("Unhandled output {} on attribute {}", NameOf(output), NameOf(attribute));
}

} // namespace Shader::IR
