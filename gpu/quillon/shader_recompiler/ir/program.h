#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "shader_recompiler/frontend/instruction.h"
#include "shader_recompiler/ir/abstract_syntax_list.h"
#include "shader_recompiler/ir/basic_block.h"

namespace Shader {
struct Info;
}

namespace Shader::IR {

/// One translated shader: its blocks, the structured syntax list and the block orders.
struct Program {
    explicit Program(Info& info_) : info{info_} {}

    AbstractSyntaxList syntax_list;
    BlockList blocks;
    BlockList post_order_blocks;
    std::vector<Gcn::GcnInst> ins_list;
    u32 next_virtual_reg{};
    Info& info;
};

/// The two texts of a program dump: the blocks and the syntax list, with shared numbering.
struct ProgramDump {
    std::string ir;
    std::string asl;
};

/// Dump texts of a program: blocks numbered 0, 1, ... in program order, instruction numbers from
/// one counter shared by all blocks; the syntax list uses the same numbers.
[[nodiscard]] ProgramDump DumpProgramText(const Program& program);

/// Writes "{stage}_{hash:#018x}.{suffix}irprogram.txt" and "...asl.txt" into `folder` (created
/// with its parents when missing). Returns false when a file cannot be written.
bool DumpProgramFiles(const Program& program, const std::filesystem::path& folder,
                      std::string_view stage_name, u64 hash, std::string_view suffix);

/// Writes the program's two dump files into the "dumps" folder of the user's shader folder when
/// VT_DUMP_SHADERS is on; does nothing otherwise. Files are named by the shader's hardware stage
/// and program hash and `suffix` (library shader_ir_dump).
void DumpProgram(const Program& program, const Info& info, const std::string& suffix = {});

/// False when no instruction of the program's blocks can have any of `opcodes` (none was made
/// with one since their pools were last released): a pass that only acts on those opcodes
/// need not walk the program.
[[nodiscard]] bool MayContainAny(const Program& program, std::initializer_list<Opcode> opcodes);

/// The same for the opcodes from `first` to `last` (inclusive).
[[nodiscard]] bool MayContainAnyIn(const Program& program, Opcode first, Opcode last);

/// Name of a hardware stage in dump file names ("fs", "vs", "gs", "es", "hs", "ls", "cs").
[[nodiscard]] std::string_view HwStageName(u32 hw_stage);

} // namespace Shader::IR
