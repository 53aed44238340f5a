#pragma once

// The temporal upscaler's small rules as plain functions: environment sizes, the live render
// size of a preset, the jitter sequence, the preset file, frame times, the TAA mode word, the
// problem-text interning and the dump names and counts.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/types.h"

namespace Vulkan::UpscalerConfig {

struct Size {
    u32 width = 0;
    u32 height = 0;
    bool operator==(const Size&) const = default;
};

/// "%ux%u" with both numbers read, neither 0 and neither above `limit` (the device's largest 2D
/// image side); anything else is no size.
std::optional<Size> ParseSize(const char* text, u32 limit);

/// A hexadecimal number with an optional "0x"; text that is no number gives 0.
u64 ParseHex(const char* text);

/// Render size of a native scene size at a preset scale: both even and at least 2.
Size LiveRenderSize(Size native, double scale);

/// Number of jitter phases for a native-to-render width ratio (8 when either width is 0):
/// ceil(8 r^2), from 8 to 256.
u32 JitterPhaseCount(u32 native_width, u32 render_width);

/// Radical inverse of `index` in `base`, in single precision.
f32 Halton(u32 index, u32 base);

/// Jitter of a phase index (from 1): (Halton2 - 0.5, Halton3 - 0.5).
std::array<f32, 2> Jitter(u32 index);

/// The values a preset file gives ("%d %d %d %d": preset, output index, upscaler, DLSS model);
/// `count` is how many were read.
struct PresetFile {
    int count = 0;
    std::array<int, 4> values{};
};
PresetFile ParsePresetFile(std::string_view text);

/// A frame time outside (0, 200] milliseconds becomes 16.6.
f32 FrameTimeMs(f32 milliseconds);

/// The TAA mode word: diagnostic level, the disabled-optimization bits 51 to 55 as variant
/// bits, "sharp" mode (variant bits 5 and 6), then XOR with the low 16 bits of variant << 8.
u32 TaaModeWord(u32 diagnostic, u64 disabled_mask, bool sharp, u32 variant);

/// A process-lifetime copy of `text` that is never rewritten (equal texts share one copy), for
/// publishing to readers on other threads. Null for null.
const char* Intern(const char* text);

/// Frames of a dump: VT_DUMP_FRAMES with atoi, below 2 counts as 1; unset 8.
int DumpFrameCount(const char* text);

/// "<dir>/f<frame, three digits>_<name>_<w>x<h>_<format>.raw".
std::string DumpFileName(std::string_view dir, int frame, std::string_view name, u32 width,
                         u32 height, std::string_view format);

/// log2(render / native) when the render width is below the native one, else 0.
f32 MipBias(f32 render_width, f32 native_width);

} // namespace Vulkan::UpscalerConfig
