#pragma once

// The in-game menu: an immediate-mode ImGui overlay that the presenter draws into every presented
// image. The window thread feeds it SDL events; the presenter initialises it, tells it about
// every present and asks it to draw.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/types.h"
#include "extras/vtport_dds.h"
#include "video_core/renderer_vulkan/vk_common.h"

union SDL_Event;
struct SDL_Window;
struct ImDrawList;
struct ImFont;
struct ImVec2;

namespace Vulkan {
class Instance;
class Scheduler;
} // namespace Vulkan

namespace VtOverlay {

// ---- Window thread ----

/// Offers one event to the menu; true when the menu consumed it.
bool HandleEvent(const SDL_Event& event);
/// Whether the menu (or its own text entry) is open and takes the input.
bool CapturesInput();
/// Called on each window poll while no guest text entry is active: starts or stops SDL text
/// input and follows the fullscreen setting.
void UpdateTextInput(SDL_Window* window);
/// Told after every change of the guest text entry.
void SetTextEntry(bool active, const std::string& prompt, const std::string& text);
/// Tells the menu the game folder (empty when none).
void SetGameDirectory(const std::string& folder);

// ---- Presenter thread ----

/// One-time set-up: ImGui, its Vulkan renderer for the swapchain's format and the two menu
/// images. `present` is the scheduler whose command buffers the menu records into (its ticks
/// tell when per-frame buffers and removed textures are free again). Must not be called while
/// holding Vulkan::Scheduler::submit_mutex.
void Init(const Vulkan::Instance& instance, vk::Format color_format, u32 image_count,
          Vulkan::Scheduler& present);
/// Releases the menu's GPU objects before the device they were made on goes away (the presenter's
/// destructor); the menu is uninitialised afterwards and a new Init may follow.
void Shutdown();
/// The per-present hub: glyphs, texture sets, anisotropy, game-memory cells, frame time.
void NotePresent();
/// Whether Render has anything to draw this present.
bool Visible();
/// Draws the overlay into `view` (colour-attachment layout) of size `extent`, recording into
/// `cmd`. A null command buffer builds the ImGui frame without recording (headless use). Takes
/// imgui_mutex, then submit_mutex: never call it holding submit_mutex.
/// `format` is the view's format when it differs from the one given to Init (HDR swapchains).
void Render(vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
            vk::Format format = vk::Format::eUndefined);
/// Opens the native options page (the native-menu hook); nothing while uninitialised.
void OpenNativePage();

// ---- Rows (every tab builds a fresh list each frame) ----

struct Row {
    enum Kind : u32 { Toggle = 0, Choice = 1, Action = 2, Header = 3 };
    u32 kind = Header;
    std::string label;
    std::string help;
    bool enabled = true;
    std::string tag;
    std::function<bool()> get;
    std::function<void(bool)> set;
    std::vector<std::string> options;
    s32 index = 0;
    std::function<void(s32)> on_change;
    std::function<bool(s32)> allowed;
    std::function<void()> action;
    std::function<void(s32)> step;
    std::string button;
};
using Rows = std::vector<Row>;
using IntMap = std::function<s32(s32)>;

Row Toggle(const std::string& label, std::atomic<bool>& value, const std::string& help);
Row Choice(const std::string& label, std::vector<std::string> options, std::atomic<s32>& value,
           const std::string& help, IntMap to_value = {}, IntMap to_index = {});
Row Choice(const std::string& label, std::vector<std::string> options, std::atomic<u32>& value,
           const std::string& help, IntMap to_value = {}, IntMap to_index = {});
Row Stepper(const std::string& label, const std::string& value_text, const std::string& help,
            std::function<void(s32)> step);
Row Action(const std::string& label, const std::string& help, std::function<void()> callback);
Row MakeHeader(const std::string& label);
/// Whether a change waits for a restart (mods, motion, hair, live resolution, output size).
bool RestartNeeded();
/// Appends "Apply and restart the game" when a restart is needed.
void AddRestartRow(Rows& rows);

/// Applies direction 0 (activate), -1 (left) or +1 (right) to a row.
void Activate(Row& row, s32 direction);
/// The first allowed option from `from` + step onwards in that direction, or -1.
s32 NextAllowed(const Row& row, s32 from, s32 step);

// ---- Tabs ----

inline constexpr int kTabCount = 8;
using TabBuilder = Rows (*)();
/// The tab labels in order ("DISPLAY", "GAME", "MODS", "CHEATS", "AMBITION", "OFFICERS",
/// "HORSES", "ADVANCED").
const char* TabLabel(int index);
/// Installs the row builder of a tab (null: the tab shows no rows).
void SetTabBuilder(int index, TabBuilder builder);

// ---- Seams for the parts that plug into the menu ----

/// Calls the menu makes into other parts of the host. Defaults are the real services; tests
/// replace them (and put them back with ResetServices).
struct Services {
    s64 (*steady_ns)() = nullptr;
    u64 (*tsc)() = nullptr;
    void* (*patch_variable)(u64 offset, u64 size) = nullptr;
    void (*pad_press_cancel)() = nullptr;
    void (*save_settings)() = nullptr;
    void (*restart)() = nullptr;
    /// SDL game-controller type of a pad by instance id; -1 when there is no such pad.
    int (*pad_type)(s32 instance_id) = nullptr;
    /// SDL game-controller type of the first connected pad; -1 when none is connected.
    int (*first_pad_type)() = nullptr;
    /// Size in pixels and pixel density of a window by id; false when there is no window.
    bool (*window_metrics)(u32 window_id, int& pixel_width, int& pixel_height,
                           float& density) = nullptr;
    void (*set_glyph_set)(int set) = nullptr;
    void (*set_hd_textures)(bool on) = nullptr;
    void (*set_kv3r_textures)(bool on) = nullptr;
    void (*set_anisotropy)(s32 level) = nullptr;
};
Services& GetServices();
void ResetServices();

/// The parts of the menu that later pieces fill in (null: absent).
struct Hooks {
    void (*cheats_tick)() = nullptr;
    void (*extras_on_present)() = nullptr;
    void (*native_menu_tick)() = nullptr;
    bool (*toast_showing)() = nullptr;
    void (*draw_toasts)(float base_scale, ImFont* bold, ImFont* text) = nullptr;
    /// Draws the native options page (with input when `interactive`).
    void (*native_page)(bool interactive) = nullptr;
};
Hooks& GetHooks();

// ---- Shared with the tabs and the toasts ----

ImFont* FontText();
ImFont* FontMedium();
ImFont* FontBold();
/// The menu's unit for a presented-image height: max(height / 1080, 0.6).
f32 Unit(u32 height);
/// Marks the settings changed (saved when the menu closes).
void MarkDirty();

// ---- Images and glyphs ----

enum class Button { Change = 0, Close = 1, Preview = 2, PreviousTab = 3, NextTab = 4 };
/// Draws a button hint at (left edge, vertical centre); returns its width.
f32 Glyph(ImDrawList* list, ImVec2 position, f32 scale, Button button);
/// Draws text in the game's own font (only while that image is loaded).
void GameText(ImDrawList* list, ImVec2 position, f32 scale_x, f32 scale_y, u32 color,
              const std::string& text);
/// Width of a text in the game's font at horizontal scale 1.
f32 GameTextWidth(const std::string& text);
bool HasGameFont();

/// One image of the menu (the backdrop or the game font); empty until loaded.
struct Backdrop {
    void* texture = nullptr; ///< ImGui texture id; null when there is no image
    u32 width = 0;
    u32 height = 0;
    u32 levels = 0;
};
/// Loads a BC-compressed DDS file into a sampled image registered with the menu's renderer.
/// Failures print one line and leave the image empty. Call with the menu's lock held (Init does).
void LoadDdsImage(const Vulkan::Instance& instance, const std::string& path,
                  const char* expected_code, vk::Format format, u32 block_bytes, Backdrop& out);

// ---- Tests ----

namespace Testing {
/// Sets the menu up without a GPU (ImGui context, style and fonts only); Render then builds
/// frames without recording.
void InitHeadless();
/// Puts every piece of the menu's state back to its start (tests only).
void Reset();
/// Menu state for tests.
bool MenuOpen();
bool Dirty();
int LastDevice();
int LastPad();
int CurrentTab();
int Selected(int tab);
std::string SelectedLabel(int tab);
f32 Scroll(int tab);
f32 BaseScale();
f32 FrameMsAvg();
f64 NativeClosingUntil();
/// Mouse position mapping of the window thread.
void MousePos(u32 window_id, f32& x, f32& y);
/// Layout of the tabbed page for an extent.
struct Layout {
    f32 u;
    f32 x0, x1, y0, y1;
    f32 backdrop_u0, backdrop_v0, backdrop_u1, backdrop_v1;
};
Layout PageLayout(u32 width, u32 height, u32 image_width, u32 image_height);
/// Scale factor applied to the tab bar so that its boxes fit (1 when they do).
f32 TabShrink(const std::vector<std::string>& labels, f32 u, f32 x0, f32 x1);
/// The backdrop image record (to give it a fixture texture).
Backdrop& BackdropImage();
/// The FOV value that NotePresent writes for a setting and an output size index.
f32 FovScale(u32 fov, s32 output_res);
} // namespace Testing

} // namespace VtOverlay
