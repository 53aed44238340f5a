// The game's save slots and the save backups: listing, backing up, restoring
// and deleting. Backups share one folder with the host's own start-up backups
// and use the same layout and manifest, so that the host does not copy saves
// that the launcher has just backed up.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "launcher/core/paths.h"

namespace kv8l {

struct SaveSlot {
    fs::path dir;      // the slot's data folder
    std::string user;  // name of the user-id folder that holds it
    std::string name;  // the slot folder's name
    std::string title; // the three texts of param.bin (empty when unreadable)
    std::string subtitle;
    std::string detail;
    std::string modified; // newest file time, FormatTime text ("-" without files)
    std::uint64_t bytes = 0;
    fs::path icon; // icon0.png, or empty
};

struct SaveBackup {
    fs::path dir;
    std::string name;
    std::string created; // "YYYY-MM-DD HH:MM:SS" from the name
    std::string label;
    std::uint64_t bytes = 0;
    bool atStart = false;       // made by the game at start (no backup.ini)
    bool beforeRestore = false; // the copy a restore made first
};

inline constexpr const char* kBackupIniHeader =
    "# KV8 launcher save backup (the folder layout of tools/kv8_save_backup.py)";
inline constexpr const char* kBeforeRestore = "-before-restore";

// Slots in the order of the folder listings. Never fails.
std::vector<SaveSlot> ListSaves(const Paths& paths);
// Backups, newest first. Never fails.
std::vector<SaveBackup> ListBackups(const Paths& paths);

// Copies all saves into a new backup folder (named by the local time, then
// "-2", "-3"... when taken, then `suffix`). The folder gets its final name
// only when complete. `message` receives a line for the user.
bool BackupSaves(const Paths& paths, const std::string& label, std::string& message,
                 const std::string& suffix = "");

// Replaces the saves by a backup's. Refused while the game runs. The current
// saves are first backed up ("-before-restore"), then the backup is copied
// into a staging folder beside the saves, and only a complete copy is swapped
// in: a failure at any point leaves the current saves in place.
bool RestoreBackup(const Paths& paths, const SaveBackup& backup, std::string& message);

bool DeleteBackup(const SaveBackup& backup, std::string& message);

// At most `width` bytes from `offset`, cut at the first NUL.
std::string FixedString(const std::string& text, std::size_t offset, std::size_t width);
// Whether a folder name is a backup name; sets `beforeRestore`.
bool BackupName(const std::string& name, bool& beforeRestore);
// Copies a folder tree (files keep their last-write times; links and special
// files are not save data and are skipped). False with "copy failed: ...".
bool CopyTree(const fs::path& from, const fs::path& to, std::string& message);
// Appends "path size time\n" for every file below root/relative, names sorted
// by byte value, sub-folders at the place of their name.
void ManifestLines(const fs::path& root, const std::string& relative, std::string& out);

// Test hooks: the clock of the backup names, and a failure injected into a
// named step ("copy", "aside", "swap", "finish").
struct SaveTestHooks {
    std::function<std::time_t()> now;
    std::function<bool(const std::string& step)> fail;
};
void SetSaveTestHooks(SaveTestHooks hooks);

} // namespace kv8l
