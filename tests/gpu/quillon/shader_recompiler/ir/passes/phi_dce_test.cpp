/*
 * Builds small control-flow graphs with the PhiGraph fixture and checks the phi simplification and
 * dead code elimination passes on them. Each test creates a diamond or a self-loop, puts phis at
 * block starts and exports values so they stay used. It then runs one pass and checks the phis'
 * types and operands, the instructions left in the blocks, and that VerifyProgram reports no
 * problem.
 */
#include <functional>

#include <gtest/gtest.h>

#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"

namespace {

using namespace Shader::IR;
using namespace Shader::Optimization;

/// A diamond 0 -> 1, 0 -> 2, 1 -> 3, 2 -> 3 (or, with `loop`, 0 -> 1 -> 1 -> 2) to hang phis on.
struct PhiGraph {
    Shader::Pools pools;
    Shader::Info info;
    // Program is built from info, so info must be declared before program and constructed first.
    Program program{info};
    // Blocks in creation order, so b[i] is block i of the diagram above; the same vector becomes
    // program.blocks.
    std::vector<Block*> b;

    explicit PhiGraph(bool loop = false) {
        // The loop shape has three blocks: entry, a body that branches to itself, and an exit.
        const size_t count = loop ? 3 : 4;
        for (size_t i = 0; i < count; ++i) {
            b.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        if (loop) {
            b[0]->AddBranch(b[1]);
            // The self edge makes b[1] its own predecessor, which lets loop phis take an operand
            // from b[1].
            b[1]->AddBranch(b[1]);
            b[1]->AddBranch(b[2]);
        } else {
            b[0]->AddBranch(b[1]);
            b[0]->AddBranch(b[2]);
            b[1]->AddBranch(b[3]);
            b[2]->AddBranch(b[3]);
        }
        program.blocks = b;
        // Passes walk post_order_blocks, so the order is computed only after every edge has been
        // added.
        program.post_order_blocks = PostOrder(b[0]);
    }

    Inst* Phi(Block* block, Type type, std::initializer_list<std::pair<Block*, Value>> operands) {
        // Inserting at begin() puts each new phi in front of the phis made before it, so the last
        // phi created comes first.
        Inst* const phi = &*block->PrependNewInst(block->begin(), Opcode::Phi);
        phi->SetFlags(type);
        for (const auto& [pred, value] : operands) {
            phi->AddPhiOperand(pred, value);
        }
        return phi;
    }

    /// Exports a value from the join block (keeps it in use).
    Inst* Export(Block* block, const Value& value) {
        IREmitter ir{*block};
        Value bits = value;
        // SetAttribute takes an F32, so a U1 is turned into 1 or 0 first and then bit-cast like a
        // U32; an F32 is exported as is.
        if (value.Type() == Type::U1) {
            bits = ir.Select(U1{value}, ir.Imm32(1u), ir.Imm32(0u));
        }
        const F32 f = value.Type() == Type::F32 ? F32{value} : ir.BitCast<F32, U32>(U32{bits});
        ir.SetAttribute(Attribute::Param0, f, 0);
        // The SetAttribute just emitted; tests read its Arg(1) to see which value the export reads
        // after a pass.
        return &block->back();
    }

    U32 Input(Block* block, u32 reg) {
        // Each call emits a new GetUserData in the given block, so the two sides of a diamond get
        // separate defining instructions.
        return IREmitter{*block}.GetUserData(ScalarReg{reg});
    }
};

TEST(PhiSimplification, CommonUnaryOperationMovesBehindThePhi) {
    PhiGraph g;
    const F32 x = IREmitter{*g.b[1]}.BitCast<F32, U32>(g.Input(g.b[1], 0));
    const F32 y = IREmitter{*g.b[2]}.BitCast<F32, U32>(g.Input(g.b[2], 1));
    Inst* const phi = g.Phi(g.b[3], Type::F32, {{g.b[1], x}, {g.b[2], y}});
    Inst* const exp1 = g.Export(g.b[3], Value{phi});
    Inst* const exp2 = g.Export(g.b[3], Value{phi});
    // Both incoming values are BitCastF32U32 of a U32, so the pass retypes the phi to U32 over the
    // two GetUserData values and adds one cast of the phi.
    PhiSimplificationPass(g.program);
    EXPECT_EQ(phi->Type(), Type::U32);
    EXPECT_EQ(phi->Arg(0).Inst()->GetOpcode(), Opcode::GetUserData);
    EXPECT_EQ(phi->Arg(1).Inst()->GetOpcode(), Opcode::GetUserData);
    // Both exports use one new cast placed right after the phis.
    Inst* const cast = exp1->Arg(1).Inst();
    EXPECT_EQ(cast, exp2->Arg(1).Inst());
    EXPECT_EQ(cast->GetOpcode(), Opcode::BitCastF32U32);
    EXPECT_EQ(cast->Arg(0), Value{phi});
    // The phi is the block's first instruction, so the cast sits at index 1.
    EXPECT_EQ(&*std::next(g.b[3]->begin()), cast);
    EXPECT_EQ(Kv8Test::VerifyProgram(g.program), "");
}

TEST(PhiSimplification, LoopPhisThatFeedEachOtherMoveTogether) {
    // p and q feed each other through the back edge; if only one were retyped, a U32 phi would
    // take an F32 operand.
    PhiGraph g{true};
    IREmitter entry{*g.b[0]};
    const F32 a = entry.BitCast<F32, U32>(entry.GetUserData(ScalarReg{0}));
    const F32 c = entry.BitCast<F32, U32>(entry.GetUserData(ScalarReg{1}));
    Inst* const p = g.Phi(g.b[1], Type::F32, {{g.b[0], a}});
    Inst* const q = g.Phi(g.b[1], Type::F32, {{g.b[0], c}});
    p->AddPhiOperand(g.b[1], Value{q}); // a swap: p <- q, q <- p
    q->AddPhiOperand(g.b[1], Value{p});
    g.Export(g.b[2], Value{p});
    PhiSimplificationPass(g.program);
    EXPECT_EQ(p->Type(), Type::U32);
    EXPECT_EQ(q->Type(), Type::U32);
    EXPECT_EQ(Kv8Test::VerifyProgram(g.program), "");
}

// Only the same-index extract case expects the operation to move behind the phi; every other case
// must leave the phi's operands untouched.
TEST(PhiSimplification, OnlyEqualSingleArgumentOperationsMove) {
    struct Case {
        const char* name;
        std::function<Value(IREmitter&, u32)> input;
        bool moves;
    };
    const auto vec = [](IREmitter& ir, u32 reg) {
        return ir.CompositeConstruct(ir.GetUserData(ScalarReg{reg}), ir.Imm32(1u));
    };
    const Case cases[] = {
        {"extracts of the same index",
         [&](IREmitter& ir, u32 r) { return ir.CompositeExtract(vec(ir, r), 0); }, true},
        {"extracts of different indexes",
         [&](IREmitter& ir, u32 r) { return ir.CompositeExtract(vec(ir, r), r == 0 ? 0 : 1); },
         false},
        {"inverse ballots",
         [](IREmitter& ir, u32 r) {
             return ir.InverseBallot(ir.PackUint2x32(
                 ir.CompositeConstruct(ir.GetUserData(ScalarReg{r}), ir.Imm32(0u))));
         },
         false},
        {"shared memory loads",
         [](IREmitter& ir, u32 r) { return ir.LoadShared(32, false, ir.Imm32(r * 4)); }, false},
        {"two-argument operations",
         [](IREmitter& ir, u32 r) { return ir.IAdd(ir.GetUserData(ScalarReg{r}), ir.Imm32(1u)); },
         false},
    };
    for (const Case& c : cases) {
        PhiGraph g;
        IREmitter left{*g.b[1]};
        IREmitter right{*g.b[2]};
        // Registers 0 and 1 give each side a different input; in the different-index case,
        // register 0 also picks index 0 and register 1 picks index 1.
        const Value x = c.input(left, 0);
        const Value y = c.input(right, 1);
        Inst* const phi = g.Phi(g.b[3], x.Type(), {{g.b[1], x}, {g.b[2], y}});
        const Opcode before = phi->Arg(0).Inst()->GetOpcode();
        g.Export(g.b[3], Value{phi});
        PhiSimplificationPass(g.program);
        // A move replaces the phi's first operand with the operation's input, so its opcode
        // differs from before; an immediate operand also counts as moved.
        const bool moved = phi->Arg(0).IsImmediate() || phi->Arg(0).Inst()->GetOpcode() != before;
        EXPECT_EQ(moved, c.moves) << c.name;
        EXPECT_EQ(Kv8Test::VerifyProgram(g.program), "") << c.name;
    }
}

// Two phis with identical operands form one group: the second cast turns into Void, its user reads
// the first cast, and dead code elimination then removes the unused phi.
TEST(PhiSimplification, EqualGroupsMergeAndDuplicateCastsCollapse) {
    PhiGraph g;
    const U32 x = g.Input(g.b[1], 0);
    const U32 y = g.Input(g.b[2], 1);
    Inst* const p1 = g.Phi(g.b[3], Type::U32, {{g.b[1], x}, {g.b[2], y}});
    Inst* const p2 = g.Phi(g.b[3], Type::U32, {{g.b[1], x}, {g.b[2], y}});
    IREmitter ir{*g.b[3]};
    const F32 c1 = ir.BitCast<F32, U32>(U32{Value{p1}});
    const F32 c2 = ir.BitCast<F32, U32>(U32{Value{p2}});
    ir.SetAttribute(Attribute::Param0, c1, 0);
    ir.SetAttribute(Attribute::Param1, c2, 0);
    Inst& store2 = g.b[3]->back();
    PhiSimplificationPass(g.program);
    // The second export now reads the first cast (of the first phi).
    EXPECT_EQ(store2.Arg(1), Value{c1.Inst()});
    EXPECT_EQ(c2.Inst()->GetOpcode(), Opcode::Void);
    DeadCodeEliminationPass(g.program);
    EXPECT_EQ(Kv8Test::VerifyProgram(g.program), "");
    size_t phis = 0;
    for (const Inst& inst : *g.b[3]) {
        phis += inst.GetOpcode() == Opcode::Phi ? 1 : 0;
    }
    EXPECT_EQ(phis, 1u);
}

TEST(DeadCodeElimination, KeepsWhatSideEffectsReachAndDropsPhiCycles) {
    PhiGraph g{true};
    IREmitter entry{*g.b[0]};
    const U32 a = entry.GetUserData(ScalarReg{0});
    // The product is never read, so dead code elimination must remove it.
    const U32 unused{entry.IMul(a, entry.Imm32(3u))};
    (void)unused;
    // A loop-carried pair of phis nothing outside uses: each keeps the other's use count above 0.
    Inst* const p = g.Phi(g.b[1], Type::U32, {{g.b[0], a}});
    Inst* const q = g.Phi(g.b[1], Type::U32, {{g.b[0], a}});
    p->AddPhiOperand(g.b[1], Value{q});
    q->AddPhiOperand(g.b[1], Value{p});
    // A chain that reaches a store.
    IREmitter body{*g.b[1]};
    // The xor feeds the add and the add feeds an export from b[2], so both must survive.
    const U32 kept{body.IAdd(body.BitwiseXor(a, body.Imm32(5u)), body.Imm32(1u))};
    g.Export(g.b[2], kept);
    DeadCodeEliminationPass(g.program);
    EXPECT_EQ(Kv8Test::VerifyProgram(g.program), "");
    for (const Block* block : g.b) {
        for (const Inst& inst : *block) {
            EXPECT_NE(inst.GetOpcode(), Opcode::Phi);
            EXPECT_NE(inst.GetOpcode(), Opcode::IMul32);
            // Removed instructions must be unlinked from their blocks, not left behind as Void.
            EXPECT_NE(inst.GetOpcode(), Opcode::Void);
        }
    }
    EXPECT_EQ(kept.Inst()->GetOpcode(), Opcode::IAdd32);
    EXPECT_EQ(g.b[1]->size(), 2u); // the xor and the add
}

} // namespace
