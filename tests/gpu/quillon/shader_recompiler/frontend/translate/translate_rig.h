#pragma once

// Translates GCN code the way the translation driver does (decode, control-flow graph, one
// translator for all blocks, the prologue on the first block) and runs the IR on the single-lane
// evaluator, so that tests check values rather than IR text.

#include <array>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../support/ir_eval.h"
#include "../llvm_mc.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/ir/program.h"

#define REQUIRE_LLVM_MC()                                                                          \
    do {                                                                                           \
        if (!Kv8Test::HaveLlvmMc()) {                                                              \
            GTEST_SKIP() << "llvm-mc-14 not installed";                                            \
        }                                                                                          \
    } while (0)

namespace Kv8Test {

/// The word of S_ENDPGM.
inline constexpr u32 kEndPgm = 0xBF810000u;

/// One translated shader with everything it refers to.
class TranslatedShader {
public:
    explicit TranslatedShader(Shader::SwStage sw = Shader::SwStage::Compute,
                              Shader::HwStage hw = Shader::HwStage::Compute)
        : runtime{sw, hw} {
        info.stage = hw;
        info.l_stage = sw;
        info.pgm_hash = 0x1234;
        info.user_data = user_data;
        runtime.allocated_vgprs = 64;
    }

    TranslatedShader(const TranslatedShader&) = delete;
    TranslatedShader& operator=(const TranslatedShader&) = delete;

    /// Decodes and translates the code; the prologue goes into the first block when asked.
    void Translate(std::span<const u32> code, bool prologue = false) {
        insts.clear();
        Shader::Gcn::GcnDecodeContext decoder;
        Shader::Gcn::GcnCodeSlice slice{code};
        while (!slice.atEnd()) {
            insts.push_back(decoder.decodeInstruction(slice));
        }
        pools.ReleaseContents();
        program = std::make_unique<Shader::IR::Program>(info);
        gcn_blocks = std::make_unique<Common::ObjectPool<Shader::Gcn::Block>>(64);
        cfg = std::make_unique<Shader::Gcn::CFG>(*gcn_blocks, insts);
        translator = std::make_unique<Shader::Gcn::Translator>(info, runtime, profile);
        for (Shader::Gcn::Block& block : cfg->blocks) {
            Shader::IR::Block* ir_block = pools.block_pool.Create(pools.inst_pool);
            ir_block->SetGcnBlock(&block);
            block.ir_block = ir_block;
            const auto span = std::span<const Shader::Gcn::GcnInst>{insts}.subspan(
                block.begin_index, block.end_index - block.begin_index + 1);
            translator->Translate(ir_block, block.begin, block.cond, span);
            program->blocks.push_back(ir_block);
        }
        if (prologue) {
            translator->EmitPrologue(program->blocks.front());
        }
        for (Shader::Gcn::Block& block : cfg->blocks) {
            if (block.branch_true) {
                block.ir_block->AddBranch(block.branch_true->ir_block);
            }
            if (block.branch_false) {
                block.ir_block->AddBranch(block.branch_false->ir_block);
            }
        }
        program->post_order_blocks = Shader::IR::PostOrder(program->blocks.front());
    }

    /// Runs the translated program on one lane.
    [[nodiscard]] EvalResult Run(const EvalInputs& inputs = {}, const EvalHooks& hooks = {}) const {
        return Evaluate(*program, inputs, hooks);
    }

    /// An empty program of one block whose translator is pointed at it, for tests that call the
    /// operand operations directly.
    Shader::Gcn::Translator& Direct() {
        pools.ReleaseContents();
        program = std::make_unique<Shader::IR::Program>(info);
        translator = std::make_unique<Shader::Gcn::Translator>(info, runtime, profile);
        Shader::IR::Block* block = pools.block_pool.Create(pools.inst_pool);
        program->blocks.push_back(block);
        program->post_order_blocks = {block};
        translator->ir = Shader::IR::IREmitter{*block};
        return *translator;
    }

    std::array<u32, 16> user_data{};
    Shader::Info info{};
    Shader::RuntimeInfo runtime;
    Shader::Profile profile{};
    Shader::Pools pools;
    std::vector<Shader::Gcn::GcnInst> insts;
    std::unique_ptr<Common::ObjectPool<Shader::Gcn::Block>> gcn_blocks;
    std::unique_ptr<Shader::Gcn::CFG> cfg;
    std::unique_ptr<Shader::IR::Program> program;
    std::unique_ptr<Shader::Gcn::Translator> translator;
};

/// Assembles every line separately in one llvm-mc run; each entry gets S_ENDPGM appended.
inline std::vector<std::vector<u32>> AssembleRows(const std::vector<std::string>& lines,
                                                  const std::string& mcpu = "bonaire") {
    auto each = AssembleLines(lines, mcpu);
    EXPECT_TRUE(each.has_value()) << "llvm-mc rejected a line of the table";
    std::vector<std::vector<u32>> rows;
    if (!each) {
        return rows;
    }
    for (auto& words : *each) {
        words.push_back(kEndPgm);
        rows.push_back(std::move(words));
    }
    return rows;
}

/// Assembles a whole program (several lines) and appends S_ENDPGM.
inline std::vector<u32> AssembleProgram(const std::string& source,
                                        const std::string& mcpu = "bonaire") {
    auto words = Assemble(source, mcpu);
    EXPECT_TRUE(words.has_value()) << source;
    std::vector<u32> code = words.value_or(std::vector<u32>{});
    code.push_back(kEndPgm);
    return code;
}

inline u32 Bits(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline f32 Float(u32 bits) {
    f32 value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

} // namespace Kv8Test
