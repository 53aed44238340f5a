// Save files against a plain model of a file system: fixed seeds of random call sequences,
// alone, with a second thread, and killed after a step.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/compat/compat.h"
#include "tests/runtime/fs/save_model.h"

#if defined(__SANITIZE_THREAD__)
#define KV8_MODEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KV8_MODEL_UNDER_TSAN 1
#endif
#endif
#ifndef KV8_MODEL_UNDER_TSAN
#define KV8_MODEL_UNDER_TSAN 0
#endif

namespace {

using Kv8SaveModel::Host;
using Kv8SaveModel::Options;
using Kv8SaveModel::Runner;
using Kv8SaveModel::Source;

// The player's end's grace in these runs: long enough for the steps between a call and the
// end to fall clearly on one side of it, short enough to keep the runs fast.
constexpr unsigned kGraceMs = 30;

class SaveModelTest : public ::testing::Test {
protected:
    void TearDown() override {
        host.Done();
        for (const char* p : {"/app0", "/hostapp", "/temp0", "/download0", "/data"}) {
            runtime_file_unmount(p);
        }
    }

    Options Base() const {
        Options o;
        o.grace_ms = kGraceMs;
        return o;
    }

    // In memory where the machine has it: the steps publish with fsync, which a disk makes slow.
    struct Folder {
        Folder() {
            char shm[] = "/dev/shm/kv8model-XXXXXX";
            char tmp[] = "/tmp/kv8model-XXXXXX";
            const char* p = ::mkdtemp(shm);
            path = p != nullptr ? p : ::mkdtemp(tmp);
        }
        ~Folder() {
            compat_remove_tree(path.c_str());
        }
        std::string path;
    } folder;
    Host host{folder.path};
};

// A block of seeds of one kind of run.
struct SeedBlock {
    const char* name;
    enum Kind { kAlone, kTwoThreads, kKilled } kind;
    std::uint64_t first;
    std::uint64_t count;
};

const SeedBlock kBlocks[] = {
    {"Alone1", SeedBlock::kAlone, 1, 30},
    {"Alone2", SeedBlock::kAlone, 31, 30},
    {"Alone3", SeedBlock::kAlone, 61, 30},
    {"Alone4", SeedBlock::kAlone, 91, 30},
    {"TwoThreads1", SeedBlock::kTwoThreads, 1001, 8},
    {"TwoThreads2", SeedBlock::kTwoThreads, 1009, 8},
    {"Killed1", SeedBlock::kKilled, 5001, 20},
    {"Killed2", SeedBlock::kKilled, 5021, 20},
};

void PrintTo(const SeedBlock& b, std::ostream* os) {
    *os << b.name;
}

class SaveModelSeeds : public SaveModelTest, public ::testing::WithParamInterface<SeedBlock> {
protected:
    // One run killed after a step; then the next mount must show, for every file, its last
    // published version, whole. The fault found, or empty.
    std::string Killed(std::uint64_t seed) {
        Options o = Base();
        o.allow_ends = false;
        o.allow_pause = false;
        o.max_ops = 45;
        o.crash_after = static_cast<int>(5 + (seed * 7919) % 40);
        if (!host.Fresh()) {
            return "the save did not mount";
        }
        int pipefd[2];
        if (::pipe(pipefd) != 0) {
            return "no pipe";
        }
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipefd[0]);
            Source src(seed);
            Runner run(src, o, host.save_dir());
            const std::string fault = run.Run(); // killed after the chosen step
            const ssize_t n = ::write(pipefd[1], fault.data(), fault.size());
            (void)n;
            ::_exit(fault.empty() ? 0 : 1);
        }
        ::close(pipefd[1]);
        std::string report;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(pipefd[0], buf, sizeof(buf))) > 0) {
            report.append(buf, static_cast<std::size_t>(n));
        }
        ::close(pipefd[0]);
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child) {
            return "no child";
        }
        if (!report.empty()) {
            return "before the kill: " + report;
        }
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
            return "the run was not killed";
        }
        // What the killed run did, in the model alone; then the save mounted again.
        Kv8SaveModel::UnmountSave();
        if (Kv8SaveModel::MountSave() != 0) {
            return "the save did not mount again";
        }
        Options replay = o;
        replay.product = false;
        Source src(seed);
        Runner model(src, replay, host.save_dir());
        model.Run();
        model.CheckAfterCrash();
        return model.Failure();
    }
};

TEST_P(SaveModelSeeds, AgreeWithTheModel) {
    const SeedBlock& b = GetParam();
    int failed = 0;
    for (std::uint64_t seed = b.first; seed < b.first + b.count && failed < 3; ++seed) {
        std::string fault;
        if (b.kind == SeedBlock::kAlone) {
            Source src(seed);
            fault = host.Sequential(src, Base());
        } else if (b.kind == SeedBlock::kTwoThreads) {
            Options o = Base();
            o.max_ops = 40;
            fault = host.Threaded(seed, o);
        } else {
#if KV8_MODEL_UNDER_TSAN
            GTEST_SKIP() << "killed runs have one thread; a process forked under the thread "
                            "checker is slow";
#endif
            fault = Killed(seed);
        }
        if (!fault.empty()) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << ": " << fault;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SaveModelSeeds, ::testing::ValuesIn(kBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
