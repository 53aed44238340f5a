// Save backups at start: manifests, naming, ordering, pruning, failures.

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/fs/fs.h"
#include "runtime/savedata/backup.h"
#include "runtime/savedata/savedata.h"
#include "tests/runtime/fs/test_util.h"

namespace {

using namespace Kv8Save;
using Kv8Test::Exists;
using Kv8Test::ReadFile;
using Kv8Test::SetMtime;
using Kv8Test::TempDir;
using Kv8Test::WriteFile;

// Time the backup code reads through FakeClock. SetUp fixes it, and tests step it forward so that
// each backup gets a chosen name: g_now += 60 gives a name one minute later.
std::time_t g_now = 0;
// Installed with SetBackupClock, so backup names come from g_now rather than the host clock and
// the expected names can be written out exactly.
std::time_t FakeClock() {
    return g_now;
}

// Builds an instant from UTC fields with timegm, which ignores TZ, so the same call gives the same
// instant in whatever zone a test sets; only the local-time naming then changes with TZ.
std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

// Returns EIO only for the Rename stage of a write whose target path contains "savedata_backups/",
// and 0 for anything else. Copying into a backup therefore fails at its last step, while writes
// elsewhere go through.
int FailFinalRename(Kv8Fs::WriteStage stage, const std::string& target) {
    return stage == Kv8Fs::WriteStage::Rename &&
                   target.find("savedata_backups/") != std::string::npos
               ? EIO
               : 0;
}

// Each test gets a fresh temporary user folder, a fixed clock, UTC as local time and a limit of
// three backups from KV8_SAVE_BACKUPS. saves and backups are the host folders the backup pass
// reads and writes.
class BackupTest : public ::testing::Test {
protected:
    // TZ is set to UTC0 so that local names equal the UTC fields given to Utc. VT_CONFIG is unset
    // so that only the environment variable decides the count.
    void SetUp() override {
        user = tmp / "user";
        Kv8Fs::MakeDirs(tmp / "game");
        // Asserted here so a test never runs against file system state that was not set up.
        ASSERT_EQ(runtime_file_configure((tmp / "game").c_str(), user.c_str()), 0);
        saves = user + "/savedata";
        backups = user + "/savedata_backups";
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        ::setenv("KV8_SAVE_BACKUPS", "3", 1);
        ::unsetenv("VT_CONFIG");
        g_now = Utc(2026, 5, 1, 12, 0, 0);
        SetBackupClock(FakeClock);
    }
    // The clock and the fault hook are process-wide, so both are cleared here, or a later test
    // would inherit the fake time or the failing writes. Each listed guest mount point is
    // unmounted so that the next SetUp configures from scratch.
    void TearDown() override {
        SetBackupClock(nullptr);
        Kv8Fs::SetWriteFaultHook(nullptr);
        ::unsetenv("KV8_SAVE_BACKUPS");
        ::unsetenv("TZ");
        ::tzset();
        for (const char* p : {"/app0", "/hostapp", "/temp0", "/download0", "/data"}) {
            runtime_file_unmount(p);
        }
    }

    // Runs one backup pass and returns what it printed. Tests compare this text exactly, so every
    // report line, down to its trailing newline, is part of the expected behaviour.
    std::string Run() {
        testing::internal::CaptureStdout();
        runtime_save_backup_at_start();
        return testing::internal::GetCapturedStdout();
    }

    // Lists the backup folder without names starting with '.', then sorts them, so results do not
    // depend on readdir order; a missing folder gives an empty list.
    std::vector<std::string> Entries() {
        std::vector<std::string> out;
        if (DIR* d = ::opendir(backups.c_str())) {
            while (dirent* e = ::readdir(d)) {
                if (e->d_name[0] != '.') {
                    out.emplace_back(e->d_name);
                }
            }
            ::closedir(d);
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // Writes the one save file and pins its modification time, so the manifest changes only when a
    // test changes the content or calls SetMtime.
    void MakeSave(const std::string& content = "save") {
        WriteFile(saves + "/1/KVXX00001/SAVE0/DATA.BIN", content);
        SetMtime(saves + "/1/KVXX00001/SAVE0/DATA.BIN", 1700000000);
    }

    // Removed when the test ends, taking user, saves and backups with it.
    TempDir tmp;
    std::string user;
    std::string saves;
    std::string backups;
};

// The table shows the order of sources. A non-empty KV8_SAVE_BACKUPS wins, even "0" over an ini
// value of 5, while an empty one falls back to the ini. The last save_backups line counts, so 3
// then 4 gives 4. An ini value of 80 comes back as 50, but 99 from the environment does not. A
// missing key, a negative value or no config gives 0.
TEST_F(BackupTest, BackupCountSources) {
    const std::string ini = tmp / "kv8port.ini";
    const struct {
        const char* env; // null: unset
        const char* ini; // null: no VT_CONFIG
        int want;
    } cases[] = {
        {"0", "save_backups=5\n", 0},
        {"7", nullptr, 7},
        {"99", nullptr, 99}, // not clamped
        {"", "save_backups=80\n", 50},
        {nullptr, "save_backups=80\n", 50},
        {nullptr, "save_backups=3\nother=1\nsave_backups=4\n", 4},
        {nullptr, "x=1\n", 0},
        {nullptr, "save_backups=-3\n", 0},
        {nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        if (c.env != nullptr) {
            ::setenv("KV8_SAVE_BACKUPS", c.env, 1);
        } else {
            ::unsetenv("KV8_SAVE_BACKUPS");
        }
        if (c.ini != nullptr) {
            WriteFile(ini, c.ini);
            ::setenv("VT_CONFIG", ini.c_str(), 1);
        } else {
            ::unsetenv("VT_CONFIG");
        }
        // Printing env and ini names the failing row.
        EXPECT_EQ(BackupCount(), c.want) << (c.env ? c.env : "-") << " / " << (c.ini ? c.ini : "-");
    }
    ::setenv("VT_CONFIG", (tmp / "missing.ini").c_str(), 1);
    ::unsetenv("KV8_SAVE_BACKUPS");
    // A VT_CONFIG path to a file that does not exist gives 0, the same as having no config.
    EXPECT_EQ(BackupCount(), 0);
    ::unsetenv("VT_CONFIG");
}

// A name is accepted when it is eight digits, a dash and six digits, optionally followed by a dash
// and more digits. A .tmp suffix, a trailing dash, another separator, a short time, a letter or a
// prefix all make it invalid, which is why working folders and stray entries are never counted or
// pruned.
TEST_F(BackupTest, BackupNameRule) {
    const struct {
        const char* name;
        bool ok;
    } cases[] = {
        {"20260501-120000", true},     {"20260501-120000-2", true},
        {"20260501-120000-10", true},  {"20260501-120000.tmp", false},
        {"20260501-120000-", false},   {"2026-05-01-120000", false},
        {"20260501-12000", false},     {"20260501_120000", false},
        {"20260501-120000-2a", false}, {"20260501-120000-2.tmp", false},
        {"x20260501-120000", false},   {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsBackupName(c.name), c.ok) << c.name;
    }
}

// NewerBackup puts the newest first. Within one second the suffix is compared as a number, so -10
// comes before -9 although byte order would put -9 first, and the unnumbered name is older than
// every numbered one of that second.
TEST_F(BackupTest, OrderWithinOneSecondFollowsTheNumber) {
    std::vector<std::string> names = {"20260501-120000-10", "20260501-120000",
                                      "20260501-120001",    "20260501-120000-9",
                                      "20260501-120000-2",  "20251231-235959-3"};
    std::sort(names.begin(), names.end(), NewerBackup);
    EXPECT_EQ(names, (std::vector<std::string>{"20260501-120001", "20260501-120000-10",
                                               "20260501-120000-9", "20260501-120000-2",
                                               "20260501-120000", "20251231-235959-3"}));
}

// Each line is "path size mtime", relative to the listed folder and in byte order, so a/B comes
// before a/z because uppercase bytes are smaller. The symlink gets no line at all.
TEST_F(BackupTest, ManifestListsEveryFileInByteOrder) {
    WriteFile(saves + "/b/file", "12345");
    WriteFile(saves + "/a/z", "");
    WriteFile(saves + "/a/B", "xy");
    WriteFile(saves + "/top", "t");
    for (const char* f : {"/b/file", "/a/z", "/a/B", "/top"}) {
        SetMtime(saves + f, 1600000000);
    }
    ASSERT_EQ(::symlink("/etc", (saves + "/link").c_str()), 0);
    std::string text;
    // An empty prefix lists from the root of saves.
    Manifest(saves, "", text);
    EXPECT_EQ(text, "a/B 2 1600000000\na/z 0 1600000000\nb/file 5 1600000000\ntop 1 1600000000\n");

    // Large folders are never cut short.
    for (int i = 0; i < 600; ++i) {
        // Names f0000 to f0599 are made under one subfolder, to check that a large folder loses no
        // entries.
        char name[32];
        std::snprintf(name, sizeof(name), "/many/f%04d", i);
        WriteFile(saves + name, "");
    }
    text.clear();
    // With the prefix "many", every path begins with "many/".
    Manifest(saves, "many", text);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 600);
    // The last file must be present but must not start the text, so the listing is not reversed.
    EXPECT_EQ(text.rfind("many/f0599 0 ", 0) == std::string::npos, true);
    EXPECT_NE(text.find("many/f0599 0 "), std::string::npos);
}

// With no saves folder, a message is printed and no backup folder is made. With a count of 0, the
// pass prints nothing and copies nothing even though a save exists.
TEST_F(BackupTest, NoSavesNoBackup) {
    EXPECT_EQ(Run(), "Save backups: no saves yet\n");
    EXPECT_FALSE(Exists(backups));
    ::setenv("KV8_SAVE_BACKUPS", "0", 1);
    MakeSave();
    EXPECT_EQ(Run(), "");
    EXPECT_FALSE(Exists(backups));
}

// The first backup copies the tree with its modification times kept and writes a manifest; four
// bytes are reported as 0 KB.
TEST_F(BackupTest, UnchangedChangedAndPruned) {
    MakeSave();
    EXPECT_EQ(Run(), "Save backups: " + backups + "/20260501-120000 (0 KB)\n");
    EXPECT_EQ(ReadFile(backups + "/20260501-120000/savedata/1/KVXX00001/SAVE0/DATA.BIN"), "save");
    struct stat st {};
    ASSERT_EQ(
        ::stat((backups + "/20260501-120000/savedata/1/KVXX00001/SAVE0/DATA.BIN").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1700000000); // times kept
    EXPECT_EQ(ReadFile(backups + "/20260501-120000/manifest.txt"),
              "1/KVXX00001/SAVE0/DATA.BIN 4 1700000000\n");

    // A minute later nothing has changed, so the saves match the newest backup's manifest. No copy
    // is made, and the report names that backup.
    g_now += 60;
    EXPECT_EQ(Run(),
              "Save backups: saves unchanged since backup 20260501-120000 (1 kept, up to 3)\n");
    EXPECT_EQ(Entries().size(), 1u);

    // Only the modification time changes: a new backup.
    SetMtime(saves + "/1/KVXX00001/SAVE0/DATA.BIN", 1700000001);
    // The manifest records modification times, so the time change made just above counts as a
    // change and a backup named for the new minute is made.
    EXPECT_EQ(Run(), "Save backups: " + backups + "/20260501-120100 (0 KB)\n");

    // Stray entries are ignored and never deleted.
    Kv8Fs::MakeDirs(backups + "/20260101-000000.tmp");
    Kv8Fs::MakeDirs(backups + "/2026-01-01-000000");
    WriteFile(backups + "/notes.txt", "x");
    // Three more changed runs, a minute apart, bring the total to five; with a limit of three, the
    // two oldest are pruned.
    for (int i = 0; i < 3; ++i) {
        g_now += 60;
        SetMtime(saves + "/1/KVXX00001/SAVE0/DATA.BIN", 1700000010 + i);
        const std::string out = Run();
        EXPECT_NE(out.find("Save backups: " + backups + "/"), std::string::npos) << out;
    }
    // Five made, three kept: the newest.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"2026-01-01-000000", "20260101-000000.tmp",
                                                   "20260501-120200", "20260501-120300",
                                                   "20260501-120400", "notes.txt"}));
}

// Three old backups plus the new one make four against a limit of three, so the single oldest is
// removed and named in a second report line.
TEST_F(BackupTest, PruneMessageNamesTheRemovedBackups) {
    MakeSave();
    for (const char* old : {"20260101-000000", "20260201-000000", "20260301-000000"}) {
        Kv8Fs::MakeDirs(backups + "/" + old + "/savedata");
    }
    const std::string out = Run();
    EXPECT_EQ(out, "Save backups: " + backups +
                       "/20260501-120000 (0 KB)\n"
                       "Save backups: removed old backup 20260101-000000\n");
    EXPECT_EQ(Entries(),
              (std::vector<std::string>{"20260201-000000", "20260301-000000", "20260501-120000"}));
}

// g_now never moves, so all eleven backups fall within one second: the first gets the plain name
// and the rest get -2 to -11. Each MakeSave writes longer content, so every run sees a change, and
// a limit of 20 keeps them all.
TEST_F(BackupTest, SameSecondGetsNumberedNames) {
    ::setenv("KV8_SAVE_BACKUPS", "20", 1);
    MakeSave("a");
    Run();
    for (int i = 0; i < 10; ++i) {
        MakeSave(std::string(static_cast<std::size_t>(i + 2), 'b'));
        Run();
    }
    const auto names = Entries();
    ASSERT_EQ(names.size(), 11u);
    EXPECT_TRUE(Exists(backups + "/20260501-120000-2"));
    EXPECT_TRUE(Exists(backups + "/20260501-120000-11"));
    // The newest (-11) is the one compared with: nothing changed since.
    EXPECT_EQ(
        Run(),
        "Save backups: saves unchanged since backup 20260501-120000-11 (11 kept, up to 20)\n");
}

// With a limit of 1, the second run's local time of 01:30 would give a plain name older than the
// existing 01:50 backup, and pruning would then drop the new copy. The expected name is the
// existing newest plus -2, so it sorts as the newest and the old one is removed.
TEST_F(BackupTest, DaylightSavingEndKeepsTheNewestBackupNewest) {
    ::setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    ::tzset();
    ::setenv("KV8_SAVE_BACKUPS", "1", 1);
    MakeSave("first");
    g_now = Utc(2026, 11, 1, 5, 50, 0); // 01:50 EDT
    EXPECT_EQ(Run(), "Save backups: " + backups + "/20261101-015000 (0 KB)\n");
    MakeSave("second, forty minutes later");
    g_now = Utc(2026, 11, 1, 6, 30, 0); // 01:30 EST: the local clock went back
    const std::string out = Run();
    // The new backup must count as the newest: it is kept, the old one pruned.
    EXPECT_EQ(out, "Save backups: " + backups +
                       "/20261101-015000-2 (0 KB)\n"
                       "Save backups: removed old backup 20261101-015000\n");
    EXPECT_EQ(ReadFile(backups + "/20261101-015000-2/savedata/1/KVXX00001/SAVE0/DATA.BIN"),
              "second, forty minutes later");
    // Ten minutes later the saves are unchanged, and the comparison is made against -2.
    g_now = Utc(2026, 11, 1, 6, 40, 0);
    EXPECT_EQ(Run(),
              "Save backups: saves unchanged since backup 20261101-015000-2 (1 kept, up to 1)\n");
    // Once local time passes the old names again, plain names resume.
    MakeSave("third");
    // Local 02:00 is later than 01:50, so a plain name once more sorts as the newest.
    g_now = Utc(2026, 11, 1, 7, 0, 0); // 02:00 EST
    EXPECT_EQ(Run(), "Save backups: " + backups +
                         "/20261101-020000 (0 KB)\n"
                         "Save backups: removed old backup 20261101-015000-2\n");
}

// The hook fails only the final rename into the backup folder. The report names the .tmp working
// folder, the earlier backup remains, and the saves keep their new content.
TEST_F(BackupTest, FailedBackupLeavesNothingAndKeepsOldBackups) {
    MakeSave("one");
    Run();
    MakeSave("second");
    g_now += 10;
    Kv8Fs::SetWriteFaultHook(FailFinalRename);
    EXPECT_EQ(Run(), "Save backups: copy to " + backups +
                         "/20260501-120010.tmp failed; the saves are untouched\n");
    Kv8Fs::SetWriteFaultHook(nullptr);
    EXPECT_EQ(Entries(), std::vector<std::string>{"20260501-120000"});
    EXPECT_EQ(ReadFile(saves + "/1/KVXX00001/SAVE0/DATA.BIN"), "second");
    // A leftover .tmp of an interrupted run is replaced, never counted.
    Kv8Fs::MakeDirs(backups + "/20260501-120010.tmp/junk");
    EXPECT_EQ(Run(), "Save backups: " + backups + "/20260501-120010 (0 KB)\n");
    EXPECT_FALSE(Exists(backups + "/20260501-120010/junk"));
    EXPECT_FALSE(Exists(backups + "/20260501-120010.tmp"));
}

// CopyTree adds each copied file's size to bytes (3000 + 2 = 3002) and returns 0.
TEST_F(BackupTest, CopyTreeReportsFailedEntriesAndGoesOn) {
    WriteFile(tmp / "src/a/file1", std::string(3000, 'x'));
    WriteFile(tmp / "src/b", "yy");
    std::uint64_t bytes = 0;
    EXPECT_EQ(CopyTree(tmp / "src", tmp / "dst", bytes), 0);
    EXPECT_EQ(bytes, 3002u);
    EXPECT_EQ(ReadFile(tmp / "dst/a/file1"), std::string(3000, 'x'));
    // The target's place is taken by a file: the folder cannot be made.
    WriteFile(tmp / "dst2/a", "blocker");
    // Here CopyTree returns -1, but it still copies b. A missing source also gives -1.
    bytes = 0;
    EXPECT_EQ(CopyTree(tmp / "src", tmp / "dst2", bytes), -1);
    EXPECT_EQ(ReadFile(tmp / "dst2/b"), "yy"); // the rest was still copied
    EXPECT_EQ(CopyTree(tmp / "nothing", tmp / "dst3", bytes), -1);
}

// JST-9 is nine hours ahead of UTC, so 20:00:05 UTC becomes 05:00:05 on the next local day, which
// here also falls in the next year.
TEST_F(BackupTest, BackupNameUsesLocalTime) {
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    EXPECT_EQ(BackupName(Utc(2026, 12, 31, 20, 0, 5)), "20270101-050005");
}

} // namespace
