// ATRAC9 decoding through FFmpeg with the per-frame calls: configuration words,
// superframe accounting (every byte consumed once, every frame handed out once) and
// sample counts, on hand-built superframes.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/audio/atrac9.h"
#include "tests/runtime/audio/atrac9_frames.h"

namespace {

using atrac9_test::Config;
using atrac9_test::kConfigs;
using atrac9_test::Superframe;

struct Handle {
    void* h = Atrac9GetHandle();
    ~Handle() {
        Atrac9ReleaseHandle(h);
    }
};

TEST(Atrac9, ConfigurationWords) {
    for (const Config& c : kConfigs) {
        Atrac9CodecInfo info{};
        ASSERT_TRUE(Atrac9ParseConfig(c.word, &info));
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.samplingRate, c.rate);
        EXPECT_EQ(info.frameSamples, c.frame_samples);
        EXPECT_EQ(info.framesInSuperframe, c.frames);
        EXPECT_EQ(info.superframeSize, c.superframe);
        EXPECT_EQ(std::memcmp(info.configData, c.word, 4), 0);
    }
    const std::uint8_t bad[][4] = {
        {0xFD, 0x70, 0x07, 0xF0}, // no sync byte
        {0xFE, 0x7C, 0x07, 0xF0}, // channel configuration 6
        {0xFE, 0x71, 0x07, 0xF0}, // validation bit set
        {0xFE, 0x70, 0x07, 0xE8}, // superframe index 1
    };
    Handle d;
    for (const auto& word : bad) {
        EXPECT_FALSE(Atrac9ParseConfig(word, nullptr));
        EXPECT_EQ(Atrac9InitDecoder(d.h, word), kAtrac9ErrorBadConfig);
    }
    std::int16_t pcm[kAtrac9MaxFrameSamples];
    int used = 0;
    const std::uint8_t data[8] = {};
    EXPECT_EQ(Atrac9Decode(d.h, data, sizeof(data), pcm, &used), kAtrac9ErrorNotInitialized);
}

TEST(Atrac9, SuperframesDecodeFrameByFrame) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.channels * 1000 + c.frames);
        Handle d;
        ASSERT_EQ(Atrac9InitDecoder(d.h, c.word), 0);
        const std::vector<std::uint8_t> sf = Superframe(c.word);
        ASSERT_EQ(sf.size(), static_cast<std::size_t>(c.superframe));
        std::vector<std::uint8_t> stream;
        for (int i = 0; i < 3; ++i) {
            stream.insert(stream.end(), sf.begin(), sf.end());
        }
        std::size_t offset = 0;
        int frames = 0;
        std::vector<std::int16_t> pcm(kAtrac9MaxFrameSamples, 0x5555);
        while (offset < stream.size()) {
            EXPECT_EQ(Atrac9FrameIndex(d.h), frames % c.frames);
            int used = 0;
            ASSERT_EQ(Atrac9Decode(d.h, stream.data() + offset, stream.size() - offset, pcm.data(),
                                   &used),
                      0);
            ASSERT_GT(used, 0);
            offset += static_cast<std::size_t>(used);
            ++frames;
            for (int i = 0; i < c.frame_samples * c.channels; ++i) {
                ASSERT_EQ(pcm[static_cast<std::size_t>(i)], 0);
            }
            // Only the frame's own samples are written.
            ASSERT_EQ(pcm[static_cast<std::size_t>(c.frame_samples * c.channels)],
                      c.frame_samples * c.channels < kAtrac9MaxFrameSamples ? 0x5555 : 0);
            if (frames % c.frames == 0) {
                EXPECT_EQ(offset % static_cast<std::size_t>(c.superframe), 0u);
            }
        }
        EXPECT_EQ(offset, stream.size());
        EXPECT_EQ(frames, 3 * c.frames);
    }
}

TEST(Atrac9, ShortInputAndResumingMidSuperframe) {
    const Config& c = kConfigs[0]; // mono, four 64-byte frames
    Handle d;
    ASSERT_EQ(Atrac9InitDecoder(d.h, c.word), 0);
    const std::vector<std::uint8_t> sf = Superframe(c.word, 0);
    std::int16_t pcm[kAtrac9MaxFrameSamples];
    int used = -1;
    // The first frame needs the whole superframe.
    EXPECT_EQ(Atrac9Decode(d.h, sf.data(), sf.size() - 1, pcm, &used), kAtrac9ErrorShortInput);
    EXPECT_EQ(used, -1);
    EXPECT_EQ(Atrac9FrameIndex(d.h), 0);
    ASSERT_EQ(Atrac9Decode(d.h, sf.data(), sf.size(), pcm, &used), 0);
    EXPECT_EQ(used, 64);
    // The tone sits in frame 0 and rings into frame 1 (overlapped transform).
    double energy0 = 0;
    for (int i = 0; i < 256; ++i) {
        energy0 += static_cast<double>(pcm[i]) * pcm[i];
    }
    EXPECT_GT(energy0, 0.0);
    ASSERT_EQ(Atrac9Decode(d.h, sf.data() + 64, sf.size() - 64, pcm, &used), 0);
    // A later call goes on with frame 2 of the same superframe, not a new one.
    ASSERT_EQ(Atrac9FrameIndex(d.h), 2);
    std::int16_t silent[kAtrac9MaxFrameSamples];
    ASSERT_EQ(Atrac9Decode(d.h, sf.data() + 128, 128, silent, &used), 0);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(silent[i], 0);
    }
    // The last frame takes the rest of the superframe; fewer bytes than its share refuse.
    ASSERT_EQ(Atrac9FrameIndex(d.h), 3);
    EXPECT_EQ(Atrac9Decode(d.h, sf.data() + 192, 63, pcm, &used), kAtrac9ErrorShortInput);
    ASSERT_EQ(Atrac9Decode(d.h, sf.data() + 192, 64, pcm, &used), 0);
    EXPECT_EQ(used, 64);
    EXPECT_EQ(Atrac9FrameIndex(d.h), 0);
}

TEST(Atrac9, ChannelsAreInterleavedInOrder) {
    const Config& c = kConfigs[1]; // stereo
    Handle d;
    ASSERT_EQ(Atrac9InitDecoder(d.h, c.word), 0);
    const std::vector<std::uint8_t> sf = Superframe(c.word, 1);
    std::int16_t pcm[kAtrac9MaxFrameSamples];
    double left[4] = {};
    double right[4] = {};
    std::size_t offset = 0;
    for (int f = 0; f < 4; ++f) {
        int used = 0;
        ASSERT_EQ(Atrac9Decode(d.h, sf.data() + offset, sf.size() - offset, pcm, &used), 0);
        offset += static_cast<std::size_t>(used);
        for (int i = 0; i < 256; ++i) {
            left[f] += static_cast<double>(pcm[2 * i]) * pcm[2 * i];
            right[f] += static_cast<double>(pcm[2 * i + 1]) * pcm[2 * i + 1];
        }
    }
    EXPECT_EQ(offset, sf.size());
    EXPECT_EQ(left[0], 0.0);
    EXPECT_GT(left[1], 0.0);
    EXPECT_GT(left[2], 0.0); // the overlap of frame 1 into frame 2
    EXPECT_EQ(left[3], 0.0);
    for (double r : right) {
        EXPECT_EQ(r, 0.0);
    }
}

TEST(Atrac9, CorruptSuperframeFails) {
    const Config& c = kConfigs[0];
    Handle d;
    ASSERT_EQ(Atrac9InitDecoder(d.h, c.word), 0);
    std::vector<std::uint8_t> sf = Superframe(c.word);
    sf[0] = 0x40; // "first block of the packet" together with "reuse parameters"
    std::int16_t pcm[kAtrac9MaxFrameSamples];
    int used = 0;
    EXPECT_EQ(Atrac9Decode(d.h, sf.data(), sf.size(), pcm, &used), kAtrac9ErrorDecode);
    EXPECT_EQ(Atrac9FrameIndex(d.h), 0);
    // The decoder stays usable.
    const std::vector<std::uint8_t> good = Superframe(c.word);
    EXPECT_EQ(Atrac9Decode(d.h, good.data(), good.size(), pcm, &used), 0);
}

} // namespace
