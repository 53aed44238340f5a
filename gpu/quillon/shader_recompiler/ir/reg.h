#pragma once

#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

/// Index of a scalar register, 0 to 103.
enum class ScalarReg : u32 {};
/// Index of a vector register, 0 to 255.
enum class VectorReg : u32 {};

constexpr u32 NumScalarRegs = 104;
constexpr u32 NumVectorRegs = 256;

/// The register `num` places after `reg`. A result past the register file stops the process.
inline ScalarReg operator+(ScalarReg reg, int num) {
    const s64 result = static_cast<s64>(static_cast<u32>(reg)) + num;
    if (result >= static_cast<s64>(NumScalarRegs)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<ScalarReg>(result);
}

inline VectorReg operator+(VectorReg reg, int num) {
    const s64 result = static_cast<s64>(static_cast<u32>(reg)) + num;
    if (result >= static_cast<s64>(NumVectorRegs)) {
        UNREACHABLE_MSG("Overflow on register arithmetic");
    }
    if (result < 0) {
        UNREACHABLE_MSG("Underflow on register arithmetic");
    }
    return static_cast<VectorReg>(result);
}

/// A compiler-made register carrying its own type.
struct VirtualReg {
    VirtualReg() = default;
    VirtualReg(u32 index_, Type type_) : index{index_}, type{type_} {
        ASSERT(type != Type::Opaque);
    }

    bool operator==(const VirtualReg&) const = default;

    u32 index = 0;
    Type type = Type::Void;
};

/// Branch condition of a block.
enum class Condition : u32 {
    False = 0,
    True = 1,
    Scc0 = 2,
    Scc1 = 3,
    Vccz = 4,
    Vccnz = 5,
    Execz = 6,
    Execnz = 7,
};

[[nodiscard]] const char* NameOf(Condition condition);

/// Kind of a register variable of the SSA construction. The value is also the first slot that
/// the family occupies among the register slots.
enum class RegType : u32 {
    ScalarReg = 0,
    VectorReg = 104,
    Scc = 360,
    Exec = 361,
    VccLo = 362,
    VccHi = 363,
    M0 = 364,
    GotoVariable = 366,
    VirtualReg = 367,
    None = 368,
};

/// Number of register slots (scalar, vector, SCC, EXEC, VCC halves, M0).
constexpr u32 NumRegValueSlots = 365;

/// One SSA variable of the register model.
struct RegTag {
    RegType type = RegType::None;
    union {
        u32 index;           // ScalarReg, VectorReg, GotoVariable
        VirtualReg virt_reg; // VirtualReg
        u64 raw;
    };

    constexpr RegTag() : raw{0} {}
    static RegTag Scalar(ScalarReg reg) {
        RegTag tag;
        tag.type = RegType::ScalarReg;
        tag.index = static_cast<u32>(reg);
        return tag;
    }
    static RegTag Vector(VectorReg reg) {
        RegTag tag;
        tag.type = RegType::VectorReg;
        tag.index = static_cast<u32>(reg);
        return tag;
    }
    static RegTag Flag(RegType type) {
        RegTag tag;
        tag.type = type;
        return tag;
    }
    static RegTag Goto(u32 variable) {
        RegTag tag;
        tag.type = RegType::GotoVariable;
        tag.index = variable;
        return tag;
    }
    static RegTag Virtual(VirtualReg reg) {
        RegTag tag;
        tag.type = RegType::VirtualReg;
        tag.virt_reg = reg;
        return tag;
    }

    bool operator==(const RegTag& other) const {
        return type == other.type && raw == other.raw;
    }

    /// Text of the tag in dumps ("SGPR3", "SCC", "REG2_U32", ...). None gives an empty string;
    /// a type outside the table is unreachable.
    [[nodiscard]] std::string Text() const;
};
static_assert(sizeof(RegTag) == 16);

inline const RegTag EMPTY_REG_TAG{};

} // namespace Shader::IR

template <>
struct fmt::formatter<Shader::IR::ScalarReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::ScalarReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "SGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VectorReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::VectorReg reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "VGPR{}", static_cast<u32>(reg));
    }
};

template <>
struct fmt::formatter<Shader::IR::VirtualReg> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Shader::IR::VirtualReg& reg, FormatContext& ctx) const {
        return fmt::format_to(ctx.out(), "REG{}_{}", reg.index, Shader::IR::NameOf(reg.type));
    }
};

template <>
struct fmt::formatter<Shader::IR::Condition> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Condition cond, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(cond), ctx);
    }
};
