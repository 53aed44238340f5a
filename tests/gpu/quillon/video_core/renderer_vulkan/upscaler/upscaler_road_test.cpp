// The temporal upscaler with the host's camera and object motion inside a rasterizer on lavapipe
// (validation on): the rasterizer's hook sequence of a frame replayed in its order (display
// pass, camera display pass, frame start, jitter hand-over, object-motion frame start; G-buffer
// pass, scene colour, blended draw, composite, scene point), TAA and FSR 3.1 replacing the scene
// colour with its alpha kept, history resets only when due, and a menu thread changing settings
// and reading the published problem text while frames start (ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_road_rig.h"

namespace {

using UpscalerRoadTest::H;
using UpscalerRoadTest::Road;
using UpscalerRoadTest::SettingsScope;
using UpscalerRoadTest::W;

/// Bilinear sample of the scene's rgb at (x, y) + jitter, clamped at the edges.
std::array<f32, 3> Bilinear(const std::vector<f32>& s, f32 x, f32 y) {
    const auto at = [&](s32 px, s32 py, u32 c) {
        px = std::clamp<s32>(px, 0, W - 1);
        py = std::clamp<s32>(py, 0, H - 1);
        return s[(py * W + px) * 4 + c];
    };
    const s32 bx = static_cast<s32>(std::floor(x));
    const s32 by = static_cast<s32>(std::floor(y));
    const f32 fx = x - static_cast<f32>(bx);
    const f32 fy = y - static_cast<f32>(by);
    std::array<f32, 3> out{};
    for (u32 c = 0; c < 3; ++c) {
        const f32 a = at(bx, by, c) * (1 - fx) + at(bx + 1, by, c) * fx;
        const f32 b = at(bx, by + 1, c) * (1 - fx) + at(bx + 1, by + 1, c) * fx;
        out[c] = a * (1 - fy) + b * fy;
    }
    return out;
}

TEST(UpscalerRoad, TaaReplacesTheSceneColourKeepsAlphaAndResetsHistoryWhenDue) {
    SettingsScope settings_scope{4};
    auto& settings = VtSettings::Get();
    Road road;
    ASSERT_NE(road.upscaler, nullptr);
    ASSERT_NE(road.camera, nullptr);
    ASSERT_TRUE(road.upscaler->enabled);
    road.UploadFlatDepth();

    // Frame 1: the first frame start is a change; the run resets the history.
    EXPECT_TRUE(road.FrameBoundary());
    EXPECT_TRUE(road.upscaler->history_reset);
    EXPECT_EQ(road.upscaler->jitter_index, 1u);
    const auto jitter = road.upscaler->jitter;
    EXPECT_NE(jitter[1], 0.0f); // (Halton2(1) - 0.5, Halton3(1) - 0.5) = (0, -1/6)
    EXPECT_EQ(road.camera->jitter, jitter);
    road.UploadScene();
    road.SceneDraws();
    road.ScenePoint(road.upscaler->upscale_before_cs);
    EXPECT_TRUE(road.upscaler->scene_done);
    EXPECT_TRUE(road.upscaler->upscaled_this_frame);
    EXPECT_FALSE(road.upscaler->history_reset);
    EXPECT_FALSE(road.upscaler->failed);
    std::vector<f32> got = road.ReadScene();
    // A reset frame shows the current sample: the colour at the jittered position.
    u32 off = 0;
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            const auto want = Bilinear(road.scene, static_cast<f32>(x) + jitter[0],
                                       static_cast<f32>(y) + jitter[1]);
            const f32* g = &got[(y * W + x) * 4];
            for (u32 c = 0; c < 3; ++c) {
                off += std::abs(g[c] - want[c]) > 4e-3f * (1 + want[c]) ? 1 : 0;
            }
            ASSERT_EQ(g[3], road.scene[(y * W + x) * 4 + 3]) << "alpha at " << x << "," << y;
        }
    }
    EXPECT_EQ(off, 0u);

    // Frame 2: nothing changed and the last frame was upscaled: the history is kept; the scene
    // point comes as the post-processing draw's hash, and a second one in the frame does nothing.
    EXPECT_FALSE(road.FrameBoundary());
    EXPECT_FALSE(road.upscaler->history_reset);
    EXPECT_EQ(road.upscaler->jitter_index, 2u);
    road.UploadScene();
    road.SceneDraws();
    road.ScenePoint(Vulkan::TemporalUpscaler::PostSceneHash);
    EXPECT_TRUE(road.upscaler->upscaled_this_frame);
    const std::vector<f32> second = road.ReadScene();
    road.UploadScene();
    road.ScenePoint(Vulkan::TemporalUpscaler::PostSceneHash);
    const std::vector<f32> unchanged = road.ReadScene();
    for (u32 i = 0; i < W * H * 4; ++i) {
        ASSERT_EQ(unchanged[i], road.scene[i]) << "a second scene point ran again";
        if (i % 4 == 3) {
            ASSERT_EQ(second[i], road.scene[i]);
        }
    }

    // Frame 3 has no scene point; frame 4 then starts with a history reset.
    EXPECT_FALSE(road.FrameBoundary());
    road.SceneDraws();
    EXPECT_FALSE(road.FrameBoundary());
    EXPECT_TRUE(road.upscaler->history_reset);
    EXPECT_EQ(road.upscaler->jitter_index, 4u);

    // A hash that is no scene point does nothing.
    road.ScenePoint(0x1234);
    EXPECT_FALSE(road.upscaler->scene_done);

    // Changing the jitter setting is a change: reset, and the sequence restarts with no jitter.
    settings.jitter.store(false);
    EXPECT_TRUE(road.FrameBoundary());
    EXPECT_TRUE(road.upscaler->history_reset);
    EXPECT_EQ(road.upscaler->jitter, (std::array<f32, 2>{0.0f, 0.0f}));
    EXPECT_EQ(road.upscaler->jitter_index, 0u);
}

TEST(UpscalerRoad, Fsr3ReplacesTheSceneColourWithItsAlphaKept) {
    SettingsScope settings_scope{1};
    Road road;
    road.UploadFlatDepth();
    for (int frame = 0; frame < 3; ++frame) {
        road.FrameBoundary();
        road.UploadScene();
        road.SceneDraws();
        road.ScenePoint(road.upscaler->upscale_before_cs);
        ASSERT_FALSE(road.upscaler->failed) << frame;
        ASSERT_TRUE(road.upscaler->upscaled_this_frame) << frame;
    }
    const std::vector<f32> got = road.ReadScene();
    bool changed = false;
    for (u32 i = 0; i < W * H * 4; ++i) {
        if (i % 4 == 3) {
            ASSERT_EQ(got[i], road.scene[i]);
        } else {
            ASSERT_TRUE(std::isfinite(got[i]));
            changed |= got[i] != road.scene[i];
        }
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(road.upscaler->frame_index, 3u);
}

TEST(UpscalerRoad, WithoutCameraNothingRunsAndTheNextFrameResets) {
    SettingsScope settings_scope{4};
    Road road;
    road.FrameBoundary();
    road.UploadScene();
    road.rig.Gpu([&] { road.upscaler->OnSceneColor(road.color); });
    road.ScenePoint(road.upscaler->upscale_before_cs);
    EXPECT_FALSE(road.upscaler->upscaled_this_frame);
    EXPECT_TRUE(road.upscaler->history_reset);
    const std::vector<f32> got = road.ReadScene();
    EXPECT_EQ(got, road.scene);
}

/// A static scene of fine detail: thin slanted stripes (about 3 pixels apart, 1 wide) and a
/// ring pattern, in [0, 1], at a continuous position in pixels.
f32 Pattern(f32 x, f32 y, u32 c) {
    const f32 stripe = std::fmod(x * 0.93f + y * 0.37f + 100.0f, 3.1f) < 1.0f ? 1.0f : 0.1f;
    const f32 dx = x - 24.0f;
    const f32 dy = y - 12.0f;
    const f32 ring = 0.5f + 0.5f * std::cos(std::sqrt(dx * dx + dy * dy) * 2.6f);
    return c == 0 ? stripe : c == 1 ? ring : 0.5f * (stripe + ring);
}

/// The scene rendered at w x h over the 48 x 24 picture, pixel p holding the scene at
/// p + 0.5 - jitter (in render pixels), alpha 1.
std::vector<f32> Render(u32 w, u32 h, std::array<f32, 2> jitter) {
    std::vector<f32> out(w * h * 4);
    const f32 sx = static_cast<f32>(W) / static_cast<f32>(w);
    const f32 sy = static_cast<f32>(H) / static_cast<f32>(h);
    for (u32 y = 0; y < h; ++y) {
        for (u32 x = 0; x < w; ++x) {
            for (u32 c = 0; c < 3; ++c) {
                out[(y * w + x) * 4 + c] =
                    Pattern((static_cast<f32>(x) + 0.5f - jitter[0]) * sx,
                            (static_cast<f32>(y) + 0.5f - jitter[1]) * sy, c);
            }
            out[(y * w + x) * 4 + 3] = 1.0f;
        }
    }
    return out;
}

f64 Psnr(const std::vector<f32>& got, const std::vector<f32>& want) {
    f64 sum = 0.0;
    u32 n = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (i % 4 == 3) {
            continue;
        }
        const f64 d = static_cast<f64>(got[i]) - static_cast<f64>(want[i]);
        sum += d * d;
        ++n;
    }
    return 10.0 * std::log10(1.0 / std::max(sum / n, 1e-12));
}

TEST(UpscalerRoad, TaaConvergesTowardsTheSupersampledScene) {
    SettingsScope settings_scope{4};
    Road road;
    road.UploadFlatDepth();
    for (int frame = 0; frame < 64; ++frame) {
        road.FrameBoundary();
        road.UploadColor(Render(W, H, road.upscaler->jitter));
        road.SceneDraws();
        road.ScenePoint(road.upscaler->upscale_before_cs);
        ASSERT_TRUE(road.upscaler->upscaled_this_frame) << frame;
    }
    const std::vector<f32> taa = road.ReadScene();

    // The reference: 64 samples per pixel (8 x 8 grid).
    std::vector<f32> reference(W * H * 4, 1.0f);
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            for (u32 c = 0; c < 3; ++c) {
                f32 sum = 0.0f;
                for (u32 j = 0; j < 64; ++j) {
                    sum +=
                        Pattern(static_cast<f32>(x) + (static_cast<f32>(j % 8) + 0.5f) / 8.0f,
                                static_cast<f32>(y) + (static_cast<f32>(j / 8) + 0.5f) / 8.0f, c);
                }
                reference[(y * W + x) * 4 + c] = sum / 64.0f;
            }
        }
    }
    const std::vector<f32> native = Render(W, H, {0.0f, 0.0f});
    // One frame at two thirds of the size (as 1280 x 720 is of 1920 x 1080), bilinear upscale.
    constexpr u32 LW = W * 2 / 3;
    constexpr u32 LH = H * 2 / 3;
    const std::vector<f32> low = Render(LW, LH, {0.0f, 0.0f});
    const std::vector<f32> upscaled = UpscalerRoadTest::Stretch(low, LW, LH, W, H);
    const f64 taa_psnr = Psnr(taa, reference);
    const f64 native_psnr = Psnr(native, reference);
    const f64 bilinear_psnr = Psnr(upscaled, reference);
    std::printf("PSNR against 64 samples: TAA %.2f dB, one native frame %.2f dB, bilinear from "
                "two thirds %.2f dB\n",
                taa_psnr, native_psnr, bilinear_psnr);
    EXPECT_GT(taa_psnr, native_psnr);
    EXPECT_GT(taa_psnr, bilinear_psnr);
}

TEST(UpscalerRoad, MenuThreadChangesSettingsAndReadsTheProblemText) {
    SettingsScope settings_scope;
    Road road;
    std::atomic<bool> stop{false};
    std::thread menu{[&] {
        auto& settings = VtSettings::Get();
        u32 i = 0;
        while (!stop.load()) {
            settings.upscaler.store(1 + i % 5);
            settings.preset.store(i % 5);
            settings.output_res.store(static_cast<s32>(i % 9));
            settings.jitter.store(i % 3 != 0);
            if (const char* text = settings.upscaler_message.load()) {
                ASSERT_EQ(std::strncmp(text, "problem ", 8), 0);
                ASSERT_LT(std::strlen(text), 32u);
            }
            (void)settings.render_width.load();
            ++i;
        }
    }};
    for (int frame = 0; frame < 300; ++frame) {
        road.rig.Gpu([&] {
            road.upscaler->OnFrameStart();
            // More distinct texts than any fixed ring holds.
            road.upscaler->PublishProblem(fmt::format("problem {}", frame % 23).c_str());
        });
    }
    stop.store(true);
    menu.join();
}

} // namespace
