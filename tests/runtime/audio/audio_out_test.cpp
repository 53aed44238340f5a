// Audio output ports: open and handle errors, pacing against an injected clock,
// mixing (volume and channel order) checked as the bytes SDL's disk driver wrote
// against a NumPy reference, the timer sink and the port state record.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "runtime/audio/audio_out.h"

namespace {

using namespace runtime::audio;

// Each expected error code is written as an unsigned literal and cast, so the signed value keeps
// the same bit pattern as the library's negative return codes.
constexpr std::int32_t kNotOpened = static_cast<std::int32_t>(0x80260001u);
constexpr std::int32_t kInvalidPort = static_cast<std::int32_t>(0x80260003u);
constexpr std::int32_t kInvalidPointer = static_cast<std::int32_t>(0x80260004u);
constexpr std::int32_t kPortFull = static_cast<std::int32_t>(0x80260005u);
constexpr std::int32_t kInvalidSize = static_cast<std::int32_t>(0x80260006u);
constexpr std::int32_t kInvalidFormat = static_cast<std::int32_t>(0x80260007u);
constexpr std::int32_t kInvalidRate = static_cast<std::int32_t>(0x80260008u);
constexpr std::int32_t kInvalidVolume = static_cast<std::int32_t>(0x80260009u);
constexpr std::int32_t kInvalidType = static_cast<std::int32_t>(0x8026000Au);
constexpr std::int32_t kAlreadyInit = static_cast<std::int32_t>(0x8026000Eu);
constexpr std::int32_t kNotInit = static_cast<std::int32_t>(0x8026000Fu);

// Uses TMPDIR, or /tmp when it is unset, and puts the process id in the name, so two test
// processes running at once do not share device, input or reference files.
std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/kv8_audio_" + std::to_string(getpid()) +
           "_" + name;
}

// Starts every test from a fresh library with the given backend.
void Fresh(const char* driver) {
    // The reset and the return to the real clock come first, so no open port or fake clock from
    // the previous test leaks into this one.
    ResetForTest();
    SetClockForTest(nullptr, nullptr);
    // Both library variables are cleared, so only what this test sets takes effect. With no
    // driver, VT_AUDIO=none is set, which gives ports without a device (HasDeviceForTest is false
    // in the timer tests). Otherwise SDL_AUDIODRIVER names the SDL backend to use.
    unsetenv("VT_AUDIO");
    unsetenv("VT_AUDIO_CHANNELS");
    if (driver == nullptr) {
        setenv("VT_AUDIO", "none", 1);
    } else {
        setenv("SDL_AUDIODRIVER", driver, 1);
    }
}

class AudioOut : public ::testing::Test {
protected:
    // The same reset runs after each test, so the last test of a run leaves no port open and no
    // injected clock behind.
    void TearDown() override {
        ResetForTest();
        SetClockForTest(nullptr, nullptr);
    }
};

TEST_F(AudioOut, OpenErrorsAndHandles) {
    Fresh(nullptr);
    // Open before Init must report kNotInit, and a second Init must be refused with kAlreadyInit.
    EXPECT_EQ(sceAudioOutOpen(0, 0, 0, 256, 48000, 1), kNotInit);
    ASSERT_EQ(sceAudioOutInit(), 0);
    EXPECT_EQ(sceAudioOutInit(), kAlreadyInit);
    struct Case {
        std::int32_t type;
        std::uint32_t frames;
        std::uint32_t rate;
        std::uint32_t param;
        std::int32_t result;
    };
    // Each row holds type, frame count, rate, format parameter and the expected error. 2304 (nine
    // times 256) and 300 are refused, while the loop below accepts 256 through 2048. The rows with
    // several bad values pin the check order: size, then rate, then format, then type. For
    // example, type 7 with format 9 gives kInvalidFormat, not kInvalidType. 0x108 is refused
    // because its low byte is 8 again.
    const Case cases[] = {
        {0, 100, 48000, 1, kInvalidSize},       {0, 2304, 48000, 1, kInvalidSize},
        {0, 0, 48000, 1, kInvalidSize},         {0, 300, 48000, 1, kInvalidSize},
        {0, 256, 44100, 1, kInvalidRate},       {0, 256, 48000, 8, kInvalidFormat},
        {5, 256, 48000, 1, kInvalidType},       {0, 100, 44100, 9, kInvalidSize},   // size first
        {0, 256, 44100, 9, kInvalidRate},       {7, 256, 48000, 9, kInvalidFormat}, // rate, format
        {0, 256, 48000, 0x108, kInvalidFormat},
    };
    // The streamed fields name the failing row in the test output.
    for (const Case& c : cases) {
        EXPECT_EQ(sceAudioOutOpen(0, c.type, 0, c.frames, c.rate, c.param), c.result)
            << c.type << " " << c.frames << " " << c.rate << " " << c.param;
    }
    // Eight ports of type 0 in slots 0..7, then no more.
    std::vector<std::int32_t> handles;
    // Frame counts 256, 512 and so on up to 2048, and format parameters 0 to 7, are all accepted.
    // Type 0 fills slots 0 to 7, which appear as the low bits of handles 0x20000000 to 0x20000007.
    for (int i = 0; i < 8; ++i) {
        const std::int32_t h = sceAudioOutOpen(0, 0, 0, 256 * (1 + i % 8), 48000, i % 8);
        ASSERT_EQ(h, 0x20000000 + i);
        handles.push_back(h);
    }
    // The ninth type-0 port fails, but other types still get slots of their own. In the expected
    // handles the type sits in bits 16-23 and the slot in the low byte. 0x207E0015 is type 0x7E in
    // slot 0x15 (21). Type 126 gets slots 21 and 22 and is then full. Type 1 gets slot 8, and type
    // 127 gets slot 23.
    EXPECT_EQ(sceAudioOutOpen(0, 0, 0, 256, 48000, 1), kPortFull);
    EXPECT_EQ(sceAudioOutOpen(0, 126, 0, 256, 48000, 1), 0x207E0015);
    EXPECT_EQ(sceAudioOutOpen(0, 126, 0, 256, 48000, 1), 0x207E0016);
    EXPECT_EQ(sceAudioOutOpen(0, 126, 0, 256, 48000, 1), kPortFull);
    // Only the low byte of the format parameter is read, so 0x1234501 opens as format 1 with 2048
    // frames.
    EXPECT_EQ(sceAudioOutOpen(0, 1, 0, 2048, 48000, 0x1234501), 0x20010008); // high bytes ignored
    EXPECT_EQ(sceAudioOutOpen(0, 127, 0, 256, 48000, 1), 0x207F0017);
    // Closing frees the slot for the next open of the type.
    EXPECT_EQ(sceAudioOutClose(handles[3]), 0);
    // A closed handle keeps its valid form, so a second close and an output on it both report
    // kNotOpened rather than kInvalidPort.
    EXPECT_EQ(sceAudioOutClose(handles[3]), kNotOpened);
    EXPECT_EQ(sceAudioOutOutput(handles[3], nullptr), kNotOpened);
    // The next type-0 open reuses the freed slot 3.
    EXPECT_EQ(sceAudioOutOpen(0, 0, 0, 256, 48000, 1), 0x20000003);
    // Handle validity: bits 24-29 must hold 0x20 and the slot be below 25.
    EXPECT_EQ(sceAudioOutClose(0x10000000), kInvalidPort);
    EXPECT_EQ(sceAudioOutClose(0x20000019), kInvalidPort);
    EXPECT_EQ(sceAudioOutClose(-1), kInvalidPort);
    EXPECT_EQ(sceAudioOutClose(0x20000014), kNotOpened);
    // A handle whose type does not match the port in its slot is not that port.
    EXPECT_EQ(sceAudioOutOutput(0x20010000, nullptr), kNotOpened);
}

TEST_F(AudioOut, VolumesAndNullPointers) {
    Fresh(nullptr);
    ASSERT_EQ(sceAudioOutInit(), 0);
    const std::int32_t h = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    ASSERT_GT(h, 0);
    const std::int32_t volumes[8] = {1000, 40000, 0, 0, 0, 0, 0, 0};
    // Mask 3 selects the first two volumes. 40000 is out of range, while 32768 is accepted in the
    // mixing cases below.
    EXPECT_EQ(sceAudioOutSetVolume(h, 3, volumes), kInvalidVolume); // first stored, second refused
    EXPECT_EQ(sceAudioOutSetVolume(h, 3, nullptr), kInvalidPointer);
    // Slot 5 is well formed but not open, and 0x30000000 fails the tag check.
    EXPECT_EQ(sceAudioOutSetVolume(0x20000005, 3, volumes), kNotOpened);
    EXPECT_EQ(sceAudioOutSetVolume(0x30000000, 3, volumes), kInvalidPort);
    EXPECT_EQ(sceAudioOutGetPortState(h, nullptr), kInvalidPointer);
    EXPECT_EQ(sceAudioOutGetLastOutputTime(h, nullptr), kInvalidPointer);
    EXPECT_EQ(sceAudioOutOutputs(nullptr, 1), kInvalidPointer);
    // Outputs takes 16-byte entries with the handle in the first four bytes. Counts of 0 and 26
    // both come back as kPortFull.
    std::uint8_t entries[16 * 26] = {};
    EXPECT_EQ(sceAudioOutOutputs(entries, 0), kPortFull);
    EXPECT_EQ(sceAudioOutOutputs(entries, 26), kPortFull);
    // Outputs stops at the first failing entry (here the second names a closed port).
    std::memcpy(entries, &h, 4);
    const std::int32_t closed = 0x20000001;
    std::memcpy(entries + 16, &closed, 4);
    EXPECT_EQ(sceAudioOutOutputs(entries, 2), kNotOpened);
    // A null buffer returns 0 at once and only updates the last output time.
    std::uint64_t before = 0;
    ASSERT_EQ(sceAudioOutGetLastOutputTime(h, &before), 0);
    EXPECT_EQ(sceAudioOutOutput(h, nullptr), 0);
    std::uint64_t after = 0;
    ASSERT_EQ(sceAudioOutGetLastOutputTime(h, &after), 0);
    EXPECT_GE(after, before);
    EXPECT_GT(after, 0u);
}

TEST_F(AudioOut, PortStateRecord) {
    Fresh(nullptr);
    // Set before Init so the port state reports 6 channels for the 8-channel formats 2 and 6.
    setenv("VT_AUDIO_CHANNELS", "6", 1);
    ASSERT_EQ(sceAudioOutInit(), 0);
    struct Case {
        std::int32_t type;
        std::uint32_t format;
        std::uint16_t kind;
        std::uint8_t channels;
        std::int16_t volume;
    };
    // Each row gives the type and format to open, then the expected kind (bytes 0-1), channel
    // count (byte 2) and volume (bytes 4-5). Types 2 and 3 report kind 0x40 and one channel, and
    // type 4 reports volume 127.
    const Case cases[] = {
        {0, 1, 1, 2, 0},    {0, 0, 1, 1, 0},    {0, 6, 1, 6, 0},   {1, 2, 1, 6, 0},
        {2, 1, 0x40, 1, 0}, {3, 7, 0x40, 1, 0}, {4, 1, 4, 1, 127}, {127, 4, 1, 2, 0},
    };
    for (const Case& c : cases) {
        const std::int32_t h = sceAudioOutOpen(0, c.type, 0, 256, 48000, c.format);
        ASSERT_GT(h, 0);
        std::uint8_t state[32];
        // The fill of 0xAB shows any byte the call leaves unwritten. Every byte outside kind,
        // channels and volume, byte 3 included, must come back zero.
        std::memset(state, 0xAB, sizeof(state));
        ASSERT_EQ(sceAudioOutGetPortState(h, state), 0);
        std::uint16_t kind;
        std::int16_t volume;
        std::memcpy(&kind, state, 2);
        std::memcpy(&volume, state + 4, 2);
        EXPECT_EQ(kind, c.kind) << c.type;
        EXPECT_EQ(state[2], c.channels) << c.type;
        EXPECT_EQ(volume, c.volume) << c.type;
        for (int i = 6; i < 32; ++i) {
            EXPECT_EQ(state[i], 0);
        }
        EXPECT_EQ(state[3], 0);
        sceAudioOutClose(h);
    }
}

// ---- pacing ----

std::uint64_t fake_now = 0;
// The injected clock: FakeNow returns fake_now, and FakeSleep records each requested wait and
// advances fake_now by it. Pacing can then be checked exactly without real waiting.
std::vector<std::uint64_t> sleeps;
std::uint64_t FakeNow() {
    return fake_now;
}
void FakeSleep(std::uint64_t ns) {
    sleeps.push_back(ns);
    fake_now += ns;
}

TEST_F(AudioOut, PacingFollowsTheClock) {
    Fresh(nullptr);
    // Starts at one second so the clock is never zero.
    fake_now = 1000000000;
    sleeps.clear();
    SetClockForTest(&FakeNow, &FakeSleep);
    ASSERT_EQ(sceAudioOutInit(), 0);
    const std::int32_t h = sceAudioOutOpen(0, 0, 0, 512, 48000, 1);
    ASSERT_GT(h, 0);
    // 512 frames at 48000 Hz is 512e9 / 48000 = 10666666.67 ns, which integer division truncates
    // to 10666666.
    const std::uint64_t period = 512ull * 1000000000ull / 48000ull; // 10666666 ns
    std::vector<std::int16_t> buffer(512 * 2, 7);
    // The first call returns at once; the next one waits one buffer's duration.
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], period);
    // A caller that spent half a buffer elsewhere waits the other half.
    fake_now += period / 2;
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_EQ(sleeps[1], period - period / 2);
    // Up to eight buffers behind, the caller catches up without waiting...
    fake_now += 5 * period;
    sleeps.clear();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    }
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    EXPECT_EQ(sleeps.size(), 1u);
    // ...but more than eight behind is not made to catch up: the next call returns at once
    // and pacing restarts from there.
    fake_now += 9 * period + 1;
    sleeps.clear();
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 1024);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], period);
    // The last output time is the clock's, in microseconds.
    std::uint64_t last = 0;
    ASSERT_EQ(sceAudioOutGetLastOutputTime(h, &last), 0);
    // The clock reads nanoseconds, and the last output time is that value divided by 1000.
    EXPECT_EQ(last, fake_now / 1000);
}

TEST_F(AudioOut, OutputsPacesOnlyItsFirstEntry) {
    Fresh(nullptr);
    fake_now = 5000000000;
    sleeps.clear();
    SetClockForTest(&FakeNow, &FakeSleep);
    ASSERT_EQ(sceAudioOutInit(), 0);
    // Port a is stereo (format 1) and b is mono (format 0), both with 256 frames. The one
    // 512-sample buffer is large enough for either.
    const std::int32_t a = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    const std::int32_t b = sceAudioOutOpen(0, 0, 0, 256, 48000, 0);
    std::vector<std::int16_t> buffer(512, 1);
    std::uint8_t entries[32] = {};
    const std::uint64_t pa = reinterpret_cast<std::uint64_t>(buffer.data());
    // Entry layout: handle at offset 0 and buffer address at offset 8, 16 bytes per entry.
    std::memcpy(entries, &a, 4);
    std::memcpy(entries + 8, &pa, 8);
    std::memcpy(entries + 16, &b, 4);
    std::memcpy(entries + 24, &pa, 8);
    for (int i = 0; i < 4; ++i) {
        // 256 is b's sample count (256 mono frames). a would return 512.
        EXPECT_EQ(sceAudioOutOutputs(entries, 2), 256); // the last entry's result (mono)
    }
    // Three waits, all for the first port.
    EXPECT_EQ(sleeps.size(), 3u);
}

TEST_F(AudioOut, TimerSinkKeepsTheRealRate) {
    Fresh(nullptr);
    ASSERT_EQ(sceAudioOutInit(), 0);
    const std::int32_t h = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    ASSERT_GT(h, 0);
    // With VT_AUDIO=none the port has no device, and pacing uses real sleeps.
    EXPECT_FALSE(HasDeviceForTest(h));
    std::vector<std::int16_t> buffer(512, 3);
    const auto start = std::chrono::steady_clock::now();
    // The first output does not wait. The next nine each wait 256 / 48000 s, about 5333 us, for a
    // total near 48 ms. The lower bound allows 100 us of slack, and 500 ms is a loose upper bound.
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(sceAudioOutOutput(h, buffer.data()), 512);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Nine waits of 256/48000 s each.
    EXPECT_GE(elapsed, std::chrono::microseconds(9 * 5333 - 100));
    EXPECT_LT(elapsed, std::chrono::milliseconds(500));
}

TEST_F(AudioOut, UnavailableDriverFallsBackToTheTimerSink) {
    // An unknown SDL driver name still lets Init and Open succeed. The port has no device and
    // returns its sample count like the timer sink.
    Fresh("kv8-no-such-driver");
    ASSERT_EQ(sceAudioOutInit(), 0);
    const std::int32_t h = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    ASSERT_GT(h, 0);
    EXPECT_FALSE(HasDeviceForTest(h));
    std::vector<std::int16_t> buffer(512, 3);
    EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 512);
}

TEST_F(AudioOut, DummyDriverPlaysThroughADevice) {
    Fresh("dummy");
    ASSERT_EQ(sceAudioOutInit(), 0);
    // Format 4 is float stereo, so the 512 floats are 256 frames of two channels.
    const std::int32_t h = sceAudioOutOpen(0, 0, 0, 256, 48000, 4);
    ASSERT_GT(h, 0);
    EXPECT_TRUE(HasDeviceForTest(h));
    std::vector<float> buffer(512, 0.25f);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(sceAudioOutOutput(h, buffer.data()), 512);
    }
    EXPECT_EQ(sceAudioOutClose(h), 0);
}

// ---- mixing through the disk driver ----

struct MixCase {
    std::uint32_t format;
    std::int32_t volumes[8];
};

// Reads the whole file as bytes. A missing file yields an empty vector, which then fails the size
// checks.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Frames in which every byte is 0 are silence the device queued around the data.
std::vector<std::uint8_t> DropSilentFrames(const std::vector<std::uint8_t>& bytes,
                                           std::size_t frame) {
    // Walks whole frames only, so a trailing partial frame is dropped. A frame is kept if any of
    // its bytes is not zero.
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at + frame <= bytes.size(); at += frame) {
        bool silent = true;
        for (std::size_t i = 0; i < frame && silent; ++i) {
            silent = bytes[at + i] == 0;
        }
        if (!silent) {
            out.insert(out.end(), bytes.begin() + static_cast<long>(at),
                       bytes.begin() + static_cast<long>(at + frame));
        }
    }
    return out;
}

// The parameterized suite inherits AudioOut's TearDown.
class AudioOutMix : public AudioOut, public ::testing::WithParamInterface<MixCase> {};

TEST_P(AudioOutMix, DeviceReceivesTheReferenceMix) {
    const MixCase& c = GetParam();
    const std::string device_file = TempPath("device.raw");
    const std::string input_file = TempPath("input.raw");
    const std::string expected_file = TempPath("expected.raw");
    // A device file left from an earlier run is removed first, so it cannot be read as this run's
    // output.
    std::remove(device_file.c_str());
    Fresh("disk");
    // The SDL disk driver writes to the path in SDL_DISKAUDIOFILE. The variable is set before Init
    // opens any device.
    setenv("SDL_DISKAUDIOFILE", device_file.c_str(), 1);
    ASSERT_EQ(sceAudioOutInit(), 0);
    constexpr std::uint32_t kFrames = 256;
    constexpr int kBuffers = 24;
    const std::int32_t h = sceAudioOutOpen(0, 0, 0, kFrames, 48000, c.format);
    ASSERT_GT(h, 0);
    ASSERT_TRUE(HasDeviceForTest(h));
    // Mask 0xFF sets all eight channel volumes at once.
    ASSERT_EQ(sceAudioOutSetVolume(h, 0xFF, c.volumes), 0);
    // Formats 0 and 3 are mono, 1 and 4 stereo, and the rest eight channels. Formats 3, 4, 5 and 7
    // are 4-byte floats, the rest 16-bit. Format 6, for example, needs 256 x 8 x 2 = 4096 bytes
    // per buffer.
    const int channels = (c.format == 0 || c.format == 3)   ? 1
                         : (c.format == 1 || c.format == 4) ? 2
                                                            : 8;
    const bool is_float = c.format == 3 || c.format == 4 || c.format == 5 || c.format == 7;
    const std::size_t sample = is_float ? 4 : 2;
    const std::size_t buffer_bytes = kFrames * static_cast<std::size_t>(channels) * sample;
    std::vector<std::uint8_t> input(buffer_bytes * kBuffers);
    // Values are never 0 (so no frame of the data is taken for silence) and differ per
    // channel (so a wrong channel order shows).
    for (std::size_t i = 0; i < input.size() / sample; ++i) {
        // The largest magnitude is 19999 + 200 + 7000 = 27199, so every value fits a 16-bit sample
        // and stays below 1.0 as a float. The smallest is 200. For example, i = 1 gives 7919 + 200
        // + 1000 = 9119, positive because i / 3 is 0.
        const int v = static_cast<int>((i * 7919) % 20000) + 200 + static_cast<int>(i % 8) * 1000;
        const int sign = (i / 3) % 2 == 0 ? 1 : -1;
        if (is_float) {
            const float f = static_cast<float>(sign * v) / 32768.0f;
            std::memcpy(&input[i * 4], &f, 4);
        } else {
            const auto s = static_cast<std::int16_t>(sign * v);
            std::memcpy(&input[i * 2], &s, 2);
        }
    }
    // Each call must return frames times channels, for example 256 x 8 = 2048 for format 6.
    for (int b = 0; b < kBuffers; ++b) {
        ASSERT_EQ(sceAudioOutOutput(h, input.data() + buffer_bytes * static_cast<std::size_t>(b)),
                  static_cast<std::int32_t>(kFrames) * channels);
    }
    // Let the device drain its queue, then close it (which flushes the file).
    for (int i = 0; i < 200 && QueuedBytesForTest(h) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    ASSERT_EQ(sceAudioOutClose(h), 0);
    ResetForTest();

    WriteFile(input_file, input);
    // The reference script takes the format, the input and output paths, then the eight volumes. A
    // nonzero exit fails the test and prints the command.
    std::string command = std::string(KV8_PYTHON) + " " + KV8_TEST_SOURCE_DIR +
                          "/audio_mix_reference.py " + std::to_string(c.format) + " " + input_file +
                          " " + expected_file;
    for (std::int32_t v : c.volumes) {
        command += " " + std::to_string(v);
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<std::uint8_t> expected = ReadFile(expected_file);
    // Silence is dropped in whole frames of channels times sample bytes, matching the input's
    // frame size.
    const std::vector<std::uint8_t> device =
        DropSilentFrames(ReadFile(device_file), static_cast<std::size_t>(channels) * sample);
    // The reference output has the input's byte size. The device bytes left after dropping silence
    // must match it in size and then byte for byte.
    ASSERT_EQ(expected.size(), input.size());
    ASSERT_EQ(device.size(), expected.size());
    EXPECT_TRUE(device == expected);
    std::remove(device_file.c_str());
    std::remove(input_file.c_str());
    std::remove(expected_file.c_str());
}

// Each case gives a format and eight volumes. 32768 passes samples through unscaled, per the first
// case's comment.
INSTANTIATE_TEST_SUITE_P(
    Formats, AudioOutMix,
    ::testing::Values(
        MixCase{1, {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}},  // as is
        MixCase{1, {32768, 16384, 0, 0, 0, 0, 0, 0}},                          // stereo volume
        MixCase{0, {12345, 0, 0, 0, 0, 0, 0, 0}},                              // mono
        MixCase{2, {32768, 30000, 28000, 26000, 24000, 22000, 20000, 18000}},  // remapped
        MixCase{6, {32768, 30000, 28000, 26000, 24000, 22000, 20000, 18000}},  // standard order
        MixCase{4, {20000, 32768, 0, 0, 0, 0, 0, 0}},                          // float stereo
        MixCase{5, {32768, 32768, 32768, 32768, 32768, 32768, 32768, 32768}},  // float, remapped
        MixCase{7, {9000, 32768, 32768, 32768, 10000, 32768, 32768, 11000}})); // float, standard

} // namespace
