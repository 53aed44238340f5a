/*
 * Starts and watches child processes on Linux behind a UTF-16 interface. Arguments, paths and
 * environment texts turn into native bytes without loss, because stray bytes travel as lone
 * surrogates. StartWithHandles resolves the program and builds argv and envp. It then moves the
 * three standard descriptors above 2 and calls posix_spawn with file actions and signal
 * attributes, keeping a pidfd when the kernel gives one. RunCapture is built on it: it reads a
 * pipe into lines, then reaps with WaitProcess and closes with CloseProcess. ProcessRunning and
 * ProgramRunning walk /proc, and the Windows quoting helpers only transform text.
 */
#include "launcher/core/process.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher/core/utf.h"

extern char** environ;

namespace kv8l {

namespace {

char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Texts of different length are never equal. Only A–Z fold, so non-ASCII letters must match
// exactly.
bool EqualNoCase(const Wide& a, const Wide& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

// Native (byte) text <-> wide text without loss: bytes that are not part of
// valid UTF-8 travel as the lone surrogates U+DC80..U+DCFF.
Wide NativeToWide(std::string_view bytes) {
    Wide out;
    out.reserve(bytes.size());
    // Each byte of an invalid sequence becomes 0xDC00 plus the byte. A lone 0xE9, for example,
    // becomes U+DCE9.
    utf::DecodeUtf8(bytes, [&](char32_t cp, bool valid, std::size_t offset, std::size_t length) {
        if (valid) {
            utf::AppendUtf16(out, cp);
        } else {
            for (std::size_t i = 0; i < length; ++i) {
                out +=
                    static_cast<char16_t>(0xDC00 + static_cast<unsigned char>(bytes[offset + i]));
            }
        }
    });
    return out;
}

std::string WideToNative(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    utf::DecodeUtf16(text, [&](char32_t cp, bool valid) {
        // Reverses NativeToWide: U+DCE9 turns back into byte 0xE9. Any other invalid unit is
        // written as the replacement character.
        if (!valid && cp >= 0xDC80 && cp <= 0xDCFF) {
            out += static_cast<char>(cp - 0xDC00);
        } else {
            utf::AppendUtf8(out, valid ? cp : utf::kReplacement);
        }
    });
    return out;
}

bool IsExecutableFile(const std::string& path) {
    // stat follows links, so a link to an executable regular file also counts.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// The executable to start: absolute paths as they are, relative paths from the
// current folder, bare names from the launcher's PATH. Empty when not found.
std::string ResolveProgram(const std::string& program) {
    // Any slash makes the text a path, and then PATH is not searched.
    if (program.find('/') != std::string::npos) {
        if (program[0] == '/')
            return program;
        std::error_code ec;
        const fs::path abs = fs::absolute(fs::path(program), ec);
        // If the absolute form cannot be built, the relative text is used as it is, and it then
        // resolves against the current folder.
        return ec ? program : abs.native();
    }
    // An unset PATH gives a null pointer, FindInPath returns empty, and the start fails with
    // ENOENT.
    return FindInPath(program, std::getenv("PATH"));
}

class FdCloser {
public:
    // Holds a reference to the caller's variable and sets it to -1 after closing. In RunCapture
    // the Reaper is destroyed first and also sets readEnd to -1, so the descriptor is never closed
    // twice.
    explicit FdCloser(int& fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int& fd_;
};

} // namespace

std::string FindInPath(const std::string& name, const char* pathVar) {
    if (pathVar == nullptr)
        return {};
    std::string_view rest(pathVar);
    while (true) {
        const std::size_t colon = rest.find(':');
        // substr with npos takes the rest. "a::b" gives the pieces "a", "" and "b", and a trailing
        // colon gives a final empty piece.
        const std::string_view piece = rest.substr(0, colon);
        // An empty piece would mean the current folder: never searched.
        if (!piece.empty()) {
            std::string candidate(piece);
            // Adds a separator only when one is missing, so "/usr/bin" plus "git" gives
            // "/usr/bin/git".
            if (candidate.back() != '/')
                candidate += '/';
            candidate += name;
            if (IsExecutableFile(candidate))
                return candidate;
        }
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

Wide PathArg(const fs::path& path) {
    return NativeToWide(path.native());
}

fs::path ArgPath(const Wide& text) {
    return fs::path(WideToNative(text));
}

bool NoCaseLess::operator()(const Wide& a, const Wide& b) const {
    // Folds before comparing, so "ABC" and "abc" are equivalent, and a shorter prefix sorts first.
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char16_t x, char16_t y) { return FoldAscii(x) < FoldAscii(y); });
}

EnvMap CurrentEnvironment() {
    EnvMap env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        // The search for '=' starts at index 1, so a name beginning with '=' keeps that character.
        // Entries without '=' are skipped, and a later duplicate name overwrites an earlier one.
        const std::size_t eq = text.find('=', 1);
        if (eq == std::string_view::npos)
            continue;
        env[NativeToWide(text.substr(0, eq))] = NativeToWide(text.substr(eq + 1));
    }
    return env;
}

Wide EnvGet(const EnvMap& env, const Wide& name, const Wide& def) {
    const auto it = env.find(name);
    return it == env.end() ? def : it->second;
}

Wide QuoteArg(const Wide& arg) {
    // A non-empty argument with no space, tab, newline, vertical tab or quote passes unchanged. An
    // empty argument becomes "".
    if (!arg.empty() && arg.find_first_of(u" \t\n\v\"") == Wide::npos)
        return arg;
    Wide out;
    out += u'"';
    std::size_t backslashes = 0;
    for (const char16_t c : arg) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            out.append(backslashes * 2 + 1, u'\\');
        } else {
            out.append(backslashes, u'\\');
        }
        out += c;
        backslashes = 0;
    }
    out.append(backslashes * 2, u'\\');
    out += u'"';
    return out;
}

Wide CommandLine(const ArgList& args) {
    Wide out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            out += u' ';
        out += QuoteArg(args[i]);
    }
    return out;
}

// Spaces and tabs outside quotes separate arguments. A run of 2n backslashes before a quote gives
// n backslashes and the quote toggles quoting; a run of 2n+1 gives n backslashes and a literal
// quote. So a\\"b c" gives the single argument a\b c.
ArgList SplitCommandLine(const Wide& line) {
    ArgList args;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (true) {
        while (i < n && (line[i] == u' ' || line[i] == u'\t'))
            ++i;
        if (i >= n)
            break;
        Wide arg;
        bool quoted = false;
        while (i < n) {
            const char16_t c = line[i];
            if (!quoted && (c == u' ' || c == u'\t'))
                break;
            if (c == u'\\') {
                std::size_t count = 0;
                while (i < n && line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                if (i < n && line[i] == u'"') {
                    arg.append(count / 2, u'\\');
                    if (count % 2) {
                        arg += u'"';
                        ++i;
                    }
                    // An even run leaves the quote to toggle below.
                } else {
                    arg.append(count, u'\\');
                }
                continue;
            }
            if (c == u'"') {
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"'; // "" inside quotes is a literal quote
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            arg += c;
            ++i;
        }
        // An argument is pushed even when empty, so "" on its own yields an empty argument.
        args.push_back(std::move(arg));
    }
    return args;
}

// A child killed by signal 9 gives 137. Any other status, such as stopped, gives 0.
int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 0;
}

// Without a pid nothing is waited for. Interrupted waits are retried, and any other failure gives
// 0 and keeps pid.
int WaitProcess(ProcessInfo& info) {
    if (info.pid <= 0)
        return 0;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(info.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != info.pid)
        return 0;
    info.pid = 0; // reaped: the id may be reused from now on
    return ExitCodeOf(status);
}

// Only closes the pidfd. It neither waits for the child nor signals it.
void CloseProcess(ProcessInfo& info) {
    if (info.handle >= 0)
        ::close(info.handle);
    info.handle = -1;
}

bool StartWithHandles(const Wide& program, const ArgList& args, const fs::path& folder,
                      const EnvMap& env, Handle input, Handle output, Handle errorOut,
                      ProcessInfo& info, int* errorCode) {
    auto fail = [&](int code) {
        if (errorCode)
            *errorCode = code;
        return false;
    };
    // Uses the explicit program, else args[0]. If both are empty, the empty text fails with ENOENT
    // below.
    const Wide& programText = program.empty() ? (args.empty() ? program : args[0]) : program;
    const std::string programName = WideToNative(programText);
    // A NUL would cut the C string, so the program would differ from the one named.
    if (programName.empty() || programName.find('\0') != std::string::npos)
        return fail(ENOENT);
    const std::string executable = ResolveProgram(programName);
    if (executable.empty())
        return fail(ENOENT);

    std::vector<std::string> argStore;
    argStore.reserve(args.empty() ? 1 : args.size());
    // With no arguments, argv[0] is the program name, so the child always receives an argv[0].
    if (args.empty())
        argStore.push_back(programName);
    for (const Wide& a : args) {
        argStore.push_back(WideToNative(a));
        // An argument vector cannot carry a NUL; refuse rather than cut.
        if (argStore.back().find('\0') != std::string::npos)
            return fail(EINVAL);
    }
    std::vector<std::string> envStore;
    envStore.reserve(env.size());
    for (const auto& [name, value] : env) {
        std::string entry = WideToNative(name);
        // An envp entry cannot express an empty name, a NUL, or an '=' inside the name, so such
        // names are dropped silently. Values holding a NUL are dropped as well.
        if (entry.empty() || entry.find('\0') != std::string::npos ||
            entry.find('=', 1) != std::string::npos) {
            continue;
        }
        std::string v = WideToNative(value);
        if (v.find('\0') != std::string::npos)
            continue;
        entry += '=';
        entry += v;
        envStore.push_back(std::move(entry));
    }
    // The pointers are taken only after the stores are complete, so no later push_back can move
    // the strings. The stores outlive posix_spawn.
    std::vector<char*> argv, envp;
    for (std::string& a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Copies of the three descriptors at 3 and above, so that placing them on
    // 0, 1 and 2 cannot overwrite one another; /dev/null where one is absent.
    int fds[3] = {-1, -1, -1};
    const Handle given[3] = {input, output, errorOut};
    // Closes the parent's copies on every return, success included. The child receives its own
    // copies through dup2, so the parent no longer needs them.
    struct Cleanup {
        int* fds;
        ~Cleanup() {
            for (int i = 0; i < 3; ++i) {
                if (fds[i] >= 0)
                    ::close(fds[i]);
            }
        }
    } cleanup{fds};
    for (int i = 0; i < 3; ++i) {
        if (given[i] >= 0) {
            fds[i] = ::fcntl(given[i], F_DUPFD_CLOEXEC, 3);
        } else {
            // /dev/null may land on 0, 1 or 2 when the launcher has those closed, so it is moved
            // to 3 or above like the given descriptors.
            fds[i] = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            if (fds[i] >= 0 && fds[i] < 3) {
                const int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
                ::close(fds[i]);
                fds[i] = moved;
            }
        }
        if (fds[i] < 0)
            return fail(errno);
    }

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return fail(ENOMEM);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return fail(ENOMEM);
    }
    int rc = 0;
    // The executable was made absolute above whenever fs::absolute succeeded, so the change of
    // folder inside the child does not change which program runs.
    if (!folder.empty())
        rc = posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    // Because every source is at 3 or above, no dup2 overwrites a later source. dup2 clears
    // close-on-exec on the target, so 0 to 2 survive the exec.
    for (int i = 0; i < 3 && rc == 0; ++i)
        rc = posix_spawn_file_actions_adddup2(&actions, fds[i], i);
    // Closes every descriptor from 3 up in the child, including the copies, so only 0 to 2 are
    // inherited.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // The child starts with default signal handling and no blocked signals.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0)
        rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and default set take effect only with these two flags.
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    if (rc == 0)
        rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno, so rc itself is the code
    // reported.
    if (rc != 0)
        return fail(rc);

    info.pid = pid;
    // When pidfd_open fails, the handle stays negative. The start still counts as successful, but
    // SignalProcess then returns false. Close-on-exec keeps this pidfd out of later children.
    info.handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (info.handle >= 0)
        ::fcntl(info.handle, F_SETFD, FD_CLOEXEC);
    return true;
}

int RunCapture(const ArgList& args, const fs::path& folder, const EnvMap& env,
               const LineCallback& onLine, std::string* error) {
    if (args.empty())
        return -1;
    int pipeFds[2];
    // Close-on-exec on both ends keeps the pipe out of other children. This child receives the
    // write end only through dup2.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        if (error)
            *error = "CreatePipe failed";
        return -1;
    }
    int readEnd = pipeFds[0];
    int writeEnd = pipeFds[1];
    FdCloser closeRead(readEnd);
    // When /dev/null cannot be opened here, kNoHandle is passed and StartWithHandles tries
    // /dev/null itself.
    int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    EnvMap childEnv = env;
    childEnv[u"PYTHONIOENCODING"] = u"utf-8";
    childEnv[u"PYTHONUNBUFFERED"] = u"1";

    ProcessInfo info;
    int code = 0;
    const bool started =
        StartWithHandles(args[0], args, folder, childEnv, nul < 0 ? kNoHandle : nul, writeEnd,
                         writeEnd, info, &code);
    ::close(writeEnd);
    if (nul >= 0)
        ::close(nul);
    if (!started) {
        if (error)
            *error = "cannot start " + Narrow(args[0]) + " (error " + std::to_string(code) + ")";
        return -1;
    }

    // Reap the child however this function is left.
    struct Reaper {
        ProcessInfo& info;
        int& readEnd;
        bool done = false;
        ~Reaper() {
            if (done)
                return;
            if (readEnd >= 0)
                ::close(readEnd);
            readEnd = -1;
            WaitProcess(info);
            CloseProcess(info);
        }
    } reaper{info, readEnd};

    std::string pending;
    std::size_t scanned = 0; // bytes of `pending` known to hold no line feed
    std::vector<char> buffer(65536);
    for (;;) {
        const ssize_t n = ::read(readEnd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // A read error other than an interrupt ends reading just like end of file.
            break;
        }
        if (n == 0)
            break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        // Sends each complete line and keeps the unfinished tail. For "ab\r\ncd" it sends "ab"
        // without the carriage return, then keeps "cd" with scanned at 2.
        std::size_t start = 0;
        for (;;) {
            const std::size_t lf = pending.find('\n', scanned);
            if (lf == std::string::npos) {
                scanned = pending.size();
                break;
            }
            std::size_t end = lf;
            if (end > start && pending[end - 1] == '\r')
                --end;
            if (onLine)
                onLine(pending.substr(start, end - start));
            start = lf + 1;
            scanned = start;
        }
        if (start > 0) {
            pending.erase(0, start);
            scanned -= start;
        }
    }
    // Text after the last line feed reaches onLine as a final line, with any trailing carriage
    // return left in.
    if (!pending.empty() && onLine)
        onLine(pending);
    ::close(readEnd);
    readEnd = -1;
    const int exitCode = WaitProcess(info);
    CloseProcess(info);
    reaper.done = true;
    return exitCode;
}

namespace {

/// Calls `visit` with "/proc/<id>" of each process that has not ended (one that has ended but is
/// not reaped yet does not run) until it returns true; true when one did.
template <typename Visit>
bool AnyLiveProcess(Visit visit) {
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return false;
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(proc);
        if (!entry)
            break;
        const char* id = entry->d_name;
        // Only all-digit names without a leading zero are process ids. Entries such as "self" are
        // skipped.
        if (*id < '1' || *id > '9' || std::strspn(id, "0123456789") != std::strlen(id))
            continue;
        const std::string base = std::string("/proc/") + id;
        std::string stat;
        if (!ReadText(base + "/stat", stat))
            continue;
        // The command name inside the parentheses may contain ')' or spaces, so the last ')' is
        // used. The state letter follows two characters later, and 'Z' marks an unreaped process.
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] == 'Z')
            continue;
        found = visit(base);
    }
    ::closedir(proc);
    return found;
}

/// The target of a process's "exe" link without the kernel's " (deleted)" suffix; `deleted` tells
/// whether it had one. Empty when the link cannot be read (another user's process).
std::string ExePath(const std::string& base, bool* deleted = nullptr) {
    char link[4096];
    // One byte is kept in reserve. For another user's process readlink fails, and the result is
    // empty.
    const ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof(link) - 1);
    if (n <= 0)
        return {};
    std::string exe(link, static_cast<std::size_t>(n));
    const std::string suffix = " (deleted)";
    const bool gone = exe.size() > suffix.size() &&
                      exe.compare(exe.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (gone)
        exe.resize(exe.size() - suffix.size());
    if (deleted)
        *deleted = gone;
    return exe;
}

} // namespace

bool ProcessRunning(const Wide& name) {
    const std::string wanted = WideToNative(name);
    return AnyLiveProcess([&](const std::string& base) {
        const std::string exe = ExePath(base);
        if (!exe.empty()) {
            const std::size_t slash = exe.rfind('/');
            // Only the part after the last slash is compared, so the folder does not matter.
            return EqualNoCase(NativeToWide(exe.substr(slash == std::string::npos ? 0 : slash + 1)),
                               name);
        }
        // Another user's process: the kernel's command name, cut to 15 bytes.
        std::string comm;
        if (!ReadText(base + "/comm", comm))
            return false;
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        // The kernel stores at most 15 bytes of the command name, so the wanted name is cut the
        // same way before comparing.
        const std::string cut = wanted.substr(0, 15);
        return EqualNoCase(NativeToWide(comm), NativeToWide(cut));
    });
}

bool ProgramRunning(const fs::path& program) {
    struct stat target {};
    // Device and inode identify the file even when it was reached through a link or another path.
    // If stat fails, only the deleted-path check can match.
    const bool haveTarget = ::stat(program.c_str(), &target) == 0;
    std::error_code ec;
    const fs::path absolute = fs::absolute(program, ec);
    // Normalized and absolute, so it can be compared with the kernel's link text, which is an
    // absolute path.
    const std::string wantedPath = ec ? program.native() : absolute.lexically_normal().native();
    return AnyLiveProcess([&](const std::string& base) {
        struct stat exe {};
        if (haveTarget && ::stat((base + "/exe").c_str(), &exe) == 0 &&
            exe.st_dev == target.st_dev && exe.st_ino == target.st_ino) {
            return true;
        }
        // The program's file was replaced while this process ran from the old one.
        bool deleted = false;
        const std::string path = ExePath(base, &deleted);
        // Only a process whose link carries " (deleted)" is matched by path. This catches a
        // program whose file was replaced after it started.
        return deleted && path == wantedPath;
    });
}

bool SignalProcess(const ProcessInfo& info, int signal) {
    if (info.handle < 0)
        return false;
    // The pidfd names only this child, so a reused process id cannot receive the signal.
    return ::syscall(SYS_pidfd_send_signal, info.handle, signal, nullptr, 0) == 0;
}

void OpenInShell(const fs::path& path) {
    ProcessInfo info;
    const ArgList args = {u"xdg-open", NativeToWide(path.native())};
    if (!StartWithHandles(Wide(), args, fs::path(), CurrentEnvironment(), kNoHandle, kNoHandle,
                          kNoHandle, info)) {
        return;
    }
    // A detached thread waits for xdg-open so it does not stay a zombie. It owns its own copy of
    // info.
    std::thread([info]() mutable {
        WaitProcess(info);
        CloseProcess(info);
    }).detach();
}

} // namespace kv8l
