/*
 * Exercises SsaRewritePass and SsaRepairPass on small control-flow graphs built by hand. Graph
 * owns the pools, Info and Program for one test. At appends instructions to a block through an
 * IREmitter, and Edge links blocks. Each test calls Order before running a pass, so
 * program.post_order_blocks is filled starting from block 0. The tests then inspect phis and
 * undefined values, expect VerifyProgram to return an empty string and, where values matter, run
 * the program with Kv8Test::Evaluate.
 */
#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"

namespace {

using namespace Shader::IR;
using namespace Shader::Optimization;
using Kv8Test::VerifyProgram;

// Blocks are indexed in creation order, and program.blocks keeps that order. b[0] is the root that
// Order walks from.
struct Graph {
    Shader::Pools pools;
    Shader::Info info;
    // Declared after info, so info is constructed before Program receives it.
    Program program{info};
    std::vector<Block*> b;

    explicit Graph(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            // Every block takes its instructions from the shared inst_pool. pools is declared
            // first, so it outlives the blocks and the program.
            b.push_back(pools.block_pool.Create(pools.inst_pool));
        }
        program.blocks = b;
    }
    void Edge(size_t from, size_t to) {
        b[from]->AddBranch(b[to]);
    }
    void Order() {
        program.post_order_blocks = PostOrder(b[0]);
    }
    IREmitter At(size_t block) {
        return IREmitter{*b[block]};
    }
};

// Collects the block's phis in instruction order and skips every other opcode.
std::vector<Inst*> Phis(Block* block) {
    std::vector<Inst*> phis;
    for (Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::Phi) {
            phis.push_back(&inst);
        }
    }
    return phis;
}

// Two reads of the never-written SGPR5 in one block must share one UndefU32 at the block's front
// rather than getting one each.
TEST(SsaRewrite, UnwrittenRegisterIsOneUndefinedValuePerBlock) {
    Graph g{1};
    IREmitter ir = g.At(0);
    const U32 first = ir.GetScalarReg(ScalarReg{5});
    const U32 second = ir.GetScalarReg(ScalarReg{5});
    // Summing and exporting both reads keeps them used, so neither can be dropped.
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{ir.IAdd(first, second)}), 0);
    g.Order();
    SsaRewritePass(g.program);
    Inst& undef = g.b[0]->front();
    EXPECT_EQ(undef.GetOpcode(), Opcode::UndefU32);
    EXPECT_EQ(undef.UseCount(), 2u); // both reads now use it
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(SsaRewrite, EqualArmsNeedNoPhi) {
    // 0 -> 1, 0 -> 2, 1 -> 3, 2 -> 3; both arms write 7 to VGPR2, 3 reads it.
    Graph g{4};
    g.At(1).SetVectorReg(VectorReg{2}, g.At(1).Imm32(7u));
    g.At(2).SetVectorReg(VectorReg{2}, g.At(2).Imm32(7u));
    IREmitter ir = g.At(3);
    const U32 read = ir.GetVectorReg(VectorReg{2});
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(read), 0);
    Inst* const read_inst = read.Inst();
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 3);
    g.Edge(2, 3);
    g.Order();
    SsaRewritePass(g.program);
    // Both predecessors supply the same immediate 7, so the merge needs no phi. The read is
    // replaced by 7 and left as Void.
    EXPECT_TRUE(Phis(g.b[3]).empty());
    EXPECT_EQ(read_inst->GetOpcode(), Opcode::Void);
    // The export now reads the immediate.
    Inst* const bitcast = g.b[3]->back().Arg(1).Inst();
    EXPECT_EQ(bitcast->Arg(0), Value{7u});
}

TEST(SsaRewrite, LoopInvariantRegisterHasNoPhiAndSccPhisAreU1) {
    // 0 -> 1 (header), 1 -> 2 (body) -> 1, 1 -> 3. VGPR1 is written before the loop only; SCC
    // is written in the body.
    Graph g{4};
    IREmitter e = g.At(0);
    // The entry writes VGPR1 from user data 0 and sets SCC to false, so each register has a value
    // on the entry edge.
    e.SetVectorReg(VectorReg{1}, e.GetUserData(ScalarReg{0}));
    e.SetScc(e.Imm1(false));
    IREmitter h = g.At(1);
    const U32 v = h.GetVectorReg(VectorReg{1});
    const U1 scc = h.GetScc();
    // The header branches on SCC. SCC gets one value from the entry and another from the body,
    // which is the single phi checked below.
    g.b[1]->SetCond(h.ConditionRef(scc));
    IREmitter body = g.At(2);
    body.SetScc(body.IEqual(body.GetVectorReg(VectorReg{1}), body.Imm32(3u)));
    IREmitter x = g.At(3);
    x.SetAttribute(Attribute::Param0, x.BitCast<F32, U32>(v), 0);
    g.Edge(0, 1);
    g.Edge(1, 3);
    g.Edge(1, 2);
    g.Edge(2, 1);
    g.Order();
    SsaRewritePass(g.program);
    // Only SCC gets a header phi. VGPR1 arrives unchanged on both incoming edges.
    const std::vector<Inst*> phis = Phis(g.b[1]);
    ASSERT_EQ(phis.size(), 1u);
    EXPECT_EQ(phis[0]->Type(), Type::U1);
    EXPECT_EQ(phis[0]->GetRegTag().type, RegType::Scc);
    EXPECT_EQ(VerifyProgram(g.program), "");
    Kv8Test::EvalInputs in;
    // User data 0 = 3 flows into VGPR1, so the export must read 3.
    in.user_data = {3};
    const auto r = Kv8Test::Evaluate(g.program, in);
    ASSERT_EQ(r.status, Kv8Test::EvalResult::Status::Finished) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 3u);
}

TEST(SsaRewrite, LoopHeaderPhiOfAnUnwrittenRegisterGoesAway) {
    // 0 -> 1, 1 -> 1, 1 -> 2: VGPR3 is never written, VGPR4 counts the loop.
    Graph g{3};
    IREmitter h = g.At(1);
    const U32 v = h.GetVectorReg(VectorReg{3});
    const U32 w = h.GetVectorReg(VectorReg{4});
    // VGPR4 is incremented each trip and compared against 4. Its header phi therefore merges the
    // entry 0 with the incremented value.
    h.SetVectorReg(VectorReg{4}, U32{h.IAdd(w, h.Imm32(1u))});
    g.b[1]->SetCond(h.ConditionRef(h.ILessThan(w, h.Imm32(4u), false)));
    IREmitter x = g.At(2);
    x.SetAttribute(Attribute::Param0, x.BitCast<F32, U32>(v), 0);
    // Block 0 is filled last. The pass sees only the finished graph, not the order of emission.
    IREmitter e = g.At(0);
    e.SetVectorReg(VectorReg{4}, e.Imm32(0u));
    g.Edge(0, 1);
    g.Edge(1, 1);
    g.Edge(1, 2);
    g.Order();
    SsaRewritePass(g.program);
    // The header keeps the counter's phi; VGPR3's phi (the entry's undefined value and itself)
    // is replaced by that undefined value.
    ASSERT_EQ(Phis(g.b[1]).size(), 1u);
    EXPECT_EQ(Phis(g.b[1])[0]->GetRegTag().index, 4u);
    // Path: the SetAttribute at the end of block 2, its bitcast (Arg 1), then the bitcast's
    // operand (Arg 0).
    const Inst* const exported = g.b[2]->back().Arg(1).Inst()->Arg(0).Inst();
    EXPECT_EQ(exported->GetOpcode(), Opcode::UndefU32);
    // The undefined value lives in the entry block, not in the loop header.
    EXPECT_EQ(exported->GetParent(), g.b[0]);
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(SsaRewrite, VirtualRegisterReadBeforeWriteIsUndefinedOfItsType) {
    Graph g{3};
    const VirtualReg reg{0, Type::U64};
    IREmitter a = g.At(0);
    // Branching on user data 0 keeps both paths out of block 0 live, and one of them skips the
    // write in block 1.
    g.b[0]->SetCond(a.ConditionRef(a.IEqual(a.GetUserData(ScalarReg{0}), a.Imm32(0u))));
    g.At(1).SetVirtualReg(reg, g.At(1).Imm64(u64{0x1234567890}));
    IREmitter c = g.At(2);
    const Value read = c.GetVirtualReg(reg);
    c.SetAttribute(Attribute::Param0,
                   c.BitCast<F32, U32>(U32{c.CompositeExtract(c.UnpackUint2x32(U64{read}), 1)}), 0);
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 2);
    g.Order();
    SsaRewritePass(g.program);
    // The path 0 -> 2 carries no write, so the phi takes an undefined value of the register's own
    // type, UndefU64, at the front of block 0.
    EXPECT_EQ(g.b[0]->front().GetOpcode(), Opcode::UndefU64);
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(SsaRewrite, EntryThatIsALoopTargetTerminates) {
    // 0 -> 1, 1 -> 0, 1 -> 2: a shader that branches back to its first block.
    Graph g{3};
    IREmitter e = g.At(0);
    const U32 count = e.GetVectorReg(VectorReg{0});
    e.SetVectorReg(VectorReg{0}, U32{e.IAdd(count, e.Imm32(1u))});
    IREmitter l = g.At(1);
    g.b[1]->SetCond(l.ConditionRef(l.ILessThan(l.GetVectorReg(VectorReg{0}), l.Imm32(3u), false)));
    IREmitter x = g.At(2);
    x.SetAttribute(Attribute::Param0, x.BitCast<F32, U32>(x.GetVectorReg(VectorReg{0})), 0);
    g.Edge(0, 1);
    g.Edge(1, 0);
    g.Edge(1, 2);
    g.Order();
    // The run before the pass is the reference. An empty CompareObservable result means the
    // rewritten program behaves the same.
    const auto before = Kv8Test::Evaluate(g.program, {});
    SsaRewritePass(g.program);
    EXPECT_EQ(VerifyProgram(g.program), "");
    const auto after = Kv8Test::Evaluate(g.program, {});
    EXPECT_EQ(Kv8Test::CompareObservable(before, after), "");
    // The loop exits once VGPR0 is no longer below 3, so the export sees 3.
    EXPECT_EQ(after.outputs.at({Attribute::Param0, 0, 0}), 3u);
}

TEST(SsaRepair, ValueUsedPastItsArmGoesThroughAVirtualRegister) {
    // 0 -> 1 -> 2 and 0 -> 2: a value defined in 1 is used in 2, which 1 does not dominate.
    Graph g{3};
    IREmitter a = g.At(0);
    g.b[0]->SetCond(a.ConditionRef(a.IEqual(a.GetUserData(ScalarReg{0}), a.Imm32(1u))));
    IREmitter b = g.At(1);
    const U32 value{b.IAdd(b.GetUserData(ScalarReg{1}), b.Imm32(5u))};
    IREmitter c = g.At(2);
    c.SetAttribute(Attribute::Param0, c.BitCast<F32, U32>(value), 0);
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 2);
    g.Order();
    // Repair adds a write after the definition and a read before the use, so the value crosses
    // blocks through a virtual register.
    SsaRepairPass(g.program);
    // One write after the definition, one read before the use.
    auto def_it = Block::InstructionList::s_iterator_to(*value.Inst());
    ++def_it;
    EXPECT_EQ(def_it->GetOpcode(), Opcode::SetVirtualRegister);
    Inst& bitcast = *g.b[2]->begin();
    EXPECT_EQ(bitcast.GetOpcode(), Opcode::GetVirtualRegister);
    // One value needed repair, so exactly one virtual register number was handed out.
    EXPECT_EQ(g.program.next_virtual_reg, 1u);
    SsaRewritePass(g.program);
    EXPECT_EQ(VerifyProgram(g.program), "");
    Kv8Test::EvalInputs in;
    // User data 0 = 1 takes the path through block 1, where the value is 10 + 5 = 15.
    in.user_data = {1, 10};
    EXPECT_EQ(Kv8Test::Evaluate(g.program, in).outputs.at({Attribute::Param0, 0, 0}), 15u);
}

TEST(SsaRepair, HandleIsCopiedAndValuesWithoutRegisterFormRefuseTheShader) {
    Graph g{3};
    IREmitter a = g.At(0);
    g.b[0]->SetCond(a.ConditionRef(a.IEqual(a.GetUserData(ScalarReg{0}), a.Imm32(1u))));
    IREmitter b = g.At(1);
    const Value words =
        b.CompositeConstruct(b.GetUserData(ScalarReg{1}), b.Imm32(0u), b.Imm32(0u), b.Imm32(0u));
    // The handle itself is not routed through a register. Its four descriptor words are, and a
    // fresh ImageHandle is built beside the use.
    const Value handle = b.ImageHandle(words, {});
    IREmitter c = g.At(2);
    (void)c.ImageQueryDimension(handle, c.Imm32(0u), c.Imm1(false), {});
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 2);
    g.Order();
    SsaRepairPass(g.program);
    // The handle is rebuilt in block 2 from descriptor words read through a virtual register.
    Inst& query = g.b[2]->back();
    Inst* const copy = query.Arg(0).Inst();
    EXPECT_EQ(copy->GetOpcode(), Opcode::ImageHandle);
    EXPECT_EQ(copy->GetParent(), g.b[2]);
    EXPECT_EQ(copy->Arg(0).Inst()->GetOpcode(), Opcode::GetVirtualRegister);
    SsaRewritePass(g.program);
    EXPECT_EQ(VerifyProgram(g.program), "");

    // A half-float vector has no undefined form for a register.
    Graph h{3};
    IREmitter ha = h.At(0);
    h.b[0]->SetCond(ha.ConditionRef(ha.IEqual(ha.GetUserData(ScalarReg{0}), ha.Imm32(1u))));
    IREmitter hb = h.At(1);
    const Value u = hb.GetUserData(ScalarReg{1});
    // Appends a bare read of virtual register 7 of type F16x2. Nothing writes it, so the rewrite
    // would need an undefined F16x2.
    Inst* const odd = &*h.b[1]->PrependNewInst(h.b[1]->end(), Opcode::GetVirtualRegister,
                                               {Value{VirtualReg{7, Type::F16x2}}});
    (void)u;
    IREmitter hc = h.At(2);
    // Writing the read to register 8 in block 2 gives it a use outside its defining block.
    hc.SetVirtualReg(VirtualReg{8, Type::F16x2}, Value{odd});
    h.Edge(0, 1);
    h.Edge(0, 2);
    h.Edge(1, 2);
    h.Order();
    SsaRepairPass(h.program);
    // Repair goes through, but the rewrite refuses the shader for lack of an undefined form of
    // that type.
    EXPECT_THROW(SsaRewritePass(h.program), ShaderRefused);
}

} // namespace
