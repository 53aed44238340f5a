/*
 * Tests the portability layer: the Windows error table, positioned reads and writes that leave the
 * descriptor's own offset alone, tree removal that never follows links, nanosecond sleep, random
 * fill, CPU time queries, the UTC offset under a chosen TZ, and a code region whose writable view
 * is dropped after each write while its executable view stays read-execute. TempDir makes a fresh
 * directory under the system temp path and removes it in its destructor, ignoring errors.
 * WriteFile and ReadFile use raw descriptors so the bytes on disk are exactly the ones given. The
 * timezone test changes TZ for the whole process and puts it back before it ends.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/compat/compat.h"

namespace fs = std::filesystem;

namespace {

class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "kv8-compat-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // The error_code overload of remove_all keeps the destructor from throwing when cleanup
        // fails.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const {
        return path_;
    }

private:
    fs::path path_;
};

void WriteFile(const fs::path& p, const std::string& text) {
    const int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    // A failed ASSERT here only returns from this helper; the calling test goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

std::string ReadFile(const fs::path& p) {
    std::string out;
    const int fd = ::open(p.c_str(), O_RDONLY);
    char buf[256];
    ssize_t n;
    // Reads until read returns 0 at the end or a negative value on error; if open failed, read
    // fails at once and the result is empty.
    while ((n = ::read(fd, buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(CompatErrno, WindowsErrorTable) {
    struct Case {
        std::uint32_t win;
        int expected;
    } cases[] = {
        {0, 0},
        {38, 0},
        {2, ENOENT},
        {3, ENOENT},
        {15, ENOENT},
        {53, ENOENT},
        {67, ENOENT},
        {123, ENOENT},
        {4, EMFILE},
        {5, EACCES},
        {19, EACCES},
        {32, EACCES},
        {33, EACCES},
        {6, EBADF},
        {8, ENOMEM},
        {14, ENOMEM},
        {1455, ENOMEM},
        {39, ENOSPC},
        {112, ENOSPC},
        {80, EEXIST},
        {183, EEXIST},
        {87, EINVAL},
        {131, EINVAL},
        {111, ENAMETOOLONG},
        {206, ENAMETOOLONG},
        {145, ENOTEMPTY},
        {267, ENOTDIR},
        {998, EFAULT},
        {1, EIO},
        {7, EIO},
        {1456, EIO},
        {0xFFFFFFFFu, EIO},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compat_errno_from_win32(c.win), c.expected) << "win32 error " << c.win;
    }
}

TEST(CompatPositioned, ReadKeepsDescriptorOffsetAndReturnsZeroPastEnd) {
    TempDir dir;
    const fs::path file = dir.path() / "f.bin";
    WriteFile(file, "0123456789");
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The descriptor is placed at 3 so the checks below can show that compat_pread does not move
    // it.
    ASSERT_EQ(::lseek(fd, 3, SEEK_SET), 3);

    char buf[16] = {};
    EXPECT_EQ(compat_pread(fd, buf, 4, 5), 4);
    EXPECT_EQ(std::string(buf, 4), "5678");
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);

    // Short read at the tail.
    EXPECT_EQ(compat_pread(fd, buf, 16, 8), 2);
    EXPECT_EQ(std::string(buf, 2), "89");

    // A sentinel errno: a read past the end returns 0 and must leave errno untouched.
    errno = 12345;
    EXPECT_EQ(compat_pread(fd, buf, 4, 100), 0);
    EXPECT_EQ(errno, 12345);
    // An offset exactly at the end of the file also returns 0.
    EXPECT_EQ(compat_pread(fd, buf, 4, 10), 0);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 3);

    // The descriptor's own read goes on from its position.
    ASSERT_EQ(::read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "34");
    ::close(fd);
}

TEST(CompatPositioned, WriteThenOrdinaryWriteLandsAtOldPosition) {
    TempDir dir;
    const fs::path file = dir.path() / "w.bin";
    WriteFile(file, "0123456789");
    const int fd = ::open(file.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    // The descriptor is at 2 when XY goes to offset 8; the ordinary write that follows still lands
    // at 2, giving "01ab4567XY".
    EXPECT_EQ(compat_pwrite(fd, "XY", 2, 8), 2);
    ASSERT_EQ(::write(fd, "ab", 2), 2);
    ::close(fd);
    EXPECT_EQ(ReadFile(file), "01ab4567XY");
}

TEST(CompatPositioned, ErrorsSetErrno) {
    char buf[4];
    errno = 0;
    // -1 and 12345 are not open descriptors here, so both calls fail with EBADF.
    EXPECT_EQ(compat_pread(-1, buf, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(compat_pwrite(12345, buf, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);

    TempDir dir;
    const fs::path file = dir.path() / "e.bin";
    WriteFile(file, "abc");
    const int fd = ::open(file.c_str(), O_RDWR);
    errno = 0;
    // Negative offsets are refused with EINVAL before any transfer.
    EXPECT_EQ(compat_pread(fd, buf, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(compat_pwrite(fd, buf, 1, -5), -1);
    EXPECT_EQ(errno, EINVAL);
    // A zero-length transfer is not an error.
    EXPECT_EQ(compat_pread(fd, buf, 0, 1), 0);
    ::close(fd);
}

TEST(CompatPositioned, OffsetsBeyondFourGiB) {
    TempDir dir;
    const fs::path file = dir.path() / "sparse.bin";
    const int fd = ::open(file.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // 5 GiB + 7 is past any 32-bit offset; writing there makes a sparse file without moving the
    // descriptor from 0.
    const std::int64_t far = (std::int64_t{5} << 30) + 7;
    EXPECT_EQ(compat_pwrite(fd, "tail", 4, far), 4);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
    char buf[8] = {};
    // Eight bytes asked for two before "tail" give six: two zero bytes from the hole, then the
    // four written.
    EXPECT_EQ(compat_pread(fd, buf, 8, far - 2), 6);
    EXPECT_EQ(std::string(buf, 6), std::string("\0\0tail", 6));
    ::close(fd);
}

TEST(CompatRemoveTree, NeverFollowsLinks) {
    TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directories(target / "inner");
    WriteFile(target / "keep.txt", "keep");
    WriteFile(target / "inner" / "deep.txt", "deep");

    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "a" / "b");
    WriteFile(tree / "a" / "b" / "f.txt", "x");
    WriteFile(tree / "top.txt", "y");
    // The target tree outside holds files that must survive; inside the tree are a directory link,
    // a file link and a dangling link.
    fs::create_directory_symlink(target, tree / "a" / "link_to_target");
    fs::create_symlink(target / "keep.txt", tree / "file_link");
    fs::create_symlink(dir.path() / "nowhere", tree / "dangling");
    // A directory without write or search permission inside the tree.
    fs::create_directories(tree / "locked" / "sub");
    WriteFile(tree / "locked" / "sub" / "z.txt", "z");
    ::chmod((tree / "locked" / "sub").c_str(), 0500);
    ::chmod((tree / "locked").c_str(), 0000);

    // A link to a directory given directly: only the link goes.
    const fs::path top_link = dir.path() / "top_link";
    fs::create_directory_symlink(target, top_link);
    EXPECT_EQ(compat_remove_tree(top_link.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(top_link)));
    EXPECT_TRUE(fs::exists(target / "keep.txt"));
    EXPECT_TRUE(fs::exists(target / "inner" / "deep.txt"));

    EXPECT_EQ(compat_remove_tree(tree.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(ReadFile(target / "keep.txt"), "keep");
    EXPECT_EQ(ReadFile(target / "inner" / "deep.txt"), "deep");
}

TEST(CompatRemoveTree, FilesAndMissingPaths) {
    TempDir dir;
    const fs::path file = dir.path() / "plain.txt";
    WriteFile(file, "p");
    ::chmod(file.c_str(), 0444);
    // A read-only file is still removed.
    EXPECT_EQ(compat_remove_tree(file.c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
    // A missing path, even below a missing directory, counts as already removed and returns 0; a
    // null path returns -1.
    EXPECT_EQ(compat_remove_tree((dir.path() / "missing").c_str()), 0);
    EXPECT_EQ(compat_remove_tree((dir.path() / "missing" / "deeper").c_str()), 0);
    EXPECT_EQ(compat_remove_tree(nullptr), -1);
}

TEST(CompatRemoveTree, PathBelowAFileFails) {
    TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree);
    WriteFile(tree / "a.txt", "a");
    WriteFile(tree / "z.txt", "z");
    // A path component that is a file: removing below it fails with ENOTDIR.
    EXPECT_EQ(compat_remove_tree((tree / "a.txt" / "x").c_str()), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_TRUE(fs::exists(tree / "a.txt"));
}

TEST(CompatSleep, SubMillisecondPrecision) {
    using clock = std::chrono::steady_clock;
    // The shortest of several 1 ns sleeps must be far below a millisecond.
    auto best = clock::duration::max();
    for (int i = 0; i < 20; ++i) {
        const auto t0 = clock::now();
        compat_sleep_ns(1);
        best = std::min(best, clock::now() - t0);
    }
    EXPECT_LT(best, std::chrono::microseconds(500));

    for (std::uint64_t ns : {200'000ull, 5'000'000ull}) {
        const auto t0 = clock::now();
        compat_sleep_ns(ns);
        // Longer sleeps must last at least as long as asked.
        EXPECT_GE(clock::now() - t0, std::chrono::nanoseconds(ns));
    }
    const auto t0 = clock::now();
    compat_sleep_ns(0);
    // A zero sleep returns promptly.
    EXPECT_LT(clock::now() - t0, std::chrono::milliseconds(50));
}

TEST(CompatRandom, FillsBuffers) {
    std::vector<unsigned char> a(1 << 20), b(1 << 20);
    ASSERT_EQ(compat_random(a.data(), a.size()), 0);
    ASSERT_EQ(compat_random(b.data(), b.size()), 0);
    // Two independent megabytes are expected to differ.
    EXPECT_NE(a, b);
    // Every byte value shows up in a megabyte of random data.
    std::vector<int> seen(256);
    // A megabyte spread over 256 values averages 4096 per value, so a missing byte value would
    // point to a broken fill.
    for (unsigned char c : a) {
        seen[c]++;
    }
    for (int count : seen) {
        EXPECT_GT(count, 0);
    }
    // An empty request with a null buffer succeeds.
    EXPECT_EQ(compat_random(nullptr, 0), 0);
}

TEST(CompatCpuTimes, ThreadAndProcess) {
    std::uint64_t user0 = 0, sys0 = 0;
    // Scope 1 asks for this thread and scope 0 for the whole process; the results are in
    // microseconds, so 20 ms is 20,000.
    ASSERT_EQ(compat_cpu_times(1, &user0, &sys0), 0);
    // Burn CPU on this thread until the thread's own clock shows 20 ms, or give up
    // after 10 s of wall time (a loaded machine may hand us little CPU).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    volatile std::uint64_t sink = 0;
    std::uint64_t user1 = 0, sys1 = 0;
    do {
        for (int i = 0; i < 100000; ++i) {
            sink = sink + static_cast<std::uint64_t>(i);
        }
        ASSERT_EQ(compat_cpu_times(1, &user1, &sys1), 0);
    } while (user1 + sys1 - user0 - sys0 < 20'000u && std::chrono::steady_clock::now() < give_up);
    std::uint64_t puser = 0, psys = 0;
    ASSERT_EQ(compat_cpu_times(0, &puser, &psys), 0);
    EXPECT_GE(user1 + sys1 - user0 - sys0, 20'000u);
    // The process total includes this thread's time, so it can be no smaller.
    EXPECT_GE(puser + psys, user1 + sys1);
}

TEST(CompatUtcOffset, HonoursDaylightSaving) {
    const char* old = std::getenv("TZ");
    // TZ is saved so it can be restored, or unset if it was unset, before the test ends.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    EXPECT_EQ(compat_utc_offset(1704067200), -5 * 3600); // 2024-01-01 UTC
    EXPECT_EQ(compat_utc_offset(1719792000), -4 * 3600); // 2024-07-01 UTC
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    EXPECT_EQ(compat_utc_offset(1719792000), 0);
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
    // "IST-5:30" is a POSIX TZ string for five and a half hours east of UTC: 5 * 3600 + 1800 =
    // 19800 seconds.
    EXPECT_EQ(compat_utc_offset(1719792000), 5 * 3600 + 1800);
    if (old) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// The permissions of the mapping that holds address, as /proc/self/maps shows them.
std::string MappingPermissions(const void* address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    std::string result;
    char line[512];
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    while (maps != nullptr && std::fgets(line, sizeof(line), maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) == 3 && value >= start &&
            value < end) {
            result = perms;
            break;
        }
    }
    if (maps != nullptr) {
        std::fclose(maps);
    }
    return result;
}

// Code written through the region runs from its executable view, which stays read-execute;
// the writable view is gone after each write, and no writable and executable mapping exists.
TEST(CompatCodeRegion, WritesCodeWithoutWritableExecutablePages) {
    CompatCodeRegion region{};
    ASSERT_EQ(compat_code_region_create(10000, &region), 0);
    // The size is rounded up to whole 4096-byte pages, so 10000 needs at least 12288.
    EXPECT_EQ(region.size % 4096, 0u);
    EXPECT_GE(region.size, 10000u);
    // mov eax, imm32; ret -- placed across a page boundary.
    const std::size_t offset = 4096 - 3;
    const unsigned char code[] = {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3};
    ASSERT_EQ(compat_code_region_write(&region, offset, code, sizeof(code)), 0);
    auto* fn = reinterpret_cast<int (*)()>(static_cast<char*>(region.exec) + offset);
    EXPECT_EQ(fn(), 42);
    // Both pages of the executable view are read-execute and shared ("s").
    EXPECT_EQ(MappingPermissions(region.exec), "r-xs");
    EXPECT_EQ(MappingPermissions(static_cast<char*>(region.exec) + 4096), "r-xs");

    // Rewriting bytes already executed is seen by the next call.
    const unsigned char other[] = {0x07};
    // offset + 1 is the low byte of the 32-bit immediate, so the returned 42 becomes 7.
    ASSERT_EQ(compat_code_region_write(&region, offset + 1, other, 1), 0);
    EXPECT_EQ(fn(), 7);

    FILE* maps = std::fopen("/proc/self/maps", "r");
    ASSERT_NE(maps, nullptr);
    char line[512];
    // No mapping in the process may be both writable and executable.
    while (std::fgets(line, sizeof(line), maps) != nullptr) {
        char perms[8] = {};
        if (std::sscanf(line, "%*s %7s", perms) == 1) {
            EXPECT_FALSE(perms[1] == 'w' && perms[2] == 'x') << line;
        }
    }
    std::fclose(maps);

    // Ranges that leave the region are refused.
    errno = 0;
    // Three bytes at size - 2 run one past the end and are refused with EINVAL.
    EXPECT_EQ(compat_code_region_write(&region, region.size - 2, code, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    // An offset one past the end is refused even with no bytes, while an offset exactly at the end
    // with no bytes is accepted.
    EXPECT_EQ(compat_code_region_write(&region, region.size + 1, code, 0), -1);
    EXPECT_EQ(compat_code_region_write(&region, region.size, code, 0), 0);
    compat_code_region_destroy(&region);
    // Destroy clears exec.
    EXPECT_EQ(region.exec, nullptr);
    CompatCodeRegion empty{};
    // A zero-size region cannot be created.
    EXPECT_EQ(compat_code_region_create(0, &empty), -1);
}

} // namespace
