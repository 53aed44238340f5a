/*
 * Owns one host file through a C stdio stream. Open turns the access mode and file type into an
 * fopen mode string and keeps the path, which logging, Unlink and GetSize use later. The header's
 * templates read and write on the same stream and stop through the assertion on a stream error.
 * The other operations log a failure and report it as false, 0 or an error number. Moves hand the
 * stream over and reset the mapping handle, and the destructor closes whatever is still open.
 */
#include "common/io_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace Common::FS {

namespace {

constexpr const char* kLogClass = "Common.Filesystem";

std::string ErrnoText(int error) {
    return std::generic_category().message(error);
}

// The path as UTF-8 text (kept local: the user-folder table is not needed here).
std::string PathToUTF8String(const fs::path& path) {
    // In C++20 u8string returns char8_t text, hence the cast back to char.
    const auto text = path.u8string();
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

} // namespace

// An unknown file type gives the empty mode, which Open turns into EINVAL.
const char* AccessModeToStreamMode(FileAccessMode mode, FileType type) {
    const bool binary = type == FileType::BinaryFile;
    if (type != FileType::BinaryFile && type != FileType::TextFile) {
        return "";
    }
    switch (mode) {
    case FileAccessMode::Read:
        return binary ? "rb" : "r";
    // Both map to "r+", which never creates the file, so opening a missing file fails.
    case FileAccessMode::WriteExisting:
    case FileAccessMode::ReadWrite:
        return binary ? "r+b" : "r+";
    case FileAccessMode::Append:
        return binary ? "ab" : "a";
    case FileAccessMode::ReadAppend:
        return binary ? "a+b" : "a+";
    case FileAccessMode::Write:
        return binary ? "wb" : "w";
    }
    // Reached only for a mode value outside the enum.
    return "";
}

IOFile::IOFile() = default;

IOFile::IOFile(const std::string& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(fs::path(path), mode, type, flag);
}

IOFile::IOFile(std::string_view path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(fs::path(path), mode, type, flag);
}

IOFile::IOFile(const char* path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(fs::path(path), mode, type, flag);
}

IOFile::IOFile(const fs::path& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    Open(path, mode, type, flag);
}

IOFile::~IOFile() {
    Close();
}

// The source is left with a null stream, so its destructor closes nothing.
IOFile::IOFile(IOFile&& other) noexcept
    : file_{std::exchange(other.file_, nullptr)}, path_{std::move(other.path_)}, mode_{other.mode_},
      type_{other.type_} {
    other.path_.clear();
    // The mapping handle stays with its creator and is not carried over.
    other.file_mapping_ = 0;
}

// Swapping hands this object's previous stream to the source, which closes it when destroyed.
IOFile& IOFile::operator=(IOFile&& other) noexcept {
    std::swap(file_, other.file_);
    std::swap(path_, other.path_);
    std::swap(mode_, other.mode_);
    std::swap(type_, other.type_);
    file_mapping_ = 0;
    other.file_mapping_ = 0;
    return *this;
}

int IOFile::Open(const fs::path& path, FileAccessMode mode, FileType type, FileShareFlag flag) {
    // Closing first keeps a reopen from leaking the earlier stream. Path, mode and type are stored
    // even when the open fails, so the log and GetPath show the attempted path.
    Close();
    path_ = path;
    mode_ = mode;
    type_ = type;
    (void)flag; // no mandatory sharing modes on this host
    const char* stream_mode = AccessModeToStreamMode(mode, type);
    int error = 0;
    if (*stream_mode == '\0') {
        error = EINVAL;
    } else {
        // errno is cleared so a stale value is not reported; an fopen failure that sets no errno
        // reports EIO.
        errno = 0;
        file_ = std::fopen(path.c_str(), stream_mode);
        if (file_ == nullptr) {
            error = errno != 0 ? errno : EIO;
        }
    }
    if (file_ == nullptr) {
        LOG_ERROR(kLogClass, "Failed to open the file at path={}, error_message={}",
                  PathToUTF8String(path_), ErrnoText(error));
    }
    return error;
}

void IOFile::Close() {
    if (!IsOpen()) {
        return;
    }
    errno = 0;
    if (std::fclose(file_) != 0) {
        LOG_ERROR(kLogClass, "Failed to close the file at path={}, ec_message={}",
                  PathToUTF8String(path_), ErrnoText(errno));
    }
    // Cleared even when fclose fails, since fclose releases the stream whether or not it succeeds.
    file_ = nullptr;
    file_mapping_ = 0;
}

// Removes the directory entry by the stored path; the stream itself stays open, and a failure is
// only logged.
void IOFile::Unlink() {
    if (!IsOpen()) {
        return;
    }
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) {
        LOG_ERROR(kLogClass, "Failed to unlink the file at path={}, ec_message={}",
                  PathToUTF8String(path_), ec.message());
    }
}

uintptr_t IOFile::GetFileMapping() {
    const int fd = IsOpen() ? ::fileno(file_) : -1;
    if (fd < 0) {
        ASSERT_MSG(false, "{}", ErrnoText(IsOpen() ? errno : EBADF));
    }
    // The descriptor serves as the mapping handle (mmap takes it directly).
    file_mapping_ = static_cast<uintptr_t>(fd);
    return file_mapping_;
}

std::string IOFile::ReadString(std::size_t count) const {
    if (!IsOpen()) {
        return {};
    }
    // The buffer starts at count bytes and shrinks to what was read: count 10 with 4 bytes left
    // gives a 4-character text.
    std::string text(count, '\0');
    text.resize(ReadRaw(text.data(), count));
    return text;
}

bool IOFile::Flush() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (std::fflush(file_) != 0) {
        LOG_ERROR(kLogClass, "Failed to flush the file at path={}, ec_message={}",
                  PathToUTF8String(path_), ErrnoText(errno));
        return false;
    }
    return true;
}

bool IOFile::Commit() const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // fsync runs only when fflush succeeded, so the data goes on from the host to the storage
    // device as well as out of the stdio buffer.
    if (std::fflush(file_) != 0 || ::fsync(::fileno(file_)) != 0) {
        LOG_ERROR(kLogClass, "Failed to commit the file at path={}, ec_message={}",
                  PathToUTF8String(path_), ErrnoText(errno));
        return false;
    }
    return true;
}

bool IOFile::SetSize(u64 size) const {
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    // Flushing first keeps buffered data from landing after the truncation. A size above INT64_MAX
    // leaves errno at 0, so EINVAL is reported.
    if (std::fflush(file_) != 0 || size > static_cast<u64>(INT64_MAX) ||
        ::ftruncate(::fileno(file_), static_cast<off_t>(size)) != 0) {
        LOG_ERROR(kLogClass, "Failed to resize the file at path={}, size={}, ec_message={}",
                  PathToUTF8String(path_), size, ErrnoText(errno != 0 ? errno : EINVAL));
        return false;
    }
    return true;
}

u64 IOFile::GetSize() const {
    if (!IsOpen()) {
        return 0;
    }
    // The size is read through the path, so buffered writes are flushed first to be counted.
    std::fflush(file_);
    std::error_code ec;
    const auto size = fs::file_size(path_, ec);
    if (ec) {
        LOG_ERROR(kLogClass, "Failed to retrieve the file size of path={}, ec_message={}",
                  PathToUTF8String(path_), ec.message());
        return 0;
    }
    return static_cast<u64>(size);
}

bool IOFile::Seek(s64 offset, SeekOrigin origin) const {
    int whence;
    // The origin is checked before IsOpen, so an invalid origin stops the process even on a closed
    // file.
    switch (origin) {
    case SeekOrigin::SetOrigin:
        whence = SEEK_SET;
        break;
    case SeekOrigin::CurrentPosition:
        whence = SEEK_CUR;
        break;
    case SeekOrigin::End:
        whence = SEEK_END;
        break;
    default:
        UNREACHABLE_MSG("Impossible SeekOrigin {}", static_cast<u32>(origin));
    }
    if (!IsOpen()) {
        return false;
    }
    errno = 0;
    if (::fseeko(file_, static_cast<off_t>(offset), whence) != 0) {
        LOG_ERROR(kLogClass,
                  "Failed to seek the file at path={}, offset={}, origin={}, ec_message={}",
                  PathToUTF8String(path_), offset, static_cast<u32>(origin), ErrnoText(errno));
        return false;
    }
    return true;
}

s64 IOFile::Tell() const {
    if (!IsOpen()) {
        return 0;
    }
    const off_t position = ::ftello(file_);
    // An ftello failure (-1) also reads as 0, the same as the start of the file.
    return position < 0 ? 0 : static_cast<s64>(position);
}

void IOFile::ReadFailed() const {
    // errno is captured before anything else runs that could change it.
    const int error = errno;
    ASSERT_MSG(false, "Failed to read file, error = {}", ErrnoText(error));
    // Keeps the function from returning, as [[noreturn]] requires, should the assertion return.
    UNREACHABLE();
}

void IOFile::WriteFailed() const {
    const int error = errno;
    ASSERT_MSG(false, "Failed to write to file, error = {}", ErrnoText(error));
    UNREACHABLE();
}

u64 GetDirectorySize(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        return 0;
    }
    u64 total = 0;
    // The error_code overloads never throw. An iteration error ends the walk and keeps the total
    // summed so far.
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // Symlinks and anything that is not a regular file are skipped, and a file whose size
        // cannot be read adds nothing.
        if (it->is_symlink(entry_ec) || !it->is_regular_file(entry_ec)) {
            continue;
        }
        const auto size = it->file_size(entry_ec);
        if (!entry_ec) {
            total += static_cast<u64>(size);
        }
    }
    return total;
}

} // namespace Common::FS
