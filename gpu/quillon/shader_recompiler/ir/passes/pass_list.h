#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shader_recompiler/frontend/control_flow_graph.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace Shader {
struct Profile;
struct RuntimeInfo;
} // namespace Shader

namespace Shader {

/// The block of every Block node of a syntax list, in list order.
[[nodiscard]] std::vector<IR::Block*> GenerateBlocks(const IR::AbstractSyntaxList& syntax_list);

} // namespace Shader

namespace Shader::Optimization {

/// Steps of the pass list that other parts of the compiler provide. (The user-data flattening
/// between resource discovery and patching is part of the list itself; it refreshes the flat
/// buffer through the thread's `flat_buf_override` when one is set.)
struct PassListHooks {
    /// Writes the program dump with a suffix; by default the IR dump (which only writes when
    /// shader dumping is switched on).
    std::function<void(const IR::Program&, const std::string& suffix)> dump;
};

/// Replaces the program's graph by a structured one: clears every block's edges and register
/// slots, lowers the phis to register accesses, builds the syntax list from the front end's
/// graph, and takes the block list and post order from it.
void StructurizeProgram(IR::Program& program, Pools& pools, Gcn::CFG& cfg);

/// The passes of a translation in their fixed order, run on a program whose blocks the front
/// end has translated and connected (post order computed). The translation driver calls this
/// once per shader. A pass may throw `ShaderRefused` or the resource lists' out-of-capacity
/// exception; the program must then not be used.
void RunPassList(IR::Program& program, Pools& pools, Gcn::CFG& cfg, RuntimeInfo& runtime_info,
                 const Profile& profile, const PassListHooks& hooks = {});

} // namespace Shader::Optimization
