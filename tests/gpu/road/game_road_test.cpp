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
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/common/optimization_toggles.h"
#include "tests/gpu/road/road_rig.h"
#include "tests/runtime/child_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kGuest = std::string(KV8_BINARY_DIR) + "/tests/data/game_guest";
const std::string kReference = std::string(KV8_TEST_SOURCE_DIR) + "/game_reference.py";
/// The optimization toggle bit that, set by default, keeps the bind helper from forking.
constexpr unsigned kBindHelperToggleBit = 30;
/// The guest draws 8 frames; its fetch shader changes at frame 4, so the dump covers both.
constexpr int kDumpedFrames = 6;

using RoadRig::GuestRun;

GuestRun RunGuest(const std::string& display, const fs::path& user, const fs::path& dumps,
                  std::vector<std::string> env = {}) {
    return RoadRig::RunGuest(RoadRig::kHost, kGuest, kGuest + "/boot.bin", display, user, dumps,
                             kDumpedFrames, std::move(env));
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

class GameRoad : public RoadRig::Fixture {
protected:
    GameRoad() : Fixture(kGuest + "/boot.bin", "kv8_game_road_") {}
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
