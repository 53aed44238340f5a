#pragma once

// The menu's process-wide state, shared by its sources (not part of the menu's interface).

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "extras/vt_imgui_compat.h"
#include "extras/vtport_overlay.h"

namespace VtOverlay::Detail {

struct TabState {
    int selected = 0;
    std::string selected_label;
    f32 scroll = 0;
};

struct State {
    /// Held around every use of the ImGui context. Taken before submit_mutex, never after.
    std::mutex imgui_mutex;
    bool initialized = false; ///< written under imgui_mutex; read by the entry points
    std::atomic<bool> initialized_flag{false};
    std::atomic<bool> menu_open{false};
    std::atomic<bool> native_page{false};
    std::atomic<s32> native_page_frames{0};
    std::atomic<f64> native_closing_until{0.0};
    bool dirty = false;
    s64 last_save = 0;
    bool mods_reload = false;
    bool mods_changed_flag = false;
    std::atomic<s32> last_device{0};
    std::atomic<s32> last_pad{-1};
    bool l3_down = false;
    bool r3_down = false;
    std::array<bool, 4> held{}; // left, right, up, down
    std::atomic<bool> text_entry_active{false};
    std::string text_entry_prompt;
    std::string text_entry_text;
    std::atomic<u32> draw_width{0};
    std::atomic<u32> draw_height{0};
    std::string game_dir;
    VtImGui::Fonts fonts;
    Backdrop backdrop;
    Backdrop game_font;

    ImGuiContext* context = nullptr;
    VtImGui::InputLatch latch;
    ImTextureID font_texture = nullptr;
    std::unique_ptr<VtImGui::Ticks> ticks;
    std::unique_ptr<VtImGui::Renderer> renderer;
    vk::Format color_format = vk::Format::eUndefined;

    // Tabbed page.
    int current_tab = 0;
    std::array<TabState, kTabCount> tabs{};
    f32 base_scale = 1.0f;
    ImVec2 list_mouse{-FLT_MAX, -FLT_MAX}; ///< mouse position at the row list's last frame

    // Per-present statistics (presenter thread).
    s64 last_present = 0;
    f32 last_present_ms = 0;
    f32 frame_ms_avg = 0;
};

State& S();

/// Steady clock in ns through the services.
s64 Now();

/// Opening and closing steps; the caller holds imgui_mutex.
void SetOpenLocked(bool open);

/// The tabbed page (rows, navigation, drawing) for the current tab.
void DrawRows(Rows& rows, TabState& tab, f32 u, f32 x0, f32 x1, f32 top, f32 bottom,
              bool interactive);

/// Colour from #RRGGBB and alpha.
u32 Rgb(u32 rgb, f32 alpha = 1.0f);

/// Text drawn letter by letter with extra spacing after each letter; returns the width.
f32 SpacedText(ImDrawList* list, ImFont* font, f32 size, ImVec2 at, u32 color,
               const std::string& text, f32 spacing);
f32 SpacedWidth(ImFont* font, f32 size, const std::string& text, f32 spacing);
f32 TextWidth(ImFont* font, f32 size, const std::string& text);

} // namespace VtOverlay::Detail
