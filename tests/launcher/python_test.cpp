/*
 * Checks how the launcher picks a Python interpreter and a shared-library folder, using fake
 * installs built in a TempDir. FindPythonIn takes the user's setting, the launcher's own path and
 * a PATH string. The tests add interpreters one at a time to pin the order of preference: the
 * setting alone, then the one included beside the launcher, then python3 before python along PATH.
 * FindDllDir and the loader checks run against real and made-up library names.
 */
#include <gtest/gtest.h>

#include "launcher/core/python.h"
#include "test_util.h"

namespace {

using kv8test::TempDir;
namespace fs = std::filesystem;

// Writes a one-line shell script so the file exists. With executable false its permissions are
// left as created, so the lookup can be shown to skip it. The path is returned so one call both
// creates the file and names the expected result.
fs::path Program(const fs::path& p, bool executable = true) {
    kv8test::WriteFile(p, "#!/bin/sh\n");
    if (executable)
        kv8test::MakeExecutable(p);
    return p;
}

TEST(FindPython, SettingDecidesAlone) {
    TempDir dir;
    const fs::path launcher = dir / "port/KV8Launcher";
    // An included interpreter and one on PATH both exist, so a result equal to the chosen path
    // shows that the setting wins over both.
    Program(dir / "port/python/bin/python3");
    Program(dir / "bin/python3");
    const std::string path = (dir / "bin").string();
    // The folder name holds a space, and the expected command below keeps it as a single unquoted
    // argument.
    const fs::path chosen = Program(dir / "my python/python3.12");

    kv8l::PythonInfo info = kv8l::FindPythonIn(chosen.string(), launcher, path.c_str());
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.command, kv8l::ArgList({kv8l::Widen(chosen.string())}));
    EXPECT_EQ(info.text, chosen.string());

    const std::string missing = (dir / "nowhere/python3").string();
    // A setting naming a missing file is not replaced by the included or PATH interpreters:
    // nothing is found, the command is empty and the text marks the setting as not found.
    info = kv8l::FindPythonIn(missing, launcher, path.c_str());
    EXPECT_FALSE(info.found);
    EXPECT_TRUE(info.command.empty());
    EXPECT_EQ(info.text, missing + " (not found)");
}

TEST(FindPython, IncludedThenPath) {
    TempDir dir;
    const fs::path launcher = dir / "port/KV8Launcher";
    // The pieces are empty at both ends and between a and b, giving ":a::b:c:".
    const std::string path =
        ":" + (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":";

    kv8l::PythonInfo info = kv8l::FindPythonIn("", launcher, path.c_str());
    EXPECT_FALSE(info.found);
    EXPECT_EQ(info.text, "not found (install Python 3 from https://www.python.org/downloads/)");

    Program(dir / "c/python");
    info = kv8l::FindPythonIn("", launcher, path.c_str());
    EXPECT_EQ(info.text, (dir / "c/python").string()) << "python when no python3 anywhere";

    // Only c holds an interpreter that can be used.
    Program(dir / "a/python3", false);          // not executable: skipped
    fs::create_directories(dir / "b/python3/"); // a folder: skipped
    Program(dir / "c/python3");
    info = kv8l::FindPythonIn("", launcher, path.c_str());
    EXPECT_TRUE(info.found);
    EXPECT_EQ(info.command, kv8l::ArgList({kv8l::Widen((dir / "c/python3").string())}));
    EXPECT_EQ(info.text, (dir / "c/python3").string()) << "python3 in a later folder beats python";

    // The same search with PATH holding only c returns the same command, so the empty pieces were
    // skipped.
    const std::string plain = (dir / "c").string();
    EXPECT_EQ(kv8l::FindPythonIn("", launcher, plain.c_str()).command, info.command)
        << "empty pieces change nothing";

    // The launcher sits in port, so python/bin/python3 beside it counts as included. It wins over
    // every PATH entry and its text names it relative to that folder.
    Program(dir / "port/python/bin/python3");
    info = kv8l::FindPythonIn("", launcher, path.c_str());
    EXPECT_EQ(info.text, "included (python/bin/python3)");
    EXPECT_EQ(info.command,
              kv8l::ArgList({kv8l::Widen((dir / "port/python/bin/python3").string())}));

    fs::remove(dir / "port/python/bin/python3");
    // c/python3 still exists, but with no PATH and no included interpreter nothing is found.
    info = kv8l::FindPythonIn("", launcher, nullptr);
    EXPECT_FALSE(info.found) << "PATH unset";
}

TEST(FindPython, EmptyPiecesAreNotTheCurrentFolder) {
    TempDir dir;
    // An empty PATH piece could be read as the current folder. Here the current folder holds
    // python3 and PATH is "::", yet nothing is found. The folder is restored right after the call
    // so that later tests run where they started.
    Program(dir / "python3");
    const fs::path old = fs::current_path();
    fs::current_path(dir.path());
    const kv8l::PythonInfo info = kv8l::FindPythonIn("", dir / "x/KV8Launcher", "::");
    fs::current_path(old);
    EXPECT_FALSE(info.found);
}

TEST(FindPython, RealLookupFindsAnInterpreter) {
    // Searches the real system with no setting. This passes only where an interpreter is
    // installed, and on failure it prints the text that FindPython gives.
    const kv8l::PythonInfo info = kv8l::FindPython("");
    EXPECT_TRUE(info.found) << info.text;
}

TEST(FindDllDir, SettingHostFolderAndPortLib) {
    TempDir dir;
    kv8l::Paths paths;
    paths.port = dir / "port";
    paths.host = dir / "port/out/Korvath8";
    // A setting is returned as given, even though that folder does not exist.
    EXPECT_EQ(kv8l::FindDllDir(paths, "/no/such/libs"), fs::path("/no/such/libs"))
        << "returned unchecked";
    // With no setting and no library in port/lib or port/out, the result is an empty path.
    EXPECT_EQ(kv8l::FindDllDir(paths, ""), fs::path());
    kv8test::WriteFile(dir / "port/lib/libSDL2-2.0.so.0", "");
    EXPECT_EQ(kv8l::FindDllDir(paths, ""), dir / "port/lib");
    // Once port/out, the host program's parent folder, also holds the library, it is chosen over
    // port/lib.
    kv8test::WriteFile(dir / "port/out/libSDL2-2.0.so.0", "");
    EXPECT_EQ(kv8l::FindDllDir(paths, ""), dir / "port/out");
}

// The loader's own search: a library this process has loaded, one the system's library folders
// hold, and names it cannot find (a path is not searched for).
TEST(LoaderFinds, TheLibrariesTheSystemLoaderFinds) {
    // A bare name counts as found when it is already loaded or is in the system's library folders.
    // An absolute path and the empty string count as not found.
    const struct {
        const char* name;
        bool found;
    } cases[] = {{"libc.so.6", true},
                 {kv8l::kSdlLibrary, true},
                 {"libkv8-no-such-library.so.1", false},
                 {"/lib/x86_64-linux-gnu/libc.so.6", false},
                 {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(kv8l::LoaderFinds(c.name), c.found) << c.name;
    EXPECT_FALSE(kv8l::LoaderFinds(nullptr));
    // These checks expect true both with no folder and with a folder that does not exist.
    EXPECT_TRUE(kv8l::LibrariesFound(fs::path()));
    EXPECT_TRUE(kv8l::LibrariesFound("/no/such/libs"));
}

} // namespace
