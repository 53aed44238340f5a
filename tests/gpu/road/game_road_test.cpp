// The road as a game drives it: the game-shaped guest (tests/data/game_guest_src) runs on the
// host with its window, on lavapipe under a private virtual display, with the frame dump on.
// Its vertex shader calls a fetch shader over a vertex-buffer table with two vertex buffers, it
// draws with 16-bit and 32-bit index buffers, a restart index and instances, samples a texture
// through a resource table, and rewrites its fetch shader in place halfway through. Its compute
// dispatches show in the frames whether the host recognised them (a copy, a clear, a metadata
// update it skips and a fast clear on the next pass) or ran them (a clear over a depth target,
// metadata shaders with a XOR or a read). Its movie variant decodes a movie picture and shows it
// through the game's video-output conversion shader, which the host stretches over the display
// buffer at the game's resolution. Each dumped frame is compared with the same frame drawn
// independently in Python (numpy).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
/// The guest's frames, each with two draws of its one texture (a hidden one, then the visible
/// one, which finds the texture already current in the frame).
constexpr unsigned long kGuestFrames = 8;
/// The host's line at exit with the number of textures the bind helper bound.
constexpr const char* kHelperTextures = "GPU: textures bound on the bind helper ";
/// The helper binds at least the visible draw's texture in every frame but the first two (in
/// those the texture's image is made during the frame, after the helper was asked).
constexpr unsigned long kHelperTexturesAtLeast = kGuestFrames - 2;
/// The movie variant draws 3 frames.
constexpr int kMovieFrames = 3;

using RoadRig::GuestRun;

GuestRun RunGuest(const std::string& display, const fs::path& user, const fs::path& dumps,
                  std::vector<std::string> env = {}, const std::string& boot = "boot.bin",
                  int frames = kDumpedFrames) {
    return RoadRig::RunGuest(RoadRig::kHost, kGuest, kGuest + "/" + boot, display, user, dumps,
                             frames, std::move(env));
}

/// The guest's checks held, nothing went wrong on the way, and the dumped frames match the
/// independent drawing (`options` go to the reference script).
void ExpectFramesMatch(const GuestRun& run, const fs::path& dumps, int frames = kDumpedFrames,
                       std::vector<std::string> options = {}) {
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
    std::vector<std::string> command{KV8_PYTHON, kReference, dumps.string(),
                                     std::to_string(frames)};
    command.insert(command.end(), options.begin(), options.end());
    const ChildResult reference = RunChild(command);
    EXPECT_EQ(reference.exit_code, 0) << reference.out << reference.err << "\n" << run.log;
}

/// How often `text` occurs in `log`.
std::size_t Count(const std::string& log, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + text.size())) {
        ++n;
    }
    return n;
}

class GameRoad : public RoadRig::Fixture {
protected:
    GameRoad() : Fixture(kGuest + "/boot.bin", "kv8_game_road_") {}
};

// A cold start under the validation layer, then a warm start that takes every pipeline from the
// cache (its prebuild replays the recorded fetch-shader data): both draw the reference frames.
// The warm start binds textures on the bind helper thread (VT_TEXTURE_HELPER=1, with the
// optimization toggle that keeps the helper out cleared), which must not change a pixel; it logs
// at Trace level, so the one metadata update the host skips shows in its log.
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
    const GuestRun warm =
        RunGuest(display.Name(), root / "user", root / "warm",
                 {"VT_TEXTURE_HELPER=1", "VT_TOGGLE_FILE=" + toggles.string(), "VT_GPU_LOG=trace"});
    ExpectFramesMatch(warm, root / "warm");
    EXPECT_NE(warm.log.find("GPU: shader compiles 0\n"), std::string::npos) << warm.log;
    // One skip, logged at Trace in class Render.Vulkan.
    EXPECT_EQ(Count(warm.log, "Metadata update skipped\n"), 1u) << warm.log;
    const std::string prefix = "GPU [Render.Vulkan] <Trace> ";
    const std::size_t skipped = warm.log.find("Metadata update skipped\n");
    const std::size_t line = skipped == std::string::npos ? 0 : warm.log.rfind('\n', skipped) + 1;
    EXPECT_EQ(warm.log.compare(line, prefix.size(), prefix), 0)
        << warm.log.substr(line, skipped - line);
    // The helper bound the textured draws' texture (the host counts at exit what it bound): the
    // frames above prove its bindings right. The cold start, without the helper, reports nothing.
    EXPECT_EQ(cold.log.find(kHelperTextures), std::string::npos) << cold.log;
    EXPECT_EQ(Count(warm.log, kHelperTextures), 1u) << warm.log;
    const std::size_t bound = warm.log.find(kHelperTextures);
    const unsigned long textures =
        bound == std::string::npos
            ? 0
            : std::strtoul(warm.log.c_str() + bound + std::strlen(kHelperTextures), nullptr, 10);
    EXPECT_GE(textures, kHelperTexturesAtLeast) << warm.log;
    EXPECT_LE(textures, 2 * kGuestFrames) << warm.log;
}

// A game that names buffers outside its memory (its bad_buffers variant asks for a compute
// queue on a ring at address 0, and every frame's draw buffer calls an indirect buffer at address
// 0 first): the graphics driver refuses the ring with its error, the command processor skips the
// indirect buffer with one error line a frame, and the frames are drawn as without it.
TEST_F(GameRoad, BuffersOutsideTheGameMemoryAreSkipped) {
    const GuestRun run = RunGuest(display.Name(), root / "user", root / "bad_buffers", {},
                                  "variants/bad_buffers.bin");
    ExpectFramesMatch(run, root / "bad_buffers");
    EXPECT_EQ(Count(run.log, "Indirect buffer of the graphics queue at 0x0 (16 dwords) lies "
                             "outside the guest's memory; skipped"),
              kGuestFrames)
        << run.log;
    EXPECT_EQ(Count(run.log, "The ring base address must not be NULL"), 1u) << run.log;
}

// The movie variant with VT_GAME_RES set (under the validation layer): the conversion shader's
// 64x32 picture in the display buffer's top-left corner is stretched over the whole 1920x1080
// buffer in every frame, through one conversion image made for the first frame and reused.
// Without VT_GAME_RES the picture stays at its own size in the corner of the guest's own frame.
TEST_F(GameRoad, MovieFrameIsStretchedAtTheGameResolution) {
    const GuestRun stretched =
        RunGuest(display.Name(), root / "user", root / "movie",
                 {"VT_VK_VALIDATION=1", "VT_GAME_RES=1"}, "variants/movie.bin", kMovieFrames);
    ExpectFramesMatch(stretched, root / "movie", kMovieFrames, {"--movie"});
    EXPECT_EQ(Count(stretched.log, "Video: conversion output"), 1u) << stretched.log;
    EXPECT_EQ(
        Count(stretched.log, "Video: conversion output 1920x1080 stretched from the 64x32 frame\n"),
        1u)
        << stretched.log;

    const GuestRun plain = RunGuest(display.Name(), root / "user", root / "plain", {},
                                    "variants/movie.bin", kMovieFrames);
    ExpectFramesMatch(plain, root / "plain", kMovieFrames, {"--movie-corner"});
    EXPECT_EQ(Count(plain.log, "Video: conversion output"), 0u) << plain.log;
}

} // namespace
