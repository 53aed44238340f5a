/*
 * Builds small compute kernels through ComputeKernel's module m, validates the SPIR-V, runs each
 * kernel on the rig and compares the results with a CPU computation of the same work. Each test
 * feeds buffer 0 with seeded random words that start with edge values and reads buffer 1 back,
 * both from the same host vectors after Run returns. Invocation k.index handles case k.index, and
 * each dispatch launches kCases / 64 workgroups. The tests cover straight-line integer/float ops,
 * a loop whose phis are filled in after the body exists, 64-bit constants, and selection with
 * locals and a forward-called function.
 */
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tests/gpu/quillon/shader_recompiler/spirv_rig/compute_kernel.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

namespace {

using Kv8Test::ComputeKernel;
using Kv8Test::LvpCompute;
using Shader::Backend::SPIRV::Id;

// 256 cases, dispatched as 256 / 64 = 4 workgroups.
constexpr u32 kCases = 256;

// EXPECT only records the failure and still returns null, so each caller must ASSERT on the result
// before using it.
LvpCompute* Rig() {
    LvpCompute* rig = LvpCompute::Get();
    EXPECT_NE(rig, nullptr) << LvpCompute::InitError();
    return rig;
}

// Deterministic for a given seed. The first words are overwritten in pairs (edges[i], edges[(i +
// 3) % 7]), e.g. (0, 0x80000000), (1, 0x7FFFFFFF), (0xFFFFFFFF, 31). The bound i * 2 + 1 < count
// stops a pair from writing past the end.
std::vector<u32> RandomWords(size_t count, u32 seed) {
    std::mt19937 rng{seed};
    std::vector<u32> words(count);
    for (auto& w : words) {
        w = rng();
    }
    // A few edge values.
    const u32 edges[] = {0, 1, 0xFFFFFFFF, 0x80000000, 0x7FFFFFFF, 31, 32};
    for (size_t i = 0; i < std::size(edges) && i * 2 + 1 < count; ++i) {
        words[i * 2] = edges[i];
        words[i * 2 + 1] = edges[(i + 3) % std::size(edges)];
    }
    return words;
}

void Validate(const std::vector<u32>& words) {
    const auto error = Kv8Test::ValidateSpirv(words);
    ASSERT_FALSE(error.has_value()) << *error << Kv8Test::DisassembleSpirv(words);
}

// One dispatch, many cases: every invocation computes a row of operations on its (a, b) pair.
TEST(SpirvCompute, IntegerAndFloatOperationsMatchTheCpu) {
    LvpCompute* rig = Rig();
    ASSERT_NE(rig, nullptr);
    constexpr u32 kOps = 14;
    ComputeKernel k{2};
    auto& m = k.m;
    const Id two = k.U32(2);
    // Case i reads a at word 2i and b at word 2i + 1.
    const Id a = k.Load(0, m.OpIMul(k.u32_t, k.index, two));
    const Id b = k.Load(0, m.OpIAdd(k.u32_t, m.OpIMul(k.u32_t, k.index, two), k.U32(1)));
    // b | 1 is never zero, so division and modulo are defined; b & 31 keeps shift counts below 32.
    const Id b_nz = m.OpBitwiseOr(k.u32_t, b, k.U32(1));
    const Id b_sh = m.OpBitwiseAnd(k.u32_t, b, k.U32(31));
    // UMulExtended returns a {low, high} struct; member 1 is the high 32 bits of the product.
    const Id full = m.Name(m.TypeStruct(k.u32_t, k.u32_t), "full_result_u32x2");
    const Id mul_ext = m.OpUMulExtended(full, a, b);
    // Masking to 16 and 8 bits keeps the operands exact in float and the fma result within u32: a
    // = 0xFFFF, b = 0xFF gives 65535 * 0.5 + 255 = 33022.5, truncated to 33022.
    const Id fa = m.OpConvertUToF(k.f32_t, m.OpBitwiseAnd(k.u32_t, a, k.U32(0xFFFF)));
    const Id fb = m.OpConvertUToF(k.f32_t, m.OpBitwiseAnd(k.u32_t, b, k.U32(0xFF)));
    // The order here fixes each op's output slot and must stay in step with the CPU expected table
    // below.
    const Id results[kOps] = {
        m.OpIAdd(k.u32_t, a, b),
        m.OpISub(k.u32_t, a, b),
        m.OpIMul(k.u32_t, a, b),
        m.OpUDiv(k.u32_t, a, b_nz),
        m.OpUMod(k.u32_t, a, b_nz),
        m.OpShiftLeftLogical(k.u32_t, a, b_sh),
        m.OpShiftRightArithmetic(k.u32_t, a, b_sh),
        m.OpBitFieldUExtract(k.u32_t, a, m.OpBitwiseAnd(k.u32_t, b, k.U32(15)), k.U32(8)),
        m.GLSL(k.u32_t, GLSLstd450FindUMsb, a),
        m.OpBitCount(k.u32_t, a),
        m.OpSelect(k.u32_t, m.OpSLessThan(k.bool_t, a, b), a, b),
        m.OpConvertFToU(k.u32_t, m.GLSL(k.f32_t, GLSLstd450Fma, fa, k.F32(0.5f), fb)),
        m.OpCompositeExtract(k.u32_t, mul_ext, 1u),
        m.OpBitReverse(k.u32_t, a),
    };
    // Case i writes its 14 results to words 14i .. 14i + 13 of buffer 1.
    const Id row = m.OpIMul(k.u32_t, k.index, k.U32(kOps));
    for (u32 op = 0; op < kOps; ++op) {
        k.Store(1, m.OpIAdd(k.u32_t, row, k.U32(op)), results[op]);
    }
    const std::vector<u32> words = k.Finish();
    Validate(words);

    std::vector<std::vector<u32>> buffers{RandomWords(kCases * 2, 1234),
                                          std::vector<u32>(kCases * kOps)};
    std::string error;
    ASSERT_TRUE(rig->Run(words, buffers, kCases / 64, {}, &error)) << error;
    for (u32 i = 0; i < kCases; ++i) {
        const u32 x = buffers[0][i * 2];
        const u32 y = buffers[0][i * 2 + 1];
        const u32 y_nz = y | 1;
        const u32 sh = y & 31;
        const u32 off = y & 15;
        // FindUMsb of 0 is -1, i.e. 0xFFFFFFFF. The arithmetic shift and the signed select go
        // through s32 casts to match the signed GPU ops.
        const u32 expected[kOps] = {
            x + y,
            x - y,
            x * y,
            x / y_nz,
            x % y_nz,
            x << sh,
            static_cast<u32>(static_cast<s32>(x) >> sh),
            (x >> off) & 0xFF,
            x == 0 ? 0xFFFFFFFFu : 31u - static_cast<u32>(std::countl_zero(x)),
            static_cast<u32>(std::popcount(x)),
            static_cast<s32>(x) < static_cast<s32>(y) ? x : y,
            static_cast<u32>(
                std::fma(static_cast<float>(x & 0xFFFF), 0.5f, static_cast<float>(y & 0xFF))),
            static_cast<u32>((u64{x} * u64{y}) >> 32),
            [x] {
                // Reference bit reversal: bit k moves to bit 31 - k.
                u32 r = 0;
                for (int bit = 0; bit < 32; ++bit) {
                    r |= ((x >> bit) & 1u) << (31 - bit);
                }
                return r;
            }(),
        };
        for (u32 op = 0; op < kOps; ++op) {
            EXPECT_EQ(buffers[1][i * kOps + op], expected[op])
                << "case " << i << " op " << op << " a=" << x << " b=" << y;
        }
    }
}

// A structured loop whose header phis are created before their operands exist and patched after
// the function is complete; the push block adds a bias.
TEST(SpirvCompute, LoopWithDeferredPhisSumsSquares) {
    LvpCompute* rig = Rig();
    ASSERT_NE(rig, nullptr);
    ComputeKernel k{2};
    auto& m = k.m;
    // Masking to 63 bounds the loop to at most 63 iterations.
    const Id n = m.OpBitwiseAnd(k.u32_t, k.Load(0, k.index), k.U32(63));
    // Push word 3 is bytes 12..15, which is where the host writes the bias.
    const Id bias = k.PushWord(3);
    // Ids are taken before their blocks exist so branches can point forward to them.
    const Id header = m.AllocId();
    const Id body = m.AllocId();
    const Id cont = m.AllocId();
    const Id merge = m.AllocId();
    m.OpBranch(header);

    m.AddLabel(header);
    const std::vector<Id> preds{k.entry_label, cont};
    // Phis are created with only their predecessor labels; their values do not exist yet and are
    // filled in by PatchDeferredPhi.
    const Id i_phi = m.DeferredOpPhi(k.u32_t, preds);
    const Id acc_phi = m.DeferredOpPhi(k.u32_t, preds);
    const Id in_range = m.OpULessThan(k.bool_t, i_phi, n);
    m.OpLoopMerge(merge, cont, spv::LoopControlMask::MaskNone);
    m.OpBranchConditional(in_range, body, merge);

    m.AddLabel(body);
    const Id acc_next = m.OpIAdd(k.u32_t, acc_phi, m.OpIMul(k.u32_t, i_phi, i_phi));
    m.OpBranch(cont);

    m.AddLabel(cont);
    const Id i_next = m.OpIAdd(k.u32_t, i_phi, k.U32(1));
    m.OpBranch(header);

    m.AddLabel(merge);
    // On exit the accumulator phi holds the sum of i * i for i below n.
    k.Store(1, k.index, m.OpIAdd(k.u32_t, acc_phi, bias));

    // Phis are visited in creation order: first i, then acc.
    int phi_index = -1;
    // Called once per operand of each phi; operand 0 begins the next phi, so phi_index 0 is i and
    // 1 is acc. The entry edge supplies 0, and the continue edge supplies the incremented value.
    m.PatchDeferredPhi([&](size_t operand, Id label) -> std::pair<Id, Id> {
        if (operand == 0) {
            ++phi_index;
        }
        if (label == k.entry_label) {
            return {k.U32(0), k.entry_label};
        }
        return {phi_index == 0 ? i_next : acc_next, cont};
    });
    const std::vector<u32> words = k.Finish();
    Validate(words);

    std::vector<std::vector<u32>> buffers{RandomWords(kCases, 99), std::vector<u32>(kCases)};
    std::vector<u8> push(128, 0);
    const u32 bias_value = 1000;
    std::memcpy(push.data() + 12, &bias_value, 4);
    std::string error;
    ASSERT_TRUE(rig->Run(words, buffers, kCases / 64, push, &error)) << error;
    for (u32 i = 0; i < kCases; ++i) {
        // E.g. n = 3 expects 1000 + 0 + 1 + 4 = 1005.
        const u32 count = buffers[0][i] & 63;
        u32 expected = bias_value;
        for (u32 j = 0; j < count; ++j) {
            expected += j * j;
        }
        EXPECT_EQ(buffers[1][i], expected) << "case " << i << " n=" << count;
    }
}

// 64-bit constants reach the device with the low word first.
TEST(SpirvCompute, SixtyFourBitConstantArithmetic) {
    LvpCompute* rig = Rig();
    ASSERT_NE(rig, nullptr);
    ComputeKernel k{2};
    auto& m = k.m;
    m.AddCapability(spv::Capability::Int64);
    // The 64-bit type needs the Int64 capability, added just above.
    const Id u64_t = m.TypeInt(64, false);
    const Id lo = m.OpUConvert(u64_t, k.Load(0, m.OpIMul(k.u32_t, k.index, k.U32(2))));
    const Id hi = m.OpUConvert(
        u64_t, k.Load(0, m.OpIAdd(k.u32_t, m.OpIMul(k.u32_t, k.index, k.U32(2)), k.U32(1))));
    const Id value = m.OpBitwiseOr(u64_t, m.OpShiftLeftLogical(u64_t, hi, k.U32(32)), lo);
    // E.g. v = 0x00000002FFFFFFFE: the low word becomes 1 with a carry, and the high word 2 +
    // 0xFFFFFFFF + 1 wraps to 2. Swapping the constant's words would give a different sum.
    const Id sum = m.OpIAdd(u64_t, value, m.Constant(u64_t, u64{0xFFFFFFFF00000003}));
    // UConvert to 32 bits keeps the low word.
    const Id out_lo = m.OpUConvert(k.u32_t, sum);
    const Id out_hi = m.OpUConvert(k.u32_t, m.OpShiftRightLogical(u64_t, sum, k.U32(32)));
    k.Store(1, m.OpIMul(k.u32_t, k.index, k.U32(2)), out_lo);
    k.Store(1, m.OpIAdd(k.u32_t, m.OpIMul(k.u32_t, k.index, k.U32(2)), k.U32(1)), out_hi);
    const std::vector<u32> words = k.Finish();
    Validate(words);

    std::vector<std::vector<u32>> buffers{RandomWords(kCases * 2, 7), std::vector<u32>(kCases * 2)};
    std::string error;
    ASSERT_TRUE(rig->Run(words, buffers, kCases / 64, {}, &error)) << error;
    for (u32 i = 0; i < kCases; ++i) {
        const u64 v = (u64{buffers[0][i * 2 + 1]} << 32) | buffers[0][i * 2];
        const u64 expected = v + u64{0xFFFFFFFF00000003};
        EXPECT_EQ(buffers[1][i * 2], static_cast<u32>(expected)) << i;
        EXPECT_EQ(buffers[1][i * 2 + 1], static_cast<u32>(expected >> 32)) << i;
    }
}

// Selection with a phi from both arms, a hoisted function variable and a call to a function
// defined after its caller.
TEST(SpirvCompute, SelectionLocalsAndCalls) {
    LvpCompute* rig = Rig();
    ASSERT_NE(rig, nullptr);
    ComputeKernel k{2};
    auto& m = k.m;
    const Id fn_type = m.TypeFunction(k.u32_t, k.u32_t);
    // Allocated before its definition; the call below refers to it ahead of the OpFunction that
    // defines it.
    const Id triple = m.AllocId();
    const Id x = k.Load(0, k.index);
    const Id then_label = m.AllocId();
    const Id else_label = m.AllocId();
    const Id merge = m.AllocId();
    const Id is_odd = m.OpINotEqual(k.bool_t, m.OpBitwiseAnd(k.u32_t, x, k.U32(1)), k.U32(0));
    m.OpSelectionMerge(merge, spv::SelectionControlMask::MaskNone);
    m.OpBranchConditional(is_odd, then_label, else_label);

    m.AddLabel(then_label);
    const Id local = m.AddLocalVariable(m.TypePointer(spv::StorageClass::Function, k.u32_t));
    m.OpStore(local, m.OpFunctionCall(k.u32_t, triple, x));
    const Id odd_value = m.OpIAdd(k.u32_t, m.OpLoad(k.u32_t, local), k.U32(1));
    m.OpBranch(merge);

    m.AddLabel(else_label);
    const Id even_value = m.OpShiftRightLogical(k.u32_t, x, k.U32(1));
    m.OpBranch(merge);

    m.AddLabel(merge);
    // Each phi value is paired with the block it comes from.
    const std::pair<Id, Id> incoming[]{{odd_value, then_label}, {even_value, else_label}};
    k.Store(1, k.index, m.OpPhi(k.u32_t, incoming));
    // This test ends main itself instead of calling k.Finish: it appends the triple function, then
    // adds the entry point over all globals and a 64 x 1 x 1 local size before assembling.
    m.OpReturn();
    m.OpFunctionEnd();

    m.OpFunction(triple, k.u32_t, spv::FunctionControlMask::MaskNone, fn_type);
    const Id param = m.OpFunctionParameter(k.u32_t);
    m.OpLabel();
    m.OpReturnValue(m.OpIMul(k.u32_t, param, k.U32(3)));
    m.OpFunctionEnd();
    m.AddEntryPoint(spv::ExecutionModel::GLCompute, k.main_fn, "main", m.GlobalVariables());
    m.AddExecutionMode(k.main_fn, spv::ExecutionMode::LocalSize, {64, 1, 1});
    const std::vector<u32> words = m.Assemble();
    Validate(words);

    std::vector<std::vector<u32>> buffers{RandomWords(kCases, 5), std::vector<u32>(kCases)};
    std::string error;
    ASSERT_TRUE(rig->Run(words, buffers, kCases / 64, {}, &error)) << error;
    for (u32 i = 0; i < kCases; ++i) {
        const u32 v = buffers[0][i];
        // Odd v gives 3v + 1 (7 gives 22), even v gives v >> 1 (8 gives 4).
        EXPECT_EQ(buffers[1][i], (v & 1) ? v * 3 + 1 : v >> 1) << i;
    }
}

} // namespace
