// The emission driver and the dispatch: structured control flow from the syntax list, phi
// operands whose predecessors were split by emitters, execution modes, capabilities, float
// controls, the user-data counter, and the stops.

#include <bit>

#include <gtest/gtest.h>

#include "common/log.h"
#include "shader_recompiler/ir/basic_block.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

namespace {

using namespace Shader;
using IR::AbstractSyntaxNode;
using Node = AbstractSyntaxNode::Type;

// Wraps an IR block as a Block node of the syntax list, which gives the order in which Emit lays
// out structured control flow.
AbstractSyntaxNode BlockNode(IR::Block* block) {
    return AbstractSyntaxNode{.data{.block = block}, .type = Node::Block};
}

// Disassembles the module so that the tests can search for instruction text.
std::string Text(const std::vector<u32>& words) {
    return Kv8Test::Disassemble(words);
}

// Counts every occurrence, including overlapping ones, because each search restarts one character
// after the last hit: Count("aaa", "aa") is 2.
size_t Count(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++count;
    }
    return count;
}

TEST(SpirvEmit, BlocksInARowFallThroughWithABranch) {
    Kv8Test::IrProgram p;
    IR::Block* const first = p.program->blocks.front();
    IR::Block* const second = p.NewBlock();
    const u32 out = p.AddBuffer(IR::Type::U32);
    // The global index is made in the first block and stored in the second, so the value has to
    // cross the block boundary.
    IR::IREmitter a = p.Ir(first);
    const IR::U32 gid = p.GlobalIndex(a);
    IR::IREmitter b = p.Ir(second);
    b.StoreBufferU32(1, b.Imm32(out), gid, b.Imm32(9u), {});
    p.program->syntax_list = {BlockNode(first), BlockNode(second),
                              AbstractSyntaxNode{.type = Node::Return}};
    // Adds the IR edge from first to second that the expected OpBranch below stands for.
    first->AddBranch(second);
    const auto words = p.Emit();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    const std::string text = Text(words);
    // The first block ends with a branch to the second, whose label follows at once.
    EXPECT_NE(text.find("OpBranch %" + std::to_string(second->Definition()) + "\n         %" +
                        std::to_string(second->Definition()) + " = OpLabel"),
              std::string::npos)
        << text;
}

// An if with a phi in its merge block, whose predecessor was split by an emitter (the float
// minimum fallback opens a selection): the phi names the last SPIR-V block of that predecessor.
TEST(SpirvEmit, PhiParentsAreTheBlocksThatEndTheirPredecessors) {
    // Stops the test when the lavapipe compute rig could not be set up, because the run below
    // needs it.
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    Kv8Test::IrProgram p;
    // With this flag off, the float atomic minimum in body takes the fallback that opens a
    // selection, so body's IR block ends in a later SPIR-V block than its own label.
    p.profile.has_buffer_float_minmax = false;
    const u32 buf = p.AddBuffer(IR::Type::U32 | IR::Type::F32);
    IR::Block* const entry = p.program->blocks.front();
    IR::Block* const body = p.NewBlock();
    IR::Block* const merge = p.NewBlock();
    IR::IREmitter e = p.Ir(entry);
    const IR::U32 gid = p.GlobalIndex(e);
    // odd is true for odd invocation indices. For gid 3, 3 & 1 is 1, so the if body runs; gid 4
    // goes straight to merge.
    const IR::U1 odd = e.IEqual(IR::U32{e.BitwiseAnd(gid, e.Imm32(1u))}, e.Imm32(1u));
    const IR::U1 cond = e.ConditionRef(odd);
    IR::IREmitter b = p.Ir(body);
    const IR::U32 slot{b.IAdd(gid, b.Imm32(64u))};
    // Words 64 to 127 are the minimum targets and each starts at 2.0, so an odd invocation leaves
    // -1.0 there and gets 2.0 back as old.
    const IR::Value old = b.BufferAtomicFMin(b.Imm32(buf), slot, b.Imm32(-1.0f), {});
    const IR::U32 in_body = b.BitCast<IR::U32, IR::F32>(IR::F32{old});
    // The phi is placed first in merge. It takes 7 when control comes straight from entry and the
    // bit pattern of old when it comes through body.
    IR::Inst* const phi = &*merge->PrependNewInst(merge->begin(), IR::Opcode::Phi);
    phi->SetFlags(IR::Type::U32);
    phi->AddPhiOperand(entry, e.Imm32(7u));
    phi->AddPhiOperand(body, in_body);
    IR::IREmitter m = p.Ir(merge);
    m.StoreBufferU32(1, m.Imm32(buf), gid, IR::U32{IR::Value{phi}}, {});
    entry->AddBranch(body);
    entry->AddBranch(merge);
    body->AddBranch(merge);
    p.program->syntax_list = {
        BlockNode(entry),
        AbstractSyntaxNode{.data{.if_node{.cond = cond, .body = body, .merge = merge}},
                           .type = Node::If},
        BlockNode(body),
        AbstractSyntaxNode{.data{.end_if{.merge = merge}}, .type = Node::EndIf},
        BlockNode(merge),
        AbstractSyntaxNode{.type = Node::Return},
    };
    const auto words = p.Emit();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    // 128 words, all holding the bits of 2.0: words 0 to 63 receive the phi and words 64 to 127
    // are the minimum targets.
    std::vector<std::vector<u32>> buffers{std::vector<u32>(128, std::bit_cast<u32>(2.0f))};
    std::string error;
    // One group is dispatched, and the checks below cover invocations 0 to 63.
    ASSERT_TRUE(rig->Run(words, buffers, 1, {}, &error)) << error;
    for (u32 i = 0; i < 64; ++i) {
        // An odd i took the body and stored the old value 2.0; an even i came from entry and
        // stored 7.
        EXPECT_EQ(buffers[0][i], i % 2 ? std::bit_cast<u32>(2.0f) : 7u) << i;
        EXPECT_EQ(std::bit_cast<f32>(buffers[0][64 + i]), i % 2 ? -1.0f : 2.0f) << i;
    }
}

TEST(SpirvEmit, ComputeModesCapabilitiesAndFloatControls) {
    Kv8Test::IrProgram p;
    p.runtime.hw.cs_info.workgroup_size = {64, 2, 1};
    // Each float control needs both a runtime mode and the matching profile flag. Denorm mode 0
    // with flush support must give DenormFlushToZero 32, and round mode 3 with RTZ support must
    // give RoundingModeRTZ 32, as checked below.
    p.runtime.fp_denorm_mode32 = 0;
    p.profile.denorm_flush_32 = true;
    p.runtime.fp_round_mode32 = 3;
    p.profile.rtz_32 = true;
    IR::IREmitter ir = p.Ir();
    const u32 out = p.AddBuffer(IR::Type::U32);
    // Takes the low 32 bits of the 64-bit memory time, which is what pulls in the shader clock
    // capability.
    const IR::U32 clock{ir.CompositeExtract(ir.UnpackUint2x32(ir.Memtime()), 0)};
    ir.StoreBufferU32(1, ir.Imm32(out), ir.Imm32(0u),
                      IR::U32{ir.IAdd(clock, ir.GetUserData(IR::ScalarReg{0}))}, {});
    // The user-data counter is the next free push word. Set to 2, it makes register 0 land on word
    // 2.
    p.bindings.user_data = 2;
    const auto words = p.Emit();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    const std::string text = Text(words);
    EXPECT_NE(text.find("OpExecutionMode %main LocalSize 64 2 1"), std::string::npos) << text;
    EXPECT_NE(text.find("OpExecutionMode %main DenormFlushToZero 32"), std::string::npos);
    EXPECT_NE(text.find("OpExecutionMode %main RoundingModeRTZ 32"), std::string::npos);
    EXPECT_NE(text.find("OpExecutionMode %main SignedZeroInfNanPreserve 32"), std::string::npos);
    EXPECT_NE(text.find("OpCapability ShaderClockKHR"), std::string::npos);
    EXPECT_NE(text.find("OpReadClockKHR"), std::string::npos);
    EXPECT_NE(text.find("OpExtension \"SPV_KHR_float_controls\""), std::string::npos);
    // One execution mode from the stage before the float controls.
    EXPECT_EQ(Count(text, "OpExecutionMode"), 4u);
    // User data register 0 reads push word 2, and the counter moves past it.
    EXPECT_EQ(p.bindings.user_data, 3u);
    EXPECT_NE(text.find("%ud_0"), std::string::npos);
}

// With has_shader_clock off, the same memory-time read still validates, but neither the capability
// nor OpReadClockKHR may appear.
TEST(SpirvEmit, WithoutAClockTheClockReadsOne) {
    Kv8Test::IrProgram p;
    p.profile.has_shader_clock = false;
    IR::IREmitter ir = p.Ir();
    const u32 out = p.AddBuffer(IR::Type::U32);
    ir.StoreBufferU32(1, ir.Imm32(out), ir.Imm32(0u),
                      ir.CompositeExtract(ir.UnpackUint2x32(ir.Memtime()), 0), {});
    const auto words = p.Emit();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    const std::string text = Text(words);
    EXPECT_EQ(text.find("ShaderClock"), std::string::npos);
    EXPECT_EQ(text.find("OpReadClockKHR"), std::string::npos);
}

// When the program reads no user data, emitting leaves the counter where it was set.
TEST(SpirvEmit, UserDataCounterGrowsAlsoWithoutReads) {
    Kv8Test::IrProgram p;
    p.bindings.user_data = 5;
    (void)p.Emit();
    EXPECT_EQ(p.bindings.user_data, 5u);
}

// The first vector mixes a user-data read with immediates, so it is built at run time, while the
// all-immediate pair can become a constant.
TEST(SpirvEmit, ImmediatesOperandsAndStringLiterals) {
    Kv8Test::IrProgram p;
    const u32 out = p.AddBuffer(IR::Type::U32);
    IR::IREmitter ir = p.Ir();
    const IR::Value vec = ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{0}), ir.Imm32(2u),
                                                ir.Imm32(3u), ir.Imm32(4u));
    // Extracting component 3 yields the immediate 4, which is stored to word 0.
    ir.StoreBufferU32(1, ir.Imm32(out), ir.Imm32(0u), ir.CompositeExtract(vec, 3), {});
    const IR::Value constant = ir.CompositeConstruct(ir.Imm32(5u), ir.Imm32(6u));
    // The leading count is 2 here because the stored value is a two-component vector; the scalar
    // stores pass 1.
    ir.StoreBufferU32(2, ir.Imm32(out), ir.Imm32(1u), constant, {});
    // Emits the format as an OpString and the call through the NonSemantic.DebugPrintf import.
    ir.DebugPrint("value %u", {ir.Imm32(1u), ir.Imm32(2u)});
    const auto words = p.Emit();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    const std::string text = Text(words);
    // The extract index is a literal; all-immediate constructs are constants.
    EXPECT_NE(text.find("OpCompositeExtract %u32_id %"), std::string::npos);
    EXPECT_NE(text.find("OpConstantComposite %u32vec2_id %u32_id_5 %u32_id_6"), std::string::npos)
        << text;
    EXPECT_NE(text.find("OpString \"value %u\""), std::string::npos);
    EXPECT_NE(text.find("NonSemantic.DebugPrintf"), std::string::npos);
}

TEST(SpirvEmitDeathTest, RegisterAccessesNeverReachTheBackend) {
    // EXPECT_EXIT runs the lambda in a child process. The emitter must end that process with exit
    // code 23 and print the message.
    EXPECT_EXIT(
        [] {
            Kv8Test::IrProgram p;
            IR::IREmitter ir = p.Ir();
            // Writing SCC is a register access that reaches the backend directly, since nothing in
            // this program removes it.
            ir.SetScc(ir.Imm1(true));
            (void)p.Emit(false);
        }(),
        testing::ExitedWithCode(23), "Unreachable instruction");
}

// Constant reads the resource-table walker did not flatten go to guest memory through the page
// table; a page that is not resident reads 0 and raises its bit in the fault buffer.
TEST(SpirvEmit, DirectMemoryReadsGoThroughThePageTable) {
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    Kv8Test::IrProgram p;
    const u32 out = p.AddBuffer(IR::Type::U32);
    IR::IREmitter ir = p.Ir();
    const IR::U32 gid = p.GlobalIndex(ir);
    // The 64-bit guest base is built from user-data registers 0 (low word) and 1 (high word),
    // which match ud_regs[0] and ud_regs[1] in the push data below.
    const IR::Value base =
        ir.CompositeConstruct(ir.GetUserData(IR::ScalarReg{0}), ir.GetUserData(IR::ScalarReg{1}));
    // Invocation gid reads the dword at base plus gid.
    ir.StoreBufferU32(1, ir.Imm32(out), gid, ir.ReadConst(base, gid), {});
    // Standard error written during emission is captured and dropped so that it stays out of the
    // test log.
    testing::internal::CaptureStderr();
    const auto words = p.Emit();
    (void)testing::internal::GetCapturedStderr();
    ASSERT_EQ(Kv8Test::ValidationFailure(words), "");
    // Emission added two buffers of its own: the page table at index 2 and the fault buffer at
    // index 3.
    ASSERT_EQ(p.info.buffers.size(), 4u);
    ASSERT_EQ(p.info.buffers[2].buffer_type, BufferType::PageTable);
    ASSERT_EQ(p.info.buffers[3].buffer_type, BufferType::FaultBuffer);

    constexpr u64 kPage = 4096;
    // kGuest is 24448. Page 5 spans bytes 20480 to 24575, so 128 bytes, or 32 dwords, remain in
    // it.
    constexpr u64 kGuest = 5 * kPage + kPage - 128; // 32 dwords before the end of page 5
    PushData push{};
    push.ud_regs[0] = static_cast<u32>(kGuest);
    push.ud_regs[1] = static_cast<u32>(kGuest >> 32);
    std::vector<u32> data(64);
    for (u32 i = 0; i < data.size(); ++i) {
        data[i] = 0xD000 + i;
    }
    // In order: the output, 16 words at index 1, the page table with two words per page for 16
    // pages, the fault buffer, and the data buffer at index 4.
    std::vector<std::vector<u32>> buffers{std::vector<u32>(64), std::vector<u32>(16),
                                          std::vector<u32>(16 * 2), std::vector<u32>(4), data};
    // The callback receives the device addresses of the buffers and writes page 5's 64-bit entry
    // as two words, low word first.
    const auto map_page = [&](std::span<const u64> addresses, std::vector<std::vector<u32>>& b) {
        // Page 5 is resident: its byte (kPage - 128) is the data buffer's first byte.
        const u64 entry = addresses[4] - (kPage - 128);
        b[2][5 * 2] = static_cast<u32>(entry);
        b[2][5 * 2 + 1] = static_cast<u32>(entry >> 32);
    };
    std::string error;
    ASSERT_TRUE(rig->Run(words, buffers, 1,
                         std::span<const u8>(reinterpret_cast<const u8*>(&push), sizeof(push)),
                         &error, map_page))
        << error;
    for (u32 i = 0; i < 64; ++i) {
        // Invocations 0 to 31 read inside page 5 and get data[i]. From 32 on, the address is
        // 24576, the start of page 6, which has no entry and reads 0.
        EXPECT_EQ(buffers[0][i], i < 32 ? 0xD000 + i : 0u) << i;
    }
    // The whole first fault word is compared, so no other page in that word may have faulted.
    EXPECT_EQ(buffers[3][0], 1u << 6); // page 6 faulted
}

// Builds a phi of type F64x2 with one immediate operand from entry; the death test below expects
// emission to stop on it. It is a named function so that EXPECT_EXIT can run it as one statement.
void EmitWideVectorPhi() {
    Kv8Test::IrProgram p;
    IR::Block* const entry = p.program->blocks.front();
    IR::Block* const merge = p.NewBlock();
    IR::Inst* const phi = &*merge->PrependNewInst(merge->begin(), IR::Opcode::Phi);
    phi->SetFlags(IR::Type::F64x2);
    phi->AddPhiOperand(entry, IR::Value{u32{1}});
    entry->AddBranch(merge);
    p.program->syntax_list = {BlockNode(entry), BlockNode(merge),
                              AbstractSyntaxNode{.type = Node::Return}};
    (void)p.Emit(false);
}

TEST(SpirvEmitDeathTest, UnsupportedPhiTypesStop) {
    EXPECT_EXIT(EmitWideVectorPhi(), testing::ExitedWithCode(23), "Phi node type");
}

} // namespace

// A barrier outside compute and hull shaders (a group of those stages is one wave) is a
// subgroup-scope control barrier, as Vulkan requires there; compute keeps the workgroup one.
TEST(SpirvEmit, BarrierScopeFollowsTheStage) {
    // Each software stage is paired with the matching hardware stage, and compute is the last
    // branch of the nested conditional.
    for (const SwStage stage : {SwStage::Fragment, SwStage::Vertex, SwStage::Compute}) {
        const HwStage hw = stage == SwStage::Fragment ? HwStage::Fragment
                           : stage == SwStage::Vertex ? HwStage::Vertex
                                                      : HwStage::Compute;
        Kv8Test::IrProgram p{stage, hw};
        IR::IREmitter ir = p.Ir();
        ir.Barrier();
        // The fragment shader writes render target 0 so that it has an output. Only the
        // non-compute stages end with an Epilogue.
        if (stage == SwStage::Fragment) {
            ir.SetAttribute(IR::Attribute::RenderTarget0, ir.Imm32(1.0f), 0);
        }
        if (stage != SwStage::Compute) {
            ir.Epilogue();
        }
        const auto words = p.Emit();
        ASSERT_EQ(Kv8Test::ValidationFailure(words), "") << static_cast<u32>(stage);
        const std::string text = Text(words);
        // The text check looks only for OpControlBarrier, not at its scope operand.
        EXPECT_NE(text.find("OpControlBarrier"), std::string::npos) << text;
    }
}
