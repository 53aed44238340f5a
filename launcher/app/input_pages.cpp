// The Controllers page (pad buttons, connected controllers) and the Keyboard
// page (keys and mouse, with the key capture dialog); both edit input.ini.
#include <cctype>

#include <imgui.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"
#include "launcher/core/controllers.h"

namespace kv8ui {

namespace {

kv8l::ControllerList controllers;

// All edits on both pages save through here; in screenshot mode the change stays in memory and
// input.ini on disk is left as it was.
void SaveInput() {
    if (!g.screenshotMode)
        g_input.Save(g.paths.InputIni());
}

// One row per pad action, the first kPadActionCount entries of kActions. Each combo lists every
// kPadButtons label, and the chosen index is turned back into that button's name before it is
// stored in padmap.
void PadTable() {
    if (!BeginCard("padmap", "Buttons"))
        return;
    // Built in kPadButtons order, so combo index i always stands for kPadButtons[i] and the index
    // written back at the assignment below selects the matching name.
    std::vector<std::string> names;
    for (const kv8l::PadButton& b : kv8l::kPadButtons)
        names.emplace_back(b.label);
    bool changed = false;
    if (ImGui::BeginTable("padtable", 3, ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn("Game action", ImGuiTableColumnFlags_WidthStretch, 1.2f);
        ImGui::TableSetupColumn("PS4 button", ImGuiTableColumnFlags_WidthStretch, 0.7f);
        ImGui::TableSetupColumn("Controller button", ImGuiTableColumnFlags_WidthStretch, 1.2f);
        ImGui::TableHeadersRow();
        for (int i = 0; i < kv8l::kPadActionCount; ++i) {
            const kv8l::InputAction& a = kv8l::kActions[static_cast<std::size_t>(i)];
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(RgbVec(colour::kText), "%s", a.label);
            ImGui::TableSetColumnIndex(1);
            ImGui::AlignTextToFramePadding();
            // The PS4 name may be null; an empty string still fills the cell so the row keeps its
            // layout.
            ImGui::TextColored(RgbVec(colour::kGold), "%s", a.ps4 ? a.ps4 : "");
            ImGui::TableSetColumnIndex(2);
            // A stored name that is not in the table maps to the last button (see PadButtonIndex),
            // so the combo always opens on a valid index.
            int index = PadButtonIndex(g_input.padmap[static_cast<std::size_t>(i)]);
            ImGui::SetNextItemWidth(-FLT_MIN);
            // The label is hidden by ##; the action name keeps each row's combo distinct within
            // the table.
            const std::string id = std::string("##pad") + a.name;
            if (Combo(id.c_str(), &index, names, true)) {
                g_input.padmap[static_cast<std::size_t>(i)] =
                    kv8l::kPadButtons[static_cast<std::size_t>(index)].name;
                changed = true;
            }
        }
        ImGui::EndTable();
    }
    // Saving after EndTable writes input.ini at most once a frame, however many rows reported a
    // change.
    if (changed)
        SaveInput();
    EndCard();
}

// Rows follow kKeyboardOrder, with two slot buttons per action. Clicking a slot only records
// g.captureAction and g.captureSlot; CaptureDialog opens from those values, and the fourth column
// clears the second key.
void KeyTable() {
    const float s = g.scale;
    if (!BeginCard("keys", "Keys"))
        return;
    if (ImGui::BeginTable("keytable", 4, ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn("Action", ImGuiTableColumnFlags_WidthStretch, 1.4f);
        ImGui::TableSetupColumn("Key", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("Second key", ImGuiTableColumnFlags_WidthStretch, 1.0f);
        ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 30 * s);
        ImGui::TableHeadersRow();
        for (int action : kKeyboardOrder) {
            const kv8l::InputAction& a = kv8l::kActions[static_cast<std::size_t>(action)];
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(RgbVec(colour::kText), "%s", a.label);
            // The PS4 hint is shown only for actions that also have a pad row and a PS4 name.
            if (action < kv8l::kPadActionCount && a.ps4 != nullptr) {
                ImGui::SameLine();
                ImGui::TextColored(RgbVec(colour::kMuted), "(%s)", a.ps4);
            }
            for (int slot = 0; slot < 2; ++slot) {
                ImGui::TableSetColumnIndex(1 + slot);
                const bool capturing = g.captureAction == action && g.captureSlot == slot;
                // The caption comes first; the action and slot after ## keep two buttons with the
                // same caption apart, e.g. two unbound slots that both read "-".
                const std::string id = KeyCaption(action, slot) + "##key" + std::to_string(action) +
                                       "_" + std::to_string(slot);
                ImGui::PushStyleColor(ImGuiCol_Button, Rgb(capturing ? 0xA8231B : 0x2C221D));
                ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgb(capturing ? 0xC42E22 : 0x46342A));
                // In screenshot mode the button is drawn but never starts a capture.
                if (ImGui::Button(id.c_str(), ImVec2(-FLT_MIN, 0)) && !g.screenshotMode) {
                    g.captureAction = action;
                    g.captureSlot = slot;
                }
                ImGui::PopStyleColor(2);
            }
            ImGui::TableSetColumnIndex(3);
            // Only the second key can be removed, and the x button appears only when that slot
            // holds a key.
            if (!g_input.keys[static_cast<std::size_t>(action)][1].empty()) {
                const std::string id = "x##clear" + std::to_string(action);
                if (ImGui::SmallButton(id.c_str())) {
                    g_input.keys[static_cast<std::size_t>(action)][1].clear();
                    SaveInput();
                }
                if (ImGui::IsItemHovered())
                    ImGui::SetTooltip("Remove the second key");
            }
        }
        ImGui::EndTable();
    }
    EndCard();
}

void MouseCard() {
    if (!BeginCard("mouse", "Mouse"))
        return;
    if (BeginRowTable("mouse_rows")) {
        RowLabel("Mouse look", "Moving the mouse turns the camera (as the right stick).", true);
        if (Toggle("##look", &g_input.mouse_look, true))
            SaveInput();
        RowLabel("Sensitivity", "Camera turn per mouse movement.", true);
        const bool moved = ImGui::SliderFloat("##sens", &g_input.mouse_sensitivity, 0.1f, 5.0f,
                                              "%.2f", ImGuiSliderFlags_AlwaysClamp);
        // Saves when the value changed without the slider staying active, or when an edit ends. A
        // mouse drag therefore writes the file once on release, not on every frame. AlwaysClamp
        // keeps typed values within 0.1 to 5.0 as well.
        if ((moved && !ImGui::IsItemActive()) || ImGui::IsItemDeactivatedAfterEdit())
            SaveInput();
        RowLabel("Invert mouse up / down", nullptr, true);
        if (Toggle("##minv", &g_input.mouse_invert_y, true))
            SaveInput();
        ImGui::EndTable();
    }
    // Only raises the request; nothing is reset until ResetDialog is confirmed.
    if (ImGui::Button("Reset keyboard and mouse to the defaults"))
        g.resetKeysRequest = true;
    EndCard();
}

// The modal follows g.captureAction: it opens while the value is 0 or more and closes itself once
// the value goes back to -1, whoever set it.
void CaptureDialog() {
    if (g.captureAction < 0 && !ImGui::IsPopupOpen("capture"))
        return;
    if (g.captureAction >= 0 && !ImGui::IsPopupOpen("capture"))
        ImGui::OpenPopup("capture");
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (!ImGui::BeginPopupModal("capture", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    // The capture ended while the popup was still open (for example Cancel on the previous frame),
    // so it is closed here instead of being drawn again.
    if (g.captureAction < 0) {
        ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
        return;
    }
    PushFontSized(FontKind::Title, 24);
    // captureAction indexes kActions directly, so any value of 0 or more must be a valid action
    // index.
    ImGui::TextColored(RgbVec(colour::kGold), "%s",
                       kv8l::kActions[static_cast<std::size_t>(g.captureAction)].label);
    ImGui::PopFont();
    ImGui::TextColored(RgbVec(colour::kText), "%s",
                       g.captureSlot == 0 ? "Press a key or mouse button"
                                          : "Press the second key or mouse button");
    ImGui::TextColored(RgbVec(colour::kMuted),
                       "Escape cancels. Insert is the in-game menu's key and cannot be bound.");
    Gap(6);
    // Cancel only sets -1; the popup closes on the next frame through the early branch above.
    if (ImGui::Button("Cancel"))
        g.captureAction = -1;
    // The Cancel button's screen rectangle is published as min x, min y, max x, max y in
    // g.captureCancel.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    g.captureCancel[0] = min.x;
    g.captureCancel[1] = min.y;
    g.captureCancel[2] = max.x;
    g.captureCancel[3] = max.y;
    ImGui::EndPopup();
}

// g.resetKeysRequest keeps the modal open across frames; both buttons clear it and close the
// popup.
void ResetDialog() {
    const float s = g.scale;
    if (!g.resetKeysRequest)
        return;
    if (!ImGui::IsPopupOpen("reset_keys"))
        ImGui::OpenPopup("reset_keys");
    if (!ImGui::BeginPopupModal("reset_keys", nullptr,
                                ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextColored(
        RgbVec(colour::kText),
        "Reset every key and the mouse settings to the defaults (the PC version's layout)?");
    if (PrimaryButton("Reset", ImVec2(120 * s, 0), true, 18)) {
        ResetKeys(g_input);
        SaveInput();
        g.resetKeysRequest = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        g.resetKeysRequest = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

} // namespace

void ReloadInput() {
    g_input.Reload(g.paths.InputIni());
}

// Linear search by name. An unknown or empty name returns kPadButtonCount - 1, so the result is
// always a valid index as long as the table is not empty.
int PadButtonIndex(const std::string& name) {
    for (int i = 0; i < kv8l::kPadButtonCount; ++i) {
        if (name == kv8l::kPadButtons[static_cast<std::size_t>(i)].name)
            return i;
    }
    return kv8l::kPadButtonCount - 1;
}

// While this slot is being captured the caption is "press a key..."; an empty binding shows "-";
// any other key is upper-cased byte by byte, e.g. "space" becomes "SPACE". The cast to unsigned
// char keeps toupper defined for bytes above 127.
std::string KeyCaption(int action, int slot) {
    if (g.captureAction == action && g.captureSlot == slot)
        return "press a key...";
    const std::string& key =
        g_input.keys[static_cast<std::size_t>(action)][static_cast<std::size_t>(slot)];
    if (key.empty())
        return "-";
    std::string upper = key;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

// Each pad action gets its default button from kActions[i].pad, and invert is turned off; keyboard
// keys and mouse settings are not touched.
void ResetPadButtons(kv8l::InputConfig& config) {
    for (int i = 0; i < kv8l::kPadActionCount; ++i)
        config.padmap[static_cast<std::size_t>(i)] =
            kv8l::kActions[static_cast<std::size_t>(i)].pad;
    config.pad_invert_y = false;
}

// Defaults() resets the whole config, so the pad map, pad invert and loadedStamp are saved first
// and put back. Only the keys and mouse settings end up at their defaults.
void ResetKeys(kv8l::InputConfig& config) {
    const auto pads = config.padmap;
    const bool invert = config.pad_invert_y;
    const kv8l::FileStamp stamp = config.loadedStamp;
    config.Defaults();
    config.padmap = pads;
    config.pad_invert_y = invert;
    config.loadedStamp = stamp;
}

void ControllersPage() {
    PageTitle("Controllers", "Which controller button does what. PlayStation, Xbox, Switch and "
                             "most other controllers work together with the keyboard and mouse.");
    // Runs every time the page is drawn, before any card reads g_input, so the tables show
    // input.ini as it is currently loaded.
    ReloadInput();
    // Called with false on each frame and with true only from the Refresh button; both calls fill
    // the same file-scope list.
    kv8l::ScanControllers(controllers, false, Now());
    if (BeginCard("pads", "Connected")) {
        if (controllers.list.empty()) {
            ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kMuted));
            ImGui::TextWrapped(
                "No controller found. Connect one (USB or Bluetooth); the game finds "
                "it at any time.");
            ImGui::PopStyleColor();
        }
        for (const kv8l::Controller& c : controllers.list)
            StatusLine(true, c.name, c.detail, false);
        if (ImGui::SmallButton("Refresh"))
            kv8l::ScanControllers(controllers, true, Now());
        EndCard();
    }
    PadTable();
    if (BeginCard("padopts", "Options")) {
        if (BeginRowTable("padopt_rows")) {
            RowLabel("Invert camera up / down", "The right stick's vertical axis.", true);
            if (Toggle("##padinv", &g_input.pad_invert_y, true))
                SaveInput();
            ChoiceRow("button_icons", "Button icons",
                      "Glyphs in the game's prompts. Auto follows the controller you use.",
                      ButtonIconChoices(), "auto", true);
            ImGui::EndTable();
        }
        // Unlike the keyboard reset, this one applies and saves at once, with no confirmation.
        if (ImGui::Button("Reset buttons to the defaults")) {
            ResetPadButtons(g_input);
            SaveInput();
        }
        EndCard();
    }
}

void KeyboardPage() {
    PageTitle("Keyboard and mouse",
              "Click a key to change it, then press the new key or mouse button (Escape cancels). "
              "A key used by another action moves here. The in-game menu's KEYBOARD tab edits the "
              "same file (input.ini).");
    ReloadInput();
    KeyTable();
    MouseCard();
    // The dialogs come after the cards, so a capture or reset requested by a click in this frame
    // is opened in the same frame.
    CaptureDialog();
    ResetDialog();
}

} // namespace kv8ui
