// Bit casts and the packing and unpacking of the normalized, integer, half-float, packed-float
// and 10-10-10-2 formats. Packed vectors travel as float vectors also when they hold integer
// patterns: packers bit-cast them to unsigned first, unpackers bit-cast back.

#include <array>

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {

// Bit range of one packed field: offset is the lowest bit and size the width, both in bits.
struct BitField {
    u32 offset;
    u32 size;
};

// Created on first use and cached in ctx.F16[1], so the 16-bit float type is declared once per
// context, and only when a cast needs it.
Id F16(EmitContext& ctx) {
    if (!ctx.F16[1]) {
        ctx.F16[1] = ctx.Name(ctx.TypeFloat(16), "f16_id");
    }
    return ctx.F16[1];
}

// Same lazy caching for the 64-bit float type, in ctx.F64[1].
Id F64(EmitContext& ctx) {
    if (!ctx.F64[1]) {
        ctx.F64[1] = ctx.Name(ctx.TypeFloat(64), "f64_id");
    }
    return ctx.F64[1];
}

// values[0] is the base and values[i] is inserted at fields[i-1], so fields needs values.size()-1
// entries. OpBitFieldInsert takes only the low `size` bits of each inserted value and overwrites
// the base there.
Id InsertBitFields(EmitContext& ctx, std::span<const Id> values, std::span<const BitField> fields) {
    Id result = values[0];
    for (size_t i = 1; i < values.size(); ++i) {
        const BitField& field = fields[i - 1];
        result = ctx.OpBitFieldInsert(ctx.U32[1], result, values[i], ctx.ConstU32(field.offset),
                                      ctx.ConstU32(field.size));
    }
    return result;
}

template <bool is_signed>
std::array<Id, 4> ExtractBitFields(EmitContext& ctx, Id value,
                                   std::span<const BitField, 4> fields) {
    std::array<Id, 4> result{};
    // Signed extraction sign-extends: the 2-bit field 0b10 gives -2 and the 10-bit field 0x3FF
    // gives -1, while unsigned extraction gives 2 and 1023.
    for (size_t i = 0; i < 4; ++i) {
        const Id offset = ctx.ConstU32(fields[i].offset);
        const Id size = ctx.ConstU32(fields[i].size);
        result[i] = is_signed ? ctx.OpBitFieldSExtract(ctx.U32[1], value, offset, size)
                              : ctx.OpBitFieldUExtract(ctx.U32[1], value, offset, size);
    }
    return result;
}

// Expects a four-component u32 vector and returns each component as its own u32 id.
std::array<Id, 4> Components(EmitContext& ctx, Id vector) {
    std::array<Id, 4> result{};
    for (u32 i = 0; i < 4; ++i) {
        result[i] = ctx.OpCompositeExtract(ctx.U32[1], vector, i);
    }
    return result;
}

// Four bytes, with component 0 in bits 0..7.
constexpr std::array<BitField, 4> Fields8{{{0, 8}, {8, 8}, {16, 8}, {24, 8}}};
// Three 10-bit fields from bit 0 upward and a 2-bit field in bits 30..31.
constexpr std::array<BitField, 4> Fields10_2{{{0, 10}, {10, 10}, {20, 10}, {30, 2}}};

// Component 0 is the base and fields 1..3 are inserted over it. Those three fields cover every bit
// above field 0, so the base's high bits are overwritten without a mask. For example, with
// Fields8, (0x1FF, 2, 3, 4) packs to 0x040302FF.
Id Pack4(EmitContext& ctx, Id value, std::span<const BitField, 4> fields) {
    const auto c = Components(ctx, ctx.OpBitcast(ctx.U32[4], value));
    return InsertBitFields(ctx, c, std::span<const BitField>(fields.data() + 1, 3));
}

template <bool is_signed>
Id Unpack4(EmitContext& ctx, Id value, std::span<const BitField, 4> fields) {
    // Fields come back as the bits of a float vector, matching how packed vectors travel.
    const auto parts = ExtractBitFields<is_signed>(ctx, value, fields);
    return ctx.OpBitcast(ctx.F32[4], ctx.OpCompositeConstruct(ctx.U32[4], parts));
}

} // namespace

Id EmitBitCastU16F16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U16, value);
}
Id EmitBitCastU32F32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[1], value);
}
Id EmitBitCastF16U16(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(F16(ctx), value);
}
Id EmitBitCastF32U32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.F32[1], value);
}
Id EmitPackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U64, value);
}
Id EmitUnpackUint2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}
Id EmitPackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(F64(ctx), value);
}
Id EmitUnpackDouble2x32(EmitContext& ctx, Id value) {
    return ctx.OpBitcast(ctx.U32[2], value);
}

Id EmitPackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450PackUnorm2x16, value);
}
Id EmitUnpackUnorm2x16(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[2], GLSLstd450UnpackUnorm2x16, value);
}
Id EmitPackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450PackSnorm2x16, value);
}
Id EmitUnpackSnorm2x16(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[2], GLSLstd450UnpackSnorm2x16, value);
}
Id EmitPackUint2x16(EmitContext& ctx, Id value) {
    // x fills the low half and the low 16 bits of y replace the high half; for example, x
    // 0x00052345 and y 1 give 0x00012345.
    const Id unsigned_value = ctx.OpBitcast(ctx.U32[2], value);
    const Id x = ctx.OpCompositeExtract(ctx.U32[1], unsigned_value, 0u);
    const Id y = ctx.OpCompositeExtract(ctx.U32[1], unsigned_value, 1u);
    return ctx.OpBitFieldInsert(ctx.U32[1], x, y, ctx.ConstU32(16u), ctx.ConstU32(16u));
}
Id EmitUnpackUint2x16(EmitContext& ctx, Id value) {
    const Id lo = ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.u32_zero_value, ctx.ConstU32(16u));
    const Id hi = ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.ConstU32(16u), ctx.ConstU32(16u));
    return ctx.OpBitcast(ctx.F32[2], ctx.OpCompositeConstruct(ctx.U32[2], lo, hi));
}
// Insertion keeps only the low 16 bits whatever the sign, so the unsigned packer serves signed
// input too: -1 packs to 0xFFFF in its half.
Id EmitPackSint2x16(EmitContext& ctx, Id value) {
    return EmitPackUint2x16(ctx, value);
}
Id EmitUnpackSint2x16(EmitContext& ctx, Id value) {
    // Sign extension restores negatives, so the half 0xFFFF reads back as -1, where the unsigned
    // unpacker gives 65535.
    const Id lo = ctx.OpBitFieldSExtract(ctx.U32[1], value, ctx.u32_zero_value, ctx.ConstU32(16u));
    const Id hi = ctx.OpBitFieldSExtract(ctx.U32[1], value, ctx.ConstU32(16u), ctx.ConstU32(16u));
    return ctx.OpBitcast(ctx.F32[2], ctx.OpCompositeConstruct(ctx.U32[2], lo, hi));
}
Id EmitPackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450PackHalf2x16, value);
}
Id EmitUnpackHalf2x16(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[2], GLSLstd450UnpackHalf2x16, value);
}
Id EmitPackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450PackUnorm4x8, value);
}
Id EmitUnpackUnorm4x8(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[4], GLSLstd450UnpackUnorm4x8, value);
}
Id EmitPackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.U32[1], GLSLstd450PackSnorm4x8, value);
}
Id EmitUnpackSnorm4x8(EmitContext& ctx, Id value) {
    return ctx.GLSL(ctx.F32[4], GLSLstd450UnpackSnorm4x8, value);
}
Id EmitPackUint4x8(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields8);
}
Id EmitUnpackUint4x8(EmitContext& ctx, Id value) {
    return Unpack4<false>(ctx, value, Fields8);
}
Id EmitPackSint4x8(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields8);
}
Id EmitUnpackSint4x8(EmitContext& ctx, Id value) {
    return Unpack4<true>(ctx, value, Fields8);
}

Id EmitPackUfloat10_11_11(EmitContext& ctx, Id value) {
    // Layout is x in bits 0..10, y in bits 11..21 and z in bits 22..31. The conversions to the
    // small float formats are functions held in ctx.
    const Id x = ctx.OpCompositeExtract(ctx.F32[1], value, 0u);
    const Id y = ctx.OpCompositeExtract(ctx.F32[1], value, 1u);
    const Id z = ctx.OpCompositeExtract(ctx.F32[1], value, 2u);
    const Id a = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, x);
    const Id b = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf11, y);
    const Id c = ctx.OpFunctionCall(ctx.U32[1], ctx.f32_to_uf10, z);
    const Id xy = ctx.OpBitFieldInsert(ctx.U32[1], a, b, ctx.ConstU32(11u), ctx.ConstU32(11u));
    return ctx.OpBitFieldInsert(ctx.U32[1], xy, c, ctx.ConstU32(22u), ctx.ConstU32(10u));
}
Id EmitUnpackUfloat10_11_11(EmitContext& ctx, Id value) {
    // Uses the same field positions as the packer; each field is widened to f32 by ctx's helper
    // functions.
    const Id a = ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.u32_zero_value, ctx.ConstU32(11u));
    const Id b = ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.ConstU32(11u), ctx.ConstU32(11u));
    const Id c = ctx.OpBitFieldUExtract(ctx.U32[1], value, ctx.ConstU32(22u), ctx.ConstU32(10u));
    const Id x = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, a);
    const Id y = ctx.OpFunctionCall(ctx.F32[1], ctx.uf11_to_f32, b);
    const Id z = ctx.OpFunctionCall(ctx.F32[1], ctx.uf10_to_f32, c);
    return ctx.OpCompositeConstruct(ctx.F32[3], x, y, z);
}

Id EmitPackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Clamps to [0,1], scales by 1023 for xyz and 3 for w, then rounds to nearest even. For
    // example, 0.5 gives 511.5, which rounds to 512.
    const Id clamped = ctx.GLSL(ctx.F32[4], GLSLstd450FClamp, value, ctx.ConstF32x(0, 0, 0, 0),
                                ctx.ConstF32x(1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, ctx.ConstF32x(1023, 1023, 1023, 3));
    const Id rounded = ctx.GLSL(ctx.F32[4], GLSLstd450RoundEven, scaled);
    const Id as_uint = ctx.OpConvertFToU(ctx.U32[4], rounded);
    // The integer packer takes a float-typed vector, so the u32 results are bitcast before the
    // call.
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], as_uint));
}
Id EmitUnpackUnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Divides each unsigned field by its maximum: field 512 gives about 0.5005, and alpha 3 gives
    // 1.0.
    const auto parts = ExtractBitFields<false>(ctx, value, Fields10_2);
    const Id as_uint = ctx.OpCompositeConstruct(ctx.U32[4], parts);
    const Id as_float = ctx.OpConvertUToF(ctx.F32[4], as_uint);
    return ctx.OpFDiv(ctx.F32[4], as_float, ctx.ConstF32x(1023, 1023, 1023, 3));
}
Id EmitPackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Clamps to [-1,1] and scales by 511 for xyz and 1 for w, so -1.0 becomes -511 and the top
    // field can only receive -1, 0 or 1.
    const Id clamped = ctx.GLSL(ctx.F32[4], GLSLstd450FClamp, value, ctx.ConstF32x(-1, -1, -1, -1),
                                ctx.ConstF32x(1, 1, 1, 1));
    const Id scaled = ctx.OpFMul(ctx.F32[4], clamped, ctx.ConstF32x(511, 511, 511, 1));
    const Id rounded = ctx.GLSL(ctx.F32[4], GLSLstd450RoundEven, scaled);
    const Id as_int = ctx.OpConvertFToS(ctx.U32[4], rounded);
    return EmitPackUint2_10_10_10(ctx, ctx.OpBitcast(ctx.F32[4], as_int));
}
Id EmitUnpackSnorm2_10_10_10(EmitContext& ctx, Id value) {
    // Signed extraction gives the three 10-bit fields the range -512..511 and the top field -2..1
    // before division.
    const auto parts = ExtractBitFields<true>(ctx, value, Fields10_2);
    const Id as_int = ctx.OpCompositeConstruct(ctx.U32[4], parts);
    const Id as_float = ctx.OpConvertSToF(ctx.F32[4], as_int);
    const Id normalized = ctx.OpFDiv(ctx.F32[4], as_float, ctx.ConstF32x(511, 511, 511, 1));
    // The most negative field values would fall below -1 (-512/511, -2): they read as -1.
    return ctx.GLSL(ctx.F32[4], GLSLstd450FMax, normalized, ctx.ConstF32x(-1, -1, -1, -1));
}
Id EmitPackUint2_10_10_10(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields10_2);
}
Id EmitUnpackUint2_10_10_10(EmitContext& ctx, Id value) {
    return Unpack4<false>(ctx, value, Fields10_2);
}
Id EmitPackSint2_10_10_10(EmitContext& ctx, Id value) {
    return Pack4(ctx, value, Fields10_2);
}
Id EmitUnpackSint2_10_10_10(EmitContext& ctx, Id value) {
    return Unpack4<true>(ctx, value, Fields10_2);
}

} // namespace Shader::Backend::SPIRV
