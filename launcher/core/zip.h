// Safe extraction of zip archives (stored and deflated entries).
#pragma once

#include <cstdint>
#include <string>

#include "launcher/core/text.h"

namespace kv8l {

struct ZipLimits {
    std::uint64_t maxTotal = 4ull << 30; // bytes of all entries together
    std::uint32_t maxEntries = 100000;
};

// Extracts `archive` into the folder `target`, which must not exist yet. The
// archive is unpacked into a staging folder beside the target that becomes
// the target only when every entry was written and checked, so a refused or
// broken archive leaves nothing behind. Refused: names that are absolute,
// hold "..", a backslash or a drive letter, or are empty; links and other
// special entries; encrypted or ZIP64 archives; unknown methods; a CRC
// mismatch; more entries or more bytes than `limits` allow (declared or
// actually inflated). False with `error` set.
bool ExtractZip(const fs::path& archive, const fs::path& target, const ZipLimits& limits,
                std::string& error);

} // namespace kv8l
