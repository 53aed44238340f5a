// Checking the user's game dump: what the conversion tools and the host need,
// row by row, with the title read from sce_sys/param.sfo. Only reads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "launcher/core/text.h"

namespace kv8l {

struct Check {
    std::string name;
    std::string detail;
    bool ok = false;
    bool optional = false; // a failure is a warning only
};

struct GameInfo {
    std::string title;
    std::string version;
    std::string titleId;
    std::vector<Check> checks;
    bool ready = false;
};

using SfoParams = std::map<std::string, std::string>;

// Parameters of a param.sfo image; malformed parts are skipped, a malformed
// file gives an empty map. Integer parameters come as decimal text.
SfoParams ParseSfo(const std::string& bytes);
SfoParams ReadSfo(const fs::path& path);

GameInfo CheckGame(const fs::path& folder);

} // namespace kv8l
