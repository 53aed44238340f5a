#pragma once

// Files under a save mount, shared by all their open descriptors: one record per file, the
// temporary copy that descriptors with write intent read and write, the gate that the calls
// through the descriptors pass, and the rules by which the copy replaces the file (at a
// writer's close, fsync, rename, unmount and the host's end). The descriptor operations of
// the file library reach it through the calls below.

#include <climits>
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

/// Whether an open with these guest flags can change the file: a write access, or the
/// truncate flag (which empties the file even through a read-only open). An append flag alone
/// does not: a read-only open with it only reads.
bool SaveWriter(int guest_flags);

/// What a descriptor of a save file knows of its own changes.
struct SaveDescriptor {
    SaveFile* file = nullptr;
    bool writer = false; // opened with SaveWriter flags (reads and writes through the copy)
    bool wrote = false;  // changed the file through this descriptor
    // The file's publish count at this descriptor's last change: its bytes reached the file
    // once the count has moved on.
    std::uint64_t mark = 0;
};

/// What OpenSaveFile found at a path that is not a plain file.
constexpr int kSaveNotAFile = INT_MIN;      // something else: the caller opens it directly
constexpr int kSaveIsAFolder = INT_MIN + 1; // a folder: the caller opens it as one

/// Opens a file under a save mount and joins it to the file's shared record (out->file). A
/// descriptor with write intent reads and writes the copy, made on the first such open;
/// out->wrote tells whether the open itself changed the file (created or truncated it).
/// Returns the host descriptor, a negated errno, kSaveNotAFile or kSaveIsAFolder. Decided
/// and done under the save-wide lock, as are the path calls below, so that a path call
/// racing an open gives what one order of the two gives.
int OpenSaveFile(const char* host, int guest_flags, SaveDescriptor* out);

/// Closes a descriptor of a save file. What it wrote reaches the file now; the last writer
/// publishes the copy itself, or drops it when the file has nothing new. With publish
/// false (an open that failed after all) nothing is published. 0 or a negated errno: an
/// error when this descriptor's own changes did not reach the file.
int CloseSaveFile(int fd, const SaveDescriptor& d, bool publish);

/// fsync of a descriptor of a save file: what the copy holds reaches the file itself, so that
/// the bytes survive a crash from here on. 0 or a negated errno (as for the close).
int SyncSaveFile(int fd, const SaveDescriptor& d);

/// A descriptor wrote into the file (or changed its size), inside the gate of the call. The
/// descriptor's new mark (after the host's end took the copy, one that tells that this
/// descriptor's bytes went nowhere).
std::uint64_t MarkSaveFileWritten(SaveFile& f);
/// A descriptor cut the file short (its last published version is no longer in the copy).
void MarkSaveFileCut(SaveFile& f);
/// A call used the file without entering its gate (fstat): the file is in use.
void TouchSaveFile(SaveFile& f);

/// The copy that holds the current bytes of a save file's host path; empty when the host
/// path itself does (or when the path cannot name a file, as with a trailing slash).
std::string CurrentCopy(const char* host);

/// Host stat of a path, through the copy of a save file being written. 0 or an errno.
int StatCurrent(const char* host, bool save_mount, struct stat* st);

/// Lists the files of a folder that are being created (they exist only as copies yet).
void ListFilesBeingCreated(Listing& listing, const char* dir);

/// Rename when either path lies under a save mount. The file being written keeps its
/// descriptors under the new name; a file whose name is taken loses its own.
int RenameSaveFile(const char* from, const char* to);

/// Make folder (kind 0), remove folder (1) or remove file (2) under a save mount, where a
/// file being created (only its copy exists yet) is a file like any other. 0 or a negated
/// errno.
int SavePathOp(const char* host, int kind);

/// An error of the host for a path under a save mount as the game must see it: a path below
/// a file that exists only as its copy yet (being created) meets a file, not a missing folder
/// (ENOTDIR for ENOENT).
int SaveFileErrno(const char* host, int err);

/// Truncation by path under a save mount: the copy of a file being written changes, as by
/// ftruncate through one of its descriptors; any other file changes itself. 0 or a negated
/// errno.
int TruncateSaveFile(const char* host, std::int64_t size);

/// The host's open flags for the guest's.
int HostFlags(int guest_flags);

} // namespace Kv8Fs
