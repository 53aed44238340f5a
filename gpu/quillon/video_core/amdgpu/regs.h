#pragma once

// The GPU register file as the command processor keeps it: 0xD000 32-bit registers addressed
// by absolute index, with the record of which 32-register groups a stream of packets changed.

#include <array>
#include <cstring>

#include "common/types.h"

namespace AmdGpu {

/// Bases of the register spaces that the Set*Reg packets address by offset.
constexpr u32 ConfigRegBase = 0x2000;
constexpr u32 ShRegBase = 0x2C00;
constexpr u32 ContextRegBase = 0xA000;
constexpr u32 UconfigRegBase = 0xC000;

/// The compute registers, SH offsets 0x200 to 0x24F, which each queue keeps for itself.
constexpr u32 ComputeShRegFirst = 0x200;
constexpr u32 NumComputeRegs = 80;

struct Regs {
    static constexpr u32 NumRegs = 0xD000;

    /// Absolute indices of the registers the draw packets write.
    static constexpr u32 IndexBaseHi = 0xA1F9;
    static constexpr u32 IndexBaseLo = 0xA1FA;
    static constexpr u32 DrawInitiator = 0xA1FC;
    static constexpr u32 IndexBufferSize = 0xA29E;
    static constexpr u32 IndexType = 0xA29F;
    static constexpr u32 InstanceStepRate0 = 0xA2A8;
    static constexpr u32 InstanceStepRate1 = 0xA2A9;
    static constexpr u32 NumIndices = 0xC24C;
    static constexpr u32 NumInstances = 0xC24D;
    static constexpr u32 StreamoutOffsetUpdateDone = 0xC03F;

    std::array<u32, NumRegs> reg_array;

    u32& operator[](u32 index) {
        return reg_array[index];
    }
    u32 operator[](u32 index) const {
        return reg_array[index];
    }

    /// Zeroes every register, then loads the hardware defaults.
    void SetDefaults();
};
static_assert(sizeof(Regs) == 0x34000);

/// The 1664 groups of 32 registers, one bit each, and whether the file was reset to its
/// defaults. Two readers take the record on their own: the draw pipe takes `groups` (and
/// `cleared`) with Clear(), the graphics pipeline lookup clears the bits of `since_lookup` it
/// reads.
struct RegDirty {
    static constexpr u32 NumGroups = Regs::NumRegs / 32;
    static constexpr u32 NumWords = NumGroups / 64;

    std::array<u64, NumWords> groups{};
    /// The groups written since the pipeline lookup last took them (a reset marks them all).
    std::array<u64, NumWords> since_lookup{};
    bool cleared = false;

    /// Marks the groups of registers [first, first + count), limited to the register file, as
    /// bit ranges of whole words.
    void Mark(u32 first, u32 count) {
        if (count == 0 || first >= Regs::NumRegs) {
            return;
        }
        const u32 last = (first + count < Regs::NumRegs ? first + count : Regs::NumRegs) - 1;
        const u32 first_group = first / 32;
        const u32 last_group = last / 32;
        const u32 first_word = first_group / 64;
        const u32 last_word = last_group / 64;
        const u64 head = ~u64{0} << (first_group % 64);
        const u64 tail = ~u64{0} >> (63 - last_group % 64);
        if (first_word == last_word) {
            groups[first_word] |= head & tail;
            since_lookup[first_word] |= head & tail;
            return;
        }
        groups[first_word] |= head;
        since_lookup[first_word] |= head;
        for (u32 w = first_word + 1; w < last_word; ++w) {
            groups[w] = ~u64{0};
            since_lookup[w] = ~u64{0};
        }
        groups[last_word] |= tail;
        since_lookup[last_word] |= tail;
    }
    /// The file was reset to its defaults: every group changed.
    void MarkReset() {
        groups.fill(0);
        cleared = true;
        since_lookup.fill(~u64{0});
    }
    bool Test(u32 group) const {
        return (groups[group / 64] >> (group % 64)) & 1;
    }
    /// Takes the draw pipe's record.
    void Clear() {
        groups.fill(0);
        cleared = false;
    }
};
static_assert(RegDirty::NumWords == 26);

/// One queue's compute registers (SH offsets 0x200 to 0x24F).
struct ComputeProgram {
    std::array<u32, NumComputeRegs> regs{};

    u32& DispatchInitiator() {
        return regs[0];
    }
    u32 DispatchInitiator() const {
        return regs[0];
    }
    u32 DimX() const {
        return regs[1];
    }
    u32 DimY() const {
        return regs[2];
    }
    u32 DimZ() const {
        return regs[3];
    }
    u32 NumThreadX() const {
        return regs[7];
    }
    u32 NumThreadY() const {
        return regs[8];
    }
    u32 NumThreadZ() const {
        return regs[9];
    }
    u64 ProgramAddress() const {
        return (u64{regs[0xC]} | (u64{regs[0xD]} << 32)) << 8;
    }
    u32 Rsrc1() const {
        return regs[0x12];
    }
    u32 Rsrc2() const {
        return regs[0x13];
    }
    /// The 16 user-data registers.
    const u32* UserData() const {
        return &regs[0x40];
    }
};
static_assert(sizeof(ComputeProgram) == 320);

} // namespace AmdGpu
