/*
 * Checks the process helpers: quoting and splitting of command lines, the environment map, and
 * `RunCapture`. `RunCapture` starts a program, passes each line of its stdout and stderr to a
 * callback, and returns the exit status, or -1 when the start fails. `StartWithHandles` starts a
 * program on given descriptors. The caller then calls `WaitProcess` to get the status and
 * `CloseProcess` afterwards. `ProcessRunning` looks processes up by file name, and `OpenInShell`
 * hands a path to `xdg-open`. Many cases run `python3 -c` scripts through `PythonArgs`, so the
 * child's view can be printed and compared.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "launcher/core/json.h"
#include "launcher/core/process.h"
#include "test_util.h"

namespace {

using kv8l::ArgList;
using kv8l::Widen;
using kv8test::TempDir;
namespace fs = std::filesystem;

// Collects every line the callback receives. `code` receives `RunCapture`'s return value. `error`,
// when given, receives its start-failure text.
std::vector<std::string> Capture(const ArgList& args, const fs::path& folder,
                                 const kv8l::EnvMap& env, int& code, std::string* error = nullptr) {
    std::vector<std::string> lines;
    code = kv8l::RunCapture(
        args, folder, env, [&](const std::string& l) { lines.push_back(l); }, error);
    return lines;
}

// The python path serves as both the program and argv[0]. Extra strings follow the script, so the
// child sees them as `sys.argv[1:]`.
ArgList PythonArgs(const std::string& script, std::initializer_list<std::string> extra = {}) {
    ArgList args = {Widen(kv8test::Python3()), u"-c", Widen(script)};
    for (const auto& e : extra)
        args.push_back(Widen(e));
    return args;
}

TEST(QuoteArg, Table) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"word", u"word"},
        {u"", u"\"\""},
        {u"two words", u"\"two words\""},
        {u"C:\\Program Files\\KV8\\", u"\"C:\\Program Files\\KV8\\\\\""},
        {u"a\\\"b", u"\"a\\\\\\\"b\""},
        {u"no\\space\\", u"no\\space\\"},
        {u"tab\there", u"\"tab\there\""},
        {u"v\vt", u"\"v\vt\""},
        {u"q\"", u"\"q\\\"\""},
        {u"a\\\\ b", u"\"a\\\\ b\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv8l::QuoteArg(c.in), c.out) << kv8l::Narrow(c.in);
    // Quoted arguments are joined with single spaces, and an empty list gives empty text.
    EXPECT_EQ(kv8l::CommandLine({}), u"");
    EXPECT_EQ(kv8l::CommandLine({u"/opt/kv8/KV8Launcher", u"--play", u"--restarted"}),
              u"/opt/kv8/KV8Launcher --play --restarted");
}

// `SplitCommandLine` undoes `CommandLine`, both for the whole list and for each argument alone.
// Shell characters stay plain text.
TEST(QuoteArg, RoundTripThroughTheSplitter) {
    const ArgList args = {u"/opt/my launcher/KV8Launcher",
                          u"",
                          u"a\"b",
                          u"\\\\server\\share\\",
                          u"$(touch x)",
                          u"`id`",
                          u"it's",
                          u"x\\\"y",
                          u"trailing\\",
                          u"tab\tin",
                          u"\u00e9\u2713",
                          u"\\\"\\"};
    EXPECT_EQ(kv8l::SplitCommandLine(kv8l::CommandLine(args)), args);
    for (const auto& a : args)
        EXPECT_EQ(kv8l::SplitCommandLine(kv8l::QuoteArg(a)), ArgList{a});
}

// Names are case-sensitive, and values keep every '=' after the first. Only the decodable prefix
// of the byte value is compared, since its wide form past that point is not pinned down here.
TEST(Environment, CurrentEnvironmentAndEnvGet) {
    ::setenv("KV8_TEST_CASE", "upper", 1);
    ::setenv("kv8_test_case", "lower", 1);
    ::setenv("KV8_TEST_EMPTY", "", 1);
    ::setenv("KV8_TEST_EQ", "a=b=c", 1);
    ::setenv("KV8_TEST_BYTES", "caf\xC3\xA9 \xFF\xFE", 1);
    const kv8l::EnvMap env = kv8l::CurrentEnvironment();
    EXPECT_EQ(kv8l::EnvGet(env, u"KV8_TEST_CASE", u"-"), u"upper");
    EXPECT_EQ(kv8l::EnvGet(env, u"kv8_test_case", u"-"), u"lower")
        << "names differing in case are two variables";
    EXPECT_EQ(kv8l::EnvGet(env, u"KV8_TEST_EMPTY", u"-"), u"");
    EXPECT_EQ(kv8l::EnvGet(env, u"KV8_TEST_EQ", u"-"), u"a=b=c");
    EXPECT_EQ(kv8l::EnvGet(env, u"KV8_TEST_MISSING", u"-"), u"-");
    EXPECT_EQ(kv8l::EnvGet(env, u"KV8_TEST_BYTES", u"-").substr(0, 5), u"caf\u00e9 ");

    // Every variable reaches a child byte for byte, the undecodable ones too.
    TempDir dir;
    int code = -1;
    // `env` writes to a file named by `$0`, so the raw bytes are compared without passing through
    // the line callback. Searching for a leading "\n" matches whole lines only.
    Capture({u"/bin/sh", u"-c", u"env > \"$0\"", Widen((dir / "env.txt").string())}, {}, env, code);
    ASSERT_EQ(code, 0);
    const std::string seen = kv8test::ReadFile(dir / "env.txt");
    EXPECT_NE(seen.find("\nKV8_TEST_BYTES=caf\xC3\xA9 \xFF\xFE\n"), std::string::npos);
    EXPECT_NE(seen.find("\nkv8_test_case=lower\n"), std::string::npos);
    EXPECT_NE(seen.find("\nKV8_TEST_CASE=upper\n"), std::string::npos);
}

// ASCII letters fold, so neither of "Path" and "PATH" sorts before the other. Non-ASCII letters do
// not fold, so exactly one of é and É is less.
TEST(NoCaseLess, FoldsOnlyAsciiLetters) {
    kv8l::NoCaseLess less;
    EXPECT_FALSE(less(u"Path", u"PATH"));
    EXPECT_FALSE(less(u"PATH", u"path"));
    EXPECT_TRUE(less(u"a", u"B"));
    EXPECT_TRUE(less(u"A", u"b"));
    EXPECT_TRUE(less(u"\u00e9", u"\u00c9") != less(u"\u00c9", u"\u00e9"))
        << "non-ASCII letters do not fold";
}

// Arguments go to the program without a shell, so "$(id)" arrives as literal text.
TEST(RunCapture, EchoLinesAndExitCode) {
    int code = -1;
    const auto lines =
        Capture({u"/bin/echo", u"hello world", u"$(id)"}, {}, kv8l::CurrentEnvironment(), code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines, std::vector<std::string>({"hello world $(id)"}));
}

// LF ends a line, and one CR just before it is removed. Traced: "three\r\r\n" gives "three\r" and
// "\r\n" gives "". A final "last\r" without LF is still delivered with its CR, and exit code 7 is
// returned.
TEST(RunCapture, LineEndsAndLastLineWithoutLf) {
    int code = -1;
    const auto lines = Capture(
        PythonArgs("import sys\n"
                   "sys.stdout.buffer.write(b'one\\r\\ntwo\\n\\r\\nthree\\r\\r\\n\\nlast\\r')\n"
                   "sys.exit(7)"),
        {}, kv8l::CurrentEnvironment(), code);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(lines, std::vector<std::string>({"one", "two", "", "three\r", "", "last\r"}));
}

// The child writes about 20 MB to stdout and then 8 MB to stderr. Both pipes must be read while
// the child runs, because reading one or waiting first would leave the child blocked on a full
// pipe. Each line is 4 + 7 + 1 + 68 = 80 bytes; the callback adds back the removed LF, giving 81
// per line over 350000 lines.
TEST(RunCapture, DrainsLargeOutputOfBothStreamsBeforeWaiting) {
    int code = -1;
    std::uint64_t bytes = 0, count = 0;
    std::string lastOut, lastErr;
    code = kv8l::RunCapture(
        PythonArgs("import sys\n"
                   "o = b''.join(b'out %07d ' % i + b'o' * 68 + b'\\n' for i in range(250000))\n"
                   "e = b''.join(b'err %07d ' % i + b'e' * 68 + b'\\n' for i in range(100000))\n"
                   "sys.stdout.buffer.write(o); sys.stdout.flush()\n"
                   "sys.stderr.buffer.write(e); sys.stderr.flush()\n"
                   "sys.exit(3)"),
        {}, kv8l::CurrentEnvironment(), [&](const std::string& l) {
            // Both streams reach the same callback. The first letter tells them apart.
            bytes += l.size() + 1;
            ++count;
            (l[0] == 'o' ? lastOut : lastErr) = l.substr(0, 11);
        });
    EXPECT_EQ(code, 3);
    EXPECT_EQ(count, 350000u);
    EXPECT_EQ(bytes, 350000u * 81);
    EXPECT_EQ(lastOut, "out 0249999");
    EXPECT_EQ(lastErr, "err 0099999");
}

TEST(RunCapture, OneHugeLineIsLinear) {
    int code = -1;
    std::vector<std::size_t> sizes;
    const auto start = std::chrono::steady_clock::now();
    // A single 48 MiB line comes through whole, and the trailing "b" without LF arrives as a
    // one-byte line.
    code = kv8l::RunCapture(PythonArgs("import sys\n"
                                       "sys.stdout.buffer.write(b'a' * (48 << 20) + b'\\nb')"),
                            {}, kv8l::CurrentEnvironment(),
                            [&](const std::string& l) { sizes.push_back(l.size()); });
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sizes, std::vector<std::size_t>({48u << 20, 1u}));
    // A quadratic line splitter takes hours on 48 MiB; a linear one a second or two.
    // The bound only separates those two, with room for a loaded machine.
    EXPECT_LT(seconds, 300.0);
}

// With an empty map, nothing is inherited from the launcher. The child sees exactly the map plus
// `PYTHONIOENCODING=utf-8` and `PYTHONUNBUFFERED=1`, which override the map's own values. Names
// that are empty or contain '=' are dropped, and values reach the child as UTF-8.
TEST(RunCapture, EnvironmentIsExactlyTheMapPlusPythonSwitches) {
    kv8l::EnvMap env;
    int code = -1;
    auto lines = Capture({u"/usr/bin/env"}, {}, env, code);
    EXPECT_EQ(code, 0);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, std::vector<std::string>({"PYTHONIOENCODING=utf-8", "PYTHONUNBUFFERED=1"}));

    env[u"PYTHONIOENCODING"] = u"latin-1";
    env[u"PYTHONUNBUFFERED"] = u"0";
    env[u"A_VAR"] = u"with spaces and \"quotes\" \u00e9";
    env[u"EMPTY"] = u"";
    env[u"BAD=NAME"] = u"dropped";
    env[u""] = u"dropped";
    lines = Capture({u"/usr/bin/env"}, {}, env, code);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              std::vector<std::string>({"A_VAR=with spaces and \"quotes\" \xC3\xA9",
                                        "EMPTY=", "PYTHONIOENCODING=utf-8", "PYTHONUNBUFFERED=1"}));
}

// The child starts in a folder whose name has a space. Its stdin is `/dev/null`, so the read gives
// ''. It holds only descriptors 0 to 2.
TEST(RunCapture, WorkingFolderStdinAndInheritedDescriptors) {
    TempDir dir;
    fs::create_directories(dir / "work folder");
    // A descriptor without close-on-exec must still not reach the child.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    int code = -1;
    const auto lines =
        Capture(PythonArgs("import os, sys\n"
                           "print(os.getcwd())\n"
                           "print(repr(sys.stdin.read()))\n"
                           "print(' '.join(sorted(os.listdir('/proc/self/fd'), key=int)))\n"
                           "print(os.readlink('/proc/self/fd/0'))"),
                dir / "work folder", kv8l::CurrentEnvironment(), code);
    ::close(leaked);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], fs::canonical(dir / "work folder").string());
    EXPECT_EQ(lines[1], "''");
    EXPECT_EQ(lines[2], "0 1 2 3") << "3 is the listing's own descriptor";
    EXPECT_EQ(lines[3], "/dev/null");

    // An empty folder keeps the launcher's own.
    const auto here =
        Capture(PythonArgs("import os; print(os.getcwd())"), {}, kv8l::CurrentEnvironment(), code);
    ASSERT_EQ(here.size(), 1u);
    EXPECT_EQ(here[0], fs::current_path().string());
}

// The arguments are printed as JSON because "new\nline" would otherwise split the output line. The
// final check looks in the test's current folder, where the shell-syntax argument would have
// created its file.
TEST(RunCapture, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::string> args = {
        "two words", "",  "a\"b",          "$(touch pwned)",       "`id`",
        "x;y|z&",    "*", "back\\slash\\", "\xC3\xA9\xE2\x9C\x93", "new\nline"};
    ArgList list = PythonArgs("import sys, json; print(json.dumps(sys.argv[1:]))");
    for (const auto& a : args)
        list.push_back(Widen(a));
    int code = -1;
    const auto lines = Capture(list, {}, kv8l::CurrentEnvironment(), code);
    ASSERT_EQ(code, 0);
    ASSERT_EQ(lines.size(), 1u);
    kv8l::Json v;
    ASSERT_TRUE(kv8l::ParseJson(lines[0], v));
    ASSERT_EQ(v.items.size(), args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        EXPECT_EQ(v.items[i].text, args[i]);
    EXPECT_FALSE(fs::exists("pwned"));
}

// An empty argument list returns -1 and leaves `error` untouched. Every other failure reads
// "cannot start <program> (error <errno>)": 2 for a missing program, a missing working folder or a
// name not found on PATH, and 13 for a file that is not executable.
TEST(RunCapture, StartFailures) {
    TempDir dir;
    int code = 0;
    std::string error = "untouched";
    EXPECT_EQ(kv8l::RunCapture({}, {}, {}, nullptr, &error), -1);
    EXPECT_EQ(error, "untouched");

    Capture({u"/no/such/program", u"x"}, {}, {}, code, &error);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(error, "cannot start /no/such/program (error 2)");

    Capture({u"/bin/echo"}, dir / "missing folder", {}, code, &error);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(error, "cannot start /bin/echo (error 2)");

    kv8test::WriteFile(dir / "not_executable", "#!/bin/sh\n");
    Capture({Widen((dir / "not_executable").string())}, {}, {}, code, &error);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(error, "cannot start " + (dir / "not_executable").string() + " (error 13)");

    Capture({u"kv8-no-such-program-on-path"}, {}, {}, code, &error);
    EXPECT_EQ(error, "cannot start kv8-no-such-program-on-path (error 2)");
}

// Even with an empty environment map, a bare name is looked up on the launcher's own PATH.
TEST(RunCapture, ProgramLookup) {
    TempDir dir;
    // A bare name is taken from the launcher's PATH.
    int code = -1;
    auto lines = Capture({u"echo", u"found"}, {}, {}, code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines, std::vector<std::string>({"found"}));
    // A relative path is taken from the launcher's folder, not the child's.
    kv8test::WriteFile(dir / "tool.sh", "#!/bin/sh\necho relative\n");
    kv8test::MakeExecutable(dir / "tool.sh");
    const fs::path old = fs::current_path();
    // The current folder is switched so that "./tool.sh" resolves from the launcher's folder. The
    // child runs in "elsewhere", which has no such file, and the old folder is restored before any
    // check.
    fs::current_path(dir.path());
    fs::create_directories(dir / "elsewhere");
    lines = Capture({u"./tool.sh"}, dir / "elsewhere", {}, code);
    fs::current_path(old);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(lines, std::vector<std::string>({"relative"}));
}

// A child ended by a signal reports 128 plus the signal number, which for SIGKILL is 128 + 9 =
// 137.
TEST(RunCapture, SignalledChildIsNotASuccess) {
    int code = -1;
    Capture(
        PythonArgs(
            "import os, signal; print('bye', flush=True); os.kill(os.getpid(), signal.SIGKILL)"),
        {}, kv8l::CurrentEnvironment(), code);
    EXPECT_EQ(code, 128 + SIGKILL);
}

// The callback throws on the first line. The exception leaves `RunCapture` only after the child
// has been waited for, so `kill(pid, 0)` then fails.
TEST(RunCapture, ThrowingCallbackStillReapsTheChild) {
    pid_t child = 0;
    try {
        kv8l::RunCapture(
            PythonArgs("import os; print(os.getpid(), flush=True); import time; time.sleep(0.2)"),
            {}, kv8l::CurrentEnvironment(), [&](const std::string& l) {
                child = static_cast<pid_t>(std::stoi(l));
                throw std::runtime_error("stop");
            });
        FAIL() << "the exception passes through";
    } catch (const std::runtime_error&) {
    }
    ASSERT_GT(child, 0);
    EXPECT_NE(::kill(child, 0), 0) << "reaped";
}

// The program path is passed apart from the arguments, whose first element becomes argv[0]. With
// `kNoHandle` as stdin the child reads ''. The same log descriptor serves as stdout and stderr and
// reaches the child despite `O_CLOEXEC`. The parent closes it after the start. Exit code 21 comes
// from `WaitProcess`, and `CloseProcess` follows it.
TEST(StartWithHandles, OutputToFileAndAbsentHandles) {
    TempDir dir;
    const int log =
        ::open((dir / "run.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    kv8l::ProcessInfo info;
    int error = 0;
    kv8l::EnvMap env = {{u"GREETING", u"hi"}};
    ASSERT_TRUE(
        kv8l::StartWithHandles(Widen(kv8test::Python3()),
                               PythonArgs("import os, sys\n"
                                          "print(os.environ['GREETING'], os.getcwd(), flush=True)\n"
                                          "print('to stderr', file=sys.stderr)\n"
                                          "print(repr(sys.stdin.read()), file=sys.stderr)\n"
                                          "sys.exit(21)"),
                               dir.path(), env, kv8l::kNoHandle, log, log, info, &error));
    ::close(log);
    EXPECT_GT(info.pid, 0);
    EXPECT_EQ(kv8l::WaitProcess(info), 21);
    kv8l::CloseProcess(info);
    EXPECT_EQ(kv8test::ReadFile(dir / "run.log"),
              "hi " + fs::canonical(dir.path()).string() + "\nto stderr\n''\n");

    kv8l::ProcessInfo none;
    // A failed start returns false and stores the errno: ENOENT for a missing program, EINVAL for
    // an argument containing a NUL.
    EXPECT_FALSE(kv8l::StartWithHandles(u"/no/such", {u"x"}, {}, {}, kv8l::kNoHandle,
                                        kv8l::kNoHandle, kv8l::kNoHandle, none, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(kv8l::StartWithHandles(u"/bin/echo", {u"a", std::u16string(u"b\0c", 3)}, {}, {},
                                        kv8l::kNoHandle, kv8l::kNoHandle, kv8l::kNoHandle, none,
                                        &error));
    EXPECT_EQ(error, EINVAL) << "an argument with a NUL is refused, not cut";
}

// The test's own descriptor 1 is pointed at the file and passed as both stdout and stderr. The
// output must still arrive once. The saved copy restores the test's stdout afterwards.
TEST(StartWithHandles, SameDescriptorsOnStandardSlotsAreSafe) {
    // The output descriptor may already be one of 0..2 in the parent.
    TempDir dir;
    const int saved = ::dup(1);
    const int file = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(::dup2(file, 1), 1);
    ::close(file);
    kv8l::ProcessInfo info;
    const bool ok = kv8l::StartWithHandles(u"/bin/echo", {u"echo", u"on one"}, {}, {},
                                           kv8l::kNoHandle, 1, 1, info);
    ::dup2(saved, 1);
    ::close(saved);
    ASSERT_TRUE(ok);
    EXPECT_EQ(kv8l::WaitProcess(info), 0);
    kv8l::CloseProcess(info);
    EXPECT_EQ(kv8test::ReadFile(dir / "out.txt"), "on one\n");
}

TEST(ProcessRunning, FindsByFileNameWithoutCase) {
    TempDir dir;
    const fs::path program = dir / "Kv8ProbeSleeper";
    // A copy of `sleep` under an uncommon name keeps other processes from matching.
    fs::copy_file("/bin/sleep", program);
    kv8test::MakeExecutable(program);
    EXPECT_FALSE(kv8l::ProcessRunning(u"Kv8ProbeSleeper"));
    kv8l::ProcessInfo info;
    ASSERT_TRUE(kv8l::StartWithHandles(Widen(program.string()), {u"Kv8ProbeSleeper", u"30"}, {}, {},
                                       kv8l::kNoHandle, kv8l::kNoHandle, kv8l::kNoHandle, info));
    // The process's file name is compared without case, in full. A prefix or a full path does not
    // match.
    EXPECT_TRUE(kv8l::ProcessRunning(u"kv8probesleeper"));
    EXPECT_TRUE(kv8l::ProcessRunning(u"KV8PROBESLEEPER"));
    EXPECT_FALSE(kv8l::ProcessRunning(u"Kv8ProbeSleepe"));
    EXPECT_FALSE(kv8l::ProcessRunning(Widen(program.string()))) << "only the file name is compared";
    ::kill(info.pid, SIGTERM);
    // Ended but not reaped yet: no longer running.
    for (int i = 0; i < 200 && kv8l::ProcessRunning(u"Kv8ProbeSleeper"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(kv8l::ProcessRunning(u"Kv8ProbeSleeper"));
    EXPECT_EQ(kv8l::WaitProcess(info), 128 + SIGTERM);
    kv8l::CloseProcess(info);
}

// A fake `xdg-open` placed first on PATH records its arguments, each followed by '|'. Writing to
// ".part" and then renaming means the test never reads half a file. The test polls for up to 5
// seconds. The whole path must arrive as one argument, with its shell syntax left unrun.
TEST(OpenInShell, HandsThePathToXdgOpenWithoutAShell) {
    TempDir dir;
    const fs::path bin = dir / "bin";
    kv8test::WriteFile(bin / "xdg-open",
                       "#!/bin/sh\nprintf '%s|' \"$@\" > \"$KV8_TEST_OPENED.part\"\n"
                       "mv \"$KV8_TEST_OPENED.part\" \"$KV8_TEST_OPENED\"\n");
    kv8test::MakeExecutable(bin / "xdg-open");
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
    ::setenv("KV8_TEST_OPENED", (dir / "opened").c_str(), 1);
    const fs::path target = dir / "my saves $(touch pwned) `id`";
    kv8l::OpenInShell(target);
    ::setenv("PATH", oldPath.c_str(), 1);
    for (int i = 0; i < 500 && !fs::exists(dir / "opened"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(kv8test::ReadFile(dir / "opened"), target.string() + "|");
    EXPECT_FALSE(fs::exists(dir / "pwned"));
    EXPECT_FALSE(fs::exists("pwned"));
}

} // namespace
