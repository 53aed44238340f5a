// The launcher's two folders (port: delivered programs and tools; data: the
// user's settings, logs, saves and generated files) and the names under them.
#pragma once

#include <functional>
#include <string>

#include "gpu/dlss_bridge/dlss_files.h"
#include "launcher/core/text.h"

namespace kv8l {

// File names of the delivered programs and libraries on this platform, for
// the checks and for every text that names them.
inline constexpr const char* kHostProgram = "Korvath8";
// The library that marks the folder of the host's libraries.
inline constexpr const char* kSdlLibrary = "libSDL2-2.0.so.0";
// The DLSS bridge that the host loads from its own folder (the host's own name table).
inline constexpr const char* kDlssBridge = DlssFiles::kBridge;
// The file the bridge loads beside it on this platform (NVIDIA's NGX library): with the bridge,
// what makes DLSS installed for the host and the launcher alike.
inline constexpr const char* kDlssRuntime = DlssFiles::kRuntime;
// Marker of a port folder, relative to it.
inline constexpr const char* kPortMarker = "tools/kv8_patches.py";
inline constexpr const char* kTitleId = "KVXX00001";

struct Paths {
    fs::path launcher; // the running launcher program
    fs::path port;     // delivered programs and tools
    fs::path data;     // settings, logs, saves, generated files
    fs::path host;     // the host program (set even when the file is missing)

    fs::path Ini() const {
        return data / "kv8port.ini";
    }
    fs::path LauncherIni() const {
        return data / "launcher.ini";
    }
    fs::path InputIni() const {
        return data / "input.ini";
    }
    fs::path RunLog() const {
        return data / "run.log";
    }
    fs::path User() const {
        return data / "user";
    }
    fs::path SaveData() const {
        return data / "user" / "savedata";
    }
    fs::path SaveBackups() const {
        return data / "user" / "savedata_backups";
    }
    fs::path Mods() const {
        return data / "user" / "mods";
    }
    fs::path ModsConfig() const {
        return data / "user" / "mods.json";
    }
    fs::path Achievements() const {
        return data / "user" / "achievements.json";
    }
    fs::path ModsBuild() const {
        return data / "out" / "linkdata_mods";
    }

    // The first candidate game folder holding eboot.bin, or an empty path.
    fs::path DefaultGame() const;
};

// Full path of the running program (/proc/self/exe).
fs::path LauncherProgram();

// Decides the folder set from the launcher's location, KV8_PORT_DIR and
// KV8_DATA_DIR. Never creates anything, never fails.
Paths FindPaths();

// The same decision with the launcher path and the environment lookup given
// (getenv returns nullptr for an unset name).
Paths FindPathsFor(const fs::path& launcher, const std::function<const char*(const char*)>& getenv);

// A regular file (following links); any error counts as absent.
bool IsFile(const fs::path& path);
// A directory (following links); any error counts as absent.
bool IsFolder(const fs::path& path);

} // namespace kv8l
