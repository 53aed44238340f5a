/*
 * Builds small IR programs by hand for backend tests and turns them into SPIR-V. A new `IrProgram`
 * holds one block followed by a return. A test adds blocks with `NewBlock`, appends instructions
 * through the emitter from `Ir`, and registers buffers with `AddBuffer`. `Emit` must come last: it
 * re-derives the block order and the workgroup size, optionally gathers shader information, and
 * hands the program to the backend. `ValidationFailure` and `Disassemble` run SPIR-V Tools in
 * process so a test can print the module when validation fails.
 */
#include "tests/gpu/quillon/shader_recompiler/backend/spirv/emit_rig.h"

#include <spirv-tools/libspirv.hpp>

#include "shader_recompiler/ir/passes/ir_passes.h"
#include "tests/gpu/quillon/shader_recompiler/spirv_rig/spirv_tools_check.h"

namespace Kv8Test {

using namespace Shader;

Profile LavapipeProfile() {
    Profile p{};
    // SPIR-V version word: major 1 in bits 16–23 and minor 6 in bits 8–15.
    p.spirv_version = 0x10600;
    p.viewport_width_limit = 16384;
    p.viewport_height_limit = 16384;
    p.shared_memory_limit = 32768;
    p.subgroup_size = 8;
    p.buffer_page_bits = 12;
    p.has_int8 = p.has_int16 = p.has_int64 = true;
    p.has_float16 = p.has_float64 = true;
    p.denorm_independent = p.rounding_independent = true;
    p.signed_zero_inf_nan_16 = p.signed_zero_inf_nan_32 = p.signed_zero_inf_nan_64 = true;
    p.has_buffer_float_minmax = true;
    p.has_image_float_minmax = true;
    p.has_buffer_int64_atomics = true;
    p.has_shared_int64_atomics = true;
    p.has_shader_clock = true;
    p.has_stencil_export = true;
    p.needs_buffer_offsets = true;
    return p;
}

// `program` is built from `info`, which works because `info` is declared before `program` and so
// is constructed first.
IrProgram::IrProgram(SwStage sw, HwStage hw)
    : runtime{sw, hw}, profile{LavapipeProfile()}, program{std::make_unique<IR::Program>(info)} {
    info.stage = hw;
    info.l_stage = sw;
    info.pgm_hash = 0xC0FFEE;
    runtime.fp_denorm_mode32 = 3;
    runtime.fp_denorm_mode16_64 = 3;
    // Gives the default workgroup size now. `Emit` writes it again because a test may change
    // `local_size` after construction.
    if (sw == SwStage::Compute) {
        runtime.hw.cs_info.workgroup_size = {local_size, 1, 1};
    }
    // The default structure is the first block followed by a return, and `Ir()` with no argument
    // appends to that block.
    IR::Block* const block = NewBlock();
    program->syntax_list.push_back(
        IR::AbstractSyntaxNode{.data{.block = block}, .type = IR::AbstractSyntaxNode::Type::Block});
    program->syntax_list.push_back(
        IR::AbstractSyntaxNode{.type = IR::AbstractSyntaxNode::Type::Return});
}

IrProgram::~IrProgram() = default;

// Blocks come from the pools this object owns and join `program->blocks` in creation order, which
// `Emit` relies on.
IR::Block* IrProgram::NewBlock() {
    IR::Block* const block = pools.block_pool.Create(pools.inst_pool);
    program->blocks.push_back(block);
    return block;
}

IR::IREmitter IrProgram::Ir(IR::Block* block) {
    return IR::IREmitter{block ? *block : *program->blocks.front()};
}

// The returned handle is the record's index in `info.buffers`. For example, the third call returns
// 2, and 2 is also stored as its inline word.
u32 IrProgram::AddBuffer(IR::Type types, bool written, BufferType type) {
    BufferResource buffer{};
    buffer.used_types = types;
    buffer.is_written = written;
    buffer.buffer_type = type;
    // Distinct records (the inline descriptor words differ).
    buffer.inline_words[0] = static_cast<u32>(info.buffers.size());
    (void)info.buffers.try_push_back(buffer);
    return static_cast<u32>(info.buffers.size() - 1);
}

// x = group × `local_size` + local id. With a group of 1, a local id of 5 and the default size of
// 64, it gives 69.
IR::U32 IrProgram::GlobalIndex(IR::IREmitter& ir) {
    const IR::U32 group = ir.GetAttributeU32(IR::Attribute::WorkgroupId, 0);
    const IR::U32 local = ir.GetAttributeU32(IR::Attribute::LocalInvocationId, 0);
    return IR::U32{ir.IAdd(IR::U32{ir.IMul(group, ir.Imm32(local_size))}, local)};
}

// Re-syncs the workgroup size with `local_size` in case the test changed it after construction.
std::vector<u32> IrProgram::Emit(bool collect_info) {
    if (info.l_stage == SwStage::Compute) {
        runtime.hw.cs_info.workgroup_size[0] = local_size;
    }
    // The post order is rebuilt as the creation order reversed. Blocks [A, B] become [B, A], so
    // later blocks are taken to follow earlier ones.
    program->post_order_blocks.clear();
    for (auto it = program->blocks.rbegin(); it != program->blocks.rend(); ++it) {
        program->post_order_blocks.push_back(*it);
    }
    // A test that filled `info` by hand passes false so the pass does not overwrite its settings.
    if (collect_info) {
        Optimization::CollectShaderInfoPass(*program, profile);
    }
    return Backend::SPIRV::EmitSPIRV(profile, runtime, *program, bindings);
}

std::string ValidationFailure(const std::vector<u32>& words) {
    // An empty result means the module passed validation, and the function then returns an empty
    // string.
    const auto error = ValidateSpirv(words);
    if (!error) {
        return {};
    }
    return *error + "\n" + Disassemble(words);
}

std::string Disassemble(const std::vector<u32>& words) {
    // Disassembles against the same Vulkan 1.3 target used for validation, with friendly names and
    // indentation. On failure it returns a fixed marker instead of throwing.
    spvtools::SpirvTools tools{SPV_ENV_VULKAN_1_3};
    std::string text;
    if (!tools.Disassemble(words.data(), words.size(), &text,
                           SPV_BINARY_TO_TEXT_OPTION_FRIENDLY_NAMES |
                               SPV_BINARY_TO_TEXT_OPTION_INDENT)) {
        return "<disassembly failed>";
    }
    return text;
}

} // namespace Kv8Test
