#pragma once

// Helpers of the network tests: Python peers on loopback, guest address records and
// a wall-clock stopwatch.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/libraries/network/sockets.h"

extern char** environ;

namespace nettest {

/// The network library's error code for the net error number n.
constexpr s32 Code(int n) {
    return static_cast<s32>(0x80410100u | static_cast<unsigned>(n));
}

/// A Python process running a script; its first output line is read on demand (servers
/// print their port). The process is killed and reaped when the object goes.
class PythonPeer {
public:
    PythonPeer(const std::string& script, const std::vector<std::string>& args = {}) {
        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> argv_s = {KV8_PYTHON, "-u", "-c", script};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid, KV8_PYTHON, &actions, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        stream = fdopen(out[0], "r");
    }
    ~PythonPeer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stream != nullptr) {
            fclose(stream);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    /// The next output line without its line feed ("" at the end).
    std::string Line() {
        char buffer[4096];
        if (stream == nullptr || fgets(buffer, sizeof(buffer), stream) == nullptr) {
            return {};
        }
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        return line;
    }
    /// Waits for the process to end; its exit code (-1 when killed).
    int Wait() {
        int status = 0;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid) {
            return -1;
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid = -1;
    FILE* stream = nullptr;
};

/// A guest IPv4 address (port in host order here, stored in network order).
inline Libraries::Net::OrbisNetSockaddr GuestAddr(const char* ip, u16 port, u16 vport = 0) {
    Libraries::Net::OrbisNetSockaddr a{};
    a.sa_len = 16;
    a.sa_family = 2;
    const u16 p = htons(port);
    std::memcpy(a.sa_data, &p, 2);
    inet_pton(AF_INET, ip, a.sa_data + 2);
    const u16 v = htons(vport);
    std::memcpy(a.sa_data + 6, &v, 2);
    return a;
}

inline u16 GuestPort(const Libraries::Net::OrbisNetSockaddr& a) {
    u16 p;
    std::memcpy(&p, a.sa_data, 2);
    return ntohs(p);
}

inline u16 GuestVport(const Libraries::Net::OrbisNetSockaddr& a) {
    u16 p;
    std::memcpy(&p, a.sa_data + 6, 2);
    return ntohs(p);
}

inline double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace nettest
