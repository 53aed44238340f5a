// The structurizer: the syntax-list shapes of small graphs, and for the random corpus a SPIR-V
// control-flow skeleton of each structured program (blocks, merges, branches) that must pass
// spirv-val's structured control-flow rules and, on lavapipe, take the same path as the
// evaluator of the structured program.

#include <unordered_map>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_verify.h"
#include "random_program.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_list.h"
#include "shader_recompiler/ir/post_order.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/compute_kernel.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

namespace {

using namespace Shader::IR;
using namespace Kv8Test;
using N = AbstractSyntaxNode::Type;
using Shader::Backend::SPIRV::Id;

// ---- small graphs ---------------------------------------------------------------------------

/// A graph in the front end's form: each block counts itself in VGPR0 and exports its number
/// (Param0, component 0); conditional block i takes its branch once the count reaches the
/// three-bit field i of user-data word 0, so every loop ends.
struct SmallGraph {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Common::ObjectPool<Shader::Gcn::Block> gcn_pool{64};
    Shader::Gcn::CFG cfg{gcn_pool, {}};
    std::vector<Block*> blocks;

    /// `succ[i]` empty: an exit; one entry: a branch; two: taken, not taken.
    explicit SmallGraph(const std::vector<std::vector<u32>>& succ) {
        std::vector<Shader::Gcn::Block*> gcn;
        for (u32 i = 0; i < succ.size(); ++i) {
            Block* const block = pools.block_pool.Create(pools.inst_pool);
            Shader::Gcn::Block* const g = gcn_pool.Create();
            g->begin = i * 4;
            g->ir_block = block;
            block->SetGcnBlock(g);
            cfg.blocks.insert(*g);
            blocks.push_back(block);
            gcn.push_back(g);
        }
        for (u32 i = 0; i < succ.size(); ++i) {
            IREmitter ir{*blocks[i]};
            const U32 count =
                i == 0 ? ir.Imm32(1u) : U32{ir.IAdd(ir.GetVectorReg(VectorReg{0}), ir.Imm32(1u))};
            ir.SetVectorReg(VectorReg{0}, count);
            ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(ir.Imm32(i)), 0);
            Shader::Gcn::Block* const g = gcn[i];
            if (succ[i].empty()) {
                g->end_class = Shader::Gcn::EndClass::Exit;
                continue;
            }
            g->end_class = Shader::Gcn::EndClass::Branch;
            g->branch_true = gcn[succ[i][0]];
            if (succ[i].size() == 2) {
                g->cond = Condition::Scc1;
                g->branch_false = gcn[succ[i][1]];
                const U32 threshold =
                    ir.BitFieldExtract(ir.GetUserData(ScalarReg{0}), ir.Imm32(3 * i), ir.Imm32(3u));
                blocks[i]->SetCond(ir.ConditionRef(ir.IGreaterThanEqual(count, threshold, false)));
            } else {
                g->cond = Condition::True;
            }
            for (const u32 s : succ[i]) {
                blocks[i]->AddBranch(blocks[s]);
            }
        }
        program.blocks = blocks;
        program.post_order_blocks = PostOrder(blocks[0]);
    }

    /// Results for 64 settings of the thresholds.
    std::vector<EvalResult> RunAll() const {
        std::vector<EvalResult> results;
        for (u32 k = 0; k < 64; ++k) {
            EvalInputs in;
            in.user_data = {k * 0x2493u};
            results.push_back(Evaluate(program, in));
        }
        return results;
    }

    void StructurizeAndCompare() {
        const std::vector<EvalResult> before = RunAll();
        Shader::Optimization::StructurizeProgram(program, pools, cfg);
        ASSERT_EQ(VerifyProgram(program), "");
        const std::vector<EvalResult> after = RunAll();
        for (size_t i = 0; i < before.size(); ++i) {
            ASSERT_EQ(before[i].status, EvalResult::Status::Finished) << before[i].error;
            EXPECT_EQ(CompareObservable(before[i], after[i]), "") << "input " << i;
        }
    }

    std::vector<N> Kinds() const {
        std::vector<N> kinds;
        for (const auto& node : program.syntax_list) {
            kinds.push_back(node.type);
        }
        return kinds;
    }
};

TEST(Structurizer, SingleExitBlockGetsAnEpilogueBlock) {
    SmallGraph g{{{}}};
    Shader::Optimization::StructurizeProgram(g.program, g.pools, g.cfg);
    EXPECT_EQ(g.Kinds(), (std::vector<N>{N::Block, N::Block, N::Return}));
    const auto& list = g.program.syntax_list;
    EXPECT_EQ(list[0].data.block, g.blocks[0]);
    ASSERT_FALSE(list[1].data.block->empty());
    EXPECT_EQ(list[1].data.block->back().GetOpcode(), Opcode::Epilogue);
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(Structurizer, BranchToTheNextBlockNeedsNoConstruct) {
    SmallGraph g{{{1}, {}}};
    Shader::Optimization::StructurizeProgram(g.program, g.pools, g.cfg);
    EXPECT_EQ(g.Kinds(), (std::vector<N>{N::Block, N::Block, N::Block, N::Return}));
    // The fall-through gets its edge back, so SSA sees the predecessor.
    EXPECT_EQ(g.blocks[0]->ImmSuccessors(), (std::vector<Block*>{g.blocks[1]}));
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(Structurizer, ForwardBranchOverOneBlockIsAnIf) {
    // A -> (C if x, else B), B -> C, C ends.
    SmallGraph g{{{2, 1}, {2}, {}}};
    Shader::Optimization::StructurizeProgram(g.program, g.pools, g.cfg);
    ASSERT_EQ(g.Kinds(),
              (std::vector<N>{N::Block, N::If, N::Block, N::EndIf, N::Block, N::Block, N::Return}));
    const auto& list = g.program.syntax_list;
    Block* const a = g.blocks[0];
    Block* const b = g.blocks[1];
    Block* const c = g.blocks[2];
    EXPECT_EQ(list[0].data.block, a);
    EXPECT_EQ(list[1].data.if_node.body, b);
    EXPECT_EQ(list[1].data.if_node.merge, c);
    // The If runs its body when the taken condition does not hold.
    EXPECT_EQ(list[1].data.if_node.cond.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::LogicalNot);
    EXPECT_EQ(list[3].data.end_if.merge, c);
    Block* const epilogue = list[5].data.block;
    EXPECT_EQ(a->ImmSuccessors(), (std::vector<Block*>{b, c}));
    EXPECT_EQ(b->ImmSuccessors(), (std::vector<Block*>{c}));
    EXPECT_EQ(c->ImmSuccessors(), (std::vector<Block*>{epilogue}));
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(Structurizer, SelfLoopIsLifted) {
    // A -> B, B -> (B if x, else C), C ends.
    SmallGraph g{{{1}, {1, 2}, {}}};
    Shader::Optimization::StructurizeProgram(g.program, g.pools, g.cfg);
    const std::vector<N> kinds = g.Kinds();
    ASSERT_EQ(kinds, (std::vector<N>{N::Block, N::Block, N::Loop, N::Block, N::Block, N::Repeat,
                                     N::Block, N::Block, N::Return}));
    const auto& list = g.program.syntax_list;
    Block* const header = list[1].data.block;
    EXPECT_EQ(list[2].data.loop.body, g.blocks[1]);
    EXPECT_EQ(list[2].data.loop.continue_block, list[4].data.block);
    EXPECT_EQ(list[5].data.repeat.loop_header, header);
    EXPECT_EQ(list[5].data.repeat.merge, list[2].data.loop.merge);
    EXPECT_EQ(list[6].data.block, g.blocks[2]);
    EXPECT_EQ(VerifyProgram(g.program), "");
}

TEST(Structurizer, GotoOutOfALoopBecomesABreak) {
    // 0 -> 1; 1 -> (3 if x, else 2); 2 -> (1 if y, else 4); 3 ends; 4 ends. The branch from 1
    // to 3 leaves the loop 1-2 and lands after it.
    SmallGraph g{{{1}, {3, 2}, {4, 1}, {}, {}}};
    g.StructurizeAndCompare();
    const std::vector<N> kinds = g.Kinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), N::Break), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), N::Loop), kinds.end());
}

TEST(Structurizer, RegionStartingWithAnIfGetsANewBlock) {
    // 0 -> 1; 1 -> (2 if x, else 3); 2 -> (1 if y, else 3); 3 ends: the loop around 1-2 holds an
    // If that the lift captures before any code of the loop.
    SmallGraph g{{{1}, {3, 2}, {1, 3}, {}}};
    g.StructurizeAndCompare();
    const auto& list = g.program.syntax_list;
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (list[i].type == N::If || list[i].type == N::Loop) {
            EXPECT_EQ(list[i + 1].type, N::Block) << "node " << i;
        }
    }
}

TEST(Structurizer, LatchInFrontOfItsHeaderStaysInTheLoop) {
    // A compiler's latch-first layout: 0 -> (3 if x, else 1); 1 ends; 2 (the latch) -> (1 if y,
    // else 3); 3 (the header) -> (2 if z, a skip over the body, else 4); 4 -> 2. The skip to the
    // latch must be a forward branch (an If around the body) inside one loop, with the latch in
    // the loop's own control flow, not an inner loop.
    SmallGraph g{{{3, 1}, {}, {1, 3}, {2, 4}, {2}}};
    g.StructurizeAndCompare();
    const auto& list = g.program.syntax_list;
    const std::vector<N> kinds = g.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), N::Loop), 1);
    int depth = 0;
    bool in_loop = false;
    bool latch_seen = false;
    for (const auto& node : list) {
        if (node.type == N::Loop) {
            in_loop = true;
        } else if (node.type == N::Repeat) {
            in_loop = false;
        } else if (node.type == N::If) {
            ++depth;
        } else if (node.type == N::EndIf) {
            --depth;
        } else if (node.type == N::Block && node.data.block == g.blocks[2]) {
            latch_seen = true;
            EXPECT_TRUE(in_loop);
            EXPECT_EQ(depth, 1); // only inside the If around the loop (0 -> 3 or 1)
        }
    }
    EXPECT_TRUE(latch_seen);
}

// ---- SPIR-V control-flow skeletons ------------------------------------------------------------

/// The control flow of a structured program as a compute shader: each block appends its number
/// to a log buffer (binding 1); each condition is the next word of a tape buffer (binding 0).
std::vector<u32> EmitSkeleton(const Program& program) {
    ComputeKernel k{2, 1};
    auto& m = k.m;
    std::unordered_map<const Block*, Id> labels;
    std::unordered_map<const Block*, u32> numbers;
    for (const Block* block : program.blocks) {
        labels.emplace(block, m.AllocId());
        numbers.emplace(block, static_cast<u32>(numbers.size()));
    }
    const Id ptr_fn_u32 = m.TypePointer(spv::StorageClass::Function, k.u32_t);
    const Id tape_pos = m.AddLocalVariable(ptr_fn_u32, k.U32(0));
    const Id log_pos = m.AddLocalVariable(ptr_fn_u32, k.U32(0));
    const auto next_tape = [&] {
        const Id pos = m.OpLoad(k.u32_t, tape_pos);
        m.OpStore(tape_pos, m.OpIAdd(k.u32_t, pos, k.U32(1)));
        return m.OpINotEqual(k.bool_t, k.Load(0, pos), k.U32(0));
    };
    m.OpBranch(labels.at(program.syntax_list.front().data.block));
    bool prev_block = false;
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        switch (node.type) {
        case N::Block: {
            const Id label = labels.at(node.data.block);
            if (prev_block) {
                m.OpBranch(label);
            }
            m.AddLabel(label);
            const Id pos = m.OpLoad(k.u32_t, log_pos);
            k.Store(1, pos, k.U32(numbers.at(node.data.block)));
            m.OpStore(log_pos, m.OpIAdd(k.u32_t, pos, k.U32(1)));
            break;
        }
        case N::If: {
            const Id cond = next_tape();
            m.OpSelectionMerge(labels.at(node.data.if_node.merge),
                               spv::SelectionControlMask::MaskNone);
            m.OpBranchConditional(cond, labels.at(node.data.if_node.body),
                                  labels.at(node.data.if_node.merge));
            break;
        }
        case N::EndIf:
            if (prev_block) {
                m.OpBranch(labels.at(node.data.end_if.merge));
            }
            break;
        case N::Loop:
            m.OpLoopMerge(labels.at(node.data.loop.merge), labels.at(node.data.loop.continue_block),
                          spv::LoopControlMask::MaskNone);
            m.OpBranch(labels.at(node.data.loop.body));
            break;
        case N::Repeat:
            m.OpBranchConditional(next_tape(), labels.at(node.data.repeat.loop_header),
                                  labels.at(node.data.repeat.merge));
            break;
        case N::Break:
            m.OpBranchConditional(next_tape(), labels.at(node.data.break_node.merge),
                                  labels.at(node.data.break_node.skip));
            break;
        case N::Return:
            m.OpReturn();
            break;
        case N::Unreachable:
            m.OpUnreachable();
            break;
        }
        prev_block = node.type == N::Block;
    }
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, k.main_fn, "main", k.interfaces);
    m.AddExecutionMode(k.main_fn, spv::ExecutionMode::LocalSize, {1, 1, 1});
    return m.Assemble();
}

/// The decisions the evaluator took at each conditional node, and the block numbers it ran.
void TraceDecisions(const Program& program, const EvalResult& result, std::vector<u32>& tape,
                    std::vector<u32>& log) {
    std::unordered_map<const Block*, size_t> node_of;
    std::unordered_map<const Block*, u32> numbers;
    for (size_t i = 0; i < program.syntax_list.size(); ++i) {
        if (program.syntax_list[i].type == N::Block) {
            node_of.emplace(program.syntax_list[i].data.block, i);
        }
    }
    for (const Block* block : program.blocks) {
        numbers.emplace(block, static_cast<u32>(numbers.size()));
    }
    for (size_t i = 0; i < result.trace.size(); ++i) {
        log.push_back(numbers.at(result.trace[i]));
        if (i + 1 == result.trace.size()) {
            break;
        }
        const AbstractSyntaxNode& next = program.syntax_list.at(node_of.at(result.trace[i]) + 1);
        const Block* const went = result.trace[i + 1];
        switch (next.type) {
        case N::If:
            tape.push_back(went == next.data.if_node.body ? 1 : 0);
            break;
        case N::Repeat:
            tape.push_back(went == next.data.repeat.loop_header ? 1 : 0);
            break;
        case N::Break:
            tape.push_back(went == next.data.break_node.merge ? 1 : 0);
            break;
        default:
            break;
        }
    }
}

std::unique_ptr<RandomProgram> StructuredCorpusProgram(u64 seed) {
    auto p = MakeRandomProgram(seed, {});
    using namespace Shader::Optimization;
    SsaRewritePass(p->program);
    ConstantPropagationPass(p->program.post_order_blocks);
    PhiSimplificationPass(p->program);
    StructurizeProgram(p->program, p->pools, p->cfg);
    SsaRepairPass(p->program);
    SsaRewritePass(p->program);
    DeadCodeEliminationPass(p->program);
    return p;
}

TEST(StructurizerSpirv, CorpusSkeletonsPassStructuredControlFlowValidation) {
    for (u64 seed = 1; seed <= 400; ++seed) {
        auto p = StructuredCorpusProgram(seed);
        const std::vector<u32> words = EmitSkeleton(p->program);
        const auto error = ValidateSpirv(words);
        ASSERT_FALSE(error.has_value())
            << "seed " << seed << ": " << *error << "\n  graph: " << DescribeGraph(*p);
    }
}

TEST(StructurizerSpirv, SkeletonsTakeTheEvaluatorsPathOnLavapipe) {
    LvpCompute* rig = LvpCompute::Get();
    ASSERT_NE(rig, nullptr) << LvpCompute::InitError();
    for (u64 seed = 1; seed <= 24; ++seed) {
        auto p = StructuredCorpusProgram(seed);
        const EvalResult result = Evaluate(p->program, p->inputs);
        ASSERT_EQ(result.status, EvalResult::Status::Finished) << result.error;
        std::vector<u32> tape;
        std::vector<u32> expected_log;
        TraceDecisions(p->program, result, tape, expected_log);
        std::vector<std::vector<u32>> buffers(2);
        buffers[0] = tape;
        buffers[0].resize(tape.size() + 1);
        buffers[1].assign(expected_log.size() + 16, 0xFFFFFFFFu);
        std::string error;
        ASSERT_TRUE(rig->Run(EmitSkeleton(p->program), buffers, 1, {}, &error)) << error;
        buffers[1].resize(expected_log.size());
        EXPECT_EQ(buffers[1], expected_log) << "seed " << seed;
    }
}

} // namespace
