// The audio guest end to end: the host runs it with --cpu-only on SDL's disk driver;
// the guest plays a tone through an audio port and the bytes the device received are
// the tone, mixed with the port's volumes.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/runtime/child_process.h"

namespace {

const std::string kHost = std::string(KV8_BINARY_DIR) + "/runtime/Korvath8";
const std::string kBoot = std::string(KV8_BINARY_DIR) + "/tests/data/audio_guest/boot.bin";

std::int16_t Tone(std::uint32_t i) {
    const int v = static_cast<int>((i * 331u) % 20001u) - 10000;
    return static_cast<std::int16_t>(v | 1);
}

TEST(AudioGuest, PlaysAToneThroughAnAudioPort) {
    ASSERT_EQ(access(kBoot.c_str(), R_OK), 0) << kBoot;
    const std::string device = "/tmp/kv8_audio_guest_" + std::to_string(getpid()) + ".raw";
    std::remove(device.c_str());
    ChildResult r = RunChild({kHost, kBoot, "--cpu-only"},
                             {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + device});
    EXPECT_EQ(r.exit_code, 42) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
    EXPECT_NE(r.out.find("Runtime: audio backend disk"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Runtime: audio port 0 opened (type 0, 2 ch, s16, 256 frames)"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Runtime: audio ports opened=1, buffers output=128"), std::string::npos)
        << r.out;
    const std::string bytes = ReadWholeFile(device);
    std::remove(device.c_str());
    // The device got silence around the tone (before the first buffer, while it waited
    // for data, and the guest's own silent tail): keep the frames that are not silent.
    std::vector<std::int16_t> received;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        std::int16_t frame[2];
        std::memcpy(frame, bytes.data() + at, 4);
        if (frame[0] != 0 || frame[1] != 0) {
            received.push_back(frame[0]);
            received.push_back(frame[1]);
        }
    }
    constexpr std::uint32_t kFrames = 32 * 256;
    ASSERT_EQ(received.size(), 2u * kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
        const std::int16_t left = Tone(i);
        const auto right = static_cast<std::int16_t>(static_cast<float>(-left) * 0.5f);
        ASSERT_EQ(received[2 * i], left) << i;
        ASSERT_EQ(received[2 * i + 1], right) << i;
    }
}

} // namespace
