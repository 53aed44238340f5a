#pragma once

// Files under a save mount, shared by all their open descriptors: one record per file, the
// temporary copy that descriptors with write intent read and write, the gate that the calls
// through the descriptors pass, and the rules by which the copy replaces the file (at a
// writer's close, fsync, rename, unmount and the host's end). The descriptor operations of
// the file library reach it through the calls below.

#include <cstdint>
#include <string>

#include "runtime/fs/internal.h"

struct stat;

namespace Kv8Fs {

/// The shared record of a file under a save mount (one per file, whatever descriptor).
struct SaveFile;

/// A call through a descriptor of a save file (a read, write, seek or size change), inside
/// the file's gate for its scope. Null: a file of another kind, no gate.
class GateCall {
public:
    explicit GateCall(SaveFile* f);
    ~GateCall();
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;

private:
    SaveFile* f_;
};

/// Whether any save file has an open descriptor (paths skip the lookups while none has).
bool SaveFilesOpen();

/// Opens a file under a save mount and joins it to the file's shared record (*out). A
/// descriptor with write intent reads and writes the copy, made on the first such open;
/// *wrote tells whether the open itself changed the file (created or truncated it).
/// Returns the host descriptor, a negated errno, or INT_MIN for a path that is not a
/// plain file (the caller opens it directly).
int OpenSaveFile(const char* host, int guest_flags, SaveFile** out, bool* wrote);

/// Closes a descriptor of a save file. What it wrote reaches the file now; the last writer
/// publishes the copy itself, or drops it when the file has nothing new. With publish
/// false (an open that failed after all) nothing is published. 0 or a negated errno.
int CloseSaveFile(int fd, SaveFile* f, bool writer, bool wrote, bool publish);

/// fsync of a descriptor of a save file: what the copy holds reaches the file itself, so that
/// the bytes survive a crash from here on. 0 or a negated errno.
int SyncSaveFile(int fd, SaveFile& f);

/// A descriptor wrote into the file (or changed its size).
void MarkSaveFileWritten(SaveFile& f);
/// A descriptor cut the file short (its last published version is no longer in the copy).
void MarkSaveFileCut(SaveFile& f);
/// A call used the file without entering its gate (fstat): the file is in use.
void TouchSaveFile(SaveFile& f);

/// The copy that holds the current bytes of a save file's host path; empty when the host
/// path itself does.
std::string CurrentCopy(const char* host);

/// Host stat of a path, through the copy of a save file being written. 0 or an errno.
int StatCurrent(const char* host, bool save_mount, struct stat* st);

/// Lists the files of a folder that are being created (they exist only as copies yet).
void ListFilesBeingCreated(Listing& listing, const char* dir);

/// Rename when either path lies under a save mount. The file being written keeps its
/// descriptors under the new name; a file whose name is taken loses its own.
int RenameSaveFile(const char* from, const char* to);

/// Removal of a save file, also one that exists only as a copy yet.
int UnlinkSaveFile(const char* host);

/// An error of the host for a path under a save mount as the game must see it: a path below
/// a file that exists only as its copy yet (being created) meets a file, not a missing folder
/// (ENOTDIR for ENOENT).
int SaveFileErrno(const char* host, int err);

/// Whether a path names a save file that exists only as its copy yet, or any save file being
/// written (its copy holds its bytes).
bool IsSaveFileWritten(const char* host);

/// Truncation by path of a save file being written. INT_MIN when the file has no copy (the
/// caller truncates the host file).
int TruncateSaveFile(const char* host, std::int64_t size);

/// The host's open flags for the guest's.
int HostFlags(int guest_flags);

} // namespace Kv8Fs
