// Atomics on shared memory, guest buffers and storage images. Every atomic uses Device scope and
// relaxed semantics and returns the value memory held before the operation; ordering against other
// accesses is the barriers' job.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/backend/spirv/spirv_shared_memory.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

namespace {

// Builds the scope operand as a u32 constant, the form SPIR-V expects for scope; every helper
// below passes it straight after the pointer.
Id Scope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
}

// Emits a read-modify-write atomic with operands pointer, scope, semantics, value; the zero
// constant fills the semantics slot, and the result of type `type` is the value memory held before
// the operation.
template <spv::Op op>
Id Atomic(EmitContext& ctx, Id type, Id pointer, Id value) {
    return ctx.Op(op, type, pointer, Scope(ctx), ctx.u32_zero_value, value);
}

// Same operand layout as Atomic but without a value operand, for increment and decrement, which
// add or subtract one implicitly.
template <spv::Op op>
Id AtomicNoValue(EmitContext& ctx, Id type, Id pointer) {
    return ctx.Op(op, type, pointer, Scope(ctx), ctx.u32_zero_value);
}

// The two zero operands are the semantics for the equal and unequal outcomes. `value` is stored
// only when memory equals `comparator`, and the old value is returned either way, so a caller
// learns whether the swap happened by comparing the result with `comparator`.
Id CompareExchange(EmitContext& ctx, Id type, Id pointer, Id value, Id comparator) {
    return ctx.OpAtomicCompareExchange(type, pointer, Scope(ctx), ctx.u32_zero_value,
                                       ctx.u32_zero_value, value, comparator);
}

// A 64-bit shared pointer is refused when SharedWidthSplit reports that shared memory is also
// accessed at other widths. Otherwise the offset resolves like the 32-bit path, with width 64.
Id SharedPointer64(EmitContext& ctx, Id offset) {
    if (SharedWidthSplit(ctx, 64)) {
        SHADER_ASSERT_FAIL("Assertion Failed!\n64-bit shared atomics need explicit workgroup "
                           "layouts when shared memory is also accessed with other widths");
    }
    return SharedPointer(ctx, offset, 64);
}

// Pairs the 32-bit shared pointer with a u32 result type; the offset goes to SharedPointer
// unchanged, so its unit is whatever SharedPointer expects.
template <spv::Op op>
Id SharedAtomicU32(EmitContext& ctx, Id offset, Id value) {
    return Atomic<op>(ctx, ctx.U32[1], SharedPointer(ctx, offset, 32), value);
}

template <spv::Op op>
Id SharedAtomicU64(EmitContext& ctx, Id offset, Id value) {
    return Atomic<op>(ctx, ctx.U64, SharedPointer64(ctx, offset), value);
}

// Picks which typed alias of a buffer an atomic goes through: u32 for integer ops and the float
// fallback, f32 for native float min/max, and u64 for 64-bit ops.
enum class View { U32, F32, U64 };

// Resolves a pointer to one element of the chosen view; `address` counts elements of that view,
// not bytes.
Id BufferPointer(EmitContext& ctx, u32 handle, Id address, View view) {
    // Handles index ctx.buffers directly, so an out-of-range handle stops emission before the
    // vector is read.
    if (handle >= ctx.buffers.size()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nbuffer handle {} of {}", handle, ctx.buffers.size());
    }
    const auto& buffer = ctx.buffers[handle];
    const EmitContext::BufferSpv& spv = view == View::U32   ? buffer.u32_view
                                        : view == View::F32 ? buffer.f32_view
                                                            : buffer.u64_view;
    // The buffer's base offset is kept per element width: 64-bit views add the qword offset and
    // the others add the dword offset. For example, address 5 with offset_dwords 8 reaches u32
    // element 13.
    const Id offset = view == View::U64 ? buffer.offset_qwords : buffer.offset_dwords;
    // A view with a null id was not declared for this buffer, so an atomic cannot be formed
    // through it.
    if (!spv.id) {
        SHADER_ASSERT_FAIL("Assertion Failed!\natomic on buffer {} without its element view",
                           handle);
    }
    // A null offset id means the buffer starts at element 0, so no add is emitted.
    if (offset) {
        address = ctx.OpIAdd(ctx.U32[1], address, offset);
    }
    // Index 0 selects the first member of the buffer block, and `address` then selects the element
    // within it.
    return ctx.OpAccessChain(spv.pointer_type, spv.id, ctx.u32_zero_value, address);
}

template <spv::Op op>
Id BufferAtomicU32(EmitContext& ctx, u32 handle, Id address, Id value) {
    return Atomic<op>(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, View::U32), value);
}

template <spv::Op op>
Id BufferAtomicU64(EmitContext& ctx, u32 handle, Id address, Id value) {
    return Atomic<op>(ctx, ctx.U64, BufferPointer(ctx, handle, address, View::U64), value);
}

/// Float minimum or maximum on the integer pattern of the floats: non-negative floats order like
/// signed integers, negative ones in reverse unsigned order. Exactly one integer atomic runs.
Id FloatMinMaxFallback(EmitContext& ctx, Id pointer, Id value, bool is_min) {
    // Works on the raw float bits so that only integer atomics are needed.
    const Id bits = ctx.OpBitcast(ctx.U32[1], value);
    // Only the sign of the incoming value picks the op, yet the ordering still holds for either
    // sign in memory. For example, for min with value -2.0 (0xC0000000) and memory -1.0
    // (0xBF800000), UMax keeps 0xC0000000. Memory holding any non-negative float has bit 31 clear,
    // so the negative value also wins there.
    const Id negative = ctx.OpINotEqual(
        ctx.U1[1], ctx.OpBitFieldUExtract(ctx.U32[1], bits, ctx.ConstU32(31u), ctx.u32_one_value),
        ctx.u32_zero_value);
    const Id negative_label = ctx.AllocId();
    const Id positive_label = ctx.AllocId();
    const Id merge_label = ctx.AllocId();
    // The merge declaration must precede the conditional branch; both arms rejoin at merge_label,
    // where the phi picks the result of whichever arm ran.
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(negative, negative_label, positive_label);
    ctx.AddLabel(negative_label);
    const Id negative_result = is_min
                                   ? Atomic<spv::Op::OpAtomicUMax>(ctx, ctx.U32[1], pointer, bits)
                                   : Atomic<spv::Op::OpAtomicUMin>(ctx, ctx.U32[1], pointer, bits);
    ctx.OpBranch(merge_label);
    ctx.AddLabel(positive_label);
    // For non-negative values, signed integer order matches float order: 1.0 (0x3F800000) is below
    // 2.0 (0x40000000) as an integer too. A negative value in memory counts as a smaller signed
    // integer, so SMin keeps it and SMax replaces it.
    const Id positive_result = is_min
                                   ? Atomic<spv::Op::OpAtomicSMin>(ctx, ctx.U32[1], pointer, bits)
                                   : Atomic<spv::Op::OpAtomicSMax>(ctx, ctx.U32[1], pointer, bits);
    ctx.OpBranch(merge_label);
    ctx.AddLabel(merge_label);
    // Records the merge block as current, so code emitted after this call that reads current_label
    // refers to the block defining the result.
    ctx.current_label = merge_label;
    // Each phi operand is paired with the block its atomic ran in, so the phi yields the
    // pre-operation bits; these are returned as a float, matching the native path.
    const std::pair<Id, Id> operands[]{{negative_result, negative_label},
                                       {positive_result, positive_label}};
    return ctx.OpBitcast(ctx.F32[1], ctx.OpPhi(ctx.U32[1], operands));
}

Id BufferFloatMinMax(EmitContext& ctx, u32 handle, Id address, Id value, bool is_min) {
    // Uses the native float atomic when the profile reports buffer float min/max support.
    // Otherwise it falls back to the u32 view of the same buffer, so the view that gets used must
    // have been declared.
    if (ctx.profile.has_buffer_float_minmax) {
        const Id pointer = BufferPointer(ctx, handle, address, View::F32);
        return is_min ? Atomic<spv::Op::OpAtomicFMinEXT>(ctx, ctx.F32[1], pointer, value)
                      : Atomic<spv::Op::OpAtomicFMaxEXT>(ctx, ctx.F32[1], pointer, value);
    }
    return FloatMinMaxFallback(ctx, BufferPointer(ctx, handle, address, View::U32), value, is_min);
}

// ---- Images -------------------------------------------------------------------------------

const EmitContext::TextureDefinition& Texture(EmitContext& ctx, u32 handle) {
    // Only the low 16 bits index ctx.images. For example, handle 0x00030002 selects image 2; the
    // upper bits play no part in this lookup.
    const u32 index = handle & 0xFFFF;
    if (index >= ctx.images.size()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nimage handle {} of {}", index, ctx.images.size());
    }
    return ctx.images[index];
}

/// Texel pointer of an atomically accessed image, typed as the image's texels.
Id TexelPointer(EmitContext& ctx, const EmitContext::TextureDefinition& texture, Id coords,
                Id scalar_type) {
    // Non-mip-storage images use texture.id directly as the image operand.
    Id image = texture.id;
    // Mip-storage images are reached through an access chain at element 0 before the texel pointer
    // is formed, so atomics here always target that element.
    if (texture.is_mip_storage) {
        image = ctx.OpAccessChain(texture.pointer_type, texture.id, ctx.u32_zero_value);
    }
    // The pointer is in the Image storage class and typed with the caller's scalar, which has to
    // match the image's texel type.
    const Id pointer_type = ctx.TypePointer(spv::StorageClass::Image, scalar_type);
    // The trailing zero is the sample index.
    return ctx.OpImageTexelPointer(pointer_type, image, coords, ctx.u32_zero_value);
}

template <spv::Op op>
Id ImageAtomicU32(EmitContext& ctx, u32 handle, Id coords, Id value) {
    const auto& texture = Texture(ctx, handle);
    // Signed images take signed texel pointers; the value and result keep the IR's u32 type.
    const bool is_signed = texture.data_types == &ctx.S32;
    const Id scalar = is_signed ? ctx.S32[1] : ctx.U32[1];
    const Id pointer = TexelPointer(ctx, texture, coords, scalar);
    // Unsigned images need no casts, because value and result are already u32.
    if (!is_signed) {
        return Atomic<op>(ctx, ctx.U32[1], pointer, value);
    }
    // The signed path bitcasts the value in and the result out, so the IR sees unchanged bits; for
    // example, -1 travels as 0xFFFFFFFF both ways.
    const Id result = Atomic<op>(ctx, ctx.S32[1], pointer, ctx.OpBitcast(ctx.S32[1], value));
    return ctx.OpBitcast(ctx.U32[1], result);
}

Id ImageFloatMinMax(EmitContext& ctx, u32 handle, Id coords, Id value, bool is_min) {
    const auto& texture = Texture(ctx, handle);
    // Same switch as for buffers, gated by has_image_float_minmax; the fallback reads the texel
    // through a u32 texel pointer instead.
    if (ctx.profile.has_image_float_minmax) {
        const Id pointer = TexelPointer(ctx, texture, coords, ctx.F32[1]);
        return is_min ? Atomic<spv::Op::OpAtomicFMinEXT>(ctx, ctx.F32[1], pointer, value)
                      : Atomic<spv::Op::OpAtomicFMaxEXT>(ctx, ctx.F32[1], pointer, value);
    }
    return FloatMinMaxFallback(ctx, TexelPointer(ctx, texture, coords, ctx.U32[1]), value, is_min);
}

} // namespace

// ---- Shared memory ------------------------------------------------------------------------

Id EmitSharedAtomicIAdd32(EmitContext& ctx, Id offset, Id value) {
    // The 32-bit shared handlers call SharedPointer directly, while the 64-bit ones go through
    // SharedPointer64 and its width check. Each returns the value memory held before the
    // operation.
    return SharedAtomicU32<spv::Op::OpAtomicIAdd>(ctx, offset, value);
}
Id EmitSharedAtomicIAdd64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicIAdd>(ctx, offset, value);
}
Id EmitSharedAtomicISub32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicISub>(ctx, offset, value);
}
Id EmitSharedAtomicISub64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicISub>(ctx, offset, value);
}
Id EmitSharedAtomicSMin32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicSMin>(ctx, offset, value);
}
Id EmitSharedAtomicSMin64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicSMin>(ctx, offset, value);
}
Id EmitSharedAtomicUMin32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicUMin>(ctx, offset, value);
}
Id EmitSharedAtomicUMin64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicUMin>(ctx, offset, value);
}
Id EmitSharedAtomicSMax32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicSMax>(ctx, offset, value);
}
Id EmitSharedAtomicSMax64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicSMax>(ctx, offset, value);
}
Id EmitSharedAtomicUMax32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicUMax>(ctx, offset, value);
}
Id EmitSharedAtomicUMax64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicUMax>(ctx, offset, value);
}
// Increment and decrement take no value operand; they add or subtract one.
Id EmitSharedAtomicInc32(EmitContext& ctx, Id offset) {
    return AtomicNoValue<spv::Op::OpAtomicIIncrement>(ctx, ctx.U32[1],
                                                      SharedPointer(ctx, offset, 32));
}
Id EmitSharedAtomicInc64(EmitContext& ctx, Id offset) {
    return AtomicNoValue<spv::Op::OpAtomicIIncrement>(ctx, ctx.U64, SharedPointer64(ctx, offset));
}
Id EmitSharedAtomicDec32(EmitContext& ctx, Id offset) {
    return AtomicNoValue<spv::Op::OpAtomicIDecrement>(ctx, ctx.U32[1],
                                                      SharedPointer(ctx, offset, 32));
}
Id EmitSharedAtomicDec64(EmitContext& ctx, Id offset) {
    return AtomicNoValue<spv::Op::OpAtomicIDecrement>(ctx, ctx.U64, SharedPointer64(ctx, offset));
}
Id EmitSharedAtomicAnd32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicAnd>(ctx, offset, value);
}
Id EmitSharedAtomicAnd64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicAnd>(ctx, offset, value);
}
Id EmitSharedAtomicOr32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicOr>(ctx, offset, value);
}
Id EmitSharedAtomicOr64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicOr>(ctx, offset, value);
}
Id EmitSharedAtomicXor32(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU32<spv::Op::OpAtomicXor>(ctx, offset, value);
}
Id EmitSharedAtomicXor64(EmitContext& ctx, Id offset, Id value) {
    return SharedAtomicU64<spv::Op::OpAtomicXor>(ctx, offset, value);
}
// The IR passes the new value before the comparator, which matches CompareExchange's parameter
// order.
Id EmitSharedAtomicCmpSwap32(EmitContext& ctx, Id offset, Id value, Id comparator) {
    return CompareExchange(ctx, ctx.U32[1], SharedPointer(ctx, offset, 32), value, comparator);
}
Id EmitSharedAtomicCmpSwap64(EmitContext& ctx, Id offset, Id value, Id comparator) {
    return CompareExchange(ctx, ctx.U64, SharedPointer64(ctx, offset), value, comparator);
}

// ---- Buffers ------------------------------------------------------------------------------

Id EmitBufferAtomicIAdd32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // The unnamed IR::Inst* is not used by buffer atomics; only handle, address and value shape
    // the emitted code.
    return BufferAtomicU32<spv::Op::OpAtomicIAdd>(ctx, handle, address, value);
}
Id EmitBufferAtomicIAdd64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU64<spv::Op::OpAtomicIAdd>(ctx, handle, address, value);
}
Id EmitBufferAtomicISub32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicISub>(ctx, handle, address, value);
}
Id EmitBufferAtomicSMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicSMin>(ctx, handle, address, value);
}
Id EmitBufferAtomicSMin64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU64<spv::Op::OpAtomicSMin>(ctx, handle, address, value);
}
Id EmitBufferAtomicUMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicUMin>(ctx, handle, address, value);
}
Id EmitBufferAtomicUMin64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU64<spv::Op::OpAtomicUMin>(ctx, handle, address, value);
}
Id EmitBufferAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // `true` selects min in BufferFloatMinMax; FMax32 below passes `false` for max.
    return BufferFloatMinMax(ctx, handle, address, value, true);
}
Id EmitBufferAtomicSMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicSMax>(ctx, handle, address, value);
}
Id EmitBufferAtomicSMax64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU64<spv::Op::OpAtomicSMax>(ctx, handle, address, value);
}
Id EmitBufferAtomicUMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicUMax>(ctx, handle, address, value);
}
Id EmitBufferAtomicUMax64(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU64<spv::Op::OpAtomicUMax>(ctx, handle, address, value);
}
Id EmitBufferAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferFloatMinMax(ctx, handle, address, value, false);
}
// Buffer increment and decrement always go through the u32 view.
Id EmitBufferAtomicInc32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return AtomicNoValue<spv::Op::OpAtomicIIncrement>(
        ctx, ctx.U32[1], BufferPointer(ctx, handle, address, View::U32));
}
Id EmitBufferAtomicDec32(EmitContext& ctx, IR::Inst*, u32 handle, Id address) {
    return AtomicNoValue<spv::Op::OpAtomicIDecrement>(
        ctx, ctx.U32[1], BufferPointer(ctx, handle, address, View::U32));
}
Id EmitBufferAtomicAnd32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicAnd>(ctx, handle, address, value);
}
Id EmitBufferAtomicOr32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicOr>(ctx, handle, address, value);
}
Id EmitBufferAtomicXor32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    return BufferAtomicU32<spv::Op::OpAtomicXor>(ctx, handle, address, value);
}
Id EmitBufferAtomicSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value) {
    // OpAtomicExchange stores the value unconditionally and returns the previous contents.
    return BufferAtomicU32<spv::Op::OpAtomicExchange>(ctx, handle, address, value);
}
Id EmitBufferAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                             Id cmp_value) {
    return CompareExchange(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, View::U32), value,
                           cmp_value);
}
Id EmitBufferAtomicFCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id address, Id value,
                              Id cmp_value) {
    // Compares bit patterns through the u32 view, so 0.0 and -0.0 count as different, and a NaN
    // matches only an identical NaN pattern. The old bits are cast back to float.
    const Id result =
        CompareExchange(ctx, ctx.U32[1], BufferPointer(ctx, handle, address, View::U32),
                        ctx.OpBitcast(ctx.U32[1], value), ctx.OpBitcast(ctx.U32[1], cmp_value));
    return ctx.OpBitcast(ctx.F32[1], result);
}

// ---- Images -------------------------------------------------------------------------------

Id EmitImageAtomicIAdd32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    // Image handlers resolve the texture through Texture, which keeps only the low 16 bits of the
    // handle.
    return ImageAtomicU32<spv::Op::OpAtomicIAdd>(ctx, handle, coords, value);
}
Id EmitImageAtomicSMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicSMin>(ctx, handle, coords, value);
}
Id EmitImageAtomicUMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicUMin>(ctx, handle, coords, value);
}
Id EmitImageAtomicSMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicSMax>(ctx, handle, coords, value);
}
Id EmitImageAtomicUMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicUMax>(ctx, handle, coords, value);
}
Id EmitImageAtomicFMax32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, false);
}
Id EmitImageAtomicFMin32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageFloatMinMax(ctx, handle, coords, value, true);
}
// Image increment and decrement are expected to be gone before the backend runs; reaching either
// handler aborts emission through SHADER_UNREACHABLE, so they take no operands and return nothing.
void EmitImageAtomicInc32(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nImageAtomicInc32 reached the backend");
}
void EmitImageAtomicDec32(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nImageAtomicDec32 reached the backend");
}
Id EmitImageAtomicAnd32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicAnd>(ctx, handle, coords, value);
}
Id EmitImageAtomicOr32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicOr>(ctx, handle, coords, value);
}
Id EmitImageAtomicXor32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicXor>(ctx, handle, coords, value);
}
Id EmitImageAtomicExchange32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value) {
    return ImageAtomicU32<spv::Op::OpAtomicExchange>(ctx, handle, coords, value);
}
Id EmitImageAtomicCmpSwap32(EmitContext& ctx, IR::Inst*, u32 handle, Id coords, Id value,
                            Id cmp_value) {
    // Repeats ImageAtomicU32's signedness handling, but with two bitcast operands, because the
    // exchange takes both a value and a comparator.
    const auto& texture = Texture(ctx, handle);
    const bool is_signed = texture.data_types == &ctx.S32;
    const Id scalar = is_signed ? ctx.S32[1] : ctx.U32[1];
    const Id pointer = TexelPointer(ctx, texture, coords, scalar);
    if (!is_signed) {
        return CompareExchange(ctx, ctx.U32[1], pointer, value, cmp_value);
    }
    const Id result = CompareExchange(ctx, ctx.S32[1], pointer, ctx.OpBitcast(ctx.S32[1], value),
                                      ctx.OpBitcast(ctx.S32[1], cmp_value));
    return ctx.OpBitcast(ctx.U32[1], result);
}

} // namespace Shader::Backend::SPIRV
