#pragma once

// Shared internals of the guest file system library.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace Kv8Fs {

/// Guards the mount table and the descriptor table.
std::mutex& TableLock();

/// What translation found out about a guest path besides the host path.
struct TranslateInfo {
    bool save_mount = false;   // the path lies under a /savedataN mount
    bool mod_redirect = false; // a LINKDATA index served from the mod folder
};

/// Translation with details. 0 or a host errno.
int Translate(const char* guest_path, char* out, std::size_t size, TranslateInfo* info);

/// Reads an environment switch once: true when the value begins with '1'.
bool EnvSwitchOnce(const char* name, std::atomic<int>& cache);

/// Case-insensitive lookup below a root: resolves rest (beginning with '/')
/// under root, taking for each missing component a folder entry that equals
/// it ignoring ASCII case. Components that exist nowhere are kept as given.
std::string ResolveCase(const std::string& root, const char* rest);

/// True when host_path (or its longest existing prefix) resolves, through all
/// links, to a place inside real_root (itself a resolved path).
bool StaysInside(const std::string& host_path, const std::string& real_root);

/// Directory listing of a directory descriptor.
struct Listing {
    char* text = nullptr;
    std::size_t text_size = 0;
    std::size_t text_cap = 0;
    std::uint64_t count = 0;
    std::uint64_t cap = 0;
    std::uint64_t* offsets = nullptr;
    std::uint8_t* types = nullptr;
};

/// Lists a folder; with hide_shadows, without the temporary files of save files being
/// written (names that IsShadowName knows).
Listing* ListDirectory(const char* host_path, bool hide_shadows = false);
void FreeListing(Listing* listing);
/// Adds an entry at the end of a listing.
void ListingAdd(Listing& listing, const char* name, std::uint8_t type);

/// Whether a file name is one of the temporary copies of save files being written
/// ("<name>.kv8w<digits>.tmp").
bool IsShadowName(const std::string& name);

/// Replaces each save file below a host folder with the bytes its open descriptors wrote so
/// far, once the writes in flight have ended (the save is unmounted; its copies stay for the
/// descriptors still open).
void PublishSaveFiles(const char* host_folder);

/// Packs listing entries from index position into a console directory
/// buffer. Returns the bytes written; position advances per record.
std::size_t PackDirents(const Listing& listing, std::int64_t& position, std::uint8_t* buffer,
                        std::size_t size);

/// Converts a host stat into the console's 120-byte record.
void ConvertStat(const void* host_stat, void* record, std::int64_t size_override);

/// Page touch before the host writes into guest memory: one atomic no-op
/// read-modify-write per 4096-byte page so that a write fault is taken in the
/// guest's context (and handled) before the host's system call runs.
void TouchForWrite(void* buffer, std::size_t size);
/// The same for memory the host only reads (a plain load per page).
void TouchForRead(const void* buffer, std::size_t size);

/// Reads from a descriptor into guest memory: touches the pages, then reads;
/// when the system call still reports EFAULT (the page was protected again in
/// between) it reads through a host bounce buffer and copies. offset < 0 means
/// a sequential read. Returns bytes or -1 with errno.
std::int64_t GuestRead(int fd, void* buffer, std::size_t size, std::int64_t offset);
/// Tests switch the page touch off to reach the bounce-buffer path.
void SetPageTouchForTests(bool enabled);
/// Whether the page touch is on (it is, but in those tests).
bool PageTouchOn();

/// Writes guest memory to a descriptor with the same fallback.
std::int64_t GuestWrite(int fd, const void* buffer, std::size_t size, std::int64_t offset);

/// Maps a host errno to the console's errno value.
int GuestErrno(int host_errno);
/// Stores a console errno value in the calling thread's guest errno.
void SetGuestErrno(int guest_value);
/// The calling thread's guest errno word.
int* GuestErrnoSlot();

} // namespace Kv8Fs
