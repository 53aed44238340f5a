// Numeric conversions. Integer results are typed unsigned; narrow sources arrive as the IR's
// 8- and 16-bit values.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"

namespace Shader::Backend::SPIRV {

namespace {
// Emits SPIR-V for the IR's numeric conversions, one function per pair of source and destination
// types, each a single conversion instruction whose result type comes from the emit context. The
// 16- and 64-bit float types are not assumed to exist. The F16 and F64 helpers declare them on
// first use and cache the Id in ctx.F16[1] and ctx.F64[1], so a module only declares them when
// some conversion needs them. Float-to-signed and signed-widening conversions still name the
// 32-bit unsigned type, because SPIR-V takes signedness from the opcode and not from the result
// type.
Id F16(EmitContext& ctx) {
    if (!ctx.F16[1]) {
        ctx.F16[1] = ctx.Name(ctx.TypeFloat(16), "f16_id");
    }
    return ctx.F16[1];
}
// Declares the 64-bit float type lazily, the same way as F16. Later calls return the cached Id.
Id F64(EmitContext& ctx) {
    if (!ctx.F64[1]) {
        ctx.F64[1] = ctx.Name(ctx.TypeFloat(64), "f64_id");
    }
    return ctx.F64[1];
}
} // namespace

Id EmitConvertS32F32(EmitContext& ctx, Id value) {
    return ctx.OpConvertFToS(ctx.U32[1], value);
}
Id EmitConvertS32F64(EmitContext& ctx, Id value) {
    return ctx.OpConvertFToS(ctx.U32[1], value);
}
Id EmitConvertU32F32(EmitContext& ctx, Id value) {
    return ctx.OpConvertFToU(ctx.U32[1], value);
}
Id EmitConvertF16F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(F16(ctx), value);
}
Id EmitConvertF32F16(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}
Id EmitConvertF32F64(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(ctx.F32[1], value);
}
Id EmitConvertF64F32(EmitContext& ctx, Id value) {
    return ctx.OpFConvert(F64(ctx), value);
}
Id EmitConvertF32S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(ctx.F32[1], value);
}
Id EmitConvertF32U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(ctx.F32[1], value);
}
Id EmitConvertF64S32(EmitContext& ctx, Id value) {
    return ctx.OpConvertSToF(F64(ctx), value);
}
Id EmitConvertF64U32(EmitContext& ctx, Id value) {
    return ctx.OpConvertUToF(F64(ctx), value);
}
Id EmitConvertF32U16(EmitContext& ctx, Id value) {
    // The source already is a 16-bit value: a width conversion to 16 bits would be invalid.
    return ctx.OpConvertUToF(ctx.F32[1], value);
}
// OpUConvert to a narrower type keeps only the low bits, so 0x12345 becomes 0x2345.
Id EmitConvertU16U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U16, value);
}
// Widening with OpUConvert zero-extends, so 0xFFFF becomes 0x0000FFFF.
Id EmitConvertU32U16(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}
Id EmitConvertU64U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U64, value);
}
Id EmitConvertU8U32(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U8, value);
}
Id EmitConvertU32U8(EmitContext& ctx, Id value) {
    return ctx.OpUConvert(ctx.U32[1], value);
}
// OpSConvert sign-extends the 8-bit value, so 0x80 becomes 0xFFFFFF80, the bits of -128.
Id EmitConvertS32S8(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}
Id EmitConvertS32S16(EmitContext& ctx, Id value) {
    return ctx.OpSConvert(ctx.U32[1], value);
}

} // namespace Shader::Backend::SPIRV
