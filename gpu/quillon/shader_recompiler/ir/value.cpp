/*
 * Holds the out-of-line parts of Value: the cold stop functions its inline checks call, the phi
 * test, the hash used for value numbering and the equality of immediates. Hash and SameImmediate
 * switch on the stored kind and read only the union member of that width.
 */
#include "shader_recompiler/ir/value.h"

#include <cstring>

namespace Shader::IR {

void StopOnValueKind(IR::Type kind, IR::Type wanted) {
    ASSERT_MSG(false, "Value of kind {} read as {}", kind, wanted);
}

void StopOnNonInstruction() {
    // The same words as the check written in place would give.
    ASSERT_MSG(false, "{}", "type == Type::Opaque");
}

void StopOnIncompatibleTypes(IR::Type accepted, IR::Type type) {
    ASSERT_MSG(false, "Incompatible types {} and {}", accepted, type);
}

bool Value::IsPhi() const noexcept {
    // The && makes sure inst is read only when the value holds an instruction.
    return type == Type::Opaque && inst->GetOpcode() == Opcode::Phi;
}

namespace {
constexpr u64 kGolden = 0x9E3779B9ull;

// Combines a payload with the kind's own hash, so equal payloads of different kinds usually hash
// apart.
constexpr u64 Mix(u64 value, u64 seed) {
    return value ^ ((value << 12) + (value >> 4) + seed + kGolden);
}
} // namespace

u64 Value::Hash() const {
    const u64 t = static_cast<u64>(type);
    const u64 h = t ^ ((t << 12) + (t >> 4) + kGolden);
    switch (type) {
    case Type::Void:
        return h;
    case Type::Opaque:
        // An instruction value hashes by its address, which agrees with operator== comparing
        // instruction pointers.
        return reinterpret_cast<u64>(inst);
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        return Mix(static_cast<u64>(imm_u32), h);
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return Mix(imm_u64, h);
    case Type::U1:
    case Type::U8:
        return Mix(static_cast<u64>(imm_u8), h);
    case Type::U16:
    case Type::F16:
        return Mix(static_cast<u64>(imm_u16), h);
    default:
        break;
    }
    // Kinds without a case here, such as StringLiteral, VirtualReg and Patch, cannot be hashed and
    // stop.
    UNREACHABLE_MSG("Invalid type {}", type);
}

bool Value::SameImmediate(const Value& other) const {
    switch (type) {
    case Type::Void:
        return true;
    case Type::Opaque:
        return inst == other.inst;
    case Type::Attribute:
    case Type::U64:
    case Type::F64:
        return imm_u64 == other.imm_u64;
    case Type::ScalarReg:
    case Type::VectorReg:
    case Type::U32:
    case Type::F32:
        return imm_u32 == other.imm_u32;
    case Type::U1:
    case Type::U8:
        return imm_u8 == other.imm_u8;
    case Type::U16:
    case Type::F16:
        return imm_u16 == other.imm_u16;
    case Type::StringLiteral:
        // Literals compare by their text rather than by pointer, and strcmp needs both pointers to
        // be non-null.
        return std::strcmp(string_literal, other.string_literal) == 0;
    default:
        break;
    }
    UNREACHABLE_MSG("Invalid type {}", type);
}

} // namespace Shader::IR
