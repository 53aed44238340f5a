// Null guest pointers where the audio libraries answer with an error code: each export
// returns its code and writes nothing (a write through null would end the host).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/audio/ajm.h"
#include "runtime/audio/audio_out.h"
#include "runtime/audio/audiodec.h"
#include "runtime/audio/ngs2.h"

namespace {

// Pairs a case name with the call under test and the code that call must return.
struct NullCase {
    const char* name;
    std::function<std::int32_t()> call;
    std::uint32_t code;
};

// Runs every case in order and keeps going after a mismatch, so one run reports all failing
// exports.
void RunTable(const std::vector<NullCase>& cases) {
    for (const NullCase& c : cases) {
        // Adds the case name to any failure message, so the failing export can be told apart.
        SCOPED_TRACE(c.name);
        // The export returns a signed value while the codes are written as unsigned hex above the
        // signed maximum, so both sides are compared as unsigned.
        EXPECT_EQ(static_cast<std::uint32_t>(c.call()), c.code);
    }
}

// An MPEG-1 layer III frame header: 128 kbit/s, 44.1 kHz, joint stereo.
const std::uint8_t kMp3Header[4] = {0xFF, 0xFB, 0x90, 0x64};

TEST(AudioNullPointers, AjmAnswersWithInvalidParameter) {
    using namespace runtime::ajm;
    std::uint32_t context = 0;
    // The context filled here is captured by reference and passed to the instance-create case
    // below.
    ASSERT_EQ(sceAjmInitialize(0, &context), 0);
    // Each lambda runs inside RunTable, while the locals it captures by reference are still alive.
    RunTable({
        {"sceAjmInitialize", [] { return sceAjmInitialize(0, nullptr); }, 0x80930005},
        {"sceAjmInstanceCreate", [&] { return sceAjmInstanceCreate(context, 1, 1, nullptr); },
         0x80930005},
        {"sceAjmDecMp3ParseFrame frame",
         [] { return sceAjmDecMp3ParseFrame(kMp3Header, sizeof(kMp3Header), 0, nullptr); },
         0x80930005},
        {"sceAjmDecMp3ParseFrame stream",
         [] {
             // A real record is given here, so only the stream pointer is null in this case.
             runtime::audio::Mp3FrameInfo frame{};
             return sceAjmDecMp3ParseFrame(nullptr, 4, 0, &frame);
         },
         0x80930005},
    });
    // The record is still filled when it is given.
    runtime::audio::Mp3FrameInfo frame{};
    // The same header that failed above with a null record must parse once a record is given.
    EXPECT_EQ(sceAjmDecMp3ParseFrame(kMp3Header, sizeof(kMp3Header), 0, &frame), 0);
    // Follows from the 44.1 kHz rate in kMp3Header.
    EXPECT_EQ(frame.sample_rate, 44100u);
    // Clears the library state so later tests start without this context.
    ResetForTest();
}

TEST(AudioNullPointers, AudioOutAnswersWithInvalidPointer) {
    using namespace runtime::audio;
    ResetForTest();
    // Set before sceAudioOutInit and removed only after the final reset, so the whole test runs
    // with the same value.
    setenv("VT_AUDIO", "none", 1);
    ASSERT_EQ(sceAudioOutInit(), 0);
    const std::int32_t port = sceAudioOutOpen(0, 0, 0, 256, 48000, 1);
    // The cases below use this port, so a failed open stops the test before any of them run.
    ASSERT_GT(port, 0);
    RunTable({
        {"sceAudioOutOutputs", [] { return sceAudioOutOutputs(nullptr, 1); }, 0x80260004},
        {"sceAudioOutSetVolume", [&] { return sceAudioOutSetVolume(port, 3, nullptr); },
         0x80260004},
        {"sceAudioOutGetPortState", [&] { return sceAudioOutGetPortState(port, nullptr); },
         0x80260004},
        {"sceAudioOutGetLastOutputTime",
         [&] { return sceAudioOutGetLastOutputTime(port, nullptr); }, 0x80260004},
        // A null sample buffer is allowed: nothing is played.
        {"sceAudioOutOutput", [&] { return sceAudioOutOutput(port, nullptr); }, 0},
    });
    ResetForTest();
    unsetenv("VT_AUDIO");
}

TEST(AudioNullPointers, AudiodecAnswersWithBadArgument) {
    using namespace runtime::audiodec;
    ResetForTest();
    RunTable({
        {"sceAudiodecCreateDecoder", [] { return sceAudiodecCreateDecoder(nullptr, 1); },
         0x807F0001},
        {"sceAudiodecCreateDecoder parameter",
         [] {
             // All four words are zero, including the slot the call reads as its parameter
             // pointer.
             std::uint64_t control[4] = {}; // a null parameter pointer
             return sceAudiodecCreateDecoder(control, 1);
         },
         0x807F0001},
    });
    ResetForTest();
}

TEST(AudioNullPointers, Ngs2AnswersWithNullPointer) {
    using namespace runtime::ngs2;
    // Replaced for this test only and cleared again at the end.
    SetSaveProbeForTest([] { return 0; });
    std::vector<std::uint8_t> option(64, 0);
    // Fields are written at fixed byte offsets with memcpy: the name at 8, the grain of 256 at 32
    // and the rate of 48000 at 36.
    std::memcpy(option.data() + 8, "Main", 4);
    std::uint32_t grain = 256, rate = 48000;
    std::memcpy(option.data() + 32, &grain, 4);
    std::memcpy(option.data() + 36, &rate, 4);
    // Only the first byte is 1 and the rest are zero.
    std::uint8_t info[64] = {1};
    void* system = nullptr;
    ASSERT_EQ(sceNgs2SystemCreate(option.data(), info, &system), 0);
    std::vector<std::uint8_t> rack_option(64, 0);
    std::uint32_t voices = 1;
    // Sets a voice count of 1 at offset 32 of the rack option, so that voice index 0 exists.
    std::memcpy(rack_option.data() + 32, &voices, 4);
    void* rack = nullptr;
    ASSERT_EQ(sceNgs2RackCreate(system, 0x1000, rack_option.data(), info, &rack), 0);
    void* voice = nullptr;
    // Voice 0 is the handle every voice case below passes along with a null output.
    ASSERT_EQ(sceNgs2RackGetVoiceHandle(rack, 0, &voice), 0);
    RunTable({
        {"sceNgs2SystemQueryBufferSize",
         [&] { return sceNgs2SystemQueryBufferSize(option.data(), nullptr); }, 0x804A0053},
        {"sceNgs2SystemCreate", [&] { return sceNgs2SystemCreate(option.data(), info, nullptr); },
         0x804A0053},
        {"sceNgs2RackQueryBufferSize",
         [&] { return sceNgs2RackQueryBufferSize(0x1000, rack_option.data(), nullptr); },
         0x804A0053},
        {"sceNgs2RackCreate",
         [&] { return sceNgs2RackCreate(system, 0x1000, rack_option.data(), info, nullptr); },
         0x804A0053},
        {"sceNgs2RackGetVoiceHandle", [&] { return sceNgs2RackGetVoiceHandle(rack, 0, nullptr); },
         0x804A0053},
        {"sceNgs2VoiceControl", [&] { return sceNgs2VoiceControl(voice, nullptr); }, 0x804A0053},
        {"sceNgs2VoiceGetState", [&] { return sceNgs2VoiceGetState(voice, nullptr, 48); },
         0x804A0053},
        {"sceNgs2VoiceGetStateFlags", [&] { return sceNgs2VoiceGetStateFlags(voice, nullptr); },
         0x804A0053},
        {"sceNgs2VoiceGetPortInfo", [&] { return sceNgs2VoiceGetPortInfo(voice, 0, nullptr, 24); },
         0x804A0053},
        {"sceNgs2VoiceGetMatrixInfo",
         [&] { return sceNgs2VoiceGetMatrixInfo(voice, 0, nullptr, 16); }, 0x804A0053},
    });
    // The system made at the start is destroyed after the table has run.
    EXPECT_EQ(sceNgs2SystemDestroy(system, nullptr), 0);
    SetSaveProbeForTest(nullptr);
}

} // namespace
