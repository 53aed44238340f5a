// Text, file and time helpers shared by every part of the launcher.
//
// The launcher keeps its own text as UTF-8 byte strings. Wide text is UTF-16
// (std::u16string); the conversions between the two are real conversions that
// replace malformed input by U+FFFD. On Linux a path's native text is its byte
// string, which PathText and TextPath pass through unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv8l {

using Wide = std::u16string;
namespace fs = std::filesystem;

// UTF-8 -> UTF-16. Every maximal ill-formed subsequence becomes one U+FFFD.
Wide Widen(std::string_view text);
// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD.
std::string Narrow(std::u16string_view text);

// The path's native text as UTF-8 (on Linux: its bytes, unchanged).
std::string PathText(const fs::path& path);
// A path from UTF-8 text.
fs::path TextPath(std::string_view text);

// Without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string Trim(std::string text);
// Only 'A'..'Z' are lowered.
std::string Lower(std::string text);

// Whole file, byte-exact. False (and `out` untouched) when the path cannot be
// opened as a regular file.
bool ReadText(const fs::path& path, std::string& out);
// The last `maxBytes` bytes of a regular file (all of a smaller one) and the
// file's size. False (`out` untouched) when the path cannot be opened as a
// regular file.
bool ReadTail(const fs::path& path, std::uint64_t maxBytes, std::string& out,
              std::uint64_t& fileSize);

// Writes `text` to path + ".tmp" (creating missing parent folders), flushes it
// to disk and renames it over `path`. True when `path` now holds exactly the
// text. A target without any write permission bit counts as write-protected:
// the call then fails and leaves the .tmp file beside it. A symbolic link stays a
// link: the file at the end of its chain (created when missing) is the one replaced,
// its .tmp beside it; a chain of links that loops fails.
bool WriteFileAtomic(const fs::path& path, std::string_view text);

// "512 bytes", "2 KB", "56.3 MB", "3.00 GB" (units of 1024).
std::string FormatBytes(std::uint64_t bytes);
// Local time "%Y-%m-%d %H:%M"; "-" for 0 and negative times.
std::string FormatTime(std::int64_t seconds);

// Last-write time in whole seconds since 1970 (following links), 0 when the
// path cannot be examined or lies before 1970.
std::uint64_t FileTimeOf(const fs::path& path);
// Last-write time to the nanosecond and size, to tell any rewrite of a file
// apart from the state last seen (a rewrite within the same second included).
// Both 0 when the path cannot be examined.
struct FileStamp {
    std::int64_t ns = 0;
    std::uint64_t size = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp FileStampOf(const fs::path& path);
// Size of a regular file, or the sum of all regular files below a folder.
// A walk error ends the walk with the sum reached so far.
std::uint64_t TreeSize(const fs::path& path);

// printf-style formatting in the C locale, whatever the process locale is.
std::string CFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// strtod / strtol in the C locale.
double CStrtod(const char* text, char** end);
long long CStrtoll(const char* text, char** end, int base);
unsigned long long CStrtoull(const char* text, char** end, int base);

} // namespace kv8l
