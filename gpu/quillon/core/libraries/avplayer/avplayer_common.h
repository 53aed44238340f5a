#pragma once

// Pieces shared by the movie player's state machine and its movie source: the states
// and events, the locked queue, the wake-up condition, and the interface through which
// the source reports back to the player.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/types.h"

namespace Libraries::AvPlayer {

enum class AvState : u32 {
    Unknown = 0,
    Initial = 1,
    AddingSource = 2,
    Ready = 3,
    Play = 4,
    Stop = 5,
    EndOfFile = 6,
    Pause = 7,
    C0x08 = 8,
    Jump = 9,
    TrickMode = 10,
    C0x0B = 11,
    Buffering = 12,
    Starting = 13,
    Error = 14,
};

const char* StateName(AvState state);

enum AvPlayerEvents : s32 {
    StateStop = 1,
    StateReady = 2,
    StatePlay = 3,
    StatePause = 4,
    StateBuffering = 5,
    TimedTextDelivery = 16,
    WarningId = 32,
    Encryption = 48,
    DrmError = 64,
};

const char* EventName(s32 event);

enum class AvEventKind : u32 {
    Warning = 22,
    AddedSource = 40,
};

struct AvPlayerEvent {
    AvEventKind kind;
    u32 payload;
};

/// How the movie source reports back to its player.
class AvPlayerStateCallback {
public:
    virtual ~AvPlayerStateCallback() = default;
    virtual u32 GetSyncMode() = 0;
    virtual void OnWarning(u32 code) = 0;
    virtual void OnError() = 0;
    virtual void OnEOF() = 0;
};

struct AvPlayerInitData;
struct AvPlayerStreamInfo;
struct AvPlayerFrameInfo;
struct AvPlayerFrameInfoEx;

/// What the player state asks of its movie source (AvPlayerSource; tests put a fake in
/// its place).
class IAvPlayerSource {
public:
    virtual ~IAvPlayerSource() = default;
    virtual bool Init(const AvPlayerInitData& init_data, std::string_view path) = 0;
    virtual bool FindStreams() = 0;
    virtual s32 GetStreamCount() = 0;
    virtual bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) = 0;
    virtual bool EnableStream(u32 stream_index) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void SetLooping(bool looping) = 0;
    virtual bool GetVideoData(AvPlayerFrameInfoEx& info) = 0;
    virtual bool GetVideoData(AvPlayerFrameInfo& info) = 0;
    virtual bool GetAudioData(AvPlayerFrameInfo& info) = 0;
    virtual u64 CurrentTime() = 0;
    virtual bool IsActive() = 0;
    virtual bool PastEnd() = 0;
    virtual bool HasFrames(u32 n) = 0;
};

/// Makes the movie source of a player.
using AvPlayerSourceFactory = std::unique_ptr<IAvPlayerSource> (*)(AvPlayerStateCallback& state);

/// A queue whose every operation holds its mutex.
template <typename T>
class AvPlayerQueue {
public:
    void Push(T value) {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(value));
    }
    std::optional<T> Pop() {
        std::lock_guard lock(mutex);
        if (queue.empty()) {
            return std::nullopt;
        }
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
    /// Pops the front element when the predicate accepts it.
    template <typename Predicate>
    std::optional<T> PopIf(Predicate predicate) {
        std::lock_guard lock(mutex);
        if (queue.empty() || !predicate(queue.front())) {
            return std::nullopt;
        }
        T value = std::move(queue.front());
        queue.pop_front();
        return value;
    }
    std::size_t Size() const {
        std::lock_guard lock(mutex);
        return queue.size();
    }
    void Clear() {
        std::lock_guard lock(mutex);
        std::deque<T>().swap(queue);
    }

private:
    mutable std::mutex mutex;
    std::deque<T> queue;
};

/// A wake-up condition that a waiter also leaves when its thread is asked to stop.
class EventCV {
public:
    template <typename Predicate>
    void Wait(std::stop_token token, Predicate predicate) {
        std::unique_lock lock(mutex);
        cv.wait(lock, token, predicate);
    }
    void Notify() {
        std::lock_guard lock(mutex);
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable_any cv;
};

} // namespace Libraries::AvPlayer
