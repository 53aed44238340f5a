// What the road tests share: starting the host on a bundled drawing guest with its window on
// lavapipe under a private virtual display and the frame dump on, and a fixture that gives each
// test a virtual display and a scratch directory.

#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/runtime/child_process.h"
#include "tests/support/virtual_display.h"

namespace RoadRig {

namespace fs = std::filesystem;

inline const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";

struct GuestRun {
    ChildResult result;
    std::string log; ///< standard output and error together
};

/// Runs `host` on the boot file `boot` with the guest's app0 under `guest`, on `display`, with
/// the saves under `user`; the first `dumped_frames` frames are dumped into `dumps`. `env` comes
/// first, so the settings here win over it.
inline GuestRun RunGuest(const std::string& host, const std::string& guest, const std::string& boot,
                         const std::string& display, const fs::path& user, const fs::path& dumps,
                         int dumped_frames, std::vector<std::string> env) {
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
                "VT_FRAME_DUMP_BURST=" + std::to_string(dumped_frames),
                "VT_DUMP_DIR=" + dumps.string(), "VT_PIPELINE_CACHE=1"});
    GuestRun run;
    run.result = RunChild({host, boot, "--app0", guest + "/app0", "--user", user.string()}, env);
    run.log = run.result.out + "\n" + run.result.err;
    return run;
}

/// A virtual display and a fresh scratch directory per test (kept when the test fails). The test
/// is skipped when no virtual display can be started, and fails when `required` is unreadable.
class Fixture : public ::testing::Test {
protected:
    Fixture(std::string required, std::string root_prefix)
        : required_(std::move(required)), root_prefix_(std::move(root_prefix)) {}

    void SetUp() override {
        ASSERT_EQ(access(required_.c_str(), R_OK), 0) << required_;
        if (display.Name().empty()) {
            GTEST_SKIP() << "no virtual display could be started (Xvfb)";
        }
        root = fs::temp_directory_path() / (root_prefix_ + std::to_string(getpid()));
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

private:
    std::string required_;
    std::string root_prefix_;
};

} // namespace RoadRig
