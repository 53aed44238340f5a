// The FSR 3.1.6 frame-generation context and its optical-flow and interpolation effects on
// lavapipe, with the validation layer (and synchronization validation) on. A textured pattern
// moves (6, 2) pixels per frame: the generated frame is closer to the true middle frame than
// either neighbour, with exact motion vectors and with the vectors zeroed (optical flow alone);
// a cut gives the new frame. Then the record rules of the context.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/gpu/quillon/video_core/renderer_vulkan/ffx/ffx_test_rig.h"
#include "video_core/renderer_vulkan/ffx/ffx_bridge.h"
#include "video_core/renderer_vulkan/ffx/ffx_fg_context.h"
#include "video_core/renderer_vulkan/ffx/ffx_frame_interpolation.h"
#include "video_core/renderer_vulkan/ffx/ffx_modules.h"
#include "video_core/renderer_vulkan/ffx/ffx_portable.h"

namespace {

using FfxTest::TestImage;

// The render size is half the display size on each axis. That ratio converts display motion into
// render-pixel vectors: a step of 6 × 128 / 256 gives 3, and 2 × 96 / 192 gives 1.
constexpr u32 kW = 256, kH = 192;       // display
constexpr u32 kRw = 128, kRh = 96;      // render (depth and motion)
// The pattern moves by one step per shown frame. The true picture halfway between the second and
// third frames therefore sits at 1.5 steps, which is (9, 3).
constexpr float kStepX = 6, kStepY = 2; // motion per frame, display pixels

// Mixes the cell coordinates and the seed with wrapping u32 multiplies, so negative coordinates
// wrap harmlessly. The low 16 bits of the mixed value, divided by 65535, give a value in [0, 1].
float Hash(int x, int y, int seed) {
    u32 h = static_cast<u32>(x) * 374761393u + static_cast<u32>(y) * 668265263u +
            static_cast<u32>(seed) * 2246822519u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return static_cast<float>((h ^ (h >> 16)) & 0xFFFF) / 65535.0f;
}

/// Value noise over a 5-pixel grid, bilinear: texture with detail at every scale the flow sees.
float Noise(float x, float y, int seed) {
    // floor rather than truncation keeps negative positions in the cell below. For example, x = 0
    // minus an offset of 12 gives gx = -2.4, which lands in cell -3 with tx = 0.6. This keeps tx
    // and ty in [0, 1).
    const float gx = x / 5.0f, gy = y / 5.0f;
    const int x0 = static_cast<int>(std::floor(gx)), y0 = static_cast<int>(std::floor(gy));
    const float tx = gx - x0, ty = gy - y0;
    const float a = Hash(x0, y0, seed), b = Hash(x0 + 1, y0, seed);
    const float c = Hash(x0, y0 + 1, seed), d = Hash(x0 + 1, y0 + 1, seed);
    // This is a bilinear blend of the four corner values, so the result stays within [0, 1] like
    // the corners.
    return (a * (1 - tx) + b * tx) * (1 - ty) + (c * (1 - tx) + d * tx) * ty;
}

/// The pattern moved by (ox, oy): pixel p shows the texture at p - offset.
std::array<u8, 4> Pattern(u32 x, u32 y, float ox, float oy, int seed) {
    const float px = static_cast<float>(x) - ox, py = static_cast<float>(y) - oy;
    std::array<u8, 4> out{};
    for (int c = 0; c < 3; ++c) {
        // Each channel uses its own offset and seed, so the channels differ. v lies in [0.15,
        // 0.85], which keeps bytes away from clipping: noise 0 gives lround(38.25) = 38, and noise
        // 1 gives lround(216.75) = 217.
        const float v = 0.15f + 0.7f * Noise(px + 37.0f * c, py - 11.0f * c, seed + c);
        out[c] = static_cast<u8>(std::lround(v * 255.0f));
    }
    // Alpha is always opaque; MeanError does not compare it.
    out[3] = 255;
    return out;
}

// Writes only the host-side staging data as tightly packed RGBA8 rows. The GPU image sees it only
// after an Upload recorded later.
void Fill(TestImage& img, float ox, float oy, int seed) {
    u8* p = img.host.Data();
    for (u32 y = 0; y < img.height; ++y) {
        for (u32 x = 0; x < img.width; ++x) {
            const auto c = Pattern(x, y, ox, oy, seed);
            std::copy(c.begin(), c.end(), p + (size_t{y} * img.width + x) * 4);
        }
    }
}

/// Mean absolute error (8-bit units) of an RGBA8 picture against the pattern, away from the
/// borders where content enters the frame.
double MeanError(const u8* pixels, float ox, float oy, int seed) {
    // The 24-pixel margin is wider than the 12-pixel horizontal shift two steps produce, so
    // texture entering at the edges is not scored. The scored area is 208 × 144 pixels times 3
    // colour channels, so n = 89856; alpha is ignored. Rows are indexed with kW, so the picture
    // must be display-sized and tightly packed.
    constexpr u32 margin = 24;
    double sum = 0;
    size_t n = 0;
    for (u32 y = margin; y < kH - margin; ++y) {
        for (u32 x = margin; x < kW - margin; ++x) {
            const auto ref = Pattern(x, y, ox, oy, seed);
            for (int c = 0; c < 3; ++c) {
                // The pixel and the reference are compared as ints so the difference of two bytes
                // can be negative before abs.
                sum += std::abs(int(pixels[(size_t{y} * kW + x) * 4 + c]) - int(ref[c]));
                ++n;
            }
        }
    }
    // This is a per-channel average, so it is directly comparable between the generated picture
    // and the exact neighbouring frames.
    return sum / static_cast<double>(n);
}

// Sampled and storage let the compute passes read and write the colour images. Transfer source and
// destination serve the Upload and Download calls.
constexpr vk::ImageUsageFlags kColorUsage =
    vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage |
    vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eTransferDst;

// Describes a test image to the context in VK_IMAGE_LAYOUT_GENERAL. Callers must therefore have
// uploaded or barriered the image into the general layout before recording a prepare or dispatch
// that uses it.
FfxVkFsr3_3_1_6FrameGenerationImage Img(const TestImage& t) {
    return {static_cast<VkImage>(t.image),
            static_cast<VkFormat>(t.format),
            t.width,
            t.height,
            VK_IMAGE_LAYOUT_GENERAL,
            static_cast<uint32_t>(t.usage | vk::ImageUsageFlagBits::eTransferDst |
                                  vk::ImageUsageFlagBits::eTransferSrc)};
}

// RGBA8 is the default back-buffer format. CreateRules shows BGRA8 is refused and RGBA16F is
// accepted.
FfxVkFsr3_3_1_6FrameGenerationCreateInfo CreateInfo(VkFormat format = VK_FORMAT_R8G8B8A8_UNORM) {
    Vulkan::Instance& instance = FfxTest::Instance();
    FfxVkFsr3_3_1_6FrameGenerationCreateInfo ci{};
    ci.physicalDevice = static_cast<VkPhysicalDevice>(instance.GetPhysicalDevice());
    ci.device = static_cast<VkDevice>(instance.GetDevice());
    ci.maxRenderWidth = kRw;
    ci.maxRenderHeight = kRh;
    ci.displayWidth = kW;
    ci.displayHeight = kH;
    ci.backBufferFormat = format;
    return ci;
}

/// The images of one test sequence: two colour frames (alternating), depth, motion and output.
struct Rig {
    // Two colour images alternate, so the previous frame's colour is never overwritten by the
    // current one. Depth (R32F) and motion (RG16F) use the render size. The context is created at
    // the end. A failed create is reported by EXPECT and leaves context null, which the destructor
    // can pass on, because destroying null returns 0.
    Rig()
        : color{std::make_unique<TestImage>(vk::Format::eR8G8B8A8Unorm, kW, kH, kColorUsage,
                                            vk::ImageAspectFlagBits::eColor, 4),
                std::make_unique<TestImage>(vk::Format::eR8G8B8A8Unorm, kW, kH, kColorUsage,
                                            vk::ImageAspectFlagBits::eColor, 4)},
          depth{vk::Format::eR32Sfloat,
                kRw,
                kRh,
                vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
                vk::ImageAspectFlagBits::eColor,
                4},
          motion{vk::Format::eR16G16Sfloat,
                 kRw,
                 kRh,
                 vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
                 vk::ImageAspectFlagBits::eColor,
                 4},
          output{vk::Format::eR8G8B8A8Unorm,      kW, kH, kColorUsage,
                 vk::ImageAspectFlagBits::eColor, 4} {
        const auto ci = CreateInfo();
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&ci, &context), 0);
    }
    ~Rig() {
        ffxVkFsr3_3_1_6FrameGenerationContextDestroy(context);
    }

    // Prepare sets the render size equal to the maximum. A motion scale of 1 makes the stored half
    // values count as render pixels. The camera basis is the identity (right x, up y, forward z).
    // The frame id must equal the one later given to Dispatch, or the dispatch is refused.
    FfxVkFsr3_3_1_6FrameGenerationPrepareInfo Prepare(vk::CommandBuffer cmd, const TestImage& c,
                                                      u64 id) const {
        FfxVkFsr3_3_1_6FrameGenerationPrepareInfo p{};
        p.commandBuffer = static_cast<VkCommandBuffer>(cmd);
        p.color = Img(c);
        p.depth = Img(depth);
        p.motionVectors = Img(motion);
        p.renderWidth = kRw;
        p.renderHeight = kRh;
        p.motionVectorScaleX = p.motionVectorScaleY = 1.0f;
        p.frameTimeMs = 16.6f;
        p.minLuminance = 0.0f;
        p.maxLuminance = 1.0f;
        p.cameraNear = 0.1f;
        p.cameraFar = 10000.0f;
        p.metersPerUnit = 1.0f;
        p.verticalFov = 1.0f;
        p.cameraUp[1] = p.cameraRight[0] = p.cameraForward[2] = 1.0f;
        p.frameId = id;
        return p;
    }
    // The colour passed here must be the same image given to the matching prepare, and the output
    // must be a different image. PrepareDispatchAndRetireRules shows both are checked.
    FfxVkFsr3_3_1_6FrameGenerationDispatchInfo Dispatch(vk::CommandBuffer cmd, const TestImage& c,
                                                        u64 id) const {
        FfxVkFsr3_3_1_6FrameGenerationDispatchInfo d{};
        d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
        d.color = Img(c);
        d.output = Img(output);
        d.displayWidth = kW;
        d.displayHeight = kH;
        d.frameTimeMs = 16.6f;
        d.cameraNear = 0.1f;
        d.cameraFar = 10000.0f;
        d.metersPerUnit = 1.0f;
        d.verticalFov = 1.0f;
        d.minLuminance = 0.0f;
        d.maxLuminance = 1.0f;
        d.frameId = id;
        return d;
    }

    /// Shows frame `index` of a sequence (pattern offset, motion in render pixels), records its
    /// generation and returns the generated frame.
    std::vector<u8> Frame(float ox, float oy, int seed, float mvx, float mvy, bool reset) {
        // The frame count before the increment picks the image, so the first call fills color[0],
        // the next color[1], and so on.
        TestImage& c = *color[frame % 2];
        Fill(c, ox, oy, seed);
        // Constant depth makes the whole scene one flat plane, so only the motion distinguishes
        // pixels.
        float* d = reinterpret_cast<float*>(depth.host.Data());
        for (u32 i = 0; i < kRw * kRh; ++i) {
            d[i] = 0.5f;
        }
        u16* m = reinterpret_cast<u16*>(motion.host.Data());
        // Every render pixel gets the same vector, stored as interleaved x and y half floats to
        // match the RG16F format.
        const u16 hx = Half(mvx), hy = Half(mvy);
        for (u32 i = 0; i < kRw * kRh; ++i) {
            m[i * 2] = hx;
            m[i * 2 + 1] = hy;
        }
        // The count is incremented before recording, so ids start at 1. Prepare, dispatch and the
        // retire after the submission all use the same id.
        ++frame;
        // The -100 starting values make a lambda that never ran fail the checks below instead of
        // passing silently.
        int prepare_rc = -100, dispatch_rc = -100;
        VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
            c.Upload(cmd, vk::ImageLayout::eGeneral);
            depth.Upload(cmd, vk::ImageLayout::eGeneral);
            motion.Upload(cmd, vk::ImageLayout::eGeneral);
            // Moves the output to the general layout for compute writes before the dispatch
            // records its passes into it.
            output.Barrier(cmd, vk::ImageLayout::eGeneral,
                           vk::PipelineStageFlagBits2::eComputeShader,
                           vk::AccessFlagBits2::eShaderWrite);
            auto p = Prepare(cmd, c, frame);
            // Reset on the first frame tells the context there is no usable history.
            p.reset = reset ? 1u : 0u;
            prepare_rc = ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(context, &p);
            auto dd = Dispatch(cmd, c, frame);
            dd.reset = reset ? 1u : 0u;
            dispatch_rc = ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(context, &dd);
            output.Download(cmd, vk::ImageLayout::eGeneral);
        });
        EXPECT_EQ(prepare_rc, 0);
        EXPECT_EQ(dispatch_rc, 0);
        // Retiring only after RunOnce returns releases the frame's held images. A new prepare is
        // refused until the previous one is dispatched or retired.
        ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(context, frame);
        const u8* o = output.host.Data();
        return {o, o + size_t{kW} * kH * 4};
    }

    // The exponent is rebiased from 127 to 15 and the mantissa is truncated to 10 bits; this holds
    // only for normal values inside the half range. Example: -3.0f has bits 0xC0400000, giving
    // sign 0x8000, exponent 128 - 127 + 15 = 16 (0x4000) and mantissa 0x200, so the result is
    // 0xC200. Likewise -1.0f gives 0xBC00.
    static u16 Half(float f) {
        // Exact for the small integers and halves used here.
        if (f == 0.0f) {
            // Zero needs its own case: its exponent field would become 0 - 127 + 15 = -112 and
            // wrap when cast to u32.
            return 0;
        }
        const u32 bits = std::bit_cast<u32>(f);
        const u32 sign = (bits >> 16) & 0x8000u;
        const int exp = static_cast<int>((bits >> 23) & 0xFF) - 127 + 15;
        const u32 mant = (bits >> 13) & 0x3FFu;
        return static_cast<u16>(sign | (static_cast<u32>(exp) << 10) | mant);
    }

    std::array<std::unique_ptr<TestImage>, 2> color;
    TestImage depth;
    TestImage motion;
    TestImage output;
    // context stays null if the create in the constructor failed.
    FfxVkFsr3_3_1_6FrameGenerationContext* context = nullptr;
    // frame holds the id of the last frame recorded, and 0 before the first.
    u64 frame = 0;
};

// Holds three mean errors, all measured against the true middle picture: the generated frame, the
// real previous frame and the real current frame.
struct Errors {
    double generated, previous, current;
};

/// Three frames of the moving pattern; the generated frame between the second and third against
/// the true middle.
Errors MovingPattern(bool vectors) {
    Rig rig;
    // The vectors point from the current position back to the previous one, in render pixels: -6 ×
    // 128 / 256 = -3 and -2 × 96 / 192 = -1. Zero vectors leave the context only its own optical
    // flow to find the motion.
    const float mvx = vectors ? -kStepX * kRw / kW : 0.0f;
    const float mvy = vectors ? -kStepY * kRh / kH : 0.0f;
    // The three frames are at offsets (0, 0), (6, 2) and (12, 4). Only the third call's output,
    // generated between the last two, is kept.
    rig.Frame(0, 0, 1, mvx, mvy, true);
    rig.Frame(kStepX, kStepY, 1, mvx, mvy, false);
    const std::vector<u8> out = rig.Frame(2 * kStepX, 2 * kStepY, 1, mvx, mvy, false);
    // prev and cur are exact renderings of the two real neighbours. Their error against the middle
    // is the baseline the generated frame must beat.
    std::vector<u8> prev(size_t{kW} * kH * 4), cur(size_t{kW} * kH * 4);
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            const auto a = Pattern(x, y, kStepX, kStepY, 1);
            const auto b = Pattern(x, y, 2 * kStepX, 2 * kStepY, 1);
            std::copy(a.begin(), a.end(), &prev[(size_t{y} * kW + x) * 4]);
            std::copy(b.begin(), b.end(), &cur[(size_t{y} * kW + x) * 4]);
        }
    }
    const float mx = 1.5f * kStepX, my = 1.5f * kStepY;
    return {MeanError(out.data(), mx, my, 1), MeanError(prev.data(), mx, my, 1),
            MeanError(cur.data(), mx, my, 1)};
}

TEST(FrameGenerationEffect, GameVectorsGiveTheMiddleFrame) {
    const Errors e = MovingPattern(true);
    std::printf("game vectors: generated %.2f, previous %.2f, current %.2f\n", e.generated,
                e.previous, e.current);
    // The generated frame must be at least twice as close to the middle as either real neighbour.
    EXPECT_LT(e.generated, 0.5 * e.previous);
    EXPECT_LT(e.generated, 0.5 * e.current);
}

TEST(FrameGenerationEffect, OpticalFlowAloneBeatsBothNeighbours) {
    const Errors e = MovingPattern(false);
    std::printf("optical flow: generated %.2f, previous %.2f, current %.2f\n", e.generated,
                e.previous, e.current);
    EXPECT_LT(e.generated, 0.5 * e.previous);
    EXPECT_LT(e.generated, 0.5 * e.current);
}

// Runs 60 frames through one context and compares the bridge object counts after frame 10 with
// those after frame 60. Equal counts mean the steady-state recording allocates no new resources,
// constant buffers, descriptor sets or retired views per frame.
TEST(FrameGenerationEffect, BridgeObjectsStayFlatOverManyFrames) {
    Rig rig;
    FfxVkFsr3_3_1_5BridgeCounts at10{}, at60{};
    for (int i = 0; i < 60; ++i) {
        // The vector (-3, -1) is the render-pixel form of the (6, 2) display step. Reset is set
        // only on the first frame.
        rig.Frame(kStepX * i, kStepY * i, 1, -3, -1, i == 0);
        if (i == 9) {
            ffxVkFsr3_3_1_6FrameGenerationContextGetBridgeCounts(rig.context, &at10);
        }
    }
    ffxVkFsr3_3_1_6FrameGenerationContextGetBridgeCounts(rig.context, &at60);
    EXPECT_EQ(at60.resources, at10.resources);
    EXPECT_EQ(at60.constantBuffers, at10.constantBuffers);
    EXPECT_EQ(at60.descriptorSets, at10.descriptorSets);
    EXPECT_EQ(at60.retiredViews, at10.retiredViews);
    std::printf("bridge: %u resources, %u constant buffers, %u sets, %u views\n", at60.resources,
                at60.constantBuffers, at60.descriptorSets, at60.retiredViews);
}

// The third frame switches to seed 9 at offset 0 with no reset flag, while the vectors still
// report motion. The generated output must match the new frame almost exactly (mean error under
// 0.01), so the context must handle the cut itself.
TEST(FrameGenerationEffect, ACutGivesTheNewFrame) {
    Rig rig;
    rig.Frame(0, 0, 1, -3, -1, true);
    rig.Frame(kStepX, kStepY, 1, -3, -1, false);
    // A different scene, with the game still reporting motion.
    const std::vector<u8> out = rig.Frame(0, 0, 9, -3, -1, false);
    EXPECT_LT(MeanError(out.data(), 0, 0, 9), 0.01);
}

// Every embedded module must exist and have a compute entry point named "CS". The second half
// checks the permutation lookups: an out-of-range index and permutation 0 for frame interpolation
// are invalid arguments, and a null blob pointer is an invalid pointer. A found blob's size is its
// module's word count times 4 bytes.
TEST(FrameGenerationEffect, ModuleTableAndPermutations) {
    for (u32 i = 0; i < FFX_VK_FSR3_3_1_6_FRAMEGEN_MODULE_COUNT; ++i) {
        const FfxVkEmbeddedSpirv& m = FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[i];
        ASSERT_NE(m.code, nullptr);
        EXPECT_EQ(m.code[0], 0x07230203u) << m.name;
        // The zeroed 64-byte buffer keeps the reflected name terminated for EXPECT_STREQ.
        char entry[64]{};
        EXPECT_EQ(ffxVkFsr3_3_1_5ReflectComputeEntryPoint(m.code, m.words, entry), 0) << m.name;
        EXPECT_STREQ(entry, "CS");
    }
    EXPECT_STREQ(FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[6].name,
                 "fsr3_3_1_6_fi_ffx_frameinterpolation.spv");
    EXPECT_STREQ(FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[11].name,
                 "fsr3_3_1_6_of_ffx_opticalflow_prepare_luma.spv");
    FfxShaderBlob blob{};
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(11, 1, &blob),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(0, 0, &blob),
              FFX_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(ffxVk316FrameInterpolationGetPermutationBlobByIndex(0, 1, nullptr),
              FFX_ERROR_INVALID_POINTER);
    ASSERT_EQ(ffxVk316OpticalflowGetPermutationBlobByIndex(6, 0, &blob), FFX_OK);
    EXPECT_EQ(blob.size, FFX_VK_FSR3_3_1_6_FRAMEGEN_EMBEDDED_SPIRV[17].words * 4);
    EXPECT_STREQ(blob.entryPoint, "CS");
    bool wave64 = true;
    EXPECT_EQ(ffxVk316FrameInterpolationIsWave64(1, &wave64), FFX_OK);
    EXPECT_FALSE(wave64);
    EXPECT_EQ(ffxVk316OpticalflowIsWave64(0, &wave64), FFX_OK);
    EXPECT_FALSE(wave64);
}

// c starts as a non-null value. The first checks only look at return codes: an unsupported format,
// a zero render width and a null create info each give -1, and destroying null is allowed.
TEST(FrameGenerationContext, CreateRules) {
    FfxVkFsr3_3_1_6FrameGenerationContext* c =
        reinterpret_cast<FfxVkFsr3_3_1_6FrameGenerationContext*>(1);
    auto ci = CreateInfo(VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&ci, &c), -1);
    ci = CreateInfo();
    ci.maxRenderWidth = 0;
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&ci, &c), -1);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(nullptr, &c), -1);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextDestroy(nullptr), 0);
    // A failed create names the stage that failed and sets nothing.
    const struct {
        int stage;
        const char* text;
    } cases[] = {{1, "at create the optical flow"},
                 {2, "at create the frame interpolation"},
                 {3, "at allocate optical flow vectors"},
                 {7, "at allocate dilated motion vectors"}};
    // Each case injects a failure at one stage of the create. The call must fail, print that
    // stage's text to stderr and leave c null. The successful create after the loop shows an
    // injected failure does not carry over to the next create.
    for (const auto& k : cases) {
        ci = CreateInfo();
        c = nullptr;
        ffxVkFsr3_3_1_6FrameGenerationInjectCreateFailure(k.stage);
        testing::internal::CaptureStderr();
        EXPECT_NE(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&ci, &c), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(k.text), std::string::npos) << err;
        EXPECT_EQ(c, nullptr);
    }
    ci = CreateInfo(VK_FORMAT_R16G16B16A16_SFLOAT);
    ASSERT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextCreate(&ci, &c), 0);
    uint64_t usage[2]{};
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(c, usage), 0);
    // The first usage value must exceed one RGBA8 display image, 256 × 192 × 4 = 196608 bytes. A
    // null output array gives -1.
    EXPECT_GT(usage[0], u64{kW} * kH * 4);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextGetMemoryUsage(c, nullptr), -1);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextDestroy(c), 0);
}

// Checks the record rules. Prepare refuses an inverted luminance range and cameraNear equal to
// cameraFar. Dispatch refuses a mismatched id, an output that is the prepared colour, a colour
// other than the prepared one, and a rectangle past the display. Retiring frees the slot, held and
// retained counts follow the retired ids, and a null context gives -1.
TEST(FrameGenerationContext, PrepareDispatchAndRetireRules) {
    Rig rig;
    ASSERT_NE(rig.context, nullptr);
    FfxVkFsr3_3_1_6FrameGenerationContext* c = rig.context;
    TestImage& color = *rig.color[0];
    TestImage& other = *rig.color[1];
    Fill(color, 0, 0, 1);
    uint32_t held = 0, retained = 0;
    VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
        color.Upload(cmd, vk::ImageLayout::eGeneral);
        other.Upload(cmd, vk::ImageLayout::eGeneral);
        rig.depth.Upload(cmd, vk::ImageLayout::eGeneral);
        rig.motion.Upload(cmd, vk::ImageLayout::eGeneral);
        rig.output.Barrier(cmd, vk::ImageLayout::eGeneral,
                           vk::PipelineStageFlagBits2::eComputeShader,
                           vk::AccessFlagBits2::eShaderWrite);
        // Luminance (1, 0) is refused, (0, 1) accepted.
        auto p = rig.Prepare(cmd, color, 1);
        p.minLuminance = 1.0f;
        p.maxLuminance = 0.0f;
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(c, &p), -1);
        p = rig.Prepare(cmd, color, 1);
        p.cameraNear = p.cameraFar;
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(c, &p), -1);
        p = rig.Prepare(cmd, color, 1);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(c, &p), 0);
        // A second prepare before dispatch or retire.
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(c, &p), -1);
        // Dispatch: wrong frame id, output = prepared colour, colour not the prepared one,
        // rectangle beyond the display.
        auto d = rig.Dispatch(cmd, color, 2);
        // The prepare was given id 1, so a dispatch with id 2 is refused.
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), -1);
        d = rig.Dispatch(cmd, color, 1);
        d.output = Img(color);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), -1);
        d = rig.Dispatch(cmd, other, 1);
        // other holds valid content but was not the image given to prepare.
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), -1);
        d = rig.Dispatch(cmd, color, 1);
        // 200 + 100 = 300 exceeds the 256-pixel display width.
        d.rectX = 200;
        d.rectWidth = 100;
        d.rectHeight = 10;
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), -1);
    });
    // Retiring the prepared id (after the GPU finished) lets a new frame be prepared.
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(c, 1), 0);
    VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
        auto p = rig.Prepare(cmd, color, 2);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(c, &p), 0);
        auto d = rig.Dispatch(cmd, color, 2);
        // A dispatch marked reset is still accepted after a matching prepare.
        d.reset = 1;
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), 0);
        // Each prepare allows one dispatch.
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), -1);
        // A rectangle inside the display.
        p = rig.Prepare(cmd, color, 3);
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordPrepare(c, &p), 0);
        d = rig.Dispatch(cmd, color, 3);
        d.rectX = 16;
        d.rectY = 8;
        d.rectWidth = 64;
        d.rectHeight = 32;
        EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRecordDispatch(c, &d), 0);
        // The counts are read while frames 2 and 3 are recorded but not yet retired. Frame 1 was
        // retired without a successful dispatch.
        ffxVkFsr3_3_1_6FrameGenerationContextGetCounts(c, &held, &retained);
    });
    EXPECT_EQ(retained, 2u);
    // Four images per frame times two unretired frames gives 8.
    EXPECT_EQ(held, 8u); // colour, depth, motion and output of frames 2 and 3
    // Retiring id 0 keeps frames 2 and 3; retiring 2 keeps 3.
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(c, 0), 0);
    ffxVkFsr3_3_1_6FrameGenerationContextGetCounts(c, &held, &retained);
    EXPECT_EQ(retained, 2u);
    // Retiring id 2 releases frame 2 and everything older while keeping frame 3. The four images
    // of one frame remain.
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(c, 2), 0);
    ffxVkFsr3_3_1_6FrameGenerationContextGetCounts(c, &held, &retained);
    EXPECT_EQ(retained, 1u);
    EXPECT_EQ(held, 4u);
    // Once the newest id is retired, nothing is held.
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(c, 3), 0);
    ffxVkFsr3_3_1_6FrameGenerationContextGetCounts(c, &held, &retained);
    EXPECT_EQ(held, 0u);
    EXPECT_EQ(ffxVkFsr3_3_1_6FrameGenerationContextRetireFrame(nullptr, 3), -1);
}

// ---- The portable frame-generation context ----

FfxVkPortableFrameGenerationCreateInfo PortableCreate() {
    // structSize identifies the struct layout; the validator reports a wrong value as STRUCT_SIZE.
    FfxVkPortableFrameGenerationCreateInfo c{};
    c.structSize = sizeof(c);
    c.maxRenderWidth = kRw;
    c.maxRenderHeight = kRh;
    c.displayWidth = kW;
    c.displayHeight = kH;
    c.sourceFormat = VK_FORMAT_R8G8B8A8_UNORM;
    c.outputFormat = VK_FORMAT_R8G8B8A8_UNORM;
    return c;
}

FfxVkPortableFrameGenerationPrepareInfo PortablePrepare(vk::CommandBuffer cmd, const Rig& rig,
                                                        u64 id) {
    FfxVkPortableFrameGenerationPrepareInfo p{};
    p.structSize = sizeof(p);
    p.commandBuffer = static_cast<VkCommandBuffer>(cmd);
    // Only depth and motion are recorded here. The colour to prepare is passed to
    // ffxVkPortableFrameGenerationContextPrepare as a separate argument.
    p.depth = rig.depth.Record(2);
    p.motionVectors = rig.motion.Record(2);
    p.renderSize = {kRw, kRh};
    p.motionVectorScale[0] = p.motionVectorScale[1] = 1.0f;
    p.frameTimeDelta = 16.6f;
    p.cameraNear = 0.1f;
    p.cameraFar = 1000.0f;
    p.cameraFovAngleVertical = 1.0f;
    p.viewSpaceToMetersFactor = 1.0f;
    // minMaxLuminance[0] stays 0 from the value initialization, so the range is (0, 1).
    p.minMaxLuminance[1] = 1.0f;
    p.cameraUp[1] = p.cameraRight[0] = p.cameraForward[2] = 1.0f;
    p.frameId = id;
    return p;
}

FfxVkPortableFrameGenerationDispatchInfo
PortableDispatch(vk::CommandBuffer cmd, const TestImage& color, const TestImage& output, u64 id) {
    FfxVkPortableFrameGenerationDispatchInfo d{};
    d.structSize = sizeof(d);
    d.commandBuffer = static_cast<VkCommandBuffer>(cmd);
    d.presentColor = color.Record(3);
    // The picture before the UI and the distortion field are marked absent, so only the presented
    // colour is interpolated.
    d.hudlessColor = FfxTest::Absent();
    d.distortionField = FfxTest::Absent();
    d.output = output.Record(3);
    d.displaySize = {kW, kH};
    // The rectangle covers the whole display from (0, 0). The validator flags any left edge that
    // moves it outside.
    d.rectWidth = kW;
    d.rectHeight = kH;
    d.frameTimeDelta = 16.6f;
    d.cameraNear = 0.1f;
    d.cameraFar = 1000.0f;
    d.cameraFovAngleVertical = 1.0f;
    d.viewSpaceToMetersFactor = 1.0f;
    d.minMaxLuminance[1] = 1.0f;
    d.frameId = id;
    return d;
}

TEST(PortableFrameGeneration, RecordsAndValidation) {
    // The portable structs have fixed byte sizes, so any field added or reordered shows up here
    // before it reaches callers.
    EXPECT_EQ(sizeof(FfxVkPortableFrameGenerationCreateInfo), 32u);
    EXPECT_EQ(sizeof(FfxVkPortableFrameGenerationPrepareInfo), 232u);
    EXPECT_EQ(sizeof(FfxVkPortableFrameGenerationDispatchInfo), 280u);
    auto c = PortableCreate();
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&c), 0u);
    // A display width of 127 is smaller than the 128-pixel render width and is reported as an
    // output-size issue.
    c.displayWidth = kRw - 1;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&c),
              FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE);
    c = PortableCreate();
    c.sourceFormat = VK_FORMAT_UNDEFINED;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&c),
              FFX_VK_PORTABLE_ISSUE_RESOURCE_FORMAT);
    // The source format is still undefined here, yet only STRUCT_SIZE is reported, so a bad size
    // hides every other issue.
    c.structSize = 31;
    EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&c),
              FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE);
    Rig rig;
    const FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
    c = PortableCreate();
    FfxVkPortableFrameGenerationContext* ctx = nullptr;
    // The create codes are: a null output pointer gives -1, a bad struct size gives -2, and an
    // unknown flag bit or an unsupported source format gives -4. ctx stays null after each
    // failure.
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &c, nullptr), -1);
    c.structSize = 31;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &c, &ctx), -2);
    c = PortableCreate();
    c.flags = 256;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &c, &ctx), -4);
    c = PortableCreate();
    c.sourceFormat = VK_FORMAT_B8G8R8A8_UNORM;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &c, &ctx), -4);
    EXPECT_EQ(ctx, nullptr);
    c = PortableCreate();
    ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &c, &ctx), 0);
    VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
        auto p = PortablePrepare(cmd, rig, 1);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(&c, &p), 0u);
        // Three independent faults are reported together, as the OR of their issue bits.
        p.minMaxLuminance[0] = 1.0f;
        p.minMaxLuminance[1] = 0.0f;
        p.cameraFar = p.cameraNear;
        p.frameTimeDelta = 0.0f;
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(&c, &p),
                  FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE | FFX_VK_PORTABLE_ISSUE_CAMERA |
                      FFX_VK_PORTABLE_ISSUE_FRAME_TIME);
        p.structSize = 231;
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(&c, &p),
                  FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE);
        auto d = PortableDispatch(cmd, *rig.color[0], rig.output, 1);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(&c, &d), 0u);
        // A left edge of -1 is outside the display, and a left edge of 1 with the full 256 width
        // ends past it; both are interpolation-rectangle issues.
        d.rectLeft = -1;
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(&c, &d),
                  FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT);
        d = PortableDispatch(cmd, *rig.color[0], rig.output, 1);
        d.rectLeft = 1;
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(&c, &d),
                  FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT);
        // The render-sized R32F depth image used as output is refused with some issue.
        d = PortableDispatch(cmd, *rig.color[0], rig.depth, 1);
        EXPECT_NE(ffxVkPortableValidateFrameGenerationDispatchInfo(&c, &d), 0u);
        // A dispatch without preparation.
        d = PortableDispatch(cmd, *rig.color[0], rig.output, 1);
        // Without a prepare on this context, dispatch returns -4.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(ctx, &d), -4);
    });
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(ctx), 0);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(nullptr), 0);
}

TEST(PortableFrameGeneration, InterpolatesTheMovingPatternOnce) {
    Rig rig;
    const FfxVkPortableDeviceInfo device = FfxTest::DeviceInfo();
    const auto c = PortableCreate();
    FfxVkPortableFrameGenerationContext* ctx = nullptr;
    ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &c, &ctx), 0);
    const float mvx = -kStepX * kRw / kW, mvy = -kStepY * kRh / kH;
    std::vector<u8> out;
    // Ids start at 1, so frame 1 fills color[1] and frame 2 fills color[0]. The offsets (0, 0),
    // (6, 2) and (12, 4) match MovingPattern.
    for (u64 frame = 1; frame <= 3; ++frame) {
        TestImage& color = *rig.color[frame % 2];
        Fill(color, kStepX * (frame - 1), kStepY * (frame - 1), 1);
        float* d = reinterpret_cast<float*>(rig.depth.host.Data());
        std::fill(d, d + kRw * kRh, 0.5f);
        u16* m = reinterpret_cast<u16*>(rig.motion.host.Data());
        for (u32 i = 0; i < kRw * kRh; ++i) {
            m[i * 2] = Rig::Half(mvx);
            m[i * 2 + 1] = Rig::Half(mvy);
        }
        VkTest::RunOnce(FfxTest::Instance(), [&](vk::CommandBuffer cmd) {
            // BeginFrame is called with the id before any recording for that frame.
            EXPECT_EQ(ffxVkPortableFrameGenerationContextBeginFrame(ctx, frame), 0);
            color.Upload(cmd, vk::ImageLayout::eGeneral);
            rig.depth.Upload(cmd, vk::ImageLayout::eShaderReadOnlyOptimal);
            rig.motion.Upload(cmd, vk::ImageLayout::eShaderReadOnlyOptimal);
            rig.output.Barrier(cmd, vk::ImageLayout::eGeneral,
                               vk::PipelineStageFlagBits2::eComputeShader,
                               vk::AccessFlagBits2::eShaderWrite);
            auto p = PortablePrepare(cmd, rig, frame);
            // Only the first frame asks for reset, because there is no earlier history yet.
            p.reset = frame == 1;
            const FfxVkPortableImage source = color.Record(3);
            EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(ctx, &p, &source), 0);
            // Wrong frame id, or a picture before the UI that was not prepared: refused.
            auto d = PortableDispatch(cmd, color, rig.output, frame + 1);
            EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(ctx, &d), -4);
            d = PortableDispatch(cmd, color, rig.output, frame);
            // This picture before the UI is the other colour image, which was never prepared.
            d.hudlessColor = rig.color[(frame + 1) % 2]->Record(3);
            EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(ctx, &d), -4);
            d = PortableDispatch(cmd, color, rig.output, frame);
            EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(ctx, &d), 0);
            // One dispatch per preparation.
            EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(ctx, &d), -4);
            rig.output.Download(cmd, vk::ImageLayout::eGeneral);
        });
        // Retiring each frame after its submission frees the slot for the next frame's prepare.
        EXPECT_EQ(ffxVkPortableFrameGenerationContextRetireFrames(ctx, frame), 0);
        const u8* o = rig.output.host.Data();
        // out is overwritten every frame, so only the third frame's output is kept.
        out.assign(o, o + size_t{kW} * kH * 4);
    }
    std::vector<u8> prev(size_t{kW} * kH * 4);
    for (u32 y = 0; y < kH; ++y) {
        for (u32 x = 0; x < kW; ++x) {
            const auto a = Pattern(x, y, kStepX, kStepY, 1);
            std::copy(a.begin(), a.end(), &prev[(size_t{y} * kW + x) * 4]);
        }
    }
    // The output is scored against the true middle (9, 3). Only the previous frame is used as the
    // baseline here.
    const double generated = MeanError(out.data(), 1.5f * kStepX, 1.5f * kStepY, 1);
    const double previous = MeanError(prev.data(), 1.5f * kStepX, 1.5f * kStepY, 1);
    EXPECT_LT(generated, 0.5 * previous) << generated << " " << previous;
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(ctx), 0);
}

} // namespace
