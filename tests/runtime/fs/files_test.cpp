// Guest descriptors and file operations.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/common/sanitizers.h"
#include "runtime/fs/fs.h"
#include "runtime/fs/internal.h"
#include "tests/runtime/fs/test_util.h"

namespace {

using Kv8Test::TempDir;
using Kv8Test::WriteFile;
namespace G = GuestOpen;

template <typename T>
T Field(const std::uint8_t* p, std::size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof(T));
    return v;
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        game = tmp / "game";
        user = tmp / "user";
        WriteFile(game + "/sce_sys/param.sfo", "PSF");
        WriteFile(game + "/data/hello.txt", "hello, world");
        Kv8Fs::MakeDirs(game + "/empty");
        ASSERT_EQ(runtime_file_configure(game.c_str(), user.c_str()), 0);
    }
    void TearDown() override {
        for (const char* p : {"/app0", "/hostapp", "/temp0", "/download0", "/data"}) {
            runtime_file_unmount(p);
        }
    }

    void* Entry(const char* name) {
        void* fn = runtime_file_resolve(name);
        EXPECT_NE(fn, nullptr) << name;
        return fn;
    }

    TempDir tmp;
    std::string game;
    std::string user;
};

TEST_F(FileTest, ResolverKnowsAllFortyTwoNames) {
    const char* names[] = {"sceKernelOpen",
                           "open",
                           "_open",
                           "sceKernelClose",
                           "close",
                           "_close",
                           "sceKernelRead",
                           "read",
                           "_read",
                           "sceKernelPread",
                           "pread",
                           "sceKernelWrite",
                           "write",
                           "_write",
                           "sceKernelPwrite",
                           "pwrite",
                           "sceKernelLseek",
                           "lseek",
                           "sceKernelFstat",
                           "fstat",
                           "sceKernelStat",
                           "stat",
                           "sceKernelGetdirentries",
                           "getdirentries",
                           "sceKernelGetdents",
                           "sceKernelRename",
                           "rename",
                           "sceKernelFtruncate",
                           "ftruncate",
                           "sceKernelTruncate",
                           "truncate",
                           "sceKernelFsync",
                           "fsync",
                           "access",
                           "sceKernelCheckReachability",
                           "sceKernelMkdir",
                           "mkdir",
                           "sceKernelRmdir",
                           "rmdir",
                           "sceKernelUnlink",
                           "unlink",
                           "sceKernelUtimes"};
    std::set<std::string> seen;
    for (const char* n : names) {
        EXPECT_NE(runtime_file_resolve(n), nullptr) << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 42u);
    EXPECT_EQ(runtime_file_resolve("sceKernelOpenX"), nullptr);
    EXPECT_EQ(runtime_file_resolve(nullptr), nullptr);
}

TEST_F(FileTest, OpenReadCloseUnderApp0) {
    const int fd = runtime_file_open("/app0/data/hello.txt", 0);
    ASSERT_GE(fd, 3);
    char buf[64] = {};
    EXPECT_EQ(runtime_file_read(fd, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_EQ(runtime_file_pread(fd, buf, 5, 7), 5);
    EXPECT_EQ(std::string(buf, 5), "world");
    EXPECT_EQ(runtime_file_read(fd, buf, 64), 7); // the positional read did not move the position
    EXPECT_EQ(runtime_file_read(fd, buf, 64), 0);
    EXPECT_EQ(runtime_file_lseek(fd, -5, 2), 7);
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(runtime_file_close(fd), -EBADF);
    EXPECT_EQ(runtime_file_read(fd, buf, 1), -EBADF);
}

TEST_F(FileTest, ReadOnlyGameFolderCodes) {
    using Open = std::int64_t (*)(const char*, int, int);
    auto k_open = reinterpret_cast<Open>(Entry("sceKernelOpen"));
    const auto erofs = static_cast<std::int64_t>(static_cast<std::int32_t>(0x8002001E));
    EXPECT_EQ(k_open("/app0/data/hello.txt", G::kWriteOnly, 0), erofs);
    EXPECT_EQ(k_open("/app0/data/hello.txt", G::kReadWrite, 0), erofs);
    EXPECT_EQ(k_open("/app0/data/hello.txt", G::kCreate | G::kExclusive, 0), erofs);
    EXPECT_EQ(k_open("/app0/data/new.txt", G::kCreate, 0), erofs);
    const std::int64_t fd =
        k_open("/app0/data/hello.txt", G::kCreate, 0); // existing: opened read-only
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(static_cast<int>(fd), "x", 1), -EBADF);
    EXPECT_EQ(runtime_file_close(static_cast<int>(fd)), 0);
    const auto enoent = static_cast<std::int64_t>(static_cast<std::int32_t>(0x80020002));
    EXPECT_EQ(k_open("/app0/missing", 0, 0), enoent);
    EXPECT_EQ(Kv8Test::ReadFile(game + "/data/hello.txt"), "hello, world");
    // Changes by path are refused as well.
    EXPECT_EQ(reinterpret_cast<std::int64_t (*)(const char*)>(Entry("sceKernelUnlink"))(
                  "/app0/data/hello.txt"),
              erofs);
    EXPECT_EQ(reinterpret_cast<std::int64_t (*)(const char*, const char*)>(
                  Entry("sceKernelRename"))("/data/a", "/app0/data/hello.txt"),
              erofs);
}

TEST_F(FileTest, CLibraryFormsSetGuestErrnoOnlyOnFailure) {
    using Open = std::int64_t (*)(const char*, int, int);
    auto c_open = reinterpret_cast<Open>(Entry("open"));
    auto c_close = reinterpret_cast<std::int64_t (*)(int)>(Entry("close"));
    *Kv8Fs::GuestErrnoSlot() = 1234;
    const std::int64_t fd = c_open("/app0/data/hello.txt", 0, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(*Kv8Fs::GuestErrnoSlot(), 1234);
    EXPECT_EQ(c_close(static_cast<int>(fd)), 0);
    EXPECT_EQ(*Kv8Fs::GuestErrnoSlot(), 1234);
    EXPECT_EQ(c_open("/app0/missing", 0, 0), -1);
    EXPECT_EQ(*Kv8Fs::GuestErrnoSlot(), 2);
    EXPECT_EQ(c_open("/app0/x", G::kWriteOnly, 0), -1);
    EXPECT_EQ(*Kv8Fs::GuestErrnoSlot(), 30);
    EXPECT_EQ(c_close(999), -1);
    EXPECT_EQ(*Kv8Fs::GuestErrnoSlot(), 9);
    auto access = reinterpret_cast<std::int64_t (*)(const char*, int)>(Entry("access"));
    EXPECT_EQ(access("/app0/data/hello.txt", 4), 0);
    EXPECT_EQ(access("/app0/../x", 0), -1);
    EXPECT_EQ(*Kv8Fs::GuestErrnoSlot(), 13);
}

TEST_F(FileTest, GuestErrnoMapping) {
    const struct {
        int host;
        int guest;
    } cases[] = {
        {0, 0},          {ENOENT, 2},     {EBADF, 9},    {EACCES, 13},       {EFAULT, 14},
        {EROFS, 30},     {EAGAIN, 35},    {EDEADLK, 11}, {ENAMETOOLONG, 63}, {ENOSYS, 78},
        {ENOTEMPTY, 66}, {ECANCELED, 85}, {ELOOP, 62},   {EOVERFLOW, 84},    {ETIMEDOUT, 60},
        {EMFILE, 24},    {ENOTBLK, 5},    {EDOM, 5},     {ENOSPC, 28},       {999, 5}};
    for (const auto& c : cases) {
        EXPECT_EQ(Kv8Fs::GuestErrno(c.host), c.guest) << c.host;
    }
}

TEST_F(FileTest, WritableMountsCreateWriteAndReadBack) {
    const int fd = runtime_file_open("/data/out.bin", G::kReadWrite | G::kCreate | G::kTruncate);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, "abcdef", 6), 6);
    auto pwrite = reinterpret_cast<std::int64_t (*)(int, const void*, std::uint64_t, std::int64_t)>(
        Entry("sceKernelPwrite"));
    EXPECT_EQ(pwrite(fd, "XY", 2, 1), 2);
    EXPECT_EQ(runtime_file_write(fd, "!", 1), 1); // the positional write kept the position
    EXPECT_EQ(runtime_file_close(fd), 0);
    EXPECT_EQ(Kv8Test::ReadFile(user + "/data/out.bin"), "aXYdef!");

    auto mkdir = reinterpret_cast<std::int64_t (*)(const char*, int)>(Entry("sceKernelMkdir"));
    auto rename =
        reinterpret_cast<std::int64_t (*)(const char*, const char*)>(Entry("sceKernelRename"));
    auto truncate =
        reinterpret_cast<std::int64_t (*)(const char*, std::int64_t)>(Entry("sceKernelTruncate"));
    auto unlink = reinterpret_cast<std::int64_t (*)(const char*)>(Entry("sceKernelUnlink"));
    auto rmdir = reinterpret_cast<std::int64_t (*)(const char*)>(Entry("sceKernelRmdir"));
    auto reach =
        reinterpret_cast<std::int64_t (*)(const char*)>(Entry("sceKernelCheckReachability"));
    EXPECT_EQ(mkdir("/data/dir", 0777), 0);
    EXPECT_EQ(rename("/data/out.bin", "/data/dir/moved.bin"), 0);
    EXPECT_EQ(truncate("/data/dir/moved.bin", 3), 0);
    EXPECT_EQ(Kv8Test::ReadFile(user + "/data/dir/moved.bin"), "aXY");
    EXPECT_EQ(reach("/data/dir/moved.bin"), 0);
    EXPECT_EQ(unlink("/data/dir/moved.bin"), 0);
    EXPECT_EQ(reach("/data/dir/moved.bin"), static_cast<std::int32_t>(0x80020002));
    EXPECT_EQ(rmdir("/data/dir"), 0);
    EXPECT_FALSE(Kv8Test::Exists(user + "/data/dir"));
}

TEST_F(FileTest, StandardDescriptorsPassThrough) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(runtime_file_write(1, "to stdout\n", 10), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
    EXPECT_EQ(runtime_file_close(1), 0);
    EXPECT_EQ(runtime_file_lseek(1, 0, 0), -EBADF);
    EXPECT_EQ(::write(1, "", 0), 0); // still open
}

TEST_F(FileTest, DirectoryDescriptors) {
    WriteFile(game + "/dir/a.txt", "a");
    Kv8Fs::MakeDirs(game + "/dir/sub");
    const int fd = runtime_file_open("/app0/dir", 0);
    ASSERT_GE(fd, 3);
    char b[8];
    EXPECT_EQ(runtime_file_read(fd, b, 1), -EBADF);
    EXPECT_EQ(runtime_file_write(fd, b, 1), -EBADF);
    std::vector<std::uint8_t> buf(4096);
    EXPECT_EQ(runtime_file_getdents(fd, buf.data(), 511, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_getdents(fd, nullptr, 4096, nullptr), -EFAULT);

    auto list = [&](std::int64_t* base) {
        std::map<std::string, int> names;
        const std::int64_t n = runtime_file_getdents(fd, buf.data(), buf.size(), base);
        for (std::int64_t off = 0; off < n;) {
            const auto reclen = Field<std::uint16_t>(buf.data() + off, 4);
            const std::uint8_t type = buf[off + 6];
            const std::uint8_t namlen = buf[off + 7];
            names[std::string(reinterpret_cast<char*>(buf.data() + off + 8), namlen)] = type;
            off += reclen;
        }
        return names;
    };
    std::int64_t base = -1;
    auto names = list(&base);
    EXPECT_EQ(base, 0);
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names["."], 4);
    EXPECT_EQ(names[".."], 4);
    EXPECT_EQ(names["a.txt"], 8);
    EXPECT_EQ(names["sub"], 4);
    EXPECT_EQ(runtime_file_getdents(fd, buf.data(), buf.size(), &base), 0); // end of listing
    EXPECT_EQ(base, 4);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 0), 0); // restart
    EXPECT_EQ(list(nullptr).size(), 4u);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 1), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, -1, 0), -EINVAL);
    EXPECT_EQ(runtime_file_lseek(fd, 0, 3), -EINVAL);
    std::uint8_t st[kGuestStatSize];
    EXPECT_EQ(runtime_file_fstat(fd, st), 0);
    EXPECT_EQ(Field<std::uint16_t>(st, 8), 0x41ED);
    EXPECT_EQ(runtime_file_close(fd), 0);

    // An empty folder still needs room for one record.
    const int e = runtime_file_open("/app0/empty", G::kDirectory);
    ASSERT_GE(e, 3);
    EXPECT_EQ(runtime_file_getdents(e, buf.data(), 511, nullptr), -EINVAL);
    EXPECT_EQ(runtime_file_close(e), 0);
    EXPECT_EQ(runtime_file_open("/app0/empty", G::kReadWrite), -EROFS);
    EXPECT_EQ(runtime_file_open("/data", G::kWriteOnly), -EISDIR);
    EXPECT_EQ(runtime_file_open("/app0/data/hello.txt", G::kDirectory), -ENOTDIR);
    EXPECT_EQ(runtime_file_open("/app0/nothing", G::kDirectory), -ENOENT);
}

TEST_F(FileTest, DirentPacking) {
    Kv8Fs::Listing l{};
    const std::string names[] = {"a", "1234567", "12345678", std::string(300, 'n')};
    std::string text;
    std::vector<std::uint64_t> offsets;
    std::vector<std::uint8_t> types = {8, 4, 0, 8};
    for (const auto& n : names) {
        offsets.push_back(text.size());
        text += n;
        text.push_back('\0');
    }
    l.text = text.data();
    l.count = 4;
    l.offsets = offsets.data();
    l.types = types.data();
    std::vector<std::uint8_t> buf(1024, 0xEE);
    std::int64_t pos = 0;
    // Records: 8+1+1 -> 16, 8+7+1 -> 16, 8+8+1 -> 24, 8+255+1 -> 264.
    const std::size_t n = Kv8Fs::PackDirents(l, pos, buf.data(), 56);
    EXPECT_EQ(n, 56u);
    EXPECT_EQ(pos, 3);
    const std::uint16_t lens[] = {16, 16, 24};
    std::size_t off = 0;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Field<std::uint32_t>(buf.data() + off, 0), static_cast<std::uint32_t>(i + 1));
        EXPECT_EQ(Field<std::uint16_t>(buf.data() + off, 4), lens[i]);
        EXPECT_EQ(buf[off + 6], types[i]);
        EXPECT_EQ(buf[off + 7], names[i].size());
        EXPECT_EQ(std::memcmp(buf.data() + off + 8, names[i].data(), names[i].size()), 0);
        for (std::size_t z = off + 8 + names[i].size(); z < off + lens[i]; ++z) {
            EXPECT_EQ(buf[z], 0) << "padding of record " << i;
        }
        off += lens[i];
    }
    EXPECT_EQ(buf[56], 0xEE); // nothing written past the records
    // The long name: cut to 255 bytes, record of 264; it does not fit in 263.
    EXPECT_EQ(Kv8Fs::PackDirents(l, pos, buf.data(), 263), 0u);
    EXPECT_EQ(Kv8Fs::PackDirents(l, pos, buf.data(), 264), 264u);
    EXPECT_EQ(Field<std::uint16_t>(buf.data(), 4), 264);
    EXPECT_EQ(buf[7], 255);
    EXPECT_EQ(pos, 4);
    EXPECT_EQ(Kv8Fs::PackDirents(l, pos, buf.data(), 1024), 0u);
}

TEST_F(FileTest, StatRecords) {
    std::uint8_t st[kGuestStatSize];
    std::memset(st, 0xEE, sizeof(st));
    ASSERT_EQ(runtime_file_stat("/app0/data/hello.txt", st), 0);
    struct stat host {};
    ASSERT_EQ(::stat((game + "/data/hello.txt").c_str(), &host), 0);
    EXPECT_EQ(Field<std::uint32_t>(st, 4), static_cast<std::uint32_t>(host.st_ino));
    EXPECT_EQ(Field<std::uint16_t>(st, 8), 0x81A4);
    EXPECT_EQ(Field<std::uint32_t>(st, 12), 0u);
    EXPECT_EQ(Field<std::int64_t>(st, 40), host.st_mtime);
    EXPECT_EQ(Field<std::int64_t>(st, 48), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 12);
    EXPECT_EQ(Field<std::int64_t>(st, 80), 1);
    EXPECT_EQ(Field<std::uint32_t>(st, 88), 4096u);
    EXPECT_EQ(Field<std::int64_t>(st, 104), host.st_ctime);
    EXPECT_EQ(Field<std::int64_t>(st, 112), 0);
    ASSERT_EQ(runtime_file_stat("/app0/empty", st), 0);
    EXPECT_EQ(Field<std::uint16_t>(st, 8), 0x41ED);
    EXPECT_EQ(Field<std::uint32_t>(st, 88), 4096u);
    EXPECT_EQ(runtime_file_stat("/app0/data/hello.txt", nullptr), -EFAULT);
    EXPECT_EQ(runtime_file_stat("/app0/none", st), -ENOENT);
    const int fd = runtime_file_open("/app0/data/hello.txt", 0);
    EXPECT_EQ(runtime_file_fstat(fd, st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 12);
    EXPECT_EQ(runtime_file_fstat(fd, nullptr), -EFAULT);
    runtime_file_close(fd);
    EXPECT_EQ(runtime_file_fstat(fd, st), -EBADF);
}

TEST_F(FileTest, DescriptorExhaustionLeavesNoHostDescriptorOpen) {
    const int before = Kv8Test::OpenDescriptorCount();
    std::vector<int> fds;
    for (int i = 0; i < 1021; ++i) {
        const int fd = runtime_file_open("/app0/data/hello.txt", 0);
        ASSERT_GE(fd, 3) << i;
        fds.push_back(fd);
    }
    EXPECT_EQ(fds.front(), 3);
    EXPECT_EQ(fds.back(), 1023);
    const int full = Kv8Test::OpenDescriptorCount();
    EXPECT_EQ(full - before, 1021);
    EXPECT_EQ(runtime_file_open("/app0/data/hello.txt", 0), -EMFILE);
    EXPECT_EQ(runtime_file_open("/app0/empty", 0), -EMFILE);
    EXPECT_EQ(runtime_file_open("/data/new.bin", G::kWriteOnly | G::kCreate), -EMFILE);
    EXPECT_EQ(Kv8Test::OpenDescriptorCount(), full);
    // Reuse is lowest first.
    EXPECT_EQ(runtime_file_close(500), 0);
    EXPECT_EQ(runtime_file_close(7), 0);
    EXPECT_EQ(runtime_file_open("/app0/data/hello.txt", 0), 7);
    for (int fd : fds) {
        runtime_file_close(fd);
    }
    EXPECT_EQ(Kv8Test::OpenDescriptorCount(), before);
}

TEST_F(FileTest, ConcurrentOpensReadsAndMounts) {
    // Threads open, read and close while save mounts come and go.
    std::atomic<bool> stop{false};
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            char buf[16];
            for (int i = 0; i < 300; ++i) {
                const int fd = runtime_file_open("/app0/data/hello.txt", 0);
                if (fd < 3 || runtime_file_pread(fd, buf, 5, 0) != 5 ||
                    std::memcmp(buf, "hello", 5) != 0 || runtime_file_close(fd) != 0) {
                    errors.fetch_add(1);
                }
            }
        });
    }
    std::thread mounter([&] {
        while (!stop.load()) {
            runtime_file_mount("/savedata7", "/tmp");
            char out[256];
            runtime_file_translate("/savedata7/x", out, sizeof(out));
            runtime_file_unmount("/savedata7");
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    stop = true;
    mounter.join();
    EXPECT_EQ(errors.load(), 0);
}

// ---- guest memory ----

std::atomic<int> g_faults{0};
void* g_protected_page = nullptr;

void UnprotectOnFault(int, siginfo_t* info, void*) {
    auto* addr = static_cast<char*>(info->si_addr);
    auto* page = static_cast<char*>(g_protected_page);
    if (page != nullptr && addr >= page && addr < page + 4096 * 4) {
        ::mprotect(page, 4096 * 4, PROT_READ | PROT_WRITE);
        g_faults.fetch_add(1);
        return;
    }
    ::signal(SIGSEGV, SIG_DFL);
}

class GuestMemoryTest : public FileTest {
protected:
    void SetUp() override {
        FileTest::SetUp();
        page = ::mmap(nullptr, 4096 * 4, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(page, MAP_FAILED);
        g_protected_page = page;
        g_faults = 0;
        struct sigaction sa {};
        sa.sa_sigaction = UnprotectOnFault;
        sa.sa_flags = SA_SIGINFO;
        ::sigaction(SIGSEGV, &sa, &old);
    }
    void TearDown() override {
        ::sigaction(SIGSEGV, &old, nullptr);
        g_protected_page = nullptr;
        ::munmap(page, 4096 * 4);
        Kv8Fs::SetPageTouchForTests(true);
        FileTest::TearDown();
    }
    void* page = nullptr;
    struct sigaction old {};
};

TEST_F(GuestMemoryTest, ReadIntoWriteProtectedPageTakesTheFaultFirst) {
    std::string data(3 * 4096, 'q');
    WriteFile(game + "/big.bin", data);
    const int fd = runtime_file_open("/app0/big.bin", 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_pread(fd, static_cast<char*>(page) + 100, data.size(), 0),
              static_cast<std::int64_t>(data.size()));
    EXPECT_EQ(g_faults.load(), 1); // taken by the touch, before the host's read
    EXPECT_EQ(std::memcmp(static_cast<char*>(page) + 100, data.data(), data.size()), 0);
    runtime_file_close(fd);
}

TEST_F(GuestMemoryTest, EfaultFallsBackToBounceBuffer) {
    Kv8Fs::SetPageTouchForTests(false); // the page is still protected at the system call
    std::string data(2 * 4096 + 7, 'z');
    WriteFile(game + "/big.bin", data);
    const int fd = runtime_file_open("/app0/big.bin", 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_read(fd, page, data.size()), static_cast<std::int64_t>(data.size()));
    EXPECT_GE(g_faults.load(), 1);
    EXPECT_EQ(std::memcmp(page, data.data(), data.size()), 0);
    EXPECT_EQ(runtime_file_read(fd, page, 10), 0); // the position moved by exactly the size
    runtime_file_close(fd);
}

TEST_F(GuestMemoryTest, WriteFromReadProtectedPage) {
    ::mprotect(page, 4096 * 4, PROT_NONE);
    Kv8Fs::SetPageTouchForTests(false);
    const int fd = runtime_file_open("/data/w.bin", G::kWriteOnly | G::kCreate);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(runtime_file_write(fd, page, 5000), 5000);
    runtime_file_close(fd);
    EXPECT_EQ(Kv8Test::ReadFile(user + "/data/w.bin"), std::string(5000, '\0'));
}

TEST(PageTouch, NeverLosesConcurrentWrites) {
    // A touch that read a byte and wrote it back would undo increments made
    // between its read and its write.
    alignas(4096) static std::uint8_t buf[4096];
    std::atomic<bool> stop{false};
    std::thread toucher([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            Kv8Fs::TouchForWrite(buf, sizeof(buf));
        }
    });
    // The touched byte is the low byte of this counter.
    auto* counter = reinterpret_cast<std::atomic<std::uint32_t>*>(buf);
    std::uint64_t adds = 0;
    for (int i = 0; i < 2000000; ++i) {
        counter->fetch_add(1, std::memory_order_relaxed);
        ++adds;
    }
    stop = true;
    toucher.join();
    EXPECT_EQ(counter->load(), adds);
}

TEST(PageTouch, TouchesEveryPageOfTheRangeOnly) {
    char* base = static_cast<char*>(
        ::mmap(nullptr, 4096 * 5, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    ::mprotect(base, 4096, PROT_NONE);            // the page before
    ::mprotect(base + 4096 * 4, 4096, PROT_NONE); // the page after
    Kv8Fs::TouchForWrite(base + 4096, 4096 * 3);
    Kv8Fs::TouchForWrite(base + 4096 + 4095, 2);
    Kv8Fs::TouchForRead(base + 4096 * 2 + 1, 4096 * 2 - 1);
    Kv8Fs::TouchForWrite(base + 4096, 0);
    ::munmap(base, 4096 * 5);
    SUCCEED();
}

// ---- save files opened through several descriptors ----

// A save mount as the save library makes it. Writes under it go through a temporary copy,
// yet the descriptors of one file must behave as descriptors of one file.
class SaveFileTest : public FileTest, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        FileTest::SetUp();
        save = user + "/savedata/1/KVXX00001/SAVE0";
        ASSERT_EQ(Kv8Fs::MakeDirs(save), 0);
        ASSERT_EQ(runtime_file_mount("/savedata0", save.c_str()), 0);
    }
    void TearDown() override {
        runtime_file_unmount("/savedata0");
        FileTest::TearDown();
    }

public:
    int Open(const char* name, int flags) {
        return runtime_file_open(("/savedata0/" + std::string(name)).c_str(), flags);
    }
    // The whole file as one descriptor reads it.
    std::string Read(int fd) {
        char b[64];
        const std::int64_t n = runtime_file_pread(fd, b, sizeof(b), 0);
        return n < 0 ? "(error " + std::to_string(n) + ")" : std::string(b, n);
    }
    std::int64_t Fstat(int fd) {
        std::uint8_t st[kGuestStatSize];
        return runtime_file_fstat(fd, st) == 0 ? Field<std::int64_t>(st, 72) : -1;
    }
    std::int64_t Stat(const char* name) {
        std::uint8_t st[kGuestStatSize];
        const std::string path = "/savedata0/" + std::string(name);
        return runtime_file_stat(path.c_str(), st) == 0 ? Field<std::int64_t>(st, 72) : -1;
    }
    // The save folder as the game lists it, without "." and "..".
    std::set<std::string> List() {
        std::set<std::string> names;
        const int fd = runtime_file_open("/savedata0", G::kDirectory);
        EXPECT_GE(fd, 3);
        std::vector<std::uint8_t> buf(4096);
        std::int64_t n = 0;
        while ((n = runtime_file_getdents(fd, buf.data(), buf.size(), nullptr)) > 0) {
            for (std::int64_t off = 0; off < n; off += Field<std::uint16_t>(buf.data() + off, 4)) {
                const std::string name(reinterpret_cast<char*>(buf.data() + off + 8), buf[off + 7]);
                if (name != "." && name != "..") {
                    names.insert(name);
                }
            }
        }
        runtime_file_close(fd);
        return names;
    }
    // The save folder on the host.
    std::set<std::string> HostNames() {
        std::set<std::string> names;
        if (DIR* d = ::opendir(save.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') {
                    names.insert(e->d_name);
                }
            }
            ::closedir(d);
        }
        return names;
    }
    std::string Disk(const char* name) {
        const std::string path = save + "/" + name;
        return Kv8Test::Exists(path) ? Kv8Test::ReadFile(path) : "(missing)";
    }
    std::int64_t Fsync(int fd) {
        return reinterpret_cast<std::int64_t (*)(int)>(Entry("sceKernelFsync"))(fd);
    }
    std::int64_t Ftruncate(int fd, std::int64_t size) {
        return reinterpret_cast<std::int64_t (*)(int, std::int64_t)>(Entry("sceKernelFtruncate"))(
            fd, size);
    }
    std::int64_t Truncate(const char* name, std::int64_t size) {
        const std::string path = "/savedata0/" + std::string(name);
        return reinterpret_cast<std::int64_t (*)(const char*, std::int64_t)>(
            Entry("sceKernelTruncate"))(path.c_str(), size);
    }
    // The temporary files left in a folder of the save.
    std::vector<std::string> CopiesIn(const std::string& folder) {
        std::vector<std::string> left;
        if (DIR* d = ::opendir((save + "/" + folder).c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (std::strstr(e->d_name, ".kv8w") != nullptr) {
                    left.emplace_back(e->d_name);
                }
            }
            ::closedir(d);
        }
        return left;
    }
    std::int64_t Call(const char* entry, const char* a, const char* b = nullptr) {
        const std::string pa = "/savedata0/" + std::string(a);
        const std::string pb = b != nullptr ? "/savedata0/" + std::string(b) : "";
        if (b != nullptr) {
            return reinterpret_cast<std::int64_t (*)(const char*, const char*)>(Entry(entry))(
                pa.c_str(), pb.c_str());
        }
        return reinterpret_cast<std::int64_t (*)(const char*)>(Entry(entry))(pa.c_str());
    }

    std::string save;
};

struct DescriptorCase {
    const char* name;
    const char* before; // DATA.BIN before the case; null: no such file
    void (*run)(SaveFileTest& t);
    const char* after; // DATA.BIN on the host once every descriptor is closed
};

const DescriptorCase kDescriptorCases[] = {
    {"ReadWriteDescriptorThatWroteNothingKeepsTheOthersWrite", "OLD",
     [](SaveFileTest& t) {
         const int a = t.Open("DATA.BIN", G::kReadWrite);
         const int b = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(a, 3);
         ASSERT_GE(b, 3);
         EXPECT_EQ(t.Read(a), "OLD");
         EXPECT_EQ(runtime_file_write(b, "NEW", 3), 3);
         EXPECT_EQ(t.Read(a), "NEW");
         EXPECT_EQ(runtime_file_close(b), 0);
         EXPECT_EQ(t.Disk("DATA.BIN"), "NEW"); // what b wrote is on disk at its close
         EXPECT_EQ(t.Read(a), "NEW");
         EXPECT_EQ(runtime_file_close(a), 0);
     },
     "NEW"},
    {"CloseOfADescriptorThatWroteNothingLeavesTheFileAlone", "OLD",
     [](SaveFileTest& t) {
         struct stat before {};
         ASSERT_EQ(::stat((t.save + "/DATA.BIN").c_str(), &before), 0);
         const int a = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(a, 3);
         EXPECT_EQ(t.Read(a), "OLD");
         EXPECT_EQ(runtime_file_close(a), 0);
         struct stat after {};
         ASSERT_EQ(::stat((t.save + "/DATA.BIN").c_str(), &after), 0);
         EXPECT_EQ(after.st_ino, before.st_ino); // not replaced by a copy
     },
     "OLD"},
    {"FstatStatAndReadsSeeWritesThroughAnotherDescriptor", "OLD",
     [](SaveFileTest& t) {
         const int r = t.Open("DATA.BIN", 0); // opened before anyone writes
         ASSERT_GE(r, 3);
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(t.Fstat(r), 0);
         EXPECT_EQ(runtime_file_write(w, "LONGER", 6), 6);
         EXPECT_EQ(t.Fstat(r), 6);
         EXPECT_EQ(t.Fstat(w), 6);
         EXPECT_EQ(t.Stat("DATA.BIN"), 6);
         EXPECT_EQ(t.Read(r), "LONGER");
         const int r2 = t.Open("DATA.BIN", 0);
         EXPECT_EQ(t.Read(r2), "LONGER");
         EXPECT_EQ(runtime_file_close(w), 0);
         EXPECT_EQ(t.Read(r), "LONGER");
         EXPECT_EQ(runtime_file_close(r2), 0);
         EXPECT_EQ(runtime_file_close(r), 0);
     },
     "LONGER"},
    {"FileBeingCreatedIsThereForOpensStatAndListings", nullptr,
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kCreate | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "fresh", 5), 5);
         EXPECT_EQ(t.Stat("DATA.BIN"), 5);
         EXPECT_EQ(t.Call("sceKernelCheckReachability", "DATA.BIN"), 0);
         const int r = t.Open("DATA.BIN", 0);
         ASSERT_GE(r, 3);
         EXPECT_EQ(t.Read(r), "fresh");
         EXPECT_EQ(t.List(), std::set<std::string>{"DATA.BIN"});
         EXPECT_EQ(t.Open("DATA.BIN", G::kWriteOnly | G::kCreate | G::kExclusive), -EEXIST);
         const int a = t.Open("DATA.BIN", G::kWriteOnly | G::kAppend);
         ASSERT_GE(a, 3);
         EXPECT_EQ(runtime_file_write(a, "!", 1), 1);
         EXPECT_EQ(runtime_file_close(a), 0);
         EXPECT_EQ(t.Read(r), "fresh!");
         EXPECT_EQ(runtime_file_close(r), 0);
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "fresh!"},
    {"ListingDuringAnOpenWriteShowsOnlyTheGamesNames", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "listed", 6), 6);
         EXPECT_EQ(t.List(), std::set<std::string>{"DATA.BIN"});
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "listed"},
    {"WriteWithoutCloseIsKeptWhenTheHostEnds", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "at exit", 7), 7);
         runtime_file_publish_saves();
         EXPECT_EQ(t.Disk("DATA.BIN"), "at exit");
         EXPECT_EQ(t.HostNames(), std::set<std::string>{"DATA.BIN"}); // no copy left behind
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "at exit"},
    {"WriteWithoutCloseIsKeptAtUnmount", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "unmounted", 9), 9);
         runtime_file_unmount("/savedata0");
         EXPECT_EQ(t.Disk("DATA.BIN"), "unmounted");
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "unmounted"},
    {"FileRenamedWhileOpenKeepsItsWrites", nullptr,
     [](SaveFileTest& t) {
         const int w = t.Open("NEW.TMP", G::kWriteOnly | G::kCreate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "moved", 5), 5);
         EXPECT_EQ(t.Call("sceKernelRename", "NEW.TMP", "DATA.BIN"), 0);
         EXPECT_EQ(runtime_file_write(w, "!", 1), 1);
         EXPECT_EQ(runtime_file_close(w), 0);
         EXPECT_EQ(t.Disk("NEW.TMP"), "(missing)");
     },
     "moved!"},
    {"FsyncPutsTheBytesInTheFileBeforeTheClose", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         const int r = t.Open("DATA.BIN", 0);
         ASSERT_GE(w, 3);
         ASSERT_GE(r, 3);
         EXPECT_EQ(runtime_file_write(w, "synced", 6), 6);
         EXPECT_EQ(t.Disk("DATA.BIN"), "OLD"); // not yet
         EXPECT_EQ(t.Fsync(w), 0);
         EXPECT_EQ(t.Disk("DATA.BIN"), "synced"); // a crash from here on keeps it
         EXPECT_EQ(runtime_file_write(w, "!", 1), 1);
         EXPECT_EQ(t.Fsync(r), 0); // any descriptor of the file syncs the file
         EXPECT_EQ(t.Disk("DATA.BIN"), "synced!");
         EXPECT_EQ(t.Read(r), "synced!");
         EXPECT_EQ(runtime_file_close(w), 0);
         EXPECT_EQ(runtime_file_close(r), 0);
     },
     "synced!"},
    {"ReadersComeBackToTheFileWhenTheCopyIsDropped", "0123456789",
     [](SaveFileTest& t) {
         const int r = t.Open("DATA.BIN", 0);
         ASSERT_GE(r, 3);
         char b[4];
         EXPECT_EQ(runtime_file_read(r, b, 3), 3);
         const int w = t.Open("DATA.BIN", G::kReadWrite); // a copy for it, r moves onto it
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_close(w), 0); // wrote nothing: the copy is dropped
         EXPECT_EQ(t.Truncate("DATA.BIN", 2), 0);
         EXPECT_EQ(t.Read(r), "01");
         EXPECT_EQ(t.Fstat(r), 2);
         EXPECT_EQ(runtime_file_close(r), 0);
     },
     "01"},
    {"FolderRenamedWhileAFileInItIsOpen", nullptr,
     [](SaveFileTest& t) {
         ASSERT_EQ(t.Call("sceKernelMkdir", "work"), 0);
         const int w = t.Open("work/DATA.BIN", G::kWriteOnly | G::kCreate | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "inside", 6), 6);
         EXPECT_EQ(t.Call("sceKernelRename", "work", "final"), 0);
         EXPECT_EQ(t.Stat("final/DATA.BIN"), 6);
         EXPECT_EQ(runtime_file_write(w, "!", 1), 1);
         EXPECT_EQ(runtime_file_close(w), 0);
         EXPECT_EQ(t.Disk("final/DATA.BIN"), "inside!");
         EXPECT_EQ(t.Disk("work/DATA.BIN"), "(missing)");
         EXPECT_TRUE(t.CopiesIn("final").empty());
     },
     "(missing)"},
    // The player ends the host: the game's writers that are still open after the moment
    // they are given leave no save cut short.
    {"PlayersEndKeepsTheLastWholeVersionOfACutFile", "whole old save",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "new!", 4), 4);
         runtime_file_end_saves_for_player(200); // in the middle of the save
         EXPECT_EQ(t.Disk("DATA.BIN"), "whole old save");
         EXPECT_EQ(runtime_file_close(w), -EIO); // what it wrote went nowhere
     },
     "whole old save"},
    {"PlayersEndKeepsWhatWasWrittenIntoAFileNotCut", "0123456789",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "AB", 2), 2);
         runtime_file_end_saves_for_player(0);
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "AB23456789"},
    {"PlayersEndKeepsTheSyncedVersionOfAFileCutAgain", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "synced", 6), 6);
         EXPECT_EQ(t.Fsync(w), 0);
         EXPECT_EQ(t.Ftruncate(w, 0), 0);
         EXPECT_EQ(runtime_file_write(w, "x", 1), 1);
         runtime_file_end_saves_for_player(200); // in the middle of the save
         EXPECT_EQ(runtime_file_close(w), -EIO); // what it wrote went nowhere
     },
     "synced"},
    {"PlayersEndLeavesOutAFileNeverFinished", nullptr,
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kCreate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "half", 4), 4);
         runtime_file_end_saves_for_player(200); // in the middle of the save
         EXPECT_EQ(runtime_file_close(w), -EIO); // what it wrote went nowhere
     },
     "(missing)"},
    {"PlayersEndWaitsForAWriterThatCloses", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "ne", 2), 2);
         std::thread game([w] {
             ::usleep(200000);
             EXPECT_EQ(runtime_file_write(w, "w", 1), 1);
             EXPECT_EQ(runtime_file_close(w), 0);
         });
         runtime_file_end_saves_for_player(10000);
         EXPECT_EQ(t.Disk("DATA.BIN"), "new"); // before the whole grace ran out
         game.join();
     },
     "new"},
    // Truncation by path while a descriptor is open cuts the file as ftruncate does: the
    // file keeps its whole version until the game finishes the new one.
    {"TruncateByPathWithADescriptorOpenIsACut", "whole old save",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(w, 3);
         EXPECT_EQ(t.Truncate("DATA.BIN", 0), 0);
         EXPECT_EQ(t.Disk("DATA.BIN"), "whole old save"); // a crash now keeps the save
         EXPECT_EQ(t.Read(w), "");
         EXPECT_EQ(t.Stat("DATA.BIN"), 0);
         EXPECT_EQ(runtime_file_write(w, "ne", 2), 2);
         EXPECT_EQ(t.Disk("DATA.BIN"), "whole old save");
         runtime_file_end_saves_for_player(200); // the player quits in the middle of it
         EXPECT_EQ(t.Disk("DATA.BIN"), "whole old save");
         runtime_file_close(w);
     },
     "whole old save"},
    // A truncation by path to the size the file has already cuts nothing: the player's end
    // keeps what was written in place.
    {"TruncateByPathToItsOwnSizeIsNoCut", "0123456789",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "AB", 2), 2);
         EXPECT_EQ(t.Truncate("DATA.BIN", 10), 0);
         runtime_file_end_saves_for_player(200); // the player quits with the writer open
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "AB23456789"},
    {"TruncateByPathIsFinishedByTheClose", "whole old save",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(w, 3);
         EXPECT_EQ(t.Truncate("DATA.BIN", 0), 0);
         EXPECT_EQ(runtime_file_write(w, "new", 3), 3);
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "new"},
    // After the host's end has taken the copies, a descriptor's fsync and close do not say
    // that bytes reached the file when they went nowhere.
    {"AfterTheHostsEndFsyncAndCloseReportWhatWentNowhere", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "AB", 2), 2);
         runtime_file_publish_saves();
         EXPECT_EQ(t.Disk("DATA.BIN"), "ABD");
         EXPECT_EQ(t.Fsync(w), 0); // nothing of it is lost yet
         EXPECT_EQ(runtime_file_write(w, "X", 1), 1);
         EXPECT_EQ(t.Fsync(w), static_cast<std::int32_t>(0x80020000u | EIO));
         EXPECT_EQ(runtime_file_close(w), -EIO);
     },
     "ABD"},
    {"FirstOfTwoWritersClosingUnwrittenLeavesTheCopyToTheOther", "OLD",
     [](SaveFileTest& t) {
         const int a = t.Open("DATA.BIN", G::kReadWrite);
         const int b = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(a, 3);
         ASSERT_GE(b, 3);
         EXPECT_EQ(runtime_file_close(a), 0);
         EXPECT_EQ(runtime_file_write(b, "NEW", 3), 3);
         EXPECT_EQ(t.Read(b), "NEW");
         EXPECT_EQ(runtime_file_close(b), 0);
     },
     "NEW"},
    // A synced version is whole: what is written after it is kept at the player's end unless
    // the file is cut again.
    {"PlayersEndKeepsWritesAfterTheSyncOfANewFile", nullptr,
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kWriteOnly | G::kCreate | G::kTruncate);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "synced", 6), 6);
         EXPECT_EQ(t.Fsync(w), 0);
         EXPECT_EQ(runtime_file_write(w, "!", 1), 1);
         runtime_file_end_saves_for_player(200); // in the middle of the save
         EXPECT_EQ(t.Disk("DATA.BIN"), "synced!");
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "synced!"},
    {"FileRemovedWhileOpenStaysRemoved", "OLD",
     [](SaveFileTest& t) {
         const int w = t.Open("DATA.BIN", G::kReadWrite);
         ASSERT_GE(w, 3);
         EXPECT_EQ(runtime_file_write(w, "gone", 4), 4);
         EXPECT_EQ(t.Call("sceKernelUnlink", "DATA.BIN"), 0);
         EXPECT_EQ(t.Stat("DATA.BIN"), -1);
         EXPECT_EQ(runtime_file_close(w), 0);
     },
     "(missing)"},
};

TEST_P(SaveFileTest, DescriptorsOfOneFileAgree) {
    const std::string name = GetParam();
    const auto* c = std::find_if(std::begin(kDescriptorCases), std::end(kDescriptorCases),
                                 [&](const DescriptorCase& d) { return name == d.name; });
    ASSERT_NE(c, std::end(kDescriptorCases));
    if (c->before != nullptr) {
        WriteFile(save + "/DATA.BIN", c->before);
    }
    c->run(*this);
    EXPECT_EQ(Disk("DATA.BIN"), c->after);
    for (const std::string& left : HostNames()) {
        EXPECT_EQ(left.find(".kv8w"), std::string::npos) << left; // no temporary file left
    }
}

// Every copy of a save file left anywhere below the save folder, by its path there.
std::vector<std::string> CopiesBelow(const std::string& root, const std::string& rel = "") {
    std::vector<std::string> found;
    if (DIR* d = ::opendir((root + "/" + rel).c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") {
                continue;
            }
            const std::string path = rel.empty() ? name : rel + "/" + name;
            if (name.find(".kv8w") != std::string::npos) {
                found.push_back(path);
            } else if (e->d_type == DT_DIR) {
                for (const std::string& p : CopiesBelow(root, path)) {
                    found.push_back(p);
                }
            }
        }
        ::closedir(d);
    }
    return found;
}

// A file being written is one file whatever spelling of its path reaches it (a trailing
// slash, "//", "."), and it is found under its new name after any sequence of renames of it
// or of the folders above it: what every descriptor wrote reaches the file it now is.
TEST_F(SaveFileTest, OneRecordPerFileWhateverTheSpellingAndTheRenames) {
    struct Rename {
        const char* from;
        const char* to;
    };
    struct Case {
        const char* name;
        const char* opened;          // opened for writing (created) before the renames
        std::vector<Rename> renames; // after "one" is written
        const char* second;          // opened for reading and writing after them
        const char* final;           // the file's name at the end
    };
    const Case cases[] = {
        {"moved to another folder, then that folder renamed",
         "a/X",
         {{"a/X", "b/X"}, {"b", "c"}},
         "c/X",
         "c/X"},
        {"moved out of its folder, then the folder renamed",
         "a/X",
         {{"a/X", "X"}, {"a", "z"}},
         "X",
         "X"},
        {"its folder renamed with a trailing slash", "a/X", {{"a/", "c"}}, "c/X", "c/X"},
        {"its folder renamed to a name with a trailing slash", "a/X", {{"a", "c/"}}, "c/X", "c/X"},
        {"renamed through spellings with // and .",
         "a/X",
         {{"a//X", "./b/.//Y"}, {"b/", "c//"}},
         "c/./Y",
         "c/Y"},
        {"opened through another spelling", "a//./X", {}, "./a//X", "a/X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Call("sceKernelMkdir", "a"), 0);
        ASSERT_EQ(Call("sceKernelMkdir", "b"), 0);
        const int w = Open(c.opened, G::kReadWrite | G::kCreate | G::kTruncate);
        ASSERT_GE(w, 3);
        EXPECT_EQ(runtime_file_write(w, "one", 3), 3);
        for (const Rename& r : c.renames) {
            EXPECT_EQ(Call("sceKernelRename", r.from, r.to), 0) << r.from << " -> " << r.to;
        }
        EXPECT_EQ(runtime_file_write(w, "two", 3), 3);
        EXPECT_EQ(Stat(c.final), 6);
        const int r = Open(c.final, 0);
        EXPECT_GE(r, 3);
        EXPECT_EQ(Read(r), "onetwo");
        // A second writer by another spelling shares the file: what both write is kept.
        const int w2 = Open(c.second, G::kReadWrite);
        EXPECT_GE(w2, 3);
        EXPECT_EQ(Read(w2), "onetwo");
        EXPECT_EQ(runtime_file_lseek(w2, 0, 2), 6);
        EXPECT_EQ(runtime_file_write(w2, "three", 5), 5);
        EXPECT_EQ(runtime_file_close(w2), 0);
        EXPECT_EQ(Disk(c.final), "onetwothree");
        EXPECT_EQ(runtime_file_lseek(w, 0, 2), 11);
        EXPECT_EQ(runtime_file_write(w, "!", 1), 1);
        EXPECT_EQ(Fsync(w), 0);
        EXPECT_EQ(Disk(c.final), "onetwothree!");
        EXPECT_EQ(runtime_file_close(w), 0);
        EXPECT_EQ(Read(r), "onetwothree!");
        EXPECT_EQ(runtime_file_close(r), 0);
        EXPECT_EQ(Disk(c.final), "onetwothree!");
        EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
        for (const std::string& name : HostNames()) {
            compat_remove_tree((save + "/" + name).c_str());
        }
    }
}

// A game thread closes a descriptor of a save file while another is in a call through it:
// the call finishes or fails with a bad descriptor, and nothing it uses is freed under it.
TEST_F(SaveFileTest, CloseWhileAnotherThreadUsesTheDescriptor) {
    WriteFile(save + "/DATA.BIN", "0123456789");
    for (int round = 0; round < 300; ++round) {
        const bool writer = round % 2 == 1;
        const int fd = Open("DATA.BIN", writer ? G::kReadWrite : 0);
        ASSERT_GE(fd, 3);
        std::atomic<bool> started{false};
        std::thread other([&] {
            char b[4];
            for (int i = 0;; ++i) {
                const std::int64_t r = i % 3 == 0              ? runtime_file_lseek(fd, 1, 0)
                                       : i % 3 == 1 || !writer ? runtime_file_pread(fd, b, 4, 0)
                                                               : Ftruncate(fd, 10);
                started.store(true);
                if (r < 0) {
                    EXPECT_TRUE(r == -EBADF || r == static_cast<std::int32_t>(0x80020009)) << r;
                    break;
                }
            }
        });
        while (!started.load()) {
            std::this_thread::yield();
        }
        EXPECT_EQ(runtime_file_close(fd), 0);
        other.join();
    }
    EXPECT_EQ(Disk("DATA.BIN"), "0123456789");
}

// The player's end waits only while the game may be in the middle of a save. A game keeps
// one descriptor for its session and rewrites the save at each checkpoint (cut, seek, write)
// without syncing or closing; a checkpoint done before the grace is finished and kept. A
// descriptor with nothing unwritten, left open, delays nothing.
TEST_F(SaveFileTest, PlayersEndWaitsOnlyForFilesInTheMiddleOfASave) {
    WriteFile(save + "/SESSION.BIN", "first save of the session");
    const int session = Open("SESSION.BIN", G::kReadWrite);
    ASSERT_GE(session, 3);
    for (const char* checkpoint : {"checkpoint 1", "checkpoint 2"}) {
        EXPECT_EQ(Ftruncate(session, 0), 0);
        EXPECT_EQ(runtime_file_lseek(session, 0, 0), 0);
        const auto size = static_cast<std::uint64_t>(std::strlen(checkpoint));
        EXPECT_EQ(runtime_file_write(session, checkpoint, size), static_cast<std::int64_t>(size));
    }
    const int settings = Open("SETTINGS.BIN", G::kReadWrite | G::kCreate);
    ASSERT_GE(settings, 3);
    EXPECT_EQ(runtime_file_write(settings, "volume 7", 8), 8);
    EXPECT_EQ(Fsync(settings), 0); // nothing of it unwritten
    constexpr unsigned kGraceMs = 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(kGraceMs + 100));
    const auto began = std::chrono::steady_clock::now();
    runtime_file_end_saves_for_player(kGraceMs);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kGraceMs / 2));
    EXPECT_EQ(Disk("SESSION.BIN"), "checkpoint 2");
    EXPECT_EQ(Disk("SETTINGS.BIN"), "volume 7");
    EXPECT_EQ(runtime_file_close(session), 0);
    EXPECT_EQ(runtime_file_close(settings), 0);
    EXPECT_EQ(Disk("SESSION.BIN"), "checkpoint 2");
    EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
}

// A file being created exists for the folder calls too, though only as its copy yet: a folder
// is not made over it nor renamed onto it, and a path below it meets a file.
TEST_F(SaveFileTest, AFileBeingCreatedIsAFileForFolderCalls) {
    const auto kernel = [](int e) {
        return static_cast<std::int64_t>(static_cast<std::int32_t>(0x80020000u | e));
    };
    const int w = Open("X", G::kWriteOnly | G::kCreate);
    ASSERT_GE(w, 3);
    EXPECT_EQ(runtime_file_write(w, "data", 4), 4);
    EXPECT_EQ(Call("sceKernelMkdir", "X"), kernel(EEXIST));
    EXPECT_EQ(Call("sceKernelMkdir", "X/"), kernel(EEXIST));
    EXPECT_EQ(Call("sceKernelRmdir", "X"), kernel(ENOTDIR));
    EXPECT_EQ(Open("X/Y", G::kWriteOnly | G::kCreate), -ENOTDIR);
    EXPECT_EQ(Open("X/Y", 0), -ENOTDIR);
    std::uint8_t st[kGuestStatSize];
    EXPECT_EQ(runtime_file_stat("/savedata0/X/Y", st), -ENOTDIR);
    EXPECT_EQ(Call("sceKernelUnlink", "X/Y"), kernel(ENOTDIR));
    EXPECT_EQ(Call("sceKernelMkdir", "X/Y"), kernel(ENOTDIR));
    EXPECT_EQ(Open("Z/Y", G::kWriteOnly | G::kCreate), -ENOENT); // a folder that is missing
    ASSERT_EQ(Call("sceKernelMkdir", "e"), 0);
    EXPECT_EQ(Call("sceKernelRename", "e", "X"), kernel(ENOTDIR));
    const int inner = Open("e/A", G::kWriteOnly | G::kCreate);
    EXPECT_GE(inner, 3);
    EXPECT_EQ(Call("sceKernelRename", "e/", "e//A"), kernel(EINVAL)); // into itself
    EXPECT_EQ(runtime_file_close(inner), 0);
    EXPECT_EQ(runtime_file_close(w), 0);
    EXPECT_EQ(Disk("X"), "data");
    EXPECT_EQ(HostNames(), (std::set<std::string>{"X", "e"}));
    EXPECT_EQ(Disk("e/A"), "");
}

// A reader keeps its place while another thread opens and closes the file for writing, which
// moves the reader onto each new copy and back: every read continues where the last ended.
TEST_F(SaveFileTest, ReaderKeepsItsPlaceWhileWritersComeAndGo) {
    constexpr std::uint32_t kCount = 1u << 17;
    std::string numbers(kCount * 4, '\0');
    for (std::uint32_t i = 0; i < kCount; ++i) {
        std::memcpy(numbers.data() + i * 4, &i, 4);
    }
    WriteFile(save + "/DATA.BIN", numbers);
    const int r = Open("DATA.BIN", 0);
    ASSERT_GE(r, 3);
    std::atomic<bool> done{false};
    std::atomic<int> rounds{0};
    std::thread writers([&] {
        while (!done.load()) {
            const int w = Open("DATA.BIN", G::kReadWrite);
            ASSERT_GE(w, 3);
            ASSERT_EQ(runtime_file_close(w), 0);
            rounds.fetch_add(1);
        }
    });
    std::uint32_t expected = 0;
    std::uint32_t value = 0;
    std::int64_t n = 0;
    while ((n = runtime_file_read(r, &value, 4)) == 4) {
        if (value != expected) {
            ADD_FAILURE() << "read " << value << " after " << expected - 1 << ", " << rounds.load()
                          << " opens of a writer in";
            break;
        }
        ++expected;
    }
    done.store(true);
    writers.join();
    EXPECT_EQ(expected, kCount);
    EXPECT_GT(rounds.load(), 10) << "too few opens to prove anything";
    EXPECT_EQ(runtime_file_close(r), 0);
}

// A game's write that stops half way: its second megabyte lies behind a page whose fault the
// handler holds until the test lets it go, while the first megabyte is in the file already.
// (The page touch is off, so the fault comes between the two host writes of one guest write.)
constexpr std::size_t kHeldWrite = 2u << 20;
char* g_held_source = nullptr;
std::atomic<bool> g_write_held{false};
std::atomic<bool> g_release_write{false};

void HoldSecondMegabyte(int, siginfo_t* info, void*) {
    char* addr = static_cast<char*>(info->si_addr);
    if (g_held_source != nullptr && addr >= g_held_source && addr < g_held_source + 4096) {
        ::mprotect(g_held_source, 4096, PROT_READ | PROT_WRITE);
        return;
    }
    char* second = g_held_source != nullptr ? g_held_source + (1u << 20) : nullptr;
    if (second != nullptr && addr >= second && addr < second + 4096) {
        g_write_held.store(true);
        const timespec tick{0, 1000000};
        while (!g_release_write.load()) {
            ::nanosleep(&tick, nullptr);
        }
        ::mprotect(second, 4096, PROT_READ | PROT_WRITE);
        return;
    }
    ::signal(SIGSEGV, SIG_DFL);
}

// The host ends while a write into a save file is in flight: the file is not published with
// half of that write in it, whoever ends the host. The game's end publishes once the write
// is done; the player's end does so too for a file changed in place.
TEST_F(SaveFileTest, NoEndPublishesHalfAWrite) {
    struct EndCase {
        const char* name;
        int flags;
        void (*end)();
    };
    const EndCase cases[] = {
        {"the game's end, a cut file", G::kWriteOnly | G::kTruncate, &runtime_file_publish_saves},
        {"the player's end, a file changed in place", G::kReadWrite,
         [] { runtime_file_end_saves_for_player(0); }},
    };
    struct sigaction old {};
    struct sigaction sa {};
    sa.sa_sigaction = HoldSecondMegabyte;
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSEGV, &sa, &old);
    Kv8Fs::SetPageTouchForTests(false);
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(save + "/DATA.BIN", std::string(kHeldWrite, 'o'));
        auto* source = static_cast<char*>(::mmap(nullptr, kHeldWrite, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(source, MAP_FAILED);
        std::memset(source, 'n', kHeldWrite);
        ::mprotect(source, 4096, PROT_NONE);
        ::mprotect(source + (1u << 20), 4096, PROT_NONE);
        g_held_source = source;
        g_write_held = false;
        g_release_write = false;
        const int w = Open("DATA.BIN", c.flags);
        ASSERT_GE(w, 3);
        // The file has changed already before the write that is held.
        ASSERT_EQ(runtime_file_write(w, "n", 1), 1);
        ASSERT_EQ(runtime_file_lseek(w, 0, 0), 0);
        std::thread game([&] {
            EXPECT_EQ(runtime_file_write(w, source, kHeldWrite),
                      static_cast<std::int64_t>(kHeldWrite));
        });
        while (!g_write_held.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::atomic<bool> ended{false};
        std::thread host([&] {
            c.end();
            ended.store(true);
        });
        // An end that does not wait for the write is done well within this.
        for (int i = 0; i < 300 && !ended.load(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_release_write = true;
        game.join();
        host.join();
        const std::string disk = Disk("DATA.BIN");
        EXPECT_TRUE(disk == std::string(kHeldWrite, 'n'))
            << disk.size() << " bytes on disk, " << std::count(disk.begin(), disk.end(), 'n')
            << " of them written";
        EXPECT_EQ(runtime_file_close(w), 0);
        g_held_source = nullptr;
        ::munmap(source, kHeldWrite);
    }
    Kv8Fs::SetPageTouchForTests(true);
    ::sigaction(SIGSEGV, &old, nullptr);
}

// Waits up to a bound for a flag; true when it came.
bool WaitFor(const std::atomic<bool>& flag, std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A game thread is stuck in a write into one save file (its source page's fault held), a
// second thread syncs that file: the calls of other save files go on, and the player's end
// is over within its bound, leaving that file as last published and saying so to the sync
// and the close. A fault on the game's memory is taken before the file's gate: a write held
// there holds up no end.
TEST_F(SaveFileTest, AWriteStuckInOneFileHoldsUpNoOtherFileAndNoEnd) {
    struct sigaction old {};
    struct sigaction sa {};
    sa.sa_sigaction = HoldSecondMegabyte;
    sa.sa_flags = SA_SIGINFO;
    ::sigaction(SIGSEGV, &sa, &old);
    for (const bool touch : {false, true}) {
        SCOPED_TRACE(touch ? "the fault taken by the page touch" : "the fault inside the write");
        Kv8Fs::SetPageTouchForTests(touch);
        WriteFile(save + "/DATA.BIN", std::string(kHeldWrite, 'o'));
        WriteFile(save + "/OTHER.BIN", "other");
        auto* source = static_cast<char*>(::mmap(nullptr, kHeldWrite, PROT_READ | PROT_WRITE,
                                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(source, MAP_FAILED);
        std::memset(source, 'n', kHeldWrite);
        ::mprotect(source, 4096, PROT_NONE);
        ::mprotect(source + (1u << 20), 4096, PROT_NONE);
        g_held_source = source;
        g_write_held = false;
        g_release_write = false;
        const int w = Open("DATA.BIN", G::kReadWrite);
        ASSERT_GE(w, 3);
        ASSERT_EQ(runtime_file_write(w, "N", 1), 1);
        ASSERT_EQ(runtime_file_lseek(w, 0, 0), 0);
        std::thread game([&] { runtime_file_write(w, source, kHeldWrite); });
        ASSERT_TRUE(WaitFor(g_write_held, std::chrono::seconds(10)));
        std::atomic<bool> synced{false};
        std::int64_t sync_result = 0;
        std::thread syncer([&] {
            sync_result = Fsync(w);
            synced.store(true);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::atomic<bool> others_done{false};
        std::thread others([&] {
            EXPECT_EQ(Stat("OTHER.BIN"), 5);
            const int o = Open("OTHER.BIN", G::kReadWrite);
            EXPECT_GE(o, 3);
            EXPECT_EQ(runtime_file_write(o, "OTHER", 5), 5);
            EXPECT_EQ(runtime_file_close(o), 0);
            others_done.store(true);
        });
        EXPECT_TRUE(WaitFor(others_done, std::chrono::seconds(2)))
            << "the calls of another save file waited for the stuck write";
        std::atomic<bool> ended{false};
        const auto end_began = std::chrono::steady_clock::now();
        std::thread host([&] {
            runtime_file_end_saves_for_player(0);
            ended.store(true);
        });
        // The end's bound for a call in flight is five seconds.
        EXPECT_TRUE(WaitFor(ended, std::chrono::seconds(touch ? 2 : 8)))
            << "the player's end waited for the stuck write";
        const auto end_took = std::chrono::steady_clock::now() - end_began;
        g_release_write = true;
        game.join();
        syncer.join();
        others.join();
        host.join();
        EXPECT_EQ(Disk("OTHER.BIN"), "OTHER");
        const std::string disk = Disk("DATA.BIN");
        const auto described = [&] {
            return std::to_string(disk.size()) + " bytes on disk, " +
                   std::to_string(std::count(disk.begin(), disk.end(), 'n')) +
                   " of them written by the stuck write, begins with " + disk.substr(0, 1);
        };
        if (touch) {
            // The write had not begun: the end published what was written before it.
            EXPECT_LT(end_took, std::chrono::seconds(2));
            EXPECT_TRUE(disk == "N" + std::string(kHeldWrite - 1, 'o')) << described();
        } else {
            // Half of the write is never published; the sync and the close say it is lost.
            EXPECT_TRUE(disk == std::string(kHeldWrite, 'o')) << described();
            EXPECT_NE(sync_result, 0);
            EXPECT_EQ(runtime_file_close(w), -EIO);
        }
        if (touch) {
            runtime_file_close(w);
        }
        EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
        g_held_source = nullptr;
        ::munmap(source, kHeldWrite);
    }
    Kv8Fs::SetPageTouchForTests(true);
    ::sigaction(SIGSEGV, &old, nullptr);
}

// ---- the faults a review of the save files found ----

// The console kernel's result for a host errno (0: success).
std::int64_t Code(int host_errno) {
    return host_errno == 0
               ? 0
               : static_cast<std::int32_t>(
                     0x80020000u | static_cast<std::uint32_t>(Kv8Fs::GuestErrno(host_errno)));
}

// The game's next checkpoint begins in a file that the player's end found idle (and published
// at once) while it waits for another file in the middle of a save: the idle file keeps the
// checkpoint the game had finished, not the half of the next one.
TEST_F(SaveFileTest, PlayersEndKeepsTheCheckpointOfAFileTheGameCutsDuringItsWait) {
    WriteFile(save + "/OTHER.BIN", "other, whole");
    const int s = Open("SESSION.BIN", G::kReadWrite | G::kCreate);
    ASSERT_GE(s, 3);
    ASSERT_EQ(Ftruncate(s, 0), 0);
    ASSERT_EQ(runtime_file_write(s, "checkpoint 1", 12), 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(700)); // idle for longer than the grace
    const int o = Open("OTHER.BIN", G::kWriteOnly | G::kTruncate);
    ASSERT_GE(o, 3);
    ASSERT_EQ(runtime_file_write(o, "oth", 3), 3); // half written
    std::thread end([] { runtime_file_end_saves_for_player(400); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The game's threads still run: its next checkpoint begins.
    EXPECT_EQ(Ftruncate(s, 0), 0);
    EXPECT_EQ(runtime_file_lseek(s, 0, 0), 0);
    EXPECT_EQ(runtime_file_write(s, "chec", 4), 4);
    end.join();
    EXPECT_EQ(Disk("SESSION.BIN"), "checkpoint 1");
    EXPECT_EQ(Disk("OTHER.BIN"), "other, whole");
    EXPECT_EQ(Fsync(s), Code(EIO)); // its last bytes went nowhere
    EXPECT_EQ(runtime_file_close(s), -EIO);
    EXPECT_EQ(runtime_file_close(o), -EIO);
    EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
}

// The player quits 20 ms into a save the game makes in steps: the new save written into
// SAVE.NEW (20 writes, 10 ms apart), closed, renamed over SAVE.DAT 5 ms later, then perhaps
// the save's second file B.DAT (5 writes, 10 ms apart). The end waits until the save mounts
// have been quiet for a moment, so the later steps are in the save. A game that pauses
// between two steps for longer than that moment does not hold the end; one that writes
// without end holds it for the grace only, and its file keeps its whole version.
TEST_F(SaveFileTest, PlayersEndWaitsForTheLaterStepsOfASave) {
    enum class Game { WriteThenRename, SecondFile, PauseBeforeTheRename, WithoutEnd };
    struct Case {
        const char* name;
        Game game;
        const char* save_dat; // SAVE.DAT when the end returns
        const char* save_new; // SAVE.NEW then
        const char* b_dat;    // B.DAT then
    };
    const Case cases[] = {
        {"write, then rename", Game::WriteThenRename, "new save in 20 parts", "(missing)", "old b"},
        {"a second file", Game::SecondFile, "new save in 20 parts", "(missing)", "new b"},
        {"a pause before the rename", Game::PauseBeforeTheRename, "old save",
         "new save in 20 parts", "old b"},
        {"writes without end", Game::WithoutEnd, "old save", "(missing)", "old b"},
    };
    constexpr unsigned kGraceMs = 2000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(save + "/SAVE.DAT", "old save");
        WriteFile(save + "/B.DAT", "old b");
        std::atomic<bool> begun{false};
        std::atomic<bool> ended{false};
        std::vector<std::string> failed; // the game's calls that did not give what it expects
        const auto expect = [&](bool ok, const char* call) {
            if (!ok) {
                failed.emplace_back(call);
            }
        };
        std::thread game([&] {
            const auto pause = [](int ms) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            };
            if (c.game == Game::WithoutEnd) {
                const int b = Open("B.DAT", G::kWriteOnly | G::kTruncate);
                expect(b >= 3, "open B.DAT");
                for (int i = 0; !ended.load(); ++i) {
                    expect(runtime_file_write(b, "b", 1) == 1, "write B.DAT");
                    begun.store(i >= 2);
                    pause(10);
                }
                // Its bytes since the end went nowhere, and its close says so.
                expect(runtime_file_close(b) == -EIO, "close B.DAT after the end");
                return;
            }
            const char text[] = "new save in 20 parts";
            const int n = Open("SAVE.NEW", G::kWriteOnly | G::kCreate | G::kTruncate);
            expect(n >= 3, "open SAVE.NEW");
            for (int i = 0; i < 20; ++i) {
                expect(runtime_file_write(n, text + i, 1) == 1, "write SAVE.NEW");
                begun.store(i >= 2); // 20 ms in
                pause(10);
            }
            expect(runtime_file_close(n) == 0, "close SAVE.NEW");
            if (c.game == Game::PauseBeforeTheRename) {
                while (!ended.load()) {
                    pause(10);
                }
            }
            pause(5);
            expect(Call("sceKernelRename", "SAVE.NEW", "SAVE.DAT") == 0, "rename");
            if (c.game == Game::SecondFile) {
                const int b = Open("B.DAT", G::kWriteOnly | G::kTruncate);
                expect(b >= 3, "open B.DAT");
                for (int i = 0; i < 5; ++i) {
                    expect(runtime_file_write(b, "new b" + i, 1) == 1, "write B.DAT");
                    pause(10);
                }
                expect(runtime_file_close(b) == 0, "close B.DAT");
            }
        });
        while (!begun.load()) {
            std::this_thread::yield();
        }
        const auto began = std::chrono::steady_clock::now();
        runtime_file_end_saves_for_player(kGraceMs);
        const auto took = std::chrono::steady_clock::now() - began;
        const std::string save_dat = Disk("SAVE.DAT");
        const std::string save_new = Disk("SAVE.NEW");
        const std::string b_dat = Disk("B.DAT");
        ended.store(true);
        game.join();
        EXPECT_EQ(save_dat, c.save_dat);
        EXPECT_EQ(save_new, c.save_new);
        EXPECT_EQ(b_dat, c.b_dat);
        EXPECT_EQ(failed, std::vector<std::string>{});
        if (c.game == Game::WithoutEnd) {
            EXPECT_GE(took, std::chrono::milliseconds(kGraceMs));
            EXPECT_LT(took, std::chrono::milliseconds(kGraceMs + 5000)); // and the call bound
        } else {
            EXPECT_LT(took, std::chrono::milliseconds(kGraceMs)); // quiet well before the grace
        }
        EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
        for (const std::string& name : HostNames()) {
            ::unlink((save + "/" + name).c_str());
        }
    }
}

// A folder's fsync flushes the folder's entries (a game makes its rename durable so), through
// a descriptor opened with or without the folder flag. The game's own renames, removals and
// new folders under a save mount flush the folders they changed before they return: a power
// loss after the game was told cannot bring the old file back or lose a new slot. A folder's
// fsync that fails says so.
TEST_F(SaveFileTest, FolderFsyncAndFolderChangesReachTheDisk) {
    static std::mutex m;
    static std::vector<std::string> synced; // the folders flushed, resolved
    static int failing = 0;
    Kv8Fs::SetWriteFaultHook([](Kv8Fs::WriteStage st, const std::string& target) {
        if (st != Kv8Fs::WriteStage::SyncFolder) {
            return 0;
        }
        char real[PATH_MAX];
        std::lock_guard lk(m);
        synced.emplace_back(::realpath(target.c_str(), real) != nullptr ? real : target.c_str());
        return failing;
    });
    char real[PATH_MAX];
    ASSERT_NE(::realpath(save.c_str(), real), nullptr);
    const std::string top = real;
    const std::string slot = top + "/slot";
    ASSERT_EQ(Call("sceKernelMkdir", "slot"), 0);
    WriteFile(save + "/slot/A", "a");
    WriteFile(save + "/SAVE.NEW", "new");
    const auto folder_fsync = [this](const char* folder, int flags) {
        const int fd = runtime_file_open(("/savedata0/" + std::string(folder)).c_str(), flags);
        EXPECT_GE(fd, 3);
        const std::int64_t rc = Fsync(fd);
        EXPECT_EQ(runtime_file_close(fd), 0);
        return rc;
    };
    struct Case {
        const char* name;
        std::function<std::int64_t()> call;
        std::vector<std::string> flushed;
    };
    const Case cases[] = {
        {"the save folder's fsync", [&] { return folder_fsync("", 0); }, {top}},
        {"its fsync with the folder flag", [&] { return folder_fsync("", G::kDirectory); }, {top}},
        {"a slot folder's fsync", [&] { return folder_fsync("slot", 0); }, {slot}},
        {"a rename over the save",
         [&] { return Call("sceKernelRename", "SAVE.NEW", "SAVE.DAT"); },
         {top}},
        {"a rename into another folder",
         [&] { return Call("sceKernelRename", "slot/A", "A"); },
         {top, slot}},
        {"a new folder", [&] { return Call("sceKernelMkdir", "slot2"); }, {top}},
        {"a folder removed", [&] { return Call("sceKernelRmdir", "slot2"); }, {top}},
        {"a file removed", [&] { return Call("sceKernelUnlink", "A"); }, {top}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        synced.clear();
        EXPECT_EQ(c.call(), 0);
        std::lock_guard lk(m);
        EXPECT_EQ(synced, c.flushed);
    }
    failing = EIO;
    EXPECT_EQ(folder_fsync("", 0), Code(EIO));
    failing = 0;
    Kv8Fs::SetWriteFaultHook(nullptr);
    EXPECT_EQ(Disk("SAVE.DAT"), "new");
    EXPECT_EQ(HostNames(), (std::set<std::string>{"SAVE.DAT", "slot"}));
}

// A path call of one thread racing the first open (with write intent) of the same file by
// another gives what one order of the two gives, whether or not other save files are open.
TEST_F(SaveFileTest, PathCallsRacingTheFirstWritersOpenGiveTheResultOfAnOrder) {
    struct RaceCase {
        const char* name;
        const char* before; // the file A before each round; null: none
        int open_flags;
        // The path call; its result.
        std::int64_t (*call)(SaveFileTest& t);
        // Whether the round's outcome is one that an order gives: the open's result, the path
        // call's, and the save folder after the writer's close.
        bool (*valid)(SaveFileTest& t, int fd, std::int64_t call_rc, std::int64_t close_rc);
    };
    const RaceCase cases[] = {
        {"unlink", "old", G::kReadWrite,
         [](SaveFileTest& t) { return t.Call("sceKernelUnlink", "A"); },
         [](SaveFileTest& t, int, std::int64_t rc, std::int64_t close_rc) {
             // Either order leaves no file.
             return rc == 0 && close_rc == 0 && t.Disk("A") == "(missing)";
         }},
        {"rename", "old", G::kReadWrite,
         [](SaveFileTest& t) { return t.Call("sceKernelRename", "A", "B"); },
         [](SaveFileTest& t, int fd, std::int64_t rc, std::int64_t close_rc) {
             // Opened first: the writer's bytes follow the file; renamed first: the open
             // finds nothing.
             return rc == 0 && close_rc == 0 && t.Disk("A") == "(missing)" &&
                    t.Disk("B") == (fd >= 0 ? "new" : "old");
         }},
        {"truncate", "old data", G::kReadWrite, [](SaveFileTest& t) { return t.Truncate("A", 0); },
         [](SaveFileTest& t, int fd, std::int64_t rc, std::int64_t close_rc) {
             // The truncation before the write or after it; never lost.
             const std::string disk = t.Disk("A");
             return fd >= 0 && rc == 0 && close_rc == 0 && (disk == "new" || disk.empty());
         }},
        {"mkdir", nullptr, G::kWriteOnly | G::kCreate | G::kExclusive,
         [](SaveFileTest& t) { return t.Call("sceKernelMkdir", "A"); },
         [](SaveFileTest& t, int fd, std::int64_t rc, std::int64_t close_rc) {
             struct stat st {};
             const bool dir = ::stat((t.save + "/A").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
             return fd >= 0 ? rc == Code(EEXIST) && close_rc == 0 && t.Disk("A") == "new"
                            : rc == 0 && dir && (fd == -EEXIST || fd == -EISDIR);
         }},
    };
    const auto budget = std::chrono::seconds(3);
    for (const RaceCase& c : cases) {
        for (const bool others_open : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (others_open ? ", another save file open" : ""));
            const int keep = others_open ? Open("KEEP.BIN", G::kReadWrite | G::kCreate) : -1;
            const auto until = std::chrono::steady_clock::now() + budget;
            for (int round = 0; round < 400 && std::chrono::steady_clock::now() < until; ++round) {
                compat_remove_tree((save + "/A").c_str());
                ::unlink((save + "/B").c_str());
                if (c.before != nullptr) {
                    WriteFile(save + "/A", c.before);
                }
                std::atomic<int> ready{0};
                const auto meet = [&] {
                    ready.fetch_add(1);
                    while (ready.load() < 2) {
                    }
                };
                int fd = -1;
                std::int64_t close_rc = 0;
                std::thread writer([&] {
                    meet();
                    fd = Open("A", c.open_flags);
                    if (fd >= 0) {
                        EXPECT_EQ(reinterpret_cast<std::int64_t (*)(int, const void*, std::uint64_t,
                                                                    std::int64_t)>(
                                      Entry("sceKernelPwrite"))(fd, "new", 3, 0),
                                  3);
                        close_rc = runtime_file_close(fd);
                    }
                });
                meet();
                const std::int64_t rc = c.call(*this);
                writer.join();
                if (!c.valid(*this, fd, rc, close_rc)) {
                    ADD_FAILURE() << "round " << round << ": open " << fd << ", call 0x" << std::hex
                                  << rc << std::dec << ", close " << close_rc << ", A " << Disk("A")
                                  << ", B " << Disk("B");
                    break;
                }
            }
            if (keep >= 0) {
                EXPECT_EQ(runtime_file_close(keep), 0);
            }
        }
    }
    EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
}

// A second save mounted at /savedata1, in memory where the machine has it (else at the
// fallback folder), so that many rounds of a race fit in the time; unmounted and removed at
// the end of its scope.
struct InMemorySave {
    explicit InMemorySave(const std::string& fallback) {
        char shm[] = "/dev/shm/kv8fs-race-XXXXXX";
        const char* made = ::mkdtemp(shm);
        folder = made != nullptr ? made : fallback;
        Kv8Fs::MakeDirs(folder);
        mounted = runtime_file_mount("/savedata1", folder.c_str()) == 0;
    }
    ~InMemorySave() {
        runtime_file_unmount("/savedata1");
        compat_remove_tree(folder.c_str());
    }
    InMemorySave(const InMemorySave&) = delete;
    InMemorySave& operator=(const InMemorySave&) = delete;
    std::string folder;
    bool mounted = false;
};

// Set by the test's hook once a rename is made (as it syncs its folder).
std::atomic<bool> g_renamed{false};

// A truncation by path races the rename of the same file, and a write through the file's
// descriptor that another game thread makes once the rename is done: the truncation came
// before the rename (it found the file; the write lands after its cut) or after it (it finds
// nothing). It never cuts the file under its new name, taking the write with it.

TEST_F(SaveFileTest, TruncateByPathRacingARenameGivesTheResultOfAnOrder) {
    const InMemorySave race(save + "/race");
    ASSERT_TRUE(race.mounted);
    const std::string& folder = race.folder;
    const auto call = [this](const char* entry, const char* a, const char* b) {
        return reinterpret_cast<std::int64_t (*)(const char*, const char*)>(Entry(entry))(a, b);
    };
    const auto truncate =
        reinterpret_cast<std::int64_t (*)(const char*, std::int64_t)>(Entry("sceKernelTruncate"));
    const std::string kOld = "aa" + std::string(1 << 20, 'x');
    Kv8Fs::SetWriteFaultHook([](Kv8Fs::WriteStage stage, const std::string&) {
        if (stage == Kv8Fs::WriteStage::SyncFolder) {
            g_renamed.store(true);
        }
        return 0;
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int round = 0; round < 5000 && std::chrono::steady_clock::now() < until; ++round) {
        ::unlink((folder + "/A").c_str());
        WriteFile(folder + "/Cc", kOld);
        const int w = runtime_file_open("/savedata1/Cc", G::kReadWrite);
        ASSERT_GE(w, 3);
        // The same bytes written again: the rename publishes them, its gate closed meanwhile.
        ASSERT_EQ(runtime_file_write(w, "aa", 2), 2);
        // Long reads through a second descriptor keep calls in flight, which the rename waits
        // for as it closes the file's gate (the truncation finds the file meanwhile).
        const int r = runtime_file_open("/savedata1/Cc", 0);
        ASSERT_GE(r, 3);
        std::atomic<bool> reading{true};
        std::thread reader([&] {
            std::vector<char> b(kOld.size());
            while (reading.load()) {
                runtime_file_pread(r, b.data(), b.size(), 0);
            }
        });
        std::atomic<int> ready{0};
        const auto meet = [&] {
            ready.fetch_add(1);
            while (ready.load() < 2) {
            }
        };
        std::int64_t rename_rc = -1;
        std::int64_t write_rc = -1;
        // The write comes from another game thread the moment the rename is made (its folder
        // being synced), as the truncation wakes at the gate the rename held.
        g_renamed.store(false);
        std::thread writer([&] {
            while (!g_renamed.load()) {
            }
            write_rc = runtime_file_write(w, "ccccccc", 7);
        });
        std::thread game([&] {
            meet();
            rename_rc = call("sceKernelRename", "/savedata1/Cc", "/savedata1/A");
            g_renamed.store(true);
        });
        meet();
        const std::int64_t rc = truncate("/savedata1/Cc", 0);
        game.join();
        writer.join();
        reading.store(false);
        reader.join();
        // (The file's size and its first bytes tell the orders apart.)
        const std::int64_t size = Fstat(w);
        const std::string head = Read(w).substr(0, 9);
        EXPECT_EQ(runtime_file_close(r), 0);
        EXPECT_EQ(runtime_file_close(w), 0);
        const std::string disk = Kv8Test::ReadFile(folder + "/A");
        const bool before = rc == 0 && size == 9 && head == std::string(2, '\0') + "ccccccc";
        const bool after = rc == Code(ENOENT) && size == static_cast<std::int64_t>(kOld.size()) &&
                           head == "aaccccccc";
        if (rename_rc != 0 || write_rc != 7 || !(before || after) ||
            static_cast<std::int64_t>(disk.size()) != size || disk.compare(0, 9, head) != 0) {
            ADD_FAILURE() << "round " << round << ": rename " << rename_rc << ", write " << write_rc
                          << ", truncate 0x" << std::hex << rc << std::dec << ", the file " << size
                          << " bytes, A on the disk " << disk.size() << " bytes";
            break;
        }
    }
    Kv8Fs::SetWriteFaultHook(nullptr);
}

// One thread rewrites a file with one byte value per write while another publishes it again
// and again (fsync then rename; or a second writer's close): the host never holds a file made
// of two writes. (In memory where the machine has it, so that many publishes fit in the time.)
TEST_F(SaveFileTest, NoPublishTakesHalfOfAWriteInFlight) {
    const InMemorySave torn(save + "/torn");
    ASSERT_TRUE(torn.mounted);
    const std::string& folder = torn.folder;
    std::size_t size = 0;
    const auto uniform = [&](const std::string& bytes) {
        return bytes.size() == size &&
               std::all_of(bytes.begin(), bytes.end(), [&](char c) { return c == bytes[0]; });
    };
    const auto pwrite =
        reinterpret_cast<std::int64_t (*)(int, const void*, std::uint64_t, std::int64_t)>(
            Entry("sceKernelPwrite"));
    const auto rename =
        reinterpret_cast<std::int64_t (*)(const char*, const char*)>(Entry("sceKernelRename"));
    // (How likely a write ends at the moment that matters depends on its length and the
    // machine: a few lengths.)
    for (const auto& [by_close, kib] :
         {std::pair{false, 128}, {false, 256}, {false, 512}, {true, 128}, {true, 512}}) {
        SCOPED_TRACE(std::string(by_close ? "a second writer's close" : "fsync and rename") +
                     ", writes of " + std::to_string(kib) + " KiB");
        size = static_cast<std::size_t>(kib) << 10;
        WriteFile(folder + "/A", std::string(size, 'a'));
        const int w = runtime_file_open("/savedata1/A", G::kReadWrite);
        ASSERT_GE(w, 3);
        // Three game threads write, so that writes end often and one is nearly always in
        // flight.
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (char first : {'b', 'j', 'r'}) {
            writers.emplace_back([&, first] {
                std::string block(size, 'a');
                for (char v = first; !stop.load(); v = v == 'z' ? 'b' : static_cast<char>(v + 1)) {
                    std::fill(block.begin(), block.end(), v);
                    pwrite(w, block.data(), block.size(), 0);
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        std::string name = "A";
        for (int round = 0; round < 20000 && std::chrono::steady_clock::now() < until; ++round) {
            const std::string path = "/savedata1/" + name;
            if (by_close) {
                const int w2 = runtime_file_open(path.c_str(), G::kReadWrite);
                ASSERT_GE(w2, 3);
                EXPECT_EQ(Ftruncate(w2, static_cast<std::int64_t>(size)),
                          0); // a change (of nothing) through it
                EXPECT_EQ(Fsync(w2), 0);
                EXPECT_EQ(runtime_file_close(w2), 0);
            } else {
                // Onto a file being created, which the rename replaces.
                const std::string to = "/savedata1/" + std::string(name == "A" ? "B" : "A");
                const int replaced = runtime_file_open(to.c_str(), G::kWriteOnly | G::kCreate);
                ASSERT_GE(replaced, 3);
                EXPECT_EQ(Fsync(w), 0);
                ASSERT_EQ(rename(path.c_str(), to.c_str()), 0);
                EXPECT_EQ(runtime_file_close(replaced), 0);
                name = to.substr(11);
            }
            const std::string disk = Kv8Test::ReadFile(folder + "/" + name);
            if (!uniform(disk)) {
                ADD_FAILURE() << "round " << round << ": the host holds " << disk.size()
                              << " bytes of " << std::set<char>(disk.begin(), disk.end()).size()
                              << " writes";
                break;
            }
        }
        stop.store(true);
        for (std::thread& t : writers) {
            t.join();
        }
        EXPECT_EQ(runtime_file_close(w), 0);
        EXPECT_TRUE(uniform(Kv8Test::ReadFile(folder + "/" + name)));
        ::unlink((folder + "/" + name).c_str());
    }
}

// A publish that fails at the last writer's close: the writer hears of it, the file keeps its
// old version, and a reader still open keeps what it saw (size, bytes, position) until it
// closes; a new open sees the file.
TEST_F(SaveFileTest, AFailedPublishAtTheLastCloseLeavesTheReadersWhereTheyWere) {
    for (const Kv8Fs::WriteStage stage : {Kv8Fs::WriteStage::Sync, Kv8Fs::WriteStage::Rename}) {
        SCOPED_TRACE(stage == Kv8Fs::WriteStage::Sync ? "the flush fails" : "the rename fails");
        WriteFile(save + "/DATA.BIN", "OLD");
        const int r = Open("DATA.BIN", 0);
        const int w = Open("DATA.BIN", G::kReadWrite);
        ASSERT_GE(r, 3);
        ASSERT_GE(w, 3);
        ASSERT_EQ(runtime_file_write(w, "NEW DATA", 8), 8);
        char b[8];
        ASSERT_EQ(runtime_file_read(r, b, 4), 4);
        static Kv8Fs::WriteStage failing;
        failing = stage;
        Kv8Fs::SetWriteFaultHook(
            [](Kv8Fs::WriteStage st, const std::string&) { return st == failing ? EIO : 0; });
        EXPECT_EQ(runtime_file_close(w), -EIO);
        Kv8Fs::SetWriteFaultHook(nullptr);
        EXPECT_EQ(Disk("DATA.BIN"), "OLD");
        EXPECT_EQ(Fstat(r), 8);
        EXPECT_EQ(Read(r), "NEW DATA");
        EXPECT_EQ(runtime_file_lseek(r, 0, 1), 4);
        const int again = Open("DATA.BIN", 0);
        EXPECT_EQ(Read(again), "OLD");
        // A new writer's copy does not move the reader either.
        const int w2 = Open("DATA.BIN", G::kReadWrite);
        EXPECT_EQ(runtime_file_write(w2, "2", 1), 1);
        EXPECT_EQ(Read(r), "NEW DATA");
        EXPECT_EQ(Read(again), "2LD");
        EXPECT_EQ(runtime_file_close(w2), 0);
        EXPECT_EQ(runtime_file_close(again), 0);
        EXPECT_EQ(runtime_file_close(r), 0);
        EXPECT_EQ(Disk("DATA.BIN"), "2LD");
        EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
    }
}

// A byte written 2 GiB into a save file is published without the file in memory: in a child
// whose address space is smaller than the file, the sync succeeds and the host's file keeps
// its hole.
TEST_F(SaveFileTest, ASparseFileIsPublishedInBoundedMemory) {
    constexpr std::int64_t kFar = std::int64_t{2} << 30;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
#if !defined(KV8_SANITIZE_ADDRESS) && !defined(KV8_SANITIZE_THREAD)
        const rlimit limit{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        const int w = Open("BIG.BIN", G::kReadWrite | G::kCreate);
        const auto pwrite =
            reinterpret_cast<std::int64_t (*)(int, const void*, std::uint64_t, std::int64_t)>(
                runtime_file_resolve("sceKernelPwrite"));
        const auto fsync =
            reinterpret_cast<std::int64_t (*)(int)>(runtime_file_resolve("sceKernelFsync"));
        if (w < 3 || pwrite(w, "x", 1, kFar) != 1) {
            ::_exit(2);
        }
        ::_exit(fsync(w) == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    struct stat st {};
    ASSERT_EQ(::stat((save + "/BIG.BIN").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kFar + 1);
    EXPECT_LT(st.st_blocks * 512, std::int64_t{64} << 20); // the hole stays a hole
    const int fd = ::open((save + "/BIG.BIN").c_str(), O_RDONLY);
    char c = 0;
    EXPECT_EQ(::pread(fd, &c, 1, kFar), 1);
    EXPECT_EQ(c, 'x');
    ::close(fd);
    ::unlink((save + "/BIG.BIN").c_str());
}

// An open that fails (every descriptor taken) changes nothing, though it asked to truncate.
TEST_F(SaveFileTest, AnOpenThatFailsLeavesTheFileAsItWas) {
    WriteFile(save + "/FILLER", "f");
    const int w = Open("DATA.BIN", G::kReadWrite | G::kCreate);
    ASSERT_GE(w, 3);
    ASSERT_EQ(runtime_file_write(w, "written", 7), 7);
    std::vector<int> fillers;
    for (int fd = Open("FILLER", 0); fd >= 0; fd = Open("FILLER", 0)) {
        fillers.push_back(fd);
    }
    EXPECT_EQ(Open("DATA.BIN", G::kWriteOnly | G::kTruncate), -EMFILE);
    EXPECT_EQ(Open("NEW.BIN", G::kWriteOnly | G::kCreate), -EMFILE);
    for (const int fd : fillers) {
        runtime_file_close(fd);
    }
    EXPECT_EQ(Read(w), "written");
    EXPECT_EQ(runtime_file_close(w), 0);
    EXPECT_EQ(Disk("DATA.BIN"), "written");
    EXPECT_EQ(Disk("NEW.BIN"), "(missing)");
    EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
}

// After the host's end, a descriptor open before it reports what became of its own bytes,
// whatever a descriptor opened after the end does with the file.
TEST_F(SaveFileTest, AfterTheHostsEndEachDescriptorReportsItsOwnBytes) {
    WriteFile(save + "/DATA.BIN", "0123");
    const auto pwrite =
        reinterpret_cast<std::int64_t (*)(int, const void*, std::uint64_t, std::int64_t)>(
            Entry("sceKernelPwrite"));
    const int w1 = Open("DATA.BIN", G::kReadWrite);
    ASSERT_GE(w1, 3);
    ASSERT_EQ(pwrite(w1, "A", 1, 0), 1);
    runtime_file_publish_saves();
    EXPECT_EQ(Disk("DATA.BIN"), "A123");
    EXPECT_EQ(pwrite(w1, "B", 1, 1), 1); // goes nowhere
    std::thread other([&] {
        const int w2 = Open("DATA.BIN", G::kReadWrite);
        EXPECT_EQ(Read(w2), "A123"); // a new open starts from the file
        EXPECT_EQ(pwrite(w2, "Z", 1, 3), 1);
        EXPECT_EQ(Fsync(w2), 0);
        EXPECT_EQ(runtime_file_close(w2), 0);
    });
    other.join();
    EXPECT_EQ(Disk("DATA.BIN"), "A12Z");
    EXPECT_EQ(Read(w1), "AB23"); // its own view
    EXPECT_EQ(Fsync(w1), Code(EIO));
    EXPECT_EQ(runtime_file_close(w1), -EIO);
    EXPECT_EQ(Disk("DATA.BIN"), "A12Z");
}

// A file being created (only its copy exists yet) answers every spelling of its path as the
// same file does once it is published: a trailing slash meets a file, another case finds it.
TEST_F(SaveFileTest, AFileBeingCreatedAnswersSpellingsAsThePublishedFile) {
    struct Spelling {
        const char* name;
        std::int64_t (*call)(SaveFileTest& t);
    };
    const Spelling spellings[] = {
        {"stat(A/)",
         [](SaveFileTest& t) {
             std::uint8_t st[kGuestStatSize];
             return std::int64_t{runtime_file_stat("/savedata0/A/", st)};
         }},
        {"open(A/)",
         [](SaveFileTest& t) {
             const int fd = t.Open("A/", 0);
             if (fd >= 0) {
                 runtime_file_close(fd);
             }
             return std::int64_t{fd < 0 ? fd : 0};
         }},
        {"truncate(A/)", [](SaveFileTest& t) { return t.Truncate("A/", 1); }},
        {"unlink(A/)", [](SaveFileTest& t) { return t.Call("sceKernelUnlink", "A/"); }},
        {"rename(A/, B)", [](SaveFileTest& t) { return t.Call("sceKernelRename", "A/", "B"); }},
        {"stat(a)", [](SaveFileTest& t) { return t.Stat("a"); }},
        {"open(a) and read",
         [](SaveFileTest& t) {
             const int fd = t.Open("a", 0);
             const std::string got = fd >= 0 ? t.Read(fd) : "";
             if (fd >= 0) {
                 runtime_file_close(fd);
             }
             return std::int64_t{fd < 0 ? fd : got == "abc" ? 1 : 2};
         }},
        {"open(a, exclusive create)",
         [](SaveFileTest& t) {
             const int fd = t.Open("a", G::kWriteOnly | G::kCreate | G::kExclusive);
             if (fd >= 0) {
                 runtime_file_close(fd);
             }
             return std::int64_t{fd < 0 ? fd : 0};
         }},
        {"mkdir(a)", [](SaveFileTest& t) { return t.Call("sceKernelMkdir", "a"); }},
        {"unlink(a)", [](SaveFileTest& t) { return t.Call("sceKernelUnlink", "a"); }},
    };
    for (const Spelling& sp : spellings) {
        SCOPED_TRACE(sp.name);
        std::int64_t results[2] = {};
        std::string disk[2];
        for (const bool published : {false, true}) {
            const int w = Open("A", G::kReadWrite | G::kCreate | G::kExclusive);
            ASSERT_GE(w, 3);
            ASSERT_EQ(runtime_file_write(w, "abc", 3), 3);
            if (published) {
                ASSERT_EQ(runtime_file_close(w), 0);
            }
            results[published] = sp.call(*this);
            if (!published) {
                runtime_file_close(w);
            }
            disk[published] = Disk("A") + " / " + Disk("B") + " / " + Disk("a");
            ::unlink((save + "/A").c_str());
            ::unlink((save + "/B").c_str());
            ::rmdir((save + "/a").c_str());
        }
        EXPECT_EQ(results[0], results[1]) << "being created, then published";
        EXPECT_EQ(disk[0], disk[1]);
    }
    // The published file's answers are the host's own.
    const int w = Open("A", G::kReadWrite | G::kCreate);
    ASSERT_EQ(runtime_file_write(w, "abc", 3), 3);
    EXPECT_EQ(Call("sceKernelUnlink", "A/"), Code(ENOTDIR));
    EXPECT_EQ(Stat("a"), 3);
    EXPECT_EQ(runtime_file_close(w), 0);
    EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
}

// Flags that do not write on a read-only open: append reads; truncate empties the file, as on
// the host.
TEST_F(SaveFileTest, ReadOnlyOpensWithAppendOrTruncate) {
    WriteFile(save + "/DATA.BIN", "OLD");
    const int a = Open("DATA.BIN", G::kAppend);
    ASSERT_GE(a, 3);
    EXPECT_EQ(Read(a), "OLD");
    EXPECT_EQ(runtime_file_write(a, "X", 1), -EBADF);
    EXPECT_EQ(runtime_file_close(a), 0);
    EXPECT_EQ(Disk("DATA.BIN"), "OLD");
    const int t = Open("DATA.BIN", G::kTruncate);
    ASSERT_GE(t, 3);
    EXPECT_EQ(Read(t), "");
    EXPECT_EQ(Fstat(t), 0);
    EXPECT_EQ(runtime_file_close(t), 0);
    EXPECT_EQ(Disk("DATA.BIN"), "");
    EXPECT_EQ(CopiesBelow(save), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SaveFiles, SaveFileTest, ::testing::ValuesIn([] {
                             std::vector<const char*> names;
                             for (const DescriptorCase& c : kDescriptorCases) {
                                 names.push_back(c.name);
                             }
                             return names;
                         }()),
                         [](const auto& info) { return std::string(info.param); });

} // namespace
