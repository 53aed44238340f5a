/*
 * Checks how the launcher finds its port, data and host folders from its own path and an
 * environment lookup function, along with the fixed file names under the data folder. The port is
 * the nearest folder holding the file `tools/kv8_patches.py`, searched from the launcher's folder
 * up to three levels above it. Otherwise the launcher's own folder is used. `KV8_PORT_DIR` and
 * `KV8_DATA_DIR` override when they are not empty. `FakeEnv` stands in for `getenv` so that most
 * tests leave the process environment alone.
 */
#include <gtest/gtest.h>

#include <map>

#include "launcher/core/paths.h"
#include "test_util.h"

namespace {

using kv8test::TempDir;
namespace fs = std::filesystem;

// The returned function captures `this`, so the `FakeEnv` must outlive it. The pointer it hands
// back points into the map's string and stays valid only while that entry is unchanged.
struct FakeEnv {
    std::map<std::string, std::string> vars;
    std::function<const char*(const char*)> Fn() const {
        return [this](const char* name) -> const char* {
            const auto it = vars.find(name);
            return it == vars.end() ? nullptr : it->second.c_str();
        };
    }
};

void Touch(const fs::path& p) {
    kv8test::WriteFile(p, "x");
}

// The launcher's folder is c. Its parent b, grandparent a and great-grandparent `root` are
// searched, but `dir` is one level further up and is not.
TEST(FindPaths, MarkerDepths) {
    TempDir dir;
    const fs::path root = dir / "release";
    const fs::path launcher = root / "a/b/c/KV8Launcher";
    Touch(launcher);
    FakeEnv env;
    // No marker anywhere: the launcher's folder.
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).port, root / "a/b/c");
    // Marker four levels up (great-great-grandparent of the program's folder): not found.
    Touch(dir / "tools/kv8_patches.py");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).port, root / "a/b/c");
    // Three levels up (great-grandparent): found.
    Touch(root / "tools/kv8_patches.py");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).port, root);
    // The nearest wins.
    Touch(root / "a/b/tools/kv8_patches.py");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).port, root / "a/b");
    // A folder named like the marker does not count.
    fs::create_directories(root / "a/b/c/tools/kv8_patches.py");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).port, root / "a/b");
}

// Starting from "/" the upward search ends at once, and the port is "/" itself.
TEST(FindPaths, StopsAtTheRoot) {
    FakeEnv env;
    EXPECT_EQ(kv8l::FindPathsFor("/KV8Launcher", env.Fn()).port, fs::path("/"));
}

// An empty variable counts as unset. The data folder then defaults to `port/data`.
TEST(FindPaths, PortAndDataFromEnvironment) {
    TempDir dir;
    const fs::path launcher = dir / "bin/KV8Launcher";
    Touch(launcher);
    Touch(dir / "tools/kv8_patches.py");
    FakeEnv env;
    env.vars["KV8_PORT_DIR"] = "";
    env.vars["KV8_DATA_DIR"] = "";
    kv8l::Paths p = kv8l::FindPathsFor(launcher, env.Fn());
    EXPECT_EQ(p.port, dir.path()) << "empty counts as unset";
    EXPECT_EQ(p.data, dir / "data");
    EXPECT_EQ(p.launcher, launcher);

    // The given port path is used without checking that it exists, trailing slash included. The
    // host defaults to `out/Korvath8` inside it.
    env.vars["KV8_PORT_DIR"] = "/no/such/port/";
    p = kv8l::FindPathsFor(launcher, env.Fn());
    EXPECT_EQ(p.port, fs::path("/no/such/port/")) << "kept as given";
    EXPECT_EQ(p.host, fs::path("/no/such/port/") / "out" / "Korvath8");

    // The work folder beside the port counts only with kv8port.ini in it.
    env.vars.erase("KV8_PORT_DIR");
    const fs::path port = dir / "port";
    Touch(port / "bin/KV8Launcher");
    Touch(port / "tools/kv8_patches.py");
    // The sibling "work" folder exists but lacks `kv8port.ini`, so data stays at `port/data`. Once
    // the ini is there, "work" is chosen. `KV8_DATA_DIR` still overrides both.
    fs::create_directories(dir / "work");
    p = kv8l::FindPathsFor(port / "bin/KV8Launcher", env.Fn());
    EXPECT_EQ(p.port, port);
    EXPECT_EQ(p.data, port / "data");
    Touch(dir / "work/kv8port.ini");
    p = kv8l::FindPathsFor(port / "bin/KV8Launcher", env.Fn());
    EXPECT_EQ(p.data, dir / "work");
    env.vars["KV8_DATA_DIR"] = "/elsewhere";
    p = kv8l::FindPathsFor(port / "bin/KV8Launcher", env.Fn());
    EXPECT_EQ(p.data, fs::path("/elsewhere"));
}

// Candidates in order of preference: `port/out/Korvath8`, then the launcher's own folder, then
// `port/bin`. A `bin` folder beside the launcher is never searched. When no candidate is a file,
// the host falls back to the `out` path.
TEST(FindPaths, HostCandidates) {
    TempDir dir;
    const fs::path launcher = dir / "ui/KV8Launcher";
    Touch(launcher);
    Touch(dir / "tools/kv8_patches.py");
    FakeEnv env;
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).host, dir / "out/Korvath8")
        << "set even when missing";
    Touch(dir / "ui/bin/Korvath8"); // not a candidate
    Touch(dir / "bin/Korvath8");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).host, dir / "bin/Korvath8");
    Touch(dir / "ui/Korvath8");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).host, dir / "ui/Korvath8");
    Touch(dir / "out/Korvath8");
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).host, dir / "out/Korvath8");
    fs::remove(dir / "out/Korvath8");
    fs::remove(dir / "ui/Korvath8");
    fs::remove(dir / "bin/Korvath8");
    fs::create_directories(dir / "out/Korvath8"); // a folder is not the program
    // The folder is rejected as a candidate, and the result equals the default path.
    EXPECT_EQ(kv8l::FindPathsFor(launcher, env.Fn()).host, dir / "out/Korvath8");
}

// `FindPaths` reads the real environment and `/proc/self/exe`. The variables are unset again right
// after, so later tests do not see them.
TEST(FindPaths, RealProcess) {
    ::setenv("KV8_PORT_DIR", "/port/x", 1);
    ::setenv("KV8_DATA_DIR", "/data/y", 1);
    const kv8l::Paths p = kv8l::FindPaths();
    ::unsetenv("KV8_PORT_DIR");
    ::unsetenv("KV8_DATA_DIR");
    EXPECT_EQ(p.launcher, fs::canonical("/proc/self/exe"));
    EXPECT_EQ(p.port, fs::path("/port/x"));
    EXPECT_EQ(p.data, fs::path("/data/y"));
}

// Every named location is fixed relative to `data`. `ModsBuild` lives under `data/out`.
TEST(Paths, NamedLocations) {
    kv8l::Paths p;
    p.data = "/d";
    EXPECT_EQ(p.Ini(), fs::path("/d/kv8port.ini"));
    EXPECT_EQ(p.LauncherIni(), fs::path("/d/launcher.ini"));
    EXPECT_EQ(p.InputIni(), fs::path("/d/input.ini"));
    EXPECT_EQ(p.RunLog(), fs::path("/d/run.log"));
    EXPECT_EQ(p.User(), fs::path("/d/user"));
    EXPECT_EQ(p.SaveData(), fs::path("/d/user/savedata"));
    EXPECT_EQ(p.SaveBackups(), fs::path("/d/user/savedata_backups"));
    EXPECT_EQ(p.Mods(), fs::path("/d/user/mods"));
    EXPECT_EQ(p.ModsConfig(), fs::path("/d/user/mods.json"));
    EXPECT_EQ(p.Achievements(), fs::path("/d/user/achievements.json"));
    EXPECT_EQ(p.ModsBuild(), fs::path("/d/out/linkdata_mods"));
}

// A game folder counts only when it holds `eboot.bin`. The search prefers `port/KVXX00001`, then
// the one beside the port, then the one under data. With none, the result is an empty path.
TEST(Paths, DefaultGame) {
    TempDir dir;
    kv8l::Paths p;
    p.port = dir / "port";
    p.data = dir / "port/data";
    EXPECT_EQ(p.DefaultGame(), fs::path());
    fs::create_directories(dir / "port/KVXX00001"); // above data, but without eboot.bin
    Touch(p.data / "KVXX00001/eboot.bin");
    EXPECT_EQ(p.DefaultGame(), p.data / "KVXX00001");
    Touch(dir / "KVXX00001/eboot.bin"); // above the port
    EXPECT_EQ(p.DefaultGame(), dir / "KVXX00001");
    Touch(dir / "port/KVXX00001/eboot.bin"); // above data
    EXPECT_EQ(p.DefaultGame(), dir / "port/KVXX00001");
}

} // namespace
