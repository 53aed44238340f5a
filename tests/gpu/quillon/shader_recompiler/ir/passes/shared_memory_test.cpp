// The shared-memory passes: splitting of 16- and 64-bit accesses, the move of shared memory into
// a storage buffer (a 48 KiB shader on a 32 KiB device, run as a workgroup), and the placement
// of barriers.

#include <cstring>

#include <boost/container/throw_exception.hpp>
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
using N = AbstractSyntaxNode::Type;

// Tests for the shared-memory passes, each run on a small IR program built by hand. Shader1 holds
// the pools, program, info, runtime and profile that a pass needs. A test adds blocks and
// syntax-list nodes, calls Finish, emits instructions with IREmitter, and then runs passes on it.
// Many tests evaluate the program with Kv8Test::Evaluate before and after a pass and require the
// same observable results. The barrier tests check placement through Shape, a
// one-character-per-instruction string of a block.
struct Shader1 {
    Shader::Pools pools;
    Shader::Info info;
    // Built from info, so info must stay declared above it: members are initialised in declaration
    // order. The passes' results (buffers, shared_memory_in_buffer) are read back from s.info.
    Program program{info};
    Shader::RuntimeInfo runtime{Shader::SwStage::Compute, Shader::HwStage::Compute};
    Shader::Profile profile{};

    // Defaults are 64 invocations, 1 KiB of shared memory, a 32 KiB device limit and subgroups of
    // 64. Tests change these fields after construction but before running a pass. Any stage other
    // than Compute gets the Vertex logical stage.
    explicit Shader1(Shader::HwStage stage = Shader::HwStage::Compute) {
        info.stage = stage;
        info.l_stage =
            stage == Shader::HwStage::Compute ? Shader::SwStage::Compute : Shader::SwStage::Vertex;
        runtime.hw.cs_info.workgroup_size = {64, 1, 1};
        runtime.hw.cs_info.shared_memory_size = 1024;
        profile.shared_memory_limit = 32 * 1024;
        profile.subgroup_size = 64;
    }
    // Blocks are appended in creation order, and Finish depends on that order, so tests create
    // them in program order.
    Block* NewBlock() {
        Block* const block = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(block);
        return block;
    }
    // block stays null for nodes such as Return that carry no block.
    void Node(N type, Block* block = nullptr) {
        AbstractSyntaxNode node{};
        node.type = type;
        node.data.block = block;
        program.syntax_list.push_back(node);
    }
    void If(const U1& cond, Block* body, Block* merge) {
        AbstractSyntaxNode node{};
        node.type = N::If;
        node.data.if_node = {cond, body, merge};
        program.syntax_list.push_back(node);
    }
    void EndIf(Block* merge) {
        AbstractSyntaxNode node{};
        node.type = N::EndIf;
        node.data.end_if.merge = merge;
        program.syntax_list.push_back(node);
    }
    void Finish() {
        // Reverses the creation order. For blocks created in program order this gives the post
        // order the passes walk. Call it only after the last NewBlock.
        program.post_order_blocks.assign(program.blocks.rbegin(), program.blocks.rend());
    }
    /// One block, straight-line.
    Block* Single() {
        // The syntax list and post order are fixed here, so instructions emitted into the returned
        // block afterwards are still seen by the passes.
        Block* const block = NewBlock();
        Node(N::Block, block);
        Node(N::Return);
        Finish();
        return block;
    }
};

// The bits of value are bit-cast to F32. The evaluator's output keyed {Param0, component, 0}
// therefore compares as the raw u32.
void Out(IREmitter& ir, u32 component, const U32& value) {
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(value), component);
}

// Counts only the given opcode, so a test can check that a pass removed or kept a form.
u32 CountOps(const Block& block, Opcode op) {
    u32 count = 0;
    for (const Inst& inst : block) {
        count += inst.GetOpcode() == op ? 1 : 0;
    }
    return count;
}

TEST(SharedMemorySimplify, SixteenBitAccessesUseTheContainingWord) {
    Shader1 s;
    Block* const block = s.Single();
    IREmitter ir{*block};
    // Little-endian: the word at byte 4 is 0xAABBCCDD. The 16-bit halves at byte 6 and byte 4 are
    // 0xAABB and 0xCCDD.
    ir.WriteShared(32, ir.Imm32(0xAABBCCDDu), ir.Imm32(4u));
    Out(ir, 0, U32{ir.UConvert(32, U16{ir.LoadShared(16, false, ir.Imm32(6u))})});
    Out(ir, 1, U32{ir.UConvert(32, U16{ir.LoadShared(16, false, ir.Imm32(4u))})});
    // Writing 0x1234 at byte 6 replaces only the high half, giving 0x1234CCDD. The later 0x5678 at
    // byte 4 then gives 0x12345678.
    ir.WriteShared(16, ir.UConvert(16, ir.Imm32(0x1234u)), ir.Imm32(6u));
    Out(ir, 2, U32{ir.LoadShared(32, false, ir.Imm32(4u))});
    ir.WriteShared(16, ir.UConvert(16, ir.Imm32(0x5678u)), ir.Imm32(4u));
    Out(ir, 3, U32{ir.LoadShared(32, false, ir.Imm32(4u))});
    const auto before = Kv8Test::Evaluate(s.program, {});
    ASSERT_TRUE(before.Ok()) << before.error;
    EXPECT_EQ(before.outputs.at({Attribute::Param0, 0, 0}), 0xAABBu);
    EXPECT_EQ(before.outputs.at({Attribute::Param0, 1, 0}), 0xCCDDu);
    EXPECT_EQ(before.outputs.at({Attribute::Param0, 2, 0}), 0x1234CCDDu);
    EXPECT_EQ(before.outputs.at({Attribute::Param0, 3, 0}), 0x12345678u);

    // With the explicit layout nothing changes.
    s.profile.has_explicit_workgroup_layout = true;
    // With the explicit workgroup layout the pass leaves both 16-bit loads as they are.
    SharedMemorySimplifyPass(s.program, s.profile);
    EXPECT_EQ(CountOps(*block, Opcode::LoadSharedU16), 2u);
    s.profile.has_explicit_workgroup_layout = false;
    SharedMemorySimplifyPass(s.program, s.profile);
    // Removes the replaced instructions that are left unused, so the counts below see only the
    // rewritten form.
    DeadCodeEliminationPass(s.program);
    EXPECT_EQ(CountOps(*block, Opcode::LoadSharedU16), 0u);
    EXPECT_EQ(CountOps(*block, Opcode::WriteSharedU16), 0u);
    // The 16-bit store is two atomics on the containing word, not a read-modify-write.
    EXPECT_EQ(CountOps(*block, Opcode::SharedAtomicAnd32), 2u);
    EXPECT_EQ(CountOps(*block, Opcode::SharedAtomicOr32), 2u);
    // VerifyProgram and CompareObservable return an empty string when there is nothing to report.
    EXPECT_EQ(Kv8Test::VerifyProgram(s.program), "");
    const auto after = Kv8Test::Evaluate(s.program, {});
    EXPECT_EQ(Kv8Test::CompareObservable(before, after), "");
}

TEST(SharedMemorySimplify, SixtyFourBitAccessesSplitUnlessThereAre64BitAtomics) {
    for (const bool with_atomic : {false, true}) {
        Shader1 s;
        Block* const block = s.Single();
        IREmitter ir{*block};
        // Little-endian: the word at byte 8 gets 0x33334444 and the word at byte 12 gets
        // 0x11112222.
        ir.WriteShared(64, ir.Imm64(u64{0x1111222233334444}), ir.Imm32(8u));
        if (with_atomic) {
            (void)ir.SharedAtomicIAdd(ir.Imm32(16u), ir.Imm64(u64{1}), false);
        }
        Out(ir, 0, U32{ir.LoadShared(32, false, ir.Imm32(8u))});
        Out(ir, 1, U32{ir.LoadShared(32, false, ir.Imm32(12u))});
        const Value wide = ir.LoadShared(64, false, ir.Imm32(8u));
        // The high half of the 64-bit load must match the 32-bit load at byte 12. This is checked
        // through CompareObservable.
        Out(ir, 2, U32{ir.CompositeExtract(ir.UnpackUint2x32(U64{wide}), 1)});
        (void)ir.LoadShared(16, false, ir.Imm32(2u));
        const auto before = Kv8Test::Evaluate(s.program, {});
        SharedMemorySimplifyPass(s.program, s.profile);
        DeadCodeEliminationPass(s.program);
        // Only when a 64-bit atomic is present do the 64-bit store and load survive the pass
        // unsplit.
        EXPECT_EQ(CountOps(*block, Opcode::WriteSharedU64), with_atomic ? 1u : 0u);
        EXPECT_EQ(CountOps(*block, Opcode::LoadSharedU64), with_atomic ? 1u : 0u);
        EXPECT_EQ(CountOps(*block, Opcode::LoadSharedU16), 0u);
        const auto after = Kv8Test::Evaluate(s.program, {});
        ASSERT_TRUE(after.Ok()) << after.error;
        EXPECT_EQ(after.outputs.at({Attribute::Param0, 0, 0}), 0x33334444u);
        EXPECT_EQ(after.outputs.at({Attribute::Param0, 1, 0}), 0x11112222u);
        EXPECT_EQ(Kv8Test::CompareObservable(before, after), "");
    }
}

TEST(SharedMemorySimplify, OtherStagesAreNotTouched) {
    Shader1 s{Shader::HwStage::Vertex};
    Block* const block = s.Single();
    IREmitter ir{*block};
    (void)ir.LoadShared(16, false, ir.Imm32(2u));
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(2000u));
    // 64 KiB is above the 32 KiB limit, yet a Vertex-stage program is still not moved: no 16-bit
    // rewrite and no buffer.
    s.runtime.hw.cs_info.shared_memory_size = 64 * 1024;
    SharedMemorySimplifyPass(s.program, s.profile);
    SharedMemoryToStoragePass(s.program, s.runtime, s.profile);
    EXPECT_EQ(CountOps(*block, Opcode::LoadSharedU16), 1u);
    EXPECT_TRUE(s.info.buffers.empty());
}

TEST(SharedMemoryToStorage, Decisions) {
    // One case per row. moves is whether the pass is expected to put shared memory in a buffer.
    struct Row {
        u32 size;
        bool with_u16;
        bool explicit_layout;
        bool moves;
    };
    const Row rows[] = {
        {16 * 1024, false, false, false}, // fits, one width
        {48 * 1024, false, false, true},  // too large
        {32 * 1024, false, false, false}, // exactly the limit
        {1024, true, false, true},        // two widths without the explicit layout
        {1024, true, true, false},        // two widths with it
    };
    for (const Row& row : rows) {
        Shader1 s;
        s.runtime.hw.cs_info.shared_memory_size = row.size;
        s.profile.has_explicit_workgroup_layout = row.explicit_layout;
        Block* const block = s.Single();
        IREmitter ir{*block};
        ir.WriteShared(32, ir.Imm32(7u), ir.Imm32(12u));
        if (row.with_u16) {
            (void)ir.LoadShared(16, false, ir.Imm32(2u));
        }
        SharedMemoryToStoragePass(s.program, s.runtime, s.profile);
        // The size is streamed so a failure names its row.
        EXPECT_EQ(s.info.shared_memory_in_buffer, row.moves) << row.size;
        EXPECT_EQ(s.info.buffers.size(), row.moves ? 1u : 0u);
        if (row.moves) {
            // The buffer added is of type SharedMemory and marked written, and the shared store
            // has been rewritten away.
            EXPECT_EQ(s.info.buffers[0].buffer_type, Shader::BufferType::SharedMemory);
            EXPECT_TRUE(s.info.buffers[0].is_written);
            EXPECT_EQ(CountOps(*block, Opcode::WriteSharedU32), 0u);
        }
    }
}

TEST(SharedMemoryToStorage, WaveScratchCountsTowardsTheLimit) {
    // 32 KiB of the shader's own plus the wave emulation's scratch exceeds a 32 KiB device.
    Shader1 s;
    // At exactly the limit this would stay, as the Decisions table shows. The ballot's scratch is
    // what pushes it over.
    s.runtime.hw.cs_info.shared_memory_size = 32 * 1024;
    s.runtime.hw.cs_info.workgroup_size = {128, 1, 1};
    s.profile.subgroup_size = 8;
    Block* const block = s.Single();
    IREmitter ir{*block};
    ir.WriteShared(32, ir.Imm32(7u), ir.Imm32(12u));
    (void)ir.Ballot(ir.Imm1(true));
    SharedMemoryToStoragePass(s.program, s.runtime, s.profile);
    EXPECT_TRUE(s.info.shared_memory_in_buffer);
    // Shared memory was already moved, so the extra workgroup memory reported afterwards is the
    // ballot scratch alone, 16 bytes here.
    LowerWave64BallotPass(s.program, s.runtime, s.profile);
    // Workgroup memory now holds only the scratch: two ballot words per wave.
    EXPECT_EQ(s.info.extra_shared_memory, 2u * 8);
}

TEST(SharedMemoryToStorage, AddressesAreElementsOfTheWorkgroupsRegion) {
    Shader1 s;
    s.runtime.hw.cs_info.shared_memory_size = 1024;
    Block* const block = s.Single();
    IREmitter ir{*block};
    Out(ir, 0, U32{ir.LoadShared(32, false, ir.Imm32(12u))});
    Out(ir, 1, U32{ir.UConvert(32, U16{ir.LoadShared(16, false, ir.Imm32(6u))})});
    const Value wide = ir.LoadShared(64, false, ir.Imm32(16u));
    Out(ir, 2, U32{ir.CompositeExtract(ir.UnpackUint2x32(U64{wide}), 1)});
    Out(ir, 3, U32{ir.SharedAtomicIAdd(ir.Imm32(12u), ir.Imm32(5u), false)});
    // Setting the explicit layout keeps mixed widths from forcing the move. The 512-byte limit
    // below the 1024-byte size forces it instead.
    s.profile.has_explicit_workgroup_layout = true; // keep the widths
    s.profile.shared_memory_limit = 512;            // and move for the size
    SharedMemoryToStoragePass(s.program, s.runtime, s.profile);
    ASSERT_TRUE(s.info.shared_memory_in_buffer);
    EvalInputs in;
    // Each workgroup's region is shared_memory_size (1024) bytes, so workgroup 3 addresses start
    // at byte 3 * 1024 of the buffer.
    in.attributes[{Attribute::WorkgroupIndex, 0, 0}] = 3;
    // 4 KiB covers the regions of workgroups 0 to 3. Slot 0 is the moved buffer because
    // info.buffers was empty before the pass.
    std::vector<u8> bytes(4 * 1024, 0);
    const auto put = [&](u32 offset, u32 word) { std::memcpy(&bytes[offset], &word, 4); };
    put(3 * 1024 + 12, 0xC0FFEEu);
    // The 16-bit load at byte 6 reads the high half of this word, 0xBEEF.
    put(3 * 1024 + 4, 0xBEEF0000u);
    // The 64-bit load at byte 16 takes its high half from byte 20, 0x12345678.
    put(3 * 1024 + 20, 0x12345678u);
    in.slot_buffers[0] = bytes;
    const auto r = Kv8Test::Evaluate(s.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0xC0FFEEu);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 0xBEEFu);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 2, 0}), 0x12345678u);
    // The atomic returns the old value. The load at byte 12 ran before it, so both outputs see
    // 0xC0FFEE.
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 3, 0}), 0xC0FFEEu);
    u32 word = 0;
    std::memcpy(&word, &r.slot_buffers.at(0)[3 * 1024 + 12], 4);
    EXPECT_EQ(word, 0xC0FFEEu + 5);
}

TEST(SharedMemoryToStorage, SixtyFourBitIncrementRefusesAndAFullListThrows) {
    {
        Shader1 s;
        s.runtime.hw.cs_info.shared_memory_size = 64 * 1024;
        Block* const block = s.Single();
        IREmitter ir{*block};
        (void)ir.SharedAtomicInc<U64>(ir.Imm32(0u), false);
        EXPECT_THROW(SharedMemoryToStoragePass(s.program, s.runtime, s.profile), ShaderRefused);
    }
    Shader1 s;
    s.runtime.hw.cs_info.shared_memory_size = 64 * 1024;
    Block* const block = s.Single();
    IREmitter ir{*block};
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    // Fills info.buffers until try_push_back reports no room, so the pass cannot add its buffer
    // and throws std::bad_alloc.
    while (s.info.buffers.try_push_back(Shader::BufferResource{})) {
    }
    EXPECT_THROW(SharedMemoryToStoragePass(s.program, s.runtime, s.profile), std::bad_alloc);
}

// A 48 KiB workgroup on a 32 KiB device: every invocation writes its part, a barrier, then each
// reads another's. The spilled program run as a workgroup gives what the unspilled one gives.
TEST(SharedMemoryToStorage, FortyEightKibWorkgroupSpillsAndComputesTheSame) {
    Shader1 s;
    s.runtime.hw.cs_info.shared_memory_size = 48 * 1024;
    s.runtime.hw.cs_info.workgroup_size = {64, 1, 1};
    Block* const block = s.Single();
    IREmitter ir{*block};
    // 64 invocations times 768 bytes each is 49152 bytes, the whole 48 KiB.
    const U32 index = ir.GetAttributeU32(Attribute::LocalInvocationIndex, 0);
    // Invocation i owns bytes [i * 768, i * 768 + 768): 192 words, here every 16th written.
    for (u32 k = 0; k < 12; ++k) {
        // Address index * 768 + k * 64 and value index * 1000 + k. For example, invocation 5 with
        // k = 1 writes 5001 at byte 3904.
        const U32 address{ir.IAdd(U32{ir.IMul(index, ir.Imm32(768u))}, ir.Imm32(k * 64))};
        const U32 value{ir.IAdd(U32{ir.IMul(index, ir.Imm32(1000u))}, ir.Imm32(k))};
        ir.WriteShared(32, value, address);
    }
    ir.Barrier();
    // Reads from invocation (index + 17) mod 64, so each invocation sums another's words. The
    // barrier above is what orders those reads after the writes.
    const U32 other{ir.BitwiseAnd(U32{ir.IAdd(index, ir.Imm32(17u))}, ir.Imm32(63u))};
    U32 sum = ir.Imm32(0u);
    for (u32 k = 0; k < 12; ++k) {
        const U32 address{ir.IAdd(U32{ir.IMul(other, ir.Imm32(768u))}, ir.Imm32(k * 64))};
        sum = U32{ir.IAdd(sum, U32{ir.LoadShared(32, false, address)})};
    }
    // Each invocation's sum goes to the buffer in slot 7, which the test sizes as 64 words.
    ir.StoreBufferU32(1, ir.Imm32(7u), index, sum, {});

    Kv8Test::WorkgroupInputs in;
    in.size = {64, 1, 1};
    in.common.slot_buffers[7].assign(64 * 4, 0);
    // The reference run has the full 48 KiB of workgroup memory.
    in.common.lds_size = 48 * 1024;
    const auto reference = Kv8Test::EvaluateWorkgroup(s.program, in);
    ASSERT_TRUE(reference.Ok()) << reference.error;

    SharedMemorySimplifyPass(s.program, s.profile);
    SharedMemoryToStoragePass(s.program, s.runtime, s.profile);
    ASSERT_TRUE(s.info.shared_memory_in_buffer);
    EXPECT_EQ(CountOps(*block, Opcode::WriteSharedU32), 0u);
    EXPECT_EQ(CountOps(*block, Opcode::LoadSharedU32), 0u);
    // The pass appended the spill buffer last.
    const u32 slot = static_cast<u32>(s.info.buffers.size() - 1);
    // After the move the workgroup memory is the device's 32 KiB. The spilled program must not
    // need more.
    in.common.lds_size = 32 * 1024;
    in.common.attributes[{Attribute::WorkgroupIndex, 0, 0}] = 2;
    // Three 48 KiB regions, so workgroup 2 uses the last one and regions 0 and 1 must stay zero.
    in.common.slot_buffers[slot].assign(3 * 48 * 1024, 0);
    const auto spilled = Kv8Test::EvaluateWorkgroup(s.program, in);
    ASSERT_TRUE(spilled.Ok()) << spilled.error;
    EXPECT_EQ(spilled.slot_buffers.at(7), reference.slot_buffers.at(7));
    // Workgroup 2's region holds the data; the others are untouched.
    const std::vector<u8>& spill = spilled.slot_buffers.at(slot);
    u32 word = 0;
    // Workgroup 2's region base plus invocation 5's part plus k = 1 gives the word holding 5 *
    // 1000 + 1.
    std::memcpy(&word, &spill[2 * 48 * 1024 + 5 * 768 + 64], 4);
    EXPECT_EQ(word, 5001u);
    EXPECT_TRUE(
        std::all_of(spill.begin(), spill.begin() + 2 * 48 * 1024, [](u8 b) { return b == 0; }));
    // Invocation 0 reads invocation 17, so its sum is 12 * 17000 + (0 + ... + 11) = 204066.
    u32 expected = 0;
    for (u32 k = 0; k < 12; ++k) {
        expected += 17 * 1000 + k;
    }
    std::memcpy(&word, reference.slot_buffers.at(7).data(), 4);
    EXPECT_EQ(word, expected);
}

// ---- barriers --------------------------------------------------------------------------------

struct BarrierShader : Shader1 {
    // The barrier tests start with the flag that asks for barriers set. Cases that test without it
    // clear it again.
    BarrierShader() {
        profile.needs_lds_barriers = true;
    }
    void Run() {
        SharedMemoryBarrierPass(program, runtime, profile);
    }
};

/// The opcodes of a block with barriers as 'B', reads 'r', writes 'w', others '.'.
std::string Shape(const Block& block) {
    // Attribute reads and comparisons are skipped, so branch conditions do not show up in the
    // shape.
    std::string text;
    for (const Inst& inst : block) {
        switch (inst.GetOpcode()) {
        case Opcode::Barrier:
            text += 'B';
            break;
        case Opcode::LoadSharedU32:
            text += 'r';
            break;
        case Opcode::WriteSharedU32:
            text += 'w';
            break;
        case Opcode::GetAttributeU32:
        case Opcode::IEqual32:
        case Opcode::ULessThan32:
            break;
        default:
            text += '.';
            break;
        }
    }
    return text;
}

TEST(SharedMemoryBarrier, PlacementInABlock) {
    BarrierShader s;
    Block* const block = s.Single();
    IREmitter ir{*block};
    // Two writes in a row need no barrier between them. A barrier separates a write from a later
    // read and a read from a later write. The '.' is the Epilogue.
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    ir.WriteShared(32, ir.Imm32(2u), ir.Imm32(4u));
    (void)ir.LoadShared(32, false, ir.Imm32(8u));
    ir.WriteShared(32, ir.Imm32(3u), ir.Imm32(12u));
    ir.Epilogue();
    s.Run();
    // Barriers in front of the read and the last write, and at the end of the block.
    EXPECT_EQ(Shape(*block), "wwBrBw.B");
}

TEST(SharedMemoryBarrier, OnlyForSixtyFourInvocationsWithSharedMemoryWhenAsked) {
    // Each variant removes one condition: 32 invocations, no shared memory, the flag off, or a
    // non-compute stage. Each alone must leave the block without barriers.
    for (const int variant : {0, 1, 2, 3}) {
        BarrierShader s;
        if (variant == 0) {
            s.runtime.hw.cs_info.workgroup_size = {32, 1, 1};
        } else if (variant == 1) {
            s.runtime.hw.cs_info.shared_memory_size = 0;
        } else if (variant == 2) {
            s.profile.needs_lds_barriers = false;
        } else {
            s.info.stage = Shader::HwStage::Vertex;
        }
        Block* const block = s.Single();
        IREmitter ir{*block};
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        (void)ir.LoadShared(32, false, ir.Imm32(8u));
        s.Run();
        EXPECT_EQ(Shape(*block), "wr") << variant;
    }
}

TEST(SharedMemoryBarrier, DivergentRegionsGetOneBarrierAtTheirMerge) {
    for (const Attribute source :
         {Attribute::LocalInvocationId, Attribute::LocalInvocationIndex, Attribute::WorkgroupId}) {
        BarrierShader s;
        Block* const entry = s.NewBlock();
        Block* const outer = s.NewBlock();
        Block* const inner = s.NewBlock();
        Block* const inner_merge = s.NewBlock();
        Block* const merge = s.NewBlock();
        IREmitter ir{*entry};
        const U32 id = ir.GetAttributeU32(source, 0);
        // c1 is id < 10 and c2 is id == 3. With a per-invocation id these differ between
        // invocations, so the branches diverge.
        const U1 c1 = ir.ILessThan(id, ir.Imm32(10u), false);
        const U1 c2 = ir.IEqual(id, ir.Imm32(3u));
        IREmitter{*outer}.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        IREmitter{*inner}.WriteShared(32, ir.Imm32(2u), ir.Imm32(4u));
        (void)IREmitter{*merge}.LoadShared(32, false, ir.Imm32(4u));
        s.Node(N::Block, entry);
        AbstractSyntaxNode if1{};
        if1.type = N::If;
        if1.data.if_node = {c1, outer, merge};
        s.program.syntax_list.push_back(if1);
        s.Node(N::Block, outer);
        AbstractSyntaxNode if2{};
        if2.type = N::If;
        if2.data.if_node = {c2, inner, inner_merge};
        s.program.syntax_list.push_back(if2);
        s.Node(N::Block, inner);
        AbstractSyntaxNode end2{};
        end2.type = N::EndIf;
        end2.data.end_if.merge = inner_merge;
        s.program.syntax_list.push_back(end2);
        s.Node(N::Block, inner_merge);
        AbstractSyntaxNode end1{};
        end1.type = N::EndIf;
        end1.data.end_if.merge = merge;
        s.program.syntax_list.push_back(end1);
        s.Node(N::Block, merge);
        s.Node(N::Return);
        s.Finish();
        s.Run();
        // WorkgroupId is the same for the whole workgroup, so every invocation takes the same
        // branches.
        if (source == Attribute::WorkgroupId) {
            // Uniform conditions: the blocks get their own barriers.
            EXPECT_EQ(Shape(*outer), "wB");
            EXPECT_EQ(Shape(*inner), "wB");
            EXPECT_EQ(Shape(*inner_merge), "");
            EXPECT_EQ(Shape(*merge), "rB");
        } else {
            // In divergent regions no barrier is placed inside the branches. One goes in front of
            // the read at the merge, where all invocations meet again.
            EXPECT_EQ(Shape(*outer), "w") << NameOf(source);
            EXPECT_EQ(Shape(*inner), "w");
            EXPECT_EQ(Shape(*inner_merge), "");
            EXPECT_EQ(Shape(*merge), "BrB");
        }
    }
}

/// entry; Loop { body; continue } Repeat while the count from `source` is below 10; merge.
struct LoopShader : BarrierShader {
    // Default member initialisers run after the base constructors, so NewBlock already has the
    // pools and program. The blocks are created in program order for Finish.
    Block* entry = NewBlock();
    Block* body = NewBlock();
    Block* cont = NewBlock();
    Block* merge = NewBlock();

    explicit LoopShader(Attribute source) {
        IREmitter ir{*entry};
        const U32 id = ir.GetAttributeU32(source, 0);
        const U1 again = ir.ILessThan(id, ir.Imm32(10u), false);
        Node(N::Block, entry);
        AbstractSyntaxNode loop{};
        loop.type = N::Loop;
        loop.data.loop = {body, cont, merge};
        program.syntax_list.push_back(loop);
        Node(N::Block, body);
        Node(N::Block, cont);
        AbstractSyntaxNode repeat{};
        repeat.type = N::Repeat;
        // Repeat goes back to body while again holds and otherwise continues to merge.
        repeat.data.repeat = {again, body, merge};
        program.syntax_list.push_back(repeat);
        Node(N::Block, merge);
        Node(N::Return);
        Finish();
    }
};

TEST(SharedMemoryBarrier, UniformLoopBodiesEndInABarrier) {
    LoopShader s{Attribute::WorkgroupId};
    IREmitter ir{*s.body};
    (void)ir.LoadShared(32, false, ir.Imm32(4u));
    ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
    s.Run();
    // A barrier after the read and after the write, and another in the continue block before the
    // next iteration.
    EXPECT_EQ(Shape(*s.body), "rBwB");
    // What an iteration stores is read by the next one only after every invocation got here.
    EXPECT_EQ(Shape(*s.cont), "B");
    EXPECT_EQ(Shape(*s.merge), "");
}

TEST(SharedMemoryBarrier, DivergentLoopsThatWriteAndReadAreRefused) {
    {
        LoopShader s{Attribute::LocalInvocationId};
        IREmitter ir{*s.body};
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        (void)ir.LoadShared(32, false, ir.Imm32(4u));
        try {
            // A divergent loop body that both writes and reads cannot be ordered, so the pass is
            // expected to throw ShaderRefused with this message.
            s.Run();
            ADD_FAILURE() << "not refused";
        } catch (const ShaderRefused& refused) {
            EXPECT_NE(std::string{refused.what()}.find("written and read in a divergent loop"),
                      std::string::npos);
        }
    }
    {
        // Only reads: nothing to order inside; one barrier where the invocations meet again.
        LoopShader s{Attribute::LocalInvocationId};
        IREmitter ir{*s.body};
        (void)ir.LoadShared(32, false, ir.Imm32(4u));
        s.Run();
        EXPECT_EQ(Shape(*s.body), "r");
        EXPECT_EQ(Shape(*s.cont), "");
        EXPECT_EQ(Shape(*s.merge), "B");
    }
}

TEST(SharedMemoryBarrier, RunsWhereOneConsoleWaveSpansSeveralSubgroups) {
    struct Case {
        u32 invocations;
        u32 subgroup;
        bool barriers;
    };
    // Rows with barriers are those with at most 64 invocations and a subgroup smaller than the
    // workgroup. With needs_lds_barriers cleared, that alone decides.
    for (const Case c : {Case{64, 8, true}, Case{32, 8, true}, Case{64, 32, true},
                         Case{32, 32, false}, Case{64, 64, false}, Case{128, 8, false}}) {
        BarrierShader s;
        s.profile.needs_lds_barriers = false;
        s.profile.subgroup_size = c.subgroup;
        s.runtime.hw.cs_info.workgroup_size = {c.invocations, 1, 1};
        Block* const block = s.Single();
        IREmitter ir{*block};
        ir.WriteShared(32, ir.Imm32(1u), ir.Imm32(0u));
        (void)ir.LoadShared(32, false, ir.Imm32(8u));
        s.Run();
        EXPECT_EQ(Shape(*block), c.barriers ? "wBrB" : "wr") << c.invocations << " " << c.subgroup;
    }
}

TEST(SharedMemoryBarrier, DivergentBranchesReadOnlyWhatTheInvocationStored) {
    for (const bool other_address : {false, true}) {
        BarrierShader s;
        Block* const entry = s.NewBlock();
        Block* const body = s.NewBlock();
        Block* const merge = s.NewBlock();
        IREmitter ir{*entry};
        const U32 id = ir.GetAttributeU32(Attribute::LocalInvocationId, 0);
        // own is id * 4, the invocation's own word, and next is the following invocation's word.
        const U32 own{ir.ShiftLeftLogical(id, ir.Imm32(2u))};
        const U32 next{ir.IAdd(own, ir.Imm32(4u))};
        // Invocations below 32 take the branch and the rest skip it, so the branch is divergent.
        const U1 cond = ir.ILessThan(id, ir.Imm32(32u), false);
        IREmitter body_ir{*body};
        body_ir.WriteShared(32, ir.Imm32(1u), own);
        (void)body_ir.LoadShared(32, false, other_address ? next : own);
        s.Node(N::Block, entry);
        s.If(cond, body, merge);
        s.Node(N::Block, body);
        s.EndIf(merge);
        s.Node(N::Block, merge);
        s.Node(N::Return);
        s.Finish();
        if (other_address) {
            // Another lane's store, which only a barrier inside the branch could order.
            EXPECT_THROW(s.Run(), ShaderRefused);
        } else {
            s.Run();
            EXPECT_EQ(Shape(*body), "wr");
            // Reading back its own store needs no barrier inside the branch. A single barrier goes
            // at the merge.
            EXPECT_EQ(Shape(*merge), "B");
        }
    }
}

} // namespace
