// LoadExec's restart: the command line split with the Windows rules and
// started without a shell, in child processes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "common/exit_hooks.h"
#include "runtime/services/entries.h"
#include "runtime/services/services.h"

namespace {

using namespace Kv8Services;
using Args = std::vector<std::string>;

// Whitespace (spaces and tabs) separates arguments, and double quotes group them. Backslashes are
// literal unless they come before a double quote. Before a quote, 2n backslashes give n
// backslashes and the quote opens or closes a group: in a\\"b c", one backslash stays and "b c" is
// grouped, giving a\b c. 2n+1 backslashes give n backslashes and a literal quote. Inside quotes,
// "" gives one literal quote. Single quotes are ordinary characters, and an unclosed quote runs to
// the end. The program name keeps its backslashes as written.
TEST(RestartCommandLine, SplitsWithTheWindowsRules) {
    struct Row {
        const char* line;
        Args expected;
    } rows[] = {
        {"launcher.exe --play --restarted", {"launcher.exe", "--play", "--restarted"}},
        {R"("C:\Program Files\K8\launcher.exe" --play)",
         {R"(C:\Program Files\K8\launcher.exe)", "--play"}},
        {R"(a\\b "c d" e)", {R"(a\\b)", "c d", "e"}}, // the program keeps its backslashes
        {R"(p a\"b)", {"p", R"(a"b)"}},
        {R"(p a\\"b c")", {"p", R"(a\b c)"}},
        {R"(p a\\\"b)", {"p", R"(a\"b)"}},
        {R"(p "a""b")", {"p", R"(a"b)"}},
        {R"(p "")", {"p", ""}},
        {R"(p a\b c\\)", {"p", R"(a\b)", R"(c\\)"}},
        {"  p   x  ", {"p", "x"}},
        {"p\tx\t\"y\tz\"", {"p", "x", "y\tz"}},
        {R"("p q"r s)", {"p qr", "s"}},
        {R"(p 'single quotes' stay)", {"p", "'single", "quotes'", "stay"}},
        {R"(p "unterminated quote)", {"p", "unterminated quote"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(SplitCommandLine(r.line), r.expected) << r.line;
    }
    // A null line splits to no arguments, like an empty or blank line.
    EXPECT_TRUE(SplitCommandLine(nullptr).empty());
}

// Returns an empty string while the file does not exist yet. The polling loop below relies on
// that.
std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Both an unset and an empty VT_RESTART_COMMAND end the process with code 1 and the same message.
// This holds whether the restart comes through LoadExec or is called directly.
TEST(RestartDeathTest, WithoutACommandTheHostEndsWithCode1) {
    unsetenv("VT_RESTART_COMMAND");
    EXPECT_EXIT(SystemServiceLoadExec("/app0/eboot.bin", nullptr), ::testing::ExitedWithCode(1),
                "^runtime_restart: VT_RESTART_COMMAND is not set\n$");
    setenv("VT_RESTART_COMMAND", "", 1);
    EXPECT_EXIT(RestartThroughCommand(), ::testing::ExitedWithCode(1),
                "^runtime_restart: VT_RESTART_COMMAND is not set\n$");
    unsetenv("VT_RESTART_COMMAND");
}

TEST(RestartDeathTest, AMissingProgramEndsWithCode1) {
    setenv("VT_RESTART_COMMAND", "/nonexistent/kv8-launcher --play --restarted", 1);
    EXPECT_EXIT(RestartThroughCommand(), ::testing::ExitedWithCode(1),
                "^runtime_restart: CreateProcess failed \\(2\\)\n$");
    // A line of blanks splits to no arguments. There is then no program to start, and the failure
    // reports a different code from the missing program above.
    setenv("VT_RESTART_COMMAND", "   ", 1);
    EXPECT_EXIT(RestartThroughCommand(), ::testing::ExitedWithCode(1),
                "^runtime_restart: CreateProcess failed \\(22\\)\n$");
    unsetenv("VT_RESTART_COMMAND");
}

// The exit hooks learn who ends the host: the game's LoadExec is the game's own end, the
// menu's restart the player's (the game's save writers are treated accordingly).
TEST(RestartDeathTest, TheHooksKnowWhetherTheGameOrThePlayerRestarts) {
    // "true" starts and exits at once, so the restart succeeds and the host itself exits with code
    // 0. That lets the hook's line be matched on stderr.
    setenv("VT_RESTART_COMMAND", "true", 1);
    const struct {
        void (*restart)();
        const char* said;
    } cases[] = {
        {[] { SystemServiceLoadExec("/app0/eboot.bin", nullptr); }, "hooks: game\n"},
        {[] { RestartForPlayer(); }, "hooks: player\n"},
    };
    // The hook is registered inside the death-test child, so it runs only in the process that
    // restarts. The pattern matches the line it prints.
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                Common::AtHostExit([] {
                    std::fprintf(stderr, "hooks: %s\n",
                                 Common::CurrentHostEnd() == Common::HostEnd::Player ? "player"
                                                                                     : "game");
                });
                c.restart();
            },
            ::testing::ExitedWithCode(0), c.said);
    }
    unsetenv("VT_RESTART_COMMAND");
}

// LoadExec starts the command without waiting for it and then ends the host. The output file
// therefore appears only some time after EXPECT_EXIT returns.
TEST(RestartDeathTest, LoadExecStartsTheCommandWithTheNextGameAndEnds) {
    char dir[] = "/tmp/kv8_restart_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string out = std::string(dir) + "/out.txt";
    // No shell interprets this line: the arguments reach /bin/sh exactly as split,
    // and only the -c script (run by that sh) expands variables.
    const std::string command = "/bin/sh -c \"printf '%s|%s|%s|%s' \\\"$VT_NEXT_GAME\\\" "
                                "\\\"$1\\\" \\\"$2\\\" \\\"$3\\\" > " +
                                out + "\" sh \"two words\" 'q' a;b";
    setenv("VT_RESTART_COMMAND", command.c_str(), 1);
    unsetenv("VT_NEXT_GAME");
    // The expected stderr is empty: a successful restart prints nothing there.
    EXPECT_EXIT(SystemServiceLoadExec("/app0/eboot.bin", nullptr), ::testing::ExitedWithCode(0),
                "");
    std::string got;
    // Polls for up to 500 × 10 ms, about 5 seconds, and stops as soon as the file has content.
    for (int i = 0; i < 500 && got.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        got = ReadFile(out);
    }
    // vx1 is the VT_NEXT_GAME value LoadExec gives the started command even though the test unset
    // it. "two words" arrives as one argument. 'q' keeps its single quotes, and a;b arrives whole,
    // because no shell split the line.
    EXPECT_EQ(got, "vx1|two words|'q'|a;b");
    unsetenv("VT_RESTART_COMMAND");
    // Removes the temporary directory and the output file.
    std::system((std::string("rm -rf ") + dir).c_str());
}

} // namespace
