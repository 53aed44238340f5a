// Save slots and backups: listing, backing up, restoring (staged, then
// swapped) and deleting, and the manifest that the host compares against.
#include <gtest/gtest.h>

#include <ctime>

#include "launcher/core/process.h"
#include "launcher/core/saves.h"
#include "runtime/savedata/backup.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;

// Builds a parameter file of 1328 zero bytes with the title at offset 0, the subtitle at 128 and
// the detail at 256. Each text is left zero-padded, so a reader stops at the first zero byte.
std::string Param(const std::string& title, const std::string& subtitle,
                  const std::string& detail) {
    std::string p(1328, '\0');
    p.replace(0, title.size(), title);
    p.replace(128, subtitle.size(), subtitle);
    p.replace(256, detail.size(), detail);
    return p;
}

// Gives each test its own data folder, a fake clock and failure injection. The port and host paths
// are laid out the way the library lookup expects.
class Saves : public testing::Test {
protected:
    void SetUp() override {
        paths_.data = dir_.path();
        paths_.port = dir_ / "port";
        paths_.host = dir_ / "port/out/Korvath8";
        clock_ = 1700000000;
        // The first hook supplies clock_ as the current time, which makes backup names
        // predictable. The second makes a step fail only when its name equals failStep_.
        kv8l::SetSaveTestHooks({[this] { return clock_; },
                                [this](const std::string& step) { return step == failStep_; }});
    }
    void TearDown() override {
        // Clears both hooks, so later tests see the real clock and no injected failures.
        kv8l::SetSaveTestHooks({});
    }

    fs::path Saves0() const {
        return paths_.SaveData();
    }
    // Builds user folder "1" holding one title folder. It has a slot with a full parameter file
    // and an icon, a SYSTEM slot whose parameter file is only "short", and a .memory folder beside
    // the title. The tag marks every file, so a test can tell which copy of the saves is in place.
    void MakeSaves(const std::string& tag) {
        const fs::path title = Saves0() / "1" / "KVXX00001";
        WriteFile(title / "SLOT00" / "data.bin", "slot 0 " + tag);
        WriteFile(title / "SLOT00.sce_sys" / "param.bin",
                  Param("Chapter 3", "Threnvale", "Detail " + tag));
        WriteFile(title / "SLOT00.sce_sys" / "icon0.png", "png");
        WriteFile(title / "SYSTEM" / "sys.bin", "system " + tag);
        WriteFile(title / "SYSTEM.sce_sys" / "param.bin", "short");
        WriteFile(Saves0() / "1" / "KVXX00001.memory" / "memory.dat", "memory " + tag);
    }
    // Formats a time in local time as YYYYMMDD-HHMMSS, the stamp that begins every backup name.
    // For example, a value from clock_ gives 15 characters, with the dash at index 8.
    std::string Stamp(std::time_t t) {
        std::tm local{};
        localtime_r(&t, &local);
        char b[32];
        std::strftime(b, sizeof(b), "%Y%m%d-%H%M%S", &local);
        return b;
    }

    TempDir dir_;
    kv8l::Paths paths_;
    std::time_t clock_;
    std::string failStep_;
};

TEST_F(Saves, ListsSlotsWithTheirParameterTexts) {
    EXPECT_TRUE(kv8l::ListSaves(paths_).empty());
    MakeSaves("a");
    // A slot folder with no files: it is still listed, and its modified time shows as "-".
    fs::create_directories(Saves0() / "1" / "KVXX00001" / "EMPTY");
    auto slots = kv8l::ListSaves(paths_);
    // ListSaves promises no order, so the slots are sorted by name before checking.
    std::sort(slots.begin(), slots.end(), [](auto& a, auto& b) { return a.name < b.name; });
    ASSERT_EQ(slots.size(), 3u);
    EXPECT_EQ(slots[0].name, "EMPTY");
    EXPECT_EQ(slots[0].modified, "-");
    EXPECT_EQ(slots[1].name, "SLOT00");
    EXPECT_EQ(slots[1].user, "1");
    EXPECT_EQ(slots[1].title, "Chapter 3");
    EXPECT_EQ(slots[1].subtitle, "Threnvale");
    EXPECT_EQ(slots[1].detail, "Detail a");
    EXPECT_EQ(slots[1].icon, Saves0() / "1/KVXX00001/SLOT00.sce_sys/icon0.png");
    // The size counts the slot folder and its .sce_sys folder: 8 bytes of "slot 0 a", 1328 of
    // parameters and 3 of "png".
    EXPECT_EQ(slots[1].bytes, 8u + 1328u + 3u);
    EXPECT_NE(slots[1].modified, "-");
    EXPECT_EQ(slots[2].name, "SYSTEM");
    // The parameter file "short" is shorter than the title field, so the whole file becomes the
    // title, the subtitle is empty and there is no icon.
    EXPECT_EQ(slots[2].title, "short");
    EXPECT_EQ(slots[2].subtitle, "");
    EXPECT_TRUE(slots[2].icon.empty());
}

TEST_F(Saves, FixedStringAndBackupNames) {
    // FixedString(text, offset, length) gives an empty string from an offset at the end, stops at
    // a zero byte, and otherwise cuts at most length bytes. For example, ("abcdef", 2, 3) gives
    // "cde".
    EXPECT_EQ(kv8l::FixedString("abc", 3, 5), "");
    EXPECT_EQ(kv8l::FixedString(std::string("ab\0cd", 5), 0, 5), "ab");
    EXPECT_EQ(kv8l::FixedString("abcdef", 2, 3), "cde");
    struct Row {
        const char* name;
        bool ok, before;
    } rows[] = {{"20250101-120000", true, false},
                {"20250101-120000-2", true, false},
                {"20250101-120000-before-restore", true, true},
                {"20250101-120000-2-before-restore", true, true},
                {"20250101-120000.tmp", false, false},
                {"2025011-120000", false, false},
                {"20250101-120000-", false, false},
                {"x20250101-120000", false, false}};
    for (const Row& r : rows) {
        // Starts before at the opposite of the expected value, so the check below proves that
        // BackupName wrote it.
        bool before = !r.before;
        EXPECT_EQ(kv8l::BackupName(r.name, before), r.ok) << r.name;
        if (r.ok) {
            EXPECT_EQ(before, r.before) << r.name;
        }
    }
}

TEST_F(Saves, BackupNamesCountersListingAndTheHostsManifest) {
    std::string message;
    // With no saves the backup fails and leaves no backup folder behind.
    EXPECT_FALSE(kv8l::BackupSaves(paths_, "x", message));
    EXPECT_EQ(message, "There are no saves yet (" + Saves0().string() + ").");
    EXPECT_FALSE(fs::exists(paths_.SaveBackups()));

    MakeSaves("a");
    const std::string s = Stamp(clock_);
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "first", message)) << message;
    EXPECT_EQ(message, "Saves backed up (" + s + ").");
    // The clock has not moved, so the stamp is taken and a -2 counter is added. The before-restore
    // names are counted separately: the first gets no counter and the second gets -2.
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "", message));
    EXPECT_EQ(message, "Saves backed up (" + s + "-2).");
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "r", message, "-before-restore"));
    EXPECT_EQ(message, "Saves backed up (" + s + "-before-restore).");
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "r", message, "-before-restore"));
    EXPECT_EQ(message, "Saves backed up (" + s + "-2-before-restore).");

    // A backup made by the game, an older one, and folders that are not backups.
    const std::string older = Stamp(clock_ - 3600);
    // A stamped folder with savedata but no backup.ini, like one the game makes. The next two
    // folders, one without savedata and one ending in .tmp, must not be listed.
    WriteFile(paths_.SaveBackups() / older / "savedata" / "x", "1");
    fs::create_directories(paths_.SaveBackups() / (Stamp(clock_ - 60))); // no savedata
    fs::create_directories(paths_.SaveBackups() / (Stamp(clock_ - 30) + ".tmp") / "savedata");

    const auto list = kv8l::ListBackups(paths_);
    std::vector<std::string> names;
    for (const auto& b : list)
        names.push_back(b.name);
    // The expected order is the names compared from greatest to least, for example
    // s-before-restore before s-2-before-restore, because 'b' sorts after '2'.
    EXPECT_EQ(names, (std::vector<std::string>{s + "-before-restore", s + "-2-before-restore",
                                               s + "-2", s, older}));
    EXPECT_EQ(list[3].label, "first");
    EXPECT_FALSE(list[3].atStart);
    EXPECT_FALSE(list[2].atStart); // empty label, still the launcher's
    // Only the folder without the launcher's backup.ini is marked atStart.
    EXPECT_TRUE(list[4].atStart);
    EXPECT_TRUE(list[0].beforeRestore);
    EXPECT_FALSE(list[2].beforeRestore);
    // The created time reformats the stamp by slicing: digits 0-3, 4-5 and 6-7 for the date, and
    // 9-10, 11-12 and 13-14 for the time, skipping the dash.
    EXPECT_EQ(list[3].created, s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " +
                                   s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2));
    EXPECT_EQ(
        ReadFile(list[3].dir / "backup.ini"),
        "# KV8 launcher save backup (the folder layout of tools/kv8_save_backup.py)\nlabel=first\n"
        "created_by=KV8 launcher\n");

    // The manifest equals the one the host builds from the unchanged saves,
    // so the host's next start makes no copy.
    std::string host;
    Kv8Save::Manifest(Saves0().string(), "", host);
    EXPECT_FALSE(host.empty());
    EXPECT_EQ(ReadFile(list[3].dir / "manifest.txt"), host);
    // The .memory folder beside the title is copied along with the title.
    EXPECT_EQ(ReadFile(list[3].dir / "savedata/1/KVXX00001.memory/memory.dat"), "memory a");
}

TEST_F(Saves, FailedBackupLeavesNothing) {
    MakeSaves("a");
    std::string message;
    failStep_ = "copy";
    EXPECT_FALSE(kv8l::BackupSaves(paths_, "", message));
    // The copy failure is reported with a fixed prefix. A failure at "finish" comes after the
    // copy, so the check below shows that the partial copy is removed too.
    EXPECT_EQ(message.rfind("copy failed: ", 0), 0u) << message;
    failStep_ = "finish";
    EXPECT_FALSE(kv8l::BackupSaves(paths_, "", message));
    EXPECT_EQ(message.rfind("cannot finish the backup: ", 0), 0u) << message;
    // The backup folder exists but is empty after both failures, and the saves themselves are
    // untouched.
    EXPECT_TRUE(fs::is_empty(paths_.SaveBackups()));
    EXPECT_EQ(ReadFile(Saves0() / "1/KVXX00001/SLOT00/data.bin"), "slot 0 a");
}

TEST_F(Saves, RestoreSwapsInTheBackupAndKeepsTheCurrentSaves) {
    MakeSaves("old");
    std::string message;
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "", message));
    MakeSaves("new");
    // A slot that exists only in the new saves. The restore must remove it, because it swaps whole
    // folders instead of copying files over.
    WriteFile(Saves0() / "1/KVXX00001/SLOT01/extra.bin", "only in new");
    const auto backup = kv8l::ListBackups(paths_).front();
    // Moves the clock so the before-restore backup gets a newer stamp than the backup being
    // restored, which puts it first in the list.
    ++clock_;
    ASSERT_TRUE(kv8l::RestoreBackup(paths_, backup, message)) << message;
    EXPECT_EQ(message, "Restored " + backup.name +
                           ". The saves it replaced are in a \"before restore\" backup.");
    EXPECT_EQ(ReadFile(Saves0() / "1/KVXX00001/SLOT00/data.bin"), "slot 0 old");
    EXPECT_FALSE(fs::exists(Saves0() / "1/KVXX00001/SLOT01"));
    const auto list = kv8l::ListBackups(paths_);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].beforeRestore);
    EXPECT_EQ(list[0].label, "Before restoring " + backup.name);
    EXPECT_EQ(ReadFile(list[0].dir / "savedata/1/KVXX00001/SLOT01/extra.bin"), "only in new");
    // After a successful restore, neither the staging folder nor the folder set aside is left next
    // to the saves.
    for (const char* side : {".restore-old", ".restore-new"}) {
        fs::path p = Saves0();
        p += side;
        EXPECT_FALSE(fs::exists(p)) << side;
    }
}

TEST_F(Saves, FailedRestoreStepsLeaveTheSavesAsTheyWere) {
    MakeSaves("old");
    std::string message;
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "", message));
    MakeSaves("new");
    const auto backup = kv8l::ListBackups(paths_).front();
    // Fails staging the copy, moving the current saves aside, and moving the staged copy in, one
    // at a time. Each time the current saves are intact and the staged folder is removed. The
    // clock moves each time so that each attempt's before-restore backup gets its own stamp.
    for (const char* step : {"copy", "aside", "swap"}) {
        SCOPED_TRACE(step);
        failStep_ = step;
        ++clock_;
        EXPECT_FALSE(kv8l::RestoreBackup(paths_, backup, message));
        EXPECT_FALSE(message.empty());
        EXPECT_EQ(ReadFile(Saves0() / "1/KVXX00001/SLOT00/data.bin"), "slot 0 new") << message;
        fs::path staged = Saves0();
        staged += ".restore-new";
        EXPECT_FALSE(fs::exists(staged));
    }
    // A failed before-restore backup cancels the restore.
    failStep_ = "finish";
    EXPECT_FALSE(kv8l::RestoreBackup(paths_, backup, message));
    EXPECT_EQ(
        message.rfind("Restore cancelled: the current saves could not be backed up first (", 0),
        0u);
    EXPECT_EQ(ReadFile(Saves0() / "1/KVXX00001/SLOT00/data.bin"), "slot 0 new");
}

TEST_F(Saves, SavesLeftAsideByAnInterruptedRestoreAreKept) {
    MakeSaves("old");
    std::string message;
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "", message));
    const auto backup = kv8l::ListBackups(paths_).front();
    // Only the side folder holds the current saves (a restore died mid-way).
    fs::path side = Saves0();
    side += ".restore-old";
    fs::rename(Saves0(), side);
    WriteFile(side / "1/KVXX00001/SLOT00/data.bin", "slot 0 only copy");
    ++clock_;
    ASSERT_TRUE(kv8l::RestoreBackup(paths_, backup, message)) << message;
    EXPECT_EQ(ReadFile(Saves0() / "1/KVXX00001/SLOT00/data.bin"), "slot 0 old");
    bool kept = false;
    for (const auto& b : kv8l::ListBackups(paths_)) {
        kept =
            kept || ReadFile(b.dir / "savedata/1/KVXX00001/SLOT00/data.bin") == "slot 0 only copy";
    }
    EXPECT_TRUE(kept);
    EXPECT_FALSE(fs::exists(side));
}

TEST_F(Saves, RestoreWithoutSavesAndWhileTheGameRuns) {
    MakeSaves("old");
    std::string message;
    ASSERT_TRUE(kv8l::BackupSaves(paths_, "", message));
    const auto backup = kv8l::ListBackups(paths_).front();
    // With no current saves there is nothing to back up first, so only the original backup
    // remains.
    fs::remove_all(Saves0());
    ASSERT_TRUE(kv8l::RestoreBackup(paths_, backup, message)) << message;
    EXPECT_EQ(kv8l::ListBackups(paths_).size(), 1u); // no before-restore backup
    EXPECT_EQ(ReadFile(Saves0() / "1/KVXX00001/SLOT00/data.bin"), "slot 0 old");

    // The host program running: refused, nothing touched.
    fs::create_directories(paths_.host.parent_path());
    // A copy of sleep at the host's path, run for 20 seconds, stands in for the running game. It
    // is killed, waited for and closed afterwards, so that no process outlives the test.
    fs::copy_file("/bin/sleep", paths_.host);
    kv8l::ProcessInfo host;
    ASSERT_TRUE(kv8l::StartWithHandles(u"", {kv8l::Widen(paths_.host.string()), u"20"}, {},
                                       kv8l::CurrentEnvironment(), kv8l::kNoHandle, kv8l::kNoHandle,
                                       kv8l::kNoHandle, host));
    EXPECT_FALSE(kv8l::RestoreBackup(paths_, backup, message));
    EXPECT_EQ(message, "Close the game first: it would overwrite the restored saves.");
    EXPECT_EQ(kv8l::ListBackups(paths_).size(), 1u);
    kv8l::SignalProcess(host, SIGKILL);
    kv8l::WaitProcess(host);
    kv8l::CloseProcess(host);

    // Deleting the only backup leaves the listing empty.
    ASSERT_TRUE(kv8l::DeleteBackup(backup, message));
    EXPECT_EQ(message, "Deleted " + backup.name + ".");
    EXPECT_TRUE(kv8l::ListBackups(paths_).empty());
}

} // namespace
