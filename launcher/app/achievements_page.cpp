// The Achievements page: the trophies the host records in achievements.json,
// with a summary, a filter and one card per trophy.
#include <cmath>

#include <imgui.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/text.h"

namespace kv8ui {

namespace {

// stamp starts at {-1, 0} so the first LoadAchievements always reads the file. filter is 0 for
// all, 1 for unlocked and 2 for locked, matching FilterPasses.
struct AchievementsView {
    std::vector<Achievement> list;
    kv8l::FileStamp stamp{-1, 0};
    std::string error;
    int filter = 0;
};
AchievementsView view;

// The unlock state of one record; false with an empty text when locked.
bool Unlock(const kv8l::Json& record, std::string& text) {
    text.clear();
    // unlocked_unix is checked first and wins over unlocked_at.
    const kv8l::Json* unix = record.Find("unlocked_unix");
    if (unix != nullptr && unix->kind == kv8l::Json::Number && unix->number > 0) {
        // Capping at 9e15 keeps the double-to-int64 cast in range.
        text = kv8l::FormatTime(static_cast<std::int64_t>(std::min(unix->number, 9.0e15)));
        return true;
    }
    const kv8l::Json* at = record.Find("unlocked_at");
    if (at == nullptr)
        return false;
    if (at->kind == kv8l::Json::Boolean)
        return at->boolean;
    if (at->kind == kv8l::Json::Number && at->number > 0) {
        double seconds = std::min(at->number, 9.0e18);
        // Values above 1e11 are treated as milliseconds; for example, 1700000000000 becomes
        // 1700000000 seconds.
        if (seconds > 100000000000.0)
            seconds /= 1000.0;
        text = kv8l::FormatTime(static_cast<std::int64_t>(seconds));
        return true;
    }
    if (at->kind == kv8l::Json::String && !at->text.empty()) {
        const std::string& s = at->text;
        // A string of at least 16 characters with 'T' at index 10 is shown as its first 10
        // characters, a space, and characters 11 to 15, so "YYYY-MM-DDThh:mm:ss" becomes
        // "YYYY-MM-DD hh:mm". Other strings are shown as they are.
        text = s.size() >= 16 && s[10] == 'T' ? s.substr(0, 10) + " " + s.substr(11, 5) : s;
        return true;
    }
    return false;
}

void Summary() {
    const float s = g.scale;
    if (!BeginCard("ach_head", nullptr))
        return;
    const Texture header = LoadTexture(g.paths.User() / "achievements" / "ICON0.png");
    if (header.id != 0 && header.height > 0) {
        const float h = 76 * s;
        // The header picture is drawn 76 scaled pixels high, with its width scaled to keep the
        // aspect ratio.
        ImGui::Image(
            reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(header.id)),
            ImVec2(static_cast<float>(header.width) * h / static_cast<float>(header.height), h));
        ImGui::SameLine(0, 16 * s);
    }
    std::size_t unlocked = 0;
    for (const Achievement& a : view.list)
        unlocked += a.unlocked ? 1 : 0;
    ImGui::BeginGroup();
    PushFontSized(FontKind::Title, 28);
    ImGui::TextColored(RgbVec(colour::kGold), "%zu / %zu", unlocked, view.list.size());
    ImGui::PopFont();
    ImGui::SameLine();
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(RgbVec(colour::kMuted), "unlocked");
    const float w = ImGui::GetContentRegionAvail().x;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, ImVec2(p.x + w, p.y + 8 * s), Rgb(0x302620), 4 * s);
    // The bar fills in proportion to the unlocked count; for example, 3 of 12 on a 400 px bar
    // fills 100 px. An empty list gives 0, which avoids dividing by zero.
    const float fill =
        view.list.empty() ? 0.0f
                          : w * static_cast<float>(unlocked) / static_cast<float>(view.list.size());
    if (fill > 0)
        dl->AddRectFilled(p, ImVec2(p.x + fill, p.y + 8 * s), Rgb(colour::kRed), 4 * s);
    ImGui::Dummy(ImVec2(w, 14 * s));
    const char* names[3] = {"All", "Unlocked", "Locked"};
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            ImGui::SameLine();
        // The selected filter's button gets the highlight colour.
        ImGui::PushStyleColor(ImGuiCol_Button, Rgb(view.filter == i ? 0xA8231B : 0x2C221D));
        if (ImGui::Button(names[i]))
            view.filter = i;
        ImGui::PopStyleColor();
    }
    ImGui::EndGroup();
    EndCard();
}

void TrophyCard(const Achievement& a) {
    const float s = g.scale;
    if (!BeginCard("a", nullptr))
        return;
    const Texture tex = a.icon.empty() ? Texture{} : LoadTexture(a.icon);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    if (tex.id != 0) {
        ImGui::GetWindowDrawList()->AddImageRounded(
            reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex.id)), p,
            ImVec2(p.x + 56 * s, p.y + 56 * s), ImVec2(0, 0), ImVec2(1, 1),
            a.unlocked ? IM_COL32_WHITE : Rgb(0x5A5A5A), 6 * s);
        ImGui::Dummy(ImVec2(56 * s, 56 * s));
    } else {
        DrawTrophy(ImGui::GetWindowDrawList(), ImVec2(p.x + 24 * s, p.y + 26 * s), 18 * s,
                   a.unlocked);
        ImGui::Dummy(ImVec2(54 * s, 52 * s));
    }
    ImGui::SameLine();
    ImGui::BeginGroup();
    // A hidden, locked trophy shows neither its name nor its description.
    const bool veiled = a.hidden && !a.unlocked;
    PushFontSized(FontKind::Heading, 20);
    ImGui::TextColored(RgbVec(a.unlocked ? colour::kText : colour::kMuted), "%s",
                       veiled ? "Hidden trophy" : a.name.c_str());
    ImGui::PopFont();
    if (!a.grade.empty() && a.grade != "unknown") {
        ImGui::SameLine();
        Badge(GradeLabel(a.grade), Rgb(GradeColour(a.grade)));
    }
    const char* line = veiled ? "Keep playing to reveal it."
                              : (a.description.empty() ? nullptr : a.description.c_str());
    if (line != nullptr) {
        ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kMuted));
        ImGui::TextWrapped("%s", line);
        ImGui::PopStyleColor();
    }
    if (a.unlocked)
        ImGui::TextColored(RgbVec(colour::kGold), "%s",
                           a.unlockedText.empty() ? "Unlocked"
                                                  : ("Unlocked " + a.unlockedText).c_str());
    ImGui::EndGroup();
    EndCard();
}

void EmptyCard() {
    const float s = g.scale;
    if (!BeginCard("ach_empty", nullptr))
        return;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    DrawTrophy(ImGui::GetWindowDrawList(), ImVec2(p.x + 34 * s, p.y + 34 * s), 26 * s, false);
    ImGui::Dummy(ImVec2(80 * s, 70 * s));
    ImGui::SameLine();
    ImGui::BeginGroup();
    PushFontSized(FontKind::Heading, 22);
    ImGui::TextColored(RgbVec(colour::kText), "No achievements yet");
    ImGui::PopFont();
    ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kMuted));
    const std::string text = "The list is made when the game starts (tools/kv8_achievements.py "
                             "writes " +
                             kv8l::PathText(g.paths.Achievements()) +
                             "); unlocks are added while you play.";
    ImGui::TextWrapped("%s", text.c_str());
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    EndCard();
}

} // namespace

// Rejects empty text, a leading slash or backslash, any colon, and any ".." part between either
// separator. "icons/a.png" passes and "a\\..\\b" fails. A trailing separator gives an empty last
// part, which passes.
bool SafeRelativePath(const std::string& text) {
    if (text.empty() || text[0] == '/' || text[0] == '\\' || text.find(':') != std::string::npos)
        return false;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find_first_of("/\\", start);
        const std::string part = text.substr(start, end == std::string::npos ? end : end - start);
        if (part == "..")
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

std::string ParseAchievements(const std::string& text, const fs::path& user,
                              std::vector<Achievement>& out) {
    out.clear();
    kv8l::Json root;
    std::string error;
    if (!kv8l::ParseJson(text, root, &error))
        return "achievements.json: " + error;
    const kv8l::Json* list = &root;
    // Accepts either a top-level array or an object whose "achievements" member is an array.
    if (root.kind == kv8l::Json::Object)
        list = root.Find("achievements");
    if (list == nullptr || list->kind != kv8l::Json::Array)
        return "achievements.json: expected a list";
    for (const kv8l::Json& item : list->items) {
        // Entries that are not objects are skipped without an error.
        if (item.kind != kv8l::Json::Object)
            continue;
        Achievement a;
        a.id = item.Str("id", "");
        // The name falls back to the id when missing.
        a.name = item.Str("name", a.id);
        a.description = item.Str("description", "");
        // The grade is lowercased so that GradeColour and the "unknown" check in TrophyCard match
        // regardless of case.
        a.grade = kv8l::Lower(item.Str("grade", ""));
        const kv8l::Json* hidden = item.Find("hidden");
        a.hidden = hidden != nullptr && hidden->kind == kv8l::Json::Boolean && hidden->boolean;
        const std::string icon = item.Str("icon", "");
        // The picture must lie inside the user folder.
        if (SafeRelativePath(icon))
            a.icon = user / kv8l::TextPath(icon);
        a.unlocked = Unlock(item, a.unlockedText);
        out.push_back(std::move(a));
    }
    // An empty string means success.
    return {};
}

void LoadAchievements() {
    const kv8l::FileStamp stamp = kv8l::FileStampOf(g.paths.Achievements());
    if (stamp == view.stamp)
        return;
    // The stamp is stored before reading, so a file that cannot be read is not retried until its
    // stamp changes. In that case the list is empty and no error is shown.
    view.stamp = stamp;
    view.list.clear();
    view.error.clear();
    std::string text;
    if (!kv8l::ReadText(g.paths.Achievements(), text))
        return;
    view.error = ParseAchievements(text, g.paths.User(), view.list);
}

const std::vector<Achievement>& AchievementList() {
    return view.list;
}

const std::string& AchievementError() {
    return view.error;
}

std::string GradeLabel(const std::string& grade) {
    std::string label = grade;
    if (!label.empty())
        label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    return label;
}

std::uint32_t GradeColour(const std::string& grade) {
    if (grade == "gold")
        return 0xD9B45F;
    if (grade == "silver")
        return 0xC4C4CC;
    if (grade == "platinum")
        return 0xBED6E6;
    // Any other grade, including an empty one, gets this colour.
    return 0xC4804C;
}

int AchievementColumns(float width, float scale) {
    // Two columns are used only when the width is over 900 scaled pixels.
    return width > 900 * scale ? 2 : 1;
}

bool FilterPasses(int filter, bool unlocked) {
    // Filter values other than 0, 1 and 2 let nothing through.
    return filter == 0 || (filter == 1 && unlocked) || (filter == 2 && !unlocked);
}

void DrawTrophy(ImDrawList* dl, ImVec2 c, float z, bool unlocked) {
    const float u = g.scale;
    const ImU32 cup = Rgb(unlocked ? 0xD9B45F : 0x5F564E);
    // Sizes are multiples of z: a disc of radius 1.15z, a bowl made from a half arc plus its top
    // edge, then a stem, a base and two ring handles.
    dl->AddCircleFilled(c, 1.15f * z, Rgb(unlocked ? 0x462D14 : 0x28221E), 28);
    dl->AddCircle(c, 1.15f * z, Rgb(unlocked ? 0x96783C : 0x463E38), 28, 1.5f * u);
    dl->PathArcTo(ImVec2(c.x, c.y - 0.35f * z), 0.5f * z, 0.0f, 3.14159265f, 16);
    dl->PathLineTo(ImVec2(c.x - 0.5f * z, c.y - 0.55f * z));
    dl->PathLineTo(ImVec2(c.x + 0.5f * z, c.y - 0.55f * z));
    dl->PathFillConvex(cup);
    dl->AddRectFilled(ImVec2(c.x - 0.08f * z, c.y + 0.1f * z),
                      ImVec2(c.x + 0.08f * z, c.y + 0.4f * z), cup);
    dl->AddRectFilled(ImVec2(c.x - 0.32f * z, c.y + 0.38f * z),
                      ImVec2(c.x + 0.32f * z, c.y + 0.52f * z), cup, u);
    dl->AddCircle(ImVec2(c.x - 0.52f * z, c.y - 0.3f * z), 0.18f * z, cup, 12, 1.6f * u);
    dl->AddCircle(ImVec2(c.x + 0.52f * z, c.y - 0.3f * z), 0.18f * z, cup, 12, 1.6f * u);
}

void AchievementsPage() {
    const float s = g.scale;
    PageTitle("Achievements", "The game's trophies, earned on this PC. They are tracked while you "
                              "play (user/achievements.json).");
    LoadAchievements();
    if (!view.error.empty())
        InfoNote(view.error, colour::kError);
    if (view.list.empty()) {
        EmptyCard();
        return;
    }
    Summary();
    const int columns = AchievementColumns(ImGui::GetContentRegionAvail().x, s);
    if (!ImGui::BeginTable("ach", columns, ImGuiTableFlags_None))
        return;
    int shown = 0;
    for (const Achievement& a : view.list) {
        if (!FilterPasses(view.filter, a.unlocked))
            continue;
        ImGui::TableNextColumn();
        // Every card calls BeginCard with the same "a" id, so the running counter keeps their
        // ImGui IDs distinct.
        ImGui::PushID(shown++);
        TrophyCard(a);
        ImGui::PopID();
    }
    ImGui::EndTable();
}

} // namespace kv8ui
