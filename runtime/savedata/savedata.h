#pragma once

// The console's save-data library: named save folders of a user mounted at
// /savedata0../savedata15, their parameter record and icon, deletion, search
// by name pattern, and the fixed-size "save data memory" file. Saves are plain
// folders below the user folder ("savedata/<user id>/<title>/<save name>").
//
// Every file this library writes (param.bin, icon0.png, memory.dat) is
// replaced atomically: written beside the target as ".tmp", flushed, renamed.

#include <cstddef>
#include <cstdint>
#include <ctime>

extern "C" {

/// Start-up: names the title's save folder (checked as a folder name), then
/// runs the save backup.
void runtime_savedata_configure(const char* title);

/// The import lookup of this library (null when the name is not ours).
void* runtime_savedata_resolve(const char* canonical_name);

/// Prints the counter line of this library.
void runtime_savedata_report(void);

/// Copies the saves folder into a dated backup when it changed since the
/// newest backup, then prunes old backups.
void runtime_save_backup_at_start(void);

} // extern "C"

namespace Kv8Save {

// Result codes.
constexpr std::int32_t kOk = 0;
constexpr std::int32_t kBadParameter = static_cast<std::int32_t>(0x809F0000);
constexpr std::int32_t kNotInitialized = static_cast<std::int32_t>(0x809F0001);
constexpr std::int32_t kNotMounted = static_cast<std::int32_t>(0x809F0004);
constexpr std::int32_t kExists = static_cast<std::int32_t>(0x809F0007);
constexpr std::int32_t kNotFound = static_cast<std::int32_t>(0x809F0008);
constexpr std::int32_t kHostFileError = static_cast<std::int32_t>(0x809F000B);
constexpr std::int32_t kNoMountPoint = static_cast<std::int32_t>(0x809F000C);
constexpr std::int32_t kAlreadyMounted = static_cast<std::int32_t>(0x809F000D);
constexpr std::int32_t kBadUser = static_cast<std::int32_t>(0x809F0011);
constexpr std::int32_t kMemoryNotReady = static_cast<std::int32_t>(0x809F0012);

constexpr std::size_t kParamSize = 1328;
/// The largest icon file: a 228 x 128 picture of 4 bytes a pixel.
constexpr std::size_t kIconMaxBytes = 228 * 128 * 4;

// Mount modes.
constexpr std::uint32_t kModeReadOnly = 1;
constexpr std::uint32_t kModeCreate = 4;
constexpr std::uint32_t kModeCreateOrOpen = 32;

/// The folder-name rule for save names and title ids: 1 to 31 bytes, not
/// beginning with '.', '/' or '\\', no later '/' or '\\', no "..".
bool ValidFolderName(const char* name);

/// '%' matches any run, '_' one byte, everything else itself.
bool PatternMatch(const char* pattern, const char* name);

// Game-facing entry points (records in the console's layouts).
std::int32_t Initialize(const void* params);
std::int32_t Terminate();
std::int32_t Mount(const void* request, void* result);
std::int32_t Mount2(const void* request, void* result);
std::int32_t Umount(const char* mount_point);
std::int32_t SetParam(const char* mount_point, std::uint32_t type, const void* buffer,
                      std::size_t size);
std::int32_t SaveIcon(const char* mount_point, const void* icon);
std::int32_t Delete(const void* request);
std::int32_t DirNameSearch(const void* condition, void* result);
std::int32_t SetupSaveDataMemory(std::int32_t user_id, std::size_t size, const void* param);
std::int32_t GetSaveDataMemory(std::int32_t user_id, void* buffer, std::size_t size,
                               std::int64_t offset);
std::int32_t SetSaveDataMemory(std::int32_t user_id, const void* buffer, std::size_t size,
                               std::int64_t offset);

/// The configured title ("UNKNOWN" until configured).
const char* TitleId();

/// Test hooks: the clock that names backups (null: the real clock), and a
/// reset of all library state.
void SetBackupClock(std::time_t (*clock)());
void ResetForTests();

} // namespace Kv8Save
