// KV8Launcher: the program entry and its modes.
//
// Play mode (--play) shows no window: it loads the launcher's settings, starts
// the game, waits for the host and ends with the host's exit code. With
// --dry-run it prepares everything, starts nothing and ends with 0 when the
// preparation ran through. With --restarted (the host's restart command) a
// failure is only logged, not reported.
//
// Screenshot mode (--screenshot DIR [--size WxH] [--scale f]) draws each page
// off screen into DIR/launcher_<n>_<page>.png and ends with the number of
// pages it could not write. Anything else opens the launcher window.
#include <string>
#include <vector>

#include "launcher/app/app.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const kv8ui::Options options = kv8ui::ParseArgs(args);
    switch (options.mode) {
    case kv8ui::Options::Mode::Play:
        return kv8ui::RunPlay(options);
    case kv8ui::Options::Mode::Screenshot:
        return kv8ui::RunScreenshots(options);
    case kv8ui::Options::Mode::Normal:
        break;
    }
    return kv8ui::RunWindow();
}
