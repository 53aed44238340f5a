// Splits 16-bit and 64-bit shared-memory accesses into 32-bit ones on devices that cannot alias
// workgroup memory of several widths.

#include <optional>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"
#include "shader_recompiler/profile.h"

namespace Shader::Optimization {

using namespace IR;

void SharedMemorySimplifyPass(Program& program, const Profile& profile) {
    if (program.info.stage != HwStage::Compute || profile.has_explicit_workgroup_layout) {
        return;
    }
    if (!IR::MayContainAny(program, {Opcode::LoadSharedU16, Opcode::WriteSharedU16,
                                     Opcode::LoadSharedU64, Opcode::WriteSharedU64})) {
        return;
    }
    // Whether 64-bit accesses stay is asked only when one is met (the walk over the program
    // that answers it finds nothing this pass adds).
    std::optional<bool> keep_64_answer;
    const auto keep_64 = [&] {
        if (!keep_64_answer) {
            const u32 special = CalculateSpecialSharedAtomicTypes(program);
            keep_64_answer = (special & static_cast<u32>(Type::U64)) != 0;
        }
        return *keep_64_answer;
    };
    for (Block* const block : program.blocks) {
        for (Inst& inst : *block) {
            const Opcode op = inst.GetOpcode();
            const bool gds = (inst.RawFlags() & 1) != 0;
            switch (op) {
            case Opcode::LoadSharedU16: {
                IREmitter ir{inst};
                const U32 addr{inst.Arg(0)};
                const U32 aligned{ir.BitwiseAnd(addr, ir.Imm32(0xFFFFFFFCu))};
                const U32 word{ir.LoadShared(32, false, aligned, gds)};
                const U32 shift{ir.IMul(U32{ir.BitwiseAnd(addr, ir.Imm32(2u))}, ir.Imm32(8u))};
                const U32 half = ir.BitFieldExtract(word, shift, ir.Imm32(16u));
                inst.ReplaceUsesWith(ir.UConvert(16, half));
                break;
            }
            case Opcode::WriteSharedU16: {
                // Two atomics on the containing word (clear the half, then set it) instead of a
                // read, modify and write that could lose a neighbour's store to the other half.
                IREmitter ir{inst};
                const U32 addr{inst.Arg(0)};
                const U32 data{ir.UConvert(32, U16{inst.Arg(1)})};
                const U32 shift{ir.IMul(U32{ir.BitwiseAnd(addr, ir.Imm32(2u))}, ir.Imm32(8u))};
                const U32 aligned{ir.BitwiseAnd(addr, ir.Imm32(0xFFFFFFFCu))};
                const U32 keep{ir.BitwiseNot(U32{ir.ShiftLeftLogical(ir.Imm32(0xFFFFu), shift)})};
                (void)ir.SharedAtomicAnd(aligned, keep, gds);
                (void)ir.SharedAtomicOr(aligned, U32{ir.ShiftLeftLogical(data, shift)}, gds);
                inst.Invalidate();
                break;
            }
            case Opcode::LoadSharedU64: {
                if (keep_64()) {
                    break;
                }
                IREmitter ir{inst};
                const U32 addr{inst.Arg(0)};
                const U32 lo{ir.LoadShared(32, false, addr, gds)};
                const U32 hi{ir.LoadShared(32, false, U32{ir.IAdd(addr, ir.Imm32(4u))}, gds)};
                inst.ReplaceUsesWith(ir.PackUint2x32(ir.CompositeConstruct(lo, hi)));
                break;
            }
            case Opcode::WriteSharedU64: {
                if (keep_64()) {
                    break;
                }
                IREmitter ir{inst};
                const U32 addr{inst.Arg(0)};
                const Value words = ir.UnpackUint2x32(U64{inst.Arg(1)});
                ir.WriteShared(32, ir.CompositeExtract(words, 0), addr, gds);
                ir.WriteShared(32, ir.CompositeExtract(words, 1), U32{ir.IAdd(addr, ir.Imm32(4u))},
                               gds);
                inst.Invalidate();
                break;
            }
            default:
                break;
            }
        }
    }
}

} // namespace Shader::Optimization
