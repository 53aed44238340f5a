// libFuzzer target: a movie file from the game's file callbacks through the movie
// source's whole path: opening, stream discovery, demuxing and decoding on its threads,
// and frame delivery. Whatever the bytes, the source must end without a crash and
// without writing outside the buffers it was given.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "core/libraries/avplayer/avplayer_source.h"

namespace {

using namespace Libraries::AvPlayer;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
};

struct Callback : AvPlayerStateCallback {
    u32 GetSyncMode() override {
        return 1;
    }
    void OnWarning(u32) override {}
    void OnError() override {
        error = true;
    }
    void OnEOF() override {}
    std::atomic<bool> error{false};
};

void* Allocate(void*, u32 alignment, u32 size) {
    // A movie may claim any picture size: refuse what no game would give.
    if (size > (64u << 20)) {
        return nullptr;
    }
    return std::aligned_alloc(alignment < 16 ? 16 : alignment, (size + 255) / 256 * 256);
}
void Free(void*, void* memory) {
    std::free(memory);
}
s32 Open(void*, const char*) {
    return 1;
}
s32 Close(void*) {
    return 0;
}
s32 Read(void* object, u8* buffer, u64 position, u32 length) {
    const auto* in = static_cast<const Input*>(object);
    if (position >= in->size) {
        return -1;
    }
    const u64 n = std::min<u64>(length, in->size - position);
    std::memcpy(buffer, in->data + position, n);
    return static_cast<s32>(n);
}
u64 Size(void* object) {
    return static_cast<const Input*>(object)->size;
}

} // namespace

// The runtime keeps the environment block and record of every host thread that was ever
// attached (its worker threads here) for the rest of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:take_teb\nleak:new_record\n";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        setenv("VT_SKIP_INTRO", "0", 1);
        setenv("VT_GPU_LOG", "critical", 1);
        return true;
    }();
    (void)quiet;
    Input input{data, size};
    AvPlayerInitData init{};
    init.memory_replacement = {nullptr, &Allocate, &Free, &Allocate, &Free};
    init.file_replacement = {&input, &Open, &Close, &Read, &Size};
    init.num_output_video_framebuffers = 2;
    Callback callback;
    AvPlayerSource source(callback);
    if (!source.Init(init, "/app0/fuzz.mp4") || !source.FindStreams()) {
        return 0;
    }
    for (s32 i = 0; i < source.GetStreamCount(); ++i) {
        AvPlayerStreamInfo info{};
        source.GetStreamInfo(static_cast<u32>(i), info);
        source.EnableStream(static_cast<u32>(i));
    }
    if (!source.Start()) {
        return 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (source.IsActive() && !callback.error && std::chrono::steady_clock::now() < deadline) {
        AvPlayerFrameInfoEx video{};
        AvPlayerFrameInfo audio{};
        const bool got_video = source.GetVideoData(video);
        const bool got_audio = source.GetAudioData(audio);
        if (!got_video && !got_audio) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    return 0;
}
