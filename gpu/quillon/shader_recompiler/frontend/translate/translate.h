#pragma once

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/attribute.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::Gcn {

/// How a logic handler negates: not at all, source 1 first (the N2 forms), or the result (the
/// NAND, NOR and XNOR forms).
enum class NegateMode : u32 {
    None = 0,
    Src1 = 1,
    Result = 2,
};

/// Comparison conditions shared by the scalar and vector comparisons.
enum class ConditionOp : u32 {
    F = 0,
    EQ = 1,
    LG = 2,
    GT = 3,
    GE = 4,
    LT = 5,
    LE = 6,
    TRU = 7,
    U = 8,
};

/// Memory atomic operations of the buffer, image and data-share handlers.
enum class AtomicOp : u32 {
    Swap = 0,
    CmpSwap = 1,
    Add = 2,
    Sub = 3,
    Smin = 4,
    Umin = 5,
    Smax = 6,
    Umax = 7,
    And = 8,
    Or = 9,
    Xor = 10,
    Inc = 11,
    Dec = 12,
    FCmpSwap = 13,
    Fmin = 14,
    Fmax = 15,
};

/// Output attributes of the fragment shader's preloaded vector registers, one per register;
/// RenderTarget0 stands for none.
using BaryTable = std::array<IR::Attribute, 16>;

/// The user-data register that a shader-register offset names (an indirect draw's base vertex or
/// base instance), or 0xFF for none.
[[nodiscard]] u8 UdRegFromShOffset(u16 sh_offset, HwStage stage);

/// Translates the GCN instructions of one shader into IR, one control-flow block at a time.
class Translator {
public:
    Translator(Info& info, const RuntimeInfo& runtime_info, const Profile& profile);

    /// Translates one block's instructions into `block`. `pc` is the byte offset of the block's
    /// first instruction, `cond` the block's branch condition.
    void Translate(IR::Block* block, u32 pc, IR::Condition cond, std::span<const GcnInst> insts);
    /// Dispatches one instruction to its family.
    void TranslateInstruction(const GcnInst& inst);
    /// Writes every register the hardware preloads, at the start of the first block.
    void EmitPrologue(IR::Block* first_block);

    /// A vector register above the shader's own, the same one for the same key.
    [[nodiscard]] IR::VectorReg GetScratchVgpr(u32 key);

    /// Reports an instruction without a translation and marks the shader as failed.
    void LogMissingOpcode(const GcnInst& inst);

    [[nodiscard]] const BaryTable& BaryOfVgpr() const {
        return bary_of_vgpr;
    }
    [[nodiscard]] const std::optional<FetchShaderData>& ParsedFetch() const {
        return parsed_fetch;
    }

    // ---- operands --------------------------------------------------------------------------

    template <typename T = IR::U32>
    [[nodiscard]] T GetSrc(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] T GetSrc16(const InstOperand& operand);
    template <typename T = IR::U64>
    [[nodiscard]] T GetSrc64(const InstOperand& operand);
    template <typename T = IR::U32, bool is_signed = false>
    [[nodiscard]] std::pair<T, T> GetSrcPk(const InstOperand& operand);
    [[nodiscard]] IR::F32 GetSrcMix(const InstOperand& operand);

    void SetDst(const InstOperand& operand, const IR::U32F32& value);
    template <bool is_signed = false>
    void SetDst16(const InstOperand& operand, const IR::U32F32& value);
    void SetDst64(const InstOperand& operand, const IR::U64F64& value);
    template <typename T = IR::U32, bool is_signed = false>
    void SetDstPk(const InstOperand& operand, const std::pair<T, T>& value);

    // ---- family dispatchers ---------------------------------------------------------------

    void EmitScalarAlu(const GcnInst& inst);
    void EmitScalarMemory(const GcnInst& inst);
    void EmitVectorAlu(const GcnInst& inst);
    void EmitVectorMemory(const GcnInst& inst);
    void EmitFlowControl(const GcnInst& inst);
    void EmitDataShare(const GcnInst& inst);
    void EmitVectorInterpolation(const GcnInst& inst);
    void EmitExport(const GcnInst& inst);

    // ---- scalar ALU ------------------------------------------------------------------------

    void EmitSOPC(const GcnInst& inst);
    void EmitSOPK(const GcnInst& inst);

    void S_ADD_U32(const GcnInst& inst);
    void S_SUB_U32(const GcnInst& inst);
    void S_ADD_I32(const GcnInst& inst);
    void S_SUB_I32(const GcnInst& inst);
    void S_ADDC_U32(const GcnInst& inst);
    void S_SUBB_U32(const GcnInst& inst);
    void S_MIN_U32(bool is_signed, const GcnInst& inst);
    void S_MAX_U32(bool is_signed, const GcnInst& inst);
    void S_MUL_I32(const GcnInst& inst);
    void S_ABSDIFF_I32(const GcnInst& inst);
    void S_AND_B32(NegateMode negate, const GcnInst& inst);
    void S_OR_B32(const GcnInst& inst);
    void S_XOR_B32(const GcnInst& inst);
    void S_NOT_B32(const GcnInst& inst);
    void S_AND_B64(NegateMode negate, const GcnInst& inst);
    void S_OR_B64(NegateMode negate, bool is_xor, const GcnInst& inst);
    void S_NOT_B64(const GcnInst& inst);
    void S_LSHL_B32(const GcnInst& inst);
    void S_LSHR_B32(const GcnInst& inst);
    void S_ASHR_I32(const GcnInst& inst);
    void S_LSHL_B64(const GcnInst& inst);
    void S_ASHR_I64(const GcnInst& inst);
    void S_BFM_B32(const GcnInst& inst);
    void S_BFE(const GcnInst& inst, bool is_signed);
    void S_BITSET_B32(const GcnInst& inst, u32 bit_value);
    void S_BITSET_B64(const GcnInst& inst, u32 bit_value);
    void S_BREV_B32(const GcnInst& inst);
    void S_BCNT1_I32_B32(const GcnInst& inst);
    void S_BCNT1_I32_B64(const GcnInst& inst);
    void S_FF1_I32_B32(const GcnInst& inst);
    void S_FF1_I32_B64(const GcnInst& inst);
    void S_FLBIT_I32_B32(const GcnInst& inst);
    void S_FLBIT_I32_B64(const GcnInst& inst);
    void S_MOV(const GcnInst& inst);
    void S_MOV_B64(const GcnInst& inst);
    void S_CSELECT_B32(const GcnInst& inst);
    void S_CSELECT_B64(const GcnInst& inst);
    void S_SAVEEXEC_B64(NegateMode negate, bool is_or, const GcnInst& inst);
    void S_BITCMP(bool compare_mode, u32 bits, const GcnInst& inst);
    void S_CMP(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_CMPK(ConditionOp cond, bool is_signed, const GcnInst& inst);
    void S_MOVK(const GcnInst& inst, bool is_conditional);
    void S_ADDK_I32(const GcnInst& inst);
    void S_MULK_I32(const GcnInst& inst);

    // ---- flow control, scalar memory, interpolation ---------------------------------------

    void S_GETPC_B64(const GcnInst& inst);
    void S_BARRIER();
    void S_SENDMSG(const GcnInst& inst);
    void S_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst);
    void S_MEMTIME(const GcnInst& inst);
    void V_INTERP_P1_F32(const GcnInst& inst);
    void V_INTERP_P2_F32(const GcnInst& inst);
    void V_INTERP_MOV_F32(const GcnInst& inst);

    // ---- vertex fetch ---------------------------------------------------------------------

    /// Translates the call of the fetch shader into reads of the vertex inputs.
    void EmitFetch(const GcnInst& inst);

private:
    struct InterpFields {
        u32 attr;
        u32 chan;
        IR::Attribute param;
    };
    /// Attribute index, channel and input of an interpolation; none (the shader is marked
    /// failed) for an index past the last parameter.
    [[nodiscard]] std::optional<InterpFields> InterpOperands(const GcnInst& inst);

    /// Scalar register `base + offset`. A number past the register file marks the shader as
    /// failed (and names the last register, so that translation can go on).
    [[nodiscard]] IR::ScalarReg Sgpr(u32 base, u32 offset = 0);
    /// Vector register `base + offset`, likewise.
    [[nodiscard]] IR::VectorReg Vgpr(u32 base, u32 offset = 0);
    /// Marks the shader as failed with an Error line.
    void FailRegisterRange(const GcnInst* inst, u32 number, bool vector);

    [[nodiscard]] IR::U32 GetScc32();
    [[nodiscard]] IR::U1 SignedAddOverflow(const IR::U32& a, const IR::U32& b,
                                           const IR::U32& result);
    [[nodiscard]] IR::U32 SmemOffset(const GcnInst& inst);
    [[nodiscard]] bool HasBarycentrics() const;

    void EmitPrologueFragment();
    void EmitPrologueVertex();
    void EmitPrologueGeometry();

public:
    IR::IREmitter ir;

private:
    Info& info;
    const RuntimeInfo& runtime_info;
    const Profile& profile;
    u32 first_free_vgpr{};
    tsl::robin_map<u32, IR::VectorReg> scratch_vgprs;
    BaryTable bary_of_vgpr{};
    std::optional<FetchShaderData> parsed_fetch;
    u32 cur_pc{};
    const GcnInst* cur_inst{};
    std::vector<Opcode> reported_opcodes;
};

} // namespace Shader::Gcn
