// The FSR 4.1.1 pass replay on lavapipe with the build's assets: variants, sizes, constants,
// sharpening and exposure routes, and asset faults.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_test_rig.h"
#include "video_core/renderer_vulkan/fsr4/fsr411_replay.h"
#include "video_core/renderer_vulkan/fsr4/fsr411_replay_internal.h"

namespace {

using namespace Fsr4Test;
namespace fs = std::filesystem;

// The build's own replay asset folder, under the asset root; tests pass it with own = true, so it
// is checked against the build's manifest.
std::string OwnFolder() {
    return (fs::path{AssetRoot()} / "fsr4_411").string();
}

// Reads a whole fixture file from the KV8_FSR4_FIXTURE_DIR folder as raw bytes.
std::vector<uint8_t> Fixture(const char* name) {
    return ReadBytes((fs::path{KV8_FSR4_FIXTURE_DIR} / name).string());
}

/// A copy of the build's replay assets in a scratch folder (not the build's own set).
struct FolderCopy {
    // The folder name carries the case name and the process id, so separate cases and parallel
    // test processes never share a copy. remove_all first, so files left by an earlier run with
    // the same pid do not remain in the fresh copy.
    explicit FolderCopy(const char* name) {
        path = fs::temp_directory_path() /
               (std::string{"kv8_fsr411_"} + name + "_" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::copy(OwnFolder(), path, fs::copy_options::recursive);
    }
    // The error_code overload of remove_all does not throw, so a failed cleanup cannot escape this
    // destructor.
    ~FolderCopy() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // trunc empties the file before writing, so a shorter vector really shortens the file rather
    // than overwriting only its start.
    void Replace(const std::string& relative, const std::vector<uint8_t>& bytes) const {
        std::ofstream f{path / relative, std::ios::binary | std::ios::trunc};
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    fs::path path;
};

/// Caller images and one frame's record.
struct Rig {
    // Render-size color, depth and motion images and an output image; the last constructor
    // argument matches each format's bytes per texel: 8 for RGBA16F, 4 for R32F and RG16F.
    Rig(u32 rw, u32 rh, u32 ow, u32 oh)
        : color{vk::Format::eR16G16B16A16Sfloat, rw, rh, 8}, depth{vk::Format::eR32Sfloat, rw, rh,
                                                                   4},
          motion{vk::Format::eR16G16Sfloat, rw, rh, 4}, output{vk::Format::eR16G16B16A16Sfloat, ow,
                                                               oh, 8} {}

    // Starts from a value-initialised Frame, so reset, sharpen, autoExposure and secondModel are 0
    // unless a test's edit sets them; motion scale and pre-exposure of 1 leave inputs unscaled.
    Fsr411::Frame Base(vk::CommandBuffer cmd) const {
        Fsr411::Frame f{};
        f.commandBuffer = static_cast<VkCommandBuffer>(cmd);
        f.colorView = static_cast<VkImageView>(color.view);
        f.depthView = static_cast<VkImageView>(depth.view);
        f.velocityView = static_cast<VkImageView>(motion.view);
        f.outputView = static_cast<VkImageView>(output.view);
        f.outputSize = {output.width, output.height};
        f.renderSize = {color.width, color.height};
        f.motionVectorScale[0] = f.motionVectorScale[1] = 1.0f;
        f.preExposure = 1.0f;
        return f;
    }
    template <typename Edit>
    bool Run(Fsr411::Upscaler& up, Edit&& edit) {
        bool ok = false;
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) {
            color.Upload(cmd);
            Fsr411::Frame f = Base(cmd);
            edit(f);
            ok = up.Record(f);
            output.Download(cmd);
        });
        return ok;
    }
    // Writes only the host copy of the color image, four halves per pixel with alpha 1; Run
    // uploads it on every call.
    void Fill(float r, float g, float b) {
        auto* px = reinterpret_cast<uint16_t*>(color.host.Data());
        for (u64 i = 0; i < u64{color.width} * color.height; ++i) {
            px[i * 4] = ToHalf(r);
            px[i * 4 + 1] = ToHalf(g);
            px[i * 4 + 2] = ToHalf(b);
            px[i * 4 + 3] = ToHalf(1.0f);
        }
    }
    // Row-major with four halves per pixel: pixel (5, 9) of a 32-wide output, channel 0, is half
    // number (9 * 32 + 5) * 4 = 1172.
    float Out(u32 x, u32 y, int channel) const {
        return Half(reinterpret_cast<const uint16_t*>(
            output.host.Data())[(u64{y} * output.width + x) * 4 + channel]);
    }

    Image color;
    Image depth;
    Image motion;
    Image output;
};

// own marks the folder as the build's own set, which must match its manifest; false allows an
// edited copy.
Fsr411::Upscaler Make(const std::string& folder, bool own) {
    return Fsr411::Upscaler{Physical(), Device(), folder, own};
}

TEST(Fsr411Replay, PostPassExtentAndHalf) {
    // t1080 at 1920 x 1080, level 1: w = 960, h = 540, p = 1.
    EXPECT_EQ(Fsr411::PostPassExtent(1, 1920, 1080, 1920), 541u * 2u + 1920u + 1u);
    // 1280 x 720 in t1080: p = 321 is taken as 5.
    EXPECT_EQ(Fsr411::PostPassExtent(1, 1280, 720, 1920), 361u * 6u + 1280u + 5u);
    // A negative p is taken as 5 too.
    EXPECT_EQ(Fsr411::PostPassExtent(1, 2000, 100, 1920), 51u * 6u + 2000u + 5u);
    // p = 3 at level 3: w = 240 - 2, tier 1920 >> 3 = 240.
    EXPECT_EQ(Fsr411::PostPassExtent(3, 1904, 1080, 1920), 136u * 4u + 2u * 238u + 3u);
    // Standard half encodings: 70000 is above the largest finite half and becomes infinity, and
    // 1e-8 is below the smallest subnormal and becomes zero.
    EXPECT_EQ(Fsr411::HalfOf(1.0f), 0x3C00u);
    EXPECT_EQ(Fsr411::HalfOf(0.25f), 0x3400u);
    EXPECT_EQ(Fsr411::HalfOf(70000.0f), 0x7C00u);
    EXPECT_EQ(Fsr411::HalfOf(1.0e-8f), 0u);
}

TEST(Fsr411Replay, DispatchSizesFollowThePassNames) {
    Fsr411::Upscaler up = Make(OwnFolder(), true);
    Fsr411::Upscaler::Impl& impl = up.Internals();
    Fsr411::Frame f{};
    f.outputSize = {1920, 1080};
    f.renderSize = {1280, 720};
    // The tier and the post pass's local size are set by hand, so the expected group counts follow
    // from these numbers alone.
    impl.tierWidth = 1920;
    impl.passes[2].local[0] = 64; // "pass0_post"
    struct Case {
        uint32_t index;
        uint32_t x, y;
    };
    // Partial groups round up: 720 / 64 = 11.25 gives 12, 1080 / 16 = 67.5 gives 68, and 1080 / 32
    // = 33.75 gives 34.
    const Case cases[] = {
        {0, 20, 12},   // "spd": the render size / 64
        {1, 120, 68},  // "prepass": the output / 16
        {7, 8, 270},   // "pass3", level 2
        {17, 4, 135},  // "pass8", level 3
        {27, 60, 34},  // "postpass": the output / 32
        {28, 120, 68}, // "rcas"
        {2, (Fsr411::PostPassExtent(1, 1920, 1080, 1920) + 64) / 64, 1}, // "pass0_post"
    };
    // Streaming the index names the failing pass in the test output.
    for (const Case& c : cases) {
        const auto size = impl.DispatchOf(c.index, f);
        EXPECT_EQ(size[0], c.x) << c.index;
        EXPECT_EQ(size[1], c.y) << c.index;
    }
}

TEST(Fsr411Replay, SizesVariantsAndOutput) {
    Rig rig{16, 16, 32, 32};
    rig.Fill(0.25f, 0.5f, 0.75f);
    Fsr411::Upscaler up = Make(OwnFolder(), true);
    // reset clears history on the first frame; a flat input must come out flat within 0.01 at any
    // pixel, corners included.
    ASSERT_TRUE(rig.Run(up, [](Fsr411::Frame& f) { f.reset = 1; })) << up.Error();
    EXPECT_EQ(up.Describe(), "t1080_m0 output 32x32");
    EXPECT_NEAR(rig.Out(5, 9, 0), 0.25f, 0.01f);
    EXPECT_NEAR(rig.Out(30, 31, 1), 0.5f, 0.01f);
    EXPECT_NEAR(rig.Out(0, 0, 2), 0.75f, 0.01f);
    // Sharpening (post-pass into image 3, rcas into the output) and auto exposure.
    ASSERT_TRUE(rig.Run(up, [](Fsr411::Frame& f) {
        f.sharpen = 1;
        f.sharpness = 0.7f;
        f.autoExposure = 1;
        f.secondModel = 1;
    })) << up.Error();
    EXPECT_EQ(up.Describe(), "t1080_m1 output 32x32");
    EXPECT_NEAR(rig.Out(7, 7, 1), 0.5f, 0.02f);
    // Sizes.
    struct Case {
        Fsr411::Size render, output;
        const char* error;
    };
    // Each unsupported pair makes Record return false, and the error names the sizes as render ->
    // output.
    const Case cases[] = {
        {{16, 16}, {3840, 2161}, "unsupported size 16x16 -> 3840x2161"},
        {{33, 16}, {32, 32}, "unsupported size 33x16 -> 32x32"},
        {{16, 33}, {32, 32}, "unsupported size 16x33 -> 32x32"},
        {{0, 16}, {32, 32}, "unsupported size 0x16 -> 32x32"},
    };
    // The upscaler is reused after each refusal, so a failed Record leaves it usable for the next
    // case.
    for (const Case& c : cases) {
        EXPECT_FALSE(rig.Run(up, [&](Fsr411::Frame& f) {
            f.renderSize = c.render;
            f.outputSize = c.output;
        }));
        EXPECT_EQ(up.Error(), c.error);
    }
}

TEST(Fsr411Replay, TierByOutputSize) {
    // 1921 x 1080 takes the 2160 tier (its larger scratch buffer); nothing is recorded for it
    // here beyond the load, which the description shows.
    Rig rig{16, 16, 1921, 1080};
    rig.Fill(0.5f, 0.5f, 0.5f);
    Fsr411::Upscaler up = Make(OwnFolder(), true);
    // The tier appears as the t-prefix in Describe, after the model has loaded from the chosen
    // tier's folder.
    ASSERT_TRUE(rig.Run(up, [](Fsr411::Frame& f) { f.reset = 1; })) << up.Error();
    EXPECT_EQ(up.Describe(), "t2160_m0 output 1921x1080");
}

TEST(Fsr411Replay, AssetFaults) {
    Rig rig{8, 8, 16, 16};
    rig.Fill(0.5f, 0.5f, 0.5f);
    {
        FolderCopy copy{"short"};
        std::vector<uint8_t> init = ReadBytes((copy.path / "t1080_m0/initializer.bin").string());
        // Dropping one byte gives the initializer the wrong length, which is reported as "missing
        // or wrong".
        init.pop_back();
        copy.Replace("t1080_m0/initializer.bin", init);
        // own = false, because an edited copy would otherwise be refused against the manifest
        // first.
        Fsr411::Upscaler up = Make(copy.path.string(), false);
        EXPECT_FALSE(rig.Run(up, [](Fsr411::Frame&) {}));
        EXPECT_EQ(up.Error(), "missing or wrong " +
                                  (copy.path / "t1080_m0/initializer.bin").string() +
                                  " (build the fsr4_assets target)");
    }
    {
        FolderCopy copy{"absent"};
        // A missing module is reported with the plain "missing" message.
        fs::remove(copy.path / "t1080_m0/pass7.spv");
        Fsr411::Upscaler up = Make(copy.path.string(), false);
        EXPECT_FALSE(rig.Run(up, [](Fsr411::Frame&) {}));
        EXPECT_EQ(up.Error(), "missing " + (copy.path / "t1080_m0/pass7.spv").string() +
                                  " (build the fsr4_assets target)");
    }
    {
        FolderCopy copy{"junk"};
        // 64 filler bytes with no SPIR-V header are refused before validation, with the "not
        // SPIR-V" message.
        copy.Replace("t1080_m0/spd.spv", std::vector<uint8_t>(64, 0x11));
        Fsr411::Upscaler up = Make(copy.path.string(), false);
        EXPECT_FALSE(rig.Run(up, [](Fsr411::Frame&) {}));
        EXPECT_EQ(up.Error(), (copy.path / "t1080_m0/spd.spv").string() + ": not SPIR-V");
    }
    {
        // A valid header over a truncated body fails the validator before any GPU object.
        FolderCopy copy{"cut"};
        std::vector<uint8_t> spv = ReadBytes((copy.path / "t1080_m0/rcas.spv").string());
        // Division binds tighter than &: half the size is rounded down to whole 32-bit words, so
        // the header still parses and only the validator can catch the cut body.
        spv.resize(spv.size() / 2 & ~size_t{3});
        copy.Replace("t1080_m0/rcas.spv", spv);
        Fsr411::Upscaler up = Make(copy.path.string(), false);
        EXPECT_FALSE(rig.Run(up, [](Fsr411::Frame&) {}));
        // rfind at position 0 is a prefix test; the validator's own message follows the path.
        EXPECT_EQ(up.Error().rfind(
                      "invalid SPIR-V asset " + (copy.path / "t1080_m0/rcas.spv").string(), 0),
                  0u)
            << up.Error();
    }
    {
        // The same modules in a copy are used (with one warning); the build's own set must
        // match its manifest, so a copy presented as the own set is refused file by file.
        FolderCopy copy{"tampered"};
        // Appending one zero word changes the file's bytes, so its content no longer matches the
        // manifest.
        std::vector<uint8_t> spv = ReadBytes((copy.path / "t1080_m0/prepass.spv").string());
        spv.push_back(0);
        spv.push_back(0);
        spv.push_back(0);
        spv.push_back(0);
        copy.Replace("t1080_m0/prepass.spv", spv);
        Fsr411::Upscaler strict = Make(copy.path.string(), true);
        EXPECT_FALSE(rig.Run(strict, [](Fsr411::Frame&) {}));
        EXPECT_EQ(strict.Error(), "refused " + (copy.path / "t1080_m0/prepass.spv").string() +
                                      ": it differs from this build's manifest");
    }
}

TEST(Fsr411Replay, BindsByNameOnly) {
    Rig rig{8, 8, 16, 16};
    rig.Fill(0.5f, 0.5f, 0.5f);
    {
        FolderCopy copy{"unknown"};
        // The fixture declares a resource named r_mystery; the error names the pass and the
        // resource.
        copy.Replace("t1080_m0/postpass.spv", Fixture("replay_case1.spv"));
        Fsr411::Upscaler up = Make(copy.path.string(), false);
        EXPECT_FALSE(rig.Run(up, [](Fsr411::Frame&) {}));
        EXPECT_EQ(up.Error(), "postpass: unknown resource r_mystery");
    }
    {
        FolderCopy copy{"shared"};
        // Record succeeding with this fixture in postpass's place shows that resources are bound
        // by their names.
        copy.Replace("t1080_m0/postpass.spv", Fixture("replay_case2.spv"));
        Fsr411::Upscaler up = Make(copy.path.string(), false);
        EXPECT_TRUE(rig.Run(up, [](Fsr411::Frame&) {})) << up.Error();
    }
}

} // namespace
