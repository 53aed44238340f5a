// The launcher's pages and the pieces of them that do not draw: the Play
// page's badges, run.log tail and start worker, the Game folder page's HD and
// DLSS texts and file removals.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/app/ui_state.h"

namespace kv8ui {

void PlayPage();
void FolderPage();
// Pages that the next work fills in; for now each shows its title.
void SettingsPage();
void ControllersPage();
void KeyboardPage();
void ModsPage();
void SavesPage();
void AchievementsPage();

// --- Play page ---

struct BadgeText {
    std::string text;
    std::uint32_t rgb;
};
// The six badges over the PLAY button, from kv8port.ini and the mods.
std::vector<BadgeText> PlayBadges(const kv8l::IniFile& ini, const kv8l::ModLibrary& mods);
// Mods that are on (0 while the library is switched off).
int ModsOn(const kv8l::ModLibrary& mods);
// The detail of the "Mods" row of the ready card.
std::string ModsRowDetail(const kv8l::ModLibrary& mods);

inline constexpr std::size_t kRunLogTailBytes = 48 * 1024;
// The last lines of run.log: at most the last 48 KiB, split at LF with one CR
// removed per line, a partial first line dropped when the file is longer,
// the last 300 kept. False (lines untouched) when the file cannot be opened.
bool ReadRunLogTail(const fs::path& path, std::vector<std::string>& lines);

// PLAY: starts the start worker with copies of the folders and settings.
void StartGame();
// The start worker's body (its own thread): Launch, then wait and report.
void StartWorker(kv8l::Paths paths, kv8l::LauncherSettings settings);
// Ends the game that the worker started, when it still runs.
void StopGame();
// The line logged when the game ended.
std::string GameEndLine(const std::string& runLog, int exitCode);

// --- Game folder page ---

// The HD row's detail for a level mask.
std::string HdLevelsText(std::uint32_t levels);
// "about a minute", "about 12 minutes", "about 2 h 5 min".
std::string HdEtaText(std::int32_t seconds);
// Removes the HD set's files (.dds, .part, the marker) from the set folder,
// not its subfolders; gives the number removed.
int RemoveHdFiles(const fs::path& folder);
// Download percent, never dividing by zero.
int DlssPercent(std::uint64_t received, std::uint64_t total);
// Writes a cancel file ("cancel", no line end); errors are ignored.
void WriteCancelFile(const fs::path& path);

} // namespace kv8ui
