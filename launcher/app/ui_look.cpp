/*
 * Builds the launcher's look and its widget set on top of Dear ImGui. SetupStyle must run before
 * any page draws: it bakes every (kind, size) pair from FontSizes into the atlas and records them
 * in `baked`, which FontFor and PushFontSized search later. Cards keep a stack of CardFrame
 * records, so BeginCard and EndCard can nest and paint a background behind contents whose height
 * is only known at EndCard. Pictures pass DecodePicture's size limits and stay cached by path text
 * in g.textures until FreeTextures. Every pixel measure is a 96-DPI unit multiplied by g.scale.
 */
#include "launcher/app/ui_look.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <span>

#include <imgui_internal.h>
#include <stb_image.h>

#include "extras/vt_menu_fonts.h"
#include "launcher/app/gl.h"

namespace kv8ui {

namespace {

// One atlas entry. `size` is the requested unscaled size, not the pixel size it was baked at. A
// fallback entry may point at a font of another kind.
struct BakedFont {
    FontKind kind;
    float size;
    ImFont* font;
};
// Filled by SetupStyle in bake order (body, heading, title; sizes in FontSizes order). Emptied on
// each rebuild, because clearing the atlas invalidates the old ImFont pointers.
std::vector<BakedFont> baked;

// Basic Latin, Latin-1 and the general punctuation block.
const ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0x2190, 0x2193, 0};

// Per-card record kept between BeginCard and EndCard: the window's work and content right edges
// saved before narrowing, and the splitter that separates background from contents.
struct CardFrame {
    ImGuiID id;
    ImVec2 pos;
    float width;
    ImDrawListSplitter splitter;
    float workMaxX;
    float contentMaxX;
};
// Stack of open cards; the back is the innermost and is popped by EndCard.
std::vector<CardFrame> cards;

// Returns an empty span for a value outside the enum, which sends SetupStyle to its fallback
// chain.
std::span<const unsigned char> FontBytes(FontKind kind) {
    switch (kind) {
    case FontKind::Body:
        return VtMenuFonts::Sans();
    case FontKind::Heading:
        return VtMenuFonts::Condensed();
    case FontKind::Title:
        return VtMenuFonts::CondensedBold();
    }
    return {};
}

} // namespace

ImVec4 RgbVec(std::uint32_t rgb, int alpha) {
    return ImGui::ColorConvertU32ToFloat4(Rgb(rgb, alpha));
}

// Sizes are unscaled 96-DPI pixels. Order matters: SetupStyle bakes in this order, and FontFor
// keeps the earlier of two equally near sizes.
const std::vector<float>& FontSizes(FontKind kind) {
    static const std::vector<float> body = {16, 14.5f, 14, 13.5f, 13};
    static const std::vector<float> heading = {15, 18, 20, 21, 22};
    static const std::vector<float> title = {18, 22, 24, 28, 32, 40, 52};
    switch (kind) {
    case FontKind::Body:
        return body;
    case FontKind::Heading:
        return heading;
    case FontKind::Title:
        return title;
    }
    return body;
}

// Linear search over `baked` for the smallest absolute size difference; the strict less-than keeps
// the earlier entry on ties. Example: Title at 30 is 2 away from both 28 and 32, so the 28 entry
// wins. Returns null when nothing of that kind is baked.
ImFont* FontFor(FontKind kind, float size) {
    ImFont* best = nullptr;
    float distance = 1e9f;
    for (const BakedFont& f : baked) {
        if (f.kind != kind)
            continue;
        const float d = std::fabs(f.size - size);
        if (d < distance) {
            distance = d;
            best = f.font;
        }
    }
    return best;
}

void PushFontSized(FontKind kind, float size) {
    ImFont* font = FontFor(kind, size);
    // Falls back to the current font, so every push still has a matching PopFont even before
    // SetupStyle.
    ImGui::PushFont(font != nullptr ? font : ImGui::GetFont());
}

void SetupStyle() {
    ImGuiIO& io = ImGui::GetIO();
    // No ini file: window positions are not saved between runs.
    io.IniFilename = nullptr;
    const float s = g.scale;

    // Clearing the atlas drops every ImFont, so `baked` is cleared with it.
    io.Fonts->Clear();
    baked.clear();
    ImFont* body = nullptr;
    for (FontKind kind : {FontKind::Body, FontKind::Heading, FontKind::Title}) {
        const std::span<const unsigned char> bytes = FontBytes(kind);
        for (float size : FontSizes(kind)) {
            ImFontConfig config;
            config.FontDataOwnedByAtlas = false; // the bytes live in the program image
            // Sizes of 28 and above bake without horizontal oversampling, which halves their atlas
            // area compared with the smaller sizes.
            config.OversampleH = size >= 28 ? 1 : 2;
            config.OversampleV = 1;
            ImFont* font = nullptr;
            if (!bytes.empty()) {
                // The const_cast only fits the API's signature; FontDataOwnedByAtlas set to false
                // keeps the atlas from freeing these bytes.
                font = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()),
                                                      static_cast<int>(bytes.size()), size * s,
                                                      &config, kGlyphRanges);
            }
            // Kinds bake in order, so the body and heading entries searched here already exist. A
            // heading fallback reuses the nearest body font object and does not bake a new one at
            // this size.
            if (font == nullptr) {
                // Fallbacks: heading -> body, title -> heading, body -> built-in.
                font = kind == FontKind::Body      ? nullptr
                       : kind == FontKind::Heading ? FontFor(FontKind::Body, size)
                                                   : FontFor(FontKind::Heading, size);
            }
            // Only body reaches here with null. The built-in font is baked at this size, so later
            // heading and title fallbacks have a body entry to find.
            if (font == nullptr && kind == FontKind::Body) {
                ImFontConfig fallback;
                fallback.SizePixels = size * s;
                font = io.Fonts->AddFontDefault(&fallback);
            }
            baked.push_back({kind, size, font});
            // The 16-unit body font becomes the default for text that pushes no font.
            if (kind == FontKind::Body && size == 16)
                body = font;
        }
    }
    io.FontDefault = body;
    io.Fonts->Build();

    ImGuiStyle& style = ImGui::GetStyle();
    // Resetting to defaults first means a second call after a scale change does not scale
    // already-scaled sizes again.
    style = ImGuiStyle();
    ImGui::StyleColorsDark(&style);
    style.WindowRounding = 0;
    style.WindowBorderSize = 0;
    style.ChildRounding = 6;
    style.ChildBorderSize = 1;
    style.PopupRounding = 6;
    style.PopupBorderSize = 1;
    style.FramePadding = ImVec2(10, 6);
    style.FrameRounding = 5;
    style.ItemSpacing = ImVec2(10, 8);
    style.CellPadding = ImVec2(6, 5);
    style.ScrollbarSize = 12;
    style.ScrollbarRounding = 6;
    style.GrabRounding = 4;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = RgbVec(0xEFE6D6);
    c[ImGuiCol_TextDisabled] = RgbVec(0x786E64);
    c[ImGuiCol_WindowBg] = RgbVec(0x0D0A09);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = RgbVec(0x1E1714, 250);
    c[ImGuiCol_Border] = c[ImGuiCol_Separator] = c[ImGuiCol_TableBorderLight] = RgbVec(0x3E2D22);
    c[ImGuiCol_FrameBg] = RgbVec(0x2C221D);
    c[ImGuiCol_FrameBgHovered] = RgbVec(0x3E2F27);
    c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ButtonHovered] = RgbVec(0x4E3A2E);
    c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_ScrollbarGrab] = RgbVec(0x463830);
    c[ImGuiCol_ScrollbarGrabHovered] = RgbVec(0x604C40);
    c[ImGuiCol_CheckMark] = c[ImGuiCol_SliderGrab] = c[ImGuiCol_NavHighlight] =
        RgbVec(colour::kGold);
    c[ImGuiCol_SliderGrabActive] = RgbVec(0xF0CD78);
    c[ImGuiCol_Button] = RgbVec(0x342822);
    c[ImGuiCol_ButtonActive] = RgbVec(0x601410);
    c[ImGuiCol_Header] = RgbVec(0x781C16, 160);
    c[ImGuiCol_HeaderHovered] = RgbVec(0x96221A, 200);
    c[ImGuiCol_HeaderActive] = RgbVec(0xA8231B);
    c[ImGuiCol_TableHeaderBg] = RgbVec(0x281F1B);
    c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_TableRowBgAlt] = RgbVec(0xFFFFFF, 8);
    c[ImGuiCol_ModalWindowDimBg] = RgbVec(0x000000, 150);
    // All sizes above are unscaled; this multiplies them once by the interface scale.
    style.ScaleAllSizes(s);
}

// All limits are inclusive, and a zero file size or zero side fails. Example: 8192 x 8192 fits,
// 8193 x 1 does not.
bool PictureFits(std::uint64_t bytes, int width, int height) {
    return bytes > 0 && bytes <= kMaxPictureBytes && width > 0 && height > 0 &&
           width <= kMaxPictureSide && height <= kMaxPictureSide;
}

bool DecodePicture(const fs::path& path, std::vector<unsigned char>& rgba, int& width,
                   int& height) {
    // The file size is checked before the read, so an oversized file is never loaded into memory.
    if (!kv8l::IsFile(path))
        return false;
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    std::string bytes;
    if (ec || size > kMaxPictureBytes || !kv8l::ReadText(path, bytes))
        return false;
    int w = 0, h = 0, channels = 0;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    // stbi_info reads only the header, so the pixel limits apply before any decode allocates width
    // x height x 4 bytes.
    if (!stbi_info_from_memory(data, length, &w, &h, &channels) || !PictureFits(bytes.size(), w, h))
        return false;
    // Forces four channels whatever the file holds, so `rgba` is always width x height x 4 bytes.
    stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 4);
    if (pixels == nullptr)
        return false;
    // Copied out so the caller holds ordinary memory and stb's buffer can be freed at once.
    rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * h * 4);
    stbi_image_free(pixels);
    width = w;
    height = h;
    return true;
}

Texture LoadTexture(const fs::path& path) {
    // The cache key is the path's text, so two spellings of one file load twice.
    const std::string key = kv8l::PathText(path);
    const auto found = g.textures.find(key);
    if (found != g.textures.end())
        return found->second;
    // The entry is inserted before decoding. A failure therefore leaves a zero-id entry that later
    // calls return instead of retrying, and this includes a call made before GL is ready.
    Texture& entry = g.textures[key];
    std::vector<unsigned char> rgba;
    int w = 0, h = 0;
    if (!GlReady() || !DecodePicture(path, rgba, w, h))
        return entry;
    entry.id = GlUploadTexture(rgba.data(), w, h);
    // Width and height are set only on a successful upload.
    if (entry.id != 0) {
        entry.width = w;
        entry.height = h;
    }
    return entry;
}

// Needs the GL context current. The cache is emptied, so a following LoadTexture uploads anew.
void FreeTextures() {
    for (auto& [path, texture] : g.textures) {
        if (texture.id != 0)
            GlDeleteTexture(texture.id);
    }
    g.textures.clear();
}

// A zero-width Dummy. ImGui also adds ItemSpacing.y below it, so the visible gap is units x scale
// plus the spacing.
void Gap(float units) {
    ImGui::Dummy(ImVec2(0, units * g.scale));
}

void PageTitle(const char* title, const char* subtitle) {
    PushFontSized(FontKind::Title, 32);
    ImGui::TextColored(RgbVec(colour::kGold), "%s", title);
    ImGui::PopFont();
    // A null or empty subtitle draws nothing; a wrap position of 0 wraps at the window's content
    // edge.
    if (subtitle != nullptr && subtitle[0] != '\0') {
        ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kMuted));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(subtitle);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
    }
    Gap(6);
}

// A card is a group drawn over a background that is filled in once the
// group's height is known: the contents go to the splitter's front channel,
// the background to the back one. Its last height decides whether a card
// that lies outside the visible area is drawn at all.
bool BeginCard(const char* id, const char* title) {
    const float s = g.scale;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImGuiID cardId = ImGui::GetID(id);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Height stored by the previous EndCard for this id in the window's storage. It is 0 on the
    // first frame, which forces a full draw.
    const float lastHeight = window->StateStorage.GetFloat(cardId, 0.0f);
    // An off-screen card with a known height is replaced by a spacer of that height, so scrolling
    // and layout stay the same. Nothing is pushed on this path, so the caller must call EndCard
    // only when this returns true.
    if (lastHeight > 0 && !ImGui::IsRectVisible(pos, ImVec2(pos.x + width, pos.y + lastHeight))) {
        ImGui::Dummy(ImVec2(width, lastHeight));
        Gap(8);
        return false;
    }
    // Pushed before the work rect is narrowed, so EndCard can restore the saved edges.
    cards.emplace_back();
    CardFrame& card = cards.back();
    card.id = cardId;
    card.pos = pos;
    card.width = width;
    card.workMaxX = window->WorkRect.Max.x;
    card.contentMaxX = window->ContentRegionRect.Max.x;
    // Channel 1 receives the contents. Channel 0 is drawn first on Merge and gets the background
    // in EndCard.
    card.splitter.Split(window->DrawList, 2);
    card.splitter.SetCurrentChannel(window->DrawList, 1);
    const float padX = 18 * s;
    const float padY = 14 * s;
    const float innerMax = pos.x + width - padX;
    // Narrowing both right edges makes full-width widgets stop at the inner padding; std::min
    // keeps a nested card from widening past its parent.
    window->WorkRect.Max.x = std::min(window->WorkRect.Max.x, innerMax);
    window->ContentRegionRect.Max.x = std::min(window->ContentRegionRect.Max.x, innerMax);
    // Text longer than the card ends at its border.
    ImGui::PushClipRect(ImVec2(pos.x, window->ClipRect.Min.y),
                        ImVec2(innerMax + padX * 0.5f, window->ClipRect.Max.y), true);
    ImGui::SetCursorScreenPos(ImVec2(pos.x + padX, pos.y + padY));
    ImGui::PushID(id);
    // The group makes GetItemRectMax in EndCard cover all the contents.
    ImGui::BeginGroup();
    if (title != nullptr && title[0] != '\0') {
        PushFontSized(FontKind::Title, 22);
        ImGui::TextUnformatted(title);
        ImGui::PopFont();
        const ImVec2 bar = ImGui::GetCursorScreenPos();
        ImGui::GetWindowDrawList()->AddRectFilled(
            ImVec2(bar.x, bar.y - 4 * s), ImVec2(bar.x + 36 * s, bar.y - 2 * s), Rgb(colour::kRed));
        // Subtracts the item spacing ImGui adds after the underline, so about 8 units separate the
        // bar from the first row. With the style's 8-unit spacing this is Gap(0).
        Gap(8 - ImGui::GetStyle().ItemSpacing.y / s);
    }
    return true;
}

void EndCard() {
    // An unmatched call has nothing to close.
    if (cards.empty())
        return;
    const float s = g.scale;
    ImGui::EndGroup();
    ImGui::PopID();
    ImGui::PopClipRect();
    CardFrame& card = cards.back();
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Bottom of the group plus the same 14-unit padding as the top. Example at scale 1: a card at
    // y 100 whose contents end at y 260 gets height 174.
    const float height = ImGui::GetItemRectMax().y + 14 * s - card.pos.y;
    // Switching to the back channel puts the fill and border under the contents already drawn.
    card.splitter.SetCurrentChannel(window->DrawList, 0);
    const ImVec2 max(card.pos.x + card.width, card.pos.y + height);
    window->DrawList->AddRectFilled(card.pos, max, Rgb(colour::kCardBg), 6 * s);
    window->DrawList->AddRect(card.pos, max, Rgb(colour::kCardBorder), 6 * s, 0, 1.0f);
    card.splitter.Merge(window->DrawList);
    window->WorkRect.Max.x = card.workMaxX;
    window->ContentRegionRect.Max.x = card.contentMaxX;
    // Stored for the visibility test in the next frame's BeginCard.
    window->StateStorage.SetFloat(card.id, height);
    // Rewinds and emits one item of the full card size, so the window's layout sees the whole card
    // and not just its inner group.
    ImGui::SetCursorScreenPos(card.pos);
    ImGui::Dummy(ImVec2(card.width, height));
    cards.pop_back();
    Gap(8);
}

// Needs an active table with at least two columns: the label and help go in column 0, and the next
// widget goes in column 1.
void RowLabel(const char* label, const char* help, bool enabled) {
    const float s = g.scale;
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    Gap(2);
    PushFontSized(FontKind::Heading, 20);
    ImGui::TextColored(RgbVec(enabled ? colour::kText : colour::kMuted), "%s", label);
    ImGui::PopFont();
    if (help != nullptr && help[0] != '\0') {
        PushFontSized(FontKind::Body, 14.5f);
        ImGui::PushStyleColor(ImGuiCol_Text, RgbVec(colour::kMuted));
        // Wraps 16 units short of the column's right edge.
        ImGui::PushTextWrapPos(ImGui::GetContentRegionMax().x - 16 * s);
        ImGui::TextUnformatted(help);
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
    Gap(4);
    ImGui::TableSetColumnIndex(1);
    Gap(4);
    // The tiny negative width stretches the following widget to the column's right edge.
    ImGui::SetNextItemWidth(-FLT_MIN);
}

bool Toggle(const char* id, bool* value, bool enabled) {
    const float s = g.scale;
    const ImVec2 size(46 * s, 24 * s);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    // The button is disabled while `enabled` is false, and the flip below is also gated by
    // `enabled`.
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::InvisibleButton(id, size);
    const bool hovered = ImGui::IsItemHovered();
    ImGui::EndDisabled();
    if (clicked && enabled)
        *value = !*value;
    const bool on = *value;
    ImU32 track;
    if (!enabled)
        track = Rgb(0x3C342E);
    else if (on)
        track = Rgb(hovered ? 0xC42E22 : 0xA8231B);
    else
        track = Rgb(hovered ? 0x4E423A : 0x3E342E);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // A corner radius of half the height gives a pill shape.
    dl->AddRectFilled(p, ImVec2(p.x + size.x, p.y + size.y), track, 12 * s);
    // The knob centre sits 12 units in from the end that shows the state: right when on, left when
    // off.
    const float cx = on ? p.x + size.x - 12 * s : p.x + 12 * s;
    const ImU32 knob = !enabled ? Rgb(0x786E64) : on ? Rgb(colour::kGold) : Rgb(0xC8BEAF);
    dl->AddCircleFilled(ImVec2(cx, p.y + 12 * s), 9 * s, knob, 20);
    return enabled && clicked;
}

void ToggleRow(const char* key, const char* label, const char* help, bool def) {
    RowLabel(label, help, true);
    // Any nonzero integer in the game ini counts as on; a missing key uses `def`.
    bool on = g.gameIni.GetInt(key, def ? 1 : 0) != 0;
    // The ## prefix gives an ID from the key with no visible label, so keys must differ within one
    // table.
    const std::string id = std::string("##") + key;
    if (Toggle(id.c_str(), &on, true))
        SetGame(key, on ? "1" : "0");
}

// Exact string match; the first match wins. Returns `fallback` when nothing matches or the list is
// empty.
int ChoiceIndex(const std::string& value, const std::vector<Choice>& choices, int fallback) {
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (value == choices[i].value)
            return static_cast<int>(i);
    }
    return fallback;
}

void ChoiceRow(const char* key, const char* label, const char* help,
               const std::vector<Choice>& choices, const char* def, bool enabled) {
    RowLabel(label, help, enabled);
    const std::string value = g.gameIni.Get(key, def);
    int index = ChoiceIndex(value, choices, -1);
    std::vector<std::string> names;
    for (const Choice& c : choices)
        names.emplace_back(c.label);
    // A stored value outside the list is shown as an extra last entry. Example: three choices and
    // value "7" give four names with index 3.
    if (index < 0) {
        names.push_back("Custom (" + value + ")");
        index = static_cast<int>(names.size()) - 1;
    }
    const std::string id = std::string("##") + key;
    // Picking that extra entry yields index == choices.size(), which the bound check turns into no
    // write.
    if (Combo(id.c_str(), &index, names, enabled) && index < static_cast<int>(choices.size()))
        SetGame(key, choices[static_cast<std::size_t>(index)].value);
}

bool Combo(const char* id, int* index, const std::vector<std::string>& names, bool enabled) {
    bool picked = false;
    ImGui::BeginDisabled(!enabled);
    // An out-of-range index shows an empty preview.
    const char* preview = *index >= 0 && *index < static_cast<int>(names.size())
                              ? names[static_cast<std::size_t>(*index)].c_str()
                              : "";
    if (ImGui::BeginCombo(id, preview)) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            const bool current = static_cast<int>(i) == *index;
            if (ImGui::Selectable(names[i].c_str(), current)) {
                *index = static_cast<int>(i);
                picked = true;
            }
            // Focuses the current entry when the list opens.
            if (current)
                ImGui::SetItemDefaultFocus();
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
    return picked;
}

// Draws an icon inside an 8-unit-radius circle tinted at alpha 64: a check when ok, an exclamation
// mark when only warn is set, otherwise a cross. ok takes precedence over warn.
void StatusLine(bool ok, const std::string& text, const std::string& detail, bool warn) {
    const float s = g.scale;
    const float r = 8 * s;
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 c(p.x + r, p.y + ImGui::GetTextLineHeight() * 0.5f + s);
    const std::uint32_t rgb = ok ? colour::kGreen : warn ? colour::kAmber : colour::kError;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(c, r, Rgb(rgb, 64), 16);
    const ImU32 full = Rgb(rgb);
    const float t = 2 * s;
    // Maps offsets given in units of the radius to screen points around the icon centre.
    auto at = [&](float x, float y) { return ImVec2(c.x + x * r, c.y + y * r); };
    if (ok) {
        const ImVec2 points[3] = {at(-0.45f, 0), at(-0.1f, 0.4f), at(0.5f, -0.4f)};
        dl->AddPolyline(points, 3, full, 0, t);
    } else if (warn) {
        dl->AddLine(at(0, -0.5f), at(0, 0.1f), full, t);
        dl->AddCircleFilled(at(0, 0.45f), 1.3f * s, full, 8);
    } else {
        dl->AddLine(at(-0.4f, -0.4f), at(0.4f, 0.4f), full, t);
        dl->AddLine(at(0.4f, -0.4f), at(-0.4f, 0.4f), full, t);
    }
    // Reserves the icon's width plus 8 units, so the text follows on the same line.
    ImGui::Dummy(ImVec2(2 * r + 8 * s, ImGui::GetTextLineHeight()));
    ImGui::SameLine();
    ImGui::TextUnformatted(text.c_str());
    if (!detail.empty()) {
        ImGui::SameLine();
        ImGui::TextColored(RgbVec(colour::kMuted), "%s", detail.c_str());
    }
}

void Badge(const std::string& text, ImU32 colour) {
    const float s = g.scale;
    PushFontSized(FontKind::Heading, 15);
    // Measured inside the pushed font, so the box matches the drawn text.
    const ImVec2 textSize = ImGui::CalcTextSize(text.c_str());
    const ImVec2 pad(7 * s, 2 * s);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    const ImVec2 max(p.x + textSize.x + 2 * pad.x, p.y + textSize.y + 2 * pad.y);
    ImVec4 v = ImGui::ColorConvertU32ToFloat4(colour);
    // Rebuilds the colour with another alpha: the fill uses 51 and the border 170, while the text
    // keeps the colour's own alpha.
    auto withAlpha = [&](int alpha) {
        return ImGui::ColorConvertFloat4ToU32(ImVec4(v.x, v.y, v.z, alpha / 255.0f));
    };
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, max, withAlpha(51), 4 * s);
    dl->AddRect(p, max, withAlpha(170), 4 * s, 0, 1.0f);
    dl->AddText(ImVec2(p.x + pad.x, p.y + pad.y), colour, text.c_str());
    ImGui::Dummy(ImVec2(max.x - p.x, max.y - p.y));
    ImGui::PopFont();
}

void InfoNote(const std::string& text, std::uint32_t rgb) {
    const float s = g.scale;
    const ImVec2 pad(12 * s, 8 * s);
    const float width = ImGui::GetContentRegionAvail().x;
    // The height comes from wrapping at the inner width, so the child fits the text without
    // scrolling.
    const ImVec2 textSize = ImGui::CalcTextSize(text.c_str(), nullptr, false, width - 2 * pad.x);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Rgb(rgb, 34));
    ImGui::PushStyleColor(ImGuiCol_Border, Rgb(rgb, 136));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 5 * s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pad);
    // The child ID is built from the text, so two notes with the same text in one window share it.
    const std::string id = "note:" + text;
    ImGui::BeginChild(id.c_str(), ImVec2(width, textSize.y + 2 * pad.y), true,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    Gap(4);
}

// Red button whose label uses the baked title font nearest to fontSize; returns true only when
// enabled and clicked.
bool PrimaryButton(const char* label, ImVec2 size, bool enabled, float fontSize) {
    ImGui::PushStyleColor(ImGuiCol_Button, Rgb(colour::kRed));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, Rgb(colour::kRedHovered));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, Rgb(colour::kRedPressed));
    PushFontSized(FontKind::Title, fontSize);
    ImGui::BeginDisabled(!enabled);
    const bool clicked = ImGui::Button(label, size);
    ImGui::EndDisabled();
    ImGui::PopFont();
    ImGui::PopStyleColor(3);
    return enabled && clicked;
}

// Placed at the current window's top edge, and the ID pushed from `kind` keeps the three buttons
// distinct. Any kind other than 0 or 1 draws the close cross and gets the red hover.
bool TitleButton(int kind, float x, float width, float height) {
    const float s = g.scale;
    const ImVec2 origin = ImGui::GetWindowPos();
    ImGui::SetCursorScreenPos(ImVec2(origin.x + x, origin.y));
    ImGui::PushID(kind);
    const bool clicked = ImGui::InvisibleButton("##titlebutton", ImVec2(width, height - 1));
    ImGui::PopID();
    const ImVec2 a = ImGui::GetItemRectMin();
    const ImVec2 b = ImGui::GetItemRectMax();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (ImGui::IsItemHovered())
        dl->AddRectFilled(a, b, kind == 2 ? Rgb(colour::kRed) : IM_COL32(255, 255, 255, 24));
    const ImVec2 c((a.x + b.x) * 0.5f, (a.y + b.y) * 0.5f);
    const float gsz = 5 * s;
    const float t = 1.2f * s;
    const ImU32 col = Rgb(colour::kText);
    if (kind == 0) {
        dl->AddLine(ImVec2(c.x - gsz, c.y), ImVec2(c.x + gsz, c.y), col, t);
    } else if (kind == 1) {
        dl->AddRect(ImVec2(c.x - gsz, c.y - gsz), ImVec2(c.x + gsz, c.y + gsz), col, 0, 0, t);
    } else {
        dl->AddLine(ImVec2(c.x - gsz, c.y - gsz), ImVec2(c.x + gsz, c.y + gsz), col, t);
        dl->AddLine(ImVec2(c.x + gsz, c.y - gsz), ImVec2(c.x - gsz, c.y + gsz), col, t);
    }
    return clicked;
}

// Walks recursively and stops at 100,000 files or at the first iteration error, returning the
// count so far. Entries whose type cannot be read are not counted.
std::uint64_t CountFiles(const fs::path& folder) {
    std::uint64_t count = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator() && count < 100000; it.increment(ec)) {
        std::error_code typeEc;
        if (it->is_regular_file(typeEc))
            ++count;
    }
    return count;
}

} // namespace kv8ui
