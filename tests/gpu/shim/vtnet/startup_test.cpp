// The start-up entry points: the "Co-op: " status line of vtnet_configure (online mode
// read once per process, so those cases run in child processes) and the registration
// order of the network libraries.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "core/loader/symbols_resolver.h"
#include "gpu/shim/vtnet/vtnet.h"

namespace {

// Runs vtnet_configure in a child with the environment switch; its standard output.
std::string ConfigureInChild(const char* online, const char* folder, const char* title_id) {
    // Each case forks because online mode is read once per process, and the child's stdout goes
    // into a pipe that the parent reads to its end. If the pipe cannot be made, the empty result
    // fails the comparison.
    int out[2];
    if (pipe(out) != 0) {
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's standard output now goes to the write end of the pipe.
        dup2(out[1], 1);
        close(out[0]);
        if (online != nullptr) {
            setenv("VT_ONLINE", online, 1);
        } else {
            unsetenv("VT_ONLINE");
        }
        vtnet_configure(folder, title_id, "Title", "01.00");
        // _exit skips stdio flushing, and stdout going into a pipe is buffered, so without this
        // flush the line would be lost.
        std::fflush(stdout);
        _exit(0);
    }
    // The parent must close its copy of the write end, or read would never see end-of-file and
    // would block after the child exits.
    close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // Waiting reaps the child, so no zombie process is left behind.
    waitpid(pid, nullptr, 0);
    return text;
}

TEST(VtNetStartup, ConfigureLine) {
    // The process id in the name keeps runs that happen at the same time from sharing one folder.
    const auto folder =
        std::filesystem::temp_directory_path() / ("kv8-vtnet-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "sce_sys");
    std::string npbind(128, '\0');
    const std::string id = "NPWR12345_00";
    // The file holds 128 zero bytes, three fixed bytes, then a length byte of id.size() + 1 = 13
    // for the 12-character id, then the id and its terminating zero. The configure line must read
    // NPWR12345_00 back out of this file.
    npbind += std::string("\x00\x10\x00", 3) + static_cast<char>(id.size() + 1) + id + '\0';
    std::ofstream(folder / "sce_sys" / "npbind.dat", std::ios::binary) << npbind;
    const std::string game = folder.string();
    // This folder is never created, so there is no npbind.dat to find in it.
    const std::string empty = (folder / "none").string();

    struct Case {
        const char* online;
        const char* folder;
        const char* title_id;
        const char* line;
    };
    // "1" and "yes" both turn online play on, while an unset value or "0" leaves it off. A null
    // title id prints "?", and a null folder or a folder without the file prints "missing".
    const Case cases[] = {
        {"1", game.c_str(), "KVXX00001",
         "Co-op: KVXX00001, NP communication id NPWR12345_00; online play on\n"},
        {"yes", game.c_str(), nullptr,
         "Co-op: ?, NP communication id NPWR12345_00; online play on\n"},
        {nullptr, game.c_str(), "KVXX00001",
         "Co-op: KVXX00001, NP communication id NPWR12345_00\n"},
        {"0", empty.c_str(), "KVXX00001", "Co-op: KVXX00001, NP communication id missing\n"},
        {"1", nullptr, "KVXX00001",
         "Co-op: KVXX00001, NP communication id missing; online play on\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConfigureInChild(c.online, c.folder, c.title_id), c.line);
    }
    std::filesystem::remove_all(folder);
}

// Here vtnet_configure runs in this process and must store the serial, title and version in the
// ElfInfo singleton. Output is captured only to keep it quiet, and a folder that does not exist
// leaves npCommIds empty.
TEST(VtNetStartup, ConfigureRecordsTheGame) {
    testing::internal::CaptureStdout();
    vtnet_configure("/nonexistent", "KVXX00002", "Second", "02.00");
    testing::internal::GetCapturedStdout();
    const auto& info = Common::ElfInfo::Instance();
    EXPECT_EQ(info.GameSerial(), "KVXX00002");
    EXPECT_EQ(info.Title(), "Second");
    EXPECT_EQ(info.app_ver, "02.00");
    EXPECT_TRUE(info.npCommIds.empty());
}

TEST(VtNetStartup, RegistrationOrder) {
    // Only symbols from index before onward were added by vtnet_register, so every scan below
    // starts there.
    const std::size_t before = Core::Loader::g_symbols.Count();
    vtnet_register();
    const auto& symbols = Core::Loader::g_symbols.Symbols();
    // Each library's first export comes after the previous library's first export.
    const std::vector<std::string> order = {
        "libSceNet",         "libSceNetCtl",       "libSceHttp",           "libSceHttp2",
        "libSceSsl",         "libSceNpAuth",       "libSceNpCommonCompat", "libSceNpManager",
        "libSceNpMatching2", "libSceNpPartner001", "libSceNpParty",        "libSceNpScore",
        "libSceNpSignaling", "libSceNpTusCompat"};
    std::size_t previous = before;
    for (const auto& library : order) {
        // symbols.size() stands for "not found" and makes the ASSERT_LT fail with the library's
        // name.
        std::size_t first = symbols.size();
        for (std::size_t i = before; i < symbols.size(); ++i) {
            if (symbols[i].library == library) {
                first = i;
                break;
            }
        }
        ASSERT_LT(first, symbols.size()) << library;
        EXPECT_GE(first, previous) << library;
        previous = first;
    }
    // The two web-API libraries come last, the first before the second, whole.
    const auto first_of = [&](const char* library) {
        for (std::size_t i = before; i < symbols.size(); ++i) {
            if (symbols[i].library == library) {
                return i;
            }
        }
        return symbols.size();
    };
    // After the loop, previous holds the first index of libSceNpTusCompat, so the web-API
    // libraries must start after it.
    EXPECT_GT(first_of("libSceNpWebApiCompat"), previous);
    EXPECT_GT(first_of("libSceNpWebApi2"), first_of("libSceNpWebApiCompat"));
    EXPECT_LT(first_of("libSceNpWebApi2"), symbols.size());
    // These counts go by the module field, not the library field, and cover only the new
    // registrations.
    for (const auto& [module, count] :
         {std::pair<const char*, std::size_t>{"libSceNpWebApi", 112}, {"libSceNpWebApi2", 42}}) {
        EXPECT_EQ(std::count_if(symbols.begin() + static_cast<std::ptrdiff_t>(before),
                                symbols.end(), [&](const auto& s) { return s.module == module; }),
                  static_cast<std::ptrdiff_t>(count))
            << module;
    }
    // The libraries registered here whole, with their number of registrations.
    const std::pair<const char*, std::size_t> counts[] = {
        {"libSceNpCommon", 55}, {"libSceNpMatching2", 58}, {"libSceNpPartner001", 4},
        {"libSceNpParty", 32},  {"libSceNpScore", 62},     {"libSceNpSignaling", 24},
        {"libSceNpTus", 186}};
    for (const auto& [module, count] : counts) {
        std::size_t n = 0;
        for (std::size_t i = before; i < symbols.size(); ++i) {
            n += symbols[i].module == module ? 1 : 0;
        }
        EXPECT_EQ(n, count) << module;
    }
    // Every one of these 421 registrations resolves by its NID to its own function.
    std::size_t resolved = 0;
    for (std::size_t i = before; i < symbols.size(); ++i) {
        for (const auto& [module, count] : counts) {
            if (symbols[i].module == module) {
                // The lookup key is the nid with "#a#b" appended, and it must find an entry
                // holding the same address as the registration.
                const auto* found = Core::Loader::g_symbols.FindByNid(symbols[i].nid + "#a#b");
                ASSERT_NE(found, nullptr) << symbols[i].nid;
                EXPECT_EQ(found->address, symbols[i].address) << symbols[i].nid;
                ++resolved;
            }
        }
    }
    // 421 is the sum of the seven counts above, 55+58+4+32+62+24+186. Each symbol matches at most
    // one module, so none is counted twice.
    EXPECT_EQ(resolved, 421u);
}

} // namespace
