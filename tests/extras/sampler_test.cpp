#include "extras/vtport_sampler.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

std::atomic<bool> stop_chain{false};
std::atomic<std::uintptr_t> return_into_outer{0};
std::atomic<std::uintptr_t> return_into_middle{0};
std::atomic<std::uintptr_t> plain_pointer{0};

__attribute__((noinline)) int ChainInner(int x) {
    return_into_middle.store(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    volatile int spin = x;
    while (!stop_chain.load(std::memory_order_relaxed)) {
        spin = spin + 1;
        if ((spin & 0xFFFF) == 0) {
            sched_yield(); // a point where a deferred signal can be delivered
        }
    }
    return spin;
}

__attribute__((noinline)) int ChainMiddle(int x) {
    return_into_outer.store(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
    const int r = ChainInner(x + 1);
    asm volatile("" ::: "memory");
    return r + 1;
}

__attribute__((noinline)) int ChainOuter(int x) {
    // A word on the stack that points into the image at a function's start (not after a call).
    volatile std::uintptr_t not_a_return = plain_pointer.load();
    const int r = ChainMiddle(x + 1);
    asm volatile("" ::: "memory");
    return r + static_cast<int>(not_a_return & 1);
}

std::uint64_t ExecutableBase() {
    std::uint64_t base = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            *static_cast<std::uint64_t*>(data) = info->dlpi_addr;
            return 1;
        },
        &base);
    return base;
}

std::string ExecutableName() {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string path(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    return path.substr(path.find_last_of('/') + 1);
}

std::string Frame(std::uintptr_t address) {
    char text[64];
    std::snprintf(text, sizeof(text), "+%llx",
                  static_cast<unsigned long long>(address - ExecutableBase()));
    return ExecutableName() + text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "_" + std::to_string(getpid());
}

TEST(Sampler, CallTestBytePatterns) {
    // before[0..5] are the bytes at v - 6 .. v - 1.
    const std::uint8_t rel32[6] = {0x90, 0xE8, 1, 2, 3, 4};
    const std::uint8_t indirect32[6] = {0xFF, 0x90, 1, 2, 3, 4};         // call [rax+disp32]
    const std::uint8_t indirect8[6] = {0x90, 0x90, 0x90, 0xFF, 0x50, 8}; // call [rax+disp8]
    const std::uint8_t reg[6] = {0x90, 0x90, 0x90, 0x90, 0xFF, 0xD3};    // call rbx
    const std::uint8_t nops[6] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    const std::uint8_t jmp_reg[6] = {0x90, 0x90, 0x90, 0x90, 0xFF, 0xE0}; // jmp rax
    const std::uint8_t jmp32[6] = {0xFF, 0xA0, 1, 2, 3, 4};               // jmp [rax+disp32]
    const std::uint8_t push8[6] = {0x90, 0x90, 0x90, 0xFF, 0x70, 8};      // push [rax+disp8]
    EXPECT_TRUE(VtSampler::EndsCall(rel32));
    EXPECT_TRUE(VtSampler::EndsCall(indirect32));
    EXPECT_TRUE(VtSampler::EndsCall(indirect8));
    EXPECT_TRUE(VtSampler::EndsCall(reg));
    EXPECT_FALSE(VtSampler::EndsCall(nops));
    EXPECT_FALSE(VtSampler::EndsCall(jmp_reg));
    EXPECT_FALSE(VtSampler::EndsCall(jmp32));
    EXPECT_FALSE(VtSampler::EndsCall(push8));
}

TEST(Sampler, OffWithoutPathRegistersNothing) {
    unsetenv("VT_SAMPLE_PROFILE");
    VtSampler::RegisterCurrentThread("X");
    EXPECT_EQ(VtSampler::RegisteredCount(), 0u);
}

TEST(Sampler, ThreadInKnownCallChainShowsItsFrames) {
    const std::string path = TempPath("sampler_chain");
    setenv("VT_SAMPLE_PROFILE", path.c_str(), 1);
    const auto start = reinterpret_cast<std::uintptr_t>(&ChainMiddle);
    plain_pointer.store(start);
    const bool start_is_call =
        VtSampler::EndsCall(reinterpret_cast<const std::uint8_t*>(start - 6));
    stop_chain.store(false);
    std::atomic<std::size_t> after_register{0};
    std::thread worker([&] {
        VtSampler::RegisterCurrentThread("T");
        after_register.store(VtSampler::RegisteredCount());
        ChainOuter(1);
    });
    std::string text;
    bool found = false;
    for (int i = 0; i < 200 && !found; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (return_into_middle.load() == 0) {
            continue;
        }
        // The file is flushed every 4096 lines; a tick gives one line per thread.
        text = ReadFile(path);
        const std::string middle = " " + Frame(return_into_middle.load()) + " ";
        const std::string outer = " " + Frame(return_into_outer.load());
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            // Return addresses are listed from the top of the stack downward. (A stale
            // return address into the outer function, left in a slot of a call that has
            // returned, may come before: the scan cannot tell it from a live one.)
            const auto in_middle = line.find(middle);
            const auto in_outer =
                in_middle == std::string::npos ? std::string::npos : line.find(outer, in_middle);
            if (line.rfind("T ", 0) == 0 && in_middle != std::string::npos &&
                in_outer != std::string::npos) {
                found = true;
                if (!start_is_call) {
                    EXPECT_EQ(line.find(" " + Frame(start) + " "), std::string::npos) << line;
                }
                // The instruction pointer comes first.
                EXPECT_LT(line.find('+'), in_middle) << line;
            }
        }
    }
    stop_chain.store(true);
    worker.join();
    EXPECT_TRUE(found) << text.substr(0, 2000);
    EXPECT_EQ(after_register.load(), 1u);
    // The worker has ended, so it has left the list.
    EXPECT_EQ(VtSampler::RegisteredCount(), 0u);
    std::remove(path.c_str());
}

TEST(Sampler, RegisterAndUnregister) {
    const std::string path = TempPath("sampler_register");
    setenv("VT_SAMPLE_PROFILE", path.c_str(), 1);
    const std::size_t before = VtSampler::RegisteredCount();
    VtSampler::RegisterCurrentThread("M");
    EXPECT_EQ(VtSampler::RegisteredCount(), before + 1);
    VtSampler::RegisterCurrentThread("M"); // once per thread
    EXPECT_EQ(VtSampler::RegisteredCount(), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // sampled meanwhile
    VtSampler::UnregisterCurrentThread();
    EXPECT_EQ(VtSampler::RegisteredCount(), before);
    // Many short-lived threads, each sampled and then gone (their ids are reused).
    for (int i = 0; i < 50; ++i) {
        std::thread([] {
            VtSampler::RegisterCurrentThread("S");
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }).join();
    }
    EXPECT_EQ(VtSampler::RegisteredCount(), before);
    std::remove(path.c_str());
}

// Threads that hold the sampling signal back for longer than the sampler waits: their requests
// are withdrawn and the signal arrives late, while the sampler is asking another thread. A late
// handler must leave the other thread's request alone (it would scan its own stack up to the
// other thread's stack base and fault past its own).
TEST(Sampler, LateAnswersLeaveOtherRequestsAlone) {
    const std::string path = TempPath("sampler_late");
    setenv("VT_SAMPLE_PROFILE", path.c_str(), 1);
    const std::size_t before = VtSampler::RegisteredCount();
    std::atomic<bool> stop{false};
    std::atomic<int> holds{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string name = "L" + std::to_string(t);
            VtSampler::RegisterCurrentThread(name.c_str());
            sigset_t profile;
            sigemptyset(&profile);
            sigaddset(&profile, SIGPROF);
            while (!stop.load(std::memory_order_relaxed)) {
                pthread_sigmask(SIG_BLOCK, &profile, nullptr);
                std::this_thread::sleep_for(std::chrono::milliseconds(3 + t));
                pthread_sigmask(SIG_UNBLOCK, &profile, nullptr); // a pending signal lands now
                holds.fetch_add(1, std::memory_order_relaxed);
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    stop.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_GT(holds.load(), 8); // the threads did hold the signal back, again and again
    EXPECT_EQ(VtSampler::RegisteredCount(), before);
    std::remove(path.c_str());
}

// Run in a child process by UnwritablePathReported: registers with the profile path given.
TEST(Sampler, ChildRegisters) {
    if (std::getenv("KV8_SAMPLER_CHILD") == nullptr) {
        GTEST_SKIP() << "run by UnwritablePathReported";
    }
    VtSampler::RegisterCurrentThread("C");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

TEST(Sampler, UnwritablePathReported) {
    const std::string dir = TempPath("sampler_missing_dir");
    const std::string path = dir + "/profile.txt";
    const std::string err = TempPath("sampler_stderr");
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "VT_SAMPLE_PROFILE=", 18) != 0) {
            env_strings.emplace_back(*e);
        }
    }
    env_strings.push_back("VT_SAMPLE_PROFILE=" + path);
    env_strings.push_back("KV8_SAMPLER_CHILD=1");
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe";
    std::string filter = "--gtest_filter=Sampler.ChildRegisters";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(err), "Sampler: cannot write " + path + "\n");
    struct stat st {};
    EXPECT_NE(stat(path.c_str(), &st), 0);
    std::remove(err.c_str());
}

} // namespace
