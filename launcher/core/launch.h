// The game start: checks the dump and the port, converts the game on first
// start, completes kv8port.ini, runs the preparation tools, builds the host's
// environment and command line, and starts the host with its output in run.log.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/ini.h"
#include "launcher/core/paths.h"
#include "launcher/core/process.h"

namespace kv8l {

struct LaunchResult {
    // The started host: its pidfd (`handle`, a handle that names this process
    // and no other) and its id. -1 and 0 unless the host was started.
    ProcessInfo process;
    // Empty when the host was started; the first fatal step's message
    // otherwise; exactly kDryRun after a dry run.
    std::string error;
};

inline constexpr const char* kDryRun = "dry run";
inline constexpr const char* kGameIniHeader = "# kv8port settings (in-game menu: Insert)";
// The settings a new kv8port.ini starts with; missing keys are added to an
// existing one.
inline constexpr const char* kGameIniDefaults = "# kv8port settings (in-game menu: Insert)\n"
                                                "upscaler=off\n"
                                                "preset=0\n"
                                                "output_res=1920x1080\n"
                                                "frame_rate=60\n"
                                                "fullscreen=0\n"
                                                "show_fps=0\n"
                                                "object_motion=0\n"
                                                "menu_backdrop=0\n"
                                                "graphics_tab=1\n";

// Prepares and starts the game. Blocks until every tool has ended and the host
// is started (or, with `dryRun`, until everything is prepared: the command
// line and environment are then logged and nothing is started). Every step is
// logged to DATA/launcher.log and passed to `log` on the calling thread.
// `restarted`: started by the host's restart command; waits up to 10 seconds
// for the old host to end instead of refusing to start while it runs.
LaunchResult Launch(const Paths& paths, const LauncherSettings& settings, bool restarted,
                    const LineCallback& log, bool dryRun);

// The game patches that the display and physics settings ask for, and the name
// of the patch file built from them.
struct PatchPlan {
    std::string res; // output size, e.g. "2560x1080"; empty when not set
    int fps = 60;    // effective frame rate (minus 3 with VRR)
    std::vector<std::string> items;
    std::string hudSuffix, physicsSuffix, graphicsTabSuffix;

    // "patches-res-...-fps60-fov-cheats....bin"; a character that could take
    // the name out of its folder (or is not printable) becomes '_'.
    std::string FileName() const;
};

// `ini` is kv8port.ini's text; `physics` the physics mode (KV8_PHYSICS120 or
// the launcher setting); `pool` the model pool ("" for none).
PatchPlan PlanPatches(const std::string& ini, const std::string& physics, const std::string& pool,
                      bool graphicsTab);

} // namespace kv8l
