// The movie player's entry points and state machine with a fake movie source: event
// sequences, auto-play and its language choice, buffering, pause and resume, the end
// of playback, refused requests; the source-type rule, the start-up skip list and the
// file streamer over fake game callbacks.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/error.h>
}

#include "core/libraries/avplayer/avplayer.h"
#include "core/libraries/avplayer/avplayer_file_streamer.h"
#include "core/libraries/avplayer/avplayer_state.h"
#include "core/libraries/avplayer/skip_startup.h"

namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;

// ---- the fake source ----

class FakeSource : public IAvPlayerSource {
public:
    // Stands in for the movie source that the player makes through the test factory: it records
    // what the player asks of it and answers from fields the tests set. The player's thread calls
    // it while the test thread reads and writes the atomics below, and the stream lists are
    // guarded by the mutex.
    explicit FakeSource(AvPlayerStateCallback& callback) : state(callback) {}
    bool Init(const AvPlayerInitData& data, std::string_view path) override {
        init = data;
        this->path = std::string(path);
        // The path "fail" is the one way to make opening fail; WarningsAndUnusableSources uses it
        // to check that a refused source leaves room for another.
        return path != "fail";
    }
    bool FindStreams() override {
        // Read by the player's thread as soon as the source is added, so MakeFake copies it in
        // from g_next_find before the player ever sees the source.
        return find;
    }
    s32 GetStreamCount() override {
        std::lock_guard lock(mutex);
        return static_cast<s32>(infos.size());
    }
    bool GetStreamInfo(u32 i, AvPlayerStreamInfo& info) override {
        std::lock_guard lock(mutex);
        if (i >= infos.size()) {
            return false;
        }
        info = infos[i];
        return true;
    }
    bool EnableStream(u32 i) override {
        std::lock_guard lock(mutex);
        // Appends every request, duplicates included, so tests can compare the exact order in
        // which the player enabled streams.
        enabled.push_back(i);
        return true;
    }
    bool Start() override {
        // Counted so a test can see that a second start on a playing player went through a stop
        // first (two starts, one stop).
        ++starts;
        return start_ok;
    }
    bool Stop() override {
        ++stops;
        return true;
    }
    void Pause() override {
        paused = true;
    }
    void Resume() override {
        paused = false;
    }
    void SetLooping(bool l) override {
        looping = l;
    }
    bool GetVideoData(AvPlayerFrameInfoEx&) override {
        return false;
    }
    bool GetVideoData(AvPlayerFrameInfo&) override {
        return false;
    }
    bool GetAudioData(AvPlayerFrameInfo&) override {
        return false;
    }
    u64 CurrentTime() override {
        // A fixed time that sceAvPlayerCurrentTime must pass on unchanged; EntryPointArguments
        // checks for 1234.
        return 1234;
    }
    bool IsActive() override {
        // Cleared by a test to let the player finish after the end of the movie: while it is true,
        // frames are taken to remain.
        return active;
    }
    bool PastEnd() override {
        return false;
    }
    bool HasFrames(u32 n) override {
        // True once more than n packets are queued or the end is reached. In the buffering tests
        // the player stays in Buffering at 10 packets and plays again at 11, so the player asks
        // with n equal to 10.
        return video_packets > n || eof;
    }

    // The player's own state callback, kept so tests can send OnEOF and OnWarning as the source
    // would.
    AvPlayerStateCallback& state;
    AvPlayerInitData init{};
    std::string path;
    std::mutex mutex;
    std::vector<AvPlayerStreamInfo> infos;
    std::vector<u32> enabled;
    std::atomic<bool> find{true};
    std::atomic<bool> start_ok{true};
    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    std::atomic<bool> paused{false};
    std::atomic<bool> looping{false};
    std::atomic<bool> active{true};
    std::atomic<bool> eof{false};
    std::atomic<u32> video_packets{20};
};

// Set by MakeFake to the newest source; the player owns that source, so the pointer is good only
// until the player is closed.
std::atomic<FakeSource*> g_fake{nullptr};
// Copied into each new source when it is made; SetUp resets it to one type 0 and one type 1
// stream, both "eng".
std::vector<AvPlayerStreamInfo> g_next_infos;
/// Whether the next source finds its streams: set before the source is added, as the player's
/// thread asks it as soon as it is added.
std::atomic<bool> g_next_find{true};

// Source factory installed in SetUp: it hands the new source its stream list and find flag and
// records it in g_fake, so a test can reach the source after sceAvPlayerAddSource returns.
std::unique_ptr<IAvPlayerSource> MakeFake(AvPlayerStateCallback& state) {
    auto fake = std::make_unique<FakeSource>(state);
    fake->infos = g_next_infos;
    fake->find = g_next_find.load();
    g_fake = fake.get();
    return fake;
}

AvPlayerStreamInfo Info(u32 type, const char* language) {
    AvPlayerStreamInfo info{};
    info.type = type;
    // The language goes at byte 0 of details for type 2 and at byte 12 for the other types;
    // strncpy copies at most 4 bytes, so "eng" lands with its terminator.
    std::strncpy(reinterpret_cast<char*>(info.details) + (type == 2 ? 0 : 12), language, 4);
    return info;
}

// ---- the game's side ----

struct Events {
    std::mutex mutex;
    std::vector<std::pair<s32, u32>> list; // event id, warning code
    std::function<void(s32)> hook;

    // The game's event callback: it stores the event id, plus the u32 that data points to when the
    // event is WarningId. The hook runs after the lock is released, because a hook that calls back
    // into the player can lead to more events and would otherwise block on the same mutex.
    static void Callback(void* object, s32 id, s32 value, void* data) {
        auto* self = static_cast<Events*>(object);
        {
            std::lock_guard lock(self->mutex);
            self->list.emplace_back(
                id, id == WarningId && data != nullptr ? *static_cast<u32*>(data) : 0);
        }
        if (self->hook) {
            self->hook(id);
        }
    }
    std::vector<s32> Ids() {
        std::lock_guard lock(mutex);
        std::vector<s32> ids;
        for (const auto& e : list) {
            ids.push_back(e.first);
        }
        return ids;
    }
    int Count(s32 id) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (const auto& e : list) {
            n += e.first == id;
        }
        return n;
    }
    // Waits up to a second for the predicate.
    bool WaitFor(const std::function<bool()>& predicate) {
        for (int i = 0; i < 1000; ++i) { // up to 5 s: sanitizer runs on busy machines are slow
            if (predicate()) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        // One last check after the final sleep, so a predicate that turns true at the very end
        // still counts.
        return predicate();
    }
};

void* Allocate(void*, u32 alignment, u32 size) {
    // Alignment is at least 16 and the size is rounded up to a multiple of 256 (100 becomes 256,
    // 257 becomes 512), so the size is a multiple of any power-of-two alignment up to 256, as
    // aligned_alloc needs.
    return std::aligned_alloc(alignment < 16 ? 16 : alignment, (size + 255) / 256 * 256);
}
void Deallocate(void*, void* memory) {
    std::free(memory);
}

class AvPlayerStates : public ::testing::Test {
protected:
    void SetUp() override {
        // Every player made in this fixture gets a FakeSource from now on; TearDown removes the
        // factory so later tests get real sources.
        SetSourceFactoryForTest(&MakeFake);
        g_fake = nullptr;
        g_next_infos = {Info(0, "eng"), Info(1, "eng")};
        g_next_find = true;
    }
    void TearDown() override {
        // Tests that close their own player set it to null, so it is never closed twice.
        if (player != nullptr) {
            EXPECT_EQ(sceAvPlayerClose(player), 0);
        }
        SetSourceFactoryForTest(nullptr);
    }
    AvPlayerInitData Data(bool callback, u8 auto_start, const char* language = nullptr) {
        AvPlayerInitData data{};
        // All four memory callbacks are given; EntryPointArguments shows that Init refuses the
        // data if one of them is missing.
        data.memory_replacement = {nullptr, &Allocate, &Deallocate, &Allocate, &Deallocate};
        if (callback) {
            data.event_replacement = {&events, &Events::Callback};
        }
        data.auto_start = auto_start;
        data.default_language = language;
        // Four output framebuffers; InitExIsConverted checks that this count reaches the source.
        data.num_output_video_framebuffers = 4;
        return data;
    }
    // A player with a source whose streams are known (state Ready, or playing with auto-play).
    void Open(const AvPlayerInitData& data) {
        player = sceAvPlayerInit(&data);
        ASSERT_NE(player, nullptr);
        ASSERT_EQ(sceAvPlayerAddSource(player, "/app0/movie.mp4"), 0);
        // The factory ran during AddSource, so the fake exists from here on.
        ASSERT_NE(g_fake.load(), nullptr);
    }
    FakeSource& Fake() {
        return *g_fake.load();
    }
    AvState StateOf() {
        return CurrentStateForTest(player);
    }
    static AvState CurrentStateForTest(AvPlayer* p) {
        return StateOfPlayerForTest(p);
    }
    Events events;
    AvPlayer* player = nullptr;
};

TEST(AvPlayerSourceType, ByExtension) {
    struct Case {
        const char* path;
        AvPlayerSourceType type;
    };
    const Case cases[] = {
        {"/app0/movie/intro.mp4", FileMp4},
        {"/app0/movie/INTRO.MOV", FileMp4},
        {"a.M4v", FileMp4},
        {"a.m3d", FileMp4},
        {"x.m4a", FileMp4},
        {"/app0/movie", Unknown},
        {"", Unknown},
        {"/app0/a.mp4/b", FileMp4},
        {"/app0/a.avi", Unknown},
        {"http://host/list.m3u8?token=1.mp4", NetworkHls},
        {"http://host/list.mp4#frag.m3u8", FileMp4},
        {"/app0/list.m3u8?x", Unknown}, // no scheme: the query is not cut
        {"http://host/?only", Unknown},
    };
    for (const Case& c : cases) {
        // The length is passed separately, as the player also takes paths that are not terminated.
        EXPECT_EQ(GetSourceType(c.path, std::strlen(c.path)), c.type) << c.path;
    }
}

// Null guest records given to a live player: refused with 0x806A0001 (false for the
// boolean queries), nothing written.
TEST_F(AvPlayerStates, NullRecordsOfALivePlayer) {
    // A live player with a source, so the refusals below come from the null records and not from a
    // missing source.
    Open(Data(true, 0));
    // Valid init data, so only the null handle pointer is wrong in the InitEx case.
    AvPlayerInitData data = Data(true, 0);
    const struct {
        const char* name;
        s32 result;
        s32 expected;
    } cases[] = {
        {"sceAvPlayerGetStreamInfo", sceAvPlayerGetStreamInfo(player, 0, nullptr),
         kErrorInvalidParams},
        {"sceAvPlayerGetAudioData", sceAvPlayerGetAudioData(player, nullptr) ? 1 : 0, 0},
        {"sceAvPlayerGetVideoData", sceAvPlayerGetVideoData(player, nullptr) ? 1 : 0, 0},
        {"sceAvPlayerGetVideoDataEx", sceAvPlayerGetVideoDataEx(player, nullptr) ? 1 : 0, 0},
        {"sceAvPlayerPostInit", sceAvPlayerPostInit(player, nullptr), kErrorInvalidParams},
        {"sceAvPlayerAddSourceEx", sceAvPlayerAddSourceEx(player, 0, nullptr), kErrorInvalidParams},
        {"sceAvPlayerInitEx", sceAvPlayerInitEx(&data, nullptr), kErrorInvalidParams},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.name;
    }
}

TEST_F(AvPlayerStates, EntryPointArguments) {
    EXPECT_EQ(sceAvPlayerInit(nullptr), nullptr);
    AvPlayerInitData data = Data(true, 0);
    // One of the four memory callbacks is removed, so Init must refuse the data.
    data.memory_replacement.deallocate_texture = nullptr;
    EXPECT_EQ(sceAvPlayerInit(&data), nullptr);
    AvPlayer* handle = nullptr;
    EXPECT_EQ(sceAvPlayerInitEx(nullptr, &handle), kErrorInvalidParams);
    // The invalid-parameters code is returned in 64 bits, sign-extended from its 32-bit value.
    EXPECT_EQ(sceAvPlayerCurrentTime(nullptr), 0xFFFFFFFF806A0001ull);
    EXPECT_EQ(sceAvPlayerAddSource(nullptr, "a.mp4"), kErrorInvalidParams);
    EXPECT_FALSE(sceAvPlayerIsActive(nullptr));
    AvPlayerFrameInfo frame{};
    EXPECT_FALSE(sceAvPlayerGetVideoData(nullptr, &frame));
    EXPECT_EQ(sceAvPlayerStart(nullptr), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerStop(nullptr), kErrorInvalidParams);
    EXPECT_EQ(sceAvPlayerClose(nullptr), kErrorInvalidParams);
    // With all four memory callbacks but only three file callbacks the player is made,
    // and its source gets no file callbacks at all (it opens through the file system).
    data = Data(true, 0);
    data.file_replacement.open = [](void*, const char*) -> s32 { return 0; };
    data.file_replacement.read_offset = [](void*, u8*, u64, u32) -> s32 { return 0; };
    data.file_replacement.size = [](void*) -> u64 { return 0; };
    player = sceAvPlayerInit(&data);
    ASSERT_NE(player, nullptr);
    // No source yet.
    EXPECT_EQ(sceAvPlayerSetLooping(player, true), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerStreamCount(player), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerStart(player), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerJumpToTime(player, 5), 0);
    EXPECT_EQ(sceAvPlayerSetTrickSpeed(player, 2), 0);
    EXPECT_EQ(sceAvPlayerDisableStream(player, 0), 0);
    // URI type 1 is refused without reading the details; HLS is not supported.
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 1, nullptr), kErrorInvalidParams);
    AvPlayerSourceDetails details{};
    // Source type 0 leaves the type to the path: the scheme and ".m3u8" make this HLS, which is
    // refused.
    const char* hls = "https://host/list.m3u8?token";
    details.path = hls;
    details.length = static_cast<u32>(std::strlen(hls));
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), kErrorNotSupported);
    // An explicit NetworkHls type is refused even though the path ends in ".mp4".
    details.source_type = NetworkHls;
    details.path = "/app0/a.mp4";
    details.length = 11;
    EXPECT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), kErrorNotSupported);
    EXPECT_EQ(sceAvPlayerAddSource(player, ""), kErrorOperationFailed);
    // A path without any "." is accepted (unknown type); the length bounds the path.
    details.source_type = 0;
    details.path = "/app0/moviefile-and-more";
    // Only the first 15 bytes are taken: "/app0/" (6) plus "moviefile" (9).
    details.length = 15;
    ASSERT_EQ(sceAvPlayerAddSourceEx(player, 0, &details), 0);
    EXPECT_EQ(Fake().path, "/app0/moviefile");
    // Three file callbacks are not enough, so none are passed on to the source.
    EXPECT_EQ(Fake().init.file_replacement.open, nullptr);
    // The source's memory callbacks get the player handle as their object, not the game's object.
    EXPECT_EQ(Fake().init.memory_replacement.object, player);
    // Only one source.
    EXPECT_EQ(sceAvPlayerAddSource(player, "/app0/other.mp4"), kErrorOperationFailed);
    EXPECT_EQ(sceAvPlayerCurrentTime(player), 1234u);
}

TEST_F(AvPlayerStates, InitExIsConverted) {
    alignas(8) std::uint8_t ex[176] = {};
    const AvPlayerInitData data = Data(true, 0, "fra");
    // The InitEx record is laid out by offset: 40 bytes for the memory replacement, 16 for the
    // event replacement, 8 for the language pointer and 4 for the buffer count.
    std::memcpy(ex + kInitDataExMemory, &data.memory_replacement, 40);
    std::memcpy(ex + kInitDataExEvent, &data.event_replacement, 16);
    std::memcpy(ex + kInitDataExLanguage, &data.default_language, 8);
    const s32 buffers = 7;
    std::memcpy(ex + kInitDataExBuffers, &buffers, 4);
    ex[kInitDataExAutoStart] = 0;
    // A null handle pointer is refused before anything is made.
    EXPECT_EQ(sceAvPlayerInitEx(ex, nullptr), kErrorInvalidParams);
    ASSERT_EQ(sceAvPlayerInitEx(ex, &player), 0);
    ASSERT_EQ(sceAvPlayerAddSource(player, "/app0/a.mp4"), 0);
    EXPECT_EQ(Fake().init.num_output_video_framebuffers, 7);
    EXPECT_EQ(Fake().init.auto_start, 0);
    EXPECT_EQ(Fake().init.unused, 0u);
    // The game's callback gets StateReady (no auto-play: the game handles events).
    EXPECT_TRUE(events.WaitFor([&] { return events.Count(StateReady) == 1; }));
}

// auto_start is 0 here, yet with no event callback the player starts by itself and enables both
// streams in order.
TEST_F(AvPlayerStates, AutoPlayWithoutAnEventCallback) {
    Open(Data(false, 0));
    EXPECT_TRUE(events.WaitFor([&] { return Fake().starts == 1; }));
    EXPECT_TRUE(events.WaitFor([&] { return StateOf() == AvState::Play; }));
    std::lock_guard lock(Fake().mutex);
    EXPECT_EQ(Fake().enabled, (std::vector<u32>{0, 1}));
}

TEST_F(AvPlayerStates, AutoPlayChoosesTheDefaultLanguage) {
    struct Case {
        const char* language;
        std::vector<u32> enabled;
    };
    // "fra" picks the type 1 stream in that language (index 2); a null, empty or four-letter
    // language falls back to the first one (index 1).
    const Case cases[] = {{"fra", {0, 2}}, {nullptr, {0, 1}}, {"", {0, 1}}, {"fran", {0, 1}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language != nullptr ? c.language : "(none)");
        g_next_infos = {Info(0, "eng"), Info(1, "eng"), Info(1, "fra"), Info(2, "fra")};
        events.list.clear();
        Open(Data(true, 1, c.language));
        ASSERT_TRUE(events.WaitFor([&] { return Fake().starts == 1; }));
        {
            std::lock_guard lock(Fake().mutex);
            std::vector<u32> expected = c.enabled;
            expected.push_back(3); // the only timed-text stream
            EXPECT_EQ(Fake().enabled, expected);
        }
        // Auto-play keeps StateReady to itself and passes StatePlay on (the event may follow the
        // start by a moment on a busy machine).
        EXPECT_TRUE(events.WaitFor([&] { return events.Count(StatePlay) == 1; }));
        EXPECT_EQ(events.Count(StateReady), 0);
        EXPECT_EQ(events.Count(StatePlay), 1);
        // Each case needs a fresh player; the handle is cleared so TearDown does not close it
        // again.
        EXPECT_EQ(sceAvPlayerClose(player), 0);
        player = nullptr;
    }
}

TEST_F(AvPlayerStates, CallbacksMayCallBackIntoThePlayer) {
    // The game starts playback from inside its StateReady callback, and queries the
    // player from inside its StatePlay callback.
    std::atomic<int> counts{0};
    // The hook runs on whichever thread sends the event, and it calls the player from inside the
    // callback.
    events.hook = [&](s32 id) {
        if (id == StateReady) {
            EXPECT_EQ(sceAvPlayerStreamCount(player), 2);
            AvPlayerStreamInfo info{};
            EXPECT_EQ(sceAvPlayerGetStreamInfo(player, 1, &info), 0);
            EXPECT_EQ(info.type, 1u);
            EXPECT_EQ(sceAvPlayerEnableStream(player, 0), 0);
            EXPECT_EQ(sceAvPlayerStart(player), 0);
        } else if (id == StatePlay) {
            counts += sceAvPlayerStreamCount(player);
            EXPECT_TRUE(sceAvPlayerIsActive(player));
        }
    };
    Open(Data(true, 0));
    // counts reaches 2 only when the StatePlay callback sees both streams.
    EXPECT_TRUE(events.WaitFor([&] { return counts.load() == 2; }));
    EXPECT_EQ(events.Ids(), (std::vector<s32>{StateReady, StatePlay}));
    // The hook captures the local counts, so it must be gone before TearDown closes the player and
    // may send more events.
    events.hook = nullptr;
}

TEST_F(AvPlayerStates, BufferingComesAndGoes) {
    Open(Data(true, 0));
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateReady) == 1; }));
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // With no packets and no end of file, HasFrames fails and the player must enter Buffering.
    Fake().video_packets = 0;
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateBuffering) == 1; }));
    EXPECT_EQ(StateOf(), AvState::Buffering);
    Fake().video_packets = 10; // not yet more than 10
    // Gives the player's thread time to act on 10 packets if it were going to.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(StateOf(), AvState::Buffering);
    Fake().video_packets = 11;
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StatePlay) == 2; }));
    EXPECT_EQ(StateOf(), AvState::Play);
    EXPECT_EQ(events.Ids(), (std::vector<s32>{StateReady, StatePlay, StateBuffering, StatePlay}));
}

// Pausing while buffering and resuming: the player goes back into Buffering, says so,
// and reports success (it does not stay paused while answering 0).
TEST_F(AvPlayerStates, ResumeReturnsToBuffering) {
    Open(Data(true, 0));
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateReady) == 1; }));
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    Fake().video_packets = 0;
    ASSERT_TRUE(events.WaitFor([&] { return StateOf() == AvState::Buffering; }));
    ASSERT_EQ(sceAvPlayerPause(player), 0);
    // The pause reaches the source even while buffering.
    EXPECT_TRUE(Fake().paused);
    EXPECT_EQ(sceAvPlayerPause(player), kErrorOperationFailed); // already paused
    EXPECT_EQ(sceAvPlayerResume(player), 0);
    EXPECT_FALSE(Fake().paused);
    EXPECT_EQ(StateOf(), AvState::Buffering);
    // One Buffering event from running out of packets, and a second from the resume.
    EXPECT_EQ(events.Count(StateBuffering), 2);
    EXPECT_EQ(sceAvPlayerResume(player), kErrorOperationFailed); // not paused
    Fake().video_packets = 20;
    EXPECT_TRUE(events.WaitFor([&] { return StateOf() == AvState::Play; }));
}

TEST_F(AvPlayerStates, RefusedPauseAndStartOnAPlayingPlayer) {
    Open(Data(true, 0));
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateReady) == 1; }));
    EXPECT_EQ(sceAvPlayerPause(player), kErrorOperationFailed); // Ready
    EXPECT_EQ(sceAvPlayerResume(player), kErrorOperationFailed);
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    ASSERT_EQ(sceAvPlayerPause(player), 0);
    ASSERT_EQ(sceAvPlayerResume(player), 0);
    // Start on a playing player: it is stopped first.
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // The second start stopped the source once before starting it again.
    EXPECT_EQ(Fake().starts, 2);
    EXPECT_EQ(Fake().stops, 1);
    EXPECT_EQ(events.Ids(), (std::vector<s32>{StateReady, StatePlay, StatePause, StatePlay,
                                              StateStop, StatePlay}));
    ASSERT_EQ(sceAvPlayerStop(player), 0);
    EXPECT_EQ(sceAvPlayerStop(player), kErrorOperationFailed); // already stopped
    // After Stop the player reports itself inactive.
    EXPECT_FALSE(sceAvPlayerIsActive(player));
}

TEST_F(AvPlayerStates, EndOfPlaybackIsReportedOnce) {
    Open(Data(true, 0));
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateReady) == 1; }));
    ASSERT_EQ(sceAvPlayerStart(player), 0);
    // Sent on the test thread as the source would; the state changes before OnEOF returns.
    Fake().state.OnEOF();
    EXPECT_EQ(StateOf(), AvState::EndOfFile);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(events.Count(StateStop), 0); // still active: frames remain
    // With the source inactive, the player can send StateStop, once.
    Fake().active = false;
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateStop) == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(events.Count(StateStop), 1);
    // Pausing at the end succeeds and sends nothing.
    EXPECT_EQ(sceAvPlayerPause(player), 0);
    EXPECT_EQ(events.Count(StatePause), 0);
    // A later stop sends StateStop again.
    EXPECT_EQ(sceAvPlayerStop(player), 0);
    EXPECT_EQ(events.Count(StateStop), 2);
}

TEST_F(AvPlayerStates, WarningsAndUnusableSources) {
    Open(Data(true, 0));
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(StateReady) == 1; }));
    // The warning code reaches the game through the data pointer, which Events::Callback stores.
    Fake().state.OnWarning(kWarningLoopingBack);
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(WarningId) == 1; }));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_EQ(events.list.back().second, kWarningLoopingBack);
    }
    ASSERT_EQ(sceAvPlayerClose(player), 0);
    player = nullptr;
    // A source without a usable stream: a warning with 0x806A0004, state Error, no
    // StateReady.
    events.list.clear();
    // No streams at all, and below, no found streams.
    g_next_infos.clear();
    const AvPlayerInitData data = Data(true, 0);
    player = sceAvPlayerInit(&data);
    // Set after Init but before AddSource, because the player asks the source at once.
    g_next_find = false;
    ASSERT_EQ(sceAvPlayerAddSource(player, "/app0/empty.mp4"), 0);
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(WarningId) == 1; }));
    EXPECT_EQ(events.Count(StateReady), 0);
    EXPECT_EQ(StateOf(), AvState::Error);
    {
        std::lock_guard lock(events.mutex);
        // The warning carries the not-supported code as its value.
        EXPECT_EQ(events.list.back().second, static_cast<u32>(kErrorNotSupported));
    }
    // A source that cannot be opened leaves no source: a later one may be added.
    sceAvPlayerClose(player);
    player = sceAvPlayerInit(&data);
    // FakeSource::Init fails for "fail", so AddSource fails and the player is left in Error.
    EXPECT_EQ(sceAvPlayerAddSource(player, "fail"), kErrorOperationFailed);
    EXPECT_EQ(StateOf(), AvState::Error);
    EXPECT_EQ(sceAvPlayerAddSource(player, "/app0/good.mp4"), 0);
}

// ---- skip list ----

TEST(AvPlayerSkipList, DefaultsOverridesAndOnceOnly) {
    // Starts from a known environment; ResetSkipListForTest makes the next check read the
    // variables again.
    unsetenv("VT_SKIP_INTRO");
    unsetenv("VT_SKIP_MOVIES");
    ResetSkipListForTest();
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(SkipStartupMovie("/app0/data/movie/001.mp4"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("AvPlayer: skipping start-up movie /app0/data/movie/001.mp4 "
                       "(VT_SKIP_INTRO=0 plays it)"),
              std::string::npos);
    // Each listed movie is skipped only on its first opening.
    EXPECT_FALSE(SkipStartupMovie("/app0/data/movie/001.mp4")); // the second opening plays
    EXPECT_FALSE(SkipStartupMovie("/app0/data/MOVIE/000.mp4")); // case-sensitive
    EXPECT_TRUE(SkipStartupMovie("/app0/data/movie/000.mp4"));
    // A bare "movie/036.mp4" matches, but "ovie/036.mp4" does not.
    EXPECT_TRUE(SkipStartupMovie("movie/036.mp4"));
    EXPECT_FALSE(SkipStartupMovie("ovie/036.mp4"));

    // A VT_SKIP_INTRO of "0 please" turns skipping off, even for a name listed in VT_SKIP_MOVIES.
    setenv("VT_SKIP_INTRO", "0 please", 1);
    setenv("VT_SKIP_MOVIES", "a.mp4", 1);
    ResetSkipListForTest();
    EXPECT_FALSE(SkipStartupMovie("/x/a.mp4"));
    setenv("VT_SKIP_INTRO", "1", 1);
    // Empty items in the list are ignored, and the list replaces the default names, so 001.mp4 now
    // plays.
    setenv("VT_SKIP_MOVIES", ",,intro.mp4,", 1);
    ResetSkipListForTest();
    EXPECT_FALSE(SkipStartupMovie("/app0/movie/001.mp4"));
    EXPECT_TRUE(SkipStartupMovie("/app0/intro.mp4"));
    // An empty list skips nothing.
    setenv("VT_SKIP_MOVIES", "", 1);
    ResetSkipListForTest();
    EXPECT_FALSE(SkipStartupMovie("/app0/intro.mp4"));
    // Clears the variables and the list so later tests see the defaults.
    unsetenv("VT_SKIP_INTRO");
    unsetenv("VT_SKIP_MOVIES");
    ResetSkipListForTest();
}

// ---- file streamer ----

struct FakeFile {
    // 1024 bytes, all 7. zero_reads is how many reads answer 0 before data comes, and lengths
    // records each length the game callback was asked for.
    std::vector<u8> bytes = std::vector<u8>(1024, 7);
    int zero_reads = 0;
    std::vector<u32> lengths;
    int opens = 0;
    int closes = 0;
};

AvPlayerFileReplacement Callbacks(FakeFile& file) {
    AvPlayerFileReplacement r{};
    r.object = &file;
    r.open = [](void* o, const char* path) -> s32 {
        ++static_cast<FakeFile*>(o)->opens;
        // The handle 3 stands for any opened file; only "/missing" fails to open.
        return std::strcmp(path, "/missing") == 0 ? -1 : 3;
    };
    r.close = [](void* o) -> s32 {
        ++static_cast<FakeFile*>(o)->closes;
        return 0;
    };
    r.read_offset = [](void* o, u8* buffer, u64 position, u32 length) -> s32 {
        auto* f = static_cast<FakeFile*>(o);
        f->lengths.push_back(length);
        if (f->zero_reads > 0) {
            --f->zero_reads;
            return 0;
        }
        // Gives no more than what is left: at position 1000 with a length of 4096 it copies 1024 -
        // 1000 = 24 bytes.
        const u64 n = std::min<u64>(length, f->bytes.size() - position);
        std::memcpy(buffer, f->bytes.data() + position, n);
        return static_cast<s32>(n);
    };
    r.size = [](void* o) -> u64 { return static_cast<FakeFile*>(o)->bytes.size(); };
    return r;
}

TEST(AvPlayerFileStreamer, ReadsSeeksAndRetries) {
    FakeFile file;
    {
        // The destructor of a streamer whose open failed must not call close.
        AvPlayerFileStreamer missing(Callbacks(file));
        EXPECT_FALSE(missing.Init("/missing"));
    }
    EXPECT_EQ(file.closes, 0); // never opened: nothing to close
    {
        AvPlayerFileStreamer s(Callbacks(file));
        ASSERT_TRUE(s.Init("/app0/a.mp4"));
        ASSERT_NE(s.GetContext(), nullptr);
        u8 buffer[4096];
        // A request at position 1000 of a 1024-byte file asks the game for 24 bytes.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&s, 1000, SEEK_SET), 1000);
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&s, buffer, 4096), 24);
        EXPECT_EQ(file.lengths.back(), 24u);
        // At the end of the file, a read gives AVERROR_EOF rather than 0.
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&s, buffer, 4096), AVERROR_EOF);
        // Seeking past the end stops at the end; the size query does not move.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&s, 1124, SEEK_SET), 1024);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&s, -100, SEEK_CUR), 924);
        // AVSEEK_SIZE answers the size and leaves the position at 924.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&s, 0, AVSEEK_SIZE), 1024);
        EXPECT_EQ(s.Position(), 924u);
        // A seek that would land before 0 stops at 0, and an unknown whence (7) gives -1.
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&s, -2000, SEEK_END), 0);
        EXPECT_EQ(AvPlayerFileStreamer::Seek(&s, 0, 7), -1);
        // A read callback that returns 0 twice: the data comes on the third attempt.
        file.zero_reads = 2;
        file.lengths.clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(AvPlayerFileStreamer::ReadPacket(&s, buffer, 100), 100);
        // At least 2 ms pass, so the streamer waits between its retries.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
        // Two empty answers and one with data: three calls.
        EXPECT_EQ(file.lengths.size(), 3u);
        // Reset brings the position back to 0.
        s.Reset();
        EXPECT_EQ(s.Position(), 0u);
    }
    // The streamer that opened the file closes it once when it is destroyed.
    EXPECT_EQ(file.closes, 1);
}

} // namespace
