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

/// Makes the empty file `path`: a dump trigger, which the host removes when the dump starts.
inline void Touch(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f != nullptr) {
        std::fclose(f);
    }
}

/// Runs `host` on the boot file `boot` with the guest's app0 under `guest` and the saves under
/// `user`, its window on `display` on lavapipe. The environment is `env`, then the window's
/// settings, then `settings`: the later ones win.
inline GuestRun RunWindowed(const std::string& host, const std::string& guest,
                            const std::string& boot, const std::string& display,
                            const fs::path& user, std::vector<std::string> env,
                            const std::vector<std::string>& settings) {
    env.insert(env.end(), {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11",
                           "VK_ICD_FILENAMES=/usr/share/vulkan/icd.d/lvp_icd.x86_64.json",
                           "LP_NUM_THREADS=2"});
    env.insert(env.end(), settings.begin(), settings.end());
    GuestRun run;
    run.result = RunChild({host, boot, "--app0", guest + "/app0", "--user", user.string()}, env);
    run.log = run.result.out + "\n" + run.result.err;
    return run;
}

/// Runs `host` on the boot file `boot` with the guest's app0 under `guest`, on `display`, with
/// the saves under `user`; the first `dumped_frames` frames are dumped into `dumps`. `env` comes
/// first, so the settings here win over it.
inline GuestRun RunGuest(const std::string& host, const std::string& guest, const std::string& boot,
                         const std::string& display, const fs::path& user, const fs::path& dumps,
                         int dumped_frames, std::vector<std::string> env) {
    fs::create_directories(dumps);
    const fs::path trigger = dumps / "trigger";
    Touch(trigger);
    return RunWindowed(host, guest, boot, display, user, std::move(env),
                       {"VT_WINDOW_SIZE=1920x1080", "VT_FRAME_DUMP_TRIGGER=" + trigger.string(),
                        "VT_FRAME_DUMP_BURST=" + std::to_string(dumped_frames),
                        "VT_DUMP_DIR=" + dumps.string(), "VT_PIPELINE_CACHE=1"});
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
