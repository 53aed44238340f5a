#pragma once

// Layouts of the PM4 packets the command processor reads, with their field accessors.
// Each struct overlays a packet in guest memory, header first.

#include <span>

#include "common/types.h"
#include "video_core/amdgpu/pm4_opcodes.h"

namespace AmdGpu {

enum class EventType : u32 {
    SampleStreamoutStats1 = 1,
    SampleStreamoutStats2 = 2,
    SampleStreamoutStats3 = 3,
    CacheFlushTs = 4,
    ContextDone = 5,
    CacheFlush = 6,
    CsPartialFlush = 7,
    VgtStreamoutSync = 8,
    VgtStreamoutReset = 10,
    EndOfPipeIncrDe = 11,
    EndOfPipeIbEnd = 12,
    RstPixCnt = 13,
    VsPartialFlush = 15,
    PsPartialFlush = 16,
    FlushHsOutput = 17,
    FlushLsOutput = 18,
    CacheFlushAndInvTsEvent = 20,
    ZpassDone = 21,
    CacheFlushAndInvEvent = 22,
    PerfcounterStart = 23,
    PerfcounterStop = 24,
    PipelineStatStart = 25,
    PipelineStatStop = 26,
    PerfcounterSample = 27,
    FlushEsOutput = 28,
    FlushGsOutput = 29,
    SamplePipelineStat = 30,
    SoVgtStreamoutFlush = 31,
    SampleStreamoutStats = 32,
    ResetVtxCnt = 33,
    VgtFlush = 36,
    ScSendDbVpz = 39,
    BottomOfPipeTs = 40,
    DbCacheFlushAndInv = 42,
    FlushAndInvDbDataTs = 43,
    FlushAndInvDbMeta = 44,
    FlushAndInvCbDataTs = 45,
    FlushAndInvCbMeta = 46,
    CsDone = 47,
    PsDone = 48,
    FlushAndInvCbPixelData = 49,
    ThreadTraceStart = 51,
    ThreadTraceStop = 52,
    ThreadTraceFlush = 54,
    ThreadTraceFinish = 55,
    PixelPipeStatControl = 56,
    PixelPipeStatDump = 57,
    PixelPipeStatReset = 58,
};

enum class EventIndex : u32 {
    Other = 0,
    ZpassDone = 1,
    SamplePipelineStat = 2,
    SampleStreamoutStatSx = 3,
    CsVsPsPartialFlush = 4,
    EopReserved = 5,
    EosReserved = 6,
    CacheFlush = 7,
};

/// Enumerator names as the log prints them; empty for values without one.
const char* EventTypeName(u32 type);
const char* EventIndexName(u32 index);

enum class SourceSelect : u32 {
    BufferOffset = 0,
    VgtStrmoutBufferFilledSize = 1,
    SrcAddress = 2,
    None = 3,
};
const char* SourceSelectName(u32 select);

/// Logs a packet that runs past the end of its buffer.
void ReportPacketOverrun(size_t count, size_t remaining);

/// The rest of a command buffer after its first n dwords; an empty span (with an Error line)
/// when n is more than what is left.
inline std::span<const u32> NextPacket(std::span<const u32> span, size_t count) {
    if (count > span.size()) [[unlikely]] {
        ReportPacketOverrun(count, span.size());
        return {};
    }
    return span.subspan(count);
}

/// Whether VT_PM4_STATS asks for the per-opcode statistics (read once).
bool Pm4StatsEnabled();
void CountPm4Slow(u32 kind, u32 opcode);

/// Per-opcode statistics (VT_PM4_STATS): kind 0 constant engine, 1 graphics, 2 compute.
inline void CountPm4(u32 kind, u32 opcode) {
    static const bool enabled = Pm4StatsEnabled();
    if (enabled) [[unlikely]] {
        CountPm4Slow(kind, opcode);
    }
}

struct PM4CmdSetBase {
    u32 header;
    u32 base_index; // bits 0-3
    u32 address_lo;
    u32 address_hi; // bits 0-15

    u32 BaseIndex() const {
        return base_index & 0xF;
    }
    /// The address; a base index with any of bits 1-3 set stops the process.
    VAddr Address() const;
};

struct PM4CmdCondExec {
    u32 header;
    u32 address_lo; // bits 2-31
    u32 address_hi; // bits 0-15 address, 28-31 command
    u32 exec_count; // bits 0-13

    VAddr Address() const {
        return (address_lo & ~3u) | (VAddr{address_hi & 0xFFFF} << 32);
    }
    u32 Command() const {
        return address_hi >> 28;
    }
    u32 ExecCount() const {
        return exec_count & 0x3FFF;
    }
};

struct PM4CmdDrawIndirect {
    u32 header;
    u32 data_offset;
    u32 base_vtx_loc;   // bits 0-15
    u32 start_inst_loc; // bits 0-15
    u32 draw_initiator;
};

struct PM4CmdDrawIndirectMulti {
    u32 header;
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 count;
    u32 stride;
    u32 draw_initiator;
};

struct PM4CmdDrawIndexIndirectCountMulti {
    u32 header;
    u32 data_offset;
    u32 base_vtx_loc;
    u32 start_inst_loc;
    u32 flags; // bit 30: the count comes from memory
    u32 max_count;
    u32 count_addr_lo;
    u32 count_addr_hi;
    u32 stride;
    u32 draw_initiator;

    VAddr CountAddress() const {
        return (flags & (1u << 30)) ? (count_addr_lo | (VAddr{count_addr_hi} << 32)) : 0;
    }
};

struct PM4CmdWriteData {
    u32 header;
    u32 control; // bits 8-11 destination select, bit 16 write to one address
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    u32 data[1];

    u32 DstSel() const {
        return (control >> 8) & 0xF;
    }
    bool WrOneAddr() const {
        return (control >> 16) & 1;
    }
    VAddr Address() const {
        return dst_addr_lo | (VAddr{dst_addr_hi} << 32);
    }
};

struct PM4CmdMemSemaphore {
    u32 header;
    u32 address_lo; // bits 3-31
    u32 control;    // bits 0-7 address high, bit 20 signal type, bits 29-31 select

    VAddr Address() const {
        return (address_lo & ~7u) | (VAddr{control & 0xFF} << 32);
    }
    bool SignalOne() const {
        return (control >> 20) & 1;
    }
    bool IsSignal() const {
        return (control >> 29) == 6;
    }
};

struct PM4CmdWaitRegMem {
    u32 header;
    u32 control; // bits 0-2 function, bit 4 memory space, bit 8 engine
    u32 poll_addr_lo;
    u32 poll_addr_hi;
    u32 reference;
    u32 mask;
    u32 poll_interval;

    u32 Function() const {
        return control & 7;
    }
    bool IsMemory() const {
        return (control >> 4) & 1;
    }
    bool Engine() const {
        return (control >> 8) & 1;
    }
    VAddr Address() const {
        return (poll_addr_lo & ~3u) | (VAddr{poll_addr_hi} << 32);
    }
    u32 Reg() const {
        return poll_addr_lo & 0xFFFF;
    }
    /// (value AND mask) compared with the reference by the function; function 7 stops the
    /// process.
    bool TestValue(u32 value) const;
};

struct PM4CmdIndirectBuffer {
    u32 header;
    u32 address_lo;
    u32 address_hi; // bits 0-15
    u32 size;       // bits 0-19, dwords; bit 20: chained

    const u32* Address() const {
        return reinterpret_cast<const u32*>(address_lo | (uintptr_t{address_hi & 0xFFFF} << 32));
    }
    u32 Size() const {
        return size & 0xFFFFF;
    }
    /// A chained buffer is a jump, not a call: the calling buffer does not go on after it.
    bool Chained() const {
        return (size >> 20) & 1;
    }
};

/// Whether the rest of a buffer after a packet is only padding: type-2 fillers and NOPs that
/// carry nothing (no debug label, flip or flip preparation: those have a 0x6875xxxx kind word).
/// An indirect buffer followed only by padding is the last packet of its buffer.
inline bool OnlyPaddingFollows(std::span<const u32> rest) {
    size_t i = 0;
    while (i < rest.size()) {
        const u32 header = rest[i];
        if ((header >> 30) == 2) {
            ++i;
            continue;
        }
        if ((header >> 30) != 3 || ((header >> 8) & 0xFF) != 0x10) {
            return false;
        }
        const size_t words = 1 + (((header >> 16) + 1) & 0x3FFF);
        if (words > rest.size() - i) {
            return false;
        }
        if (words > 2 && (rest[i + 1] & 0xFFFF0000u) == 0x68750000u) {
            return false;
        }
        i += words;
    }
    return true;
}

/// Whether an indirect buffer packet (whole, at the start of `buffer`, `words` long) is a jump:
/// chained, or the last packet of its buffer. Any other indirect buffer is a call.
inline bool IsIndirectJump(std::span<const u32> buffer, size_t words) {
    return (buffer[3] >> 20 & 1) != 0 || OnlyPaddingFollows(buffer.subspan(words));
}

struct PM4CmdEventWrite {
    u32 header;
    u32 event; // bits 0-5 type, bits 8-11 index
    u32 address_lo;
    u32 address_hi;

    u32 Type() const {
        return event & 0x3F;
    }
    u32 Index() const {
        return (event >> 8) & 0xF;
    }
    /// The result address; an event index outside 1 to 3 stops the process.
    VAddr Address() const;
};

struct PM4CmdEventWriteEop {
    u32 header;
    u32 event;
    u32 address_lo;
    u32 control; // bits 0-15 address high, 24-25 interrupt select, 29-31 data select
    u32 data_lo;
    u32 data_hi;

    VAddr Address() const {
        return address_lo | (VAddr{control & 0xFFFF} << 32);
    }
    u32 IntSel() const {
        return (control >> 24) & 3;
    }
    u32 DataSel() const {
        return control >> 29;
    }
    u64 Data() const {
        return data_lo | (u64{data_hi} << 32);
    }
};

struct PM4CmdEventWriteEos {
    u32 header;
    u32 event;
    u32 address_lo;
    u32 control; // bits 0-15 address high, 29-31 command
    u32 data;    // or bits 0-15 GDS index, 16-31 size

    VAddr Address() const {
        return address_lo | (VAddr{control & 0xFFFF} << 32);
    }
    u32 Command() const {
        return control >> 29;
    }
    u32 GdsIndex() const {
        return data & 0xFFFF;
    }
    u32 GdsSize() const {
        return data >> 16;
    }
};

struct PM4CmdReleaseMem {
    u32 header;
    u32 event;
    u32 control; // bits 24-26 interrupt select, 29-31 data select
    u32 address_lo;
    u32 address_hi;
    u32 data_lo;
    u32 data_hi;

    u32 IntSel() const {
        return (control >> 24) & 7;
    }
    u32 DataSel() const {
        return control >> 29;
    }
    VAddr Address() const {
        return address_lo | (VAddr{address_hi} << 32);
    }
    u64 Data() const {
        return data_lo | (u64{data_hi} << 32);
    }
    u32 GdsOffset() const {
        return data_lo & 0xFFFF;
    }
    u32 GdsWords() const {
        return data_lo >> 16;
    }
};

struct PM4DmaData {
    u32 header;
    u32 control; // bits 20-21 destination select, 29-30 source select
    u32 src_addr_lo;
    u32 src_addr_hi;
    u32 dst_addr_lo;
    u32 dst_addr_hi;
    u32 command; // bits 0-20 byte count, bit 27 destination is a register

    u32 DstSel() const {
        return (control >> 20) & 3;
    }
    u32 SrcSel() const {
        return (control >> 29) & 3;
    }
    VAddr SrcAddress() const {
        return src_addr_lo | (VAddr{src_addr_hi} << 32);
    }
    VAddr DstAddress() const {
        return dst_addr_lo | (VAddr{dst_addr_hi} << 32);
    }
    u32 NumBytes() const {
        return command & 0x1FFFFF;
    }
    bool DstIsRegister() const {
        return (command >> 27) & 1;
    }
};

struct PM4CmdCopyData {
    u32 header;
    u32 control;

    u32 SrcSel() const {
        return control & 0xF;
    }
    u32 DstSel() const {
        return (control >> 8) & 0xF;
    }
    u32 CountSel() const {
        return (control >> 16) & 1;
    }
    u32 WrConfirm() const {
        return (control >> 20) & 1;
    }
    u32 EngineSel() const {
        return control >> 30;
    }
};

} // namespace AmdGpu
