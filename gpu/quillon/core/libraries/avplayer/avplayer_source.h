#pragma once

// The movie behind one player: opened with FFmpeg through the game's file callbacks
// or from the host path the guest path translates to; once started, a demuxer thread
// reads packets into per-stream queues and a video and an audio decoder thread decode
// them into buffers from the game's allocators (NV12 pictures, interleaved signed
// 16-bit sound). The game fetches the frames; a clock driven by the audio frames it
// fetched decides when the next picture is due.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/kernel/hle_thread.h"

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwrContext;
struct SwsContext;

namespace Libraries::AvPlayer {

/// A buffer from the game's allocators, freed through the matching deallocator.
class GuestBuffer {
public:
    GuestBuffer() = default;
    GuestBuffer(const AvPlayerMemAllocator* memory, u32 alignment, u32 size, bool texture);
    ~GuestBuffer();
    GuestBuffer(GuestBuffer&& other) noexcept;
    GuestBuffer& operator=(GuestBuffer&& other) noexcept;
    GuestBuffer(const GuestBuffer&) = delete;
    GuestBuffer& operator=(const GuestBuffer&) = delete;

    u8* Data() const {
        return data;
    }
    u64 Size() const {
        return size;
    }

private:
    void Free();
    const AvPlayerMemAllocator* memory = nullptr;
    u8* data = nullptr;
    u64 size = 0;
    bool texture = false;
};

struct Frame {
    GuestBuffer buffer;
    AvPlayerFrameInfoEx info{};
};

struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

class AvPlayerSource : public IAvPlayerSource {
public:
    explicit AvPlayerSource(AvPlayerStateCallback& state);
    ~AvPlayerSource() override;
    AvPlayerSource(const AvPlayerSource&) = delete;
    AvPlayerSource& operator=(const AvPlayerSource&) = delete;

    bool Init(const AvPlayerInitData& init_data, std::string_view path) override;
    bool FindStreams() override;
    s32 GetStreamCount() override;
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) override;
    bool EnableStream(u32 stream_index) override;
    bool Start() override;
    bool Stop() override;
    void Pause() override;
    void Resume() override;
    void SetLooping(bool looping) override;
    bool GetVideoData(AvPlayerFrameInfoEx& info) override;
    bool GetVideoData(AvPlayerFrameInfo& info) override;
    bool GetAudioData(AvPlayerFrameInfo& info) override;
    u64 CurrentTime() override;
    bool IsActive() override;
    bool PastEnd() override;
    /// More than n video packets queued, or the input at its end.
    bool HasFrames(u32 n) override;

private:
    using Clock = std::chrono::steady_clock;

    struct Stream {
        u64 index;
        AvPlayerStreamInfo info;
    };

    void DemuxerThread(std::stop_token token);
    void DecoderThread(std::stop_token token, bool video);
    bool PrepareVideo(AVFrame* frame, GuestBuffer buffer);
    bool PrepareAudio(AVFrame* frame, bool* stopped, std::stop_token token);
    bool OpenDecoder(u64 stream, bool video);
    bool FreeQueuesEmpty();
    bool QueuesEmpty();
    u64 ElapsedMs(Clock::time_point now);
    bool PastEndLocked(Clock::time_point now);
    u64 Timestamp(const AVFrame* frame, bool video);
    void ReleaseAll();

    AvPlayerStateCallback& state;
    std::vector<Stream> streams;
    u64 duration = 0;
    AvPlayerMemAllocator memory{};
    u32 num_output_video_buffers = 2;
    std::atomic<bool> looping{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> eof{false};
    bool skip = false;
    std::string path;
    std::unique_ptr<AvPlayerFileStreamer> streamer;

    AvPlayerQueue<GuestBuffer> audio_buffers;
    AvPlayerQueue<GuestBuffer> video_buffers;
    AvPlayerQueue<PacketPtr> audio_packets;
    AvPlayerQueue<PacketPtr> video_packets;
    AvPlayerQueue<Frame> audio_frames;
    AvPlayerQueue<Frame> video_frames;

    std::mutex current_mutex;
    std::optional<Frame> current_video;
    std::optional<Frame> current_audio;

    std::optional<u64> video_stream;
    std::optional<u64> audio_stream;

    EventCV audio_packets_cv;
    EventCV audio_frames_cv;
    EventCV audio_buffers_cv;
    EventCV video_packets_cv;
    EventCV video_frames_cv;
    EventCV video_buffers_cv;

    std::mutex start_mutex;
    Kernel::Thread demuxer;
    Kernel::Thread video_decoder;
    Kernel::Thread audio_decoder;

    AVFormatContext* format = nullptr;
    AVCodecContext* video_codec = nullptr;
    AVCodecContext* audio_codec = nullptr;
    SwrContext* resampler = nullptr;
    SwsContext* scaler = nullptr;

    std::mutex clock_mutex;
    std::optional<u64> last_audio_ts;
    std::optional<Clock::time_point> last_audio_fetch;
    std::optional<Clock::time_point> start_time;
    Clock::time_point pause_start{};
    std::chrono::nanoseconds pause_duration{0};

    std::atomic<u32> short_fetches{0};
};

} // namespace Libraries::AvPlayer
