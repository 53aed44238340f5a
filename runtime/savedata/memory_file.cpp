#include "runtime/savedata/memory_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "runtime/compat/compat.h"
#include "runtime/fs/atomic_file.h"

namespace Kv8Save {

namespace {

// Journal record: magic, offset, length, checksum of everything else, then the bytes.
constexpr char kMagic[8] = {'K', 'V', '8', 'M', 'E', 'M', 'J', '1'};
constexpr std::size_t kHeader = 32;

std::uint64_t Get64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

void Put64(std::uint8_t* p, std::uint64_t v) {
    std::memcpy(p, &v, 8);
}

// FNV-1a over 8-byte words (and the tail bytes): enough to tell a torn journal.
std::uint64_t Checksum(const std::uint8_t* header, const std::uint8_t* data, std::size_t length) {
    constexpr std::uint64_t kPrime = 0x100000001B3ull;
    std::uint64_t h = 0xCBF29CE484222325ull;
    auto words = [&](const std::uint8_t* p, std::size_t n) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            h = (h ^ Get64(p + i)) * kPrime;
        }
        for (; i < n; ++i) {
            h = (h ^ p[i]) * kPrime;
        }
    };
    words(header, 24);
    words(data, length);
    return h ^ length;
}

int WriteAllAt(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const std::int64_t n = compat_pwrite(fd, p, size, static_cast<std::int64_t>(offset));
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

int ReadAllAt(int fd, void* data, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const std::int64_t n = compat_pread(fd, p, size, static_cast<std::int64_t>(offset));
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return EIO;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return 0;
}

} // namespace

MemoryFile::~MemoryFile() {
    Close();
}

void MemoryFile::Close() {
    if (data_fd_ >= 0) {
        ::close(data_fd_);
    }
    if (journal_fd_ >= 0) {
        ::close(journal_fd_);
    }
    data_fd_ = journal_fd_ = -1;
    pending_ = false;
    path_.clear();
}

int MemoryFile::Open(const std::string& path) {
    Close();
    data_fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (data_fd_ < 0) {
        return errno;
    }
    const std::string journal = JournalPath(path);
    struct stat st {};
    const bool existed = ::stat(journal.c_str(), &st) == 0;
    journal_fd_ = ::open(journal.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (journal_fd_ < 0) {
        const int err = errno;
        Close();
        return err;
    }
    if (!existed) {
        // The journal's name must survive a crash before any write relies on it.
        Kv8Fs::FsyncDir(Kv8Fs::ParentDir(path));
    }
    path_ = path;
    pending_ = true; // whatever an earlier run left is looked at once
    const int err = Replay();
    if (err != 0) {
        Close();
    }
    return err;
}

int MemoryFile::Apply(const std::uint8_t* bytes, std::size_t length, std::uint64_t offset) {
    int err = Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Apply, path_);
    if (err == 0) {
        err = WriteAllAt(data_fd_, bytes, length, offset);
    }
    if (err == 0 && ::fdatasync(data_fd_) != 0) {
        err = errno;
    }
    return err;
}

int MemoryFile::Replay() {
    if (!pending_) {
        return 0;
    }
    struct stat st {};
    if (::fstat(journal_fd_, &st) != 0) {
        return errno;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint8_t header[kHeader];
    if (size >= kHeader) {
        if (const int err = ReadAllAt(journal_fd_, header, kHeader, 0)) {
            return err;
        }
        const std::uint64_t offset = Get64(header + 8);
        const std::uint64_t length = Get64(header + 16);
        if (std::memcmp(header, kMagic, 8) == 0 && length <= size - kHeader) {
            std::vector<std::uint8_t> bytes(length);
            if (const int err = ReadAllAt(journal_fd_, bytes.data(), length, kHeader)) {
                return err;
            }
            if (Get64(header + 24) == Checksum(header, bytes.data(), length)) {
                if (const int err = Apply(bytes.data(), length, offset)) {
                    return err;
                }
            }
        }
        if (const int err = Drop()) {
            return err;
        }
    }
    pending_ = false;
    return 0;
}

// Applied, or incomplete (the write never reached the file): either way the record is
// invalidated by clearing its magic. The file keeps its size, so later records are
// written and synced without a change of the file's length. Not synced: finishing the
// same write again after a crash changes nothing.
int MemoryFile::Drop() {
    static constexpr std::uint8_t kCleared[8] = {};
    return WriteAllAt(journal_fd_, kCleared, sizeof(kCleared), 0);
}

int MemoryFile::Read(void* buffer, std::size_t length, std::uint64_t offset) {
    if (const int err = Replay()) {
        return err;
    }
    return ReadAllAt(data_fd_, buffer, length, offset);
}

int MemoryFile::Write(const void* data, std::size_t length, std::uint64_t offset) {
    if (const int err = Replay()) {
        return err;
    }
    std::vector<std::uint8_t> record(kHeader + length);
    std::memcpy(record.data(), kMagic, 8);
    Put64(record.data() + 8, offset);
    Put64(record.data() + 16, length);
    std::memcpy(record.data() + kHeader, data, length);
    Put64(record.data() + 24, Checksum(record.data(), record.data() + kHeader, length));

    int err = Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Write, JournalPath(path_));
    if (err == 0) {
        err = WriteAllAt(journal_fd_, record.data(), record.size(), 0);
    }
    if (err == 0) {
        err = Kv8Fs::InjectedFault(Kv8Fs::WriteStage::Sync, JournalPath(path_));
    }
    if (err == 0 && ::fdatasync(journal_fd_) != 0) {
        err = errno;
    }
    if (err != 0) {
        // Not recorded: the file still holds the old bytes; forget the partial record.
        pending_ = Drop() != 0; // if that fails too, whatever is left is checked first
        return err;
    }
    pending_ = true;
    if (const int apply = Apply(record.data() + kHeader, length, offset)) {
        return apply; // recorded: the next use finishes it
    }
    pending_ = Drop() != 0;
    return 0;
}

} // namespace Kv8Save
