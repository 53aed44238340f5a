#pragma once

// The save data memory file with writes whose cost grows with the bytes written, not
// with the file: each write first goes to a small journal beside the file (its offset,
// length, bytes and a checksum), which is synced; then the bytes are written in place
// and synced, and the journal's record is dropped (its magic cleared). A write cut short by a crash
// or a kill leaves the old bytes (the journal is incomplete and ignored) or is finished from the
// journal when the file is opened next; a reader never sees a mix.

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kv8Save {

class MemoryFile {
public:
    MemoryFile() = default;
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    ~MemoryFile();

    /// Opens the file (it must exist) and its journal "<path>.journal", finishing a write
    /// that a complete journal records. 0 or a host errno.
    int Open(const std::string& path);
    void Close();
    bool IsOpen() const {
        return data_fd_ >= 0;
    }

    /// Reads length bytes at offset. 0, or a host errno (EIO for a short read).
    int Read(void* buffer, std::size_t length, std::uint64_t offset);
    /// Writes length bytes at offset through the journal. 0, or a host errno; after a
    /// failure the file holds the old bytes or, once the journal is finished (by the next
    /// read, write or open), the new ones.
    int Write(const void* data, std::size_t length, std::uint64_t offset);

    /// The journal's name for a data file.
    static std::string JournalPath(const std::string& path) {
        return path + ".journal";
    }

private:
    // Applies the journal's write when it is complete, then drops it.
    int Replay();
    int Apply(const std::uint8_t* record, std::size_t length, std::uint64_t offset);
    int Drop();

    std::string path_;
    int data_fd_ = -1;
    int journal_fd_ = -1;
    bool pending_ = false; // the journal holds a write not yet applied
};

} // namespace Kv8Save
