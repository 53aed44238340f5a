// The run's list of tests that did not run: scripts/ctest.sh over a small CTest project whose
// tests pass, skip through GoogleTest (with a reason), skip through a return code, are
// disabled, or fail, with one skip among the timing tests that run last. Every skip must be
// listed with its reason, and a failure must still fail the run.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/wait.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Result {
    int status = -1;
    std::string output;
};

Result RunShell(const std::string& command) {
    Result r;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return r;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) {
        r.output += buffer;
    }
    const int status = pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string ReadAll(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SkippedTests : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/kv8_skips_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Configures the project (with a failing test when asked) and runs scripts/ctest.sh in
    // its build folder "proj", collecting into the file list.txt.
    Result RunProject(bool with_failure) {
        std::ofstream(dir / "CMakeLists.txt") << R"(cmake_minimum_required(VERSION 3.20)
project(skips NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo fine")
add_test(NAME namespaces COMMAND ")" SKIP_FIXTURE_PATH R"(" --gtest_filter=Fixture.NoNamespaces)
add_test(NAME gtest_passes COMMAND ")" SKIP_FIXTURE_PATH R"(" --gtest_filter=Fixture.Passes)
add_test(NAME frobnicator COMMAND sh -c "echo looking; echo no frobnicator here; exit 77")
add_test(NAME timer COMMAND ")" SKIP_FIXTURE_PATH R"(" --gtest_filter=Fixture.NoTimer)
add_test(NAME switched_off COMMAND sh -c "exit 1")
set_tests_properties(namespaces gtest_passes timer PROPERTIES
                     SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
set_tests_properties(frobnicator PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(timer PROPERTIES LABELS serial)
set_tests_properties(switched_off PROPERTIES DISABLED TRUE)
if(WITH_FAILURE)
  add_test(NAME fails COMMAND sh -c "echo broken; exit 1")
endif()
)";
        const fs::path build = dir / "proj";
        const Result configure =
            RunShell(std::string("'") + KV8_CMAKE + "' -S '" + dir.string() + "' -B '" +
                     build.string() + "' -DWITH_FAILURE=" + (with_failure ? "ON" : "OFF"));
        EXPECT_EQ(configure.status, 0) << configure.output;
        // The outer run's pause target and list are not this project's.
        return RunShell("cd '" + build.string() + "' && env -u KV8_PAUSE_PID KV8_SKIPPED_FILE='" +
                        (dir / "list.txt").string() + "' '" KV8_ROOT_DIR "/scripts/ctest.sh'");
    }

    fs::path dir;
};

TEST_F(SkippedTests, EverySkipIsListedWithItsReason) {
    const Result r = RunProject(false);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::size_t summary = r.output.find("skipped tests: 4 (by reason;");
    ASSERT_NE(summary, std::string::npos) << r.output;
    const std::string listed = r.output.substr(summary);
    for (const char* line : {
             "\n  no private network namespaces here\n"
             "    namespaces (tests/scripts/skip_fixture.cpp:",
             "\n  no frobnicator here\n    frobnicator [proj]\n",
             "\n  no timer here\n    timer (tests/scripts/skip_fixture.cpp:",
             "\n  disabled\n    switched_off [proj]\n",
         }) {
        EXPECT_NE(listed.find(line), std::string::npos) << line << "\nin\n" << listed;
    }
    EXPECT_EQ(listed.find("passes"), std::string::npos) << listed;
    // The same lines go to the run's file, one per test: build, name, reason, place.
    const std::string file = ReadAll(dir / "list.txt");
    EXPECT_NE(file.find("proj\tnamespaces\tno private network namespaces here\t"
                        "tests/scripts/skip_fixture.cpp:"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("proj\tfrobnicator\tno frobnicator here\t\n"), std::string::npos) << file;
    EXPECT_NE(file.find("proj\ttimer\tno timer here\ttests/scripts/skip_fixture.cpp:"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("proj\tswitched_off\tdisabled\t\n"), std::string::npos) << file;
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 4) << file;

    // The run's closing summary groups what every CTest run added.
    const Result summed = RunShell("'" KV8_ROOT_DIR "/scripts/skipped_tests.sh' summary '" +
                                   (dir / "list.txt").string() + "'");
    EXPECT_EQ(summed.status, 0);
    EXPECT_EQ(summed.output, listed);
    const Result none = RunShell("'" KV8_ROOT_DIR "/scripts/skipped_tests.sh' summary /dev/null");
    EXPECT_EQ(none.output, "skipped tests: none\n");
}

TEST_F(SkippedTests, AFailureStillFailsTheRun) {
    const Result r = RunProject(true);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("skipped tests: 4 (by reason;"), std::string::npos) << r.output;
    EXPECT_EQ(ReadAll(dir / "list.txt").find("fails"), std::string::npos);
}

} // namespace
