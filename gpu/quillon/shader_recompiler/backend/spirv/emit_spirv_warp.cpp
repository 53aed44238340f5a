// Subgroup (wave) operations. The 64-bit ballot value is the low 64 lanes of the subgroup ballot,
// matching the console's 64-lane wave.

#include "shader_recompiler/backend/spirv/emit_spirv_instructions.h"
#include "shader_recompiler/backend/spirv/spirv_emit_context.h"
#include "shader_recompiler/frontend/fatal.h"

namespace Shader::Backend::SPIRV {

namespace {

Id SubgroupScope(EmitContext& ctx) {
    return ctx.ConstU32(static_cast<u32>(spv::Scope::Subgroup));
}

/// The four-word ballot form of a 64-bit lane mask.
Id BallotVector(EmitContext& ctx, Id mask) {
    const Id halves = ctx.OpBitcast(ctx.U32[2], mask);
    return ctx.OpCompositeConstruct(ctx.U32[4], ctx.OpCompositeExtract(ctx.U32[1], halves, 0u),
                                    ctx.OpCompositeExtract(ctx.U32[1], halves, 1u),
                                    ctx.u32_zero_value, ctx.u32_zero_value);
}

} // namespace

Id EmitLaneId(EmitContext& ctx) {
    return ctx.OpLoad(ctx.U32[1], ctx.SubgroupLocalInvocationId());
}

void EmitWarpId(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nWarpId");
}

Id EmitQuadBroadcast(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformQuadBroadcast(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitReadFirstLane(EmitContext& ctx, Id value) {
    return ctx.OpGroupNonUniformBroadcastFirst(ctx.U32[1], SubgroupScope(ctx), value);
}

Id EmitShuffle(EmitContext& ctx, Id value, Id index) {
    return ctx.OpGroupNonUniformShuffle(ctx.U32[1], SubgroupScope(ctx), value, index);
}

Id EmitShuffleXor(EmitContext& ctx, Id value, Id mask) {
    return ctx.OpGroupNonUniformShuffleXor(ctx.U32[1], SubgroupScope(ctx), value, mask);
}

Id EmitReadLane(EmitContext& ctx, Id value, Id lane) {
    return ctx.OpGroupNonUniformBroadcast(ctx.U32[1], SubgroupScope(ctx), value, lane);
}

Id EmitWriteLane(EmitContext& ctx, Id old_value, Id value, Id lane) {
    // The named lane takes the new value, every other lane keeps its own.
    const Id lane_id = ctx.OpLoad(ctx.U32[1], ctx.SubgroupLocalInvocationId());
    return ctx.OpSelect(ctx.U32[1], ctx.OpIEqual(ctx.U1[1], lane_id, lane), value, old_value);
}

Id EmitBallot(EmitContext& ctx, Id predicate) {
    const Id ballot = ctx.OpGroupNonUniformBallot(ctx.U32[4], SubgroupScope(ctx), predicate);
    const Id low = ctx.OpVectorShuffle(ctx.U32[2], ballot, ballot, 0u, 1u);
    return ctx.OpBitcast(ctx.U64, low);
}

Id EmitBallotFindLsb(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformBallotFindLSB(ctx.U32[1], SubgroupScope(ctx),
                                              BallotVector(ctx, mask));
}

Id EmitInverseBallot(EmitContext& ctx, Id mask) {
    return ctx.OpGroupNonUniformInverseBallot(ctx.U1[1], SubgroupScope(ctx),
                                              BallotVector(ctx, mask));
}

Id EmitGroupAny(EmitContext& ctx, Id predicate) {
    ctx.uses_group_vote = true;
    return ctx.OpGroupNonUniformAny(ctx.U1[1], SubgroupScope(ctx), predicate);
}

void EmitDataAppend(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nDataAppend reached the backend");
}

void EmitDataConsume(EmitContext&) {
    SHADER_UNREACHABLE("Unreachable code!\nDataConsume reached the backend");
}

} // namespace Shader::Backend::SPIRV
