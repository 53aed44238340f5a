// Save backups at start: a dated copy of the saves folder whenever the saves
// changed since the newest backup, keeping a configured number of backups.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/savedata/backup.h"
#include "runtime/savedata/savedata.h"

namespace Kv8Save {

namespace {

// Test hook installed by SetBackupClock; while null, Now() reads the wall clock.
std::time_t (*g_clock)() = nullptr;

std::time_t Now() {
    return g_clock != nullptr ? g_clock() : std::time(nullptr);
}

// Checks exactly n characters, so the caller must first make sure p holds n of them; IsBackupName
// does this by checking the length first.
bool IsDigits(const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') {
            return false;
        }
    }
    return true;
}

// Sorted entry names of a folder ("." and ".." left out); false when the
// folder cannot be listed.
bool SortedEntries(const std::string& dir, std::vector<std::string>& out) {
    out.clear();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return false;
    }
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            out.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    // Sorting makes Manifest emit the same text for the same tree on every run, which the
    // unchanged-saves check compares byte for byte.
    std::sort(out.begin(), out.end());
    return true;
}

// Adds each chunk to bytes as soon as it is written, so a failed copy still leaves its partial
// count in the running total; an existing destination is truncated.
int CopyFile(const std::string& from, const std::string& to, const struct stat& st,
             std::uint64_t& bytes) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return -1;
    }
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return -1;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        if (n == 0) {
            break;
        }
        if (Kv8Fs::WriteAll(out, buf, static_cast<std::size_t>(n)) != 0) {
            ok = false;
            break;
        }
        bytes += static_cast<std::uint64_t>(n);
    }
    // The backup only gets its final name after everything is on disk.
    if (ok && ::fsync(out) != 0) {
        ok = false;
    }
    if (::close(out) != 0) {
        ok = false;
    }
    ::close(in);
    if (ok) {
        // Copies the source's access and modification times onto the backup file; a failure here
        // is ignored and does not fail the copy.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    }
    return ok ? 0 : -1;
}

} // namespace

void SetBackupClock(std::time_t (*clock)()) {
    g_clock = clock;
}

bool IsBackupName(const char* name) {
    const std::size_t n = std::strlen(name);
    // Only the character classes are checked, not whether the date or time is real. A plain name
    // is 15 characters; a 16-character name ending in '-' is rejected; "YYYYMMDD-HHMMSS-3" (17
    // characters) passes.
    if (n < 15 || !IsDigits(name, 8) || name[8] != '-' || !IsDigits(name + 9, 6)) {
        return false;
    }
    if (n == 15) {
        return true;
    }
    return n > 16 && name[15] == '-' && IsDigits(name + 16, n - 16);
}

namespace {

// The number after the date and time; a plain name counts as 1.
unsigned long Sequence(const std::string& name) {
    // Any name of 16 characters or fewer counts as 1: the plain 15-character form, and one ending
    // in a bare '-'.
    if (name.size() <= 16) {
        return 1;
    }
    const std::string digits = name.substr(16);
    // Caps long suffixes so strtoul stays within 32 bits; 999999999 sorts above every shorter
    // number.
    if (digits.size() > 9) {
        return 999999999UL;
    }
    return std::strtoul(digits.c_str(), nullptr, 10);
}

} // namespace

bool NewerBackup(const std::string& a, const std::string& b) {
    // The 15-character stamp is fixed-width digits in the order year, month, day, time, so byte
    // order equals time order. As a sort comparator this puts the newest backup first.
    const int c = a.compare(0, 15, b, 0, 15);
    if (c != 0) {
        return c > 0;
    }
    // Within the same second: by the number, so "-10" follows "-9".
    return Sequence(a) > Sequence(b);
}

// Emits one "path size mtime" line per regular file, using paths relative to saves so the text
// does not depend on where the tree lives. Folders that cannot be listed and entries whose lstat
// fails are skipped silently, so an empty result means no regular files were found.
void Manifest(const std::string& saves, const std::string& rel, std::string& text) {
    const std::string dir = rel.empty() ? saves : saves + "/" + rel;
    std::vector<std::string> names;
    if (!SortedEntries(dir, names)) {
        return;
    }
    for (const std::string& name : names) {
        const std::string child_rel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (::lstat((saves + "/" + child_rel).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Manifest(saves, child_rel, text);
        } else if (S_ISREG(st.st_mode)) {
            char line[64];
            std::snprintf(line, sizeof(line), " %lld %lld\n", static_cast<long long>(st.st_size),
                          static_cast<long long>(st.st_mtime));
            text += child_rel;
            text += line;
        }
    }
}

int CopyTree(const std::string& from, const std::string& to, std::uint64_t& bytes) {
    // EEXIST is accepted, so copying into an existing folder merges into it.
    if (::mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
        return -1;
    }
    std::vector<std::string> names;
    if (!SortedEntries(from, names)) {
        return -1;
    }
    // One bad entry does not stop the copy; the remaining entries are still copied and the failure
    // is reported at the end.
    int rc = 0;
    for (const std::string& name : names) {
        const std::string src = from + "/" + name;
        const std::string dst = to + "/" + name;
        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0) {
            rc = -1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (CopyTree(src, dst, bytes) != 0) {
                rc = -1;
            }
        } else if (S_ISREG(st.st_mode)) {
            if (CopyFile(src, dst, st, bytes) != 0) {
                rc = -1;
            }
        }
        // Links and special files are not save data (the game cannot make
        // them); they are neither followed nor listed in the manifest.
    }
    // Syncs the folder's own entries so the new names are durable; the result is not checked.
    Kv8Fs::FsyncDir(to);
    return rc;
}

int BackupCount() {
    // The environment value wins and is neither clamped nor validated, so "abc" or "-1" turns
    // backups off. In the config file the last save_backups= line wins and is clamped, so
    // "save_backups=80" gives 50.
    const char* env = std::getenv("KV8_SAVE_BACKUPS");
    if (env != nullptr && env[0] != '\0') {
        return std::atoi(env);
    }
    const char* config = std::getenv("VT_CONFIG");
    if (config == nullptr || config[0] == '\0') {
        return 0;
    }
    FILE* f = std::fopen(config, "r");
    if (f == nullptr) {
        return 0;
    }
    int value = 0;
    char line[4096];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        if (std::strncmp(line, "save_backups=", 13) == 0) {
            value = std::clamp(std::atoi(line + 13), 0, 50);
        }
    }
    std::fclose(f);
    return value;
}

std::string BackupName(std::time_t when) {
    struct tm tm {};
    localtime_r(&when, &tm);
    char name[32];
    // Always 15 characters in the fixed YYYYMMDD-HHMMSS form, so the name fits the 32-byte buffer
    // and passes IsBackupName.
    std::strftime(name, sizeof(name), "%Y%m%d-%H%M%S", &tm);
    return name;
}

} // namespace Kv8Save

using namespace Kv8Save;

extern "C" void runtime_save_backup_at_start(void) {
    const int count = BackupCount();
    if (count < 1) {
        return;
    }
    const std::string user = runtime_file_user_dir();
    const std::string saves = user + "/savedata";
    const std::string backups = user + "/savedata_backups";

    std::string manifest;
    Manifest(saves, "", manifest);
    // With no regular files there is nothing to back up, and existing backups are also left
    // unpruned.
    if (manifest.empty()) {
        std::printf("Save backups: no saves yet\n");
        return;
    }

    ::mkdir(backups.c_str(), 0755);
    std::vector<std::string> list;
    {
        std::vector<std::string> names;
        SortedEntries(backups, names);
        for (const std::string& n : names) {
            struct stat st {};
            // Leftover "<name>.tmp" folders fail IsBackupName because a '.' follows the time, so
            // they are neither compared against nor pruned here.
            if (IsBackupName(n.c_str()) && ::lstat((backups + "/" + n).c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode)) {
                list.push_back(n);
            }
        }
    }
    std::sort(list.begin(), list.end(), NewerBackup);

    bool changed = true;
    if (!list.empty()) {
        std::string old;
        // If the newest manifest cannot be read, the saves count as changed and a new backup is
        // made.
        if (Kv8Fs::ReadFileWhole(backups + "/" + list.front() + "/manifest.txt", old) == 0 &&
            old == manifest) {
            changed = false;
            std::printf("Save backups: saves unchanged since backup %s (%d kept, up to %d)\n",
                        list.front().c_str(), static_cast<int>(list.size()), count);
        }
    }

    if (changed) {
        std::string name = BackupName(Now());
        auto exists = [&](const std::string& n) {
            struct stat st {};
            return ::lstat((backups + "/" + n).c_str(), &st) == 0;
        };
        // Also taken when the clock name equals the newest backup's stamp within the same second.
        // For example, a newest backup named stamp-3 gives stamp-4, and a plain newest name gives
        // stamp-2.
        if (!list.empty() && !NewerBackup(name, list.front())) {
            // The local clock went back (daylight saving ended, or the clock
            // was corrected): a name by the clock would sort as older than
            // backups made before it. Continue the newest backup's sequence.
            const std::string base = list.front().substr(0, 15);
            name = base + "-" + std::to_string(Sequence(list.front()) + 1);
        } else if (exists(name)) {
            const std::string base = name;
            for (int i = 2; i <= 99; ++i) {
                name = base + "-" + std::to_string(i);
                if (!exists(name)) {
                    break;
                }
            }
        }
        const std::string final_path = backups + "/" + name;
        // The tree is built under the .tmp name and renamed only when complete, so every listed
        // backup is whole. Removing the tree first clears what an earlier failed attempt left
        // under the same name.
        const std::string tmp = final_path + ".tmp";
        compat_remove_tree(tmp.c_str());
        std::uint64_t bytes = 0;
        bool ok = ::mkdir(tmp.c_str(), 0755) == 0;
        if (ok) {
            ok = CopyTree(saves, tmp + "/savedata", bytes) == 0;
        }
        if (ok) {
            const std::string mpath = tmp + "/manifest.txt";
            const int fd = ::open(mpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ok = fd >= 0 && Kv8Fs::WriteAll(fd, manifest.data(), manifest.size()) == 0 &&
                 ::fsync(fd) == 0;
            if (fd >= 0 && ::close(fd) != 0) {
                ok = false;
            }
        }
        if (ok) {
            // The tmp folder's entries are synced before the rename, so the final name never
            // appears over missing entries; InjectedFault lets tests fail the rename step.
            Kv8Fs::FsyncDir(tmp);
            ok = Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Rename, final_path) == 0 &&
                 ::rename(tmp.c_str(), final_path.c_str()) == 0;
        }
        if (!ok) {
            std::printf("Save backups: copy to %s failed; the saves are untouched\n", tmp.c_str());
            compat_remove_tree(tmp.c_str());
        } else {
            Kv8Fs::FsyncDir(backups);
            std::printf("Save backups: %s (%llu KB)\n", final_path.c_str(),
                        static_cast<unsigned long long>(bytes / 1024));
            // The new backup goes at the front, so it counts toward the number kept below.
            list.insert(list.begin(), name);
        }
    }

    // The list is newest first, so everything from position count onward is removed; with count 3
    // and 5 backups, the two oldest are removed. This also runs when nothing changed or the copy
    // failed.
    for (std::size_t i = static_cast<std::size_t>(count); i < list.size(); ++i) {
        compat_remove_tree((backups + "/" + list[i]).c_str());
        std::printf("Save backups: removed old backup %s\n", list[i].c_str());
    }
}
