// The console's save-data library over plain host folders.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/common/resolver_table.h"
#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"
#include "runtime/fs/fs.h"
#include "runtime/savedata/memory_file.h"
#include "runtime/savedata/savedata.h"

namespace Kv8Save {

namespace {

// Number of mount slots. Mount points run from "/savedata0" to "/savedata15", and LookupMountPoint
// hard-codes the same upper bound of 15.
constexpr int kSlots = 16;

// One mount slot. in_use marks it as taken, save_dir is the mounted host folder, and sys_dir is
// its sibling "<save>.sce_sys" folder, which holds param.bin and icon0.png. A slot is freed by
// assigning a default Slot to it.
struct Slot {
    int in_use = 0;
    std::string save_dir;
    std::string sys_dir;
};

// Set by Initialize and cleared by Terminate. Every game-facing entry point checks it first and
// returns kNotInitialized while it is false.
std::atomic<bool> g_initialized{false};
Slot g_slots[kSlots];
// Guards g_slots, the two sort fields and the save-data memory state. DoMount, Umount, SetParam,
// SaveIcon, Delete, DirNameSearch and the memory functions take it before touching them.
std::mutex g_lock;
std::atomic<std::uint64_t> g_mounts_done{0};
std::atomic<std::uint64_t> g_memory_writes{0};
std::uint32_t g_sort_key = 0;
std::uint32_t g_sort_order = 0;
std::string g_memory_path;
// The size the game asked for in SetupSaveDataMemory. Zero means not set up, which Get and Set
// report as kMemoryNotReady. It bounds every read and write even when memory.dat on disk is
// longer.
std::uint64_t g_memory_size = 0;
MemoryFile g_memory; // open while set up
// Holds at most 15 characters plus the terminator. runtime_savedata_configure cuts a longer title
// to fit.
char g_title_id[16] = "UNKNOWN";

// Read and Write go through memcpy, so fields of guest records can be taken at any byte offset
// without any alignment requirement.
template <typename T>
T Read(const void* base, std::size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const char*>(base) + offset, sizeof(T));
    return v;
}

template <typename T>
void Write(void* base, std::size_t offset, T v) {
    std::memcpy(static_cast<char*>(base) + offset, &v, sizeof(T));
}

// For example, user 3 and title "ABCD00001" give "<user dir>/savedata/3/ABCD00001". Save folders
// are then appended below it with a '/'.
std::string TitleFolder(std::int32_t user, const char* title) {
    return std::string(runtime_file_user_dir()) + "/savedata/" + std::to_string(user) + "/" + title;
}

// The title of a request: the game's, when given, else the configured one.
// Returns null when the game's title id is not a valid folder name.
const char* PickTitle(const char* game_title) {
    if (game_title == nullptr || game_title[0] == '\0') {
        return g_title_id;
    }
    return ValidFolderName(game_title) ? game_title : nullptr;
}

// Fills the kParamSize record from the file, or with zeros when the file is missing or shorter
// than kParamSize. Either way, the 64-bit field at 1288 is then replaced by the file's
// modification time when stat succeeds, so whatever was stored there is never returned.
void ReadParam(const std::string& path, std::uint8_t* out) {
    std::memset(out, 0, kParamSize);
    std::string data;
    if (Kv8Fs::ReadFileWhole(path, data) == 0 && data.size() >= kParamSize) {
        std::memcpy(out, data.data(), kParamSize);
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        Write<std::int64_t>(out, 1288, st.st_mtime);
    }
}

// Stamps the current time at offset 1288 of a local copy, leaving the caller's record untouched.
// The file is then replaced through WriteFileAtomic, and its result is returned: zero on success.
int WriteParam(const std::string& path, const std::uint8_t* record) {
    std::uint8_t buf[kParamSize];
    std::memcpy(buf, record, kParamSize);
    Write<std::int64_t>(buf, 1288, static_cast<std::int64_t>(std::time(nullptr)));
    return Kv8Fs::WriteFileAtomic(path, buf, kParamSize);
}

// Maps a mount point string to its slot index. It accepts only "/savedata" followed by a decimal
// number up to 15 with nothing after it. For example, "/savedata7" gives 7, while "/savedata16"
// and "/savedata3x" give -1. It also returns -1 when the slot is not in use.
int LookupMountPoint(const char* mp) {
    if (mp == nullptr || std::strncmp(mp, "/savedata", 9) != 0) {
        return -1;
    }
    const char* p = mp + 9;
    if (*p < '0' || *p > '9') {
        return -1;
    }
    int n = 0;
    while (*p >= '0' && *p <= '9') {
        n = n * 10 + (*p - '0');
        // The check sits inside the loop, so a long run of digits is refused as soon as the value
        // passes 15 instead of overflowing n.
        if (n > 15) {
            return -1;
        }
        ++p;
    }
    if (*p != '\0') {
        return -1;
    }
    return g_slots[n].in_use ? n : -1;
}

// Shared by Mount and Mount2. Under g_lock it decides between create and open, takes the lowest
// free slot, and for a new save creates both folders and an all-zero param.bin. It then mounts the
// folder at "/savedata<slot>" and fills result. Every failure returns before the slot is marked as
// used.
std::int32_t DoMount(std::int32_t user, const char* title_in, const char* name, std::uint32_t mode,
                     void* result) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (user < 0) {
        return kBadUser;
    }
    if (name == nullptr || result == nullptr) {
        return kBadParameter;
    }
    if (!ValidFolderName(name)) {
        return kBadParameter;
    }
    const char* title = PickTitle(title_in);
    if (title == nullptr) {
        return kBadParameter;
    }
    // sys_dir is a sibling of the save folder, not a child, so the tree mounted for the game
    // contains only the save's own files.
    const std::string save_dir = TitleFolder(user, title) + "/" + name;
    const std::string sys_dir = save_dir + ".sce_sys";

    // The existence check and the creation happen under one lock: of two threads creating
    // the same new save, exactly one creates it and the other finds it there.
    std::unique_lock lk(g_lock);
    struct stat st {};
    const bool exists = ::stat(save_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    // With the create flag, an existing save fails with kExists. Create-or-open accepts both
    // cases. With neither flag, only an existing save can be opened.
    if ((mode & kModeCreate) && exists) {
        return kExists;
    }
    if (!exists && !(mode & (kModeCreate | kModeCreateOrOpen))) {
        return kNotFound;
    }
    // The same folder is refused before a free slot is looked for, so a duplicate mount reports
    // kAlreadyMounted even when all 16 slots are full.
    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
        if (g_slots[i].in_use && g_slots[i].save_dir == save_dir) {
            return kAlreadyMounted;
        }
    }
    for (int i = 0; i < kSlots; ++i) {
        if (!g_slots[i].in_use) {
            slot = i;
            break;
        }
    }
    if (slot < 0) {
        return kNoMountPoint;
    }
    if (!exists) {
        // If creating the folders succeeds but a later step fails, the folders stay on disk, and a
        // later mount treats the save as existing.
        if (Kv8Fs::MakeDirs(save_dir) != 0 || Kv8Fs::MakeDirs(sys_dir) != 0) {
            return kHostFileError;
        }
        const std::uint8_t zero[kParamSize] = {};
        if (WriteParam(sys_dir + "/param.bin", zero) != 0) {
            return kHostFileError;
        }
    } else {
        // Leftovers of writes that a crash interrupted; the saves themselves
        // are whole (old or new) by construction.
        Kv8Fs::RemoveStaleShadows(save_dir);
        Kv8Fs::RemoveStaleShadows(sys_dir);
        // A save copied in without its system folder still takes parameters.
        Kv8Fs::MakeDirs(sys_dir);
    }
    // "/savedata15" is 11 bytes plus the terminator, so it fits within 24 bytes and within the 16
    // bytes of result before the field at offset 16. Masking with 15 leaves slot values 0 to 15
    // unchanged.
    char mount_point[24];
    std::snprintf(mount_point, sizeof(mount_point), "/savedata%d", slot & 15);
    if (runtime_file_mount(mount_point, save_dir.c_str()) != 0) {
        return kHostFileError;
    }
    g_slots[slot].in_use = 1;
    g_slots[slot].save_dir = save_dir;
    g_slots[slot].sys_dir = sys_dir;
    // The first 64 bytes of the result record are cleared. The mount point string goes at the
    // start, zero at offset 16, and at offset 28 a flag that is 1 when this call created the save
    // and 0 when it opened an existing one.
    std::memset(result, 0, 64);
    std::memcpy(result, mount_point, std::strlen(mount_point) + 1);
    Write<std::uint64_t>(result, 16, 0);
    Write<std::uint32_t>(result, 28, exists ? 0 : 1);
    // This counter is printed by runtime_savedata_report. The lock is released before printing, so
    // the console write happens outside it.
    g_mounts_done.fetch_add(1);
    lk.unlock();
    std::printf("Runtime: save data '%s' mounted at %s (%s%s)\n", name, mount_point,
                exists ? "existing" : "created", (mode & kModeReadOnly) ? ", read-only" : "");
    return kOk;
}

// One folder found by DirNameSearch together with its param record. The record is read before
// sorting, so the comparator takes the fields at 1280 and 1288 from memory.
struct SearchEntry {
    std::string name;
    std::uint8_t param[kParamSize];
};

} // namespace

// strnlen scans at most 32 bytes, so any name of 32 bytes or more gives len 32 and is refused. For
// example, "SAVE01" and "a.b" pass, while ".hidden", "a/b" and "a..b" fail.
bool ValidFolderName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const std::size_t len = strnlen(name, 32);
    if (len < 1 || len > 31) {
        return false;
    }
    if (name[0] == '.' || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    // The loop starts at 1 because the first byte was checked above. Comparing each dot with
    // name[i - 1] finds ".." at any later position.
    for (std::size_t i = 1; i < len; ++i) {
        if (name[i] == '/' || name[i] == '\\') {
            return false;
        }
        if (name[i] == '.' && name[i - 1] == '.') {
            return false;
        }
    }
    return true;
}

// For example, "SAVE%" and "S_VE0%" both match "SAVE01". For "%01" against "SAVE01", the '%'
// records the resume point at 'S' and fails on 'S' against '0'. The match is then retried from
// each later position until "01" matches the tail.
bool PatternMatch(const char* pattern, const char* name) {
    // Iterative matcher with one back-tracking point for the last '%'.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '%') {
            star = pattern++;
            resume = name;
        } else if (*pattern != '\0' && (*pattern == '_' || *pattern == *name)) {
            ++pattern;
            ++name;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    // Trailing '%' characters match an empty run, so "SAVE%" also matches "SAVE".
    while (*pattern == '%') {
        ++pattern;
    }
    return *pattern == '\0';
}

const char* TitleId() {
    return g_title_id;
}

// The parameter record is ignored, and a second call while already initialized still returns kOk.
std::int32_t Initialize(const void*) {
    g_initialized.store(true);
    return kOk;
}

// Only the flag is cleared. Mounted slots and the save-data memory state stay as they are.
std::int32_t Terminate() {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    g_initialized.store(false);
    return kOk;
}

// Request layout: user id at 0, title id pointer at 8, save name pointer at 16, mount mode at 40.
// A null request reports kNotInitialized first when the library is uninitialized, matching
// DoMount's order of checks.
std::int32_t Mount(const void* request, void* result) {
    if (request == nullptr) {
        return g_initialized.load() ? kBadParameter : kNotInitialized;
    }
    return DoMount(Read<std::int32_t>(request, 0), Read<const char*>(request, 8),
                   Read<const char*>(request, 16), Read<std::uint32_t>(request, 40), result);
}

// This layout has no title field: user id at 0, name at 8, mode at 24. The configured title is
// always used.
std::int32_t Mount2(const void* request, void* result) {
    if (request == nullptr) {
        return g_initialized.load() ? kBadParameter : kNotInitialized;
    }
    return DoMount(Read<std::int32_t>(request, 0), nullptr, Read<const char*>(request, 8),
                   Read<std::uint32_t>(request, 24), result);
}

// An unknown or unused mount point gives kNotFound here, while SetParam and SaveIcon return
// kNotMounted for the same case.
std::int32_t Umount(const char* mount_point) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    std::lock_guard lk(g_lock);
    const int slot = LookupMountPoint(mount_point);
    if (slot < 0) {
        return kNotFound;
    }
    char mp[24];
    std::snprintf(mp, sizeof(mp), "/savedata%d", slot & 15);
    runtime_file_unmount(mp);
    g_slots[slot] = Slot{};
    return kOk;
}

// The current record is read first, so setting one field keeps the others, and WriteParam restamps
// the time. Type 0 replaces the whole record, types 1 to 3 set text fields, and type 4 sets four
// bytes at offset 1280.
std::int32_t SetParam(const char* mount_point, std::uint32_t type, const void* buffer,
                      std::size_t size) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (buffer == nullptr) {
        return kBadParameter;
    }
    std::lock_guard lk(g_lock);
    const int slot = LookupMountPoint(mount_point);
    if (slot < 0) {
        return kNotMounted;
    }
    const std::string path = g_slots[slot].sys_dir + "/param.bin";
    std::uint8_t rec[kParamSize];
    ReadParam(path, rec);
    // At most field - 1 bytes are copied, so the field always keeps a zero terminator. A 200-byte
    // text for type 1 (field 128) stores its first 127 bytes and a zero. A text whose terminator
    // falls within size stops at that terminator.
    auto set_text = [&](std::size_t offset, std::size_t field) {
        const auto* text = static_cast<const char*>(buffer);
        const std::size_t n = std::min({strnlen(text, size), size, field - 1});
        std::memset(rec + offset, 0, field);
        std::memcpy(rec + offset, text, n);
    };
    switch (type) {
    case 0:
        if (size < kParamSize) {
            return kBadParameter;
        }
        std::memcpy(rec, buffer, kParamSize);
        break;
    case 1:
        set_text(0, 128);
        break;
    case 2:
        set_text(128, 128);
        break;
    case 3:
        set_text(256, 1024);
        break;
    case 4:
        if (size < 4) {
            return kBadParameter;
        }
        // These four bytes are the value DirNameSearch sorts by when asked for key 1.
        std::memcpy(rec + 1280, buffer, 4);
        break;
    default:
        return kBadParameter;
    }
    // A failed write is reported: the game must not believe its save is described.
    return WriteParam(path, rec) == 0 ? kOk : kHostFileError;
}

// Icon record layout: data pointer at 0, the game's buffer size at 8, and the icon's byte count at
// 16.
std::int32_t SaveIcon(const char* mount_point, const void* icon) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (icon == nullptr) {
        return kBadParameter;
    }
    const void* data = Read<const void*>(icon, 0);
    const std::size_t buffer_size = Read<std::size_t>(icon, 8);
    const std::size_t data_size = Read<std::size_t>(icon, 16);
    // The console takes no icon file larger than the icon's raw pixels, nor more bytes than
    // the game's buffer holds; either is the game's mistake and must not reach the copy below.
    if (data == nullptr || data_size > kIconMaxBytes || data_size > buffer_size) {
        return kBadParameter;
    }
    std::lock_guard lk(g_lock);
    const int slot = LookupMountPoint(mount_point);
    if (slot < 0) {
        return kNotMounted;
    }
    // The icon is written into the sys folder, so it does not appear inside the mounted save.
    const std::string path = g_slots[slot].sys_dir + "/icon0.png";
    // Copied to host memory first: a system call reading a protected guest
    // page would fail instead of taking the fault.
    const std::string bytes(static_cast<const char*>(data), data_size);
    return Kv8Fs::WriteFileAtomic(path, bytes.data(), bytes.size()) == 0 ? kOk : kHostFileError;
}

// Request layout: user id at 0, title pointer at 8, save name at 16. The save folder and its
// ".sce_sys" sibling are removed together.
std::int32_t Delete(const void* request) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (request == nullptr) {
        return kBadParameter;
    }
    const char* name = Read<const char*>(request, 16);
    if (name == nullptr || !ValidFolderName(name)) {
        return kBadParameter;
    }
    const char* title = PickTitle(Read<const char*>(request, 8));
    if (title == nullptr) {
        return kBadParameter;
    }
    const std::string save_dir = TitleFolder(Read<std::int32_t>(request, 0), title) + "/" + name;
    struct stat st {};
    if (::stat(save_dir.c_str(), &st) != 0) {
        return kNotFound;
    }
    {
        // A mounted save is in use by the game: deleting it would pull the
        // files from under open descriptors.
        std::lock_guard lk(g_lock);
        for (const Slot& s : g_slots) {
            if (s.in_use && s.save_dir == save_dir) {
                return kAlreadyMounted;
            }
        }
        // Files of the save that descriptors still have open (the game unmounted it without
        // closing them) stop belonging to it: a new save of the same name starts empty.
        Kv8Fs::ForgetSaveFiles(save_dir);
        // Both removals run even when the first one fails. Either failure gives kHostFileError.
        const int a = compat_remove_tree(save_dir.c_str());
        const int b = compat_remove_tree((save_dir + ".sce_sys").c_str());
        if (a != 0 || b != 0) {
            return kHostFileError;
        }
    }
    std::printf("Runtime: save data '%s' deleted\n", name);
    return kOk;
}

// Condition layout: user id at 0, title at 8, pattern at 16, sort key at 24, order at 28. Result
// layout: hit count at 0, names at 8, capacity at 16, count set at 20, params at 24, infos at 32.
// A missing title folder yields zero hits, not an error.
std::int32_t DirNameSearch(const void* cond, void* result) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (cond == nullptr || result == nullptr) {
        return kBadParameter;
    }
    const char* title = PickTitle(Read<const char*>(cond, 8));
    if (title == nullptr) {
        return kBadParameter;
    }
    const char* pattern = Read<const char*>(cond, 16);
    const std::string folder = TitleFolder(Read<std::int32_t>(cond, 0), title);
    std::vector<SearchEntry> entries;
    entries.reserve(16);
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::size_t len = std::strlen(e->d_name);
            // Names of 32 bytes or more and names starting with a dot are skipped, so every name
            // kept fits a 32-byte slot together with its terminator.
            if (len >= 32 || e->d_name[0] == '.') {
                continue;
            }
            // Hides the system folders. For example, "SAVE01.sce_sys" (14 bytes) ends with the
            // 8-byte suffix, so only "SAVE01" is listed. A null or empty pattern lists every
            // remaining folder.
            if (len >= 9 && std::strcmp(e->d_name + len - 8, ".sce_sys") == 0) {
                continue;
            }
            if (pattern != nullptr && pattern[0] != '\0' && !PatternMatch(pattern, e->d_name)) {
                continue;
            }
            SearchEntry& s = entries.emplace_back();
            s.name = e->d_name;
            ReadParam(folder + "/" + s.name + ".sce_sys/param.bin", s.param);
        }
        ::closedir(d);
    }
    const std::uint32_t key = Read<std::uint32_t>(cond, 24);
    const std::uint32_t order = Read<std::uint32_t>(cond, 28);
    {
        std::lock_guard lk(g_lock);
        g_sort_key = key;
        g_sort_order = order;
    }
    // Key 3 sorts by the time ReadParam placed at 1288, key 1 by the four bytes at 1280, and any
    // other key by name. A nonzero order swaps the comparator's arguments, giving descending
    // order.
    auto less = [key](const SearchEntry& a, const SearchEntry& b) {
        if (key == 3) {
            return Read<std::int64_t>(a.param, 1288) < Read<std::int64_t>(b.param, 1288);
        }
        if (key == 1) {
            return Read<std::uint32_t>(a.param, 1280) < Read<std::uint32_t>(b.param, 1280);
        }
        return a.name < b.name;
    };
    if (order != 0) {
        std::sort(entries.begin(), entries.end(),
                  [&](const SearchEntry& a, const SearchEntry& b) { return less(b, a); });
    } else {
        std::sort(entries.begin(), entries.end(), less);
    }
    // hits counts every match, while set counts only those copied. With 20 matches and a capacity
    // of 16, the caller sees 20 and 16 and receives the first 16 in sort order. Any of names,
    // params or infos may be null, which skips that output.
    const auto hits = static_cast<std::uint32_t>(entries.size());
    const std::uint32_t capacity = Read<std::uint32_t>(result, 16);
    const std::uint32_t set = std::min(hits, capacity);
    auto* names = Read<char*>(result, 8);
    auto* params = Read<std::uint8_t*>(result, 24);
    auto* infos = Read<std::uint8_t*>(result, 32);
    for (std::uint32_t i = 0; i < set; ++i) {
        if (names != nullptr) {
            std::memset(names + i * 32, 0, 32);
            std::memcpy(names + i * 32, entries[i].name.c_str(), entries[i].name.size());
        }
        if (params != nullptr) {
            std::memcpy(params + static_cast<std::size_t>(i) * kParamSize, entries[i].param,
                        kParamSize);
        }
        if (infos != nullptr) {
            // Each info entry is 48 bytes, zeroed, and then receives the same two 64-bit values at
            // offsets 0 and 8 for every save.
            std::uint8_t* info = infos + i * 48;
            std::memset(info, 0, 48);
            Write<std::uint64_t>(info, 0, 32768);
            Write<std::uint64_t>(info, 8, 16384);
        }
    }
    Write<std::uint32_t>(result, 0, hits);
    Write<std::uint32_t>(result, 20, set);
    return kOk;
}

// Uses "<title folder>.memory/memory.dat" for the configured title only, grown with zeros to at
// least size. A longer existing file is kept, but g_memory_size limits access. For example, a
// 4096-byte file set up with size 1024 allows only the first 1024 bytes.
std::int32_t SetupSaveDataMemory(std::int32_t user_id, std::size_t size, const void* param) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (size == 0) {
        return kBadParameter;
    }
    const std::string dir = TitleFolder(user_id, g_title_id) + ".memory";
    if (Kv8Fs::MakeDirs(dir) != 0) {
        return kHostFileError;
    }
    {
        std::lock_guard lk(g_lock);
        g_memory_path = dir + "/memory.dat";
        std::string data;
        const int rc = Kv8Fs::ReadFileWhole(g_memory_path, data);
        if (rc != 0 && rc != ENOENT) {
            return kHostFileError;
        }
        // The file is rewritten only when missing or shorter than size. A shorter file keeps its
        // bytes and gains zeros at the end.
        if (rc == ENOENT || data.size() < size) {
            data.resize(std::max<std::size_t>(data.size(), size), '\0');
            if (Kv8Fs::WriteFileAtomic(g_memory_path, data.data(), data.size()) != 0) {
                return kHostFileError;
            }
        }
        // Finishes a write that an earlier run recorded in the journal but did not complete.
        if (g_memory.Open(g_memory_path) != 0) {
            // Resetting the size to zero makes Get and Set report kMemoryNotReady until a later
            // setup succeeds.
            g_memory_size = 0;
            return kHostFileError;
        }
        g_memory_size = size;
        if (param != nullptr &&
            WriteParam(dir + "/param.bin", static_cast<const std::uint8_t*>(param)) != 0) {
            return kHostFileError;
        }
    }
    std::printf("Runtime: save data memory ready (%llu bytes)\n",
                static_cast<unsigned long long>(size));
    return kOk;
}

// The user id is ignored, so every user shares the single memory file opened by
// SetupSaveDataMemory.
std::int32_t GetSaveDataMemory(std::int32_t, void* buffer, std::size_t size, std::int64_t offset) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (buffer == nullptr || offset < 0) {
        return kBadParameter;
    }
    std::lock_guard lk(g_lock);
    if (g_memory_size == 0) {
        return kMemoryNotReady;
    }
    // The check avoids computing offset + size, so a huge size cannot wrap the sum. With a size of
    // 100, offset 90 with size 10 passes, size 11 fails, and offset 100 with size 0 passes.
    if (static_cast<std::uint64_t>(offset) > g_memory_size ||
        size > g_memory_size - static_cast<std::uint64_t>(offset)) {
        return kBadParameter;
    }
    // Bounce through host memory: the game's buffer may be a protected page.
    std::string tmp(size, '\0');
    if (g_memory.Read(tmp.data(), size, static_cast<std::uint64_t>(offset)) != 0) {
        return kHostFileError;
    }
    std::memcpy(buffer, tmp.data(), size);
    return kOk;
}

// Applies the same checks as GetSaveDataMemory, and the user id is likewise ignored.
std::int32_t SetSaveDataMemory(std::int32_t, const void* buffer, std::size_t size,
                               std::int64_t offset) {
    if (!g_initialized.load()) {
        return kNotInitialized;
    }
    if (buffer == nullptr || offset < 0) {
        return kBadParameter;
    }
    std::lock_guard lk(g_lock);
    if (g_memory_size == 0) {
        return kMemoryNotReady;
    }
    if (static_cast<std::uint64_t>(offset) > g_memory_size ||
        size > g_memory_size - static_cast<std::uint64_t>(offset)) {
        return kBadParameter;
    }
    // Through the journal: a crash or kill in the middle leaves the old or the new bytes,
    // at a cost that grows with the bytes written, not with the file.
    std::string bytes(static_cast<const char*>(buffer), size); // the guest page may be protected
    if (g_memory.Write(bytes.data(), size, static_cast<std::uint64_t>(offset)) != 0) {
        return kHostFileError;
    }
    // Counted only after a successful write, and printed by runtime_savedata_report.
    g_memory_writes.fetch_add(1);
    return kOk;
}

// Unmounts every slot in use, clears all slots, closes the memory file and restores the "UNKNOWN"
// title. The two counters are left unchanged.
void ResetForTests() {
    std::lock_guard lk(g_lock);
    for (int i = 0; i < kSlots; ++i) {
        if (g_slots[i].in_use) {
            char mp[24];
            std::snprintf(mp, sizeof(mp), "/savedata%d", i);
            runtime_file_unmount(mp);
        }
        g_slots[i] = Slot{};
    }
    g_initialized.store(false);
    g_memory_path.clear();
    g_memory_size = 0;
    g_memory.Close();
    std::snprintf(g_title_id, sizeof(g_title_id), "UNKNOWN");
}

} // namespace Kv8Save

using namespace Kv8Save;

namespace {

// Each e_ function passes its arguments through unchanged. kEntries stores their addresses as
// void*.
std::int32_t e_initialize(const void* p) {
    return Initialize(p);
}
std::int32_t e_terminate() {
    return Terminate();
}
std::int32_t e_mount(const void* r, void* o) {
    return Mount(r, o);
}
std::int32_t e_mount2(const void* r, void* o) {
    return Mount2(r, o);
}
std::int32_t e_umount(const char* mp) {
    return Umount(mp);
}
std::int32_t e_set_param(const char* mp, std::uint32_t t, const void* b, std::size_t n) {
    return SetParam(mp, t, b, n);
}
std::int32_t e_save_icon(const char* mp, const void* icon) {
    return SaveIcon(mp, icon);
}
std::int32_t e_delete(const void* r) {
    return Delete(r);
}
std::int32_t e_search(const void* c, void* r) {
    return DirNameSearch(c, r);
}
std::int32_t e_memory_setup(std::int32_t u, std::size_t n, const void* p) {
    return SetupSaveDataMemory(u, n, p);
}
std::int32_t e_memory_get(std::int32_t u, void* b, std::size_t n, std::int64_t o) {
    return GetSaveDataMemory(u, b, n, o);
}
std::int32_t e_memory_set(std::int32_t u, const void* b, std::size_t n, std::int64_t o) {
    return SetSaveDataMemory(u, b, n, o);
}

#define KV8_ENTRY(n, f)                                                                            \
    { n, reinterpret_cast<void*>(&f) }
// The three initialize names all resolve to the same e_initialize.
const RuntimeEntry kEntries[] = {
    KV8_ENTRY("sceSaveDataInitialize", e_initialize),
    KV8_ENTRY("sceSaveDataInitialize2", e_initialize),
    KV8_ENTRY("sceSaveDataInitialize3", e_initialize),
    KV8_ENTRY("sceSaveDataTerminate", e_terminate),
    KV8_ENTRY("sceSaveDataMount", e_mount),
    KV8_ENTRY("sceSaveDataMount2", e_mount2),
    KV8_ENTRY("sceSaveDataUmount", e_umount),
    KV8_ENTRY("sceSaveDataSetParam", e_set_param),
    KV8_ENTRY("sceSaveDataSaveIcon", e_save_icon),
    KV8_ENTRY("sceSaveDataDelete", e_delete),
    KV8_ENTRY("sceSaveDataDirNameSearch", e_search),
    KV8_ENTRY("sceSaveDataSetupSaveDataMemory", e_memory_setup),
    KV8_ENTRY("sceSaveDataGetSaveDataMemory", e_memory_get),
    KV8_ENTRY("sceSaveDataSetSaveDataMemory", e_memory_set),
};
#undef KV8_ENTRY
// Pins the table at 14 entries, so adding or removing a row also requires changing this count.
static_assert(sizeof(kEntries) / sizeof(kEntries[0]) == 14);

} // namespace

extern "C" {

// A title longer than 15 bytes is cut to its first 15 bytes before the folder-name check. An
// invalid, null or empty title leaves the current one in place. The backup runs in every case.
void runtime_savedata_configure(const char* title) {
    if (title != nullptr && title[0] != '\0') {
        char cut[16];
        std::snprintf(cut, sizeof(cut), "%s", title);
        if (ValidFolderName(cut)) {
            // Copies all 16 bytes, which includes the terminator that snprintf wrote.
            std::memcpy(g_title_id, cut, sizeof(cut));
        } else {
            std::printf("Runtime: save data title '%s' is not a valid folder name; using %s\n", cut,
                        g_title_id);
        }
    }
    runtime_save_backup_at_start();
}

// The name is passed through runtime_symbol_or_name before being looked up in kEntries. A null
// name returns null without any lookup.
void* runtime_savedata_resolve(const char* canonical_name) {
    if (canonical_name == nullptr) {
        return nullptr;
    }
    return runtime_find_entry(kEntries, runtime_symbol_or_name(canonical_name));
}

void runtime_savedata_report(void) {
    std::printf("Runtime: save data mounts=%zu, memory writes=%zu\n",
                static_cast<std::size_t>(g_mounts_done.load()),
                static_cast<std::size_t>(g_memory_writes.load()));
}

} // extern "C"
