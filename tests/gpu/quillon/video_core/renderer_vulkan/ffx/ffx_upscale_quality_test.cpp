// The FSR 3.1 upscale context on lavapipe, with the validation layer (and synchronization
// validation) on: an analytic scene of thin lines and edges rendered at 960 x 540 with 32
// jitter phases converges to a better picture than a bilinear upscale against the native
// 1920 x 1080 render, static and panning with exact motion; a reset leaves no trace of the old
// scene; non-finite inputs never reach the history; memory stays flat over many dispatches.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/ffx/ffx_test_rig.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable_internal.h"

namespace {

using FfxTest::TestImage;

// The render size is half the output size on each axis, so one render pixel covers 2 × 2 output
// pixels. RenderLow, Bilinear and the motion conversion in Converge use these ratios.
constexpr u32 kRenderW = 960, kRenderH = 540, kOutW = 1920, kOutH = 1080;

// Radical inverse: the base-`base` digits of index are mirrored about the point. For index 3 in
// base 2 (binary 11), the first step adds 1/2, i becomes 1, and the second step adds 1/4, giving
// 0.75. Index 0 gives 0, so callers start at 1.
float Halton(u32 index, u32 base) {
    float f = 1.0f, r = 0.0f;
    for (u32 i = index; i > 0; i /= base) {
        f /= static_cast<float>(base);
        r += f * static_cast<float>(i % base);
    }
    return r;
}

// A point (px, py) in output pixels, a unit direction (dx, dy), and the colour its lines blend
// towards.
struct Line {
    float px, py, dx, dy;
    std::array<float, 3> color;
};

/// The analytic scene in output pixels: a gradient, thin lines of about 0.6 pixel, and filled
/// rotated squares with sharp edges. `variant` 1 is a different, flat scene.
std::array<float, 3> Scene(float x, float y, int variant) {
    // The flat variant has no lines or squares, and its red is always 0.3. The reset test uses
    // that as its bound.
    if (variant == 1) {
        return {0.3f, 0.35f, 0.4f + 0.1f * std::sin(x * 0.01f)};
    }
    std::array<float, 3> c{0.15f + 0.1f * std::sin(x * 0.013f), 0.2f + 0.05f * std::cos(y * 0.021f),
                           0.25f};
    static const Line lines[] = {
        {300, 200, 0.995f, 0.0998f, {1.0f, 0.9f, 0.2f}},
        {900, 500, 0.2588f, 0.9659f, {0.2f, 1.0f, 0.3f}},
        {1400, 300, 0.7071f, 0.7071f, {0.9f, 0.3f, 1.0f}},
        {500, 800, 0.9397f, -0.342f, {0.9f, 0.9f, 0.9f}},
        {1200, 900, 0.0523f, 0.9986f, {1.0f, 0.4f, 0.2f}},
        {200, 600, 0.866f, 0.5f, {0.3f, 0.8f, 1.0f}},
    };
    for (const Line& l : lines) {
        // Every 12 pixels a parallel line, so that the pattern is dense.
        const float d = (x - l.px) * -l.dy + (y - l.py) * l.dx;
        const float along = (x - l.px) * l.dx + (y - l.py) * l.dy;
        // Each family is limited to a band 840 pixels long and under 120 wide, which holds nine
        // lines, at d = 0, ±12, ±24, ±36 and ±48.
        if (std::fabs(along) > 420.0f || std::fabs(d) >= 60.0f) {
            continue;
        }
        // m is the signed distance to the nearest multiple of 12. For example, |d| = 13 gives
        // fmod(19, 12) − 6 = 1.
        const float m = std::fmod(std::fabs(d) + 6.0f, 12.0f) - 6.0f;
        // A Gaussian weight that is 1 on the line centre and e^-1 ≈ 0.37 at |m| = 0.45, then
        // blends the colour towards the line colour.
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
        // (u, v) are the pixel's coordinates in the square's own rotated frame, centred on the
        // square.
        const float u = (x - s[0]) * cs + (y - s[1]) * sn;
        const float v = -(x - s[0]) * sn + (y - s[1]) * cs;
        // The Chebyshev distance to the square's edge, negative inside.
        const float dist = std::max(std::fabs(u), std::fabs(v)) - s[2];
        // cover falls from 1 at dist = −0.25 to 0 at dist = 0.25 and is 0.5 on the edge, so each
        // edge ramps over half an output pixel.
        const float cover = std::clamp(0.5f - dist / 0.5f, 0.0f, 1.0f);
        c[0] = c[0] * (1 - cover) + 0.95f * cover;
        c[1] = c[1] * (1 - cover) + 0.1f * cover;
        c[2] = c[2] * (1 - cover) + 0.1f * cover;
    }
    return c;
}

/// Renders the scene at the render size with a jitter and a pan offset (output pixels).
void RenderLow(std::vector<float>& rgba, float jx, float jy, float ox, float oy, int variant) {
    // resize lets Converge reuse one buffer across frames. Every texel is overwritten below.
    rgba.resize(size_t{kRenderW} * kRenderH * 4);
    // Each render pixel centre is moved by −jitter in render pixels, scaled to output pixels, and
    // shifted by the pan. For example, x = 10, jx = 0.25 and ox = 3 sample the scene at 10.25 × 2
    // − 3 = 17.5.
    const float sx = float(kOutW) / kRenderW, sy = float(kOutH) / kRenderH;
    for (u32 y = 0; y < kRenderH; ++y) {
        for (u32 x = 0; x < kRenderW; ++x) {
            const auto c = Scene((x + 0.5f - jx) * sx - ox, (y + 0.5f - jy) * sy - oy, variant);
            float* p = &rgba[(size_t{y} * kRenderW + x) * 4];
            // Alpha is always 1, since the color image is RGBA but the scene has three channels.
            p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 1.0f;
        }
    }
}

// Samples the scene once per output pixel centre with the same pan convention as RenderLow, as the
// reference for Psnr. It stores three floats per pixel, where RenderLow stores four.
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
            // Maps output pixel centres to render pixel coordinates. x = 0 gives 0.25 − 0.5 =
            // −0.25, which is clamped to 0, so the border repeats the edge texel.
            const float fx =
                std::clamp((x + 0.5f) * kRenderW / kOutW - 0.5f, 0.0f, kRenderW - 1.0f);
            const float fy =
                std::clamp((y + 0.5f) * kRenderH / kOutH - 0.5f, 0.0f, kRenderH - 1.0f);
            const u32 x0 = u32(fx), y0 = u32(fy);
            // x1 and y1 are clamped, so the last column and row blend with themselves instead of
            // reading past the row.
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

// Takes the mean squared error of values clamped to [0, 1] over three channels, skipping `margin`
// pixels on each side, and returns 10 log10(1 / MSE). An MSE of 0.001 gives 30 dB. The 1e-12 floor
// caps identical images at 120 dB.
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
    // Texel byte counts match the formats: 16 for four 32-bit floats, 4 for 32-bit depth and 8 for
    // two floats. They must match because each host buffer holds a tightly packed copy of its
    // image.
    Upscaler(u32 rw = kRenderW, u32 rh = kRenderH, u32 ow = kOutW, u32 oh = kOutH, u32 flags = 0)
        : rw_{rw}, rh_{rh}, ow_{ow}, oh_{oh}, color{vk::Format::eR32G32B32A32Sfloat,
                                                    rw,
                                                    rh,
                                                    vk::ImageUsageFlagBits::eSampled,
                                                    vk::ImageAspectFlagBits::eColor,
                                                    16},
          depth{vk::Format::eD32Sfloat,          rw, rh, vk::ImageUsageFlagBits::eSampled,
                vk::ImageAspectFlagBits::eDepth, 4},
          motion{vk::Format::eR32G32Sfloat,       rw, rh, vk::ImageUsageFlagBits::eSampled,
                 vk::ImageAspectFlagBits::eColor, 8},
          output{vk::Format::eR32G32B32A32Sfloat,
                 ow,
                 oh,
                 vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eSampled,
                 vk::ImageAspectFlagBits::eColor,
                 16} {
        const FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
        create = {sizeof(create), flags, rw, rh, ow, oh};
        // A constructor cannot use ASSERT, so a failed creation is reported and the object is
        // still built.
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    }
    ~Upscaler() {
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
    }

    /// Sets depth 0.5 everywhere and the given motion (render pixels) everywhere.
    void FillDepthAndMotion(float mx, float my) {
        // Only the host buffers are written here; the values reach the images at the next Frame's
        // Upload. Motion is stored as interleaved x, y per pixel.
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
        // Stays −100 unless the lambda records the dispatch, so callers' checks against 0 also
        // catch a frame that was never recorded.
        int rc = -100;
        VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
            color.Upload(cmd);
            depth.Upload(cmd);
            motion.Upload(cmd);
            // The output is moved from undefined to general only once. Later frames find it in
            // general where Download left it, so its layout is never reset to undefined.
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
            // The frame index counts up from 0 per Upscaler, one per call.
            d.frameIndex = frame_++;
            // Only after UseTicks is called. The frame is bracketed by BeginFrame while recording
            // and RetireFrames after RunOnce returns, both with the same tick, so the ticks run 1,
            // 2, 3 and so on, one per frame.
            if (tick_) {
                ffxVkPortableUpscaleContextBeginFrame(context, tick_);
            }
            rc = ffxVkPortableUpscaleContextRecordDispatch(context, &d);
            output.Download(cmd, vk::ImageLayout::eGeneral);
        });
        // Makes the device's writes to the host buffer visible before Output reads it.
        output.host.Invalidate();
        if (tick_) {
            ffxVkPortableUpscaleContextRetireFrames(context, tick_);
            ++tick_;
        }
        return rc;
    }

    // Drops alpha from the RGBA read-back, giving the three-float layout that Psnr and MaxDiff
    // compare.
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

    // Public, so tests can fill the images, record their own dispatches, or swap the context
    // before frames run.
    u32 rw_, rh_, ow_, oh_;
    TestImage color, depth, motion, output;
    FfxVkPortableUpscaleCreateInfo create{};
    FfxVkPortableUpscaleContext* context = nullptr;

private:
    u64 frame_ = 0;
    u64 tick_ = 0;
};

// Writes nothing unless KV8_FFX_DUMP is set in the environment. Otherwise it writes a binary P6
// image with each channel clamped to [0, 1] and rounded to a byte, so 0.5 becomes 128.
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

// Both values are PSNR in dB against the native render, computed by Psnr with its default margin.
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
        // Halton bases 2 and 3 over indices 1 to 32, repeating every 32 frames and shifted into
        // [−0.5, 0.5).
        const float jx = Halton(f % 32 + 1, 2) - 0.5f;
        const float jy = Halton(f % 32 + 1, 3) - 0.5f;
        RenderLow(low, jx, jy, vx * f, vy * f, 0);
        std::memcpy(up.Color(), low.data(), low.size() * sizeof(float));
        // Only the first frame resets, so later frames accumulate history.
        EXPECT_EQ(up.Frame(jx, jy, f == 0), 0);
    }
    // frames must be at least 1. last is the index of the frame whose output is compared, and it
    // fixes the pan of the references.
    const u32 last = frames - 1;
    const std::vector<float> native = RenderNative(vx * last, vy * last, 0);
    // The bilinear baseline uses an unjittered render at the same pan, so it shows the same scene
    // position as the compared output.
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
    // The upscale must beat the baseline by at least 2 dB, not merely match it.
    EXPECT_GE(c.upscaled, c.bilinear + 2.0);
}

TEST(FfxUpscaleQuality, PanningSceneBeatsBilinear) {
    const Convergence c = Converge(40, 1.7f, 0.6f, "pan");
    std::printf("panning: upscaled %.2f dB, bilinear %.2f dB\n", c.upscaled, c.bilinear);
    EXPECT_GE(c.upscaled, c.bilinear + 2.0);
}

} // namespace

namespace {

// Small sizes with the same 2× ratio keep these tests quick.
constexpr u32 kSmallRW = 96, kSmallRH = 54, kSmallOW = 192, kSmallOH = 108;

// Fills only the color buffer. Variant 0 has diagonal stripes, where (fx + 0.37 fy) mod 7 < 1,
// over a green ramp along x. Variant 1 has red 0.3 everywhere and blue ramping with y. Jitter
// moves the sample points, not the grid.
void FillPattern(Upscaler& up, int variant, float jx, float jy) {
    float* c = up.Color();
    for (u32 y = 0; y < up.rh_; ++y) {
        for (u32 x = 0; x < up.rw_; ++x) {
            const float fx = x + 0.5f - jx, fy = y + 0.5f - jy;
            float* p = &c[(size_t{y} * up.rw_ + x) * 4];
            if (variant == 0) {
                const bool stripe = std::fmod(fx + 0.37f * fy, 7.0f) < 1.0f;
                p[0] = stripe ? 1.0f : 0.1f;
                p[1] = 0.2f + 0.5f * (fx / up.rw_);
                p[2] = stripe ? 0.0f : 0.6f;
            } else {
                p[0] = 0.3f;
                p[1] = 0.4f;
                p[2] = 0.2f + 0.3f * (fy / up.rh_);
            }
            p[3] = 1.0f;
        }
    }
}

// b must hold at least as many values as a, since both are indexed by a's size.
float MaxDiff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

bool AllFinite(const std::vector<float>& a) {
    return std::all_of(a.begin(), a.end(), [](float v) { return std::isfinite(v); });
}

// Variant 1 never has red above 0.3, so any red output above 0.31 can only come from the striped
// scene before the cut.
TEST(FfxUpscale, ResetLeavesNoTraceOfTheOldScene) {
    Upscaler up{kSmallRW, kSmallRH, kSmallOW, kSmallOH};
    up.FillDepthAndMotion(0, 0);
    for (u32 f = 0; f < 12; ++f) {
        const float jx = Halton(f + 1, 2) - 0.5f, jy = Halton(f + 1, 3) - 0.5f;
        FillPattern(up, 0, jx, jy);
        ASSERT_EQ(up.Frame(jx, jy, f == 0), 0);
    }
    // The cut: a new scene with reset. The output must be what a fresh context makes of it.
    FillPattern(up, 1, 0.25f, -0.25f);
    ASSERT_EQ(up.Frame(0.25f, -0.25f, true), 0);
    // fresh gets the same input and reset flag as up's cut frame, so any difference can only come
    // from state kept across the reset.
    Upscaler fresh{kSmallRW, kSmallRH, kSmallOW, kSmallOH};
    fresh.FillDepthAndMotion(0, 0);
    FillPattern(fresh, 1, 0.25f, -0.25f);
    ASSERT_EQ(fresh.Frame(0.25f, -0.25f, true), 0);
    // Allows only float rounding between the two outputs.
    EXPECT_LE(MaxDiff(up.Output(), fresh.Output()), 1e-5f);
    // And no trace of the stripes anywhere: the new scene has no red above 0.31.
    const std::vector<float> out = up.Output();
    // Stepping by 3 reads the red channel of each output pixel.
    for (size_t i = 0; i < out.size(); i += 3) {
        ASSERT_LE(out[i], 0.31f) << "pixel " << i / 3;
    }
}

TEST(FfxUpscale, NonFiniteInputsNeverReachTheHistory) {
    Upscaler clean{kSmallRW, kSmallRH, kSmallOW, kSmallOH};
    Upscaler poisoned{kSmallRW, kSmallRH, kSmallOW, kSmallOH};
    clean.FillDepthAndMotion(0, 0);
    const float nan = std::nanf(""), inf = INFINITY;
    for (u32 f = 0; f < 10; ++f) {
        const float jx = Halton(f + 1, 2) - 0.5f, jy = Halton(f + 1, 3) - 0.5f;
        FillPattern(clean, 0, jx, jy);
        FillPattern(poisoned, 0, jx, jy);
        // poisoned refills depth and motion every frame, so the values written at frame 3 are gone
        // from frame 4 on. clean fills them once because nothing changes them.
        poisoned.FillDepthAndMotion(0, 0);
        if (f == 3) {
            float* c = poisoned.Color();
            auto* d = reinterpret_cast<float*>(poisoned.depth.host.Data());
            auto* m = reinterpret_cast<float*>(poisoned.motion.host.Data());
            for (u32 i = 0; i < 40; ++i) {
                // Spreads 40 positions over rows starting at 7 and columns 11, 13, 15 and so on. i
                // = 0 is row 7, column 11, and columns wrap at 96.
                const size_t at = size_t{(7 + i) % kSmallRH} * kSmallRW + (11 + 2 * i) % kSmallRW;
                // Colour gets inf or NaN in one channel and −inf in the next pixel's red. Depth
                // three pixels on and motion x five pixels on get NaN or infinities, so all three
                // inputs are poisoned near each position.
                c[at * 4 + (i % 3)] = i % 2 ? nan : inf;
                c[(at + 1) * 4] = -inf;
                d[at + 3] = i % 2 ? nan : -inf;
                m[(at + 5) * 2] = i % 2 ? inf : nan;
            }
        }
        ASSERT_EQ(clean.Frame(jx, jy, f == 0), 0);
        ASSERT_EQ(poisoned.Frame(jx, jy, f == 0), 0);
        // Checked on every frame, including the poisoned one and those after it.
        ASSERT_TRUE(AllFinite(poisoned.Output())) << "frame " << f;
    }
    // Six clean frames later the poisoned context has recovered everywhere: a non-finite value
    // in its history would have left zeros behind.
    EXPECT_LE(MaxDiff(poisoned.Output(), clean.Output()), 0.1f);
}

TEST(FfxUpscale, HdrAutoExposureSharpeningAndMasksKeepAFlatColour) {
    // High dynamic range and automatic exposure, a caller exposure, reactive and composition
    // masks, pre-exposure 2 and sharpening: a flat colour stays that colour.
    Upscaler up{kSmallRW, kSmallRH, kSmallOW, kSmallOH, 0x21};
    up.FillDepthAndMotion(0, 0);
    TestImage mask{
        vk::Format::eR32Sfloat,          kSmallRW, kSmallRH, vk::ImageUsageFlagBits::eSampled,
        vk::ImageAspectFlagBits::eColor, 4};
    // One image at 0.25 everywhere serves as both masks, recorded twice with different state
    // values.
    std::fill_n(reinterpret_cast<float*>(mask.host.Data()), kSmallRW * kSmallRH, 0.25f);
    for (u32 f = 0; f < 6; ++f) {
        float* c = up.Color();
        for (size_t i = 0; i < size_t{kSmallRW} * kSmallRH; ++i) {
            // Red and green are above 1, so the output is only right if those values are not
            // clamped along the way.
            c[i * 4] = 3.0f, c[i * 4 + 1] = 1.5f, c[i * 4 + 2] = 0.25f, c[i * 4 + 3] = 1.0f;
        }
        int rc = -100;
        VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
            up.color.Upload(cmd);
            up.depth.Upload(cmd);
            up.motion.Upload(cmd);
            mask.Upload(cmd);
            // The same first-use transition that Frame makes, needed because this loop records its
            // own dispatch.
            if (up.output.layout == vk::ImageLayout::eUndefined) {
                up.output.Barrier(cmd, vk::ImageLayout::eGeneral,
                                  vk::PipelineStageFlagBits2::eComputeShader,
                                  vk::AccessFlagBits2::eShaderWrite);
            }
            FfxVkPortableUpscaleDispatchInfo d =
                FfxTest::BaseDispatch(kSmallRW, kSmallRH, kSmallOW, kSmallOH);
            d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
            d.color = up.color.Record(2);
            d.depth = up.depth.Record(2);
            d.motionVectors = up.motion.Record(2);
            d.reactiveMask = mask.Record(2);
            d.transparencyAndCompositionMask = mask.Record(1);
            d.output = up.output.Record(3);
            d.preExposure = 2.0f;
            d.enableSharpening = 1;
            d.sharpness = 1.0f;
            d.reset = f == 0;
            rc = ffxVkPortableUpscaleContextRecordDispatch(up.context, &d);
            up.output.Download(cmd, vk::ImageLayout::eGeneral);
        });
        up.output.host.Invalidate();
        // rc is checked outside the lambda, because an ASSERT inside it would only leave the
        // lambda, not the test.
        ASSERT_EQ(rc, 0);
    }
    const std::vector<float> out = up.Output();
    for (size_t i = 0; i < out.size(); i += 3) {
        ASSERT_NEAR(out[i], 3.0f, 0.02f);
        ASSERT_NEAR(out[i + 1], 1.5f, 0.01f);
        ASSERT_NEAR(out[i + 2], 0.25f, 0.005f);
    }
}

TEST(FfxUpscale, OnlyTheFirstDispatchMarksTheOwnedImagesUndefined) {
    const FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, 32, 18, 64, 36};
    FfxVkPortableUpscaleContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    // True for a context that has not recorded any dispatch.
    EXPECT_TRUE(FfxPortable::NextDispatchMarksUndefined(context));
    TestImage color{vk::Format::eR16G16B16A16Sfloat, 32, 18, vk::ImageUsageFlagBits::eSampled,
                    vk::ImageAspectFlagBits::eColor, 8};
    TestImage depth{vk::Format::eD32Sfloat,          32, 18, vk::ImageUsageFlagBits::eSampled,
                    vk::ImageAspectFlagBits::eDepth, 4};
    TestImage motion{vk::Format::eR16G16Sfloat,       32, 18, vk::ImageUsageFlagBits::eSampled,
                     vk::ImageAspectFlagBits::eColor, 4};
    TestImage output{vk::Format::eR8G8B8A8Unorm,      64, 36, vk::ImageUsageFlagBits::eStorage,
                     vk::ImageAspectFlagBits::eColor, 4};
    // Recorded into a command buffer that is never submitted.
    const vk::Device dev = FfxTest::Instance().GetDevice();
    // The command pool and its command buffer exist only for this recording. Destroying the pool
    // below also frees the buffer.
    auto [r1, pool] = dev.createCommandPool(
        vk::CommandPoolCreateInfo{.queueFamilyIndex = FfxTest::Instance().GetQueueFamilyIndex()});
    ASSERT_EQ(r1, vk::Result::eSuccess);
    auto [r2, cmds] = dev.allocateCommandBuffers(vk::CommandBufferAllocateInfo{
        .commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1});
    ASSERT_EQ(r2, vk::Result::eSuccess);
    ASSERT_EQ(cmds[0].begin(vk::CommandBufferBeginInfo{}), vk::Result::eSuccess);
    FfxVkPortableUpscaleDispatchInfo d = FfxTest::BaseDispatch(32, 18, 64, 36);
    d.commandBuffer = static_cast<VkCommandBuffer>(cmds[0]);
    d.color = color.Record(0);
    d.depth = depth.Record(0);
    d.motionVectors = motion.Record(0);
    d.output = output.Record(0);
    ASSERT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &d), 0);
    ASSERT_EQ(cmds[0].end(), vk::Result::eSuccess);
    // Recording a dispatch is enough to clear the flag; no submission or completion is needed.
    EXPECT_FALSE(FfxPortable::NextDispatchMarksUndefined(context));
    dev.destroyCommandPool(pool);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
}

// Reads VmRSS from /proc/self/status. stol skips the spaces after the 6-character prefix and stops
// at the unit. Returns 0 if the line is absent.
long ResidentKiB() {
    std::ifstream f{"/proc/self/status"};
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

// A device-function loader that counts the Vulkan objects made and destroyed through it (the
// live count of each kind); every other function comes from the real loader.
struct LiveObjects {
    // Atomic counters; the report reads them with load().
    std::atomic<long> buffers{0}, memory{0}, views{0}, pools{0};
};
LiveObjects g_live;
PFN_vkGetDeviceProcAddr g_real_loader = nullptr;
// Each real pointer is stored by CountingLoader when the context asks for that name, and stays
// null until then.
PFN_vkCreateBuffer g_create_buffer;
PFN_vkDestroyBuffer g_destroy_buffer;
PFN_vkAllocateMemory g_allocate_memory;
PFN_vkFreeMemory g_free_memory;
PFN_vkCreateImageView g_create_view;
PFN_vkDestroyImageView g_destroy_view;
PFN_vkCreateDescriptorPool g_create_pool;
PFN_vkDestroyDescriptorPool g_destroy_pool;

VKAPI_ATTR VkResult VKAPI_CALL CountCreateBuffer(VkDevice d, const VkBufferCreateInfo* i,
                                                 const VkAllocationCallbacks* a, VkBuffer* o) {
    // Counts the call before calling the real function, whatever it returns.
    ++g_live.buffers;
    return g_create_buffer(d, i, a, o);
}
VKAPI_ATTR void VKAPI_CALL CountDestroyBuffer(VkDevice d, VkBuffer b,
                                              const VkAllocationCallbacks* a) {
    // Destroying a null handle does nothing in Vulkan, so it is not counted.
    g_live.buffers -= b ? 1 : 0;
    g_destroy_buffer(d, b, a);
}
VKAPI_ATTR VkResult VKAPI_CALL CountAllocateMemory(VkDevice d, const VkMemoryAllocateInfo* i,
                                                   const VkAllocationCallbacks* a,
                                                   VkDeviceMemory* o) {
    ++g_live.memory;
    return g_allocate_memory(d, i, a, o);
}
VKAPI_ATTR void VKAPI_CALL CountFreeMemory(VkDevice d, VkDeviceMemory m,
                                           const VkAllocationCallbacks* a) {
    g_live.memory -= m ? 1 : 0;
    g_free_memory(d, m, a);
}
VKAPI_ATTR VkResult VKAPI_CALL CountCreateView(VkDevice d, const VkImageViewCreateInfo* i,
                                               const VkAllocationCallbacks* a, VkImageView* o) {
    ++g_live.views;
    return g_create_view(d, i, a, o);
}
VKAPI_ATTR void VKAPI_CALL CountDestroyView(VkDevice d, VkImageView v,
                                            const VkAllocationCallbacks* a) {
    g_live.views -= v ? 1 : 0;
    g_destroy_view(d, v, a);
}
VKAPI_ATTR VkResult VKAPI_CALL CountCreatePool(VkDevice d, const VkDescriptorPoolCreateInfo* i,
                                               const VkAllocationCallbacks* a,
                                               VkDescriptorPool* o) {
    ++g_live.pools;
    return g_create_pool(d, i, a, o);
}
VKAPI_ATTR void VKAPI_CALL CountDestroyPool(VkDevice d, VkDescriptorPool p,
                                            const VkAllocationCallbacks* a) {
    g_live.pools -= p ? 1 : 0;
    g_destroy_pool(d, p, a);
}

// For the eight counted names, stores the real function in its global and returns the counting
// wrapper. Every other name is forwarded to the real loader unchanged.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL CountingLoader(VkDevice device, const char* name) {
    const std::string n = name;
    auto pick = [&](auto& real, auto counting) {
        real =
            reinterpret_cast<std::remove_reference_t<decltype(real)>>(g_real_loader(device, name));
        return reinterpret_cast<PFN_vkVoidFunction>(counting);
    };
    if (n == "vkCreateBuffer")
        return pick(g_create_buffer, CountCreateBuffer);
    if (n == "vkDestroyBuffer")
        return pick(g_destroy_buffer, CountDestroyBuffer);
    if (n == "vkAllocateMemory")
        return pick(g_allocate_memory, CountAllocateMemory);
    if (n == "vkFreeMemory")
        return pick(g_free_memory, CountFreeMemory);
    if (n == "vkCreateImageView")
        return pick(g_create_view, CountCreateView);
    if (n == "vkDestroyImageView")
        return pick(g_destroy_view, CountDestroyView);
    if (n == "vkCreateDescriptorPool")
        return pick(g_create_pool, CountCreatePool);
    if (n == "vkDestroyDescriptorPool")
        return pick(g_destroy_pool, CountDestroyPool);
    return g_real_loader(device, name);
}

TEST(FfxUpscale, MemoryStaysFlatOverAThousandDispatches) {
    // Test setup: the context loads its device functions through the counting loader.
    FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
    // g_real_loader must be set before creation, because CountingLoader forwards every lookup to
    // it.
    g_real_loader = device.getDeviceProcAddr;
    device.getDeviceProcAddr = CountingLoader;
    const FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0, 32, 18, 64, 36};
    FfxVkPortableUpscaleContext* counted = nullptr;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &counted), 0);

    Upscaler up{32, 18, 64, 36};
    // The Upscaler supplies the images and the Frame loop. Its own context is destroyed and
    // replaced by the counted one, which its destructor then destroys.
    ASSERT_EQ(ffxVkPortableUpscaleContextDestroy(up.context), 0);
    up.context = counted;
    up.FillDepthAndMotion(0.1f, -0.2f);
    // With ticks, each frame is begun and retired, which the per-dispatch counts below rely on.
    up.UseTicks();
    long views_at = 0, buffers_at = 0, memory_at = 0, pools_at = 0, rss_at = 0;
    for (u32 f = 0; f < 1000; ++f) {
        FillPattern(up, 0, 0, 0);
        ASSERT_EQ(up.Frame(Halton(f % 8 + 1, 2) - 0.5f, Halton(f % 8 + 1, 3) - 0.5f, f == 0), 0);
        // Live counts and resident size are taken at frame 10. The object counts must be unchanged
        // at the end, so any object created per dispatch and never freed would show up here.
        if (f == 10) {
            views_at = g_live.views, buffers_at = g_live.buffers;
            memory_at = g_live.memory, pools_at = g_live.pools, rss_at = ResidentKiB();
        }
    }
    FfxVkFsr3_3_1_5BridgeCounts counts{};
    ASSERT_TRUE(FfxPortable::GetBridgeCounts(up.context, &counts));
    // Every frame was retired after its commands completed: nothing per dispatch is left.
    EXPECT_EQ(counts.constantBuffers, 0u);
    EXPECT_EQ(counts.descriptorSets, 0u);
    EXPECT_EQ(counts.retiredViews, 0u);
    // At least 6000 over 1000 frames, which is an average of six or more per frame.
    EXPECT_GE(counts.dispatches, 6000u);
    EXPECT_EQ(g_live.views, views_at);
    EXPECT_EQ(g_live.buffers, buffers_at);
    EXPECT_EQ(g_live.memory, memory_at);
    EXPECT_EQ(g_live.pools, pools_at);
    // Lavapipe itself keeps growing a little per compute dispatch; shown, not checked.
    std::printf(
        "live views %ld, buffers %ld, allocations %ld, pools %ld; resident growth %ld KiB\n",
        g_live.views.load(), g_live.buffers.load(), g_live.memory.load(), g_live.pools.load(),
        ResidentKiB() - rss_at);
}

} // namespace

namespace {

TEST(FfxUpscaleContext, CreateFlagsAndDeviceRecord) {
    FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
    FfxVkPortableUpscaleCreateInfo create{sizeof(create), 0x80, 64, 36, 128, 72};
    FfxVkPortableUpscaleContext* context = nullptr;
    // Debug checking and messages on.
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
    ASSERT_NE(context, nullptr);
    FfxVkPortableMemoryUsage usage{};
    // A structSize of 23 instead of the real size is expected to return −2.
    usage.structSize = 23;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), -2);
    usage.structSize = sizeof(usage);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);
    // Two histories of 128 x 72 RGBA16F alone take 147,456 bytes.
    EXPECT_GE(usage.totalBytes, 147456u);
    FfxVkPortableUpscaleDispatchInfo bad = FfxTest::BaseDispatch(64, 36, 128, 72);
    // A record with no command buffer or images is expected to return −4.
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &bad), -4);
    bad.structSize = 431;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &bad), -2);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);

    create.flags = 0x100;
    // context is preset to a non-null value, to check that a failed create writes nullptr back.
    context = reinterpret_cast<FfxVkPortableUpscaleContext*>(uintptr_t{1});
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), -4);
    EXPECT_EQ(context, nullptr);
    create.flags = 0;
    // With valid flags but upscaleEnabled cleared, creation is expected to return −6 instead.
    device.upscaleEnabled = 0;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), -6);
    EXPECT_EQ(context, nullptr);
    device.upscaleEnabled = 1;
    // An output width of 32 is smaller than the render width of 64, and creation is expected to
    // refuse it.
    create.outputWidth = 32;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), -4);
}

} // namespace
