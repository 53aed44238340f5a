// A fixture for game starts: a port folder whose Python tools are scripted
// stand-ins (fake_port_tool.py under every tool's name), a fake host script,
// a fixture dump, launcher.ini naming both, and the environment for them.
#pragma once

#include <filesystem>
#include <string>

#include "launcher/core/ini.h"
#include "launcher/core/paths.h"
#include "launcher/core/process.h"
#include "test_util.h"

namespace kv8test {

// Path of the built launcher program; the tests run it as a real process, and the fixture records
// it as the launcher path.
inline const fs::path kLauncherProgram = fs::path(KV8_BINARY_DIR) / "launcher/app/KV8Launcher";

// Every port-relative tool path the launcher may call. Build writes one scripted tool under each
// name, so the FAKE_PORT plan chooses each tool's behaviour. Tools outside this list, such as
// tools/kv8_native_menu.py, exist only if a test writes them.
inline const char* const kPortTools[] = {"scripts/prepare.py",         "scripts/link_modules.py",
                                         "scripts/content_profile.py", "tools/kv8_patches.py",
                                         "tools/kv8_ultrawide.py",     "tools/disasm.py",
                                         "tools/graphics_tab.py",      "tools/kv8_mods.py",
                                         "tools/kv8_gcn_shaders.py",   "tools/kv8_achievements.py"};

// Build may be called again with another root: it overwrites every field, including env_, so a
// rebuilt fixture keeps nothing from the one before.
struct GameFixture {
    // A fresh fixture below `root`.
    void Build(const fs::path& root) {
        root_ = root;
        port_ = root_ / "port";
        data_ = root_ / "data";
        game_ = root_ / "game";
        // The tool script is read once and copied under each name from kPortTools.
        const std::string tool = ReadFile(DataDir() / "fake_port_tool.py");
        for (const char* name : kPortTools)
            WriteFile(port_ / name, tool);
        host_ = port_ / "out/Korvath8";
        // The host gets a shebang line in front of the script and is made executable, so it can be
        // started directly by its path.
        WriteFile(host_, "#!/usr/bin/python3\n" + ReadFile(DataDir() / "fake_host.py"));
        MakeExecutable(host_);

        // The dump holds only small files at the expected paths: an eboot.bin, sce_sys/param.sfo,
        // four LINKDATA IDX/BIN pairs and an empty sce_module folder.
        WriteFile(game_ / "eboot.bin", "ELF");
        fs::create_directories(game_ / "sce_sys");
        fs::copy_file(DataDir() / "param.sfo", game_ / "sce_sys/param.sfo");
        for (const char* name : {"LINKDATA", "LINKDATA1", "LINKDATA2", "LINKDATA3"}) {
            WriteFile(game_ / (std::string(name) + ".IDX"), "i");
            WriteFile(game_ / (std::string(name) + ".BIN"), "b");
        }
        fs::create_directories(game_ / "sce_module");

        // settings_ goes straight to in-process Launch calls, while launcher.ini holds the same
        // two values on disk. A later change to settings_ does not reach the file.
        settings_.game_dir = game_.string();
        settings_.python = Python3();
        WriteFile(data_ / "launcher.ini",
                  "game_dir=" + settings_.game_dir + "\npython=" + settings_.python + "\n");
        paths_.launcher = kLauncherProgram;
        paths_.port = port_;
        paths_.data = data_;
        paths_.host = host_;

        // Both logs sit in root_, outside the port and data folders. A missing host log means no
        // host was started.
        toolLog_ = root_ / "tools.jsonl";
        hostLog_ = root_ / "host.jsonl";
        // env_ is the whole environment of each start, not an addition to the test's own: Run
        // hands it to the child, and LaunchHere installs exactly these variables. HOME points at
        // root_.
        env_ = {{u"PATH", u"/usr/bin:/bin"},
                {u"LC_ALL", u"C.UTF-8"},
                {u"HOME", kv8l::Widen(root_.string())},
                {u"KV8_PORT_DIR", kv8l::Widen(port_.string())},
                {u"KV8_DATA_DIR", kv8l::Widen(data_.string())},
                {u"FAKE_TOOL_LOG", kv8l::Widen(toolLog_.string())},
                {u"FAKE_HOST_LOG", kv8l::Widen(hostLog_.string())}};
    }

    // Each path is set by Build and is under root_ except kLauncherProgram.
    fs::path root_, port_, data_, game_, host_, toolLog_, hostLog_;
    kv8l::Paths paths_;
    kv8l::LauncherSettings settings_;
    kv8l::EnvMap env_;
};

} // namespace kv8test
