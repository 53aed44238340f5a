/*
 * Implements the typed builder calls of the IR emitter. Most builders look at operand types and
 * pick one concrete opcode by width, signedness, ordering, element count or number format. They
 * then pass the opcode, the operands and an optional flags word to Emit. The flags word carries a
 * packed BufferInstInfo or TextureInstInfo, a GDS bit for shared memory, or DebugPrint's argument
 * count. Some builders instead combine other builders (Condition, FPOrdered, FPAbsNeg, BitCast
 * from U1), and a shift by an immediate zero emits nothing. Bad types end in UNREACHABLE_MSG or
 * THROW_INVALID_TYPE, which logs the calling builder's signature, trimmed by NormalizeSignature.
 */
#include "shader_recompiler/ir/ir_emitter.h"

#include <array>
#include <string>

#include "common/assert.h"
#include "common/log.h"

namespace Shader::IR {

// Shortens a __PRETTY_FUNCTION__ string in two passes. The first drops each "Shader::IR::" prefix
// unless "IREmitter::" follows it. The second puts a space before each run of '&'. Example:
// "Shader::IR::U1 Shader::IR::IREmitter::IEqual(const Shader::IR::U32U64&)" becomes "U1
// Shader::IR::IREmitter::IEqual(const U32U64 &)".
std::string NormalizeSignature(std::string_view pretty) {
    // Types print with their namespace; keep only the alias names, but leave the qualified name
    // of the builder itself.
    constexpr std::string_view ns = "Shader::IR::";
    // When this follows a matched prefix, the prefix is kept: it is copied one character at a
    // time, and the scan does not match again until the next "Shader::IR::".
    constexpr std::string_view emitter = "IREmitter::";
    std::string text;
    text.reserve(pretty.size());
    // The index advances either by a whole skipped prefix or by one copied character, so the loop
    // always ends after at most pretty.size() steps.
    for (size_t i = 0; i < pretty.size();) {
        // The second substr runs only after the first one matched, so its start is at most
        // pretty.size() and it cannot throw; a tail shorter than "IREmitter::" simply compares
        // unequal.
        if (pretty.substr(i, ns.size()) == ns &&
            pretty.substr(i + ns.size(), emitter.size()) != emitter) {
            i += ns.size();
            continue;
        }
        text += pretty[i++];
    }
    // Reference markers are separated from the type ("const U32 &").
    std::string out;
    // The extra 8 characters are only a capacity guess for the inserted spaces; any further
    // insertions just grow the string.
    out.reserve(text.size() + 8);
    for (const char c : text) {
        // Checking for a previous '&' keeps "&&" together: "U32&&" becomes "U32 &&", not "U32 &
        // &". An '&' at the very start or after a space is left unchanged.
        if (c == '&' && !out.empty() && out.back() != ' ' && out.back() != '&') {
            out += ' ';
        }
        out += c;
    }
    return out;
}

// The signature is trimmed before the log-level check, so that work is done even when nothing gets
// written. unreachable_impl is called in either case, and the builders below reach this only from
// the default branch of their type switches.
void ThrowInvalidType(Type type, const char* function, int line) {
    const std::string signature = NormalizeSignature(function);
    // Writes only when Critical messages are enabled. The message holds the rejected type, the
    // trimmed builder signature and the line of the THROW_INVALID_TYPE use.
    if (Common::Log::ShouldLog(Common::Log::Level::Critical)) {
        Common::Log::Write("Debug", Common::Log::Level::Critical, __FILE__, __LINE__,
                           "ThrowInvalidType",
                           fmt::format("Unreachable code!\nInvalid type = {}, functionName = {}, "
                                       "line = {}",
                                       type, signature, line));
    }
    unreachable_impl();
}

// Reports the enclosing builder.
#define THROW_INVALID_TYPE(type) ThrowInvalidType((type), __PRETTY_FUNCTION__, __LINE__)

// Gives a format's name for error messages, looked up by its underlying integer value. Any value
// at or past the table's 14 entries yields an empty view instead of reading out of range; for
// example, 20 gives an empty view.
std::string_view NumberFormatName(AmdGpu::NumberFormat format) {
    static constexpr std::array<std::string_view, 14> kNames{
        "Unorm", "Snorm", "Uscaled", "Sscaled", "Uint",     "Sint",  "SnormNz",
        "Float", "",      "Srgb",    "Ubnorm",  "UbnormNz", "Ubint", "Unscaled",
    };
    const u32 index = static_cast<u32>(format);
    return index < kNames.size() ? kNames[index] : std::string_view{};
}

namespace {
// The formats this file switches on. Each value equals the position of the same name in
// NumberFormatName's table (Float is 7, and kNames[7] is "Float"), so the switch cases and the
// error text agree.
enum NumFmt : u32 { Unorm = 0, Snorm = 1, Uint = 4, Sint = 5, Float = 7 };

// Drops the enum class type so the value can be matched against the NumFmt constants in a switch.
u32 Fmt(AmdGpu::NumberFormat format) {
    return static_cast<u32>(format);
}
} // namespace

// Immediates are built directly as Values and wrapped in the typed handle; none of the Imm
// builders calls Emit.
U1 IREmitter::Imm1(bool value) const {
    return U1{Value{value}};
}
U8 IREmitter::Imm8(u8 value) const {
    return U8{Value{value}};
}
U16 IREmitter::Imm16(u16 value) const {
    return U16{Value{value}};
}
U32 IREmitter::Imm32(u32 value) const {
    return U32{Value{value}};
}
// The cast keeps the two's-complement bit pattern: Imm32(s32{-1}) holds 0xFFFFFFFF and
// Imm32(s32{-2}) holds 0xFFFFFFFE.
U32 IREmitter::Imm32(s32 value) const {
    return U32{Value{static_cast<u32>(value)}};
}
F32 IREmitter::Imm32(f32 value) const {
    return F32{Value{value}};
}
U64 IREmitter::Imm64(u64 value) const {
    return U64{Value{value}};
}
// Like the s32 overload, only the bits are kept: -1 becomes 0xFFFFFFFFFFFFFFFF.
U64 IREmitter::Imm64(s64 value) const {
    return U64{Value{static_cast<u64>(value)}};
}
F64 IREmitter::Imm64(f64 value) const {
    return F64{Value{value}};
}

// ---- Program structure -------------------------------------------------------------------

void IREmitter::Prologue() {
    // The structure markers take no operands, and their results are dropped rather than returned.
    Emit(Opcode::Prologue, {});
}
void IREmitter::Epilogue() {
    Emit(Opcode::Epilogue, {});
}
void IREmitter::Discard() {
    Emit(Opcode::Discard, {});
}
void IREmitter::Discard(const U1& cond) {
    // The conditional form has its own opcode, and the U1 condition is its only operand.
    Emit(Opcode::DiscardCond, {cond});
}
void IREmitter::Barrier() {
    Emit(Opcode::Barrier, {});
}
void IREmitter::WorkgroupMemoryBarrier() {
    Emit(Opcode::WorkgroupMemoryBarrier, {});
}
void IREmitter::DeviceMemoryBarrier() {
    Emit(Opcode::DeviceMemoryBarrier, {});
}
void IREmitter::EmitVertex() {
    Emit(Opcode::EmitVertex, {});
}
void IREmitter::EmitPrimitive() {
    Emit(Opcode::EmitPrimitive, {});
}

U1 IREmitter::ConditionRef(const U1& value) {
    return Emit<U1>(Opcode::ConditionRef, {value});
}

// Turns a branch condition into a U1. False and True become immediates and emit nothing. The SCC
// and EXEC forms read the flag, with a LogicalNot for the zero variants. The VCC forms rebuild the
// 64-bit VCC mask and take the current lane's bit with InverseBallot.
U1 IREmitter::Condition(IR::Condition cond) {
    switch (cond) {
    case IR::Condition::False:
        return Imm1(false);
    case IR::Condition::True:
        return Imm1(true);
    case IR::Condition::Scc0:
        return LogicalNot(GetScc());
    case IR::Condition::Scc1:
        return GetScc();
    case IR::Condition::Vccz:
    case IR::Condition::Vccnz: {
        // lo becomes element 0 and hi element 1 of the vector passed to PackUint2x32, so swapping
        // the two arguments would swap the halves of the mask.
        const U32 lo = GetVccLo();
        const U32 hi = GetVccHi();
        const U1 bit = InverseBallot(PackUint2x32(CompositeConstruct(lo, hi)));
        // Both VCC cases share the mask code; only Vccz adds a LogicalNot, so it emits one more
        // instruction than Vccnz.
        return cond == IR::Condition::Vccz ? LogicalNot(bit) : bit;
    }
    case IR::Condition::Execz:
        return LogicalNot(GetExec());
    case IR::Condition::Execnz:
        return GetExec();
    }
    // Reached only when cond matches none of the cases above, since every case returns.
    UNREACHABLE_MSG("");
}

// The id travels as a U32 immediate operand, so a read and a write that use the same id carry
// equal immediates.
U1 IREmitter::GetGotoVariable(u32 id) {
    return Emit<U1>(Opcode::GetGotoVariable, {Imm32(id)});
}
void IREmitter::SetGotoVariable(u32 id, const U1& value) {
    Emit(Opcode::SetGotoVariable, {Imm32(id), value});
}

// ---- Registers ---------------------------------------------------------------------------

U32 IREmitter::GetUserData(IR::ScalarReg reg) {
    // The register number must be below NumScalarRegs. The register itself is wrapped as a Value
    // operand, not turned into an integer immediate.
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Emit<U32>(Opcode::GetUserData, {Value{reg}});
}

// Of the two specializations, only this U32 one emits a register read; the F32 one reuses it.
template <>
U32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    return Emit<U32>(Opcode::GetScalarRegister, {Value{reg}});
}
template <>
F32 IREmitter::GetScalarReg(IR::ScalarReg reg) {
    // An F32 read is a U32 read followed by BitCastF32U32, so it emits two instructions and the
    // register opcode itself stays U32.
    return BitCast<F32>(GetScalarReg<U32>(reg));
}
template <>
U32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    return Emit<U32>(Opcode::GetVectorRegister, {Value{reg}});
}
template <>
F32 IREmitter::GetVectorReg(IR::VectorReg reg) {
    return BitCast<F32>(GetVectorReg<U32>(reg));
}

// The store always gets a U32-style operand. An F32 value is first bit-cast, which adds one
// instruction, and any other value passes through unchanged. As a result, SetScalarReg with an F32
// followed by GetScalarReg<F32> returns the same bits.
void IREmitter::SetScalarReg(IR::ScalarReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumScalarRegs);
    const Value num = value.Type() == Type::F32 ? Value{BitCast<U32>(F32{value})} : Value{value};
    Emit(Opcode::SetScalarRegister, {Value{reg}, num});
}
// Same rule as SetScalarReg, checked against NumVectorRegs instead.
void IREmitter::SetVectorReg(IR::VectorReg reg, const U32F32& value) {
    ASSERT(static_cast<u32>(reg) < NumVectorRegs);
    const Value num = value.Type() == Type::F32 ? Value{BitCast<U32>(F32{value})} : Value{value};
    Emit(Opcode::SetVectorRegister, {Value{reg}, num});
}

// Virtual registers carry no type here: the read returns a plain Value and the write accepts any
// Value, so the caller must keep track of the type.
Value IREmitter::GetVirtualReg(IR::VirtualReg reg) {
    return Emit(Opcode::GetVirtualRegister, {Value{reg}});
}
void IREmitter::SetVirtualReg(IR::VirtualReg reg, const Value& value) {
    Emit(Opcode::SetVirtualRegister, {Value{reg}, value});
}

// SCC and EXEC are read and written as U1, while VCC halves and M0 are U32; none of these takes a
// register operand.
U1 IREmitter::GetScc() {
    return Emit<U1>(Opcode::GetScc, {});
}
U1 IREmitter::GetExec() {
    return Emit<U1>(Opcode::GetExec, {});
}
void IREmitter::SetScc(const U1& value) {
    Emit(Opcode::SetScc, {value});
}
void IREmitter::SetExec(const U1& value) {
    Emit(Opcode::SetExec, {value});
}
U32 IREmitter::GetVccLo() {
    return Emit<U32>(Opcode::GetVccLo, {});
}
U32 IREmitter::GetVccHi() {
    return Emit<U32>(Opcode::GetVccHi, {});
}
U32 IREmitter::GetM0() {
    return Emit<U32>(Opcode::GetM0, {});
}
void IREmitter::SetVccLo(const U32& value) {
    Emit(Opcode::SetVccLo, {value});
}
void IREmitter::SetVccHi(const U32& value) {
    Emit(Opcode::SetVccHi, {value});
}
void IREmitter::SetM0(const U32& value) {
    Emit(Opcode::SetM0, {value});
}
U32 IREmitter::GetPcLo(const U32& pc) {
    return Emit<U32>(Opcode::GetPcLo, {pc});
}

// ---- Attributes --------------------------------------------------------------------------

F32 IREmitter::GetAttribute(IR::Attribute attribute, u32 comp, u32 index) {
    // Component and index become U32 immediates, so they are fixed when the instruction is built.
    // The tessellation accessors below take them as U32 values instead.
    return Emit<F32>(Opcode::GetAttribute, {Value{attribute}, Imm32(comp), Imm32(index)});
}
U1 IREmitter::GetAttributeU1(IR::Attribute attribute, u32 comp) {
    return Emit<U1>(Opcode::GetAttributeU1, {Value{attribute}, Imm32(comp)});
}
U32 IREmitter::GetAttributeU32(IR::Attribute attribute, u32 comp) {
    return Emit<U32>(Opcode::GetAttributeU32, {Value{attribute}, Imm32(comp)});
}
// The operand order is attribute, value, component; GetAttribute puts the component second.
void IREmitter::SetAttribute(IR::Attribute attribute, const F32& value, u32 comp) {
    Emit(Opcode::SetAttribute, {Value{attribute}, value, Imm32(comp)});
}
F32 IREmitter::GetPatch(IR::Patch patch) {
    return Emit<F32>(Opcode::GetPatch, {Value{patch}});
}
void IREmitter::SetPatch(IR::Patch patch, const F32& value) {
    Emit(Opcode::SetPatch, {Value{patch}, value});
}
F32 IREmitter::GetTessGenericAttribute(const U32& vertex_index, const U32& attr_index,
                                       const U32& comp_index) {
    // All three indices are ordinary U32 operands here, so they can be values computed at run
    // time.
    return Emit<F32>(Opcode::GetTessGenericAttribute, {vertex_index, attr_index, comp_index});
}
void IREmitter::SetTcsGenericAttribute(const F32& value, const U32& attr_index,
                                       const U32& comp_index) {
    Emit(Opcode::SetTcsGenericAttribute, {value, attr_index, comp_index});
}
F32 IREmitter::ReadTcsGenericOuputAttribute(const U32& vertex_index, const U32& attr_index,
                                            const U32& comp_index) {
    return Emit<F32>(Opcode::ReadTcsGenericOuputAttribute, {vertex_index, attr_index, comp_index});
}

// ---- Shared memory -----------------------------------------------------------------------

Value IREmitter::LoadShared(int bit_size, bool is_signed, const U32& offset, bool is_gds) {
    // The flags word is 1 for GDS and 0 otherwise. bit_size picks both the opcode and the typed
    // result; for example, 64 gives LoadSharedU64 returning U64. Any other size stops in
    // UNREACHABLE_MSG.
    const u32 flags = is_gds ? 1 : 0;
    switch (bit_size) {
    case 16:
        return Emit<U16>(Opcode::LoadSharedU16, {offset}, flags);
    case 32:
        return Emit<U32>(Opcode::LoadSharedU32, {offset}, flags);
    case 64:
        return Emit<U64>(Opcode::LoadSharedU64, {offset}, flags);
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// The operands are offset then value, the reverse of the parameter order. The flags word and the
// allowed sizes are the same as in LoadShared.
void IREmitter::WriteShared(int bit_size, const Value& value, const U32& offset, bool is_gds) {
    const u32 flags = is_gds ? 1 : 0;
    switch (bit_size) {
    case 16:
        Emit(Opcode::WriteSharedU16, {offset, value}, flags);
        break;
    case 32:
        Emit(Opcode::WriteSharedU32, {offset, value}, flags);
        break;
    case 64:
        Emit(Opcode::WriteSharedU64, {offset, value}, flags);
        break;
    default:
        UNREACHABLE_MSG("Invalid bit size {}", bit_size);
    }
}

// Expands to a switch that returns from the enclosing builder, using that builder's parameters
// address, data and is_gds by name, so every user must name them the same way. data's type picks
// op32 or op64, and the GDS bit becomes flags 1 or 0.
#define SHARED_ATOMIC_BY_WIDTH(op32, op64)                                                         \
    switch (data.Type()) {                                                                         \
    case Type::U32:                                                                                \
        return Emit<U32U64>(Opcode::op32, {address, data}, is_gds ? 1 : 0);                        \
    case Type::U64:                                                                                \
        return Emit<U32U64>(Opcode::op64, {address, data}, is_gds ? 1 : 0);                        \
    default:                                                                                       \
        THROW_INVALID_TYPE(data.Type());                                                           \
    }

// Each of these builders is one macro expansion, and the result has the same width as data.
U32U64 IREmitter::SharedAtomicIAdd(const U32& address, const U32U64& data, bool is_gds){
    SHARED_ATOMIC_BY_WIDTH(SharedAtomicIAdd32, SharedAtomicIAdd64)} U32U64
    IREmitter::SharedAtomicISub(const U32& address, const U32U64& data, bool is_gds){
        SHARED_ATOMIC_BY_WIDTH(SharedAtomicISub32, SharedAtomicISub64)} U32U64
    IREmitter::SharedAtomicIMin(const U32& address, const U32U64& data, bool is_signed,
                                bool is_gds) {
    // The signed expansion returns for U32 and U64 data, so for those types the unsigned expansion
    // below runs only when is_signed is false.
    if (is_signed) {
        SHARED_ATOMIC_BY_WIDTH(SharedAtomicSMin32, SharedAtomicSMin64)
    }
    SHARED_ATOMIC_BY_WIDTH(SharedAtomicUMin32, SharedAtomicUMin64)
}
U32U64 IREmitter::SharedAtomicIMax(const U32& address, const U32U64& data, bool is_signed,
                                   bool is_gds) {
    // Same two-step choice as SharedAtomicIMin: signedness first, then width.
    if (is_signed) {
        SHARED_ATOMIC_BY_WIDTH(SharedAtomicSMax32, SharedAtomicSMax64)
    }
    SHARED_ATOMIC_BY_WIDTH(SharedAtomicUMax32, SharedAtomicUMax64)
}
U32U64 IREmitter::SharedAtomicAnd(const U32& address, const U32U64& data, bool is_gds){
    SHARED_ATOMIC_BY_WIDTH(SharedAtomicAnd32,
                           SharedAtomicAnd64)} U32U64 IREmitter::SharedAtomicOr(const U32& address,
                                                                                const U32U64& data,
                                                                                bool is_gds){
    SHARED_ATOMIC_BY_WIDTH(SharedAtomicOr32,
                           SharedAtomicOr64)} U32U64 IREmitter::SharedAtomicXor(const U32& address,
                                                                                const U32U64& data,
                                                                                bool is_gds){
    SHARED_ATOMIC_BY_WIDTH(SharedAtomicXor32, SharedAtomicXor64)}
#undef SHARED_ATOMIC_BY_WIDTH

// Written out by hand because it has a third operand. The operand order is address, data, cmp, and
// only data's type decides the width.
U32U64 IREmitter::SharedAtomicCmpSwap(const U32& address, const U32U64& data, const U32U64& cmp,
                                      bool is_gds) {
    switch (data.Type()) {
    case Type::U32:
        return Emit<U32U64>(Opcode::SharedAtomicCmpSwap32, {address, data, cmp}, is_gds ? 1 : 0);
    case Type::U64:
        return Emit<U32U64>(Opcode::SharedAtomicCmpSwap64, {address, data, cmp}, is_gds ? 1 : 0);
    default:
        THROW_INVALID_TYPE(data.Type());
    }
}

// The template argument alone picks the width, and there is no data operand. For example,
// SharedAtomicInc<U64>(addr, false) emits SharedAtomicInc64 with flags 0.
template <>
U32 IREmitter::SharedAtomicInc(const U32& address, bool is_gds) {
    return Emit<U32>(Opcode::SharedAtomicInc32, {address}, is_gds ? 1 : 0);
}
template <>
U64 IREmitter::SharedAtomicInc(const U32& address, bool is_gds) {
    return Emit<U64>(Opcode::SharedAtomicInc64, {address}, is_gds ? 1 : 0);
}
template <>
U32 IREmitter::SharedAtomicDec(const U32& address, bool is_gds) {
    return Emit<U32>(Opcode::SharedAtomicDec32, {address}, is_gds ? 1 : 0);
}
template <>
U64 IREmitter::SharedAtomicDec(const U32& address, bool is_gds) {
    return Emit<U64>(Opcode::SharedAtomicDec64, {address}, is_gds ? 1 : 0);
}

// ---- Constant and buffer memory ----------------------------------------------------------

U32 IREmitter::ReadConst(const Value& base, const U32& offset) {
    // Attaches no flags word, unlike ReadConstBuffer just below, which carries info.raw.
    return Emit<U32>(Opcode::ReadConst, {base, offset});
}
// Buffer builders pass the packed BufferInstInfo as the flags word, so idx_en, off_en, imm_offset
// and the format fields travel with the instruction instead of as operands.
U32 IREmitter::ReadConstBuffer(const Value& handle, const U32& index, BufferInstInfo info) {
    return Emit<U32>(Opcode::ReadConstBuffer, {handle, index}, info.raw);
}
U8 IREmitter::LoadBufferU8(const Value& handle, const Value& address, BufferInstInfo info) {
    return Emit<U8>(Opcode::LoadBufferU8, {handle, address}, info.raw);
}
U16 IREmitter::LoadBufferU16(const Value& handle, const Value& address, BufferInstInfo info) {
    return Emit<U16>(Opcode::LoadBufferU16, {handle, address}, info.raw);
}
// num_dwords from 1 to 4 picks a scalar or vector opcode; for example, 3 gives LoadBufferU32x3.
// The result is an untyped Value because its type depends on the count. Any other count is
// unreachable.
Value IREmitter::LoadBufferU32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return Emit(Opcode::LoadBufferU32, {handle, address}, info.raw);
    case 2:
        return Emit(Opcode::LoadBufferU32x2, {handle, address}, info.raw);
    case 3:
        return Emit(Opcode::LoadBufferU32x3, {handle, address}, info.raw);
    case 4:
        return Emit(Opcode::LoadBufferU32x4, {handle, address}, info.raw);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}
U64 IREmitter::LoadBufferU64(const Value& handle, const Value& address, BufferInstInfo info) {
    return Emit<U64>(Opcode::LoadBufferU64, {handle, address}, info.raw);
}
// Same count rule as LoadBufferU32, using the F32 opcodes.
Value IREmitter::LoadBufferF32(int num_dwords, const Value& handle, const Value& address,
                               BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        return Emit(Opcode::LoadBufferF32, {handle, address}, info.raw);
    case 2:
        return Emit(Opcode::LoadBufferF32x2, {handle, address}, info.raw);
    case 3:
        return Emit(Opcode::LoadBufferF32x3, {handle, address}, info.raw);
    case 4:
        return Emit(Opcode::LoadBufferF32x4, {handle, address}, info.raw);
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}
// Always emits the F32 format load; any conversion is described only by the format fields inside
// info.
Value IREmitter::LoadBufferFormat(const Value& handle, const Value& address, BufferInstInfo info) {
    return Emit(Opcode::LoadBufferFormatF32, {handle, address}, info.raw);
}
// Store operands are always handle, address, data, and stores return nothing.
void IREmitter::StoreBufferU8(const Value& handle, const Value& address, const U8& data,
                              BufferInstInfo info) {
    Emit(Opcode::StoreBufferU8, {handle, address, data}, info.raw);
}
void IREmitter::StoreBufferU16(const Value& handle, const Value& address, const U16& data,
                               BufferInstInfo info) {
    Emit(Opcode::StoreBufferU16, {handle, address, data}, info.raw);
}
// Only num_dwords picks the opcode; data's type is not checked here, so it must already match the
// chosen count.
void IREmitter::StoreBufferU32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        Emit(Opcode::StoreBufferU32, {handle, address, data}, info.raw);
        break;
    case 2:
        Emit(Opcode::StoreBufferU32x2, {handle, address, data}, info.raw);
        break;
    case 3:
        Emit(Opcode::StoreBufferU32x3, {handle, address, data}, info.raw);
        break;
    case 4:
        Emit(Opcode::StoreBufferU32x4, {handle, address, data}, info.raw);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}
void IREmitter::StoreBufferU64(const Value& handle, const Value& address, const U64& data,
                               BufferInstInfo info) {
    Emit(Opcode::StoreBufferU64, {handle, address, data}, info.raw);
}
// Same count rule as StoreBufferU32, using the F32 opcodes.
void IREmitter::StoreBufferF32(int num_dwords, const Value& handle, const Value& address,
                               const Value& data, BufferInstInfo info) {
    switch (num_dwords) {
    case 1:
        Emit(Opcode::StoreBufferF32, {handle, address, data}, info.raw);
        break;
    case 2:
        Emit(Opcode::StoreBufferF32x2, {handle, address, data}, info.raw);
        break;
    case 3:
        Emit(Opcode::StoreBufferF32x3, {handle, address, data}, info.raw);
        break;
    case 4:
        Emit(Opcode::StoreBufferF32x4, {handle, address, data}, info.raw);
        break;
    default:
        UNREACHABLE_MSG("Invalid number of dwords {}", num_dwords);
    }
}
void IREmitter::StoreBufferFormat(const Value& handle, const Value& address, const Value& data,
                                  BufferInstInfo info) {
    Emit(Opcode::StoreBufferFormatF32, {handle, address, data}, info.raw);
}

// value's type picks the width: U32 and U64 are accepted, and anything else reaches
// THROW_INVALID_TYPE.
Value IREmitter::BufferAtomicIAdd(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return Emit(Opcode::BufferAtomicIAdd32, {handle, address, value}, info.raw);
    case Type::U64:
        return Emit(Opcode::BufferAtomicIAdd64, {handle, address, value}, info.raw);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
Value IREmitter::BufferAtomicISub(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicISub32, {handle, address, value}, info.raw);
}
// Two choices combine here: value's width picks the 32- or 64-bit pair, and is_signed picks S or U
// within it. For example, U64 with is_signed false gives BufferAtomicUMin64.
Value IREmitter::BufferAtomicIMin(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return Emit(is_signed ? Opcode::BufferAtomicSMin32 : Opcode::BufferAtomicUMin32,
                    {handle, address, value}, info.raw);
    case Type::U64:
        return Emit(is_signed ? Opcode::BufferAtomicSMin64 : Opcode::BufferAtomicUMin64,
                    {handle, address, value}, info.raw);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
// Same two-way choice as BufferAtomicIMin, using the max opcodes.
Value IREmitter::BufferAtomicIMax(const Value& handle, const Value& address, const Value& value,
                                  bool is_signed, BufferInstInfo info) {
    switch (value.Type()) {
    case Type::U32:
        return Emit(is_signed ? Opcode::BufferAtomicSMax32 : Opcode::BufferAtomicUMax32,
                    {handle, address, value}, info.raw);
    case Type::U64:
        return Emit(is_signed ? Opcode::BufferAtomicSMax64 : Opcode::BufferAtomicUMax64,
                    {handle, address, value}, info.raw);
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
// This and the fixed-width atomics below always emit a 32-bit opcode, whatever value's type is.
Value IREmitter::BufferAtomicFMin(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicFMin32, {handle, address, value}, info.raw);
}
Value IREmitter::BufferAtomicFMax(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicFMax32, {handle, address, value}, info.raw);
}
// Inc and Dec take no value operand, only handle and address.
Value IREmitter::BufferAtomicInc(const Value& handle, const Value& address, BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicInc32, {handle, address}, info.raw);
}
Value IREmitter::BufferAtomicDec(const Value& handle, const Value& address, BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicDec32, {handle, address}, info.raw);
}
Value IREmitter::BufferAtomicAnd(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicAnd32, {handle, address, value}, info.raw);
}
Value IREmitter::BufferAtomicOr(const Value& handle, const Value& address, const Value& value,
                                BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicOr32, {handle, address, value}, info.raw);
}
Value IREmitter::BufferAtomicXor(const Value& handle, const Value& address, const Value& value,
                                 BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicXor32, {handle, address, value}, info.raw);
}
Value IREmitter::BufferAtomicSwap(const Value& handle, const Value& address, const Value& value,
                                  BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicSwap32, {handle, address, value}, info.raw);
}
// value comes before cmp_value in the operand list, and the float variant below keeps the same
// order.
Value IREmitter::BufferAtomicCmpSwap(const Value& handle, const Value& address, const Value& value,
                                     const Value& cmp_value, BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicCmpSwap32, {handle, address, value, cmp_value}, info.raw);
}
Value IREmitter::BufferAtomicFCmpSwap(const Value& handle, const Value& address, const Value& value,
                                      const Value& cmp_value, BufferInstInfo info) {
    return Emit(Opcode::BufferAtomicFCmpSwap32, {handle, address, value, cmp_value}, info.raw);
}

// ---- Lanes -------------------------------------------------------------------------------

U32 IREmitter::LaneId() {
    return Emit<U32>(Opcode::LaneId, {});
}
U32 IREmitter::WarpId() {
    return Emit<U32>(Opcode::WarpId, {});
}
U32 IREmitter::QuadBroadcast(const U32& value, const U32& id) {
    return Emit<U32>(Opcode::QuadBroadcast, {value, id});
}
U32 IREmitter::Shuffle(const U32& value, const U32& index) {
    return Emit<U32>(Opcode::Shuffle, {value, index});
}
U32 IREmitter::ShuffleXor(const U32& value, const U32& mask) {
    return Emit<U32>(Opcode::ShuffleXor, {value, mask});
}
U32 IREmitter::ReadFirstLane(const U32& value) {
    return Emit<U32>(Opcode::ReadFirstLane, {value});
}
U32 IREmitter::ReadLane(const U32& value, const U32& lane) {
    return Emit<U32>(Opcode::ReadLane, {value, lane});
}
U32 IREmitter::WriteLane(const U32& old_value, const U32& value, const U32& lane) {
    return Emit<U32>(Opcode::WriteLane, {old_value, value, lane});
}
// Ballot turns a per-lane U1 into a U64 mask, and InverseBallot turns a mask back into the current
// lane's bit; Condition relies on the latter for VCC.
U64 IREmitter::Ballot(const U1& bit) {
    return Emit<U64>(Opcode::Ballot, {bit});
}
U32 IREmitter::BallotFindLsb(const U64& mask) {
    return Emit<U32>(Opcode::BallotFindLsb, {mask});
}
U1 IREmitter::InverseBallot(const U64& mask) {
    return Emit<U1>(Opcode::InverseBallot, {mask});
}
U1 IREmitter::GroupAny(const U1& bit) {
    return Emit<U1>(Opcode::GroupAny, {bit});
}
// GetExec is emitted first and its U1 is passed as the second operand, so the EXEC read comes
// before DataAppend in emission order.
U32 IREmitter::DataAppend(const U32& counter) {
    const U1 exec = GetExec();
    return Emit<U32>(Opcode::DataAppend, {counter, exec});
}
// Same order as DataAppend: EXEC is read, then passed with the counter.
U32 IREmitter::DataConsume(const U32& counter) {
    const U1 exec = GetExec();
    return Emit<U32>(Opcode::DataConsume, {counter, exec});
}

// The instruction always gets five operands: the format and four argument slots. Slots past
// args.size() are filled with results of new Void instructions, and the flags word records how
// many slots are real. For example, two args emit two Void instructions, then DebugPrint with
// slots 2 and 3 set to those Voids and flags 2.
void IREmitter::DebugPrint(const char* format, boost::container::small_vector<Value, 5> args) {
    constexpr size_t kMaxArgs = 4;
    // More than four args fail here; the small_vector's inline capacity of 5 does not raise this
    // limit.
    ASSERT_MSG(args.size() <= kMaxArgs, "DebugPrint only supports up to {} format args", kMaxArgs);
    std::array<Value, kMaxArgs> slots{};
    for (size_t i = 0; i < args.size(); ++i) {
        slots[i] = args[i];
    }
    for (size_t i = args.size(); i < kMaxArgs; ++i) {
        slots[i] = Emit(Opcode::Void, {});
    }
    Emit(Opcode::DebugPrint, {Value{format}, slots[0], slots[1], slots[2], slots[3]},
         static_cast<u32>(args.size()));
}

U64 IREmitter::Memtime() {
    return Emit<U64>(Opcode::Memtime, {});
}

// ---- Floating point ----------------------------------------------------------------------

namespace {
// Type guards called before a width switch. Each compares every argument's Type() with the first
// and stops in UNREACHABLE_MSG on any difference, so a U32 paired with a U64 never reaches opcode
// selection.
void CheckSame(const Value& a, const Value& b) {
    if (a.Type() != b.Type()) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {} and {}", a.Type(), b.Type());
    }
}
void CheckSame(const Value& a, const Value& b, const Value& c) {
    if (a.Type() != b.Type() || a.Type() != c.Type()) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {}, {}, and {}", a.Type(), b.Type(), c.Type());
    }
}
void CheckSame(const Value& a, const Value& b, const Value& c, const Value& d) {
    if (a.Type() != b.Type() || a.Type() != c.Type() || a.Type() != d.Type()) [[unlikely]] {
        UNREACHABLE_MSG("Mismatching types {}, {}, {}, and {}", a.Type(), b.Type(), c.Type(),
                        d.Type());
    }
}
} // namespace

// Expands to a switch on a local named first that returns from the builder. Callers bind first to
// the operand whose type decides the width and list the operands after the opcode names. F32 picks
// op32, F64 picks op64, and anything else reaches THROW_INVALID_TYPE.
#define FP_BY_WIDTH(op32, op64, ...)                                                               \
    switch (first.Type()) {                                                                        \
    case Type::F32:                                                                                \
        return Emit<F32F64>(Opcode::op32, {__VA_ARGS__});                                          \
    case Type::F64:                                                                                \
        return Emit<F32F64>(Opcode::op64, {__VA_ARGS__});                                          \
    default:                                                                                       \
        THROW_INVALID_TYPE(first.Type());                                                          \
    }

// CheckSame runs before the width switch, so an F32 paired with an F64 stops with both types named
// instead of emitting a mixed instruction.
F32F64 IREmitter::FPAdd(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    const Value& first = a;
    FP_BY_WIDTH(FPAdd32, FPAdd64, a, b)
}
F32F64 IREmitter::FPSub(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    switch (a.Type()) {
    case Type::F32:
        return Emit<F32F64>(Opcode::FPSub32, {a, b});
    default:
        THROW_INVALID_TYPE(a.Type());
    }
}
F32F64 IREmitter::FPMul(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    const Value& first = a;
    FP_BY_WIDTH(FPMul32, FPMul64, a, b)
}
F32F64 IREmitter::FPDiv(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    const Value& first = a;
    FP_BY_WIDTH(FPDiv32, FPDiv64, a, b)
}
// All three operands must share one type, and the first one decides the width.
F32F64 IREmitter::FPFma(const F32F64& a, const F32F64& b, const F32F64& c) {
    CheckSame(a, b, c);
    const Value& first = a;
    FP_BY_WIDTH(FPFma32, FPFma64, a, b, c)
}
// The operand order is value, min, max, and all three must share a type.
F32F64 IREmitter::FPClamp(const F32F64& value, const F32F64& min_value, const F32F64& max_value) {
    CheckSame(value, min_value, max_value);
    const Value& first = value;
    FP_BY_WIDTH(FPClamp32, FPClamp64, value, min_value, max_value)
}
F32F64 IREmitter::FPMax(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    const Value& first = a;
    FP_BY_WIDTH(FPMax32, FPMax64, a, b)
}
F32F64 IREmitter::FPMin(const F32F64& a, const F32F64& b) {
    CheckSame(a, b);
    const Value& first = a;
    FP_BY_WIDTH(FPMin32, FPMin64, a, b)
}

// Generates a one-operand builder whose opcodes are its own name with 32 or 64 appended;
// FP_UNARY(FPAbs) emits FPAbs32 or FPAbs64. With a single operand there is nothing for CheckSame
// to compare.
#define FP_UNARY(name)                                                                             \
    F32F64 IREmitter::name(const F32F64& value) {                                                  \
        const Value& first = value;                                                                \
        FP_BY_WIDTH(name##32, name##64, value)                                                     \
    }
FP_UNARY(FPAbs)
FP_UNARY(FPNeg)
FP_UNARY(FPRecip)
FP_UNARY(FPRecipSqrt)
FP_UNARY(FPSaturate)
FP_UNARY(FPRoundEven)
FP_UNARY(FPFloor)
FP_UNARY(FPCeil)
FP_UNARY(FPTrunc)
FP_UNARY(FPFract)
FP_UNARY(FPFrexpSig)
#undef FP_UNARY
#undef FP_BY_WIDTH

F32F64 IREmitter::FPAbsNeg(const F32F64& value, bool abs, bool neg) {
    // abs is applied before neg, so with both flags set the result is -|x|: 3 and -3 both become
    // -3. With both flags false, the input is returned and nothing is emitted.
    F32F64 result{value};
    if (abs) {
        result = FPAbs(result);
    }
    if (neg) {
        result = FPNeg(result);
    }
    return result;
}

// The exponent is a U32 for either input width, while FPFrexpSig, generated above, keeps the
// input's width.
U32 IREmitter::FPFrexpExp(const F32F64& value) {
    switch (value.Type()) {
    case Type::F32:
        return Emit<U32>(Opcode::FPFrexpExp32, {value});
    case Type::F64:
        return Emit<U32>(Opcode::FPFrexpExp64, {value});
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
U1 IREmitter::FPIsNan(const F32F64& value) {
    switch (value.Type()) {
    case Type::F32:
        return Emit<U1>(Opcode::FPIsNan32, {value});
    case Type::F64:
        return Emit<U1>(Opcode::FPIsNan64, {value});
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
U1 IREmitter::FPIsInf(const F32F64& value) {
    switch (value.Type()) {
    case Type::F32:
        return Emit<U1>(Opcode::FPIsInf32, {value});
    case Type::F64:
        return Emit<U1>(Opcode::FPIsInf64, {value});
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
// Built without a dedicated opcode: two FPIsNan, two LogicalNot and one LogicalAnd, five
// instructions in all. The result is true only when neither side is NaN.
U1 IREmitter::FPOrdered(const F32F64& lhs, const F32F64& rhs) {
    CheckSame(lhs, rhs);
    const U1 lhs_ordered = LogicalNot(FPIsNan(lhs));
    const U1 rhs_ordered = LogicalNot(FPIsNan(rhs));
    return LogicalAnd(lhs_ordered, rhs_ordered);
}
// The complement of FPOrdered, in three instructions: two FPIsNan and one LogicalOr.
U1 IREmitter::FPUnordered(const F32F64& lhs, const F32F64& rhs) {
    CheckSame(lhs, rhs);
    const U1 lhs_nan = FPIsNan(lhs);
    const U1 rhs_nan = FPIsNan(rhs);
    return LogicalOr(lhs_nan, rhs_nan);
}

// These builders take and return F32 only, so there is no width switch and no type check.
F32 IREmitter::FPCos(const F32& value) {
    return Emit<F32>(Opcode::FPCos, {value});
}
F32 IREmitter::FPSin(const F32& value) {
    return Emit<F32>(Opcode::FPSin, {value});
}
F32 IREmitter::FPExp2(const F32& value) {
    return Emit<F32>(Opcode::FPExp2, {value});
}
F32 IREmitter::FPLog2(const F32& value) {
    return Emit<F32>(Opcode::FPLog2, {value});
}
F32 IREmitter::FPSqrt(const F32& value) {
    return Emit<F32>(Opcode::FPSqrt, {value});
}
// The exponent is a U32 operand, even though the value is F32.
F32 IREmitter::FPLdexp(const F32& value, const U32& exp) {
    return Emit<F32>(Opcode::FPLdexp, {value, exp});
}
F32 IREmitter::FPPow(const F32& x, const F32& y) {
    return Emit<F32>(Opcode::FPPow, {x, y});
}
// These three-operand forms always emit the 32-bit opcode.
F32 IREmitter::FPMinTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Emit<F32>(Opcode::FPMinTri32, {a, b, c});
}
F32 IREmitter::FPMaxTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Emit<F32>(Opcode::FPMaxTri32, {a, b, c});
}
F32 IREmitter::FPMedTri(const F32F64& a, const F32F64& b, const F32F64& c) {
    return Emit<F32>(Opcode::FPMedTri32, {a, b, c});
}
U1 IREmitter::FPCmpClass32(const F32& value, const U32& op) {
    return Emit<U1>(Opcode::FPCmpClass32, {value, op});
}

// Generates a comparison builder. ordered chooses between the Ord and Unord opcode of the
// operands' width; for example, FPLessThan(a, b, false) on F64 emits FPUnordLessThan64. Operand
// types must match.
#define FP_COMPARE(name, ord32, unord32, ord64, unord64)                                           \
    U1 IREmitter::name(const F32F64& lhs, const F32F64& rhs, bool ordered) {                       \
        CheckSame(lhs, rhs);                                                                       \
        switch (lhs.Type()) {                                                                      \
        case Type::F32:                                                                            \
            return Emit<U1>(ordered ? Opcode::ord32 : Opcode::unord32, {lhs, rhs});                \
        case Type::F64:                                                                            \
            return Emit<U1>(ordered ? Opcode::ord64 : Opcode::unord64, {lhs, rhs});                \
        default:                                                                                   \
            THROW_INVALID_TYPE(lhs.Type());                                                        \
        }                                                                                          \
    }
FP_COMPARE(FPEqual, FPOrdEqual32, FPUnordEqual32, FPOrdEqual64, FPUnordEqual64)
FP_COMPARE(FPNotEqual, FPOrdNotEqual32, FPUnordNotEqual32, FPOrdNotEqual64, FPUnordNotEqual64)
FP_COMPARE(FPLessThan, FPOrdLessThan32, FPUnordLessThan32, FPOrdLessThan64, FPUnordLessThan64)
FP_COMPARE(FPGreaterThan, FPOrdGreaterThan32, FPUnordGreaterThan32, FPOrdGreaterThan64,
           FPUnordGreaterThan64)
FP_COMPARE(FPLessThanEqual, FPOrdLessThanEqual32, FPUnordLessThanEqual32, FPOrdLessThanEqual64,
           FPUnordLessThanEqual64)
FP_COMPARE(FPGreaterThanEqual, FPOrdGreaterThanEqual32, FPUnordGreaterThanEqual32,
           FPOrdGreaterThanEqual64, FPUnordGreaterThanEqual64)
#undef FP_COMPARE

// ---- Integers ----------------------------------------------------------------------------

#define INT_BY_WIDTH(result, first, op32, op64, ...)                                               \
    switch ((first).Type()) {                                                                      \
    case Type::U32:                                                                                \
        return Emit<result>(Opcode::op32, {__VA_ARGS__});                                          \
    case Type::U64:                                                                                \
        return Emit<result>(Opcode::op64, {__VA_ARGS__});                                          \
    default:                                                                                       \
        THROW_INVALID_TYPE((first).Type());                                                        \
    }

U32U64 IREmitter::IAdd(const U32U64& a, const U32U64& b) {
    // INT_BY_WIDTH, unlike FP_BY_WIDTH, takes the result type and the deciding operand as
    // arguments. That lets comparisons return U1 and bit counts return U32 while still switching
    // on a U32 or U64 input.
    CheckSame(a, b);
    INT_BY_WIDTH(U32U64, a, IAdd32, IAdd64, a, b)
}
Value IREmitter::IAddCarry(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    switch (a.Type()) {
    case Type::U32:
        return Emit(Opcode::IAddCarry32, {a, b});
    default:
        THROW_INVALID_TYPE(a.Type());
    }
}
U32U64 IREmitter::ISub(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    INT_BY_WIDTH(U32U64, a, ISub32, ISub64, a, b)
}
U32U64 IREmitter::IMul(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    INT_BY_WIDTH(U32U64, a, IMul32, IMul64, a, b)
}
// The multiply-high, divide and modulo builders are 32-bit only, and is_signed picks the S or U
// opcode.
U32 IREmitter::IMulHi(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMulHi : Opcode::UMulHi, {a, b});
}
U32 IREmitter::IDiv(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SDiv32 : Opcode::UDiv32, {a, b});
}
U32 IREmitter::IMod(const U32& a, const U32& b, bool is_signed) {
    return Emit<U32>(is_signed ? Opcode::SMod32 : Opcode::UMod32, {a, b});
}
// A single operand, so there is no CheckSame; value's type decides the width.
U32U64 IREmitter::INeg(const U32U64& value){
    INT_BY_WIDTH(U32U64, value, INeg32, INeg64, value)} U32 IREmitter::IAbs(const U32& value) {
    return Emit<U32>(Opcode::IAbs32, {value});
}

namespace {
// True only for a shift amount that is an immediate 0; RawU32 is read only after IsImmediate
// succeeds. A shift held in a value that is 0 only at run time is not folded.
bool IsImmediateZeroShift(const Value& shift) {
    return shift.IsImmediate() && shift.RawU32() == 0;
}
} // namespace

// A shift by an immediate 0 returns base itself and emits nothing, so ShiftLeftLogical(x,
// Imm32(0)) is x. Otherwise base's type picks the width, and shift stays a U32 for both widths
// without being compared to base.
U32U64 IREmitter::ShiftLeftLogical(const U32U64& base, const U32& shift) {
    if (IsImmediateZeroShift(shift)) {
        return base;
    }
    INT_BY_WIDTH(U32U64, base, ShiftLeftLogical32, ShiftLeftLogical64, base, shift)
}
U32U64 IREmitter::ShiftRightLogical(const U32U64& base, const U32& shift) {
    if (IsImmediateZeroShift(shift)) {
        return base;
    }
    INT_BY_WIDTH(U32U64, base, ShiftRightLogical32, ShiftRightLogical64, base, shift)
}
U32U64 IREmitter::ShiftRightArithmetic(const U32U64& base, const U32& shift) {
    if (IsImmediateZeroShift(shift)) {
        return base;
    }
    INT_BY_WIDTH(U32U64, base, ShiftRightArithmetic32, ShiftRightArithmetic64, base, shift)
}
U32U64 IREmitter::BitwiseAnd(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    INT_BY_WIDTH(U32U64, a, BitwiseAnd32, BitwiseAnd64, a, b)
}
U32U64 IREmitter::BitwiseOr(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    INT_BY_WIDTH(U32U64, a, BitwiseOr32, BitwiseOr64, a, b)
}
U32U64 IREmitter::BitwiseXor(const U32U64& a, const U32U64& b) {
    CheckSame(a, b);
    INT_BY_WIDTH(U32U64, a, BitwiseXor32, BitwiseXor64, a, b)
}
U32U64 IREmitter::BitwiseNot(const U32U64& value){
    INT_BY_WIDTH(U32U64, value, BitwiseNot32, BitwiseNot64,
                 value)} U32U64 IREmitter::BitFieldInsert(const U32U64& base, const U32U64& insert,
                                                          const U32& offset, const U32& count) {
    // base and insert must share a type. offset and count are U32 for both widths, and the operand
    // order is base, insert, offset, count.
    CheckSame(base, insert);
    INT_BY_WIDTH(U32U64, base, BitFieldInsert32, BitFieldInsert64, base, insert, offset, count)
}
U32 IREmitter::BitFieldExtract(const U32& base, const U32& offset, const U32& count,
                               bool is_signed) {
    // 32-bit only; is_signed picks BitFieldSExtract or BitFieldUExtract.
    return Emit<U32>(is_signed ? Opcode::BitFieldSExtract : Opcode::BitFieldUExtract,
                     {base, offset, count});
}
U32 IREmitter::BitReverse(const U32& value) {
    return Emit<U32>(Opcode::BitReverse32, {value});
}
U32 IREmitter::BitCount(const U32U64& value){
    // The result is U32 for both input widths, which is why INT_BY_WIDTH takes the result type
    // separately.
    INT_BY_WIDTH(U32, value, BitCount32, BitCount64,
                 value)} U32 IREmitter::FindSMsb(const U32& value) {
    return Emit<U32>(Opcode::FindSMsb32, {value});
}
U32 IREmitter::FindUMsb(const U32U64& value){
    INT_BY_WIDTH(U32, value, FindUMsb32, FindUMsb64,
                 value)} U32 IREmitter::FindILsb(const U32U64& value){
    INT_BY_WIDTH(U32, value, FindILsb32, FindILsb64,
                 value)} U32 IREmitter::MaskedBitCount(const U32& value, const U32& mask,
                                                       bool flag) {
    // flag becomes a U1 immediate operand, so it is fixed when the instruction is built.
    return Emit<U32>(Opcode::MaskedBitCount32, {value, mask, Imm1(flag)});
}
U32 IREmitter::SMin(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::SMin32, {a, b});
}
U32 IREmitter::UMin(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::UMin32, {a, b});
}
// The I-prefixed min, max and three-operand forms only dispatch on is_signed to a builder that
// emits one 32-bit instruction.
U32 IREmitter::IMin(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMin(a, b) : UMin(a, b);
}
U32 IREmitter::SMax(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::SMax32, {a, b});
}
U32 IREmitter::UMax(const U32& a, const U32& b) {
    return Emit<U32>(Opcode::UMax32, {a, b});
}
U32 IREmitter::IMax(const U32& a, const U32& b, bool is_signed) {
    return is_signed ? SMax(a, b) : UMax(a, b);
}
U32 IREmitter::SMinTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMinTri32, {a, b, c});
}
U32 IREmitter::UMinTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMinTri32, {a, b, c});
}
U32 IREmitter::IMinTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMinTri(a, b, c) : UMinTri(a, b, c);
}
U32 IREmitter::SMaxTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMaxTri32, {a, b, c});
}
U32 IREmitter::UMaxTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMaxTri32, {a, b, c});
}
U32 IREmitter::IMaxTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMaxTri(a, b, c) : UMaxTri(a, b, c);
}
U32 IREmitter::SMedTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::SMedTri32, {a, b, c});
}
U32 IREmitter::UMedTri(const U32& a, const U32& b, const U32& c) {
    return Emit<U32>(Opcode::UMedTri32, {a, b, c});
}
U32 IREmitter::IMedTri(const U32& a, const U32& b, const U32& c, bool is_signed) {
    return is_signed ? SMedTri(a, b, c) : UMedTri(a, b, c);
}
// The operand order is value, min, max, 32-bit only.
U32 IREmitter::SClamp(const U32& value, const U32& min, const U32& max) {
    return Emit<U32>(Opcode::SClamp32, {value, min, max});
}
U32 IREmitter::UClamp(const U32& value, const U32& min, const U32& max) {
    return Emit<U32>(Opcode::UClamp32, {value, min, max});
}

// Equality has no signedness flag. The result is U1 for either width, and the operands must match
// in type.
U1 IREmitter::IEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSame(lhs, rhs);
    INT_BY_WIDTH(U1, lhs, IEqual32, IEqual64, lhs, rhs)
}
U1 IREmitter::INotEqual(const U32U64& lhs, const U32U64& rhs) {
    CheckSame(lhs, rhs);
    INT_BY_WIDTH(U1, lhs, INotEqual32, INotEqual64, lhs, rhs)
}

// Generates an ordering comparison. The operand width picks the 32- or 64-bit pair and is_signed
// picks S or U; for example, ILessThan(a, b, true) on U32 emits SLessThan32.
#define INT_COMPARE(name, s32, u32_, s64, u64_)                                                    \
    U1 IREmitter::name(const U32U64& lhs, const U32U64& rhs, bool is_signed) {                     \
        CheckSame(lhs, rhs);                                                                       \
        switch (lhs.Type()) {                                                                      \
        case Type::U32:                                                                            \
            return Emit<U1>(is_signed ? Opcode::s32 : Opcode::u32_, {lhs, rhs});                   \
        case Type::U64:                                                                            \
            return Emit<U1>(is_signed ? Opcode::s64 : Opcode::u64_, {lhs, rhs});                   \
        default:                                                                                   \
            THROW_INVALID_TYPE(lhs.Type());                                                        \
        }                                                                                          \
    }
INT_COMPARE(ILessThan, SLessThan32, ULessThan32, SLessThan64, ULessThan64)
INT_COMPARE(ILessThanEqual, SLessThanEqual32, ULessThanEqual32, SLessThanEqual64, ULessThanEqual64)
INT_COMPARE(IGreaterThan, SGreaterThan32, UGreaterThan32, SGreaterThan64, UGreaterThan64)
INT_COMPARE(IGreaterThanEqual, SGreaterThanEqual32, UGreaterThanEqual32, SGreaterThanEqual64,
            UGreaterThanEqual64)
#undef INT_COMPARE
#undef INT_BY_WIDTH

U1 IREmitter::LogicalOr(const U1& a, const U1& b) {
    // Logic on U1 values; Condition and FPOrdered build on LogicalNot, LogicalAnd and LogicalOr.
    return Emit<U1>(Opcode::LogicalOr, {a, b});
}
U1 IREmitter::LogicalAnd(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalAnd, {a, b});
}
U1 IREmitter::LogicalXor(const U1& a, const U1& b) {
    return Emit<U1>(Opcode::LogicalXor, {a, b});
}
U1 IREmitter::LogicalNot(const U1& value) {
    return Emit<U1>(Opcode::LogicalNot, {value});
}

// Both branches must share a type, and that type alone picks the opcode; the condition's type is
// not compared. Only U1, U32, F32 and U64 have a select opcode here, so anything else, such as
// F64, stops in UNREACHABLE_MSG.
Value IREmitter::Select(const U1& condition, const Value& true_value, const Value& false_value) {
    CheckSame(true_value, false_value);
    switch (true_value.Type()) {
    case Type::U1:
        return Emit(Opcode::SelectU1, {condition, true_value, false_value});
    case Type::U32:
        return Emit(Opcode::SelectU32, {condition, true_value, false_value});
    case Type::F32:
        return Emit(Opcode::SelectF32, {condition, true_value, false_value});
    case Type::U64:
        return Emit(Opcode::SelectU64, {condition, true_value, false_value});
    default:
        UNREACHABLE_MSG("Invalid type {}", true_value.Type());
    }
}

template <>
U32 IREmitter::BitCast<U32, U1>(const U1& value) {
    // Not a reinterpretation of bits, since a U1 has no 32-bit pattern: true becomes 1 and false
    // becomes 0 through Select. Both arms are U32 immediates, so SelectU32 is emitted.
    return U32{Select(value, Imm32(1u), Imm32(0u))};
}
template <>
U32 IREmitter::BitCast<U32, F32>(const F32& value) {
    // The real bit casts each map to one opcode and keep every bit; for example, 1.0f becomes
    // 0x3F800000.
    return Emit<U32>(Opcode::BitCastU32F32, {value});
}
template <>
F32 IREmitter::BitCast<F32, U32>(const U32& value) {
    return Emit<F32>(Opcode::BitCastF32U32, {value});
}
template <>
U16 IREmitter::BitCast<U16, F16>(const F16& value) {
    return Emit<U16>(Opcode::BitCastU16F16, {value});
}
template <>
F16 IREmitter::BitCast<F16, U16>(const U16& value) {
    return Emit<F16>(Opcode::BitCastF16U16, {value});
}

// ---- Conversions -------------------------------------------------------------------------

U32U64 IREmitter::ConvertFToS(size_t bitsize, const F32F64& value) {
    // Only 32-bit destinations are accepted, and this is checked before the source type. The
    // source then picks the opcode: (32, F64) emits ConvertS32F64, while (64, F32) is unreachable.
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        return Emit<U32U64>(Opcode::ConvertS32F32, {value});
    case Type::F64:
        return Emit<U32U64>(Opcode::ConvertS32F64, {value});
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
U32U64 IREmitter::ConvertFToU(size_t bitsize, const F32F64& value) {
    if (bitsize != 32) {
        UNREACHABLE_MSG("Invalid destination bitsize {}", bitsize);
    }
    switch (value.Type()) {
    case Type::F32:
        return Emit<U32U64>(Opcode::ConvertU32F32, {value});
    default:
        THROW_INVALID_TYPE(value.Type());
    }
}
// Dispatches on is_signed, so the destination-size rules of each half apply.
U32U64 IREmitter::ConvertFToI(size_t bitsize, bool is_signed, const F32F64& value) {
    return is_signed ? ConvertFToS(bitsize, value) : ConvertFToU(bitsize, value);
}
// The accepted (dest, src) pairs are (32, 32) and (64, 32). Only the sizes passed in are checked,
// not value's type.
F32F64 IREmitter::ConvertSToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF32S32, {value});
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF64S32, {value});
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}
// Unlike the signed form, this also accepts a 16-bit source for a 32-bit result, which emits
// ConvertF32U16. (64, 16) matches no branch and is unreachable.
F32F64 IREmitter::ConvertUToF(size_t dest_bitsize, size_t src_bitsize, const Value& value) {
    if (dest_bitsize == 32 && src_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF32U32, {value});
    }
    if (dest_bitsize == 32 && src_bitsize == 16) {
        return Emit<F32F64>(Opcode::ConvertF32U16, {value});
    }
    if (dest_bitsize == 64 && src_bitsize == 32) {
        return Emit<F32F64>(Opcode::ConvertF64U32, {value});
    }
    UNREACHABLE_MSG("Invalid bit size combination dst={} src={}", dest_bitsize, src_bitsize);
}
F32F64 IREmitter::ConvertIToF(size_t dest_bitsize, size_t src_bitsize, bool is_signed,
                              const Value& value) {
    // ConvertIToF(64, 32, false, v) ends in ConvertF64U32.
    return is_signed ? ConvertSToF(dest_bitsize, src_bitsize, value)
                     : ConvertUToF(dest_bitsize, src_bitsize, value);
}

// Each result size accepts only some source types: 8 and 16 from U32, 32 from U8 or U16, 64 from
// U32. Any mismatch breaks out to the shared message, so UConvert(64, a U16) and UConvert(32, a
// U32) both end there.
U8U16U32U64 IREmitter::UConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 8:
        if (type == Type::U32) {
            return Emit<U8U16U32U64>(Opcode::ConvertU8U32, {value});
        }
        break;
    case 16:
        if (type == Type::U32) {
            return Emit<U8U16U32U64>(Opcode::ConvertU16U32, {value});
        }
        break;
    case 32:
        if (type == Type::U8) {
            return Emit<U8U16U32U64>(Opcode::ConvertU32U8, {value});
        }
        if (type == Type::U16) {
            return Emit<U8U16U32U64>(Opcode::ConvertU32U16, {value});
        }
        break;
    case 64:
        if (type == Type::U32) {
            return Emit<U8U16U32U64>(Opcode::ConvertU64U32, {value});
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// Handles only 8- and 16-bit inputs widened to 32 bits. The inputs are typed U8 or U16; only the
// opcode names them signed.
U32 IREmitter::SConvert(size_t result_bitsize, const U8U16U32U64& value) {
    const Type type = value.Type();
    if (result_bitsize == 32 && type == Type::U8) {
        return Emit<U32>(Opcode::ConvertS32S8, {value});
    }
    if (result_bitsize == 32 && type == Type::U16) {
        return Emit<U32>(Opcode::ConvertS32S16, {value});
    }
    UNREACHABLE_MSG("Signed Conversion from {} to {} bits", type, result_bitsize);
}

// The allowed pairs are F32 to 16, F16 or F64 to 32, and F32 to 64. F16 to 64 and any same-width
// request end in the shared message.
F16F32F64 IREmitter::FPConvert(size_t result_bitsize, const F16F32F64& value) {
    const Type type = value.Type();
    switch (result_bitsize) {
    case 16:
        if (type == Type::F32) {
            return Emit<F16F32F64>(Opcode::ConvertF16F32, {value});
        }
        break;
    case 32:
        if (type == Type::F16) {
            return Emit<F16F32F64>(Opcode::ConvertF32F16, {value});
        }
        if (type == Type::F64) {
            return Emit<F16F32F64>(Opcode::ConvertF32F64, {value});
        }
        break;
    case 64:
        if (type == Type::F32) {
            return Emit<F16F32F64>(Opcode::ConvertF64F32, {value});
        }
        break;
    default:
        break;
    }
    UNREACHABLE_MSG("Conversion from {} to {} bits", type, result_bitsize);
}

// ---- Composites --------------------------------------------------------------------------

Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2) {
    // Two elements may be scalars or 2-vectors: two U32 give U32x2, and two U32x2 give the x2x2
    // form. The three- and four-element overloads accept scalars only.
    CheckSame(e1, e2);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x2, {e1, e2});
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x2, {e1, e2});
    case Type::U32x2:
        return Emit(Opcode::CompositeConstructU32x2x2, {e1, e2});
    case Type::F32x2:
        return Emit(Opcode::CompositeConstructF32x2x2, {e1, e2});
    default:
        THROW_INVALID_TYPE(e1.Type());
    }
}
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3) {
    CheckSame(e1, e2, e3);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x3, {e1, e2, e3});
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x3, {e1, e2, e3});
    default:
        THROW_INVALID_TYPE(e1.Type());
    }
}
Value IREmitter::CompositeConstruct(const Value& e1, const Value& e2, const Value& e3,
                                    const Value& e4) {
    CheckSame(e1, e2, e3, e4);
    switch (e1.Type()) {
    case Type::U32:
        return Emit(Opcode::CompositeConstructU32x4, {e1, e2, e3, e4});
    case Type::F32:
        return Emit(Opcode::CompositeConstructF32x4, {e1, e2, e3, e4});
    default:
        THROW_INVALID_TYPE(e1.Type());
    }
}
// Dispatches on the element count; a span of one or five elements is unreachable. The types are
// checked by the overload it calls, not here.
Value IREmitter::CompositeConstruct(std::span<const Value> values) {
    switch (values.size()) {
    case 2:
        return CompositeConstruct(values[0], values[1]);
    case 3:
        return CompositeConstruct(values[0], values[1], values[2]);
    case 4:
        return CompositeConstruct(values[0], values[1], values[2], values[3]);
    default:
        UNREACHABLE_MSG("Composite construct with {} elements, only 2-4 are supported",
                        values.size());
    }
}

// The lambda checks element against the vector's width before emitting and passes it as a U32
// immediate. For example, element 2 of an F32x3 emits CompositeExtractF32x3 with immediate 2,
// while element 3 stops.
Value IREmitter::CompositeExtract(const Value& vector, size_t element) {
    const auto read = [&](Opcode opcode, size_t limit) -> Value {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Emit(opcode, {vector, Imm32(static_cast<u32>(element))});
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return read(Opcode::CompositeExtractU32x2, 2);
    case Type::U32x3:
        return read(Opcode::CompositeExtractU32x3, 3);
    case Type::U32x4:
        return read(Opcode::CompositeExtractU32x4, 4);
    case Type::F32x2:
        return read(Opcode::CompositeExtractF32x2, 2);
    case Type::F32x3:
        return read(Opcode::CompositeExtractF32x3, 3);
    case Type::F32x4:
        return read(Opcode::CompositeExtractF32x4, 4);
    default:
        THROW_INVALID_TYPE(vector.Type());
    }
}

// Same bounds rule as CompositeExtract. The operand order is vector, object, index, and object's
// type is not compared with the vector's element type.
Value IREmitter::CompositeInsert(const Value& vector, const Value& object, size_t element) {
    const auto insert = [&](Opcode opcode, size_t limit) -> Value {
        if (element >= limit) {
            UNREACHABLE_MSG("Out of bounds element {}", element);
        }
        return Emit(opcode, {vector, object, Imm32(static_cast<u32>(element))});
    };
    switch (vector.Type()) {
    case Type::U32x2:
        return insert(Opcode::CompositeInsertU32x2, 2);
    case Type::U32x3:
        return insert(Opcode::CompositeInsertU32x3, 3);
    case Type::U32x4:
        return insert(Opcode::CompositeInsertU32x4, 4);
    case Type::F32x2:
        return insert(Opcode::CompositeInsertF32x2, 2);
    case Type::F32x3:
        return insert(Opcode::CompositeInsertF32x3, 3);
    case Type::F32x4:
        return insert(Opcode::CompositeInsertF32x4, 4);
    default:
        THROW_INVALID_TYPE(vector.Type());
    }
}

// The indices may go up to twice one vector's width: below 4 here, below 6 and 8 for the 3- and
// 4-wide overloads. The bound is checked before the type, and both vectors must share a type.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b) {
    CheckSame(vector1, vector2);
    if (a >= 4 || b >= 4) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}", a, b);
    }
    // Each index becomes a U32 immediate, so the lane pattern is fixed when the instruction is
    // built.
    const auto idx = [&](size_t i) { return Imm32(static_cast<u32>(i)); };
    switch (vector1.Type()) {
    case Type::U32x2:
        return Emit(Opcode::CompositeShuffleU32x2, {vector1, vector2, idx(a), idx(b)});
    case Type::F32x2:
        return Emit(Opcode::CompositeShuffleF32x2, {vector1, vector2, idx(a), idx(b)});
    default:
        THROW_INVALID_TYPE(vector1.Type());
    }
}
// 3-wide vectors, indices 0 to 5.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b,
                                  size_t c) {
    CheckSame(vector1, vector2);
    if (a >= 6 || b >= 6 || c >= 6) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}", a, b, c);
    }
    const auto idx = [&](size_t i) { return Imm32(static_cast<u32>(i)); };
    switch (vector1.Type()) {
    case Type::U32x3:
        return Emit(Opcode::CompositeShuffleU32x3, {vector1, vector2, idx(a), idx(b), idx(c)});
    case Type::F32x3:
        return Emit(Opcode::CompositeShuffleF32x3, {vector1, vector2, idx(a), idx(b), idx(c)});
    default:
        THROW_INVALID_TYPE(vector1.Type());
    }
}
// 4-wide vectors, indices 0 to 7.
Value IREmitter::CompositeShuffle(const Value& vector1, const Value& vector2, size_t a, size_t b,
                                  size_t c, size_t d) {
    CheckSame(vector1, vector2);
    if (a >= 8 || b >= 8 || c >= 8 || d >= 8) {
        UNREACHABLE_MSG("One or more out of bounds elements {}, {}, {}, {}", a, b, c, d);
    }
    const auto idx = [&](size_t i) { return Imm32(static_cast<u32>(i)); };
    switch (vector1.Type()) {
    case Type::U32x4:
        return Emit(Opcode::CompositeShuffleU32x4,
                    {vector1, vector2, idx(a), idx(b), idx(c), idx(d)});
    case Type::F32x4:
        return Emit(Opcode::CompositeShuffleF32x4,
                    {vector1, vector2, idx(a), idx(b), idx(c), idx(d)});
    default:
        THROW_INVALID_TYPE(vector1.Type());
    }
}

// Joins a two-element U32 vector into one U64, and Condition uses it to form the VCC mask. The
// unpack returns the vector as an untyped Value.
U64 IREmitter::PackUint2x32(const Value& vector) {
    return Emit<U64>(Opcode::PackUint2x32, {vector});
}
Value IREmitter::UnpackUint2x32(const U64& value) {
    return Emit(Opcode::UnpackUint2x32, {value});
}
// The F64 counterpart of the pack pair above, with the same untyped unpack result.
F64 IREmitter::PackDouble2x32(const Value& vector) {
    return Emit<F64>(Opcode::PackDouble2x32, {vector});
}
Value IREmitter::UnpackDouble2x32(const F64& value) {
    return Emit(Opcode::UnpackDouble2x32, {value});
}

// Accepts Unorm, Snorm, Uint, Sint and Float, where Float maps to the half-precision pack. Any
// other format stops, and its NumberFormatName text goes into the message.
U32 IREmitter::Pack2x16(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (Fmt(number_format)) {
    case Unorm:
        return Emit<U32>(Opcode::PackUnorm2x16, {vector});
    case Snorm:
        return Emit<U32>(Opcode::PackSnorm2x16, {vector});
    case Uint:
        return Emit<U32>(Opcode::PackUint2x16, {vector});
    case Sint:
        return Emit<U32>(Opcode::PackSint2x16, {vector});
    case Float:
        return Emit<U32>(Opcode::PackHalf2x16, {vector});
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", NumberFormatName(number_format));
    }
}
// Same accepted formats as Pack2x16; the result is untyped because its element type depends on the
// format.
Value IREmitter::Unpack2x16(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (Fmt(number_format)) {
    case Unorm:
        return Emit(Opcode::UnpackUnorm2x16, {value});
    case Snorm:
        return Emit(Opcode::UnpackSnorm2x16, {value});
    case Uint:
        return Emit(Opcode::UnpackUint2x16, {value});
    case Sint:
        return Emit(Opcode::UnpackSint2x16, {value});
    case Float:
        return Emit(Opcode::UnpackHalf2x16, {value});
    default:
        UNREACHABLE_MSG("Unsupported 2x16 number format: {}", NumberFormatName(number_format));
    }
}
// Unlike the 2x16 pair, the 4x8 pack and unpack have no Float case.
U32 IREmitter::Pack4x8(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (Fmt(number_format)) {
    case Unorm:
        return Emit<U32>(Opcode::PackUnorm4x8, {vector});
    case Snorm:
        return Emit<U32>(Opcode::PackSnorm4x8, {vector});
    case Uint:
        return Emit<U32>(Opcode::PackUint4x8, {vector});
    case Sint:
        return Emit<U32>(Opcode::PackSint4x8, {vector});
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", NumberFormatName(number_format));
    }
}
Value IREmitter::Unpack4x8(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (Fmt(number_format)) {
    case Unorm:
        return Emit(Opcode::UnpackUnorm4x8, {value});
    case Snorm:
        return Emit(Opcode::UnpackSnorm4x8, {value});
    case Uint:
        return Emit(Opcode::UnpackUint4x8, {value});
    case Sint:
        return Emit(Opcode::UnpackSint4x8, {value});
    default:
        UNREACHABLE_MSG("Unsupported 4x8 number format: {}", NumberFormatName(number_format));
    }
}
// Only Float is accepted for the 10_11_11 layout, in both directions.
U32 IREmitter::Pack10_11_11(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (Fmt(number_format)) {
    case Float:
        return Emit<U32>(Opcode::PackUfloat10_11_11, {vector});
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", NumberFormatName(number_format));
    }
}
Value IREmitter::Unpack10_11_11(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (Fmt(number_format)) {
    case Float:
        return Emit(Opcode::UnpackUfloat10_11_11, {value});
    default:
        UNREACHABLE_MSG("Unsupported 10_11_11 number format: {}", NumberFormatName(number_format));
    }
}
// The 2_10_10_10 layout takes the four integer-style formats in both directions, and Float is
// rejected.
U32 IREmitter::Pack2_10_10_10(AmdGpu::NumberFormat number_format, const Value& vector) {
    switch (Fmt(number_format)) {
    case Unorm:
        return Emit<U32>(Opcode::PackUnorm2_10_10_10, {vector});
    case Snorm:
        return Emit<U32>(Opcode::PackSnorm2_10_10_10, {vector});
    case Uint:
        return Emit<U32>(Opcode::PackUint2_10_10_10, {vector});
    case Sint:
        return Emit<U32>(Opcode::PackSint2_10_10_10, {vector});
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}",
                        NumberFormatName(number_format));
    }
}
Value IREmitter::Unpack2_10_10_10(AmdGpu::NumberFormat number_format, const U32& value) {
    switch (Fmt(number_format)) {
    case Unorm:
        return Emit(Opcode::UnpackUnorm2_10_10_10, {value});
    case Snorm:
        return Emit(Opcode::UnpackSnorm2_10_10_10, {value});
    case Uint:
        return Emit(Opcode::UnpackUint2_10_10_10, {value});
    case Sint:
        return Emit(Opcode::UnpackSint2_10_10_10, {value});
    default:
        UNREACHABLE_MSG("Unsupported 2_10_10_10 number format: {}",
                        NumberFormatName(number_format));
    }
}

// ---- Images ------------------------------------------------------------------------------

Value IREmitter::ImageHandle(const Value& descriptor0, const Value& descriptor1) {
    // Combines two descriptor values into an image handle; every image builder below takes a
    // handle as its first operand.
    return Emit(Opcode::ImageHandle, {descriptor0, descriptor1});
}
// Image builders pass the TextureInstInfo as the flags word, so depth_compare, offset_operand,
// gather_channel and the other fields travel with the instruction rather than as operands.
Value IREmitter::ImageSampleRaw(const Value& handle, const Value& sampler, const Value& address1,
                                const Value& address2, const Value& address3, const F32& address4,
                                TextureInstInfo info) {
    return Emit(Opcode::ImageSampleRaw, {handle, sampler, address1, address2, address3, address4},
                info.raw);
}
// The operands are handle, coords, bias, offset; the explicit form below puts lod where bias is.
Value IREmitter::ImageSampleImplicitLod(const Value& handle, const Value& coords, const F32& bias,
                                        const Value& offset, TextureInstInfo info) {
    return Emit(Opcode::ImageSampleImplicitLod, {handle, coords, bias, offset}, info.raw);
}
Value IREmitter::ImageSampleExplicitLod(const Value& handle, const Value& coords, const F32& lod,
                                        const Value& offset, TextureInstInfo info) {
    return Emit(Opcode::ImageSampleExplicitLod, {handle, coords, lod, offset}, info.raw);
}
// dref sits after coords and before bias or lod.
Value IREmitter::ImageSampleDrefImplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& bias, const Value& offset,
                                            TextureInstInfo info) {
    return Emit(Opcode::ImageSampleDrefImplicitLod, {handle, coords, dref, bias, offset}, info.raw);
}
Value IREmitter::ImageSampleDrefExplicitLod(const Value& handle, const Value& coords,
                                            const F32& dref, const F32& lod, const Value& offset,
                                            TextureInstInfo info) {
    return Emit(Opcode::ImageSampleDrefExplicitLod, {handle, coords, dref, lod, offset}, info.raw);
}
Value IREmitter::ImageGather(const Value& handle, const Value& coords, const Value& offset,
                             TextureInstInfo info) {
    return Emit(Opcode::ImageGather, {handle, coords, offset}, info.raw);
}
// Here dref comes last, after offset, unlike the sample Dref forms above.
Value IREmitter::ImageGatherDref(const Value& handle, const Value& coords, const Value& offset,
                                 const F32& dref, TextureInstInfo info) {
    return Emit(Opcode::ImageGatherDref, {handle, coords, offset, dref}, info.raw);
}
Value IREmitter::ImageGradient(const Value& handle, const Value& coords,
                               const Value& derivatives_dx, const Value& derivatives_dy,
                               const Value& offset, const F32& lod_clamp, TextureInstInfo info) {
    // Six operands in a fixed order: handle, coords, dx, dy, offset, lod_clamp.
    return Emit(Opcode::ImageGradient,
                {handle, coords, derivatives_dx, derivatives_dy, offset, lod_clamp}, info.raw);
}
Value IREmitter::ImageQueryDimension(const Value& handle, const U32& lod, const U1& has_mips,
                                     TextureInstInfo info) {
    // Emits the ImageQueryDimensions opcode, with has_mips as a U1 operand.
    return Emit(Opcode::ImageQueryDimensions, {handle, lod, has_mips}, info.raw);
}
Value IREmitter::ImageQueryLod(const Value& handle, const Value& coords, TextureInstInfo info) {
    return Emit(Opcode::ImageQueryLod, {handle, coords}, info.raw);
}
Value IREmitter::ImageRead(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, TextureInstInfo info) {
    return Emit(Opcode::ImageRead, {handle, coords, lod, multisampling}, info.raw);
}
void IREmitter::ImageWrite(const Value& handle, const Value& coords, const U32& lod,
                           const U32& multisampling, const Value& color, TextureInstInfo info) {
    // Takes ImageRead's operands followed by the color, and returns nothing.
    Emit(Opcode::ImageWrite, {handle, coords, lod, multisampling, color}, info.raw);
}
Value IREmitter::CubeFaceIndex(const Value& cube_coords) {
    return Emit(Opcode::CubeFaceIndex, {cube_coords});
}

// Generates a three-operand image atomic that emits the named 32-bit opcode; value's type is not
// checked.
#define IMAGE_ATOMIC(name, opcode)                                                                 \
    Value IREmitter::name(const Value& handle, const Value& coords, const Value& value,            \
                          TextureInstInfo info) {                                                  \
        return Emit(Opcode::opcode, {handle, coords, value}, info.raw);                            \
    }
IMAGE_ATOMIC(ImageAtomicIAdd, ImageAtomicIAdd32)
IMAGE_ATOMIC(ImageAtomicSMin, ImageAtomicSMin32)
IMAGE_ATOMIC(ImageAtomicUMin, ImageAtomicUMin32)
IMAGE_ATOMIC(ImageAtomicSMax, ImageAtomicSMax32)
IMAGE_ATOMIC(ImageAtomicUMax, ImageAtomicUMax32)
IMAGE_ATOMIC(ImageAtomicFMin, ImageAtomicFMin32)
IMAGE_ATOMIC(ImageAtomicFMax, ImageAtomicFMax32)
IMAGE_ATOMIC(ImageAtomicInc, ImageAtomicInc32)
IMAGE_ATOMIC(ImageAtomicDec, ImageAtomicDec32)
IMAGE_ATOMIC(ImageAtomicAnd, ImageAtomicAnd32)
IMAGE_ATOMIC(ImageAtomicOr, ImageAtomicOr32)
IMAGE_ATOMIC(ImageAtomicXor, ImageAtomicXor32)
IMAGE_ATOMIC(ImageAtomicExchange, ImageAtomicExchange32)
#undef IMAGE_ATOMIC

Value IREmitter::ImageAtomicIMin(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    // is_signed only chooses which generated builder runs; each of them emits one instruction.
    return is_signed ? ImageAtomicSMin(handle, coords, value, info)
                     : ImageAtomicUMin(handle, coords, value, info);
}
Value IREmitter::ImageAtomicIMax(const Value& handle, const Value& coords, const Value& value,
                                 bool is_signed, TextureInstInfo info) {
    return is_signed ? ImageAtomicSMax(handle, coords, value, info)
                     : ImageAtomicUMax(handle, coords, value, info);
}
Value IREmitter::ImageAtomicCmpSwap(const Value& handle, const Value& coords, const Value& value,
                                    const Value& cmp_value, TextureInstInfo info) {
    // value comes before cmp_value, the same order as BufferAtomicCmpSwap.
    return Emit(Opcode::ImageAtomicCmpSwap32, {handle, coords, value, cmp_value}, info.raw);
}

} // namespace Shader::IR
