// LINKDATA mod overlay: index redirect, appended data and sizes. The mod
// folder is read once per process, so this program sets it before any test.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "runtime/fs/fs.h"
#include "tests/runtime/fs/test_util.h"

namespace {

using Kv8Test::TempDir;
using Kv8Test::WriteFile;

// Created by the environment's SetUp before any test runs and deleted in its TearDown. The tests
// reuse the same folder throughout.
TempDir* g_mods = nullptr;

class ModsEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_mods = new TempDir;
        ::setenv("VT_LINKDATA_MODS", g_mods->path().c_str(), 1);
    }
    void TearDown() override {
        delete g_mods;
        g_mods = nullptr;
    }
};

// Registers at static initialization. Test uses its return value only so the call runs then, and
// the framework runs the environment's SetUp before the first test.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ModsEnvironment);

// Reads a T at a byte offset with memcpy, so the offset need not be aligned. The tests read the
// size at offset 72 of the guest stat buffer.
template <typename T>
T Field(const std::uint8_t* p, std::size_t off) {
    T v;
    std::memcpy(&v, p + off, sizeof(T));
    return v;
}

class OverlayTest : public ::testing::Test {
protected:
    // 1000 game bytes plus 300 appended bytes give a logical size of 1300. OTHER.BIN.append is
    // present only to show that non-LINKDATA names ignore it.
    void SetUp() override {
        game = tmp / "game";
        base = std::string(1000, 'B');
        appended = std::string(300, 'A');
        WriteFile(game + "/LINKDATA.BIN", base);
        WriteFile(game + "/LINKDATA.IDX", "game index");
        WriteFile(game + "/OTHER.BIN", "other");
        WriteFile(g_mods->path() + "/LINKDATA.BIN.append", appended);
        WriteFile(g_mods->path() + "/OTHER.BIN.append", "never used");
        ASSERT_EQ(runtime_file_configure(game.c_str(), (tmp / "user").c_str()), 0);
    }
    // The mod folder outlives each test, so files a test adds are removed here. The .append file
    // is rewritten by every SetUp.
    void TearDown() override {
        for (const char* p : {"/app0", "/hostapp", "/temp0", "/download0", "/data"}) {
            runtime_file_unmount(p);
        }
        ::unlink((g_mods->path() + "/LINKDATA.BIN.append").c_str());
        ::unlink((g_mods->path() + "/LINKDATA.IDX").c_str());
    }
    TempDir tmp;
    std::string game;
    std::string base;
    std::string appended;
};

TEST_F(OverlayTest, ReadAcrossTheSeam) {
    testing::internal::CaptureStdout();
    // Stdout is captured around the open because the open prints the overlay line checked below.
    const int fd = runtime_file_open("/app0/LINKDATA.BIN", 0);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_GE(fd, 3);
    EXPECT_NE(out.find("Runtime: /app0/LINKDATA.BIN + " + g_mods->path() +
                       "/LINKDATA.BIN.append (300 bytes appended, LINKDATA mod)\n"),
              std::string::npos)
        << out;
    char buf[400];
    // Starts in the game's file, ends in the appended data: one count, in order.
    EXPECT_EQ(runtime_file_pread(fd, buf, 100, 950), 100);
    EXPECT_EQ(std::string(buf, 50), std::string(50, 'B'));
    EXPECT_EQ(std::string(buf + 50, 50), std::string(50, 'A'));
    // Starts exactly at the seam.
    EXPECT_EQ(runtime_file_pread(fd, buf, 10, 1000), 10);
    EXPECT_EQ(std::string(buf, 10), std::string(10, 'A'));
    // Clipped at the logical end; past it nothing.
    EXPECT_EQ(runtime_file_pread(fd, buf, 400, 1200), 100);
    EXPECT_EQ(runtime_file_pread(fd, buf, 10, 1300), 0);
    EXPECT_EQ(runtime_file_pread(fd, buf, 10, 5000), 0);
    runtime_file_close(fd);
}

TEST_F(OverlayTest, SequentialReadsAndSizes) {
    const int fd = runtime_file_open("/app0/LINKDATA.BIN", 0);
    ASSERT_GE(fd, 3);
    std::string all;
    char buf[256];
    for (;;) {
        const std::int64_t n = runtime_file_read(fd, buf, sizeof(buf));
        ASSERT_GE(n, 0);
        if (n == 0) {
            break;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(all, base + appended);
    // Whence 2 counts from the logical end: 1300 - 10 = 1290. The read that follows then gets the
    // last 10 bytes.
    EXPECT_EQ(runtime_file_lseek(fd, -10, 2), 1290); // from the logical end
    EXPECT_EQ(runtime_file_read(fd, buf, 100), 10);
    std::uint8_t st[kGuestStatSize];
    ASSERT_EQ(runtime_file_fstat(fd, st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 1300);
    ASSERT_EQ(runtime_file_stat("/app0/LINKDATA.BIN", st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 1300);
    // stat by path follows the current size of the appended file.
    WriteFile(g_mods->path() + "/LINKDATA.BIN.append", std::string(10, 'a'));
    ASSERT_EQ(runtime_file_stat("/app0/LINKDATA.BIN", st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 1010);
    ASSERT_EQ(runtime_file_fstat(fd, st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 1300); // sizes taken at open
    runtime_file_close(fd);
}

TEST_F(OverlayTest, OnlyLinkdataNamesGetAnOverlay) {
    const int fd = runtime_file_open("/app0/OTHER.BIN", 0);
    ASSERT_GE(fd, 3);
    char buf[64];
    EXPECT_EQ(runtime_file_read(fd, buf, sizeof(buf)), 5);
    std::uint8_t st[kGuestStatSize];
    ASSERT_EQ(runtime_file_stat("/app0/OTHER.BIN", st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 5);
    runtime_file_close(fd);
}

TEST_F(OverlayTest, ModIndexReplacesTheGamesIndex) {
    ::unlink((g_mods->path() + "/LINKDATA.BIN.append").c_str());
    WriteFile(g_mods->path() + "/LINKDATA.IDX", "mod index");
    char host[1024];
    testing::internal::CaptureStdout();
    // The index path translates to the mod folder's copy, and the redirect is printed.
    ASSERT_EQ(runtime_file_translate("/app0/LINKDATA.IDX", host, sizeof(host)), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Runtime: /app0/LINKDATA.IDX -> " +
                                                          g_mods->path() +
                                                          "/LINKDATA.IDX (LINKDATA mod)\n");
    EXPECT_EQ(std::string(host), g_mods->path() + "/LINKDATA.IDX");
    const int fd = runtime_file_open("/app0/LINKDATA.IDX", 0);
    ASSERT_GE(fd, 3);
    char buf[64] = {};
    EXPECT_EQ(runtime_file_read(fd, buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "mod index");
    runtime_file_close(fd);
    // Without an .append file the data file is the game's alone.
    const int data = runtime_file_open("/app0/LINKDATA.BIN", 0);
    std::uint8_t st[kGuestStatSize];
    ASSERT_EQ(runtime_file_fstat(data, st), 0);
    EXPECT_EQ(Field<std::int64_t>(st, 72), 1000);
    runtime_file_close(data);
}

// The lookup matches the name exactly: a lowercase spelling, a name without the LINKDATA prefix,
// or a suffix with no file in the mod folder each give 0.
TEST_F(OverlayTest, ModLookupIsExactAndNeedsTheLinkdataPrefix) {
    char out[1024];
    EXPECT_EQ(linkdata_mod_file("/app0/LINKDATA.BIN", ".append", out), 1);
    EXPECT_EQ(std::string(out), g_mods->path() + "/LINKDATA.BIN.append");
    EXPECT_EQ(linkdata_mod_file("/app0/linkdata.bin", ".append", out), 0);
    EXPECT_EQ(linkdata_mod_file("/app0/OTHER.BIN", ".append", out), 0);
    EXPECT_EQ(linkdata_mod_file("/app0/LINKDATA.BIN", ".missing", out), 0);
}

} // namespace
