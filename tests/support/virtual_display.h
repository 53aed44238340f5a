#pragma once

// A private X display for tests that open windows: an Xvfb of its own on a free display number,
// so that no other test's window covers what the test reads from the screen.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

/// A private Xvfb on a free display number; stopped by its process id.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const char* screen = "2560x1440x24") {
        for (int n = 130 + static_cast<int>(getpid() % 70), tries = 0; tries < 70; ++tries) {
            const int number = 130 + (n - 130 + tries) % 70;
            if (std::filesystem::exists("/tmp/.X" + std::to_string(number) + "-lock")) {
                continue;
            }
            const std::string display = ":" + std::to_string(number);
            pid = fork();
            if (pid == 0) {
                std::freopen("/dev/null", "w", stdout);
                std::freopen("/dev/null", "w", stderr);
                execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
            for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1; // lost the race for this number
                    break;
                }
                usleep(50'000);
            }
            if (pid > 0 && std::filesystem::exists(socket)) {
                name = display;
                return;
            }
            Stop();
        }
    }
    ~VirtualDisplay() {
        Stop();
    }
    const std::string& Name() const {
        return name;
    }

private:
    void Stop() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    pid_t pid = -1;
    std::string name;
};

} // namespace TestSupport
