// The Python tool contract, with a scripted stand-in for the real tools.
#include <gtest/gtest.h>

#include "launcher/core/json.h"
#include "launcher/core/tools.h"
#include "test_util.h"

namespace {

using kv8l::Widen;
using kv8test::TempDir;
namespace fs = std::filesystem;

// Each test runs the scripted tool, copied as scripts/prepare.py into a port folder whose name
// contains a space. FAKE_TOOL_LOG tells the script where to append one JSON line per call, and
// LastCall reads that line back.
class ToolContract : public testing::Test {
protected:
    void SetUp() override {
        port_ = dir_ / "port dir";
        fs::create_directories(port_ / "scripts");
        fs::copy_file(kv8test::DataDir() / "fake_tool.py", port_ / "scripts/prepare.py");
        python_.command = {Widen(kv8test::Python3())};
        python_.found = true;
        env_ = kv8l::CurrentEnvironment();
        env_[u"FAKE_TOOL_LOG"] = Widen((dir_ / "calls.jsonl").string());
    }

    // Collects every output line into lines and returns RunTool's result. When error is given, it
    // receives the launch failure text.
    int Run(const kv8l::ArgList& args, std::vector<std::string>& lines,
            std::string* error = nullptr) {
        return kv8l::RunTool(
            python_, port_, "scripts/prepare.py", args, env_,
            [&](const std::string& l) { lines.push_back(l); }, error);
    }

    // Drops the final newline, then parses the text after the last remaining newline. With a
    // single record, rfind gives npos and npos + 1 wraps to 0, so the whole text is parsed.
    kv8l::Json LastCall() {
        std::string text = kv8test::ReadFile(dir_ / "calls.jsonl");
        EXPECT_FALSE(text.empty());
        text.pop_back();
        kv8l::Json v;
        std::string error;
        EXPECT_TRUE(kv8l::ParseJson(text.substr(text.rfind('\n') + 1), v, &error)) << error;
        return v;
    }

    TempDir dir_;
    fs::path port_;
    kv8l::PythonInfo python_;
    kv8l::EnvMap env_;
};

// The environment reaches the tool, but PYTHONIOENCODING is forced to utf-8 and PYTHONUNBUFFERED
// to 1. Arguments containing spaces arrive as single words, the working folder is the port folder,
// stdin is empty, and the tool's exit code 4 is returned.
TEST_F(ToolContract, CommandFolderEnvironmentAndExitCode) {
    env_[u"PYTHONIOENCODING"] = u"latin-1"; // replaced for every tool
    env_[u"LC_ALL"] = u"C";
    env_[u"VT_SOMETHING"] = u"value with space";
    env_[u"FAKE_TOOL_EXIT"] = u"4";
    std::vector<std::string> lines;
    const int code =
        Run({Widen((dir_ / "game dir").string()), u"--out", u"out dir", u"--main", u"eboot.bin"},
            lines);
    EXPECT_EQ(code, 4);
    const kv8l::Json call = LastCall();
    const kv8l::Json* argv = call.Find("argv");
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argv->items.size(), 6u);
    // Python's argv[0] is the script path, so the five arguments follow at indexes 1 to 5.
    EXPECT_EQ(argv->items[0].text, (port_ / "scripts/prepare.py").string());
    EXPECT_EQ(argv->items[1].text, (dir_ / "game dir").string());
    EXPECT_EQ(argv->items[2].text, "--out");
    EXPECT_EQ(argv->items[3].text, "out dir");
    EXPECT_EQ(argv->items[5].text, "eboot.bin");
    // canonical resolves the port folder to the same form the tool reports for its working folder.
    EXPECT_EQ(call.Str("cwd", ""), fs::canonical(port_).string());
    EXPECT_EQ(call.Str("stdin", "?"), "");
    EXPECT_EQ(call.Str("stdout_encoding", ""), "utf-8");
    const kv8l::Json* env = call.Find("env");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->Str("PYTHONIOENCODING", ""), "utf-8");
    EXPECT_EQ(env->Str("PYTHONUNBUFFERED", ""), "1");
    EXPECT_EQ(env->Str("VT_SOMETHING", ""), "value with space");
}

// Lines from both stdout and stderr reach the callback without their LF or CR LF. A last line with
// no newline is still delivered, and non-ASCII text arrives as UTF-8 even with LC_ALL=C.
TEST_F(ToolContract, OutputLinesOfBothStreamsInUtf8) {
    env_[u"LC_ALL"] = u"C";
    env_[u"FAKE_TOOL_LINES"] = u"[\"ENV KV8_MODEL_POOL=0x70000\\n\", \"@progress 10 100\\r\\n\", "
                               u"\"Gr\\u00f6\\u00dfe \\u2713\\n\", \"up to date\\n\"]";
    env_[u"FAKE_TOOL_STDERR"] = u"[\"warning: on stderr\\n\", \"tail without end\"]";
    std::vector<std::string> lines;
    EXPECT_EQ(Run({}, lines), 0);
    EXPECT_EQ(lines,
              std::vector<std::string>({"ENV KV8_MODEL_POOL=0x70000", "@progress 10 100",
                                        "Gr\xC3\xB6\xC3\x9F"
                                        "e \xE2\x9C\x93",
                                        "up to date", "warning: on stderr", "tail without end"}));
}

TEST_F(ToolContract, WritesOutputsInThePortFolder) {
    env_[u"FAKE_TOOL_WRITE"] =
        u"{\"out/boot-linked.bin\": \"boot\", \"out/content.bin\": \"GMCONT01\"}";
    std::vector<std::string> lines;
    EXPECT_EQ(Run({}, lines), 0);
    EXPECT_EQ(kv8test::ReadFile(port_ / "out/boot-linked.bin"), "boot");
    EXPECT_EQ(kv8test::ReadFile(port_ / "out/content.bin"), "GMCONT01");
}

// 8000000 bytes in 100000 lines makes 80 bytes each. With the newline removed, every delivered
// line has 79 characters and starts with 'line '.
TEST_F(ToolContract, ManyLinesWhileTheToolRuns) {
    env_[u"FAKE_TOOL_BIG"] = u"8000000";
    std::size_t count = 0, odd = 0;
    const int code =
        kv8l::RunTool(python_, port_, "scripts/prepare.py", {}, env_, [&](const std::string& l) {
            ++count;
            if (l.size() != 79 || l.compare(0, 5, "line ") != 0)
                ++odd;
        });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(count, 100000u);
    EXPECT_EQ(odd, 0u);
}

// Launch failures return -1 with a message, both when there is no interpreter and when the
// interpreter cannot be started. In the second case, error 2 is the system's code for a missing
// file.
TEST_F(ToolContract, Failures) {
    std::vector<std::string> lines;
    std::string error;
    kv8l::PythonInfo none;
    EXPECT_EQ(kv8l::RunTool(none, port_, "scripts/prepare.py", {}, env_, nullptr, &error), -1);
    EXPECT_EQ(error, "no Python interpreter");

    python_.command = {Widen((dir_ / "python/bin/python3").string())};
    EXPECT_EQ(Run({}, lines, &error), -1);
    EXPECT_EQ(error, "cannot start " + (dir_ / "python/bin/python3").string() + " (error 2)");

    // A missing script is the interpreter's own failure: its exit code, not -1.
    python_.command = {Widen(kv8test::Python3())};
    EXPECT_EQ(kv8l::RunTool(python_, port_, "tools/missing.py", {}, env_, nullptr, &error), 2);
}

// The interpreter's words come first, then the port folder joined with the script path, then the
// arguments unchanged.
TEST(ToolCommand, InterpreterWordsScriptAndArguments) {
    kv8l::PythonInfo py;
    py.command = {u"/usr/bin/python3", u"-3"};
    EXPECT_EQ(kv8l::ToolCommand(py, "/port", "tools/kv8_mods.py", {u"build", u"--data", u"/d"}),
              kv8l::ArgList({u"/usr/bin/python3", u"-3", u"/port/tools/kv8_mods.py", u"build",
                             u"--data", u"/d"}));
}

} // namespace
