/*
 * Turns the game's file callbacks into an FFmpeg read-and-seek context. Init opens the file
 * through the callbacks, reads its size once and builds a 4096-byte read-only AVIOContext whose
 * opaque pointer is the streamer itself. FFmpeg then calls ReadPacket and Seek, which share the
 * position and file_size fields; Reset only rewinds position. The destructor frees the context's
 * buffer before the context, and closes the file only if open returned a descriptor of zero or
 * more.
 */
#include "core/libraries/avplayer/avplayer_file_streamer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace Libraries::AvPlayer {

namespace {
constexpr int kBufferSize = 4096;
constexpr int kReadAttempts = 5000;
// Shared by every streamer, so only the first eight failed reads across all of them are printed.
std::atomic<int> failed_reads_reported{0};
} // namespace

AvPlayerFileStreamer::AvPlayerFileStreamer(const AvPlayerFileReplacement& replacement)
    : file_replacement(replacement) {}

AvPlayerFileStreamer::~AvPlayerFileStreamer() {
    if (context != nullptr) {
        av_freep(&context->buffer);
        avio_context_free(&context);
    }
    if (file_replacement.close != nullptr && fd >= 0) {
        file_replacement.close(file_replacement.object);
    }
}

bool AvPlayerFileStreamer::Init(std::string_view path) {
    // The game's open callback receives the path as a NUL-terminated text.
    const std::string text(path);
    fd = file_replacement.open(file_replacement.object, text.c_str());
    if (fd < 0) {
        return false;
    }
    file_size = file_replacement.size(file_replacement.object);
    auto* buffer = static_cast<u8*>(av_malloc(kBufferSize));
    if (buffer == nullptr) {
        return false;
    }
    // A write flag of 0 and no write callback make the context read-only; passing this as opaque
    // lets the static callbacks reach the streamer.
    context = avio_alloc_context(buffer, kBufferSize, 0, this, &ReadPacket, nullptr, &Seek);
    if (context == nullptr) {
        av_free(buffer);
        return false;
    }
    return true;
}

void AvPlayerFileStreamer::Reset() {
    position = 0;
}

int AvPlayerFileStreamer::ReadPacket(void* opaque, u8* buffer, int size) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if (self->position >= self->file_size || size <= 0) {
        return AVERROR_EOF;
    }
    const auto length =
        static_cast<u32>(std::min<u64>(static_cast<u64>(size), self->file_size - self->position));
    s32 result = 0;
    // A read returning zero or less is retried up to 5000 times with a 1 ms sleep, so a stalled
    // callback holds the demuxer about five seconds. After that, a last negative result becomes
    // EIO and a last zero becomes end of file.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        result = self->file_replacement.read_offset(self->file_replacement.object, buffer,
                                                    self->position, length);
        if (result > 0) {
            // Never believe a read of more than was asked for.
            const u32 got = std::min<u32>(static_cast<u32>(result), length);
            self->position += got;
            return static_cast<int>(got);
        }
        if (failed_reads_reported.fetch_add(1) < 8) {
            std::fprintf(
                stderr,
                "AvPlayer: game read callback returned %d at %llu (+%d of %llu); retrying\n",
                result, static_cast<unsigned long long>(self->position), static_cast<int>(length),
                static_cast<unsigned long long>(self->file_size));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return result < 0 ? AVERROR(EIO) : AVERROR_EOF;
}

s64 AvPlayerFileStreamer::Seek(void* opaque, s64 offset, int whence) {
    auto* self = static_cast<AvPlayerFileStreamer*>(opaque);
    if ((whence & AVSEEK_SIZE) != 0) {
        return static_cast<s64>(self->file_size);
    }
    const auto size = static_cast<s64>(self->file_size);
    s64 target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = static_cast<s64>(self->position) + offset;
        break;
    case SEEK_END:
        target = size + offset;
        break;
    default:
        return -1;
    }
    // Targets outside the file are clamped: seeking 100 past the end of a 5000-byte file leaves
    // position at 5000, where the next read reports end of file.
    self->position = static_cast<u64>(std::clamp<s64>(target, 0, size));
    return static_cast<s64>(self->position);
}

} // namespace Libraries::AvPlayer
