/*
 * Writes a program's two dump files under the user shader folder, but only when shader dumping is
 * enabled in the settings.
 */
#include "common/emulator_settings.h"
#include "common/path_util.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/ir/program.h"

namespace Shader::IR {

void DumpProgram(const Program& program, const Info& info, const std::string& suffix) {
    // Read once, on the first call; later changes to the setting are not seen.
    static const bool dump_shaders = EmulatorSettingsImpl::IsDumpShaders();
    if (!dump_shaders) {
        return;
    }
    const auto dump_dir = Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / "dumps";
    DumpProgramFiles(program, dump_dir, HwStageName(static_cast<u32>(info.stage)), info.pgm_hash,
                     suffix);
}

} // namespace Shader::IR
