#pragma once

// The state machine of one movie player: it owns the movie source, turns state
// changes into the game's events, runs the controller thread (internal events, and
// every 5 ms the switch between playing and buffering and the end of playback), and
// starts playback by itself for games that do not handle the events.
//
// Events are delivered after the player's locks are released, so a game callback may
// call back into the same player.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_common.h"
#include "core/libraries/kernel/hle_thread.h"

namespace Libraries::AvPlayer {

/// Test support: the maker of every later player's movie source (null: the real one).
void SetSourceFactoryForTest(AvPlayerSourceFactory factory);
/// Test support: the state of the player behind a handle.
AvState StateOfPlayerForTest(AvPlayer* player);

class AvPlayerState : public AvPlayerStateCallback {
public:
    explicit AvPlayerState(const AvPlayerInitData& init_data);
    ~AvPlayerState() override;
    AvPlayerState(const AvPlayerState&) = delete;
    AvPlayerState& operator=(const AvPlayerState&) = delete;

    void PostInit(const void* data);
    bool AddSource(std::string_view path);
    s32 GetStreamCount();
    bool GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info);
    bool EnableStream(u32 stream_index);
    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    void SetAvSyncMode(u32 mode);
    bool GetVideoData(AvPlayerFrameInfo& info);
    bool GetVideoData(AvPlayerFrameInfoEx& info);
    bool GetAudioData(AvPlayerFrameInfo& info);
    bool IsActive();
    u64 CurrentTime();
    bool SetLooping(bool looping);

    AvState CurrentState() const {
        return current_state.load();
    }

    // AvPlayerStateCallback
    u32 GetSyncMode() override;
    void OnWarning(u32 code) override;
    void OnError() override;
    void OnEOF() override;

private:
    static void DefaultEventCallback(void* object, s32 event_id, s32 value, void* event_data);
    static void AutoPlayEventCallback(void* object, s32 event_id, s32 value, void* event_data);
    void AutoPlay();
    void PassToGame(s32 event_id, void* event_data);

    bool SetState(AvState state);
    void SetStateDirect(AvState state);
    static s32 EventOf(AvState state);
    void EmitEvent(s32 event_id, void* event_data = nullptr);
    void EmitAll(const std::vector<s32>& events);
    bool StopLocked(std::vector<s32>& events);

    void ControllerThread(std::stop_token token);
    void ProcessEvent();
    void UpdateBufferingState();

    std::unique_ptr<IAvPlayerSource> source;
    AvPlayerInitData init_data{};
    u8 post_init_data[132] = {};
    AvPlayerEventReplacement game_event{};
    bool auto_start = false;
    char default_language[5] = {};
    std::atomic<u32> sync_mode{0};
    std::atomic<AvState> current_state{AvState::Unknown};
    std::atomic<AvState> previous_state{AvState::Unknown};
    std::atomic<bool> stop_reported{false};
    std::shared_mutex source_mutex;
    std::mutex state_mutex;
    std::mutex event_mutex;
    Kernel::Thread controller;
    AvPlayerQueue<AvPlayerEvent> event_queue;
};

} // namespace Libraries::AvPlayer
