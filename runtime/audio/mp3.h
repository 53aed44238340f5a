#pragma once

// MPEG audio Layer III: the frame-header parser of the AJM library and a frame
// decoder over FFmpeg's mp3 decoder.

#include <cstddef>
#include <cstdint>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace runtime::audio {

/// The frame record of sceAjmDecMp3ParseFrame (little-endian, 40 bytes).
struct Mp3FrameInfo {
    std::uint64_t frame_size;
    std::uint32_t channels;
    std::uint32_t samples_per_channel;
    std::uint32_t bit_rate;
    std::uint32_t sample_rate;
    std::uint32_t encoder_delay;
    std::uint32_t frame_count;
    std::uint32_t total_samples;
    std::uint32_t header_type;
};
static_assert(sizeof(Mp3FrameInfo) == 40);

/// Parses the header at stream (and, with parse set and the frame within size, the
/// encoder's gapless record in its ancillary data). True for a valid header.
bool Mp3ParseFrame(const std::uint8_t* stream, std::size_t size, bool parse, Mp3FrameInfo* info);

/// One MP3 stream decoded frame by frame. The decoder keeps the bit reservoir
/// between frames; Reset forgets it.
class Mp3Decoder {
public:
    Mp3Decoder() = default;
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    /// Opens FFmpeg's decoder; false when it cannot.
    bool Open();
    bool IsOpen() const {
        return context != nullptr;
    }
    /// Drops the decoder's state between streams.
    void Reset();
    /// Decodes one whole frame of size bytes into pcm (interleaved signed 16-bit, room for
    /// max_values samples). Returns the samples per channel produced, or a negative value.
    int Decode(const std::uint8_t* frame, std::size_t size, std::int16_t* pcm,
               std::size_t max_values, int* channels);

private:
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* decoded = nullptr;
};

} // namespace runtime::audio
