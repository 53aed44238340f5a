#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

// The class layer's user folders and path helpers.
namespace Common::FS {

/// Folders below the user folder (the user folder is VT_GPU_USER_DIR, else
/// "user" below the working folder at process start).
enum class PathType : u32 {
    UserDir = 0,        // the user folder itself
    LogDir = 1,         // "log"
    ScreenshotsDir = 2, // "screenshots"
    ShaderDir = 3,      // "shader"
    TempDataDir = 4,    // "temp"
    DataDir = 5,        // "data"
    SysModuleDir = 6,   // "sys_modules"
    DownloadDir = 7,    // "download"
    CapturesDir = 8,    // "captures"
    CheatsDir = 9,      // "cheats"
    PatchesDir = 10,    // "patches"
    GameDataDir = 11,   // "game_data"
    CustomTrophy = 12,  // "custom_trophy"
    CustomConfigs = 13, // "custom_configs"
    CacheDir = 14,      // "cache"
    FontsDir = 15,      // "fonts"
    TrophyDir = 16,     // "trophy"
    HomeDir = 17,       // "home"
    CustomModules = 18, // "custom_modules"
};

inline constexpr std::size_t kUserPathCount = 19;

/// The folder name of a path type below the user folder ("" for UserDir).
std::string_view UserFolderName(PathType type);

/// Builds the folder table for a user folder: creates the folder (with its
/// parents) and the 18 subfolders, writes custom_trophy/Notice.txt, and makes
/// it the table GetUserPath answers from. Runs once before main with the
/// folder named by the environment; callable again (tests).
void InitUserPaths(const std::filesystem::path& user_dir);

/// The registered folder of a type. Throws std::out_of_range for a type that
/// is not in the table.
const std::filesystem::path& GetUserPath(PathType type);

/// The registered folder as UTF-8 text (same error).
std::string GetUserPathString(PathType type);

/// Sets a type's folder when the path names an existing directory; otherwise
/// logs "Filesystem object at new_path={} is not a directory".
void SetUserPath(PathType type, const std::filesystem::path& path);

/// False (with an error line) for an empty path or one longer than 259
/// characters.
bool ValidatePath(const std::filesystem::path& path);

/// The path as UTF-8 text.
std::string PathToUTF8String(const std::filesystem::path& path);

/// Searches a folder tree for a game folder (holding "sce_sys/param.sfo" and
/// "eboot.bin") by its id; returns its eboot.bin. Depth 0 looks only at the
/// folder itself and its children named id and id + ".zar".
std::optional<std::filesystem::path> FindGameByID(const std::filesystem::path& dir,
                                                  std::string_view game_id, int max_depth);

/// The text written to custom_trophy/Notice.txt (615 bytes).
std::string_view CustomTrophyNotice();

} // namespace Common::FS
