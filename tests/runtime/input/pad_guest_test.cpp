// The pad guest end to end: the host runs it with --cpu-only while a preloaded library
// has attached an SDL virtual controller; the guest reads the pad through its imports
// (bound by NID) until the controller's state shows, and checks it.

#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/runtime/child_process.h"

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/pad_guest/boot.bin";

TEST(PadGuest, ReadsWhatAVirtualControllerHolds) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    ChildResult r = RunChild({kHost, kBoot, "--cpu-only"},
                             {std::string("LD_PRELOAD=") + KV8_PAD_PRELOAD});
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: gamepad connected: Virtual Controller\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("gamepad=Virtual Controller\n"), std::string::npos) << r.out;
}

} // namespace
