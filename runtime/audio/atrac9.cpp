/*
 * Wraps FFmpeg's ATRAC9 decoder behind an opaque handle holding a codec context, a reusable packet
 * and frame, the parsed stream facts and a buffer for one decoded superframe. Atrac9GetHandle
 * allocates the packet and frame, Atrac9InitDecoder parses the configuration word and opens the
 * codec with matching extradata, and Atrac9Decode then returns one frame per call. Only the call
 * for frame 0 of a superframe feeds FFmpeg; it converts the whole result to interleaved 16-bit
 * samples in pcm, and later calls copy the next slice from there. next_frame counts calls modulo
 * the frames per superframe, and reinitialising resets it.
 */
#include "runtime/audio/atrac9.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

namespace {

// The sample rate and the frame length (log2 of the samples per channel) of each
// sample-rate index of the configuration word.
constexpr int kSampleRates[16] = {11025, 12000, 16000, 22050, 24000, 32000,  44100,  48000,
                                  44100, 48000, 64000, 88200, 96000, 128000, 176400, 192000};
// Example: index 7 gives 48000 Hz and 1 << 8 = 256 samples per channel in each frame.
constexpr int kFrameLog2[16] = {6, 6, 7, 7, 7, 8, 8, 8, 6, 6, 7, 7, 7, 8, 8, 8};
// Channels of each channel configuration: mono, dual mono, stereo, 5.1, 7.1, quad.
constexpr int kConfigChannels[6] = {1, 2, 2, 6, 8, 4};

struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    Atrac9CodecInfo info{};
    bool configured = false;
    // 0 means the next Atrac9Decode must be given, and must decode, a new superframe.
    int next_frame = 0;
    std::vector<std::int16_t> pcm; // the decoded superframe, interleaved

    // Frees only the codec context, so a reconfiguration reuses the packet and frame; the
    // destructor frees all three.
    void Close() {
        avcodec_free_context(&context);
        configured = false;
        next_frame = 0;
    }
    ~Decoder() {
        Close();
        av_packet_free(&packet);
        av_frame_free(&frame);
    }
};

// Scales by 32768 and rounds; the negated comparison sends NaN and anything at or below -32768 to
// the minimum. Example: 0.5 becomes 16384, while 1.0 scales to 32768 and clamps to 32767.
std::int16_t ToS16(float value) {
    const float scaled = value * 32768.0f;
    if (!(scaled > -32768.0f)) {
        return -32768; // also NaN
    }
    if (scaled >= 32767.0f) {
        return 32767;
    }
    return static_cast<std::int16_t>(std::lrintf(scaled));
}

// Copies FFmpeg's decoded superframe (any planar or packed 16-bit or float layout)
// into the interleaved 16-bit buffer.
bool Interleave(const AVFrame* frame, int channels, std::int16_t* out) {
    // Every sample lands at i * channels + c: planar formats read plane c at i, packed ones read
    // plane 0 at the same interleaved index. An unlisted format fails on the first sample before
    // anything is written.
    const int samples = frame->nb_samples;
    const auto format = static_cast<AVSampleFormat>(frame->format);
    for (int c = 0; c < channels; ++c) {
        for (int i = 0; i < samples; ++i) {
            std::int16_t v;
            switch (format) {
            case AV_SAMPLE_FMT_FLTP:
                v = ToS16(reinterpret_cast<const float*>(frame->extended_data[c])[i]);
                break;
            case AV_SAMPLE_FMT_FLT:
                v = ToS16(
                    reinterpret_cast<const float*>(frame->extended_data[0])[i * channels + c]);
                break;
            case AV_SAMPLE_FMT_S16P:
                v = reinterpret_cast<const std::int16_t*>(frame->extended_data[c])[i];
                break;
            case AV_SAMPLE_FMT_S16:
                v = reinterpret_cast<const std::int16_t*>(
                    frame->extended_data[0])[i * channels + c];
                break;
            default:
                return false;
            }
            out[static_cast<std::size_t>(i) * channels + c] = v;
        }
    }
    return true;
}

} // namespace

bool Atrac9ParseConfig(const std::uint8_t* config, Atrac9CodecInfo* info) {
    if (config == nullptr || config[0] != 0xFE) {
        return false;
    }
    // Bytes 1 to 3 form a 24-bit big-endian word.
    const std::uint32_t word =
        (std::uint32_t{config[1]} << 16) | (std::uint32_t{config[2]} << 8) | config[3];
    // After the 0xFE byte: 4 bits sample-rate index, 3 bits channel configuration, a
    // validation bit (0), 11 bits frame bytes minus one, 2 bits superframe index, 3 bits unused.
    const int rate_index = static_cast<int>((word >> 20) & 0xF);
    const int channel_config = static_cast<int>((word >> 17) & 0x7);
    const int validation = static_cast<int>((word >> 16) & 0x1);
    const int frame_bytes = static_cast<int>((word >> 5) & 0x7FF) + 1;
    const int superframe_index = static_cast<int>((word >> 3) & 0x3);
    // Odd superframe indices are rejected, so only 0 and 2 pass, giving one or four frames per
    // superframe.
    if (channel_config > 5 || validation != 0 || (superframe_index & 1) != 0) {
        return false;
    }
    Atrac9CodecInfo out{};
    out.channels = kConfigChannels[channel_config];
    out.channelConfigIndex = channel_config;
    out.samplingRate = kSampleRates[rate_index];
    out.framesInSuperframe = 1 << superframe_index;
    // Example: a frame-bytes field of 255 means 256 bytes, and superframe index 2 makes four
    // frames in a 1024-byte superframe.
    out.superframeSize = frame_bytes << superframe_index;
    out.frameSamples = 1 << kFrameLog2[rate_index];
    out.wlength = 16;
    std::memcpy(out.configData, config, 4);
    // A null info only validates the word.
    if (info != nullptr) {
        *info = out;
    }
    return true;
}

void* Atrac9GetHandle() {
    auto* decoder = new (std::nothrow) Decoder();
    if (decoder == nullptr) {
        return nullptr;
    }
    // If either allocation fails, the destructor frees whichever one succeeded.
    decoder->packet = av_packet_alloc();
    decoder->frame = av_frame_alloc();
    if (decoder->packet == nullptr || decoder->frame == nullptr) {
        delete decoder;
        return nullptr;
    }
    return decoder;
}

void Atrac9ReleaseHandle(void* handle) {
    delete static_cast<Decoder*>(handle);
}

int Atrac9InitDecoder(void* handle, const std::uint8_t* config) {
    auto* d = static_cast<Decoder*>(handle);
    if (d == nullptr) {
        return kAtrac9ErrorNotInitialized;
    }
    // Closing first means any failure below leaves the decoder unconfigured rather than still set
    // up for the previous stream.
    d->Close();
    Atrac9CodecInfo info;
    if (!Atrac9ParseConfig(config, &info)) {
        return kAtrac9ErrorBadConfig;
    }
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ATRAC9);
    if (codec == nullptr) {
        return kAtrac9ErrorBadConfig;
    }
    d->context = avcodec_alloc_context3(codec);
    if (d->context == nullptr) {
        return kAtrac9ErrorNoMemory;
    }
    // FFmpeg's ATRAC9 extradata: a 32-bit version, the configuration word, 4 reserved bytes.
    d->context->extradata =
        static_cast<std::uint8_t*>(av_mallocz(12 + AV_INPUT_BUFFER_PADDING_SIZE));
    if (d->context->extradata == nullptr) {
        d->Close();
        return kAtrac9ErrorNoMemory;
    }
    // The version field gets 2 in its first byte and the configuration word goes at offset 4; the
    // context owns this buffer and avcodec_free_context releases it.
    d->context->extradata_size = 12;
    d->context->extradata[0] = 2;
    std::memcpy(d->context->extradata + 4, config, 4);
    // Tells FFmpeg that each packet is exactly one superframe.
    d->context->block_align = info.superframeSize;
    if (avcodec_open2(d->context, codec, nullptr) < 0) {
        d->Close();
        return kAtrac9ErrorBadConfig;
    }
    d->info = info;
    // Sized for one whole superframe, e.g. 4 frames x 256 samples x 2 channels = 2048 values.
    d->pcm.assign(
        static_cast<std::size_t>(info.framesInSuperframe) * info.frameSamples * info.channels, 0);
    d->configured = true;
    d->next_frame = 0;
    return 0;
}

int Atrac9GetCodecInfo(void* handle, Atrac9CodecInfo* info) {
    const auto* d = static_cast<const Decoder*>(handle);
    if (d == nullptr || !d->configured) {
        return kAtrac9ErrorNotInitialized;
    }
    if (info != nullptr) {
        *info = d->info;
    }
    return 0;
}

int Atrac9FrameIndex(void* handle) {
    const auto* d = static_cast<const Decoder*>(handle);
    // A null handle reads as frame 0.
    return d != nullptr ? d->next_frame : 0;
}

int Atrac9Decode(void* handle, const std::uint8_t* audio, std::size_t available, std::int16_t* pcm,
                 int* bytes_used) {
    auto* d = static_cast<Decoder*>(handle);
    if (d == nullptr || !d->configured) {
        return kAtrac9ErrorNotInitialized;
    }
    const Atrac9CodecInfo& info = d->info;
    const int frames = info.framesInSuperframe;
    // The superframe size is always the frame bytes shifted by the superframe index, so it divides
    // evenly: 1024 bytes over 4 frames reports 256 per call, and the last frame's remainder is
    // just that same share.
    const int share = info.superframeSize / frames;
    const int used =
        d->next_frame == frames - 1 ? info.superframeSize - share * (frames - 1) : share;
    if (d->next_frame == 0) {
        if (audio == nullptr || available < static_cast<std::size_t>(info.superframeSize)) {
            return kAtrac9ErrorShortInput;
        }
        // The packet gets its own padded copy, so the caller's buffer needs only the superframe's
        // bytes.
        av_packet_unref(d->packet);
        if (av_new_packet(d->packet, info.superframeSize) < 0) {
            return kAtrac9ErrorNoMemory;
        }
        std::memcpy(d->packet->data, audio, static_cast<std::size_t>(info.superframeSize));
        if (avcodec_send_packet(d->context, d->packet) < 0) {
            return kAtrac9ErrorDecode;
        }
        const int received = avcodec_receive_frame(d->context, d->frame);
        if (received < 0) {
            return kAtrac9ErrorDecode;
        }
        // FFmpeg must return all frames of the superframe with the configured channel count at
        // once; on any failure next_frame stays 0, so a retry decodes the same superframe again.
        const bool whole = d->frame->nb_samples == frames * info.frameSamples &&
                           d->frame->ch_layout.nb_channels == info.channels;
        const bool copied = whole && Interleave(d->frame, info.channels, d->pcm.data());
        av_frame_unref(d->frame);
        if (!copied) {
            return kAtrac9ErrorDecode;
        }
    } else if (available < static_cast<std::size_t>(used)) {
        return kAtrac9ErrorShortInput;
    }
    const std::size_t frame_values = static_cast<std::size_t>(info.frameSamples) * info.channels;
    // A null pcm skips the copy but still advances the frame counter.
    if (pcm != nullptr) {
        std::memcpy(pcm, d->pcm.data() + frame_values * d->next_frame,
                    frame_values * sizeof(std::int16_t));
    }
    if (bytes_used != nullptr) {
        *bytes_used = used;
    }
    // Wraps to 0 after the last frame, so the following call starts a new superframe.
    d->next_frame = (d->next_frame + 1) % frames;
    return 0;
}
