#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "shader_recompiler/ir/basic_block.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader::IR {
class IREmitter;
}

namespace Shader::Optimization {

/// Thrown by a pass when a shader uses something the compiler cannot express (for example a
/// value that must cross a structured merge but has no register form). Like the capacity
/// exception of a full resource list, it ends the translation of this shader only; the caller
/// refuses the shader instead of using the partially rewritten program.
class ShaderRefused : public std::runtime_error {
public:
    explicit ShaderRefused(const std::string& what) : std::runtime_error(what) {}
};

// SSA construction and repair.
void SsaRewritePass(IR::Program& program);
void LowerPhisToRegsPass(IR::Program& program);
void SsaRepairPass(IR::Program& program);

// Folding and cleanup.
void ConstantPropagationPass(IR::BlockList& post_order_blocks);
/// One instruction's folding (the rule of its opcode, applied once).
void ConstantPropagation(IR::Block& block, IR::Inst& inst);
void PhiSimplificationPass(IR::Program& program);
void DeadCodeEliminationPass(IR::Program& program);

// Typed buffer accesses become raw accesses with packing and number conversions.
void LowerBufferFormatToRaw(IR::Program& program);

// The vertex pipeline's rings and clip distances.
/// Export-shader ring stores, local-shader shared-memory writes and geometry-shader ring stores
/// and loads become attribute writes and reads.
void RingAccessElimination(const IR::Program& program, const RuntimeInfo& runtime_info);
/// Vertex shader: clip distances of the enabled user clip planes, from the position and a
/// buffer of plane equations that the pass appends to the buffer list.
void LowerUserClipPlanes(IR::Program& program, const RuntimeInfo& runtime_info);

// Lane and wave operations.
/// A lane read with a constant lane takes the value a lane write stored into that lane.
void ReadLaneEliminationPass(IR::Program& program);
/// Simplifies the compares of inverse ballots of the lane masks (always-true lanes).
void InverseBallotEliminationPass(IR::Program& program);
/// Lowers console-only operations (masked bit counts, float class tests, ancillary data
/// extracts, lane writes) into portable IR.
void LowerHardwareIntrinsics(IR::Program& program);
/// Emulates 64-lane ballots and lane reads with workgroup memory on hosts with other subgroup
/// sizes.
void LowerWave64BallotPass(IR::Program& program, const RuntimeInfo& runtime_info,
                           const Profile& profile);

// Float64 lowering, interpolated integers and the final shader-info collection.
void LowerFp64ToFp32(IR::Program& program);
/// The two words (low first) of a float's value in double layout, as a U32x2 composite.
[[nodiscard]] IR::Value F32ToPackedF64(IR::IREmitter& ir, const IR::Value& value);
void InterpolatedIntegerPass(IR::Program& program);
void CollectShaderInfoPass(IR::Program& program, const Profile& profile);

} // namespace Shader::Optimization

namespace Shader {

/// Fragment shader of a device without clip distances: discards the fragment when one of the
/// four clip distances read from an extra input attribute is negative, and counts that input.
void InjectClipDistanceAttributes(IR::Program& program, RuntimeInfo& runtime_info);

} // namespace Shader
