// The release folder: `cmake --install` lays it out in a temporary folder, and the play starter
// in it starts the launcher, whose play mode prepares the sample guest laid out as a game folder
// and starts the host on it; the guest's success code comes back through the launcher and the
// starter. The same folder copied elsewhere, with the first one removed, works the same.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

#include "launcher/core/process.h"
#include "launcher/core/text.h"
#include "tests/launcher/test_util.h"

namespace {

namespace fs = std::filesystem;
using kv8l::Widen;
using kv8test::ReadFile;
using kv8test::TempDir;
using kv8test::WriteFile;

const fs::path kSample = fs::path(KV8_BINARY_DIR) / "tests/data/sample_guest";

// What the release folder holds, relative to it.
const char* const kReleaseFiles[] = {"Korvath8",
                                     "KV8Launcher",
                                     "play-korvath8",
                                     "scaleprobe",
                                     "libvtport_dlss.so",
                                     "scripts/prepare.py",
                                     "scripts/link_modules.py",
                                     "scripts/content_profile.py",
                                     "tools/kv8_patches.py",
                                     "fsr4_shaders",
                                     "fsr4_411"};

class Release : public testing::Test {
protected:
    void SetUp() override {
        env_ = {{u"PATH", u"/usr/bin:/bin"},
                {u"LC_ALL", u"C.UTF-8"},
                {u"HOME", Widen(dir_.path().string())},
                {u"SDL_VIDEODRIVER", u"x11"}};
        for (const char* name : {"DISPLAY", "XAUTHORITY", "VK_ICD_FILENAMES", "XDG_RUNTIME_DIR"}) {
            if (const char* v = std::getenv(name))
                env_[Widen(name)] = Widen(v);
        }
    }

    // Runs a program with env_, its output in a file; gives the exit code.
    int Run(const kv8l::ArgList& args, std::string* output = nullptr) {
        const fs::path out = dir_ / "run.out";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        kv8l::ProcessInfo info;
        int error = 0;
        EXPECT_TRUE(kv8l::StartWithHandles(u"", args, dir_.path(), env_, kv8l::kNoHandle, fd, fd,
                                           info, &error))
            << error;
        ::close(fd);
        const int code = kv8l::WaitProcess(info);
        kv8l::CloseProcess(info);
        if (output)
            *output = ReadFile(out);
        return code;
    }

    // The sample guest as a game folder KVXX00001 in the release folder, where the launcher
    // looks for one when none is chosen.
    static void LayOutGame(const fs::path& release) {
        const fs::path game = release / "KVXX00001";
        fs::create_directories(game / "sce_sys");
        fs::create_directories(game / "sce_module");
        fs::copy_file(kSample / "boot.bin", game / "eboot.bin");
        fs::copy_file(kSample / "app0/sce_sys/param.sfo", game / "sce_sys/param.sfo");
        for (const char* name : {"LINKDATA", "LINKDATA1", "LINKDATA2", "LINKDATA3"}) {
            WriteFile(game / (std::string(name) + ".IDX"), "i");
            WriteFile(game / (std::string(name) + ".BIN"), "b");
        }
    }

    // Starts the chain from the play starter; checks the guest's result and where the launcher
    // found its parts.
    void Play(const fs::path& release) {
        std::string output;
        const kv8l::ArgList starter = {Widen((release / "play-korvath8").string())};
        EXPECT_EQ(Run(starter, &output), 42) << output << ReadFile(release / "data/launcher.log");
        const std::string run = ReadFile(release / "data/run.log");
        EXPECT_NE(run.find("Runtime: guest requested exit(42)"), std::string::npos) << run;
        EXPECT_EQ(ReadFile(release / "data/user/data/sample.txt"),
                  std::string("written by the sample guest", 28));

        // The dry run names the host the launcher starts and the folder it starts it in.
        kv8l::ArgList dry = starter;
        dry.push_back(u"--dry-run");
        EXPECT_EQ(Run(dry, &output), 0) << output;
        const std::string log = ReadFile(release / "data/launcher.log");
        const std::string host = (release / "Korvath8").string();
        EXPECT_NE(log.find("Dry run: " + kv8l::Narrow(kv8l::QuoteArg(Widen(host))) + " "),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("  working folder " + release.string() + "\n"), std::string::npos)
            << log;
    }

    TempDir dir_;
    kv8l::EnvMap env_;
};

TEST_F(Release, InstalledFolderStartsTheSampleGuestAndStillDoesWhenCopiedElsewhere) {
    if (std::getenv("DISPLAY") == nullptr)
        GTEST_SKIP() << "the host opens its window: no X display";
    const fs::path first = dir_ / "release";
    std::string output;
    ASSERT_EQ(Run({Widen(KV8_CMAKE), u"--install", Widen(KV8_BINARY_DIR), u"--prefix",
                   Widen(first.string())},
                  &output),
              0)
        << output;
    for (const char* name : kReleaseFiles)
        EXPECT_TRUE(fs::exists(first / name)) << name;
    for (const char* name : {"Korvath8", "KV8Launcher", "play-korvath8", "scaleprobe",
                             "scripts/prepare.py", "tools/kv8_patches.py"}) {
        EXPECT_NE(fs::status(first / name).permissions() & fs::perms::owner_exec, fs::perms::none)
            << name;
    }
    EXPECT_FALSE(fs::is_empty(first / "fsr4_shaders"));

    LayOutGame(first);
    Play(first);

    // Elsewhere, under a name with a blank, and the first folder gone.
    const fs::path second = dir_ / "games" / "Korvath 8";
    fs::create_directories(second.parent_path());
    fs::copy(first, second, fs::copy_options::recursive);
    fs::remove_all(first);
    fs::remove_all(second / "data");
    Play(second);

    // A console executable is refused by the conversion, with its reason in the log.
    WriteFile(second / "KVXX00001/eboot.bin", std::string("\x7f"
                                                          "ELF\x02\x01\x01",
                                                          7));
    fs::remove_all(second / "data/out");
    EXPECT_EQ(Run({Widen((second / "play-korvath8").string()), u"--dry-run"}, &output), 1)
        << output;
    const std::string log = ReadFile(second / "data/launcher.log");
    EXPECT_NE(log.find("is a console executable; this release converts none"), std::string::npos)
        << log;
    EXPECT_NE(log.find("ERROR: converting the game failed in scripts/prepare.py (is this a "
                       "decrypted KVXX00001 dump?)"),
              std::string::npos)
        << log;
}

} // namespace
