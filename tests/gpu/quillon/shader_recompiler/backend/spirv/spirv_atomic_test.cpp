// Buffer and shared-memory atomics on lavapipe against a CPU model: every invocation operates on
// its own word (the returned old value and the final memory are both checked), and contended
// minimum, maximum and sums meet in one word. The float minimum and maximum run natively and
// through the integer fallback.

#include <bit>
#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"

namespace {

using namespace Shader;
using IR::Opcode;
using IR::Type;

// 128 invocations make two workgroups at the default local size of 64 (`kInvocations /
// local_size`).
constexpr u32 kInvocations = 128;
/// Words of memory per case (a 64-bit case uses them all).
constexpr u32 kRegion = 2 * kInvocations;

using Model = std::function<u64(u64 old, u64 value, u64 cmp)>;

// One atomic opcode, plus a host model that computes the value memory must hold afterwards from
// the old value, the operand and the comparator.
struct AtomicCase {
    Opcode op;
    Model model;
    bool wide = false;   ///< 64-bit memory and values
    u32 num_values = 1;  ///< value operands: 0 (inc/dec), 1, or 2 (value, comparator)
    bool floats = false; ///< float bit patterns
};

// Reinterprets the low 32 bits as a float and ignores the high half.
f32 F(u64 bits) {
    return std::bit_cast<f32>(static_cast<u32>(bits));
}
// Gives a float's bit pattern, zero-extended to 64 bits.
u64 B(f32 value) {
    return std::bit_cast<u32>(value);
}
// The signed view of the low 32 bits, used by the 32-bit signed minimum and maximum models.
s32 S(u64 bits) {
    return static_cast<s32>(static_cast<u32>(bits));
}
s64 S64(u64 bits) {
    return static_cast<s64>(bits);
}

// Order matters, because `FloatMinMaxFallbackCases` picks index 13, the 32-bit float minimum. The
// 32-bit models wrap through `u32`. Unsigned `std::min`/`std::max` on `u64` is exact because
// narrow inputs are masked to 32 bits. The float minimum and maximum keep the old value on a tie.
std::vector<AtomicCase> BufferCases() {
    return {
        {Opcode::BufferAtomicIAdd32, [](u64 o, u64 v, u64) { return u64{u32(o + v)}; }},
        {Opcode::BufferAtomicISub32, [](u64 o, u64 v, u64) { return u64{u32(o - v)}; }},
        {Opcode::BufferAtomicSMin32, [](u64 o, u64 v, u64) { return S(o) < S(v) ? o : v; }},
        {Opcode::BufferAtomicUMin32, [](u64 o, u64 v, u64) { return std::min(o, v); }},
        {Opcode::BufferAtomicSMax32, [](u64 o, u64 v, u64) { return S(o) > S(v) ? o : v; }},
        {Opcode::BufferAtomicUMax32, [](u64 o, u64 v, u64) { return std::max(o, v); }},
        {Opcode::BufferAtomicAnd32, [](u64 o, u64 v, u64) { return o & v; }},
        {Opcode::BufferAtomicOr32, [](u64 o, u64 v, u64) { return o | v; }},
        {Opcode::BufferAtomicXor32, [](u64 o, u64 v, u64) { return o ^ v; }},
        {Opcode::BufferAtomicSwap32, [](u64, u64 v, u64) { return v; }},
        {Opcode::BufferAtomicCmpSwap32, [](u64 o, u64 v, u64 c) { return o == c ? v : o; }, false,
         2},
        {Opcode::BufferAtomicInc32, [](u64 o, u64, u64) { return u64{u32(o + 1)}; }, false, 0},
        {Opcode::BufferAtomicDec32, [](u64 o, u64, u64) { return u64{u32(o - 1)}; }, false, 0},
        {Opcode::BufferAtomicFMin32, [](u64 o, u64 v, u64) { return F(v) < F(o) ? v : o; }, false,
         1, true},
        {Opcode::BufferAtomicFMax32, [](u64 o, u64 v, u64) { return F(v) > F(o) ? v : o; }, false,
         1, true},
        // Bit patterns compare: +0.0 and -0.0 do not match.
        {Opcode::BufferAtomicFCmpSwap32, [](u64 o, u64 v, u64 c) { return o == c ? v : o; }, false,
         2, true},
        {Opcode::BufferAtomicIAdd64, [](u64 o, u64 v, u64) { return o + v; }, true},
        {Opcode::BufferAtomicSMin64, [](u64 o, u64 v, u64) { return S64(o) < S64(v) ? o : v; },
         true},
        {Opcode::BufferAtomicUMin64, [](u64 o, u64 v, u64) { return std::min(o, v); }, true},
        {Opcode::BufferAtomicSMax64, [](u64 o, u64 v, u64) { return S64(o) > S64(v) ? o : v; },
         true},
        {Opcode::BufferAtomicUMax64, [](u64 o, u64 v, u64) { return std::max(o, v); }, true},
    };
}

// For floats, about one draw in three takes a special value (signed zeros, ±1, ±2, ±1e20); the
// rest come uniformly from [-1000, 1000). For integers, about one draw in four is a small value
// from 0 to 255, and narrow cases mask to 32 bits.
u64 RandomValue(std::mt19937_64& rng, const AtomicCase& c) {
    if (c.floats) {
        static constexpr f32 specials[]{0.0f, -0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 1e20f, -1e20f};
        if (rng() % 3 == 0) {
            return B(specials[rng() % std::size(specials)]);
        }
        std::uniform_real_distribution<f32> dist{-1000.0f, 1000.0f};
        return B(dist(rng));
    }
    const u64 value = (rng() % 4 == 0) ? (rng() & 0xFF) : rng();
    return c.wide ? value : value & 0xFFFFFFFFu;
}

/// Inputs of one case (per invocation): initial memory, value, comparator.
struct Inputs {
    std::vector<u64> initial;
    std::vector<u64> value;
    std::vector<u64> cmp;
};

// The fixed seed makes the inputs repeat from run to run. Even invocations compare against their
// own initial value, so those compare-exchanges succeed.
Inputs MakeInputs(const AtomicCase& c, u32 seed) {
    std::mt19937_64 rng{seed};
    Inputs in;
    for (u32 i = 0; i < kInvocations; ++i) {
        in.initial.push_back(RandomValue(rng, c));
        in.value.push_back(RandomValue(rng, c));
        // Half the compare-exchanges match.
        in.cmp.push_back(i % 2 == 0 ? in.initial.back() : RandomValue(rng, c));
    }
    // Invocation 1 is odd, so its comparator was random. Here it is forced to −0.0 against a
    // stored +0.0: the bit patterns differ, so the swap must fail even though the floats compare
    // equal.
    if (c.op == Opcode::BufferAtomicFCmpSwap32) {
        in.initial[1] = B(0.0f);
        in.cmp[1] = B(-0.0f);
    }
    return in;
}

// Loads one 32-bit word at a word index of the given buffer.
IR::Value Word(IR::IREmitter& ir, u32 buffer, const IR::U32& index) {
    return ir.LoadBufferU32(1, ir.Imm32(buffer), index, {});
}

/// Runs every case in one program: invocation i works on word (case * N + i) of the memory
/// buffer (qword for 64-bit cases), the returned old value goes to the result buffer.
void RunBufferAtomics(bool native_float) {
    // `Get` returns null when the lavapipe rig could not start, and `InitError` says why.
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr) << Kv8Test::LvpCompute::InitError();
    if (native_float && !rig->HasBufferFloatMinMax()) {
        GTEST_SKIP() << "no float atomic minimum and maximum on this device";
    }
    const auto cases = BufferCases();
    Kv8Test::IrProgram p;
    // This flag chooses whether the backend emits the float minimum and maximum natively or
    // through the integer fallback.
    p.profile.has_buffer_float_minmax = native_float;
    // The memory buffer is declared with every type it is accessed as: 32-bit integers, floats and
    // 64-bit integers.
    const u32 mem = p.AddBuffer(Type::U32 | Type::F32 | Type::U64, true);
    const u32 in = p.AddBuffer(Type::U32, false);
    const u32 out = p.AddBuffer(Type::U32, true);
    IR::IREmitter ir = p.Ir();
    IR::Block* const block = p.program->blocks.front();
    const IR::U32 gid = p.GlobalIndex(ir);
    // Each case k gives invocation gid the slot gid + k·128. Its input occupies 4 words at 4·slot:
    // value low/high, then comparator low/high, so `operand(0)` is the value and `operand(2)` the
    // comparator. For k = 2 and gid = 5, the slot is 261 and the input starts at word 1044.
    for (u32 k = 0; k < cases.size(); ++k) {
        const AtomicCase& c = cases[k];
        const IR::U32 slot{ir.IAdd(gid, ir.Imm32(k * kInvocations))};
        const IR::U32 in_base{ir.IMul(slot, ir.Imm32(4u))};
        const auto operand = [&](u32 first) -> IR::Value {
            const IR::Value lo = Word(ir, in, IR::U32{ir.IAdd(in_base, ir.Imm32(first))});
            if (c.wide) {
                const IR::Value hi = Word(ir, in, IR::U32{ir.IAdd(in_base, ir.Imm32(first + 1))});
                return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
            }
            return c.floats ? IR::Value{ir.BitCast<IR::F32, IR::U32>(IR::U32{lo})} : lo;
        };
        // 64-bit cases address qwords within the same region.
        const IR::U32 address = c.wide ? IR::U32{ir.IAdd(gid, ir.Imm32(k * kRegion / 2))}
                                       : IR::U32{ir.IAdd(gid, ir.Imm32(k * kRegion))};
        // The opcode varies per case, so the instruction is appended directly with the buffer
        // handle, the address, and 0, 1 or 2 value operands.
        IR::Inst* inst = nullptr;
        if (c.num_values == 0) {
            inst = &*block->AppendNewInst(c.op, {ir.Imm32(mem), address});
        } else if (c.num_values == 1) {
            inst = &*block->AppendNewInst(c.op, {ir.Imm32(mem), address, operand(0)});
        } else {
            inst = &*block->AppendNewInst(c.op, {ir.Imm32(mem), address, operand(0), operand(2)});
        }
        const IR::Value result{inst};
        // Each slot gets 2 result words: both halves of a 64-bit old value, or just the first for
        // narrow cases.
        const IR::U32 out_base{ir.IMul(slot, ir.Imm32(2u))};
        if (c.wide) {
            const IR::Value halves = ir.UnpackUint2x32(IR::U64{result});
            ir.StoreBufferU32(1, ir.Imm32(out), out_base, ir.CompositeExtract(halves, 0), {});
            ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(out_base, ir.Imm32(1u))},
                              ir.CompositeExtract(halves, 1), {});
        } else {
            const IR::Value bits =
                c.floats ? IR::Value{ir.BitCast<IR::U32, IR::F32>(IR::F32{result})} : result;
            ir.StoreBufferU32(1, ir.Imm32(out), out_base, bits, {});
        }
    }
    const std::vector<u32> spirv = p.Emit();
    const std::string failure = Kv8Test::ValidationFailure(spirv);
    ASSERT_TRUE(failure.empty()) << failure;

    // The host layouts mirror the shader's indexing: `kRegion` memory words per case and 4 input
    // words per slot.
    std::vector<Inputs> inputs;
    std::vector<u32> memory(cases.size() * kRegion);
    std::vector<u32> values(cases.size() * kInvocations * 4);
    for (u32 k = 0; k < cases.size(); ++k) {
        inputs.push_back(MakeInputs(cases[k], 1000 + k));
        for (u32 i = 0; i < kInvocations; ++i) {
            const u64 init = inputs[k].initial[i];
            if (cases[k].wide) {
                memory[k * kRegion + 2 * i] = static_cast<u32>(init);
                memory[k * kRegion + 2 * i + 1] = static_cast<u32>(init >> 32);
            } else {
                memory[k * kRegion + i] = static_cast<u32>(init);
            }
            u32* v = &values[(k * kInvocations + i) * 4];
            v[0] = static_cast<u32>(inputs[k].value[i]);
            v[1] = static_cast<u32>(inputs[k].value[i] >> 32);
            v[2] = static_cast<u32>(inputs[k].cmp[i]);
            v[3] = static_cast<u32>(inputs[k].cmp[i] >> 32);
        }
    }
    // The buffer order must match the `AddBuffer` order: memory, inputs, then results.
    std::vector<std::vector<u32>> buffers{memory, values,
                                          std::vector<u32>(cases.size() * kInvocations * 2)};
    std::string error;
    // Dispatches 128 / 64 = 2 workgroups.
    ASSERT_TRUE(rig->Run(spirv, buffers, kInvocations / p.local_size, {}, &error)) << error;

    u32 failures = 0;
    // Every case checks that the returned old value equals the seeded initial value and that the
    // final memory equals the model's result.
    for (u32 k = 0; k < cases.size(); ++k) {
        const AtomicCase& c = cases[k];
        for (u32 i = 0; i < kInvocations; ++i) {
            const u64 init = inputs[k].initial[i];
            const u64 expected = c.model(init, inputs[k].value[i], inputs[k].cmp[i]);
            u64 final_value = buffers[0][k * kRegion + (c.wide ? 2 * i : i)];
            u64 old = buffers[2][(k * kInvocations + i) * 2];
            if (c.wide) {
                final_value |= u64{buffers[0][k * kRegion + 2 * i + 1]} << 32;
                old |= u64{buffers[2][(k * kInvocations + i) * 2 + 1]} << 32;
            }
            // -0.0 and +0.0 are both a minimum (and maximum) of the two zeros.
            const bool zeros = c.floats && c.op != Opcode::BufferAtomicFCmpSwap32 &&
                               F(final_value) == 0.0f && F(expected) == 0.0f;
            // Failures are all counted, but only the first nine are printed.
            if ((old != init || (final_value != expected && !zeros)) && ++failures < 10) {
                ADD_FAILURE() << IR::NameOf(c.op) << " invocation " << i << std::hex << ": initial "
                              << init << " value " << inputs[k].value[i] << " cmp "
                              << inputs[k].cmp[i] << " -> old " << old << " final " << final_value
                              << ", expected final " << expected;
            }
        }
    }
    EXPECT_EQ(failures, 0u);
}

TEST(SpirvAtomics, BufferAtomicsWithNativeFloatMinMax) {
    RunBufferAtomics(true);
}

TEST(SpirvAtomics, BufferAtomicsWithTheIntegerFloatMinMaxFallback) {
    RunBufferAtomics(false);
}

TEST(SpirvAtomics, FloatMinMaxFallbackCases) {
    // -1.0 against a stored 2.0 leaves -1.0 and returns 2.0; 1.0 against 2.0 leaves 1.0; 3.0
    // against -1.0 leaves -1.0.
    const auto min = BufferCases()[13].model;
    EXPECT_EQ(F(min(B(2.0f), B(-1.0f), 0)), -1.0f);
    EXPECT_EQ(F(min(B(2.0f), B(1.0f), 0)), 1.0f);
    EXPECT_EQ(F(min(B(-1.0f), B(3.0f), 0)), -1.0f);
}

/// Every invocation meets the others in one word: the final values are order-independent.
void RunContended(bool native_float) {
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    if (native_float && !rig->HasBufferFloatMinMax()) {
        GTEST_SKIP() << "no float atomic minimum and maximum on this device";
    }
    Kv8Test::IrProgram p;
    p.profile.has_buffer_float_minmax = native_float;
    const u32 mem = p.AddBuffer(Type::U32 | Type::F32, true);
    const u32 in = p.AddBuffer(Type::U32, false);
    IR::IREmitter ir = p.Ir();
    const IR::U32 gid = p.GlobalIndex(ir);
    // Each invocation reads its own input word as a float.
    const IR::F32 value = ir.BitCast<IR::F32, IR::U32>(IR::U32{Word(ir, in, gid)});
    (void)ir.BufferAtomicFMin(ir.Imm32(mem), ir.Imm32(0u), value, {});
    (void)ir.BufferAtomicFMax(ir.Imm32(mem), ir.Imm32(1u), value, {});
    (void)ir.BufferAtomicIAdd(ir.Imm32(mem), ir.Imm32(2u), gid, {});
    (void)ir.BufferAtomicInc(ir.Imm32(mem), ir.Imm32(3u), {});
    const std::vector<u32> spirv = p.Emit();
    ASSERT_TRUE(Kv8Test::ValidationFailure(spirv).empty()) << Kv8Test::ValidationFailure(spirv);

    // 1024 invocations make 16 workgroups of 64.
    constexpr u32 kCount = 1024;
    std::mt19937 rng{7};
    std::uniform_real_distribution<f32> dist{-500.0f, 500.0f};
    std::vector<u32> input(kCount);
    // The host computes the expected extremes from the same values the shader reads.
    f32 lo = 1e9f;
    f32 hi = -1e9f;
    for (u32& word : input) {
        const f32 v = dist(rng);
        word = std::bit_cast<u32>(v);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    std::vector<std::vector<u32>> buffers{
        {std::bit_cast<u32>(1e10f), std::bit_cast<u32>(-1e10f), 0u, 0u}, input};
    std::string error;
    ASSERT_TRUE(rig->Run(spirv, buffers, kCount / p.local_size, {}, &error)) << error;
    EXPECT_EQ(std::bit_cast<f32>(buffers[0][0]), lo);
    EXPECT_EQ(std::bit_cast<f32>(buffers[0][1]), hi);
    // The sum of indices 0…1023 is 1023·1024/2 = 523776, which fits in 32 bits.
    EXPECT_EQ(buffers[0][2], kCount * (kCount - 1) / 2);
    // Each invocation increments the word once, so it ends at the invocation count.
    EXPECT_EQ(buffers[0][3], kCount);
}

TEST(SpirvAtomics, ContendedWordsNative) {
    RunContended(true);
}

TEST(SpirvAtomics, ContendedWordsFallback) {
    RunContended(false);
}

/// Shared-memory atomics of one width: each invocation seeds its element, operates on it after a
/// barrier and stores the returned and the final value.
void RunShared(const std::vector<AtomicCase>& cases, bool wide) {
    // Shared memory belongs to each workgroup, so addresses use the local id, and the two groups
    // reuse the same addresses in their own memory.
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    Kv8Test::IrProgram p;
    const u32 in = p.AddBuffer(Type::U32, false);
    const u32 out = p.AddBuffer(Type::U32, true);
    // Each case gets `local_size` elements of 8 bytes, and narrow cases use only the first 4 of
    // each. The 12 narrow cases need 12·64·8 = 6144 bytes.
    p.runtime.hw.cs_info.shared_memory_size = static_cast<u32>(cases.size()) * p.local_size * 8;
    IR::IREmitter ir = p.Ir();
    IR::Block* const block = p.program->blocks.front();
    const IR::U32 gid = p.GlobalIndex(ir);
    const IR::U32 lid = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
    const u32 width = wide ? 8 : 4;
    for (u32 k = 0; k < cases.size(); ++k) {
        const AtomicCase& c = cases[k];
        const IR::U32 slot{ir.IAdd(gid, ir.Imm32(k * kInvocations))};
        // Each slot has 6 input words: initial value, operand and comparator, each as a low/high
        // pair. `operand(0)`, `operand(2)` and `operand(4)` pick them.
        const IR::U32 in_base{ir.IMul(slot, ir.Imm32(6u))};
        const auto operand = [&](u32 first) -> IR::Value {
            const IR::Value lo = Word(ir, in, IR::U32{ir.IAdd(in_base, ir.Imm32(first))});
            if (!wide) {
                return lo;
            }
            const IR::Value hi = Word(ir, in, IR::U32{ir.IAdd(in_base, ir.Imm32(first + 1))});
            return ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
        };
        // The byte address is (lid + k·`local_size`)·width. For the 64-bit case k = 2 and lid 3,
        // it is (3 + 128)·8 = 1048.
        const IR::U32 address{
            ir.IMul(IR::U32{ir.IAdd(lid, ir.Imm32(k * p.local_size))}, ir.Imm32(width))};
        // Each invocation seeds its own element with its initial value, and the barrier orders
        // that store before the atomic across the workgroup.
        ir.WriteShared(wide ? 64 : 32, operand(0), address);
        ir.Barrier();
        IR::Inst* inst = nullptr;
        if (c.num_values == 0) {
            inst = &*block->AppendNewInst(c.op, {address});
        } else if (c.num_values == 1) {
            inst = &*block->AppendNewInst(c.op, {address, operand(2)});
        } else {
            inst = &*block->AppendNewInst(c.op, {address, operand(2), operand(4)});
        }
        // A second barrier orders the atomic before the read-back of the final value.
        ir.Barrier();
        const IR::Value final_value = ir.LoadShared(wide ? 64 : 32, false, address);
        // Each slot gets 4 result words: the old value at word 0 and the final value at word 2,
        // with the high halves at 1 and 3 for 64-bit cases.
        const IR::U32 out_base{ir.IMul(slot, ir.Imm32(4u))};
        const auto store = [&](u32 offset, const IR::Value& value) {
            if (!wide) {
                ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(out_base, ir.Imm32(offset))},
                                  value, {});
                return;
            }
            const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
            ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(out_base, ir.Imm32(offset))},
                              ir.CompositeExtract(halves, 0), {});
            ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(out_base, ir.Imm32(offset + 1))},
                              ir.CompositeExtract(halves, 1), {});
        };
        store(0, IR::Value{inst});
        store(2, final_value);
    }
    const std::vector<u32> spirv = p.Emit();
    const std::string failure = Kv8Test::ValidationFailure(spirv);
    ASSERT_TRUE(failure.empty()) << failure;

    std::vector<Inputs> inputs;
    // The host packs 6 words per slot to match the layout that `operand` reads.
    std::vector<u32> values(cases.size() * kInvocations * 6);
    for (u32 k = 0; k < cases.size(); ++k) {
        inputs.push_back(MakeInputs(cases[k], 2000 + k));
        for (u32 i = 0; i < kInvocations; ++i) {
            u32* v = &values[(k * kInvocations + i) * 6];
            const u64 words[]{inputs[k].initial[i], inputs[k].value[i], inputs[k].cmp[i]};
            for (u32 w = 0; w < 3; ++w) {
                v[w * 2] = static_cast<u32>(words[w]);
                v[w * 2 + 1] = static_cast<u32>(words[w] >> 32);
            }
        }
    }
    std::vector<std::vector<u32>> buffers{values,
                                          std::vector<u32>(cases.size() * kInvocations * 4)};
    std::string error;
    // Dispatches 2 workgroups; the seeds differ from the buffer test (2000 + k).
    ASSERT_TRUE(rig->Run(spirv, buffers, kInvocations / p.local_size, {}, &error)) << error;
    for (u32 k = 0; k < cases.size(); ++k) {
        for (u32 i = 0; i < kInvocations; ++i) {
            const u32* r = &buffers[1][(k * kInvocations + i) * 4];
            const u64 old = wide ? (u64{r[0]} | (u64{r[1]} << 32)) : r[0];
            const u64 final_value = wide ? (u64{r[2]} | (u64{r[3]} << 32)) : r[2];
            const u64 init = inputs[k].initial[i];
            // `ASSERT_EQ` stops this test at the first mismatch, unlike the counted failures in
            // the buffer test.
            ASSERT_EQ(old, init) << IR::NameOf(cases[k].op) << " " << i;
            ASSERT_EQ(final_value, cases[k].model(init, inputs[k].value[i], inputs[k].cmp[i]))
                << IR::NameOf(cases[k].op) << " " << i;
        }
    }
}

TEST(SpirvAtomics, SharedMemory32) {
    RunShared(
        {
            {Opcode::SharedAtomicIAdd32, [](u64 o, u64 v, u64) { return u64{u32(o + v)}; }},
            {Opcode::SharedAtomicISub32, [](u64 o, u64 v, u64) { return u64{u32(o - v)}; }},
            {Opcode::SharedAtomicSMin32, [](u64 o, u64 v, u64) { return S(o) < S(v) ? o : v; }},
            {Opcode::SharedAtomicUMin32, [](u64 o, u64 v, u64) { return std::min(o, v); }},
            {Opcode::SharedAtomicSMax32, [](u64 o, u64 v, u64) { return S(o) > S(v) ? o : v; }},
            {Opcode::SharedAtomicUMax32, [](u64 o, u64 v, u64) { return std::max(o, v); }},
            {Opcode::SharedAtomicAnd32, [](u64 o, u64 v, u64) { return o & v; }},
            {Opcode::SharedAtomicOr32, [](u64 o, u64 v, u64) { return o | v; }},
            {Opcode::SharedAtomicXor32, [](u64 o, u64 v, u64) { return o ^ v; }},
            {Opcode::SharedAtomicCmpSwap32, [](u64 o, u64 v, u64 c) { return o == c ? v : o; },
             false, 2},
            {Opcode::SharedAtomicInc32, [](u64 o, u64, u64) { return u64{u32(o + 1)}; }, false, 0},
            {Opcode::SharedAtomicDec32, [](u64 o, u64, u64) { return u64{u32(o - 1)}; }, false, 0},
        },
        false);
}

// Eight 64-bit cases; values use all 64 bits, and the models wrap naturally in `u64`.
TEST(SpirvAtomics, SharedMemory64) {
    RunShared(
        {
            {Opcode::SharedAtomicIAdd64, [](u64 o, u64 v, u64) { return o + v; }, true},
            {Opcode::SharedAtomicISub64, [](u64 o, u64 v, u64) { return o - v; }, true},
            {Opcode::SharedAtomicSMin64, [](u64 o, u64 v, u64) { return S64(o) < S64(v) ? o : v; },
             true},
            {Opcode::SharedAtomicUMax64, [](u64 o, u64 v, u64) { return std::max(o, v); }, true},
            {Opcode::SharedAtomicAnd64, [](u64 o, u64 v, u64) { return o & v; }, true},
            {Opcode::SharedAtomicXor64, [](u64 o, u64 v, u64) { return o ^ v; }, true},
            {Opcode::SharedAtomicCmpSwap64, [](u64 o, u64 v, u64 c) { return o == c ? v : o; },
             true, 2},
            {Opcode::SharedAtomicInc64, [](u64 o, u64, u64) { return o + 1; }, true, 0},
        },
        true);
}

} // namespace
