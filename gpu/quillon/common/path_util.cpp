/*
 * Keeps a process-wide table from each PathType index to a folder, filled before main by
 * InitUserPaths from VT_GPU_USER_DIR or the working folder. It also offers helpers for path text,
 * path length and finding a game folder by id. SetUserPath overrides single entries and
 * GetUserPath reads them, while calling InitUserPaths again clears the table and drops those
 * overrides.
 */
#include "common/path_util.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "common/log.h"
#include "common/string_util.h"

namespace fs = std::filesystem;

namespace Common::FS {

namespace {

// Indexed by the PathType value, so the order here must match the enum; entry 0 is empty because
// UserDir is the user folder itself.
constexpr std::string_view kFolderNames[kUserPathCount] = {
    "",        "log",         "screenshots",   "shader",         "temp",
    "data",    "sys_modules", "download",      "captures",       "cheats",
    "patches", "game_data",   "custom_trophy", "custom_configs", "cache",
    "fonts",   "trophy",      "home",          "custom_modules",
};

constexpr std::string_view kNotice =
    "Custom trophy notifications\n"
    "===========================\n"
    "\n"
    "You can replace the images and the sound of the trophy notification.\n"
    "Place your own files in this folder:\n"
    "\n"
    "  bronze.png    image for bronze trophies\n"
    "  silver.png    image for silver trophies\n"
    "  gold.png      image for gold trophies\n"
    "  platinum.png  image for the platinum trophy\n"
    "  trophy.wav    sound played with every notification\n"
    "\n"
    "Images should be square PNG files; 100x100 pixels or larger works best.\n"
    "A missing file simply keeps the default image or sound.\n"
    "This notice is rewritten every time the program starts, so keep your\n"
    "own notes in a separate file.\n";
// Guards the length the header states for CustomTrophyNotice, so editing the text means updating
// this number and the header together.
static_assert(kNotice.size() == 615);

constexpr std::size_t kMaxPathChars = 259;

using PathTable = std::unordered_map<u32, fs::path>;

PathTable& UserPaths() {
    // A function-local static is built on first call, so the table is ready whenever it is first
    // reached, including from the initialiser below.
    static PathTable table;
    return table;
}

fs::path DefaultUserDir() {
    if (const char* env = std::getenv("VT_GPU_USER_DIR")) {
        return fs::path(env);
    }
    std::error_code ec;
    // If the working folder cannot be read, current_path gives an empty path and the result is the
    // relative path "user".
    return fs::current_path(ec) / "user";
}

// Built before main, from the environment the process started with.
const bool g_user_paths_ready = [] {
    InitUserPaths(DefaultUserDir());
    return true;
}();

bool Qualifies(const fs::path& dir) {
    std::error_code ec;
    // A folder qualifies only when it holds both sce_sys/param.sfo and eboot.bin, and a failing
    // check counts as false.
    return fs::is_directory(dir, ec) && fs::exists(dir / "sce_sys" / "param.sfo", ec) &&
           fs::exists(dir / "eboot.bin", ec);
}

} // namespace

std::string_view UserFolderName(PathType type) {
    const auto index = static_cast<u32>(type);
    return index < kUserPathCount ? kFolderNames[index] : std::string_view{};
}

std::string_view CustomTrophyNotice() {
    return kNotice;
}

void InitUserPaths(const fs::path& user_dir) {
    std::error_code ec;
    if (!fs::exists(user_dir, ec)) {
        fs::create_directories(user_dir, ec);
    }
    PathTable& table = UserPaths();
    table.clear();
    table[0] = user_dir;
    for (u32 i = 1; i < kUserPathCount; ++i) {
        const fs::path folder = user_dir / kFolderNames[i];
        // Errors are ignored, so an entry is registered even when its folder could not be created.
        fs::create_directory(folder, ec);
        table[i] = folder;
    }
    const fs::path notice = table[static_cast<u32>(PathType::CustomTrophy)] / "Notice.txt";
    // Written in binary mode on every call, replacing any existing Notice.txt; a failed open is
    // skipped without a message.
    if (std::FILE* f = std::fopen(notice.c_str(), "wb")) {
        std::fwrite(kNotice.data(), 1, kNotice.size(), f);
        std::fclose(f);
    }
}

const fs::path& GetUserPath(PathType type) {
    // at throws std::out_of_range for a type missing from the table, and the returned reference
    // lasts until InitUserPaths clears the table.
    return UserPaths().at(static_cast<u32>(type));
}

std::string GetUserPathString(PathType type) {
    return PathToUTF8String(GetUserPath(type));
}

void SetUserPath(PathType type, const fs::path& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        LOG_ERROR("Common.Filesystem", "Filesystem object at new_path={} is not a directory",
                  PathToUTF8String(path));
        return;
    }
    // Any type value is accepted as a key, and no subfolder is created.
    UserPaths()[static_cast<u32>(type)] = path;
}

bool ValidatePath(const fs::path& path) {
    if (path.empty()) {
        LOG_ERROR("Common.Filesystem", "Input path is empty, path={}", PathToUTF8String(path));
        return false;
    }
    // Length in the host's wide characters (UTF-16 units); raw bytes when the
    // name is not valid UTF-8.
    const std::string& native = path.native();
    const std::u16string wide = UTF8ToUTF16(native);
    // A malformed name converts to an empty string, so its byte count is used instead; a valid
    // 300-byte name of two-byte characters counts 150 units and passes.
    const std::size_t length = wide.empty() ? native.size() : wide.size();
    if (length > kMaxPathChars) {
        LOG_ERROR("Common.Filesystem", "Input path is too long, path={}", PathToUTF8String(path));
        return false;
    }
    return true;
}

std::string PathToUTF8String(const fs::path& path) {
    return U8stringToString(path.u8string());
}

std::optional<fs::path> FindGameByID(const fs::path& dir, std::string_view game_id, int max_depth) {
    if (max_depth < 0) {
        return std::nullopt;
    }
    if (dir.filename() == game_id && Qualifies(dir)) {
        return dir / "eboot.bin";
    }
    const fs::path by_id = dir / game_id;
    if (Qualifies(by_id)) {
        return by_id / "eboot.bin";
    }
    const fs::path zar = dir / (std::string(game_id) + ".zar");
    if (Qualifies(zar)) {
        return zar / "eboot.bin";
    }
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return std::nullopt;
    }
    // Depth first in directory order, and the first match wins. Each level lowers max_depth, so
    // with 0 the subfolders are still listed, but their calls get -1 and return at once.
    for (const auto& entry : it) {
        std::error_code entry_ec;
        if (!entry.is_directory(entry_ec)) {
            continue;
        }
        if (auto found = FindGameByID(entry.path(), game_id, max_depth - 1)) {
            return found;
        }
    }
    return std::nullopt;
}

} // namespace Common::FS
