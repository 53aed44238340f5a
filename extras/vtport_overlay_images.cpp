// The menu's two images (the game's backdrop picture and the HD game font, both BC-compressed
// DDS files), text in the game's font, and the button hints.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "extras/vtport_overlay.h"
#include "extras/vtport_overlay_state.h"
#include "gpu/shim/settings/vt_settings.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace VtOverlay {

using namespace Detail;

// ---- DDS ----

void LoadDdsImage(const Vulkan::Instance& instance, const std::string& path,
                  const char* expected_code, vk::Format format, u32 block_bytes, Backdrop& out) {
    // Emptying the output first means every early return below leaves an empty image behind, as
    // the header promises.
    out = Backdrop{};
    std::vector<u8> bytes;
    if (std::ifstream file{path, std::ios::binary}; file.is_open()) {
        // Reads in 64 KiB pieces until the stream fails; gcount counts the last, partial piece. A
        // file that cannot be opened leaves bytes empty, and ParseDds still decides the outcome.
        std::vector<char> piece(64 * 1024);
        while (file) {
            file.read(piece.data(), static_cast<std::streamsize>(piece.size()));
            bytes.insert(bytes.end(), piece.begin(), piece.begin() + file.gcount());
        }
    }
    const DdsLayout layout = ParseDds(bytes.data(), bytes.size(), expected_code, block_bytes);
    if (layout.outcome == DdsLayout::Outcome::NotAccepted) {
        std::printf("Overlay: no image (%s missing or not %s)\n", path.c_str(), expected_code);
        return;
    }
    if (layout.outcome == DdsLayout::Outcome::Truncated) {
        std::printf("Overlay: menu backdrop %s is truncated\n", path.c_str());
        return;
    }
    const vk::PhysicalDevice gpu = instance.GetPhysicalDevice();
    // The format must be sampleable with optimal tiling on this GPU, otherwise no image is made.
    if (!(gpu.getFormatProperties(format).optimalTilingFeatures &
          vk::FormatFeatureFlagBits::eSampledImage)) {
        std::printf("Overlay: BC1 textures unsupported; no menu backdrop\n");
        return;
    }
    // A size the device cannot hold is refused here rather than handed to Vulkan.
    const u32 max_side = gpu.getProperties().limits.maxImageDimension2D;
    // A side larger than the device's 2D image limit is turned down here with the same message as
    // a failed allocation.
    if (layout.width > max_side || layout.height > max_side) {
        std::printf("Overlay: menu backdrop: Vulkan allocation failed\n");
        return;
    }
    State& s = S();
    // Without a renderer there is nowhere to upload to, so the image stays empty and nothing is
    // printed.
    if (!s.renderer) {
        return;
    }
    std::vector<VtImGui::UploadLevel> levels;
    // Each parsed mip level becomes an upload descriptor whose offset points into bytes, which is
    // passed along in one piece with them.
    for (const DdsLevel& level : layout.levels) {
        levels.push_back(VtImGui::UploadLevel{.offset = level.offset,
                                              .size = level.size,
                                              .width = level.width,
                                              .height = level.height});
    }
    VtImGui::Renderer::Failure failure = VtImGui::Renderer::Failure::Nothing;
    const ImTextureID texture = s.renderer->CreateTexture(format, layout.width, layout.height,
                                                          bytes.data(), levels, &failure);
    // A null texture means failure; the renderer reports whether the allocation or the upload
    // failed, and only then is out filled in.
    if (texture == nullptr) {
        std::printf(failure == VtImGui::Renderer::Failure::Allocation
                        ? "Overlay: menu backdrop: Vulkan allocation failed\n"
                        : "Overlay: menu backdrop: upload failed\n");
        return;
    }
    out.texture = texture;
    out.width = layout.width;
    out.height = layout.height;
    out.levels = static_cast<u32>(levels.size());
    std::printf("Overlay: menu backdrop %ux%u from %s\n", layout.width, layout.height,
                path.c_str());
}

// ---- Game font ----

namespace {

struct GameGlyph {
    u8 offset;
    u8 width;
};

constexpr GameGlyph kGameGlyphs[95] = {
    {0, 0},  {1, 4},  {2, 8},  {2, 16}, {1, 18}, {2, 20}, {2, 20}, {2, 4},  {2, 8},  {2, 8},
    {2, 9},  {2, 18}, {2, 4},  {8, 9},  {4, 4},  {7, 10}, {3, 18}, {6, 8},  {3, 17}, {3, 17},
    {2, 19}, {3, 17}, {3, 18}, {3, 17}, {3, 18}, {3, 17}, {5, 4},  {5, 4},  {4, 15}, {2, 18},
    {5, 15}, {1, 20}, {1, 21}, {1, 20}, {2, 17}, {2, 18}, {2, 18}, {2, 16}, {2, 15}, {2, 19},
    {2, 17}, {2, 3},  {2, 16}, {2, 16}, {2, 15}, {1, 21}, {2, 17}, {2, 19}, {2, 17}, {2, 19},
    {2, 17}, {2, 17}, {1, 18}, {2, 18}, {1, 20}, {1, 22}, {1, 19}, {1, 19}, {2, 17}, {2, 7},
    {1, 18}, {2, 7},  {2, 11}, {1, 13}, {2, 6},  {2, 14}, {2, 15}, {2, 15}, {2, 15}, {2, 15},
    {2, 10}, {1, 17}, {2, 14}, {1, 4},  {1, 7},  {2, 14}, {2, 3},  {1, 21}, {2, 14}, {2, 15},
    {2, 15}, {1, 15}, {2, 10}, {1, 15}, {2, 11}, {2, 14}, {1, 16}, {1, 21}, {1, 15}, {1, 15},
    {2, 14}, {3, 7},  {2, 3},  {3, 7},  {1, 10}};

/// Advance of one character at horizontal scale 1.
f32 Advance(unsigned char c) {
    // Spaces, control bytes and bytes above 126 have no glyph and advance a fixed 9; the others
    // advance their width plus 2, the same step GameText takes, so GameTextWidth matches the drawn
    // width at scale 1.
    if (c <= 32 || c > 126) {
        return 9.0f;
    }
    return static_cast<f32>(kGameGlyphs[c - 32].width) + 2.0f;
}

} // namespace

bool HasGameFont() {
    return S().game_font.texture != nullptr;
}

f32 GameTextWidth(const std::string& text) {
    f32 width = 0;
    for (unsigned char c : text) {
        width += Advance(c);
    }
    return width;
}

void GameText(ImDrawList* list, ImVec2 position, f32 scale_x, f32 scale_y, u32 color,
              const std::string& text) {
    const Backdrop& font = S().game_font;
    if (font.texture == nullptr) {
        return;
    }
    f32 pen = position.x;
    for (unsigned char c : text) {
        // The same fixed 9 gap as in Advance, scaled, with nothing drawn.
        if (c <= 32 || c > 126) {
            pen += 9.0f * scale_x;
            continue;
        }
        const GameGlyph g = kGameGlyphs[c - 32];
        // The font image is taken as 2048 by 256 with 24-pixel cells, 85 per row and 32 rows high
        // from y 128: e.g. byte 126 is cell 94, so it sits in the second row (cy 160) at cx 24*9
        // plus its offset.
        const int cell = c - 32;
        const f32 cx = 24.0f * static_cast<f32>(cell % 85) + g.offset;
        const f32 cy = 128.0f + 32.0f * static_cast<f32>(cell / 85);
        const ImVec2 uv0(cx / 2048.0f, cy / 256.0f);
        const ImVec2 uv1((cx + g.width) / 2048.0f, (cy + 32.0f) / 256.0f);
        list->AddImage(font.texture, ImVec2(pen, position.y),
                       ImVec2(pen + g.width * scale_x, position.y + 32.0f * scale_y), uv0, uv1,
                       color);
        pen += (static_cast<f32>(g.width) + 2.0f) * scale_x;
    }
}

// ---- Button hints ----

f32 Glyph(ImDrawList* list, ImVec2 at, f32 s, Button button) {
    ImFont* bold = S().fonts.bold;
    const f32 r = 13.0f * s;
    const f32 x = at.x, y = at.y;
    const f32 outline = 1.5f * s;
    int style; // 0 keyboard, 1 PlayStation, 2 Xbox, 3 Nintendo
    // button_icons 1 and 4 both pick the PlayStation hints, 2 Xbox and 3 Nintendo; any other value
    // follows the last device used, clamped to 0..3.
    switch (VtSettings::Get().button_icons.load()) {
    case 1:
    case 4:
        style = 1;
        break;
    case 2:
        style = 2;
        break;
    case 3:
        style = 3;
        break;
    default:
        style = std::clamp(S().last_device.load(), 0, 3);
        break;
    }
    // Centres a text horizontally on cx and vertically on the hint's centre line y.
    auto centred = [&](f32 size, f32 cx, const char* text, u32 color) {
        const ImVec2 ts = bold->CalcTextSizeA(size, FLT_MAX, 0.0f, text);
        list->AddText(bold, size, ImVec2(cx - ts.x / 2.0f, y - ts.y / 2.0f), color, text);
    };
    if (style == 0) {
        // Indexed by the Button value, so the order must follow the enum.
        static constexpr const char* kKeys[] = {"Enter", "Esc", "P", "Q", "E"};
        const char* name = kKeys[static_cast<int>(button)];
        const f32 tw = bold->CalcTextSizeA(18.0f * s, FLT_MAX, 0.0f, name).x;
        // A keycap is never narrower than a round hint (2r) and grows with its label plus padding.
        const f32 w = std::max(2.0f * r, tw + 14.0f * s);
        list->AddRectFilled(ImVec2(x, y - r), ImVec2(x + w, y + r), Rgb(0x100B0A), 5.0f * s);
        list->AddRect(ImVec2(x, y - r), ImVec2(x + w, y + r), Rgb(0xF6D07C), 5.0f * s, 0, outline);
        centred(18.0f * s, x + w / 2.0f, name, Rgb(0xFCF2DE));
        return w;
    }
    // Tab buttons are drawn as shoulder labels in a pill for every pad style, so the letter tables
    // below only ever see Change, Close and Preview (0 to 2).
    if (button == Button::PreviousTab || button == Button::NextTab) {
        static constexpr const char* kShoulders[4][2] = {
            {"L1", "R1"}, {"L1", "R1"}, {"LB", "RB"}, {"L", "R"}};
        const char* text = kShoulders[style][button == Button::NextTab ? 1 : 0];
        const f32 tw = bold->CalcTextSizeA(16.0f * s, FLT_MAX, 0.0f, text).x;
        const f32 w = tw + 16.0f * s;
        list->AddRectFilled(ImVec2(x, y - 0.85f * r), ImVec2(x + w, y + 0.85f * r), Rgb(0x100B0A),
                            8.0f * s);
        list->AddRect(ImVec2(x, y - 0.85f * r), ImVec2(x + w, y + 0.85f * r), Rgb(0xF6D07C),
                      8.0f * s, 0, outline);
        centred(16.0f * s, x + w / 2.0f, text, Rgb(0xF6D07C));
        return w;
    }
    const ImVec2 c(x + r, y);
    list->AddCircleFilled(c, r, Rgb(0x100B0A), 24);
    list->AddCircle(c, r, Rgb(0xF6D07C), 24, outline);
    // b indexes the three-entry letter tables; the tab buttons have returned earlier.
    const int b = static_cast<int>(button);
    if (style == 1) {
        const f32 k = 0.48f * r;
        const f32 t = 2.2f * s;
        if (button == Button::Change) {
            list->AddLine(ImVec2(c.x - k, c.y - k), ImVec2(c.x + k, c.y + k), Rgb(0x7CA7E2), t);
            list->AddLine(ImVec2(c.x - k, c.y + k), ImVec2(c.x + k, c.y - k), Rgb(0x7CA7E2), t);
        } else if (button == Button::Close) {
            list->AddCircle(c, 1.05f * k, Rgb(0xE46868), 20, t);
        } else {
            list->AddTriangle(ImVec2(c.x, c.y - 1.1f * k), ImVec2(c.x - 1.1f * k, c.y + 0.8f * k),
                              ImVec2(c.x + 1.1f * k, c.y + 0.8f * k), Rgb(0x50C4A0), t);
        }
    } else if (style == 2) {
        static constexpr const char* kLetters[] = {"A", "B", "Y"};
        static constexpr u32 kColors[] = {0x60BE46, 0xE45042, 0xF2C434};
        centred(19.0f * s, c.x, kLetters[b], Rgb(kColors[b]));
    } else {
        // The Nintendo layout shows "B" for Change and "A" for Close, all in one colour.
        static constexpr const char* kLetters[] = {"B", "A", "X"};
        centred(19.0f * s, c.x, kLetters[b], Rgb(0xFCF2DE));
    }
    // Every round hint is one circle wide.
    return 2.0f * r;
}

} // namespace VtOverlay
