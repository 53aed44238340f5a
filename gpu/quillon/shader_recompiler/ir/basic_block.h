/*
 * Declares the IR basic block: an intrusive list of instructions, the control-flow edges to other
 * blocks, and per-pass data (immediate dominator, post-order index, definition, mark) that other
 * code sets through setters. A block is built around an instruction pool that it reaches through a
 * stored pointer. Instructions enter through AppendNewInst and PrependNewInst, and edges enter
 * through AddBranch. The list type tracks its size, so size() costs constant time. Blocks can be
 * moved but not copied. The free dump functions turn blocks and operands into text for debugging.
 */
#pragma once

#include <array>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include <boost/intrusive/list.hpp>

#include "shader_recompiler/ir/object_pool.h"
#include "shader_recompiler/ir/reg.h"
#include "shader_recompiler/ir/value.h"

namespace Shader::Gcn {
// Forward declaration only, so the IR block can hold a const pointer to a GCN block without this
// header needing that type's layout.
struct Block;
}

namespace Shader::IR {

/// One basic block: an instruction list and the edges of the control-flow graph.
class Block {
public:
    using InstructionList =
        boost::intrusive::list<Inst, boost::intrusive::constant_time_size<true>>;
    using size_type = InstructionList::size_type;
    using iterator = InstructionList::iterator;
    using const_iterator = InstructionList::const_iterator;
    using reverse_iterator = InstructionList::reverse_iterator;
    using const_reverse_iterator = InstructionList::const_reverse_iterator;

    // Keeps the address of inst_pool_, not a copy, so the pool must outlive the block; InstPool()
    // dereferences that pointer.
    explicit Block(IR::InstPool& inst_pool_);
    ~Block();

    // Copying is disabled because an intrusive list links the Inst objects themselves, and one
    // Inst cannot sit in two lists at once; a move hands the links over instead.
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    Block(Block&&) = default;
    Block& operator=(Block&&) = default;

    /// Appends a new instruction at the end of this block.
    iterator AppendNewInst(Opcode op, std::initializer_list<Value> args);

    /// Inserts a new instruction before `insertion_point`.
    iterator PrependNewInst(iterator insertion_point, Opcode op,
                            std::initializer_list<Value> args = {}, u32 flags = 0);

    /// Inserts a copy of `base` before `insertion_point`.
    iterator PrependNewInst(iterator insertion_point, const Inst& base);

    /// Adds an edge to `successor`; an edge is inserted once.
    void AddBranch(Block* successor);

    // The non-const overloads below return the vectors themselves, so edits made through them are
    // not subject to AddBranch's once-only rule.
    [[nodiscard]] const std::vector<Block*>& ImmPredecessors() const noexcept {
        return imm_predecessors;
    }
    [[nodiscard]] const std::vector<Block*>& ImmSuccessors() const noexcept {
        return imm_successors;
    }
    [[nodiscard]] std::vector<Block*>& ImmPredecessors() noexcept {
        return imm_predecessors;
    }
    [[nodiscard]] std::vector<Block*>& ImmSuccessors() noexcept {
        return imm_successors;
    }

    // Returns the list itself; begin(), end(), size(), front() and back() below are shorthands
    // that forward to it.
    [[nodiscard]] InstructionList& Instructions() noexcept {
        return instructions;
    }
    [[nodiscard]] const InstructionList& Instructions() const noexcept {
        return instructions;
    }

    // Null until SetGcnBlock is called, because the field is value-initialized.
    [[nodiscard]] const Gcn::Block* GcnBlock() const noexcept {
        return gcn_block;
    }
    void SetGcnBlock(const Gcn::Block* block) noexcept {
        gcn_block = block;
    }

    // Holds a default-constructed Value until SetCond is called.
    [[nodiscard]] const Value& Cond() const noexcept {
        return cond;
    }
    void SetCond(const Value& value) noexcept {
        cond = value;
    }

    // Null until SetImmediateDominator is called; only the pointer is stored, and nothing in this
    // class checks it against the edge lists.
    [[nodiscard]] Block* ImmediateDominator() const noexcept {
        return idom;
    }
    void SetImmediateDominator(Block* block) noexcept {
        idom = block;
    }

    // Starts at 0, so a block whose index was never set cannot be told apart from the block at
    // position 0 in post order; Definition() has the same rule.
    [[nodiscard]] u32 PostOrderIndex() const noexcept {
        return post_order_index;
    }
    void SetPostOrderIndex(u32 index) noexcept {
        post_order_index = index;
    }

    [[nodiscard]] u32 Definition() const noexcept {
        return definition;
    }
    void SetDefinition(u32 def) noexcept {
        definition = def;
    }

    /// Scratch mark of a walk over the blocks (from Inst::NewMark, so never one of an earlier
    /// walk); 0 when new.
    [[nodiscard]] u32 Mark() const noexcept {
        return mark;
    }
    void SetMark(u32 value) noexcept {
        mark = value;
    }

    [[nodiscard]] IR::InstPool& InstPool() noexcept {
        return *inst_pool;
    }
    [[nodiscard]] const IR::InstPool& InstPool() const noexcept {
        return *inst_pool;
    }

    [[nodiscard]] bool empty() const {
        return instructions.empty();
    }
    // Constant time, because the list is declared with constant_time_size<true>.
    [[nodiscard]] size_type size() const {
        return instructions.size();
    }
    [[nodiscard]] Inst& front() {
        return instructions.front();
    }
    [[nodiscard]] const Inst& front() const {
        return instructions.front();
    }
    [[nodiscard]] Inst& back() {
        return instructions.back();
    }
    [[nodiscard]] const Inst& back() const {
        return instructions.back();
    }
    [[nodiscard]] iterator begin() {
        return instructions.begin();
    }
    [[nodiscard]] const_iterator begin() const {
        return instructions.begin();
    }
    [[nodiscard]] iterator end() {
        return instructions.end();
    }
    [[nodiscard]] const_iterator end() const {
        return instructions.end();
    }
    [[nodiscard]] reverse_iterator rbegin() {
        return instructions.rbegin();
    }
    [[nodiscard]] reverse_iterator rend() {
        return instructions.rend();
    }
    [[nodiscard]] const_reverse_iterator rbegin() const {
        return instructions.rbegin();
    }
    [[nodiscard]] const_reverse_iterator rend() const {
        return instructions.rend();
    }

private:
    const Gcn::Block* gcn_block{};
    Value cond{};
    IR::InstPool* inst_pool;
    InstructionList instructions;
    Block* idom{};
    u32 post_order_index{};
    std::vector<Block*> imm_predecessors;
    std::vector<Block*> imm_successors;
    u32 definition{};
    u32 mark{};
};

using BlockList = std::vector<Block*>;

/// Text of one block. `block_to_index` numbers blocks; `inst_to_index` numbers instructions and
/// grows as the dump meets new ones, taking numbers from `inst_index`.
[[nodiscard]] std::string DumpBlock(const Block& block,
                                    const std::map<const Block*, size_t>& block_to_index,
                                    std::map<const Inst*, size_t>& inst_to_index,
                                    size_t& inst_index);

/// Text of one block, numbering its instructions afresh.
[[nodiscard]] std::string DumpBlock(const Block& block);

/// Operand text of a value in dumps.
[[nodiscard]] std::string ArgToIndex(std::map<const Inst*, size_t>& inst_to_index,
                                     size_t& inst_index, const Value& arg);

} // namespace Shader::IR
