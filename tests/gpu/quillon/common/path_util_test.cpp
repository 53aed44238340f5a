/*
 * Tests Common::FS user-path handling against real folders made under a TestDir. The table of user
 * paths is first seen as built from an environment variable before the test body runs.
 * InitUserPaths rebuilds it under a given root, creating each subfolder and a notice file.
 * SetUserPath replaces one entry only with an existing folder. ValidatePath limits length in wide
 * characters, and FindGameByID does a depth-limited search for a game folder. Tests that change
 * the table rebuild it with InitUserPaths first, since GetUserPath returns whatever the last build
 * or SetUserPath left.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "common/path_util.h"
#include "test_dir.h"

namespace fs = std::filesystem;
using namespace Common::FS;

namespace {

// Creates any missing parent folders before writing a one-byte file, so a deep path is made in one
// call.
void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
}

void MakeGame(const fs::path& dir) {
    Touch(dir / "sce_sys" / "param.sfo");
    Touch(dir / "eboot.bin");
}

TEST(PathUtil, TableBuiltBeforeMainFromTheEnvironment) {
    // This program runs with VT_GPU_USER_DIR naming a nested folder below the
    // build tree (see CMakeLists.txt).
    const char* env = std::getenv("VT_GPU_USER_DIR");
    if (env == nullptr) {
        GTEST_SKIP() << "run through CTest, which sets VT_GPU_USER_DIR";
    }
    // The table was filled from the variable before the test body ran, and the folder exists
    // although the test did not make it.
    EXPECT_EQ(GetUserPath(PathType::UserDir), fs::path(env));
    EXPECT_TRUE(fs::is_directory(env));
    EXPECT_EQ(GetUserPath(PathType::ShaderDir), fs::path(env) / "shader");
    EXPECT_EQ(GetUserPathString(PathType::LogDir), (fs::path(env) / "log").string());
}

TEST(PathUtil, InitCreatesNestedFolderSubfoldersAndNotice) {
    TestDir tmp;
    const fs::path root = tmp.path() / "a" / "b" / "user";
    InitUserPaths(root);
    EXPECT_TRUE(fs::is_directory(root));
    // Expected folder names in PathType order from the value after UserDir, which is index 1,
    // hence names[i - 1] below.
    const char* names[] = {"log",         "screenshots",   "shader",         "temp",   "data",
                           "sys_modules", "download",      "captures",       "cheats", "patches",
                           "game_data",   "custom_trophy", "custom_configs", "cache",  "fonts",
                           "trophy",      "home",          "custom_modules"};
    int count = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_TRUE(entry.is_directory()) << entry.path();
        ++count;
    }
    // Exactly 18 entries and all folders, so the notice file is inside custom_trophy and nothing
    // else is written at the root.
    EXPECT_EQ(count, 18);
    for (u32 i = 1; i < kUserPathCount; ++i) {
        const fs::path p = GetUserPath(static_cast<PathType>(i));
        EXPECT_EQ(p, root / names[i - 1]);
        EXPECT_TRUE(fs::is_directory(p)) << p;
    }
    const fs::path notice = root / "custom_trophy" / "Notice.txt";
    // The size alone is the check on the notice's content; after the append and a rebuild it must
    // be back to the same size.
    EXPECT_EQ(fs::file_size(notice), 615u);
    // Rewritten whole on the next build of the table.
    std::ofstream(notice, std::ios::app) << "user text";
    InitUserPaths(root);
    EXPECT_EQ(fs::file_size(notice), 615u);
    // An index outside the table throws std::out_of_range instead of returning a path.
    EXPECT_THROW(GetUserPath(static_cast<PathType>(99)), std::out_of_range);
}

TEST(PathUtil, SetUserPathNeedsAnExistingFolder) {
    TestDir tmp;
    InitUserPaths(tmp.path() / "user");
    testing::internal::CaptureStderr();
    // A missing target logs an error to stderr and leaves the old entry in place; an existing
    // folder, tried next, replaces it.
    SetUserPath(PathType::CacheDir, tmp.path() / "missing");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("GPU [Common.Filesystem] <Error>"), std::string::npos);
    EXPECT_NE(err.find("is not a directory"), std::string::npos);
    EXPECT_EQ(GetUserPath(PathType::CacheDir), tmp.path() / "user" / "cache");
    SetUserPath(PathType::CacheDir, tmp.path());
    EXPECT_EQ(GetUserPath(PathType::CacheDir), tmp.path());
}

TEST(PathUtil, ValidatePathLengths) {
    testing::internal::CaptureStderr();
    // Empty input is rejected, 259 characters is the longest accepted and 260 the first rejected.
    EXPECT_FALSE(ValidatePath(""));
    EXPECT_TRUE(ValidatePath(std::string(259, 'a')));
    EXPECT_FALSE(ValidatePath(std::string(260, 'a')));
    // Counted in wide characters: 259 two-byte characters are 518 bytes.
    std::string accented;
    for (int i = 0; i < 259; ++i) {
        accented += "\xC3\xA9";
    }
    EXPECT_TRUE(ValidatePath(accented));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Input path is empty, path="), std::string::npos);
    EXPECT_NE(err.find("Input path is too long, path="), std::string::npos);
}

TEST(PathUtil, FindGameByID) {
    TestDir tmp;
    const fs::path root = tmp.path();
    MakeGame(root / "deep" / "deeper" / "KVXX00001");
    // The depth counts folder levels searched below the root: the game at root/deep/deeper/id is
    // found at depth 2 but not at 0 or 1, and a negative depth finds nothing.
    EXPECT_FALSE(FindGameByID(root, "KVXX00001", 0));
    EXPECT_FALSE(FindGameByID(root, "KVXX00001", 1));
    EXPECT_EQ(FindGameByID(root, "KVXX00001", 2).value(),
              root / "deep" / "deeper" / "KVXX00001" / "eboot.bin");
    EXPECT_FALSE(FindGameByID(root, "KVXX00001", -1));

    // Depth 0: the folder itself, its id child and its .zar child.
    const fs::path self = root / "KVXX00002";
    MakeGame(self);
    EXPECT_EQ(FindGameByID(self, "KVXX00002", 0).value(), self / "eboot.bin");
    MakeGame(root / "zar" / "KVXX00003.zar");
    EXPECT_EQ(FindGameByID(root / "zar", "KVXX00003", 0).value(),
              root / "zar" / "KVXX00003.zar" / "eboot.bin");
    // From the parent, depth 0 still finds root/KVXX00002 as the child named by the id.
    EXPECT_EQ(FindGameByID(root, "KVXX00002", 0).value(), self / "eboot.bin");
    // A folder lacking eboot.bin does not qualify.
    Touch(root / "KVXX00004" / "sce_sys" / "param.sfo");
    EXPECT_FALSE(FindGameByID(root, "KVXX00004", 3));
    // A root that does not exist gives no result rather than throwing.
    EXPECT_FALSE(FindGameByID(root / "missing", "KVXX00001", 3));
}

} // namespace
