/*
 * Pure helpers for the upscaler settings: they parse sizes, hex values, preset files and dump
 * counts from text, and derive the reduced render size, the jitter sequence, the TAA mode word and
 * the mip bias. Nothing here keeps state except `Intern`'s set of texts, which is guarded by its
 * mutex.
 */
#include "video_core/renderer_vulkan/vk_upscaler_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace Vulkan::UpscalerConfig {

std::optional<Size> ParseSize(const char* text, u32 limit) {
    if (text == nullptr) {
        return std::nullopt;
    }
    unsigned w = 0;
    unsigned h = 0;
    // "1920x1080" gives {1920, 1080}; a missing side, zero or a side over `limit` gives nullopt.
    if (std::sscanf(text, "%ux%u", &w, &h) != 2 || w == 0 || h == 0 || w > limit || h > limit) {
        return std::nullopt;
    }
    return Size{w, h};
}

u64 ParseHex(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    // Text with no hex digits gives 0, like null.
    return std::strtoull(text, nullptr, 16);
}

Size LiveRenderSize(Size native, double scale) {
    const auto side = [scale](u32 n) {
        // Halving before rounding keeps each side even and at least 2: 1920 at scale 1.5 gives 2 *
        // 640 = 1280.
        const double half = std::round(static_cast<double>(n) / scale / 2.0);
        return 2 * std::max<u32>(1, static_cast<u32>(half));
    };
    return Size{side(native.width), side(native.height)};
}

u32 JitterPhaseCount(u32 native_width, u32 render_width) {
    if (native_width == 0 || render_width == 0) {
        return 8;
    }
    const double r = static_cast<double>(native_width) / static_cast<double>(render_width);
    // The phase count grows with the square of the ratio: 1920 over 1280 is 1.5, so ceil(8 * 2.25)
    // = 18, clamped to 8..256.
    const double n = std::ceil(8.0 * r * r);
    return static_cast<u32>(std::clamp(n, 8.0, 256.0));
}

f32 Halton(u32 index, u32 base) {
    f32 f = 1.0f;
    f32 r = 0.0f;
    const f32 inv = 1.0f / static_cast<f32>(base);
    // Mirrors the base digits of `index` behind the point: index 3 in base 2 is 11, giving 0.75.
    while (index > 0) {
        f *= inv;
        r += f * static_cast<f32>(index % base);
        index /= base;
    }
    return r;
}

std::array<f32, 2> Jitter(u32 index) {
    // Centres each axis on zero; index 0 gives (-0.5, -0.5).
    return {Halton(index, 2) - 0.5f, Halton(index, 3) - 0.5f};
}

PresetFile ParsePresetFile(std::string_view text) {
    const std::string copy{text};
    PresetFile file;
    const int n = std::sscanf(copy.c_str(), "%d %d %d %d", &file.values[0], &file.values[1],
                              &file.values[2], &file.values[3]);
    // sscanf returns -1 on empty text, so `count` becomes 0; otherwise it is the number of leading
    // values read.
    file.count = std::max(n, 0);
    return file;
}

f32 FrameTimeMs(f32 milliseconds) {
    return milliseconds > 0.0f && milliseconds <= 200.0f ? milliseconds : 16.6f;
}

u32 TaaModeWord(u32 diagnostic, u64 disabled_mask, bool sharp, u32 variant) {
    // Bits 51-55 of the mask land in bits 8-12 of the word.
    u32 pad = diagnostic | (static_cast<u32>((disabled_mask >> 51) & 0x1F) << 8);
    if (sharp) {
        pad |= 0x60u << 8;
    }
    return pad ^ ((variant << 8) & 0xFFFFu);
}

const char* Intern(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    // Never erased: a reader on another thread may hold any pointer handed out.
    static std::mutex mutex;
    static auto* texts = new std::set<std::string, std::less<>>;
    std::scoped_lock lock{mutex};
    return texts->emplace(text).first->c_str();
}

int DumpFrameCount(const char* text) {
    if (text == nullptr) {
        return 8;
    }
    // A value of zero, a negative value or text that is not a number gives 1.
    return std::max(std::atoi(text), 1);
}

std::string DumpFileName(std::string_view dir, int frame, std::string_view name, u32 width,
                         u32 height, std::string_view format) {
    return fmt::format("{}/f{:03d}_{}_{}x{}_{}.raw", dir, frame, name, width, height, format);
}

f32 MipBias(f32 render_width, f32 native_width) {
    // A render width of 960 over a native 1920 gives -1.
    if (render_width <= 0.0f || render_width >= native_width) {
        return 0.0f;
    }
    return std::log2(render_width / native_width);
}

} // namespace Vulkan::UpscalerConfig
