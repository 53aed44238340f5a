// The register packets, applied by the command processor and by draw preparation.

#include <algorithm>
#include <cstring>

#include "common/log.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"

namespace AmdGpu {

// ---- Register packets ----

void Liverpool::ApplyGraphicsRegisterPacket(Regs& regs, const u32* packet, u64& hash,
                                            RegDirty* dirty) {
    const u32 header = packet[0];
    // The count field in bits 16 and up holds the payload dword count minus one, masked to 14
    // bits. A field of 2 gives a payload of 3 and 4 words, and the hash covers those 4 words. A
    // field of 0x3FFF wraps to a payload of 0, so none of the checks below passes.
    const u32 payload = ((header >> 16) + 1) & 0x3FFF;
    const u32 words = 1 + payload;
    const auto opcode = static_cast<PM4ItOpcode>((header >> 8) & 0xFF);
    // Writes a whole register and, when a tracker was passed, marks that one register dirty.
    auto set = [&](u32 reg, u32 value) {
        regs[reg] = value;
        if (dirty) {
            dirty->Mark(reg, 1);
        }
    };
    // Replaces only bits 0-7 and keeps the upper 24. The index packets carry just the low byte of
    // the high address word.
    auto set_low_byte = [&](u32 reg, u32 value) {
        regs[reg] = (regs[reg] & ~0xFFu) | (value & 0xFF);
        if (dirty) {
            dirty->Mark(reg, 1);
        }
    };
    // Fields a short packet does not carry are not read.
    auto has = [&](u32 dwords) { return payload >= dwords; };
    switch (opcode) {
    case PM4ItOpcode::ClearState:
        // MarkReset reports the whole file as changed, since every register may differ from
        // before.
        regs.SetDefaults();
        if (dirty) {
            dirty->MarkReset();
        }
        break;
    case PM4ItOpcode::IndexBufferSize:
        if (has(1)) {
            set(Regs::NumIndices, packet[1]);
        }
        break;
    case PM4ItOpcode::NumInstances:
        if (has(1)) {
            set(Regs::NumInstances, packet[1]);
        }
        break;
    case PM4ItOpcode::IndexType:
        if (has(1)) {
            set(Regs::IndexType, packet[1]);
        }
        break;
    case PM4ItOpcode::IndexBase:
        if (has(2)) {
            set(Regs::IndexBaseLo, packet[1]);
            set_low_byte(Regs::IndexBaseHi, packet[2]);
        }
        break;
    case PM4ItOpcode::DrawIndex2:
        // The payload is, in order: buffer size, base low, base high byte, index count and draw
        // initiator.
        if (has(5)) {
            set(Regs::IndexBufferSize, packet[1]);
            set(Regs::IndexBaseLo, packet[2]);
            set_low_byte(Regs::IndexBaseHi, packet[3]);
            set(Regs::NumIndices, packet[4]);
            set(Regs::DrawInitiator, packet[5]);
        }
        break;
    case PM4ItOpcode::DrawIndexAuto:
        if (has(2)) {
            set(Regs::NumIndices, packet[1]);
            set(Regs::DrawInitiator, packet[2]);
        }
        break;
    case PM4ItOpcode::DrawIndexOffset2:
        // Dword 2 is skipped; only the buffer size, index count and initiator are stored.
        if (has(4)) {
            set(Regs::IndexBufferSize, packet[1]);
            set(Regs::NumIndices, packet[3]);
            set(Regs::DrawInitiator, packet[4]);
        }
        break;
    case PM4ItOpcode::EventWrite:
        // The event type is the low 6 bits of dword 1. Any other event leaves the registers and
        // the hash as they were.
        if (!has(1) || (packet[1] & 0x3F) != static_cast<u32>(EventType::SoVgtStreamoutFlush)) {
            return; // no change, no hash
        }
        set(Regs::StreamoutOffsetUpdateDone, regs[Regs::StreamoutOffsetUpdateDone] | 1);
        break;
    case PM4ItOpcode::SetConfigReg:
    case PM4ItOpcode::SetContextReg:
    case PM4ItOpcode::SetShReg:
    case PM4ItOpcode::SetUconfigReg: {
        // A payload of 1 carries only the offset dword.
        if (payload < 2) {
            break; // no values
        }
        // The low 16 bits of dword 1 are relative to the register space picked below. Every
        // payload dword after it is a value.
        const u32 offset = packet[1] & 0xFFFF;
        const u32 count = payload - 1;
        if (opcode == PM4ItOpcode::SetShReg && offset >= ComputeShRegFirst &&
            offset <= ComputeShRegFirst + NumComputeRegs) {
            // The break still falls through to the hash, so the packet changes the hash but not
            // the graphics file.
            break; // the compute registers are kept per queue
        }
        const u32 base = opcode == PM4ItOpcode::SetConfigReg    ? ConfigRegBase
                         : opcode == PM4ItOpcode::SetContextReg ? ContextRegBase
                         : opcode == PM4ItOpcode::SetShReg      ? ShRegBase
                                                                : UconfigRegBase;
        const u32 first = base + offset;
        // A start at or past the end gives room 0. Nothing is copied, the error is logged, and
        // Mark still gets a count of 0.
        const u32 room = first < Regs::NumRegs ? Regs::NumRegs - first : 0;
        const u32 written = std::min(count, room);
        if (written < count) {
            LOG_ERROR("Render", "Register write of {} values at {:#x} runs past the register file",
                      count, first);
        }
        u32* const target = regs.reg_array.data() + first;
        if (written <= 4) {
            // Most packets carry a few values: no call for those.
            for (u32 i = 0; i < written; ++i) {
                target[i] = packet[2 + i];
            }
        } else {
            std::memcpy(target, packet + 2, size_t{written} * sizeof(u32));
        }
        if (dirty) {
            dirty->Mark(first, written);
        }
        break;
    }
    default:
        return; // no change, no hash
    }
    // The hash chains over every packet that reaches here, header included. Unknown opcodes and
    // other events return before this.
    hash = HashRegisterPacket(hash, packet, words);
}

} // namespace AmdGpu
