// The launcher interface's one process-wide state record `g`, its start-up
// load and the small operations on it that several pages share: keeping the
// copy of kv8port.ini current, saving launcher.ini, the throttled checks, the
// one-key write of a game setting, the log store and the folder picker.
//
// Everything runs on the interface thread except where a member says it is
// shared with a worker: those are atomics or sit behind a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/dlss.h"
#include "launcher/core/game_check.h"
#include "launcher/core/hd.h"
#include "launcher/core/ini.h"
#include "launcher/core/input_config.h"
#include "launcher/core/mods.h"
#include "launcher/core/paths.h"
#include "launcher/core/process.h"
#include "launcher/core/python.h"
#include "launcher/core/saves.h"

struct ImFont;

namespace kv8ui {

namespace fs = std::filesystem;

inline constexpr int kPageCount = 8;
inline constexpr std::size_t kLogLimit = 600;
inline constexpr std::size_t kRunLogLimit = 300;
inline constexpr std::size_t kEditBufferSize = 1024;
inline constexpr const char* kGameIniSaveHeader = "# kv8port settings (in-game menu: Insert)";

// An image loaded for drawing: a GL texture name (0 when the image did not load).
struct Texture {
    unsigned int id = 0;
    int width = 0;
    int height = 0;
};

// An integer rectangle in window pixels (left, top, right, bottom).
struct IntRect {
    int left = 0, top = 0, right = 0, bottom = 0;
};

struct UiState {
    // The window and its look.
    void* window = nullptr; // SDL_Window* (the hidden one in screenshot mode)
    float scale = 1.0f;
    bool screenshotMode = false;

    kv8l::Paths paths;
    kv8l::IniFile launcherIni;
    kv8l::IniFile gameIni;
    kv8l::FileStamp gameIniStamp;
    kv8l::LauncherSettings settings;
    int page = 0;

    // Check results (RefreshChecks). checksTime is also stored by the DLSS
    // and HD workers (-100.0: check again at once).
    fs::path checkedGameDir;
    kv8l::GameInfo gameInfo;
    kv8l::PythonInfo pythonInfo;
    fs::path dllDir;
    bool librariesFound = false; // in dllDir, or by the system's loader
    bool converted = false;
    bool bridgePresent = false;
    bool dlssInstalled = false;
    bool frameGenFile = false;
    std::atomic<double> checksTime{-100.0};

    kv8l::DlssState dlss;
    kv8l::HdState hd;

    // The one background worker: the game start or a tool run.
    std::thread worker;
    std::atomic<bool> busy{false};
    // The game that the start worker started: alive flag and process, both
    // changed only under gameLock, so a stop never signals a process whose
    // handle was already closed.
    std::mutex gameLock;
    std::atomic<bool> gameAlive{false};
    kv8l::ProcessInfo gameProcess;

    // Log store, run.log tail and tool output, under logLock.
    std::mutex logLock;
    std::deque<std::string> log;
    std::vector<std::string> runLog;
    std::vector<std::string> toolOutput;
    double lastRunLogRead = -100.0;

    std::atomic<bool> gameRunning{false};
    double lastRunningCheck = -100.0;
    std::atomic<bool> stopRequest{false};
    std::atomic<bool> closeRequest{false};

    kv8l::ModLibrary mods;

    // The Saves page: the lists, the last action's line (red when it failed)
    // and the label field. The restore and delete requests hold the chosen
    // backup's folder name (empty: none), so a list refresh between the click
    // and the confirmation cannot point them at another backup.
    std::vector<kv8l::SaveSlot> saves;
    std::vector<kv8l::SaveBackup> backups;
    double savesRefresh = -100.0;
    std::string savesMessage;
    bool savesFailed = false;
    char backupLabel[96] = {};
    std::string restoreRequest;
    std::string deleteRequest;

    // The Keyboard page's key capture (-1: none).
    int captureAction = -1;
    int captureSlot = 0;
    bool resetKeysRequest = false;
    float captureCancel[4] = {0, 0, 0, 0};

    char gameDirEdit[kEditBufferSize] = {};
    char pythonEdit[kEditBufferSize] = {};
    char dllDirEdit[kEditBufferSize] = {};
    char extraEnvEdit[kEditBufferSize] = {};

    std::map<std::string, Texture> textures;

    IntRect dragArea;
    float titleButtonsWidth = 0.0f;

    // The interface clock; tests put their own clock here.
    std::function<double()> clock;
    // Asks the window to close without asking (the start worker with
    // close_on_play); set by the window, a no-op without one.
    std::function<void()> postForcedClose;
    // Asks the window to close as its close button does.
    std::function<void()> postClose;
    // Minimise / maximise-or-restore the window.
    std::function<void(int)> windowCommand;
};

extern UiState g;
extern kv8l::InputConfig g_input;

// Seconds of the interface clock (ImGui's time unless a test clock is set).
double Now();

// The start-up load: folders, launcher.ini, the page (kept within 0..7), the
// extra-environment buffer, kv8port.ini and input.ini.
void LoadState();
// Re-reads kv8port.ini when forced or when its time or size changed.
void ReloadGameIni(bool force);
// Writes launcher.ini (with the current page); nothing in screenshot mode.
void SaveLauncher();
// Runs the checks; unforced calls at most every 5 seconds.
void RefreshChecks(bool force);
// Writes one key of kv8port.ini when its value changes.
void SetGame(const std::string& key, const std::string& value);

// Appends one line to the log store (any thread); the oldest line goes once
// there are more than 600.
void AddLog(const std::string& line);
std::vector<std::string> LogLines();

// The folder (or .zip file, or program) picker. OpenPicker starts it for
// the caller's key unless one is open; the answer comes on a later frame:
// PickerAnswer gives true once, with the chosen path in `out`, when the
// picker opened for `key` was confirmed. A cancelled picker changes nothing.
// The picker is zenity when it is on PATH (run with an argument vector on a
// thread of its own), else the built-in browser drawn by DrawFolderBrowser.
enum class PickKind { Folder, ZipFile, Program };
void OpenPicker(const std::string& key, const std::string& title, PickKind kind);
bool PickerAnswer(const std::string& key, std::string& out);
bool PickerOpen();
void DrawFolderBrowser();
// Waits for a picker thread and forgets its answer (tests).
void ClosePicker();
// Leaves a picker that is still open to end with the process (the window
// closes while zenity is open).
void AbandonPicker();

// The zenity command line for a picker.
kv8l::ArgList ZenityArgs(const std::string& zenity, const std::string& title, PickKind kind);

} // namespace kv8ui
