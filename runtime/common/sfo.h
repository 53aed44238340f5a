#pragma once

// Reader of the game's parameter file (param.sfo).

#include <cstddef>
#include <cstdint>

/// Why a parameter file lookup gave no value.
enum class SfoStatus {
    Found,      ///< the key was found and delivered
    NotFound,   ///< a well-formed file without the key
    Unreadable, ///< the file could not be opened or read
    TooShort,   ///< fewer than 20 bytes
    BadMagic,   ///< not a parameter file
    NoEntries,  ///< an entry count of 0
    Truncated,  ///< the index ends before the entry count says
};

/// Looks up one key in a parameter file held in memory (at most the first
/// 65,536 bytes are looked at). Integer keys (format 0x0404, length >= 4) go
/// to int_out when given; otherwise up to text_capacity - 1 bytes of the value
/// and a NUL go to text_out when it is given with a non-zero capacity. Every
/// offset is checked against the data, also when the sums would wrap; entries
/// pointing outside the data are skipped.
SfoStatus sfo_lookup(const std::uint8_t* data, std::size_t size, const char* key, char* text_out,
                     std::size_t text_capacity, std::uint32_t* int_out);

/// Looks up one key in the parameter file at path. True when the key was
/// found (and delivered where possible). A malformed file gives false and, the first
/// time it is met, prints "Runtime: param.sfo %s is malformed (%s); values it does not
/// give keep their defaults\n"; a missing file gives false silently.
bool sfo_value(const char* path, const char* key, char* text_out, std::size_t text_capacity,
               std::uint32_t* int_out);

/// Checks that the parameter file at path can be opened and read; when it cannot,
/// prints "Warning: cannot read the game's parameter file %s: %s\n" with the system's
/// reason (once per file: sfo_value says the same of a file it cannot read) and gives
/// false.
bool sfo_check_readable(const char* path);

/// A short English description of a status ("too short", ...).
const char* sfo_status_text(SfoStatus status);
