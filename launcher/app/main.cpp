// KV8Launcher: the program entry and its modes.
//
// Play mode (--play) shows no window: it loads the launcher's settings, starts
// the game, waits for the host and ends with the host's exit code. With
// --dry-run it prepares everything, starts nothing and ends with 0 when the
// preparation ran through. With --restarted (the host's restart command) a
// failure is only logged, not reported on standard error.
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/core/ini.h"
#include "launcher/core/launch.h"
#include "launcher/core/paths.h"
#include "launcher/core/process.h"

namespace {

int PlayMode(int argc, char** argv) {
    bool restarted = false;
    bool dryRun = false;
    for (int i = 0; i < argc; ++i) {
        restarted = restarted || std::strcmp(argv[i], "--restarted") == 0;
        dryRun = dryRun || std::strcmp(argv[i], "--dry-run") == 0;
    }
    const kv8l::Paths paths = kv8l::FindPaths();
    kv8l::IniFile ini;
    ini.Load(paths.LauncherIni());
    kv8l::LauncherSettings settings;
    settings.Load(ini);

    kv8l::LaunchResult result =
        kv8l::Launch(paths, settings, restarted, kv8l::LineCallback(), dryRun);
    if (dryRun) {
        return result.error == kv8l::kDryRun ? 0 : 1;
    }
    if (result.process.pid > 0) {
        const int code = kv8l::WaitProcess(result.process);
        kv8l::CloseProcess(result.process);
        return code;
    }
    if (!restarted) {
        std::fprintf(stderr, "The game could not start:\n%s\n", result.error.c_str());
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--play") == 0) {
            return PlayMode(argc, argv);
        }
        if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) {
            break;
        }
    }
    std::fprintf(stderr,
                 "KV8Launcher: this build has no launcher window; start the game with --play "
                 "[--dry-run] [--restarted]\n");
    return 2;
}
