/*
 * Holds the launcher's global state `g` and its input configuration, with calls that load and save
 * the two ini files, refresh the environment checks, keep a bounded log and run one shared path
 * picker. LoadState must run first, because it finds the paths every other call reads. The picker
 * is a single static record guarded by its mutex. OpenPicker starts either zenity on a worker
 * thread or the in-window browser that DrawFolderBrowser draws each frame, and the caller polls
 * PickerAnswer with its key. ClosePicker or AbandonPicker ends the worker before shutdown.
 */
#include "launcher/app/ui_state.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include <imgui.h>

namespace kv8ui {

UiState g;
kv8l::InputConfig g_input;

namespace {

// Truncates the text to leave room for the terminator; an empty text gives an empty string.
void CopyToBuffer(char* buffer, const std::string& text) {
    const std::size_t n = std::min(text.size(), kEditBufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// The picker shared by every page: one open at a time.
struct Picker {
    // Guards every field below; the worker thread takes it only after zenity exits.
    std::mutex lock;
    std::string key;   // the caller that opened it; empty when none is open
    bool open = false; // zenity runs or the built-in browser shows
    bool builtIn = false;
    bool zipFile = false; // a file is picked, not a folder
    PickKind kind = PickKind::Folder;
    std::string title;
    std::optional<std::string> answer; // confirmed path, waiting for its caller
    // Worker running zenity; it is joined before the next open or in ClosePicker.
    std::thread thread;
    // The built-in browser's folder and text field.
    fs::path folder;
    char field[kEditBufferSize] = {};
};
Picker picker;

} // namespace

// Checked in this order: an injected clock when set, then ImGui's time while a context exists,
// otherwise seconds since the first call that reached the steady clock.
double Now() {
    if (g.clock)
        return g.clock();
    if (ImGui::GetCurrentContext() != nullptr)
        return ImGui::GetTime();
    using namespace std::chrono;
    static const steady_clock::time_point start = steady_clock::now();
    return duration<double>(steady_clock::now() - start).count();
}

void LoadState() {
    g.paths = kv8l::FindPaths();
    g.launcherIni.Load(g.paths.LauncherIni());
    g.settings.Load(g.launcherIni);
    // A stored page outside 0..kPageCount-1 is clamped into range.
    g.page = std::clamp(g.settings.page, 0, kPageCount - 1);
    CopyToBuffer(g.extraEnvEdit, g.settings.extra_env);
    // Forced, so the file is read whatever the stored stamp holds.
    ReloadGameIni(true);
    g_input.Load(g.paths.InputIni());
}

void ReloadGameIni(bool force) {
    const kv8l::FileStamp stamp = kv8l::FileStampOf(g.paths.Ini());
    // Skips the reload when the file's stamp equals the one from the last load or save.
    if (!force && stamp == g.gameIniStamp)
        return;
    g.gameIni.Load(g.paths.Ini());
    g.gameIniStamp = stamp;
}

void SaveLauncher() {
    // Screenshot mode writes nothing to disk.
    if (g.screenshotMode)
        return;
    g.settings.page = g.page;
    g.settings.Store(g.launcherIni);
    g.launcherIni.Save(kv8l::kLauncherIniHeader);
}

void RefreshChecks(bool force) {
    const double now = Now();
    // Runs at most once per 5 seconds unless forced. Example: after a check at 10.0, calls are
    // skipped until 15.0.
    if (!force && now - g.checksTime.load() < 5.0)
        return;
    g.checksTime.store(now);
    // An empty game_dir setting means the default game folder.
    g.checkedGameDir =
        !g.settings.game_dir.empty() ? kv8l::TextPath(g.settings.game_dir) : g.paths.DefaultGame();
    g.gameInfo = kv8l::CheckGame(g.checkedGameDir);
    g.pythonInfo = kv8l::FindPython(g.settings.python);
    g.dllDir = kv8l::FindDllDir(g.paths, g.settings.dll_dir);
    g.librariesFound = kv8l::LibrariesFound(g.dllDir);
    const fs::path out = g.paths.data / "out";
    // Counts as converted only when both output files exist.
    g.converted = kv8l::IsFile(out / "boot-linked.bin") && kv8l::IsFile(out / "content.bin");
    const fs::path folder = g.paths.host.parent_path();
    g.bridgePresent = kv8l::IsFile(folder / kv8l::kDlssBridge);
    const std::vector<kv8l::DlssFile>& files = kv8l::DlssFiles();
    // The runtime counts as installed only together with the bridge.
    g.dlssInstalled = g.bridgePresent && kv8l::IsFile(folder / kv8l::kDlssRuntime);
    // Tests the second entry of DlssFiles when the list has one; otherwise false.
    g.frameGenFile = files.size() > 1 && kv8l::IsFile(folder / fs::path(files[1].name));
    g.hd.levels = kv8l::HdLevelsInstalled(g.paths);
}

void SetGame(const std::string& key, const std::string& value) {
    // Reloads first, so an outside edit of the file is not overwritten with stale content.
    ReloadGameIni(false);
    // The default stands for a missing key, so an absent key is written even when the value equals
    // the caller's default. An unchanged value returns without a save.
    if (g.gameIni.Get(key, std::string(1, '\x01')) == value)
        return;
    g.gameIni.Set(key, value);
    // In screenshot mode the change stays in memory only.
    if (g.screenshotMode)
        return;
    g.gameIni.Save(kGameIniSaveHeader);
    // Restamping after our own save keeps the next ReloadGameIni from reading the file back.
    g.gameIniStamp = kv8l::FileStampOf(g.paths.Ini());
}

void AddLog(const std::string& line) {
    std::lock_guard lock(g.logLock);
    g.log.push_back(line);
    // Drops the oldest lines beyond kLogLimit.
    while (g.log.size() > kLogLimit)
        g.log.pop_front();
}

// Copies under the lock, so the caller can iterate while other threads append.
std::vector<std::string> LogLines() {
    std::lock_guard lock(g.logLock);
    return std::vector<std::string>(g.log.begin(), g.log.end());
}

kv8l::ArgList ZenityArgs(const std::string& zenity, const std::string& title, PickKind kind) {
    kv8l::ArgList args = {kv8l::Widen(zenity), u"--file-selection",
                          kv8l::Widen("--title=" + title)};
    switch (kind) {
    case PickKind::Folder:
        args.push_back(u"--directory");
        break;
    case PickKind::ZipFile:
        args.push_back(u"--file-filter=Mod archive (*.zip) | *.zip");
        break;
    case PickKind::Program:
        args.push_back(u"--file-filter=python3 | python*");
        break;
    }
    return args;
}

void OpenPicker(const std::string& key, const std::string& title, PickKind kind) {
    std::lock_guard lock(picker.lock);
    // One picker at a time: an open request while one is running is ignored, even from another
    // key.
    if (picker.open)
        return;
    // A finished worker has already cleared `open` at its end, so this join is short.
    if (picker.thread.joinable())
        picker.thread.join();
    picker.key = key;
    picker.title = title;
    // Program picks are file picks too.
    picker.zipFile = kind != PickKind::Folder;
    picker.kind = kind;
    picker.answer.reset();
    picker.open = true;
    const std::string zenity = kv8l::FindInPath("zenity", std::getenv("PATH"));
    // With no zenity on PATH, the built-in browser is used.
    picker.builtIn = zenity.empty();
    if (picker.builtIn) {
        std::error_code ec;
        // Starts in HOME when it is set, otherwise in the working directory.
        picker.folder = fs::current_path(ec);
        if (const char* home = std::getenv("HOME"))
            picker.folder = home;
        picker.field[0] = '\0';
        return;
    }
    const kv8l::ArgList args = ZenityArgs(zenity, title, kind);
    try {
        // The arguments are copied into the thread, and the worker keeps only the first output
        // line.
        picker.thread = std::thread([args] {
            std::string first;
            bool haveLine = false;
            const int code = kv8l::RunCapture(args, fs::path(), kv8l::CurrentEnvironment(),
                                              [&](const std::string& line) {
                                                  if (!haveLine) {
                                                      first = line;
                                                      haveLine = true;
                                                  }
                                              });
            std::lock_guard lock(picker.lock);
            // An answer is posted only for exit code 0 with a nonempty first line; any other
            // result just closes the picker.
            if (code == 0 && haveLine && !first.empty())
                picker.answer = first;
            picker.open = false;
        });
    } catch (const std::system_error&) {
        // If the thread cannot start, the picker closes with no answer.
        picker.open = false;
    }
}

bool PickerAnswer(const std::string& key, std::string& out) {
    std::lock_guard lock(picker.lock);
    // Answers go only to the key that opened the picker, and each answer is handed out once.
    if (!picker.answer || picker.key != key)
        return false;
    out = *picker.answer;
    picker.answer.reset();
    picker.key.clear();
    return true;
}

bool PickerOpen() {
    std::lock_guard lock(picker.lock);
    return picker.open;
}

void ClosePicker() {
    std::thread thread;
    {
        std::lock_guard lock(picker.lock);
        // The thread is moved out under the lock and joined without it, because the worker takes
        // the lock before it finishes; joining while holding the lock would deadlock.
        thread = std::move(picker.thread);
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(picker.lock);
    picker.open = false;
    // Any pending answer is discarded.
    picker.answer.reset();
    picker.key.clear();
}

void AbandonPicker() {
    std::lock_guard lock(picker.lock);
    // Detaches a still-running worker so shutdown does not wait for zenity; the worker still
    // writes the static picker when it finishes.
    if (picker.thread.joinable())
        picker.thread.detach();
}

void DrawFolderBrowser() {
    {
        std::lock_guard lock(picker.lock);
        // Checked under a short lock that is released before the popup calls.
        if (!picker.open || !picker.builtIn)
            return;
    }
    const char* id = "Choose##picker";
    // Opens the modal on the first frame it is needed; later frames find it already open.
    if (!ImGui::IsPopupOpen(id))
        ImGui::OpenPopup(id);
    const ImVec2 size(640 * g.scale, 440 * g.scale);
    ImGui::SetNextWindowSize(size, ImGuiCond_Appearing);
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing,
                            ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal(id, nullptr, ImGuiWindowFlags_NoSavedSettings))
        return;
    std::lock_guard lock(picker.lock);
    ImGui::TextWrapped("%s", picker.title.c_str());
    ImGui::TextDisabled("%s", kv8l::PathText(picker.folder).c_str());
    std::optional<fs::path> go;
    bool choose = false;
    bool cancel = false;
    // Leaves room below the list for two rows: the file field and the buttons.
    const float listHeight =
        ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeightWithSpacing() * 2;
    if (ImGui::BeginChild("entries", ImVec2(0, listHeight), true)) {
        // Hides the parent entry at the filesystem root.
        if (picker.folder.has_parent_path() && picker.folder != picker.folder.root_path()) {
            if (ImGui::Selectable(".."))
                go = picker.folder.parent_path();
        }
        std::vector<fs::directory_entry> entries;
        std::error_code ec;
        // The folder is read again every frame. A read error ends the listing and keeps what was
        // gathered so far.
        for (auto it = fs::directory_iterator(picker.folder, ec);
             !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::error_code typeEc;
            const bool folder = it->is_directory(typeEc);
            const std::string name = kv8l::PathText(it->path().filename());
            // Files are listed only for file picks: names ending in .zip for archives, and names
            // starting with python for programs.
            const bool zip = !folder && (picker.kind == PickKind::ZipFile
                                             ? it->path().extension() == ".zip"
                                             : picker.kind == PickKind::Program &&
                                                   name.compare(0, 6, "python") == 0);
            if (folder || zip)
                entries.push_back(*it);
        }
        // Sorted by name, with folders and files mixed together.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return a.path().filename() < b.path().filename();
        });
        for (const fs::directory_entry& entry : entries) {
            std::error_code typeEc;
            const bool folder = entry.is_directory(typeEc);
            const std::string name = kv8l::PathText(entry.path().filename()) + (folder ? "/" : "");
            if (ImGui::Selectable(name.c_str(), false, ImGuiSelectableFlags_AllowDoubleClick)) {
                if (folder) {
                    // Navigation is stored in `go` and applied after the list is drawn, so the
                    // folder being listed does not change mid-draw.
                    go = entry.path();
                } else {
                    // A single click fills the field; a double click also confirms.
                    CopyToBuffer(picker.field, kv8l::PathText(entry.path()));
                    if (ImGui::IsMouseDoubleClicked(0))
                        choose = true;
                }
            }
        }
    }
    ImGui::EndChild();
    if (picker.zipFile) {
        ImGui::SetNextItemWidth(-1);
        ImGui::InputTextWithHint("##pickfile", "file", picker.field, sizeof(picker.field));
    }
    if (ImGui::Button(picker.zipFile ? "Open" : "Choose this folder"))
        choose = true;
    ImGui::SameLine();
    if (ImGui::Button("Cancel"))
        cancel = true;
    if (go)
        picker.folder = *go;
    if (choose) {
        const std::string path =
            picker.zipFile ? std::string(picker.field) : kv8l::PathText(picker.folder);
        // A file pick needs an existing file; an invalid entry leaves the dialog open.
        if (!path.empty() && (!picker.zipFile || kv8l::IsFile(kv8l::TextPath(path)))) {
            // Posted for PickerAnswer; clearing `open` lets a new picker start.
            picker.answer = path;
            picker.open = false;
            ImGui::CloseCurrentPopup();
        }
    } else if (cancel) {
        picker.open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace kv8ui
