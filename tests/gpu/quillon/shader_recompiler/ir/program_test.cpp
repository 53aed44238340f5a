/*
 * Checks the IR's post-order numbering, its dominator computation, the opcode query MayContainAny
 * and the text and file dumps of a program. Graph makes blocks from one pool and maps block
 * pointers back to their creation index, so expected orders and dominators read as plain numbers.
 * DumpFixture builds a three-block loop carrying a phi, a register tag, raw flags, a mistyped
 * operand and one syntax node of each kind. Its dump is compared with golden text once the per-run
 * instruction addresses are stripped. PostOrder runs before ComputeDominators, which takes the
 * order it returns.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;

// Test graph whose blocks are named by the index at which they were created.
struct Graph {
    Shader::Pools pools;
    std::vector<Block*> blocks;

    // Blocks are created in index order, so blocks[i] is the block a test calls i.
    explicit Graph(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            blocks.push_back(pools.block_pool.Create(pools.inst_pool));
        }
    }
    void Edge(size_t from, size_t to) {
        blocks[from]->AddBranch(blocks[to]);
    }
    // Looks each listed block up by pointer; a block that is not in this graph maps to
    // blocks.size().
    std::vector<size_t> Indexes(const BlockList& list) const {
        std::vector<size_t> result;
        for (Block* b : list) {
            result.push_back(
                static_cast<size_t>(std::find(blocks.begin(), blocks.end(), b) - blocks.begin()));
        }
        return result;
    }
    // Uses the same lookup for the immediate dominator, so a null dominator also maps to
    // blocks.size(); the unreachable case therefore checks the pointer itself.
    size_t Idom(size_t block) const {
        Block* idom = blocks[block]->ImmediateDominator();
        return static_cast<size_t>(std::find(blocks.begin(), blocks.end(), idom) - blocks.begin());
    }
};

// With a single block, the order has one entry numbered 0, and the entry is its own immediate
// dominator.
TEST(PostOrder, SingleBlock) {
    Graph g{1};
    const BlockList order = PostOrder(g.blocks[0]);
    ASSERT_EQ(order.size(), 1u);
    EXPECT_EQ(g.blocks[0]->PostOrderIndex(), 0u);
    ComputeDominators(order);
    EXPECT_EQ(g.Idom(0), 0u);
}

TEST(PostOrder, DiamondFollowsEdgeOrder) {
    Graph g{4}; // A=0 B=1 C=2 D=3
    g.Edge(0, 1);
    g.Edge(0, 2);
    g.Edge(1, 3);
    g.Edge(2, 3);
    const BlockList order = PostOrder(g.blocks[0]);
    // Depth-first from A follows edges in the order they were added. A goes to B, B goes to D, D
    // finishes, then B finishes. A then goes to C, whose successor D is already visited, so C
    // finishes and A finishes last: 3, 1, 2, 0.
    EXPECT_EQ(g.Indexes(order), (std::vector<size_t>{3, 1, 2, 0}));
    for (u32 i = 0; i < order.size(); ++i) {
        EXPECT_EQ(order[i]->PostOrderIndex(), i);
    }
    ComputeDominators(order);
    // The entry dominates itself, and D joins paths from B and C, so its nearest common dominator
    // is A.
    EXPECT_EQ(g.Idom(0), 0u);
    EXPECT_EQ(g.Idom(1), 0u);
    EXPECT_EQ(g.Idom(2), 0u);
    EXPECT_EQ(g.Idom(3), 0u);
}

TEST(PostOrder, LoopAndUnreachableBlocks) {
    Graph g{4}; // A -> B, B -> B, B -> C; D unreachable
    g.Edge(0, 1);
    g.Edge(1, 1);
    g.Edge(1, 2);
    g.Edge(3, 2);
    const BlockList order = PostOrder(g.blocks[0]);
    // D has no path from A, so it never enters the order. B's self edge does not add B twice,
    // which leaves C, B, A.
    EXPECT_EQ(g.Indexes(order), (std::vector<size_t>{2, 1, 0}));
    ComputeDominators(order);
    EXPECT_EQ(g.Idom(1), 0u);
    EXPECT_EQ(g.Idom(2), 1u);
    // D was never reached, so no immediate dominator is set for it.
    EXPECT_EQ(g.blocks[3]->ImmediateDominator(), nullptr);
}

// Block 4 is entered from 2 and from 3, and 3 is entered only through 2, so 4's dominator is 2.
// Block 5 is entered directly from 1 and through 4, so its dominator is 1.
TEST(PostOrder, NestedLoopsWithLateBackEdge) {
    // 0 -> 1 -> 2 -> 3 -> 1 (back edge), 2 -> 4, 3 -> 4, 4 -> 5, 1 -> 5
    Graph g{6};
    g.Edge(0, 1);
    g.Edge(1, 2);
    g.Edge(2, 3);
    g.Edge(3, 1);
    g.Edge(2, 4);
    g.Edge(3, 4);
    g.Edge(4, 5);
    g.Edge(1, 5);
    const BlockList order = PostOrder(g.blocks[0]);
    ComputeDominators(order);
    EXPECT_EQ(g.Idom(1), 0u);
    EXPECT_EQ(g.Idom(2), 1u);
    EXPECT_EQ(g.Idom(3), 2u);
    EXPECT_EQ(g.Idom(4), 2u);
    EXPECT_EQ(g.Idom(5), 1u);
}

// Builds the three-block program used by the dump tests.
struct DumpFixture {
    // info is declared before program so that it is constructed before program is built from it.
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};

    DumpFixture() {
        Block* b0 = pools.block_pool.Create(pools.inst_pool);
        Block* b1 = pools.block_pool.Create(pools.inst_pool);
        Block* b2 = pools.block_pool.Create(pools.inst_pool);
        program.blocks = {b0, b1, b2};
        // These edges make b1 and b2 a loop: b1's predecessors are b0 and b2, which the golden
        // dump lists as [$0, $2].
        b0->AddBranch(b1);
        b1->AddBranch(b2);
        b2->AddBranch(b1);

        IREmitter ir0{*b0};
        const U32 user = ir0.GetUserData(ScalarReg{0});
        ir0.SetVectorReg(VectorReg{1}, user);
        BufferInstInfo info_word;
        const U32 cb = ir0.ReadConstBuffer(user, ir0.Imm32(3u), info_word);
        // The golden line for this read shows flatbuf_off_dw=0x12 and sharp_source=true, printed
        // from these raw flags.
        cb.Inst()->SetRawFlags((u64{0x12} << 48) | (1u << 24));

        // The phi is placed at the start of b1. Its operands are added later, once diff exists in
        // b2, because the loop's back-edge value is defined after the phi.
        Inst* phi = &*b1->PrependNewInst(b1->end(), Opcode::Phi, {}, 0x200);
        IREmitter ir1{*b1};
        const U32 sum = U32{ir1.IAdd(U32{Value{phi}}, ir1.Imm32(1u))};
        // The tag is printed after the instruction as (tag: VGPR1).
        sum.Inst()->SetRegTag(RegTag::Vector(VectorReg{1}));

        IREmitter ir2{*b2};
        const U32 diff = U32{ir2.ISub(sum, ir2.Imm32(2u))};
        const U1 is_zero = ir2.IEqual(diff, ir2.Imm32(0u));
        const U1 cond = ir2.ConditionRef(is_zero);
        b2->SetCond(cond);
        // A float immediate given where a U32 operand is expected; the golden text requires the
        // dump to print the mismatch inline instead of stopping.
        b2->AppendNewInst(Opcode::SetScalarRegister, {Value{ScalarReg{2}}, Value{1.5f}});

        // Value numbers follow first appearance in the dump. The phi is %3, and while its operands
        // are printed the ISub in b2 becomes %4, so the IAdd printed next is %5.
        phi->AddPhiOperand(b0, user);
        phi->AddPhiOperand(b2, diff);

        using Node = AbstractSyntaxNode;
        // One node of each syntax kind, in the same order as the lines of kGoldenAsl.
        Node block_node;
        block_node.type = Node::Type::Block;
        block_node.data.block = b0;
        Node loop;
        loop.type = Node::Type::Loop;
        loop.data.loop = {b1, b2, b2};
        Node brk;
        brk.type = Node::Type::Break;
        brk.data.break_node = {cond, b2, b1};
        Node repeat;
        repeat.type = Node::Type::Repeat;
        repeat.data.repeat = {cond, b1, b2};
        Node if_node;
        if_node.type = Node::Type::If;
        if_node.data.if_node = {is_zero, b1, b2};
        Node end_if;
        end_if.type = Node::Type::EndIf;
        end_if.data.end_if = {b2};
        Node ret;
        ret.type = Node::Type::Return;
        Node unreachable;
        unreachable.type = Node::Type::Unreachable;
        program.syntax_list = {block_node, loop, brk, repeat, if_node, end_if, ret, unreachable};
    }
};

// Instruction addresses change from run to run; removing each "[16 hex digits] " prefix makes the
// golden comparison stable.
std::string StripAddresses(const std::string& text) {
    static const std::regex address{"\\[[0-9a-f]{16}\\] "};
    return std::regex_replace(text, address, "");
}

// Use counts follow the operands. %1 has three uses: the register write, the buffer read and the
// phi. %7 shows no uses even though b2's condition and two syntax nodes refer to it.
constexpr const char* kGoldenIr = R"(Block $0 predecessors []
%1     = GetUserData SGPR0 (uses: 3)
         SetVectorRegister VGPR1, %1
%2     = ReadConstBuffer (sharp_source=true, flatbuf_off_dw=0x12)  %1, #3 (uses: 0)

Block $1 predecessors [$0, $2]
%3     = Phi [ %1, {Block $0} ], [ %4, {Block $2} ] (uses: 1) (scc0)
%5     = IAdd32 %3, #1 (uses: 1) (tag: VGPR1)

Block $2 predecessors [$1]
%4     = ISub32 %5, #2 (uses: 2)
%6     = IEqual32 %4, #0 (uses: 1)
%7     = ConditionRef %6 (uses: 0)
         SetScalarRegister SGPR2, #1.5<type error: F32 != U32>

)";

// The syntax dump names values with the same numbers as the IR dump: %7 is the ConditionRef and %6
// the IEqual.
constexpr const char* kGoldenAsl = R"(Block: $0
Loop: body = $1, continue = $2, merge = $2
Break: cond = %7, merge = $2, skip = $1
Repeat: cond = %7, header = $1, merge = $2
If: cond = %6, body = $1, merge = $2
EndIf: merge = $2
Return
Unreachable
)";

TEST(Program, MayContainAnyFollowsMadeAndReplacedOpcodes) {
    // The answer may err towards "yes" (removed instructions count) but never towards "no".
    Graph g(2);
    Shader::Info info;
    Program program{info};
    program.blocks = {g.blocks[0], g.blocks[1]};
    EXPECT_FALSE(MayContainAny(program, {Opcode::ReadLane, Opcode::WriteLane}));
    IREmitter ir{*g.blocks[1]};
    const U32 x = ir.GetVccLo();
    Inst* const copy = &*g.blocks[1]->AppendNewInst(Opcode::BitCastF32U32, {x});
    // GetVccLo and BitCastF32U32 now exist, but neither is in the set asked about.
    EXPECT_FALSE(MayContainAny(program, {Opcode::ReadLane, Opcode::WriteLane}));
    EXPECT_TRUE(MayContainAny(program, {Opcode::ReadLane, Opcode::BitCastF32U32}));
    copy->ReplaceOpcode(Opcode::BitCastU32F32);
    // After the opcode is replaced, the new opcode is reported.
    EXPECT_TRUE(MayContainAny(program, {Opcode::BitCastU32F32}));
    copy->Invalidate();
    // An invalidated instruction still counts, which is the tolerated error towards "yes".
    EXPECT_TRUE(MayContainAny(program, {Opcode::BitCastU32F32}));
    program.blocks.clear();
    // With no blocks, nothing is reported.
    EXPECT_FALSE(MayContainAny(program, {Opcode::BitCastU32F32}));
    // After the pools are released and the program gets a fresh, empty block, even GetVccLo made
    // earlier is no longer reported.
    g.pools.ReleaseContents();
    Block* const fresh = g.pools.block_pool.Create(g.pools.inst_pool);
    program.blocks = {fresh};
    EXPECT_FALSE(MayContainAny(program, {Opcode::GetVccLo, Opcode::BitCastU32F32}));
}

TEST(ProgramDump, GoldenText) {
    DumpFixture f;
    const ProgramDump dump = DumpProgramText(f.program);
    EXPECT_EQ(StripAddresses(dump.ir), kGoldenIr);
    EXPECT_EQ(dump.asl, kGoldenAsl);
    // Every line starts with the instruction's address.
    std::istringstream lines{dump.ir};
    std::string line;
    const std::regex inst_line{"^\\[[0-9a-f]{16}\\] .*"};
    int inst_lines = 0;
    while (std::getline(lines, line)) {
        // Block headers and blank lines are skipped; every other line must carry an address.
        if (!line.empty() && !line.starts_with("Block")) {
            EXPECT_TRUE(std::regex_match(line, inst_line)) << line;
            ++inst_lines;
        }
    }
    // Nine instruction lines: three in block 0, two in block 1 and four in block 2, as in
    // kGoldenIr.
    EXPECT_EQ(inst_lines, 9);
}

TEST(ProgramDump, SingleBlockFormsAndSpecialOperands) {
    Shader::Pools pools;
    Block* b = pools.block_pool.Create(pools.inst_pool);
    IREmitter ir{*b};
    const F32 attr = ir.GetAttribute(Attribute::Param2, 1, 0);
    ir.SetPatch(static_cast<Patch>(7), attr);
    ir.SetVirtualReg(VirtualReg(2, Type::U32), ir.Imm32(0xFFFFFFFFu));
    // An empty Value as the first operand prints as <null> together with its type mismatch.
    const Value read_const = ir.ReadConst(Value{}, ir.Imm32(4u));
    read_const.Inst()->SetRawFlags(0x10);
    (void)ir.UConvert(64, ir.Imm32(1u));
    ir.DebugPrint("x", {ir.Imm1(true)});
    // The phi goes to the front of the block with flags 0x40.
    Inst* phi = &*b->PrependNewInst(b->end(), Opcode::Phi, {}, 0x40);
    Shader::Pools other;
    // A block from another pool set belongs to no program and has no number, so the phi prints it
    // as an unknown block with its address.
    Block* unknown = other.block_pool.Create(other.inst_pool);
    phi->AddPhiOperand(unknown, Value{u64{5}});
    const std::string text = StripAddresses(DumpBlock(*b));
    EXPECT_NE(text.find("= GetAttribute Param2, #1, #0 (uses: 1)"), std::string::npos) << text;
    EXPECT_NE(text.find("SetPatch Component1, %1"), std::string::npos) << text;
    EXPECT_NE(text.find("SetVirtualRegister REG2_U32, #4294967295"), std::string::npos) << text;
    EXPECT_NE(text.find("= ReadConst (flags=0x10)  <null><type error: Void != U32x2>, #4"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("DebugPrint <unknown immediate type>, #true, %"), std::string::npos)
        << text;
    EXPECT_NE(
        text.find(fmt::format("[ #5, $<unknown block {:016x}> ]", reinterpret_cast<u64>(unknown))),
        std::string::npos)
        << text;
    // A block dumped outside a program prints its header without a number.
    EXPECT_TRUE(text.starts_with("Block predecessors []\n")) << text;
}

TEST(ProgramDump, FilesAreNamedByStageHashAndSuffix) {
    DumpFixture f;
    // A per-process folder under the temp folder; it is removed before and after so runs do not
    // see each other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("kv8_irdump_{}", static_cast<long>(::getpid())) / "dumps";
    std::filesystem::remove_all(dir.parent_path());
    // A suffix ends with its own dot and goes between the hash and the file kind; the empty suffix
    // gives the plain names checked below.
    ASSERT_TRUE(DumpProgramFiles(f.program, dir, "fs", 0xABCDEF, "pre-res-discover."));
    ASSERT_TRUE(DumpProgramFiles(f.program, dir, "fs", 0xABCDEF, ""));
    const auto ir_file = dir / "fs_0x0000000000abcdef.pre-res-discover.irprogram.txt";
    const auto asl_file = dir / "fs_0x0000000000abcdef.pre-res-discover.asl.txt";
    ASSERT_TRUE(std::filesystem::exists(ir_file));
    ASSERT_TRUE(std::filesystem::exists(asl_file));
    EXPECT_TRUE(std::filesystem::exists(dir / "fs_0x0000000000abcdef.irprogram.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "fs_0x0000000000abcdef.asl.txt"));
    std::ifstream in{asl_file};
    std::stringstream content;
    content << in.rdbuf();
    // The file holds the same syntax text as the in-memory dump.
    EXPECT_EQ(content.str(), kGoldenAsl);
    std::filesystem::remove_all(dir.parent_path());
}

TEST(ProgramDumpDeathTest, UnnumberedPredecessorStops) {
    // b is dumped alone, so its predecessor a has no number to print. The child process is
    // expected to exit with code 23 and the assertion message.
    EXPECT_EXIT(
        {
            Shader::Pools pools;
            Block* a = pools.block_pool.Create(pools.inst_pool);
            Block* b = pools.block_pool.Create(pools.inst_pool);
            a->AddBranch(b);
            (void)DumpBlock(*b);
        },
        testing::ExitedWithCode(23), "Assertion Failed!");
}

} // namespace
