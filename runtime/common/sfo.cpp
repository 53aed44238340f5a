/*
 * Reads the game's parameter file and looks up keys in it. sfo_value reads at most the first 64
 * KiB of the file and hands the bytes to sfo_lookup, which checks the 20-byte header and then
 * walks the 16-byte index entries after it, matching each entry's NUL-ended key and copying out an
 * integer or a text value. Failures come back as an SfoStatus. sfo_value and sfo_check_readable
 * share one process-wide set of paths already reported, so a path gets at most one printed line,
 * whichever function meets the problem first.
 */
#include "runtime/common/sfo.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Only this many bytes are read or examined. sfo_lookup clamps size to it, so a larger buffer
// gives the same result as the file read by sfo_value.
constexpr std::size_t kSfoReadLimit = 65536;
// The magic is at 0, the key table offset at 8, the data table offset at 12 and the entry count at
// 16.
constexpr std::size_t kSfoHeaderBytes = 20;
// Each entry has a 16-bit key offset at 0, a 16-bit format at 2, a 32-bit length at 4 and a 32-bit
// data offset at 12.
constexpr std::size_t kSfoEntryBytes = 16;
constexpr std::uint16_t kSfoFormatInteger = 0x0404;

// Reads little-endian whatever the host's byte order: bytes 01 02 00 00 give 0x201, which is 513.
std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// True the first time a malformed file is reported: one line per file, however many keys
// are looked up in it.
bool FirstReportOf(const char* path) {
    // The mutex lets lookups on several threads share the set, so each path is inserted, and
    // reported, only once.
    static std::mutex lock;
    static std::set<std::string> reported;
    std::lock_guard guard(lock);
    return reported.insert(path).second;
}

void ReportUnreadable(const char* path, int error) {
    if (FirstReportOf(path)) {
        std::printf("Warning: cannot read the game's parameter file %s: %s\n", path,
                    std::strerror(error));
        std::fflush(stdout);
    }
}

} // namespace

bool sfo_check_readable(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // errno is captured before read or close can change it.
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
        char byte;
        if (::read(fd, &byte, 1) < 0) {
            error = errno;
        }
        ::close(fd);
    }
    if (error != 0) {
        ReportUnreadable(path, error);
    }
    return error == 0;
}

const char* sfo_status_text(SfoStatus status) {
    switch (status) {
    case SfoStatus::Found:
        return "found";
    case SfoStatus::NotFound:
        return "key not found";
    case SfoStatus::Unreadable:
        return "unreadable";
    case SfoStatus::TooShort:
        return "shorter than its 20-byte header";
    case SfoStatus::BadMagic:
        return "bad magic";
    case SfoStatus::NoEntries:
        return "no entries";
    case SfoStatus::Truncated:
        return "index runs past the end of the file";
    }
    return "unknown";
}

SfoStatus sfo_lookup(const std::uint8_t* data, std::size_t size, const char* key, char* text_out,
                     std::size_t text_capacity, std::uint32_t* int_out) {
    if (data == nullptr) {
        return SfoStatus::Unreadable;
    }
    if (size > kSfoReadLimit) {
        size = kSfoReadLimit;
    }
    if (size < kSfoHeaderBytes) {
        return SfoStatus::TooShort;
    }
    // The first four bytes must be a NUL followed by 'P', 'S', 'F'.
    if (data[0] != 0x00 || data[1] != 'P' || data[2] != 'S' || data[3] != 'F') {
        return SfoStatus::BadMagic;
    }
    // The table offsets are widened to 64 bits, so adding a 16-bit or 32-bit entry offset to them
    // cannot wrap.
    const std::uint64_t key_table = Le32(data + 8);
    const std::uint64_t data_table = Le32(data + 12);
    const std::uint32_t count = Le32(data + 16);
    if (count == 0) {
        return SfoStatus::NoEntries;
    }
    const std::size_t key_length = key != nullptr ? std::strlen(key) : 0;
    // Entries are checked in order, so a key that sits before the point where the index runs out
    // is still found; Truncated is returned only when the walk reaches that point.
    for (std::uint64_t index = 0; index < count; ++index) {
        const std::uint64_t entry_at = kSfoHeaderBytes + kSfoEntryBytes * index;
        // With size 52, entry 0 spans 20..36 and entry 1 spans 36..52; entry 2 would need bytes up
        // to 68, which exceeds 52, so it gives Truncated.
        if (entry_at + kSfoEntryBytes > size) {
            return SfoStatus::Truncated;
        }
        const std::uint8_t* entry = data + entry_at;
        const std::uint64_t key_at = key_table + Le16(entry + 0);
        const std::uint16_t format = Le16(entry + 2);
        const std::uint64_t length = Le32(entry + 4);
        const std::uint64_t value_at = data_table + Le32(entry + 12);
        // All sums are 64-bit, so nothing wraps around.
        if (key_at >= size || value_at + length > size) {
            // An entry that points outside the data is skipped, not treated as an error.
            continue;
        }
        // The key must end with a NUL inside the data to match.
        const std::size_t room = size - static_cast<std::size_t>(key_at);
        // Comparing key_length + 1 bytes includes the key's NUL, so "TITLE" does not match a
        // stored "TITLE_ID". The room test keeps those bytes inside the data. A null key matches
        // nothing.
        if (key == nullptr || key_length >= room ||
            std::memcmp(data + key_at, key, key_length + 1) != 0) {
            continue;
        }
        const std::uint8_t* value = data + value_at;
        // An integer entry goes to int_out only when int_out is given. Otherwise the entry falls
        // through to the text copy below, raw bytes included.
        if (int_out != nullptr && format == kSfoFormatInteger && length >= 4) {
            *int_out = Le32(value);
            return SfoStatus::Found;
        }
        if (text_out != nullptr && text_capacity != 0) {
            // The copy includes any NUL stored in the value. With length 10 and capacity 8, it
            // copies 7 bytes and then adds a NUL.
            const std::size_t n =
                static_cast<std::size_t>(length < text_capacity - 1 ? length : text_capacity - 1);
            std::memcpy(text_out, value, n);
            text_out[n] = '\0';
        }
        // The result is Found even when nothing could be delivered, because both outputs were null
        // or the capacity was 0.
        return SfoStatus::Found;
    }
    return SfoStatus::NotFound;
}

bool sfo_value(const char* path, const char* key, char* text_out, std::size_t text_capacity,
               std::uint32_t* int_out) {
    if (path == nullptr) {
        return false;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened gives false without any message.
    if (fd < 0) {
        return false;
    }
    std::vector<std::uint8_t> data(kSfoReadLimit);
    std::size_t got = 0;
    bool failed = false;
    // read may return fewer bytes than asked, so the loop goes on until the buffer is full or read
    // returns 0 at end of file. EINTR retries the read.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // errno is read before close can change it.
    const int read_error = failed ? errno : 0;
    ::close(fd);
    if (failed) {
        ReportUnreadable(path, read_error);
        return false;
    }
    const SfoStatus status = sfo_lookup(data.data(), got, key, text_out, text_capacity, int_out);
    if (status == SfoStatus::Found) {
        return true;
    }
    // NotFound is the ordinary miss and prints nothing. Any other status prints only if the shared
    // set has not yet seen this path.
    if (status != SfoStatus::NotFound && FirstReportOf(path)) {
        // A file cut short may still give the keys before the cut, so only the missing
        // values fall back.
        std::printf("Runtime: param.sfo %s is malformed (%s); values it does not give keep "
                    "their defaults\n",
                    path, sfo_status_text(status));
        std::fflush(stdout);
    }
    return false;
}
