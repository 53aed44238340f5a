#pragma once

// An FFmpeg custom I/O context over the game's own file callbacks (the file
// replacement of the player's init data), from which the movie source demuxes. The
// callbacks are the player's forwarding functions, so the game's callbacks of one
// player are called one at a time.

#include <string_view>

#include "core/libraries/avplayer/avplayer.h"

struct AVIOContext;

namespace Libraries::AvPlayer {

class IDataStreamer {
public:
    virtual ~IDataStreamer() = default;
    virtual bool Init(std::string_view path) = 0;
    virtual void Reset() = 0;
    virtual AVIOContext* GetContext() = 0;
};

class AvPlayerFileStreamer : public IDataStreamer {
public:
    explicit AvPlayerFileStreamer(const AvPlayerFileReplacement& file_replacement);
    ~AvPlayerFileStreamer() override;

    bool Init(std::string_view path) override;
    void Reset() override;
    AVIOContext* GetContext() override {
        return context;
    }

    // The I/O context's read and seek functions.
    static int ReadPacket(void* opaque, u8* buffer, int size);
    static s64 Seek(void* opaque, s64 offset, int whence);

    u64 Position() const {
        return position;
    }

private:
    AvPlayerFileReplacement file_replacement;
    s32 fd = -1;
    u64 position = 0;
    u64 file_size = 0;
    AVIOContext* context = nullptr;
};

} // namespace Libraries::AvPlayer
