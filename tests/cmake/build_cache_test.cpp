// Two clones of the tree in different folders share this machine's compiler cache, as CI's fresh
// clone does with the builds before it: the second clone takes from the cache what the first
// compiled, and still builds what uses a precompiled header the first clone made.
//
// Each clone is a copy of the working tree's files, configured the way the build scripts do it
// (scripts/ccache_env.sh) with a cache folder of the test's own. The first clone makes vk_common's
// precompiled header and one plain object; the second builds the same object and a source that
// uses the header and is not in the cache yet, as a changed file is in CI.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/shell.h"

namespace {

namespace fs = std::filesystem;

struct CompilerCase {
    const char* name;
    const char* cc;
    const char* cxx;
    const char* pch_extension; // what the build names the precompiled header it makes
};

void PrintTo(const CompilerCase& c, std::ostream* os) {
    *os << c.name;
}

constexpr CompilerCase kCompilers[] = {
    {"Gcc", "gcc", "g++", ".gch"},
    {"Clang", "clang-14", "clang++-14", ".kv8pch"},
};

constexpr const char* kPlainObject =
    "gpu/quillon/common/CMakeFiles/quillon_common.dir/number_utils.cpp.o";
constexpr const char* kHeaderUser =
    "gpu/quillon/video_core/renderer_vulkan/CMakeFiles/vk_device_select.dir/vk_device_select.cpp.o";

std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool Have(const std::string& program) {
    return std::system(("command -v " + Quote(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs a shell command with its output in `log`; returns its exit status.
int RunLogged(const std::string& command, const fs::path& log) {
    int status = std::system(("(" + command + ") >" + Quote(log.string()) + " 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadLog(const fs::path& log) {
    return TestSupport::Shell("tail -c 4000 " + Quote(log.string()));
}

class BuildCache : public ::testing::TestWithParam<CompilerCase> {
protected:
    void SetUp() override {
        for (const char* tool :
             {"git", "ccache", "cmake", "ninja", "tar", GetParam().cc, GetParam().cxx}) {
            if (!Have(tool)) {
                GTEST_SKIP() << tool << " is not installed";
            }
        }
        source_ = fs::path(KV8_TEST_DATA_DIR).parent_path().parent_path();
        if (!fs::exists(source_ / ".git")) {
            GTEST_SKIP() << source_ << " is not a git work tree";
        }
        char pattern[] = "/tmp/kv8-build-cache-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        work_ = pattern;
    }
    void TearDown() override {
        if (!work_.empty()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    // A copy of the working tree's files (tracked and new ones, as they are now).
    void Copy(const fs::path& clone) {
        fs::create_directories(clone);
        const fs::path log = work_ / "copy.log";
        ASSERT_EQ(RunLogged("cd " + Quote(source_.string()) +
                                " && git ls-files -z --cached --others --exclude-standard"
                                " | tar --null --ignore-failed-read -T - -cf - 2>/dev/null"
                                " | tar -xf - -C " +
                                Quote(clone.string()),
                            log),
                  0)
            << ReadLog(log);
    }

    // The environment of the build scripts in `clone`, with this test's cache folder.
    std::string Env(const fs::path& clone) const {
        return "unset CCACHE_BASEDIR CCACHE_SLOPPINESS CCACHE_DISABLE CCACHE_RECACHE;"
               " export CCACHE_DIR=" +
               Quote((work_ / "cache").string()) + " root=" + Quote(clone.string()) +
               " CC=" + GetParam().cc + " CXX=" + GetParam().cxx +
               "; . \"$root/scripts/ccache_env.sh\"; ";
    }

    int Build(const fs::path& clone, const std::string& targets, const fs::path& log) {
        return RunLogged(Env(clone) +
                             "cmake -S \"$root\" -B \"$root/build\" -G Ninja"
                             " -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV8_DEBUG_INFO=lines"
                             " -DKV8_TESTS=OFF -DKV8_BENCH=OFF >/dev/null &&"
                             " ninja -C \"$root/build\" " +
                             targets,
                         log);
    }

    fs::path source_;
    fs::path work_;
};

TEST_P(BuildCache, SecondCloneBuildsFromTheFirstClonesCache) {
    const fs::path first = work_ / "first" / "korvath8";
    const fs::path second = work_ / "ci-clone" / "main";
    Copy(first);
    Copy(second);
    if (HasFatalFailure()) {
        return;
    }

    const std::string header = std::string("gpu/quillon/video_core/renderer_vulkan/CMakeFiles/"
                                           "vk_common.dir/cmake_pch.hxx") +
                               GetParam().pch_extension;
    const fs::path first_log = work_ / "first.log";
    ASSERT_EQ(Build(first, header + " " + kPlainObject, first_log), 0) << ReadLog(first_log);
    ASSERT_TRUE(fs::exists(first / "build" / header)) << "the build names its header otherwise";

    const fs::path second_log = work_ / "second.log";
    ASSERT_EQ(RunLogged(Env(second) + "ccache -z", work_ / "zero.log"), 0);
    EXPECT_EQ(Build(second, std::string(kPlainObject) + " " + kHeaderUser, second_log), 0)
        << ReadLog(second_log);

    // The plain object came from the cache, not from the compiler.
    const std::string stats = TestSupport::Shell(Env(second) + "ccache --print-stats");
    auto count = [&](const std::string& key) {
        const auto at = stats.find(key + "\t");
        return at == std::string::npos ? 0L : std::atol(stats.c_str() + at + key.size() + 1);
    };
    EXPECT_GE(count("direct_cache_hit") + count("preprocessed_cache_hit"), 1) << stats;
}

INSTANTIATE_TEST_SUITE_P(Compilers, BuildCache, ::testing::ValuesIn(kCompilers),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
