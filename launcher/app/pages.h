// The launcher's pages and the pieces of them that do not draw: the Play
// page's badges, run.log tail and start worker, the Game folder page's HD and
// DLSS texts and file removals.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "launcher/app/ui_look.h"
#include "launcher/app/ui_state.h"
#include "launcher/core/json.h"
#include "launcher/core/saves.h"

namespace kv8ui {

void PlayPage();
void FolderPage();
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

// --- Settings page ---

// The decimal integer at the start of a text (0 when there is none).
int LeadingInt(const std::string& text);
// The HUD row is for resolutions that are not 16:9 ("WxH").
bool HudRowAvailable(const std::string& outputRes);
// Frame pacing needs a frame rate of 61 or more.
bool PacingAvailable(int frameRate);
// The field-of-view slider: stored percent -> position 0..16 -> percent.
int FovPosition(int stored);
int FovValue(int position);
std::string FovText(int value);
// The depth-of-field slider: stored percent -> position 0..10, its text.
int DofPosition(int stored);
std::string DofText(int stored);
// The `button_icons` choices (Settings and Controllers pages).
const std::vector<Choice>& ButtonIconChoices();
// The counts the Settings page takes at most every 10 seconds.
struct SettingsCounts {
    double counted = -100.0;
    int hd = -1;
    int kv3r = -1;
};
SettingsCounts& SettingsCountsRef();
int HdCountRef();
int KvrCountRef();

// --- Saves page ---

// The backup with this folder name in the list, or null.
const kv8l::SaveBackup* FindBackup(const std::vector<kv8l::SaveBackup>& backups,
                                   const std::string& name);
// Reads both lists again when the last read is more than 4 seconds old (or forced).
void RefreshSaves(bool force);
// "Back up now" with the label field; the confirmed restore and delete of the
// requested backups (nothing when the named backup is gone). Each ends the
// request, sets the message and forces a refresh.
void BackupNow();
void ConfirmRestore();
void ConfirmDelete();
// The "##keep" entry for a stored `save_backups` value ("Off" for unknown ones).
int KeepIndex(const std::string& value);

// --- Mods page ---

// For each replaced (folder, entry), the names of the mods that are on (each
// mod's own switch) that replace it, in list order; `modsOn` gets their count.
using ReplaceMap = std::map<std::pair<std::string, std::int32_t>, std::vector<std::string>>;
ReplaceMap ReplacementMap(const kv8l::ModLibrary& library, int* modsOn);
// "2 of 3 mods enabled, 5 entries replaced, model pool 0x70000 (KV8_MODEL_POOL)".
std::string ModsSummary(const kv8l::ModLibrary& library);
// One line per entry that two or more mods replace, naming the winner.
std::vector<std::string> ConflictLines(const kv8l::ModLibrary& library);
// "LINKDATA0 : 12  1.5 MB"; "+3 more" beyond six entries (else empty).
std::string EntryBadge(const kv8l::ModEntry& entry);
std::string MoreEntriesText(std::size_t entries);
// The colour of one line of the mods tool's output.
std::uint32_t ToolLineColour(const std::string& line);
// Swaps two mods of the list; false (nothing done) for an index outside it.
bool MoveMod(kv8l::ModLibrary& library, int from, int to);
// Runs a tool of the port folder (`script` relative to it) with Python on the
// window's worker slot; its lines replace the tool output when it ends and
// the mod library is rescanned. Nothing while busy or in screenshot mode.
void RunPython(const fs::path& script, kv8l::ArgList args);
// The worker's body, on copies of the interpreter and the port folder.
void ToolWorker(kv8l::PythonInfo python, fs::path port, fs::path script, kv8l::ArgList args);
// Writes mods.json for the library (nothing in screenshot mode).
void WriteModsConfig();

// --- Controllers and Keyboard pages ---

// The Keyboard page's rows: movement first, then attacks and jump, guard and
// the rest, the camera last.
inline constexpr int kKeyboardOrder[kv8l::kActionCount] = {
    16, 17, 18, 19, 2, 3, 1, 0, 4, 5, 9, 6, 7, 11, 10, 14, 12, 15, 13, 8, 20, 21, 22, 23};
// Loads input.ini again when it changed on disk.
void ReloadInput();
// The kPadButtons entry of a stored name; "Not mapped" (the last) for others.
int PadButtonIndex(const std::string& name);
// A key button's caption: "press a key..." while captured, the key in upper
// case, or "-".
std::string KeyCaption(int action, int slot);
// The Controllers page's reset: pad buttons to their defaults, stick not inverted.
void ResetPadButtons(kv8l::InputConfig& config);
// The Keyboard page's reset: everything to the defaults but the pad buttons
// and the stick inversion.
void ResetKeys(kv8l::InputConfig& config);

// --- Achievements page ---

struct Achievement {
    std::string id;
    std::string name;
    std::string description;
    std::string unlockedText;
    std::string grade; // lower case
    fs::path icon;     // empty: the drawn trophy
    bool unlocked = false;
    bool hidden = false;
};
// The records of an achievements.json text; gives the error line (empty when
// the text was read). Icons are taken only as relative paths without "..",
// inside `user`.
std::string ParseAchievements(const std::string& text, const fs::path& user,
                              std::vector<Achievement>& out);
// Whether a text names a relative path without "..".
bool SafeRelativePath(const std::string& text);
// Reads achievements.json again when its time (ns) or size changed.
void LoadAchievements();
const std::vector<Achievement>& AchievementList();
const std::string& AchievementError();
// The grade badge's text ("Gold") and colour.
std::string GradeLabel(const std::string& grade);
std::uint32_t GradeColour(const std::string& grade);
// Two columns above 900 x scale of width, else one.
int AchievementColumns(float width, float scale);
// The filter: 0 all, 1 unlocked, 2 locked.
bool FilterPasses(int filter, bool unlocked);
void DrawTrophy(ImDrawList* dl, ImVec2 centre, float size, bool unlocked);

// --- DLSS and HD dialogs ---

inline constexpr std::uint64_t kHdDiskMargin = 64ull << 20;
bool DlssDownloadEnabled(bool consent, bool downloading, bool running);
// Free space covers the tool's figure plus 64 MiB (false, not a wrap, for a
// figure near 2^64).
bool HdDiskRoom(std::uint64_t free, std::uint64_t needed);
// One frame's consistent copy of the HD status numbers.
struct HdReport {
    bool known = false;
    std::uint64_t need = 0;
    std::uint64_t diskNeeded = 0;
    std::uint64_t diskFree = 0;
    std::int32_t done[3] = {};
    std::int32_t total[3] = {};
};
HdReport HdReportOf(const kv8l::HdState& hd);
// Pictures left to make (0 while the status is not known).
std::int64_t HdRemaining(const HdReport& report);
std::string HdStatusText(const HdReport& report);
std::string HdDiskLine(const HdReport& report);
bool HdBuildEnabled(const HdReport& report, bool consent, bool building, bool running);
// What an HD status query or build gets of the interface state.
kv8l::HdJob HdJobNow();
// Starts the DLSS download (nothing in screenshot mode).
void StartDlssInstall();

} // namespace kv8ui
