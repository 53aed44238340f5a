#pragma once

#include <cstddef>
#include <span>

#include "common/types.h"
#include "shader_recompiler/frontend/format.h"
#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

/// Read cursor over shader code words. Reading never passes the end of the words it was given:
/// code that ends inside an instruction stops the process instead of reading beyond it.
class GcnCodeSlice {
public:
    GcnCodeSlice() = default;
    GcnCodeSlice(const u32* begin, const u32* end) : cursor{begin}, end{end} {}
    explicit GcnCodeSlice(std::span<const u32> code)
        : cursor{code.data()}, end{code.data() + code.size()} {}

    [[nodiscard]] bool atEnd() const {
        return cursor >= end;
    }
    [[nodiscard]] std::size_t remaining() const {
        return static_cast<std::size_t>(end - cursor);
    }
    [[nodiscard]] const u32* position() const {
        return cursor;
    }
    /// The word at the cursor, without advancing. Stops the process at the end.
    [[nodiscard]] u32 peek() const {
        if (cursor >= end) [[unlikely]] {
            TruncatedCode();
        }
        return *cursor;
    }
    u32 readu32() {
        if (cursor >= end) [[unlikely]] {
            TruncatedCode();
        }
        return *cursor++;
    }
    /// Two words, the first as the low half.
    u64 readu64() {
        if (end - cursor < 2) [[unlikely]] {
            TruncatedCode();
        }
        const u64 lo = cursor[0];
        const u64 hi = cursor[1];
        cursor += 2;
        return lo | (hi << 32);
    }

private:
    /// Stops the process: the code ends inside an instruction.
    [[noreturn]] static void TruncatedCode();

    const u32* cursor = nullptr;
    const u32* end = nullptr;
};

/// Encoding of an instruction's first word; InstEncoding::ILLEGAL for a word of no encoding.
[[nodiscard]] InstEncoding GetInstructionEncoding(u32 word);
/// True for the instructions that take one more literal word as an extra source.
[[nodiscard]] bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);
/// True for the VOP3 opcodes whose second destination is a scalar register (VOP3b).
[[nodiscard]] bool IsVop3BEncoding(Opcode opcode);

/// Builds instruction records one at a time. Holds only the record being built; one context per
/// thread.
class GcnDecodeContext {
public:
    /// Decodes the instruction at the cursor and moves the cursor past it, literal, SDWA and DPP
    /// words included.
    GcnInst decodeInstruction(GcnCodeSlice& slice);

    static u32 getOpMapOffset(InstEncoding encoding);
    static u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
    static OperandField getOperandField(u32 code);
    static u32 getEncodingLength(InstEncoding encoding);
    static u8 getMimgModifier(Opcode opcode);

private:
    void decodeInstruction32(InstEncoding encoding, GcnCodeSlice& slice);
    void decodeInstruction64(InstEncoding encoding, GcnCodeSlice& slice);
    void updateInstructionMeta(InstEncoding encoding);
    void decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& slice);
    void decodeSubDwordAddressing(InstEncoding encoding, GcnCodeSlice& slice);
    void decodeDataParallelPrimitive(InstEncoding encoding, GcnCodeSlice& slice);
    void repairOperandType();

    void decodeInstructionSOP1(u32 hex);
    void decodeInstructionSOPP(u32 hex);
    void decodeInstructionSOPC(u32 hex);
    void decodeInstructionSOPK(u32 hex);
    void decodeInstructionSOP2(u32 hex);
    void decodeInstructionVOP1(u32 hex);
    void decodeInstructionVOPC(u32 hex);
    void decodeInstructionVOP2(u32 hex);
    void decodeInstructionSMRD(u32 hex);
    void decodeInstructionVINTRP(u32 hex);
    void decodeInstructionVOP3(u64 hex);
    void decodeInstructionVOP3P(u64 hex);
    void decodeInstructionMUBUF(u64 hex);
    void decodeInstructionMTBUF(u64 hex);
    void decodeInstructionMIMG(u64 hex);
    void decodeInstructionDS(u64 hex);
    void decodeInstructionEXP(u64 hex);

    GcnInst* m_inst = nullptr; ///< the record being built
    InstFormat m_format;
    const EncodingRow* m_row = nullptr; ///< encoding facts of the record being built
};

} // namespace Shader::Gcn
