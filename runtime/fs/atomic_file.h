#pragma once

// Crash-safe file replacement shared by save data, save backups and the
// achievements file: the new bytes go to "<target>.tmp" beside the target,
// are flushed to disk, and the temporary file is renamed over the target; the
// folder is flushed afterwards. A crash at any moment leaves either the old
// or the new file, never a partial one.

#include <cstddef>
#include <string>

namespace Kv8Fs {

/// Writes the bytes to "<path>.tmp" and renames it over path. 0 or a host
/// errno; on failure the target is unchanged and the temporary file removed.
int WriteFileAtomic(const std::string& path, const void* data, std::size_t size);

/// The same with an explicit temporary path (must be in the target's folder).
int WriteFileAtomicVia(const std::string& path, const std::string& tmp_path, const void* data,
                       std::size_t size);

/// Reads a whole file. 0 or a host errno.
int ReadFileWhole(const std::string& path, std::string& out);

/// Flushes a folder's entries (after a rename or a create inside it). 0 or a host errno.
int FsyncDir(const std::string& dir);

/// The same for a folder open at a descriptor.
int FsyncFolder(int fd);

/// The folder part of a path ("." when there is none).
std::string ParentDir(const std::string& path);

/// Creates every missing level of a folder path. 0 or a host errno.
int MakeDirs(const std::string& path);

/// Writes all bytes to a descriptor (retrying short writes). 0 or errno.
int WriteAll(int fd, const void* data, std::size_t size);

/// Removes leftover temporary files of interrupted save writes in a folder
/// tree: names ending ".kv8w<digits>.tmp" (save files written by the game)
/// and "param.bin.tmp" / "icon0.png.tmp" (written by the save library).
void RemoveStaleShadows(const std::string& dir);

/// A save folder is being deleted: the files below it that descriptors still have open are
/// no longer its files. Their descriptors keep the bytes they have, and nothing they write
/// or close later reaches the folder or a new save made in its place.
void ForgetSaveFiles(const std::string& dir);

/// Stages of an atomic replacement at which tests may inject a failure (Apply: a journalled
/// write's bytes going into the file itself; SyncFolder: a folder's entries flushed, the
/// target being the folder).
enum class WriteStage { OpenTemp, Write, Sync, Rename, Apply, SyncFolder };

/// Test hook: when set and it returns a non-zero errno for a stage, that stage
/// fails with it. Null in production.
using WriteFaultHook = int (*)(WriteStage stage, const std::string& target);
void SetWriteFaultHook(WriteFaultHook hook);
int InjectedFault(WriteStage stage, const std::string& target);

} // namespace Kv8Fs
