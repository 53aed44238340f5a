// The Saves page: the save slots, the backups, "Back up now", restore and
// delete after a confirmation, and how many backups the game keeps itself.
#include <algorithm>

#include <imgui.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/process.h"
#include "launcher/core/text.h"

namespace kv8ui {

namespace {

// The values are what save_backups holds in the game ini. Their order is the combo's index order.
const std::vector<Choice> kKeep = {
    {"0", "Off"}, {"3", "Keep 3"}, {"5", "Keep 5"}, {"10", "Keep 10"}};

void Grey(const std::string& text) {
    ImGui::TextColored(RgbVec(colour::kMuted), "%s", text.c_str());
}

void GreyWrapped(const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kMuted));
    ImGui::TextWrapped("%s", text);
    ImGui::PopStyleColor();
}

void SlotsCard() {
    const float s = g.scale;
    if (!BeginCard("saves", "Saves"))
        return;
    if (g.saves.empty())
        GreyWrapped("No saves yet: they appear after the game saves for the first time.");
    for (const kv8l::SaveSlot& slot : g.saves) {
        // The slot name makes each row's widget IDs distinct, so the Folder buttons do not clash.
        ImGui::PushID(slot.name.c_str());
        if (!slot.icon.empty()) {
            const Texture tex = LoadTexture(slot.icon);
            if (tex.id != 0) {
                // The icon is 0.56 × 96 ≈ 53.8 px high at scale 1, and its width keeps the aspect
                // ratio. A 320×176 icon is about 97.7 px wide. Heights under 2 are treated as 1 to
                // avoid dividing by zero.
                const float h = 0.56f * 96 * s;
                const float w = h * static_cast<float>(tex.width) /
                                static_cast<float>(tex.height < 2 ? 1 : tex.height);
                ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex.id)),
                             ImVec2(w, h));
                ImGui::SameLine(0, 12 * s);
            }
        }
        ImGui::BeginGroup();
        PushFontSized(FontKind::Heading, 20);
        ImGui::TextColored(RgbVec(colour::kText), "%s",
                           (slot.title.empty() ? slot.name : slot.title).c_str());
        ImGui::PopFont();
        Grey((slot.subtitle.empty() ? std::string() : slot.subtitle + "   ") + slot.name +
             "   user " + slot.user);
        if (!slot.detail.empty())
            GreyWrapped(slot.detail.c_str());
        Grey("Last saved " + slot.modified + "   " + kv8l::FormatBytes(slot.bytes));
        ImGui::EndGroup();
        ImGui::SameLine();
        // Puts the Folder button 110 px (scaled) from the window's right edge.
        ImGui::SetCursorPosX(ImGui::GetWindowWidth() - 110 * s);
        if (ImGui::SmallButton("Folder"))
            kv8l::OpenInShell(slot.dir);
        ImGui::Separator();
        ImGui::PopID();
    }
    EndCard();
}

void BackupTable() {
    const float s = g.scale;
    if (g.backups.empty()) {
        GreyWrapped("No backups yet.");
        return;
    }
    if (!ImGui::BeginTable("backuptable", 5, ImGuiTableFlags_RowBg))
        return;
    ImGui::TableSetupColumn("Created", ImGuiTableColumnFlags_WidthStretch, 0.9f);
    ImGui::TableSetupColumn("Label", ImGuiTableColumnFlags_WidthStretch, 1.4f);
    ImGui::TableSetupColumn("Size", ImGuiTableColumnFlags_WidthStretch, 0.5f);
    // 200 x scale, or wider when the font makes the three buttons wider.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The three button labels, plus padding on both sides of each button (6 paddings), plus
    // spacing.
    const float buttons = ImGui::CalcTextSize("RestoreDeleteFolder").x + 6 * style.FramePadding.x +
                          3 * style.ItemSpacing.x;
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, std::max(200 * s, buttons));
    ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 4 * s);
    ImGui::TableHeadersRow();
    const bool running = g.gameRunning.load();
    for (std::size_t k = 0; k < g.backups.size(); ++k) {
        const kv8l::SaveBackup& b = g.backups[k];
        // The row index keeps the button IDs apart between rows.
        ImGui::PushID(static_cast<int>(k));
        ImGui::TableNextRow();
        ImGui::TableSetColumnIndex(0);
        ImGui::TextColored(RgbVec(colour::kText), "%s", b.created.c_str());
        ImGui::TableSetColumnIndex(1);
        // A "before restore" copy shows only that badge, even when it is also marked as made at
        // start.
        if (b.beforeRestore) {
            Badge("before restore", Rgb(colour::kAmber));
            ImGui::SameLine();
        } else if (b.atStart) {
            Badge("at start", Rgb(colour::kMuted));
            ImGui::SameLine();
        }
        if (!b.label.empty())
            ImGui::TextColored(RgbVec(colour::kText), "%s", b.label.c_str());
        else
            Grey(b.name);
        ImGui::TableSetColumnIndex(2);
        Grey(kv8l::FormatBytes(b.bytes));
        ImGui::TableSetColumnIndex(3);
        // Restore is blocked while the game runs; Delete is blocked only in screenshot mode. Both
        // only record the backup's name for the confirmation dialog.
        ImGui::BeginDisabled(g.screenshotMode || running);
        if (ImGui::Button("Restore"))
            g.restoreRequest = b.name;
        ImGui::EndDisabled();
        ImGui::SameLine();
        ImGui::BeginDisabled(g.screenshotMode);
        if (ImGui::Button("Delete"))
            g.deleteRequest = b.name;
        ImGui::EndDisabled();
        ImGui::SameLine();
        if (ImGui::SmallButton("Folder"))
            kv8l::OpenInShell(b.dir);
        ImGui::PopID();
    }
    ImGui::EndTable();
}

void BackupsCard() {
    const float s = g.scale;
    if (!BeginCard("backups", "Backups"))
        return;
    ImGui::SetNextItemWidth(320 * s);
    ImGui::InputTextWithHint("##label", "Label (optional), e.g. before chapter 5", g.backupLabel,
                             sizeof(g.backupLabel));
    ImGui::SameLine();
    if (PrimaryButton("Back up now", ImVec2(150 * s, 0), !g.screenshotMode && !g.saves.empty(), 18))
        BackupNow();
    ImGui::SameLine();
    // The folder is created first so the shell has something to open. Screenshot mode skips the
    // creation but still opens the folder.
    if (ImGui::Button("Open backups folder")) {
        if (!g.screenshotMode) {
            std::error_code ec;
            fs::create_directories(g.paths.SaveBackups(), ec);
        }
        kv8l::OpenInShell(g.paths.SaveBackups());
    }
    Gap(4);
    ReloadGameIni(false);
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(RgbVec(colour::kText), "Back up at every start of the game");
    ImGui::SameLine();
    int keep = KeepIndex(g.gameIni.Get("save_backups", "0"));
    std::vector<std::string> names;
    for (const Choice& c : kKeep)
        names.emplace_back(c.label);
    ImGui::SetNextItemWidth(140 * s);
    // The chosen index is written back as its value string, for example index 2 as "5".
    if (Combo("##keep", &keep, names, true))
        SetGame("save_backups", kKeep[static_cast<std::size_t>(keep)].value);
    ImGui::SameLine();
    Grey("(only when the saves changed; \"before restore\" copies are kept)");
    Gap(6);
    BackupTable();
    if (g.gameRunning.load())
        GreyWrapped("Restoring is possible once the game is closed.");
    EndCard();
}

// The dialog stays open as long as request holds a name. Confirm clears the request through its
// callback, and Cancel clears it directly.
void ConfirmDialog(const char* id, std::string& request, const char* verb, const char* question,
                   const char* note, void (*confirm)()) {
    const float s = g.scale;
    if (request.empty())
        return;
    if (!ImGui::IsPopupOpen(id))
        ImGui::OpenPopup(id);
    if (!ImGui::BeginPopupModal(id, nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    // If the named backup is no longer in g.backups, only Cancel is offered.
    if (const kv8l::SaveBackup* b = FindBackup(g.backups, request)) {
        ImGui::TextColored(RgbVec(colour::kText), "%s%s?", question, b->created.c_str());
        if (note != nullptr)
            Grey(note);
        if (PrimaryButton(verb, ImVec2(120 * s, 0), true, 18)) {
            confirm();
            ImGui::CloseCurrentPopup();
        }
        ImGui::SameLine();
    }
    if (ImGui::Button("Cancel")) {
        request.clear();
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace

// Returns the first backup with that name. The pointer is valid only until RefreshSaves replaces
// g.backups.
const kv8l::SaveBackup* FindBackup(const std::vector<kv8l::SaveBackup>& backups,
                                   const std::string& name) {
    for (const kv8l::SaveBackup& b : backups) {
        if (b.name == name)
            return &b;
    }
    return nullptr;
}

// A value that is not in kKeep falls back to index 0, Off.
int KeepIndex(const std::string& value) {
    return ChoiceIndex(value, kKeep, 0);
}

void RefreshSaves(bool force) {
    const double now = Now();
    // Without force, the lists are reloaded at most every 4 seconds.
    if (!force && now - g.savesRefresh <= 4.0)
        return;
    g.savesRefresh = now;
    g.saves = kv8l::ListSaves(g.paths);
    g.backups = kv8l::ListBackups(g.paths);
}

void BackupNow() {
    if (g.screenshotMode || g.saves.empty())
        return;
    const std::string label = kv8l::Trim(g.backupLabel);
    g.savesFailed = !kv8l::BackupSaves(g.paths, label, g.savesMessage, "");
    // The label field is cleared whether or not the backup worked.
    g.backupLabel[0] = '\0';
    // Setting the time far in the past makes the next RefreshSaves(false) reload both lists.
    g.savesRefresh = -100.0;
}

void ConfirmRestore() {
    const kv8l::SaveBackup* b = FindBackup(g.backups, g.restoreRequest);
    if (b != nullptr && !g.screenshotMode) {
        // Copies the entry so the restore does not work through a pointer into g.backups.
        const kv8l::SaveBackup chosen = *b;
        g.savesFailed = !kv8l::RestoreBackup(g.paths, chosen, g.savesMessage);
    }
    g.restoreRequest.clear();
    g.savesRefresh = -100.0;
}

void ConfirmDelete() {
    const kv8l::SaveBackup* b = FindBackup(g.backups, g.deleteRequest);
    if (b != nullptr && !g.screenshotMode) {
        const kv8l::SaveBackup chosen = *b;
        g.savesFailed = !kv8l::DeleteBackup(chosen, g.savesMessage);
    }
    g.deleteRequest.clear();
    g.savesRefresh = -100.0;
}

// The dialogs are drawn after the cards, so a button pressed in this frame opens its dialog in the
// same frame.
void SavesPage() {
    PageTitle("Saves",
              "Your saves (user/savedata) and copies of them (user/savedata_backups, shared with "
              "the game's own backups and tools/kv8_save_backup.py). A restore first backs up the "
              "saves it replaces, so nothing is lost.");
    RefreshSaves(false);
    if (!g.savesMessage.empty())
        InfoNote(g.savesMessage, g.savesFailed ? colour::kError : colour::kGreen);
    SlotsCard();
    BackupsCard();
    ConfirmDialog("restore", g.restoreRequest, "Restore", "Replace your saves with the backup of ",
                  "Your current saves are backed up first.", ConfirmRestore);
    ConfirmDialog("delete_backup", g.deleteRequest, "Delete", "Delete the backup of ", nullptr,
                  ConfirmDelete);
}

} // namespace kv8ui
