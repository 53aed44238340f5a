// The thread guest end to end: the host runs it with --cpu-only and it reports
// its checks through its exit status (42 when all passed).

#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/runtime/child_process.h"

namespace {
const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/thread_guest/boot.bin";
} // namespace

TEST(ThreadGuest, ThreadsKeepTheirOwnTlsAndTheFiberRuns) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    ChildResult r = RunChild({kHost, kBoot, "--cpu-only"});
    // An import the thread or fiber library should serve stops the host with code 20.
    EXPECT_EQ(r.out.find("first unsupported PS4 import"), std::string::npos) << r.out;
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("Runtime: guest thread 'tls-worker' created"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: guest requested exit(42)"), std::string::npos) << r.out;
}
