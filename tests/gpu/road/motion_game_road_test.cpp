// Per-object motion on the road as a game drives it: the motion guest (tests/data/motion_guest_src)
// runs on the host with its window, on lavapipe under a private virtual display, with TAA at a
// fixed render size and object motion on. Its scene pass draws into three render targets and
// depth, through a fetch shader over an unchanging vertex-buffer table, each object placed by the
// clip matrix of its own 144-byte constant buffer: the background's and a static object's
// constants stay the same, a third object's move it every frame. The upscaler dumps the object
// motion its scaled run read (with the depth and the motion it took), and each dump is compared
// with the same frame drawn independently in Python (numpy), for a cold and a warm start.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/gpu/road/road_rig.h"
#include "tests/runtime/child_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kGuest = std::string(KV8_BINARY_DIR) + "/tests/data/motion_guest";
const std::string kReference = std::string(KV8_TEST_SOURCE_DIR) + "/motion_reference.py";
/// The upscaler's dump starts at its 30th scaled run after the trigger file appeared. The scaled
/// run needs the camera of this frame and the one before: the first display pass restarts the
/// camera, so guest frame 1 finds it without a previous one and frame 2 has the first run; the
/// dumps are of guest frames 31 and 32 (the guest draws 34).
constexpr int kFirstDumpedFrame = 31;
constexpr int kDumpedFrames = 2;
constexpr int kWidth = 640;
constexpr int kHeight = 360;

using RoadRig::GuestRun;

/// Runs the guest with the saves under `root`/user and its dumps under `root`/`run`.
GuestRun RunGuest(const std::string& display, const fs::path& root, const std::string& run_name,
                  std::vector<std::string> env) {
    const fs::path dumps = root / run_name / "dumps";
    fs::create_directories(dumps);
    const fs::path trigger = root / run_name / "trigger";
    RoadRig::Touch(trigger);
    GuestRun run = RoadRig::RunWindowed(
        RoadRig::kHost, kGuest, kGuest + "/boot.bin", display, root / "user", std::move(env),
        {"VT_WINDOW_SIZE=320x180", "VT_PIPELINE_CACHE=1", "VT_AA=taa", "VT_JITTER=0",
         "VT_OBJECT_MOTION=1", "VT_RENDER_RES=640x360", "VT_OUTPUT_RES=640x360",
         "VT_MOTION_SELECT_LOG=1", "VT_DUMP_TRIGGER=" + trigger.string(),
         "VT_DUMP_FRAMES=" + std::to_string(kDumpedFrames), "VT_DUMP_DIR=" + dumps.string()});
    EXPECT_FALSE(fs::exists(trigger)) << "the dump never started\n" << run.log;
    return run;
}

/// The guest's checks held, nothing went wrong on the way, the scene pass's draws were made
/// object-motion draws for their 144-byte constant buffer, the camera was found in it, and every
/// dump is whole and matches the independent drawing (`all` when the gate is off).
void ExpectMotionMatches(const GuestRun& run, const fs::path& root, bool all) {
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
    EXPECT_NE(run.log.find(" ON , buffers (size/stride): 144/16"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Camera motion: KV8 camera found (projection 1.0000 2.0000 1.000000 "
                           "-0.5000, viewport 320 -180 1 0"),
              std::string::npos)
        << run.log;
    const fs::path dumps = root / "dumps";
    const std::string size = std::to_string(kWidth) + "x" + std::to_string(kHeight);
    const std::uintmax_t pixels = std::uintmax_t{kWidth} * kHeight;
    for (int n = 0; n < kDumpedFrames; ++n) {
        char prefix[8];
        std::snprintf(prefix, sizeof(prefix), "f%03d_", n);
        const std::pair<std::string, std::uintmax_t> files[] = {
            {"objects_" + size + "_rgba32f.raw", pixels * 16},
            {"depth_" + size + "_f32.raw", pixels * 4},
            {"motion_" + size + "_rg16f.raw", pixels * 4},
        };
        for (const auto& [name, bytes] : files) {
            const fs::path path = dumps / (prefix + name);
            ASSERT_TRUE(fs::exists(path)) << path << "\n" << run.log;
            EXPECT_EQ(fs::file_size(path), bytes) << path;
        }
    }
    std::vector<std::string> args{KV8_PYTHON, kReference, dumps.string(),
                                  std::to_string(kFirstDumpedFrame), std::to_string(kDumpedFrames)};
    if (all) {
        args.push_back("--all");
    }
    const ChildResult reference = RunChild(args);
    EXPECT_EQ(reference.exit_code, 0) << reference.out << reference.err << "\n" << run.log;
}

class MotionGameRoad : public RoadRig::Fixture {
protected:
    MotionGameRoad() : Fixture(kGuest + "/boot.bin", "kv8_motion_road_") {}
};

// A cold start under the validation layer: the moving object's draws pass the constant-buffer
// gate and get draw records, so its pixels carry its move (and the found flag); the background's
// and the static object's constants never change, so the gate keeps them without records (zero
// motion, no found flag). Then a warm start (its pipelines from the cache, except the
// object-motion vertex stages, which the cache never hands out) with the gate off
// (VT_OBJECT_MOTION_ALL=1): every draw gets records, and the static ones find their previous
// positions too, with zero motion.
TEST_F(MotionGameRoad, GatedColdStartAndUngatedWarmStartMatchNumpy) {
    const GuestRun cold = RunGuest(display.Name(), root, "cold", {"VT_VK_VALIDATION=1"});
    ExpectMotionMatches(cold, root / "cold", false);
    const GuestRun warm = RunGuest(display.Name(), root, "warm", {"VT_OBJECT_MOTION_ALL=1"});
    ExpectMotionMatches(warm, root / "warm", true);
}

} // namespace
