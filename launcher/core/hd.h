// HD texture builds: the set folder and its marker of finished levels, the
// external tool's command line, its status query and build workers, and the
// "@" line protocol through which the tool reports.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "launcher/core/paths.h"
#include "launcher/core/process.h"
#include "launcher/core/python.h"

namespace kv8l {

inline constexpr const char* kHdMarker = "kv8-hd-set.txt";
inline constexpr const char* kHdCancelFile = "hd-build.cancel";
inline constexpr std::array<const char*, 3> kHdLevelNames = {
    "Level 1: menus and HUD", "Level 2: banners and titles", "Level 3: text"};

struct HdState {
    std::uint32_t levels = 0;
    bool request = false;
    bool consent = false;
    std::atomic<bool> building{false};
    std::atomic<bool> cancel{false};
    std::atomic<bool> querying{false};
    std::atomic<bool> known{false};
    std::atomic<std::uint64_t> need{0};
    std::atomic<std::uint64_t> diskNeeded{0};
    std::atomic<std::uint64_t> diskFree{0};
    std::atomic<std::uint64_t> downloaded{0};
    std::atomic<std::uint64_t> downloadTotal{0};
    std::array<std::atomic<std::int32_t>, 3> done{};
    std::array<std::atomic<std::int32_t>, 3> total{};
    std::atomic<std::int32_t> eta{0};
    std::mutex lock; // guards the texts below and failed
    std::string message;
    bool failed = false;
    std::string texture;
    std::string gpu;
    std::string queryError;
};

// What a query or build needs of the launcher besides the state.
struct HdJob {
    Paths paths;
    PythonInfo python;
    fs::path game;                 // the checked game folder
    bool gameRunning = false;      // a build is refused while the game runs
    LineCallback log;              // the launcher's log
    std::function<void()> recheck; // asks for fresh checks (the marker changed)
};

// The set folder: data/user/textures/hd.
fs::path HdDir(const Paths& paths);
// Bit N-1 set for every complete level N (1..3) of the marker; 0 without a
// valid marker.
std::uint32_t HdLevelsInstalled(const Paths& paths);
// The interpreter, the tool and its arguments, without the mode.
ArgList HdCommand(const HdJob& job);

// Starts the status query ("--status") on a worker of its own; nothing when a
// query or a build runs or no interpreter was found.
void HdStatus(HdState& state, HdJob job);
// Starts a build ("--download") on a worker of its own; nothing while a build
// or query runs or the game runs.
void BuildHd(HdState& state, HdJob job);
// Handles one output line of the tool on the worker.
void HdLine(HdState& state, const HdJob& job, const std::string& line, std::string& error,
            std::string& last);

} // namespace kv8l
