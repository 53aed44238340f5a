// Play Korvath 8: starts KV8Launcher from this program's own folder in play
// mode with the saved settings, passes its own arguments on unchanged, waits
// for it and ends with its exit code. It reads and writes no file.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    std::string self(32768, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0 || n >= static_cast<ssize_t>(self.size())) {
        return 1;
    }
    self.resize(static_cast<std::size_t>(n));
    const std::size_t slash = self.rfind('/');
    const std::string dir = slash == std::string::npos ? self : self.substr(0, slash);
    const std::string exe = dir + "/KV8Launcher";

    std::vector<std::string> args = {exe, "--play"};
    for (int i = 1; i < argc; ++i) {
        args.emplace_back(argv[i]);
    }
    std::vector<char*> argvOut;
    for (std::string& a : args) {
        argvOut.push_back(a.data());
    }
    argvOut.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argvOut.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        std::fprintf(stderr, "Korvath 8: KV8Launcher was not found next to this file.\n");
        return 1;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid) {
        return 0;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
}
