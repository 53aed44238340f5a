/*
 * Builds shader file names from the hardware stage, hash and permutation, writes shader words to a
 * dumps folder when dumping is on, and reads replacement words from a patch folder. Dumps and
 * patch lookups both go through ShaderSubfolder, which creates the folder below the user's shader
 * folder when it is missing. So a patch lookup can leave an empty "patch" folder behind. When the
 * folder cannot be created or examined, the problem is logged: a dump then writes nothing and a
 * patch lookup finds nothing.
 */
#include "video_core/renderer_vulkan/vk_shader_util.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/emulator_settings.h"
#include "common/io_file.h"
#include "common/log.h"
#include "common/path_util.h"

namespace Vulkan {

namespace {

/// The folder below the user's shader folder, created with its parents when missing. A folder
/// that cannot be examined or created is logged and yields no path.
std::optional<std::filesystem::path> ShaderSubfolder(std::string_view name) {
    std::filesystem::path folder =
        Common::FS::GetUserPath(Common::FS::PathType::ShaderDir) / std::string{name};
    std::error_code ec;
    if (!std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            LOG_ERROR("Render.Vulkan", "Cannot create the shader folder {}: {}",
                      Common::FS::PathToUTF8String(folder), ec.message());
            return std::nullopt;
        }
    } else if (ec) {
        LOG_ERROR("Render.Vulkan", "Cannot examine the shader folder {}: {}",
                  Common::FS::PathToUTF8String(folder), ec.message());
        return std::nullopt;
    }
    return folder;
}

} // namespace

std::string_view StageName(u32 hw_stage) {
    static constexpr std::array<std::string_view, 7> names{"fs", "vs", "gs", "es",
                                                           "hs", "ls", "cs"};
    // Stage numbers past 6 map to "unknown"; for example, stage 9 gives names like
    // "unknown_0x...".
    return hw_stage < names.size() ? names[hw_stage] : std::string_view{"unknown"};
}

std::string ShaderName(u32 hw_stage, u64 hash, std::optional<u64> permutation) {
    if (permutation) {
        // The {:#018x} format counts the "0x" in its width of 18, so the hash always shows 16
        // zero-padded digits. For example, stage 6 with hash 0x1f and permutation 3 gives
        // "cs_0x000000000000001f_3".
        return fmt::format("{}_{:#018x}_{}", StageName(hw_stage), hash, *permutation);
    }
    return fmt::format("{}_{:#018x}", StageName(hw_stage), hash);
}

void DumpShader(std::span<const u32> code, u64 hash, u32 hw_stage, u64 perm_index,
                std::string_view extension) {
    // The setting is checked before ShaderSubfolder, so no dumps folder is created while dumping
    // is off.
    if (!EmulatorSettingsImpl::IsDumpShaders()) {
        return;
    }
    const auto folder = ShaderSubfolder("dumps");
    if (!folder) {
        return;
    }
    const std::string name =
        fmt::format("{}.{}", ShaderName(hw_stage, hash, perm_index), extension);
    Common::FS::IOFile file{*folder / name, Common::FS::FileAccessMode::Write};
    file.WriteSpan(code);
}

std::optional<std::vector<u32>> GetShaderPatch(u64 hash, u32 hw_stage, u64 perm_index,
                                               std::string_view extension) {
    const auto folder = ShaderSubfolder("patch");
    if (!folder) {
        return std::nullopt;
    }
    const std::filesystem::path path =
        *folder / fmt::format("{}.{}", ShaderName(hw_stage, hash, perm_index), extension);
    std::error_code ec;
    // Both a missing file and a failure to examine the path give no value.
    if (!std::filesystem::exists(path, ec)) {
        return std::nullopt;
    }
    Common::FS::IOFile file{path, Common::FS::FileAccessMode::Read};
    // Clearing the low two bits drops a trailing partial word: a 10-byte file gives 8 bytes, which
    // is 2 words. A file under 4 bytes gives an empty vector, which is still a value.
    const u64 size = file.GetSize() & ~u64{3};
    std::vector<u32> words(size / 4, 0);
    // When the file is not open, the read is skipped and a zero-filled vector of the computed
    // length is returned.
    if (file.IsOpen() && !words.empty()) {
        file.ReadRaw<u32>(words.data(), words.size());
    }
    return words;
}

} // namespace Vulkan
