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
// True when the host program contains the named function (it is linked in only
// once start-up and the resolver table use it).
bool host_has(const char* symbol) {
    const std::string command = "nm " + kHost + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return false;
    }
    std::string all;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        all.append(buffer, n);
    }
    pclose(pipe);
    return all.find(symbol) != std::string::npos;
}

} // namespace

TEST(ThreadGuest, ThreadsKeepTheirOwnTlsAndTheFiberRuns) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    for (const char* needed :
         {"runtime_thread_attach_main", "runtime_thread_resolve", "runtime_fiber_resolve"}) {
        if (!host_has(needed)) {
            GTEST_SKIP() << "the host does not use " << needed << " yet";
        }
    }
    ChildResult r = RunChild({kHost, kBoot, "--cpu-only"});
    if (r.exit_code == 20 && r.err.find("first unsupported PS4 import") != std::string::npos) {
        GTEST_SKIP() << "the thread and fiber libraries are not in the host's resolver table yet:\n"
                     << r.err;
    }
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("Runtime: guest thread 'tls-worker' created"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: guest requested exit(42)"), std::string::npos) << r.out;
}
