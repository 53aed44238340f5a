// The launcher program's modes: the command line, play mode (no window), the
// screenshot mode and the interface window.
#pragma once

#include <string>
#include <vector>

namespace kv8ui {

struct Options {
    enum class Mode { Normal, Play, Screenshot };
    Mode mode = Mode::Normal;
    bool restarted = false;
    bool dryRun = false;
    std::string folder; // screenshot mode's output folder
    int width = 1280;
    int height = 860;
    float scale = 1.0f;
};

// Largest screenshot side and scale accepted from the command line.
inline constexpr int kMaxShotSide = 8192;
inline constexpr float kMaxScale = 8.0f;

// args[0] is the program. The first "--play", or "--screenshot" with a
// following element, decides the mode; "--size WxH" and "--scale f" count
// after the screenshot folder. A size or scale that does not read (or is
// outside 1..8192 pixels, above 0 up to 8) keeps the value it would replace.
Options ParseArgs(const std::vector<std::string>& args);

// Play mode: starts the game, waits and gives the host's exit code. A failed
// start is written to standard error and shown in a message box (not with
// --restarted).
int RunPlay(const Options& options);
// Screenshot mode: one PNG per page; gives the number of pages not written,
// or 1 when no OpenGL context could be had.
int RunScreenshots(const Options& options);
// The interface window; gives 0, or 1 when the window cannot be made.
int RunWindow();

// The file name of a page's screenshot ("launcher_1_play.png").
std::string ShotName(int page);

// The window's interface scale for a display's DPI (1.0 at 96 DPI).
float ScaleForDpi(float dpi);

} // namespace kv8ui
