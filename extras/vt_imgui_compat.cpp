/*
 * Maps the menu's key indices into ImGui's legacy key map, queues raw input in InputLatch and
 * releases it to ImGui one frame at a time, bakes the menu fonts into an atlas, and wraps a Vulkan
 * scheduler's timeline as Ticks. Each input method builds an Entry and passes it to Push, which
 * merges back-to-back pointer moves. Once more than kMaxWaiting entries wait, Push folds the
 * oldest straight into the shown state. Apply folds entries in order until a frame rule stops it,
 * then copies the whole shown state into ImGuiIO. BuildFonts clears the atlas before adding, so
 * older font pointers from it must not be kept.
 */
#include "extras/vt_imgui_compat.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "extras/vt_menu_fonts.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_semaphore.h"

namespace VtImGui {

// Only navigation and text-editing keys go into the key map; the modifier, E, P, Q and pad indices
// are not mapped here.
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

void InputLatch::Push(const Entry& entry) {
    // Moves in a row: only the last place counts.
    if (entry.kind == Entry::Pointer && !waiting.empty() && waiting.back().kind == Entry::Pointer) {
        // Replacing in place keeps a single entry for a run of moves. A move that follows a key or
        // button entry still gets its own entry, so it stays ordered after that change.
        waiting.back() = entry;
        return;
    }
    waiting.push_back(entry);
    // Overflow skips the frame rules: a press and release that both spill out are folded at once
    // and ImGui never sees the press.
    while (waiting.size() > kMaxWaiting) {
        Fold(waiting.front());
        waiting.pop_front();
    }
}

void InputLatch::Fold(const Entry& e) {
    switch (e.kind) {
    case Entry::Key:
        keys[e.index] = e.down;
        break;
    case Entry::Modifiers:
        ctrl = e.ctrl;
        shift = e.shift;
        alt = e.alt;
        break;
    case Entry::Pointer:
        mouse_x = e.x;
        mouse_y = e.y;
        break;
    case Entry::Button:
        mouse[e.index] = e.down;
        break;
    case Entry::Wheel:
        // Wheel amounts add up until Apply hands them over and zeroes them.
        wheel_x += e.x;
        wheel_y += e.y;
        break;
    }
}

void InputLatch::Key(int key, bool is_down) {
    // Index 0 is not a Key value (KeyTab is 1), so it is dropped along with anything at or past
    // KeyCount.
    if (key <= 0 || key >= KeyCount) {
        return;
    }
    Entry e;
    e.kind = Entry::Key;
    e.index = key;
    e.down = is_down;
    Push(e);
}

void InputLatch::Modifiers(bool c, bool s, bool a) {
    Entry e;
    e.kind = Entry::Modifiers;
    e.ctrl = c;
    e.shift = s;
    e.alt = a;
    Push(e);
}

void InputLatch::MousePosition(f32 x, f32 y) {
    Entry e;
    e.kind = Entry::Pointer;
    e.x = x;
    e.y = y;
    Push(e);
}

void InputLatch::MouseButton(int button, bool is_down) {
    if (button < 0 || button >= static_cast<int>(mouse.size())) {
        return;
    }
    Entry e;
    e.kind = Entry::Button;
    e.index = button;
    e.down = is_down;
    Push(e);
}

void InputLatch::Wheel(f32 x, f32 y) {
    Entry e;
    e.kind = Entry::Wheel;
    e.x = x;
    e.y = y;
    Push(e);
}

void InputLatch::Apply(ImGuiIO& io) {
    std::array<bool, KeyCount> changed{};
    bool closed = false; // a mouse button changed: the frame ends there
    bool wheeled = false;
    while (!waiting.empty() && !closed) {
        const Entry& e = waiting.front();
        bool take = true;
        switch (e.kind) {
        case Entry::Key:
            // Example: Enter down then Enter up are waiting. The first changes keys[Enter] from
            // false to true, marks it changed and is taken. The second also changes it, but
            // changed is already set, so take is false and the release waits for the next frame.
            // Entries that match the shown state always pass.
            if (keys[e.index] != e.down) {
                take = !changed[e.index];
                changed[e.index] = true;
            }
            break;
        case Entry::Modifiers:
            break;
        case Entry::Pointer:
            // After a wheel entry in the same frame, pointer moves wait, so the wheel applies
            // where the pointer was.
            take = !wheeled;
            break;
        case Entry::Button:
            // The changing button entry is still folded; closed then stops the loop, so everything
            // after it waits.
            closed = mouse[e.index] != e.down;
            break;
        case Entry::Wheel:
            wheeled = true;
            break;
        }
        if (!take) {
            break;
        }
        Fold(e);
        waiting.pop_front();
    }
    for (int k = 0; k < KeyCount; ++k) {
        io.KeysDown[k] = keys[k];
    }
    for (std::size_t b = 0; b < mouse.size(); ++b) {
        io.MouseDown[b] = mouse[b];
    }
    io.KeyCtrl = ctrl;
    io.KeyShift = shift;
    io.KeyAlt = alt;
    io.MousePos = ImVec2(mouse_x, mouse_y);
    // Added with += so the wheel stacks on anything already in io; the latch's sums are then
    // reset.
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
    // Sizes are rounded after scaling: at scale 1.5 the medium font is 31 × 1.5 = 46.5, baked at
    // 47 px.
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
    // Checks the known semaphore value first and refreshes it from the GPU only when that says not
    // yet.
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
