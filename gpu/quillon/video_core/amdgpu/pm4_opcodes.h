#pragma once

// PM4 packet headers and type-3 opcodes as the graphics driver writes them into command
// buffers and the command processor reads them.

#include "common/types.h"

namespace AmdGpu {

enum class PM4ItOpcode : u32 {
    Nop = 0x10,
    SetBase = 0x11,
    ClearState = 0x12,
    IndexBufferSize = 0x13,
    DispatchDirect = 0x15,
    DispatchIndirect = 0x16,
    AtomicGds = 0x1D,
    Atomic = 0x1E,
    OcclusionQuery = 0x1F,
    SetPredication = 0x20,
    RegRmw = 0x21,
    CondExec = 0x22,
    PredExec = 0x23,
    DrawIndirect = 0x24,
    DrawIndexIndirect = 0x25,
    IndexBase = 0x26,
    DrawIndex2 = 0x27,
    ContextControl = 0x28,
    IndexType = 0x2A,
    DrawIndirectMulti = 0x2C,
    DrawIndexAuto = 0x2D,
    NumInstances = 0x2F,
    DrawIndexMultiAuto = 0x30,
    IndirectBufferConst = 0x33,
    StrmoutBufferUpdate = 0x34,
    DrawIndexOffset2 = 0x35,
    WriteData = 0x37,
    DrawIndexIndirectMulti = 0x38,
    MemSemaphore = 0x39,
    WaitRegMem = 0x3C,
    IndirectBuffer = 0x3F,
    CopyData = 0x40,
    CommandProcessorDma = 0x41,
    PfpSyncMe = 0x42,
    SurfaceSync = 0x43,
    CondWrite = 0x45,
    EventWrite = 0x46,
    EventWriteEop = 0x47,
    EventWriteEos = 0x48,
    ReleaseMem = 0x49,
    PreambleCntl = 0x4A,
    DmaData = 0x50,
    ContextRegRmw = 0x51,
    AcquireMem = 0x58,
    Rewind = 0x59,
    LoadShReg = 0x5F,
    LoadConfigReg = 0x60,
    LoadContextReg = 0x61,
    SetConfigReg = 0x68,
    SetContextReg = 0x69,
    SetContextRegIndirect = 0x73,
    SetShReg = 0x76,
    SetShRegOffset = 0x77,
    SetQueueReg = 0x78,
    SetUconfigReg = 0x79,
    WriteConstRam = 0x81,
    DumpConstRam = 0x83,
    IncrementCeCounter = 0x84,
    IncrementDeCounter = 0x85,
    WaitOnCeCounter = 0x86,
    WaitOnDeCounterDiff = 0x88,
    GetLodStats = 0x8E,
    DrawIndexIndirectCountMulti = 0x9D,
};

/// The enumerator name of an opcode; empty when it has none.
const char* PM4OpcodeName(u32 opcode);

/// One PM4 header dword. Type 3: bit 0 predicate, bit 1 shader type (1 compute), bits 8-15
/// opcode, bits 16-29 payload dwords minus one, bits 30-31 the type. Type 0: bits 0-15 the
/// base register, bits 16-29 register count minus one.
union PM4Header {
    u32 raw;
    struct {
        u32 predicate : 1;
        u32 shader_type : 1;
        u32 : 6;
        u32 opcode : 8;
        u32 count : 14;
        u32 type : 2;
    } type3;
    struct {
        u32 base : 16;
        u32 count : 14;
        u32 type : 2;
    } type0;

    /// Dwords the packet occupies with its header: 1 + ((count + 1) mod 16384) for type 3.
    constexpr u32 NumWords() const {
        return 1 + ((type3.count + 1) & 0x3FFF);
    }
};
static_assert(sizeof(PM4Header) == 4);

/// A type-3 header: `payload` dwords follow it (at least one).
constexpr u32 PM4Type3Header(PM4ItOpcode opcode, u32 payload, u32 shader_type = 0,
                             u32 predicate = 0) {
    return 0xC0000000u | (((payload - 1) & 0x3FFF) << 16) | (static_cast<u32>(opcode) << 8) |
           ((shader_type & 1) << 1) | (predicate & 1);
}

} // namespace AmdGpu
