// Workgroup shared-memory loads and stores. Addresses are byte addresses; the bits below the
// element size are dropped. When the widths cannot alias (no explicit layouts), 16- and 64-bit
// accesses go through the 32-bit words.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/backend/spirv/spirv_shared_memory.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

// Turns a byte offset into a pointer to one element of the width's shared array, using index =
// offset >> shift. Offset 12 gives element 3 for 32 bits and element 1 for 64 bits, dropping the
// low bits. Any width other than 16 or 32 is handled as 64. The 16- and 64-bit emitters check
// SharedWidthSplit before calling this.
Id SharedPointer(EmitContext& ctx, Id offset, u32 width) {
    Id variable;
    Id pointer_type;
    u32 shift = 0;
    switch (width) {
    case 16:
        variable = ctx.shared_memory_u16;
        pointer_type = ctx.shared_u16;
        shift = 1;
        break;
    case 32:
        variable = ctx.shared_memory_u32;
        pointer_type = ctx.shared_u32;
        shift = 2;
        break;
    default:
        variable = ctx.shared_memory_u64;
        pointer_type = ctx.shared_u64;
        shift = 3;
        break;
    }
    if (!variable) {
        SHADER_ASSERT_FAIL("Assertion Failed!\n{}-bit shared memory access without its variable",
                           width);
    }
    const Id index = ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(shift));
    // In the aliased form the array sits one level deeper, at index 0, hence the extra leading
    // zero index.
    if (ctx.shared_memory_aliased) {
        return ctx.OpAccessChain(pointer_type, variable, ctx.u32_zero_value, index);
    }
    return ctx.OpAccessChain(pointer_type, variable, index);
}

// True only for 16 or 64 bits when that width has no variable but the 32-bit one does. 32-bit
// accesses, and every other case, go straight through SharedPointer.
bool SharedWidthSplit(EmitContext& ctx, u32 width) {
    switch (width) {
    case 16:
        return !ctx.shared_memory_u16 && ctx.shared_memory_u32;
    case 64:
        return !ctx.shared_memory_u64 && ctx.shared_memory_u32;
    default:
        return false;
    }
}

namespace {

// Single-index chain into the 32-bit array, the form the split paths use.
Id WordPointer(EmitContext& ctx, Id word_index) {
    return ctx.OpAccessChain(ctx.shared_u32, ctx.shared_memory_u32, word_index);
}

Id WordIndex(EmitContext& ctx, Id offset) {
    return ctx.OpShiftRightLogical(ctx.U32[1], offset, ctx.ConstU32(2u));
}

/// Bit position of the 16-bit half that `offset` names within its word.
Id HalfShift(EmitContext& ctx, Id offset) {
    // Computes (offset & 2) * 8. Byte offsets 0 and 1 within a word give 0; offsets 2 and 3 give
    // 16. For example, offset 6 is word 1, upper half.
    return ctx.OpShiftLeftLogical(
        ctx.U32[1], ctx.OpBitwiseAnd(ctx.U32[1], offset, ctx.ConstU32(2u)), ctx.ConstU32(3u));
}

} // namespace

Id EmitLoadSharedU16(EmitContext& ctx, Id offset) {
    // Split path: load the whole word, extract the 16 bits at HalfShift, then narrow. Offset 6
    // reads word 1 and returns its bits 16..31.
    if (SharedWidthSplit(ctx, 16)) {
        const Id word = ctx.OpLoad(ctx.U32[1], WordPointer(ctx, WordIndex(ctx, offset)));
        const Id half =
            ctx.OpBitFieldUExtract(ctx.U32[1], word, HalfShift(ctx, offset), ctx.ConstU32(16u));
        return ctx.OpUConvert(ctx.U16, half);
    }
    return ctx.OpLoad(ctx.U16, SharedPointer(ctx, offset, 16));
}

Id EmitLoadSharedU32(EmitContext& ctx, Id offset) {
    return ctx.OpLoad(ctx.U32[1], SharedPointer(ctx, offset, 32));
}

Id EmitLoadSharedU64(EmitContext& ctx, Id offset) {
    if (SharedWidthSplit(ctx, 64)) {
        // Clearing bit 0 rounds the word index down to an even word, so the pair matches the
        // 8-byte element SharedPointer would pick. Offset 12 → word 3 → word 2, reading words 2
        // and 3.
        const Id index =
            ctx.OpBitwiseAnd(ctx.U32[1], WordIndex(ctx, offset), ctx.ConstU32(0xFFFFFFFEu));
        const Id lo = ctx.OpLoad(ctx.U32[1], WordPointer(ctx, index));
        const Id hi = ctx.OpLoad(
            ctx.U32[1], WordPointer(ctx, ctx.OpIAdd(ctx.U32[1], index, ctx.u32_one_value)));
        // OpBitcast puts the first vector component in the low 32 bits, so lo is the lower half of
        // the result.
        return ctx.OpBitcast(ctx.U64, ctx.OpCompositeConstruct(ctx.U32[2], lo, hi));
    }
    return ctx.OpLoad(ctx.U64, SharedPointer(ctx, offset, 64));
}

void EmitWriteSharedU16(EmitContext& ctx, Id offset, Id value) {
    if (SharedWidthSplit(ctx, 16)) {
        // Clear, then set the half with two atomics so that a neighbour's store to the other
        // half of the word is never lost.
        const Id pointer = WordPointer(ctx, WordIndex(ctx, offset));
        const Id shift = HalfShift(ctx, offset);
        // For shift 16, keep is ~0xFFFF0000 = 0x0000FFFF. bits is the value zero-extended and
        // moved into the upper half.
        const Id keep =
            ctx.OpNot(ctx.U32[1], ctx.OpShiftLeftLogical(ctx.U32[1], ctx.ConstU32(0xFFFFu), shift));
        const Id bits =
            ctx.OpShiftLeftLogical(ctx.U32[1], ctx.OpUConvert(ctx.U32[1], value), shift);
        const Id scope = ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup));
        ctx.OpAtomicAnd(ctx.U32[1], pointer, scope, ctx.u32_zero_value, keep);
        ctx.OpAtomicOr(ctx.U32[1], pointer, scope, ctx.u32_zero_value, bits);
        return;
    }
    ctx.OpStore(SharedPointer(ctx, offset, 16), value);
}

void EmitWriteSharedU32(EmitContext& ctx, Id offset, Id value) {
    ctx.OpStore(SharedPointer(ctx, offset, 32), value);
}

void EmitWriteSharedU64(EmitContext& ctx, Id offset, Id value) {
    if (SharedWidthSplit(ctx, 64)) {
        const Id index =
            ctx.OpBitwiseAnd(ctx.U32[1], WordIndex(ctx, offset), ctx.ConstU32(0xFFFFFFFEu));
        // Uses the same layout as the split load: the low half goes to the even word and the high
        // half to the next.
        const Id halves = ctx.OpBitcast(ctx.U32[2], value);
        ctx.OpStore(WordPointer(ctx, index), ctx.OpCompositeExtract(ctx.U32[1], halves, 0u));
        ctx.OpStore(WordPointer(ctx, ctx.OpIAdd(ctx.U32[1], index, ctx.u32_one_value)),
                    ctx.OpCompositeExtract(ctx.U32[1], halves, 1u));
        return;
    }
    ctx.OpStore(SharedPointer(ctx, offset, 64), value);
}

} // namespace Shader::Backend::SPIRV
