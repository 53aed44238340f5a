// The launcher's view of the mods: the mod folders with their mod.json and
// LINKDATA<n>/<entry>.bin replacement files, the user's choices in mods.json,
// and the scan that rebuilds the library from disk at most every 3 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "launcher/core/paths.h"

namespace kv8l {

struct ModEntry {
    std::string folder; // the replacement folder's name in upper case (LINKDATA0)
    std::int32_t entry = 0;
    std::uint64_t size = 0; // never 0
};

struct ModInfo {
    std::string id; // the mod folder's name; the key in mods.json
    std::string name;
    std::string author;
    std::string version;
    std::string description;
    std::string model_pool;
    std::vector<ModEntry> entries; // by folder, then entry
    std::vector<std::string> problems;
    std::vector<std::pair<std::string, std::string>> env;
    fs::path dir;
    fs::path preview;
    bool enabled = true;
};

struct ModLibrary {
    bool enabled = true;
    std::vector<ModInfo> mods; // top of the list first; the last one wins a conflict
    // Set when mods.json is there but cannot be read or parsed: the library then
    // holds the defaults, and SaveModsConfig leaves the file as it is.
    std::string config_error;
    // When the last scan started (interface clock seconds); -100.0 asks for a
    // scan at the next call. Other threads may store -100.0.
    std::atomic<double> scanned_at{-100.0};
};

// Rebuilds `library` from disk unless the last scan is less than 3 seconds of
// `now` old.
void ScanMods(ModLibrary& library, const Paths& paths, double now);

// The model pool that the mods switched on need (each mod's own switch; the
// library's switch is not looked at): the largest first size, at least
// 0x69000, and when any mod gives a second size, the largest second one, at
// least 0x19000 ("0x70000" or "0x70000,0x30000"). Empty when no mod that is on
// names a pool. Both the Mods page and the Play page show this value.
std::string MergedModelPool(const ModLibrary& library);

// The mods.json text for the library's state:
// {"enabled": ..., "order": [ids], "disabled": [ids]}, in one fixed layout.
// Ids are written with JsonQuoteName (and read back with JsonNameBytes), so a
// folder name that is not UTF-8 keeps its bytes, in the form the in-game menu
// reads and writes too.
std::string ModsConfigText(const ModLibrary& library);
// Writes it to Paths::ModsConfig through a temporary file; false without
// writing when the last scan could not read the file (`config_error`).
bool SaveModsConfig(const ModLibrary& library, const Paths& paths);

} // namespace kv8l
