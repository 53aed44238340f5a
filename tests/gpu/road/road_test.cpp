// The whole road of a frame: the drawing guest runs on the host with its window, on lavapipe
// under a private virtual display (large enough for a 1920x1080 window), with the frame dump
// switched on. The guest draws through the graphics-driver exports, the command processor, the
// recompiler, the pipeline cache, the caches, the rasterizer, video out and the presenter; each
// dumped frame is compared with the same frame rasterised independently in Python.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/runtime/child_process.h"

namespace fs = std::filesystem;

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kGuest = std::string(KV8_BINARY_DIR) + "/tests/data/draw_guest";
const std::string kReference = std::string(KV8_TEST_SOURCE_DIR) + "/triangle_reference.py";
const std::string kCaptureReader = std::string(KV8_TEST_SOURCE_DIR) + "/capture_reader.py";
constexpr int kDumpedFrames = 6;

/// A private Xvfb on a free display number; stopped by its process id.
class VirtualDisplay {
public:
    VirtualDisplay() {
        for (int n = 130 + static_cast<int>(getpid() % 70), tries = 0; tries < 70; ++tries) {
            const int number = 130 + (n - 130 + tries) % 70;
            if (fs::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            pid = fork();
            if (pid == 0) {
                std::freopen("/dev/null", "w", stdout);
                std::freopen("/dev/null", "w", stderr);
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "2560x1440x24", "-nolisten",
                       "tcp", static_cast<char*>(nullptr));
                _exit(127);
            }
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            for (int i = 0; i < 100 && !fs::exists(socket); ++i) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1; // lost the race for this number
                    break;
                }
                usleep(50'000);
            }
            if (pid > 0 && fs::exists(socket)) {
                name = display;
                return;
            }
            Stop();
        }
    }
    ~VirtualDisplay() {
        Stop();
    }
    const std::string& Name() const {
        return name;
    }

private:
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
    std::string name;
};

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

class Road : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(access(kGuest.c_str(), R_OK), 0) << kGuest;
        if (display.Name().empty()) {
            GTEST_SKIP() << "no virtual display could be started (Xvfb)";
        }
        root = fs::temp_directory_path() / ("kv8_road_" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        if (!HasFailure() && !root.empty()) {
            fs::remove_all(root);
        }
    }
    VirtualDisplay display;
    fs::path root;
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

TEST_F(Road, ValidationLayerStaysSilent) {
    const GuestRun run =
        RunGuest(display.Name(), root / "user", root / "validated", {"VT_VK_VALIDATION=1"});
    ExpectFramesDumped(run, root / "validated");
    // Every message of the layer names its rule ("VUID-...", "UNASSIGNED-...", "SYNC-...").
    for (const char* bad : {"VUID-", "UNASSIGNED-", "SYNC-", "<Critical>"}) {
        EXPECT_EQ(run.log.find(bad), std::string::npos) << bad << "\n" << run.log;
    }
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
