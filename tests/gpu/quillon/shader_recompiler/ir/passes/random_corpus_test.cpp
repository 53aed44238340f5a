// A seeded corpus of random programs goes through the passes of the translation in their order:
// each stage must keep the program's observable behaviour (the evaluator's memory, exports and
// path log), its invariants (operands live, use lists exact, SSA dominance) and, once
// structured, the agreement of the block edges with the syntax list.

#include <cstdlib>

#include <gtest/gtest.h>

#include "ir_eval.h"
#include "ir_verify.h"
#include "random_program.h"
#include "shader_recompiler/frontend/structured_control_flow.h"
#include "shader_recompiler/ir/passes/ir_passes.h"
#include "shader_recompiler/ir/passes/pass_list.h"
#include "shader_recompiler/ir/post_order.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/runtime_info.h"

namespace {

using namespace Kv8Test;
using namespace Shader::Optimization;
using Shader::IR::Block;

constexpr u64 CorpusSize = 400;

struct Stage {
    const char* name;
    EvalResult result;
};

std::string CheckStage(const char* stage, RandomProgram& p, const EvalResult& reference, bool ssa,
                       bool evaluate = true) {
    VerifyOptions options;
    options.ssa = ssa;
    if (const std::string problem = VerifyProgram(p.program, options); !problem.empty()) {
        return fmt::format("after {}: {}", stage, problem);
    }
    if (!evaluate) {
        return {};
    }
    const EvalResult result = Evaluate(p.program, p.inputs);
    if (!result.Ok()) {
        if (std::getenv("KV8_DUMP_FAILING")) {
            const auto dump = Shader::IR::DumpProgramText(p.program);
            fmt::print("{}\n{}\n", dump.ir, dump.asl);
        }
        return fmt::format("after {}: evaluation stopped: {}", stage, result.error);
    }
    if (const std::string diff = CompareObservable(reference, result); !diff.empty()) {
        return fmt::format("after {}: {}", stage, diff);
    }
    return {};
}

/// Runs the passes in pipeline order, checking after each stage.
std::string RunCorpusProgram(u64 seed, const RandomProgramOptions& options) {
    auto p = MakeRandomProgram(seed, options);
    Shader::IR::Program& program = p->program;
    const EvalResult reference = Evaluate(program, p->inputs);
    if (reference.status != EvalResult::Status::Finished) {
        return fmt::format("reference run did not finish: {}", reference.error);
    }
    if (auto e = CheckStage("generation", *p, reference, false); !e.empty()) {
        return e;
    }
    SsaRewritePass(program);
    if (auto e = CheckStage("SSA construction", *p, reference, true); !e.empty()) {
        return e;
    }
    ConstantPropagationPass(program.post_order_blocks);
    if (auto e = CheckStage("constant propagation", *p, reference, true); !e.empty()) {
        return e;
    }
    PhiSimplificationPass(program);
    if (auto e = CheckStage("phi simplification", *p, reference, true); !e.empty()) {
        return e;
    }
    StructurizeProgram(program, p->pools, p->cfg);
    // Until the repair, values may be used on paths that skip their definition (a structured
    // condition ORs a goto variable with a guest condition): only the shape is checked here.
    if (auto e = CheckStage("structurization", *p, reference, false, false); !e.empty()) {
        return e;
    }
    SsaRepairPass(program);
    SsaRewritePass(program);
    if (auto e = CheckStage("SSA repair and reconstruction", *p, reference, true); !e.empty()) {
        return e;
    }
    DeadCodeEliminationPass(program);
    if (auto e = CheckStage("dead code elimination", *p, reference, true); !e.empty()) {
        return e;
    }
    ConstantPropagationPass(program.post_order_blocks);
    DeadCodeEliminationPass(program);
    if (auto e = CheckStage("final folding", *p, reference, true); !e.empty()) {
        return e;
    }
    return {};
}

TEST(RandomCorpus, PassesKeepBehaviourOfSeededPrograms) {
    RandomProgramOptions options;
    u32 failures = 0;
    for (u64 seed = 1; seed <= CorpusSize; ++seed) {
        const std::string error = RunCorpusProgram(seed, options);
        if (!error.empty()) {
            auto p = MakeRandomProgram(seed, options);
            ADD_FAILURE() << "seed " << seed << ": " << error << "\n  graph: " << DescribeGraph(*p);
            if (++failures >= 5) {
                break;
            }
        }
    }
}

TEST(RandomCorpus, StructuredGraphsWithExtraBranches) {
    RandomProgramOptions options;
    options.structured = true;
    options.min_blocks = 4;
    options.max_blocks = 30;
    for (u64 seed = 2000; seed < 2200; ++seed) {
        options.extra_edges = static_cast<u32>(seed % 5);
        const std::string error = RunCorpusProgram(seed, options);
        ASSERT_TRUE(error.empty()) << "seed " << seed << ": " << error;
    }
}

TEST(RandomCorpus, LargeGraphs) {
    RandomProgramOptions options;
    options.min_blocks = 20;
    options.max_blocks = 40;
    options.fuel = 60;
    for (u64 seed = 1000; seed < 1040; ++seed) {
        const std::string error = RunCorpusProgram(seed, options);
        ASSERT_TRUE(error.empty()) << "seed " << seed << ": " << error;
    }
}

/// The whole ordered pass list (resource discovery and patching of the log buffer included) on
/// a program; the patched program reads its descriptor from the flat buffer.
std::string RunFullList(u64 seed, const RandomProgramOptions& options) {
    auto p = MakeRandomProgram(seed, options);
    const EvalResult reference = Evaluate(p->program, p->inputs);
    if (reference.status != EvalResult::Status::Finished) {
        return fmt::format("reference run did not finish: {}", reference.error);
    }
    p->info.stage = Shader::HwStage::Compute;
    p->info.l_stage = Shader::SwStage::Compute;
    p->info.user_data = p->inputs.user_data;
    p->info.flat_buf = p->inputs.user_data;
    Shader::RuntimeInfo runtime{Shader::SwStage::Compute, Shader::HwStage::Compute};
    runtime.hw.cs_info.workgroup_size = {64, 1, 1};
    Shader::Profile profile{};
    profile.has_float64 = true;
    profile.subgroup_size = 64;
    profile.shared_memory_limit = 32 * 1024;
    RunPassList(p->program, p->pools, p->cfg, runtime, profile);
    if (p->info.buffers.empty() || p->info.buffers[0].buffer_type != Shader::BufferType::Guest) {
        return "the log buffer has no slot";
    }
    p->inputs.flat_buf = p->inputs.user_data;
    return CheckStage("the pass list", *p, reference, true);
}

TEST(RandomCorpus, TheWholePassList) {
    RandomProgramOptions options;
    for (u64 seed = 5000; seed < 5100; ++seed) {
        options.structured = (seed & 1) != 0;
        const std::string error = RunFullList(seed, options);
        ASSERT_TRUE(error.empty()) << "seed " << seed << ": " << error;
    }
}

} // namespace
