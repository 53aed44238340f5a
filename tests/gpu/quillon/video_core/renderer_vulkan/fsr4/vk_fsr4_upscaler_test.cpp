// The FSR 4 front end on lavapipe (device facts filled in for tests) with the build's assets:
// both paths, asset folders and their checks, problems, frame retirement and rebuilds.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "gpu/shim/settings/vt_settings.h"
#include "tests/gpu/quillon/video_core/renderer_vulkan/fsr4/fsr4_test_rig.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_assets.h"
#include "video_core/renderer_vulkan/fsr4/fsr4_model.h"
#include "video_core/renderer_vulkan/fsr4/vk_fsr4_upscaler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace {

using namespace Fsr4Test;
namespace fs = std::filesystem;
using Vulkan::Fsr4Upscaler;

// Joins the build's asset root with a set folder name, so Own("fsr4_shaders") is
// AssetRoot()/fsr4_shaders as a string.
std::string Own(const char* set) {
    return (fs::path{AssetRoot()} / set).string();
}

/// The captured output, shown when the test has failed (failures inside a capture land in it).
std::string Captured() {
    // Ends the capture begun by the last testing::internal::CaptureStdout, so each call must
    // follow exactly one CaptureStdout; the text is echoed to stderr only on failure because
    // otherwise it would be swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    if (testing::Test::HasFailure()) {
        std::fprintf(stderr, "%s", out.c_str());
    }
    return out;
}

// Counts matches that may overlap, since the next search starts one character after the last hit:
// Count("aaa", "aa") is 2. The tests use it to check that a log line appears exactly once.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

/// A copy of the build's v07 set in `where`, removed again at the end.
struct SetCopy {
    // Any leftover folder from an earlier run is removed first, so the copy holds exactly the
    // build's set and nothing stale.
    explicit SetCopy(fs::path where) : path{std::move(where)} {
        fs::remove_all(path);
        fs::copy(Own("fsr4_shaders"), path, fs::copy_options::recursive);
    }
    // Uses the error_code overload so a failed removal cannot throw out of the destructor.
    ~SetCopy() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Creates missing parent folders (such as opt/) and truncates, so the file holds exactly
    // `bytes` afterwards.
    void Write(const std::string& relative, const std::vector<uint8_t>& bytes) const {
        fs::create_directories((path / relative).parent_path());
        std::ofstream f{path / relative, std::ios::binary | std::ios::trunc};
        f.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    fs::path path;
};

// The process id in the name keeps test processes that run at the same time from sharing a scratch
// folder.
fs::path Scratch(const char* name) {
    return fs::temp_directory_path() /
           (std::string{"kv8_fsr4_front_"} + name + "_" + std::to_string(::getpid()));
}

// Shared inputs for every test: a 16x16 colour image of one flat colour, depth and motion images
// of the same size, and a 32x32 output, so each frame is a 2x upscale.
struct Rig {
    Rig() {
        // Four halves per texel in RGBA order, so texel i starts at half i * 4.
        auto* px = reinterpret_cast<uint16_t*>(color.host.Data());
        for (u64 i = 0; i < 16 * 16; ++i) {
            px[i * 4] = ToHalf(0.2f);
            px[i * 4 + 1] = ToHalf(0.4f);
            px[i * 4 + 2] = ToHalf(0.6f);
            px[i * 4 + 3] = ToHalf(1.0f);
        }
        // The colour is uploaded once, before any frame reads it.
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) { color.Upload(cmd); });
        ::unsetenv("VT_FSR4_OPT");
        ::setenv("VT_FSR4_DIR", Own("fsr4_shaders").c_str(), 1);
        ::setenv("VT_FSR411_DIR", Own("fsr4_411").c_str(), 1);
        // The setting is process-wide. Value 2 gives the v07 path seen in the first test's log,
        // and a test that stores another value puts 2 back at its end.
        VtSettings::Get().upscaler.store(2);
    }

    // Every frame starts with reset set, so history is discarded. Loops that want accumulation
    // clear it themselves.
    Fsr4Upscaler::Frame Frame(s32 preset = 1) {
        Fsr4Upscaler::Frame f;
        f.command_buffer = scheduler.CommandBuffer();
        f.color = {color.image, color.view, 16, 16};
        f.depth = {depth.image, depth.view, 16, 16};
        f.motion = {motion.image, motion.view, 16, 16};
        f.output = {output.image, output.view, 32, 32};
        f.render_width = 16;
        f.render_height = 16;
        f.preset = preset;
        f.reset = true;
        return f;
    }
    // Finish waits for all submitted work, so the download sees the finished output. Texel (x, y)
    // channel c is half (y * 32 + x) * 4 + c; for example (20, 3, 1) is (96 + 20) * 4 + 1 = 465.
    float Out(u32 x, u32 y, int c) {
        scheduler.Finish();
        VkTest::RunOnce(Instance(), [&](vk::CommandBuffer cmd) { output.Download(cmd); });
        return Half(reinterpret_cast<const uint16_t*>(output.host.Data())[(y * 32 + x) * 4 + c]);
    }

    // Declared first, so it is built before the images and destroyed after them.
    Vulkan::Scheduler scheduler{Instance()};
    Image color{vk::Format::eR16G16B16A16Sfloat, 16, 16, 8};
    Image depth{vk::Format::eR32Sfloat, 16, 16, 4};
    Image motion{vk::Format::eR16G16Sfloat, 16, 16, 4};
    Image output{vk::Format::eR16G16B16A16Sfloat, 32, 32, 8};
};

TEST(Fsr4FrontEnd, V07UpscalesAndRebuildsOnPresetChange) {
    Rig rig;
    testing::internal::CaptureStdout();
    {
        Fsr4Upscaler up{Instance(), rig.scheduler};
        // Problem() can be null, and streaming a null char pointer is undefined, hence the guard.
        ASSERT_TRUE(up.Record(rig.Frame(1))) << (up.Problem() ? up.Problem() : "");
        EXPECT_EQ(up.Problem(), nullptr);
        EXPECT_EQ(g_fsr4_backend_interface, nullptr);
        // The input is one flat colour, so the upscaled green stays at 0.4 anywhere in the output.
        EXPECT_NEAR(rig.Out(20, 3, 1), 0.4f, 0.01f);
        // Many frames: slots are retired by ticks, three at most in flight.
        for (int i = 0; i < 10; ++i) {
            // Frames after the first keep history and toggle sharpening and auto exposure, so
            // several variants run on the same slots.
            Fsr4Upscaler::Frame f = rig.Frame(1);
            f.reset = false;
            f.sharpen = i % 2 == 0;
            f.sharpness = 0.5f;
            f.auto_exposure = i % 3 == 0;
            ASSERT_TRUE(up.Record(f));
            // Each frame is flushed so it gets its own tick, which is what lets the upscaler
            // retire its slots.
            rig.scheduler.Flush();
        }
        EXPECT_NEAR(rig.Out(7, 30, 2), 0.6f, 0.02f);
        // Preset 2 selects a different model, which rebuilds the upscaler and logs the balanced
        // line once.
        ASSERT_TRUE(up.Record(rig.Frame(2)));
        rig.scheduler.Flush();
        ASSERT_TRUE(up.Record(rig.Frame(7))); // clamped to 4
        rig.scheduler.Flush();
        EXPECT_FALSE(up.Fatal());
    }
    // Read after the upscaler is destroyed, so everything it printed is included.
    const std::string out = Captured();
    // Each model line appears once although preset 1 was recorded eleven times: an unchanged
    // preset does not print again. No optimised passes are used and no asset mismatch is reported.
    EXPECT_EQ(Count(out, "Upscaler: FSR 4 v07 INT8 quality model, 1080 tier, output 32x32\n"), 1u)
        << out;
    EXPECT_EQ(Count(out, "Upscaler: FSR 4 v07 INT8 balanced model, 1080 tier, output 32x32\n"), 1u);
    EXPECT_EQ(Count(out, "ultraperf model"), 1u);
    EXPECT_EQ(Count(out, "passes from"), 0u);
    EXPECT_EQ(Count(out, "differ from this build"), 0u);
}

TEST(Fsr4FrontEnd, OptimisedFolderAndMissingFiles) {
    Rig rig;
    // A scratch copy of the set with one optimised module placed in opt/, copied from the plain
    // pass of the same name.
    const SetCopy copy{Scratch("opt")};
    copy.Write("opt/fsr4_model_v07_i8_quality_1080_pre.spv",
               ReadBytes(Own("fsr4_shaders") + "/fsr4_model_v07_i8_quality_1080_pre.spv"));
    ::setenv("VT_FSR4_DIR", copy.path.c_str(), 1);
    testing::internal::CaptureStdout();
    {
        ::setenv("VT_FSR4_OPT", "0", 1);
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_TRUE(up.Record(rig.Frame(1)));
    }
    std::string out = Captured();
    EXPECT_EQ(Count(out, "passes from"), 0u) << out;
    testing::internal::CaptureStdout();
    {
        ::unsetenv("VT_FSR4_OPT");
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_TRUE(up.Record(rig.Frame(1)));
    }
    out = Captured();
    // With the variable unset, the one module in opt/ is used, and the log names the folder it
    // came from.
    EXPECT_EQ(Count(out, "Upscaler: FSR 4, 1 passes from " + copy.path.string() + "/opt/\n"), 1u)
        << out;
    // An invalid optimised module is refused before anything is made.
    copy.Write("opt/fsr4_model_v07_i8_quality_1080_pre.spv", std::vector<uint8_t>(64, 0));
    {
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_FALSE(up.Record(rig.Frame(1)));
        EXPECT_TRUE(up.Fatal());
        // rfind(prefix, 0) == 0 checks that Problem() starts with the prefix; the detail after it
        // is not checked.
        EXPECT_EQ(std::string{up.Problem()}.rfind(
                      "invalid SPIR-V asset fsr4_model_v07_i8_quality_1080_pre.spv: ", 0),
                  0u)
            << up.Problem();
    }
    // Missing in both places: the plain path, printed once however often it happens.
    fs::remove(copy.path / "opt/fsr4_model_v07_i8_quality_1080_pre.spv");
    // The plain pass5 module is removed too, so the failure names the plain path rather than the
    // opt/ one.
    fs::remove(copy.path / "fsr4_model_v07_i8_quality_1080_pass5.spv");
    testing::internal::CaptureStdout();
    {
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_FALSE(up.Record(rig.Frame(1)));
        // A second Record fails the same way. The log count below shows the problem is printed
        // only once.
        EXPECT_FALSE(up.Record(rig.Frame(1)));
        const std::string expected = "missing " + copy.path.string() +
                                     "/fsr4_model_v07_i8_quality_1080_pass5.spv"
                                     " (build the fsr4_assets target)";
        EXPECT_EQ(up.Problem(), expected);
        EXPECT_TRUE(up.Fatal());
    }
    out = Captured();
    EXPECT_EQ(Count(out, "Upscaler: FSR 4 unavailable: missing "), 1u) << out;
}

TEST(Fsr4FrontEnd, OwnSetResolvesNextToTheExecutableAndMustMatch) {
    Rig rig;
    const fs::path exe = Fsr4Assets::ExecutableDirectory();
    ASSERT_FALSE(exe.empty());
    // Placed beside the test executable, where the own set is looked for; SetCopy removes it again
    // when the test ends.
    const SetCopy copy{exe / "fsr4_shaders"};
    const fs::path cwd = fs::current_path();
    // Moving to the temp folder means a relative lookup could not succeed through the working
    // directory.
    fs::current_path(fs::temp_directory_path()); // the working directory plays no part
    ::unsetenv("VT_FSR4_DIR");
    testing::internal::CaptureStdout();
    {
        // With no VT_FSR4_DIR, the set beside the executable is found.
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_TRUE(up.Record(rig.Frame(1))) << (up.Problem() ? up.Problem() : "");
    }
    {
        // A relative folder is taken below the executable's folder too.
        ::setenv("VT_FSR4_DIR", "fsr4_shaders", 1);
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_TRUE(up.Record(rig.Frame(1)));
        ::unsetenv("VT_FSR4_DIR");
    }
    std::string out = Captured();
    // The copy is identical to the build's set, so no mismatch warning is printed.
    EXPECT_EQ(Count(out, "differ from this build"), 0u) << out;
    // One tampered weight blob: the own set is refused; named explicitly it is used with one
    // warning.
    std::vector<uint8_t> weights =
        ReadBytes((copy.path / "fsr4_model_v07_i8_quality_pre_weights.bin").string());
    // Flips the lowest bit of byte 100 of the weights, so the file no longer matches the build's
    // manifest.
    weights[100] ^= 1;
    copy.Write("fsr4_model_v07_i8_quality_pre_weights.bin", weights);
    {
        // Found by default, the altered set is refused outright, and the problem names the file.
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_FALSE(up.Record(rig.Frame(1)));
        EXPECT_TRUE(up.Fatal());
        EXPECT_EQ(std::string{up.Problem()},
                  "refused " + copy.path.string() +
                      "/fsr4_model_v07_i8_quality_pre_weights.bin: it differs from this "
                      "build's manifest");
    }
    testing::internal::CaptureStdout();
    {
        ::setenv("VT_FSR4_DIR", copy.path.c_str(), 1);
        // Named explicitly through VT_FSR4_DIR, the same altered set is used, with one warning in
        // the log.
        Fsr4Upscaler up{Instance(), rig.scheduler};
        EXPECT_TRUE(up.Record(rig.Frame(1)));
    }
    out = Captured();
    EXPECT_EQ(Count(out, "differ from this build's own set; using them"), 1u) << out;
    fs::current_path(cwd);
}

TEST(Fsr4FrontEnd, WeightSizesAndProblemsPrintedOnce) {
    Rig rig;
    const SetCopy copy{Scratch("weights")};
    // A weights file of 89215 zero bytes, whose size the model rejects.
    copy.Write("fsr4_model_v07_i8_quality_initializers.bin", std::vector<uint8_t>(89215, 0));
    ::setenv("VT_FSR4_DIR", copy.path.c_str(), 1);
    testing::internal::CaptureStdout();
    // Recorded twice on the same upscaler; the log still holds the problem once.
    Fsr4Upscaler up{Instance(), rig.scheduler};
    EXPECT_FALSE(up.Record(rig.Frame(1)));
    EXPECT_FALSE(up.Record(rig.Frame(1)));
    const std::string out = Captured();
    EXPECT_STREQ(up.Problem(), "model weights have an unexpected size");
    EXPECT_EQ(Count(out, "Upscaler: FSR 4 unavailable: model weights have an unexpected size\n"),
              1u);
    // Output sizes beyond the model's.
    Fsr4Upscaler big{Instance(), rig.scheduler};
    Fsr4Upscaler::Frame f = rig.Frame(1);
    // An output 7681 texels wide is beyond what the v07 model accepts.
    f.output.width = 7681;
    EXPECT_FALSE(big.Record(f));
    EXPECT_STREQ(big.Problem(), "output size is not supported by the v07 model");
}

TEST(Fsr4FrontEnd, ReplayKeepsEightFramesInFlight) {
    Rig rig;
    // Value 3 gives the FSR 4.1.1 replay path, as the log lines at the end show.
    VtSettings::Get().upscaler.store(3);
    // A gate the GPU waits on before any of these frames: no progress until the host opens it.
    const vk::Device device = Instance().GetDevice();
    // A timeline semaphore starting at 0. Each submission below waits for value 1, so the GPU
    // finishes nothing until the host signals it.
    vk::SemaphoreTypeCreateInfo type{.semaphoreType = vk::SemaphoreType::eTimeline,
                                     .initialValue = 0};
    auto [r, gate] = device.createSemaphore(vk::SemaphoreCreateInfo{.pNext = &type});
    ASSERT_EQ(r, vk::Result::eSuccess);
    testing::internal::CaptureStdout();
    {
        Fsr4Upscaler up{Instance(), rig.scheduler};
        // The tick the first of the blocked frames is submitted on.
        const u64 first = rig.scheduler.CurrentTick();
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(up.Record(rig.Frame(1))) << up.Problem();
            Vulkan::SubmitInfo info;
            info.AddWait(gate, 1);
            rig.scheduler.Flush(info);
        }
        std::atomic<bool> done{false};
        bool ok = false;
        // The ninth Record runs on its own thread because it has to block until the first frame's
        // tick completes: eight frames are already in flight.
        std::thread ninth{[&] {
            ok = up.Record(rig.Frame(1));
            done = true;
        }};
        // A fixed pause long enough for the thread to reach its wait; done must still be false
        // afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(done.load()); // waiting for the first frame's tick
        // Confirms the GPU has not reached even the first frame, so the block was real.
        EXPECT_LT(rig.scheduler.GpuTick(), first);
        // A host-side signal releases all eight waiting submissions, which lets the ninth Record
        // go on.
        ASSERT_EQ(device.signalSemaphore(vk::SemaphoreSignalInfo{.semaphore = gate, .value = 1}),
                  vk::Result::eSuccess);
        ninth.join();
        EXPECT_TRUE(ok);
        EXPECT_GE(rig.scheduler.GpuTick(), first);
        // Flat input, so the red channel stays 0.2.
        EXPECT_NEAR(rig.Out(12, 12, 0), 0.2f, 0.01f);
        // The second model: a new variant once the submitted frames are done.
        for (int i = 0; i < 3; ++i) {
            // Preset 4 needs the second replay variant (m1 in the log), built once the submitted
            // frames are done.
            ASSERT_TRUE(up.Record(rig.Frame(4))) << up.Problem();
            rig.scheduler.Flush();
        }
        EXPECT_NEAR(rig.Out(20, 5, 1), 0.4f, 0.01f);
    }
    const std::string out = Captured();
    // Each replay variant is logged exactly once across all twelve frames.
    EXPECT_EQ(Count(out, "Upscaler: FSR 4.1.1 replay, t1080_m0 output 32x32\n"), 1u) << out;
    EXPECT_EQ(Count(out, "Upscaler: FSR 4.1.1 replay, t1080_m1 output 32x32\n"), 1u) << out;
    // Destroyed only after the upscaler's scope has closed and Out() has waited for all work, so
    // no submission still waits on it.
    device.destroySemaphore(gate);
    // Missing replay assets are fatal.
    ::setenv("VT_FSR411_DIR", Scratch("nothing").c_str(), 1);
    Fsr4Upscaler none{Instance(), rig.scheduler};
    EXPECT_FALSE(none.Record(rig.Frame(1)));
    EXPECT_TRUE(none.Fatal());
    EXPECT_EQ(std::string{none.Problem()}.rfind("FSR 4.1.1: missing ", 0), 0u) << none.Problem();
    // Restores the process-wide setting for the tests that follow.
    VtSettings::Get().upscaler.store(2);
}

} // namespace
