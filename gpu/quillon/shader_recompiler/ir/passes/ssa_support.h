#pragma once

#include <optional>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::Optimization {

/// The register variable that a register write names and the index of its value argument.
struct WriteInfo {
    IR::RegTag tag;
    u32 value_arg;
};

// Both are inlined: the SSA construction asks them for every register access.

/// The register variable that a register read names, if the instruction is one.
[[nodiscard, gnu::always_inline]] inline std::optional<IR::RegTag> ReadTag(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case IR::Opcode::GetScalarRegister:
        return IR::RegTag::Scalar(inst.Arg(0).ScalarReg());
    case IR::Opcode::GetVectorRegister:
        return IR::RegTag::Vector(inst.Arg(0).VectorReg());
    case IR::Opcode::GetVirtualRegister:
        return IR::RegTag::Virtual(inst.Arg(0).VirtualReg());
    case IR::Opcode::GetGotoVariable:
        return IR::RegTag::Goto(inst.Arg(0).U32());
    case IR::Opcode::GetScc:
        return IR::RegTag::Flag(IR::RegType::Scc);
    case IR::Opcode::GetExec:
        return IR::RegTag::Flag(IR::RegType::Exec);
    case IR::Opcode::GetVccLo:
        return IR::RegTag::Flag(IR::RegType::VccLo);
    case IR::Opcode::GetVccHi:
        return IR::RegTag::Flag(IR::RegType::VccHi);
    case IR::Opcode::GetM0:
        return IR::RegTag::Flag(IR::RegType::M0);
    default:
        return std::nullopt;
    }
}

/// The register variable that a register write names and the index of its value argument.
[[nodiscard, gnu::always_inline]] inline std::optional<WriteInfo> WriteTag(const IR::Inst& inst) {
    switch (inst.GetOpcode()) {
    case IR::Opcode::SetScalarRegister:
        return WriteInfo{IR::RegTag::Scalar(inst.Arg(0).ScalarReg()), 1};
    case IR::Opcode::SetVectorRegister:
        return WriteInfo{IR::RegTag::Vector(inst.Arg(0).VectorReg()), 1};
    case IR::Opcode::SetVirtualRegister:
        return WriteInfo{IR::RegTag::Virtual(inst.Arg(0).VirtualReg()), 1};
    case IR::Opcode::SetGotoVariable:
        return WriteInfo{IR::RegTag::Goto(inst.Arg(0).U32()), 1};
    case IR::Opcode::SetScc:
        return WriteInfo{IR::RegTag::Flag(IR::RegType::Scc), 0};
    case IR::Opcode::SetExec:
        return WriteInfo{IR::RegTag::Flag(IR::RegType::Exec), 0};
    case IR::Opcode::SetVccLo:
        return WriteInfo{IR::RegTag::Flag(IR::RegType::VccLo), 0};
    case IR::Opcode::SetVccHi:
        return WriteInfo{IR::RegTag::Flag(IR::RegType::VccHi), 0};
    case IR::Opcode::SetM0:
        return WriteInfo{IR::RegTag::Flag(IR::RegType::M0), 0};
    default:
        return std::nullopt;
    }
}

/// The type of the values of a register variable (the type of its phis).
[[nodiscard]] IR::Type TagType(const IR::RegTag& tag);

/// Inserts an undefined value of `type` before `position` and returns it. Types without an
/// undefined-value opcode of their own are built from those that have one (U8, U16 and F16 by
/// narrowing an undefined U32, F64 by packing an undefined U32x2, F32 vectors by construction).
/// A type that has no such form (handles, F16 and F64 vectors) refuses the shader.
[[nodiscard]] IR::Value MakeUndef(IR::Block& block, IR::Block::iterator position, IR::Type type);

/// First instruction of a block that is not a phi.
[[nodiscard]] IR::Block::iterator FirstNonPhi(IR::Block& block);

} // namespace Shader::Optimization
