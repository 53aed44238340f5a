#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/intrusive/set.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/reg.h"

namespace Shader::IR {
class Block;
}

namespace Shader::Gcn {

enum class EndClass : u32 {
    Branch = 0, ///< Continues at branch_true, and at branch_false when the condition fails.
    Exit = 1,   ///< Ends the program.
};

/// One basic block of decoded instructions.
struct Block
    : boost::intrusive::set_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
    u32 begin{};
    u32 end{};
    u32 begin_index{};
    u32 end_index{};
    u32 num_predecessors{};
    IR::Condition cond{};
    GcnInst end_inst{};
    EndClass end_class{};
    Block* branch_true{};
    Block* branch_false{};
    IR::Block* ir_block{};

    bool operator<(const Block& rhs) const {
        return begin < rhs.begin;
    }
};

/// Control-flow graph of one program: basic blocks linked by their branches, with the regions
/// that run under a narrowed execution mask split into blocks of their own.
class CFG {
    using Tree = boost::intrusive::set<Block>;

public:
    CFG(Common::ObjectPool<Block>& block_pool, std::span<const GcnInst> inst_list);

    CFG(const CFG&) = delete;
    CFG& operator=(const CFG&) = delete;

    [[nodiscard]] std::string Dot() const;

    /// Index of the instruction that starts at the address (0 for address 0).
    [[nodiscard]] u32 GetIndex(u32 address) const;

    Common::ObjectPool<Block>& block_pool;
    std::span<const GcnInst> inst_list;
    std::vector<u32> index_to_pc;
    boost::container::small_vector<u32, 16> labels;
    Tree blocks;

private:
    void EmitLabels();
    void EmitBlocks();
    void LinkBlocks();
    void SplitDivergenceScopes();
    void RemoveUnreachableBlocks();

    void AddLabel(u32 address);
    Block* BlockAt(u32 address);
};

/// Target of the S_SETPC_B64 at `index` when it follows the S_GETPC_B64 / S_ADD_U32 (or S_SUB_U32)
/// literal pattern; none otherwise.
[[nodiscard]] std::optional<u32> ResolveSetPcTarget(std::span<const GcnInst> inst_list, u32 index,
                                                    std::span<const u32> index_to_pc);

} // namespace Shader::Gcn
