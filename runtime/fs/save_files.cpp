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
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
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

// A game saves in steps (write a new file, close it, rename it over the old one, then the
// save's next file): the player's end takes the game as done with its save once the save
// mounts have had no change for this long (a quarter of the grace where that is shorter). Far
// above the gaps between the steps of one save, well below the grace the end gives.
constexpr auto kSaveQuiet = std::chrono::milliseconds(300);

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
    // The host's end took the copy: what the descriptors write from then on goes nowhere, and
    // their fsync and close say so.
    std::atomic<bool> lost{false};
    // Successful publishes of the copy so far: a descriptor whose last change came before the
    // latest of them has its bytes in the file.
    std::atomic<std::uint64_t> publishes{0};
    // The publish count at which the host's end dropped unpublished changes (none: the
    // largest count).
    std::uint64_t dropped_at = UINT64_MAX;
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

// When the game last changed anything under the save mounts (CoarseNow): opened a file to
// write, wrote, cut or synced one, closed a writer, renamed, removed or made a folder.
std::atomic<std::int64_t> g_save_changed{INT64_MIN / 2};

void SaveChanged(std::int64_t now = CoarseNow()) {
    std::int64_t seen = g_save_changed.load(std::memory_order_relaxed);
    while (seen < now &&
           !g_save_changed.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}

// How long the save mounts have gone without a change, as seen at now (CoarseNow).
std::chrono::nanoseconds Unchanged(std::int64_t now) {
    return std::chrono::nanoseconds(now - g_save_changed.load(std::memory_order_relaxed));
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
// Signalled when a writer of a save file closes or a copy is published (the host's end may be
// waiting for them).
std::condition_variable g_save_writer_closed;

int PwriteAll(int fd, const char* data, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, at);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return 0;
}

// Copies the first size bytes of one file into another, which ends up exactly that long,
// through a bounded buffer: a save file may be large and sparse (a write far past its end), so
// neither is it held in memory nor are its holes written out, where the host tells them apart.
// 0 or an errno.
int CopySparse(int from, int to, off_t size) {
    constexpr std::size_t kChunk = 1 << 16;
    const std::unique_ptr<char[]> buf(new (std::nothrow) char[kChunk]);
    if (!buf) {
        return ENOMEM;
    }
    for (off_t at = 0; at < size;) {
        off_t data = ::lseek(from, at, SEEK_DATA);
        off_t hole = size;
        if (data < 0) {
            if (errno == ENXIO) {
                break; // a hole up to the end
            }
            data = at; // the host cannot tell: everything is data
        } else {
            hole = ::lseek(from, data, SEEK_HOLE);
            if (hole < 0 || hole > size) {
                hole = size;
            }
        }
        for (off_t p = data; p < hole;) {
            const ssize_t n = ::pread(
                from, buf.get(), static_cast<std::size_t>(std::min<off_t>(kChunk, hole - p)), p);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return errno;
            }
            if (n == 0) {
                break;
            }
            if (const int err = PwriteAll(to, buf.get(), static_cast<std::size_t>(n), p)) {
                return err;
            }
            p += n;
        }
        at = std::max(hole, data + 1);
    }
    return ::ftruncate(to, size) == 0 ? 0 : errno;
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

// Whether a spelling can name a folder only: after its last name comes a '/' or "/." (the
// host answers such a spelling of a file with ENOTDIR).
bool FolderOnly(const char* host) {
    bool only = false;
    for (std::size_t n = std::strlen(host); n > 0; --n) {
        if (host[n - 1] == '/' || (host[n - 1] == '.' && (n == 1 || host[n - 2] == '/'))) {
            only = true;
        } else {
            break;
        }
    }
    return only;
}

// The record of the file a save path names (key: SaveKey of it), or null. A file being created
// exists only as its copy, which the mount's case rule cannot see on the host: a name that
// matches no host entry finds the file being created in the same folder whose name equals it
// but for ASCII case (the smallest such name in byte order), as it would find the file once
// published.
SaveFile* FindByPath(const char* host, const std::string& key) {
    if (SaveFile* f = FindSaveFile(key)) {
        return f;
    }
    const std::string folder = ParentDir(key);
    const char* name = LastComponent(key.c_str());
    const std::size_t len = std::strlen(name);
    SaveFile* best = nullptr;
    for (const auto& [k, f] : g_save_files) {
        const char* n = LastComponent(k.c_str());
        if (!f->tmp.empty() && std::strlen(n) == len && ::strncasecmp(n, name, len) == 0 &&
            ParentDir(k) == folder &&
            (best == nullptr || std::strcmp(n, LastComponent(best->key.c_str())) < 0)) {
            best = f;
        }
    }
    struct stat st {};
    if (best != nullptr && ::lstat(host, &st) == 0) {
        return nullptr; // the host has an entry of this very name
    }
    return best;
}

// A path as the mount's case rule finds it at this moment (with the lock held, so that no
// file or folder of another case appears between the look and the act): a last name that the
// host lacks becomes the name of an entry equal to it but for ASCII case, when one exists.
std::string CaseNow(const char* host) {
    std::size_t n = std::strlen(host);
    while (n > 0 &&
           (host[n - 1] == '/' || (host[n - 1] == '.' && (n == 1 || host[n - 2] == '/')))) {
        --n;
    }
    const std::string base(host, n);
    struct stat st {};
    if (base.empty() || ::lstat(base.c_str(), &st) == 0) {
        return host;
    }
    const std::string plain = PlainPath(base.c_str());
    return ResolveCase(ParentDir(plain),
                       ("/" + std::string(LastComponent(plain.c_str()))).c_str()) +
           (host + n);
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

// A publish of the copy succeeded: the file has a whole version again, this one.
void Published(SaveFile& f) {
    f.dirty.store(false);
    f.cut.store(false);
    f.publishes.fetch_add(1);
    g_save_writer_closed.notify_all();
}

// Replaces the file with what its copy holds now, through a second temporary file; the
// copy stays for the descriptors still open. The caller has closed the file's gate and holds
// g_save_lock. 0 or a negated errno (the file unchanged, the copy still unpublished).
int CopyToTarget(SaveFile& f) {
    int err = InjectedFault(WriteStage::OpenTemp, f.target);
    const int in = err == 0 ? ::open(f.tmp.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (err == 0 && in < 0) {
        err = errno;
    }
    struct stat st {};
    if (err == 0 && ::fstat(in, &st) != 0) {
        err = errno;
    }
    std::string via;
    int out = -1;
    if (err == 0) {
        out = CreateTemp(f.target, O_WRONLY | O_CLOEXEC, &via);
        if (out < 0) {
            err = -out;
        } else {
            ::fchmod(out, st.st_mode & 07777); // the file keeps its permissions
            err = InjectedFault(WriteStage::Write, f.target);
        }
    }
    if (err == 0) {
        err = CopySparse(in, out, st.st_size);
    }
    if (err == 0) {
        err = InjectedFault(WriteStage::Sync, f.target);
    }
    if (err == 0 && ::fsync(out) != 0) {
        err = errno;
    }
    if (out >= 0 && ::close(out) != 0 && err == 0) {
        err = errno;
    }
    if (in >= 0) {
        ::close(in);
    }
    if (err == 0) {
        err = InjectedFault(WriteStage::Rename, f.target);
    }
    if (err == 0 && ::rename(via.c_str(), f.target.c_str()) != 0) {
        err = errno;
    }
    if (err != 0) {
        if (!via.empty()) {
            ::unlink(via.c_str());
        }
        return -err;
    }
    FsyncDir(ParentDir(f.target));
    Published(f);
    return 0;
}

// Publishes the copy itself at the close of its last writer: flush, close, rename over the
// file. A failure leaves the file as it was and drops the copy; the readers still open keep
// the bytes they have (the dropped copy, which their descriptors hold) until they close, and
// no later copy moves them. 0 or a negated errno.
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
    if (err != 0) {
        ::unlink(tmp.c_str());
        f.dirty.store(false);
        f.cut.store(false);
        f.readers.clear();
    } else {
        FsyncDir(ParentDir(f.target));
        Published(f);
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

// The host ends (the process is gone right after): each copy is published or left, then
// removed. A call still in flight after the bound leaves its file as last published. No
// gate is waited at with the lock held, so the end is bounded whatever a game thread is stuck
// in. The descriptors still open keep what they read; what they write from then on goes
// nowhere, and their fsync and close say so.
//
// The player's end (grace > 0 lets the game finish) judges each file at the moment it
// begins: a file with unpublished changes that a call used within the grace before may be in
// the middle of a save. Every other file is finished and is published at once, before any
// wait. The game is still saving while such a file is there, or when it changed its saves a
// moment before (it may be between two steps of a save: a file closed, the rename that makes
// it the save not made yet). Then the end waits, within the grace, until the writers of the
// files in the middle of a save have closed and the save mounts have had a moment with no
// change (the save's later steps: renames, its other files). A file the game changes
// meanwhile is in the middle of a save from then on. A file in the middle of a save that was
// cut since its last publish and still has a writer open keeps its last whole version; the
// others get what was written into them.
void EndSaveFiles(bool player, std::chrono::milliseconds grace) {
    const auto began = Clock::now();
    const std::int64_t began_coarse = CoarseNow();
    const auto quiet_enough = std::min<std::chrono::nanoseconds>(kSaveQuiet, grace / 4);
    const bool changed_just_before = player && Unchanged(began_coarse) < quiet_enough;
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
    const auto in_save = [&](SaveFile* f) {
        return std::find(in_a_save.begin(), in_a_save.end(), f) != in_a_save.end();
    };
    // Closes a file's gate by the deadline (with the lock let go meanwhile).
    const auto close_gate = [&](SaveFile* f, Clock::time_point deadline) {
        lk.unlock();
        const bool closed = f->gate.CloseBy(deadline);
        lk.lock();
        return closed;
    };
    // A file whose call in flight outlasts the bound here is not waited for again below.
    const auto bound = Clock::now() + kWriteInFlightBound;
    std::vector<SaveFile*> stuck;
    for (SaveFile* f : files) {
        if (in_save(f) || f->tmp.empty() || !f->dirty.load()) {
            continue;
        }
        if (!close_gate(f, bound)) {
            stuck.push_back(f);
            continue;
        }
        if (!f->tmp.empty() && f->dirty.load()) {
            CopyToTarget(*f);
        }
        f->gate.Open();
    }
    if (!in_a_save.empty() || changed_just_before) {
        if (!in_a_save.empty()) {
            std::fprintf(stderr,
                         "Runtime: %zu save file(s) in the middle of a save at the quit; the "
                         "game gets up to %lld ms to finish them\n",
                         in_a_save.size(), static_cast<long long>(grace.count()));
        } else {
            std::fprintf(stderr,
                         "Runtime: the game changed its saves just before the quit; it gets up "
                         "to %lld ms to finish\n",
                         static_cast<long long>(grace.count()));
        }
        const auto until = began + grace;
        for (;;) {
            // A writer still open on a file in the middle of a save: the files of the list,
            // one changed since it was published above, one that got its first writer since.
            const bool writing =
                std::any_of(g_save_files.begin(), g_save_files.end(), [&](const auto& entry) {
                    const SaveFile* f = entry.second;
                    return f->writers > 0 && !f->tmp.empty() &&
                           (f->dirty.load() || in_save(entry.second));
                });
            const auto quiet = Unchanged(CoarseNow());
            const auto now = Clock::now();
            if ((!writing && quiet >= quiet_enough) || now >= until) {
                break;
            }
            // Woken by a writer's close or a publish; while no writer is open, once the
            // mounts would have been quiet long enough.
            g_save_writer_closed.wait_until(
                lk, writing ? until
                            : std::min<Clock::time_point>(until, now + (quiet_enough - quiet) +
                                                                     std::chrono::milliseconds(1)));
        }
    }
    // A file that got its first writer meanwhile is in the middle of a save as well, and is
    // left behind with the others.
    for (const auto& [key, f] : g_save_files) {
        if (!f->tmp.empty() && std::find(files.begin(), files.end(), f) == files.end()) {
            Hold(f);
            files.push_back(f);
        }
    }
    const auto deadline = std::max(bound, Clock::now() + kWriteInFlightBound);
    for (SaveFile* f : files) {
        if (f->tmp.empty()) {
            continue;
        }
        const bool was_stuck = std::find(stuck.begin(), stuck.end(), f) != stuck.end();
        const bool closed = close_gate(f, was_stuck ? bound : deadline);
        if (!f->tmp.empty()) {
            // Whatever is still unpublished here was changed within the grace: a file cut since
            // its last publish whose writers have not closed keeps its last whole version, for
            // the game was not done.
            const bool unfinished = player && f->cut.load() && f->writers > 0;
            bool dropped = false;
            if (f->dirty.load()) {
                dropped = !closed || unfinished || CopyToTarget(*f) != 0;
            }
            if (dropped) {
                f->dropped_at = f->publishes.load();
            }
            ::unlink(f->tmp.c_str());
            f->tmp.clear();
            f->dirty.store(false);
            f->cut.store(false);
            f->lost.store(true);
            UnmapSaveFile(*f); // a later open of the path starts afresh from the file
        }
        if (closed) {
            f->gate.Open();
        }
    }
    for (SaveFile* f : files) {
        Unhold(f);
    }
}

// The mark of a descriptor that changed its file after the host's end took the copy.
constexpr std::uint64_t kWroteAfterTheEnd = UINT64_MAX - 1;

// Whether a descriptor's own last change went nowhere: the host's end dropped it (it came
// after the file's last publish before the end), or it came after the end.
bool DroppedByTheEnd(const SaveFile& f, const SaveDescriptor& d) {
    return d.wrote && (f.dropped_at == d.mark || d.mark == kWroteAfterTheEnd);
}

} // namespace

bool SaveWriter(int guest_flags) {
    return (guest_flags & 3) != 0 || (guest_flags & GuestOpen::kTruncate) != 0;
}

std::uint64_t MarkSaveFileWritten(SaveFile& f) {
    SaveChanged(f.touched.load(std::memory_order_relaxed));
    if (f.lost.load()) {
        return kWroteAfterTheEnd; // into a copy that nothing publishes any more
    }
    f.dirty.store(true, std::memory_order_relaxed);
    return f.publishes.load(std::memory_order_relaxed);
}

void MarkSaveFileCut(SaveFile& f) {
    f.cut.store(true);
}

void TouchSaveFile(SaveFile& f) {
    Touch(f);
}

namespace {

// The copy of the file a path names, with the lock held; empty when none.
std::string CopyOf(const char* host) {
    const SaveFile* f = FindByPath(host, SaveKey(host));
    return f != nullptr ? f->tmp : std::string();
}

// SaveFileErrno with the lock held.
int SaveFileErrnoLocked(const char* host, int err) {
    if (err != ENOENT || g_save_files.empty()) {
        return err;
    }
    for (std::string p = ParentDir(PlainPath(host)); p != "/" && p != "."; p = ParentDir(p)) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) {
            return err; // the host met this one itself
        }
        if (!CopyOf(p.c_str()).empty()) {
            return ENOTDIR;
        }
    }
    return err;
}

} // namespace

int OpenSaveFile(const char* host, int guest_flags, SaveDescriptor* out) {
    const bool writer = SaveWriter(guest_flags);
    if (writer) {
        SaveChanged();
    }
    const bool folder_only = FolderOnly(host);
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    const std::string spelled = CaseNow(host);
    host = spelled.c_str();
    std::string key = SaveKey(host);
    SaveFile* f = FindByPath(host, key);
    // The first writer's copy takes the readers along, with their gate closed.
    while (writer && f != nullptr && f->tmp.empty() && !f->readers.empty() && hold.get() != f) {
        hold.Take(f, lk);
        f = FindByPath(host, key);
    }
    if (f != nullptr) {
        key = f->key; // (found through the case rule, the name the file has)
    }
    const bool copied = f != nullptr && !f->tmp.empty();
    const std::string path = f != nullptr && !folder_only ? f->target : std::string(host);
    struct stat st {};
    bool exists = copied;
    if (copied && folder_only) {
        return -ENOTDIR;
    }
    if (!copied) {
        if (::stat(path.c_str(), &st) == 0) {
            exists = true;
            if (S_ISDIR(st.st_mode)) {
                return kSaveIsAFolder;
            }
            if (!S_ISREG(st.st_mode)) {
                return kSaveNotAFile;
            }
        } else if (errno != ENOENT) {
            return -errno;
        }
    }
    if (exists && (guest_flags & GuestOpen::kCreate) && (guest_flags & GuestOpen::kExclusive)) {
        return -EEXIST;
    }
    if (!exists) {
        if (!(guest_flags & GuestOpen::kCreate)) {
            return -ENOENT;
        }
        if (folder_only) {
            // A file is not created under a folder's spelling (in a folder that exists).
            struct stat parent {};
            const std::string folder = ParentDir(PlainPath(host));
            if (::stat(folder.c_str(), &parent) != 0) {
                return -SaveFileErrnoLocked(host, errno);
            }
            return S_ISDIR(parent.st_mode) ? -EISDIR : -ENOTDIR;
        }
    }
    // The game's access mode and append flag; creation and truncation are done here.
    const int access = HostFlags(guest_flags & ~(GuestOpen::kCreateIntent | GuestOpen::kTruncate));
    const bool truncate = (guest_flags & GuestOpen::kTruncate) != 0;
    int fd = -1;
    bool wrote = false;
    if (!writer) {
        fd = copied ? ::open(f->tmp.c_str(), access)
                    : ::open(path.c_str(), HostFlags(guest_flags), 0600);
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
            wrote = true;
        }
    } else {
        // The copy is made read-write (the file's bytes go into it), then opened as the game
        // asked.
        std::string tmp;
        const int made = CreateTemp(key, O_RDWR | O_CLOEXEC, &tmp);
        if (made < 0) {
            return made;
        }
        int err = 0;
        if (exists) {
            ::fchmod(made, st.st_mode & 07777);
            if (!truncate) {
                const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                err = src < 0 ? errno : CopySparse(src, made, st.st_size);
                if (src >= 0) {
                    ::close(src);
                }
            }
        }
        if (err == 0) {
            fd = ::open(tmp.c_str(), access);
            if (fd < 0) {
                err = errno;
            }
        }
        ::close(made);
        if (err != 0) {
            ::unlink(tmp.c_str());
            return -err;
        }
        if (f == nullptr) {
            f = new SaveFile;
            MapSaveFile(*f, key);
        }
        f->target = key;
        f->tmp = std::move(tmp);
        wrote = !exists || truncate;
        f->dirty.store(wrote);
        f->cut.store(wrote);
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
    out->file = f;
    out->writer = writer;
    out->wrote = wrote;
    out->mark = f->publishes.load();
    return fd;
}

int CloseSaveFile(int fd, const SaveDescriptor& d, bool publish) {
    SaveFile* f = d.file;
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    // Publishing the copy and moving the readers off it wait for the calls in flight; whether
    // there is anything to publish is asked once they have ended.
    if (d.writer && !f->tmp.empty() && (f->writers == 1 || (publish && d.wrote))) {
        hold.Take(f, lk);
    }
    int rc = 0;
    if (!d.writer) {
        f->readers.erase(std::remove(f->readers.begin(), f->readers.end(), fd), f->readers.end());
        ::close(fd);
    } else if (f->lost.load()) {
        --f->writers;
        ::close(fd);
        rc = DroppedByTheEnd(*f, d) ? -EIO : 0; // the host's end left this one's bytes out
    } else if (--f->writers > 0 || f->tmp.empty()) {
        if (publish && d.wrote && !f->tmp.empty() && f->dirty.load()) {
            rc = CopyToTarget(*f);
        }
        ::close(fd);
    } else if (publish && f->dirty.load()) {
        rc = PublishLast(fd, *f);
    } else {
        ::close(fd);
        DropCopy(*f);
    }
    Touch(*f);
    if (d.writer) {
        SaveChanged();
        g_save_writer_closed.notify_all();
    }
    ReleaseSaveFile(f);
    return rc;
}

int SyncSaveFile(int fd, const SaveDescriptor& d) {
    SaveFile& f = *d.file;
    SaveChanged();
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    Touch(f);
    if (!f.lost.load() && !f.tmp.empty() && f.dirty.load()) {
        hold.Take(&f, lk);
        if (!f.lost.load() && !f.tmp.empty() && f.dirty.load()) {
            return CopyToTarget(f);
        }
    }
    if (f.lost.load()) {
        return DroppedByTheEnd(f, d) ? -EIO : 0; // the host's end took the copy
    }
    lk.unlock();
    return ::fsync(fd) == 0 ? 0 : -errno;
}

std::string CurrentCopy(const char* host) {
    if (g_save_file_count.load(std::memory_order_acquire) == 0 || FolderOnly(host)) {
        return {};
    }
    std::lock_guard lk(g_save_lock);
    return CopyOf(host);
}

int SaveFileErrno(const char* host, int err) {
    if (err != ENOENT || g_save_file_count.load(std::memory_order_acquire) == 0) {
        return err;
    }
    std::lock_guard lk(g_save_lock);
    return SaveFileErrnoLocked(host, err);
}

// Host stat of a path, through the copy of a save file being written. 0 or an errno. (A copy
// made after the look is as if the stat came before the open that made it.)
int StatCurrent(const char* host, bool save_mount, struct stat* st) {
    if (save_mount && g_save_file_count.load(std::memory_order_acquire) != 0) {
        std::string copy;
        {
            std::lock_guard lk(g_save_lock);
            copy = CopyOf(host);
        }
        if (!copy.empty()) {
            if (FolderOnly(host)) {
                return ENOTDIR;
            }
            if (::stat(copy.c_str(), st) == 0) {
                return 0;
            }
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

namespace {

// Flushes the folders whose entries a call changed, once it has let the lock go (a slow disk
// stops no other save call meanwhile), before the call returns to the game: a rename, a
// removal or a new folder that the game was told of survives a power loss.
struct FoldersToSync {
    std::string dirs[2];
    ~FoldersToSync() {
        for (const std::string& dir : dirs) {
            if (!dir.empty() && (&dir == &dirs[0] || dir != dirs[0])) {
                FsyncDir(dir);
            }
        }
    }
};

} // namespace

// Rename when either path lies under a save mount. The file being written keeps its
// descriptors under the new name; a file whose name is taken loses its own.
int RenameSaveFile(const char* spelled_from, const char* spelled_to) {
    SaveChanged();
    FoldersToSync sync;
    const bool from_folder = FolderOnly(spelled_from);
    const bool to_folder = FolderOnly(spelled_to);
    GateHold hold;
    std::unique_lock lk(g_save_lock);
    const std::string now_from = CaseNow(spelled_from);
    const std::string now_to = CaseNow(spelled_to);
    const char* from = now_from.c_str();
    const char* to = now_to.c_str();
    std::string kfrom = SaveKey(from);
    std::string kto = SaveKey(to);
    // A file with a copy is renamed with its gate closed: what was written so far moves with
    // it, published whole, and no write falls in between.
    SaveFile* f = FindByPath(from, kfrom);
    while (f != nullptr && !f->tmp.empty() && hold.get() != f) {
        hold.Take(f, lk);
        f = FindByPath(from, kfrom);
    }
    std::string pfrom = from;
    std::string pto = to;
    if (f != nullptr) {
        if (!f->tmp.empty() && from_folder) {
            // (The host looks for the new name's folder first.)
            struct stat parent {};
            if (::stat(ParentDir(PlainPath(to)).c_str(), &parent) != 0) {
                return -SaveFileErrnoLocked(to, errno);
            }
            return -ENOTDIR;
        }
        kfrom = f->key;
        if (!from_folder) {
            pfrom = f->target;
        }
    }
    SaveFile* replaced = FindByPath(to, kto);
    if (replaced != nullptr) {
        kto = replaced->key;
        if (!to_folder) {
            pto = replaced->target;
        }
    }
    if (replaced != nullptr && replaced != f && !replaced->tmp.empty() && !IsBelow(kto, kfrom)) {
        // A file being created holds the name, though only as its copy yet: a folder is not
        // renamed onto it (a folder renamed below itself is the host's to refuse first).
        struct stat st {};
        if (::lstat(pto.c_str(), &st) != 0 && ::stat(pfrom.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode)) {
            return -ENOTDIR;
        }
    }
    if (f != nullptr && !f->tmp.empty() && f->dirty.load()) {
        if (const int rc = CopyToTarget(*f)) {
            return rc;
        }
    }
    if (::rename(pfrom.c_str(), pto.c_str()) != 0) {
        // The host looks for the old name's folder first, then for the new name's.
        int err = SaveFileErrnoLocked(pfrom.c_str(), errno);
        struct stat folder {};
        if (err == ENOENT && ::stat(ParentDir(PlainPath(pfrom.c_str())).c_str(), &folder) == 0) {
            err = SaveFileErrnoLocked(pto.c_str(), err);
        }
        return -err;
    }
    sync.dirs[0] = ParentDir(PlainPath(pto.c_str()));
    sync.dirs[1] = ParentDir(PlainPath(pfrom.c_str()));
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

int SavePathOp(const char* spelled, int kind) {
    SaveChanged();
    FoldersToSync sync;
    std::lock_guard lk(g_save_lock);
    const std::string now = CaseNow(spelled);
    const char* host = now.c_str();
    const std::string key = SaveKey(host);
    SaveFile* f = FindByPath(host, key);
    if (f != nullptr && !f->tmp.empty()) {
        // A file, though perhaps only as its copy yet.
        if (kind == 0) {
            return -EEXIST;
        }
        if (kind == 1 || FolderOnly(host)) {
            return -ENOTDIR;
        }
        if (::unlink(f->target.c_str()) != 0 && errno != ENOENT) {
            return -errno;
        }
        sync.dirs[0] = ParentDir(f->target);
        DetachSaveFile(*f);
        return 0;
    }
    const int r = kind == 0 ? ::mkdir(host, 0755) : kind == 1 ? ::rmdir(host) : ::unlink(host);
    if (r != 0) {
        return -SaveFileErrnoLocked(host, errno);
    }
    sync.dirs[0] = ParentDir(PlainPath(host));
    if (kind == 2 && f != nullptr) {
        DetachSaveFile(*f); // the name of a file open for reading only is gone
    }
    return 0;
}

int TruncateSaveFile(const char* spelled, std::int64_t size) {
    SaveChanged();
    const bool folder_only = FolderOnly(spelled);
    for (;;) {
        SaveFile* f = nullptr;
        {
            std::lock_guard lk(g_save_lock);
            const std::string now = CaseNow(spelled);
            const char* host = now.c_str();
            f = FindByPath(host, SaveKey(host));
            if (f == nullptr || f->tmp.empty()) {
                // No copy: the file itself changes, under the lock, so that no first writer's
                // copy of its old bytes is made meanwhile.
                const std::string path = f != nullptr && !folder_only ? f->target : host;
                const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    return -SaveFileErrnoLocked(host, errno);
                }
                const int rc = ::ftruncate(fd, size) == 0 ? 0 : -errno;
                ::close(fd);
                return rc;
            }
            if (folder_only) {
                return -ENOTDIR;
            }
            Hold(f);
        }
        int rc = INT_MIN;
        {
            // A size change as through one of its descriptors. The path still names the file
            // (a rename while this call waited at the gate takes the file away from it: the
            // calls made through its descriptors since must not be cut).
            const GateCall call(f);
            std::lock_guard lk(g_save_lock);
            const std::string now = CaseNow(spelled);
            if (!f->tmp.empty() && f->mapped &&
                FindByPath(now.c_str(), SaveKey(now.c_str())) == f) {
                struct stat before {};
                const bool known = ::stat(f->tmp.c_str(), &before) == 0;
                rc = ::truncate(f->tmp.c_str(), size) == 0 ? 0 : -errno;
                if (rc == 0) {
                    f->dirty.store(true);
                    if (!known || size < before.st_size) {
                        f->cut.store(true);
                    }
                }
            }
        }
        std::lock_guard lk(g_save_lock);
        Unhold(f);
        if (rc != INT_MIN) {
            return rc;
        }
        // The copy went meanwhile (published by its last writer, or the file was removed or
        // renamed): look again.
    }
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
