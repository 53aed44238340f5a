// The translation driver: decodes a guest shader, builds its control-flow graph, translates
// every block into IR and runs the passes that make the program ready for emission.

#include "shader_recompiler/recompiler.h"

#include "common/log.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/fatal.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/passes/pass_list.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

namespace {

/// The first word of console shaders: S_MOV_B32 of a literal into VCC_HI.
constexpr u32 kShaderPrefix = 0xBEEB03FFu;

/// Rewrites S_SETVSKIP (SCC, 0), which makes the following vector instructions skip while SCC
/// is set, into a branch over that run of vector instructions.
void RepairVectorSkip(std::vector<Gcn::GcnInst>& insts) {
    for (size_t i = 0; i < insts.size(); ++i) {
        Gcn::GcnInst& inst = insts[i];
        if (inst.opcode != Gcn::Opcode::S_SETVSKIP || inst.src[0].field != Gcn::OperandField::Scc ||
            inst.src[1].field != Gcn::OperandField::ConstZero) {
            continue;
        }
        u32 bytes = 0;
        for (size_t j = i + 1; j < insts.size(); ++j) {
            const Gcn::InstCategory category = insts[j].category;
            if (category != Gcn::InstCategory::VectorALU &&
                category != Gcn::InstCategory::VectorMemory &&
                category != Gcn::InstCategory::DataShare) {
                break;
            }
            bytes += insts[j].length;
        }
        if (bytes == 0) {
            continue;
        }
        inst.opcode = Gcn::Opcode::S_CBRANCH_SCC1;
        inst.encoding = Gcn::InstEncoding::SOPP;
        inst.inst_class = Gcn::InstClass::ScalarProgramFlow;
        inst.category = Gcn::InstCategory::FlowControl;
        inst.control = (inst.control & ~u64{0xFFFF}) | (bytes / 4);
        inst.src_count = 0;
        inst.dst_count = 0;
    }
}

/// Translates every block of the graph into IR, adds the prologue and the edges.
void EmitControlFlowGraph(IR::Program& program, Pools& pools, Gcn::CFG& cfg,
                          RuntimeInfo& runtime_info, const Profile& profile) {
    Gcn::Translator translator{program.info, runtime_info, profile};
    const std::span<const Gcn::GcnInst> insts{program.ins_list};
    for (Gcn::Block& block : cfg.blocks) {
        IR::Block* const ir_block = pools.block_pool.Create(pools.inst_pool);
        ir_block->SetGcnBlock(&block);
        block.ir_block = ir_block;
        translator.Translate(
            ir_block, block.begin, block.cond,
            insts.subspan(block.begin_index, block.end_index - block.begin_index + 1));
        program.blocks.push_back(ir_block);
    }
    if (program.blocks.empty()) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nShader has no code");
    }
    translator.EmitPrologue(program.blocks.front());
    if (program.info.translation_failed) {
        SHADER_ASSERT_FAIL("Assertion Failed!\nShader translation has failed");
    }
    for (Gcn::Block& block : cfg.blocks) {
        if (block.branch_true) {
            block.ir_block->AddBranch(block.branch_true->ir_block);
        }
        if (block.branch_false) {
            block.ir_block->AddBranch(block.branch_false->ir_block);
        }
    }
    program.post_order_blocks = IR::PostOrder(program.blocks.front());
}

} // namespace

IR::Program TranslateProgram(std::span<const u32> code, Pools& pools, Info& info,
                             RuntimeInfo& runtime_info, const Profile& profile) {
    if (code.empty() || code.front() != kShaderPrefix) {
        LOG_WARNING("Render.Recompiler", "First instruction is not s_mov_b32 vcc_hi, #imm");
    }
    IR::Program program{info};
    program.ins_list.reserve(code.size());
    Gcn::GcnDecodeContext decoder;
    Gcn::GcnCodeSlice slice{code};
    while (!slice.atEnd()) {
        program.ins_list.push_back(decoder.decodeInstruction(slice));
    }
    RepairVectorSkip(program.ins_list);

    pools.ReleaseContents();
    Common::ObjectPool<Gcn::Block> gcn_block_pool{64};
    Gcn::CFG cfg{gcn_block_pool, program.ins_list};
    EmitControlFlowGraph(program, pools, cfg, runtime_info, profile);

    // The pass list's user-data flattening refreshes the flat buffer that the resource passes
    // read descriptors through (through the thread's override when the large-shader thread set
    // one).
    Optimization::PassListHooks hooks;
    hooks.dump = [&info](const IR::Program& dumped, const std::string& suffix) {
        IR::DumpProgram(dumped, info, suffix);
    };
    Optimization::RunPassList(program, pools, cfg, runtime_info, profile, hooks);
    return program;
}

} // namespace Shader
