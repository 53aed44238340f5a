/*
 * Draws the launcher's single borderless window each frame and tells the platform layer which
 * parts of it resize or drag the window. Frame fills the main viewport, then stacks a 38-unit
 * title bar and a 150-unit banner, with a sidebar beside a content child below them, all scaled by
 * g.scale. The sidebar lists kPages and writes the chosen index to g.page; PageShown turns that
 * index into the page drawn in the content area, followed by the modal dialogs. TitleBar stores
 * the draggable strip in g.dragArea, which HitTest reads to return Caption, and the dialogs open
 * from request flags in g.
 */
#include "launcher/app/ui_frame.h"

#include <cmath>
#include <csignal>

#include <imgui_internal.h>

#include "launcher/app/pages.h"
#include "launcher/app/ui_look.h"

namespace kv8ui {

namespace {

// Used for the gear's spoke angles and the trophy's half-circle.
constexpr float kPi = 3.14159265f;

// Every icon is drawn around centre c with lengths in units of u, so one factor resizes the whole
// shape; the sidebar passes 0.85 * g.scale. This one is a right-pointing triangle 14u wide and 16u
// tall.
void IconPlay(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddTriangleFilled(ImVec2(c.x - 6 * u, c.y - 8 * u), ImVec2(c.x + 8 * u, c.y),
                          ImVec2(c.x - 6 * u, c.y + 8 * u), col);
}

// A small tab at the top left, overlapped by the wider folder body below it.
void IconFolder(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddRectFilled(ImVec2(c.x - 9 * u, c.y - 7 * u), ImVec2(c.x - 1 * u, c.y - 3 * u), col,
                      1.5f * u);
    dl->AddRectFilled(ImVec2(c.x - 9 * u, c.y - 5 * u), ImVec2(c.x + 9 * u, c.y + 7 * u), col,
                      2 * u);
}

// A ring of radius 5.5u with eight spokes at 45-degree steps (i * pi / 4), each running from
// radius 6u to 9u.
void IconGear(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddCircle(c, 5.5f * u, col, 16, 2.5f * u);
    for (int i = 0; i < 8; ++i) {
        const float a = i * kPi / 4;
        dl->AddLine(ImVec2(c.x + std::cos(a) * 6 * u, c.y + std::sin(a) * 6 * u),
                    ImVec2(c.x + std::cos(a) * 9 * u, c.y + std::sin(a) * 9 * u), col, 2.5f * u);
    }
}

// An outlined pad with a cross on the left and two round buttons on the right.
void IconPad(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddRect(ImVec2(c.x - 9 * u, c.y - 6 * u), ImVec2(c.x + 9 * u, c.y + 6 * u), col, 4 * u, 0,
                1.6f * u);
    dl->AddLine(ImVec2(c.x - 7 * u, c.y), ImVec2(c.x - 2 * u, c.y), col, 1.6f * u);
    dl->AddLine(ImVec2(c.x - 4.5f * u, c.y - 2.5f * u), ImVec2(c.x - 4.5f * u, c.y + 2.5f * u), col,
                1.6f * u);
    dl->AddCircleFilled(ImVec2(c.x + 3.5f * u, c.y + 1 * u), 1.5f * u, col, 8);
    dl->AddCircleFilled(ImVec2(c.x + 6 * u, c.y - 1.5f * u), 1.5f * u, col, 8);
}

void IconKeyboard(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddRect(ImVec2(c.x - 9 * u, c.y - 6 * u), ImVec2(c.x + 9 * u, c.y + 6 * u), col, 1.5f * u,
                0, 1.6f * u);
    // Three rows of five key caps, 3.2u apart across and 2.6u apart down, above a space bar.
    for (int row = 0; row < 3; ++row) {
        for (int k = 0; k < 5; ++k) {
            const float x = c.x - 6.5f * u + k * 3.2f * u;
            const float y = c.y - 3.5f * u + row * 2.6f * u;
            dl->AddRectFilled(ImVec2(x, y), ImVec2(x + 1.8f * u, y + 1.5f * u), col);
        }
    }
    dl->AddRectFilled(ImVec2(c.x - 4 * u, c.y + 3.4f * u), ImVec2(c.x + 4 * u, c.y + 4.6f * u),
                      col);
}

void IconMods(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddQuadFilled(ImVec2(c.x, c.y - 8 * u), ImVec2(c.x + 8 * u, c.y - 4 * u), ImVec2(c.x, c.y),
                      ImVec2(c.x - 8 * u, c.y - 4 * u), col);
    // Two open chevrons 3.5u apart under the diamond, drawn as three-point polylines to suggest
    // stacked layers.
    for (int i = 1; i <= 2; ++i) {
        const float y = c.y - 4 * u + i * 3.5f * u;
        const ImVec2 pts[3] = {ImVec2(c.x - 8 * u, y), ImVec2(c.x, y + 4 * u),
                               ImVec2(c.x + 8 * u, y)};
        dl->AddPolyline(pts, 3, col, 0, 1.6f * u);
    }
}

// An outlined square with a filled block at the bottom and a smaller one at the top.
void IconSaves(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    dl->AddRect(ImVec2(c.x - 8 * u, c.y - 8 * u), ImVec2(c.x + 8 * u, c.y + 8 * u), col, 1.5f * u,
                0, 1.6f * u);
    dl->AddRectFilled(ImVec2(c.x - 5 * u, c.y + 1 * u), ImVec2(c.x + 5 * u, c.y + 8 * u), col);
    dl->AddRectFilled(ImVec2(c.x - 4 * u, c.y - 8 * u), ImVec2(c.x + 3 * u, c.y - 3 * u), col);
}

void IconTrophy(ImDrawList* dl, ImVec2 c, float u, ImU32 col) {
    // With screen y pointing down, the arc from 0 to pi sweeps through the lower half of the
    // circle, which forms the cup's bowl; the stem and base follow.
    dl->PathArcTo(ImVec2(c.x, c.y - 6 * u), 6 * u, 0, kPi, 12);
    dl->PathFillConvex(col);
    dl->AddRectFilled(ImVec2(c.x - 1 * u, c.y), ImVec2(c.x + 1 * u, c.y + 5 * u), col);
    dl->AddRectFilled(ImVec2(c.x - 5 * u, c.y + 5 * u), ImVec2(c.x + 5 * u, c.y + 7.5f * u), col);
}

void TitleBar(float width) {
    const float s = g.scale;
    // This 38 * s height must match the 38 that Banner and Frame use to place what sits under the
    // bar.
    const float height = 38 * s;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetWindowPos();
    dl->AddRectFilled(o, ImVec2(o.x + width, o.y + height), Rgb(0x080605));
    dl->AddLine(ImVec2(o.x, o.y + height - 0.5f), ImVec2(o.x + width, o.y + height - 0.5f),
                Rgb(0x3C281C), 1.0f);
    Texture icon;
    const fs::path gameIcon = g.checkedGameDir / "sce_sys" / "icon0.png";
    // Uses the game's own icon0.png when a game folder is set and the file exists, otherwise the
    // launcher's kv8.png.
    if (!g.checkedGameDir.empty() && kv8l::IsFile(gameIcon))
        icon = LoadTexture(gameIcon);
    else
        icon = LoadTexture(g.paths.port / "launcher" / "kv8.png");
    float textX = 12 * s;
    // An id of 0 means no texture; the title then starts at the left margin instead of after the
    // 24-unit icon.
    if (icon.id != 0) {
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(icon.id)),
                     ImVec2(o.x + 12 * s, o.y + 7 * s), ImVec2(o.x + 36 * s, o.y + 31 * s));
        textX = (12 + 32) * s;
    }
    PushFontSized(FontKind::Heading, 18);
    const char* title = "KORVATH 8  |  PC PORT LAUNCHER";
    const float textH = ImGui::CalcTextSize(title).y;
    // The title is centred vertically in the bar using the measured text height.
    dl->AddText(ImVec2(o.x + textX, o.y + (height - textH) * 0.5f), Rgb(colour::kMuted), title);
    ImGui::PopFont();

    // Three 46-unit buttons are packed against the right edge. Buttons 0 and 1 pass their index to
    // windowCommand and button 2 calls postClose, each only when that callback is set.
    const float button = 46 * s;
    g.titleButtonsWidth = 3 * button;
    if (TitleButton(0, width - 3 * button, button, height) && g.windowCommand)
        g.windowCommand(0);
    if (TitleButton(1, width - 2 * button, button, height) && g.windowCommand)
        g.windowCommand(1);
    if (TitleButton(2, width - button, button, height) && g.postClose)
        g.postClose();
    // The drag area runs from the window's left edge to the first button and covers the bar's full
    // height, in window-relative pixels; HitTest reports Caption inside it.
    g.dragArea = {0, 0, static_cast<int>(width - 3 * button), static_cast<int>(height)};
}

// Fills the 150-unit strip under the title bar with pic1.png from the game folder, cropped to fit,
// or with a dark red gradient when there is none.
void Banner(float width) {
    const float s = g.scale;
    const float top = 38 * s;
    const float height = 150 * s;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 o = ImGui::GetWindowPos();
    const ImVec2 a(o.x, o.y + top);
    const ImVec2 b(o.x + width, o.y + top + height);
    Texture pic;
    if (!g.checkedGameDir.empty())
        pic = LoadTexture(g.checkedGameDir / "sce_sys" / "pic1.png");
    if (pic.id != 0) {
        // BannerCrop picks texture coordinates so the picture fills the strip without stretching.
        const Crop c = BannerCrop(static_cast<float>(pic.width), static_cast<float>(pic.height),
                                  width, height);
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(pic.id)), a, b,
                     ImVec2(c.u0, c.v0), ImVec2(c.u1, c.v1), IM_COL32(255, 255, 255, 235));
    } else {
        dl->AddRectFilledMultiColor(a, b, Rgb(0x5A120E), Rgb(0x1E0A08), Rgb(0x0E0806),
                                    Rgb(0x3C0E0A));
    }
    // Corner colours go top-left, top-right, bottom-right, bottom-left. This darkens the left 75%,
    // nearly opaque at the left edge and clear at its right, so the text stays readable.
    dl->AddRectFilledMultiColor(a, ImVec2(a.x + width * 0.75f, b.y), Rgb(0x080504, 235),
                                Rgb(0x080504, 0), Rgb(0x080504, 0), Rgb(0x080504, 235));
    // The lower 45% fades from clear to the window background, blending the banner into the page
    // below.
    dl->AddRectFilledMultiColor(ImVec2(a.x, b.y - height * 0.45f), b, Rgb(colour::kWindowBg, 0),
                                Rgb(colour::kWindowBg, 0), Rgb(colour::kWindowBg),
                                Rgb(colour::kWindowBg));
    PushFontSized(FontKind::Title, 52);
    // Drawn 2 units down and right in translucent black before the gold copy, as a drop shadow.
    dl->AddText(ImVec2(a.x + 34 * s, a.y + 28 * s), IM_COL32(0, 0, 0, 200), "KORVATH 8");
    dl->AddText(ImVec2(a.x + 32 * s, a.y + 26 * s), Rgb(colour::kGold), "KORVATH 8");
    ImGui::PopFont();
    PushFontSized(FontKind::Heading, 22);
    dl->AddText(ImVec2(a.x + 34 * s, a.y + 86 * s), Rgb(colour::kText),
                "Threnvale Complete Edition");
    ImGui::PopFont();
    PushFontSized(FontKind::Body, 14);
    dl->AddText(ImVec2(a.x + 35 * s, a.y + 114 * s), Rgb(colour::kMuted),
                "Native PC port of the PS4 version (KVXX00001)");
    ImGui::PopFont();
    // A 3-unit red stripe along the bottom, with its first 22% painted gold.
    dl->AddRectFilled(ImVec2(a.x, b.y - 3 * s), b, Rgb(colour::kRed));
    dl->AddRectFilled(ImVec2(a.x, b.y - 3 * s), ImVec2(a.x + width * 0.22f, b.y),
                      Rgb(colour::kGold));
    // Leaves the cursor at the banner's bottom-left for whatever is laid out next.
    ImGui::SetCursorScreenPos(ImVec2(a.x, b.y));
}

// Zero item spacing makes the 46-unit page rows touch. The two style variables and one colour
// pushed here are popped at the end.
void SideBar(float height) {
    const float s = g.scale;
    const float width = 232 * s;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Rgb(0x15100E));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 10 * s));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::BeginChild("menu", ImVec2(width, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                          ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // PageShown turns an out-of-range g.page into a valid index, so exactly one row is
    // highlighted.
    const int shown = PageShown(g.page);
    for (int i = 0; i < kPageCount; ++i) {
        const PageEntry& page = kPages[i];
        // The row's corner is taken before InvisibleButton moves the cursor down.
        const ImVec2 p = ImGui::GetCursorScreenPos();
        const bool clicked = ImGui::InvisibleButton(page.label, ImVec2(width, 46 * s));
        const bool hovered = ImGui::IsItemHovered();
        const bool selected = i == shown;
        const ImVec2 q(p.x + width, p.y + 46 * s);
        if (selected) {
            dl->AddRectFilledMultiColor(p, q, Rgb(0x961E17, 235), Rgb(0x601410, 160),
                                        Rgb(0x601410, 160), Rgb(0x961E17, 235));
            dl->AddRectFilled(p, ImVec2(p.x + 4 * s, q.y), Rgb(colour::kGold));
        } else if (hovered) {
            dl->AddRectFilled(p, q, IM_COL32(255, 255, 255, 14));
        }
        const ImU32 iconColour = Rgb(selected  ? colour::kGold
                                     : hovered ? colour::kText
                                               : colour::kMuted);
        page.icon(dl, ImVec2(p.x + 30 * s, p.y + 23 * s), 0.85f * s, iconColour);
        PushFontSized(FontKind::Heading, 21);
        const float th = ImGui::CalcTextSize(page.label).y;
        dl->AddText(ImVec2(p.x + 54 * s, p.y + (46 * s - th) * 0.5f),
                    Rgb(selected  ? 0xFFF6E4
                        : hovered ? colour::kText
                                  : colour::kMuted),
                    page.label);
        ImGui::PopFont();
        // Choosing a page also resets captureAction to -1 and saves the launcher settings.
        if (clicked) {
            g.page = i;
            g.captureAction = -1;
            SaveLauncher();
        }
    }
    // Status at the bottom.
    const float bottom = ImGui::GetWindowPos().y + height - 64 * s;
    // The status block is pinned 64 units above the bottom unless the page list already reaches
    // past that point, in which case it follows the list.
    if (ImGui::GetCursorScreenPos().y < bottom)
        ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x, bottom));
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const bool running = g.gameRunning.load();
    const bool busy = g.busy.load();
    const float lineH = ImGui::GetTextLineHeight();
    // Green while the game runs, amber while busy, grey otherwise; running wins when both are set.
    dl->AddCircleFilled(ImVec2(p.x + 18 * s, p.y + lineH * 0.5f), 4.5f * s,
                        Rgb(running ? colour::kGreen
                            : busy  ? colour::kAmber
                                    : 0x5A5048),
                        12);
    ImGui::SetCursorScreenPos(ImVec2(p.x + 32 * s, p.y));
    ImGui::TextColored(RgbVec(colour::kMuted), "%s",
                       running ? "Game running"
                       : busy  ? "Preparing..."
                               : "Game not running");
    ImGui::SetCursorScreenPos(ImVec2(p.x + 18 * s, ImGui::GetCursorScreenPos().y + 4 * s));
    PushFontSized(FontKind::Body, 13);
    ImGui::TextColored(RgbVec(0x6E645A), "kv8port launcher 0.1");
    ImGui::PopFont();
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
}

// Centres the next window on the main viewport every frame, with the pivot at the window's own
// middle.
void CentreNextPopup() {
    ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
}

constexpr ImGuiWindowFlags kDialogFlags = ImGuiWindowFlags_NoTitleBar |
                                          ImGuiWindowFlags_AlwaysAutoResize |
                                          ImGuiWindowFlags_NoSavedSettings;

void StopDialog() {
    const float s = g.scale;
    // g.stopRequest opens the popup, and the IsPopupOpen check keeps OpenPopup from repeating
    // every frame. Both buttons clear the request before closing; otherwise the next frame would
    // open the popup again.
    if (g.stopRequest.load() && !ImGui::IsPopupOpen("stop"))
        ImGui::OpenPopup("stop");
    CentreNextPopup();
    if (!ImGui::BeginPopupModal("stop", nullptr, kDialogFlags))
        return;
    ImGui::TextColored(RgbVec(colour::kText),
                       "Stop the game now? Progress since the last save is lost.");
    if (PrimaryButton("Stop the game", ImVec2(160 * s, 0), true, 18)) {
        StopGame();
        g.stopRequest = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        g.stopRequest = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Same pattern as StopDialog, driven by g.closeRequest. Close clears the request and closes the
// popup before handing off to postForcedClose, if set.
void CloseDialog() {
    const float s = g.scale;
    if (g.closeRequest.load() && !ImGui::IsPopupOpen("close"))
        ImGui::OpenPopup("close");
    CentreNextPopup();
    if (!ImGui::BeginPopupModal("close", nullptr, kDialogFlags))
        return;
    ImGui::TextColored(
        RgbVec(colour::kText),
        "The game is still starting. Close the launcher anyway? (The game keeps running.)");
    if (PrimaryButton("Close", ImVec2(120 * s, 0), true, 18)) {
        g.closeRequest = false;
        ImGui::CloseCurrentPopup();
        if (g.postForcedClose)
            g.postForcedClose();
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel")) {
        g.closeRequest = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

// Checks at most once per 1.0 of Now(), and a negative lastRunningCheck forces the first check.
// The game counts as running if gameAlive is set or kv8l::ProgramRunning finds g.paths.host.
void RefreshRunning() {
    const double now = Now();
    if (g.lastRunningCheck < 0 || now - g.lastRunningCheck > 1.0) {
        g.lastRunningCheck = now;
        g.gameRunning = g.gameAlive.load() || kv8l::ProgramRunning(g.paths.host);
    }
    // The worker thread is joined only once busy is clear, and the joinable check keeps join off a
    // thread with nothing to join.
    if (g.worker.joinable() && !g.busy.load())
        g.worker.join();
}

} // namespace

// Array order is the page index stored in g.page and the order shown in the sidebar. Each entry
// gives the label, a second name, the draw function and the icon.
const PageEntry kPages[kPageCount] = {
    {"Play", "play", PlayPage, IconPlay},
    {"Game folder", "folder", FolderPage, IconFolder},
    {"Settings", "settings", SettingsPage, IconGear},
    {"Controllers", "controllers", ControllersPage, IconPad},
    {"Keyboard", "keyboard", KeyboardPage, IconKeyboard},
    {"Mods", "mods", ModsPage, IconMods},
    {"Saves", "saves", SavesPage, IconSaves},
    {"Achievements", "achievements", AchievementsPage, IconTrophy},
};

// Indices 0 to kPageCount - 2 pass through unchanged. Anything else, including negatives and
// kPageCount - 1 itself, gives the last entry of kPages.
int PageShown(int page) {
    return page >= 0 && page < kPageCount - 1 ? page : kPageCount - 1;
}

// Returns the texture rectangle that fills a bw x bh strip from a pw x ph picture at its own
// aspect ratio. A picture wider than the strip loses equal slices left and right: p = 4 against a
// = 2 gives cut 0.25, so u runs 0.25..0.75.
Crop BannerCrop(float pw, float ph, float bw, float bh) {
    const float p = pw / ph;
    const float a = bw / bh;
    if (p > a) {
        const float cut = (1.0f - a / p) / 2.0f;
        return {cut, 0.0f, 1.0f - cut, 1.0f};
    }
    // A taller picture keeps a band of the full width, cutting 30% of the unused height above and
    // 70% below. A 1920x1080 picture in a 1000x150 strip gives slice 0.267 and v0 0.22, so v runs
    // 0.22..0.487.
    const float slice = p / a;
    const float v0 = (1.0f - slice) * 0.3f;
    return {0.0f, v0, 1.0f, v0 + slice};
}

// Classifies a point in window pixels for the platform layer. When not maximised, a border 6 *
// scale wide resizes the window, with corners checked before edges: at scale 1.5 the border is 9,
// so (3, 3) is TopLeft. Otherwise the drag rectangle, half-open on its right and bottom, gives
// Caption unless capturing, and everything else is Client.
Hit HitTest(int x, int y, int w, int h, float scale, bool maximised, bool capturing,
            const IntRect& drag) {
    if (!maximised) {
        const int b = static_cast<int>(6 * scale);
        const bool left = x < b, right = x >= w - b, top = y < b, bottom = y >= h - b;
        if (top && left)
            return Hit::TopLeft;
        if (top && right)
            return Hit::TopRight;
        if (bottom && left)
            return Hit::BottomLeft;
        if (bottom && right)
            return Hit::BottomRight;
        if (left)
            return Hit::Left;
        if (right)
            return Hit::Right;
        if (top)
            return Hit::Top;
        if (bottom)
            return Hit::Bottom;
    }
    if (!capturing && x >= drag.left && x < drag.right && y >= drag.top && y < drag.bottom)
        return Hit::Caption;
    return Hit::Client;
}

// Order matters here. The title bar and banner draw at fixed offsets from the window origin, then
// the cursor is placed 188 units down for the sidebar and content, and the dialogs are submitted
// after the page inside the content child.
void Frame() {
    const float s = g.scale;
    // Runs first so the sidebar and pages see this frame's running flag.
    RefreshRunning();
    RefreshChecks(false);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("launcher", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                     ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                     ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus);
    // The dialogs opened below take the style's own padding.
    ImGui::PopStyleVar();
    const float width = viewport->Size.x;
    TitleBar(width);
    Banner(width);
    // Submits an empty item at the cursor Banner left, so the window takes that position into its
    // content before the cursor is moved again.
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::SetCursorScreenPos(ImVec2(viewport->Pos.x, viewport->Pos.y + (38 + 150) * s));
    // The height left under the title bar and banner, shared by the sidebar and the content.
    const float rest = viewport->Size.y - (38 + 150) * s;
    SideBar(rest);
    // Places the content child flush against the sidebar, with no gap.
    ImGui::SameLine(0, 0);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Rgb(colour::kWindowBg));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(26 * s, 18 * s));
    // A width of 0 makes the child take the remaining width.
    ImGui::BeginChild("content", ImVec2(0, rest), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    // Popped after BeginChild so the 26 x 18 padding applies to this child only.
    ImGui::PopStyleVar();
    kPages[PageShown(g.page)].draw();
    // StopDialog and CloseDialog open themselves from their request flags, so they are submitted
    // every frame after the page.
    StopDialog();
    DlssDialog();
    HdDialog();
    CloseDialog();
    DrawFolderBrowser();
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::End();
}

} // namespace kv8ui
