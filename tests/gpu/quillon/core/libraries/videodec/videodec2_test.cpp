// The video decoder library on clips made here with ffmpeg (H.264 at 1920x1080 with
// B-frames, H.264 720 wide, HEVC): NV12 pictures against ffmpeg's own NV12 decode, the
// pitch, rows and crop rules, the picture information, VtMovie, and the argument and
// size checks.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/libraries/videodec/nv12.h"
#include "core/libraries/videodec/videodec2.h"
#include "core/libraries/videodec/vt_movie.h"
#include "tests/gpu/quillon/core/libraries/media_clips.h"

namespace {

using namespace Libraries::Videodec2;

// Each code is written in its unsigned hex form and cast to s32, so tests compare it directly with
// the signed results of the library calls.
constexpr s32 kErrFatal = static_cast<s32>(0x811D0100u);
constexpr s32 kErrStructSize = static_cast<s32>(0x811D0101u);
constexpr s32 kErrArgument = static_cast<s32>(0x811D0102u);
constexpr s32 kErrDecoderInstance = static_cast<s32>(0x811D0103u);
constexpr s32 kErrMemoryPointer = static_cast<s32>(0x811D0105u);
constexpr s32 kErrAuSize = static_cast<s32>(0x811D010Du);
constexpr s32 kErrAuPointer = static_cast<s32>(0x811D010Eu);
constexpr s32 kErrComputeConfig = static_cast<s32>(0x811D0200u);
constexpr s32 kErrComputePipe = static_cast<s32>(0x811D0201u);
constexpr s32 kErrComputeQueue = static_cast<s32>(0x811D0202u);

// Cuts an elementary stream into access units with FFmpeg's parser.
std::vector<std::vector<std::uint8_t>> AccessUnits(const std::vector<std::uint8_t>& stream,
                                                   AVCodecID codec) {
    std::vector<std::vector<std::uint8_t>> units;
    AVCodecParserContext* parser = av_parser_init(codec);
    AVCodecContext* context = avcodec_alloc_context3(nullptr);
    // FFmpeg's parser may read past the end of its input, so the copy gets
    // AV_INPUT_BUFFER_PADDING_SIZE zero bytes after the real data; left still counts only the real
    // bytes.
    std::vector<std::uint8_t> padded(stream);
    padded.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    const std::uint8_t* data = padded.data();
    int left = static_cast<int>(stream.size());
    for (;;) {
        std::uint8_t* out = nullptr;
        int out_size = 0;
        // Returns the bytes it consumed; a finished unit may come out of data fed on earlier
        // calls, so the output is checked apart from the advance.
        const int used =
            av_parser_parse2(parser, context, &out, &out_size, left > 0 ? data : nullptr, left,
                             AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (out_size > 0) {
            units.emplace_back(out, out + out_size);
        }
        // Once all input is consumed, each call with null data and size 0 drains a unit the parser
        // still holds; the loop ends at the first call that yields nothing.
        if (left <= 0) {
            if (out_size == 0) {
                break;
            }
            continue;
        }
        data += used;
        left -= used;
    }
    av_parser_close(parser);
    avcodec_free_context(&context);
    return units;
}

// One picture as the tests see it, captured by DecodeAll's take before the frame buffer is
// refilled.
struct Picture {
    std::vector<std::uint8_t> nv12; // width x height, unpitched
    OrbisVideodec2OutputInfo output;
    std::vector<std::uint8_t> info;   // the picture information after the picture
    std::vector<std::uint8_t> buffer; // the whole frame buffer
};

// Create sets buffer_size, which DecodeAll uses. Each test must set picture_width and
// picture_height before DecodeAll or CompareWithFfmpeg, because both use them to cut and size the
// pictures.
class Videodec2 : public ::testing::Test {
protected:
    // Asks the library for the memory size of the given codec and maximum size and keeps
    // maxFrameBufferSize in buffer_size. Failures are EXPECTs, so a failed create returns null and
    // the test continues.
    void* Create(u32 codec, s32 width, s32 height) {
        OrbisVideodec2DecoderConfigInfo config{};
        config.thisSize = sizeof(config);
        config.codecType = codec;
        config.maxFrameWidth = width;
        config.maxFrameHeight = height;
        OrbisVideodec2DecoderMemoryInfo memory{};
        memory.thisSize = sizeof(memory);
        EXPECT_EQ(sceVideodec2QueryDecoderMemoryInfo(&config, &memory), 0);
        buffer_size = memory.maxFrameBufferSize;
        void* decoder = nullptr;
        EXPECT_EQ(sceVideodec2CreateDecoder(&config, &memory, &decoder), 0);
        return decoder;
    }
    // Decodes every access unit and flushes; returns the pictures in output order.
    std::vector<Picture> DecodeAll(void* decoder,
                                   const std::vector<std::vector<std::uint8_t>>& units, bool avc) {
        std::vector<Picture> pictures;
        // The vector has 64 more bytes than the size given to the decoder, all 0xAB, so unwritten
        // bytes and writes past the stated size both show.
        std::vector<std::uint8_t> fb(buffer_size + 64, 0xAB);
        // Outputs without a picture are skipped. Otherwise the picture is cut out at picture_width
        // by picture_height using the output's pitch and height. The information record is read
        // from just after frameBufferSize, and the buffer is refilled with 0xAB so the next
        // picture's checks see only new writes.
        auto take = [&](const OrbisVideodec2OutputInfo& out) {
            if (out.pictureCount == 0) {
                return;
            }
            Picture p;
            p.output = out;
            const std::uint32_t width = out.frameWidth; // rounded to 16; the clips are exact
            p.nv12 = media_test::Unpitch(fb.data(), picture_width, picture_height, out.framePitch,
                                         out.frameHeight);
            EXPECT_GE(width, picture_width);
            const std::size_t info_size = avc ? kAvcPictureInfoSize : kHevcPictureInfoSize;
            // The record starts at frameBufferSize bytes into the buffer, for example 3133440 for
            // the 1080-row clip, and its length depends on the codec.
            p.info.assign(fb.begin() + static_cast<long>(out.frameBufferSize),
                          fb.begin() + static_cast<long>(out.frameBufferSize + info_size));
            p.buffer = fb;
            pictures.push_back(std::move(p));
            std::fill(fb.begin(), fb.end(), 0xAB);
        };
        for (std::size_t i = 0; i < units.size(); ++i) {
            // The fourth and sixth values both encode i so a test can recover it from a picture:
            // for i = 3 they are 3007 and 0xA003, and (3007 − 7) / 1000 = 3 = 0xA003 − 0xA000.
            OrbisVideodec2InputData input{sizeof(input),
                                          reinterpret_cast<u64>(units[i].data()),
                                          units[i].size(),
                                          i * 1000 + 7,
                                          i,
                                          0xA000 + i};
            OrbisVideodec2FrameBuffer frame{
                sizeof(frame), reinterpret_cast<u64>(fb.data()), buffer_size, 0, {}};
            OrbisVideodec2OutputInfo out{};
            // Decode is given 56 here and 48 elsewhere, and both sizes pass; ArgumentsAndSizes
            // shows that 40 is refused.
            out.thisSize = 56;
            EXPECT_EQ(sceVideodec2Decode(decoder, &input, &frame, &out), 0) << i;
            // The frame buffer counts as accepted exactly when a picture was written into it.
            EXPECT_EQ(frame.isAccepted, out.pictureCount);
            take(out);
        }
        // Flushing drains the pictures the decoder still holds, such as delayed B-frames. The loop
        // stops at the first flush without a picture, and 16 bounds it.
        for (int i = 0; i < 16; ++i) {
            OrbisVideodec2FrameBuffer frame{
                sizeof(frame), reinterpret_cast<u64>(fb.data()), buffer_size, 0, {}};
            OrbisVideodec2OutputInfo out{};
            out.thisSize = 48;
            EXPECT_EQ(sceVideodec2Flush(decoder, &frame, &out), 0);
            if (out.pictureCount == 0) {
                break;
            }
            take(out);
        }
        return pictures;
    }
    void CompareWithFfmpeg(const std::string& clip, const std::vector<Picture>& pictures) {
        const std::vector<std::uint8_t> reference = media_test::ReferenceNv12(clip);
        // For example, 1920 × 1080 × 3 / 2 = 3110400 bytes per frame. The reference holds all
        // frames back to back in ffmpeg's output order, and the pictures must come in the same
        // order.
        const std::size_t frame = std::size_t{picture_width} * picture_height * 3 / 2;
        ASSERT_EQ(reference.size(), frame * pictures.size());
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            ASSERT_EQ(pictures[i].nv12.size(), frame);
            EXPECT_GT(
                media_test::Psnr(pictures[i].nv12.data(), reference.data() + i * frame, frame),
                50.0)
                << "picture " << i;
        }
    }
    u64 buffer_size = 0;
    std::uint32_t picture_width = 0;
    std::uint32_t picture_height = 0;
};

TEST_F(Videodec2, H264FullHdWithBFrames) {
    const std::string clip = media_test::Clip(
        "vdec_1080.h264", "-f lavfi -i testsrc2=size=1920x1080:rate=25:duration=0.4",
        "-c:v libx264 -preset veryfast -bf 2 -pix_fmt yuv420p -f h264");
    const auto units = AccessUnits(media_test::ReadFile(clip), AV_CODEC_ID_H264);
    // 0.4 s at 25 frames a second gives 10 access units.
    ASSERT_EQ(units.size(), 10u);
    picture_width = 1920;
    picture_height = 1080;
    void* decoder = Create(1, 1920, 1080);
    // 1088 is 1080 rounded up to 16. 1920 × 1088 × 3 / 2 = 3133440 bytes of picture, which matches
    // frameBufferSize below, plus 16384 bytes.
    EXPECT_EQ(buffer_size, 1920u * 1088 * 3 / 2 + 16384);
    const std::vector<Picture> pictures = DecodeAll(decoder, units, true);
    ASSERT_EQ(pictures.size(), 10u);
    CompareWithFfmpeg(clip, pictures);
    std::map<u64, u64> attached_by_pts;
    for (const Picture& p : pictures) {
        EXPECT_EQ(p.output.isValid, 1);
        EXPECT_EQ(p.output.codecType, 1u);
        EXPECT_EQ(p.output.frameWidth, 1920u);
        EXPECT_EQ(p.output.framePitch, 1920u);
        EXPECT_EQ(p.output.frameHeight, 1088u);
        EXPECT_EQ(p.output.frameBufferSize, 3133440u);
        const std::uint8_t* info = p.info.data();
        EXPECT_EQ(info[8], 1);
        u64 pts, attached;
        u32 crop[4];
        std::memcpy(&pts, info + 16, 8);
        std::memcpy(&attached, info + 32, 8);
        std::memcpy(crop, info + 56, 16);
        EXPECT_EQ(crop[0], 0u);
        EXPECT_EQ(crop[1], 0u);
        EXPECT_EQ(crop[2], 0u);
        // 8 equals the padding rows, 1088 − 1080.
        EXPECT_EQ(crop[3], 8u);
        attached_by_pts[pts] = attached;
        // Rows 1080 to 1087 repeat row 1079; UV rows 540 to 543 repeat row 539.
        const std::uint8_t* y = p.buffer.data();
        for (int row = 1080; row < 1088; ++row) {
            ASSERT_EQ(std::memcmp(y + row * 1920, y + 1079 * 1920, 1920), 0) << row;
        }
        // The UV plane starts after 1920 × 1088 luma bytes, so its rows 540 to 543 are the padding
        // half of the 1088 / 2 = 544 chroma rows.
        const std::uint8_t* uv = y + 1920 * 1088;
        for (int row = 540; row < 544; ++row) {
            ASSERT_EQ(std::memcmp(uv + row * 1920, uv + 539 * 1920, 1920), 0) << row;
        }
        // The picture information ends where the frame buffer's picture room ends.
        EXPECT_EQ(p.buffer[3133440 + 120], 0xAB);
    }
    // Each picture carries the attached data of the access unit it came from, also
    // across the decoder's reordering of B-frames.
    ASSERT_EQ(attached_by_pts.size(), 10u);
    // B-frames make the output order differ from the input order, so pairs are keyed by pts: each
    // must decode to the same index on both sides.
    for (const auto& [pts, attached] : attached_by_pts) {
        EXPECT_EQ((pts - 7) / 1000, attached - 0xA000);
    }
    EXPECT_EQ(sceVideodec2DeleteDecoder(decoder), 0);
}

TEST_F(Videodec2, H264SevenHundredTwentyWideAndVtMovie) {
    const std::string clip = media_test::Clip(
        "vdec_720.h264", "-f lavfi -i testsrc=size=720x480:rate=30:duration=0.2",
        "-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f h264");
    const auto units = AccessUnits(media_test::ReadFile(clip), AV_CODEC_ID_H264);
    // 0.2 s at 30 frames a second gives 6 access units.
    ASSERT_EQ(units.size(), 6u);
    picture_width = 720;
    picture_height = 480;
    void* decoder = Create(1, 720, 480);
    // The first picture into a fresh buffer: the generation moves twice (a new slot, then
    // the picture's size); later pictures of the same size into it leave it alone.
    std::vector<std::uint8_t> fb(buffer_size, 0xAB);
    std::vector<Picture> pictures;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The generation is read before each decode so the delta covers only that call.
        const u64 before = VtMovie::generation.load();
        OrbisVideodec2InputData input{
            sizeof(input), reinterpret_cast<u64>(units[i].data()), units[i].size(), i, i, i};
        OrbisVideodec2FrameBuffer frame{
            sizeof(frame), reinterpret_cast<u64>(fb.data()), buffer_size, 0, {}};
        OrbisVideodec2OutputInfo out{};
        out.thisSize = 48;
        ASSERT_EQ(sceVideodec2Decode(decoder, &input, &frame, &out), 0);
        ASSERT_EQ(out.pictureCount, 1) << i;
        EXPECT_EQ(VtMovie::generation.load() - before, i == 0 ? 2u : 0u);
        // The slot is found by the buffer's start address and records its end, start plus
        // buffer_size, and the picture's size.
        const int slot = VtMovie::FindSlot(reinterpret_cast<u64>(fb.data()));
        ASSERT_GE(slot, 0);
        EXPECT_EQ(VtMovie::frame_end[slot].load(), reinterpret_cast<u64>(fb.data()) + buffer_size);
        EXPECT_EQ(VtMovie::frame_width[slot].load(), 720u);
        EXPECT_EQ(VtMovie::frame_height[slot].load(), 480u);
        // The pitch exceeds the width by 48 bytes, the crop value checked below. The 1080-row clip
        // has pitch equal to width and a crop value of 0 there.
        EXPECT_EQ(out.framePitch, 768u);
        EXPECT_EQ(out.frameWidth, 720u);
        EXPECT_EQ(out.frameHeight, 480u);
        u32 crop_right;
        std::memcpy(&crop_right, fb.data() + out.frameBufferSize + 60, 4);
        EXPECT_EQ(crop_right, 48u);
        // The 48 bytes of each row beyond the picture are not written.
        for (int row = 0; row < 480 + 240; ++row) {
            for (int x = 720; x < 768; ++x) {
                ASSERT_EQ(fb[static_cast<std::size_t>(row) * 768 + x], 0xAB) << row << " " << x;
            }
        }
        Picture p;
        p.nv12 = media_test::Unpitch(fb.data(), 720, 480, 768, 480);
        pictures.push_back(std::move(p));
    }
    CompareWithFfmpeg(clip, pictures);
    EXPECT_GT(VtMovie::last_decode_ns.load(), 0u);
    sceVideodec2DeleteDecoder(decoder);
}

TEST_F(Videodec2, Hevc) {
    const std::string clip = media_test::Clip(
        "vdec_640.hevc", "-f lavfi -i testsrc2=size=640x360:rate=25:duration=0.24",
        "-c:v libx265 -preset ultrafast -x265-params log-level=error -pix_fmt yuv420p -f hevc");
    const auto units = AccessUnits(media_test::ReadFile(clip), AV_CODEC_ID_HEVC);
    // 0.24 s at 25 frames a second gives 6 access units.
    ASSERT_EQ(units.size(), 6u);
    picture_width = 640;
    picture_height = 360;
    void* decoder = Create(2, 640, 360);
    const std::vector<Picture> pictures = DecodeAll(decoder, units, false);
    ASSERT_EQ(pictures.size(), 6u);
    CompareWithFfmpeg(clip, pictures);
    for (const Picture& p : pictures) {
        EXPECT_EQ(p.output.codecType, 0xEE049u);
        EXPECT_EQ(p.output.framePitch, 640u);
        // 368 is 360 rounded up to 16, and the crop value checked below is the 8-row difference.
        EXPECT_EQ(p.output.frameHeight, 368u);
        u32 crop[4];
        std::memcpy(crop, p.info.data() + 168, 16);
        EXPECT_EQ(crop[1], 0u);
        EXPECT_EQ(crop[3], 8u);
        EXPECT_EQ(p.info[8], 1);
        // GetPictureInfo copies what the game's record asks for, never past the record.
        std::vector<std::uint8_t> record(300, 0xCD);
        // The declared record size of 400 exceeds what the library copies, so the checks below
        // show the copy stopping at 184 bytes, not at the declared size.
        const u64 size = 400;
        std::memcpy(record.data(), &size, 8);
        OrbisVideodec2OutputInfo out = p.output;
        // The live buffer was refilled after capture, so the output is pointed at the saved copy
        // of the frame buffer.
        out.frameBuffer = reinterpret_cast<u64>(p.buffer.data());
        ASSERT_EQ(sceVideodec2GetHevcPictureInfo(&out, record.data()), 0);
        EXPECT_EQ(std::memcmp(record.data() + 8, p.info.data() + 8, 184 - 8), 0);
        EXPECT_EQ(record[184], 0xCD);
    }
    sceVideodec2DeleteDecoder(decoder);
}

TEST_F(Videodec2, ArgumentsAndSizes) {
    OrbisVideodec2ComputeMemoryInfo compute{};
    // A null record is refused as an argument error, and a zero thisSize as a size error.
    EXPECT_EQ(sceVideodec2QueryComputeMemoryInfo(nullptr), kErrArgument);
    EXPECT_EQ(sceVideodec2QueryComputeMemoryInfo(&compute), kErrStructSize);
    compute.thisSize = sizeof(compute);
    ASSERT_EQ(sceVideodec2QueryComputeMemoryInfo(&compute), 0);
    EXPECT_EQ(compute.cpuGpuMemorySize, 16u * 1024 * 1024);
    // Every field is zero and cpuGpuMemory is still 0, so the first call fails on the memory
    // pointer before any pipe or queue check.
    OrbisVideodec2ComputeConfigInfo config{sizeof(config), 0, 0, 0, 0, 0};
    void* queue = nullptr;
    EXPECT_EQ(sceVideodec2AllocateComputeQueue(&config, &compute, &queue), kErrMemoryPointer);
    compute.cpuGpuMemory = 0x1234000;
    struct Case {
        u16 pipe;
        u16 queue_id;
        u8 reserved0;
        u16 reserved1;
        s32 result;
    };
    // Pipe 5 and queue 8 are each refused, a nonzero value in either reserved field is refused,
    // and only pipe 4 with queue 7 succeeds. That call writes queue, which then equals the
    // cpuGpuMemory address.
    for (const Case c : {Case{5, 0, 0, 0, kErrComputePipe}, Case{0, 8, 0, 0, kErrComputeQueue},
                         Case{0, 0, 1, 0, kErrComputeConfig}, Case{0, 0, 0, 2, kErrComputeConfig},
                         Case{4, 7, 0, 0, 0}}) {
        config.computePipeId = c.pipe;
        config.computeQueueId = c.queue_id;
        config.reserved0 = c.reserved0;
        config.reserved1 = c.reserved1;
        EXPECT_EQ(sceVideodec2AllocateComputeQueue(&config, &compute, &queue), c.result);
    }
    EXPECT_EQ(queue, reinterpret_cast<void*>(0x1234000));
    EXPECT_EQ(sceVideodec2ReleaseComputeQueue(queue), 0);
    // Memory answer for the default picture sizes.
    OrbisVideodec2DecoderConfigInfo dc{};
    dc.thisSize = sizeof(dc);
    // No width or height is set, so the answer here follows maxLevel: 150 gives 12457984 bytes and
    // 51 gives the 1080-row size.
    dc.maxLevel = 150;
    OrbisVideodec2DecoderMemoryInfo dm{};
    dm.thisSize = sizeof(dm);
    ASSERT_EQ(sceVideodec2QueryDecoderMemoryInfo(&dc, &dm), 0);
    EXPECT_EQ(dm.maxFrameBufferSize, 12457984u);
    EXPECT_EQ(dm.frameBufferAlignment, 256u);
    dc.maxLevel = 51;
    ASSERT_EQ(sceVideodec2QueryDecoderMemoryInfo(&dc, &dm), 0);
    EXPECT_EQ(dm.maxFrameBufferSize, 1920u * 1088 * 3 / 2 + 16384);
    // Any thisSize other than the structure's own, here 64, is refused.
    dm.thisSize = 64;
    EXPECT_EQ(sceVideodec2QueryDecoderMemoryInfo(&dc, &dm), kErrStructSize);
    dm.thisSize = sizeof(dm);

    void* decoder = Create(1, 720, 480);
    ASSERT_NE(decoder, nullptr);
    std::vector<std::uint8_t> fb(buffer_size, 0xAB);
    OrbisVideodec2FrameBuffer frame{
        sizeof(frame), reinterpret_cast<u64>(fb.data()), buffer_size, 0, {}};
    OrbisVideodec2OutputInfo out{};
    out.thisSize = 48;
    // A 16-byte unit that starts with the 0 0 0 1 start code.
    std::uint8_t au[16] = {0, 0, 0, 1};
    OrbisVideodec2InputData input{sizeof(input), reinterpret_cast<u64>(au), sizeof(au), 0, 0, 0};
    // A null decoder is reported before the null frame buffer.
    EXPECT_EQ(sceVideodec2Decode(nullptr, &input, &frame, &out), kErrDecoderInstance);
    EXPECT_EQ(sceVideodec2Decode(decoder, &input, nullptr, &out), kErrArgument);
    // A null input still registers the frame buffer and stamps the decode time first.
    std::vector<std::uint8_t> fresh(4096);
    OrbisVideodec2FrameBuffer fresh_frame{
        sizeof(frame), reinterpret_cast<u64>(fresh.data()), 4096, 0, {}};
    const u64 before = VtMovie::last_decode_ns.load();
    EXPECT_EQ(sceVideodec2Decode(decoder, nullptr, &fresh_frame, &out), kErrArgument);
    EXPECT_GE(VtMovie::FindSlot(reinterpret_cast<u64>(fresh.data())), 0);
    EXPECT_GT(VtMovie::last_decode_ns.load(), before);
    // Each bad field is restored before the next one is broken, so every result comes from one
    // check: size 40, then a null AU pointer, then a zero AU size.
    input.thisSize = 40;
    EXPECT_EQ(sceVideodec2Decode(decoder, &input, &frame, &out), kErrStructSize);
    input.thisSize = sizeof(input);
    input.auPointer = 0;
    EXPECT_EQ(sceVideodec2Decode(decoder, &input, &frame, &out), kErrAuPointer);
    input.auPointer = reinterpret_cast<u64>(au);
    input.auSize = 0;
    EXPECT_EQ(sceVideodec2Decode(decoder, &input, &frame, &out), kErrAuSize);
    // Flush checks, and picture information when there is no picture.
    out.thisSize = 40;
    EXPECT_EQ(sceVideodec2Flush(decoder, &frame, &out), kErrStructSize);
    // A too-small thisSize is refused before the record or the third argument are looked at.
    EXPECT_EQ(sceVideodec2GetPictureInfo(&out, fb.data(), nullptr), kErrStructSize);
    out.thisSize = 48;
    // With no picture the call succeeds and leaves the record as it was; byte 20 keeps its 0x11.
    out.pictureCount = 0;
    std::uint8_t record[120];
    std::memset(record, 0x11, sizeof(record));
    EXPECT_EQ(sceVideodec2GetPictureInfo(&out, record, nullptr), 0);
    EXPECT_EQ(record[20], 0x11);
    EXPECT_EQ(sceVideodec2GetPictureInfo(nullptr, record, nullptr), kErrArgument);
    EXPECT_EQ(sceVideodec2Reset(decoder), 0);
    EXPECT_EQ(sceVideodec2Reset(nullptr), kErrDecoderInstance);
    EXPECT_EQ(sceVideodec2Flush(nullptr, &frame, &out), kErrDecoderInstance);
    EXPECT_EQ(sceVideodec2DeleteDecoder(nullptr), kErrDecoderInstance);
    // Every output the library writes through, null: refused, nothing written.
    out.thisSize = 48;
    // The calls run while the array is built, in order. config still holds pipe 4 and queue 7 from
    // the last case. input still has an auSize of 0, so the Decode result shows that a null output
    // is checked before the AU size.
    const struct {
        const char* name;
        s32 result;
    } nulls[] = {
        {"sceVideodec2AllocateComputeQueue",
         sceVideodec2AllocateComputeQueue(&config, &compute, nullptr)},
        {"sceVideodec2QueryDecoderMemoryInfo", sceVideodec2QueryDecoderMemoryInfo(&dc, nullptr)},
        {"sceVideodec2CreateDecoder", sceVideodec2CreateDecoder(&dc, &dm, nullptr)},
        {"sceVideodec2Decode output", sceVideodec2Decode(decoder, &input, &frame, nullptr)},
        {"sceVideodec2Flush output", sceVideodec2Flush(decoder, &frame, nullptr)},
        {"sceVideodec2Flush frame buffer", sceVideodec2Flush(decoder, nullptr, &out)},
    };
    for (const auto& c : nulls) {
        EXPECT_EQ(c.result, kErrArgument) << c.name;
    }
    EXPECT_EQ(sceVideodec2DeleteDecoder(decoder), 0);
}

// A frame buffer too small for the picture and its information is not written.
TEST_F(Videodec2, SmallFrameBufferIsLeftAlone) {
    const std::string clip = media_test::Clip(
        "vdec_720.h264", "-f lavfi -i testsrc=size=720x480:rate=30:duration=0.2",
        "-c:v libx264 -preset ultrafast -tune zerolatency -pix_fmt yuv420p -f h264");
    const auto units = AccessUnits(media_test::ReadFile(clip), AV_CODEC_ID_H264);
    void* decoder = Create(1, 720, 480);
    // 768 × 480 × 3 / 2 = 552960 bytes. The buffer has 200 more bytes so writes past the given
    // size would show too.
    const u64 picture = 768u * 480 * 3 / 2;
    std::vector<std::uint8_t> fb(picture + 200, 0xAB);
    // Room for the picture, but 8 bytes short of its information.
    const u64 given = picture + 120 - 8;
    OrbisVideodec2FrameBuffer frame{sizeof(frame), reinterpret_cast<u64>(fb.data()), given, 0, {}};
    OrbisVideodec2OutputInfo out{};
    out.thisSize = 48;
    OrbisVideodec2InputData input{
        sizeof(input), reinterpret_cast<u64>(units[0].data()), units[0].size(), 0, 0, 0};
    EXPECT_EQ(sceVideodec2Decode(decoder, &input, &frame, &out), kErrFatal);
    // Nothing was accepted or output, and every byte, inside and past the given size, keeps 0xAB.
    EXPECT_EQ(frame.isAccepted, 0);
    EXPECT_EQ(out.pictureCount, 0);
    for (std::uint8_t b : fb) {
        ASSERT_EQ(b, 0xAB);
    }
    sceVideodec2DeleteDecoder(decoder);
}

TEST(Nv12, OddSizesKeepTheirLastChromaPair) {
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_NV12;
    frame->width = 5;
    frame->height = 3;
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    // Luma byte (x, y) holds 10y + x, so row 2, column 4 holds 24.
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) {
            frame->data[0][y * frame->linesize[0] + x] = static_cast<std::uint8_t>(10 * y + x);
        }
    }
    // Two chroma rows, half of 3 rounded up, of 6 bytes: three interleaved pairs for half of 5
    // rounded up. Byte (x, y) holds 100 + 10y + x.
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 6; ++x) {
            frame->data[1][y * frame->linesize[1] + x] =
                static_cast<std::uint8_t>(100 + 10 * y + x);
        }
    }
    const auto layout = Libraries::Videodec::LayoutOf(5, 3);
    EXPECT_EQ(layout.pitch, 64u);
    EXPECT_EQ(layout.rows, 16u);
    std::vector<std::uint8_t> out(layout.size, 0xEE);
    // A buffer one byte short fails and nothing is written.
    EXPECT_FALSE(Libraries::Videodec::CopyNV12Data(out.data(), layout.size - 1, frame));
    EXPECT_EQ(out[0], 0xEE);
    ASSERT_TRUE(Libraries::Videodec::CopyNV12Data(out.data(), layout.size, frame));
    // Row 2 is the last real row, and rows 3 to 15 repeat it; column 5 is past the width and stays
    // untouched.
    EXPECT_EQ(out[2 * 64 + 4], 24);
    EXPECT_EQ(out[15 * 64 + 4], 24); // last row repeated
    EXPECT_EQ(out[5], 0xEE);         // beyond the width
    // The chroma plane starts after the 16 luma rows of 64 bytes. Byte 5 of chroma row 1 is 100 +
    // 10 + 5 = 115, and it is repeated down to row 7, the last of 16 / 2 chroma rows.
    const std::uint8_t* uv = out.data() + 64 * 16;
    EXPECT_EQ(uv[1 * 64 + 5], 115); // second chroma row, last V byte
    EXPECT_EQ(uv[7 * 64 + 5], 115);
    EXPECT_EQ(uv[6], 0xEE);
    av_frame_free(&frame);
}

} // namespace
