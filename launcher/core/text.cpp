/*
 * Text, file and number helpers shared by the launcher. Strings are UTF-8 and paths are native
 * byte strings; Widen and Narrow convert to and from UTF-16 and replace invalid sequences. The
 * C-prefixed helpers and the formatters run in a cached C locale, so their output does not follow
 * the user's locale. Reads accept only regular files. WriteFileAtomic follows symbolic links and
 * writes through a temporary file and a rename. The remaining helpers format sizes and times and
 * read file times and folder sizes, giving 0 or "-" on failure.
 */
#include "launcher/core/text.h"

#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <locale.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/core/utf.h"

namespace kv8l {

namespace {

locale_t CLocale() {
    // Created once and kept for the process's lifetime. A function-local static makes its creation
    // thread-safe.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Switches the calling thread to the C locale for its lifetime.
class CLocaleScope {
public:
    // uselocale changes only the calling thread's locale, so other threads keep theirs. The
    // destructor restores the previous locale.
    CLocaleScope() : old_(uselocale(CLocale())) {}
    ~CLocaleScope() {
        uselocale(old_);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t old_;
};

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool WriteAll(int fd, std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    // write may take only part of the text. The loop continues where it stopped and retries calls
    // interrupted by a signal.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void SyncFolder(const fs::path& folder) {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Links followed at most on the way to a file, as the kernel allows.
constexpr int kMaxLinkHops = 40;

// The file that a write to `path` updates: `path` itself, or the end of its chain of
// symbolic links (a relative link target counts from the link's own folder). A link whose
// target is missing names the file to create. False for a chain that loops or runs longer
// than the kernel would follow.
bool WriteTarget(const fs::path& path, fs::path& out) {
    fs::path at = path;
    // A chain of 40 links resolves. If the 41st lookup still finds a link, the loop ends with
    // false.
    for (int hops = 0; hops <= kMaxLinkHops; ++hops) {
        struct stat st {};
        // A failed lstat means nothing is there, so that path is the file a write would create.
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = std::move(at);
            return true;
        }
        std::error_code ec;
        fs::path next = fs::read_symlink(at, ec);
        if (ec)
            return false;
        // A relative target is joined to the link's folder: link a/cfg pointing to ../real.ini
        // gives a/../real.ini.
        at = next.is_absolute() ? std::move(next) : at.parent_path() / next;
    }
    return false;
}

} // namespace

Wide Widen(std::string_view text) {
    Wide out;
    if (text.empty())
        return out;
    // For valid input, UTF-16 never needs more units than UTF-8 has bytes, so this reserve is
    // enough.
    out.reserve(text.size());
    utf::DecodeUtf8(text, [&](char32_t cp, bool valid, std::size_t, std::size_t) {
        utf::AppendUtf16(out, valid ? cp : utf::kReplacement);
    });
    return out;
}

std::string Narrow(std::u16string_view text) {
    std::string out;
    if (text.empty())
        return out;
    // UTF-8 may need up to three bytes per UTF-16 unit, so this is only a starting size.
    out.reserve(text.size());
    utf::DecodeUtf16(text, [&](char32_t cp, bool valid) {
        utf::AppendUtf8(out, valid ? cp : utf::kReplacement);
    });
    return out;
}

std::string PathText(const fs::path& path) {
    // The native path is already a byte string, so nothing is converted, and the bytes need not be
    // valid UTF-8.
    return path.native();
}

fs::path TextPath(std::string_view text) {
    return fs::path(std::string(text));
}

// Removes only ASCII whitespace. Bytes of multibyte UTF-8 characters are never taken for spaces.
std::string Trim(std::string text) {
    std::size_t end = text.size();
    while (end > 0 && IsSpace(static_cast<unsigned char>(text[end - 1])))
        --end;
    text.resize(end);
    std::size_t begin = 0;
    while (begin < text.size() && IsSpace(static_cast<unsigned char>(text[begin])))
        ++begin;
    text.erase(0, begin);
    return text;
}

// Lowers ASCII letters only, independent of the locale. Non-ASCII bytes stay as they are.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

namespace {

// Opens a regular file for reading; -1 for anything else. Folders, devices
// and pipes are not files the launcher reads.
int OpenRegular(const fs::path& path, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The type is checked on the opened descriptor, so the file that is tested is the one that is
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

bool ReadTail(const fs::path& path, std::uint64_t maxBytes, std::string& out,
              std::uint64_t& fileSize) {
    struct stat st {};
    const int fd = OpenRegular(path, st);
    if (fd < 0)
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A 10000-byte file with maxBytes 4096 is read from offset 5904. A file no larger than
    // maxBytes is read whole.
    const std::uint64_t from = size > maxBytes ? size - maxBytes : 0;
    std::string data(static_cast<std::size_t>(size - from), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        const ssize_t n =
            ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR)
            continue;
        // At end of file the loop stops, so a file that shrank after fstat gives a shorter result.
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(got);
    out = std::move(data);
    // fileSize is the size at opening, which lets a caller tell how much was left out.
    fileSize = size;
    return true;
}

bool ReadText(const fs::path& path, std::string& out) {
    struct stat st {};
    const int fd = OpenRegular(path, st);
    if (fd < 0)
        return false;
    std::string data;
    // st_size only sizes the reserve. The loop reads until end of file, whatever the size turns
    // out to be.
    if (st.st_size > 0)
        data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    out = std::move(data);
    return true;
}

bool WriteFileAtomic(const fs::path& path, std::string_view text) {
    // A settings file may be a link the user keeps elsewhere: the link stays and the file
    // it leads to is replaced.
    fs::path file;
    if (!WriteTarget(path, file))
        return false;
    std::error_code ec;
    const fs::path parent = file.parent_path();
    if (!parent.empty())
        fs::create_directories(parent, ec); // a failure shows in the next step

    fs::path tmp = file;
    tmp += ".tmp";
    // The umask narrows the 0666 permissions.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return false;
    // The data is synced before the rename, so a crash leaves either the old file or the complete
    // new one at that name.
    const bool written = WriteAll(fd, text) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed)
        return false;

    // A target without write permission is write-protected: it is not replaced.
    struct stat st {};
    // 0222 covers the owner, group and other write bits. A file with none of them set is not
    // replaced.
    if (::stat(file.c_str(), &st) == 0 && (st.st_mode & 0222) == 0)
        return false;
    if (::rename(tmp.c_str(), file.c_str()) != 0)
        return false;
    // Syncing the folder makes the rename itself durable.
    SyncFolder(parent);
    return true;
}

std::string CFormat(const char* format, ...) {
    CLocaleScope scope;
    char buffer[256];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    // The text is first formatted into a 256-byte stack buffer. A longer result is formatted a
    // second time into a string of exact size, and that is why args was copied before this call
    // used it.
    const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    std::string out;
    // A negative count is a formatting error and gives an empty string.
    if (n < 0) {
        va_end(copy);
        return out;
    }
    if (static_cast<std::size_t>(n) < sizeof(buffer)) {
        out.assign(buffer, static_cast<std::size_t>(n));
    } else {
        // One extra byte holds the NUL that vsnprintf writes; it is removed afterwards.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), format, copy);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(copy);
    return out;
}

double CStrtod(const char* text, char** end) {
    // Parses with "." as the decimal point whatever the user's locale.
    return strtod_l(text, end, CLocale());
}

long long CStrtoll(const char* text, char** end, int base) {
    return strtoll_l(text, end, base, CLocale());
}

unsigned long long CStrtoull(const char* text, char** end, int base) {
    return strtoull_l(text, end, base, CLocale());
}

// Binary units: 1536 gives "2 KB" (1.5 rounded by %.0f), and 5242880 gives "5.0 MB".
std::string FormatBytes(std::uint64_t n) {
    if (n < 1024ull)
        return CFormat("%llu bytes", static_cast<unsigned long long>(n));
    if (n < 1024ull * 1024)
        return CFormat("%.0f KB", static_cast<double>(n) / 1024.0);
    if (n < 1024ull * 1024 * 1024)
        return CFormat("%.1f MB", static_cast<double>(n) / 1048576.0);
    return CFormat("%.2f GB", static_cast<double>(n) / 1073741824.0);
}

std::string FormatTime(std::int64_t seconds) {
    // Zero and negative times, and times that localtime_r cannot convert, show as "-".
    if (seconds <= 0)
        return "-";
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr)
        return "-";
    char buffer[64];
    CLocaleScope scope;
    const std::size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M", &local);
    return std::string(buffer, n);
}

// Whole seconds only. A missing file or a time before the epoch gives 0.
std::uint64_t FileTimeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    if (st.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

FileStamp FileStampOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FileStamp();
    FileStamp stamp;
    // Nanoseconds since the epoch, plus the size. A failed stat gives a default FileStamp.
    stamp.ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    return stamp;
}

std::uint64_t TreeSize(const fs::path& path) {
    std::error_code ec;
    // status follows links: a link to a file counts its target's size. Anything other than a file
    // or folder gives 0.
    const fs::file_status status = fs::status(path, ec);
    if (ec)
        return 0;
    if (fs::is_regular_file(status)) {
        const std::uintmax_t size = fs::file_size(path, ec);
        return ec ? 0 : static_cast<std::uint64_t>(size);
    }
    if (!fs::is_directory(status))
        return 0;
    std::uint64_t sum = 0;
    fs::recursive_directory_iterator it(path, ec);
    if (ec)
        return 0;
    const fs::recursive_directory_iterator end;
    while (it != end) {
        std::error_code entryEc;
        // An error partway through returns the sum counted so far, not 0.
        if (it->is_regular_file(entryEc)) {
            const std::uintmax_t size = it->file_size(entryEc);
            if (entryEc)
                return sum;
            sum += static_cast<std::uint64_t>(size);
        } else if (entryEc) {
            return sum;
        }
        it.increment(ec);
        if (ec)
            return sum;
    }
    return sum;
}

} // namespace kv8l
