/*
 * Tests how the control-flow graph splits decoded GCN instructions into blocks and links them.
 * Build assembles source with the llvm-mc helper, can patch one word value, decodes every word
 * into a GcnInst, and constructs a CFG over that list with a block pool. The tests then check
 * block addresses and index ranges, branch links, conditions, predecessor counts and end classes.
 * They cover plain branches and loops, the S_GETPC/S_SETPC pattern, divergence scopes formed by
 * EXEC-mask saves and restores, randomly generated programs, and fatal stops on unsupported input.
 */
#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llvm_mc.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"

using namespace Shader::Gcn;
using Shader::IR::Condition;

namespace {

// Each decodeInstruction call takes its words from the slice, including a trailing literal, so an
// instruction with a literal yields one GcnInst; the random test relies on this when it expects
// exactly one instruction per kind.
std::vector<GcnInst> DecodeAll(const std::vector<u32>& words) {
    std::vector<GcnInst> insts;
    GcnCodeSlice slice{std::span<const u32>{words}};
    GcnDecodeContext ctx;
    while (!slice.atEnd()) {
        insts.push_back(ctx.decodeInstruction(slice));
    }
    return insts;
}

// Holds the instructions and the block pool together with the CFG built over them; since members
// are destroyed in reverse order, cfg is destroyed before the pool and the instructions.
struct Graph {
    std::vector<GcnInst> insts;
    Common::ObjectPool<Block> pool{64};
    std::unique_ptr<CFG> cfg;

    // Copies pointers in the order of cfg->blocks; CheckInvariants expects this order to be
    // ascending by instruction index.
    std::vector<const Block*> Blocks() const {
        std::vector<const Block*> out;
        for (const Block& b : cfg->blocks) {
            out.push_back(&b);
        }
        return out;
    }
};

// Returns nullptr when assembly fails. A nonzero patch_from replaces every word with that value,
// so it must be a literal that appears nowhere else; a zero word can't be patched because 0 means
// no patch.
std::unique_ptr<Graph> Build(const std::string& source, u32 patch_from = 0, u32 patch_to = 0) {
    auto words = Kv8Test::Assemble(source);
    if (!words) {
        return nullptr;
    }
    if (patch_from != 0) {
        std::replace(words->begin(), words->end(), patch_from, patch_to);
    }
    auto g = std::make_unique<Graph>();
    g->insts = DecodeAll(*words);
    g->cfg = std::make_unique<CFG>(g->pool, g->insts);
    return g;
}

// Skips rather than fails a test when the assembler is missing; do/while(0) lets the macro act as
// one statement followed by a semicolon.
#define REQUIRE_LLVM_MC()                                                                          \
    do {                                                                                           \
        if (!Kv8Test::HaveLlvmMc()) {                                                              \
            GTEST_SKIP() << "llvm-mc-14 not installed";                                            \
        }                                                                                          \
    } while (0)

// Checks the link invariants: every block's predecessor count equals the links into it, the
// blocks are disjoint and ordered, and each block's instruction range is well formed.
void CheckInvariants(const Graph& g) {
    const auto blocks = g.Blocks();
    std::map<const Block*, u32> incoming;
    for (const Block* b : blocks) {
        if (b->branch_true) {
            ++incoming[b->branch_true];
        }
        if (b->branch_false && b->branch_false != b->branch_true) {
            ++incoming[b->branch_false];
        }
        EXPECT_LE(b->begin_index, b->end_index);
        EXPECT_LT(b->end_index, g.insts.size());
    }
    // Strictly increasing index ranges mean blocks neither overlap nor repeat, but they may leave
    // gaps where unreachable code was removed.
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) {
        EXPECT_LT(blocks[i]->end_index, blocks[i + 1]->begin_index);
    }
    // Starts at 1, so the entry block's predecessor count is never compared; the begin address is
    // printed when a count differs.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]->num_predecessors, incoming[blocks[i]]) << blocks[i]->begin;
    }
}

TEST(ControlFlowGraph, StraightCodeIsOneExitBlock) {
    REQUIRE_LLVM_MC();
    // The literal makes the first move 8 bytes, so the instructions sit at 0, 8, 12 and 16; the
    // move after S_ENDPGM belongs to no block.
    const auto g = Build(R"(
        s_mov_b32 vcc_hi, 0x1234
        v_mov_b32 v0, 1.0
        s_endpgm
        v_mov_b32 v1, v0
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->begin, 0u);
    // Here end is 16, the address after the S_ENDPGM at 12, while end_index is 2.
    EXPECT_EQ(blocks[0]->end, 16u);
    EXPECT_EQ(blocks[0]->begin_index, 0u);
    EXPECT_EQ(blocks[0]->end_index, 2u);
    EXPECT_EQ(blocks[0]->end_class, EndClass::Exit);
    EXPECT_EQ(blocks[0]->end_inst.opcode, Opcode::S_ENDPGM);
    // index_to_pc holds one entry more than there are instructions, the last being the address
    // past the code (20).
    EXPECT_EQ(g->cfg->index_to_pc, (std::vector<u32>{0, 8, 12, 16, 20}));
    EXPECT_EQ(g->cfg->GetIndex(12), 2u);
    EXPECT_EQ(g->cfg->GetIndex(0), 0u);
}

TEST(ControlFlowGraph, BranchToNextInstructionAddsNoLabel) {
    REQUIRE_LLVM_MC();
    // The branch offset counts words from the next instruction: at PC 4 an offset of 0 targets 8,
    // the fall-through, so no block boundary is added.
    const auto g = Build(R"(
        s_cmp_eq_u32 s0, s1
        s_cbranch_scc0 0
        v_mov_b32 v0, 1.0
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->end_class, EndClass::Exit);
    EXPECT_EQ(g->cfg->labels.size(), 2u); // 0 and the end
}

TEST(ControlFlowGraph, ForwardConditionalBranch) {
    REQUIRE_LLVM_MC();
    // The branch at PC 4 with offset 2 targets 8 + 2*4 = 16, the S_ENDPGM; the taken target goes
    // to branch_true and the fall-through to branch_false.
    const auto g = Build(R"(
        s_cmp_eq_u32 s0, s1
        s_cbranch_scc0 2
        v_mov_b32 v0, 1.0
        v_mov_b32 v1, 1.0
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]->cond, Condition::Scc0);
    EXPECT_EQ(blocks[0]->branch_true, blocks[2]);
    EXPECT_EQ(blocks[0]->branch_false, blocks[1]);
    EXPECT_EQ(blocks[1]->num_predecessors, 1u);
    EXPECT_EQ(blocks[2]->num_predecessors, 2u);
    EXPECT_EQ(blocks[1]->branch_true, blocks[2]);
    CheckInvariants(*g);
}

TEST(ControlFlowGraph, IfElse) {
    REQUIRE_LLVM_MC();
    // The conditional at 4 targets 8 + 8 = 16 (the else move), and the S_BRANCH at 12 targets 16 +
    // 4 = 20 (S_ENDPGM), giving blocks at 0, 8, 16 and 20.
    const auto g = Build(R"(
        s_cmp_eq_u32 s0, s1
        s_cbranch_scc0 2
        v_mov_b32 v0, 1.0
        s_branch 1
        v_mov_b32 v0, 2.0
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0]->begin, 0u);
    EXPECT_EQ(blocks[1]->begin, 8u);
    EXPECT_EQ(blocks[2]->begin, 16u);
    EXPECT_EQ(blocks[3]->begin, 20u);
    EXPECT_EQ(blocks[0]->branch_true, blocks[2]);
    EXPECT_EQ(blocks[0]->branch_false, blocks[1]);
    EXPECT_EQ(blocks[1]->cond, Condition::True);
    EXPECT_EQ(blocks[1]->branch_true, blocks[3]);
    // An unconditional branch keeps its target in branch_true and leaves branch_false null.
    EXPECT_EQ(blocks[1]->branch_false, nullptr);
    EXPECT_EQ(blocks[2]->branch_true, blocks[3]);
    EXPECT_EQ(blocks[3]->num_predecessors, 2u);
    EXPECT_EQ(blocks[3]->end_class, EndClass::Exit);
    CheckInvariants(*g);
    const std::string dot = g->cfg->Dot();
    EXPECT_NE(dot.find("digraph shader"), std::string::npos);
    EXPECT_NE(dot.find("label=\"Scc0\""), std::string::npos);
    EXPECT_NE(dot.find("Exit0"), std::string::npos);
}

TEST(ControlFlowGraph, LoopBackToItsHead) {
    REQUIRE_LLVM_MC();
    // The branch at 12 with offset -3 targets 16 - 12 = 4, so the block starting at the add loops
    // to itself; its two predecessors are the entry block and the block itself.
    const auto g = Build(R"(
        s_mov_b32 s0, 0
        s_add_u32 s0, s0, 1
        s_cmp_lt_u32 s0, 10
        s_cbranch_scc1 -3
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1]->begin, 4u);
    EXPECT_EQ(blocks[1]->cond, Condition::Scc1);
    EXPECT_EQ(blocks[1]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[1]->branch_false, blocks[2]);
    EXPECT_EQ(blocks[1]->num_predecessors, 2u);
    CheckInvariants(*g);
}

TEST(ControlFlowGraph, ConditionOfEveryBranchForm) {
    REQUIRE_LLVM_MC();
    const struct {
        const char* branch;
        Condition cond;
    } cases[] = {
        {"s_cbranch_scc0 1", Condition::Scc0},   {"s_cbranch_scc1 1", Condition::Scc1},
        {"s_cbranch_vccz 1", Condition::Vccz},   {"s_cbranch_vccnz 1", Condition::Vccnz},
        {"s_cbranch_execz 1", Condition::Execz}, {"s_cbranch_execnz 1", Condition::Execnz},
        {"s_branch 1", Condition::True},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.branch);
        // Each branch sits at PC 4 with offset 1, so it targets 8 + 4 = 12 (S_ENDPGM), while the
        // move at 8 is the fall-through.
        const auto g = Build(std::string("s_nop 0\n") + c.branch + "\nv_mov_b32 v0, 0\ns_endpgm\n");
        ASSERT_TRUE(g);
        const auto blocks = g->Blocks();
        EXPECT_EQ(blocks[0]->cond, c.cond);
        EXPECT_EQ(blocks[0]->branch_true->begin, 12u);
        // For S_BRANCH the move at 8 has no predecessor, leaving two blocks instead of three.
        if (c.cond == Condition::True) {
            // The skipped instruction is unreachable and removed.
            EXPECT_EQ(blocks.size(), 2u);
            EXPECT_EQ(blocks[0]->branch_false, nullptr);
        } else {
            EXPECT_EQ(blocks.size(), 3u);
            EXPECT_EQ(blocks[0]->branch_false->begin, 8u);
        }
    }
}

TEST(ControlFlowGraph, BranchTargetSplitsStraightCode) {
    REQUIRE_LLVM_MC();
    // The branch at 16 with offset -3 targets 20 - 12 = 8, splitting the straight moves; block 0
    // then reaches block 1 by falling through, recorded as Condition::True.
    const auto g = Build(R"(
        v_mov_b32 v0, 0
        v_mov_b32 v1, 0
        v_mov_b32 v2, 0
        s_cmp_eq_u32 s0, 0
        s_cbranch_scc1 -3
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]->begin, 0u);
    EXPECT_EQ(blocks[0]->end, 8u);
    EXPECT_EQ(blocks[1]->begin, 8u); // target of the backward branch
    EXPECT_EQ(blocks[0]->cond, Condition::True);
    EXPECT_EQ(blocks[0]->branch_true, blocks[1]);
    CheckInvariants(*g);
}

TEST(ControlFlowGraph, BranchToProgramStartAndUnreachableRemoval) {
    REQUIRE_LLVM_MC();
    // S_BRANCH at 0 with offset -1 targets 4 - 4 = 0, a self loop, so the S_ENDPGM at 4 is
    // unreachable.
    const auto g = Build(R"(
        s_branch -1
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 1u); // the S_ENDPGM block has no predecessor
    EXPECT_EQ(blocks[0]->begin, 0u);
    EXPECT_EQ(blocks[0]->branch_true, blocks[0]);
    EXPECT_EQ(blocks[0]->num_predecessors, 1u);
}

TEST(ControlFlowGraph, CmpxAtBlockEnd) {
    REQUIRE_LLVM_MC();
    // The branch at 8 with offset -2 targets 12 - 8 = 4, cutting right after the compare; that
    // block ends with Execnz and no false link.
    const auto g = Build(R"(
        v_cmpx_eq_f32 vcc, v1, v2
        s_nop 0
        s_cbranch_scc0 -2
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]->cond, Condition::Execnz);
    EXPECT_EQ(blocks[0]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[0]->branch_false, nullptr);
    CheckInvariants(*g);
}

TEST(ControlFlowGraph, SetPcPattern) {
    REQUIRE_LLVM_MC();
    std::string source = "s_nop 0\ns_nop 0\ns_nop 0\ns_nop 0\n" // 0x00-0x0f
                         "s_getpc_b64 s[0:1]\n"                 // 0x10
                         "s_add_u32 s0, s0, 0x12345678\n"       // 0x14, literal patched to 0x40
                         "s_addc_u32 s1, s1, 0\n"               // 0x1c
                         "s_setpc_b64 s[0:1]\n";                // 0x20
    // Fills 0x24 through 0x50 with twelve moves so the computed target lands on the S_ENDPGM at
    // 0x54.
    for (u32 pc = 0x24; pc < 0x54; pc += 4) {
        source += "v_mov_b32 v0, 0\n";
    }
    source += "s_endpgm\n"; // 0x54
    const auto g = Build(source, 0x12345678, 0x40);
    ASSERT_TRUE(g);
    // S_GETPC_B64 yields the address after itself, 0x14; adding the patched literal 0x40 gives
    // 0x54. Index 7 is the S_SETPC_B64.
    const auto target = ResolveSetPcTarget(g->insts, 7, g->cfg->index_to_pc);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, 0x54u);
    const auto blocks = g->Blocks();
    // The moves between the jump and its target are unreachable, leaving only the jump block and
    // the target block.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[1]->begin, 0x54u);
    // Any other pattern is not recognised.
    EXPECT_FALSE(ResolveSetPcTarget(g->insts, 2, g->cfg->index_to_pc).has_value());
    EXPECT_FALSE(ResolveSetPcTarget(g->insts, 6, g->cfg->index_to_pc).has_value());
}

TEST(ControlFlowGraph, DivergenceScopeSplit) {
    REQUIRE_LLVM_MC();
    // The save opens a scope containing the vector move; the EXEC restore at 8 closes it and
    // starts the epilogue.
    const auto g = Build(R"(
        s_and_saveexec_b64 s[0:1], vcc
        v_mov_b32 v0, 0
        s_mov_b64 exec, s[0:1]
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    const Block* head = blocks[0];
    const Block* scope = blocks[1];
    const Block* epilogue = blocks[2];
    EXPECT_EQ(head->end_index, 0u);
    EXPECT_EQ(head->end_inst.opcode, Opcode::S_AND_SAVEEXEC_B64);
    EXPECT_EQ(head->cond, Condition::Execnz);
    EXPECT_EQ(head->branch_true, scope);
    // When no lane is active, the head's false link skips the scope and goes straight to the
    // epilogue, which gives the epilogue two predecessors.
    EXPECT_EQ(head->branch_false, epilogue);
    EXPECT_EQ(scope->begin_index, 1u);
    EXPECT_EQ(scope->end_index, 1u);
    EXPECT_EQ(scope->begin, 4u);
    EXPECT_EQ(scope->end, 4u); // the address of its last instruction
    EXPECT_EQ(scope->cond, Condition::True);
    EXPECT_EQ(scope->branch_true, epilogue);
    EXPECT_EQ(epilogue->begin_index, 2u);
    EXPECT_EQ(epilogue->end_index, 3u);
    EXPECT_EQ(epilogue->end_class, EndClass::Exit);
    EXPECT_EQ(epilogue->num_predecessors, 2u);
}

TEST(ControlFlowGraph, EmptyOrScalarScopesMakeNoSplit) {
    REQUIRE_LLVM_MC();
    // A scope with no instruction between save and restore, or only scalar ones, causes no split,
    // leaving the whole program in one block.
    for (const char* source : {
             "s_and_saveexec_b64 s[0:1], vcc\ns_mov_b64 exec, s[0:1]\ns_endpgm\n",
             "s_and_saveexec_b64 s[0:1], vcc\ns_add_u32 s2, s2, 1\ns_mov_b64 exec, s[0:1]\n"
             "s_endpgm\n",
         }) {
        SCOPED_TRACE(source);
        const auto g = Build(source);
        ASSERT_TRUE(g);
        EXPECT_EQ(g->Blocks().size(), 1u);
    }
}

/// The block holds the instructions from index `first` to `last`.
void ExpectRange(const Block& block, u32 first, u32 last) {
    EXPECT_EQ(block.begin_index, first);
    EXPECT_EQ(block.end_index, last);
}

// A compiler's short if-then without a skip branch: the restore of EXEC from the saved mask
// joins the region, so what follows it runs for every lane again (no scope after it).
TEST(ControlFlowGraph, RestoreOfTheSavedMaskClosesTheScope) {
    REQUIRE_LLVM_MC();
    const auto g = Build(R"(
        s_and_saveexec_b64 s[0:1], vcc
        v_mov_b32 v0, 0
        s_or_b64 exec, exec, s[0:1]
        v_add_f32 v1, v1, v1
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0]->cond, Condition::Execnz);
    ExpectRange(*blocks[1], 1, 1);
    // The restore at index 2 begins the final block and shares it with the add and S_ENDPGM.
    ExpectRange(*blocks[2], 2, 4);
    EXPECT_EQ(blocks[2]->end_class, EndClass::Exit);
    CheckInvariants(*g);
}

// The if-then-else a compiler emits without branches: save, complement, else-part, give the
// lanes back (S_OR_SAVEEXEC_B64), switch to the then-part, restore. Each part is a scope; the
// code between them and after the restore is not.
TEST(ControlFlowGraph, BranchlessIfThenElse) {
    REQUIRE_LLVM_MC();
    const auto g = Build(R"(
        s_and_saveexec_b64 s[0:1], vcc
        s_xor_b64 s[0:1], exec, s[0:1]
        v_mov_b32 v0, 1
        s_or_saveexec_b64 s[0:1], s[0:1]
        s_xor_b64 exec, exec, s[0:1]
        v_mov_b32 v0, 2
        s_or_b64 exec, exec, s[0:1]
        v_add_f32 v1, v0, v0
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 5u);
    // Indices 0 and 1 (save, complement) stay in the head, whose Execnz guard selects the
    // else-part.
    EXPECT_EQ(blocks[0]->end_index, 1u);
    EXPECT_EQ(blocks[0]->cond, Condition::Execnz);
    ExpectRange(*blocks[1], 2, 2); // else-part
    ExpectRange(*blocks[2], 3, 4); // lanes back, switch
    // The EXEC xor at index 4 opens the then-scope with its own Execnz guard.
    EXPECT_EQ(blocks[2]->cond, Condition::Execnz);
    ExpectRange(*blocks[3], 5, 5); // then-part
    ExpectRange(*blocks[4], 6, 8); // restore and the code after it, for every lane
    CheckInvariants(*g);
}

// A restore from a pair the block did not save (or that was overwritten) cannot be proven to
// give the entry mask back: the code after it stays guarded.
TEST(ControlFlowGraph, UnprovenRestoreKeepsTheGuard) {
    REQUIRE_LLVM_MC();
    // The scalar move at index 2 overwrites s0, half of the saved pair, so the restore at index 3
    // is not proven.
    const auto g = Build(R"(
        s_and_saveexec_b64 s[0:1], vcc
        v_mov_b32 v0, 0
        s_mov_b32 s0, 0
        s_or_b64 exec, exec, s[0:1]
        v_add_f32 v1, v1, v1
        s_endpgm
    )");
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 5u);
    // The unproven restore ends a block with a new Execnz guard, so the add after it (index 4)
    // forms its own scope before the final S_ENDPGM block.
    ExpectRange(*blocks[2], 2, 3);
    EXPECT_EQ(blocks[2]->cond, Condition::Execnz);
    ExpectRange(*blocks[3], 4, 4);
    CheckInvariants(*g);
}

TEST(ControlFlowGraph, ScopeReachingBlockEnd) {
    REQUIRE_LLVM_MC();
    // The scope opened by the compare runs to the end of its block, which falls through.
    const auto g = Build(R"(
        v_cmpx_gt_f32 vcc, v1, v2
        v_mov_b32 v0, 0
        v_mov_b32 v3, 0
        s_cmp_eq_u32 s0, 0
        s_cbranch_scc1 -2
        s_endpgm
    )");
    // The backward branch at 16 with offset -2 targets 20 - 8 = 12, the S_CMP, so the scope
    // holding the moves at 4 and 8 closes at that block boundary.
    ASSERT_TRUE(g);
    const auto blocks = g->Blocks();
    ASSERT_EQ(blocks.size(), 4u);
    // Block 0 holds the compare, then the scope with the two moves, then the branch target.
    EXPECT_EQ(blocks[0]->end_index, 0u);
    EXPECT_EQ(blocks[0]->cond, Condition::Execnz);
    EXPECT_EQ(blocks[1]->begin_index, 1u);
    EXPECT_EQ(blocks[1]->end_index, 2u);
    EXPECT_EQ(blocks[0]->branch_true, blocks[1]);
    EXPECT_EQ(blocks[0]->branch_false, blocks[2]);
    EXPECT_EQ(blocks[1]->branch_true, blocks[2]);
    EXPECT_EQ(blocks[2]->begin, 12u);
    CheckInvariants(*g);
}

// Random programs of straight code, branches, divergence scopes and exits: the graph is always
// well formed and never reaches past the instruction list.
TEST(ControlFlowGraph, RandomProgramsKeepInvariants) {
    // A fixed seed makes every round reproducible; the words are hand-encoded, so llvm-mc is not
    // needed here.
    std::mt19937 rng{12345};
    for (int round = 0; round < 400; ++round) {
        // Gives 2 to 41 instructions, the last forced to S_ENDPGM through the default case so
        // every program ends with an exit.
        const u32 count = 2 + rng() % 40;
        std::vector<u32> kinds(count);
        for (u32 i = 0; i + 1 < count; ++i) {
            kinds[i] = rng() % 9;
        }
        kinds[count - 1] = 99; // s_endpgm
        std::vector<u32> pcs(count);
        u32 pc = 0;
        for (u32 i = 0; i < count; ++i) {
            pcs[i] = pc;
            // Kind 3 carries a literal word and takes 8 bytes; every other kind takes 4.
            pc += kinds[i] == 3 ? 8 : 4;
        }
        std::vector<u32> words;
        for (u32 i = 0; i < count; ++i) {
            // Targets are drawn only from instruction starts, so every branch lands on a decoded
            // instruction.
            const u32 target = pcs[rng() % count];
            const u16 simm =
                static_cast<u16>((static_cast<s32>(target) - static_cast<s32>(pcs[i] + 4)) / 4);
            switch (kinds[i]) {
            case 0:
                words.push_back(0xBF800000u);
                break; // s_nop
            case 1:
                words.push_back(0x7E000301u);
                break; // v_mov_b32 v0, v1
            case 2:
                words.push_back(0x80000201u);
                break; // s_add_u32 s0, s1, s2
            case 3:
                words.push_back(0x060002FFu);
                words.push_back(0x3F800000u);
                break; // v_add_f32 lit
            case 4:
                words.push_back(0xBE80246Au);
                break; // s_and_saveexec_b64
            case 5:
                words.push_back(0xBEFE0400u);
                break; // s_mov_b64 exec, s[0:1]
            case 6:
                // Sets one of six random values in the field at bit 16, combined with the signed
                // offset.
                words.push_back(0xBF840000u | ((rng() % 6) << 16) | simm);
                break; // s_cbranch_*
            case 7:
                words.push_back(0xBF820000u | simm);
                break; // s_branch
            case 8:
                words.push_back(0xBF810000u);
                break; // s_endpgm
            default:
                words.push_back(0xBF810000u);
                break;
            }
        }
        Graph g;
        g.insts = DecodeAll(words);
        // Equal counts show the literal of kind 3 was taken as part of its instruction rather than
        // decoded on its own.
        ASSERT_EQ(g.insts.size(), count);
        g.cfg = std::make_unique<CFG>(g.pool, g.insts);
        const auto blocks = g.Blocks();
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks[0]->begin, 0u);
        std::map<const Block*, u32> incoming;
        std::set<const Block*> present(blocks.begin(), blocks.end());
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            const Block* blk = blocks[b];
            ASSERT_LE(blk->begin_index, blk->end_index);
            ASSERT_LT(blk->end_index, g.insts.size());
            EXPECT_EQ(blk->end_inst.opcode, g.insts[blk->end_index].opcode);
            if (b + 1 < blocks.size()) {
                EXPECT_LT(blk->end_index, blocks[b + 1]->begin_index);
            }
            for (const Block* t : {blk->branch_true, blk->branch_false}) {
                if (t) {
                    // Unreachable blocks are removed, so a link to a block outside the list would
                    // dangle.
                    EXPECT_TRUE(present.count(t)) << "link to a removed block";
                }
            }
            if (blk->branch_true) {
                ++incoming[blk->branch_true];
            }
            if (blk->branch_false && blk->branch_false != blk->branch_true) {
                ++incoming[blk->branch_false];
            }
            // Exit blocks have no successor; every other block must have at least a taken or
            // fall-through link.
            if (blk->end_class == EndClass::Exit) {
                EXPECT_EQ(blk->branch_true, nullptr);
            } else {
                EXPECT_NE(blk->branch_true, nullptr);
            }
        }
        for (std::size_t b = 1; b < blocks.size(); ++b) {
            // Removing a block does not lower the counts of its targets.
            EXPECT_GE(blocks[b]->num_predecessors, incoming[blocks[b]]);
            // Any block after the entry is kept only if something reaches it.
            EXPECT_GT(blocks[b]->num_predecessors, 0u);
        }
    }
}

// ---- stops ------------------------------------------------------------------------------------

TEST(ControlFlowGraphDeathTest, BranchIntoNoBlock) {
    // The branch at 0 with offset 5 targets 4 + 20 = 24, past the 8 bytes of code, so no block
    // begins there and construction stops with exit code 23.
    REQUIRE_LLVM_MC();
    // A branch past the end of the code.
    EXPECT_EXIT(Build("s_cbranch_execz 5\ns_endpgm\n"), ::testing::ExitedWithCode(23),
                "Assertion Failed!");
}

TEST(ControlFlowGraphDeathTest, UnresolvedSetPc) {
    // An S_SETPC_B64 not preceded by the S_GETPC/add/add-with-carry sequence has no resolvable
    // target; the message gives its PC and index.
    REQUIRE_LLVM_MC();
    EXPECT_EXIT(Build("s_nop 0\ns_setpc_b64 s[0:1]\ns_endpgm\n"), ::testing::ExitedWithCode(23),
                "S_SETPC_B64 without a resolvable offset at PC 0x4 \\(Index 1\\)");
}

TEST(ControlFlowGraphDeathTest, ForkEndsBlock) {
    REQUIRE_LLVM_MC();
    // S_CBRANCH_JOIN is not handled and stops construction with the same exit code.
    EXPECT_EXIT(Build("s_cbranch_join s0\ns_endpgm\n"), ::testing::ExitedWithCode(23),
                "incomplete for opcode S_CBRANCH_JOIN");
}

} // namespace
