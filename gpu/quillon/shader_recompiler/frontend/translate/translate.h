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

/// Number format of the 16-bit halves of a compressed colour or depth export.
[[nodiscard]] AmdGpu::NumberFormat NumberFormatCompressed(AmdGpu::ShaderExportFormat format);
/// The components (bit i for component i) that an uncompressed export of `mask` writes.
[[nodiscard]] u8 MaskFromExportFormat(u8 mask, AmdGpu::ShaderExportFormat format);

/// Emits an image sample or gather: the descriptor at `tsharp` (four or eight registers), the
/// sampler at `ssharp`, the address registers from `vaddr`. Address registers past the register
/// file read as 0.0 (an image may need fewer than the count read).
[[nodiscard]] IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst,
                                        IR::ScalarReg tsharp, IR::ScalarReg ssharp,
                                        IR::VectorReg vaddr, bool gather, u32 pc);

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

    // ---- vector ALU -----------------------------------------------------------------------

    /// Writes the carry lane mask to the scalar destination of the VOP3 form, else to VCC.
    void SetCarryOut(const GcnInst& inst, const IR::U1& carry);
    /// The carry-in bit (0 or 1): source 2's lane mask in the VOP3 form, else VCC's.
    [[nodiscard]] IR::U32 GetCarryIn(const GcnInst& inst);
    /// Writes `value` into vector register base + m0 when that register is allocated.
    void VMovRelDHelper(u32 base, const IR::U32& value, const IR::U32& m0);
    /// Vector register base + m0 when allocated, else register 0.
    [[nodiscard]] IR::U32 VMovRelSHelper(u32 base, const IR::U32& m0);
    /// The cube-face selection: zr on a major z axis, else yr on a major y axis, else xr.
    [[nodiscard]] IR::F32 SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                           const IR::F32& xr, const IR::F32& yr, const IR::F32& zr);

    // Float arithmetic.
    void V_ADD_F32(const GcnInst& inst);
    void V_SUB_F32(const GcnInst& inst);
    void V_SUBREV_F32(const GcnInst& inst);
    void V_MUL_F32(const GcnInst& inst);
    void V_MUL_LEGACY_F32(const GcnInst& inst);
    void V_MAC_F32(const GcnInst& inst);
    void V_MAD_F32(const GcnInst& inst);
    void V_MADMK_F32(const GcnInst& inst);
    void V_FMA_F32(const GcnInst& inst);
    void V_FMA_F64(const GcnInst& inst);
    void V_ADD_F64(const GcnInst& inst);
    void V_MUL_F64(const GcnInst& inst);
    void V_MAX_F64(const GcnInst& inst);
    void V_MIN_F32(const GcnInst& inst, bool is_legacy);
    void V_MAX_F32(const GcnInst& inst, bool is_legacy);
    void V_MIN3_F32(const GcnInst& inst);
    void V_MAX3_F32(const GcnInst& inst);
    void V_MED3_F32(const GcnInst& inst);
    void V_LDEXP_F32(const GcnInst& inst);
    // Integer arithmetic.
    void V_ADD_I32(const GcnInst& inst);
    void V_SUB_I32(const GcnInst& inst);
    void V_SUBREV_I32(const GcnInst& inst);
    void V_ADDC_U32(const GcnInst& inst);
    void V_SUBB_U32(const GcnInst& inst);
    void V_SUBBREV_U32(const GcnInst& inst);
    void V_MUL_LO_U32(const GcnInst& inst);
    void V_MUL_HI_U32(bool is_signed, const GcnInst& inst);
    void V_MUL_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MAD_I32_I24(const GcnInst& inst, bool is_signed);
    void V_MIN_I32(const GcnInst& inst);
    void V_MIN_U32(const GcnInst& inst);
    void V_MAX_U32(bool is_signed, const GcnInst& inst);
    void V_MIN3_U32(bool is_signed, const GcnInst& inst);
    void V_MAX3_U32(bool is_signed, const GcnInst& inst);
    void V_MED3_U32(bool is_signed, const GcnInst& inst);
    void V_ADD3_U32(const GcnInst& inst);
    void V_BCNT_U32_B32(const GcnInst& inst);
    void V_MBCNT_U32_B32(bool is_high, const GcnInst& inst);
    void V_SAD_U32(const GcnInst& inst);
    void V_MAD_U64_U32(const GcnInst& inst);
    // Bit operations.
    void V_AND_B32(const GcnInst& inst);
    void V_OR_B32(bool is_xor, const GcnInst& inst);
    void V_NOT_B32(const GcnInst& inst);
    void V_BFREV_B32(const GcnInst& inst);
    void V_LSHL_B32(const GcnInst& inst);
    void V_LSHR_B32(const GcnInst& inst);
    void V_ASHR_I32(const GcnInst& inst);
    void V_LSHLREV_B32(const GcnInst& inst);
    void V_LSHRREV_B32(const GcnInst& inst);
    void V_ASHRREV_I32(const GcnInst& inst);
    void V_LSHL_B64(const GcnInst& inst);
    void V_LSHR_B64(const GcnInst& inst);
    void V_ASHR_I64(const GcnInst& inst);
    void V_LSHL_ADD_U32(const GcnInst& inst);
    void V_ADD_LSHL_U32(const GcnInst& inst);
    void V_LSHL_OR_B32(const GcnInst& inst);
    void V_AND_OR_B32(const GcnInst& inst);
    void V_OR3_B32(const GcnInst& inst);
    void V_BFM_B32(const GcnInst& inst);
    void V_BFE_U32(bool is_signed, const GcnInst& inst);
    void V_BFI_B32(const GcnInst& inst);
    void V_ALIGNBIT_B32(const GcnInst& inst);
    void V_ALIGNBYTE_B32(const GcnInst& inst);
    void V_FFBH_U32(const GcnInst& inst);
    void V_FFBH_I32(const GcnInst& inst);
    void V_FFBL_B32(const GcnInst& inst);
    // Conversions and moves.
    void V_MOV(const GcnInst& inst);
    void V_CNDMASK_B32(const GcnInst& inst);
    void V_CVT_F32_I32(const GcnInst& inst);
    void V_CVT_F32_U32(const GcnInst& inst);
    void V_CVT_F64_I32(const GcnInst& inst);
    void V_CVT_F64_U32(const GcnInst& inst);
    void V_CVT_I32_F32(const GcnInst& inst);
    void V_CVT_U32_F32(const GcnInst& inst);
    void V_CVT_I32_F64(const GcnInst& inst);
    void V_CVT_F32_F64(const GcnInst& inst);
    void V_CVT_F64_F32(const GcnInst& inst);
    void V_CVT_FLR_I32_F32(const GcnInst& inst);
    void V_CVT_RPI_I32_F32(const GcnInst& inst);
    void V_CVT_F32_UBYTE(u32 index, const GcnInst& inst);
    void V_CVT_OFF_F32_I4(const GcnInst& inst);
    void V_CVT_PK_U8_F32(const GcnInst& inst);
    // Rounding, transcendental and exponent operations.
    void V_FLOOR_F32(const GcnInst& inst);
    void V_FLOOR_F64(const GcnInst& inst);
    void V_CEIL_F32(const GcnInst& inst);
    void V_TRUNC_F32(const GcnInst& inst);
    void V_RNDNE_F32(const GcnInst& inst);
    void V_FRACT_F32(const GcnInst& inst);
    void V_FRACT_F64(const GcnInst& inst);
    void V_EXP_F32(const GcnInst& inst);
    void V_LOG_F32(const GcnInst& inst);
    void V_RCP_F32(const GcnInst& inst);
    void V_RCP_F64(const GcnInst& inst);
    void V_RCP_LEGACY_F32(const GcnInst& inst);
    void V_RSQ_F32(const GcnInst& inst);
    void V_SQRT_F32(const GcnInst& inst);
    void V_SIN_F32(const GcnInst& inst);
    void V_COS_F32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F32(const GcnInst& inst);
    void V_FREXP_EXP_I32_F64(const GcnInst& inst);
    void V_FREXP_MANT_F32(const GcnInst& inst);
    void V_FREXP_MANT_F64(const GcnInst& inst);
    // Comparisons.
    void V_CMP_F32(ConditionOp op, bool set_exec, const GcnInst& inst);
    void V_CMP_F64(ConditionOp op, bool set_exec, const GcnInst& inst);
    void V_CMP_U32(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_U64(ConditionOp op, bool is_signed, bool set_exec, const GcnInst& inst);
    void V_CMP_CLASS_F32(const GcnInst& inst);
    // Cube maps.
    void V_CUBEID_F32(const GcnInst& inst);
    void V_CUBESC_F32(const GcnInst& inst);
    void V_CUBETC_F32(const GcnInst& inst);
    void V_CUBEMA_F32(const GcnInst& inst);
    // Relative register addressing.
    void V_MOVRELD_B32(const GcnInst& inst);
    void V_MOVRELS_B32(const GcnInst& inst);
    void V_MOVRELSD_B32(const GcnInst& inst);

    // 16-bit, packed and mixed precision.
    void V_ADD_F16(const GcnInst& inst);
    void V_SUB_F16(const GcnInst& inst);
    void V_MUL_F16(const GcnInst& inst);
    void V_MIN_F16(const GcnInst& inst);
    void V_MAX_F16(const GcnInst& inst);
    void V_MIN3_F16(const GcnInst& inst);
    void V_MAX3_F16(const GcnInst& inst);
    void V_MED3_F16(const GcnInst& inst);
    void V_LSHLREV_B16(const GcnInst& inst);
    void V_LSHRREV_B16(const GcnInst& inst);
    void V_ASHRREV_I16(const GcnInst& inst);
    void V_PK_ADD_U16(const GcnInst& inst);
    void V_PK_SUB_U16(const GcnInst& inst);
    void V_PK_ADD_I16(const GcnInst& inst);
    void V_PK_SUB_I16(const GcnInst& inst);
    void V_PK_MUL_LO_U16(const GcnInst& inst);
    void V_PK_MAD_U16(const GcnInst& inst);
    void V_PK_MAX_U16(const GcnInst& inst);
    void V_PK_MIN_U16(const GcnInst& inst);
    void V_PK_LSHLREV_B16(const GcnInst& inst);
    void V_PK_LSHRREV_B16(const GcnInst& inst);
    void V_PK_ADD_F16(const GcnInst& inst);
    void V_PK_MUL_F16(const GcnInst& inst);
    void V_PK_MIN_F16(const GcnInst& inst);
    void V_PK_MAX_F16(const GcnInst& inst);
    void V_PK_FMA_F16(const GcnInst& inst);
    void V_MAD_MIX_F32(const GcnInst& inst);
    void V_MAD_MIXLO_F16(const GcnInst& inst);
    void V_MAD_MIXHI_F16(const GcnInst& inst);
    void V_CVT_F16_F32(const GcnInst& inst);
    void V_CVT_F32_F16(const GcnInst& inst);
    void V_CVT_PKRTZ_F16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_U16_F32(const GcnInst& inst);
    void V_CVT_PKNORM_I16_F32(const GcnInst& inst);
    void V_CVT_PK_U16_U32(const GcnInst& inst);
    void V_CVT_PK_I16_I32(const GcnInst& inst);

    // ---- vector memory ----------------------------------------------------------------------

    void BUFFER_LOAD(u32 num_dwords, bool is_typed, bool is_format, const GcnInst& inst,
                     u32 scalar_width = 32, bool is_signed = false);
    void BUFFER_STORE(u32 num_dwords, bool is_typed, bool is_format, const GcnInst& inst,
                      u32 scalar_width = 32);
    template <typename T = IR::U32>
    void BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_LOAD(bool has_mip, const GcnInst& inst);
    void IMAGE_STORE(bool has_mip, const GcnInst& inst);
    void IMAGE_GET_RESINFO(const GcnInst& inst);
    void IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst);
    void IMAGE_SAMPLE(const GcnInst& inst);
    void IMAGE_GATHER(const GcnInst& inst);
    void IMAGE_GET_LOD(const GcnInst& inst);

    // ---- exports ----------------------------------------------------------------------------

    void ExportRenderTarget(const GcnInst& inst);
    void ExportDepth(const GcnInst& inst);

    // ---- data share and lanes ---------------------------------------------------------------

    void DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64, const GcnInst& inst);
    void DS_CMPST(int bit_size, bool rtn, const GcnInst& inst);
    template <typename T = IR::U32>
    void DS_OP(const GcnInst& inst, AtomicOp op, bool rtn);
    void DS_SWIZZLE_B32(const GcnInst& inst);
    void DS_APPEND(const GcnInst& inst);
    void DS_CONSUME(const GcnInst& inst);
    void V_READFIRSTLANE_B32(const GcnInst& inst);
    void V_READLANE_B32(const GcnInst& inst);
    void V_WRITELANE_B32(const GcnInst& inst);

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

    /// Descriptor, address and instruction info of a buffer access.
    struct BufferAccess {
        IR::Value descriptor;
        IR::Value address;
        IR::BufferInstInfo info;
    };
    [[nodiscard]] BufferAccess GetBufferAccess(const GcnInst& inst, bool formatted, bool is_typed);

    /// First of `count` scalar registers from `base`. A block past the register file marks the
    /// shader as failed (and names register 0, so that translation can go on).
    [[nodiscard]] IR::ScalarReg SgprBlock(u32 base, u32 count);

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
