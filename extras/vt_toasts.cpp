/*
 * Shows queued achievement notices as a card that slides in and fades out over the overlay.
 * vtgpu_achievement_notice may be called from C on any thread. It decodes the optional PNG icon
 * outside the lock and appends a Notice to a mutex-guarded queue of at most kMaxQueued. DrawToasts
 * runs on the overlay's draw and shows only the front notice. It drops expired notices with their
 * textures and creates the icon texture lazily. pending lets ToastVisible answer without the
 * mutex.
 */
#include "extras/vt_toasts.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>

#include "extras/vt_extras.h"
#include "extras/vt_imgui_compat.h"
#include "extras/vt_png.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"

namespace VtExtras {
namespace {

constexpr std::size_t kMaxQueued = 8;
constexpr double kShowSeconds = 6.0;
constexpr double kFadeSeconds = 0.35;

// shown_at 0 means not yet drawn; texture_failed keeps texture creation from being retried every
// frame.
struct Notice {
    std::string name;
    std::string detail;
    std::uint8_t grade = 0;
    std::vector<std::uint8_t> pixels; // 128 x 128 RGBA, or empty
    ImTextureID texture = nullptr;
    bool texture_failed = false;
    std::int64_t shown_at = 0;
};

std::mutex mutex; // guards notices
std::deque<Notice> notices;
// True from the first queued notice until DrawToasts finds the queue empty.
std::atomic<bool> pending{false};

// Frees a notice's texture through the renderer, which waits for the frames that drew it.
// Called with the menu's ImGui lock held (the presenter's draw, or tests).
void FreeTexture(Notice& notice) {
    auto& state = VtOverlay::Detail::S();
    if (notice.texture != nullptr && state.renderer) {
        state.renderer->RemoveTexture(notice.texture);
    }
    notice.texture = nullptr;
}

ImVec4 GradeColour(std::uint8_t grade) {
    switch (grade) {
    case 'B':
        return {0.86f, 0.55f, 0.28f, 1.0f};
    case 'S':
        return {0.78f, 0.81f, 0.86f, 1.0f};
    case 'G':
        return {0.96f, 0.78f, 0.30f, 1.0f};
    case 'P':
        return {0.72f, 0.86f, 1.00f, 1.0f};
    default:
        // Unknown grades get a neutral gold; GradeName returns null for them, so the title has no
        // grade suffix.
        return {0.85f, 0.72f, 0.45f, 1.0f};
    }
}

const char* GradeName(std::uint8_t grade) {
    switch (grade) {
    case 'B':
        return "Bronze";
    case 'S':
        return "Silver";
    case 'G':
        return "Gold";
    case 'P':
        return "Platinum";
    default:
        return nullptr;
    }
}

} // namespace

bool ToastVisible() {
    return pending.load();
}

void DrawToasts(float s, ImFont* heading, ImFont* detail) {
    Notice shown;
    double age = 0.0;
    {
        std::lock_guard lock{mutex};
        const std::int64_t now = VtOverlay::Detail::Now();
        for (;;) {
            if (notices.empty()) {
                pending.store(false);
                return;
            }
            Notice& front = notices.front();
            // A notice's clock starts only when it reaches the front, so notices queued behind
            // others still get the full kShowSeconds.
            if (front.shown_at == 0) {
                front.shown_at = now;
            }
            // Dividing by 1e9 treats Now as nanoseconds.
            age = static_cast<double>(now - front.shown_at) / 1e9;
            if (age < kShowSeconds) {
                break;
            }
            FreeTexture(front);
            notices.pop_front();
        }
        Notice& front = notices.front();
        if (!front.pixels.empty() && front.texture == nullptr && !front.texture_failed) {
            auto& state = VtOverlay::Detail::S();
            if (state.renderer) {
                front.texture =
                    state.renderer->CreateTextureRgba(front.pixels.data(), kIconSide, kIconSide);
            }
            // A texture that cannot be made shows the cup.
            front.texture_failed = front.texture == nullptr;
        }
        // Only the fields needed to draw are copied, so the ImGui calls below run without the
        // mutex and without copying the pixel buffer.
        shown.name = front.name;
        shown.detail = front.detail;
        shown.grade = front.grade;
        shown.texture = front.texture;
    }

    // slide ramps from 0 to 1 over the first kFadeSeconds and moves the card in from 60 * s to the
    // right. alpha is also capped by the time left. Example: age 0.1 gives slide 0.29, and age 5.8
    // gives alpha 0.2 / 0.35 = 0.57.
    const float slide = static_cast<float>(std::min(age / kFadeSeconds, 1.0));
    const float alpha = std::min(
        slide, std::clamp(static_cast<float>((kShowSeconds - age) / kFadeSeconds), 0.0f, 1.0f));
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    // With the show_fps setting on, the card sits 40 * s lower.
    const float y_offset = VtSettings::Get().show_fps.load() ? 40.0f * s : 0.0f;
    // Pivot (1, 0) anchors the card's top-right corner 22 * s in from the viewport's top-right
    // corner.
    ImGui::SetNextWindowPos(
        ImVec2(viewport->Pos.x + viewport->Size.x - 22.0f * s + (1.0f - slide) * 60.0f * s,
               viewport->Pos.y + 22.0f * s + y_offset),
        ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::SetNextWindowSize(ImVec2(470.0f * s, 0.0f));
    const ImVec4 grade = GradeColour(shown.grade);
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, alpha);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 12.0f * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(14.0f * s, 14.0f * s));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.5f * s);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0.10f, 0.08f, 0.06f, 0.92f));
    ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(grade.x, grade.y, grade.z, 0.70f));
    ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0.95f, 0.92f, 0.86f, 1.0f));
    const ImGuiWindowFlags flags =
        ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
        ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing |
        ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoNav | ImGuiWindowFlags_NoSavedSettings |
        ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin("##achievement", nullptr, flags)) {
        ImDrawList* list = ImGui::GetWindowDrawList();
        const float side = 84.0f * s;
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const ImVec2 q(p.x + side, p.y + side);
        const ImU32 grade_u32 = ImGui::GetColorU32(grade);
        // Without a texture (no icon, a failed decode or a failed upload), a cup in the grade
        // colour is drawn from rectangles placed as fractions of side.
        if (shown.texture != nullptr) {
            list->AddImageRounded(shown.texture, p, q, ImVec2(0, 0), ImVec2(1, 1),
                                  ImGui::GetColorU32(ImVec4(1, 1, 1, 1)), 8.0f * s);
        } else {
            list->AddRectFilled(p, q, ImGui::GetColorU32(ImVec4(0.18f, 0.15f, 0.12f, 1.0f)),
                                8.0f * s);
            auto at = [&](float x, float y) { return ImVec2(p.x + x * side, p.y + y * side); };
            list->AddRectFilled(at(0.325f, 0.20f), at(0.675f, 0.475f), grade_u32, 0.15f * side,
                                ImDrawFlags_RoundCornersBottom);
            list->AddRectFilled(at(0.47f, 0.475f), at(0.53f, 0.625f), grade_u32);
            list->AddRectFilled(at(0.36f, 0.625f), at(0.64f, 0.70f), grade_u32, 2.0f * s);
        }
        list->AddRect(p, q, grade_u32, 8.0f * s, 0, 2.0f * s);
        ImGui::Dummy(ImVec2(side, side));
        ImGui::SameLine(0.0f, 14.0f * s);
        ImGui::BeginGroup();
        // Wraps at the card width minus the icon and three 14 * s gaps: two window paddings and
        // the space after the icon.
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 470.0f * s - side - 3.0f * 14.0f * s);
        // Sizes relative to the window's base font, whatever font each line uses.
        const float base = ImGui::GetFont()->FontSize;
        auto line = [&](ImFont* font, float factor, const ImVec4& colour, const std::string& text) {
            if (font != nullptr) {
                ImGui::PushFont(font);
            }
            // Scales each line to factor times the window's base font size, whatever size the
            // pushed font has. Example: base 16, heading font 24 and factor 1.35 give scale 0.9,
            // which yields 21.6 px text.
            ImGui::SetWindowFontScale(factor * base / ImGui::GetFont()->FontSize);
            ImGui::PushStyleColor(ImGuiCol_Text, colour);
            ImGui::TextWrapped("%s", text.c_str());
            ImGui::PopStyleColor();
            ImGui::SetWindowFontScale(1.0f);
            if (font != nullptr) {
                ImGui::PopFont();
            }
        };
        std::string title = "ACHIEVEMENT UNLOCKED";
        if (const char* name = GradeName(shown.grade)) {
            title += "  -  ";
            title += name;
        }
        line(heading, 0.9f, grade, title);
        line(heading, 1.35f, ImVec4(0.95f, 0.92f, 0.86f, 1.0f), shown.name);
        if (!shown.detail.empty()) {
            line(detail, 0.9f, ImVec4(0.78f, 0.74f, 0.66f, 1.0f), shown.detail);
        }
        ImGui::PopTextWrapPos();
        ImGui::EndGroup();
    }
    // End is needed whether or not Begin returned true. The pops match the three colours and four
    // style variables pushed above.
    ImGui::End();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(4);
}

namespace Testing {
std::size_t QueuedToasts() {
    std::lock_guard lock{mutex};
    return notices.size();
}
bool FrontToastHasIcon() {
    std::lock_guard lock{mutex};
    return !notices.empty() && !notices.front().pixels.empty();
}
bool FrontToastHasTexture() {
    std::lock_guard lock{mutex};
    return !notices.empty() && notices.front().texture != nullptr;
}
void ResetToasts() {
    std::lock_guard lock{mutex};
    for (Notice& notice : notices) {
        FreeTexture(notice);
    }
    notices.clear();
    pending.store(false);
}
} // namespace Testing

} // namespace VtExtras

extern "C" void vtgpu_achievement_notice(const char* name, const char* description, char grade,
                                         const void* icon, std::size_t icon_size) {
    using namespace VtExtras;
    // While the achievement_toasts setting is off, notices are dropped at once.
    if (!Get().achievement_toasts.load()) {
        return;
    }
    Notice notice;
    notice.name = name != nullptr ? name : "";
    notice.detail = description != nullptr ? description : "";
    notice.grade = static_cast<std::uint8_t>(grade);
    // DecodeIcon leaves pixels empty on failure, so a bad icon shows the cup. It runs before the
    // lock, so decoding never holds the mutex the draw takes.
    if (icon != nullptr) {
        DecodeIcon(static_cast<const std::uint8_t*>(icon), icon_size, notice.pixels);
    }
    std::lock_guard lock{mutex};
    // When kMaxQueued notices are already waiting, new ones are discarded.
    if (notices.size() < kMaxQueued) {
        notices.push_back(std::move(notice));
        pending.store(true);
    }
}
