#pragma once

// A zip archive read from memory: the central directory gives the entries in their index order,
// and an entry is extracted from its stored or raw-deflated data (zlib) and checked against its
// CRC-32. Archives of the Info-ZIP and Python kinds are read, with their ZIP64 fields; encrypted
// entries, other methods and entries larger than a bound are refused.

#include <optional>
#include <string>
#include <vector>

#include "common/types.h"

namespace Vulkan {

class ZipArchive {
public:
    /// What the central directory says of one entry.
    struct Entry {
        std::string name;
        u16 flags = 0;
        u16 method = 0;
        u32 crc32 = 0;
        u64 compressed_size = 0;
        u64 size = 0;
        u64 local_header_offset = 0;
    };

    /// The largest entry that is extracted.
    static constexpr u64 MaxEntrySize = 64ull << 20;

    /// Reads the archive's directory; no value when the bytes hold no end-of-directory record or
    /// a directory record runs past the archive or has a wrong signature.
    static std::optional<ZipArchive> Open(std::vector<u8> bytes);

    [[nodiscard]] std::size_t NumEntries() const {
        return entries.size();
    }
    [[nodiscard]] const Entry& GetEntry(std::size_t index) const {
        return entries[index];
    }

    /// The entry's bytes; no value when its local header is damaged, its data runs past the
    /// archive, its method is neither stored nor deflated, it is encrypted, it is larger than
    /// `max_size`, or the data does not inflate to exactly its size and CRC-32.
    [[nodiscard]] std::optional<std::vector<u8>> Extract(std::size_t index,
                                                         u64 max_size = MaxEntrySize) const;

private:
    ZipArchive() = default;

    std::vector<u8> data;
    std::vector<Entry> entries;
};

} // namespace Vulkan
