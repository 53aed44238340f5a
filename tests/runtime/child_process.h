#pragma once

// Runs a program in a child process and collects its exit status and output.

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

struct ChildResult {
    int exit_code = -1; // -1 when ended by a signal
    int signal = 0;
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs the program; when `marker` is given, `action` gets the child's process id as soon as
// the marker shows in its standard output (polled every 20 ms, for at most a minute).
inline ChildResult RunChild(const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {},
                            const std::string& marker = {},
                            const std::function<void(pid_t)>& action = {}) {
    char out_path[] = "/tmp/kv8_child_out_XXXXXX";
    char err_path[] = "/tmp/kv8_child_err_XXXXXX";
    int out_fd = mkstemp(out_path);
    int err_fd = mkstemp(err_path);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        for (const std::string& e : env) {
            putenv(const_cast<char*>(e.c_str()));
        }
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    if (!marker.empty()) {
        for (int i = 0; i < 3000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            if (ReadWholeFile(out_path).find(marker) != std::string::npos) {
                action(pid);
                break;
            }
            usleep(20000);
        }
    }
    if (!ended) {
        waitpid(pid, &status, 0);
    }
    close(out_fd);
    close(err_fd);
    ChildResult r;
    if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signal = WTERMSIG(status);
    }
    r.out = ReadWholeFile(out_path);
    r.err = ReadWholeFile(err_path);
    unlink(out_path);
    unlink(err_path);
    return r;
}
