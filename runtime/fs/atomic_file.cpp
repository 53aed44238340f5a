/*
 * Crash-safe replacement of a file: the bytes go to a temporary file, are written in full, fsynced
 * and closed, the temporary file is renamed over the target, and the target's folder is then
 * fsynced. Before each stage the optional fault hook is asked, so a test can make that stage fail
 * with an errno of its choosing; with no hook set every check yields 0. Whole-file reading and
 * creation of every level of a folder path live here too. Every helper returns 0 or a host errno.
 */
#include "runtime/fs/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kv8Fs {

namespace {
// Shared by all threads. Readers load it with relaxed order, because only the pointer value itself
// is used.
std::atomic<WriteFaultHook> g_fault_hook{nullptr};
}

void SetWriteFaultHook(WriteFaultHook hook) {
    g_fault_hook.store(hook);
}

int InjectedFault(WriteStage stage, const std::string& target) {
    WriteFaultHook hook = g_fault_hook.load(std::memory_order_relaxed);
    return hook ? hook(stage, target) : 0;
}

// Examples: "a/b/c" gives "a/b", "x" gives ".", and "/x" gives "/", where taking the substring
// would have left an empty string.
std::string ParentDir(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

// Loops because write may accept fewer bytes than asked. EINTR is retried, and a zero-byte result
// becomes EIO, so the loop cannot spin forever.
int WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

namespace {

// The hook receives the folder path as its target, which is empty when FsyncFolder could not learn
// the path.
int SyncFolder(int fd, const std::string& dir) {
    if (const int err = InjectedFault(WriteStage::SyncFolder, dir)) {
        return err;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

} // namespace

int FsyncDir(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    const int rc = SyncFolder(fd, dir);
    ::close(fd);
    return rc;
}

int FsyncFolder(int fd) {
    std::string dir;
    if (g_fault_hook.load(std::memory_order_relaxed) != nullptr) {
        // (Only a test's hook asks which folder it is.)
        char path[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // readlink writes no terminating NUL, so the name is taken by the length it returns. When
        // readlink fails, dir stays empty.
        const ssize_t n = ::readlink(link.c_str(), path, sizeof(path));
        if (n > 0) {
            dir.assign(path, static_cast<std::size_t>(n));
        }
    }
    return SyncFolder(fd, dir);
}

int WriteFileAtomicVia(const std::string& path, const std::string& tmp_path, const void* data,
                       std::size_t size) {
    // The OpenTemp fault is checked before anything is created, so a failure injected there leaves
    // no temporary file behind.
    int err = InjectedFault(WriteStage::OpenTemp, path);
    int fd = -1;
    if (err == 0) {
        fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            return errno;
        }
        err = InjectedFault(WriteStage::Write, path);
        if (err == 0) {
            err = WriteAll(fd, data, size);
        }
        if (err == 0) {
            err = InjectedFault(WriteStage::Sync, path);
        }
        // The bytes must reach the disk before the rename publishes them; otherwise a crash after
        // the rename could leave the target with missing data.
        if (err == 0 && ::fsync(fd) != 0) {
            err = errno;
        }
        // close runs even after an earlier failure, so the descriptor is always released, but its
        // error is kept only when no earlier step failed.
        if (::close(fd) != 0 && err == 0) {
            err = errno;
        }
        if (err == 0) {
            err = InjectedFault(WriteStage::Rename, path);
        }
        if (err == 0 && ::rename(tmp_path.c_str(), path.c_str()) != 0) {
            err = errno;
        }
        // On any failure the temporary file is removed. The target is untouched, because the
        // rename is the last step that can fail.
        if (err != 0) {
            ::unlink(tmp_path.c_str());
            return err;
        }
        // Flushing the parent folder makes the rename itself durable; its result does not change
        // the return value.
        FsyncDir(ParentDir(path));
        return 0;
    }
    return err;
}

int WriteFileAtomic(const std::string& path, const void* data, std::size_t size) {
    return WriteFileAtomicVia(path, path + ".tmp", data, size);
}

// Reads 64 KiB at a time until read returns 0, retrying on EINTR. out is cleared first, so after
// an error it may hold the bytes read so far.
int ReadFileWhole(const std::string& path, std::string& out) {
    out.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int err = errno;
            ::close(fd);
            return err;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return 0;
}

// Creates each prefix that ends at a slash. For example, "a/b/c" tries "a", "a/b" and then
// "a/b/c", while for "/x" the first prefix is empty and skipped. EEXIST is accepted at every
// level, so the final stat confirms that the whole path is a folder rather than a file of that
// name.
int MakeDirs(const std::string& path) {
    if (path.empty()) {
        return ENOENT;
    }
    std::string cur;
    std::size_t pos = 0;
    // The <= lets the last component, which has no slash after it, be handled once find returns
    // npos.
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) {
            next = path.size();
        }
        cur = path.substr(0, next);
        if (!cur.empty() && cur != "." && cur != "..") {
            if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
                return errno;
            }
        }
        pos = next + 1;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return errno;
    }
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

} // namespace Kv8Fs
