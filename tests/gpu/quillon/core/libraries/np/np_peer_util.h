/*
 * Runs a peer program as a child process whose standard input and output are two pipes held by
 * PeerProcess. Send writes one command a line. WaitFor, Drain and Count work on the JSON objects
 * that ReadMore has split off the output, kept in arrival order in `lines`. PeerEnv builds the
 * variables passed to the constructor. The child's lifetime follows the object's: the destructor
 * sends quit, waits, and kills the child if it lingers.
 */
#pragma once

// Runs np_peer (the matchmaking peer program) as a child process: commands go to its
// standard input, its JSON lines are collected from its standard output. The child is
// asked to quit, then killed if it does not, when the object goes.

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/types.h"
#include "tests/gpu/quillon/quillnet/quillnet_test_util.h"
#include "tests/support/loopback_port.h"

// The process environment. The constructor copies it into the child's, except for keys that the
// given map replaces.
extern char** environ;

namespace nptest {

/// The environment of a peer program signed in as `npid` to the scripted server, its P2P
/// transport bound to loopback on a free port.
inline std::map<std::string, std::string> PeerEnv(const quillnettest::ScriptedServer& server,
                                                  const std::string& npid) {
    // Each call picks a new free UDP loopback port for the P2P transport. The password comes from
    // the NPID: for example, "alice" gives "pw-alice".
    return {{"VT_ONLINE", "1"},
            {"VT_QUILLNET_NPID", npid},
            {"VT_QUILLNET_PASSWORD", "pw-" + npid},
            {"VT_QUILLNET_SERVER", "127.0.0.1:" + std::to_string(server.Port())},
            {"VT_UPNP", "0"},
            {"QUILLON_P2P_BIND", "127.0.0.1"},
            {"QUILLON_P2P_PORT", std::to_string(TestSupport::UnusedLoopbackPort(SOCK_DGRAM))}};
}

// Owns one child, its pid and the two pipe ends, which is why copying is deleted. Output that is
// not a JSON object goes to `other` instead of `lines`.
class PeerProcess {
public:
    using Json = nlohmann::json;

    /// Starts np_peer with this process's environment, the given variables replacing or
    /// adding to it.
    PeerProcess(const std::string& program, const std::map<std::string, std::string>& env) {
        std::vector<std::string> vars;
        // An inherited entry whose key appears in `env` is skipped, so the given value replaces it
        // rather than appearing twice. Entries with no '=' are kept as they are.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos && env.count(entry.substr(0, eq)) != 0) {
                continue;
            }
            vars.push_back(entry);
        }
        for (const auto& [key, value] : env) {
            vars.push_back(key + "=" + value);
        }
        // The envp pointers point into the strings held by `vars`, which stay alive until
        // posix_spawn has copied them.
        std::vector<char*> envp;
        for (auto& v : vars) {
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);
        int in[2];
        int out[2];
        // If a pipe cannot be made, the object is left with pid and both descriptors at -1, so the
        // destructor neither sends quit nor closes anything.
        if (pipe(in) != 0 || pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // In the child, the read end of `in` becomes stdin and the write end of `out` becomes
        // stdout. The parent's ends are closed there, so the child sees end of input once the
        // parent closes to_child.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string path = program;
        // posix_spawn takes non-const char* arguments, so argv[0] points into a local copy of the
        // path.
        char* argv[] = {path.data(), nullptr};
        // A failed spawn leaves pid at -1. The pipes are still kept, but the destructor will not
        // wait on a child.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends. If it kept out[1] open, read on from_child could
        // never return 0 after the child exits.
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        from_child = out[0];
    }
    ~PeerProcess() {
        if (pid > 0) {
            Send("quit");
            // Polls every 10 ms for up to 10 seconds for the child to exit after quit. After that
            // it sends SIGKILL and does a blocking waitpid to reap it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (to_child >= 0) {
            close(to_child);
        }
        if (from_child >= 0) {
            close(from_child);
        }
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void Send(const std::string& command) {
        // The driver reads one command per line, so a newline is appended. A short or failed write
        // is ignored.
        const std::string line = command + "\n";
        if (to_child >= 0) {
            [[maybe_unused]] const auto n = write(to_child, line.data(), line.size());
        }
    }

    /// The first line (seen before or arriving within the limit) that satisfies the test.
    std::optional<Json> WaitFor(const std::function<bool(const Json&)>& test,
                                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // `i` carries over between reads, so each line is tested only once per call. Lines are
        // never removed, so a later call searches from the start and can return the same line
        // again.
        std::size_t i = 0;
        while (true) {
            for (; i < lines.size(); ++i) {
                if (test(lines[i])) {
                    return lines[i];
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            // Ends with nullopt when the limit has passed, or when ReadMore fails because of a
            // timeout, a poll error, or end of output.
            if (left.count() <= 0 || !ReadMore(left)) {
                return std::nullopt;
            }
        }
    }

    /// Reads whatever arrives within the time (to count lines afterwards).
    void Drain(std::chrono::milliseconds time) {
        // Keeps reading until the time runs out or the output ends. Every parsed object is added
        // to `lines`.
        const auto end = std::chrono::steady_clock::now() + time;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadMore(left)) {
                return;
            }
        }
    }

    // Counts only lines already collected; nothing is read here. Call Drain first to include late
    // output.
    std::size_t Count(const std::function<bool(const Json&)>& test) const {
        std::size_t n = 0;
        for (const auto& line : lines) {
            n += test(line) ? 1 : 0;
        }
        return n;
    }

    std::vector<Json> lines;
    std::vector<std::string> other;

private:
    // Returns true only after at least one new object line has arrived. Several lines, or part of
    // one, may come in one read. A trailing partial line stays in `pending` until a later read
    // completes it.
    bool ReadMore(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const std::size_t before = lines.size();
        while (lines.size() == before) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd p{from_child, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buffer[4096];
            const ssize_t n = read(from_child, buffer, sizeof(buffer));
            // A read of 0 means the child closed its stdout, usually because it exited.
            if (n <= 0) {
                return false;
            }
            pending.append(buffer, static_cast<std::size_t>(n));
            for (auto at = pending.find('\n'); at != std::string::npos; at = pending.find('\n')) {
                const std::string line = pending.substr(0, at);
                pending.erase(0, at + 1);
                // Parsing with no callback and exceptions off gives a discarded value for invalid
                // text. Only objects are kept: a line such as "5" is valid JSON but still goes to
                // `other`, and empty lines are dropped.
                Json parsed = Json::parse(line, nullptr, false);
                if (parsed.is_object()) {
                    lines.push_back(std::move(parsed));
                } else if (!line.empty()) {
                    other.push_back(line); // anything else the program printed
                }
            }
        }
        return true;
    }

    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string pending;
};

} // namespace nptest
