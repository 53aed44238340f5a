// The stand-alone audio decoder: decoder slots, the stream information record and the
// frame loop with its superframe accounting, on hand-built ATRAC9 superframes.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/audio/audiodec.h"
#include "tests/runtime/audio/atrac9_frames.h"

namespace {

using namespace runtime::audiodec;

// Expected decoder error codes, cast from unsigned literals to keep their bit patterns.
constexpr std::int32_t kArgument = static_cast<std::int32_t>(0x807F0001u);
constexpr std::int32_t kCodec = static_cast<std::int32_t>(0x807F0002u);
constexpr std::int32_t kNoDecoder = static_cast<std::int32_t>(0x807F0003u);
constexpr std::int32_t kHandle = static_cast<std::int32_t>(0x807F0004u);
constexpr std::int32_t kDecode = static_cast<std::int32_t>(0x807F0007u);

// The game's records.
struct Param {
    // word_size selects the output sample type: 0 gives 16-bit samples and 2 gives floats, as the
    // frame-loop test shows. config holds the four-byte configuration word.
    std::uint32_t size = 16;
    std::uint32_t word_size = 0;
    std::uint8_t config[4] = {};
    std::uint32_t pad = 0;
};
// The library writes back into bytes, so after a decode it holds the count consumed (input) or
// produced (output).
struct Buffer {
    std::uint32_t size = 24;
    std::uint32_t pad = 0;
    std::uint64_t address = 0;
    std::uint32_t bytes = 0;
    std::uint32_t pad2 = 0;
};
// The four record pointers handed to both CreateDecoder and Decode. Create needs param, and Decode
// needs au and pcm.
struct Control {
    Param* param = nullptr;
    void* info = nullptr;
    Buffer* au = nullptr;
    Buffer* pcm = nullptr;
};

class Audiodec : public ::testing::Test {
protected:
    void TearDown() override {
        ResetForTest();
    }
    // Copies the word and word size into the fixture's param, which must outlive the call. Returns
    // the new handle or an error.
    std::int32_t Create(const std::uint8_t config[4], std::uint32_t word_size = 0,
                        void* info = nullptr) {
        std::memcpy(param.config, config, 4);
        param.word_size = word_size;
        Control control{&param, info, nullptr, nullptr};
        return sceAudiodecCreateDecoder(&control, 1);
    }
    // Decodes input into output; returns the result, with the consumed and produced counts.
    std::int32_t Decode(std::int32_t handle, const std::uint8_t* input, std::uint32_t input_bytes,
                        void* output, std::uint32_t output_bytes, std::uint32_t* consumed,
                        std::uint32_t* produced) {
        // The byte counts are read back from au and pcm after the call, so the caller sees what
        // the decoder consumed and produced.
        Buffer au;
        au.address = reinterpret_cast<std::uint64_t>(input);
        au.bytes = input_bytes;
        Buffer pcm;
        pcm.address = reinterpret_cast<std::uint64_t>(output);
        pcm.bytes = output_bytes;
        Control control{&param, nullptr, &au, &pcm};
        const std::int32_t r = sceAudiodecDecode(handle, &control);
        *consumed = au.bytes;
        *produced = pcm.bytes;
        return r;
    }
    Param param;
};

TEST_F(Audiodec, LibraryAndDecoderSlots) {
    // Codec 1 is accepted and codec 0 refused with kCodec.
    EXPECT_EQ(sceAudiodecInitLibrary(1), 0);
    EXPECT_EQ(sceAudiodecInitLibrary(0), kCodec);
    EXPECT_EQ(sceAudiodecTermLibrary(1), 0);
    const atrac9_test::Config& c = atrac9_test::kConfigs[0];
    // A null control and a control without param are both refused with kArgument.
    EXPECT_EQ(sceAudiodecCreateDecoder(nullptr, 1), kArgument);
    Control no_param{};
    EXPECT_EQ(sceAudiodecCreateDecoder(&no_param, 1), kArgument);
    std::memcpy(param.config, c.word, 4);
    Control control{&param, nullptr, nullptr, nullptr};
    EXPECT_EQ(sceAudiodecCreateDecoder(&control, 2), kCodec);
    const std::uint8_t bad[4] = {0xFE, 0x7C, 0x07, 0xF0};
    EXPECT_EQ(Create(bad), kArgument);
    // There are 64 decoder slots, handed out as handles 0 to 63 in order. After one is deleted,
    // the next Create reuses that freed number (17).
    for (int i = 0; i < 64; ++i) {
        ASSERT_EQ(Create(c.word), i);
    }
    EXPECT_EQ(Create(c.word), kNoDecoder);
    EXPECT_EQ(sceAudiodecDeleteDecoder(17), 0);
    EXPECT_EQ(sceAudiodecDeleteDecoder(17), kHandle);
    // 64 and -1 lie outside the slot range, and a handle deleted twice is refused the second time.
    EXPECT_EQ(sceAudiodecDeleteDecoder(64), kHandle);
    EXPECT_EQ(sceAudiodecDeleteDecoder(-1), kHandle);
    EXPECT_EQ(Create(c.word), 17);
    EXPECT_EQ(sceAudiodecClearContext(17), 0);
    EXPECT_EQ(sceAudiodecClearContext(99), kHandle);
}

TEST_F(Audiodec, StreamInformationRecord) {
    const atrac9_test::Config& c = atrac9_test::kConfigs[1];
    struct Case {
        std::uint32_t size;
        int fields;
    };
    // The size in info[0] decides how many of the six 4-byte fields after it are written. Only
    // fields that fit entirely are written: 16 bytes holds the size and three fields, and 27 holds
    // five, since 4 + 6 x 4 = 28. A size of 0 writes all six.
    for (const Case k : {Case{0, 6}, Case{16, 3}, Case{8, 1}, Case{28, 6}, Case{27, 5}}) {
        std::uint32_t info[10];
        for (auto& v : info) {
            v = 0xDEADBEEF;
        }
        info[0] = k.size;
        ASSERT_GE(Create(c.word, 0, info), 0);
        const std::uint32_t values[6] = {2, 48000, 512, 4, 1024, 256};
        for (int i = 0; i < 6; ++i) {
            EXPECT_EQ(info[1 + i], i < k.fields ? values[i] : 0xDEADBEEF) << k.size << " " << i;
        }
        // info[7] lies past the six fields and is never written.
        EXPECT_EQ(info[7], 0xDEADBEEFu);
    }
}

TEST_F(Audiodec, FrameLoopAndSuperframes) {
    // With this configuration each frame decodes to 512 bytes of 16-bit samples, four frames per
    // superframe.
    const atrac9_test::Config& c = atrac9_test::kConfigs[0]; // mono, 4 x 64 bytes
    const std::int32_t h = Create(c.word);
    ASSERT_GE(h, 0);
    const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word, 0);
    std::vector<std::uint8_t> out(10 * 512, 0x77);
    std::uint32_t consumed = 0;
    std::uint32_t produced = 0;
    // One byte less than a frame of room: nothing happens.
    EXPECT_EQ(Decode(h, sf.data(), sf.size(), out.data(), 511, &consumed, &produced), 0);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(out[0], 0x77);
    // No input: nothing either.
    EXPECT_EQ(Decode(h, sf.data(), 0, out.data(), 512, &consumed, &produced), 0);
    EXPECT_EQ(produced, 0u);
    // One superframe and room for ten frames: four frames, the whole superframe consumed.
    EXPECT_EQ(Decode(h, sf.data(), sf.size(), out.data(), out.size(), &consumed, &produced), 0);
    EXPECT_EQ(consumed, sf.size());
    EXPECT_EQ(produced, 4u * 512);
    EXPECT_EQ(out[4 * 512], 0x77);
    const std::vector<std::uint8_t> whole(out.begin(), out.begin() + 4 * 512);
    // The same superframe in two calls with room for two frames each gives the same samples.
    ASSERT_EQ(sceAudiodecClearContext(h), 0);
    std::vector<std::uint8_t> parts;
    std::uint32_t offset = 0;
    for (int call = 0; call < 2; ++call) {
        ASSERT_EQ(Decode(h, sf.data() + offset, static_cast<std::uint32_t>(sf.size()) - offset,
                         out.data(), 1024, &consumed, &produced),
                  0);
        EXPECT_EQ(produced, 1024u);
        offset += consumed;
        parts.insert(parts.end(), out.begin(), out.begin() + produced);
    }
    EXPECT_EQ(offset, sf.size());
    EXPECT_EQ(parts, whole);
    // Float output.
    const std::int32_t f = Create(c.word, 2);
    std::vector<float> floats(4 * 256);
    ASSERT_EQ(
        Decode(f, sf.data(), sf.size(), floats.data(), floats.size() * 4, &consumed, &produced), 0);
    EXPECT_EQ(produced, 4u * 1024);
    for (std::size_t i = 0; i < floats.size(); ++i) {
        std::int16_t s;
        std::memcpy(&s, whole.data() + 2 * i, 2);
        ASSERT_EQ(floats[i], static_cast<float>(s) / 32768.0f);
    }
}

TEST_F(Audiodec, CorruptFramesAndBadBuffers) {
    // Four 96-byte superframes are placed back to back.
    const atrac9_test::Config& c = atrac9_test::kConfigs[2]; // one 96-byte frame per superframe
    const std::int32_t h = Create(c.word);
    ASSERT_GE(h, 0);
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 4; ++i) {
        const std::vector<std::uint8_t> sf = atrac9_test::Superframe(c.word);
        stream.insert(stream.end(), sf.begin(), sf.end());
    }
    std::vector<std::uint8_t> corrupt_first = stream;
    // consumed and produced start at 7 to show that a failure writes zero to both.
    corrupt_first[0] = 0x40;
    std::vector<std::uint8_t> out(8 * 1024);
    std::uint32_t consumed = 7;
    std::uint32_t produced = 7;
    EXPECT_EQ(Decode(h, corrupt_first.data(), corrupt_first.size(), out.data(), out.size(),
                     &consumed, &produced),
              kDecode);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(produced, 0u);
    std::vector<std::uint8_t> corrupt_third = stream;
    // When the third superframe is corrupt, the call still succeeds with the first two. It
    // consumes 2 x 96 = 192 bytes and produces 2 x 256 x 2 x 2 = 2048 bytes.
    corrupt_third[2 * 96] = 0x40;
    EXPECT_EQ(Decode(h, corrupt_third.data(), corrupt_third.size(), out.data(), out.size(),
                     &consumed, &produced),
              0);
    EXPECT_EQ(consumed, 2u * 96);
    EXPECT_EQ(produced, 2u * 256 * 2 * 2);
    // A truncated superframe is not read past its end.
    EXPECT_EQ(Decode(h, stream.data(), 95, out.data(), out.size(), &consumed, &produced), kDecode);
    EXPECT_EQ(consumed, 0u);
    // Null buffers and records.
    EXPECT_EQ(Decode(h, nullptr, 96, out.data(), out.size(), &consumed, &produced), kArgument);
    EXPECT_EQ(consumed, 0u);
    EXPECT_EQ(Decode(h, stream.data(), 96, nullptr, 1024, &consumed, &produced), kArgument);
    // A control without au and pcm, a null control and an unused handle (40) are each refused
    // before any decoding.
    Control control{&param, nullptr, nullptr, nullptr};
    EXPECT_EQ(sceAudiodecDecode(h, &control), kArgument);
    EXPECT_EQ(sceAudiodecDecode(h, nullptr), kArgument);
    EXPECT_EQ(sceAudiodecDecode(40, &control), kHandle);
}

} // namespace
