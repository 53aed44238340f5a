// Turns phis back into register reads (and, for phis of no register, virtual-register writes in
// the predecessors) before the structurizer rebuilds control flow.

#include "common/assert.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"

namespace Shader::Optimization {

using namespace IR;

// Phis are visited block by block in reverse post order, and within a block only at its start: the
// scan skips Void instructions and stops at the first other non-phi. Each phi's uses are
// redirected to a read of the register its tag names, emitted at the phi's own position. A phi
// with no register tag gets a fresh virtual register that every incoming block writes with its
// incoming value. Any other tag type is unreachable.
void LowerPhisToRegsPass(Program& program) {
    for (auto it = program.post_order_blocks.rbegin(); it != program.post_order_blocks.rend();
         ++it) {
        Block* const block = *it;
        for (auto inst_it = block->begin(); inst_it != block->end(); ++inst_it) {
            Inst& phi = *inst_it;
            // Void instructions may sit among the leading phis; skipping them keeps later phis of
            // the block from being missed.
            if (phi.GetOpcode() == Opcode::Void) {
                continue;
            }
            // Phis only lead a block, so the first real non-phi ends the scan of that block.
            if (phi.GetOpcode() != Opcode::Phi) {
                break;
            }
            // Emitting at the phi's own iterator puts the register read where the phi stood, ahead
            // of every user in the block.
            IREmitter ir{*block, inst_it};
            const RegTag tag = phi.GetRegTag();
            Value read;
            switch (tag.type) {
            case RegType::None: {
                // The counter is bumped per untagged phi, so two such phis get successive register
                // numbers and never share one.
                const VirtualReg reg{program.next_virtual_reg++, phi.Type()};
                for (size_t i = 0; i < phi.NumArgs(); ++i) {
                    Block* const pred = phi.PhiBlock(i);
                    // Each incoming block writes the value it contributes. For example, a phi of
                    // v1 from block A and v2 from block B writes v1 in A and v2 in B, and the read
                    // below sees whichever path was taken.
                    IREmitter{*pred}.SetVirtualReg(reg, phi.Arg(i));
                }
                read = ir.GetVirtualReg(reg);
                break;
            }
            case RegType::ScalarReg:
                read = ir.GetScalarReg(static_cast<ScalarReg>(tag.index));
                break;
            case RegType::VectorReg:
                read = ir.GetVectorReg(static_cast<VectorReg>(tag.index));
                break;
            case RegType::Scc:
                read = ir.GetScc();
                break;
            case RegType::Exec:
                read = ir.GetExec();
                break;
            case RegType::VccLo:
                read = ir.GetVccLo();
                break;
            case RegType::VccHi:
                read = ir.GetVccHi();
                break;
            case RegType::M0:
                read = ir.GetM0();
                break;
            case RegType::VirtualReg:
                read = ir.GetVirtualReg(tag.virt_reg);
                break;
            case RegType::GotoVariable:
                read = ir.GetGotoVariable(tag.index);
                break;
            default:
                UNREACHABLE_MSG("Unknown reg type {}", static_cast<u32>(tag.type));
            }
            // From here on no user refers to the phi; every user reads the register instead.
            phi.ReplaceUsesWith(read);
        }
    }
}

} // namespace Shader::Optimization
