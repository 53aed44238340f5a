// Tessellation transforms, ring access elimination and the clip-distance passes.

#include <bit>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "../../frontend/llvm_mc.h"
#include "ir_eval.h"
#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using namespace Shader::IR;
using namespace Shader::Optimization;
using Kv8Test::EvalInputs;
using Kv8Test::EvalResult;
using Shader::HwStage;
using Shader::SwStage;

// The tessellation constants live at this guest address; the reader below serves them.
constexpr u64 TessConstantsAddress = 0x2000;
// Global so the plain function ReadConstants can serve it. Each Tess constructor resets it before
// filling the fields its tests depend on.
Shader::TessellationDataConstantBuffer g_constants{};

// Serves guest reads that fall wholly inside g_constants placed at TessConstantsAddress and fails
// all others. For example, address 0x2008 with size 4 copies bytes 8 to 11, while 0x1FFC is below
// the base and returns false.
bool ReadConstants(VAddr address, void* dst, std::size_t size) {
    if (address < TessConstantsAddress ||
        address + size > TessConstantsAddress + sizeof(g_constants)) {
        return false;
    }
    std::memcpy(dst, reinterpret_cast<const u8*>(&g_constants) + (address - TessConstantsAddress),
                size);
    return true;
}

// A one-block program for a hardware/software stage pair. The constructor sets the stage on both
// Info and RuntimeInfo and makes the first block the whole post order. Tests that add blocks must
// rebuild post_order_blocks themselves.
struct Stage {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Shader::RuntimeInfo runtime;
    // Sixteen zeroed dwords. Tests edit them, and Bind then publishes them.
    std::vector<u32> user_data = std::vector<u32>(16, 0);
    Block* block{};

    Stage(HwStage hw, SwStage sw) : runtime{sw, hw} {
        info.stage = hw;
        info.l_stage = sw;
        block = NewBlock();
        program.post_order_blocks = {block};
    }
    Block* NewBlock() {
        Block* const b = pools.block_pool.Create(pools.inst_pool);
        program.blocks.push_back(b);
        return b;
    }
    // Copies user_data into both Info fields. Edits made to user_data after this call are not seen
    // by Info, so it runs last, inside Run.
    void Bind() {
        info.user_data = user_data;
        info.flat_buf = user_data;
    }
};

/// A hull or domain shader whose tessellation-constant descriptor lies in user data 2-5.
struct Tess : Stage {
    // Emits into the first block. Each test appends its body here before Run.
    IREmitter ir;
    // Descriptor built from user data words 2 to 5. Word 2 holds TessConstantsAddress and the rest
    // stay zero.
    Value handle;

    explicit Tess(bool hull)
        : Stage(hull ? HwStage::Hull : HwStage::Vertex,
                hull ? SwStage::TessellationControl : SwStage::TessellationEval),
          ir{*block} {
        // Routes the passes' guest reads to ReadConstants, which is how the strides and bases
        // checked below reach hs_info.
        Shader::SetGuestMemoryReader(&ReadConstants);
        user_data[2] = static_cast<u32>(TessConstantsAddress);
        handle = ir.CompositeConstruct(ir.GetUserData(ScalarReg{2}), ir.GetUserData(ScalarReg{3}),
                                       ir.GetUserData(ScalarReg{4}), ir.GetUserData(ScalarReg{5}));
        // Reset first because g_constants is shared by every test. Stride 64 and output base
        // 0x1000 then reappear in hs_info after Run.
        g_constants = {};
        g_constants.ls_stride = 48;
        g_constants.hs_cp_stride = 64;
        g_constants.hs_output_base = 0x1000;
        g_constants.patch_const_base = 0x2000;
        runtime.sw.hs_info.output_control_points = 4;
        runtime.sw.hs_info.tess_type = 1;
    }
    // Reads dword index of the tessellation constants through the descriptor, as shader code
    // would.
    U32 Word(u32 index) {
        return ir.ReadConstBuffer(handle, ir.Imm32(index), {});
    }
    // TessellationPreprocess runs before the stage transform. Dead code elimination follows, so
    // instructions the transform stopped using do not show up in Count.
    void Run() {
        Bind();
        TessellationPreprocess(program, runtime);
        if (info.l_stage == SwStage::TessellationControl) {
            HullShaderTransform(program, runtime);
        } else {
            DomainShaderTransform(program, runtime);
        }
        DeadCodeEliminationPass(program);
    }
};

// Counts matching instructions in program.blocks rather than the post order, so unreachable blocks
// are included.
u32 Count(const Program& program, Opcode op) {
    u32 n = 0;
    for (const Block* block : program.blocks) {
        for (const Inst& inst : *block) {
            n += inst.GetOpcode() == op ? 1 : 0;
        }
    }
    return n;
}

TEST(Tessellation, OutputControlPointAddressDropsTheProductBeforeTheModulo) {
    Tess t{true};
    IREmitter& ir = t.ir;
    const U32 cp = ir.GetUserData(ScalarReg{8});
    // (word 2) + cp * (word 1) + 16 * 2: attribute 2 of output control point cp.
    const U32 address{ir.IAdd(U32{ir.IAdd(t.Word(2), U32{ir.IMul(cp, t.Word(1))})}, ir.Imm32(32u))};
    ir.WriteShared(32, ir.Imm32(0x3F800000u), address);
    const U32 read{ir.LoadShared(32, false, address)};
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(read), 0);
    t.Run();
    // After Run nothing touches LDS or the constant buffer.
    EXPECT_EQ(Count(t.program, Opcode::LoadSharedU32), 0u);
    EXPECT_EQ(Count(t.program, Opcode::WriteSharedU32), 0u);
    EXPECT_EQ(Count(t.program, Opcode::ReadConstBuffer), 0u);
    EXPECT_EQ(t.runtime.sw.hs_info.hs_output_cp_stride, 64u);
    EXPECT_EQ(t.runtime.sw.hs_info.ls_stride, 48u);
    EXPECT_EQ(t.runtime.sw.hs_info.hs_output_base, 0x1000u);
    EXPECT_EQ(t.info.tess_consts_ptr_base, Shader::TessConstsInUserData);
    EXPECT_EQ(t.info.tess_consts_dword_offset, 2);
    // Control points 0 and 3 are the first and last of the four outputs.
    for (const u32 control_point : {0u, 3u}) {
        EvalInputs in;
        in.user_data = t.user_data;
        // Both inputs carry the control point: user data 8 feeds the address arithmetic, and
        // invocation_id is set to the same number.
        in.user_data[8] = control_point;
        in.invocation_id = control_point;
        const EvalResult r = Kv8Test::Evaluate(t.program, in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(r.tess_outputs.at({control_point, 2u, 0u}), 0x3F800000u);
        EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0x3F800000u);
    }
}

TEST(Tessellation, SixtyFourBitAccessesUseTwoComponentsOfOneAttribute) {
    Tess t{true};
    IREmitter& ir = t.ir;
    // With the 64-byte stride, 64 + 16 + 8 selects control point 1, attribute 1, component 2.
    const U32 address{ir.IAdd(t.Word(2), ir.Imm32(64 + 16 + 8))}; // cp 1, attribute 1, z
    // The 64-bit write spans components 2 and 3. The low word 0x40400000 goes to component 2 and
    // the high word to component 3, as the checks below confirm.
    ir.WriteShared(64, ir.Imm64(u64{0x4000000040400000}), address);
    const Value words = ir.UnpackUint2x32(U64{ir.LoadShared(64, false, address)});
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{ir.CompositeExtract(words, 0)}), 0);
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(U32{ir.CompositeExtract(words, 1)}), 1);
    t.Run();
    EXPECT_EQ(Count(t.program, Opcode::LoadSharedU64), 0u);
    // One attribute read for each 32-bit half of the 64-bit load.
    EXPECT_EQ(Count(t.program, Opcode::ReadTcsGenericOuputAttribute), 2u);
    EvalInputs in;
    in.user_data = t.user_data;
    in.invocation_id = 1;
    const EvalResult r = Kv8Test::Evaluate(t.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.tess_outputs.at({1u, 1u, 2u}), 0x40400000u);
    EXPECT_EQ(r.tess_outputs.at({1u, 1u, 3u}), 0x40000000u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0x40400000u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 0x40000000u);
}

TEST(Tessellation, PassThroughHullCopiesItsControlPoint) {
    Tess t{true};
    // Strides of 32 hold two 16-byte attributes. Output base 0 puts the patch constants at the
    // start of the output region.
    g_constants.ls_stride = 32;
    g_constants.hs_cp_stride = 32;
    g_constants.hs_output_base = 0;
    t.runtime.sw.hs_info.output_control_points = 1;
    IREmitter& ir = t.ir;
    ir.Prologue();
    ir.SetAttribute(Attribute::Param1, ir.Imm32(0.0f), 0); // the instruction after the prologue
    const U32 packed = ir.GetAttributeU32(Attribute::PackedHullInvocationInfo, 0);
    // Bits 8 to 12 of the packed invocation info. The evaluation passes 0x300 for it.
    const U32 cp_index = ir.BitFieldExtract(packed, ir.Imm32(8u), ir.Imm32(5u));
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(cp_index), 0);
    // The output region of a pass-through shader holds its patch constants.
    ir.WriteShared(32, ir.Imm32(0x41000000u), U32{ir.IAdd(t.Word(2), ir.Imm32(16u))});
    t.Run();
    EXPECT_TRUE(IsPassThroughHullShader(t.info, t.runtime));
    // Two attributes of four components copied at the start.
    EXPECT_EQ(Count(t.program, Opcode::SetTcsGenericAttribute), 8u);
    EvalInputs in;
    in.user_data = t.user_data;
    in.attributes[{Attribute::InvocationId, 0, 0}] = 0;
    in.attributes[{Attribute::PackedHullInvocationInfo, 0, 0}] = 0x300;
    for (u32 a = 0; a < 2; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            // Distinct values 100 to 107, so a copy into the wrong attribute or component shows
            // up.
            in.tess_inputs[{0u, a, c}] = 100 + 4 * a + c;
        }
    }
    const EvalResult r = Kv8Test::Evaluate(t.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    for (u32 a = 0; a < 2; ++a) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_EQ(r.tess_outputs.at({0u, a, c}), 100 + 4 * a + c);
        }
    }
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 0u); // the control-point index
    // Byte 16 past output base 0 is dword 4, so the write lands in PatchFromIndex(4).
    EXPECT_EQ(r.patch_outputs.at(u64(PatchFromIndex(4))), 0x41000000u);
}

TEST(Tessellation, TriangleFactorStoreSetsTheLevels) {
    Tess t{true};
    IREmitter& ir = t.ir;
    // Keep the constants in use through an LDS access.
    ir.WriteShared(32, ir.Imm32(1u), U32{ir.IAdd(t.Word(2), ir.Imm32(0u))});
    const Value address = ir.CompositeConstruct(
        ir.Imm32(0u), ir.Imm32(0u), ir.GetAttributeU32(Attribute::TessFactorsBufferBase, 0));
    // Turns a float into its bit pattern as a 32-bit immediate.
    const auto f = [&](f32 v) { return ir.Imm32(std::bit_cast<u32>(v)); };
    // Four factors stored at TessFactorsBufferBase. With tess_type 1 they become the left, top and
    // right levels and the interior U level, in that order.
    ir.StoreBufferU32(4, t.handle, address, ir.CompositeConstruct(f(1), f(2), f(3), f(4)), {});
    t.Run();
    const EvalResult r = Kv8Test::Evaluate(t.program, [&] {
        EvalInputs in;
        in.user_data = t.user_data;
        return in;
    }());
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.patch_outputs.at(u64(Patch::TessellationLodLeft)), std::bit_cast<u32>(1.0f));
    EXPECT_EQ(r.patch_outputs.at(u64(Patch::TessellationLodTop)), std::bit_cast<u32>(2.0f));
    EXPECT_EQ(r.patch_outputs.at(u64(Patch::TessellationLodRight)), std::bit_cast<u32>(3.0f));
    EXPECT_EQ(r.patch_outputs.at(u64(Patch::TessellationLodInteriorU)), std::bit_cast<u32>(4.0f));
}

TEST(Tessellation, PatchConstantsAndControlPointsInTheDomainShader) {
    Tess t{false};
    IREmitter& ir = t.ir;
    const U32 cp_read{ir.LoadShared(
        32, false, U32{ir.IAdd(t.Word(2), U32{ir.IAdd(ir.Imm32(2 * 64u), ir.Imm32(20u))})})};
    // Byte 24 past word 5 is dword 6, read back from PatchFromIndex(6).
    const U32 patch_read{ir.LoadShared(32, false, U32{ir.IAdd(t.Word(5), ir.Imm32(24u))})};
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(cp_read), 0);
    ir.SetAttribute(Attribute::Param0, ir.BitCast<F32, U32>(patch_read), 1);
    t.Run();
    // The domain stage receives the same output control-point stride of 64 from the constants.
    EXPECT_EQ(t.runtime.sw.ds_info.hs_output_cp_stride, 64u);
    EvalInputs in;
    in.user_data = t.user_data;
    in.tess_inputs[{2u, 1u, 1u}] = 77; // control point 2, attribute 1, component y
    in.patches[u64(PatchFromIndex(6))] = 88;
    const EvalResult r = Kv8Test::Evaluate(t.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 0, 0}), 77u);
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 88u);
}

TEST(Tessellation, RefusedShapes) {
    {
        // An address that mixes the output control points and the patch constants.
        Tess t{false};
        (void)t.ir.LoadShared(32, false, U32{t.ir.IAdd(t.Word(2), t.Word(5))});
        EXPECT_THROW(t.Run(), ShaderRefused);
    }
    {
        // A domain shader reading the input control-point stride.
        Tess t{false};
        (void)t.ir.LoadShared(32, false, U32{t.ir.IAdd(t.Word(2), t.Word(0))});
        EXPECT_THROW(t.Run(), ShaderRefused);
    }
    {
        // A patch constant far beyond the patch values.
        Tess t{false};
        (void)t.ir.LoadShared(32, false, U32{t.ir.IAdd(t.Word(5), t.ir.Imm32(4096u))});
        EXPECT_THROW(t.Run(), ShaderRefused);
    }
    {
        // No tessellation constants at all.
        Tess t{true};
        (void)t.ir.LoadShared(32, false, t.ir.GetUserData(ScalarReg{9}));
        EXPECT_THROW(t.Run(), ShaderRefused);
    }
}

TEST(Tessellation, PhiOfTwoRegionsIsAmbiguous) {
    Tess t{false};
    Block* const left = t.NewBlock();
    Block* const right = t.NewBlock();
    Block* const join = t.NewBlock();
    const U32 cp_base = t.Word(2);
    const U32 patch_base = t.Word(5);
    t.block->AddBranch(left);
    t.block->AddBranch(right);
    left->AddBranch(join);
    right->AddBranch(join);
    // The phi picks the control-point base on one arm and the patch constant base on the other, so
    // the load address belongs to neither region alone.
    Inst* const phi = &*join->PrependNewInst(join->begin(), Opcode::Phi);
    phi->SetFlags(Type::U32);
    phi->AddPhiOperand(left, cp_base);
    phi->AddPhiOperand(right, patch_base);
    (void)IREmitter{*join}.LoadShared(32, false, U32{Value{phi}});
    // The blocks added above came after the constructor set a one-block post order, so the post
    // order is rebuilt from the entry.
    t.program.post_order_blocks = PostOrder(t.block);
    EXPECT_THROW(t.Run(), ShaderRefused);
}

// ---- rings ------------------------------------------------------------------------------------

BufferInstInfo RingFlags(u32 offset) {
    // Stores carrying these flags are rewritten. The store with default flags below stays a buffer
    // store.
    BufferInstInfo flags{};
    flags.imm_offset = offset;
    flags.glc = 1;
    flags.slc = 1;
    return flags;
}

TEST(RingAccess, ExportShaderStoresBecomeAttributes) {
    Stage s{HwStage::Export, SwStage::Vertex};
    // The per-vertex size the ring offsets are checked against.
    s.runtime.hw.es_info.vertex_data_size = 16;
    IREmitter ir{*s.block};
    const Value ring =
        ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    // Byte 20 is dword 5, component 1 of the second slot, Param0. Byte 4 is dword 1, component 1
    // of Position0.
    ir.StoreBufferU32(1, ring, address, ir.Imm32(0x40000000u), RingFlags(20));
    ir.StoreBufferU32(1, ring, address, ir.Imm32(0x3F800000u), RingFlags(4));
    ir.StoreBufferU32(1, ring, address, ir.Imm32(7u), BufferInstInfo{}); // not a ring store
    RingAccessElimination(s.program, s.runtime);
    const EvalResult r = Kv8Test::Evaluate(s.program, {});
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 1, 0}), 0x40000000u);
    EXPECT_EQ(r.outputs.at({Attribute::Position0, 1, 0}), 0x3F800000u);
    // Only the store without ring flags survives.
    EXPECT_EQ(Count(s.program, Opcode::StoreBufferU32), 1u);

    Stage bad{HwStage::Export, SwStage::Vertex};
    // With vertex_data_size cut from 16 to 4, the store at byte 16 makes the pass refuse the
    // shader.
    bad.runtime.hw.es_info.vertex_data_size = 4;
    IREmitter bad_ir{*bad.block};
    bad_ir.StoreBufferU32(1, ring, address, bad_ir.Imm32(1u), RingFlags(16));
    EXPECT_THROW(RingAccessElimination(bad.program, bad.runtime), ShaderRefused);
}

TEST(RingAccess, LocalShaderSharedWritesBecomeAttributes) {
    Stage s{HwStage::Local, SwStage::Vertex};
    IREmitter ir{*s.block};
    // Byte 12 is dword 3, so the low word fills Param0 component 3 and the high word Param1
    // component 0. In a local shader dword 0 starts at Param0.
    ir.WriteShared(64, ir.Imm64(u64{0x4040000040000000}), ir.Imm32(12u));
    RingAccessElimination(s.program, s.runtime);
    const EvalResult r = Kv8Test::Evaluate(s.program, {});
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param0, 3, 0}), 0x40000000u);
    EXPECT_EQ(r.outputs.at({Attribute::Param1, 0, 0}), 0x40400000u);
    EXPECT_EQ(Count(s.program, Opcode::WriteSharedU64), 0u);

    Stage dynamic{HwStage::Local, SwStage::Vertex};
    IREmitter dyn_ir{*dynamic.block};
    // An address taken from user data cannot be mapped to a fixed slot, so the shader is refused.
    dyn_ir.WriteShared(32, dyn_ir.Imm32(1u), dyn_ir.GetUserData(ScalarReg{0}));
    EXPECT_THROW(RingAccessElimination(dynamic.program, dynamic.runtime), ShaderRefused);
}

TEST(RingAccess, GeometryShaderRingLoadsReadInputVertices) {
    // Without a copy shader the geometry shader is refused.
    Stage s{HwStage::Geometry, SwStage::Geometry};
    IREmitter ir{*s.block};
    const Value ring =
        ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value address =
        ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(8u), ir.Imm32(1024u + 2 * 256u));
    BufferInstInfo flags = RingFlags(0);
    flags.off_en = 1;
    const U32 loaded{ir.LoadBufferU32(1, ring, address, flags)};
    ir.SetAttribute(Attribute::Param5, ir.BitCast<F32, U32>(loaded), 0);
    EXPECT_THROW(RingAccessElimination(s.program, s.runtime), ShaderRefused);

    // With one (a minimal copy shader: the first instruction and an end), the load reads
    // Param0 component 2 of input vertex 2.
    static const u32 copy_shader[] = {0xBEEB03FFu, 0x00000007u, 0xBF810000u};
    // vs_copy holds the host address of the copy shader's words, and vs_copy_size counts them,
    // three here.
    s.runtime.hw.gs_info.vs_copy = reinterpret_cast<u64>(copy_shader);
    s.runtime.hw.gs_info.vs_copy_size = 3;
    // Reruns on the same program now that a copy shader is present.
    RingAccessElimination(s.program, s.runtime);
    EvalInputs in;
    in.attributes[{Attribute::Param0, 2, 2}] = 0x12345678;
    const EvalResult r = Kv8Test::Evaluate(s.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::Param5, 0, 0}), 0x12345678u);
}

TEST(RingAccess, GeometryShaderEmittedVerticesGoWhereTheCopyShaderReadsThem) {
    // The copy shader is assembled with llvm-mc, so the test is skipped when the tool is absent.
    if (!Kv8Test::HaveLlvmMc()) {
        GTEST_SKIP() << "llvm-mc-14 not installed";
    }
    // Loads three dwords at ring offsets 0, 0x100 and 0x200. It exports the first two as pos0 x
    // and y and the third as pos1 x.
    const auto copy_shader = Kv8Test::Assemble(R"(
        s_mov_b32 vcc_hi, 0x1234
        s_movk_i32 s0, 0x0
        s_movk_i32 s1, 0x100
        s_movk_i32 s2, 0x200
        buffer_load_dword v1, off, s[4:7], s0 glc slc
        buffer_load_dword v2, off, s[4:7], s1 glc slc
        buffer_load_dword v3, off, s[4:7], s2 glc slc
        exp pos0 v1, v2, off, off done
        exp pos1 v3, off, off, off
        s_endpgm
    )");
    ASSERT_TRUE(copy_shader.has_value());
    Stage s{HwStage::Geometry, SwStage::Geometry};
    s.runtime.hw.gs_info.vs_copy = reinterpret_cast<u64>(copy_shader->data());
    s.runtime.hw.gs_info.vs_copy_size = copy_shader->size();
    s.runtime.hw.gs_info.output_vertices = 4;
    // num_dwords below follows the copy shader's three reads, not this value.
    s.runtime.hw.gs_info.out_vertex_data_size = 1; // less than the copy shader's three dwords
    s.runtime.hw.gs_info.outputs[0][0] = Shader::Output::PointSize;
    IREmitter ir{*s.block};
    const Value ring =
        ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    const Value address = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u), ir.Imm32(0u));
    // Component stride 4 (256 / 64): offset 16 is the y component; offset 4 is vertex 1's x.
    ir.StoreBufferU32(1, ring, address, ir.Imm32(0x3F800000u), RingFlags(0));
    ir.StoreBufferU32(1, ring, address, ir.Imm32(0x40000000u), RingFlags(16));
    ir.EmitVertex();
    ir.StoreBufferU32(1, ring, address, ir.Imm32(0x40400000u), RingFlags(4));
    // Offset 32: the third component, mapped to point size by the output map.
    ir.StoreBufferU32(1, ring, address, ir.Imm32(0x40800000u), RingFlags(32));
    RingAccessElimination(s.program, s.runtime);
    EXPECT_EQ(s.info.gs_copy_data.num_dwords, 3u);
    EXPECT_EQ(s.info.gs_copy_data.output_vertices, 4u);
    EXPECT_EQ(Count(s.program, Opcode::StoreBufferU32), 0u);
    const EvalResult r = Kv8Test::Evaluate(s.program, {});
    ASSERT_TRUE(r.Ok()) << r.error;
    // Gathers each write of Position0 component 0 in program order. Two are expected: the value
    // written before EmitVertex and the one written after it.
    std::vector<std::pair<u32, u32>> position_x;
    for (const auto& event : r.events) {
        if (event.op == Opcode::SetAttribute &&
            event.words[0] == static_cast<u32>(Attribute::Position0) && event.words[1] == 0) {
            position_x.emplace_back(event.words[1], event.words[2]);
        }
    }
    ASSERT_EQ(position_x.size(), 2u);
    EXPECT_EQ(position_x[0].second, 0x3F800000u);
    EXPECT_EQ(position_x[1].second, 0x40400000u);
    // Component 1 is written only once, at offset 16.
    EXPECT_EQ(r.outputs.at({Attribute::Position0, 1, 0}), 0x40000000u);
    EXPECT_EQ(r.outputs.at({Attribute::PointSize, 0, 0}), 0x40800000u);
}

// ---- clip distances ---------------------------------------------------------------------------

TEST(ClipDistances, FragmentShaderDiscardsOnANegativeDistance) {
    Stage s{HwStage::Fragment, SwStage::Fragment};
    s.runtime.hw.fs_info.clip_distance_emulation = 1;
    s.runtime.hw.fs_info.num_inputs = 3;
    IREmitter ir{*s.block};
    ir.Prologue();
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(1.0f), 0);
    ir.SetAttribute(Attribute::RenderTarget0, ir.Imm32(0.5f), 1);
    // Adds one input, Param3, carrying the clip distances, so num_inputs grows from 3 to 4.
    InjectClipDistanceAttributes(s.program, s.runtime);
    EXPECT_EQ(s.runtime.hw.fs_info.num_inputs, 4u);
    for (const f32 d : {0.0f, 1.0f, -0.25f}) {
        EvalInputs in;
        for (u32 c = 0; c < 4; ++c) {
            // Component 2 gets the distance under test and the others get 1.0.
            in.attributes[{Attribute::Param3, c, 0}] = std::bit_cast<u32>(c == 2 ? d : 1.0f);
        }
        const EvalResult r = Kv8Test::Evaluate(s.program, in);
        // Only -0.25 discards. A distance of exactly 0.0 still finishes.
        EXPECT_EQ(r.status, d < 0 ? EvalResult::Status::Discarded : EvalResult::Status::Finished);
    }
    // Without emulation, or in another stage, nothing is added.
    Stage off{HwStage::Fragment, SwStage::Fragment};
    off.runtime.hw.fs_info.num_inputs = 3;
    IREmitter{*off.block}.Prologue();
    InjectClipDistanceAttributes(off.program, off.runtime);
    EXPECT_EQ(off.runtime.hw.fs_info.num_inputs, 3u);
}

TEST(ClipDistances, UserClipPlanesAfterTheLastPositionWrite) {
    Stage s{HwStage::Vertex, SwStage::Vertex};
    // Bits 0 and 2 enable user clip planes 0 and 2.
    s.runtime.hw.vs_info.clip_plane_mask = 0b101;
    IREmitter ir{*s.block};
    const f32 position[4] = {2.0f, 3.0f, 5.0f, 1.0f};
    for (u32 c = 0; c < 4; ++c) {
        ir.SetAttribute(Attribute::Position0, ir.Imm32(0.0f), c); // overwritten below
    }
    for (u32 c = 0; c < 4; ++c) {
        ir.SetAttribute(Attribute::Position0, ir.BitCast<F32, U32>(ir.GetUserData(ScalarReg(c))),
                        c);
    }
    ir.SetAttribute(Attribute::Param0, ir.Imm32(1.0f), 0);
    // Distances come from the last Position0 writes, the user data values, not the zeros written
    // first.
    LowerUserClipPlanes(s.program, s.runtime);
    ASSERT_EQ(s.info.buffers.size(), 1u);
    EXPECT_EQ(s.info.buffers[0].buffer_type, Shader::BufferType::ClipPlanes);
    EXPECT_EQ(s.info.buffers[0].used_types, Type::F32);
    EvalInputs in;
    for (u32 c = 0; c < 4; ++c) {
        in.user_data.push_back(std::bit_cast<u32>(position[c]));
    }
    // At position (2, 3, 5, 1), plane 0 gives 2 - 1 = 1.0 and plane 2 gives 3 + 5 + 0.5 = 8.5. The
    // 9s fill the disabled slots and never reach an output.
    const f32 planes[6][4] = {{1, 0, 0, -1}, {9, 9, 9, 9}, {0, 1, 1, 0.5f},
                              {9, 9, 9, 9},  {9, 9, 9, 9}, {9, 9, 9, 9}};
    for (const auto& plane : planes) {
        for (const f32 v : plane) {
            in.clip_planes.push_back(std::bit_cast<u32>(v));
        }
    }
    const EvalResult r = Kv8Test::Evaluate(s.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.outputs.at({Attribute::ClipDistance, 0, 0}), std::bit_cast<u32>(1.0f));
    EXPECT_EQ(r.outputs.at({Attribute::ClipDistance, 2, 0}), std::bit_cast<u32>(8.5f));
    // Plane 1 is masked off, so no distance is written for it.
    EXPECT_FALSE(r.outputs.contains({Attribute::ClipDistance, 1, 0}));

    // Mask 0: the slot is still taken, no distances.
    Stage none{HwStage::Vertex, SwStage::Vertex};
    IREmitter none_ir{*none.block};
    none_ir.SetAttribute(Attribute::Position0, none_ir.Imm32(1.0f), 0);
    LowerUserClipPlanes(none.program, none.runtime);
    // The clip plane buffer slot is reserved even with no plane enabled, yet nothing loads from
    // it.
    EXPECT_EQ(none.info.buffers.size(), 1u);
    EXPECT_EQ(Count(none.program, Opcode::LoadBufferF32x4), 0u);

    // A shader that exports clip distances itself keeps them.
    Stage own{HwStage::Vertex, SwStage::Vertex};
    own.runtime.hw.vs_info.clip_plane_mask = 1;
    // Output 0 component 1 is mapped to ClipDist0, so the shader exports its own distances and no
    // plane loads are added.
    own.runtime.hw.vs_info.outputs[0][1] = Shader::Output::ClipDist0;
    IREmitter own_ir{*own.block};
    for (u32 c = 0; c < 4; ++c) {
        own_ir.SetAttribute(Attribute::Position0, own_ir.Imm32(1.0f), c);
    }
    LowerUserClipPlanes(own.program, own.runtime);
    EXPECT_EQ(Count(own.program, Opcode::LoadBufferF32x4), 0u);
}

} // namespace
