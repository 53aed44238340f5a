/*
 * Checks the controls-file reader and writer, and the live binding state behind the menu. The pure
 * tests apply text to DefaultBindings and compare FormatBindingsText against kDefaultFile with one
 * line swapped, so each case checks both the parsing and the spelling written back. The
 * LiveBindings fixture points VT_INPUT_CONFIG at a per-process temporary file and installs
 * FakeDevices, so CurrentBindings, the runtime_input_* calls and RunCapture load from and save to
 * that file.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <SDL2/SDL.h>
#include <unistd.h>

#include "runtime/input/bindings.h"
#include "tests/runtime/input/fake_devices.h"

namespace {

using namespace runtime::input;
namespace fs = std::filesystem;

// The file written for the defaults, spelled out independently of the code.
const char kDefaultFile[] =
    "# Controls (in-game menu: KEYBOARD tab). key.<action>=<key>[|<second key>]\n"
    "key.cross=M|Space\nkey.circle=L|Mouse Middle\nkey.square=J|Mouse Left\n"
    "key.triangle=I|Mouse Right\nkey.l1=Left Shift\nkey.r1=O\nkey.l2=/\nkey.r2=.\n"
    "key.l3=Left Ctrl\nkey.r3=R\nkey.options=,|Escape\nkey.touchpad=F1\nkey.up=2|Up\n"
    "key.down=Down\nkey.left=1|Left\nkey.right=3|Right\nkey.ls_up=W\nkey.ls_down=S\n"
    "key.ls_left=A\nkey.ls_right=D\nkey.rs_up=T\nkey.rs_down=G\nkey.rs_left=F\nkey.rs_right=H\n"
    "pad.cross=a\npad.circle=b\npad.square=x\npad.triangle=y\npad.l1=leftshoulder\n"
    "pad.r1=rightshoulder\npad.l2=lefttrigger\npad.r2=righttrigger\npad.l3=leftstick\n"
    "pad.r3=rightstick\npad.options=start\npad.touchpad=back\npad.up=dpup\npad.down=dpdown\n"
    "pad.left=dpleft\npad.right=dpright\n"
    "mouse_look=1\nmouse_sensitivity=1.00\nmouse_invert_y=0\npad_invert_y=0\n";

// Swaps only the first match. A missing `from` is reported as a failure and the text comes back
// unchanged, so a mistyped case cannot pass by comparing the defaults with themselves.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Binary mode keeps carriage returns and the final newline, so files are compared byte for byte; a
// missing file reads as empty.
std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Formatting the defaults must give kDefaultFile exactly, and parsing it back must report 0
// problems and format identically. The last check shows that Mouse Left is stored as mouse button
// 1 in square's second slot.
TEST(InputBindings, DefaultsFileIsExact) {
    EXPECT_EQ(FormatBindingsText(DefaultBindings()), kDefaultFile);
    Bindings b = DefaultBindings();
    EXPECT_EQ(ApplyBindingsText(kDefaultFile, b, "test"), 0);
    EXPECT_EQ(FormatBindingsText(b), kDefaultFile);
    EXPECT_EQ(b.pad[kL2], kPadLeftTrigger);
    EXPECT_EQ(b.pad[kR2], kPadRightTrigger);
    EXPECT_EQ(b.keys[kSquare][1], MakeBinding(kMouseButton, 1));
}

// Each case shows the canonical form written back: names match without regard to case, an empty
// first slot is kept, unknown pad names become none, a flag of 7 becomes 1, and sensitivity gets
// two decimals.
TEST(InputBindings, LinesReadAndWrittenBack) {
    struct Case {
        const char* line; // replaces the default line named by from
        const char* from;
        const char* written; // the line written back ("" when it reverts to the default)
    };
    const Case cases[] = {
        {"key.cross=space|mouse left", "key.cross=M|Space", "key.cross=Space|Mouse Left"},
        {"key.square=|J", "key.square=J|Mouse Left", "key.square=|J"},
        {"key.l1=Wheel Up|wheel down", "key.l1=Left Shift", "key.l1=Wheel Up|Wheel Down"},
        {"key.r1=Mouse 4|MOUSE 5", "key.r1=O", "key.r1=Mouse 4|Mouse 5"},
        // The launcher's name for the ISO key SDL 2 leaves nameless.
        {"key.r1=NonUSBackslash", "key.r1=O", "key.r1=NonUSBackslash"},
        {"pad.r2=righttrigger", "pad.r2=righttrigger", "pad.r2=righttrigger"},
        {"pad.cross=leftshoulder", "pad.cross=a", "pad.cross=leftshoulder"},
        {"pad.circle=nosuchbutton", "pad.circle=b", "pad.circle=none"},
        {"mouse_sensitivity=2.5", "mouse_sensitivity=1.00", "mouse_sensitivity=2.50"},
        {"mouse_invert_y=7", "mouse_invert_y=0", "mouse_invert_y=1"},
        {"pad_invert_y=1", "pad_invert_y=0", "pad_invert_y=1"},
        {"mouse_look=0", "mouse_look=1", "mouse_look=0"},
    };
    for (const Case& c : cases) {
        const std::string in = Replace(kDefaultFile, c.from, c.line);
        Bindings b = DefaultBindings();
        ApplyBindingsText(in, b, "test");
        EXPECT_EQ(FormatBindingsText(b), Replace(kDefaultFile, c.from, c.written)) << c.line;
    }
}

// Ignored lines return 0, print nothing and change nothing. Malformed lines return 1, print a
// message naming the file, and still leave the defaults.
TEST(InputBindings, IgnoredAndMalformedLinesKeepDefaults) {
    const char* const ignored[] = {
        "pad.ls_up=a",     // sticks have no gamepad control
        "#key.cross=F",    // comment
        "other.setting=3", // not ours
        "key.jump=F",      // an action we do not have
        "",
    };
    for (const char* line : ignored) {
        Bindings b = DefaultBindings();
        testing::internal::CaptureStdout();
        EXPECT_EQ(ApplyBindingsText(line, b, "test"), 0) << line;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << line;
        EXPECT_EQ(FormatBindingsText(b), kDefaultFile) << line;
    }
    const char* const malformed[] = {
        "mouse_look",     // no '='
        "mouse_look=yes", // not a number
        "mouse_sensitivity=fast",
        "key.cross=NoSuchKey|Space", // an unknown key name keeps the whole default
        "key.cross=M|Space\r\nmouse_invert_y=",
    };
    for (const char* line : malformed) {
        Bindings b = DefaultBindings();
        testing::internal::CaptureStdout();
        // The CRLF case returns 1, not 2: the first line with its trailing carriage return is
        // accepted, and only the empty mouse_invert_y value counts.
        EXPECT_EQ(ApplyBindingsText(line, b, "in.ini"), 1) << line;
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Runtime: controls file in.ini, line "), std::string::npos) << out;
        EXPECT_EQ(FormatBindingsText(b), kDefaultFile) << line;
    }
    // A pad value naming nothing is still stored as none (as the file asks), with a message.
    Bindings b = DefaultBindings();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ApplyBindingsText("pad.cross=zz", b, "t"), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.pad[kCross], kPadNone);
    // Binary garbage and very long lines are rejected without harm.
    std::string junk(4000, '\x01');
    // 4000 control bytes with no newline form one line, and a 300-letter key name matches no key;
    // neither may change a binding.
    junk += "\nkey.cross=" + std::string(300, 'A');
    b = DefaultBindings();
    testing::internal::CaptureStdout();
    ApplyBindingsText(junk, b, "t");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(FormatBindingsText(b), kDefaultFile);
}

class LiveBindings : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart. Loading is deferred, so
        // the next CurrentBindings call reads path_.
        dir_ = fs::temp_directory_path() / ("kv8_input_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = dir_ / "input.ini";
        ::setenv("VT_INPUT_CONFIG", path_.c_str(), 1);
        SetDevicesForTest(&devices_);
        ResetBindingsForTest();
    }
    void TearDown() override {
        ::unsetenv("VT_INPUT_CONFIG");
        ResetBindingsForTest();
        SetDevicesForTest(nullptr);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    fs::path path_;
    kv8test::FakeDevices devices_;
};

// Sensitivity 0 is stored as 1.0, yet the load message shows 0.00, the value as read. The save
// must leave no .tmp file behind.
TEST_F(LiveBindings, LoadsOnceAndSavesThroughRename) {
    std::ofstream(path_) << "key.cross=F\nmouse_look=0\nmouse_sensitivity=0\n";
    testing::internal::CaptureStdout();
    const Bindings b = CurrentBindings();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "Runtime: controls from " + path_.string() + " (mouse look off, sensitivity 0.00)\n");
    EXPECT_EQ(BindName(b.keys[kCross][0]), "F");
    EXPECT_EQ(b.mouse_sensitivity, 1.0f); // 0 or less becomes 1.0
    // Loading pushes the mouse-look setting to the host once: 0, from mouse_look=0.
    ASSERT_EQ(devices_.mouse_configured.size(), 1u);
    EXPECT_EQ(devices_.mouse_configured[0], 0);

    ASSERT_EQ(runtime_input_clear(kCross, 0), 0);
    EXPECT_FALSE(fs::exists(path_.string() + ".tmp"));
    const std::string saved = ReadFile(path_);
    EXPECT_NE(saved.find("\nkey.cross=\n"), std::string::npos);
    EXPECT_NE(saved.find("\nmouse_look=0\n"), std::string::npos);
    // What was saved reads back to the same bytes.
    ResetBindingsForTest();
    SaveBindings();
    EXPECT_EQ(ReadFile(path_), saved);
}

// Index 24 is one past the last action (count 24, last rs_right). It gives an empty name and
// description, and clear returns 1.
TEST_F(LiveBindings, MenuInterface) {
    std::ofstream(path_) << kDefaultFile;
    char name[32] = "x";
    runtime_input_describe(kSquare, 1, name, sizeof(name));
    EXPECT_STREQ(name, "Mouse Left");
    runtime_input_describe(24, 0, name, sizeof(name));
    EXPECT_STREQ(name, "");
    runtime_input_describe(kSquare, 0, name, 0); // size 0 writes nothing
    EXPECT_EQ(runtime_input_count(), 24);
    EXPECT_STREQ(runtime_input_name(23), "rs_right");
    EXPECT_STREQ(runtime_input_name(24), "");

    EXPECT_EQ(runtime_input_clear(24, 0), 1);
    EXPECT_EQ(runtime_input_clear(kSquare, 0), 0); // the secondary moves up
    runtime_input_describe(kSquare, 0, name, sizeof(name));
    EXPECT_STREQ(name, "Mouse Left");

    // Sensitivity is clamped to 0.1 to 5.0: 9.0 reads back as 5.0 and 0.01 as 0.1. Each set is
    // saved at once.
    runtime_input_set_mouse(1, 9.0f, 1);
    int look = 0, invert = 0;
    float sens = 0.0f;
    runtime_input_get_mouse(&look, &sens, &invert);
    EXPECT_EQ(look, 1);
    EXPECT_EQ(invert, 1);
    EXPECT_EQ(sens, 5.0f);
    runtime_input_set_mouse(0, 0.01f, 0);
    runtime_input_get_mouse(&look, &sens, &invert);
    EXPECT_FLOAT_EQ(sens, 0.1f);
    EXPECT_NE(ReadFile(path_).find("mouse_sensitivity=0.10\n"), std::string::npos);

    runtime_input_reset();
    const std::string reset = ReadFile(path_);
    EXPECT_EQ(reset, kDefaultFile);
    EXPECT_EQ(devices_.mouse_configured.back(), 1);
}

// The first RunCapture after runtime_input_capture takes a snapshot, and only presses made after
// it can bind. Binding a key that another action uses removes it there: M leaves cross for
// circle's second slot.
TEST_F(LiveBindings, Capture) {
    std::uint8_t keys[kKeyboardScancodes] = {};
    const int kF = SDL_SCANCODE_F, kM = SDL_SCANCODE_M;
    keys[SDL_SCANCODE_Q] = 1; // held since before the capture
    EXPECT_EQ(runtime_input_capture(kCircle, 1), kCircle);
    EXPECT_EQ(runtime_input_capturing(), kCircle);
    RunCapture(keys, 0, 0); // snapshot
    keys[SDL_SCANCODE_INSERT] = 1;
    RunCapture(keys, 0, 0); // Q held from before and Insert are ignored
    EXPECT_EQ(runtime_input_capturing(), kCircle);
    keys[kM] = 1; // M belongs to cross
    RunCapture(keys, 0, 0);
    EXPECT_EQ(runtime_input_capturing(), -1);
    const Bindings b = CurrentBindings();
    EXPECT_EQ(b.keys[kCircle][1], MakeBinding(kKey, kM));
    EXPECT_EQ(b.keys[kCross][0], 0u); // moved away from cross
    EXPECT_NE(ReadFile(path_).find("key.circle=L|M\n"), std::string::npos);

    // Escape cancels and binds nothing.
    std::uint8_t none[kKeyboardScancodes] = {};
    runtime_input_capture(kSquare, 0);
    RunCapture(none, 0, 0);
    none[SDL_SCANCODE_ESCAPE] = 1;
    RunCapture(none, 0, 0);
    EXPECT_EQ(runtime_input_capturing(), -1);
    EXPECT_EQ(CurrentBindings().keys[kSquare][0], MakeBinding(kKey, SDL_SCANCODE_J));

    // A mouse button newly pressed, then a wheel step.
    std::uint8_t idle[kKeyboardScancodes] = {};
    runtime_input_capture(kL1, 1);
    RunCapture(idle, 1, 0);     // left held at the snapshot
    RunCapture(idle, 1 | 4, 0); // middle is new
    EXPECT_EQ(CurrentBindings().keys[kL1][1], MakeBinding(kMouseButton, 4));
    EXPECT_EQ(CurrentBindings().keys[kCircle][1], MakeBinding(kKey, kM)); // untouched
    EXPECT_EQ(BindName(CurrentBindings().keys[kCircle][0]), "L");
    // The clear after starting the capture still counts, because binding happens only on a later
    // RunCapture. The wheel step of -1 then lands in the empty primary slot.
    runtime_input_capture(kR1, 1); // secondary into an empty primary goes first
    runtime_input_clear(kR1, 0);
    RunCapture(idle, 0, 0);
    RunCapture(idle, 0, -1);
    EXPECT_EQ(CurrentBindings().keys[kR1][0], MakeBinding(kWheel, -1));
    EXPECT_EQ(CurrentBindings().keys[kR1][1], 0u);
    (void)kF;
    // Action 30 is out of range, so no capture starts.
    EXPECT_EQ(runtime_input_capture(30, 0), -1);
}

} // namespace
