/*
 * Lists the game's save slots and the save backups, and makes, restores and deletes backups in the
 * folders that Paths names. A new backup is assembled in a ".tmp" folder holding the copied saves
 * in savedata, a manifest and backup.ini, and it is renamed to its timestamped name only when
 * complete. The ".tmp" name never matches BackupName, so ListBackups does not list an unfinished
 * backup. RestoreBackup chains the steps: it recovers a ".restore-old" folder left by an
 * interrupted restore, backs up the current saves, stages a copy in ".restore-new", then swaps by
 * two renames. The test hooks sit under one mutex; they replace the clock and inject failures into
 * named steps.
 */
#include "launcher/core/saves.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <regex>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/core/ini.h"
#include "launcher/core/process.h"

namespace kv8l {

namespace {

// Guards g_hooks, so that replacing the hooks and reading them from another thread do not overlap.
std::mutex g_hooksLock;
SaveTestHooks g_hooks;

// The clock for backup names: the test hook's time when one is set, else the real time.
std::time_t Now() {
    std::lock_guard lock(g_hooksLock);
    return g_hooks.now ? g_hooks.now() : std::time(nullptr);
}

// An injected failure of a named step (tests only).
bool Injected(const std::string& step, std::error_code& ec) {
    std::lock_guard lock(g_hooksLock);
    if (g_hooks.fail && g_hooks.fail(step)) {
        ec = std::make_error_code(std::errc::io_error);
        return true;
    }
    return false;
}

// The system's text for an error, as valid UTF-8.
std::string ErrorText(const std::error_code& ec) {
    // Converting to UTF-16 and back replaces any invalid byte sequence in the system's message
    // with the replacement character.
    return Narrow(Widen(ec.message()));
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    // The entry itself is checked without following links, so a dangling symbolic link still
    // counts as taken. An error gives a status that reads as absent.
    return fs::exists(fs::symlink_status(path, ec));
}

// Flushes a file to disk, or a folder's entries when `folder` is set. A failure to open skips the
// sync without error, so syncing is best effort.
void SyncPath(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

void Rename(const fs::path& from, const fs::path& to, const std::string& step,
            std::error_code& ec) {
    ec.clear();
    // An injected failure leaves the source in place, as a failed rename would.
    if (Injected(step, ec)) {
        return;
    }
    fs::rename(from, to, ec);
    if (!ec) {
        // Syncing the destination's folder makes the rename itself durable, not only the data.
        SyncPath(to.parent_path(), true);
    }
}

std::string Stamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[32];
    // Local time as YYYYMMDD-HHMMSS (15 characters). As text it sorts in time order, and it is the
    // stamp that BackupName's pattern begins with.
    const std::size_t n = std::strftime(buffer, sizeof(buffer), "%Y%m%d-%H%M%S", &local);
    return std::string(buffer, n);
}

// A free backup folder name for now: stamp[-n]suffix.
std::string FreeBackupName(const fs::path& root, const std::string& suffix) {
    const std::string stamp = Stamp(Now());
    std::string name = stamp + suffix;
    // Tries stamp+suffix, then stamp-2+suffix, stamp-3+suffix and so on until the name is free in
    // root. Two backups made in the same second get STAMP and STAMP-2.
    for (unsigned n = 2; Exists(root / name); ++n) {
        name = stamp + "-" + std::to_string(n) + suffix;
    }
    return name;
}

// Recursive worker of CopyTree: creates `to`, copies regular files and descends into folders, and
// stops at the first error with `ec` set.
bool CopyTreeInner(const fs::path& from, const fs::path& to, std::error_code& ec) {
    fs::create_directories(to, ec);
    if (ec) {
        return false;
    }
    // The whole listing is read before any file is copied, so an error while listing fails the
    // call before anything is copied from this folder.
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(*it);
    }
    if (ec) {
        return false;
    }
    for (const fs::directory_entry& entry : entries) {
        // symlink_status does not follow links, so a link to a folder is neither descended into
        // nor copied.
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) {
            return false;
        }
        const fs::path target = to / entry.path().filename();
        if (fs::is_directory(status)) {
            if (!CopyTreeInner(entry.path(), target, ec)) {
                return false;
            }
        } else if (fs::is_regular_file(status)) {
            // overwrite_existing lets a copy into a partly filled folder replace the files already
            // there.
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing, ec);
            if (ec) {
                return false;
            }
            // Time errors use their own code and are ignored: the copy still counts as done, with
            // a fresh time.
            std::error_code timeEc;
            fs::last_write_time(target, fs::last_write_time(entry.path(), timeEc), timeEc);
            SyncPath(target, false);
        }
        // Links and special files are not save data: the game cannot make them.
    }
    // The folder is synced after its entries so that its new names reach the disk.
    SyncPath(to, true);
    return true;
}

// Moves a folder of saves into a new backup (used for the saves that an
// interrupted restore left aside).
bool MoveIntoBackup(const Paths& paths, const fs::path& folder, const std::string& label,
                    std::string& message) {
    const fs::path root = paths.SaveBackups();
    std::error_code ec;
    fs::create_directories(root, ec);
    // The kBeforeRestore suffix makes ListBackups mark this backup as beforeRestore.
    const std::string name = FreeBackupName(root, kBeforeRestore);
    fs::path work = root / name;
    work += ".tmp";
    fs::remove_all(work, ec);
    fs::create_directories(work, ec);
    // A rename moves the saves in one step, so they are never half in one place and half in the
    // other.
    Rename(folder, work / "savedata", "keep", ec);
    if (ec) {
        message = "cannot keep the saves of an interrupted restore (" + PathText(folder) +
                  "): " + ErrorText(ec);
        fs::remove_all(work, ec);
        return false;
    }
    std::string manifest;
    ManifestLines(work / "savedata", "", manifest);
    WriteFileAtomic(work / "manifest.txt", manifest);
    IniFile ini;
    ini.path = work / "backup.ini";
    ini.Set("label", label);
    ini.Set("created_by", "KV8 launcher");
    ini.Save(kBackupIniHeader);
    // The work folder takes its final name only now, as in BackupSaves.
    Rename(work, root / name, "keep", ec);
    if (ec) {
        // The saves stay in the work folder; put them back where they were.
        std::error_code back;
        // Putting the saves back at `folder` lets the next restore find them again as saves left
        // aside.
        fs::rename(work / "savedata", folder, back);
        message = "cannot keep the saves of an interrupted restore (" + PathText(folder) +
                  "): " + ErrorText(ec);
        return false;
    }
    return true;
}

} // namespace

// Replaces both hooks at once. An empty SaveTestHooks restores the real clock and removes all
// injected failures.
void SetSaveTestHooks(SaveTestHooks hooks) {
    std::lock_guard lock(g_hooksLock);
    g_hooks = std::move(hooks);
}

// Reads a fixed-width field padded with NULs. For a 200-byte text, offset 128 and width 128 give
// bytes 128 to 199 up to the first NUL. An offset at or past the end gives an empty string.
std::string FixedString(const std::string& text, std::size_t offset, std::size_t width) {
    if (offset >= text.size()) {
        return {};
    }
    std::string piece = text.substr(offset, width);
    const std::size_t nul = piece.find('\0');
    if (nul != std::string::npos) {
        piece.resize(nul);
    }
    return piece;
}

bool BackupName(const std::string& name, bool& beforeRestore) {
    // Matches the whole name: a YYYYMMDD-HHMMSS stamp, an optional -n counter from FreeBackupName
    // and an optional before-restore ending. Group 2 is that ending, so STAMP-2-before-restore
    // sets beforeRestore.
    static const std::regex kName(R"(\d{8}-\d{6}(-\d+)?(-before-restore)?)");
    std::smatch m;
    if (!std::regex_match(name, m, kName)) {
        return false;
    }
    beforeRestore = m[2].matched;
    return true;
}

bool CopyTree(const fs::path& from, const fs::path& to, std::string& message) {
    std::error_code ec;
    // An injected "copy" failure sets ec without copying and takes the same message path as a real
    // error.
    if (!Injected("copy", ec)) {
        CopyTreeInner(from, to, ec);
    }
    if (ec) {
        message = "copy failed: " + ErrorText(ec);
        return false;
    }
    return true;
}

void ManifestLines(const fs::path& root, const std::string& relative, std::string& out) {
    // `relative` is the path below root joined with "/", so each line reads like "sub/file.bin
    // SIZE MTIME".
    const fs::path folder = relative.empty() ? root : root / relative;
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(PathText(it->path().filename()));
    }
    // Sorting gives the same order on every run, whatever order the file system lists in.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat st {};
        // lstat does not follow links, so links are neither listed nor descended into. An entry
        // that vanished after the listing is skipped.
        if (::lstat((root / path).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ManifestLines(root, path, out);
        } else if (S_ISREG(st.st_mode)) {
            out += path;
            // CFormat formats in the C locale, so the numbers never get locale separators.
            // st_mtime is in whole seconds.
            out += CFormat(" %lld %lld\n", static_cast<long long>(st.st_size),
                           static_cast<long long>(st.st_mtime));
        }
    }
}

std::vector<SaveSlot> ListSaves(const Paths& paths) {
    std::vector<SaveSlot> slots;
    std::error_code ec;
    // Walks SaveData/<user>/kTitleId/<slot>. Each slot has a sibling folder named slot.sce_sys
    // that holds param.bin and icon0.png.
    for (fs::directory_iterator users(paths.SaveData(), ec), end; !ec && users != end;
         users.increment(ec)) {
        if (!IsFolder(users->path())) {
            continue;
        }
        const fs::path title = users->path() / kTitleId;
        std::error_code inner;
        // A user folder without the title folder yields no slots: its error ends only this inner
        // loop.
        for (fs::directory_iterator it(title, inner); !inner && it != end; it.increment(inner)) {
            if (!IsFolder(it->path())) {
                continue;
            }
            const std::string name = PathText(it->path().filename());
            const std::string sys = ".sce_sys";
            // The slot's own .sce_sys sibling is not a slot.
            if (name.size() > 8 && name.compare(name.size() - sys.size(), sys.size(), sys) == 0) {
                continue;
            }
            SaveSlot slot;
            slot.dir = it->path();
            // Converting through UTF-16 turns undecodable bytes of folder names into the
            // replacement character for display.
            slot.user = Narrow(Widen(PathText(users->path().filename())));
            slot.name = Narrow(Widen(name));
            const fs::path params = title / (name + sys);
            std::string bytes;
            if (ReadText(params / "param.bin", bytes)) {
                // param.bin holds fixed fields: the title at byte 0 and the subtitle at byte 128,
                // 128 bytes each, and the detail at byte 256 for 1024 bytes.
                slot.title = FixedString(bytes, 0, 128);
                slot.subtitle = FixedString(bytes, 128, 128);
                slot.detail = FixedString(bytes, 256, 1024);
            }
            if (IsFile(params / "icon0.png")) {
                slot.icon = params / "icon0.png";
            }
            // The newest regular-file time below the slot. It stays 0 for a slot without files,
            // which FormatTime shows as "-".
            std::int64_t newest = 0;
            std::error_code walk;
            for (fs::recursive_directory_iterator f(slot.dir, walk), fend; !walk && f != fend;
                 f.increment(walk)) {
                struct stat st {};
                if (::stat(f->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    newest = std::max<std::int64_t>(newest, st.st_mtime);
                }
            }
            slot.modified = FormatTime(newest);
            // The size counts the data folder and its .sce_sys folder together.
            slot.bytes = TreeSize(slot.dir) + TreeSize(params);
            slots.push_back(std::move(slot));
        }
    }
    return slots;
}

std::vector<SaveBackup> ListBackups(const Paths& paths) {
    std::vector<SaveBackup> list;
    std::error_code ec;
    for (fs::directory_iterator it(paths.SaveBackups(), ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = PathText(it->path().filename());
        bool beforeRestore = false;
        // Unfinished ".tmp" folders fail BackupName, and a folder without savedata is not a
        // backup.
        if (!BackupName(name, beforeRestore) || !IsFolder(it->path() / "savedata")) {
            continue;
        }
        SaveBackup b;
        b.dir = it->path();
        b.name = name;
        // Rebuilt from fixed positions of the validated name: YYYYMMDD-HHMMSS becomes YYYY-MM-DD
        // HH:MM:SS.
        b.created = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + " " +
                    name.substr(9, 2) + ":" + name.substr(11, 2) + ":" + name.substr(13, 2);
        IniFile ini;
        b.atStart = !ini.Load(it->path() / "backup.ini");
        b.label = ini.Get("label", "");
        b.bytes = TreeSize(it->path() / "savedata");
        b.beforeRestore = beforeRestore;
        list.push_back(std::move(b));
    }
    // Every name starts with the stamp, so descending text order puts the newest first. Names from
    // the same second are ordered by the rest of the name.
    std::sort(list.begin(), list.end(),
              [](const SaveBackup& a, const SaveBackup& b) { return a.name > b.name; });
    return list;
}

bool BackupSaves(const Paths& paths, const std::string& label, std::string& message,
                 const std::string& suffix) {
    const fs::path saves = paths.SaveData();
    if (!IsFolder(saves)) {
        message = "There are no saves yet (" + PathText(saves) + ").";
        return false;
    }
    const fs::path root = paths.SaveBackups();
    const std::string name = FreeBackupName(root, suffix);
    const fs::path destination = root / name;
    fs::path work = destination;
    work += ".tmp";
    std::error_code ec;
    // Clears a ".tmp" folder of the same name left by an earlier failed attempt.
    fs::remove_all(work, ec);
    if (!CopyTree(saves, work / "savedata", message)) {
        fs::remove_all(work, ec);
        return false;
    }
    std::string manifest;
    // The manifest is built from the copy, so it describes what the backup holds.
    ManifestLines(work / "savedata", "", manifest);
    WriteFileAtomic(work / "manifest.txt", manifest);
    IniFile ini;
    ini.path = work / "backup.ini";
    ini.Set("label", label);
    ini.Set("created_by", "KV8 launcher");
    ini.Save(kBackupIniHeader);
    // Only a complete backup gets its final name. Until then the ".tmp" name keeps it out of
    // ListBackups.
    Rename(work, destination, "finish", ec);
    if (ec) {
        message = "cannot finish the backup: " + ErrorText(ec);
        fs::remove_all(work, ec);
        return false;
    }
    message = "Saves backed up (" + name + ").";
    return true;
}

bool RestoreBackup(const Paths& paths, const SaveBackup& backup, std::string& message) {
    if (ProgramRunning(paths.host)) {
        message = "Close the game first: it would overwrite the restored saves.";
        return false;
    }
    const fs::path saves = paths.SaveData();
    fs::path side = saves;
    side += ".restore-old";
    fs::path staging = saves;
    staging += ".restore-new";
    std::error_code ec;

    // Saves that an interrupted restore left aside are never thrown away: they
    // go back in place when nothing replaced them, else into a backup.
    if (Exists(side)) {
        // With nothing at the saves path, the saves left aside simply become the saves again.
        if (!Exists(saves)) {
            Rename(side, saves, "recover", ec);
            if (ec) {
                message = "cannot move back the saves of an interrupted restore (" +
                          PathText(side) + "): " + ErrorText(ec);
                return false;
            }
        } else if (!MoveIntoBackup(paths, side, "Saves kept from an interrupted restore",
                                   message)) {
            return false;
        }
    }

    // Without a saves folder there is nothing to protect, and no before-restore backup is made.
    if (IsFolder(saves)) {
        std::string inner;
        if (!BackupSaves(paths, "Before restoring " + backup.name, inner, kBeforeRestore)) {
            message = "Restore cancelled: the current saves could not be backed up first (" +
                      inner + ").";
            return false;
        }
    }

    // Stage a complete copy of the backup beside the saves.
    fs::remove_all(staging, ec);
    std::string copyMessage;
    if (!CopyTree(backup.dir / "savedata", staging, copyMessage)) {
        fs::remove_all(staging, ec);
        message = "Restore failed, the saves are unchanged (" + copyMessage + ").";
        return false;
    }

    // Swap: the current saves aside, the staged copy in.
    const bool hadSaves = Exists(saves);
    if (hadSaves) {
        Rename(saves, side, "aside", ec);
        if (ec) {
            message = "cannot move the current saves aside: " + ErrorText(ec);
            fs::remove_all(staging, ec);
            return false;
        }
    }
    Rename(staging, saves, "swap", ec);
    if (ec) {
        const std::string reason = ErrorText(ec);
        if (hadSaves) {
            std::error_code back;
            // Moving the old saves back leaves everything as before. If that also fails, they stay
            // at `side`, which the next restore recovers.
            fs::rename(side, saves, back);
            if (back) {
                message = "Restore failed (" + reason + "); the current saves are in " +
                          PathText(side) + " and in the \"before restore\" backup.";
                fs::remove_all(staging, ec);
                return false;
            }
        }
        fs::remove_all(staging, ec);
        message = "Restore failed, the saves are unchanged (" + reason + ").";
        return false;
    }
    // The replaced saves were backed up above when they were a folder, so the copy left aside is
    // removed.
    fs::remove_all(side, ec);
    message =
        "Restored " + backup.name + ". The saves it replaced are in a \"before restore\" backup.";
    return true;
}

bool DeleteBackup(const SaveBackup& backup, std::string& message) {
    std::error_code ec;
    // remove_all reports no error for a folder that is already gone, so that case counts as
    // deleted.
    fs::remove_all(backup.dir, ec);
    if (ec) {
        message = "cannot delete " + backup.name + ": " + ErrorText(ec);
        return false;
    }
    message = "Deleted " + backup.name + ".";
    return true;
}

} // namespace kv8l
