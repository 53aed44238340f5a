/*
 * Helpers for SSA construction. TagType gives the type a register variable's phis carry. MakeUndef
 * inserts an undefined value of a given type at a chosen point. FirstNonPhi finds where a block's
 * ordinary instructions begin. Only MakeUndef adds instructions; the other two only read.
 */
#include "shader_recompiler/ir/passes/ssa_support.h"

#include <fmt/format.h>

#include "common/assert.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

// Scalar, vector, VCC halves and M0 hold 32-bit words, while Scc, Exec and goto variables are
// one-bit flags. A virtual register carries its own type, and any other tag kind reaches
// UNREACHABLE.
Type TagType(const RegTag& tag) {
    switch (tag.type) {
    case RegType::ScalarReg:
    case RegType::VectorReg:
    case RegType::VccLo:
    case RegType::VccHi:
    case RegType::M0:
        return Type::U32;
    case RegType::Scc:
    case RegType::Exec:
    case RegType::GotoVariable:
        return Type::U1;
    case RegType::VirtualReg:
        return tag.virt_reg.type;
    default:
        UNREACHABLE();
    }
}

Value MakeUndef(Block& block, Block::iterator position, Type type) {
    // Each call inserts its instruction just before `position`. Nested calls therefore emit the
    // inner undefined value first and the outer instruction after it, so operands are defined
    // before their use.
    const auto emit = [&](Opcode op, std::initializer_list<Value> args = {}) {
        return Value{&*block.PrependNewInst(position, op, args)};
    };
    switch (type) {
    case Type::U1:
        return emit(Opcode::UndefU1);
    case Type::U8:
        // U8 and U16 have no undefined opcode, so an undefined U32 is narrowed. F16 below adds a
        // bit cast on top of that U16, which emits three instructions in all.
        return emit(Opcode::ConvertU8U32, {emit(Opcode::UndefU32)});
    case Type::U16:
        return emit(Opcode::ConvertU16U32, {emit(Opcode::UndefU32)});
    case Type::U32:
        return emit(Opcode::UndefU32);
    case Type::U64:
        return emit(Opcode::UndefU64);
    case Type::F16:
        return emit(Opcode::BitCastF16U16, {emit(Opcode::ConvertU16U32, {emit(Opcode::UndefU32)})});
    case Type::F32:
        return emit(Opcode::UndefF32);
    case Type::F64:
        return emit(Opcode::PackDouble2x32, {emit(Opcode::UndefU32x2)});
    case Type::U32x2:
        return emit(Opcode::UndefU32x2);
    case Type::U32x3:
        return emit(Opcode::UndefU32x3);
    case Type::U32x4:
        return emit(Opcode::UndefU32x4);
    // One undefined F32 feeds every component, so an F32x4 takes two instructions rather than
    // five.
    case Type::F32x2: {
        const Value f = emit(Opcode::UndefF32);
        return emit(Opcode::CompositeConstructF32x2, {f, f});
    }
    case Type::F32x3: {
        const Value f = emit(Opcode::UndefF32);
        return emit(Opcode::CompositeConstructF32x3, {f, f, f});
    }
    case Type::F32x4: {
        const Value f = emit(Opcode::UndefF32);
        return emit(Opcode::CompositeConstructF32x4, {f, f, f, f});
    }
    default:
        throw ShaderRefused(
            fmt::format("a value of type {} has no undefined form for a register", NameOf(type)));
    }
}

// Phis must lead a block, so this returns the insertion point just after them. A block that is
// empty, or made only of phis, gives end().
Block::iterator FirstNonPhi(Block& block) {
    auto it = block.begin();
    while (it != block.end() && it->GetOpcode() == Opcode::Phi) {
        ++it;
    }
    return it;
}

} // namespace Shader::Optimization
