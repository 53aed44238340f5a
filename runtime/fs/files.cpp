// The console kernel's file library: descriptor table, file operations, the
// LINKDATA overlay, the game-facing entry points and their import table.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"

namespace Kv8Fs {

namespace {

constexpr std::uint64_t kMaxTransfer = 0x7FFFF000;

using Clock = std::chrono::steady_clock;

// How long the host's end waits for a write call that is still in flight before it leaves
// that file as it was last published.
constexpr auto kWriteInFlightBound = std::chrono::seconds(5);

// The calls that use a save file's descriptors (reads, writes, seeks, size changes) pass
// through its gate. Publishing the copy and moving descriptors between the copy and the file
// close the gate for their duration, once the calls in flight have ended: a publish never
// takes half of a write, and a descriptor moved elsewhere keeps the position its own calls
// gave it. New calls wait while the gate is closed or a closer waits, so closers never starve.
class IoGate {
public:
    void Enter() {
        std::unique_lock lk(mutex_);
        cv_.wait(lk, [&] { return closers_ == 0 && !closed_; });
        ++active_;
    }
    void Leave() {
        std::lock_guard lk(mutex_);
        if (--active_ == 0) {
            cv_.notify_all();
        }
    }
    // Closes the gate once no call is in flight; false when that did not happen by the
    // deadline (the gate stays open).
    bool CloseBy(Clock::time_point deadline) {
        std::unique_lock lk(mutex_);
        ++closers_;
        const bool closed = cv_.wait_until(lk, deadline, [&] { return active_ == 0 && !closed_; });
        --closers_;
        if (closed) {
            closed_ = true;
        } else {
            cv_.notify_all();
        }
        return closed;
    }
    void Close() {
        CloseBy(Clock::time_point::max());
    }
    void Open() {
        std::lock_guard lk(mutex_);
        closed_ = false;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int active_ = 0;
    int closers_ = 0;
    bool closed_ = false;
};

// A file under a save mount, shared by all its open descriptors. While a descriptor with
// write intent is open, the file's bytes live in one temporary copy beside it that every
// descriptor of the file reads and writes, and that stat and directory listings show
// under the file's own name. The copy replaces the file (flushed, then renamed over it,
// so that a crash leaves the old or the new file, never a partial one) when a descriptor
// that wrote is closed, when the save is unmounted and when the host ends in an orderly
// way; a descriptor that wrote nothing changes nothing.
struct SaveFile {
    std::string key;                // the host path with its folder resolved: one per file
    std::string target;             // the host path that the copy replaces
    std::string tmp;                // the temporary copy; empty while there is none
    int refs = 0;                   // open descriptors
    int writers = 0;                // of which with write intent
    std::vector<int> readers;       // host descriptors of the others, moved onto each copy
    std::atomic<bool> dirty{false}; // the copy holds bytes the file does not have yet
    // The copy lost bytes of the file's last published version (truncated at open or by
    // ftruncate, or the file is new): published now, it would not be a whole save.
    std::atomic<bool> cut{false};
    bool mapped = false; // found by its path (no more once removed or replaced)
    IoGate gate;
};

// A call through a descriptor of a save file, inside the file's gate (other files: no gate).
class GateCall {
public:
    explicit GateCall(SaveFile* f) : f_(f) {
        if (f_ != nullptr) {
            f_->gate.Enter();
        }
    }
    ~GateCall() {
        if (f_ != nullptr) {
            f_->gate.Leave();
        }
    }
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;

private:
    SaveFile* f_;
};

// The gate of a save file closed for a scope.
class GateClosed {
public:
    explicit GateClosed(SaveFile& f) : f_(f) {
        f_.gate.Close();
    }
    ~GateClosed() {
        f_.gate.Open();
    }
    GateClosed(const GateClosed&) = delete;
    GateClosed& operator=(const GateClosed&) = delete;

private:
    SaveFile& f_;
};

struct FileSlot {
    std::atomic<int> in_use{0};
    int host_fd = -1;
    Listing* listing = nullptr;
    std::int64_t position = 0;
    char guest_path[512] = {};
    int overlay_fd = -1;
    std::int64_t base_size = 0;
    std::int64_t appended_size = 0;
    SaveFile* save = nullptr; // the save file's shared record; null for other files
    bool save_writer = false; // opened with write intent (writes through the copy)
    bool wrote = false;       // changed the file through this descriptor
};

FileSlot g_files[kGuestFileSlots];

std::atomic<std::uint64_t> g_opens{0};
std::atomic<std::uint64_t> g_reads{0};
std::atomic<std::uint64_t> g_bytes_read{0};
std::atomic<std::uint64_t> g_writes{0};
std::atomic<std::uint64_t> g_missing{0};
std::atomic<std::uint64_t> g_shadow_counter{0};

// The save files with open descriptors, by key. g_save_file_count mirrors the map's size
// so that paths can skip the lookup while no save file is open.
std::mutex g_save_lock;
std::map<std::string, SaveFile*> g_save_files;
std::atomic<std::size_t> g_save_file_count{0};
// Signalled when a writer of a save file closes (the host's end may be waiting for them).
std::condition_variable g_save_writer_closed;
std::atomic<int> g_mod_trace_count{0};

std::atomic<int> g_hide_movies{0};
std::atomic<int> g_audio_trace{0};
std::atomic<int> g_file_trace{0};

bool HiddenMovie(const char* path) {
    if (path != nullptr && EnvSwitchOnce("VT_HIDE_MOVIES", g_hide_movies) &&
        std::strstr(path, "/movie1/") != nullptr) {
        std::printf("Runtime: %s hidden (VT_HIDE_MOVIES)\n", path);
        return true;
    }
    return false;
}

const char* LastComponent(const char* p) {
    const char* s = std::strrchr(p, '/');
    return s != nullptr ? s + 1 : p;
}

int HostFlags(int guest) {
    int f = O_CLOEXEC;
    switch (guest & 3) {
    case 0:
        f |= O_RDONLY;
        break;
    case 1:
        f |= O_WRONLY;
        break;
    default:
        f |= O_RDWR;
        break;
    }
    if (guest & GuestOpen::kAppend) {
        f |= O_APPEND;
    }
    if (guest & GuestOpen::kCreate) {
        f |= O_CREAT;
    }
    if (guest & GuestOpen::kTruncate) {
        f |= O_TRUNC;
    }
    if (guest & GuestOpen::kExclusive) {
        f |= O_EXCL;
    }
    return f;
}

FileSlot* SlotInUse(int fd) {
    if (fd < 3 || fd >= kGuestFileSlots) {
        return nullptr;
    }
    FileSlot& s = g_files[fd];
    return s.in_use.load(std::memory_order_acquire) != 0 ? &s : nullptr;
}

void NotFound(const char* path) {
    g_missing.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: open(%s) -> not found\n", path);
}

int CopyContents(int from, int to) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        if (const int err = WriteAll(to, buf, static_cast<std::size_t>(n))) {
            return err;
        }
    }
}

// ---- save files (all under g_save_lock unless said otherwise) ----

// One name per file: the folder resolved through its links, then the file's name.
std::string SaveKey(const char* host) {
    const std::string path(host);
    char real[PATH_MAX];
    if (::realpath(ParentDir(path).c_str(), real) == nullptr) {
        return path;
    }
    return std::string(real) + "/" + LastComponent(host);
}

SaveFile* FindSaveFile(const std::string& key) {
    const auto it = g_save_files.find(key);
    return it != g_save_files.end() ? it->second : nullptr;
}

void MapSaveFile(SaveFile& f, const std::string& key) {
    f.key = key;
    f.mapped = true;
    g_save_files[key] = &f;
    g_save_file_count.store(g_save_files.size(), std::memory_order_release);
}

void UnmapSaveFile(SaveFile& f) {
    if (f.mapped) {
        const auto it = g_save_files.find(f.key);
        if (it != g_save_files.end() && it->second == &f) {
            g_save_files.erase(it);
        }
        g_save_file_count.store(g_save_files.size(), std::memory_order_release);
        f.mapped = false;
    }
}

// A descriptor of the file is gone.
void ReleaseSaveFile(SaveFile* f) {
    if (--f->refs == 0) {
        UnmapSaveFile(*f);
        delete f;
    }
}

// The file's name was removed or given to another file: its descriptors keep the bytes
// they have, and nothing of theirs is published any more.
void DetachSaveFile(SaveFile& f) {
    if (!f.tmp.empty()) {
        ::unlink(f.tmp.c_str());
        f.tmp.clear();
    }
    f.dirty.store(false);
    f.cut.store(false);
    UnmapSaveFile(f);
}

// Creates a new file beside target under a name of ours. The descriptor or a negated errno.
int CreateTemp(const std::string& target, int host_flags, std::string* tmp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A name left by an earlier, interrupted run is skipped, never reused.
        *tmp = target + ".kv8w" + std::to_string(g_shadow_counter.fetch_add(1)) + ".tmp";
        const int fd = ::open(tmp->c_str(), host_flags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EEXIST) {
            return -errno;
        }
    }
    return -EEXIST;
}

// Replaces the file with what its copy holds now, through a second temporary file; the
// copy stays for the descriptors still open. The caller has closed the file's gate. 0 or a
// negated errno (the file unchanged).
int CopyToTarget(SaveFile& f) {
    f.dirty.store(false);
    std::string bytes;
    int err = ReadFileWhole(f.tmp, bytes);
    std::string via;
    if (err == 0) {
        const int fd = CreateTemp(f.target, O_WRONLY | O_CLOEXEC, &via);
        if (fd < 0) {
            err = -fd;
        } else {
            struct stat st {};
            if (::stat(f.tmp.c_str(), &st) == 0) {
                ::fchmod(fd, st.st_mode & 07777); // the file keeps its permissions
            }
            ::close(fd);
            err = WriteFileAtomicVia(f.target, via, bytes.data(), bytes.size());
            if (err != 0) {
                ::unlink(via.c_str());
            }
        }
    }
    if (err != 0) {
        f.dirty.store(true);
    } else {
        f.cut.store(false); // the file has a whole version again: this one
    }
    return -err;
}

// The same once the writes in flight have ended.
int PublishCopy(SaveFile& f) {
    GateClosed closed(f);
    return CopyToTarget(f);
}

// Publishes the copy itself at the close of its last writer: flush, close, rename over the
// file. A failure leaves the file as it was and drops the copy. 0 or a negated errno.
int PublishLast(int fd, SaveFile& f) {
    const std::string tmp = f.tmp;
    int err = InjectedFault(WriteStage::Sync, f.target);
    if (err == 0 && ::fsync(fd) != 0) {
        err = errno;
    }
    if (::close(fd) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0) {
        err = InjectedFault(WriteStage::Rename, f.target);
    }
    if (err == 0 && ::rename(f.tmp.c_str(), f.target.c_str()) != 0) {
        err = errno;
    }
    f.tmp.clear();
    f.dirty.store(false);
    f.cut.store(false);
    if (err != 0) {
        ::unlink(tmp.c_str());
    } else {
        FsyncDir(ParentDir(f.target));
    }
    return -err;
}

// Points the read-only descriptors of the file at another file holding the same bytes (its
// new copy, or the file itself once the copy is gone), each at its own position. The gate is
// closed meanwhile, so no read or seek of theirs falls between taking a position and moving.
void MoveReaders(SaveFile& f, const std::string& path) {
    if (f.readers.empty()) {
        return;
    }
    GateClosed closed(f);
    for (const int fd : f.readers) {
        const int moved = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (moved < 0) {
            continue;
        }
        const off_t position = ::lseek(fd, 0, SEEK_CUR);
        if (position > 0) {
            ::lseek(moved, position, SEEK_SET);
        }
        ::dup3(moved, fd, O_CLOEXEC);
        ::close(moved);
    }
}

// The copy is given up without being published: the readers on it go back to the file.
void DropCopy(SaveFile& f) {
    ::unlink(f.tmp.c_str());
    f.tmp.clear();
    f.dirty.store(false);
    f.cut.store(false);
    MoveReaders(f, f.target);
}

// Opens a file under a save mount and joins it to the file's shared record (*out). A
// descriptor with write intent reads and writes the copy, made on the first such open;
// *wrote tells whether the open itself changed the file (created or truncated it).
// Returns the host descriptor, a negated errno, or INT_MIN for a path that is not a
// plain file (the caller opens it directly).
int OpenSaveFile(const char* host, int guest_flags, SaveFile** out, bool* wrote) {
    const bool writer = (guest_flags & GuestOpen::kWriteIntent) != 0;
    const std::string key = SaveKey(host);
    std::lock_guard lk(g_save_lock);
    SaveFile* f = FindSaveFile(key);
    const bool copied = f != nullptr && !f->tmp.empty();
    struct stat st {};
    const bool exists = copied || ::stat(host, &st) == 0;
    if (!copied && exists && !S_ISREG(st.st_mode)) {
        return INT_MIN;
    }
    if (exists && (guest_flags & GuestOpen::kCreate) && (guest_flags & GuestOpen::kExclusive)) {
        return -EEXIST;
    }
    if (!exists && !(guest_flags & GuestOpen::kCreate)) {
        return -ENOENT;
    }
    // The game's access mode and append flag; creation and truncation are done here.
    const int access = HostFlags(guest_flags & ~(GuestOpen::kCreateIntent | GuestOpen::kTruncate));
    const bool truncate = (guest_flags & GuestOpen::kTruncate) != 0;
    int fd = -1;
    *wrote = false;
    if (!writer) {
        fd = copied ? ::open(f->tmp.c_str(), access) : ::open(host, HostFlags(guest_flags), 0600);
        if (fd < 0) {
            return -errno;
        }
    } else if (copied) {
        fd = ::open(f->tmp.c_str(), access);
        if (fd < 0) {
            return -errno;
        }
        if (truncate) {
            if (::truncate(f->tmp.c_str(), 0) != 0) {
                const int err = errno;
                ::close(fd);
                return -err;
            }
            f->dirty.store(true);
            f->cut.store(true);
            *wrote = true;
        }
    } else {
        std::string tmp;
        fd = CreateTemp(host, access, &tmp);
        if (fd < 0) {
            return fd;
        }
        if (exists) {
            ::fchmod(fd, st.st_mode & 07777);
            if (!truncate) {
                const int src = ::open(host, O_RDONLY | O_CLOEXEC);
                int err = src < 0 ? errno : CopyContents(src, fd);
                if (src >= 0) {
                    ::close(src);
                }
                if (err == 0 && ::lseek(fd, 0, SEEK_SET) < 0) {
                    err = errno;
                }
                if (err != 0) {
                    ::close(fd);
                    ::unlink(tmp.c_str());
                    return -err;
                }
            }
        }
        if (f == nullptr) {
            f = new SaveFile;
            MapSaveFile(*f, key);
        }
        f->target = host;
        f->tmp = std::move(tmp);
        *wrote = !exists || truncate;
        f->dirty.store(*wrote);
        f->cut.store(*wrote);
        MoveReaders(*f, f->tmp);
    }
    if (f == nullptr) {
        f = new SaveFile;
        f->target = host;
        MapSaveFile(*f, key);
    }
    ++f->refs;
    if (writer) {
        ++f->writers;
    } else {
        f->readers.push_back(fd);
    }
    *out = f;
    return fd;
}

// Closes a descriptor of a save file. What it wrote reaches the file now; the last writer
// publishes the copy itself, or drops it when the file has nothing new. With publish
// false (an open that failed after all) nothing is published. 0 or a negated errno.
int CloseSaveFile(int fd, SaveFile* f, bool writer, bool wrote, bool publish) {
    std::lock_guard lk(g_save_lock);
    int rc = 0;
    if (!writer) {
        f->readers.erase(std::remove(f->readers.begin(), f->readers.end(), fd), f->readers.end());
        ::close(fd);
    } else if (--f->writers > 0 || f->tmp.empty()) {
        if (publish && wrote && !f->tmp.empty() && f->dirty.load()) {
            rc = PublishCopy(*f);
        }
        ::close(fd);
    } else if (publish && f->dirty.load()) {
        rc = PublishLast(fd, *f);
        if (rc != 0) {
            MoveReaders(*f, f->target); // the copy is gone: back to what the file holds
        }
    } else {
        ::close(fd);
        DropCopy(*f);
    }
    if (writer) {
        g_save_writer_closed.notify_all();
    }
    ReleaseSaveFile(f);
    return rc;
}

// fsync of a descriptor of a save file: what the copy holds reaches the file itself, so that
// the bytes survive a crash from here on. 0 or a negated errno.
int SyncSaveFile(int fd, SaveFile& f) {
    std::lock_guard lk(g_save_lock);
    if (!f.tmp.empty() && f.dirty.load()) {
        return PublishCopy(f);
    }
    return ::fsync(fd) == 0 ? 0 : -errno;
}

// The copy that holds the current bytes of a save file's host path; empty when the host
// path itself does. Takes the lock.
std::string CurrentCopy(const char* host) {
    if (g_save_file_count.load(std::memory_order_acquire) == 0) {
        return {};
    }
    const std::string key = SaveKey(host);
    std::lock_guard lk(g_save_lock);
    const SaveFile* f = FindSaveFile(key);
    return f != nullptr ? f->tmp : std::string();
}

// Host stat of a path, through the copy of a save file being written. 0 or an errno.
int StatCurrent(const char* host, bool save_mount, struct stat* st) {
    if (save_mount) {
        const std::string copy = CurrentCopy(host);
        if (!copy.empty() && ::stat(copy.c_str(), st) == 0) {
            return 0;
        }
    }
    return ::stat(host, st) == 0 ? 0 : errno;
}

// Lists the files of a folder that are being created (they exist only as copies yet).
void ListFilesBeingCreated(Listing& listing, const char* dir) {
    if (g_save_file_count.load(std::memory_order_acquire) == 0) {
        return;
    }
    char real[PATH_MAX];
    if (::realpath(dir, real) == nullptr) {
        return;
    }
    std::lock_guard lk(g_save_lock);
    struct stat st {};
    for (const auto& [key, f] : g_save_files) {
        if (!f->tmp.empty() && ParentDir(key) == real && ::lstat(key.c_str(), &st) != 0) {
            ListingAdd(listing, LastComponent(key.c_str()), 8);
        }
    }
}

// Rename when either path lies under a save mount. The file being written keeps its
// descriptors under the new name; a file whose name is taken loses its own.
int RenameSaveFile(const char* from, const char* to) {
    const std::string kfrom = SaveKey(from);
    const std::string kto = SaveKey(to);
    std::lock_guard lk(g_save_lock);
    SaveFile* f = FindSaveFile(kfrom);
    SaveFile* replaced = FindSaveFile(kto);
    if (f != nullptr && !f->tmp.empty() && f->dirty.load()) {
        // What was written so far moves with the file.
        if (const int rc = PublishCopy(*f)) {
            return rc;
        }
    }
    if (::rename(from, to) != 0) {
        return -errno;
    }
    if (replaced != nullptr && replaced != f) {
        DetachSaveFile(*replaced);
    }
    if (f != nullptr && replaced != f) {
        UnmapSaveFile(*f);
        f->target = to;
        MapSaveFile(*f, kto);
    }
    // A folder renamed: the files open below it follow, so that they publish into it.
    const std::string below = kfrom + "/";
    std::vector<SaveFile*> moved;
    for (const auto& [key, file] : g_save_files) {
        if (key.compare(0, below.size(), below) == 0) {
            moved.push_back(file);
        }
    }
    for (SaveFile* file : moved) {
        const std::string key = kto + file->key.substr(kfrom.size());
        UnmapSaveFile(*file);
        if (!file->tmp.empty()) {
            file->tmp = ParentDir(key) + "/" + LastComponent(file->tmp.c_str());
        }
        file->target = key;
        MapSaveFile(*file, key);
    }
    return 0;
}

// Removal of a save file, also one that exists only as a copy yet.
int UnlinkSaveFile(const char* host) {
    const std::string key = SaveKey(host);
    std::lock_guard lk(g_save_lock);
    SaveFile* f = FindSaveFile(key);
    const bool copied = f != nullptr && !f->tmp.empty();
    if (::unlink(host) != 0 && !(copied && errno == ENOENT)) {
        return -errno;
    }
    if (f != nullptr) {
        DetachSaveFile(*f);
    }
    return 0;
}

// Truncation by path of a save file being written: the copy changes and is published.
// INT_MIN when the file has no copy (the caller truncates the host file).
int TruncateSaveFile(const char* host, std::int64_t size) {
    const std::string key = SaveKey(host);
    std::lock_guard lk(g_save_lock);
    SaveFile* f = FindSaveFile(key);
    if (f == nullptr || f->tmp.empty()) {
        return INT_MIN;
    }
    GateClosed closed(*f);
    if (::truncate(f->tmp.c_str(), size) != 0) {
        return -errno;
    }
    f->dirty.store(true);
    return CopyToTarget(*f);
}

// Whether a file is the copy of a save file that descriptors still have open.
bool IsOpenCopy(const struct stat& file) {
    if (g_save_file_count.load(std::memory_order_acquire) == 0) {
        return false;
    }
    std::lock_guard lk(g_save_lock);
    struct stat st {};
    for (const auto& [key, f] : g_save_files) {
        if (!f->tmp.empty() && ::stat(f->tmp.c_str(), &st) == 0 && st.st_ino == file.st_ino &&
            st.st_dev == file.st_dev) {
            return true;
        }
    }
    return false;
}

// A descriptor changed its file.
void MarkWritten(FileSlot& s) {
    if (s.save != nullptr) {
        s.wrote = true;
        s.save->dirty.store(true, std::memory_order_relaxed);
    }
}

void AttachOverlay(FileSlot& s, const char* guest_path, std::int64_t host_size) {
    if (std::strstr(LastComponent(guest_path), ".BIN") == nullptr) {
        return;
    }
    char mod[1024];
    if (linkdata_mod_file(guest_path, ".append", mod) == 0) {
        return;
    }
    const int fd = ::open(mod, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    s.overlay_fd = fd;
    s.base_size = host_size;
    s.appended_size = st.st_size;
    std::printf("Runtime: %s + %s (%lld bytes appended, LINKDATA mod)\n", guest_path, mod,
                static_cast<long long>(st.st_size));
}

void ModTrace(const char* guest_path, const char* host) {
    const char* trace = std::getenv("VT_MOD_TRACE");
    const char* mods = std::getenv("VT_MODS_DIR");
    if (trace == nullptr || trace[0] != '1' || mods == nullptr) {
        return;
    }
    char full[PATH_MAX];
    char folder[PATH_MAX];
    if (::realpath(host, full) == nullptr || ::realpath(mods, folder) == nullptr ||
        std::strlen(full) > 260 || std::strlen(folder) > 260) {
        return;
    }
    const std::size_t n = std::strlen(folder);
    if (std::strncmp(full, folder, n) == 0 && (full[n] == '/' || full[n] == '\\') &&
        g_mod_trace_count.fetch_add(1) < 32) {
        std::printf("Mods: open %s -> %s\n", guest_path, full);
    }
}

std::int64_t OverlayPread(FileSlot& s, void* buffer, std::uint64_t size, std::int64_t offset) {
    std::uint64_t count = 0;
    if (offset < s.base_size) {
        const std::uint64_t n =
            std::min<std::uint64_t>(static_cast<std::uint64_t>(s.base_size - offset), size);
        const std::int64_t got = GuestRead(s.host_fd, buffer, n, offset);
        if (got < 0) {
            return -errno;
        }
        if (static_cast<std::uint64_t>(got) < n) {
            return got;
        }
        count = static_cast<std::uint64_t>(got);
    }
    if (count < size) {
        const std::int64_t apos = offset + static_cast<std::int64_t>(count) - s.base_size;
        if (apos < s.appended_size) {
            const std::uint64_t n = std::min<std::uint64_t>(
                static_cast<std::uint64_t>(s.appended_size - apos), size - count);
            const std::int64_t got =
                GuestRead(s.overlay_fd, static_cast<char*>(buffer) + count, n, apos);
            if (got < 0) {
                return -errno;
            }
            count += static_cast<std::uint64_t>(got);
        }
    }
    g_reads.fetch_add(1, std::memory_order_relaxed);
    g_bytes_read.fetch_add(count, std::memory_order_relaxed);
    return static_cast<std::int64_t>(count);
}

std::int64_t ReadFailed(const char* what, int fd, std::uint64_t size, std::int64_t offset,
                        int err) {
    if (EnvSwitchOnce("VT_AUDIO_TRACE", g_audio_trace)) {
        if (offset < 0) {
            std::printf("Audio trace: read(fd %d, %llu) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), err);
        } else {
            std::printf("Audio trace: pread(fd %d, %llu @%lld) failed, errno %d\n", fd,
                        static_cast<unsigned long long>(size), static_cast<long long>(offset), err);
        }
    }
    (void)what;
    return -err;
}

} // namespace

// ---- internal operations ----

int DoOpen(const char* path, int flags) {
    if (path == nullptr) {
        return -EFAULT;
    }
    if (HiddenMovie(path)) {
        return -ENOENT;
    }
    const bool ro = runtime_file_is_read_only(path) != 0;
    if (ro && (flags & GuestOpen::kWriteIntent)) {
        return -EROFS;
    }
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(path, host, sizeof(host), &info)) {
        return -e;
    }
    struct stat st {};
    const bool exists = StatCurrent(host, info.save_mount, &st) == 0;
    if (ro && (flags & GuestOpen::kCreateIntent)) {
        if ((flags & GuestOpen::kExclusive) || !exists) {
            return -EROFS;
        }
        flags &= ~GuestOpen::kCreateIntent;
    }

    int host_fd = -1;
    Listing* listing = nullptr;
    SaveFile* save = nullptr;
    bool wrote = false;
    std::int64_t host_size = 0;
    if (exists && S_ISDIR(st.st_mode)) {
        if (flags & 3) {
            return -EISDIR;
        }
        // A save folder lists its files as the game knows them: without our temporary
        // files, with the files being created.
        listing = ListDirectory(host, info.save_mount);
        if (listing == nullptr) {
            return -EACCES;
        }
        if (info.save_mount) {
            ListFilesBeingCreated(*listing, host);
        }
    } else {
        if (flags & GuestOpen::kDirectory) {
            if (!exists) {
                NotFound(path);
                return -ENOENT;
            }
            return -ENOTDIR;
        }
        int fd = INT_MIN;
        if (info.save_mount) {
            fd = OpenSaveFile(host, flags, &save, &wrote);
        }
        if (fd == INT_MIN) {
            fd = ::open(host, HostFlags(flags), 0600);
            if (fd < 0) {
                fd = -errno;
            }
        }
        if (fd < 0) {
            if (fd == -ENOENT) {
                NotFound(path);
            }
            return fd;
        }
        host_fd = fd;
        struct stat fst {};
        host_size = ::fstat(host_fd, &fst) == 0 ? fst.st_size : 0;
    }

    int slot = -1;
    {
        std::lock_guard lk(TableLock());
        for (int i = 3; i < kGuestFileSlots; ++i) {
            if (g_files[i].in_use.load(std::memory_order_relaxed) == 0) {
                slot = i;
                break;
            }
        }
        if (slot >= 0) {
            FileSlot& s = g_files[slot];
            s.host_fd = host_fd;
            s.listing = listing;
            s.position = 0;
            std::snprintf(s.guest_path, sizeof(s.guest_path), "%s", path);
            s.overlay_fd = -1;
            s.base_size = 0;
            s.appended_size = 0;
            s.save = save;
            s.save_writer = (flags & GuestOpen::kWriteIntent) != 0;
            s.wrote = wrote;
            if (host_fd >= 0 && save == nullptr) {
                AttachOverlay(s, path, host_size);
            }
            s.in_use.store(1, std::memory_order_release);
            g_opens.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (slot < 0) {
        if (save != nullptr) {
            CloseSaveFile(host_fd, save, (flags & GuestOpen::kWriteIntent) != 0, false, false);
        } else if (host_fd >= 0) {
            ::close(host_fd);
        }
        FreeListing(listing);
        return -EMFILE;
    }

    if (EnvSwitchOnce("VT_AUDIO_TRACE", g_audio_trace) && std::strstr(path, "sound/") != nullptr) {
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, slot,
                    static_cast<long long>(host_size));
    }
    if (EnvSwitchOnce("VT_FILE_TRACE", g_file_trace)) {
        std::printf("File trace: open(%s) -> fd %d, %lld bytes\n", path, slot,
                    static_cast<long long>(host_size));
    }
    if (host_fd >= 0) {
        ModTrace(path, host);
    }
    return slot;
}

int DoClose(int fd) {
    if (fd >= 0 && fd <= 2) {
        return 0;
    }
    int host_fd = -1;
    int overlay_fd = -1;
    Listing* listing = nullptr;
    SaveFile* save = nullptr;
    bool save_writer = false;
    bool wrote = false;
    {
        std::lock_guard lk(TableLock());
        FileSlot* s = SlotInUse(fd);
        if (s == nullptr) {
            return -EBADF;
        }
        host_fd = s->host_fd;
        overlay_fd = s->overlay_fd;
        listing = s->listing;
        save = s->save;
        save_writer = s->save_writer;
        wrote = s->wrote;
        s->host_fd = -1;
        s->overlay_fd = -1;
        s->listing = nullptr;
        s->save = nullptr;
        s->save_writer = false;
        s->wrote = false;
        s->position = 0;
        s->guest_path[0] = '\0';
        s->base_size = 0;
        s->appended_size = 0;
        s->in_use.store(0, std::memory_order_release);
    }
    int rc = 0;
    if (save != nullptr) {
        rc = CloseSaveFile(host_fd, save, save_writer, wrote, true);
    } else if (host_fd >= 0) {
        ::close(host_fd);
    }
    if (overlay_fd >= 0) {
        ::close(overlay_fd);
    }
    FreeListing(listing);
    return rc;
}

std::int64_t DoReadAt(int fd, void* buffer, std::uint64_t size, std::int64_t offset) {
    size = std::min(size, kMaxTransfer);
    if (fd >= 0 && fd <= 2) {
        const std::int64_t n = GuestRead(fd, buffer, size, offset);
        return n < 0 ? -errno : n;
    }
    FileSlot* s = SlotInUse(fd);
    if (s == nullptr || s->host_fd < 0) {
        return -EBADF;
    }
    const GateCall call(s->save);
    if (offset >= 0 && s->overlay_fd >= 0) {
        return OverlayPread(*s, buffer, size, offset);
    }
    if (offset < 0 && s->overlay_fd >= 0) {
        const off_t pos = ::lseek(s->host_fd, 0, SEEK_CUR);
        if (pos < 0) {
            return -errno;
        }
        const std::int64_t n = OverlayPread(*s, buffer, size, pos);
        if (n > 0) {
            ::lseek(s->host_fd, pos + n, SEEK_SET);
        }
        return n;
    }
    const std::int64_t n = GuestRead(s->host_fd, buffer, size, offset);
    if (n < 0) {
        return ReadFailed("read", fd, size, offset, errno);
    }
    g_reads.fetch_add(1, std::memory_order_relaxed);
    g_bytes_read.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    return n;
}

std::int64_t DoRead(int fd, void* buffer, std::uint64_t size) {
    return DoReadAt(fd, buffer, size, -1);
}

std::int64_t DoPread(int fd, void* buffer, std::uint64_t size, std::int64_t offset) {
    if (offset < 0) {
        return -EINVAL;
    }
    return DoReadAt(fd, buffer, size, offset);
}

std::int64_t DoWriteAt(int fd, const void* buffer, std::uint64_t size, std::int64_t offset) {
    int host_fd = fd;
    FileSlot* s = nullptr;
    if (fd < 0 || fd > 2) {
        s = SlotInUse(fd);
        if (s == nullptr || s->host_fd < 0) {
            return -EBADF;
        }
        host_fd = s->host_fd;
    }
    if (offset < 0) {
        size = std::min(size, kMaxTransfer);
    }
    const GateCall call(s != nullptr ? s->save : nullptr);
    const std::int64_t n = GuestWrite(host_fd, buffer, size, offset);
    if (n < 0) {
        return -errno;
    }
    if (n > 0 && s != nullptr) {
        MarkWritten(*s);
    }
    if (offset < 0) {
        g_writes.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

std::int64_t DoLseek(int fd, std::int64_t offset, int whence) {
    FileSlot* s = SlotInUse(fd);
    if (s == nullptr) {
        return -EBADF;
    }
    if (whence < 0 || whence > 2) {
        return -EINVAL;
    }
    if (s->host_fd < 0) {
        if (whence != 0 || offset < 0) {
            return -EINVAL;
        }
        s->position = offset;
        return offset;
    }
    if (s->overlay_fd >= 0 && whence == 2) {
        whence = 0;
        offset += s->base_size + s->appended_size;
    }
    const GateCall call(s->save);
    const off_t r = ::lseek(s->host_fd, offset, whence);
    return r < 0 ? -errno : r;
}

int DoStat(const char* path, void* record) {
    if (HiddenMovie(path)) {
        return -ENOENT;
    }
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(path, host, sizeof(host), &info)) {
        return -e;
    }
    if (record == nullptr) {
        return -EFAULT;
    }
    struct stat st {};
    if (const int e = StatCurrent(host, info.save_mount, &st)) {
        return -e;
    }
    std::int64_t size = st.st_size;
    if (std::strstr(LastComponent(path), ".BIN") != nullptr) {
        char mod[1024];
        struct stat ast {};
        if (linkdata_mod_file(path, ".append", mod) != 0 && ::stat(mod, &ast) == 0) {
            size += ast.st_size;
        }
    }
    ConvertStat(&st, record, size);
    return 0;
}

int DoFstat(int fd, void* record) {
    struct stat st {};
    if (fd >= 0 && fd <= 2) {
        if (record == nullptr) {
            return -EFAULT;
        }
        if (::fstat(fd, &st) != 0) {
            return -errno;
        }
        ConvertStat(&st, record, -1);
        return 0;
    }
    FileSlot* s = SlotInUse(fd);
    if (s == nullptr) {
        return -EBADF;
    }
    if (s->host_fd < 0) {
        char host[1024];
        if (Translate(s->guest_path, host, sizeof(host), nullptr) != 0 || ::stat(host, &st) != 0) {
            return -EBADF;
        }
        if (record == nullptr) {
            return -EFAULT;
        }
        ConvertStat(&st, record, -1);
        return 0;
    }
    if (::fstat(s->host_fd, &st) != 0) {
        return -errno;
    }
    if (record == nullptr) {
        return -EFAULT;
    }
    ConvertStat(&st, record, s->overlay_fd >= 0 ? s->base_size + s->appended_size : -1);
    return 0;
}

std::int64_t DoGetdents(int fd, void* buffer, std::uint64_t size, std::int64_t* base_out) {
    std::lock_guard lk(TableLock());
    FileSlot* s = SlotInUse(fd);
    if (s == nullptr) {
        return -EBADF;
    }
    if (s->listing == nullptr) {
        return -EINVAL;
    }
    if (buffer == nullptr) {
        return -EFAULT;
    }
    if (size < 512) {
        return -EINVAL;
    }
    if (base_out != nullptr) {
        *base_out = s->position;
    }
    return static_cast<std::int64_t>(
        PackDirents(*s->listing, s->position, static_cast<std::uint8_t*>(buffer), size));
}

int DoRename(const char* from, const char* to) {
    if (runtime_file_is_read_only(from) || runtime_file_is_read_only(to)) {
        return -EROFS;
    }
    char a[1024];
    char b[1024];
    TranslateInfo ia;
    TranslateInfo ib;
    if (const int e = Translate(from, a, sizeof(a), &ia)) {
        return -e;
    }
    if (const int e = Translate(to, b, sizeof(b), &ib)) {
        return -e;
    }
    if ((ia.save_mount || ib.save_mount) &&
        g_save_file_count.load(std::memory_order_acquire) != 0) {
        return RenameSaveFile(a, b);
    }
    return ::rename(a, b) == 0 ? 0 : -errno;
}

int DoTruncate(const char* path, std::int64_t size) {
    if (runtime_file_is_read_only(path)) {
        return -EROFS;
    }
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(path, host, sizeof(host), &info)) {
        return -e;
    }
    if (info.save_mount && g_save_file_count.load(std::memory_order_acquire) != 0) {
        const int rc = TruncateSaveFile(host, size);
        if (rc != INT_MIN) {
            return rc;
        }
    }
    const int fd = ::open(host, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    const int rc = ::ftruncate(fd, size) == 0 ? 0 : -errno;
    ::close(fd);
    return rc;
}

int PathOp(const char* path, int kind) {
    if (runtime_file_is_read_only(path)) {
        return -EROFS;
    }
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(path, host, sizeof(host), &info)) {
        return -e;
    }
    if (kind == 2 && info.save_mount && g_save_file_count.load(std::memory_order_acquire) != 0) {
        return UnlinkSaveFile(host);
    }
    int r = 0;
    switch (kind) {
    case 0:
        r = ::mkdir(host, 0755);
        break;
    case 1:
        r = ::rmdir(host);
        break;
    default:
        r = ::unlink(host);
        break;
    }
    return r == 0 ? 0 : -errno;
}

int HostFdForSync(int fd) {
    if (fd >= 0 && fd <= 2) {
        return fd;
    }
    FileSlot* s = SlotInUse(fd);
    return (s == nullptr || s->host_fd < 0) ? -1 : s->host_fd;
}

int DoFtruncate(int fd, std::int64_t size) {
    const int h = HostFdForSync(fd);
    if (h < 0) {
        return -EBADF;
    }
    FileSlot* s = fd > 2 ? SlotInUse(fd) : nullptr;
    SaveFile* save = s != nullptr ? s->save : nullptr;
    const GateCall call(save);
    struct stat before {};
    const bool known = save != nullptr && ::fstat(h, &before) == 0;
    if (::ftruncate(h, size) != 0) {
        return -errno;
    }
    if (s != nullptr) {
        MarkWritten(*s);
    }
    if (save != nullptr && (!known || size < before.st_size)) {
        save->cut.store(true);
    }
    return 0;
}

int DoFsync(int fd) {
    const int h = HostFdForSync(fd);
    if (h < 0) {
        return -EBADF;
    }
    if (FileSlot* s = fd > 2 ? SlotInUse(fd) : nullptr; s != nullptr && s->save != nullptr) {
        return SyncSaveFile(h, *s->save);
    }
    return ::fsync(h) == 0 ? 0 : -errno;
}

int DoStatOnly(const char* path) {
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(path, host, sizeof(host), &info)) {
        return -e;
    }
    struct stat st {};
    return -StatCurrent(host, info.save_mount, &st);
}

namespace {

// The key prefix of the files below a host folder.
std::string FolderPrefix(const std::string& folder) {
    char real[PATH_MAX];
    return (::realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder) + "/";
}

bool AnySaveWriterOpen() {
    for (const auto& [key, f] : g_save_files) {
        if (f->writers > 0 && !f->tmp.empty()) {
            return true;
        }
    }
    return false;
}

// The host ends (the process is gone right after): each copy is published or left, then
// removed. A write still in flight after the bound leaves its file as last published.
void EndSaveFiles(bool player, std::chrono::milliseconds grace) {
    std::unique_lock lk(g_save_lock);
    if (player) {
        g_save_writer_closed.wait_until(lk, Clock::now() + grace,
                                        [] { return !AnySaveWriterOpen(); });
    }
    const auto deadline = Clock::now() + kWriteInFlightBound;
    for (const auto& [key, f] : g_save_files) {
        if (f->tmp.empty()) {
            continue;
        }
        const bool closed = f->gate.CloseBy(deadline);
        // The player's end keeps a cut file's last whole version: the game was not done.
        if (closed && f->dirty.load() && !(player && f->cut.load())) {
            CopyToTarget(*f);
        }
        ::unlink(f->tmp.c_str());
        f->tmp.clear();
        f->dirty.store(false);
        f->cut.store(false);
        if (closed) {
            f->gate.Open();
        }
    }
}

} // namespace

void PublishSaveFiles(const char* folder) {
    const std::string prefix = FolderPrefix(folder);
    std::lock_guard lk(g_save_lock);
    for (const auto& [key, f] : g_save_files) {
        if (!f->tmp.empty() && key.compare(0, prefix.size(), prefix) == 0 && f->dirty.load()) {
            PublishCopy(*f);
        }
    }
}

void ForgetSaveFiles(const std::string& folder) {
    const std::string prefix = FolderPrefix(folder);
    std::lock_guard lk(g_save_lock);
    std::vector<SaveFile*> below;
    for (const auto& [key, f] : g_save_files) {
        if (key.compare(0, prefix.size(), prefix) == 0) {
            below.push_back(f);
        }
    }
    for (SaveFile* f : below) {
        DetachSaveFile(*f);
    }
}

bool IsShadowName(const std::string& name) {
    if (name.size() < 10 || name.compare(name.size() - 4, 4, ".tmp") != 0) {
        return false;
    }
    const auto mark = name.rfind(".kv8w");
    if (mark == std::string::npos || mark + 5 >= name.size() - 4) {
        return false;
    }
    for (std::size_t i = mark + 5; i < name.size() - 4; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return false;
        }
    }
    return true;
}

void RemoveStaleShadows(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string full = dir + "/" + name;
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            RemoveStaleShadows(full);
            continue;
        }
        if (!S_ISREG(st.st_mode) || name.size() < 10 ||
            name.compare(name.size() - 4, 4, ".tmp") != 0) {
            continue;
        }
        if (name == "param.bin.tmp" || name == "icon0.png.tmp" || name == "memory.dat.tmp" ||
            (IsShadowName(name) && !IsOpenCopy(st))) {
            ::unlink(full.c_str());
        }
    }
    ::closedir(d);
}

} // namespace Kv8Fs

using namespace Kv8Fs;

// ---- game-facing entry points ----

namespace {

std::int64_t Kernel(std::int64_t r) {
    if (r >= 0) {
        return r;
    }
    return static_cast<std::int32_t>(0x80020000u |
                                     static_cast<std::uint32_t>(GuestErrno(static_cast<int>(-r))));
}

std::int64_t Posix(std::int64_t r) {
    if (r >= 0) {
        return r;
    }
    SetGuestErrno(GuestErrno(static_cast<int>(-r)));
    return -1;
}

std::int64_t k_open(const char* p, int flags, int) {
    return Kernel(DoOpen(p, flags));
}
std::int64_t c_open(const char* p, int flags, int) {
    return Posix(DoOpen(p, flags));
}
std::int64_t k_close(int fd) {
    return Kernel(DoClose(fd));
}
std::int64_t c_close(int fd) {
    return Posix(DoClose(fd));
}
std::int64_t k_read(int fd, void* b, std::uint64_t n) {
    return Kernel(DoRead(fd, b, n));
}
std::int64_t c_read(int fd, void* b, std::uint64_t n) {
    return Posix(DoRead(fd, b, n));
}
std::int64_t k_pread(int fd, void* b, std::uint64_t n, std::int64_t o) {
    return Kernel(DoPread(fd, b, n, o));
}
std::int64_t c_pread(int fd, void* b, std::uint64_t n, std::int64_t o) {
    return Posix(DoPread(fd, b, n, o));
}
std::int64_t k_write(int fd, const void* b, std::uint64_t n) {
    return Kernel(DoWriteAt(fd, b, n, -1));
}
std::int64_t c_write(int fd, const void* b, std::uint64_t n) {
    return Posix(DoWriteAt(fd, b, n, -1));
}
std::int64_t k_pwrite(int fd, const void* b, std::uint64_t n, std::int64_t o) {
    return Kernel(o < 0 ? -EINVAL : DoWriteAt(fd, b, n, o));
}
std::int64_t c_pwrite(int fd, const void* b, std::uint64_t n, std::int64_t o) {
    return Posix(o < 0 ? -EINVAL : DoWriteAt(fd, b, n, o));
}
std::int64_t k_lseek(int fd, std::int64_t o, int w) {
    return Kernel(DoLseek(fd, o, w));
}
std::int64_t c_lseek(int fd, std::int64_t o, int w) {
    return Posix(DoLseek(fd, o, w));
}
std::int64_t k_fstat(int fd, void* r) {
    return Kernel(DoFstat(fd, r));
}
std::int64_t c_fstat(int fd, void* r) {
    return Posix(DoFstat(fd, r));
}
std::int64_t k_stat(const char* p, void* r) {
    return Kernel(DoStat(p, r));
}
std::int64_t c_stat(const char* p, void* r) {
    return Posix(DoStat(p, r));
}
std::int64_t k_getdirentries(int fd, void* b, std::uint64_t n, std::int64_t* base) {
    return Kernel(DoGetdents(fd, b, n, base));
}
std::int64_t c_getdirentries(int fd, void* b, std::uint64_t n, std::int64_t* base) {
    return Posix(DoGetdents(fd, b, n, base));
}
std::int64_t k_getdents(int fd, void* b, std::uint64_t n) {
    return Kernel(DoGetdents(fd, b, n, nullptr));
}
std::int64_t k_rename(const char* a, const char* b) {
    return Kernel(DoRename(a, b));
}
std::int64_t c_rename(const char* a, const char* b) {
    return Posix(DoRename(a, b));
}
std::int64_t k_ftruncate(int fd, std::int64_t n) {
    return Kernel(DoFtruncate(fd, n));
}
std::int64_t c_ftruncate(int fd, std::int64_t n) {
    return Posix(DoFtruncate(fd, n));
}
std::int64_t k_truncate(const char* p, std::int64_t n) {
    return Kernel(DoTruncate(p, n));
}
std::int64_t c_truncate(const char* p, std::int64_t n) {
    return Posix(DoTruncate(p, n));
}
std::int64_t k_fsync(int fd) {
    return Kernel(DoFsync(fd));
}
std::int64_t c_fsync(int fd) {
    return Posix(DoFsync(fd));
}
std::int64_t c_access(const char* p, int mode) {
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(p, host, sizeof(host), &info)) {
        SetGuestErrno(GuestErrno(e));
        return -1;
    }
    // A save file being written is asked about through its copy.
    const std::string copy = info.save_mount ? CurrentCopy(host) : std::string();
    if (!copy.empty() && ::access(copy.c_str(), mode & 6) == 0) {
        return 0;
    }
    return Posix(::access(host, mode & 6) == 0 ? 0 : -errno);
}
std::int64_t k_check_reachability(const char* p) {
    return Kernel(DoStatOnly(p));
}
std::int64_t k_mkdir(const char* p, int) {
    return Kernel(PathOp(p, 0));
}
std::int64_t c_mkdir(const char* p, int) {
    return Posix(PathOp(p, 0));
}
std::int64_t k_rmdir(const char* p) {
    return Kernel(PathOp(p, 1));
}
std::int64_t c_rmdir(const char* p) {
    return Posix(PathOp(p, 1));
}
std::int64_t k_unlink(const char* p) {
    return Kernel(PathOp(p, 2));
}
std::int64_t c_unlink(const char* p) {
    return Posix(PathOp(p, 2));
}
std::int64_t k_utimes(const char* p, const void*) {
    return Kernel(DoStatOnly(p));
}

#define KV8_ENTRY(n, f)                                                                            \
    { n, reinterpret_cast<void*>(&f) }
const RuntimeEntry kEntries[] = {
    KV8_ENTRY("sceKernelOpen", k_open),
    KV8_ENTRY("open", c_open),
    KV8_ENTRY("_open", c_open),
    KV8_ENTRY("sceKernelClose", k_close),
    KV8_ENTRY("close", c_close),
    KV8_ENTRY("_close", c_close),
    KV8_ENTRY("sceKernelRead", k_read),
    KV8_ENTRY("read", c_read),
    KV8_ENTRY("_read", c_read),
    KV8_ENTRY("sceKernelPread", k_pread),
    KV8_ENTRY("pread", c_pread),
    KV8_ENTRY("sceKernelWrite", k_write),
    KV8_ENTRY("write", c_write),
    KV8_ENTRY("_write", c_write),
    KV8_ENTRY("sceKernelPwrite", k_pwrite),
    KV8_ENTRY("pwrite", c_pwrite),
    KV8_ENTRY("sceKernelLseek", k_lseek),
    KV8_ENTRY("lseek", c_lseek),
    KV8_ENTRY("sceKernelFstat", k_fstat),
    KV8_ENTRY("fstat", c_fstat),
    KV8_ENTRY("sceKernelStat", k_stat),
    KV8_ENTRY("stat", c_stat),
    KV8_ENTRY("sceKernelGetdirentries", k_getdirentries),
    KV8_ENTRY("getdirentries", c_getdirentries),
    KV8_ENTRY("sceKernelGetdents", k_getdents),
    KV8_ENTRY("sceKernelRename", k_rename),
    KV8_ENTRY("rename", c_rename),
    KV8_ENTRY("sceKernelFtruncate", k_ftruncate),
    KV8_ENTRY("ftruncate", c_ftruncate),
    KV8_ENTRY("sceKernelTruncate", k_truncate),
    KV8_ENTRY("truncate", c_truncate),
    KV8_ENTRY("sceKernelFsync", k_fsync),
    KV8_ENTRY("fsync", c_fsync),
    KV8_ENTRY("access", c_access),
    KV8_ENTRY("sceKernelCheckReachability", k_check_reachability),
    KV8_ENTRY("sceKernelMkdir", k_mkdir),
    KV8_ENTRY("mkdir", c_mkdir),
    KV8_ENTRY("sceKernelRmdir", k_rmdir),
    KV8_ENTRY("rmdir", c_rmdir),
    KV8_ENTRY("sceKernelUnlink", k_unlink),
    KV8_ENTRY("unlink", c_unlink),
    KV8_ENTRY("sceKernelUtimes", k_utimes),
};
#undef KV8_ENTRY
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 42);

} // namespace

extern "C" {

int runtime_file_open(const char* path, int guest_flags) {
    return DoOpen(path, guest_flags);
}
int runtime_file_close(int fd) {
    return DoClose(fd);
}
std::int64_t runtime_file_read(int fd, void* b, std::uint64_t n) {
    return DoRead(fd, b, n);
}
std::int64_t runtime_file_pread(int fd, void* b, std::uint64_t n, std::int64_t o) {
    return DoPread(fd, b, n, o);
}
std::int64_t runtime_file_write(int fd, const void* b, std::uint64_t n) {
    return DoWriteAt(fd, b, n, -1);
}
std::int64_t runtime_file_lseek(int fd, std::int64_t o, int w) {
    return DoLseek(fd, o, w);
}
int runtime_file_stat(const char* path, void* record) {
    return DoStat(path, record);
}
int runtime_file_fstat(int fd, void* record) {
    return DoFstat(fd, record);
}
std::int64_t runtime_file_getdents(int fd, void* b, std::uint64_t n, std::int64_t* base) {
    return DoGetdents(fd, b, n, base);
}

void* runtime_file_resolve(const char* canonical_name) {
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(kEntries, runtime_symbol_or_name(canonical_name));
}

void runtime_file_report(void) {
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                static_cast<std::size_t>(g_opens.load()), static_cast<std::size_t>(g_reads.load()),
                static_cast<unsigned long long>(g_bytes_read.load()),
                static_cast<std::size_t>(g_writes.load()),
                static_cast<std::size_t>(g_missing.load()));
}

void runtime_file_publish_saves(void) {
    EndSaveFiles(false, std::chrono::milliseconds(0));
}

void runtime_file_end_saves_for_player(unsigned grace_ms) {
    EndSaveFiles(true, std::chrono::milliseconds(grace_ms));
}

} // extern "C"
