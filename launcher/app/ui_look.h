// The launcher's look (fonts, style, palette) and the widgets every page is
// built from, with the picture loader and its cache.
//
// Sizes are given at 96 DPI and multiplied by the interface scale. Each
// (font, size) that the pages use is baked into the font atlas at size x
// scale; PushFontSized picks it, so a page asks for a font the same way at
// every scale.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "launcher/app/ui_state.h"

namespace kv8ui {

// The interface's fonts: body (DejaVu Sans), heading (DejaVu Sans Condensed)
// and title (DejaVu Sans Condensed Bold), built into the program.
enum class FontKind { Body, Heading, Title };

// An opaque (or given alpha) colour from #RRGGBB.
constexpr ImU32 Rgb(std::uint32_t rgb, int alpha = 255) {
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, alpha);
}
ImVec4 RgbVec(std::uint32_t rgb, int alpha = 255);

namespace colour {
inline constexpr std::uint32_t kText = 0xEFE6D6;
inline constexpr std::uint32_t kMuted = 0xA89C8A;
inline constexpr std::uint32_t kGold = 0xD9B45F;
inline constexpr std::uint32_t kRed = 0xA8231B;
inline constexpr std::uint32_t kRedHovered = 0xC42E22;
inline constexpr std::uint32_t kRedPressed = 0x601410;
inline constexpr std::uint32_t kCardBg = 0x1D1613;
inline constexpr std::uint32_t kCardBorder = 0x3E2D22;
inline constexpr std::uint32_t kGreen = 0x7FBF6A;
inline constexpr std::uint32_t kAmber = 0xE0A94F;
inline constexpr std::uint32_t kError = 0xE0604F;
inline constexpr std::uint32_t kMutedGold = 0x96783C;
inline constexpr std::uint32_t kWindowBg = 0x0D0A09;
} // namespace colour

// Every size a page may ask for, per font.
const std::vector<float>& FontSizes(FontKind kind);
// The baked font nearest to `size` (at the current scale); null before SetupStyle.
ImFont* FontFor(FontKind kind, float size);
void PushFontSized(FontKind kind, float size);

// Loads the fonts for the current scale and sets the style; again after a
// scale change (the atlas is rebuilt; the caller re-uploads its texture).
void SetupStyle();

// The picture at `path` as a texture, loaded once (a failed load is not
// retried). Files above kMaxPictureBytes or kMaxPictureSide pixels a side
// are not decoded.
inline constexpr std::uint64_t kMaxPictureBytes = 32ull << 20;
inline constexpr int kMaxPictureSide = 8192;
Texture LoadTexture(const fs::path& path);
// The picture's pixels as RGBA rows, with the same limits; false when it
// cannot be read or decoded.
bool DecodePicture(const fs::path& path, std::vector<unsigned char>& rgba, int& width, int& height);
// Whether a picture's file size and pixel size may be decoded.
bool PictureFits(std::uint64_t bytes, int width, int height);
// Frees every texture of the cache (GL context current).
void FreeTextures();

void PageTitle(const char* title, const char* subtitle);
bool BeginCard(const char* id, const char* title);
void EndCard();
void RowLabel(const char* label, const char* help, bool enabled);
bool Toggle(const char* id, bool* value, bool enabled);
void ToggleRow(const char* key, const char* label, const char* help, bool def);

struct Choice {
    const char* value;
    const char* label;
};
int ChoiceIndex(const std::string& value, const std::vector<Choice>& choices, int fallback);
void ChoiceRow(const char* key, const char* label, const char* help,
               const std::vector<Choice>& choices, const char* def, bool enabled);
bool Combo(const char* id, int* index, const std::vector<std::string>& names, bool enabled);
void StatusLine(bool ok, const std::string& text, const std::string& detail, bool warn);
void Badge(const std::string& text, ImU32 colour);
void InfoNote(const std::string& text, std::uint32_t rgb);
bool PrimaryButton(const char* label, ImVec2 size, bool enabled, float fontSize);
// A title-bar button (0 minimise, 1 maximise, 2 close) at `x` from the bar's
// left, `width` wide and `height` high.
bool TitleButton(int kind, float x, float width, float height);
// Regular files below a folder, at most 100,000.
std::uint64_t CountFiles(const fs::path& folder);

// A vertical gap of `units` x scale.
void Gap(float units);

} // namespace kv8ui
