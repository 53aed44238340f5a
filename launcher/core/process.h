// Child processes: the environment as a map, Windows command-line quoting
// (for texts handed to other programs), a runner that captures output lines,
// the low-level start with explicit standard handles and environment, and a
// check whether a program is running.
//
// Children are always started from an argument vector (posix_spawn); no shell
// ever sees an argument.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

#include "launcher/core/text.h"

namespace kv8l {

// Case-insensitive order of wide texts in which only ASCII letters fold.
struct NoCaseLess {
    bool operator()(const Wide& a, const Wide& b) const;
};

// Order of environment names. Linux names are case-sensitive (http_proxy and
// HTTP_PROXY are two variables), so names compare code unit by code unit.
struct EnvLess {
    bool operator()(const Wide& a, const Wide& b) const {
        return a < b;
    }
};

using EnvMap = std::map<Wide, Wide, EnvLess>;
using ArgList = std::vector<Wide>;
// One line of UTF-8 text without its line end; may be empty.
using LineCallback = std::function<void(const std::string&)>;

// A file descriptor; kNoHandle when absent.
using Handle = int;
inline constexpr Handle kNoHandle = -1;

// A started child. `handle` is a pidfd when the system offers one, else -1.
struct ProcessInfo {
    pid_t pid = 0;
    int handle = -1;
};

// A path as an argument or environment text, byte for byte: bytes that are not
// UTF-8 travel as the lone surrogates U+DC80..U+DCFF and come back unchanged.
Wide PathArg(const fs::path& path);
fs::path ArgPath(const Wide& text);

// The process environment. Bytes that are not UTF-8 survive the round trip
// to a child's environment unchanged.
EnvMap CurrentEnvironment();
Wide EnvGet(const EnvMap& env, const Wide& name, const Wide& def);

// Quoting and splitting by the rules of the Windows command-line splitter
// (used for command texts that other programs split, e.g. the restart command).
Wide QuoteArg(const Wide& arg);
Wide CommandLine(const ArgList& args);
ArgList SplitCommandLine(const Wide& line);

// Runs args[0] with the whole list as its arguments in `folder` (the current
// folder when empty) with `env` plus PYTHONIOENCODING=utf-8 and
// PYTHONUNBUFFERED=1; standard input is /dev/null, standard output and error
// go to one pipe whose lines reach `onLine` on the calling thread. The pipe is
// drained to its end before the child is waited for. Gives the exit code
// (128 + signal number for a child ended by a signal), or -1 with `error` set
// when nothing could be started (an empty list leaves `error` alone).
int RunCapture(const ArgList& args, const fs::path& folder, const EnvMap& env,
               const LineCallback& onLine, std::string* error = nullptr);

// The first executable regular file `name` in the folders of `pathVar` (a
// PATH value; empty pieces, which would mean the current folder, are
// skipped). Empty when none or when `pathVar` is null.
std::string FindInPath(const std::string& name, const char* pathVar);

// Starts `program` (args[0] when empty; a name without '/' is looked up in the
// launcher's PATH, a relative path is taken from the launcher's current folder)
// with the argument vector `args`, working folder `folder` (the launcher's own
// when empty) and exactly the environment `env`. The three descriptors become
// the child's standard input, output and error (/dev/null where absent); no
// other descriptor is inherited. On failure gives false and, when given,
// stores the errno value in `errorCode`. The caller reaps the child
// (WaitProcess) and closes `info` (CloseProcess).
bool StartWithHandles(const Wide& program, const ArgList& args, const fs::path& folder,
                      const EnvMap& env, Handle input, Handle output, Handle errorOut,
                      ProcessInfo& info, int* errorCode = nullptr);

// Waits for the child and gives its exit code (128 + signal for a signal).
int WaitProcess(ProcessInfo& info);
void CloseProcess(ProcessInfo& info);
// Maps a waitpid status to an exit code as above.
int ExitCodeOf(int waitStatus);

// Whether a live process runs a program with this file name (compared
// without regard to ASCII case; the folder is not compared).
bool ProcessRunning(const Wide& name);

// Whether a live process of this user runs this program file: its executable
// is the same file (device and inode), or was this path before the file was
// replaced or deleted. Other programs with the same file name do not count.
bool ProgramRunning(const fs::path& program);

// Sends a signal through the process's pidfd, which names this child and no
// other even after its id was reused. False when the child has ended or no
// pidfd exists.
bool SignalProcess(const ProcessInfo& info, int signal);

// Opens a file or folder with the desktop's default program (xdg-open).
void OpenInShell(const fs::path& path);

} // namespace kv8l
