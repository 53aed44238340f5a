/*
 * Reads the title parameters out of a param.sfo image and builds the row-by-row check of a game
 * folder. ParseSfo walks a fixed header and fixed-size entries and tests every read against the
 * buffer size; ReadSfo only loads the file for it. CheckGame stops after a single failed row when
 * the folder is unset or absent. Otherwise it adds rows for eboot.bin, the title, the four
 * LINKDATA archive pairs, sce_module and the movie folder, and sets ready from the rows that are
 * not optional.
 */
#include "launcher/core/game_check.h"

#include <cstdint>
#include <cstring>

#include "launcher/core/paths.h"

namespace kv8l {

namespace {

// The header is 20 bytes, with the magic at 0, the key table offset at 8, the data table offset at
// 12 and the entry count at 16. Entries follow it at 16 bytes each.
constexpr std::uint64_t kHeaderSize = 20;
constexpr std::uint64_t kEntrySize = 16;
// Caps a corrupt count so the loop cannot run billions of times; entries past the 1024th are
// ignored.
constexpr std::uint32_t kMaxEntries = 1024;

// No bounds check here: every caller first makes sure that at+4 (or at+2 for Le16) lies within the
// string.
std::uint32_t Le32(const std::string& b, std::uint64_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t Le16(const std::string& b, std::uint64_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + at;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

} // namespace

SfoParams ParseSfo(const std::string& b) {
    SfoParams params;
    // All offset sums are formed in 64 bits, so no sum of 32-bit fields wraps.
    const std::uint64_t size = b.size();
    // Fewer than 20 bytes or a wrong magic gives an empty map, which CheckGame reports as missing
    // or unreadable.
    if (size < kHeaderSize || std::memcmp(b.data(), "\0PSF", 4) != 0)
        return params;
    const std::uint64_t keyTable = Le32(b, 8);
    const std::uint64_t dataTable = Le32(b, 12);
    std::uint32_t count = Le32(b, 16);
    if (count == 0)
        return params;
    if (count > kMaxEntries)
        count = kMaxEntries;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Example: entry 2 starts at 20 + 16*2 = 52. The loop stops at the first entry that runs
        // past the end of the buffer.
        const std::uint64_t entry = kHeaderSize + kEntrySize * i;
        if (entry + kEntrySize > size)
            break;
        // The key offset is 16 bits relative to the key table, and the value offset is 32 bits
        // relative to the data table; all sums are formed in 64 bits.
        const std::uint64_t keyPos = keyTable + Le16(b, entry);
        const std::uint16_t format = Le16(b, entry + 2);
        const std::uint64_t used = Le32(b, entry + 4);
        const std::uint64_t valuePos = dataTable + Le32(b, entry + 12);
        // A key starting past the end skips only this entry. A key with no NUL runs to the end of
        // the buffer.
        if (keyPos >= size)
            continue;
        const std::size_t keyEnd = b.find('\0', static_cast<std::size_t>(keyPos));
        std::string key =
            b.substr(static_cast<std::size_t>(keyPos),
                     keyEnd == std::string::npos ? std::string::npos : keyEnd - keyPos);
        // Both formats are taken as text: `used` bytes are copied and cut at the first NUL, so
        // padding after the string is dropped.
        if (format == 0x0004 || format == 0x0204) {
            if (valuePos + used > size)
                continue;
            std::string value =
                b.substr(static_cast<std::size_t>(valuePos), static_cast<std::size_t>(used));
            const std::size_t nul = value.find('\0');
            if (nul != std::string::npos)
                value.resize(nul);
            // A later entry with the same key overwrites the earlier one.
            params[std::move(key)] = std::move(value);
        } else if (format == 0x0404) {
            // A 32-bit integer is stored as decimal text, and "0" is stored when its four bytes
            // lie past the end. Entries of any other format are dropped.
            params[std::move(key)] = valuePos + 4 <= size ? std::to_string(Le32(b, valuePos)) : "0";
        }
    }
    return params;
}

SfoParams ReadSfo(const fs::path& path) {
    std::string bytes;
    if (!ReadText(path, bytes))
        return {};
    return ParseSfo(bytes);
}

GameInfo CheckGame(const fs::path& folder) {
    GameInfo info;
    // An unset or missing folder yields one failed row and leaves ready false, so no other row is
    // checked.
    if (folder.empty()) {
        info.checks.push_back({"Game folder", "not chosen", false, false});
        return info;
    }
    if (!IsFolder(folder)) {
        info.checks.push_back({"Game folder", "not found", false, false});
        return info;
    }
    // Any error gives size 0, so an unreadable file shows as 0 bytes rather than failing the row.
    auto sizeOf = [](const fs::path& p) -> std::uint64_t {
        std::error_code ec;
        const std::uintmax_t n = fs::file_size(p, ec);
        return ec ? 0 : static_cast<std::uint64_t>(n);
    };

    const fs::path eboot = folder / "eboot.bin";
    if (IsFile(eboot)) {
        info.checks.push_back({"eboot.bin", FormatBytes(sizeOf(eboot)), true, false});
    } else {
        info.checks.push_back({"eboot.bin", "missing (a decrypted dump is needed)", false, false});
    }

    const SfoParams sfo = ReadSfo(folder / "sce_sys" / "param.sfo");
    auto param = [&](const char* name) -> std::string {
        const auto it = sfo.find(name);
        return it == sfo.end() ? std::string() : it->second;
    };
    info.title = param("TITLE");
    // APP_VER wins whenever the key exists, even with an empty value; VERSION is used only when it
    // is absent.
    info.version = sfo.count("APP_VER") ? param("APP_VER") : param("VERSION");
    info.titleId = param("TITLE_ID");
    if (sfo.empty()) {
        info.checks.push_back({"sce_sys/param.sfo", "missing or unreadable", false, false});
    } else if (info.titleId == kTitleId) {
        std::string detail = info.title;
        if (!info.version.empty())
            detail += "  (version " + info.version + ")";
        info.checks.push_back({"Title " + info.titleId, detail, true, false});
    } else {
        info.checks.push_back({"Title " + (info.titleId.empty() ? std::string("?") : info.titleId),
                               "the port is made for KVXX00001 (KV8 TQ Complete Edition)", false,
                               false});
    }

    std::string missing;
    std::uint64_t archiveBytes = 0;
    // An archive counts only when both its .IDX and .BIN exist, and only .BIN sizes are summed.
    // Example: with LINKDATA1 and LINKDATA3 absent the row reads "missing: LINKDATA1, LINKDATA3".
    for (const char* name : {"LINKDATA", "LINKDATA1", "LINKDATA2", "LINKDATA3"}) {
        const fs::path idx = folder / (std::string(name) + ".IDX");
        const fs::path bin = folder / (std::string(name) + ".BIN");
        if (IsFile(idx) && IsFile(bin)) {
            archiveBytes += sizeOf(bin);
        } else {
            if (!missing.empty())
                missing += ", ";
            missing += name;
        }
    }
    if (missing.empty()) {
        info.checks.push_back(
            {"Game archives (LINKDATA)", "4 archives, " + FormatBytes(archiveBytes), true, false});
    } else {
        info.checks.push_back({"Game archives (LINKDATA)", "missing: " + missing, false, false});
    }

    // sce_module is required, while the movie row is optional, so a missing movie folder warns but
    // does not block ready.
    info.checks.push_back({"sce_module", "", IsFolder(folder / "sce_module"), false});
    const bool movies = IsFolder(folder / "movie");
    info.checks.push_back({"Movies", movies ? "" : "missing (cutscene movies)", movies, true});

    info.ready = true;
    for (const Check& c : info.checks) {
        if (!c.ok && !c.optional)
            info.ready = false;
    }
    return info;
}

} // namespace kv8l
