// After structurization a value may be used where its definition no longer dominates the use.
// Such values are routed through virtual registers, which the next SSA construction turns into
// values and phis again.

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/ssa_support.h"
#include "shader_recompiler/ir/post_order.h"

namespace Shader::Optimization {

namespace {

using namespace IR;

bool Dominates(const Block* dominator, const Block* block) {
    while (block != dominator) {
        const Block* const idom = block->ImmediateDominator();
        if (idom == nullptr || idom == block) {
            return false;
        }
        block = idom;
    }
    return true;
}

/// A use that its definition does not dominate (kept apart: repairing it unlinks its node).
struct Escape {
    Inst* user;
    u32 operand;

    [[nodiscard]] Inst* User() const noexcept {
        return user;
    }
    [[nodiscard]] u32 Operand() const noexcept {
        return operand;
    }
};

/// The block where a use happens: a phi uses its operand at the end of the operand's block.
template <typename UseT>
Block* UseBlock(const UseT& use) {
    if (use.User()->GetOpcode() == Opcode::Phi) {
        return use.User()->PhiBlock(use.Operand());
    }
    return use.User()->GetParent();
}

/// Where a read for a use goes: in front of the user, or at the end of the phi operand's block.
Block::iterator UsePosition(const Escape& use) {
    if (use.User()->GetOpcode() == Opcode::Phi) {
        return use.User()->PhiBlock(use.Operand())->end();
    }
    return Block::InstructionList::s_iterator_to(*use.User());
}

/// One sweep over the program; true when it copied a handle, whose operands' new uses need
/// another sweep (routing a value through a register brings no new use of any value).
bool RepairOnce(Program& program) {
    bool copied = false;
    for (Block* const block : program.post_order_blocks) {
        for (Inst& inst : *block) {
            if (!inst.HasUses()) {
                continue;
            }
            boost::container::small_vector<Escape, 2> escaping;
            for (const Use& use : inst.Uses()) {
                if (!Dominates(block, UseBlock(use))) {
                    escaping.push_back({use.User(), use.Operand()});
                }
            }
            if (escaping.empty()) {
                continue;
            }
            const Type type = inst.Type();
            if (inst.GetOpcode() == Opcode::ImageHandle) {
                copied = true;
                // A handle has no register form: each escaping use gets its own copy of the
                // handle, whose descriptor operands are repaired like any value.
                for (const Escape& use : escaping) {
                    Block* const target = UseBlock(use);
                    Inst* const copy = &*target->PrependNewInst(UsePosition(use), inst);
                    use.User()->SetArg(use.Operand(), Value{copy});
                }
                continue;
            }
            if (type == Type::Opaque || type == Type::Void) {
                throw ShaderRefused(fmt::format("{} is used where it is not defined and has no "
                                                "register form",
                                                NameOf(inst.GetOpcode())));
            }
            const VirtualReg reg{program.next_virtual_reg++, type};
            // The write goes right after the definition (after the leading phis for a phi).
            auto after = std::next(Block::InstructionList::s_iterator_to(inst));
            if (inst.GetOpcode() == Opcode::Phi) {
                after = FirstNonPhi(*block);
            }
            IREmitter{*block, after}.SetVirtualReg(reg, Value{&inst});
            for (const Escape& use : escaping) {
                Block* const target = UseBlock(use);
                const Value read = IREmitter{*target, UsePosition(use)}.GetVirtualReg(reg);
                use.User()->SetArg(use.Operand(), read);
            }
        }
    }
    return copied;
}

} // namespace

void SsaRepairPass(Program& program) {
    ComputeDominators(program.post_order_blocks);
    // Copies of handles bring new uses of their operands; repeat until every use is dominated.
    while (RepairOnce(program)) {
    }
}

} // namespace Shader::Optimization
