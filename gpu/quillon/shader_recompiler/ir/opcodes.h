/*
 * Builds the opcode enum and its metadata from the single list in opcodes.inc, which is expanded
 * three times: once for the enumerators, once for META_TABLE and once for NUM_ARGS. Each expansion
 * keeps the list's order, so an opcode's enum value is also its index into both tables. The lookup
 * functions below therefore just cast the opcode to an index. An opcode's argument count is the
 * position of the first Void in its argument types.
 */
#pragma once

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "common/types.h"
#include "shader_recompiler/ir/type.h"

namespace Shader::IR {

// Enumerators run 0, 1, 2… in opcodes.inc order, and that same number indexes META_TABLE and
// NUM_ARGS.
enum class Opcode : u32 {
#define OPCODE(name, ...) name,
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

namespace Detail {

struct OpcodeMeta {
    std::string_view name;
    Type type;
    // Holds at most six argument types; the argument count stops at the first Void entry.
    std::array<Type, 6> arg_types;
};

// Short aliases for the table below.
constexpr Type Void{Type::Void};
constexpr Type Opaque{Type::Opaque};
constexpr Type ScalarReg{Type::ScalarReg};
constexpr Type VectorReg{Type::VectorReg};
constexpr Type VirtualReg{Type::VirtualReg};
constexpr Type Attribute{Type::Attribute};
constexpr Type Patch{Type::Patch};
constexpr Type U1{Type::U1};
constexpr Type U8{Type::U8};
constexpr Type U16{Type::U16};
constexpr Type U32{Type::U32};
constexpr Type U64{Type::U64};
constexpr Type F16{Type::F16};
constexpr Type F32{Type::F32};
constexpr Type F64{Type::F64};
constexpr Type U32x2{Type::U32x2};
constexpr Type U32x3{Type::U32x3};
constexpr Type U32x4{Type::U32x4};
constexpr Type F16x2{Type::F16x2};
constexpr Type F16x3{Type::F16x3};
constexpr Type F16x4{Type::F16x4};
constexpr Type F32x2{Type::F32x2};
constexpr Type F32x3{Type::F32x3};
constexpr Type F32x4{Type::F32x4};
constexpr Type F64x2{Type::F64x2};
constexpr Type F64x3{Type::F64x3};
constexpr Type F64x4{Type::F64x4};
constexpr Type StringLiteral{Type::StringLiteral};

constexpr OpcodeMeta META_TABLE[]{
#define OPCODE(name_token, type_token, ...)                                                        \
    OpcodeMeta{                                                                                    \
        .name{#name_token},                                                                        \
        .type = type_token,                                                                        \
        .arg_types{__VA_ARGS__},                                                                   \
    },
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

// Counts the leading non-Void entries, so U32, F32, Void gives 2; with six non-Void entries find
// returns end() and the count is 6.
constexpr size_t CalculateNumArgsOf(Opcode op) {
    const auto& arg_types{META_TABLE[static_cast<size_t>(op)].arg_types};
    return static_cast<size_t>(std::distance(
        arg_types.begin(), std::find(arg_types.begin(), arg_types.end(), Type::Void)));
}

// Counts are worked out at compile time, so NumArgsOf needs only one table read; a u8 holds them
// because the largest is 6.
constexpr u8 NUM_ARGS[]{
#define OPCODE(name_token, type_token, ...) static_cast<u8>(CalculateNumArgsOf(Opcode::name_token)),
#include "shader_recompiler/ir/opcodes.inc"
#undef OPCODE
};

} // namespace Detail

constexpr size_t NumOpcodes = std::size(Detail::META_TABLE);
// Compilation fails whenever opcodes.inc gains or loses an entry, until this count is changed to
// match.
static_assert(NumOpcodes == 415);

/// Result type of an opcode as the table gives it.
constexpr Type TypeOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].type;
}

/// Number of fixed arguments of an opcode (0 for Phi).
constexpr size_t NumArgsOf(Opcode op) {
    return static_cast<size_t>(Detail::NUM_ARGS[static_cast<size_t>(op)]);
}

/// Type of argument `index` of an opcode.
constexpr Type ArgTypeOf(Opcode op, size_t index) {
    // `index` is not checked against the array; it must be below 6.
    return Detail::META_TABLE[static_cast<size_t>(op)].arg_types[index];
}

/// Name of an opcode.
constexpr std::string_view NameOf(Opcode op) {
    return Detail::META_TABLE[static_cast<size_t>(op)].name;
}

} // namespace Shader::IR

// Lets fmt print an Opcode by its table name, as the UNREACHABLE_MSG messages do.
template <>
struct fmt::formatter<Shader::IR::Opcode> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(Shader::IR::Opcode op, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(Shader::IR::NameOf(op), ctx);
    }
};
