/*
 * Runs the player's state machine and delivers its events to the game. AvPlayerState owns at most
 * one source, made by a replaceable factory, and forwards the game's calls to it while moving
 * between states. A controller thread drains a queue of internal events and, whenever the queue is
 * empty, polls the source every 5 ms for buffering and end-of-movie changes. source_mutex guards
 * the source pointer: it is held exclusively where a source is created or its streams are found,
 * and shared elsewhere. state_mutex guards transitions, and game events are mostly gathered under
 * the locks and emitted after those locks are released.
 */
#include "core/libraries/avplayer/avplayer_state.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "common/log.h"
#include "common/thread.h"
#include "core/libraries/avplayer/avplayer_source.h"

namespace Libraries::AvPlayer {

namespace {
constexpr const char* kLog = "Lib.AvPlayer";

std::unique_ptr<IAvPlayerSource> MakeSource(AvPlayerStateCallback& state) {
    return std::make_unique<AvPlayerSource>(state);
}

// Atomic, so a test can swap the factory while AddSource loads it on another thread.
std::atomic<AvPlayerSourceFactory> source_factory{&MakeSource};
} // namespace

void SetSourceFactoryForTest(AvPlayerSourceFactory factory) {
    // Passing nullptr restores the default factory, undoing an earlier replacement.
    source_factory = factory != nullptr ? factory : &MakeSource;
}

const char* StateName(AvState state) {
    // Indexed by the enum's underlying value, so this order must match AvState's values 0 to 14;
    // for example Buffering, at value 12, maps to names[12].
    static const char* const names[] = {"Unknown",   "Initial",  "AddingSource", "Ready",
                                        "Play",      "Stop",     "EndOfFile",    "Pause",
                                        "C0x08",     "Jump",     "TrickMode",    "C0x0B",
                                        "Buffering", "Starting", "Error"};
    const auto index = static_cast<u32>(state);
    // Any value past the table gives an empty string rather than reading out of bounds.
    return index < sizeof(names) / sizeof(names[0]) ? names[index] : "";
}

// Used only for log lines; unknown ids give an empty string.
const char* EventName(s32 event) {
    switch (event) {
    case StateStop:
        return "StateStop";
    case StateReady:
        return "StateReady";
    case StatePlay:
        return "StatePlay";
    case StatePause:
        return "StatePause";
    case StateBuffering:
        return "StateBuffering";
    case TimedTextDelivery:
        return "TimedTextDelivery";
    case WarningId:
        return "WarningId";
    case Encryption:
        return "Encryption";
    case DrmError:
        return "DrmError";
    default:
        return "";
    }
}

AvPlayerState::AvPlayerState(const AvPlayerInitData& data) : init_data(data) {
    game_event = data.event_replacement;
    // Auto mode is chosen when the game gave no callback or asked for auto_start == 1; otherwise
    // the game drives playback from its own events.
    const bool game_handles_events = game_event.event_callback != nullptr && data.auto_start != 1;
    init_data.event_replacement.object = this;
    // Every event goes through this replaced callback, with object set to this, so the static
    // callbacks can find the state; the game's own callback survives in game_event.
    init_data.event_replacement.event_callback =
        game_handles_events ? &DefaultEventCallback : &AutoPlayEventCallback;
    auto_start = !game_handles_events;
    if (data.default_language != nullptr) {
        // At most 4 bytes are copied and no terminator is written here.
        std::memcpy(default_language, data.default_language, strnlen(data.default_language, 4));
    }
    SetStateDirect(AvState::Initial);
    // The controller starts last, after every field it reads has been set.
    controller.Run([this](std::stop_token token) { ControllerThread(token); });
}

AvPlayerState::~AvPlayerState() {
    {
        // The source goes first, under the exclusive lock, so that a controller poll running at
        // the same time sees either the whole source or none.
        std::unique_lock lock(source_mutex);
        source.reset();
    }
    controller.RequestStop();
    controller.Join();
    event_queue.Clear();
}

void AvPlayerState::PostInit(const void* data) {
    // Reads exactly sizeof(post_init_data) bytes, so data must point to at least that many.
    std::memcpy(post_init_data, data, sizeof(post_init_data));
}

bool AvPlayerState::AddSource(std::string_view path) {
    if (path.empty()) {
        LOG_ERROR(kLog, "File path is empty.");
        return false;
    }
    {
        std::unique_lock lock(source_mutex);
        if (source) {
            LOG_ERROR(kLog, "Only one source is supported.");
            return false;
        }
        // Created under the exclusive lock, so two concurrent AddSource calls cannot both install
        // a source.
        source = source_factory.load()(*this);
        if (!source->Init(init_data, path)) {
            // A failed Init leaves the player in Error with no source, so a later AddSource can
            // try again.
            SetStateDirect(AvState::Error);
            source.reset();
            return false;
        }
    }
    SetStateDirect(AvState::AddingSource);
    // Finding the streams and moving to Ready happen later on the controller thread, in
    // ProcessEvent.
    event_queue.Push({AvEventKind::AddedSource, 0});
    return true;
}

s32 AvPlayerState::GetStreamCount() {
    std::shared_lock lock(source_mutex);
    if (!source) {
        LOG_ERROR(kLog, "Could not get stream count. No source.");
        return -1;
    }
    return source->GetStreamCount();
}

bool AvPlayerState::GetStreamInfo(u32 stream_index, AvPlayerStreamInfo& info) {
    std::shared_lock lock(source_mutex);
    if (!source) {
        LOG_ERROR(kLog, "Could not get stream {} info. No source.", stream_index);
        return false;
    }
    return source->GetStreamInfo(stream_index, info);
}

bool AvPlayerState::EnableStream(u32 stream_index) {
    std::shared_lock lock(source_mutex);
    // Fails quietly, with no log, when there is no source.
    return source && source->EnableStream(stream_index);
}

// The caller must hold source_mutex. StateStop is only appended, so that the callback runs after
// the lock is released. Setting stop_reported keeps UpdateBufferingState from reporting a second
// stop.
bool AvPlayerState::StopLocked(std::vector<s32>& events) {
    if (!source || current_state == AvState::Stop) {
        return false;
    }
    source->Stop();
    SetStateDirect(AvState::Stop);
    stop_reported = true;
    events.push_back(StateStop);
    return true;
}

// From Ready or Stop playback starts directly; from any other state the player is stopped first,
// so Play leads to Stop, then Starting, then Play, and StateStop is emitted before StatePlay.
bool AvPlayerState::Start() {
    std::vector<s32> events;
    bool started = false;
    {
        std::unique_lock lock(source_mutex);
        const AvState now = current_state;
        bool ready = true;
        if (now != AvState::Ready && now != AvState::Stop && !StopLocked(events)) {
            LOG_ERROR(kLog, "Could not start playback.");
            ready = false;
        }
        if (ready && !source) {
            LOG_ERROR(kLog, "Could not start playback.");
            ready = false;
        }
        if (ready) {
            // Cleared so that an end of file during this run can report StateStop once.
            stop_reported = false;
            SetStateDirect(AvState::Starting);
            if (source->Start()) {
                // The move from Starting to Play is always accepted by SetState.
                SetState(AvState::Play);
                events.push_back(StatePlay);
                started = true;
            } else {
                LOG_ERROR(kLog, "Could not start playback.");
                SetStateDirect(AvState::Error);
            }
        }
    }
    // Emitted outside the lock because a callback may call back into the player (AutoPlay calls
    // Start), and under the exclusive lock that would deadlock.
    EmitAll(events);
    return started;
}

bool AvPlayerState::Stop() {
    std::vector<s32> events;
    bool stopped;
    {
        // A shared lock is enough here: the source pointer does not change, and state_mutex orders
        // the transition.
        std::shared_lock lock(source_mutex);
        stopped = StopLocked(events);
    }
    EmitAll(events);
    return stopped;
}

bool AvPlayerState::Pause() {
    {
        std::shared_lock lock(source_mutex);
        const AvState now = current_state;
        if (now == AvState::EndOfFile) {
            // At end of file Pause reports success with no change and no event.
            return true;
        }
        if (!source || now == AvState::Pause || now == AvState::Ready || now == AvState::Initial ||
            now == AvState::Unknown || now == AvState::AddingSource) {
            LOG_ERROR(kLog, "Could not pause playback.");
            return false;
        }
        source->Pause();
        if (!SetState(AvState::Pause)) {
            return false;
        }
    }
    EmitEvent(StatePause);
    return true;
}

bool AvPlayerState::Resume() {
    AvState resumed;
    {
        std::shared_lock lock(source_mutex);
        if (!source || current_state != AvState::Pause) {
            LOG_ERROR(kLog, "Could not resume playback.");
            return false;
        }
        source->Resume();
        // Back to the state before the pause, whatever it was (Buffering included): the
        // player then reports, and is in, the state it really has.
        resumed = previous_state;
        SetStateDirect(resumed);
    }
    // Returning to Play emits StatePlay and returning to Buffering emits StateBuffering; a state
    // with no event, such as Jump, emits nothing.
    if (const s32 event = EventOf(resumed); event != 0) {
        EmitEvent(event);
    }
    return true;
}

void AvPlayerState::SetAvSyncMode(u32 mode) {
    // Only stored and read back by GetSyncMode; nothing in this file acts on it.
    sync_mode = mode;
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfo& info) {
    std::shared_lock lock(source_mutex);
    return source && source->GetVideoData(info);
}

bool AvPlayerState::GetVideoData(AvPlayerFrameInfoEx& info) {
    std::shared_lock lock(source_mutex);
    return source && source->GetVideoData(info);
}

bool AvPlayerState::GetAudioData(AvPlayerFrameInfo& info) {
    std::shared_lock lock(source_mutex);
    return source && source->GetAudioData(info);
}

bool AvPlayerState::IsActive() {
    std::shared_lock lock(source_mutex);
    const AvState now = current_state;
    // Stop and Error count as inactive whatever the source reports.
    return source && now != AvState::Stop && now != AvState::Error && source->IsActive();
}

u64 AvPlayerState::CurrentTime() {
    std::shared_lock lock(source_mutex);
    if (!source) {
        LOG_ERROR(kLog, "Could not get current time. No source.");
        return 0;
    }
    return source->CurrentTime();
}

bool AvPlayerState::SetLooping(bool looping) {
    std::shared_lock lock(source_mutex);
    if (!source) {
        LOG_ERROR(kLog, "Could not set loop flag. No source.");
        return false;
    }
    source->SetLooping(looping);
    return true;
}

u32 AvPlayerState::GetSyncMode() {
    return sync_mode;
}

void AvPlayerState::OnWarning(u32 code) {
    // Queued, and delivered later by the controller as a WarningId event whose data points to the
    // code.
    event_queue.Push({AvEventKind::Warning, code});
}

void AvPlayerState::OnError() {
    SetStateDirect(AvState::Error);
}

void AvPlayerState::OnEOF() {
    SetStateDirect(AvState::EndOfFile);
}

// ---- states and events ----

bool AvPlayerState::SetState(AvState state) {
    // Only the targets listed below have states they are refused from; any other target, such as
    // Ready, Stop, Starting or Error, is always accepted. For example Pause from Play is accepted
    // and records Play as previous_state, which Resume later returns to.
    std::lock_guard lock(state_mutex);
    const AvState now = current_state;
    bool refused = false;
    auto in = [&](std::initializer_list<AvState> list) {
        for (AvState s : list) {
            if (now == s) {
                return true;
            }
        }
        return false;
    };
    switch (state) {
    case AvState::Play:
        refused = in({AvState::Stop, AvState::EndOfFile, AvState::Error});
        break;
    case AvState::Pause:
        refused = in({AvState::Stop, AvState::EndOfFile, AvState::Starting, AvState::Error});
        break;
    case AvState::Jump:
        refused = in({AvState::Stop, AvState::EndOfFile, AvState::TrickMode, AvState::Starting,
                      AvState::Error});
        break;
    case AvState::TrickMode:
        refused = in(
            {AvState::Stop, AvState::EndOfFile, AvState::Jump, AvState::Starting, AvState::Error});
        break;
    case AvState::Buffering:
        refused = in(
            {AvState::Stop, AvState::EndOfFile, AvState::Pause, AvState::Starting, AvState::Error});
        break;
    default:
        break;
    }
    if (refused) {
        LOG_ERROR(kLog, "Invalid state transition: {} -> {}", StateName(now), StateName(state));
        return false;
    }
    // previous_state changes only when a transition is accepted, so a refused call keeps the
    // earlier history.
    previous_state = now;
    current_state = state;
    return true;
}

// Skips the refusal rules, for moves the player forces, such as into Error, EndOfFile, Stop or
// Starting.
void AvPlayerState::SetStateDirect(AvState state) {
    std::lock_guard lock(state_mutex);
    previous_state = current_state.load();
    current_state = state;
}

// Only states that have a game event map to one; 0 means no event.
s32 AvPlayerState::EventOf(AvState state) {
    switch (state) {
    case AvState::Ready:
        return StateReady;
    case AvState::Play:
        return StatePlay;
    case AvState::Stop:
        return StateStop;
    case AvState::Pause:
        return StatePause;
    case AvState::Buffering:
        return StateBuffering;
    default:
        return 0;
    }
}

void AvPlayerState::EmitEvent(s32 event_id, void* event_data) {
    LOG_INFO(kLog, "Sending event to the game: id = {}", EventName(event_id));
    // The value argument is always 0 here, and event_data is passed through unchanged.
    init_data.event_replacement.event_callback(this, event_id, 0, event_data);
}

void AvPlayerState::EmitAll(const std::vector<s32>& events) {
    for (s32 e : events) {
        EmitEvent(e);
    }
}

void AvPlayerState::PassToGame(s32 event_id, void* event_data) {
    // With no game callback, the event is dropped.
    if (game_event.event_callback != nullptr) {
        game_event.event_callback(game_event.object, event_id, 0, event_data);
    }
}

void AvPlayerState::DefaultEventCallback(void* object, s32 event_id, s32 value, void* event_data) {
    static_cast<AvPlayerState*>(object)->PassToGame(event_id, event_data);
}

void AvPlayerState::AutoPlayEventCallback(void* object, s32 event_id, s32 value, void* event_data) {
    auto* self = static_cast<AvPlayerState*>(object);
    // In auto mode StateReady goes no further than the game: the player picks its streams and
    // starts itself instead.
    if (event_id == StateReady) {
        self->AutoPlay();
        return;
    }
    self->PassToGame(event_id, event_data);
}

// Picks one stream for each type from 0 to 2 and starts. The first stream of a type is taken, and
// a later one replaces it if its language equals default_language. For example, with streams
// [video, audio "fra", audio "eng"] and default "eng", video gets 0 and audio goes from 1 to 2.
void AvPlayerState::AutoPlay() {
    const s32 count = GetStreamCount();
    if (count <= 0) {
        Stop();
        return;
    }
    s32 chosen[3] = {-1, -1, -1};
    const std::size_t wanted = std::strlen(default_language);
    for (s32 i = 0; i < count; ++i) {
        AvPlayerStreamInfo info{};
        if (!GetStreamInfo(static_cast<u32>(i), info)) {
            Stop();
            return;
        }
        // Types above 2 are skipped, which keeps info.type a valid index into chosen.
        if (info.type > 2) {
            continue;
        }
        // The language code: at details + 12 for video and audio, at details for text.
        char language[5] = {};
        // Four bytes go into a zeroed five-byte array, so strlen stops at most at 4.
        std::memcpy(language, info.details + (info.type == 2 ? 0 : 12), 4);
        s32& slot = chosen[info.type];
        if (slot < 0) {
            slot = i;
        } else if (wanted != 0 && std::strlen(language) == wanted &&
                   std::memcmp(language, default_language, wanted) == 0) {
            slot = i;
        }
    }
    for (s32 stream : chosen) {
        if (stream >= 0) {
            EnableStream(static_cast<u32>(stream));
        }
    }
    // Runs on the controller thread, since StateReady is emitted from ProcessEvent.
    Start();
}

// ---- controller ----

void AvPlayerState::ControllerThread(std::stop_token token) {
    Common::SetCurrentThreadName("Quillon:AvController");
    while (!token.stop_requested()) {
        // Queued events are handled one per pass with no sleep between them, so buffering is
        // polled only once the queue is empty.
        if (event_queue.Size() != 0) {
            ProcessEvent();
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        UpdateBufferingState();
    }
}

void AvPlayerState::ProcessEvent() {
    // event_mutex serializes event handling, and an empty Pop is tolerated.
    std::lock_guard lock(event_mutex);
    const std::optional<AvPlayerEvent> event = event_queue.Pop();
    if (!event) {
        return;
    }
    switch (event->kind) {
    case AvEventKind::Warning: {
        // A local copy gives the callback a u32 that lives through the call.
        u32 code = event->payload;
        EmitEvent(WarningId, &code);
        break;
    }
    case AvEventKind::AddedSource: {
        bool found = false;
        {
            std::unique_lock source_lock(source_mutex);
            found = source && source->FindStreams();
            if (found) {
                // The move from AddingSource to Ready is always accepted.
                found = SetState(AvState::Ready);
            }
        }
        if (found) {
            EmitEvent(StateReady);
        } else {
            // The warning is only queued, so it reaches the game on a later pass, after the state
            // is already Error.
            OnWarning(static_cast<u32>(kErrorNotSupported));
            SetStateDirect(AvState::Error);
        }
        break;
    }
    }
}

// Moves between Play, Buffering and EndOfFile using the source's queues. No queued video packet
// before the input's end moves Play to Buffering. More than 10 queued packets, or reaching the
// end, moves it back. After end of file, StateStop is reported once, when the source goes
// inactive.
void AvPlayerState::UpdateBufferingState() {
    std::vector<s32> events;
    {
        std::shared_lock lock(source_mutex);
        if (!source) {
            return;
        }
        AvState now = current_state;
        if ((now == AvState::Play || now == AvState::Buffering) && source->PastEnd()) {
            LOG_WARNING(kLog, "Movie duration passed without its last frames being fetched: "
                              "ending it");
            OnEOF();
            now = current_state;
        }
        if (now == AvState::EndOfFile) {
            // exchange reports the stop only once across repeated polls, and not at all after an
            // explicit Stop has already reported it.
            if (!source->IsActive() && !stop_reported.exchange(true)) {
                events.push_back(StateStop);
            }
        } else if (now == AvState::Buffering) {
            if (source->HasFrames(10)) {
                const AvState before = previous_state;
                // The check compares underlying values. When Buffering was entered from Play,
                // previous_state is Play, which is below C0x0B, so next is Play and StatePlay is
                // queued.
                const bool back = static_cast<u32>(before) >= static_cast<u32>(AvState::C0x0B);
                const AvState next = back ? before : AvState::Play;
                if (SetState(next)) {
                    if (const s32 e = EventOf(next); e != 0) {
                        events.push_back(e);
                    }
                }
            }
        } else if (now == AvState::Play) {
            // HasFrames(0) is false only when no video packet is queued and the input is not at
            // its end.
            if (!source->HasFrames(0) && SetState(AvState::Buffering)) {
                events.push_back(StateBuffering);
            }
        }
    }
    EmitAll(events);
}

} // namespace Libraries::AvPlayer
