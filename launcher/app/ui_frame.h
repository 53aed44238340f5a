// The window frame: title bar, banner, side bar with one entry per page, the
// content area with the selected page, and the dialogs any page may raise.
#pragma once

#include <imgui.h>

#include "launcher/app/ui_state.h"

namespace kv8ui {

// One page of the side bar. The pages that later work fills in keep their
// entry here and only change `draw`.
struct PageEntry {
    const char* label; // side-bar label
    const char* file;  // name part of the screenshot file
    void (*draw)();
    void (*icon)(ImDrawList* dl, ImVec2 centre, float unit, ImU32 colour);
};
extern const PageEntry kPages[kPageCount];

// The page drawn for a page number: 0..6 as listed, anything else the last.
int PageShown(int page);

// Draws the whole window once; called between ImGui::NewFrame and Render.
void Frame();

// The banner picture's texture range that fills a banner without distortion.
struct Crop {
    float u0, v0, u1, v1;
};
Crop BannerCrop(float pictureWidth, float pictureHeight, float bannerWidth, float bannerHeight);

// What a window point is for the window system: the resize edges (6 x scale
// wide, none when maximised), the drag area (not while a key capture is open)
// or ordinary content.
enum class Hit {
    Client,
    Caption,
    Left,
    Right,
    Top,
    Bottom,
    TopLeft,
    TopRight,
    BottomLeft,
    BottomRight
};
Hit HitTest(int x, int y, int width, int height, float scale, bool maximised, bool capturing,
            const IntRect& dragArea);

// The dialogs of the DLSS download and the HD texture build; drawn after the
// stop dialog and before the close dialog.
void DlssDialog();
void HdDialog();

} // namespace kv8ui
