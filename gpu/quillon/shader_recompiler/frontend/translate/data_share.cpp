/*
 * Translates data-share instructions (atomics, single and paired reads and writes, compare-store,
 * swizzles and append/consume counters) and the vector lane read/write instructions into IR
 * through the translator's emitter. EmitDataShare maps each opcode to a handler with its bit size
 * and its return, pair and stride flags. The handlers decode offsets and the GDS bit from the
 * instruction's control word with the helpers in the anonymous namespace. They add the offset to
 * an address register and emit shared-memory loads, stores or atomics. In fragment stages, 32-bit
 * unpaired reads and writes go to scratch vector registers instead of shared memory. Results reach
 * registers through SetDst, SetDst64 or SetVectorReg.
 */
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// The full 16-bit byte offset used by single-address forms; it is also the swizzle pattern and
// part of the append/consume counter address.
u32 Offset16(const GcnInst& inst) {
    return static_cast<u32>(inst.control & 0xFFFF);
}
// Low byte of the offset: the first slot of a paired access, counted in elements and scaled by
// DS_WRITE and DS_READ.
u32 Offset0(const GcnInst& inst) {
    return static_cast<u32>(inst.control & 0xFF);
}
// High byte of the offset: the second slot of a paired access, scaled like the first.
u32 Offset1(const GcnInst& inst) {
    return static_cast<u32>((inst.control >> 8) & 0xFF);
}
// Bit 17 of the control word selects the global data share; every shared-memory IR call below
// receives it.
bool IsGds(const GcnInst& inst) {
    return ((inst.control >> 17) & 1) != 0;
}

} // namespace

// RTN opcodes set the return flag so the old value reaches the destination; READ2/WRITE2 set the
// pair flag and ST64 the stride flag. Opcodes without a case go to LogMissingOpcode and emit no IR
// here.
void Translator::EmitDataShare(const GcnInst& inst) {
    switch (inst.opcode) {
    case Opcode::DS_ADD_U32:
        return DS_OP(inst, AtomicOp::Add, false);
    case Opcode::DS_SUB_U32:
        return DS_OP(inst, AtomicOp::Sub, false);
    case Opcode::DS_MIN_I32:
        return DS_OP(inst, AtomicOp::Smin, false);
    case Opcode::DS_MAX_I32:
        return DS_OP(inst, AtomicOp::Smax, false);
    case Opcode::DS_MIN_U32:
        return DS_OP(inst, AtomicOp::Umin, false);
    case Opcode::DS_MAX_U32:
        return DS_OP(inst, AtomicOp::Umax, false);
    case Opcode::DS_AND_B32:
        return DS_OP(inst, AtomicOp::And, false);
    case Opcode::DS_OR_B32:
        return DS_OP(inst, AtomicOp::Or, false);
    case Opcode::DS_XOR_B32:
        return DS_OP(inst, AtomicOp::Xor, false);
    case Opcode::DS_INC_U32:
        return DS_OP(inst, AtomicOp::Inc, false);
    case Opcode::DS_DEC_U32:
        return DS_OP(inst, AtomicOp::Dec, false);
    // The only 64-bit atomic in the switch, so it is the only caller of the U64 instantiation.
    case Opcode::DS_ADD_U64:
        return DS_OP<IR::U64>(inst, AtomicOp::Add, false);
    case Opcode::DS_ADD_RTN_U32:
        return DS_OP(inst, AtomicOp::Add, true);
    case Opcode::DS_SUB_RTN_U32:
        return DS_OP(inst, AtomicOp::Sub, true);
    case Opcode::DS_MIN_RTN_U32:
        return DS_OP(inst, AtomicOp::Umin, true);
    case Opcode::DS_MAX_RTN_U32:
        return DS_OP(inst, AtomicOp::Umax, true);
    case Opcode::DS_AND_RTN_B32:
        return DS_OP(inst, AtomicOp::And, true);
    case Opcode::DS_OR_RTN_B32:
        return DS_OP(inst, AtomicOp::Or, true);
    case Opcode::DS_XOR_RTN_B32:
        return DS_OP(inst, AtomicOp::Xor, true);
    case Opcode::DS_WRITE_B16:
        return DS_WRITE(16, false, false, false, inst);
    case Opcode::DS_WRITE_B32:
        return DS_WRITE(32, false, false, false, inst);
    case Opcode::DS_WRITE_B64:
        return DS_WRITE(64, false, false, false, inst);
    case Opcode::DS_WRITE2_B32:
        return DS_WRITE(32, false, true, false, inst);
    case Opcode::DS_WRITE2_B64:
        return DS_WRITE(64, false, true, false, inst);
    case Opcode::DS_WRITE2ST64_B32:
        return DS_WRITE(32, false, true, true, inst);
    case Opcode::DS_WRITE2ST64_B64:
        return DS_WRITE(64, false, true, true, inst);
    case Opcode::DS_CMPST_B32:
        return DS_CMPST(32, false, inst);
    case Opcode::DS_CMPST_B64:
        return DS_CMPST(64, false, inst);
    case Opcode::DS_CMPST_RTN_B32:
        return DS_CMPST(32, true, inst);
    case Opcode::DS_CMPST_RTN_B64:
        return DS_CMPST(64, true, inst);
    case Opcode::DS_SWIZZLE_B32:
        return DS_SWIZZLE_B32(inst);
    case Opcode::DS_READ_U16:
        return DS_READ(16, false, false, false, inst);
    case Opcode::DS_READ_B32:
        return DS_READ(32, false, false, false, inst);
    case Opcode::DS_READ_B64:
        return DS_READ(64, false, false, false, inst);
    case Opcode::DS_READ2_B32:
        return DS_READ(32, false, true, false, inst);
    case Opcode::DS_READ2_B64:
        return DS_READ(64, false, true, false, inst);
    case Opcode::DS_READ2ST64_B32:
        return DS_READ(32, false, true, true, inst);
    case Opcode::DS_READ2ST64_B64:
        return DS_READ(64, false, true, true, inst);
    case Opcode::DS_CONSUME:
        return DS_CONSUME(inst);
    case Opcode::DS_APPEND:
        return DS_APPEND(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// Emits one shared atomic at source 0 plus the 16-bit offset. T selects 32-bit or 64-bit data and
// destination registers.
template <typename T>
void Translator::DS_OP(const GcnInst& inst, AtomicOp op, bool rtn) {
    const bool is_gds = IsGds(inst);
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    T data{};
    // Inc and Dec have no data operand, so source 1 is not read and data stays
    // default-constructed.
    if (op != AtomicOp::Inc && op != AtomicOp::Dec) {
        if constexpr (std::is_same_v<T, IR::U64>) {
            data = GetSrc64(inst.src[1]);
        } else {
            data = GetSrc(inst.src[1]);
        }
    }
    IR::U32U64 result;
    switch (op) {
    case AtomicOp::Add:
        result = ir.SharedAtomicIAdd(address, data, is_gds);
        break;
    case AtomicOp::Sub:
        result = ir.SharedAtomicISub(address, data, is_gds);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned minimum share one IR call, and the signed flag is true only for
        // Smin; the maximum case below works the same way.
        result = ir.SharedAtomicIMin(address, data, op == AtomicOp::Smin, is_gds);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir.SharedAtomicIMax(address, data, op == AtomicOp::Smax, is_gds);
        break;
    case AtomicOp::And:
        result = ir.SharedAtomicAnd(address, data, is_gds);
        break;
    case AtomicOp::Or:
        result = ir.SharedAtomicOr(address, data, is_gds);
        break;
    case AtomicOp::Xor:
        result = ir.SharedAtomicXor(address, data, is_gds);
        break;
    case AtomicOp::Inc:
        result = ir.SharedAtomicInc<T>(address, is_gds);
        break;
    case AtomicOp::Dec:
        result = ir.SharedAtomicDec<T>(address, is_gds);
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
    // Non-returning forms still emit the atomic, and its old value is discarded.
    if (rtn) {
        if constexpr (std::is_same_v<T, IR::U64>) {
            SetDst64(inst.dst[0], IR::U64{result});
        } else {
            SetDst(inst.dst[0], IR::U32{result});
        }
    }
}

// Explicit instantiation makes both widths available to code outside this file.
template void Translator::DS_OP<IR::U32>(const GcnInst&, AtomicOp, bool);
template void Translator::DS_OP<IR::U64>(const GcnInst&, AtomicOp, bool);

void Translator::DS_WRITE(int bit_size, bool is_signed, bool is_pair, bool stride64,
                          const GcnInst& inst) {
    if (info.stage == HwStage::Fragment) {
        // Fragment shaders use the data share only as per-lane scratch: a register move.
        if (bit_size != 32 || is_pair || Offset0(inst) != 0) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nUnexpected shared memory offset alignment: {}",
                               Offset16(inst));
        }
        // Copies the value in source 1's register into the scratch register GetScratchVgpr picks
        // for this offset, so no shared-memory access is emitted.
        ir.SetVectorReg(GetScratchVgpr(Offset16(inst)), ir.GetVectorReg(Vgpr(inst.src[1].code)));
        return;
    }
    const bool is_gds = IsGds(inst);
    const IR::U32 base = ir.GetVectorReg(Vgpr(inst.src[0].code));
    // Builds the stored value from a register number. For 64-bit, the register and the next one
    // are joined low word first. For 16-bit, the word is narrowed with UConvert. For 32-bit, the
    // register is used as it is.
    const auto value_of = [&](u32 reg) -> IR::Value {
        if (bit_size == 64) {
            return ir.PackUint2x32(
                ir.CompositeConstruct(ir.GetVectorReg(Vgpr(reg)), ir.GetVectorReg(Vgpr(reg, 1))));
        }
        const IR::U32 word = ir.GetVectorReg(Vgpr(reg));
        if (bit_size == 16) {
            return ir.UConvert(16, word);
        }
        return word;
    };
    if (is_pair) {
        // Pair offsets count elements: shift 2 scales by 4 bytes for 32-bit data and 3 by 8 bytes
        // for 64-bit data, and stride64 adds 6 to multiply by 64 more. Example: DS_WRITE2_B32 with
        // offset0 1 and offset1 3 writes at base+4 and base+12, and DS_WRITE2ST64_B32 with offset0
        // 1 writes at base+256.
        const u32 shift = (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
        const IR::U32 addr0{ir.IAdd(base, ir.Imm32(Offset0(inst) << shift))};
        // Each slot has its own data register: source 1 feeds the first address and source 2 the
        // second.
        ir.WriteShared(bit_size, value_of(inst.src[1].code), addr0, is_gds);
        const IR::U32 addr1{ir.IAdd(base, ir.Imm32(Offset1(inst) << shift))};
        ir.WriteShared(bit_size, value_of(inst.src[2].code), addr1, is_gds);
        return;
    }
    // Single forms add the whole 16-bit offset as bytes, unscaled.
    const IR::U32 address{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    ir.WriteShared(bit_size, value_of(inst.src[1].code), address, is_gds);
}

void Translator::DS_READ(int bit_size, bool is_signed, bool is_pair, bool stride64,
                         const GcnInst& inst) {
    // Mirrors the fragment path of DS_WRITE: the destination register receives the scratch
    // register chosen for the offset.
    if (info.stage == HwStage::Fragment) {
        if (bit_size != 32 || is_pair || Offset0(inst) != 0) {
            SHADER_ASSERT_FAIL("Assertion Failed!\nUnexpected shared memory offset alignment: {}",
                               Offset16(inst));
        }
        ir.SetVectorReg(Vgpr(inst.dst[0].code), ir.GetVectorReg(GetScratchVgpr(Offset16(inst))));
        return;
    }
    const bool is_gds = IsGds(inst);
    const IR::U32 base = ir.GetVectorReg(Vgpr(inst.src[0].code));
    const u32 dst = inst.dst[0].code;
    // Writes one loaded value into the destination registers from `first`, returning how many
    // registers it took.
    const auto store = [&](const IR::Value& value, u32 first) -> u32 {
        if (bit_size == 64) {
            // A 64-bit load fills two consecutive registers, with the low word first.
            const IR::Value words = ir.UnpackUint2x32(IR::U64{value});
            ir.SetVectorReg(Vgpr(dst, first), IR::U32{ir.CompositeExtract(words, 0)});
            ir.SetVectorReg(Vgpr(dst, first + 1), IR::U32{ir.CompositeExtract(words, 1)});
            return 2;
        }
        if (bit_size == 16) {
            // A 16-bit load is widened with UConvert so that it fills a whole register.
            ir.SetVectorReg(Vgpr(dst, first), IR::U32{ir.UConvert(32, IR::U16{value})});
            return 1;
        }
        ir.SetVectorReg(Vgpr(dst, first), IR::U32{value});
        return 1;
    };
    if (is_pair) {
        const u32 shift = (bit_size == 32 ? 2 : 3) + (stride64 ? 6 : 0);
        const IR::U32 addr0{ir.IAdd(base, ir.Imm32(Offset0(inst) << shift))};
        // The second value starts after the registers the first one took. DS_READ2_B64 fills dst
        // and dst+1, then dst+2 and dst+3, while DS_READ2_B32 fills dst and dst+1.
        const u32 taken = store(ir.LoadShared(bit_size, is_signed, addr0, is_gds), 0);
        const IR::U32 addr1{ir.IAdd(base, ir.Imm32(Offset1(inst) << shift))};
        store(ir.LoadShared(bit_size, is_signed, addr1, is_gds), taken);
        return;
    }
    const IR::U32 address{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    store(ir.LoadShared(bit_size, is_signed, address, is_gds), 0);
}

// Compare-and-store at source 0 plus the offset. At both widths the IR call takes the new value
// before the compare value.
void Translator::DS_CMPST(int bit_size, bool rtn, const GcnInst& inst) {
    const bool is_gds = IsGds(inst);
    const IR::U32 address{ir.IAdd(GetSrc(inst.src[0]), ir.Imm32(Offset16(inst)))};
    if (bit_size == 64) {
        const IR::U64 compare = GetSrc64(inst.src[1]);
        const IR::U64 value = GetSrc64(inst.src[2]);
        // Memory takes source 2 where it equals source 1.
        const IR::U64 old{ir.SharedAtomicCmpSwap(address, value, compare, is_gds)};
        if (rtn) {
            SetDst64(inst.dst[0], old);
        }
        return;
    }
    const IR::U32 compare = GetSrc(inst.src[1]);
    const IR::U32 value = GetSrc(inst.src[2]);
    const IR::U32 old{ir.SharedAtomicCmpSwap(address, value, compare, is_gds)};
    // Only the returning forms write the old memory value to the destination.
    if (rtn) {
        SetDst(inst.dst[0], old);
    }
}

// Exchanges source 0 between lanes without touching memory; bit 15 of the offset chooses between
// quad mode and bit-mask mode.
void Translator::DS_SWIZZLE_B32(const GcnInst& inst) {
    const u32 offset = Offset16(inst);
    const IR::U32 value = GetSrc(inst.src[0]);
    IR::U32 result;
    if ((offset & 0x8000) != 0) {
        // Quad mode: two bits per lane of the quad name the lane it reads.
        const u32 pattern = offset & 0xFF;
        // When all four 2-bit fields are equal, every lane of the quad reads the same lane, so a
        // broadcast is enough. For example, 0x55 has every field equal to 1, so each quad reads
        // its lane 1.
        if (pattern == 0x00 || pattern == 0x55 || pattern == 0xAA || pattern == 0xFF) {
            result = ir.QuadBroadcast(value, ir.Imm32(pattern & 3));
        } else {
            // Otherwise lane L reads field (L mod 4) of the pattern. Lane 6 sits at position 2 of
            // its quad, so the shift is 4, the selector is bits 4-5 of the offset, and the target
            // is lane 4 plus that selector.
            const IR::U32 lane = ir.LaneId();
            const IR::U32 shift{
                ir.ShiftLeftLogical(IR::U32{ir.BitwiseAnd(lane, ir.Imm32(3u))}, ir.Imm32(1u))};
            const IR::U32 selector = ir.BitFieldExtract(ir.Imm32(offset), shift, ir.Imm32(2u));
            const IR::U32 target{
                ir.BitwiseOr(IR::U32{ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFFCu))}, selector)};
            result = ir.Shuffle(value, target);
        }
    } else {
        // Bit-mask mode within groups of 32 lanes.
        const u32 and_mask = offset & 0x1F;
        const u32 or_mask = (offset >> 5) & 0x1F;
        const u32 xor_mask = (offset >> 10) & 0x1F;
        // When every index bit is kept and none is forced on, the swizzle reduces to an XOR of the
        // lane index.
        if (and_mask == 31 && or_mask == 0) {
            result = ir.ShuffleXor(value, ir.Imm32(xor_mask));
        } else {
            // The general case applies and, then or, then xor to the lane's index within its
            // 32-lane group and keeps the group bits. With and_mask 0x1C and the other masks zero,
            // lane 37 (group 32, index 5) reads lane 36.
            const IR::U32 lane = ir.LaneId();
            const IR::U32 group{ir.BitwiseAnd(lane, ir.Imm32(0xFFFFFFE0u))};
            const IR::U32 index{ir.BitwiseAnd(lane, ir.Imm32(31u))};
            const IR::U32 masked{ir.BitwiseAnd(index, ir.Imm32(and_mask | 0xE0u))};
            const IR::U32 ored{ir.BitwiseOr(masked, ir.Imm32(or_mask))};
            const IR::U32 swapped{ir.BitwiseXor(ored, ir.Imm32(xor_mask))};
            result = ir.Shuffle(value, IR::U32{ir.BitwiseOr(group, swapped)});
        }
    }
    SetDst(inst.dst[0], result);
}

namespace {

/// The append/consume counter: M0 bits 16-31 plus the instruction offset, in dwords.
IR::U32 CounterIndex(IR::IREmitter& ir, const GcnInst& inst) {
    // Example: M0 holding 64 in its upper half plus an offset of 8 gives 72 bytes, which is
    // counter 18.
    const IR::U32 base = ir.BitFieldExtract(ir.GetM0(), ir.Imm32(16u), ir.Imm32(16u));
    const IR::U32 bytes{ir.IAdd(base, ir.Imm32(Offset16(inst)))};
    return IR::U32{ir.ShiftRightLogical(bytes, ir.Imm32(2u))};
}

} // namespace

void Translator::DS_APPEND(const GcnInst& inst) {
    // Append and consume share the counter index computation, and each writes the IR result to the
    // destination.
    SetDst(inst.dst[0], ir.DataAppend(CounterIndex(ir, inst)));
}

void Translator::DS_CONSUME(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.DataConsume(CounterIndex(ir, inst)));
}

// ---- lane instructions --------------------------------------------------------------------

void Translator::V_READFIRSTLANE_B32(const GcnInst& inst) {
    SetDst(inst.dst[0], ir.ReadFirstLane(GetSrc(inst.src[0])));
}

void Translator::V_READLANE_B32(const GcnInst& inst) {
    // Source 0 must be a vector register; any other operand field fails an assertion.
    if (inst.src[0].field != OperandField::VectorGPR) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    SetDst(inst.dst[0], ir.ReadLane(value, lane));
}

void Translator::V_WRITELANE_B32(const GcnInst& inst) {
    const IR::VectorReg reg = Vgpr(inst.dst[0].code);
    const IR::U32 value = GetSrc(inst.src[0]);
    const IR::U32 lane = GetSrc(inst.src[1]);
    // Only the named lane changes; the others keep the register's value.
    ir.SetVectorReg(reg, ir.WriteLane(ir.GetVectorReg(reg), value, lane));
}

} // namespace Shader::Gcn
