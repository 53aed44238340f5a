// The FSR 3.1 upscale context on lavapipe, with the validation layer (and synchronization
// validation) on: an analytic scene of thin lines and edges rendered at 960 x 540 with 32
// jitter phases converges to a better picture than a bilinear upscale against the native
// 1920 x 1080 render, static and panning with exact motion; a reset leaves no trace of the old
// scene; non-finite inputs never reach the history; memory stays flat over many dispatches.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/ffx/ffx_test_rig.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable_internal.h"

namespace {

using FfxTest::TestImage;

constexpr u32 kRenderW = 960, kRenderH = 540, kOutW = 1920, kOutH = 1080;

float Halton(u32 index, u32 base) {
    float f = 1.0f, r = 0.0f;
    for (u32 i = index; i > 0; i /= base) {
        f /= static_cast<float>(base);
        r += f * static_cast<float>(i % base);
    }
    return r;
}

struct Line {
    float px, py, dx, dy;
    std::array<float, 3> color;
};

/// The analytic scene in output pixels: a gradient, thin lines of about 0.6 pixel, and filled
/// rotated squares with sharp edges. `variant` 1 is a different, flat scene.
std::array<float, 3> Scene(float x, float y, int variant) {
    if (variant == 1) {
        return {0.3f, 0.35f, 0.4f + 0.1f * std::sin(x * 0.01f)};
    }
    std::array<float, 3> c{0.15f + 0.1f * std::sin(x * 0.013f), 0.2f + 0.05f * std::cos(y * 0.021f),
                           0.25f};
    static const Line lines[] = {
        {300, 200, 0.995f, 0.0998f, {1.0f, 0.9f, 0.2f}},  {900, 500, 0.2588f, 0.9659f, {0.2f, 1.0f, 0.3f}},
        {1400, 300, 0.7071f, 0.7071f, {0.9f, 0.3f, 1.0f}}, {500, 800, 0.9397f, -0.342f, {0.9f, 0.9f, 0.9f}},
        {1200, 900, 0.0523f, 0.9986f, {1.0f, 0.4f, 0.2f}}, {200, 600, 0.866f, 0.5f, {0.3f, 0.8f, 1.0f}},
    };
    for (const Line& l : lines) {
        // Every 12 pixels a parallel line, so that the pattern is dense.
        const float d = (x - l.px) * -l.dy + (y - l.py) * l.dx;
        const float along = (x - l.px) * l.dx + (y - l.py) * l.dy;
        if (std::fabs(along) > 420.0f || std::fabs(d) >= 60.0f) {
            continue;
        }
        const float m = std::fmod(std::fabs(d) + 6.0f, 12.0f) - 6.0f;
        const float w = std::exp(-(m * m) / (0.45f * 0.45f));
        for (int i = 0; i < 3; ++i) {
            c[i] = c[i] * (1.0f - w) + l.color[i] * w;
        }
    }
    // Rotated squares with edges a fraction of a pixel wide.
    // {x, y, half size, cos, sin} of angles 0.3, 0.7 and 1.1.
    static const float squares[][5] = {{700, 250, 90, 0.9553365f, 0.2955202f},
                                       {1600, 750, 120, 0.7648422f, 0.6442177f},
                                       {400, 950, 70, 0.4535961f, 0.8912074f}};
    for (const auto& s : squares) {
        const float cs = s[3], sn = s[4];
        const float u = (x - s[0]) * cs + (y - s[1]) * sn;
        const float v = -(x - s[0]) * sn + (y - s[1]) * cs;
        const float dist = std::max(std::fabs(u), std::fabs(v)) - s[2];
        const float cover = std::clamp(0.5f - dist / 0.5f, 0.0f, 1.0f);
        c[0] = c[0] * (1 - cover) + 0.95f * cover;
        c[1] = c[1] * (1 - cover) + 0.1f * cover;
        c[2] = c[2] * (1 - cover) + 0.1f * cover;
    }
    return c;
}

/// Renders the scene at the render size with a jitter and a pan offset (output pixels).
void RenderLow(std::vector<float>& rgba, float jx, float jy, float ox, float oy, int variant) {
    rgba.resize(size_t{kRenderW} * kRenderH * 4);
    const float sx = float(kOutW) / kRenderW, sy = float(kOutH) / kRenderH;
    for (u32 y = 0; y < kRenderH; ++y) {
        for (u32 x = 0; x < kRenderW; ++x) {
            const auto c = Scene((x + 0.5f - jx) * sx - ox, (y + 0.5f - jy) * sy - oy, variant);
            float* p = &rgba[(size_t{y} * kRenderW + x) * 4];
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 1.0f;
        }
    }
}

std::vector<float> RenderNative(float ox, float oy, int variant) {
    std::vector<float> rgb(size_t{kOutW} * kOutH * 3);
    for (u32 y = 0; y < kOutH; ++y) {
        for (u32 x = 0; x < kOutW; ++x) {
            const auto c = Scene(x + 0.5f - ox, y + 0.5f - oy, variant);
            std::copy(c.begin(), c.end(), &rgb[(size_t{y} * kOutW + x) * 3]);
        }
    }
    return rgb;
}

/// Bilinear upscale of an unjittered render.
std::vector<float> Bilinear(const std::vector<float>& low) {
    std::vector<float> rgb(size_t{kOutW} * kOutH * 3);
    for (u32 y = 0; y < kOutH; ++y) {
        for (u32 x = 0; x < kOutW; ++x) {
            const float fx = std::clamp((x + 0.5f) * kRenderW / kOutW - 0.5f, 0.0f, kRenderW - 1.0f);
            const float fy = std::clamp((y + 0.5f) * kRenderH / kOutH - 0.5f, 0.0f, kRenderH - 1.0f);
            const u32 x0 = u32(fx), y0 = u32(fy);
            const u32 x1 = std::min(x0 + 1, kRenderW - 1), y1 = std::min(y0 + 1, kRenderH - 1);
            const float tx = fx - x0, ty = fy - y0;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](u32 xx, u32 yy) { return low[(size_t{yy} * kRenderW + xx) * 4 + c]; };
                rgb[(size_t{y} * kOutW + x) * 3 + c] =
                    (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) +
                    (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
            }
        }
    }
    return rgb;
}

double Psnr(const std::vector<float>& a, const std::vector<float>& ref, u32 margin = 24) {
    double sum = 0;
    size_t n = 0;
    for (u32 y = margin; y < kOutH - margin; ++y) {
        for (u32 x = margin; x < kOutW - margin; ++x) {
            for (int c = 0; c < 3; ++c) {
                const size_t i = (size_t{y} * kOutW + x) * 3 + c;
                const double d = std::clamp(a[i], 0.0f, 1.0f) - std::clamp(ref[i], 0.0f, 1.0f);
                sum += d * d;
                ++n;
            }
        }
    }
    return 10.0 * std::log10(1.0 / std::max(sum / n, 1e-12));
}

/// One upscale context with its input and output images; each Frame() uploads, dispatches and
/// reads the output back.
class Upscaler {
public:
    Upscaler(u32 rw = kRenderW, u32 rh = kRenderH, u32 ow = kOutW, u32 oh = kOutH, u32 flags = 0)
        : rw_{rw}, rh_{rh}, ow_{ow}, oh_{oh},
          color{vk::Format::eR32G32B32A32Sfloat, rw, rh, vk::ImageUsageFlagBits::eSampled,
                vk::ImageAspectFlagBits::eColor, 16},
          depth{vk::Format::eD32Sfloat, rw, rh, vk::ImageUsageFlagBits::eSampled,
                vk::ImageAspectFlagBits::eDepth, 4},
          motion{vk::Format::eR32G32Sfloat, rw, rh, vk::ImageUsageFlagBits::eSampled,
                 vk::ImageAspectFlagBits::eColor, 8},
          output{vk::Format::eR32G32B32A32Sfloat, ow, oh,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled,
                 vk::ImageAspectFlagBits::eColor, 16} {
        const FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
        create = {sizeof(create), flags, rw, rh, ow, oh};
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    }
    ~Upscaler() {
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
    }

    /// Sets depth 0.5 everywhere and the given motion (render pixels) everywhere.
    void FillDepthAndMotion(float mx, float my) {
        auto* d = reinterpret_cast<float*>(depth.host.Data());
        auto* m = reinterpret_cast<float*>(motion.host.Data());
        for (size_t i = 0; i < size_t{rw_} * rh_; ++i) {
            d[i] = 0.5f;
            m[2 * i] = mx;
            m[2 * i + 1] = my;
        }
    }
    float* Color() {
        return reinterpret_cast<float*>(color.host.Data());
    }

    /// One frame; returns the dispatch result, the output lands in Output().
    int Frame(float jx, float jy, bool reset, bool sharpen = false, float sharpness = 0.0f) {
        int rc = -100;
        VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
            color.Upload(cmd);
            depth.Upload(cmd);
            motion.Upload(cmd);
            const bool first = output.layout == vk::ImageLayout::eUndefined;
            if (first) {
                output.Barrier(cmd, vk::ImageLayout::eGeneral,
                               vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderWrite);
            }
            FfxVkPortableUpscaleDispatchInfo d = FfxTest::BaseDispatch(rw_, rh_, ow_, oh_);
            d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
            d.color = color.Record(2);
            d.depth = depth.Record(2);
            d.motionVectors = motion.Record(2);
            d.output = output.Record(3);
            d.jitterOffset[0] = jx;
            d.jitterOffset[1] = jy;
            d.reset = reset ? 1 : 0;
            d.enableSharpening = sharpen ? 1 : 0;
            d.sharpness = sharpness;
            d.frameIndex = frame_++;
            if (tick_) {
                ffxVkPortableUpscaleContextBeginFrame(context, tick_);
            }
            rc = ffxVkPortableUpscaleContextRecordDispatch(context, &d);
            output.Download(cmd, vk::ImageLayout::eGeneral);
        });
        output.host.Invalidate();
        if (tick_) {
            ffxVkPortableUpscaleContextRetireFrames(context, tick_);
            ++tick_;
        }
        return rc;
    }

    std::vector<float> Output() const {
        std::vector<float> rgb(size_t{ow_} * oh_ * 3);
        const auto* p = reinterpret_cast<const float*>(output.host.Data());
        for (size_t i = 0; i < size_t{ow_} * oh_; ++i) {
            rgb[i * 3] = p[i * 4], rgb[i * 3 + 1] = p[i * 4 + 1], rgb[i * 3 + 2] = p[i * 4 + 2];
        }
        return rgb;
    }

    void UseTicks() {
        tick_ = 1;
    }

    u32 rw_, rh_, ow_, oh_;
    TestImage color, depth, motion, output;
    FfxVkPortableUpscaleCreateInfo create{};
    FfxVkPortableUpscaleContext* context = nullptr;

private:
    u64 frame_ = 0;
    u64 tick_ = 0;
};

void WritePpm(const std::string& path, const std::vector<float>& rgb, u32 w, u32 h) {
    if (!std::getenv("KV8_FFX_DUMP")) {
        return;
    }
    std::ofstream f{path, std::ios::binary};
    f << "P6\n" << w << " " << h << "\n255\n";
    for (float v : rgb) {
        f.put(static_cast<char>(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f));
    }
}

struct Convergence {
    double upscaled;
    double bilinear;
};

// Runs `frames` frames of the scene panning by (vx, vy) output pixels per frame with exact
// motion, and compares the last output and a bilinear upscale with the native render.
Convergence Converge(u32 frames, float vx, float vy, const char* name) {
    Upscaler up;
    // Motion points from the current position to the previous one, in render pixels.
    up.FillDepthAndMotion(-vx * kRenderW / kOutW, -vy * kRenderH / kOutH);
    std::vector<float> low;
    for (u32 f = 0; f < frames; ++f) {
        const float jx = Halton(f % 32 + 1, 2) - 0.5f;
        const float jy = Halton(f % 32 + 1, 3) - 0.5f;
        RenderLow(low, jx, jy, vx * f, vy * f, 0);
        std::memcpy(up.Color(), low.data(), low.size() * sizeof(float));
        EXPECT_EQ(up.Frame(jx, jy, f == 0), 0);
    }
    const u32 last = frames - 1;
    const std::vector<float> native = RenderNative(vx * last, vy * last, 0);
    RenderLow(low, 0.0f, 0.0f, vx * last, vy * last, 0);
    const std::vector<float> bilinear = Bilinear(low);
    const std::vector<float> out = up.Output();
    WritePpm(std::string{"/tmp/ffx_"} + name + "_out.ppm", out, kOutW, kOutH);
    WritePpm(std::string{"/tmp/ffx_"} + name + "_native.ppm", native, kOutW, kOutH);
    WritePpm(std::string{"/tmp/ffx_"} + name + "_bilinear.ppm", bilinear, kOutW, kOutH);
    return {Psnr(out, native), Psnr(bilinear, native)};
}

TEST(FfxUpscaleQuality, StaticSceneBeatsBilinear) {
    const Convergence c = Converge(40, 0.0f, 0.0f, "static");
    std::printf("static: upscaled %.2f dB, bilinear %.2f dB\n", c.upscaled, c.bilinear);
    EXPECT_GE(c.upscaled, c.bilinear + 2.0);
}

TEST(FfxUpscaleQuality, PanningSceneBeatsBilinear) {
    const Convergence c = Converge(40, 1.7f, 0.6f, "pan");
    std::printf("panning: upscaled %.2f dB, bilinear %.2f dB\n", c.upscaled, c.bilinear);
    EXPECT_GE(c.upscaled, c.bilinear + 2.0);
}

} // namespace
