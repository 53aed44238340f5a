/*
 * Points the user folders at a fresh folder in the build tree, builds a one-block fragment program
 * holding only a prologue and an epilogue, and dumps it under four suffixes. The test expects
 * eight files in the dumps folder, named by stage and zero-padded hash, and then removes the
 * folder.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/pools.h"
#include "shader_recompiler/ir/program.h"

namespace {

using namespace Shader::IR;

// Runs with VT_DUMP_SHADERS=1 (see CMakeLists.txt): four dumps of one fragment shader give
// eight files in the shader folder's "dumps" folder, the last pair without a suffix.
TEST(ProgramDumpSwitch, FragmentShaderYieldsEightFiles) {
    const auto user = std::filesystem::path{KV8_BINARY_DIR} / "shader_ir_dump_user";
    // Cleared before InitUserPaths so that dumps left by an earlier run cannot raise the count of
    // eight.
    std::filesystem::remove_all(user);
    Common::FS::InitUserPaths(user);

    Shader::Pools pools;
    Shader::Info info{};
    info.stage = Shader::HwStage::Fragment;
    info.l_stage = Shader::SwStage::Fragment;
    // The hash appears zero-padded to sixteen hex digits, as fs_0x0000000000001234, in the file
    // names checked below.
    info.pgm_hash = 0x1234;
    Program program{info};
    Block* block = pools.block_pool.Create(pools.inst_pool);
    program.blocks = {block};
    IREmitter ir{*block};
    ir.Prologue();
    ir.Epilogue();
    for (const char* suffix : {"pre-res-discover.", "pre-res-patch.", "pre-lower-phi.", ""}) {
        DumpProgram(program, info, suffix);
    }
    const auto dumps = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dumps)) {
        ++files;
    }
    EXPECT_EQ(files, 8u);
    EXPECT_TRUE(std::filesystem::exists(dumps / "fs_0x0000000000001234.irprogram.txt"));
    EXPECT_TRUE(std::filesystem::exists(dumps / "fs_0x0000000000001234.pre-lower-phi.asl.txt"));
    std::filesystem::remove_all(user);
}

} // namespace
