// The presentation passes on lavapipe: post-processing against a Python reference, FSR 1's
// rules and constants, and the properties of our EASU and RCAS kernels.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

#include "tests/gpu/quillon/video_core/renderer_vulkan/host_passes/pass_harness.h"
#include "video_core/renderer_vulkan/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/host_passes/pp_pass.h"
#include "video_core/renderer_vulkan/vk_frame.h"

using namespace PassTest;
using Vulkan::HostPasses::FsrPass;
using Vulkan::HostPasses::PostProcessingPass;

namespace {

// The reference script sits in the test source folder, whose path comes in as a compile-time
// definition.
const std::string kScript = std::string{KV8_TEST_SOURCE_DIR} + "/pass_reference.py";

// Writes `input` to a fresh temp file, runs the Python reference in `mode` with that file on
// stdin, and returns its stdout one line per entry with line endings removed. A nonzero exit
// status fails the test; callers check that the number of lines matches their requests.
std::vector<std::string> RunReference(const std::string& mode, const std::string& input) {
    char path[] = "/tmp/pass_reference_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fputs(input.c_str(), f);
    std::fclose(f);
    std::string command{KV8_PYTHON};
    command.append(" ").append(kScript).append(" ").append(mode).append(" < ").append(path);
    FILE* pipe = popen(command.c_str(), "r");
    std::vector<std::string> lines;
    char buffer[4096];
    // Each fgets reads at most 4095 characters. The longest expected line (40 eight-digit hex
    // words with spaces, 359 characters) fits, so each entry is one whole line.
    while (pipe != nullptr && std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        std::string line{buffer};
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        lines.push_back(line);
    }
    // pclose returns the child's wait status; 0 means the script exited normally with status 0.
    EXPECT_EQ(pipe != nullptr ? pclose(pipe) : -1, 0);
    std::remove(path);
    return lines;
}

// Targets are both drawn into and sampled.
constexpr vk::ImageUsageFlags kAttachment =
    vk::ImageUsageFlagBits::eColorAttachment | vk::ImageUsageFlagBits::eSampled;

/// An 8-bit frame that can also be written through an sRGB view, as the presenter's frames.
struct SrgbViewedFrame {
    // The mutable-format flag is what allows the R8G8B8A8Srgb view over the Unorm image, matching
    // how the presenter's frames are made.
    SrgbViewedFrame(u32 width, u32 height)
        : target{vk::Format::eR8G8B8A8Unorm,
                 width,
                 height,
                 kAttachment,
                 vk::Format::eUndefined,
                 vk::ImageCreateFlagBits::eMutableFormat} {
        auto [r, view] = Shared().GetDevice().createImageView(vk::ImageViewCreateInfo{
            .image = target.image.image,
            .viewType = vk::ImageViewType::e2D,
            .format = vk::Format::eR8G8B8A8Srgb,
            .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
        });
        Vulkan::Check(r);
        srgb_view = view;
    }
    ~SrgbViewedFrame() {
        Shared().GetDevice().destroyImageView(srgb_view);
    }
    // Copying is deleted because the destructor destroys the view; a copy would destroy it twice.
    SrgbViewedFrame(const SrgbViewedFrame&) = delete;
    SrgbViewedFrame& operator=(const SrgbViewedFrame&) = delete;

    TestImage target;
    vk::ImageView srgb_view;
};

/// A frame record over a test image.
Vulkan::Frame FrameOf(const TestImage& image) {
    // Value-initialised, so fields not set here, srgb_view included, start zeroed.
    Vulkan::Frame frame{};
    frame.width = image.width;
    frame.height = image.height;
    frame.image = image.image.image;
    frame.image_view = image.view;
    return frame;
}

/// Runs post-processing from `input` (SHADER_READ_ONLY_OPTIMAL) into `target`, given an sRGB
/// view of it or not.
void RunPost(PostProcessingPass& pass, TestImage& input, TestImage& target,
             PostProcessingPass::Settings settings, vk::ImageView srgb_view = {}) {
    // The barrier from UNDEFINED drops the target's old contents, so each run starts fresh and the
    // input must already be SHADER_READ_ONLY_OPTIMAL.
    Vulkan::Frame frame = FrameOf(target);
    frame.srgb_view = srgb_view;
    RunOnce([&](vk::CommandBuffer cmd) {
        Barrier(cmd, target.image.image, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eColorAttachmentOptimal);
        pass.Render(cmd, input.view, {input.width, input.height}, frame, settings);
    });
}

// ---- Post-processing ----

struct PostCase {
    // Sent to the reference in this order: gamma, hdr, srgb, then the input value.
    f32 gamma;
    u32 hdr;
    u32 srgb;
};

TEST(PostProcessing, FloatAttachmentMatchesThePythonReference) {
    const vk::Device device = Shared().GetDevice();
    PostProcessingPass pass;
    pass.Create(device, vk::Format::eR32G32B32A32Sfloat);

    // One row of inputs; the frame has the input's size, so each pixel samples one texel.
    const std::array<float, 8> inputs{0.5f, 0.002f, 0.0f, 1.0f, 0.0031308f, 0.04045f, 0.25f, 0.9f};
    std::vector<float> texels;
    for (float x : inputs) {
        // Grey texels with alpha 0.75, so one reference value serves red and blue, and alpha shows
        // whether it is passed through.
        texels.insert(texels.end(), {x, x, x, 0.75f});
    }
    TestImage input{vk::Format::eR32G32B32A32Sfloat, 8, 1, vk::ImageUsageFlagBits::eSampled};
    input.Upload(texels.data(), texels.size() * 4, vk::ImageLayout::eShaderReadOnlyOptimal);
    TestImage target{vk::Format::eR32G32B32A32Sfloat, 8, 1, kAttachment};

    const std::array<PostCase, 5> cases{
        {{1.0f, 0, 0}, {1.4f, 0, 0}, {1.0f, 0, 1}, {0.6f, 0, 1}, {1.7f, 1, 1}}};
    std::ostringstream request;
    for (const PostCase& c : cases) {
        for (float x : inputs) {
            request << c.gamma << ' ' << c.hdr << ' ' << c.srgb << ' ' << x << '\n';
        }
    }
    // One reference line per case and input, in the same case-major order used to index `expected`
    // below.
    const auto expected = RunReference("pp", request.str());
    ASSERT_EQ(expected.size(), cases.size() * inputs.size());

    for (std::size_t k = 0; k < cases.size(); ++k) {
        RunPost(pass, input, target,
                {.gamma = cases[k].gamma, .hdr = cases[k].hdr, .srgb_input = cases[k].srgb});
        const auto out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const float want = std::stof(expected[k * inputs.size() + i]);
            // HDR must match exactly; otherwise the tolerance is 2e-5 plus 2e-5 of the value,
            // about 3.5e-5 for 0.7354.
            const float tolerance = cases[k].hdr ? 0.0f : 2e-5f + 2e-5f * want;
            SCOPED_TRACE(testing::Message() << "case " << k << " input " << inputs[i]);
            EXPECT_NEAR(out[i * 4], want, tolerance);
            EXPECT_NEAR(out[i * 4 + 2], want, tolerance);
            EXPECT_EQ(out[i * 4 + 3], 0.75f) << "alpha passes through";
        }
    }
    // The values the display encoding is known by.
    RunPost(pass, input, target, {.gamma = 1.0f});
    auto out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
    EXPECT_NEAR(out[0], 0.7354f, 1e-4f);
    EXPECT_NEAR(out[4], 0.02584f, 1e-5f);
    RunPost(pass, input, target, {.gamma = 1.4f});
    out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
    EXPECT_NEAR(out[0], 0.6910f, 1e-4f);
    EXPECT_NEAR(out[4], 0.01846f, 1e-5f);
}

TEST(PostProcessing, SrgbRoundTripAndHdrPassThrough) {
    const vk::Device device = Shared().GetDevice();
    PostProcessingPass pass;
    pass.Create(device, vk::Format::eR32G32B32A32Sfloat);
    std::vector<float> texels;
    for (int i = 0; i < 64; ++i) {
        // x runs from 0 to 1 in 63 steps; the other channels 1 - x and x * x keep every value
        // within [0, 1].
        const float x = static_cast<float>(i) / 63.0f;
        texels.insert(texels.end(), {x, 1.0f - x, x * x, 0.5f});
    }
    TestImage input{vk::Format::eR32G32B32A32Sfloat, 64, 1, vk::ImageUsageFlagBits::eSampled};
    input.Upload(texels.data(), texels.size() * 4, vk::ImageLayout::eShaderReadOnlyOptimal);
    TestImage target{vk::Format::eR32G32B32A32Sfloat, 64, 1, kAttachment};

    // With an sRGB input at gamma 1 the decode and encode cancel, so all four channels come back
    // within 2e-5.
    RunPost(pass, input, target, {.gamma = 1.0f, .hdr = 0, .srgb_input = 1});
    auto out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
    for (std::size_t i = 0; i < texels.size(); ++i) {
        EXPECT_NEAR(out[i], texels[i], 2e-5f) << i;
    }
    // HDR output is the sampled colour exactly, whatever the other settings say.
    for (f32 gamma : {0.3f, 1.0f, 1.9f}) {
        RunPost(pass, input, target, {.gamma = gamma, .hdr = 1, .srgb_input = 1});
        out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
        // Exact equality: any arithmetic on the HDR path would show up here.
        EXPECT_EQ(out, texels);
    }
}

TEST(PostProcessing, Unorm8FrameOfAnSrgbPictureKeepsItsBytes) {
    // The presenter's usual road: an sRGB display buffer sampled through an sRGB view (the
    // sampler decodes), encoded again into the 8-bit frame with gamma 1.
    const vk::Device device = Shared().GetDevice();
    PostProcessingPass pass;
    pass.Create(device, vk::Format::eR8G8B8A8Unorm);
    // 32x8 RGBA8 texels seeded with 7; the first 256 bytes are then replaced with 0 to 255.
    std::vector<u8> bytes(32 * 8 * 4);
    std::mt19937 rng{7};
    for (auto& b : bytes) {
        b = static_cast<u8>(rng());
    }
    for (int i = 0; i < 256; ++i) {
        bytes[i] = static_cast<u8>(i); // every code value once
    }
    TestImage input{vk::Format::eR8G8B8A8Unorm,
                    32,
                    8,
                    vk::ImageUsageFlagBits::eSampled,
                    vk::Format::eR8G8B8A8Srgb,
                    vk::ImageCreateFlagBits::eMutableFormat};
    input.Upload(bytes.data(), bytes.size(), vk::ImageLayout::eShaderReadOnlyOptimal);
    SrgbViewedFrame frame{32, 8};
    TestImage& target = frame.target;
    const vk::ImageView srgb_view = frame.srgb_view;
    // Encoded by the shader, then (the presenter's frames) by the sRGB view's store.
    for (const vk::ImageView view : {vk::ImageView{}, srgb_view}) {
        RunPost(pass, input, target, {.gamma = 1.0f}, view);
        const auto out = target.Read(vk::ImageLayout::eGeneral, 4);
        int worst = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            worst = std::max(worst, std::abs(int{out[i]} - int{bytes[i]}));
        }
        EXPECT_LE(worst, 1) << (view ? "store" : "shader");
    }
}

// Gamma 1 into an 8-bit frame that has an sRGB view: the view's store does the encoding. Both
// roads stay within one code of the Python reference (and of each other); other gammas and HDR
// output ignore the view.
TEST(PostProcessing, StandardEncodingByTheSrgbViewsStore) {
    const vk::Device device = Shared().GetDevice();
    PostProcessingPass pass;
    pass.Create(device, vk::Format::eR8G8B8A8Unorm);
    // Only 8-bit UNORM has an sRGB twin here; a float format has none.
    EXPECT_EQ(PostProcessingPass::SrgbTwin(vk::Format::eR8G8B8A8Unorm), vk::Format::eR8G8B8A8Srgb);
    EXPECT_EQ(PostProcessingPass::SrgbTwin(vk::Format::eR32G32B32A32Sfloat),
              vk::Format::eUndefined);

    constexpr u32 kW = 64;
    constexpr u32 kH = 5;
    std::vector<float> inputs;
    for (u32 i = 0; i < kW * kH; ++i) {
        // 320 values from -0.05 to 1.10 in steps of 1.15 / 319, so some fall outside [0, 1] and
        // exercise the clamp.
        inputs.push_back(-0.05f + 1.15f * static_cast<float>(i) / (kW * kH - 1));
    }
    std::vector<float> texels;
    for (float x : inputs) {
        texels.insert(texels.end(), {x, x, x, 0.5f});
    }
    TestImage input{vk::Format::eR32G32B32A32Sfloat, kW, kH, vk::ImageUsageFlagBits::eSampled};
    input.Upload(texels.data(), texels.size() * 4, vk::ImageLayout::eShaderReadOnlyOptimal);
    SrgbViewedFrame frame{kW, kH};
    TestImage& target = frame.target;
    const vk::ImageView srgb_view = frame.srgb_view;

    for (u32 srgb : {0u, 1u}) {
        std::ostringstream request;
        for (float x : inputs) {
            request << 1.0f << ' ' << 0 << ' ' << srgb << ' ' << x << '\n';
        }
        const auto expected = RunReference("pp", request.str());
        ASSERT_EQ(expected.size(), inputs.size());
        RunPost(pass, input, target, {.gamma = 1.0f, .srgb_input = srgb});
        const auto by_shader = target.Read(vk::ImageLayout::eGeneral, 4);
        RunPost(pass, input, target, {.gamma = 1.0f, .srgb_input = srgb}, srgb_view);
        const auto by_store = target.Read(vk::ImageLayout::eGeneral, 4);
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            // The reference value, clamped to [0, 1] and scaled to 8-bit codes; both roads must
            // land within one code of it.
            const double want = std::clamp(std::stod(expected[i]), 0.0, 1.0) * 255.0;
            SCOPED_TRACE(testing::Message() << "srgb input " << srgb << " x " << inputs[i]);
            EXPECT_NEAR(by_shader[i * 4], want, 1.0);
            EXPECT_NEAR(by_store[i * 4], want, 1.0);
            // Green is compared only between the two roads, not with the reference.
            EXPECT_NEAR(by_store[i * 4 + 1], by_shader[i * 4 + 1], 1);
            EXPECT_EQ(by_store[i * 4 + 3], by_shader[i * 4 + 3]) << "alpha is not encoded";
        }
    }
    // With gamma other than 1, or HDR output, the sRGB view must change nothing: the result is the
    // same byte for byte with or without it.
    for (const PostProcessingPass::Settings settings :
         {PostProcessingPass::Settings{.gamma = 1.4f}, PostProcessingPass::Settings{.gamma = 0.6f},
          PostProcessingPass::Settings{.gamma = 1.0f, .hdr = 1}}) {
        RunPost(pass, input, target, settings);
        const auto without = target.Read(vk::ImageLayout::eGeneral, 4);
        RunPost(pass, input, target, settings, srgb_view);
        EXPECT_EQ(target.Read(vk::ImageLayout::eGeneral, 4), without) << settings.gamma;
    }
}

// A picture of the frame's size is read texel for texel: what is written unchanged (HDR output,
// or an sRGB picture with gamma 1, whose decoding the encoding undoes) keeps every byte. A
// smaller picture is stretched bilinearly.
TEST(PostProcessing, FrameSizedInputKeepsItsTexelsAndSmallerInputIsStretched) {
    const vk::Device device = Shared().GetDevice();
    {
        PostProcessingPass pass;
        pass.Create(device, vk::Format::eR8G8B8A8Unorm);
        // Odd dimensions, so no row width happens to be a power of two.
        constexpr u32 kW = 37;
        constexpr u32 kH = 9;
        std::vector<u8> bytes(kW * kH * 4);
        std::mt19937 rng{11};
        for (auto& b : bytes) {
            b = static_cast<u8>(rng());
        }
        TestImage input{vk::Format::eR8G8B8A8Unorm, kW, kH, vk::ImageUsageFlagBits::eSampled};
        input.Upload(bytes.data(), bytes.size(), vk::ImageLayout::eShaderReadOnlyOptimal);
        SrgbViewedFrame frame{kW, kH};
        TestImage& target = frame.target;
        const vk::ImageView srgb_view = frame.srgb_view;
        // Both settings write the input back unchanged, so every byte must survive, with the sRGB
        // view or without it.
        for (const PostProcessingPass::Settings settings :
             {PostProcessingPass::Settings{.gamma = 1.0f, .hdr = 1},
              PostProcessingPass::Settings{.gamma = 1.0f, .hdr = 0, .srgb_input = 1}}) {
            for (const vk::ImageView view : {vk::ImageView{}, srgb_view}) {
                RunPost(pass, input, target, settings, view);
                EXPECT_EQ(target.Read(vk::ImageLayout::eGeneral, 4), bytes)
                    << "hdr " << settings.hdr << (view ? ", sRGB view" : "");
            }
        }
    }

    // 4 x 2 texels over 8 x 4 pixels: pixel x samples at x / 2 - 1/4 in texels, clamped.
    PostProcessingPass pass;
    pass.Create(device, vk::Format::eR32G32B32A32Sfloat);
    const std::array<float, 8> values{0.0f, 1.0f, 0.25f, 0.5f, 0.8f, 0.1f, 0.6f, 0.3f};
    std::vector<float> texels;
    for (float v : values) {
        texels.insert(texels.end(), {v, 1.0f - v, 2.0f * v, 0.5f});
    }
    TestImage input{vk::Format::eR32G32B32A32Sfloat, 4, 2, vk::ImageUsageFlagBits::eSampled};
    input.Upload(texels.data(), texels.size() * 4, vk::ImageLayout::eShaderReadOnlyOptimal);
    TestImage target{vk::Format::eR32G32B32A32Sfloat, 8, 4, kAttachment};
    RunPost(pass, input, target, {.gamma = 1.0f, .hdr = 1});
    const auto out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
    // Texel coordinate for an output pixel: the pixel centre (pixel + 0.5) / 8 across 4 texels,
    // minus half a texel, gives pixel / 2 - 0.25. Pixel 3 gives 1.25: texels 1 and 2 with weight
    // 0.25. Pixel 7 gives 3.25, and both ends clamp to texel 3.
    const auto axis = [](u32 pixel, u32 texels_across, u32& low, u32& high, float& weight) {
        const float t = std::max(static_cast<float>(pixel) / 2.0f - 0.25f, 0.0f);
        low = std::min(static_cast<u32>(t), texels_across - 1);
        high = std::min(low + 1, texels_across - 1);
        weight = t - std::floor(t);
    };
    for (u32 y = 0; y < 4; ++y) {
        for (u32 x = 0; x < 8; ++x) {
            u32 x0, x1, y0, y1;
            float fx, fy;
            axis(x, 4, x0, x1, fx);
            axis(y, 2, y0, y1, fy);
            const auto at = [&](u32 tx, u32 ty) { return values[ty * 4 + tx]; };
            // Bilinear interpolation; green is 1 - v and blue is 2v, both linear in v, so their
            // expected values follow from `want`.
            const float top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
            const float bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
            const float want = top + (bottom - top) * fy;
            SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
            const float* px = &out[(y * 8 + x) * 4];
            EXPECT_NEAR(px[0], want, 1e-5f);
            EXPECT_NEAR(px[1], 1.0f - want, 1e-5f);
            EXPECT_NEAR(px[2], 2.0f * want, 2e-5f);
            EXPECT_EQ(px[3], 0.5f);
        }
    }
}

TEST(PostProcessing, GammaIsKeptInTheRangeTheEncodingAccepts) {
    // The accepted range is [0.1, 2]: NaN becomes 1, zero and negatives become 0.1, and anything
    // above 2, infinity included, becomes 2.
    EXPECT_EQ(PostProcessingPass::ClampGamma(std::nanf("")), 1.0f);
    EXPECT_EQ(PostProcessingPass::ClampGamma(0.0f), 0.1f);
    EXPECT_EQ(PostProcessingPass::ClampGamma(-5.0f), 0.1f);
    EXPECT_EQ(PostProcessingPass::ClampGamma(3.4f), 2.0f);
    EXPECT_EQ(PostProcessingPass::ClampGamma(INFINITY), 2.0f);
    EXPECT_EQ(PostProcessingPass::ClampGamma(1.4f), 1.4f);

    // On the GPU a NaN gamma encodes as gamma 1 instead of producing NaN.
    const vk::Device device = Shared().GetDevice();
    PostProcessingPass pass;
    pass.Create(device, vk::Format::eR32G32B32A32Sfloat);
    const std::array<float, 8> texels{0.5f, 0.5f, 0.5f, 1.0f, 0.001f, 0.001f, 0.001f, 1.0f};
    TestImage input{vk::Format::eR32G32B32A32Sfloat, 2, 1, vk::ImageUsageFlagBits::eSampled};
    input.Upload(texels.data(), sizeof(texels), vk::ImageLayout::eShaderReadOnlyOptimal);
    TestImage target{vk::Format::eR32G32B32A32Sfloat, 2, 1, kAttachment};
    // A NaN gamma must give exactly the gamma-1 output; 0.001 exercises the small-value end as
    // well.
    RunPost(pass, input, target, {.gamma = std::nanf("")});
    const auto nan_out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
    RunPost(pass, input, target, {.gamma = 1.0f});
    const auto one_out = AsFloats(target.Read(vk::ImageLayout::eGeneral, 16));
    EXPECT_EQ(nan_out, one_out);
    EXPECT_TRUE(std::isfinite(nan_out[4]));
}

// ---- FSR: host side ----

TEST(Fsr, SkipRules) {
    struct Case {
        vk::Extent2D in, out;
        bool enable, sharpen_native, runs;
    };
    // The pass runs only when enabled and either side of the output is larger than the input, or
    // when the size is native and sharpen_native is set.
    const Case cases[] = {
        {{1920, 1080}, {3840, 2160}, false, true, false}, // off
        {{1920, 1080}, {1920, 1080}, true, false, false}, // native size
        {{1920, 1080}, {1920, 1080}, true, true, true},   // native, sharpened anyway
        {{1920, 1080}, {1280, 720}, true, false, false},  // neither side grows
        {{1280, 1080}, {1920, 720}, true, false, true},   // the width grows
        {{1920, 720}, {1280, 1080}, true, false, true},   // the height grows
    };
    for (const Case& c : cases) {
        const FsrPass::Settings s{.enable = c.enable, .sharpen_native = c.sharpen_native};
        EXPECT_EQ(FsrPass::Runs(c.in, c.out, s), c.runs)
            << c.in.width << "x" << c.in.height << " -> " << c.out.width << "x" << c.out.height;
    }
    // Consistent with 16-pixel tiles rounded up: 1921 / 16 = 120.06 gives 121, and 1081 / 16 =
    // 67.56 gives 68.
    const vk::Extent2D groups = FsrPass::GroupCount({1921, 1081});
    EXPECT_EQ(groups.width, 121u);
    EXPECT_EQ(groups.height, 68u);
}

TEST(Fsr, ConstantsAreBitExact) {
    struct Case {
        u32 iw, ih, ow, oh;
        f32 attenuation;
    };
    const Case cases[] = {{1280, 720, 1921, 1081, 0.25f}, {1920, 1080, 1920, 1080, 0.0f},
                          {960, 540, 2560, 1440, 0.4f},   {7, 3, 1000, 999, 2.0f},
                          {1920, 1080, 3840, 2160, 1.0f}, {1, 1, 2, 2, 13.0f}};
    std::ostringstream request;
    for (const Case& c : cases) {
        // One reference line per case: input size, output size, attenuation.
        request << c.iw << ' ' << c.ih << ' ' << c.ow << ' ' << c.oh << ' ' << c.attenuation
                << '\n';
    }
    const auto expected = RunReference("fsr", request.str());
    ASSERT_EQ(expected.size(), std::size(cases));
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        for (bool sample : {false, true}) {
            const auto easu = FsrPass::EasuConstants({c.iw, c.ih}, {c.ow, c.oh}, sample);
            const auto rcas = FsrPass::RcasConstants(c.attenuation, sample);
            u32 words[40];
            // Each constant block is copied as 80 bytes (20 words); EASU fills words 0 to 19 and
            // RCAS words 20 to 39.
            std::memcpy(words, &easu, 80);
            std::memcpy(words + 20, &rcas, 80);
            std::string got;
            for (int i = 0; i < 40; ++i) {
                char hex[16];
                u32 w = words[i];
                if (i == 16 || i == 36) {
                    EXPECT_EQ(w, sample ? 1u : 0u);
                    w = 0; // the reference leaves the sample word 0
                }
                // Forms eight-digit lowercase hex words separated by single spaces, the
                // reference's line format.
                std::snprintf(hex, sizeof(hex), "%s%08x", i ? " " : "", w);
                got += hex;
            }
            EXPECT_EQ(got, expected[k]) << "case " << k;
        }
    }
    // Sharpness 2^-0.25 and 1.0, and the half with a truncated mantissa.
    EXPECT_NEAR(std::bit_cast<f32>(FsrPass::RcasConstants(0.25f, false).const0[0]), 0.8409f, 1e-4f);
    EXPECT_EQ(std::bit_cast<f32>(FsrPass::RcasConstants(0.0f, false).const0[0]), 1.0f);
    EXPECT_EQ(FsrPass::HalfTruncated(1.0f), 0x3C00);
    EXPECT_EQ(FsrPass::HalfTruncated(0.1f), 0x2E66); // rounding to nearest would give 0x2E66
    EXPECT_EQ(FsrPass::HalfTruncated(0.33333334f), 0x3555);
    // 0x3F7FFFFF is the largest float below 1; truncating its mantissa gives 0x3BFF, the half just
    // below 1.
    EXPECT_EQ(FsrPass::HalfTruncated(std::bit_cast<f32>(0x3F7FFFFFu)), 0x3BFF); // not 0x3C00
}

// ---- FSR on lavapipe ----

struct FsrRig {
    FsrRig() {
        // Three image sets, which the round-robin test below cycles through.
        pass.Create(Shared().GetDevice(), Shared().GetAllocator(), 3);
    }

    /// Runs the pass on `texels` (RGBA floats, `in` sized) and reads the result back.
    std::vector<float> Run(const std::vector<float>& texels, vk::Extent2D in, vk::Extent2D out,
                           FsrPass::Settings settings, bool hdr, bool* ran = nullptr) {
        TestImage input{vk::Format::eR32G32B32A32Sfloat, in.width, in.height,
                        vk::ImageUsageFlagBits::eSampled};
        input.Upload(texels.data(), texels.size() * 4, vk::ImageLayout::eShaderReadOnlyOptimal);
        vk::ImageView result{};
        RunOnce([&](vk::CommandBuffer cmd) {
            result = pass.Render(cmd, input.view, in, out, settings, hdr);
        });
        if (ran != nullptr) {
            *ran = result != input.view;
        }
        if (result == input.view) {
            return texels;
        }
        // The returned view belongs to the set used last.
        const u32 used = (pass.NextImage() + pass.NumImages() - 1) % pass.NumImages();
        const vk::Image image = pass.Images()[used].output_image.image;
        // Eight bytes per output pixel, four halves each, converted to floats after the copy.
        HostBuffer staging{u64{out.width} * out.height * 8};
        RunOnce([&](vk::CommandBuffer cmd) {
            Barrier(cmd, image, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::ImageLayout::eTransferSrcOptimal);
            cmd.copyImageToBuffer(
                image, vk::ImageLayout::eTransferSrcOptimal, staging.buffer,
                vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                    .imageExtent = {out.width, out.height, 1}});
            // The image goes back to SHADER_READ_ONLY_OPTIMAL, the layout this readback found it
            // in.
            Barrier(cmd, image, vk::ImageLayout::eTransferSrcOptimal,
                    vk::ImageLayout::eShaderReadOnlyOptimal);
        });
        return HalvesToFloats(std::vector<u8>(staging.Data(), staging.Data() + staging.size));
    }

    FsrPass pass;
};

// An RGBA float image of one colour, texel after texel.
std::vector<float> Flat(vk::Extent2D size, std::array<float, 4> colour) {
    std::vector<float> texels;
    for (u32 i = 0; i < size.width * size.height; ++i) {
        texels.insert(texels.end(), colour.begin(), colour.end());
    }
    return texels;
}

TEST(FsrLavapipe, OffOrNotNeededHandsTheInputBack) {
    FsrRig rig;
    const auto texels = Flat({16, 16}, {0.1f, 0.2f, 0.3f, 0.4f});
    bool ran = true;
    rig.Run(texels, {16, 16}, {32, 32}, {.enable = false}, false, &ran);
    EXPECT_FALSE(ran);
    rig.Run(texels, {16, 16}, {16, 16}, {.enable = true}, false, &ran);
    EXPECT_FALSE(ran);
    // Neither skipped frame advanced the set index.
    EXPECT_EQ(rig.pass.NextImage(), 0u) << "a skipped frame uses no set";
}

TEST(FsrLavapipe, FlatStaysFlatWithAlphaOneAndSetsRoundRobin) {
    FsrRig rig;
    const vk::Extent2D in{37, 21};
    const vk::Extent2D out{70, 45};
    const auto texels = Flat(in, {0.25f, 0.5f, 0.75f, 0.3f});
    std::vector<u32> used;
    for (bool rcas : {true, false, true, true}) {
        used.push_back(rig.pass.NextImage());
        const auto result = rig.Run(texels, in, out, {.enable = true, .use_rcas = rcas}, false);
        ASSERT_EQ(result.size(), std::size_t{out.width} * out.height * 4);
        for (std::size_t p = 0; p < result.size(); p += 4) {
            ASSERT_NEAR(result[p], 0.25f, 1e-3f) << p;
            ASSERT_NEAR(result[p + 1], 0.5f, 1e-3f) << p;
            ASSERT_NEAR(result[p + 2], 0.75f, 1e-3f) << p;
            // Output alpha is 1 even though the input alpha is 0.3.
            ASSERT_EQ(result[p + 3], 1.0f) << p;
        }
    }
    EXPECT_EQ(used, (std::vector<u32>{0, 1, 2, 0}));
    EXPECT_EQ(rig.pass.CurrentSize().width, 70u);
    // A new output size marks every set dirty; sets are rebuilt one by one as they are used.
    rig.Run(texels, in, {80, 50}, {.enable = true}, false);
    EXPECT_FALSE(rig.pass.Images()[1].dirty);
    EXPECT_TRUE(rig.pass.Images()[2].dirty);
    EXPECT_TRUE(rig.pass.Images()[0].dirty);
}

TEST(FsrLavapipe, OutputStaysWithinTheInputRange) {
    FsrRig rig;
    const vk::Extent2D in{48, 40};
    std::vector<float> texels;
    std::mt19937 rng{11};
    std::uniform_real_distribution<float> dist{0.2f, 0.7f};
    for (u32 i = 0; i < in.width * in.height; ++i) {
        // Hard edges and noise: a checker of 4 x 4 blocks with noise on top.
        const u32 x = i % in.width, y = i / in.width;
        // 4x4 checker blocks of 0.25 and 0.65 in red, noise from 0.2 to 0.7 in green, and a scaled
        // copy of red in blue.
        const float base = ((x / 4 + y / 4) & 1) ? 0.65f : 0.25f;
        texels.insert(texels.end(), {base, dist(rng), base * 0.5f + 0.1f, 1.0f});
    }
    for (bool rcas : {false, true}) {
        const auto result =
            rig.Run(texels, in, {101, 77},
                    {.enable = true, .use_rcas = rcas, .rcas_attenuation = 0.0f}, false);
        for (int ch = 0; ch < 3; ++ch) {
            float lo = 1.0f, hi = 0.0f, out_lo = 1.0f, out_hi = 0.0f;
            for (std::size_t p = ch; p < texels.size(); p += 4) {
                lo = std::min(lo, texels[p]);
                hi = std::max(hi, texels[p]);
            }
            for (std::size_t p = ch; p < result.size(); p += 4) {
                out_lo = std::min(out_lo, result[p]);
                out_hi = std::max(out_hi, result[p]);
            }
            // Per channel, the output may not leave the input's minimum and maximum by more than
            // 1e-3.
            EXPECT_GE(out_lo, lo - 1e-3f) << "channel " << ch << " rcas " << rcas;
            EXPECT_LE(out_hi, hi + 1e-3f) << "channel " << ch << " rcas " << rcas;
        }
    }
}

TEST(FsrLavapipe, HdrIsSquaredOnceInWhicheverKernelWritesTheOutput) {
    FsrRig rig;
    const auto texels = Flat({20, 20}, {0.5f, 0.8f, 0.1f, 1.0f});
    for (bool rcas : {false, true}) {
        const auto result =
            rig.Run(texels, {20, 20}, {40, 30}, {.enable = true, .use_rcas = rcas}, true);
        // The output is the square of the input (0.5 to 0.25, 0.8 to 0.64, 0.1 to 0.01), whether
        // EASU or RCAS writes last.
        EXPECT_NEAR(result[0], 0.25f, 1e-3f) << rcas;
        EXPECT_NEAR(result[1], 0.64f, 1e-3f) << rcas;
        EXPECT_NEAR(result[2], 0.01f, 1e-3f) << rcas;
        EXPECT_EQ(result[3], 1.0f);
    }
}

TEST(FsrLavapipe, LessAttenuationSharpensMore) {
    // A soft edge at native size: the sharpened picture moves further from the unsharpened one
    // (attenuation 24, a sharpness of 2^-24) as the attenuation falls.
    FsrRig rig;
    const vk::Extent2D size{64, 8};
    std::vector<float> texels;
    for (u32 y = 0; y < size.height; ++y) {
        for (u32 x = 0; x < size.width; ++x) {
            // A logistic edge centred between columns 31 and 32, with a width of 3 texels,
            // spanning values 0.2 to 0.8.
            const float t = 1.0f / (1.0f + std::exp(-(static_cast<float>(x) - 31.5f) / 3.0f));
            const float v = 0.2f + 0.6f * t;
            texels.insert(texels.end(), {v, v, v, 1.0f});
        }
    }
    const auto run = [&](f32 attenuation) {
        return rig.Run(texels, size, size,
                       {.enable = true,
                        .use_rcas = true,
                        .rcas_attenuation = attenuation,
                        .sharpen_native = true},
                       false);
    };
    // Attenuation 24 (sharpness 2^-24) is the near-unsharpened baseline the other runs are
    // measured against.
    const auto plain = run(24.0f);
    const auto change = [&](f32 attenuation) {
        const auto result = run(attenuation);
        // Total absolute change in red from the baseline.
        double sum = 0.0;
        for (std::size_t p = 0; p < result.size(); p += 4) {
            sum += std::abs(result[p] - plain[p]);
        }
        return sum;
    };
    const double strongest = change(0.0f);
    const double middle = change(1.0f);
    const double weakest = change(3.0f);
    // Each step down in attenuation must change the picture at least 20% more than the step above
    // it.
    EXPECT_GT(strongest, middle * 1.2);
    EXPECT_GT(middle, weakest * 1.2);
    EXPECT_GT(weakest, 0.0);
}

} // namespace
