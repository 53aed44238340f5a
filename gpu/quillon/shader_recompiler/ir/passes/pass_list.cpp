// The one ordered list of the passes that turn a translated program into one ready for
// emission.

#include "shader_recompiler/ir/passes/pass_list.h"

#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/resource_discovery.h"
#include "shader_recompiler/ir/passes/shared_memory.h"
#include "shader_recompiler/ir/passes/srt_walker.h"
#include "shader_recompiler/ir/passes/tessellation.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

// The first loop counts Block nodes so the vector is reserved exactly once. Blocks then come out
// in syntax-list order, and other node types are skipped.
std::vector<IR::Block*> GenerateBlocks(const IR::AbstractSyntaxList& syntax_list) {
    size_t count = 0;
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        count += node.type == IR::AbstractSyntaxNode::Type::Block ? 1 : 0;
    }
    std::vector<IR::Block*> blocks;
    blocks.reserve(count);
    for (const IR::AbstractSyntaxNode& node : syntax_list) {
        if (node.type == IR::AbstractSyntaxNode::Type::Block) {
            blocks.push_back(node.data.block);
        }
    }
    return blocks;
}

} // namespace Shader

namespace Shader::Optimization {

// Old edge lists are cleared, and phis become register reads and writes so that no value flows
// through a phi. The syntax list is then rebuilt from the CFG, and the block list and post order
// are regenerated from it. The phi lowering walks the old post order, so it must run before that
// order is replaced.
void StructurizeProgram(IR::Program& program, Pools& pools, Gcn::CFG& cfg) {
    for (IR::Block* const block : program.blocks) {
        block->ImmPredecessors().clear();
        block->ImmSuccessors().clear();
    }
    LowerPhisToRegsPass(program);
    program.syntax_list = Gcn::BuildASL(pools, cfg, program.info);
    program.blocks = GenerateBlocks(program.syntax_list);
    // The post order is rooted at the block of the first syntax node.
    program.post_order_blocks = IR::PostOrder(program.syntax_list.front().data.block);
}

void RunPassList(IR::Program& program, Pools& pools, Gcn::CFG& cfg, RuntimeInfo& runtime_info,
                 const Profile& profile, const PassListHooks& hooks) {
    // A dump hook, when set, replaces the default program dump; the suffix tags the stage.
    const auto dump = [&](const char* suffix) {
        if (hooks.dump) {
            hooks.dump(program, suffix);
        } else {
            IR::DumpProgram(program, program.info, suffix);
        }
    };
    Info& info = program.info;

    InjectClipDistanceAttributes(program, runtime_info);
    if (!profile.has_float64) {
        LowerFp64ToFp32(program);
    }
    // SSA form and folded constants come before the tessellation transforms and resource
    // discovery.
    SsaRewritePass(program);
    ConstantPropagationPass(program.post_order_blocks);
    if (info.l_stage == SwStage::TessellationControl) {
        TessellationPreprocess(program, runtime_info);
        HullShaderTransform(program, runtime_info);
    } else if (info.l_stage == SwStage::TessellationEval) {
        TessellationPreprocess(program, runtime_info);
        DomainShaderTransform(program, runtime_info);
    }
    RingAccessElimination(program, runtime_info);
    ReadLaneEliminationPass(program);
    dump("pre-res-discover.");
    // The discovered resources feed the patching step, which runs only after extended user data is
    // flattened.
    const DiscoveredResources resources = ResourceDiscoverPass(program, profile);
    FlattenExtendedUserdataPass(program);
    dump("pre-res-patch.");
    ResourcePatchingPass(info, resources, profile);
    LowerBufferFormatToRaw(program);
    SharedMemorySimplifyPass(program, profile);
    SharedMemoryToStoragePass(program, runtime_info, profile);
    LowerUserClipPlanes(program, runtime_info);
    PhiSimplificationPass(program);
    InverseBallotEliminationPass(program);
    // The intrinsic lowering is the last change made while phis still exist, and the dump marks
    // the program just before structurization.
    LowerHardwareIntrinsics(program);
    dump("pre-lower-phi.");
    StructurizeProgram(program, pools, cfg);
    // The register reads left by structurization are turned back into SSA values.
    SsaRepairPass(program);
    SsaRewritePass(program);
    SharedMemoryBarrierPass(program, runtime_info, profile);
    DeadCodeEliminationPass(program);
    // The wave64 lowering finds uniform blocks from program.syntax_list, so it must follow
    // structurization. Constant propagation and dead-code removal then clean up the code it emits.
    LowerWave64BallotPass(program, runtime_info, profile);
    ConstantPropagationPass(program.post_order_blocks);
    DeadCodeEliminationPass(program);
    if (info.l_stage == SwStage::Fragment && profile.integer_interpolation_fix) {
        InterpolatedIntegerPass(program);
    }
    // Shader info is collected from the final program, and the last dump carries an empty suffix.
    CollectShaderInfoPass(program, profile);
    dump("");
}

} // namespace Shader::Optimization
