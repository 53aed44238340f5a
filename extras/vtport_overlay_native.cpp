// The native options page (the DISPLAY settings drawn as the game's own Options list, in the
// game's font) and the native game-menu cell through which the patched game asks for it.

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <SDL2/SDL.h>

#include "extras/vtport_overlay_pages.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"

namespace VtNativeMenu {

namespace {

// The cell's address, cached once found and shared across threads.
std::atomic<unsigned char*> g_cell{nullptr};

/// The cell (patch variable 0x1121E00, 16 bytes), asked for until it is found.
unsigned char* Cell() {
    // The acquire load pairs with the compare-exchange that publishes the pointer.
    unsigned char* cell = g_cell.load(std::memory_order_acquire);
    if (cell != nullptr) {
        return cell;
    }
    // Asked again on each call until the service returns non-null. Callers do nothing while it is
    // null.
    cell = static_cast<unsigned char*>(VtOverlay::GetServices().patch_variable(0x1121E00, 16));
    if (cell == nullptr) {
        return nullptr;
    }
    unsigned char* expected = nullptr;
    // Only the thread that publishes the pointer prints the message.
    if (g_cell.compare_exchange_strong(expected, cell)) {
        std::printf("Native menu: entries hooked (Options > GRAPHICS, main menu > QUIT GAME)\n");
        std::fflush(stdout);
    }
    return cell;
}

} // namespace

void Tick() {
    unsigned char* cell = Cell();
    if (cell == nullptr) {
        return;
    }
    // The exchange reads and clears byte 0 in one step, so each request is handled once. 1 opens
    // the page, 2 saves and quits, and any other value is dropped.
    const unsigned char request = std::atomic_ref<unsigned char>{cell[0]}.exchange(0);
    if (request == 1) {
        std::printf("Native menu: Options > Graphics\n");
        std::fflush(stdout);
        VtOverlay::OpenNativePage();
    } else if (request == 2) {
        std::printf("Native menu: Quit Game\n");
        std::fflush(stdout);
        VtOverlay::GetServices().save_settings();
        VtOverlay::PushQuit();
    }
}

// Writes the id into byte 1. This file uses 1 for moves and changes and 2 for activation. It is a
// no-op until the cell is found.
void PlaySound(unsigned char id) {
    unsigned char* cell = Cell();
    if (cell != nullptr) {
        std::atomic_ref<unsigned char>{cell[1]}.store(id, std::memory_order_relaxed);
    }
}

void Reset() {
    // Forgets the cell, so the next Cell() asks the service again.
    g_cell.store(nullptr);
}

} // namespace VtNativeMenu

namespace VtOverlay {

using namespace Detail;

namespace {

// Layout constants are in 1920x1080 design units. At most 11 setting rows are shown at once.
constexpr int kShown = 11;
constexpr f32 kRowTop = 213.0f;
constexpr f32 kRowStep = 48.0f;
constexpr f32 kRowHeight = 44.0f;
// Action rows are fixed below the scrolling list at 789, one row step apart.
constexpr f32 kActionTop = 789.0f;
// Column x for the first three options. A choice with more than three is drawn as a single stepper
// at the first column.
constexpr f32 kOptionX[3] = {654.0f, 955.0f, 1254.0f};

// These persist across frames. selected_row restores the selection by label because rows are
// rebuilt every frame.
int sel = 0;
int first_visible = 0;
std::string selected_row;

/// The design frame (1920x1080) placed in the extent.
struct Design {
    f32 s = 1.0f;
    f32 ox = 0.0f;
    f32 oy = 0.0f;
    // Maps design coordinates to pixels as o + v * s, and ToX/ToY invert that. At 2560x1080, s = 1
    // and ox = 320.
    ImVec2 P(f32 x, f32 y) const {
        return ImVec2(ox + x * s, oy + y * s);
    }
    f32 X(f32 x) const {
        return ox + x * s;
    }
    f32 Y(f32 y) const {
        return oy + y * s;
    }
    f32 ToX(f32 px) const {
        return (px - ox) / s;
    }
    f32 ToY(f32 py) const {
        return (py - oy) / s;
    }
};

bool Excluded(const Row& row) {
    // Rows left out of this page: all actions and headers, plus three DISPLAY rows named by label.
    return row.kind == Row::Action || row.kind == Row::Header ||
           row.label == "KV3 Remastered ground" || row.label == "AA debug view" ||
           row.label == "Show FPS";
}

// Returns the kept DISPLAY rows followed by Restore Defaults and Apply. settings_count receives
// the index of the first action.
Rows BuildRows(int& settings_count) {
    Rows rows;
    for (Row& row : DisplayTab()) {
        if (!Excluded(row)) {
            rows.push_back(std::move(row));
        }
    }
    settings_count = static_cast<int>(rows.size());
    rows.push_back(Action(
        "Restore Defaults",
        "Back to the closest to the PS4 game: 1080p, 60 FPS, no anti-aliasing, HD textures off, "
        "the game's own filtering. Press Apply to restart with them.",
        [] {
            VtSettings::Values& v = VtSettings::Get();
            // Each setting is stored, then MarkDirty queues the save.
            v.output_res.store(0);
            v.frame_rate.store(0);
            v.vrr.store(false);
            v.frame_pacing.store(0);
            v.anti_aliasing.store(0);
            v.taa_mode.store(0);
            v.anisotropic_filtering.store(0);
            v.hd_textures.store(false);
            v.dof_strength.store(100);
            v.fov.store(100);
            MarkDirty();
        }));
    // Captured while building, so the help and behaviour follow the settings as they stand this
    // frame.
    const bool restart = RestartNeeded();
    rows.push_back(Action("Apply",
                          restart ? "Some changes need a restart: saves the settings and restarts "
                                    "the game now (unsaved progress is lost)."
                                  : "Back to the Options list. Changes are saved.",
                          [restart] {
                              if (restart) {
                                  GetServices().save_settings();
                                  GetServices().restart();
                              } else {
                                  SetOpenLocked(false);
                              }
                          }));
    return rows;
}

// Repeat is on, so holding a direction keeps stepping.
bool KeyRepeat(int a, int b) {
    return ImGui::IsKeyPressed(a, true) || ImGui::IsKeyPressed(b, true);
}

/// Row top in design units (-1 when the row is not shown).
f32 RowTop(int index, int settings_count) {
    // Action rows are always shown. With settings_count 13, index 14 sits at 789 + 48 = 837.
    if (index >= settings_count) {
        return kActionTop + kRowStep * static_cast<f32>(index - settings_count);
    }
    const int k = index - first_visible;
    // Setting rows shift by first_visible: with first_visible 3, index 5 has k = 2 and top 309.
    // Rows outside the window return -1.
    if (k < 0 || k >= kShown) {
        return -1.0f;
    }
    return kRowTop + kRowStep * static_cast<f32>(k);
}

void Text(ImDrawList* dl, const Design& d, f32 x, f32 cy, u32 color, const std::string& text,
          bool centred_in = false, f32 cell_x0 = 0, f32 cell_x1 = 0) {
    // The game font is stretched 0.873 wide and 1.15 tall, then raised 16 scaled units to sit on
    // cy. The fallback centres ImGui text vertically.
    if (HasGameFont()) {
        const f32 sx = 0.873f * d.s;
        const f32 sy = 1.15f * d.s;
        const f32 width = GameTextWidth(text) * sx;
        // When centred_in is set, x is ignored and the text is centred between the cell's two
        // design x values.
        const f32 px = centred_in ? (d.X(cell_x0) + d.X(cell_x1) - width) / 2.0f : d.X(x);
        GameText(dl, ImVec2(px, d.Y(cy) - 16.0f * sy), sx, sy, color, text);
        return;
    }
    ImFont* font = FontMedium();
    const f32 size = 31.0f * d.s;
    const f32 width = TextWidth(font, size, text);
    const f32 px = centred_in ? (d.X(cell_x0) + d.X(cell_x1) - width) / 2.0f : d.X(x);
    dl->AddText(font, size, ImVec2(px, d.Y(cy) - size / 2.0f), color, text.c_str());
}

// Width in design units, using the same scale Text applies. It places the right arrow and the
// click midpoint.
f32 TextDesignWidth(const Design& d, const std::string& text) {
    if (HasGameFont()) {
        return GameTextWidth(text) * 0.873f;
    }
    return TextWidth(FontMedium(), 31.0f * d.s, text) / d.s;
}

void EndCaps(ImDrawList* dl, const Design& d, f32 top, f32 bottom, f32 right_x0, bool selected) {
    const u32 fill = Rgb(selected ? 0xFAECD0 : 0x3A3228);
    const u32 line = Rgb(selected ? 0x966E3C : 0x1E1A16);
    // Two 15-unit caps: one at 205 and one at right_x0.
    for (const f32 x0 : {205.0f, right_x0}) {
        const ImVec2 a = d.P(x0, top + 2.0f);
        const ImVec2 b = d.P(x0 + 15.0f, bottom - 2.0f);
        dl->AddRectFilled(a, b, fill, 7.0f * d.s);
        dl->AddRect(a, b, line, 7.0f * d.s, 0, 1.5f);
    }
}

void OptionBox(ImDrawList* dl, const Design& d, f32 x, f32 cy, bool selected_row_) {
    // A 30-unit box ending 6 units left of the option's x, with a tick drawn as a three-point
    // polyline.
    const ImVec2 a = d.P(x - 36.0f, cy - 15.0f);
    const ImVec2 b = d.P(x - 6.0f, cy + 15.0f);
    dl->AddRectFilled(a, b, Rgb(selected_row_ ? 0xE29664 : 0x282421), 4.0f * d.s);
    dl->AddRect(a, b, Rgb(selected_row_ ? 0x965A32 : 0x5C564E), 4.0f * d.s, 0, 1.5f);
    const ImVec2 points[3] = {ImVec2(a.x + 5.0f * d.s, a.y + 15.0f * d.s),
                              ImVec2(a.x + 12.0f * d.s, a.y + 25.0f * d.s),
                              ImVec2(a.x + 27.0f * d.s, a.y + 2.0f * d.s)};
    dl->AddPolyline(points, 3, Rgb(selected_row_ ? 0xAA3C0F : 0xFA9628), 0, 4.5f * d.s);
}

void Option(ImDrawList* dl, const Design& d, f32 x, f32 cy, const std::string& text, bool checked,
            bool selected, f32 alpha) {
    // Only the checked option gets the box. Unchecked options are text alone.
    if (checked) {
        OptionBox(dl, d, x, cy, selected);
    }
    const u32 rgb = checked ? (selected ? 0xA82C0E : 0xFAA53C) : (selected ? 0x784C2E : 0x8E8A82);
    Text(dl, d, x, cy, Rgb(rgb, alpha), text);
}

void DrawSettingRow(ImDrawList* dl, const Design& d, const Row& row, f32 top, bool selected) {
    const f32 bottom = top + kRowHeight;
    const f32 cy = top + kRowHeight / 2.0f;
    const f32 alpha = row.enabled ? 1.0f : 0.45f;
    // The label cell spans 225 to 521 and the value cell 525 to 1695. The right cap is at 1703.
    EndCaps(dl, d, top, bottom, 1703.0f, selected);
    DrawCell(dl, d.P(225.0f, top), d.P(521.0f, bottom), d.s, selected);
    DrawCell(dl, d.P(525.0f, top), d.P(1695.0f, bottom), d.s, selected);
    Text(dl, d, 0, cy, Rgb(selected ? 0x461E0A : 0xC0BCB4, alpha), row.label, true, 225.0f, 521.0f);
    if (row.kind == Row::Toggle) {
        // "On" is drawn in the first column and "Off" in the second. A row with no getter reads as
        // off.
        const bool on = row.get && row.get();
        Option(dl, d, kOptionX[0], cy, "On", on, selected, alpha);
        Option(dl, d, kOptionX[1], cy, "Off", !on, selected, alpha);
    } else if (row.options.size() <= 3) {
        for (size_t i = 0; i < row.options.size(); ++i) {
            // An option that allowed rejects is never shown checked and is dimmed to 40% of the
            // row alpha.
            const bool rejected = row.allowed && !row.allowed(static_cast<s32>(i));
            const bool checked = static_cast<s32>(i) == row.index;
            Option(dl, d, kOptionX[i], cy, row.options[i], checked && !rejected, selected,
                   rejected ? 0.4f * alpha : alpha);
        }
    } else {
        const std::string& text = row.options[static_cast<size_t>(row.index)];
        OptionBox(dl, d, 654.0f, cy, selected);
        Text(dl, d, 680.0f, cy, Rgb(selected ? 0xA82C0E : 0xFAA53C, alpha), text);
        const u32 tri = Rgb(selected ? 0x963C14 : 0xAAA092, alpha);
        // An arrow is drawn only when NextAllowed finds an allowed option in that direction.
        if (NextAllowed(row, row.index, -1) >= 0) {
            dl->AddTriangleFilled(d.P(660.0f, cy), d.P(672.0f, cy - 9.0f), d.P(672.0f, cy + 9.0f),
                                  tri);
        }
        if (NextAllowed(row, row.index, +1) >= 0) {
            // The right arrow starts 12 units after the text's end, measured in design units.
            const f32 base = 680.0f + TextDesignWidth(d, text) + 12.0f;
            dl->AddTriangleFilled(d.P(base + 12.0f, cy), d.P(base, cy - 9.0f), d.P(base, cy + 9.0f),
                                  tri);
        }
    }
    // The tag is right-aligned at 1680, inside the value cell.
    if (!row.tag.empty()) {
        ImFont* font = FontMedium();
        const f32 size = 22.0f * d.s;
        dl->AddText(font, size,
                    ImVec2(d.X(1680.0f) - TextWidth(font, size, row.tag), d.Y(cy) - size / 2.0f),
                    Rgb(selected ? 0x783214 : 0xBE965A, alpha), row.tag.c_str());
    }
}

void DrawActionRow(ImDrawList* dl, const Design& d, const Row& row, f32 top, bool selected) {
    const f32 bottom = top + kRowHeight;
    // No value cell. The right cap sits just past the label cell at 529.
    EndCaps(dl, d, top, bottom, 529.0f, selected);
    DrawCell(dl, d.P(225.0f, top), d.P(521.0f, bottom), d.s, selected);
    Text(dl, d, 0, top + kRowHeight / 2.0f, Rgb(selected ? 0x461E0A : 0xC0BCB4), row.label, true,
         225.0f, 521.0f);
}

void DrawHelp(ImDrawList* dl, const Design& d, const std::string& help) {
    const u32 color = Rgb(0xD6D2CA);
    // Without the game font, ImGui wraps the text at 1100 design units.
    if (!HasGameFont()) {
        ImFont* font = FontMedium();
        dl->AddText(font, 25.0f * d.s, d.P(585.0f, 795.0f), color, help.c_str(), nullptr,
                    1100.0f * d.s);
        return;
    }
    std::string line;
    f32 y = 790.0f;
    // Draws the current line and moves down 27 units.
    const auto flush = [&] {
        GameText(dl, d.P(585.0f, y), 0.7f * d.s, 0.92f * d.s, color, line);
        y += 27.0f;
        line.clear();
    };
    size_t start = 0;
    // Greedy word wrap. Using <= lets the last word be read. Consecutive spaces give empty words.
    // A word longer than the limit still gets a line of its own.
    while (start <= help.size()) {
        size_t end = help.find(' ', start);
        if (end == std::string::npos) {
            end = help.size();
        }
        const std::string word = help.substr(start, end - start);
        const std::string candidate = line.empty() ? word : line + " " + word;
        // Game-font width is scaled by 0.7 before the compare, matching the 0.7 horizontal scale
        // used to draw it.
        if (!line.empty() && GameTextWidth(candidate) * 0.7f > 1100.0f) {
            flush();
            line = word;
        } else {
            line = candidate;
        }
        start = end + 1;
    }
    if (!line.empty()) {
        flush();
    }
}

} // namespace

void DrawCell(ImDrawList* list, ImVec2 min, ImVec2 max, f32 scale, bool selected) {
    if (selected) {
        // Selected cells get a vertical warm gradient with a light top edge and a dark bottom
        // edge. Unselected cells are flat, with faint edges.
        list->AddRectFilledMultiColor(min, max, Rgb(0xFFC88C), Rgb(0xFFC88C), Rgb(0xF49454),
                                      Rgb(0xF49454));
        list->AddLine(ImVec2(min.x, min.y), ImVec2(max.x, min.y), Rgb(0xFFE8C8), 2.0f * scale);
        list->AddLine(ImVec2(min.x, max.y), ImVec2(max.x, max.y), Rgb(0xC46028), 2.0f * scale);
    } else {
        list->AddRectFilled(min, max, Rgb(0x24211F));
        list->AddLine(ImVec2(min.x, min.y), ImVec2(max.x, min.y), Rgb(0x484440), 1.5f * scale);
        list->AddLine(ImVec2(min.x, max.y), ImVec2(max.x, max.y), Rgb(0x141210), 1.5f * scale);
    }
}

// interactive is false while the page closes: it is drawn as it stands and no input is read.
void NativePage(bool interactive) {
    State& s = S();
    // 1. Nothing for the first 15 frames after opening (the caller counts them).
    if (interactive && s.native_page_frames.load() < 15) {
        return;
    }
    int settings_count = 0;
    Rows rows = BuildRows(settings_count);
    const int n = static_cast<int>(rows.size());
    // 3. Selection by label.
    for (int i = 0; i < n; ++i) {
        // If the remembered label is gone, sel keeps its old index and the clamp below bounds it.
        if (!selected_row.empty() && rows[i].label == selected_row) {
            sel = i;
            break;
        }
    }
    // n is always at least 2 because both actions are appended, so the range is valid.
    sel = std::clamp(sel, 0, n - 1);

    ImGuiIO& io = ImGui::GetIO();
    Design d;
    const f32 w = io.DisplaySize.x;
    const f32 h = io.DisplaySize.y;
    // Fits the design frame inside the screen and centres it, letterboxing on either axis.
    d.s = std::min(w / 1920.0f, h / 1080.0f);
    d.ox = (w - 1920.0f * d.s) / 2.0f;
    d.oy = (h - 1080.0f * d.s) / 2.0f;

    // 4. Up, down and the wheel.
    if (interactive) {
        if (KeyRepeat(VtImGui::PadDpadUp, VtImGui::KeyUp)) {
            // Keys wrap from last to first and back. The wheel below stops at the ends.
            sel = (sel + n - 1) % n;
            VtNativeMenu::PlaySound(1);
        }
        if (KeyRepeat(VtImGui::PadDpadDown, VtImGui::KeyDown)) {
            sel = (sel + 1) % n;
            VtNativeMenu::PlaySound(1);
        }
        const int before = sel;
        if (io.MouseWheel > 0.0f) {
            sel = std::max(sel - 1, 0);
        } else if (io.MouseWheel < 0.0f) {
            sel = std::min(sel + 1, n - 1);
        }
        if (sel != before) {
            VtNativeMenu::PlaySound(1);
        }
    }
    // 5. Scrolling.
    if (sel < settings_count) {
        if (sel < first_visible) {
            first_visible = sel;
        }
        if (sel >= first_visible + kShown) {
            first_visible = sel - (kShown - 1);
        }
    }
    // Keeps the window inside 0 .. settings_count - 11, or at 0 when all rows fit.
    first_visible = std::clamp(first_visible, 0, std::max(0, settings_count - kShown));

    // 7. The mouse over a row.
    int clicked = -1;
    const f32 mx = d.ToX(io.MousePos.x);
    const f32 my = d.ToY(io.MousePos.y);
    if (interactive) {
        // Hover selects only when the mouse moves or clicks, so a resting cursor does not undo
        // keyboard moves.
        const bool moved = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
        const bool click = ImGui::IsMouseClicked(0);
        for (int i = 0; i < n; ++i) {
            const f32 top = RowTop(i, settings_count);
            // Setting rows are hit-tested out to 1718, past the right cap. Action rows only to
            // 749.
            const f32 right = i < settings_count ? 1718.0f : 749.0f;
            if (top >= 0.0f && mx >= 205.0f && mx <= right && my >= top && my <= top + kRowHeight) {
                if (moved || click) {
                    sel = i;
                }
                if (click) {
                    clicked = i;
                }
                break;
            }
        }
    }

    // 13. Actions on the selected row.
    if (interactive) {
        // Changes through row affect this frame's copy. Settings persist only through its
        // callbacks.
        Row& row = rows[static_cast<size_t>(sel)];
        if (ImGui::IsKeyPressed(VtImGui::PadFaceDown, false) ||
            ImGui::IsKeyPressed(VtImGui::KeyEnter, false) ||
            ImGui::IsKeyPressed(VtImGui::KeyKeypadEnter, false) ||
            ImGui::IsKeyPressed(VtImGui::KeySpace, false)) {
            VtNativeMenu::PlaySound(2);
            Activate(row, 0);
        }
        // On this page "On" stands left of "Off": left turns a toggle on.
        for (const s32 dir : {-1, +1}) {
            const bool pressed = dir < 0 ? KeyRepeat(VtImGui::PadDpadLeft, VtImGui::KeyLeft)
                                         : KeyRepeat(VtImGui::PadDpadRight, VtImGui::KeyRight);
            if (!pressed || !row.enabled) {
                continue;
            }
            if (row.kind == Row::Choice) {
                if (NextAllowed(row, row.index, dir) >= 0) {
                    Activate(row, dir);
                    VtNativeMenu::PlaySound(1);
                }
            } else if (row.kind == Row::Toggle && row.get && row.set) {
                // Left asks for on and right for off. Nothing happens if the row is already in
                // that state.
                const bool want = dir < 0;
                if (row.get() != want) {
                    row.set(want);
                    VtNativeMenu::PlaySound(1);
                }
            }
        }
        if (clicked >= 0) {
            Row& hit = rows[static_cast<size_t>(clicked)];
            if (hit.kind == Row::Toggle && hit.enabled && hit.get && hit.set) {
                // A click left of 919, between the On column at 654 and the Off column at 955,
                // means On.
                const bool want = mx < 919.0f;
                if (hit.get() != want) {
                    hit.set(want);
                    VtNativeMenu::PlaySound(1);
                }
            } else if (hit.kind == Row::Choice && hit.enabled && hit.options.size() <= 3) {
                for (size_t i = 0; i < hit.options.size(); ++i) {
                    const f32 x0 = kOptionX[i] - 36.0f;
                    // Each option is hit from 36 units left of its x, covering its box, up to the
                    // next option's box. The last option runs to 1695.
                    const f32 x1 = i + 1 < hit.options.size() ? kOptionX[i + 1] - 36.0f : 1695.0f;
                    const auto index = static_cast<s32>(i);
                    if (mx >= x0 && mx < x1 && index != hit.index &&
                        (!hit.allowed || hit.allowed(index))) {
                        // A click on an allowed option that is not already chosen sets the index
                        // and calls on_change with it.
                        hit.index = index;
                        if (hit.on_change) {
                            hit.on_change(index);
                        }
                        VtNativeMenu::PlaySound(1);
                    }
                }
            } else if (hit.kind == Row::Choice && hit.enabled) {
                const std::string& text = hit.options[static_cast<size_t>(hit.index)];
                // For steppers, a click left of the text's midpoint steps back and a click at or
                // right of it steps forward.
                const f32 middle = 680.0f + TextDesignWidth(d, text) / 2.0f;
                const s32 dir = mx < middle ? -1 : +1;
                if (NextAllowed(hit, hit.index, dir) >= 0) {
                    Activate(hit, dir);
                    VtNativeMenu::PlaySound(1);
                }
            } else if (hit.kind == Row::Action) {
                VtNativeMenu::PlaySound(2);
                Activate(hit, 0);
            }
        }
    }
    // 14. Remember the selection.
    selected_row = rows[static_cast<size_t>(sel)].label;
    // Selecting moved the scroll window? Keep the selection shown.
    if (sel < settings_count) {
        // Repeats the scroll follow after the clicks and keys, so the drawn window contains a
        // selected setting row.
        if (sel < first_visible) {
            first_visible = sel;
        } else if (sel >= first_visible + kShown) {
            first_visible = sel - (kShown - 1);
        }
    }

    // Drawing.
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    for (int i = 0; i < n; ++i) {
        const f32 top = RowTop(i, settings_count);
        if (top < 0.0f) {
            continue;
        }
        if (i < settings_count) {
            DrawSettingRow(dl, d, rows[static_cast<size_t>(i)], top, i == sel);
        } else {
            DrawActionRow(dl, d, rows[static_cast<size_t>(i)], top, i == sel);
        }
    }
    // 11. The scroll bar.
    if (settings_count > kShown) {
        const f32 track = 771.0f - 213.0f;
        dl->AddRectFilled(d.P(1732.0f, 213.0f), d.P(1737.0f, 771.0f), Rgb(0x1E1B18, 0.78f),
                          2.0f * d.s);
        // The track is 558 units and the thumb's share is 11 / settings_count. With 16 settings,
        // the thumb is 383.6 and each scroll step moves it 34.9.
        const f32 thumb = track * kShown / static_cast<f32>(settings_count);
        const f32 offset = static_cast<f32>(first_visible) * (track - thumb) /
                           static_cast<f32>(settings_count - kShown);
        dl->AddRectFilled(d.P(1732.0f, 213.0f + offset), d.P(1737.0f, 213.0f + offset + thumb),
                          Rgb(0xF4AA64), 2.0f * d.s);
    }
    // 12. Help.
    DrawHelp(dl, d, rows[static_cast<size_t>(sel)].help);

    // 15. Circle closes.
    if (interactive && ImGui::IsKeyPressed(VtImGui::PadFaceRight, false)) {
        SetOpenLocked(false);
    }
}

// Next opening starts at the first row with the list scrolled to the top.
void ResetNativePage() {
    sel = 0;
    first_visible = 0;
    selected_row.clear();
}

int Testing::NativeSelected() {
    return sel;
}

int Testing::NativeFirstVisible() {
    return first_visible;
}

} // namespace VtOverlay
