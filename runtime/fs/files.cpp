// The console kernel's file library: descriptor table, file operations, the
// LINKDATA overlay, the game-facing entry points and their import table.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"
#include "runtime/fs/save_files.h"

namespace Kv8Fs {

namespace {

// Reads are always capped at this many bytes; writes are capped only when they use the current
// position.
constexpr std::uint64_t kMaxTransfer = 0x7FFFF000;

// A slot is free, open, or being closed (no new call gets through; its close waits for the
// calls already in flight before it frees what they use).
constexpr int kSlotFree = 0;
constexpr int kSlotOpen = 1;
constexpr int kSlotClosing = 2;
// Taken by an open that has not finished yet (an open that cannot get a slot changes nothing).
constexpr int kSlotReserved = 3;

// The state of one guest descriptor, stored at the index equal to the descriptor number. A slot
// holds either a host file (host_fd) or a folder, which has listing and folder_fd. A LINKDATA
// overlay adds overlay_fd together with the two sizes.
struct FileSlot {
    std::atomic<int> in_use{kSlotFree};
    std::atomic<int> calls{0}; // calls in flight through the descriptor
    int host_fd = -1;
    Listing* listing = nullptr;
    int folder_fd = -1; // a folder's descriptor: the folder itself (for its fsync)
    // Used only by folders: the listing cursor passed to PackDirents, which a seek on a descriptor
    // without host_fd sets.
    std::int64_t position = 0;
    char guest_path[512] = {};
    int overlay_fd = -1;
    // With an overlay these are the host file's size at open and the appended file's size; logical
    // offsets past base_size are read from overlay_fd.
    std::int64_t base_size = 0;
    std::int64_t appended_size = 0;
    SaveFile* save = nullptr;       // the save file's shared record; null for other files
    bool save_writer = false;       // opened with write intent (writes through the copy)
    std::atomic<bool> wrote{false}; // changed the file through this descriptor
    // The save file's publish count at this descriptor's last change.
    std::atomic<std::uint64_t> save_mark{0};

    // Snapshot of the save fields in the form the save-file functions take, used by close and
    // fsync.
    SaveDescriptor SaveDesc() const {
        SaveDescriptor d;
        d.file = save;
        d.writer = save_writer;
        d.wrote = wrote.load();
        d.mark = save_mark.load();
        return d;
    }
};

// A guest descriptor is its index in this table. Indexes 0 to 2 are never handed out, because
// those descriptors go straight to the host's own.
FileSlot g_files[kGuestFileSlots];

std::atomic<std::uint64_t> g_opens{0};
std::atomic<std::uint64_t> g_reads{0};
std::atomic<std::uint64_t> g_bytes_read{0};
std::atomic<std::uint64_t> g_writes{0};
std::atomic<std::uint64_t> g_missing{0};
std::atomic<int> g_mod_trace_count{0};

std::atomic<int> g_hide_movies{0};
std::atomic<int> g_audio_trace{0};
std::atomic<int> g_file_trace{0};

// When VT_HIDE_MOVIES is on, any path containing "/movie1/" is logged and treated as absent, so
// open and stat return ENOENT for it.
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

// A call through a guest descriptor (3 and above): while it is in flight, the descriptor's
// close waits before it frees what the call uses. get() is null when the descriptor is not
// open.
class SlotCall {
public:
    // The count is raised before the state is checked. DoClose sets kSlotClosing first and then
    // waits for calls to reach 0, so either close sees this call, or this call sees the closing
    // state and backs out. Descriptors below 3 or past the table get a null slot without touching
    // it.
    explicit SlotCall(int fd) {
        if (fd < 3 || fd >= kGuestFileSlots) {
            return;
        }
        FileSlot& s = g_files[fd];
        s.calls.fetch_add(1);
        if (s.in_use.load() == kSlotOpen) {
            slot_ = &s;
        } else {
            Leave(s);
        }
    }
    ~SlotCall() {
        if (slot_ != nullptr) {
            Leave(*slot_);
        }
    }
    SlotCall(const SlotCall&) = delete;
    SlotCall& operator=(const SlotCall&) = delete;
    FileSlot* get() const {
        return slot_;
    }

private:
    // The last call to leave a closing slot wakes the close that is waiting on calls.
    static void Leave(FileSlot& s) {
        if (s.calls.fetch_sub(1) == 1 && s.in_use.load() == kSlotClosing) {
            s.calls.notify_all();
        }
    }
    FileSlot* slot_ = nullptr;
};

void NotFound(const char* path) {
    g_missing.fetch_add(1, std::memory_order_relaxed);
    std::printf("Runtime: open(%s) -> not found\n", path);
}

// A descriptor changed its file.
void MarkWritten(FileSlot& s) {
    // Files outside the save layer keep no record of writes.
    if (s.save != nullptr) {
        s.save_mark.store(MarkSaveFileWritten(*s.save));
        s.wrote.store(true);
    }
}

// Only a last path component containing ".BIN" can carry an overlay. linkdata_mod_file returning 0
// means there is no ".append" file, and a failed open or fstat leaves the slot without an overlay.
// DoOpen calls this under TableLock with the host size seen at open.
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

// Logs at most 32 opens whose resolved host path lies inside VT_MODS_DIR, and only when
// VT_MOD_TRACE starts with '1'. Paths longer than 260 characters are skipped. A separator must
// follow the folder prefix, so "/mods2/x" does not count as inside "/mods".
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

// The file reads as its base bytes followed by the appended bytes. Example with base_size 100,
// appended_size 50, offset 90 and size 30: 10 bytes come from host_fd at 90, then apos = 90 + 10 -
// 100 = 0, and 20 bytes come from overlay_fd at 0, returning 30. A short read in the base part
// returns at once, so no gap is left between the two parts.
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
        // At or past the combined end, apos is at least appended_size and the read returns 0. For
        // example, offset 160 gives apos 60.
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

// Gives DoReadAt its negated errno. In the trace, a negative offset marks a read at the current
// position.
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

int HostFlags(int guest) {
    // The low two bits give the access mode: 0 is read-only, 1 write-only, and 2 or 3 read-write.
    // The append, create, truncate and exclusive bits map one to one onto host flags, and
    // O_CLOEXEC is always added.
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

namespace {

// A save path for the save files, whose lock decides how its last name's case is found: the
// host path with its last name as the game spelled it, where translation found it in another
// case (the entry it found may be gone by the time the lock is held).
std::string AsSpelled(const char* host, const char* guest) {
    // Finds the last component as [begin, end) after stripping trailing slashes. For example,
    // "/a/Save/" gives end 7, rfind from 6 finds the slash at 2, and begin is 3, which spans
    // "Save".
    const auto last = [](const std::string& p) {
        std::size_t end = p.size();
        while (end > 0 && p[end - 1] == '/') {
            --end;
        }
        const std::size_t begin = p.rfind('/', end == 0 ? 0 : end - 1);
        return std::pair{begin == std::string::npos ? 0 : begin + 1, end};
    };
    std::string out = host;
    const std::string g = guest;
    const auto [hb, he] = last(out);
    const auto [gb, ge] = last(g);
    // The name is replaced only when both last names have the same length and match ignoring case.
    // For example, host ".../SAVE.DAT" with guest ".../save.dat" yields ".../save.dat".
    if (he - hb == ge - gb && he > hb &&
        ::strncasecmp(out.c_str() + hb, g.c_str() + gb, he - hb) == 0) {
        out.replace(hb, he - hb, g, gb, ge - gb);
    }
    return out;
}

} // namespace

namespace {

// Takes the lowest free slot for an open in progress; -1 when none is free.
int ReserveSlot() {
    std::lock_guard lk(TableLock());
    // The scan starts at 3, so the host's descriptors 0 to 2 are never handed out. Slot states
    // change only under TableLock, which DoOpen and DoClose also take.
    for (int i = 3; i < kGuestFileSlots; ++i) {
        if (g_files[i].in_use.load(std::memory_order_relaxed) == kSlotFree) {
            g_files[i].in_use.store(kSlotReserved, std::memory_order_relaxed);
            return i;
        }
    }
    return -1;
}

void ReleaseSlot(int slot) {
    std::lock_guard lk(TableLock());
    g_files[slot].in_use.store(kSlotFree, std::memory_order_release);
}

// What an open found on the host.
struct Opened {
    int host_fd = -1;
    Listing* listing = nullptr;
    int folder_fd = -1;
    SaveDescriptor save;
    std::int64_t host_size = 0;
};

// Opens the host side of a guest open (the steps after the read-only rule and the
// translation): a folder's listing, a save file through its shared record, or a host file.
// 0 or a negated errno.
int OpenHost(const char* path, char* host, std::size_t host_size, const TranslateInfo& info,
             bool ro, int flags, Opened& o) {
    // A folder made at the name meanwhile (a save path racing a make-folder) is opened as one.
    for (int attempt = 0;; ++attempt) {
        struct stat st {};
        const int stat_err = StatCurrent(host, info.save_mount, &st);
        const bool exists = stat_err == 0;
        // On a read-only path, an exclusive create, or a create of a missing file, fails with
        // EROFS. When the file already exists, the create bits are dropped and the open goes on as
        // a plain open.
        if (ro && (flags & GuestOpen::kCreateIntent)) {
            if ((flags & GuestOpen::kExclusive) || !exists) {
                return -EROFS;
            }
            flags &= ~GuestOpen::kCreateIntent;
        }
        if (exists && S_ISDIR(st.st_mode)) {
            // flags & 3 is the access mode, so a folder can only be opened read-only.
            if (flags & 3) {
                return -EISDIR;
            }
            // A save folder lists its files as the game knows them: without our temporary
            // files, with the files being created.
            o.listing = ListDirectory(host, info.save_mount);
            if (o.listing == nullptr) {
                return -EACCES;
            }
            // If this open fails, folder_fd stays negative and a later DoFsync reports EIO for the
            // folder.
            o.folder_fd = ::open(host, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (info.save_mount) {
                ListFilesBeingCreated(*o.listing, host);
            }
            return 0;
        }
        // A folder-only open of something that is not a folder. A missing name reports the save
        // layer's errno on save mounts and the stat error elsewhere; an existing file gives
        // ENOTDIR.
        if (flags & GuestOpen::kDirectory) {
            if (!exists) {
                // A path through a file, or a file's name spelled as a folder's, meets a file.
                const int e = info.save_mount ? SaveFileErrno(host, stat_err) : stat_err;
                if (e == ENOENT) {
                    NotFound(path);
                }
                return -e;
            }
            return -ENOTDIR;
        }
        // kSaveNotAFile means the save layer did not take the path, so the plain host open below
        // runs. It is also the starting value on mounts other than save mounts.
        int fd = kSaveNotAFile;
        if (info.save_mount) {
            fd = OpenSaveFile(AsSpelled(host, path).c_str(), flags, &o.save);
            // A folder appeared at the name between the stat and the save open. The path is
            // translated again and the loop runs once more; a second such result gives EISDIR.
            if (fd == kSaveIsAFolder) {
                // Its name found again, now that a folder has it.
                if (attempt > 0) {
                    return -EISDIR;
                }
                if (const int e = Translate(path, host, host_size, nullptr)) {
                    return -e;
                }
                continue;
            }
        }
        if (fd == kSaveNotAFile) {
            fd = ::open(host, HostFlags(flags), 0600);
            if (fd < 0) {
                fd = -errno;
            }
        }
        // On save mounts, SaveFileErrno may replace the error, since it is given the host path.
        if (fd < 0) {
            if (info.save_mount) {
                fd = -SaveFileErrno(host, -fd);
            }
            if (fd == -ENOENT) {
                NotFound(path);
            }
            return fd;
        }
        o.host_fd = fd;
        struct stat fst {};
        // host_size becomes the overlay's base size, and a failed fstat counts as 0.
        o.host_size = ::fstat(fd, &fst) == 0 ? fst.st_size : 0;
        return 0;
    }
}

} // namespace

int DoOpen(const char* path, int flags) {
    if (path == nullptr) {
        return -EFAULT;
    }
    if (HiddenMovie(path)) {
        return -ENOENT;
    }
    // The read-only rule is checked on the guest path before translation, so a write intent fails
    // without touching the host.
    const bool ro = runtime_file_is_read_only(path) != 0;
    if (ro && (flags & GuestOpen::kWriteIntent)) {
        return -EROFS;
    }
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(path, host, sizeof(host), &info)) {
        return -e;
    }
    // The slot first: an open that cannot have one creates, truncates and copies nothing.
    const int slot = ReserveSlot();
    if (slot < 0) {
        return -EMFILE;
    }
    Opened o;
    // A failed host open gives the reserved slot back, so the table is left as it was.
    if (const int rc = OpenHost(path, host, sizeof(host), info, ro, flags, o)) {
        ReleaseSlot(slot);
        return rc;
    }
    {
        // Fields are filled under TableLock, and the state becomes kSlotOpen last with release
        // order. A SlotCall that sees kSlotOpen therefore sees the filled fields.
        std::lock_guard lk(TableLock());
        FileSlot& s = g_files[slot];
        s.host_fd = o.host_fd;
        s.listing = o.listing;
        s.folder_fd = o.folder_fd;
        s.position = 0;
        std::snprintf(s.guest_path, sizeof(s.guest_path), "%s", path);
        s.overlay_fd = -1;
        s.base_size = 0;
        s.appended_size = 0;
        s.save = o.save.file;
        s.save_writer = o.save.writer;
        s.wrote.store(o.save.wrote);
        s.save_mark.store(o.save.mark);
        // Save files never get an overlay, and neither do folders, whose host_fd is -1.
        if (o.host_fd >= 0 && o.save.file == nullptr) {
            AttachOverlay(s, path, o.host_size);
        }
        s.in_use.store(kSlotOpen, std::memory_order_release);
        g_opens.fetch_add(1, std::memory_order_relaxed);
    }

    if (EnvSwitchOnce("VT_AUDIO_TRACE", g_audio_trace) && std::strstr(path, "sound/") != nullptr) {
        std::printf("Audio trace: open(%s) -> fd %d, %lld bytes\n", path, slot,
                    static_cast<long long>(o.host_size));
    }
    if (EnvSwitchOnce("VT_FILE_TRACE", g_file_trace)) {
        std::printf("File trace: open(%s) -> fd %d, %lld bytes\n", path, slot,
                    static_cast<long long>(o.host_size));
    }
    if (o.host_fd >= 0) {
        ModTrace(path, host);
    }
    // The descriptor the game sees is the slot index, 3 or above.
    return slot;
}

int DoClose(int fd) {
    // Descriptors 0 to 2 belong to the host and are never closed here.
    if (fd >= 0 && fd <= 2) {
        return 0;
    }
    int host_fd = -1;
    int overlay_fd = -1;
    int folder_fd = -1;
    Listing* listing = nullptr;
    if (fd < 0 || fd >= kGuestFileSlots) {
        return -EBADF;
    }
    FileSlot* s = &g_files[fd];
    {
        std::lock_guard lk(TableLock());
        // Only an open slot can be closed. A second close of the same descriptor, or a close of a
        // slot that is still kSlotReserved, gets EBADF.
        if (s->in_use.load() != kSlotOpen) {
            return -EBADF;
        }
        s->in_use.store(kSlotClosing);
    }
    // The calls in flight through the descriptor end (or fail with EBADF) before anything
    // they use is freed.
    for (int calls = s->calls.load(); calls != 0; calls = s->calls.load()) {
        s->calls.wait(calls);
    }
    // After the wait no call can use these fields, because new calls back out on kSlotClosing. So
    // the fields are copied out and reset without the lock.
    host_fd = s->host_fd;
    overlay_fd = s->overlay_fd;
    folder_fd = s->folder_fd;
    listing = s->listing;
    const SaveDescriptor save = s->SaveDesc();
    s->host_fd = -1;
    s->overlay_fd = -1;
    s->folder_fd = -1;
    s->listing = nullptr;
    s->save = nullptr;
    s->save_writer = false;
    s->wrote.store(false);
    s->save_mark.store(0);
    s->position = 0;
    s->guest_path[0] = '\0';
    s->base_size = 0;
    s->appended_size = 0;
    {
        std::lock_guard lk(TableLock());
        // The slot is marked free only after every field is reset, so the next ReserveSlot gets a
        // clean slot.
        s->in_use.store(kSlotFree, std::memory_order_release);
    }
    // Host resources are released after the slot is free. An error from the save file's close
    // becomes the result.
    int rc = 0;
    if (save.file != nullptr) {
        rc = CloseSaveFile(host_fd, save, true);
    } else if (host_fd >= 0) {
        ::close(host_fd);
    }
    if (overlay_fd >= 0) {
        ::close(overlay_fd);
    }
    if (folder_fd >= 0) {
        ::close(folder_fd);
    }
    FreeListing(listing);
    return rc;
}

std::int64_t DoReadAt(int fd, void* buffer, std::uint64_t size, std::int64_t offset) {
    // A negative offset means a read at the current position; any other value reads at that
    // offset.
    size = std::min(size, kMaxTransfer);
    if (fd >= 0 && fd <= 2) {
        const std::int64_t n = GuestRead(fd, buffer, size, offset);
        return n < 0 ? -errno : n;
    }
    // Holding the slot keeps DoClose from freeing the descriptor's resources until this function
    // returns.
    const SlotCall slot(fd);
    FileSlot* s = slot.get();
    if (s == nullptr || s->host_fd < 0) {
        return -EBADF;
    }
    if (s->save != nullptr && PageTouchOn()) {
        // A fault on the game's memory is taken before the file's gate, where it holds up
        // no publish of the file.
        TouchForWrite(buffer, size);
    }
    const GateCall call(s->save);
    if (offset >= 0 && s->overlay_fd >= 0) {
        return OverlayPread(*s, buffer, size, offset);
    }
    // Sequential read of an overlaid file. The host position serves as the logical position: it is
    // read through OverlayPread and then moved forward by the bytes read. For example, at position
    // 100 with base_size 100, the read comes from the appended file and the position moves to 100
    // + n, past the host file's end.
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
    // A negative offset is refused because DoReadAt uses it to mean the current position.
    if (offset < 0) {
        return -EINVAL;
    }
    return DoReadAt(fd, buffer, size, offset);
}

std::int64_t DoWriteAt(int fd, const void* buffer, std::uint64_t size, std::int64_t offset) {
    int host_fd = fd;
    const SlotCall slot(fd);
    FileSlot* s = nullptr;
    // A negative fd takes the slot path and fails with EBADF, while 0 to 2 write to the host's own
    // descriptors.
    if (fd < 0 || fd > 2) {
        s = slot.get();
        if (s == nullptr || s->host_fd < 0) {
            return -EBADF;
        }
        host_fd = s->host_fd;
    }
    if (offset < 0) {
        size = std::min(size, kMaxTransfer);
    }
    SaveFile* save = s != nullptr ? s->save : nullptr;
    if (save != nullptr && PageTouchOn()) {
        TouchForRead(buffer, size); // before the gate, as for reads
    }
    const GateCall call(save);
    const std::int64_t n = GuestWrite(host_fd, buffer, size, offset);
    if (n < 0) {
        return -errno;
    }
    // A zero-byte write leaves the save file unmarked.
    if (n > 0 && s != nullptr) {
        MarkWritten(*s);
    }
    // g_writes counts only writes at the current position, not pwrite.
    if (offset < 0) {
        g_writes.fetch_add(1, std::memory_order_relaxed);
    }
    return n;
}

std::int64_t DoLseek(int fd, std::int64_t offset, int whence) {
    const SlotCall slot(fd);
    FileSlot* s = slot.get();
    if (s == nullptr) {
        return -EBADF;
    }
    if (whence < 0 || whence > 2) {
        return -EINVAL;
    }
    // A folder has no host file, so only SEEK_SET to a non-negative offset is allowed, and it
    // moves the listing cursor.
    if (s->host_fd < 0) {
        if (whence != 0 || offset < 0) {
            return -EINVAL;
        }
        s->position = offset;
        return offset;
    }
    // SEEK_END on an overlaid file counts from the combined end. For example, with base 100 and
    // appended 50, offset -10 becomes SEEK_SET to 140.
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
    // The record pointer is checked after translation, so a bad path reports its own error first.
    if (record == nullptr) {
        return -EFAULT;
    }
    struct stat st {};
    if (const int e = StatCurrent(host, info.save_mount, &st)) {
        return -(info.save_mount ? SaveFileErrno(host, e) : e);
    }
    std::int64_t size = st.st_size;
    // The reported size includes an .append overlay, matching the size fstat gives an open
    // descriptor of the same file.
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
    const SlotCall slot(fd);
    FileSlot* s = slot.get();
    if (s == nullptr) {
        return -EBADF;
    }
    // A folder keeps no host file, so its guest path is translated and stat'ed again.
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
    if (s->save != nullptr) {
        TouchSaveFile(*s->save);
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
    const SlotCall slot(fd);
    // TableLock is held across reading the cursor and PackDirents, so calls on the same folder
    // descriptor do not interleave.
    std::lock_guard lk(TableLock());
    FileSlot* s = slot.get();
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
    // base_out receives the cursor as it was before this batch.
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
    // If either side is on a save mount, the whole rename goes to the save layer with both last
    // names as the game spelled them.
    if (ia.save_mount || ib.save_mount) {
        return RenameSaveFile(AsSpelled(a, from).c_str(), AsSpelled(b, to).c_str());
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
    if (info.save_mount) {
        return TruncateSaveFile(AsSpelled(host, path).c_str(), size);
    }
    // Outside save mounts, the file is truncated through a temporary read-write descriptor that is
    // closed again.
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
    if (info.save_mount) {
        return SavePathOp(AsSpelled(host, path).c_str(), kind);
    }
    int r = 0;
    // kind 0 makes a folder, 1 removes a folder, and any other value unlinks a file. Save mounts
    // pass the same kind to SavePathOp.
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

// The host descriptor of a descriptor in a call (descriptors 0 to 2 are the host's own);
// -1 when it has none.
int HostFdOf(int fd, const SlotCall& slot) {
    if (fd >= 0 && fd <= 2) {
        return fd;
    }
    const FileSlot* s = slot.get();
    return (s == nullptr || s->host_fd < 0) ? -1 : s->host_fd;
}

int DoFtruncate(int fd, std::int64_t size) {
    const SlotCall slot(fd);
    const int h = HostFdOf(fd, slot);
    if (h < 0) {
        return -EBADF;
    }
    FileSlot* s = slot.get();
    SaveFile* save = s != nullptr ? s->save : nullptr;
    const GateCall call(save);
    struct stat before {};
    // The old size is read only for save files, to tell a cut from a growth. MarkSaveFileCut runs
    // when the new size is smaller, or when the old size could not be read.
    const bool known = save != nullptr && ::fstat(h, &before) == 0;
    if (::ftruncate(h, size) != 0) {
        return -errno;
    }
    // s is null for descriptors 0 to 2, which have no slot to mark.
    if (s != nullptr) {
        MarkWritten(*s);
    }
    if (save != nullptr && (!known || size < before.st_size)) {
        MarkSaveFileCut(*save);
    }
    return 0;
}

int DoFsync(int fd) {
    const SlotCall slot(fd);
    // A folder descriptor is recognised by its listing. FsyncFolder returns a positive errno,
    // hence the negation.
    if (const FileSlot* s = slot.get(); s != nullptr && s->listing != nullptr) {
        // A folder: its entries reach the disk (a game makes its renames durable so).
        return s->folder_fd >= 0 ? -FsyncFolder(s->folder_fd) : -EIO;
    }
    const int h = HostFdOf(fd, slot);
    if (h < 0) {
        return -EBADF;
    }
    // A save file is synced through its shared record, together with this descriptor's write
    // state.
    if (FileSlot* s = slot.get(); s != nullptr && s->save != nullptr) {
        return SyncSaveFile(h, s->SaveDesc());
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
    // Only reports whether the path can be stat'ed: 0, or StatCurrent's errno negated.
    return -StatCurrent(host, info.save_mount, &st);
}

} // namespace Kv8Fs

using namespace Kv8Fs;

// ---- game-facing entry points ----

namespace {

// A game's call never ends in an exception of ours (the game's code cannot take one): a host
// that runs out of memory inside a call fails that call.
template <typename F>
std::int64_t Guarded(F&& call) noexcept {
    try {
        return static_cast<std::int64_t>(call());
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// Kernel-style result: values of zero or above pass through, and a failure becomes 0x80020000 ORed
// with the guest errno, cast to int32 so it is negative. For example, guest errno 2 gives
// 0x80020002.
template <typename F>
std::int64_t Kernel(F&& call) {
    const std::int64_t r = Guarded(call);
    if (r >= 0) {
        return r;
    }
    return static_cast<std::int32_t>(0x80020000u |
                                     static_cast<std::uint32_t>(GuestErrno(static_cast<int>(-r))));
}

// POSIX-style result: a failure sets the guest errno and returns -1.
template <typename F>
std::int64_t Posix(F&& call) {
    const std::int64_t r = Guarded(call);
    if (r >= 0) {
        return r;
    }
    SetGuestErrno(GuestErrno(static_cast<int>(-r)));
    return -1;
}

// Each k_ and c_ pair calls the same Do* function; only the way a failure is reported differs.
std::int64_t k_open(const char* p, int flags, int) {
    return Kernel([&] { return DoOpen(p, flags); });
}
std::int64_t c_open(const char* p, int flags, int) {
    return Posix([&] { return DoOpen(p, flags); });
}
std::int64_t k_close(int fd) {
    return Kernel([&] { return DoClose(fd); });
}
std::int64_t c_close(int fd) {
    return Posix([&] { return DoClose(fd); });
}
std::int64_t k_read(int fd, void* b, std::uint64_t n) {
    return Kernel([&] { return DoRead(fd, b, n); });
}
std::int64_t c_read(int fd, void* b, std::uint64_t n) {
    return Posix([&] { return DoRead(fd, b, n); });
}
std::int64_t k_pread(int fd, void* b, std::uint64_t n, std::int64_t o) {
    return Kernel([&] { return DoPread(fd, b, n, o); });
}
std::int64_t c_pread(int fd, void* b, std::uint64_t n, std::int64_t o) {
    return Posix([&] { return DoPread(fd, b, n, o); });
}
std::int64_t k_write(int fd, const void* b, std::uint64_t n) {
    return Kernel([&] { return DoWriteAt(fd, b, n, -1); });
}
std::int64_t c_write(int fd, const void* b, std::uint64_t n) {
    return Posix([&] { return DoWriteAt(fd, b, n, -1); });
}
std::int64_t k_pwrite(int fd, const void* b, std::uint64_t n, std::int64_t o) {
    // A negative offset is refused here because DoWriteAt takes it to mean a write at the current
    // position.
    return Kernel([&] { return o < 0 ? -EINVAL : DoWriteAt(fd, b, n, o); });
}
std::int64_t c_pwrite(int fd, const void* b, std::uint64_t n, std::int64_t o) {
    return Posix([&] { return o < 0 ? -EINVAL : DoWriteAt(fd, b, n, o); });
}
std::int64_t k_lseek(int fd, std::int64_t o, int w) {
    return Kernel([&] { return DoLseek(fd, o, w); });
}
std::int64_t c_lseek(int fd, std::int64_t o, int w) {
    return Posix([&] { return DoLseek(fd, o, w); });
}
std::int64_t k_fstat(int fd, void* r) {
    return Kernel([&] { return DoFstat(fd, r); });
}
std::int64_t c_fstat(int fd, void* r) {
    return Posix([&] { return DoFstat(fd, r); });
}
std::int64_t k_stat(const char* p, void* r) {
    return Kernel([&] { return DoStat(p, r); });
}
std::int64_t c_stat(const char* p, void* r) {
    return Posix([&] { return DoStat(p, r); });
}
std::int64_t k_getdirentries(int fd, void* b, std::uint64_t n, std::int64_t* base) {
    return Kernel([&] { return DoGetdents(fd, b, n, base); });
}
std::int64_t c_getdirentries(int fd, void* b, std::uint64_t n, std::int64_t* base) {
    return Posix([&] { return DoGetdents(fd, b, n, base); });
}
std::int64_t k_getdents(int fd, void* b, std::uint64_t n) {
    return Kernel([&] { return DoGetdents(fd, b, n, nullptr); });
}
std::int64_t k_rename(const char* a, const char* b) {
    return Kernel([&] { return DoRename(a, b); });
}
std::int64_t c_rename(const char* a, const char* b) {
    return Posix([&] { return DoRename(a, b); });
}
std::int64_t k_ftruncate(int fd, std::int64_t n) {
    return Kernel([&] { return DoFtruncate(fd, n); });
}
std::int64_t c_ftruncate(int fd, std::int64_t n) {
    return Posix([&] { return DoFtruncate(fd, n); });
}
std::int64_t k_truncate(const char* p, std::int64_t n) {
    return Kernel([&] { return DoTruncate(p, n); });
}
std::int64_t c_truncate(const char* p, std::int64_t n) {
    return Posix([&] { return DoTruncate(p, n); });
}
std::int64_t k_fsync(int fd) {
    return Kernel([&] { return DoFsync(fd); });
}
std::int64_t c_fsync(int fd) {
    return Posix([&] { return DoFsync(fd); });
}
int DoAccess(const char* p, int mode) {
    char host[1024];
    TranslateInfo info;
    if (const int e = Translate(p, host, sizeof(host), &info)) {
        return -e;
    }
    // A save file being written is asked about through its copy.
    if (info.save_mount) {
        // The name must exist first. If a current copy exists and passes the check, access is
        // granted; otherwise the host file decides.
        struct stat st {};
        if (const int e = StatCurrent(host, true, &st)) {
            return -SaveFileErrno(host, e);
        }
        const std::string copy = CurrentCopy(host);
        // mode & 6 keeps only the read (4) and write (2) bits, so execute is never checked.
        if (!copy.empty() && ::access(copy.c_str(), mode & 6) == 0) {
            return 0;
        }
    }
    return ::access(host, mode & 6) == 0 ? 0 : -errno;
}
std::int64_t c_access(const char* p, int mode) {
    return Posix([&] { return DoAccess(p, mode); });
}
std::int64_t k_check_reachability(const char* p) {
    return Kernel([&] { return DoStatOnly(p); });
}
std::int64_t k_mkdir(const char* p, int) {
    return Kernel([&] { return PathOp(p, 0); });
}
std::int64_t c_mkdir(const char* p, int) {
    return Posix([&] { return PathOp(p, 0); });
}
std::int64_t k_rmdir(const char* p) {
    return Kernel([&] { return PathOp(p, 1); });
}
std::int64_t c_rmdir(const char* p) {
    return Posix([&] { return PathOp(p, 1); });
}
std::int64_t k_unlink(const char* p) {
    return Kernel([&] { return PathOp(p, 2); });
}
std::int64_t c_unlink(const char* p) {
    return Posix([&] { return PathOp(p, 2); });
}
// Sets no times; the result is what DoStatOnly gives for the path.
std::int64_t k_utimes(const char* p, const void*) {
    return Kernel([&] { return DoStatOnly(p); });
}

#define KV8_ENTRY(n, f)                                                                            \
    { n, reinterpret_cast<void*>(&f) }
// Lookup table for runtime_file_resolve. Each kernel name points at its k_ wrapper, and each POSIX
// alias at the matching c_ wrapper.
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
// The entry count is fixed here, so adding or removing an entry also means updating this number.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 42);

} // namespace

extern "C" {

// Host-side callers get raw results, a descriptor or count or a negated host errno, with no
// conversion to guest errors.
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
    // The name is reduced by runtime_symbol_or_name before it is looked up in kEntries.
    return runtime_find_entry(kEntries, runtime_symbol_or_name(canonical_name));
}

void runtime_file_report(void) {
    // Counters are read one by one with no lock, so a report taken during activity may mix
    // moments.
    std::printf("Runtime: files opened=%zu, reads=%zu (%llu bytes), writes=%zu, not found=%zu\n",
                static_cast<std::size_t>(g_opens.load()), static_cast<std::size_t>(g_reads.load()),
                static_cast<unsigned long long>(g_bytes_read.load()),
                static_cast<std::size_t>(g_writes.load()),
                static_cast<std::size_t>(g_missing.load()));
}

} // extern "C"
