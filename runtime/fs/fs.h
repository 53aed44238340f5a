#pragma once

// The guest file system: the mount table that maps console path prefixes
// (/app0, /savedata0, /temp0, ...) to host folders, the translation of guest
// paths to host paths, and the console kernel's file library (descriptors,
// read/write/seek/stat, directory reading) with the LINKDATA mod overlay.
//
// Internal operations return a non-negative result or a negated host errno.

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- mounts and translation ----

/// Configures the table: /app0 and /hostapp on the game folder, and /temp0,
/// /download0 and /data on folders of that name in the user folder (which is
/// created when missing). Returns the result of the last mount.
int runtime_file_configure(const char* game_dir, const char* user_dir);

/// Lays an update folder over /app0 and /hostapp, file by file (null: none).
void runtime_file_configure_patch(const char* patch_dir);

/// The user folder ("user" until configured).
const char* runtime_file_user_dir(void);

/// Adds a mount, or gives an existing prefix a new host folder. 0 or -1.
int runtime_file_mount(const char* prefix, const char* host_dir);

/// Removes the mount with exactly this prefix (no such mount: no change).
void runtime_file_unmount(const char* prefix);

/// Translates a guest path into a host path. 0, or a host errno
/// (ENOENT, EACCES for a path that would leave its mount, ENAMETOOLONG).
int runtime_file_translate(const char* guest_path, char* out, std::size_t size);

/// True when the guest path names the game's read-only folder.
int runtime_file_is_read_only(const char* guest_path);

/// The LINKDATA mod lookup: 1 and the host path of the mod file in out
/// (1024 bytes) when one exists for the last component of the guest path.
int linkdata_mod_file(const char* guest_path, const char* suffix, char* out);

// ---- runtime-facing file operations (same results as the internal ones) ----

int runtime_file_open(const char* path, int guest_flags);
int runtime_file_close(int fd);
std::int64_t runtime_file_read(int fd, void* buffer, std::uint64_t size);
std::int64_t runtime_file_pread(int fd, void* buffer, std::uint64_t size, std::int64_t offset);
std::int64_t runtime_file_write(int fd, const void* buffer, std::uint64_t size);
std::int64_t runtime_file_lseek(int fd, std::int64_t offset, int whence);
int runtime_file_stat(const char* path, void* record);
int runtime_file_fstat(int fd, void* record);
std::int64_t runtime_file_getdents(int fd, void* buffer, std::uint64_t size,
                                   std::int64_t* base_out);

/// The import lookup of this library (null when the name is not ours).
void* runtime_file_resolve(const char* canonical_name);

/// Prints the counter line of this library.
void runtime_file_report(void);

/// Writes what the game wrote into save files that are still open to the files
/// themselves, once the writes in flight have ended: the game's own ways out (its exit,
/// its _exit, a restart it asked for) call it last.
void runtime_file_publish_saves(void);

/// The same when the player or the system ends the host (the window closed, a quit signal,
/// the menu's quit or restart) while the game may be in the middle of a save. A file with
/// unwritten changes that the game used within grace_ms before this call may be in the middle
/// of a save: its writers get grace_ms to close; a file still open for writing after that
/// keeps its last whole version when its contents were cut (truncated, or the file new) since,
/// and gets what was written into it otherwise. Every other file is finished and gets what
/// was written into it at once, without waiting.
void runtime_file_end_saves_for_player(unsigned grace_ms);

} // extern "C"

// Guest open flags.
namespace GuestOpen {
constexpr int kWriteOnly = 0x1;
constexpr int kReadWrite = 0x2;
constexpr int kAppend = 0x8;
constexpr int kCreate = 0x200;
constexpr int kTruncate = 0x400;
constexpr int kExclusive = 0x800;
constexpr int kDirectory = 0x20000;
constexpr int kWriteIntent = 0x40B;
constexpr int kCreateIntent = 0xA00;
} // namespace GuestOpen

constexpr int kGuestFileSlots = 1024;
constexpr std::size_t kGuestStatSize = 120;
