#include "extras/vt_imgui_compat.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "extras/vt_menu_fonts.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace VtImGui {

void MapKeys(ImGuiIO& io) {
    io.KeyMap[ImGuiKey_Tab] = KeyTab;
    io.KeyMap[ImGuiKey_LeftArrow] = KeyLeft;
    io.KeyMap[ImGuiKey_RightArrow] = KeyRight;
    io.KeyMap[ImGuiKey_UpArrow] = KeyUp;
    io.KeyMap[ImGuiKey_DownArrow] = KeyDown;
    io.KeyMap[ImGuiKey_PageUp] = KeyPageUp;
    io.KeyMap[ImGuiKey_PageDown] = KeyPageDown;
    io.KeyMap[ImGuiKey_Home] = KeyHome;
    io.KeyMap[ImGuiKey_End] = KeyEnd;
    io.KeyMap[ImGuiKey_Delete] = KeyDelete;
    io.KeyMap[ImGuiKey_Backspace] = KeyBackspace;
    io.KeyMap[ImGuiKey_Space] = KeySpace;
    io.KeyMap[ImGuiKey_Enter] = KeyEnter;
    io.KeyMap[ImGuiKey_Escape] = KeyEscape;
    io.KeyMap[ImGuiKey_KeyPadEnter] = KeyKeypadEnter;
    io.KeyMap[ImGuiKey_A] = KeyA;
    io.KeyMap[ImGuiKey_C] = KeyC;
    io.KeyMap[ImGuiKey_V] = KeyV;
    io.KeyMap[ImGuiKey_X] = KeyX;
    io.KeyMap[ImGuiKey_Y] = KeyY;
    io.KeyMap[ImGuiKey_Z] = KeyZ;
}

// ---- Input latch ----

void InputLatch::Key(int key, bool is_down) {
    if (key <= 0 || key >= KeyCount) {
        return;
    }
    if (is_down && !down[key]) {
        presses[key] = 1;
    }
    down[key] = is_down;
}

void InputLatch::Modifiers(bool c, bool s, bool a) {
    ctrl = c;
    shift = s;
    alt = a;
}

void InputLatch::MousePosition(f32 x, f32 y) {
    mouse_x = x;
    mouse_y = y;
}

void InputLatch::MouseButton(int button, bool is_down) {
    if (button < 0 || button >= static_cast<int>(mouse_down.size())) {
        return;
    }
    if (is_down && !mouse_down[button]) {
        mouse_presses[button] = 1;
    }
    mouse_down[button] = is_down;
}

void InputLatch::Wheel(f32 x, f32 y) {
    wheel_x += x;
    wheel_y += y;
}

namespace {
/// One key's state for the next frame (see InputLatch).
bool Latch(bool is_down, u8& presses, bool& shown) {
    bool show;
    if (presses != 0 && shown) {
        show = false; // released between two presses: one frame up, the press stays pending
    } else if (presses != 0) {
        show = true;
        presses = 0;
    } else {
        show = is_down;
    }
    shown = show;
    return show;
}
} // namespace

void InputLatch::Apply(ImGuiIO& io) {
    for (int k = 0; k < KeyCount; ++k) {
        io.KeysDown[k] = Latch(down[k], presses[k], shown[k]);
    }
    for (std::size_t b = 0; b < mouse_down.size(); ++b) {
        io.MouseDown[b] = Latch(mouse_down[b], mouse_presses[b], mouse_shown[b]);
    }
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
    io.MousePos = ImVec2(mouse_x, mouse_y);
    io.MouseWheel += wheel_y;
    io.MouseWheelH += wheel_x;
    wheel_x = wheel_y = 0;
}

void InputLatch::Clear() {
    *this = InputLatch{};
}

// ---- Fonts ----

Fonts BuildFonts(ImFontAtlas& atlas, f32 scale) {
    atlas.Clear();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false; // the data lives in the program image
    config.OversampleH = 2;
    config.OversampleV = 1;
    auto add = [&](std::span<const unsigned char> data, f32 size) {
        return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                          static_cast<int>(data.size()), std::round(size * scale),
                                          &config);
    };
    Fonts fonts;
    fonts.text = add(VtMenuFonts::Sans(), 18.0f);
    fonts.medium = add(VtMenuFonts::Condensed(), 31.0f);
    fonts.bold = add(VtMenuFonts::CondensedBold(), 54.0f);
    fonts.scale = scale;
    atlas.Build();
    return fonts;
}

// ---- Ticks ----

namespace {
class SchedulerTicksImpl final : public Ticks {
public:
    explicit SchedulerTicksImpl(Vulkan::Scheduler& s) : scheduler{s} {}
    u64 Current() override {
        return scheduler.CurrentTick();
    }
    bool Done(u64 tick) override {
        Vulkan::Semaphore* semaphore = scheduler.GetMasterSemaphore();
        if (semaphore->IsFree(tick)) {
            return true;
        }
        semaphore->Refresh();
        return semaphore->IsFree(tick);
    }
    void Wait(u64 tick) override {
        scheduler.Wait(tick);
    }

private:
    Vulkan::Scheduler& scheduler;
};
} // namespace

std::unique_ptr<Ticks> SchedulerTicks(Vulkan::Scheduler& scheduler) {
    return std::make_unique<SchedulerTicksImpl>(scheduler);
}

} // namespace VtImGui
