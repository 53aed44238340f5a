/*
 * Tests the pad library's scripted input paths (recording a session to a text file, replaying it,
 * steering the pad from a text file, and pokes into the game's memory image) against fake devices
 * and a fake clock. The fixture points the library at the fakes, clears the controlling
 * environment variables, and uses Restart to re-read the environment as a new process would. Each
 * test sets variables, restarts, advances the fake clock between reads, and compares pad states,
 * captured stdout and written files.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <SDL2/SDL.h>
#include <unistd.h>

#include "runtime/input/bindings.h"
#include "runtime/input/camera.h"
#include "runtime/input/pad.h"
#include "runtime/input/sources.h"
#include "tests/runtime/input/fake_devices.h"

namespace {

using namespace runtime::input;
using kv8test::g_fake_now_us;
namespace fs = std::filesystem;

// Each test gets its own temporary directory, named after the process id, and a fresh library
// state. Restart must follow any setenv because the environment is only read during Restart.
class Scripted : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kv8_script_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // Variables left in the caller's environment would otherwise turn on recording, replay or
        // pokes in tests that expect plain device input.
        for (const char* v : {"VT_INPUT_CONFIG", "VT_PAD_RECORD", "VT_PAD_FILE", "VT_PAD_HOST",
                              "VT_PAD_REPLAY", "VT_POKE_FILE"}) {
            ::unsetenv(v);
        }
        SetDevicesForTest(&dev);
        SetClockForTest(&kv8test::FakeNow);
        // The fake clock starts at 5 s, not zero, so timestamps written to recordings must be
        // relative to when recording starts.
        g_fake_now_us = 5000000;
        Restart();
    }
    void TearDown() override {
        for (const char* v :
             {"VT_PAD_RECORD", "VT_PAD_FILE", "VT_PAD_HOST", "VT_PAD_REPLAY", "VT_POKE_FILE"}) {
            ::unsetenv(v);
        }
        ResetScriptForTest();
        ResetPadForTest();
        SetDevicesForTest(nullptr);
        SetClockForTest(nullptr);
        fs::remove_all(dir_);
    }
    // A fresh process as far as the input library knows (the environment is read again).
    void Restart() {
        ResetBindingsForTest();
        ResetPadForTest();
        ResetScriptForTest();
        ResetCameraForTest();
        scePadInit();
        // scePadOpen prints on open; swallowing that output keeps it out of the captures the tests
        // check later.
        testing::internal::CaptureStdout();
        scePadOpen(1, 0, 0, nullptr);
        testing::internal::GetCapturedStdout();
    }
    PadState Read() {
        PadState s{};
        EXPECT_EQ(scePadReadState(1, &s), 0);
        return s;
    }
    std::string Path(const char* name) const {
        return (dir_ / name).string();
    }
    // The file is truncated on each write, so a rewritten pad file holds only the new tokens.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    kv8test::FakeDevices dev;
};

// Only buttons, sticks and triggers are compared, so recording and replay are judged on exactly
// these fields.
struct Frame {
    std::uint32_t buttons;
    std::uint8_t lx, ly, rx, ry, l2, r2;
    bool operator==(const Frame&) const = default;
};

Frame Of(const PadState& s) {
    return {s.buttons, s.left_x, s.left_y, s.right_x, s.right_y, s.l2, s.r2};
}

TEST_F(Scripted, RecordingThenReplayGivesTheSameStates) {
    const std::string rec = Path("rec.txt");
    ::setenv("VT_PAD_RECORD", rec.c_str(), 1);
    Restart();
    // Plugged, so the recording sees the scripted gamepad rather than a neutral one.
    dev.plugged = true;
    testing::internal::CaptureStdout();
    dev.keys[66] = 1; // F9 down: recording starts
    const std::uint64_t t0 = g_fake_now_us;
    std::vector<Frame> seen;
    // A scripted pad over 60 reads, 16 ms apart.
    for (int i = 0; i < 60; ++i) {
        g_fake_now_us = t0 + static_cast<std::uint64_t>(i) * 16000;
        // A is held on reads 7 to 13, 21 to 27 and so on: (i / 7) is odd there.
        dev.pad.buttons[SDL_CONTROLLER_BUTTON_A] = (i / 7) % 2 == 1;
        dev.pad.buttons[SDL_CONTROLLER_BUTTON_B] = i > 40;
        // The left stick X sweeps from -15000 up to 13500 in steps of 1500 and wraps every 20
        // reads, so consecutive samples differ.
        dev.pad.axes[0] = static_cast<std::int16_t>((i % 20) * 1500 - 15000);
        // Axis 4 rises by 300 per read, reaching 17700 at read 59.
        dev.pad.axes[4] = static_cast<std::int16_t>(i * 300);
        if (i == 2) {
            dev.keys[66] = 0; // released; still recording
        }
        // Each state read while recording is kept so the replay can be compared read by read.
        seen.push_back(Of(Read()));
    }
    dev.keys[66] = 1; // second press stops
    g_fake_now_us += 16000;
    // This read sees the second F9 press and closes the recording.
    Read();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: pad recording started (" + rec + ", F9 stops)\n"),
              std::string::npos);
    EXPECT_NE(out.find("Runtime: pad recording stopped (" + rec + ")\n"), std::string::npos);
    const std::string text = ReadText(rec);
    // The first line is time 0 relative to the start of recording, no buttons, the swept left X,
    // neutral 128 for the other sticks, and both triggers at 0 because axis 4 is 0 on read 0.
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "0 0 " + std::to_string(seen[0].lx) + " 128 128 128 0 0\n");

    // Replay through a pad file that asks for it; the host devices are not read.
    ::unsetenv("VT_PAD_RECORD");
    const std::string padfile = Path("pad.txt");
    Write(padfile, "replay\n");
    ::setenv("VT_PAD_FILE", padfile.c_str(), 1);
    ::setenv("VT_PAD_REPLAY", rec.c_str(), 1);
    Restart();
    // The host pad is cleared and Y is pressed so that any host input leaking into the replay
    // would break the comparison.
    dev.pad = GamepadSample{};
    dev.pad.buttons[SDL_CONTROLLER_BUTTON_Y] = true; // must not show
    testing::internal::CaptureStdout();
    // Replay starts at a different clock value than recording did; matching states show that
    // sample times are taken relative to the start of replay.
    g_fake_now_us = 9000000;
    const std::uint64_t r0 = g_fake_now_us;
    std::vector<Frame> replayed;
    for (int i = 0; i < 60; ++i) {
        g_fake_now_us = r0 + static_cast<std::uint64_t>(i) * 16000;
        replayed.push_back(Of(Read()));
    }
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(lines.find("Runtime: pad replay of "), std::string::npos) << lines;
    for (int i = 0; i < 60; ++i) {
        EXPECT_EQ(replayed[static_cast<std::size_t>(i)], seen[static_cast<std::size_t>(i)])
            << "read " << i;
    }
}

// With F9 held through all ten reads, only the first press starts recording, and nothing changes
// after that, so the file gets one neutral line.
TEST_F(Scripted, IdleRecordingHoldsOneLineAndF9HeldTogglesOnce) {
    const std::string rec = Path("idle.txt");
    ::setenv("VT_PAD_RECORD", rec.c_str(), 1);
    Restart();
    testing::internal::CaptureStdout();
    dev.keys[66] = 1;
    for (int i = 0; i < 10; ++i) {
        g_fake_now_us += 16000;
        Read();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("started"), std::string::npos);
    EXPECT_EQ(out.find("stopped"), std::string::npos);
    EXPECT_EQ(ReadText(rec), "0 0 128 128 128 128 0 0\n");
}

TEST_F(Scripted, PadFileTokens) {
    const std::string padfile = Path("pad.txt");
    // The tokens cover a button, an out-of-range stick value, a negative stick value, a touch
    // token and one unknown token that must only be reported.
    Write(padfile, "cross rx=300 ly=-4 touchpad_right bogus_token\n");
    ::setenv("VT_PAD_FILE", padfile.c_str(), 1);
    Restart();
    testing::internal::CaptureStdout();
    PadState s = Read();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.buttons, 0x4000u | kButtonTouchpad);
    // 300 is clamped to 255 and -4 to 0, not wrapped.
    EXPECT_EQ(s.right_x, 255);
    EXPECT_EQ(s.left_y, 0);
    ASSERT_EQ(s.touch_count, 1);
    EXPECT_EQ(s.touches[0].x, 1440);
    EXPECT_EQ(s.touches[0].y, 471);
    EXPECT_NE(out.find("Runtime: pad file: unknown token \"bogus_token\" ignored\n"),
              std::string::npos);
    // Sticks the file does not name are printed as -1, and the buttons value is the same one
    // checked above.
    EXPECT_NE(out.find("Runtime: pad file: buttons 0x104000 sticks -1 0 255 -1 mouse 0 0 (t="),
              std::string::npos)
        << out;

    Write(padfile, "circle l2\n");
    // The file is looked at again only after enough time: 10 ms after the last look is too soon,
    // so the old tokens still apply, while 25 ms in total is enough.
    g_fake_now_us += 10000; // not yet looked at again
    EXPECT_EQ(Read().buttons, 0x4000u | kButtonTouchpad);
    g_fake_now_us += 15000;
    testing::internal::CaptureStdout();
    s = Read();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(s.buttons, kButtonCircle | kButtonL2);
    EXPECT_EQ(s.right_x, 128);
    EXPECT_EQ(s.l2, 255);
    EXPECT_EQ(s.touch_count, 0);

    // Injected camera motion reaches the camera accumulators (no hook runs: they stay).
    Write(padfile, "mx=100 my=-50\n");
    // Two reads 25 ms and 50 ms after the previous look each add mouse motion scaled by the
    // elapsed seconds: 100 × 0.025 + 100 × 0.05 = 7.5.
    g_fake_now_us += 25000;
    testing::internal::CaptureStdout();
    Read();
    g_fake_now_us += 50000;
    Read();
    testing::internal::GetCapturedStdout();
    EXPECT_NEAR(CameraStateForTest().dx0, 100 * 0.025 + 100 * 0.05, 1e-3);
}

TEST_F(Scripted, ReplayTimingAndBounds) {
    const std::string padfile = Path("pad.txt");
    const std::string rec = Path("rec.txt");
    // Fields are time in milliseconds, buttons, the four sticks, and l2 and r2. Only 2 samples
    // load, so the line after "not a sample" is not counted.
    Write(rec, "0 16384 300 1 2 3 4 5\n1000 8 128 128 128 128 0 0\nnot a sample\n"
               "5000 1 1 1 1 1 1 1\n");
    Write(padfile, "replay");
    ::setenv("VT_PAD_FILE", padfile.c_str(), 1);
    ::setenv("VT_PAD_REPLAY", rec.c_str(), 1);
    Restart();
    testing::internal::CaptureStdout();
    const std::uint64_t start = g_fake_now_us;
    PadState s = Read();
    EXPECT_EQ(s.buttons, 16384u);
    EXPECT_EQ(s.left_x, 300 & 0xFF); // only the low 8 bits
    // Times are in milliseconds: the 1000 line takes over exactly at 1 000 000 µs and not at 999
    // 000 µs.
    g_fake_now_us = start + 999000;
    EXPECT_EQ(Read().buttons, 16384u);
    g_fake_now_us = start + 1000000;
    EXPECT_EQ(Read().buttons, 8u);
    g_fake_now_us = start + 1500000;
    EXPECT_EQ(Read().buttons, 8u);
    // The last sample stays for 500 ms past its time; from 1501 ms on the pad reads neutral and
    // replay is over.
    g_fake_now_us = start + 1501000;
    EXPECT_EQ(Read().buttons, 0u);
    g_fake_now_us = start + 1600000;
    EXPECT_EQ(Read().buttons, 0u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Runtime: pad replay of 2 samples from " + rec + "\n"), std::string::npos);
    const std::size_t first = out.find("Runtime: pad replay finished");
    ASSERT_NE(first, std::string::npos);
    // Later reads after the end do not print the finished line a second time.
    EXPECT_EQ(out.find("Runtime: pad replay finished", first + 1), std::string::npos);

    // Unset replay file: zero samples from "(unset)".
    ::unsetenv("VT_PAD_REPLAY");
    Restart();
    testing::internal::CaptureStdout();
    Read();
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Runtime: pad replay of 0 samples from (unset)\n"),
              std::string::npos);
    // Hostile recordings: huge numbers, ragged lines, nothing at all.
    EXPECT_EQ(LoadReplayText("99999999999999999999999 1 2 3 4 5 6 7\n1 2 3"), 1u);
    EXPECT_EQ(LoadReplayText(""), 0u);
}

TEST_F(Scripted, PokesStayInsideTheImagesWritableRanges) {
    // Two ranges are given: bytes 0x0 to 0x3f are read-only and 0x40 to 0x7f are writable; the
    // rest of the image is in no range.
    alignas(8) std::uint8_t image[0x100];
    std::memset(image, 0, sizeof(image));
    std::uint32_t word = 77;
    std::memcpy(image + 0x10, &word, 4);
    const PokeRange ranges[] = {{0x0, 0x40, false}, {0x40, 0x40, true}};
    SetPokeImage(image, ranges, 2);
    testing::internal::CaptureStdout();
    // Each poke writes a 4-byte word, so 0x7c fits the writable range exactly while 0x7d would run
    // past 0x80. Dumps count 4-byte words, may read the read-only range, and stop at 0x80: dump 3c
    // 100 prints the 17 words from 0x3c to 0x7f. The garbage line prints nothing.
    ApplyPokeText("10 5\n44 9\n7c 1\n7d 2\n1000 3\nffffffffffffffff 4\ndump 10 2\ndump 3c 100\n"
                  "dump 4000 1\ngarbage\n");
    const std::string out = testing::internal::GetCapturedStdout();
    std::memcpy(&word, image + 0x10, 4);
    EXPECT_EQ(word, 77u); // read-only range: refused
    std::memcpy(&word, image + 0x44, 4);
    EXPECT_EQ(word, 9u);
    std::memcpy(&word, image + 0x7c, 4);
    EXPECT_EQ(word, 1u);
    EXPECT_EQ(out, "Runtime: poke 0x10 refused (outside the game's writable ranges)\n"
                   "Runtime: poke 0x44 0 -> 9\n"
                   "Runtime: poke 0x7c 0 -> 1\n"
                   "Runtime: poke 0x7d refused (outside the game's writable ranges)\n"
                   "Runtime: poke 0x1000 refused (outside the game's writable ranges)\n"
                   "Runtime: poke 0xffffffffffffffff refused (outside the game's writable ranges)\n"
                   "Runtime: poke dump 0x10: 77 0\n"
                   "Runtime: poke dump 0x3c: 0 0 9 0 0 0 0 0 0 0 0 0 0 0 0 0 1\n"
                   "Runtime: poke dump 0x4000 refused (outside the game's image)\n");
    // The image pointer is cleared so later tests cannot reach this stack array.
    SetPokeImage(nullptr, nullptr, 0);
}

TEST_F(Scripted, PokeFileIsReadWhenItChanges) {
    alignas(8) std::uint8_t image[0x40] = {};
    const PokeRange ranges[] = {{0x0, 0x40, true}};
    SetPokeImage(image, ranges, 1);
    const std::string pokes = Path("poke.txt");
    Write(pokes, "10 5\n");
    ::setenv("VT_POKE_FILE", pokes.c_str(), 1);
    Restart();
    testing::internal::CaptureStdout();
    Read();
    g_fake_now_us += 60000;
    // The file is the same as at the last look, so the poke is applied once and the output has a
    // single line.
    Read(); // unchanged: not applied again
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Runtime: poke 0x10 0 -> 5\n");
    EXPECT_EQ(image[0x10], 5);
    SetPokeImage(nullptr, nullptr, 0);
}

} // namespace
