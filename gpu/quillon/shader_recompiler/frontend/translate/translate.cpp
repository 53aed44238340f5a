/*
 * Turns GCN instruction blocks into IR through a Translator that holds one IREmitter, the current
 * program counter and instruction, and per-shader state such as the scratch-register map and the
 * parsed fetch shader. EmitPrologue runs on the entry block and seeds exec, the user-data SGPRs
 * and each stage's preloaded registers. Translate then walks each block's instructions, routes
 * each by category to an Emit handler and sets the block's branch condition. Handlers read
 * operands through the GetSrc family, which resolves inline constants, registers and modifiers,
 * and write through the SetDst family, which applies multipliers, clamps and half-word placement.
 * Out-of-range registers, unknown opcodes, scratch exhaustion and fetch problems set
 * info.translation_failed and log instead of stopping.
 */
#include "shader_recompiler/frontend/translate/translate.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/ir/reinterpret.h"

namespace Shader::Gcn {

using IR::Attribute;
using IR::ScalarReg;
using IR::VectorReg;

namespace {

/// The inline float constants 240 to 248 as 32-bit patterns.
constexpr std::array<u32, 9> kFloatConstants = {
    0x3F000000u, 0xBF000000u, 0x3F800000u, 0xBF800000u, 0x40000000u,
    0xC0000000u, 0x40800000u, 0xC0800000u, 0x3E22F983u,
};
/// The inline float constants 240 to 247 as doubles.
constexpr std::array<f64, 8> kDoubleConstants = {0.5, -0.5, 1.0, -1.0, 2.0, -2.0, 4.0, -4.0};

// The numeric value of the operand kind; ConstantPattern and GetSrc64 compare it with 240 to 248,
// because the inline float constants are reached by number and not by named enumerators.
constexpr u32 FieldNumber(OperandField field) {
    return static_cast<u32>(field);
}

/// The 32-bit pattern of an inline constant or literal; empty for every other operand kind.
std::optional<u32> ConstantPattern(const InstOperand& operand) {
    const u32 field = FieldNumber(operand.field);
    switch (operand.field) {
    case OperandField::ConstZero:
        return 0u;
    case OperandField::SignedConstIntPos:
        // Positive inline integers start at code 128, so code 129 gives 1.
        return operand.code - 128;
    case OperandField::SignedConstIntNeg:
        // Negative inline integers wrap in u32: code 193 gives 192 - 193, the 32-bit pattern of
        // -1.
        return 192 - operand.code;
    case OperandField::LiteralConst:
        return operand.code;
    default:
        break;
    }
    // For example, field 242 reads entry 2; anything outside 240 to 248 that is not named above is
    // not a constant.
    if (field >= 240 && field <= 248) {
        return kFloatConstants[field - 240];
    }
    return std::nullopt;
}

[[noreturn]] void UnexpectedOperand(const InstOperand& operand) {
    // Marked noreturn so that callers' switch defaults need no value after the call.
    SHADER_UNREACHABLE("Unreachable code!\nUnexpected operand: {}", FieldNumber(operand.field));
}

std::string_view CategoryName(InstCategory category) {
    static constexpr std::array<std::string_view, 10> kNames = {
        "Undefined",   "ScalarALU", "ScalarMemory",        "VectorALU", "VectorMemory",
        "FlowControl", "DataShare", "VectorInterpolation", "Export",    "DebugProfile",
    };
    const u32 index = static_cast<u32>(category);
    // A category past the table gives an empty name instead of reading beyond the array.
    return index < kNames.size() ? kNames[index] : std::string_view{};
}

/// Registers of the fragment stage's preloaded inputs, by bit of SPI_PS_INPUT_ADDR.
struct PsInputSlot {
    Attribute attribute;
    // How many consecutive VGPRs the input takes when its bit is set.
    u32 num_regs;
};
// Indexed by bit 0 to 6 of SPI_PS_INPUT_ADDR; the pull-model slot takes three registers and every
// other slot takes two.
constexpr std::array<PsInputSlot, 7> kBarySlots = {{
    {Attribute::BaryCoordSmoothSample, 2},
    {Attribute::BaryCoordSmooth, 2},
    {Attribute::BaryCoordSmoothCentroid, 2},
    {Attribute::BaryCoordPullModel, 3},
    {Attribute::BaryCoordNoPerspSample, 2},
    {Attribute::BaryCoordNoPersp, 2},
    {Attribute::BaryCoordNoPerspCentroid, 2},
}};

/// First user-data register of each hardware stage in the shader-register space, in dwords.
constexpr std::array<u32, 7> kIndirectSgprOffsets = {0, 76, 0, 204, 0, 332, 0};

} // namespace

// Maps a shader-register offset to a user-data SGPR index relative to the stage's first user-data
// register, returning 0xFF when no offset is given.
u8 UdRegFromShOffset(u16 sh_offset, HwStage stage) {
    // A zero offset means the value is not provided, and callers test the 0xFF result to skip it.
    if (sh_offset == 0) {
        return 0xFF;
    }
    const u32 index = static_cast<u32>(stage);
    // A stage index past the table uses base 0.
    const u32 base = index < kIndirectSgprOffsets.size() ? kIndirectSgprOffsets[index] : 0;
    // For example, stage index 1 has base 76, so offset 80 gives register 4. An offset below the
    // base wraps to a huge unsigned value and fails the check below.
    const u32 reg = static_cast<u32>(sh_offset) - base;
    if (reg >= 16) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nOut of bounds indirect SGPR copy");
    }
    return static_cast<u8>(reg);
}

// Sets scratch VGPRs to begin right after the registers the shader allocates, and for fragment
// shaders records which barycentric input owns each preloaded VGPR.
Translator::Translator(Info& info_, const RuntimeInfo& runtime_info_, const Profile& profile_)
    : info{info_}, runtime_info{runtime_info_}, profile{profile_},
      first_free_vgpr{runtime_info_.allocated_vgprs} {
    // Lets the scratch map fill to one entry per bucket before it rehashes.
    scratch_vgprs.max_load_factor(1.0f);
    // Entries the loop below does not reach keep RenderTarget0.
    bary_of_vgpr.fill(Attribute::RenderTarget0);
    if (runtime_info.hw_stage == HwStage::Fragment) {
        const u32 addr = runtime_info.hw.fs_info.ps_input_addr;
        u32 reg = 0;
        // Registers are handed out in bit order, only for set bits. For example, with bits 0 and 3
        // set, v0 and v1 get BaryCoordSmoothSample and v2 to v4 get BaryCoordPullModel.
        for (u32 bit = 0; bit < kBarySlots.size(); ++bit) {
            if ((addr & (1u << bit)) == 0) {
                continue;
            }
            for (u32 i = 0; i < kBarySlots[bit].num_regs; ++i) {
                bary_of_vgpr[reg++] = kBarySlots[bit].attribute;
            }
        }
    }
}

// ---- block translation --------------------------------------------------------------------

void Translator::Translate(IR::Block* block, u32 pc, IR::Condition cond,
                           std::span<const GcnInst> insts) {
    if (insts.empty()) {
        return;
    }
    // Emission starts at the front of the block, so the instructions appear in program order.
    ir = IR::IREmitter{*block, block->begin()};
    cur_pc = pc;
    for (const GcnInst& inst : insts) {
        // The counter moves before the instruction is translated, so handlers such as S_GETPC_B64
        // see the address that follows it.
        cur_pc += inst.length;
        cur_inst = &inst;
        // S_SWAPPC_B64 is taken as the jump into the fetch shader, and it is accepted only in the
        // Vertex, Export and Local stages.
        if (inst.opcode == Opcode::S_SWAPPC_B64) {
            if (info.stage != HwStage::Vertex && info.stage != HwStage::Export &&
                info.stage != HwStage::Local) {
                SHADER_ASSERT_FAIL("Assertion Failed!");
            }
            EmitFetch(inst);
        } else {
            TranslateInstruction(inst);
        }
    }
    // Cleared so nothing after the loop keeps a pointer into this span; register errors without an
    // instruction are reported as the prologue's.
    cur_inst = nullptr;
    // Conditions ordered before Scc0 leave the block's condition unset; Scc0 and later ones are
    // evaluated at the end of the block.
    if (static_cast<u32>(cond) >= static_cast<u32>(IR::Condition::Scc0)) {
        block->SetCond(ir.ConditionRef(ir.Condition(cond)));
    }
}

// Routes one instruction to its category's handler; DebugProfile instructions are dropped, and an
// unknown category is fatal.
void Translator::TranslateInstruction(const GcnInst& inst) {
    switch (inst.category) {
    case InstCategory::ScalarALU:
        EmitScalarAlu(inst);
        break;
    case InstCategory::ScalarMemory:
        EmitScalarMemory(inst);
        break;
    case InstCategory::VectorALU:
        EmitVectorAlu(inst);
        break;
    case InstCategory::VectorMemory:
        EmitVectorMemory(inst);
        break;
    case InstCategory::FlowControl:
        EmitFlowControl(inst);
        break;
    case InstCategory::DataShare:
        EmitDataShare(inst);
        break;
    case InstCategory::VectorInterpolation:
        EmitVectorInterpolation(inst);
        break;
    case InstCategory::Export:
        EmitExport(inst);
        break;
    case InstCategory::DebugProfile:
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

void Translator::LogMissingOpcode(const GcnInst& inst) {
    // Set before the duplicate check, so every occurrence fails the shader even when its log line
    // is suppressed.
    info.translation_failed = true;
    // One line per opcode and shader: a shader that uses an opcode a thousand times says so once.
    if (std::find(reported_opcodes.begin(), reported_opcodes.end(), inst.opcode) !=
        reported_opcodes.end()) {
        return;
    }
    reported_opcodes.push_back(inst.opcode);
    LOG_ERROR("Render.Recompiler", "Unknown opcode {} ({}, category = {})", NameOf(inst.opcode),
              static_cast<u32>(inst.opcode), CategoryName(inst.category));
}

// Logs which register overflowed and in which instruction; a null inst, as during the prologue, is
// named "the prologue".
void Translator::FailRegisterRange(const GcnInst* inst, u32 number, bool vector) {
    info.translation_failed = true;
    LOG_ERROR("Render.Recompiler", "{} register {} of {} is past the register file",
              vector ? "Vector" : "Scalar", number,
              inst != nullptr ? NameOf(inst->opcode) : std::string_view{"the prologue"});
}

// Turns base + offset into a scalar register, adding in 64 bits so a large offset cannot wrap back
// into range.
ScalarReg Translator::Sgpr(u32 base, u32 offset) {
    const u64 number = u64{base} + offset;
    // Out of range, the shader is marked failed and the last register is returned, so emission can
    // go on without an invalid index.
    if (number >= IR::NumScalarRegs) {
        FailRegisterRange(cur_inst, static_cast<u32>(number), false);
        return static_cast<ScalarReg>(IR::NumScalarRegs - 1);
    }
    return static_cast<ScalarReg>(number);
}

// Checks that count registers from base fit in the file. On overflow it marks the shader failed
// and returns register 0; for example, base 100 with count 8 fails when the file has fewer than
// 108 registers.
ScalarReg Translator::SgprBlock(u32 base, u32 count) {
    if (u64{base} + count > IR::NumScalarRegs) {
        FailRegisterRange(cur_inst, base + count - 1, false);
        return static_cast<ScalarReg>(0);
    }
    return static_cast<ScalarReg>(base);
}

// Same as Sgpr for vector registers: 64-bit sum, and on overflow a failure mark and the last
// register.
VectorReg Translator::Vgpr(u32 base, u32 offset) {
    const u64 number = u64{base} + offset;
    if (number >= IR::NumVectorRegs) {
        FailRegisterRange(cur_inst, static_cast<u32>(number), true);
        return static_cast<VectorReg>(IR::NumVectorRegs - 1);
    }
    return static_cast<VectorReg>(number);
}

IR::U32 Translator::GetScc32() {
    // Turns the one-bit SCC into the integer 1 or 0 for instructions that read it as a 32-bit
    // operand.
    return IR::U32{ir.Select(ir.GetScc(), ir.Imm32(1u), ir.Imm32(0u))};
}

bool Translator::HasBarycentrics() const {
    // Barycentric inputs can be read when the profile offers either explicit vertex parameters or
    // fragment barycentrics.
    return profile.has_explicit_vertex_parameter || profile.has_fragment_barycentric;
}

// ---- operand reads ------------------------------------------------------------------------

template <typename T>
T Translator::GetSrc(const InstOperand& operand) {
    // Reads a 32-bit operand as U32 or F32, resolving constants first, then registers and special
    // registers, and then applying abs and neg.
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    const auto as_t = [&](const IR::U32& value) -> T {
        if constexpr (is_float) {
            return ir.BitCast<IR::F32>(value);
        } else {
            return value;
        }
    };
    T value;
    // Constant patterns are bit-cast for F32, so a float constant keeps its exact bits and an
    // integer constant is seen as the float with those bits.
    if (const auto pattern = ConstantPattern(operand)) {
        if constexpr (is_float) {
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else {
            value = ir.Imm32(*pattern);
        }
    } else {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            value = ir.GetScalarReg<T>(Sgpr(operand.code));
            break;
        case OperandField::VectorGPR:
            value = ir.GetVectorReg<T>(Vgpr(operand.code));
            break;
        case OperandField::VccLo:
            value = as_t(ir.GetVccLo());
            break;
        case OperandField::VccHi:
            value = as_t(ir.GetVccHi());
            break;
        case OperandField::M0:
            value = as_t(ir.GetM0());
            break;
        case OperandField::ExecLo:
        case OperandField::ExecHi: {
            // EXEC is kept as a per-lane flag; Ballot rebuilds the 64-bit mask and the low or high
            // word is picked from it.
            const IR::Value words = ir.UnpackUint2x32(ir.Ballot(ir.GetExec()));
            const size_t index = operand.field == OperandField::ExecLo ? 0 : 1;
            value = as_t(IR::U32{ir.CompositeExtract(words, index)});
            break;
        }
        // SCC can only be read as an integer, and a float read of it is fatal.
        case OperandField::Scc:
            if constexpr (is_float) {
                SHADER_UNREACHABLE("Unreachable code!");
            } else {
                value = GetScc32();
            }
            break;
        case OperandField::Sdwa:
            SHADER_UNREACHABLE("Unreachable code!\nunhandled SDWA");
        case OperandField::Dpp:
            SHADER_UNREACHABLE("Unreachable code!\nunhandled DPP");
        default:
            UnexpectedOperand(operand);
        }
    }
    if constexpr (is_float) {
        // Float modifiers use FPAbs and FPNeg; integer reads instead clear or flip bit 31, so abs
        // then neg gives a value with the sign bit set.
        if (operand.abs) {
            value = IR::F32{ir.FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F32{ir.FPNeg(value)};
        }
    } else {
        if (operand.abs) {
            value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
        }
    }
    return value;
}

template <typename T, bool is_signed>
T Translator::GetSrc16(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    // Picks one 16-bit half of a word: op_sel chooses the high half. Integer halves are zero- or
    // sign-extended to 32 bits.
    const auto half_of = [&](const IR::U32& word) -> T {
        const size_t index = operand.op_sel ? 1 : 0;
        if constexpr (is_float) {
            return IR::F32{
                ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, word), index)};
        } else {
            const IR::U32 half = ir.BitCast<IR::U32>(IR::F32{
                ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Uint, word), index)});
            // For example, word 0xABCD1234 with op_sel set gives 0xFFFFABCD when signed and
            // 0x0000ABCD when unsigned.
            return ir.BitFieldExtract(half, ir.Imm32(0u), ir.Imm32(16u), is_signed);
        }
    };
    T value;
    if (const auto pattern = ConstantPattern(operand)) {
        // Inline constants are never narrowed: the 32-bit pattern is the value.
        if constexpr (is_float) {
            value = ir.Imm32(std::bit_cast<f32>(*pattern));
        } else {
            value = ir.Imm32(*pattern);
        }
    } else {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            if constexpr (is_float) {
                // Float registers are read as their bit pattern first, so the half is unpacked
                // from raw bits.
                value = half_of(ir.BitCast<IR::U32>(ir.GetScalarReg<IR::F32>(Sgpr(operand.code))));
            } else {
                value = half_of(ir.GetScalarReg<IR::U32>(Sgpr(operand.code)));
            }
            break;
        case OperandField::VectorGPR:
            if constexpr (is_float) {
                value = half_of(ir.BitCast<IR::U32>(ir.GetVectorReg<IR::F32>(Vgpr(operand.code))));
            } else {
                value = half_of(ir.GetVectorReg<IR::U32>(Vgpr(operand.code)));
            }
            break;
        case OperandField::VccLo:
            value = half_of(ir.GetVccLo());
            break;
        case OperandField::Sdwa:
            LOG_ERROR("Render.Recompiler", "unhandled SDWA");
            // Unlike GetSrc, SDWA and DPP operands here log an error and read as zero instead of
            // stopping translation.
            value = is_float ? T{ir.Imm32(0.0f)} : T{ir.Imm32(0u)};
            break;
        case OperandField::Dpp:
            LOG_ERROR("Render.Recompiler", "unhandled DPP");
            value = is_float ? T{ir.Imm32(0.0f)} : T{ir.Imm32(0u)};
            break;
        default:
            UnexpectedOperand(operand);
        }
    }
    if constexpr (is_float) {
        if (operand.abs) {
            value = IR::F32{ir.FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F32{ir.FPNeg(value)};
        }
    } else {
        if (operand.abs) {
            value = IR::U32{ir.BitwiseAnd(value, ir.Imm32(0x7FFFFFFFu))};
        }
        if (operand.neg) {
            value = IR::U32{ir.BitwiseXor(value, ir.Imm32(0x80000000u))};
        }
    }
    return value;
}

template <typename T>
T Translator::GetSrc64(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F64>;
    static_assert(is_float || std::is_same_v<T, IR::U64>);
    // Joins two 32-bit registers into one 64-bit value, with the lower-numbered word as the low
    // half.
    const auto pack = [&](const IR::U32& lo, const IR::U32& hi) -> T {
        const IR::Value pair = ir.CompositeConstruct(lo, hi);
        if constexpr (is_float) {
            return ir.PackDouble2x32(pair);
        } else {
            return ir.PackUint2x32(pair);
        }
    };
    // Builds an immediate from a 64-bit pattern, bit-casting it to a double for F64 reads.
    const auto constant = [&](u64 bits) -> T {
        if constexpr (is_float) {
            return ir.Imm64(std::bit_cast<f64>(bits));
        } else {
            return ir.Imm64(bits);
        }
    };
    T value;
    const u32 field = FieldNumber(operand.field);
    switch (operand.field) {
    case OperandField::ScalarGPR:
        value = pack(ir.GetScalarReg(Sgpr(operand.code)), ir.GetScalarReg(Sgpr(operand.code, 1)));
        break;
    case OperandField::VectorGPR:
        value = pack(ir.GetVectorReg(Vgpr(operand.code)), ir.GetVectorReg(Vgpr(operand.code, 1)));
        break;
    case OperandField::VccLo:
        value = pack(ir.GetVccLo(), ir.GetVccHi());
        break;
    case OperandField::ExecLo:
        if constexpr (is_float) {
            SHADER_UNREACHABLE("Unreachable code!");
        } else {
            // EXEC can only be read as an integer mask, rebuilt from the per-lane flag.
            value = ir.Ballot(ir.GetExec());
        }
        break;
    case OperandField::ConstZero:
        value = constant(0);
        break;
    case OperandField::SignedConstIntPos:
        // The subtraction is done in 32 bits and then widened; for example, code 129 gives 1.
        value = constant(u64{operand.code - 128});
        break;
    case OperandField::SignedConstIntNeg:
        // Done in signed 64 bits so negatives extend across both words; code 193 gives all ones.
        value = constant(static_cast<u64>(static_cast<s64>(192) - static_cast<s64>(operand.code)));
        break;
    case OperandField::LiteralConst:
        // A 64-bit float takes the literal as its high word; an integer zero-extends it.
        value = constant(is_float ? u64{operand.code} << 32 : u64{operand.code});
        break;
    default:
        // Only 240 to 247 have 64-bit forms in kDoubleConstants; field 248 falls through to the
        // fatal path.
        if (field >= 240 && field <= 247) {
            value = constant(std::bit_cast<u64>(kDoubleConstants[field - 240]));
            break;
        }
        UnexpectedOperand(operand);
    }
    if constexpr (is_float) {
        if (operand.abs) {
            value = IR::F64{ir.FPAbs(value)};
        }
        if (operand.neg) {
            value = IR::F64{ir.FPNeg(value)};
        }
    } else {
        // Integer abs and neg act on bit 63 only, by changing the high word and leaving the low
        // word unchanged.
        if (operand.abs || operand.neg) {
            const IR::Value words = ir.UnpackUint2x32(value);
            const IR::U32 lo{ir.CompositeExtract(words, 0)};
            IR::U32 hi{ir.CompositeExtract(words, 1)};
            if (operand.abs) {
                hi = IR::U32{ir.BitwiseAnd(hi, ir.Imm32(0x7FFFFFFFu))};
            }
            if (operand.neg) {
                hi = IR::U32{ir.BitwiseXor(hi, ir.Imm32(0x80000000u))};
            }
            value = ir.PackUint2x32(ir.CompositeConstruct(lo, hi));
        }
    }
    return value;
}

template <typename T, bool is_signed>
std::pair<T, T> Translator::GetSrcPk(const InstOperand& operand) {
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    // Gives the (low, high) lane pair from one word: op_sel picks which half feeds the first lane
    // and op_sel_hi which half feeds the second.
    const auto halves = [&](const IR::U32& word) -> std::pair<T, T> {
        const size_t lo_index = operand.op_sel ? 1 : 0;
        const size_t hi_index = operand.op_sel_hi ? 1 : 0;
        if constexpr (is_float) {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Float, word);
            return {IR::F32{ir.CompositeExtract(pair, lo_index)},
                    IR::F32{ir.CompositeExtract(pair, hi_index)}};
        } else {
            const IR::Value pair = ir.Unpack2x16(AmdGpu::NumberFormat::Uint, word);
            const auto lane = [&](size_t index) {
                const IR::U32 half = ir.BitCast<IR::U32>(IR::F32{ir.CompositeExtract(pair, index)});
                return ir.BitFieldExtract(half, ir.Imm32(0u), ir.Imm32(16u), is_signed);
            };
            return {lane(lo_index), lane(hi_index)};
        }
    };
    std::pair<T, T> value;
    if (const auto pattern = ConstantPattern(operand)) {
        T c;
        T zero;
        if constexpr (is_float) {
            c = ir.Imm32(std::bit_cast<f32>(*pattern));
            zero = ir.Imm32(0.0f);
        } else {
            c = ir.Imm32(*pattern);
            zero = ir.Imm32(0u);
        }
        // With a constant, a lane whose select bit is set reads zero, and a clear bit reads the
        // full 32-bit constant.
        value = {operand.op_sel ? zero : c, operand.op_sel_hi ? zero : c};
    } else {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            value = halves(ir.GetScalarReg(Sgpr(operand.code)));
            break;
        case OperandField::VectorGPR:
            value = halves(ir.GetVectorReg(Vgpr(operand.code)));
            break;
        case OperandField::VccLo:
            value = halves(ir.GetVccLo());
            break;
        default:
            UnexpectedOperand(operand);
        }
    }
    if constexpr (is_float) {
        if (operand.neg) {
            value.first = IR::F32{ir.FPNeg(value.first)};
        }
        if (operand.neg_hi) {
            value.second = IR::F32{ir.FPNeg(value.second)};
        }
    } else {
        // Integer lanes are negated arithmetically with INeg, not by flipping a sign bit.
        if (operand.neg) {
            value.first = IR::U32{ir.INeg(value.first)};
        }
        if (operand.neg_hi) {
            value.second = IR::U32{ir.INeg(value.second)};
        }
    }
    return value;
}

IR::F32 Translator::GetSrcMix(const InstOperand& operand) {
    // With op_sel_hi set, a register supplies a 16-bit float half chosen by op_sel; otherwise the
    // whole word is read as a 32-bit float.
    const auto register_value = [&](const IR::U32& word) -> IR::F32 {
        if (operand.op_sel_hi) {
            return IR::F32{ir.CompositeExtract(ir.Unpack2x16(AmdGpu::NumberFormat::Float, word),
                                               operand.op_sel ? 1 : 0)};
        }
        return ir.BitCast<IR::F32>(word);
    };
    IR::F32 value;
    if (const auto pattern = ConstantPattern(operand)) {
        value = ir.Imm32(std::bit_cast<f32>(*pattern));
    } else {
        switch (operand.field) {
        case OperandField::ScalarGPR:
            // Scalar and vector registers without op_sel_hi are read directly as F32, with no bit
            // cast.
            value = operand.op_sel_hi ? register_value(ir.GetScalarReg(Sgpr(operand.code)))
                                      : ir.GetScalarReg<IR::F32>(Sgpr(operand.code));
            break;
        case OperandField::VectorGPR:
            value = operand.op_sel_hi ? register_value(ir.GetVectorReg(Vgpr(operand.code)))
                                      : ir.GetVectorReg<IR::F32>(Vgpr(operand.code));
            break;
        case OperandField::VccLo:
            value = register_value(ir.GetVccLo());
            break;
        case OperandField::VccHi:
        case OperandField::M0:
        case OperandField::Scc:
            // VCC_HI, M0 and SCC are fatal here, and other unlisted kinds fail through
            // UnexpectedOperand.
            SHADER_UNREACHABLE("Unreachable code!");
        default:
            UnexpectedOperand(operand);
        }
    }
    // The mixed-precision forms read neg_hi as the absolute-value modifier.
    if (operand.neg_hi) {
        value = IR::F32{ir.FPAbs(value)};
    }
    if (operand.neg) {
        value = IR::F32{ir.FPNeg(value)};
    }
    return value;
}

template IR::U32 Translator::GetSrc<IR::U32>(const InstOperand&);
template IR::F32 Translator::GetSrc<IR::F32>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, false>(const InstOperand&);
template IR::U32 Translator::GetSrc16<IR::U32, true>(const InstOperand&);
template IR::F32 Translator::GetSrc16<IR::F32, false>(const InstOperand&);
template IR::U64 Translator::GetSrc64<IR::U64>(const InstOperand&);
template IR::F64 Translator::GetSrc64<IR::F64>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, false>(const InstOperand&);
template std::pair<IR::U32, IR::U32> Translator::GetSrcPk<IR::U32, true>(const InstOperand&);
template std::pair<IR::F32, IR::F32> Translator::GetSrcPk<IR::F32, false>(const InstOperand&);

// ---- operand writes -----------------------------------------------------------------------

void Translator::SetDst(const InstOperand& operand, const IR::U32F32& value) {
    // Writes a 32-bit result. Multiplier and clamp apply only to F32 values, and U32 values are
    // stored as given.
    IR::U32F32 result = value;
    if (value.Type() == IR::Type::F32) {
        // A multiplier of 0 means none, and it is applied before the clamp. For example, 0.75
        // times 2 gives 1.5, which the clamp then saturates to 1.0.
        if (operand.multiplier != 0.0f) {
            result = IR::U32F32{ir.FPMul(IR::F32{result}, ir.Imm32(operand.multiplier))};
        }
        if (operand.clamp) {
            result = IR::U32F32{ir.FPSaturate(IR::F32{result})};
        }
    }
    switch (operand.field) {
    case OperandField::ScalarGPR:
        ir.SetScalarReg(Sgpr(operand.code), result);
        break;
    case OperandField::VectorGPR:
        ir.SetVectorReg(Vgpr(operand.code), result);
        break;
    case OperandField::VccLo:
        // VCC halves and M0 take integers, so float results are stored by their bit pattern.
        ir.SetVccLo(result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                                   : IR::U32{result});
        break;
    case OperandField::VccHi:
        ir.SetVccHi(result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                                   : IR::U32{result});
        break;
    case OperandField::M0:
        ir.SetM0(result.Type() == IR::Type::F32 ? ir.BitCast<IR::U32>(IR::F32{result})
                                                : IR::U32{result});
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnknown field {}", FieldNumber(operand.field));
    }
}

template <bool is_signed>
void Translator::SetDst16(const InstOperand& operand, const IR::U32F32& value) {
    // Writes a 16-bit result into one half of a 32-bit register and keeps the other half.
    IR::U32 payload;
    if (value.Type() == IR::Type::F32) {
        IR::F32 result{value};
        if (operand.multiplier != 0.0f) {
            result = IR::F32{ir.FPMul(result, ir.Imm32(operand.multiplier))};
        }
        if (operand.clamp) {
            result = IR::F32{ir.FPSaturate(result)};
        }
        const IR::F16 half{ir.FPConvert(16, result)};
        // A float result is narrowed to half precision and its 16 bits are zero-extended into the
        // payload.
        payload = IR::U32{ir.UConvert(32, ir.BitCast<IR::U16>(half))};
    } else if (value.Type() == IR::Type::U32) {
        payload = IR::U32{value};
        if (operand.clamp) {
            if constexpr (is_signed) {
                // Integer clamps saturate to the signed range -32768 to 32767, or to 0xFFFF when
                // unsigned.
                payload = ir.SClamp(payload, ir.Imm32(static_cast<u32>(-32768)), ir.Imm32(32767u));
            } else {
                payload = ir.UMin(payload, ir.Imm32(0xFFFFu));
            }
        }
    } else {
        SHADER_UNREACHABLE("Unreachable code!");
    }
    // op_sel chooses the high half: bit offset 16 instead of 0.
    const IR::U32 offset = ir.Imm32(operand.op_sel ? 16u : 0u);
    switch (operand.field) {
    case OperandField::VectorGPR: {
        const VectorReg reg = Vgpr(operand.code);
        const IR::U32 old = ir.GetVectorReg(reg);
        // For example, old 0x11112222 with payload 0x3C00 and op_sel set becomes 0x3C002222.
        ir.SetVectorReg(reg, IR::U32{ir.BitFieldInsert(old, payload, offset, ir.Imm32(16u))});
        break;
    }
    case OperandField::ScalarGPR: {
        const ScalarReg reg = Sgpr(operand.code);
        const IR::U32 old = ir.GetScalarReg(reg);
        ir.SetScalarReg(reg, IR::U32{ir.BitFieldInsert(old, payload, offset, ir.Imm32(16u))});
        break;
    }
    default:
        UnexpectedOperand(operand);
    }
}

// Writes a 64-bit result across a register pair, VCC or EXEC, applying multiplier and clamp to F64
// values first.
void Translator::SetDst64(const InstOperand& operand, const IR::U64F64& value) {
    IR::U64F64 result = value;
    const bool is_float = value.Type() == IR::Type::F64;
    if (is_float) {
        if (operand.multiplier != 0.0f) {
            result = IR::U64F64{
                ir.FPMul(IR::F64{result}, ir.Imm64(static_cast<f64>(operand.multiplier)))};
        }
        if (operand.clamp) {
            result = IR::U64F64{ir.FPSaturate(IR::F64{result})};
        }
    }
    // A destination of EXEC becomes per-lane flags through InverseBallot, and float results are
    // reinterpreted as a raw 64-bit mask.
    if (operand.field == OperandField::ExecLo) {
        const IR::U64 mask =
            is_float ? ir.PackUint2x32(ir.UnpackDouble2x32(IR::F64{result})) : IR::U64{result};
        ir.SetExec(ir.InverseBallot(mask));
        return;
    }
    const IR::Value halves =
        is_float ? ir.UnpackDouble2x32(IR::F64{result}) : ir.UnpackUint2x32(IR::U64{result});
    const IR::U32 lo{ir.CompositeExtract(halves, 0)};
    const IR::U32 hi{ir.CompositeExtract(halves, 1)};
    switch (operand.field) {
    case OperandField::ScalarGPR:
        // The high word goes to the next register and the low word to the named one, and VCC is
        // split the same way.
        ir.SetScalarReg(Sgpr(operand.code, 1), hi);
        ir.SetScalarReg(Sgpr(operand.code), lo);
        break;
    case OperandField::VccLo:
        ir.SetVccLo(lo);
        ir.SetVccHi(hi);
        break;
    case OperandField::VectorGPR:
        ir.SetVectorReg(Vgpr(operand.code, 1), hi);
        ir.SetVectorReg(Vgpr(operand.code), lo);
        break;
    default:
        UnexpectedOperand(operand);
    }
}

template <typename T, bool is_signed>
void Translator::SetDstPk(const InstOperand& operand, const std::pair<T, T>& value) {
    // Writes a packed pair: it clamps each lane, packs the low lane into bits 0 to 15 and the high
    // lane into bits 16 to 31, and stores the word through SetDst.
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    static_assert(is_float || std::is_same_v<T, IR::U32>);
    T lo = value.first;
    T hi = value.second;
    if constexpr (is_float) {
        if (operand.clamp) {
            lo = IR::F32{ir.FPSaturate(lo)};
            hi = IR::F32{ir.FPSaturate(hi)};
        }
        SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Float, ir.CompositeConstruct(lo, hi)));
    } else {
        if (operand.clamp) {
            const auto clamp = [&](const IR::U32& lane) {
                if constexpr (is_signed) {
                    return ir.SClamp(lane, ir.Imm32(static_cast<u32>(-32768)), ir.Imm32(32767u));
                } else {
                    return ir.UMin(lane, ir.Imm32(0xFFFFu));
                }
            };
            lo = clamp(lo);
            hi = clamp(hi);
        }
        // Integer lanes are handed to Pack2x16 as F32 bit patterns, with the Uint format.
        const IR::Value lanes =
            ir.CompositeConstruct(ir.BitCast<IR::F32>(lo), ir.BitCast<IR::F32>(hi));
        SetDst(operand, ir.Pack2x16(AmdGpu::NumberFormat::Uint, lanes));
    }
}

template void Translator::SetDst16<false>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDst16<true>(const InstOperand&, const IR::U32F32&);
template void Translator::SetDstPk<IR::U32, false>(const InstOperand&,
                                                   const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::U32, true>(const InstOperand&,
                                                  const std::pair<IR::U32, IR::U32>&);
template void Translator::SetDstPk<IR::F32, false>(const InstOperand&,
                                                   const std::pair<IR::F32, IR::F32>&);

// ---- prologue -----------------------------------------------------------------------------

VectorReg Translator::GetScratchVgpr(u32 key) {
    // Gives one VGPR per key: a repeated key gets the same register, and a new key takes the next
    // free one from first_free_vgpr.
    if (const auto it = scratch_vgprs.find(key); it != scratch_vgprs.end()) {
        return it->second;
    }
    if (first_free_vgpr >= IR::NumVectorRegs) {
        // More scratch values than free registers: the shader cannot be translated.
        info.translation_failed = true;
        LOG_ERROR("Render.Recompiler", "Out of VGPRs for scratch value {:#x}", key);
        // Returning the last register keeps emission going after the failure is recorded.
        return static_cast<VectorReg>(IR::NumVectorRegs - 1);
    }
    const VectorReg reg = static_cast<VectorReg>(first_free_vgpr++);
    scratch_vgprs.emplace(key, reg);
    return reg;
}

// Fills the entry block with the state the hardware preloads: all lanes active, user-data SGPRs,
// then the VGPRs and extra SGPRs of the software stage.
void Translator::EmitPrologue(IR::Block* first_block) {
    ir = IR::IREmitter{*first_block, first_block->begin()};
    // No instruction is current, so register errors here are reported as the prologue's.
    cur_inst = nullptr;
    ir.Prologue();
    // Every lane starts active.
    ir.SetExec(ir.Imm1(true));
    const ScalarReg first = static_cast<ScalarReg>(0);
    // SGPRs 0 to user_sgpr_count - 1 receive the matching user-data words.
    for (u32 i = 0; i < runtime_info.user_sgpr_count; ++i) {
        const ScalarReg reg = first + static_cast<int>(i);
        ir.SetScalarReg(reg, ir.GetUserData(reg));
    }
    const u32 s = runtime_info.user_sgpr_count;
    const VectorReg v0 = static_cast<VectorReg>(0);
    switch (info.l_stage) {
    case SwStage::Fragment:
        EmitPrologueFragment();
        break;
    case SwStage::TessellationControl: {
        ir.SetVectorReg(v0, ir.GetAttributeU32(Attribute::PrimitiveId));
        ir.SetVectorReg(v0 + 1, ir.GetAttributeU32(Attribute::PackedHullInvocationInfo));
        // Extra SGPRs follow the user data. For example, with 4 user SGPRs and off-chip LDS on, s4
        // gets the off-chip base and s5 the tess-factor base; with it off, s4 gets the tess-factor
        // base.
        int next = static_cast<int>(s);
        if (runtime_info.sw.hs_info.offchip_lds_enabled == 1) {
            ir.SetScalarReg(first + next, ir.GetAttributeU32(Attribute::OffChipLdsBase));
            ++next;
        }
        ir.SetScalarReg(first + next, ir.GetAttributeU32(Attribute::TessFactorsBufferBase));
        break;
    }
    case SwStage::TessellationEval:
        ir.SetVectorReg(v0, ir.GetAttribute(Attribute::TessellationEvaluationPointU, 0));
        ir.SetVectorReg(v0 + 1, ir.GetAttribute(Attribute::TessellationEvaluationPointV, 0));
        ir.SetVectorReg(v0 + 2, ir.Imm32(0u));
        ir.SetVectorReg(v0 + 3, ir.GetAttributeU32(Attribute::PrimitiveId));
        break;
    case SwStage::Vertex:
        EmitPrologueVertex();
        break;
    case SwStage::Geometry:
        EmitPrologueGeometry();
        break;
    case SwStage::Compute: {
        // v0 to v2 receive the local invocation id on x, y and z.
        for (u32 i = 0; i < 3; ++i) {
            ir.SetVectorReg(v0 + static_cast<int>(i),
                            ir.GetAttributeU32(Attribute::LocalInvocationId, i));
        }
        int next = static_cast<int>(s);
        // Only enabled axes take a register, packed in order. For example, with 2 user SGPRs and x
        // and z enabled, s2 gets the x workgroup id and s3 the z one.
        for (u32 axis = 0; axis < 3; ++axis) {
            if (runtime_info.hw.cs_info.tgid_enable[axis] == 1) {
                ir.SetScalarReg(first + next, ir.GetAttributeU32(Attribute::WorkgroupId, axis));
                ++next;
            }
        }
        break;
    }
    default:
        SHADER_UNREACHABLE("Unreachable code!\nUnknown shader stage");
    }
}

// Lays out the fragment inputs in VGPR order from SPI_PS_INPUT_ADDR. Barycentrics come first, then
// the inputs of bits 8 to 14. The address bits decide where each register sits, and
// SPI_PS_INPUT_ENA decides whether it gets a real value or zero.
void Translator::EmitPrologueFragment() {
    const auto& fs = runtime_info.hw.fs_info;
    const VectorReg v0 = static_cast<VectorReg>(0);
    int v = 0;
    if (runtime_info.hw_stage == HwStage::Fragment) {
        const bool barycentrics = HasBarycentrics();
        for (u32 bit = 0; bit < kBarySlots.size(); ++bit) {
            if ((fs.ps_input_addr & (1u << bit)) == 0) {
                continue;
            }
            const PsInputSlot& slot = kBarySlots[bit];
            // Without barycentric support the registers are left unwritten, but v still advances
            // so later inputs keep their positions.
            if (barycentrics) {
                for (u32 comp = 0; comp < slot.num_regs; ++comp) {
                    ir.SetVectorReg(v0 + (v + static_cast<int>(comp)),
                                    ir.GetAttribute(slot.attribute, comp, 0));
                }
            }
            v += static_cast<int>(slot.num_regs);
        }
        // Bit 7 reserves one register that is never written.
        if ((fs.ps_input_addr & (1u << 7)) != 0) {
            ++v;
        }
    }
    // For example, with bits 1, 3 and 8 set, v0 and v1 hold smooth barycentrics, v2 to v4 hold
    // pull-model ones and v5 holds FragCoord x.
    for (u32 bit = 8; bit <= 14; ++bit) {
        if ((fs.ps_input_addr & (1u << bit)) == 0) {
            continue;
        }
        const bool enabled = (fs.ps_input_ena & (1u << bit)) != 0;
        IR::U32F32 value;
        switch (bit) {
        case 8:
        case 9:
        case 10:
            value = enabled ? IR::U32F32{ir.GetAttribute(Attribute::FragCoord, bit - 8)}
                            : IR::U32F32{ir.Imm32(0.0f)};
            break;
        case 11:
            // Bit 11 holds the reciprocal of FragCoord w.
            value = enabled ? IR::U32F32{ir.FPRecip(ir.GetAttribute(Attribute::FragCoord, 3))}
                            : IR::U32F32{ir.Imm32(0.0f)};
            break;
        case 12:
            if (!enabled) {
                value = ir.Imm32(0u);
            } else if (fs.front_face_all_bits == 1) {
                value = IR::U32F32{ir.Select(ir.GetAttributeU1(Attribute::IsFrontFace),
                                             ir.Imm32(1u), ir.Imm32(0u))};
            } else {
                value = IR::U32F32{ir.Select(ir.GetAttributeU1(Attribute::IsFrontFace),
                                             ir.Imm32(1.0f), ir.Imm32(-1.0f))};
            }
            break;
        case 13:
            value = enabled ? ir.GetAttributeU32(Attribute::PackedAncillary) : ir.Imm32(0u);
            break;
        default: {
            if (!enabled) {
                value = ir.Imm32(0u);
                break;
            }
            // A sample count of 0 counts as 1 and the count is capped at 16. For example, 4
            // samples mask SampleMask with 0xF, and one sample gives the constant mask 1.
            const u32 samples = std::min<u32>(fs.num_samples == 0 ? 1 : fs.num_samples, 16);
            const IR::U32 mask =
                samples < 2 ? ir.Imm32(1u)
                            : IR::U32{ir.BitwiseAnd(ir.GetAttributeU32(Attribute::SampleMask),
                                                    ir.Imm32((1u << samples) - 1))};
            value = IR::U32F32{
                ir.Select(ir.GetAttributeU1(Attribute::IsHelperInvocation), ir.Imm32(0u), mask)};
            break;
        }
        }
        ir.SetVectorReg(v0 + v, value);
        ++v;
    }
}

// Seeds the vertex-stage registers: base-vertex and base-instance SGPRs, v0 with the vertex id, v1
// and v2 with step-rate instance indices, and v3 with the instance id, limited by
// input_vgpr_count.
void Translator::EmitPrologueVertex() {
    const auto& vs = runtime_info.sw.vs_info;
    const VectorReg v0 = static_cast<VectorReg>(0);
    const ScalarReg s0 = static_cast<ScalarReg>(0);
    const u8 base_vertex = UdRegFromShOffset(vs.base_vertex_sh_offset, info.stage);
    const u8 base_instance = UdRegFromShOffset(vs.base_instance_sh_offset, info.stage);
    // Each is written into the user-data SGPR found by UdRegFromShOffset; 0xFF means no register.
    if (base_vertex != 0xFF) {
        ir.SetScalarReg(s0 + base_vertex, ir.GetAttributeU32(Attribute::BaseVertex));
        if (base_instance != 0xFF) {
            ir.SetScalarReg(s0 + base_instance, ir.GetAttributeU32(Attribute::BaseInstance));
        }
    }
    IR::U32 vid = ir.GetAttributeU32(Attribute::VertexId);
    if (base_vertex != 0xFF) {
        // When the fetch shader names its own base-vertex SGPR, that SGPR must match, and v0 keeps
        // the raw vertex id; otherwise the base vertex is subtracted.
        if (parsed_fetch && parsed_fetch->base_vertex_sgpr != 0xFF) {
            if (parsed_fetch->base_vertex_sgpr != base_vertex) {
                SHADER_ASSERT_FAIL(
                    "Assertion Failed!\nFetch shader in indirect draw uses wrong base vertex");
            }
        } else {
            vid = IR::U32{ir.ISub(vid, ir.GetAttributeU32(Attribute::BaseVertex))};
        }
    }
    ir.SetVectorReg(v0, vid);
    const u32 n = runtime_info.input_vgpr_count;
    // A step rate of 0 gives index 0; otherwise the instance id is divided as unsigned, so step 3
    // with instance 7 gives 2.
    const auto instance_index = [&](u32 step_rate) -> IR::U32 {
        if (step_rate == 0) {
            return ir.Imm32(0u);
        }
        return ir.IDiv(ir.GetAttributeU32(Attribute::InstanceId), ir.Imm32(step_rate), false);
    };
    // The Local stage gets zero in v1 and never writes v2.
    if (info.stage == HwStage::Local) {
        if (n >= 1) {
            ir.SetVectorReg(v0 + 1, ir.Imm32(0u));
        }
    } else {
        if (n >= 1) {
            ir.SetVectorReg(v0 + 1, instance_index(vs.step_rate_0));
        }
        if (n >= 2) {
            ir.SetVectorReg(v0 + 2, instance_index(vs.step_rate_1));
        }
    }
    // Base instance is handled like base vertex: subtracted unless the fetch shader's own matching
    // SGPR is named.
    if (n >= 3) {
        IR::U32 iid = ir.GetAttributeU32(Attribute::InstanceId);
        if (base_instance != 0xFF) {
            if (parsed_fetch && parsed_fetch->base_instance_sgpr != 0xFF) {
                if (parsed_fetch->base_instance_sgpr != base_instance) {
                    SHADER_ASSERT_FAIL("Assertion Failed!\nFetch shader in indirect draw uses "
                                       "wrong base instance");
                }
            } else {
                iid = IR::U32{ir.ISub(iid, ir.GetAttributeU32(Attribute::BaseInstance))};
            }
        }
        ir.SetVectorReg(v0 + 3, iid);
    }
}

// Seeds the geometry-stage registers: each vertex-offset register gets its vertex index, v0 gets 0
// and v2 gets the primitive id.
void Translator::EmitPrologueGeometry() {
    const VectorReg v0 = static_cast<VectorReg>(0);
    const u32 primitive = runtime_info.hw.gs_info.gs_input_primitive;
    // Each vertex-offset register holds the index of its vertex in the input primitive
    // (registers 0, 1, 3, 4, 5, 6 for vertices 0 to 5).
    u32 vertices = 1;
    // Unlisted primitive types count as one vertex.
    switch (primitive) {
    case 12: // triangle list with adjacency
    case 13: // triangle strip with adjacency
        vertices = 6;
        break;
    case 10: // line list with adjacency
    case 11: // line strip with adjacency
        vertices = 4;
        break;
    case 4:  // triangle list
    case 6:  // triangle strip
    case 17: // rectangle list
        vertices = 3;
        break;
    case 2: // line list
    case 3: // line strip
        vertices = 2;
        break;
    default:
        break;
    }
    static constexpr std::array<int, 6> kOffsetRegs = {0, 1, 3, 4, 5, 6};
    // Runs from vertices - 1 down to 1. For example, a triangle list sets v3 to 2 and v1 to 1;
    // offsets never use v2, so the primitive id below does not collide.
    for (u32 i = vertices; i-- > 1;) {
        ir.SetVectorReg(v0 + kOffsetRegs[i], ir.Imm32(i));
    }
    ir.SetVectorReg(v0, ir.Imm32(0u));
    ir.SetVectorReg(v0 + 2, ir.GetAttributeU32(Attribute::PrimitiveId));
}

// ---- vertex fetch -------------------------------------------------------------------------

void Translator::EmitFetch(const GcnInst& inst) {
    // Records and parses the fetch shader named by the swap-PC source, optionally dumps its code,
    // then emits each vertex attribute's converted and swizzled components into its VGPRs.
    info.has_fetch_shader = true;
    info.fetch_shader_sgpr_base = inst.src[0].code;
    // The parse result is kept in parsed_fetch, and EmitPrologueVertex later reads it for its
    // base-vertex and base-instance checks.
    parsed_fetch = ParseFetchShader(info);
    if (!parsed_fetch) {
        // The fetch shader could not be read to its end: the shader cannot be translated.
        info.translation_failed = true;
        LOG_ERROR("Render.Recompiler", "Fetch shader of shader {:#x} could not be parsed",
                  info.pgm_hash);
        return;
    }
    // The setting is read once per process, on the first fetch.
    static const bool dump_shaders = EmulatorSettingsImpl::IsDumpShaders();
    if (dump_shaders) {
        // The dump copies code_bytes bytes of guest memory from the fetch shader's address into a
        // file named by the shader hash; a file that cannot be opened is skipped silently.
        std::vector<u8> code(parsed_fetch->code_bytes);
        ReadGuestMemory(GetFetchShaderAddress(info, info.fetch_shader_sgpr_base), code.data(),
                        code.size());
        const auto dump_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
        std::error_code ec;
        std::filesystem::create_directories(dump_dir, ec);
        const auto path = dump_dir / fmt::format("vs_{:#018x}.fetch.bin", info.pgm_hash);
        const Common::FS::IOFile file{path, Common::FS::FileAccessMode::Write};
        if (file.IsOpen()) {
            file.WriteRaw(code.data(), code.size());
        }
    }
    for (const VertexAttribute& attr : parsed_fetch->attributes) {
        const Attribute param = Attribute::Param0 + attr.slot;
        const AmdGpu::Buffer sharp = attr.GetSharp(info);
        const u32 w3 = sharp.Word(3);
        const IR::Value raw =
            ir.CompositeConstruct(ir.GetAttribute(param, 0, 0), ir.GetAttribute(param, 1, 0),
                                  ir.GetAttribute(param, 2, 0), ir.GetAttribute(param, 3, 0));
        // Word 3 of the buffer descriptor gives the number format in bits 12 to 14 and the data
        // format in bits 15 to 18.
        const auto number_format = static_cast<AmdGpu::NumberFormat>((w3 >> 12) & 7);
        const auto data_format = static_cast<AmdGpu::DataFormat>((w3 >> 15) & 0xF);
        if (number_format == AmdGpu::NumberFormat::SnormNz &&
            data_format != AmdGpu::DataFormat::Format8 &&
            data_format != AmdGpu::DataFormat::Format8_8 &&
            data_format != AmdGpu::DataFormat::Format8_8_8_8 &&
            data_format != AmdGpu::DataFormat::Format16 &&
            data_format != AmdGpu::DataFormat::Format16_16 &&
            data_format != AmdGpu::DataFormat::Format16_16_16_16) {
            // No-zero snorm exists only for 8- and 16-bit components; another pairing in the
            // descriptor is refused rather than converted.
            info.translation_failed = true;
            LOG_ERROR("Render.Recompiler",
                      "Vertex attribute {} has no-zero snorm with data format {}", attr.slot,
                      static_cast<u32>(data_format));
            continue;
        }
        const AmdGpu::NumberConversion conversion =
            AmdGpu::MapNumberConversion(number_format, data_format);
        const IR::Value value = IR::ApplyReadNumberConversionVec4(ir, raw, conversion);
        // Four 3-bit component selectors sit at bits 0, 3, 6 and 9 of word 3.
        std::array<u32, 4> sel = {w3 & 7, (w3 >> 3) & 7, (w3 >> 6) & 7, (w3 >> 9) & 7};
        switch (data_format) {
        case AmdGpu::DataFormat::Format8:
        case AmdGpu::DataFormat::Format16:
        case AmdGpu::DataFormat::Format32:
            // For one-component formats, a selector of 7 is replaced by 4.
            for (u32& s : sel) {
                if (s == 7) {
                    s = 4;
                }
            }
            break;
        case AmdGpu::DataFormat::Format11_11_10:
            // 11_11_10 swaps the first and third selectors, and 10_10_10_2 reverses all four.
            sel = {sel[2], sel[1], sel[0], sel[3]};
            break;
        case AmdGpu::DataFormat::Format10_10_10_2:
            sel = {sel[3], sel[2], sel[1], sel[0]};
            break;
        default:
            break;
        }
        const IR::Value constants =
            ir.CompositeConstruct(ir.Imm32(0.0f), ir.Imm32(1.0f), ir.Imm32(0.0f), ir.Imm32(0.0f));
        const IR::Value result =
            ir.CompositeShuffle(constants, value, sel[0], sel[1], sel[2], sel[3]);
        for (u32 i = 0; i < 4; ++i) {
            // The four results fill consecutive VGPRs from first_vgpr, and each register goes
            // through Vgpr's range check.
            ir.SetVectorReg(Vgpr(attr.first_vgpr, i), IR::F32{ir.CompositeExtract(result, i)});
        }
    }
}

} // namespace Shader::Gcn
