// The Mods page: the mod library with its switches and order, what the mods
// replace and which one wins, installing and checking through the mods tool.
#include <imgui.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/json.h"
#include "launcher/core/process.h"
#include "launcher/core/text.h"
#include "launcher/core/tools.h"

namespace kv8ui {

namespace {

constexpr std::uint32_t kDarkGrey = 0x6E645A;
constexpr std::uint32_t kBadgeGold = 0xD9B45F;
// The most entry badges a mod card shows; MoreEntriesText counts the entries beyond this number.
constexpr std::size_t kShownEntries = 6;
const fs::path kModsTool = fs::path("tools") / "kv8_mods.py";

// Produces the tool's command line: install, the source path, then --mods and the mods folder.
kv8l::ArgList InstallArgs(const std::string& source) {
    return {kv8l::Widen("install"), kv8l::Widen(source), kv8l::Widen("--mods"),
            kv8l::PathArg(g.paths.Mods())};
}

// Produces a build command covering the data path, the checked game folder, the mods folder, the
// mods config and the output folder.
kv8l::ArgList BuildArgs() {
    return {kv8l::Widen("build"),
            kv8l::Widen("--data"),
            kv8l::PathArg(g.paths.data),
            kv8l::Widen("--game"),
            kv8l::PathArg(g.checkedGameDir),
            kv8l::Widen("--mods"),
            kv8l::PathArg(g.paths.Mods()),
            kv8l::Widen("--config"),
            kv8l::PathArg(g.paths.ModsConfig()),
            kv8l::Widen("--out"),
            kv8l::PathArg(g.paths.ModsBuild())};
}

// The summary and the conflict lines, made again only when the library was
// rescanned or a switch or the order changed since the last frame: the map
// over every entry of every mod is the page's one costly part.
struct Digest {
    double scannedAt = -1.0;
    // Holds the id and switch state of each mod in list order, compared position by position with
    // lib.mods every frame.
    std::vector<std::pair<std::string, bool>> state; // id and switch, in list order
    std::string summary;
    std::vector<std::string> conflicts;
};

// The static digest is reused only when the scan time, the mod count, and each position's id and
// switch all match. Swapping two mods changes the id found at those positions, so a reorder also
// rebuilds it; e.g. after A and B at 0 and 1 are swapped, state[0] still holds A while mods[0] is
// B.
const Digest& DigestOf(const kv8l::ModLibrary& lib) {
    static Digest digest;
    const double scannedAt = lib.scanned_at.load();
    bool same = digest.scannedAt == scannedAt && digest.state.size() == lib.mods.size();
    for (std::size_t i = 0; same && i < lib.mods.size(); ++i)
        same = digest.state[i].second == lib.mods[i].enabled &&
               digest.state[i].first == lib.mods[i].id;
    if (same)
        return digest;
    digest.scannedAt = scannedAt;
    digest.state.clear();
    for (const kv8l::ModInfo& mod : lib.mods)
        digest.state.emplace_back(mod.id, mod.enabled);
    digest.summary = ModsSummary(lib);
    digest.conflicts = ConflictLines(lib);
    return digest;
}

void TopCard(bool& changed) {
    const float s = g.scale;
    if (!BeginCard("modtop", nullptr))
        return;
    kv8l::ModLibrary& lib = g.mods;
    // The master switch reports through changed; ModsPage writes the config after all cards are
    // drawn.
    if (Toggle("##mods_on", &lib.enabled, true))
        changed = true;
    ImGui::SameLine();
    PushFontSized(FontKind::Heading, 20);
    if (lib.enabled)
        ImGui::TextColored(RgbVec(colour::kText), "Mods on");
    else
        ImGui::TextColored(RgbVec(colour::kMuted), "Mods off (the game as it is)");
    ImGui::PopFont();
    ImGui::SameLine(0, 20 * s);
    if (ImGui::Button("Open mods folder")) {
        // The folder is created first so the shell has something to open; creation errors are
        // caught in ec and ignored, and in screenshot mode nothing is created.
        if (!g.screenshotMode) {
            std::error_code ec;
            fs::create_directories(g.paths.Mods(), ec);
        }
        kv8l::OpenInShell(g.paths.Mods());
    }
    // The install and check buttons need no tool running, a Python found, and no screenshot mode.
    const bool tools = !g.busy.load() && g.pythonInfo.found && !g.screenshotMode;
    ImGui::SameLine();
    ImGui::BeginDisabled(!tools);
    if (ImGui::Button("Install from .zip..."))
        OpenPicker("mods.zip", "Choose a mod (.zip)", PickKind::ZipFile);
    ImGui::SameLine();
    if (ImGui::Button("Install from folder..."))
        OpenPicker("mods.folder", "Choose a mod folder (with mod.json or LINKDATA<n>\\)",
                   PickKind::Folder);
    ImGui::SameLine();
    if (ImGui::Button("Check"))
        RunPython(kModsTool, BuildArgs());
    if (tools && ImGui::IsItemHovered())
        ImGui::SetTooltip("Builds the overlay now and lists what each mod replaces (Play does it "
                          "too).");
    ImGui::EndDisabled();
    std::string chosen;
    // The || stops at the first answer, so if both pickers answer in the same frame only the .zip
    // is installed on that frame.
    if (PickerAnswer("mods.zip", chosen) || PickerAnswer("mods.folder", chosen))
        RunPython(kModsTool, InstallArgs(chosen));
    Gap(4);
    const Digest& digest = DigestOf(lib);
    ImGui::TextColored(RgbVec(lib.enabled ? colour::kMuted : kDarkGrey), "%s",
                       digest.summary.c_str());
    // Conflict lines appear only while mods are on; the summary stays visible but is greyed out
    // when they are off.
    if (lib.enabled) {
        ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kAmber));
        for (const std::string& line : digest.conflicts)
            ImGui::TextWrapped("%s", line.c_str());
        ImGui::PopStyleColor();
    }
    EndCard();
}

// Draws card i. A switch change is reported through changed, and a requested move through moveFrom
// and moveTo; ModsPage applies the move after its loop, so the list is never reordered while it is
// being iterated.
void ModCard(int i, bool& changed, int& moveFrom, int& moveTo) {
    const float s = g.scale;
    kv8l::ModInfo& mod = g.mods.mods[static_cast<std::size_t>(i)];
    const int count = static_cast<int>(g.mods.mods.size());
    ImGui::PushID(i);
    const std::string cardId = "mod" + std::to_string(i);
    // The early return still pops the ID so the ID stack stays balanced.
    if (!BeginCard(cardId.c_str(), nullptr)) {
        ImGui::PopID();
        return;
    }
    if (Toggle("##on", &mod.enabled, true))
        changed = true;
    ImGui::SameLine(0, 14 * s);
    if (!mod.preview.empty()) {
        const Texture tex = LoadTexture(mod.preview);
        // A height above zero guards the division. Width follows the picture's aspect ratio and is
        // capped at 128 x scale; e.g. a 400x200 preview at scale 1 gives height 72 and width
        // min(128, 144) = 128.
        if (tex.id != 0 && tex.height > 0) {
            const float h = 72 * s;
            const float w = std::min(128 * s, h * static_cast<float>(tex.width) /
                                                  static_cast<float>(tex.height));
            ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex.id)),
                         ImVec2(w, h));
            ImGui::SameLine(0, 12 * s);
        }
    }
    const float right = ImGui::GetContentRegionMax().x;
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(right - 150 * s);
    PushFontSized(FontKind::Title, 22);
    ImGui::TextColored(RgbVec(mod.enabled ? colour::kText : colour::kMuted), "%d.  %s", i + 1,
                       mod.name.c_str());
    ImGui::PopFont();
    if (!mod.version.empty() || !mod.author.empty()) {
        std::string line;
        if (!mod.version.empty())
            line += "Version " + mod.version;
        if (!mod.version.empty() && !mod.author.empty())
            line += "   ";
        if (!mod.author.empty())
            line += "by " + mod.author;
        ImGui::TextColored(RgbVec(colour::kMuted), "%s", line.c_str());
    }
    if (!mod.description.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kText));
        ImGui::TextWrapped("%s", mod.description.c_str());
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
    Gap(2);
    // Badges flow: one goes on the same line while it fits before the wrap edge.
    const float edge = ImGui::GetWindowPos().x + right - 150 * s;
    bool first = true;
    // Measures each badge in the badge font plus 14 x scale of padding. The first badge starts the
    // row; each later one goes on the same line unless it would pass the edge, e.g. cursor at 700,
    // width 120 and edge 800 gives a new line.
    const auto place = [&](const std::string& text) {
        PushFontSized(FontKind::Heading, 15);
        const float width = ImGui::CalcTextSize(text.c_str()).x + 14 * s;
        ImGui::PopFont();
        if (!first) {
            ImGui::SameLine();
            if (ImGui::GetCursorScreenPos().x + width > edge)
                ImGui::NewLine();
        }
        first = false;
    };
    for (std::size_t e = 0; e < mod.entries.size() && e < kShownEntries; ++e) {
        const std::string badge = EntryBadge(mod.entries[e]);
        place(badge);
        Badge(badge, Rgb(kBadgeGold));
    }
    const std::string more = MoreEntriesText(mod.entries.size());
    if (!more.empty()) {
        place(more);
        ImGui::TextColored(RgbVec(colour::kMuted), "%s", more.c_str());
    }
    if (!mod.model_pool.empty()) {
        const std::string badge = "model pool " + mod.model_pool;
        place(badge);
        Badge(badge, Rgb(colour::kAmber));
    }
    for (const auto& [name, value] : mod.env) {
        const std::string badge = name + "=" + value;
        place(badge);
        Badge(badge, Rgb(colour::kAmber));
    }
    ImGui::PushTextWrapPos(right - 150 * s);
    ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kError));
    for (const std::string& problem : mod.problems)
        ImGui::TextWrapped("%s", problem.c_str());
    ImGui::PopStyleColor();
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    // The arrows and "Folder" start 150 x scale before the edge, or earlier
    // when the font makes them wider.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The width of the two square arrow buttons, the Folder button's text plus padding, and two
    // item spacings.
    const float buttons = 2 * ImGui::GetFrameHeight() + ImGui::CalcTextSize("Folder").x +
                          2 * style.FramePadding.x + 2 * style.ItemSpacing.x;
    ImGui::SameLine();
    ImGui::SetCursorPosX(right - std::max(150 * s, buttons));
    ImGui::BeginGroup();
    // Up does nothing on the first card and down does nothing on the last; a click only records
    // the move.
    if (ImGui::ArrowButton("##up", ImGuiDir_Up) && i > 0) {
        moveFrom = i;
        moveTo = i - 1;
    }
    ImGui::SameLine();
    if (ImGui::ArrowButton("##down", ImGuiDir_Down) && i + 1 < count) {
        moveFrom = i;
        moveTo = i + 1;
    }
    ImGui::SameLine();
    if (ImGui::SmallButton("Folder"))
        kv8l::OpenInShell(mod.dir);
    ImGui::EndGroup();
    EndCard();
    ImGui::PopID();
}

void ToolCard() {
    // The lock is held for the whole card because ToolWorker replaces toolOutput under the same
    // lock on its own thread.
    std::lock_guard lock(g.logLock);
    const bool busy = g.busy.load();
    if (g.toolOutput.empty() && !busy)
        return;
    if (!BeginCard("modout", "Mod tool"))
        return;
    if (busy)
        ImGui::TextColored(RgbVec(colour::kMuted), "Working...");
    for (const std::string& line : g.toolOutput) {
        ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(ToolLineColour(line)));
        ImGui::TextWrapped("%s", line.c_str());
        ImGui::PopStyleColor();
    }
    EndCard();
}

} // namespace

// Only enabled mods count. Each (folder, entry) key collects mod names in list order, so the last
// name is the lowest enabled mod in the list. modsOn, when given, receives the number of enabled
// mods.
ReplaceMap ReplacementMap(const kv8l::ModLibrary& library, int* modsOn) {
    ReplaceMap map;
    int on = 0;
    for (const kv8l::ModInfo& mod : library.mods) {
        if (!mod.enabled)
            continue;
        ++on;
        for (const kv8l::ModEntry& e : mod.entries)
            map[{e.folder, e.entry}].push_back(mod.name);
    }
    if (modsOn != nullptr)
        *modsOn = on;
    return map;
}

std::string ModsSummary(const kv8l::ModLibrary& library) {
    int on = 0;
    const ReplaceMap map = ReplacementMap(library, &on);
    // Counts distinct entries, not entries per mod; e.g. 2 of 3 mods enabled, replacing 4 and 3
    // entries with one entry shared, gives "2 of 3 mods enabled, 6 entries replaced".
    std::string text = std::to_string(on) + " of " + std::to_string(library.mods.size()) +
                       " mods enabled, " + std::to_string(map.size()) +
                       (map.size() == 1 ? " entry" : " entries") + " replaced";
    const std::string pool = kv8l::MergedModelPool(library);
    if (!pool.empty())
        text += ", model pool " + pool + " (KV8_MODEL_POOL)";
    return text;
}

std::vector<std::string> ConflictLines(const kv8l::ModLibrary& library) {
    std::vector<std::string> lines;
    for (const auto& [key, names] : ReplacementMap(library, nullptr)) {
        // Only entries claimed by two or more enabled mods count as a conflict.
        if (names.size() < 2)
            continue;
        std::string line = key.first + ":" + std::to_string(key.second) + " is replaced by ";
        for (std::size_t i = 0; i < names.size(); ++i)
            line += (i == 0 ? "\"" : ", \"") + names[i] + "\"";
        line += ": \"" + names.back() + "\" wins (lowest in the list).";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string EntryBadge(const kv8l::ModEntry& entry) {
    return entry.folder + " : " + std::to_string(entry.entry) + "  " +
           kv8l::FormatBytes(entry.size);
}

// For example, 9 entries give "+3 more"; 6 or fewer give an empty string, which ModCard skips.
std::string MoreEntriesText(std::size_t entries) {
    return entries > kShownEntries ? "+" + std::to_string(entries - kShownEntries) + " more"
                                   : std::string();
}

// Checks run in order and the first match wins, so a line that contains "conflict" is amber even
// when it starts with "Failed". A line shorter than a prefix compares unequal.
std::uint32_t ToolLineColour(const std::string& line) {
    if (line.find("conflict") != std::string::npos)
        return colour::kAmber;
    if (line.compare(0, 4, "ENV ") == 0)
        return kBadgeGold;
    if (line.find("kv8_mods:") != std::string::npos || line.compare(0, 6, "Failed") == 0)
        return colour::kError;
    return colour::kText;
}

// The -1 that ModCard leaves when nothing was clicked fails the range check, so the result is
// false. The result is true only when a swap happened, which tells ModsPage to write the config.
bool MoveMod(kv8l::ModLibrary& library, int from, int to) {
    const int count = static_cast<int>(library.mods.size());
    if (from < 0 || to < 0 || from >= count || to >= count || from == to)
        return false;
    std::swap(library.mods[static_cast<std::size_t>(from)],
              library.mods[static_cast<std::size_t>(to)]);
    return true;
}

// Runs on the worker thread. A nonzero exit adds the tool's error text, or "Failed (exit N)" when
// that is empty. The output is swapped in under the lock, and busy is cleared last, so the buttons
// come back only after the output is in place.
void ToolWorker(kv8l::PythonInfo python, fs::path port, fs::path script, kv8l::ArgList args) {
    std::vector<std::string> lines;
    std::string error;
    const int code = kv8l::RunTool(
        python, port, script, args, kv8l::CurrentEnvironment(),
        [&lines](const std::string& line) { lines.push_back(line); }, &error);
    if (code != 0)
        lines.push_back(!error.empty() ? error : "Failed (exit " + std::to_string(code) + ")");
    {
        std::lock_guard lock(g.logLock);
        g.toolOutput = std::move(lines);
    }
    // Changes the stored scan time, so DigestOf's cached scan time no longer matches.
    g.mods.scanned_at.store(-100.0);
    g.busy = false;
}

void RunPython(const fs::path& script, kv8l::ArgList args) {
    if (g.busy.load() || g.screenshotMode)
        return;
    // A finished thread must be joined before g.worker is assigned again; assigning to a joinable
    // std::thread ends the program.
    if (g.worker.joinable())
        g.worker.join();
    // Set before the thread starts so a second click cannot start another run; it is reset if the
    // thread cannot be created.
    g.busy = true;
    {
        std::lock_guard lock(g.logLock);
        g.toolOutput.clear();
    }
    try {
        // The worker gets copies: RefreshChecks replaces pythonInfo and the
        // paths on this thread while the tool runs.
        g.worker = std::thread(ToolWorker, g.pythonInfo, g.paths.port, script, std::move(args));
    } catch (const std::system_error& e) {
        g.busy = false;
        std::lock_guard lock(g.logLock);
        g.toolOutput.push_back(std::string("Failed to start the tool (") + e.what() + ")");
    }
}

void WriteModsConfig() {
    if (!g.screenshotMode)
        kv8l::SaveModsConfig(g.mods, g.paths);
}

void ModsPage() {
    PageTitle("Mods",
              "Replacements of the game's archive entries (LINKDATA), from user/mods. Every "
              "enabled mod is merged into one overlay when you press Play; the game files are "
              "never changed. Mods lower in the list win when two replace the same entry.");
    // Each frame scans the mods, refreshes the checks, draws the cards, then applies at most one
    // move and one config write.
    kv8l::ScanMods(g.mods, g.paths, Now());
    RefreshChecks(false);
    bool changed = false;
    TopCard(changed);
    if (!g.mods.config_error.empty())
        InfoNote(g.mods.config_error, colour::kError);
    if (g.mods.mods.empty())
        InfoNote("No mods yet. Put each mod in its own folder in " +
                     kv8l::PathText(g.paths.Mods()) +
                     " (mod.json + LINKDATA<n>/<entry>.bin files), or install a .zip. See "
                     "docs/KV8_MODS.md.",
                 colour::kMuted);
    int moveFrom = -1;
    int moveTo = -1;
    // When mods are off, the cards stay visible but cannot be used.
    ImGui::BeginDisabled(!g.mods.enabled);
    for (int i = 0; i < static_cast<int>(g.mods.mods.size()); ++i)
        ModCard(i, changed, moveFrom, moveTo);
    ImGui::EndDisabled();
    // MoveMod is evaluated first, so the move is applied even when changed is already true.
    if (MoveMod(g.mods, moveFrom, moveTo) || changed)
        WriteModsConfig();
    ToolCard();
}

} // namespace kv8ui
