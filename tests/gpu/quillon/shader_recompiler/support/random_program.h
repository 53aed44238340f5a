#pragma once

// Seeded random shader programs for tests of the IR passes: a random control-flow graph (loops,
// several exits, branches out of loops, irreducible regions) in the front end's form (a graph of
// `Shader::Gcn::Block`s, one IR block each, branch conditions as `ConditionRef`s, edges added
// taken-first) with random register arithmetic, exports and a log of the path taken.
//
// Every program ends: a fuel register counts down once per block, and when it reaches 0 every
// branch takes the edge closer to an exit. Each block appends (block number, a data register) to
// a log buffer, so the path and the values along it are part of the observable memory; exit
// blocks export the data registers.

#include <memory>
#include <string>

#include "ir_eval.h"
#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Kv8Test {

struct RandomProgramOptions {
    u32 min_blocks{2};
    u32 max_blocks{16};
    u32 min_ops{2};
    u32 max_ops{8};
    /// Initial fuel: roughly how many blocks run before the program heads for an exit.
    u32 fuel{24};
    /// Add 64-bit float arithmetic (for the float64 lowering).
    bool doubles{false};
    /// Build the graph as compilers of structured languages do (nested if/else and loops) and
    /// then add `extra_edges` random branches, instead of a graph of random edges.
    bool structured{false};
    u32 extra_edges{2};
};

/// A generated program with everything it points to.
struct RandomProgram {
    RandomProgram();
    RandomProgram(const RandomProgram&) = delete;
    RandomProgram& operator=(const RandomProgram&) = delete;

    Shader::Pools pools;
    Shader::Info info;
    Shader::IR::Program program;
    Common::ObjectPool<Shader::Gcn::Block> gcn_pool{64};
    Shader::Gcn::CFG cfg;
    /// Inputs that run it: user data (descriptor of the log buffer, initial registers, fuel)
    /// and the log buffer's memory.
    EvalInputs inputs;
    u32 num_blocks{};
};

/// The log buffer's guest address and size in words.
constexpr u64 RandomLogBase = 0x100000;
constexpr u32 RandomLogWords = 8192;

[[nodiscard]] std::unique_ptr<RandomProgram> MakeRandomProgram(u64 seed,
                                                               const RandomProgramOptions& options);

/// A description of the graph for failure messages ("0 -> 1,3; 1 -> exit; ...").
[[nodiscard]] std::string DescribeGraph(const RandomProgram& program);

} // namespace Kv8Test
