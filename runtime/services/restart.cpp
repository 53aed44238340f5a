// Restart of the host through the launcher's restart command, started
// directly (no shell) after splitting it with the Windows command-line rules.

#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "common/exit_hooks.h"
#include "runtime/services/content.h"
#include "runtime/services/services.h"

extern char** environ;

namespace Kv8Services {

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

std::vector<std::string> SplitCommandLine(const char* command_line) {
    std::vector<std::string> args;
    if (command_line == nullptr) {
        return args;
    }
    const char* p = command_line;
    while (IsBlank(*p)) {
        ++p;
    }
    if (*p == '\0') {
        return args;
    }
    // The program name: quotes group, backslashes are plain characters.
    {
        std::string program;
        bool quoted = false;
        for (; *p != '\0'; ++p) {
            if (*p == '"') {
                quoted = !quoted;
                continue;
            }
            if (!quoted && IsBlank(*p)) {
                break;
            }
            program += *p;
        }
        args.push_back(program);
    }
    // Later arguments: 2n backslashes before a quote give n and the quote
    // toggles quoting; 2n+1 give n and a literal quote; "" inside quotes gives
    // a literal quote; other backslashes are plain characters.
    for (;;) {
        while (IsBlank(*p)) {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        std::string arg;
        bool quoted = false;
        for (;;) {
            bool copy = true;
            std::size_t slashes = 0;
            while (*p == '\\') {
                ++p;
                ++slashes;
            }
            if (*p == '"') {
                if (slashes % 2 == 0) {
                    if (quoted && p[1] == '"') {
                        ++p; // "" inside quotes: one literal quote
                    } else {
                        copy = false;
                        quoted = !quoted;
                    }
                }
                slashes /= 2;
            }
            arg.append(slashes, '\\');
            if (*p == '\0' || (!quoted && IsBlank(*p))) {
                break;
            }
            if (copy) {
                arg += *p;
            }
            ++p;
        }
        args.push_back(arg);
    }
    return args;
}

namespace {

[[noreturn]] void Restart(Common::HostEnd end) {
    std::fflush(nullptr);
    std::printf("Runtime: restarting through run.py\n");
    std::fflush(stdout);
    const char* command = std::getenv("VT_RESTART_COMMAND");
    if (command == nullptr || command[0] == '\0') {
        Kv8Content::Stop(1, "runtime_restart: VT_RESTART_COMMAND is not set\n");
    }
    std::vector<std::string> args = SplitCommandLine(command);
    // What the host holds outside the process is given back before the next one starts.
    Common::RunHostExitHooks(end);
    int error = EINVAL;
    if (!args.empty()) {
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // The child inherits the host's standard handles and environment
        // (VT_NEXT_GAME included).
        pid_t child;
        error = posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ);
    }
    if (error != 0) {
        Kv8Content::Stop(1, "runtime_restart: CreateProcess failed (%lu)\n",
                         static_cast<unsigned long>(error));
    }
    std::fflush(nullptr);
    _exit(0);
}

} // namespace

void RestartThroughCommand() {
    Restart(Common::HostEnd::Game);
}

void RestartForPlayer() {
    Restart(Common::HostEnd::Player);
}

} // namespace Kv8Services
