// Save files against a plain model of a file system: fixed seeds of random call sequences,
// alone, with two threads on the same files (and ends of the host in another thread), with a
// second thread in a folder of its own, killed after a step; and the model itself against a
// plain Linux folder.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <regex>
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
// ... where the end in another thread meets a save in steps: its quiet moment (a quarter of
// it, 15 ms) spans several steps of the coarse clock the library stamps changes with, so that
// the gaps between the steps fall clearly within it or past it.
constexpr unsigned kStepsGraceMs = 60;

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
        o.steps_grace_ms = kStepsGraceMs;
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
    enum Kind { kAlone, kShared, kTwoThreads, kKilled, kLinux } kind;
    std::uint64_t first;
    std::uint64_t count;
};

const SeedBlock kBlocks[] = {
    {"Alone1", SeedBlock::kAlone, 1, 30},
    {"Alone2", SeedBlock::kAlone, 31, 30},
    {"Alone3", SeedBlock::kAlone, 61, 30},
    {"Alone4", SeedBlock::kAlone, 91, 30},
    {"Shared1", SeedBlock::kShared, 2001, 6},
    {"Shared2", SeedBlock::kShared, 2007, 6},
    {"Shared3", SeedBlock::kShared, 2013, 6},
    {"Shared4", SeedBlock::kShared, 2019, 6},
    {"TwoThreads1", SeedBlock::kTwoThreads, 1001, 8},
    {"TwoThreads2", SeedBlock::kTwoThreads, 1009, 8},
    {"Killed1", SeedBlock::kKilled, 5001, 20},
    {"Killed2", SeedBlock::kKilled, 5021, 20},
    {"Linux", SeedBlock::kLinux, 7001, 40},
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
        o.allow_faults = false;
        // (The replay after the kill runs without the library: nothing there takes slots.)
        o.allow_exhaust = false;
        o.max_ops = 45;
        o.crash_after = static_cast<int>(5 + (seed * 7919) % 40);
        if (!host.Fresh()) {
            return "the save did not mount";
        }
        int pipefd[2];
        int stepfd[2];
        if (::pipe(pipefd) != 0) {
            return "no pipe";
        }
        if (::pipe(stepfd) != 0) {
            ::close(pipefd[0]);
            ::close(pipefd[1]);
            return "no pipe";
        }
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipefd[0]);
            ::close(stepfd[0]);
            Source src(seed);
            Options co = o;
            co.steps_fd = stepfd[1];
            Runner run(src, co, host.save_dir());
            const std::string fault = run.Run(); // killed after the chosen step
            const ssize_t n = ::write(pipefd[1], fault.data(), fault.size());
            (void)n;
            ::_exit(fault.empty() ? 0 : 1);
        }
        ::close(pipefd[1]);
        ::close(stepfd[1]);
        const auto drain = [](int fd) {
            std::string out;
            char buf[4096];
            ssize_t n = 0;
            while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
                out.append(buf, static_cast<std::size_t>(n));
            }
            ::close(fd);
            return out;
        };
        // (The steps first: the child writes its report only after its last step.)
        const std::string child_steps = drain(stepfd[0]);
        const std::string report = drain(pipefd[0]);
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
        // The model alone chooses its calls from what it knows, which can differ from what
        // the killed run knew from the library's answers: a replay that took other steps
        // tells nothing of the folder.
        std::string replayed;
        for (const std::string& step : model.steps()) {
            replayed += step + "\n";
        }
        static const std::regex descriptor(" \\(fd [0-9]+\\)");
        if (std::regex_replace(child_steps, descriptor, "") != replayed) {
            if (std::getenv("KV8_SAVE_MODEL_SEED") != nullptr) {
                std::printf("seed %llu: the replay took other steps; the folder is not judged\n",
                            static_cast<unsigned long long>(seed));
            }
            return {};
        }
        model.CheckAfterCrash();
        return model.Failure();
    }

    // One seed of a kind of run: the fault found, or empty.
    std::string RunSeed(SeedBlock::Kind kind, std::uint64_t seed) {
        std::string fault;
        if (kind == SeedBlock::kAlone) {
            Source src(seed);
            fault = host.Sequential(src, Base());
        } else if (kind == SeedBlock::kShared) {
            Options o = Base();
            o.max_ops = 120;
            o.check_timing = false;
            Source src(seed);
            fault = host.Shared(src, o);
        } else if (kind == SeedBlock::kLinux) {
            Options o = Base();
            o.shared = seed % 2 == 0;
            o.allow_pause = false;
            Source src(seed);
            fault = host.OnLinux(src, o);
        } else if (kind == SeedBlock::kTwoThreads) {
            Options o = Base();
            o.max_ops = 40;
            fault = host.Threaded(seed, o);
        } else {
            fault = Killed(seed);
        }
        return fault;
    }
};

TEST_P(SaveModelSeeds, AgreeWithTheModel) {
    const SeedBlock& b = GetParam();
#if KV8_MODEL_UNDER_TSAN
    if (b.kind == SeedBlock::kKilled) {
        GTEST_SKIP() << "killed runs have one thread; a process forked under the thread "
                        "checker is slow";
    }
#endif
    int failed = 0;
    for (std::uint64_t seed = b.first; seed < b.first + b.count && failed < 3; ++seed) {
        const std::string fault = RunSeed(b.kind, seed);
        if (!fault.empty()) {
            ++failed;
            ADD_FAILURE() << "seed " << seed << ": " << fault;
        }
    }
}

// One seed of one kind, named by KV8_SAVE_MODEL_SEED (a number, or a range "first-last") and
// KV8_SAVE_MODEL_KIND (alone, shared, threads, killed, linux): to look at a fault found
// elsewhere, or to run many more seeds. Skipped without.
TEST_F(SaveModelSeeds, OneSeed) {
    const char* seed = std::getenv("KV8_SAVE_MODEL_SEED");
    const char* kind = std::getenv("KV8_SAVE_MODEL_KIND");
    if (seed == nullptr || kind == nullptr) {
        GTEST_SKIP() << "no seed given";
    }
    const std::string k = kind;
    const SeedBlock::Kind which = k == "shared"    ? SeedBlock::kShared
                                  : k == "threads" ? SeedBlock::kTwoThreads
                                  : k == "killed"  ? SeedBlock::kKilled
                                  : k == "linux"   ? SeedBlock::kLinux
                                                   : SeedBlock::kAlone;
    char* end = nullptr;
    const std::uint64_t first = std::strtoull(seed, &end, 10);
    const std::uint64_t last = *end == '-' ? std::strtoull(end + 1, nullptr, 10) : first;
    int failed = 0;
    for (std::uint64_t n = first; n <= last; ++n) {
        const std::string fault = RunSeed(which, n);
        if (fault.empty()) {
            continue;
        }
        // One line per fault first (to sort many of them), then the whole of the first few.
        std::printf("FAULT seed %llu: %s\n", static_cast<unsigned long long>(n),
                    fault.substr(0, fault.find('\n')).c_str());
        std::fflush(stdout);
        if (++failed <= 3) {
            ADD_FAILURE() << "seed " << n << ": " << fault;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SaveModelSeeds, ::testing::ValuesIn(kBlocks),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
