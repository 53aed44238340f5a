// The pad guest end to end: the host runs it with --cpu-only while a preloaded library
// has attached an SDL virtual controller; the guest reads the pad through its imports
// (bound by NID) until the controller's state shows, and checks it.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/common/sanitizers.h"
#include "tests/runtime/child_process.h"

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/pad_guest/boot.bin";

TEST(PadGuest, ReadsWhatAVirtualControllerHolds) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + KV8_PAD_PRELOAD};
#if defined(KV8_SANITIZE_ADDRESS)
    // Under AddressSanitizer the preloaded library comes before the sanitizer's runtime;
    // that order is harmless here (the library only calls SDL).
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (options != nullptr ? options : "") +
                  ":verify_asan_link_order=0");
#endif
    ChildResult r = RunChild({kHost, kBoot, "--cpu-only"}, env);
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("Runtime: pad opened for user 1 (SDL gamepad or keyboard)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: gamepad connected: Virtual Controller\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("gamepad=Virtual Controller\n"), std::string::npos) << r.out;
}

} // namespace
