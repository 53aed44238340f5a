// The upscaler's compute passes on lavapipe (validation layer on) against the numpy reference:
// TAA in its variants, the sharpen step (16-bit and 8-bit), the reactive mask, the merge and FXAA.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "tests/gpu/quillon/video_core/renderer_vulkan/upscaler/upscaler_gpu.h"
#include "video_core/renderer_vulkan/vk_upscaler_passes.h"

namespace {

using namespace UpscalerTest;
using Vulkan::UpscalerPasses;
using F = vk::Format;

// Function-local static built on the first call, so every test shares one set of pipelines.
// CreatePipelines and CreateFxaa both run before any Record call can reach them.
UpscalerPasses& Passes() {
    // Made after the shared instance, so destroyed before it.
    static std::unique_ptr<UpscalerPasses> passes = [] {
        auto p = std::make_unique<UpscalerPasses>(PassTest::Shared().GetDevice());
        p->CreatePipelines();
        p->CreateFxaa();
        return p;
    }();
    return *passes;
}

constexpr f32 kNaN = std::numeric_limits<f32>::quiet_NaN();

/// The inputs of a TAA case: HDR colour, a smooth depth with a sky block, motion with off-screen,
/// non-finite and sub-pixel vectors, a history whose depth marks same and other surfaces, and a
/// hair mask on a few pixels.
struct TaaScene {
    static constexpr u32 W = 24;
    static constexpr u32 H = 16;
    std::vector<f32> color, depth, motion, history, hair;

    // The fixed seed 7 makes every construction produce the same scene. The GPU run and the
    // reference run of one case therefore see identical inputs. Layout per pixel: colour RGBA,
    // depth one float, motion two, history RGB with its depth in alpha, hair one.
    TaaScene() {
        std::mt19937 rng{7};
        std::uniform_real_distribution<f32> unit{0.0f, 1.0f};
        color.resize(W * H * 4);
        depth.resize(W * H);
        motion.resize(W * H * 2);
        history.resize(W * H * 4);
        hair.resize(W * H);
        for (u32 y = 0; y < H; ++y) {
            for (u32 x = 0; x < W; ++x) {
                const u32 i = y * W + x;
                for (u32 c = 0; c < 3; ++c) {
                    // Red is scaled to [0, 3), so the colour is HDR with values above 1.
                    color[i * 4 + c] = unit(rng) * (c == 0 ? 3.0f : 1.0f);
                    history[i * 4 + c] = unit(rng) * 2.0f;
                }
                color[i * 4 + 3] = 0.5f;
                // The sky block covers columns 18 to 23 of rows 0 to 5 and sits at depth 1.
                const bool sky = x >= 18 && y < 6;
                // Away from the sky, depth rises slowly across the picture. For example, x = 3, y
                // = 2 gives 0.95 + 3e-5 + 4e-5 = 0.95007.
                depth[i] = sky ? 1.0f : 0.95f + 1e-5f * x + 2e-5f * y;
                // History depth: the same surface, except a disoccluded band (nearer, 0.5) and
                // half of the sky holding geometry.
                f32 hd = depth[i];
                // The band is columns 4 to 7 of rows 8 to 15.
                if (x >= 4 && x < 8 && y >= 8) {
                    hd = 0.5f;
                } else if (sky && y < 3) {
                    hd = 0.97f;
                }
                history[i * 4 + 3] = hd;
                // Each motion component lies in (-1.5, 1.5) pixels. The draws are interleaved with
                // the colour and history draws, so changing the order of draws changes every
                // value.
                f32 mx = (unit(rng) - 0.5f) * 3.0f;
                f32 my = (unit(rng) - 0.5f) * 3.0f;
                // Rows 12 to 15 of the band get vectors scaled to under 0.3 pixel.
                if (x >= 4 && x < 8 && y >= 12) {
                    mx *= 0.2f; // below one pixel: the nearer-history rule applies
                    my *= 0.2f;
                }
                // A vertical motion of -5 on row 0 puts the previous position above the picture
                // for columns 0 to 5.
                if (y == 0 && x < 6) {
                    my = -5.0f; // off the top
                }
                // Columns 0 to 2 of the last row get a NaN horizontal vector.
                if (y == 15 && x < 3) {
                    mx = kNaN;
                }
                motion[i * 2] = mx;
                motion[i * 2 + 1] = my;
                // A single hair pixel is set, at (12, 10).
                hair[i] = (x == 12 && y == 10) ? 0.6f : 0.0f;
            }
        }
        // The green channel of pixel (5, 5) becomes infinite. This is the non-finite colour the
        // reset test expects to come out as 0.
        color[(5 * W + 5) * 4 + 1] = std::numeric_limits<f32>::infinity();
        // Red of history pixel (10, 9) becomes NaN.
        history[(9 * W + 10) * 4] = kNaN;
    }
};

// `result` and `diagnostic` come from 16-bit images and are widened to floats. `next` is the
// full-precision history for the following frame.
struct TaaResult {
    std::vector<f32> result, next, diagnostic;
};

// Inputs and `next` are 32-bit float images, while `result` and `diagnostic` are 16-bit. All
// outputs are zero-filled first, so a texel the pass does not write reads back as 0. The pass is
// recorded and submitted once.
TaaResult RunTaaGpu(const TaaScene& s, const UpscalerPasses::TaaParams& params) {
    const u32 W = TaaScene::W;
    const u32 H = TaaScene::H;
    TestImage color{F::eR32G32B32A32Sfloat, W, H, kStorageSampled};
    TestImage depth{F::eR32Sfloat, W, H, kStorageSampled};
    TestImage motion{F::eR32G32Sfloat, W, H, kStorageSampled};
    TestImage history{F::eR32G32B32A32Sfloat, W, H, kStorageSampled};
    TestImage hair{F::eR32Sfloat, W, H, kStorageSampled};
    TestImage result{F::eR16G16B16A16Sfloat, W, H, kStorageSampled};
    TestImage next{F::eR32G32B32A32Sfloat, W, H, kStorageSampled};
    TestImage diagnostic{F::eR16G16B16A16Sfloat, W, H, kStorageSampled};
    UploadFloats(color, s.color);
    UploadFloats(depth, s.depth);
    UploadFloats(motion, s.motion);
    UploadFloats(history, s.history);
    UploadFloats(hair, s.hair);
    // One zero float per RGBA channel, for the 32-bit `next` image.
    const std::vector<f32> zero(W * H * 4, 0.0f);
    // W * H * 8 bytes: four channels of two bytes each.
    diagnostic.Upload(std::vector<u16>(W * H * 4, 0).data(), W * H * 8, vk::ImageLayout::eGeneral);
    result.Upload(std::vector<u16>(W * H * 4, 0).data(), W * H * 8, vk::ImageLayout::eGeneral);
    UploadFloats(next, zero);
    PassTest::RunOnce([&](vk::CommandBuffer cmd) {
        // The view list follows the field order RecordTaa expects. Hair comes last here even
        // though it was uploaded fifth.
        Passes().RecordTaa(cmd,
                           {color.view, depth.view, motion.view, history.view, result.view,
                            next.view, diagnostic.view, hair.view},
                           params, W, H);
    });
    return {ReadHalves(result), ReadFloats(next, 4), ReadHalves(diagnostic)};
}

// The reference takes W, H and the params, then the five arrays in scene order. It returns W * H *
// 12 floats: three RGBA planes in the order result, next, diagnostic.
TaaResult RunTaaReference(const TaaScene& s, const UpscalerPasses::TaaParams& params) {
    const u32 W = TaaScene::W;
    const u32 H = TaaScene::H;
    RefInput in;
    in.Put(W).Put(H).Put(params);
    in.Floats(s.color).Floats(s.depth).Floats(s.motion).Floats(s.history).Floats(s.hair);
    const std::vector<f32> out = Reference("taa", in, W * H * 12);
    TaaResult r;
    // For 24 × 16 = 384 pixels, each plane is 1536 floats. The slices are [0, 1536), [1536, 3072)
    // and [3072, 4608).
    r.result.assign(out.begin(), out.begin() + W * H * 4);
    r.next.assign(out.begin() + W * H * 4, out.begin() + W * H * 8);
    r.diagnostic.assign(out.begin() + W * H * 8, out.end());
    return r;
}

UpscalerPasses::TaaParams IdentityCamera(std::array<f32, 2> jitter, u32 reset, u32 pad) {
    UpscalerPasses::TaaParams p;
    p.jitter = jitter;
    p.reset_history = reset;
    p.pad = pad;
    // Device depth 1 - 0.1 / z; the previous camera is the same one.
    p.proj = {1.2f, 2.1f, 1.0f, -0.1f};
    // Identical projections mean motion vectors alone decide where history is fetched.
    p.prev_proj = p.proj;
    p.previous_z = {0.0f, 0.0f, 1.0f, 0.0f};
    return p;
}

// The low byte of `pad` is the diagnostic level, and bits from 8 upward select the variants the
// case names list. "all variants" sets 0x7F, which is 0x0F | 0x10 | 0x60, the union of the three
// variant cases.
TEST(UpscalerTaa, MatchesReferenceInEveryVariant) {
    const TaaScene scene;
    struct Case {
        const char* name;
        std::array<f32, 2> jitter;
        u32 reset;
        u32 pad;
    };
    const Case cases[] = {
        {"reset", {0.31f, -0.22f}, 1, 0},
        {"classic", {0.31f, -0.22f}, 0, 0},
        {"tonemapped blend, ycocg clip, variance box, gaussian", {-0.4f, 0.1f}, 0, 0x0Fu << 8},
        {"no nearer history", {0.2f, 0.2f}, 0, 0x10u << 8},
        {"sharp current with catmull-rom", {0.2f, -0.3f}, 0, 0x60u << 8},
        {"all variants", {-0.1f, 0.45f}, 0, 0x7Fu << 8},
        {"diagnostic 1", {0.31f, -0.22f}, 0, 1},
        {"diagnostic 2", {0.31f, -0.22f}, 0, 2},
        {"diagnostic 3, ycocg", {0.31f, -0.22f}, 0, 3 | (0x02u << 8)},
    };
    for (const Case& c : cases) {
        // Tags any failure inside this iteration with the case name.
        SCOPED_TRACE(c.name);
        const auto params = IdentityCamera(c.jitter, c.reset, c.pad);
        const TaaResult got = RunTaaGpu(scene, params);
        const TaaResult want = RunTaaReference(scene, params);
        // Both outputs must match on every pixel. The 16-bit result gets 2e-3 tolerances and the
        // 32-bit history the tighter 1e-4.
        EXPECT_EQ(CountOff(got.result, want.result, 2e-3f, 2e-3f, "result", 4), 0u);
        EXPECT_EQ(CountOff(got.next, want.next, 1e-4f, 1e-4f, "history", 4), 0u);
        // The diagnostic image is compared only when a diagnostic level is set.
        if ((c.pad & 0xFF) != 0) {
            EXPECT_EQ(CountOff(got.diagnostic, want.diagnostic, 2e-3f, 2e-3f, "diagnostic", 4), 0u);
        }
    }
}

TEST(UpscalerTaa, ResetGivesTheCurrentSampleAndOffscreenGivesNoHistory) {
    const TaaScene scene;
    const u32 W = TaaScene::W;
    // Reset without jitter: the colour itself (a colour with a non-finite channel as 0), history
    // = (colour, depth of the nearest surface around).
    const TaaResult reset = RunTaaGpu(scene, IdentityCamera({0.0f, 0.0f}, 1, 0));
    for (u32 i = 0; i < W * TaaScene::H; ++i) {
        // Any non-finite channel zeroes all three. Pixel (5, 5), with its infinite green, must
        // come out black.
        const bool finite = std::isfinite(scene.color[i * 4]) &&
                            std::isfinite(scene.color[i * 4 + 1]) &&
                            std::isfinite(scene.color[i * 4 + 2]);
        for (u32 c = 0; c < 3; ++c) {
            const f32 want = finite ? scene.color[i * 4 + c] : 0.0f;
            // `next` is 32-bit, so it must match to 1e-6. `result` is half precision, so its
            // tolerance grows with the value: want = 3 allows 8e-3.
            ASSERT_NEAR(reset.next[i * 4 + c], want, 1e-6f) << i;
            ASSERT_NEAR(reset.result[i * 4 + c], want, 2e-3f * (1 + want)) << i;
        }
        // The output alpha is exactly 1, not the input alpha of 0.5.
        ASSERT_EQ(reset.result[i * 4 + 3], 1.0f);
    }
    // Diagnostic level 1 shows the history weight in alpha: 0 for a previous position off the
    // picture or a non-finite vector, and for a sky pixel whose history holds geometry.
    const TaaResult diag = RunTaaGpu(scene, IdentityCamera({0.0f, 0.0f}, 0, 1));
    for (u32 x = 0; x < 6; ++x) {
        EXPECT_EQ(diag.result[(0 * W + x) * 4 + 3], 0.0f) << "off the top at " << x;
    }
    for (u32 x = 0; x < 2; ++x) {
        EXPECT_EQ(diag.result[(15 * W + x) * 4 + 3], 0.0f) << "NaN motion at " << x;
    }
    // Sky rows 1 and 2, away from the sky's edge: every history tap holds geometry.
    u32 sky_history = 0;
    for (u32 y = 1; y < 2; ++y) {
        for (u32 x = 20; x < 23; ++x) {
            const f32 mx = scene.motion[(y * W + x) * 2];
            const f32 my = scene.motion[(y * W + x) * 2 + 1];
            // The previous position is the pixel plus its motion. For example, x = 21 with mx =
            // -1.2 gives px = 19.8.
            const f32 px = static_cast<f32>(x) + mx;
            const f32 py = static_cast<f32>(y) + my;
            // This keeps only positions whose whole 2 × 2 footprint, px to px + 1 and py to py +
            // 1, lies in sky rows 0 to 2 from column 18. Only there is every history tap at depth
            // 0.97. px = 17.5 fails, and py = 0.4 passes since 1.4 < 3.
            if (py + 1 < 3 && px >= 18 && px + 1 < W) {
                EXPECT_EQ(diag.result[(y * W + x) * 4 + 3], 0.0f) << x << "," << y;
                ++sky_history;
            }
        }
    }
    // Sky rows 3 to 5 keep sky history: some weight.
    f32 sky_weight = 0.0f;
    // Sums row 4, columns 19 to 22. Only a total above zero is required, not a weight on each
    // pixel.
    for (u32 x = 19; x < 23; ++x) {
        sky_weight += diag.result[(4 * W + x) * 4 + 3];
    }
    EXPECT_GT(sky_weight, 0.0f);
}

TEST(UpscalerSharpen, MatchesReferenceFor16BitAnd8BitResults) {
    constexpr u32 W = 20;
    constexpr u32 H = 12;
    std::mt19937 rng{3};
    std::uniform_real_distribution<f32> unit{0.0f, 1.0f};
    std::vector<f32> hdr(W * H * 4);
    std::vector<f32> ldr(W * H * 4);
    for (u32 i = 0; i < W * H; ++i) {
        // The first four columns of every row hold one constant value, so they must pass through
        // unchanged.
        const bool flat = i % W < 4; // a flat strip stays as it is
        for (u32 c = 0; c < 4; ++c) {
            // HDR values lie in [-0.2, 3.8), which tests both negatives and values above 1. LDR
            // values lie in [0, 1).
            hdr[i * 4 + c] = flat ? 0.5f : unit(rng) * 4.0f - 0.2f;
            ldr[i * 4 + c] = flat ? 0.25f : unit(rng);
        }
    }
    TestImage source{F::eR32G32B32A32Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    TestImage result16{F::eR16G16B16A16Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    TestImage result8{F::eR8G8B8A8Unorm, W, H, vk::ImageUsageFlagBits::eStorage};
    // Strength 0 and strengths above 1 are included.
    for (const f32 strength : {0.0f, 0.3f, 1.0f, 1.6f, 2.5f}) {
        SCOPED_TRACE(strength);
        for (const bool is_ldr : {false, true}) {
            const std::vector<f32>& input = is_ldr ? ldr : hdr;
            UploadFloats(source, input);
            // The flag selects the 8-bit UNORM output path or the half-float one.
            TestImage& result = is_ldr ? result8 : result16;
            // Four bytes per pixel for UNORM and eight for halves. The result is cleared before
            // each run.
            result.Upload(std::vector<u8>(W * H * (is_ldr ? 4 : 8), 0).data(),
                          W * H * (is_ldr ? 4 : 8), vk::ImageLayout::eGeneral);
            PassTest::RunOnce([&](vk::CommandBuffer cmd) {
                Passes().RecordSharpen(cmd, is_ldr, source.view, result.view, strength, W, H);
            });
            RefInput in;
            in.Put(W).Put(H).Put(strength).Floats(input);
            const std::vector<f32> want = Reference("sharpen", in, W * H * 4);
            if (is_ldr) {
                // A UNORM store clamps to [0, 1], so the reference is clamped the same way. The
                // tolerance is just over one 8-bit step.
                std::vector<f32> clamped = want;
                for (f32& v : clamped) {
                    v = std::clamp(v, 0.0f, 1.0f);
                }
                EXPECT_EQ(CountOff(ReadUnorm(result, 4), clamped, 1.01f / 255, 0, "ldr", 4), 0u);
            } else {
                EXPECT_EQ(CountOff(ReadHalves(result), want, 2e-3f, 2e-3f, "hdr", 4), 0u);
            }
        }
    }
}

TEST(UpscalerSharpen, OnePixelStaysInside) {
    TestImage source{F::eR32G32B32A32Sfloat, 1, 1, vk::ImageUsageFlagBits::eStorage};
    TestImage result{F::eR16G16B16A16Sfloat, 1, 1, vk::ImageUsageFlagBits::eStorage};
    UploadFloats(source, {2.0f, 0.5f, -1.0f, 0.3f});
    result.Upload(std::vector<u16>(4, 0).data(), 8, vk::ImageLayout::eGeneral);
    PassTest::RunOnce([&](vk::CommandBuffer cmd) {
        Passes().RecordSharpen(cmd, false, source.view, result.view, 2.0f, 1, 1);
    });
    // Every tap clamps to the pixel: flat, so the pixel (negative raised to 0) with alpha 1.
    EXPECT_EQ(ReadHalves(result), (std::vector<f32>{2.0f, 0.5f, 0.0f, 1.0f}));
}

TEST(UpscalerReactive, MatchesReference) {
    constexpr u32 W = 16;
    constexpr u32 H = 8;
    std::mt19937 rng{11};
    // The range reaches below 0 and up to 2, so negatives and HDR values are both exercised.
    std::uniform_real_distribution<f32> unit{-0.2f, 2.0f};
    std::vector<f32> opaque(W * H * 4);
    std::vector<f32> scene(W * H * 4);
    for (u32 i = 0; i < W * H * 4; ++i) {
        opaque[i] = unit(rng);
        // i / 4 is the pixel index. Every third pixel has an identical scene and opaque colour, so
        // those pixels show no change.
        scene[i] = (i / 4) % 3 == 0 ? opaque[i] : unit(rng);
    }
    // Black to a colour: change 1.
    for (u32 c = 0; c < 3; ++c) {
        // Pixel 0 goes from black to pure green 0.7. Its alpha stays equal in both images, since
        // pixel 0 is one of the every-third pixels.
        opaque[c] = 0.0f;
        scene[c] = c == 1 ? 0.7f : 0.0f;
    }
    TestImage o{F::eR16G16B16A16Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    TestImage s{F::eR16G16B16A16Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    // The reactive mask is a single 8-bit UNORM channel.
    TestImage r{F::eR8Unorm, W, H, vk::ImageUsageFlagBits::eStorage};
    // Uploaded as halves: the reference sees the same rounded values.
    const auto to_half = [](const std::vector<f32>& v) {
        std::vector<u16> h(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Round to a value a half keeps exactly: multiples of 1/256 below 2.
            const f32 q = std::round(v[i] * 256.0f) / 256.0f;
            u32 bits;
            std::memcpy(&bits, &q, 4);
            // The float sign bit moves to bit 15 of the half.
            const u32 sign = (bits >> 16) & 0x8000;
            // The exponent is rebiased from 127 to 15. For 179 / 256 = 1.0110011b × 2^-1, that
            // gives 14.
            const s32 exponent = static_cast<s32>((bits >> 23) & 0xFF) - 127 + 15;
            u16 half = static_cast<u16>(sign);
            // Zero, or an exponent too small for a normal half, gives a signed zero. Otherwise the
            // top 10 mantissa bits are kept. Multiples of 1/256 below 2 need at most 8 of them, so
            // the truncation is exact.
            if (q != 0.0f && exponent > 0) {
                half = static_cast<u16>(sign | (exponent << 10) | ((bits >> 13) & 0x3FF));
            }
            h[i] = half;
        }
        return h;
    };
    const std::vector<u16> oh = to_half(opaque);
    const std::vector<u16> sh = to_half(scene);
    // The reference is fed the halves decoded back to floats, so both sides start from identical
    // values.
    std::vector<f32> of(oh.size());
    std::vector<f32> sf(sh.size());
    for (std::size_t i = 0; i < oh.size(); ++i) {
        of[i] = PassTest::HalfToFloat(oh[i]);
        sf[i] = PassTest::HalfToFloat(sh[i]);
    }
    o.Upload(oh.data(), oh.size() * 2, vk::ImageLayout::eGeneral);
    s.Upload(sh.data(), sh.size() * 2, vk::ImageLayout::eGeneral);
    struct Case {
        UpscalerPasses::ReactiveParams params;
    };
    for (const UpscalerPasses::ReactiveParams p :
         {UpscalerPasses::ReactiveParams{1.0f, 0.9f, 0.2f},
          UpscalerPasses::ReactiveParams{3.0f, 1.0f, 0.0f},
          UpscalerPasses::ReactiveParams{0.9f, 1.0f, 1.0f}}) {
        SCOPED_TRACE(p.scale);
        // The mask is prefilled with 77, so a texel the pass does not write cannot pass as 0.
        r.Upload(std::vector<u8>(W * H, 77).data(), W * H, vk::ImageLayout::eGeneral);
        PassTest::RunOnce([&](vk::CommandBuffer cmd) {
            Passes().RecordReactive(cmd, o.view, s.view, r.view, p, W, H);
        });
        RefInput in;
        in.Put(W).Put(H).Put(p).Floats(of).Floats(sf);
        const std::vector<f32> want = Reference("reactive", in, W * H);
        const std::vector<f32> got = ReadUnorm(r, 1);
        // The tolerance of 0.6 / 255 is just over half an 8-bit step.
        EXPECT_EQ(CountOff(got, want, 0.6f / 255, 0, "reactive", 1), 0u);
        // Black to green: value = scale, capped at the maximum (or 0 under the threshold).
        const f32 first = p.scale < p.threshold ? 0.0f : std::min(p.scale, p.max_value);
        EXPECT_NEAR(got[0], first, 0.6f / 255);
        // At a threshold of 1, every pixel, changed or not, must read exactly 0.
        if (p.threshold == 1.0f) {
            for (const f32 v : got) {
                ASSERT_EQ(v, 0.0f);
            }
        }
    }
}

TEST(UpscalerMerge, MatchesReferenceInEveryModeAndKeepsAlpha) {
    constexpr u32 W = 16;
    constexpr u32 H = 12;
    // The reactive, motion, object and hair inputs are half the output size: 8 × 6 against 16 ×
    // 12.
    constexpr u32 RW = 8;
    constexpr u32 RH = 6;
    std::mt19937 rng{5};
    std::uniform_real_distribution<f32> unit{0.0f, 2.0f};
    // Values are (unit - 0.5) * scale, so they lie in [-0.5, 1.5) times the scale.
    const auto random = [&](u32 n, f32 scale = 1.0f) {
        std::vector<f32> v(n);
        for (f32& x : v) {
            x = (unit(rng) - 0.5f) * scale;
        }
        return v;
    };
    const std::vector<f32> upscaled = random(W * H * 4);
    const std::vector<f32> scene = random(W * H * 4);
    std::vector<f32> reactive = random(RW * RH);
    for (f32& v : reactive) {
        // Quantising to 8-bit steps makes the R8 upload below hold exactly what the reference
        // gets.
        v = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
    }
    // With a scale of 10, motion spans [-5, 15).
    const std::vector<f32> motion = random(RW * RH * 2, 10.0f);
    std::vector<f32> objects = random(RW * RH * 4);
    // Hair is the reactive mask reversed, so the two masks differ per pixel while sharing a
    // distribution.
    std::vector<f32> hair = reactive;
    std::reverse(hair.begin(), hair.end());
    for (u32 i = 0; i < RW * RH; ++i) {
        objects[i * 4 + 2] = i % 2 == 0 ? 1.0f : 0.5f;
    }
    // This only rounds to 1/256. Values in [-0.5, 1.5) are then exact in half precision.
    const auto halves = [](const std::vector<f32>& v) {
        std::vector<f32> out(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            out[i] = std::round(v[i] * 256.0f) / 256.0f;
        }
        return out;
    };
    const std::vector<f32> up_q = halves(upscaled);
    const std::vector<f32> scene_q = halves(scene);
    TestImage up_img{F::eR32G32B32A32Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    TestImage up16{F::eR16G16B16A16Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    TestImage scene16{F::eR16G16B16A16Sfloat, W, H, vk::ImageUsageFlagBits::eStorage};
    TestImage react{F::eR8Unorm, RW, RH, vk::ImageUsageFlagBits::eStorage};
    TestImage mot{F::eR32G32Sfloat, RW, RH, kStorageSampled};
    TestImage obj{F::eR32G32B32A32Sfloat, RW, RH, kStorageSampled};
    TestImage hr{F::eR32Sfloat, RW, RH, kStorageSampled};
    up16.Upload(std::vector<u16>(W * H * 4, 0).data(), W * H * 8, vk::ImageLayout::eGeneral);
    scene16.Upload(std::vector<u16>(W * H * 4, 0).data(), W * H * 8, vk::ImageLayout::eGeneral);
    std::vector<u8> react_bytes(RW * RH);
    for (u32 i = 0; i < RW * RH; ++i) {
        // reactive is already a multiple of 1/255, so this recovers its byte exactly.
        react_bytes[i] = static_cast<u8>(std::lround(reactive[i] * 255.0f));
    }
    react.Upload(react_bytes.data(), react_bytes.size(), vk::ImageLayout::eGeneral);
    UploadFloats(mot, motion);
    UploadFloats(obj, objects);
    UploadFloats(hr, hair);
    // Four merge modes, 0 to 3, with the 16-bit inputs rebuilt before each one.
    for (u32 mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        // The 16-bit images are filled by the sharpen pass at strength 0 (a copy).
        UploadFloats(up_img, up_q);
        PassTest::RunOnce([&](vk::CommandBuffer cmd) {
            Passes().RecordSharpen(cmd, false, up_img.view, up16.view, 0.0f, W, H);
        });
        UploadFloats(up_img, scene_q);
        PassTest::RunOnce([&](vk::CommandBuffer cmd) {
            Passes().RecordSharpen(cmd, false, up_img.view, scene16.view, 0.0f, W, H);
        });
        // The sharpen's copy raised negatives to 0 and set alpha 1; the reference takes what the
        // images hold.
        const std::vector<f32> up_held = ReadHalves(up16);
        // Read before the merge, because the merge writes its result into scene16 itself.
        std::vector<f32> scene_held = ReadHalves(scene16);
        PassTest::RunOnce([&](vk::CommandBuffer cmd) {
            Passes().RecordMerge(cmd, up16.view, scene16.view, react.view, mot.view, obj.view,
                                 hr.view, mode, W, H);
        });
        RefInput in;
        // W, H and the mode come first. Then come four RW, RH pairs, matching the four
        // low-resolution arrays that follow.
        in.Put(W).Put(H).Put(mode).Put(RW).Put(RH).Put(RW).Put(RH).Put(RW).Put(RH).Put(RW).Put(RH);
        in.Floats(up_held)
            .Floats(scene_held)
            .Floats(reactive)
            .Floats(motion)
            .Floats(objects)
            .Floats(hair);
        const std::vector<f32> want = Reference("merge", in, W * H * 4);
        const std::vector<f32> got = ReadHalves(scene16);
        EXPECT_EQ(CountOff(got, want, 3e-3f, 2e-3f, "merge", 4), 0u);
        // The merge must leave every alpha as the scene image held it, which is the 1 written by
        // the sharpen copy.
        for (u32 i = 0; i < W * H; ++i) {
            ASSERT_EQ(got[i * 4 + 3], scene_held[i * 4 + 3]);
        }
    }
}

TEST(UpscalerFxaa, MatchesReferenceAndKeepsFlatAreasAndAlpha) {
    constexpr u32 W = 40;
    constexpr u32 H = 32;
    std::vector<u8> pixels(W * H * 4);
    std::mt19937 rng{9};
    std::uniform_int_distribution<int> noise{0, 12};
    for (u32 y = 0; y < H; ++y) {
        for (u32 x = 0; x < W; ++x) {
            u8* p = &pixels[(y * W + x) * 4];
            // A slanted edge, a thin line and a flat corner.
            const bool bright = static_cast<f32>(x) > 0.4f * static_cast<f32>(y) + 8.0f;
            // Line pixels are where x + 2y is a multiple of 23. They are drawn in green only.
            const bool line = (x + 2 * y) % 23 == 0;
            // The flat corner starts at x = 32, y = 24. It is a uniform 90 with no noise.
            const bool flat = x >= 32 && y >= 24;
            const u8 base = flat ? 90 : bright ? 220 : 30;
            // Red noise adds 0 to 12, so the largest value is 220 + 12 = 232.
            p[0] = flat ? base : static_cast<u8>(std::min(255, base + noise(rng)));
            p[1] = line && !flat ? 250 : base;
            p[2] = flat ? base : static_cast<u8>(base / 2 + noise(rng));
            // Alpha varies per pixel as (7x + y) mod 256, so alpha must be carried pixel by pixel.
            p[3] = static_cast<u8>((x * 7 + y) & 0xFF);
        }
    }
    // FXAA reads its source through a sampler, so the source is a sampled image in read-only
    // layout. The target is a storage image in general layout.
    TestImage source{F::eR8G8B8A8Unorm, W, H, vk::ImageUsageFlagBits::eSampled};
    TestImage target{F::eR8G8B8A8Unorm, W, H, vk::ImageUsageFlagBits::eStorage};
    source.Upload(pixels.data(), pixels.size(), vk::ImageLayout::eShaderReadOnlyOptimal);
    target.Upload(std::vector<u8>(pixels.size(), 0).data(), pixels.size(),
                  vk::ImageLayout::eGeneral);
    const UpscalerPasses::FxaaParams params{};
    PassTest::RunOnce([&](vk::CommandBuffer cmd) {
        Passes().RecordFxaa(cmd, source.view, target.view, params, W, H);
    });
    std::vector<f32> input(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // The bytes are normalised the same way the UNORM sampler reads them.
        input[i] = pixels[i] / 255.0f;
    }
    RefInput in;
    in.Put(W).Put(H).Put(params).Floats(input);
    const std::vector<f32> want = Reference("fxaa", in, W * H * 4);
    const std::vector<f32> got = ReadUnorm(target, 4);
    // The sampler's bilinear weights have 8 fractional bits on lavapipe: colours agree within a
    // few steps; an edge-end decision taken on such a rounded sample may differ on a few pixels.
    u32 changed = 0;
    u32 far = 0;
    for (u32 i = 0; i < W * H; ++i) {
        f32 diff = 0.0f;
        for (u32 c = 0; c < 3; ++c) {
            diff = std::max(diff, std::abs(got[i * 4 + c] - want[i * 4 + c]));
            // `changed` counts channels moved more than 1.5 steps from the input. It shows that
            // edges were actually processed.
            changed += std::abs(got[i * 4 + c] - input[i * 4 + c]) > 1.5f / 255 ? 1 : 0;
        }
        // `far` counts pixels with any channel more than 3.5 steps from the reference. At most 1%
        // of them are allowed, 12 of 1280.
        far += diff > 3.5f / 255 ? 1 : 0;
        ASSERT_EQ(got[i * 4 + 3], input[i * 4 + 3]) << "alpha of pixel " << i;
        const u32 x = i % W;
        const u32 y = i / W;
        // Checking from x = 34, y = 26, two pixels inside the flat corner, keeps every tap off its
        // border. Those pixels must stay bit-exact.
        if (x >= 34 && y >= 26) {
            for (u32 c = 0; c < 3; ++c) {
                ASSERT_EQ(got[i * 4 + c], input[i * 4 + c]) << "flat pixel " << i;
            }
        }
    }
    EXPECT_LE(far, W * H / 100) << "pixels off the reference";
    // More than 40 changed channels are required. This rules out a pass that simply copies its
    // source.
    EXPECT_GT(changed, 40u) << "the edges were smoothed";
}

} // namespace
