/*
 * Builds and prints IR basic blocks. Instructions are constructed in memory taken from the block's
 * instruction pool and linked into the block's instruction list, so the pool, not the block, owns
 * them. AddBranch links two blocks in both directions and rejects duplicate edges. DumpBlock
 * numbers each instruction the first time it is seen, through InstIndex. An operand printed before
 * its definition, such as a phi input from a later block, therefore shares one number with that
 * definition. Reusing the same maps and counter across calls keeps the numbering consistent over a
 * whole program.
 */
#include "shader_recompiler/ir/basic_block.h"

#include <algorithm>
#include <memory>

#include "common/assert.h"

namespace Shader::IR {

// Only a pointer to the pool is kept, so the pool must outlive the block and every instruction
// made through it.
Block::Block(IR::InstPool& inst_pool_) : inst_pool{&inst_pool_} {}

Block::~Block() {
    // The pool owns the instructions: only forget them (constant time, nodes untouched).
    instructions.clear();
}

// Inserting before end() appends; the flags argument takes its declared default.
Block::iterator Block::AppendNewInst(Opcode op, std::initializer_list<Value> args) {
    return PrependNewInst(end(), op, args);
}

Block::iterator Block::PrependNewInst(iterator insertion_point, Opcode op,
                                      std::initializer_list<Value> args, u32 flags) {
    // Memory() gives raw storage and construct_at builds the instruction in place, with the same
    // pool's slot arena handed to the constructor on both paths.
    void* const memory = inst_pool->Memory();
    // A phi gets its operands one by one later; anything else is made with its arguments.
    Inst* const inst{op == Opcode::Phi ? std::construct_at(static_cast<Inst*>(memory), op, flags,
                                                           &inst_pool->SlotArena())
                                       : std::construct_at(static_cast<Inst*>(memory), op, flags,
                                                           &inst_pool->SlotArena(), args)};
    inst->SetParent(this);
    // The pool records every opcode created through it, on both the phi path and the non-phi path.
    inst_pool->NoteOpcode(op);
    return instructions.insert(insertion_point, *inst);
}

// Copies an existing instruction into new pool memory; the copy belongs to this block and goes
// before insertion_point, while base stays where it was.
Block::iterator Block::PrependNewInst(iterator insertion_point, const Inst& base) {
    Inst* const inst{
        std::construct_at(static_cast<Inst*>(inst_pool->Memory()), base, &inst_pool->SlotArena())};
    inst->SetParent(this);
    inst_pool->NoteOpcode(base.GetOpcode());
    return instructions.insert(insertion_point, *inst);
}

void Block::AddBranch(Block* successor) {
    // Both directions are checked before either list changes, so calling AddBranch(b) twice from
    // the same block stops at the first check with neither list touched.
    if (std::find(imm_successors.begin(), imm_successors.end(), successor) != imm_successors.end())
        [[unlikely]] {
        UNREACHABLE_MSG("Successor already inserted");
    }
    if (std::find(successor->imm_predecessors.begin(), successor->imm_predecessors.end(), this) !=
        successor->imm_predecessors.end()) [[unlikely]] {
        UNREACHABLE_MSG("Predecessor already inserted");
    }
    // The successor and predecessor lists are updated together, so each edge appears once in each
    // list.
    imm_successors.push_back(successor);
    successor->imm_predecessors.push_back(this);
}

namespace {

std::string BlockToIndex(const std::map<const Block*, size_t>& block_to_index, const Block* block) {
    if (const auto it{block_to_index.find(block)}; it != block_to_index.end()) {
        // Phi source blocks print as {Block $n}, and an unnumbered block prints its address
        // instead.
        return fmt::format("{{Block ${}}}", it->second);
    }
    return fmt::format("$<unknown block {:016x}>", reinterpret_cast<u64>(block));
}

// Hands out numbers starting at 1: emplace inserts only for a new instruction, and only then does
// the counter advance. With inst_index at 4, a new instruction gets 5 and the counter becomes 5;
// an instruction already seen returns its old number and leaves the counter alone.
size_t InstIndex(std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index,
                 const Inst* inst) {
    const auto [it, is_inserted] = inst_to_index.emplace(inst, inst_index + 1);
    if (is_inserted) {
        ++inst_index;
    }
    return it->second;
}

} // namespace

std::string ArgToIndex(std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index,
                       const Value& arg) {
    // Empty operands are checked first; any operand that is not an immediate is an instruction
    // result and prints as %n, numbered on first reference.
    if (arg.IsEmpty()) {
        return "<null>";
    }
    if (!arg.IsImmediate()) {
        return fmt::format("%{}", InstIndex(inst_to_index, inst_index, arg.Inst()));
    }
    // Plain immediates print with a # prefix; register, attribute and patch kinds use their own
    // formatters without it, and any other kind prints a placeholder.
    switch (arg.Kind()) {
    case Type::U1:
        return fmt::format("#{}", arg.U1() ? "true" : "false");
    case Type::U8:
        return fmt::format("#{}", arg.U8());
    case Type::U16:
        return fmt::format("#{}", arg.U16());
    case Type::U32:
        return fmt::format("#{}", arg.U32());
    case Type::U64:
        return fmt::format("#{}", arg.U64());
    case Type::F32:
        return fmt::format("#{}", arg.F32());
    case Type::ScalarReg:
        return fmt::format("{}", arg.ScalarReg());
    case Type::VectorReg:
        return fmt::format("{}", arg.VectorReg());
    case Type::VirtualReg:
        return fmt::format("{}", arg.VirtualReg());
    case Type::Attribute:
        return fmt::format("{}", arg.Attribute());
    case Type::Patch:
        return fmt::format("{}", arg.Patch());
    default:
        return "<unknown immediate type>";
    }
}

std::string DumpBlock(const Block& block) {
    size_t inst_index{0};
    std::map<const Inst*, size_t> inst_to_index;
    // Passes an empty block map, so the block must have no predecessors: each predecessor is
    // looked up in that map and asserted present.
    return DumpBlock(block, {}, inst_to_index, inst_index);
}

std::string DumpBlock(const Block& block, const std::map<const Block*, size_t>& block_to_index,
                      std::map<const Inst*, size_t>& inst_to_index, size_t& inst_index) {
    std::string ret{"Block"};
    if (const auto it{block_to_index.find(&block)}; it != block_to_index.end()) {
        ret += fmt::format(" ${}", it->second);
    }
    ret += " predecessors [";
    bool first = true;
    for (const Block* pred : block.ImmPredecessors()) {
        const auto it{block_to_index.find(pred)};
        // Every predecessor must already be numbered in block_to_index.
        ASSERT(it != block_to_index.end());
        if (!first) {
            ret += ", ";
        }
        ret += fmt::format("${}", it->second);
        first = false;
    }
    ret += "]\n";

    for (const Inst& inst : block) {
        const Opcode op{inst.GetOpcode()};
        ret += fmt::format("[{:016x}] ", reinterpret_cast<u64>(&inst));
        // Only value-producing instructions get a %n label; one already referenced as an operand
        // keeps the number it got then.
        if (TypeOf(op) != Type::Void) {
            ret += fmt::format("%{:<5} = {}", InstIndex(inst_to_index, inst_index, &inst), op);
        } else {
            ret += fmt::format("         {}", op); // '%00000 = ' -> 1 + 5 + 3 = 9 spaces
        }
        // ReadConst and ImageSampleRaw show their raw flags in hex.
        if (op == Opcode::ReadConst || op == Opcode::ImageSampleRaw) {
            ret += fmt::format(" (flags={:#x}) ", static_cast<u32>(inst.RawFlags()));
        } else if (op == Opcode::ReadConstBuffer) {
            const u64 flags = inst.RawFlags();
            ret += fmt::format(" (sharp_source={}, flatbuf_off_dw={:#x}) ",
                               ((flags >> 24) & 1) != 0 ? "true" : "false", flags >> 48);
        }
        const size_t arg_count{inst.NumArgs()};
        for (size_t arg_index = 0; arg_index < arg_count; ++arg_index) {
            const Value arg{inst.Arg(arg_index)};
            const std::string arg_str{ArgToIndex(inst_to_index, inst_index, arg)};
            ret += arg_index != 0 ? ", " : " ";
            // Phi operands pair each value with its incoming block and get no type check.
            if (op == Opcode::Phi) {
                ret += fmt::format("[ {}, {} ]", arg_str,
                                   BlockToIndex(block_to_index, inst.PhiBlock(arg_index)));
            } else {
                ret += arg_str;
                const Type actual_type{arg.Type()};
                const Type expected_type{ArgTypeOf(op, arg_index)};
                // A type mismatch is written into the line instead of asserting, so a dump of
                // ill-typed IR still completes.
                if (!AreTypesCompatible(actual_type, expected_type)) {
                    ret += fmt::format("<type error: {} != {}>", actual_type, expected_type);
                }
            }
        }
        // Use counts are shown only for instructions that produce a value.
        if (TypeOf(op) != Type::Void) {
            ret += fmt::format(" (uses: {})", inst.UseCount());
        }
        const RegTag& tag = inst.GetRegTag();
        if (tag.type != RegType::None) {
            ret += fmt::format(" (tag: {})", tag.Text());
        }
        // Phis also print their Scc() value.
        if (op == Opcode::Phi) {
            ret += fmt::format(" (scc{})", inst.Scc());
        }
        ret += '\n';
    }
    return ret;
}

} // namespace Shader::IR
