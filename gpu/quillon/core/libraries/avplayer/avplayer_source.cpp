/*
 * Demuxes and decodes a movie on three threads and hands its pictures and sound to the player in
 * buffers from the game's own allocators. Init opens the container, either through the game's file
 * callbacks or through a translated host path. FindStreams keeps and describes the H.264, HEVC and
 * AAC streams, EnableStream picks the video and audio streams, and Start opens the decoders, fills
 * the buffer pools and starts the threads. The demuxer fills per-stream packet queues, each
 * decoder writes frames into pooled buffers and queues them, and the Get*Data calls pop those
 * frames and return the previously held buffer to its pool. The condition variables wake whichever
 * side waits on a queue, and the clock fields under clock_mutex drive CurrentTime, PastEnd and
 * frame pacing.
 */
#include "core/libraries/avplayer/avplayer_source.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/skip_startup.h"
#include "core/libraries/videodec/nv12.h"
#include "core/libraries/videodec/vt_movie.h"
#include "core/memory/memory.h"
#include "runtime/fs/fs.h"

namespace Libraries::AvPlayer {

namespace {

constexpr const char* kLog = "Lib.AvPlayer";
// Bytes in each audio output buffer; PrepareAudio splits a decoded frame across as many of these
// as it needs.
constexpr u32 kAudioBufferSize = 32768;
// Caps on queued packets: the demuxer sleeps while the video queue holds 31 or more and the audio
// queue, if audio is enabled, holds 9 or more.
constexpr std::size_t kMaxVideoPackets = 31;
constexpr std::size_t kMaxAudioPackets = 9;

// Only plain files are opened, and only containers of single movies: a movie cannot
// make the demuxer open other files or network addresses.
constexpr const char* kProtocols = "file";
// Comma-separated demuxer names that avformat_open_input may choose from.
constexpr const char* kFormats = "mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,mpegts,avi,h264,hevc,aac";

// Turns an FFmpeg error code into its message; the 64-byte buffer cuts longer texts short.
std::string ErrorText(int error) {
    char text[64] = {};
    av_strerror(error, text, sizeof(text));
    return text;
}

// Rounds up to a multiple: RoundUp(1080, 16) = 1088 and RoundUp(1920, 64) = 1920; zero stays zero.
u32 RoundUp(u32 value, u32 multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// A time base is used only when both parts are positive, so a rescale never divides by zero or
// flips the sign.
bool Usable(const AVRational& r) {
    return r.num >= 1 && r.den >= 1;
}

} // namespace

// ---- GuestBuffer ----

GuestBuffer::GuestBuffer(const AvPlayerMemAllocator* memory_, u32 alignment, u32 size_,
                         bool texture_)
    : memory(memory_), texture(texture_) {
    // Pictures come from the texture allocator and audio from the general one; Free chooses the
    // matching deallocator by the same flag.
    const AvPlayerAllocate allocate = texture ? memory->allocate_texture : memory->allocate;
    data = static_cast<u8*>(allocate(memory->object, alignment, size_));
    // A failed allocation leaves data null and size zero, which Start checks for each buffer.
    size = data != nullptr ? size_ : 0;
}

GuestBuffer::~GuestBuffer() {
    Free();
}

GuestBuffer::GuestBuffer(GuestBuffer&& other) noexcept
    : memory(other.memory), data(other.data), size(other.size), texture(other.texture) {
    // The moved-from buffer is emptied, so its destructor frees nothing.
    other.data = nullptr;
    other.size = 0;
}

GuestBuffer& GuestBuffer::operator=(GuestBuffer&& other) noexcept {
    if (this != &other) {
        Free();
        memory = other.memory;
        data = other.data;
        size = other.size;
        texture = other.texture;
        other.data = nullptr;
        other.size = 0;
    }
    return *this;
}

void GuestBuffer::Free() {
    if (data != nullptr) {
        const AvPlayerDeallocate deallocate =
            texture ? memory->deallocate_texture : memory->deallocate;
        deallocate(memory->object, data);
        data = nullptr;
        size = 0;
    }
}

void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

// ---- opening and streams ----

AvPlayerSource::AvPlayerSource(AvPlayerStateCallback& state_) : state(state_) {}

AvPlayerSource::~AvPlayerSource() {
    // Threads are stopped first, so none of them touches the codecs, scaler or queues freed below.
    Stop();
    sws_freeContext(scaler);
    swr_free(&resampler);
    avcodec_free_context(&audio_codec);
    avcodec_free_context(&video_codec);
    // With AVFMT_FLAG_CUSTOM_IO set, closing the input leaves the I/O context alone, so the
    // streamer that owns it is released last.
    avformat_close_input(&format);
    ReleaseAll();
    streamer.reset();
}

bool AvPlayerSource::Init(const AvPlayerInitData& init_data, std::string_view path_) {
    memory = init_data.memory_replacement;
    path = std::string(path_);
    skip = SkipStartupMovie(path);
    // Clamped to 2..16: a request of 0 gets 2 picture buffers and a request of 40 gets 16. Start
    // also makes twice as many audio buffers.
    num_output_video_buffers =
        static_cast<u32>(std::clamp(init_data.num_output_video_framebuffers, 2, 16));
    format = avformat_alloc_context();
    if (format == nullptr) {
        LOG_ERROR(kLog, "Could not allocate AVFormatContext for {}", path);
        return false;
    }
    format->protocol_whitelist = av_strdup(kProtocols);
    format->format_whitelist = av_strdup(kFormats);
    std::string url;
    // When the game supplies an open callback, the file is read through the streamer, the URL
    // stays empty and avformat_open_input receives null.
    if (init_data.file_replacement.open != nullptr) {
        LOG_INFO(kLog, "Opening {} through the game-provided file replacement", path);
        streamer = std::make_unique<AvPlayerFileStreamer>(init_data.file_replacement);
        if (!streamer->Init(path)) {
            avformat_free_context(format);
            format = nullptr;
            streamer.reset();
            return false;
        }
        // The format context reads through the streamer's AVIOContext, and the custom-I/O flag
        // keeps FFmpeg from closing it.
        format->pb = streamer->GetContext();
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        char host[1024];
        // Otherwise the guest path is mapped to a host path and opened as a file: URL, which the
        // protocol whitelist allows.
        if (runtime_file_translate(path.c_str(), host, sizeof(host)) != 0) {
            LOG_ERROR(kLog, "Cannot translate guest path {}", path);
            avformat_free_context(format);
            format = nullptr;
            return false;
        }
        LOG_INFO(kLog, "Opening {} from host path {}", path, host);
        url = std::string("file:") + host;
    }
    // On failure avformat_open_input frees the context itself.
    if (avformat_open_input(&format, url.empty() ? nullptr : url.c_str(), nullptr, nullptr) < 0) {
        // The context has already been freed, so the member is cleared and never touched again.
        format = nullptr;
        return false;
    }
    return true;
}

bool AvPlayerSource::FindStreams() {
    if (format == nullptr) {
        return false;
    }
    // streams maps the player's stream numbers to container indices. Only H.264, HEVC and AAC
    // streams are listed, so player stream 0 may be container stream 2.
    streams.clear();
    if (avformat_find_stream_info(format, nullptr) >= 0) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            const AVCodecID id = format->streams[i]->codecpar->codec_id;
            if (id == AV_CODEC_ID_H264 || id == AV_CODEC_ID_HEVC || id == AV_CODEC_ID_AAC) {
                streams.push_back({i, {}});
            }
        }
    }
    // Gives a stream's length in ms from its own duration, e.g. 900000 ticks at 1/90000 gives
    // 10000 ms. Otherwise the container's duration in microseconds is converted, and 0 means
    // unknown.
    auto stream_duration = [&](const AVStream* st) -> u64 {
        if (st->duration >= 1 && Usable(st->time_base)) {
            const s64 ms = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
            if (ms >= 1) {
                return static_cast<u64>(ms);
            }
        }
        const s64 ms = av_rescale_q(format->duration, AVRational{1, 1000000}, AVRational{1, 1000});
        return ms >= 1 ? static_cast<u64>(ms) : 0;
    };
    // The movie's duration is the longest of all container streams, whether kept or not.
    duration = 0;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        duration = std::max(duration, stream_duration(format->streams[i]));
    }
    for (Stream& s : streams) {
        const AVStream* st = format->streams[s.index];
        AvPlayerStreamInfo& info = s.info;
        info = {};
        const AVCodecParameters* p = st->codecpar;
        // Types 0, 1 and 2 are video, audio and subtitle; any other type is logged and recorded as
        // 3.
        switch (p->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            info.type = 0;
            break;
        case AVMEDIA_TYPE_AUDIO:
            info.type = 1;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            info.type = 2;
            break;
        default: {
            const char* name = av_get_media_type_string(p->codec_type);
            LOG_ERROR(kLog, "Unexpected AVMediaType {}", name != nullptr ? name : "unknown");
            info.type = 3;
            break;
        }
        }
        info.duration = stream_duration(st);
        info.start_time = 0;
        // Up to three language characters; because the array starts zeroed, the fourth byte stays
        // zero and ends the text.
        char language[4] = {};
        if (const AVDictionaryEntry* e = av_dict_get(st->metadata, "language", nullptr, 0)) {
            LOG_INFO(kLog, "Stream {} language = {}", s.index, e->value);
            std::strncpy(language, e->value, 3);
        } else {
            LOG_WARNING(kLog, "Stream {} language is unknown", s.index);
        }
        if (info.type == 0) {
            LOG_INFO(kLog, "Stream {} is a video stream.", s.index);
            // Video details hold the width and height rounded to 16 (1920x1080 becomes 1920x1088),
            // then the unrounded aspect ratio as a float, then the language at byte 12.
            const u32 width = RoundUp(static_cast<u32>(std::max(p->width, 0)), 16);
            const u32 height = RoundUp(static_cast<u32>(std::max(p->height, 0)), 16);
            const float aspect =
                p->height > 0 ? static_cast<float>(p->width) / static_cast<float>(p->height) : 0.0f;
            std::memcpy(info.details, &width, 4);
            std::memcpy(info.details + 4, &height, 4);
            std::memcpy(info.details + 8, &aspect, 4);
            std::memcpy(info.details + 12, language, 4);
        } else if (info.type == 1) {
            LOG_INFO(kLog, "Stream {} is an audio stream.", s.index);
            // Audio details hold the channel count in bytes 0-1, the sample rate in bytes 4-7 and
            // the language in bytes 12-15.
            const auto channels = static_cast<u16>(p->ch_layout.nb_channels);
            const auto rate = static_cast<u32>(p->sample_rate);
            std::memcpy(info.details, &channels, 2);
            std::memcpy(info.details + 4, &rate, 4);
            std::memcpy(info.details + 12, language, 4);
        } else if (info.type == 2) {
            // Subtitle details hold the language first, then the value 12 at bytes 4 and 6.
            const u16 size = 12;
            std::memcpy(info.details, language, 4);
            std::memcpy(info.details + 4, &size, 2);
            std::memcpy(info.details + 6, &size, 2);
        }
    }
    // Returns false when probing failed or no stream had a supported codec.
    return !streams.empty();
}

s32 AvPlayerSource::GetStreamCount() {
    LOG_INFO(kLog, "Stream Count: {}", streams.size());
    return static_cast<s32>(streams.size());
}

bool AvPlayerSource::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    // stream_index is a player stream number, which indexes streams, not the container.
    if (stream_index >= streams.size()) {
        LOG_ERROR(kLog, "Could not get stream {} info.", stream_index);
        return false;
    }
    info = streams[stream_index].info;
    return true;
}

// Records the container index of the chosen stream. A later call for the same type replaces the
// earlier choice, and an unsupported type still returns true without enabling anything.
bool AvPlayerSource::EnableStream(u32 stream_index) {
    if (format == nullptr || stream_index >= streams.size()) {
        return false;
    }
    const u64 index = streams[stream_index].index;
    switch (format->streams[index]->codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        audio_stream = index;
        LOG_INFO(kLog, "Audio stream {} enabled", index);
        break;
    case AVMEDIA_TYPE_VIDEO:
        video_stream = index;
        LOG_INFO(kLog, "Video stream {} enabled", index);
        break;
    default:
        LOG_WARNING(kLog, "Unknown stream type {} for stream {}",
                    av_get_media_type_string(format->streams[index]->codecpar->codec_type),
                    stream_index);
        break;
    }
    return true;
}

// ---- starting and stopping ----

bool AvPlayerSource::OpenDecoder(u64 stream, bool video) {
    // A reference to the member: the old context is freed and the new one is stored in place. A
    // context left behind by a failed step is freed by the next call or by the destructor.
    AVCodecContext*& context = video ? video_codec : audio_codec;
    avcodec_free_context(&context);
    const AVCodecParameters* p = format->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(p->codec_id);
    if (codec == nullptr) {
        return false;
    }
    context = avcodec_alloc_context3(codec);
    if (context == nullptr) {
        return false;
    }
    if (avcodec_parameters_to_context(context, p) < 0) {
        LOG_ERROR(kLog, "Could not copy stream {} avcodec parameters to context.", stream);
        return false;
    }
    if (avcodec_open2(context, codec, nullptr) < 0) {
        LOG_ERROR(kLog, "Could not open avcodec for {} stream {}.", video ? "video" : "audio",
                  stream);
        return false;
    }
    return true;
}

void AvPlayerSource::ReleaseAll() {
    {
        // current_video and current_audio hold the frames last fetched. Dropping them and clearing
        // the pools hands every buffer back to the game's deallocators through GuestBuffer.
        std::lock_guard lock(current_mutex);
        current_video.reset();
        current_audio.reset();
    }
    audio_buffers.Clear();
    video_buffers.Clear();
    audio_packets.Clear();
    video_packets.Clear();
    audio_frames.Clear();
    video_frames.Clear();
    // The clock returns to its not-started state, so CurrentTime reports 0 until Start sets
    // start_time.
    std::lock_guard lock(clock_mutex);
    last_audio_ts.reset();
    last_audio_fetch.reset();
    start_time.reset();
    pause_duration = std::chrono::nanoseconds{0};
    paused = false;
    eof = false;
}

bool AvPlayerSource::Start() {
    // start_mutex keeps Start and Stop from running at the same time.
    std::lock_guard lock(start_mutex);
    if (format == nullptr) {
        return false;
    }
    // Whatever a previous run left (it may have ended by itself).
    demuxer.Join();
    video_decoder.Join();
    audio_decoder.Join();
    ReleaseAll();
    if (!video_stream && !audio_stream) {
        LOG_ERROR(kLog, "Could not start playback. No streams.");
        return false;
    }
    if (video_stream) {
        const AVStream* st = format->streams[*video_stream];
        // Rewinds to the start of the stream that drives playback: the video stream, or the audio
        // stream when there is no video.
        avformat_seek_file(format, static_cast<int>(*video_stream), 0, 0,
                           st->duration > 0 ? st->duration : INT64_MAX, 0);
        if (!OpenDecoder(*video_stream, true)) {
            return false;
        }
        // Sizes an NV12 buffer: a luma plane of the width rounded to 64 by the height rounded to
        // 16, plus half as much chroma. For 1920x1080 that is 1920 x 1088 x 3 / 2 = 3133440 bytes.
        // A size of zero, or one past 32 bits, is refused because buffers take a u32 size.
        const u32 width = RoundUp(static_cast<u32>(std::max(video_codec->width, 0)), 64);
        const u32 height = RoundUp(static_cast<u32>(std::max(video_codec->height, 0)), 16);
        const u64 size = u64{width} * height * 3 / 2;
        if (size == 0 || size > 0xFFFFFFFFull) {
            LOG_ERROR(kLog, "Video stream {} has no usable picture size", *video_stream);
            return false;
        }
        // Every picture buffer is made up front, 256-byte aligned, from the texture allocator; if
        // any allocation fails, all of them are freed.
        for (u32 i = 0; i < num_output_video_buffers; ++i) {
            GuestBuffer buffer(&memory, 256, static_cast<u32>(size), true);
            if (buffer.Data() == nullptr) {
                LOG_ERROR(kLog, "The game's texture allocator gave no {} bytes for a video buffer",
                          size);
                ReleaseAll();
                return false;
            }
            video_buffers.Push(std::move(buffer));
        }
    }
    if (audio_stream) {
        if (!video_stream) {
            const AVStream* st = format->streams[*audio_stream];
            avformat_seek_file(format, static_cast<int>(*audio_stream), 0, 0,
                               st->duration > 0 ? st->duration : INT64_MAX, 0);
        }
        if (!OpenDecoder(*audio_stream, false)) {
            ReleaseAll();
            return false;
        }
        // Audio gets twice the picture buffer count, e.g. 8 buffers of 32768 bytes when there are
        // 4 picture buffers.
        for (u32 i = 0; i < 2 * num_output_video_buffers; ++i) {
            GuestBuffer buffer(&memory, 16, kAudioBufferSize, false);
            if (buffer.Data() == nullptr) {
                LOG_ERROR(kLog, "The game's allocator gave no {} bytes for an audio buffer",
                          kAudioBufferSize);
                ReleaseAll();
                return false;
            }
            audio_buffers.Push(std::move(buffer));
        }
    }
    // A skipped movie has no input at all: its end is known before any thread runs (so the
    // player never takes it for a movie waiting for data).
    eof = skip;
    // The decoders start before the demuxer, so that the demuxer's wait for them at the
    // end of the input always finds them started.
    video_decoder.Run([this](std::stop_token token) { DecoderThread(token, true); });
    audio_decoder.Run([this](std::stop_token token) { DecoderThread(token, false); });
    demuxer.Run([this](std::stop_token token) { DemuxerThread(token); });
    std::lock_guard clock(clock_mutex);
    // The wall clock starts after the threads; both CurrentTime and PastEnd measure from it.
    start_time = Clock::now();
    return true;
}

bool AvPlayerSource::Stop() {
    std::lock_guard lock(start_mutex);
    // When all three threads have been joined nothing is running, so a second Stop returns false.
    if (!demuxer.Joinable() && !video_decoder.Joinable() && !audio_decoder.Joinable()) {
        LOG_WARNING(kLog, "Could not stop playback: already stopped.");
        return false;
    }
    // Each thread in turn is asked to stop and then joined, the decoders before the demuxer.
    for (Kernel::Thread* t : {&video_decoder, &audio_decoder, &demuxer}) {
        t->RequestStop();
        t->Join();
    }
    // Rewinds the streamer's read position, then drops every queued packet, frame and buffer.
    if (streamer) {
        streamer->Reset();
    }
    ReleaseAll();
    return true;
}

void AvPlayerSource::Pause() {
    std::lock_guard lock(clock_mutex);
    // Records when the pause began; while paused, CurrentTime measures up to this instant.
    pause_start = Clock::now();
    paused = true;
}

void AvPlayerSource::Resume() {
    std::lock_guard lock(clock_mutex);
    if (paused) {
        // Only time actually spent paused is added, so a Resume without a Pause changes nothing.
        pause_duration += Clock::now() - pause_start;
    }
    paused = false;
}

void AvPlayerSource::SetLooping(bool looping_) {
    looping = looping_;
}

// ---- threads ----

void AvPlayerSource::DemuxerThread(std::stop_token token) {
    Common::SetCurrentThreadName("Quillon:AvDemuxer");
    if (!video_stream && !audio_stream) {
        LOG_WARNING(kLog, "Could not start DEMUXER thread. No streams enabled.");
        return;
    }
    LOG_INFO(kLog, "Demuxer Thread started");
    u64 packets = 0;
    // A skipped movie reads nothing and goes straight to the end-of-input steps below.
    while (!skip && !token.stop_requested()) {
        // Applies back-pressure: reading waits while the video queue is full and the audio queue
        // is either full or unused.
        if (video_packets.Size() >= kMaxVideoPackets &&
            (!audio_stream || audio_packets.Size() >= kMaxAudioPackets)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        PacketPtr packet(av_packet_alloc());
        if (!packet) {
            LOG_ERROR(kLog, "Could not read AV frame: error = {}", AVERROR(ENOMEM));
            state.OnError();
            return;
        }
        const int result = av_read_frame(format, packet.get());
        if (result == AVERROR_EOF) {
            // Looping rewinds only if this pass read at least one packet, so an empty movie cannot
            // loop forever; the warning tells the player that the movie restarted.
            if (looping && packets > 0) {
                LOG_INFO(kLog, "EOF reached in demuxer. Looping the source...");
                state.OnWarning(kWarningLoopingBack);
                if (av_seek_frame(format, -1, 0, AVSEEK_FLAG_BACKWARD) < 0) {
                    LOG_ERROR(kLog, "Could not seek back to the start for looping");
                    break;
                }
                packets = 0;
                continue;
            }
            LOG_INFO(kLog, "EOF reached in demuxer. Exiting.");
            break;
        }
        // Other read errors end the thread after reporting to the player, without setting eof.
        if (result < 0) {
            LOG_ERROR(kLog, "Could not read AV frame: error = {}", result);
            state.OnError();
            return;
        }
        ++packets;
        const auto index = static_cast<u64>(packet->stream_index);
        // Packets of streams that were not enabled are freed when packet goes out of scope.
        if (video_stream && index == *video_stream) {
            video_packets.Push(std::move(packet));
            video_packets_cv.Notify();
        } else if (audio_stream && index == *audio_stream) {
            audio_packets.Push(std::move(packet));
            audio_packets_cv.Notify();
        }
    }
    // eof tells the decoders to flush once their queues are empty; every condition is notified so
    // that no waiter sleeps through it.
    eof = true;
    for (EventCV* cv : {&audio_packets_cv, &audio_frames_cv, &audio_buffers_cv, &video_packets_cv,
                        &video_frames_cv, &video_buffers_cv}) {
        cv->Notify();
    }
    // The decoders are joined first, so OnEOF is reported only after both have handed out their
    // last frames or stopped.
    video_decoder.Join();
    audio_decoder.Join();
    state.OnEOF();
    LOG_INFO(kLog, "Demuxer Thread exited normally");
    demuxer.Join();
}

void AvPlayerSource::DecoderThread(std::stop_token token, bool video) {
    Common::SetCurrentThreadName(video ? "Quillon:AvVideoDecoder" : "Quillon:AvAudioDecoder");
    const char* kind = video ? "video" : "audio";
    LOG_INFO(kLog, "{} Decoder Thread started", video ? "Video" : "Audio");
    // With no enabled stream of its kind, the thread ends at once.
    if (!(video ? video_stream : audio_stream)) {
        (video ? video_decoder : audio_decoder).Join();
        return;
    }
    AvPlayerQueue<PacketPtr>& packets = video ? video_packets : audio_packets;
    AvPlayerQueue<GuestBuffer>& buffers = video ? video_buffers : audio_buffers;
    EventCV& packets_cv = video ? video_packets_cv : audio_packets_cv;
    EventCV& buffers_cv = video ? video_buffers_cv : audio_buffers_cv;
    // The codec pointer is read once; OpenDecoder replaces it only during Start, after the
    // previous threads have been joined.
    AVCodecContext* codec = video ? video_codec : audio_codec;
    AVFrame* frame = av_frame_alloc();
    bool drained = false;
    auto fail = [&](const char* what, int error) {
        LOG_ERROR(kLog, "Could not {} the {} codec. Error = {}", what, kind, ErrorText(error));
        state.OnError();
        av_frame_free(&frame);
    };
    while (!token.stop_requested() && !drained) {
        PacketPtr packet;
        if (auto next = packets.Pop()) {
            packet = std::move(*next);
        } else if (!eof) {
            packets_cv.Wait(token, [&] { return packets.Size() > 0 || eof.load(); });
            continue;
        }
        // At the end of the input (an empty packet), the decoder hands out what it holds.
        const int sent = avcodec_send_packet(codec, packet.get());
        // A null packet puts the decoder into draining mode, so the outer loop ends after this
        // pass.
        if (!packet) {
            drained = true;
        }
        // EAGAIN and EOF are not failures here; the receive loop below still empties the decoder.
        if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF) {
            fail(video ? "send packet to" : "send packet to", sent);
            return;
        }
        for (;;) {
            // Waits for a free output buffer before a frame is received, so a decoded frame always
            // has somewhere to go.
            if (buffers.Size() == 0) {
                buffers_cv.Wait(token, [&] { return buffers.Size() > 0; });
            }
            if (token.stop_requested()) {
                break;
            }
            const int received = avcodec_receive_frame(codec, frame);
            // EAGAIN means the decoder needs another packet; EOF means a drained decoder has
            // nothing left.
            if (received == AVERROR(EAGAIN)) {
                break;
            }
            if (received == AVERROR_EOF) {
                LOG_INFO(kLog, "EOF reached in {} decoder", kind);
                drained = true;
                break;
            }
            if (received < 0) {
                fail("receive frame from", received);
                return;
            }
            bool ok;
            if (video) {
                auto buffer = buffers.Pop();
                ok = buffer && PrepareVideo(frame, std::move(*buffer));
            } else {
                bool stopped = false;
                // Audio may wait for buffers inside PrepareAudio. A wait ended by a stop request
                // sets stopped and is not counted as an error.
                ok = PrepareAudio(frame, &stopped, token) || stopped;
            }
            // The frame's data is released after each copy, because the same AVFrame is reused for
            // every receive.
            av_frame_unref(frame);
            if (!ok) {
                state.OnError();
                av_frame_free(&frame);
                return;
            }
        }
    }
    av_frame_free(&frame);
    LOG_INFO(kLog, "{} Decoder Thread exited normally", video ? "Video" : "Audio");
    (video ? video_decoder : audio_decoder).Join();
}

u64 AvPlayerSource::Timestamp(const AVFrame* frame, bool video) {
    // Takes the first value that is set among the best-effort timestamp, pts and packet dts, then
    // converts it from the stream's time base to milliseconds: 180000 at 1/90000 gives 2000.
    // Missing, negative or sub-millisecond values give 0.
    s64 ts = frame->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        ts = frame->pts;
    }
    if (ts == AV_NOPTS_VALUE) {
        ts = frame->pkt_dts;
    }
    const std::optional<u64>& stream = video ? video_stream : audio_stream;
    if (ts == AV_NOPTS_VALUE || ts < 0 || !stream) {
        return 0;
    }
    const AVRational tb = format->streams[*stream]->time_base;
    if (tb.den < 1) {
        return 0;
    }
    const s64 ms = av_rescale_q(ts, tb, AVRational{1, 1000});
    return ms >= 1 ? static_cast<u64>(ms) : 0;
}

bool AvPlayerSource::PrepareVideo(AVFrame* frame, GuestBuffer buffer) {
    AVFrame* picture = frame;
    AVFrame* converted = nullptr;
    // Non-NV12 frames are converted through a single scaler, created for the first such frame's
    // size and format and reused afterwards.
    if (frame->format != AV_PIX_FMT_NV12) {
        converted = av_frame_alloc();
        int result = converted != nullptr ? 0 : AVERROR(ENOMEM);
        if (result == 0) {
            converted->format = AV_PIX_FMT_NV12;
            converted->width = frame->width;
            converted->height = frame->height;
            result = av_frame_get_buffer(converted, 0);
        }
        if (result >= 0) {
            if (scaler == nullptr) {
                scaler = sws_getContext(frame->width, frame->height,
                                        static_cast<AVPixelFormat>(frame->format), frame->width,
                                        frame->height, AV_PIX_FMT_NV12, SWS_FAST_BILINEAR, nullptr,
                                        nullptr, nullptr);
            }
            result = scaler != nullptr
                         ? sws_scale(scaler, frame->data, frame->linesize, 0, frame->height,
                                     converted->data, converted->linesize)
                         : AVERROR(EINVAL);
        }
        if (result < 0) {
            LOG_ERROR(kLog, "Could not convert to NV12: {}", ErrorText(result));
            av_frame_free(&converted);
            return false;
        }
        picture = converted;
    }
    const auto layout = Libraries::Videodec::LayoutOf(static_cast<u32>(picture->width),
                                                      static_cast<u32>(picture->height));
    // A picture larger than the buffers made at the start (a size change in the stream)
    // is not written past their end.
    const bool copied = Libraries::Videodec::CopyNV12Data(buffer.Data(), buffer.Size(), picture);
    // The converted frame is freed on every path; freeing null does nothing.
    av_frame_free(&converted);
    if (!copied) {
        LOG_ERROR(kLog, "A {}x{} picture does not fit the {}-byte video buffer", layout.width,
                  layout.height, buffer.Size());
        return false;
    }
    Core::MemoryManager::Instance().InvalidateMemory(reinterpret_cast<VAddr>(buffer.Data()),
                                                     layout.size);
    // The graphics side finds the game's movie pictures through VtMovie.
    const auto address = reinterpret_cast<u64>(buffer.Data());
    VtMovie::RegisterFrameBuffer(address, buffer.Size());
    VtMovie::PublishPictureSize(address, layout.width, layout.height);
    VtMovie::last_decode_ns.store(VtMovie::Now(), std::memory_order_relaxed);
    Frame out;
    AvPlayerFrameInfoEx& info = out.info;
    info.data = buffer.Data();
    // The timestamp comes from the decoded frame, because the converted copy carries none.
    info.timestamp = Timestamp(frame, true);
    // Reports the width rounded to 16 and the layout's row count. The right crop covers the pitch
    // beyond the width and the bottom crop the rows beyond the height, each added to the stream's
    // own crop; a pitch of 2048 for a width of 1920 adds 128 to crop_right.
    info.width = RoundUp(layout.width, 16);
    info.height = layout.rows;
    const AVRational sar = frame->sample_aspect_ratio;
    // A zero denominator, meaning an unknown aspect, is reported as 0.
    info.aspect_ratio =
        sar.den != 0 ? static_cast<float>(static_cast<double>(sar.num) / sar.den) : 0.0f;
    info.crop_left = static_cast<u32>(frame->crop_left);
    info.crop_right = layout.pitch - layout.width + static_cast<u32>(frame->crop_right);
    info.crop_top = static_cast<u32>(frame->crop_top);
    info.crop_bottom = layout.rows - layout.height + static_cast<u32>(frame->crop_bottom);
    info.pitch = layout.pitch;
    info.luma_bit_depth = 8;
    info.chroma_bit_depth = 8;
    // The buffer travels with the frame until GetVideoData hands it back to the pool.
    out.buffer = std::move(buffer);
    video_frames.Push(std::move(out));
    video_frames_cv.Notify();
    return true;
}

bool AvPlayerSource::PrepareAudio(AVFrame* frame, bool* stopped, std::stop_token token) {
    AVFrame* samples = frame;
    AVFrame* converted = nullptr;
    // Only the sample format changes, to interleaved signed 16-bit; channel layout and rate stay
    // as decoded. The resampler is built once, from the first frame that needs it.
    if (frame->format != AV_SAMPLE_FMT_S16) {
        converted = av_frame_alloc();
        int result = converted != nullptr ? 0 : AVERROR(ENOMEM);
        if (result == 0 && resampler == nullptr) {
            result = swr_alloc_set_opts2(&resampler, &frame->ch_layout, AV_SAMPLE_FMT_S16,
                                         frame->sample_rate, &frame->ch_layout,
                                         static_cast<AVSampleFormat>(frame->format),
                                         frame->sample_rate, 0, nullptr);
            if (result >= 0) {
                result = swr_init(resampler);
            }
        }
        if (result >= 0) {
            av_channel_layout_copy(&converted->ch_layout, &frame->ch_layout);
            converted->format = AV_SAMPLE_FMT_S16;
            converted->sample_rate = frame->sample_rate;
            result = swr_convert_frame(resampler, converted, frame);
        }
        if (result < 0) {
            LOG_ERROR(kLog, "Could not convert the audio to signed 16-bit samples: {}",
                      ErrorText(result));
            av_frame_free(&converted);
            return false;
        }
        samples = converted;
    }
    const int channels = samples->ch_layout.nb_channels;
    const int rate = samples->sample_rate;
    const u64 timestamp = Timestamp(frame, false);
    bool ok = channels > 0 && rate > 0;
    // A frame of more samples than one buffer holds (32768 bytes: 1024 samples of 16
    // channels) goes into as many buffers as it needs.
    const int per_buffer =
        ok ? static_cast<int>(kAudioBufferSize / (2u * static_cast<u32>(channels))) : 0;
    // Samples per buffer are 32768 / (2 x channels), e.g. 8192 for stereo. A zero channel count or
    // rate leaves ok false, and nothing is queued.
    ok = ok && per_buffer > 0;
    // Each piece waits for a free buffer. A 10000-sample stereo frame at 48000 Hz fills two
    // buffers, and the second is stamped 8192 x 1000 / 48000 = 170 ms after the first.
    for (int first = 0; ok && first < samples->nb_samples; first += per_buffer) {
        if (audio_buffers.Size() == 0) {
            audio_buffers_cv.Wait(token, [&] { return audio_buffers.Size() > 0; });
        }
        auto buffer = audio_buffers.Pop();
        // An empty pool after the wait means the wait was ended by a stop request.
        if (!buffer) {
            *stopped = true;
            ok = false;
            break;
        }
        const int count = std::min(per_buffer, samples->nb_samples - first);
        const u32 bytes = static_cast<u32>(count) * static_cast<u32>(channels) * 2;
        // S16 is packed, so all channels interleave in plane 0 and a piece starts first x channels
        // x 2 bytes in.
        std::memcpy(buffer->Data(),
                    samples->data[0] + static_cast<std::size_t>(first) * channels * 2, bytes);
        Frame out;
        AvPlayerFrameInfo info{};
        info.data = buffer->Data();
        info.timestamp = timestamp + static_cast<u64>(first) * 1000 / static_cast<u64>(rate);
        const auto ch = static_cast<u16>(channels);
        const auto sample_rate = static_cast<u32>(rate);
        std::memcpy(info.details, &ch, 2);
        std::memcpy(info.details + 4, &sample_rate, 4);
        // Short-record details hold the channels in bytes 0-1, the rate in bytes 4-7 and the byte
        // count in bytes 8-11.
        std::memcpy(info.details + 8, &bytes, 4);
        // An audio frame's record holds the short record in its first 40 bytes.
        std::memcpy(&out.info, &info, sizeof(info));
        out.buffer = std::move(*buffer);
        audio_frames.Push(std::move(out));
        audio_frames_cv.Notify();
    }
    av_frame_free(&converted);
    return ok;
}

// ---- fetching and the clock ----

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfoEx& info) {
    // Nothing is given out while the source is inactive or paused, or while no decoded picture
    // waits.
    if (!IsActive() || paused || video_frames.Size() == 0) {
        return false;
    }
    std::optional<Frame> frame;
    // In sync mode 0 the front picture is given out only once the clock reaches its timestamp;
    // other modes take the front picture at once.
    if (state.GetSyncMode() == 0) {
        const u64 now = CurrentTime();
        frame = video_frames.PopIf([&](const Frame& f) { return f.info.timestamp <= now; });
    } else {
        frame = video_frames.Pop();
    }
    if (!frame) {
        return false;
    }
    // The fetched frame stays in current_video, keeping its buffer out of the pool until the next
    // fetch; at that fetch the buffer held before goes back.
    info = frame->info;
    {
        std::lock_guard lock(current_mutex);
        if (current_video) {
            video_buffers.Push(std::move(current_video->buffer));
        }
        current_video = std::move(frame);
    }
    // Wakes a video decoder that is waiting for a free buffer.
    video_buffers_cv.Notify();
    return true;
}

bool AvPlayerSource::GetVideoData(AvPlayerFrameInfo& info) {
    AvPlayerFrameInfoEx ex{};
    if (!GetVideoData(ex)) {
        return false;
    }
    // Short-record details hold the width, the height and then the aspect ratio, four bytes each.
    info = {};
    info.data = ex.data;
    info.timestamp = ex.timestamp;
    std::memcpy(info.details, &ex.width, 4);
    std::memcpy(info.details + 4, &ex.height, 4);
    std::memcpy(info.details + 8, &ex.aspect_ratio, 4);
    // When the environment variable is set, every 120th fetch prints the luma byte at the
    // picture's centre and the chroma pair at the middle of the chroma plane, which starts pitch x
    // height bytes in.
    static const bool trace = std::getenv("VT_TRACE_INVALIDATE") != nullptr;
    if (trace && short_fetches.fetch_add(1) % 120 == 0 && ex.data != nullptr) {
        const u8* y = ex.data + std::size_t{ex.pitch} * (ex.height / 2) + ex.width / 2;
        const u8* uv = ex.data + std::size_t{ex.pitch} * ex.height +
                       std::size_t{ex.pitch} * (ex.height / 4) + ex.width / 2;
        std::printf("AvPlayer frame %p %ux%u: Y centre %u, UV centre %u %u\n",
                    static_cast<void*>(ex.data), ex.width, ex.height, y[0], uv[0], uv[1]);
    }
    return true;
}

bool AvPlayerSource::GetAudioData(AvPlayerFrameInfo& info) {
    if (!IsActive() || paused) {
        return false;
    }
    std::optional<Frame> frame = audio_frames.Pop();
    if (!frame) {
        return false;
    }
    // The short record is copied from the front of the stored extended record.
    std::memcpy(&info, &frame->info, sizeof(AvPlayerFrameInfo));
    const u64 timestamp = info.timestamp;
    {
        std::lock_guard lock(current_mutex);
        if (current_audio) {
            audio_buffers.Push(std::move(current_audio->buffer));
        }
        current_audio = std::move(frame);
    }
    audio_buffers_cv.Notify();
    std::lock_guard lock(clock_mutex);
    // Each audio fetch re-anchors the clock: this timestamp and fetch time become its base, and
    // earlier pause time no longer counts.
    last_audio_ts = timestamp;
    last_audio_fetch = Clock::now();
    pause_duration = std::chrono::nanoseconds{0};
    return true;
}

// Each queue is sized under its own lock, so the answer is a snapshot rather than one atomic view.
bool AvPlayerSource::QueuesEmpty() {
    return audio_packets.Size() == 0 && video_packets.Size() == 0 && audio_frames.Size() == 0 &&
           video_frames.Size() == 0;
}

// The caller must hold clock_mutex with start_time set. Time spent paused is left out, and a
// negative result becomes 0.
u64 AvPlayerSource::ElapsedMs(Clock::time_point now) {
    const auto elapsed = now - *start_time - pause_duration;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms > 0 ? static_cast<u64>(ms) : 0;
}

// The clock runs one second past the duration before the movie counts as ended: with a duration of
// 60000 ms, this becomes true once the elapsed time passes 61000 ms. Movies that are paused or of
// unknown length never end this way.
bool AvPlayerSource::PastEndLocked(Clock::time_point now) {
    // A looping movie goes on past its duration: it never ends by the clock.
    return start_time && duration != 0 && !paused && !looping && ElapsedMs(now) > duration + 1000;
}

bool AvPlayerSource::PastEnd() {
    std::lock_guard lock(clock_mutex);
    return PastEndLocked(Clock::now());
}

u64 AvPlayerSource::CurrentTime() {
    std::lock_guard lock(clock_mutex);
    if (!start_time) {
        return 0;
    }
    const Clock::time_point real_now = Clock::now();
    // Once input is exhausted and either all queues are empty or the clock has run past the end,
    // the time is pinned to the duration.
    if (eof && (PastEndLocked(real_now) || QueuesEmpty())) {
        return duration;
    }
    // Past the end without eof, the clock reports 0.
    if (PastEndLocked(real_now)) {
        return 0;
    }
    // While paused, time is measured up to the pause's start, so the clock stands still.
    const Clock::time_point now = paused ? pause_start : real_now;
    // With audio, the clock is the last fetched audio timestamp plus the time since that fetch,
    // less any pause: a timestamp of 5000 fetched 30 ms ago gives 5030.
    if (audio_stream) {
        const s64 since_fetch =
            last_audio_fetch
                ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_audio_fetch)
                      .count()
                : 0;
        const s64 ms = (since_fetch - pause_duration.count()) / 1000000;
        const s64 total = static_cast<s64>(last_audio_ts.value_or(0)) + ms;
        return total > 0 ? static_cast<u64>(total) : 0;
    }
    // Without audio, the clock is wall time since Start less pauses, capped at the duration when
    // that is known.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start_time - pause_duration);
    if (elapsed < std::chrono::milliseconds(1)) {
        return 0;
    }
    const auto ms = static_cast<u64>(elapsed.count() / 1000000);
    return duration != 0 ? std::min(ms, duration) : ms;
}

bool AvPlayerSource::IsActive() {
    // Inactive once the clock is past the end, or once input is exhausted and every queue is
    // empty.
    if (PastEnd()) {
        return false;
    }
    return !(eof && QueuesEmpty());
}

bool AvPlayerSource::HasFrames(u32 n) {
    // True when more than n video packets are waiting, or when no more input will come.
    return video_packets.Size() > n || eof;
}

} // namespace Libraries::AvPlayer
