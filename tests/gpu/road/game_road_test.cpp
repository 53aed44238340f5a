// The road as a game drives it: the game-shaped guest (tests/data/game_guest_src) runs on the
// host with its window, on lavapipe under a private virtual display, with the frame dump on.
// Its vertex shader calls a fetch shader over a vertex-buffer table with two vertex buffers, it
// draws with 16-bit and 32-bit index buffers, a restart index and instances, samples a texture
// through a resource table, and rewrites its fetch shader in place halfway through. Each dumped
// frame is compared with the same frame drawn independently in Python (numpy).

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/common/optimization_toggles.h"
#include "tests/runtime/child_process.h"
#include "tests/support/virtual_display.h"

namespace fs = std::filesystem;

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kGuest = std::string(KV8_BINARY_DIR) + "/tests/data/game_guest";
const std::string kReference = std::string(KV8_TEST_SOURCE_DIR) + "/game_reference.py";
/// The optimization toggle bit that, set by default, keeps the bind helper from forking.
constexpr unsigned kBindHelperToggleBit = 30;
/// The guest draws 8 frames; its fetch shader changes at frame 4, so the dump covers both.
constexpr int kDumpedFrames = 6;

struct GuestRun {
    ChildResult result;
    std::string log; ///< standard output and error together
};

GuestRun RunGuest(const std::string& display, const fs::path& user, const fs::path& dumps,
                  std::vector<std::string> env = {}) {
    fs::create_directories(dumps);
    const fs::path trigger = dumps / "trigger";
    std::FILE* f = std::fopen(trigger.c_str(), "w");
    if (f != nullptr) {
        std::fclose(f);
    }
    env.insert(env.end(),
               {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11",
                "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", "LP_NUM_THREADS=2",
                "VT_WINDOW_SIZE=1920x1080", "VT_FRAME_DUMP_TRIGGER=" + trigger.string(),
                "VT_FRAME_DUMP_BURST=" + std::to_string(kDumpedFrames),
                "VT_DUMP_DIR=" + dumps.string(), "VT_PIPELINE_CACHE=1"});
    GuestRun run;
    run.result = RunChild(
        {kHost, kGuest + "/boot.bin", "--app0", kGuest + "/app0", "--user", user.string()}, env);
    run.log = run.result.out + "\n" + run.result.err;
    return run;
}

/// The guest's checks held, nothing went wrong on the way, and the dumped frames match the
/// independent drawing.
void ExpectFramesMatch(const GuestRun& run, const fs::path& dumps) {
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
    const ChildResult reference =
        RunChild({KV8_PYTHON, kReference, dumps.string(), std::to_string(kDumpedFrames)});
    EXPECT_EQ(reference.exit_code, 0) << reference.out << reference.err << "\n" << run.log;
}

class GameRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access((kGuest + "/boot.bin").c_str(), R_OK), 0) << kGuest;
        if (display.Name().empty()) {
            GTEST_SKIP() << "no virtual display could be started (Xvfb)";
        }
        root = fs::temp_directory_path() / ("kv8_game_road_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        if (!HasFailure() && !root.empty()) {
            fs::remove_all(root);
        }
    }
    TestSupport::VirtualDisplay display;
    fs::path root;
};

// A cold start under the validation layer, then a warm start that takes every pipeline from the
// cache (its prebuild replays the recorded fetch-shader data): both draw the reference frames.
// The warm start binds textures on the bind helper thread (VT_TEXTURE_HELPER=1, with the
// optimization toggle that keeps the helper out cleared), which must not change a pixel.
TEST_F(GameRoad, FramesMatchTheIndependentDrawingColdAndWarm) {
    const GuestRun cold =
        RunGuest(display.Name(), root / "user", root / "cold", {"VT_VK_VALIDATION=1"});
    ExpectFramesMatch(cold, root / "cold");
    EXPECT_EQ(cold.log.find("GPU: shader compiles 0\n"), std::string::npos) << cold.log;

    const fs::path toggles = root / "toggles";
    std::FILE* f = std::fopen(toggles.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%llu\n",
                 static_cast<unsigned long long>(kRuntimeDefaultDisabledOptimizations &
                                                 ~(std::uint64_t{1} << kBindHelperToggleBit)));
    std::fclose(f);
    const GuestRun warm = RunGuest(display.Name(), root / "user", root / "warm",
                                   {"VT_TEXTURE_HELPER=1", "VT_TOGGLE_FILE=" + toggles.string()});
    ExpectFramesMatch(warm, root / "warm");
    EXPECT_NE(warm.log.find("GPU: shader compiles 0\n"), std::string::npos) << warm.log;
}

} // namespace
