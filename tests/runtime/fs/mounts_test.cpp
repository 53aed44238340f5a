// Mount table and guest path translation.

#include <cerrno>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/fs/fs.h"
#include "tests/runtime/fs/test_util.h"

namespace {

using Kv8Test::TempDir;
using Kv8Test::WriteFile;

// Each test configures a fresh game and user folder under its own TempDir. Only the game folder is
// made here: configure creates the user side, which the first test checks.
class MountTest : public ::testing::Test {
protected:
    void SetUp() override {
        game = tmp / "game";
        user = tmp / "user";
        Kv8Fs::MakeDirs(game);
        ASSERT_EQ(runtime_file_configure(game.c_str(), user.c_str()), 0);
    }
    void TearDown() override {
        // Unmounts every prefix any test mounts and clears the patch folder, so the next test's
        // configure starts from the same table.
        for (const char* p :
             {"/app0", "/hostapp", "/temp0", "/download0", "/data", "/savedata0", "/savedata01"}) {
            runtime_file_unmount(p);
        }
        runtime_file_configure_patch(nullptr);
    }

    // Translation result: the host path, or "E<errno>".
    std::string T(const char* guest, std::size_t size = 1024) {
        // The buffer is larger than any size passed in, so only the size argument limits the
        // write; a small size is how ENAMETOOLONG is reached.
        char out[2048];
        const int e = runtime_file_translate(guest, out, size);
        return e != 0 ? "E" + std::to_string(e) : std::string(out);
    }

    TempDir tmp;
    std::string game;
    std::string user;
};

TEST_F(MountTest, ConfigureCreatesScratchFoldersAndUserRoot) {
    EXPECT_EQ(std::string(runtime_file_user_dir()), user);
    for (const char* name : {"temp0", "download0", "data"}) {
        EXPECT_TRUE(Kv8Test::Exists(user + "/" + name)) << name;
    }
}

TEST_F(MountTest, TranslationTable) {
    struct Case {
        const char* guest;
        std::string expected; // "G" game folder, "U" user folder, "E" error
    };
    const Case cases[] = {
        {"/app0", "G"},
        {"/app0/", "G/"},
        {"/app0/sce_sys/param.sfo", "G/sce_sys/param.sfo"},
        {"/hostapp/a.bin", "G/a.bin"},
        {"data/x.bin", "G/data/x.bin"},  // relative paths mean /app0
        {"/data/x.bin", "U/data/x.bin"}, // the scratch mount
        {"/temp0/t", "U/temp0/t"},
        {"/download0", "U/download0"},
        {"/app0x/a", "E" + std::to_string(ENOENT)}, // prefix must end at '/'
        {"/nowhere", "E" + std::to_string(ENOENT)},
        {"", "E" + std::to_string(ENOENT)},
        {"/app0/../x", "E" + std::to_string(EACCES)},
        {"/app0/a/..", "E" + std::to_string(EACCES)},
        {"../x", "E" + std::to_string(EACCES)},
        {"/data/a/../../etc", "E" + std::to_string(EACCES)},
        {"/app0/..\\..\\x", "E" + std::to_string(EACCES)}, // backslash separators too
        {"/app0/a.../b", "G/a.../b"},                      // three dots are a name
        {"/app0/a..b", "G/a..b"},
        {"/app0/...", "G/..."},
    };
    // Replaces the "G" and "U" markers with the fixture's folders; "E" strings are compared as
    // written.
    for (const Case& c : cases) {
        std::string want = c.expected;
        if (want[0] == 'G') {
            want = game + want.substr(1);
        } else if (want[0] == 'U') {
            want = user + want.substr(1);
        }
        EXPECT_EQ(T(c.guest), want) << c.guest;
    }
    char out[16];
    // A null guest path is refused as not found rather than dereferenced.
    EXPECT_EQ(runtime_file_translate(nullptr, out, sizeof(out)), ENOENT);
}

TEST_F(MountTest, NoMountMessageGoesToStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(T("/app0x/a"), "E" + std::to_string(ENOENT));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Runtime: no mount for guest path /app0x/a\n");
}

// The two prefixes share their first nine characters. Each path must reach its own folder, and the
// shorter prefix must not take the longer one's paths.
TEST_F(MountTest, LongestPrefixWins) {
    const std::string a = tmp / "s0";
    const std::string b = tmp / "s01";
    ASSERT_EQ(runtime_file_mount("/savedata0", a.c_str()), 0);
    ASSERT_EQ(runtime_file_mount("/savedata01", b.c_str()), 0);
    EXPECT_EQ(T("/savedata01/f"), b + "/f");
    EXPECT_EQ(T("/savedata0/f"), a + "/f");
}

// The size counts the terminating NUL. Take "/app0/abc": it becomes game+"/abc", which is
// game.size()+4 characters plus the NUL, so game.size()+5 fits exactly. "/app0/some/file" needs
// game.size()+11, so game.size()+4 fails.
TEST_F(MountTest, TooLongForTheCallerBuffer) {
    EXPECT_EQ(T("/app0/some/file", game.size() + 4), "E" + std::to_string(ENAMETOOLONG));
    EXPECT_EQ(T("/app0/abc", game.size() + 5), game + "/abc");
}

// Configure's five mounts plus eleven more make sixteen general entries, so a seventeenth fails.
// The sixteen save-data points have room of their own, but a seventeenth of those, /savedata16,
// fails too.
TEST_F(MountTest, TableHoldsSixteenAndRemountReplaces) {
    // 5 mounts from configure; fill to 16.
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(runtime_file_mount(("/m" + std::to_string(i)).c_str(), "/tmp"), 0) << i;
    }
    EXPECT_EQ(runtime_file_mount("/m99", "/tmp"), -1);
    // The sixteen save-data mount points always fit besides them.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(runtime_file_mount(("/savedata" + std::to_string(i)).c_str(), "/tmp"), 0) << i;
    }
    EXPECT_EQ(runtime_file_mount("/savedata16", "/tmp"), -1);
    EXPECT_EQ(runtime_file_mount("/m99", "/tmp"), -1);
    for (int i = 0; i < 16; ++i) {
        runtime_file_unmount(("/savedata" + std::to_string(i)).c_str());
    }
    const std::string other = tmp / "other";
    // Remounting a prefix that is already mounted replaces its entry, so it succeeds even with the
    // table full.
    EXPECT_EQ(runtime_file_mount("/data", other.c_str()), 0); // full, but an existing prefix
    EXPECT_EQ(T("/data/x"), other + "/x");
    EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), "/tmp"), -1);
    for (int i = 0; i < 11; ++i) {
        runtime_file_unmount(("/m" + std::to_string(i)).c_str());
    }
    // With free entries again, a 64-character prefix still fails, which shows the length limit and
    // not a full table refused it at the earlier line.
    EXPECT_EQ(runtime_file_mount(std::string(64, 'p').c_str(), "/tmp"), -1); // prefix too long
    // The host path limit: 511 characters fit, 512 do not.
    EXPECT_EQ(runtime_file_mount("/long", std::string(512, 'h').c_str()), -1);
    EXPECT_EQ(runtime_file_mount("/ok", std::string(511, 'h').c_str()), 0);
    runtime_file_unmount("/ok");
}

// After /app0 is removed, the entries mounted before and after it must all still translate to
// their own folders.
TEST_F(MountTest, UnmountMovesLastEntryIntoPlace) {
    ASSERT_EQ(runtime_file_mount("/savedata0", (tmp / "s0").c_str()), 0);
    runtime_file_unmount("/app0");
    EXPECT_EQ(T("/app0/x"), "E" + std::to_string(ENOENT));
    EXPECT_EQ(T("/savedata0/x"), tmp / "s0/x");
    EXPECT_EQ(T("/hostapp/x"), game + "/x");
    runtime_file_unmount("/not-mounted"); // no change
    EXPECT_EQ(T("/data/x"), user + "/data/x");
}

// The patch folder overrides the game file by file, for both /app0 and /hostapp. A file missing
// from the patch falls back to the game folder, and /data is untouched.
TEST_F(MountTest, UpdateFolderOverlaysFileByFile) {
    const std::string patch = tmp / "patch";
    WriteFile(patch + "/sce_sys/param.sfo", "new");
    WriteFile(game + "/sce_sys/param.sfo", "old");
    WriteFile(game + "/sce_sys/icon0.png", "icon");
    runtime_file_configure_patch(patch.c_str());
    EXPECT_EQ(T("/app0/sce_sys/param.sfo"), patch + "/sce_sys/param.sfo");
    EXPECT_EQ(T("/hostapp/sce_sys/param.sfo"), patch + "/sce_sys/param.sfo");
    EXPECT_EQ(T("/app0/sce_sys/icon0.png"), game + "/sce_sys/icon0.png");
    EXPECT_EQ(T("/data/sce_sys/param.sfo"), user + "/data/sce_sys/param.sfo");
}

TEST_F(MountTest, GameDumpNamesResolveIgnoringCase) {
    WriteFile(game + "/Sce_Sys/Param.SFO", "x");
    WriteFile(game + "/DATA/LinkData.bin", "y");
    EXPECT_EQ(T("/app0/sce_sys/param.sfo"), game + "/Sce_Sys/Param.SFO");
    EXPECT_EQ(T("/app0/data/LINKDATA.BIN"), game + "/DATA/LinkData.bin");
    // The exact name wins when it exists.
    WriteFile(game + "/DATA/linkdata.bin", "z");
    EXPECT_EQ(T("/app0/DATA/linkdata.bin"), game + "/DATA/linkdata.bin");
    // Missing components are kept as given after the last match.
    EXPECT_EQ(T("/app0/sce_sys/New/File"), game + "/Sce_Sys/New/File");
}

// Links leading out of the mount are refused even when the rest of the path does not exist yet. A
// link that stays inside keeps its own spelling in the result, not the resolved target.
TEST_F(MountTest, LinksOutOfTheMountAreRefused) {
    const std::string outside = tmp / "outside";
    WriteFile(outside + "/secret", "s");
    WriteFile(game + "/inner/file", "f");
    ASSERT_EQ(::symlink(outside.c_str(), (game + "/evil").c_str()), 0);
    ASSERT_EQ(::symlink((game + "/inner").c_str(), (game + "/alias").c_str()), 0);
    ASSERT_EQ(::symlink("/", (user + "/data/root").c_str()), 0);
    EXPECT_EQ(T("/app0/evil/secret"), "E" + std::to_string(EACCES));
    EXPECT_EQ(T("/app0/evil"), "E" + std::to_string(EACCES));
    EXPECT_EQ(T("/app0/evil/missing/new"), "E" + std::to_string(EACCES));
    EXPECT_EQ(T("/data/root/etc/passwd"), "E" + std::to_string(EACCES));
    EXPECT_EQ(T("/app0/alias/file"), game + "/alias/file"); // a link that stays inside
    // The mount root itself may be reached through a link.
    const std::string link_root = tmp / "gamelink";
    ASSERT_EQ(::symlink(game.c_str(), link_root.c_str()), 0);
    // Remounting /app0 on a link to the game folder is accepted, and translations keep the link's
    // spelling.
    ASSERT_EQ(runtime_file_mount("/app0", link_root.c_str()), 0);
    EXPECT_EQ(T("/app0/inner/file"), link_root + "/inner/file");
}

// Relative paths count as /app0 and so are read-only. Prefixes must end at a '/'. Empty and null
// paths give 0.
TEST_F(MountTest, ReadOnlyRule) {
    const struct {
        const char* path;
        int ro;
    } cases[] = {
        {"/app0", 1},     {"/app0/x", 1}, {"x/y", 1},        {"/hostapp/a", 1}, {"/app0x", 0},
        {"/hostapp2", 0}, {"/data/x", 0}, {"/savedata0", 0}, {"", 0},           {nullptr, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(runtime_file_is_read_only(c.path), c.ro) << (c.path ? c.path : "(null)");
    }
}

TEST_F(MountTest, NoModFolderMeansNoRedirect) {
    // Requires the variable to be unset. The overlay tests set it in their own program.
    ASSERT_EQ(std::getenv("VT_LINKDATA_MODS"), nullptr);
    WriteFile(game + "/LINKDATA.IDX", "i");
    EXPECT_EQ(T("/app0/LINKDATA.IDX"), game + "/LINKDATA.IDX");
    char out[1024];
    EXPECT_EQ(linkdata_mod_file("/app0/LINKDATA.BIN", ".append", out), 0);
}

} // namespace
