// The Play page: the settings summary, PLAY and Stop, the ready card, the two
// switches and the log of the current start with the tail of run.log.
#include <algorithm>
#include <csignal>
#include <map>
#include <system_error>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/launch.h"

namespace kv8ui {

int ModsOn(const kv8l::ModLibrary& mods) {
    if (!mods.enabled)
        return 0;
    int n = 0;
    for (const kv8l::ModInfo& mod : mods.mods)
        n += mod.enabled ? 1 : 0;
    return n;
}

// Fixed badge order: resolution, frame rate, anti-aliasing, filtering, FOV, then mods. The first
// five are gold. The mods badge is muted when no mod is on and green otherwise.
std::vector<BadgeText> PlayBadges(const kv8l::IniFile& ini, const kv8l::ModLibrary& mods) {
    static const std::map<std::string, std::string> aaNames = {
        {"off", "No AA"}, {"fxaa", "FXAA"}, {"taa", "TAA"}, {"fsr3", "FSR 3.1"}, {"dlaa", "DLAA"}};
    std::vector<BadgeText> out;
    out.push_back({ini.Get("output_res", "1920x1080"), colour::kGold});
    const std::string rateText = ini.Get("frame_rate", "60");
    // The frame rate text is rebuilt from the parsed number, so "60" gives "60 FPS".
    const long long rate = kv8l::CStrtoll(rateText.c_str(), nullptr, 10);
    std::string fps = std::to_string(rate) + " FPS";
    // With vrr on, the badge also shows a cap 3 below the rate: frame_rate 144 gives "144 FPS (VRR
    // 141)".
    if (ini.GetInt("vrr", 0) != 0)
        fps += " (VRR " + std::to_string(rate - 3) + ")";
    out.push_back({fps, colour::kGold});
    const std::string aa = ini.Get("anti_aliasing", "off");
    const auto name = aaNames.find(aa);
    // A value that has no entry in aaNames is shown as it is written in the ini.
    out.push_back({name != aaNames.end() ? name->second : aa, colour::kGold});
    const int af = ini.GetInt("anisotropic_filtering", 16);
    // 0 means the game's own filtering ("Game AF"). The default 16 gives "16x AF".
    out.push_back({af != 0 ? std::to_string(af) + "x AF" : std::string("Game AF"), colour::kGold});
    out.push_back({"FOV " + std::to_string(ini.GetInt("fov", 100)) + "%", colour::kGold});
    const int n = ModsOn(mods);
    // 1 gives "1 mod" and 3 gives "3 mods".
    if (n == 0)
        out.push_back({"No mods", colour::kMuted});
    else
        out.push_back({std::to_string(n) + (n == 1 ? " mod" : " mods"), colour::kGreen});
    return out;
}

// Three outcomes: library off, no mod on, or a count. The model pool is added only when
// MergedModelPool returns text, for example "2 enabled, model pool X".
std::string ModsRowDetail(const kv8l::ModLibrary& mods) {
    if (!mods.enabled)
        return "switched off";
    const int n = ModsOn(mods);
    if (n == 0)
        return "none enabled";
    std::string text = std::to_string(n) + " enabled";
    const std::string pool = kv8l::MergedModelPool(mods);
    if (!pool.empty())
        text += ", model pool " + pool;
    return text;
}

bool ReadRunLogTail(const fs::path& path, std::vector<std::string>& lines) {
    std::string text;
    std::uint64_t size = 0;
    if (!kv8l::ReadTail(path, kRunLogTailBytes, text, size))
        return false;
    // When the file is longer than the tail that was read, the tail starts mid-file, so its first
    // line is probably partial.
    const bool cut = size > kRunLogTailBytes;
    std::vector<std::string> all;
    std::size_t at = 0;
    // A final LF ends the loop without adding an empty line, and a last line without LF is still
    // kept. For example, "a\r\nb\n" gives "a" and "b".
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::size_t len = end - at;
        if (len > 0 && text[at + len - 1] == '\r')
            --len;
        all.emplace_back(text, at, len);
        at = end + 1;
    }
    if (cut && !all.empty())
        all.erase(all.begin());
    // Keeps only the newest kRunLogLimit lines by erasing from the front.
    if (all.size() > kRunLogLimit)
        all.erase(all.begin(), all.end() - static_cast<std::ptrdiff_t>(kRunLogLimit));
    // The caller's lines are replaced only here, so a failed read leaves them as they were.
    lines = std::move(all);
    return true;
}

// The restart marker anywhere in run.log takes precedence over the exit code.
std::string GameEndLine(const std::string& runLog, int exitCode) {
    if (runLog.find("Runtime: restarting") != std::string::npos)
        return "The game restarted itself (Apply and restart): it runs on without the launcher.";
    return "Game closed (exit " + std::to_string(exitCode) + ").";
}

// Runs on its own thread with by-value copies, so later edits on the UI thread do not affect this
// start.
void StartWorker(kv8l::Paths paths, kv8l::LauncherSettings settings) {
    kv8l::LaunchResult result = kv8l::Launch(paths, settings, false, AddLog, false);
    // A pid of 0 or less means Launch started no process. Clearing busy lets PLAY be pressed
    // again.
    if (result.process.pid <= 0) {
        g.busy = false;
        return;
    }
    {
        // The process and the alive flag are published together under gameLock, so StopGame never
        // sees one without the other.
        std::lock_guard lock(g.gameLock);
        g.gameProcess = result.process;
        g.gameAlive = true;
    }
    g.gameRunning = true;
    // The close callback runs only when it has been set.
    if (settings.close_on_play && g.postForcedClose)
        g.postForcedClose();
    // Blocks this thread until the game exits.
    const int code = kv8l::WaitProcess(result.process);
    std::string runLog;
    // The read result is ignored. An empty runLog just yields the plain exit line.
    kv8l::ReadText(paths.RunLog(), runLog);
    AddLog(GameEndLine(runLog, code));
    {
        std::lock_guard lock(g.gameLock);
        g.gameAlive = false;
        g.gameProcess = kv8l::ProcessInfo();
    }
    kv8l::CloseProcess(result.process);
    // busy goes false last, so StartGame only joins a worker that has finished its work.
    g.busy = false;
}

void StartGame() {
    // A finished worker (busy false) is joined first. A worker that is still busy makes the next
    // check return without starting another one.
    if (g.worker.joinable() && !g.busy.load())
        g.worker.join();
    if (g.worker.joinable())
        return;
    {
        // Each start begins with an empty launcher log and an empty run.log view.
        std::lock_guard lock(g.logLock);
        g.log.clear();
        g.runLog.clear();
    }
    SaveLauncher();
    // busy is set before the thread exists so the button shows STARTING at once. It is reset if
    // the thread cannot be created.
    g.busy = true;
    try {
        g.worker = std::thread(StartWorker, g.paths, g.settings);
    } catch (const std::system_error& e) {
        g.busy = false;
        AddLog(std::string("ERROR: the game start could not begin (") + e.what() + ")");
    }
}

// Holding gameLock keeps the worker from clearing the process between the check and the kill.
void StopGame() {
    std::lock_guard lock(g.gameLock);
    // SIGKILL ends the game at once; it gets no chance to clean up.
    if (g.gameAlive.load() && g.gameProcess.pid > 0)
        kv8l::SignalProcess(g.gameProcess, SIGKILL);
}

namespace {

// symlink_status counts a link as present even when its target is gone. An error leaves a status
// that fs::exists reports as false.
bool HostExists() {
    std::error_code ec;
    return fs::exists(fs::symlink_status(g.paths.host, ec));
}

void LogView() {
    const float s = g.scale;
    // A table cell reaches to the page's bottom; the row's padding and the
    // spacing after the table stay inside it.
    const ImGuiStyle& style = ImGui::GetStyle();
    // Fills the rest of the cell but never drops below 200 px times the scale.
    const float height = std::max(
        ImGui::GetContentRegionAvail().y - style.CellPadding.y - style.ItemSpacing.y, 200 * s);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Rgb(0x090706));
    ImGui::PushStyleColor(ImGuiCol_Border, Rgb(colour::kCardBorder));
    ImGui::BeginChild("log", ImVec2(0, height), true, ImGuiWindowFlags_HorizontalScrollbar);
    PushFontSized(FontKind::Body, 13.5f);
    {
        std::lock_guard lock(g.logLock);
        const int logCount = static_cast<int>(g.log.size());
        // A non-empty run.log adds one header row. With 3 launcher lines and 5 run.log lines there
        // are 9 rows: 0 to 2 launcher, 3 the header, 4 to 8 run.log (index i - 4).
        const int runCount = g.runLog.empty() ? 0 : 1 + static_cast<int>(g.runLog.size());
        if (logCount + runCount == 0) {
            ImGui::TextColored(RgbVec(colour::kMuted),
                               "Press PLAY: the preparation steps and the game's log appear here.");
        } else {
            // The clipper submits only the rows in view, so long logs stay cheap to draw.
            ImGuiListClipper clipper;
            clipper.Begin(logCount + runCount);
            while (clipper.Step()) {
                for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                    if (i < logCount) {
                        const std::string& line = g.log[static_cast<std::size_t>(i)];
                        std::uint32_t rgb = colour::kText;
                        // Lines starting with "ERROR" are drawn in the error colour, and lines
                        // starting with "Mods:" in gold.
                        if (line.compare(0, 5, "ERROR") == 0)
                            rgb = colour::kError;
                        else if (line.compare(0, 5, "Mods:") == 0)
                            rgb = colour::kGold;
                        ImGui::PushStyleColor(ImGuiCol_Text, Rgb(rgb));
                        ImGui::TextUnformatted(line.data(), line.data() + line.size());
                        ImGui::PopStyleColor();
                    } else if (i == logCount) {
                        ImGui::TextColored(RgbVec(colour::kMutedGold), "---- run.log ----");
                    } else {
                        const std::string& line =
                            g.runLog[static_cast<std::size_t>(i - logCount - 1)];
                        ImGui::PushStyleColor(ImGuiCol_Text, Rgb(colour::kMuted));
                        ImGui::TextUnformatted(line.data(), line.data() + line.size());
                        ImGui::PopStyleColor();
                    }
                }
            }
        }
    }
    ImGui::PopFont();
    // Sticks to the bottom while the view is within 40 px (scaled) of it. If the user has scrolled
    // further up, the position is kept.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 40 * s)
        ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
    ImGui::PopStyleColor(2);
}

// The dim caption on the same line as a switch, centred on its height.
void SwitchCaption(const std::string& text) {
    ImGui::SameLine();
    // Centres the text on a 24 px (scaled) switch. With scale 1 and a 16 px line, the text moves
    // down 4 px.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() +
                         (24 * g.scale - ImGui::GetTextLineHeight()) * 0.5f);
    ImGui::TextColored(RgbVec(colour::kMuted), "%s", text.c_str());
}

void LeftColumn(bool ready) {
    const float s = g.scale;
    const bool running = g.gameRunning.load();
    const bool busy = g.busy.load();
    const float width = ImGui::GetContentRegionAvail().x;
    // RUNNING takes precedence over STARTING..., which takes precedence over PLAY.
    const char* label = running ? "RUNNING" : busy ? "STARTING..." : "PLAY";
    const bool pressed =
        PrimaryButton(label, ImVec2(width, 78 * s), ready && !running && !busy, 40);
    // busy and running are read again because the worker thread may have changed them since the
    // labels were chosen. Screenshot mode never starts the game.
    if (pressed && !g.busy.load() && !g.screenshotMode && !g.gameRunning.load())
        StartGame();
    ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                        Rgb(ready && !running ? colour::kGold : colour::kMutedGold),
                                        ImGui::GetStyle().FrameRounding, 0, 1.5f * s);
    Gap(6);
    // gameAlive is true only for a process this launcher's worker started, so only that game gets
    // a Stop button. The button just records stopRequest.
    if (running && g.gameAlive.load()) {
        if (ImGui::Button("Stop the game"))
            g.stopRequest = true;
    } else if (running) {
        ImGui::PushStyleColor(ImGuiCol_Text, Rgb(colour::kMuted));
        ImGui::TextWrapped("%s is running (started elsewhere).", kv8l::kHostProgram);
        ImGui::PopStyleColor();
    } else if (!ready) {
        ImGui::PushStyleColor(ImGuiCol_Text, Rgb(colour::kAmber));
        ImGui::TextWrapped("Not ready: see the checks below and the Game folder page.");
        ImGui::PopStyleColor();
    }
    Gap(6);
    if (BeginCard("checks", "Ready to play")) {
        const kv8l::GameInfo& game = g.gameInfo;
        StatusLine(game.ready, "Game folder",
                   game.ready ? game.titleId + "  " + game.version : "Game folder page", false);
        StatusLine(g.converted, "Converted game",
                   g.converted ? "out/boot-linked.bin"
                               : "made from your eboot.bin when you press PLAY (first start)",
                   true);
        StatusLine(HostExists(), "Port", kv8l::PathText(g.paths.host.filename()), false);
        StatusLine(g.pythonInfo.found, "Python 3",
                   g.pythonInfo.found ? "for the game patches (" + g.pythonInfo.text + ")"
                                      : g.pythonInfo.text,
                   false);
        StatusLine(g.librariesFound, "Libraries",
                   g.librariesFound ? std::string("found")
                                    : std::string(kv8l::kSdlLibrary) + " not found",
                   true);
        StatusLine(g.dlssInstalled, "DLSS files",
                   g.dlssInstalled ? "DLAA available" : "optional (NVIDIA RTX)", true);
        // The Mods row is always shown as fine; only its detail text varies.
        StatusLine(true, "Mods", ModsRowDetail(g.mods), false);
        EndCard();
    }
    bool close = g.settings.close_on_play;
    if (Toggle("##close_on_play", &close, true)) {
        g.settings.close_on_play = close;
        SaveLauncher();
    }
    SwitchCaption("Close the launcher when the game starts");
    // The switch maps any keep count above 0 to on. Turning it on writes "5", so an earlier "10"
    // becomes 5 after off and on.
    const int keep = g.gameIni.GetInt("save_backups", 0);
    bool backup = keep > 0;
    if (Toggle("##backup_on_play", &backup, true))
        SetGame("save_backups", backup ? "5" : "0");
    // The ini is read again so the caption shows the count just written.
    SwitchCaption(g.gameIni.GetInt("save_backups", 0) > 0
                      ? "Back up saves at every start (keep " + g.gameIni.Get("save_backups", "0") +
                            ")"
                      : std::string("Back up saves at every start"));
}

void RightColumn() {
    const double now = Now();
    // run.log is read at most every half second. A failed read keeps the lines already shown.
    if (now - g.lastRunLogRead >= 0.5) {
        g.lastRunLogRead = now;
        std::vector<std::string> lines;
        if (ReadRunLogTail(g.paths.RunLog(), lines)) {
            std::lock_guard lock(g.logLock);
            g.runLog = std::move(lines);
        }
    }
    PushFontSized(FontKind::Heading, 18);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(RgbVec(colour::kText), "Launcher and game log");
    ImGui::PopFont();
    ImGui::SameLine();
    // In screenshot mode the buttons still draw but open nothing.
    if (ImGui::SmallButton("Open run.log") && !g.screenshotMode)
        kv8l::OpenInShell(g.paths.RunLog());
    ImGui::SameLine();
    if (ImGui::SmallButton("Open data folder") && !g.screenshotMode)
        kv8l::OpenInShell(g.paths.data);
    LogView();
}

} // namespace

void PlayPage() {
    const float s = g.scale;
    RefreshChecks(false);
    ReloadGameIni(false);
    kv8l::ScanMods(g.mods, g.paths, Now());
    // Only Python, the game folder and the port decide readiness. The converted game, libraries
    // and DLSS rows do not block PLAY.
    const bool ready = g.pythonInfo.found && g.gameInfo.ready && HostExists();

    PushFontSized(FontKind::Title, 32);
    ImGui::TextColored(RgbVec(colour::kGold), "Play");
    ImGui::PopFont();
    Gap(2);
    bool first = true;
    for (const BadgeText& badge : PlayBadges(g.gameIni, g.mods)) {
        if (!first)
            ImGui::SameLine();
        first = false;
        Badge(badge.text, Rgb(badge.rgb));
    }
    Gap(8);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The table takes all remaining height so the log can reach the page bottom.
    if (!ImGui::BeginTable("playcols", 2, ImGuiTableFlags_SizingFixedFit, ImVec2(0, avail.y)))
        return;
    // The left column is 42% of the width but at most 430 px (scaled). At scale 1, an 800 px page
    // gives 336, and a 1400 px page gives 430.
    ImGui::TableSetupColumn("left", ImGuiTableColumnFlags_WidthFixed,
                            std::min(0.42f * avail.x, 430 * s));
    ImGui::TableSetupColumn("right", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    LeftColumn(ready);
    ImGui::TableSetColumnIndex(1);
    RightColumn();
    ImGui::EndTable();
}

} // namespace kv8ui
