// The wave and lane passes: 64-lane wave emulation against a CPU model of the console's waves
// (the workgroup evaluator with 64-lane subgroups) at host subgroup sizes 8 and 32, lane-read
// elimination, inverse-ballot elimination and the hardware intrinsics.

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/shared_memory.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using namespace Shader::IR;
using namespace Shader::Optimization;
using Kv8Test::EvalInputs;
using Kv8Test::WorkgroupInputs;
using Kv8Test::WorkgroupResult;
using N = AbstractSyntaxNode::Type;

/// A compute program built block by block, with a syntax list given by the test.
struct Compute {
    // The pools own every block and instruction that NewBlock creates, so they must outlive the
    // program that points at them.
    Shader::Pools pools;
    Shader::Info info;
    // The program is built from info, so info has to stay declared above it; members are
    // initialised in declaration order.
    Program program{info};
    // The passes read the workgroup size from here (LowerWave64BallotPass takes it directly), and
    // the constructor fills it in.
    Shader::RuntimeInfo runtime{Shader::SwStage::Compute, Shader::HwStage::Compute};

    // Only the x size is set, so the number of invocations equals `workgroup`; both the IR stage
    // and the runtime stage are set to compute.
    explicit Compute(u32 workgroup) {
        info.stage = Shader::HwStage::Compute;
        info.l_stage = Shader::SwStage::Compute;
        runtime.hw.cs_info.workgroup_size = {workgroup, 1, 1};
    }
    // Blocks are appended in creation order, and Finish relies on that order to build the post
    // order.
    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    // Only data.block is written, so this suits Block nodes and node types with no data such as
    // Return; If and EndIf have their own builders below.
    void Node(N type, Block* block = nullptr) {
        AbstractSyntaxNode node{};
        node.type = type;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    // Only the syntax node is added; the caller must also add the matching CFG edges with
    // AddBranch, as BranchBallot does.
    void If(const U1& cond, Block* body, Block* merge) {
        AbstractSyntaxNode node{};
        node.type = N::If;
        node.data.if_node.cond = cond;
        node.data.if_node.body = body;
        node.data.if_node.merge = merge;
        program.syntax_list.push_back(node);
    }
    void EndIf(Block* merge) {
        AbstractSyntaxNode node{};
        node.type = N::EndIf;
        node.data.end_if.merge = merge;
        program.syntax_list.push_back(node);
    }
    /// Post order from the syntax list's block order (straight-line or if-shaped tests).
    void Finish() {
        // The creation order is reversed, so blocks must be created in a topological order: entry,
        // body, merge gives the post order merge, body, entry.
        program.post_order_blocks.assign(program.blocks.rbegin(), program.blocks.rend());
    }
};

/// Stores `value` at dword `index * stride + k` of the result buffer (slot 0).
void Store(IREmitter& ir, const U32& index, u32 stride, u32 k, const U32& value) {
    // For example, index 2, stride 12 and k 5 give dword 2 * 12 + 5 = 29.
    const U32 address{ir.IAdd(U32{ir.IMul(index, ir.Imm32(stride))}, ir.Imm32(k))};
    ir.StoreBufferU32(1, ir.Imm32(0u), address, value, {});
}

// Each invocation writes one row of 12 dwords in EmitWaveOps (outputs 0 to 11); Expected and
// FirstDifference use this as the row width.
constexpr u32 Outputs = 12;

/// Every wave operation the console uses, each result stored per invocation.
void EmitWaveOps(IREmitter& ir) {
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
    // A predicate true for some lanes of each wave.
    const U32 hash{ir.IAdd(U32{ir.IMul(index, ir.Imm32(7u))}, ir.Imm32(3u))};
    // The predicate is ((index * 7 + 3) & 7) < 3: index 0 gives 3 (false), index 1 gives 2 (true),
    // index 4 gives 7 (false); Expected rebuilds the same bits.
    const U1 predicate = ir.ILessThan(U32{ir.BitwiseAnd(hash, ir.Imm32(7u))}, ir.Imm32(3u), false);
    const U64 ballot = ir.Ballot(predicate);
    const Value halves = ir.UnpackUint2x32(ballot);
    Store(ir, index, Outputs, 0, U32{ir.CompositeExtract(halves, 0)});
    Store(ir, index, Outputs, 1, U32{ir.CompositeExtract(halves, 1)});
    const U32 value{ir.IAdd(U32{ir.IMul(index, ir.Imm32(3u))}, ir.Imm32(1u))};
    // Lanes 5 and 20 are read, and with 8- or 16-lane host subgroups lane 20 lies outside the
    // reader's own subgroup.
    Store(ir, index, Outputs, 2, ir.ReadLane(value, ir.Imm32(5u)));
    Store(ir, index, Outputs, 3, ir.ReadLane(value, ir.Imm32(20u)));
    Store(ir, index, Outputs, 4, ir.ReadFirstLane(value));
    // Components 0 and 1 are the low and high halves of the 64-bit less-than mask.
    Store(ir, index, Outputs, 5, ir.GetAttributeU32(Attribute::SubgroupLtMask, 0));
    Store(ir, index, Outputs, 6, ir.GetAttributeU32(Attribute::SubgroupLtMask, 1));
    Store(ir, index, Outputs, 7, ir.LaneId());
    Store(ir, index, Outputs, 8,
          U32{ir.Select(ir.InverseBallot(ballot), ir.Imm32(1u), ir.Imm32(0u))});
    // Only invocation 21 satisfies this, so the result is 1 in wave 0 and 0 in every later wave.
    const U1 any = ir.GroupAny(ir.IEqual(index, ir.Imm32(21u)));
    Store(ir, index, Outputs, 9, U32{ir.Select(any, ir.Imm32(1u), ir.Imm32(0u))});
    // XOR with 9 crosses 8-lane boundaries, for example lane 0 pairs with lane 9.
    Store(ir, index, Outputs, 10, ir.ShuffleXor(value, ir.Imm32(9u)));
    // Expected writes ~0 for a wave whose ballot is empty.
    Store(ir, index, Outputs, 11, ir.BallotFindLsb(ballot));
}

// The output buffer is pre-filled with 0xEE bytes, sized invocations * Outputs * 4, so any word
// the shader leaves unwritten reads as 0xEEEEEEEE and shows up as a difference.
WorkgroupResult RunGroup(const Program& program, u32 invocations, u32 subgroup) {
    WorkgroupInputs in;
    in.size = {invocations, 1, 1};
    in.subgroup_size = subgroup;
    in.common.slot_buffers[0].assign(invocations * Outputs * 4, 0xEE);
    return Kv8Test::EvaluateWorkgroup(program, in);
}

/// The first differing word, for messages.
std::string FirstDifference(const std::vector<u32>& got, const std::vector<u32>& want) {
    // Only the common prefix is compared: i / Outputs names the invocation and i % Outputs the
    // output, so i = 29 is invocation 2, output 5.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        if (got[i] != want[i]) {
            return "invocation " + std::to_string(i / Outputs) + " output " +
                   std::to_string(i % Outputs) + ": " + std::to_string(got[i]) + " against " +
                   std::to_string(want[i]);
        }
    }
    // Equal prefixes with different lengths are still reported, as "sizes differ".
    return got.size() == want.size() ? "" : "sizes differ";
}

// The bytes are copied into words in host byte order; RunGroup sizes the buffer as a multiple of
// 4.
std::vector<u32> Words(const WorkgroupResult& r) {
    const std::vector<u8>& bytes = r.slot_buffers.at(0);
    std::vector<u32> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return words;
}

/// The 64-lane result of every invocation (the console's waves, modelled directly).
std::vector<u32> Expected(u32 invocations) {
    std::vector<u32> out(invocations * Outputs);
    for (u32 i = 0; i < invocations; ++i) {
        // Invocations are split into 64-lane waves, and `last` is clipped to the workgroup; with
        // 96 invocations, wave 1 covers 64 to 95 and its ballot has only 32 possible bits.
        const u32 wave = i / 64;
        const u32 lane = i % 64;
        const u32 first = wave * 64;
        const u32 last = std::min(invocations, first + 64);
        u64 ballot = 0;
        bool any = false;
        for (u32 j = first; j < last; ++j) {
            // This is the same predicate as EmitWaveOps, with each bit placed at the lane's
            // position inside its wave.
            ballot |= static_cast<u64>(((j * 7 + 3) & 7) < 3) << (j - first);
            any = any || j == 21;
        }
        // This gives the value at lane l of this wave, matching index * 3 + 1 in the shader.
        const auto value = [&](u32 l) { return (first + l) * 3 + 1; };
        u32* const o = &out[i * Outputs];
        o[0] = static_cast<u32>(ballot);
        o[1] = static_cast<u32>(ballot >> 32);
        o[2] = value(5);
        o[3] = value(20);
        // Every lane is active, so the first lane is lane 0.
        o[4] = value(0);
        // For lane 0 this is 0; for lane 40 bits 0 to 39 are set, so o[5] is all ones and o[6] is
        // 0xFF.
        const u64 lt = (u64{1} << lane) - 1;
        o[5] = static_cast<u32>(lt);
        o[6] = static_cast<u32>(lt >> 32);
        o[7] = lane;
        o[8] = static_cast<u32>((ballot >> lane) & 1);
        o[9] = any ? 1 : 0;
        o[10] = value(lane ^ 9);
        // An empty ballot gives ~0; otherwise the result is the index of its lowest set bit.
        o[11] = ballot == 0 ? ~0u : static_cast<u32>(std::countr_zero(ballot));
    }
    return out;
}

// The parameters are (invocations, host subgroup size).
class Wave64 : public ::testing::TestWithParam<std::tuple<u32, u32>> {};

TEST_P(Wave64, EmulatedWavesMatchTheConsolesAtAnySubgroupSize) {
    const auto [invocations, subgroup] = GetParam();
    Compute c{invocations};
    Block* const block = c.NewBlock();
    IREmitter ir{*block};
    EmitWaveOps(ir);
    c.Node(N::Block, block);
    c.Node(N::Return);
    c.Finish();

    // The unlowered program on 64-lane subgroups is the console.
    const WorkgroupResult console = RunGroup(c.program, invocations, 64);
    // Running the unlowered program on 64-lane subgroups checks the model in Expected itself,
    // before it is used to judge the lowering.
    ASSERT_TRUE(console.Ok()) << console.error;
    EXPECT_EQ(FirstDifference(Words(console), Expected(invocations)), "");

    // Without the emulation, the host's narrower subgroups give other answers.
    const WorkgroupResult plain = RunGroup(c.program, invocations, subgroup);
    ASSERT_TRUE(plain.Ok()) << plain.error;
    // This check proves that each parameter pair really needs the emulation, so the lowered run
    // further down is a meaningful test.
    EXPECT_NE(Words(plain), Expected(invocations));

    Shader::Profile profile{};
    profile.subgroup_size = subgroup;
    LowerWave64BallotPass(c.program, c.runtime, profile);
    DeadCodeEliminationPass(c.program);
    EXPECT_EQ(Kv8Test::VerifyProgram(c.program), "");
    // This rounds up to whole waves, so 96 invocations give 2 waves.
    const u32 waves = (invocations + 63) / 64;
    // Each wave reserves 8 + 64 * 4 = 264 bytes, so 96 invocations give 2 * 264 = 528 bytes.
    EXPECT_EQ(c.info.extra_shared_memory, waves * (8 + 64 * 4));
    // After lowering and dead-code elimination, none of the lane-crossing opcodes may remain in
    // the block.
    for (const Inst& inst : *block) {
        const Opcode op = inst.GetOpcode();
        EXPECT_TRUE(op != Opcode::Ballot && op != Opcode::ReadLane && op != Opcode::LaneId &&
                    op != Opcode::GroupAny && op != Opcode::ShuffleXor &&
                    op != Opcode::InverseBallot && op != Opcode::ReadFirstLane)
            << NameOf(op);
    }
    const WorkgroupResult lowered = RunGroup(c.program, invocations, subgroup);
    ASSERT_TRUE(lowered.Ok()) << lowered.error;
    EXPECT_EQ(FirstDifference(Words(lowered), Expected(invocations)), "");
    // Only 32-bit workgroup words are used.
    EXPECT_EQ(c.info.shared_types & static_cast<u32>(Type::U64), 0u);
}

// The cases mix full waves (64, 128, 256 invocations) with a partial one (96) and host subgroups
// of 8, 16 and 32 lanes.
INSTANTIATE_TEST_SUITE_P(Sizes, Wave64,
                         ::testing::Values(std::tuple{128u, 8u}, std::tuple{64u, 8u},
                                           std::tuple{96u, 8u}, std::tuple{256u, 32u},
                                           std::tuple{128u, 16u}));

TEST(Wave64Pass, LeavesDevicesWithFullWavesAndSmallWorkgroupsAlone) {
    // The first case has host subgroups that are already 64 wide; in the second the whole
    // 8-invocation workgroup fits in one subgroup; in both the pass must leave the ballot and add
    // no shared memory.
    for (const auto& [invocations, subgroup] : {std::pair{128u, 64u}, std::pair{8u, 8u}}) {
        Compute c{invocations};
        Block* const block = c.NewBlock();
        IREmitter ir{*block};
        (void)ir.Ballot(ir.Imm1(true));
        c.Node(N::Block, block);
        c.Node(N::Return);
        c.Finish();
        Shader::Profile profile{};
        profile.subgroup_size = subgroup;
        LowerWave64BallotPass(c.program, c.runtime, profile);
        EXPECT_EQ(block->begin()->GetOpcode(), Opcode::Ballot);
        EXPECT_EQ(c.info.extra_shared_memory, 0u);
    }
}

/// entry; If (index < 10) { body } merge; with a ballot of true in the body, whose mask
/// `use_in_body` consumes, and one in the merge block (stored).
struct BranchBallot {
    // c is declared first, so the three NewBlock calls run in the order entry, body, merge, which
    // is the order Finish needs.
    Compute c{128};
    Block* entry = c.NewBlock();
    Block* body = c.NewBlock();
    Block* merge = c.NewBlock();

    template <typename UseInBody>
    explicit BranchBallot(UseInBody use_in_body) {
        IREmitter ir{*entry};
        const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
        // Only invocations 0 to 9 enter the body, so the branch depends on the lane inside wave 0.
        const U1 cond = ir.ILessThan(index, ir.Imm32(10u), false);
        IREmitter body_ir{*body};
        const U64 inside = body_ir.Ballot(body_ir.Imm1(true));
        // The callback decides how the body's ballot is consumed; the test below covers two uses,
        // one accepted and one refused.
        use_in_body(body_ir, index, inside);
        IREmitter merge_ir{*merge};
        const U64 after = merge_ir.Ballot(merge_ir.Imm1(true));
        // After the branch rejoins, the merge block stores the high half of its ballot at dword
        // index.
        Store(merge_ir, index, 1, 0,
              U32{merge_ir.CompositeExtract(merge_ir.UnpackUint2x32(after), 1)});
        // These CFG edges mirror the If built below: entry goes to body and merge, and body goes
        // to merge.
        entry->AddBranch(body);
        entry->AddBranch(merge);
        body->AddBranch(merge);
        c.Node(N::Block, entry);
        c.If(cond, body, merge);
        c.Node(N::Block, body);
        c.EndIf(merge);
        c.Node(N::Block, merge);
        c.Node(N::Return);
        c.Finish();
    }

    // A host subgroup of 8 with 128 invocations forces the emulation, and for some body uses the
    // pass throws ShaderRefused.
    void Run() {
        Shader::Profile profile{};
        profile.subgroup_size = 8;
        LowerWave64BallotPass(c.program, c.runtime, profile);
    }

    [[nodiscard]] static u32 Count(const Block& block, Opcode op) {
        u32 count = 0;
        for (const Inst& inst : block) {
            count += inst.GetOpcode() == op ? 1 : 0;
        }
        return count;
    }
};

TEST(Wave64Pass, MasksUnderLaneDependentBranchesHoldTheOwnBitOrAreRefused) {
    {
        // Tested only at the invocation's own bit (as EXEC and VCC are): the mask becomes that
        // bit, with no exchange and no barrier under the branch.
        BranchBallot b{[](IREmitter& ir, const U32& index, const U64& mask) {
            // The mask is only read through InverseBallot, which tests the invocation's own bit,
            // so ANDing with a constant keeps it in that form.
            const U64 masked{ir.BitwiseAnd(mask, ir.Imm64(u64{0xF0F0F0F0F0F0F0F0}))};
            Store(ir, index, 1, 0,
                  U32{ir.Select(ir.InverseBallot(masked), ir.Imm32(1u), ir.Imm32(0u))});
        }};
        b.Run();
        // The body's ballot becomes a select of the own bit (one SelectU64), with no Ballot and no
        // Barrier left; the merge block's ballot is lowered as well.
        EXPECT_EQ(BranchBallot::Count(*b.body, Opcode::Ballot), 0u);
        EXPECT_EQ(BranchBallot::Count(*b.body, Opcode::Barrier), 0u);
        EXPECT_EQ(BranchBallot::Count(*b.body, Opcode::SelectU64), 1u);
        EXPECT_EQ(BranchBallot::Count(*b.merge, Opcode::Ballot), 0u);
    }
    {
        // Stored as a whole: the console wave's mask cannot be formed from the host subgroups
        // there, so the shader is refused rather than given the subgroup's mask.
        BranchBallot b{[](IREmitter& ir, const U32& index, const U64& mask) {
            // Storing the low word needs other lanes' bits, and those cannot be formed under the
            // lane-dependent branch.
            Store(ir, index, 1, 0, U32{ir.CompositeExtract(ir.UnpackUint2x32(mask), 0)});
        }};
        EXPECT_THROW(b.Run(), Shader::Optimization::ShaderRefused);
    }
}

TEST(Wave64Pass, ScratchFollowsTheShadersOwnSharedMemory) {
    Compute c{128};
    // The 1001 bytes are not a multiple of 8, so the scratch area must start on a rounded-up
    // boundary.
    c.runtime.hw.cs_info.shared_memory_size = 1001;
    Block* const block = c.NewBlock();
    IREmitter ir{*block};
    const U64 ballot = ir.Ballot(ir.Imm1(true));
    ir.WriteShared(32, U32{ir.CompositeExtract(ir.UnpackUint2x32(ballot), 0)}, ir.Imm32(0u));
    c.Node(N::Block, block);
    c.Node(N::Return);
    c.Finish();
    Shader::Profile profile{};
    profile.subgroup_size = 32;
    // 128 invocations are 2 waves, each needing 8 scratch bytes, which gives 16.
    EXPECT_EQ(Wave64ScratchBytes(c.program, c.runtime, profile), 2u * 8);
    LowerWave64BallotPass(c.program, c.runtime, profile);
    // Ballot words start at the 8-aligned end of the shader's 1001 bytes.
    EXPECT_EQ(c.info.extra_shared_memory, 1008u + 16 - 1001);
    bool found = false;
    for (const Inst& inst : *block) {
        if (inst.GetOpcode() == Opcode::SharedAtomicAnd32 && inst.Arg(0).IsImmediate()) {
            found = found || inst.Arg(0).U32() == 1008;
        }
    }
    (void)found; // the address is computed from the wave; checked through evaluation below
    // Both 64-lane waves are full and every lane votes true, so the low ballot word is all ones.
    const WorkgroupResult r = RunGroup(c.program, 128, 32);
    ASSERT_TRUE(r.Ok()) << r.error;
    u32 word = 0;
    // The shader's own store at byte 0 must still hold the low ballot word after lowering.
    std::memcpy(&word, r.lds.data(), 4);
    EXPECT_EQ(word, 0xFFFFFFFFu);
    // Wave 0's scratch words begin at the aligned offset 1008.
    std::memcpy(&word, r.lds.data() + 1008, 4);
    EXPECT_EQ(word, 0xFFFFFFFFu); // wave 0's low word
}

// ---- lane reads, inverse ballots, intrinsics ---------------------------------------------------

struct OneBlock {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    // block is declared before ir because ir is initialised from *block.
    Block* block;
    IREmitter ir;

    OneBlock() : block{pools.block_pool.Create(pools.inst_pool)}, ir{*block} {
        program.blocks = {block};
        program.post_order_blocks = {block};
    }
};

TEST(ReadLaneElimination, ReadsTheWrittenLaneThroughAChainOfWrites) {
    OneBlock t;
    const U32 base = t.ir.GetUserData(ScalarReg{0});
    // Lane 3 gets 11, then lane 7 gets 22; every other lane keeps `base`.
    U32 lanes = t.ir.WriteLane(base, t.ir.Imm32(11u), t.ir.Imm32(3u));
    lanes = t.ir.WriteLane(lanes, t.ir.Imm32(22u), t.ir.Imm32(7u));
    const F32 read3 = t.ir.BitCast<F32, U32>(t.ir.ReadLane(lanes, t.ir.Imm32(3u)));
    const F32 read7 = t.ir.BitCast<F32, U32>(t.ir.ReadLane(lanes, t.ir.Imm32(7u)));
    const F32 read9 = t.ir.BitCast<F32, U32>(t.ir.ReadLane(lanes, t.ir.Imm32(9u)));
    ReadLaneEliminationPass(t.program);
    // Each BitCast now takes the written value directly as an immediate.
    EXPECT_EQ(read3.Inst()->Arg(0), Value{11u});
    EXPECT_EQ(read7.Inst()->Arg(0), Value{22u});
    // Lane 9 was never written: the read stays.
    ASSERT_FALSE(read9.Inst()->Arg(0).IsImmediate());
    EXPECT_EQ(read9.Inst()->Arg(0).Inst()->GetOpcode(), Opcode::ReadLane);
}

TEST(InverseBallotElimination, InverseOfBallotsAndMaskLogic) {
    OneBlock t;
    const U1 a = t.ir.IEqual(t.ir.GetUserData(ScalarReg{0}), t.ir.Imm32(1u));
    const U1 b = t.ir.IEqual(t.ir.GetUserData(ScalarReg{1}), t.ir.Imm32(1u));
    // The mask is ballot(a) AND NOT ballot(b), so the own bit is set exactly when a holds and b
    // does not.
    const U64 mask{t.ir.BitwiseAnd(t.ir.Ballot(a), U64{t.ir.BitwiseNot(t.ir.Ballot(b))})};
    const U1 inverse = t.ir.InverseBallot(mask);
    // An all-ones mask has every lane's bit set, so this must be true for every input.
    const U1 all = t.ir.InverseBallot(t.ir.Imm64(~u64{0}));
    t.ir.SetAttribute(
        Attribute::Param0,
        t.ir.BitCast<F32, U32>(U32{t.ir.Select(inverse, t.ir.Imm32(1u), t.ir.Imm32(0u))}), 0);
    t.ir.SetAttribute(Attribute::Param0,
                      t.ir.BitCast<F32, U32>(U32{t.ir.Select(all, t.ir.Imm32(1u), t.ir.Imm32(0u))}),
                      1);
    InverseBallotEliminationPass(t.program);
    DeadCodeEliminationPass(t.program);
    for (const Inst& inst : *t.block) {
        EXPECT_NE(inst.GetOpcode(), Opcode::InverseBallot);
    }
    for (const auto& [x, y, expected] :
         {std::tuple{1u, 0u, 1u}, std::tuple{1u, 1u, 0u}, std::tuple{0u, 0u, 0u}}) {
        EvalInputs in;
        in.user_data = {x, y};
        const auto r = Kv8Test::Evaluate(t.program, in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), expected);
        EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 1u);
    }
}

TEST(HardwareIntrinsics, MaskedBitCountAndWriteLane) {
    OneBlock t;
    t.info.stage = Shader::HwStage::Compute;
    const U32 mask = t.ir.GetUserData(ScalarReg{0});
    const U32 count = t.ir.MaskedBitCount(mask, t.ir.Imm32(100u), false);
    // Value 5 is written with 9 at lane 67, and the check below expects the 9 only in the
    // invocation that lane 3 evaluates.
    const U32 written = t.ir.WriteLane(t.ir.Imm32(5u), t.ir.Imm32(9u), t.ir.Imm32(67u));
    t.ir.SetAttribute(Attribute::Param0, t.ir.BitCast<F32, U32>(count), 0);
    t.ir.SetAttribute(Attribute::Param0, t.ir.BitCast<F32, U32>(written), 1);
    LowerHardwareIntrinsics(t.program);
    DeadCodeEliminationPass(t.program);
    for (const Inst& inst : *t.block) {
        EXPECT_NE(inst.GetOpcode(), Opcode::MaskedBitCount32);
        EXPECT_NE(inst.GetOpcode(), Opcode::WriteLane);
    }
    for (const u32 lane : {0u, 3u, 31u}) {
        EvalInputs in;
        in.user_data = {0xF0F0F0F0u};
        in.lane_id = lane;
        // The local index is lane + 64, so lane 3 evaluates invocation 67.
        in.attributes[{Attribute::LocalInvocationIndex, 0, 0}] = lane + 64;
        const auto r = Kv8Test::Evaluate(t.program, in);
        ASSERT_TRUE(r.Ok()) << r.error;
        // For lane 31, 0xF0F0F0F0 & 0x7FFFFFFF has 15 bits set, giving 115; for lane 3 no bits are
        // set, giving 100.
        const u32 below = lane == 0 ? 0 : (0xF0F0F0F0u & ((1u << lane) - 1));
        EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 100u + std::popcount(below));
        // Lane 67 is lane 3 of the wave: only there the written value appears.
        EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), lane == 3 ? 9u : 5u);
    }
}

TEST(HardwareIntrinsics, ClassTestsForEveryMask) {
    const u32 values[] = {0x7F800001u, 0x7FC00000u, 0xFF800000u, 0xBF800000u, 0x80000001u,
                          0x80000000u, 0x00000000u, 0x00000001u, 0x3F800000u, 0x7F800000u};
    // The masks include none (0x0), all ten classes (0x3FF) and mixed sets.
    for (const u32 mask : {0x3u, 0x204u, 0x1F8u, 0x1u, 0x2u, 0x90u, 0x3FFu, 0x0u, 0x60u}) {
        // Both the constant-mask path and the runtime-mask path are lowered; the runtime mask is
        // user-data word 1, which the loop sets to the same mask.
        for (const bool immediate_mask : {true, false}) {
            OneBlock t;
            const F32 value = t.ir.BitCast<F32, U32>(t.ir.GetUserData(ScalarReg{0}));
            const U32 mask_value =
                immediate_mask ? t.ir.Imm32(mask) : t.ir.GetUserData(ScalarReg{1});
            const U1 test = t.ir.FPCmpClass32(value, mask_value);
            t.ir.SetAttribute(
                Attribute::Param0,
                t.ir.BitCast<F32, U32>(U32{t.ir.Select(test, t.ir.Imm32(1u), t.ir.Imm32(0u))}), 0);
            LowerHardwareIntrinsics(t.program);
            for (u32 k = 0; k < 10; ++k) {
                EvalInputs in;
                in.user_data = {values[k], mask};
                const auto r = Kv8Test::Evaluate(t.program, in);
                ASSERT_TRUE(r.Ok()) << r.error;
                // values[k] is expected to fall in class k alone, so the test passes exactly when
                // bit k is set; mask 0x204 is true only for k = 2 and k = 9.
                EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), (mask >> k) & 1)
                    << "mask " << mask << " class " << k;
            }
        }
    }
}

TEST(HardwareIntrinsics, AncillaryFieldsAndTheWholeWord) {
    OneBlock t;
    t.info.stage = Shader::HwStage::Fragment;
    const U32 word = t.ir.GetAttributeU32(Attribute::PackedAncillary, 0);
    // Bits 8 to 11 hold the sample, bits 16 to 26 the layer, and bits 17 to 19 sit inside the
    // layer field.
    const U32 sample = t.ir.BitFieldExtract(word, t.ir.Imm32(8u), t.ir.Imm32(4u));
    const U32 layer = t.ir.BitFieldExtract(word, t.ir.Imm32(16u), t.ir.Imm32(11u));
    const U32 low_layer_bits = t.ir.BitFieldExtract(word, t.ir.Imm32(17u), t.ir.Imm32(3u));
    t.ir.SetAttribute(Attribute::Param0, t.ir.BitCast<F32, U32>(sample), 0);
    t.ir.SetAttribute(Attribute::Param0, t.ir.BitCast<F32, U32>(layer), 1);
    t.ir.SetAttribute(Attribute::Param0, t.ir.BitCast<F32, U32>(low_layer_bits), 2);
    t.ir.SetAttribute(Attribute::Param0, t.ir.BitCast<F32, U32>(word), 3);
    LowerHardwareIntrinsics(t.program);
    DeadCodeEliminationPass(t.program);
    EvalInputs in;
    in.attributes[{Attribute::SampleIndex, 0, 0}] = 5;
    in.attributes[{Attribute::RenderTargetIndex, 0, 0}] = 300;
    const auto r = Kv8Test::Evaluate(t.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 5u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 300u);
    // 300 >> 1 is 150, and 150 & 7 is 6.
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 2, 0}), (300u >> 1) & 7);
    // The rebuilt word holds only these two fields: (5 << 8) | (300 << 16) = 1280 + 19660800 =
    // 19662080.
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 3, 0}), (5u << 8) | (300u << 16));
}

} // namespace
