// 1080p H.264 decoding to NV12 in a guest frame buffer through the video decoder
// library, against ffmpeg -benchmark decoding the same clip to NV12 (both with one
// decoding thread); reported as pictures per second and their ratio.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "core/libraries/videodec/videodec2.h"

namespace {

using namespace Libraries::Videodec2;

// The generated clip is 2 seconds at 30 pictures per second. This count turns ffmpeg's reported
// real time into pictures per second.
constexpr int kPictures = 60;

struct Clip {
    // A temporary file, removed once the clip has been parsed and timed.
    std::string path;
    // The stream split into units by libavcodec's H.264 parser; each unit is one decoder input.
    std::vector<std::vector<std::uint8_t>> units;
    // Stays 0 when ffmpeg's report has no positive rtime, and speed_vs_ffmpeg is then also 0.
    double ffmpeg_fps = 0;
};

// Returns all standard output of the command, or an empty string if popen fails; the exit status
// is ignored.
std::string Capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    return out;
}

const Clip& GetClip() {
    // Built once per process, so generating, parsing and timing the clip stay outside every timed
    // loop.
    static const Clip clip = [] {
        Clip c;
        // The process id in the name keeps concurrent runs from sharing one file.
        c.path = "/tmp/kv8_videodec_bench_" + std::to_string(getpid()) + ".h264";
        std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i "
                     "testsrc2=size=1920x1080:rate=30:duration=2 -c:v libx264 -preset veryfast "
                     "-pix_fmt yuv420p -f h264 " +
                     c.path)
                        .c_str());
        std::ifstream in(c.path, std::ios::binary);
        std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
        // libavcodec may read past the end of its input, hence the zeroed padding. The padding is
        // excluded from left below.
        stream.resize(stream.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
        AVCodecContext* context = avcodec_alloc_context3(nullptr);
        const std::uint8_t* data = stream.data();
        int left = static_cast<int>(stream.size() - AV_INPUT_BUFFER_PADDING_SIZE);
        for (;;) {
            std::uint8_t* out = nullptr;
            int out_size = 0;
            // Once the input is used up, a null pointer with zero length makes the parser flush
            // any unit it still holds.
            const int used =
                av_parser_parse2(parser, context, &out, &out_size, left > 0 ? data : nullptr, left,
                                 AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
            if (out_size > 0) {
                c.units.emplace_back(out, out + out_size);
            }
            // After the end of input, the loop keeps flushing until the parser returns no more
            // output.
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
        // ffmpeg's own decode of the same clip into NV12, on one thread.
        const std::string report = Capture("ffmpeg -hide_banner -benchmark -threads 1 -i " +
                                           c.path + " -pix_fmt nv12 -f null - 2>&1");
        const std::size_t at = report.find("rtime=");
        if (at != std::string::npos) {
            // Parses the number just after the six characters of "rtime=". For example, 0.5 s
            // gives 60 / 0.5 = 120 pictures per second.
            const double seconds = std::atof(report.c_str() + at + 6);
            if (seconds > 0) {
                c.ffmpeg_fps = kPictures / seconds;
            }
        }
        std::remove(c.path.c_str());
        return c;
    }();
    return clip;
}

void BM_Decode1080pToGuestNv12(benchmark::State& state) {
    const Clip& clip = GetClip();
    OrbisVideodec2DecoderConfigInfo config{};
    config.thisSize = sizeof(config);
    config.codecType = 1;
    config.maxFrameWidth = 1920;
    config.maxFrameHeight = 1080;
    OrbisVideodec2DecoderMemoryInfo memory{};
    memory.thisSize = sizeof(memory);
    // Asks the library for the frame buffer size this configuration needs; every iteration reuses
    // the one buffer.
    sceVideodec2QueryDecoderMemoryInfo(&config, &memory);
    std::vector<std::uint8_t> frame_buffer(memory.maxFrameBufferSize);
    std::int64_t pictures = 0;
    // Wall-clock time across all iterations, so the rate includes creating and deleting the
    // decoder.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        void* decoder = nullptr;
        // A fresh decoder per iteration, so each pass decodes the whole clip from its first unit.
        sceVideodec2CreateDecoder(&config, &memory, &decoder);
        OrbisVideodec2FrameBuffer fb{
            sizeof(fb), reinterpret_cast<u64>(frame_buffer.data()), frame_buffer.size(), 0, {}};
        OrbisVideodec2OutputInfo out{};
        out.thisSize = 48;
        for (const auto& unit : clip.units) {
            OrbisVideodec2InputData input{
                sizeof(input), reinterpret_cast<u64>(unit.data()), unit.size(), 0, 0, 0};
            sceVideodec2Decode(decoder, &input, &fb, &out);
            // One decode call may yield zero or more pictures; only their count is kept.
            pictures += out.pictureCount;
        }
        // Flushing repeats until a call yields no picture, which drains the pictures still held by
        // the decoder.
        do {
            sceVideodec2Flush(decoder, &fb, &out);
            pictures += out.pictureCount;
        } while (out.pictureCount != 0);
        sceVideodec2DeleteDecoder(decoder);
    }
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // For example, 600 pictures in 5 s gives 120 pictures per second.
    const double fps = elapsed > 0 ? static_cast<double>(pictures) / elapsed : 0;
    state.counters["pictures_per_s"] = fps;
    state.counters["ffmpeg_pictures_per_s"] = clip.ffmpeg_fps;
    // Above 1: faster than ffmpeg's own decode of the clip.
    state.counters["speed_vs_ffmpeg"] = clip.ffmpeg_fps > 0 ? fps / clip.ffmpeg_fps : 0;
}
BENCHMARK(BM_Decode1080pToGuestNv12)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
