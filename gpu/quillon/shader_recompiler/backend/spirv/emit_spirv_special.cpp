// Prologue and epilogue (with the motion-vector capture and the vertex position conversions),
// discards, geometry emission, debug prints, the clock and undefined values.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

namespace {

// Starts a new block and records it in current_label, which the OpPhi nodes use to name incoming
// blocks. A label added with AddLabel alone leaves current_label on the earlier block.
Id Label(EmitContext& ctx, Id label) {
    ctx.AddLabel(label);
    ctx.current_label = label;
    return label;
}

/// Records this vertex's clip position for object motion vectors and passes the current and the
/// previous position of the same vertex to the fragment stage.
void EmitMotionCapture(EmitContext& ctx) {
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const Id params_address = ctx.motion_params_address;
    const Id positions_address = ctx.motion_positions_address;
    // Capture runs only when both device addresses are non-zero. Otherwise the phis at done_label
    // give the current position as the previous one, with found 0.
    const Id enabled =
        ctx.OpLogicalAnd(ctx.U1[1], ctx.OpINotEqual(ctx.U1[1], params_address, ctx.u64_zero_value),
                         ctx.OpINotEqual(ctx.U1[1], positions_address, ctx.u64_zero_value));
    const Id entry_label = ctx.current_label;
    const Id capture_label = ctx.AllocId();
    const Id done_label = ctx.AllocId();
    ctx.OpSelectionMerge(done_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(enabled, capture_label, done_label);

    Label(ctx, capture_label);
    const Id ptr_u32x4 = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.U32[4]);
    const Id ptr_f32x4 = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.F32[4]);
    const Id ptr_u32 = ctx.TypePointer(spv::StorageClass::PhysicalStorageBuffer, ctx.U32[1]);
    // The per-draw record is 32 bytes at params_address + MotionParam*32, read as two aligned
    // 16-byte loads. For example, MotionParam 3 reads bytes 96..127.
    const Id record = ctx.OpIAdd(
        ctx.U64, params_address,
        ctx.OpIMul(ctx.U64, ctx.OpUConvert(ctx.U64, ctx.PushMemberU32(PushMember::MotionParam, 0)),
                   ctx.ConstU64(32)));
    const auto load_words = [&](Id address) {
        return ctx.OpLoad(ctx.U32[4], ctx.OpConvertUToPtr(ptr_u32x4, address),
                          spv::MemoryAccessMask::Aligned, 16u);
    };
    const Id words0 = load_words(record);
    const Id words1 = load_words(ctx.OpIAdd(ctx.U64, record, ctx.ConstU64(16)));
    const auto word = [&](Id words, u32 index) {
        return ctx.OpCompositeExtract(ctx.U32[1], words, index);
    };
    const Id current_base = word(words0, 0);
    const Id previous_base = word(words0, 1);
    const Id row_length = word(words0, 2);
    const Id flags = word(words0, 3);
    const Id first_vertex = word(words1, 0);
    const Id first_instance = word(words1, 1);
    const Id instance_count = word(words1, 2);
    // v and w are the vertex and instance relative to the draw's first ones. Values below the
    // firsts wrap to large unsigned numbers and fail the unsigned in_range test.
    const Id v = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.vertex_index), first_vertex);
    const Id w = ctx.OpISub(ctx.U32[1], ctx.OpLoad(ctx.U32[1], ctx.instance_id), first_instance);
    const Id in_range = ctx.OpLogicalAnd(ctx.U1[1], ctx.OpULessThan(ctx.U1[1], v, row_length),
                                         ctx.OpULessThan(ctx.U1[1], w, instance_count));
    // Positions are stored one row of row_length vertices per instance: row_length 100, v 5, w 2
    // give slot 205.
    const Id slot = ctx.OpIAdd(ctx.U32[1], v, ctx.OpIMul(ctx.U32[1], w, row_length));
    // A flag bit counts only for an in-range vertex, so out-of-range vertices neither write nor
    // read.
    const auto flag = [&](u32 bit) {
        return ctx.OpLogicalAnd(
            ctx.U1[1], in_range,
            ctx.OpINotEqual(ctx.U1[1], ctx.OpBitwiseAnd(ctx.U32[1], flags, ctx.ConstU32(bit)),
                            ctx.u32_zero_value));
    };
    // Each slot holds a 16-byte vec4, and base selects the current or previous table. With base 0
    // and slot 205 the address is positions_address + 3280.
    const auto slot_address = [&](Id base) {
        const Id index = ctx.OpUConvert(ctx.U64, ctx.OpIAdd(ctx.U32[1], base, slot));
        return ctx.OpIAdd(ctx.U64, positions_address, ctx.OpIMul(ctx.U64, index, ctx.ConstU64(16)));
    };

    // Flag bit 1 stores the current position as four 32-bit words, each with a device-scope atomic
    // exchange.
    const Id write = flag(1);
    const Id write_label = ctx.AllocId();
    const Id written_label = ctx.AllocId();
    ctx.OpSelectionMerge(written_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(write, write_label, written_label);
    Label(ctx, write_label);
    const Id current = slot_address(current_base);
    const Id scope = ctx.ConstU32(static_cast<u32>(spv::Scope::Device));
    for (u32 i = 0; i < 4; ++i) {
        const Id address = ctx.OpIAdd(ctx.U64, current, ctx.ConstU64(u64{i} * 4));
        const Id component =
            ctx.OpBitcast(ctx.U32[1], ctx.OpCompositeExtract(ctx.F32[1], position, i));
        ctx.OpAtomicExchange(ctx.U32[1], ctx.OpConvertUToPtr(ptr_u32, address), scope,
                             ctx.u32_zero_value, component);
    }
    ctx.OpBranch(written_label);
    Label(ctx, written_label);

    // Flag bit 2 reads the previous position from the previous table. before_read is the block
    // that branches around the read, so the phis take position and 0 from it.
    const Id read = flag(2);
    const Id read_label = ctx.AllocId();
    const Id read_done_label = ctx.AllocId();
    const Id before_read = ctx.current_label;
    ctx.OpSelectionMerge(read_done_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(read, read_label, read_done_label);
    Label(ctx, read_label);
    const Id previous =
        ctx.OpLoad(ctx.F32[4], ctx.OpConvertUToPtr(ptr_f32x4, slot_address(previous_base)),
                   spv::MemoryAccessMask::Aligned, 16u);
    ctx.OpBranch(read_done_label);
    Label(ctx, read_done_label);
    // Inside the capture branch, prev is the loaded position with found 1 when the read ran;
    // otherwise it is the current position with found 0.
    const std::pair<Id, Id> prev_ops[]{{previous, read_label}, {position, before_read}};
    const Id captured_prev = ctx.OpPhi(ctx.F32[4], prev_ops);
    const std::pair<Id, Id> found_ops[]{{ctx.ConstF32(1.0f), read_label},
                                        {ctx.f32_zero_value, before_read}};
    const Id captured_found = ctx.OpPhi(ctx.F32[1], found_ops);
    // capture_end is the block current after the nested selections. That block, not capture_label,
    // is done_label's real predecessor.
    const Id capture_end = ctx.current_label;
    ctx.OpBranch(done_label);

    Label(ctx, done_label);
    const std::pair<Id, Id> final_prev_ops[]{{captured_prev, capture_end}, {position, entry_label}};
    const Id prev = ctx.OpPhi(ctx.F32[4], final_prev_ops);
    const std::pair<Id, Id> final_found_ops[]{{captured_found, capture_end},
                                              {ctx.f32_zero_value, entry_label}};
    const Id found = ctx.OpPhi(ctx.F32[1], final_found_ops);
    ctx.OpStore(ctx.motion_cur_output, position);
    // Component 2 of the previous position is replaced by found, which passes the read flag to the
    // fragment stage in that slot.
    ctx.OpStore(ctx.motion_prev_output, ctx.OpCompositeInsert(ctx.F32[4], found, prev, 2u));
}

// For variant 1, divides both interpolated positions by their w and scales previous minus current
// by XScale and YScale. For example, prev x/w 0.5, cur x/w 0.25 and XScale 100 give 25. If either
// w is not above epsilon, x, y and the found flag are zeroed. Depth always comes from the fragment
// coordinate's z.
void EmitMotionVector(EmitContext& ctx) {
    const Id coord = ctx.OpLoad(ctx.F32[4], ctx.frag_coord);
    const Id depth = ctx.OpCompositeExtract(ctx.F32[1], coord, 2u);
    Id vector;
    if (ctx.runtime_info.hw.fs_info.variant == 1) {
        const Id cur = ctx.OpLoad(ctx.F32[4], ctx.motion_cur_input);
        const Id prev = ctx.OpLoad(ctx.F32[4], ctx.motion_prev_input);
        const auto c = [&](Id v, u32 i) { return ctx.OpCompositeExtract(ctx.F32[1], v, i); };
        const Id cur_w = c(cur, 3);
        const Id prev_w = c(prev, 3);
        const auto delta = [&](u32 i, PushMember scale) {
            const Id d = ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], c(prev, i), prev_w),
                                    ctx.OpFDiv(ctx.F32[1], c(cur, i), cur_w));
            return ctx.OpFMul(ctx.F32[1], d, ctx.PushMemberF32(scale));
        };
        const Id mx = delta(0, PushMember::XScale);
        const Id my = delta(1, PushMember::YScale);
        const Id epsilon = ctx.ConstF32(std::bit_cast<f32>(0x3727C5ACu));
        const Id valid =
            ctx.OpLogicalAnd(ctx.U1[1], ctx.OpFOrdGreaterThan(ctx.U1[1], prev_w, epsilon),
                             ctx.OpFOrdGreaterThan(ctx.U1[1], cur_w, epsilon));
        const Id zero = ctx.f32_zero_value;
        vector = ctx.OpCompositeConstruct(ctx.F32[4], ctx.OpSelect(ctx.F32[1], valid, mx, zero),
                                          ctx.OpSelect(ctx.F32[1], valid, my, zero),
                                          ctx.OpSelect(ctx.F32[1], valid, c(prev, 2), zero), depth);
    } else {
        vector = ctx.OpCompositeConstruct(ctx.F32[4], ctx.f32_zero_value, ctx.f32_zero_value,
                                          ctx.ConstF32(2.0f), depth);
    }
    ctx.OpStore(ctx.motion_vector_output, vector);
}

// Rewrites z as (z + w)/2 so that z/w in [-1,1] becomes [0,1]: z = −w gives 0, and z = w gives w.
void ConvertDepthMode(EmitContext& ctx) {
    const Id pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_position, ctx.ConstU32(2u));
    const Id w_pointer = ctx.OpAccessChain(ctx.output_f32, ctx.output_position, ctx.ConstU32(3u));
    const Id z = ctx.OpLoad(ctx.F32[1], pointer);
    const Id w = ctx.OpLoad(ctx.F32[1], w_pointer);
    ctx.OpStore(pointer, ctx.OpFMul(ctx.F32[1], ctx.OpFAdd(ctx.F32[1], z, w), ctx.ConstF32(0.5f)));
}

// Maps a screen-space position back to clip space with x' = (x*XScale + XOffset)/hx − 1, where hx
// is half the viewport limit, capped at 8192. With limit 8192 (hx 4096), scale 1 and offset 0: x 0
// → −1, x 4096 → 0, x 8192 → 1. z and w pass through unchanged.
void ConvertPositionToClipSpace(EmitContext& ctx) {
    if (ctx.info.stores[static_cast<size_t>(IR::Attribute::ViewportIndex)] != 0) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nMulti-viewport with shader clip space conversion "
                           "not yet implemented.");
    }
    const auto half = [](u32 limit) {
        return limit >= 16384 ? 8192.0f : static_cast<f32>(limit) / 2.0f;
    };
    const Id hx = ctx.ConstF32(half(ctx.profile.viewport_width_limit));
    const Id hy = ctx.ConstF32(half(ctx.profile.viewport_height_limit));
    const Id position = ctx.OpLoad(ctx.F32[4], ctx.output_position);
    const auto convert = [&](u32 comp, PushMember scale, PushMember offset, Id halfsize) {
        const Id value = ctx.OpCompositeExtract(ctx.F32[1], position, comp);
        const Id screen =
            ctx.OpFAdd(ctx.F32[1], ctx.OpFMul(ctx.F32[1], value, ctx.PushMemberF32(scale)),
                       ctx.PushMemberF32(offset));
        return ctx.OpFSub(ctx.F32[1], ctx.OpFDiv(ctx.F32[1], screen, halfsize), ctx.ConstF32(1.0f));
    };
    const Id x = convert(0, PushMember::XScale, PushMember::XOffset, hx);
    const Id y = convert(1, PushMember::YScale, PushMember::YOffset, hy);
    const Id converted =
        ctx.OpCompositeConstruct(ctx.F32[4], x, y, ctx.OpCompositeExtract(ctx.F32[1], position, 2u),
                                 ctx.OpCompositeExtract(ctx.F32[1], position, 3u));
    ctx.OpStore(ctx.output_position, converted);
}

} // namespace

// Per-vertex attributes are defined only for fragment shaders, and the workgroup index only when
// the shader loads it. Buffer properties are always defined.
void EmitPrologue(EmitContext& ctx) {
    if (ctx.stage == HwStage::Fragment) {
        ctx.DefineAmdPerVertexAttribs();
    }
    if (ctx.info.loads[static_cast<size_t>(IR::Attribute::WorkgroupIndex)] != 0) {
        ctx.DefineWorkgroupIndex();
    }
    ctx.DefineBufferProperties();
}

// Motion capture runs first, so it records the position before the depth and clip-space rewrites.
// The clip-space conversion reloads the position after the depth change and keeps its z, so both
// rewrites survive.
void EmitEpilogue(EmitContext& ctx) {
    if (ctx.motion_cur_output) {
        EmitMotionCapture(ctx);
    }
    if (ctx.motion_vector_output) {
        EmitMotionVector(ctx);
    }
    if (ctx.stage == HwStage::Vertex && ctx.output_position) {
        const HwVertexRuntimeInfo& vs = ctx.runtime_info.hw.vs_info;
        if (vs.emulate_depth_negative_one_to_one) {
            ConvertDepthMode(ctx);
        }
        if (vs.clip_disable) {
            ConvertPositionToClipSpace(ctx);
        }
    }
}

// Demote turns the invocation into a helper instead of ending it. It keeps running for its
// neighbours' derivatives while its outputs are dropped.
void EmitDiscard(EmitContext& ctx) {
    ctx.OpDemoteToHelperInvocation();
}

// Demotes only where condition holds. Control rejoins at merge_label, which becomes current_label
// for any later phi.
void EmitDiscardCond(EmitContext& ctx, Id condition) {
    const Id demote_label = ctx.AllocId();
    const Id merge_label = ctx.AllocId();
    ctx.OpSelectionMerge(merge_label, spv::SelectionControlMask::MaskNone);
    ctx.OpBranchConditional(condition, demote_label, merge_label);
    ctx.AddLabel(demote_label);
    ctx.OpDemoteToHelperInvocation();
    ctx.OpBranch(merge_label);
    Label(ctx, merge_label);
}

void EmitEmitVertex(EmitContext& ctx) {
    ctx.OpEmitVertex();
}

void EmitEmitPrimitive(EmitContext& ctx) {
    ctx.OpEndPrimitive();
}

// The instruction's raw flags carry the argument count, clamped to 4, so only that many of
// arg0..arg3 are passed with the format.
void EmitDebugPrint(EmitContext& ctx, IR::Inst* inst, Id fmt, Id arg0, Id arg1, Id arg2, Id arg3) {
    const u32 count = std::min<u32>(static_cast<u32>(inst->RawFlags()), 4);
    const Id args[]{arg0, arg1, arg2, arg3};
    ctx.OpDebugPrintf(fmt, std::span<const Id>(args, count));
}

// Without shader clock support every read yields the constant 1, so the difference between two
// reads is 0.
Id EmitMemtime(EmitContext& ctx) {
    if (ctx.profile.has_shader_clock) {
        return ctx.OpReadClockKHR(ctx.U64, ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup)));
    }
    return ctx.u64_one_value;
}

// The control-shader barrier synchronises execution across the workgroup with memory scope
// Invocation and semantics 0, so it orders no memory. Compute waits at workgroup scope for both
// execution and memory, with the constant semantics.
void EmitBarrier(EmitContext& ctx) {
    const Id execution = ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup));
    if (ctx.l_stage == SwStage::TessellationControl) {
        ctx.OpControlBarrier(execution, ctx.ConstU32(static_cast<u32>(spv::Scope::Invocation)),
                             ctx.u32_zero_value);
        return;
    }
    if (ctx.l_stage != SwStage::Compute) {
        // A thread group of the vertex, geometry, evaluation and pixel stages is one wave, so
        // its barrier waits for nothing; Vulkan takes a control barrier in those stages at
        // subgroup scope only.
        const Id subgroup = ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
        ctx.OpControlBarrier(subgroup, subgroup, ctx.u32_zero_value);
        return;
    }
    ctx.OpControlBarrier(execution, execution, ctx.ConstU32(0x108u));
}

// Orders memory at workgroup scope without making invocations wait for each other; the device
// variant below uses device scope.
void EmitWorkgroupMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Workgroup)),
                        ctx.ConstU32(0xD48u));
}

void EmitDeviceMemoryBarrier(EmitContext& ctx) {
    ctx.OpMemoryBarrier(ctx.ConstU32(static_cast<u32>(spv::Scope::Device)), ctx.ConstU32(0xD48u));
}

// Each Undef emitter returns an OpUndef of its own type, a value whose contents are not defined.
Id EmitUndefU1(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U1[1]);
}
Id EmitUndefU8(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U8);
}
Id EmitUndefU16(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U16);
}
Id EmitUndefU32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[1]);
}
Id EmitUndefU32x2(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[2]);
}
Id EmitUndefU32x3(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[3]);
}
Id EmitUndefU32x4(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U32[4]);
}
Id EmitUndefF32(EmitContext& ctx) {
    return ctx.OpUndef(ctx.F32[1]);
}
Id EmitUndefU64(EmitContext& ctx) {
    return ctx.OpUndef(ctx.U64);
}

} // namespace Shader::Backend::SPIRV
