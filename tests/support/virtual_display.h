#pragma once

// A private X display for tests that open windows: an Xvfb of its own on a display number the
// server picks itself (-displayfd), so that no other test's window covers what the test reads
// from the screen and two tests starting at once never share a server.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace TestSupport {

/// A private Xvfb; stopped by its process id. `Name()` is empty when no server could start.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const char* screen = "2560x1440x24") {
        for (int attempt = 0; attempt < 3 && name.empty(); ++attempt) {
            Start(screen);
        }
    }
    ~VirtualDisplay() {
        Stop();
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    const std::string& Name() const {
        return name;
    }

private:
    void Start(const char* screen) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::freopen("/dev/null", "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid < 0) {
            close(fds[0]);
            return;
        }
        // The server writes its display number and a newline once it accepts connections.
        std::string number;
        char c = 0;
        pollfd pfd{fds[0], POLLIN, 0};
        while (number.size() < 8) {
            const int ready = poll(&pfd, 1, 10'000);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || read(fds[0], &c, 1) != 1 || c == '\n') {
                break;
            }
            number.push_back(c);
        }
        close(fds[0]);
        if (c == '\n' && !number.empty()) {
            name = ":" + number;
            return;
        }
        Stop();
    }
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
