#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

/// Encoding of an instruction, valued by the fixed high bits of its first word.
enum class InstEncoding : u32 {
    ILLEGAL = 1,
    SOP2 = 0x80000000u,
    SOPK = 0xB0000000u,
    SOP1 = 0xBE800000u,
    SOPC = 0xBF000000u,
    SOPP = 0xBF800000u,
    VOPC = 0x7C000000u,
    VOP2 = 0x00000000u,
    VOP1 = 0x7E000000u,
    VOP3 = 0xD0000000u,
    VINTRP = 0xC8000000u,
    SMRD = 0xC0000000u,
    DS = 0xD8000000u,
    MUBUF = 0xE0000000u,
    MTBUF = 0xE8000000u,
    MIMG = 0xF0000000u,
    EXP = 0xF8000000u,
    VOP3P = 0xCC000000u,
};

enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

enum class InstClass : u32 {
    Undefined = 0,
    ScalarArith = 1,
    ScalarAbs = 2,
    ScalarMove = 3,
    ScalarMoveRel = 4,
    ScalarCompare = 5,
    ScalarSelect = 6,
    ScalarBitLogic = 7,
    ScalarBitManip = 8,
    ScalarBitField = 9,
    ScalarConvert = 10,
    ScalarExecMask = 11,
    ScalarQuadMask = 12,
    VectorRegMove = 13,
    VectorMoveRel = 14,
    VectorLane = 15,
    VectorBitLogic = 16,
    VectorBitField32 = 17,
    VectorThreadMask = 18,
    VectorBitField64 = 19,
    VectorFpArith16 = 20,
    VectorFpArith32 = 21,
    VectorFpRound32 = 22,
    VectorFpField32 = 23,
    VectorFpTrans16 = 24,
    VectorFpTrans32 = 25,
    VectorFpCompare16 = 26,
    VectorFpCompare32 = 27,
    VectorFpArith64 = 28,
    VectorFpRound64 = 29,
    VectorFpField64 = 30,
    VectorFpTrans64 = 31,
    VectorFpCompare64 = 32,
    VectorIntArith16 = 33,
    VectorIntArith32 = 34,
    VectorIntArith64 = 35,
    VectorIntCompare16 = 36,
    VectorIntCompare32 = 37,
    VectorIntCompare64 = 38,
    VectorConvert = 39,
    VectorFpGraphics = 40,
    VectorIntGraphics = 41,
    VectorMisc = 42,
    ScalarProgramFlow = 43,
    ScalarSync = 44,
    ScalarWait = 45,
    ScalarCache = 46,
    ScalarRegAccess = 48,
    ScalarMemoryRead = 50,
    ScalarMemoryUtil = 51,
    BufferNoFormat = 52,
    BufferFormat = 53,
    BufferAtomic = 54,
    ImageNoSampler = 55,
    ImageSample = 56,
    ImageQuery = 57,
    BufferCacheControl = 58,
    DsRead = 59,
    DsWrite = 60,
    DsExchange = 61,
    DsCondExchange = 62,
    DsWrap = 63,
    DsAtomicArith32 = 64,
    DsAtomicArith64 = 65,
    DsAtomicMinMax32 = 66,
    DsAtomicMinMax64 = 67,
    DsAtomicCompareStore32 = 68,
    DsAtomicCompareStore64 = 69,
    DsAtomicLogic32 = 70,
    DsAtomicLogic64 = 71,
    DsAppendConsume = 72,
    DsSwizzle = 73,
    DsNop = 74,
    GdsSemaphore = 75,
    GdsOrderedCount = 76,
    Interpolation = 77,
    ExportClass = 78,
    DebugProfileClass = 79,
};

/// Value type of an operand.
enum class ScalarType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

/// Kind of an operand. Codes without a name of their own keep their value as their field.
enum class OperandField : u32 {
    ScalarGPR = 0,
    VccLo = 106,
    VccHi = 107,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    SignedConstIntPos = 129,
    SignedConstIntNeg = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    ConstFloatInv2Pi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    VectorGPR = 256,
    Undefined = 0xFFFFFFFF,
};

enum class DppCtrl : u16 {
    DppQuadPerm = 0,
    DppRowShiftLeft = 257,
    DppRowShiftRight = 273,
    DppRowRotateRight = 289,
    DppRowMirror = 320,
    DppRowHalfMirror = 321,
};

/// A data-parallel-primitive operation taken from a DPP word.
struct DppOperation {
    DppCtrl kind{};
    u16 value{};
    bool bound_ctrl{};
    u8 row_mask{};
    u8 bank_mask{};

    bool operator==(const DppOperation&) const = default;
};
static_assert(sizeof(DppOperation) == 8);

/// A raw DPP word.
struct Dpp {
    u32 raw{};

    /// Control bits 8-16 as an operation; an unknown control stops the process.
    [[nodiscard]] DppOperation GetOperation() const;
};

/// Name of a DPP kind in messages: "DppQuadPerm", empty for every other kind.
[[nodiscard]] std::string_view NameOf(DppCtrl kind);

struct InstOperand {
    // A fresh operand: Undefined field and type, no modifiers, multiplier 0, SDWA pad mode 3
    // and select 7, no DPP operation, code 0xFFFFFFFF. Outside constant evaluation it is
    // written as three 16-byte moves of a fresh image: a decoded record has six operands, and
    // setting them field by field (or clearing and patching them) costs more than decoding.
    constexpr InstOperand() noexcept {
        if (std::is_constant_evaluated()) {
            SetFresh();
        } else {
            CopyFreshImage();
        }
    }

    OperandField field;
    ScalarType type;
    bool neg;
    bool neg_hi;
    bool abs;
    bool sext;
    bool clamp;
    f32 multiplier;
    bool op_sel;
    bool op_sel_hi;
    u32 sdwa_pad_mode;
    u32 sdwa_sel;
    std::optional<DppOperation> dpp;
    u32 code;

private:
    struct FreshTag {};
    constexpr explicit InstOperand(FreshTag) noexcept {
        SetFresh();
    }

    constexpr void SetFresh() noexcept {
        field = OperandField::Undefined;
        type = ScalarType::Undefined;
        neg = neg_hi = abs = sext = clamp = false;
        multiplier = 0.0f;
        op_sel = op_sel_hi = false;
        sdwa_pad_mode = 3;
        sdwa_sel = 7;
        dpp = std::nullopt;
        code = 0xFFFFFFFF;
    }

    void CopyFreshImage() noexcept;

    // The image: a constant-initialised fresh operand (its padding bytes are zero).
    static const InstOperand kFresh;
};
static_assert(sizeof(InstOperand) == 48 && std::is_trivially_copyable_v<InstOperand>);

inline constexpr InstOperand InstOperand::kFresh{FreshTag{}};

inline void InstOperand::CopyFreshImage() noexcept {
    // A fixed-size copy of a trivially copyable object: three 16-byte moves.
    __builtin_memcpy(static_cast<void*>(this), &kFresh, sizeof(InstOperand));
}

/// The VOP3P view of a control word.
struct InstControlVOP3P {
    u64 raw{};

    /// Upper-half selection of source 0, 1 or 2 (bits 59, 60, 14).
    [[nodiscard]] bool get_op_sel_hi(int i) const;
};

/// One decoded instruction.
struct GcnInst {
    constexpr GcnInst() noexcept {}

    Opcode opcode{};
    InstEncoding encoding{};
    InstClass inst_class{};
    InstCategory category{};
    u64 control{};
    u32 length{};
    u32 src_count{};
    u32 dst_count{};
    std::array<InstOperand, 4> src{};
    std::array<InstOperand, 2> dst{};

    /// pc + 4 + 4 * the signed 16-bit immediate of the control word.
    [[nodiscard]] u32 BranchTarget(u32 pc) const;
    [[nodiscard]] bool IsTerminateInstruction() const;
    [[nodiscard]] bool IsUnconditionalBranch() const;
    [[nodiscard]] bool IsConditionalBranch() const;
    [[nodiscard]] bool IsFork() const;
    [[nodiscard]] bool IsCmpx() const;

    /// The 16-bit immediate of SOPK and SOPP instructions.
    [[nodiscard]] u16 Simm16() const {
        return static_cast<u16>(control & 0xFFFF);
    }
};

/// Name of a flat opcode ("S_ADD_U32"); empty for a value without a name.
[[nodiscard]] std::string_view NameOf(Opcode opcode);

} // namespace Shader::Gcn

template <>
struct fmt::formatter<Shader::Gcn::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Gcn::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::Gcn::NameOf(op), ctx);
    }
};

template <>
struct fmt::formatter<Shader::Gcn::DppCtrl> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::Gcn::DppCtrl kind, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::Gcn::NameOf(kind), ctx);
    }
};
