// In a fragment shader of a device that cannot clip by distances itself, reads the four clip
// distances from an extra input attribute and discards the fragment when one is negative.

#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader {

using namespace IR;

void InjectClipDistanceAttributes(Program& program, RuntimeInfo& runtime_info) {
    if (program.info.l_stage != SwStage::Fragment ||
        runtime_info.hw.fs_info.clip_distance_emulation == 0) {
        return;
    }
    if (program.blocks.empty()) {
        throw Optimization::ShaderRefused("fragment shader without blocks");
    }
    Block& entry = *program.blocks.front();
    auto it = entry.begin();
    while (it != entry.end() && it->GetOpcode() != Opcode::Prologue) {
        ++it;
    }
    if (it == entry.end() || std::next(it) == entry.end()) {
        throw Optimization::ShaderRefused("fragment shader without a prologue to inject after");
    }
    u32& num_inputs = runtime_info.hw.fs_info.num_inputs;
    if (num_inputs >= NumParams) {
        throw Optimization::ShaderRefused("no input attribute left for the clip distances");
    }
    IREmitter ir{entry, std::next(std::next(it))};
    const Attribute attribute =
        static_cast<Attribute>(static_cast<u32>(Attribute::Param0) + num_inputs);
    for (u32 i = 0; i < 4; ++i) {
        ir.Discard(ir.FPLessThan(ir.GetAttribute(attribute, i, 0), ir.Imm32(0.0f), true));
    }
    ++num_inputs;
}

} // namespace Shader
