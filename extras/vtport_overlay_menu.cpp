// The overlay's frame: the tabbed settings menu with its title, tab bar, rows and footer, the
// preview hint, the FPS counter and the on-screen text entry.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"

namespace VtOverlay {

using namespace Detail;

namespace Detail {
// Defined elsewhere. Render calls it with imgui_mutex held, right after the style has been
// rescaled to a new height-derived scale.
void RebuildFontsLocked(f32 scale);

// Packs a 0xRRGGBB value and an alpha fraction into ImGui's colour. Alpha is clamped to 0..1, then
// scaled and rounded: 0.93 gives 237.15 + 0.5, which truncates to 237.
u32 Rgb(u32 rgb, f32 alpha) {
    const u32 a = static_cast<u32>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, a);
}

// Width of the text at a pixel size. FLT_MAX and a wrap width of 0 mean nothing is clipped or
// wrapped.
f32 TextWidth(ImFont* font, f32 size, const std::string& text) {
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.c_str()).x;
}

namespace {
/// Advance of one character at a size (the font's own advance, scaled).
f32 CharAdvance(ImFont* font, f32 size, unsigned char c) {
    // Glyph metrics are stored at the font's baked FontSize, so the advance is scaled by size /
    // FontSize. An AdvanceX of 10 at FontSize 20, drawn at 30, gives 15. A byte with no glyph adds
    // no width.
    const ImFontGlyph* glyph = font->FindGlyph(static_cast<ImWchar>(c));
    return glyph != nullptr ? glyph->AdvanceX * size / font->FontSize : 0.0f;
}
} // namespace

// Adds the spacing after every byte, the last one included. For "AB" with spacing 2, the result is
// the two advances plus 4. It measures exactly what SpacedText draws.
f32 SpacedWidth(ImFont* font, f32 size, const std::string& text, f32 spacing) {
    f32 width = 0;
    for (unsigned char c : text) {
        width += CharAdvance(font, size, c) + spacing;
    }
    return width;
}

// Draws glyph by glyph so letter spacing can be inserted, which AddText cannot do. Spaces are not
// rendered but still advance. The return value equals SpacedWidth for the same arguments.
f32 SpacedText(ImDrawList* list, ImFont* font, f32 size, ImVec2 at, u32 color,
               const std::string& text, f32 spacing) {
    f32 x = at.x;
    for (unsigned char c : text) {
        if (c != ' ') {
            font->RenderChar(list, size, ImVec2(x, at.y), color, static_cast<ImWchar>(c));
        }
        x += CharAdvance(font, size, c) + spacing;
    }
    return x - at.x;
}
} // namespace Detail

// ---- Tabs ----

namespace {

// The position of each label is its tab index. The same index is used by SetTabBuilder,
// tab_builders and State::current_tab.
constexpr const char* kTabLabels[kTabCount] = {"DISPLAY",  "GAME",     "MODS",   "CHEATS",
                                               "AMBITION", "OFFICERS", "HORSES", "ADVANCED"};
// An entry stays null until SetTabBuilder fills it. DrawTabbed shows an empty row list for a null
// builder.
TabBuilder tab_builders[kTabCount] = {};

// Repeat is off, so a held key switches once per press.
bool Pressed(int key) {
    return ImGui::IsKeyPressed(key, false);
}

} // namespace

// Out-of-range indexes give an empty label instead of reading past the array.
const char* TabLabel(int index) {
    return index >= 0 && index < kTabCount ? kTabLabels[index] : "";
}

// Out-of-range indexes are ignored.
void SetTabBuilder(int index, TabBuilder builder) {
    if (index >= 0 && index < kTabCount) {
        tab_builders[index] = builder;
    }
}

// ---- Layout ----

Testing::Layout Testing::PageLayout(u32 width, u32 height, u32 image_width, u32 image_height) {
    Layout l{};
    const f32 W = static_cast<f32>(width);
    const f32 H = static_cast<f32>(height);
    l.u = Unit(height);
    // The side margin is 5% of the width, 96 px at 1920. The panel is right-aligned at that margin
    // and is at most 800 units wide.
    const f32 m = std::round(0.05f * W);
    const f32 w = std::min(800.0f * l.u, W - 2.0f * m);
    l.x0 = std::round(W - m - w);
    l.x1 = l.x0 + w;
    // Top and bottom sit 64 units inside the screen.
    l.y0 = std::round(64.0f * l.u);
    l.y1 = H - 64.0f * l.u;
    // Full-texture UVs are kept when any size is zero.
    l.backdrop_u0 = 0;
    l.backdrop_v0 = 0;
    l.backdrop_u1 = 1;
    l.backdrop_v1 = 1;
    // The backdrop is cropped to fill the screen without stretching. A screen wider than the image
    // trims top and bottom equally: image 1.778 on screen 2.370 gives r = 0.75, v0 = 0.125, v1 =
    // 0.875. A narrower screen trims the sides, taking 80% of the cut from the left: screen 1.333
    // gives u0 = 0.2, u1 = 0.95.
    if (image_width != 0 && image_height != 0 && width != 0 && height != 0) {
        const f32 image_aspect = static_cast<f32>(image_width) / static_cast<f32>(image_height);
        const f32 screen_aspect = W / H;
        if (screen_aspect > image_aspect) {
            const f32 r = image_aspect / screen_aspect;
            l.backdrop_v0 = (1.0f - r) / 2.0f;
            l.backdrop_v1 = l.backdrop_v0 + r;
        } else {
            const f32 r = screen_aspect / image_aspect;
            l.backdrop_u0 = (1.0f - r) * 0.8f;
            l.backdrop_u1 = l.backdrop_u0 + r;
        }
    }
    return l;
}

namespace {

/// Width of the tab boxes at factor 1 (labels with letter spacing, padding, gaps).
f32 TabBoxesWidth(const std::vector<std::string>& labels, f32 u, ImFont* bold) {
    // Matches DrawTabbed's layout at factor 1. Each label adds its spaced width plus 26 units for
    // two 13-unit pads, and a 4-unit gap goes between boxes only.
    f32 total = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        total += SpacedWidth(bold, 21.0f * u, labels[i], 2.0f * u) + 26.0f * u;
        if (i + 1 < labels.size()) {
            total += 4.0f * u;
        }
    }
    return total;
}

f32 TabShrinkFor(const std::vector<std::string>& labels, f32 u, f32 x0, f32 x1, f32 glyph_width) {
    ImFont* bold = S().fonts.bold;
    if (bold == nullptr) {
        return 1.0f;
    }
    // Tabs start after the 36-unit margin, the previous-tab glyph and 14 units.
    const f32 start = x0 + 36.0f * u + glyph_width + 14.0f * u;
    // The right end keeps 36 units of margin plus 60 units for the next-tab glyph.
    const f32 space = (x1 - 36.0f * u - 60.0f * u) - start;
    const f32 need = TabBoxesWidth(labels, u, bold);
    // Returns a factor no greater than 1 that makes the boxes fit: need 800 in space 600 gives
    // 0.75. A negative space gives 0. It returns 1 without a bold font.
    return need > space && need > 0 ? std::max(space, 0.0f) / need : 1.0f;
}

} // namespace

f32 Testing::TabShrink(const std::vector<std::string>& labels, f32 u, f32 x0, f32 x1) {
    // Measures with a zero-width previous-tab glyph.
    return TabShrinkFor(labels, u, x0, x1, 0.0f);
}

namespace {

// Draws only a centred banner near the top, so the game is seen behind it.
void DrawPreviewHint(ImDrawList* dl, f32 W, f32 u) {
    ImFont* bold = S().fonts.bold;
    const std::string text = "PREVIEW  -  release to return to the menu";
    const f32 size = 22.0f * u;
    const f32 tw = TextWidth(bold, size, text);
    const f32 x = (W - tw) / 2.0f;
    const f32 y = 28.0f * u;
    dl->AddRectFilled(ImVec2(x - 18.0f * u, y - 8.0f * u),
                      ImVec2(x + tw + 18.0f * u, y + size + 8.0f * u), Rgb(0x1A1210, 0.83f),
                      6.0f * u);
    dl->AddText(bold, size, ImVec2(x, y), Rgb(0xECE2CE), text.c_str());
}

// Redraws the whole menu into the background draw list each frame and reads its own tab and close
// input. The preview check comes first, so nothing else is drawn or handled while the preview is
// held.
void DrawTabbed(const vk::Extent2D& extent) {
    State& s = S();
    VtSettings::Values& settings = VtSettings::Get();
    ImDrawList* dl = ImGui::GetBackgroundDrawList();
    const f32 W = static_cast<f32>(extent.width);
    const f32 H = static_cast<f32>(extent.height);
    ImFont* bold = s.fonts.bold;
    ImFont* medium = s.fonts.medium;

    const Testing::Layout l =
        Testing::PageLayout(extent.width, extent.height, s.backdrop.width, s.backdrop.height);
    const f32 u = l.u;

    // 1. Preview: only the hint while Triangle/Y or P is held.
    if (ImGui::IsKeyDown(VtImGui::PadFaceUp) || ImGui::IsKeyDown(VtImGui::KeyP)) {
        DrawPreviewHint(dl, W, u);
        return;
    }

    // 2. Background.
    if (s.backdrop.texture != nullptr && settings.menu_backdrop.load()) {
        dl->AddImage(s.backdrop.texture, ImVec2(0, 0), ImVec2(W, H),
                     ImVec2(l.backdrop_u0, l.backdrop_v0), ImVec2(l.backdrop_u1, l.backdrop_v1));
    } else {
        // Without a backdrop, or with it turned off, the game is dimmed with 35% black.
        dl->AddRectFilled(ImVec2(0, 0), ImVec2(W, H), Rgb(0x000000, 0.35f));
    }

    // 3-5. Panel with its shadow, body and outlines.
    const f32 x0 = l.x0, x1 = l.x1, y0 = l.y0, y1 = l.y1;
    // The shadow's faint layers need no anti-aliased edges (half the vertices).
    const ImDrawListFlags flags = dl->Flags;
    // Only the shadow loses anti-aliasing. The saved flags are restored before the panel is drawn.
    dl->Flags &= ~ImDrawListFlags_AntiAliasedFill;
    // Six layers, each 3 units larger, are offset 6 right and 10 down at alpha 22. Their overlap
    // darkens toward the panel.
    for (int i = 1; i <= 6; ++i) {
        const f32 k = 3.0f * static_cast<f32>(i) * u;
        dl->AddRectFilled(ImVec2(x0 - k + 6.0f * u, y0 - k + 10.0f * u),
                          ImVec2(x1 + k + 6.0f * u, y1 + k + 10.0f * u), IM_COL32(0, 0, 0, 22),
                          10.0f * u + k);
    }
    dl->Flags = flags;
    // Vertical gradient: the lighter colour is at the top and the darker at the bottom.
    dl->AddRectFilledMultiColor(ImVec2(x0, y0), ImVec2(x1, y1), Rgb(0x1A1210, 0.93f),
                                Rgb(0x1A1210, 0.93f), Rgb(0x0A0707, 0.95f), Rgb(0x0A0707, 0.95f));
    dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), Rgb(0x961E18), 4.0f * u, 0, 3.0f * u);
    dl->AddRect(ImVec2(x0 + 8.0f * u, y0 + 8.0f * u), ImVec2(x1 - 8.0f * u, y1 - 8.0f * u),
                Rgb(0xCEA252, 0.6f), 2.0f * u, 0, 1.2f * u);

    // 6. Title and subtitle.
    dl->AddText(bold, 54.0f * u, ImVec2(x0 + 36.0f * u, y0 + 26.0f * u), Rgb(0xECE2CE),
                "KORVATH 8");
    const f32 sub_y = y0 + 26.0f * u + 60.0f * u;
    SpacedText(dl, bold, 17.0f * u, ImVec2(x0 + 39.0f * u, sub_y), Rgb(0xCEA252),
               "THRENVALE COMPLETE EDITION  -  SETTINGS", 2.5f * u);

    // 7. Tab switching.
    if (Pressed(VtImGui::PadL1) || Pressed(VtImGui::KeyQ) || Pressed(VtImGui::KeyPageUp)) {
        // Adding kTabCount - 1 keeps the modulo non-negative, so tab 0 wraps to tab 7.
        s.current_tab = (s.current_tab + kTabCount - 1) % kTabCount;
    }
    if (Pressed(VtImGui::PadR1) || Pressed(VtImGui::KeyE) || Pressed(VtImGui::KeyPageDown) ||
        Pressed(VtImGui::KeyTab)) {
        s.current_tab = (s.current_tab + 1) % kTabCount;
    }

    // 8. Tab bar.
    const f32 bar_top = sub_y + 40.0f * u;
    const f32 bar_h = 38.0f * u;
    const f32 bar_mid = bar_top + bar_h / 2.0f;
    f32 x = x0 + 36.0f * u;
    // Glyph's return value is used as the horizontal room the button glyph takes.
    const f32 prev_w = Glyph(dl, ImVec2(x, bar_mid), u, Button::PreviousTab);
    x += prev_w + 14.0f * u;
    std::vector<std::string> labels(std::begin(kTabLabels), std::end(kTabLabels));
    const f32 next_w_guess = prev_w;
    // One factor scales size, spacing, padding and gap together, so the whole bar shrinks evenly.
    const f32 f = TabShrinkFor(labels, u, x0, x1, prev_w + 0.0f * next_w_guess);
    const f32 size = 21.0f * u * f;
    const f32 spacing = 2.0f * u * f;
    const f32 pad = 13.0f * u * f;
    const f32 gap = 4.0f * u * f;
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    for (int i = 0; i < kTabCount; ++i) {
        const f32 tw = SpacedWidth(bold, size, labels[i], spacing);
        const ImVec2 a(x, bar_top), b(x + tw + 2.0f * pad, bar_top + bar_h);
        // Half-open bounds, so adjacent boxes never both count as hovered.
        const bool hover = mouse.x >= a.x && mouse.x < b.x && mouse.y >= a.y && mouse.y < b.y;
        if (i == s.current_tab) {
            dl->AddRectFilled(a, b, Rgb(0x7A1612, 0.93f), bar_h / 2.0f);
        } else if (hover) {
            dl->AddRectFilled(a, b, Rgb(0xA01E18, 0.27f), bar_h / 2.0f);
        }
        // The fill has already been chosen, so a click recolours the label this frame and the fill
        // the next frame.
        if (hover && ImGui::IsMouseClicked(0)) {
            s.current_tab = i;
        }
        SpacedText(dl, bold, size, ImVec2(x + pad, bar_mid - size / 2.0f),
                   i == s.current_tab ? Rgb(0xF6D07C) : Rgb(0xA8967E), labels[i], spacing);
        x = b.x + gap;
    }
    // Subtracting gap undoes the gap added after the last box.
    Glyph(dl, ImVec2(x - gap + 10.0f * u, bar_mid), u, Button::NextTab);
    const f32 line_y = bar_top + bar_h + 18.0f * u;
    dl->AddLine(ImVec2(x0 + 36.0f * u, line_y), ImVec2(x1 - 36.0f * u, line_y), Rgb(0xCEA252, 0.5f),
                1.5f * u);

    // 9-10. Rows and help.
    const TabBuilder builder = tab_builders[s.current_tab];
    // The builder is called every frame, so rows always reflect the current settings.
    Rows rows = builder != nullptr ? builder() : Rows{};
    // Each tab passes its own entry in s.tabs. Rows run from below the divider down to 160 units
    // above the panel bottom.
    DrawRows(rows, s.tabs[s.current_tab], u, x0, x1, line_y + 10.0f * u, y1 - 160.0f * u, true);

    // 11. Footer.
    const f32 foot_line = y1 - 68.0f * u;
    dl->AddLine(ImVec2(x0 + 36.0f * u, foot_line), ImVec2(x1 - 36.0f * u, foot_line),
                Rgb(0xCEA252, 0.5f), 1.0f * u);
    const f32 foot_mid = y1 - 38.0f * u;
    f32 fx = x0 + 36.0f * u;
    const f32 fsize = 21.0f * u;
    // Laid out left to right: glyph, 8 units, text, then 22 units before the next hint.
    const std::pair<Button, const char*> hints[] = {
        {Button::Change, "Change"}, {Button::Close, "Close"}, {Button::Preview, "Preview"}};
    for (const auto& [button, text] : hints) {
        fx += Glyph(dl, ImVec2(fx, foot_mid), u, button) + 8.0f * u;
        dl->AddText(medium, fsize, ImVec2(fx, foot_mid - fsize / 2.0f), Rgb(0xECE2CE), text);
        fx += TextWidth(medium, fsize, text) + 22.0f * u;
    }
    const f32 ssize = 19.0f * u;
    const std::string saved = "Saved automatically";
    // Right-aligned at the 36-unit inner margin.
    dl->AddText(medium, ssize,
                ImVec2(x1 - 36.0f * u - TextWidth(medium, ssize, saved), foot_mid - ssize / 2.0f),
                Rgb(0xCEA252), saved.c_str());

    // 12. Close on Circle/B.
    if (Pressed(VtImGui::PadFaceRight)) {
        // Checked last, so the closing frame is still drawn in full.
        SetOpenLocked(false);
    }
}

// NoInputs keeps these info windows from taking mouse or keyboard input.
constexpr ImGuiWindowFlags kInfoFlags =
    ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
    ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoFocusOnAppearing |
    ImGuiWindowFlags_NoNav | ImGuiWindowFlags_AlwaysAutoResize;

void DrawFps() {
    const State& s = S();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    const f32 margin = 12.0f * s.base_scale;
    // The pivot (1, 0) anchors the window's top-right corner at the margin from the viewport's
    // top-right.
    ImGui::SetNextWindowPos(ImVec2(vp->WorkPos.x + vp->WorkSize.x - margin, vp->WorkPos.y + margin),
                            ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowBgAlpha(0.5f);
    if (ImGui::Begin("##fps", nullptr, kInfoFlags)) {
        const s32 upscaler = static_cast<s32>(VtSettings::Get().upscaler.load());
        const char* names[] = {"", "FSR 3.1", "FSR 4", "FSR 4.1.1", "TAA", "DLSS"};
        // Index 0 and any out-of-range value show no name.
        const char* name = upscaler >= 1 && upscaler <= 5 ? names[upscaler] : "";
        const f32 avg = s.frame_ms_avg;
        // An average of 0 shows 0 FPS instead of dividing by zero.
        ImGui::Text("%.0f FPS  %.1f ms  %s", avg > 0.0f ? 1000.0f / avg : 0.0f, avg, name);
    }
    ImGui::End();
}

// Only shows the prompt and the typed text with a trailing cursor. The keys listed in the hints
// are not read here.
void DrawTextEntry() {
    const State& s = S();
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(
        ImVec2(vp->WorkPos.x + vp->WorkSize.x * 0.5f, vp->WorkPos.y + vp->WorkSize.y * 0.42f),
        ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Width may grow from 32% to 80% of the work area. AlwaysAutoResize sizes it within that
    // range.
    ImGui::SetNextWindowSizeConstraints(ImVec2(vp->WorkSize.x * 0.32f, 0),
                                        ImVec2(vp->WorkSize.x * 0.80f, FLT_MAX));
    ImGui::SetNextWindowBgAlpha(0.92f);
    if (ImGui::Begin("##text_entry", nullptr, kInfoFlags)) {
        ImGui::TextColored(ImVec4(0.85f, 0.72f, 0.45f, 1.0f), "%s", s.text_entry_prompt.c_str());
        ImGui::Separator();
        ImGui::SetWindowFontScale(1.4f);
        ImGui::Text("%s_", s.text_entry_text.c_str());
        // Restored so the separator and hints use the normal size.
        ImGui::SetWindowFontScale(1.0f);
        ImGui::Separator();
        ImGui::TextDisabled("Keyboard: type, Backspace to erase, Enter = OK, Esc = cancel");
        ImGui::TextDisabled("Controller: Cross (A) = OK, Circle (B) = cancel");
    }
    ImGui::End();
}

} // namespace

void Render(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent, vk::Format format) {
    State& s = S();
    // An atomic check before taking the lock, so frames with no overlay cost almost nothing.
    if (!s.initialized_flag.load()) {
        return;
    }
    const s64 now = Now();
    const Hooks& hooks = GetHooks();
    VtSettings::Values& settings = VtSettings::Get();
    const bool toast = hooks.toast_showing != nullptr && hooks.toast_showing();
    // With nothing to show, no ImGui frame is started and nothing is recorded.
    if (!s.menu_open.load() && !s.text_entry_active.load() && !settings.show_fps.load() &&
        !(s.native_closing_until.load() > 0.0) && !toast) {
        return;
    }
    // Serialises all use of the ImGui context.
    std::scoped_lock lock{s.imgui_mutex};
    // The plain initialized field is re-checked under the lock. A zero extent skips the frame.
    if (!s.initialized || extent.width == 0 || extent.height == 0) {
        return;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(static_cast<f32>(extent.width), static_cast<f32>(extent.height));
    s.draw_width.store(extent.width);
    s.draw_height.store(extent.height);
    // Uses the last present interval. It falls back to 1/60 s when that interval is 0 or 1000 ms
    // and up.
    io.DeltaTime = s.last_present_ms > 0.0f && s.last_present_ms < 1000.0f
                       ? s.last_present_ms / 1000.0f
                       : 1.0f / 60.0f;
    // Scale is height / 1080 with a floor of 0.75: 720p gives 0.667, raised to 0.75, and 2160
    // gives 2.
    const f32 scale = std::max(static_cast<f32>(extent.height) / 1080.0f, 0.75f);
    if (std::fabs(scale - s.base_scale) > 0.01f) {
        // Sizes are already at the old scale, so only the ratio is applied. The 0.01 threshold
        // avoids rebuilding fonts for tiny changes.
        ImGui::GetStyle().ScaleAllSizes(scale / s.base_scale);
        s.base_scale = scale;
        RebuildFontsLocked(scale);
    }
    // Applied before NewFrame, so this frame's widgets see the latched input.
    s.latch.Apply(io);
    ImGui::NewFrame();

    if (s.menu_open.load() && s.native_page.load()) {
        if (hooks.native_page != nullptr) {
            hooks.native_page(true);
        }
        // NativePage reads this counter to stay hidden for its first 15 frames.
        s.native_page_frames.fetch_add(1);
    } else if (s.menu_open.load()) {
        DrawTabbed(extent);
    } else if (s.native_closing_until.load() > 0.0) {
        // native_closing_until is in ImGui time. Until then the page is drawn without input; after
        // it, the value is cleared to 0.
        if (s.native_closing_until.load() > ImGui::GetTime()) {
            if (hooks.native_page != nullptr) {
                hooks.native_page(false);
            }
        } else {
            s.native_closing_until.store(0.0);
        }
        // Pending settings are saved only on this closing path, and at most once per 500,000,000
        // ticks of Now().
        if (s.dirty && now - s.last_save > 500'000'000) {
            s.dirty = false;
            s.last_save = now;
            GetServices().save_settings();
        }
    }
    // The FPS box is hidden while the menu is open.
    if (settings.show_fps.load() && !s.menu_open.load()) {
        DrawFps();
    }
    if (s.text_entry_active.load()) {
        DrawTextEntry();
    }
    if (hooks.draw_toasts != nullptr) {
        hooks.draw_toasts(s.base_scale, s.fonts.bold, s.fonts.text);
    }
    ImGui::Render();
    // ImGui::Render still ends the frame when nothing can be recorded. An undefined format falls
    // back to s.color_format.
    if (cmd && s.renderer) {
        s.renderer->Record(cmd, view, format != vk::Format::eUndefined ? format : s.color_format,
                           extent, ImGui::GetDrawData());
    }
}

} // namespace VtOverlay
