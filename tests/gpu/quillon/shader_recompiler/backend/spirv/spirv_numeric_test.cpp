// The arithmetic, logical, conversion, composite and packing emitters on lavapipe against the
// CPU model of the IR (the evaluator's numeric core): every table is one program in which each
// invocation runs every opcode of the table on its own inputs.

#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/basic_block.h"
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/lvp_compute.h"
#include "tests/gpu/quillon/shader_recompiler/support/ir_eval.h"
#include "tests/gpu/quillon/shader_recompiler/support/ir_eval_numeric.h"

#include "double_rounding_comp_spv.h"

namespace {

using namespace Shader;
using IR::Opcode;
using IR::Type;
using Kv8Test::EvalValue;

// Rows per table, one invocation each; RunTable dispatches kRows / program.local_size groups, so
// every row runs only while kRows is a multiple of that local size.
constexpr u32 kRows = 64;
// Four words hold the widest argument the loaders read, a four-component vector; a double uses two
// and a scalar one, and the rest of the slot is unused.
constexpr u32 kArgWords = 4;   // words per argument slot
// Case stride in the input buffer: case c starts at word c * 16, and slot s of it at word c * 16 +
// s * 4.
constexpr u32 kCaseWords = 16; // four argument slots
// Result stride in the output buffer; StoreResult writes at most four words for the vector types
// NumWords knows.
constexpr u32 kResultWords = 4;

/// Input constraints of one opcode's arguments.
struct OpSpec {
    Opcode op;
    /// Mask applied to the first word of argument 1 and 2 (shift amounts, bit offsets).
    u32 mask1 = ~0u;
    // Tables fill OpSpec by position, so {op, 31} sets only mask1, while {op, ~0u, 15} leaves slot
    // 1 whole and holds slot 2's first word to 0..15.
    u32 mask2 = ~0u;
    /// Float arguments stay finite and positive (logarithms, powers).
    bool positive = false;
    /// Float results may differ from the CPU by this relative amount.
    f32 tolerance = 0.0f;
    /// +0 and -0 results are interchangeable (minimum, maximum and clamps).
    bool signed_zero_free = false;
    /// Double results may differ from the CPU by this relative amount.
    f64 tolerance64 = 0.0;
};

// Three draws in ten (pick gives 0..2 out of 0..9) take a listed special value. The rest are a
// mantissa in [1, 2) scaled by 2^-20..2^20 with a random sign, so magnitudes fall in [2^-20,
// 2^21). Neither path yields NaN or infinity, and every value is finite.
u32 RandomFloatBits(std::mt19937& rng, bool positive) {
    // Signed zeros, halves, values near the half-float limit and huge magnitudes, where rounding
    // and sign rules show.
    static constexpr f32 specials[]{0.0f,   -0.0f, 1.0f,   -1.0f,       0.5f,     -0.5f,
                                    2.0f,   0.25f, 1e-3f,  -1e-3f,      65504.0f, 3.5f,
                                    -7.25f, 1e30f, -1e30f, 1.0f / 3.0f, 100.75f,  -2.5f};
    std::uniform_int_distribution<u32> pick{0, 9};
    f32 value;
    if (pick(rng) < 3) {
        value = specials[rng() % std::size(specials)];
    } else {
        std::uniform_real_distribution<f32> mantissa{1.0f, 2.0f};
        std::uniform_int_distribution<int> exponent{-20, 20};
        value = std::ldexp(mantissa(rng), exponent(rng));
        if (rng() & 1) {
            value = -value;
        }
    }
    // With positive set, logarithms and powers see only finite positive inputs: the sign is
    // dropped and a zero of either sign becomes 1.5.
    if (positive) {
        value = std::fabs(value);
        // fabs(-0.0f) is +0, which compares equal to 0.0f, so both zeros reach the replacement.
        if (value == 0.0f) {
            value = 1.5f;
        }
    }
    return std::bit_cast<u32>(value);
}

// One draw in four is an edge value (zero, all ones, the sign bit alone, the largest positive int,
// 31 and 32 around shift widths, 16-bit boundaries). The rest split evenly between byte-sized,
// 16-bit and full 32-bit values, so small operands are frequent.
u32 RandomIntBits(std::mt19937& rng) {
    static constexpr u32 edges[]{0u,          1u,          2u,  0xFFFFFFFFu, 0x80000000u,
                                 0x7FFFFFFFu, 31u,         32u, 0x100u,      0xFFFFu,
                                 0x10000u,    0xFFFF0000u, 5u,  0xFFFFFFFEu};
    if ((rng() % 4) == 0) {
        return edges[rng() % std::size(edges)];
    }
    switch (rng() % 3) {
    case 0:
        // mt19937 yields 32-bit results, so the default branch covers every u32 pattern.
        return rng() & 0xFF;
    case 1:
        return rng() & 0xFFFF;
    default:
        return rng();
    }
}

// F16 counts as float, so MakeCase draws a float for it and then converts it to half bits.
bool IsFloat(Type type) {
    return type == Type::F32 || type == Type::F64 || type == Type::F16 || type == Type::F32x2 ||
           type == Type::F32x3 || type == Type::F32x4;
}

// Buffer words a value of the type takes. Scalars narrower than 32 bits and U1 take one word, like
// any type not listed.
u32 NumWords(Type type) {
    switch (type) {
    case Type::U64:
    case Type::F64:
    case Type::U32x2:
    case Type::F32x2:
        return 2;
    case Type::U32x3:
    case Type::F32x3:
        return 3;
    case Type::U32x4:
    case Type::F32x4:
        return 4;
    default:
        return 1;
    }
}

/// The inputs of one case: four slots of four words each, shaped by the argument types.
std::array<u32, kCaseWords> MakeCase(const OpSpec& specialization, std::mt19937& rng) {
    std::array<u32, kCaseWords> words{};
    // Slots past the opcode's argument count, and any past the fourth, stay zero.
    for (u32 slot = 0; slot < IR::NumArgsOf(specialization.op) && slot < 4; ++slot) {
        const Type type = IR::ArgTypeOf(specialization.op, slot);
        for (u32 w = 0; w < kArgWords; ++w) {
            u32& word = words[slot * kArgWords + w];
            // The double is one float draw times 4/3, which usually sets low mantissa bits a float
            // cannot hold. Its low word goes to word 0 and its high word to word 1, and the break
            // leaves words 2 and 3 of the slot zero.
            if (type == Type::F64) {
                // Doubles from floats of the same distribution (low word, then high word).
                const f64 value =
                    std::bit_cast<f32>(RandomFloatBits(rng, specialization.positive)) *
                    (1.0 + 1.0 / 3.0);
                const u64 bits = std::bit_cast<u64>(value);
                words[slot * kArgWords] = static_cast<u32>(bits);
                words[slot * kArgWords + 1] = static_cast<u32>(bits >> 32);
                break;
            }
            // Every other type fills all four words of the slot, though a scalar reads only the
            // first.
            word =
                IsFloat(type) ? RandomFloatBits(rng, specialization.positive) : RandomIntBits(rng);
            if (type == Type::F16) {
                // The word is replaced by the half encoding of the drawn float, which ToEval and
                // LoadArg then read from its low 16 bits.
                word = Kv8Test::F32ToF16(std::bit_cast<f32>(word));
            }
        }
        // Only the first word of slots 1 and 2 is masked. With mask1 = 31, a drawn 0x12345 becomes
        // 0x12345 & 0x1F = 5, a valid 32-bit shift amount.
        if (slot == 1) {
            words[slot * kArgWords] &= specialization.mask1;
        } else if (slot == 2) {
            words[slot * kArgWords] &= specialization.mask2;
        }
    }
    return words;
}

// Reads the same words LoadArg reads on the GPU, in the same order: the low word first for 64-bit
// values, bit 0 for U1, the low 8 or 16 bits for U8 and U16, and one word per vector component.
EvalValue ToEval(Type type, const u32* words) {
    switch (type) {
    case Type::U1:
        return EvalValue::U1((words[0] & 1) != 0);
    case Type::U8:
        return EvalValue::U8(static_cast<u8>(words[0]));
    case Type::U16:
        return EvalValue::U16(static_cast<u16>(words[0]));
    case Type::U32:
        return EvalValue::U32(words[0]);
    case Type::U64:
        // Word 0 is the low half and word 1 the high half, the order MakeCase writes.
        return EvalValue::U64(u64{words[0]} | (u64{words[1]} << 32));
    case Type::F16:
        return EvalValue::F16Bits(static_cast<u16>(words[0]));
    case Type::F32:
        return EvalValue::F32Bits(words[0]);
    case Type::F64:
        return EvalValue::F64(std::bit_cast<f64>(u64{words[0]} | (u64{words[1]} << 32)));
    default:
        return EvalValue::Vector(type, std::span<const u32>(words, NumWords(type)));
    }
}

/// Builds an IR value of `type` from words loaded out of the input buffer.
IR::Value LoadArg(IR::IREmitter& ir, u32 buffer, const IR::U32& base, Type type) {
    // Loads word w of the slot, base + w in the buffer.
    const auto word = [&](u32 w) {
        return IR::U32{ir.LoadBufferU32(1, ir.Imm32(buffer), ir.IAdd(base, ir.Imm32(w)), {})};
    };
    switch (type) {
    case Type::U1:
        // A U1 argument is true exactly when bit 0 is set, the same test ToEval applies with
        // (words[0] & 1) != 0.
        return ir.IEqual(IR::U32{ir.BitwiseAnd(word(0), ir.Imm32(1u))}, ir.Imm32(1u));
    case Type::U8:
        // ToEval casts the same word to u8 (and to u16 below), so the CPU sees only the low bits.
        return ir.UConvert(8, word(0));
    case Type::U16:
        return ir.UConvert(16, word(0));
    case Type::U32:
        return word(0);
    case Type::U64:
        // The composite is (low, high), matching ToEval's u64{words[0]} | u64{words[1]} << 32.
        return ir.PackUint2x32(ir.CompositeConstruct(word(0), word(1)));
    case Type::F16:
        // The half is read as a 16-bit integer and reinterpreted, so its exact bit pattern reaches
        // the opcode.
        return ir.BitCast<IR::F16, IR::U16>(IR::U16{ir.UConvert(16, word(0))});
    case Type::F32:
        return ir.BitCast<IR::F32, IR::U32>(word(0));
    case Type::F64:
        return ir.PackDouble2x32(ir.CompositeConstruct(word(0), word(1)));
    // Vector types read one word per component, with float components reinterpreted from their
    // bits.
    default: {
        const bool is_float = IsFloat(type);
        std::vector<IR::Value> parts;
        for (u32 i = 0; i < NumWords(type); ++i) {
            parts.push_back(is_float ? IR::Value{ir.BitCast<IR::F32, IR::U32>(word(i))}
                                     : IR::Value{word(i)});
        }
        return ir.CompositeConstruct(parts);
    }
    }
}

/// Stores a result as 32-bit words.
void StoreResult(IR::IREmitter& ir, u32 buffer, const IR::U32& base, Type type,
                 const IR::Value& value) {
    // Writes data to word w of the case's result slot in the given buffer.
    const auto store = [&](u32 w, const IR::U32& data) {
        ir.StoreBufferU32(1, ir.Imm32(buffer), ir.IAdd(base, ir.Imm32(w)), data, {});
    };
    switch (type) {
    case Type::U1:
        // A boolean is stored as 0 or 1. RunTable masks the expected word with 1 to compare it.
        store(0, IR::U32{ir.Select(IR::U1{value}, ir.Imm32(1u), ir.Imm32(0u))});
        return;
    case Type::U8:
    case Type::U16:
        // Narrow integers are widened to 32 bits; RunTable masks the expected word to 0xFF or
        // 0xFFFF to match.
        store(0, IR::U32{ir.UConvert(32, IR::U8U16U32U64{value})});
        return;
    case Type::U32:
        store(0, IR::U32{value});
        return;
    case Type::U64: {
        // Low half at word 0 and high half at word 1, the order RunTable reads back for the 64-bit
        // tolerance check.
        const IR::Value halves = ir.UnpackUint2x32(IR::U64{value});
        store(0, IR::U32{ir.CompositeExtract(halves, 0)});
        store(1, IR::U32{ir.CompositeExtract(halves, 1)});
        return;
    }
    case Type::F16:
        // The half's bit pattern is zero-extended into the word, so the comparison covers its 16
        // bits exactly.
        store(0, IR::U32{ir.UConvert(32, ir.BitCast<IR::U16, IR::F16>(IR::F16{value}))});
        return;
    case Type::F32:
        store(0, ir.BitCast<IR::U32, IR::F32>(IR::F32{value}));
        return;
    case Type::F64: {
        const IR::Value halves = ir.UnpackDouble2x32(IR::F64{value});
        store(0, IR::U32{ir.CompositeExtract(halves, 0)});
        store(1, IR::U32{ir.CompositeExtract(halves, 1)});
        return;
    }
    default:
        // Vectors are stored one word per component, with float components as bits.
        for (u32 i = 0; i < NumWords(type); ++i) {
            const IR::Value part = ir.CompositeExtract(value, i);
            store(i, IsFloat(type) ? ir.BitCast<IR::U32, IR::F32>(IR::F32{part}) : IR::U32{part});
        }
        return;
    }
}

// The checks run in order: any two NaNs agree whatever their payload and sign, equal bits agree,
// +0 and -0 agree only under signed_zero_free, and otherwise finite values agree within the
// relative tolerance. The scale has a floor of 1e-6, so results near zero are compared absolutely.
// With tolerance 2e-6, 1.0 against 1.0 + 2^-19 passes (1.9e-6) but 1.0 + 2^-18 fails (3.8e-6).
bool FloatMatch(u32 gpu, u32 cpu, const OpSpec& specialization) {
    const f32 a = std::bit_cast<f32>(gpu);
    const f32 b = std::bit_cast<f32>(cpu);
    if (std::isnan(a) && std::isnan(b)) {
        return true;
    }
    if (gpu == cpu) {
        return true;
    }
    // -0 == 0.0f holds in C++, so this accepts every pairing of the two zeros.
    if (specialization.signed_zero_free && a == 0.0f && b == 0.0f) {
        return true;
    }
    // An infinity against a different value never passes, tolerance or not.
    if (specialization.tolerance > 0.0f && std::isfinite(a) && std::isfinite(b)) {
        const f32 scale = std::max({std::fabs(a), std::fabs(b), 1e-6f});
        return std::fabs(a - b) / scale <= specialization.tolerance;
    }
    return false;
}

/// The opcodes that the driver's own rounding module (shaders/double_rounding.comp) also runs, by
/// the column of that module's result that holds the driver's own operation. Lavapipe rounds
/// doubles without the CPU's rounding instruction where its vectors of doubles are wider than
/// the CPU's widest (256-bit vectors of 64-bit lanes on a CPU without AVX-512): there its
/// RoundEven and Trunc lose the sign of a zero result and round halves away from zero, whatever
/// the module's float controls say. Such a result is the driver's, not the emitter's.
std::optional<u32> DriverOwnColumn(Opcode op) {
    // The column picks one of the two results the rounding module writes per value. RunTable reads
    // it at own_index * 4 + column * 2.
    switch (op) {
    case Opcode::FPRoundEven64:
        return 0;
    case Opcode::FPTrunc64:
        return 1;
    default:
        return std::nullopt;
    }
}

/// The driver's own RoundEven and Trunc of each double (low word, high word): four words per
/// value, RoundEven's then Trunc's.
std::vector<u32> DriverOwnRoundings(Kv8Test::LvpCompute* rig, const std::vector<u64>& values) {
    // The count is padded to whole groups of 64 and padded / 64 groups are dispatched: 3 values
    // pad to 64 and run one group, 65 pad to 128 and run two. Padding entries are zero doubles.
    const size_t padded = (values.size() + 63) / 64 * 64;
    std::vector<u32> in(padded * 2);
    for (size_t i = 0; i < values.size(); ++i) {
        in[i * 2] = static_cast<u32>(values[i]);
        in[i * 2 + 1] = static_cast<u32>(values[i] >> 32);
    }
    // Buffer 0 holds two words per value and buffer 1 four per value: RoundEven's low and high
    // words, then Trunc's.
    std::vector<std::vector<u32>> buffers{in, std::vector<u32>(padded * 4)};
    std::string error;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and so
    // only fit functions returning void. A failed run still returns buffer 1 as it stands.
    EXPECT_TRUE(rig->Run(kDoubleRoundingComp, buffers, static_cast<u32>(padded / 64), {}, &error))
        << error;
    return buffers[1];
}

/// Runs a table: one program, every invocation runs every opcode on its own inputs. A result is
/// held to the CPU model, except for an opcode that the driver's own rounding module also runs:
/// on an input where the driver's own operation gives other bits than the CPU model, the result
/// may be the driver's own (and nothing else).
void RunTable(const std::vector<OpSpec>& specs, u32 seed,
              Profile profile = Kv8Test::LavapipeProfile()) {
    // Get returns null when the lavapipe rig cannot start, and InitError says why.
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr) << Kv8Test::LvpCompute::InitError();
    const u32 num_ops = static_cast<u32>(specs.size());

    Kv8Test::IrProgram program;
    program.profile = profile;
    // Buffers are bound in the order added: the inputs are buffers[0] in Run's vector and the
    // results buffers[1].
    const u32 in = program.AddBuffer(Type::U32, false);
    const u32 out = program.AddBuffer(Type::U32, true);
    IR::IREmitter ir = program.Ir();
    // One invocation per row; each runs every opcode of the table.
    const IR::U32 gid = program.GlobalIndex(ir);
    for (u32 k = 0; k < num_ops; ++k) {
        const Opcode op = specs[k].op;
        // Cases lie row by row, opcode by opcode: case = gid * num_ops + k. With 30 opcodes, row
        // 2's opcode 5 is case 65, its inputs start at word 1040 and its results at word 260. The
        // host loops below use the same row * num_ops + k.
        const IR::U32 case_index{ir.IAdd(IR::U32{ir.IMul(gid, ir.Imm32(num_ops))}, ir.Imm32(k))};
        const IR::U32 in_base{ir.IMul(case_index, ir.Imm32(kCaseWords))};
        std::vector<IR::Value> args;
        for (u32 slot = 0; slot < IR::NumArgsOf(op); ++slot) {
            args.push_back(LoadArg(ir, in, IR::U32{ir.IAdd(in_base, ir.Imm32(slot * kArgWords))},
                                   IR::ArgTypeOf(op, slot)));
        }
        // The instruction is appended to the front block under its exact opcode, so each
        // width-specific variant is emitted as named, after the loads of its arguments.
        IR::Block* const block = program.program->blocks.front();
        IR::Inst* inst = nullptr;
        switch (args.size()) {
        case 1:
            inst = &*block->AppendNewInst(op, {args[0]});
            break;
        case 2:
            inst = &*block->AppendNewInst(op, {args[0], args[1]});
            break;
        case 3:
            inst = &*block->AppendNewInst(op, {args[0], args[1], args[2]});
            break;
        // Opcodes with four arguments take this branch.
        default:
            inst = &*block->AppendNewInst(op, {args[0], args[1], args[2], args[3]});
            break;
        }
        const IR::U32 out_base{ir.IMul(case_index, ir.Imm32(kResultWords))};
        StoreResult(ir, out, out_base, IR::TypeOf(op), IR::Value{inst});
    }
    // The module is checked by the validator before it runs, so an invalid emission fails here
    // rather than in the driver.
    const std::vector<u32> spirv = program.Emit();
    const std::string failure = Kv8Test::ValidationFailure(spirv);
    ASSERT_TRUE(failure.empty()) << failure;

    // A fixed seed per table makes the inputs repeat between runs. Draws are taken row by row and
    // opcode by opcode, so adding an opcode changes every later case's inputs.
    std::mt19937 rng{seed};
    std::vector<u32> input(kRows * num_ops * kCaseWords);
    for (u32 row = 0; row < kRows; ++row) {
        for (u32 k = 0; k < num_ops; ++k) {
            const auto words = MakeCase(specs[k], rng);
            std::copy(words.begin(), words.end(), input.begin() + (row * num_ops + k) * kCaseWords);
        }
    }
    std::vector<std::vector<u32>> buffers{input, std::vector<u32>(kRows * num_ops * kResultWords)};
    std::string error;
    // The output buffer starts zeroed; a case the shader never writes reads back as zeros.
    ASSERT_TRUE(rig->Run(spirv, buffers, kRows / program.local_size, {}, &error)) << error;

    // The same inputs through the driver's own operations, in a module of their own.
    std::vector<u64> own_inputs;
    // Maps each case to its position among the doubles sent to the rounding module, or ~0u when
    // its opcode has no driver column. Only those cases are read through it.
    std::vector<u32> own_index(kRows * num_ops, ~0u);
    for (u32 row = 0; row < kRows; ++row) {
        for (u32 k = 0; k < num_ops; ++k) {
            if (DriverOwnColumn(specs[k].op)) {
                const u32* words = &input[(row * num_ops + k) * kCaseWords];
                own_index[row * num_ops + k] = static_cast<u32>(own_inputs.size());
                // The rounded opcodes take one double, held in the slot's first two words.
                own_inputs.push_back(u64{words[0]} | (u64{words[1]} << 32));
            }
        }
    }
    // The second module runs only for tables that hold FPRoundEven64 or FPTrunc64.
    const std::vector<u32> own =
        own_inputs.empty() ? std::vector<u32>{} : DriverOwnRoundings(rig, own_inputs);

    // Every mismatch is counted, but only the first 12 are reported in detail.
    u32 failures = 0;
    u32 driver_deviations = 0;
    for (u32 row = 0; row < kRows; ++row) {
        for (u32 k = 0; k < num_ops; ++k) {
            const OpSpec& specialization = specs[k];
            const u32* words = &input[(row * num_ops + k) * kCaseWords];
            std::vector<EvalValue> args;
            for (u32 slot = 0; slot < IR::NumArgsOf(specialization.op); ++slot) {
                args.push_back(
                    ToEval(IR::ArgTypeOf(specialization.op, slot), words + slot * kArgWords));
            }
            bool undefined = false;
            // The model's result comes from the very words the GPU read. A case the evaluator
            // marks undefined is skipped, not compared.
            const auto expected =
                Kv8Test::EvaluatePure(specialization.op, 0, args, false, &undefined);
            // An opcode the CPU model cannot evaluate stops the test and names the opcode.
            ASSERT_TRUE(expected.has_value()) << IR::NameOf(specialization.op);
            if (undefined) {
                continue;
            }
            const Type type = IR::TypeOf(specialization.op);
            const u32* got = &buffers[1][(row * num_ops + k) * kResultWords];
            // Where the driver's own operation departs from the CPU model on this input, the
            // driver's own result (exactly) stands for the model's.
            bool drivers_own = false;
            // For case index 1 of FPTrunc64 the driver's words are own[1 * 4 + 1 * 2], words 6 and
            // 7.
            if (const auto column = DriverOwnColumn(specialization.op)) {
                const u32* driver = &own[own_index[row * num_ops + k] * 4 + *column * 2];
                const bool deviates = driver[0] != expected->w[0] || driver[1] != expected->w[1];
                // The driver's result is accepted only where it differs from the model and the GPU
                // matches it bit for bit. Where the driver agrees with the model, the GPU must
                // match the model as usual.
                drivers_own = deviates && got[0] == driver[0] && got[1] == driver[1];
                driver_deviations += drivers_own ? 1 : 0;
            }
            for (u32 w = 0; w < NumWords(type); ++w) {
                u32 want = expected->w[w];
                // Only the result type's own bits are compared: a U8 expectation of 0x1FF becomes
                // 0xFF against the GPU's zero-extended 0xFF.
                if (type == Type::U1 || type == Type::U8 || type == Type::U16 ||
                    type == Type::F16) {
                    want &= type == Type::U1 ? 1u : type == Type::U8 ? 0xFFu : 0xFFFFu;
                }
                // Single-precision words go through FloatMatch; halves, doubles and integers need
                // equal bits, and doubles may then fall back to the 64-bit tolerance below.
                const bool f32_words = type == Type::F32 || type == Type::F32x2 ||
                                       type == Type::F32x3 || type == Type::F32x4;
                bool ok = f32_words ? FloatMatch(got[w], want, specialization) : got[w] == want;
                ok = ok || drivers_own;
                // Each word's check compares the whole double. The scale's floor of 1e-300 keeps a
                // zero expectation from dividing the tolerance down to nothing. At 1e-15, an
                // expected 1.0 accepts 1.0 + 2^-52.
                if (!ok && type == Type::F64 && specialization.tolerance64 > 0.0) {
                    const f64 a = std::bit_cast<f64>(u64{got[0]} | (u64{got[1]} << 32));
                    const f64 b = expected->AsF64();
                    ok = std::fabs(a - b) <=
                         specialization.tolerance64 * std::max(std::fabs(b), 1e-300);
                }
                if (!ok && ++failures <= 12) {
                    // Printed arguments are the first word of each of the four slots, in hex.
                    ADD_FAILURE() << IR::NameOf(specialization.op) << " row " << row << " word "
                                  << w << ": gpu " << std::hex << got[w] << " cpu " << want
                                  << " args " << words[0] << " " << words[4] << " " << words[8]
                                  << " " << words[12];
                }
            }
        }
    }
    EXPECT_EQ(failures, 0u);
    // Cases that matched the driver's own rounding only produce a count; they do not fail the
    // test.
    if (driver_deviations > 0) {
        std::printf("%u results are the driver's own rounding, which departs from the CPU model "
                    "on their inputs\n",
                    driver_deviations);
    }
}

// The masks keep shift amounts in range: 0..31 for 32-bit shifts and 0..63 for 64-bit ones,
// applied to slot 1's first word.
TEST(SpirvNumeric, IntegerOperations) {
    RunTable(
        {
            {Opcode::IAdd32},
            {Opcode::IAdd64},
            {Opcode::IAddCarry32},
            {Opcode::ISub32},
            {Opcode::ISub64},
            {Opcode::IMul32},
            {Opcode::IMul64},
            {Opcode::SMulHi},
            {Opcode::UMulHi},
            {Opcode::SDiv32},
            {Opcode::UDiv32},
            {Opcode::SMod32},
            {Opcode::UMod32},
            {Opcode::INeg32},
            {Opcode::INeg64},
            {Opcode::IAbs32},
            {Opcode::ShiftLeftLogical32, 31},
            {Opcode::ShiftLeftLogical64, 63},
            {Opcode::ShiftRightLogical32, 31},
            {Opcode::ShiftRightLogical64, 63},
            {Opcode::ShiftRightArithmetic32, 31},
            {Opcode::ShiftRightArithmetic64, 63},
            {Opcode::BitwiseAnd32},
            {Opcode::BitwiseAnd64},
            {Opcode::BitwiseOr32},
            {Opcode::BitwiseOr64},
            {Opcode::BitwiseXor32},
            {Opcode::BitwiseXor64},
            {Opcode::BitwiseNot32},
            {Opcode::BitwiseNot64},
        },
        1);
}

// BitFieldInsert32 holds only slot 2 to 0..15. The extracts hold slots 1 and 2 to 0..15, so the
// two never sum past 30. Min, max, median and clamp compare exactly.
TEST(SpirvNumeric, BitFieldsCountsAndMinMax) {
    RunTable(
        {
            {Opcode::BitFieldInsert32, ~0u, 15},
            {Opcode::BitFieldSExtract, 15, 15},
            {Opcode::BitFieldUExtract, 15, 15},
            {Opcode::BitReverse32},
            {Opcode::BitCount32},
            {Opcode::BitCount64},
            {Opcode::FindSMsb32},
            {Opcode::FindUMsb32},
            {Opcode::FindUMsb64},
            {Opcode::FindILsb32},
            {Opcode::FindILsb64},
            {Opcode::SMin32},
            {Opcode::UMin32},
            {Opcode::SMax32},
            {Opcode::UMax32},
            {Opcode::SMinTri32},
            {Opcode::UMinTri32},
            {Opcode::SMaxTri32},
            {Opcode::UMaxTri32},
            {Opcode::SMedTri32},
            {Opcode::UMedTri32},
            {Opcode::SClamp32},
            {Opcode::UClamp32},
        },
        2);
}

// Comparisons and logical operations give U1 results, stored as 0 or 1 and compared to the model's
// low bit.
TEST(SpirvNumeric, IntegerComparisonsLogicAndSelects) {
    RunTable(
        {
            {Opcode::SLessThan32},
            {Opcode::SLessThan64},
            {Opcode::ULessThan32},
            {Opcode::ULessThan64},
            {Opcode::IEqual32},
            {Opcode::IEqual64},
            {Opcode::SLessThanEqual32},
            {Opcode::SLessThanEqual64},
            {Opcode::ULessThanEqual32},
            {Opcode::ULessThanEqual64},
            {Opcode::SGreaterThan32},
            {Opcode::SGreaterThan64},
            {Opcode::UGreaterThan32},
            {Opcode::UGreaterThan64},
            {Opcode::INotEqual32},
            {Opcode::INotEqual64},
            {Opcode::SGreaterThanEqual32},
            {Opcode::SGreaterThanEqual64},
            {Opcode::UGreaterThanEqual32},
            {Opcode::UGreaterThanEqual64},
            {Opcode::LogicalOr},
            {Opcode::LogicalAnd},
            {Opcode::LogicalXor},
            {Opcode::LogicalNot},
            {Opcode::SelectU1},
            {Opcode::SelectU32},
            {Opcode::SelectF32},
            {Opcode::SelectU64},
        },
        3);
}

// kApprox allows about 2e-6 relative error for division, reciprocals, square roots and fused
// multiply-add; kTranscendental allows 1e-4 for sine, cosine, exponent, logarithm and power. In
// each entry, the fields after the opcode are mask1, mask2, positive, tolerance, signed_zero_free
// and tolerance64.
TEST(SpirvNumeric, FloatArithmetic) {
    constexpr f32 kApprox = 2e-6f;
    constexpr f32 kTranscendental = 1e-4f;
    RunTable(
        {
            {Opcode::FPAbs32},
            {Opcode::FPAbs64},
            {Opcode::FPAdd32},
            {Opcode::FPAdd64},
            {Opcode::FPSub32},
            // Drivers may round the product and the sum separately.
            {Opcode::FPFma32, ~0u, ~0u, false, kApprox},
            {Opcode::FPFma64, ~0u, ~0u, false, 0.0f, false, 1e-15},
            {Opcode::FPMax32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPMax64},
            {Opcode::FPMin32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPMin64},
            {Opcode::FPMinTri32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPMaxTri32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPMedTri32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPMul32},
            {Opcode::FPMul64},
            {Opcode::FPDiv32, ~0u, ~0u, false, kApprox},
            {Opcode::FPDiv64},
            {Opcode::FPNeg32},
            {Opcode::FPNeg64},
            {Opcode::FPRecip32, ~0u, ~0u, false, kApprox},
            {Opcode::FPRecip64},
            {Opcode::FPRecipSqrt32, ~0u, ~0u, true, kApprox},
            {Opcode::FPSqrt, ~0u, ~0u, true, kApprox},
            {Opcode::FPSaturate32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPSaturate64},
            {Opcode::FPClamp32, ~0u, ~0u, false, 0.0f, true},
            {Opcode::FPClamp64},
        },
        4);
    // FPLdexp holds slot 1's first word to 0..15. This table holds FPRoundEven64 and FPTrunc64,
    // the two opcodes whose results may instead be the driver's own rounding.
    RunTable(
        {
            {Opcode::FPSin, ~0u, ~0u, false, kTranscendental},
            {Opcode::FPCos, ~0u, ~0u, false, kTranscendental},
            {Opcode::FPExp2, ~0u, ~0u, false, kTranscendental},
            {Opcode::FPLog2, ~0u, ~0u, true, kTranscendental},
            {Opcode::FPPow, ~0u, ~0u, true, kTranscendental},
            {Opcode::FPLdexp, 15},
            {Opcode::FPRoundEven32},
            {Opcode::FPRoundEven64},
            {Opcode::FPFloor32},
            {Opcode::FPFloor64},
            {Opcode::FPCeil32},
            {Opcode::FPCeil64},
            {Opcode::FPTrunc32},
            {Opcode::FPTrunc64},
            {Opcode::FPFract32},
            {Opcode::FPFract64},
            {Opcode::FPFrexpSig32},
            {Opcode::FPFrexpSig64},
            {Opcode::FPFrexpExp32},
            {Opcode::FPFrexpExp64},
        },
        5);
}

// Every ordered, unordered and classification result is a U1 compared exactly against the model.
TEST(SpirvNumeric, FloatComparisons) {
    RunTable(
        {
            {Opcode::FPOrdEqual32},
            {Opcode::FPOrdEqual64},
            {Opcode::FPUnordEqual32},
            {Opcode::FPUnordEqual64},
            {Opcode::FPOrdNotEqual32},
            {Opcode::FPOrdNotEqual64},
            {Opcode::FPUnordNotEqual32},
            {Opcode::FPUnordNotEqual64},
            {Opcode::FPOrdLessThan32},
            {Opcode::FPOrdLessThan64},
            {Opcode::FPUnordLessThan32},
            {Opcode::FPUnordLessThan64},
            {Opcode::FPOrdGreaterThan32},
            {Opcode::FPOrdGreaterThan64},
            {Opcode::FPUnordGreaterThan32},
            {Opcode::FPUnordGreaterThan64},
            {Opcode::FPOrdLessThanEqual32},
            {Opcode::FPOrdLessThanEqual64},
            {Opcode::FPUnordLessThanEqual32},
            {Opcode::FPUnordLessThanEqual64},
            {Opcode::FPOrdGreaterThanEqual32},
            {Opcode::FPOrdGreaterThanEqual64},
            {Opcode::FPUnordGreaterThanEqual32},
            {Opcode::FPUnordGreaterThanEqual64},
            {Opcode::FPIsNan32},
            {Opcode::FPIsNan64},
            {Opcode::FPIsInf32},
            {Opcode::FPIsInf64},
        },
        6);
}

// Results compare exactly, except that any two NaNs agree for single-precision results.
TEST(SpirvNumeric, Conversions) {
    RunTable(
        {
            {Opcode::ConvertS32F32}, {Opcode::ConvertS32F64}, {Opcode::ConvertU32F32},
            {Opcode::ConvertF16F32}, {Opcode::ConvertF32F16}, {Opcode::ConvertF32F64},
            {Opcode::ConvertF64F32}, {Opcode::ConvertF32S32}, {Opcode::ConvertF32U32},
            {Opcode::ConvertF64S32}, {Opcode::ConvertF64U32}, {Opcode::ConvertF32U16},
            {Opcode::ConvertU16U32}, {Opcode::ConvertU32U16}, {Opcode::ConvertU64U32},
            {Opcode::ConvertU8U32},  {Opcode::ConvertU32U8},  {Opcode::ConvertS32S8},
            {Opcode::ConvertS32S16}, {Opcode::BitCastU16F16}, {Opcode::BitCastU32F32},
            {Opcode::BitCastF16U16}, {Opcode::BitCastF32U32},
        },
        7);
}

// Vector results are stored one word per component and compared word by word with no tolerance.
TEST(SpirvNumeric, CompositesAndPacking) {
    RunTable(
        {
            {Opcode::CompositeConstructU32x2},
            {Opcode::CompositeConstructU32x3},
            {Opcode::CompositeConstructU32x4},
            {Opcode::CompositeConstructU32x2x2},
            {Opcode::CompositeConstructF32x2},
            {Opcode::CompositeConstructF32x3},
            {Opcode::CompositeConstructF32x4},
            {Opcode::CompositeConstructF32x2x2},
            {Opcode::PackUint2x32},
            {Opcode::UnpackUint2x32},
            {Opcode::PackDouble2x32},
            {Opcode::UnpackDouble2x32},
            {Opcode::PackUnorm2x16},
            {Opcode::UnpackUnorm2x16},
            {Opcode::PackSnorm2x16},
            {Opcode::UnpackSnorm2x16},
            {Opcode::PackUint2x16},
            {Opcode::UnpackUint2x16},
            {Opcode::PackSint2x16},
            {Opcode::UnpackSint2x16},
            {Opcode::PackHalf2x16},
            {Opcode::UnpackHalf2x16},
            {Opcode::PackUnorm4x8},
            {Opcode::UnpackUnorm4x8},
            {Opcode::PackSnorm4x8},
            {Opcode::UnpackSnorm4x8},
            {Opcode::PackUint4x8},
            {Opcode::UnpackUint4x8},
            {Opcode::PackSint4x8},
            {Opcode::UnpackSint4x8},
            {Opcode::PackUfloat10_11_11},
            {Opcode::UnpackUfloat10_11_11},
            {Opcode::PackUnorm2_10_10_10},
            {Opcode::UnpackUnorm2_10_10_10},
            {Opcode::PackSnorm2_10_10_10},
            {Opcode::UnpackSnorm2_10_10_10},
            {Opcode::PackUint2_10_10_10},
            {Opcode::UnpackUint2_10_10_10},
            {Opcode::PackSint2_10_10_10},
            {Opcode::UnpackSint2_10_10_10},
        },
        8);
}

// The trinary fallbacks against the AMD instructions' definition.
TEST(SpirvNumeric, TrinaryFallbacksWithoutTheExtension) {
    // Only has_trinary_minmax changes from the lavapipe profile, so the emitter takes its other
    // path for the three median opcodes. Seed 9 gives them inputs of their own.
    Profile profile = Kv8Test::LavapipeProfile();
    profile.has_trinary_minmax = false;
    RunTable({{Opcode::FPMedTri32, ~0u, ~0u, false, 0.0f, true},
              {Opcode::UMedTri32},
              {Opcode::SMedTri32}},
             9, profile);
}

} // namespace

#include "packing_comp_spv.h"

namespace {

// The packers and unpackers against the same operations written in GLSL and compiled by
// glslang, on the same inputs (out-of-range floats included, to check the clamps).
TEST(SpirvNumeric, PackingAgreesWithGlslang) {
    // Each invocation reads kIn words (four floats, then one integer) and writes kOut words: 10
    // packed words and 42 unpacked components. The ASSERT_EQ below checks that count.
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    constexpr u32 kIn = 5;
    constexpr u32 kOut = 52;
    Kv8Test::IrProgram p;
    const u32 in = p.AddBuffer(Type::U32, false);
    const u32 out = p.AddBuffer(Type::U32, true);
    IR::IREmitter ir = p.Ir();
    const IR::U32 gid = p.GlobalIndex(ir);
    const auto load = [&](u32 w) {
        return IR::U32{ir.LoadBufferU32(
            1, ir.Imm32(in), ir.IAdd(IR::U32{ir.IMul(gid, ir.Imm32(kIn))}, ir.Imm32(w)), {})};
    };
    const IR::F32 f[]{ir.BitCast<IR::F32, IR::U32>(load(0)), ir.BitCast<IR::F32, IR::U32>(load(1)),
                      ir.BitCast<IR::F32, IR::U32>(load(2)), ir.BitCast<IR::F32, IR::U32>(load(3))};
    const IR::U32 u = load(4);
    // Four integer components all come from the one input word: itself, times 3, xor 0xABCD and
    // shifted right by 5.
    const IR::U32 n[]{u, IR::U32{ir.IMul(u, ir.Imm32(3u))},
                      IR::U32{ir.BitwiseXor(u, ir.Imm32(0xABCDu))},
                      IR::U32{ir.ShiftRightLogical(u, ir.Imm32(5u))}};
    const IR::Value f2 = ir.CompositeConstruct(f[0], f[1]);
    const IR::Value f4 = ir.CompositeConstruct(f[0], f[1], f[2], f[3]);
    const auto as_float = [&](const IR::U32& v) { return ir.BitCast<IR::F32, IR::U32>(v); };
    // The integer vectors are built with float components reinterpreted from the integer bits.
    const IR::Value n2 = ir.CompositeConstruct(as_float(n[0]), as_float(n[1]));
    const IR::Value n4 =
        ir.CompositeConstruct(as_float(n[0]), as_float(n[1]), as_float(n[2]), as_float(n[3]));
    // put advances word, so the store order is the output layout. The comparison below goes word
    // by word, so this order must match the GLSL module's.
    u32 word = 0;
    const IR::U32 base{ir.IMul(gid, ir.Imm32(kOut))};
    const auto put = [&](const IR::Value& value) {
        ir.StoreBufferU32(1, ir.Imm32(out), IR::U32{ir.IAdd(base, ir.Imm32(word++))}, value, {});
    };
    const auto put_vector = [&](const IR::Value& vector, u32 count) {
        for (u32 c = 0; c < count; ++c) {
            put(ir.BitCast<IR::U32, IR::F32>(IR::F32{ir.CompositeExtract(vector, c)}));
        }
    };
    IR::Block* const block = p.program->blocks.front();
    // Each opcode is appended as named, with its single argument.
    const auto op = [&](Opcode opcode, const IR::Value& arg) {
        return IR::Value{&*block->AppendNewInst(opcode, {arg})};
    };
    put(op(Opcode::PackUnorm2x16, f2));
    put(op(Opcode::PackSnorm2x16, f2));
    put(op(Opcode::PackHalf2x16, f2));
    put(op(Opcode::PackUnorm4x8, f4));
    put(op(Opcode::PackSnorm4x8, f4));
    put(op(Opcode::PackUint2x16, n2));
    put(op(Opcode::PackUint4x8, n4));
    put(op(Opcode::PackUint2_10_10_10, n4));
    put(op(Opcode::PackUnorm2_10_10_10, f4));
    put(op(Opcode::PackSnorm2_10_10_10, f4));
    // The unpacked components start at word 10, after the ten packed words.
    put_vector(op(Opcode::UnpackUnorm2x16, u), 2);
    put_vector(op(Opcode::UnpackSnorm2x16, u), 2);
    put_vector(op(Opcode::UnpackHalf2x16, u), 2);
    put_vector(op(Opcode::UnpackUnorm4x8, u), 4);
    put_vector(op(Opcode::UnpackSnorm4x8, u), 4);
    put_vector(op(Opcode::UnpackUint2x16, u), 2);
    put_vector(op(Opcode::UnpackSint2x16, u), 2);
    put_vector(op(Opcode::UnpackUint4x8, u), 4);
    put_vector(op(Opcode::UnpackSint4x8, u), 4);
    put_vector(op(Opcode::UnpackUnorm2_10_10_10, u), 4);
    put_vector(op(Opcode::UnpackSnorm2_10_10_10, u), 4);
    put_vector(op(Opcode::UnpackUint2_10_10_10, u), 4);
    put_vector(op(Opcode::UnpackSint2_10_10_10, u), 4);
    ASSERT_EQ(word, kOut);
    const std::vector<u32> spirv = p.Emit();
    ASSERT_TRUE(Kv8Test::ValidationFailure(spirv).empty()) << Kv8Test::ValidationFailure(spirv);

    // 256 rows run as kCount / 64 = 4 groups.
    constexpr u32 kCount = 256;
    std::mt19937 rng{99};
    std::vector<u32> input(kCount * kIn);
    for (u32 i = 0; i < kCount; ++i) {
        for (u32 c = 0; c < 4; ++c) {
            // Mostly within -2..2 (inside and outside the normalized ranges), some specials.
            f32 value = std::uniform_real_distribution<f32>{-2.0f, 2.0f}(rng);
            if (rng() % 8 == 0) {
                value = std::bit_cast<f32>(RandomFloatBits(rng, false));
            }
            input[i * kIn + c] = std::bit_cast<u32>(value);
        }
        input[i * kIn + 4] = RandomIntBits(rng);
    }
    // Word 4 is row 0's integer: bits 0-9 hold 0x200 (-512 as a signed 10-bit field) and bits
    // 30-31 hold binary 10 (-2 as a signed 2-bit field).
    input[4] = 0x80200200u; // the most negative 10- and 2-bit fields
    // Both runs get the same input and a zeroed output, so any difference comes from the code.
    std::vector<std::vector<u32>> ours{input, std::vector<u32>(kCount * kOut)};
    std::vector<std::vector<u32>> reference{input, std::vector<u32>(kCount * kOut)};
    std::string error;
    ASSERT_TRUE(rig->Run(spirv, ours, kCount / 64, {}, &error)) << error;
    ASSERT_TRUE(rig->Run(kPackingComp, reference, kCount / 64, {}, &error)) << error;
    u32 failures = 0;
    for (u32 i = 0; i < kCount * kOut; ++i) {
        // Every difference is counted, but only the first nine are reported.
        if (ours[1][i] != reference[1][i] && ++failures < 10) {
            ADD_FAILURE() << "row " << i / kOut << " word " << i % kOut << std::hex << ": ours "
                          << ours[1][i] << " glslang " << reference[1][i];
        }
    }
    EXPECT_EQ(failures, 0u);
    // The most negative snorm fields read as -1.
    EXPECT_EQ(std::bit_cast<f32>(ours[1][40]), -1.0f);
    EXPECT_EQ(std::bit_cast<f32>(ours[1][43]), -1.0f);
}

// Unsigned small floats at the edges of their range.
TEST(SpirvNumeric, SmallFloatPackingEdges) {
    Kv8Test::LvpCompute* rig = Kv8Test::LvpCompute::Get();
    ASSERT_NE(rig, nullptr);
    Kv8Test::IrProgram p;
    // One buffer serves as input and output, four words per invocation: the float to pack, bits to
    // unpack, the packed result and the first unpacked component.
    const u32 buf = p.AddBuffer(Type::U32, true);
    IR::IREmitter ir = p.Ir();
    const IR::U32 gid = p.GlobalIndex(ir);
    const auto word = [&](u32 w) {
        return IR::U32{ir.LoadBufferU32(
            1, ir.Imm32(buf), ir.IAdd(IR::U32{ir.IMul(gid, ir.Imm32(4u))}, ir.Imm32(w)), {})};
    };
    const IR::F32 x = ir.BitCast<IR::F32, IR::U32>(word(0));
    // All three components are the same x, so the 11-bit field in bits 0-10 and the 10-bit field
    // in bits 22-31 pack the same value.
    const IR::U32 packed =
        ir.Pack10_11_11(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(x, x, x));
    const IR::Value unpacked = ir.Unpack10_11_11(AmdGpu::NumberFormat::Float, word(1));
    const IR::U32 base{ir.IMul(gid, ir.Imm32(4u))};
    ir.StoreBufferU32(1, ir.Imm32(buf), IR::U32{ir.IAdd(base, ir.Imm32(2u))}, packed, {});
    ir.StoreBufferU32(1, ir.Imm32(buf), IR::U32{ir.IAdd(base, ir.Imm32(3u))},
                      ir.BitCast<IR::U32, IR::F32>(IR::F32{ir.CompositeExtract(unpacked, 0)}), {});
    const std::vector<u32> spirv = p.Emit();
    ASSERT_TRUE(Kv8Test::ValidationFailure(spirv).empty()) << Kv8Test::ValidationFailure(spirv);
    // Expected bits per case: uf11 for bits 0-10 and uf10 for bits 22-31 of the packed word.
    // unpack_bits is fed to the unpacker, and unpacked is the float bits expected from it.
    struct Case {
        f32 value;
        u32 uf11;
        u32 uf10;
        u32 unpack_bits;
        u32 unpacked;
    };
    // 1.0 packs as exponent 15 with a zero mantissa; negative values pack to zero; NaN keeps
    // exponent 31 with a nonzero mantissa. 0x7BF is exponent 30 and mantissa 63, 2^15 * (1 +
    // 63/64) = 65024. Unpacking 1 (exponent 0, mantissa 1) gives 2^-14 / 64 = 2^-20.
    const Case cases[]{
        {1.0f, 15u << 6, 15u << 5, 15u << 6, std::bit_cast<u32>(1.0f)},
        {-3.0f, 0, 0, 0, 0},
        {std::numeric_limits<f32>::quiet_NaN(), (31u << 6) | 1, (31u << 5) | 1, 31u << 6,
         0x7F800000u},
        // The largest finite 11-bit value; with five mantissa bits it rounds up to infinity.
        {65024.0f, 0x7BF, 31u << 5, 0x7BF, std::bit_cast<u32>(65024.0f)},
        // Finite values too large for the format become infinity, not a garbage pattern.
        {70000.0f, 31u << 6, 31u << 5, 1, std::bit_cast<u32>(std::ldexp(1.0f, -20))},
        {std::ldexp(1.0f, 20), 31u << 6, 31u << 5, 0, 0},
        {std::numeric_limits<f32>::infinity(), 31u << 6, 31u << 5, 0, 0},
    };
    std::vector<u32> data;
    for (const Case& c : cases) {
        data.insert(data.end(), {std::bit_cast<u32>(c.value), c.unpack_bits, 0u, 0u});
    }
    // The data is padded to 64 rows of four words for the single group dispatched; rows past the
    // cases read zeros.
    data.resize(64 * 4);
    std::vector<std::vector<u32>> buffers{data};
    std::string error;
    ASSERT_TRUE(rig->Run(spirv, buffers, 1, {}, &error)) << error;
    for (u32 i = 0; i < std::size(cases); ++i) {
        const u32 packed_word = buffers[0][i * 4 + 2];
        EXPECT_EQ(packed_word & 0x7FF, cases[i].uf11) << cases[i].value;
        EXPECT_EQ(packed_word >> 22, cases[i].uf10) << cases[i].value;
        // The expected words sit at offsets 2 and 3 of each four-word row.
        EXPECT_EQ(buffers[0][i * 4 + 3], cases[i].unpacked) << i;
    }
}

} // namespace
