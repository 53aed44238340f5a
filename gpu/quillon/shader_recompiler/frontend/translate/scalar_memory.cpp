/*
 * Translates scalar memory instructions into IR. S_LOAD_DWORD forms read 1, 2, 4, 8 or 16 dwords
 * from a 64-bit address held in an SGPR pair. S_BUFFER_LOAD_DWORD forms read the same counts
 * through a four-SGPR buffer descriptor. Both take their starting dword index from SmemOffset and
 * fill consecutive SGPRs from the destination. S_MEMTIME stores a 64-bit counter in a register
 * pair, and unknown opcodes mark the translation failed through LogMissingOpcode.
 */
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitScalarMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_LOAD_DWORD:
        return S_LOAD_DWORD(1, inst);
    case Opcode::S_LOAD_DWORDX2:
        return S_LOAD_DWORD(2, inst);
    case Opcode::S_LOAD_DWORDX4:
        return S_LOAD_DWORD(4, inst);
    case Opcode::S_LOAD_DWORDX8:
        return S_LOAD_DWORD(8, inst);
    case Opcode::S_LOAD_DWORDX16:
        return S_LOAD_DWORD(16, inst);
    case Opcode::S_BUFFER_LOAD_DWORD:
        return S_BUFFER_LOAD_DWORD(1, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX2:
        return S_BUFFER_LOAD_DWORD(2, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX4:
        return S_BUFFER_LOAD_DWORD(4, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX8:
        return S_BUFFER_LOAD_DWORD(8, inst);
    case Opcode::S_BUFFER_LOAD_DWORDX16:
        return S_BUFFER_LOAD_DWORD(16, inst);
    case Opcode::S_MEMTIME:
        return S_MEMTIME(inst);
    default:
        LogMissingOpcode(inst);
    }
}

IR::U32 Translator::SmemOffset(const GcnInst& inst) {
    // The low eight bits of control are the immediate offset; bit 0x100 chooses it over src[1] and
    // returns it unchanged.
    const u32 offset = static_cast<u32>(inst.control & 0xFF);
    if ((inst.control & 0x100) != 0) {
        return ir.Imm32(offset);
    }
    if (inst.src[1].field == OperandField::LiteralConst) {
        // A literal offset counts dwords, unscaled.
        return ir.Imm32(inst.src[1].code);
    }
    // A register offset counts bytes.
    return IR::U32{ir.ShiftRightLogical(GetSrc(inst.src[1]), ir.Imm32(2u))};
}

void Translator::S_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    // src[0].code counts register pairs, so code 3 names s6 and s7 as the low and high address
    // words.
    const u32 base = inst.src[0].code * 2;
    const IR::Value address =
        ir.CompositeConstruct(ir.GetScalarReg(Sgpr(base)), ir.GetScalarReg(Sgpr(base, 1)));
    const IR::U32 offset = SmemOffset(inst);
    for (int i = 0; i < num_dwords; ++i) {
        // Dword i of the result is read from offset + i. For example, offset 5 with four dwords
        // reads indices 5 to 8 into dst to dst+3.
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        ir.SetScalarReg(Sgpr(inst.dst[0].code, i), ir.ReadConst(address, index));
    }
}

void Translator::S_BUFFER_LOAD_DWORD(int num_dwords, const GcnInst& inst) {
    // The descriptor also starts at twice the code, so code 2 takes s4 to s7 as its four words.
    const u32 base = inst.src[0].code * 2;
    const IR::Value descriptor =
        ir.CompositeConstruct(ir.GetScalarReg(Sgpr(base)), ir.GetScalarReg(Sgpr(base, 1)),
                              ir.GetScalarReg(Sgpr(base, 2)), ir.GetScalarReg(Sgpr(base, 3)));
    const IR::U32 offset = SmemOffset(inst);
    for (int i = 0; i < num_dwords; ++i) {
        const IR::U32 index{ir.IAdd(offset, ir.Imm32(static_cast<u32>(i)))};
        ir.SetScalarReg(Sgpr(inst.dst[0].code, i),
                        ir.ReadConstBuffer(descriptor, index, IR::BufferInstInfo{}));
    }
}

void Translator::S_MEMTIME(const GcnInst& inst) {
    SetDst64(inst.dst[0], ir.Memtime());
}

} // namespace Shader::Gcn
