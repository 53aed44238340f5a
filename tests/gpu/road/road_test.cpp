// The whole road of a frame: the drawing guest runs on the host with its window, on lavapipe
// under a private virtual display (large enough for a 1920x1080 window), with the frame dump
// switched on. The guest draws through the graphics-driver exports, the command processor, the
// recompiler, the pipeline cache, the caches, the rasterizer, video out and the presenter; each
// dumped frame is compared with the same frame rasterised independently in Python.

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <elf.h>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/gpu/road/road_rig.h"
#include "tests/runtime/child_process.h"

namespace fs = std::filesystem;
using u32 = std::uint32_t;

namespace {

using RoadRig::kHost;
const std::string kGuest = std::string(KV8_BINARY_DIR) + "/tests/data/draw_guest";
const std::string kReference = std::string(KV8_TEST_SOURCE_DIR) + "/triangle_reference.py";
const std::string kCaptureReader = std::string(KV8_TEST_SOURCE_DIR) + "/capture_reader.py";
constexpr int kDumpedFrames = 6;

using RoadRig::GuestRun;

GuestRun RunGuest(const std::string& display, const fs::path& user, const fs::path& dumps,
                  std::vector<std::string> env = {}, const std::string& boot = kGuest + "/boot.bin",
                  const std::string& host = kHost) {
    return RoadRig::RunGuest(host, kGuest, boot, display, user, dumps, kDumpedFrames,
                             std::move(env));
}

/// Checks what every run must show: the guest's own checks held, the display buffers were
/// registered, and each dumped frame is there with the game's size.
void ExpectFramesDumped(const GuestRun& run, const fs::path& dumps) {
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    EXPECT_NE(run.log.find("GPU: window and Vulkan presenter ready"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("VideoOut: display buffers 1920x1080 (2), format A8B8G8R8Srgb"),
              std::string::npos)
        << run.log;
    for (int i = 0; i < kDumpedFrames; ++i) {
        char name[64];
        for (const char* tag : {"display", "output"}) {
            std::snprintf(name, sizeof(name), "%s_%03d_1920x1080.raw", tag, i);
            std::error_code ec;
            EXPECT_EQ(fs::file_size(dumps / name, ec), 1920u * 1080u * 4u) << name;
        }
    }
}

int RunReference(const fs::path& dumps, std::string& output) {
    ChildResult r =
        RunChild({KV8_PYTHON, kReference, dumps.string(), std::to_string(kDumpedFrames)});
    output = r.out + r.err;
    return r.exit_code;
}

class Road : public RoadRig::Fixture {
protected:
    Road() : Fixture(kGuest, "kv8_road_") {}
};

TEST_F(Road, FramesMatchTheIndependentRasterisationAndAWarmCacheCompilesNothing) {
    const GuestRun cold = RunGuest(display.Name(), root / "user", root / "cold");
    ExpectFramesDumped(cold, root / "cold");
    EXPECT_EQ(cold.log.find("<Critical>"), std::string::npos) << cold.log;
    std::string output;
    EXPECT_EQ(RunReference(root / "cold", output), 0) << output;
    // The first start compiles the vertex and the pixel shader.
    EXPECT_NE(cold.log.find("GPU: shader compiles 2\n"), std::string::npos) << cold.log;

    // The second start finds every shader in the pipeline cache.
    const GuestRun warm = RunGuest(display.Name(), root / "user", root / "warm");
    ExpectFramesDumped(warm, root / "warm");
    EXPECT_NE(warm.log.find("GPU: shader compiles 0\n"), std::string::npos) << warm.log;
    for (int i = 0; i < kDumpedFrames; ++i) {
        char name[64];
        std::snprintf(name, sizeof(name), "output_%03d_1920x1080.raw", i);
        EXPECT_EQ(ReadWholeFile((root / "cold" / name).string()),
                  ReadWholeFile((root / "warm" / name).string()))
            << name;
    }
}

// Also the host's own start-up: when the guest ends, the host checks (VT_GPU_HOOK_CHECK) that
// what its GPU start-up installed answers through the product's paths: the shader records read
// guest memory from the backing store, a walk fills the DMA mask and reports the words it took
// from GPU-written memory, the fetch-shader parse sees the runtime's optimization mask, and the
// rasterizer's fault path knows generated walker code.
TEST_F(Road, ValidationLayerStaysSilent) {
    const GuestRun run = RunGuest(display.Name(), root / "user", root / "validated",
                                  {"VT_VK_VALIDATION=1", "VT_GPU_HOOK_CHECK=1"});
    ExpectFramesDumped(run, root / "validated");
    EXPECT_NE(run.log.find("GPU: start-up hooks: guest memory reader ok, walker hooks ok, "
                           "optimization mask ok, walker code ok\n"),
              std::string::npos)
        << run.log;
    // Every message of the layer names its rule ("VUID-...", "UNASSIGNED-...", "SYNC-...").
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
}

/// Output of a shell command run with the display set.
std::string Shell(const std::string& display, const std::string& command) {
    const ChildResult r = RunChild({"/bin/sh", "-c", command}, {"DISPLAY=" + display});
    return r.out;
}

/// The in-game menu over the drawing guest: Insert (sent by xdotool into the game's window)
/// opens it, and the panel's title, tab bar and footer match their golden (the guest's moving
/// picture shows through the panel only faintly; the list area is left out).
TEST_F(Road, InsertOpensTheMenuOverTheDrawingGuest) {
    if (Shell(display.Name(), "command -v xdotool").empty()) {
        GTEST_SKIP() << "xdotool missing";
    }
    GuestRun run;
    std::thread guest{[&] {
        // The variant that draws for about ten seconds: time to open the menu over it.
        // (The menu's own validation runs in its window and lavapipe tests.)
        run = RunGuest(display.Name(), root / "user", root / "menu", {},
                       kGuest + "/variants/window.bin");
    }};
    const std::string window =
        Shell(display.Name(), "timeout 60 xdotool search --sync --onlyvisible --name "
                              "'Triangle Guest' | head -n 1");
    ASSERT_FALSE(window.empty());
    const std::string id = window.substr(0, window.find('\n'));
    // The window's place on the screen, then the screen (a grab of the window itself would wait
    // on the presenting game).
    const std::string geometry =
        Shell(display.Name(), "xdotool getwindowgeometry --shell " + id + " | tr '\\n' ' '");
    int wx = 0, wy = 0;
    if (const auto x = geometry.find("X="), y = geometry.find("Y=");
        x != std::string::npos && y != std::string::npos) {
        wx = std::atoi(geometry.c_str() + x + 2);
        wy = std::atoi(geometry.c_str() + y + 2);
    }
    // The menu is made with the presenter, which comes after the window: a key pressed before it
    // is ready opens nothing. Once the guest's picture shows (coloured: the screen behind a window
    // that shows nothing yet is black and white), frames are being presented; a busy machine may
    // take many seconds to get there.
    const fs::path first = root / "first.rgb";
    const std::string crop = "-crop 1920x1080+" + std::to_string(wx) + "+" + std::to_string(wy);
    bool drawing = false;
    for (int attempt = 0; attempt < 120 && !drawing; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds{500});
        Shell(display.Name(),
              "import -silent -window root " + crop + " -depth 8 rgb:" + first.string());
        const std::string picture = ReadWholeFile(first.string());
        std::size_t coloured = 0;
        for (std::size_t p = 0; p + 2 < picture.size(); p += 3) {
            coloured += picture[p] != picture[p + 1] || picture[p + 1] != picture[p + 2] ? 1 : 0;
        }
        drawing = picture.size() == 1920u * 1080u * 3u && coloured > 1920u * 1080u / 10;
    }
    EXPECT_TRUE(drawing) << "the guest's picture never showed";
    std::this_thread::sleep_for(std::chrono::milliseconds{500});
    Shell(display.Name(), "xdotool mousemove --window " + id + " 10 10 key Insert");
    const fs::path golden = fs::path{KV8_TEST_DATA_DIR} / "menu" / "road_panel.png";
    const char* update = std::getenv("KV8_UPDATE_GOLDENS");
    const bool updating = update != nullptr && update[0] == '1';
    const std::string expected_path = (root / "golden.rgb").string();
    std::string expected;
    if (!updating) {
        ASSERT_EQ(
            std::system(("convert " + golden.string() + " -depth 8 rgb:" + expected_path).c_str()),
            0);
        expected = ReadWholeFile(expected_path);
        ASSERT_EQ(expected.size(), 1920u * 1080u * 3u);
    }
    // The panel stands at x 1024..1824, y 64..1016: its head (to the tab bar's line) and its
    // foot (from the footer's line) are compared. A busy machine opens the menu late: the screen
    // is read again until the panel shows or the guest's drawing time runs out.
    const fs::path shot = root / "menu.rgb";
    std::string pixels;
    std::size_t off = 0, compared = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds{attempt == 0 ? 1500 : 400});
        Shell(display.Name(),
              "import -silent -window root " + crop + " -depth 8 rgb:" + shot.string());
        pixels = ReadWholeFile(shot.string());
        if (updating || pixels.size() != expected.size()) {
            break;
        }
        off = 0;
        compared = 0;
        for (int y = 64; y < 1016; ++y) {
            if (y > 300 && y < 940) {
                continue;
            }
            for (int x = 1024; x < 1824; ++x) {
                const std::size_t p = (static_cast<std::size_t>(y) * 1920 + x) * 3;
                int worst = 0;
                for (int c = 0; c < 3; ++c) {
                    worst =
                        std::max(worst, std::abs(int{static_cast<unsigned char>(pixels[p + c])} -
                                                 int{static_cast<unsigned char>(expected[p + c])}));
                }
                off += worst > 40 ? 1 : 0;
                ++compared;
            }
        }
        if (off < compared / 200) {
            break;
        }
    }
    // Enough seen: the host this test started ends now instead of drawing on for its ten
    // seconds (its window names its process).
    const std::string pid = Shell(display.Name(), "xdotool getwindowpid " + id);
    if (std::atoi(pid.c_str()) > 0) {
        kill(std::atoi(pid.c_str()), SIGTERM);
    }
    guest.join();
    EXPECT_NE(run.log.find("Overlay: menu ready (Insert or L3+R3)"), std::string::npos) << run.log;
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
    ASSERT_EQ(pixels.size(), 1920u * 1080u * 3u);
    if (updating) {
        std::system(
            ("convert -size 1920x1080 -depth 8 rgb:" + shot.string() + " " + golden.string())
                .c_str());
        return;
    }
    EXPECT_LT(off, compared / 200) << "menu panel differs from " << golden;
}

// The frame capture on the real road: a trigger file present at the first flip arms a capture,
// which records the guest's passes and draws from its next display pass; the light log counts the
// draws of each flip and keeps its lines when the host exits. A Python reader of the text format
// checks the files against what the guest draws.
TEST_F(Road, FrameCaptureRecordsTheGuestsPassesAndDraws) {
    const fs::path captures = root / "captures";
    fs::create_directories(captures);
    const fs::path trigger = captures / "capture_trigger";
    std::FILE* f = std::fopen(trigger.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    constexpr int kMinPasses = 1;
    const GuestRun run =
        RunGuest(display.Name(), root / "user", root / "dumps",
                 {"VT_CAPTURE_TRIGGER=" + trigger.string(), "VT_CAPTURE_DIR=" + captures.string(),
                  "VT_CAPTURE_MIN_PASSES=" + std::to_string(kMinPasses), "VT_CAPTURE_DRAWS=1",
                  "VT_CAPTURE_LIGHT=" + (captures / "light.txt").string(), "VT_VK_VALIDATION=1"});
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    // Capturing gives up the rasterizer's fast paths; what it records instead stays valid.
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
    EXPECT_NE(run.log.find("Frame capture: armed (burst 1)"), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("Frame capture: 3 passes written to " + captures.string()),
              std::string::npos)
        << run.log;
    EXPECT_FALSE(fs::exists(trigger)) << "the trigger is removed when it arms the capture";
    constexpr int kGuestFrames = 8; // the guest's frame_count
    const ChildResult reader = RunChild({KV8_PYTHON, kCaptureReader, captures.string(),
                                         std::to_string(kMinPasses), std::to_string(kGuestFrames)});
    EXPECT_EQ(reader.exit_code, 0) << reader.out << reader.err << "\n" << run.log;
}

// The sampling profiler on the real road: the command processor ("A") and, with the draw pipe,
// the draw-recording thread ("B") are sampled while the guest draws, and the samples reach the
// file before the host exits.
TEST_F(Road, SamplingProfileFillsWhileTheGuestDraws) {
    const fs::path samples = root / "samples.txt";
    const GuestRun run = RunGuest(display.Name(), root / "user", root / "sampled",
                                  {"VT_SAMPLE_PROFILE=" + samples.string()});
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    EXPECT_NE(run.log.find("Sampler: writing samples to " + samples.string()), std::string::npos)
        << run.log;
    std::ifstream in{samples};
    ASSERT_TRUE(in.good()) << run.log;
    std::size_t command_processor = 0;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // A sample names its thread, then the interrupted address and the calls on its stack.
        EXPECT_TRUE(line.rfind("A ", 0) == 0 || line.rfind("B ", 0) == 0) << line;
        command_processor += line.rfind("A ", 0) == 0 ? 1 : 0;
    }
    EXPECT_GT(command_processor, 0u) << run.log;
}

std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

/// The value after `key` in `line` (read as a number), or -1 when the key is missing.
double ValueAfter(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(key);
    return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + key.size());
}

/// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
        at = end + 1;
    }
    return lines;
}

// The frame statistics on the real road: the guest flips about six seconds of frames (one
// flip per vblank at most: it waits for each flip), and after five seconds the host prints its
// window report. The flips it counted agree with the two draws and the two submissions (the
// command buffer and the driver's default state) of each frame that the rasterizer and the
// command processor counted; the quiet road has no readbacks. A busy machine draws frames of
// more than 40 ms, each explained by its stall lines: one frame's draws, no fault handlers.
TEST_F(Road, FrameStatisticsCountTheFlipsOfTheDrawingGuest) {
    const GuestRun run = RunGuest(display.Name(), root / "user", root / "stats",
                                  {"VT_FRAME_STATS=1"}, kGuest + "/variants/stats.bin");
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    const std::string& out = run.result.out;
    const std::vector<std::string> stats = LinesStarting(out, "Frame stats: ");
    ASSERT_GE(stats.size(), 1u) << run.log;
    const std::string& line = stats[0];
    const double fps = ValueAfter(line, "Frame stats: ");
    const double worst_ms = ValueAfter(line, "worst frame ");
    EXPECT_GT(fps, 0.0) << line;
    EXPECT_LE(fps, 61.0) << "at most one flip per vblank: " << line;
    EXPECT_NE(line.find("(vblank 60 Hz)"), std::string::npos) << line;
    EXPECT_NE(line.find(", 2 draws/frame, "), std::string::npos) << line;
    EXPECT_NE(line.find(" 0 hot pages; "), std::string::npos) << line;
    EXPECT_NE(line.find("reduced-size draws 0/frame of 0 in the scene"), std::string::npos) << line;
    // The window's submissions over its flips per second give the window's length: five
    // seconds up to one frame more (a frame in flight at either end may fall on either side).
    const std::vector<std::string> lag = LinesStarting(out, "Submission lag ");
    ASSERT_EQ(lag.size(), stats.size()) << run.log;
    const double window_s = ValueAfter(lag[0], " ms over ") / 2.0 / fps;
    EXPECT_GE(window_s, 5.0 - 2.0 / fps) << lag[0] << "\n" << line;
    EXPECT_LE(window_s, 5.0 + worst_ms / 1000.0 + 2.0 / fps) << lag[0] << "\n" << line;
    for (const std::string& faults : LinesStarting(out, "Read faults (readbacks): ")) {
        EXPECT_EQ(faults,
                  "Read faults (readbacks): 0/s; command thread 0/s, 0 ms/s; others 0 ms/s");
    }
    const std::vector<std::string> pacing = LinesStarting(out, "Frame pacing: median ");
    ASSERT_EQ(pacing.size(), stats.size()) << run.log;
    const double median = ValueAfter(pacing[0], "median ");
    EXPECT_GT(median, 15.0) << "not faster than the vblank: " << pacing[0];
    EXPECT_LE(median, worst_ms) << pacing[0] << "\n" << line;
    for (const char* other : {"Readbacks by last GPU write: ", "Page tracking: ",
                              "DmaData sources: ", "Readback queue copies: ", "Vertex ranges: "}) {
        EXPECT_EQ(LinesStarting(out, other).size(), stats.size()) << other;
    }
    EXPECT_EQ(out.find("Readback sample: "), std::string::npos) << out;
    const std::vector<std::string> stalls = LinesStarting(out, "Stall: ");
    const std::vector<std::string> handlers =
        LinesStarting(out, "       fault handlers: 0 read faults 0.0 ms, write faults 0.0 ms");
    EXPECT_EQ(handlers.size(), stalls.size()) << out;
    EXPECT_EQ(LinesStarting(out, "       fault handlers: ").size(), stalls.size()) << out;
    EXPECT_EQ(LinesStarting(out, "       2 draws, 0 dispatches, 2 submissions; ").size(),
              stalls.size())
        << out;
}

// A reduced render size on the real road, with FSR 3.1 chosen: the scaled variant of the guest
// renders its scene at 960x540 (VT_RENDER_RES), draws a user interface laid out for 1920x1080
// over it (a line one pixel high) and samples that target into the display buffer. The guest
// has no camera, so at its first full-screen draw the UI path starts after a plain stretch of
// the scene; the UI draws land in a native-size image and the display copy in a host image of
// the output size, which the presenter shows: the presented frames are 1920x1080 and the line
// is one sharp row (drawn into the 960x540 target it would be lost or smeared over two rows).
// The host sits in a folder with the DLSS bridge and a file in the place of NVIDIA's NGX library,
// as a user who installed DLSS has it: on lavapipe it says once that DLSS is unavailable because
// the GPU is not NVIDIA's.
TEST_F(Road, ReducedRenderSizePresentsANativeImageWithASharpUi) {
    const fs::path host_dir = root / "host";
    fs::create_directories(host_dir);
    fs::copy_file(kHost, host_dir / "Korvath8");
    fs::copy_file(std::string(KV8_BINARY_DIR) + "/runtime/libvtport_dlss.so",
                  host_dir / "libvtport_dlss.so");
    std::FILE* runtime_file = std::fopen((host_dir / "libnvsdk_ngx.so").c_str(), "w");
    ASSERT_NE(runtime_file, nullptr);
    std::fclose(runtime_file);
    const fs::path dumps = root / "scaled";
    // A present dump of two frames, asked for before the start.
    fs::create_directories(dumps);
    const fs::path present_trigger = dumps / "present_trigger";
    std::FILE* trigger_file = std::fopen(present_trigger.c_str(), "w");
    ASSERT_NE(trigger_file, nullptr);
    std::fclose(trigger_file);
    const GuestRun run =
        RunGuest(display.Name(), root / "user", dumps,
                 {"VT_RENDER_RES=960x540", "VT_AA=fsr3", "VT_VK_VALIDATION=1",
                  "VT_GPU_USER_DIR=" + (root / "gpu_user").string(),
                  "VT_PRESENT_DUMP_TRIGGER=" + present_trigger.string(), "VT_PRESENT_DUMP_COUNT=2"},
                 kGuest + "/variants/scaled.bin", (host_dir / "Korvath8").string());
    EXPECT_EQ(run.result.exit_code, 42) << run.log;
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
    EXPECT_EQ(Count(run.log, "DLSS: unavailable (not an NVIDIA GPU)\n"), 1u) << run.log;
    EXPECT_EQ(Count(run.log, "DLSS: "), 1u) << run.log;
    EXPECT_NE(run.log.find("UI: native composition 1920x1080 (scene 960x540)"), std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("Display: host buffer 1920x1080 (live)"), std::string::npos) << run.log;
    constexpr int kW = 1920;
    constexpr int kLineY = 700;
    constexpr int kLineX0 = 100;
    constexpr int kLineX1 = 1820;
    // Every frame shows its UI line sharp: the display pass reads the UI image even when the
    // draw reuses the texture binding of an earlier frame's display pass.
    for (int i = 0; i < kDumpedFrames; ++i) {
        char name[64];
        // The presenter showed the host image, not the game's display buffer.
        std::snprintf(name, sizeof(name), "display_%03d_1920x1080.raw", i);
        EXPECT_FALSE(fs::exists(dumps / name)) << name;
        std::snprintf(name, sizeof(name), "output_%03d_1920x1080.raw", i);
        const std::string frame = ReadWholeFile((dumps / name).string());
        ASSERT_EQ(frame.size(), 1920u * 1080u * 4u) << name;
        const auto pixel = [&](int x, int y) {
            const std::size_t at = (static_cast<std::size_t>(y) * kW + x) * 4;
            return (u32{static_cast<unsigned char>(frame[at])} << 16) |
                   (u32{static_cast<unsigned char>(frame[at + 1])} << 8) |
                   u32{static_cast<unsigned char>(frame[at + 2])};
        };
        constexpr u32 kWhite = 0xFFFFFF;
        // Left of the scene's triangle the rows around the line hold the clear colour only.
        const u32 clear = pixel(50, kLineY);
        EXPECT_NE(clear, kWhite) << name;
        std::size_t wrong = 0;
        for (int x = kLineX0; x < kLineX1; ++x) {
            wrong += pixel(x, kLineY) != kWhite ? 1 : 0;
        }
        for (int x = kLineX0; x < 600; ++x) {
            for (const int y : {kLineY - 2, kLineY - 1, kLineY + 1, kLineY + 2}) {
                wrong += pixel(x, y) != clear ? 1 : 0;
            }
        }
        wrong += pixel(kLineX0 - 1, kLineY) != clear ? 1 : 0;
        wrong += pixel(kLineX1, kLineY) != clear ? 1 : 0;
        EXPECT_EQ(wrong, 0u) << name << ": " << wrong << " pixels wrong";
    }
    // The present dump: the host image shown at two flips, raw texels of the output size, the
    // UI line white in both; the trigger file was taken.
    EXPECT_FALSE(fs::exists(present_trigger));
    for (const char* name :
         {"f000_present_1920x1080_rgba.raw", "f001_present_1920x1080_rgba.raw"}) {
        const std::string image = ReadWholeFile((dumps / name).string());
        ASSERT_EQ(image.size(), 1920u * 1080u * 4u) << name << "\n" << run.log;
        std::size_t dark = 0;
        for (int x = kLineX0; x < kLineX1; ++x) {
            const std::size_t at = (static_cast<std::size_t>(kLineY) * kW + x) * 4;
            for (int c = 0; c < 3; ++c) {
                dark += static_cast<unsigned char>(image[at + c]) != 0xFF ? 1 : 0;
            }
        }
        EXPECT_EQ(dark, 0u) << name;
    }
    EXPECT_FALSE(fs::exists(dumps / "f002_present_1920x1080_rgba.raw"));
}

// Every thread carries the host's static thread-local block at the top of its stack: threads
// made with small stacks (SDL's audio thread asks for 64 KiB) cannot start once it outgrows them.
TEST(HostBinary, StaticThreadLocalBlockLeavesRoomForSmallStacks) {
    const std::string image = ReadWholeFile(kHost);
    ASSERT_GE(image.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, image.data(), sizeof(header));
    std::uint64_t tls = 0;
    for (unsigned i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        const std::size_t at = header.e_phoff + std::size_t{i} * header.e_phentsize;
        ASSERT_LE(at + sizeof(segment), image.size());
        std::memcpy(&segment, image.data() + at, sizeof(segment));
        if (segment.p_type == PT_TLS) {
            tls = segment.p_memsz;
        }
    }
    EXPECT_LT(tls, 32u * 1024u) << "static thread-local bytes";
}

} // namespace
