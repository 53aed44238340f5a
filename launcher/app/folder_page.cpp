// The Game folder page: the dump and its check rows, the port's files (host,
// converted game, data folder, DLSS, HD textures) and the tool paths.
#include <bit>
#include <cstring>
#include <fstream>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"

namespace kv8ui {

// Describes the HD build state from a bitmask in which each of the low three bits stands for one
// finished level. The values 0 and 7 get their own text, and every other value counts its set
// bits, so levels 5 gives "2 of 3 levels". Bits above the third are masked off before counting.
std::string HdLevelsText(std::uint32_t levels) {
    if (levels == 0)
        return "not built (optional): made on this PC from your own game files";
    if (levels == 7)
        return "built on this PC (menus and HUD, banners, text)";
    return "partly built (" + std::to_string(std::popcount(levels & 7u)) +
           " of 3 levels, usable): Build makes the rest";
}

// Turns a remaining time in seconds into text. Under 90 s gives "about a minute". Below an hour it
// rounds to the nearest minute, so 150 s gives (150+30)/60 = 3 minutes. From an hour up it splits
// into whole hours and truncated minutes, so 3725 s gives 1 h 2 min.
std::string HdEtaText(std::int32_t eta) {
    if (eta < 90)
        return "about a minute";
    if (eta >= 3600)
        return "about " + std::to_string(eta / 3600) + " h " + std::to_string((eta % 3600) / 60) +
               " min";
    return "about " + std::to_string((eta + 30) / 60) + " minutes";
}

// Deletes the HD texture files from one folder, without descending into subfolders, and returns
// how many were removed. Every filesystem call takes an error code, so nothing throws. A failed
// listing ends the loop, and an entry whose type can't be read or that fails to delete is skipped
// and not counted.
int RemoveHdFiles(const fs::path& folder) {
    int removed = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code typeEc;
        if (!it->is_regular_file(typeEc))
            continue;
        const fs::path name = it->path().filename();
        const std::string ext = kv8l::PathText(name.extension());
        // Only .dds files, .part files and the marker file are touched; anything else in the
        // folder stays.
        if (ext == ".dds" || ext == ".part" || name == kv8l::kHdMarker) {
            std::error_code removeEc;
            if (fs::remove(it->path(), removeEc))
                ++removed;
        }
    }
    return removed;
}

// Whole percent of a download, truncated: 512 of 2048 bytes gives 25. The total is raised to at
// least 1 so an unknown total of 0 can't divide by zero; the result is then the received count
// times 100.
int DlssPercent(std::uint64_t received, std::uint64_t total) {
    return static_cast<int>(static_cast<double>(received) * 100.0 /
                            static_cast<double>(std::max<std::uint64_t>(total, 1)));
}

// Creates the file, or empties an existing one, and writes the word cancel into it. A failure to
// open is not reported.
void WriteCancelFile(const fs::path& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "cancel";
}

namespace {

// Seeds an edit buffer from a saved setting only while the buffer is empty, so text being typed is
// not overwritten each frame. Edits store their trimmed text back into the setting, so a field the
// user clears leaves an empty setting and stays empty. The copy is cut to kEditBufferSize - 1
// bytes and always ends with a terminator.
void FillBuffer(char* buffer, const std::string& setting) {
    if (buffer[0] == '\0' && !setting.empty()) {
        const std::size_t n = std::min(setting.size(), kEditBufferSize - 1);
        std::memcpy(buffer, setting.data(), n);
        buffer[n] = '\0';
    }
}

// Unlike FillBuffer this always overwrites the buffer, with a path from the file picker; the same
// truncation rule applies.
void SetBuffer(char* buffer, const std::string& text) {
    const std::size_t n = std::min(text.size(), kEditBufferSize - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

// Draws one wrapped text block in a colour. A wrap position of 0 wraps at the window's right edge.
// Both pushes are popped in reverse order so later widgets keep the old style.
void Coloured(std::uint32_t rgb, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, Rgb(rgb));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

// Draws the game folder row and its check results. When BeginCard returns false, EndCard is
// skipped to keep the pair matched.
void GameCard() {
    const float s = g.scale;
    if (!BeginCard("gamefolder", "Game (KVXX00001)"))
        return;
    // Refilling is skipped while any widget is active so it can't interfere with the user's own
    // typing in this field.
    if (!ImGui::IsAnyItemActive() && g.gameDirEdit[0] == '\0')
        FillBuffer(g.gameDirEdit, g.settings.game_dir);
    const fs::path def = g.paths.DefaultGame();
    const std::string hint = !def.empty() ? "Detected: " + kv8l::PathText(def)
                                          : std::string("Choose the folder that holds eboot.bin");
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 240 * s);
    // InputText reports true on every changed character, so each keystroke saves the settings and
    // reruns RefreshChecks with true.
    if (ImGui::InputTextWithHint("##gamedir", hint.c_str(), g.gameDirEdit, kEditBufferSize)) {
        g.settings.game_dir = kv8l::Trim(g.gameDirEdit);
        SaveLauncher();
        RefreshChecks(true);
    }
    ImGui::SameLine();
    // Browse is disabled while a picker is already open, so at most one question is pending.
    // PickerAnswer is polled every frame under the same "gamedir" key that OpenPicker used.
    ImGui::BeginDisabled(g.screenshotMode || PickerOpen());
    if (ImGui::Button("Browse..."))
        OpenPicker("gamedir", "Choose the game folder (KVXX00001, with eboot.bin)",
                   PickKind::Folder);
    ImGui::EndDisabled();
    std::string picked;
    if (PickerAnswer("gamedir", picked)) {
        g.settings.game_dir = picked;
        SetBuffer(g.gameDirEdit, picked);
        SaveLauncher();
        RefreshChecks(true);
    }
    ImGui::SameLine();
    // Open uses the folder of the last check, not the edit text, and does nothing in screenshot
    // mode, though the button still shows.
    ImGui::BeginDisabled(g.checkedGameDir.empty());
    if (ImGui::Button("Open") && !g.screenshotMode)
        kv8l::OpenInShell(g.checkedGameDir);
    ImGui::EndDisabled();
    Gap(6);
    if (!g.gameInfo.title.empty()) {
        PushFontSized(FontKind::Heading, 20);
        ImGui::TextColored(RgbVec(colour::kGold), "%s", g.gameInfo.title.c_str());
        ImGui::PopFont();
    }
    for (const kv8l::Check& check : g.gameInfo.checks)
        StatusLine(check.ok, check.name, check.detail, check.optional);
    if (g.gameInfo.ready)
        Coloured(colour::kGreen, "This folder is ready.");
    EndCard();
}

// Shows the HD texture state, then either the live progress of a build or the buttons to start one
// and to remove the results. Progress counters are atomics read once per frame, while gpu,
// texture, message and failed are touched only under hd.lock.
void HdSection() {
    // Time of the first click on Remove; a second click within 5 s removes. The start value of
    // -100 keeps the button unarmed at launch. A click at 12.0 arms it, one at 15.5 (3.5 s later)
    // removes, and one at 18.0 is too late and just arms again.
    static double armed = -100.0;
    const float s = g.scale;
    kv8l::HdState& hd = g.hd;
    const std::uint32_t levels = hd.levels;
    StatusLine(levels != 0, "HD textures", HdLevelsText(levels), true);
    const bool running = g.gameRunning.load();
    if (hd.building.load()) {
        const float barWidth = ImGui::GetContentRegionAvail().x - 24 * s;
        const std::uint64_t downloaded = hd.downloaded.load();
        const std::uint64_t downloadTotal = hd.downloadTotal.load();
        // While bytes remain, downloaded is below downloadTotal, so the total is above 0 and the
        // division is sound. Equal counts, including both 0, go on to the level bars.
        if (downloaded < downloadTotal) {
            Coloured(colour::kAmber,
                     "Downloading the upscaler (ncnn from PyPI, 4x-UltraSharp from its author's "
                     "repository): " +
                         kv8l::FormatBytes(downloaded) + " of " + kv8l::FormatBytes(downloadTotal));
            ImGui::ProgressBar(static_cast<float>(static_cast<double>(downloaded) /
                                                  static_cast<double>(downloadTotal)),
                               ImVec2(barWidth, 18 * s), "");
        } else {
            long long doneSum = 0, totalSum = 0;
            for (std::size_t i = 0; i < 3; ++i) {
                const int done = hd.done[i].load();
                const int total = hd.total[i].load();
                doneSum += done;
                totalSum += total;
                // A level counts as ready only when it has a known total and done has reached it;
                // a total of 0 draws an empty bar.
                const bool complete = total > 0 && done >= total;
                ImGui::TextColored(RgbVec(complete ? colour::kGreen : colour::kText), "%s",
                                   kv8l::kHdLevelNames[i]);
                const std::string overlay = std::to_string(done) + " / " + std::to_string(total) +
                                            (complete ? "  (ready)" : "");
                ImGui::ProgressBar(total > 0 ? static_cast<float>(done) / static_cast<float>(total)
                                             : 0.0f,
                                   ImVec2(barWidth, 18 * s), overlay.c_str());
            }
            ImGui::TextColored(RgbVec(colour::kGold), "All levels");
            const std::string overlay =
                std::to_string(doneSum) + " / " + std::to_string(totalSum) + " textures";
            ImGui::ProgressBar(totalSum > 0 ? static_cast<float>(static_cast<double>(doneSum) /
                                                                 static_cast<double>(totalSum))
                                            : 0.0f,
                               ImVec2(barWidth, 18 * s), overlay.c_str());
        }
        // The strings are copied under the lock, and the lock is released before drawing so the
        // builder waits only for the copy.
        std::string gpu, texture;
        {
            std::lock_guard lock(hd.lock);
            gpu = hd.gpu;
            texture = hd.texture;
        }
        const int eta = hd.eta.load();
        // A negative eta means no estimate yet.
        std::string line = eta < 0 ? "Starting the upscaler..." : "Time left: " + HdEtaText(eta);
        if (!gpu.empty())
            line += "   On: " + gpu;
        if (!texture.empty())
            line += "   Now: " + texture;
        Coloured(colour::kMuted, line);
        const bool cancelling = hd.cancel.load();
        ImGui::BeginDisabled(cancelling);
        const bool cancel = ImGui::Button(cancelling ? "Stopping..." : "Cancel");
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::TextColored(RgbVec(colour::kMuted),
                           "What is finished stays; Build goes on from there.");
        // The atomic flag is set and a cancel file is written in the data folder.
        if (cancel) {
            hd.cancel.store(true);
            WriteCancelFile(g.paths.data / kv8l::kHdCancelFile);
        }
        // While building, the build and remove buttons and the last message are not drawn.
        return;
    }
    // Levels 0 and 7 say Build; a partly built set says Continue.
    const char* buildLabel =
        levels == 0 || levels == 7 ? "Build HD textures..." : "Continue building HD textures...";
    ImGui::BeginDisabled(running || g.screenshotMode || !g.gameInfo.ready);
    const bool build = ImGui::Button(buildLabel);
    ImGui::EndDisabled();
    // Build only records a new request and clears any earlier consent. The status query runs at
    // once only if no build or query is under way and a Python command was found.
    if (build) {
        hd.request = true;
        hd.consent = false;
        if (!hd.building.load() && !hd.querying.load() && g.pythonInfo.found &&
            !g.pythonInfo.command.empty()) {
            kv8l::HdStatus(hd, HdJobNow());
        }
    }
    if (levels != 0) {
        ImGui::SameLine();
        const double now = Now();
        const bool armedNow = now - armed < 5.0;
        ImGui::BeginDisabled(running || g.screenshotMode);
        const bool clicked =
            ImGui::Button(armedNow ? "Click again to remove them" : "Remove HD textures");
        ImGui::EndDisabled();
        if (clicked) {
            if (armedNow) {
                armed = -100.0;
                // The conditions are checked again at removal time, since the game may have
                // started or a build begun after the button was drawn.
                if (!hd.building.load() && !g.gameRunning.load() && !g.screenshotMode) {
                    const int count = RemoveHdFiles(kv8l::HdDir(g.paths));
                    {
                        std::lock_guard lock(hd.lock);
                        hd.failed = false;
                        hd.message =
                            "Removed the HD textures (" + std::to_string(count) + " files).";
                    }
                    AddLog("HD textures: removed");
                    // Rewinds checksTime, as DlssRows does after its removal, so the last check no
                    // longer counts as recent.
                    g.checksTime = -100.0;
                }
            } else {
                armed = now;
            }
        }
    }
    if (running) {
        ImGui::SameLine();
        ImGui::TextColored(RgbVec(colour::kMuted), "Close the game first.");
    }
    // The lock stays held to the end of the function while the message is read and drawn.
    std::lock_guard lock(hd.lock);
    if (!hd.message.empty())
        Coloured(hd.failed ? colour::kError : colour::kGreen, hd.message);
}

// Draws the DLSS row, the install and remove buttons, and the download progress or the last
// message. downloading is sampled once so the row agrees with itself within one frame.
void DlssRows() {
    kv8l::DlssState& dlss = g.dlss;
    const bool installed = g.dlssInstalled;
    std::string detail;
    // Three cases: installed; bridge present but the NVIDIA runtime not beside the host program;
    // or the bridge itself missing. Only the first marks the row as fine.
    if (installed)
        detail = "installed (used as DLAA)";
    else if (g.bridgePresent)
        detail = std::string("unavailable: ") + kv8l::kDlssRuntime +
                 " (NVIDIA's NGX library) is not beside " + kv8l::kHostProgram +
                 ": DLSS falls back to FSR 3.1";
    else
        detail = std::string(kv8l::kDlssBridge) +
                 " missing (release folder, or build gpu/dlss_bridge): DLSS falls back to FSR 3.1";
    StatusLine(installed, "NVIDIA DLSS", detail, true);
    const bool downloading = dlss.downloading.load();
    if (g.bridgePresent) {
        ImGui::BeginDisabled(downloading || g.screenshotMode);
        // Like Build HD textures, Install only records the request and clears consent.
        if (ImGui::Button(installed ? "Reinstall DLSS..." : "Install DLSS from NVIDIA...")) {
            dlss.request = true;
            dlss.consent = false;
        }
        ImGui::EndDisabled();
        if (!installed && !kv8l::DlssDigestsPinned()) {
            ImGui::SameLine();
            ImGui::TextColored(RgbVec(colour::kMuted), "%s", kv8l::kDlssNotPinned);
        }
        if (installed) {
            ImGui::SameLine();
            ImGui::BeginDisabled(downloading || g.gameRunning.load() || g.screenshotMode);
            const bool remove = ImGui::Button("Remove DLSS");
            ImGui::EndDisabled();
            if (remove) {
                // The DLSS files live beside the host executable. One error code serves all
                // removals, so failures are ignored and the remaining files are still tried.
                const fs::path folder = g.paths.host.parent_path();
                std::error_code ec;
                for (const kv8l::DlssFile& file : kv8l::DlssFiles())
                    fs::remove(folder / fs::path(file.name), ec);
                fs::remove(folder / kv8l::kDlssRuntime, ec);
                std::lock_guard lock(dlss.lock);
                dlss.failed = false;
                dlss.message = "NVIDIA's DLSS files were removed.";
                g.checksTime = -100.0;
            }
        }
    }
    // The Cancel click is remembered here and handled after the lock is released, so the cancel
    // file is written outside dlss.lock.
    bool cancel = false;
    {
        std::lock_guard lock(dlss.lock);
        if (!downloading) {
            if (!dlss.message.empty())
                Coloured(dlss.failed ? colour::kError : colour::kGreen, dlss.message);
        } else {
            // dlss.total is read under the lock, while received is an atomic.
            std::string text = "Downloading NVIDIA DLSS from NVIDIA's repository: " +
                               std::to_string(DlssPercent(dlss.received.load(), dlss.total)) + "%";
            const bool cancelling = dlss.cancel.load();
            if (cancelling)
                text += " (cancelling...)";
            Coloured(colour::kAmber, text);
            ImGui::BeginDisabled(cancelling);
            cancel = ImGui::Button("Cancel download");
            ImGui::EndDisabled();
        }
    }
    if (cancel) {
        dlss.cancel.store(true);
        WriteCancelFile(g.paths.data / kv8l::kDlssCancelFile);
    }
}

// Draws the port's own files (executable, converted game, data folder), then the DLSS and HD rows,
// then two buttons that open folders.
void PortCard() {
    if (!BeginCard("portfolder", "Port"))
        return;
    std::error_code ec;
    // symlink_status makes a link whose target is missing still count as an existing executable;
    // the error code keeps a failed lookup from throwing.
    StatusLine(fs::exists(fs::symlink_status(g.paths.host, ec)), "Executable",
               kv8l::PathText(g.paths.host), false);
    // The converted game row is optional, since the first PLAY makes it from eboot.bin.
    StatusLine(g.converted, "Converted game",
               g.converted ? kv8l::PathText(g.paths.data / "out")
                           : "made from your eboot.bin at the first PLAY (a few seconds)",
               true);
    StatusLine(true, "Data folder",
               kv8l::PathText(g.paths.data) + "  (settings, saves, shader cache, mods)", false);
    DlssRows();
    HdSection();
    Gap(4);
    if (ImGui::Button("Open data folder") && !g.screenshotMode)
        kv8l::OpenInShell(g.paths.data);
    ImGui::SameLine();
    if (ImGui::Button("Open port folder") && !g.screenshotMode)
        kv8l::OpenInShell(g.paths.port);
    EndCard();
}

// Draws the Python and libraries rows in a table. Each row follows the game folder's pattern: an
// edit field that saves on every change, a Browse button, and a picker answer polled under its own
// key.
void ToolsCard() {
    const float s = g.scale;
    if (!BeginCard("tools", "Tools"))
        return;
    // EndTable runs only when the table opened; EndCard runs in either case.
    if (BeginRowTable("tool_rows")) {
        RowLabel("Python 3",
                 "Runs the game patch and mod tools before each start (tools/*.py). Leave empty "
                 "to use the Python included in the release (the python folder), or one "
                 "installed on this PC.",
                 true);
        // Unlike GameCard there is no active-item guard here; FillBuffer still writes only into an
        // empty buffer.
        FillBuffer(g.pythonEdit, g.settings.python);
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 90 * s);
        if (ImGui::InputTextWithHint("##python", g.pythonInfo.text.c_str(), g.pythonEdit,
                                     kEditBufferSize)) {
            g.settings.python = kv8l::Trim(g.pythonEdit);
            SaveLauncher();
            RefreshChecks(true);
        }
        ImGui::SameLine();
        ImGui::BeginDisabled(g.screenshotMode || PickerOpen());
        if (ImGui::Button("Browse...##py"))
            OpenPicker("python", "Choose python3", PickKind::Program);
        ImGui::EndDisabled();
        std::string picked;
        if (PickerAnswer("python", picked)) {
            g.settings.python = picked;
            SetBuffer(g.pythonEdit, picked);
            SaveLauncher();
            RefreshChecks(true);
        }
        // Found shows the text from the last Python check; Missing shows no detail.
        StatusLine(g.pythonInfo.found, g.pythonInfo.found ? "Found" : "Missing",
                   g.pythonInfo.found ? g.pythonInfo.text : std::string(), false);

        const std::string libHelp = std::string("Where ") + kv8l::kSdlLibrary +
                                    " and the other libraries of the build are. Empty: next to "
                                    "the game, then the port's lib folder, then where the "
                                    "system finds them.";
        RowLabel("Libraries folder", libHelp.c_str(), true);
        FillBuffer(g.dllDirEdit, g.settings.dll_dir);
        // The hint names the folder in use if one was found, otherwise says whether the system
        // loader finds the libraries.
        const std::string dllHint = !g.dllDir.empty()  ? kv8l::PathText(g.dllDir)
                                    : g.librariesFound ? "the system's (found by its loader)"
                                                       : "not found";
        ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 90 * s);
        if (ImGui::InputTextWithHint("##dlls", dllHint.c_str(), g.dllDirEdit, kEditBufferSize)) {
            g.settings.dll_dir = kv8l::Trim(g.dllDirEdit);
            SaveLauncher();
            RefreshChecks(true);
        }
        ImGui::SameLine();
        ImGui::BeginDisabled(g.screenshotMode || PickerOpen());
        if (ImGui::Button("Browse...##dll"))
            OpenPicker("dlls", std::string("Choose the folder with ") + kv8l::kSdlLibrary,
                       PickKind::Folder);
        ImGui::EndDisabled();
        if (PickerAnswer("dlls", picked)) {
            g.settings.dll_dir = picked;
            SetBuffer(g.dllDirEdit, picked);
            SaveLauncher();
            RefreshChecks(true);
        }
        ImGui::EndTable();
    }
    EndCard();
}

} // namespace

// Draws the whole Game folder page. RefreshChecks(false) runs before the cards, so all three draw
// from the same check state; edits inside a card pass true instead.
void FolderPage() {
    PageTitle("Game folder",
              "Your own decrypted dump of KORVATH 8: Threnvale Complete Edition (PS4, KVXX00001). "
              "The port reads it in place and never changes it.");
    RefreshChecks(false);
    GameCard();
    PortCard();
    ToolsCard();
}

} // namespace kv8ui
