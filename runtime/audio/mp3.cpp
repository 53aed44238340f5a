/*
 * Parses MPEG audio Layer III frame headers into the 40-byte Mp3FrameInfo record and decodes
 * frames to interleaved 16-bit PCM through FFmpeg. Mp3ParseFrame reads the 4-byte header through
 * the rate tables and, when asked, has ParseAncillary walk the side information to find the
 * encoder's gapless record after the main data. Mp3Decoder owns one codec context, packet and
 * frame. Open must succeed before Decode, which sends one packet and receives one frame per call.
 * Decoder state carried from frame to frame stays in the context until Reset flushes it.
 */
#include "runtime/audio/mp3.h"

#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace runtime::audio {

namespace {

// Sample rates and bit rates (kbit/s) by version row: MPEG 2.5, reserved, MPEG 2, MPEG 1.
constexpr std::uint32_t kMp3Rates[4][4] = {
    {11025, 12000, 8000, 0}, {0, 0, 0, 0}, {22050, 24000, 16000, 0}, {44100, 48000, 32000, 0}};
// Rows are picked by the header's 2-bit version field and columns by its 4-bit bit-rate index.
// Index 0, index 15 and the whole reserved row hold zero, so Mp3ParseFrame rejects them.
constexpr std::uint32_t kMp3Kbps[4][16] = {
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 0, 0, 0, 0, 0, 0, 0},
    {0},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0},
};

// Reads count bits, most significant first, from absolute bit offset bit. For example, bytes 0xAB
// 0xCD with bit 4 and count 8 give 0xBC. The caller must keep bit + count inside the buffer.
std::uint32_t ReadBits(const std::uint8_t* data, std::size_t bit, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        value = (value << 1) | ((data[bit >> 3] >> (7 - (bit & 7))) & 1u);
    }
    return value;
}

// The 8-bit check over the encoder's 9-byte gapless record.
std::uint8_t RecordCheck(const std::uint8_t* bytes) {
    // A shift register seeded with 0xFF takes the nine bytes most significant bit first. Each bit
    // shifts the register left and XORs in 0x45 when the data bit equals the bit shifted out.
    unsigned check = 0xFF;
    for (int i = 0; i < 9; ++i) {
        for (int b = 7; b >= 0; --b) {
            const unsigned data_bit = (bytes[i] >> b) & 1u;
            const unsigned top = (check >> 7) & 1u;
            check = (check << 1) & 0xFFu;
            if (data_bit == top) {
                check ^= 0x45u;
            }
        }
    }
    return static_cast<std::uint8_t>(check);
}

void ParseAncillary(const std::uint8_t* frame, std::size_t frame_size, int version, bool mono,
                    bool protection_absent, Mp3FrameInfo* info) {
    const bool mpeg1 = version == 3;
    // Skips the 32-bit header and, when the protection bit is clear, the 16-bit check word. It
    // then skips the side-information fields that come before the per-granule entries: 18 or 20
    // bits for MPEG 1 and 9 or 10 for the others, mono first.
    std::size_t bit = 32 + (protection_absent ? 0 : 16);
    bit += mpeg1 ? (mono ? 18 : 20) : (mono ? 9 : 10);
    const int granules = mpeg1 ? 2 : 1;
    const int channels = mono ? 1 : 2;
    // Bit distance from one granule/channel entry to the next. The first 12 bits of each entry
    // give that entry's main-data length, which is summed into main_bits.
    const std::size_t entry = mpeg1 ? 59 : 63;
    const std::size_t limit_bits = (frame_size - 4) * 8;
    std::size_t main_bits = 0;
    for (int g = 0; g < granules; ++g) {
        for (int c = 0; c < channels; ++c) {
            if (bit + 12 > limit_bits) {
                return;
            }
            main_bits += ReadBits(frame, bit, 12);
            bit += entry;
        }
    }
    // First byte after the side information plus all main data, rounded up. For example, side
    // information ending at bit 288 with 3000 main bits gives byte (288 + 3000 + 7) / 8 = 411.
    std::size_t at = (bit + main_bits + 7) / 8;
    if (at + 4 <= frame_size) {
        if (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0 ||
            std::memcmp(frame + at, "VBRI", 4) == 0) {
            return;
        }
    }
    // Only the first 0xB4 byte found is tried. The scan returns whether or not its check byte
    // matches.
    for (; at + 10 <= frame_size; ++at) {
        if (frame[at] != 0xB4) {
            continue;
        }
        if (RecordCheck(frame + at) == frame[at + 9]) {
            info->encoder_delay = (std::uint32_t{frame[at + 1]} << 8) | frame[at + 2];
            info->total_samples = (std::uint32_t{frame[at + 3]} << 24) |
                                  (std::uint32_t{frame[at + 4]} << 16) |
                                  (std::uint32_t{frame[at + 5]} << 8) | frame[at + 6];
            info->header_type = 3;
        }
        return;
    }
}

std::int16_t ToS16(float value) {
    const float scaled = value * 32768.0f;
    // The negated comparison also sends NaN to -32768, along with values at or below -1.0. Values
    // at or above 32767/32768 clamp to 32767 before rounding.
    if (!(scaled > -32768.0f)) {
        return -32768;
    }
    if (scaled >= 32767.0f) {
        return 32767;
    }
    return static_cast<std::int16_t>(std::lrintf(scaled));
}

} // namespace

bool Mp3ParseFrame(const std::uint8_t* stream, std::size_t size, bool parse, Mp3FrameInfo* info) {
    if (stream == nullptr || info == nullptr || size < 4) {
        return false;
    }
    if (stream[0] != 0xFF || (stream[1] & 0xE0) != 0xE0) {
        return false;
    }
    const int version = (stream[1] >> 3) & 3;
    const std::uint32_t bit_rate = kMp3Kbps[version][stream[2] >> 4] * 1000;
    const std::uint32_t sample_rate = kMp3Rates[version][(stream[2] >> 2) & 3];
    if (bit_rate == 0 || sample_rate == 0) {
        return false;
    }
    const bool mono = (stream[3] >> 6) == 3;
    const bool mpeg1 = version == 3;
    const std::uint32_t padding = (stream[2] >> 1) & 1;
    // out starts zeroed and reaches info only on success, so a rejected header leaves info
    // untouched and frame_count is always 0.
    Mp3FrameInfo out{};
    out.channels = mono ? 1 : 2;
    out.samples_per_channel = mpeg1 ? 1152 : 576;
    out.bit_rate = bit_rate;
    out.sample_rate = sample_rate;
    // Gives bytes per frame. MPEG 1 at 128 kbit/s and 44100 Hz gives 128000 * 144 / 44100 = 417 by
    // integer division, or 418 with the padding bit set.
    out.frame_size = std::uint64_t{bit_rate} * (mpeg1 ? 144 : 72) / sample_rate + padding;
    if (parse && out.frame_size >= 4 && out.frame_size <= size) {
        ParseAncillary(stream, static_cast<std::size_t>(out.frame_size), version, mono,
                       (stream[1] & 1) != 0, &out);
    }
    *info = out;
    return true;
}

Mp3Decoder::~Mp3Decoder() {
    avcodec_free_context(&context);
    av_packet_free(&packet);
    av_frame_free(&decoded);
}

bool Mp3Decoder::Open() {
    if (context != nullptr) {
        return true;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MP3);
    if (codec == nullptr) {
        return false;
    }
    if (packet == nullptr) {
        packet = av_packet_alloc();
    }
    if (decoded == nullptr) {
        decoded = av_frame_alloc();
    }
    context = avcodec_alloc_context3(codec);
    // On any failure only the context is freed and nulled, so IsOpen stays false. A packet or
    // frame already allocated is kept for a later attempt and is freed by the destructor.
    if (context == nullptr || packet == nullptr || decoded == nullptr ||
        avcodec_open2(context, codec, nullptr) < 0) {
        avcodec_free_context(&context);
        return false;
    }
    return true;
}

void Mp3Decoder::Reset() {
    if (context != nullptr) {
        avcodec_flush_buffers(context);
    }
}

int Mp3Decoder::Decode(const std::uint8_t* frame, std::size_t size, std::int16_t* pcm,
                       std::size_t max_values, int* channels) {
    if (context == nullptr || frame == nullptr || size == 0) {
        return -1;
    }
    av_packet_unref(packet);
    if (av_new_packet(packet, static_cast<int>(size)) < 0) {
        return -1;
    }
    std::memcpy(packet->data, frame, size);
    int result = avcodec_send_packet(context, packet);
    if (result < 0) {
        return result;
    }
    result = avcodec_receive_frame(context, decoded);
    if (result < 0) {
        return result;
    }
    const int count = decoded->ch_layout.nb_channels;
    const int samples = decoded->nb_samples;
    // max_values counts interleaved values, so a stereo MPEG 1 frame needs 1152 * 2 = 2304. A
    // smaller buffer fails before anything is written.
    if (count <= 0 || static_cast<std::size_t>(samples) * count > max_values) {
        av_frame_unref(decoded);
        return -1;
    }
    const auto format = static_cast<AVSampleFormat>(decoded->format);
    // Planar formats take channel c from its own plane, and packed ones take it from index i *
    // count + c of plane 0. Output is always interleaved, and float samples pass through ToS16.
    for (int c = 0; c < count; ++c) {
        for (int i = 0; i < samples; ++i) {
            std::int16_t v = 0;
            switch (format) {
            case AV_SAMPLE_FMT_FLTP:
                v = ToS16(reinterpret_cast<const float*>(decoded->extended_data[c])[i]);
                break;
            case AV_SAMPLE_FMT_FLT:
                v = ToS16(reinterpret_cast<const float*>(decoded->extended_data[0])[i * count + c]);
                break;
            case AV_SAMPLE_FMT_S16P:
                v = reinterpret_cast<const std::int16_t*>(decoded->extended_data[c])[i];
                break;
            case AV_SAMPLE_FMT_S16:
                v = reinterpret_cast<const std::int16_t*>(decoded->extended_data[0])[i * count + c];
                break;
            default:
                av_frame_unref(decoded);
                return -1;
            }
            pcm[static_cast<std::size_t>(i) * count + c] = v;
        }
    }
    av_frame_unref(decoded);
    if (channels != nullptr) {
        *channels = count;
    }
    return samples;
}

} // namespace runtime::audio
