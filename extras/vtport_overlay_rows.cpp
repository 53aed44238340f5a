// The menu's rows: their builders, how an action applies to a row, and the tabbed list's
// selection, navigation, scrolling and drawing.

#include <algorithm>
#include <cstdio>

#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"

namespace VtOverlay {

using namespace Detail;

// ---- Builders ----

Row Toggle(const std::string& label, std::atomic<bool>& value, const std::string& help) {
    Row row;
    row.kind = Row::Toggle;
    row.label = label;
    row.help = help;
    // The getter and setter keep a reference to `value`, so the atomic must outlive the row;
    // `label` is captured by value so the log line still has it after the caller's string is gone.
    row.get = [&value] { return value.load(); };
    row.set = [&value, label](bool on) {
        value.store(on);
        MarkDirty();
        std::printf("Menu: \"%s\" -> %d\n", label.c_str(), on ? 1 : 0);
    };
    return row;
}

namespace {

// Shared body of the s32 and u32 `Choice` overloads; `T` is only used to load the stored value and
// to cast the new one back on store.
template <typename T>
Row ChoiceOf(const std::string& label, std::vector<std::string> options, std::atomic<T>& value,
             const std::string& help, IntMap to_value, IntMap to_index) {
    Row row;
    row.kind = Row::Choice;
    row.label = label;
    row.help = help;
    const s32 stored = static_cast<s32>(value.load());
    // `to_index` maps a stored setting to an option position; without it the stored number is used
    // as the position directly.
    const s32 index = to_index ? to_index(stored) : stored;
    const s32 last = std::max<s32>(static_cast<s32>(options.size()) - 1, 0);
    // The clamp keeps the index valid even for a stored value with no matching option, e.g. 3
    // options and a stored 5 gives index 2; with no options `last` is 0, so the index is 0.
    row.index = std::clamp(index, 0, last);
    // The init-capture copies `options` here, before the move into `row.options` below; doing the
    // move first would leave the lambda logging from an empty list.
    row.on_change = [&value, label, texts = options, to_value](s32 i) {
        // `to_value` turns the chosen position back into the setting's value; without it the
        // position itself is stored.
        value.store(static_cast<T>(to_value ? to_value(i) : i));
        MarkDirty();
        const std::string text = i >= 0 && i < static_cast<s32>(texts.size()) ? texts[i] : "";
        std::printf("Menu: \"%s\" -> %s\n", label.c_str(), text.c_str());
    };
    row.options = std::move(options);
    return row;
}

} // namespace

// Both overloads forward to `ChoiceOf` so s32 and u32 settings share one implementation.
Row Choice(const std::string& label, std::vector<std::string> options, std::atomic<s32>& value,
           const std::string& help, IntMap to_value, IntMap to_index) {
    return ChoiceOf(label, std::move(options), value, help, std::move(to_value),
                    std::move(to_index));
}

Row Choice(const std::string& label, std::vector<std::string> options, std::atomic<u32>& value,
           const std::string& help, IntMap to_value, IntMap to_index) {
    return ChoiceOf(label, std::move(options), value, help, std::move(to_value),
                    std::move(to_index));
}

Row Stepper(const std::string& label, const std::string& value_text, const std::string& help,
            std::function<void(s32)> step) {
    Row row;
    row.kind = Row::Choice;
    row.label = label;
    row.help = help;
    // The middle option only shows the current value; the index starts on it so that `Activate`
    // can step to "-" (0) or "+" (2).
    row.options = {"-", value_text, "+"};
    row.index = 1;
    row.on_change = [step = std::move(step)](s32 i) {
        // Position 0 becomes a step of -1 and anything else a step of +1, so Enter (which
        // `Activate` turns into a forward step to 2) counts as "+".
        step(i == 0 ? -1 : +1);
        MarkDirty();
    };
    return row;
}

Row Action(const std::string& label, const std::string& help, std::function<void()> callback) {
    Row row;
    row.kind = Row::Action;
    row.label = label;
    row.help = help;
    row.action = std::move(callback);
    return row;
}

Row MakeHeader(const std::string& label) {
    Row row;
    row.kind = Row::Header;
    row.label = label;
    return row;
}

// True when a setting that only applies at start-up differs from its start-up snapshot, when the
// mods list has changed, or when `VtSettings` reports a resolution change that needs a restart.
bool RestartNeeded() {
    const State& s = S();
    const VtSettings::Values& v = VtSettings::Get();
    return s.mods_changed_flag || v.object_motion.load() != v.startup_object_motion ||
           v.hair_aa.load() != v.startup_hair_aa ||
           v.live_resolution.load() != v.startup_live_resolution ||
           VtSettings::ResolutionNeedsRestart();
}

void AddRestartRow(Rows& rows) {
    // The row appears only while a restart would change something, so reverting a setting to its
    // start-up value hides it again.
    if (!RestartNeeded()) {
        return;
    }
    Row row = Action("Apply and restart the game",
                     "Some of the changes below take effect when the game starts. Saves the "
                     "settings and restarts the game now (unsaved progress is lost).",
                     [] {
                         // Settings are saved before the restart so the changes the restart is
                         // meant to apply are kept.
                         GetServices().save_settings();
                         GetServices().restart();
                     });
    row.tag = "RESTART";
    rows.push_back(std::move(row));
}

// ---- Actions ----

s32 NextAllowed(const Row& row, s32 from, s32 step) {
    // A zero step would never move `i`, so it is rejected instead of looping.
    if (step == 0) {
        return -1;
    }
    const s32 count = static_cast<s32>(row.options.size());
    // The search starts one past `from`, so `from` itself is never returned; `from` = -1 with step
    // +1 finds the first allowed option. Example: 4 options with 2 disallowed, from 1 step +1
    // gives 3.
    for (s32 i = from + step; i >= 0 && i < count; i += step) {
        // A row without an `allowed` test allows every option.
        if (!row.allowed || row.allowed(i)) {
            return i;
        }
    }
    return -1;
}

void Activate(Row& row, s32 direction) {
    if (!row.enabled) {
        return;
    }
    switch (row.kind) {
    case Row::Toggle:
        if (row.get && row.set) {
            row.set(!row.get());
        }
        break;
    case Row::Choice: {
        // Direction 0 (Enter, Space or a click) steps forward and wraps to the first allowed
        // option at the end, while an explicit left or right stops at the ends. Example: 3 options
        // at index 2, Right does nothing, Enter goes to 0.
        const s32 d = direction == 0 ? 1 : direction;
        s32 result = NextAllowed(row, row.index, d);
        if (result < 0) {
            if (direction != 0) {
                return;
            }
            result = NextAllowed(row, -1, 1); // activate wraps to the first allowed option
            if (result < 0) {
                return;
            }
        }
        // Wrapping can land on the current option when it is the only allowed one; returning here
        // skips a needless `on_change`, dirty mark and log line.
        if (result == row.index) {
            return;
        }
        row.index = result;
        if (row.on_change) {
            row.on_change(result);
        }
        break;
    }
    case Row::Action:
        // An Action row with a `step` handler gets every direction, 0 included; a plain action
        // runs only on direction 0, so left and right do nothing on it.
        if (row.step) {
            row.step(direction);
        } else if (direction == 0 && row.action) {
            row.action();
        }
        break;
    default:
        break;
    }
}

// ---- The tabbed list ----

namespace {

bool KeyRepeat(int a, int b) {
    // Both keys use ImGui's key repeat, so holding a pad or keyboard direction keeps moving.
    return ImGui::IsKeyPressed(a, true) || ImGui::IsKeyPressed(b, true);
}

bool IsHeader(const Row& row) {
    return row.kind == Row::Header;
}

/// The nearest row in a direction that is not a header, or `from` when there is none.
int Step(const Rows& rows, int from, int d) {
    // Headers are skipped; at either end of the list the selection stays where it was.
    for (int i = from + d; i >= 0 && i < static_cast<int>(rows.size()); i += d) {
        if (!IsHeader(rows[i])) {
            return i;
        }
    }
    return from;
}

void DrawTriangle(ImDrawList* dl, f32 tip_x, f32 base_x, f32 cy, f32 half, u32 color) {
    dl->AddTriangleFilled(ImVec2(tip_x, cy), ImVec2(base_x, cy - half), ImVec2(base_x, cy + half),
                          color);
}

} // namespace

namespace Detail {

// Per frame: re-finds the selection, applies keyboard, pad and mouse input, scrolls the selection
// into view, then draws the rows, scroll bar and help; a click's activation waits until after
// drawing.
void DrawRows(Rows& rows, TabState& tab, f32 u, f32 x0, f32 x1, f32 top, f32 bottom,
              bool interactive) {
    State& s = S();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    ImGuiIO& io = ImGui::GetIO();
    ImFont* bold = s.fonts.bold;
    ImFont* medium = s.fonts.medium;
    const int count = static_cast<int>(rows.size());
    const f32 area = std::max(bottom - top, 0.0f);

    // Offsets of the rows in the list.
    std::vector<f32> offsets(rows.size() + 1, 0.0f);
    for (int i = 0; i < count; ++i) {
        // Headers are 44 and other rows 52 units tall; `offsets[i]` is the top of row i and
        // `offsets[count]` the total height. Example with u = 1: header, toggle, choice gives 0,
        // 44, 96, 148.
        offsets[i + 1] = offsets[i] + (IsHeader(rows[i]) ? 44.0f : 52.0f) * u;
    }
    const f32 content = offsets[count];

    // 1. Re-find the selection by its label.
    for (int i = 0; i < count; ++i) {
        // Matching by label lets the selection follow its row when rows appear or disappear before
        // it between frames; with duplicate labels the first match wins.
        if (!tab.selected_label.empty() && rows[i].label == tab.selected_label) {
            tab.selected = i;
            break;
        }
    }
    if (count > 0) {
        tab.selected = std::clamp(tab.selected, 0, count - 1);
        // A selection that lands on a header moves to the row after it.
        if (IsHeader(rows[tab.selected])) {
            tab.selected = std::min(tab.selected + 1, count - 1);
        }
    } else {
        tab.selected = 0;
    }

    int clicked = -1;
    if (interactive && count > 0) {
        // 2. Up and down.
        if (KeyRepeat(VtImGui::PadDpadUp, VtImGui::KeyUp)) {
            tab.selected = Step(rows, tab.selected, -1);
        }
        if (KeyRepeat(VtImGui::PadDpadDown, VtImGui::KeyDown)) {
            tab.selected = Step(rows, tab.selected, +1);
        }
        const ImVec2 m = io.MousePos;
        // Half-open bounds, so a mouse exactly on the bottom or right edge counts as outside.
        const bool over_list = m.x >= x0 && m.x < x1 && m.y >= top && m.y < bottom;
        // 3. Wheel over the list.
        if (over_list && io.MouseWheel > 0.0f) {
            tab.selected = Step(rows, tab.selected, -1);
        } else if (over_list && io.MouseWheel < 0.0f) {
            tab.selected = Step(rows, tab.selected, +1);
        }
        // 4. Mouse over a row.
        if (over_list) {
            // Against the position of the list's last frame (a mouse that just appeared over
            // the list has moved too).
            const bool moved = m.x != s.list_mouse.x || m.y != s.list_mouse.y;
            const bool click = ImGui::IsMouseClicked(0);
            for (int i = 0; i < count; ++i) {
                const f32 ry0 = top + offsets[i] - tab.scroll;
                const f32 ry1 = top + offsets[i + 1] - tab.scroll;
                // The hit test uses the previous frame's `tab.scroll`, the one the rows under the
                // mouse were drawn with.
                if (m.y >= ry0 && m.y < ry1 && !IsHeader(rows[i])) {
                    if (moved || click) {
                        tab.selected = i;
                    }
                    if (click) {
                        clicked = i;
                    }
                    break;
                }
            }
        }
        // Taken after navigation, so activation and left/right apply to the newly selected row.
        Row& row = rows[tab.selected];
        // 5. Activate.
        if (ImGui::IsKeyPressed(VtImGui::PadFaceDown, false) ||
            ImGui::IsKeyPressed(VtImGui::KeyEnter, false) ||
            ImGui::IsKeyPressed(VtImGui::KeyKeypadEnter, false) ||
            ImGui::IsKeyPressed(VtImGui::KeySpace, false)) {
            Activate(row, 0);
        }
        // 6. Left and right.
        for (const s32 d : {-1, +1}) {
            const bool pressed = d < 0 ? KeyRepeat(VtImGui::PadDpadLeft, VtImGui::KeyLeft)
                                       : KeyRepeat(VtImGui::PadDpadRight, VtImGui::KeyRight);
            if (!pressed) {
                continue;
            }
            // On a toggle, Left means off and Right means on; it only writes when the state
            // differs, so repeats never flip it back.
            if (row.kind == Row::Toggle) {
                const bool want = d > 0;
                if (row.enabled && row.get && row.set && row.get() != want) {
                    row.set(want);
                }
            } else {
                Activate(row, d);
            }
        }
    }
    s.list_mouse = io.MousePos;
    // 7. Remember the selection by label.
    if (count > 0) {
        tab.selected_label = rows[tab.selected].label;
    }
    // 8. Keep the selected row inside the area.
    if (count > 0) {
        const f32 sel_top = offsets[tab.selected];
        const f32 sel_bottom = offsets[tab.selected + 1];
        // Example: area 100, scroll 0, selected row spanning 96 to 148, so the bottom overflows
        // and scroll becomes 48.
        if (sel_top < tab.scroll) {
            tab.scroll = sel_top;
        } else if (sel_bottom > tab.scroll + area) {
            tab.scroll = sel_bottom - area;
        }
    }
    // Scroll stays within 0 and content minus area; when everything fits the result is 0.
    tab.scroll = std::clamp(tab.scroll, 0.0f, std::max(0.0f, content - area));

    // Drawing.
    dl->PushClipRect(ImVec2(x0, top), ImVec2(x1, bottom), true);
    for (int i = 0; i < count; ++i) {
        const Row& row = rows[i];
        const f32 ry0 = top + offsets[i] - tab.scroll;
        const f32 ry1 = top + offsets[i + 1] - tab.scroll;
        // Rows wholly outside the area are skipped; the clip rect trims the partly visible ones.
        if (ry1 < top || ry0 > bottom) {
            continue;
        }
        if (IsHeader(row)) {
            std::string upper = row.label;
            // The cast to unsigned char keeps `toupper` defined for bytes above 127.
            std::transform(upper.begin(), upper.end(), upper.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
            const f32 size = 17.0f * u;
            const f32 cy = ry0 + 26.4f * u;
            const f32 w = SpacedText(dl, bold, size, ImVec2(x0 + 40.0f * u, cy - size / 2.0f),
                                     Rgb(0xCEA252), upper, 2.0f * u);
            // The rule starts 18 units after the header text, whose width `SpacedText` returns.
            dl->AddLine(ImVec2(x0 + 40.0f * u + w + 18.0f * u, cy), ImVec2(x1 - 36.0f * u, cy),
                        Rgb(0xCEA252, 0.4f), 1.0f * u);
            continue;
        }
        const bool selected = i == tab.selected;
        // Disabled rows are drawn at 0.45 alpha, the selection highlight included.
        const f32 alpha = row.enabled ? 1.0f : 0.45f;
        const f32 cy = (ry0 + ry1) / 2.0f;
        if (selected) {
            const ImVec2 a(x0 + 24.0f * u, ry0 + 3.0f * u), b(x1 - 24.0f * u, ry1 - 3.0f * u);
            // Corner colours go upper-left, upper-right, lower-right, lower-left, so the highlight
            // fades from the left edge to the right.
            dl->AddRectFilledMultiColor(a, b, Rgb(0x7A1612, 0.93f * alpha),
                                        Rgb(0x7A1612, 0.59f * alpha), Rgb(0x7A1612, 0.59f * alpha),
                                        Rgb(0x7A1612, 0.93f * alpha));
            dl->AddRectFilled(a, ImVec2(a.x + 5.0f * u, b.y), Rgb(0xC42C22, alpha));
        }
        const f32 lsize = 27.0f * u;
        dl->AddText(medium, lsize, ImVec2(x0 + 44.0f * u, cy - 0.52f * lsize),
                    Rgb(selected ? 0xFCF2DE : 0xECE2CE, alpha), row.label.c_str());
        if (!row.tag.empty()) {
            // The tag badge sits 12 units after the label's measured width.
            const f32 tx = x0 + 44.0f * u + TextWidth(medium, lsize, row.label) + 12.0f * u;
            const f32 tsize = 14.0f * u;
            const f32 tw = SpacedWidth(bold, tsize, row.tag, 1.5f * u);
            const u32 color = Rgb(selected ? 0xF6D07C : 0xCEA252, alpha);
            dl->AddRect(ImVec2(tx, cy - tsize / 2.0f - 3.0f * u),
                        ImVec2(tx + tw + 12.0f * u, cy + tsize / 2.0f + 3.0f * u), color, 3.0f * u,
                        0, 1.2f * u);
            SpacedText(dl, bold, tsize, ImVec2(tx + 6.0f * u, cy - tsize / 2.0f), color, row.tag,
                       1.5f * u);
        }
        if (row.kind == Row::Toggle) {
            // A toggle without a getter is drawn as off.
            const bool on = row.get && row.get();
            const ImVec2 a(x1 - 86.0f * u, cy - 12.0f * u), b(x1 - 36.0f * u, cy + 12.0f * u);
            dl->AddRectFilled(a, b, Rgb(on ? 0xC42C22 : 0x544842, alpha), 12.0f * u);
            dl->AddCircleFilled(ImVec2(on ? b.x - 12.0f * u : a.x + 12.0f * u, cy), 9.0f * u,
                                Rgb(0xFCF2DE, alpha), 16);
            const f32 size = 20.0f * u;
            const char* word = on ? "ON" : "OFF";
            const u32 color = on ? Rgb(selected ? 0xF6D07C : 0xECE2CE, alpha)
                                 : Rgb(selected ? 0xFCF2DE : 0xA8967E, alpha);
            dl->AddText(bold, size,
                        ImVec2(a.x - 12.0f * u - TextWidth(bold, size, word), cy - size / 2.0f),
                        color, word);
        } else if (row.kind == Row::Choice) {
            const f32 size = 23.0f * u;
            // An out-of-range index shows no text instead of reading past the options.
            const std::string text = row.index >= 0 && row.index < (s32)row.options.size()
                                         ? row.options[row.index]
                                         : std::string{};
            const f32 tw = TextWidth(bold, size, text);
            const f32 tx = x1 - 62.0f * u - tw;
            const u32 color = Rgb(selected ? 0xF6D07C : 0xCEA252, alpha);
            dl->AddText(bold, size, ImVec2(tx, cy - size / 2.0f), color, text.c_str());
            const u32 dim = Rgb(selected ? 0x785C3C : 0x5C5046, alpha);
            // The arrows use the same `NextAllowed` search as `Activate`, so an arrow is bright
            // only when that key would change the value.
            const bool right = NextAllowed(row, row.index, +1) >= 0;
            const bool left = NextAllowed(row, row.index, -1) >= 0;
            DrawTriangle(dl, x1 - 36.0f * u, x1 - 36.0f * u - 11.2f * u, cy, 7.0f * u,
                         right ? color : dim);
            DrawTriangle(dl, tx - 26.0f * u, tx - 14.8f * u, cy, 7.0f * u, left ? color : dim);
        } else if (row.kind == Row::Action) {
            const f32 size = 20.0f * u;
            // Action rows with no button text show "SELECT".
            const std::string text = row.button.empty() ? "SELECT" : row.button;
            const f32 tw = SpacedWidth(bold, size, text, 2.0f * u);
            SpacedText(dl, bold, size, ImVec2(x1 - 36.0f * u - tw, cy - size / 2.0f),
                       Rgb(selected ? 0xF6D07C : 0xCEA252, alpha), text, 2.0f * u);
        }
    }
    dl->PopClipRect();

    // Scroll bar.
    if (content > area && area > 0.0f) {
        dl->AddRectFilled(ImVec2(x1 - 18.0f * u, top), ImVec2(x1 - 14.0f * u, bottom),
                          Rgb(0xFFF0DC, 0.10f), 2.0f * u);
        // The thumb is as tall as the visible share. Example: area 100, content 300 gives a 33.3
        // thumb whose top moves from `top` to `bottom` − 33.3 as scroll goes from 0 to 200.
        const f32 thumb = area * area / content;
        const f32 thumb_top = top + (area - thumb) * tab.scroll / std::max(content - area, 1.0f);
        dl->AddRectFilled(ImVec2(x1 - 18.0f * u, thumb_top),
                          ImVec2(x1 - 14.0f * u, thumb_top + thumb), Rgb(0xCEA252, 0.80f),
                          2.0f * u);
    }

    // Help under the list.
    dl->AddLine(ImVec2(x0 + 36.0f * u, bottom + 8.0f * u),
                ImVec2(x1 - 36.0f * u, bottom + 8.0f * u), Rgb(0xCEA252, 0.5f), 1.5f * u);
    if (count > 0 && !rows[tab.selected].help.empty()) {
        const std::string& help = rows[tab.selected].help;
        // The last argument wraps the help text to the width of the rule above it.
        dl->AddText(medium, 22.0f * u, ImVec2(x0 + 36.0f * u, bottom + 22.0f * u), Rgb(0xA8967E),
                    help.c_str(), nullptr, (x1 - 36.0f * u) - (x0 + 36.0f * u));
    }

    // A click activates the row under the mouse after drawing.
    if (clicked >= 0) {
        Row& row = rows[clicked];
        if (row.kind == Row::Choice) {
            const f32 size = 23.0f * u;
            const std::string text = row.index >= 0 && row.index < (s32)row.options.size()
                                         ? row.options[row.index]
                                         : std::string{};
            const f32 tx = x1 - 62.0f * u - TextWidth(bold, size, text);
            const f32 cy = top + (offsets[clicked] + offsets[clicked + 1]) / 2.0f - tab.scroll;
            const ImVec2 m = io.MousePos;
            // Only a click within 20 units of the left arrow's area steps back; anything else on
            // the row, the label included, steps forward.
            const bool left =
                std::abs(m.x - (tx - 19.0f * u)) <= 20.0f * u && std::abs(m.y - cy) <= 20.0f * u;
            Activate(row, left ? -1 : +1);
        } else {
            // Toggles flip and actions run, the same as pressing Enter on them.
            Activate(row, 0);
        }
    }
}

} // namespace Detail

} // namespace VtOverlay
