#pragma once

// The menu's pages: the DISPLAY, GAME, MODS and ADVANCED tabs, the native options page and the
// native game-menu cell through which the game's own menus reach the host.

#include <atomic>
#include <string>
#include <vector>

#include "extras/vtport_overlay.h"

namespace VtOverlay {

/// Fills the menu's tab table and hooks with the pages (start-up).
void InstallPages();

Rows DisplayTab();
Rows GameTab();
Rows ModsTab();
Rows AdvancedTab();
/// Draws the native options page (with input when `interactive`).
void NativePage(bool interactive);
/// Paints one cell of the native page.
void DrawCell(ImDrawList* list, ImVec2 min, ImVec2 max, f32 scale, bool selected);

/// The choice a depth-of-field strength shows (0 "Off" .. 10 "100%").
s32 DofStep(s64 strength);
/// The choice a field of view shows (0 for 70% .. 16 for 150%).
s32 FovStep(s64 fov);
/// Queues SDL's quit event (the window thread then ends the run).
void PushQuit();

/// The "Achievement notices" row's setting comes from the extras; until a source is set the row
/// is not shown.
void SetAchievementNoticesSource(std::atomic<bool>* (*source)());
std::atomic<bool>* AchievementNoticesSetting();

// ---- Mods ----

struct ModRow {
    std::string name;
    std::string description;
    bool enabled = true;
};

/// The user folder (VT_GPU_USER_DIR, else the current folder), with a trailing separator.
std::string UserDir();
/// A file's bytes, empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
/// The string items of an array member of a JSON object text (empty when absent or invalid).
std::vector<std::string> JsonStringList(const std::string& text, const std::string& key);
/// The mods list file text for the rows and the master switch.
std::string ModsJson(const std::vector<ModRow>& rows, bool master);
/// Writes the list file whole; false (and a message) when it cannot be written.
bool SaveMods();

namespace Testing {
void ResetPages();
const std::vector<ModRow>& Mods();
bool ModsMaster();
bool ModsChanged();
/// Native page statics.
int NativeSelected();
int NativeFirstVisible();
} // namespace Testing

void ResetMods();
void ResetNativePage();

} // namespace VtOverlay

namespace VtNativeMenu {
/// Polls the native-menu cell once per present: opens the native page or saves and quits.
void Tick();
/// Asks the game to play a menu sound (1 cursor move or change, 2 decision).
void PlaySound(unsigned char id);
/// Forgets the cached cell (tests).
void Reset();
} // namespace VtNativeMenu
