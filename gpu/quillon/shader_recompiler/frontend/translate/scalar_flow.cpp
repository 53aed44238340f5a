/*
 * Translates flow-control instructions into IR. Branch, no-op, end-of-program and wait opcodes
 * emit nothing, because the control-flow graph and the block conditions carry them. S_GETPC_B64
 * writes the next instruction's address into a register pair, S_BARRIER emits a barrier, and
 * S_SENDMSG emits geometry primitive and vertex ends. Priority, trap and non-zero vertex-skip
 * forms only log a warning, and any other opcode is fatal.
 */
#include "common/log.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

void Translator::EmitFlowControl(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::S_GETPC_B64:
        return S_GETPC_B64(inst);
    case Opcode::S_SETPC_B64:
    case Opcode::S_NOP:
    case Opcode::S_ENDPGM:
    case Opcode::S_BRANCH:
    case Opcode::S_CBRANCH_SCC0:
    case Opcode::S_CBRANCH_SCC1:
    case Opcode::S_CBRANCH_VCCZ:
    case Opcode::S_CBRANCH_VCCNZ:
    case Opcode::S_CBRANCH_EXECZ:
    case Opcode::S_CBRANCH_EXECNZ:
    case Opcode::S_WAITCNT:
        // Branches live in the control-flow graph and the blocks' conditions.
        return;
    case Opcode::S_SETVSKIP:
        // Only the zero-source form is accepted silently; any other form logs the shader hash and
        // still emits nothing.
        if (inst.src[0].field != OperandField::ConstZero) {
            LOG_WARNING("Render.Vulkan", "S_SETVSKIP form not emulated, shader {:#x}",
                        info.pgm_hash);
        }
        return;
    case Opcode::S_BARRIER:
        return S_BARRIER();
    case Opcode::S_SETPRIO:
        LOG_WARNING("Render.Vulkan", "S_SETPRIO instruction!");
        return;
    case Opcode::S_SENDMSG:
        return S_SENDMSG(inst);
    case Opcode::S_TRAP:
        LOG_WARNING("Render.Vulkan", "S_TRAP instruction!");
        return;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

void Translator::S_GETPC_B64(const GcnInst& inst) {
    // cur_pc already counts this instruction: the address of the next one.
    const u32 dst = inst.dst[0].code;
    // The low word comes from GetPcLo applied to the byte address, and the high word is always
    // written as zero.
    ir.SetScalarReg(Sgpr(dst), ir.GetPcLo(ir.Imm32(cur_pc)));
    ir.SetScalarReg(Sgpr(dst, 1), ir.Imm32(0u));
}

void Translator::S_BARRIER() {
    ir.Barrier();
}

void Translator::S_SENDMSG(const GcnInst& inst) {
    const u32 imm = inst.Simm16();
    // The low four bits select the message kind; 3 returns at once, 2 goes on, and any other kind
    // is fatal.
    const u32 message = imm & 0xF;
    if (message == 3) {
        // Geometry shader done.
        return;
    }
    if (message != 2) {
        SHADER_UNREACHABLE("Unreachable code!");
    }
    // Bits 4 and 5 pick the action: 0 does nothing, 1 emits a primitive, 2 emits a vertex and 3 is
    // fatal. For example, imm 0x22 gives message 2 and action 2, so EmitVertex.
    switch ((imm >> 4) & 3) {
    case 0:
        return;
    case 1:
        ir.EmitPrimitive();
        return;
    case 2:
        ir.EmitVertex();
        return;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

} // namespace Shader::Gcn
