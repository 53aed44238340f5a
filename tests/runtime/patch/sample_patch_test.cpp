// The host program end to end with the sample guest: a patch file that changes the
// guest's exit status, a malformed patch file, and guest faults that end with the
// fault report. Each runs the host in a child process.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "tests/runtime/child_process.h"

namespace {

// Builds paths from the build and test-data directories and runs the host binary through RunChild,
// which returns the exit code, the signal and the captured output. run_sample always passes the
// CPU-only flag, the sample content profile, app0 and a user directory named per process, and adds
// --patches only when a patch path is given. The exit-status test finds the guest instruction with
// a helper script, changes its immediate with mkpatch.py, and checks the patch summary line. The
// fault tests require a formatted register report and exit code 3, not death by signal.
const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kSample = std::string(KV8_BINARY_DIR) + "/tests/data/sample_guest";
const std::string kGuestSo = std::string(KV8_BINARY_DIR) + "/tests/data/sample_guest_src/guest.so";
const std::string kScripts = std::string(KV8_TEST_DATA_DIR) + "/../../scripts";
const std::string kHere = std::string(KV8_TEST_DATA_DIR) + "/../runtime/patch";

// The process id keeps concurrent test runs from sharing the user directory or patch files.
std::string temp_path(const char* name) {
    return testing::TempDir() + "/kv8_sample_patch_" + std::to_string(getpid()) + "_" + name;
}

// Returns the command's stdout with trailing newlines and carriage returns removed. If popen fails
// it returns an empty string, which then fails the caller's "0x" check.
std::string run_capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), pipe)) {
        out += buffer;
    }
    pclose(pipe);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

ChildResult run_sample(const std::string& boot, const std::string& patches) {
    std::vector<std::string> args = {kHost,
                                     boot,
                                     "--cpu-only",
                                     "--content-profile",
                                     kSample + "/content.bin",
                                     "--app0",
                                     kSample + "/app0",
                                     "--user",
                                     temp_path("user")};
    if (!patches.empty()) {
        args.push_back("--patches");
        args.push_back(patches);
    }
    return RunChild(args);
}

TEST(SamplePatch, PatchFileChangesTheExitStatus) {
    // The guest ends with exit(42): mov edi, 42 inside _start.
    std::string at =
        run_capture("python3 " + kHere + "/find_code.py " + kGuestSo + " _start bf2a000000");
    // rfind with start position 0 only tests for a prefix, so the helper must print an offset
    // beginning with "0x".
    ASSERT_EQ(at.rfind("0x", 0), 0u) << at;
    std::string patch = temp_path("exit43.bin");
    // The new immediate 0x2b is 43, replacing 0x2a, which is 42. The range adds a second entry but
    // no bytes, which gives "2 writes, 5 bytes".
    std::string command = "python3 " + kScripts + "/mkpatch.py " + patch + " --write " + at +
                          ":bf2b000000 --range 0x20:8";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ChildResult r = run_sample(kSample + "/boot.bin", patch);
    std::remove(patch.c_str());
    EXPECT_EQ(r.exit_code, 43) << r.out << r.err;
    EXPECT_NE(r.out.find("Patches: 2 writes, 5 bytes applied, 0 pointers rebased\n"),
              std::string::npos)
        << r.out;
}

TEST(SamplePatch, MalformedPatchFileStopsStartUp) {
    std::string patch = temp_path("trailing.bin");
    // One valid write followed by a stray byte isolates the trailing-data check.
    std::string command =
        "python3 " + kScripts + "/mkpatch.py " + patch + " --write 0x0:90 --trailing 00";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ChildResult r = run_sample(kSample + "/boot.bin", patch);
    std::remove(patch.c_str());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.err, "ERROR: trailing data in patch file\n");
    // The absence of this line shows that start-up stopped before the guest was entered.
    EXPECT_EQ(r.out.find("Entering original"), std::string::npos);
}

// A host that dies of the signal instead of reporting the fault fails here.
void expect_report(const ChildResult& r, const char* kind) {
    EXPECT_EQ(r.signal, 0) << "the host died of signal " << r.signal << "\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    // The pattern requires the fault line with the access kind, then two lines of eight 16-digit
    // registers, as one contiguous block in stderr.
    std::regex line(std::string("Fault: ") + kind +
                    " access to 0x[0-9a-f]+ at guest offset 0x[0-9a-f]+ \\(thread [0-9]+\\)\n"
                    "  rax=[0-9a-f]{16} rbx=[0-9a-f]{16} rcx=[0-9a-f]{16} rdx=[0-9a-f]{16}\n"
                    "  rsi=[0-9a-f]{16} rdi=[0-9a-f]{16} rbp=[0-9a-f]{16} rsp=[0-9a-f]{16}\n");
    EXPECT_TRUE(std::regex_search(r.err, line)) << r.err;
}

TEST(SampleFault, WriteToReadOnlySegmentEndsWithTheReport) {
    // This boot variant writes to a read-only segment, so the report must name a write access.
    expect_report(run_sample(kSample + "/variants/ro_write.bin", ""), "write");
}

TEST(SampleFault, UnresolvedDataImportReadEndsWithTheReport) {
    expect_report(run_sample(kSample + "/variants/data_trap.bin", ""), "read");
}

} // namespace
