// Line-preserving key=value files (launcher.ini, kv8port.ini, input.ini,
// backup.ini) and the launcher's own settings record.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "launcher/core/text.h"

namespace kv8l {

class IniFile {
public:
    fs::path path;
    // Every line as read, without its line end; edited in place by Set.
    std::vector<std::string> lines;
    // Key -> value of the active lines (the last duplicate wins) and of Set.
    std::map<std::string, std::string> values;

    // Always sets `path` and empties `lines` and `values` first. False when the
    // file cannot be read; the object can still be filled with Set and saved.
    bool Load(const fs::path& file);
    // Replaces lines and values by those of `text` (path untouched).
    void Parse(const std::string& text);

    std::string Get(const std::string& key, const std::string& def) const;
    // Automatic base (0x.. hex, 0.. octal), stops at the first unfit character,
    // saturates at the 32-bit limits; absent/empty/unreadable -> def.
    int GetInt(const std::string& key, int def) const;
    // Rewrites every active line with this key as key=value, or appends one.
    void Set(const std::string& key, const std::string& value);

    // The file text that Save writes: the header line (unless the first line is
    // already a comment) and every line ending in LF.
    std::string Render(const std::string& header) const;
    // Render + WriteFileAtomic to `path`.
    bool Save(const std::string& header) const;

    // A line is active when it is not empty, holds '=' and does not begin with '#'.
    static bool SplitActive(const std::string& line, std::string& key, std::string& value);
};

inline constexpr const char* kLauncherIniHeader =
    "# KV8 launcher settings (the game's own are in kv8port.ini)";

struct LauncherSettings {
    std::string game_dir;
    std::string python;
    std::string dll_dir;
    std::string extra_env;
    std::string physics120 = "0";
    bool shader_prebuild = true;
    bool frame_stats = true;
    bool close_on_play = false;
    int page = 0;

    void Load(const IniFile& file);
    // Set of every key in file order; the caller saves with kLauncherIniHeader.
    void Store(IniFile& file) const;
};

} // namespace kv8l
