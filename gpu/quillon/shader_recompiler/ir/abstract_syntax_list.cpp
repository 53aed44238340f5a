/*
 * Turns one node of the structured syntax list into a line of debug text. DumpASLNode switches on
 * the node kind and reads only the union member that kind selects. Blocks and condition values
 * print through two helpers that look up their numbers in maps the caller filled, and fall back to
 * a raw address when an entry is missing.
 */
#include "shader_recompiler/ir/abstract_syntax_list.h"

#include <fmt/format.h>

#include "common/assert.h"

namespace Shader::IR {

namespace {

// A block absent from the map prints its address as 16 hex digits, so the line still names a block
// the numbering did not cover.
std::string BlockNumber(const std::map<const Block*, size_t>& block_to_index, const Block* block) {
    if (const auto it = block_to_index.find(block); it != block_to_index.end()) {
        return fmt::format("{}", it->second);
    }
    return fmt::format("<unknown block {:016x}>", reinterpret_cast<u64>(block));
}

// Conditions that the block dump did not number (immediates, unseen instructions) print their
// immediate text or the instruction's address.
std::string CondNumber(const std::map<const Inst*, size_t>& inst_to_index, const Value& cond) {
    // An empty value is handled before the immediate and instruction cases, so those cases never
    // see it.
    if (cond.IsEmpty()) {
        return "<null>";
    }
    if (cond.IsImmediate()) {
        // Only a U1 immediate has readable text here; immediates of any other kind print one fixed
        // placeholder.
        if (cond.Kind() == Type::U1) {
            return cond.U1() ? "<true>" : "<false>";
        }
        return "<immediate>";
    }
    if (const auto it = inst_to_index.find(cond.Inst()); it != inst_to_index.end()) {
        return fmt::format("{}", it->second);
    }
    return fmt::format("<unknown inst {:016x}>", reinterpret_cast<u64>(cond.Inst()));
}

} // namespace

std::string DumpASLNode(const AbstractSyntaxNode& node,
                        const std::map<const Block*, size_t>& block_to_index,
                        const std::map<const Inst*, size_t>& inst_to_index) {
    // The lambdas bind the two maps, so each case below names only the block or condition it
    // prints.
    const auto b = [&](const Block* block) { return BlockNumber(block_to_index, block); };
    const auto c = [&](const Value& cond) { return CondNumber(inst_to_index, cond); };
    using Kind = AbstractSyntaxNode::Type;
    // Each case reads only the union member that matches node.type; a Repeat node, for example,
    // reads repeat.cond, repeat.loop_header and repeat.merge and no other member.
    switch (node.type) {
    case Kind::Block:
        return fmt::format("Block: ${}", b(node.data.block));
    case Kind::If:
        return fmt::format("If: cond = %{}, body = ${}, merge = ${}", c(node.data.if_node.cond),
                           b(node.data.if_node.body), b(node.data.if_node.merge));
    case Kind::EndIf:
        return fmt::format("EndIf: merge = ${}", b(node.data.end_if.merge));
    case Kind::Loop:
        return fmt::format("Loop: body = ${}, continue = ${}, merge = ${}", b(node.data.loop.body),
                           b(node.data.loop.continue_block), b(node.data.loop.merge));
    case Kind::Repeat:
        return fmt::format("Repeat: cond = %{}, header = ${}, merge = ${}",
                           c(node.data.repeat.cond), b(node.data.repeat.loop_header),
                           b(node.data.repeat.merge));
    case Kind::Break:
        return fmt::format("Break: cond = %{}, merge = ${}, skip = ${}",
                           c(node.data.break_node.cond), b(node.data.break_node.merge),
                           b(node.data.break_node.skip));
    case Kind::Return:
        return "Return";
    case Kind::Unreachable:
        return "Unreachable";
    }
    // Reached only when type holds a value outside the eight enumerators handled above.
    UNREACHABLE();
}

} // namespace Shader::IR
