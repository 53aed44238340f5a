/*
 * Helpers for file-system tests that work on real files. TempDir makes a unique folder under /tmp
 * and removes its whole tree when destroyed. The free functions write, read, probe and date single
 * files through the Kv8Fs helpers, and count this process's open descriptors.
 */
#pragma once

// Small helpers for file-system tests: real temporary folders and files.

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"

namespace Kv8Test {

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kv8fs-XXXXXX";
        const char* p = ::mkdtemp(tmpl);
        // If mkdtemp fails, the path stays empty, the destructor removes nothing, and operator/
        // yields "/" + rel.
        path_ = p != nullptr ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            compat_remove_tree(path_.c_str());
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const {
        return path_;
    }
    std::string operator/(const std::string& rel) const {
        return path_ + "/" + rel;
    }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& data) {
    Kv8Fs::MakeDirs(Kv8Fs::ParentDir(path));
    // O_TRUNC replaces any earlier content; if the open fails, nothing is written and nothing is
    // reported.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        Kv8Fs::WriteAll(fd, data.data(), data.size());
        ::close(fd);
    }
}

inline std::string ReadFile(const std::string& path) {
    std::string out;
    Kv8Fs::ReadFileWhole(path, out);
    return out;
}

inline bool Exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow a link, so a dangling symlink still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

inline void SetMtime(const std::string& path, time_t when) {
    // Access and modification times both become when, with zero nanoseconds.
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

/// Number of open descriptors of this process.
inline int OpenDescriptorCount() {
    int n = 0;
    // If the listing cannot be opened, n stays 0 and the result is -1.
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            // Only "." and ".." start with a dot here; each other entry is one open descriptor.
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n - 1; // the listing's own descriptor
}

} // namespace Kv8Test
