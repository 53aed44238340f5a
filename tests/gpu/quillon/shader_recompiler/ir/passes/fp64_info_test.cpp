/*
 * Runs the fp64 lowering, interpolated-integer and shader-info passes on one-block programs and
 * checks their results. OneBlock owns the pools, Info, program and emitter. Each test emits
 * instructions and runs one pass. It then either inspects instructions and Info fields, or runs
 * Evaluate with chosen user data and attributes and reads back the stored outputs. The lowering
 * tests push bit patterns through packing, unpacking and arithmetic to compare exact float words.
 * The info tests check the buffers, masks and flags the pass records, and its log line.
 */
#include <bit>
#include <cmath>
#include <cstdlib>

#include <boost/container/throw_exception.hpp>
#include <gtest/gtest.h>

#include "common/log.h"
#include "ir_eval.h"
#include "ir_verify.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/profile.h"

namespace {

// Information lines are printed, so their level can be read.
const bool kInfoLog = [] {
    // The third argument 1 overwrites any existing value. The lambda runs during this file's
    // static initialisation, and the last test asserts that the resulting threshold is Info or
    // lower.
    setenv("VT_GPU_LOG", "info", 1);
    return true;
}();

using namespace Shader::IR;
using namespace Shader::Optimization;
using Kv8Test::EvalInputs;
using Kv8Test::Evaluate;

// Members are initialised in declaration order, so pools and info exist before program, and block
// is created before ir is bound to it.
struct OneBlock {
    Shader::Pools pools;
    Shader::Info info;
    Program program{info};
    Block* block;
    IREmitter ir;

    OneBlock() : block{pools.block_pool.Create(pools.inst_pool)}, ir{*block} {
        program.blocks = {block};
        program.post_order_blocks = {block};
    }
    // Reads the word stored to Param0 at the given component. It uses at, so an output that was
    // never stored fails instead of reading a default.
    u32 Output(const Kv8Test::EvalResult& r, u32 component) {
        return r.outputs.at({Attribute::Param0, component, 0});
    }
};

// Doubles carried as floats: the packing of two words into a "double" and back is bit work.
TEST(LowerFp64, PackAndUnpackBitTable) {
    struct Row {
        u32 lo;
        u32 hi;
        u32 float_bits;
    };
    const Row pack_rows[] = {
        {0, 0x3FF00000u, 0x3F800000u},           // 1.0
        {0, 0x80000000u, 0x80000000u},           // -0.0
        {0, 0x7FF00000u, 0x7F800000u},           // infinity
        {0, 0xFFF80000u, 0xFFC00000u},           // NaN keeps its top mantissa bits
        {1, 0x7FF00000u, 0x7FC00000u},           // NaN with only low bits stays a NaN
        {0xE0000000u, 0x3FF00000u, 0x3F800007u}, // mantissa bits 29-31 of the low word
        {0, 0x47F00000u, 0x7F800000u},           // 2^128: beyond float, infinity
        {0, 0xC7F00000u, 0xFF800000u},           // -2^128
        {0, 0x36A00000u, 0x00000000u},           // 2^-149 and below: zero
        {0, 0x00080000u, 0x00000000u},           // a double denormal: zero
    };
    // Each row puts lo and hi in user data registers 0 and 1, packs them into a double, converts
    // that to float and stores it. After lowering, the evaluated word must equal float_bits
    // exactly.
    for (const Row& row : pack_rows) {
        OneBlock t;
        const Value words =
            t.ir.CompositeConstruct(t.ir.GetUserData(ScalarReg{0}), t.ir.GetUserData(ScalarReg{1}));
        const F64 d = t.ir.PackDouble2x32(words);
        t.ir.SetAttribute(Attribute::Param0, F32{t.ir.FPConvert(32, d)}, 0);
        LowerFp64ToFp32(t.program);
        EXPECT_EQ(Kv8Test::VerifyProgram(t.program), "");
        EvalInputs in;
        in.user_data = {row.lo, row.hi};
        const auto r = Evaluate(t.program, in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(t.Output(r, 0), row.float_bits) << std::hex << row.hi << ":" << row.lo;
    }
    const Row unpack_rows[] = {
        {0, 0x3FF00000u, 0x3F800000u}, // 1.0
        {0, 0, 0},                     // 0.0
        {0, 0x80000000u, 0x80000000u}, // -0.0
        {0xE0000000u, 0, 0x00000007u}, // a float denormal keeps its bits
        {0, 0x7FF00000u, 0x7F800000u}, // infinity
    };
    // This is the reverse direction: float_bits is bitcast to a float, widened to a double and
    // unpacked, and the two words must come back as lo and hi.
    for (const Row& row : unpack_rows) {
        OneBlock t;
        const F32 f = t.ir.BitCast<F32, U32>(t.ir.GetUserData(ScalarReg{0}));
        const Value words = t.ir.UnpackDouble2x32(F64{t.ir.FPConvert(64, f)});
        t.ir.SetAttribute(Attribute::Param0,
                          t.ir.BitCast<F32, U32>(U32{t.ir.CompositeExtract(words, 0)}), 0);
        t.ir.SetAttribute(Attribute::Param0,
                          t.ir.BitCast<F32, U32>(U32{t.ir.CompositeExtract(words, 1)}), 1);
        LowerFp64ToFp32(t.program);
        EvalInputs in;
        in.user_data = {row.float_bits};
        const auto r = Evaluate(t.program, in);
        ASSERT_TRUE(r.Ok()) << r.error;
        EXPECT_EQ(t.Output(r, 0), row.lo) << std::hex << row.float_bits;
        EXPECT_EQ(t.Output(r, 1), row.hi) << std::hex << row.float_bits;
    }
}

TEST(LowerFp64, ArithmeticBecomesSinglePrecision) {
    OneBlock t;
    const F64 a = F64{t.ir.FPConvert(64, t.ir.BitCast<F32, U32>(t.ir.GetUserData(ScalarReg{0})))};
    const F64 sum{t.ir.FPAdd(a, t.ir.Imm64(0.5))};
    // Kept to check that lowering changes this same instruction's opcode in place.
    Inst* const add = sum.Inst();
    const U1 less = t.ir.FPLessThan(sum, t.ir.Imm64(2.0));
    t.ir.SetAttribute(Attribute::Param0, F32{t.ir.FPConvert(32, sum)}, 0);
    t.ir.SetAttribute(
        Attribute::Param0,
        t.ir.BitCast<F32, U32>(U32{t.ir.Select(less, t.ir.Imm32(1u), t.ir.Imm32(0u))}), 1);
    LowerFp64ToFp32(t.program);
    EXPECT_EQ(add->GetOpcode(), Opcode::FPAdd32);
    EXPECT_EQ(add->Arg(1), Value{0.5f}); // the double immediate became a float
    EXPECT_EQ(Kv8Test::VerifyProgram(t.program), "");
    EvalInputs in;
    in.user_data = {std::bit_cast<u32>(1.0f)};
    const auto r = Evaluate(t.program, in);
    ASSERT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(t.Output(r, 0), std::bit_cast<u32>(1.5f));
    EXPECT_EQ(t.Output(r, 1), 1u);
}

// Param3 is a parameter, so its float-to-int conversion must get a multiply by a constant
// inserted. The Position0 conversion must keep its original operand.
TEST(InterpolatedInteger, ScalesInterpolatedParametersBeforeTruncation) {
    OneBlock t;
    const F32 param = t.ir.GetAttribute(Attribute::Param3, 0);
    const F32 position = t.ir.GetAttribute(Attribute::Position0, 0);
    const U32 fixed{t.ir.ConvertFToI(32, true, param)};
    const U32 untouched{t.ir.ConvertFToI(32, true, position)};
    t.ir.SetAttribute(Attribute::RenderTarget0, t.ir.BitCast<F32, U32>(fixed), 0);
    t.ir.SetAttribute(Attribute::RenderTarget0, t.ir.BitCast<F32, U32>(untouched), 1);
    InterpolatedIntegerPass(t.program);
    // The conversion's operand is now the inserted multiply, whose first operand is the original
    // attribute read.
    Inst* const mul = fixed.Inst()->Arg(0).Inst();
    ASSERT_EQ(mul->GetOpcode(), Opcode::FPMul32);
    EXPECT_EQ(mul->Arg(0), Value{param.Inst()});
    EXPECT_EQ(std::bit_cast<u32>(mul->Arg(1).F32()), 0x3F800080u);
    EXPECT_EQ(untouched.Inst()->Arg(0), Value{position.Inst()});
    // A value interpolated to just below 3 truncates to 3.
    EvalInputs in;
    in.attributes[{Attribute::Param3, 0, 0}] = std::bit_cast<u32>(2.99996f);
    const auto r = Evaluate(t.program, in);
    EXPECT_EQ(r.outputs.at({Attribute::RenderTarget0, 0, 0}), 3u);
}

// ud_mask expects bits 3 and 0: registers 3 and 35 both map to bit 3, and the xor's read gives bit
// 0. shared_types gets U16 from the 16-bit load and U64 from the 64-bit atomic.
TEST(CollectShaderInfo, RecordsUsageAndTheFlatBufferOnce) {
    OneBlock t;
    IREmitter& ir = t.ir;
    (void)ir.GetUserData(ScalarReg{3});
    (void)ir.GetUserData(ScalarReg{35}); // register numbers wrap at 32
    (void)ir.GetAttribute(Attribute::Param2, 3);
    ir.SetAttribute(Attribute::Position0, ir.Imm32(1.0f), 1);
    ir.SetPatch(Patch::TessellationLodLeft, ir.Imm32(1.0f));
    ir.SetPatch(static_cast<Patch>(9), ir.Imm32(1.0f));
    ir.SetPatch(static_cast<Patch>(10), ir.Imm32(1.0f));
    (void)ir.GetPatch(Patch::TessellationLodRight);
    (void)ir.LoadShared(16, false, ir.Imm32(0u));
    (void)ir.SharedAtomicIAdd(ir.Imm32(0u), ir.Imm64(u64{1}), false);
    const Value base = ir.CompositeConstruct(ir.Imm32(0u), ir.Imm32(0u));
    Inst* const flattened = ir.ReadConst(base, ir.Imm32(0u)).Inst();
    // Nonzero flags mark this read as flattened; the second read's flags are not set here.
    flattened->SetFlags<u32>(20);
    (void)ir.ReadConst(base, ir.Imm32(1u));
    (void)ir.BitwiseXor(ir.Imm32(1u), ir.GetUserData(ScalarReg{0}));
    (void)ir.Ballot(ir.Imm1(true));
    (void)ir.Memtime();
    ir.Discard();
    CollectShaderInfoPass(t.program, Shader::Profile{});
    const Shader::Info& info = t.info;
    EXPECT_EQ(info.ud_mask, (1u << 3) | (1u << 0));
    EXPECT_EQ(info.loads[static_cast<size_t>(Attribute::Param2)], 1u << 3);
    EXPECT_EQ(info.stores[static_cast<size_t>(Attribute::Position0)], 1u << 1);
    EXPECT_TRUE(info.stores_tess_level_outer);
    EXPECT_FALSE(info.stores_tess_level_inner);
    EXPECT_EQ(info.patch_mask, 0b11u); // patch 9 -> bit 0, patch 10 -> bit 1
    EXPECT_EQ(info.shared_types, static_cast<u32>(Type::U16) | static_cast<u32>(Type::U64));
    EXPECT_TRUE(info.uses_shared_int64_atomics);
    EXPECT_TRUE(info.has_bitwise_xor);
    EXPECT_TRUE(info.uses_group_ballot);
    EXPECT_TRUE(info.uses_lane_ops);
    EXPECT_TRUE(info.uses_shader_clock);
    EXPECT_TRUE(info.has_discard);
    // One flat-buffer resource for both reads. The unflattened read turns direct memory access
    // on even with the switch off (it must not read the flat buffer's first word instead).
    ASSERT_EQ(info.buffers.size(), 3u);
    EXPECT_EQ(info.buffers[0].buffer_type, Shader::BufferType::Flatbuf);
    EXPECT_EQ(info.buffers[1].buffer_type, Shader::BufferType::PageTable);
    EXPECT_EQ(info.buffers[2].buffer_type, Shader::BufferType::FaultBuffer);
    EXPECT_TRUE(info.dma_enabled);
    EXPECT_EQ(info.readconst_types, 3u);
}

// A flattened read on its own adds only the flat buffer and leaves readconst_types at 0.
TEST(CollectShaderInfo, FlattenedReadsAloneLeaveDirectMemoryOff) {
    OneBlock t;
    const Value base = t.ir.CompositeConstruct(t.ir.Imm32(0u), t.ir.Imm32(0u));
    t.ir.ReadConst(base, t.ir.Imm32(1u)).Inst()->SetFlags<u32>(7);
    CollectShaderInfoPass(t.program, Shader::Profile{});
    ASSERT_EQ(t.info.buffers.size(), 1u);
    EXPECT_FALSE(t.info.dma_enabled);
    EXPECT_EQ(t.info.readconst_types, 0u);
}

// An unflattened read with srt_info.dma_start set adds a page table marked as written with U64
// use, followed by a fault buffer.
TEST(CollectShaderInfo, ReadConstMaskBaseTurnsOnDirectMemoryAndAFullListThrows) {
    OneBlock t;
    const Value base = t.ir.CompositeConstruct(t.ir.Imm32(0u), t.ir.Imm32(0u));
    (void)t.ir.ReadConst(base, t.ir.Imm32(1u));
    t.info.srt_info.dma_start = 40;
    CollectShaderInfoPass(t.program, Shader::Profile{});
    ASSERT_EQ(t.info.buffers.size(), 3u);
    EXPECT_EQ(t.info.buffers[1].buffer_type, Shader::BufferType::PageTable);
    EXPECT_EQ(t.info.buffers[1].used_types, Type::U64);
    EXPECT_TRUE(t.info.buffers[1].is_written);
    EXPECT_EQ(t.info.buffers[2].buffer_type, Shader::BufferType::FaultBuffer);

    OneBlock full;
    (void)full.ir.ReadConst(full.ir.CompositeConstruct(full.ir.Imm32(0u), full.ir.Imm32(0u)),
                            full.ir.Imm32(1u));
    // try_push_back returns false once the buffer list is at capacity, so this loop fills it. The
    // pass must then throw std::bad_alloc when it tries to add a buffer.
    while (full.info.buffers.try_push_back(Shader::BufferResource{})) {
    }
    EXPECT_THROW(CollectShaderInfoPass(full.program, Shader::Profile{}), std::bad_alloc);
}

TEST(CollectShaderInfo, DirectMemoryIsReportedAsInformation) {
    // Relies on kInfoLog having lowered the threshold; otherwise the Info line would not be
    // printed.
    ASSERT_LE(static_cast<int>(Common::Log::Threshold()),
              static_cast<int>(Common::Log::Level::Info));
    OneBlock t;
    (void)t.ir.ReadConst(t.ir.CompositeConstruct(t.ir.Imm32(0u), t.ir.Imm32(0u)), t.ir.Imm32(1u));
    t.info.srt_info.dma_start = 40;
    t.info.pgm_hash = 0x5eed;
    // stderr is captured only around the pass, so err holds just the pass's output.
    testing::internal::CaptureStderr();
    CollectShaderInfoPass(t.program, Shader::Profile{});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(t.info.dma_enabled);
    const std::string text = ": Enabling DMA for shader 0x5eed\n";
    const std::size_t at = err.find(text);
    ASSERT_NE(at, std::string::npos) << err;
    // The line start is one past the previous newline, and it is used to check the level prefix.
    const std::size_t begin = err.rfind('\n', at) + 1; // npos + 1 is 0
    EXPECT_EQ(err.compare(begin, 20, "GPU [Render] <Info> "), 0) << err.substr(begin);
    // A second search past the first message must find nothing.
    EXPECT_EQ(err.find("Enabling DMA", at + text.size()), std::string::npos) << "logged once";
}

} // namespace
