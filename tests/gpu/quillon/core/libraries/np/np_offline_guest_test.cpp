// Offline play across the NP libraries end to end: the host runs a guest
// (tests/data/np_offline_guest_src) with online play off. The guest makes what each NP
// library hands out (requests, contexts, user contexts) and takes every id to the calls that
// use it: each library answers the whole sequence itself, as a console that is not connected
// and not signed in, and compares NP ids by their online id, option and reserved bytes. The
// guest is built twice, with an old and a new SDK version in its process parameters, and the
// answers that depend on that version must follow it, with and without a window.

#include <filesystem>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";

// The game folder holds only sce_sys/npbind.dat, the title's NP communication id.
const std::string kGame = std::string(KV8_TEST_DATA_DIR) + "/np_score_game";

// A boot file of the guest, and its SDK version as the host reports it with a window.
struct Build {
    const char* folder;
    const char* sdk;
};

const Build kBuilds[] = {
    {"np_offline_guest", "SDK 0x02000000"},
    {"np_offline_guest_sdk9", "SDK 0x09000000"},
};

ChildResult RunGuest(const Build& build, bool window) {
    const std::string boot =
        std::string(KV8_BINARY_DIR) + "/tests/data/" + build.folder + "/boot.bin";
    EXPECT_EQ(access(boot.c_str(), R_OK), 0) << boot;
    char user[] = "/tmp/kv8_np_offline_XXXXXX";
    EXPECT_NE(mkdtemp(user), nullptr);
    std::vector<std::string> args = {kHost, boot, "--app0", kGame, "--user", user};
    std::vector<std::string> env = {"VT_ONLINE=0", "VT_UPNP=0"};
    if (window) {
        env.push_back("SDL_VIDEODRIVER=x11");
    } else {
        args.push_back("--cpu-only");
    }
    ChildResult r = RunChild(args, env);
    std::filesystem::remove_all(user);
    return r;
}

TEST(NpOfflineGuest, EveryLibraryAnswersItsOwnIdsAsSignedOut) {
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.folder);
        ChildResult r = RunGuest(build, false);
        // 42: every check held; any other status names the first check that failed.
        EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
        // Offline no name is sent looking for an online version.
        EXPECT_EQ(r.out.find("has no online version"), std::string::npos) << r.out;
    }
}

TEST(NpOfflineGuest, WithAWindowTheAnswersFollowTheGamesSdkVersion) {
    if (std::getenv("DISPLAY") == nullptr) {
        GTEST_SKIP() << "no X display";
    }
    for (const Build& build : kBuilds) {
        SCOPED_TRACE(build.folder);
        ChildResult r = RunGuest(build, true);
        EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
        EXPECT_NE(r.out.find(build.sdk), std::string::npos) << r.out;
    }
}

} // namespace
