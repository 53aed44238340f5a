// Files under a save mount: the shared record of each file, its temporary copy and gate, and
// the rules by which the copy replaces the file (a writer's close, fsync, rename, unmount and
// the host's end).

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"
#include "runtime/fs/save_files.h"

namespace Kv8Fs {

namespace {

const char* LastComponent(const char* p) {
    const char* s = std::strrchr(p, '/');
    return s != nullptr ? s + 1 : p;
}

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

} // namespace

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
    // Operations that wait at the gate without a descriptor of the file (the record stays
    // while any has it).
    int holds = 0;
    // The host's end removed the copy: what the descriptors write from then on goes nowhere.
    bool lost = false;
    // When a call last used the file (through any descriptor, or its path's truncation), on
    // the monotonic clock: a file left alone for a while is no longer in the middle of a save.
    std::atomic<std::int64_t> touched{0};
    IoGate gate;
};

namespace {

// The monotonic clock in nanoseconds, to a few milliseconds (cheap enough for every call).
std::int64_t CoarseNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Touch(SaveFile& f) {
    f.touched.store(CoarseNow(), std::memory_order_relaxed);
}

// How long ago a call last used the file, as seen at now (CoarseNow).
std::chrono::nanoseconds Untouched(const SaveFile& f, std::int64_t now) {
    return std::chrono::nanoseconds(now - f.touched.load(std::memory_order_relaxed));
}

} // namespace

GateCall::GateCall(SaveFile* f) : f_(f) {
    if (f_ != nullptr) {
        f_->gate.Enter();
        Touch(*f_);
    }
}

GateCall::~GateCall() {
    if (f_ != nullptr) {
        Touch(*f_);
        f_->gate.Leave();
    }
}

namespace {

std::atomic<std::uint64_t> g_shadow_counter{0};

// The save files with open descriptors, by key. g_save_file_count mirrors the map's size
// so that paths can skip the lookup while no save file is open.
std::mutex g_save_lock;
std::map<std::string, SaveFile*> g_save_files;
std::atomic<std::size_t> g_save_file_count{0};
// Signalled when a writer of a save file closes (the host's end may be waiting for them).
std::condition_variable g_save_writer_closed;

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

// A path spelled plainly: no empty or "." components, no trailing slash.
std::string PlainPath(const char* host) {
    std::string out;
    const char* p = host;
    if (*p == '/') {
        out = "/";
    }
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char* end = p;
        while (*end != '\0' && *end != '/') {
            ++end;
        }
        const std::size_t n = static_cast<std::size_t>(end - p);
        if (n > 0 && !(n == 1 && *p == '.')) {
            if (!out.empty() && out.back() != '/') {
                out += '/';
            }
            out.append(p, n);
        }
        p = end;
    }
    return out.empty() ? "." : out;
}

// One name per file, whatever spelling reaches it: the folder resolved through its links,
// then the file's name.
std::string SaveKey(const char* host) {
    const std::string path = PlainPath(host);
    char real[PATH_MAX];
    if (::realpath(ParentDir(path).c_str(), real) == nullptr) {
        return path;
    }
    const std::string folder(real);
    return (folder == "/" ? "" : folder) + "/" + LastComponent(path.c_str());
}

// Whether a path lies below a folder (given as its key).
bool IsBelow(const std::string& path, const std::string& folder) {
    return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
           path[folder.size()] == '/';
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

// The record is freed once no descriptor and no operation has it.
void FreeIfUnused(SaveFile* f) {
    if (f->refs == 0 && f->holds == 0) {
        UnmapSaveFile(*f);
        delete f;
    }
}

// A descriptor of the file is gone.
void ReleaseSaveFile(SaveFile* f) {
    --f->refs;
    FreeIfUnused(f);
}

void Hold(SaveFile* f) {
    ++f->holds;
}

void Unhold(SaveFile* f) {
    --f->holds;
    FreeIfUnused(f);
}

// The gate of one record closed by this thread. Nobody waits at a gate while holding
// g_save_lock (a call stuck in one file must not stop the calls of the others, nor the
// host's end), so the lock is let go while the gate closes, and taken again after; the
// caller then looks at the record afresh. Declared before the caller's lock, so that it opens
// the gate after that lock is let go.
class GateHold {
public:
    GateHold() = default;
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;
    ~GateHold() {
        if (f_ != nullptr) {
            f_->gate.Open();
            std::lock_guard lk(g_save_lock);
            Unhold(f_);
        }
    }
    SaveFile* get() const {
        return f_;
    }
    // With lk held: closes f's gate (opening the one held before) by the deadline. False when
    // the calls in flight did not end by then (nothing held).
    bool Take(SaveFile* f, std::unique_lock<std::mutex>& lk,
              Clock::time_point deadline = Clock::time_point::max()) {
        Hold(f);
        SaveFile* before = f_;
        f_ = nullptr;
        lk.unlock();
        if (before != nullptr) {
            before->gate.Open();
        }
        const bool closed = f->gate.CloseBy(deadline);
        lk.lock();
        if (before != nullptr) {
            Unhold(before);
        }
        if (closed) {
            f_ = f;
        } else {
            Unhold(f);
        }
        return closed;
    }

private:
    SaveFile* f_ = nullptr;
};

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
// new copy, or the file itself once the copy is gone), each at its own position. The caller
// has closed the gate, so no read or seek of theirs falls between taking a position and moving.
void MoveReaders(SaveFile& f, const std::string& path) {
    if (f.readers.empty()) {
        return;
    }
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

// The file was renamed: its copy follows it into its folder, so that nothing of it stays
// behind in the old one (a name taken by a file of an earlier run is skipped).
void MoveCopyBeside(SaveFile& f) {
    if (f.tmp.empty() || ParentDir(f.tmp) == ParentDir(f.key)) {
        return;
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string moved =
            f.key + ".kv8w" + std::to_string(g_shadow_counter.fetch_add(1)) + ".tmp";
        if (::renameat2(AT_FDCWD, f.tmp.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) {
            f.tmp = moved;
            return;
        }
        if (errno != EEXIST) {
            return; // it stays where it is, found by its path all the same
        }
    }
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

// The key prefix of the files below a host folder.
std::string FolderPrefix(const std::string& folder) {
    char real[PATH_MAX];
    return (::realpath(folder.c_str(), real) != nullptr ? std::string(real) : folder) + "/";
}

// Whether any of the files still has a writer open on its copy.
bool AnyWriterOpen(const std::vector<SaveFile*>& files) {
    return std::any_of(files.begin(), files.end(),
                       [](const SaveFile* f) { return f->writers > 0 && !f->tmp.empty(); });
}

// The host ends (the process is gone right after): each copy is published or left, then
// removed. A call still in flight after the bound leaves its file as last published. No
// gate is waited at with the lock held, so the end is bounded whatever a game thread is stuck
// in.
//
// The player's end (grace > 0 lets the game finish) judges each file at the moment it
// begins: a file with unpublished changes that a call used within the grace before may be in
// the middle of a save, and its writers get the grace to close; if they have not, a file cut
// since its last publish keeps its last whole version. Every other file is finished and is
// published at once: nothing waits for it.
void EndSaveFiles(bool player, std::chrono::milliseconds grace) {
    const auto began = Clock::now();
    const std::int64_t began_coarse = CoarseNow();
    std::unique_lock lk(g_save_lock);
    std::vector<SaveFile*> files;
    std::vector<SaveFile*> in_a_save;
    for (const auto& [key, f] : g_save_files) {
        if (!f->tmp.empty()) {
            Hold(f);
            files.push_back(f);
            if (player && f->dirty.load() && Untouched(*f, began_coarse) < grace) {
                in_a_save.push_back(f);
            }
        }
    }
    if (!in_a_save.empty()) {
        std::fprintf(stderr,
                     "Runtime: %zu save file(s) in the middle of a save at the quit; the game "
                     "gets up to %lld ms to finish them\n",
                     in_a_save.size(), static_cast<long long>(grace.count()));
        g_save_writer_closed.wait_until(lk, began + grace,
                                        [&] { return !AnyWriterOpen(in_a_save); });
    }
    const auto deadline = Clock::now() + kWriteInFlightBound;
    for (SaveFile* f : files) {
        if (f->tmp.empty()) {
            continue;
        }
        lk.unlock();
        const bool closed = f->gate.CloseBy(deadline);
        lk.lock();
        if (!f->tmp.empty()) {
            // A file cut in the middle of a save keeps its last whole version: the game was
            // not done.
            const bool unfinished = f->cut.load() && std::find(in_a_save.begin(), in_a_save.end(),
                                                               f) != in_a_save.end();
            if (closed && f->dirty.load() && !unfinished) {
                CopyToTarget(*f);
            }
            ::unlink(f->tmp.c_str());
            f->tmp.clear();
            f->cut.store(false);
            f->lost = true; // what is still unpublished (dirty) goes nowhere
        }
        if (closed) {
            f->gate.Open();
        }
    }
    for (SaveFile* f : files) {
        Unhold(f);
    }
}

} // namespace

bool SaveFilesOpen() {
    return g_save_file_count.load(std::memory_order_acquire) != 0;
}

void MarkSaveFileWritten(SaveFile& f) {
    f.dirty.store(true, std::memory_order_relaxed);
}

void MarkSaveFileCut(SaveFile& f) {
    f.cut.store(true);
}

void TouchSaveFile(SaveFile& f) {
    Touch(f);
}

// Opens a file under a save mount and joins it to the file's shared record (*out). A
// descriptor with write intent reads and writes the copy, made on the first such open;
// *wrote tells whether the open itself changed the file (created or truncated it).
// Returns the host descriptor, a negated errno, or INT_MIN for a path that is not a
// plain file (the caller opens it directly).
int OpenSaveFile(const char* host, int guest_flags, SaveFile** out, bool* wrote) {
    const bool writer = (guest_flags & GuestOpen::kWriteIntent) != 0;
    const std::string key = SaveKey(host);
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    SaveFile* f = FindSaveFile(key);
    // The first writer's copy takes the readers along, with their gate closed.
    while (writer && f != nullptr && f->tmp.empty() && !f->readers.empty() && hold.get() != f) {
        hold.Take(f, lk);
        f = FindSaveFile(key);
    }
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
        fd = CreateTemp(key, access, &tmp);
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
        f->target = key;
        f->tmp = std::move(tmp);
        *wrote = !exists || truncate;
        f->dirty.store(*wrote);
        f->cut.store(*wrote);
        MoveReaders(*f, f->tmp);
    }
    if (f == nullptr) {
        f = new SaveFile;
        f->target = key;
        MapSaveFile(*f, key);
    }
    Touch(*f);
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
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    // Publishing the copy and moving the readers off it wait for the calls in flight.
    if (writer && !f->tmp.empty() && (f->writers == 1 || (publish && wrote && f->dirty.load()))) {
        hold.Take(f, lk);
    }
    int rc = 0;
    if (!writer) {
        f->readers.erase(std::remove(f->readers.begin(), f->readers.end(), fd), f->readers.end());
        ::close(fd);
    } else if (--f->writers > 0 || f->tmp.empty()) {
        if (publish && wrote && !f->tmp.empty() && f->dirty.load()) {
            rc = CopyToTarget(*f);
        }
        ::close(fd);
        if (f->lost && f->dirty.load()) {
            rc = -EIO; // the host's end took the copy: what was written went nowhere
        }
    } else if (publish && f->dirty.load()) {
        rc = PublishLast(fd, *f);
        if (rc != 0) {
            MoveReaders(*f, f->target); // the copy is gone: back to what the file holds
        }
    } else {
        ::close(fd);
        DropCopy(*f);
    }
    Touch(*f);
    if (writer) {
        g_save_writer_closed.notify_all();
    }
    ReleaseSaveFile(f);
    return rc;
}

// fsync of a descriptor of a save file: what the copy holds reaches the file itself, so that
// the bytes survive a crash from here on. 0 or a negated errno.
int SyncSaveFile(int fd, SaveFile& f) {
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    Touch(f);
    if (!f.tmp.empty() && f.dirty.load()) {
        hold.Take(&f, lk);
        if (!f.tmp.empty() && f.dirty.load()) {
            return CopyToTarget(f);
        }
    }
    if (f.lost && f.dirty.load()) {
        return -EIO; // the host's end took the copy: what was written goes nowhere
    }
    lk.unlock();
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

bool IsSaveFileWritten(const char* host) {
    return !CurrentCopy(host).empty();
}

int SaveFileErrno(const char* host, int err) {
    if (err != ENOENT || !SaveFilesOpen()) {
        return err;
    }
    for (std::string p = ParentDir(PlainPath(host)); p != "/" && p != "."; p = ParentDir(p)) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            return err; // the host met this one itself
        }
        if (!CurrentCopy(p.c_str()).empty()) {
            return ENOTDIR;
        }
    }
    return err;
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
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    SaveFile* f = FindSaveFile(kfrom);
    while (f != nullptr && !f->tmp.empty() && f->dirty.load() && hold.get() != f) {
        hold.Take(f, lk);
        f = FindSaveFile(kfrom);
    }
    SaveFile* replaced = FindSaveFile(kto);
    if (replaced != nullptr && replaced != f && !replaced->tmp.empty() && !IsBelow(kto, kfrom)) {
        // A file being created holds the name, though only as its copy yet: a folder is not
        // renamed onto it (a folder renamed below itself is the host's to refuse first).
        struct stat st {};
        if (::lstat(to, &st) != 0 && ::stat(from, &st) == 0 && S_ISDIR(st.st_mode)) {
            return -ENOTDIR;
        }
    }
    if (f != nullptr && !f->tmp.empty() && f->dirty.load()) {
        // What was written so far moves with the file.
        if (const int rc = CopyToTarget(*f)) {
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
        f->target = kto;
        MapSaveFile(*f, kto);
        MoveCopyBeside(*f);
    }
    // A folder renamed: the files open below it follow, so that they publish into it, and so
    // do the copies kept below it.
    if (kfrom != kto) {
        std::vector<SaveFile*> moved;
        for (const auto& [key, file] : g_save_files) {
            if (IsBelow(key, kfrom)) {
                moved.push_back(file);
            }
            if (IsBelow(file->tmp, kfrom)) {
                file->tmp = kto + file->tmp.substr(kfrom.size());
            }
        }
        for (SaveFile* file : moved) {
            const std::string key = kto + file->key.substr(kfrom.size());
            UnmapSaveFile(*file);
            file->target = key;
            MapSaveFile(*file, key);
        }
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

// Truncation by path of a save file being written: the copy changes, as by ftruncate
// through one of its descriptors, and is published as the descriptors' changes are.
// INT_MIN when the file has no copy (the caller truncates the host file).
int TruncateSaveFile(const char* host, std::int64_t size) {
    const std::string key = SaveKey(host);
    SaveFile* f = nullptr;
    {
        std::lock_guard lk(g_save_lock);
        f = FindSaveFile(key);
        if (f == nullptr || (f->tmp.empty() && !f->lost)) {
            return INT_MIN;
        }
        Hold(f);
    }
    int rc = INT_MIN;
    {
        // A size change as through one of its descriptors.
        const GateCall call(f);
        std::lock_guard lk(g_save_lock);
        if (!f->tmp.empty()) {
            struct stat before {};
            const bool known = ::stat(f->tmp.c_str(), &before) == 0;
            rc = ::truncate(f->tmp.c_str(), size) == 0 ? 0 : -errno;
            if (rc == 0) {
                f->dirty.store(true);
                if (!known || size < before.st_size) {
                    f->cut.store(true);
                }
            }
        } else if (f->lost) {
            rc = -EIO; // the host's end took the copy
        }
    }
    std::lock_guard lk(g_save_lock);
    Unhold(f);
    return rc;
}

void PublishSaveFiles(const char* folder) {
    const std::string prefix = FolderPrefix(folder);
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    std::vector<SaveFile*> below;
    for (const auto& [key, f] : g_save_files) {
        if (!f->tmp.empty() && key.compare(0, prefix.size(), prefix) == 0 && f->dirty.load()) {
            Hold(f);
            below.push_back(f);
        }
    }
    for (SaveFile* f : below) {
        hold.Take(f, lk);
        if (!f->tmp.empty() && f->dirty.load()) {
            CopyToTarget(*f);
        }
    }
    for (SaveFile* f : below) {
        Unhold(f);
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

extern "C" {

void runtime_file_publish_saves(void) {
    EndSaveFiles(false, std::chrono::milliseconds(0));
}

void runtime_file_end_saves_for_player(unsigned grace_ms) {
    EndSaveFiles(true, std::chrono::milliseconds(grace_ms));
}

} // extern "C"
