/*
 * Gives debug names for attributes, tessellation patch slots, branch conditions and register tags.
 * Attribute numbers either fall in ranges printed with an index (render targets, positions,
 * params) or are single values found in a table. Patch values past the six tessellation levels
 * print as numbered components. Condition and tag names come from switches that end in UNREACHABLE
 * for values outside the enumeration.
 */
#include "shader_recompiler/ir/attribute.h"

#include <array>

#include "common/assert.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {

std::string NameOf(Attribute attribute) {
    const u64 value = static_cast<u64>(attribute);
    // Numbers 0 to 7 are render targets, so value 3 prints RenderTarget3.
    if (value <= 7) {
        return fmt::format("RenderTarget{}", value);
    }
    // Positions start at 12, so value 14 prints Position2.
    if (value >= 12 && value <= 15) {
        return fmt::format("Position{}", value - 12);
    }
    // Params start at 32: value 40 prints Param8, and the range ends with Param31 at 63.
    if (value >= 32 && value <= 63) {
        return fmt::format("Param{}", value - 32);
    }
    // Single named attributes, searched linearly, so a lookup costs at most 39 compares.
    static constexpr std::array<std::pair<u64, const char*>, 39> kNamed{{
        {8, "Depth"},
        {9, "Null"},
        {64, "ClipDistance"},
        {65, "CullDistance"},
        {66, "RenderTargetIndex"},
        {67, "ViewportIndex"},
        {68, "VertexId"},
        {69, "PrimitiveId"},
        {70, "InstanceId"},
        {71, "IsFrontFace"},
        {72, "SampleIndex"},
        {73, "GlobalInvocationId"},
        {74, "WorkgroupId"},
        {75, "WorkgroupIndex"},
        {76, "LocalInvocationId"},
        {77, "LocalInvocationIndex"},
        {78, "FragCoord"},
        {79, "BaryCoordNoPersp"},
        {80, "BaryCoordNoPerspCentroid"},
        {81, "BaryCoordNoPerspSample"},
        {82, "BaryCoordSmooth"},
        {83, "BaryCoordSmoothCentroid"},
        {84, "BaryCoordSmoothSample"},
        {85, "BaryCoordPullModel"},
        {86, "InvocationId"},
        {87, "PatchVertices"},
        {88, "TessellationEvaluationPointU"},
        {89, "TessellationEvaluationPointV"},
        {90, "PackedHullInvocationInfo"},
        {91, "OffChipLdsBase"},
        {92, "TessFactorsBufferBase"},
        {93, "PointSize"},
        {94, "StencilRef"},
        {95, "SampleMask"},
        {96, "PackedAncillary"},
        {97, "SubgroupLtMask"},
        {98, "BaseVertex"},
        {99, "BaseInstance"},
        {100, "IsHelperInvocation"},
    }};
    for (const auto& [number, name] : kNamed) {
        if (number == value) {
            return name;
        }
    }
    // Numbers in the gaps (10, 11, 16 to 31) or above 100 land here instead of asserting, so a
    // dump with an unexpected value still prints.
    return fmt::format("<reserved attribute {}>", value);
}

std::string NameOf(Patch patch) {
    static constexpr std::array<const char*, 6> kNames{
        "TessellationLodLeft",   "TessellationLodTop",       "TessellationLodRight",
        "TessellationLodBottom", "TessellationLodInteriorU", "TessellationLodInteriorV",
    };
    const u64 value = static_cast<u64>(patch);
    // The first six patch values are the tessellation levels; later values count components from
    // 6, so value 8 prints Component2.
    if (value < kNames.size()) {
        return kNames[value];
    }
    return fmt::format("Component{}", value - 6);
}

const char* NameOf(Condition condition) {
    switch (condition) {
    case Condition::False:
        return "False";
    case Condition::True:
        return "True";
    case Condition::Scc0:
        return "Scc0";
    case Condition::Scc1:
        return "Scc1";
    case Condition::Vccz:
        return "Vccz";
    case Condition::Vccnz:
        return "Vccnz";
    case Condition::Execz:
        return "Execz";
    case Condition::Execnz:
        return "Execnz";
    }
    // Reached only when condition holds a value outside the eight enumerators listed above.
    UNREACHABLE();
}

std::string RegTag::Text() const {
    switch (type) {
    case RegType::ScalarReg:
        return fmt::format("SGPR{}", index);
    case RegType::VectorReg:
        return fmt::format("VGPR{}", index);
    case RegType::Scc:
        return "SCC";
    case RegType::Exec:
        return "EXEC";
    case RegType::VccLo:
        return "VCC_LO";
    case RegType::VccHi:
        return "VCC_HI";
    case RegType::M0:
        return "M0";
    case RegType::GotoVariable:
        return fmt::format("GOTO{}", index);
    case RegType::VirtualReg:
        // Virtual registers print through their own formatter instead of an index.
        return fmt::format("{}", virt_reg);
    case RegType::None:
        // An untagged register gives empty text; DumpBlock checks for None and then prints no tag
        // at all.
        return {};
    }
    UNREACHABLE();
}

} // namespace Shader::IR
