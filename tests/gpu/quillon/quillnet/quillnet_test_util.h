#pragma once

// The scripted QuillNet server of the online tests (tests/data/quillnet/quillnet_server.py)
// run as a child process on loopback: the scenario goes in as a JSON file, every packet
// the server receives comes back through a JSON-lines log. The server is killed and
// reaped when the object goes.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/types.h"
#include "tests/support/loopback_port.h"

extern char** environ;

namespace quillnettest {

using Json = nlohmann::json;

inline std::string Hex(const std::vector<u8>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (u8 b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

inline std::vector<u8> Unhex(const std::string& text) {
    std::vector<u8> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

/// Actions of a plain successful sign-in: handshake v1, login, token, features.
/// (A login reply whose message holds only defaults serializes to nothing and counts as
/// unreadable, so the default one carries a user id.)
inline Json
SignInActions(Json login = {{"error", 0}, {"msg", {"LoginReply", {{"user_id", "1"}}}}},
              Json token = {{"error", 0}, {"msg", {"GetTokenReply", {{"token", "tok-abc"}}}}},
              Json features = {{"error", 0},
                               {"msg", {"ServerFeaturesReply", {{"matching2_enabled", true}}}}}) {
    return Json::array(
        {{{"server_info", 1}},
         {{"signin", {{"login", login}, {"token", token}, {"features", features}}}}});
}

/// Appends actions to an action list.
inline Json Then(Json actions, const Json& more) {
    for (const auto& a : more) {
        actions.push_back(a);
    }
    return actions;
}

/// Keeps the connection open, logging what arrives, until the client closes it.
inline Json Serve(Json replies = Json::object()) {
    return Json::array({{{"serve", replies}}});
}

class ScriptedServer {
public:
    explicit ScriptedServer(const Json& connections) {
        static int counter = 0;
        folder = std::filesystem::temp_directory_path() /
                 ("kv8-quillnet-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(folder);
        scenario_path = (folder / "scenario.json").string();
        log_path = (folder / "log.jsonl").string();
        std::ofstream(scenario_path) << Json{{"connections", connections}}.dump();
        std::ofstream(log_path).close();

        int out[2];
        if (pipe(out) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {
            KV8_PYTHON,
            "-u",
            std::string(KV8_TEST_DATA_DIR) + "/quillnet/quillnet_server.py",
            QUILLNET_PYTHON_DIR,
            scenario_path,
            log_path};
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid, KV8_PYTHON, &actions, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        FILE* stream = fdopen(out[0], "r");
        char line[64] = {};
        if (stream != nullptr && fgets(line, sizeof(line), stream) != nullptr) {
            port = static_cast<u16>(std::atoi(line));
        }
        if (stream != nullptr) {
            fclose(stream);
        }
    }
    ~ScriptedServer() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    u16 Port() const {
        return port;
    }

    /// Every log entry so far.
    std::vector<Json> Log() const {
        std::vector<Json> entries;
        std::ifstream in(log_path);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty()) {
                entries.push_back(Json::parse(line, nullptr, false));
            }
        }
        return entries;
    }

    /// The packets received (log entries with a command), in order.
    std::vector<Json> Packets() const {
        std::vector<Json> packets;
        for (auto& e : Log()) {
            if (e.contains("cmd")) {
                packets.push_back(e);
            }
        }
        return packets;
    }

    /// Waits until the predicate holds for the log (polled every 10 ms).
    bool WaitFor(const std::function<bool(const std::vector<Json>&)>& predicate,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            if (predicate(Log())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return predicate(Log());
    }

    /// Waits until a packet of the command has arrived; returns it (null when none came).
    Json WaitForCommand(int command,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        Json found;
        WaitFor(
            [&](const std::vector<Json>& log) {
                for (const auto& e : log) {
                    if (e.contains("cmd") && e["cmd"] == command) {
                        found = e;
                        return true;
                    }
                }
                return false;
            },
            timeout);
        return found;
    }

    /// Number of connections the server accepted.
    int Accepted() const {
        int n = 0;
        for (auto& e : Log()) {
            if (e.value("event", "") == "accepted") {
                ++n;
            }
        }
        return n;
    }

private:
    std::filesystem::path folder;
    std::string scenario_path;
    std::string log_path;
    pid_t pid = -1;
    u16 port = 0;
};

/// Occurrences of a text in another.
inline int CountOf(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

/// Captures what the process writes to standard error (the class-layer log) while alive.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        path = std::filesystem::temp_directory_path() /
               ("kv8-quillnet-stderr-" + std::to_string(getpid()) + ".txt");
        saved = dup(2);
        FILE* f = std::fopen(path.c_str(), "w");
        dup2(fileno(f), 2);
        std::fclose(f);
    }
    ~StderrCapture() {
        Restore();
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
    /// Ends the capture and returns the text.
    std::string Text() {
        Restore();
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void Restore() {
        if (saved >= 0) {
            std::fflush(stderr);
            dup2(saved, 2);
            close(saved);
            saved = -1;
        }
    }
    std::filesystem::path path;
    int saved = -1;
};

} // namespace quillnettest
