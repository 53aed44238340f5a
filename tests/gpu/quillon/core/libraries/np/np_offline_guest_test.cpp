// Offline play across the NP libraries end to end: the host runs a guest
// (tests/data/np_offline_guest_src) with online play off. The guest makes what each NP
// library hands out (requests, contexts, user contexts) and takes every id to the calls that
// use it: each library answers the whole sequence itself, as a console that is not connected
// and not signed in, and compares NP ids by their online id, option and reserved bytes.

#include <filesystem>
#include <string>

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/runtime/child_process.h"

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/np_offline_guest/boot.bin";

// The game folder holds only sce_sys/npbind.dat, the title's NP communication id.
const std::string kGame = std::string(KV8_TEST_DATA_DIR) + "/np_score_game";

TEST(NpOfflineGuest, EveryLibraryAnswersItsOwnIdsAsSignedOut) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    char user[] = "/tmp/kv8_np_offline_XXXXXX";
    ASSERT_NE(mkdtemp(user), nullptr);
    ChildResult r = RunChild({kHost, kBoot, "--cpu-only", "--app0", kGame, "--user", user},
                             {"VT_ONLINE=0", "VT_UPNP=0"});
    // 42: every check held; any other status names the first check that failed.
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    // Offline no name is sent looking for an online version.
    EXPECT_EQ(r.out.find("has no online version"), std::string::npos) << r.out;
    std::filesystem::remove_all(user);
}

} // namespace
