/*
 * Translates vector-memory instructions into IR through the translator's emitter `ir`: buffer
 * loads, stores and atomics, and image loads, stores, atomics, size and LOD queries, samples and
 * gathers. EmitVectorMemory sends each opcode to a handler with fixed arguments. Every buffer
 * handler starts with GetBufferAccess, which packs the index, the vector offset and a scalar
 * offset into one address value, reads the four descriptor registers and copies the control bits
 * into the access info. Image handlers build a handle from the descriptor registers with
 * ImageHandleAt and read their address registers through AddressReg, which turns registers past
 * the file into zeros. Results go back into consecutive vector registers, and the dmask packs
 * them, so a disabled component takes no register.
 */
#include <array>
#include <bit>

#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"

namespace Shader::Gcn {

namespace {

// Buffer instruction control bits.
constexpr u32 BufOffset(const GcnInst& inst) {
    // Bits 0 to 11 of the control word, so the immediate offset ranges from 0 to 4095.
    return static_cast<u32>(inst.control & 0xFFF);
}
constexpr bool BufOffen(const GcnInst& inst) {
    return ((inst.control >> 12) & 1) != 0;
}
constexpr bool BufIdxen(const GcnInst& inst) {
    return ((inst.control >> 13) & 1) != 0;
}
constexpr bool BufGlc(const GcnInst& inst) {
    return ((inst.control >> 14) & 1) != 0;
}
constexpr bool BufSlc(const GcnInst& inst) {
    // This flag is read from bit 54, far above the other buffer flags in bits 12 to 14.
    return ((inst.control >> 54) & 1) != 0;
}

// Image instruction control bits.
constexpr u32 ImgDmask(const GcnInst& inst) {
    // One bit per component, X to W. Handlers pack enabled components into consecutive registers:
    // dmask 0b1010 puts Y in vdata and W in vdata+1.
    return static_cast<u32>((inst.control >> 8) & 0xF);
}
constexpr bool ImgUnorm(const GcnInst& inst) {
    return ((inst.control >> 12) & 1) != 0;
}
constexpr bool ImgGlc(const GcnInst& inst) {
    return ((inst.control >> 13) & 1) != 0;
}
constexpr bool ImgDa(const GcnInst& inst) {
    return ((inst.control >> 14) & 1) != 0;
}
constexpr bool ImgR128(const GcnInst& inst) {
    return ((inst.control >> 15) & 1) != 0;
}
/// The sampling modifier bits the decoder adds (bit 0 lod ... bit 7 offset).
constexpr u32 ImgModifiers(const GcnInst& inst) {
    return static_cast<u32>((inst.control >> 26) & 0xFF);
}
// Masks for ImgModifiers. Bit 4 has no named mask and is never tested in this file.
constexpr u32 ModLod = 1u << 0;
constexpr u32 ModBias = 1u << 1;
constexpr u32 ModClamp = 1u << 2;
constexpr u32 ModDerivatives = 1u << 3;
constexpr u32 ModLevelZero = 1u << 5;
constexpr u32 ModCompare = 1u << 6;
constexpr u32 ModOffset = 1u << 7;

// Fills only the arrayed and wide-descriptor flags. Each caller sets the other fields its
// operation needs, such as lod_operand, depth_compare or gather.
IR::TextureInstInfo ImageInfo(const GcnInst& inst) {
    IR::TextureInstInfo info{};
    info.arrayed = ImgDa(inst) ? 1 : 0;
    info.wide_descriptor = ImgR128(inst) ? 1 : 0;
    return info;
}

/// Four scalar registers from `base` as one U32x4.
IR::Value ScalarQuad(IR::IREmitter& ir, IR::ScalarReg base) {
    // Reads base, base+1, base+2 and base+3, in that order, as the four components.
    return ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                                 ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
}

/// The image handle from the descriptor registers at `tsharp`: eight, or four with R128.
IR::Value ImageHandleAt(IR::IREmitter& ir, IR::ScalarReg tsharp, bool r128) {
    // With R128 the high half is an empty Value, so ImageHandle gets only the four words at
    // tsharp. Otherwise the second quad is read from tsharp+4 to tsharp+7.
    const IR::Value low = ScalarQuad(ir, tsharp);
    const IR::Value high = r128 ? IR::Value{} : ScalarQuad(ir, tsharp + 4);
    return ir.ImageHandle(low, high);
}

/// Address register `vaddr + i` as read by an image instruction: registers past the register
/// file read as zero, since an image may need fewer address registers than are read.
template <typename T>
T AddressReg(IR::IREmitter& ir, IR::VectorReg vaddr, u32 i) {
    // If vaddr is NumVectorRegs-2 and i is 3, the number falls past the file. The read then
    // becomes an immediate zero of the requested type instead of an out-of-range register.
    const u32 number = static_cast<u32>(vaddr) + i;
    if (number >= IR::NumVectorRegs) {
        // F32 gets 0.0f. Every other T gets a 32-bit unsigned zero.
        if constexpr (std::is_same_v<T, IR::F32>) {
            return ir.Imm32(0.0f);
        } else {
            return ir.Imm32(0u);
        }
    }
    return ir.GetVectorReg<T>(static_cast<IR::VectorReg>(number));
}

template <typename T>
IR::Value AddressQuad(IR::IREmitter& ir, IR::VectorReg vaddr) {
    // Always reads vaddr through vaddr+3, whatever the image's dimension. Registers past the file
    // come back as zero.
    return ir.CompositeConstruct(AddressReg<T>(ir, vaddr, 0), AddressReg<T>(ir, vaddr, 1),
                                 AddressReg<T>(ir, vaddr, 2), AddressReg<T>(ir, vaddr, 3));
}

} // namespace

// The numeric arguments to the buffer handlers are the component count, the typed flag (TBUFFER),
// the format flag (BUFFER_*_FORMAT) and, for sub-dword accesses, the scalar width and signedness.
// Opcodes with no case go to LogMissingOpcode and produce no IR here.
void Translator::EmitVectorMemory(const GcnInst& inst) {
    switch (inst.opcode) {
    // Buffer loads.
    case Opcode::BUFFER_LOAD_FORMAT_X:
        // FORMAT loads set is_format and clear is_typed. The access is formatted, but no data or
        // number format is copied from the instruction.
        return BUFFER_LOAD(1, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, false, true, inst);
    case Opcode::BUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, false, true, inst);
    case Opcode::BUFFER_LOAD_UBYTE:
        // Byte and short opcodes pass an explicit width and signedness. The dword opcodes rely on
        // BUFFER_LOAD's default scalar_width.
        return BUFFER_LOAD(1, false, false, inst, 8, false);
    case Opcode::BUFFER_LOAD_SBYTE:
        return BUFFER_LOAD(1, false, false, inst, 8, true);
    case Opcode::BUFFER_LOAD_USHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, false);
    case Opcode::BUFFER_LOAD_SSHORT:
        return BUFFER_LOAD(1, false, false, inst, 16, true);
    case Opcode::BUFFER_LOAD_DWORD:
        return BUFFER_LOAD(1, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX2:
        return BUFFER_LOAD(2, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX3:
        return BUFFER_LOAD(3, false, false, inst);
    case Opcode::BUFFER_LOAD_DWORDX4:
        return BUFFER_LOAD(4, false, false, inst);
    // TBUFFER opcodes set is_typed, so GetBufferAccess also copies the data and number format
    // fields from the control word.
    case Opcode::TBUFFER_LOAD_FORMAT_X:
        return BUFFER_LOAD(1, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XY:
        return BUFFER_LOAD(2, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZ:
        return BUFFER_LOAD(3, true, false, inst);
    case Opcode::TBUFFER_LOAD_FORMAT_XYZW:
        return BUFFER_LOAD(4, true, false, inst);

    // Buffer stores.
    case Opcode::BUFFER_STORE_FORMAT_X:
        // Stores mirror the loads: FORMAT and TBUFFER opcodes take the formatted path, and BYTE
        // and SHORT opcodes narrow the first data register.
        return BUFFER_STORE(1, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, false, true, inst);
    case Opcode::BUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, false, true, inst);
    case Opcode::BUFFER_STORE_BYTE:
        return BUFFER_STORE(1, false, false, inst, 8);
    case Opcode::BUFFER_STORE_SHORT:
        return BUFFER_STORE(1, false, false, inst, 16);
    case Opcode::BUFFER_STORE_DWORD:
        return BUFFER_STORE(1, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX2:
        return BUFFER_STORE(2, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX3:
        return BUFFER_STORE(3, false, false, inst);
    case Opcode::BUFFER_STORE_DWORDX4:
        return BUFFER_STORE(4, false, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_X:
        return BUFFER_STORE(1, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XY:
        return BUFFER_STORE(2, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZ:
        return BUFFER_STORE(3, true, false, inst);
    case Opcode::TBUFFER_STORE_FORMAT_XYZW:
        return BUFFER_STORE(4, true, false, inst);

    // Buffer atomics.
    case Opcode::BUFFER_ATOMIC_SWAP:
        // Calls without a template argument use the declared default type. The explicit
        // instantiations after BUFFER_ATOMIC cover U32, F32 and U64.
        return BUFFER_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::BUFFER_ATOMIC_CMPSWAP:
        return BUFFER_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_ADD:
        return BUFFER_ATOMIC(AtomicOp::Add, inst);
    case Opcode::BUFFER_ATOMIC_SMIN:
        return BUFFER_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN:
        return BUFFER_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX:
        return BUFFER_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX:
        return BUFFER_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::BUFFER_ATOMIC_AND:
        return BUFFER_ATOMIC(AtomicOp::And, inst);
    case Opcode::BUFFER_ATOMIC_OR:
        return BUFFER_ATOMIC(AtomicOp::Or, inst);
    case Opcode::BUFFER_ATOMIC_XOR:
        return BUFFER_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::BUFFER_ATOMIC_INC:
        return BUFFER_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::BUFFER_ATOMIC_DEC:
        return BUFFER_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::BUFFER_ATOMIC_FCMPSWAP:
        // The float variants read the data register as F32 instead of as an integer.
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::FCmpSwap, inst);
    case Opcode::BUFFER_ATOMIC_FMIN:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmin, inst);
    case Opcode::BUFFER_ATOMIC_FMAX:
        return BUFFER_ATOMIC<IR::F32>(AtomicOp::Fmax, inst);
    case Opcode::BUFFER_ATOMIC_SMIN_X2:
        // The _X2 variants use U64, so two consecutive data registers are packed into one 64-bit
        // operand.
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smin, inst);
    case Opcode::BUFFER_ATOMIC_UMIN_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umin, inst);
    case Opcode::BUFFER_ATOMIC_SMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Smax, inst);
    case Opcode::BUFFER_ATOMIC_UMAX_X2:
        return BUFFER_ATOMIC<IR::U64>(AtomicOp::Umax, inst);

    // Images without samplers.
    case Opcode::IMAGE_LOAD:
        // The _MIP variants differ only in setting info.lod_operand.
        return IMAGE_LOAD(false, inst);
    case Opcode::IMAGE_LOAD_MIP:
        return IMAGE_LOAD(true, inst);
    case Opcode::IMAGE_STORE:
        return IMAGE_STORE(false, inst);
    case Opcode::IMAGE_STORE_MIP:
        return IMAGE_STORE(true, inst);
    case Opcode::IMAGE_GET_RESINFO:
        return IMAGE_GET_RESINFO(inst);
    case Opcode::IMAGE_ATOMIC_SWAP:
        return IMAGE_ATOMIC(AtomicOp::Swap, inst);
    case Opcode::IMAGE_ATOMIC_CMPSWAP:
        return IMAGE_ATOMIC(AtomicOp::CmpSwap, inst);
    case Opcode::IMAGE_ATOMIC_ADD:
        return IMAGE_ATOMIC(AtomicOp::Add, inst);
    case Opcode::IMAGE_ATOMIC_SMIN:
        return IMAGE_ATOMIC(AtomicOp::Smin, inst);
    case Opcode::IMAGE_ATOMIC_UMIN:
        return IMAGE_ATOMIC(AtomicOp::Umin, inst);
    case Opcode::IMAGE_ATOMIC_SMAX:
        return IMAGE_ATOMIC(AtomicOp::Smax, inst);
    case Opcode::IMAGE_ATOMIC_UMAX:
        return IMAGE_ATOMIC(AtomicOp::Umax, inst);
    case Opcode::IMAGE_ATOMIC_AND:
        return IMAGE_ATOMIC(AtomicOp::And, inst);
    case Opcode::IMAGE_ATOMIC_OR:
        return IMAGE_ATOMIC(AtomicOp::Or, inst);
    case Opcode::IMAGE_ATOMIC_XOR:
        return IMAGE_ATOMIC(AtomicOp::Xor, inst);
    case Opcode::IMAGE_ATOMIC_INC:
        return IMAGE_ATOMIC(AtomicOp::Inc, inst);
    case Opcode::IMAGE_ATOMIC_DEC:
        return IMAGE_ATOMIC(AtomicOp::Dec, inst);
    case Opcode::IMAGE_ATOMIC_FMIN:
        return IMAGE_ATOMIC(AtomicOp::Fmin, inst);
    case Opcode::IMAGE_ATOMIC_FMAX:
        return IMAGE_ATOMIC(AtomicOp::Fmax, inst);

    // Samples, gathers and queries.
    case Opcode::IMAGE_SAMPLE:
    case Opcode::IMAGE_SAMPLE_D:
    case Opcode::IMAGE_SAMPLE_L:
    case Opcode::IMAGE_SAMPLE_B:
    case Opcode::IMAGE_SAMPLE_LZ:
    case Opcode::IMAGE_SAMPLE_C:
    case Opcode::IMAGE_SAMPLE_C_LZ:
    case Opcode::IMAGE_SAMPLE_O:
    case Opcode::IMAGE_SAMPLE_D_O:
    case Opcode::IMAGE_SAMPLE_L_O:
    case Opcode::IMAGE_SAMPLE_B_O:
    case Opcode::IMAGE_SAMPLE_LZ_O:
    case Opcode::IMAGE_SAMPLE_C_O:
    case Opcode::IMAGE_SAMPLE_C_LZ_O:
    case Opcode::IMAGE_SAMPLE_CD:
        // Every sample variant reaches the same handler. What tells them apart (lod, bias,
        // compare, offset, derivatives) is read from ImgModifiers, not from the opcode.
        return IMAGE_SAMPLE(inst);
    case Opcode::IMAGE_GATHER4:
    case Opcode::IMAGE_GATHER4_L:
    case Opcode::IMAGE_GATHER4_LZ:
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_LZ:
    case Opcode::IMAGE_GATHER4_O:
    case Opcode::IMAGE_GATHER4_LZ_O:
    case Opcode::IMAGE_GATHER4_C_O:
    case Opcode::IMAGE_GATHER4_C_LZ_O:
        return IMAGE_GATHER(inst);
    case Opcode::IMAGE_GET_LOD:
        return IMAGE_GET_LOD(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// ---- buffers --------------------------------------------------------------------------------

Translator::BufferAccess Translator::GetBufferAccess(const GcnInst& inst, bool formatted,
                                                     bool is_typed) {
    // The operands are src[0] for the first address register, src[1] for data, src[2] for the
    // resource register group and src[3] for the scalar offset.
    const u32 vaddr = inst.src[0].code;
    // Without IDXEN the index is the constant 0. With it, the first address register holds the
    // index.
    const IR::U32 index = BufIdxen(inst) ? ir.GetVectorReg(Vgpr(vaddr)) : ir.Imm32(0u);
    // With an index, the offset is in the next address register.
    const u32 offset_reg = BufIdxen(inst) ? 1 : 0;
    // With IDXEN and OFFEN both set, the index comes from vaddr and the offset from vaddr+1. With
    // OFFEN alone, the offset is read from vaddr itself.
    const IR::U32 offset = BufOffen(inst) ? ir.GetVectorReg(Vgpr(vaddr, offset_reg)) : ir.Imm32(0u);
    BufferAccess access;
    // The address is three components: index, vector offset and scalar offset. The immediate
    // offset travels separately in info.imm_offset.
    access.address = ir.CompositeConstruct(index, offset, GetSrc(inst.src[3]));
    // src[2].code counts groups of four scalar registers. Code 3 selects the block starting at
    // scalar register 12.
    const IR::ScalarReg base = SgprBlock(inst.src[2].code * 4, 4);
    access.descriptor = ir.CompositeConstruct(ir.GetScalarReg(base), ir.GetScalarReg(base + 1),
                                              ir.GetScalarReg(base + 2), ir.GetScalarReg(base + 3));
    access.info.idx_en = BufIdxen(inst) ? 1 : 0;
    access.info.off_en = BufOffen(inst) ? 1 : 0;
    access.info.imm_offset = BufOffset(inst);
    access.info.slc = BufSlc(inst) ? 1 : 0;
    access.info.glc = BufGlc(inst) ? 1 : 0;
    access.info.formatted = formatted ? 1 : 0;
    if (is_typed) {
        // Bits 19 to 22 give the data format and bits 23 to 25 the number format. For untyped
        // accesses these fields are not set here.
        access.info.data_format = static_cast<u32>((inst.control >> 19) & 0xF);
        access.info.number_format = static_cast<u32>((inst.control >> 23) & 0x7);
    }
    return access;
}

void Translator::BUFFER_LOAD(u32 num_dwords, bool is_typed, bool is_format, const GcnInst& inst,
                             u32 scalar_width, bool is_signed) {
    // formatted is true for both FORMAT and TBUFFER opcodes, so both take the LoadBufferFormat
    // path.
    const auto [descriptor, address, info] = GetBufferAccess(inst, is_typed || is_format, is_typed);
    const u32 vdata = inst.src[1].code;
    // The formatted result is a composite. Its first num_dwords components are written as float
    // registers and the rest are dropped.
    if (info.formatted) {
        const IR::Value value = ir.LoadBufferFormat(descriptor, address, info);
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(Vgpr(vdata, i), IR::F32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    switch (scalar_width) {
    case 32: {
        const IR::Value value =
            ir.LoadBufferU32(static_cast<int>(num_dwords), descriptor, address, info);
        // A single dword comes back as a scalar, not a composite, so it is stored without
        // CompositeExtract.
        if (num_dwords == 1) {
            ir.SetVectorReg(Vgpr(vdata), IR::U32{value});
            return;
        }
        for (u32 i = 0; i < num_dwords; ++i) {
            ir.SetVectorReg(Vgpr(vdata, i), IR::U32{ir.CompositeExtract(value, i)});
        }
        return;
    }
    case 16: {
        const IR::U16 value = ir.LoadBufferU16(descriptor, address, info);
        // Sub-dword results are widened to 32 bits. SConvert sign-extends for SBYTE and SSHORT;
        // UConvert zero-extends. A loaded byte 0xFF becomes 0xFFFFFFFF when signed and 0x000000FF
        // when unsigned.
        ir.SetVectorReg(Vgpr(vdata),
                        is_signed ? ir.SConvert(32, value) : IR::U32{ir.UConvert(32, value)});
        return;
    }
    case 8: {
        const IR::U8 value = ir.LoadBufferU8(descriptor, address, info);
        ir.SetVectorReg(Vgpr(vdata),
                        is_signed ? ir.SConvert(32, value) : IR::U32{ir.UConvert(32, value)});
        return;
    }
    default:
        // Reached only for a scalar_width other than 32, 16 or 8.
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

void Translator::BUFFER_STORE(u32 num_dwords, bool is_typed, bool is_format, const GcnInst& inst,
                              u32 scalar_width) {
    const auto [descriptor, address, info] = GetBufferAccess(inst, is_typed || is_format, is_typed);
    const u32 vdata = inst.src[1].code;
    if (info.formatted) {
        // Formatted stores always pass four float components, with zeros beyond num_dwords.
        // FORMAT_XY stores (vdata, vdata+1, 0.0, 0.0).
        std::array<IR::F32, 4> components;
        for (u32 i = 0; i < 4; ++i) {
            components[i] =
                i < num_dwords ? ir.GetVectorReg<IR::F32>(Vgpr(vdata, i)) : ir.Imm32(0.0f);
        }
        const IR::Value value =
            ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
        ir.StoreBufferFormat(descriptor, address, value, info);
        return;
    }
    IR::Value value;
    // As with loads, one dword is passed as a plain register value, not a one-element composite.
    if (num_dwords == 1) {
        value = ir.GetVectorReg(Vgpr(vdata));
    } else {
        std::array<IR::Value, 4> words;
        for (u32 i = 0; i < num_dwords; ++i) {
            words[i] = ir.GetVectorReg(Vgpr(vdata, i));
        }
        // The span limits the composite to exactly num_dwords words. Entries of words past that
        // count are never read.
        value = ir.CompositeConstruct(std::span<const IR::Value>{words.data(), num_dwords});
    }
    switch (scalar_width) {
    case 32:
        ir.StoreBufferU32(static_cast<int>(num_dwords), descriptor, address, value, info);
        return;
    case 16:
        // Sub-dword stores keep only the low 16 or 8 bits of the first data register. num_dwords
        // is 1 for these opcodes, so value is a plain U32.
        ir.StoreBufferU16(descriptor, address, IR::U16{ir.UConvert(16, IR::U32{value})}, info);
        return;
    case 8:
        ir.StoreBufferU8(descriptor, address, IR::U8{ir.UConvert(8, IR::U32{value})}, info);
        return;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
}

template <typename T>
void Translator::BUFFER_ATOMIC(AtomicOp op, const GcnInst& inst) {
    constexpr bool is_64 = std::is_same_v<T, IR::U64>;
    constexpr bool is_float = std::is_same_v<T, IR::F32>;
    const u32 vdata = inst.src[1].code;
    const auto [descriptor, address, info] = GetBufferAccess(inst, false, false);
    IR::Value value;
    // vdata and vdata+1 are packed into one 64-bit value, vdata as the low word.
    if constexpr (is_64) {
        value = ir.PackUint2x32(
            ir.CompositeConstruct(ir.GetVectorReg(Vgpr(vdata)), ir.GetVectorReg(Vgpr(vdata, 1))));
    } else if constexpr (is_float) {
        value = ir.GetVectorReg<IR::F32>(Vgpr(vdata));
    } else {
        value = ir.GetVectorReg(Vgpr(vdata));
    }
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.BufferAtomicSwap(descriptor, address, value, info);
        break;
    case AtomicOp::CmpSwap:
        // CmpSwap passes vdata+1 as its second operand, read as an integer.
        result = ir.BufferAtomicCmpSwap(descriptor, address, value, ir.GetVectorReg(Vgpr(vdata, 1)),
                                        info);
        break;
    case AtomicOp::Add:
        result = ir.BufferAtomicIAdd(descriptor, address, value, info);
        break;
    case AtomicOp::Smin:
    case AtomicOp::Umin:
        // Signed and unsigned minimum share one emitter call. Only the bool argument differs.
        result = ir.BufferAtomicIMin(descriptor, address, value, op == AtomicOp::Smin, info);
        break;
    case AtomicOp::Smax:
    case AtomicOp::Umax:
        result = ir.BufferAtomicIMax(descriptor, address, value, op == AtomicOp::Smax, info);
        break;
    case AtomicOp::And:
        result = ir.BufferAtomicAnd(descriptor, address, value, info);
        break;
    case AtomicOp::Or:
        result = ir.BufferAtomicOr(descriptor, address, value, info);
        break;
    case AtomicOp::Xor:
        result = ir.BufferAtomicXor(descriptor, address, value, info);
        break;
    case AtomicOp::Inc:
        // Inc and Dec pass no data operand on the buffer path; the image path passes one.
        result = ir.BufferAtomicInc(descriptor, address, info);
        break;
    case AtomicOp::Dec:
        result = ir.BufferAtomicDec(descriptor, address, info);
        break;
    case AtomicOp::FCmpSwap:
        result = ir.BufferAtomicFCmpSwap(descriptor, address, value,
                                         ir.GetVectorReg<IR::F32>(Vgpr(vdata, 1)), info);
        break;
    case AtomicOp::Fmin:
        result = ir.BufferAtomicFMin(descriptor, address, value, info);
        break;
    case AtomicOp::Fmax:
        result = ir.BufferAtomicFMax(descriptor, address, value, info);
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
    // Without GLC the atomic's result is discarded and no register changes. With GLC it overwrites
    // vdata.
    if (!BufGlc(inst)) {
        return;
    }
    if constexpr (is_64) {
        SHADER_UNREACHABLE("Unreachable code!");
    } else {
        ir.SetVectorReg(Vgpr(vdata), T{result});
    }
}

// The template is defined in this file, so other files can link only against these three
// instantiations.
template void Translator::BUFFER_ATOMIC<IR::U32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::F32>(AtomicOp, const GcnInst&);
template void Translator::BUFFER_ATOMIC<IR::U64>(AtomicOp, const GcnInst&);

// ---- images ---------------------------------------------------------------------------------

void Translator::IMAGE_LOAD(bool has_mip, const GcnInst& inst) {
    // src[2].code is scaled by 4 to find the first descriptor register. R128 selects a
    // four-register block, otherwise eight registers.
    const u32 tsharp = inst.src[2].code * 4;
    const IR::Value handle =
        ImageHandleAt(ir, SgprBlock(tsharp, ImgR128(inst) ? 4 : 8), ImgR128(inst));
    // Load, store and atomic coordinates are read as unsigned integers.
    const IR::Value coords = AddressQuad<IR::U32>(ir, static_cast<IR::VectorReg>(inst.src[0].code));
    IR::TextureInstInfo info = ImageInfo(inst);
    info.lod_operand = has_mip ? 1 : 0;
    // The two extra U32 operands are left empty. A mip level is signalled only through
    // info.lod_operand.
    const IR::Value texel = ir.ImageRead(handle, coords, IR::U32{}, IR::U32{}, info);
    const u32 vdata = inst.dst[0].code;
    u32 next = 0;
    // With dmask 0b0110, texel Y goes to vdata and Z to vdata+1. X and W are not written.
    for (u32 i = 0; i < 4; ++i) {
        if ((ImgDmask(inst) & (1u << i)) != 0) {
            ir.SetVectorReg(Vgpr(vdata, next++), IR::F32{ir.CompositeExtract(texel, i)});
        }
    }
}

void Translator::IMAGE_STORE(bool has_mip, const GcnInst& inst) {
    const u32 tsharp = inst.src[2].code * 4;
    const IR::Value handle =
        ImageHandleAt(ir, SgprBlock(tsharp, ImgR128(inst) ? 4 : 8), ImgR128(inst));
    const IR::Value coords = AddressQuad<IR::U32>(ir, static_cast<IR::VectorReg>(inst.src[0].code));
    IR::TextureInstInfo info = ImageInfo(inst);
    info.lod_operand = has_mip ? 1 : 0;
    const u32 vdata = inst.dst[0].code;
    std::array<IR::F32, 4> components;
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        // Consecutive data registers fill only the enabled components, and disabled ones get 0.0.
        // With dmask 0b0101 the color is (vdata, 0, vdata+1, 0).
        components[i] = (ImgDmask(inst) & (1u << i)) != 0
                            ? ir.GetVectorReg<IR::F32>(Vgpr(vdata, next++))
                            : ir.Imm32(0.0f);
    }
    const IR::Value color =
        ir.CompositeConstruct(components[0], components[1], components[2], components[3]);
    ir.ImageWrite(handle, coords, IR::U32{}, IR::U32{}, color, info);
}

void Translator::IMAGE_GET_RESINFO(const GcnInst& inst) {
    const u32 tsharp = inst.src[2].code * 4;
    const IR::Value handle =
        ImageHandleAt(ir, SgprBlock(tsharp, ImgR128(inst) ? 4 : 8), ImgR128(inst));
    // Only the first address register is read, and it is passed as the level to query.
    const IR::U32 lod = AddressReg<IR::U32>(ir, static_cast<IR::VectorReg>(inst.src[0].code), 0);
    // Dmask bit 3 (W) controls the flag passed to ImageQueryDimension.
    const bool want_levels = (ImgDmask(inst) & 0x8) != 0;
    const IR::Value size =
        ir.ImageQueryDimension(handle, lod, ir.Imm1(want_levels), ImageInfo(inst));
    const u32 vdata = inst.dst[0].code;
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        // Query results are written as integers, packed by dmask like loads.
        if ((ImgDmask(inst) & (1u << i)) != 0) {
            ir.SetVectorReg(Vgpr(vdata, next++), IR::U32{ir.CompositeExtract(size, i)});
        }
    }
}

void Translator::IMAGE_ATOMIC(AtomicOp op, const GcnInst& inst) {
    const u32 tsharp = inst.src[2].code * 4;
    const IR::Value handle =
        ImageHandleAt(ir, SgprBlock(tsharp, ImgR128(inst) ? 4 : 8), ImgR128(inst));
    const u32 vdata = inst.dst[0].code;
    // Only Fmin and Fmax read the data register as a float. Every other op, Swap and CmpSwap
    // included, reads it as an integer.
    const bool is_float = op == AtomicOp::Fmin || op == AtomicOp::Fmax;
    const IR::Value value = is_float ? IR::Value{ir.GetVectorReg<IR::F32>(Vgpr(vdata))}
                                     : IR::Value{ir.GetVectorReg(Vgpr(vdata))};
    const IR::Value coords = AddressQuad<IR::U32>(ir, static_cast<IR::VectorReg>(inst.src[0].code));
    const IR::TextureInstInfo info = ImageInfo(inst);
    IR::Value result;
    switch (op) {
    case AtomicOp::Swap:
        result = ir.ImageAtomicExchange(handle, coords, value, info);
        break;
    case AtomicOp::CmpSwap:
        // The second CmpSwap operand comes from vdata+1, read as an integer.
        result =
            ir.ImageAtomicCmpSwap(handle, coords, value, ir.GetVectorReg(Vgpr(vdata, 1)), info);
        break;
    case AtomicOp::Add:
        result = ir.ImageAtomicIAdd(handle, coords, value, info);
        break;
    case AtomicOp::Smin:
        // Signed min and max go through IMin and IMax with true. Unsigned ones use their own UMin
        // and UMax calls, unlike the buffer path.
        result = ir.ImageAtomicIMin(handle, coords, value, true, info);
        break;
    case AtomicOp::Umin:
        result = ir.ImageAtomicUMin(handle, coords, value, info);
        break;
    case AtomicOp::Smax:
        result = ir.ImageAtomicIMax(handle, coords, value, true, info);
        break;
    case AtomicOp::Umax:
        result = ir.ImageAtomicUMax(handle, coords, value, info);
        break;
    case AtomicOp::And:
        result = ir.ImageAtomicAnd(handle, coords, value, info);
        break;
    case AtomicOp::Or:
        result = ir.ImageAtomicOr(handle, coords, value, info);
        break;
    case AtomicOp::Xor:
        result = ir.ImageAtomicXor(handle, coords, value, info);
        break;
    case AtomicOp::Inc:
        // Unlike the buffer path, image Inc and Dec pass the data register as an operand.
        result = ir.ImageAtomicInc(handle, coords, value, info);
        break;
    case AtomicOp::Dec:
        result = ir.ImageAtomicDec(handle, coords, value, info);
        break;
    case AtomicOp::Fmin:
        result = ir.ImageAtomicFMin(handle, coords, value, info);
        break;
    case AtomicOp::Fmax:
        result = ir.ImageAtomicFMax(handle, coords, value, info);
        break;
    default:
        SHADER_UNREACHABLE("Unreachable code!");
    }
    // With GLC the result goes to vdata as U32F32, covering both integer and float results.
    if (ImgGlc(inst)) {
        ir.SetVectorReg(Vgpr(vdata), IR::U32F32{result});
    }
}

// Shared by IMAGE_SAMPLE and IMAGE_GATHER. It builds the info from the modifier bits, then reads
// up to 13 float address registers into three quads plus one trailing scalar.
IR::Value EmitImageSample(IR::IREmitter& ir, const GcnInst& inst, IR::ScalarReg tsharp,
                          IR::ScalarReg ssharp, IR::VectorReg vaddr, bool gather, u32 pc) {
    const u32 mods = ImgModifiers(inst);
    IR::TextureInstInfo info = ImageInfo(inst);
    info.depth_compare = (mods & ModCompare) != 0 ? 1 : 0;
    info.bias_operand = (mods & ModBias) != 0 ? 1 : 0;
    info.clamp_operand = (mods & ModClamp) != 0 ? 1 : 0;
    info.level_zero = (mods & ModLevelZero) != 0 ? 1 : 0;
    info.lod_operand = (mods & ModLod) != 0 ? 1 : 0;
    info.offset_operand = (mods & ModOffset) != 0 ? 1 : 0;
    info.unnormalized = ImgUnorm(inst) ? 1 : 0;
    if (gather) {
        info.gather = 1;
        // The channel is the highest set dmask bit: dmask 0b0100 gives bit_width 3, minus 1, so
        // channel 2. IMAGE_GATHER has already required exactly one set bit.
        info.gather_channel = static_cast<u32>(std::bit_width(ImgDmask(inst)) - 1) & 3;
    } else {
        // Derivative operands are honoured only for samples. For gathers, the modifier still adds
        // six to the register count below.
        info.gradient_operands = (mods & ModDerivatives) != 0 ? 1 : 0;
    }
    // Only the low 16 bits of the program counter are kept.
    info.source_pc = pc & 0xFFFF;
    const IR::Value handle = ImageHandleAt(ir, tsharp, ImgR128(inst));
    const IR::Value sampler = ScalarQuad(ir, ssharp);
    // The address registers the instruction reads, in its own order (offset, bias, compare,
    // derivatives, coordinates, lod or clamp); 13 values in all, zeros after the count.
    const u32 count = 4 + ((mods & ModOffset) ? 1 : 0) + ((mods & ModCompare) ? 1 : 0) +
                      ((mods & ModBias) ? 1 : 0) + ((mods & ModDerivatives) ? 6 : 0);
    std::array<IR::F32, 13> address;
    for (u32 i = 0; i < address.size(); ++i) {
        address[i] = i < count ? AddressReg<IR::F32>(ir, vaddr, i) : ir.Imm32(0.0f);
    }
    // Slots 0-3, 4-7 and 8-11 become the three quads. Slot 12 is passed alone.
    const IR::Value address1 =
        ir.CompositeConstruct(address[0], address[1], address[2], address[3]);
    const IR::Value address2 =
        ir.CompositeConstruct(address[4], address[5], address[6], address[7]);
    const IR::Value address3 =
        ir.CompositeConstruct(address[8], address[9], address[10], address[11]);
    return ir.ImageSampleRaw(handle, sampler, address1, address2, address3, address[12], info);
}

void Translator::IMAGE_SAMPLE(const GcnInst& inst) {
    const u32 tsharp = inst.src[2].code * 4;
    const IR::ScalarReg t = SgprBlock(tsharp, ImgR128(inst) ? 4 : 8);
    // The sampler's group number is in src[3], scaled by 4 like the image's. It always takes four
    // registers.
    const IR::ScalarReg s = SgprBlock(inst.src[3].code * 4, 4);
    const IR::Value texel = EmitImageSample(
        ir, inst, t, s, static_cast<IR::VectorReg>(inst.src[0].code), false, cur_pc);
    // With compare, dmask 0b1001 writes texel X to vdata and 1.0 to vdata+1.
    const bool compare = (ImgModifiers(inst) & ModCompare) != 0;
    const u32 vdata = inst.dst[0].code;
    u32 next = 0;
    for (u32 i = 0; i < 4; ++i) {
        if ((ImgDmask(inst) & (1u << i)) == 0) {
            continue;
        }
        IR::F32 value;
        if (!compare) {
            value = IR::F32{ir.CompositeExtract(texel, i)};
        } else if (i < 3) {
            // A comparison has one result; W reads 1.0.
            value = IR::F32{ir.CompositeExtract(texel, 0)};
        } else {
            value = ir.Imm32(1.0f);
        }
        ir.SetVectorReg(Vgpr(vdata, next++), value);
    }
}

void Translator::IMAGE_GATHER(const GcnInst& inst) {
    const u32 dmask = ImgDmask(inst);
    // A dmask of 0, or with several bits set, fails here. This also keeps the bit_width in
    // EmitImageSample from seeing 0.
    if (std::popcount(dmask) != 1) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nUnexpected bits in gather dmask");
    }
    // Compare gathers are accepted only when dmask selects X.
    if ((ImgModifiers(inst) & ModCompare) != 0 && dmask != 1) {
        SHADER_ASSERT_FAIL("Assertion Failed!");
    }
    const u32 tsharp = inst.src[2].code * 4;
    const IR::ScalarReg t = SgprBlock(tsharp, ImgR128(inst) ? 4 : 8);
    const IR::ScalarReg s = SgprBlock(inst.src[3].code * 4, 4);
    const IR::Value texels =
        EmitImageSample(ir, inst, t, s, static_cast<IR::VectorReg>(inst.src[0].code), true, cur_pc);
    const u32 vdata = inst.dst[0].code;
    // A gather always writes four registers, vdata through vdata+3, whatever the dmask.
    for (u32 i = 0; i < 4; ++i) {
        ir.SetVectorReg(Vgpr(vdata, i), IR::F32{ir.CompositeExtract(texels, i)});
    }
}

void Translator::IMAGE_GET_LOD(const GcnInst& inst) {
    const u32 tsharp = inst.src[2].code * 4;
    const IR::Value handle =
        ImageHandleAt(ir, SgprBlock(tsharp, ImgR128(inst) ? 4 : 8), ImgR128(inst));
    // LOD query coordinates are read as floats, unlike load and store.
    const IR::Value coords = AddressQuad<IR::F32>(ir, static_cast<IR::VectorReg>(inst.src[0].code));
    const IR::Value lod = ir.ImageQueryLod(handle, coords, ImageInfo(inst));
    const u32 vdata = inst.dst[0].code;
    u32 next = 0;
    // Only dmask bits 0 and 1 are checked, selecting the two components of the query result.
    for (u32 i = 0; i < 2; ++i) {
        if ((ImgDmask(inst) & (1u << i)) != 0) {
            ir.SetVectorReg(Vgpr(vdata, next++), IR::F32{ir.CompositeExtract(lod, i)});
        }
    }
}

} // namespace Shader::Gcn
