/*
 * Table-driven tests for the shader IR emitter. Each case points an emitter at an empty block,
 * makes one builder call, and checks three things: the exact opcodes appended, the raw flags on
 * the last instruction, and that the returned value is that instruction. A Sources fixture builds
 * operands of every IR type in a separate block, so only the call under test lands in the checked
 * block. Further tests cover immediate encodings and folding shortcuts, inserting before an
 * existing instruction, bit layouts of the buffer and texture info words, and signature
 * normalization. The last test checks the fatal messages for bad sizes, types and indices, each
 * run in a child process.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "video_core/amdgpu/pixel_format.h"

namespace {

using namespace Shader::IR;
using AmdGpu::NumberFormat;

// Values of every type, made in a block of their own so that the block under test only holds
// what a builder appends.
struct Sources {
    // Owns the block and instruction pools that both blocks are created from, so the instructions
    // behind every operand live as long as the fixture.
    Shader::Pools pools;
    // src holds the instructions that produce the operands below; dst starts empty and is the only
    // block a test points its emitter at.
    Block* src;
    Block* dst;
    // Each typed handle refers to an instruction in src. Passing one as an operand to a builder on
    // dst therefore adds nothing to dst.
    U1 u1;
    U8 u8;
    U16 u16;
    U32 u32;
    U64 u64;
    F16 f16;
    F32 f32;
    F64 f64;
    Value u32x2, u32x3, u32x4, f32x2, f32x3, f32x4;

    // Where an emitter call yields the needed type, that call is used. U8 and U64 come from raw
    // Undef instructions. f16 and f64 are conversions of f32, and the composites repeat u32 or f32
    // two to four times.
    Sources() {
        src = pools.block_pool.Create(pools.inst_pool);
        dst = pools.block_pool.Create(pools.inst_pool);
        IREmitter ir{*src};
        u1 = ir.GetScc();
        // AppendNewInst returns an iterator; &* turns it into the Inst pointer that Value wraps.
        u8 = U8{Value{&*src->AppendNewInst(Opcode::UndefU8, {})}};
        // A 16-bit shared load at the immediate address 0 serves only to get a U16-typed value.
        u16 = U16{ir.LoadShared(16, false, ir.Imm32(0u))};
        u32 = ir.GetVccLo();
        u64 = U64{Value{&*src->AppendNewInst(Opcode::UndefU64, {})}};
        f32 = ir.GetAttribute(Attribute::Param0);
        f16 = F16{ir.FPConvert(16, f32)};
        f64 = F64{ir.FPConvert(64, f32)};
        u32x2 = ir.CompositeConstruct(u32, u32);
        u32x3 = ir.CompositeConstruct(u32, u32, u32);
        u32x4 = ir.CompositeConstruct(u32, u32, u32, u32);
        f32x2 = ir.CompositeConstruct(f32, f32);
        f32x3 = ir.CompositeConstruct(f32, f32, f32);
        f32x4 = ir.CompositeConstruct(f32, f32, f32, f32);
    }

    // Lists dst's opcodes in block order, empty if nothing was appended. Comparing the whole
    // vector catches extra helper instructions as well as a wrong opcode.
    std::vector<Opcode> Appended() const {
        std::vector<Opcode> ops;
        for (const Inst& inst : *dst) {
            ops.push_back(inst.GetOpcode());
        }
        return ops;
    }
};

using O = Opcode;

// One builder check. build returns the builder's result, or an empty Value for builders that
// return nothing. expected is the complete opcode list dst must hold afterwards. last_flags is
// compared with RawFlags of dst's last instruction.
struct Case {
    const char* name;
    std::function<Value(IREmitter&, Sources&)> build;
    std::vector<Opcode> expected;
    // Left at 0 by cases whose last instruction is expected to carry no flags.
    u64 last_flags = 0;
};

// Fixed raw words. Every case that passes one expects the same raw value to reach the appended
// instruction's flags unchanged.
const BufferInstInfo kBufInfo{0x0005A1C3};
const TextureInstInfo kTexInfo{0xBEEF1F2F};

// An empty expected list means the builder must append nothing. Condition True and False, for
// example, return immediates. Multi-opcode lists pin down helper order, e.g. Vccnz reads both VCC
// halves, packs them into one 64-bit mask and feeds InverseBallot.
std::vector<Case> Cases() {
    return {
        {"Condition(False)", [](auto& ir, auto&) { return ir.Condition(Condition::False); }, {}},
        {"Condition(True)", [](auto& ir, auto&) { return ir.Condition(Condition::True); }, {}},
        {"Condition(Scc0)",
         [](auto& ir, auto&) { return ir.Condition(Condition::Scc0); },
         {O::GetScc, O::LogicalNot}},
        {"Condition(Scc1)",
         [](auto& ir, auto&) { return ir.Condition(Condition::Scc1); },
         {O::GetScc}},
        {"Condition(Execz)",
         [](auto& ir, auto&) { return ir.Condition(Condition::Execz); },
         {O::GetExec, O::LogicalNot}},
        {"Condition(Execnz)",
         [](auto& ir, auto&) { return ir.Condition(Condition::Execnz); },
         {O::GetExec}},
        {"Condition(Vccnz)",
         [](auto& ir, auto&) { return ir.Condition(Condition::Vccnz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32, O::InverseBallot}},
        {"Condition(Vccz)",
         [](auto& ir, auto&) { return ir.Condition(Condition::Vccz); },
         {O::GetVccLo, O::GetVccHi, O::CompositeConstructU32x2, O::PackUint2x32, O::InverseBallot,
          O::LogicalNot}},
        {"Discard(cond)",
         [](auto& ir, auto& s) {
             // A conditional discard maps to DiscardCond alone. The empty return makes the test
             // skip the result check.
             ir.Discard(s.u1);
             return Value{};
         },
         {O::DiscardCond}},
        {"GetGotoVariable",
         [](auto& ir, auto&) { return ir.GetGotoVariable(3); },
         {O::GetGotoVariable}},
        {"SetVectorReg(F32)",
         [](auto& ir, auto& s) {
             // 255 is the highest vector register these tests accept; 256 is fatal below. An F32
             // is first bit-cast to U32, so BitCastU32F32 precedes SetVectorRegister.
             ir.SetVectorReg(VectorReg{255}, s.f32);
             return Value{};
         },
         {O::BitCastU32F32, O::SetVectorRegister}},
        {"SetVectorReg(U32)",
         [](auto& ir, auto& s) {
             // A U32 value needs no cast, so only the store itself is appended.
             ir.SetVectorReg(VectorReg{0}, s.u32);
             return Value{};
         },
         {O::SetVectorRegister}},
        {"SetScalarReg(103)",
         [](auto& ir, auto& s) {
             // 103 is the highest scalar register accepted here; 104 fails an assertion below. The
             // F32 operand again gets a BitCastU32F32 first.
             ir.SetScalarReg(ScalarReg{103}, s.f32);
             return Value{};
         },
         {O::BitCastU32F32, O::SetScalarRegister}},
        {"GetScalarReg<F32>",
         [](auto& ir, auto&) { return ir.template GetScalarReg<F32>(ScalarReg{4}); },
         {O::GetScalarRegister, O::BitCastF32U32}},
        {"GetVectorReg<U32>",
         [](auto& ir, auto&) { return ir.GetVectorReg(VectorReg{255}); },
         {O::GetVectorRegister}},
        {"GetVirtualReg",
         [](auto& ir, auto&) { return ir.GetVirtualReg(VirtualReg(1, Type::U64)); },
         {O::GetVirtualRegister}},
        {"LoadShared(16, signed)",
         [](auto& ir, auto& s) { return ir.LoadShared(16, true, s.u32, false); },
         {O::LoadSharedU16},
         0},
        {"LoadShared(64, gds)",
         [](auto& ir, auto& s) { return ir.LoadShared(64, false, s.u32, true); },
         {O::LoadSharedU64},
         1},
        {"WriteShared(32)",
         [](auto& ir, auto& s) {
             // The last argument set to true is expected to show as flags 1, as with the gds flag
             // of the 64-bit LoadShared case.
             ir.WriteShared(32, s.u32, s.u32, true);
             return Value{};
         },
         {O::WriteSharedU32},
         1},
        {"SharedAtomicIMin(U64, unsigned, gds)",
         [](auto& ir, auto& s) { return ir.SharedAtomicIMin(s.u32, s.u64, false, true); },
         {O::SharedAtomicUMin64},
         1},
        {"SharedAtomicIMax(U32, signed)",
         [](auto& ir, auto& s) { return ir.SharedAtomicIMax(s.u32, s.u32, true, false); },
         {O::SharedAtomicSMax32},
         0},
        {"SharedAtomicIAdd(U64)",
         [](auto& ir, auto& s) { return ir.SharedAtomicIAdd(s.u32, s.u64, false); },
         {O::SharedAtomicIAdd64}},
        {"SharedAtomicXor(U32)",
         [](auto& ir, auto& s) { return ir.SharedAtomicXor(s.u32, s.u32, false); },
         {O::SharedAtomicXor32}},
        {"SharedAtomicCmpSwap(U64)",
         [](auto& ir, auto& s) { return ir.SharedAtomicCmpSwap(s.u32, s.u64, s.u64, false); },
         {O::SharedAtomicCmpSwap64}},
        {"SharedAtomicInc<U64>",
         [](auto& ir, auto& s) { return ir.template SharedAtomicInc<U64>(s.u32, true); },
         {O::SharedAtomicInc64},
         1},
        {"SharedAtomicDec<U32>",
         [](auto& ir, auto& s) { return ir.template SharedAtomicDec<U32>(s.u32, false); },
         {O::SharedAtomicDec32}},
        {"ReadConstBuffer",
         [](auto& ir, auto& s) { return ir.ReadConstBuffer(s.u32x4, s.u32, kBufInfo); },
         {O::ReadConstBuffer},
         kBufInfo.raw},
        {"LoadBufferU32(3)",
         [](auto& ir, auto& s) { return ir.LoadBufferU32(3, s.u32x4, s.u32x3, kBufInfo); },
         {O::LoadBufferU32x3},
         kBufInfo.raw},
        {"LoadBufferF32(1)",
         [](auto& ir, auto& s) { return ir.LoadBufferF32(1, s.u32x4, s.u32x3, kBufInfo); },
         {O::LoadBufferF32},
         kBufInfo.raw},
        {"StoreBufferF32(4)",
         [](auto& ir, auto& s) {
             // A count of 4 picks the x4 opcode; a count of 0 is fatal below.
             ir.StoreBufferF32(4, s.u32x4, s.u32x3, s.f32x4, kBufInfo);
             return Value{};
         },
         {O::StoreBufferF32x4},
         kBufInfo.raw},
        {"StoreBufferFormat",
         [](auto& ir, auto& s) {
             // The format store takes the F32 vector and expects the F32 variant, carrying the raw
             // buffer word.
             ir.StoreBufferFormat(s.u32x4, s.u32x3, s.f32x4, kBufInfo);
             return Value{};
         },
         {O::StoreBufferFormatF32},
         kBufInfo.raw},
        {"BufferAtomicIAdd(U64)",
         [](auto& ir, auto& s) { return ir.BufferAtomicIAdd(s.u32x4, s.u32x3, s.u64, kBufInfo); },
         {O::BufferAtomicIAdd64},
         kBufInfo.raw},
        {"BufferAtomicIMin(U32, signed)",
         [](auto& ir, auto& s) {
             // signed = true selects the S variant at 32 bits.
             return ir.BufferAtomicIMin(s.u32x4, s.u32x3, s.u32, true, kBufInfo);
         },
         {O::BufferAtomicSMin32},
         kBufInfo.raw},
        {"BufferAtomicIMax(U64, unsigned)",
         [](auto& ir, auto& s) {
             // signed = false with a U64 value selects the unsigned 64-bit variant.
             return ir.BufferAtomicIMax(s.u32x4, s.u32x3, s.u64, false, kBufInfo);
         },
         {O::BufferAtomicUMax64},
         kBufInfo.raw},
        {"BufferAtomicISub(U64 still 32)",
         [](auto& ir, auto& s) { return ir.BufferAtomicISub(s.u32x4, s.u32x3, s.u64, kBufInfo); },
         {O::BufferAtomicISub32},
         kBufInfo.raw},
        {"BufferAtomicInc",
         [](auto& ir, auto& s) { return ir.BufferAtomicInc(s.u32x4, s.u32x3, kBufInfo); },
         {O::BufferAtomicInc32},
         kBufInfo.raw},
        {"BufferAtomicFCmpSwap",
         [](auto& ir, auto& s) {
             // Two F32 operands select the 32-bit float compare-swap.
             return ir.BufferAtomicFCmpSwap(s.u32x4, s.u32x3, s.f32, s.f32, kBufInfo);
         },
         {O::BufferAtomicFCmpSwap32},
         kBufInfo.raw},
        {"DataAppend",
         [](auto& ir, auto& s) { return ir.DataAppend(s.u32); },
         {O::GetExec, O::DataAppend}},
        {"DebugPrint(1 value)",
         [](auto& ir, auto& s) {
             // Unused format-argument slots are filled with Void instructions: one value leaves
             // three Void pads ahead of DebugPrint. The flags equal the value count, 1 here and 4
             // in the next case.
             ir.DebugPrint("v=%u", {s.u32});
             return Value{};
         },
         {O::Void, O::Void, O::Void, O::DebugPrint},
         1},
        {"DebugPrint(4 values)",
         [](auto& ir, auto& s) {
             // Four values fill every slot, so no Void padding is appended; five values are fatal
             // below.
             ir.DebugPrint("%u %u %u %u", {s.u32, s.u32, s.u32, s.u32});
             return Value{};
         },
         {O::DebugPrint},
         4},
        {"FPAdd(F64)", [](auto& ir, auto& s) { return ir.FPAdd(s.f64, s.f64); }, {O::FPAdd64}},
        {"FPFma(F32)",
         [](auto& ir, auto& s) { return ir.FPFma(s.f32, s.f32, s.f32); },
         {O::FPFma32}},
        {"FPAdd(imm, imm)",
         [](auto& ir, auto&) { return ir.FPAdd(ir.Imm32(1.0f), ir.Imm32(2.0f)); },
         {O::FPAdd32}},
        {"FPEqual(ordered)",
         [](auto& ir, auto& s) { return ir.FPEqual(s.f32, s.f32, true); },
         {O::FPOrdEqual32}},
        {"FPEqual(unordered)",
         [](auto& ir, auto& s) { return ir.FPEqual(s.f32, s.f32, false); },
         {O::FPUnordEqual32}},
        {"FPGreaterThanEqual(F64, unordered)",
         [](auto& ir, auto& s) { return ir.FPGreaterThanEqual(s.f64, s.f64, false); },
         {O::FPUnordGreaterThanEqual64}},
        {"FPAbsNeg(both)",
         [](auto& ir, auto& s) { return ir.FPAbsNeg(s.f32, true, true); },
         {O::FPAbs32, O::FPNeg32}},
        {"FPAbsNeg(none)", [](auto& ir, auto& s) { return ir.FPAbsNeg(s.f32, false, false); }, {}},
        {"FPOrdered",
         [](auto& ir, auto& s) { return ir.FPOrdered(s.f32, s.f32); },
         {O::FPIsNan32, O::LogicalNot, O::FPIsNan32, O::LogicalNot, O::LogicalAnd}},
        {"FPUnordered",
         [](auto& ir, auto& s) { return ir.FPUnordered(s.f64, s.f64); },
         {O::FPIsNan64, O::FPIsNan64, O::LogicalOr}},
        {"FPMedTri(F64)",
         [](auto& ir, auto& s) { return ir.FPMedTri(s.f64, s.f64, s.f64); },
         {O::FPMedTri32}},
        {"FPFrexpExp(F64)",
         [](auto& ir, auto& s) { return ir.FPFrexpExp(s.f64); },
         {O::FPFrexpExp64}},
        {"ILessThan(U64, unsigned)",
         [](auto& ir, auto& s) { return ir.ILessThan(s.u64, s.u64, false); },
         {O::ULessThan64}},
        {"IGreaterThanEqual(U32, signed)",
         [](auto& ir, auto& s) { return ir.IGreaterThanEqual(s.u32, s.u32, true); },
         {O::SGreaterThanEqual32}},
        {"IAddCarry",
         [](auto& ir, auto& s) { return ir.IAddCarry(s.u32, s.u32); },
         {O::IAddCarry32}},
        {"ShiftLeftLogical(x, 0)",
         [](auto& ir, auto& s) { return ir.ShiftLeftLogical(s.u32, ir.Imm32(0u)); },
         {}},
        {"ShiftRightArithmetic(U64, y)",
         [](auto& ir, auto& s) { return ir.ShiftRightArithmetic(s.u64, s.u32); },
         {O::ShiftRightArithmetic64}},
        {"BitFieldInsert(U64)",
         [](auto& ir, auto& s) { return ir.BitFieldInsert(s.u64, s.u64, s.u32, s.u32); },
         {O::BitFieldInsert64}},
        {"BitFieldExtract(signed)",
         [](auto& ir, auto& s) { return ir.BitFieldExtract(s.u32, s.u32, s.u32, true); },
         {O::BitFieldSExtract}},
        {"BitCount(U64)", [](auto& ir, auto& s) { return ir.BitCount(s.u64); }, {O::BitCount64}},
        {"FindILsb(U64)", [](auto& ir, auto& s) { return ir.FindILsb(s.u64); }, {O::FindILsb64}},
        {"MaskedBitCount",
         [](auto& ir, auto& s) { return ir.MaskedBitCount(s.u32, s.u32, true); },
         {O::MaskedBitCount32}},
        {"IMedTri(unsigned)",
         [](auto& ir, auto& s) { return ir.IMedTri(s.u32, s.u32, s.u32, false); },
         {O::UMedTri32}},
        {"IMax(signed)",
         [](auto& ir, auto& s) { return ir.IMax(s.u32, s.u32, true); },
         {O::SMax32}},
        {"IMulHi(signed)",
         [](auto& ir, auto& s) { return ir.IMulHi(s.u32, s.u32, true); },
         {O::SMulHi}},
        {"Select(U64)",
         [](auto& ir, auto& s) { return ir.Select(s.u1, s.u64, s.u64); },
         {O::SelectU64}},
        {"BitCast<U32,U1>",
         [](auto& ir, auto& s) { return ir.template BitCast<U32, U1>(s.u1); },
         {O::SelectU32}},
        {"BitCast<F16,U16>",
         [](auto& ir, auto& s) { return ir.template BitCast<F16, U16>(s.u16); },
         {O::BitCastF16U16}},
        {"ConvertFToI(signed, F64)",
         [](auto& ir, auto& s) { return ir.ConvertFToI(32, true, s.f64); },
         {O::ConvertS32F64}},
        {"ConvertUToF(32, 16)",
         [](auto& ir, auto& s) { return ir.ConvertUToF(32, 16, s.u16); },
         {O::ConvertF32U16}},
        {"ConvertIToF(64, 32, signed)",
         [](auto& ir, auto& s) { return ir.ConvertIToF(64, 32, true, s.u32); },
         {O::ConvertF64S32}},
        {"UConvert(32, U16)",
         [](auto& ir, auto& s) { return ir.UConvert(32, s.u16); },
         {O::ConvertU32U16}},
        {"UConvert(8, U32)",
         [](auto& ir, auto& s) { return ir.UConvert(8, s.u32); },
         {O::ConvertU8U32}},
        {"SConvert(32, U8)",
         [](auto& ir, auto& s) { return ir.SConvert(32, s.u8); },
         {O::ConvertS32S8}},
        {"FPConvert(32, F16)",
         [](auto& ir, auto& s) { return ir.FPConvert(32, s.f16); },
         {O::ConvertF32F16}},
        {"CompositeConstruct(U32x2, U32x2)",
         [](auto& ir, auto& s) { return ir.CompositeConstruct(s.u32x2, s.u32x2); },
         {O::CompositeConstructU32x2x2}},
        {"CompositeConstruct(span of 3)",
         [](auto& ir, auto& s) {
             // The span overload picks its opcode from element count and type: three F32 values
             // give CompositeConstructF32x3. Counts outside 2 to 4 are fatal below.
             const Value v[]{s.f32, s.f32, s.f32};
             return ir.CompositeConstruct(std::span<const Value>(v));
         },
         {O::CompositeConstructF32x3}},
        {"CompositeExtract(U32x3, 2)",
         [](auto& ir, auto& s) { return ir.CompositeExtract(s.u32x3, 2); },
         {O::CompositeExtractU32x3}},
        {"CompositeInsert(F32x4)",
         [](auto& ir, auto& s) { return ir.CompositeInsert(s.f32x4, s.f32, 3); },
         {O::CompositeInsertF32x4}},
        {"CompositeShuffle(F32x4, 0 5 2 7)",
         [](auto& ir, auto& s) { return ir.CompositeShuffle(s.f32x4, s.f32x4, 0, 5, 2, 7); },
         {O::CompositeShuffleF32x4}},
        {"CompositeShuffle(U32x2)",
         [](auto& ir, auto& s) { return ir.CompositeShuffle(s.u32x2, s.u32x2, 3, 0); },
         {O::CompositeShuffleU32x2}},
        {"Pack2x16(Float)",
         [](auto& ir, auto& s) { return ir.Pack2x16(NumberFormat::Float, s.f32x2); },
         {O::PackHalf2x16}},
        {"Unpack4x8(Sint)",
         [](auto& ir, auto& s) { return ir.Unpack4x8(NumberFormat::Sint, s.u32); },
         {O::UnpackSint4x8}},
        {"Pack2_10_10_10(Snorm)",
         [](auto& ir, auto& s) { return ir.Pack2_10_10_10(NumberFormat::Snorm, s.f32x4); },
         {O::PackSnorm2_10_10_10}},
        {"Unpack10_11_11(Float)",
         [](auto& ir, auto& s) { return ir.Unpack10_11_11(NumberFormat::Float, s.u32); },
         {O::UnpackUfloat10_11_11}},
        {"ImageHandle",
         [](auto& ir, auto& s) { return ir.ImageHandle(s.u32x4, Value{}); },
         {O::ImageHandle},
         0},
        {"ImageSampleDrefExplicitLod",
         [](auto& ir, auto& s) {
             // Value{} is passed as an empty operand. The call is still expected to append one
             // instruction carrying the raw texture word.
             return ir.ImageSampleDrefExplicitLod(s.u32x4, s.f32x3, s.f32, s.f32, Value{},
                                                  kTexInfo);
         },
         {O::ImageSampleDrefExplicitLod},
         kTexInfo.raw},
        {"ImageQueryDimension",
         [](auto& ir, auto& s) { return ir.ImageQueryDimension(s.u32x4, s.u32, s.u1, kTexInfo); },
         {O::ImageQueryDimensions},
         kTexInfo.raw},
        {"ImageWrite",
         [](auto& ir, auto& s) {
             // ImageWrite returns nothing, so the lambda returns an empty Value.
             ir.ImageWrite(s.u32x4, s.u32x2, s.u32, s.u32, s.f32x4, kTexInfo);
             return Value{};
         },
         {O::ImageWrite},
         kTexInfo.raw},
        {"ImageAtomicIMin(unsigned)",
         [](auto& ir, auto& s) {
             // signed = false selects the unsigned minimum.
             return ir.ImageAtomicIMin(s.u32x4, s.u32x2, s.u32, false, kTexInfo);
         },
         {O::ImageAtomicUMin32},
         kTexInfo.raw},
        {"ImageAtomicCmpSwap",
         [](auto& ir, auto& s) {
             // U32 operands select the 32-bit compare-swap.
             return ir.ImageAtomicCmpSwap(s.u32x4, s.u32x2, s.u32, s.u32, kTexInfo);
         },
         {O::ImageAtomicCmpSwap32},
         kTexInfo.raw},
        {"CubeFaceIndex",
         [](auto& ir, auto& s) { return ir.CubeFaceIndex(s.f32x3); },
         {O::CubeFaceIndex},
         0},
        {"Memtime", [](auto& ir, auto&) { return ir.Memtime(); }, {O::Memtime}},
    };
}

// Each case gets its own Sources and emitter, so no case sees another's instructions.
TEST(IrEmitter, BuildersAppendTheSpecifiedInstructions) {
    for (const Case& c : Cases()) {
        Sources s;
        // Built from a block, the emitter appends at the block's end.
        IREmitter ir{*s.dst};
        const Value result = c.build(ir, s);
        // Streaming the name labels which case failed, since all cases share one test.
        EXPECT_EQ(s.Appended(), c.expected) << c.name;
        // Flags and result are checked only when something was appended. Cases with an empty list
        // return immediates or their input, and dst has no back().
        if (!c.expected.empty()) {
            EXPECT_EQ(s.dst->back().RawFlags(), c.last_flags) << c.name;
            // Void builders return empty and folded ones return immediates; any other result must
            // be the final instruction. For Condition(Vccz) that is the trailing LogicalNot, not
            // the InverseBallot.
            if (!result.IsEmpty() && !result.IsImmediate()) {
                EXPECT_EQ(result.Inst(), &s.dst->back()) << c.name;
            }
        }
    }
}

// Checks immediate bit encodings and the builders that return an existing value instead of
// appending.
TEST(IrEmitter, ImmediatesAndShortcuts) {
    Sources s;
    IREmitter ir{*s.dst};
    // Negative immediates are stored as two's complement: -1 reads back as all 32 bits set, and -2
    // as 64-bit 0xFFFFFFFFFFFFFFFE.
    EXPECT_EQ(ir.Imm32(-1).U32(), 0xFFFFFFFFu);
    EXPECT_EQ(ir.Imm64(s64{-2}).U64(), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(ir.Imm64(2.5).F64(), 2.5);
    EXPECT_EQ(ir.Imm16(7).Type(), Type::U16);
    EXPECT_TRUE(ir.Condition(Condition::True).U1());
    EXPECT_FALSE(ir.Condition(Condition::False).U1());
    // A shift by the immediate 0 returns s.u32 itself. FPAbsNeg with neither flag returns its
    // input. Neither appends anything.
    EXPECT_EQ(ir.ShiftLeftLogical(s.u32, ir.Imm32(0u)), Value{s.u32});
    EXPECT_EQ(ir.FPAbsNeg(s.f32, false, false), Value{s.f32});
    // A shift by an instruction that is always 0 still emits.
    const U32 zero = U32{ir.BitwiseAnd(s.u32, ir.Imm32(0u))};
    (void)ir.ShiftLeftLogical(s.u32, zero);
    // Only these two opcodes: the shortcut calls and the immediates above added nothing to dst.
    EXPECT_EQ(s.Appended(), (std::vector<Opcode>{O::BitwiseAnd32, O::ShiftLeftLogical32}));
    // SelectU32 of the U1 bit-cast carries the constants 1 and 0.
    const U32 bit = ir.BitCast<U32, U1>(s.u1);
    // The select's operands are the condition, the value for true (1) and the value for false (0).
    EXPECT_EQ(bit.Inst()->Arg(0), Value{s.u1});
    EXPECT_EQ(bit.Inst()->Arg(1), Value{u32{1}});
    EXPECT_EQ(bit.Inst()->Arg(2), Value{u32{0}});
    // DataAppend passes the GetExec result as its second operand.
    const U32 appended = ir.DataAppend(s.u32);
    // Following the operand back to its instruction shows the exec mask is an emitted GetExec, not
    // an immediate.
    Inst* const exec = appended.Inst()->Arg(1).Inst();
    EXPECT_EQ(exec->GetOpcode(), O::GetExec);
    // DebugPrint keeps the format pointer.
    static const char kFormat[] = "%u";
    ir.DebugPrint(kFormat, {s.u32, s.u32});
    // The format is compared by pointer, so static storage keeps one fixed address for both the
    // call and the check. Two values occupy Arg(1) and Arg(2), so Arg(3) is a Void pad.
    EXPECT_EQ(s.dst->back().Arg(0).StringLiteral(), kFormat);
    EXPECT_EQ(s.dst->back().Arg(3).Inst()->GetOpcode(), O::Void);
}

// An emitter built from an instruction inserts before it. Because that anchor stays fixed,
// successive calls land in call order ahead of it.
TEST(IrEmitter, InsertionPointStaysBeforeTheInstruction) {
    Sources s;
    IREmitter tail{*s.dst};
    EXPECT_TRUE(s.dst->empty());
    // Into the empty block, Epilogue becomes the single instruction used as the anchor below.
    tail.Epilogue();
    EXPECT_EQ(s.dst->front().GetOpcode(), O::Epilogue);
    IREmitter before{s.dst->front()};
    before.Prologue();
    before.Barrier();
    before.EmitVertex();
    EXPECT_EQ(s.Appended(),
              (std::vector<Opcode>{O::Prologue, O::Barrier, O::EmitVertex, O::Epilogue}));
    // A copy keeps the same anchor. EmitPrimitive therefore lands after EmitVertex and still
    // before Epilogue.
    IREmitter copy = before;
    copy.EmitPrimitive();
    EXPECT_EQ(s.Appended(), (std::vector<Opcode>{O::Prologue, O::Barrier, O::EmitVertex,
                                                 O::EmitPrimitive, O::Epilogue}));
}

// gather_channel is the index of the one set bit: countl_zero(0b0100) is 29, and 31 - 29 = 2. The
// raw word then holds gather at bit 11 and the channel from bit 6: (1 << 11) | (2 << 6).
TEST(IrEmitter, TextureInfoCarriesTheGatherChannel) {
    TextureInstInfo info;
    info.gather = 1;
    const u32 channel_mask = 0b0100;
    info.gather_channel = 31 - std::countl_zero(channel_mask);
    EXPECT_EQ(info.gather_channel, 2u);
    EXPECT_EQ(info.raw, (1u << 11) | (2u << 6));
    // Each field's maximum or chosen value is placed at its shift: imm_offset 0xFFF from bit 2,
    // data_format 14 from bit 17, number_format 7 from bit 21, with no overlap.
    BufferInstInfo buffer;
    buffer.imm_offset = 0xFFF;
    buffer.data_format = 14;
    buffer.number_format = 7;
    EXPECT_EQ(buffer.raw, (0xFFFu << 2) | (14u << 17) | (7u << 21));
}

// As the expected strings show, normalization drops the Shader::IR:: prefix from types and puts a
// space before each &. It keeps the function's own qualified name. The death patterns below match
// this form.
TEST(IrEmitter, InvalidTypeSignatureFormat) {
    EXPECT_EQ(NormalizeSignature("Shader::IR::U32U64 Shader::IR::IREmitter::SharedAtomicIAdd("
                                 "const U32&, const U32U64&, bool)"),
              "U32U64 Shader::IR::IREmitter::SharedAtomicIAdd(const U32 &, const U32U64 &, bool)");
    EXPECT_EQ(NormalizeSignature("Shader::IR::Value Shader::IR::IREmitter::BufferAtomicIAdd(const "
                                 "Shader::IR::Value &, const Shader::IR::Value &, const "
                                 "Shader::IR::Value &, Shader::IR::BufferInstInfo)"),
              "Value Shader::IR::IREmitter::BufferAtomicIAdd(const Value &, const Value &, const "
              "Value &, BufferInstInfo)");
}

// pattern is a regular expression matched against the child's error output, so literal parentheses
// in the expected text are escaped.
struct DeathCase {
    const char* name;
    std::function<void(IREmitter&, Sources&)> build;
    const char* pattern;
};

// Each entry makes one invalid call and gives the fatal text it must print. Index limits are just
// past the valid cases above: scalar register 104, vector register 256, shuffle index 8 for
// four-wide inputs.
std::vector<DeathCase> DeathCases() {
    return {
        {"SetScalarReg(104)", [](auto& ir, auto& s) { ir.SetScalarReg(ScalarReg{104}, s.u32); },
         "Assertion Failed!"},
        {"GetVectorReg(256)", [](auto& ir, auto&) { (void)ir.GetVectorReg(VectorReg{256}); },
         "Assertion Failed!"},
        {"GetUserData(104)", [](auto& ir, auto&) { (void)ir.GetUserData(ScalarReg{104}); },
         "Assertion Failed!"},
        {"Condition(8)", [](auto& ir, auto&) { (void)ir.Condition(static_cast<Condition>(8)); },
         "Unreachable code!\n"},
        {"LoadShared(8)", [](auto& ir, auto& s) { (void)ir.LoadShared(8, false, s.u32); },
         "Unreachable code!\nInvalid bit size 8"},
        {"WriteShared(128)", [](auto& ir, auto& s) { ir.WriteShared(128, s.u32, s.u32); },
         "Unreachable code!\nInvalid bit size 128"},
        {"LoadBufferU32(5)",
         [](auto& ir, auto& s) { (void)ir.LoadBufferU32(5, s.u32x4, s.u32x3, kBufInfo); },
         "Unreachable code!\nInvalid number of dwords 5"},
        {"StoreBufferF32(0)",
         [](auto& ir, auto& s) { ir.StoreBufferF32(0, s.u32x4, s.u32x3, s.f32, kBufInfo); },
         "Unreachable code!\nInvalid number of dwords 0"},
        {"BufferAtomicIAdd(F32)",
         [](auto& ir, auto& s) { (void)ir.BufferAtomicIAdd(s.u32x4, s.u32x3, s.f32, kBufInfo); },
         "<Critical> ir_emitter.cpp:[0-9]+ ThrowInvalidType: Unreachable code!\nInvalid type = "
         "F32, "
         "functionName = Value Shader::IR::IREmitter::BufferAtomicIAdd\\(const Value &, const "
         "Value &, const Value &, BufferInstInfo\\), line = [0-9]+"},
        {"FPSub(F64)", [](auto& ir, auto& s) { (void)ir.FPSub(s.f64, s.f64); },
         "Invalid type = F64, functionName = F32F64 "
         "Shader::IR::IREmitter::FPSub\\(const F32F64 &, const F32F64 &\\)"},
        {"SharedAtomicIAdd(U16)",
         [](auto& ir, auto& s) { (void)ir.SharedAtomicIAdd(s.u32, U32U64{}, false); },
         "Invalid type = Void, functionName = U32U64 "
         "Shader::IR::IREmitter::SharedAtomicIAdd\\(const U32 &, const U32U64 &, bool\\)"},
        {"DebugPrint(5)",
         [](auto& ir, auto& s) {
             // Five values exceed the four argument slots seen in the valid cases.
             ir.DebugPrint("x", {s.u32, s.u32, s.u32, s.u32, s.u32});
         },
         "Assertion Failed!\nDebugPrint only supports up to 4 format args"},
        {"FPAdd(F32, F64)", [](auto& ir, auto& s) { (void)ir.FPAdd(s.f32, s.f64); },
         "Unreachable code!\nMismatching types F32 and F64"},
        {"FPFma(F32, F32, F64)", [](auto& ir, auto& s) { (void)ir.FPFma(s.f32, s.f32, s.f64); },
         "Unreachable code!\nMismatching types F32, F32, and F64"},
        {"CompositeConstruct(4 mixed)",
         [](auto& ir, auto& s) { (void)ir.CompositeConstruct(s.u32, s.u32, s.u32, s.f32); },
         "Unreachable code!\nMismatching types U32, U32, U32, and F32"},
        {"CompositeConstruct(U64, U64)",
         [](auto& ir, auto& s) { (void)ir.CompositeConstruct(s.u64, s.u64); },
         "Invalid type = U64, functionName = Value Shader::IR::IREmitter::CompositeConstruct"},
        {"CompositeConstruct(span 5)",
         [](auto& ir, auto& s) {
             // Five elements is one more than the largest composite the span overload accepts.
             const Value v[]{s.u32, s.u32, s.u32, s.u32, s.u32};
             (void)ir.CompositeConstruct(std::span<const Value>(v));
         },
         "Unreachable code!\nComposite construct with 5 elements, only 2-4 are supported"},
        {"Select(F64)", [](auto& ir, auto& s) { (void)ir.Select(s.u1, s.f64, s.f64); },
         "Unreachable code!\nInvalid type F64"},
        {"Select(mismatch)", [](auto& ir, auto& s) { (void)ir.Select(s.u1, s.u32, s.f32); },
         "Unreachable code!\nMismatching types U32 and F32"},
        {"CompositeExtract(U32x3, 3)",
         [](auto& ir, auto& s) { (void)ir.CompositeExtract(s.u32x3, 3); },
         "Unreachable code!\nOut of bounds element 3"},
        {"CompositeExtract(U64)", [](auto& ir, auto& s) { (void)ir.CompositeExtract(s.u64, 9); },
         "Invalid type = U64"},
        {"CompositeShuffle(index 8)",
         [](auto& ir, auto& s) { (void)ir.CompositeShuffle(s.f32x4, s.f32x4, 0, 1, 2, 8); },
         "Unreachable code!\nOne or more out of bounds elements 0, 1, 2, 8"},
        {"CompositeShuffle(3, index 6)",
         [](auto& ir, auto& s) { (void)ir.CompositeShuffle(s.u32x3, s.u32x3, 6, 1, 2); },
         "Unreachable code!\nOne or more out of bounds elements 6, 1, 2"},
        {"CompositeShuffle(2 over U32x4)",
         [](auto& ir, auto& s) { (void)ir.CompositeShuffle(s.u32x4, s.u32x4, 0, 1); },
         "Invalid type = U32x4"},
        {"UConvert(32, U32)", [](auto& ir, auto& s) { (void)ir.UConvert(32, s.u32); },
         "Unreachable code!\nConversion from U32 to 32 bits"},
        {"UConvert(8, U16)", [](auto& ir, auto& s) { (void)ir.UConvert(8, s.u16); },
         "Unreachable code!\nConversion from U16 to 8 bits"},
        {"FPConvert(32, F32)", [](auto& ir, auto& s) { (void)ir.FPConvert(32, s.f32); },
         "Unreachable code!\nConversion from F32 to 32 bits"},
        {"SConvert(64, U32)", [](auto& ir, auto& s) { (void)ir.SConvert(64, s.u32); },
         "Unreachable code!\nSigned Conversion from U32 to 64 bits"},
        {"ConvertSToF(32, 16)", [](auto& ir, auto& s) { (void)ir.ConvertSToF(32, 16, s.u16); },
         "Unreachable code!\nInvalid bit size combination dst=32 src=16"},
        {"ConvertFToS(64)", [](auto& ir, auto& s) { (void)ir.ConvertFToS(64, s.f32); },
         "Unreachable code!\nInvalid destination bitsize 64"},
        {"ConvertFToU(F64)", [](auto& ir, auto& s) { (void)ir.ConvertFToU(32, s.f64); },
         "Invalid type = F64"},
        {"IAddCarry(U64)", [](auto& ir, auto& s) { (void)ir.IAddCarry(s.u64, s.u64); },
         "Invalid type = U64"},
        {"Pack4x8(Float)",
         [](auto& ir, auto& s) { (void)ir.Pack4x8(NumberFormat::Float, s.f32x4); },
         "Unreachable code!\nUnsupported 4x8 number format: Float"},
        {"Unpack2x16(Uscaled)",
         [](auto& ir, auto& s) { (void)ir.Unpack2x16(NumberFormat::Uscaled, s.u32); },
         "Unreachable code!\nUnsupported 2x16 number format: Uscaled"},
        {"Pack2_10_10_10(Float)",
         [](auto& ir, auto& s) { (void)ir.Pack2_10_10_10(NumberFormat::Float, s.f32x4); },
         "Unreachable code!\nUnsupported 2_10_10_10 number format: Float"},
        {"Pack10_11_11(Unorm)",
         [](auto& ir, auto& s) { (void)ir.Pack10_11_11(NumberFormat::Unorm, s.f32x3); },
         "Unreachable code!\nUnsupported 10_11_11 number format: Unorm"},
    };
}

// EXPECT_EXIT runs each block in a child process. The child must exit with code 23 and print text
// matching the pattern. Building Sources inside the block gives each child its own pools.
TEST(IrEmitterDeathTest, FatalTexts) {
    for (const DeathCase& c : DeathCases()) {
        EXPECT_EXIT(
            {
                Sources s;
                IREmitter ir{*s.dst};
                c.build(ir, s);
            },
            testing::ExitedWithCode(23), c.pattern)
            << c.name;
    }
}

} // namespace
