/*
 * Writes a program as text for debugging and answers quick checks on which opcodes a program may
 * contain. DumpProgramText numbers every block first, then renders the instructions and the
 * abstract syntax list. DumpProgramFiles writes those two texts to files named from the stage,
 * hash and suffix. The MayContain checks query instruction pools rather than instructions, and a
 * true answer means only that an opcode may occur.
 */
#include "shader_recompiler/ir/program.h"

#include <cstdio>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "common/log.h"

namespace Shader::IR {

ProgramDump DumpProgramText(const Program& program) {
    size_t index{0};
    std::map<const Inst*, size_t> inst_to_index;
    std::map<const Block*, size_t> block_to_index;
    // Every block is numbered before any is printed, so a branch to a later block already has an
    // index.
    for (const Block* const block : program.blocks) {
        block_to_index.emplace(block, index++);
    }
    ProgramDump dump;
    // Shared across blocks so instruction numbers keep counting through the whole program.
    // inst_to_index fills as blocks are dumped and is then reused for the syntax list.
    size_t inst_index{0};
    for (const Block* const block : program.blocks) {
        dump.ir += DumpBlock(*block, block_to_index, inst_to_index, inst_index);
        dump.ir += '\n';
    }
    for (const AbstractSyntaxNode& node : program.syntax_list) {
        dump.asl += DumpASLNode(node, block_to_index, inst_to_index);
        dump.asl += '\n';
    }
    return dump;
}

namespace {
bool WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::FILE* const file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        LOG_WARNING("Render.Recompiler", "Cannot write shader dump {}", path.string());
        return false;
    }
    // Both the write and the close must succeed, so a short write or a failed flush at close
    // returns false.
    const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && ok;
}
} // namespace

bool DumpProgramFiles(const Program& program, const std::filesystem::path& folder,
                      std::string_view stage_name, u64 hash, std::string_view suffix) {
    std::error_code ec;
    // Errors go to `ec` rather than throwing. If the folder still cannot be made, the writes below
    // fail and the function returns false.
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
    }
    const ProgramDump dump = DumpProgramText(program);
    // The hash prints as 0x plus 16 hex digits. For example, stage vs, hash 0x1f and an empty
    // suffix give vs_0x000000000000001f.irprogram.txt.
    const auto ir_name = fmt::format("{}_{:#018x}.{}irprogram.txt", stage_name, hash, suffix);
    const auto asl_name = fmt::format("{}_{:#018x}.{}asl.txt", stage_name, hash, suffix);
    // Both files are attempted even if the first write fails.
    const bool ir_ok = WriteFile(folder / ir_name, dump.ir);
    const bool asl_ok = WriteFile(folder / asl_name, dump.asl);
    return ir_ok && asl_ok;
}

std::string_view HwStageName(u32 hw_stage) {
    static constexpr std::string_view kNames[] = {"fs", "vs", "gs", "es", "hs", "ls", "cs"};
    // Indices past the table print as "unknown".
    return hw_stage < std::size(kNames) ? kNames[hw_stage] : std::string_view{"unknown"};
}

bool MayContainAny(const Program& program, std::initializer_list<Opcode> opcodes) {
    const InstPool* checked = nullptr;
    for (const Block* const block : program.blocks) {
        const InstPool& pool = block->InstPool();
        // Only the last pool checked is remembered, so pools that alternate between blocks are
        // queried again.
        if (&pool == checked) {
            continue; // the blocks of a program normally share one pool
        }
        checked = &pool;
        for (const Opcode op : opcodes) {
            if (pool.MayHave(op)) {
                return true;
            }
        }
    }
    return false;
}

bool MayContainAnyIn(const Program& program, Opcode first, Opcode last) {
    const InstPool* checked = nullptr;
    for (const Block* const block : program.blocks) {
        const InstPool& pool = block->InstPool();
        if (&pool == checked) {
            continue;
        }
        checked = &pool;
        // The range is inclusive and follows enum value order; if first is above last, nothing is
        // checked.
        for (u32 op = static_cast<u32>(first); op <= static_cast<u32>(last); ++op) {
            if (pool.MayHave(static_cast<Opcode>(op))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace Shader::IR
